/*
 * Projects the usable items of a sealed, complete inventory revision into
 * prelink_material_observations. The revision is first checked against its stored seal; then,
 * inside a savepoint, each item is validated and matched against the rows of its generation. An
 * unknown item becomes a new row, an equal one is only counted, and a differing one stops the pass
 * with a conflict. If the generation was empty at the start, new rows are gathered in memory and
 * written by one statement at the end. Any error return after the savepoint is opened undoes what
 * the pass wrote.
 */
#include "case/materials/prelink_observation.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "foundation/base/diagnostic_log.h"
#include "foundation/db/connection.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/json_rows.h"

namespace qm::materials {
namespace {

InventoryError db_err(const db::DbError& e) { return InventoryError::database(e.text()); }

// Holds either a row read from the table or one this pass has yet to write, so the comparison
// below treats both alike.
struct ExistingRow {
    // The member order matters: the pass fills this struct by position, with seven strings, then
    // byte_size and modified_at. The SELECT in find_existing uses another order, with access_state
    // last, and so assigns by name.
    std::string id, source_ref, relative_path, file_name, file_identity, source_sha256, access_state;
    int64_t byte_size = 0;
    std::optional<std::string> modified_at;
};

// Undoes the writes of the pass on every early return, unless release has succeeded. The
// connection is held by reference and must outlive it.
struct Savepoint {
    db::Connection& conn;
    bool open = false;
    InventoryResult<void> begin() {
        if (auto r = conn.exec("SAVEPOINT prelink_projection"); !r) return std::unexpected(db_err(r.error()));
        // Set only after SAVEPOINT succeeded, so a failed begin leaves the destructor nothing to
        // roll back.
        open = true;
        return {};
    }
    InventoryResult<void> release() {
        // If RELEASE fails, open stays true and the destructor still rolls back.
        if (auto r = conn.exec("RELEASE prelink_projection"); !r) return std::unexpected(db_err(r.error()));
        open = false;
        return {};
    }
    ~Savepoint() {
        // ROLLBACK TO undoes the changes but leaves the savepoint on the stack, so RELEASE must
        // follow to remove it. A destructor has no way to return an error, so the result is
        // dropped.
        if (open) (void)conn.exec("ROLLBACK TO prelink_projection; RELEASE prelink_projection");
    }
};

}  // namespace

// An unsupported item passes only with this exact reason code. The filter of the pass and the
// count in the conflict log both use this test, so they agree on which items matter.
bool is_item_ready_or_audio_pending(const InventoryItem& item) {
    return item.handling_state == HandlingState::processable ||
           (item.handling_state == HandlingState::unsupported && item.reason_code == "audio_transcription_pending");
}

InventoryResult<LegacyProjectionOutcome> record_prelink_material_observation(db::Connection& conn,
                                                                             const InventoryRevision& r) {
    if (r.completeness != InventoryCompleteness::complete)
        return std::unexpected(InventoryError{InventoryError::Kind::NotSealed, {}});
    // The seal's own row proves the revision durable; its items were written
    // with it in this transaction.
    auto durable = QM_TRY(load_inventory_scan_row_by_id(conn, r.data_space_id, r.revision_id));
    if (!durable) return std::unexpected(InventoryError::conflict("inventory revision is not durably sealed"));
    // The revision in memory must agree with the stored row in state, manifest, root and
    // generation. All this is checked before the savepoint, so a refusal here has written nothing.
    if (durable->state != completeness_name(InventoryCompleteness::complete) || durable->manifest_sha256 != r.manifest ||
        durable->material_root_id != r.material_root_id || durable->scan_generation != r.scan_generation)
        return std::unexpected(InventoryError::conflict("inventory revision does not match its durable seal"));

    Savepoint sp{conn};
    QM_TRY(sp.begin());
    // A generation with no observations yet can only meet the rows of this
    // pass, which are kept here instead of being looked up one by one.
    bool generation_was_empty = false;
    {
        auto st = conn.prepare(
            "SELECT NOT EXISTS (SELECT 1 FROM prelink_material_observations WHERE data_space_id = ?1 "
            "AND material_root_id = ?2 AND scan_generation = ?3)");
        if (!st) return std::unexpected(db_err(st.error()));
        if (auto bound = st->bind_all(r.data_space_id, r.material_root_id, r.scan_generation); !bound)
            return std::unexpected(db_err(bound.error()));
        auto row = st->step();
        if (!row) return std::unexpected(db_err(row.error()));
        // NOT EXISTS gives one row holding 1 or 0. Without a clear 1 the flag stays false, and the
        // pass looks items up in the table.
        generation_was_empty = *row && st->column_int64(0) == 1;
    }
    // One statement for the whole pass: row by row, each insert would copy
    // the pages it touches into the savepoint's journal once more. A Linux
    // name is bytes, so paths and names travel in hex.
    struct PendingRow {
        // Points into r.items, which does not change during the pass. The row is kept as an index
        // because written may move its elements as it grows.
        const InventoryItem* item;
        size_t written;
    };
    std::vector<PendingRow> pending;
    std::vector<ExistingRow> written;
    // Two maps are needed because an item meets an earlier one when either its source_ref or its
    // path is the same, just as the SQL lookup does with OR.
    std::unordered_map<std::string, size_t> written_by_ref, written_by_path;
    auto find_existing = [&](const MaterialFileIdentity& identity) -> InventoryResult<std::optional<ExistingRow>> {
        if (generation_was_empty) {
            if (auto hit = written_by_ref.find(identity.source_ref); hit != written_by_ref.end())
                return std::optional<ExistingRow>(written[hit->second]);
            if (auto hit = written_by_path.find(identity.relative_path); hit != written_by_path.end())
                return std::optional<ExistingRow>(written[hit->second]);
            return std::optional<ExistingRow>();
        }
        // This also finds rows that the pass itself inserted a moment ago, since they went through
        // the same connection.
        auto st = conn.prepare(
            "SELECT id, source_ref, relative_path, file_name, file_identity, source_sha256, byte_size, modified_at, "
            "access_state FROM prelink_material_observations WHERE data_space_id = ?1 AND material_root_id = ?2 "
            "AND scan_generation = ?3 AND (source_ref = ?4 OR relative_path = ?5) LIMIT 1");
        if (!st) return std::unexpected(db_err(st.error()));
        if (auto bound = st->bind_all(r.data_space_id, r.material_root_id, r.scan_generation, identity.source_ref,
                                      identity.relative_path); !bound)
            return std::unexpected(db_err(bound.error()));
        auto found = st->step();
        if (!found) return std::unexpected(db_err(found.error()));
        if (!*found) return std::optional<ExistingRow>();
        ExistingRow e;
        e.id = st->column_text(0);
        e.source_ref = st->column_text(1);
        e.relative_path = st->column_text(2);
        e.file_name = st->column_text(3);
        e.file_identity = st->column_text(4);
        e.source_sha256 = st->column_text(5);
        e.byte_size = st->column_int64(6);
        e.modified_at = st->column_optional_text(7);
        e.access_state = st->column_text(8);
        return std::optional<ExistingRow>(std::move(e));
    };
    LegacyProjectionOutcome out{r.revision_id, 0, {}};
    for (const auto& item : r.items) {
        // Items left out here are not reported; skipped_refs names only those that pass this
        // filter but have no valid file identity.
        if (item.access_state != AccessState::accessible || !is_item_ready_or_audio_pending(item)) continue;
        auto identity = validate_material_file_identity(item);
        if (!identity) {
            out.skipped_refs.push_back(item.inventory_ref);
            continue;
        }
        auto existing = QM_TRY(find_existing(*identity));
        if (!existing && generation_was_empty) {
            // Written together below, in one statement.
            const std::string id = "legacy-projection:" + item.id;
            // The index is taken before the push_back below and names the row about to be added:
            // with two rows held it is 2, and the maps then store size() - 1, again 2.
            pending.push_back({&item, written.size()});
            written.push_back(ExistingRow{id, std::move(identity->source_ref), std::move(identity->relative_path),
                                          std::move(identity->file_name), std::move(identity->file_identity),
                                          std::move(identity->source_sha256), "accessible",
                                          static_cast<int64_t>(identity->byte_size), item.modified_at});
            // The strings of identity have been moved away by now, so the keys must be copied from
            // the stored row.
            written_by_ref.emplace(written.back().source_ref, written.size() - 1);
            written_by_path.emplace(written.back().relative_path, written.size() - 1);
            ++out.projected_count;
            continue;
        }
        if (!existing) {
            const std::string id = "legacy-projection:" + item.id;
            // Written at once and not gathered, because in this mode the lookup for later items
            // reads only the table.
            auto ins = conn.execute(
                "INSERT INTO prelink_material_observations (id, data_space_id, material_root_id, source_ref, "
                "scan_generation, relative_path, file_name, file_identity, source_sha256, byte_size, modified_at, "
                "access_state, observed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'accessible', ?12)",
                id, r.data_space_id, r.material_root_id, identity->source_ref, r.scan_generation,
                identity->relative_path, identity->file_name, identity->file_identity, identity->source_sha256,
                static_cast<int64_t>(identity->byte_size), item.modified_at, item.observed_at);
            if (!ins) return std::unexpected(db_err(ins.error()));
            ++out.projected_count;
            continue;
        }
        const ExistingRow& e = *existing;
        // Collects every differing field, so that the log shows the whole conflict. observed_at is
        // not compared: seeing the same file at another time is no conflict.
        std::vector<std::string> differs;
        if (e.relative_path != identity->relative_path) differs.emplace_back("relative_path");
        if (e.source_ref != identity->source_ref) differs.emplace_back("source_ref");
        if (e.file_name != identity->file_name) differs.emplace_back("file_name");
        if (e.file_identity != identity->file_identity) differs.emplace_back("file_identity");
        if (e.source_sha256 != identity->source_sha256) differs.emplace_back("source_sha256");
        if (e.byte_size != static_cast<int64_t>(identity->byte_size)) differs.emplace_back("byte_size");
        if (e.modified_at != item.modified_at) differs.emplace_back("modified_at");
        if (e.access_state != "accessible") differs.emplace_back("access_state");
        if (differs.empty()) {
            // The count is of items, not of inserted rows: repeating a pass that projected three
            // unchanged items gives 3 again and inserts nothing.
            ++out.projected_count;
            continue;
        }
        const bool by_ref = e.source_ref == identity->source_ref;
        const bool by_path = e.relative_path == identity->relative_path;
        // A file with the same source_ref but a new path is logged as matched by source_ref, with
        // relative_path among the differing fields.
        const std::string matched = by_ref && by_path ? "both" : by_ref ? "source_ref" : by_path ? "relative_path" : "none";
        std::string joined;
        for (const auto& d : differs) joined += (joined.empty() ? "" : ",") + d;
        base::append_diagnostic_log_line(fmt::format(
            "[inventory] legacy_projection_conflict matched_by={} differs={} existing_from_this_pass={}", matched,
            joined, e.id.starts_with("legacy-projection:") ? "true" : "false"));
        // The item counts itself, so 1 means that it shares its source_ref with no other item, and
        // 2 or more points to a clash within the revision.
        uint64_t sharing = 0;
        for (const auto& other : r.items)
            if (other.access_state == AccessState::accessible && is_item_ready_or_audio_pending(other) &&
                other.source_ref && item.source_ref && *other.source_ref == *item.source_ref)
                ++sharing;
        base::append_diagnostic_log_line(fmt::format(
            "[inventory] legacy_projection_conflict generation={} items_sharing_source_ref={}", r.scan_generation, sharing));
        // Returning here runs the destructor of sp, which removes rows inserted earlier in the
        // pass; gathered rows were never written.
        return std::unexpected(InventoryError::conflict(fmt::format(
            "legacy projection conflicts with generation {} item {}", r.scan_generation, item.inventory_ref)));
    }
    if (!pending.empty()) {
        // By id: the two id indexes then grow at their end.
        std::sort(pending.begin(), pending.end(),
                  [&](const PendingRow& a, const PendingRow& b) { return written[a.written].id < written[b.written].id; });
        detail::JsonRows rows;
        rows.reserve(pending.size() * 512);
        for (const auto& p : pending) {
            const ExistingRow& w = written[p.written];
            // The order of the calls up to end_row is the contract with the INSERT below, which
            // reads the values as positions 0 to 8.
            rows.begin_row();
            rows.text(w.id);
            rows.text(w.source_ref);
            rows.hex(w.relative_path);
            rows.hex(w.file_name);
            rows.text(w.file_identity);
            rows.text(w.source_sha256);
            rows.integer(w.byte_size);
            rows.text_or_null(w.modified_at);
            // The observation time is not part of ExistingRow, which is why PendingRow also keeps
            // the item.
            rows.text(p.item->observed_at);
            rows.end_row();
        }
        if (!rows.valid())
            return std::unexpected(InventoryError{InventoryError::Kind::Json, "pre-link observation text is not UTF-8"});
        // The fixed values are bound once and the rest comes from the JSON array in ?1. A path "a"
        // travels as hex 61, and unhex with the cast turns it back into the same bytes as text.
        // For an array j.key is the index, so ORDER BY keeps the order sorted above.
        auto ins = conn.execute(
            "INSERT INTO prelink_material_observations (id, data_space_id, material_root_id, source_ref, "
            "scan_generation, relative_path, file_name, file_identity, source_sha256, byte_size, modified_at, "
            "access_state, observed_at) SELECT j.value->>0, ?2, ?3, j.value->>1, ?4, CAST(unhex(j.value->>2) AS TEXT), "
            "CAST(unhex(j.value->>3) AS TEXT), "
            "j.value->>4, j.value->>5, j.value->>6, j.value->>7, 'accessible', j.value->>8 "
            "FROM jsonb_each(?1) AS j ORDER BY j.key",
            std::move(rows).finish(), r.data_space_id, r.material_root_id, r.scan_generation);
        if (!ins) return std::unexpected(db_err(ins.error()));
    }
    // Release only keeps the rows within the surrounding transaction; whether they last is still
    // up to its commit.
    QM_TRY(sp.release());
    std::sort(out.skipped_refs.begin(), out.skipped_refs.end());
    // unique drops only neighbours that are equal, so it relies on the sort before it.
    out.skipped_refs.erase(std::unique(out.skipped_refs.begin(), out.skipped_refs.end()), out.skipped_refs.end());
    return out;
}

}  // namespace qm::materials
