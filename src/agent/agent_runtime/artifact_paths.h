// Whether a file an independent session produced can still be opened inside
// the session's working directory.
#pragma once

#include <filesystem>
#include <string_view>

namespace qm::agent_runtime {

enum class ArtifactPathAvailability { found, missing, rejected };

// `canonical_root` is the working directory in its canonical form,
// `stored_root` as the session row holds it. Never fails: an error is
// missing or rejected. Every step is held inside the root, so a link that
// leads out of it is rejected.
ArtifactPathAvailability check_artifact_path(const std::filesystem::path& canonical_root,
                                             const std::filesystem::path& stored_root, std::string_view path);

}  // namespace qm::agent_runtime
