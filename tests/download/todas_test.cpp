/*
 * Tests the month-wide download of every company against an in-memory fake server whose answers
 * are keyed by the exact query text. Each test builds synthetic coupons, maps them to a CNPJ's
 * documents query, and calls BaixarTodas with a recording view and no progress display. It then
 * checks the reason and row of each company, the files written into one folder per CNPJ, and what
 * was sent to the server. Each test gets a scratch folder that is emptied before it runs and
 * removed afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/progress.hpp"
#include "download/queries.hpp"
#include "download/todas.hpp"
#include "efd/escrituracao.hpp"
#include "summary/arquivos.hpp"
#include "summary/cupons_do_mes.hpp"
#include "summary/sequencia.hpp"
#include "summary/synth/cfe_synth.hpp"
#include "tests/download/fake_remote.hpp"

namespace kqz::download {
namespace {

namespace fs = std::filesystem;
namespace sy = summary::synth;

constexpr const char* kLoja = "08723218000186";    // two SAT units, a gap in one
constexpr const char* kOutra = "11222333000181";   // the server fails on its documents
constexpr const char* kVazia = "22333444000155";   // no documents in the month
constexpr const char* kParede = "33444555000190";  // its folder's name is taken by a file

// Records what the run reports: every warning text, and one "cnpj situacao" entry per company
// reported finished, so tests can check that failed companies are reported too.
class Vista final : public VistaDeTodas {
  public:
    std::vector<std::string> avisos;
    std::vector<std::string> concluidas;
    void MostrarAviso(const std::string& text, bool) override { avisos.push_back(text); }
    void EmpresaConcluida(const LinhaDoMes& empresa) override {
        concluidas.push_back(empresa.linha.cnpj + " " + empresa.linha.situacao);
    }
};

// Builds one March 2021 sale for the SAT unit `serie` of a CNPJ, with a single CFOP 5102 item
// worth `centavos`, using kRandomFiller signing.
sy::SaleSpec Venda(const std::string& cnpj, const std::string& serie, int numero, int dia,
                   std::int64_t centavos) {
    sy::SaleSpec s;
    s.emitter.cnpj = cnpj;
    s.emitter.serie = serie;
    s.number = numero;
    s.date = {2021, 3, dia};
    s.items = {{"5102", centavos, ""}};
    s.signing = sy::Signing::kRandomFiller;
    return s;
}

// The documents answer of a company: one row per coupon, named as the server names them.
codec::Dataset Documentos(const std::string& cnpj, const std::vector<std::string>& xmls,
                          const std::vector<std::string>& nomes, const std::vector<int>& numeros) {
    // The tests' totals come from the coupons' XML, not from AD_VALOR: the seven sales below sum
    // to 3050 cents while every row carries 1.0.
    codec::Dataset ds = test::Tabela(
        {test::Texto("AD_CNPJ"), test::Texto("AD_DATA"), test::Texto("AD_NUMERO"),
         test::Col("AD_VALOR", codec::DataType::Double), test::Memo("AD_XML"), test::Texto("X_NUMERO")});
    for (std::size_t i = 0; i < xmls.size(); ++i) {
        // `nomes` and `numeros` are indexed alongside `xmls` and must be at least as long; every
        // row is for month "2103".
        ds.rows.push_back({cnpj, std::string("2103"), nomes[i], 1.0, xmls[i], std::to_string(numeros[i])});
    }
    return ds;
}

// Binary mode keeps CR LF intact, so the summary file can be compared byte for byte.
std::string Ler(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The name holds the process id and the running test's name, so parallel runs and tests never
// share a folder; current_test_info() is only set inside a test body, so a Pasta must be built
// there.
struct Pasta {
    fs::path path =
        fs::temp_directory_path() / ("kqz-todas-" + std::to_string(::getpid()) + "-" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers from an earlier crashed run are removed before the folder is created again.
    Pasta() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Pasta() { fs::remove_all(path); }
};

// A month of four companies in list order: a failing one first, so that the
// ones after it show that the run goes on.
TEST(BaixarTodas, EachCompanyInItsFolderAFailureRecordedAndTheNextGoesOn) {
    Pasta pasta;
    test::FakeRemote remote;

    // The store: unit A numbers 1..4 without a gap, unit B 10, 11, 14 (12-13 missing);
    // the company-wide numbers interleave, as a report by number alone would see them.
    std::vector<sy::SaleSpec> vendas = {
        Venda(kLoja, "900000001", 1, 1, 1000), Venda(kLoja, "900000002", 10, 1, 250),
        Venda(kLoja, "900000001", 2, 2, 500),  Venda(kLoja, "900000002", 11, 2, 700),
        Venda(kLoja, "900000001", 3, 3, 300),  Venda(kLoja, "900000002", 14, 3, 100),
        Venda(kLoja, "900000001", 4, 4, 200),
    };
    std::vector<std::string> xmls;
    std::vector<std::string> nomes;
    std::vector<int> numeros;
    for (const auto& v : vendas) {
        xmls.push_back(sy::MakeSale(v));
        nomes.push_back(sy::SaleName(sy::SaleKey(v)));
        numeros.push_back(v.number);
    }
    // The fake answers only the query texts it was given verbatim, so the key is built with the
    // same ConsultaDocumentos the download uses.
    remote.answers[ConsultaDocumentos(kLoja, "2103")] = Documentos(kLoja, xmls, nomes, numeros);
    // kParede gets a valid answer, so its failure can only come from the file written next, which
    // takes the name of its folder.
    remote.answers[ConsultaDocumentos(kParede, "2103")] =
        Documentos(kParede, {sy::MakeSale(Venda(kParede, "900000009", 1, 1, 100))}, {"CFe-1"}, {1});
    // kOutra has no answer: the server fails on it.
    std::ofstream(pasta.path / kParede) << "not a folder";

    // Each entry is CNPJ, name and the month's document count; kVazia has no answer in the fake
    // yet ends as kNoDocuments rather than a server failure, so a zero count is decided without a
    // query.
    const std::vector<EmpresaDoMes> empresas = {
        {kOutra, "OUTRA", 3}, {kLoja, "MERCADO EXEMPLO", 7}, {kVazia, "VAZIA", 0}, {kParede, "PAREDE", 1}};
    OpcoesDeTodas opcoes;
    opcoes.mes = "2103";
    opcoes.mmmaa = "mar21";
    opcoes.formato = summary::BrazilianNumberFormat();
    Vista vista;
    NoProgress progresso;
    // The run does not stop at the first failure: two of the four fail, yet all four are reported
    // through EmpresaConcluida and kept in list order.
    const ResultadoDoMes r = BaixarTodas(empresas, pasta.path, opcoes, remote, vista, progresso);

    ASSERT_EQ(r.empresas.size(), 4u);
    EXPECT_EQ(r.falhas, 2u);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(vista.concluidas.size(), 4u);
    // Each row says why, beside the words: the failures are told by their reason.
    const std::vector<Reason> motivos = {Reason::kServerFailure, Reason::kNone, Reason::kNoDocuments,
                                         Reason::kFault};
    for (std::size_t i = 0; i < motivos.size(); ++i) {
        EXPECT_EQ(r.empresas[i].reason, motivos[i]) << r.empresas[i].linha.cnpj;
        // Falhou holds only for kOutra and kParede; having no documents is not a failure, which is
        // why falhas is 2 and not 3.
        EXPECT_EQ(r.empresas[i].Falhou(), i == 0 || i == 3) << r.empresas[i].linha.cnpj;
    }
    const std::vector<summary::LinhaEmpresa> linhas = r.Linhas();
    ASSERT_EQ(linhas.size(), 4u);

    EXPECT_EQ(linhas[0].situacao, "FALHA: Não consegui acessar o servidor na nuvem ! (conexão recusada)");

    const summary::LinhaEmpresa& loja = linhas[1];
    EXPECT_EQ(loja.situacao, kSituacaoOk);
    EXPECT_EQ(loja.cupons, 7);
    EXPECT_EQ(loja.cancelados, 0);
    // 1000 + 250 + 500 + 700 + 300 + 100 + 200 = 3050 cents, all under CFOP 5102.
    EXPECT_EQ(loja.centavosVendidos, 3050);
    EXPECT_EQ(loja.porCfop.at("5102"), 3050);
    // Two units: series 900000001 and 900000002.
    EXPECT_EQ(loja.sats, 2);
    // Gaps are counted per unit: unit A runs 1..4 with none, and unit B's 10, 11, 14 lack two
    // numbers; merged by number alone, 5..9 would also look missing.
    EXPECT_EQ(loja.faltantes, 2);  // 12 and 13 of unit B only

    EXPECT_EQ(linhas[2].situacao, kSemDocumentos);
    // A company with no documents gets no folder at all.
    EXPECT_FALSE(fs::exists(pasta.path / kVazia));

    EXPECT_TRUE(linhas[3].situacao.starts_with(kPrefixoFalha)) << linhas[3].situacao;

    // The store's folder: its files, the summary exactly as the summary of
    // those files composes it (CR LF between lines), and the sequences.
    const fs::path loja_pasta = pasta.path / kLoja;
    std::vector<std::string> arquivos;
    for (const auto& nome : nomes) {
        // Each document is saved as its server name plus ".XML", so the expected listing is
        // rebuilt from `nomes`.
        arquivos.push_back((loja_pasta / (nome + ".XML")).string());
        EXPECT_TRUE(fs::is_regular_file(arquivos.back())) << arquivos.back();
    }
    summary::Empresa empresa;
    empresa.cnpj = kLoja;
    empresa.nome = "MERCADO EXEMPLO";
    std::string esperado;
    for (const std::string& linha :
         summary::ResumirArquivos(arquivos, empresa, summary::BrazilianNumberFormat(), progresso)) {
        // Lines are joined with CR LF and no break after the last, which is the layout the run
        // must write.
        esperado += (esperado.empty() ? "" : "\r\n") + linha;
    }
    EXPECT_EQ(Ler(loja_pasta / "Resumo_mar21_08723218000186.txt"), esperado);
    const std::string sequencia = Ler(loja_pasta / "Sequencia_mar21_08723218000186.txt");
    EXPECT_NE(sequencia.find("000012-000013"), std::string::npos) << sequencia;
    // Unit A ends at 4, so a "000005" anywhere would mean the two units' numbers were merged into
    // one sequence.
    EXPECT_EQ(sequencia.find("000005"), std::string::npos) << sequencia;  // no false gap in unit A
}

TEST(BaixarTodas, AStoredDocumentWithoutXmlIsAnEmptyFileAndTheCompanyIsOk) {
    // The download reads it from memory, the company's row from its file: both
    // take it as nothing, neither as a failure.
    Pasta pasta;
    test::FakeRemote remote;
    const sy::SaleSpec venda = Venda(kLoja, "900000001", 1, 1, 1000);
    // The second row has an empty XML: it must still be saved, as a zero-byte file, without being
    // counted as a coupon or failing the company.
    remote.answers[ConsultaDocumentos(kLoja, "2103")] = Documentos(
        kLoja, {sy::MakeSale(venda), ""}, {sy::SaleName(sy::SaleKey(venda)), "CFe-sem-xml-000002"}, {1, 2});
    OpcoesDeTodas opcoes;
    opcoes.mes = "2103";
    opcoes.mmmaa = "mar21";
    opcoes.formato = summary::BrazilianNumberFormat();
    Vista vista;
    NoProgress progresso;
    const ResultadoDoMes r = BaixarTodas({{kLoja, "LOJA", 2}}, pasta.path, opcoes, remote, vista, progresso);
    ASSERT_EQ(r.empresas.size(), 1u);
    EXPECT_EQ(r.empresas[0].reason, Reason::kNone);
    EXPECT_EQ(r.empresas[0].linha.situacao, kSituacaoOk);
    // Only the real sale is counted: one coupon, 1000 cents.
    EXPECT_EQ(r.empresas[0].linha.cupons, 1);
    EXPECT_EQ(r.empresas[0].linha.centavosVendidos, 1000);
    EXPECT_EQ(fs::file_size(pasta.path / kLoja / "CFe-sem-xml-000002.XML"), 0u);
    EXPECT_TRUE(fs::is_regular_file(pasta.path / kLoja / "Sequencia_mar21_08723218000186.txt"));
}

TEST(BaixarTodas, ACnpjThatCannotNameAFolderIsAFailureAndNothingIsWrittenOutside) {
    Pasta pasta;
    test::FakeRemote remote;
    // A CNPJ holding a path step would place the company's folder outside the output root if it
    // were used as is.
    const std::string ruim = "../fora";
    remote.answers[ConsultaDocumentos(ruim, "2103")] =
        Documentos(ruim, {sy::MakeSale(Venda(kLoja, "900000001", 1, 1, 100))}, {"CFe-1"}, {1});
    OpcoesDeTodas opcoes;
    opcoes.mes = "2103";
    opcoes.mmmaa = "mar21";
    Vista vista;
    NoProgress progresso;
    const ResultadoDoMes r =
        BaixarTodas({{ruim, "RUIM", 1}}, pasta.path / "dentro", opcoes, remote, vista, progresso);
    ASSERT_EQ(r.empresas.size(), 1u);
    EXPECT_EQ(r.empresas[0].reason, Reason::kUnsafeName);
    EXPECT_TRUE(r.empresas[0].Falhou());
    const std::string& situacao = r.empresas[0].linha.situacao;
    EXPECT_NE(situacao.find("CNPJ inválido"), std::string::npos) << situacao;
    EXPECT_FALSE(fs::exists(pasta.path / "fora"));
    // The name is refused before any query is sent, although the fake holds an answer ready for
    // it.
    EXPECT_TRUE(remote.sent.empty());
}

TEST(BaixarTodas, AnInterruptedRunMarksTheCompaniesNotStartedWithoutAskingTheServer) {
    Pasta pasta;
    test::FakeRemote remote;
    for (const char* cnpj : {kLoja, kParede}) {
        const sy::SaleSpec venda = Venda(cnpj, "900000001", 1, 1, 100);
        remote.answers[ConsultaDocumentos(cnpj, "2103")] =
            Documentos(cnpj, {sy::MakeSale(venda)}, {sy::SaleName(sy::SaleKey(venda))}, {1});
    }
    OpcoesDeTodas opcoes;
    opcoes.mes = "2103";
    opcoes.mmmaa = "mar21";
    opcoes.formato = summary::BrazilianNumberFormat();
    int perguntas = 0;
    // The counter makes the first call to interrupted() return false and every later call true, so
    // only kLoja gets downloaded.
    opcoes.interrompido = [&perguntas] { return perguntas++ >= 1; };  // after the first company
    Vista vista;
    NoProgress progresso;
    const ResultadoDoMes r =
        BaixarTodas({{kLoja, "LOJA", 1}, {kParede, "PAREDE", 1}, {kVazia, "VAZIA", 0}, {kOutra, "OUTRA", 3}},
                    pasta.path, opcoes, remote, vista, progresso);

    ASSERT_EQ(r.empresas.size(), 4u);
    EXPECT_EQ(r.empresas[0].linha.situacao, kSituacaoOk);
    for (std::size_t i : {1u, 3u}) {
        EXPECT_EQ(r.empresas[i].reason, Reason::kInterrupted);
        EXPECT_EQ(r.empresas[i].linha.situacao, "FALHA: não baixada: download interrompido pelo usuário");
    }
    // kVazia, with a zero count, still ends as having no documents rather than as interrupted, and
    // is not counted in falhas.
    EXPECT_EQ(r.empresas[2].reason, Reason::kNoDocuments);
    EXPECT_EQ(r.empresas[2].linha.situacao, kSemDocumentos);  // nothing to download either way
    EXPECT_EQ(r.falhas, 2u);
    EXPECT_EQ(vista.concluidas.size(), 4u);
    // Interrupted companies are never asked for: only kLoja's query reached the fake.
    EXPECT_EQ(remote.sent, std::vector<std::string>{ConsultaDocumentos(kLoja, "2103")});
    EXPECT_FALSE(fs::exists(pasta.path / kParede));
}

TEST(BaixarTodas, OnRequestEachFolderGetsItsEfdFileFromTheCouponsItHolds) {
    // The whole download runs once per EFD profile, each time in a fresh folder with a fresh fake.
    for (const efd::Perfil perfil : {efd::Perfil::kA, efd::Perfil::kB}) {
        Pasta pasta;
        test::FakeRemote remote;
        std::vector<std::string> xmls;
        std::vector<std::string> nomes;
        std::vector<int> numeros;
        for (int n = 1; n <= 3; ++n) {
            const auto venda = Venda(kLoja, "900000001", n, n, 1000 * n);
            xmls.push_back(sy::MakeSale(venda));
            nomes.push_back(sy::SaleName(sy::SaleKey(venda)));
            numeros.push_back(n);
        }
        remote.answers[ConsultaDocumentos(kLoja, "2103")] = Documentos(kLoja, xmls, nomes, numeros);
        OpcoesDeTodas opcoes;
        opcoes.mes = "2103";
        opcoes.mmmaa = "mar21";
        opcoes.formato = summary::BrazilianNumberFormat();
        // With perfilEfd set, the run also writes an EFD file into each company's folder.
        opcoes.perfilEfd = perfil;
        Vista vista;
        NoProgress progresso;
        const ResultadoDoMes r =
            BaixarTodas({{kLoja, "MERCADO EXEMPLO", 3}}, pasta.path, opcoes, remote, vista, progresso);
        ASSERT_TRUE(r.ok());

        // The file holds what the EFD tab writes from the folder's coupons.
        const std::filesystem::path dir = pasta.path / kLoja;
        // The expected text is built from the coupons found on disk, through the same reading and
        // bookkeeping calls, so the file must come from the folder's own documents.
        std::vector<summary::Cupom> cupons = summary::LerCupons(summary::ListarArquivosXml({dir.string()}));
        efd::Opcoes efdOpcoes;
        efdOpcoes.perfil = perfil;
        efdOpcoes.cnpj = kLoja;
        const std::string esperado = efd::TextoDoArquivo(efd::Escriturar(cupons, {}, efdOpcoes));
        std::ifstream in(dir / efd::NomeArquivoEfd("mar21", kLoja), std::ios::binary);
        std::stringstream lido;
        lido << in.rdbuf();
        EXPECT_EQ(lido.str(), esperado);
        // Each profile writes its own record, |C800| for kA and |C860| for kB, so a run that
        // ignored the profile would fail here.
        EXPECT_NE(esperado.find(perfil == efd::Perfil::kA ? "|C800|" : "|C860|"), std::string::npos);
    }
}

TEST(BaixarTodas, TheSummaryIsNamedAsTheSummaryWindowProposes) {
    EXPECT_EQ(NomeArquivoResumo("mar21", kLoja), "Resumo_mar21_08723218000186.txt");
    // MesAbreviado(2026, 5) gives "mai26", the same three-letter-month-plus-two-digits form as
    // "mar21".
    EXPECT_EQ(NomeArquivoResumo(summary::MesAbreviado(2026, 5), kLoja), "Resumo_mai26_08723218000186.txt");
}

}  // namespace
}  // namespace kqz::download
