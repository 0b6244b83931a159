#include <libpq-fe.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "server/storage_sql.hpp"

namespace kqz::server {
namespace {

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS KQZ_SCHEMA (VERSION INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS KQZ_SAD (AD_CNPJ TEXT NOT NULL, AD_DATA TEXT NOT NULL CHECK (length(AD_DATA) "
    "= 4), "
    "AD_NUMERO TEXT NOT NULL, "
    "AD_VALOR NUMERIC(15,2) NOT NULL DEFAULT 0, AD_XML TEXT NOT NULL, AD_XML_UTF16 BIGINT)",
    "CREATE UNIQUE INDEX IF NOT EXISTS KQZ_SAD_NUMERO ON KQZ_SAD (AD_NUMERO)",
    // A month's documents in the order they are answered, so that the answer
    // starts with its first row instead of sorting the month's texts first.
    "CREATE INDEX IF NOT EXISTS KQZ_SAD_MES_ORDEM ON KQZ_SAD (AD_CNPJ, AD_DATA, left(right(AD_NUMERO, 16), "
    "6) "
    "COLLATE \"C\", AD_NUMERO COLLATE \"C\")",
    "DROP INDEX IF EXISTS KQZ_SAD_CNPJ_DATA",
    "CREATE TABLE IF NOT EXISTS KQZ_SADu (AU_EMAIL TEXT NOT NULL, AU_CNPJ TEXT NOT NULL, UNIQUE (AU_EMAIL, "
    "AU_CNPJ))",
    "CREATE TABLE IF NOT EXISTS KQZ_SADp (AP_PARAMETRO TEXT PRIMARY KEY, AP_CONTEUDO_INT BIGINT, "
    "AP_CONTEUDO_STR TEXT, AP_DESCR TEXT)",
    "CREATE TABLE IF NOT EXISTS M00 (M00_FANT TEXT NOT NULL, M00_CNPJ TEXT NOT NULL, UNIQUE (M00_CNPJ, "
    "M00_FANT))",
};

// Documents per company and month, kept by a trigger so that the client's
// count query reads one row instead of counting a busy month's index.
constexpr const char* kCountTable[] = {
    "CREATE TABLE KQZ_SAD_QTD (AD_CNPJ TEXT NOT NULL, AD_DATA TEXT NOT NULL, QTD BIGINT NOT NULL, "
    "PRIMARY KEY (AD_CNPJ, AD_DATA))",
    "INSERT INTO KQZ_SAD_QTD (AD_CNPJ, AD_DATA, QTD) SELECT AD_CNPJ, AD_DATA, COUNT(*) FROM KQZ_SAD "
    "GROUP BY AD_CNPJ, AD_DATA",
};

// VERSAO changes with every document of its month added, changed or removed,
// to the next value of a sequence: a month's kept answer is known to be
// current by it (server/answer_cache.hpp). A month emptied by TRUNCATE loses
// its row, and with it any version. A database from before the column gets
// it, a first version for every month and the trigger that keeps both, once.
constexpr const char* kCountTriggers[] = {
    "CREATE SEQUENCE IF NOT EXISTS KQZ_SAD_VERSAO",
    "ALTER TABLE KQZ_SAD_QTD ADD COLUMN VERSAO BIGINT",
    "UPDATE KQZ_SAD_QTD SET VERSAO = nextval('kqz_sad_versao')",
    "CREATE OR REPLACE FUNCTION kqz_sad_qtd() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
    "IF TG_OP = 'TRUNCATE' THEN DELETE FROM KQZ_SAD_QTD; RETURN NULL; END IF; "
    "IF TG_OP IN ('UPDATE', 'DELETE') THEN "
    "UPDATE KQZ_SAD_QTD SET QTD = QTD - 1, VERSAO = nextval('kqz_sad_versao') "
    "WHERE AD_CNPJ = OLD.AD_CNPJ AND AD_DATA = OLD.AD_DATA; END IF; "
    "IF TG_OP IN ('UPDATE', 'INSERT') THEN "
    "INSERT INTO KQZ_SAD_QTD (AD_CNPJ, AD_DATA, QTD, VERSAO) "
    "VALUES (NEW.AD_CNPJ, NEW.AD_DATA, 1, nextval('kqz_sad_versao')) "
    "ON CONFLICT (AD_CNPJ, AD_DATA) DO UPDATE SET QTD = KQZ_SAD_QTD.QTD + 1, VERSAO = EXCLUDED.VERSAO; "
    "END IF; "
    "RETURN NULL; END $$",
    "CREATE OR REPLACE TRIGGER KQZ_SAD_QTD_ROW AFTER INSERT OR DELETE OR UPDATE OF AD_CNPJ, AD_DATA, "
    "AD_NUMERO, AD_VALOR, AD_XML ON KQZ_SAD "
    "FOR EACH ROW EXECUTE FUNCTION kqz_sad_qtd()",
    "CREATE OR REPLACE TRIGGER KQZ_SAD_QTD_TRUNCATE AFTER TRUNCATE ON KQZ_SAD "
    "FOR EACH STATEMENT EXECUTE FUNCTION kqz_sad_qtd()",
};

// AD_XML_UTF16 holds the length of AD_XML as the answer sends it (UTF-16 code
// units), so that a month's answer is measured without reading a document.
// A change of AD_XML that does not also set the length forgets it: the
// document is then measured by reading it.
constexpr const char* kLengthTrigger[] = {
    "CREATE OR REPLACE FUNCTION kqz_sad_utf16() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
    "IF NEW.AD_XML IS DISTINCT FROM OLD.AD_XML AND NEW.AD_XML_UTF16 IS NOT DISTINCT FROM OLD.AD_XML_UTF16 "
    "THEN NEW.AD_XML_UTF16 := NULL; END IF; RETURN NEW; END $$",
    "CREATE OR REPLACE TRIGGER KQZ_SAD_UTF16_UPD BEFORE UPDATE OF AD_XML ON KQZ_SAD "
    "FOR EACH ROW EXECUTE FUNCTION kqz_sad_utf16()",
};

// AD_ROW_BYTES holds the length of each document's row in the answer's
// stream, so that a month's answer is measured from this index alone and its
// first byte leaves once its first rows are read. A change of what the row
// answers that does not also set the length forgets it: the month is then
// measured by reading it until the length is filled again (at the next open
// or import).
constexpr const char* kRowBytesSchema[] = {
    "CREATE INDEX IF NOT EXISTS KQZ_SAD_MES_BYTES ON KQZ_SAD (AD_CNPJ, AD_DATA) INCLUDE (AD_ROW_BYTES, "
    "AD_NUMERO)",
    "CREATE INDEX IF NOT EXISTS KQZ_SAD_SEM_BYTES ON KQZ_SAD (AD_NUMERO) WHERE AD_ROW_BYTES IS NULL",
    "CREATE OR REPLACE FUNCTION kqz_sad_bytes() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
    "IF NEW.AD_ROW_BYTES IS NOT DISTINCT FROM OLD.AD_ROW_BYTES THEN NEW.AD_ROW_BYTES := NULL; END IF; "
    "RETURN NEW; END $$",
    "CREATE OR REPLACE TRIGGER KQZ_SAD_BYTES_UPD BEFORE UPDATE OF AD_CNPJ, AD_DATA, AD_NUMERO, AD_VALOR, "
    "AD_XML ON KQZ_SAD FOR EACH ROW EXECUTE FUNCTION kqz_sad_bytes()",
};

// The URL with any password replaced, for messages.
std::string HidePassword(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    const auto at = url.find('@', scheme + 3);
    const auto colon = url.find(':', scheme + 3);
    if (at == std::string::npos || colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

using Result = std::unique_ptr<PGresult, void (*)(PGresult*)>;

// PostgreSQL's reason as an answer may carry it: its messages can name the
// server's data files ("could not extend file \"base/16384/16397\": No
// space left on device"), so the classes an operator must act on are told
// by their SQLSTATE, and quoted names with a path in them are left out.
std::string ReasonForClients(const PGresult* r) {
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    const std::string sqlstate = state ? state : "";
    if (sqlstate.rfind("53", 0) == 0)
        return "sem espaço em disco ou recursos no servidor do banco (SQLSTATE " + sqlstate + ")";
    if (sqlstate.rfind("58", 0) == 0)
        return "erro de sistema ou de disco no servidor do banco (SQLSTATE " + sqlstate + ")";
    if (sqlstate.rfind("25006", 0) == 0)
        return "banco só para leitura (SQLSTATE " + sqlstate + ")";
    if (sqlstate.rfind("08", 0) == 0 || r == nullptr)
        return "sem conexão com o servidor do banco";
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    std::string text = primary ? primary : "";
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto open = text.find('"', at);
        const auto close = open == std::string::npos ? open : text.find('"', open + 1);
        if (close == std::string::npos) {
            out += text.substr(at);
            break;
        }
        const std::string quoted = text.substr(open, close + 1 - open);
        out += text.substr(at, open - at);
        out += quoted.find('/') == std::string::npos ? quoted : std::string("\"...\"");
        at = close + 1;
    }
    return out + (sqlstate.empty() ? "" : " (SQLSTATE " + sqlstate + ")");
}

class Connection {
  public:
    Connection(const std::string& url, const std::string& label, bool readOnly) : label_(label) {
        conn_ = PQconnectdb(url.c_str());
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            const std::string why = conn_ ? PQerrorMessage(conn_) : "sem memória";
            PQfinish(conn_);
            conn_ = nullptr;
            throw StorageError("não consegui conectar ao PostgreSQL " + label + ": " + Trim(why),
                               "banco de dados: sem conexão com o servidor do banco");
        }
        PQsetClientEncoding(conn_, "UTF8");
        Exec("SET client_min_messages = warning");
        if (readOnly)
            Exec("SET default_transaction_read_only = on");
    }
    ~Connection() { PQfinish(conn_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    static std::string Trim(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s;
    }

    Result Check(PGresult* r, const char* what) {
        Result res(r, PQclear);
        const auto status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_SINGLE_TUPLE) {
            const std::string why = res ? PQresultErrorMessage(res.get()) : PQerrorMessage(conn_);
            throw StorageError("PostgreSQL " + label_ + ": " + what + ": " + Trim(why),
                               std::string("banco de dados: ") + what + ": " + ReasonForClients(res.get()));
        }
        return res;
    }

    Result Exec(const char* sql) { return Check(PQexec(conn_, sql), "comando"); }

    Result Params(const char* sql, const std::vector<std::string>& params) {
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const auto& p : params)
            values.push_back(p.c_str());
        return Check(PQexecParams(conn_, sql, static_cast<int>(params.size()), nullptr, values.data(),
                                  nullptr, nullptr, 0),
                     "consulta");
    }

    // Runs `sql` and hands each row to `row` without holding the whole result.
    void Stream(const char* sql, const std::vector<std::string>& params,
                const std::function<void(PGresult*)>& row) {
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const auto& p : params)
            values.push_back(p.c_str());
        if (!PQsendQueryParams(conn_, sql, static_cast<int>(params.size()), nullptr, values.data(), nullptr,
                               nullptr, 0)) {
            throw StorageError("PostgreSQL " + label_ + ": consulta: " + Trim(PQerrorMessage(conn_)),
                               "banco de dados: consulta: sem conexão com o servidor do banco");
        }
        PQsetSingleRowMode(conn_);
        std::string error;
        std::string forClients;
        while (PGresult* r = PQgetResult(conn_)) {
            Result res(r, PQclear);
            const auto status = PQresultStatus(r);
            if (status == PGRES_SINGLE_TUPLE) {
                if (error.empty()) {
                    try {
                        row(r);
                    } catch (const std::exception& e) {
                        error = e.what();  // drain the remaining results before rethrowing
                    }
                }
            } else if (status != PGRES_TUPLES_OK && error.empty()) {
                error = "PostgreSQL " + label_ + ": consulta: " + Trim(PQresultErrorMessage(r));
                forClients = "banco de dados: consulta: " + ReasonForClients(r);
            }
        }
        if (!error.empty())
            throw StorageError(error, forClients);
    }

    bool Broken() const { return PQstatus(conn_) != CONNECTION_OK; }

  private:
    std::string label_;
    PGconn* conn_ = nullptr;
};

codec::Value Cell(PGresult* r, int row, int col, bool integer) {
    if (PQgetisnull(r, row, col))
        return std::monostate{};
    const char* v = PQgetvalue(r, row, col);
    if (integer)
        return static_cast<std::int64_t>(std::stoll(v));
    return std::string(v, static_cast<std::size_t>(PQgetlength(r, row, col)));
}

// The shared layer's view of one connection.
class PostgresStatements final : public SqlConnection {
  public:
    explicit PostgresStatements(Connection& c) : c_(c) {}
    std::vector<codec::Row> Query(const std::string& sql, const std::vector<std::string>& params,
                                  const std::vector<bool>& integer) override {
        auto r = c_.Params(sql.c_str(), params);
        std::vector<codec::Row> rows;
        const int n = PQntuples(r.get());
        rows.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            codec::Row row;
            for (std::size_t col = 0; col < integer.size(); ++col)
                row.push_back(Cell(r.get(), i, static_cast<int>(col), integer[col]));
            rows.push_back(std::move(row));
        }
        return rows;
    }
    std::size_t Change(const std::string& sql, const std::vector<std::string>& params) override {
        auto r = c_.Params(sql.c_str(), params);
        const std::string n = PQcmdTuples(r.get());
        return n.empty() ? 0 : static_cast<std::size_t>(std::stoull(n));
    }

  private:
    Connection& c_;
};

class PostgresStorage final : public SqlStorage {
  public:
    explicit PostgresStorage(std::string url) : url_(std::move(url)), label_(HidePassword(url_)) {
        writer_ = std::make_unique<Connection>(url_, label_, false);
        writer_->Exec("BEGIN");
        try {
            writer_->Exec("SELECT pg_advisory_xact_lock(7405931)");
            for (const char* sql : kSchema)
                writer_->Exec(sql);
            auto counts = writer_->Exec("SELECT to_regclass('kqz_sad_qtd') IS NULL");
            if (std::string(PQgetvalue(counts.get(), 0, 0)) == "t") {
                for (const char* sql : kCountTable)
                    writer_->Exec(sql);
            }
            auto versions = writer_->Exec(
                "SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() AND "
                "table_name = 'kqz_sad_qtd' AND column_name = 'versao'");
            if (std::string(PQgetvalue(versions.get(), 0, 0)) == "0") {
                for (const char* sql : kCountTriggers)
                    writer_->Exec(sql);
            }
            PostgresStatements statements(*writer_);
            auto length = writer_->Exec(
                "SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() AND "
                "table_name = 'kqz_sad' AND column_name = 'ad_xml_utf16'");
            if (std::string(PQgetvalue(length.get(), 0, 0)) == "0") {
                writer_->Exec("ALTER TABLE KQZ_SAD ADD COLUMN AD_XML_UTF16 BIGINT");
                MeasureStoredTexts(statements);
            }
            for (const char* sql : kLengthTrigger)
                writer_->Exec(sql);
            // Asked first: ALTER TABLE waits for every download in progress,
            // even when it has nothing to do.
            auto rowBytes = writer_->Exec(
                "SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() AND "
                "table_name = 'kqz_sad' AND column_name = 'ad_row_bytes'");
            if (std::string(PQgetvalue(rowBytes.get(), 0, 0)) == "0")
                writer_->Exec("ALTER TABLE KQZ_SAD ADD COLUMN AD_ROW_BYTES BIGINT");
            for (const char* sql : kRowBytesSchema)
                writer_->Exec(sql);
            FillRowBytes(statements);
            CreateSessionTables(statements);
            auto v = writer_->Exec("SELECT max(VERSION) FROM KQZ_SCHEMA");
            if (PQgetisnull(v.get(), 0, 0)) {
                writer_->Params("INSERT INTO KQZ_SCHEMA (VERSION) VALUES ($1)",
                                {std::to_string(kSchemaVersion)});
            } else if (std::stoll(PQgetvalue(v.get(), 0, 0)) > kSchemaVersion) {
                throw StorageError("o banco " + label_ + " tem a versão de esquema " +
                                   std::string(PQgetvalue(v.get(), 0, 0)) +
                                   ", mais nova que a deste programa (" + std::to_string(kSchemaVersion) +
                                   ")");
            }
            writer_->Exec("COMMIT");
        } catch (...) {
            try {
                writer_->Exec("ROLLBACK");
            } catch (...) {
            }
            throw;
        }
    }

    std::string Describe() const override { return label_; }

    void Documents(const std::string& cnpj, const std::string& month,
                   const std::function<void(codec::Row&&)>& sink) override {
        auto lease = Reader();
        lease->Stream(kDocumentsQuery, {cnpj, month}, [&](PGresult* r) { sink(DocumentRow(r, 0)); });
    }

    std::unique_ptr<codec::RowBatches> DocumentBatches(const std::string& cnpj, const std::string& month,
                                                       std::size_t batchBytes) override {
        return std::make_unique<Batches>(*this, cnpj, month, batchBytes);
    }

    void Execute(const std::string& sql) override {
        std::lock_guard lock(writerMutex_);
        // The extended protocol runs exactly one statement: a second one is an error.
        writer_->Params(sql.c_str(), {});
    }

  protected:
    void Read(const std::function<void(SqlConnection&)>& body) override {
        auto lease = Reader();
        PostgresStatements statements(*lease.get());
        body(statements);
    }

    void Write(const std::function<void(SqlConnection&)>& body) override {
        std::lock_guard lock(writerMutex_);
        // Sessions write while serving: a connection lost to a restart of
        // the database is opened again instead of failing every write after.
        if (writer_->Broken())
            writer_ = std::make_unique<Connection>(url_, label_, false);
        writer_->Exec("BEGIN");
        try {
            PostgresStatements statements(*writer_);
            body(statements);
            writer_->Exec("COMMIT");
        } catch (...) {
            try {
                writer_->Exec("ROLLBACK");
            } catch (...) {
            }
            throw;
        }
    }

    std::string JsonElements(int param) const override {
        return "SELECT json_array_elements_text($" + std::to_string(param) + "::json) AS e";
    }

    std::string ByteOrder() const override { return " COLLATE \"C\""; }

    std::string ValorText() const override { return "AD_VALOR::text"; }
    std::string CouponNumber() const override { return "left(right(AD_NUMERO, 16), 6)"; }

  private:
    static constexpr const char* kDocumentsQuery =
        "SELECT AD_CNPJ, AD_DATA, AD_NUMERO, AD_VALOR::text, AD_XML, left(right(AD_NUMERO, 16), 6) "
        "FROM KQZ_SAD WHERE AD_CNPJ = $1 AND AD_DATA = $2 "
        "ORDER BY left(right(AD_NUMERO, 16), 6) COLLATE \"C\", AD_NUMERO COLLATE \"C\"";

    // The same rows for measuring the answer, in any order: the text's stored
    // length stands for it (the text itself only where no length is stored).
    static constexpr const char* kMeasureQuery =
        "SELECT AD_CNPJ, AD_DATA, AD_NUMERO, AD_VALOR::text, AD_XML_UTF16, "
        "CASE WHEN AD_XML_UTF16 IS NULL THEN AD_XML END, left(right(AD_NUMERO, 16), 6) "
        "FROM KQZ_SAD WHERE AD_CNPJ = $1 AND AD_DATA = $2";

    // A row of the documents query; `measuring`: of the measuring query,
    // where the text's stored length stands for the text when there is one.
    static codec::Row DocumentRow(PGresult* r, int i, bool measuring = false) {
        codec::Row row;
        row.reserve(6);
        row.push_back(Cell(r, i, 0, false));
        row.push_back(Cell(r, i, 1, false));
        row.push_back(Cell(r, i, 2, false));
        row.emplace_back(codec::Decimal{PQgetvalue(r, i, 3)});
        const codec::Value length = measuring ? Cell(r, i, 4, true) : codec::Value{};
        if (!measuring) {
            row.push_back(Cell(r, i, 4, false));
        } else if (const auto* units = std::get_if<std::int64_t>(&length); units != nullptr && *units >= 0) {
            row.emplace_back(codec::TextLength{static_cast<std::uint64_t>(*units)});
        } else {
            row.push_back(Cell(r, i, 5, false));
        }
        row.push_back(Cell(r, i, measuring ? 6 : 5, false));
        return row;
    }

    class Lease {
      public:
        Lease(PostgresStorage& owner, std::unique_ptr<Connection> c) : owner_(owner), conn_(std::move(c)) {}
        ~Lease() {
            if (conn_->Broken())
                return;  // a lost connection is dropped, the next call opens a new one
            std::lock_guard lock(owner_.poolMutex_);
            owner_.idle_.push_back(std::move(conn_));
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Connection* operator->() { return conn_.get(); }
        Connection* get() { return conn_.get(); }

      private:
        PostgresStorage& owner_;
        std::unique_ptr<Connection> conn_;
    };

    Lease Reader() {
        {
            std::lock_guard lock(poolMutex_);
            if (!idle_.empty()) {
                auto c = std::move(idle_.back());
                idle_.pop_back();
                return Lease(*this, std::move(c));
            }
        }
        return Lease(*this, std::make_unique<Connection>(url_, label_, true));
    }

    // The documents query through a cursor inside one repeatable-read
    // transaction (one snapshot), on a connection of its own; Rewind declares
    // the cursor again in the same transaction.
    class Batches final : public codec::RowBatches {
      public:
        Batches(PostgresStorage& owner, std::string cnpj, std::string month, std::size_t batchBytes)
            : params_{std::move(cnpj), std::move(month)},
              fetch_("FETCH FORWARD " +
                     std::to_string(std::clamp<std::size_t>(batchBytes / 8192, 1, 100000)) +
                     " FROM kqz_documentos"),
              knownSql_(owner.RowsMeasureQuery()),
              lease_(owner.Reader()) {}
        ~Batches() override {
            if (!inTransaction_)
                return;
            try {
                lease_->Exec("ROLLBACK");
            } catch (const std::exception&) {
                // A lost connection: the lease drops it.
            }
        }
        Batches(const Batches&) = delete;
        Batches& operator=(const Batches&) = delete;

        void RewindToMeasure() override { Start(true); }
        void Rewind() override { Start(false); }

        // From the stored lengths, in the snapshot the rows are then read from.
        std::optional<codec::RowsMeasure> KnownMeasure() override {
            BeginSnapshot();
            auto r = lease_->Params(knownSql_.c_str(), params_);
            codec::Row aggregate;
            if (PQntuples(r.get()) == 1) {
                for (int i = 0; i < 6; ++i)
                    aggregate.push_back(Cell(r.get(), 0, i, true));
            }
            return RowsMeasureOf(aggregate, params_[0], params_[1]);
        }

        bool Next(std::vector<codec::Row>& batch) override {
            batch.clear();
            if (done_)
                return false;
            auto r = lease_->Exec(fetch_.c_str());
            const int n = PQntuples(r.get());
            if (n == 0)
                done_ = true;
            batch.reserve(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i)
                batch.push_back(DocumentRow(r.get(), i, measuring_));
            return !batch.empty();
        }

      private:
        void BeginSnapshot() {
            if (!inTransaction_) {
                lease_->Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
                inTransaction_ = true;
            }
        }

        void Start(bool measuring) {
            BeginSnapshot();
            if (cursorOpen_)
                lease_->Exec("CLOSE kqz_documentos");
            cursorOpen_ = true;
            lease_->Params((std::string("DECLARE kqz_documentos NO SCROLL CURSOR FOR ") +
                            (measuring ? kMeasureQuery : kDocumentsQuery))
                               .c_str(),
                           params_);
            measuring_ = measuring;
            done_ = false;
        }

        std::vector<std::string> params_;
        std::string fetch_;
        std::string knownSql_;
        Lease lease_;
        bool inTransaction_ = false;
        bool cursorOpen_ = false;
        bool measuring_ = false;
        bool done_ = true;
    };

    std::string url_;
    std::string label_;
    std::mutex writerMutex_;
    std::unique_ptr<Connection> writer_;
    std::mutex poolMutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace

std::unique_ptr<Storage> OpenPostgres(const std::string& url) {
    return std::make_unique<PostgresStorage>(url);
}

bool IsPostgresUrl(const std::string& target) {
    return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Storage> Storage::Open(const std::string& target) {
    if (IsPostgresUrl(target))
        return OpenPostgres(target);
    return OpenSqlite(target);
}

}  // namespace kqz::server
