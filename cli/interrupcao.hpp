#pragma once

// Ctrl-C (SIGINT and SIGTERM on Linux; Ctrl-C, Ctrl-Break and closing the
// console on Windows) during `kqz download` (one company or --all).
//
// While the answer arrives nothing is on disk yet: a signal ends the program
// at once, as it would without this. Once the download starts listing and
// writing its documents (Armar), a signal only asks it to stop: the download
// ends at the next document, its writers finish the files they hold (every
// file complete or absent, no temporary left behind), and the message says
// how many documents are on disk. A second signal ends the program at once.

namespace kqz::cli {

class Interrupcao {
  public:
    // Installs the handlers; one instance at a time.
    Interrupcao();
    // Puts the handlers that were there back.
    ~Interrupcao();
    Interrupcao(const Interrupcao&) = delete;
    Interrupcao& operator=(const Interrupcao&) = delete;

    // From now on a signal asks to stop instead of ending the program.
    void Armar();
    // Whether a signal asked to stop.
    bool Pedida() const;
};

}  // namespace kqz::cli
