// kqz-server: the application server of KQZ_BASKO and its administration
// commands.

#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/ascii.hpp"
#include "kqz_version.hpp"
#include "server/admin.hpp"
#include "server/answer_cache.hpp"
#include "server/documents.hpp"
#include "server/server.hpp"
#include "server/storage.hpp"

namespace {

using namespace kqz::server;

// Holds the values of the serve options, or of demo's copy of them, with the defaults a run gets
// when the command line and --config leave them out. Serve turns the KB and MB fields into bytes.
// The prepare command also reads answersDir, answersMb and level from the serve instance when its
// own flags are absent.
struct ServeFlags {
    std::string listen = "127.0.0.1";
    int port = 8080;
    bool allowExecute = false;
    std::vector<std::string> adminFrom;
    std::vector<std::string> trustedProxies;
    std::size_t workers = 8;
    int sessionMinutes = 20;
    std::size_t maxSessions = 10000;
    std::size_t maxBodyKb = 1024;
    std::size_t cacheMb = 256;
    std::size_t maxConnections = 1024;
    std::size_t maxDownloads = 8;
    std::size_t maxHeadKb = 272;
    std::string logFormat = "text";
    std::vector<std::string> metricsFrom;
    std::string tlsCert;
    std::string tlsKey;
    int level = 1;
    std::string answersDir;
    std::size_t answersMb = 2048;
};

// Every subcommand binds the same `db` string, so the one subcommand that parses writes into it.
// Without --db it keeps the "kqz.sqlite" that Run sets.
void AddDb(CLI::App* cmd, std::string& db) {
    cmd->add_option("--db", db, "arquivo SQLite ou URL postgresql://... (padrão: kqz.sqlite na pasta atual)");
}

// Where months' answers are kept, for serve and prepare alike.
void AddAnswersFlags(CLI::App* cmd, std::string& dir, std::size_t& mb) {
    // An empty value is not a folder of its own: AnswersFolder turns it into a path beside an
    // SQLite database, or into no folder with PostgreSQL.
    cmd->add_option(
        "--answers-dir", dir,
        "pasta onde a resposta de um mês baixado fica guardada para o próximo download do mesmo mês, "
        "enquanto nenhum documento dele muda (padrão: <banco>-respostas ao lado do banco SQLite; "
        "com PostgreSQL, nenhuma)");
    // The upper bound is 1024^3 MB. Serve and prepare widen the value to std::uint64_t before
    // shifting it by 20, so even the largest value, 2^50 bytes, fits.
    cmd->add_option("--answers-mb", mb,
                    "MB que as respostas guardadas ocupam no máximo (padrão 2048; 0 = não guardar)")
        ->check(CLI::Range(0, 1024 * 1024 * 1024));
}

// The month before the one of `now` (local time), as the server keeps it:
// "AAMM".
std::string MesAnterior(std::chrono::system_clock::time_point now) {
    // tm_mon counts from 0, so its value read as a 1-based month is already the previous month.
    // Local March 2026 has tm_mon 2 and gives "2602". January has tm_mon 0, which wraps to month
    // 12 of the year before: January 2026 gives "2512".
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    int year = local.tm_year + 1900;
    int month = local.tm_mon;  // 0-11: the previous month, 1-12
    if (month == 0) {
        month = 12;
        --year;
    }
    // Two digits of year and two of month make four characters plus the terminator, well inside 8.
    char text[8];
    std::snprintf(text, sizeof text, "%02d%02d", year % 100, month);
    return text;
}

// The folder of kept answers: the one given, or beside an SQLite database.
std::filesystem::path AnswersFolder(const std::string& db, const std::string& dir) {
    // A folder given on the command line always wins. With PostgreSQL and no folder the result is
    // an empty path, which prepare refuses. An SQLite "kqz.sqlite" gives "kqz.sqlite-respostas".
    if (!dir.empty() || IsPostgresUrl(db))
        return dir;
    return db + "-respostas";
}

// The serve and demo commands both call this, each with its own ServeFlags, so their options are
// declared once and have the same ranges.
void AddServeFlags(CLI::App* cmd, ServeFlags& f) {
    cmd->add_option("--listen", f.listen, "endereço em que escutar (padrão 127.0.0.1)");
    // With 0 the real port is known only after Server::Bind, and that is the port the startup line
    // prints.
    cmd->add_option("--port", f.port, "porta (padrão 8080; 0 = qualquer porta livre)")
        ->check(CLI::Range(0, 65535));
    cmd->add_flag("--allow-execute", f.allowExecute,
                  "aceita ExecuteCloud (comandos SQL livres) vindos das redes de administração");
    cmd->add_option(
        "--admin-from", f.adminFrom,
        "rede (CIDR) de onde a identificação do administrador é aceita; repetível (padrão: loopback)");
    cmd->add_option("--trusted-proxy", f.trustedProxies,
                    "proxy reverso (CIDR) cujo X-Forwarded-For é aceito como endereço do cliente; repetível");
    cmd->add_option("--workers", f.workers,
                    "requisições rápidas atendidas ao mesmo tempo (padrão 8); os documentos do mês têm mais "
                    "metade disso à parte")
        ->check(CLI::Range(1, 256));
    cmd->add_option("--max-connections", f.maxConnections, "conexões abertas ao mesmo tempo (padrão 1024)")
        ->check(CLI::Range(1, 100000));
    cmd->add_option("--max-downloads", f.maxDownloads,
                    "respostas grandes (documentos do mês, resultados do cache) em andamento ao mesmo tempo "
                    "(padrão 8, cerca de 20 MB cada); as demais esperam a vez até 45 s")
        ->check(CLI::Range(1, 1024));
    cmd->add_option("--cache-mb", f.cacheMb,
                    "MB de resultados guardados no cache de todas as sessões juntas (padrão 256)")
        ->check(CLI::Range(1, 1024 * 1024));
    AddAnswersFlags(cmd, f.answersDir, f.answersMb);
    cmd->add_option("--session-minutes", f.sessionMinutes, "minutos sem uso até a sessão expirar (padrão 20)")
        ->check(CLI::Range(1, 24 * 60));
    cmd->add_option("--max-sessions", f.maxSessions, "sessões vivas no máximo (padrão 10000)")
        ->check(CLI::Range(1, 1000000));
    cmd->add_option("--max-body-kb", f.maxBodyKb,
                    "tamanho máximo do corpo de uma requisição em KB (padrão 1024)")
        ->check(CLI::Range(1, 1024 * 1024));
    cmd->add_option("--max-head-kb", f.maxHeadKb,
                    "tamanho máximo da linha da requisição e dos cabeçalhos juntos em KB (padrão 272)")
        ->check(CLI::Range(16, 16 * 1024));
    cmd->add_option("--log-format", f.logFormat,
                    "formato do registro de acessos: text (padrão) ou json (um objeto JSON por linha)")
        ->check(CLI::IsMember({"text", "json"}));
    cmd->add_option("--metrics-from", f.metricsFrom,
                    "rede (CIDR) de onde GET /metrics é aceito; repetível (padrão: loopback)");
    auto* cert = cmd->add_option("--tls-cert", f.tlsCert,
                                 "serve HTTPS: arquivo PEM com o certificado (e a cadeia) do servidor")
                     ->check(CLI::ExistingFile);
    auto* key = cmd->add_option("--tls-key", f.tlsKey, "serve HTTPS: arquivo PEM com a chave privada")
                    ->check(CLI::ExistingFile);
    // Each TLS option needs the other, so giving only the certificate or only the key is a parse
    // error rather than half a TLS setup.
    cert->needs(key);
    key->needs(cert);
    cmd->add_option("--zlib-level", f.level, "nível de compressão das respostas, 1 a 9 (padrão 1)")
        ->check(CLI::Range(1, 9));
}

std::vector<Cidr> ParseRanges(const std::vector<std::string>& texts) {
    std::vector<Cidr> out;
    out.reserve(texts.size());
    for (const auto& t : texts)
        out.push_back(Cidr::Parse(t));
    return out;
}

// Copies the flags into ServerOptions, turning KB and MB into bytes. It then blocks the stop
// signals, binds, runs until stopped and returns 0. metricsFrom and adminFrom are replaced only
// when given, so ServerOptions' own defaults stay otherwise. trustedProxies is always assigned and
// is an empty list when none is given.
int Serve(Storage& storage, const std::string& db, const ServeFlags& f) {
    ServerOptions options;
    options.listen = f.listen;
    options.port = f.port;
    options.workers = f.workers;
    options.maxBody = f.maxBodyKb * 1024;
    options.maxConnections = f.maxConnections;
    options.maxAnswers = f.maxDownloads;
    options.maxHeadBytes = f.maxHeadKb * 1024;
    options.tlsCert = f.tlsCert;
    options.tlsKey = f.tlsKey;
    options.logFormat =
        f.logFormat == "json" ? ServerOptions::LogFormat::Json : ServerOptions::LogFormat::Text;
    if (!f.metricsFrom.empty())
        options.metricsFrom = ParseRanges(f.metricsFrom);
    // MB to bytes in std::size_t: the range check caps cacheMb at 2^20 MB, so the result is at
    // most 2^40.
    options.service.cacheBytes = f.cacheMb << 20;
    options.trustedProxies = ParseRanges(f.trustedProxies);
    options.service.allowExecute = f.allowExecute;
    if (!f.adminFrom.empty())
        options.service.adminFrom = ParseRanges(f.adminFrom);
    options.service.sessionIdle = std::chrono::minutes(f.sessionMinutes);
    options.service.maxSessions = f.maxSessions;
    options.service.write.level = f.level;
    options.service.answersFolder = AnswersFolder(db, f.answersDir);
    // The std::uint64_t cast makes the shift independent of the width of std::size_t. An answersMb
    // of 0 gives 0 bytes.
    options.service.answersBytes = std::uint64_t{f.answersMb} << 20;

    // SIGINT and SIGTERM go to one thread that stops the server; every other
    // thread (started below) inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The mask is set before the Server is constructed and run, so any thread it starts gets the
    // blocked mask as well.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Server server(storage, options);
    // Binds before printing so a port of 0 is reported as the port actually taken. std::endl
    // flushes the line at once for whatever reads stdout.
    const int port = server.Bind();
    std::cerr << "kqz-server: banco " << storage.Describe() << "\n";
    std::cout << "listening on " << (f.tlsCert.empty() ? "http" : "https") << "://" << f.listen << ":" << port
              << std::endl;

    // The lambda captures `server` and `stopSignals` by reference. That holds only because the
    // thread is joined before this function returns.
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        std::cerr << "kqz-server: parando (" << (signal == SIGINT ? "SIGINT" : "SIGTERM") << ")\n";
        server.Stop();
    });
    server.Run();
    // Run() also returns when listening fails: wake the stopper so it can end.
    // SIGTERM is blocked in every thread, so it only ends the stopper's sigwait.
    pthread_kill(stopper.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
    stopper.join();
    return 0;
}

// Only the form is enforced, exactly 14 ASCII digits. A CNPJ whose check digits do not match
// ValidaCNPJ still passes, with a warning on stderr.
void RequireCnpjDigits(const std::string& cnpj) {
    if (cnpj.size() != 14 || cnpj.find_first_not_of("0123456789") != std::string::npos) {
        throw std::runtime_error("CNPJ deve ter 14 dígitos, sem pontuação: " + cnpj);
    }
    if (!ValidaCNPJ(cnpj))
        std::cerr << "kqz-server: aviso: dígitos verificadores do CNPJ " << cnpj << " não conferem\n";
}

// Builds the whole command tree, parses it, then runs the one parsed command. It returns 0 on
// success, 1 when a command throws, and CLI11's code on a parse error, help or version.
int Run(int argc, char** argv) {
    // A bare "kqz-server" (or one with only options) serves.
    std::vector<std::string> args(argv, argv + argc);
    // "kqz-server --port 9000" becomes "kqz-server serve --port 9000". --help, -h and --version
    // are left alone so they reach the top-level app and list the commands. An empty first
    // argument is also left alone.
    if (args.size() == 1 || (!args[1].empty() && args[1][0] == '-' && args[1] != "--help" &&
                             args[1] != "-h" && args[1] != "--version")) {
        args.insert(args.begin() + 1, "serve");
    }

    CLI::App app{"kqz-server - servidor de aplicação do KQZ_BASKO (DataSnap REST, SQLite ou PostgreSQL)"};
    app.set_version_flag("--version", std::string("kqz-server ") + kqz::kVersionLine);
    // Exactly one top-level command must be given; the rewrite above supplies "serve" when only
    // options are present.
    app.require_subcommand(1);
    // The service's options in a file: a section per command ([serve]), each
    // option as name = value without its dashes. The command line wins; a
    // name that is no option is an error, not a silent default.
    app.set_config(
        "--config", "",
        "arquivo de opções: seção [serve] com nome = valor (sem os traços); a linha de comando prevalece");
    // A config name that matches no option fails the parse instead of being ignored.
    app.allow_config_extras(CLI::config_extras_mode::error);
    std::string db = "kqz.sqlite";
    ServeFlags serveFlags;

    auto* serve = app.add_subcommand("serve", "atende os clientes (o que faz um kqz-server sem subcomando)");
    AddDb(serve, db);
    AddServeFlags(serve, serveFlags);

    auto* init = app.add_subcommand("init", "cria o banco e as tabelas que faltam");
    AddDb(init, db);

    std::vector<std::string> importPaths;
    auto* import = app.add_subcommand("import", "importa arquivos de CF-e (arquivos ou pastas, recursivo)");
    AddDb(import, db);
    import->add_option("PATH", importPaths, "arquivos .xml ou pastas")->required();

    auto* company = app.add_subcommand("company", "empresas (tabela M00)");
    company->require_subcommand(1);
    std::string companyCnpj, companyName;
    auto* companyAdd = company->add_subcommand("add", "cadastra uma empresa");
    AddDb(companyAdd, db);
    companyAdd->add_option("CNPJ", companyCnpj, "14 dígitos")->required();
    companyAdd->add_option("NAME", companyName, "nome fantasia")->required();

    auto* user = app.add_subcommand("user", "e-mails e os CNPJs que cada um vê (tabela KQZ_SADu)");
    user->require_subcommand(1);
    std::string userEmail, userCnpj;
    auto* userAdd = user->add_subcommand("add", "deixa um e-mail ver um CNPJ");
    AddDb(userAdd, db);
    userAdd->add_option("EMAIL", userEmail, "e-mail (guardado em minúsculas)")->required();
    userAdd->add_option("CNPJ", userCnpj, "14 dígitos")->required();
    auto* userRemove = user->add_subcommand("remove", "tira de um e-mail um CNPJ ou todos");
    AddDb(userRemove, db);
    userRemove->add_option("EMAIL", userEmail, "e-mail")->required();
    userRemove->add_option("CNPJ", userCnpj, "só este CNPJ (sem ele: todos)");

    auto* version = app.add_subcommand("version", "versão oferecida aos clientes (P_VERATU)");
    version->require_subcommand(1);
    std::int32_t build = 0;
    std::string link, description;
    auto* versionSet = version->add_subcommand("set", "define build, link de download e texto da versão");
    AddDb(versionSet, db);
    versionSet->add_option("BUILD", build, "número do build")->required()->check(CLI::NonNegativeNumber);
    versionSet->add_option("LINK", link, "link de download")->required();
    versionSet->add_option("DESCRIPTION", description, "texto da versão")->required();

    std::string backupDest;
    auto* backup = app.add_subcommand(
        "backup", "copia um banco SQLite em uso para um arquivo novo (cópia online, consistente)");
    AddDb(backup, db);
    backup->add_option("DEST", backupDest, "arquivo novo da cópia")->required();

    auto* stats = app.add_subcommand("stats", "mostra o que o banco guarda");
    AddDb(stats, db);

    bool noServe = false;
    int perMonth = 120;
    ServeFlags demoFlags;
    auto* demo = app.add_subcommand("demo", "cria um banco de demonstração com dados sintéticos e o atende");
    AddDb(demo, db);
    AddServeFlags(demo, demoFlags);
    demo->add_flag("--no-serve", noServe, "só cria os dados, sem atender");
    demo->add_option("--per-month", perMonth, "documentos por empresa e mês (padrão 120)")
        ->check(CLI::Range(1, 200000));

    std::string prepareMonth;
    std::string prepareDir;
    // These defaults are taken from ServeFlags so that prepare without flags matches a serve
    // without flags.
    std::size_t prepareMb = ServeFlags{}.answersMb;
    int prepareLevel = ServeFlags{}.level;
    auto* prepare = app.add_subcommand(
        "prepare",
        "faz e guarda a resposta do mês de cada empresa, para que os downloads desse mês saiam prontos "
        "(rode-o depois de o mês fechar, com as mesmas --answers-dir e --zlib-level do serve, ou com o "
        "mesmo --config)");
    AddDb(prepare, db);
    prepare
        ->add_option(
            "MES", prepareMonth,
            "mês como o servidor o guarda: AAMM (2611 = novembro de 2026), ou \"anterior\" para o mês "
            "antes do atual")
        ->required()
        ->check(
            [](const std::string& m) {
                // Accepts "anterior", or four digits whose last two, compared as text, lie from
                // "01" to "12". The year part can be any of 00 to 99. "2611" passes, while "2600"
                // and "2613" are rejected.
                const bool ok = m == "anterior" ||
                                (m.size() == 4 && m.find_first_not_of("0123456789") == std::string::npos &&
                                 m.substr(2) >= "01" && m.substr(2) <= "12");
                return ok ? std::string()
                          : std::string("mês inválido: use AAMM, por exemplo 2611, ou anterior");
            },
            "AAMM");
    AddAnswersFlags(prepare, prepareDir, prepareMb);
    // The option pointer is kept so that count() can tell later whether --zlib-level was given.
    // The other two prepare options are looked up by name.
    auto* prepareLevelOption =
        prepare->add_option("--zlib-level", prepareLevel, "nível de compressão, o mesmo do serve (padrão 1)")
            ->check(CLI::Range(1, 9));

    // --config may come after the command's name.
    for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        // Fallthrough hands an option the subcommand does not know, such as --config, to the
        // parent app. That is what makes "kqz-server serve --config f.ini" parse.
        sub->fallthrough();
    }

    // CLI11's parse takes char**. These pointers point into the strings of `args`, which are
    // neither resized nor destroyed while parsing.
    std::vector<char*> argvCopy;
    argvCopy.reserve(args.size());
    for (auto& a : args)
        argvCopy.push_back(a.data());
    try {
        app.parse(static_cast<int>(argvCopy.size()), argvCopy.data());
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, version or error text and returns the matching exit code, 0
        // for --help and --version.
        return app.exit(e);
    }

    try {
        // backup is handled before Storage::Open, so it works on `db` without opening it through
        // Storage.
        if (backup->parsed()) {
            BackupSqlite(db, backupDest);
            std::cout << "cópia pronta: " << backupDest << "\n";
            return 0;
        }
        // Every other command shares this one Storage. init does nothing beyond this Open and a
        // description of the result.
        auto storage = Storage::Open(db);
        if (serve->parsed())
            return Serve(*storage, db, serveFlags);
        if (init->parsed()) {
            std::cout << "banco pronto: " << storage->Describe() << "\n";
        } else if (import->parsed()) {
            const auto s = ImportPaths(*storage, importPaths,
                                       [](const std::string& line) { std::cerr << line << "\n"; });
            std::cout << s.files << " arquivos: " << s.inserted << " documentos novos, " << s.alreadyStored
                      << " já existiam, " << s.skipped << " ignorados\n";
        } else if (companyAdd->parsed()) {
            RequireCnpjDigits(companyCnpj);
            std::cout << (storage->AddCompany(companyCnpj, companyName) ? "empresa cadastrada\n"
                                                                        : "empresa já estava cadastrada\n");
        } else if (userAdd->parsed()) {
            RequireCnpjDigits(userCnpj);
            const std::string email = kqz::ascii::Lowered(userEmail);
            // The address is checked after lowering. It must contain an '@' and no blank, tab or
            // single quote; nothing more is checked.
            if (email.find('@') == std::string::npos || email.find_first_of(" \t'") != std::string::npos) {
                throw std::runtime_error("e-mail inválido: " + userEmail);
            }
            std::cout << (storage->AddUser(email, userCnpj) ? "acesso liberado\n" : "acesso já existia\n");
        } else if (userRemove->parsed()) {
            // With no CNPJ, nullopt is passed for the removal of all of the e-mail's CNPJs. The
            // CNPJ here does not go through RequireCnpjDigits, unlike in add.
            const auto removed =
                storage->RemoveUser(kqz::ascii::Lowered(userEmail),
                                    userCnpj.empty() ? std::nullopt : std::optional<std::string>(userCnpj));
            std::cout << removed << " acesso(s) removido(s)\n";
        } else if (versionSet->parsed()) {
            storage->SetVersion(build, link, description);
            std::cout << "versão definida: build " << build << "\n";
        } else if (prepare->parsed()) {
            // What the command line leaves out comes from the service's own
            // options (--config's [serve]), so that the answers go where the
            // server looks for them, made as it would make them.
            if (prepare->get_option("--answers-dir")->count() == 0)
                prepareDir = serveFlags.answersDir;
            // Each value falls back to the serve instance only when its own flag is absent, so a
            // flag given to prepare still wins.
            if (prepare->get_option("--answers-mb")->count() == 0)
                prepareMb = serveFlags.answersMb;
            if (prepareLevelOption->count() == 0)
                prepareLevel = serveFlags.level;
            // "anterior" is resolved with the local clock at the moment prepare runs.
            if (prepareMonth == "anterior")
                prepareMonth = MesAnterior(std::chrono::system_clock::now());
            const std::filesystem::path folder = AnswersFolder(db, prepareDir);
            // Refuses when there is no folder (PostgreSQL without --answers-dir) or when
            // --answers-mb is 0, since then nothing could be kept.
            if (folder.empty() || prepareMb == 0)
                throw std::runtime_error(
                    "sem pasta de respostas guardadas: use --answers-dir e --answers-mb");
            AnswerCache answers(folder, std::uint64_t{prepareMb} << 20);
            kqz::codec::WriteOptions write;
            write.level = prepareLevel;
            int feitas = 0;
            int prontas = 0;
            // Rows whose first column is not a string are skipped, and no answer is prepared for
            // them.
            for (const kqz::codec::Row& row : storage->DocumentCnpjs()) {
                const auto* cnpj = std::get_if<std::string>(&row.at(0));
                if (cnpj == nullptr)
                    continue;
                // Only kFeito and kJaGuardado are counted. kNaoCabe is reported per CNPJ, and
                // kSemDocumentos passes silently.
                switch (answers.Prepare(*storage, *cnpj, prepareMonth, kClientAlias, write)) {
                    case AnswerCache::Preparo::kFeito:
                        ++feitas;
                        std::cerr << *cnpj << ": resposta de " << prepareMonth << " guardada\n";
                        break;
                    case AnswerCache::Preparo::kJaGuardado:
                        ++prontas;
                        break;
                    case AnswerCache::Preparo::kNaoCabe:
                        std::cerr << *cnpj << ": a resposta de " << prepareMonth
                                  << " não cabe em --answers-mb e não foi guardada\n";
                        break;
                    case AnswerCache::Preparo::kSemDocumentos:
                        break;
                }
            }
            std::cout << prepareMonth << ": " << feitas << " resposta(s) guardada(s), " << prontas
                      << " já estavam prontas, em " << folder.string() << "\n";
        } else if (stats->parsed()) {
            const auto s = storage->GetStats();
            std::cout << "banco: " << storage->Describe() << "\n"
                      << "documentos (KQZ_SAD): " << s.documents << "\n"
                      << "acessos (KQZ_SADu): " << s.users << "\n"
                      << "empresas (M00): " << s.companies << "\n"
                      << "parâmetros (KQZ_SADp): " << s.parameters << "\n";
            for (const auto& m : s.perCompanyMonth) {
                std::cout << "  " << m.cnpj << " " << m.month << ": " << m.documents << "\n";
            }
        } else if (demo->parsed()) {
            const auto s = FillDemo(*storage, std::chrono::system_clock::now(), perMonth,
                                    [](const std::string& line) { std::cerr << line << "\n"; });
            std::cout << "demonstração pronta em " << storage->Describe() << ": " << s.documents
                      << " documentos. Experimente o e-mail " << s.tryEmail << " e o mês " << s.tryMonth
                      << " (administrador: " << kAdminEmail << ")" << std::endl;
            // demo runs the server on the database it has just filled, with demo's own serve
            // options, unless --no-serve was given.
            if (!noServe)
                return Serve(*storage, db, demoFlags);
        }
    } catch (const std::exception& e) {
        // Flushes stdout first so that output already written comes before the error when both
        // streams go to the same place.
        std::fflush(stdout);
        std::cerr << "kqz-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The commands report their own failures; this is for what escapes them
    // while the command line is set up (an option that cannot be built, memory).
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "kqz-server: erro interno: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "kqz-server: erro interno\n";
    }
    return 1;
}
