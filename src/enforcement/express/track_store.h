// The courier track store: the parcels a user tracks outside any case, one
// JSON file per scope (data space, principal) in "courier-tracks" of the v5
// folder. The single store file of earlier versions is inherited once, by
// the first scope that claims it. Every load, change and save runs under
// the express track store lock.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "enforcement/express/errors.h"
#include "enforcement/express/records.h"

namespace qm::base {
struct V5Paths;
}
namespace qm::db {
class Pool;
}

namespace qm::express {

struct TrackRecord {
    std::string num;
    std::string com;
    std::string com_name;
    std::optional<std::string> case_track_id;
    std::optional<std::string> track_id;
    std::string phone;
    std::string state;
    std::string state_text;
    bool delivered = false;
    std::vector<TrackNode> nodes;
    std::string created_at;
    std::string last_polled_at;
    core::Json to_json() const;
};

struct TrackStore {
    std::filesystem::path store_file;
    std::filesystem::path legacy_file;
    std::filesystem::path marker_file;
    std::string owner_key;
    std::string data_space_id;
    std::string principal_id;
};

// Held around every load, change and save of a store.
std::mutex& express_track_store_lock();

std::expected<TrackStore, CourierCommandError> open_track_store(const base::V5Paths& paths, db::Pool& pool);
std::expected<TrackStore, std::string> derive_track_store_paths(const base::V5Paths& paths, std::string_view data_space_id,
                                                                std::string_view principal_id);
std::expected<std::vector<TrackRecord>, std::string> read_track_store_file(const std::filesystem::path& path);
std::expected<std::vector<TrackRecord>, std::string> load_track_store(const TrackStore& store);
std::expected<void, std::string> save_track_store(const TrackStore& store, const std::vector<TrackRecord>& records);
// Store records and the scope's case tracks, newest poll first; takes the lock itself.
std::expected<std::vector<TrackRecord>, std::string> list_scope_tracks(const TrackStore& store, db::Pool& pool);
core::Json track_tool_view(const TrackRecord& record);
core::Json track_list_json(const std::vector<TrackRecord>& records);

}  // namespace qm::express
