// The command line against a real kqz-server: identification, company list,
// download, summary, and the refusals.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cloud/codec/adbs.hpp"
#include "cloud/codec/dataset_list.hpp"
#include "summary/synth/cfe_synth.hpp"
#include "tests/e2e/server_process.hpp"
#include "tests/e2e/test_data.hpp"

namespace kqz::test {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps CR LF, which the summary and line-break checks compare exactly.
std::string Ler(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits on LF only: a final LF adds no empty element, and a CR stays at the end of its line.
std::vector<std::string> Linhas(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A document of the padaria whose name leaves the download's folder.
constexpr const char* kNomeQueSaiDaPasta =
    "INSERT INTO KQZ_SAD (AD_CNPJ, AD_DATA, AD_NUMERO, AD_VALOR, AD_XML) "
    "VALUES ('11222333000181', '2103', '../../fora-000009-VD', 1, '<CFe/>')";

// The test's database in a folder of its own, changed by `sql`: its --db
// value, or an empty text when `sql` failed.
std::string BancoCom(const fs::path& pasta, const char* sql) {
    // The database is created by the server binary in its own folder, then changed with SQLite
    // directly before any server opens it.
    fs::create_directories(pasta);
    const std::string db = CriarBanco(KQZ_SERVER_BINARY, pasta);
    sqlite3* handle = nullptr;
    // A failed open can still allocate a handle, so it is closed before returning the empty text
    // callers check for.
    if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK) {
        sqlite3_close(handle);
        return {};
    }
    char* error = nullptr;
    const bool ok = sqlite3_exec(handle, sql, nullptr, nullptr, &error) == SQLITE_OK;
    if (!ok) {
        // The SQLite message is attached to the running test as a non-fatal failure; it may be
        // null, hence the guard.
        ADD_FAILURE() << (error != nullptr ? error : "");
    }
    sqlite3_free(error);
    sqlite3_close(handle);
    return ok ? db : std::string();
}

// One database and one server are started once for the whole suite, in a folder named by process
// id; tests that need other data start a second server of their own on a copy.
class CommandLine : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("kqz-e2e-cli-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        db_ = CriarBanco(KQZ_SERVER_BINARY, dir_);
        // Held by pointer so the server's lifetime spans the suite, from SetUpTestSuite to the
        // delete in TearDownTestSuite.
        server_ = new ServerProcess(KQZ_SERVER_BINARY, db_, dir_);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        fs::remove_all(dir_);
    }

    // Runs the CLI in the suite folder and appends the shared server's address unless the case
    // passes its own --server, as the refusal cases do with an unreachable one.
    static Saida Kqz(std::vector<std::string> args) {
        args.insert(args.begin(), KQZ_CLI_BINARY);
        if (std::find(args.begin(), args.end(), "--server") == args.end()) {
            args.push_back("--server");
            args.push_back(server_->Url());
        }
        return Executar(args, dir_);
    }

    static fs::path dir_;
    static std::string db_;
    static ServerProcess* server_;
};

fs::path CommandLine::dir_;
std::string CommandLine::db_;
ServerProcess* CommandLine::server_ = nullptr;

TEST_F(CommandLine, CompaniesListsWhatTheEmailSeesWithTheMonthsCounts) {
    const Saida saida = Kqz({"companies", "--email", kEmail, "--month", "2021-03"});
    ASSERT_EQ(saida.status, 0) << saida.err;
    auto lines = Linhas(saida.out);
    // Each line is CNPJ, name and the month's document count separated by tabs; the lines are
    // sorted, so the output order is not relied on.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"11222333000181\tPADARIA SãO JOãO\t4",
                                               "22333444000155\tMERCADO CENTRAL\t1"}));

    // A month with no documents still lists the company, with a count of 0.
    const Saida vazio = Kqz({"companies", "--email", kEmail, "--month", "2021-04"});
    ASSERT_EQ(vazio.status, 0) << vazio.err;
    EXPECT_NE(vazio.out.find("11222333000181\tPADARIA SãO JOãO\t0"), std::string::npos) << vazio.out;

    // The e-mail is taken as the window takes it: trimmed, in lower case.
    const Saida escrito = Kqz({"companies", "--email", " CONTADOR@EXEMPLO.COM.BR ", "--month", "2021-03"});
    ASSERT_EQ(escrito.status, 0) << escrito.err;
    EXPECT_EQ(escrito.out, saida.out);
}

TEST_F(CommandLine, DownloadWritesTheFilesAndPrintsTheSummary) {
    const fs::path out = dir_ / "baixados" / "padaria";
    const fs::path resumo = dir_ / "resumo.txt";
    // --out names the folder for the documents, -o the file that receives the summary.
    const Saida saida = Kqz({"download", "--email", kEmail, "--cnpj", kCnpjPadaria, "--month", "2021-03",
                             "--out", out.string(), "-o", resumo.string()});
    ASSERT_EQ(saida.status, 0) << saida.err;

    std::vector<std::string> expected{"Empresa: 11222333000181 - PADARIA SãO JOãO", ""};
    const auto report = RelatorioEsperado();
    expected.insert(expected.end(), report.begin(), report.end());
    // stdout holds the company header, a blank line, then the report the test data expects.
    EXPECT_EQ(Linhas(saida.out), expected);

    std::string saved;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The saved file holds the same lines joined with CR LF, with no break after the last.
        saved += (i ? "\r\n" : "") + expected[i];
    }
    EXPECT_EQ(Ler(resumo), saved);

    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(out)) {
        files.push_back(entry.path().filename().string());
        const std::string text = Ler(entry.path());
        // Every line break of a document file is CR LF.
        for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) {
            // The i > 0 check keeps the lookback inside the text: a file starting with LF fails
            // here instead of reading before its start.
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << entry.path();
        }
    }
    // Four documents, exactly one of them a cancellation, named CFeCanc...-CA.XML.
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(std::count_if(
                  files.begin(), files.end(),
                  [](const std::string& f) { return f.rfind("CFeCanc", 0) == 0 && f.ends_with("-CA.XML"); }),
              1);
    // The sequence messages go to stderr, apart from the report on stdout.
    EXPECT_NE(saida.err.find("Primeiro CFe...: 000001"), std::string::npos) << saida.err;
    EXPECT_NE(saida.err.find("Falta CFe....: 4 <<<****"), std::string::npos) << saida.err;
    EXPECT_NE(saida.err.find("Ultimo CFe.....: 000005"), std::string::npos) << saida.err;
}

TEST_F(CommandLine, CtrlCWhileWritingStopsAtADocumentAndSaysWhichAreOnDisk) {
    // A month big enough that its files are still being written when the
    // first one appears, for a company of its own.
    const std::string cnpj = "33444555000111";
    const std::string email = "interrompe@exemplo.com.br";
    const fs::path xml = dir_ / "import-grande";
    fs::create_directories(xml);
    summary::synth::MonthSpec spec;
    spec.emitter.cnpj = cnpj;
    // 3000 coupons keep the download writing long enough for the signal to arrive partway through.
    spec.count = 3000;
    spec.signing = summary::synth::Signing::kRandomFiller;
    int documentos = 0;
    summary::synth::GenerateMonth(spec, [&](summary::synth::Document&& d) {
        Escrever(xml / (d.name + ".xml"), d.xml);
        ++documentos;
    });
    // The company, a user who sees it and the generated month go into the shared database through
    // the server's admin commands.
    Admin(KQZ_SERVER_BINARY, db_, {"company", "add", cnpj, "Loja Grande"}, dir_);
    Admin(KQZ_SERVER_BINARY, db_, {"user", "add", email, cnpj}, dir_);
    Admin(KQZ_SERVER_BINARY, db_, {"import", xml.string()}, dir_);

    const fs::path out = dir_ / "interrompido";
    fs::create_directories(out);
    // The output folder is watched, so the signal is sent as soon as the first finished document
    // appears rather than after a guessed delay.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // A document takes its name by a link (a file written unnamed) or by a
    // rename (a temporary one): either way a name ending in .XML appears.
    ASSERT_GE(inotify_add_watch(watch, out.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    // Started in the background with stdout and stderr sent to files, which are read after waiting
    // for it.
    const pid_t kqz = Iniciar({KQZ_CLI_BINARY, "download", "--email", email, "--cnpj", cnpj, "--month",
                               "2021-03", "--out", out.string(), "--server", server_->Url()},
                              dir_ / "int-out.txt", dir_ / "int-err.txt");
    // The first document under its name: the writing has begun.
    bool primeiro = false;
    while (!primeiro) {
        // The buffer is aligned for inotify_event because events are read in place by casting into
        // it.
        alignas(inotify_event) char eventos[4096];
        const ssize_t lido = read(watch, eventos, sizeof eventos);
        ASSERT_GT(lido, 0);
        // Events vary in length: each is the fixed header plus e->len bytes of name, so the offset
        // advances by both.
        for (ssize_t at = 0; at < lido;) {
            const auto* e = reinterpret_cast<const inotify_event*>(eventos + at);
            const std::string nome = e->len > 0 ? e->name : "";
            // A name starting with a dot is not taken as a finished document.
            primeiro = primeiro || (nome.ends_with(".XML") && !nome.starts_with("."));
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    close(watch);
    // SIGINT is what Ctrl-C sends; waitpid reaps the child so its status can be read.
    kill(kqz, SIGINT);
    int status = 0;
    waitpid(kqz, &status, 0);
    const std::string err = Ler(dir_ / "int-err.txt");
    // The program must catch the signal and exit on its own; if the signal killed it, this fails
    // and prints which signal did.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ": "
                                   << err;
    // 130 is 128 plus SIGINT's number 2, the usual shell code for a Ctrl-C exit, here returned by
    // a normal exit.
    EXPECT_EQ(WEXITSTATUS(status), 130) << err;
    EXPECT_EQ(Ler(dir_ / "int-out.txt"), "");  // no summary of a partial month

    // Every file there is complete, none is a temporary, and the message counts them.
    std::size_t arquivos = 0;
    for (const auto& entry : fs::directory_iterator(out)) {
        const std::string nome = entry.path().filename().string();
        ASSERT_TRUE(nome.ends_with(".XML")) << nome;
        const std::string text = Ler(entry.path());
        // Each file ends with its closing root tag, so no document on disk was cut short.
        EXPECT_TRUE(text.ends_with("</CFe>") || text.ends_with("</CFeCanc>")) << nome;
        ++arquivos;
    }
    EXPECT_GT(arquivos, 0u);
    // More than none and fewer than all: the signal arrived mid-run.
    EXPECT_LT(arquivos, static_cast<std::size_t>(documentos));
    // The message must give the exact number of files on disk, the month's total and the folder.
    EXPECT_NE(err.find("download interrompido pelo usuário (" + std::to_string(arquivos) + " de " +
                       std::to_string(documentos) + " documento(s) gravado(s) em " + out.string()),
              std::string::npos)
        << err;
}

TEST_F(CommandLine, RefusesWithAClearMessageAndANonZeroExit) {
    // A JSON test file that holds no certificate, so loading it through --ca fails.
    const std::string kNoCertificate = KQZ_TEST_DATA "/cloud/datasets_plain_object.json";
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"download", "--email", kEmail, "--cnpj", "99999999000199", "--month", "2021-03"},
         "não está entre as empresas"},
        {{"download", "--email", kEmail, "--cnpj", kCnpjPadaria, "--month", "2021-02"},
         "Nenhum arquivo encontrado !"},
        {{"companies", "--email", "ninguem@exemplo.com.br"}, "Email não localizado !"},
        {{"companies", "--email", "x@a.b"}, "Email inválido !"},
        {{"companies", "--email", kEmail, "--month", "2021-13"}, "mês inválido"},
        {{"companies", "--email", kEmail, "--server", "http://127.0.0.1:1"},
         "Não consegui acessar o servidor na nuvem !"},
        // --ca reaches the connection before and after the command's name.
        {{"--ca", kNoCertificate, "companies", "--email", kEmail},
         "não consegui ler certificados de autoridade"},
        {{"companies", "--email", kEmail, "--ca", kNoCertificate},
         "não consegui ler certificados de autoridade"},
    };
    for (const Case& c : cases) {
        const Saida saida = Kqz(c.args);
        // Any non-zero status passes; the message on stderr is what tells the cases apart.
        EXPECT_NE(saida.status, 0) << c.args[0] << ' ' << c.message;
        EXPECT_NE(saida.err.find(c.message), std::string::npos) << saida.err;
    }
}

TEST_F(CommandLine, AnInvalidCommandLineExitsWithTwoAndHelpWithZero) {
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--help"}, 0},
        {{"download", "--help"}, 0},
        {{"--opcao-que-nao-existe"}, 2},
        {{}, 2},                                       // no command
        {{"companies", "--month", "2021-03"}, 2},      // no e-mail
        {{"efd", "--perfil", "Z", KQZ_TEST_DATA}, 2},  // no such profile
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), KQZ_CLI_BINARY);
        // Executar is called directly, so no --server is appended; the status alone separates help
        // (0) from usage errors (2).
        const Saida saida = Executar(args, dir_);
        EXPECT_EQ(saida.status, c.status) << (c.args.empty() ? "(nothing)" : c.args[0]) << ' ' << saida.err;
    }
}

TEST_F(CommandLine, SummaryOfANumberThatIsNoCouponNumberStillPrintsTheReport) {
    // 2,000,000 is no coupon number: the gap to it is listed up to the
    // report's bound, the rest counted, and the user told once.
    const fs::path pasta = dir_ / "fora-da-faixa";
    fs::create_directories(pasta);
    // The number is inserted as text, so a value outside the coupon range can be written.
    auto venda = [](const std::string& numero) {
        return "<CFe><infCFe><ide><nCFe>" + numero +
               "</nCFe><dEmi>20210319</dEmi></ide><det nItem=\"1\"><prod><CFOP>5102</CFOP></prod>"
               "<imposto><vItem>1.00</vItem></imposto></det><total><vCFe>1.00</vCFe></total>"
               "<pgto><MP><cMP>01</cMP><vMP>1.00</vMP></MP></pgto></infCFe></CFe>";
    };
    std::ofstream(pasta / "a.xml", std::ios::binary) << venda("000001");
    std::ofstream(pasta / "b.xml", std::ios::binary) << venda("2000000");

    // summary works on a local folder and is given no server.
    const Saida saida = Executar({KQZ_CLI_BINARY, "summary", pasta.string()}, dir_);
    // Only the first 2000 characters of stderr are shown if this fails.
    ASSERT_EQ(saida.status, 0) << saida.err.substr(0, 2000);
    // The gap up to 2000000 is listed only up to the report's bound; the numbers beyond it are
    // counted in this one line.
    EXPECT_NE(saida.out.find("** FALTAM MAIS 999999 NUMEROS, NAO LISTADOS **"), std::string::npos);
    EXPECT_NE(saida.out.find("SEQUENCIA DE CUPONS"), std::string::npos);
    EXPECT_NE(saida.err.find(
                  "1 CF-e com número fora de 1 a 999999 (não é número de cupom), o primeiro \"2000000\""),
              std::string::npos)
        << saida.err;
    fs::remove_all(pasta);
}

TEST_F(CommandLine, SqlPrintsTabSeparatedColumnsAndEscapesControlCharactersInsideValues) {
    // A version row whose description holds a tab and a terminal escape.
    const fs::path other = dir_ / "sql";
    // char(9) and char(27) put a raw tab and a raw ESC into the stored description.
    const std::string db =
        BancoCom(other,
                 "UPDATE KQZ_SADp SET AP_DESCR = 'a' || char(9) || 'b' || char(27) || '[31m' "
                 "WHERE AP_PARAMETRO = 'P_VERATU'");
    ASSERT_FALSE(db.empty());
    // A second server runs on the changed database, so the shared one keeps its data for the other
    // tests.
    ServerProcess server(KQZ_SERVER_BINARY, db, other);

    const Saida saida = Kqz(
        {"sql", "SELECT AP_CONTEUDO_INT,AP_CONTEUDO_STR,AP_DESCR from KQZ_SADp WHERE AP_PARAMETRO='P_VERATU'",
         "--server", server.Url()});
    ASSERT_EQ(saida.status, 0) << saida.err;
    const auto lines = Linhas(saida.out);
    // A title line, the column names, then the single row.
    ASSERT_EQ(lines.size(), 3u) << saida.out;
    EXPECT_EQ(lines[1], "AP_CONTEUDO_INT\tAP_CONTEUDO_STR\tAP_DESCR");
    // The tab inside the value is printed as \t and the ESC as \x1B, so raw tabs appear only
    // between columns.
    EXPECT_EQ(lines[2], "4\thttps://downloads.exemplo.com.br/kqz.zip\ta\\tb\\x1B[31m");
}

TEST_F(CommandLine, SqlPrintsEveryRowAndTellsAFailedQueryWithTheServersWords) {
    // The companies with documents, as the administrator's identification asks for them.
    const Saida saida =
        Kqz({"sql", "SELECT AD_CNPJ AS AU_CNPJ FROM KQZ_SAD GROUP BY AD_CNPJ ORDER BY AD_CNPJ"});
    ASSERT_EQ(saida.status, 0) << saida.err;
    const auto lines = Linhas(saida.out);
    // The title, the column's name, then the companies in order (the padaria and
    // the mercado first: another test of this suite may add one after them).
    ASSERT_GE(lines.size(), 4u) << saida.out;
    // Only the column name and the first two companies are fixed, since another test may add a
    // company; the rest must only be in order.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4),
              (std::vector<std::string>{"AU_CNPJ", kCnpjPadaria, kCnpjMercado}));
    EXPECT_TRUE(std::is_sorted(lines.begin() + 2, lines.end())) << saida.out;

    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // An unknown table, an unreachable address and an unsupported scheme: each message must carry
    // the server's reason or the address it failed on.
    const Case cases[] = {
        {{"sql", "SELECT * FROM TABELA_QUE_NAO_EXISTE"}, "comando SQL não aceito"},
        {{"sql", "SELECT 1", "--server", "http://127.0.0.1:1"}, "127.0.0.1"},
        {{"sql", "SELECT 1", "--server", "ftp://nada"}, "ftp"},
    };
    for (const Case& c : cases) {
        const Saida falha = Kqz(c.args);
        EXPECT_NE(falha.status, 0) << c.args[1];
        // A failed query prints nothing on stdout.
        EXPECT_EQ(falha.out, "") << c.args[1];
        EXPECT_NE(falha.err.find(c.message), std::string::npos) << falha.err;
    }
}

TEST_F(CommandLine, DecodePrintsASavedAnswerEscapedAndRefusesWhatIsNoTable) {
    const fs::path pasta = dir_ / "decode";
    fs::create_directories(pasta);
    codec::Dataset docs;
    docs.name = "q";
    docs.columns = {{"AD_NUMERO", codec::DataType::WideString, 40}, {"AD_VALOR", codec::DataType::Double}};
    // The second row's value holds an ESC byte, which decode must escape.
    docs.rows = {{std::string("CFe-000001"), 10.5}, {std::string("a\x1B[31mb"), 2.0}};
    codec::Dataset versao;
    versao.name = "v";
    versao.columns = {{"AP_CONTEUDO_INT", codec::DataType::Int64}};
    versao.rows = {{std::int64_t{4}}};
    // One result body with two named datasets, the first dataset again as an adbs stream, a body
    // cut in half and the null result body.
    Escrever(pasta / "resposta.json", codec::WriteResultBody({{"docs", &docs}, {"versao", &versao}}));
    Escrever(pasta / "fluxo.adbs", codec::WriteAdbs(docs));
    const std::string corpo = codec::WriteResultBody({{"docs", &docs}});
    Escrever(pasta / "cortada.json", corpo.substr(0, corpo.size() / 2));
    Escrever(pasta / "nula.json", std::string(codec::kNullResultBody));

    // Both datasets in order; the escape the answer holds never reaches the terminal.
    const Saida resposta = Executar({KQZ_CLI_BINARY, "decode", (pasta / "resposta.json").string()}, dir_);
    ASSERT_EQ(resposta.status, 0) << resposta.err;
    // Each dataset prints as a "# name" line, a tab-separated header and its rows, with a blank
    // line between datasets; 2.0 prints as 2.
    EXPECT_EQ(resposta.out,
              "# docs\nAD_NUMERO\tAD_VALOR\nCFe-000001\t10.5\na\\x1B[31mb\t2\n\n"
              "# versao\nAP_CONTEUDO_INT\n4\n");
    const Saida fluxo = Executar({KQZ_CLI_BINARY, "decode", (pasta / "fluxo.adbs").string()}, dir_);
    ASSERT_EQ(fluxo.status, 0) << fluxo.err;
    EXPECT_NE(fluxo.out.find("CFe-000001\t10.5\na\\x1B[31mb\t2\n"), std::string::npos) << fluxo.out;

    // A cut body, the null result and a missing file all exit with 1, print nothing on stdout and
    // name the file on stderr.
    for (const char* nome : {"cortada.json", "nula.json", "nao-existe.json"}) {
        const std::string arquivo = (pasta / nome).string();
        const Saida falha = Executar({KQZ_CLI_BINARY, "decode", arquivo}, dir_);
        EXPECT_EQ(falha.status, 1) << nome;
        EXPECT_EQ(falha.out, "") << nome;
        EXPECT_NE(falha.err.find(arquivo), std::string::npos) << falha.err;
    }
    fs::remove_all(pasta);
}

TEST_F(CommandLine, TheMonthIsFourDigitsOfAYearFrom2000ADashAndTwoDigits) {
    // Refused before the server is asked: the address below answers nothing.
    for (const char* mes : {"2021-13", "2021-00", "2021-3", "21-03", "2021-003", "+021-03", "2021-+3",
                            "2021- 3", " 2021-3", "2021/03", "1921-03", "0021-03", "2100-01", "2021-03x"}) {
        // Every command that takes --month must refuse the same way, the all-companies download
        // included.
        for (const std::vector<std::string>& comando : {std::vector<std::string>{"companies"},
                                                        {"download", "--cnpj", kCnpjPadaria},
                                                        {"download", "--all", "--out", "todas"}}) {
            std::vector<std::string> args = comando;
            // The address answers nothing, so a month that got past the check would fail with a
            // different message, which the search below would catch.
            args.insert(args.end(), {"--email", kEmail, "--month", mes, "--server", "http://127.0.0.1:1"});
            const Saida saida = Kqz(args);
            EXPECT_NE(saida.status, 0) << comando.back() << " " << mes;
            EXPECT_NE(saida.err.find("mês inválido: \"" + std::string(mes) + "\""), std::string::npos)
                << comando.back() << " " << mes << ": " << saida.err;
        }
    }
    // The first and last months the server's "yyMM" can name.
    for (const char* mes : {"2000-01", "2099-12"}) {
        const Saida saida = Kqz({"companies", "--email", kEmail, "--month", mes});
        ASSERT_EQ(saida.status, 0) << mes << ": " << saida.err;
        EXPECT_NE(saida.out.find("11222333000181\tPADARIA SãO JOãO\t0"), std::string::npos) << saida.out;
    }
}

TEST_F(CommandLine, ANameFromTheServerThatLeavesTheFolderIsRefusedBeforeAnythingIsWritten) {
    // A second database whose documents table holds a hostile name.
    const fs::path other = dir_ / "hostil";
    // The added document's AD_NUMERO climbs two folders up from the output folder.
    const std::string db = BancoCom(other, kNomeQueSaiDaPasta);
    ASSERT_FALSE(db.empty());
    ServerProcess server(KQZ_SERVER_BINARY, db, other);

    // out is two levels below `other`, so the name's "../../" would land in `other` itself, where
    // the test looks for the file.
    const fs::path out = other / "a" / "b";
    const Saida saida = Kqz({"download", "--email", kEmail, "--cnpj", kCnpjPadaria, "--month", "2021-03",
                             "--out", out.string(), "--server", server.Url()});
    EXPECT_NE(saida.status, 0);
    EXPECT_NE(saida.err.find("Nome de arquivo inválido recebido do servidor"), std::string::npos)
        << saida.err;
    // Not even the output folder is created, since the names are checked before writing starts.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(other / "fora-000009-VD.XML"));
}

TEST_F(CommandLine, DownloadAllPutsEveryCompanyInItsFolderAndPrintsTheMonthsTable) {
    const fs::path out = dir_ / "todas";
    const fs::path planilha = dir_ / "empresas.xlsx";
    // --all saves every company the e-mail sees into one folder per CNPJ under --out, and --xlsx
    // also writes the table as a spreadsheet.
    const Saida saida = Kqz({"download", "--all", "--email", kEmail, "--month", "2021-03", "--out",
                             out.string(), "--xlsx", planilha.string()});
    ASSERT_EQ(saida.status, 0) << saida.err;

    // The summary of each company as the single download saves it.
    std::vector<std::string> expected{"Empresa: 11222333000181 - PADARIA SãO JOãO", ""};
    const auto report = RelatorioEsperado();
    expected.insert(expected.end(), report.begin(), report.end());
    std::string saved;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        saved += (i ? "\r\n" : "") + expected[i];
    }
    EXPECT_EQ(Ler(out / kCnpjPadaria / "Resumo_mar21_11222333000181.txt"), saved);
    EXPECT_TRUE(fs::is_regular_file(out / kCnpjPadaria / "Sequencia_mar21_11222333000181.txt"));
    EXPECT_TRUE(fs::is_regular_file(out / kCnpjMercado / "Resumo_mar21_22333444000155.txt"));
    std::size_t xmls = 0;
    for (const auto& entry : fs::directory_iterator(out / kCnpjPadaria)) {
        xmls += entry.path().extension() == ".XML" ? 1U : 0U;
    }
    // Only the documents count here; the summary and sequence files end in .txt.
    EXPECT_EQ(xmls, 4u);

    // The table: a header and one row per company, each succeeded; the
    // padaria sold 10.00 + 30.00 + 5.90 + 1234.56 (000002 was cancelled).
    const auto lines = Linhas(saida.out);
    ASSERT_EQ(lines.size(), 3u) << saida.out;
    EXPECT_EQ(lines[0].rfind("CNPJ;", 0), 0u) << lines[0];
    const auto padaria = std::find_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.rfind(kCnpjPadaria, 0) == 0; });
    ASSERT_NE(padaria, lines.end()) << saida.out;
    // 10.00 + 30.00 + 5.90 + 1234.56 = 1280.46, printed with a decimal comma between semicolons.
    EXPECT_NE(padaria->find(";1280,46;"), std::string::npos) << *padaria;
    EXPECT_TRUE(padaria->ends_with(";OK")) << *padaria;
    // An xlsx file is a ZIP archive, and ZIP files begin with the bytes "PK".
    EXPECT_EQ(Ler(planilha).rfind("PK", 0), 0u);
}

TEST_F(CommandLine, DownloadAllRecordsAFailedCompanyAndGoesOnWithTheNext) {
    // A database where the padaria's documents hold a name that leaves the folder.
    const fs::path other = dir_ / "hostil-todas";
    const std::string db = BancoCom(other, kNomeQueSaiDaPasta);
    ASSERT_FALSE(db.empty());
    ServerProcess server(KQZ_SERVER_BINARY, db, other);

    const fs::path out = other / "todas";
    const Saida saida = Kqz({"download", "--all", "--email", kEmail, "--month", "2021-03", "--out",
                             out.string(), "--server", server.Url()});
    // Exit status 1 when any company fails, even though the others finished.
    EXPECT_EQ(saida.status, 1) << saida.err;
    // One line on stderr for the failed company, none for the other.
    EXPECT_NE(saida.err.find("11222333000181 - PADARIA SãO JOãO: FALHA: Nome de arquivo inválido"),
              std::string::npos)
        << saida.err;
    // A company that succeeds puts nothing on stderr.
    EXPECT_EQ(saida.err.find(kCnpjMercado), std::string::npos) << saida.err;
    // The other company is still downloaded: it gets its summary file and its row in the table.
    EXPECT_TRUE(fs::is_regular_file(out / kCnpjMercado / "Resumo_mar21_22333444000155.txt"));
    EXPECT_FALSE(fs::exists(other / "fora-000009-VD.XML"));
    EXPECT_NE(saida.out.find("22333444000155;MERCADO CENTRAL;1;0;9,90;"), std::string::npos) << saida.out;
}

}  // namespace
}  // namespace kqz::test
