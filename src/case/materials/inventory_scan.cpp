/*
 * Writes sealed inventory revisions to SQLite and reads them back. Sealing validates the input,
 * then fills a queued placeholder, answers with an equal revision already stored, or inserts a new
 * one; its writes run under a savepoint, so a failure leaves neither a scan without its items nor
 * items without their scan. Loads that return items rebuild and check the revision from its rows,
 * while the summary reads the scan row alone. The shared loaders keep a few loaded revisions for
 * the whole process and reuse one when its head matches the stored scan row.
 */
#include "case/materials/inventory_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "foundation/core/encoding.h"
#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "case/materials/json_rows.h"

namespace qm::materials {
namespace {

InventoryError db_err(const db::DbError& e) { return InventoryError::database(e.text()); }

// Reads a column by name: a missing column fails the whole read.
template <typename T>
InventoryResult<T> col(const db::Statement& st, std::string_view name) {
    // Looking the index up by name keeps the readers independent of the column order in
    // kInventoryScanColumns.
    auto idx = st.column_index(name);
    if (!idx) return std::unexpected(InventoryError::corrupt(fmt::format("missing column `{}`", name)));
    auto v = st.get<T>(*idx);
    if (!v) return std::unexpected(db_err(v.error()));
    // The value sits inside a local result, so a plain return would copy it; the move hands over
    // strings without copying.
    return std::move(*v);
}

template <typename T>
InventoryResult<T> at(const db::Statement& st, int index) {
    auto v = st.get<T>(index);
    if (!v) return std::unexpected(db_err(v.error()));
    return std::move(*v);
}

// Copies columns without judging them. State and warnings stay raw text here and are interpreted
// later, when a head or a whole revision is built from the row. Each name read here must be among
// kInventoryScanColumns, or every scan load fails as corrupt.
InventoryResult<InventoryScanRow> read_scan_row(const db::Statement& st) {
    InventoryScanRow r;
    r.id = QM_TRY(col<std::string>(st, "id"));
    r.data_space_id = QM_TRY(col<std::string>(st, "data_space_id"));
    r.case_file_id = QM_TRY(col<std::string>(st, "case_file_id"));
    r.material_root_id = QM_TRY(col<std::string>(st, "material_root_id"));
    r.scan_generation = QM_TRY(col<int64_t>(st, "scan_generation"));
    r.baseline_generation = QM_TRY(col<std::optional<int64_t>>(st, "baseline_generation"));
    r.state = QM_TRY(col<std::string>(st, "state"));
    r.observed_count = QM_TRY(col<int64_t>(st, "observed_count"));
    r.processable_count = QM_TRY(col<int64_t>(st, "processable_count"));
    r.excluded_count = QM_TRY(col<int64_t>(st, "excluded_count"));
    r.unsupported_count = QM_TRY(col<int64_t>(st, "unsupported_count"));
    r.failed_count = QM_TRY(col<int64_t>(st, "failed_count"));
    r.warning_codes_json = QM_TRY(col<std::string>(st, "warning_codes_json"));
    r.manifest_sha256 = QM_TRY(col<std::optional<std::string>>(st, "manifest_sha256"));
    return r;
}

// Undoes the seal's writes unless release() succeeded. Any early return between begin() and
// release(), those inside QM_TRY included, runs the destructor and rolls back. A savepoint also
// works inside a transaction the caller has already opened, where BEGIN would fail.
struct Savepoint {
    db::Connection& conn;
    bool open = false;
    InventoryResult<void> begin() {
        if (auto r = conn.exec("SAVEPOINT material_inventory_seal"); !r) return std::unexpected(db_err(r.error()));
        // Set after the statement succeeded, so a failed begin does not roll back a savepoint that
        // was never made.
        open = true;
        return {};
    }
    InventoryResult<void> release() {
        if (auto r = conn.exec("RELEASE material_inventory_seal"); !r) return std::unexpected(db_err(r.error()));
        // If RELEASE fails the flag stays set, and the destructor still rolls back.
        open = false;
        return {};
    }
    ~Savepoint() {
        // ROLLBACK TO undoes the changes but leaves the savepoint on the stack, so it has to be
        // released as well. A destructor cannot report an error, hence the ignored result.
        if (open) (void)conn.exec("ROLLBACK TO material_inventory_seal; RELEASE material_inventory_seal");
    }
};

// dump() throws on text that is not UTF-8. The exception is caught here and becomes a Json error
// like any other result.
InventoryResult<std::string> warning_json(const InventoryRevision& r) {
    try {
        return nlohmann::json(r.warning_codes).dump();
    } catch (const std::exception& e) {
        return std::unexpected(InventoryError{InventoryError::Kind::Json, e.what()});
    }
}

// All items in one statement. Row by row under the seal's savepoint, each
// insert would copy the pages it touches into the journal once more, which
// for a large folder means writing them many times over. Paths and names
// travel in hex, byte for byte. The rows go in by native path: the two
// path indexes then grow at their end instead of all over.
InventoryResult<void> insert_inventory_items(db::Connection& conn, const InventoryRevision& r) {
    if (r.items.empty()) return {};
    // Sorting pointers leaves the revision's own item order untouched and avoids moving large
    // structs. They point into r.items, which must not change until the rows are written.
    std::vector<const InventoryItem*> order;
    order.reserve(r.items.size());
    for (const auto& i : r.items) order.push_back(&i);
    // Each field compared once: paths of one folder share long prefixes.
    std::sort(order.begin(), order.end(), [](const InventoryItem* a, const InventoryItem* b) {
        if (const int c = a->native_path_codec.compare(b->native_path_codec); c != 0) return c < 0;
        if (const int c = a->native_relative_path.compare(b->native_relative_path); c != 0) return c < 0;
        // The id settles ties, so the order is fully determined. These are the same three keys
        // list_inventory_items sorts by.
        return a->id < b->id;
    });
    detail::JsonRows rows;
    // An estimate for the reservation: 400 bytes for the short fields, and two hex digits for each
    // byte of the paths and the name. With 50, 50 and 20 bytes that is 400 + 2 * 120 = 640 for the
    // row.
    size_t bytes = 0;
    for (const auto* i : order)
        bytes += 400 + 2 * (i->native_relative_path.size() + i->display_relative_path.size() +
                            i->display_file_name.size());
    rows.reserve(bytes);
    for (const auto* i : order) {
        // The order of the calls below is a contract with the INSERT: the first value is read as
        // j.value->>0, the last as j.value->>13. A field added or moved here must be added or
        // moved there too. Scan, data space and root are the same for all rows and travel as
        // parameters instead.
        rows.begin_row();
        rows.text(i->id);
        rows.text_or_null(i->source_ref);
        rows.text(i->native_path_codec);
        // A native path may hold bytes that are not UTF-8, which JSON text cannot carry. As hex,
        // "\xff.pdf" is the plain digits ff2e706466.
        rows.hex(i->native_relative_path);
        rows.hex(i->display_relative_path);
        rows.hex(i->display_file_name);
        rows.text_or_null(i->file_identity);
        rows.text_or_null(i->source_sha256);
        rows.integer_or_null(i->byte_size);
        rows.text_or_null(i->modified_at);
        rows.text(access_state_name(i->access_state));
        rows.text(handling_state_name(i->handling_state));
        rows.text_or_null(i->reason_code);
        rows.text(i->observed_at);
        rows.end_row();
    }
    // Asked once after the last row: one bad text field refuses the whole batch before any SQL
    // runs.
    if (!rows.valid()) return std::unexpected(InventoryError{InventoryError::Kind::Json, "inventory item text is not UTF-8"});
    // unhex gives a BLOB, which is what the native path is stored as; the display path and name
    // are cast back to TEXT. A JSON null comes out of ->> as SQL NULL, so absent optional fields
    // stay absent. j.key is the array index, and ordering by it keeps the sorted order from above.
    auto done = conn.execute(
        "INSERT INTO material_inventory_items (id, scan_id, data_space_id, material_root_id, source_ref, "
        "native_path_codec, native_relative_path, display_relative_path, display_file_name, file_identity, "
        "source_sha256, byte_size, modified_at, access_state, handling_state, reason_code, observed_at) "
        "SELECT j.value->>0, ?2, ?3, ?4, j.value->>1, j.value->>2, unhex(j.value->>3), CAST(unhex(j.value->>4) AS TEXT), "
        "CAST(unhex(j.value->>5) AS TEXT), "
        "j.value->>6, j.value->>7, j.value->>8, j.value->>9, j.value->>10, j.value->>11, j.value->>12, j.value->>13 "
        "FROM jsonb_each(?1) AS j ORDER BY j.key",
        std::move(rows).finish(), r.revision_id, r.data_space_id, r.material_root_id);
    if (!done) return std::unexpected(db_err(done.error()));
    return {};
}

// Returns the first row the SQL yields, or an empty optional when there is none; finding nothing
// is not an error. The texts are bound from ?1 on in the order given, and the generation, if any,
// takes the next number: two texts put it at ?3.
InventoryResult<std::optional<InventoryScanRow>> scan_row_where(db::Connection& conn, const std::string& sql,
                                                                std::initializer_list<std::string_view> texts,
                                                                std::optional<int64_t> generation = std::nullopt) {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(db_err(st.error()));
    int k = 1;
    for (auto t : texts)
        if (auto b = st->bind_text(k++, t); !b) return std::unexpected(db_err(b.error()));
    if (generation)
        if (auto b = st->bind_int64(k++, *generation); !b) return std::unexpected(db_err(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(db_err(row.error()));
    if (!*row) return std::optional<InventoryScanRow>();
    return std::optional<InventoryScanRow>(QM_TRY(read_scan_row(*st)));
}

// The states argument is a ready SQL list pasted into the statement, because one bound parameter
// cannot stand for a list. It has to be a fixed literal, as it is in both callers.
InventoryResult<std::optional<LoadedInventory>> load_latest(db::Connection& conn, std::string_view ds,
                                                            std::string_view case_id, std::string_view states) {
    // Generations are looked up per material root, so two roots of one case may share a number.
    // The id then decides, which makes the choice repeatable.
    const std::string sql = fmt::format(
        "SELECT {} FROM material_inventory_scans WHERE data_space_id = ?1 AND case_file_id = ?2 AND state IN {} "
        "ORDER BY scan_generation DESC, id DESC LIMIT 1",
        kInventoryScanColumns, states);
    auto row = QM_TRY(scan_row_where(conn, sql, {ds, case_id}));
    if (!row) return std::optional<LoadedInventory>();
    LoadedInventory out{QM_TRY(list_inventory_items(conn, *row)), false};
    // One item with an incomplete identity is enough to set the flag for the whole inventory.
    for (const auto& i : out.revision.items) out.has_identity_incomplete |= i.identity_incomplete;
    return std::optional<LoadedInventory>(std::move(out));
}

}  // namespace

// Reads all items of one scan and passes them with the scan row to the rebuild, which checks them
// against each other. The row must be a sealed one: a queued state is refused there as corrupt
// data.
InventoryResult<InventoryRevision> list_inventory_items(db::Connection& conn, const InventoryScanRow& scan) {
    auto st = conn.prepare(
        "SELECT id, source_ref, native_path_codec, native_relative_path, display_relative_path, display_file_name, "
        "file_identity, source_sha256, byte_size, modified_at, access_state, handling_state, reason_code, observed_at "
        "FROM material_inventory_items WHERE scan_id = ?1 AND data_space_id = ?2 "
        "ORDER BY native_path_codec, native_relative_path, id");
    if (!st) return std::unexpected(db_err(st.error()));
    if (auto b = st->bind_text(1, scan.id); !b) return std::unexpected(db_err(b.error()));
    if (auto b = st->bind_text(2, scan.data_space_id); !b) return std::unexpected(db_err(b.error()));
    std::vector<InventoryItemRow> rows;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(db_err(more.error()));
        if (!*more) break;
        // Read by position: the statement above names every column in this order.
        InventoryItemRow r;
        r.id = QM_TRY(at<std::string>(*st, 0));
        r.source_ref = QM_TRY(at<std::optional<std::string>>(*st, 1));
        r.native_path_codec = QM_TRY(at<std::string>(*st, 2));
        // Tested apart because the blob read below returns no error; a NULL is reported as
        // corruption instead of passing for an empty path.
        if (st->column_is_null(3)) return std::unexpected(InventoryError::corrupt("inventory native path is NULL"));
        const auto bytes = st->column_blob(3);
        r.native_relative_path.assign(bytes.begin(), bytes.end());
        r.display_relative_path = QM_TRY(at<std::string>(*st, 4));
        r.display_file_name = QM_TRY(at<std::string>(*st, 5));
        r.file_identity = QM_TRY(at<std::optional<std::string>>(*st, 6));
        r.source_sha256 = QM_TRY(at<std::optional<std::string>>(*st, 7));
        r.byte_size = QM_TRY(at<std::optional<int64_t>>(*st, 8));
        r.modified_at = QM_TRY(at<std::optional<std::string>>(*st, 9));
        r.access_state = QM_TRY(at<std::string>(*st, 10));
        r.handling_state = QM_TRY(at<std::string>(*st, 11));
        r.reason_code = QM_TRY(at<std::optional<std::string>>(*st, 12));
        r.observed_at = QM_TRY(at<std::string>(*st, 13));
        rows.push_back(std::move(r));
    }
    return rebuild_inventory_revision(scan, std::move(rows));
}

// A partial or failed scan counts as the latest here. Queued placeholders are left out, since they
// hold no sealed facts yet.
InventoryResult<std::optional<LoadedInventory>> load_latest_sealed_inventory_scan(db::Connection& conn,
                                                                                  std::string_view ds,
                                                                                  std::string_view case_id) {
    return load_latest(conn, ds, case_id, "('complete', 'partial', 'failed', 'legacy_bootstrap')");
}

// Reads no items, so manifest and counts are what the row says and are not checked against
// anything. Filter and order must stay the same as in load_latest_sealed_inventory_scan, because
// load_latest_sealed_inventory_shared expects both to pick the same scan.
InventoryResult<std::optional<InventoryRevision>> load_latest_sealed_inventory_scan_summary(db::Connection& conn,
                                                                                          std::string_view ds,
                                                                                          std::string_view case_id) {
    const std::string sql = fmt::format(
        "SELECT {} FROM material_inventory_scans WHERE data_space_id = ?1 AND case_file_id = ?2 AND state IN "
        "('complete', 'partial', 'failed', 'legacy_bootstrap') ORDER BY scan_generation DESC, id DESC LIMIT 1",
        kInventoryScanColumns);
    auto row = QM_TRY(scan_row_where(conn, sql, {ds, case_id}));
    if (!row) return std::optional<InventoryRevision>();
    InventoryRevision r = QM_TRY(inventory_revision_head(*row));
    // A bootstrap revision may have no manifest. It becomes an empty string, which
    // same_sealed_scan refuses to match.
    r.manifest = row->manifest_sha256.value_or("");
    r.observed_count = row->observed_count;
    r.processable_count = row->processable_count;
    r.excluded_count = row->excluded_count;
    r.unsupported_count = row->unsupported_count;
    r.failed_count = row->failed_count;
    return std::optional<InventoryRevision>(std::move(r));
}

// Decides whether a revision in memory still stands for a stored scan row, using the facts a row
// holds without its items. The manifest speaks for the items, so an empty one never matches: two
// revisions without a manifest could agree on all else and still hold different items. A revision
// with no items does have a manifest, the digest of nothing.
bool same_sealed_scan(const InventoryRevision& kept, const InventoryRevision& head) {
    return kept.revision_id == head.revision_id && kept.data_space_id == head.data_space_id &&
           kept.case_file_id == head.case_file_id && kept.material_root_id == head.material_root_id &&
           kept.scan_generation == head.scan_generation && kept.baseline_generation == head.baseline_generation &&
           kept.completeness == head.completeness && kept.warning_codes == head.warning_codes &&
           !head.manifest.empty() && kept.manifest == head.manifest && kept.observed_count == head.observed_count &&
           kept.processable_count == head.processable_count && kept.excluded_count == head.excluded_count &&
           kept.unsupported_count == head.unsupported_count && kept.failed_count == head.failed_count;
}

namespace {

// Holds at most four loaded inventories behind one mutex. The entries are const and shared, so
// callers on several threads can read the same one without a copy, and an entry dropped from the
// list lives on until its last holder lets go.
class SharedSealedInventories {
public:
    // A hit does not move the entry forward, so what drops out depends on when it was kept, not on
    // when it was last used.
    std::shared_ptr<const LoadedInventory> find(const InventoryRevision& head) {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_)
            if (same_sealed_scan(e->revision, head)) return e;
        return nullptr;
    }
    void keep(std::shared_ptr<const LoadedInventory> kept) {
        std::lock_guard lock(mutex_);
        // An older copy of the same revision goes first, so each revision id appears once. With A,
        // B, C, D kept, adding E leaves E, A, B, C; adding C again instead leaves C, A, B, D.
        std::erase_if(entries_, [&](const auto& e) { return e->revision.revision_id == kept->revision.revision_id; });
        entries_.insert(entries_.begin(), std::move(kept));
        if (entries_.size() > kKept) entries_.pop_back();
    }

private:
    static constexpr size_t kKept = 4;
    std::mutex mutex_;
    std::vector<std::shared_ptr<const LoadedInventory>> entries_;  // newest first
};

SharedSealedInventories& shared_sealed_inventories() {
    // Created on first use, which the language makes safe between threads, and deliberately not
    // destroyed, so code still running at program exit can use it.
    static auto* kept = new SharedSealedInventories();
    return *kept;
}

}  // namespace

// For callers that already hold the scan row: a hit needs no query at all. The head is filled from
// the row in the same way as in the summary loader, so both shared loaders find each other's
// entries.
InventoryResult<std::shared_ptr<const LoadedInventory>> load_sealed_inventory_shared(db::Connection& conn,
                                                                                   const InventoryScanRow& scan) {
    InventoryRevision head = QM_TRY(inventory_revision_head(scan));
    head.manifest = scan.manifest_sha256.value_or("");
    head.observed_count = scan.observed_count;
    head.processable_count = scan.processable_count;
    head.excluded_count = scan.excluded_count;
    head.unsupported_count = scan.unsupported_count;
    head.failed_count = scan.failed_count;
    if (auto kept = shared_sealed_inventories().find(head)) return kept;
    LoadedInventory loaded{QM_TRY(list_inventory_items(conn, scan)), false};
    // Set before the inventory becomes const and shared; afterwards it can no longer be changed.
    for (const auto& i : loaded.revision.items) loaded.has_identity_incomplete |= i.identity_incomplete;
    auto kept = std::make_shared<const LoadedInventory>(std::move(loaded));
    // A revision that does not match its head, such as one without a manifest, is still returned
    // but not kept, and is read anew on each call.
    if (same_sealed_scan(kept->revision, head)) shared_sealed_inventories().keep(kept);
    return kept;
}

InventoryResult<std::shared_ptr<const LoadedInventory>> load_latest_sealed_inventory_shared(
    db::Connection& conn, std::string_view ds, std::string_view case_id) {
    // On a hit this one-row query is the whole cost. It runs each time, so a newly sealed scan is
    // noticed at once.
    auto head = QM_TRY(load_latest_sealed_inventory_scan_summary(conn, ds, case_id));
    // A null pointer inside a successful result means the case has no sealed scan; errors come
    // back separately.
    if (!head) return nullptr;
    if (auto kept = shared_sealed_inventories().find(*head)) return kept;
    auto full = QM_TRY(load_latest_sealed_inventory_scan(conn, ds, case_id));
    if (!full) return nullptr;
    auto kept = std::make_shared<const LoadedInventory>(std::move(*full));
    // Kept only when it is the revision the head named (a newer scan may
    // have been sealed between the two reads).
    if (same_sealed_scan(kept->revision, *head)) shared_sealed_inventories().keep(kept);
    return kept;
}

// Passes over partial and failed scans, even newer ones. If generation 7 is partial and 6
// complete, this gives 6 while load_latest_sealed_inventory_scan gives 7.
InventoryResult<std::optional<LoadedInventory>> load_latest_complete_inventory_scan(db::Connection& conn,
                                                                                    std::string_view ds,
                                                                                    std::string_view case_id) {
    return load_latest(conn, ds, case_id, "('complete', 'legacy_bootstrap')");
}

InventoryResult<std::optional<InventoryScanRow>> load_inventory_scan_row_by_id(db::Connection& conn, std::string_view ds,
                                                                              std::string_view id) {
    const std::string sql = fmt::format(
        "SELECT {} FROM material_inventory_scans WHERE id = ?1 AND data_space_id = ?2", kInventoryScanColumns);
    // The id is ?1 here and the data space ?2, the reverse of the argument order. No state is
    // asked for, so a queued row is returned too.
    return scan_row_where(conn, sql, {id, ds});
}

// An unknown id gives an empty optional. A queued scan is found but cannot be rebuilt, so it ends
// in an error and not in an empty result.
InventoryResult<std::optional<InventoryRevision>> load_inventory_scan_by_id(db::Connection& conn, std::string_view ds,
                                                                           std::string_view id) {
    auto row = QM_TRY(load_inventory_scan_row_by_id(conn, ds, id));
    if (!row) return std::optional<InventoryRevision>();
    return std::optional<InventoryRevision>(QM_TRY(list_inventory_items(conn, *row)));
}

// May be repeated: sealing the same facts again writes nothing and returns the stored revision.
// That one can carry another revision id than the input, so callers should go on with the returned
// value. Different facts for a generation or id already taken are a conflict, and nothing is
// overwritten.
InventoryResult<InventoryRevision> seal_inventory_revision(db::Connection& conn, const InventoryRevisionInput& input) {
    InventoryRevision r = QM_TRY(validate_inventory_revision(input));
    const std::string completeness(completeness_name(r.completeness));
    // Built ahead of every write, so warnings that cannot become JSON fail while the database is
    // still untouched.
    const std::string warnings = QM_TRY(warning_json(r));

    // A queued placeholder of this generation is sealed in place.
    {
        auto st = conn.prepare(
            "SELECT id, data_space_id, case_file_id, material_root_id, scan_generation FROM material_inventory_scans "
            "WHERE data_space_id = ?1 AND material_root_id = ?2 AND scan_generation = ?3 AND state = 'queued' LIMIT 1");
        if (!st) return std::unexpected(db_err(st.error()));
        if (auto bound = st->bind_all(r.data_space_id, r.material_root_id, r.scan_generation); !bound)
            return std::unexpected(db_err(bound.error()));
        auto row = st->step();
        if (!row) return std::unexpected(db_err(row.error()));
        if (*row) {
            // The query fixed data space, root and generation, but not the id or the case file,
            // and those may differ. The columns are compared before reset() ends the statement,
            // after which they can no longer be read.
            const bool same = st->column_text(0) == r.revision_id && st->column_text(1) == r.data_space_id &&
                              st->column_text(2) == r.case_file_id && st->column_text(3) == r.material_root_id &&
                              st->column_int64(4) == r.scan_generation;
            (void)st->reset();
            if (!same)
                return std::unexpected(InventoryError::conflict("queued inventory scan identity does not match the sealed revision"));
            Savepoint sp{conn};
            QM_TRY(sp.begin());
            QM_TRY(insert_inventory_items(conn, r));
            const std::string now = core::now_rfc3339();
            // The state is asked for once more in the WHERE clause. If the row is no longer
            // queued, nothing is updated, the count is not 1, and the savepoint takes back the
            // items inserted just before.
            auto changed = conn.execute(
                "UPDATE material_inventory_scans SET state = ?1, observed_count = ?2, processable_count = ?3, "
                "excluded_count = ?4, unsupported_count = ?5, failed_count = ?6, warning_codes_json = ?7, "
                "manifest_sha256 = ?8, completed_at = ?9, updated_at = ?9, revision = revision + 1 "
                "WHERE id = ?10 AND data_space_id = ?11 AND state = 'queued'",
                completeness, r.observed_count, r.processable_count, r.excluded_count, r.unsupported_count,
                r.failed_count, warnings, r.manifest, now, r.revision_id, r.data_space_id);
            if (!changed) return std::unexpected(db_err(changed.error()));
            if (*changed != 1)
                return std::unexpected(InventoryError::conflict("queued inventory scan was changed before sealing"));
            QM_TRY(sp.release());
            return r;
        }
    }

    // Sealed already: the same facts answer the stored revision.
    {
        // No state filter is needed: a queued row of this generation has already led to a return
        // above, so a row found here is taken as sealed and its items are loaded for comparison.
        const std::string sql = fmt::format(
            "SELECT {} FROM material_inventory_scans WHERE data_space_id = ?1 AND material_root_id = ?2 "
            "AND scan_generation = ?3 LIMIT 1",
            kInventoryScanColumns);
        auto row = QM_TRY(scan_row_where(conn, sql, {r.data_space_id, r.material_root_id}, r.scan_generation));
        if (row) {
            InventoryRevision stored = QM_TRY(list_inventory_items(conn, *row));
            // Equality leaves the revision id out. A retry under "rev-2" with the facts stored as
            // "rev" gets "rev" back.
            if (inventory_revisions_equal(stored, r)) return stored;
            return std::unexpected(InventoryError::conflict(fmt::format(
                "material root {} generation {} already has a different sealed revision", r.material_root_id,
                r.scan_generation)));
        }
    }
    // The generation is free, but the id may still be in use in this data space under another root
    // or generation. Checking here gives a clear conflict in place of a database error from the
    // insert.
    if (auto existing = QM_TRY(load_inventory_scan_by_id(conn, r.data_space_id, r.revision_id))) {
        if (inventory_revisions_equal(*existing, r)) return std::move(*existing);
        return std::unexpected(InventoryError::conflict("inventory revision id " + r.revision_id +
                                                        " already exists with different facts"));
    }

    Savepoint sp{conn};
    QM_TRY(sp.begin());
    // One reading of the clock fills the started, completed, created and updated times, so they
    // agree exactly.
    const std::string now = core::now_rfc3339();
    // Built from the three values that identify a sealed generation: "ds", "root" and 1 give
    // "inventory-seal:ds:root:1".
    const std::string key = fmt::format("inventory-seal:{}:{}:{}", r.data_space_id, r.material_root_id, r.scan_generation);
    auto inserted = conn.execute(
        "INSERT INTO material_inventory_scans (id, data_space_id, case_file_id, material_root_id, scan_generation, "
        "baseline_generation, state, idempotency_key, observed_count, processable_count, excluded_count, "
        "unsupported_count, failed_count, warning_codes_json, manifest_sha256, revision, started_at, completed_at, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 0, ?16, ?16, "
        "?16, ?16)",
        r.revision_id, r.data_space_id, r.case_file_id, r.material_root_id, r.scan_generation, r.baseline_generation,
        completeness, key, r.observed_count, r.processable_count, r.excluded_count, r.unsupported_count, r.failed_count,
        warnings, r.manifest, now);
    if (!inserted) return std::unexpected(db_err(inserted.error()));
    // The scan row goes in first because the items carry its id as scan_id. Should the items fail,
    // the savepoint removes the scan row again.
    QM_TRY(insert_inventory_items(conn, r));
    QM_TRY(sp.release());
    return r;
}

}  // namespace qm::materials
