// `kqz download` against a server that sends what it likes, on loopback: the
// client process's peak memory (and wall time) until it gives up, as a ratio
// to the floor measured in the same run, the same download of a month
// without documents from the same server.
//
//   - EndlessUsersAnswer: the identification's answer never ends (an answer
//     held whole in memory);
//   - EndlessDocumentsAnswer: the month's answer is one base64 text of a
//     zlib stream that never ends (the streamed answer, kept in the spool);
//   - EndlessLongTexts: the month's answer is long texts one after another,
//     without end;
//   - SilentAfterHead, Trickle: the month's answer sends its head and then
//     nothing, or one character every two seconds (the time until kqz gives
//     up is the figure).
//
// Each case runs once (the endless documents answer takes the client to its
// 2 GiB bound). The label is the start of what kqz said. KQZ_BENCH_CLI runs
// another kqz binary (to compare builds).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/download/kqz_process.hpp"
#include "cloud/codec/base64.hpp"
#include "cloud/codec/dataset_list.hpp"
#include "tests/cloud/hostile_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kqz::cloud::test::HostileServer;

constexpr const char* kEmail = "contador@exemplo.com.br";
constexpr const char* kCnpj = "08723218000186";

enum class Mode { Floor, EndlessUsers, EndlessDocuments, EndlessLongTexts, SilentAfterHead, Trickle };

std::string Answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Table(std::vector<kqz::codec::Column> columns, std::vector<kqz::codec::Row> rows) {
    kqz::codec::Dataset ds;
    ds.name = "Query";
    ds.columns = std::move(columns);
    ds.rows = std::move(rows);
    return kqz::codec::WriteResultBody({{"Query", &ds}});
}

kqz::codec::Column Text(const char* name, std::int32_t size) {
    kqz::codec::Column c;
    c.name = name;
    c.type = kqz::codec::DataType::WideString;
    c.size = size;
    return c;
}

// Sends `first` as the start of a chunked answer, then `repeated` until the
// client goes away.
void Endless(HostileServer::Peer& peer, const std::string& first, const std::string& repeated) {
    auto chunk = [](const std::string& data) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    if (!peer.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                   chunk(first)))
        return;
    const std::string piece = chunk(repeated);
    for (long i = 0; i < (1L << 40) && peer.Send(piece); ++i) {
    }
}

// The hostile server's script for one mode.
HostileServer::Script ScriptFor(Mode mode) {
    return [mode](HostileServer::Peer& peer, const std::string& head) {
        std::string block;  // base64 of zeros, as a server writes it: lines of 76 and an escaped line break
        for (int i = 0; i < 4096; ++i)
            block += std::string(76, 'A') + "\\r\\n";
        if (head.find("KQZ_SADu") != std::string::npos) {
            if (mode == Mode::EndlessUsers)
                return Endless(peer, R"({"result":[")", block);
            peer.Send(Answer(Table({Text("AU_EMAIL", 80), Text("AU_CNPJ", 14)},
                                   {{std::string(kEmail), std::string(kCnpj)}})));
            return;
        }
        if (head.find("X_NUMERO") != std::string::npos) {
            if (mode == Mode::SilentAfterHead || mode == Mode::Trickle) {
                if (!peer.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                               "chunked\r\n\r\nc\r\n{\"result\":[\"\r\n"))
                    return;
                // One base64 character every two seconds, or nothing; ten minutes at most.
                for (int i = 0; i < 300; ++i) {
                    if (mode == Mode::Trickle && !peer.Send("1\r\nA\r\n"))
                        return;
                    if (!peer.Pause(std::chrono::seconds(2)))
                        return;
                }
                return;
            }
            if (mode == Mode::EndlessDocuments) {
                // A zlib stream that never ends: its header and stored blocks
                // of zeros, one after another, in base64 (three bytes to four
                // characters, so each piece is whole groups).
                const std::string start("\x78\x01\x00\x02\x00\xFD\xFF\x00\x00", 9);
                std::string stored("\x00\xFF\xFF\x00\x00", 5);
                stored += std::string(0xFFFF, '\0');
                return Endless(peer, R"({"result":[")" + kqz::codec::Base64Encode(start, false),
                               kqz::codec::Base64Encode(stored + stored + stored, false));
            }
            if (mode == Mode::EndlessLongTexts) {
                std::string texts;
                for (int i = 0; i < 1000; ++i)
                    texts += "\"" + std::string(300, 'A') + "\",";
                return Endless(peer, R"({"result":[[)", texts);
            }
        }
        // Anything else (the documents of the floor's month): no rows.
        kqz::codec::Column valor;
        valor.name = "AD_VALOR";
        valor.type = kqz::codec::DataType::FmtBCD;
        valor.precision = 15;
        valor.scale = 2;
        kqz::codec::Column xml;
        xml.name = "AD_XML";
        xml.type = kqz::codec::DataType::WideMemo;
        peer.Send(Answer(Table(
            {Text("AD_CNPJ", 14), Text("AD_DATA", 4), Text("AD_NUMERO", 60), valor, xml, Text("X_NUMERO", 6)},
            {})));
    };
}

kqz::bench::ProcessRun Download(Mode mode) {
    HostileServer server(ScriptFor(mode));
    const fs::path out = fs::temp_directory_path() / ("kqz-bench-hostil-" + std::to_string(::getpid()));
    fs::remove_all(out);
    const char* other = std::getenv("KQZ_BENCH_CLI");  // another build, measured against the same servers
    kqz::bench::ProcessRun run = kqz::bench::RunProcess(
        {other != nullptr ? other : KQZ_CLI_BINARY, "download", "--email", kEmail, "--cnpj", kCnpj, "--month",
         "2021-03", "--out", out.string(), "--server", "http://127.0.0.1:" + std::to_string(server.Port())},
        out.string() + ".err");
    fs::remove_all(out);
    return run;
}

double floorPeak = 0;

void Measure(benchmark::State& state, Mode mode) {
    kqz::bench::ProcessRun run;
    for (auto _ : state)
        run = Download(mode);
    if (mode == Mode::Floor)
        floorPeak = run.peakBytes;
    state.counters["peak_MB"] = run.peakBytes / 1e6;
    state.counters["seconds"] = run.seconds;
    if (floorPeak > 0)
        state.counters["peak_vs_floor"] = run.peakBytes / floorPeak;
    state.SetLabel(run.err.substr(0, 110));
}

void BM_Floor(benchmark::State& state) {
    Measure(state, Mode::Floor);
}
void BM_EndlessUsersAnswer(benchmark::State& state) {
    Measure(state, Mode::EndlessUsers);
}
void BM_EndlessDocumentsAnswer(benchmark::State& state) {
    Measure(state, Mode::EndlessDocuments);
}
void BM_EndlessLongTexts(benchmark::State& state) {
    Measure(state, Mode::EndlessLongTexts);
}
// How long kqz waits for a server that stops: 60 s without a byte, or three
// minutes below 1 KB/s.
void BM_SilentAfterHead(benchmark::State& state) {
    Measure(state, Mode::SilentAfterHead);
}
void BM_Trickle(benchmark::State& state) {
    Measure(state, Mode::Trickle);
}
BENCHMARK(BM_Floor)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_EndlessUsersAnswer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_EndlessDocumentsAnswer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_EndlessLongTexts)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SilentAfterHead)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Trickle)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
