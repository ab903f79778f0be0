/*
 * Checks the execution workspace view against a seeded test database, then the gap, coverage and
 * preservation rules on hand-built values that need no database. The database tests seed rows
 * through a fixture, call build_execution_workspace, and compare the key order, the serialised
 * text or single fields. Ledger readers are left unset unless a test is about them, so a section
 * moves only because of the seeded rows. Several tests build the view, change one row and build
 * again, so the order of seeding and building is part of what they prove. One test goes through
 * the command table and sees the same view and the same failure texts as JSON bodies.
 */
#include "enforcement/execution_workspace/workspace_view.h"

#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/log_test_support.h"
#include "case/case_domain/projection.h"
#include "foundation/commands/command_table.h"
#include "enforcement/execution_workspace/coverage.h"
#include "enforcement/execution_workspace/gaps.h"
#include "case/home_board/home_board_test_support.h"
#include "enforcement/execution_ledgers/execution_test_rows.h"

namespace qm::execution_workspace {
namespace {

using core::Json;
using execution_ledgers::testing::ExecutionRows;
using execution_ledgers::testing::q;

// Keys come out in the order the object holds them, so comparing the result with a list checks the
// order as well as the names. The expected lists here are not alphabetical: adding, dropping or
// moving a key in the view breaks them on purpose.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Looks for a fragment in the recent log lines of the process, not only those of the running test.
// Use it to show that a distinctive line was written; to show that nothing was written, use
// lines_logged_by, which starts from a mark.
bool logged(const std::string& line) {
    for (const auto& l : base::recent_log_lines())
        if (l.find(line) != std::string::npos) return true;
    return false;
}

// The diagnostic lines that `act` writes.
std::vector<std::string> lines_logged_by(const std::function<void()>& act) {
    // The mark has to be taken before `act` runs, since it decides where the returned lines begin.
    const base::testing::LogMark mark;
    act();
    return mark.lines();
}

// A case as the program creates it: with its domain revision.
struct Workspace : ExecutionRows {
    // The revision starts at 1, and the rows that ConfirmedBaseline adds carry result revisions 2
    // and later. The literal 'case-1' has to stay equal to the fixture's case_id, because the
    // tests seed by the literal and load by the member.
    Workspace() {
        exec("case_domain_revisions", "INSERT INTO case_domain_revisions (case_file_id, data_space_id, current_revision, "
                                      "updated_at) VALUES ('case-1', " + q(space) + ", 1, 'a')");
    }
};

// The whole text is compared, code and message together. The builder's error gives it plain, while
// the command returns it as a JSON string, quotes included.
const std::string kScope = "execution_workspace_scope_not_found: 执行案件、程序或进展记录不存在";

// With no ledger reader set and no report, procedure or party seeded, the view still has all its
// keys. A reader of the view may therefore test values for null or empty without first asking
// whether a key exists.
TEST(ExecutionWorkspace, AnEmptyEnforcementCaseShowsEveryKeyInOrder) {
    Workspace s;
    auto view = build_execution_workspace(s.db, s.space, s.case_id, {});
    ASSERT_TRUE(view) << execution_workspace_error_text(view.error());
    EXPECT_EQ(keys_of(*view),
              (std::vector<std::string>{"overview", "board", "boardPending", "baseline", "repayments", "workRecords",
                                        "progressEvents", "preservations", "gaps", "reportProgress", "reportLeads",
                                        "reportLeadDelta", "hasExecutionReport", "coverage", "reportQualityIssues",
                                        "reportNextSteps", "enforcementLookup", "executionReportStale",
                                        "executionReportModified", "deadlineRuleNotes", "upcomingDeadlines",
                                        "canRegisterProgress", "progressRegistrationNote"}));
    const Json& v = *view;
    // Comparing the dump pins key order and the kind of emptiness: the single procedure fields are
    // null, while the handlers are an empty array that can be iterated without a check.
    EXPECT_EQ(v["overview"].dump(),
              R"({"caseFileId":"case-1","caseTitle":"张三申请执行李四","primaryClassification":"enforcement",)"
              R"("procedureId":null,"procedureLabel":null,"procedureCaseNo":null,"procedureAuthority":null,)"
              R"("procedureLifecycleState":null,"procedureHandlers":[]})");
    EXPECT_EQ(keys_of(v["baseline"]),
              (std::vector<std::string>{"caseFileId", "titleCandidates", "evidenceCandidates", "titles",
                                        "monetaryObligations", "legacyMonetaryObligations", "nonMonetaryObligations",
                                        "procedureParties", "obligationParties"}));
    // A missing procedure does not cut the rules short: creditor, debtor, title and obligation are
    // each reported after it, in this order. No repayment gap can follow, because the repayments
    // reader is unset.
    std::vector<std::string> gap_codes;
    for (const auto& g : v["gaps"]) gap_codes.push_back(g["code"]);
    EXPECT_EQ(gap_codes, (std::vector<std::string>{"missing_execution_procedure", "missing_confirmed_creditor",
                                                   "missing_confirmed_debtor", "missing_confirmed_title",
                                                   "missing_confirmed_obligation"}));
    EXPECT_EQ(v["preservations"].dump(), R"({"measures":[],"sourceAnchors":[]})");
    EXPECT_TRUE(v["board"].is_null() && v["boardPending"].is_null() && v["reportLeadDelta"].is_null());
    EXPECT_EQ(v["hasExecutionReport"], false);
    // Without a report the stale flag is true while hasExecutionReport is false, so the flag alone
    // does not mean that an outdated report exists. The two have to be read together.
    EXPECT_EQ(v["executionReportStale"], true);
    EXPECT_EQ(v["executionReportModified"], false);
    // With no readiness reader the note is a text. It is null once a reader says that registration
    // is ready, as the wired ledgers further down show.
    EXPECT_TRUE(v["progressRegistrationNote"].is_string());
}

// Walks one report through three states: written but not yet projected, projected, and edited
// afterwards. Each state adds to the rows of the one before, so the steps cannot be reordered.
TEST(ExecutionWorkspace, TheBoardSectionsFollowTheNewestReport) {
    Workspace s;
    s.document("doc-a");
    s.version("doc-a", 1, "正文", "run-1", "2026-01-01");
    s.receipt("doc-a", 1, "1");
    // The report has a receipt but no projection. The board is null and boardPending names
    // document version 1 as the one whose board is still owed.
    auto owed = build_execution_workspace(s.db, s.space, s.case_id, {});
    ASSERT_TRUE(owed);
    EXPECT_TRUE((*owed)["board"].is_null());
    EXPECT_EQ((*owed)["boardPending"]["sourceDocumentVersion"], 1);
    EXPECT_EQ((*owed)["hasExecutionReport"], true);
    // The body has none of the three tables: no rows, nothing to compare.
    EXPECT_TRUE((*owed)["reportProgress"].empty() && (*owed)["reportLeadDelta"].is_null());

    // A projection for the same document and version moves the report from boardPending to board.
    // Of the two sections exactly one is filled at each of these steps. The projected payload sits
    // one level down, under board.board.
    s.projection("bp-1", "doc-a", 1, R"({"applicant":"张三"})", "2026-01-02");
    auto projected = build_execution_workspace(s.db, s.space, s.case_id, {});
    ASSERT_TRUE(projected);
    EXPECT_EQ((*projected)["board"]["board"]["applicant"], "张三");
    EXPECT_TRUE((*projected)["boardPending"].is_null());
    EXPECT_EQ((*projected)["executionReportModified"], false);
    // The lawyer edits the report after the board was taken from it.
    s.exec("workbench_documents", "UPDATE workbench_documents SET current_body = '改过的正文' WHERE id = 'doc-a'");
    // Only current_body changed; the stored version 1 and its projection are as before. That
    // difference alone turns executionReportModified to true.
    auto edited = build_execution_workspace(s.db, s.space, s.case_id, {});
    ASSERT_TRUE(edited);
    EXPECT_EQ((*edited)["executionReportModified"], true);
}

// Renaming the table makes the board read fail outright. The view still loads with a null board,
// and unlike a failed coverage read this leaves no diagnostic line.
TEST(ExecutionWorkspace, ABoardThatCannotBeReadIsNoBoardAndNoLogLine) {
    Workspace s;
    s.exec("", "ALTER TABLE execution_board_projections RENAME TO gone");
    // Starts as an error, because a default-constructed std::expected would hold a value, and the
    // check below would pass even if the lambda never assigned a view.
    std::expected<Json, ExecutionWorkspaceError> view = std::unexpected(ExecutionWorkspaceError{});
    const auto lines = lines_logged_by([&] { view = build_execution_workspace(s.db, s.space, s.case_id, {}); });
    ASSERT_TRUE(view) << execution_workspace_error_text(view.error());
    EXPECT_TRUE((*view)["board"].is_null());
    // lines.front() is evaluated only when the check fails, that is when there is a line to show,
    // so the empty vector of the passing case is not touched.
    EXPECT_TRUE(lines.empty()) << lines.front();
}

// The quality issues judge the report, while the lead and progress sections list stored section
// rows. The seeded body and rows differ on purpose, so that the two sources can be told apart.
TEST(ExecutionWorkspace, QualityIssuesAndRowsOfTheNewestReport) {
    Workspace s;
    s.document("doc-a");
    // The body holds a plain statement that the debtor has no property and a lead whose source
    // cell is empty, which answer to the two issue codes expected below. Its progress table has a
    // filled row too, which matters for the last check of this test.
    const std::string body =
        "# 执行工作报告\n被执行人名下无财产。\n## 三、执行进程\n| 日期 | 环节 | 事项 | 结果/状态 | 下一动作 | 到期日 | 来源 |\n"
        "| --- | --- | --- | --- | --- | --- | --- |\n| 2026-01-01 | 执行立案 | 立案 | 已立案 |  |  | 受理通知书 |\n"
        "## 四、财产线索\n| 被执行人 | 线索类型 | 线索内容 | 来源 | 状态 | 可执行性 | 建议动作 |\n"
        "| --- | --- | --- | --- | --- | --- | --- |\n| 李四 | 银行存款 | 工行账户 |  | 已查控 | 高 |  |\n"
        "## 五、下一步\n| 事项 | 类型 | 建议期限 | 依据 |\n| --- | --- | --- | --- |\n| 续冻 | 期限提醒 | 2026-06-01 |  |\n";
    s.version("doc-a", 1, body, "run-1", "2026-01-01");
    s.receipt("doc-a", 1, "");
    // Stores a row for the lead section only, bound to document version 1, the newest report.
    // Nothing is stored for the progress section.
    s.exec("execution_report_section_rows",
           "INSERT INTO execution_report_section_rows (id, data_space_id, case_file_id, document_id, document_version, "
           "section, ordinal, payload_json, created_at) VALUES ('r1', " + q(s.space) + ", 'case-1', 'doc-a', 1, "
           "'lead', 0, '{\"debtor\":\"李四\",\"leadKind\":\"银行存款\",\"content\":\"工行账户\",\"source\":null,"
           "\"sourceDate\":null,\"status\":\"已查控\",\"executability\":\"高\",\"suggestedAction\":null}', 'a')");
    auto view = build_execution_workspace(s.db, s.space, s.case_id, {});
    ASSERT_TRUE(view) << execution_workspace_error_text(view.error());
    std::vector<std::string> codes;
    for (const auto& i : (*view)["reportQualityIssues"]) codes.push_back(i["code"]);
    EXPECT_EQ(codes, (std::vector<std::string>{"forbidden_phrase", "lead_missing_source"}));
    ASSERT_EQ((*view)["reportLeads"].size(), 1u);
    EXPECT_EQ((*view)["reportLeads"][0]["content"], "工行账户");
    // The body does have a progress row, the filing of 2026-01-01, yet the section is empty.
    // Progress is served from execution_report_section_rows and is not parsed from the body when
    // the view is loaded.
    EXPECT_TRUE((*view)["reportProgress"].empty());
}

// A correction is compared with the version its receipt names as the baseline. Both versions hold
// the same single lead and differ in its status cell alone, so exactly one changed field is
// expected.
TEST(ExecutionWorkspace, TheLeadDeltaOfACorrectionAgainstItsBaseline) {
    Workspace s;
    s.document("doc-a");
    // Both bodies share the heading and the column row, so the only difference between the
    // versions is the lead row passed in.
    const auto report = [](const std::string& rows) {
        return "# 执行工作报告\n## 四、财产线索\n| 被执行人 | 线索类型 | 线索内容 | 来源 | 状态 | 可执行性 | 建议动作 |\n"
               "| --- | --- | --- | --- | --- | --- | --- |\n" + rows;
    };
    s.version("doc-a", 1, report("| 李四 | 车辆 | 一辆轿车 | 查询 | 待核实 | 高 |  |\n"), "run-1", "2026-01-01T00:00:00Z");
    s.version("doc-a", 2, report("| 李四 | 车辆 | 一辆轿车 | 查询 | 已查控 | 高 |  |\n"), "run-2", "2026-01-02T00:00:00Z");
    // The receipt is for version 2 and names version 1 of the same document as its baseline. This
    // link is what makes a delta possible; in the earlier test whose report has no lead table and
    // no lead rows, reportLeadDelta stays null.
    s.receipt_detail("doc-a", Json{{"schema", "execution_report_receipt/v1"}, {"kind", "execution_report"},
                                   {"caseFileId", "case-1"}, {"documentId", "doc-a"}, {"documentVersion", 2},
                                   {"runId", "run-2"}, {"sessionId", "session-of-run-2"}, {"sourceAppendixValid", true},
                                   {"baselineDocumentId", "doc-a"}, {"baselineDocumentVersion", 1},
                                   {"baselineLeadLimit", 60}}
                                  .dump());
    // Only version 2 gets a stored lead row. The baseline's status 待核实 occurs nowhere but in the
    // body of version 1, so the old side of the comparison has to be read from that body.
    s.exec("execution_report_section_rows",
           "INSERT INTO execution_report_section_rows (id, data_space_id, case_file_id, document_id, document_version, "
           "section, ordinal, payload_json, created_at) VALUES ('r1', " + q(s.space) + ", 'case-1', 'doc-a', 2, "
           "'lead', 0, '{\"debtor\":\"李四\",\"leadKind\":\"车辆\",\"content\":\"一辆轿车\",\"source\":\"查询\","
           "\"status\":\"已查控\"}', 'a')");
    auto view = build_execution_workspace(s.db, s.space, s.case_id, {});
    ASSERT_TRUE(view);
    const Json& delta = (*view)["reportLeadDelta"];
    ASSERT_TRUE(delta.is_object()) << delta.dump();
    EXPECT_EQ(delta["baselineVersion"], 1);
    // The field is named by its column heading in the report, 状态, not by the payload key `status`.
    // Debtor, kind, content and source are equal on both sides and are therefore not listed.
    EXPECT_EQ(delta["changed"][0]["fields"].dump(), R"([{"field":"状态","from":"待核实","to":"已查控"}])");
}

// Ids with padding, an empty id, an unknown id and a case of another classification all end in the
// same text. The caller cannot tell a missing case from one that is not an enforcement case.
TEST(ExecutionWorkspace, ScopeFailuresComeBeforeAnyRead) {
    Workspace s;
    s.add_case("case-civil", "litigation", "litigation");
    // The case exists in this data space, but its primary classification is not enforcement, and
    // that is enough to refuse it.
    s.exec("case_files", "UPDATE case_files SET primary_classification = 'civil_commercial' WHERE id = 'case-civil'");
    // Ids are matched as given: "case-1 " with a trailing space is refused, not trimmed to the
    // existing case-1.
    for (const std::string id : {"case-1 ", " case-1", "", "case-none", "case-civil"}) {
        auto view = build_execution_workspace(s.db, s.space, id, {});
        ASSERT_FALSE(view) << id;
        EXPECT_EQ(execution_workspace_error_text(view.error()), kScope) << id;
    }
    // A persistence failure shows its bare code, without the message that follows the code of a
    // scope failure.
    EXPECT_EQ(execution_workspace_error_text({ExecutionWorkspaceError::Kind::PersistenceFailed}),
              "execution_workspace_persistence_failed");
    EXPECT_EQ(execution_workspace_error_from_coded({"scope_not_found", "案件不存在"}).kind,
              ExecutionWorkspaceError::Kind::ScopeNotFound);
    EXPECT_EQ(execution_workspace_error_from_coded({"database", "x"}).kind,
              ExecutionWorkspaceError::Kind::PersistenceFailed);
}

// Separates two kinds of section. Coverage and the lookup snapshots only inform, so a failed read
// is logged and shown as empty; a failed ledger read makes the whole view fail, since a partial
// ledger would look like a complete one.
TEST(ExecutionWorkspace, InformingSectionsDegradeWhileTheLedgersFail) {
    Workspace s;
    // A broken coverage read is logged and leaves the coverage empty.
    s.exec("execution_lead_subject_identity_overrides", "DROP TABLE execution_lead_subject_identity_overrides");
    // A second, independent failure: the snapshots have their own log line, so both lines are
    // expected from one load and neither failure hides the other.
    s.exec("enforcement_lookup_person_snapshots", "DROP TABLE enforcement_lookup_person_snapshots");
    auto view = build_execution_workspace(s.db, s.space, s.case_id, {});
    ASSERT_TRUE(view) << execution_workspace_error_text(view.error());
    EXPECT_TRUE((*view)["coverage"].empty());
    EXPECT_TRUE(logged("[execution-workspace] coverage read failed: "));
    EXPECT_TRUE(logged("[enforcement-lookup] snapshot read failed: "));

    // The ledgers' own failures fail the view.
    ExecutionLedgerReads ledgers;
    // Counts the reads. The repayments appear as a section and are also the input of the gap
    // rules, and both uses have to share one read, so that they cannot describe different states
    // of the ledger.
    int calls = 0;
    ledgers.repayments = [&](const db::V5Database&, std::string_view, std::string_view)
        -> std::expected<Json, ExecutionWorkspaceError> {
        ++calls;
        // A confirmed repayment tied to no procedure, with neither evidence nor allocations.
        // Having no procedure does not take it out of the gap rules, and the unallocated gap comes
        // last of those it raises, which is why the checks below look at back().
        return Json::array({{{"id", "rp-1"}, {"confirmationState", "confirmed"}, {"procedureId", nullptr},
                             {"deletedAt", nullptr}, {"evidence", Json::array()}, {"allocations", Json::array()}}});
    };
    ledgers.registration_readiness = [](const db::V5Database&, std::string_view, std::string_view)
        -> std::expected<RegistrationReadiness, ExecutionWorkspaceError> { return RegistrationReadiness{true, "x"}; };
    // Echoes the `today` it was given, so the test can see what the view passes in without knowing
    // the current day. A length of 10 fits a bare date such as 2026-01-01, with no time part.
    ledgers.upcoming_deadlines = [](const db::V5Database&, std::string_view, std::string_view, std::string_view today)
        -> std::expected<Json, ExecutionWorkspaceError> {
        return Json::array({{{"dueOn", std::string(today)}}});
    };
    auto wired = build_execution_workspace(s.db, s.space, s.case_id, ledgers);
    ASSERT_TRUE(wired);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ((*wired)["repayments"].size(), 1u);
    EXPECT_EQ((*wired)["gaps"].back()["code"], "repayment_unallocated");
    EXPECT_EQ((*wired)["gaps"].back()["objectId"], "rp-1");
    EXPECT_EQ((*wired)["canRegisterProgress"], true);
    // The reader did supply a note, "x", but it also said that registration is ready. The note
    // explains a closed gate, so an open one shows null whatever text came with it.
    EXPECT_TRUE((*wired)["progressRegistrationNote"].is_null());
    EXPECT_EQ((*wired)["upcomingDeadlines"][0]["dueOn"].get<std::string>().size(), 10u);

    // The reader fails with a scope error, but the view reports a persistence failure. The case
    // has passed the view's own scope check by this point, so the kind a ledger returns is not
    // handed on.
    ledgers.upcoming_deadlines = [](const db::V5Database&, std::string_view, std::string_view, std::string_view)
        -> std::expected<Json, ExecutionWorkspaceError> {
        return std::unexpected(ExecutionWorkspaceError{ExecutionWorkspaceError::Kind::ScopeNotFound});
    };
    auto failed = build_execution_workspace(s.db, s.space, s.case_id, ledgers);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ExecutionWorkspaceError::Kind::PersistenceFailed);
}

// The command takes only a case id and finds the data space from the host's database. That works
// while there is exactly one space, so the same call that succeeds first fails once a second space
// exists.
TEST(ExecutionWorkspace, TheCommandNeedsOneHostDataSpace) {
    // The table is given a pointer to this queue, so the queue must outlive it; being static, it
    // does.
    static commands::SyncCommandQueue queue("qm-test-ipc");
    commands::CommandTable table(&queue);
    register_execution_workspace_commands(table, {});
    Workspace s;
    commands::ManagedState state;
    // Takes the database out of the fixture. From here on s.db is moved from, and later seeding
    // has to go through `database`, which is the one the command reads as well.
    auto database = std::make_shared<db::V5Database>(std::move(s.db));
    state.manage(database);
    const auto call = [&](const std::string& case_id) {
        return commands::call_command(
            table, state,
            commands::CommandRequest{"get_execution_workspace_v5",
                                     commands::CommandPayload::json(Json{{"caseFileId", case_id}}), {}});
    };
    auto ok = call("case-1");
    ASSERT_TRUE(ok.ok()) << ok.body();
    // No lookup candidates reader was registered, so the answer has just the 23 keys of the view.
    // With a reader the command would add lookupCandidates after them.
    EXPECT_EQ(ok.json()->size(), 23u);
    EXPECT_EQ(call("case-1 ").body(), Json(kScope).dump());
    // A second row in data_spaces is enough to make the host's space ambiguous. The command then
    // refuses to choose, although case-1 and its data are unchanged.
    db::testing::exec_unguarded(*database, "data_spaces",
                                "INSERT INTO data_spaces (id, kind, created_at) VALUES ('space-2', 'personal', 'a')",
                                true);
    EXPECT_EQ(call("case-1").body(), Json("execution_workspace_host_unavailable").dump());
}

// A case on a confirmed enforcement procedure with its baseline confirmed.
struct ConfirmedBaseline : Workspace {
    // The rows refer to one another by fixed ids: proc-1 is the procedure, t1 its title and o1 the
    // obligation under that title. Next to each row that should show there are rows that must be
    // left out, so the counts in the test prove filtering and not just presence. Changing an id or
    // a state here shifts those counts.
    ConfirmedBaseline() {
        const std::string ds = q(space);
        // An existing registry row with this id is kept as it is, so the insert works whether or
        // not the type is already registered.
        exec("procedure_type_registry", "INSERT OR IGNORE INTO procedure_type_registry (id, domain, display_name, "
                                        "created_at) VALUES ('enforcement_run', 'enforcement', '执行实施', 'a')");
        exec("procedures", "INSERT INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, "
                           "sequence, case_number_raw, authority, legacy_is_current, lifecycle_state, work_attribution, "
                           "assertion_status, origin, user_locked, created_operation_id, created_at, updated_at) VALUES "
                           "('proc-1', " + ds + ", 'case-1', 'enforcement_run', 'enforcement', 1, '(2026)京01执1号', "
                           "'某法院', 1, 'in_progress', 'firm_handled', 'confirmed', 'user', 0, 'op', 'a', 'a')");
        // The focus event is what makes proc-1 the case's current procedure, and the status event
        // after it makes that procedure active. The overview needs both: the test below adds a
        // later status that is not active, and the procedure disappears.
        exec("case_focus_events", "INSERT INTO case_focus_events (id, data_space_id, case_file_id, procedure_id, "
                                  "operation_id, result_revision, created_at) VALUES ('f1', " + ds +
                                  ", 'case-1', 'proc-1', 'op', 2, 'a')");
        exec("domain_object_status_events",
             "INSERT INTO domain_object_status_events (id, data_space_id, case_file_id, object_type, object_id, state, "
             "operation_id, result_revision, created_at) VALUES ('st1', " + ds + ", 'case-1', 'procedure', 'proc-1', "
             "'active', 'op', 2, 'a')");
        // Inserted out of order and with equal creation times, so neither the insert order nor the
        // time can produce the sequence the test expects.
        exec("procedure_handlers", "INSERT INTO procedure_handlers (id, data_space_id, case_file_id, procedure_id, name, "
                                   "role, phone, created_operation_id, created_at) VALUES "
                                   "('h2', " + ds + ", 'case-1', 'proc-1', '乙', '法官', NULL, 'op', 'a'), "
                                   "('h1', " + ds + ", 'case-1', 'proc-1', '甲', '书记员', '010', 'op', 'a'), "
                                   "('h3', " + ds + ", 'case-1', 'proc-1', '丙', '书记员', NULL, 'op', 'a')");
        exec("party_entities", "INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, display_name, "
                               "created_operation_id, created_at) VALUES ('e1', " + ds + ", 'case-1', 'natural_person', "
                               "'张三', 'op', 'a'), ('e2', " + ds + ", 'case-1', 'natural_person', '李四', 'op', 'a')");
        exec("procedure_parties", "INSERT INTO procedure_parties (id, data_space_id, case_file_id, procedure_id, "
                                  "party_entity_id, legal_role, assertion_status, user_locked, created_operation_id, "
                                  "created_at) VALUES ('pp1', " + ds + ", 'case-1', 'proc-1', 'e1', '申请执行人', "
                                  "'confirmed', 0, 'op', 'a'), ('pp2', " + ds + ", 'case-1', 'proc-1', 'e2', '被执行人', "
                                  "'confirmed', 0, 'op', 'b')");
        // Two court documents alike in every respect but their number. The title below cites the
        // first, which leaves the second as the only remaining title candidate.
        for (const std::string n : {"1", "2"}) {
            exec("document_links", "INSERT INTO document_links (id, data_space_id, document_id, case_file_id, "
                                   "source_path, canonical_path, file_identity, linked_at) VALUES ('dl-" + n + "', " + ds +
                                   ", 'doc-" + n + "', 'case-1', 'p" + n + "', 'p" + n + "', 'f" + n + "', 'a')");
            exec("source_views", "INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, "
                                 "state, markdown_ref, quality_state, revision, created_at, activated_at) VALUES ('sv-" +
                                 n + "', " + ds + ", 'dl-" + n + "', 'cv', 'active', 'm.md', 'verified', 1, 'a', 'a')");
            exec("case_material_metadata", "INSERT INTO case_material_metadata (data_space_id, case_file_id, "
                                           "document_link_id, display_name, category, submission_stage, created_at, "
                                           "updated_at) VALUES (" + ds + ", 'case-1', 'dl-" + n + "', '判决书" + n +
                                           "', '法院文书', '执行阶段', 'a', 'a')");
        }
        exec("enforcement_titles", "INSERT INTO enforcement_titles (id, data_space_id, case_file_id, procedure_id, "
                                   "instrument_kind, display_name, effective_state, document_link_id, source_view_id, "
                                   "source_view_revision, review_state, confirmed_by_principal_id, created_at, "
                                   "updated_at) VALUES ('t1', " + ds + ", 'case-1', 'proc-1', 'judgment', '判决书1', "
                                   "'effective', 'dl-1', 'sv-1', 1, 'confirmed', 'p', 'a', 'a')");
        // One obligation for each outcome: o1 is confirmed under the procedure and is listed; o2
        // is voided and is listed nowhere; o3 has no procedure and no title, is still unreviewed,
        // and goes to the legacy list.
        exec("enforcement_obligations",
             "INSERT INTO enforcement_obligations (id, data_space_id, case_file_id, original_minor, currency, "
             "source_revision, created_at, procedure_id, title_id, obligation_label, review_state, "
             "confirmed_by_principal_id, updated_at, voided_at, voided_by_principal_id) VALUES "
             "('o1', " + ds + ", 'case-1', 10000, 'CNY', 1, 'a', 'proc-1', 't1', '本金', 'confirmed', 'p', 'a', NULL, NULL), "
             "('o2', " + ds + ", 'case-1', 500, 'CNY', 1, 'b', 'proc-1', 't1', '利息', 'voided', 'p', 'b', 'c', 'p'), "
             "('o3', " + ds + ", 'case-1', 700, 'CNY', 1, 'c', NULL, NULL, NULL, 'legacy_unreviewed', NULL, 'c', NULL, NULL)");
        // The second party row belongs to the voided o2. It has to disappear with its obligation,
        // so only one obligation party is expected although two are stored.
        exec("enforcement_obligation_parties",
             "INSERT INTO enforcement_obligation_parties (id, data_space_id, case_file_id, obligation_kind, "
             "obligation_id, party_entity_id, party_role, liability_kind, created_by_principal_id, created_at) VALUES "
             "('op1', " + ds + ", 'case-1', 'monetary', 'o1', 'e2', 'debtor', 'individual', 'p', 'a'), "
             "('op2', " + ds + ", 'case-1', 'monetary', 'o2', 'e2', 'debtor', 'individual', 'p', 'b')");
    }
};

// Takes one case through three states of its procedure: active, completed and suspended.
// Completion empties the baseline but keeps the procedure in the overview; suspension removes it
// from the overview as well.
TEST(ExecutionWorkspace, TheOverviewAndBaselineOfTheCurrentProcedure) {
    ConfirmedBaseline s;
    auto view = build_execution_workspace(s.db, s.space, s.case_id, {});
    ASSERT_TRUE(view) << execution_workspace_error_text(view.error());
    const Json& overview = (*view)["overview"];
    EXPECT_EQ(overview["procedureId"], "proc-1");
    EXPECT_EQ(overview["procedureLabel"], "执行实施");
    EXPECT_EQ(overview["procedureCaseNo"], "(2026)京01执1号");
    // The sequence fits an order by role and then by name, in code point order: 书记员 sorts before
    // 法官, and within 书记员 丙 sorts before 甲. Ordering by name alone would have put 乙 in the middle.
    EXPECT_EQ(overview["procedureHandlers"].dump(),
              R"([{"name":"丙","role":"书记员","phone":null},{"name":"甲","role":"书记员","phone":"010"},)"
              R"({"name":"乙","role":"法官","phone":null}])");
    const Json& b = (*view)["baseline"];
    // The court document confirmed as a title is no candidate any more.
    ASSERT_EQ(b["titleCandidates"].size(), 1u);
    EXPECT_EQ(b["titleCandidates"][0]["sourceViewId"], "sv-2");
    EXPECT_EQ(b["titleCandidates"][0]["submissionStage"], "执行阶段");
    // Confirming a document as a title takes it out of the title candidates only. It can still be
    // cited as evidence, so both documents remain here.
    EXPECT_EQ(b["evidenceCandidates"].size(), 2u);
    EXPECT_EQ(b["titles"].size(), 1u);
    ASSERT_EQ(b["monetaryObligations"].size(), 1u);
    EXPECT_EQ(b["monetaryObligations"][0]["originalMinor"], 10000);
    EXPECT_EQ(b["legacyMonetaryObligations"].size(), 1u);
    EXPECT_EQ(b["procedureParties"].size(), 2u);
    ASSERT_EQ(b["obligationParties"].size(), 1u);
    EXPECT_EQ(b["obligationParties"][0]["partyDisplayName"], "李四");
    // The fixture satisfies each of the five rules that an empty case breaks: procedure, creditor,
    // debtor, title and obligation.
    EXPECT_TRUE((*view)["gaps"].empty());

    // A completed procedure still names the case's procedure, but bounds no
    // baseline: only the legacy obligations and the candidates remain.
    s.exec("procedures", "UPDATE procedures SET lifecycle_state = 'completed' WHERE id = 'proc-1'");
    auto completed = build_execution_workspace(s.db, s.space, s.case_id, {});
    ASSERT_TRUE(completed);
    EXPECT_EQ((*completed)["overview"]["procedureId"], "proc-1");
    EXPECT_TRUE((*completed)["baseline"]["titles"].empty());
    // With the titles gone from the baseline, nothing marks the first document as used, so it is a
    // candidate again and the count goes from 1 to 2.
    EXPECT_EQ((*completed)["baseline"]["titleCandidates"].size(), 2u);
    EXPECT_EQ((*completed)["baseline"]["legacyMonetaryObligations"].size(), 1u);
    // Four and not five: the overview still names proc-1, so the missing procedure is not
    // reported, while creditor, debtor, title and obligation are.
    EXPECT_EQ((*completed)["gaps"].size(), 4u);
    EXPECT_EQ((*completed)["gaps"][0]["code"], "missing_confirmed_creditor");

    // A focus procedure that is not active shows no procedure at all.
    s.exec("domain_object_status_events",
           "INSERT INTO domain_object_status_events (id, data_space_id, case_file_id, object_type, object_id, state, "
           "operation_id, result_revision, created_at) VALUES ('st2', " + q(s.space) + ", 'case-1', 'procedure', "
           "'proc-1', 'suspended', 'op', 3, 'a')");
    // The new event has the same created_at as the first, so the time does not tell them apart; it
    // carries result revision 3 against 2. The lifecycle state is still 'completed', which on its
    // own had left the procedure visible.
    auto inactive = build_execution_workspace(s.db, s.space, s.case_id, {});
    ASSERT_TRUE(inactive);
    EXPECT_TRUE((*inactive)["overview"]["procedureId"].is_null());
    EXPECT_TRUE((*inactive)["overview"]["procedureHandlers"].empty());
}

// Builds a complete receipt in which only the correction status varies. The parameter is JSON and
// not a string so that a test can pass null, meaning a receipt that does not say. The baseline
// fields are null, so no lead comparison comes into play.
std::string receipt_detail(const Json& correction_status) {
    Json d = {{"schema", "execution_report_receipt/v1"}, {"kind", "execution_report"}, {"caseFileId", "case-1"},
              {"runId", "run-1"}, {"sessionId", "session-of-run-1"}, {"documentId", "doc-a"},
              {"documentVersion", 1}, {"documentRevision", 2}, {"title", "执行工作报告"},
              {"sourceReferences", Json::array({"material:1"})}, {"sourceAppendixValid", true},
              {"boardProjectionExpected", false}, {"correctionProjectionStatus", correction_status},
              {"baselineDocumentId", nullptr}, {"baselineDocumentVersion", nullptr}, {"baselineLeadLimit", nullptr}};
    return d.dump();
}

// The body is never edited in these cases, so executionReportModified can become true only through
// the receipts. This is its second cause, next to a body that differs from the stored report.
TEST(ExecutionWorkspace, TheNewestValidReceiptTellsWhetherCorrectionsWereOnlyPartlySaved) {
    const struct {
        std::vector<Json> receipts;  // oldest first
        bool modified;
    } cases[] = {
        {{"partial"}, true},
        {{"saved"}, false},
        {{"partial", "saved"}, false},
        {{"saved", "partial"}, true},
        // A receipt that does not say how its corrections were saved is skipped.
        {{"partial", nullptr}, true},
        {{nullptr}, false},
    };
    // Each case gets a database of its own; otherwise receipts of an earlier case would still be
    // there and could decide a later one.
    for (const auto& c : cases) {
        Workspace s;
        s.document("doc-a");
        s.version("doc-a", 1, "正文", "run-1", "2026-01-01");
        for (const auto& r : c.receipts) s.receipt_detail("doc-a", receipt_detail(r));
        auto view = build_execution_workspace(s.db, s.space, s.case_id, {});
        ASSERT_TRUE(view);
        // Read from the newest receipt backwards, the first one that states a status decides. For
        // partial, then saved, that is saved, so false. For partial, then null, the null is passed
        // over and partial decides, so true. With null alone nothing decides, and the flag stays
        // false.
        EXPECT_EQ((*view)["executionReportModified"], c.modified) << Json(c.receipts).dump();
    }
}

// The report is stale only when the overview report is strictly newer, and the times are compared
// as instants. 2026-01-01T08:00:00+08:00 is the same moment as the report's 2026-01-01T00:00:00Z,
// so it is not stale, although a comparison of the two texts would call it later.
TEST(ExecutionWorkspace, AReportIsStaleWhenTheOverviewReportIsNewer) {
    const struct {
        const char* overview_at;
        bool stale;
    } cases[] = {{"2026-01-02T00:00:00Z", true}, {"2026-01-01T08:00:00+08:00", false}, {"2026-01-01T00:00:00Z", false},
                 {"2025-12-31T00:00:00Z", false}};
    for (const auto& c : cases) {
        Workspace s;
        s.document("doc-a");
        s.version("doc-a", 1, "正文", "run-1", "2026-01-01T00:00:00Z");
        s.document("doc-o", "案件概览报告");
        s.version("doc-o", 1, "概览", "run-o", c.overview_at);
        // The head links the case to version 1 of the overview document. Its own timestamps are
        // the placeholder 'a', so the time that counts is that of the version it points to.
        s.exec("case_overview_report_heads",
               "INSERT INTO case_overview_report_heads (id, data_space_id, case_file_id, workspace_id, document_id, "
               "current_report_version, freshness_state, revision, created_at, updated_at) VALUES ('head', " +
               q(s.space) + ", 'case-1', 'ws-1', 'doc-o', 1, 'current', 1, 'a', 'a')");
        auto view = build_execution_workspace(s.db, s.space, s.case_id, {});
        ASSERT_TRUE(view);
        EXPECT_EQ((*view)["executionReportStale"], c.stale) << c.overview_at;
    }
}

// Provides cases created with a domain projection, which the hand-seeded rows of Workspace do not
// have.
class CreatedCase : public home_board::testing::HomeBoardFixture {};

// The overview prefers the case projection while it matches the domain revision, and otherwise
// reads the case row. The test gives the two sources different titles, so the title shown tells
// which of them was used.
TEST_F(CreatedCase, AStaleOverviewFallsBackToTheCaseRowAndSaysSo) {
    const std::string id = add_case(core::new_uuid_v4(), "张三申请执行李四", case_domain::CaseClassification::enforcement);
    {
        // The projection is refreshed inside a write transaction and has to be committed before
        // the view is built; leaving the block without the commit would discard it.
        auto txn = db::begin_immediate_transaction(*db_);
        ASSERT_TRUE(txn);
        ASSERT_TRUE(case_domain::refresh_active_case_projection(txn->conn(), id, 1));
        ASSERT_TRUE(txn->commit());
    }
    // Renames the case row alone, without moving the domain revision. The projection therefore
    // still counts as current, and the first view shows the old title.
    seed("UPDATE case_files SET title = '张三申请执行李四（改名）' WHERE id = " + s(id));
    auto fresh = build_execution_workspace(*db_, space_, id, {});
    ASSERT_TRUE(fresh) << execution_workspace_error_text(fresh.error());
    EXPECT_EQ((*fresh)["overview"]["caseTitle"], "张三申请执行李四");
    EXPECT_EQ((*fresh)["overview"]["primaryClassification"], "enforcement");

    // Moving the revision forward leaves the projection one step behind. The next view takes the
    // renamed title from the case row and logs that it did so, while the load itself still
    // succeeds.
    exec("UPDATE case_domain_revisions SET current_revision = current_revision + 1 WHERE case_file_id = " + s(id));
    auto stale = build_execution_workspace(*db_, space_, id, {});
    ASSERT_TRUE(stale) << execution_workspace_error_text(stale.error());
    EXPECT_EQ((*stale)["overview"]["caseTitle"], "张三申请执行李四（改名）");
    EXPECT_TRUE(logged("[execution-workspace] case overview stale; degrading overview to case_files"));
}

// Two debtors and two research runs are seeded, and one debtor with the figures of one run must
// come out. The older run ends in an error and the newer in success, so choosing the wrong run
// would change the state and the date of the first row.
TEST(ExecutionWorkspace, CoverageReadsTheNewestResearchRunAndTheAwardHitsPerDebtor) {
    Workspace s;
    const std::string ds = q(s.space);
    // A company and a person, both made debtors by the party rows that follow. Their research
    // identity key is "case-party:" plus the id of the procedure party, so case-party:pp1 is the
    // company and case-party:pp2 the person.
    s.exec("party_entities", "INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, display_name, "
                             "created_operation_id, created_at) VALUES ('e1', " + ds + ", 'case-1', 'legal_person', "
                             "'某某科技有限公司', 'op', 'a'), ('e2', " + ds + ", 'case-1', 'natural_person', '王五', 'op', 'a')");
    s.exec("procedure_parties", "INSERT INTO procedure_parties (id, data_space_id, case_file_id, procedure_id, "
                                "party_entity_id, legal_role, assertion_status, user_locked, created_operation_id, "
                                "created_at) VALUES ('pp1', " + ds + ", 'case-1', 'proc', 'e1', '被执行人', 'confirmed', 0, "
                                "'op', 'a'), ('pp2', " + ds + ", 'case-1', 'proc', 'e2', '被执行人', 'confirmed', 0, 'op', 'b')");
    // The lawyer skips the person; the company is researched twice.
    s.exec("execution_lead_subject_identity_overrides",
           "INSERT INTO execution_lead_subject_identity_overrides (id, data_space_id, case_file_id, identity_key, "
           "decision, confirmed_by_principal_id, created_at) VALUES ('o1', " + ds + ", 'case-1', 'case-party:pp2', "
           "'skip', 'p', 'a')");
    // Both runs cover the same company under the same identity key and differ in their time and in
    // the status of the observation.
    for (const std::string run : {"run-old", "run-new"}) {
        const std::string at = run == "run-old" ? "2026-01-01T00:00:00Z" : "2026-02-01T00:00:00Z";
        s.exec("execution_lead_research_runs",
               "INSERT INTO execution_lead_research_runs (id, data_space_id, case_file_id, workspace_id, "
               "source_agent_run_id, source_session_id, request_id, state, created_at, updated_at) VALUES (" + q(run) +
               ", " + ds + ", 'case-1', 'ws-1', 'ar', 'ss', " + q("req-" + run) + ", 'completed', " + q(at) + ", 'a')");
        s.exec("execution_lead_research_subjects",
               "INSERT INTO execution_lead_research_subjects (id, data_space_id, case_file_id, run_id, identity_key, "
               "display_name, subject_kind, depth, identity_state, value_band, expansion_state, expansion_mode, "
               "created_at, updated_at) VALUES (" + q("sub-" + run) + ", " + ds + ", 'case-1', " + q(run) +
               ", 'case-party:pp1', '某某科技有限公司', 'enterprise', 0, 'confirmed', 'high', 'root', 'root', 'a', 'a')");
        s.exec("execution_lead_research_observations",
               "INSERT INTO execution_lead_research_observations (id, data_space_id, case_file_id, run_id, subject_id, "
               "capability, provider_id, status, source_reference, observed_at) VALUES (" + q("obs-" + run) + ", " +
               ds + ", 'case-1', " + q(run) + ", " + q("sub-" + run) + ", 'enterprise_aggregation_summary', 'qcc', " +
               (run == "run-old" ? "'error'" : "'succeeded'") + ", 'qcc:report', " + q(at) + ")");
    }
    // Two findings on the newer run's subject; they are the count of 2 that the first row shows.
    for (const std::string f : {"f1", "f2"})
        s.exec("execution_lead_research_findings",
               "INSERT INTO execution_lead_research_findings (id, data_space_id, case_file_id, run_id, subject_id, "
               "channel, fact_text, source_reference, observed_at, identity_match, evidence_strength, "
               "executability_risk, competition_risk, created_at) VALUES (" + q(f) + ", " + ds + ", 'case-1', "
               "'run-new', 'sub-run-new', 'receivable', '应收账款', 'qcc', 'a', 'name', 'high', '低', '低', 'a')");
    s.exec("execution_award_hits", "INSERT INTO execution_award_hits (id, data_space_id, case_file_id, identity_key, "
                                   "debtor_name, award_id, match_basis, source, first_seen_at) VALUES ('h1', " + ds +
                                   ", 'case-1', 'case-party:pp1', '某某科技有限公司', 'a1', 'name', 'radar', "
                                   "'2026-03-01T00:00:00Z')");
    auto view = build_execution_workspace(s.db, s.space, s.case_id, {});
    ASSERT_TRUE(view);
    const Json& coverage = (*view)["coverage"];
    // The person's skip decision removes the whole debtor from the coverage, instead of listing it
    // with unchecked rows.
    ASSERT_EQ(coverage.size(), 1u) << coverage.dump();
    EXPECT_EQ(coverage[0]["debtor"], "某某科技有限公司");
    const Json& a1 = coverage[0]["rows"][0];
    EXPECT_EQ(a1["state"], "verified");
    EXPECT_EQ(a1["count"], 2);
    EXPECT_EQ(a1["observedOn"], "2026-02-01");
    // Index 4 is A5 only because a company's rows begin with A1; a person's list starts at A2 and
    // has no A5. The award hit supplies the count of 1, and its first_seen_at, cut to the day,
    // supplies the date.
    const Json& a5 = coverage[0]["rows"][4];
    EXPECT_EQ(a5["id"], "A5");
    EXPECT_EQ(a5["count"], 1);
    EXPECT_EQ(a5["observedOn"], "2026-03-01");
}

// Runs the rules over one mixed list of repayments, first with a current procedure and then with
// none, so that the influence of the procedure on each repayment shows in the difference.
TEST(ExecutionWorkspaceGaps, RulesInOrderAndRepaymentsInScope) {
    // The creditor's role has a trailing space and does not count as a creditor, because roles are
    // compared exactly. A non-monetary obligation alone satisfies the obligation rule, although
    // the monetary list is empty.
    const Json baseline = {{"procedureParties", Json::array({{{"legalRole", "申请执行人 "}}, {{"legalRole", "被执行人"}}})},
                           {"titles", Json::array({Json::object()})},
                           {"monetaryObligations", Json::array()},
                           {"nonMonetaryObligations", Json::array({Json::object()})}};
    const auto repayment = [](const char* id, const char* state, Json procedure, bool evidence, bool allocated,
                              Json deleted = nullptr) {
        return Json{{"id", id},
                    {"confirmationState", state},
                    {"procedureId", procedure},
                    {"deletedAt", deleted},
                    {"evidence", evidence ? Json::array({1}) : Json::array()},
                    {"allocations", allocated ? Json::array({1}) : Json::array()}};
    };
    // Each id names its case. A deleted repayment raises nothing. A confirmed one of another
    // procedure is out of scope, but an unreviewed legacy one is reported whatever procedure it
    // names. One with no procedure belongs to every scope.
    const Json repayments = Json::array({
        repayment("gone", "legacy_unreviewed", nullptr, false, false, "2026-01-01"),
        repayment("legacy-other", "legacy_unreviewed", "proc-2", false, false),
        repayment("confirmed-other", "confirmed", "proc-2", false, false),
        repayment("bare", "confirmed", "proc-1", false, false),
        repayment("no-procedure", "confirmed", nullptr, true, false),
        repayment("pending", "pending_review", "proc-1", true, true),
        repayment("complete", "confirmed", "proc-1", true, true),
    });
    const auto gaps = [&](const Json& overview) {
        std::vector<std::string> out;
        // Gaps about the case as a whole have a null objectId and appear as the bare code; gaps
        // about a repayment get its id appended.
        for (const auto& g : build_execution_workspace_gaps(overview, baseline, repayments))
            out.push_back(g["code"].get<std::string>() + (g["objectId"].is_null() ? "" : "@" + g["objectId"].get<std::string>()));
        return out;
    };
    // Gaps follow the order of the repayments, and one repayment can raise two: "bare" lacks
    // evidence and then allocations. "pending" has both and is reported only for its review, and
    // "complete" raises nothing.
    EXPECT_EQ(gaps({{"procedureId", "proc-1"}}),
              (std::vector<std::string>{"missing_confirmed_creditor", "repayment_needs_review@legacy-other",
                                        "repayment_missing_evidence@bare", "repayment_unallocated@bare",
                                        "repayment_unallocated@no-procedure", "repayment_needs_review@pending"}));
    // Without a current procedure the repayments of proc-1 drop out, "pending" among them. What
    // remains is the legacy one and the one that names no procedure.
    EXPECT_EQ(gaps({{"procedureId", nullptr}}),
              (std::vector<std::string>{"missing_execution_procedure", "missing_confirmed_creditor",
                                        "repayment_needs_review@legacy-other", "repayment_unallocated@no-procedure"}));
}

// The kind of debtor decides which rows exist, and the evidence decides the state of each. A row
// without usable evidence is still listed, as not checked and with a reason, so silence is never
// taken for a clean result.
TEST(ExecutionWorkspaceCoverage, RowsFollowTheDebtorKindAndWhatWasChecked) {
    // One page answered with 2 hits, one was blocked, and a third is absent from the snapshot.
    // These three give A2, A3 and A4 different outcomes: verified with the count, blocked by the
    // site, and not reached in this run. The total of 0 on the blocked page is not taken as
    // "nothing found".
    const Json snapshots = Json::array(
        {{{"personName", "某公司"}, {"subjectKind", "enterprise"}, {"queriedAt", "2026-03-01T02:00:00Z"},
          {"pages", Json::array({{{"page", "shixin"}, {"status", "ok"}, {"total", 2}},
                                 {{"page", "xgl"}, {"status", "blocked"}, {"total", 0}}})}}});
    std::vector<execution_deadlines::ReportLeadRow> leads(2);
    leads[0].debtor = "某公司";
    leads[0].lead_kind = "银行存款";
    leads[0].status = "已查控";
    leads[0].source = "查控回执";
    leads[0].source_date = "2026-02-01";
    leads[1] = leads[0];
    leads[1].source = std::nullopt;
    // The times come in different shapes, one with a space and no zone, others with a zone; the
    // rows show only the day.
    const auto company = build_execution_coverage_rows(
        "某公司", "enterprise", EnterpriseObservation{"succeeded", "qcc:1", "2026-02-28 09:30", {}, {}, 7},
        AwardHitFigures{3, "2026-01-05T00:00:00+08:00"}, snapshots, leads);
    std::vector<std::string> ids;
    for (const auto& r : company["rows"]) ids.push_back(r["id"].get<std::string>() + ":" + r["state"].get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"A1:verified", "A2:verified", "A3:not_checked", "A4:not_checked",
                                             "A5:verified", "B1:not_checked", "B2:not_checked", "B3:not_checked",
                                             "B4:not_checked", "B5:not_checked", "C1:not_checked", "C2:not_public",
                                             "C3:not_public", "C4:not_public", "C5:not_public", "C6:not_public"}));
    EXPECT_EQ(company["rows"][0]["observedOn"], "2026-02-28");
    EXPECT_EQ(company["rows"][1]["count"], 2);
    EXPECT_EQ(company["rows"][1]["observedOn"], "2026-03-01");
    EXPECT_EQ(company["rows"][2]["reason"], "被网站拦截");
    EXPECT_EQ(company["rows"][3]["reason"], "本次未执行到该页");
    EXPECT_EQ(company["rows"][4]["count"], 3);
    // The last checked lead has no source: the row is to be checked again.
    EXPECT_EQ(company["rows"][10]["reason"], "核验记录缺少来源，需重新核验");
    // The sources the program does not query name the program and the source.
    EXPECT_EQ(company["rows"][7]["reason"], "卷宗台未接入，需人工查询：动产融资统一登记公示系统");

    // The only snapshot belongs to the company, so for this person the lookup counts as never run.
    // A person has no A1, A5, B3 or B4, but has C7 to C9, which a company lacks.
    const auto person = build_execution_coverage_rows("李四", "natural_person", std::nullopt, std::nullopt, snapshots, {});
    ids.clear();
    for (const auto& r : person["rows"]) ids.push_back(r["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"A2", "A3", "A4", "B1", "B2", "B5", "C1", "C2", "C3", "C4", "C5", "C6",
                                             "C7", "C8", "C9"}));
    EXPECT_EQ(person["rows"][0]["reason"], "尚未运行执行信息核查");
    EXPECT_EQ(keys_of(person["rows"][0]), (std::vector<std::string>{"id", "label", "state", "count", "source",
                                                                    "observedOn", "reason", "direction"}));
    // The reason depends on how the enterprise query ended. An exhausted quota has a wording of
    // its own, while another failure appends the provider's message, here 超时. An empty result that
    // has a date but no source reference is not accepted as checked and asks for a new check.
    const struct {
        EnterpriseObservation observation;
        const char* reason;
    } failures[] = {
        {{"failed", {}, {}, "quota_exhausted", {}, 0}, "企业查询额度不足，尚未完成查询"},
        {{"failed", {}, {}, "x", "超时", 0}, "企业公开数据查询未完成：超时"},
        {{"partial", {}, {}, {}, {}, 0}, "企业公开数据只查到部分结果，需重新核验"},
        {{"no_result", {}, "2026-01-01", {}, {}, 0}, "核验记录缺少来源，需重新核验"},
    };
    for (const auto& f : failures)
        EXPECT_EQ(build_execution_coverage_rows("某公司", "enterprise", f.observation, std::nullopt, Json::array(),
                                                {})["rows"][0]["reason"],
                  f.reason);
}

// A stored snapshot's total is read as the unsigned count it is: one beyond
// the signed range shows as the largest signed value, not as zero.
TEST(ExecutionWorkspaceCoverage, AHugePageTotalIsShownCapped) {
    // The first two totals are the largest unsigned 64-bit value and the first one above the
    // signed range; both are capped at 9223372036854775807. A negative total becomes 0. The row
    // stays verified in each case, since the page itself answered.
    const struct {
        const char* total;
        Json count;
    } cases[] = {{"18446744073709551615", Json(9223372036854775807LL)},
                 {"9223372036854775808", Json(9223372036854775807LL)},
                 {"12", Json(12)},
                 {"-3", Json(0)}};
    for (const auto& c : cases) {
        // The snapshot is parsed from text so that the total gets the number type the parser gives
        // it, as it would when read from storage.
        const Json snapshots = Json::parse(std::string(R"([{"personName":"李四","subjectKind":"natural_person",)") +
                                           R"("queriedAt":"2026-03-01T02:00:00Z","pages":[{"page":"shixin",)" +
                                           R"("status":"ok","total":)" + c.total + "}]}]");
        const auto rows = build_execution_coverage_rows("李四", "natural_person", std::nullopt, std::nullopt, snapshots, {});
        EXPECT_EQ(rows["rows"][0]["id"], "A2");
        EXPECT_EQ(rows["rows"][0]["state"], "verified") << c.total;
        EXPECT_EQ(rows["rows"][0]["count"], c.count) << c.total;
    }
}

// The pending measure is dropped together with the anchor that only it cites: a3 is available but
// does not appear. a1 is cited by both confirmed measures and is listed once.
TEST(ExecutionWorkspacePreservations, OnlyConfirmedMeasuresAndTheirAnchors) {
    const Json review = {
        {"caseFileId", "c"},
        {"domainRevision", 3},
        {"measures", Json::array({{{"measureId", "m1"}, {"status", "confirmed"}, {"evidenceAnchorIds", {"a1", "a2"}}},
                                  {{"measureId", "m2"}, {"status", "pending"}, {"evidenceAnchorIds", {"a3"}}},
                                  {{"measureId", "m3"}, {"status", "confirmed"}, {"evidenceAnchorIds", {"a1"}}}})},
        {"pendingCandidates", Json::array({1})},
        {"availableEvidenceAnchors", Json::array({{{"id", "a3"}}, {{"id", "a1"}}, {{"id", "a2"}}})}};
    const Json kept = select_confirmed_preservations(review);
    EXPECT_EQ(kept["measures"].size(), 2u);
    EXPECT_EQ(kept["sourceAnchors"].dump(), R"([{"id":"a1"},{"id":"a2"}])");
}

}  // namespace
}  // namespace qm::execution_workspace
