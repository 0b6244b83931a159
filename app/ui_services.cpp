#include "app/ui_services.hpp"

#include <unistd.h>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpacerItem>
#include <QUrl>
#include <cstdio>
#include <vector>

namespace kqz::app {
namespace {

// Room a window manager takes from a title bar besides the title: its icon
// and buttons.
constexpr int kMolduraDoTitulo = 160;

void Box(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
    const QString title = QCoreApplication::applicationName();
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    // A short message makes a narrow box, whose title the window manager
    // would cut ("K..."): the box is made wide enough for the whole title.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        QFont fonte = box.font();
        fonte.setBold(true);
        const int largura = QFontMetrics(fonte).horizontalAdvance(title) + kMolduraDoTitulo;
        grid->addItem(new QSpacerItem(largura, 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    box.exec();
}

// A save dialog that takes a folder that exists as the choice: typing its name
// and confirming does not open it.
class DialogoDePasta final : public QFileDialog {
  public:
    using QFileDialog::QFileDialog;
    void accept() override {
        const QStringList chosen = selectedFiles();
        if (chosen.size() == 1 && QFileInfo(chosen.first()).isDir()) {
            // Past QFileDialog's own accept, which would open the folder.
            QDialog::accept();  // NOLINT(bugprone-parent-virtual-call)
            return;
        }
        QFileDialog::accept();
    }
};

QString Juntar(const QString& folder, const QString& name) {
    return folder.isEmpty() ? name : QDir(folder).filePath(name);
}

// A folder dialog that takes the name of a folder still to be made: it makes
// it (with its parents) and takes it as the choice.
class DialogoDePastaNova final : public QFileDialog {
  public:
    using QFileDialog::QFileDialog;
    // The folder dialog keeps its choose button disabled while the typed name
    // does not exist: a name typed makes it usable (and Return with it).
    // Call once the dialog's own widgets exist (DontUseNativeDialog set).
    void AceitarNomeNovo() {
        auto* nome = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        auto* botoes = findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        if (nome == nullptr || botoes == nullptr) {
            return;
        }
        QPushButton* escolher = botoes->button(QDialogButtonBox::Open);
        if (escolher == nullptr) {
            return;
        }
        // Connected after the dialog's own check, so it has the last word.
        connect(nome, &QLineEdit::textChanged, this, [escolher](const QString& texto) {
            if (!texto.trimmed().isEmpty()) {
                escolher->setEnabled(true);
            }
        });
    }
    void accept() override {
        const QStringList chosen = selectedFiles();
        if (chosen.size() == 1 && !chosen.first().isEmpty() && !QFileInfo::exists(chosen.first())) {
            if (!QDir().mkpath(chosen.first())) {
                Box(this, QMessageBox::Warning,
                    QStringLiteral("Não foi possível criar a pasta %1 !").arg(chosen.first()));
                return;
            }
            // Past QFileDialog's own accept, which refuses a name it does not find.
            QDialog::accept();  // NOLINT(bugprone-parent-virtual-call)
            return;
        }
        QFileDialog::accept();
    }
};

}  // namespace

void QtUiServices::ShowMessage(QWidget* parent, const QString& text) {
    Box(parent, QMessageBox::NoIcon, text);
}

void QtUiServices::Warning(QWidget* parent, const QString& text) {
    Box(parent, QMessageBox::Warning, text);
}

void QtUiServices::Information(QWidget* parent, const QString& text) {
    Box(parent, QMessageBox::Information, text);
}

std::optional<QString> QtUiServices::SaveFileName(QWidget* parent, const QString& title,
                                                  const QString& fileName, const QString& folder,
                                                  const QString& filter) {
    QString selected;
    QString chosen = QFileDialog::getSaveFileName(parent, title, Juntar(folder, fileName), filter, &selected);
    if (chosen.isEmpty()) {
        return std::nullopt;
    }
    // A name typed without the extension of any type offered gets the chosen
    // type's ("... (*.csv)").
    static const QRegularExpression kExtensao(QStringLiteral("\\*(\\.[A-Za-z0-9]+)"));
    bool temExtensao = false;
    for (auto it = kExtensao.globalMatch(filter); it.hasNext();) {
        const QString extensao = it.next().captured(1);
        temExtensao = temExtensao || chosen.endsWith(extensao, Qt::CaseInsensitive);
    }
    if (const QRegularExpressionMatch escolhida = kExtensao.match(selected);
        !temExtensao && escolhida.hasMatch()) {
        chosen += escolhida.captured(1);
    }
    return chosen;
}

std::optional<QString> QtUiServices::DownloadFolder(QWidget* parent, const QString& folder,
                                                    const QString& name) {
    DialogoDePasta dialog(parent, QString(), folder);
    dialog.setObjectName("SaveDialog1");
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.selectFile(name);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().first();
}

std::optional<QString> QtUiServices::ParentFolder(QWidget* parent, const QString& title,
                                                  const QString& folder) {
    DialogoDePastaNova dialog(parent, title, folder);
    dialog.setObjectName("PastaDasEmpresas");
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.AceitarNomeNovo();
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().first();
}

std::optional<int> QtUiServices::Choose(QWidget* parent, const QString& title, const QString& text,
                                        const QStringList& options, int preferred) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    box.setObjectName("Escolha");
    std::vector<QAbstractButton*> buttons;
    for (const QString& option : options) {
        QPushButton* button = box.addButton(option, QMessageBox::AcceptRole);
        buttons.push_back(button);
        if (static_cast<int>(buttons.size()) - 1 == preferred) {
            box.setDefaultButton(button);
        }
    }
    QPushButton* cancel = box.addButton(QStringLiteral("Cancelar"), QMessageBox::RejectRole);
    box.setEscapeButton(cancel);
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

void QtUiServices::ShellOpen(const QString& target) {
    QDesktopServices::openUrl(QUrl::fromUserInput(target, QDir::currentPath(), QUrl::AssumeLocalFile));
}

void QtUiServices::ProcessMessages() {
    QCoreApplication::processEvents();
}

void QtUiServices::Terminate() {
    QCoreApplication::quit();
}

void QtUiServices::Halt(int exitCode) {
    std::fflush(nullptr);
    ::_exit(exitCode);
}

}  // namespace kqz::app
