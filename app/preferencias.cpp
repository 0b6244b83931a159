/*
 * Keeps two user preferences in QSettings under a fixed organisation and application name: the
 * parent of the last download folder, and the EFD profile chosen for "BAIXAR TODAS". Each call
 * opens its own QSettings, and writes are saved when it goes out of scope.
 */
#include "app/preferencias.hpp"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace kqz::app {
namespace {

constexpr const char* kChave = "download/pasta";
constexpr const char* kChaveEfdDeTodas = "todas/efd";

QSettings Configuracao() {
    return QSettings(QStringLiteral("KQZ"), QStringLiteral("kqz-basko"));
}

}  // namespace

QString PastaInicialDeDownload() {
    QString lembrada = Configuracao().value(QLatin1String(kChave)).toString();
    if (!lembrada.isEmpty() && QFileInfo(lembrada).isDir()) {
        return lembrada;
    }
    QString documentos = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documentos.isEmpty() && QFileInfo(documentos).isDir()) {
        return documentos;
    }
    return QDir::homePath();
}

void LembrarPastaDeDownload(const QString& escolhida) {
    // Stores the parent: "/home/u/Docs/Empresa/" is cleaned to "/home/u/Docs/Empresa", which
    // stores "/home/u/Docs".
    const QString pai = QFileInfo(QDir::cleanPath(escolhida)).absolutePath();
    QSettings configuracao = Configuracao();
    configuracao.setValue(QLatin1String(kChave), pai);
}

// Any value other than "A" or "B" reads back as no file. This covers the "nao" written for no file
// and the empty value of the first run.
std::optional<efd::Perfil> PerfilEfdDeTodas() {
    const QString valor = Configuracao().value(QLatin1String(kChaveEfdDeTodas)).toString();
    if (valor == QLatin1String("A")) {
        return efd::Perfil::kA;
    }
    if (valor == QLatin1String("B")) {
        return efd::Perfil::kB;
    }
    return std::nullopt;
}

void LembrarPerfilEfdDeTodas(std::optional<efd::Perfil> perfil) {
    QSettings configuracao = Configuracao();
    configuracao.setValue(QLatin1String(kChaveEfdDeTodas), !perfil ? QStringLiteral("nao")
                                                           : *perfil == efd::Perfil::kA
                                                               ? QStringLiteral("A")
                                                               : QStringLiteral("B"));
}

}  // namespace kqz::app
