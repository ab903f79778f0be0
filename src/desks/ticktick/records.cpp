/*
 * Maps TickTick reply bodies and the stored connection state between JSON text and C++ records.
 * Each JsonRecord specialization is a table tying members to their keys, and the codec reads and
 * writes by these tables. The read functions go through read_into, which parses the text, refuses
 * repeated keys anywhere in it and then decodes over a seed value. A failure at any of these
 * stages comes back as the JSON error's text instead of a record.
 */
#include "desks/ticktick/records.h"

#include <set>

#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"

namespace qm::core {

using ticktick::MirrorItem;
using ticktick::ProjectData;
using ticktick::RemoteProject;
using ticktick::RemoteTask;
using ticktick::TickTickConfig;
using ticktick::TickTickState;
using ticktick::TickTickTokens;

// Objects only: a record given as an array is as unreadable as any other
// wrong type.
inline constexpr JsonRecordPolicy kObjectsOnly{.accept_array = false};
// Lets a key be absent: the member then keeps the value it had before decoding, be it the struct's
// initializer or a seed put in by the caller.
inline constexpr JsonFieldOptions kDefault{.use_default = true};

template <>
struct JsonRecord<RemoteProject> {
    static constexpr std::string_view name = "RemoteProject";
    static constexpr JsonRecordPolicy policy = kObjectsOnly;
    static constexpr JsonFieldInfo fields[] = {
        json_field<&RemoteProject::id>("id"),
        json_field<&RemoteProject::name>("name", kDefault),
    };
};

// A task without an id is refused. An absent status stays at the initializer 0, which means open.
// The optional members carry no default flag because their type already has an empty state.
template <>
struct JsonRecord<RemoteTask> {
    static constexpr std::string_view name = "RemoteTask";
    static constexpr JsonRecordPolicy policy = kObjectsOnly;
    static constexpr JsonFieldInfo fields[] = {
        json_field<&RemoteTask::id>("id"),
        json_field<&RemoteTask::project_id>("projectId"),
        json_field<&RemoteTask::title>("title", kDefault),
        json_field<&RemoteTask::status>("status", kDefault),
        json_field<&RemoteTask::due_date>("dueDate"),
        json_field<&RemoteTask::start_date>("startDate"),
        json_field<&RemoteTask::modified_time>("modifiedTime"),
        json_field<&RemoteTask::etag>("etag"),
        json_field<&RemoteTask::content>("content"),
        json_field<&RemoteTask::tags>("tags"),
        json_field<&RemoteTask::time_zone>("timeZone"),
        json_field<&RemoteTask::completed_time>("completedTime"),
    };
};

template <>
struct JsonRecord<ProjectData> {
    static constexpr std::string_view name = "ProjectData";
    static constexpr JsonRecordPolicy policy = kObjectsOnly;
    static constexpr JsonFieldInfo fields[] = {
        json_field<&ProjectData::tasks>("tasks", kDefault),
    };
};

// An absent autoSync leaves the struct's true, so a stored text without that key counts as
// switched on.
template <>
struct JsonRecord<TickTickConfig> {
    static constexpr std::string_view name = "TickTickConfig";
    static constexpr JsonRecordPolicy policy = kObjectsOnly;
    static constexpr JsonFieldInfo fields[] = {
        json_field<&TickTickConfig::api_base>("apiBase", kDefault),
        json_field<&TickTickConfig::project_id>("projectId"),
        json_field<&TickTickConfig::project_name>("projectName"),
        json_field<&TickTickConfig::auto_sync>("autoSync", kDefault),
    };
};

template <>
struct JsonRecord<TickTickTokens> {
    static constexpr std::string_view name = "TickTickTokens";
    static constexpr JsonRecordPolicy policy = kObjectsOnly;
    static constexpr JsonFieldInfo fields[] = {
        json_field<&TickTickTokens::access_token>("accessToken"),
        json_field<&TickTickTokens::refresh_token>("refreshToken"),
        json_field<&TickTickTokens::expires_at_ms>("expiresAtMs", kDefault),
    };
};

// One table serves both the stored state and mirror_item_json_text, so renaming a key here changes
// the saved text and what the front end receives at once.
template <>
struct JsonRecord<MirrorItem> {
    static constexpr std::string_view name = "MirrorItem";
    static constexpr JsonRecordPolicy policy = kObjectsOnly;
    static constexpr JsonFieldInfo fields[] = {
        json_field<&MirrorItem::id>("id"),
        json_field<&MirrorItem::ticktick_id>("ticktickId"),
        json_field<&MirrorItem::title>("title"),
        json_field<&MirrorItem::done>("done", kDefault),
        json_field<&MirrorItem::due>("due"),
        json_field<&MirrorItem::created_at_ms>("createdAtMs"),
        json_field<&MirrorItem::updated_at_ms>("updatedAtMs"),
        json_field<&MirrorItem::deleted>("deleted", kDefault),
        json_field<&MirrorItem::dirty>("dirty", kDefault),
    };
};

template <>
struct JsonRecord<TickTickState> {
    static constexpr std::string_view name = "TickTickState";
    static constexpr JsonRecordPolicy policy = kObjectsOnly;
    static constexpr JsonFieldInfo fields[] = {
        json_field<&TickTickState::config>("config", kDefault),
        json_field<&TickTickState::tokens>("tokens", kDefault),
        json_field<&TickTickState::sync_enabled_at_ms>("syncEnabledAtMs", kDefault),
        json_field<&TickTickState::baseline_captured>("baselineCaptured", kDefault),
        json_field<&TickTickState::baseline_ids>("baselineIds", kDefault),
        json_field<&TickTickState::last_sync_ms>("lastSyncMs", kDefault),
        json_field<&TickTickState::last_error>("lastError"),
        json_field<&TickTickState::items>("items", kDefault),
    };
};

}  // namespace qm::core

namespace qm::ticktick {

namespace {

// The codec refuses a listed key named twice; an unlisted one named twice
// makes the text just as unreadable.
std::optional<core::JsonError> repeated_key(const core::JsonDecoder& d, const core::Json& v) {
    if (v.is_object()) {
        // One set per object, so sibling objects may share a key. In {"a":{"k":1},"b":{"k":2}}
        // nothing repeats, while {"a":{"k":1,"k":2}} fails in the nested call at the second k.
        std::set<std::string_view> keys;
        for (const auto& [key, member] : core::json_object_members(v)) {
            if (!keys.insert(key).second) return d.duplicate_field(key, member);
            if (auto e = repeated_key(d, member)) return e;
        }
    } else if (v.is_array()) {
        // Arrays have no keys of their own, but an object inside one may repeat a key.
        for (const auto& item : v) {
            if (auto e = repeated_key(d, item)) return e;
        }
    }
    return std::nullopt;
}

// Takes the seed by value and decodes over it, so what the text leaves out stays as the seed had
// it. On failure the partly filled copy is dropped and the caller gets the error text alone.
template <class T>
std::expected<T, std::string> read_into(std::string_view text, T out) {
    auto parsed = core::parse_json_for_decoding(text);
    if (!parsed) return std::unexpected(parsed.error().text());
    core::JsonDecoder d(*parsed);
    // Walks the whole tree before decoding, because the codec's own check covers listed keys and
    // would pass over a repeated unknown one.
    if (auto e = repeated_key(d, parsed->value)) return std::unexpected(e->text());
    if (auto r = core::decode_json_into(d, parsed->value, out); !r) return std::unexpected(r.error().text());
    return out;
}

}  // namespace

std::expected<RemoteProject, std::string> read_remote_project(std::string_view body) {
    return read_into(body, RemoteProject{});
}
// The outer array is the list itself; kObjectsOnly still applies to each element.
std::expected<std::vector<RemoteProject>, std::string> read_remote_projects(std::string_view body) {
    return read_into(body, std::vector<RemoteProject>{});
}
std::expected<ProjectData, std::string> read_project_data(std::string_view body) {
    return read_into(body, ProjectData{});
}
std::expected<RemoteTask, std::string> read_remote_task(std::string_view body) {
    return read_into(body, RemoteTask{});
}
std::expected<std::vector<RemoteTask>, std::string> read_remote_tasks(std::string_view body) {
    return read_into(body, std::vector<RemoteTask>{});
}

// The address is seeded before decoding. This works because config and apiBase both carry
// kDefault: with either key absent the seed survives, and a present apiBase replaces it.
std::expected<TickTickState, std::string> read_ticktick_state_text(std::string_view text,
                                                                    std::string_view default_api_base) {
    TickTickState fresh;
    fresh.config.api_base = std::string(default_api_base);
    return read_into(text, std::move(fresh));
}

std::string mirror_item_json_text(const MirrorItem& item) { return core::encode_json_text(item); }

std::string write_ticktick_state_text(const TickTickState& state) {
    return core::to_json_text_pretty(core::encode_json(state));
}

}  // namespace qm::ticktick
