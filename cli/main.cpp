#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/registry.hpp"
#include "common/platform/console.hpp"
#include "download/text.hpp"
#include "kqz_version.hpp"

namespace {

int Run(int argc, char** argv) {
    CLI::App app{"kqz - XMLs SAT CF-e de seus clientes: consulta, download e resumo sem janelas"};
    app.set_version_flag("--version", std::string("kqz ") + kqz::kVersionLine);
    app.require_subcommand(1);
    // KQZ_CA is what the connections read: --ca sets it while the line is
    // parsed, before any command runs (a command's options come after the
    // main ones, and --ca after the command's name falls through to here).
    app.add_option_function<std::string>(
           "--ca", [](const std::string& file) { kqz::platform::SetEnvironment("KQZ_CA", file); },
           "arquivo PEM de uma autoridade certificadora em que confiar além das do sistema, para "
           "servidores HTTPS (padrão: $KQZ_CA)")
        ->check(CLI::ExistingFile);
    for (const auto& entry : kqz::cli::Registered()) {
        entry.setup(app);
    }
    for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        sub->fallthrough();
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::RuntimeError& e) {
        return e.get_exit_code();  // a command's own outcome: 1 for failed checks, 130 for Ctrl-C
    } catch (const CLI::ParseError& e) {
        // CLI11 numbers its refusals (105, 106, ...); an invalid command line
        // exits with 2, as the manual says, and --help with 0.
        return app.exit(e) == 0 ? 0 : 2;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        // Messages quote what servers and files hold: never raw to the terminal.
        std::cerr << "kqz: " << kqz::download::EscaparControles(e.what()) << '\n';
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The commands report their own failures; this is for what escapes them
    // while the command line is set up (an option that cannot be built, memory).
    try {
        // Folder names with accents arrive and are printed as UTF-8 everywhere.
        kqz::platform::UseUtf8Console();
        std::vector<std::string> args = kqz::platform::Utf8Arguments(argc, argv);
        std::vector<char*> pointers;
        pointers.reserve(args.size() + 1);
        for (std::string& arg : args) {
            pointers.push_back(arg.data());
        }
        pointers.push_back(nullptr);
        return Run(static_cast<int>(args.size()), pointers.data());
    } catch (const std::exception& e) {
        std::cerr << "kqz: erro interno: " << kqz::download::EscaparControles(e.what()) << '\n';
    } catch (...) {
        std::cerr << "kqz: erro interno\n";
    }
    return 1;
}
