/*
 * Tests the download jobs against FakeRemote. Identificar turns the email field into one user
 * query and a list of CNPJs. ListarEmpresas fills a listing with companies and their document
 * counts. BaixarDocumentos writes each document to a folder, reads it into summary tables and logs
 * the gaps in coupon numbers. Lista, Baixar and Passos record what the views and the progress sink
 * receive, so tests compare whole sequences. Cenario bundles the canned server, a per-test folder
 * and the tables, and the document tests repeat each case over kChegadas because files are written
 * at different moments in each delivery.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/platform/paths.hpp"
#include "common/progress.hpp"
#include "download/documentos.hpp"
#include "download/empresas.hpp"
#include "download/identificacao.hpp"
#include "download/queries.hpp"
#include "summary/cupom.hpp"
#include "summary/cupons_do_mes.hpp"
#include "summary/tables.hpp"
#include "tests/download/fake_remote.hpp"

namespace kqz::download {
namespace {

using test::Coluna;
using test::FakeRemote;
namespace fs = std::filesystem;

TEST(Identificar, CasesOfTheEmailField) {
    // Defaults describe a successful, not ignored result with no list, log visibility unchanged
    // and no query sent; each case overrides only what differs.
    struct Case {
        const char* campo;
        bool ignorada = false;
        Reason reason = Reason::kNone;
        const char* mensagem = "";
        bool limpar = false;
        std::vector<std::string> cnpjs = {};  // empty with listaNova=false: list kept
        bool listaNova = false;
        int mostrarLog = -1;             // -1 unchanged, 0 hidden, 1 shown
        const char* consulta = nullptr;  // expected SQL, nullptr: none sent
        const char* serverError = "";
    };
    // Duplicated CNPJs ("111" twice) are expected back as sent, so the list is not deduplicated;
    // the uppercase ADMIN address still selects the administrator query.
    const Case cases[] = {
        {.campo = "   ", .ignorada = true},
        {.campo = "x@a.b",
         .reason = Reason::kInvalidEmail,
         .mensagem = kEmailInvalido,
         .limpar = true,
         .mostrarLog = 0},
        {.campo = "contador@exemplo.com.br",
         .cnpjs = {"111", "222", "111"},
         .listaNova = true,
         .mostrarLog = 0,
         .consulta = "SELECT * FROM KQZ_SADu WHERE AU_EMAIL ='contador@exemplo.com.br'"},
        {.campo = "ADMIN@kqz.com.br",
         .cnpjs = {"111", "333"},
         .listaNova = true,
         .mostrarLog = 1,
         .consulta = "SELECT AD_CNPJ AS AU_CNPJ FROM KQZ_SAD GROUP BY AD_CNPJ ORDER BY AD_CNPJ"},
        // With a blank in front the administrator is queried as an ordinary user
        // (the blank inside the quotes), and still sees the log memo.
        {.campo = " admin@kqz.com.br",
         .cnpjs = {"444"},
         .listaNova = true,
         .mostrarLog = 1,
         .consulta = "SELECT * FROM KQZ_SADu WHERE AU_EMAIL =' admin@kqz.com.br'"},
        {.campo = "ninguem@exemplo.com.br",
         .reason = Reason::kEmailNotFound,
         .mensagem = kEmailNaoLocalizado,
         .limpar = true,
         .mostrarLog = 0,
         .consulta = "SELECT * FROM KQZ_SADu WHERE AU_EMAIL ='ninguem@exemplo.com.br'"},
        // The server's own words travel beside the message, never inside it.
        {.campo = "fora@do.ar",
         .reason = Reason::kServerFailure,
         .mensagem = kFalhaNoServidor,
         .consulta = "SELECT * FROM KQZ_SADu WHERE AU_EMAIL ='fora@do.ar'",
         .serverError = "conexão recusada"},
    };
    FakeRemote remote;
    remote.answers[ConsultaUsuarios("contador@exemplo.com.br")] = Coluna("AU_CNPJ", {"111", "222", "111"});
    remote.answers[ConsultaUsuariosAdministrador()] = Coluna("AU_CNPJ", {"111", "333"});
    remote.answers[ConsultaUsuarios(" admin@kqz.com.br")] = Coluna("AU_CNPJ", {"444"});
    // An empty answer is what makes this user "not found", as opposed to a query that fails.
    remote.answers[ConsultaUsuarios("ninguem@exemplo.com.br")] = Coluna("AU_CNPJ", {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.campo);
        // Cleared each round so only this case's queries are compared.
        remote.sent.clear();
        cloud::MemTable usuarios;
        const Identificacao r = Identificar(c.campo, remote, usuarios);
        EXPECT_EQ(r.ignorada, c.ignorada);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.ok(), c.reason == Reason::kNone);
        EXPECT_EQ(r.mensagem, c.mensagem);
        EXPECT_EQ(r.serverError, c.serverError);
        EXPECT_EQ(r.limparCampo, c.limpar);
        EXPECT_EQ(r.cnpjs.has_value(), c.listaNova);
        if (r.cnpjs) {
            EXPECT_EQ(*r.cnpjs, c.cnpjs);
        }
        // Folds the optional flag into -1, 0 or 1 to match mostrarLog.
        EXPECT_EQ(r.mostrarLog.has_value() ? (*r.mostrarLog ? 1 : 0) : -1, c.mostrarLog);
        EXPECT_EQ(remote.sent,
                  c.consulta ? std::vector<std::string>{c.consulta} : std::vector<std::string>{});
    }
}

// Records what the listing shows.
class Lista final : public VistaDaListagem {
  public:
    std::vector<EmpresaListada> itens;
    std::vector<std::string> log;
    bool avisoVisivel = false;
    void MostrarAviso(const std::string&) override { avisoVisivel = true; }
    void EsconderAviso() override { avisoVisivel = false; }
    void IniciarLista() override { itens.clear(); }
    void AdicionarEmpresa(const EmpresaListada& e) override { itens.push_back(e); }
    void ConcluirLista() override {}
    void DefinirLog(const std::string& text) override { log = {text}; }
    void AdicionarLog(const std::string& line) override { log.push_back(line); }
};

// Rows are (fantasy name, CNPJ), matching the column order M00_FANT then M00_CNPJ.
codec::Dataset Empresas(const std::vector<std::pair<std::string, std::string>>& rows) {
    codec::Dataset ds = test::Tabela({test::Texto("M00_FANT"), test::Texto("M00_CNPJ")});
    for (const auto& [fant, cnpj] : rows) {
        ds.rows.push_back({fant, cnpj});
    }
    return ds;
}

// One row, one Int64 column holding the count for a company and period.
codec::Dataset Quantidade(std::int64_t n) {
    return test::Tabela({test::Inteiro("QuantidadeDeRegistros")}, {{n}});
}

TEST(ListarEmpresas, FillsTheItemsAndTheLog) {
    FakeRemote remote;
    const std::vector<std::string> cnpjs{"111", "222", "333"};
    remote.answers[ConsultaEmpresas(cnpjs)] =
        Empresas({{"padaria são joão", "111"}, {"Mercado", "222"}, {"Vazia", "333"}});
    remote.answers[ConsultaQuantidade("111", "2103")] = Quantidade(1);
    remote.answers[ConsultaQuantidade("222", "2103")] = Quantidade(12);
    remote.answers[ConsultaQuantidade("333", "2103")] = Quantidade(0);

    // Both the administrator and an ordinary user get the same three items; only the log differs.
    for (const std::string email : {"admin@kqz.com.br", "contador@exemplo.com.br"}) {
        SCOPED_TRACE(email);
        cloud::MemTable empresas, arquivos;
        Lista vista;
        NoProgress progresso;
        ASSERT_TRUE(ListarEmpresas(email, cnpjs, "2103", remote, empresas, arquivos, vista, progresso).ok());
        ASSERT_EQ(vista.itens.size(), 3u);
        // Only ASCII letters are uppercased: "são joão" becomes "SãO JOãO".
        EXPECT_EQ(vista.itens[0].Text1, "PADARIA SãO JOãO");
        // One document is "1 XML", twelve are "12 XMLs", and zero leaves the text empty.
        EXPECT_EQ(vista.itens[0].Text6, "1 XML");
        EXPECT_EQ(vista.itens[1].Text6, "12 XMLs");
        EXPECT_EQ(vista.itens[2].Text6, "");
        EXPECT_EQ(vista.itens[2].Text3 + vista.itens[2].Text4 + vista.itens[2].Text7,
                  "Empresa: CNPJ: Ver detalhes");
        const std::vector<std::string> adminLog{"Quantidade de empresas: 3", "111-padaria são joão",
                                                "222-Mercado", "333-Vazia"};
        // The administrator's log adds one "CNPJ-name" line per company with the name as received;
        // other users see only the count line.
        EXPECT_EQ(vista.log, email == std::string("admin@kqz.com.br")
                                 ? adminLog
                                 : std::vector<std::string>{"Quantidade de empresas: 3"});
        EXPECT_FALSE(vista.avisoVisivel);
    }
}

TEST(ListarEmpresas, RefusesABlankEmailAndStopsOnAServerFailure) {
    FakeRemote remote;
    cloud::MemTable empresas, arquivos;
    Lista vista;
    NoProgress progresso;
    // A blank email is refused before any query is sent.
    const Listagem semEmail = ListarEmpresas("  ", {}, "2103", remote, empresas, arquivos, vista, progresso);
    EXPECT_EQ(semEmail.reason, Reason::kNoEmail);
    EXPECT_EQ(semEmail.mensagem, kInformeEmail);
    EXPECT_TRUE(remote.sent.empty());

    // The companies answer, a count does not: the listing stops with the server
    // message instead of showing the previous company's count.
    remote.answers[ConsultaEmpresas({"111", "222"})] = Empresas({{"A", "111"}, {"B", "222"}});
    // Only the first company's count is answered, so the listing ends after one item with the
    // server's words appended in parentheses by MensagemDetalhada.
    remote.answers[ConsultaQuantidade("111", "2103")] = Quantidade(5);
    const Listagem r =
        ListarEmpresas("a@bc.de", {"111", "222"}, "2103", remote, empresas, arquivos, vista, progresso);
    EXPECT_EQ(r.reason, Reason::kServerFailure);
    EXPECT_EQ(r.MensagemDetalhada(), std::string(kFalhaNoServidor) + " (conexão recusada)");
    ASSERT_EQ(vista.itens.size(), 1u);
    EXPECT_EQ(vista.itens[0].Text6, "5 XMLs");
    EXPECT_FALSE(vista.avisoVisivel);
}

// Records what the download shows.
class Baixar final : public VistaDoDownload {
  public:
    std::vector<std::string> log;
    std::string aviso;
    void MostrarAviso(const std::string& text) override { aviso = text; }
    void EsconderAviso() override {}
    void LimparLog() override { log.clear(); }
    void AdicionarLog(const std::string& line) override { log.push_back(line); }
};

// Records the order of the progress calls.
class Passos final : public ProgressSink {
  public:
    std::vector<std::string> chamadas;
    void SetText(const std::string&) override { chamadas.emplace_back("SetText"); }
    void SetMax(double) override { chamadas.emplace_back("SetMax"); }
    void SetValue(double) override { chamadas.emplace_back("SetValue"); }
    void Pump() override { chamadas.emplace_back("Pump"); }
};

// A minimal coupon with LF line breaks, where item, total and payment all equal valor; the written
// file turns each LF into CR LF and drops the final one.
std::string Venda(const std::string& numero, const char* valor) {
    return "<?xml version=\"1.0\"?>\n<CFe><infCFe><ide><nCFe>" + numero +
           "</nCFe><dEmi>20210319</dEmi></ide>\n<det "
           "nItem=\"1\"><prod><CFOP>5102</CFOP></prod><imposto><vItem>" +
           valor + "</vItem></imposto></det><total><vCFe>" + valor +
           "</vCFe></total><pgto><MP><cMP>01</cMP><vMP>" + valor + "</vMP></MP></pgto></infCFe></CFe>\n";
}

// Each tuple is (file name, XML, coupon number); every row has CNPJ 111, period 2103 and value
// 1.5.
codec::Dataset Documentos(const std::vector<std::tuple<std::string, std::string, std::string>>& rows) {
    codec::Dataset ds = test::Tabela(
        {test::Texto("AD_CNPJ"), test::Texto("AD_DATA"), test::Texto("AD_NUMERO"),
         test::Col("AD_VALOR", codec::DataType::Double), test::Memo("AD_XML"), test::Texto("X_NUMERO")});
    for (const auto& [numero, xml, x] : rows) {
        ds.rows.push_back({std::string("111"), std::string("2103"), numero, 1.5, xml, x});
    }
    return ds;
}

// Everything one download needs: the canned server, a folder that is removed
// afterwards, and the tables and views it fills.
struct Cenario {
    FakeRemote remote;
    // The pid and test name keep parallel runs and tests apart; the folder is removed both before
    // the download and in the destructor.
    fs::path pasta =
        fs::temp_directory_path() / ("kqz-jobs-" + std::to_string(::getpid()) + "-" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    cloud::MemTable arquivos;
    ListaDeDocumentos lista;
    summary::SummaryTables tabelas;
    Baixar vista;
    Passos progresso;

    explicit Cenario(std::optional<codec::Dataset> answer,
                     FakeRemote::Chegada chegada = FakeRemote::Chegada::kInteira) {
        fs::remove_all(pasta);
        remote.chegada = chegada;
        // Without an answer the documents query fails, as an unreachable server would.
        if (answer) {
            remote.answers[ConsultaDocumentos("111", "2103")] = std::move(*answer);
        }
    }
    ~Cenario() { fs::remove_all(pasta); }

    // No coupons are asked for; the written paths go to caminhos for the tests to check.
    Download Executar(const fs::path& destino) {
        return BaixarDocumentos("111", "2103", destino, remote, arquivos, lista, tabelas, vista, progresso,
                                nullptr, &caminhos);
    }
    std::vector<std::string> caminhos;  // the files the last download gave
};

std::string Ler(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The ways the documents answer can come: whole, then read twice; while it
// arrives, in one pass; while it arrives but not confirmed, then read again.
const FakeRemote::Chegada kChegadas[] = {FakeRemote::Chegada::kInteira, FakeRemote::Chegada::kAoChegar,
                                         FakeRemote::Chegada::kNaoConfirmada};

// Labels for SCOPED_TRACE; the final return is reached only for a value outside the three
// enumerators.
const char* Nome(FakeRemote::Chegada chegada) {
    switch (chegada) {
        case FakeRemote::Chegada::kInteira:
            return "whole";
        case FakeRemote::Chegada::kAoChegar:
            return "while arriving";
        case FakeRemote::Chegada::kNaoConfirmada:
            return "while arriving, not confirmed";
    }
    return "";
}

TEST(BaixarDocumentos, WritesEveryFileReadsItAndLogsTheSequence) {
    for (const auto chegada : kChegadas) {
        SCOPED_TRACE(Nome(chegada));
        // Four rows but three names give 4 documents, 3 files and 1 repeated name; the antecipadas
        // rows are used only when the answer is not confirmed, and none of their names or contents
        // may reach the folder.
        Cenario c(
            Documentos({
                {"CFe1-000001", Venda("000001", "10.00"), "000001"},
                {"CFe1-000002", Venda("000002", "2.50"), "000002"},
                {"CFe1-000005", Venda("000005", "7.00"), "000005"},
                {"CFe1-000005", Venda("000005", "7.00"), "000005"},  // same name: replaces, both are read
            }),
            chegada);
        // Decoded against the wrong dictionary: other names, other numbers.
        c.remote.antecipadas = Documentos({{"CFe9-000007", Venda("000007", "1.00"), "000007"},
                                           {"CFe1-000002", Venda("000009", "9.00"), "000009"}});
        const fs::path destino = c.pasta / "a" / "b";  // parents are created
        const Download r = c.Executar(destino);

        ASSERT_TRUE(r.ok()) << r.mensagem;
        EXPECT_EQ(r.quantidade, 4u);
        EXPECT_EQ(r.arquivos, 3u);
        EXPECT_EQ(r.nomesRepetidos, 1u);
        EXPECT_EQ(c.caminhos, (std::vector<std::string>{platform::Utf8Of(destino / "CFe1-000001.XML"),
                                                        platform::Utf8Of(destino / "CFe1-000002.XML"),
                                                        platform::Utf8Of(destino / "CFe1-000005.XML")}));
        // 000001, 000002 and 000005 leave 3 and 4 missing; the repeated 000005 adds no gap.
        EXPECT_EQ(c.vista.log,
                  (std::vector<std::string>{"Primeiro CFe...: 000001", "Falta CFe....: 3 <<<****",
                                            "Falta CFe....: 4 <<<****", "Ultimo CFe.....: 000005"}));
        // The warning counts rows, 4 of 4, not files.
        EXPECT_EQ(c.vista.aviso, "Baixando 4/4");
        EXPECT_EQ(fs::directory_iterator(destino)->path().extension(), ".XML");
        // The file for 000002 holds the real answer's XML with CR LF breaks and no final break,
        // not the unconfirmed row of the same name.
        EXPECT_EQ(
            Ler(destino / "CFe1-000002.XML"),
            "<?xml version=\"1.0\"?>\r\n<CFe><infCFe><ide><nCFe>000002</nCFe><dEmi>20210319</dEmi></ide>\r\n"
            "<det nItem=\"1\"><prod><CFOP>5102</CFOP></prod><imposto><vItem>2.50</vItem></imposto></det>"
            "<total><vCFe>2.50</vCFe></total><pgto><MP><cMP>01</cMP><vMP>2.50</vMP></MP></pgto></infCFe></"
            "CFe>");
        // The repeated name is still read, so the table and the list both hold 4 entries.
        EXPECT_EQ(c.tabelas.memTable_Docto.RecordCount(), 4u);
        EXPECT_EQ(c.lista.ListView_ArquivosXML.size(), 4u);
        EXPECT_EQ(c.lista.ListView_ArquivosXML[0].Text1, "CFe1-000001");
        // Memo1 shows the last document's XML as received, with LF breaks untouched.
        EXPECT_EQ(c.lista.Memo1, Venda("000005", "7.00"));
        // Only the answer's documents are in the folder.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(destino)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"CFe1-000001.XML", "CFe1-000002.XML", "CFe1-000005.XML"}));
        // In the whole delivery the listing pass pumps once per document, 4 times, before SetMax.
        if (chegada == FakeRemote::Chegada::kInteira) {
            // The pass that lists the documents, before the bar gets its maximum,
            // lets the window paint at every document too.
            const auto setMax = std::find(c.progresso.chamadas.begin(), c.progresso.chamadas.end(), "SetMax");
            ASSERT_NE(setMax, c.progresso.chamadas.end());
            EXPECT_EQ(std::count(c.progresso.chamadas.begin(), setMax, "Pump"), 4);
        }
    }
}

TEST(BaixarDocumentos, GivesTheCouponsOfTheFilesItWroteFromItsOwnReading) {
    for (const auto chegada : kChegadas) {
        SCOPED_TRACE(Nome(chegada));
        Cenario c(Documentos({
                      {"CFe1-000001", Venda("000001", "10.00"), "000001"},
                      {"CFe1-000002", Venda("000002", "2.50"), "000002"},
                      {"CFe1-000001", Venda("000001", "99.00"), "000001"},  // the file keeps this one
                      {"CFe1-000003", "", "000003"},                        // an empty file: no coupon
                  }),
                  chegada);
        // Rows of a pass that is thrown away give no coupon.
        c.remote.antecipadas = Documentos({{"CFe9-000007", Venda("000007", "1.00"), "000007"}});
        // Coupons come only from files that were written, in the order each file first appears,
        // and each file gives the coupon of its last write: the third row replaces the first, so
        // cupons[0] has 99.00.
        std::vector<summary::Cupom> cupons;
        std::vector<std::string> caminhos;
        const Download r = BaixarDocumentos("111", "2103", c.pasta, c.remote, c.arquivos, c.lista, c.tabelas,
                                            c.vista, c.progresso, &cupons, &caminhos);
        ASSERT_TRUE(r.ok()) << r.mensagem;

        // What reading the folder's files again would give, and nothing else.
        const std::vector<summary::Cupom> relidos = summary::LerCupons(caminhos);
        // The empty document yields no coupon, so two remain.
        ASSERT_EQ(cupons.size(), 2u);
        ASSERT_EQ(relidos.size(), cupons.size());
        for (std::size_t i = 0; i < cupons.size(); ++i) {
            EXPECT_EQ(cupons[i].arquivo, relidos[i].arquivo);
            EXPECT_EQ(cupons[i].numero, relidos[i].numero);
            EXPECT_EQ(cupons[i].vCFe, relidos[i].vCFe);
            EXPECT_EQ(cupons[i].centavos, relidos[i].centavos);
            EXPECT_EQ(cupons[i].itens.size(), relidos[i].itens.size());
        }
        EXPECT_EQ(cupons[0].arquivo, platform::Utf8Of(c.pasta / "CFe1-000001.XML"));
        EXPECT_EQ(cupons[0].vCFe, "99.00");
        EXPECT_EQ(cupons[1].vCFe, "2.50");
        // The summary tables still have every document the server sent.
        EXPECT_EQ(c.tabelas.memTable_Docto.RecordCount(), 3u);
    }
}

// Every case that names a file defaults to kUnsafeName; an empty answer is kNoDocuments instead.
TEST(BaixarDocumentos, RefusesWithoutWritingAnything) {
    struct Case {
        const char* what;
        codec::Dataset answer;
        std::string mensagem;
        Reason reason = Reason::kUnsafeName;
    };
    const Case cases[] = {
        {"no rows", Documentos({}), kNenhumArquivo, Reason::kNoDocuments},
        {"a name that climbs out of the folder",
         Documentos({{"CFe1-000001", Venda("000001", "1.00"), "000001"},
                     {"../../etc/x", Venda("000002", "1.00"), "000002"}}),
         "Nome de arquivo inválido recebido do servidor (contém \"..\"): \"../../etc/x\" !"},
        {"a separator", Documentos({{"sub/CFe", Venda("000001", "1.00"), "000001"}}),
         "Nome de arquivo inválido recebido do servidor (contém separador de pastas): \"sub/CFe\" !"},
        {"terminal escapes", Documentos({{"CFe\x1B]0;x\x07", Venda("000001", "1.00"), "000001"}}),
         "Nome de arquivo inválido recebido do servidor (contém caractere de controle): "
         "\"CFe\\x1B]0;x\\x07\" !"},
    };
    // Read whole, the answer is checked before anything is written, so the folder is never created
    // and no document is read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cenario cenario(c.answer);
        const Download r = cenario.Executar(cenario.pasta);
        EXPECT_EQ(r.mensagem, c.mensagem);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_FALSE(fs::exists(cenario.pasta));
        EXPECT_EQ(cenario.tabelas.memTable_Docto.RecordCount(), 0u);
        // While the answer arrives, each name is checked before its own file:
        // the documents before a bad name are in the folder, nothing else is.
        Cenario aoChegar(c.answer, FakeRemote::Chegada::kAoChegar);
        // Read while arriving, files are written row by row, so the folder exists only when a good
        // row came before the bad one (antes), and then it holds just that file.
        const Download early = aoChegar.Executar(aoChegar.pasta);
        EXPECT_EQ(early.mensagem, c.mensagem);
        EXPECT_EQ(early.reason, c.reason);
        const bool antes = c.answer.rows.size() > 1;
        EXPECT_EQ(fs::exists(aoChegar.pasta), antes);
        if (antes) {
            EXPECT_EQ(std::distance(fs::directory_iterator(aoChegar.pasta), {}), 1);
            EXPECT_TRUE(fs::exists(aoChegar.pasta / "CFe1-000001.XML"));
        }
    }

    // A server that does not answer: nothing is written either.
    Cenario semResposta(std::nullopt);
    // With no answer, the reason and message are fixed and FakeRemote's own error travels in
    // serverError.
    const Download falha = semResposta.Executar(semResposta.pasta);
    EXPECT_EQ(falha.reason, Reason::kServerFailure);
    EXPECT_EQ(falha.mensagem, kFalhaNoServidor);
    EXPECT_EQ(falha.serverError, "conexão recusada");
    EXPECT_FALSE(fs::exists(semResposta.pasta));
}

TEST(BaixarDocumentos, TheMissingCouponLinesAreBoundedAndNumbersOutOfRangeAreToldOnce) {
    Cenario c(Documentos({
        {"CFe1-000001", Venda("000001", "1.00"), "-99999"},
        {"CFe1-000002", Venda("000002", "1.00"), "999999"},
        {"CFe1-000003", Venda("000003", "1.00"), "1000002"},
    }));
    ASSERT_TRUE(c.Executar(c.pasta).ok());
    // 1,000 listed of the 1,099,997 + 2 missing numbers, then the rest counted,
    // and one line for the two numbers that are not coupon numbers.
    ASSERT_EQ(c.vista.log.size(), 1u + 1000u + 1u + 1u + 1u);
    // There are 1,099,999 missing numbers; log[1000] is the 1,000th, -99998 + 999 = -98999, and
    // the rest are counted as 1,099,999 − 1,000 = 1,098,999.
    EXPECT_EQ(c.vista.log[1], "Falta CFe....: -99998 <<<****");
    EXPECT_EQ(c.vista.log[1000], "Falta CFe....: -98999 <<<****");
    EXPECT_EQ(c.vista.log[1001], "Falta CFe....: mais 1098999 números não listados <<<****");
    // -99999 and 1000002 fall outside 1 to 999999; they share one line, which names the first of
    // them.
    EXPECT_EQ(c.vista.log[1002],
              "Número fora de 1 a 999999 (não é número de CFe): 2 documento(s), o primeiro CFe -99999 "
              "(CFe1-000001)");
    EXPECT_EQ(c.vista.log.back(), "Ultimo CFe.....: 1000002");
}

// The malformed second document is written before it is read, so the error reports 2 of 3 written
// and the third file never appears.
TEST(BaixarDocumentos, ADocumentTheReaderRejectsIsTheLastOneWrittenAndNoTemporaryFileStays) {
    for (const auto chegada : {FakeRemote::Chegada::kInteira, FakeRemote::Chegada::kAoChegar}) {
        SCOPED_TRACE(Nome(chegada));
        Cenario c(Documentos({
                      {"CFe1-000001", Venda("000001", "1.00"), "000001"},
                      {"CFe1-000002", "<CFe><infCFe>", "000002"},
                      {"CFe1-000003", Venda("000003", "1.00"), "000003"},
                  }),
                  chegada);
        try {
            c.Executar(c.pasta);
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("2 de 3 documento(s) gravado(s)"), std::string::npos)
                << e.what();
        }
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(c.pasta)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"CFe1-000001.XML", "CFe1-000002.XML"}));
    }
}

// A coupon number of "00000X" stops the download before its file is written.
TEST(BaixarDocumentos, StopsAtACouponNumberThatIsNotAWholeNumber) {
    Cenario c(Documentos({
        {"CFe1-000001", Venda("000001", "1.00"), "000001"},
        {"CFe1-00000X", Venda("000002", "1.00"), "00000X"},
    }));
    try {
        c.Executar(c.pasta);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // The message names the bad document and says which documents are on disk, up to the last
        // one written.
        EXPECT_NE(std::string(e.what()).find("CFe1-00000X"), std::string::npos) << e.what();
        // It says which documents are on disk.
        EXPECT_NE(std::string(e.what()).find("(1 de 2 documento(s) gravado(s) em " + c.pasta.string() +
                                             ", do primeiro até CFe1-000001)"),
                  std::string::npos)
            << e.what();
    }
    // The document before it was written and read; the bad one was not written.
    EXPECT_TRUE(fs::exists(c.pasta / "CFe1-000001.XML"));
    // Only the first document reached the folder and the summary table.
    EXPECT_FALSE(fs::exists(c.pasta / "CFe1-00000X.XML"));
    EXPECT_EQ(c.tabelas.memTable_Docto.RecordCount(), 1u);
}

}  // namespace
}  // namespace kqz::download
