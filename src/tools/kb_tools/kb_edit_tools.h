// Editing the local knowledge base: what its tools read of the settings, the
// one write lock, path helpers, the editing tools, raw material and the
// tidying of the root.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/web_research/host_resolver.h"
#include "foundation/core/time.h"
#include "models/host_tools/host_tools.h"
#include "law/local_kb/entry_write.h"
#include "law/local_kb/layout.h"
#include "law/local_kb/tidy_scan.h"
#include "law/local_kb/web_fetch.h"

namespace qm::kb_tools {

// What the knowledge-base tools read of the user's settings: the switch
// 「允许 AI 维护知识库」 and the root folder (none: no local knowledge base).
struct KbToolEnv {
    bool maintenance_enabled = false;
    std::optional<std::filesystem::path> kb_root;
    const core::Clock* clock = nullptr;  // null: the system clock; must outlive the tools
    local_kb::WebFetchNetwork network;  // how web capture reaches pages
};

// The one lock every writer of the knowledge base holds while it changes
// it, and the base's one path normalisation.
using local_kb::kb_write_lock;
using local_kb::normalize_kb_relative_path;
// True when any component is "00_ARCHIVE" (ASCII case-insensitive).
bool rel_path_in_kb_archive(std::string_view relative);
using local_kb::kb_file_stem_from_title;
// The text as a JSON string literal; `""` when it cannot be written.
std::string json_quote(std::string_view text);
// How many cards under wiki/sources name `relative_path` in their
// front matter's source_paths.
size_t count_kb_source_cards(const std::filesystem::path& kb_root, std::string_view relative_path);
// `write_kb_file`, `move_kb_file`, `delete_kb_file`, `promote_kb_wiki`.
host_tools::ToolSet kb_editing_tools(const KbToolEnv& env);

// Where `save_kb_raw_material` put the material, and whether it wrote it
// now (false: a file of that name was there already and is left alone).
struct KbRawMaterialSaved {
    std::string relative_path;
    bool written = false;
};
// Files raw material as folder/stem_hash12.md under the root, create-only.
core::IoResult<KbRawMaterialSaved> save_kb_raw_material(const std::filesystem::path& kb_root, std::string_view folder,
                                                        std::string_view material_type, std::string_view title,
                                                        std::string_view content,
                                                        const std::optional<std::string>& source,
                                                        std::string_view created_at,
                                                        const std::optional<std::string>& digest_text = std::nullopt);
// True when the note's front matter marks it as no longer in force.
bool is_superseded_kb_note(std::string_view text);

// The tidying plan is the knowledge base's own scan.
using KbNormalizeMove = local_kb::KbTidyMove;
using KbLawReviewIssue = local_kb::KbTidyReview;
using KbNormalizePlan = local_kb::KbTidyPlan;
struct KbNormalizeResult {
    std::vector<KbNormalizeMove> moved;
    std::vector<std::string> failed;
    std::uint64_t skipped = 0;
};
// The tidying plan of the root's loose Markdown files, and the review of
// the regulations in raw/notes. Errors are the knowledge base's texts.
std::expected<KbNormalizePlan, std::string> plan_kb_normalize(
    const std::filesystem::path& kb_root, const core::Clock& clock = core::system_clock_instance());
// Plans anew, then moves each loose file into raw/notes with
// reference-opinion front matter. The caller holds `kb_write_lock`.
std::expected<KbNormalizeResult, std::string> apply_kb_normalize_plan(
    const std::filesystem::path& kb_root, const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::kb_tools
