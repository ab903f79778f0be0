// Answers the material access commands share: an original handed to the
// desktop, and bytes as the JSON array of byte values the pages read.
#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"

namespace qm::material_access {

// Opens or reveals `path` through the managed desktop; a refusal is logged
// as `log_prefix` + the desktop's text and answered as `failure_code`.
commands::CommandAnswer hand_original_to_desktop(const commands::CommandCall& call, const std::filesystem::path& path,
                                                 bool reveal, std::string_view log_prefix,
                                                 std::string_view failure_code);

// [b0, b1, ...] with each byte as an integer 0 to 255.
core::Json byte_values_json(std::string_view bytes);

}  // namespace qm::material_access
