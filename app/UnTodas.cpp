/*
 * Lists the month's result for each company. Mostrar builds a summary table from the LinhaDoMes
 * entries, fills the grid with text formatted for the locale, marks failed rows in red and selects
 * the first failure. The label under the grid shows the selected row's whole situation. Grid rows,
 * `empresas` and situacoes_ are matched by index. Planilha saves the same table as XLSX, or as CSV
 * when the chosen path ends in ".csv".
 */
#include "app/UnTodas.hpp"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

#include "app/app_locale.hpp"
#include "app/ui_services.hpp"
#include "download/todas.hpp"

namespace kqz::app {
namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// Empty cells give no text; text and dates are shown as stored; values are cents formatted with
// the locale's separators; CF-e numbers and integers use the locale's integer form. The final
// return only covers a tipo outside the listed cases.
QString TextoDaCelula(const summary::Celula& celula, const QLocale& locale) {
    using Tipo = summary::Celula::Tipo;
    switch (celula.tipo) {
        case Tipo::kVazia:
            return {};
        case Tipo::kTexto:
        case Tipo::kData:
            return Q(celula.texto);
        case Tipo::kValor:
            return Q(summary::FormatarCentavos(celula.centavos, {locale.decimalPoint().toStdString(),
                                                                 locale.groupSeparator().toStdString()}));
        case Tipo::kNumeroCfe:
        case Tipo::kInteiro:
            return locale.toString(static_cast<qlonglong>(celula.numero));
    }
    return {};
}

}  // namespace

TFmTodas::TFmTodas(AppContext& context, QWidget* parent) : QDialog(parent), context_(context) {
    setObjectName("FmTodas");
    setWindowTitle(QString::fromUtf8(kCaption));
    resize(1000, 300);
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* barra = new QWidget(this);
    barra->setObjectName("Panel1");
    barra->setFixedHeight(33);
    auto* linha = new QHBoxLayout(barra);
    linha->setContentsMargins(5, 0, 0, 0);
    linha->setSpacing(0);
    Label1 = new QLabel(barra);
    Label1->setObjectName("Label1");
    linha->addWidget(Label1);
    linha->addStretch();
    ButtonPlanilha = new QPushButton(QStringLiteral("Planilha"), barra);
    ButtonPlanilha->setObjectName("ButtonPlanilha");
    ButtonSair = new QPushButton(QStringLiteral("Sair"), barra);
    ButtonSair->setObjectName("ButtonSair");
    for (QPushButton* button : {ButtonPlanilha, ButtonSair}) {
        button->setFixedSize(72, 23);
        linha->addSpacing(5);
        linha->addWidget(button);
        linha->addSpacing(5);
    }
    layout->addWidget(barra);

    Grid = new QTableWidget(this);
    Grid->setObjectName("Grid");
    Grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    Grid->verticalHeader()->hide();
    Grid->setWordWrap(false);
    Grid->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(Grid);

    // The chosen row's situation, whole (a failure's reason is long).
    Detalhes = new QLabel(this);
    Detalhes->setObjectName("Detalhes");
    Detalhes->setTextFormat(Qt::PlainText);
    Detalhes->setWordWrap(true);
    Detalhes->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Detalhes->setContentsMargins(5, 5, 5, 5);
    // The minimum height fits three lines plus 10 px for the 5 px margins above and below.
    Detalhes->setMinimumHeight(3 * Detalhes->fontMetrics().lineSpacing() + 10);
    Detalhes->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(Detalhes);
    // currentCellChanged passes the current row first; the lambda takes only that argument.
    connect(Grid, &QTableWidget::currentCellChanged, this, [this](int row) { MostrarDetalhes(row); });

    connect(ButtonPlanilha, &QPushButton::clicked, this, &TFmTodas::ButtonPlanilhaClick);
    connect(ButtonSair, &QPushButton::clicked, this, &QDialog::accept);
}

TFmTodas::~TFmTodas() = default;

// mmmaa and pasta are kept for ButtonPlanilhaClick's proposed name and folder.
void TFmTodas::Mostrar(const std::vector<download::LinhaDoMes>& empresas, const QString& mmmaa,
                       const QString& pasta) {
    mmmaa_ = mmmaa;
    pasta_ = pasta;
    std::vector<summary::LinhaEmpresa> linhas;
    // Counted for the label: for example, 12 companies with 2 failures give "12 empresa(s), 2 com
    // falha".
    std::size_t falhas = 0;
    for (const download::LinhaDoMes& empresa : empresas) {
        linhas.push_back(empresa.linha);
        falhas += empresa.Falhou() ? 1U : 0U;
    }
    tabela_ = summary::TabelaEmpresas(linhas);
    Label1->setText(falhas == 0
                        ? QStringLiteral("%1 empresa(s)").arg(linhas.size())
                        : QStringLiteral("%1 empresa(s), %2 com falha").arg(linhas.size()).arg(falhas));

    const QLocale locale = AppLocale();
    // clear drops the items and header labels; the counts set below then rebuild the grid to the
    // new table's size.
    Grid->clear();
    Grid->setColumnCount(static_cast<int>(tabela_.cabecalho.size()));
    QStringList cabecalho;
    for (const std::string& titulo : tabela_.cabecalho) {
        cabecalho << Q(titulo);
    }
    Grid->setHorizontalHeaderLabels(cabecalho);
    Grid->setRowCount(static_cast<int>(tabela_.linhas.size()));
    for (std::size_t r = 0; r < tabela_.linhas.size(); ++r) {
        // A table row without a matching entry in `empresas` is left uncoloured.
        const bool falhou = r < empresas.size() && empresas[r].Falhou();
        const auto& celulas = tabela_.linhas[r];
        for (std::size_t c = 0; c < celulas.size(); ++c) {
            auto* item = new QTableWidgetItem(TextoDaCelula(celulas[c], locale));
            using Tipo = summary::Celula::Tipo;
            // Numeric cells are right-aligned so their digits line up.
            if (celulas[c].tipo == Tipo::kValor || celulas[c].tipo == Tipo::kInteiro ||
                celulas[c].tipo == Tipo::kNumeroCfe) {
                item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            }
            if (falhou) {
                item->setForeground(QColor(0xB0, 0x00, 0x00));
                item->setBackground(QColor(0xFF, 0xE4, 0xE1));
            }
            Grid->setItem(static_cast<int>(r), static_cast<int>(c), item);
        }
    }
    Grid->resizeColumnsToContents();
    // A long failure stays readable in its tooltip; the column keeps to a width that shows its start.
    const int situacao = Grid->columnCount() - 1;
    if (situacao >= 0) {
        for (int r = 0; r < Grid->rowCount(); ++r) {
            if (QTableWidgetItem* item = Grid->item(r, situacao)) {
                item->setToolTip(item->text());
            }
        }
        Grid->setColumnWidth(situacao, std::min(Grid->columnWidth(situacao), 220));
    }
    // The first failure is chosen at once, so its reason shows whole below.
    int escolhida = 0;
    for (std::size_t r = 0; r < empresas.size(); ++r) {
        if (empresas[r].Falhou()) {
            escolhida = static_cast<int>(r);
            break;
        }
    }
    // Built in the same order as the grid rows, as "cnpj - nome: situacao".
    situacoes_.clear();
    for (const summary::LinhaEmpresa& linha : linhas) {
        situacoes_ << Q(linha.cnpj + " - " + linha.nome + ": " + linha.situacao);
    }
    Detalhes->clear();
    // The explicit call also covers the case where the current cell does not change and so no
    // signal fires.
    if (Grid->rowCount() > 0) {
        Grid->setCurrentCell(escolhida, 0);
        MostrarDetalhes(escolhida);
    }
}

void TFmTodas::MostrarDetalhes(int row) {
    // An out-of-range row, including -1 when no cell is current, clears the label.
    Detalhes->setText(row >= 0 && row < situacoes_.size() ? situacoes_[row] : QString());
}

// Saves the table built by the last Mostrar; a .csv path writes it as CSV, any other path as a
// single-sheet XLSX.
void TFmTodas::ButtonPlanilhaClick() {
    const auto path = context_.ui.SaveFileName(this, QStringLiteral("Salvar planilha"),
                                               QStringLiteral("Empresas_") + mmmaa_ + QStringLiteral(".xlsx"),
                                               pasta_, QString::fromUtf8(kTiposDePlanilha));
    if (!path) {
        return;
    }
    try {
        if (path->endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive)) {
            summary::SalvarCsv(path->toStdString(), tabela_);
        } else {
            summary::SalvarXlsx(path->toStdString(), {tabela_});
        }
    } catch (const std::exception& e) {
        context_.ui.ShowMessage(this, Q(e.what()));
    }
}

}  // namespace kqz::app
