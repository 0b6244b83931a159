#pragma once

// What a console program gets from the system and gives back to it, as
// UTF-8 whatever the system's code page.

#include <string>
#include <vector>

namespace kqz::platform {

// The program's arguments in UTF-8 (on Windows read again from the
// system's UTF-16 command line: the narrow ones follow the code page).
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Makes the console show UTF-8 output as such (Windows); nothing elsewhere.
void UseUtf8Console();

// Makes the standard output take bytes as they are: a file of records that
// ends its lines with CR LF must not get a CR more before each LF, as the
// Windows C library's text mode would add. Nothing elsewhere.
void BinaryStandardOutput();

// Sets an environment variable of this process.
void SetEnvironment(const std::string& name, const std::string& value);

// Whether TLS should trust the system's own certificate store (Windows),
// besides any file of authorities given; elsewhere the TLS library finds the
// system's authorities itself.
bool TrustSystemCertificateStore();

}  // namespace kqz::platform
