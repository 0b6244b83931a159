// The whole job on a busy month: `kqz download` against a local kqz-server
// serving one company's 100,000 coupons. The client process is measured as a
// user meets it: wall time to the printed summary and its peak memory, with
// the time of its parts as `kqz download --timings` reports them
// (identification; documents: query, decode, files written and read; summary),
// as a ratio to the floor: copying the written folder with `cp -r` and reading
// the copies with `cat`, measured in the same run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/busy_month.hpp"
#include "bench/download/kqz_process.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using kqz::bench::RemoveAndSettle;

kqz::bench::ProcessRun Download(const std::string& url, const fs::path& out) {
    RemoveAndSettle(out);
    kqz::bench::ProcessRun run = kqz::bench::RunProcess(
        {KQZ_CLI_BINARY, "download", "--email", kqz::bench::kEmail, "--cnpj", kqz::bench::kCnpj, "--month",
         "2021-03", "--out", out.string(), "--server", url, "--timings"},
        out.string() + ".err");
    if (!run.ok) {
        throw std::runtime_error("kqz download failed: " + run.err);
    }
    return run;
}

double Part(const std::string& err, const char* name) {
    const std::regex pattern(std::string(name) + R"( ([0-9.]+) s)");
    std::smatch match;
    return std::regex_search(err, match, pattern) ? std::stod(match[1]) : -1;
}

// Runs `command` with /bin/sh; returns its wall time in seconds.
double Shell(const std::string& command) {
    std::vector<std::string> argv{"/bin/sh", "-c", command};
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        throw std::runtime_error("cannot start /bin/sh");
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("failed: " + command);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The floor of a download into `folder`: copying the folder the download
// wrote (creating and writing the same files) and reading every copy back.
double CopyAndRead(const fs::path& folder) {
    const fs::path copy = folder.string() + "-copy";
    RemoveAndSettle(copy);  // syncs the download's own files too: the copy does not race their writeback
    const double seconds = Shell("cp -r '" + folder.string() + "' '" + copy.string() + "' && find '" +
                                 copy.string() + "' -type f -exec cat {} + > /dev/null");
    fs::remove_all(copy);
    return seconds;
}

// Arguments: the month (0 realistic, 1 pessimistic), and 1 for a download
// of a month whose answer the server kept from an earlier one (0: the answer
// made from the database, as for a month's first download). The floor is
// measured right after the download, on the folder it wrote.
void BM_DownloadEndToEnd(benchmark::State& state) {
    const auto month = static_cast<kqz::bench::Month>(state.range(0));
    const bool kept = state.range(1) != 0;
    state.SetLabel(std::string(kqz::bench::MonthName(month)) +
                   (kept ? ", kept answer" : ", from the database"));
    const std::string db = kqz::bench::DatabasePath(month);
    kqz::bench::EnsureDatabase(db, month);
    const fs::path answers = fs::path(db).concat("-bench-respostas");
    fs::remove_all(answers);
    kqz::bench::ServerProcess server(db, KQZ_SERVER_BINARY, kept ? answers.string() : std::string());
    const fs::path out = fs::path(KQZ_BINARY_DIR) / "bench-data" / "download";
    if (kept) {
        Download(server.Url(), out);
        fs::remove_all(out);
    }
    kqz::bench::ProcessRun run;
    double floor = 0;
    for (auto _ : state) {
        run = Download(server.Url(), out);
        state.SetIterationTime(run.seconds);
        state.PauseTiming();
        floor = CopyAndRead(out);
        state.ResumeTiming();
    }
    state.counters["floor_s"] = floor;
    state.counters["x_floor"] = run.seconds / floor;
    state.counters["client_peak_MB"] = run.peakBytes / 1e6;
    state.counters["server_peak_MB"] = server.PeakRss() / 1e6;
    state.counters["server_rss_MB"] = server.Rss() / 1e6;
    state.counters["identify_s"] = Part(run.err, "identificação");
    state.counters["documents_s"] = Part(run.err, "leitura\\)");
    state.counters["summary_s"] = Part(run.err, "resumo");
    state.counters["coupons"] = kqz::bench::Coupons();
    fs::remove_all(out);
    fs::remove_all(answers);
}
BENCHMARK(BM_DownloadEndToEnd)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
