// The skill registry: the validated records of the skills, skill_revisions
// and skill_receipts tables, the status derived from a skill row, the shared
// reads, and the one shared write that puts a revision in force.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/pool.h"
#include "models/skills/errors.h"
#include "models/skills/package.h"
#include "models/skills/scanner.h"

namespace qm::skills {

struct SkillRecord {
    std::string id;
    std::string data_space_id;
    std::string name;
    SkillSourceKind source_kind = SkillSourceKind::BuiltIn;
    bool removable = false;
    std::optional<std::string> current_revision_id;
    SkillLifecycleState lifecycle_state = SkillLifecycleState::Installed;
    bool enabled = false;
    std::optional<std::string> incompatible_reason;
    std::optional<std::string> available_update_revision;
    core::SystemTime created_at{};
    core::SystemTime updated_at{};
};

struct SkillRevisionRecord {
    std::string id;
    std::string skill_id;
    std::string data_space_id;
    SkillSourceKind source_kind = SkillSourceKind::BuiltIn;
    std::optional<std::string> canonical_url;
    std::string immutable_revision;
    std::optional<std::string> version;
    SkillContentKind content_kind = SkillContentKind::Instruction;
    Sha256Digest content_sha256 = *parse_sha256_digest(std::string(64, '0'));
    SkillFileInventory file_inventory;
    std::string content_root;
    core::SystemTime installed_at{};
};

struct SkillReceiptRecord {
    std::string revision_id;
    std::string skill_id;
    SkillSourceKind source_kind = SkillSourceKind::BuiltIn;
    std::optional<std::string> canonical_url;
    std::string immutable_revision;
    Sha256Digest archive_sha256 = *parse_sha256_digest(std::string(64, '0'));
    Sha256Digest content_sha256 = *parse_sha256_digest(std::string(64, '0'));
    std::int64_t file_count = 0;
    std::int64_t total_bytes = 0;
    std::vector<SkillCapabilityFinding> capability_findings;
    std::vector<SkillPublisherSignal> publisher_signals;
    SkillEffectCeiling effect_ceiling;
    std::string confirmed_by_principal_id;
    core::SystemTime confirmed_at{};
};

// Rows as stored, column for column.
struct SkillRow {
    std::string id, data_space_id, name, source_kind;
    std::int64_t removable = 0;
    std::optional<std::string> current_revision_id;
    std::string lifecycle_state;
    std::int64_t enabled = 0;
    std::optional<std::string> incompatible_reason, available_update_revision;
    std::string created_at, updated_at;
};
struct SkillRevisionRow {
    std::string id, skill_id, data_space_id, source_kind;
    std::optional<std::string> canonical_url;
    std::string immutable_revision;
    std::optional<std::string> version;
    std::string content_kind, content_sha256, file_inventory_json, content_root, installed_at;
};
struct SkillReceiptRow {
    std::string revision_id, skill_id, source_kind;
    std::optional<std::string> canonical_url;
    std::string immutable_revision, archive_sha256, content_sha256;
    std::int64_t file_count = 0, total_bytes = 0;
    std::string capability_findings_json, publisher_signals_json, effect_ceiling_json, confirmed_by_principal_id,
        confirmed_at;
};

SkillResult<SkillRecord> skill_record_from_row(const SkillRow& row);
SkillResult<SkillRevisionRecord> revision_record_from_row(const SkillRevisionRow& row);
SkillResult<SkillReceiptRecord> receipt_record_from_row(const SkillReceiptRow& row);

enum class SkillStatus { Enabled, Disabled, UpdateAvailable, Incompatible, Quarantined, Uninstalled };
std::string_view skill_status_wire_name(SkillStatus status);
SkillStatus skill_status(const SkillRecord& skill);

// Reads, all scoped by data space except find_skill_revision_id (whose
// skill id fixes it): another space's objects read as `NotFound`.
SkillResult<SkillRecord> load_skill(db::Pool& pool, std::string_view data_space_id, std::string_view skill_id);
// By name, then id.
SkillResult<std::vector<SkillRecord>> list_skills(db::Pool& pool, std::string_view data_space_id);
SkillResult<SkillRevisionRecord> load_skill_revision(db::Pool& pool, std::string_view data_space_id,
                                                     std::string_view revision_id);
SkillResult<std::optional<std::string>> find_skill_revision_id(db::Pool& pool, std::string_view skill_id,
                                                               std::string_view immutable_revision);
SkillResult<SkillReceiptRecord> load_skill_receipt(db::Pool& pool, std::string_view data_space_id,
                                                   std::string_view revision_id);
// The id of the data space's skill of that name, if any.
SkillResult<std::optional<std::string>> find_skill_id_by_name(db::Pool& pool, std::string_view data_space_id,
                                                              std::string_view name);

struct SkillInstallInput {
    std::string data_space_id;
    std::string skill_id;
    std::string name;
    SkillSourceKind source_kind = SkillSourceKind::LocalImport;
    bool removable = true;
    bool enabled = true;
    std::optional<std::string> incompatible_reason;
    std::string revision_id;
    std::optional<std::string> canonical_url;
    std::string immutable_revision;
    std::optional<std::string> version;
    SkillContentKind content_kind = SkillContentKind::Instruction;
    std::string content_sha256;
    SkillFileInventory file_inventory;
    std::string archive_sha256;
    std::vector<SkillCapabilityFinding> capability_findings;
    std::vector<SkillPublisherSignal> publisher_signals;
    SkillEffectCeiling effect_ceiling;
    std::string confirmed_by_principal_id;
};

// Upserts the skill row, adds the revision (its own id as content root) and
// its receipt in one write transaction, then reads the row back.
SkillResult<SkillRecord> install_skill_revision(db::Pool& pool, const SkillInstallInput& input,
                                                const core::Clock& clock = core::system_clock_instance());

// The stored JSON text of a ceiling (`Corrupt` "技能库序列化失败：…" on failure).
SkillResult<std::string> effect_ceiling_json(const SkillEffectCeiling& ceiling);

// `Database` with the driver's text.
SkillLibraryError skill_database_error(const db::DbError& error);

}  // namespace qm::skills
