// Turns the items of a live run's stream into "workbench-event" payloads.
#include "foundation/core/utf8.h"
#include "agent/run_control/field_internal.h"
#include "agent/run_control/run_control.h"
#include "foundation/workbench_events/workbench_event.h"

namespace qm::run_control {

namespace {

// The names feed the event ids of tool calls, so a changed text changes those ids.
std::string_view phase_name(ActivityPhase p) {
    switch (p) {
        case ActivityPhase::Started: return "Started";
        case ActivityPhase::Completed: return "Completed";
        case ActivityPhase::Failed: return "Failed";
        case ActivityPhase::Cancelled: return "Cancelled";
    }
    return "Started";
}

std::string_view scope_name(ActivityScope s) {
    switch (s) {
        case ActivityScope::Run: return "Run";
        case ActivityScope::Turn: return "Turn";
        case ActivityScope::Tool: return "Tool";
    }
    return "Run";
}

namespace we = workbench_events;

// The event id has two forms. With a tool call id it is built from run, call and phase: run "r1"
// and call "c7" give "r1:tool:c7:Started", later "r1:tool:c7:Completed", so a repeat of the same
// phase gets the same id. Without one, the sequence number tells events apart, as in
// "r1:activity:5".
we::WorkbenchActivity activity_of(std::string_view run_id, const LiveActivity& a) {
    we::WorkbenchActivity out;
    if (a.tool_call_id) {
        out.event_id = std::string(run_id) + ":tool:" + *a.tool_call_id + ":" + std::string(phase_name(a.phase));
    } else {
        out.event_id = std::string(run_id) + ":activity:" + std::to_string(a.sequence);
    }
    // A starting tool call is labelled by its origin and not by its tool name, which still travels
    // in the tool field.
    if (a.phase == ActivityPhase::Started && a.scope == ActivityScope::Tool) {
        out.label = a.origin == "pi" ? "准备调用" : "调用已批准";
    } else if (a.tool) {
        out.label = *a.tool;
    } else {
        out.label = scope_name(a.scope);
    }
    out.tool_call_id = a.tool_call_id;
    out.tool = a.tool;
    out.detail = a.detail;
    // Only a detail can be local-only.
    out.local_only_display = a.detail && a.local_only_display;
    // The status has no value for a cancelled activity here: it shares failed with Failed. For a
    // tool call, the phase in the event id still tells them apart.
    switch (a.phase) {
        case ActivityPhase::Started: out.status = we::WorkbenchActivityStatus::active; break;
        case ActivityPhase::Completed: out.status = we::WorkbenchActivityStatus::completed; break;
        case ActivityPhase::Failed:
        case ActivityPhase::Cancelled: out.status = we::WorkbenchActivityStatus::failed; break;
    }
    out.source =
        a.scope == ActivityScope::Tool ? we::WorkbenchActivitySource::tool : we::WorkbenchActivitySource::pi_native;
    return out;
}

// The link id and the source view revision are required, and without either there is no citation
// at all. The other display fields become null when they yield nothing, so their keys are present
// in every citation returned.
std::optional<Json> live_citation(const ToolExecutionRecord& record) {
    if (!record.result || !record.result->is_object()) return std::nullopt;
    const Json* citation = member(*record.result, "citation");
    if (!citation || !citation->is_object()) return std::nullopt;
    auto link = display_text(member(citation, "document_link_id"));
    auto revision = positive_integer(member(citation, "source_view_revision"));
    if (!link || !revision) return std::nullopt;
    auto or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json c = Json::object();
    c["document_link_id"] = *link;
    c["source_view_revision"] = *revision;
    c["document_id"] = or_null(display_text(member(citation, "document_id")));
    c["title"] = or_null(display_text(member(citation, "title")));
    auto page = positive_integer(member(citation, "page_number"));
    c["page_number"] = page ? Json(*page) : Json(nullptr);
    std::optional<std::string> excerpt;
    if (const std::string* s = json_text(member(citation, "excerpt"))) {
        // The cut comes before the blank test, so a long excerpt that opens with 800 blank
        // characters gives null even if text follows. A kept prefix is not trimmed.
        std::string_view prefix = core::prefix_scalars(*s, 800);
        if (!core::is_blank(prefix)) excerpt = std::string(prefix);
    }
    c["excerpt"] = or_null(excerpt);
    c["source_missing"] = is_true(member(citation, "source_missing"));
    return c;
}

}  // namespace

// The variant holds one alternative, so at most one branch below applies, and live::Other reaches
// the final nullopt.
std::optional<Json> live_event_to_workbench_event(std::string_view run_id, std::string_view session_id,
                                                  uint64_t run_epoch, std::string_view request_id,
                                                  std::string_view message_id, const LiveRunEvent& event) {
    // A live run always has its session, epoch and request: all four keys go out.
    const std::string run(run_id), session(session_id), request(request_id);
    const auto epoch = static_cast<std::int64_t>(run_epoch);
    if (auto* a = std::get_if<live::Activity>(&event))
        return we::workbench_event_json(
            we::AgentActivityEvent{run, session, epoch, request, activity_of(run_id, a->activity)});
    // The message id goes out with text deltas alone; the other events do not carry it.
    if (auto* t = std::get_if<live::TextDelta>(&event))
        return we::workbench_event_json(
            we::AssistantDeltaEvent{run, session, epoch, request, std::string(message_id), t->text});
    if (auto* r = std::get_if<live::Reasoning>(&event)) {
        we::WorkbenchActivity a;
        // The id is the same for all reasoning items of a run, and the status stays active in
        // each. The detail holds the text of this item only, as nothing is accumulated here.
        a.event_id = run + ":reasoning";
        a.label = "深度推理中";
        a.detail = r->text;
        a.status = we::WorkbenchActivityStatus::active;
        a.source = we::WorkbenchActivitySource::pi_native;
        return we::workbench_event_json(we::AgentActivityEvent{run, session, epoch, request, std::move(a)});
    }
    if (auto* x = std::get_if<live::ToolExecution>(&event)) {
        // The display is compacted before it becomes JSON, and the extra keys are added afterwards
        // because they belong to the event and not to the display. The citation is read from the
        // full record for the same reason.
        Json invocation = tool_display_to_json(compact_tool_display(build_tool_display(x->record)));
        invocation["tool"] = tool_display_name(x->record.tool_name);
        // The key is left out when the call has no id, unlike the null fields inside a citation.
        if (x->record.tool_call_id) invocation["tool_call_id"] = *x->record.tool_call_id;
        if (auto c = live_citation(x->record)) invocation["live_citation"] = std::move(*c);
        return we::workbench_event_json(we::ToolStateEvent{run, session, epoch, request, std::move(invocation)});
    }
    if (auto* f = std::get_if<live::Failure>(&event)) {
        we::RunStateEvent e;
        e.run_id = run;
        e.session_id = session;
        e.run_epoch = epoch;
        e.request_id = request;
        e.state = we::WorkbenchRunState::failed;
        // The raw failure text does not go out as it stands; it first passes through the display
        // rule for failures.
        e.error = failure_display_text(f->text);
        return we::workbench_event_json(e);
    }
    return std::nullopt;
}

}  // namespace qm::run_control
