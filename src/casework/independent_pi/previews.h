// Files of a session's working folder that the page may look at: whether
// the files an answer names still exist, a text preview, and how a path is
// resolved (forgiving for paths a model wrote, exact for paths the user
// picked). Nothing outside the working folder is ever answered.
// - `independent_pi_check_artifact_paths` ({sessionId, paths}) answers
//   [{path, status}] with "available", "missing" or "unavailable";
// - `independent_pi_read_text_file` ({sessionId, path, exactPath}) answers
//   {path, content, truncated}.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/core/json_codec.h"

namespace qm::commands {
class CommandTable;
}

namespace qm::independent_pi {

inline constexpr std::size_t kArtifactCheckCap = 100;
inline constexpr std::size_t kArtifactPathBytes = 4096;
inline constexpr std::size_t kTextPreviewBytes = 524'288;

bool has_parent_component(std::string_view path);

// "available", "missing" or "unavailable" for one requested path; `root`
// is the canonical working folder, `configured` the folder as stored.
std::string check_artifact_path_status(const std::filesystem::path& root, const std::filesystem::path& configured,
                                       std::string_view path);

std::expected<std::filesystem::path, std::string> resolve_exact_path(const std::filesystem::path& cwd,
                                                                     std::string_view path);
// Quotes, "./", "~", the folder's own name in front and a bare file name
// (searched below the folder) are forgiven.
std::expected<std::filesystem::path, std::string> resolve_agent_path(const std::filesystem::path& cwd,
                                                                     std::string_view path);
std::expected<std::filesystem::path, std::string> resolve_session_path(const std::filesystem::path& cwd,
                                                                       std::string_view path, bool exact);

void register_preview_commands(commands::CommandTable& table);

// The input of the commands that read one file of a session's working
// folder: the text and binary reads and the preview grant.
struct IndependentPiTextFileInput {
    std::string session_id;
    std::string path;
    bool exact_path = false;
};

}  // namespace qm::independent_pi

namespace qm::core {
template <>
struct JsonRecord<qm::independent_pi::IndependentPiTextFileInput> {
    using R = qm::independent_pi::IndependentPiTextFileInput;
    static constexpr std::string_view name = "IndependentPiReadTextFileInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::session_id>("sessionId"),
        json_field<&R::path>("path"),
        json_field<&R::exact_path>("exactPath", {.use_default = true}),
    };
};
}  // namespace qm::core
