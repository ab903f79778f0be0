// The live run projection: the rules by which a run's events change its
// entry, the bounds of an entry, and the registry's lock.
#include "foundation/workbench_events/live_projection.h"

#include <algorithm>
#include <limits>

#include "foundation/core/json_number.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"

namespace qm::workbench_events {
namespace {

// Folds the events of a run into a bounded in-memory entry and hands out copies of it as an
// overlay. apply_event filters by kind and run ids before it takes the lock; apply_kind then
// routes the event, and overlay_fits decides whether the result stays. The entries and their
// registration order sit behind one mutex and must change together. A run has to be registered
// before its events count, and after freeze_entry they no longer do. session_live_overlay reads an
// entry, or removes it once the run no longer shows as live.
std::string cut(std::string_view text) { return std::string(core::prefix_scalars(text, kLiveTextLimit)); }
std::optional<std::string> cut_optional(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return cut(*text);
}

// A text of the invocation, trimmed and cut; an empty one is absent.
std::optional<std::string> invocation_text(const Json& object, std::string_view key) {
    const Json* v = core::json_member(object, key);
    // A value of another type counts as absent too: a number under "query" is dropped, not turned
    // into text.
    if (!v || !v->is_string()) return std::nullopt;
    // Trimmed before the cut, so that leading blanks do not use up the character limit.
    std::string_view t = core::trim_unicode_whitespace(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return cut(t);
}

// Only a JSON true counts; a missing key, the number 1 and the text "true" all read as false.
bool invocation_flag(const Json& object, std::string_view key) {
    const Json* v = core::json_member(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

// A missing key and a value that does not convert both read as 0, so a time of 0 can also mean
// that none was given.
std::int64_t invocation_integer(const Json& object, std::string_view key) {
    const Json* v = core::json_member(object, key);
    if (!v) return 0;
    return core::json_int64(*v).value_or(0);
}

// Copies only the keys named here, so other arguments of a call never reach the entry. Missing or
// non-object args give a result with every field absent.
LiveToolCallArgs invocation_args(const Json* args) {
    LiveToolCallArgs a;
    if (!args || !args->is_object()) return a;
    if (const Json* it = core::json_member(*args, "iteration")) {
        // A negative count is left absent rather than clamped: 0 is kept, -1 is not.
        if (const auto n = core::json_int64(*it); n && *n >= 0) a.iteration = *n;
    }
    a.outcome = invocation_text(*args, "outcome");
    a.query = invocation_text(*args, "query");
    a.keyword = invocation_text(*args, "keyword");
    a.site = invocation_text(*args, "site");
    a.region = invocation_text(*args, "region");
    a.effect_level = invocation_text(*args, "effect_level");
    a.fgmc = invocation_text(*args, "fgmc");
    a.ftnum = invocation_text(*args, "ftnum");
    a.url = invocation_text(*args, "url");
    a.law_name = invocation_text(*args, "law_name");
    a.article_number = invocation_text(*args, "article_number");
    a.from = invocation_text(*args, "from");
    a.to = invocation_text(*args, "to");
    a.as_of_date = invocation_text(*args, "as_of_date");
    return a;
}

// Takes the text from the codec, so the entry spells a status or source as the JSON does. The enum
// must encode as a JSON string.
template <class E>
std::string enum_text(E value) {
    return core::encode_json(value).template get<std::string>();
}

// The event's keys must be those of the entry's run: its session, epoch
// and a request id that is the run id, ":" and that epoch.
bool event_of_run(const LiveProjectionKey& key, const Json& event) {
    const Json* run = core::json_member(event, "runId");
    const Json* session = core::json_member(event, "sessionId");
    const Json* epoch = core::json_member(event, "runEpoch");
    const Json* request = core::json_member(event, "requestId");
    if (!run || !run->is_string() || !session || !session->is_string() || !request || !request->is_string() ||
        !epoch)
        return false;
    const auto fitting_epoch = core::json_int64(*epoch);
    if (!fitting_epoch) return false;
    const std::int64_t run_epoch = *fitting_epoch;
    const std::string& run_id = run->get_ref<const std::string&>();
    const std::string& request_id = request->get_ref<const std::string&>();
    // The event must first agree with itself: run "r1" in epoch 2 needs the request id "r1:2".
    // Only then is it compared with the key.
    if (request_id != run_id + ":" + std::to_string(run_epoch)) return false;
    return run_id == key.run_id && session->get_ref<const std::string&>() == key.session_id &&
           run_epoch == key.run_epoch && request_id == key.request_id;
}

// Sorts an activity into one of three places: reasoning adds to a counter, an activity without a
// tool call id goes to the list, and one with an id updates that call in the map.
void apply_activity(LiveProjectionEntry& entry, const WorkbenchActivity& a) {
    // Only the length of reasoning is kept, never its text. The suffix is itself 10 characters
    // long, so an id that is nothing but ":reasoning" counts as well.
    if (core::count_scalars(a.event_id) >= 10 && a.event_id.ends_with(":reasoning")) {
        if (a.detail) {
            const std::uint64_t n = core::count_scalars(*a.detail);
            const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
            // Compared before adding, because an unsigned sum would wrap: with the counter at max
            // - 3 and n = 5, max - 5 is smaller than the counter, so it stays at max.
            entry.reasoning_char_count = entry.reasoning_char_count > max - n ? max : entry.reasoning_char_count + n;
        }
        return;
    }
    const std::string status = enum_text(a.status);
    if (!a.tool_call_id) {
        LiveActivity live{cut(a.event_id), cut(a.label), cut_optional(a.detail), a.local_only_display, status,
                          enum_text(a.source)};
        // Compares the ids after the cut, as they are stored.
        auto same = std::find_if(entry.activities.begin(), entry.activities.end(),
                                 [&](const LiveActivity& x) { return x.event_id == live.event_id; });
        // An update takes the old one's position, and it still goes through when the list is full;
        // only a new id is turned away then.
        if (same != entry.activities.end()) {
            *same = std::move(live);
        } else if (entry.activities.size() >= kLiveActivityLimit) {
            entry.truncated = true;
        } else {
            entry.activities.push_back(std::move(live));
        }
        return;
    }
    auto it = entry.tool_calls.find(*a.tool_call_id);
    // The activity may arrive before the tool's result, so the call is created here without a
    // receipt; apply_tool_state adds that later.
    if (it == entry.tool_calls.end()) {
        if (entry.tool_calls.size() >= kLiveToolCallLimit) {
            entry.truncated = true;
            return;
        }
        LiveToolCall call;
        call.tool_call_id = *a.tool_call_id;
        call.tool = a.tool && !a.tool->empty() ? cut(*a.tool) : std::string("unknown_tool");
        it = entry.tool_calls.emplace(*a.tool_call_id, std::move(call)).first;
    }
    // An existing call keeps the tool it was first seen with.
    LiveToolCall& call = it->second;
    // The latest activity wins, so one without a detail clears an earlier summary. The receipt is
    // left as it is.
    call.label = cut(a.label);
    call.summary = cut_optional(a.detail);
    call.local_only_display = a.local_only_display;
    call.status = status;
}

void apply_tool_state(LiveProjectionEntry& entry, const Json& invocation) {
    // An invocation that does not parse leaves the entry unchanged.
    auto parsed = parse_live_tool_call(invocation);
    if (!parsed) return;
    auto it = entry.tool_calls.find(parsed->tool_call_id);
    if (it == entry.tool_calls.end()) {
        if (entry.tool_calls.size() >= kLiveToolCallLimit) {
            entry.truncated = true;
            return;
        }
        // The pair builds its key before its value, so the id is copied before the call is moved
        // from.
        entry.tool_calls.emplace(parsed->tool_call_id, std::move(*parsed));
        return;
    }
    // A call is never renamed: another tool under a known id is dropped.
    if (it->second.tool != parsed->tool) {
        entry.truncated = true;
        return;
    }
    // Only the status and receipt are taken over; the label and summary set by an activity are
    // better than the parsed label, which merely repeats the tool.
    it->second.status = std::move(parsed->status);
    it->second.receipt = std::move(parsed->receipt);
}

// The entry's change by one event; false when the event is not one of the
// kinds the projection keeps.
bool apply_kind(LiveProjectionEntry& entry, std::string_view kind, const Json& event) {
    // Each false below is returned before the entry is touched. apply_event relies on that, since
    // it then leaves without putting its copy back.
    if (kind == "run-state") {
        const Json* state = core::json_member(event, "state");
        if (!state || !state->is_string()) return false;
        auto parsed = parse_run_state(state->get_ref<const std::string&>());
        if (!parsed) return false;
        entry.observed_state = *parsed;
        return true;
    }
    if (kind == "agent-activity") {
        const Json* activity = core::json_member(event, "activity");
        if (!activity) return false;
        auto decoded = core::decode_json<WorkbenchActivity>(*activity);
        if (!decoded) return false;
        apply_activity(entry, *decoded);
        return true;
    }
    if (kind == "tool-state") {
        const Json* invocation = core::json_member(event, "invocation");
        if (!invocation) return false;
        apply_tool_state(entry, *invocation);
        return true;
    }
    return false;
}

// Any text not listed, an unknown one included, counts as over and makes session_live_overlay
// remove the entry.
bool live_shown_state(std::string_view state) {
    return state == "queued" || state == "running" || state == "pausing" || state == "paused" || state == "resuming";
}

}  // namespace

std::optional<std::string> live_scope_object_id(std::string_view scope_kind, const std::optional<std::string>& case_id,
                                                const std::optional<std::string>& case_series_id,
                                                std::string_view workspace_id) {
    std::optional<std::string> id;
    if (scope_kind == "case") id = case_id;
    else if (scope_kind == "case_series") id = case_series_id;
    else if (scope_kind == "standalone") id = std::string(workspace_id);
    // An empty id is treated like a missing one, since session_live_overlay refuses an empty scope
    // object anyway.
    if (!id || id->empty()) return std::nullopt;
    return id;
}

// Copies everything, so the overlay stays valid after the entry changes or goes.
WorkbenchLiveOverlay live_overlay_of(const LiveProjectionEntry& entry) {
    WorkbenchLiveOverlay o;
    o.authoritative = entry.authoritative;
    o.run_id = entry.run_id;
    o.run_epoch = entry.run_epoch;
    o.request_id = entry.request_id;
    o.observed_state = entry.observed_state;
    o.reasoning_char_count = entry.reasoning_char_count;
    o.activities = entry.activities;
    o.tool_calls.reserve(entry.tool_calls.size());
    for (const auto& [id, call] : entry.tool_calls) o.tool_calls.push_back(call);
    o.frozen = entry.frozen;
    o.truncated = entry.truncated;
    return o;
}

Json live_overlay_json(const LiveProjectionEntry& entry) { return core::encode_json(live_overlay_of(entry)); }

// Encodes the whole overlay to measure it, because the other limits do not bound its bytes: 128
// calls with 14 argument texts of 240 characters make 430,080 characters, which at three bytes
// each are 1,290,240 bytes.
bool overlay_fits(const LiveProjectionEntry& entry) {
    return core::to_json_text(live_overlay_json(entry)).size() <= kLiveOverlayByteLimit;
}

std::optional<LiveToolCall> parse_live_tool_call(const Json& invocation) {
    if (!invocation.is_object()) return std::nullopt;
    auto id = invocation_text(invocation, "tool_call_id");
    auto tool = invocation_text(invocation, "tool");
    if (!id || !tool) return std::nullopt;
    LiveToolCall call;
    call.tool_call_id = std::move(*id);
    call.tool = std::move(*tool);
    // Stands in until an activity brings a real label; apply_tool_state uses it only when the call
    // is new.
    call.label = call.tool;
    LiveToolCallReceipt r;
    r.args = invocation_args(core::json_member(invocation, "args"));
    r.kb_hit = invocation_flag(invocation, "kb_hit");
    // Credits outside 0 to 4,294,967,295, or not an integer, stay 0. Signed and unsigned values
    // are tested apart, because -1 read as unsigned would become a huge number.
    if (const Json* c = core::json_member(invocation, "credits_used"); c && c->is_number_integer()) {
        if (c->is_number_unsigned() ? c->get<std::uint64_t>() <= 0xFFFF'FFFFull
                                    : (c->get<std::int64_t>() >= 0 && c->get<std::int64_t>() <= 0xFFFF'FFFFll))
            r.credits_used = static_cast<std::uint32_t>(c->get<std::uint64_t>());
    }
    r.success = invocation_flag(invocation, "success");
    r.error_short = invocation_text(invocation, "error_short");
    r.started_at_ms = invocation_integer(invocation, "started_at_ms");
    r.finished_at_ms = invocation_integer(invocation, "finished_at_ms");
    // A missing success flag reads as false, so such a call shows as "failed".
    call.status = r.success ? "completed" : "failed";
    call.receipt = std::move(r);
    return call;
}

bool WorkbenchLiveProjection::register_entry(const LiveProjectionKey& key) {
    auto g = state_.lock();
    if (!g) return false;
    State& s = **g;
    // A new epoch of a run replaces what its older epochs left.
    std::erase_if(s.entries, [&](const auto& kv) {
        // The request id is not compared, because it contains the epoch and so differs between the
        // very entries sought here. Higher epochs go as well as lower ones.
        const LiveProjectionKey& k = kv.first;
        return k.data_space_id == key.data_space_id && k.workspace_id == key.workspace_id &&
               k.scope_object_id == key.scope_object_id && k.session_id == key.session_id && k.run_id == key.run_id &&
               k.run_epoch != key.run_epoch;
    });
    // The order must not name keys that are gone: erasing such a front key below would free no
    // room, and the map would grow past its capacity.
    std::erase_if(s.age, [&](const LiveProjectionKey& k) { return !s.entries.contains(k); });
    // Registering again resets nothing: the entry keeps its content and its age, and a frozen one
    // stays frozen.
    if (s.entries.contains(key)) return true;
    // With 32 entries held, the one registered longest ago leaves, even if its run goes on. Events
    // and reads do not renew an entry's age.
    if (s.entries.size() >= kLiveProjectionCapacity && !s.age.empty()) {
        s.entries.erase(s.age.front());
        s.age.pop_front();
    }
    s.age.push_back(key);
    LiveProjectionEntry e;
    e.run_id = key.run_id;
    e.request_id = key.request_id;
    e.run_epoch = key.run_epoch;
    s.entries.emplace(key, std::move(e));
    return true;
}

bool WorkbenchLiveProjection::freeze_entry(const LiveProjectionKey& key) {
    auto g = state_.lock();
    if (!g) return false;
    auto it = (*g)->entries.find(key);
    if (it == (*g)->entries.end()) return false;
    // The entry stays readable; only apply_event looks at this flag to refuse changes.
    it->second.frozen = true;
    return true;
}

void WorkbenchLiveProjection::apply_event(const LiveProjectionKey& key, const Json& event) {
    const Json* kind = core::json_member(event, "kind");
    if (!kind || !kind->is_string()) return;
    const std::string& k = kind->get_ref<const std::string&>();
    // Kind and run ids are checked before locking, so events that cannot matter never wait for the
    // registry.
    if (k != "run-state" && k != "agent-activity" && k != "tool-state") return;
    if (!event_of_run(key, event)) return;
    auto g = state_.lock();
    if (!g) return;
    auto it = (*g)->entries.find(key);
    if (it == (*g)->entries.end() || it->second.frozen) return;
    LiveProjectionEntry& entry = it->second;
    // The size is checked under the same lock, so no reader ever sees an
    // overlay past its limit.
    LiveProjectionEntry before = entry;
    if (!apply_kind(entry, k, event)) return;
    // The previous entry comes back whole, and the flag is set after that because the copy carries
    // the old one. Writing true instead of false makes the text a byte shorter, so the mark cannot
    // itself break the limit.
    if (!overlay_fits(entry)) {
        entry = std::move(before);
        entry.truncated = true;
    }
}

std::optional<LiveProjectionEntry> WorkbenchLiveProjection::entry(const LiveProjectionKey& key) const {
    auto g = state_.lock();
    if (!g) return std::nullopt;
    auto it = (*g)->entries.find(key);
    if (it == (*g)->entries.end()) return std::nullopt;
    return it->second;
}

bool WorkbenchLiveProjection::remove_entry(const LiveProjectionKey& key) {
    auto g = state_.lock();
    if (!g) return false;
    // The place in the order goes together with the entry, or it would later be taken for the
    // oldest one.
    std::erase_if((*g)->age, [&](const LiveProjectionKey& k) { return k == key; });
    return (*g)->entries.erase(key) == 1;
}

std::size_t WorkbenchLiveProjection::size() const {
    auto g = state_.lock();
    // 0 can mean an empty registry or a poisoned lock.
    return g ? (*g)->entries.size() : 0;
}

std::size_t WorkbenchLiveProjection::evict_object(std::string_view data_space_id, std::string_view scope_object_id) {
    // Under one lock, so a reader sees all of the object's entries or none.
    auto g = state_.lock();
    if (!g) return 0;
    State& s = **g;
    const std::size_t before = s.entries.size();
    std::erase_if(s.entries, [&](const auto& kv) {
        // Workspace, session and run are not compared, so all of the object's runs go, frozen or
        // not.
        return kv.first.data_space_id == data_space_id && kv.first.scope_object_id == scope_object_id;
    });
    std::erase_if(s.age, [&](const LiveProjectionKey& k) { return !s.entries.contains(k); });
    return before - s.entries.size();
}

std::size_t evict_live_projection_entries(WorkbenchLiveProjection& projection, std::string_view data_space_id,
                                          std::string_view scope_object_id) {
    return projection.evict_object(data_space_id, scope_object_id);
}

std::optional<WorkbenchLiveOverlay> session_live_overlay(WorkbenchLiveProjection& projection,
                                                         const LiveOverlaySession& session) {
    // These checks come before the removal below, so that an incomplete session cannot drop an
    // entry.
    if (!session.scope_object_id || session.scope_object_id->empty()) return std::nullopt;
    if (session.data_space_id.empty() || session.workspace_id.empty() || session.session_id.empty() ||
        session.run_id.empty() || session.run_epoch <= 0 ||
        session.request_id != session.run_id + ":" + std::to_string(session.run_epoch))
        return std::nullopt;
    // The values are matched by position, so they must follow the member order of
    // LiveProjectionKey; two swapped texts would still compile and simply find no entry.
    const LiveProjectionKey key{session.data_space_id, session.workspace_id, *session.scope_object_id,
                                session.session_id,    session.run_id,       session.request_id,
                                session.run_epoch};
    if (!live_shown_state(session.shown_state)) {
        // The run is over: its entry is not shown again.
        projection.remove_entry(key);
        return std::nullopt;
    }
    auto entry = projection.entry(key);
    // A live run can lack an entry, for example when newer registrations pushed it out.
    if (!entry) return std::nullopt;
    return live_overlay_of(*entry);
}

}  // namespace qm::workbench_events
