/*
 * Runs the modal summary dialog of a download: a button bar, four tabs of read-only fixed-pitch
 * text and a notice panel over the tabs. When the window is shown, FormShow composes the report
 * from `tabelas` into linhas_ on the GUI thread. It then calls IniciarAnalise, which starts a
 * worker thread that reads the files given to DefinirArquivos and works out the coupons, sequences
 * and checks. The worker posts its result back tagged with a generation number, and MostrarAnalise
 * drops any result that is not from the latest run. MostrarEfd then writes the EFD records from
 * the same coupons. PararAnalise cancels and joins the worker before each new run, on done and in
 * the destructor.
 */
#include "app/UnResumo.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTabWidget>
#include <QVBoxLayout>

#include <QDateEdit>
#include <algorithm>
#include <exception>
#include <utility>

#include "app/UnMain.hpp"
#include "app/app_locale.hpp"
#include "app/ui_services.hpp"
#include "app/widgets.hpp"
#include "efd/lotes.hpp"
#include "efd/planilha_efd.hpp"
#include "summary/cupons_do_mes.hpp"
#include "summary/numbers.hpp"
#include "summary/planilha.hpp"
#include "summary/resumo.hpp"
#include "summary/salvar.hpp"

namespace kqz::app {
namespace {

// The thread beside the report gives up when the window asks it to.
struct Cancelado {};

// A progress sink that drops text and values and only turns Pump into a cancellation point. When
// cancelar_ is set, Pump throws Cancelado, which unwinds the reading up to the worker's catch. The
// reference points at the dialog's flag, and the dialog joins the worker before it goes away, so
// the flag outlives every sink.
class ProgressoCancelavel final : public ProgressSink {
  public:
    explicit ProgressoCancelavel(const std::atomic<bool>& cancelar) : cancelar_(cancelar) {}
    void SetText(const std::string&) override {}
    void SetMax(double) override {}
    void SetValue(double) override {}
    void Pump() override {
        if (cancelar_) {
            throw Cancelado{};
        }
    }

  private:
    const std::atomic<bool>& cancelar_;
};

// The decimal point and the group separator of AppLocale, in that order, as std::string. It is
// evaluated on the GUI thread, including when it is captured into the worker's lambda.
summary::NumberFormat FormatoDoUsuario() {
    const QLocale locale = AppLocale();
    return {locale.decimalPoint().toStdString(), locale.groupSeparator().toStdString()};
}

// The text view is owned by `parent`; no wrapping keeps the fixed-width columns of the report
// aligned.
QPlainTextEdit* Texto(QWidget* parent, const char* name, const QFont& font) {
    auto* memo = new QPlainTextEdit(parent);
    memo->setObjectName(name);
    memo->setReadOnly(true);
    memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    memo->setFont(font);
    return memo;
}

}  // namespace

// Only the point size is taken from `base`; the rest starts from a default QFont, so the family
// and weight of `base` are not carried over.
QFont FonteDoRelatorio(const QFont& base) {
    QFont tamanho;
    tamanho.setPointSizeF(base.pointSizeF());
    return FonteDePassoFixo(tamanho);
}

// There is no parent, so the dialog is a top-level window; showEvent centers it on main_ by hand.
// Planilha, the sequence save and the EFD save start disabled because they need analise_ or efd_.
TFmResumo::TFmResumo(AppContext& context, TFmMain& main) : QDialog(nullptr), context_(context), main_(main) {
    setObjectName("FmResumo");
    setWindowTitle(QString::fromUtf8(kCaption));
    resize(721, 482);
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    Panel1->setFixedHeight(33);
    auto* barra = new QHBoxLayout(Panel1);
    barra->setContentsMargins(5, 0, 0, 0);
    barra->setSpacing(0);
    Label1 = new QLabel(Panel1);
    Label1->setObjectName("Label1");
    barra->addWidget(Label1);
    barra->addStretch();
    ButtonPlanilha = new QPushButton(QStringLiteral("Planilha"), Panel1);
    ButtonPlanilha->setObjectName("ButtonPlanilha");
    ButtonPlanilha->setEnabled(false);
    Button2 = new QPushButton(QStringLiteral("Salvar"), Panel1);
    Button2->setObjectName("Button2");
    Button1 = new QPushButton(QStringLiteral("Sair"), Panel1);
    Button1->setObjectName("Button1");
    // Each button is 72x23 with 5 px on both sides, so two neighbouring buttons are 10 px apart.
    for (QPushButton* button : {ButtonPlanilha, Button2, Button1}) {
        button->setFixedSize(72, 23);
        barra->addSpacing(5);
        barra->addWidget(button);
        barra->addSpacing(5);
    }
    layout->addWidget(Panel1);

    Tabs = new QTabWidget(this);
    Tabs->setObjectName("Tabs");
    Tabs->setDocumentMode(true);
    // One font is shared by all four text views, sized from the dialog's own font.
    const QFont fonte = FonteDoRelatorio(font());
    Memo2 = Texto(Tabs, "Memo2", fonte);
    // The sequences' tab: the text and, under it, its own way out.
    auto* paginaSequencia = new QWidget(Tabs);
    paginaSequencia->setObjectName("PaginaSequencia");
    auto* colunaSequencia = new QVBoxLayout(paginaSequencia);
    colunaSequencia->setContentsMargins(0, 0, 0, 0);
    colunaSequencia->setSpacing(0);
    MemoSequencia = Texto(paginaSequencia, "MemoSequencia", fonte);
    colunaSequencia->addWidget(MemoSequencia);
    auto* barraSequencia = new QHBoxLayout;
    barraSequencia->setContentsMargins(5, 5, 5, 5);
    barraSequencia->addStretch();
    ButtonSequencia = new QPushButton(QString::fromUtf8("Salvar sequência"), paginaSequencia);
    ButtonSequencia->setObjectName("ButtonSequencia");
    ButtonSequencia->setEnabled(false);
    barraSequencia->addWidget(ButtonSequencia);
    colunaSequencia->addLayout(barraSequencia);
    MemoVerificacao = Texto(Tabs, "MemoVerificacao", fonte);
    // The EFD tab: the profile above the text, its own way out below.
    auto* paginaEfd = new QWidget(Tabs);
    paginaEfd->setObjectName("PaginaEfd");
    auto* colunaEfd = new QVBoxLayout(paginaEfd);
    colunaEfd->setContentsMargins(0, 0, 0, 0);
    colunaEfd->setSpacing(0);
    auto* barraPerfil = new QHBoxLayout;
    barraPerfil->setContentsMargins(5, 5, 5, 5);
    auto* rotuloPerfil = new QLabel(QStringLiteral("Perfil:"), paginaEfd);
    ComboPerfil = new QComboBox(paginaEfd);
    ComboPerfil->setObjectName("ComboPerfil");
    ComboPerfil->addItem(QStringLiteral("A - um C800 por cupom (C850)"));
    ComboPerfil->addItem(QStringLiteral("B ou C - um C860 por SAT e dia (C890)"));
    rotuloPerfil->setBuddy(ComboPerfil);
    barraPerfil->addWidget(rotuloPerfil);
    barraPerfil->addWidget(ComboPerfil);
    barraPerfil->addStretch();
    colunaEfd->addLayout(barraPerfil);
    MemoEfd = Texto(paginaEfd, "MemoEfd", fonte);
    colunaEfd->addWidget(MemoEfd);
    auto* barraEfd = new QHBoxLayout;
    barraEfd->setContentsMargins(5, 5, 5, 5);
    barraEfd->addStretch();
    ButtonEfd = new QPushButton(QStringLiteral("Salvar EFD"), paginaEfd);
    ButtonEfd->setObjectName("ButtonEfd");
    ButtonEfd->setEnabled(false);
    barraEfd->addWidget(ButtonEfd);
    colunaEfd->addLayout(barraEfd);
    // The order of the tabs is fixed: index 2 is "Verificação", which MostrarAnalise and FormShow
    // retitle by index, so adding a tab before it would rename the wrong one.
    Tabs->addTab(Memo2, QStringLiteral("Resumo"));
    Tabs->addTab(paginaSequencia, QString::fromUtf8("Sequência por SAT"));
    Tabs->addTab(MemoVerificacao, QStringLiteral("Verificação"));
    Tabs->addTab(paginaEfd, QStringLiteral("EFD (bloco C)"));
    layout->addWidget(Tabs);

    // Shown over the tabs only while FormShow composes the report; resizeEvent keeps it centered.
    Panel_Aviso = new PainelAviso(this);
    Panel_Aviso->hide();

    connect(Button1, &QPushButton::clicked, this, &TFmResumo::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TFmResumo::Button2Click);
    connect(ButtonPlanilha, &QPushButton::clicked, this, &TFmResumo::ButtonPlanilhaClick);
    connect(ButtonSequencia, &QPushButton::clicked, this, &TFmResumo::ButtonSequenciaClick);
    connect(ButtonEfd, &QPushButton::clicked, this, &TFmResumo::ButtonEfdClick);
    // Any index change rebuilds the EFD text; index 0 is profile A and any other index is B.
    connect(ComboPerfil, &QComboBox::currentIndexChanged, this, &TFmResumo::ComboPerfilChange);
}

// The worker captures `this`, so it is joined here before the members it touches are destroyed.
TFmResumo::~TFmResumo() {
    PararAnalise();
}

// Only stored here; they take effect at the next IniciarAnalise, which copies them into the
// worker.
void TFmResumo::DefinirArquivos(std::vector<std::string> arquivos, std::string nome) {
    arquivos_ = std::move(arquivos);
    nome_ = std::move(nome);
}

// The flag is raised only while a worker exists, and join blocks the GUI until the worker reaches
// its next Pump or ends. The flag is lowered afterwards so that the next worker does not start
// already cancelled.
void TFmResumo::PararAnalise() {
    if (analisador_.joinable()) {
        cancelar_ = true;
        analisador_.join();
    }
    cancelar_ = false;
}

// Results and save buttons are cleared before the new worker starts, so no save can use the
// coupons of an earlier run while this one is pending.
void TFmResumo::IniciarAnalise() {
    PararAnalise();
    analise_.reset();
    efd_.reset();
    ButtonPlanilha->setEnabled(false);
    ButtonSequencia->setEnabled(false);
    ButtonEfd->setEnabled(false);
    MemoSequencia->setPlainText(QStringLiteral("Aguarde..."));
    MemoVerificacao->setPlainText(QStringLiteral("Aguarde..."));
    MemoEfd->setPlainText(QStringLiteral("Aguarde..."));
    // Each run gets a new number; geracao_ is only read and written on the GUI thread.
    const unsigned geracao = ++geracao_;
    // Files, name, CNPJ and number format are copied by value at start, so the worker never reads
    // widgets or members that the GUI may change meanwhile.
    analisador_ = std::thread([this, geracao, arquivos = arquivos_, cnpj = Label1->text().toStdString(),
                               nome = nome_, formato = FormatoDoUsuario()] {
        // The result lives on the heap and is shared with the posted callback, so the worker can
        // end without waiting for the GUI to take it.
        auto analise = std::make_shared<Analise>();
        QString erro;
        try {
            ProgressoCancelavel progresso(cancelar_);
            // One reading of each file gives the facts and the checks.
            summary::OpcoesVerificacao opcoes;
            opcoes.cnpj = cnpj;
            summary::CuponsDoMes doMes = summary::LerEVerificarCupons(arquivos, opcoes, progresso);
            analise->cupons = std::move(doMes.cupons);
            analise->verificacao = std::move(doMes.verificacao);
            analise->sequencias = summary::CalcularSequencias(analise->cupons);
            analise->linhasSequencia = summary::LinhasSequencia(analise->sequencias, cnpj, nome, formato);
            analise->linhasVerificacao = summary::LinhasVerificacao(analise->verificacao, cnpj, nome);
        } catch (const Cancelado&) {
            return;
        } catch (const std::exception& e) {
            erro = QString::fromStdString(e.what());
        }
        // Queued on `this`, so MostrarAnalise runs on the GUI thread from the event loop, after
        // the worker has finished with `analise`.
        QMetaObject::invokeMethod(
            this, [this, geracao, analise, erro] { MostrarAnalise(geracao, analise, erro); },
            Qt::QueuedConnection);
    });
}

// A stale result is dropped. For example, with geracao_ at 3, a late result tagged 2 from a run
// that was replaced returns here unseen.
void TFmResumo::MostrarAnalise(unsigned geracao, std::shared_ptr<Analise> analise, const QString& erro) {
    if (geracao != geracao_) {
        return;
    }
    // On error the three side tabs show the message; analise_ stays empty, so the buttons that
    // need it stay disabled.
    if (!erro.isEmpty()) {
        MemoSequencia->setPlainText(erro);
        MemoVerificacao->setPlainText(erro);
        MemoEfd->setPlainText(erro);
        return;
    }
    MostrarTexto(MemoSequencia, analise->linhasSequencia);
    MostrarTexto(MemoVerificacao, analise->linhasVerificacao);
    // The title carries the number of problems, for example 4 problems give "Verificação (4)", and
    // it reverts to the plain name when there are none.
    Tabs->setTabText(2, analise->verificacao.problemas.empty()
                            ? QStringLiteral("Verificação")
                            : QStringLiteral("Verificação (%1)").arg(analise->verificacao.problemas.size()));
    // The result is moved out of the shared object into analise_ only now, after the generation
    // and error checks have passed.
    analise_ = std::move(*analise);
    ButtonPlanilha->setEnabled(true);
    ButtonSequencia->setEnabled(true);
    // The EFD tab is built last, on the GUI thread, because it reads analise_.
    MostrarEfd();
}

// Called after each analysis and on each profile change. Before the first analysis it does
// nothing, so the combo can change freely while the worker runs.
void TFmResumo::MostrarEfd() {
    if (!analise_) {
        return;
    }
    efd::Opcoes opcoes;
    opcoes.perfil = ComboPerfil->currentIndex() == 0 ? efd::Perfil::kA : efd::Perfil::kB;
    opcoes.cnpj = Label1->text().toStdString();
    // A SEFAZ lot among the files: its coupons one by one (the other tabs
    // keep their own reading).
    std::vector<summary::Cupom> desdobrados;
    // A coupon of unknown type marks a lot. The copy is made only when such a coupon exists;
    // otherwise the records are written straight from analise_->cupons.
    const bool temLote =
        std::any_of(analise_->cupons.begin(), analise_->cupons.end(),
                    [](const summary::Cupom& c) { return c.tipo == summary::TipoCupom::kDesconhecido; });
    if (temLote) {
        desdobrados = analise_->cupons;
        try {
            efd::DesdobrarLotes(desdobrados);
        } catch (const std::exception& e) {
            MemoEfd->setPlainText(QString::fromStdString(e.what()));
            efd_.reset();
            ButtonEfd->setEnabled(false);
            return;
        }
    }
    efd_ = efd::Escriturar(temLote ? desdobrados : analise_->cupons, {}, opcoes);
    std::vector<std::string> linhas = efd::LinhasDoRelatorio(*efd_, FormatoDoUsuario());
    // The report lines are followed by an empty line, the heading "Registros" and then the raw
    // records, one per line.
    linhas.emplace_back();
    linhas.emplace_back("Registros");
    linhas.insert(linhas.end(), efd_->registros.begin(), efd_->registros.end());
    MostrarTexto(MemoEfd, linhas);
    ButtonEfd->setEnabled(true);
}

void TFmResumo::ComboPerfilChange() {
    MostrarEfd();
}

// Needs efd_, which MostrarEfd sets. The month for the proposed name comes from the main window's
// date field, not from the coupons.
void TFmResumo::ButtonEfdClick() {
    if (!efd_) {
        return;
    }
    const QDate date = main_.DateEdit1->date();
    const std::string nome =
        efd::NomeArquivoEfd(summary::MesAbreviado(date.year(), date.month()), Label1->text().toStdString());
    const auto path = context_.ui.SaveFileName(this, QStringLiteral("Salvar EFD"),
                                               QString::fromStdString(nome), pasta_, QString());
    if (!path) {
        return;
    }
    try {
        efd::SalvarEfd(path->toStdString(), *efd_);
    } catch (const std::exception& e) {
        context_.ui.ShowMessage(this, QString::fromStdString(e.what()));
    }
}

// The dialog is centered on the main window each time it is shown. Only non-spontaneous shows,
// those asked for by the program, compose the report again; a show that comes from the window
// system does not.
void TFmResumo::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    move(main_.geometry().center() - rect().center());
    if (!event->spontaneous()) {
        // Let the window appear before the report is composed under its eyes.
        QMetaObject::invokeMethod(this, &TFmResumo::FormShow, Qt::QueuedConnection);
    }
}

// linhas_ and Memo2 are cleared together so that what is saved matches what is shown.
void TFmResumo::LimparRelatorio() {
    linhas_.clear();
    Memo2->clear();
}

// Both the stored line and the view grow by one, keeping them in step before FormShow composes
// more below.
void TFmResumo::AdicionarLinha(const std::string& line) {
    linhas_.push_back(line);
    Memo2->appendPlainText(QString::fromStdString(line));
}

// Memo2's text is replaced from linhas_, so lines added by ComporResumo appear at once.
void TFmResumo::MostrarLinhas() {
    MostrarTexto(Memo2, linhas_);
}

// Runs synchronously on the GUI thread: the tab and its title are reset, the notice panel is put
// over the tabs, and ComporResumo fills linhas_ while reporting through the panel.
void TFmResumo::FormShow() {
    Tabs->setCurrentIndex(0);
    Tabs->setTabText(2, QStringLiteral("Verificação"));
    Panel_Aviso->Centralizar(Tabs->geometry());
    Panel_Aviso->show();
    Panel_Aviso->raise();
    const QLocale locale = AppLocale();
    const summary::NumberFormat format{locale.decimalPoint().toStdString(),
                                       locale.groupSeparator().toStdString()};
    ProgressoNoPainel progresso(*Panel_Aviso, context_.ui);
    try {
        summary::ComporResumo(tabelas, linhas_, format, progresso);
    } catch (const std::exception& e) {
        // What was composed stays; the panel stays up as the report stopped there.
        MostrarLinhas();
        // The side analysis starts even after a failed report, so the other tabs still fill.
        IniciarAnalise();
        context_.ui.ShowMessage(this, QString::fromStdString(e.what()));
        return;
    }
    MostrarLinhas();
    Memo2->setFocus();
    Panel_Aviso->hide();
    // The sequences and the checks (which read every file again) are worked
    // out once the report is up: the report, which the user waits for, does
    // not share the cores with them.
    IniciarAnalise();
    context_.ui.Information(this,
                            QString::fromUtf8(summary::kProcessoConcluido.data(),
                                              static_cast<qsizetype>(summary::kProcessoConcluido.size())));
}

// Trailing dots of the short month name are dropped and a two-digit year follows. For example, a
// short name "abr." with a year ending in 25 gives "Resumo_abr25_" + Label1 + ".txt".
QString TFmResumo::NomeProposto(QDate date) const {
    QString month = AppLocale().monthName(date.month(), QLocale::ShortFormat);
    while (month.endsWith(QLatin1Char('.'))) {
        month.chop(1);
    }
    return QStringLiteral("Resumo_") + month + date.toString(QStringLiteral("yy")) + QLatin1Char('_') +
           Label1->text() + QStringLiteral(".txt");
}

// linhas_ is written as it stands, including a report cut short by an error.
void TFmResumo::Button2Click() {
    const auto path = context_.ui.SaveFileName(this, QStringLiteral("Salvar resumo"),
                                               NomeProposto(main_.DateEdit1->date()), pasta_, QString());
    if (!path) {
        return;
    }
    try {
        summary::SalvarResumo(path->toStdString(), linhas_);
    } catch (const std::exception& e) {
        context_.ui.ShowMessage(this, QString::fromStdString(e.what()));
    }
}

// Nothing happens until the analysis has been shown; the button is disabled until then as well.
void TFmResumo::ButtonSequenciaClick() {
    if (!analise_) {
        return;
    }
    const QDate date = main_.DateEdit1->date();
    const std::string nome = summary::NomeArquivoSequencia(summary::MesAbreviado(date.year(), date.month()),
                                                           Label1->text().toStdString());
    const auto path = context_.ui.SaveFileName(this, QString::fromUtf8("Salvar sequência"),
                                               QString::fromStdString(nome), pasta_, QString());
    if (!path) {
        return;
    }
    try {
        summary::SalvarResumo(path->toStdString(), analise_->linhasSequencia);
    } catch (const std::exception& e) {
        context_.ui.ShowMessage(this, QString::fromStdString(e.what()));
    }
}

// The EFD sheet is added only when efd_ exists, so with a failed unfolding the workbook has the
// month's sheets only.
void TFmResumo::ButtonPlanilhaClick() {
    if (!analise_) {
        return;
    }
    const QDate date = main_.DateEdit1->date();
    const QString nome = QStringLiteral("Planilha_") +
                         QString::fromStdString(summary::MesAbreviado(date.year(), date.month())) +
                         QLatin1Char('_') + Label1->text() + QStringLiteral(".xlsx");
    const auto path = context_.ui.SaveFileName(this, QStringLiteral("Salvar planilha"), nome, pasta_,
                                               QString::fromUtf8(kTiposDePlanilha));
    if (!path) {
        return;
    }
    try {
        auto folhas = summary::TabelasDoMes(analise_->cupons, analise_->sequencias, &analise_->verificacao);
        if (efd_) {
            folhas.push_back(efd::TabelaEfd(*efd_));
        }
        // A .csv path writes only the first sheet, since a CSV file holds a single table.
        if (path->endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive)) {
            summary::SalvarCsv(path->toStdString(), folhas.front());
        } else {
            summary::SalvarXlsx(path->toStdString(), folhas);
        }
    } catch (const std::exception& e) {
        context_.ui.ShowMessage(this, QString::fromStdString(e.what()));
    }
}

// accept goes through done, which stops the worker first.
void TFmResumo::Button1Click() {
    accept();
}

// The worker is joined before the dialog closes, so the GUI waits until the worker reaches its
// next Pump.
void TFmResumo::done(int result) {
    PararAnalise();
    QDialog::done(result);
}

// The notice panel is re-centered on the tabs after each resize, whether or not it is visible.
void TFmResumo::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    Panel_Aviso->Centralizar(Tabs->geometry());
}

}  // namespace kqz::app
