// The single-file moves of the knowledge base's delete and restore, and the
// rollbacks that put partly moved files back, so that a failure halfway
// never leaves an item scattered between the live tree and a batch of the
// recently-deleted area. The steps answer the code "io_error" or log; they
// never raise and take no lock (their callers hold the knowledge-base
// write lock).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/error.h"

namespace qm::settings {

inline constexpr std::string_view kKbIoError = "io_error";
inline constexpr std::string_view kKbPathUnsafe = "kb_path_unsafe";

// The live path of a file below the root: joined component by component
// ("/" separates), refusing an absolute path and any ".." component with
// "kb_path_unsafe".
std::expected<std::filesystem::path, std::string> resolve_kb_relative_path(const std::filesystem::path& root,
                                                                           std::string_view relative);

// Logs "[local_kb] 库页写入失败（{step}）：{error kind}" (no path, no message
// text) and answers "io_error".
std::string report_kb_write_failure(std::string_view step, const core::IoError& error);

// Creates the destination's parent folders and moves the live file there.
std::expected<void, std::string> swap_out_live_file(const std::filesystem::path& live,
                                                    const std::filesystem::path& destination);

// The outcome of renaming an archived file back to its live place.
std::expected<void, std::string> report_restore_move_failure(const core::IoResult<void>& outcome);

// After a failed restore: displaced live files go back from the swap batch
// (last moved first), never over something that appeared at a live place
// meanwhile. The swap batch is removed only when everything went back.
void rollback_restore_swaps(const std::filesystem::path& root, const std::optional<std::filesystem::path>& swap_batch,
                            const std::vector<std::string>& moved);

// After a delete or a swap-out failed halfway: moved files go back (last
// first); the batch is removed only when everything went back.
void rollback_batch_moves(const std::filesystem::path& root, const std::filesystem::path& batch,
                          const std::vector<std::string>& moved);

// The outcome of asking the file manager to show a knowledge-base file.
std::expected<void, std::string> report_reveal_failure(const std::expected<void, std::string>& outcome);

// rename(2) as an I/O result, for the callers' moves.
core::IoResult<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qm::settings
