// The summary window's "EFD (bloco C)" tab: the records of the profile chosen
// there, the checks and the totals, and "Salvar EFD" writing exactly the
// records the library writes under the name it proposes.

#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <fstream>

#include "app/UnMain.hpp"
#include "app/UnResumo.hpp"
#include "efd/escrituracao.hpp"
#include "summary/arquivos.hpp"
#include "summary/cupons_do_mes.hpp"
#include "summary/ler_xml.hpp"
#include "summary/resumo.hpp"
#include "summary/synth/cfe_synth.hpp"
#include "tests/app/fake_ui.hpp"

using kqz::app::AppContext;
using kqz::app::TFmMain;
using kqz::app::test::FakeUi;

class EfdTabTest : public QObject {
    Q_OBJECT

  private slots:
    void profileRecordsAndSave();
};

// Fills a summary window the way the main window would: the header lines, the CNPJ label, every
// XML read into its tables, and the file list. It then waits for the analysis and checks both EFD
// profiles. Finally it checks that the saved EFD file matches the library's own output byte for
// byte, and that the spreadsheet gains one sheet.
void EfdTabTest::profileRecordsAndSave() {
    QTemporaryDir dados;
    QVERIFY(dados.isValid());
    const std::string cnpj = "11222333000181";
    kqz::summary::synth::MonthSpec spec;
    spec.emitter.cnpj = cnpj;
    // A generated month of 120 documents over two SAT units, with a cancelPermille of 60, so the
    // month has cancelled sales for the COD_SIT 02 check.
    spec.count = 120;
    spec.satUnits = 2;
    spec.cancelPermille = 60;
    kqz::summary::synth::GenerateMonth(spec, [&](kqz::summary::synth::Document&& d) {
        std::ofstream(dados.filePath(QString::fromStdString(d.name + ".xml")).toStdString(), std::ios::binary)
            << d.xml;
    });
    // This same list feeds the window and the expected file at the end, so both work from
    // identical input.
    const std::vector<std::string> files = kqz::summary::ListarArquivosXml({dados.path().toStdString()});

    FakeUi ui;
    AppContext context(ui);
    // The server is set to port 1 on loopback.
    context.servidor = "http://127.0.0.1:1";
    TFmMain window(context);
    // March 2021 in the main window gives the month tag "mar21" seen in the proposed file name
    // below.
    window.DateEdit1->setDate(QDate(2021, 3, 1));
    kqz::app::TFmResumo resumo(context, window);
    resumo.LimparRelatorio();
    for (const std::string& linha : kqz::summary::LinhasDeCabecalho(cnpj, "MERCADO EXEMPLO")) {
        resumo.AdicionarLinha(linha);
    }
    resumo.Label1->setText(QString::fromStdString(cnpj));
    for (const std::string& file : files) {
        kqz::summary::LerXml(resumo.tabelas, file);
    }
    resumo.DefinirArquivos(files, "MERCADO EXEMPLO");
    resumo.show();
    resumo.FormShow();
    // FormShow starts the analysis; the tab is read only after AnaliseConcluida, waiting at most
    // 30 s.
    QTRY_VERIFY_WITH_TIMEOUT(resumo.AnaliseConcluida(), 30000);

    QCOMPARE(resumo.Tabs->tabText(3), QStringLiteral("EFD (bloco C)"));
    QVERIFY(resumo.Tabs->widget(3)->isAncestorOf(resumo.ButtonEfd));
    QVERIFY(resumo.ButtonEfd->isEnabled());
    const QString perfilA = resumo.MemoEfd->toPlainText();
    QVERIFY(perfilA.contains(QString::fromUtf8("Verificação: nenhum problema encontrado.")));
    // Profile A: a C800 with COD_SIT 02 from a cancelled sale, C850 lines, and no C860.
    QVERIFY(perfilA.contains(QStringLiteral("\n|C800|59|02|")));
    QVERIFY(perfilA.contains(QStringLiteral("\n|C850|102|5102|0,00|")));
    QVERIFY(!perfilA.contains(QStringLiteral("|C860|")));

    const QString dir = QStringLiteral(KQZ_BINARY_DIR "/screenshots");
    QDir().mkpath(dir);
    resumo.Tabs->setCurrentIndex(3);
    QVERIFY(resumo.grab().save(dir + "/summary_efd_tab.png"));

    // Profile B: the records again, one C860 per unit and day.
    resumo.ComboPerfil->setCurrentIndex(1);
    const QString perfilB = resumo.MemoEfd->toPlainText();
    QVERIFY(perfilB.contains(QStringLiteral("\n|C860|59|900004019|")));
    QVERIFY(perfilB.contains(QStringLiteral("\n|C860|59|900004020|")));
    QVERIFY(!perfilB.contains(QStringLiteral("|C800|")));

    QTemporaryDir saida;
    QVERIFY(saida.isValid());
    // The FakeUi answers the next save dialog with this path.
    ui.saveAnswers = {saida.filePath("efd.txt")};
    resumo.ButtonEfdClick();
    // The proposed name keeps the C800 tag even though profile B is the one selected.
    QVERIFY(ui.calls.contains(QStringLiteral("save: Salvar EFD | EFD_C800_mar21_11222333000181.txt")));
    kqz::efd::Opcoes opcoes;
    opcoes.perfil = kqz::efd::Perfil::kB;
    opcoes.cnpj = cnpj;
    // Rebuilt with profile B, no next-month coupons, and the same CNPJ, so the saved bytes must
    // equal the library's text exactly.
    const std::string esperado =
        kqz::efd::TextoDoArquivo(kqz::efd::Escriturar(kqz::summary::LerCupons(files), {}, opcoes));
    QFile salvo(saida.filePath("efd.txt"));
    QVERIFY(salvo.open(QIODevice::ReadOnly));
    QCOMPARE(salvo.readAll(), QByteArray::fromStdString(esperado));

    // "Planilha" carries the EFD totals as a fifth sheet, after the month's four.
    ui.saveAnswers = {saida.filePath("planilha.xlsx")};
    resumo.ButtonPlanilhaClick();
    QFile planilha(saida.filePath("planilha.xlsx"));
    QVERIFY(planilha.open(QIODevice::ReadOnly));
    const QByteArray xlsx = planilha.readAll();
    // sheet5 present and sheet6 absent means exactly five sheets.
    QVERIFY(xlsx.contains("xl/worksheets/sheet4.xml"));
    QVERIFY(xlsx.contains("xl/worksheets/sheet5.xml"));
    QVERIFY(!xlsx.contains("xl/worksheets/sheet6.xml"));
    resumo.Button1Click();
}

QTEST_MAIN(EfdTabTest)
#include "efd_tab_test.moc"
