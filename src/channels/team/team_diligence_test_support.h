// A material of a diligence case matched to a round item, as the matcher
// and the material scan would have written it, for the team's checklist
// tests.
#pragma once

#include <string>
#include <string_view>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"

namespace qm::collaboration::team::testing {

struct PlantedMatch {
    std::string space, case_id, principal;  // the case's data space and the reviewer of a decided match
};

// A material of content `bytes` at `path`, matched to the round item with
// `disposition`; the match's id.
inline std::string plant_match(db::V5Database& database, const PlantedMatch& at, const std::string& round_item_id,
                               const std::string& path, const std::string& bytes,
                               std::string_view disposition = "candidate",
                               const std::string& updated_at = "2026-01-02T00:00:00Z") {
    const auto q = [](std::string_view s) { return "'" + std::string(s) + "'"; };
    const std::string m = core::new_uuid_v4(), link = core::new_uuid_v4(), version = core::new_uuid_v4(),
                      view = core::new_uuid_v4();
    const bool reviewed = disposition != "candidate";
    db::testing::exec_unguarded(
        database, "diligence_item_material_match",
        "INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
        "file_identity, linked_at) VALUES (" + q(link) + ", " + q(at.space) + ", " + q(core::new_uuid_v4()) + ", " +
            q(at.case_id) + ", " + q(path) + ", " + q(path) + ", " + q("linux:file:" + link) + ", 't');"
        "INSERT INTO document_content_versions (id, data_space_id, document_id, document_link_id, source_sha256, "
        "byte_size, stable_read_at, verification_state, created_at) VALUES (" + q(version) + ", " + q(at.space) +
            ", " + q(core::new_uuid_v4()) + ", " + q(link) + ", " + q(core::sha256_hex(bytes)) +
            ", 5, 't', 'verified', 't');"
        "INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, state, markdown_ref, "
        "quality_state, revision, created_at, activated_at) VALUES (" + q(view) + ", " + q(at.space) + ", " +
            q(link) + ", " + q(version) + ", 'active', 'views/v.md', 'verified', 1, 't', 't');"
        "INSERT INTO diligence_item_material_match (id, data_space_id, case_id, round_item_id, document_link_id, "
        "source_view_id, source_view_revision, evidence_anchor, match_method, model_version, confidence, reason, "
        "disposition, created_by, reviewed_by, reviewed_at, created_at, updated_at) VALUES (" + q(m) + ", " +
            q(at.space) + ", " + q(at.case_id) + ", " + q(round_item_id) + ", " + q(link) + ", " + q(view) +
            ", 1, 'p.1', 'ai', 'm1', 0.8, '营业执照', " + q(disposition) + ", 'agent', " +
            (reviewed ? q(at.principal) + ", '2026-01-02T00:00:00Z'" : std::string("NULL, NULL")) + ", 't', " +
            q(updated_at) + ")");
    return m;
}

}  // namespace qm::collaboration::team::testing
