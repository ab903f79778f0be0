/*
 * Checks how a run without a saved result is recognised, recorded and announced. The first two
 * tests need no database; the fixture's tests write through the real insert into a copied business
 * database and read the row back. The last one makes the insert fail and follows the error code
 * from the returned value into the diagnostic log.
 */
#include "casework/contract_workbench/run_outcomes.h"
#include "casework/contract_workbench/contract_run.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/host_scope.h"
#include "fs_test_support.h"

namespace qm::contract_workbench {
namespace {

// Codes and messages are crossed on purpose: the stop code with an empty message still counts as a
// stop, while the failure code with the very words of a cancellation does not.
TEST(ContractRunOutcomes, StopByTheUser) {
    // The code decides; the words do not.
    EXPECT_TRUE(is_user_stop(base::new_coded_error(kTurnStoppedByUserCode, "合同 AI 运行失败:运行已被用户取消")));
    EXPECT_TRUE(is_user_stop(base::new_coded_error(kTurnStoppedByUserCode, "")));
    EXPECT_FALSE(is_user_stop(base::new_coded_error(kTurnFailedCode, "用户暂停")));
    EXPECT_FALSE(is_user_stop(base::new_coded_error(kTurnFailedCode, "合同 AI 运行失败:运行已被用户取消")));
    EXPECT_FALSE(is_user_stop(base::new_coded_error(kTurnFailedCode, "")));
}

TEST(ContractRunOutcomes, HistoryChangedEventCarriesNull) {
    commands::EventHub hub;
    std::vector<std::pair<std::string, core::Json>> seen;
    hub.subscribe([&](const std::string& name, const core::Json& payload) { seen.emplace_back(name, payload); });
    // This listener throws, so the test also shows that a subscriber's exception does not reach
    // the caller of the emit function. The first listener must still have been called exactly
    // once.
    hub.subscribe([](const std::string&, const core::Json&) { throw std::runtime_error("listener"); });
    emit_contract_review_history_changed(hub);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "contract-review-history-changed");
    EXPECT_TRUE(seen[0].second.is_null());
}

// Gives each test its own database copy and a review record that looks finished, so the tests can
// see which parts the unfinished form clears.
class UnfinishedReviewRecord : public ::testing::Test {
protected:
    void SetUp() override {
        paths = db::testing::fresh_layout(dir);
        auto opened = db::testing::copy_business_database(paths);
        ASSERT_TRUE(opened) << opened.error().text();
        database.emplace(std::move(*opened));
        // The copied database may hold no data space, and resolving the host's space below needs
        // one, so a personal one is added when the table is empty.
        if (db::testing::scalar_int_on(*database, "SELECT count(*) FROM data_spaces") == 0)
            db::testing::exec_on(*database, "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + core::new_uuid_v4() +
                                                "', 'personal', '2026-01-01T00:00:00+00:00')");
        auto space = db::resolve_host_data_space(database->pool());
        ASSERT_TRUE(space) << space.error();
        std::filesystem::create_directories(dir.path() / "work");
        review.data_space_id = *space;
        review.contract_name = "设备买卖合同";
        review.stance = "party_a";
        review.strictness = "normal";
        review.reviewer_name = "王律师";
        // Out of range on purpose, to show that the unfinished record turns it into 0.
        review.paragraph_count = -3;
        review.source_path = dir.path() / "work" / "设备买卖合同.docx";
        // The record names a source file, so one with some bytes is put at that path.
        std::ofstream(review.source_path, std::ios::binary) << "word bytes";
        review.result_json = R"({"conclusion":{"verdict":"可签"}})";
        review.verdict = "可签";
    }
    // The query has no WHERE clause, so it is meaningful while the table holds a single row. Tests
    // that write more than once delete the earlier row first.
    std::string column(const std::string& name) {
        return db::testing::scalar_text_on(*database, "SELECT " + name + " FROM contract_review_records").value_or("<null>");
    }
    qm::testing::TempDir dir;
    base::V5Paths paths;
    std::optional<db::V5Database> database;
    contract_review::ReviewRecordInput review;
};

// The filled-in verdict 可签 must not survive: the stored JSON has an empty conclusion, the status
// follows the cancelled flag, and the reason is kept as given.
TEST_F(UnfinishedReviewRecord, StopWritesACancelledRecordWithAnEmptyConclusion) {
    const auto unfinished = unfinished_review_record(review);
    EXPECT_EQ(unfinished.result_json, R"({"conclusion":{}})");
    EXPECT_EQ(unfinished.paragraph_count, 0);
    write_incomplete_review_record(database->pool(), paths, unfinished, "已停止审查，后台不再调用模型。", true);
    EXPECT_EQ(db::testing::scalar_int_on(*database, "SELECT count(*) FROM contract_review_records"), 1);
    EXPECT_EQ(column("status"), "cancelled");
    EXPECT_EQ(column("failure_reason"), "已停止审查，后台不再调用模型。");
    EXPECT_EQ(column("result_json"), R"({"conclusion":{}})");
}

// 2,100 copies of a character that takes three bytes in UTF-8 must come back as 2,000 characters.
// A cut by bytes would keep about 666.
TEST_F(UnfinishedReviewRecord, ReasonIsCutOrDefaultedAndDraftsWriteNothing) {
    std::string long_reason;
    for (int i = 0; i < 2100; ++i) long_reason += "失";
    write_incomplete_review_record(database->pool(), paths, unfinished_review_record(review), long_reason, false);
    EXPECT_EQ(column("status"), "failed");
    EXPECT_EQ(core::count_scalars(column("failure_reason")), 2000u);

    db::testing::exec_on(*database, "DELETE FROM contract_review_records");
    write_incomplete_review_record(database->pool(), paths, unfinished_review_record(review), "", false);
    EXPECT_EQ(column("failure_reason"), "审查未完成");

    db::testing::exec_on(*database, "DELETE FROM contract_review_records");
    // No record, as for a drafting task, means that no row appears, even though a reason is given.
    write_incomplete_review_record(database->pool(), paths, std::nullopt, "x", false);
    EXPECT_EQ(db::testing::scalar_int_on(*database, "SELECT count(*) FROM contract_review_records"), 0);
}

// A failed write carries the code of the step that failed, whatever its
// words say; the log names that code.
TEST_F(UnfinishedReviewRecord, AFailedWriteIsCodedByItsStep) {
    auto bad_result = review;
    bad_result.result_json = "not json";
    auto written = contract_review::insert_contract_review_record_coded(database->pool(), paths, bad_result);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, "parse_failed");
    EXPECT_TRUE(written.error().message.starts_with("审查记录结果解析失败:")) << written.error().message;

    // The insert is refused with the words of another step.
    db::testing::exec_on(*database, "CREATE TRIGGER refuse_record BEFORE INSERT ON contract_review_records "
                                    "BEGIN SELECT RAISE(ABORT, '审查记录结果解析失败 提交合同审查记录失败'); END");
    written = contract_review::insert_contract_review_record_coded(database->pool(), paths, review);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, "insert_failed");
    EXPECT_TRUE(written.error().message.starts_with("保存合同审查记录失败:")) << written.error().message;
    // The sentence-only form keeps the same sentence.
    auto plain = contract_review::insert_contract_review_record(database->pool(), paths, review);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), written.error().message);

    // The recent log lines may include those of other tests, so a unique mark is written first and
    // only lines after it are counted.
    const std::string mark = "[test-mark] " + core::new_uuid_v4();
    base::append_diagnostic_log_line(mark);
    write_incomplete_review_record(database->pool(), paths, unfinished_review_record(review), "x", false);
    std::vector<std::string> logged;
    bool seen = false;
    for (const auto& line : base::recent_log_lines()) {
        if (seen && line.find("[contract-review] incomplete_record_failed") != std::string::npos) logged.push_back(line);
        // Updated after the check, so matching starts with the line that follows the mark.
        seen = seen || line.ends_with(mark);
    }
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].ends_with("incomplete_record_failed code=insert_failed")) << logged[0];
}

}  // namespace
}  // namespace qm::contract_workbench
