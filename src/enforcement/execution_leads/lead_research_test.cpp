/*
 * Drives lead research end to end through the fixture's database and a scripted connector, then
 * checks the answered JSON, the rows left in the tables and how often the connector was asked. A
 * test usually adds debtors, scripts the search and summary answers, calls start() and reads the
 * state back with plain SQL. The fixture's ids and clock are shared state that tests change
 * midway, to move to another scope or let time pass. Continue tests must first issue a receipt and
 * then resume under the same request id. The kill tests run a child process that dies at a chosen
 * hook, and inspect the database it leaves.
 */
#include "enforcement/execution_leads/lead_research.h"

#include <gtest/gtest.h>

#include <csignal>

#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"

#include "enforcement/execution_leads/award_hits.h"
#include "enforcement/execution_leads/lead_decisions.h"
#include "enforcement/execution_leads/lead_test_support.h"
#include "enforcement/execution_leads/lead_tool.h"
#include "runs/workbench_messages/lead_confirmation.h"

namespace qm::execution_leads {
namespace {

using core::Json;
using testing::LeadFixture;

// Walks the object in its own order, so comparing the result with a list pins the order of the
// keys as well as their names. The expected lists are not alphabetical, so they hold only while
// Json keeps insertion order.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// Returns the first subject with that display name as a reference into `run`, so `run` has to
// outlive it. A missing name records a failure without stopping the test; the static null is there
// because a reference must be returned and one to a local would dangle.
const Json& by_name(const Json& run, std::string_view name) {
    for (const auto& s : run["candidates"])
        if (s["displayName"] == name) return s;
    static const Json none;
    ADD_FAILURE() << "no subject " << name;
    return none;
}

// 甲公司 has one exact match among two; its summary names 40 related
// enterprises, the first of them (乙公司) the legal representative and a
// shareholder, whose own summary names one more (丙公司).
class LeadScenario : public LeadFixture {
protected:
    void SetUp() override {
        LeadFixture::SetUp();
        // Added before the other two debtors because the start test expects rootSubjectId to be
        // the root of the first debtor. It is also the one legal person here: the natural person
        // and the "other" debtor end as manual_required, which is why a start counts a single
        // search.
        jia_ = add_debtor("甲公司", "legal_person");
        add_debtor("张三", "natural_person");
        add_debtor("某某（待定）", "other");
        // Two answers, but just one whose name equals the debtor's in full. The branch office
        // shares the beginning of the name and does not count as a match, so the root is confirmed
        // as E-JIA without the lawyer.
        connector_.search["甲公司"] =
            R"({"data":[{"name":"甲公司","id":"E-JIA","creditCode":"91110000MA01JIA001"},{"name":"甲公司北京分公司","id":"E-JIA-BJ"}]})";
        Json related = Json::array();
        // The role and the note give this company its two signals, legal_representative and
        // direct_shareholding, and with them the band "high". The filler companies below have
        // neither field; the one the test looks at, number 9, is banded "low".
        related.push_back(Json{{"name", "乙公司"}, {"id", "E-YI"}, {"role", "法定代表人"}, {"note", "持股 60%"}});
        // Adds numbers 1 to 39, which makes 40 related enterprises with 乙公司. The start test finds
        // 32 of them stored as children, so this list is long enough to show that eight are left
        // out.
        for (int i = 1; i < 40; ++i)
            related.push_back(Json{{"name", "关联" + std::to_string(i) + "号公司"}, {"id", "E-" + std::to_string(i)}});
        connector_.summary["E-JIA"] =
            Json{{"data", Json{{"abnormal", "经营异常 1 条"}, {"award", "中标 2 项"}, {"related", related}}}}.dump();
        // The note makes 丙公司 high in value, yet it sits two levels below the debtor. That
        // combination lets the start test tell the depth limit apart from the value band.
        connector_.summary["E-YI"] = R"({"data":{"related":[{"name":"丙公司","id":"E-BING","note":"股权冻结"}]}})";
    }
    std::string jia_;
};

// The full path of one successful start: the answer, the subject tree, the findings, the saved
// report and the three later reads of the same run. The order of the blocks matters, since the
// second workspace added near the end changes what the outcome read answers.
TEST_F(LeadScenario, AStartResearchesTheEnterpriseAndAnswersViewNotesAndReceipt) {
    const std::string request = core::new_uuid_v4();
    auto answer = start(request);
    // ASSERT rather than EXPECT, because the following lines dereference the answer. The streamed
    // error text is evaluated on failure alone, so error() is not read on a successful result.
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(keys_of(*answer),
              (std::vector<std::string>{"run", "hostNotes", "reportKind", "reportSaved", "reportSaveReceipt"}));
    const Json& run = (*answer)["run"];
    EXPECT_EQ(keys_of(run), (std::vector<std::string>{"id", "caseFileId", "state", "rootSubjectId", "candidates",
                                                       "findings", "failures", "deferredQueue", "expandedSubjectIds",
                                                       "reportDocumentId", "markers", "skippedSubjects", "createdAt",
                                                       "updatedAt"}));
    EXPECT_EQ(run["state"], "completed");
    ASSERT_EQ((*answer)["hostNotes"].size(), 2u);
    EXPECT_TRUE((*answer)["hostNotes"][0].get<std::string>().starts_with("自然人被执行人"));
    EXPECT_TRUE((*answer)["hostNotes"][1].get<std::string>().starts_with("只有标为 ambiguous"));
    EXPECT_EQ(connector_.searches, 1);
    // One summary for the debtor 甲公司 and one for 乙公司, the high-value company on the first level. A
    // third would mean that a low-value child or the grandchild had been expanded without the
    // lawyer.
    EXPECT_EQ(connector_.summaries, 2);

    // Three roots, 32 children and one grandchild.
    const Json& subjects = run["candidates"];
    ASSERT_EQ(subjects.size(), 3u + 32u + 1u);
    const Json& jia = by_name(run, "甲公司");
    EXPECT_EQ(jia["identityState"], "confirmed");
    EXPECT_EQ(jia["externalEntityId"], "E-JIA");
    EXPECT_EQ(jia["expansionState"], "expanded");
    EXPECT_EQ(jia["depth"], 0);
    EXPECT_EQ(by_name(run, "张三")["identityState"], "manual_required");
    EXPECT_EQ(by_name(run, "张三")["subjectKind"], "natural_person");
    EXPECT_EQ(by_name(run, "某某（待定）")["subjectKind"], "unknown");
    EXPECT_EQ(by_name(run, "某某（待定）")["identityState"], "manual_required");
    // The run names the first debtor's root.
    EXPECT_EQ(run["rootSubjectId"], jia["subjectId"]);
    const Json& yi = by_name(run, "乙公司");
    EXPECT_EQ(yi["valueBand"], "high");
    EXPECT_EQ(yi["depth"], 1);
    EXPECT_EQ(yi["expansionState"], "expanded");
    EXPECT_EQ(yi["valueSignals"], Json::parse(R"(["legal_representative","direct_shareholding"])"));
    EXPECT_EQ(by_name(run, "关联9号公司")["valueBand"], "low");
    const Json& bing = by_name(run, "丙公司");
    // High in value but still deferred: at depth 2 the band no longer leads to an automatic
    // expansion. Its parent is 乙公司, not the debtor, so the tree records through whom it was found.
    EXPECT_EQ(bing["depth"], 2);
    EXPECT_EQ(bing["expansionState"], "deferred");
    EXPECT_EQ(bing["valueBand"], "high");
    EXPECT_EQ(bing["parentSubjectId"], yi["subjectId"]);
    // The 32 children less the expanded 乙公司 leave 31, and the grandchild 丙公司 makes 32 again. The
    // two manual_required roots are not in the queue.
    EXPECT_EQ(run["deferredQueue"].size(), 32u);
    // Compares neighbours, starting at 1 so that i - 1 stays in range. The depths may repeat but
    // not fall, so the debtors' roots come first and a parent is listed before its children.
    for (size_t i = 1; i < subjects.size(); ++i) EXPECT_LE(subjects[i - 1]["depth"], subjects[i]["depth"]);
    std::set<std::string> expanded;
    for (const auto& id : run["expandedSubjectIds"]) expanded.insert(id.get<std::string>());
    EXPECT_EQ(expanded, (std::set<std::string>{jia["subjectId"], yi["subjectId"]}));

    std::vector<std::string> channels;
    // Collects the channels of the debtor's own findings in the order the view lists them. The
    // iterators found below are then compared as positions, which pins investigation ahead of
    // receivable for this subject.
    for (const auto& f : run["findings"])
        if (f["subjectId"] == jia["subjectId"]) channels.push_back(f["channel"]);
    const auto investigation = std::find(channels.begin(), channels.end(), "investigation");
    const auto receivable = std::find(channels.begin(), channels.end(), "receivable");
    ASSERT_NE(investigation, channels.end());
    EXPECT_LT(investigation, receivable);

    // The saved report is the rendering of the answered view, bound to the run.
    const Json& receipt = (*answer)["reportSaveReceipt"];
    EXPECT_EQ(keys_of(receipt), (std::vector<std::string>{"receiptId", "documentId", "version", "documentRevision",
                                                           "runRevision", "requestId"}));
    EXPECT_EQ(receipt["version"], 1);
    // The title ends in the first eight characters of the run's id, so it can be computed here
    // from the answer.
    EXPECT_EQ(scalar("SELECT title FROM workbench_documents WHERE id = '" + receipt["documentId"].get<std::string>() + "'"),
              "执行线索报告 " + run["id"].get<std::string>().substr(0, 8));
    // Rendering the answered view a second time has to give the stored body exactly. This holds
    // only while the renderer depends on the view it is given and on nothing that changes between
    // two calls, such as the time.
    EXPECT_EQ(scalar("SELECT body FROM workbench_document_versions WHERE document_id = '" +
                     receipt["documentId"].get<std::string>() + "'"),
              render_execution_lead_report(run));
    EXPECT_EQ(scalar("SELECT report_document_id FROM execution_lead_research_runs"), receipt["documentId"]);

    // The page's command reads the same run; the report link is set since.
    auto listed = list_execution_lead_research(*db_, space_, case_);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(keys_of(*listed), keys_of(run));
    EXPECT_EQ((*listed)["candidates"], run["candidates"]);
    EXPECT_EQ((*listed)["reportDocumentId"], receipt["documentId"]);

    // The outcome of this session's run; any other scope is all-null.
    OutcomeQuery q{case_, workspace_, session_, agent_run_};
    auto outcome = read_execution_lead_research_outcome(*db_, space_, principal_, q);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ((*outcome)["runId"], run["id"]);
    EXPECT_EQ((*outcome)["state"], "completed");
    EXPECT_EQ((*outcome)["reportSaveReceipt"]["receiptId"], receipt["receiptId"]);
    EXPECT_EQ((*outcome)["reportSaveReceipt"]["requestId"], request);
    const Json all_null = Json::parse(R"({"runId":null,"state":null,"reportSaveReceipt":null})");
    // Each query differs from `q` in one field, first the workspace and then the session, with the
    // other fields still right. The replacement ids are well-formed, so the answer is an object of
    // nulls and not an input error.
    for (OutcomeQuery other : {OutcomeQuery{case_, core::new_uuid_v4(), session_, agent_run_},
                               OutcomeQuery{case_, workspace_, core::new_uuid_v4(), agent_run_}}) {
        auto none = read_execution_lead_research_outcome(*db_, space_, principal_, other);
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, all_null);
    }
    // The 线索 page finds the run's start by the run's id, and reads the same
    // outcome with it.
    auto source = read_execution_lead_research_source(*db_, space_, case_, run["id"].get<std::string>());
    ASSERT_TRUE(source) << source.error().text();
    EXPECT_EQ(*source, (Json{{"workspaceId", workspace_}, {"sessionId", session_}, {"sourceAgentRunId", agent_run_}}));
    EXPECT_EQ(keys_of(*source), (std::vector<std::string>{"workspaceId", "sessionId", "sourceAgentRunId"}));
    auto again = read_execution_lead_research_outcome(
        *db_, space_, principal_,
        OutcomeQuery{case_, (*source)["workspaceId"], (*source)["sessionId"], (*source)["sourceAgentRunId"]});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *outcome);
    // Two ways to miss: the right case with an unknown run id, and the real run id under a
    // different enforcement case. Both answer null, so knowing a run's id is not enough to learn
    // where it was started from another case.
    for (const auto& [case_id, run_id] : {std::pair{case_, core::new_uuid_v4()},
                                          std::pair{add_case(core::new_uuid_v4(), "另一执行案", case_domain::CaseClassification::enforcement), run["id"].get<std::string>()}}) {
        auto unknown = read_execution_lead_research_source(*db_, space_, case_id, run_id);
        ASSERT_TRUE(unknown) << unknown.error().text();
        EXPECT_TRUE(unknown->is_null());
    }
    // Unlike the unknown but well-formed id above, an id that is no UUID is refused as invalid
    // input. Callers can therefore tell a bad argument from a run that does not exist.
    auto bad_run = read_execution_lead_research_source(*db_, space_, case_, "run-1");
    ASSERT_FALSE(bad_run);
    EXPECT_EQ(bad_run.error().text(), "执行线索输入无效");
    // The new workspace's id is dropped because its mere existence is what counts: `q` still names
    // the first workspace and the run's real session, and the same query that answered before now
    // gives nulls. The step has to follow the successful outcome reads, which it would otherwise
    // turn to nulls as well.
    add_workspace(case_);
    auto two = read_execution_lead_research_outcome(*db_, space_, principal_, q);
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, all_null);
    auto bad = read_execution_lead_research_outcome(*db_, space_, principal_, OutcomeQuery{"x", workspace_, session_, agent_run_});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "执行线索输入无效");
}

// The request id is what makes a start repeatable. The second call carries the same one and gets
// the stored run and receipt back: no new search, no second run row and no second report receipt.
TEST_F(LeadScenario, TheSameStartAgainAnswersTheSameRunAndReceipt) {
    const std::string request = core::new_uuid_v4();
    auto first = start(request);
    ASSERT_TRUE(first) << first.error().text();
    auto again = start(request);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ((*again)["run"]["id"], (*first)["run"]["id"]);
    EXPECT_EQ((*again)["reportSaveReceipt"]["receiptId"], (*first)["reportSaveReceipt"]["receiptId"]);
    EXPECT_EQ(connector_.searches, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_lead_research_runs"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_lead_report_receipts"), 1);

    // Same key, another body: the receipt's fingerprint does not match.
    ExecutionLeadDispatchContext writer = dispatch(request);
    auto view = load_execution_lead_research_view(*db_, (*first)["run"]["id"].get<std::string>(), space_, case_);
    ASSERT_TRUE(view);
    auto other = save_execution_lead_report(writer, *view, request, "另一份正文");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "内部错误:执行线索报告保存 receipt 指纹冲突");
}

TEST_F(LeadScenario, TheSameRequestFromAnotherAgentRunIsOutOfScopeAndFailsTheOpenRun) {
    const std::string request = core::new_uuid_v4();
    ASSERT_TRUE(start(request));
    // The first start has already ended the run. Putting it back to running, with no end time,
    // gives the second start an open run, which is what it is expected to fail.
    seed("UPDATE execution_lead_research_runs SET state = 'running', completed_at = NULL");
    const std::string first_run = agent_run_;
    agent_run_ = core::new_uuid_v4();
    // The new agent run is a real row in the same data space, with the same principal and session.
    // The second start thus differs from the first in the agent run's id alone, and the refusal
    // can be put down to that.
    seed("INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, envelope_json, "
         "state, created_at, updated_at) VALUES (" + s(agent_run_) + ", " + s(space_) + ", " + s(principal_) + ", " +
         s(session_) + ", 'cap', '{}', 'running', 'a', 'a')");
    auto again = start(request);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "内部错误:执行线索案件或任务不在当前作用域");
    // Reads both columns in one value: the run is now failed, and it still belongs to the agent
    // run that started it. The refused caller closes the run without taking it over.
    EXPECT_EQ(scalar("SELECT state || ' ' || source_agent_run_id FROM execution_lead_research_runs"), "failed " + first_run);
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_lead_research_observations WHERE error_code = 'run_failed' "
                    "AND error_message = '执行线索案件或任务不在当前作用域'"),
              1);
}

// Each start has a fresh request id, so each makes a new run, and the counters show whether a
// stored answer replaced a connector call. At 23 hours the counts stay at one search and two
// summaries, and the run still completes.
TEST_F(LeadScenario, AnswersAreReusedForADayAndAskedAgainAfter) {
    ASSERT_TRUE(start(core::new_uuid_v4()));
    clock_.advance(std::chrono::hours(23));
    auto second = start(core::new_uuid_v4());
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(connector_.searches, 1);
    EXPECT_EQ(connector_.summaries, 2);
    EXPECT_EQ((*second)["run"]["state"], "completed");
    // This makes 25 hours since the answers were fetched but just two since the second start. That
    // the connector is asked again shows that reusing an answer does not extend its life: the day
    // counts from the original observation.
    clock_.advance(std::chrono::hours(2));
    ASSERT_TRUE(start(core::new_uuid_v4()));
    EXPECT_EQ(connector_.searches, 2);
    EXPECT_EQ(connector_.summaries, 4);
}

TEST_F(LeadScenario, TheLawyersCancelDuringTheResearchStands) {
    // The hook runs while the connector is answering a summary, so the run row already exists and
    // the research is in the middle of its work. There is one run in the table, which is why the
    // query needs no condition. A failing ASSERT in here leaves the lambda, not the test.
    connector_.during_summary = [this] {
        const std::string run = scalar("SELECT id FROM execution_lead_research_runs");
        auto cancelled = cancel_execution_lead_research(*db_, space_, case_, run);
        ASSERT_TRUE(cancelled) << cancelled.error().text();
    };
    auto answer = start(core::new_uuid_v4());
    ASSERT_TRUE(answer) << answer.error().text();
    // The start still answers successfully after the cancel. What must not happen is that the end
    // state written when the research finishes replaces "cancelled" with "completed", either in
    // the answer or in the stored row.
    EXPECT_EQ((*answer)["run"]["state"], "cancelled");
    EXPECT_EQ(scalar("SELECT state FROM execution_lead_research_runs"), "cancelled");
}

class LeadIdentity : public LeadFixture {};

TEST_F(LeadIdentity, TwoExactMatchesWaitForTheLawyerWhoseDecisionSeedsTheNextStart) {
    // Not a legal person: only the candidates the search found can be chosen.
    const std::string key = add_debtor("甲公司", "organization");
    // Both answers carry the debtor's exact name and differ by id, so the name cannot settle the
    // identity. The root becomes ambiguous with both candidates listed, no summary is asked for,
    // and the run waits for the lawyer.
    connector_.search["甲公司"] = R"({"data":[{"name":"甲公司","id":"E-1"},{"name":"甲公司","id":"E-2"}]})";
    auto first = start(core::new_uuid_v4());
    ASSERT_TRUE(first) << first.error().text();
    const Json& run = (*first)["run"];
    EXPECT_EQ(run["state"], "awaiting_identity_confirmation");
    EXPECT_EQ(run["candidates"][0]["identityState"], "ambiguous");
    ASSERT_EQ(run["candidates"][0]["identityCandidates"].size(), 2u);
    EXPECT_EQ(run["candidates"][0]["identityCandidates"][1]["externalEntityId"], "E-2");
    EXPECT_EQ(connector_.summaries, 0);
    // The scenario with a natural person gets two notes, one of them about natural persons. There
    // is no such debtor here, and one note remains.
    ASSERT_EQ((*first)["hostNotes"].size(), 1u);

    // The decision is addressed by the case and the debtor's identity key, not by a run or a
    // subject id, which is how it can apply to a later run. E-3 was not among the candidates
    // found, so it is refused even though the name fits.
    auto outside = decide_execution_lead_subject_identity(*db_, space_, principal_,
                                                          DecideIdentityInput{case_, key, "enterprise", "E-3", "甲公司"});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().text(), "执行线索企业身份不在候选列表中");
    ASSERT_TRUE(decide_execution_lead_subject_identity(*db_, space_, principal_,
                                                       DecideIdentityInput{case_, key, "enterprise", "E-2", "甲公司"}));
    // A new request id makes a new run, whose root starts out confirmed as E-2 from the stored
    // decision. The search count stays at one over both starts.
    auto second = start(core::new_uuid_v4());
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ((*second)["run"]["candidates"][0]["identityState"], "confirmed");
    EXPECT_EQ((*second)["run"]["candidates"][0]["externalEntityId"], "E-2");
    EXPECT_EQ((*second)["run"]["state"], "completed");
    // The run that was waiting for a decision does not stay open beside the new one: the second
    // start cancels it.
    EXPECT_EQ(scalar("SELECT state FROM execution_lead_research_runs WHERE id = '" + run["id"].get<std::string>() + "'"),
              "cancelled");
    EXPECT_EQ(connector_.searches, 1);
}

class LeadFailures : public LeadFixture {};

TEST_F(LeadFailures, TheToolRefusesWhatItsBindingDoesNotAllow) {
    add_debtor("甲公司", "legal_person");
    // Each row gives the action bound by the host, the arguments the model sends and the exact
    // refusal. The last two rows cross the actions in both directions, so neither binding accepts
    // the other's action. The name is printed on failure to tell which row it was.
    const struct {
        const char* name;
        LeadToolAction action;
        const char* args;
        const char* text;
    } cases[] = {
        {"an extra argument", LeadToolAction::start, R"({"action":"start","subject":"x"})",
         "参数错误:执行线索参数无效：unknown field `subject`, expected `action`"},
        {"no action", LeadToolAction::start, R"({})", "参数错误:执行线索参数无效：missing field `action`"},
        {"the other action", LeadToolAction::start, R"({"action":"continue"})",
         "参数错误:执行线索 action 与 Host governed-action binding 不一致"},
        {"continue bound, start asked", LeadToolAction::resume, R"({"action":"start"})",
         "参数错误:执行线索 action 与 Host governed-action binding 不一致"},
    };
    for (const auto& c : cases) {
        auto out = run_tool(c.action, core::new_uuid_v4(), Json::parse(c.args));
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error().text(), c.text) << c.name;
    }
    // The binding is an optional, and here it is emptied. The arguments are valid, but the tool
    // does not fall back on the action they name; a missing binding is reported as an internal
    // error, not as a wrong argument.
    auto unbound = scope(LeadToolAction::start, core::new_uuid_v4());
    unbound.action.reset();
    auto out = execution_lead_research_tool(unbound, env())->call(Json::parse(R"({"action":"start"})"), call_context());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "内部错误:执行线索工具缺少 Host governed-action binding");
    auto bad_request = run_tool(LeadToolAction::start, "not-a-uuid", Json::parse(R"({"action":"start"})"));
    ASSERT_FALSE(bad_request);
    EXPECT_EQ(bad_request.error().text(), "内部错误:执行线索 Host dispatch identity 损坏");
    // Counted after the whole series: none of the refused calls may leave a run behind, so the
    // checks have to come before the first write of a run.
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_lead_research_runs"), 0);
}

TEST_F(LeadFailures, ACaseThatIsNoEnforcementCaseIsOutOfScope) {
    // No classification is passed, in contrast to the enforcement case created in the start test.
    case_ = add_case(core::new_uuid_v4(), "民事案");
    workspace_ = add_workspace(case_);
    // The workspace and the conversation are moved to the new case as well. Otherwise the start
    // could be refused because they belong to another case, and the test would pass without the
    // case's classification having been looked at.
    seed("UPDATE workbench_conversations SET workspace_id = " + s(workspace_));
    auto out = start(core::new_uuid_v4());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "内部错误:执行线索案件或任务不在当前作用域");
}

TEST_F(LeadFailures, FailedQueriesMakeAPartialRunWithItsMarker) {
    add_debtor("甲公司", "legal_person");
    add_debtor("乙公司", "legal_person");
    connector_.search["甲公司"] = R"({"data":[{"name":"甲公司","id":"E-JIA"}]})";
    // A failure that arrives as an ordinary answer text, while the summary below fails with a tool
    // error. Both have to end as recorded failures. This one hits the search, so the debtor's
    // identity stays pending; the other comes after the identity was confirmed and marks the
    // expansion as failed.
    connector_.search["乙公司"] = R"({"status":"authorization_required"})";
    connector_.summary_errors.emplace("E-JIA", host_tools::HostToolError::external_provider("HTTP 503"));
    auto out = start(core::new_uuid_v4());
    ASSERT_TRUE(out) << out.error().text();
    const Json& run = (*out)["run"];
    EXPECT_EQ(run["state"], "partial");
    EXPECT_EQ(run["markers"], Json::array({"部分 Connector 查询失败；失败不等于没有财产或没有线索"}));
    ASSERT_EQ(run["failures"].size(), 2u);
    // Gathered in a set because the order of the two failures is not part of what is tested. The
    // size check above makes sure that there are no more than these two.
    std::set<std::string> codes;
    for (const auto& f : run["failures"]) codes.insert(f["code"].get<std::string>());
    EXPECT_EQ(codes, (std::set<std::string>{"external_provider_failed", "authorization_required"}));
    EXPECT_EQ(by_name(run, "甲公司")["expansionState"], "failed");
    EXPECT_EQ(by_name(run, "乙公司")["identityState"], "pending");
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_lead_research_observations WHERE provider_id = 'builtin.yuandian' "
                    "AND status = 'error' AND response_json IS NULL"),
              2);
}

// Names longer than the subject tree keeps (500 characters), the debtor's
// own and a related enterprise's, are stored cut to that length and the
// research goes on; the search is still sent the debtor's full name.
TEST_F(LeadFailures, NamesLongerThanTheTreeKeepsAreStoredCutAndTheResearchGoesOn) {
    // Gives 1 + 600 + 4 = 605 characters for the debtor and, below, 700 + 2 = 702 for the related
    // company. Both exceed 500, so the cut drops the endings 有限公司 and 公司.
    std::string debtor = "甲";
    for (int i = 0; i < 600; ++i) debtor += "某";
    debtor += "有限公司";
    std::string related;
    for (int i = 0; i < 700; ++i) related += "乙";
    related += "公司";
    add_debtor(debtor, "legal_person");
    // The scripted answer is keyed by the full name and also returns the full name. If the cut
    // name were searched or compared, the root would not be confirmed as E-LONG.
    connector_.search[debtor] = Json{{"data", Json::array({Json{{"name", debtor}, {"id", "E-LONG"}}})}}.dump();
    connector_.summary["E-LONG"] =
        Json{{"data", Json{{"related", Json::array({Json{{"name", related}, {"id", "E-REL"}}})}}}}.dump();
    auto out = start(core::new_uuid_v4());
    ASSERT_TRUE(out) << out.error().text();
    const Json& run = (*out)["run"];
    EXPECT_EQ(run["state"], "completed") << run.dump();
    EXPECT_EQ(connector_.searches, 1);
    // The cut counts characters, not bytes: these take three bytes each in UTF-8, so 500 of them
    // are 1500 bytes. A cut by bytes could split a character and would not match the length() of
    // 500 checked in SQL below.
    const std::string root = std::string(core::prefix_scalars(debtor, 500));
    const std::string child = std::string(core::prefix_scalars(related, 500));
    EXPECT_EQ(by_name(run, root)["identityState"], "confirmed");
    EXPECT_EQ(by_name(run, root)["externalEntityId"], "E-LONG");
    EXPECT_EQ(by_name(run, child)["expansionState"], "deferred");
    // One row is the debtor's root and the other the related company, so the limit applies at both
    // levels of the tree.
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_lead_research_subjects WHERE length(display_name) = 500"), 2);
}

TEST_F(LeadFailures, AStoredUnknownChannelFailsTheStartAndTheRun) {
    const std::string key = add_debtor("甲公司", "legal_person");
    // Declares the debtor an enterprise without naming an external id. The empty id and name are
    // accepted here for a legal person, and the search scripted further down supplies E-JIA.
    ASSERT_TRUE(decide_execution_lead_subject_identity(*db_, space_, principal_,
                                                       DecideIdentityInput{case_, key, "enterprise", {}, {}}));
    // An earlier run's stored summary whose finding channel no longer reads.
    seed("INSERT INTO execution_lead_research_runs (id, data_space_id, case_file_id, workspace_id, source_agent_run_id, "
         "source_session_id, request_id, state, created_at, updated_at) VALUES ('old', " + s(space_) + ", " + s(case_) +
         ", " + s(workspace_) + ", " + s(agent_run_) + ", " + s(session_) + ", 'r0', 'completed', 'a', 'a');"
         "INSERT INTO execution_lead_research_subjects (id, data_space_id, case_file_id, run_id, identity_key, "
         "display_name, subject_kind, depth, identity_state, value_band, expansion_state, expansion_mode, created_at, "
         "updated_at) VALUES ('old-root', " + s(space_) + ", " + s(case_) + ", 'old', " + s(key) +
         ", '甲公司', 'enterprise', 0, 'confirmed', 'high', 'expanded', 'root', 'a', 'a');"
         "INSERT INTO execution_lead_research_observations (id, data_space_id, case_file_id, run_id, subject_id, "
         "capability, provider_id, status, response_json, observed_at) VALUES ('o1', " + s(space_) + ", " + s(case_) +
         ", 'old', 'old-root', 'enterprise_aggregation_summary', 'builtin.yuandian', 'succeeded', " +
         s(R"({"capability":"enterprise_aggregation_summary","providerId":"builtin.yuandian","observedAt":")" +
           core::now_rfc3339(clock_) +
           R"(","sourceReference":"r","identityMatches":[],"candidates":[],"findings":[{"channel":"bogus","factText":"f",)"
           R"("sourceReference":"r","identityMatch":"m","evidenceStrength":"low","executabilityRisk":"x","competitionRisk":"y"}],"noResult":false})") +
         ", " + s(core::now_rfc3339(clock_)) + ")");
    connector_.search["甲公司"] = R"({"data":[{"name":"甲公司","id":"E-JIA"}]})";
    auto out = start(core::new_uuid_v4());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "内部错误:执行线索数据损坏");
    // Two runs exist by now, so the seeded one is excluded. The damage lies in the old run's data,
    // but it is the new run that fails, with one run_failed observation to say so.
    EXPECT_EQ(scalar("SELECT state FROM execution_lead_research_runs WHERE id <> 'old'"), "failed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_lead_research_observations WHERE error_code = 'run_failed'"), 1);
    // No summary was asked for, because the stored one has the same debtor key and is dated by the
    // test clock's current time, so it is recent enough to be reused. The unreadable channel is
    // met when that stored answer is read, and the start does not go on to ask the connector
    // instead.
    EXPECT_EQ(connector_.summaries, 0);
}

// Builds on the scenario so that a start leaves deferred subjects to choose from. A test calls
// issue_receipt, which seeds the question and the confirmation and claims them, and then resume
// with the same request id.
class LeadContinue : public LeadScenario {
protected:
    // The lawyer's "继续核验" on a deferred subject, as the workbench asked it:
    // the question answered by the operation `request`, whose claim issues
    // the one-time receipt. Whether the claim took it.
    bool issue_receipt(const std::string& run, const std::string& subject, const std::string& request) {
        const std::string confirmation = core::new_uuid_v4(), question = core::new_uuid_v4();
        // The confirmation is tied to the run's revision at this moment. If the run changes state
        // between this read and the resume, the receipt no longer fits, which a test below relies
        // on.
        const std::string revision = scalar("SELECT revision FROM execution_lead_research_runs WHERE id = " + s(run));
        const std::string digest = core::sha256_hex("继续核验");
        // The two rows have to agree with each other and with claim(): the confirmation names the
        // question's id, its revision 1 and its hash, the question names `request` as the
        // operation that answered it, and the answer's digest is taken from the same text that
        // claim() hashes. The confirmation starts out pending, ready to be claimed.
        seed("INSERT INTO workbench_user_input_requests (request_id, data_space_id, workspace_id, session_id, run_id, "
             "run_epoch, questions_json, questions_sha256, state, revision, answer_operation_request_id, created_at, "
             "updated_at) VALUES (" + s(question) + ", " + s(space_) + ", " + s(workspace_) + ", " + s(session_) + ", " +
             s(core::new_uuid_v4()) + ", 1, '[{}]', " + s(std::string(64, 'a')) + ", 'claimed', 1, " + s(request) +
             ", 'a', 'a');"
             "INSERT INTO execution_lead_candidate_confirmations (id, data_space_id, case_file_id, workspace_id, "
             "source_session_id, source_agent_run_id, lead_run_id, candidate_id, lead_run_revision, principal_id, "
             "user_input_request_id, user_input_request_revision, question_sha256, selected_answer_sha256, state, "
             "created_at, updated_at) VALUES (" + s(confirmation) + ", " + s(space_) + ", " + s(case_) + ", " +
             s(workspace_) + ", " + s(session_) + ", " + s(agent_run_) + ", " + s(run) + ", " + s(subject) + ", " +
             revision + ", " + s(principal_) + ", " + s(question) + ", 1, " + s(std::string(64, 'a')) + ", " +
             s(digest) + ", 'pending', 'a', 'a')");
        // Kept so that a test can try to claim the same question a second time.
        questions_.push_back(question);
        return claim(question, request);
    }
    bool claim(const std::string& question, const std::string& request) {
        // An immediate transaction takes SQLite's write lock at the beginning, so what the claim
        // reads cannot be changed by another writer before it commits.
        auto txn = db::begin_immediate_transaction(*db_);
        EXPECT_TRUE(txn);
        // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a
        // value, so this return keeps the lines below from using a transaction that was not
        // opened.
        if (!txn) return false;
        auto claimed = workbench_messages::claim_lead_confirmation(txn->conn(), space_, question, 1, request, principal_,
                                                                   core::sha256_hex("继续核验"));
        EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error().text());
        // There are two levels here: `claimed` itself says whether the call worked, and the bool
        // inside says whether there was something to claim. Finding nothing is a normal false
        // without an error, and in that case nothing is committed.
        const bool took = claimed && *claimed;
        if (took) EXPECT_TRUE(txn->commit());
        return took;
    }
    std::vector<std::string> questions_;
    // The arguments carry the action and nothing else. Which subject is expanded follows from the
    // receipt issued for this request id, so the caller cannot name a subject of its own.
    host_tools::ToolResult<Json> resume(const std::string& request) {
        return run_tool(LeadToolAction::resume, request, Json::parse(R"({"action":"continue"})"));
    }
};

TEST_F(LeadContinue, AReceiptExpandsItsSubjectOnceAsTheLawyersChoice) {
    auto started = start(core::new_uuid_v4());
    ASSERT_TRUE(started) << started.error().text();
    const std::string run = (*started)["run"]["id"];
    const std::string subject = (*started)["run"]["deferredQueue"][0]["subjectId"];
    const std::string entity = (*started)["run"]["deferredQueue"][0]["externalEntityId"];
    // Has to be scripted before the resume, since the chosen subject's summary was not asked for
    // during the start. It names a new related company so that the test can see what happens to
    // children found this way.
    connector_.summary[entity] = R"({"data":{"x":"中标 1 项","related":[{"name":"戊公司","id":"E-WU"}]}})";
    const std::string request = core::new_uuid_v4();
    ASSERT_TRUE(issue_receipt(run, subject, request));
    auto answer = resume(request);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ((*answer)["run"]["state"], "completed");
    EXPECT_EQ(connector_.searches, 1);
    // Two summaries from the start and one for the chosen subject. The search count stays at one
    // because the subject already has its external id from its parent's summary.
    EXPECT_EQ(connector_.summaries, 3);
    EXPECT_EQ(scalar("SELECT expansion_mode || '/' || expansion_state FROM execution_lead_research_subjects WHERE id = " +
                     s(subject)),
              "user_selected/expanded");
    // The lawyer's choice covers one subject. The company found beneath it is stored but waits in
    // the queue for a decision of its own.
    EXPECT_EQ(scalar("SELECT expansion_state FROM execution_lead_research_subjects WHERE display_name = '戊公司'"),
              "deferred");
    EXPECT_EQ(scalar("SELECT state FROM execution_lead_candidate_receipts"), "consumed");
    // One report receipt for the start and one for the continue. They belong to the same run but
    // to different request ids, so the second save is not taken for a repeat of the first.
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_lead_report_receipts"), 2);

    // The receipt is consumed, so the same request cannot expand the subject again. The refusal
    // leaves the completed run as it is, unlike the next test, where the run is still open and is
    // failed.
    auto again = resume(request);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "内部错误:执行线索候选不可继续展开");
    EXPECT_EQ(scalar("SELECT state FROM execution_lead_research_runs"), "completed");
    // A further answer to the same question has nothing left to claim.
    seed("UPDATE workbench_user_input_requests SET answer_operation_request_id = 'later'");
    EXPECT_FALSE(claim(questions_[0], "later"));
}

TEST_F(LeadContinue, AReceiptFromAnEarlierRevisionIsNoLongerPending) {
    auto started = start(core::new_uuid_v4());
    ASSERT_TRUE(started);
    const std::string run = (*started)["run"]["id"];
    const std::string request = core::new_uuid_v4();
    ASSERT_TRUE(issue_receipt(run, (*started)["run"]["deferredQueue"][0]["subjectId"], request));
    // Does two things that the checks depend on: it raises the run's revision by one, past the
    // revision the receipt was issued for, and it reopens the run, so that the refused continue
    // finds an open run to fail.
    ASSERT_TRUE(set_lead_run_state(*db_, run, space_, ExecutionLeadRunState::Running, clock_));
    auto out = resume(request);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "内部错误:执行线索候选不可继续展开");
    // The run the receipt names was still open, so it is failed.
    EXPECT_EQ(scalar("SELECT state FROM execution_lead_research_runs"), "failed");
}

TEST_F(LeadContinue, ALapsedLeaseReturnsTheSubjectToTheQueue) {
    auto started = start(core::new_uuid_v4());
    ASSERT_TRUE(started);
    const std::string subject = (*started)["run"]["deferredQueue"][0]["subjectId"];
    // Puts the subject by hand into the condition of an expansion that was begun and not finished,
    // with a lease that ends 300 seconds from the clock's present time.
    seed("UPDATE execution_lead_research_subjects SET expansion_state = 'expanding', expansion_mode = 'user_selected', "
         "expansion_lease_expires_at = " + s(core::format_rfc3339(clock_.now() + std::chrono::seconds(300))) +
         " WHERE id = " + s(subject));
    // At 299 seconds the lease still holds and the release leaves the subject alone. The next step
    // brings the clock to 301, past the end, and the same call returns the subject to the queue.
    clock_.advance(std::chrono::seconds(299));
    ASSERT_TRUE(release_expired_lead_leases(*db_, space_, workspace_, session_, principal_, clock_));
    EXPECT_EQ(scalar("SELECT expansion_state FROM execution_lead_research_subjects WHERE id = " + s(subject)), "expanding");
    clock_.advance(std::chrono::seconds(2));
    ASSERT_TRUE(release_expired_lead_leases(*db_, space_, workspace_, session_, principal_, clock_));
    // IFNULL is needed because joining text with NULL in SQL gives NULL, which would hide the
    // other two values. The release has to reset the mode and the lease along with the state.
    EXPECT_EQ(scalar("SELECT expansion_state || '/' || expansion_mode || '/' || IFNULL(expansion_lease_expires_at, '-') "
                     "FROM execution_lead_research_subjects WHERE id = " + s(subject)),
              "deferred/none/-");
}

// ---- the view, the report and its save ----

TEST(LeadReport, TheLayoutIsFixed) {
    // Chosen to reach the fallbacks of the layout: one finding in a single channel, so three
    // sections print their empty line; a null action and a null source, which print as 待律师决定 and
    // 待补来源; an empty list of signals; and a risk note that must not appear in the text.
    const Json view = Json::parse(R"({"id":"r","caseFileId":"c","state":"partial","rootSubjectId":"s0",
      "candidates":[],"findings":[
        {"id":"f1","subjectId":"s0","channel":"receivable","factText":"中标应收","sourceReference":"src","observedAt":"t1",
         "identityMatch":"由已确认的企业 ID 查询","evidenceStrength":"medium","executabilityRisk":"风险甲","competitionRisk":"风险乙",
         "suggestedAction":null,"riskNote":"不打印"}],
      "failures":[{"subjectId":"s0","capability":"enterprise_search","code":"entity_unresolved","message":"没能确定","observedAt":"t2"}],
      "deferredQueue":[{"subjectId":"s1","displayName":"乙公司","depth":1,"valueBand":"high","valueSignals":["equity_freeze","guarantee"],"sourceReference":null},
                       {"subjectId":"s2","displayName":"丙公司","depth":2,"valueBand":"low","valueSignals":[],"sourceReference":"ref"}],
      "expandedSubjectIds":[],"reportDocumentId":null,"markers":["部分 Connector 查询失败；失败不等于没有财产或没有线索"],
      "skippedSubjects":[],"createdAt":"a","updatedAt":"b"})");
    // Compared as one exact text, blank lines included. The stored state "partial" is printed by
    // its name, Partial, the markers come before the individual failures, and the subject without
    // signals keeps an empty "signals=" instead of losing the field.
    EXPECT_EQ(render_execution_lead_report(view),
              "# 执行线索报告\n\n"
              "> 状态：Partial。公开数据不等于法院已查控；失败或未返回不得解释为没有财产。\n\n"
              "## 一、直接锁定\n\n- 本通道暂无已持久化、可核验的发现。\n\n"
              "## 二、调查追踪\n\n- 本通道暂无已持久化、可核验的发现。\n\n"
              "## 三、债权拦截\n\n"
              "- 中标应收\n"
              "  - 来源/时间：src；t1\n"
              "  - 身份匹配：由已确认的企业 ID 查询；证据强度：medium\n"
              "  - 可执行性风险：风险甲\n"
              "  - 竞合风险：风险乙\n"
              "  - 建议动作：待律师决定\n\n"
              "## 四、关联穿透\n\n- 本通道暂无已持久化、可核验的发现。\n\n"
              "## Connector 状态与失败\n\n"
              "- 部分 Connector 查询失败；失败不等于没有财产或没有线索\n"
              "- [entity_unresolved] enterprise_search：没能确定（t2）\n"
              "\n## 待决定深查队列\n\n"
              "- 乙公司（subject_id=s1；depth=1；value=high；signals=equity_freeze,guarantee；来源=待补来源）\n"
              "- 丙公司（subject_id=s2；depth=2；value=low；signals=；来源=ref）\n");
}

TEST(LeadReport, RowsOnlyForConfirmedSubjects) {
    const Json view = Json::parse(R"({"candidates":[{"subjectId":"s0","displayName":"甲","identityState":"confirmed"},
        {"subjectId":"s1","displayName":"乙","identityState":"ambiguous"}],
      "findings":[{"id":"award-hit:1","subjectId":"s0","channel":"receivable","factText":"f","evidenceStrength":"high",
                   "executabilityRisk":"x","competitionRisk":"y","suggestedAction":"a"},
                  {"id":"award-hi","subjectId":"s0","channel":"receivable","factText":"f","evidenceStrength":"high",
                   "executabilityRisk":"x","competitionRisk":"y","suggestedAction":null},
                  {"id":"f3","subjectId":"s1","channel":"receivable","factText":"f","evidenceStrength":"high",
                   "executabilityRisk":"x","competitionRisk":"y","suggestedAction":null},
                  {"id":"award-hit:2","subjectId":"","channel":"receivable","factText":"f","evidenceStrength":"high",
                   "executabilityRisk":"x","competitionRisk":"y","suggestedAction":null}]})");
    // Two of the four findings remain. The third belongs to a subject that is still ambiguous, and
    // the fourth has an empty subjectId, which matches no candidate. The ids "award-hit:1" and
    // "award-hi" differ by whether they have the full prefix, and that decides the source label.
    const Json rows = execution_lead_report_rows(&view);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["sourceLabel"], "中国政府采购网");
    EXPECT_EQ(rows[0]["displayName"], "甲");
    EXPECT_EQ(rows[1]["sourceLabel"], "元典外查");
    EXPECT_EQ(execution_lead_report_rows(nullptr), Json::array());
}

class LeadView : public LeadFixture {};

TEST_F(LeadView, CorruptColumnsAndStatesFailTheView) {
    add_debtor("张三", "natural_person");
    auto out = start(core::new_uuid_v4());
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ((*out)["run"]["state"], "completed");
    EXPECT_TRUE((*out)["run"]["markers"].empty());
    const std::string run = (*out)["run"]["id"];
    // No known state has this text. The view reports damaged data instead of passing the unknown
    // word on or answering null as if there were no run.
    seed("UPDATE execution_lead_research_runs SET state = 'done'");
    auto listed = list_execution_lead_research(*db_, space_, case_);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(), "执行线索数据损坏");
    // The state is repaired first, so that the next failure can come only from the signals column.
    // The '{}' put there is valid JSON but an object where a list belongs, so parsing alone is not
    // enough to accept it.
    seed("UPDATE execution_lead_research_runs SET state = 'completed'");
    seed("UPDATE execution_lead_research_subjects SET value_signals_json = '{}'");
    listed = list_execution_lead_research(*db_, space_, case_);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(), "执行线索数据损坏");
    auto other = list_execution_lead_research(*db_, space_, "not-a-uuid");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "执行线索输入无效");
}

// Keeps two kinds of empty apart: a case that was not researched answers null, while a research
// that found no debtors answers a full view with a null root, no candidates and the state
// "completed".
TEST_F(LeadView, ACaseWithoutRunsIsNullAndARunWithoutDebtorsEndsAtOnce) {
    auto none = list_execution_lead_research(*db_, space_, case_);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_TRUE(none->is_null());
    ASSERT_TRUE(start(core::new_uuid_v4()));
    auto view = list_execution_lead_research(*db_, space_, case_);
    ASSERT_TRUE(view);
    EXPECT_TRUE((*view)["rootSubjectId"].is_null());
    EXPECT_EQ((*view)["state"], "completed");
    EXPECT_TRUE((*view)["candidates"].empty());
}

TEST_F(LeadView, AwardHitsBecomeReceivableFindingsOfTheirRoot) {
    const std::string key = add_debtor("张三", "natural_person");
    // The two awards cover both ends of the fact text. The first has a purchaser, a date and
    // 1234500 cents, which print as 12345.00 yuan; the second has none of the three, and its text
    // must say so or leave the part out without breaking the sentence.
    exec("INSERT INTO bid_awards (id, source_id, source_url, title, package_no, purchaser_name, winner_name, "
         "award_amount_cents, award_date, first_seen_at, last_seen_at) VALUES "
         "('a1', 'ccgp', 'https://example.test/a1', '设备采购', '1', '某局', '某公司', 1234500, '2025-06-01', 'x', 'x'),"
         "('a2', 'ccgp', 'https://example.test/a2', '维修服务', '1', NULL, '某公司', NULL, NULL, 'x', 'x')");
    // This hit carries the key of a debtor in the case, so its finding hangs on that debtor's
    // root. The next one has a key that belongs to no debtor, and its finding is still listed,
    // with an empty subjectId.
    ASSERT_TRUE(record_execution_award_hit(*db_, NewAwardHit{space_, case_, key, "张三", "a1", AwardMatchBasis::credit_code,
                                                             "radar", "2026-01-02T00:00:00Z"}));
    ASSERT_TRUE(record_execution_award_hit(*db_, NewAwardHit{space_, case_, "other-key", "某公司", "a2",
                                                             AwardMatchBasis::name, "lookup", "2026-01-01T00:00:00Z"}));
    auto out = start(core::new_uuid_v4());
    ASSERT_TRUE(out) << out.error().text();
    const Json& findings = (*out)["run"]["findings"];
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_TRUE(findings[0]["id"].get<std::string>().starts_with("award-hit:"));
    EXPECT_EQ(findings[0]["subjectId"], by_name((*out)["run"], "张三")["subjectId"]);
    EXPECT_EQ(findings[0]["channel"], "receivable");
    EXPECT_EQ(findings[0]["factText"], "张三 于 2025-06-01 在某局的「设备采购」中标 / 成交，金额 12345.00 元");
    EXPECT_EQ(findings[0]["evidenceStrength"], "high");
    EXPECT_EQ(findings[0]["identityMatch"], "企业名称与统一社会信用代码一致");
    EXPECT_EQ(findings[1]["subjectId"], "");
    EXPECT_EQ(findings[1]["factText"], "某公司 于 日期未知 在「维修服务」中标 / 成交，公告未解析到金额");
    // The strength follows the basis of the match: the hit made by credit code is "high", and this
    // one, made by name alone, is "medium" and carries a note that the code was not checked.
    EXPECT_EQ(findings[1]["evidenceStrength"], "medium");
    EXPECT_TRUE(findings[1]["riskNote"].get<std::string>().starts_with("仅企业名称一致，未核验统一社会信用代码"));
    // The report's rows carry only the confirmed subjects' findings: a natural
    // person's root is not confirmed.
    EXPECT_EQ(execution_lead_report_rows(&(*out)["run"]), Json::array());
}

TEST_F(LeadView, ASkippedDebtorIsListedApartFromTheSubjects) {
    add_debtor("张三", "natural_person");
    const std::string skipped = add_debtor("乙公司", "legal_person");
    ASSERT_TRUE(decide_execution_lead_subject_identity(*db_, space_, principal_,
                                                       DecideIdentityInput{case_, skipped, "skip", {}, {}}));
    auto out = start(core::new_uuid_v4());
    ASSERT_TRUE(out) << out.error().text();
    const Json& run = (*out)["run"];
    // The one candidate is the natural person. The skipped company gets no subject in the tree
    // and, although it is a legal person, no search; the view names it under skippedSubjects by
    // its identity key.
    EXPECT_EQ(run["candidates"].size(), 1u);
    EXPECT_EQ(run["skippedSubjects"], Json::parse(R"([{"identityKey":")" + skipped + R"(","displayName":"乙公司"}])"));
    EXPECT_EQ(run["state"], "completed");
    EXPECT_EQ(connector_.searches, 0);
}

TEST_F(LeadView, SetStateClearsTheEndTimeAndRaisesTheRevision) {
    ASSERT_TRUE(start(core::new_uuid_v4()));
    const std::string run = scalar("SELECT id FROM execution_lead_research_runs");
    // Read after the start, which may itself have raised the revision, so that the difference
    // below belongs to the one state change. The receipts of the continue depend on this step,
    // since a raised revision makes them stale.
    const int64_t before = count("SELECT revision FROM execution_lead_research_runs");
    EXPECT_NE(scalar("SELECT IFNULL(completed_at, '-') FROM execution_lead_research_runs"), "-");
    ASSERT_TRUE(set_lead_run_state(*db_, run, space_, ExecutionLeadRunState::Running, clock_));
    EXPECT_EQ(scalar("SELECT IFNULL(completed_at, '-') FROM execution_lead_research_runs"), "-");
    EXPECT_EQ(count("SELECT revision FROM execution_lead_research_runs"), before + 1);
}

// ---- kill -9 ----

constexpr const char* kKillDb = "QM_LEAD_KILL_DB";
// Together with the database path, these carry the parent's instructions to the child: the scope
// as a JSON text of seven ids, and the name of the hook to die at, "expansion" or "report".
// kill_at sets the three together.
constexpr const char* kKillScope = "QM_LEAD_KILL_SCOPE";
constexpr const char* kKillAt = "QM_LEAD_KILL_AT";

// In the child: one start over the parent's rows that dies where told.
[[maybe_unused]] const bool kill_child_ran = [] {
    // This initializer runs before main, so the child does its one start and ends before a test
    // could begin. In an ordinary run the variable is not set, and the initializer returns at
    // once.
    const char* path = std::getenv(kKillDb);
    if (!path) return false;
    auto database = db::testing::open_test_pool(path);
    if (!database) std::_Exit(3);
    auto scope = Json::parse(std::getenv(kKillScope));
    LeadToolScope s;
    s.case_scope = true;
    // Copies the seven ids into the scope through pointers to its fields. The keys have to match
    // the ones kill_at writes, since a key missing from the JSON would give no string to copy.
    for (auto [field, key] : std::initializer_list<std::pair<std::string*, const char*>>{
             {&s.case_file_id, "case"}, {&s.data_space_id, "space"}, {&s.principal_id, "principal"},
             {&s.workspace_id, "workspace"}, {&s.agent_run_id, "run"}, {&s.session_id, "session"},
             {&s.request_id, "request"}})
        *field = scope[key].get<std::string>();
    s.action = LeadToolAction::start;
    // The child needs a script of its own, as the parent's connector lives in the other process.
    // It is declared before `env`, so it outlives the capability made from it.
    testing::ScriptedConnector connector;
    connector.search["甲公司"] = R"({"data":[{"name":"甲公司","id":"E-JIA"}]})";
    connector.summary["E-JIA"] = R"({"data":{"related":[{"name":"乙公司","id":"E-YI","note":"持股"}]}})";
    LeadToolEnv env;
    env.capability = connector.capability();
    const std::string at = std::getenv(kKillAt);
    // SIGKILL cannot be caught, so no destructor, rollback or error handler of the process gets to
    // run. What the parent finds afterwards is what had been committed by then. This hook fires
    // after an expansion has been written, the one below inside the report's open transaction.
    if (at == "expansion") env.after_expansion = [] { ::raise(SIGKILL); };
    if (at == "report") env.before_report_commit = [] { ::raise(SIGKILL); };
    host_tools::ToolCallContext context;
    context.database = std::make_shared<db::V5Database>(std::move(*database));
    context.case_id = s.case_file_id;
    (void)execution_lead_research_tool(s, env)->call(Json::parse(R"({"action":"start"})"), context);
    // Reached when no hook killed the process. The code differs from the 3 used when the database
    // does not open, and _Exit ends the child without running destructors or going on to the
    // tests.
    std::_Exit(4);
}();

class LeadKill : public LeadFixture {
protected:
    // Passes the fixture's current ids on, so the child works on the very rows this test has
    // seeded. It returns void because ASSERT needs that; a failure in here ends the helper and is
    // recorded against the test.
    void kill_at(const std::string& at, const std::string& request) {
        Json scope{{"case", case_}, {"space", space_}, {"principal", principal_}, {"workspace", workspace_},
                   {"run", agent_run_}, {"session", session_}, {"request", request}};
        ASSERT_TRUE(home_board::testing::rerun_killed("lead-kill", {{kKillDb, db_path()}, {kKillScope, scope.dump()},
                                                                   {kKillAt, at}}));
    }
};

TEST_F(LeadKill, ARunKilledInItsExpansionStaysRunningUntilTheNextStart) {
    add_debtor("甲公司", "legal_person");
    kill_at("expansion", core::new_uuid_v4());
    EXPECT_EQ(scalar("SELECT state FROM execution_lead_research_runs"), "running");
    // The root and the one related company the child's script names. Both rows were committed
    // before the hook fired, though the run did not reach an end state.
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_lead_research_subjects"), 2);
    // Read before the next start, while the table holds a single run. Afterwards there are two,
    // and the id is needed to look at the older one, which the new start has to cancel.
    const std::string killed = scalar("SELECT id FROM execution_lead_research_runs");
    connector_.search["甲公司"] = R"({"data":[{"name":"甲公司","id":"E-JIA"}]})";
    ASSERT_TRUE(start(core::new_uuid_v4()));
    EXPECT_EQ(scalar("SELECT state FROM execution_lead_research_runs WHERE id = " + s(killed)), "cancelled");
}

TEST_F(LeadKill, AReportSaveKilledBeforeItsCommitLeavesNothingAndTheRetrySavesOnce) {
    add_debtor("甲公司", "legal_person");
    const std::string request = core::new_uuid_v4();
    kill_at("report", request);
    // The receipt, the document version and the run's link to the report are written in one
    // transaction, so a death just before the commit leaves none of the three. A version without a
    // receipt would make the retry below save a second one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_lead_report_receipts"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_document_versions"), 0);
    EXPECT_EQ(scalar("SELECT IFNULL(report_document_id, '-') FROM execution_lead_research_runs"), "-");
    // Uses the request id of the killed start, so this is a retry of the same operation. It saves
    // the report once and as version 1: the interrupted save has not used up a version number.
    auto retry = start(request);
    ASSERT_TRUE(retry) << retry.error().text();
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_lead_report_receipts"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_document_versions"), 1);
    EXPECT_EQ((*retry)["reportSaveReceipt"]["version"], 1);
}

}  // namespace
}  // namespace qm::execution_leads
