/*
 * Researches the enterprises among a case's debtors through a connector gateway and keeps runs,
 * subjects, observations and findings in the database. A start stores the run with its debtors as
 * depth-0 subjects, identifies and expands them, then expands their high-value first level; a
 * continue expands one candidate the user picked, against a receipt that can be used once. Both
 * pass through expand_lead_subject, which takes an answer from the last 24 hours if the case has
 * one and asks the gateway otherwise. A subject has to be 'expanding' before that call, or it will
 * not be marked 'expanded' after it. The run's revision rises with each state change and ties
 * receipts to the state they were issued for.
 */
#include "enforcement/execution_leads/lead_research.h"

#include <chrono>

#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/base/diagnostic_log.h"
#include "enforcement/execution_leads/case_debtors.h"
#include "foundation/workbench_events/change_events.h"
#include "runs/workbench_messages/enforcement_gate.h"

namespace qm::execution_leads {

namespace {

using core::Json;
using Kind = ExecutionLeadError::Kind;
// Returns the bare std::unexpected, which converts to a result of any value type, so the same
// helper serves the functions here that give void, bool, Json or a receipt.
std::unexpected<ExecutionLeadError> fail(Kind kind) { return std::unexpected(ExecutionLeadError{kind}); }

std::string now_text(const core::Clock& clock) { return core::now_rfc3339(clock); }
// A negative shift goes back in time, as the 24-hour lookup needs. The SQL compares these texts
// with stored ones, so the result must keep the same form as now_text.
std::string shifted_text(const core::Clock& clock, std::chrono::seconds by) {
    return core::format_rfc3339(clock.now() + by);
}

// Owns a pooled connection and forwards to it, so on the result of acquire "(*c)->" reaches the
// db::Connection and "**c" gives a reference to it. The connection is held until this object goes
// out of scope, which is why several callers below put it in a block of its own.
struct Conn {
    db::PooledConnection c;
    db::Connection& operator*() { return c.get(); }
    db::Connection* operator->() { return &c.get(); }
};
// A connection that cannot be had is reported as Persistence, the same kind as a failed statement;
// the database's own error is not passed on.
LeadResult<Conn> acquire(const db::V5Database& database) {
    auto c = database.acquire();
    if (!c) return fail(Kind::Persistence);
    return Conn{std::move(*c)};
}

// Puts both questions through one path, run. The context and the clock are kept as references and
// must outlive the gateway; the call itself is moved in and owned.
class ConnectorGateway final : public ExecutionLeadGateway {
public:
    ConnectorGateway(LeadCapabilityCall call, const host_tools::ToolCallContext& context, const core::Clock& clock)
        : call_(std::move(call)), context_(context), clock_(clock) {}
    GatewayOutcome search_enterprises(std::string_view name) override {
        return run(kEnterpriseSearch, "enterprise_search", search_arguments(name));
    }
    GatewayOutcome summarize_enterprise(std::string_view id) override {
        return run(kAggregationSummary, "enterprise_dataset", summary_arguments(id));
    }

private:
    // The capability and the tool are two different names: the summary is asked of the tool
    // "enterprise_dataset" but filed under kAggregationSummary. The capability is what
    // find_recent_lead_observation later searches by, so changing it would stop stored answers
    // from being reused.
    GatewayOutcome run(std::string_view capability, std::string_view tool, const Json& args) {
        // The result has two layers of failure. The outer one means the call could not be made and
        // becomes "capability_unavailable"; the inner one is the tool's own error and gets its
        // code from host_tool_error_code. Both turn into a failure outcome, not an error, so the
        // caller can record them like an answer.
        auto opened = call_(tool, args, context_);
        if (!opened)
            return ExecutionLeadGatewayFailure{std::string(capability), "capability_unavailable", opened.error()};
        if (!*opened)
            return ExecutionLeadGatewayFailure{std::string(capability), host_tool_error_code(opened->error()),
                                               opened->error().text()};
        return classify_connector_response(capability, (*opened)->content, clock_);
    }
    LeadCapabilityCall call_;
    const host_tools::ToolCallContext& context_;
    const core::Clock& clock_;
};

// Looks at the form alone: 18 bytes, upper-case letters or digits. No check digit is computed, and
// a lower-case letter is enough to say no.
bool is_credit_code_form(std::string_view id) {
    if (id.size() != 18) return false;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

}  // namespace

// These texts are what the state column holds. The SQL in this file spells some of them out, such
// as 'running' and 'cancelled', so a changed text has to be changed there and in the stored rows
// as well.
std::string_view run_state_text(ExecutionLeadRunState s) {
    using S = ExecutionLeadRunState;
    switch (s) {
        case S::AwaitingIdentityConfirmation: return "awaiting_identity_confirmation";
        case S::Running: return "running";
        case S::Partial: return "partial";
        case S::Completed: return "completed";
        case S::Failed: return "failed";
        case S::Cancelled: return "cancelled";
    }
    // Reached just by a value that is none of the enumerators, for example one cast from an
    // integer.
    return "failed";
}

// Inverts run_state_text by trying the states one after the other, so the two cannot disagree on
// spelling. A new enumerator must be added to this list too, or its stored text would read back as
// none.
std::optional<ExecutionLeadRunState> run_state_from_text(std::string_view text) {
    using S = ExecutionLeadRunState;
    for (S s : {S::AwaitingIdentityConfirmation, S::Running, S::Partial, S::Completed, S::Failed, S::Cancelled})
        if (run_state_text(s) == text) return s;
    return std::nullopt;
}

// A second spelling, equal to the enumerators' names. It is not the stored form, and
// run_state_from_text does not accept it.
std::string_view run_state_name(ExecutionLeadRunState s) {
    using S = ExecutionLeadRunState;
    switch (s) {
        case S::AwaitingIdentityConfirmation: return "AwaitingIdentityConfirmation";
        case S::Running: return "Running";
        case S::Partial: return "Partial";
        case S::Completed: return "Completed";
        case S::Failed: return "Failed";
        case S::Cancelled: return "Cancelled";
    }
    return "Failed";
}

// The subject tree keeps names of at most 500 characters. A longer name
// (a debtor's, or one a connector answered) is stored cut to that length,
// so one outsized name does not stop the whole research; the search itself
// still uses the full name.
std::string stored_subject_name(std::string_view name) { return std::string(core::prefix_scalars(name, 500)); }

// The name goes out as it came, neither trimmed nor cut; surrounding white space is ignored later,
// when lead_names_match compares the answers.
Json search_arguments(std::string_view display_name) {
    Json a = Json::object();
    a["name"] = std::string(display_name);
    a["top_k"] = 10;
    return a;
}

Json summary_arguments(std::string_view id) {
    Json a = Json::object();
    // The key depends on the form of the id: "91110000MA01ABCD2X" has 18 capitals and digits and
    // goes under "tyshxydm", while a connector's own id such as "E2" goes under "id".
    a[is_credit_code_form(id) ? "tyshxydm" : "id"] = std::string(id);
    a["dataset"] = "aggregation_summary";
    return a;
}

// The returned gateway refers to the given context and clock without owning them, so a shared
// pointer kept longer than either would be left with a dangling reference.
std::shared_ptr<ExecutionLeadGateway> connector_lead_gateway(LeadCapabilityCall call,
                                                             const host_tools::ToolCallContext& context,
                                                             const core::Clock& clock) {
    return std::make_shared<ConnectorGateway>(std::move(call), context, clock);
}

std::expected<void, ExecutionLeadError> set_lead_run_state(const db::V5Database& database, std::string_view run_id,
                                                           std::string_view data_space_id, ExecutionLeadRunState state,
                                                           const core::Clock& clock, bool keep_cancelled) {
    using S = ExecutionLeadRunState;
    // An ending state stamps completed_at; the other two, running and awaiting confirmation, set
    // it back to null, so a reopened run does not keep an old end time.
    const bool ends = state == S::Completed || state == S::Partial || state == S::Failed || state == S::Cancelled;
    auto c = acquire(database);
    if (!c) return std::unexpected(c.error());
    const std::string now = now_text(clock);
    // The guard on 'cancelled' sits in the statement itself, so no cancel can slip in between a
    // check and the write. Raising the revision also retires the candidate receipts issued before:
    // continue_execution_lead_research accepts a receipt just for the revision it names.
    auto done = (*c)->execute(
        "UPDATE execution_lead_research_runs SET state = ?, revision = revision + 1, updated_at = ?, "
        "completed_at = ? WHERE id = ? AND data_space_id = ? AND (? = 0 OR state <> 'cancelled')",
        run_state_text(state), now, ends ? std::optional<std::string>(now) : std::nullopt, run_id, data_space_id,
        int64_t(keep_cancelled ? 1 : 0));
    // The number of changed rows is not looked at: a run kept as cancelled, or one not found in
    // this data space, is a success as well.
    if (!done) return fail(Kind::Persistence);
    return {};
}

// The way a run's work reports its result. With keep_cancelled set, work that finishes after a
// newer start has cancelled its run does not bring that run back.
std::expected<void, ExecutionLeadError> set_lead_run_end_state(const db::V5Database& database,
                                                               std::string_view run_id, std::string_view data_space_id,
                                                               ExecutionLeadRunState state, const core::Clock& clock) {
    return set_lead_run_state(database, run_id, data_space_id, state, clock, true);
}

void announce_execution_change(const ExecutionLeadDispatchContext& ctx, std::string_view case_file_id) {
    // Events are optional; without a sink the research runs on and nothing is sent.
    if (!ctx.events) return;
    workbench_events::emit_workbench_event(ctx.events, std::string(case_file_id), ctx.workspace_id, "execution");
}

// Stores one row per outcome, a reused receipt included, so each subject shows what its result
// rests on. A reused receipt is written with its first observed_at and not the current time;
// copying it therefore does not extend the 24 hours in which it may be reused.
std::expected<void, ExecutionLeadError> record_lead_observation(const ExecutionLeadDispatchContext& ctx,
                                                                std::string_view case_file_id, std::string_view run_id,
                                                                std::string_view subject_id,
                                                                const GatewayOutcome& outcome) {
    auto c = acquire(*ctx.database);
    if (!c) return std::unexpected(c.error());
    db::DbResult<int64_t> done;
    if (const auto* r = std::get_if<ExecutionLeadGatewayReceipt>(&outcome)) {
        std::string json;
        // Writing connector text out as JSON may throw. It is caught before the insert, so the
        // caller gets Corrupt and no half-filled row is left.
        try {
            json = receipt_json(*r).dump();
        } catch (...) {
            return fail(Kind::Corrupt);
        }
        done = (*c)->execute(
            "INSERT INTO execution_lead_research_observations (id, data_space_id, case_file_id, run_id, subject_id, "
            "capability, provider_id, status, source_reference, response_json, observed_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            core::new_uuid_v4(), ctx.data_space_id, case_file_id, run_id, subject_id, r->capability, r->provider_id,
            r->no_result ? "no_result" : "succeeded", r->source_reference, json, r->observed_at);
    } else {
        // A failure carries no provider and no time of its own, so the provider is a fixed text
        // and the time is now. Its status 'error' and absent response_json keep it out of
        // find_recent_lead_observation, so a failed question is asked again next time.
        const auto& f = std::get<ExecutionLeadGatewayFailure>(outcome);
        done = (*c)->execute(
            "INSERT INTO execution_lead_research_observations (id, data_space_id, case_file_id, run_id, subject_id, "
            "capability, provider_id, status, error_code, error_message, observed_at) "
            "VALUES (?, ?, ?, ?, ?, ?, 'builtin.yuandian', 'error', ?, ?, ?)",
            core::new_uuid_v4(), ctx.data_space_id, case_file_id, run_id, subject_id, f.capability, f.code, f.message,
            now_text(*ctx.clock));
    }
    if (!done) return fail(Kind::Persistence);
    return {};
}

// Must run before expand_lead_subject for a root: it moves the row to 'expanding', the state the
// final update there insists on. The condition depth = 0 keeps it off the candidates found later.
// Without a source reference, COALESCE leaves the stored one in place.
std::expected<void, ExecutionLeadError> confirm_lead_root_subject(const ExecutionLeadDispatchContext& ctx,
                                                                  std::string_view subject_id, std::string_view run_id,
                                                                  std::string_view external_entity_id,
                                                                  const std::optional<std::string>& source_reference) {
    auto c = acquire(*ctx.database);
    if (!c) return std::unexpected(c.error());
    auto done = (*c)->execute(
        "UPDATE execution_lead_research_subjects SET identity_state = 'confirmed', external_entity_id = ?, "
        "source_reference = COALESCE(?, source_reference), expansion_state = 'expanding', "
        "expansion_mode = 'automatic', updated_at = ? WHERE id = ? AND run_id = ? AND depth = 0",
        external_entity_id, source_reference, now_text(*ctx.clock), subject_id, run_id);
    if (!done) return fail(Kind::Persistence);
    return {};
}

// Ends a run as failed after an error elsewhere. It has no result to return: if the run cannot be
// read it gives up quietly, and if the final state cannot be written it leaves a line in the
// diagnostic log with the original message.
void fail_lead_run(const ExecutionLeadDispatchContext& ctx, std::string_view case_file_id, std::string_view run_id,
                   std::string_view message) {
    std::optional<std::string> root;
    {
        // The block gives the connection back before set_lead_run_end_state takes one of its own,
        // so this call does not hold two from the pool at once.
        auto c = acquire(*ctx.database);
        if (!c) return;
        auto st = (*c)->query("SELECT state, root_subject_id FROM execution_lead_research_runs "
                              "WHERE id = ? AND data_space_id = ?",
                              run_id, ctx.data_space_id);
        if (!st) return;
        auto row = st->step();
        if (!row || !*row) return;
        const std::string state = st->column_text(0);
        // A run that has already ended keeps its state and gets no failure row; just the two open
        // states can still fail.
        if (state != "running" && state != "awaiting_identity_confirmation") return;
        root = st->column_optional_text(1);
        // The failure row hangs on the root subject, which a run started without debtors does not
        // have. The insert's result is dropped on purpose with the void cast, so that a failed
        // insert does not keep the run from being ended below.
        if (root)
            (void)(*c)->execute(
                "INSERT INTO execution_lead_research_observations (id, data_space_id, case_file_id, run_id, "
                "subject_id, capability, provider_id, status, error_code, error_message, observed_at) "
                "VALUES (?, ?, ?, ?, ?, 'enterprise_search', 'host.quillmark', 'error', 'run_failed', ?, ?)",
                core::new_uuid_v4(), ctx.data_space_id, case_file_id, run_id, *root, message, now_text(*ctx.clock));
    }
    // A cancel that lands after the read above stands, as at every other end.
    if (!set_lead_run_end_state(*ctx.database, run_id, ctx.data_space_id, ExecutionLeadRunState::Failed, *ctx.clock))
        base::append_diagnostic_log_line(std::string("[execution-lead] run ") + std::string(run_id) +
                                                " 落 failed 终态失败，原始错误：" + std::string(message));
    announce_execution_change(ctx, case_file_id);
}

LeadResult<std::optional<ExecutionLeadGatewayReceipt>> find_recent_lead_observation(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_file_id,
    std::string_view identity_key, std::string_view capability, const core::Clock& clock) {
    // Finds the newest usable answer for the same enterprise and question within the case.
    // Subjects get new ids in each run, so the search goes by identity_key through the joined
    // subject and can pick up answers of earlier runs. The limit is 86400 seconds, one day, and
    // includes its edge: at noon today, an answer observed at noon yesterday still counts.
    auto c = acquire(database);
    if (!c) return std::unexpected(c.error());
    auto st = (*c)->query(
        "SELECT o.response_json FROM execution_lead_research_observations o "
        "JOIN execution_lead_research_subjects s ON s.id = o.subject_id AND s.run_id = o.run_id "
        "WHERE o.data_space_id = ? AND o.case_file_id = ? AND s.identity_key = ? AND o.capability = ? "
        "AND o.status IN ('succeeded', 'no_result') AND o.response_json IS NOT NULL AND o.observed_at >= ? "
        "ORDER BY o.observed_at DESC LIMIT 1",
        data_space_id, case_file_id, identity_key, capability, shifted_text(clock, std::chrono::seconds(-86400)));
    if (!st) return fail(Kind::Persistence);
    auto row = st->step();
    if (!row) return fail(Kind::Persistence);
    // No row is an ordinary result and tells the caller to ask the gateway. A row that is there
    // but cannot be read is Corrupt instead, which stops the caller and does not count as "nothing
    // found".
    if (!*row) return std::optional<ExecutionLeadGatewayReceipt>();
    auto parsed = core::parse_json(st->column_text(0));
    if (!parsed) return fail(Kind::Corrupt);
    auto receipt = receipt_from_json(*parsed);
    if (!receipt) return fail(Kind::Corrupt);
    return std::optional<ExecutionLeadGatewayReceipt>(std::move(*receipt));
}

// ---------------------------------------------------------------- the run

std::expected<void, ExecutionLeadError> release_expired_lead_leases(const db::V5Database& database,
                                                                    std::string_view data_space_id,
                                                                    std::string_view workspace_id,
                                                                    std::string_view source_session_id,
                                                                    std::string_view principal_id,
                                                                    const core::Clock& clock) {
    // Returns picks whose lease has run out to 'deferred', so that they can be chosen again. This
    // touches just 'user_selected' subjects with a lease, within the runs of the same session and
    // principal. Subjects claimed by the automatic pass have no lease and are left alone.
    auto c = acquire(database);
    if (!c) return std::unexpected(c.error());
    const std::string now = now_text(clock);
    auto done = (*c)->execute(
        "UPDATE execution_lead_research_subjects SET expansion_state = 'deferred', expansion_mode = 'none', "
        "expansion_lease_expires_at = NULL, updated_at = ? WHERE expansion_state = 'expanding' "
        "AND expansion_mode = 'user_selected' AND expansion_lease_expires_at IS NOT NULL "
        "AND expansion_lease_expires_at <= ? AND run_id IN (SELECT id FROM execution_lead_research_runs "
        "WHERE data_space_id = ? AND workspace_id = ? AND source_session_id = ? AND principal_id = ?)",
        now, now, data_space_id, workspace_id, source_session_id, principal_id);
    if (!done) return fail(Kind::Persistence);
    return {};
}

// Says whether the request may still work on this case. The case must be an enforcement case, the
// agent run accepted or running, and its session part of a conversation that is not archived, in
// this very workspace, whose case is this one and not archived either. False means that some link
// no longer holds; a failed query is an error and not a false.
LeadResult<bool> lead_dispatch_scope_is_current(const ExecutionLeadDispatchContext& ctx,
                                                std::string_view case_file_id) {
    auto c = acquire(*ctx.database);
    if (!c) return std::unexpected(c.error());
    auto open = workbench_messages::is_enforcement_case(**c, ctx.data_space_id, case_file_id);
    if (!open) return fail(Kind::Persistence);
    if (!*open) return false;
    auto st = (*c)->query(
        "SELECT 1 FROM workbench_workspaces w "
        "JOIN agent_runs r ON r.id = ? AND r.data_space_id = w.data_space_id AND r.session_id = ? "
        "AND r.principal_id = ? AND r.state IN ('accepted', 'running') "
        "JOIN workbench_conversation_sessions cs ON cs.session_id = r.session_id "
        "JOIN workbench_conversations cv ON cv.id = cs.conversation_id AND cv.data_space_id = w.data_space_id "
        "AND cv.workspace_id = w.id AND cv.archived_at IS NULL "
        "JOIN case_files cf ON cf.id = w.case_id AND cf.data_space_id = w.data_space_id AND cf.archived_at IS NULL "
        "WHERE w.id = ? AND w.data_space_id = ? AND w.scope_kind = 'case' AND w.case_id = ? AND w.archived_at IS NULL "
        "LIMIT 1",
        ctx.source_agent_run_id, ctx.source_session_id, ctx.principal_id, ctx.workspace_id, ctx.data_space_id,
        case_file_id);
    if (!st) return fail(Kind::Persistence);
    auto row = st->step();
    if (!row) return fail(Kind::Persistence);
    // The step yields true when a row was found, and that is the answer; the selected value itself
    // is not read.
    return *row;
}

namespace {

// Limits what one answer may add: at most 32 findings and 32 candidates are looked at, and what
// comes after them is passed over without an error.
constexpr size_t kPerAnswer = 32;

// A receipt carries channel and strength as free texts, also when it is read back from storage, so
// expand_lead_subject tests them against these words before each insert and answers Corrupt to
// others.
bool is_channel(std::string_view c) {
    return c == "direct_lock" || c == "investigation" || c == "receivable" || c == "association";
}
bool is_strength(std::string_view s) { return s == "high" || s == "medium" || s == "low"; }


// Identification of a pending enterprise root; sets the flags.
std::expected<void, ExecutionLeadError> identify_root(const ExecutionLeadDispatchContext& ctx,
                                                      std::string_view case_file_id, std::string_view run_id,
                                                      const LeadSubjectRef& root, bool& researched, bool& failed) {
    // Decides whether an earlier search may stand in for a new one: it has to contain the debtor's
    // name. A recent answer without it is ignored and the gateway is asked again, so an
    // unsuccessful search does not hold for a whole day.
    auto names_root = [&](const ExecutionLeadGatewayReceipt& r) {
        for (const auto& m : r.identity_matches)
            if (lead_names_match(m.display_name, root.display_name)) return true;
        return false;
    };
    auto reused = find_recent_lead_observation(*ctx.database, ctx.data_space_id, case_file_id, root.identity_key,
                                               kEnterpriseSearch, *ctx.clock);
    if (!reused) return std::unexpected(reused.error());
    GatewayOutcome outcome;
    if (*reused && names_root(**reused))
        outcome = **reused;
    else
        outcome = ctx.gateway->search_enterprises(root.display_name);
    // Recorded before it is judged, so the failure and the ambiguous result leave a row too.
    if (auto ok = record_lead_observation(ctx, case_file_id, run_id, root.id, outcome); !ok) return ok;
    const auto* receipt = std::get_if<ExecutionLeadGatewayReceipt>(&outcome);
    // A failed search sets the flag but is not an error, so the caller goes on with the next
    // debtor; the root stays 'pending'.
    if (!receipt) {
        failed = true;
        return {};
    }
    // The pointers look into outcome, which therefore must not be assigned again below.
    std::vector<const GatewayIdentityMatch*> exact;
    for (const auto& m : receipt->identity_matches)
        if (lead_names_match(m.display_name, root.display_name)) exact.push_back(&m);
    // Exactly one match by name settles the identity. With none the debtor was not found, and with
    // two of the same name it is unclear which is meant; both cases fall through to 'ambiguous'
    // with the matches stored as candidates.
    if (exact.size() == 1) {
        if (auto ok = confirm_lead_root_subject(ctx, root.id, run_id, exact[0]->external_entity_id,
                                                exact[0]->identity_reference);
            !ok)
            return ok;
        // The root passed in has no external id while it is pending, and expand_lead_subject asks
        // the gateway by that id, so a completed copy is handed on. The stored row was updated
        // just before.
        LeadSubjectRef confirmed = root;
        confirmed.external_entity_id = exact[0]->external_entity_id;
        auto expanded = expand_lead_subject(ctx, case_file_id, run_id, confirmed);
        if (!expanded) return std::unexpected(expanded.error());
        researched = true;
        // A true from expand_lead_subject means that the gateway failed, so such a root counts as
        // researched and failed, and the run ends as partial.
        if (*expanded) failed = true;
        return {};
    }
    // Holds the whole list of matches, not just those with the right name; with no match it is
    // written as an empty array. Neither flag is set here: start_execution_lead_research finds the
    // 'ambiguous' row itself when it decides whether the run has to wait.
    Json candidates = Json::array();
    for (const auto& m : receipt->identity_matches) candidates.push_back(identity_match_json(m));
    auto c = acquire(*ctx.database);
    if (!c) return std::unexpected(c.error());
    auto done = (*c)->execute(
        "UPDATE execution_lead_research_subjects SET identity_state = 'ambiguous', identity_candidates_json = ?, "
        "updated_at = ? WHERE id = ? AND run_id = ?",
        candidates.dump(), now_text(*ctx.clock), root.id, run_id);
    if (!done) return fail(Kind::Persistence);
    return {};
}

}  // namespace

// Gets the summary of one enterprise and stores its findings and, down to the depth limit, its
// related enterprises. The result has three forms: false when the subject was expanded, true when
// the gateway gave a failure, and an error when storage failed or the data was unusable. Callers
// turn true into a partial run and pass an error up.
LeadResult<bool> expand_lead_subject(const ExecutionLeadDispatchContext& ctx, std::string_view case_file_id,
                                     std::string_view run_id, const LeadSubjectRef& subject) {
    auto reused = find_recent_lead_observation(*ctx.database, ctx.data_space_id, case_file_id, subject.identity_key,
                                               kAggregationSummary, *ctx.clock);
    if (!reused) return std::unexpected(reused.error());
    // Unlike the search, a recent summary is taken without comparing names, because it was found
    // under the identity key of the same enterprise.
    GatewayOutcome outcome =
        *reused ? GatewayOutcome(**reused) : ctx.gateway->summarize_enterprise(subject.external_entity_id);
    if (auto ok = record_lead_observation(ctx, case_file_id, run_id, subject.id, outcome); !ok)
        return std::unexpected(ok.error());
    // Taken after the gateway has answered, so no pooled connection is held by this function
    // during a possibly slow call.
    auto c = acquire(*ctx.database);
    if (!c) return std::unexpected(c.error());
    const auto* receipt = std::get_if<ExecutionLeadGatewayReceipt>(&outcome);
    if (!receipt) {
        // The lease is cleared together with the state, as a failed subject is no longer being
        // worked on.
        auto done = (*c)->execute(
            "UPDATE execution_lead_research_subjects SET expansion_state = 'failed', expansion_lease_expires_at = NULL, "
            "updated_at = ? WHERE id = ? AND run_id = ?",
            now_text(*ctx.clock), subject.id, run_id);
        if (!done) return fail(Kind::Persistence);
        // Called at both ends, after a failure and after an expansion, but not when an error
        // returns early.
        if (ctx.after_expansion) ctx.after_expansion();
        return true;
    }
    for (size_t i = 0; i < receipt->findings.size() && i < kPerAnswer; ++i) {
        const auto& f = receipt->findings[i];
        // Tested finding by finding, so one with an unknown word ends the expansion here with
        // Corrupt, and the subject is not marked 'expanded'.
        if (!is_channel(f.channel) || !is_strength(f.evidence_strength)) return fail(Kind::Corrupt);
        // The text is cut to 10000 characters, as names are cut elsewhere. observed_at comes from
        // the receipt and created_at from the clock, so a finding from a reused answer still shows
        // when the fact was really seen.
        auto done = (*c)->execute(
            "INSERT INTO execution_lead_research_findings (id, data_space_id, case_file_id, run_id, subject_id, "
            "channel, fact_text, source_reference, observed_at, identity_match, evidence_strength, "
            "executability_risk, competition_risk, suggested_action, risk_note, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            core::new_uuid_v4(), ctx.data_space_id, case_file_id, run_id, subject.id, f.channel,
            std::string(core::prefix_scalars(f.fact_text, 10000)), f.source_reference, receipt->observed_at, f.identity_match,
            f.evidence_strength, f.executability_risk, f.competition_risk, f.suggested_action, f.risk_note,
            now_text(*ctx.clock));
        if (!done) return fail(Kind::Persistence);
    }
    // Sets the depth of the tree. A debtor at depth 0 adds subjects at depth 1, and these add
    // subjects at depth 2; expanding a depth-2 subject stores findings but no further enterprises.
    if (subject.depth <= 1) {
        for (size_t i = 0; i < receipt->candidates.size() && i < kPerAnswer; ++i) {
            const auto& cand = receipt->candidates[i];
            // An answer may list the enterprise it is about. It is left out by id and, as a
            // candidate may lack an id or carry a different one, by name as well.
            if (cand.external_entity_id && *cand.external_entity_id == subject.external_entity_id) continue;
            if (lead_names_match(cand.display_name, subject.display_name)) continue;
            std::string signals;
            try {
                signals = Json(cand.value_signals).dump();
            } catch (...) {
                return fail(Kind::Corrupt);
            }
            const std::string now = now_text(*ctx.clock);
            // An enterprise is kept once per run. On a conflict the first row stays, with its
            // parent, depth and state, so two enterprises that name each other do not grow an
            // endless chain. New rows wait as 'deferred' and need no identification; the band is
            // worked out from the signals, for example legal_representative with
            // direct_shareholding gives high.
            auto done = (*c)->execute(
                "INSERT INTO execution_lead_research_subjects (id, data_space_id, case_file_id, run_id, "
                "parent_subject_id, identity_key, display_name, subject_kind, external_entity_id, depth, "
                "identity_state, value_band, value_signals_json, expansion_state, expansion_mode, source_reference, "
                "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'confirmed', ?, ?, 'deferred', 'none', "
                "?, ?, ?) ON CONFLICT (run_id, identity_key) DO NOTHING",
                core::new_uuid_v4(), ctx.data_space_id, case_file_id, run_id, subject.id, cand.identity_key,
                stored_subject_name(cand.display_name), cand.subject_kind, cand.external_entity_id,
                int64_t(subject.depth + 1),
                value_band_for_signals(cand.value_signals), signals, cand.source_reference, now, now);
            if (!done) return fail(Kind::Persistence);
        }
    }
    // The condition on 'expanding' keeps a late result from overwriting a changed state: if the
    // lease ran out meanwhile and the subject was released to 'deferred', it stays so. That
    // changes no row and is still a success.
    auto done = (*c)->execute(
        "UPDATE execution_lead_research_subjects SET expansion_state = 'expanded', expansion_lease_expires_at = NULL, "
        "updated_at = ? WHERE id = ? AND run_id = ? AND expansion_state = 'expanding'",
        now_text(*ctx.clock), subject.id, run_id);
    if (!done) return fail(Kind::Persistence);
    if (ctx.after_expansion) ctx.after_expansion();
    return false;
}

// Starts a run, or shows the one this request has already started. Connector failures become part
// of the run's state, while storage errors are returned at once and leave the run's row as it
// stands; fail_lead_run can then still end it. The order matters: scope, expired leases, earlier
// run, then the transaction that stores the new one, and the gateway after that.
LeadResult<Json> start_execution_lead_research(const ExecutionLeadDispatchContext& ctx,
                                               std::string_view case_file_id) {
    using S = ExecutionLeadRunState;
    if (!core::is_uuid(ctx.request_id) || !core::is_uuid(case_file_id)) return fail(Kind::InvalidInput);
    auto current = lead_dispatch_scope_is_current(ctx, case_file_id);
    if (!current) return std::unexpected(current.error());
    if (!*current) return fail(Kind::OutOfScope);
    if (auto ok = release_expired_lead_leases(*ctx.database, ctx.data_space_id, ctx.workspace_id,
                                              ctx.source_session_id, ctx.principal_id, *ctx.clock);
        !ok)
        return std::unexpected(ok.error());
    // Looks for a run this request_id has already made, so that a repeated request does not cancel
    // and redo its own work.
    std::optional<std::string> existing;
    {
        auto c = acquire(*ctx.database);
        if (!c) return std::unexpected(c.error());
        auto st = (*c)->query(
            "SELECT id, workspace_id, source_agent_run_id, source_session_id, principal_id "
            "FROM execution_lead_research_runs WHERE data_space_id = ? AND case_file_id = ? AND request_id = ?",
            ctx.data_space_id, case_file_id, ctx.request_id);
        if (!st) return fail(Kind::Persistence);
        auto row = st->step();
        if (!row) return fail(Kind::Persistence);
        if (*row) {
            existing = st->column_text(0);
            const auto principal = st->column_optional_text(4);
            // The same request id from another workspace, agent run, session or principal is
            // refused; it must not open a run it does not belong to. A stored run without a
            // principal is refused too.
            if (st->column_text(1) != ctx.workspace_id || st->column_text(2) != ctx.source_agent_run_id ||
                st->column_text(3) != ctx.source_session_id || !principal || *principal != ctx.principal_id)
                return fail(Kind::OutOfScope);
        }
    }
    // The earlier run is shown in whatever state it has by now; it is not taken up again.
    if (existing) return load_execution_lead_research_view(*ctx.database, *existing, ctx.data_space_id, case_file_id);
    auto seeds = list_execution_debtor_subjects(*ctx.database, ctx.data_space_id, case_file_id);
    if (!seeds) return std::unexpected(seeds.error());
    // The ids are made ahead of the inserts because the run's row names its first subject, and
    // because the loops below find a debtor's subject by the same index.
    const std::string run_id = core::new_uuid_v4();
    std::vector<std::string> subject_ids;
    bool researchable = false, needs_lawyer = false;
    for (const auto& s : *seeds) {
        subject_ids.push_back(core::new_uuid_v4());
        // Research needs an enterprise that is either still to be searched or confirmed with an id
        // to ask by. Natural persons count for neither flag: a case with one such debtor is
        // completed at once, while one of unknown kind leaves the run waiting for a lawyer.
        if (s.kind == SubjectKind::enterprise &&
            (s.identity_state == "pending" || (s.identity_state == "confirmed" && s.external_entity_id)))
            researchable = true;
        if (s.kind == SubjectKind::unknown ||
            (s.kind == SubjectKind::enterprise && s.identity_state == "manual_required"))
            needs_lawyer = true;
    }
    {
        // Cancelling the old run, adding the new one and adding its subjects take effect together
        // at the commit, so no reader finds a run without its debtors. The gateway is not called
        // inside, which keeps the write lock short.
        auto txn = db::begin_immediate_transaction(*ctx.database);
        if (!txn) return fail(Kind::Persistence);
        const std::string now = now_text(*ctx.clock);
        // A new start replaces the open run of the case, whichever session began it. Work still
        // going on for the old run cannot undo this, since its end goes through
        // set_lead_run_end_state.
        if (!txn->conn().execute(
                "UPDATE execution_lead_research_runs SET state = 'cancelled', revision = revision + 1, updated_at = ?, "
                "completed_at = ? WHERE data_space_id = ? AND case_file_id = ? "
                "AND state IN ('awaiting_identity_confirmation', 'running')",
                now, now, ctx.data_space_id, case_file_id))
            return fail(Kind::Persistence);
        // The first debtor becomes the root subject, or null if the case has none. The run is
        // 'running' from the start just when there is something to research.
        if (!txn->conn().execute(
                "INSERT INTO execution_lead_research_runs (id, data_space_id, case_file_id, workspace_id, "
                "source_agent_run_id, source_session_id, request_id, root_subject_id, state, revision, created_at, "
                "updated_at, principal_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?)",
                run_id, ctx.data_space_id, case_file_id, ctx.workspace_id, ctx.source_agent_run_id,
                ctx.source_session_id, ctx.request_id,
                subject_ids.empty() ? std::nullopt : std::optional<std::string>(subject_ids[0]),
                researchable ? "running" : "awaiting_identity_confirmation", now, now, ctx.principal_id))
            return fail(Kind::Persistence);
        // Debtors enter with expansion state 'root', not 'deferred', so neither the automatic pass
        // nor a user's pick can claim them as candidates.
        for (size_t i = 0; i < seeds->size(); ++i) {
            const auto& s = (*seeds)[i];
            if (!txn->conn().execute(
                    "INSERT INTO execution_lead_research_subjects (id, data_space_id, case_file_id, run_id, "
                    "identity_key, display_name, subject_kind, external_entity_id, depth, identity_state, value_band, "
                    "value_signals_json, expansion_state, expansion_mode, created_at, updated_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, 'high', '[]', 'root', 'root', ?, ?)",
                    subject_ids[i], ctx.data_space_id, case_file_id, run_id, s.identity_key,
                    stored_subject_name(s.display_name),
                    subject_kind_text(s.kind), s.external_entity_id, s.identity_state, now, now))
                return fail(Kind::Persistence);
        }
        if (!txn->commit()) return fail(Kind::Persistence);
    }
    // Sent after the commit, so whoever reloads on this event finds the new run.
    announce_execution_change(ctx, case_file_id);
    // Writes the state first, then announces it, then loads the view, so that both the listeners
    // and the returned view see the result. If the run was cancelled meanwhile, the view shows the
    // cancelled run.
    auto finish = [&](S state) -> LeadResult<Json> {
        if (auto ok = set_lead_run_end_state(*ctx.database, run_id, ctx.data_space_id, state, *ctx.clock); !ok)
            return std::unexpected(ok.error());
        announce_execution_change(ctx, case_file_id);
        return load_execution_lead_research_view(*ctx.database, run_id, ctx.data_space_id, case_file_id);
    };
    // Nothing can be asked of the connector. If a lawyer has to decide, the run was already
    // inserted as awaiting confirmation and needs no further write; otherwise it ends here.
    if (!researchable) {
        if (needs_lawyer)
            return load_execution_lead_research_view(*ctx.database, run_id, ctx.data_space_id, case_file_id);
        return finish(S::Completed);
    }
    bool researched = false, failed = false;
    for (size_t i = 0; i < seeds->size(); ++i) {
        const auto& s = (*seeds)[i];
        if (s.kind != SubjectKind::enterprise) continue;
        // The name is the full one from the debtor list, not the cut one in the table, and an
        // absent id becomes an empty text. That empty id is not sent: a pending root is expanded
        // after identify_root has filled it in.
        LeadSubjectRef root{subject_ids[i], s.identity_key, s.display_name, s.external_entity_id.value_or(""), 0};
        if (s.identity_state == "confirmed" && s.external_entity_id) {
            // Moves the row to 'expanding' ahead of the expansion. No source reference is given,
            // so what the row holds is kept.
            if (auto ok = confirm_lead_root_subject(ctx, root.id, run_id, *s.external_entity_id, std::nullopt); !ok)
                return std::unexpected(ok.error());
            auto expanded = expand_lead_subject(ctx, case_file_id, run_id, root);
            if (!expanded) return std::unexpected(expanded.error());
            researched = true;
            if (*expanded) failed = true;
        } else if (s.identity_state == "pending") {
            if (auto ok = identify_root(ctx, case_file_id, run_id, root, researched, failed); !ok)
                return std::unexpected(ok.error());
        }
    }
    // The automatic pass: the high-value first level only.
    std::vector<LeadSubjectRef> high;
    {
        // The list is read to its end and the connection given back before the first expansion,
        // which takes connections of its own. One reading is enough: expanding these subjects adds
        // rows at depth 2, which this query would not return. Candidates without an external id
        // are left out, as there is nothing to ask the gateway by.
        auto c = acquire(*ctx.database);
        if (!c) return std::unexpected(c.error());
        auto st = (*c)->query(
            "SELECT id, identity_key, display_name, external_entity_id FROM execution_lead_research_subjects "
            "WHERE run_id = ? AND depth = 1 AND value_band = 'high' AND identity_state = 'confirmed' "
            "AND expansion_state = 'deferred' AND external_entity_id IS NOT NULL ORDER BY created_at, id",
            run_id);
        if (!st) return fail(Kind::Persistence);
        for (;;) {
            auto row = st->step();
            if (!row) return fail(Kind::Persistence);
            if (!*row) break;
            high.push_back(LeadSubjectRef{st->column_text(0), st->column_text(1), st->column_text(2),
                                          st->column_text(3), 1});
        }
    }
    for (const auto& s : high) {
        {
            auto c = acquire(*ctx.database);
            if (!c) return std::unexpected(c.error());
            // Claims the subject in a single conditional update. If it is no longer 'deferred',
            // for instance because the user picked it meanwhile, no row changes and it is skipped,
            // so it is not expanded twice.
            auto claimed = (*c)->execute(
                "UPDATE execution_lead_research_subjects SET expansion_state = 'expanding', expansion_mode = "
                "'automatic', updated_at = ? WHERE id = ? AND run_id = ? AND depth = 1 AND value_band = 'high' "
                "AND expansion_state = 'deferred'",
                now_text(*ctx.clock), s.id, run_id);
            if (!claimed) return fail(Kind::Persistence);
            if (*claimed == 0) continue;
        }
        auto expanded = expand_lead_subject(ctx, case_file_id, run_id, s);
        if (!expanded) return std::unexpected(expanded.error());
        researched = true;
        if (*expanded) failed = true;
    }
    // Failure is tested first: with one debtor expanded and the search for another failed, the run
    // is partial. It is partial as well when the one search there was has failed; this function
    // does not itself end a run as failed.
    if (failed) return finish(S::Partial);
    if (researched) return finish(S::Completed);
    // Reached when nothing was expanded and nothing failed. A debtor whose identity is open keeps
    // the run waiting just in this case; if another debtor was researched, the run has already
    // ended above.
    bool waits = false;
    {
        auto c = acquire(*ctx.database);
        if (!c) return std::unexpected(c.error());
        auto st = (*c)->query(
            "SELECT 1 FROM execution_lead_research_subjects WHERE run_id = ? AND depth = 0 "
            "AND subject_kind <> 'natural_person' AND identity_state IN ('ambiguous', 'manual_required') LIMIT 1",
            run_id);
        if (!st) return fail(Kind::Persistence);
        auto row = st->step();
        if (!row) return fail(Kind::Persistence);
        waits = *row;
    }
    return finish(waits ? S::AwaitingIdentityConfirmation : S::Completed);
}

// Expands one candidate the user has picked. The outcome carries the run and the case beside the
// view, so a caller that gets an error still knows which run it concerns.
ContinueOutcome continue_execution_lead_research(const ExecutionLeadDispatchContext& ctx) {
    ContinueOutcome out;
    // Copies out as it is at that moment, so errors after the first lookup carry the ids found
    // there and earlier ones do not.
    auto err = [&](Kind k) {
        out.view = fail(k);
        return out;
    };
    // Comes before the candidate is looked up: a pick whose lease has run out is 'deferred' again
    // after this, and the query below finds just such subjects.
    if (!release_expired_lead_leases(*ctx.database, ctx.data_space_id, ctx.workspace_id, ctx.source_session_id,
                                     ctx.principal_id, *ctx.clock))
        return err(Kind::Persistence);
    {
        // The run the request's receipt names, in any state, for the failure path.
        auto c = acquire(*ctx.database);
        if (!c) return err(Kind::Persistence);
        auto st = (*c)->query(
            "SELECT lead_run_id, case_file_id FROM execution_lead_candidate_receipts WHERE data_space_id = ? "
            "AND workspace_id = ? AND source_session_id = ? AND principal_id = ? AND answer_operation_request_id = ?",
            ctx.data_space_id, ctx.workspace_id, ctx.source_session_id, ctx.principal_id, ctx.request_id);
        if (!st) return err(Kind::Persistence);
        auto row = st->step();
        if (!row) return err(Kind::Persistence);
        // No receipt is not an error at this point; the stricter query below then finds nothing
        // either and gives CandidateNotExpandable.
        if (*row) {
            out.run_id = st->column_text(0);
            out.case_file_id = st->column_text(1);
        }
    }
    std::string receipt_id, case_file_id, run_id;
    int64_t run_revision = 0;
    LeadSubjectRef subject;
    {
        auto c = acquire(*ctx.database);
        if (!c) return err(Kind::Persistence);
        // Gives a row just when the receipt is pending and agrees with its run in every shared
        // column, and the candidate can still be expanded. The revision is the key point: a
        // receipt issued at revision 2 finds nothing once the run has moved to 3, for example by
        // being cancelled.
        auto st = (*c)->query(
            "SELECT k.id, r.case_file_id, r.id, s.id, s.identity_key, s.external_entity_id, s.depth, s.display_name, "
            "k.lead_run_revision FROM execution_lead_candidate_receipts k "
            "JOIN execution_lead_research_runs r ON r.id = k.lead_run_id AND r.data_space_id = k.data_space_id "
            "AND r.case_file_id = k.case_file_id AND r.workspace_id = k.workspace_id "
            "AND r.source_session_id = k.source_session_id AND r.source_agent_run_id = k.source_agent_run_id "
            "AND r.principal_id = k.principal_id AND r.revision = k.lead_run_revision "
            "JOIN execution_lead_research_subjects s ON s.id = k.candidate_id AND s.run_id = r.id "
            "AND s.data_space_id = r.data_space_id AND s.case_file_id = r.case_file_id "
            "AND s.expansion_state = 'deferred' AND s.identity_state = 'confirmed' AND s.depth IN (1, 2) "
            "AND s.external_entity_id IS NOT NULL "
            "WHERE k.data_space_id = ? AND k.workspace_id = ? AND k.source_session_id = ? AND k.principal_id = ? "
            "AND k.answer_operation_request_id = ? AND k.state = 'pending'",
            ctx.data_space_id, ctx.workspace_id, ctx.source_session_id, ctx.principal_id, ctx.request_id);
        if (!st) return err(Kind::Persistence);
        auto row = st->step();
        if (!row) return err(Kind::Persistence);
        if (!*row) return err(Kind::CandidateNotExpandable);
        receipt_id = st->column_text(0);
        case_file_id = st->column_text(1);
        run_id = st->column_text(2);
        // The columns are not in the order of the fields: the name is column 7 and the external id
        // column 5, so a change to the select list has to be followed here.
        subject = LeadSubjectRef{st->column_text(3), st->column_text(4), st->column_text(7), st->column_text(5),
                                 static_cast<int>(st->column_int64(6))};
        run_revision = st->column_int64(8);
    }
    // Checked here and not at the start because the case is known just from the receipt; it is
    // still ahead of the transaction, so a refused request does not use the receipt up.
    auto current = lead_dispatch_scope_is_current(ctx, case_file_id);
    if (!current) return err(current.error().kind);
    if (!*current) return err(Kind::OutOfScope);
    {
        // The lease lasts 300 seconds: a pick made at 10:00:00 may be released from 10:05:00 on if
        // it is still 'expanding' then.
        const std::string lease_end = shifted_text(*ctx.clock, std::chrono::seconds(300));
        const std::string now = now_text(*ctx.clock);
        auto txn = db::begin_immediate_transaction(*ctx.database);
        if (!txn) return err(Kind::Persistence);
        // Repeats the conditions of the lookup, because another call may have used the receipt
        // since then. Exactly one changed row means that this call is the one that consumed it.
        auto consumed = txn->conn().execute(
            "UPDATE execution_lead_candidate_receipts SET state = 'consumed', consumed_at = ? WHERE id = ? "
            "AND data_space_id = ? AND case_file_id = ? AND workspace_id = ? AND lead_run_id = ? AND candidate_id = ? "
            "AND lead_run_revision = ? AND principal_id = ? AND source_session_id = ? "
            "AND answer_operation_request_id = ? AND state = 'pending'",
            now, receipt_id, ctx.data_space_id, case_file_id, ctx.workspace_id, run_id, subject.id, run_revision,
            ctx.principal_id, ctx.source_session_id, ctx.request_id);
        if (!consumed) return err(Kind::Persistence);
        if (*consumed != 1) return err(Kind::CandidateNotExpandable);
        // Shares the transaction with the receipt, so the two change together or not at all: when
        // the subject can no longer be claimed, the return comes before the commit and the receipt
        // is not used up.
        auto claimed = txn->conn().execute(
            "UPDATE execution_lead_research_subjects SET expansion_state = 'expanding', expansion_mode = "
            "'user_selected', expansion_lease_expires_at = ?, updated_at = ? WHERE id = ? AND run_id = ? "
            "AND expansion_state = 'deferred' AND identity_state = 'confirmed' AND depth IN (1, 2)",
            lease_end, now, subject.id, run_id);
        if (!claimed) return err(Kind::Persistence);
        if (*claimed != 1) return err(Kind::CandidateNotExpandable);
        if (!txn->commit()) return err(Kind::Persistence);
    }
    // Runs after the commit, so the write lock is not held while the connector answers; the lease
    // covers this time instead.
    auto expanded = expand_lead_subject(ctx, case_file_id, run_id, subject);
    if (!expanded) return err(expanded.error().kind);
    // The run ends again with the result of this one expansion, whatever state it had before,
    // except that a cancelled run stays cancelled. The new revision makes the other receipts of
    // the old one unusable.
    if (auto ok = set_lead_run_end_state(*ctx.database, run_id, ctx.data_space_id,
                                     *expanded ? ExecutionLeadRunState::Partial : ExecutionLeadRunState::Completed,
                                     *ctx.clock);
        !ok)
        return err(ok.error().kind);
    announce_execution_change(ctx, case_file_id);
    // Loading may fail as well; the error is then in the view, beside the ids already set.
    out.view = load_execution_lead_research_view(*ctx.database, run_id, ctx.data_space_id, case_file_id);
    return out;
}

}  // namespace qm::execution_leads
