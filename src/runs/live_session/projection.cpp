// What the workbench screen follows while runs go on: the key and sink of a
// run's live projection, the context-usage event, and the history a turn
// resends.
#include "agent/agent_store/turn_helpers.h"
#include "runs/live_session/live_projection.h"
#include "foundation/workbench_events/workbench_event.h"

namespace qm::live_session {

// Gathers the small rules behind the live view of a run. An envelope is reduced to a context, the
// context and an epoch make a key, and registering, freezing and the projecting sink all derive
// that key the same way, so they address the same projection entry. Anything missing along that
// path ends as no key, and then the projection is left alone while events still reach the inner
// sink. The remaining functions stand apart: one shapes the usage event, and the label rules and
// the resend filter decide which earlier messages a turn carries.
std::optional<LiveProjectionContext> live_projection_context(const agent_store::AgentRunEnvelope& envelope,
                                                             std::string_view request_id) {
    const auto* ws = std::get_if<case_domain::WorkspaceScope>(&envelope.scope.value);
    // Only workspace scopes are projected; an external projection scope, for instance, ends here
    // without a context.
    if (!ws) return std::nullopt;
    LiveProjectionContext c;
    std::optional<std::string> object;
    // The owner's id goes in the argument position of its kind and the other position stays empty.
    // A standalone workspace passes neither, and its workspace id then serves as the object id.
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            c.data_space_id = s.data_space_id;
            c.workspace_id = s.workspace_id;
            if constexpr (std::is_same_v<S, case_domain::CaseWorkspaceScope>)
                object = workbench_events::live_scope_object_id("case", s.case_id, std::nullopt, s.workspace_id);
            else if constexpr (std::is_same_v<S, case_domain::CaseSeriesWorkspaceScope>)
                object = workbench_events::live_scope_object_id("case_series", std::nullopt, s.case_series_id,
                                                                s.workspace_id);
            else
                object = workbench_events::live_scope_object_id("standalone", std::nullopt, std::nullopt,
                                                                s.workspace_id);
        },
        ws->value);
    // An incomplete scope leaves the part empty, and the run without a key.
    c.scope_object_id = object.value_or("");
    c.session_id = envelope.session_id;
    c.run_id = envelope.run_id;
    c.request_id = std::string(request_id);
    return c;
}

// All six strings must be non-empty and the epoch at least 1. A context can therefore exist and
// still give no key, for example when its request id is empty.
std::optional<LiveProjectionKey> live_projection_key(const LiveProjectionContext& c, std::int64_t run_epoch) {
    if (run_epoch < 1) return std::nullopt;
    for (const std::string* part :
         {&c.data_space_id, &c.workspace_id, &c.scope_object_id, &c.session_id, &c.run_id, &c.request_id})
        if (part->empty()) return std::nullopt;
    return LiveProjectionKey{c.data_space_id, c.workspace_id, c.scope_object_id, c.session_id,
                             c.run_id,        c.request_id,   run_epoch};
}

bool register_live_projection_entry(WorkbenchLiveProjection& projection, const LiveProjectionContext& context,
                                    std::int64_t run_epoch) {
    // Without a key the call returns false before the projection is touched, so callers cannot
    // tell that case from a refusal by the projection itself.
    auto key = live_projection_key(context, run_epoch);
    return key && projection.register_entry(*key);
}

bool freeze_live_projection_entry(WorkbenchLiveProjection& projection, const LiveProjectionContext& context,
                                  std::int64_t run_epoch) {
    auto key = live_projection_key(context, run_epoch);
    return key && projection.freeze_entry(*key);
}

// The key is computed once here, so one sink serves one epoch; the next epoch needs a new sink.
// The projection may be null, but the inner sink must be set because `emit` calls it
// unconditionally.
ProjectingEventSink::ProjectingEventSink(std::shared_ptr<WorkbenchLiveProjection> projection,
                                         const LiveProjectionContext& context, std::int64_t run_epoch,
                                         std::shared_ptr<WorkbenchEventSink> inner)
    : projection_(std::move(projection)), key_(live_projection_key(context, run_epoch)), inner_(std::move(inner)) {}

std::expected<void, std::string> ProjectingEventSink::emit(const Json& event) {
    // The projection is a view of the events: whatever it makes of one, the
    // pages still get it.
    if (projection_ && key_) {
        try {
            projection_->apply_event(*key_, event);
        } catch (...) {
        }
    }
    // The caller gets the inner sink's answer alone. As the projection has been fed by now, it
    // already reflects an event that the inner sink goes on to refuse.
    return inner_->emit(event);
}

Json build_context_usage_event(std::string_view session_id, std::int64_t run_epoch, std::string_view request_id,
                               const SessionContextUsage& usage) {
    workbench_events::ContextUsageEvent e;
    e.session_id = std::string(session_id);
    // Before the first reported usage this stays unset and the event carries `usage` as null, with
    // the cumulative totals still present. The keys inside `usage` use underscores while those
    // inside the cumulative object are camel case; readers depend on both spellings.
    if (usage.last_usage)
        e.usage = Json{{"input_tokens", usage.last_usage->input_tokens},
                       {"output_tokens", usage.last_usage->output_tokens},
                       {"context_window", usage.last_usage->context_window}};
    e.run_epoch = run_epoch;
    e.request_id = std::string(request_id);
    e.cumulative_usage =
        Json{{"inputTokens", usage.cumulative_input_tokens}, {"outputTokens", usage.cumulative_output_tokens}};
    return workbench_events::workbench_event_json(e);
}

bool is_known_history_label(std::string_view label) {
    return label == kGeneralHistoryLabel || label == kExecutionHistoryLabel || label == kExecutionReportHistoryLabel;
}

// A report run replays nothing, and an execution run takes only messages labelled as execution, so
// an unlabelled message is left out. Every other run label replays all messages, whatever their
// own label.
bool history_label_replays(std::string_view run_label, const std::optional<std::string>& message_label) {
    if (run_label == kExecutionReportHistoryLabel) return false;
    if (run_label == kExecutionHistoryLabel) return message_label && *message_label == kExecutionHistoryLabel;
    return true;
}

// Written as an exclusion: a label that is not one of these two keeps the summary, just as it
// replays the full history above.
bool history_label_keeps_summary(std::string_view run_label) {
    return run_label != kExecutionHistoryLabel && run_label != kExecutionReportHistoryLabel;
}

// Edits the history in place. With "A" followed by " A" from the user, the later one survives, so
// entries are compared without their outer spaces but kept as written.
void dedupe_resend_history(std::vector<agent_run::HistoryEntry>& history, std::optional<std::string_view> current_input) {
    std::vector<agent_store::HistoryItem> items;
    items.reserve(history.size());
    for (const auto& h : history) items.push_back({h.role, h.content});
    const auto keep = agent_store::resend_history_mask(items, current_input);
    std::size_t i = 0;
    // The mask is by position, one answer per entry in the original order. The counter is captured
    // by reference so that it advances across the whole pass even if the algorithm copies the
    // predicate.
    std::erase_if(history, [&](const agent_run::HistoryEntry&) { return !keep[i++]; });
}

}  // namespace qm::live_session
