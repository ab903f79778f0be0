// Skill-set snapshots: the ordered skills a run may use, each pinned to one
// immutable revision and its content hash, written and sealed in one write
// transaction and never changed afterwards. Only instruction content enters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/connection.h"
#include "foundation/db/pool.h"
#include "models/skills/errors.h"

namespace qm::skills {

struct SkillSetSnapshotEntry {
    std::int64_t position = 0;
    std::string skill_id;
    std::string name;  // not covered by the digest
    std::string revision_id;
    Sha256Digest content_sha256 = *parse_sha256_digest(std::string(64, '0'));
};

struct SkillSetSnapshot {
    std::string id;
    std::string data_space_id;
    std::vector<SkillSetSnapshotEntry> entries;
    std::int64_t entry_count = 0;
    Sha256Digest content_digest = *parse_sha256_digest(std::string(64, '0'));
    core::SystemTime created_at{};
};

struct SnapshotCandidate {
    std::string skill_id;
    std::string name;
    std::string revision_id;
    std::string content_sha256;
};

// The usable skills: installed, enabled, compatible, at a current revision
// of instruction content; by name, then id.
SkillResult<std::vector<SnapshotCandidate>> list_snapshot_candidates(db::Pool& pool, std::string_view data_space_id);
// Position, 0x00, skill id, 0x00, revision id, 0x00, content hash, 0x0A per
// entry in position order.
Sha256Digest skill_set_content_digest(const std::vector<SkillSetSnapshotEntry>& entries);
SkillResult<SkillSetSnapshot> insert_sealed_skill_set_snapshot(db::Pool& pool, std::string_view data_space_id,
                                                               const std::vector<SnapshotCandidate>& candidates,
                                                               const core::Clock& clock = core::system_clock_instance());

// Every usable skill. Opens its own write transaction.
SkillResult<SkillSetSnapshot> freeze_skill_set_snapshot(db::Pool& pool, std::string_view data_space_id,
                                                        const core::Clock& clock = core::system_clock_instance());
// Exactly the named usable skills; an empty list gives an empty snapshot.
SkillResult<SkillSetSnapshot> freeze_named_skill_set_snapshot(
    db::Pool& pool, std::string_view data_space_id, const std::vector<std::string>& names,
    const core::Clock& clock = core::system_clock_instance());

// A sealed snapshot, its count and digest checked. Reads only.
SkillResult<SkillSetSnapshot> load_skill_set_snapshot(db::Connection& conn, std::string_view data_space_id,
                                                      std::string_view snapshot_id);
SkillResult<SkillSetSnapshot> load_skill_set_snapshot(db::Pool& pool, std::string_view data_space_id,
                                                      std::string_view snapshot_id);
// A run's snapshot against the registry rows, on the caller's connection or
// transaction. Reads no files.
SkillResult<void> verify_run_skill_set_snapshot(db::Connection& conn, std::string_view data_space_id,
                                                std::string_view snapshot_id);

}  // namespace qm::skills
