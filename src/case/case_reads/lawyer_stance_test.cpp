/*
 * Tests the side normalizer and the JSON string helper on tables of inputs, and the stored stance
 * against the shared business database. The fixture inserts a new data space, principal and case
 * for each test, and its helpers add manual overview values or read the stance row back as one
 * string. The tests then follow a stance through recording, replacing, clearing and the fallback
 * on manual values.
 */
#include <gtest/gtest.h>

#include "case/case_reads/lawyer_stance.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::case_reads {
namespace {

// Covers the missing 方, outer white space, and full-width and ASCII brackets. The entries with no
// result show that longer words are not cut down to a side and that a leading bracket leaves
// nothing.
TEST(NormalizeStanceSide, MapsWhatTheLawyerTypesToTheCanonicalSide) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"原告", "原告方"},       {"原告方", "原告方"},         {"  原告方 ", "原告方"},   {"被告", "被告方"},
        {"被告（反诉原告）", "被告方"}, {"申请人", "申请人"},       {"申请人方", "申请人"},     {"申请执行人（代理）", "申请执行人"},
        {"第三人(有独立请求权)", "第三人"}, {"公诉机关", "公诉机关"}, {"原告人", std::nullopt},   {"原告代理人", std::nullopt},
        {"方", std::nullopt},     {"", std::nullopt},           {"（原告）", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_stance_side(in), out) << in;
}

TEST(JsonTrimmedString, KeepsOnlyNonBlankStrings) {
    EXPECT_EQ(json_trimmed_string(R"(" 张三 ")"), "张三");
    EXPECT_EQ(json_trimmed_string(R"("   ")"), std::nullopt);
    // A valid JSON number and malformed JSON end the same way, as none and without an exception.
    EXPECT_EQ(json_trimmed_string("12"), std::nullopt);
    EXPECT_EQ(json_trimmed_string("not json"), std::nullopt);
}

class LawyerStanceTest : public ::testing::Test {
protected:
    // The database is shared between tests, so new ids keep the rows of one test away from the
    // others. The data space goes in first because the principal and the case refer to it, and the
    // principal before the case that names it as creator.
    void SetUp() override {
        space = core::new_uuid_v4();
        case_id = core::new_uuid_v4();
        const std::string principal = core::new_uuid_v4();
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + ");" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ");" +
             "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES ('" + case_id + "', '" + space +
             "', '测试案件', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', " + t + ", " + t + ")");
    }
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }
    // The field and the JSON are pasted between single quotes in the SQL, so neither may contain
    // one.
    void manual(const std::string& field, const std::string& json) {
        exec("INSERT INTO case_overview_case_element_value_overrides (id, data_space_id, case_file_id, table_name, "
             "logical_key, field_name, value_json, report_value_json, value_source, source_report_version, revision, "
             "created_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + case_id +
             "', 'case_elements', 'case_elements:overview', '" + field + "', '" + json + "', 'null', 'manual', 1, 1, "
             "'t', 't')");
    }
    // Gives side, source, revision and creation time joined by slashes, or an empty string when
    // the case has no row, so one comparison checks the whole state.
    std::string row() {
        auto conn = database().acquire();
        auto st = conn.value()->prepare_uncached(
            "SELECT our_side || '/' || source || '/' || revision || '/' || created_at FROM case_lawyer_stance WHERE "
            "case_file_id = '" + case_id + "'");
        auto step = st->step();
        return step && *step ? st->column_text(0) : "";
    }
    std::string space, case_id;
};

TEST_F(LawyerStanceTest, LaterRecordsReplaceTheSideAndRaiseTheRevision) {
    auto conn = database().acquire();
    ASSERT_EQ(record_lawyer_stance(conn->get(), space, case_id, "原告", StanceSource::import), true);
    const std::string first = row();
    EXPECT_TRUE(first.starts_with("原告方/import/1/")) << first;
    ASSERT_EQ(record_lawyer_stance(conn->get(), space, case_id, "被告方", StanceSource::overview_edit), true);
    const std::string second = row();
    EXPECT_TRUE(second.starts_with("被告方/overview_edit/2/")) << second;
    // The last slash stands before the creation time, so both tails hold just that value.
    EXPECT_EQ(first.substr(first.rfind('/')), second.substr(second.rfind('/')));  // created_at kept
    // An unknown side answers false, not an error, and the row checked next still has revision 2.
    EXPECT_EQ(record_lawyer_stance(conn->get(), space, case_id, "原告代理人", StanceSource::overview_edit), false);
    EXPECT_TRUE(row().starts_with("被告方/overview_edit/2/"));
    ASSERT_TRUE(clear_lawyer_stance(conn->get(), space, case_id));
    EXPECT_EQ(row(), "");
    // After the clear this is an insert again, hence revision 1 and not 3.
    ASSERT_EQ(record_lawyer_stance(conn->get(), space, case_id, "申请人", StanceSource::assistant_confirm), true);
    EXPECT_TRUE(row().starts_with("申请人/assistant_confirm/1/"));
}

TEST_F(LawyerStanceTest, TheReadFallsBackOnTheManualOverviewValue) {
    // Loads afresh at each use, so the later expectations see the rows added in between.
    auto read = [&] { return load_lawyer_stance(database().pool(), space, case_id); };
    ASSERT_TRUE(read());
    EXPECT_EQ(*read(), std::nullopt);
    manual("our_side", R"("申请人")");
    ASSERT_TRUE(read() && *read());
    EXPECT_EQ((*read())->our_side, "申请人");
    // A stance without a client is complete; the client appears once its own manual value is
    // there, trimmed.
    EXPECT_EQ((*read())->client, std::nullopt);
    manual("client", R"("  某某公司 ")");
    EXPECT_EQ((*read())->client, "某某公司");
    // The stored stance wins over the manual value.
    auto conn = database().acquire();
    ASSERT_TRUE(record_lawyer_stance(conn->get(), space, case_id, "被告", StanceSource::import));
    EXPECT_EQ((*read())->our_side, "被告方");
}

// A row that exists but holds white space must act like no row: the load succeeds and gives none.
TEST_F(LawyerStanceTest, ABlankManualValueGivesNoStance) {
    manual("our_side", R"("   ")");
    auto r = load_lawyer_stance(database().pool(), space, case_id);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::nullopt);
}

}  // namespace
}  // namespace qm::case_reads
