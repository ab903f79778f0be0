// Where the agent's writers put a file in the session's working folder and
// how they name it: a taken name becomes stem（2）.ext … stem（200）.ext,
// never replacing anything. A produced file is written to a hidden sibling
// first and linked to its free name only when whole, so a crash never
// leaves a truncated file under a finished-looking name.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/host_tools/session_output.h"
#include "foundation/platform/files.h"

namespace qm::office_tools {

inline constexpr int kOutputNameCandidates = 200;

// Candidate n of a wanted path: n = 0 the path itself, n ≥ 1 "stem（n+1）.ext"
// beside it ("文档" for a stem that is not text).
std::filesystem::path next_free_name(const std::filesystem::path& target, int n);

// The session output-path rules: the lenient one (relative paths joined to
// the working folder) shared with the task-session gate, the revision and
// the OCR text; the writers' strict one.
using host_tools::check_outside_data_directories;
using host_tools::ensure_outside_app_data_roots;
using host_tools::resolve_session_output_path;
using host_tools::resolve_session_write_target;

// How long a hidden sibling may stand unchanged before it counts as left
// behind by a write that crashed: far longer than any write takes.
inline constexpr std::chrono::seconds kStaleHiddenFileAge{3600};

// The name of a hidden sibling a write starts with: "." + a new UUID +
// `suffix` (".part", ".xlsx.part").
std::string hidden_sibling_name(std::string_view suffix = ".part");

// Removes from `folder` (not below it) the hidden siblings a crashed write
// left: names made by `hidden_sibling_name`, regular files of this user,
// never links, unchanged for longer than `kStaleHiddenFileAge` before
// `now`. Best effort: what cannot be read or removed is left alone. Every
// write into a folder calls it before it starts.
void remove_stale_hidden_siblings(const std::filesystem::path& folder,
                                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Writes `bytes` whole to a hidden sibling in `folder`, then links it to the
// first of `candidates` that is free; the hidden file is removed in every
// case. `name_failed` prefixes a failure to place it; `exhausted` is the
// text when every candidate is taken. `before_link` runs once the hidden
// file is whole (a test's crash point).
std::expected<std::filesystem::path, std::string> publish_new_file(const std::filesystem::path& folder,
                                                                   const std::vector<std::filesystem::path>& candidates,
                                                                   std::string_view bytes,
                                                                   std::string_view name_failed,
                                                                   std::string_view exhausted,
                                                                   std::string_view write_failed,
                                                                   const std::function<void()>& before_link = {});

// `bytes` published as the first free name of `target` (`next_free_name`),
// with the writers' common failure texts.
std::expected<std::filesystem::path, std::string> publish_under_free_name(const std::filesystem::path& target,
                                                                          std::string_view bytes,
                                                                          const std::function<void()>& before_link = {});

// Characters unfit for file names as "_", trimmed of blanks and full stops,
// at most 80 characters; "文档" when nothing is left.
std::string clean_file_stem(std::string_view text);
// The stem without trailing bracket groups holding the label alone or the
// label and a number: "起诉状（修订版 2）" → "起诉状".
std::string strip_label_suffixes(std::string_view stem, std::string_view label);
// The path relative to the root joined by "/", else its file name, else "文件".
std::string display_relative_path(const std::filesystem::path& path, const std::filesystem::path& root);

// The error as the writers' messages show it.
std::string os_error_text(int err);

}  // namespace qm::office_tools
