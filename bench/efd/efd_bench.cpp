// kqz efd against kqz summary on the busy month, end to end.
//
// Generates KQZ_BENCH_COUPONS (default 100,000) synthetic coupons of the busy
// month (company 11222333000181, March 2021, four SAT units signing with their
// test keys, up to three items, 1.5 % cancelled) as files in a temporary folder,
// then runs the built kqz, alternately, KQZ_BENCH_ROUNDS times (default 3):
//   kqz summary FOLDER          - the floor: reading the month and its report;
//   kqz efd -o FILE FOLDER      - reading the month, writing its block C
//                                 records (profile A) and the check list;
//   kqz efd --perfil B ...      - the same with one C860 per unit and day.
// Prints each run's wall time and processor time (user + system of the
// child), the best of each and the ratios of efd to summary on both (the goal:
// at most 1.2). The processor time is the steadier figure on a shared machine.
// The first round warms the page cache and is not counted.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "summary/synth/cfe_synth.hpp"

namespace {

namespace fs = std::filesystem;

int Env(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : fallback;
}

struct Tempo {
    double parede = 0;    // wall time, s
    double processo = 0;  // user + system time of the children, s
};

double CpuDosFilhos() {
    rusage uso{};
    getrusage(RUSAGE_CHILDREN, &uso);
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(uso.ru_utime) + s(uso.ru_stime);
}

Tempo Run(const std::string& command) {
    const double cpu = CpuDosFilhos();
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    Tempo t;
    t.parede = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.processo = CpuDosFilhos() - cpu;
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        std::fprintf(stderr, "falhou (%d): %s\n", status, command.c_str());
        std::exit(1);
    }
    return t;
}

Tempo Melhor(const std::vector<Tempo>& tempos) {
    Tempo m = tempos.front();
    for (const Tempo& t : tempos) {
        m.parede = std::min(m.parede, t.parede);
        m.processo = std::min(m.processo, t.processo);
    }
    return m;
}

}  // namespace

int main() {
    const int coupons = Env("KQZ_BENCH_COUPONS", 100000);
    const int rounds = std::max(1, Env("KQZ_BENCH_ROUNDS", 3));
    std::string tmpl = (fs::temp_directory_path() / "kqz-bench-efd-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = tmpl;
    const fs::path month = dir / "mes";
    fs::create_directory(month);

    kqz::summary::synth::MonthSpec spec;
    spec.emitter.cnpj = "11222333000181";
    spec.year = 2021;
    spec.month = 3;
    spec.count = coupons;
    spec.maxItems = 3;
    spec.satUnits = 4;
    spec.signing = kqz::summary::synth::Signing::kTestKey;
    std::size_t bytes = 0;
    kqz::summary::synth::GenerateMonth(spec, [&](kqz::summary::synth::Document&& d) {
        std::ofstream(month / (d.name + ".xml"), std::ios::binary) << d.xml;
        bytes += d.xml.size();
    });
    std::printf("%d cupons, %.1f MB, em %s\n", coupons, static_cast<double>(bytes) / 1e6, month.c_str());
    std::fflush(stdout);

    const std::string kqz = KQZ_CLI;
    const std::string pasta = "'" + month.string() + "'";
    const std::string summary = kqz + " summary " + pasta + " > /dev/null";
    const std::string efdA = kqz + " efd -o '" + (dir / "a.txt").string() + "' " + pasta + " > /dev/null";
    const std::string efdB =
        kqz + " efd --perfil B -o '" + (dir / "b.txt").string() + "' " + pasta + " > /dev/null";
    std::vector<Tempo> tSummary;
    std::vector<Tempo> tA;
    std::vector<Tempo> tB;
    for (int i = 0; i <= rounds; ++i) {
        const Tempo s = Run(summary);
        const Tempo a = Run(efdA);
        const Tempo b = Run(efdB);
        std::printf(
            "rodada %d: summary %.2f s (cpu %.2f s), efd A %.2f s (cpu %.2f s), efd B %.2f s (cpu %.2f "
            "s)%s\n",
            i, s.parede, s.processo, a.parede, a.processo, b.parede, b.processo,
            i == 0 ? " (aquecimento)" : "");
        std::fflush(stdout);
        if (i > 0) {
            tSummary.push_back(s);
            tA.push_back(a);
            tB.push_back(b);
        }
    }
    const Tempo s = Melhor(tSummary);
    const Tempo a = Melhor(tA);
    const Tempo b = Melhor(tB);
    std::printf("melhor: summary %.2f s (cpu %.2f s), efd A %.2f s (cpu %.2f s), efd B %.2f s (cpu %.2f s)\n",
                s.parede, s.processo, a.parede, a.processo, b.parede, b.processo);
    std::printf("efd A / summary = %.3f (cpu %.3f)\nefd B / summary = %.3f (cpu %.3f)\n", a.parede / s.parede,
                a.processo / s.processo, b.parede / s.parede, b.processo / s.processo);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
