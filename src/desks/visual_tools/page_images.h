// One frozen page made into the image a model is shown: the governed page
// image when one is recorded, else the page read from the original, always
// after the original was checked against what was frozen, and always brought
// within the vision formats and sizes, with the digest of the bytes shown.
// Everything here blocks: tools call it on their pool thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/core/json.h"
#include "models/host_tools/host_tools.h"
#include "desks/visual_tools/frozen_pages.h"

namespace qm::visual_tools {

struct VisualPageImage {
    std::string source_ref, page_ref;
    std::string content_sha256;  // of `bytes`
    std::string bytes;
    std::string media_type;  // "image/png", "image/jpeg" or "image/webp"
};

// Bytes ready for a vision model and their media type.
struct VisualPagePayload {
    std::string bytes;
    std::string media_type;
};

// The frozen (source reference, page reference) the arguments name.
host_tools::ToolResult<std::pair<std::string, std::string>> resolve_visual_target(const FrozenVisualSet& set,
                                                                                  const core::Json& arguments);
// A material of the set that has no such page: the refusal
// resolve_visual_target gives a well-named material's missing page.
bool names_page_outside_material(const FrozenVisualSet& set, std::string_view source_ref, std::string_view page_ref);

// The named page as the model sees it; the context's database serves the
// check of a case material's original.
host_tools::ToolResult<VisualPageImage> load_frozen_visual_page(const FrozenVisualSet& set, const core::Json& arguments,
                                                                const host_tools::ToolCallContext& context);

// A governed page image below the set's `source-views` folder: a plain PNG
// file of at most 8 MiB reached without a link, whose digest is `expected`.
host_tools::ToolResult<std::string> validate_governed_page_image(const FrozenVisualSet& set, std::string_view image_ref,
                                                                 std::string_view expected_sha256);

// Image bytes brought within the vision formats and sizes.
host_tools::ToolResult<VisualPagePayload> govern_visual_page_payload(std::string bytes);

// One page of the material at `path` whose content must have
// `expected_sha256`, ready for a vision model.
host_tools::ToolResult<VisualPagePayload> load_visual_page(const std::filesystem::path& path,
                                                           std::string_view expected_sha256, std::int64_t page_number);

// The sentence shown for a failed check of a case material's original.
std::string explain_original_access_error(std::string_view error);

}  // namespace qm::visual_tools
