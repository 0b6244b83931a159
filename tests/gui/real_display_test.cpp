// The desktop client on a real X display (an Xvfb this test starts on a free
// display number) against a real kqz-server on 127.0.0.1: the program's own
// start-up and event loop (Executar), the real message boxes and file dialogs,
// answered by timers as a person would, closing windows every way. What only
// the real window system and event loop show: which window keeps the program
// alive, when messages appear, what is painted while a job runs.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QWindow>
#include <QtTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "app/UnMain.hpp"
#include "app/UnResumo.hpp"
#include "app/UnTodas.hpp"
#include "app/app_locale.hpp"
#include "app/empresa_list.hpp"
#include "app/preferencias.hpp"
#include "app/programa.hpp"
#include "app/ui_services.hpp"
#include "app/update/UnAtualizarSistema.hpp"
#include "app/widgets.hpp"
#include "server/documents.hpp"
#include "server/storage.hpp"
#include "summary/synth/cfe_synth.hpp"
#include "tests/e2e/server_process.hpp"
#include "tests/e2e/test_data.hpp"

// Declared so that posix_spawnp hands Xvfb this process's environment as it stands at spawn time,
// which is before main sets DISPLAY, HOME and XDG_CONFIG_HOME.
extern char** environ;

namespace fs = std::filesystem;
using kqz::app::TFmAtualizarSistema;
using kqz::app::TFmMain;
using kqz::app::TFmResumo;
using kqz::app::TFmTodas;

namespace {

// The store added on top of the end-to-end companies. It is the row the summary test downloads,
// and its CNPJ is the one expected in the summary header and as one of the three rows of the
// month's table.
constexpr const char* kCnpjLoja = "33444555000190";
// The number of coupons generated for the store. Both download tests compare the count of files
// written to the store's folder against it.
constexpr int kCuponsDaLoja = 1500;

// A virtual X display on the first free display number; stopped at the end.
class Xvfb {
  public:
    // Spawns Xvfb and blocks until it reports a display number. Each failure throws
    // std::runtime_error: the pipe, the spawn, no answer within 30 s, or an empty answer. main
    // catches these and returns 1.
    Xvfb() {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, the pipe's write end becomes descriptor 3, the descriptor that "-displayfd
        // 3" tells Xvfb to write its number to.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        // Xvfb's standard error goes to /dev/null, so its log stays out of the test's output.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"Xvfb",         "-displayfd", "3",   "-screen", "0",
                              "1280x1024x24", "-nolisten",  "tcp", nullptr};
        // posix_spawnp looks up "Xvfb" on PATH. It reports failure through its return value, not
        // errno, which is why the result is compared with 0.
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
            throw std::runtime_error("cannot start Xvfb");
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its copy of the write end. If Xvfb then exits without writing, the
        // child's copy is gone too, read() sees end of file, and the number stays empty.
        close(fds[1]);
        // Xvfb writes its display number once it accepts connections.
        std::string number;
        char c = 0;
        fd_set set;
        timeval timeout{30, 0};
        FD_ZERO(&set);
        FD_SET(fds[0], &set);
        // This waits up to 30 s for the pipe to become readable, either because a number was
        // written or because the pipe reached end of file. A timeout or an error returns a value
        // of 0 or less.
        if (select(fds[0] + 1, &set, nullptr, nullptr, &timeout) <= 0) {
            throw std::runtime_error("Xvfb did not start in time");
        }
        // Reads one byte at a time up to the newline or end of file. For example, "1\n" gives
        // number "1" and display ":1".
        while (read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        close(fds[0]);
        if (number.empty()) {
            throw std::runtime_error("Xvfb gave no display number");
        }
        display_ = ":" + number;
    }
    // Terminates Xvfb and reaps it, so no zombie is left. main destroys this object last, after
    // the QApplication has let go of the display. The pid_ > 0 check skips the kill when no
    // process was started.
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& Display() const { return display_; }

  private:
    pid_t pid_ = 0;
    std::string display_;
};

// The test's database: the end-to-end companies, and a store with a month big
// enough for the window to be seen at work.
std::string CriarBanco(const fs::path& dir) {
    // Starts from the database that the end-to-end helper builds in `dir` with the server binary.
    // The store and its coupons are then added to that same file.
    const std::string db = kqz::test::CriarBanco(KQZ_SERVER_BINARY, dir);
    auto storage = kqz::server::Storage::Open(db);
    storage->AddCompany(kCnpjLoja, "Loja Grande");
    // Links the test's e-mail to the store as well, so identifying with kEmail lists it next to
    // the end-to-end companies. The tests wait for three rows.
    storage->AddUser(kqz::test::kEmail, kCnpjLoja);
    kqz::summary::synth::MonthSpec spec;
    spec.emitter.cnpj = kCnpjLoja;
    spec.count = kCuponsDaLoja;
    spec.maxItems = 2;
    std::vector<kqz::server::StoredDocument> docs;
    // Called once for each generated coupon. Each XML is read back with ReadCfe, and a failed
    // reading throws its problem text, which aborts main's setup before any test runs.
    kqz::summary::synth::GenerateMonth(spec, [&](kqz::summary::synth::Document&& d) {
        kqz::server::CfeReading reading = kqz::server::ReadCfe(std::move(d.xml));
        if (!reading) {
            throw std::runtime_error(reading.problem);
        }
        docs.push_back(std::move(*reading.document));
    });
    // All coupons are imported in one call, after the whole month has been generated.
    storage->Import(docs);
    return db;
}

// Returns the first top-level widget whose objectName matches, cast to T. The result is nullptr
// when no widget matches or when the match is not a T. Many callers dereference it unchecked and
// rely on their step's condition having already seen the window.
template <typename T>
T* Janela(const char* name) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String(name)) {
            return qobject_cast<T*>(widget);
        }
    }
    return nullptr;
}

template <typename T>
T* Modal() {
    // The result is null when nothing is modal and also when another kind of widget is. For
    // example, Modal<QFileDialog>() is null while a QMessageBox is the modal widget.
    return qobject_cast<T*>(QApplication::activeModalWidget());
}

// What a person does, step by step: each step waits for its condition, then
// acts, from inside whatever event loop runs then. Past the deadline the
// program is told to end with 99.
class Roteiro {
  public:
    using Condicao = std::function<bool()>;
    using Acao = std::function<void()>;

    // Appends a step. Steps run strictly in the order they were added, each one only after the one
    // before it started. Returning *this lets a script be written as one chain.
    Roteiro& Quando(const QString& what, Condicao ready, Acao action) {
        passos_.push_back({what, std::move(ready), std::move(action)});
        return *this;
    }
    // Runs on every tick, whatever step is next.
    void Sempre(Acao watch) { sempre_ = std::move(watch); }

    // Runs the program with this script; returns its exit code.
    int Executar(kqz::app::AppContext& context, int prazoMs = 60000) {
        // A 5 ms timer drives the script. On each tick it runs the watcher, then tests only the
        // next step's condition, so at most one step starts per tick.
        QTimer timer;
        QElapsedTimer relogio;
        relogio.start();
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            // Once the deadline has passed, the warning is logged only on the first such tick.
            // Every later tick asks for exit code 99 again.
            if (relogio.elapsed() > prazoMs) {
                if (!expirou_) {
                    expirou_ = true;
                    QWidget* modal = QApplication::activeModalWidget();
                    auto* box = qobject_cast<QMessageBox*>(modal);
                    qWarning() << "step not reached:" << Pendente()
                               << "modal:" << (modal ? modal->metaObject()->className() : "-")
                               << (box ? box->text() : QString());
                }
                // Also ends the modal loops the script left open.
                QCoreApplication::exit(99);
                return;
            }
            if (sempre_) {
                sempre_();
            }
            // atual_ is advanced before the action runs. The next tick therefore tests the
            // following step even while this action sits inside a modal loop it opened.
            if (atual_ < passos_.size() && passos_[atual_].ready()) {
                // The action may open a modal loop: it runs from a timer of its
                // own, and the script goes on from inside that loop.
                QTimer::singleShot(0, passos_[atual_++].action);
            }
        });
        // The timer is started before the program's own event loop runs, so its ticks fire inside
        // that loop and inside any modal loops nested in it. The program's exit code is returned
        // as is: 0 when the last window closed normally, 99 after the deadline.
        timer.start();
        return kqz::app::Executar(context);
    }

    // The step not reached, or empty when all ran.
    QString Pendente() const { return atual_ < passos_.size() ? passos_[atual_].what : QString(); }

  private:
    // One step: `what` labels it in Pendente, `ready` is polled on every tick until it returns
    // true, and `action` then runs once.
    struct Passo {
        QString what;
        Condicao ready;
        Acao action;
    };
    std::vector<Passo> passos_;
    Acao sempre_;
    // The index of the next step to wait for. It equals passos_.size() once every action has been
    // started.
    std::size_t atual_ = 0;
    // Keeps the deadline warning to a single line per run.
    bool expirou_ = false;
};

// Set while the test renders a widget itself (its children then get paint
// events that did not come from the window system).
bool capturando = false;

// grab() renders the widget and its children off-screen. The flag stays set around the call, so
// TextosPintados does not count those paints as painting on the screen.
QImage Capturar(QWidget* widget) {
    capturando = true;
    QImage image = widget->grab().toImage();
    capturando = false;
    return image;
}

// Whether `widget` shows on the screen what it would paint now.
bool NaTela(QWidget* widget) {
    // The screen region at the widget's global position and size is grabbed from the root window.
    // It is then compared, pixel by pixel, with an off-screen render, both converted to RGB32 so
    // the formats match.
    const QPoint origem = widget->mapToGlobal(QPoint(0, 0));
    const QImage tela = widget->screen()
                            ->grabWindow(0, origem.x(), origem.y(), widget->width(), widget->height())
                            .toImage()
                            .convertToFormat(QImage::Format_RGB32);
    const QImage esperado = Capturar(widget).convertToFormat(QImage::Format_RGB32);
    // Images of different sizes count as not on the screen.
    if (tela.size() != esperado.size()) {
        return false;
    }
    int diferentes = 0;
    for (int y = 0; y < tela.height(); ++y) {
        for (int x = 0; x < tela.width(); ++x) {
            const QRgb a = tela.pixel(x, y);
            const QRgb b = esperado.pixel(x, y);
            // Each channel may differ by up to 8. For example, screen (100,100,100) against render
            // (108,100,100) still matches, but (109,100,100) counts as different. A single
            // differing pixel makes the result false.
            if (std::abs(qRed(a) - qRed(b)) > 8 || std::abs(qGreen(a) - qGreen(b)) > 8 ||
                std::abs(qBlue(a) - qBlue(b)) > 8) {
                ++diferentes;
            }
        }
    }
    return diferentes == 0;
}

// Clicks the Download button of the list's row holding `cnpj`.
bool ClicarDownload(TFmMain& main, const QString& cnpj) {
    // Only the first row whose Text2 equals `cnpj` is clicked. The click lands 30 px in from that
    // row's right edge and 20 px below its top. When no row matches, nothing is clicked and the
    // result is false.
    auto& items = main.ListView_empresa->Items();
    for (int i = 0; i < items.rowCount(); ++i) {
        if (items.Item(i).Text2 == cnpj) {
            QListView* view = main.ListView_empresa->View();
            const QRect rect = view->visualRect(view->model()->index(i, 0));
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                              QPoint(rect.right() - 30, rect.top() + 20));
            return true;
        }
    }
    return false;
}

// Records each text `label` is painted with.
class TextosPintados : public QObject {
  public:
    std::set<QString> textos;
    // Meant only for QLabels, since `watched` is cast without a check. Returning false lets the
    // label paint as usual. The set keeps each text once, so a count of 1 means the text was
    // painted at least once on the screen.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !capturando) {
            textos.insert(static_cast<QLabel*>(watched)->text());
        }
        return false;
    }
};

// What the window manager is told of a window's title bar: _MOTIF_WM_HINTS
// (flags, functions, decorations, ...) as xprop prints it.
std::vector<unsigned long> DicasDaMoldura(const fs::path& dir, WId id) {
    // xprop prints the property after an '='. With no '=' (for example, when the property is not
    // set), the vector stays empty, which SemMaximizar rejects.
    const auto saida = kqz::test::Executar({KQZ_XPROP, "-id", std::to_string(id), "_MOTIF_WM_HINTS"}, dir);
    std::vector<unsigned long> valores;
    const auto igual = saida.out.find('=');
    if (igual == std::string::npos) {
        return valores;
    }
    // Each comma-separated part is trimmed and read as hexadecimal. Parts that do not read as a
    // number are skipped, so the vector keeps the order of the parts that did.
    for (const QString& parte : QString::fromStdString(saida.out.substr(igual + 1)).split(',')) {
        bool ok = false;
        const unsigned long valor = parte.trimmed().toULong(&ok, 16);
        if (ok) {
            valores.push_back(valor);
        }
    }
    return valores;
}

// Whether those hints name the decorations and keep maximise (and minimise)
// out of them and out of the functions.
bool SemMaximizar(const std::vector<unsigned long>& dicas) {
    constexpr unsigned long kDecoracoesDadas = 1UL << 1;
    constexpr unsigned long kFuncaoTodas = 1UL << 0;
    constexpr unsigned long kFuncaoMaximizar = 1UL << 4;
    constexpr unsigned long kDecoracaoTodas = 1UL << 0;
    constexpr unsigned long kDecoracaoMinimizar = 1UL << 5;
    constexpr unsigned long kDecoracaoMaximizar = 1UL << 6;
    // At least three values are needed: flags, functions, decorations. The flags must mark the
    // decorations field as given. The functions may set neither "all" nor maximise, and the
    // decorations may set none of "all", minimise or maximise. For example, {2, 0, 0} passes and
    // {3, 1, 1} fails.
    return dicas.size() >= 3 && (dicas[0] & kDecoracoesDadas) != 0 &&
           (dicas[1] & (kFuncaoTodas | kFuncaoMaximizar)) == 0 &&
           (dicas[2] & (kDecoracaoTodas | kDecoracaoMinimizar | kDecoracaoMaximizar)) == 0;
}

// Prints the hints in hexadecimal, separated by commas, for the failure message of SemMaximizar's
// check.
QString Texto(const std::vector<unsigned long>& dicas) {
    QStringList partes;
    for (const unsigned long d : dicas) {
        partes << QString::number(d, 16);
    }
    return partes.join(", ");
}

// Whether every line of `label`'s text is whole in it: as wide as the label at
// most, and as many as its height holds.
bool LinhasInteiras(const QLabel* label) {
    // Lines are split on '\n' only, so wrapping done by the label is not taken into account. The
    // lines fit in height when count × lineSpacing ≤ height, for example 3 lines at 17 px need 51
    // px. Each line must also be no wider than the label.
    const QStringList linhas = label->text().split('\n');
    const QFontMetrics fm = label->fontMetrics();
    if (linhas.size() * fm.lineSpacing() > label->height()) {
        return false;
    }
    return std::all_of(linhas.begin(), linhas.end(),
                       [&](const QString& linha) { return fm.horizontalAdvance(linha) <= label->width(); });
}

// The real desktop services on `servidor`, with the clock at 10 April 2021
// (the month preset is March).
struct Desktop {
    // The clock is fixed at 08:00 on 10 April 2021 for every call, so the month preset and the
    // file names (such as "mar21") do not depend on the day the test runs.
    explicit Desktop(const std::string& servidor) {
        context.servidor = servidor;
        context.agora = [] { return QDateTime(QDate(2021, 4, 10), QTime(8, 0)); };
    }
    // ui is declared before context, so it is built first and still exists when context is
    // constructed with it. The order of these two members must stay as it is.
    kqz::app::QtUiServices ui;
    kqz::app::AppContext context{ui};
};

// No download folder remembered and the user's Documents folder empty: its
// path, or an empty text when it cannot be made.
QString SemPastasAnteriores() {
    // Clears every setting stored under KQZ/kqz-basko, the remembered folders included. It then
    // deletes the Documents folder, which main placed under the test's own HOME, and makes it
    // again empty.
    QSettings(QStringLiteral("KQZ"), QStringLiteral("kqz-basko")).clear();
    const QString documentos = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    QDir(documentos).removeRecursively();
    // Callers verify that the result is not empty before using it as the expected start folder of
    // the dialogs.
    return QDir().mkpath(documentos) ? documentos : QString();
}

}  // namespace

class RealDisplay : public QObject {
    Q_OBJECT

  public:
    RealDisplay(fs::path dir, std::string url) : dir_(std::move(dir)), url_(std::move(url)) {}

  private slots:
    void startUpMessageComesFromTheVisibleWindow();
    void badServerAddressWithTheRealProgram();
    void updateNoticeEndsTheProgram_data();
    void updateNoticeEndsTheProgram();
    void summaryWindowGoesBackToTheMainWindow_data();
    void summaryWindowGoesBackToTheMainWindow();
    void baixarTodasShowsTheMonthsTable();
    void theKeyboardAloneReachesEveryControlAndDownloads();

  private:
    // Runs the server's admin command on kqz.sqlite in the test's folder, setting `build` and a
    // version text "VERSÃO:  1.0.<build>" for the program's next start.
    void Versao(const std::string& build) {
        kqz::test::Admin(KQZ_SERVER_BINARY, (dir_ / "kqz.sqlite").string(),
                         {"version", "set", build, "", "VERSÃO:  1.0." + build}, dir_);
    }

    fs::path dir_;
    std::string url_;
};

void RealDisplay::startUpMessageComesFromTheVisibleWindow() {
    kqz::app::QtUiServices ui;
    kqz::app::AppContext context(ui);
    // The message box is expected to appear while the main window is already on the screen. The
    // second step then closes the window, so the run should end with 0.
    context.servidor = "http://127.0.0.1:1";  // nothing listens there
    bool exposta = false;
    QString texto;
    Roteiro roteiro;
    roteiro
        .Quando(
            "the message box", [] { return Modal<QMessageBox>() != nullptr; },
            [&] {
                auto* main = Janela<TFmMain>("FmMain");
                // isVisible() is tested before windowHandle() is used, so the handle is only read
                // once the window has been shown. Exposure is sampled while the box is the modal
                // widget.
                exposta = main != nullptr && main->isVisible() && main->windowHandle()->isExposed();
                texto = Modal<QMessageBox>()->text();
                // Return accepts the box, ending its modal loop, so the script's next step can be
                // reached.
                QTest::keyClick(Modal<QMessageBox>(), Qt::Key_Return);
            })
        .Quando(
            "the window ready", [] { return Janela<TFmMain>("FmMain")->Iniciada(); },
            [] { Janela<TFmMain>("FmMain")->close(); });

    // 0 means the program ended when its main window was closed, not at the 60 s deadline.
    QCOMPARE(roteiro.Executar(context), 0);
    QCOMPARE(roteiro.Pendente(), QString());
    QCOMPARE(texto, QString("Não consegui acessar o servidor na nuvem !"));
    QVERIFY2(exposta, "the message appeared before the main window was on the screen");
}

// The windows on the display, as `xwininfo -root -tree` lists them.
QString JanelasNaTela(const fs::path& dir) {
    // The window names appear in double quotes in this output, which is why the test searches for
    // quoted titles.
    const auto saida = kqz::test::Executar({KQZ_XWININFO, "-root", "-tree"}, dir);
    return QString::fromStdString(saida.out);
}

void RealDisplay::badServerAddressWithTheRealProgram() {
    // kqz-basko itself, with an address that is none: it must not abort, but
    // show the main window and tell the user.
    setenv("KQZ_SERVER", "ftp://x", 1);
    const pid_t pid = kqz::test::Iniciar({KQZ_BASKO_BINARY}, dir_ / "basko.out", dir_ / "basko.err");
    unsetenv("KQZ_SERVER");
    int status = 0;
    bool terminou = false;
    bool janelas = false;
    QElapsedTimer relogio;
    relogio.start();
    // Polls for up to 20 s. Each pass first checks, without blocking, whether the child has ended,
    // then lists the windows. qWait keeps this process's events moving between passes.
    while (relogio.elapsed() < 20000 && !janelas) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            terminou = true;
            break;
        }
        const QString tela = JanelasNaTela(dir_);
        // The main window and, over it, the message box (titled with the
        // program's name).
        janelas = tela.contains("\"KQZ_BASKO - Download de XMLs SAT de seus Clientes\"") &&
                  tela.contains("\"KQZ_BASKO\"");
        QTest::qWait(100);
    }
    // The expected case: the program is still running with both windows up. It is terminated here
    // and reaped, so it does not outlive the test.
    if (!terminou) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    QVERIFY2(!terminou, qPrintable(QString("kqz-basko ended by itself (status %1)").arg(status)));
    QVERIFY(janelas);
}

void RealDisplay::updateNoticeEndsTheProgram_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Sair") << "sair";
    QTest::newRow("Escape") << "escape";
    QTest::newRow("the window manager's close") << "fechar";
}

void RealDisplay::updateNoticeEndsTheProgram() {
    QFETCH(QString, how);
    // Build "5" is set on the server for this run, and the notice window is awaited. It is set
    // back to "4" right after the program ends.
    Versao("5");
    kqz::app::QtUiServices ui;
    kqz::app::AppContext context(ui);
    context.servidor = url_;
    bool mainExposta = false;
    std::vector<unsigned long> dicasDoAviso;
    Roteiro roteiro;
    roteiro.Quando(
        "the notice",
        [] {
            auto* notice = Janela<TFmAtualizarSistema>("FmAtualizarSistema");
            // The notice must be exposed, not only visible, so the main window's state and the
            // frame hints below are read while the notice is really mapped.
            return notice && notice->isVisible() && notice->windowHandle()->isExposed();
        },
        [&] {
            auto* main = Janela<TFmMain>("FmMain");
            mainExposta = main->windowHandle()->isExposed();
            auto* notice = Janela<TFmAtualizarSistema>("FmAtualizarSistema");
            // xprop reads the hints of the notice's X window while the notice is still shown,
            // before the chosen way of closing it runs.
            dicasDoAviso = DicasDaMoldura(dir_, notice->winId());
            if (how == "sair") {
                // The "sair" row clicks Button2. The other rows press Escape or close the window
                // as the window manager would.
                QTest::mouseClick(notice->Button2, Qt::LeftButton);
            } else if (how == "escape") {
                QTest::keyClick(notice, Qt::Key_Escape);
            } else {
                notice->close();
            }
        });

    const int code = roteiro.Executar(context, 20000);
    // Runs before the comparisons, because a failing QCOMPARE returns from this function and would
    // otherwise leave build 5 set for later tests.
    Versao("4");
    QCOMPARE(roteiro.Pendente(), QString());
    QVERIFY(mainExposta);
    // The notice of fixed size offers no maximise button.
    QVERIFY2(SemMaximizar(dicasDoAviso), qPrintable(Texto(dicasDoAviso)));
    // The program ended (99: it went on, the outdated build usable).
    QCOMPARE(code, 0);
}

void RealDisplay::summaryWindowGoesBackToTheMainWindow_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Sair") << "sair";
    QTest::newRow("Escape") << "escape";
    QTest::newRow("the window manager's close") << "fechar";
}

void RealDisplay::summaryWindowGoesBackToTheMainWindow() {
    QFETCH(QString, how);
    Desktop desktop(url_);
    kqz::app::AppContext& context = desktop.context;
    // Starts with no remembered folder and an empty Documents folder, so the dialog's start folder
    // can be compared with `documentos`.
    const QString documentos = SemPastasAnteriores();
    QVERIFY(!documentos.isEmpty());
    // A folder that exists already receives the files.
    const QString pasta = documentos + "/loja";
    QVERIFY(QDir().mkpath(pasta));

    const QString shots = QStringLiteral(KQZ_BINARY_DIR "/screenshots");
    QDir().mkpath(shots);
    TextosPintados pintados;
    QString inicioDoDialogo;
    QString botaoCancelar;
    QString procurarEm;
    QString inicioDoSalvar;
    int dialogos = 0;
    bool filtrandoNaTela = false;
    bool barraNaTela = false;
    bool cliquesDuranteOJob = false;
    QStringList mensagens;
    QString cabecalho;
    QStringList abas;
    QString sequencia;
    QString verificacao;
    bool planilhaHabilitada = false;
    Roteiro roteiro;

    roteiro.Sempre([&] {
        auto* main = Janela<TFmMain>("FmMain");
        if (main == nullptr || !main->Panel_Aviso->isVisible()) {
            return;
        }

        // The panel is sampled on every tick while it is visible. Each flag below is set once and
        // never cleared, so a state that showed even briefly is remembered.
        kqz::app::PainelAviso& painel = *main->Panel_Aviso;
        // The documents query: before its answer starts, then (a server that
        // announces its rows) while the documents arrive.
        const QString aviso = painel.Label_Aviso->text();
        // The screen comparison is tried only while one of these texts shows and only until it
        // first succeeds, which limits the costly screen grabs.
        if ((aviso == "Filtrando arquivos - Aguarde..." || aviso == "Baixando - Aguarde...") &&
            !filtrandoNaTela && NaTela(&painel)) {
            filtrandoNaTela = true;
        }
        const int valor = painel.ProgressBar1->value();
        // The bar must be caught partway, with its value strictly between 0 and its maximum, and
        // matching on the screen. Its first such sighting saves a screenshot of the whole window.
        if (valor > 0 && valor < painel.ProgressBar1->maximum() && !barraNaTela && NaTela(&painel)) {
            barraNaTela = true;
            Capturar(painel.window()).save(shots + "/gui_download_progress.png");
        }
        // Runs only once, after the bar was seen and while the window is still busy. The later
        // checks of one folder dialog, one message and the file count show that these clicks
        // started nothing.
        if (barraNaTela && !cliquesDuranteOJob && main->Ocupada()) {
            // Everything that starts a job, clicked while one runs.
            QTest::mouseClick(main->Button1, Qt::LeftButton);
            ClicarDownload(*main, kqz::test::kCnpjMercado);
            cliquesDuranteOJob = true;
        }
    });
    roteiro
        .Quando(
            "the window ready",
            [] { return Janela<TFmMain>("FmMain") && Janela<TFmMain>("FmMain")->Iniciada(); },
            [&] {
                auto* main = Janela<TFmMain>("FmMain");
                // The filter is installed once the window is ready, so every paint of the label's
                // texts from then on is recorded.
                main->Panel_Aviso->Label_Aviso->installEventFilter(&pintados);
                // The next step waits until the main window is active before it types into it.
                main->activateWindow();
            })
        .Quando(
            "the main window active", [] { return Janela<TFmMain>("FmMain")->isActiveWindow(); },
            [] {
                auto* main = Janela<TFmMain>("FmMain");
                main->Edit_Email->setFocus();
                QTest::keyClicks(main->Edit_Email, kqz::test::kEmail);
                QTest::keyClick(main->Edit_Email, Qt::Key_Tab);
                // Tab leaves the e-mail field before the click, as a person would. Button1 then
                // lists the companies for the preset month.
                QTest::mouseClick(main->Button1, Qt::LeftButton);
            })
        .Quando(
            "the companies listed",
            [] {
                auto* main = Janela<TFmMain>("FmMain");
                // Three rows are expected: the end-to-end companies plus the store.
                return !main->Ocupada() && main->ListView_empresa->Items().rowCount() == 3;
            },
            [] { QVERIFY(ClicarDownload(*Janela<TFmMain>("FmMain"), kCnpjLoja)); })
        .Quando(
            "the folder dialog", [] { return Modal<QFileDialog>() != nullptr; },
            [&] {
                // Counts every folder dialog that appears during the run. Exactly one is expected.
                ++dialogos;
                auto* dialog = Modal<QFileDialog>();
                inicioDoDialogo = dialog->directory().absolutePath();
                // The '&' mnemonic markers are removed before the Cancel button's text and the
                // lookInLabel's text are compared. If these children are not found, the texts stay
                // empty and the comparisons fail.
                if (auto* box = dialog->findChild<QDialogButtonBox*>()) {
                    botaoCancelar = box->button(QDialogButtonBox::Cancel)->text().remove('&');
                }
                if (auto* label = dialog->findChild<QLabel*>("lookInLabel")) {
                    procurarEm = label->text().remove('&');
                }
                // The path of a folder that exists, typed, then Enter.
                auto* nome = dialog->findChild<QLineEdit*>("fileNameEdit");
                // The whole path is typed into the file-name field, and Return accepts the folder
                // the way a person typing it would.
                nome->setText(pasta);
                QTest::keyClick(nome, Qt::Key_Return);
            })
        .Quando(
            "the clicks during the download", [&] { return cliquesDuranteOJob; }, [] {})
        .Quando(
            "the end of the report",
            [] {
                auto* box = Modal<QMessageBox>();
                return box != nullptr || Modal<QFileDialog>() != nullptr;
            },
            [&] {
                // A folder dialog that appears here is counted and rejected. Because the step
                // index has already moved on, the report step is used up, and the checks for one
                // dialog and for the one message then fail.
                if (Modal<QFileDialog>() != nullptr) {
                    ++dialogos;
                    Modal<QFileDialog>()->reject();
                    return;
                }
                auto* box = Modal<QMessageBox>();
                mensagens << box->text();
                auto* resumo = Janela<TFmResumo>("FmResumo");
                // The header is read while the box is still up, from the summary window's first
                // line.
                cabecalho = QString::fromStdString(resumo->Linhas().front());
                QTest::keyClick(box, Qt::Key_Return);
            })
        .Quando(
            "the sequences and the checks beside the report",
            [] { return Modal<TFmResumo>() != nullptr && Janela<TFmResumo>("FmResumo")->AnaliseConcluida(); },
            [&] {
                auto* resumo = Janela<TFmResumo>("FmResumo");
                abas << resumo->Tabs->tabText(0) << resumo->Tabs->tabText(1) << resumo->Tabs->tabText(2);
                sequencia = resumo->MemoSequencia->toPlainText();
                verificacao = resumo->MemoVerificacao->toPlainText();
                planilhaHabilitada = resumo->ButtonPlanilha->isEnabled();
                // Switches to tab 1 only for the screenshot, then back to tab 0, so the later
                // steps see the summary as it opened.
                resumo->Tabs->setCurrentIndex(1);
                Capturar(resumo).save(shots + "/gui_summary_sat.png");
                resumo->Tabs->setCurrentIndex(0);
            })
        .Quando(
            "the summary's Salvar", [] { return Modal<TFmResumo>() != nullptr; },
            [&] {
                auto* resumo = Janela<TFmResumo>("FmResumo");
                Capturar(resumo).save(shots + "/gui_summary.png");
                // Clicking Salvar opens a file dialog with its own modal loop, so the click does
                // not return until that dialog closes. This timer, set before the click, fires
                // inside that loop after 100 ms, reads the start folder, and rejects the dialog.
                // If no dialog is there by then, inicioDoSalvar stays empty.
                QTimer::singleShot(100, [&] {
                    if (auto* dialog = Modal<QFileDialog>()) {
                        inicioDoSalvar = dialog->directory().absolutePath();
                        dialog->reject();
                    }
                });
                QTest::mouseClick(resumo->Button2, Qt::LeftButton);
            })
        .Quando(
            "the summary closed", [] { return Modal<TFmResumo>() != nullptr; },
            [&] {
                auto* resumo = Janela<TFmResumo>("FmResumo");
                // The "sair" row clicks Button1. The other rows press Escape or close the window
                // as the window manager would.
                if (how == "sair") {
                    QTest::mouseClick(resumo->Button1, Qt::LeftButton);
                } else if (how == "escape") {
                    QTest::keyClick(resumo, Qt::Key_Escape);
                } else {
                    resumo->close();
                }
            })
        .Quando(
            "back in the main window",
            [] {
                auto* main = Janela<TFmMain>("FmMain");
                // The summary window is looked up again after closing, so it must still exist,
                // only hidden.
                return !Janela<TFmResumo>("FmResumo")->isVisible() && main->isVisible();
            },
            [] {})
        .Quando(
            "the main window still usable",
            [] {
                auto* main = Janela<TFmMain>("FmMain");
                // Both controls must be enabled again after the summary closes. Only then is the
                // main window closed, which ends the run with 0.
                return main->Button1->isEnabled() && main->ListView_empresa->isEnabled();
            },
            [] { Janela<TFmMain>("FmMain")->close(); });

    const int code = roteiro.Executar(context, 30000);
    QCOMPARE(roteiro.Pendente(), QString());
    QCOMPARE(code, 0);
    // The dialogs speak Portuguese and start in the user's Documents folder.
    QCOMPARE(botaoCancelar, QString("Cancelar"));
    QCOMPARE(procurarEm, QString("Procurar em:"));
    QCOMPARE(inicioDoDialogo, documentos);
    // The existing folder got the files; one folder dialog only.
    QCOMPARE(dialogos, 1);
    QVERIFY(cliquesDuranteOJob);
    // Every generated coupon of the store must have landed as a file in the folder typed in the
    // dialog.
    QCOMPARE(static_cast<int>(QDir(pasta).entryList(QDir::Files).size()), kCuponsDaLoja);
    QCOMPARE(mensagens, QStringList{"Processo concluido !"});
    QCOMPARE(cabecalho, QString("Empresa: 33444555000190 - LOJA GRANDE"));
    QCOMPARE(inicioDoSalvar, pasta);
    // The tabs beside the report: the store's one SAT unit without a gap, and
    // its coupons, signed with the unit's test key, all verified.
    QCOMPARE(abas, (QStringList{"Resumo", QString::fromUtf8("Sequência por SAT"),
                                QString::fromUtf8("Verificação")}));
    QVERIFY2(sequencia.contains("Empresa: 33444555000190"), qPrintable(sequencia));
    QVERIFY2(sequencia.contains("900004019"), qPrintable(sequencia));
    QVERIFY2(verificacao.contains(QString::fromUtf8("Nenhum problema encontrado.")), qPrintable(verificacao));
    QVERIFY(planilhaHabilitada);
    // What the job showed reached the screen.
    QVERIFY2(pintados.textos.count("Aguarde...") == 1, "\"Aguarde...\" was never painted");
    QVERIFY2(pintados.textos.count("Filtrando arquivos - Aguarde...") == 1,
             "\"Filtrando arquivos - Aguarde...\" was never painted");
    QVERIFY2(filtrandoNaTela, "the window was not on the screen during the documents query");
    QVERIFY2(barraNaTela, "the progress bar's count never reached the screen");
}

// "BAIXAR TODAS": one folder dialog, every company into its own folder under
// it, one of them failing (its folder's name is taken by a file), and the
// month's table with the failure marked, saved as a spreadsheet.
void RealDisplay::baixarTodasShowsTheMonthsTable() {
    Desktop desktop(url_);
    kqz::app::AppContext& context = desktop.context;
    const QString documentos = SemPastasAnteriores();
    QVERIFY(!documentos.isEmpty());
    // A folder that does not exist yet, typed in the dialog: it is made.
    const QString pai = documentos + "/clientes/marco";
    const QString planilha = pai + "/Empresas_mar21.xlsx";
    const QString shots = QStringLiteral(KQZ_BINARY_DIR "/screenshots");
    QDir().mkpath(shots);

    // Each flag starts at the opposite of the value the test expects, so a step that never ran
    // fails its check instead of passing.
    bool habilitadoAntes = true;
    bool habilitadoDepois = false;
    bool habilitadoNoOutroMes = true;
    bool desabilitadoNoJob = false;
    QString tituloDoDialogo;
    QString inicioDoDialogo;
    QString avisoDaEmpresa;
    bool avisoInteiro = true;
    QString avisoCortado;
    QString detalhes;
    QString situacaoDaFalha;
    bool detalhesInteiros = false;
    QStringList situacoes;
    QStringList falhasMarcadas;
    QString propostaDaPlanilha;
    QString perguntaEfd;
    QString padraoEfd;
    QStringList opcoesEfd;
    // Starts non-empty, so the comparison with an empty list fails if the folder was never looked
    // at after the cancel.
    QStringList depoisDoCancelar{"not looked at"};
    // With the remembered EFD answer removed, the first question shows its default, and the last
    // check sees the answer stored by this run.
    QSettings(QStringLiteral("KQZ"), QStringLiteral("kqz-basko")).remove(QStringLiteral("todas/efd"));
    Roteiro roteiro;
    roteiro.Sempre([&] {
        auto* main = Janela<TFmMain>("FmMain");
        if (main == nullptr || !main->Ocupada() || !main->Panel_Aviso->isVisible()) {
            return;
        }
        const QString texto = main->Panel_Aviso->Label_Aviso->text();
        // Keeps the last company message seen during the job and whether both job buttons were
        // disabled at that moment. Each new sample overwrites the one before.
        if (texto.startsWith("Empresa ") && texto.contains("Baixando ")) {
            avisoDaEmpresa = texto;
            desabilitadoNoJob = !main->ButtonTodas->isEnabled() && !main->Button1->isEnabled();
        }
        // Every line of the panel whole, whatever the company's name.
        if (texto.startsWith("Empresa ") && !LinhasInteiras(main->Panel_Aviso->Label_Aviso)) {
            avisoInteiro = false;
            avisoCortado = texto;
        }
    });
    roteiro
        .Quando(
            "the window ready",
            [] { return Janela<TFmMain>("FmMain") && Janela<TFmMain>("FmMain")->Iniciada(); },
            [] { Janela<TFmMain>("FmMain")->activateWindow(); })
        .Quando(
            "the main window active", [] { return Janela<TFmMain>("FmMain")->isActiveWindow(); },
            [&] {
                auto* main = Janela<TFmMain>("FmMain");
                habilitadoAntes = main->ButtonTodas->isEnabled();
                main->Edit_Email->setFocus();
                QTest::keyClicks(main->Edit_Email, kqz::test::kEmail);
                QTest::keyClick(main->Edit_Email, Qt::Key_Tab);
                QTest::mouseClick(main->Button1, Qt::LeftButton);
            })
        .Quando(
            "the companies listed",
            [] {
                auto* main = Janela<TFmMain>("FmMain");
                return !main->Ocupada() && main->ListView_empresa->Items().rowCount() == 3;
            },
            [&] {
                auto* main = Janela<TFmMain>("FmMain");
                // Another month needs its own listing first.
                const QDate listado = main->DateEdit1->date();
                main->DateEdit1->setDate(listado.addMonths(1));
                habilitadoNoOutroMes = main->ButtonTodas->isEnabled();
                main->DateEdit1->setDate(listado);
                habilitadoDepois = main->ButtonTodas->isEnabled();
                QTest::mouseClick(main->ButtonTodas, Qt::LeftButton);
            })
        .Quando(
            "the parent folder dialog", [] { return Modal<QFileDialog>() != nullptr; },
            [&] {
                auto* dialog = Modal<QFileDialog>();
                tituloDoDialogo = dialog->windowTitle();
                inicioDoDialogo = dialog->directory().absolutePath();
                auto* nome = dialog->findChild<QLineEdit*>("fileNameEdit");
                nome->setText(pai);
                QTest::keyClick(nome, Qt::Key_Return);
            })
        .Quando(
            "the EFD question", [] { return Modal<QMessageBox>() != nullptr; },
            [&] {
                auto* box = Modal<QMessageBox>();
                perguntaEfd = box->text();
                // The text of the default button, or empty when the box has none.
                padraoEfd = box->defaultButton() != nullptr ? box->defaultButton()->text() : QString();
                for (QAbstractButton* botao : box->buttons()) {
                    opcoesEfd << botao->text();
                }
                // Escape cancels the whole run: nothing is downloaded.
                QTest::keyClick(box, Qt::Key_Escape);
            })
        .Quando(
            "back after the cancel",
            [] {
                auto* main = Janela<TFmMain>("FmMain");
                return Modal<QMessageBox>() == nullptr && !main->Ocupada() && main->ButtonTodas->isEnabled();
            },
            [&] {
                // The result is also empty when `pai` does not exist. Clicking BAIXAR TODAS again
                // then starts the second run.
                depoisDoCancelar = QDir(pai).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
                QTest::mouseClick(Janela<TFmMain>("FmMain")->ButtonTodas, Qt::LeftButton);
            })
        .Quando(
            "the parent folder dialog again", [] { return Modal<QFileDialog>() != nullptr; },
            [&] {
                auto* nome = Modal<QFileDialog>()->findChild<QLineEdit*>("fileNameEdit");
                nome->setText(pai);
                // Return closes the dialog, but the program only goes on once this action has
                // returned to the event loop. The blocking file below therefore already exists
                // when the run goes on.
                QTest::keyClick(nome, Qt::Key_Return);
                // Before the run starts, one company's folder name is taken
                // by a file: that company fails.
                QFile parede(pai + "/" + kqz::test::kCnpjMercado);
                (void)parede.open(QIODevice::WriteOnly);
            })
        .Quando(
            "the EFD question again", [] { return Modal<QMessageBox>() != nullptr; },
            [&] {
                // Clicks the profile A button by its text. If no button has that text, nothing is
                // clicked and the run stops at its deadline.
                for (QAbstractButton* botao : Modal<QMessageBox>()->buttons()) {
                    if (botao->text() == "Perfil A (C800)") {
                        QTest::mouseClick(botao, Qt::LeftButton);
                        return;
                    }
                }
            })
        .Quando(
            "the month's table", [] { return Modal<TFmTodas>() != nullptr; },
            [&] {
                auto* todas = Modal<TFmTodas>();
                QTableWidget* grid = todas->Grid;
                // The last column holds each company's status, such as "OK" or "FALHA: …". Each
                // row is recorded as "<CNPJ> <status>".
                const int ultima = grid->columnCount() - 1;
                for (int r = 0; r < grid->rowCount(); ++r) {
                    situacoes << grid->item(r, 0)->text() + " " + grid->item(r, ultima)->text();
                    // A row counts as marked failed when its first cell's foreground is exactly
                    // this colour. The status of the last such row is kept.
                    if (grid->item(r, 0)->foreground().color() == QColor(0xB0, 0x00, 0x00)) {
                        falhasMarcadas << grid->item(r, 0)->text();
                        situacaoDaFalha = grid->item(r, ultima)->text();
                    }
                }
                // The failure's reason, whole, under the table.
                detalhes = todas->Detalhes->text();
                // The details label must be shown and, at its current width, need no more height
                // than it has, so its wrapped text is not cut.
                detalhesInteiros =
                    todas->Detalhes->isVisible() &&
                    todas->Detalhes->heightForWidth(todas->Detalhes->width()) <= todas->Detalhes->height();
                Capturar(todas).save(shots + "/gui_months_table.png");
                // Same pattern as the summary's Salvar: the spreadsheet's file dialog runs its own
                // loop, so this timer reads the proposed name inside it, types the full path and
                // presses Return.
                QTimer::singleShot(100, [&] {
                    if (auto* dialog = Modal<QFileDialog>()) {
                        propostaDaPlanilha = dialog->findChild<QLineEdit*>("fileNameEdit")->text();
                        auto* nome = dialog->findChild<QLineEdit*>("fileNameEdit");
                        nome->setText(planilha);
                        QTest::keyClick(nome, Qt::Key_Return);
                    }
                });
                QTest::mouseClick(todas->ButtonPlanilha, Qt::LeftButton);
            })
        .Quando(
            "the spreadsheet saved", [&] { return Modal<TFmTodas>() != nullptr && QFile::exists(planilha); },
            [] { QTest::mouseClick(Modal<TFmTodas>()->ButtonSair, Qt::LeftButton); })
        .Quando(
            "back in the main window",
            [] {
                auto* main = Janela<TFmMain>("FmMain");
                return Modal<TFmTodas>() == nullptr && main->isVisible() && main->ButtonTodas->isEnabled();
            },
            [] { Janela<TFmMain>("FmMain")->close(); });

    // The longest deadline, because every company is downloaded and written during this run.
    const int code = roteiro.Executar(context, 60000);
    QCOMPARE(roteiro.Pendente(), QString());
    QCOMPARE(code, 0);
    QVERIFY2(!habilitadoAntes, "BAIXAR TODAS was usable before the list was filled");
    QVERIFY(habilitadoDepois);
    QVERIFY2(!habilitadoNoOutroMes, "BAIXAR TODAS was usable for a month the list was not made for");
    QCOMPARE(tituloDoDialogo, QString("Pasta das empresas"));
    QCOMPARE(inicioDoDialogo, documentos);
    QVERIFY2(desabilitadoNoJob, qPrintable("the job controls stayed usable; panel: " + avisoDaEmpresa));
    QVERIFY2(avisoDaEmpresa.contains(": "), qPrintable(avisoDaEmpresa));
    QVERIFY2(avisoInteiro, qPrintable("the panel cut its lines: " + avisoCortado));
    QVERIFY2(situacaoDaFalha.startsWith("FALHA: "), qPrintable(situacaoDaFalha));
    QVERIFY2(detalhes.endsWith(situacaoDaFalha), qPrintable(detalhes));
    QVERIFY2(detalhes.startsWith(kqz::test::kCnpjMercado), qPrintable(detalhes));
    QVERIFY(detalhesInteiros);
    // Sorting removes any dependence on row order. Equal-length digit strings sort in numeric
    // order, 111…, 222…, 333…, which gives the indexes compared below.
    situacoes.sort();
    QCOMPARE(situacoes.size(), 3);
    QCOMPARE(situacoes[0], QString("11222333000181 OK"));
    QVERIFY2(situacoes[1].startsWith("22333444000155 FALHA: "), qPrintable(situacoes[1]));
    QCOMPARE(situacoes[2], QString("33444555000190 OK"));
    QCOMPARE(falhasMarcadas, QStringList{"22333444000155"});
    QCOMPARE(propostaDaPlanilha, QString("Empresas_mar21.xlsx"));
    QVERIFY(QFile::exists(pai + "/11222333000181/Resumo_mar21_11222333000181.txt"));
    QVERIFY(QFile::exists(pai + "/33444555000190/Resumo_mar21_33444555000190.txt"));
    QCOMPARE(static_cast<int>(QDir(pai + "/33444555000190").entryList({"*.XML"}, QDir::Files).size()),
             kCuponsDaLoja);
    // The question after the folder: "Não" offered first the first time, and
    // a cancel there ran nothing.
    QCOMPARE(perguntaEfd,
             QString("Gravar também, na pasta de cada empresa, o arquivo EFD ICMS/IPI (bloco C) do mês?"));
    QCOMPARE(opcoesEfd, (QStringList{"Não", "Perfil A (C800)", "Perfil B ou C (C860)", "Cancelar"}));
    QCOMPARE(padraoEfd, QString("Não"));
    QCOMPARE(depoisDoCancelar, QStringList{});
    // Profile A chosen: each company that came down has its file, one C800
    // per coupon, and the answer is offered first next time.
    for (const QString cnpj : {"11222333000181", "33444555000190"}) {
        QFile efd(pai + "/" + cnpj + "/EFD_C800_mar21_" + cnpj + ".txt");
        QVERIFY2(efd.open(QIODevice::ReadOnly), qPrintable(efd.fileName()));
        const QByteArray registros = efd.readAll();
        QVERIFY2(registros.count("|C800|") >= 1, registros.left(200).constData());
        QVERIFY(!registros.contains("|C860|"));
    }
    // The profile chosen in the second run is what PerfilEfdDeTodas now returns.
    QCOMPARE(kqz::app::PerfilEfdDeTodas(), std::optional(kqz::efd::Perfil::kA));
}

// A person with the keyboard only: a wrong e-mail's box (its title whole),
// Return in the e-mail field identifies, Tab visits every control in the order
// of the work with its focus shown, and on the company list the arrows move
// the current item and Return or Space start its download.
void RealDisplay::theKeyboardAloneReachesEveryControlAndDownloads() {
    Desktop desktop(url_);
    kqz::app::AppContext& context = desktop.context;
    // Clears the remembered settings but, unlike the other download tests, leaves the Documents
    // folder as it is.
    QSettings(QStringLiteral("KQZ"), QStringLiteral("kqz-basko")).clear();

    std::vector<unsigned long> dicasDaJanela;
    QString textoDaCaixa;
    int larguraDaCaixa = 0;
    int larguraDoTitulo = 0;
    QStringList paradas;
    QStringList focoInvisivel;
    int atualAoEntrar = -1;
    int atualDepoisDaSeta = -1;
    QString esperadoNoEnter;
    QString propostaNoEnter;
    QString esperadoNoEspaco;
    QString propostaNoEspaco;
    // Sends the key to whatever has the focus at the time of the call, so each key follows the
    // focus as it moves.
    auto tecla = [](Qt::Key key) { QTest::keyClick(QApplication::focusWidget(), key); };
    // Ready for the next key: the main window exists, no modal is open, and no job is running.
    auto livre = [] {
        auto* main = Janela<TFmMain>("FmMain");
        return main != nullptr && QApplication::activeModalWidget() == nullptr && !main->Ocupada();
    };

    Roteiro roteiro;
    roteiro
        .Quando(
            "the window ready",
            [] { return Janela<TFmMain>("FmMain") && Janela<TFmMain>("FmMain")->Iniciada(); },
            [] { Janela<TFmMain>("FmMain")->activateWindow(); })
        .Quando(
            "the main window active", [] { return Janela<TFmMain>("FmMain")->isActiveWindow(); },
            [&] {
                auto* main = Janela<TFmMain>("FmMain");
                dicasDaJanela = DicasDaMoldura(dir_, main->winId());
                main->Edit_Email->setFocus(Qt::TabFocusReason);
                QTest::keyClicks(main->Edit_Email, "x@a.b");
                tecla(Qt::Key_Return);
            })
        .Quando(
            "the box of a wrong e-mail", [] { return Modal<QMessageBox>() != nullptr; },
            [&] {
                auto* box = Modal<QMessageBox>();
                textoDaCaixa = box->text();
                larguraDaCaixa = box->width();
                QFont negrito = box->font();
                negrito.setBold(true);
                // The title's width is measured in a bold version of the box's font. The box must
                // be at least 160 px wider than that.
                larguraDoTitulo = QFontMetrics(negrito).horizontalAdvance(box->windowTitle());
                QTest::keyClick(box, Qt::Key_Return);
                // What a window manager does when the box goes: the main window is active again.
                QTimer::singleShot(0, [] { Janela<TFmMain>("FmMain")->activateWindow(); });
            })
        .Quando(
            "back in the e-mail field",
            [&] {
                auto* main = Janela<TFmMain>("FmMain");
                // The step waits until the main window is active again, free, and focused on the
                // e-mail field.
                return livre() && main->isActiveWindow() && QApplication::focusWidget() == main->Edit_Email;
            },
            [&] {
                QTest::keyClicks(QApplication::focusWidget(), kqz::test::kEmail);
                tecla(Qt::Key_Return);
            })
        .Quando(
            "identified, on the month",
            [&] {
                auto* main = Janela<TFmMain>("FmMain");
                // Identification is done when the CNPJ list is filled and the focus has moved to
                // the month field.
                return livre() && !main->Memo_ListaDeCNPJ->toPlainText().isEmpty() &&
                       QApplication::focusWidget() == main->DateEdit1;
            },
            [&] {
                tecla(Qt::Key_Tab);    // "MOSTRAR EMPRESAS"
                tecla(Qt::Key_Space);  // lists the companies
            })
        .Quando(
            "the companies listed",
            [&] { return livre() && Janela<TFmMain>("FmMain")->ListView_empresa->Items().rowCount() == 3; },
            [&] {
                auto* main = Janela<TFmMain>("FmMain");
                // Tab's round from the e-mail field; each stop painted
                // otherwise with the focus than without it.
                main->Edit_Email->setFocus(Qt::TabFocusReason);
                // Records up to 8 Tab stops starting from the e-mail field. Each stop is grabbed
                // with and without the focus, and identical images mean the focus is not shown.
                // The focus is then restored and Tab pressed. A null focus records "-" and stops
                // the round.
                for (int i = 0; i < 8; ++i) {
                    QWidget* parada = QApplication::focusWidget();
                    paradas << (parada != nullptr ? parada->objectName() : QStringLiteral("-"));
                    if (parada == nullptr) {
                        break;
                    }
                    const QImage comFoco = Capturar(parada);
                    parada->clearFocus();
                    const QImage semFoco = Capturar(parada);
                    if (comFoco == semFoco) {
                        focoInvisivel << parada->objectName();
                    }
                    parada->setFocus(Qt::TabFocusReason);
                    tecla(Qt::Key_Tab);
                }
                // The list: its current item, the arrow, then Return.
                QListView* view = main->ListView_empresa->View();
                // The selection is cleared first, so entering the list by keyboard must make row 0
                // current, and Down must then make row 1 current.
                main->ListView_empresa->Select(-1);
                view->setFocus(Qt::TabFocusReason);
                atualAoEntrar = main->ListView_empresa->Selected();
                tecla(Qt::Key_Down);
                atualDepoisDaSeta = main->ListView_empresa->Selected();
                // Row 1's Text2 is expected to be the whole proposed file name in the dialog that
                // Return opens.
                esperadoNoEnter = main->ListView_empresa->Items().Item(atualDepoisDaSeta).Text2;
                tecla(Qt::Key_Return);
            })
        .Quando(
            "the folder dialog of Return", [] { return Modal<QFileDialog>() != nullptr; },
            [&] {
                // The proposal is read, and the dialog is rejected, so nothing is downloaded.
                propostaNoEnter = Modal<QFileDialog>()->findChild<QLineEdit*>("fileNameEdit")->text();
                Modal<QFileDialog>()->reject();
                QTimer::singleShot(0, [] { Janela<TFmMain>("FmMain")->activateWindow(); });
            })
        .Quando(
            "back on the list",
            [&] {
                auto* main = Janela<TFmMain>("FmMain");
                return livre() && main->isActiveWindow() &&
                       QApplication::focusWidget() == main->ListView_empresa->View();
            },
            [&] {
                auto* main = Janela<TFmMain>("FmMain");
                // Up makes row 0 current again, so Space must propose a name different from
                // Return's.
                tecla(Qt::Key_Up);
                esperadoNoEspaco =
                    main->ListView_empresa->Items().Item(main->ListView_empresa->Selected()).Text2;
                tecla(Qt::Key_Space);
            })
        .Quando(
            "the folder dialog of Space", [] { return Modal<QFileDialog>() != nullptr; },
            [&] {
                propostaNoEspaco = Modal<QFileDialog>()->findChild<QLineEdit*>("fileNameEdit")->text();
                Modal<QFileDialog>()->reject();
            })
        .Quando("all done", livre, [] { Janela<TFmMain>("FmMain")->close(); });

    const int code = roteiro.Executar(context, 60000);
    QCOMPARE(roteiro.Pendente(), QString());
    QCOMPARE(code, 0);
    // The fixed-size window offers no maximise button.
    QVERIFY2(SemMaximizar(dicasDaJanela), qPrintable(Texto(dicasDaJanela)));
    // The box of a short message is wide enough for its whole title.
    QCOMPARE(textoDaCaixa, QString::fromUtf8("Email inválido !"));
    // The 160 px margin beyond the bold title's width is the test's measure of a box wide enough.
    QVERIFY2(larguraDaCaixa >= larguraDoTitulo + 160,
             qPrintable(QString("box %1 px, title %2 px").arg(larguraDaCaixa).arg(larguraDoTitulo)));
    QCOMPARE(paradas,
             (QStringList{"Edit_Email", "DateEdit1", "Button1", "ButtonTodas", "ListView_empresa_Search",
                          "ListView_empresa_Itens", "CornerButton2", "Edit_Email"}));
    QVERIFY2(focoInvisivel.isEmpty(), qPrintable("focus not shown on: " + focoInvisivel.join(", ")));
    QCOMPARE(atualAoEntrar, 0);
    QCOMPARE(atualDepoisDaSeta, 1);
    QCOMPARE(propostaNoEnter, esperadoNoEnter);
    QCOMPARE(propostaNoEspaco, esperadoNoEspaco);
    QVERIFY(!esperadoNoEspaco.isEmpty() && esperadoNoEspaco != esperadoNoEnter);
}

int main(int argc, char** argv) {
    // A folder named after the process id keeps parallel runs apart. It is removed both before and
    // after the run.
    const fs::path dir = fs::temp_directory_path() / ("kqz-gui-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    int result = 1;
    try {
        // Started before anything else. Because it is declared first in the block, it is destroyed
        // last, after the server and the QApplication have gone.
        Xvfb xvfb;
        setenv("DISPLAY", xvfb.Display().c_str(), 1);
        // The xcb platform, with WAYLAND_DISPLAY unset, makes Qt use the Xvfb display. The xprop,
        // xwininfo and child program runs also find that display through DISPLAY.
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        unsetenv("WAYLAND_DISPLAY");
        // The user's Documents folder and settings of this run only.
        setenv("HOME", (dir / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        fs::create_directories(dir / "home");
        const std::string db = CriarBanco(dir);
        // The server starts on the prepared database, and its URL is given to the tests. It is
        // stopped when the try block ends, after the QApplication has been destroyed.
        kqz::test::ServerProcess server(KQZ_SERVER_BINARY, db, dir);

        QApplication application(argc, argv);
        QApplication::setApplicationName(QStringLiteral("KQZ_BASKO"));
        QLocale::setDefault(kqz::app::AppLocale());
        RealDisplay test(dir, server.Url());
        // Runs every private slot of RealDisplay in order. QTest's result becomes the process exit
        // code.
        result = QTest::qExec(&test, argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "test_gui: %s\n", e.what());
    }
    fs::remove_all(dir);
    return result;
}

#include "real_display_test.moc"
