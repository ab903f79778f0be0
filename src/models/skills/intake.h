// The gate between an untrusted skill ZIP and the disk: the archive's
// declared sizes are tested before anything is unpacked, every entry name
// is held to the package path rules, real sizes are tested again while
// unpacking into a fresh folder under skill-quarantine, and a refusal
// leaves nothing behind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "models/skills/errors.h"
#include "models/skills/package.h"

namespace qm::skills {

struct SkillArchiveLimits {
    std::uint64_t max_file_count = 200;
    std::uint64_t max_uncompressed_bytes = 8ull * 1024 * 1024;
    std::uint64_t max_single_file_bytes = 2ull * 1024 * 1024;
    std::uint64_t max_compression_ratio = 100;
    std::uint64_t max_path_depth = 8;
    std::uint64_t max_path_bytes = 160;
};
// The one set every caller uses.
inline constexpr SkillArchiveLimits kSkillArchiveLimits{};

struct StagedArchive {
    std::string staging_root;
    SkillFileInventory inventory;
    std::string archive_sha256;
    std::string content_sha256;
    std::uint64_t total_bytes = 0;
};

// Two entries that normalise to one path are refused as unsafe: the later
// would silently replace the earlier while both stayed in the inventory.
SkillResult<StagedArchive> stage_skill_archive(const base::V5Paths& paths, std::string_view archive_bytes,
                                               const SkillArchiveLimits& limits = kSkillArchiveLimits);

}  // namespace qm::skills
