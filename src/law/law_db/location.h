// Where the law database file lies: its status for the settings page, the
// default place, the stored setting, and the opening of a file for one
// request.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "law/law_db/connection.h"

namespace qm::law_db {

struct LawDbStatus {
    std::string state;  // "unconfigured", "available", "unavailable"
    std::optional<std::string> path;
    std::optional<std::string> corpus_version;
    std::optional<std::string> data_cutoff;
    std::optional<std::string> reason;
};
core::Json law_db_status_json(const LawDbStatus& status);

// Opens the trimmed path without the full-text check and closes it again.
LawDbStatus law_db_status(const std::optional<std::string>& path);
// ~/lexdepot/data/law_data.db, or none without a home folder.
std::optional<std::filesystem::path> default_law_db_path();
// `found` (a regular file at the default place) and its status.
core::Json detect_law_db();
// The stored `law_db_path`, or the settings' read error.
std::expected<std::optional<std::string>, std::string> load_law_db_path_setting();
// Sets or clears `law_db_path` under the settings lock.
std::expected<void, std::string> save_law_db_path_setting(const std::optional<std::string>& path);

// Opens a law database file for one request. The full-text verdict is kept
// per file identity (device, inode, size, modification time), so it is
// worked out once per version of the file, not per request.
std::expected<LawDbHandle, LawDbError> open_law_file(std::string_view path, const LawDbOptions& options = {});

}  // namespace qm::law_db
