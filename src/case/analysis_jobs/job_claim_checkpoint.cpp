/*
 * Builds a checkpoint of an analysis job: coverage rows are read in key order, their unit
 * references are sorted into sets by state, and the sets are inserted as JSON lists under the
 * job's next sequence number. The reads and the insert share the caller's connection and nothing
 * here begins or commits a transaction, so the caller's transaction has to hold them together.
 * Small helpers first turn a raw reference into a form fit to store, which is the reference itself
 * or a hash of it. An error while reading coverage returns before the insert, so no partial
 * checkpoint is written.
 */
#include "case/analysis_jobs/job_claim_checkpoint.h"

#include <algorithm>
#include <vector>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "case/materials/coverage_units.h"

namespace qm::analysis_jobs {

namespace {

PipelineError db_error(const db::DbError& e) { return PipelineError::database(e); }

// The job's coverage rows in key order, each with whether an exclusion
// ("active" or "suggested") of its source view is in force.
constexpr std::string_view kCheckpointCoverageSql = R"SQL(
SELECT c.unit_ref, c.coverage_kind, c.state, c.reason_code,
       CASE WHEN EXISTS (
         SELECT 1 FROM source_views s
           JOIN source_view_source_bindings b ON b.source_view_id = s.id AND b.data_space_id = s.data_space_id
            AND b.material_root_id = j.material_root_id
           JOIN material_exclusions e ON e.data_space_id = c.data_space_id AND e.material_root_id = j.material_root_id
            AND e.state IN ('active', 'suggested')
            AND ((e.target_kind = 'document' AND e.document_link_id = s.document_link_id)
              OR (e.target_kind = 'folder' AND (b.relative_path = e.relative_path
                   OR substr(b.relative_path, 1, length(e.relative_path) + 1) = e.relative_path || '/')))
          WHERE s.id = c.source_view_id AND s.data_space_id = c.data_space_id) THEN 1 ELSE 0 END
  FROM coverage_items c
  JOIN analysis_jobs j ON j.id = c.analysis_job_id AND j.data_space_id = c.data_space_id
 WHERE c.data_space_id = ?1 AND c.analysis_job_id = ?2
 ORDER BY c.unit_ref, c.coverage_kind)SQL";

// Sorting must come first, because std::unique drops only neighbouring duplicates. The order also
// makes equal sets encode to equal JSON.
void sort_unique(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

bool is_safe_prefixed_ref(std::string_view text, std::string_view prefix) {
    // A bare prefix is refused: "unit:" against the prefix "unit:" has 5 <= 5 bytes, while
    // "unit:a" passes.
    if (text.empty() || text.size() > 512 || text.size() <= prefix.size() || !text.starts_with(prefix)) return false;
    // The colon is in the alphabet below, so a drive-style start such as "c:x" has to be refused
    // separately. With the prefix "unit:" the second character is "n" and this never applies.
    if (text.size() >= 2 && text[1] == ':') return false;
    // Slashes, spaces and the bytes of non-ASCII UTF-8 text fail here. The explicit ranges keep
    // the result independent of the locale.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == ':' || c == '@' || c == '_';
    });
}

std::string stable_coverage_unit_ref(std::string_view unit_ref) {
    if (is_safe_prefixed_ref(unit_ref, "unit:")) return std::string(unit_ref);
    // The hashed form is 14 + 64 = 78 characters of the safe alphabet, so passing it through this
    // function again returns it unchanged.
    return "unit:coverage:" + core::sha256_hex(unit_ref);
}

std::string source_revision_ref(const materials::CoverageKey& key) {
    // The NULs mark where a field ends; without them document "a1" with version "b" and document
    // "a" with version "1b" would hash alike. The key's coverage kind is left out, so text and
    // visual units of one source revision share a reference.
    std::string joined = key.document_id;
    joined += '\0';
    joined += key.content_version;
    joined += '\0';
    joined += std::to_string(key.source_view_revision);
    return "source-revision:" + core::sha256_hex(joined);
}

std::expected<AnalysisCheckpoint, PipelineError> write_analysis_checkpoint(db::Connection& conn,
                                                                           const AnalysisJob& job,
                                                                           const CheckpointCapability& capability,
                                                                           const core::Clock& clock) {
    // Checked before the database is touched, so a refused capability costs no reads and leaves no
    // row.
    QM_TRY(validate_checkpoint_capability(capability));
    std::vector<std::string> completed, failed, retry, confirmation, sources;
    {
        // The inner block ends this statement's lifetime before the sequence query and the insert
        // are prepared.
        auto stmt = QM_TRY_MAP(conn.prepare(kCheckpointCoverageSql), db_error);
        QM_TRY_MAP(stmt.bind(1, job.data_space_id), db_error);
        QM_TRY_MAP(stmt.bind(2, job.id), db_error);
        while (QM_TRY_MAP(stmt.step(), db_error)) {
            const std::string unit_ref = stmt.column_text(0);
            const std::string kind = stmt.column_text(1);
            const std::string state = stmt.column_text(2);
            const std::optional<std::string> reason = stmt.column_optional_text(3);
            const bool excluded = stmt.column_int64(4) == 1;
            // Source revisions are seen whatever the row's state; a safe
            // reference that does not decode is corrupt, an unsafe legacy one
            // is only hashed below.
            if (unit_ref.size() > 4 && unit_ref.starts_with("unit:")) {
                const bool safe = is_safe_prefixed_ref(unit_ref, "unit:");
                if (unit_ref.starts_with("unit:prelink:")) {
                    // Prelink references are parsed only as a check and add no source revision.
                    auto parsed = materials::parse_prelink_unit_ref(unit_ref);
                    if (!parsed && safe) return std::unexpected(std::move(parsed).error());
                } else {
                    auto key = materials::decode_coverage_unit_ref(unit_ref);
                    if (key) sources.push_back(source_revision_ref(*key));
                    else if (safe) return std::unexpected(std::move(key).error());
                }
            }
            // This comes after the source revision is recorded, so excluded and stale rows still
            // name what they saw but enter no unit set. A NULL reason equals neither string and
            // goes on.
            if (excluded || reason == "stale:missing" || reason == "stale:modified") continue;
            const std::string stable = stable_coverage_unit_ref(unit_ref);
            // The states excluded, cancelled and not_applicable belong in no set. Their empty
            // branch is still needed, since without it they would fall through to the
            // unknown-state error.
            if (state == "completed") {
                completed.push_back(stable);
            } else if (state == "failed") {
                failed.push_back(stable);
            } else if (state == "excluded" || state == "cancelled" || state == "not_applicable") {
            } else if (state == "pending" || state == "partial" || state == "skipped" ||
                       state == "awaiting_confirmation") {
                // An open source_view row is not a unit to retry. The exception covers open states
                // only: a completed or failed source_view row still enters its set.
                if (kind != "source_view") {
                    retry.push_back(stable);
                    // Such a unit lands in two sets, under its stable reference for retry and
                    // under a hash of the raw unit_ref for confirmation.
                    if (state == "awaiting_confirmation")
                        confirmation.push_back("confirmation:" + core::sha256_hex(unit_ref));
                }
            } else {
                // An unknown state stops the checkpoint, because skipping the row would silently
                // lose a unit.
                return std::unexpected(PipelineError::corrupt("checkpoint 遇到未知 coverage state：" + state));
            }
        }
    }
    // Pointers make the loop sort the vectors themselves; a list of vectors would hold copies.
    for (auto* v : {&completed, &failed, &retry, &confirmation, &sources}) sort_unique(*v);

    int64_t sequence = 1;
    {
        // With no earlier row coalesce gives 0 and the first sequence is 1; after a highest
        // sequence of 1 comes 2. Two writers could read the same maximum unless the caller's
        // transaction keeps them apart.
        auto stmt = QM_TRY_MAP(conn.prepare("SELECT coalesce(max(sequence), 0) + 1 FROM analysis_checkpoints "
                                            "WHERE data_space_id = ?1 AND analysis_job_id = ?2"),
                               db_error);
        QM_TRY_MAP(stmt.bind(1, job.data_space_id), db_error);
        QM_TRY_MAP(stmt.bind(2, job.id), db_error);
        QM_TRY_MAP(stmt.step_row(), db_error);
        sequence = stmt.column_int64(0);
    }
    AnalysisCheckpoint cp;
    cp.id = core::new_uuid_v4();
    cp.data_space_id = job.data_space_id;
    cp.analysis_job_id = job.id;
    // The revision is taken from the caller's struct and not read again, so after a state change
    // the job returned by the transition must be passed in.
    cp.job_revision = job.revision;
    cp.sequence = sequence;
    cp.skill_set_snapshot_id = job.skill_set_snapshot_id;
    cp.skill_revisions_json = job.skill_revisions_json;
    // The second argument is the prefix for the single digest that replaces a list too long to
    // store, so each kind of set keeps its own.
    cp.completed_unit_refs_json = encode_ref_list(completed, "unit:set:");
    cp.failed_unit_refs_json = encode_ref_list(failed, "unit:set:");
    cp.retry_unit_refs_json = encode_ref_list(retry, "unit:set:");
    cp.pending_confirmation_refs_json = encode_ref_list(confirmation, "confirmation:set:");
    cp.source_revision_refs_json = encode_ref_list(sources, "source-revision:set:");
    cp.capability = capability;
    cp.created_at = core::now_rfc3339(clock);

    // There are 19 columns but 18 parameters: current_unit_ref is always NULL, so from the ninth
    // column on the parameter number is one behind the column position.
    auto stmt = QM_TRY_MAP(
        conn.prepare("INSERT INTO analysis_checkpoints (id, data_space_id, analysis_job_id, job_revision, sequence, "
                     "skill_set_snapshot_id, skill_revisions_json, current_unit_ref, completed_unit_refs_json, "
                     "failed_unit_refs_json, retry_unit_refs_json, pending_confirmation_refs_json, "
                     "capability_snapshot_id, source_revision_refs_json, provider_id, model_id, credential_handle, "
                     "credential_revision, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?9, ?10, ?11, "
                     "?12, ?13, ?14, ?15, ?16, ?17, ?18)"),
        db_error);
    QM_TRY_MAP(stmt.bind(1, cp.id), db_error);
    QM_TRY_MAP(stmt.bind(2, cp.data_space_id), db_error);
    QM_TRY_MAP(stmt.bind(3, cp.analysis_job_id), db_error);
    QM_TRY_MAP(stmt.bind(4, cp.job_revision), db_error);
    QM_TRY_MAP(stmt.bind(5, cp.sequence), db_error);
    QM_TRY_MAP(stmt.bind(6, cp.skill_set_snapshot_id), db_error);
    QM_TRY_MAP(stmt.bind(7, cp.skill_revisions_json), db_error);
    QM_TRY_MAP(stmt.bind(8, cp.completed_unit_refs_json), db_error);
    QM_TRY_MAP(stmt.bind(9, cp.failed_unit_refs_json), db_error);
    QM_TRY_MAP(stmt.bind(10, cp.retry_unit_refs_json), db_error);
    QM_TRY_MAP(stmt.bind(11, cp.pending_confirmation_refs_json), db_error);
    QM_TRY_MAP(stmt.bind(12, capability.capability_snapshot_id), db_error);
    QM_TRY_MAP(stmt.bind(13, cp.source_revision_refs_json), db_error);
    QM_TRY_MAP(stmt.bind(14, capability.provider_id), db_error);
    QM_TRY_MAP(stmt.bind(15, capability.model_id), db_error);
    QM_TRY_MAP(stmt.bind(16, capability.credential_handle), db_error);
    QM_TRY_MAP(stmt.bind(17, capability.credential_revision), db_error);
    QM_TRY_MAP(stmt.bind(18, cp.created_at), db_error);
    QM_TRY_MAP(stmt.run(), db_error);
    return cp;
}

}  // namespace qm::analysis_jobs
