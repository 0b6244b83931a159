#pragma once

// One run of a program as a user starts it, for the benchmarks that time the
// kqz command line: wall time from start to exit, its peak memory and what it
// wrote on stderr (its standard output goes nowhere).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kqz::bench {

// Removes what an earlier run left and lets the file system finish that work
// before anything is timed: removing 100,000 files leaves the disk and the
// journal busy for a while, which the next timed step would otherwise pay.
inline void RemoveAndSettle(const std::filesystem::path& path) {
    std::filesystem::remove_all(path);
    ::sync();
}

struct ProcessRun {
    double seconds = 0;
    double peakBytes = 0;
    bool ok = false;  // ended by itself with exit code 0
    std::string err;
};

// Runs `argv` (argv[0] is the program's path); its stderr goes to `errFile`,
// read back into the result and then removed. Throws when it cannot start.
inline ProcessRun RunProcess(std::vector<std::string> argv, const std::filesystem::path& errFile) {
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    ProcessRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakBytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    {
        std::ifstream err(errFile);
        std::stringstream text;
        text << err.rdbuf();
        run.err = text.str();
    }
    std::filesystem::remove(errFile);
    return run;
}

}  // namespace kqz::bench
