// The window's job against the command line's, on the same month and in the
// same run, one after the other in each iteration: from the confirmed folder
// to "Processo concluido !" (documents query, files written and read, report
// composed and shown in Memo2) in the main and summary windows (offscreen,
// painting included), and `kqz download` of the same company and month as a
// user starts it (process start to exit). `ratio_to_kqz_download` is the
// window's total time over the command line's (the target: at most 1.5).
//
// The month has 10,000 coupons unless KQZ_BENCH_COUPONS says otherwise.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <chrono>
#include <filesystem>

#include "app/UnMain.hpp"
#include "app/UnResumo.hpp"
#include "app/app_locale.hpp"
#include "app/empresa_list.hpp"
#include "app/start_up.hpp"
#include "app/ui_services.hpp"
#include "bench/app/bench_desktop.hpp"
#include "bench/busy_month.hpp"
#include "bench/download/kqz_process.hpp"

namespace {

namespace fs = std::filesystem;

struct Mes {
    std::string db;
    std::unique_ptr<kqz::bench::ServerProcess> server;
    static Mes& Get() {
        static Mes mes = [] {
            Mes m;
            m.db = kqz::bench::DatabasePath();
            kqz::bench::EnsureDatabase(m.db);
            m.server = std::make_unique<kqz::bench::ServerProcess>(m.db);
            return m;
        }();
        return mes;
    }
};

fs::path Saida(const char* name) {
    return fs::path(KQZ_BINARY_DIR) / "bench-data" / name;
}

// One `kqz download` of the month, as a user starts it: seconds, or -1.
double KqzDownload(const std::string& url, const fs::path& out) {
    kqz::bench::RemoveAndSettle(out);
    const kqz::bench::ProcessRun run = kqz::bench::RunProcess(
        {KQZ_CLI_BINARY, "download", "--email", kqz::bench::kEmail, "--cnpj", kqz::bench::kCnpj, "--month",
         "2021-03", "--out", out.string(), "--server", url},
        out.string() + ".err");
    kqz::bench::RemoveAndSettle(out);  // the disk settled for what runs next
    return run.ok ? run.seconds : -1;
}

// Each iteration runs `kqz download` and then the window's job, so that both
// meet the same machine load; the iteration's time is the window's.
void BM_WindowJobAgainstKqzDownload(benchmark::State& state) {
    Mes& mes = Mes::Get();
    const fs::path out = Saida("window-vs-cli-window");
    kqz::bench::Desktop desktop(out);
    kqz::app::AppContext context(desktop);
    kqz::app::Janelas janelas = kqz::bench::ClienteListado(context, mes.server->Url());
    kqz::app::TFmMain& main = *janelas.FmMain;
    // "Processo concluido !" stops the clock; the summary window is closed.
    double segundos = -1;
    desktop.aoInformar = [&](const QString& text) {
        segundos = static_cast<double>(desktop.relogio.nsecsElapsed()) / 1e9;
        if (text != QLatin1String("Processo concluido !")) {
            desktop.mensagens << text;
        }
        QWidget* resumo = janelas.FmResumo.get();
        QTimer::singleShot(0, resumo, [resumo] { resumo->close(); });
    };
    if (main.ListView_empresa->Items().rowCount() != 1) {
        state.SkipWithError("the company was not listed");
        return;
    }
    std::size_t linhas = 0;
    double janela = 0;
    double kqz = 0;
    for (auto _ : state) {
        const double cli = KqzDownload(mes.server->Url(), Saida("window-vs-cli-kqz"));
        if (cli < 0) {
            state.SkipWithError("kqz download failed");
            return;
        }
        kqz += cli;
        // The window's files of the last run gone, and the disk settled,
        // before the window's job as before kqz's.
        kqz::bench::RemoveAndSettle(out);
        segundos = -1;
        main.ListView_empresa->Click(0, "TextButton5");
        if (segundos < 0 || !desktop.mensagens.isEmpty()) {
            state.SkipWithError(("the window's job did not end with the summary: " +
                                 desktop.mensagens.join(" | ").toStdString())
                                    .c_str());
            return;
        }
        linhas = janelas.FmResumo->Linhas().size();
        janela += segundos;
        state.SetIterationTime(segundos);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["coupons"] = kqz::bench::Coupons();
    state.counters["report_lines"] = static_cast<double>(linhas);
    state.counters["window_s"] = janela / n;
    state.counters["kqz_download_s"] = kqz / n;
    state.counters["ratio_to_kqz_download"] = janela / kqz;
    fs::remove_all(out);
}
BENCHMARK(BM_WindowJobAgainstKqzDownload)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    setenv("KQZ_BENCH_COUPONS", "10000", 0);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    QLocale::setDefault(kqz::app::AppLocale());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
