// Turns the items of a live run's stream into "workbench-event" payloads.
#include "core/utf8.h"
#include "run_control/field_internal.h"
#include "run_control/run_control.h"

namespace qm::run_control {

namespace {

// These names end up in the eventId of tool activities, so changing one changes the ids. The
// return after the switch covers a value outside the enum.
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

// The fields shared by all events of this file. Callers add their own part under a further key, so
// that part must not reuse one of these names.
Json common(std::string_view kind, std::string_view run_id, std::string_view session_id, uint64_t run_epoch,
            std::string_view request_id) {
    Json j = Json::object();
    j["kind"] = kind;
    j["runId"] = run_id;
    j["sessionId"] = session_id;
    j["runEpoch"] = run_epoch;
    j["requestId"] = request_id;
    return j;
}

// Builds the "activity" part of an event. Its id tells whether two events are about the same
// thing, its label is what the user reads, and the status folds four phases into three words.
Json activity_json(std::string_view run_id, const LiveActivity& a) {
    Json j = Json::object();
    if (a.tool_call_id) {
        // Run "r1", call "c1", phase Completed gives "r1:tool:c1:Completed": a repeat of the same
        // phase has the same id, a new phase a new one. Activities without a call id use the
        // sequence instead, as in "r1:activity:7".
        j["eventId"] = std::string(run_id) + ":tool:" + *a.tool_call_id + ":" + std::string(phase_name(a.phase));
    } else {
        j["eventId"] = std::string(run_id) + ":activity:" + std::to_string(a.sequence);
    }
    if (a.phase == ActivityPhase::Started && a.scope == ActivityScope::Tool) {
        // A tool start can be reported by "pi" or by another origin. The origin shows only in the
        // label, so for one call both starts have the same eventId.
        j["label"] = a.origin == "pi" ? "准备调用" : "调用已批准";
    } else if (a.tool) {
        j["label"] = *a.tool;
    } else {
        j["label"] = scope_name(a.scope);
    }
    if (a.tool_call_id) j["toolCallId"] = *a.tool_call_id;
    if (a.tool) j["tool"] = *a.tool;
    if (a.detail) j["detail"] = *a.detail;
    // The flag speaks about the detail, so without a detail it is false whatever the activity
    // says.
    j["localOnlyDisplay"] = a.detail ? a.local_only_display : false;
    switch (a.phase) {
        case ActivityPhase::Started: j["status"] = "active"; break;
        case ActivityPhase::Completed: j["status"] = "completed"; break;
        case ActivityPhase::Failed:
        // A cancelled activity is shown as failed; only the eventId of a tool call still tells the
        // two apart.
        case ActivityPhase::Cancelled: j["status"] = "failed"; break;
    }
    j["source"] = a.scope == ActivityScope::Tool ? "tool" : "pi-native";
    return j;
}

// Picks the citation out of a tool result while the run is live. The link id and the source view
// revision are required, and without either there is no citation at all. The other fields are
// optional and stay in the object as null, so a reader finds the same keys each time.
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
        // Cuts at 800 Unicode scalars, not bytes, so a Chinese character is not split. The blank
        // test looks at the cut part: an excerpt whose first 800 scalars are blank becomes null
        // even if text follows.
        std::string_view prefix = core::prefix_scalars(*s, 800);
        if (!core::is_blank(prefix)) excerpt = std::string(prefix);
    }
    c["excerpt"] = or_null(excerpt);
    c["source_missing"] = is_true(member(citation, "source_missing"));
    return c;
}

}  // namespace

std::optional<Json> live_event_to_workbench_event(std::string_view run_id, std::string_view session_id,
                                                  uint64_t run_epoch, std::string_view request_id,
                                                  std::string_view message_id, const LiveRunEvent& event) {
    // One branch for each kind of event that is shown; an event that matches none gives nullopt,
    // and there is nothing to send. message_id is used by the text branch only.
    if (auto* a = std::get_if<live::Activity>(&event)) {
        Json j = common("agent-activity", run_id, session_id, run_epoch, request_id);
        j["activity"] = activity_json(run_id, a->activity);
        return j;
    }
    if (auto* t = std::get_if<live::TextDelta>(&event)) {
        Json j = common("assistant-delta", run_id, session_id, run_epoch, request_id);
        j["messageId"] = message_id;
        j["text"] = t->text;
        return j;
    }
    if (auto* r = std::get_if<live::Reasoning>(&event)) {
        Json j = common("agent-activity", run_id, session_id, run_epoch, request_id);
        Json a = Json::object();
        // The id has no sequence, so all reasoning events of a run share one, such as
        // "r1:reasoning". The status stays "active" because this branch has no end to report.
        a["eventId"] = std::string(run_id) + ":reasoning";
        a["label"] = "深度推理中";
        a["detail"] = r->text;
        a["localOnlyDisplay"] = false;
        a["status"] = "active";
        a["source"] = "pi-native";
        j["activity"] = std::move(a);
        return j;
    }
    if (auto* x = std::get_if<live::ToolExecution>(&event)) {
        // The display is built from the record and compacted first; the tool name and call id are
        // written afterwards, so they hold whatever the compacting did.
        Json invocation = tool_display_to_json(compact_tool_display(build_tool_display(x->record)));
        invocation["tool"] = tool_display_name(x->record.tool_name);
        if (x->record.tool_call_id) invocation["tool_call_id"] = *x->record.tool_call_id;
        // The key is there only when a citation was found; it is not set to null.
        if (auto c = live_citation(x->record)) invocation["live_citation"] = std::move(*c);
        Json j = common("tool-state", run_id, session_id, run_epoch, request_id);
        j["invocation"] = std::move(invocation);
        return j;
    }
    if (auto* f = std::get_if<live::Failure>(&event)) {
        // A failure inside the stream is sent as a change of the run's state, not as an activity.
        Json j = common("run-state", run_id, session_id, run_epoch, request_id);
        j["state"] = "failed";
        j["error"] = failure_display_text(f->text);
        return j;
    }
    return std::nullopt;
}

}  // namespace qm::run_control
