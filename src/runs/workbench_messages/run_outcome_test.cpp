// The outcome of an execution-report run over seeded rows: the run state,
// the receipts the save left, the board projection and the tool receipts.
#include "runs/workbench_messages/run_outcome.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "foundation/commands/command_table.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/connection.h"
#include "foundation/db/host_scope.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::workbench_messages {
namespace {

using K = ExecutionReportGenerationKind;

// Keeps the work-report contract: the five fixed headings and an appendix listing
// case-overview:c1, the same reference the seeded work receipts carry. Removing a heading or that
// reference here would stop those receipts from counting, since the body is checked again when
// receipts are matched.
constexpr const char* kWorkBody =
    "# 执行工作报告\n一、执行要素\n二、执行依据与义务\n三、执行进程\n四、财产线索\n五、下一步执行材料指引\n"
    "来源引用附录\n- case-overview:c1\n";
// The leads report has its own five headings. Its receipts carry no references, and with an empty
// list the appendix must say so in words, which 无可核验来源 does here.
constexpr const char* kLeadsBody =
    "一、线索与执行摘要\n二、已确认执行事项与下一步行动\n三、保全、回款与余额核对\n四、初步执行路径（待核验）\n"
    "五、证据、来源与待补缺口\n来源引用附录：无可核验来源\n";

// Adds the quotes and nothing more, so a seeded value must not contain a single quote itself. The
// JSON details are fine because they use double quotes.
std::string q(std::string_view s) { return "'" + std::string(s) + "'"; }

// One case workspace with one conversation and session per test row.
struct Seed {
    db::V5Database& db;
    std::string space;
    std::string tag;  // keeps the rows of one table line apart
    // Every id is built from the tag, so rows of different seeds can share one database: tag "8"
    // gives ws-8, se-8, run-8 and case-8, and document d1 becomes d1-8.
    std::string ws() const { return "ws-" + tag; }
    std::string session() const { return "se-" + tag; }
    std::string run() const { return "run-" + tag; }
    std::string case_id() const { return "case-" + tag; }
    std::string doc_id(const std::string& doc) const { return doc + "-" + tag; }

    void exec(const std::string& table, const std::string& sql) { db::testing::exec_unguarded(db, table, sql, true); }
    // Builds the chain that ties a session to its case: the workspace names the case, the
    // conversation names the workspace, and the session is attached to the conversation. The tests
    // call it before seeding anything else. Timestamps are the filler 'n', so archived_at is
    // either NULL or that filler.
    void workspace(bool archived = false) {
        exec("workbench_workspaces",
             fmt::format("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, archived_at, "
                         "created_at, updated_at) VALUES ({}, {}, 'case', {}, 't', {}, 'n', 'n')",
                         q(ws()), q(space), q(case_id()), archived ? "'n'" : "NULL"));
        exec("workbench_conversations",
             fmt::format("INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, "
                         "updated_at) VALUES ({}, {}, {}, 'c', 'n', 'n')",
                         q("cv-" + tag), q(space), q(ws())));
        exec("workbench_conversation_sessions",
             fmt::format("INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, "
                         "attached_at) VALUES ({}, {}, 1, 'n')",
                         q("cv-" + tag), q(session())));
    }
    // The state is stored exactly as given, which lets a test seed a spelling such as "Completed".
    // The doubled braces are fmt escapes and reach the database as an empty JSON object.
    void run_state(std::string_view state) {
        exec("agent_runs", fmt::format("INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, "
                                       "capability_snapshot_id, envelope_json, state, created_at, updated_at) VALUES "
                                       "({}, {}, 'p', {}, 'cap', '{{}}', {}, 'n', 'n')",
                                       q(run()), q(space), q(session()), q(state)));
    }
    // A saved version of document `doc` with `body`, by this run.
    void version(const std::string& doc, int version, const std::string& body, const std::string& title,
                 bool by_this_run = true) {
        // OR IGNORE keeps the document row of the first call. Saving version 2 of the same
        // document adds only a version row, so the title and current_version stay those given with
        // version 1; a later call cannot retitle the document.
        exec("workbench_documents",
             fmt::format("INSERT OR IGNORE INTO workbench_documents (id, data_space_id, workspace_id, title, "
                         "current_version, created_at, updated_at) VALUES ({}, {}, {}, {}, {}, 'n', 'n')",
                         q(doc_id(doc)), q(space), q(ws()), q(title), version));
        // With by_this_run false the version belongs to the run 'other', though the session stays
        // the same. Such a version can carry a board projection but is not one this run saved.
        exec("workbench_document_versions",
             fmt::format("INSERT INTO workbench_document_versions (document_id, version, body, author_principal_id, "
                         "source_run_id, source_session_id, created_at) VALUES ({}, {}, {}, 'p', {}, {}, 'n')",
                         q(doc_id(doc)), version, q(body), by_this_run ? q(run()) : "'other'", q(session())));
    }
    std::string detail(const std::string& doc, int version, K kind, bool board, const std::string& title,
                       std::string_view extra = "") const {
        // The eleven required keys plus the board flag; the correction keys are left out. `extra`
        // lands right after the flag and before the closing brace, so it has to begin with a
        // comma, as in ,"addedLater":1. The revision is always 7, which the outcome checks look
        // for.
        return fmt::format(
            R"({{"schema":"execution_report_receipt/v1","kind":"{}","caseFileId":"{}","runId":"{}","sessionId":"{}",)"
            R"("documentId":"{}","documentVersion":{},"documentRevision":7,"title":"{}","sourceReferences":{},)"
            R"("sourceAppendixValid":true,"boardProjectionExpected":{}{}}})",
            kind == K::execution_report ? "execution_report" : "execution_leads_report", case_id(), run(), session(),
            doc_id(doc), version, title, kind == K::execution_report ? R"(["case-overview:c1"])" : "[]", board ? "true" : "false",
            extra);
    }
    // The event is filed under `doc` whatever the detail says, and the detail is stored as raw
    // text. A test can therefore file a receipt that disagrees with its document, or one that is
    // not JSON at all.
    void receipt(const std::string& doc, const std::string& detail_json) {
        exec("workbench_audit_events",
             fmt::format("INSERT INTO workbench_audit_events (data_space_id, workspace_id, subject_kind, subject_id, "
                         "action, detail_json, principal_id, occurred_at) VALUES ({}, {}, 'document', {}, "
                         "'execution_report_receipt', {}, 'p', 'n')",
                         q(space), q(ws()), q(doc_id(doc)), q(detail_json)));
    }
    // The projection is tied to one exact version; whether it also serves a later version depends
    // on the two bodies being equal. The id runs document and version together, so version 1 of
    // d1-8 gets bp-d1-81.
    void board(const std::string& doc, int version) {
        exec("execution_board_projections",
             fmt::format("INSERT INTO execution_board_projections (id, data_space_id, case_file_id, document_id, "
                         "document_version, payload_json, created_at) VALUES ({}, {}, {}, {}, {}, '{{}}', 'n')",
                         q("bp-" + doc_id(doc) + std::to_string(version)), q(space), q(case_id()), q(doc_id(doc)), version));
    }
    // `seq` places the receipt in the run and fills the other counters: seq 2 gives base revision
    // 2, revision 3 and call-2. Give each receipt of a run its own number, in the order the saves
    // are meant to have happened.
    void tool(int seq, std::string_view name, std::string_view outcome) {
        exec("agent_tool_receipts",
             fmt::format("INSERT INTO agent_tool_receipts (session_id, run_epoch, revision, protocol_base_revision, "
                         "event_id, run_id, run_event_sequence, turn_id, tool_call_id, tool_name, outcome, "
                         "result_sha256, created_at) VALUES ({}, 1, {}, {}, 'e', {}, {}, 't', {}, {}, {}, {}, 'n')",
                         q(session()), seq + 1, seq, q(run()), seq, q("call-" + std::to_string(seq)), q(name),
                         q(outcome), q(std::string(64, 'a'))));
    }
    ExecutionReportRunOutcomeInput input(K kind = K::execution_report) const {
        // Positional: case, workspace, session, run, kind. The first four are all text, so
        // swapping two of them would still compile and show up only as a refused scope.
        return {case_id(), ws(), session(), run(), kind};
    }
};

// The installation's one data space, made for the test.
std::string data_space(db::V5Database& db) {
    // OR IGNORE because several tests share the database and each calls this. The row must remain
    // the only data space, since the outcome is refused once there are two.
    db::testing::exec_unguarded(db, "data_spaces",
                                "INSERT OR IGNORE INTO data_spaces (id, kind, created_at) VALUES ('space-1', 'personal', 'a')");
    auto space = db::resolve_host_data_space(db.pool());
    EXPECT_TRUE(space) << space.error();
    // EXPECT does not stop the helper, so a failed lookup is recorded and the caller goes on with
    // an empty id.
    return space.value_or("");
}

// Each line seeds one run and compares the whole outcome. The first six need no rows beyond the
// run, because a state other than "completed" settles the outcome alone; the rest are completed
// runs, where receipts, board rows and tool receipts decide.
TEST(ExecutionReportRunOutcome, EachLineOfTheOutcomeTable) {
    auto& db = db::testing::shared_business_database();
    const std::string space = data_space(db);
    const std::string work = "执行工作报告", leads = "执行线索核验报告";
    struct Line {
        std::string name;
        std::string state;  // of the run
        K kind;
        // Left empty for lines that need only the run itself; the loop tests it before calling, as
        // calling an empty std::function throws.
        std::function<void(Seed&)> rows;
        std::string outcome_state;
        // Compared with reason_code and last_failure_message. nullopt demands that the outcome
        // carry none, so an unexpected code fails the line too.
        std::optional<std::string> code, message;
        bool receipt;
    };
    // An owned string is needed because a string_view does not convert implicitly to the
    // optional<std::string> in Line.
    const std::string pending(kBoardPendingText);
    const std::vector<Line> lines = {
        {"accepted", "accepted", K::execution_report, {}, "running", std::nullopt, std::nullopt, false},
        {"running", "running", K::execution_report, {}, "running", std::nullopt, std::nullopt, false},
        {"paused", "paused", K::execution_report, {}, "partial", "execution_report_run_paused", std::nullopt, false},
        {"failed", "failed", K::execution_report, {}, "failed", "execution_report_run_failed", std::nullopt, false},
        {"cancelled", "cancelled", K::execution_report, {}, "cancelled", "execution_report_run_cancelled", std::nullopt,
         false},
        {"odd state", "Completed", K::execution_report, {}, "partial", "execution_report_run_state_unknown",
         std::nullopt, false},
        {"one receipt, no board expected", "completed", K::execution_report,
         [&](Seed& s) {
             s.version("d1", 1, kWorkBody, work);
             s.receipt("d1", s.detail("d1", 1, K::execution_report, false, work));
         },
         "succeeded", std::nullopt, std::nullopt, true},
        {"board projected for the version", "completed", K::execution_report,
         [&](Seed& s) {
             s.version("d1", 1, kWorkBody, work);
             s.receipt("d1", s.detail("d1", 1, K::execution_report, true, work));
             // The receipt expects a board, so this row is what makes the line "succeeded".
             s.board("d1", 1);
         },
         "succeeded", std::nullopt, std::nullopt, true},
        {"board projected for an earlier identical version", "completed", K::execution_report,
         [&](Seed& s) {
             s.version("d1", 1, kWorkBody, work, false);
             s.version("d1", 2, kWorkBody, work);
             s.receipt("d1", s.detail("d1", 2, K::execution_report, true, work));
             // The board was made from version 1, while the receipt names version 2. The bodies
             // are equal, so the projection still counts for version 2 and the run succeeds.
             s.board("d1", 1);
         },
         "succeeded", std::nullopt, std::nullopt, true},
        {"board expected, not projected", "completed", K::execution_report,
         [&](Seed& s) {
             s.version("d1", 1, kWorkBody, work, false);
             // The added text makes the body of version 2 differ from version 1, so the board row
             // seeded below no longer serves it. The report is saved all the same: the outcome is
             // partial yet still carries the receipt.
             s.version("d1", 2, std::string(kWorkBody) + "补充\n", work);
             s.receipt("d1", s.detail("d1", 2, K::execution_report, true, work));
             s.board("d1", 1);  // another body
         },
         "partial", "execution_board_projection_pending", pending, true},
        {"leads report, board flag ignored", "completed", K::execution_leads_report,
         [&](Seed& s) {
             s.version("d1", 1, kLeadsBody, leads);
             // The flag is true and no board row exists, yet the run succeeds, because only a work
             // report waits for a board.
             s.receipt("d1", s.detail("d1", 1, K::execution_leads_report, true, leads));
         },
         "succeeded", std::nullopt, std::nullopt, true},
        {"ambiguous pair", "completed", K::execution_report,
         [&](Seed& s) {
             s.version("d1", 1, kWorkBody, work);
             s.version("d1", 2, kWorkBody, work);
             // Both receipts are valid by themselves. With two that count, neither is chosen, so
             // the outcome carries no receipt at all.
             s.receipt("d1", s.detail("d1", 1, K::execution_report, false, work));
             s.receipt("d1", s.detail("d1", 2, K::execution_report, false, work));
         },
         "partial", "execution_report_receipt_ambiguous", std::nullopt, false},
        {"no receipt, a save succeeded", "completed", K::execution_report,
         [&](Seed& s) {
             s.tool(1, "save_artifact", "failed");
             // One successful save outweighs the refused one before it, so there is no refusal to
             // report. What remains is a save without a counting receipt, hence the
             // missing-or-invalid code and no message.
             s.tool(2, "save_artifact", "succeeded");
         },
         "partial", "execution_report_receipt_missing_or_invalid", std::nullopt, false},
        {"no receipt, saves only refused", "completed", K::execution_report,
         [&](Seed& s) {
             // Receipts of other tools are passed over, so this success does not count as a save.
             // The only save was refused, and the message carries the fallback wording for a
             // refusal without a reason.
             s.tool(1, "read_case_doc", "succeeded");
             s.tool(2, "save_artifact", "failed");
         },
         "partial", "execution_report_exit_gate_failed", "写入执行工作报告被拒：工具未返回错误原因", false},
        {"no receipt, no save at all", "completed", K::execution_report,
         [&](Seed& s) { s.tool(1, "read_case_doc", "succeeded"); }, "partial", "execution_report_exit_gate_failed",
         "本轮 AI 未产出报告", false},
        // Receipts that do not count fall through to the tool receipts.
        {"receipt of another session, an extra key, a stale title, a broken body", "completed", K::execution_report,
         [&](Seed& s) {
             s.version("d1", 1, kWorkBody, work);
             std::string other = s.detail("d1", 1, K::execution_report, false, work);
             other.replace(other.find(s.session()), s.session().size(), "se-elsewhere");
             s.receipt("d1", other);
             // Correct in every value, but decoding refuses the unknown key and the row is
             // dropped.
             s.receipt("d1", s.detail("d1", 1, K::execution_report, false, work, R"(,"addedLater":1)"));
             // The document is stored under 旧标题 while its receipt names the current title, so the
             // two do not agree.
             s.version("d2", 1, kWorkBody, "旧标题");
             s.receipt("d2", s.detail("d2", 1, K::execution_report, false, work));
             // The receipt agrees with its document here; the body has none of the fixed headings
             // and fails the report check.
             s.version("d3", 1, "执行工作报告正文", work);
             s.receipt("d3", s.detail("d3", 1, K::execution_report, false, work));
             // An undecodable detail is skipped rather than failing the whole read.
             s.receipt("d1", "not json");
             // With this success the line ends in the missing-or-invalid code. Without it there
             // would be no save at all, and the code would be execution_report_exit_gate_failed.
             s.tool(1, "save_artifact", "succeeded");
         },
         "partial", "execution_report_receipt_missing_or_invalid", std::nullopt, false},
    };
    int n = 0;
    for (const Line& line : lines) {
        SCOPED_TRACE(line.name);
        // The counter becomes the tag, so "accepted" runs with tag "1" and the rows of one line
        // are not found by the next.
        Seed s{db, space, std::to_string(++n)};
        s.workspace();
        s.run_state(line.state);
        if (line.rows) line.rows(s);
        auto outcome = execution_report_run_outcome(db, s.input(line.kind));
        // ASSERT leaves the test here, because the checks below read through the outcome. Later
        // table lines are then not run.
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->state, line.outcome_state);
        EXPECT_EQ(outcome->reason_code, line.code);
        EXPECT_EQ(outcome->last_failure_message, line.message);
        EXPECT_EQ(outcome->receipt.has_value(), line.receipt);
        EXPECT_EQ(outcome->run_id, s.run());
        if (line.receipt) {
            // Every line that expects a receipt saves its report as d1.
            EXPECT_EQ(outcome->receipt->document_id, s.doc_id("d1"));
            EXPECT_EQ(outcome->receipt->document_revision, 7);
            EXPECT_TRUE(outcome->receipt->source_appendix_valid);
        }
    }
}

TEST(ExecutionReportRunOutcome, AnswersItsJsonThroughTheCommand) {
    auto& db = db::testing::shared_business_database();
    Seed s{db, data_space(db), "cmd"};
    s.workspace();
    s.run_state("completed");
    s.version("d1", 1, kWorkBody, "执行工作报告");
    // The receipt expects a board and none is seeded, so the JSON below shows a receipt, a reason
    // code and a message together.
    s.receipt("d1", s.detail("d1", 1, K::execution_report, true, "执行工作报告"));
    auto outcome = execution_report_run_outcome(db, s.input());
    ASSERT_TRUE(outcome);
    // Compares the whole text, which pins the key order and spelling as well as the values.
    EXPECT_EQ(core::to_json_text(outcome_to_json(*outcome)),
              R"({"kind":"execution_report","runId":"run-cmd","state":"partial","receipt":{"documentId":"d1-cmd",)"
              R"("documentVersion":1,"documentRevision":7,"title":"执行工作报告","sourceAppendixValid":true},)"
              R"("reasonCode":"execution_board_projection_pending","lastFailureMessage":")" +
                  std::string(kBoardPendingText) + "\"}");
    // Built without reading the database; shows that absent values are written as null, not left
    // out.
    EXPECT_EQ(core::to_json_text(outcome_to_json(report_run_outcome_with_code(s.input(K::execution_leads_report),
                                                                              "running", std::nullopt))),
              R"({"kind":"execution_leads_report","runId":"run-cmd","state":"running","receipt":null,)"
              R"("reasonCode":null,"lastFailureMessage":null})");

    // Checks only that the command is registered under its name; the handler is not called.
    commands::CommandTable table;
    register_execution_report_outcome_commands(table);
    EXPECT_NE(table.find("execution_report_run_outcome_v5"), nullptr);
}

TEST(ExecutionReportRunOutcome, AVersionHeldAsTextIsRefused) {
    // The INTEGER column keeps a text that is not a number as text; read as a
    // number it would be version 0 and meet a receipt of version 0.
    auto& db = db::testing::shared_business_database();
    Seed s{db, data_space(db), "textver"};
    s.workspace();
    s.run_state("completed");
    s.version("d1", 1, kWorkBody, "执行工作报告");
    s.exec("workbench_document_versions",
           fmt::format("UPDATE workbench_document_versions SET version = 'v1' WHERE document_id = {}", q(s.doc_id("d1"))));
    // Receipt version 0 is the value the text 'v1' would give if read as a number. No board is
    // expected, so nothing later would have held back a match.
    s.receipt("d1", s.detail("d1", 0, K::execution_report, false, "执行工作报告"));
    auto outcome = execution_report_run_outcome(db, s.input());
    ASSERT_FALSE(outcome);
    // A version of the wrong type refuses the whole read, unlike a receipt that does not decode,
    // which is merely dropped.
    EXPECT_EQ(outcome.error(), kHostUnavailable);
}

TEST(ExecutionReportRunOutcome, ScopeIsCheckedFailClosed) {
    auto& db = db::testing::shared_business_database();
    const std::string space = data_space(db);
    Seed s{db, space, "scope"};
    s.workspace();
    s.run_state("completed");
    // The first three inputs break the rule that ids are non-empty and trimmed. The last three are
    // well formed but do not fit the seeded rows: another case, another workspace, a run that does
    // not exist. All six get the same refusal.
    for (auto mutate : std::initializer_list<void (*)(ExecutionReportRunOutcomeInput&)>{
             [](ExecutionReportRunOutcomeInput& i) { i.run_id += " "; },
             [](ExecutionReportRunOutcomeInput& i) { i.session_id = "\t" + i.session_id; },
             [](ExecutionReportRunOutcomeInput& i) { i.case_file_id.clear(); },
             [](ExecutionReportRunOutcomeInput& i) { i.case_file_id = "case-other"; },
             [](ExecutionReportRunOutcomeInput& i) { i.workspace_id = "ws-other"; },
             [](ExecutionReportRunOutcomeInput& i) { i.run_id = "run-missing"; }}) {
        // A fresh copy each time, so each change is tested alone.
        auto in = s.input();
        mutate(in);
        auto outcome = execution_report_run_outcome(db, in);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), kScopeRejected);
    }
    // Seeded like the first scope apart from archived_at, so the refusal comes from the archiving.
    Seed archived{db, space, "archived"};
    archived.workspace(true);
    archived.run_state("completed");
    EXPECT_EQ(execution_report_run_outcome(db, archived.input()).error(), kScopeRejected);

    // A board check that cannot be read never answers "succeeded".
    Seed board{db, space, "board"};
    board.workspace();
    board.run_state("completed");
    board.version("d1", 1, kWorkBody, "执行工作报告");
    board.receipt("d1", board.detail("d1", 1, K::execution_report, true, "执行工作报告"));
    // From here on the database itself is changed, not just rows under one tag, so this and the
    // second data space come last. The tests further down use no database.
    db::testing::exec_unguarded(db, "", "DROP TABLE execution_board_projections");
    EXPECT_EQ(execution_report_run_outcome(db, board.input()).error(), kHostUnavailable);

    // Two data spaces: no command guesses which one is meant.
    db::testing::exec_unguarded(db, "data_spaces",
                                "INSERT INTO data_spaces (id, kind, created_at) VALUES ('second', 'personal', 'z')");
    // The same unchanged input, whose scope is valid, is now refused because the data space is no
    // longer unique.
    EXPECT_EQ(execution_report_run_outcome(db, s.input()).error(), kHostUnavailable);
}

TEST(ExecutionReportReceipt, DecodesStrictly) {
    const std::string base =
        R"("schema":"execution_report_receipt/v1","kind":"execution_report","caseFileId":"c","runId":"r",)"
        R"("sessionId":"s","documentId":"d","documentVersion":1,"documentRevision":2,"title":"t",)"
        R"("sourceReferences":[],"sourceAppendixValid":true)";
    // Only the eleven required keys are given; the board flag then falls back to false and the
    // correction keys stay empty.
    auto ok = decode_execution_report_receipt_detail("{" + base + "}");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_FALSE(ok->board_projection_expected);
    EXPECT_FALSE(ok->correction_projection_status);
    auto nulls = decode_execution_report_receipt_detail(
        "{" + base +
        R"(,"correctionProjectionStatus":null,"baselineDocumentId":null,"baselineDocumentVersion":null,"baselineLeadLimit":3})");
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_EQ(nulls->baseline_lead_limit, 3u);
    // In order: an unknown key, null for a key that may not be null, a repeated key, a negative
    // value for an unsigned field, and a whole number written with a fraction.
    for (const std::string bad : {
             "{" + base + R"(,"extra":1})",
             "{" + base + R"(,"boardProjectionExpected":null})",
             "{" + base + R"(,"title":"again"})",
             "{" + base + R"(,"baselineLeadLimit":-1})",
             "{" + base + R"(,"baselineDocumentVersion":1.0})",
         }) {
        EXPECT_FALSE(decode_execution_report_receipt_detail(bad)) << bad;
    }
    std::string upper = "{" + base + "}";
    // The closing quote in the search text skips the schema value, which starts with the same
    // word. The length 18 is the sixteen letters and underscore plus two quotes.
    upper.replace(upper.find("\"execution_report\""), 18, "\"Execution_report\"");
    EXPECT_FALSE(decode_execution_report_receipt_detail(upper));
    std::string fraction = "{" + base + "}";
    // The 19 replaced characters are the quoted key, the colon and the digit 1; the comma after
    // them stays, so the text is still valid JSON and only the number's form is at fault.
    fraction.replace(fraction.find("\"documentVersion\":1"), 19, "\"documentVersion\":1.5");
    EXPECT_FALSE(decode_execution_report_receipt_detail(fraction));
    std::string text = "{" + base + "}";
    text.replace(text.find("\"documentVersion\":1"), 19, "\"documentVersion\":\"1\"");
    EXPECT_FALSE(decode_execution_report_receipt_detail(text));
}

TEST(ExecutionReportContract, ChecksTitleHeadingsAndAppendix) {
    EXPECT_FALSE(check_execution_report_contract(K::execution_report, "执行工作报告", kWorkBody, {"case-overview:c1"}));
    // All breaches come back in one message. The fifth heading is written with a space inside it
    // and is not reported, so white space does not break a heading match.
    EXPECT_EQ(check_execution_report_contract(K::execution_report, "执行线索核验报告",
                                              "一、执行要素 三、执行进程 五、下一步 执行材料指引", {}),
              "标题必须为「执行工作报告」；缺少固定章节：二、执行依据与义务、四、财产线索；缺少「来源引用附录」");
    EXPECT_EQ(check_execution_report_contract(K::execution_leads_report, "执行线索核验报告", kLeadsBody, {}),
              std::nullopt);
    std::string unknown = std::string(kWorkBody) + "\n";
    // Twelve references, m0 to m11, each ended only by a full-width colon, and then m0 once more.
    // Ten are listed; the repeat is not counted again, so the rest is 12 - 10 = 2.
    for (int i = 0; i < 12; ++i) unknown += fmt::format("execution-material:m{}：", i);
    unknown += "execution-material:m0";
    EXPECT_EQ(check_execution_report_contract(K::execution_report, "执行工作报告", unknown,
                                              {"case-overview:c1", "case-overview:c2"}),
              "附录含不在冻结输入里的引用：execution-material:m0、execution-material:m1、execution-material:m2、"
              "execution-material:m3、execution-material:m4、execution-material:m5、execution-material:m6、"
              "execution-material:m7、execution-material:m8、execution-material:m9等 2 条；"
              "附录必须包含案件总览引用 case-overview:c2");
    // The trailing "-:" is cut from the first reference, the prefix with no id after it is
    // skipped, and the full-width comma ends the last one.
    EXPECT_EQ(parse_appendix_references("来源引用附录 case-overview:a-: case-overview: x execution-material:b，尾"),
              (std::vector<std::string>{"case-overview:a", "execution-material:b"}));
    // All five headings and the appendix title are present, so the missing statement about sources
    // is the only breach.
    EXPECT_EQ(check_execution_report_contract(K::execution_leads_report, "执行线索核验报告",
                                              "一、线索与执行摘要 二、已确认执行事项与下一步行动 三、保全、回款与余额核对 "
                                              "四、初步执行路径（待核验） 五、证据、来源与待补缺口 来源引用附录",
                                              {}),
              "来源为空时附录须写明「尚缺」或「无可核验来源」");
}

}  // namespace
}  // namespace qm::workbench_messages
