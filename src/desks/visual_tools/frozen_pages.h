// The materials and pages a workbench round may show to a model, frozen when
// the round starts: at most 8 materials and 60 pages, each material and page
// under a stable reference ("source:<view>", "page:<view>:<n>"), each
// material with the way back to its original, which is checked again before
// any of its pages is served.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/db/database.h"

namespace qm::visual_tools {

inline constexpr std::size_t kMaxVisualMaterials = 8;
inline constexpr std::int64_t kMaxVisualPages = 60;

// "source:" + view, "page:" + view + ":", and the prefix followed by the page.
std::string visual_source_ref(std::string_view view);
std::string visual_page_prefix(std::string_view view);
std::string visual_page_ref(std::string_view prefix, std::int64_t page_number);

struct FrozenVisualPage {
    std::optional<std::string> image_ref;       // a governed page image below `source-views`
    std::optional<std::string> content_sha256;  // present exactly when image_ref is
    std::int64_t page_number = 1;
};

// A case material: matched again in the case's inventory, its original
// re-checked against the content identity it had when frozen.
struct CaseMaterialOriginal {
    std::string data_space_id, case_file_id, document_link_id, content_key;
};
// A file outside any case (a workspace attachment), re-hashed on each use.
struct StandaloneOriginal {
    std::filesystem::path path;
    std::string source_sha256, file_identity;
    std::int64_t byte_size = 0;
};
// The original is not on this device.
struct NoOriginal {};
using VisualOriginal = std::variant<NoOriginal, CaseMaterialOriginal, StandaloneOriginal>;

struct FrozenVisualMaterial {
    VisualOriginal original;
    // By page reference, in the order of the reference texts.
    std::map<std::string, FrozenVisualPage> pages;
};

// One material offered for a round.
struct VisualCandidate {
    std::string label;
    std::int64_t page_count = 0;
    std::string source_ref, page_prefix;
    FrozenVisualMaterial material;
    std::optional<std::string> document_link_id;  // case materials
};

struct AcceptedVisualCandidate {
    std::string source_ref, page_prefix, label;
    std::int64_t page_count = 0;
    std::optional<std::string> document_link_id;
};

struct FrozenVisualSet {
    std::vector<AcceptedVisualCandidate> candidates;
    // Shared and read-only: every tool of the round reads it.
    std::shared_ptr<const std::map<std::string, FrozenVisualMaterial>> materials;
    // Document link id to source reference, for the frozen case materials.
    std::map<std::string, std::string> link_sources;
    std::int64_t total_pages = 0;
    base::V5Paths paths;
};

// The round's limits over `candidates` in order: the first is always taken;
// a later one only while fewer than 8 are taken and the pages stay within
// 60, else a note is appended. Nothing taken: `reason`, or
// "本轮没有可用于视觉复核的材料".
std::expected<FrozenVisualSet, std::string> select_visual_candidates(std::vector<VisualCandidate> candidates,
                                                                     std::vector<std::string>& notes,
                                                                     std::optional<std::string> reason,
                                                                     const base::V5Paths& paths);

// Freezes the named document links of a case: each re-checked against the
// case's current inventory (its original hashed once), its active source
// view's pages with their governed images, the further pages of a PDF
// original up to 60. A target that cannot be frozen is noted in
// `rejections` ("材料 <id>：<reason>") and the others go on; the failure is
// the first reason when nothing could be frozen. Blocking.
std::expected<FrozenVisualSet, std::string> freeze_visual_pages(const db::V5Database& database,
                                                                std::string_view data_space_id,
                                                                std::string_view case_file_id,
                                                                const std::vector<std::string>& targets,
                                                                const base::V5Paths& paths,
                                                                std::vector<std::string>* rejections = nullptr);

}  // namespace qm::visual_tools
