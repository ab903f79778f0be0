// An enforcement case with a live workbench run (workspace, conversation,
// session, agent run), its debtors, and scripted enterprise answers: what
// the lead research tests run against, each in a database of its own.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "enforcement/execution_leads/lead_research.h"
#include "enforcement/execution_leads/lead_tool.h"
#include "case/home_board/home_board_test_support.h"

namespace qm::execution_leads::testing {

// The answers of the two connector tools by name (search) or entity id
// (summary), counted per tool; a missing answer is an empty result.
struct ScriptedConnector {
    // The values are the raw JSON text that the tool would return, so a test can also supply
    // malformed content.
    std::map<std::string, std::string> search, summary;
    // An error set for an id wins over a summary set for the same id.
    std::map<std::string, host_tools::HostToolError> summary_errors;
    int searches = 0, summaries = 0;
    // Runs after the call is counted and before the answer is chosen, so a test can change the
    // database, the clock or the answer itself in the middle of an expansion.
    std::function<void()> during_summary;

    LeadCapabilityCall capability() {
        // The returned call holds a pointer to this object, which must therefore stay in place for
        // as long as the call is used.
        return [this](std::string_view tool, const core::Json& args, const host_tools::ToolCallContext&)
                   -> std::expected<host_tools::ToolResult<host_tools::ToolOutput>, std::string> {
            host_tools::ToolOutput out;
            if (tool == "enterprise_search") {
                ++searches;
                auto it = search.find(args["name"].get<std::string>());
                out.content = it == search.end() ? R"({"data":[]})" : it->second;
                return out;
            }
            // Any tool name other than enterprise_search lands here and counts as a summary,
            // including calls that then fail.
            ++summaries;
            if (during_summary) during_summary();
            // When both keys are present, tyshxydm is the one used to look up the answer. With
            // neither, the call has no valid id to read, so a summary must carry one of them.
            const std::string id =
                args.contains("tyshxydm") ? args["tyshxydm"].get<std::string>() : args["id"].get<std::string>();
            if (auto e = summary_errors.find(id); e != summary_errors.end())
                return host_tools::ToolResult<host_tools::ToolOutput>(std::unexpected(e->second));
            auto it = summary.find(id);
            out.content = it == summary.end() ? R"({"data":{}})" : it->second;
            return out;
        };
    }
};

// A driven clock that also moves a microsecond each time it is read, so the
// rows one step writes keep their order by time.
class TickingClock final : public core::Clock {
public:
    explicit TickingClock(core::SystemTime start) : base_(start) {}
    // Moves first and reads second, so the first reading is one microsecond after the start and no
    // two readings are equal.
    core::SystemTime now() const override {
        base_.advance(std::chrono::microseconds(1));
        return base_.now();
    }
    // Reading this does not add a tick.
    core::SteadyTime steady_now() const override { return base_.steady_now(); }
    void advance(std::chrono::nanoseconds d) { base_.advance(d); }

private:
    // Mutable because now() is const in the base class but moves the time here.
    mutable core::ManualClock base_;
};

// Tests can work at two levels: run_tool() and start() go through the tool with all its checks,
// while dispatch() gives the context for calling the research functions directly. Both use the
// same ids, database and clock.
class LeadFixture : public home_board::testing::HomeBoardFixture {
protected:
    void SetUp() override {
        HomeBoardFixture::SetUp();
        case_ = add_case(core::new_uuid_v4(), "执行案", case_domain::CaseClassification::enforcement);
        workspace_ = add_workspace(case_);
        conversation_ = core::new_uuid_v4();
        session_ = core::new_uuid_v4();
        agent_run_ = core::new_uuid_v4();
        // The rows go from parent to child: conversation, session, the link between them, then the
        // agent run that names the session. The run is left in state running, as it would be
        // during a tool call.
        seed("INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, purpose, created_at, "
             "updated_at) VALUES (" + s(conversation_) + ", " + s(space_) + ", " + s(workspace_) +
             ", '新对话 1', 'user', 'a', 'a');"
             "INSERT INTO agent_sessions (id, data_space_id, conversation_id, state, revision, created_at, updated_at) "
             "VALUES (" + s(session_) + ", " + s(space_) + ", " + s(conversation_) + ", 'active', 1, 'a', 'a');"
             "INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
             "VALUES (" + s(conversation_) + ", " + s(session_) + ", 1, 'a');"
             "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
             "envelope_json, state, created_at, updated_at) VALUES (" + s(agent_run_) + ", " + s(space_) + ", " +
             s(principal_) + ", " + s(session_) + ", 'cap', '{}', 'running', 'a', 'a')");
    }
    // Takes the case id as an argument, so a test can also give a workspace to a case other than
    // case_.
    std::string add_workspace(const std::string& case_id) {
        const std::string id = core::new_uuid_v4();
        seed("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
             "updated_at) VALUES (" + s(id) + ", " + s(space_) + ", 'case', " + s(case_id) + ", '工作台', 1, 'a', 'a')");
        return id;
    }
    // A confirmed judgment debtor of the case; its identity key.
    std::string add_debtor(const std::string& name, const std::string& kind) {
        // The key returned at the end is built from the party id, not the entity id, so it stands
        // for the debtor's role in the procedure.
        const std::string party = core::new_uuid_v4(), entity = core::new_uuid_v4();
        seed("INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, display_name, "
             "created_operation_id, created_at) VALUES (" + s(entity) + ", " + s(space_) + ", " + s(case_) + ", " +
             s(kind) + ", " + s(name) + ", 'op', 'x');"
             "INSERT INTO procedure_parties (id, data_space_id, case_file_id, procedure_id, party_entity_id, "
             "legal_role, assertion_status, user_locked, created_operation_id, created_at) VALUES (" + s(party) +
             ", " + s(space_) + ", " + s(case_) + ", 'proc', " + s(entity) + ", '被执行人', 'confirmed', 0, 'op', " +
             s("2026-01-0" + std::to_string(++debtors_)) + ")");
        return "case-party:" + party;
    }

    LeadToolScope scope(LeadToolAction action, const std::string& request_id) const {
        LeadToolScope out;
        out.case_scope = true;
        out.case_file_id = case_;
        out.data_space_id = space_;
        out.principal_id = principal_;
        out.workspace_id = workspace_;
        out.agent_run_id = agent_run_;
        out.session_id = session_;
        out.request_id = request_id;
        out.action = action;
        return out;
    }
    // Borrows clock_ and connector_, so a tool built from it must not outlive the fixture. The
    // optional hooks stay unset; a test that needs one fills it in on the returned value.
    LeadToolEnv env() {
        LeadToolEnv e;
        e.capability = connector_.capability();
        e.clock = &clock_;
        return e;
    }
    host_tools::ToolCallContext call_context() const {
        host_tools::ToolCallContext c;
        c.database = db_;
        c.case_id = case_;
        c.workspace_id = workspace_;
        return c;
    }
    // One call of the tool for the bound action; the answer object.
    host_tools::ToolResult<core::Json> run_tool(LeadToolAction action, const std::string& request_id,
                                                const core::Json& args) {
        // A new tool is built for each call, so one call can affect the next only through the
        // database, the clock and the connector. The action and the arguments are separate, which
        // lets a test send a pair that disagrees.
        auto tool = execution_lead_research_tool(scope(action, request_id), env());
        auto out = tool->call(args, call_context());
        if (!out) return std::unexpected(out.error());
        return core::Json::parse(out->content);
    }
    // The request id must be a UUID, or the tool returns an error before it touches the database.
    host_tools::ToolResult<core::Json> start(const std::string& request_id) {
        return run_tool(LeadToolAction::start, request_id, core::Json::parse(R"({"action":"start"})"));
    }
    // The gateway and the event hub are not set here; a test that needs enterprise answers must
    // add a gateway itself.
    ExecutionLeadDispatchContext dispatch(const std::string& request_id) {
        ExecutionLeadDispatchContext c;
        c.database = db_;
        c.data_space_id = space_;
        c.principal_id = principal_;
        c.workspace_id = workspace_;
        c.source_agent_run_id = agent_run_;
        c.source_session_id = session_;
        c.request_id = request_id;
        c.clock = &clock_;
        return c;
    }
    std::string scalar(const std::string& sql) { return db::testing::scalar_text_on(*db_, sql).value_or("<none>"); }
    int64_t count(const std::string& sql) { return db::testing::scalar_int_on(*db_, sql); }

    std::string case_, workspace_, conversation_, session_, agent_run_;
    // A fixed start keeps the written times independent of the day the tests run.
    TickingClock clock_{core::SystemTime{std::chrono::seconds{1'767'225'600}}};
    ScriptedConnector connector_;
    int debtors_ = 0;
};

}  // namespace qm::execution_leads::testing
