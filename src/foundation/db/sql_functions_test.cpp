/*
 * Exercises the three SQL functions through real statements on an in-memory database that the
 * fixture opens and registers anew for each test. Helpers run one query and return either its
 * value or its error text, so most checks are a single comparison. Expected keys are built from
 * the exact text that should be hashed, which pins down the serialised form and not just equality
 * between two calls. The later tests cover how SQLite treats the registrations: use inside a
 * schema, repeated registration and argument counts.
 */
#include "foundation/db/sql_functions.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "foundation/core/encoding.h"
#include "foundation/core/hash.h"

namespace qm::db {
namespace {

class SqlFunctionsTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so tests may dereference conn_
    // without checking it.
    void SetUp() override {
        auto c = Connection::open(":memory:", OpenMode{});
        ASSERT_TRUE(c);
        conn_.emplace(std::move(*c));
        ASSERT_TRUE(register_sqlite_functions(*conn_));
    }
    // The single value of `sql`; nullopt for NULL.
    DbResult<std::optional<std::string>> value(const std::string& sql) {
        auto st = QM_TRY(conn_->prepare_uncached(sql));
        QM_TRY(st.step_row());
        return st.column_optional_text(0);
    }
    // A failed query also returns nullopt, the same as SQL NULL; the recorded expectation failure
    // is what tells the two apart.
    std::optional<std::string> ok(const std::string& sql) {
        auto v = value(sql);
        EXPECT_TRUE(v) << sql << ": " << v.error().text();
        return v ? *v : std::nullopt;
    }
    // The reverse of ok: a query that succeeds is recorded as a failure and yields an empty
    // string.
    std::string err(const std::string& sql) {
        auto v = value(sql);
        EXPECT_FALSE(v) << sql;
        return v ? std::string() : v.error().text();
    }
    // Makes an SQL string literal by doubling single quotes, so it's becomes 'it''s'. JSON
    // payloads need no other escaping.
    static std::string quote(std::string_view s) {
        std::string out = "'";
        for (char ch : s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
        return out + "'";
    }
    std::optional<Connection> conn_;
};

TEST_F(SqlFunctionsTest, Sha256HexDigestsTheExactBytes) {
    EXPECT_EQ(ok("SELECT quillmark_sha256_hex('')"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(ok("SELECT quillmark_sha256_hex(NULL)"), std::nullopt);
    // SQLite converts the integer to the text 1 before the body hashes it.
    EXPECT_EQ(ok("SELECT quillmark_sha256_hex(1)"), ok("SELECT quillmark_sha256_hex('1')"));
    EXPECT_NE(ok("SELECT quillmark_sha256_hex('a ')"), ok("SELECT quillmark_sha256_hex('a')"));
    // The explicit length of 2 keeps the leading NUL; a string built from the bare literal would
    // be empty.
    EXPECT_EQ(ok("SELECT quillmark_sha256_hex(X'00FF')"), core::sha256_hex(std::string("\0\xff", 2)));
    EXPECT_EQ(ok("SELECT quillmark_sha256_hex('卷宗')"), core::sha256_hex("卷宗"));
}

// Takes the hashed text literally, so a change in how the array is written shows up as a different
// key.
std::string key_of(std::string_view table, std::string_view material) {
    return std::string(table) + ":" + core::sha256_hex(material);
}

TEST_F(SqlFunctionsTest, LogicalKeyOfTheKeyFields) {
    struct Case {
        std::string table, payload, material;
    };
    // material is the compact array the key fields should serialise to: item 0 and charged_at
    // false, with receipt_no absent, give [0,false,null].
    const std::vector<Case> cases{
        {"case_timeline", R"({"event":"开庭","date":"2024-05-01","note":"x"})", R"(["开庭","2024-05-01"])"},
        // Other fields and their order do not matter.
        {"case_timeline", R"({ "note" : "y", "date":"2024-05-01", "event":"开庭" })", R"(["开庭","2024-05-01"])"},
        // A missing field counts as null.
        {"fee_records", R"({"item":"诉讼费"})", R"(["诉讼费",null,null])"},
        {"party_contacts", R"({"role":"原告","name":"张三"})", R"(["原告","张三"])"},
        // One significant field is enough; blank strings stay as they are.
        {"party_contacts", R"({"role":"  ","name":"张三"})", R"(["  ","张三"])"},
        // Numbers and booleans are significant.
        {"fee_records", R"({"item":0,"charged_at":false})", R"([0,false,null])"},
        // Standard escaping, non-ASCII as UTF-8.
        {"case_timeline", R"({"event":"a\"b\\c\u0001é","date":null})", "[\"a\\\"b\\\\c\\u0001é\",null]"},
    };
    for (const auto& c : cases) {
        const std::string sql =
            "SELECT quillmark_projection_logical_key(" + quote(c.table) + ", " + quote(c.payload) + ")";
        EXPECT_EQ(ok(sql), key_of(c.table, c.material)) << c.payload;
        // The direct C++ call must agree with the SQL function, since the row writer uses the
        // former and the triggers the latter.
        EXPECT_EQ(projection_logical_key(c.table, c.payload).value(), key_of(c.table, c.material));
    }
}

TEST_F(SqlFunctionsTest, LogicalKeyWithoutSignificantFieldsUsesThePayloadText) {
    // White space only (U+3000 included) and null are not significant.
    const std::vector<std::string> payloads{
        R"({"role":"  ","name":null})",
        R"({ "role" : "  ", "name" : null })",
        R"({"name":null,"role":"  "})",
        "{\"role\":\"\u3000\\t\"}",
    };
    std::set<std::string> keys;
    for (const auto& p : payloads) {
        const auto key = ok("SELECT quillmark_projection_logical_key('party_contacts', " + quote(p) + ")");
        EXPECT_EQ(key, key_of("party_contacts", p));
        // The set drops duplicates, so its final size equals the number of payloads only if no two
        // of them share a key.
        keys.insert(key.value_or(""));
    }
    EXPECT_EQ(keys.size(), payloads.size());
}

TEST_F(SqlFunctionsTest, LogicalKeyFailures) {
    // Code 1 is the generic error that comes with a message from the key function; code 20 below
    // is the mismatch raised before that function is called.
    EXPECT_EQ(err("SELECT quillmark_projection_logical_key('cases', '{}')"),
              "error returned from database: (code: 1) unknown case overview projection table");
    EXPECT_EQ(err("SELECT quillmark_projection_logical_key('Case_Timeline', '{}')"),
              "error returned from database: (code: 1) unknown case overview projection table");
    EXPECT_EQ(err("SELECT quillmark_projection_logical_key('case_timeline', '[1]')"),
              "error returned from database: (code: 1) case overview projection row must be a JSON object");
    EXPECT_EQ(err("SELECT quillmark_projection_logical_key('case_timeline', '\"x\"')"),
              "error returned from database: (code: 1) case overview projection row must be a JSON object");
    EXPECT_EQ(err("SELECT quillmark_projection_logical_key(NULL, '{}')"),
              "error returned from database: (code: 20) datatype mismatch");
    EXPECT_EQ(err("SELECT quillmark_projection_logical_key('case_timeline', NULL)"),
              "error returned from database: (code: 20) datatype mismatch");
    // The blob is a pair of braces around the byte FF, which cannot occur in UTF-8, so it is
    // refused before any JSON parsing.
    EXPECT_EQ(err("SELECT quillmark_projection_logical_key('case_timeline', X'7BFF7D')"),
              "error returned from database: (code: 20) datatype mismatch");
    const std::string parse = err("SELECT quillmark_projection_logical_key('case_timeline', '{\"event\":}')");
    // In {"event":} the brace is column 1, the quoted name columns 2 to 8 and the colon 9, so the
    // value is missed at column 10.
    EXPECT_NE(parse.find("expected value at line 1 column 10"), std::string::npos) << parse;
    // The JSON library's own exception prefix must not reach the message.
    EXPECT_EQ(parse.find("[json.exception"), std::string::npos) << parse;
    // The brackets are balanced, so nesting depth is the only thing wrong with this document.
    const std::string deep = err("SELECT quillmark_projection_logical_key('case_timeline', '{\"event\":" +
                                 std::string(200, '[') + std::string(200, ']') + "}')");
    EXPECT_NE(deep.find("recursion limit exceeded"), std::string::npos) << deep;
}

TEST_F(SqlFunctionsTest, PrelinkRelativePath) {
    const std::string path = "卷宗/起诉状.pdf";
    const std::string ref = "unit:prelink:" + core::base64url_encode(path);
    // The path is 20 bytes long, which leaves two bytes in the last Base64 group. One = would
    // therefore be its correct padding, and the padded case below is refused for having padding at
    // all.
    ASSERT_EQ(ref.find('='), std::string::npos);
    // arg is an SQL expression, not plain text, so NULL and a blob can stand beside the quoted
    // strings.
    struct Case {
        std::string arg;
        std::optional<std::string> want;
    };
    // YR differs from YQ, the canonical form of the letter a, only in bits that decoding would
    // discard. Accepting both would give one path two references.
    const std::vector<Case> cases{
        {quote(ref), path},
        {quote(ref + "="), std::nullopt},
        {quote("unit:prelink:"), std::nullopt},
        {quote("prelink:" + core::base64url_encode(path)), std::nullopt},
        {quote("UNIT:PRELINK:" + core::base64url_encode(path)), std::nullopt},
        {quote("unit:prelink:" + core::base64_encode("\x3f\x3f\x3f")), std::nullopt},  // "Pz8/": standard alphabet
        {quote("unit:prelink:YR"), std::nullopt},                             // non-zero trailing bits
        {quote("unit:prelink:YWJjZ"), std::nullopt},                          // impossible length
        {quote("unit:prelink:" + core::base64url_encode(" \t ")), std::nullopt},
        {quote("unit:prelink:" + core::base64url_encode("\xff\xfe")), std::nullopt},
        {quote("unit:prelink:" + core::base64url_encode(" a ")), std::string(" a ")},  // untrimmed
        {"NULL", std::nullopt},
        {"X'FF'", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok("SELECT quillmark_prelink_relative_path(" + c.arg + ")"), c.want) << c.arg;
    }
}

TEST_F(SqlFunctionsTest, DeterministicAndInnocuous) {
    // Deterministic: allowed in CHECK constraints and index expressions.
    ASSERT_TRUE(conn_->exec("CREATE TABLE t(x TEXT CHECK (length(quillmark_sha256_hex(x)) = 64))"));
    ASSERT_TRUE(conn_->exec("CREATE INDEX t_h ON t(quillmark_sha256_hex(x))"));
    // This insert evaluates the function twice over, for the CHECK constraint and for the index.
    ASSERT_TRUE(conn_->exec("INSERT INTO t VALUES ('a')"));
    // Innocuous: usable from a view and a trigger when the schema is not trusted.
    ASSERT_TRUE(conn_->exec("CREATE VIEW v AS SELECT quillmark_prelink_relative_path(x) AS p FROM t;"
                            "CREATE TABLE log(k TEXT);"
                            "CREATE TRIGGER t_ins AFTER INSERT ON t BEGIN "
                            "INSERT INTO log VALUES (quillmark_projection_logical_key('fee_records', "
                            "'{\"item\":' || json_quote(NEW.x) || '}')); END;"
                            "PRAGMA trusted_schema = OFF;"));
    // The stored text is no reference, so the view's column is NULL; what counts is that the query
    // is permitted.
    EXPECT_TRUE(conn_->exec("SELECT * FROM v"));
    EXPECT_TRUE(conn_->exec("INSERT INTO t VALUES ('b')"));
    // The row 'a' went in before the trigger existed, so log holds the single entry for 'b'.
    EXPECT_EQ(ok("SELECT k FROM log"), key_of("fee_records", R"(["b",null,null])"));
}

TEST_F(SqlFunctionsTest, RegisteringAgainWorksUnlessAStatementIsActive) {
    // SetUp has registered the functions already; with no statement running, SQLite simply
    // replaces them.
    ASSERT_TRUE(register_sqlite_functions(*conn_));
    EXPECT_EQ(ok("SELECT quillmark_sha256_hex('')"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    auto active = conn_->prepare("SELECT 1 UNION ALL SELECT 2");
    // Only the first of two rows is fetched, which leaves the statement unfinished and so still
    // active.
    ASSERT_TRUE(active->step_row());
    auto r = register_sqlite_functions(*conn_);
    ASSERT_FALSE(r);
    // Code 5 is SQLITE_BUSY. The first function in the table is named because registration stops
    // there.
    EXPECT_EQ(r.error().text(), "register quillmark_sha256_hex failed with SQLite code 5");
}

TEST_F(SqlFunctionsTest, WrongArgumentCountIsRefusedByTheRegisteredArity) {
    // SQLite rejects the call by itself while preparing the statement, so the argument check
    // inside the body is not what answers here.
    EXPECT_NE(err("SELECT quillmark_sha256_hex('a', 'b')").find("wrong number of arguments"), std::string::npos);
}

}  // namespace
}  // namespace qm::db
