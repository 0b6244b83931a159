// "BAIXAR TODAS" on a month of many companies against the twenty `kqz
// download` a user would otherwise run, in the same run: 20 companies of
// 5,000 synthetic coupons each (KQZ_BENCH_COMPANIES and
// KQZ_BENCH_COUPONS_EACH choose other sizes) in one SQLite file kept next to
// the build, served by a local kqz-server.
//
// Each iteration runs, one after the other so that they meet the same load:
// one `kqz download --cnpj` per company, back to back (process start to exit,
// summed: the floor), `kqz download --all` of the month, and the window's
// "BAIXAR TODAS" from the confirmed folder to the month's table on the screen
// (offscreen, painting included). Before each of the three the folders of
// the one before are removed and the disk is synced, untimed. The counters
// give each as a ratio to the floor, over all iterations (`todas_x_floor`,
// the target: at most 1.1). On a machine shared with other work the ratio
// of one iteration moves by a few tenths: take several.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/UnMain.hpp"
#include "app/UnTodas.hpp"
#include "app/app_locale.hpp"
#include "app/empresa_list.hpp"
#include "app/start_up.hpp"
#include "app/ui_services.hpp"
#include "bench/app/bench_desktop.hpp"
#include "bench/busy_month.hpp"
#include "bench/download/kqz_process.hpp"

namespace {

namespace fs = std::filesystem;

int FromEnvironment(const char* name, int otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::atoi(text) : otherwise;
}

// "11222333" + a four-digit branch + the two check digits.
std::string Cnpj(int branch) {
    std::string digits = "11222333" + std::to_string(1000 + branch).substr(0, 4);
    for (const std::vector<int>& weights : {std::vector<int>{5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2},
                                            std::vector<int>{6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2}}) {
        int sum = 0;
        for (std::size_t i = 0; i < weights.size(); ++i) {
            sum += (digits[i] - '0') * weights[i];
        }
        const int rest = sum % 11;
        digits += static_cast<char>('0' + (rest < 2 ? 0 : 11 - rest));
    }
    return digits;
}

struct Month {
    int companies = FromEnvironment("KQZ_BENCH_COMPANIES", 20);
    int each = FromEnvironment("KQZ_BENCH_COUPONS_EACH", 5000);
    std::vector<std::string> cnpjs;
    std::string db;
    std::unique_ptr<kqz::bench::ServerProcess> server;

    static Month& Get() {
        static Month month = [] {
            Month m;
            for (int i = 0; i < m.companies; ++i) {
                m.cnpjs.push_back(Cnpj(i + 1));
            }
            m.db = std::string(KQZ_BINARY_DIR) + "/bench-data/month-" + std::to_string(m.companies) + "x" +
                   std::to_string(m.each) + ".sqlite";
            m.Ensure();
            m.server = std::make_unique<kqz::bench::ServerProcess>(m.db);
            return m;
        }();
        return month;
    }

    // Builds the month once; later runs reuse the file.
    void Ensure() const {
        if (fs::exists(db)) {
            return;
        }
        fs::create_directories(fs::path(db).parent_path());
        const std::string building = db + ".building";
        fs::remove(building);
        {
            auto storage = kqz::server::Storage::Open(building);
            for (std::size_t i = 0; i < cnpjs.size(); ++i) {
                storage->AddCompany(cnpjs[i], "Loja " + std::to_string(i + 1));
                storage->AddUser(kqz::bench::kEmail, cnpjs[i]);
                kqz::summary::synth::MonthSpec spec;
                spec.emitter.cnpj = cnpjs[i];
                spec.count = each;
                spec.maxItems = 3;
                spec.satUnits = 2;
                spec.seed = 1000 + i;
                // A company's month is a few tens of MB: made whole, then stored.
                std::vector<std::string> xmls;
                kqz::summary::synth::GenerateMonth(
                    spec, [&xmls](kqz::summary::synth::Document&& d) { xmls.push_back(std::move(d.xml)); });
                std::vector<kqz::server::StoredDocument> documentos;
                for (std::string& xml : xmls) {
                    kqz::server::CfeReading lido = kqz::server::ReadCfe(std::move(xml));
                    if (!lido.document) {
                        throw std::runtime_error("cupom sintético recusado: " + lido.problem);
                    }
                    documentos.push_back(std::move(*lido.document));
                }
                storage->Import(documentos);
            }
        }
        for (const char* suffix : {"-wal", "-shm"}) {
            fs::remove(building + suffix);
        }
        fs::rename(building, db);
        std::cerr << "bench: " << cnpjs.size() << " empresas de " << each << " cupons\n";
    }
};

fs::path Saida(const std::string& name) {
    return fs::path(KQZ_BINARY_DIR) / "bench-data" / name;
}

double Kqz(std::vector<std::string> args, const fs::path& out) {
    args.insert(args.begin(), {KQZ_CLI_BINARY, "download", "--email", kqz::bench::kEmail, "--month",
                               "2021-03", "--out", out.string(), "--server", Month::Get().server->Url()});
    fs::create_directories(out.parent_path());
    const kqz::bench::ProcessRun run = kqz::bench::RunProcess(args, out.string() + ".err");
    if (!run.ok) {
        throw std::runtime_error("kqz download failed: " + run.err.substr(0, 500));
    }
    return run.seconds;
}

void BM_BaixarTodasAgainstKqzDownloads(benchmark::State& state) {
    const fs::path janela = Saida("todas-janela");
    Month& month = Month::Get();
    kqz::bench::Desktop desktop(janela);
    kqz::app::AppContext context(desktop);
    kqz::app::Janelas janelas = kqz::bench::ClienteListado(context, month.server->Url());
    kqz::app::TFmMain& main = *janelas.FmMain;
    if (main.ListView_empresa->Items().rowCount() != month.companies) {
        state.SkipWithError("the companies were not listed");
        return;
    }

    double floor = 0;
    double all = 0;
    double todas = 0;
    for (auto _ : state) {
        // One after the other as a user would run them: the disk is settled
        // before the first, as before the other two.
        double sum = 0;
        kqz::bench::RemoveAndSettle(Saida("todas-kqz"));
        for (const std::string& cnpj : month.cnpjs) {
            sum += Kqz({"--cnpj", cnpj}, Saida("todas-kqz") / cnpj);
        }
        kqz::bench::RemoveAndSettle(Saida("todas-kqz"));
        kqz::bench::RemoveAndSettle(Saida("todas-kqz-all"));
        const double kqzAll = Kqz({"--all"}, Saida("todas-kqz-all"));
        kqz::bench::RemoveAndSettle(Saida("todas-kqz-all"));

        kqz::bench::RemoveAndSettle(janela);
        double segundos = -1;
        // The month's table on the screen stops the clock and is closed.
        QTimer fim;
        QObject::connect(&fim, &QTimer::timeout, [&] {
            if (main.FmTodas != nullptr && main.FmTodas->isVisible()) {
                segundos = static_cast<double>(desktop.relogio.nsecsElapsed()) / 1e9;
                fim.stop();
                main.FmTodas->accept();
            }
        });
        fim.start(2);
        main.ButtonTodasClick();
        fim.stop();
        if (segundos < 0 || !desktop.mensagens.isEmpty() || main.FmTodas == nullptr ||
            main.FmTodas->Label1->text() != QString("%1 empresa(s)").arg(month.companies)) {
            state.SkipWithError(("BAIXAR TODAS did not end with every company: " +
                                 desktop.mensagens.join(" | ").toStdString())
                                    .c_str());
            return;
        }
        kqz::bench::RemoveAndSettle(janela);
        floor += sum;
        all += kqzAll;
        todas += segundos;
        state.SetIterationTime(segundos);
    }
    state.counters["companies"] = month.companies;
    state.counters["coupons_each"] = month.each;
    state.counters["floor_s"] = floor / static_cast<double>(state.iterations());
    state.counters["todas_s"] = todas / static_cast<double>(state.iterations());
    state.counters["todas_x_floor"] = todas / floor;
    state.counters["kqz_all_x_floor"] = all / floor;
}
BENCHMARK(BM_BaixarTodasAgainstKqzDownloads)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    QLocale::setDefault(kqz::app::AppLocale());
    // The remembered folder goes to a settings file of the benchmark's own.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString((fs::path(KQZ_BINARY_DIR) / "bench-data").string()));
    QStandardPaths::setTestModeEnabled(true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
