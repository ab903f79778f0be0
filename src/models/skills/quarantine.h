// Quarantine: how a skill from outside becomes a candidate. The archive is
// staged under the intake limits, reviewed by the scanner and recorded as
// one row of skill_quarantine_candidates; a candidate is never a skill until
// the lawyer confirms it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/core/json.h"
#include "foundation/db/pool.h"
#include "models/skills/errors.h"
#include "models/skills/intake.h"
#include "models/skills/package.h"
#include "models/skills/scanner.h"
#include "models/skills/sources.h"

namespace qm::skills {

struct QuarantineRequest {
    std::string data_space_id;
    SkillSource source;
    std::string archive_bytes;
    std::string archive_sha256;
};

struct QuarantineCandidate {
    std::string id;
    std::string data_space_id;
    SkillSourceKind source_kind = SkillSourceKind::LocalImport;
    std::string canonical_url;
    std::string immutable_revision;
    std::optional<std::string> version;
    Sha256Digest archive_sha256 = *parse_sha256_digest(std::string(64, '0'));
    Sha256Digest content_sha256 = *parse_sha256_digest(std::string(64, '0'));
    SkillContentKind content_kind = SkillContentKind::Instruction;
    SkillFileInventory file_inventory;
    std::vector<SkillCapabilityFinding> capability_findings;
    std::vector<SkillPublisherSignal> publisher_signals;
    std::string staging_root;
    core::SystemTime created_at{};
};

// Stored as read, column for column.
struct QuarantineCandidateRow {
    std::string id, data_space_id, source_kind, canonical_url, immutable_revision;
    std::optional<std::string> version;
    std::string archive_sha256, content_sha256, content_kind, file_inventory_json, capability_findings_json,
        publisher_signals_json, staging_root, created_at;
};

SkillResult<QuarantineRequest> quarantine_local_archive(std::string_view data_space_id, const SkillSource& source,
                                                        std::string archive_bytes);
SkillResult<QuarantineRequest> quarantine_github_source(std::string_view data_space_id, const SkillSource& source,
                                                        const ArchiveDownloader& downloader,
                                                        const RemoteFetchPolicy& policy = {});
// A failure after staging removes the staged folder: no row names it.
SkillResult<QuarantineCandidate> write_quarantine_candidate(const QuarantineRequest& request, db::Pool& pool,
                                                            const base::V5Paths& paths,
                                                            const SkillArchiveLimits& limits = kSkillArchiveLimits,
                                                            const core::Clock& clock = core::system_clock_instance());
SkillResult<QuarantineCandidate> candidate_from_row(const QuarantineCandidateRow& row);
// Oldest first, then by id.
SkillResult<std::vector<QuarantineCandidate>> list_quarantine_candidates(db::Pool& pool,
                                                                         std::string_view data_space_id);
SkillResult<std::optional<QuarantineCandidate>> load_quarantine_candidate(db::Pool& pool,
                                                                          std::string_view data_space_id,
                                                                          std::string_view candidate_id);
core::Json to_candidate_view(const QuarantineCandidate& candidate);

// The three acquisition entries, each answering the view or a ready text.
// A typed source: only https GitHub addresses, which this build cannot fetch.
std::expected<core::Json, std::string> propose_skill_acquisition(db::Pool& pool, const base::V5Paths& paths,
                                                                 std::string_view data_space_id,
                                                                 std::string_view source);
// A ZIP the lawyer chose in the desktop's own dialog.
std::expected<core::Json, std::string> acquire_local_archive(db::Pool& pool, const base::V5Paths& paths,
                                                             std::string_view data_space_id,
                                                             const std::filesystem::path& path);
std::expected<core::Json, std::string> list_pending_acquisitions(db::Pool& pool, std::string_view data_space_id);

}  // namespace qm::skills
