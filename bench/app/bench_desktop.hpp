#pragma once

// What the window benchmarks share: the desktop as a timed job meets it, and
// the client started with the companies of the benchmark's e-mail listed.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/UnMain.hpp"
#include "app/app_context.hpp"
#include "app/empresa_list.hpp"
#include "app/start_up.hpp"
#include "app/ui_services.hpp"
#include "bench/busy_month.hpp"

namespace kqz::bench {

// Both folder dialogs answer `pasta` and start the clock; messages are kept,
// information boxes go to `aoInformar` when it is set.
class Desktop final : public app::UiServices {
  public:
    explicit Desktop(const std::filesystem::path& folder) : pasta(QString::fromStdString(folder.string())) {}

    QString pasta;
    QElapsedTimer relogio;
    QStringList mensagens;
    std::function<void(const QString&)> aoInformar;

    void ShowMessage(QWidget*, const QString& text) override { mensagens << text; }
    void Warning(QWidget*, const QString& text) override { mensagens << text; }
    void Information(QWidget*, const QString& text) override {
        if (aoInformar) {
            aoInformar(text);
        } else {
            mensagens << text;
        }
    }
    std::optional<QString> SaveFileName(QWidget*, const QString&, const QString&, const QString&,
                                        const QString&) override {
        return std::nullopt;
    }
    std::optional<QString> DownloadFolder(QWidget*, const QString&, const QString&) override {
        return Pasta();
    }
    std::optional<QString> ParentFolder(QWidget*, const QString&, const QString&) override { return Pasta(); }
    // "BAIXAR TODAS" writes no EFD file: the run is the downloads' own.
    std::optional<int> Choose(QWidget*, const QString&, const QString&, const QStringList&, int) override {
        return 0;
    }
    void ShellOpen(const QString&) override {}
    void ProcessMessages() override { QCoreApplication::processEvents(); }
    void Terminate() override {}
    void Halt(int) override {}

  private:
    std::optional<QString> Pasta() {
        relogio.start();
        return pasta;
    }
};

// The windows on `servidor` with the clock in April 2021 (the month preset
// is March), started, kEmail identified and its companies listed.
inline app::Janelas ClienteListado(app::AppContext& context, const std::string& servidor) {
    context.servidor = servidor;
    context.agora = [] { return QDateTime(QDate(2021, 4, 10), QTime(8, 0)); };
    app::Janelas janelas = app::CriarJanelas(context);
    app::TFmMain& main = *janelas.FmMain;
    main.show();
    while (!main.Iniciada()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    main.Edit_Email->setText(kEmail);
    main.Edit_EmailExit();
    main.Button1Click();
    return janelas;
}

}  // namespace kqz::bench
