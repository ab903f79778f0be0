// The agent's case diagram: the diagram's data embedded in the viewer page
// installed beside the program (checked against the digest the program was
// built with), written with a copy of the data into "产出/案情图" of the
// working folder. The page draws the diagram or lists the data's problems
// when the user opens it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/core/json.h"
#include "models/host_tools/tool_arm.h"

namespace qm::office_tools {

inline constexpr std::size_t kMaxDiagramJsonBytes = 2097152;

// The digest of the viewer page this program ships with.
std::string_view pinned_antu_viewer_sha256();

struct AntuDiagramOptions {
    std::optional<std::filesystem::path> resource_dir;  // none: the program's own folder
};

independent_pi::IndependentToolOutcome render_antu_diagram(const core::Json& args,
                                                           const independent_pi::IndependentToolContext& context,
                                                           const AntuDiagramOptions& options = {});

}  // namespace qm::office_tools
