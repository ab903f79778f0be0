// The live run projection: while a workbench run goes on, a small summary
// of the events it sent so far (the observed state, its activities, its tool
// calls and how much reasoning it streamed), kept in memory per run, so that
// a snapshot taken in the middle of the run shows more than the store has
// made durable. The bridge registers an entry when a run starts, routes the
// run's events through it and freezes it when the run ends; the snapshot
// reads the entries and drops those of finished runs; archiving a case, an
// AI workspace or a project evicts the entries kept under it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/sync.h"
#include "foundation/workbench_events/workbench_event.h"

namespace qm::workbench_events {

// One run's entry is named by all seven parts; texts compare byte for byte.
// The scope object is what owns the workspace's scope: the case, the AI
// workspace or the project. The request id of a workbench run is its run
// id, ":" and the epoch.
struct LiveProjectionKey {
    std::string data_space_id, workspace_id, scope_object_id, session_id, run_id, request_id;
    std::int64_t run_epoch = 0;
    auto operator<=>(const LiveProjectionKey&) const = default;
};

// The object a workspace's live entries are kept under, from the
// workspace's scope columns: the case of a 'case' workspace (a due-diligence
// project is one), the series of a 'case_series' one, and a 'standalone'
// (AI) workspace itself; none for another kind or a missing id.
std::optional<std::string> live_scope_object_id(std::string_view scope_kind, const std::optional<std::string>& case_id,
                                                const std::optional<std::string>& case_series_id,
                                                std::string_view workspace_id);

// The bounds of one run's summary and of the registry.
inline constexpr std::size_t kLiveActivityLimit = 128;
inline constexpr std::size_t kLiveToolCallLimit = 128;
inline constexpr std::size_t kLiveTextLimit = 240;  // characters of any text taken from an event
inline constexpr std::size_t kLiveOverlayByteLimit = 524'288;
inline constexpr std::size_t kLiveProjectionCapacity = 32;

// ---- the overlay the snapshot shows beside a session

struct LiveActivity {
    std::string event_id, label;
    std::optional<std::string> detail;  // null when absent
    bool local_only_display = false;
    std::string status, source;  // the activity's status and source texts
};

struct LiveToolCallArgs {
    std::optional<std::int64_t> iteration;
    std::optional<std::string> outcome, query, keyword, site, region, effect_level, fgmc, ftnum, url, law_name,
        article_number, from, to, as_of_date;
};

struct LiveToolCallReceipt {
    LiveToolCallArgs args;
    bool kb_hit = false;
    std::uint32_t credits_used = 0;
    bool success = false;
    std::optional<std::string> error_short;  // left out when absent
    std::int64_t started_at_ms = 0, finished_at_ms = 0;
};

struct LiveToolCall {
    std::string tool_call_id, tool, label;
    std::optional<std::string> summary;  // null when absent
    bool local_only_display = false;
    std::string status;
    std::optional<LiveToolCallReceipt> receipt;  // null when absent
};

struct WorkbenchLiveOverlay {
    bool authoritative = false;
    std::string run_id;
    std::int64_t run_epoch = 0;
    std::string request_id;
    WorkbenchRunState observed_state = WorkbenchRunState::running;
    std::uint64_t reasoning_char_count = 0;
    std::vector<LiveActivity> activities;
    std::vector<LiveToolCall> tool_calls;
    bool frozen = false, truncated = false;
};

// What the projection holds of one run.
struct LiveProjectionEntry {
    std::string run_id, request_id;
    std::int64_t run_epoch = 0;
    std::uint64_t reasoning_char_count = 0;  // saturates
    bool authoritative = false;              // nothing here sets it
    bool frozen = false;                     // the run ended: events change nothing
    bool truncated = false;                  // something was dropped at a limit
    WorkbenchRunState observed_state = WorkbenchRunState::running;
    std::vector<LiveActivity> activities;             // in order of first arrival
    std::map<std::string, LiveToolCall> tool_calls;   // by tool call id, byte order
};

// The entry as the snapshot shows it: the tool calls in the order of their ids.
WorkbenchLiveOverlay live_overlay_of(const LiveProjectionEntry& entry);
// Its JSON, keys in the snapshot's order.
Json live_overlay_json(const LiveProjectionEntry& entry);
// Whether the entry's overlay, written as the snapshot writes it, has at
// most kLiveOverlayByteLimit bytes.
bool overlay_fits(const LiveProjectionEntry& entry);
// The tool call an "invocation" of a "tool-state" event describes; none
// unless it is an object with the texts "tool_call_id" and "tool". Its label
// is the tool, its status "completed" or "failed" by its success flag, and
// it carries the call's receipt.
std::optional<LiveToolCall> parse_live_tool_call(const Json& invocation);

// ---- the registry

class WorkbenchLiveProjection {
public:
    // Holds a fresh entry for the key (state "running", nothing seen yet)
    // unless one exists; entries of the same run under another epoch go,
    // and at capacity the oldest registered entry makes room. False only
    // when the lock was left poisoned.
    bool register_entry(const LiveProjectionKey& key);
    // Marks the run's entry as ended; whether there was one.
    bool freeze_entry(const LiveProjectionKey& key);
    // Takes in one "workbench-event" payload of the keyed run: its
    // "run-state", "agent-activity" and "tool-state" events change the
    // entry by the projection's rules; anything else, an event of another
    // run or request, and an event for a missing or frozen entry change
    // nothing. A change that would take the overlay past its byte limit is
    // undone and only marks the entry truncated.
    void apply_event(const LiveProjectionKey& key, const Json& event);
    // A copy of the run's entry, taken under the lock.
    std::optional<LiveProjectionEntry> entry(const LiveProjectionKey& key) const;
    // Drops the run's entry; whether there was one.
    bool remove_entry(const LiveProjectionKey& key);
    std::size_t size() const;
    // Drops every entry of one scope object of a data space (compared byte
    // for byte) and its place in the registration order, under one lock; the
    // number removed, 0 when the lock was left poisoned.
    std::size_t evict_object(std::string_view data_space_id, std::string_view scope_object_id);

private:
    struct State {
        std::deque<LiveProjectionKey> age;  // registration order, oldest first
        std::map<LiveProjectionKey, LiveProjectionEntry> entries;
    };
    mutable core::PoisonableMutex<State> state_;
};

// Drops the live entries of a case file, an AI workspace or a project once
// it is archived, so that none of them is served from memory afterwards; the
// number removed.
std::size_t evict_live_projection_entries(WorkbenchLiveProjection& projection, std::string_view data_space_id,
                                          std::string_view scope_object_id);

// ---- the snapshot's read

// What the snapshot knows of one session and the latest run it shows.
struct LiveOverlaySession {
    std::string data_space_id, workspace_id;
    std::optional<std::string> scope_object_id;  // none: the caller cannot name it
    std::string session_id, run_id, request_id;
    std::int64_t run_epoch = 0;
    std::string shown_state;  // the run's state as the snapshot shows it ("running", "succeeded", ...)
};

// The overlay of the session's run while the run shows as live ("queued",
// "running", "pausing", "paused", "resuming"). For a run shown in any other
// state the entry is dropped (the run is over) and none is answered. None,
// and nothing dropped, when the scope object is missing, the snapshot's
// ids or the run are incomplete, or the request id is not the run id, ":"
// and the epoch.
std::optional<WorkbenchLiveOverlay> session_live_overlay(WorkbenchLiveProjection& projection,
                                                         const LiveOverlaySession& session);

}  // namespace qm::workbench_events

// ---- record declarations for the codec

namespace qm::core {

template <>
struct JsonRecord<workbench_events::LiveActivity> {
    using R = workbench_events::LiveActivity;
    static constexpr std::string_view name = "LiveActivity";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::event_id>("eventId"),
        json_field<&R::label>("label"),
        json_field<&R::detail>("detail"),
        json_field<&R::local_only_display>("localOnlyDisplay"),
        json_field<&R::status>("status"),
        json_field<&R::source>("source"),
    };
};
template <>
struct JsonRecord<workbench_events::LiveToolCallArgs> {
    using R = workbench_events::LiveToolCallArgs;
    static constexpr std::string_view name = "LiveToolCallArgs";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::iteration>("iteration", workbench_events::kOmitWhenAbsent),
        json_field<&R::outcome>("outcome", workbench_events::kOmitWhenAbsent),
        json_field<&R::query>("query", workbench_events::kOmitWhenAbsent),
        json_field<&R::keyword>("keyword", workbench_events::kOmitWhenAbsent),
        json_field<&R::site>("site", workbench_events::kOmitWhenAbsent),
        json_field<&R::region>("region", workbench_events::kOmitWhenAbsent),
        json_field<&R::effect_level>("effect_level", workbench_events::kOmitWhenAbsent),
        json_field<&R::fgmc>("fgmc", workbench_events::kOmitWhenAbsent),
        json_field<&R::ftnum>("ftnum", workbench_events::kOmitWhenAbsent),
        json_field<&R::url>("url", workbench_events::kOmitWhenAbsent),
        json_field<&R::law_name>("law_name", workbench_events::kOmitWhenAbsent),
        json_field<&R::article_number>("article_number", workbench_events::kOmitWhenAbsent),
        json_field<&R::from>("from", workbench_events::kOmitWhenAbsent),
        json_field<&R::to>("to", workbench_events::kOmitWhenAbsent),
        json_field<&R::as_of_date>("as_of_date", workbench_events::kOmitWhenAbsent),
    };
};
template <>
struct JsonRecord<workbench_events::LiveToolCallReceipt> {
    using R = workbench_events::LiveToolCallReceipt;
    static constexpr std::string_view name = "LiveToolCallReceipt";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::args>("args"),
        json_field<&R::kb_hit>("kb_hit"),
        json_field<&R::credits_used>("credits_used"),
        json_field<&R::success>("success"),
        json_field<&R::error_short>("error_short", workbench_events::kOmitWhenAbsent),
        json_field<&R::started_at_ms>("started_at_ms"),
        json_field<&R::finished_at_ms>("finished_at_ms"),
    };
};
template <>
struct JsonRecord<workbench_events::LiveToolCall> {
    using R = workbench_events::LiveToolCall;
    static constexpr std::string_view name = "LiveToolCall";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::tool_call_id>("toolCallId"),
        json_field<&R::tool>("tool"),
        json_field<&R::label>("label"),
        json_field<&R::summary>("summary"),
        json_field<&R::local_only_display>("localOnlyDisplay"),
        json_field<&R::status>("status"),
        json_field<&R::receipt>("receipt"),
    };
};
template <>
struct JsonRecord<workbench_events::WorkbenchLiveOverlay> {
    using R = workbench_events::WorkbenchLiveOverlay;
    static constexpr std::string_view name = "WorkbenchLiveOverlay";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::authoritative>("authoritative"),
        json_field<&R::run_id>("runId"),
        json_field<&R::run_epoch>("runEpoch"),
        json_field<&R::request_id>("requestId"),
        json_field<&R::observed_state>("observedState"),
        json_field<&R::reasoning_char_count>("reasoningCharCount"),
        json_field<&R::activities>("activities"),
        json_field<&R::tool_calls>("toolCalls"),
        json_field<&R::frozen>("frozen"),
        json_field<&R::truncated>("truncated"),
    };
};

}  // namespace qm::core
