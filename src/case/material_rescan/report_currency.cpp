// Puts a stale overview report head back to "current" when the materials the
// report was written from are provably still what the folder holds: either
// the newest generation equals the report's generation row for row, or files
// were only moved. Each restore writes its receipt and moves the head by
// compare-and-set on the caller's write transaction.
#include <limits>
#include <map>
#include <utility>

#include "foundation/core/error.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/db/connection.h"
#include "case/material_rescan/material_rescan.h"

namespace qm::material_rescan {

namespace {

// A head that went stale for another reason is not a candidate for either proof. The UPDATE in
// write_restore spells the same text out as a literal, so the two have to change together.
constexpr std::string_view kStaleReason = "material_observation_changed";

// What was read of the head at the start of a proof. head_revision is the value the final update
// compares against, and the remaining fields go into the receipt or bound the range of
// generations. The member order matters, because read_stale_head fills the struct by position.
struct StaleHead {
    std::string report_head_id, report_version_id, catalog_id, catalog_manifest_sha256;
    int64_t report_version = 0, baseline_scan_generation = 0, head_revision = 0;
};

// Failure codes carry the proof's own prefix.
struct Names {
    std::string_view proof, prefix;
    std::string code(std::string_view what) const { return std::string(prefix) + std::string(what); }
};
// The first text is stored in receipts as proof_version, and path_only_receipt_holds searches by
// it, so changing one separates the code from receipts already written. The second begins the
// failure codes: with head_read_failed it gives case_material_equivalence_head_read_failed.
constexpr Names kEquivalence{"live_complete_rescan_equivalence_v1", "case_material_equivalence_"};
constexpr Names kPathOnly{"path_only_move_v1", "case_material_path_only_"};

std::string failed(std::string_view code, const db::DbError& e) { return std::string(code) + ":" + e.text(); }

// Finds the head together with the report version, catalog and analysis job it rests on. The job's
// scan_generation becomes the baseline, meaning the generation the report was written from. An
// empty optional means that no head qualifies, which is not an error.
std::expected<std::optional<StaleHead>, std::string> read_stale_head(db::Connection& txn, std::string_view ds,
                                                                     std::string_view case_id,
                                                                     std::string_view root_id, std::string_view code) {
    // The joins demand that head, version and catalog agree on catalog id and manifest digest, and
    // that catalog and job belong to this root. A disagreement yields no row, so the head simply
    // stays stale.
    auto st = txn.prepare(
        "SELECT h.id, v.id, h.current_report_version, h.current_catalog_id, h.current_catalog_manifest_sha256, "
        "j.scan_generation, h.revision FROM case_overview_report_heads h "
        "JOIN case_overview_report_versions v ON v.report_head_id = h.id AND v.data_space_id = h.data_space_id AND "
        "v.case_file_id = h.case_file_id AND v.report_version = h.current_report_version AND v.catalog_id = "
        "h.current_catalog_id AND v.catalog_manifest_sha256 = h.current_catalog_manifest_sha256 "
        "JOIN case_overview_material_catalogs c ON c.id = v.catalog_id AND c.data_space_id = v.data_space_id AND "
        "c.case_file_id = v.case_file_id AND c.material_root_id = ?3 AND c.catalog_manifest_sha256 = "
        "v.catalog_manifest_sha256 "
        "JOIN analysis_jobs j ON j.id = c.analysis_job_id AND j.data_space_id = c.data_space_id AND j.owner_kind = "
        "'case_file' AND j.owner_id = h.case_file_id AND j.material_root_id = ?3 "
        "WHERE h.data_space_id = ?1 AND h.case_file_id = ?2 AND h.freshness_state = 'stale' AND h.stale_reason = ?4 "
        "LIMIT 1");
    if (!st) return std::unexpected(failed(code, st.error()));
    if (auto bound = st->bind_all(ds, case_id, root_id, kStaleReason); !bound)
        return std::unexpected(failed(code, bound.error()));
    auto row = st->step();
    if (!row) return std::unexpected(failed(code, row.error()));
    if (!*row) return std::optional<StaleHead>{};
    // The texts come first and the numbers after, following the struct and not the SELECT, hence
    // the column order 0, 1, 3, 4, 2, 5, 6.
    StaleHead h{st->column_text(0),  st->column_text(1),  st->column_text(3),  st->column_text(4),
                st->column_int64(2), st->column_int64(5), st->column_int64(6)};
    // The values have been copied into the struct by now. Resetting ends the read, so no open
    // cursor is left while later statements write to the same table.
    st->reset();
    return std::optional<StaleHead>{std::move(h)};
}

// Takes the highest generation that has observations for the root. MAX over no rows is NULL, which
// coalesce turns into 0, and prologue then finds nothing newer than a baseline of 0 or more.
std::expected<int64_t, std::string> read_verified_generation(db::Connection& txn, std::string_view ds,
                                                             std::string_view root_id, std::string_view code) {
    auto st = txn.prepare(
        "SELECT coalesce(MAX(scan_generation), 0) FROM prelink_material_observations WHERE data_space_id = ?1 AND "
        "material_root_id = ?2");
    if (!st) return std::unexpected(failed(code, st.error()));
    if (auto bound = st->bind_all(ds, root_id); !bound) return std::unexpected(failed(code, bound.error()));
    auto row = st->step();
    if (!row) return std::unexpected(failed(code, row.error()));
    const int64_t g = *row ? st->column_int64(0) : 0;
    st->reset();
    return g;
}

// True when every entry of the catalog can be revalidated by content alone.
std::expected<bool, std::string> catalog_ready(db::Connection& txn, std::string_view catalog_id,
                                               std::string_view code) {
    // Asks for a counterexample: one entry with another status, such as failed, makes EXISTS
    // return 1 and the result false. A catalog without entries has no counterexample and counts as
    // ready.
    auto st = txn.prepare(
        "SELECT EXISTS (SELECT 1 FROM case_overview_material_catalog_entries WHERE catalog_id = ?1 AND "
        "processing_status NOT IN ('ready', 'partial'))");
    if (!st) return std::unexpected(failed(code, st.error()));
    (void)st->bind_text(1, catalog_id);
    auto row = st->step();
    if (!row) return std::unexpected(failed(code, row.error()));
    const bool blocked = *row && st->column_int64(0) != 0;
    st->reset();
    return !blocked;
}

// The ids of the change sets in (baseline, verified], in ledger order.
std::expected<std::vector<std::string>, std::string> change_set_ids(db::Connection& txn, std::string_view ds,
                                                                    std::string_view case_id,
                                                                    std::string_view root_id, int64_t baseline,
                                                                    int64_t verified, const std::string& code) {
    // The baseline itself is left out because the report already reflects it. With baseline 3 and
    // verified 5, the sets of generations 4 and 5 are returned. Ordering by id as well makes the
    // list in the receipt repeatable when one generation has several sets.
    auto st = txn.prepare(
        "SELECT id FROM case_material_change_sets WHERE data_space_id = ?1 AND case_file_id = ?2 AND "
        "material_root_id = ?3 AND scan_generation > ?4 AND scan_generation <= ?5 ORDER BY scan_generation, id");
    if (!st) return std::unexpected(failed(code, st.error()));
    if (auto bound = st->bind_all(ds, case_id, root_id, baseline, verified); !bound)
        return std::unexpected(failed(code, bound.error()));
    std::vector<std::string> ids;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(failed(code, row.error()));
        if (!*row) break;
        ids.push_back(st->column_text(0));
    }
    return ids;
}

// Counts every change item in the range and the moves among them.
std::expected<std::pair<int64_t, int64_t>, std::string> count_change_items(db::Connection& txn, std::string_view ds,
                                                                           std::string_view case_id,
                                                                           std::string_view root_id, int64_t baseline,
                                                                           int64_t verified) {
    // A comparison in SQLite yields 1 or 0, so the SUM counts the rows whose kind is exactly
    // moved; moved_modified does not count as a move. Over no rows SUM is NULL, and coalesce makes
    // the result the pair 0, 0.
    auto st = txn.prepare(
        "SELECT COUNT(*), coalesce(SUM(i.kind = 'moved'), 0) FROM case_material_change_items i JOIN "
        "case_material_change_sets s ON s.id = i.change_set_id WHERE s.data_space_id = ?1 AND s.case_file_id = ?2 "
        "AND s.material_root_id = ?3 AND s.scan_generation > ?4 AND s.scan_generation <= ?5");
    // The code is fixed because just the path-only proof counts items.
    constexpr std::string_view code = "case_material_path_only_change_item_read_failed";
    if (!st) return std::unexpected(failed(code, st.error()));
    if (auto bound = st->bind_all(ds, case_id, root_id, baseline, verified); !bound)
        return std::unexpected(failed(code, bound.error()));
    auto row = st->step();
    if (!row) return std::unexpected(failed(code, row.error()));
    // An aggregate without GROUP BY returns one row even when nothing matches, so the columns can
    // be read without testing for a row.
    std::pair<int64_t, int64_t> out{st->column_int64(0), st->column_int64(1)};
    st->reset();
    return out;
}

// Hashes the domain, a zero byte and then the JSON. The domain makes the two kinds of manifest
// hash different bytes even if their JSON were equal, and the zero byte marks where the domain
// ends.
std::string domain_digest(std::string_view domain, const std::string& json) {
    std::string bytes(domain);
    // Added as a single character, since appending the literal "\0" as a C string would add
    // nothing.
    bytes.push_back('\0');
    bytes += json;
    return core::sha256_hex(bytes);
}

using Multiset = std::map<std::pair<std::string, std::string>, int64_t>;
// Drops the paths and counts equal pairs of content and access state. Two files with content h and
// state s give one entry with count 2, so losing one of two identical copies still shows up as a
// difference. The map's sorted keys also fix the order in which the digest is built.
Multiset content_multiset(const std::vector<EquivalenceMaterial>& list) {
    Multiset m;
    for (const auto& e : list) ++m[{e.source_sha256, e.access_state}];
    return m;
}

// Writes the receipt, then moves the head from stale to current.
std::expected<bool, std::string> write_restore(db::Connection& txn, std::string_view ds, std::string_view case_id,
                                               std::string_view root_id, const StaleHead& head, int64_t verified,
                                               const std::string& baseline_manifest,
                                               const std::string& verified_manifest, std::size_t item_count,
                                               const Names& names, const std::string& now) {
    // Uses the same bounds as the proof, so the receipt names the change sets that lie between the
    // report's generation and the verified one.
    const auto ids = QM_TRY(change_set_ids(txn, ds, case_id, root_id, head.baseline_scan_generation, verified,
                                           names.code("change_set_read_failed")));
    // Builds a JSON array of strings; without change sets it is [].
    std::string ids_json = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) ids_json += ',';
        core::append_json_string(ids_json, ids[i]);
    }
    ids_json += ']';
    // The column is a signed 64-bit integer, so the count is checked before the cast below could
    // turn it negative.
    if (item_count > static_cast<std::size_t>(std::numeric_limits<int64_t>::max()))
        return std::unexpected(names.code("item_count_overflow"));
    {
        auto st = txn.prepare(
            "INSERT INTO case_overview_material_equivalence_receipts (id, data_space_id, case_file_id, "
            "material_root_id, report_head_id, report_version_id, report_version, catalog_id, "
            "catalog_manifest_sha256, baseline_scan_generation, verified_scan_generation, "
            "baseline_material_manifest_sha256, verified_material_manifest_sha256, item_count, change_set_ids_json, "
            "proof_version, expected_head_revision, restored_head_revision, stale_reason, verified_at) VALUES (?1, "
            "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)");
        const std::string code = names.code("receipt_failed");
        if (!st) return std::unexpected(failed(code, st.error()));
        // The restored revision is recorded as head_revision + 1 and has to match the increment in
        // the UPDATE below. path_only_receipt_holds later compares this number with the head's
        // revision.
        if (auto bound = st->bind_all(core::new_uuid_v4(), ds, case_id, root_id, head.report_head_id,
                                      head.report_version_id, head.report_version, head.catalog_id,
                                      head.catalog_manifest_sha256, head.baseline_scan_generation, verified,
                                      baseline_manifest, verified_manifest, static_cast<int64_t>(item_count),
                                      ids_json, names.proof, head.head_revision, head.head_revision + 1,
                                      kStaleReason, now); !bound)
            return std::unexpected(failed(code, bound.error()));
        if (auto r = st->run(); !r) return std::unexpected(failed(code, r.error()));
    }
    // The WHERE clause repeats what read_stale_head saw, so the update applies just to an
    // unchanged head. One read at revision 7 becomes 8, and the receipt holds 7 and 8.
    // projection_state becomes current when some report version has been projected, else
    // not_projected.
    auto st = txn.prepare(
        "UPDATE case_overview_report_heads SET freshness_state = 'current', stale_reason = NULL, stale_at = NULL, "
        "projection_state = CASE WHEN projected_report_version_id IS NULL THEN 'not_projected' ELSE 'current' END, "
        "revision = revision + 1, updated_at = ?5 WHERE id = ?1 AND data_space_id = ?2 AND case_file_id = ?3 AND "
        "revision = ?4 AND freshness_state = 'stale' AND stale_reason = 'material_observation_changed'");
    const std::string code = names.code("head_restore_failed");
    if (!st) return std::unexpected(failed(code, st.error()));
    if (auto bound = st->bind_all(head.report_head_id, ds, case_id, head.head_revision, now); !bound)
        return std::unexpected(failed(code, bound.error()));
    auto changed = st->run();
    if (!changed) return std::unexpected(failed(code, changed.error()));
    // No row changed means that the head no longer matches what was read. This has to be an error
    // and not false: the receipt is already inserted, and false promises that nothing was written.
    // The caller must roll back to drop the receipt.
    if (*changed != 1) return std::unexpected(names.code("head_restore_conflict"));
    return true;
}

// What both proofs work on: the stale head, the newest observed generation, and the materials of
// the report's generation and of that newest one.
struct Prologue {
    StaleHead head;
    int64_t verified = 0;
    std::vector<EquivalenceMaterial> baseline, current;
};

// Both proofs start alike; none means "not restored".
std::expected<std::optional<Prologue>, std::string> prologue(db::Connection& txn, std::string_view ds,
                                                             std::string_view case_id, std::string_view root_id,
                                                             const Names& names) {
    // The checks run from cheap to costly, and the two material lists are loaded only once a stale
    // head, a newer generation and a ready catalog are established.
    auto head = QM_TRY(read_stale_head(txn, ds, case_id, root_id, names.code("head_read_failed")));
    if (!head) return std::optional<Prologue>{};
    const int64_t verified = QM_TRY(read_verified_generation(txn, ds, root_id, names.code("generation_read_failed")));
    // Without a generation later than the report's there is no new observation that could prove
    // anything.
    if (verified <= head->baseline_scan_generation) return std::optional<Prologue>{};
    if (!QM_TRY(catalog_ready(txn, head->catalog_id, names.code("catalog_read_failed")))) return std::optional<Prologue>{};
    Prologue p{*head, verified, {}, {}};
    p.baseline = QM_TRY(load_equivalence_materials(txn, ds, root_id, head->baseline_scan_generation));
    p.current = QM_TRY(load_equivalence_materials(txn, ds, root_id, verified));
    return std::optional<Prologue>{std::move(p)};
}

}  // namespace

std::expected<std::vector<EquivalenceMaterial>, std::string> load_equivalence_materials(db::Connection& txn,
                                                                                        std::string_view ds,
                                                                                        std::string_view root_id,
                                                                                        int64_t generation) {
    // Both proofs load through this function, so a failed read carries the equivalence prefix even
    // during the path-only proof.
    constexpr std::string_view code = "case_material_equivalence_observation_read_failed";
    // The row-for-row proof compares by position and the digest follows list order, so both depend
    // on this ordering. The two further sort columns settle the order if a path occurs more than
    // once.
    auto st = txn.prepare(
        "SELECT relative_path, source_sha256, access_state FROM prelink_material_observations WHERE data_space_id = "
        "?1 AND material_root_id = ?2 AND scan_generation = ?3 ORDER BY relative_path, source_sha256, access_state");
    if (!st) return std::unexpected(failed(code, st.error()));
    if (auto bound = st->bind_all(ds, root_id, generation); !bound)
        return std::unexpected(failed(code, bound.error()));
    std::vector<EquivalenceMaterial> out;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(failed(code, row.error()));
        if (!*row) break;
        out.push_back({st->column_text(0), st->column_text(1), st->column_text(2)});
    }
    return out;
}

// The JSON is assembled by hand, which fixes the key order and spacing that the digest depends on.
// The list is hashed in the order given, so lists to be compared must be sorted alike, as
// load_equivalence_materials returns them.
std::string equivalence_material_manifest_sha256(const std::vector<EquivalenceMaterial>& materials) {
    std::string json = "[";
    for (std::size_t i = 0; i < materials.size(); ++i) {
        if (i > 0) json += ',';
        json += "{\"relative_path\":";
        core::append_json_string(json, materials[i].relative_path);
        json += ",\"source_sha256\":";
        core::append_json_string(json, materials[i].source_sha256);
        json += ",\"access_state\":";
        core::append_json_string(json, materials[i].access_state);
        json += '}';
    }
    json += ']';
    return domain_digest("case-material-equivalence-v1", json);
}

// Each distinct pair becomes an array of content digest, access state and count, such as
// ["h","s",2] for two equal files. Since the entries come from the sorted multiset, neither the
// paths nor the order of the input affects the result.
std::string path_only_material_manifest_sha256(const std::vector<EquivalenceMaterial>& materials) {
    std::string json = "[";
    bool first = true;
    for (const auto& [key, n] : content_multiset(materials)) {
        if (!first) json += ',';
        first = false;
        json += '[';
        core::append_json_string(json, key.first);
        json += ',';
        core::append_json_string(json, key.second);
        json += ',' + std::to_string(n) + ']';
    }
    json += ']';
    return domain_digest("case-material-path-only-v1", json);
}

std::expected<bool, std::string> restore_equivalent_report_head(db::Connection& txn, std::string_view ds,
                                                                std::string_view case_id, std::string_view root_id,
                                                                const std::string& now) {
    // Errors are passed on to the caller, while an empty result means that there is nothing to
    // restore.
    auto p = QM_TRY(prologue(txn, ds, case_id, root_id, kEquivalence));
    // An empty baseline proves nothing and is refused. Equal sizes are also what allows the loop
    // below to index both lists with one counter.
    if (!p || p->baseline.empty() || p->baseline.size() != p->current.size()) return false;
    for (std::size_t i = 0; i < p->baseline.size(); ++i) {
        const auto &a = p->baseline[i], &b = p->current[i];
        if (a.relative_path != b.relative_path || a.source_sha256 != b.source_sha256 ||
            a.access_state != b.access_state)
            return false;
    }
    // The loop has already compared the rows. The digests are needed for the receipt, and their
    // comparison confirms that the two stored values agree.
    const auto base = equivalence_material_manifest_sha256(p->baseline);
    const auto seen = equivalence_material_manifest_sha256(p->current);
    if (base != seen) return false;
    return write_restore(txn, ds, case_id, root_id, p->head, p->verified, base, seen, p->baseline.size(),
                         kEquivalence, now);
}

// Needs two agreeing proofs: the same contents in the same numbers, and a ledger that records
// nothing but moves since the report's generation. The first alone would not show how the folder
// got there.
std::expected<bool, std::string> restore_path_only_report_head(db::Connection& txn, std::string_view ds,
                                                               std::string_view case_id, std::string_view root_id,
                                                               const std::string& now) {
    auto p = QM_TRY(prologue(txn, ds, case_id, root_id, kPathOnly));
    // Paths are ignored here, so a file moved from a/x.pdf to b/x.pdf with the same digest and
    // access state leaves the multisets equal. A changed access state does not.
    if (!p || p->baseline.empty() || content_multiset(p->baseline) != content_multiset(p->current)) return false;
    const auto [total, moves] =
        QM_TRY(count_change_items(txn, ds, case_id, root_id, p->head.baseline_scan_generation, p->verified));
    // Three items that are all moves pass; three items with two moves do not. A file added in one
    // generation and missing in the next leaves the contents equal, but gives total 2 and moves 0
    // and is refused. With no items at all the ledger shows no move to justify this proof.
    if (total == 0 || total != moves) return false;
    const auto base = path_only_material_manifest_sha256(p->baseline);
    const auto seen = path_only_material_manifest_sha256(p->current);
    if (base != seen) return false;
    // The item count in the receipt is the number of materials compared, not the number of moves.
    return write_restore(txn, ds, case_id, root_id, p->head, p->verified, base, seen, p->baseline.size(),
                         kPathOnly, now);
}

// Lets a caller recognise a proof that was already made. A second call to
// restore_path_only_report_head would return false, because the head is no longer stale.
std::expected<bool, std::string> path_only_receipt_holds(db::Connection& txn, std::string_view ds,
                                                         std::string_view case_id, std::string_view root_id,
                                                         int64_t scan_generation) {
    const std::string code = kPathOnly.code("head_read_failed");
    // The head must be current and still at the revision the receipt restored it to. If the
    // receipt recorded 8 and a later update raised the head to 9, the join finds nothing.
    // Filtering on proof_version leaves out receipts of the row-for-row proof for the same
    // generation.
    auto st = txn.query(
        "SELECT 1 FROM case_overview_material_equivalence_receipts r JOIN case_overview_report_heads h "
        "ON h.id = r.report_head_id AND h.data_space_id = r.data_space_id AND h.case_file_id = r.case_file_id "
        "AND h.freshness_state = 'current' AND h.revision = r.restored_head_revision "
        "WHERE r.data_space_id = ?1 AND r.case_file_id = ?2 AND r.material_root_id = ?3 "
        "AND r.verified_scan_generation = ?4 AND r.proof_version = ?5 LIMIT 1",
        ds, case_id, root_id, scan_generation, kPathOnly.proof);
    if (!st) return std::unexpected(failed(code, st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(failed(code, row.error()));
    // The answer is taken before the reset ends the read; finding no receipt is an ordinary false,
    // not an error.
    const bool found = *row;
    st->reset();
    return found;
}

}  // namespace qm::material_rescan
