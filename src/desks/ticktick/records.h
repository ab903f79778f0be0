// The records read from the TickTick Open API and the connection store's
// own records. Every record is a JSON object read strictly: a repeated key,
// a null where a plain value belongs, a fraction where an integer belongs
// or a missing required key makes the whole text unreadable; unknown keys
// are ignored (and dropped when a stored record is written back).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/settings/v5_settings.h"

namespace qm::ticktick {

using OptText = std::optional<std::string>;

struct RemoteProject {
    std::string id;
    std::string name;
    bool operator==(const RemoteProject&) const = default;
};

// One task as TickTick returns it. Status 0 open, 2 completed, -1
// cancelled; any other value is kept as it came.
struct RemoteTask {
    std::string id;
    OptText project_id;
    std::string title;
    std::int64_t status = 0;
    OptText due_date;
    OptText start_date;
    OptText modified_time;
    OptText etag;
    OptText content;
    std::optional<std::vector<std::string>> tags;
    OptText time_zone;
    OptText completed_time;
    bool operator==(const RemoteTask&) const = default;
};

struct ProjectData {
    std::vector<RemoteTask> tasks;
    bool operator==(const ProjectData&) const = default;
};

struct TickTickConfig {
    std::string api_base;  // filled with the default service's base on load
    OptText project_id;
    OptText project_name;
    bool auto_sync = true;
    bool operator==(const TickTickConfig&) const = default;
};

// The user's credentials, in clear only in memory: the store seals them.
struct TickTickTokens {
    OptText access_token;
    OptText refresh_token;
    std::int64_t expires_at_ms = 0;
    bool operator==(const TickTickTokens&) const = default;
};

// A mirrored task is the same record the settings file keeps for it.
using MirrorItem = settings::V5TickTickMirrorItem;

// The whole connection store.
struct TickTickState {
    TickTickConfig config;
    TickTickTokens tokens;
    std::int64_t sync_enabled_at_ms = 0;
    bool baseline_captured = false;
    std::vector<std::string> baseline_ids;
    std::int64_t last_sync_ms = 0;
    OptText last_error;
    std::vector<MirrorItem> items;
    bool operator==(const TickTickState&) const = default;
};

// Readers of reply bodies; the error is the JSON reader's description.
std::expected<RemoteProject, std::string> read_remote_project(std::string_view body);
std::expected<std::vector<RemoteProject>, std::string> read_remote_projects(std::string_view body);
std::expected<ProjectData, std::string> read_project_data(std::string_view body);
std::expected<RemoteTask, std::string> read_remote_task(std::string_view body);
std::expected<std::vector<RemoteTask>, std::string> read_remote_tasks(std::string_view body);

// The store's text. `default_api_base` fills an absent `apiBase`.
std::expected<TickTickState, std::string> read_ticktick_state_text(std::string_view text,
                                                                    std::string_view default_api_base);
// A mirror entry as the front end receives it: the stored object, all
// nine keys.
std::string mirror_item_json_text(const MirrorItem& item);

// Indented by two blanks, every key in its order, Chinese written as itself.
std::string write_ticktick_state_text(const TickTickState& state);

}  // namespace qm::ticktick
