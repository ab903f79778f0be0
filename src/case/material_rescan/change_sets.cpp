/*
 * Turns the change items a rescan found into a stored change set, counts per kind and a digest,
 * and folds the items of many change sets into one net state per material.
 * insert_material_change_set derives the counts and the digest from the same list it stores, so
 * the set row describes exactly what the caller passed. It writes on the caller's transaction and
 * neither commits nor rolls back. The folding needs no database, but it depends on the items
 * arriving in ledger order. The remaining functions give the rescan outcome its status words and
 * JSON form.
 */
#include <algorithm>
#include <map>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/connection.h"
#include "case/material_rescan/material_rescan.h"

namespace qm::material_rescan {

namespace {

// Absence is written as JSON null, so in the digest an item without a path differs from one whose
// path is an empty string.
core::Json optional_text(const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); }

// These key names and the nulls are part of the text that gets hashed. Renaming, adding or
// dropping a key changes the manifest digest of the same items.
core::Json item_json(const MaterialChangeItem& item) {
    core::Json j = core::Json::object();
    j["kind"] = item.kind;
    j["source_ref"] = item.source_ref;
    j["previous_relative_path"] = optional_text(item.previous_relative_path);
    j["relative_path"] = optional_text(item.relative_path);
    j["previous_source_sha256"] = optional_text(item.previous_source_sha256);
    j["source_sha256"] = optional_text(item.source_sha256);
    return j;
}

// Stores NULL for an absent value and reduces a database error to its text, so that the caller can
// put its own prefix in front.
template <typename T>
std::expected<void, std::string> bind_optional(db::Statement& st, int index, const std::optional<T>& v) {
    auto r = v ? st.bind(index, *v) : st.bind_null(index);
    if (!r) return std::unexpected(r.error().text());
    return {};
}

}  // namespace

std::string material_change_manifest_sha256(const std::vector<MaterialChangeItem>& items) {
    std::vector<MaterialChangeItem> sorted = items;
    // Sorts a copy, so the caller's order stays as it was. Items equal in both kind and source_ref
    // keep their incoming order, and for such repeats the digest still depends on that order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        return a.source_ref < b.source_ref;
    });
    core::Json array = core::Json::array();
    for (const auto& item : sorted) array.push_back(item_json(item));
    // Indent -1 gives the compact form. The replace handler substitutes invalid UTF-8 in a path,
    // where the default handler would throw.
    return core::sha256_hex(array.dump(-1, ' ', false, core::Json::error_handler_t::replace));
}

// One moved_modified item raises both modified and moved, so the counts can add up to more than
// the number of items: one added and one moved_modified give added 1, modified 1, moved 1. An
// unlisted kind is counted nowhere.
MaterialChangeCounts count_material_changes(const std::vector<MaterialChangeItem>& items) {
    MaterialChangeCounts c;
    for (const auto& item : items) {
        if (item.kind == "added") ++c.added;
        else if (item.kind == "modified") ++c.modified;
        else if (item.kind == "moved") ++c.moved;
        else if (item.kind == "moved_modified") ++c.modified, ++c.moved;
        else if (item.kind == "missing") ++c.missing;
        else if (item.kind == "ambiguous") ++c.ambiguous;
    }
    return c;
}

// On an error the rows written so far remain in the transaction, so the caller has to roll back to
// avoid keeping a partial set.
std::expected<void, std::string> insert_material_change_set(db::Connection& txn, const MaterialChangeSetRow& set,
                                                            const std::vector<MaterialChangeItem>& items) {
    const auto counts = count_material_changes(items);
    const std::string set_prefix = "case_material_rescan_persist_failed:change_set:";
    auto inserted = txn.execute(
        "INSERT INTO case_material_change_sets (id, data_space_id, case_file_id, material_root_id, "
        "baseline_scan_generation, scan_generation, added_count, modified_count, moved_count, missing_count, "
        "ambiguous_count, manifest_sha256, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
        set.id, set.data_space_id, set.case_file_id, set.material_root_id, set.baseline_scan_generation,
        set.scan_generation, static_cast<int64_t>(counts.added), static_cast<int64_t>(counts.modified),
        static_cast<int64_t>(counts.moved), static_cast<int64_t>(counts.missing),
        static_cast<int64_t>(counts.ambiguous), material_change_manifest_sha256(items), set.created_at);
    if (!inserted) return std::unexpected(set_prefix + inserted.error().text());

    const std::string item_prefix = "case_material_rescan_persist_failed:change_item:";
    for (const auto& item : items) {
        auto st = txn.prepare(
            "INSERT INTO case_material_change_items (id, change_set_id, data_space_id, kind, source_ref, "
            "previous_relative_path, relative_path, previous_source_sha256, source_sha256, created_at) VALUES "
            "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(change_set_id, kind, source_ref) DO NOTHING");
        if (!st) return std::unexpected(item_prefix + st.error().text());
        const std::string id = core::new_uuid_v4();
        auto fail = [&](const std::string& e) { return std::unexpected(item_prefix + e); };
        // All six binds run while the list is built, and the loop then reports the first that
        // failed. Parameter 10 reuses the set's created_at, which gives the set and its items one
        // timestamp.
        for (auto r : {st->bind(1, id), st->bind(2, set.id), st->bind(3, set.data_space_id), st->bind(4, item.kind),
                       st->bind(5, item.source_ref), st->bind(10, set.created_at)})
            if (!r) return fail(r.error().text());
        for (auto [i, v] : {std::pair{6, &item.previous_relative_path}, std::pair{7, &item.relative_path},
                            std::pair{8, &item.previous_source_sha256}, std::pair{9, &item.source_sha256}})
            if (auto b = bind_optional(*st, i, *v); !b) return fail(b.error());
        if (auto r = st->run(); !r) return fail(r.error().text());
    }
    return {};
}

std::string_view rescan_status_text(CaseMaterialRescanStatus s) {
    switch (s) {
        case CaseMaterialRescanStatus::rescanned: return "rescanned";
        case CaseMaterialRescanStatus::unchanged: return "unchanged";
        case CaseMaterialRescanStatus::throttled: return "throttled";
    }
    // Reached just for a value outside the enum. With no default in the switch, compilers can warn
    // when a new enumerator lacks a case.
    return "rescanned";
}

core::Json serialize_rescan_outcome(const CaseMaterialRescanOutcome& o) {
    core::Json j = core::Json::object();
    j["status"] = rescan_status_text(o.status);
    j["inventoryScanId"] = o.inventory_scan_id;
    j["scanCompleteness"] = o.scan_completeness;
    j["scanGeneration"] = o.scan_generation;
    j["addedCount"] = o.added_count;
    j["missingCount"] = o.missing_count;
    j["modifiedCount"] = o.modified_count;
    j["movedCount"] = o.moved_count;
    j["pendingAddedCount"] = o.pending_added_count;
    j["pendingModifiedCount"] = o.pending_modified_count;
    j["pendingMissingCount"] = o.pending_missing_count;
    j["baselineGeneration"] = o.baseline_generation ? core::Json(*o.baseline_generation) : core::Json(nullptr);
    j["legacyDeferredCount"] = o.legacy_deferred_count;
    j["warningCodes"] = o.warning_codes;
    return j;
}

PendingCounts fold_pending_changes(const std::vector<PendingItem>& items) {
    std::map<std::string, std::string> net;  // key -> kind
    for (const auto& item : items) {
        std::string key = item.source_ref;
        // An item without a source_ref is tracked by its path, the new one if present, else the
        // previous one. The prefix marks such keys as paths.
        if (key.empty()) key = "path:" + item.relative_path.value_or(item.previous_relative_path.value_or(""));
        auto it = net.find(key);
        if (it == net.end()) {
            net.emplace(std::move(key), item.kind);
            continue;
        }
        const std::string& e = it->second;
        const std::string& n = item.kind;
        if (n == "missing") {
            // Added and then missing cancels out, as the report knew nothing of the file. If it is
            // added once more later, it starts again as added.
            if (e == "added") net.erase(it);
            else it->second = "missing";
        } else if (e == "added" && (n == "moved" || n == "moved_modified" || n == "modified")) {
            // still added
        } else if (e == "missing" && n == "added") {
            // The report knew this material, so its return is a modification and not an addition:
            // missing then added counts as modified 1, added 0.
            it->second = "modified";
        } else if ((e == "modified" || e == "moved_modified") && n == "moved") {
            // keeps its kind
        } else {
            // Otherwise the later kind wins: moved then modified ends as modified.
            it->second = n;
        }
    }
    PendingCounts c;
    for (const auto& [key, kind] : net) {
        // A net kind of moved or ambiguous adds to none of the three pending counts.
        if (kind == "added") ++c.added;
        else if (kind == "modified" || kind == "moved_modified") ++c.modified;
        else if (kind == "missing") ++c.missing;
    }
    return c;
}

}  // namespace qm::material_rescan
