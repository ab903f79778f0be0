// The placeholder analysis job a promotion records its staging under: the
// shared system task, root, skill-set and capability rows it points to, and
// the job itself, opened and closed inside the promotion's transaction.
#include <fmt/format.h>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "case/timeline_promotion/timeline_promotion.h"

namespace qm::timeline_promotion {

namespace {

constexpr std::string_view kProvider = "system-noop";
constexpr std::string_view kModel = "timeline-hearing-promote";
// One number serves as both the context window and the output limit, in the two JSON texts and in
// the job's columns, so changing it here keeps them in agreement.
constexpr int64_t kTokens = 1024;
constexpr std::string_view kCatalogRevision = "system-r1";
constexpr std::string_view kSkillSnapshot = "system-skill-snapshot:timeline-hearing-promote";
constexpr std::string_view kCapability = "system-capability:timeline-hearing-promote";

// Goes into the capability snapshot, which is inserted with OR IGNORE: a snapshot row already
// there keeps the text it was first written with, even after this function changes.
std::string model_capability_json() {
    core::Json v = core::Json::object();
    v["provider_id"] = kProvider;
    v["model_id"] = kModel;
    v["context_window_tokens"] = kTokens;
    v["supports_text"] = true;
    v["supports_images"] = false;
    v["supports_tools"] = false;
    v["supports_strict_schema"] = false;
    return core::to_json_text(v);
}

// Describes the same model as the capability text but under other key names, and adds the output
// limit and the catalog revision. It is built anew for each job, so a change here reaches the next
// job.
std::string catalog_entry_json() {
    core::Json v = core::Json::object();
    v["provider_id"] = kProvider;
    v["model_id"] = kModel;
    v["context_window_tokens"] = kTokens;
    v["max_tokens"] = kTokens;
    v["catalog_revision"] = kCatalogRevision;
    v["supports_text_input"] = true;
    v["supports_image_input"] = false;
    v["supports_tool_calls"] = false;
    v["supports_strict_tool_sampling"] = false;
    return core::to_json_text(v);
}

}  // namespace

// Runs inside the caller's transaction and opens none itself. When a later statement fails, the
// rows already inserted here stay until the caller rolls back. The returned id is what
// close_promotion_job needs.
db::DbResult<std::string> create_promotion_job(db::Connection& conn, std::string_view data_space_id,
                                               std::string_view case_file_id, std::string_view now) {
    // The id is derived from the data space, so every promotion in space "s1" names
    // "system-task:timeline-hearing-promote:s1" and the insert below leaves an existing row alone.
    const std::string task_id = fmt::format("system-task:timeline-hearing-promote:{}", data_space_id);
    QM_TRY(conn.execute("INSERT OR IGNORE INTO agent_tasks (id, data_space_id, parent_task_id, title, state, revision, "
                        "created_at, updated_at) VALUES (?, ?, NULL, 'Timeline Hearing Promote (system)', 'running', 0, "
                        "?, ?)",
                        task_id, data_space_id, now, now));

    std::string root_id;
    {
        // The most recently updated root of the case wins. The block ends the statement's scope
        // before the insert into the same table.
        auto stmt = QM_TRY(conn.query("SELECT id FROM material_roots WHERE data_space_id = ? AND owner_kind = 'case' AND "
                                      "owner_id = ? ORDER BY updated_at DESC LIMIT 1",
                                      data_space_id, case_file_id));
        if (QM_TRY(stmt.step())) root_id = stmt.column_text(0);
    }
    // A case without a root gets one with an id derived from the case. The next promotion finds
    // that row through the query above, and a root with a later updated_at then takes precedence
    // over it.
    if (root_id.empty()) {
        root_id = fmt::format("system-root:timeline-hearing-promote:{}", case_file_id);
        QM_TRY(conn.execute("INSERT OR IGNORE INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, "
                            "canonical_path, file_identity, confirmed_at, updated_at) VALUES (?, ?, 'case', ?, "
                            "'/system/timeline-hearing-promote', '/system/timeline-hearing-promote', "
                            "'system-timeline-hearing-promote-identity', ?, ?)",
                            root_id, data_space_id, case_file_id, now, now));
    }

    const std::string zeros(64, '0');
    // An entry count of 0 matches the empty list of skill revisions that the job row carries.
    QM_TRY(conn.execute("INSERT OR IGNORE INTO skill_set_snapshots (id, data_space_id, entry_count, content_digest, "
                        "created_at, sealed_at) VALUES (?, ?, 0, ?, ?, ?)",
                        kSkillSnapshot, data_space_id, zeros, now, now));
    QM_TRY(conn.execute("INSERT OR IGNORE INTO capability_snapshots (id, data_space_id, schema_version, "
                        "capabilities_json, model_capability_json, content_hash, created_at) VALUES (?, ?, 1, '[]', ?, "
                        "?, ?)",
                        kCapability, data_space_id, model_capability_json(), zeros, now));

    // A random id and a plain INSERT give each promotion its own job row, unlike the shared rows
    // above.
    const std::string job_id = core::new_uuid_v4();
    // Held in a variable so that the stored text and its SHA-256 come from the same bytes.
    const std::string entry = catalog_entry_json();
    // State 'running', fence 'open' and fence revision 0 are exactly what close_promotion_job
    // looks for; change one of them here and the job is no longer closed.
    QM_TRY(conn.execute(
        "INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, "
        "scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, state, phase, active_worker_id, revision, "
        "created_at, updated_at, terminal_at, capability_snapshot_id, provider_id, model_id, context_window_tokens, "
        "max_output_tokens, capability_catalog_revision, capability_catalog_entry_sha256, capability_catalog_entry_json, "
        "publication_fence_state, publication_fence_revision) VALUES (?, ?, ?, 'case_file', ?, ?, 1, "
        "'timeline_hearing_promote', ?, '[]', 'running', 'analyzing', 'timeline-hearing-promote-worker', 0, ?, ?, NULL, "
        "?, ?, ?, ?, ?, ?, ?, ?, 'open', 0)",
        job_id, data_space_id, task_id, case_file_id, root_id, kSkillSnapshot, now, now, kCapability, kProvider, kModel,
        kTokens, kTokens, kCatalogRevision, core::sha256_hex(entry), entry));
    return job_id;
}

// The WHERE clause lets a job be closed once: the fence goes from open/0 to closed/1 and the job
// revision from 0 to 1. A second call matches no row, so it cannot move terminal_at.
db::DbResult<void> close_promotion_job(db::Connection& conn, std::string_view job_id, std::string_view now) {
    QM_TRY(conn.execute("UPDATE analysis_jobs SET state = 'succeeded', phase = NULL, active_worker_id = NULL, "
                        "terminal_at = ?, updated_at = ?, publication_fence_state = 'closed', "
                        "publication_fence_revision = 1, revision = revision + 1 WHERE id = ? AND state = 'running' AND "
                        "publication_fence_state = 'open' AND publication_fence_revision = 0",
                        now, now, job_id));
    return {};
}

}  // namespace qm::timeline_promotion
