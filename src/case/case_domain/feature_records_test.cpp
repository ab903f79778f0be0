/*
 * Pins the behaviour of the feature records through their public functions. Host-tool schemas are
 * run through the connector tools' validator, where an empty result means the arguments were
 * accepted, so EXPECT_FALSE marks a good call and EXPECT_TRUE a refusal. The cost hook is driven
 * over one set of locked totals, and the error types are compared by their exact texts. The
 * database test uses the case fixture, and the last test fixes which line of a stored report is
 * reworded.
 */
#include "case/case_domain/feature_records.h"

#include <gtest/gtest.h>

#include <limits>

#include "case/case_domain/case_domain_test_support.h"
#include "case/case_domain/materials.h"
#include "models/connectors/repaired_arguments.h"

namespace qm::case_domain {
namespace {

core::Json args(std::string_view text) { return core::parse_json(text).value(); }

// The first violation of the connector tools' own validator, or nothing.
std::optional<base::CodedError> check_tool_arguments(const core::Json& schema, const core::Json& arguments) {
    return connectors::connector_tool_input_validator()(schema, arguments);
}

TEST(HostToolDescriptors, SchemasAcceptAndRefuse) {
    const auto report = write_case_overview_report_tool();
    EXPECT_TRUE(report.mutates);
    EXPECT_FALSE(check_tool_arguments(report.input_schema, args("{\"markdown\":\"# 总览\"}")));
    // Each entry breaks one rule: empty text, missing key, unknown key, and 250001 characters, one
    // past a limit of 250000. The failure message is cut to 40 bytes so that the long entry does
    // not flood the log.
    for (const auto& bad : {std::string("{\"markdown\":\"\"}"), std::string("{}"),
                            std::string("{\"markdown\":\"x\",\"extra\":1}"),
                            "{\"markdown\":\"" + std::string(250001, 'a') + "\"}"}) {
        EXPECT_TRUE(check_tool_arguments(report.input_schema, args(bad))) << bad.substr(0, 40);
    }
    const auto change_set = read_case_overview_change_set_tool();
    EXPECT_FALSE(change_set.mutates);
    EXPECT_TRUE(check_tool_arguments(change_set.input_schema, args("{\"a\":1}")));

    const auto courier = query_and_track_courier_tool();
    // The carrier decides whether a phone suffix is needed: sf without recipientPhoneSuffix is
    // refused, while jd passes without it.
    EXPECT_TRUE(check_tool_arguments(courier.input_schema, args("{\"carrier\":\"sf\",\"trackingNumber\":\"SF123\"}")));
    EXPECT_FALSE(check_tool_arguments(courier.input_schema, args("{\"carrier\":\"jd\",\"trackingNumber\":\"JD0001\"}")));
    // One fault per entry against the accepted JD0001 call: no number, a number too short, a
    // hyphen, a letter in the suffix, an unknown key.
    for (const char* bad : {"{\"carrier\":\"jd\"}", "{\"carrier\":\"jd\",\"trackingNumber\":\"JD1\"}",
                            "{\"carrier\":\"jd\",\"trackingNumber\":\"JD-0001\"}",
                            "{\"carrier\":\"jd\",\"trackingNumber\":\"JD0001\",\"recipientPhoneSuffix\":\"12a4\"}",
                            "{\"carrier\":\"jd\",\"trackingNumber\":\"JD0001\",\"note\":\"x\"}"}) {
        EXPECT_TRUE(check_tool_arguments(courier.input_schema, args(bad))) << bad;
    }
    EXPECT_EQ(courier.input_schema["properties"]["recipientPhoneSuffix"]["pattern"], "^[0-9]{4}$");
}

TEST(CostEstimateHook, AddsSaturatingAndSkipsPoisonedTotals) {
    TurnUsageTotals totals;
    // Usage with neither count set must add nothing, not fail.
    cost_estimate_on_turn_summary({}, totals);
    EXPECT_EQ(totals.lock_ignoring_poison()->cost_estimate, 0.0);
    cost_estimate_on_turn_summary({1000, 500}, totals);
    {
        // The guard lives in its own block so that the lock is released before the hook takes it
        // again.
        auto g = totals.lock_ignoring_poison();
        EXPECT_EQ(g->input_tokens, 1000u);
        // 1000 × 0.000001 = 0.001 for input and 500 × 0.000004 = 0.002 for output.
        EXPECT_DOUBLE_EQ(g->cost_estimate, 0.001 + 0.002);
        // One below the maximum, so the 10 tokens added next would wrap to 8 if the sum did not
        // saturate.
        g->input_tokens = std::numeric_limits<uint64_t>::max() - 1;
    }
    cost_estimate_on_turn_summary({10, 0}, totals);
    EXPECT_EQ(totals.lock_ignoring_poison()->input_tokens, std::numeric_limits<uint64_t>::max());
    // After poisoning, the hook's 10 output tokens must be dropped: the count stays at the 500 of
    // the earlier call. The test can still read it because its own lock call ignores the poison.
    totals.lock_ignoring_poison().mark_poisoned();
    cost_estimate_on_turn_summary({0, 10}, totals);
    EXPECT_EQ(totals.lock_ignoring_poison()->output_tokens, 500u);
}

TEST(DiligenceErrors, TextsAndDebugForms) {
    // The second field feeds text() and the third feeds debug(), which wraps it as it stands,
    // without quoting it again.
    DiligenceProjectError rescan{DiligenceProjectError::Kind::RescanFailed, "磁盘不可读", "Io(\"磁盘不可读\")"};
    EXPECT_EQ(rescan.text(), "尽调材料补扫失败: 磁盘不可读");
    EXPECT_EQ(rescan.debug(), "RescanFailed(Io(\"磁盘不可读\"))");
    EXPECT_EQ((DiligenceProjectError{DiligenceProjectError::Kind::NotFound, {}, {}}).debug(), "NotFound");
    MaterialRootError conflict;
    conflict.kind = MaterialRootError::Kind::Conflict;
    EXPECT_EQ(diligence_error_from_material_root(conflict).text(), "尽调材料根已被其他项目占用");
    // CaseArchived stands for the failures other than Conflict, which collapse into the
    // persistence text.
    MaterialRootError other;
    other.kind = MaterialRootError::Kind::CaseArchived;
    EXPECT_EQ(diligence_error_from_material_root(other).text(), "尽调项目持久化失败");
    EXPECT_EQ((SectionTemplateError{SectionTemplateError::Kind::UnknownKey, "k"}).debug(), "UnknownKey(\"k\")");
}

class OverviewStepsTest : public testing::CaseFixture {};

TEST_F(OverviewStepsTest, StatementRunsOnTheSchema) {
    auto conn = database().acquire();
    // No steps were recorded for this job, so the query must succeed with an empty list instead of
    // an error.
    auto steps = list_overview_activity_steps(**conn, space, "job", case_id);
    ASSERT_TRUE(steps) << steps.error().text();
    EXPECT_TRUE(steps->empty());
    // A literal row needs no stored data; the aliases are the column names the reader expects, and
    // the NULL title must come back as an empty optional.
    auto hit = (*conn)->prepare_uncached("SELECT 'l' AS document_link_id, 'a/b.pdf' AS relative_path, "
                                         "'b.pdf' AS file_name, 'c' AS case_file_id, NULL AS case_title, "
                                         "'litigation' AS case_matter_kind");
    ASSERT_TRUE(hit->step());
    auto row = read_material_search_hit(*hit);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->case_title);
}

}  // namespace
}  // namespace qm::case_domain

namespace qm::case_domain {
namespace {

// The report's coverage line, stored as the program wrote it, reads in the
// lawyer's words; the same words elsewhere in the report are its own text.
TEST(CaseOverviewReportForReading, OnlyTheQuotedCoverageLineIsReworded) {
    struct Case {
        std::string stored, read;
    };
    // The pairs cover a quoted line beside the same words in body text, a quote mark with no space
    // after it, two quoted lines of which only the first changes, and the words outside a quote.
    const Case cases[] = {
        {"# 案件总览\n\n> Host 覆盖口径：总计 3 份；深读 1 份。\n\n正文提到 Host 覆盖口径：不改。",
         "# 案件总览\n\n> 材料阅读情况：总计 3 份；深读 1 份。\n\n正文提到 Host 覆盖口径：不改。"},
        {">Host 覆盖口径：总计 1 份", ">材料阅读情况：总计 1 份"},
        {"> Host 覆盖口径：一\n> Host 覆盖口径：二", "> 材料阅读情况：一\n> Host 覆盖口径：二"},
        {"Host 覆盖口径：不在引用里", "Host 覆盖口径：不在引用里"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(case_overview_report_for_reading(c.stored), c.read) << c.stored;
}

}  // namespace
}  // namespace qm::case_domain
