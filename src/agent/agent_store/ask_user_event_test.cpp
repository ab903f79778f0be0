/*
 * Drives handle_ask_user_event against a real store and checks three results together: the
 * returned event, the confirmation rows written, and the log lines emitted. The fixture puts the
 * asking run in a case workspace, and a test adds a writable overview projection or a lead
 * research run when the binding under test needs one. A question carrying a trusted proposal
 * should still produce its event when the proposal cannot be bound, so the tests assert the event
 * and the row count separately. Rows and digests are read back with SQL, which pins the exact text
 * that gets hashed.
 */
#include "agent/agent_store/ask_user.h"
#include "agent/agent_store/store_test_support.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"

namespace qm::agent_store {
namespace {

// A case workspace whose conversation the asking runs are bound to.
class AskEventTest : public test_support::StoreTest {
protected:
    // The base SetUp has to run first, because its workspace and conversation ids are saved here
    // before the inherited members are overwritten. From then on asking_run works in the case
    // workspace, and a test can put the saved ids back to leave it.
    void SetUp() override {
        StoreTest::SetUp();
        standalone_workspace = workspace;
        standalone_conversation = conversation;
        case_id = core::new_uuid_v4();
        workspace = "ws-" + core::new_uuid_v4();
        conversation = "conv-" + core::new_uuid_v4();
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        // The rows go in as case, workspace, conversation, since each later row names the id of
        // the one before it. The workspace row carries scope_kind 'case' and the case_id, which is
        // what ties a run here to a case.
        exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES ('" + case_id + "', '" + space +
             "', '测试案件', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', " + t + ", " + t + ");"
             "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, created_at, updated_at) "
             "VALUES ('" + workspace + "', '" + space + "', 'case', '" + case_id + "', '案件台', " + t + ", " + t + ");"
             "INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
             "VALUES ('" + conversation + "', '" + space + "', '" + workspace + "', '对话', " + t + ", " + t + ")");
    }
    // The epoch row has to exist for the run before the scope is used, and the literal 1 in the
    // scope is the epoch that the events are later checked against.
    UserInputRequestScope asking_run() {
        auto m = make_run("running", true);
        add_epoch(m);
        runs.push_back(m);
        return {space, workspace, m.session_id, m.run_id, 1};
    }
    // The defaults form a question that can be bound: two options with the usual candidate 一审
    // among them. Field and candidate are passed through untouched, so a test can hand in padded
    // or disallowed values.
    static AskQuestion overview_question(std::string field, std::string candidate,
                                         std::vector<std::string> options = {"一审", "二审"}) {
        AskQuestion q;
        q.question = "本案的程序阶段是一审吗?";
        q.options = std::move(options);
        q.trusted_confirmation = TrustedCaseOverviewConfirmationProposal{std::move(field), std::move(candidate)};
        return q;
    }
    // The case's overview projection, current and writable.
    void writable_projection(int64_t report_version = 2) {
        // One 64-character value fills the manifest, body and payload digests on the head,
        // projection and contract rows, so the columns they share agree. The case elements digest
        // is different: it is computed from the actual elements text.
        const std::string t = "'2026-01-01T00:00:00+00:00'", h = "'" + std::string(64, 'b') + "'";
        const std::string head = "head-" + core::new_uuid_v4(), projection = "proj-" + core::new_uuid_v4();
        const std::string elements = R"({"procedure_stage":"一审"})";
        // The head, projection and contract form a chain: the projection names the head id and its
        // revision 1, and the contract names the projection id. All three carry the same report
        // version and 'rv-1', so a change to one insert usually needs the same change in the
        // others.
        exec_unguarded("case_overview_report_heads",
                       "INSERT INTO case_overview_report_heads (id, data_space_id, case_file_id, workspace_id, document_id, "
                       "current_report_version, freshness_state, current_catalog_id, current_catalog_manifest_sha256, "
                       "projection_state, projected_report_version_id, revision, created_at, updated_at) VALUES ('" +
                           head + "', '" + space + "', '" + case_id + "', '" + workspace + "', 'doc-1', " +
                           std::to_string(report_version) + ", 'current', 'cat-1', " + h + ", 'current', 'rv-1', 1, " + t +
                           ", " + t + ")");
        exec_unguarded("case_overview_host_projections",
                       "INSERT INTO case_overview_host_projections (id, data_space_id, case_file_id, report_head_id, "
                       "head_revision, report_version_id, report_version, origin_kind, catalog_id, catalog_manifest_sha256, "
                       "workbench_document_id, workbench_document_version, body_sha256, provenance_kind, rule_version, "
                       "status, payload_json, payload_sha256, row_count, zero_reason, created_at, updated_at) VALUES ('" +
                           projection + "', '" + space + "', '" + case_id + "', '" + head + "', 1, 'rv-1', " +
                           std::to_string(report_version) + ", 'generated', 'cat-1', " + h + ", 'doc-1', 1, " + h +
                           ", 'host_rule', 'case_overview_section_seven_v1', 'generated_unconfirmed', '{}', " + h +
                           ", 0, '无', " + t + ", " + t + ")");
        exec_unguarded("case_overview_host_projection_contracts",
                       "INSERT INTO case_overview_host_projection_contracts (projection_id, data_space_id, case_file_id, "
                       "report_version_id, report_version, workbench_document_id, workbench_document_version, body_sha256, "
                       "contract_state, case_elements_json, case_elements_sha256, ignored_key_count, rule_version, "
                       "created_at) VALUES ('" + projection + "', '" + space + "', '" + case_id + "', 'rv-1', " +
                           std::to_string(report_version) + ", 'doc-1', 1, " + h + ", 'case_elements_present', '" +
                           elements + "', '" + core::sha256_hex(elements) + "', 0, 'case_overview_case_elements_v1', " +
                           t + ")");
    }
    // The count comes back as text, hence the comparisons with "0" and "1". The table argument
    // lets the execution lead test reuse the query on its own confirmation table.
    std::string confirmations(const std::string& table = "workbench_case_overview_confirmations") {
        return scalar("SELECT COUNT(*) FROM " + table + " WHERE data_space_id = '" + space + "'");
    }
    // Counts lines, not occurrences, that contain the needle. The log may already hold lines from
    // earlier calls, so callers take a count before the action and compare the difference.
    static int log_count(const std::string& needle) {
        int n = 0;
        for (const auto& l : base::recent_log_lines()) n += l.find(needle) != std::string::npos;
        return n;
    }
    std::string case_id, standalone_workspace, standalone_conversation;
    std::vector<Made> runs;
};

// Covers the full binding path: the report version comes from the projection (2) and the override
// revision from the row inserted below (3), and both must end up in the confirmation as its
// expected values.
TEST_F(AskEventTest, OverviewConfirmationIsBoundOnceWithItsHashes) {
    writable_projection();
    exec("INSERT INTO case_overview_case_element_value_overrides (id, data_space_id, case_file_id, table_name, "
         "logical_key, field_name, value_json, report_value_json, value_source, source_report_version, revision, "
         "created_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + case_id +
         "', 'case_elements', 'case_elements:overview', 'procedure_stage', '\"二审\"', '\"二审\"', 'manual', 1, 3, "
         "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    const auto scope = asking_run();
    // The padding around field and candidate is deliberate. The stored columns must hold the
    // trimmed values, while the question digest must cover the padded text as it was asked.
    const std::vector<AskQuestion> qs = {overview_question(" procedure_stage ", " 一审 ")};
    // Asking the same question twice on one run must return the same event, still at revision 1,
    // and leave a single confirmation row behind.
    for (int round = 0; round < 2; ++round) {
        auto event = handle_ask_user_event(database(), scope, qs, "rt-req-1");
        ASSERT_TRUE(event) << event.error();
        ASSERT_TRUE(event->has_value());
        const Json& e = **event;
        EXPECT_EQ(e["kind"], "user-input-required");
        EXPECT_EQ(e["runId"], scope.run_id);
        EXPECT_EQ(e["sessionId"], scope.session_id);
        EXPECT_EQ(e["runEpoch"], 1);
        EXPECT_EQ(e["requestId"], "rt-req-1");
        // The user input request shares its id with the run, which is why the later query finds
        // the confirmation by scope.run_id.
        EXPECT_EQ(e["userInputRequestId"], scope.run_id);
        EXPECT_EQ(e["userInputRequestRevision"], 1);
        EXPECT_EQ(e["request"][0]["question"], "本案的程序阶段是一审吗?");
    }
    EXPECT_EQ(confirmations(), "1");
    // This is the exact serialized form, including key order, the false flags and the untrimmed
    // proposal. A change to how questions are serialized changes the digest and fails the
    // comparison below.
    const std::string question_json =
        R"([{"question":"本案的程序阶段是一审吗?","options":["一审","二审"],"allow_input":false,"multiple":false,)"
        R"("trusted_confirmation":{"field_name":" procedure_stage ","candidate_option":" 一审 "}}])";
    // Dropping the first and last character removes the array brackets, because the question
    // digest covers the single question object and not the list around it.
    const std::string one = question_json.substr(1, question_json.size() - 2);
    // Joining the columns with '|' checks nine of them in one comparison. The candidate is stored
    // as a JSON string, quotes included, and the answer digest covers the question, an arrow and
    // the trimmed candidate.
    EXPECT_EQ(scalar("SELECT field_name || '|' || candidate_value_json || '|' || candidate_value_sha256 || '|' || "
                     "question_sha256 || '|' || selected_answer_sha256 || '|' || expected_report_version || '|' || "
                     "expected_override_revision || '|' || state || '|' || case_file_id "
                     "FROM workbench_case_overview_confirmations WHERE user_input_request_id = '" + scope.run_id + "'"),
              "procedure_stage|\"一审\"|" + core::sha256_hex("\"一审\"") + "|" + core::sha256_hex(one) + "|" +
                  core::sha256_hex("本案的程序阶段是一审吗? → 一审") + "|2|3|pending|" + case_id);
}

// The projection is writable here, so a missing row can be put down to the question itself. Every
// case must log its own reason, still return an event and add no confirmation.
TEST_F(AskEventTest, RefusedTrustedQuestionsAreLoggedAndNotBound) {
    writable_projection();
    struct Case {
        std::vector<AskQuestion> qs;
        std::string reason;
    };
    // Takes the question by value, so each case alters its own copy of an otherwise bindable
    // question.
    auto with = [](AskQuestion q, auto change) {
        change(q);
        return q;
    };
    // 再审 is missing from its options and gives candidate_not_in_options. 三审 is listed as an option
    // yet is still refused as candidate_not_allowed, and so is 一审 under the field cause, so being
    // offered as an option is not enough.
    const std::vector<Case> cases = {
        {{with(overview_question("procedure_stage", "一审"), [](auto& q) { q.allow_input = true; })}, "allow_input"},
        {{with(overview_question("procedure_stage", "一审"), [](auto& q) { q.multiple = true; })}, "multiple"},
        {{overview_question("procedure_stage", "一审", {"一审"})}, "too_few_options"},
        {{overview_question("procedure_stage", "再审", {"一审", "二审"})}, "candidate_not_in_options"},
        {{overview_question("procedure_stage", "三审", {"三审", "二审"})}, "candidate_not_allowed"},
        {{overview_question("cause", "一审")}, "candidate_not_allowed"},
        {{overview_question("procedure_stage", "一审"), overview_question("procedure_stage", "一审")},
         "not_single_question"},
    };
    for (const auto& c : cases) {
        // A fresh run per case is needed because a run that already holds a question returns no
        // event for a different one, which would fail the assertion below.
        const auto scope = asking_run();
        const std::string field = c.qs.front().trusted_confirmation->field_name;
        const std::string line = "[case-overview] case_overview_confirmation_rejected reason=" + c.reason + " field=" + field;
        const int before = log_count(line);
        auto event = handle_ask_user_event(database(), scope, c.qs, "rt");
        ASSERT_TRUE(event && event->has_value()) << c.reason;
        EXPECT_EQ(log_count(line), before + 1) << c.reason;
    }
    EXPECT_EQ(confirmations(), "0");
}

// No projection is created in this test. The proposal is well formed, so the log says unbound
// rather than rejected, and the ask goes through without a confirmation row.
TEST_F(AskEventTest, WithoutAWritableProjectionTheAskStillSucceeds) {
    const auto scope = asking_run();
    const std::string line =
        "[case-overview] case_overview_confirmation_unbound reason=no_writable_projection field=procedure_stage";
    const int before = log_count(line);
    auto event = handle_ask_user_event(database(), scope, {overview_question("procedure_stage", "一审")}, "rt");
    ASSERT_TRUE(event && event->has_value());
    EXPECT_EQ(log_count(line), before + 1);
    EXPECT_EQ(confirmations(), "0");
}

TEST_F(AskEventTest, AStandaloneWorkspaceBindsNothingAndLogsNothing) {
    writable_projection();
    // Restoring the base ids before asking_run puts the run outside the case. The projection still
    // exists, so the workspace alone explains why nothing is bound.
    workspace = standalone_workspace;
    conversation = standalone_conversation;
    const auto scope = asking_run();
    // The needle is the bare prefix, so either a rejected or an unbound line would fail the test.
    const int before = log_count("[case-overview]");
    auto event = handle_ask_user_event(database(), scope, {overview_question("procedure_stage", "一审")}, "rt");
    ASSERT_TRUE(event && event->has_value()) << (event ? "" : event.error());
    EXPECT_EQ(log_count("[case-overview]"), before);
    EXPECT_EQ(confirmations(), "0");
}

// The second call on the run brings another question and another request id. It must succeed with
// an empty optional, which means no event to send, and not with an error.
TEST_F(AskEventTest, ADifferentSecondQuestionIsIgnored) {
    const auto scope = asking_run();
    ASSERT_TRUE(handle_ask_user_event(database(), scope, {overview_question("procedure_stage", "一审")}, "rt"));
    AskQuestion other;
    other.question = "另一个问题";
    other.options = {"是", "否"};
    auto second = handle_ask_user_event(database(), scope, {other}, "rt-2");
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->has_value());
}

TEST_F(AskEventTest, ExecutionLeadConfirmation) {
    auto lead_question = [](std::string candidate_id, std::vector<std::string> options) {
        AskQuestion q;
        q.question = "是否继续核验该关联企业?";
        q.options = std::move(options);
        q.trusted_execution_lead_confirmation =
            TrustedExecutionLeadCandidateConfirmationProposal{std::move(candidate_id), " 继续核验 "};
        return q;
    };
    // The lead research run of the asking run, with a deferred, confirmed candidate.
    auto lead_of = [&](const UserInputRequestScope& scope) {
        // Builds a lead run at revision 4 that names the asking run and session as its source,
        // plus a root subject and a deferred, confirmed child at depth 1. The child is the
        // candidate, so its id is returned with the run id.
        const std::string t = "'2026-01-01T00:00:00+00:00'", run = core::new_uuid_v4(), root = core::new_uuid_v4(),
                          child = core::new_uuid_v4();
        exec("INSERT INTO execution_lead_research_runs (id, data_space_id, case_file_id, workspace_id, "
             "source_agent_run_id, source_session_id, request_id, state, revision, created_at, updated_at, principal_id) "
             "VALUES ('" + run + "', '" + space + "', '" + case_id + "', '" + workspace + "', '" + scope.run_id + "', '" +
             scope.session_id + "', '" + core::new_uuid_v4() + "', 'running', 4, " + t + ", " + t + ", '" + principal + "')");
        exec_unguarded("execution_lead_research_subjects",
                       "INSERT INTO execution_lead_research_subjects (id, data_space_id, case_file_id, run_id, "
                       "parent_subject_id, identity_key, display_name, subject_kind, external_entity_id, depth, "
                       "identity_state, value_band, expansion_state, expansion_mode, created_at, updated_at) VALUES ('" +
                           root + "', '" + space + "', '" + case_id + "', '" + run + "', NULL, 'root', '被执行人', "
                           "'enterprise', 'e-0', 0, 'confirmed', 'high', 'root', 'root', " + t + ", " + t + "), ('" +
                           child + "', '" + space + "', '" + case_id + "', '" + run + "', '" + root + "', 'child', "
                           "'关联企业', 'enterprise', 'e-1', 1, 'confirmed', 'high', 'deferred', 'none', " + t + ", " + t + ")");
        return std::pair{run, child};
    };
    {
        const auto scope = asking_run();
        const auto [run, child] = lead_of(scope);
        // The candidate id is padded with spaces and the option is padded inside lead_question.
        // The row must hold the trimmed id and an answer digest over the trimmed option, while the
        // question digest covers the padded question.
        const AskQuestion q = lead_question(" " + child + " ", {"继续核验", "暂不核验"});
        for (int round = 0; round < 2; ++round) ASSERT_TRUE(handle_ask_user_event(database(), scope, {q}, "rt"));
        EXPECT_EQ(scalar("SELECT lead_run_id || '|' || candidate_id || '|' || lead_run_revision || '|' || principal_id || "
                         "'|' || selected_answer_sha256 || '|' || question_sha256 || '|' || state "
                         "FROM execution_lead_candidate_confirmations WHERE user_input_request_id = '" + scope.run_id + "'"),
                  run + "|" + child + "|4|" + principal + "|" + core::sha256_hex("是否继续核验该关联企业? → 继续核验") +
                      "|" + core::sha256_hex(ask_question_to_json(q).dump()) + "|pending");
    }
    EXPECT_EQ(confirmations("execution_lead_candidate_confirmations"), "1");
    {
        // The run and candidate are valid and both options are present, but the confirming option
        // comes second. The ask succeeds and no row is added.
        const auto scope = asking_run();
        const auto [run, child] = lead_of(scope);
        ASSERT_TRUE(handle_ask_user_event(database(), scope, {lead_question(child, {"暂不核验", "继续核验"})}, "rt"));
    }
    {
        // A lead run exists here too, so the malformed candidate id is what keeps this question
        // from being bound.
        const auto scope = asking_run();
        lead_of(scope);
        ASSERT_TRUE(handle_ask_user_event(database(), scope, {lead_question("not-a-uuid", {"继续核验", "暂不核验"})}, "rt"));
    }
    // Still 1, the row from the first block, which shows that neither the reversed options nor the
    // malformed id added another.
    EXPECT_EQ(confirmations("execution_lead_candidate_confirmations"), "1");
}

}  // namespace
}  // namespace qm::agent_store
