/*
 * Tests the summary's file-level path: ListarArquivosXml turns folders and named files into a list
 * of paths, and ResumirArquivos and LerArquivos read that list into report lines. When KQZ_CLI is
 * defined, the built program is also run through the shell on the same inputs. Most tests start
 * from a copy of the example folder made by CopiarExemplo, and compare the result with
 * esperado.txt after a heading is put in front of it by Esperado. The reading tests also check
 * that the checks gathered while the report reads the files match a separate VerificarArquivos
 * run, and that an exception thrown from a progress sink's Pump reaches the caller.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "summary/arquivos.hpp"
#include "summary/error.hpp"
#include "summary/resumo.hpp"
#include "summary/synth/cfe_synth.hpp"
#include "summary/verificacao.hpp"
#include "tests/summary/cupom_de_exemplo.hpp"
#include "tests/summary/helpers.hpp"
#include "tests/summary/um_documento_cases.hpp"

namespace kqz::summary {
namespace {

using test::ReadBytes;
using test::ReadLines;
using test::TempDir;

// The folder holds sample coupons plus esperado.txt, the expected report body without a heading;
// KQZ_TEST_DATA must be a string literal, since it is joined to another literal at compile time.
constexpr const char* kExemplo = KQZ_TEST_DATA "/summary/exemplo";

// The expected report is the heading, one blank line, then every line of esperado.txt, so one body
// file serves every heading a test chooses.
std::vector<std::string> Esperado(const std::string& cabecalho) {
    std::vector<std::string> lines{cabecalho, ""};
    for (std::string& l : ReadLines(std::string(kExemplo) + "/esperado.txt")) {
        lines.push_back(std::move(l));
    }
    return lines;
}

// A copy of the example folder, plus files that are not read.
std::string CopiarExemplo(const TempDir& dir) {
    // Everything in the example folder except esperado.txt is copied, so the copy holds only the
    // inputs; copy_file throws on anything that is not a regular file.
    for (const auto& entry : std::filesystem::directory_iterator(kExemplo)) {
        const std::string name = entry.path().filename().string();
        if (name != "esperado.txt") {
            std::filesystem::copy_file(entry.path(), dir.Path(name));
        }
    }
    // These are decoys the listing must skip: a .txt file, an extension in mixed case (.Xml), and
    // a directory whose name ends in .xml; the "0-" prefix sorts them ahead of the documents.
    dir.Write("0-notas.txt", "not a CF-e");
    dir.Write("0-outro.Xml", "not read either: only .xml and .XML");
    std::filesystem::create_directory(dir.Path("0-sub.xml"));
    return dir.Path();
}

// A folder expands to its .xml and .XML files sorted by name, and a path named directly is kept as
// given, even with a .txt extension, after the folder's files in argument order; a path that does
// not exist raises ResumoError.
TEST(ListarArquivosXml, FolderGivesItsXmlFilesInNameOrder) {
    TempDir dir;
    CopiarExemplo(dir);
    // An empty lower-case .xml file is still listed: listing looks at names only, not at content.
    dir.Write("5-minusculo.xml", "");
    const std::vector<std::string> files =
        ListarArquivosXml({dir.Path(), std::string(kExemplo) + "/esperado.txt"});
    const std::vector<std::string> esperado{
        dir.Path("1-venda-000001.XML"),   dir.Path("2-venda-000002.XML"),
        dir.Path("3-CFeCanc-000003.XML"), dir.Path("4-venda-000005.XML"),
        dir.Path("5-minusculo.xml"),      std::string(kExemplo) + "/esperado.txt"};
    EXPECT_EQ(files, esperado);
    EXPECT_THROW(ListarArquivosXml({dir.Path("nao-existe")}), ResumoError);
}

// Both cases use the same files. With an empty Empresa, the heading takes the CNPJ and the
// upper-cased trade name of the first document's emitter. With an Empresa given, its name is
// trimmed, so "  Outra Loja " becomes "Outra Loja".
TEST(ResumirArquivos, HeadingFromTheFirstDocumentOrTheOptions) {
    TempDir dir;
    const std::vector<std::string> files = ListarArquivosXml({CopiarExemplo(dir)});
    NoProgress none;
    struct Case {
        const char* name;
        Empresa empresa;
        const char* cabecalho;
    };
    const std::vector<Case> cases{
        {"from the emitter: CNPJ and trade name in upper case",
         {},
         "Empresa: 08723218000186 - PADARIA EXEMPLO"},
        {"from the options", {"11222333000181", "  Outra Loja "}, "Empresa: 11222333000181 - Outra Loja"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ResumirArquivos(files, c.empresa, BrazilianNumberFormat(), none), Esperado(c.cabecalho));
    }
}

// One unreadable file makes the whole summary throw, and the message must contain the full path
// that Write returned; "2b-" sorts after "2-venda" and before "3-", so the failure comes in the
// middle of the list.
TEST(ResumirArquivos, MalformedFileIsNamed) {
    TempDir dir;
    CopiarExemplo(dir);
    // The nCFe element is never closed before </CFe>, so the text is not well formed.
    const std::string ruim = dir.Write("2b-quebrado.xml", "<CFe><nCFe>000009</CFe>");
    NoProgress none;
    try {
        ResumirArquivos(ListarArquivosXml({dir.Path()}), {}, BrazilianNumberFormat(), none);
        // This is reached only if no exception was thrown; an exception of another type escapes
        // and also fails the test.
        ADD_FAILURE() << "no error";
    } catch (const ResumoError& e) {
        EXPECT_NE(std::string(e.what()).find(ruim), std::string::npos) << e.what();
    }
}

// Each problem becomes one line, in list order, so two lists compare as one string (order
// included) and print readably when they differ.
std::string Texto(const std::vector<Problema>& ps) {
    std::string s;
    for (const Problema& p : ps) {
        s += p.arquivo + " (" + p.serie + " " + p.numero + "): " + p.descricao + "\n";
    }
    return s;
}

// The checks made from the report's own reading of the files (every file
// read once, on every core) are those VerificarArquivos makes reading them
// again, and the report is the one made without checks.
TEST(LerArquivos, ChecksFromTheReportsReading) {
    TempDir dir;
    // There are 300 generated documents; one gets a changed byte and another is copied to
    // copia.xml, which gives the 301 documents and the two problems asserted below.
    const std::vector<std::string> nomes = test::GravarMes(dir, 300);
    test::MudarUmByte(dir, nomes[17]);
    dir.Write("copia.xml", ReadBytes(dir.Path(nomes[40])));
    const std::vector<std::string> files = ListarArquivosXml({dir.Path()});

    NoProgress none;
    // This reading passes no OpcoesVerificacao, so its verificacao stays empty; the second reading
    // passes options with three threads and gets the checks.
    const Leitura resumo = LerArquivos(files, {}, BrazilianNumberFormat(), none);
    OpcoesVerificacao opcoes;
    opcoes.threads = 3;
    test::RecordingProgress progresso;
    const Leitura verificada = LerArquivos(files, {}, BrazilianNumberFormat(), progresso, opcoes);
    // Making the checks must not change the report lines.
    EXPECT_EQ(verificada.linhas, resumo.linhas);
    // There is one coupon per file, in listing order, even though three threads read the files.
    ASSERT_EQ(verificada.cupons.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(verificada.cupons[i].arquivo, files[i]);
    }
    // RecordingProgress stores each SetText call with the "text " prefix; 301/301 shows that the
    // copy was counted as well.
    EXPECT_NE(std::find(progresso.calls.begin(), progresso.calls.end(), "text Lendo 301/301"),
              progresso.calls.end());
    ASSERT_TRUE(verificada.verificacao);
    EXPECT_FALSE(resumo.verificacao);

    OpcoesVerificacao daEmpresa;
    // The separate run is given the CNPJ the report read, so both runs check against the same
    // company.
    daEmpresa.cnpj = resumo.cnpj;
    const Verificacao separada = VerificarArquivos(files, daEmpresa, none);
    EXPECT_EQ(Texto(verificada.verificacao->problemas), Texto(separada.problemas));
    EXPECT_EQ(verificada.verificacao->documentos, 301U);
    EXPECT_EQ(verificada.verificacao->problemas.size(), 2U) << Texto(separada.problemas);
}

// A caller that gives up while the files are being read gets its exception
// back once the reading threads have stopped.
TEST(LerArquivos, ACallerThatGivesUpStopsTheReading) {
    // Sixty files are read on two threads, and the sink throws its own type on the fifth Pump. The
    // exact type must come out of LerArquivos, and vezes must stay at 5, so Pump is not called
    // again once it has thrown.
    TempDir dir;
    synth::MonthSpec spec;
    spec.count = 60;
    synth::GenerateMonth(spec, [&](synth::Document&& d) { dir.Write(d.name + ".xml", d.xml); });
    struct Desiste final : ProgressSink {
        struct Parou {};
        int vezes = 0;
        void SetText(const std::string&) override {}
        void SetMax(double) override {}
        void SetValue(double) override {}
        void Pump() override {
            if (++vezes == 5) {
                throw Parou{};
            }
        }
    } desiste;
    OpcoesVerificacao opcoes;
    opcoes.threads = 2;
    EXPECT_THROW(LerArquivos(ListarArquivosXml({dir.Path()}), {}, BrazilianNumberFormat(), desiste, opcoes),
                 Desiste::Parou);
    EXPECT_EQ(desiste.vezes, 5);
}

#ifdef KQZ_CLI
// std::system returns a wait status here, which the sys/wait.h macros decode; the result is the
// exit code, or -1 when the process did not exit normally, for example when a signal killed it.
int Rodar(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The built program on a folder: stdout carries the lines, -o the saved file.
TEST(KqzSummary, FolderToStdoutAndFile) {
    // The test is skipped rather than failed when the program has not been built.
    if (!std::filesystem::exists(KQZ_CLI)) {
        GTEST_SKIP() << "kqz not built: " << KQZ_CLI;
    }
    TempDir dir;
    TempDir out;
    CopiarExemplo(dir);
    const std::vector<std::string> lines = Esperado("Empresa: 08723218000186 - PADARIA EXEMPLO");
    // Every path is single-quoted for the shell, and stdout and stderr go to files so they can be
    // compared byte for byte.
    ASSERT_EQ(Rodar(std::string(KQZ_CLI) + " summary -o '" + out.Path("r.txt") + "' '" + dir.Path() +
                    "' > '" + out.Path("stdout") + "' 2> '" + out.Path("stderr") + "'"),
              0)
        << ReadBytes(out.Path("stderr"));
    std::string stdoutText;
    std::string saved;
    // The two expected outputs differ only in line ends. Stdout ends every line with LF, the last
    // one included; the saved file joins the lines with CR LF and has nothing after the last line.
    // For the lines {A, "", B}, stdout is "A\n\nB\n" and the file is "A\r\n\r\nB".
    for (std::size_t i = 0; i < lines.size(); ++i) {
        stdoutText += lines[i] + "\n";
        saved += (i > 0 ? "\r\n" : "") + lines[i];
    }
    EXPECT_EQ(ReadBytes(out.Path("stdout")), stdoutText);
    EXPECT_EQ(ReadBytes(out.Path("r.txt")), saved);

    // A lone "<CFe>" is never closed: the exit code is 1, stderr starts with "kqz: ", and stderr
    // names the file.
    const std::string ruim = dir.Write("2b-quebrado.xml", "<CFe>");
    EXPECT_EQ(Rodar(std::string(KQZ_CLI) + " summary '" + dir.Path() + "' > /dev/null 2> '" +
                    out.Path("stderr") + "'"),
              1);
    const std::string err = ReadBytes(out.Path("stderr"));
    EXPECT_EQ(err.rfind("kqz: ", 0), 0U) << err;
    EXPECT_NE(err.find(ruim), std::string::npos) << err;
}

// A file that is not one document stops the summary: exit code 1, the file and
// the offset on stderr, no report on stdout and no report file.
TEST(KqzSummary, FileThatIsNotOneDocumentWritesNoReport) {
    if (!std::filesystem::exists(KQZ_CLI)) {
        GTEST_SKIP() << "kqz not built: " << KQZ_CLI;
    }
    // Each case gets fresh folders, so a report file left by one case cannot satisfy another.
    for (const kqz::test::NotOneDocument& c : kqz::test::NotOneDocumentCases()) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        TempDir out;
        CopiarExemplo(dir);
        const std::string ruim = dir.Path(std::string("2b-") + c.file);
        std::filesystem::copy_file(kqz::test::NotOneDocumentPath(c), ruim);
        EXPECT_EQ(Rodar(std::string(KQZ_CLI) + " summary -o '" + out.Path("r.txt") + "' '" + dir.Path() +
                        "' > '" + out.Path("stdout") + "' 2> '" + out.Path("stderr") + "'"),
                  1);
        const std::string err = ReadBytes(out.Path("stderr"));
        EXPECT_NE(err.find(ruim), std::string::npos) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // Stdout is empty and the -o file is missing, so the failure comes before any output is
        // written.
        EXPECT_EQ(ReadBytes(out.Path("stdout")), "");
        EXPECT_FALSE(std::filesystem::exists(out.Path("r.txt")));
    }
}

// Sequences per unit, checks and spreadsheets from the command line, on a
// generated month of two units and the first days of the next.
TEST(KqzSummary, PerSatChecksAndSpreadsheets) {
    if (!std::filesystem::exists(KQZ_CLI)) {
        GTEST_SKIP() << "kqz not built: " << KQZ_CLI;
    }
    // The March folder holds 40 generated sales over two units (gapPermille 0) plus sale 500
    // written here; the April folder holds only that sale's cancellation, number 501, dated ten
    // minutes after midnight.
    TempDir marco;
    TempDir abril;
    TempDir out;
    synth::MonthSpec spec;
    spec.count = 40;
    spec.satUnits = 2;
    spec.gapPermille = 0;
    synth::SaleSpec ultima;
    synth::GenerateMonth(spec, [&](synth::Document&& d) { marco.Write(d.name + ".xml", d.xml); });
    // The last sale of March, cancelled after midnight.
    ultima.emitter = spec.emitter;
    ultima.number = 500;
    ultima.date = {2021, 3, 31};
    ultima.time = {23, 50, 0};
    ultima.items = {{"5102", 990, ""}};
    marco.Write("ultima.xml", synth::MakeSale(ultima));
    synth::CancSpec canc = synth::CancellationOf(ultima, 501);
    canc.date = {2021, 4, 1};
    canc.time = {0, 10, 0};
    abril.Write("canc.xml", synth::MakeCancellation(canc));

    const std::string kqz = std::string(KQZ_CLI) + " summary ";
    const std::string saida = " > '" + out.Path("stdout") + "' 2> '" + out.Path("stderr") + "'";
    ASSERT_EQ(
        Rodar(kqz + "--por-sat --verificar -o '" + out.Path("Resumo.txt") + "' --xlsx '" +
              out.Path("m.xlsx") + "' --csv '" + out.Path("m.csv") + "' '" + marco.Path() + "'" + saida),
        0)
        << ReadBytes(out.Path("stderr")) << ReadBytes(out.Path("stdout"));
    std::string texto = ReadBytes(out.Path("stdout"));
    EXPECT_NE(texto.find("SAT 900004019\n"), std::string::npos) << texto;
    EXPECT_NE(texto.find("SAT 900004020\n"), std::string::npos) << texto;
    // The 41 documents are the 40 generated ones plus ultima.xml.
    EXPECT_NE(texto.find("Nenhum problema encontrado. Documentos verificados: 41."), std::string::npos)
        << texto;
    // The sequence is saved beside the report, with CR LF.
    const std::string sequencia = ReadBytes(out.Path("Sequencia_mar21_08723218000186.txt"));
    EXPECT_EQ(sequencia.rfind("Empresa: 08723218000186 - MERCADO EXEMPLO\r\n\r\nSAT 900004019\r\n", 0), 0U)
        << sequencia.substr(0, 200);
    // An xlsx file is a zip archive, so it begins with "PK"; the CSV begins with the UTF-8 byte
    // order mark, followed by headers separated by semicolons.
    EXPECT_EQ(ReadBytes(out.Path("m.xlsx")).rfind("PK", 0), 0U);
    EXPECT_EQ(ReadBytes(out.Path("m.csv"))
                  .rfind("\xEF\xBB\xBF"
                         "Data;Número;SAT;Chave;Situação;Valor;",
                         0),
              0U);

    // April alone: the cancellation of March's last sale.
    ASSERT_EQ(Rodar(kqz + "--por-sat '" + abril.Path() + "'" + saida), 0) << ReadBytes(out.Path("stderr"));
    // On its own, April's cancellation points at a sale that is not among the files, so it is
    // reported as a sale cancelled in the following month.
    texto = ReadBytes(out.Path("stdout"));
    EXPECT_NE(texto.find("000500 de 03/2021: cancelado no mês seguinte (cancelamento 000501 de 01/04/2021)"),
              std::string::npos)
        << texto;
    // Both months together: matched.
    ASSERT_EQ(Rodar(kqz + "--por-sat '" + marco.Path() + "' '" + abril.Path() + "'" + saida), 0);
    texto = ReadBytes(out.Path("stdout"));
    EXPECT_EQ(texto.find("cancelado no mês seguinte"), std::string::npos) << texto;
    EXPECT_NE(texto.find("| 31/03/2021 |"), std::string::npos) << texto;

    // One changed byte: listed, exit code 1.
    std::string bytes = ReadBytes(marco.Path("ultima.xml"));
    // The 11 characters "<vItem>9.90" become "<vItem>9.80", so the length stays the same but the
    // signed content changes; --verificar then exits 1 and lists the file with its unit and
    // number.
    bytes.replace(bytes.find("<vItem>9.90"), 11, "<vItem>9.80");
    marco.Write("ultima.xml", bytes);
    EXPECT_EQ(Rodar(kqz + "--verificar '" + marco.Path() + "'" + saida), 1);
    texto = ReadBytes(out.Path("stdout"));
    EXPECT_NE(texto.find(marco.Path("ultima.xml") + " (SAT 900004019, CF-e 000500): assinatura inválida"),
              std::string::npos)
        << texto;
}

// A file cut short to nothing is an error that names it; a FIFO named *.xml
// is never opened for reading (in a folder it is not listed; named on the
// command line it is refused). `timeout` bounds a run that would hang.
TEST(KqzSummary, EmptyFilesAddNothingAndFifosNeverBlock) {
    if (!std::filesystem::exists(KQZ_CLI)) {
        GTEST_SKIP() << "kqz not built: " << KQZ_CLI;
    }
    TempDir dir;
    TempDir out;
    CopiarExemplo(dir);
    // timeout 20 turns a run that blocks on the FIFO into a non-zero exit code other than 1,
    // instead of a test that hangs.
    const std::string run = "timeout 20 " + std::string(KQZ_CLI) + " summary ";
    const std::string quiet = " 2> '" + out.Path("stderr") + "'";
    // This first run is the baseline that the run with the empty file must match byte for byte.
    EXPECT_EQ(Rodar(run + "'" + dir.Path() + "' > '" + out.Path("antes") + "'" + quiet), 0)
        << ReadBytes(out.Path("stderr"));

    // An empty document (one stored without XML) is read as the download
    // reads it: nothing, and no error.
    dir.Write("2b-vazio.XML", "");
    // The empty file must add nothing: the same exit code 0 and the same stdout as before.
    EXPECT_EQ(Rodar(run + "'" + dir.Path() + "' > '" + out.Path("depois") + "'" + quiet), 0)
        << ReadBytes(out.Path("stderr"));
    EXPECT_EQ(ReadBytes(out.Path("depois")), ReadBytes(out.Path("antes")));

    const std::string fifo = dir.Path("2c-fila.xml");
    // The test stops here if the FIFO cannot be created, because the run below would then prove
    // nothing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO is named directly on the command line: it must be refused with exit code 1 and
    // named on stderr.
    EXPECT_EQ(Rodar(run + "'" + fifo + "' > /dev/null" + quiet), 1);
    EXPECT_NE(ReadBytes(out.Path("stderr")).find(fifo), std::string::npos) << ReadBytes(out.Path("stderr"));
}
#endif

}  // namespace
}  // namespace kqz::summary
