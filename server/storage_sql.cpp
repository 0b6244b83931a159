/*
 * Implements, once for every SQL engine, the storage calls that need only plain statements: the
 * client's reads, administration, imports, stored-length bookkeeping and sessions. It does this on
 * top of two engine hooks. Read lends a reading connection; Write runs a body in one transaction
 * on the writing connection. Each method builds a `$n`-parameter statement, splicing in engine
 * phrases (ByteOrder, JsonElements, ValorText, CouponNumber), and converts cells with Int and
 * Text. CreateSessionTables, MeasureStoredTexts and FillRowBytes work on a connection the caller
 * already holds in a transaction. Import calls FillRowBytes inside its own write, so new rows are
 * measured before commit.
 */
#include "server/storage_sql.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <random>

#include "cloud/codec/adbs.hpp"
#include "cloud/codec/text.hpp"
#include "common/ascii.hpp"
#include "server/documents.hpp"

namespace kqz::server {
namespace {

// Reads a cell as an integer. An integer is returned as is and text is parsed with std::stoll,
// which throws on text that does not start with a number. NULL or any other alternative gives 0.
std::int64_t Int(const codec::Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v))
        return *i;
    if (const auto* s = std::get_if<std::string>(&v))
        return std::stoll(*s);
    return 0;
}

// The text counterpart of Int: text as is, an integer in decimal, and NULL or any other
// alternative as an empty string.
std::string Text(const codec::Value& v) {
    if (const auto* s = std::get_if<std::string>(&v))
        return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v))
        return std::to_string(*i);
    return {};
}

// Keeps only the low 8 bits of each std::random_device draw, so every draw yields exactly one byte
// before ascii::Hex turns them into text.
std::string RandomHex(std::size_t bytes) {
    std::random_device device;
    std::vector<unsigned char> random(bytes);
    for (unsigned char& b : random)
        b = static_cast<unsigned char>(device() & 0xFFu);
    return ascii::Hex(random.data(), random.size());
}

}  // namespace

// Holds sessions keyed by id with an admin flag and last use in milliseconds, one row per session
// and CNPJ pair, and named keys.
const char* const kSessionSchema[3] = {
    "CREATE TABLE IF NOT EXISTS KQZ_SESSAO (ID TEXT PRIMARY KEY, ADMIN INTEGER NOT NULL DEFAULT 0, "
    "ULTIMO_USO BIGINT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS KQZ_SESSAO_CNPJ (ID TEXT NOT NULL, CNPJ TEXT NOT NULL, PRIMARY KEY (ID, "
    "CNPJ))",
    "CREATE TABLE IF NOT EXISTS KQZ_CHAVE (NOME TEXT PRIMARY KEY, VALOR TEXT NOT NULL)",
};

void SqlStorage::CreateSessionTables(SqlConnection& c) {
    for (const char* sql : kSessionSchema)
        c.Change(sql, {});
    // Serves the expiry deletes and least-recently-used ordering in SaveSession and the live count
    // in CountSessions.
    c.Change("CREATE INDEX IF NOT EXISTS KQZ_SESSAO_USO ON KQZ_SESSAO (ULTIMO_USO)", {});
    // The key that signs the ids of sessions not yet stored, the same for
    // every server of this database.
    c.Change("INSERT INTO KQZ_CHAVE (NOME, VALOR) VALUES ('sessao', $1) ON CONFLICT (NOME) DO NOTHING",
             {RandomHex(32)});
}

// Only rows still NULL are selected, and the cursor moves past each one read. A row that stays
// NULL is therefore not read again in this walk.
void SqlStorage::MeasureStoredTexts(SqlConnection& c) {
    // In pieces, by AD_NUMERO, so that a text that is not UTF-8 (left NULL:
    // measured when its month is answered) cannot stop the walk.
    constexpr int kPiece = 1000;
    std::string after;
    for (;;) {
        const auto rows = c.Query(
            "SELECT AD_NUMERO, AD_XML FROM KQZ_SAD WHERE AD_XML_UTF16 IS NULL AND AD_NUMERO > $1 ORDER BY "
            "AD_NUMERO" +
                std::string(" LIMIT ") + std::to_string(kPiece),
            {after}, {false, false});
        for (const auto& row : rows) {
            const auto* numero = std::get_if<std::string>(&row[0]);
            const auto* xml = std::get_if<std::string>(&row[1]);
            if (numero == nullptr)
                continue;
            // The cursor advances before the text is checked. Otherwise a row whose text is
            // missing or not UTF-8 would stay NULL and be selected again forever.
            after = *numero;
            if (xml == nullptr)
                continue;
            if (const auto units = codec::text::Utf16Length(*xml)) {
                c.Change("UPDATE KQZ_SAD SET AD_XML_UTF16 = $1 WHERE AD_NUMERO = $2",
                         {std::to_string(*units), *numero});
            }
        }
        // A piece shorter than kPiece means the table is exhausted. A full piece always triggers
        // one more query, which may come back empty.
        if (rows.size() < static_cast<std::size_t>(kPiece))
            return;
    }
}

namespace {

// True when the database's length() of `text` is its length in UTF-16 code
// units: valid UTF-8, no NUL, nothing beyond the Basic Multilingual Plane.
bool MeasuredAlike(const std::string& text) {
    const auto units = codec::text::Utf16Length(text);
    if (!units || text.find('\0') != std::string::npos)
        return false;
    // Counts bytes that are not UTF-8 continuation bytes (top bits 10), that is, code points. For
    // "é", 2 bytes give 1 code point and 1 UTF-16 unit: alike. A 4-byte character gives 1 code
    // point but 2 units: not alike.
    std::size_t characters = 0;
    for (const char c : text)
        characters += (static_cast<unsigned char>(c) & 0xC0u) != 0x80u ? 1 : 0;
    return characters == *units;
}

}  // namespace

// For each row lacking AD_ROW_BYTES, this builds the six-value row the documents answer sends and
// stores its encoded length. Storing -1 as well takes the row out of the IS NULL set, so each row
// is visited once.
void SqlStorage::FillRowBytes(SqlConnection& c) const {
    // Every text as wide as it is: the length of a row's encoding does not
    // depend on its columns' widths.
    codec::Dataset table = DocumentsTable("X_NUMERO");
    for (auto& column : table.columns) {
        if (column.type == codec::DataType::WideString)
            column.size = std::numeric_limits<std::int32_t>::max();
    }
    const std::string sql =
        "SELECT AD_NUMERO, AD_CNPJ, AD_DATA, " + ValorText() + ", AD_XML, " + CouponNumber() +
        " FROM KQZ_SAD WHERE AD_ROW_BYTES IS NULL AND AD_NUMERO > $1 ORDER BY AD_NUMERO LIMIT 500";
    // In pieces, by AD_NUMERO: one piece's texts in memory at a time.
    std::string after;
    for (;;) {
        const auto rows = c.Query(sql, {after}, std::vector<bool>(6, false));
        for (const auto& stored : rows) {
            const auto* numero = std::get_if<std::string>(&stored[0]);
            if (numero == nullptr)
                continue;
            after = *numero;
            std::int64_t bytes = -1;
            // Only AD_NUMERO is checked because RowsMeasureQuery takes its width from the
            // database's length(AD_NUMERO). A number whose length differs from its UTF-16 length
            // would give a wrong width, so its row gets -1.
            if (MeasuredAlike(*numero)) {
                // Puts CNPJ, month and number first, in the same order as the widths RowsMeasureOf
                // reports.
                const codec::Row row{stored[1], stored[2], stored[0], codec::Decimal{Text(stored[3])},
                                     stored[4], stored[5]};
                try {
                    bytes = static_cast<std::int64_t>(codec::EncodedRowLength(table, row));
                } catch (const codec::CodecError&) {
                    bytes = -1;  // the answer tells what is wrong with it
                }
            }
            c.Change("UPDATE KQZ_SAD SET AD_ROW_BYTES = CAST($1 AS BIGINT) WHERE AD_NUMERO = $2",
                     {std::to_string(bytes), *numero});
        }
        if (rows.size() < 500)
            return;
    }
}

// The six aggregates come in the order RowsMeasureOf reads them: total rows, rows with a length,
// smallest length, summed bytes, widest number, widest coupon number.
std::string SqlStorage::RowsMeasureQuery() const {
    return "SELECT COUNT(*), COUNT(AD_ROW_BYTES), MIN(AD_ROW_BYTES), CAST(SUM(AD_ROW_BYTES) AS BIGINT), "
           "MAX(length(AD_NUMERO)), MAX(length(" +
           CouponNumber() + ")) FROM KQZ_SAD WHERE AD_CNPJ = $1 AND AD_DATA = $2";
}

// A row of any other size, say from a query that returned nothing, gives nullopt.
std::optional<codec::RowsMeasure> SqlStorage::RowsMeasureOf(const codec::Row& aggregate,
                                                            const std::string& cnpj,
                                                            const std::string& month) {
    if (aggregate.size() != 6)
        return std::nullopt;
    const std::int64_t rows = Int(aggregate[0]);
    // A month with no documents measures as zero rows and zero bytes.
    if (rows == 0)
        return codec::RowsMeasure{.rows = 0, .bytes = 0, .widths = {}};
    // COUNT(AD_ROW_BYTES) skips NULLs, so 10 rows with 9 lengths give 10 != 9 and nullopt. A -1
    // row makes MIN negative, also nullopt. The caller then measures by reading the month.
    if (Int(aggregate[1]) != rows || Int(aggregate[2]) < 0)
        return std::nullopt;
    // Every row's CNPJ and month are the ones asked for: their widths.
    auto width = [](const std::string& text) {
        // Text that Utf16Length rejects falls back to its byte count.
        return static_cast<std::int32_t>(codec::text::Utf16Length(text).value_or(text.size()));
    };
    // The widths of the value and text columns, slots 3 and 4, are left at 0.
    return codec::RowsMeasure{
        .rows = static_cast<std::uint64_t>(rows),
        .bytes = static_cast<std::uint64_t>(Int(aggregate[3])),
        .widths = {width(cnpj), width(month), static_cast<std::int32_t>(Int(aggregate[4])), 0, 0,
                   static_cast<std::int32_t>(Int(aggregate[5]))},
    };
}

std::vector<codec::Row> SqlStorage::ReadRows(const std::string& sql, const std::vector<std::string>& params,
                                             const std::vector<bool>& integer) {
    std::vector<codec::Row> rows;
    // The lambda assigns into `rows` captured by reference; the result is only available after
    // Read returns.
    Read([&](SqlConnection& c) { rows = c.Query(sql, params, integer); });
    return rows;
}

std::size_t SqlStorage::WriteOne(const std::string& sql, const std::vector<std::string>& params) {
    std::size_t changed = 0;
    // Each WriteOne is a transaction of its own.
    Write([&](SqlConnection& c) { changed = c.Change(sql, params); });
    return changed;
}

void SqlStorage::Ping() {
    // First proves a reading connection answers; the write below proves the writing connection can
    // commit.
    ReadRows("SELECT VERSION FROM KQZ_SCHEMA LIMIT 1", {}, {true});
    // A small write that leaves nothing behind: a session row that lives
    // only inside its own transaction. (A row rewritten as it stands would
    // not do: SQLite writes no page whose bytes stay the same.)
    Write([](SqlConnection& c) {
        c.Change(
            "INSERT INTO KQZ_SESSAO (ID, ADMIN, ULTIMO_USO) VALUES ($1, CAST($2 AS INTEGER), CAST($3 AS "
            "BIGINT)) "
            "ON CONFLICT (ID) DO NOTHING",
            {"~saude", "0", "0"});
        // The delete runs whether or not the insert added the row, so no "~saude" session is left
        // after the commit.
        c.Change("DELETE FROM KQZ_SESSAO WHERE ID = $1", {"~saude"});
    });
}

std::vector<codec::Row> SqlStorage::Version(const std::string& parameter) {
    return ReadRows("SELECT AP_CONTEUDO_INT, AP_CONTEUDO_STR, AP_DESCR FROM KQZ_SADp WHERE AP_PARAMETRO = $1",
                    {parameter}, {true, false, false});
}

std::vector<codec::Row> SqlStorage::Users(const std::string& email) {
    return ReadRows(
        "SELECT AU_EMAIL, AU_CNPJ FROM KQZ_SADu WHERE AU_EMAIL = $1 ORDER BY AU_CNPJ" + ByteOrder(), {email},
        {false, false});
}

std::vector<codec::Row> SqlStorage::DocumentCnpjs() {
    // GROUP BY yields each CNPJ once. ByteOrder makes the sort compare bytes on every engine.
    return ReadRows("SELECT AD_CNPJ FROM KQZ_SAD GROUP BY AD_CNPJ ORDER BY AD_CNPJ" + ByteOrder(), {},
                    {false});
}

std::vector<codec::Row> SqlStorage::Companies(const std::vector<std::string>& cnpjs) {
    // The list is bound as a single JSON array text and expanded by JsonElements. The statement
    // text is therefore the same for any number of CNPJs, and an empty list matches nothing.
    return ReadRows("SELECT M00_FANT, M00_CNPJ FROM M00 WHERE M00_CNPJ IN (" + JsonElements(1) +
                        ") GROUP BY M00_FANT, M00_CNPJ ORDER BY M00_FANT" + ByteOrder() + ", M00_CNPJ" +
                        ByteOrder(),
                    {nlohmann::json(cnpjs).dump()}, {false, false});
}

std::int64_t SqlStorage::CountDocuments(const std::string& cnpj, const std::string& month) {
    const auto rows =
        ReadRows("SELECT QTD FROM KQZ_SAD_QTD WHERE AD_CNPJ = $1 AND AD_DATA = $2", {cnpj, month}, {true});
    // A company and month with no counter row count as 0.
    return rows.empty() ? 0 : Int(rows[0][0]);
}

std::optional<std::int64_t> SqlStorage::MonthVersion(const std::string& cnpj, const std::string& month) {
    const auto rows =
        ReadRows("SELECT VERSAO FROM KQZ_SAD_QTD WHERE AD_CNPJ = $1 AND AD_DATA = $2", {cnpj, month}, {true});
    // Both a missing counter row and a NULL VERSAO give nullopt.
    if (rows.empty() || std::holds_alternative<std::monostate>(rows[0][0]))
        return std::nullopt;
    return Int(rows[0][0]);
}

namespace {

// The length a document's answer will give its text, kept beside it so that
// measuring a month's answer reads no document.
std::string StoredLength(const std::string& xml) {
    // Throwing here, inside Import's Write, rolls the whole batch back: one document that is not
    // UTF-8 stores none of the batch.
    const auto units = codec::text::Utf16Length(xml);
    if (!units)
        throw StorageError("documento que não está em UTF-8 não pode ser gravado",
                           "documento que não está em UTF-8 não pode ser gravado");
    return std::to_string(*units);
}

}  // namespace

ImportOutcome SqlStorage::Import(const std::vector<StoredDocument>& batch) {
    ImportOutcome out;
    Write([&](SqlConnection& c) {
        // Counts start from zero each time the body runs.
        out = {};
        for (const auto& d : batch) {
            const auto n = c.Change(
                "INSERT INTO KQZ_SAD (AD_CNPJ, AD_DATA, AD_NUMERO, AD_VALOR, AD_XML, AD_XML_UTF16) VALUES "
                "($1, "
                "$2, $3, $4, $5, $6) ON CONFLICT (AD_NUMERO) DO NOTHING",
                {d.cnpj, d.month, d.numero, d.valor, d.xml, StoredLength(d.xml)});
            // n is 0 when AD_NUMERO already exists, including a repeat earlier in the same batch;
            // such a document counts as already stored.
            if (n > 0) {
                ++out.inserted;
            } else {
                ++out.alreadyStored;
            }
        }
        // Measures the rows just inserted in the same transaction, so they commit with
        // AD_ROW_BYTES filled.
        FillRowBytes(c);
    });
    return out;
}

bool SqlStorage::AddCompany(const std::string& cnpj, const std::string& name) {
    // True only when a row was added; an already stored pair gives false.
    return WriteOne("INSERT INTO M00 (M00_FANT, M00_CNPJ) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                    {name, cnpj}) > 0;
}

bool SqlStorage::AddUser(const std::string& email, const std::string& cnpj) {
    return WriteOne("INSERT INTO KQZ_SADu (AU_EMAIL, AU_CNPJ) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                    {email, cnpj}) > 0;
}

std::size_t SqlStorage::RemoveUser(const std::string& email, const std::optional<std::string>& cnpj) {
    // With a CNPJ only that link goes; without, every link of the email. The number of removed
    // rows is returned.
    if (cnpj)
        return WriteOne("DELETE FROM KQZ_SADu WHERE AU_EMAIL = $1 AND AU_CNPJ = $2", {email, *cnpj});
    return WriteOne("DELETE FROM KQZ_SADu WHERE AU_EMAIL = $1", {email});
}

void SqlStorage::SetVersion(std::int64_t build, const std::string& link, const std::string& description) {
    // Upserts the P_VERATU row, replacing all three values with the new ones.
    WriteOne(
        "INSERT INTO KQZ_SADp (AP_PARAMETRO, AP_CONTEUDO_INT, AP_CONTEUDO_STR, AP_DESCR) "
        "VALUES ('P_VERATU', CAST($1 AS BIGINT), $2, $3) ON CONFLICT (AP_PARAMETRO) DO UPDATE SET "
        "AP_CONTEUDO_INT = excluded.AP_CONTEUDO_INT, AP_CONTEUDO_STR = excluded.AP_CONTEUDO_STR, "
        "AP_DESCR = excluded.AP_DESCR",
        {std::to_string(build), link, description});
}

Stats SqlStorage::GetStats() {
    Stats s;
    Read([&](SqlConnection& c) {
        // COUNT(*) always returns one row, so .at(0) does not throw here.
        auto count = [&](const char* sql) { return Int(c.Query(sql, {}, {true}).at(0).at(0)); };
        s.documents = count("SELECT COUNT(*) FROM KQZ_SAD");
        s.users = count("SELECT COUNT(*) FROM KQZ_SADu");
        s.companies = count("SELECT COUNT(*) FROM M00");
        s.parameters = count("SELECT COUNT(*) FROM KQZ_SADp");
        for (const auto& row :
             c.Query("SELECT AD_CNPJ, AD_DATA, COUNT(*) FROM KQZ_SAD GROUP BY AD_CNPJ, AD_DATA "
                     "ORDER BY AD_CNPJ" +
                         ByteOrder() + ", AD_DATA" + ByteOrder(),
                     {}, {false, false, true})) {
            // One entry per company and month, in byte order of CNPJ then month.
            s.perCompanyMonth.push_back({Text(row[0]), Text(row[1]), Int(row[2])});
        }
    });
    return s;
}

// --- Sessions. A session is stored once an identification released
// something in it; its last use moves forward only.

void SqlStorage::SaveSession(const std::string& id, bool admin, const std::vector<std::string>& cnpjs,
                             std::int64_t nowMs, std::int64_t idleMs, std::size_t maxSessions) {
    // Sessions last used at or before now - idle expire. With now 10000 and idle 3000, a session
    // used at 7000 goes and one used at 7001 stays.
    const std::string expired = std::to_string(nowMs - idleMs);
    Write([&](SqlConnection& c) {
        // CNPJ links go first, because they are found through the session rows the next statement
        // deletes.
        c.Change(
            "DELETE FROM KQZ_SESSAO_CNPJ WHERE ID IN (SELECT ID FROM KQZ_SESSAO WHERE ULTIMO_USO <= "
            "CAST($1 AS BIGINT))",
            {expired});
        c.Change("DELETE FROM KQZ_SESSAO WHERE ULTIMO_USO <= CAST($1 AS BIGINT)", {expired});
        // An existing session's admin flag can only turn on: 1 stays 1 even when this call passes
        // false. Its last use becomes nowMs.
        c.Change(
            "INSERT INTO KQZ_SESSAO (ID, ADMIN, ULTIMO_USO) VALUES ($1, CAST($2 AS INTEGER), CAST($3 AS "
            "BIGINT)) "
            "ON CONFLICT (ID) DO UPDATE SET ADMIN = CASE WHEN excluded.ADMIN = 1 THEN 1 ELSE "
            "KQZ_SESSAO.ADMIN "
            "END, ULTIMO_USO = excluded.ULTIMO_USO",
            {id, admin ? "1" : "0", std::to_string(nowMs)});
        if (!cnpjs.empty()) {
            // SQLite needs a WHERE clause on INSERT ... SELECT before ON CONFLICT to parse the
            // upsert; 1 = 1 supplies it. Existing links are kept, so the set of CNPJs only grows.
            c.Change("INSERT INTO KQZ_SESSAO_CNPJ (ID, CNPJ) SELECT CAST($1 AS TEXT), v.e FROM (" +
                         JsonElements(2) + ") AS v WHERE 1 = 1 ON CONFLICT DO NOTHING",
                     {id, nlohmann::json(cnpjs).dump()});
        }
        // Beyond the limit the least recently used sessions go.
        const auto live = Int(c.Query("SELECT COUNT(*) FROM KQZ_SESSAO", {}, {true}).at(0).at(0));
        // With maxSessions 100 and 103 live, the 3 least recently used sessions other than `id`
        // are removed. The session just saved is never chosen.
        if (live > static_cast<std::int64_t>(maxSessions)) {
            for (const auto& row :
                 c.Query("SELECT ID FROM KQZ_SESSAO WHERE ID <> $1 ORDER BY ULTIMO_USO LIMIT "
                         "CAST($2 AS BIGINT)",
                         {id, std::to_string(live - static_cast<std::int64_t>(maxSessions))}, {false})) {
                c.Change("DELETE FROM KQZ_SESSAO_CNPJ WHERE ID = $1", {Text(row[0])});
                c.Change("DELETE FROM KQZ_SESSAO WHERE ID = $1", {Text(row[0])});
            }
        }
    });
}

std::optional<StoredSession> SqlStorage::TouchSession(const std::string& id, std::int64_t nowMs,
                                                      std::int64_t idleMs) {
    // Read first: an id that was never stored costs no write.
    std::optional<StoredSession> out;
    bool expired = false;
    Read([&](SqlConnection& c) {
        const auto row =
            c.Query("SELECT ADMIN, ULTIMO_USO FROM KQZ_SESSAO WHERE ID = $1", {id}, {true, true});
        if (row.empty())
            return;
        // Uses the same cutoff as SaveSession, so a session at exactly now - idle is expired.
        if (Int(row[0][1]) <= nowMs - idleMs) {
            expired = true;
            return;
        }
        StoredSession s;
        s.admin = Int(row[0][0]) != 0;
        for (const auto& cnpj : c.Query("SELECT CNPJ FROM KQZ_SESSAO_CNPJ WHERE ID = $1", {id}, {false}))
            s.cnpjs.push_back(Text(cnpj[0]));
        out = std::move(s);
    });
    // A database that cannot write (its disk full) still serves the sessions
    // it has: their last use is then not recorded, nothing else is lost.
    if (expired) {
        try {
            // The expired session is answered as absent even if deleting it fails.
            EndSession(id);
        } catch (const StorageError&) {
        }
        return std::nullopt;
    }
    if (!out)
        return std::nullopt;
    std::size_t touched = 0;
    try {
        // Only moves the last use forward: a stored value equal to or newer than nowMs is left
        // alone and touched is 0.
        touched = WriteOne(
            "UPDATE KQZ_SESSAO SET ULTIMO_USO = CAST($2 AS BIGINT) WHERE ID = $1 AND ULTIMO_USO < CAST($2 "
            "AS BIGINT)",
            {id, std::to_string(nowMs)});
    } catch (const StorageError&) {
        return out;
    }
    // Another server may have ended it in between: then it is gone here too.
    if (touched == 0) {
        // A zero count means either a newer use already stored or a deleted session; reading the
        // id again tells them apart.
        const auto still = ReadRows("SELECT ID FROM KQZ_SESSAO WHERE ID = $1", {id}, {false});
        if (still.empty())
            return std::nullopt;
    }
    return out;
}

void SqlStorage::EndSession(const std::string& id) {
    // Links and session go in one transaction, links first, so neither is left without the other.
    Write([&](SqlConnection& c) {
        c.Change("DELETE FROM KQZ_SESSAO_CNPJ WHERE ID = $1", {id});
        c.Change("DELETE FROM KQZ_SESSAO WHERE ID = $1", {id});
    });
}

std::size_t SqlStorage::CountSessions(std::int64_t nowMs, std::int64_t idleMs) {
    // The strict > keeps the count in line with the expiry rule, which removes sessions at or
    // before the cutoff.
    const auto rows = ReadRows("SELECT COUNT(*) FROM KQZ_SESSAO WHERE ULTIMO_USO > CAST($1 AS BIGINT)",
                               {std::to_string(nowMs - idleMs)}, {true});
    return static_cast<std::size_t>(Int(rows.at(0).at(0)));
}

std::string SqlStorage::SessionKey() {
    // CreateSessionTables stores this row at open; its absence means the session tables were not
    // set up in this database.
    const auto rows = ReadRows("SELECT VALOR FROM KQZ_CHAVE WHERE NOME = 'sessao'", {}, {false});
    if (rows.empty())
        throw StorageError("banco " + Describe() + ": falta a chave das sessões");
    return Text(rows[0][0]);
}

}  // namespace kqz::server
