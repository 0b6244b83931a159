#include "app/programa.hpp"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "app/UnMain.hpp"
#include "app/start_up.hpp"

namespace kqz::app {

bool InstalarTraducoes() {
    static QTranslator traducao;
    if (!traducao.isEmpty()) {
        return true;
    }
    // Installed on Windows, the translations ship beside the program; on
    // Linux they are Qt's own.
    const QString pastas[] = {QCoreApplication::applicationDirPath() + QStringLiteral("/translations"),
                              QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    for (const QString& pasta : pastas) {
        if (traducao.load(QLocale(QLocale::Portuguese, QLocale::Brazil), QStringLiteral("qtbase"),
                          QStringLiteral("_"), pasta)) {
            return QCoreApplication::installTranslator(&traducao);
        }
    }
    return false;
}

int Executar(AppContext& context) {
    InstalarTraducoes();
    // The main window is a tool window, which Qt does not count among the
    // windows that keep the program alive.
    QApplication::setQuitOnLastWindowClosed(false);
    Janelas janelas = CriarJanelas(context);
    janelas.FmMain->show();
    return QApplication::exec();
}

}  // namespace kqz::app
