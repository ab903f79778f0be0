/*
 * Exercises the identity decisions and the cancelling of research runs against the fixture's
 * database, with rows seeded by raw SQL so that a test can also set up states the calls under test
 * would refuse. Tests on decisions use one enforcement case made in SetUp, and the fixture for
 * cancelling builds on the same one and adds runs in a chosen state. Calls are judged both by
 * their answer, often reduced to its error kind, and by what is left in the tables afterwards.
 */
#include "enforcement/execution_leads/lead_decisions.h"

#include <gtest/gtest.h>

#include "foundation/core/ids.h"
#include "case/home_board/home_board_test_support.h"

namespace qm::execution_leads {
namespace {

using Kind = ExecutionLeadError::Kind;

class Decisions : public home_board::testing::HomeBoardFixture {
protected:
    // The base set-up has to come first, since add_case works on what it prepares. The enforcement
    // classification matters: a case added without it is answered OutOfScope, as
    // ScopeChecksComeBeforeAnyWrite shows.
    void SetUp() override {
        HomeBoardFixture::SetUp();
        case_ = add_case(core::new_uuid_v4(), "执行案", case_domain::CaseClassification::enforcement);
    }
    // OR IGNORE lets several subjects be added to one run, while the subject itself is a plain
    // insert that must succeed. The candidates text is stored as given, so a test can also store
    // text that is not JSON.
    void add_subject(const std::string& run, const std::string& key, const std::string& candidates_json) {
        seed("INSERT OR IGNORE INTO execution_lead_research_runs (id, data_space_id, case_file_id, workspace_id, "
             "source_agent_run_id, source_session_id, request_id, state, created_at, updated_at) VALUES (" + s(run) +
             ", " + s(space_) + ", " + s(case_) + ", 'ws', 'ar', 'ss', " + s("req-" + run) +
             ", 'partial', 'x', 'x');"
             "INSERT INTO execution_lead_research_subjects (id, data_space_id, case_file_id, run_id, identity_key, "
             "display_name, subject_kind, depth, identity_state, value_band, expansion_state, expansion_mode, "
             "identity_candidates_json, created_at, updated_at) VALUES (" + s(core::new_uuid_v4()) + ", " +
             s(space_) + ", " + s(case_) + ", " + s(run) + ", " + s(key) + ", '某公司', 'enterprise', 0, "
             "'ambiguous', 'high', 'root', 'root', " + s(candidates_json) + ", 'x', 'x')");
    }
    // The entity gets a fresh id and carries the kind, the procedure party gets the given id and
    // carries the role. Decisions address such a party by the key "case-party:" followed by
    // party_id, not by the entity's id.
    void add_party(const std::string& party_id, const std::string& role, const std::string& kind,
                   const std::string& procedure = "proc") {
        const std::string entity = core::new_uuid_v4();
        seed("INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, display_name, "
             "created_operation_id, created_at) VALUES (" + s(entity) + ", " + s(space_) + ", " + s(case_) + ", " +
             s(kind) + ", '某某', 'op', 'x');"
             "INSERT INTO procedure_parties (id, data_space_id, case_file_id, procedure_id, party_entity_id, "
             "legal_role, assertion_status, user_locked, created_operation_id, created_at) VALUES (" + s(party_id) +
             ", " + s(space_) + ", " + s(case_) + ", " + s(procedure) + ", " + s(entity) + ", " + s(role) +
             ", 'confirmed', 0, 'op', 'x')");
    }
    std::expected<core::Json, ExecutionLeadError> decide(const std::string& key, const std::string& decision,
                                                         std::optional<std::string> entity = std::nullopt,
                                                         std::optional<std::string> name = std::nullopt) {
        return decide_execution_lead_subject_identity(*db_, space_, principal_,
                                                      DecideIdentityInput{case_, key, decision, entity, name});
    }
    std::string case_;
};

// No value means success, so a table of cases can hold the expected outcome in one optional. For
// an answer of expected<bool> the test is whether there is a value, so a plain false still counts
// as success.
std::optional<Kind> kind_of(const auto& answer) {
    if (answer) return std::nullopt;
    return answer.error().kind;
}

TEST_F(Decisions, ASecondDecisionKeepsTheRowAndTakesTheNewValues) {
    // The spaces around the key are trimmed before it is stored, and the blank name is stored as
    // null rather than as text. The second call uses the trimmed key and must therefore meet the
    // same row.
    auto first = decide(" debtor-1 ", "natural_person", std::nullopt, "  ");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ((*first)["identityKey"], "debtor-1");
    EXPECT_TRUE((*first)["externalDisplayName"].is_null());
    auto second = decide("debtor-1", "skip");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["id"], (*first)["id"]);
    EXPECT_EQ((*second)["createdAt"], (*first)["createdAt"]);
    EXPECT_EQ((*second)["decision"], "skip");
    // Iterating gives the members in the order the JSON holds them, so this fixes their order as
    // well as their names.
    std::vector<std::string> keys;
    for (auto it = second->begin(); it != second->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "caseFileId", "identityKey", "decision", "externalEntityId",
                                              "externalDisplayName", "confirmedByPrincipalId", "createdAt"}));
    // A single entry shows that the second decision replaced the first and that no row was left
    // under the untrimmed key.
    auto loaded = load_lead_subject_identity_overrides(*db_, space_, case_);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ(loaded->at("debtor-1").decision, "skip");
}

TEST_F(Decisions, EnterpriseChoicesAreCheckedAgainstCandidatesOrALegalPersonDebtor) {
    // Two runs list the same key with different candidates. The choice of e-2 below is accepted
    // although only the second subject lists it, so a check that looked at the first subject alone
    // would fail here.
    add_subject(core::new_uuid_v4(), "debtor-1", R"([{"externalEntityId":"e-1","displayName":"甲公司"}])");
    add_subject(core::new_uuid_v4(), "debtor-1", R"([{"externalEntityId":"e-2","displayName":"乙公司"}])");
    add_party("p-legal", "被执行人", "legal_person");
    add_party("p-person", "被执行人", "natural_person");
    add_party("p-applicant", "申请执行人", "legal_person");
    // A legal-person debtor of a procedure that was undone names no debtor.
    add_party("p-undone", "被执行人", "legal_person", "proc-undone");
    // The event is tied to the party through the procedure id only; the party's own row still says
    // 'confirmed'.
    seed("INSERT INTO domain_object_status_events (id, data_space_id, case_file_id, object_type, object_id, state, "
         "operation_id, result_revision, created_at) VALUES ('st-undone', " + s(space_) + ", " + s(case_) +
         ", 'procedure', 'proc-undone', 'retracted', 'op', 2, 'x')");
    // An empty refused means the decision is accepted. An enterprise may be chosen without an id,
    // and a blank id counts as none, so debtor-2 passes with no candidates. Decisions are compared
    // exactly, so " skip" and "Enterprise" are refused, and a key may have 500 characters but not
    // 501.
    const struct {
        std::string key, decision;
        std::optional<std::string> entity;
        std::optional<Kind> refused;
    } cases[] = {
        {"debtor-1", "enterprise", "e-2", std::nullopt},
        {"debtor-1", "enterprise", "e-3", Kind::IdentityNotAmongCandidates},
        {"case-party:p-legal", "enterprise", "e-9", std::nullopt},
        {"case-party:p-person", "enterprise", "e-9", Kind::IdentityNotAmongCandidates},
        {"case-party:p-applicant", "enterprise", "e-9", Kind::IdentityNotAmongCandidates},
        {"case-party:p-undone", "enterprise", "e-9", Kind::IdentityNotAmongCandidates},
        {"debtor-2", "enterprise", std::nullopt, std::nullopt},
        {"debtor-2", "enterprise", " ", std::nullopt},
        {"debtor-3", "Enterprise", std::nullopt, Kind::InvalidInput},
        {"debtor-3", " skip", std::nullopt, Kind::InvalidInput},
        {"  ", "skip", std::nullopt, Kind::InvalidInput},
        {std::string(501, 'k'), "skip", std::nullopt, Kind::InvalidInput},
        {std::string(500, 'k'), "skip", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kind_of(decide(c.key, c.decision, c.entity)), c.refused) << c.key;
    EXPECT_EQ(ExecutionLeadError{Kind::IdentityNotAmongCandidates}.text(), "执行线索企业身份不在候选列表中");

    // Candidates that cannot be read are reported as Corrupt, which keeps damaged data apart from
    // an id that is simply not listed.
    add_subject(core::new_uuid_v4(), "debtor-bad", "not json");
    EXPECT_EQ(kind_of(decide("debtor-bad", "enterprise", "e-1")), Kind::Corrupt);
}

TEST_F(Decisions, ScopeChecksComeBeforeAnyWrite) {
    const std::string other = add_case(core::new_uuid_v4(), "民事案");
    const std::string unknown = core::new_uuid_v4();
    const struct {
        std::string case_id;
        Kind kind;
    } cases[] = {{"not-a-uuid", Kind::InvalidInput}, {other, Kind::OutOfScope}, {unknown, Kind::OutOfScope}};
    // A case id that is no UUID is invalid input, while a case of another kind and an unknown case
    // get the same answer. Key and decision are valid throughout, so the case id is what the
    // decision and the withdrawal are refused for.
    for (const auto& c : cases) {
        EXPECT_EQ(kind_of(decide_execution_lead_subject_identity(*db_, space_, principal_,
                                                                 DecideIdentityInput{c.case_id, "k", "skip", {}, {}})),
                  c.kind);
        EXPECT_EQ(kind_of(clear_execution_lead_subject_identity(*db_, space_, c.case_id, "k")), c.kind);
        EXPECT_EQ(kind_of(cancel_execution_lead_research(*db_, space_, c.case_id, core::new_uuid_v4())), c.kind);
    }
    // The count covers the whole table, so it would also catch a row written under one of the
    // refused case ids.
    EXPECT_EQ(db::testing::scalar_int_on(*db_, "SELECT count(*) FROM execution_lead_subject_identity_overrides"), 0);
}

TEST_F(Decisions, ClearAnswersWhetherADecisionWent) {
    // Comparing an expected with a bool holds only if it has a value, so an error cannot pass for
    // false here.
    EXPECT_EQ(clear_execution_lead_subject_identity(*db_, space_, case_, "debtor-1"), false);
    ASSERT_TRUE(decide("debtor-1", "skip"));
    EXPECT_EQ(clear_execution_lead_subject_identity(*db_, space_, case_, " debtor-1 "), true);
    EXPECT_EQ(clear_execution_lead_subject_identity(*db_, space_, case_, "debtor-1"), false);
    // An empty key is refused rather than answered with false, unlike a valid key that has no
    // decision.
    EXPECT_EQ(kind_of(clear_execution_lead_subject_identity(*db_, space_, case_, "")), Kind::InvalidInput);
}

class Cancel : public Decisions {
protected:
    // The case is a parameter so that a run can belong to a case other than the fixture's.
    // completed_at is left out of the insert, which lets a test see whether cancelling filled it
    // in.
    std::string add_run(const std::string& state, const std::string& case_id) {
        const std::string id = core::new_uuid_v4();
        seed("INSERT INTO execution_lead_research_runs (id, data_space_id, case_file_id, workspace_id, "
             "source_agent_run_id, source_session_id, request_id, state, created_at, updated_at) VALUES (" + s(id) +
             ", " + s(space_) + ", " + s(case_id) + ", 'ws', 'ar', 'ss', " + s("req-" + id) + ", " + s(state) +
             ", 'x', 'x')");
        return id;
    }
    std::string state_of(const std::string& run) {
        return db::testing::scalar_text_on(*db_, "SELECT state FROM execution_lead_research_runs WHERE id = " + s(run))
            .value_or("");
    }
};

// The first three states are open and turn into "cancelled"; the other three are final and are
// answered as they are. A run already cancelled gives the same state as a fresh cancel and differs
// only in alreadyTerminal.
TEST_F(Cancel, OpenRunsAreCancelledAndFinalOnesKeepTheirState) {
    const struct {
        const char* state;
        const char* answered;
        bool terminal;
    } cases[] = {{"awaiting_identity_confirmation", "cancelled", false}, {"running", "cancelled", false},
                 {"partial", "cancelled", false},  {"completed", "completed", true},
                 {"failed", "failed", true},       {"cancelled", "cancelled", true}};
    for (const auto& c : cases) {
        const std::string run = add_run(c.state, case_);
        auto outcome = cancel_execution_lead_research(*db_, space_, case_, run);
        ASSERT_TRUE(outcome) << c.state;
        // Comparing the dumped text also fixes the order of the members and that alreadyTerminal
        // is a boolean.
        EXPECT_EQ(outcome->dump(), R"({"runId":")" + run + R"(","state":")" + c.answered +
                                       R"(","alreadyTerminal":)" + (c.terminal ? "true" : "false") + "}");
        EXPECT_EQ(state_of(run), c.answered);
        // The completion time must be empty exactly when the run was already final: "running" gets
        // a time on being cancelled, while "failed" keeps the empty one it was seeded with.
        const auto done = db::testing::scalar_text_on(
            *db_, "SELECT coalesce(completed_at, '') FROM execution_lead_research_runs WHERE id = " + s(run));
        EXPECT_EQ(done.value_or("").empty(), c.terminal) << c.state;
    }
    const std::string other_case = add_case(core::new_uuid_v4(), "另一执行案", case_domain::CaseClassification::enforcement);
    const std::string foreign = add_run("running", other_case);
    EXPECT_EQ(kind_of(cancel_execution_lead_research(*db_, space_, case_, foreign)), Kind::OutOfScope);
    EXPECT_EQ(kind_of(cancel_execution_lead_research(*db_, space_, case_, "run-1")), Kind::InvalidInput);
    // 'paused' is neither an open nor a final state. The run is asked for under its own case this
    // time, so the scope check passes and the state is what gets refused.
    seed("UPDATE execution_lead_research_runs SET state = 'paused' WHERE id = " + s(foreign));
    EXPECT_EQ(kind_of(cancel_execution_lead_research(*db_, space_, other_case, foreign)), Kind::Corrupt);
}

TEST_F(Cancel, ARunThatFinishesBetweenReadAndUpdateKeepsItsOutcome) {
    const std::string run = add_run("partial", case_);
    // The hook is a plain function pointer, so the lambda can capture nothing and takes the run's
    // id from its argument.
    auto outcome = cancel_execution_lead_research(*db_, space_, case_, run, [](const db::V5Database& database,
                                                                                std::string_view id) {
        db::testing::exec_on(const_cast<db::V5Database&>(database),
                             "UPDATE execution_lead_research_runs SET state = 'completed', completed_at = 'now' "
                             "WHERE id = '" + std::string(id) + "'");
    });
    ASSERT_TRUE(outcome) << outcome.error().text();
    // The state read before the hook was "partial", so "completed" can only come from looking at
    // the run again after the update found nothing to change.
    EXPECT_EQ((*outcome)["state"], "completed");
    EXPECT_EQ((*outcome)["alreadyTerminal"], true);
    EXPECT_EQ(state_of(run), "completed");
}

}  // namespace
}  // namespace qm::execution_leads
