/*
 * Checks how database rows and JSON text become case records and how a few value types turn into
 * text. The row tests run SELECT statements on an in-memory SQLite database and hand the stepped
 * statement to the decoder under test, so the SQL alone decides the names, types and order of the
 * columns. The JSON tests go through decode_json_text and encode_json_text and compare error texts
 * as well as values. The rest pin down fixed sentences, the layout key and the cutting of long
 * text.
 */
#include "case/case_records/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case/case_records/json_forms.h"
#include "foundation/core/json.h"
#include "foundation/db/connection.h"

namespace {

using namespace qm::case_records;
using qm::core::Json;
using qm::db::Connection;
using qm::db::DbError;
using qm::db::DbResult;
using qm::db::OpenMode;

// SQLite keeps a `:memory:` database private to its connection, so each call gives a separate,
// empty database. It lasts as long as the connection moved out of here, which both fixtures hold
// as a member.
Connection open_memory() {
    auto c = Connection::open(":memory:", OpenMode{});
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
}

// Runs `sql` on `c` and decodes its first row with `decode`.
template <class F>
auto decode_first(Connection& c, const std::string& sql, F decode) -> decltype(decode(std::declval<qm::db::Statement&>())) {
    // Prepared without the cache, as each SQL text here is a one-off.
    auto stmt = c.prepare_uncached(sql);
    EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().text());
    // A failed EXPECT does not leave the function, so the error is returned here before `stmt` is
    // dereferenced below.
    if (!stmt) return std::unexpected(stmt.error());
    // A statement has to be stepped once before its columns can be read. The step answers true
    // when a row is there, so a query that finds no row fails the test and prints its SQL.
    auto stepped = stmt->step();
    EXPECT_TRUE(stepped.has_value() && *stepped) << sql;
    return decode(*stmt);
}

// The columns of `procedures` in table order, the three the row leaves out
// included.
class ProcedureRowTest : public ::testing::Test {
protected:
    // Row p1 holds NULL in each nullable column and 1 in both flags; p2 fills each column and
    // holds 0 in both flags. Together they cover absent and present text, true and false. The
    // inserts name no columns, so a column added to the table needs a value at the same place in
    // both.
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a half-built
        // table.
        ASSERT_TRUE(db.exec(R"(
            CREATE TABLE procedures (
                id TEXT PRIMARY KEY, data_space_id TEXT NOT NULL, case_file_id TEXT NOT NULL,
                procedure_type_id TEXT NOT NULL, domain TEXT NOT NULL, legacy_level_raw TEXT,
                sequence INTEGER NOT NULL, case_number_raw TEXT, authority TEXT, authority_type TEXT,
                filed_at TEXT, result_summary TEXT, note TEXT, legacy_is_current INTEGER NOT NULL,
                lifecycle_state TEXT NOT NULL, work_attribution TEXT NOT NULL,
                assertion_status TEXT NOT NULL, origin TEXT NOT NULL, user_locked INTEGER NOT NULL,
                confirmed_by_principal_id TEXT, created_operation_id TEXT NOT NULL,
                created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
            INSERT INTO procedures VALUES (
                'p1', 'ds1', 'c1', 'civil_first_instance', 'civil', NULL, 2, NULL, NULL, NULL,
                NULL, NULL, NULL, 1, 'in_progress', 'firm_handled', 'confirmed', 'manual', 1,
                NULL, 'op1', '2024-05-01T08:00:00Z', '2024-05-02T08:00:00Z');
            INSERT INTO procedures VALUES (
                'p2', 'ds1', 'c1', 'enforcement', 'enforcement', '执行', 3,
                '（2024）京0105执12345号', '北京市朝阳区人民法院', 'court', '2024-06-01', '终本',
                '备注', 0, 'completed', 'partial', 'observed', 'import', 0,
                'u1', 'op2', '2024-06-01T08:00:00Z', '2024-06-02T08:00:00Z');
        )").has_value());
    }
    DbResult<ProcedureRow> decode_sql(const std::string& sql) { return decode_first(db, sql, decode_procedure_row); }

    // gtest builds a new fixture object for each test, so the database is open before SetUp runs
    // and no test sees rows left by another.
    Connection db = open_memory();
};

// `want` sets just the fields p1 has values for. The others keep their defaults, so comparing
// whole rows also demands that a NULL column decodes to the same value as a field nobody set.
TEST_F(ProcedureRowTest, NullableColumnsAllNullDecodeAsAbsent) {
    auto row = decode_sql("SELECT * FROM procedures WHERE id = 'p1'");
    ASSERT_TRUE(row.has_value()) << row.error().text();
    ProcedureRow want;
    want.id = "p1";
    want.data_space_id = "ds1";
    want.case_file_id = "c1";
    want.procedure_type_id = "civil_first_instance";
    want.domain = "civil";
    want.sequence = 2;
    want.legacy_is_current = true;
    want.lifecycle_state = "in_progress";
    want.work_attribution = "firm_handled";
    want.assertion_status = "confirmed";
    want.origin = "manual";
    want.user_locked = true;
    want.created_at = "2024-05-01T08:00:00Z";
    EXPECT_EQ(*row, want);
}

// Multi-byte text, full-width brackets included, has to come through byte for byte. The two flags
// are stored as 0 here, the counterpart of the 1s checked with p1.
TEST_F(ProcedureRowTest, FilledRowKeepsEveryText) {
    auto row = decode_sql("SELECT * FROM procedures WHERE id = 'p2'");
    ASSERT_TRUE(row.has_value()) << row.error().text();
    EXPECT_EQ(row->legacy_level_raw, "执行");
    EXPECT_EQ(row->sequence, 3);
    EXPECT_EQ(row->case_number_raw, "（2024）京0105执12345号");
    EXPECT_EQ(row->authority, "北京市朝阳区人民法院");
    EXPECT_EQ(row->authority_type, "court");
    EXPECT_EQ(row->filed_at, "2024-06-01");
    EXPECT_EQ(row->result_summary, "终本");
    EXPECT_EQ(row->note, "备注");
    EXPECT_FALSE(row->legacy_is_current);
    EXPECT_FALSE(row->user_locked);
    EXPECT_EQ(row->created_at, "2024-06-01T08:00:00Z");
}

// The SELECT lists the 20 columns the row needs in reverse table order and leaves out the three it
// does not. A decoder that went by position would put created_at into id; comparing with the
// `SELECT *` result shows that names alone decide.
TEST_F(ProcedureRowTest, ColumnsAreFoundByNameInAnyOrder) {
    auto row = decode_sql(
        "SELECT created_at, user_locked, origin, assertion_status, work_attribution, lifecycle_state, "
        "legacy_is_current, note, result_summary, filed_at, authority_type, authority, case_number_raw, "
        "sequence, legacy_level_raw, domain, procedure_type_id, case_file_id, data_space_id, id "
        "FROM procedures WHERE id = 'p2'");
    ASSERT_TRUE(row.has_value()) << row.error().text();
    auto all = decode_sql("SELECT * FROM procedures WHERE id = 'p2'");
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*row, *all);
}

// The decoder reads the columns in a fixed order and stops at the first one it cannot use. The
// order matters when several are bad: the second case spoils both sequence ('two') and
// legacy_is_current ('yes'), and the expected text names sequence.
TEST_F(ProcedureRowTest, FirstBadColumnInRowOrderIsReported) {
    struct Case {
        const char* sql;
        const char* error;
    };
    // In the first case legacy_level_raw and everything after it is missing, and the first of them
    // is reported. The later cases show that nothing is converted: 7 is refused for a text column
    // even though that column may be NULL, 1.0 is refused for an integer flag, and NULL is refused
    // where a value is required.
    const Case cases[] = {
        {"SELECT id, data_space_id, case_file_id, procedure_type_id, domain FROM procedures",
         "no column found for name: legacy_level_raw"},
        {"SELECT *, 'x' AS sequence_text FROM (SELECT id, data_space_id, case_file_id, procedure_type_id, "
         "domain, legacy_level_raw, 'two' AS sequence, case_number_raw, authority, authority_type, filed_at, "
         "result_summary, note, 'yes' AS legacy_is_current, lifecycle_state, work_attribution, "
         "assertion_status, origin, user_locked, created_at FROM procedures WHERE id = 'p1')",
         "error occurred while decoding column \"sequence\": mismatched types; expected INTEGER, found TEXT"},
        {"SELECT id, data_space_id, case_file_id, procedure_type_id, domain, 7 AS legacy_level_raw, sequence, "
         "case_number_raw, authority, authority_type, filed_at, result_summary, note, legacy_is_current, "
         "lifecycle_state, work_attribution, assertion_status, origin, user_locked, created_at "
         "FROM procedures WHERE id = 'p1'",
         "error occurred while decoding column \"legacy_level_raw\": mismatched types; expected TEXT, found "
         "INTEGER"},
        {"SELECT id, data_space_id, case_file_id, procedure_type_id, domain, legacy_level_raw, sequence, "
         "case_number_raw, authority, authority_type, filed_at, result_summary, note, legacy_is_current, "
         "lifecycle_state, work_attribution, assertion_status, origin, user_locked, NULL AS created_at "
         "FROM procedures WHERE id = 'p1'",
         "error occurred while decoding column \"created_at\": unexpected null; try decoding as an optional"},
        {"SELECT id, data_space_id, case_file_id, procedure_type_id, domain, legacy_level_raw, sequence, "
         "case_number_raw, authority, authority_type, filed_at, result_summary, note, legacy_is_current, "
         "lifecycle_state, work_attribution, assertion_status, origin, 1.0 AS user_locked, created_at "
         "FROM procedures WHERE id = 'p1'",
         "error occurred while decoding column \"user_locked\": mismatched types; expected INTEGER, found REAL"},
    };
    for (const auto& c : cases) {
        auto row = decode_sql(c.sql);
        // ASSERT rather than EXPECT, because error() may only be read when there is no value.
        ASSERT_FALSE(row.has_value()) << c.sql;
        // A missing column counts as a decode error too, just like a wrong type or an unexpected
        // NULL.
        EXPECT_EQ(row.error().kind, DbError::Kind::Decode);
        EXPECT_EQ(row.error().text(), c.error);
    }
}

// ---- task-session rows

class TaskSessionRowTest : public ::testing::Test {
protected:
    // No table is needed: the queries build their row from literals, so a case can drop, rename or
    // mistype a column by editing its SQL.
    DbResult<TaskSessionListRow> decode_sql(const std::string& sql) {
        return decode_first(db, sql, decode_task_session_list_row);
    }
    Connection db = open_memory();
};

// The base_token column may be missing altogether, and the token is then the empty string. That
// leniency does not extend to origin or case_id, whose absence fails the row in the next test.
TEST_F(TaskSessionRowTest, ListingWithoutTokenGivesEmptyToken) {
    auto row = decode_sql(
        "SELECT 'local' AS origin, 'proj' AS project_id, 'task' AS task_id, 'sess' AS session_id, "
        "'case' AS case_id");
    ASSERT_TRUE(row.has_value()) << row.error().text();
    // The extra parentheses keep the commas inside the braces from being taken as separators
    // between macro arguments.
    EXPECT_EQ(*row, (TaskSessionListRow{"", Origin::Local, "proj", "task", "sess", "case"}));

    // When the column is there its text is used, and 'feishu' covers the second origin.
    auto with_token = decode_sql(
        "SELECT 'bt' AS base_token, 'feishu' AS origin, 'p' AS project_id, 't' AS task_id, 's' AS session_id, "
        "'c' AS case_id");
    ASSERT_TRUE(with_token.has_value()) << with_token.error().text();
    EXPECT_EQ(*with_token, (TaskSessionListRow{"bt", Origin::Feishu, "p", "t", "s", "c"}));
}

// An origin has to match exactly: `Local` with a capital and the empty string are both refused
// instead of falling back to a default. The message quotes the refused text between backquotes, so
// an empty one shows as two backquotes in a row.
TEST_F(TaskSessionRowTest, BadColumnsFailTheRow) {
    struct Case {
        const char* sql;
        const char* error;
    };
    const Case cases[] = {
        {"SELECT 'Local' AS origin, 'p' AS project_id, 't' AS task_id, 's' AS session_id, 'c' AS case_id",
         "error occurred while decoding column \"origin\": unknown variant `Local`, expected `local` or `feishu`"},
        {"SELECT '' AS origin, 'p' AS project_id, 't' AS task_id, 's' AS session_id, 'c' AS case_id",
         "error occurred while decoding column \"origin\": unknown variant ``, expected `local` or `feishu`"},
        // A token of another type is not taken for an absent one.
        {"SELECT 5 AS base_token, 'local' AS origin, 'p' AS project_id, 't' AS task_id, 's' AS session_id, "
         "'c' AS case_id",
         "error occurred while decoding column \"base_token\": mismatched types; expected TEXT, found INTEGER"},
        {"SELECT 'p' AS project_id, 't' AS task_id, 's' AS session_id, 'c' AS case_id",
         "no column found for name: origin"},
        {"SELECT 'local' AS origin, 'p' AS project_id, 't' AS task_id, 's' AS session_id",
         "no column found for name: case_id"},
    };
    for (const auto& c : cases) {
        auto row = decode_sql(c.sql);
        ASSERT_FALSE(row.has_value()) << c.sql;
        EXPECT_EQ(row.error().text(), c.error);
    }
}

// parse_origin has to accept exactly what origin_name writes, and it does not fold case, so
// "LOCAL" gives nullopt. The JSON form written is the name, not the index.
TEST(Origin, NamesRoundTrip) {
    for (Origin o : {Origin::Local, Origin::Feishu}) EXPECT_EQ(parse_origin(origin_name(o)), o);
    EXPECT_EQ(parse_origin("LOCAL"), std::nullopt);
    EXPECT_EQ(qm::core::encode_json_text(Origin::Feishu), "\"feishu\"");
}

// A JSON string is matched as a name, without trimming or case folding, while a JSON integer is
// taken as an index. So 1 means Feishu, but the string "1" is an unknown name. The integer 2 fails
// the range check; -1, 1.0 and the other JSON types fail as a wrong type.
TEST(Origin, ReadsExactNamesOrAnIndex) {
    struct Case {
        const char* json;
        // Empty when the text has to be refused; the loop picks its branch by this.
        std::optional<Origin> expect;
        const char* error;  // part of the refusal
    } cases[] = {
        {R"("local")", Origin::Local, ""},
        {R"("feishu")", Origin::Feishu, ""},
        {"0", Origin::Local, ""},
        {"1", Origin::Feishu, ""},
        {R"("Local")", std::nullopt, "unknown variant `Local`, expected `local` or `feishu`"},
        {R"(" feishu")", std::nullopt, "unknown variant ` feishu`"},
        {R"("feishu ")", std::nullopt, "unknown variant"},
        {R"("")", std::nullopt, "unknown variant ``"},
        {R"("1")", std::nullopt, "unknown variant `1`"},
        {"2", std::nullopt, "variant index 0 <= i < 2"},
        {"-1", std::nullopt, "invalid type"},
        {"1.0", std::nullopt, "invalid type"},
        {"true", std::nullopt, "invalid type"},
        {"null", std::nullopt, "invalid type"},
        {R"({"local":null})", std::nullopt, "invalid type"},
        {R"(["local"])", std::nullopt, "invalid type"},
    };
    for (const Case& c : cases) {
        auto read = qm::core::decode_json_text<Origin>(c.json);
        if (c.expect) {
            ASSERT_TRUE(read) << c.json << ": " << read.error().text();
            EXPECT_EQ(*read, *c.expect) << c.json;
        } else {
            ASSERT_FALSE(read) << c.json;
            // Looks for a part of the message only, so the cases need not repeat its full wording.
            EXPECT_NE(read.error().text().find(c.error), std::string::npos) << c.json << ": " << read.error().text();
        }
    }
}

// The names are the enumerators' own spelling in mixed case, unlike the lower-case names of
// Origin.
TEST(TableKind, TextFormIsTheName) {
    const std::pair<TableKind, std::string_view> cases[] = {
        {TableKind::TaskOutput, "TaskOutput"},       {TableKind::TaskReference, "TaskReference"},
        {TableKind::Archive, "Archive"},             {TableKind::ArchiveRequest, "ArchiveRequest"},
        {TableKind::FinalDraft, "FinalDraft"},       {TableKind::SealedDraft, "SealedDraft"},
        {TableKind::DispatchProof, "DispatchProof"}, {TableKind::WorkingPaper, "WorkingPaper"},
    };
    for (const auto& [kind, name] : cases) EXPECT_EQ(table_kind_name(kind), name);
}

// ---- due diligence

TEST(DiligenceProjectError, EachKindShowsItsSentence) {
    using K = DiligenceProjectError::Kind;
    // The detail passed along with each kind is empty, so these sentences depend on the kind
    // alone.
    const std::pair<K, std::string_view> cases[] = {
        {K::InvalidInput, "尽调项目输入无效"},
        {K::InvalidMaterialRoot, "尽调材料目录无效或不可读"},
        {K::MaterialRootTaken, "尽调材料根已被其他项目占用"},
        {K::ProjectNotFound, "尽调项目不存在或不属于当前数据空间"},
        {K::RevisionChanged, "尽调项目 revision 已变化"},
        {K::StateConflict, "尽调项目状态冲突"},
        {K::IndexNotReady, "尽调材料索引还没跑过或还在跑"},
        {K::NoUsableText, "没有任何一份材料读出可用正文"},
        {K::EmptyChecklist, "本轮清单没有任何条目"},
        {K::NoComparablePairs, "清单条目与已索引材料没有可比对的组合"},
        {K::Persistence, "尽调项目持久化失败"},
        {K::MaterialWorkBusy, "已有排队或正在处理的材料任务，请等这一轮结束或先停止后再检查新材料"},
    };
    for (const auto& [kind, text] : cases) EXPECT_EQ((DiligenceProjectError{kind, {}}.text()), text);
    // The rescan error is the one here that carries a detail, placed after a colon and a space. An
    // empty detail leaves both standing, as the next line shows.
    EXPECT_EQ(DiligenceProjectError::rescan_failed("磁盘已满").text(), "尽调材料补扫失败: 磁盘已满");
    EXPECT_EQ(DiligenceProjectError::rescan_failed("").text(), "尽调材料补扫失败: ");
}

// ---- package files

TEST(PackageFile, DecodesTheFrontEndForm) {
    // The first object carries a `size` key the record has no field for, and the second gives its
    // keys in the other order. Both must decode, so unknown keys are skipped and key order is
    // free.
    auto files = qm::core::decode_json_text<std::vector<PackageFile>>(
        R"([{"name":"起诉状.docx","dataBase64":"UEsDBA==","size":4},{"dataBase64":"","name":"b.docx"}])");
    ASSERT_TRUE(files.has_value()) << files.error().text();
    // The data stays Base64 text in the record: "UEsDBA==" comes back unchanged, and an empty
    // string is accepted at this stage.
    EXPECT_EQ(*files, (std::vector<PackageFile>{{"起诉状.docx", "UEsDBA=="}, {"b.docx", ""}}));
    EXPECT_EQ(qm::core::encode_json_text(PackageFile{"a", "b"}), R"({"name":"a","dataBase64":"b"})");
}

// The columns show where reading stopped. A missing field is noticed at the closing brace, which
// is character 12 of `{"name":"a"}`. A repeated key is reported at the end of its second
// occurrence, column 18, before its value is read. The spelling data_base64 counts as an unknown
// key, so dataBase64 is still missing.
TEST(PackageFile, RefusesMissingRepeatedAndMistypedKeys) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"name":"a"})", "missing field `dataBase64` at line 1 column 12"},
        {R"({"name":"a","data_base64":"x"})", "missing field `dataBase64` at line 1 column 30"},
        {R"({"name":"a","name":"b","dataBase64":"x"})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":"a","dataBase64":7})", "invalid type: integer `7`, expected a string at line 1 column 26"},
    };
    for (const auto& [text, error] : cases) {
        auto f = qm::core::decode_json_text<PackageFile>(text);
        ASSERT_FALSE(f.has_value()) << text;
        EXPECT_EQ(f.error().text(), error) << text;
    }
}

// ---- layout key

TEST(RelationLayoutKey, WritesNamesRelationsAndFlag) {
    // The key has three bracketed parts: the names, the relations as `from>to` index pairs, and
    // the flag as 0 or 1. The same names and relations with another flag therefore give another
    // key.
    const std::vector<std::string> ab{"A", "B"};
    const std::vector<RelationEnds> a_to_b{{0, 1}};
    EXPECT_EQ(relation_layout_key(ab, a_to_b, false), "[A,B][0>1][0]");
    EXPECT_EQ(relation_layout_key(ab, a_to_b, true), "[A,B][0>1][1]");

    const std::vector<std::string> three{"原告", "被告", "第三人"};
    // The pair {0, 12} points past the three names and is still written as `0>12`: the key is
    // built from the numbers as they are, without looking them up. Relations also keep the order
    // they are given in.
    const std::vector<RelationEnds> rels{{1, 0}, {2, 1}, {0, 12}};
    EXPECT_EQ(relation_layout_key(three, rels, false), "[原告,被告,第三人][1>0,2>1,0>12][0]");
    EXPECT_EQ(relation_layout_key({}, {}, false), "[][][0]");
}

// ---- bounded JSON text

TEST(BoundedJsonText, CutsToCharactersAndRefusesBlank) {
    // Each of these characters takes three bytes in UTF-8, so the text is 300 characters but 900
    // bytes long.
    std::string long_text;
    for (int i = 0; i < 300; ++i) long_text += "案";
    const Json obj = {{"long", long_text}, {"blank", "   "}, {"number", 5}, {"padded", "  q  "},
                      {"null", nullptr}, {"ascii", std::string(241, 'x')}};

    auto cut = bounded_json_text(obj, "long");
    ASSERT_TRUE(cut.has_value());
    // The limit of 240 counts characters, not bytes: 240 × 3 = 720 bytes remain. A cut at 240
    // bytes would keep just 80 characters.
    EXPECT_EQ(*cut, long_text.substr(0, 240 * 3));
    EXPECT_EQ(bounded_json_text(obj, "ascii"), std::string(240, 'x'));
    // Spaces around a text are kept; they matter only for deciding whether the text is blank.
    EXPECT_EQ(bounded_json_text(obj, "padded"), "  q  ");
    EXPECT_EQ(bounded_json_text(obj, "blank"), std::nullopt);
    // A value that is not a string is not turned into one. Numbers, null, a missing key and a
    // container that is no object all give nullopt, so a caller cannot tell them apart from a
    // blank text.
    EXPECT_EQ(bounded_json_text(obj, "number"), std::nullopt);
    EXPECT_EQ(bounded_json_text(obj, "null"), std::nullopt);
    EXPECT_EQ(bounded_json_text(obj, "missing"), std::nullopt);
    EXPECT_EQ(bounded_json_text(Json::array({"a"}), "0"), std::nullopt);

    // Blank only after the cut: 240 spaces, then text.
    const Json late = {{"k", std::string(240, ' ') + "x"}};
    EXPECT_EQ(bounded_json_text(late, "k"), std::nullopt);
}

}  // namespace
