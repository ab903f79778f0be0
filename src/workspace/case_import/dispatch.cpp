/*
 * Carries out one outbox event of the import. For a scan request it loads the scan's row, observes
 * the folder outside any transaction, then seals the inventory and enqueues two follow-up events
 * in one transaction, so they are committed together or not at all. If the older projection fails,
 * that transaction is dropped and a second one seals the same items with a warning and without an
 * analysis request. An inventory update needs no work here, and an analysis request goes to the
 * hand-off function in the context.
 */
#include <algorithm>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "workspace/case_import/case_import.h"
#include "workspace/case_import/import_seams.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/prelink_observation.h"
#include "case/materials/root_observation.h"

namespace qm::case_import {

namespace {

using analysis_jobs::CaseWorkflowEvent;
using analysis_jobs::CaseWorkflowEventKind;
using analysis_jobs::NewCaseWorkflowEvent;
using Kind = CaseImportError::Kind;

constexpr std::string_view kScanPrefix = "inventory-scan:";

struct ScanRow {
    std::string case_file_id, material_root_id, state, canonical_path;
    int64_t scan_generation = 1;
};

// An error means the database failed; an empty optional means there is no such scan in this data
// space. The root must belong to the same space, or the scan counts as absent. The native path is
// preferred, and the other column serves when it is NULL.
std::expected<std::optional<ScanRow>, db::DbError> load_scan(db::V5Database& database, const std::string& space,
                                                              std::string_view scan_id) {
    auto conn = database.pool().acquire();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = conn->get().prepare(
        "SELECT s.case_file_id, s.material_root_id, s.state, s.scan_generation, "
        "coalesce(r.canonical_path_native, r.canonical_path) "
        "FROM material_inventory_scans s JOIN material_roots r "
        "ON r.id = s.material_root_id AND r.data_space_id = s.data_space_id "
        "WHERE s.id = ? AND s.data_space_id = ? LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, scan_id); !b) return std::unexpected(b.error());
    if (auto b = stmt->bind(2, space); !b) return std::unexpected(b.error());
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return std::optional<ScanRow>();
    ScanRow row;
    row.case_file_id = stmt->column_text(0);
    row.material_root_id = stmt->column_text(1);
    row.state = stmt->column_text(2);
    row.scan_generation = stmt->column_int64(3);
    row.canonical_path = stmt->column_text(4);
    return std::optional<ScanRow>(std::move(row));
}

// The scan's transaction writes every item and projection row of the folder
// with their indexes. With the connection's usual page cache those pages
// no longer fit: they would be written to the log and read back again before
// the commit. The cache is widened for the transaction and set back just
// before the commit (which hands the connection back to the pool; dirty
// pages stay until it writes them) or when the transaction is dropped.
// What the transaction writes stays the same.
class WideScanCache {
public:
    explicit WideScanCache(db::Connection& conn) : conn_(conn) {
        auto st = conn_.prepare("PRAGMA cache_size");
        if (!st) return;
        auto row = st->step();
        if (!row || !*row) return;
        previous_ = st->column_int64(0);
        (void)st->reset();
        // SQLite reads a negative cache_size as KiB and not as pages, so -262144 is a limit of
        // 262144 / 1024 = 256 MiB.
        if (conn_.exec("PRAGMA cache_size = " + std::to_string(kPages))) widened_ = true;
    }
    ~WideScanCache() { restore(); }
    // Clearing the flag makes the destructor's call do nothing after an explicit restore. This
    // matters because by then the commit has handed the connection back to the pool.
    void restore() {
        if (widened_) (void)conn_.exec("PRAGMA cache_size = " + std::to_string(previous_));
        widened_ = false;
    }
    WideScanCache(const WideScanCache&) = delete;
    WideScanCache& operator=(const WideScanCache&) = delete;

private:
    // A limit, not an allocation: the cache grows only as far as the
    // transaction needs (about 4 MiB per thousand files).
    static constexpr int64_t kPages = -262144;  // KiB
    db::Connection& conn_;
    int64_t previous_ = 0;
    bool widened_ = false;
};

// The idempotency key depends on the revision id alone, so sealing the same scan again yields the
// same key: revision "s1" gives "workflow-event:inventory-updated-s1". The correlation id is
// copied from the claimed event to keep the chain together.
NewCaseWorkflowEvent inventory_updated_event(const materials::InventoryRevision& sealed,
                                             const CaseWorkflowEvent& claimed) {
    NewCaseWorkflowEvent e;
    e.event_kind = CaseWorkflowEventKind::material_inventory_updated;
    e.data_space_id = sealed.data_space_id;
    e.case_file_id = sealed.case_file_id;
    e.subject_ref = "inventory-revision:" + sealed.revision_id;
    e.input_revision = "inventory-scan:" + sealed.revision_id;
    e.input_sha256 = sealed.manifest;
    e.idempotency_key = "workflow-event:inventory-updated-" + sealed.revision_id;
    e.correlation_id = claimed.correlation_id;
    e.causation_id = "workflow-causation:" + sealed.revision_id;
    return e;
}

// Its key has a different prefix from the update's, so the two events of one seal do not collide.
// Its `input_revision` also names the revision, where the update names the scan.
NewCaseWorkflowEvent initial_analysis_event(const materials::InventoryRevision& sealed,
                                            const CaseWorkflowEvent& claimed, const ScanRow& scan) {
    NewCaseWorkflowEvent e;
    e.event_kind = CaseWorkflowEventKind::initial_analysis_requested;
    e.data_space_id = claimed.data_space_id;
    e.case_file_id = scan.case_file_id;
    e.subject_ref = "inventory-revision:" + sealed.revision_id;
    e.input_revision = "inventory-revision:" + sealed.revision_id;
    e.input_sha256 = sealed.manifest;
    e.idempotency_key = "workflow-event:analysis-" + sealed.revision_id;
    e.correlation_id = claimed.correlation_id;
    e.causation_id = "workflow-causation:" + sealed.revision_id;
    return e;
}

std::expected<void, CaseImportError> dispatch_scan(const CaseImportDispatchContext& context,
                                                   const CaseWorkflowEvent& event) {
    const std::string_view subject = event.subject_ref;
    // A bare prefix carries no id and is refused as well; "inventory-scan:s1" gives the scan id
    // "s1".
    if (!subject.starts_with(kScanPrefix) || subject.size() == kScanPrefix.size())
        return std::unexpected(CaseImportError::of(Kind::scope_invalid));
    const std::string scan_id(subject.substr(kScanPrefix.size()));
    if (!context.database) return std::unexpected(report_case_import_persistence_failure("outbox_load_scan", "no database"));
    auto& database = *context.database;
    QM_IMPORT_SEAM("scan_dispatch_start");

    auto loaded = load_scan(database, event.data_space_id, scan_id);
    if (!loaded) return std::unexpected(report_case_import_persistence_failure("outbox_load_scan", loaded.error()));
    if (!*loaded) return std::unexpected(CaseImportError::of(Kind::scope_invalid));
    const ScanRow scan = std::move(**loaded);
    // Sealed before: a replay of the event changes nothing.
    if (scan.state != "queued" && scan.state != "scanning") return {};

    // The folder is read before a transaction begins, so a slow disk does not hold the database's
    // write lock.
    auto observed =
        materials::observe_material_root({scan.material_root_id, std::filesystem::path(scan.canonical_path), 0}, {}, {});
    materials::InventoryRevisionInput input;
    input.revision_id = scan_id;
    input.data_space_id = event.data_space_id;
    input.case_file_id = scan.case_file_id;
    input.material_root_id = scan.material_root_id;
    // The generation never falls below the registered one: a row at 2 and an observation at 1 give
    // 2.
    input.scan_generation = std::max(scan.scan_generation, observed.scan_generation);
    // Taken before the next line moves the items out, since it is worked out from the whole
    // observation.
    input.completeness = materials::observed_completeness(observed);
    input.items = std::move(observed.items);
    for (const auto& w : observed.warnings) input.warning_codes.push_back(w.code);

    std::string projection_error;
    {
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return std::unexpected(report_case_import_persistence_failure("outbox_scan_begin", txn.error()));
        // Declared after the transaction and so destroyed before it: on an early return the cache
        // size is set back while the connection is still held.
        WideScanCache cache(txn->conn());
        auto sealed = materials::seal_inventory_revision(txn->conn(), input);
        if (!sealed) return std::unexpected(report_case_import_persistence_failure("outbox_seal_inventory", sealed.error()));
        // Stays true for an incomplete scan, which skips the projection but is still sealed and
        // still asks for an analysis.
        bool projected = true;
        if (sealed->completeness == materials::InventoryCompleteness::complete) {
            auto projection = materials::record_prelink_material_observation(txn->conn(), *sealed);
            if (!projection) {
                projected = false;
                projection_error = projection.error().text();
            }
        }
        // Both events belong in the seal's transaction. If the seal were committed alone and the
        // process died, the replay would find the scan sealed, return early and never enqueue
        // them.
        if (projected) {
            if (auto e = analysis_jobs::enqueue_case_workflow_event(txn->conn(), inventory_updated_event(*sealed, event));
                !e)
                return std::unexpected(report_case_import_persistence_failure("import_enqueue_inventory_updated", e.error()));
            if (auto e = analysis_jobs::enqueue_case_workflow_event(txn->conn(),
                                                                    initial_analysis_event(*sealed, event, scan));
                !e)
                return std::unexpected(report_case_import_persistence_failure("import_enqueue_initial_analysis", e.error()));
            cache.restore();
            if (auto c = txn->commit(); !c)
                return std::unexpected(report_case_import_persistence_failure("outbox_scan_commit", c.error()));
            QM_IMPORT_SEAM("after_seal_commit");
            return {};
        }
        // Dropping the transaction rolls the seal back.
    }

    // The inventory is sealed without the older projection, and so without an
    // analysis request; the import answer reports the warning.
    base::append_diagnostic_log_line(
        "[case-import] operation=outbox_project_legacy status=degraded reason_code=legacy_projection_failed error=" +
        projection_error);
    input.warning_codes.push_back("legacy_projection_failed");
    // `std::unique` drops only neighbouring duplicates, so the codes are sorted first: b, a, b
    // becomes a, b.
    std::sort(input.warning_codes.begin(), input.warning_codes.end());
    input.warning_codes.erase(std::unique(input.warning_codes.begin(), input.warning_codes.end()),
                              input.warning_codes.end());
    // The first transaction ended with its block; still open, it would hold the write lock that
    // this one needs.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(report_case_import_persistence_failure("outbox_fallback_begin", txn.error()));
    WideScanCache cache(txn->conn());
    // The first attempt left `input` whole, so the same observed items are sealed without reading
    // the folder again.
    auto sealed = materials::seal_inventory_revision(txn->conn(), input);
    if (!sealed) return std::unexpected(report_case_import_persistence_failure("outbox_fallback_seal", sealed.error()));
    if (auto e = analysis_jobs::enqueue_case_workflow_event(txn->conn(), inventory_updated_event(*sealed, event)); !e)
        return std::unexpected(report_case_import_persistence_failure("import_enqueue_inventory_updated", e.error()));
    cache.restore();
    if (auto c = txn->commit(); !c)
        return std::unexpected(report_case_import_persistence_failure("outbox_fallback_commit", c.error()));
    // The degraded result still counts as success, so the failed projection is not reported as a
    // dispatch error.
    return {};
}

}  // namespace

std::expected<void, CaseImportError> dispatch_case_import_outbox_event(const CaseImportDispatchContext& context,
                                                                       const CaseWorkflowEvent& event) {
    switch (event.event_kind) {
        case CaseWorkflowEventKind::material_inventory_scan_requested: return dispatch_scan(context, event);
        case CaseWorkflowEventKind::material_inventory_updated: return {};
        case CaseWorkflowEventKind::initial_analysis_requested:
            // A missing hand-off is an error because success would count the event as done with no
            // analysis ever started.
            if (!context.initial_analysis_handoff)
                return std::unexpected(
                    report_case_import_persistence_failure("outbox_initial_analysis", "initial analysis hand-off not available"));
            return context.initial_analysis_handoff(context, event);
    }
    return std::unexpected(CaseImportError::of(Kind::scope_invalid));
}

}  // namespace qm::case_import
