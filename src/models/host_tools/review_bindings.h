// Which version of each Word file a session may revise: the files the lawyer
// referenced in a message are remembered with the hash of the version they
// saw ('ready'); an output of a revision is reserved ('pending') before its
// file exists and confirmed only after its bytes were read back, so an
// interrupted write never passes for a finished one. Rows go only with
// their session.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::db {
class V5Database;
}

namespace qm::host_tools {

// A file the lawyer referenced in a message, and the hash of the version
// they saw.
struct ReviewBinding {
    std::string path, file_hash;
};

inline constexpr std::size_t kMaxReviewBindings = 50;
inline constexpr std::string_view kPendingReviewProtection = "这个文件有未完成的审阅保护，请核对文件并新建会话。";

// The path as bound into every statement on the table.
std::expected<std::string, std::string> review_path_text(const std::filesystem::path& path);

std::expected<bool, std::string> review_binding_exists(const db::V5Database& database, std::string_view session_id,
                                                       std::string_view data_space_id,
                                                       const std::filesystem::path& path);

struct BoundVersion {
    std::string file_hash;
    std::string state;
};
// The row of a path, none when the path was never bound in the session.
std::expected<std::optional<BoundVersion>, std::string> bound_version(const db::V5Database& database,
                                                                      std::string_view session_id,
                                                                      std::string_view data_space_id,
                                                                      const std::filesystem::path& path);

// Registers accepted bindings as the session's 'ready' versions, in one
// transaction; a path with an unfinished protection refuses the message.
std::expected<void, std::string> register_review_bindings(const db::V5Database& database, std::string_view session_id,
                                                          std::string_view data_space_id,
                                                          const std::vector<ReviewBinding>& bindings);

// Reserves an output ('pending') and confirms it ('ready') after read-back;
// each a compare-and-set that must change exactly one row.
std::expected<void, std::string> reserve_review_output(const db::V5Database& database, std::string_view session_id,
                                                       std::string_view data_space_id, const std::string& output_path,
                                                       std::string_view output_hash, const std::string& source_path);
std::expected<void, std::string> confirm_review_output(const db::V5Database& database, std::string_view session_id,
                                                       std::string_view data_space_id, const std::string& output_path,
                                                       std::string_view output_hash);

}  // namespace qm::host_tools

namespace qm::independent_pi {
using host_tools::bound_version;
using host_tools::BoundVersion;
using host_tools::confirm_review_output;
using host_tools::kMaxReviewBindings;
using host_tools::kPendingReviewProtection;
using host_tools::register_review_bindings;
using host_tools::reserve_review_output;
using host_tools::review_binding_exists;
using host_tools::review_path_text;
using host_tools::ReviewBinding;
}  // namespace qm::independent_pi
