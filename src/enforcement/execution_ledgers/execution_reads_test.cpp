// The reads of a case's execution work report over seeded rows: which
// version is current, its body, the board its run promised, the board that
// belongs to it, and whether that board is still owed.
#include "enforcement/execution_ledgers/execution_reads.h"

#include <gtest/gtest.h>

#include "enforcement/execution_ledgers/execution_test_rows.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/log_test_support.h"

namespace qm::execution_ledgers {
namespace {

using testing::ExecutionRows;

// Fills two of the thirteen cells. The tests that use it care which row is chosen, not what the
// cells hold; it only has to decode.
constexpr const char* kBoard = R"({"enforcementCaseNumber":"（2025）沪0101执123号","applicant":"张三","zeroReason":null})";

ExecutionReportVersion v(std::string doc, std::int64_t version) { return {std::move(doc), version}; }

// The diagnostic lines that `act` writes.
std::vector<std::string> lines_logged_by(const std::function<void()>& act) {
    // The mark is set before act runs, so the lines returned are the ones written after this
    // point.
    const base::testing::LogMark mark;
    act();
    return mark.lines();
}

TEST(ExecutionReportReads, TheCurrentVersionIsTheNewestARunMade) {
    struct Row {
        std::string name;
        std::function<void(ExecutionRows&)> seed;
        // An empty value means a read that succeeded and found nothing; a failed read is caught
        // separately in the loop.
        std::optional<ExecutionReportVersion> latest;
    };
    const std::vector<Row> rows = {
        {"none at all", [](ExecutionRows&) {}, std::nullopt},
        {"only the lawyer's versions",
         [](ExecutionRows& s) {
             s.document("doc-a");
             // With no run given, the version is dropped by the join on source_run_id, leaving no
             // row at all.
             s.version("doc-a", 1, "正文", std::nullopt, "2026-01-02");
         },
         std::nullopt},
        {"the lawyer's later version does not displace the run's",
         [](ExecutionRows& s) {
             s.document("doc-a");
             s.version("doc-a", 1, "正文", "run-1", "2026-01-01");
             // Newer both by date and by number, yet version 1 is expected, because the run filter
             // applies before the sort.
             s.version("doc-a", 2, "改后", std::nullopt, "2026-01-05");
         },
         v("doc-a", 1)},
        {"of two report documents the one whose run version was made last",
         [](ExecutionRows& s) {
             // doc-a leads on the document's own date and on version number (3 against 1). doc-b
             // still wins because the version's creation date is compared first, 01-03 against
             // 01-01.
             s.document("doc-a", "执行工作报告", std::nullopt, "2026-02-01");
             s.version("doc-a", 3, "甲", "run-1", "2026-01-01");
             s.document("doc-b", "执行工作报告", std::nullopt, "2026-01-01");
             s.version("doc-b", 1, "乙", "run-2", "2026-01-03");
         },
         v("doc-b", 1)},
        {"a trailing blank in the title is another document",
         [](ExecutionRows& s) {
             // The title is compared for plain equality, without trimming.
             s.document("doc-a", "执行工作报告 ");
             s.version("doc-a", 1, "正文", "run-1", "2026-01-01");
         },
         std::nullopt},
        {"archived documents and workspaces, and other cases, do not count",
         [](ExecutionRows& s) {
             // Each of the three documents breaks exactly one condition: archived document,
             // archived workspace, other case. Dropping any one of those conditions from the query
             // would make its document appear as the answer.
             s.document("doc-a");
             s.version("doc-a", 1, "正文", "run-1", "2026-01-01");
             s.archive_document("doc-a");
             s.add_workspace("ws-old", s.case_id, true);
             s.document("doc-b", "执行工作报告", "ws-old");
             s.version("doc-b", 1, "正文", "run-2", "2026-01-02");
             s.add_case("case-2");
             s.add_workspace("ws-2", "case-2");
             s.document("doc-c", "执行工作报告", "ws-2");
             s.version("doc-c", 1, "正文", "run-3", "2026-01-03");
         },
         std::nullopt},
    };
    for (const auto& row : rows) {
        // Fresh rows for each case, so one seed cannot influence the next.
        ExecutionRows s;
        row.seed(s);
        auto latest = latest_execution_report_version(s.db, s.space, s.case_id);
        // Asserted before the dereference below, which is valid only on success.
        ASSERT_TRUE(latest) << row.name << ": " << latest.error();
        EXPECT_EQ(*latest, row.latest) << row.name;
    }
}

TEST(ExecutionReportReads, BodyAndPromisedBoard) {
    ExecutionRows s;
    s.document("doc-a");
    s.version("doc-a", 1, "第一版", "run-1", "2026-01-01");
    s.version("doc-a", 2, "第二版", "run-2", "2026-01-02");
    s.document("doc-x", "其他文稿");
    s.version("doc-x", 1, "别的", "run-3", "2026-01-03");

    EXPECT_EQ(read_execution_report_body(s.db, s.space, v("doc-a", 1)), "第一版");
    // The document exists but has no version 9, so the query yields no row.
    EXPECT_EQ(read_execution_report_body(s.db, s.space, v("doc-a", 9)),
              std::unexpected(std::string("待填的执行工作报告已不存在")));
    // This version does exist; the title condition alone excludes it, and the answer is the same
    // sentence as for a missing version.
    EXPECT_EQ(read_execution_report_body(s.db, s.space, v("doc-x", 1)),
              std::unexpected(std::string("待填的执行工作报告已不存在")));

    // A promise counts for its own version, as 1 or true, in the
    // document's own workspace; a receipt that is not JSON promises nothing
    // and spoils nothing.
    s.receipt("doc-a", 1, "0");
    s.receipt("doc-a", 2, "true");
    // Belongs to the same document as the good receipts, so the queries below scan it too. Without
    // the json_valid test it could turn their answers into failures.
    s.receipt_detail("doc-a", "{不是 JSON");
    s.add_workspace("ws-other", s.case_id);
    // doc-x lives in the default workspace while this receipt is recorded in another, so the join
    // on workspace_id finds no match although the flag is 1.
    s.receipt("doc-x", 1, "1", "ws-other");
    EXPECT_EQ(execution_report_expects_board_projection(s.db, s.space, v("doc-a", 1)), false);
    EXPECT_EQ(execution_report_expects_board_projection(s.db, s.space, v("doc-a", 2)), true);
    // No receipt names version 3, and that is a plain false and not a failure.
    EXPECT_EQ(execution_report_expects_board_projection(s.db, s.space, v("doc-a", 3)), false);
    EXPECT_EQ(execution_report_expects_board_projection(s.db, s.space, v("doc-x", 1)), false);
    s.receipt("doc-x", 1, "");
    EXPECT_EQ(execution_report_expects_board_projection(s.db, s.space, v("doc-x", 1)), false);
}

// The current report (doc-a, version 2) promised a board; what the case
// holds decides the board shown and the notice.
TEST(ExecutionReportReads, TheBoardOfTheCurrentReportAndTheNotice) {
    struct Row {
        std::string name;
        // "正文" makes version 1 identical to version 2, so its board carries over; "旧文" makes the
        // texts differ, so it does not.
        std::string body_one;  // of version 1; version 2 is "正文"
        // Placed in the receipt as raw JSON text, which is why it is a string and not a bool.
        std::string promised;  // boardProjectionExpected of version 2
        std::function<void(ExecutionRows&)> boards;
        std::optional<std::pair<std::string, std::int64_t>> shown;  // projection id, version it is shown for
        // Stated separately from shown because the two are not opposites: an unreadable payload
        // gives neither a board nor a notice.
        bool pending;
    };
    const std::vector<Row> rows = {
        {"its own board", "旧文", "1", [](ExecutionRows& s) { s.projection("bp-2", "doc-a", 2, kBoard, "2026-01-02"); },
         std::pair{std::string("bp-2"), 2}, false},
        {"an identical earlier version's board is this version's", "正文", "1",
         [](ExecutionRows& s) { s.projection("bp-1", "doc-a", 1, kBoard, "2026-01-01"); },
         std::pair{std::string("bp-1"), 2}, false},
        {"the exact version first, then the newest", "正文", "1",
         [](ExecutionRows& s) {
             // Made a week after bp-2, so sorting by age alone would pick it. The exact-version
             // term gives bp-2 a 1 and bp-1 a 0, and bp-2 comes first.
             s.projection("bp-1", "doc-a", 1, kBoard, "2026-01-09");
             s.projection("bp-2", "doc-a", 2, kBoard, "2026-01-02");
         },
         std::pair{std::string("bp-2"), 2}, false},
        {"the text changed since the board: none, and owed", "旧文", "1",
         [](ExecutionRows& s) { s.projection("bp-1", "doc-a", 1, kBoard, "2026-01-01"); }, std::nullopt, true},
        {"no board at all: owed", "旧文", "1", [](ExecutionRows&) {}, std::nullopt, true},
        {"no board promised: the case's newest, as its own version", "旧文", "0",
         [](ExecutionRows& s) {
             s.projection("bp-old", "doc-a", 1, kBoard, "2026-01-01");
             s.document("doc-b");
             // Saved without a run, so doc-b cannot become the current report; it takes part only
             // through its board.
             s.version("doc-b", 1, "乙", std::nullopt, "2025-01-01");
             // Newer than bp-old, so it is the case's newest board, and it keeps its stored
             // version 1 because no report version is imposed on the fallback.
             s.projection("bp-b", "doc-b", 1, kBoard, "2026-01-05");
         },
         std::pair{std::string("bp-b"), 1}, false},
        {"a promise without the flag is no promise", "旧文", "",
         [](ExecutionRows& s) { s.projection("bp-old", "doc-a", 1, kBoard, "2026-01-01"); },
         std::pair{std::string("bp-old"), 1}, false},
        {"a board of an archived document is never shown", "旧文", "0",
         [](ExecutionRows& s) {
             s.projection("bp-old", "doc-a", 1, kBoard, "2026-01-01");
             s.document("doc-b");
             s.version("doc-b", 1, "乙", std::nullopt, "2025-01-01");
             s.projection("bp-b", "doc-b", 1, kBoard, "2026-01-05");
             // bp-b would win by date, 01-05 against 01-01. Archiving its document removes it and
             // leaves bp-old.
             s.archive_document("doc-b");
         },
         std::pair{std::string("bp-old"), 1}, false},
        {"a payload that does not read is no board", "旧文", "1",
         [](ExecutionRows& s) {
             // A repeated key makes the decoder refuse the payload, so nothing is shown. The row
             // itself exists, which is all the notice checks, so nothing is owed either.
             s.projection("bp-2", "doc-a", 2, R"({"applicant":"张三","applicant":"李四"})", "2026-01-02");
         },
         std::nullopt, false},
    };
    for (const auto& row : rows) {
        ExecutionRows s;
        s.document("doc-a");
        s.version("doc-a", 1, row.body_one, "run-1", "2026-01-01");
        // The later date makes version 2 the current report in every case; the boards seeded below
        // only decide what is shown for it.
        s.version("doc-a", 2, "正文", "run-2", "2026-01-02");
        s.receipt("doc-a", 2, row.promised);
        row.boards(s);
        auto board = load_execution_board_projection(s.db, s.space, s.case_id);
        if (row.shown) {
            ASSERT_TRUE(board) << row.name;
            EXPECT_EQ(board->projection_id, row.shown->first) << row.name;
            // Checks the version presented, not the one stored: bp-1 was saved for version 1 and
            // must come back as 2 when the bodies are equal.
            EXPECT_EQ(board->source_document_version, row.shown->second) << row.name;
        } else {
            EXPECT_FALSE(board) << row.name;
        }
        auto notice = execution_board_pending_notice(s.db, s.space, s.case_id);
        // Even where nothing is owed the read has to succeed, so the outer result is asserted
        // before looking inside.
        ASSERT_TRUE(notice) << row.name << ": " << notice.error();
        EXPECT_EQ(notice->has_value(), row.pending) << row.name;
        if (row.pending) {
            EXPECT_EQ((*notice)->report, v("doc-a", 2)) << row.name;
        }
    }
}

TEST(ExecutionReportReads, TheRecordsTheViewsWrite) {
    ExecutionRows s;
    s.document("doc-a");
    s.version("doc-a", 1, "正文", "run-1", "2026-01-01");
    s.receipt("doc-a", 1, "1");
    // Must be read before the projection is added further down, because that row ends the pending
    // state.
    auto notice = execution_board_pending_notice(s.db, s.space, s.case_id);
    ASSERT_TRUE(notice && *notice);
    // Comparing the whole text fixes the order of the keys as well as their values.
    EXPECT_EQ(core::to_json_text(execution_board_pending_notice_json(**notice)),
              R"({"reasonCode":"execution_board_projection_pending","message":"执行看板待填：执行工作报告已保存，但封面「一、执行要素」未能投影，且尚未提交执行看板 JSON。","sourceDocumentId":"doc-a","sourceDocumentVersion":1})");

    // The number 5 would be refused under a known key; under an unknown one it is skipped together
    // with its key.
    s.projection("bp-1", "doc-a", 1, R"({"applicant":"张三","zeroReason":null,"unknownKey":5})", "2026-01-02");
    auto board = load_execution_board_projection(s.db, s.space, s.case_id);
    ASSERT_TRUE(board);
    const core::Json view = execution_board_projection_json(*board);
    EXPECT_EQ(view["projectionId"], "bp-1");
    // Only one cell was stored, and the remaining twelve must still be present as null.
    EXPECT_EQ(view["board"].size(), 13u);
    // The board begins with the first entry of kExecutionBoardKeys although the payload names only
    // applicant, so the order comes from the key list and not from the stored text.
    EXPECT_EQ(view["board"].begin().key(), "enforcementCaseNumber");
    EXPECT_EQ(view["board"]["applicant"], "张三");
    EXPECT_TRUE(view["board"]["respondent"].is_null());
    EXPECT_TRUE(view["zeroReason"].is_null());
    EXPECT_EQ(view["sourceDocumentId"], "doc-a");
    EXPECT_EQ(view["sourceDocumentVersion"], 1);
    EXPECT_EQ(view["createdAt"], "2026-01-02");

    // What a stored payload must be to be read at all.
    for (const char* bad : {R"(["张三"])", R"({"applicant":5})", R"({"applicant":"张三"} x)", R"({"applicant":"a","applicant":"b"})"})
        EXPECT_FALSE(decode_execution_board_projection_row("p", "d", 1, bad, "t")) << bad;
    // A reason without any cell is a valid payload: the board is all null and the reason says why.
    auto empty = decode_execution_board_projection_row("p", "d", 1, R"({"zeroReason":"本案尚无执行立案"})", "t");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->zero_reason, "本案尚无执行立案");
}

// A read that cannot run answers its own sentence; the board read falls
// back, or shows none, and never fails.
TEST(ExecutionReportReads, ReadFailuresAreTheirOwnSentences) {
    // Builds the state in which every read succeeds and a board is shown, so a failure seen below
    // comes from the missing table. Each block seeds its own copy, because renaming a table spoils
    // it for later reads.
    auto seeded = [] {
        auto s = std::make_unique<ExecutionRows>();
        s->document("doc-a");
        s->version("doc-a", 1, "正文", "run-1", "2026-01-01");
        s->receipt("doc-a", 1, "1");
        s->projection("bp-1", "doc-a", 1, kBoard, "2026-01-02");
        return s;
    };
    // Once the table is renamed, any statement that still uses the old name fails, which stands in
    // for a database error.
    auto gone = [](ExecutionRows& s, const std::string& table) { s.exec("", "ALTER TABLE " + table + " RENAME TO gone"); };
    {
        auto s = seeded();
        gone(*s, "workbench_audit_events");
        EXPECT_EQ(execution_report_expects_board_projection(s->db, s->space, v("doc-a", 1)),
                  std::unexpected(std::string("读取执行报告投影期望失败")));
        // The first lookup succeeds and the second fails, so the notice must carry the second
        // one's sentence unchanged.
        EXPECT_EQ(execution_board_pending_notice(s->db, s->space, s->case_id),
                  std::unexpected(std::string("读取执行报告投影期望失败")));
        auto board = load_execution_board_projection(s->db, s->space, s->case_id);
        ASSERT_TRUE(board);  // taken as promised nothing: the case's newest
        EXPECT_EQ(board->projection_id, "bp-1");
    }
    {
        auto s = seeded();
        gone(*s, "execution_board_projections");
        // Both lookups still work here, so the error comes from the final existence check.
        EXPECT_EQ(execution_board_pending_notice(s->db, s->space, s->case_id),
                  std::unexpected(std::string("读取执行看板投影失败")));
        // The strict read reports the failure that the lenient one below swallows.
        EXPECT_EQ(read_execution_board_projection(s->db, s->space, s->case_id),
                  std::unexpected(std::string("读取执行看板失败")));
        // The board that cannot be read is simply not there, without a word.
        const auto lines = lines_logged_by([&] { EXPECT_FALSE(load_execution_board_projection(s->db, s->space, s->case_id)); });
        // The message is evaluated only when the expectation fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(lines.empty()) << lines.front();
    }
    {
        auto s = seeded();
        gone(*s, "workbench_document_versions");
        EXPECT_EQ(latest_execution_report_version(s->db, s->space, s->case_id),
                  std::unexpected(std::string("读取执行工作报告失败")));
        EXPECT_EQ(read_execution_report_body(s->db, s->space, v("doc-a", 1)),
                  std::unexpected(std::string("读取执行工作报告正文失败")));
        // The version lookup comes first in the chain, so its sentence is the one returned and the
        // later steps are not reached.
        EXPECT_EQ(execution_board_pending_notice(s->db, s->space, s->case_id),
                  std::unexpected(std::string("读取执行工作报告失败")));
    }
}

}  // namespace
}  // namespace qm::execution_ledgers
