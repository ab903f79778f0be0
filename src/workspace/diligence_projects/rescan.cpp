// The incremental index of a project: rescan the data room, count what is
// new, changed, unchanged and gone against the cards that count as indexed,
// and queue one index round when something is left to index.
#include <algorithm>

#include <fmt/format.h>

#include "agent/agent_store/tasks.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/host_scope.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "case/material_rescan/material_rescan.h"

namespace qm::diligence_projects {
namespace {

using E = DiligenceError;

// Inventory paths and card paths both pass through here before they are compared, so "合同\a.pdf"
// and "合同/a.pdf" end up as the same text.
std::string forward_slashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// A status as the log line names it: "legacy_bootstrap" is LegacyBootstrap.
std::string log_name(std::string_view snake) {
    std::string out;
    bool upper = true;
    for (char c : snake) {
        if (c == '_') {
            upper = true;
            continue;
        }
        // The conditional covers the whole right side: a lower-case ASCII letter is raised when it
        // starts the text or follows an underscore, and other characters are copied as they are.
        // "legacy_bootstrap" raises the l and the b and drops the underscore.
        out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return out;
}

// Keeps SQL NULL apart from an empty text, which column_text alone would leave to the caller to
// tell.
std::optional<std::string> nullable(const db::Statement& st, int col) {
    if (st.column_is_null(col)) return std::nullopt;
    return st.column_text(col);
}

// The statement must take the data space as ?1 and the project id as ?2 and give an integer in its
// first column. A result without a row counts as a failure and not as zero, because COUNT(*) and
// SELECT EXISTS yield a row even when nothing matches.
std::expected<std::int64_t, E> count_one(db::V5Database& database, std::string_view sql, std::string_view space,
                                         std::string_view project_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(E::persistence_failed);
    auto st = (*conn)->query(sql, space, project_id);
    if (!st) return std::unexpected(E::persistence_failed);
    auto row = st->step();
    if (!row || !*row) return std::unexpected(E::persistence_failed);
    return st->column_int64(0);
}

}  // namespace

// jobId is written as an explicit null when no job was queued, so the key is present in both
// cases.
core::Json diligence_rescan_result_json(const DiligenceRescanResult& r) {
    core::Json j = core::Json::object();
    j["projectId"] = r.project_id;
    j["jobId"] = r.job_id ? core::Json(*r.job_id) : core::Json(nullptr);
    j["scanGeneration"] = r.scan_generation;
    j["scanCompleteness"] = r.scan_completeness;
    j["addedCount"] = r.counts.added;
    j["modifiedCount"] = r.counts.modified;
    j["unchangedCount"] = r.counts.unchanged;
    j["missingCount"] = r.counts.missing;
    return j;
}

// Runs in a fixed order: check the caller and the project, refuse while an index job is active,
// rescan, reset card enrichment, compare inventory with cards, then queue. A result without a job
// id is still a success and carries the counts. rescan_failure may be null and is written only
// when the rescan itself fails.
std::expected<DiligenceRescanResult, DiligenceError> rescan_and_index_diligence_materials(
    db::V5Database& database, std::string_view raw_project_id, std::string_view space, std::string_view principal,
    std::string* rescan_failure) {
    const std::string project_id(core::trim_unicode_whitespace(raw_project_id));
    if (project_id.empty()) return std::unexpected(E::invalid_input);
    if (auto p = principal_in_data_space(database, space, principal); !p) return std::unexpected(p.error());
    auto project = load_diligence_project(database, space, project_id);
    if (!project) return std::unexpected(project.error());

    {
        // The connection lives only as long as this block, so it is not held through the rescan,
        // which is handed the database and not this connection.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(E::persistence_failed);
        auto active = count_active_index_jobs(**conn, space, project_id);
        if (!active) return std::unexpected(active.error());
        if (*active > 0) {
            base::append_diagnostic_log_line(fmt::format(
                "[diligence-index-incr] action=rescan_rejected reason=active_job project={} active={} message={}",
                project_id, *active, diligence_error_text(E::active_material_job)));
            return std::unexpected(E::active_material_job);
        }
    }

    auto outcome = material_rescan::rescan_case_material_root(database, space, project_id, std::chrono::milliseconds(0));
    if (!outcome) {
        // The returned code says no more than rescan_failed; the rescan's own error text reaches
        // the caller through this pointer alone.
        if (rescan_failure) *rescan_failure = outcome.error();
        return std::unexpected(E::rescan_failed);
    }
    base::append_diagnostic_log_line(fmt::format(
        "[diligence-index-incr] 补扫 status={} completeness={} gen={} added={} missing={} modified={}",
        log_name(material_rescan::rescan_status_text(outcome->status)), log_name(outcome->scan_completeness),
        outcome->scan_generation,
        outcome->added_count, outcome->missing_count, outcome->modified_count));
    // The inventory query and the queued job both use this number, so the job is queued for the
    // same scan that was counted here.
    const std::int64_t generation = outcome->scan_generation;

    // Has to come before the card query below, which reads enrichment_error and updated_at to
    // decide whether a card counts as indexed. A failure here ends the call before anything is
    // counted.
    if (auto reset = retry_index_card_enrichment(database, space, project_id, std::nullopt, core::now_rfc3339());
        !reset)
        return std::unexpected(E::persistence_failed);

    std::vector<PathAndHash> inventory, cards;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(E::persistence_failed);
        // Reads just the generation that was scanned above. Items that are not accessible or not
        // processable stay out, so they cannot add to the counts or cause a job.
        auto st = (*conn)->query(
            "SELECT item.display_relative_path, item.source_sha256 FROM material_inventory_items item JOIN "
            "material_inventory_scans scan ON scan.id = item.scan_id AND scan.data_space_id = item.data_space_id "
            "WHERE scan.data_space_id = ?1 AND scan.material_root_id = ?2 AND scan.scan_generation = ?3 AND "
            "item.access_state = 'accessible' AND item.handling_state = 'processable'",
            space, project->material_root_id, generation);
        if (!st) return std::unexpected(E::persistence_failed);
        while (true) {
            auto row = st->step();
            if (!row) return std::unexpected(E::persistence_failed);
            if (!*row) break;
            auto hash = nullable(*st, 1);
            // A SHA-256 written in hex has 64 characters. An item with a missing hash or one of
            // another length cannot be compared by content and is left out of the inventory.
            if (!hash || hash->size() != 64) continue;
            inventory.push_back({forward_slashes(st->column_text(0)), std::move(*hash)});
        }
    }
    {
        // Taken once before the loop, so all cards are judged against the same moment however long
        // the reading takes.
        const auto now = std::chrono::system_clock::now();
        auto conn = database.acquire();
        if (!conn) return std::unexpected(E::persistence_failed);
        // The binding is a LEFT JOIN, so a card whose source view has no binding still comes back,
        // with a NULL path that is dropped further down. A view with several bindings gives one
        // row for each, and so one entry per path.
        auto st = (*conn)->query(
            "SELECT binding.relative_path, version.source_sha256, card.status, card.user_locked, card.model_version, "
            "card.enrichment_error, card.updated_at FROM diligence_material_index card "
            "JOIN source_views view ON view.id = card.source_view_id AND view.data_space_id = card.data_space_id "
            "JOIN document_content_versions version ON version.id = view.content_version_id AND "
            "version.data_space_id = view.data_space_id "
            "LEFT JOIN source_view_source_bindings binding ON binding.source_view_id = view.id AND "
            "binding.data_space_id = view.data_space_id "
            "WHERE card.data_space_id = ?1 AND card.case_id = ?2 AND " + std::string(current_index_card_condition()),
            space, project_id);
        if (!st) return std::unexpected(E::persistence_failed);
        while (true) {
            auto row = st->step();
            if (!row) return std::unexpected(E::persistence_failed);
            if (!*row) break;
            const std::string path = forward_slashes(nullable(*st, 0).value_or(""));
            const std::string hash = nullable(*st, 1).value_or("");
            // A card that does not count as indexed is skipped, so its file is compared as though
            // it had no card.
            if (!index_card_counts_as_indexed(st->column_text(2), st->column_int64(3) != 0, nullable(*st, 4),
                                              nullable(*st, 5), nullable(*st, 6), now))
                continue;
            if (path.empty() || hash.size() != 64) continue;
            cards.push_back({path, hash});
        }
    }
    DiligenceRescanResult result;
    result.project_id = project_id;
    result.scan_generation = generation;
    result.scan_completeness = outcome->scan_completeness;
    // The counts returned to the caller come from comparing paths and hashes with the indexed
    // cards. The rescan's own added, missing and modified numbers go to the log line and nowhere
    // else.
    result.counts = count_material_changes(inventory, cards);

    // A queued request can concern a file whose path and hash are the same as before, which the
    // counts above would not reveal. Requests on links that have since been unlinked are ignored.
    auto reocr = count_one(database,
                           "SELECT COUNT(*) FROM material_reocr_requests r JOIN document_links l ON l.id = "
                           "r.document_link_id AND l.data_space_id = r.data_space_id WHERE r.data_space_id = ?1 AND "
                           "r.state = 'queued' AND l.unlinked_at IS NULL AND l.case_file_id = ?2",
                           space, project_id);
    if (!reocr) return std::unexpected(reocr.error());
    // EXISTS gives 0 or 1, so this tells whether there is such a material, not how many there are.
    auto unindexed = count_one(database,
                               "SELECT EXISTS (SELECT 1 FROM diligence_unindexed_materials WHERE data_space_id = ?1 "
                               "AND case_id = ?2)",
                               space, project_id);
    if (!unindexed) return std::unexpected(unindexed.error());

    // Missing files do not make work by themselves: with 0 added, 0 modified, 3 missing and both
    // queries at 0, pending is false and no job is queued. One queued request is enough to make it
    // true.
    const bool pending = result.counts.added + result.counts.modified > 0 || *reocr > 0 || *unindexed > 0;
    // An incomplete scan queues nothing even when work is pending; the caller still gets the
    // counts and the completeness.
    if (result.scan_completeness != "complete" || !pending) return result;

    const std::string task_id = core::new_uuid_v4();
    {
        // The task is committed before the job that refers to it is queued, because
        // queue_material_index_job gets the database and not this transaction, and so works
        // outside it.
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return std::unexpected(E::persistence_failed);
        agent_store::NewAgentTask task;
        task.id = task_id;
        task.data_space_id = std::string(space);
        task.title = "尽调材料索引：" + project->target_name;
        if (auto t = agent_store::create_agent_task(txn->conn(), task); !t)
            return std::unexpected(E::persistence_failed);
        if (auto c = txn->commit(); !c) return std::unexpected(E::persistence_failed);
    }
    auto job = queue_material_index_job(database, space, project_id, project->material_root_id, generation, task_id,
                                        true);
    if (!job) return std::unexpected(job.error());
    result.job_id = std::move(*job);
    return result;
}

// Runs the rescan as the host principal of the data space and folds its outcome into a kind, with
// a reason text filled in for failures only.
material_actions::DiligenceIndexRoundStart start_diligence_index_round(db::V5Database& database,
                                                                       std::string_view space,
                                                                       std::string_view project_id,
                                                                       const std::function<void()>& wake) {
    using K = material_actions::DiligenceIndexRoundStart::Kind;
    auto principal = db::resolve_host_principal(database.pool(), space);
    if (!principal) return {K::failed, "principal_unavailable"};
    auto result = rescan_and_index_diligence_materials(database, project_id, space, *principal);
    if (!result) {
        // A job that is already active is an expected answer here, so it becomes round_under_way
        // and not a failure.
        if (result.error() == E::active_material_job) return {K::round_under_way, {}};
        return {K::failed, "diligence_project_" + std::string(diligence_error_code(result.error()))};
    }
    // There is no job id when the scan was incomplete and also when nothing was left to index;
    // both give this kind.
    if (!result->job_id) return {K::no_complete_inventory, {}};
    // Called only once a job has been queued, and skipped when the caller passed an empty
    // function.
    if (wake) wake();
    return {K::queued, {}};
}

}  // namespace qm::diligence_projects
