/*
 * Walks a case's material folder, compares it with the last complete inventory and stores the
 * result as a new numbered generation. rescan_case_material_root drives it: under a per-root gate
 * it builds a Baseline, lets the walk pair it with the files on disk, has classify turn the
 * pairing into change items and prepare_observations complete the inventory, then writes
 * everything in one transaction. Absence is concluded only from a complete walk, so an incomplete
 * one reports no missing materials and moves no links. The gates and the throttle cache are shared
 * by the whole process, each behind its own mutex.
 */
#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "case/analysis_jobs/material_exclusions.h"
#include "foundation/base/diagnostic_log.h"
#include "case/case_reads/case_material_root.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/sync.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "case/material_rescan/material_rescan.h"
#include "case/materials/file_identity.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/prelink_observation.h"
#include "case/materials/processing_fences.h"
#include "case/materials/root_observation.h"
#include "case/materials/rule_exclusions.h"

namespace qm::material_rescan {

namespace {

using materials::AccessState;
using materials::HandlingState;
using materials::InventoryCompleteness;
using materials::InventoryItem;
using materials::NativePathCodec;
using materials::NativeRelativePath;
using materials::ObservedInventoryItem;

// --- process-wide gate and throttle cache --------------------------------------------

struct ThrottleEntry {
    // Taken from the steady clock, so a change of the system time neither stretches nor cuts short
    // the throttle window.
    std::chrono::steady_clock::time_point at;
    // Kept as the walk returned it; a throttled call changes the status on its own copy.
    CaseMaterialRescanOutcome outcome;
};

// Allocated once and never deleted, like the three objects below, so a thread still running while
// the process exits cannot meet a destroyed mutex or map.
std::mutex& gate_map_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
// Read and changed only under gate_map_mutex. Entries are not removed, so a root keeps the same
// gate for the life of the process.
std::map<std::string, std::shared_ptr<core::FifoMutex>>& gate_map() {
    static auto* m = new std::map<std::string, std::shared_ptr<core::FifoMutex>>;
    return *m;
}
std::mutex& throttle_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
// Read and changed only under throttle_mutex, with the same "data space:root" keys as the gates.
std::map<std::string, ThrottleEntry>& throttle_cache() {
    static auto* m = new std::map<std::string, ThrottleEntry>;
    return *m;
}

// Creates the gate on first use and returns shared ownership. The map's mutex is held for the
// lookup only; the caller waits on the gate itself afterwards, so a long rescan of one root does
// not hold up the others.
std::shared_ptr<core::FifoMutex> gate_for(const std::string& key) {
    std::lock_guard lock(gate_map_mutex());
    auto& slot = gate_map()[key];
    if (!slot) slot = std::make_shared<core::FifoMutex>();
    return slot;
}

// Used when the folder cannot be listed: once it is back, the next call walks it instead of
// answering with an outcome from before it went away. Erasing an unknown key does nothing.
void forget_throttle(const std::string& key) {
    std::lock_guard lock(throttle_mutex());
    throttle_cache().erase(key);
}

// --- paths -----------------------------------------------------------------------------

// The key under which the walk pairs a material across generations: on this
// platform a name's exact bytes; paths of other codecs by their display text.
std::string tracked_path(std::string_view codec, const std::string& native_bytes, const std::string& display) {
    return codec == "unix_bytes" ? native_bytes : display;
}
// Observed and stored items must both get their keys through the three-argument form, or the same
// file would have two different keys and be found in neither map.
std::string tracked_path(const NativeRelativePath& p) {
    return tracked_path(materials::native_path_codec_text(p.codec), p.native_bytes, p.display_relative_path);
}
std::string tracked_path(const InventoryItem& item) {
    return tracked_path(item.native_path_codec, item.native_relative_path, item.display_relative_path);
}

// These files were seen but their content could not be had. A missing file is deliberately not
// among them, as nothing was seen at its path.
bool is_unreadable(AccessState a) {
    return a == AccessState::permission_denied || a == AccessState::read_failed || a == AccessState::unstable;
}

// --- the baseline ----------------------------------------------------------------------

bool is_baseline_item_comparable(const InventoryItem& item) {
    // Decides which stored items the next walk is compared with. Files kept out by a rule or of an
    // unsupported kind were not tracked as materials, so their coming and going is no change.
    if (item.handling_state == HandlingState::rule_excluded || item.handling_state == HandlingState::unsupported)
        return false;
    if (item.access_state == AccessState::accessible) return item.handling_state == HandlingState::processable;
    // A material already recorded as missing leaves the comparison, so it is not reported missing
    // again in each later generation.
    if (item.access_state == AccessState::missing) return false;
    // An unreadable item counts only if it carries a full identity, as prepare_observations gives
    // it from an earlier generation. 64 characters is the length of a SHA-256 in hex.
    return item.source_ref && !item.source_ref->empty() && item.file_identity && !item.file_identity->empty() &&
           item.source_sha256 && item.source_sha256->size() == 64 && item.byte_size;
}

// The three maps hold positions in the vectors, not pointers, so a Baseline can be moved or
// copied; reordering or erasing items or observations would make them wrong. A generation of 0
// means there is no complete inventory yet.
struct Baseline {
    int64_t generation = 0;
    std::vector<InventoryItem> items;                       // all stored items
    materials::PreviousInventoryRevision previous;          // comparable entries for the walk
    std::unordered_map<std::string, size_t> entry_by_ref;   // source_ref -> index in previous
    std::unordered_map<std::string, size_t> item_by_ref;    // source_ref -> index in items
    std::unordered_map<std::string, size_t> item_by_path;   // tracked path -> index in items
};

std::expected<Baseline, std::string> build_baseline(const std::optional<materials::LoadedInventory>& loaded) {
    Baseline b;
    // The first rescan of a root compares with nothing; generation 0 later keeps
    // baseline_generation out of the revision and the outcome.
    if (!loaded) return b;
    b.generation = loaded->revision.scan_generation;
    b.items = loaded->revision.items;
    for (size_t i = 0; i < b.items.size(); ++i) {
        const auto& item = b.items[i];
        // All items are indexed by path, comparable or not, as prepare_observations and the
        // display paths need them too. On a duplicate key emplace keeps the first item.
        b.item_by_path.emplace(tracked_path(item), i);
        if (item.source_ref) b.item_by_ref.emplace(*item.source_ref, i);
        if (!is_baseline_item_comparable(item)) continue;
        // Unreadable items have passed this test already, so only an accessible, processable item
        // can fail it. Such a row cannot be paired with anything, and the rescan stops rather than
        // reporting the material as missing.
        if (!item.source_ref || !item.file_identity || !item.source_sha256 || !item.byte_size)
            return std::unexpected(std::string("case_material_rescan_baseline_invalid"));
        materials::MaterialFileObservation o;
        o.source_ref = *item.source_ref;
        // Holds the tracked key, not the display path, because the walk pairs by it. classify
        // turns the keys back into display paths at its end.
        o.relative_path = tracked_path(item);
        o.file_name = item.display_file_name;
        o.file_identity = *item.file_identity;
        o.content.source_sha256 = *item.source_sha256;
        o.content.file_identity = *item.file_identity;
        o.content.modified_at = item.modified_at;
        o.content.byte_size = static_cast<uint64_t>(*item.byte_size);
        o.modified_at = item.modified_at;
        o.byte_size = static_cast<uint64_t>(*item.byte_size);
        // The size before push_back is the position the entry is about to get: the first one gets
        // 0, the second 1.
        b.entry_by_ref.emplace(o.source_ref, b.previous.observations.size());
        b.previous.observations.push_back(std::move(o));
    }
    return b;
}

// --- classification --------------------------------------------------------------------

struct Classified {
    // One entry per change, with display paths once classify has returned.
    std::vector<MaterialChangeItem> items;
    std::vector<std::string> missing_refs;  // survived classification, in order
};

// Works on the observation in place before it flattens it into change items: added, missing and
// modified are rewritten, and walked items can take over an old reference. The order matters:
// replaced files are paired first, then unreadable ones are taken out of missing, and only what is
// left is reported.
std::expected<Classified, std::string> classify(materials::MaterialRootObservation& obs, const Baseline& base,
                                                bool complete) {
    const std::string invalid = "case_material_rescan_baseline_invalid";
    std::unordered_map<std::string, size_t> walk_by_path;
    std::unordered_set<std::string> accessible_paths, walk_identities;
    for (size_t i = 0; i < obs.items.size(); ++i) {
        const auto& item = obs.items[i];
        const std::string key = tracked_path(item.native_path);
        walk_by_path.emplace(key, i);
        // Kept apart from walk_by_path so that a path where something was seen can be told from a
        // path where something could be read.
        if (item.access_state == AccessState::accessible) accessible_paths.insert(key);
        if (item.file_identity) walk_identities.insert(*item.file_identity);
        // A readable material without reference, identity, hash or size would be sealed into the
        // inventory and then refused by build_baseline in the next rescan, so it is refused here,
        // before anything is written.
        if (item.handling_state == HandlingState::processable && item.access_state == AccessState::accessible &&
            (!item.source_ref || !item.file_identity || !item.source_sha256 || !item.byte_size))
            return std::unexpected(std::string("case_material_rescan_observation_invalid"));
    }

    // Returns a pointer into the baseline, or null for a reference that has no comparable entry.
    // The baseline is const here, so the pointer stays valid throughout the call.
    auto baseline_entry = [&](const std::string& ref) -> const materials::MaterialFileObservation* {
        auto it = base.entry_by_ref.find(ref);
        return it == base.entry_by_ref.end() ? nullptr : &base.previous.observations[it->second];
    };

    // An editor's save that writes a new file and renames it over the old one
    // leaves the same path with a new identity and new content. When the old
    // identity is seen nowhere else in the walk, it is the same material,
    // modified, and keeps its reference (and with it metadata and exclusions).
    std::vector<materials::ModifiedMaterial> saved_over;
    {
        std::unordered_map<std::string, size_t> added_by_path;
        // Positions in obs.added, which therefore must not be reordered before the entries marked
        // in drop_added are taken out below.
        for (size_t i = 0; i < obs.added.size(); ++i) added_by_path.emplace(obs.added[i].relative_path, i);
        std::vector<bool> drop_added(obs.added.size());
        std::vector<materials::MissingMaterial> still_missing;
        // With a baseline of a.docx, identity 7 and hash H1, a walk that finds a.docx with
        // identity 9 and hash H2 may list the old material as missing and the new file as added.
        // Both entries become one modified entry, H1 to H2, under the old reference.
        for (auto& m : obs.missing) {
            auto a = added_by_path.find(m.relative_path);
            const auto* entry = baseline_entry(m.source_ref);
            // Each added file can stand in for one missing material only, and the old identity
            // must be gone from the whole walk. If identity 7 turned up at another path, the old
            // file still exists and the one now at a.docx is a different material.
            if (a != added_by_path.end() && !drop_added[a->second] && entry &&
                !walk_identities.contains(entry->file_identity)) {
                auto& added = obs.added[a->second];
                drop_added[a->second] = true;
                saved_over.push_back({m.source_ref, m.relative_path, entry->content.source_sha256, added.content});
                // The walked item must take over the old reference as well, because it is what
                // gets sealed into the inventory. Otherwise the next baseline would know the file
                // under the new reference and contradict the change reported here.
                if (auto w = walk_by_path.find(m.relative_path); w != walk_by_path.end())
                    obs.items[w->second].source_ref = m.source_ref;
                continue;
            }
            // Entries are moved out one by one into a new list, so obs.missing is in a moved-from
            // state until it is assigned again after the loop.
            still_missing.push_back(std::move(m));
        }
        obs.missing = std::move(still_missing);
        std::vector<materials::AddedMaterial> kept;
        for (size_t i = 0; i < obs.added.size(); ++i)
            if (!drop_added[i]) kept.push_back(std::move(obs.added[i]));
        obs.added = std::move(kept);
        for (auto& s : saved_over) obs.modified.push_back(std::move(s));
        // The replaced files were appended at the end; sorting puts them in path order among the
        // ones the walk found itself.
        std::stable_sort(obs.modified.begin(), obs.modified.end(),
                         [](const auto& x, const auto& y) { return x.relative_path < y.relative_path; });
    }

    // Present but unreadable is not missing, nor is a material in a folder
    // the walk could not read: it is taken up again once the folder can be.
    {
        // Paths of folders the walk warned about. A warning without a path cannot be tied to any
        // material and is left out.
        std::vector<std::string> unread_folders;
        for (const auto& w : obs.warnings)
            if (w.code.starts_with("unreadable_directory:") && w.relative_path) unread_folders.push_back(*w.relative_path);
        // Asks for a slash right after the folder's name: "a/b" covers "a/b/c.pdf" but not
        // "a/bc.pdf", which only starts with the same letters.
        auto in_unread_folder = [&](std::string_view rel) {
            return std::any_of(unread_folders.begin(), unread_folders.end(), [&](const std::string& f) {
                return rel.size() > f.size() && rel.starts_with(f) && rel[f.size()] == '/';
            });
        };
        size_t dropped = 0;
        std::vector<materials::MissingMaterial> kept;
        for (auto& m : obs.missing) {
            // A path that was seen but has no accessible item holds an unreadable file, so the
            // material may well still be there. If a readable file is at the path, the old
            // material really has gone from it and stays missing.
            if ((walk_by_path.contains(m.relative_path) && !accessible_paths.contains(m.relative_path)) ||
                in_unread_folder(m.relative_path)) {
                ++dropped;
                continue;
            }
            kept.push_back(std::move(m));
        }
        obs.missing = std::move(kept);
        if (dropped > 0)
            base::append_diagnostic_log_line(
                fmt::format("[rescan] reason_code=present_unreadable_not_missing dropped={}", dropped));
    }

    // The fields are kind, reference, earlier path, new path, earlier hash and new hash. A field
    // that has no meaning for a kind is left empty: an added file has no earlier path, a missing
    // one no new hash.
    Classified out;
    for (const auto& a : obs.added)
        out.items.push_back({"added", a.source_ref, std::nullopt, a.relative_path, std::nullopt, a.content.source_sha256});
    for (const auto& m : obs.modified)
        out.items.push_back(
            {"modified", m.source_ref, std::nullopt, m.relative_path, m.previous_sha256, m.content.source_sha256});
    for (const auto& m : obs.moved) {
        const auto* entry = baseline_entry(m.source_ref);
        // A move is told from the baseline, so a reference unknown there means that the two do not
        // fit together and the rescan stops.
        if (!entry) return std::unexpected(invalid);
        // A file that was moved and edited gives a single moved_modified item with both paths and
        // both hashes, not one item for each change.
        out.items.push_back({m.content_changed ? "moved_modified" : "moved", m.source_ref, m.previous_relative_path,
                             m.relative_path, entry->content.source_sha256, m.content.source_sha256});
    }
    for (const auto& m : obs.missing) {
        // Without an entry the earlier hash stays empty here. On a complete walk
        // prepare_observations then refuses the same reference, so no such item is stored.
        const auto* entry = baseline_entry(m.source_ref);
        out.items.push_back({"missing", m.source_ref, m.relative_path, std::nullopt,
                             entry ? std::optional(entry->content.source_sha256) : std::nullopt, std::nullopt});
        // These references later lead to the missing rows of the inventory and of the material
        // observations.
        out.missing_refs.push_back(m.source_ref);
    }
    // Each earlier material of a group gets its own item: a group of three references gives three,
    // without paths or hashes, because it is not known which file belongs to which.
    for (const auto& g : obs.ambiguous)
        for (const auto& ref : g.previous_source_refs)
            out.items.push_back({"ambiguous", ref, std::nullopt, std::nullopt, std::nullopt, std::nullopt});

    // Keys to display paths: the baseline's for earlier paths, the walk's for new ones.
    for (auto& item : out.items) {
        // The items still hold tracked keys, which may be raw name bytes. A key that is not found
        // stays as it is.
        if (item.previous_relative_path)
            if (auto it = base.item_by_path.find(*item.previous_relative_path); it != base.item_by_path.end())
                item.previous_relative_path = base.items[it->second].display_relative_path;
        if (item.relative_path)
            if (auto it = walk_by_path.find(*item.relative_path); it != walk_by_path.end())
                item.relative_path = obs.items[it->second].native_path.display_relative_path;
    }

    // A walk that did not see the whole folder cannot tell a missing file from an unvisited one.
    // Added, modified and moved files were really seen and stay in the result.
    if (!complete) {
        std::erase_if(out.items, [](const auto& i) { return i.kind == "missing" || i.kind == "ambiguous"; });
        out.missing_refs.clear();
    }
    return out;
}

// Unreadable files keep the identity of their baseline material; a complete
// generation records every missing material as missing.
std::expected<void, std::string> prepare_observations(materials::MaterialRootObservation& obs, const Baseline& base,
                                                      const std::vector<std::string>& missing_refs, bool complete) {
    // References held by readable files in this generation. Two items of one inventory must not
    // carry the same reference, or the next baseline could not tell which of them is the material.
    std::unordered_set<std::string> carried;
    for (const auto& item : obs.items)
        if (item.handling_state == HandlingState::processable && item.access_state == AccessState::accessible &&
            item.source_ref)
            carried.insert(*item.source_ref);
    size_t inherited = 0, skipped = 0;
    for (auto& item : obs.items) {
        if (!is_unreadable(item.access_state)) continue;
        auto it = base.item_by_path.find(tracked_path(item.native_path));
        if (it == base.item_by_path.end()) continue;
        const auto& b = base.items[it->second];
        if (b.handling_state == HandlingState::rule_excluded || b.handling_state == HandlingState::unsupported ||
            !b.source_ref)
            continue;
        // If a.pdf was moved to b.pdf and an unreadable file is now at a.pdf, the reference
        // already belongs to b.pdf. The unreadable file gets none and is only counted.
        if (carried.contains(*b.source_ref)) {
            ++skipped;
            continue;
        }
        // Without these two the item would fail is_baseline_item_comparable in the next rescan, so
        // a reference alone would gain nothing.
        if (!b.file_identity || !b.source_sha256) continue;
        item.source_ref = b.source_ref;
        item.file_identity = b.file_identity;
        item.source_sha256 = b.source_sha256;
        // Size and time seen by this walk take precedence; the baseline only fills what could not
        // be read.
        if (!item.byte_size && b.byte_size) item.byte_size = static_cast<uint64_t>(*b.byte_size);
        if (!item.modified_at) item.modified_at = b.modified_at;
        ++inherited;
    }
    if (inherited > 0 || skipped > 0)
        base::append_diagnostic_log_line(fmt::format(
            "[rescan] reason_code=unreadable_identity_inherited count={} skipped_reassigned={}", inherited, skipped));

    // After an incomplete walk no rows of missing materials are added, for the same reason that
    // classify drops them.
    if (!complete) return {};
    // Paths that already have an item in this generation, by codec and exact bytes. Display texts
    // would not do, since they need not be distinct for distinct names.
    std::set<std::pair<std::string, std::string>> present;
    for (const auto& item : obs.items)
        present.emplace(std::string(materials::native_path_codec_text(item.native_path.codec)), item.native_path.native_bytes);
    for (const auto& ref : missing_refs) {
        // A missing reference must come from the comparable entries, and its stored item must
        // exist as well. Anything else means that the walk was not compared with this baseline.
        auto e = base.entry_by_ref.find(ref);
        auto i = base.item_by_ref.find(ref);
        if (e == base.entry_by_ref.end() || i == base.item_by_ref.end())
            return std::unexpected(std::string("case_material_rescan_baseline_invalid"));
        const auto& b = base.items[i->second];
        auto path = materials::decode_native_path(b.native_path_codec, b.native_relative_path, b.display_relative_path);
        if (!path) return std::unexpected(std::string("case_material_rescan_baseline_invalid"));
        // Something else is at the path now, so a missing row would be a second item for it. The
        // change item from classify still reports the material as missing.
        if (present.contains({b.native_path_codec, b.native_relative_path})) continue;
        // The row repeats the last known identity, hash, size and time, so the inventory still
        // tells which material is gone. Its missing state keeps it out of the next comparison.
        ObservedInventoryItem m;
        m.native_path = *path;
        m.access_state = AccessState::missing;
        m.handling_state = HandlingState::processable;
        m.source_ref = b.source_ref;
        m.file_identity = b.file_identity;
        m.source_sha256 = b.source_sha256;
        if (b.byte_size) m.byte_size = static_cast<uint64_t>(*b.byte_size);
        m.modified_at = b.modified_at;
        obs.items.push_back(std::move(m));
    }
    return {};
}

// --- reads -----------------------------------------------------------------------------

std::expected<std::string, db::DbError> read_root_path(db::Connection& conn, std::string_view ds,
                                                       std::string_view root_id) {
    // Prefers the path's native bytes and casts the text form to a blob, so both are read the same
    // way. No matching row gives an empty string, for which the caller uses the path it already
    // has.
    auto st = QM_TRY(conn.prepare(
        "SELECT coalesce(canonical_path_native, CAST(canonical_path AS BLOB)) FROM material_roots WHERE id = ?1 AND "
        "data_space_id = ?2"));
    QM_TRY(st.bind_text(1, root_id));
    QM_TRY(st.bind_text(2, ds));
    if (!QM_TRY(st.step())) return std::string();
    auto blob = st.column_blob(0);
    st.reset();
    return std::string(blob.begin(), blob.end());
}

// Looks in both tables that number generations, and at scans of any state, so the next number is
// new to both: 4 in one and 6 in the other give 6, and the next rescan becomes 7.
std::expected<int64_t, db::DbError> highest_generation(db::Connection& conn, std::string_view ds,
                                                       std::string_view root_id) {
    int64_t best = 0;
    for (std::string_view sql :
         {"SELECT coalesce(MAX(scan_generation), 0) FROM prelink_material_observations WHERE data_space_id = ?1 AND "
          "material_root_id = ?2",
          "SELECT coalesce(MAX(scan_generation), 0) FROM material_inventory_scans WHERE data_space_id = ?1 AND "
          "material_root_id = ?2"}) {
        auto st = QM_TRY(conn.prepare(sql));
        QM_TRY(st.bind_text(1, ds));
        QM_TRY(st.bind_text(2, root_id));
        // An aggregate without GROUP BY gives exactly one row, and coalesce turns an empty table
        // into 0, so only a database error needs handling.
        QM_TRY(st.step());
        best = std::max(best, st.column_int64(0));
        st.reset();
    }
    return best;
}

// What the walk may take in although an import rule would leave it out.
struct Allowlists {
    std::vector<std::string> folders;
    // Holds the active overrides and the legacy files together, without duplicates; this is the
    // list the walk gets.
    std::vector<NativeRelativePath> files;
    // The legacy files once more on their own, because record_legacy_direct_text_overrides writes
    // override rows for them.
    std::vector<NativeRelativePath> legacy_exact_files;
};

// An import-rule exclusion that was revoked is read as permission: its path must not be shut out
// again by the same rule. Exact files come from the active overrides and from older exclusions
// that named a single file.
std::expected<Allowlists, std::string> load_import_rule_allowlists(db::Connection& conn, std::string_view ds,
                                                                   std::string_view root_id) {
    const std::string read_failed = "case_material_rescan_allowlist_read_failed";
    Allowlists out;
    // Reads either the folders or, with legacy set, the single files that were stored as folder
    // exclusions. The two differ only in their reason code:
    // "import_preexclude:g1:direct_text_too_short:notes/a.txt" contains the marker, so instr is
    // above 0 and the row is a legacy file.
    auto revoked_paths = [&](bool legacy) -> std::expected<std::vector<std::string>, std::string> {
        // Only the comparison operator, one of two literals, is put into the statement's text; the
        // values are bound.
        auto st = conn.prepare(fmt::format(
            "SELECT DISTINCT relative_path FROM material_exclusions WHERE data_space_id = ?1 AND material_root_id = ?2 "
            "AND target_kind = 'folder' AND source = 'import_rule' AND state = 'revoked' AND reason_code LIKE "
            "'import_preexclude:%' AND instr(reason_code, ':direct_text_too_short:') {} 0 AND relative_path IS NOT NULL "
            "ORDER BY relative_path",
            legacy ? ">" : "="));
        if (!st) return std::unexpected(read_failed);
        (void)st->bind_text(1, ds);
        (void)st->bind_text(2, root_id);
        std::vector<std::string> paths;
        while (true) {
            auto row = st->step();
            if (!row) return std::unexpected(read_failed);
            if (!*row) break;
            paths.push_back(st->column_text(0));
        }
        return paths;
    };
    out.folders = QM_TRY(revoked_paths(false));
    for (const auto& p : QM_TRY(revoked_paths(true))) {
        // Stored with "/" separators relative to the root; on this platform the
        // walk's own codec is the name's bytes.
        if (!materials::is_safe_relative_path(p)) return std::unexpected(std::string("case_material_rescan_allowlist_invalid"));
        // The file name is what follows the last slash: "notes/a.txt" gives "a.txt", and a path
        // without a slash is its own name.
        const auto slash = p.rfind('/');
        out.legacy_exact_files.push_back(
            {p, p, slash == std::string::npos ? p : p.substr(slash + 1), NativePathCodec::unix_bytes});
    }
    // The override has no display path, so it is taken from the inventory items of the same file.
    // An override whose file is in no inventory therefore gives no row.
    auto st = conn.prepare(
        "SELECT DISTINCT o.native_path_codec, o.native_relative_path, i.display_relative_path FROM "
        "material_inventory_rule_overrides o JOIN material_inventory_items i ON i.data_space_id = o.data_space_id AND "
        "i.material_root_id = o.material_root_id AND i.native_path_codec = o.native_path_codec AND "
        "i.native_relative_path = o.native_relative_path WHERE o.data_space_id = ?1 AND o.material_root_id = ?2 AND "
        "o.state = 'active' AND o.decision = 'allow_processing' ORDER BY o.native_path_codec, o.native_relative_path");
    if (!st) return std::unexpected(read_failed);
    (void)st->bind_text(1, ds);
    (void)st->bind_text(2, root_id);
    std::vector<NativeRelativePath> files;
    std::set<std::pair<std::string, std::string>> seen;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(read_failed);
        if (!*row) break;
        const std::string codec = st->column_text(0);
        const auto blob = st->column_blob(1);
        const std::string bytes(blob.begin(), blob.end());
        // DISTINCT also compares the display path, so a file stored with two display texts comes
        // back twice. The first row wins.
        if (!seen.emplace(codec, bytes).second) continue;
        auto decoded = materials::decode_native_path(codec, bytes, st->column_text(2));
        if (!decoded) return std::unexpected(decoded.error().text());
        files.push_back(std::move(*decoded));
    }
    // A legacy file that already has an override is not listed twice; seen still holds the codec
    // and bytes of the overrides read above.
    for (const auto& f : out.legacy_exact_files)
        if (seen.emplace(std::string(materials::native_path_codec_text(f.codec)), f.native_bytes).second)
            files.push_back(f);
    // Puts both sources into one fixed order, by codec and then by bytes, whatever order they were
    // read in.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        const auto ca = materials::native_path_codec_text(a.codec), cb = materials::native_path_codec_text(b.codec);
        if (ca != cb) return ca < cb;
        return a.native_bytes < b.native_bytes;
    });
    out.files = std::move(files);
    return out;
}

// The join also checks ownership: the root must belong to this case and the case must not be
// archived. No row is therefore a failure, with the same code as a database error, and not a case
// without a kind.
std::expected<std::string, std::string> read_case_matter_kind(db::Connection& conn, std::string_view ds,
                                                              std::string_view case_id, std::string_view root_id) {
    auto fail = [] {
        base::append_diagnostic_log_line("[rescan] reason_code=case_material_rescan_matter_kind_read_failed");
        return std::unexpected(std::string("case_material_rescan_matter_kind_read_failed"));
    };
    auto st = conn.prepare(
        "SELECT cf.matter_kind FROM material_roots r JOIN case_files cf ON cf.id = r.owner_id AND cf.data_space_id = "
        "r.data_space_id AND cf.archived_at IS NULL WHERE r.id = ?1 AND r.data_space_id = ?2 AND r.owner_kind = 'case' "
        "AND r.owner_id = ?3 LIMIT 1");
    if (!st) return fail();
    (void)st->bind_text(1, root_id);
    (void)st->bind_text(2, ds);
    (void)st->bind_text(3, case_id);
    auto row = st->step();
    if (!row || !*row) return fail();
    std::string kind = st->column_text(0);
    st->reset();
    return kind;
}

// --- writes inside the rescan's transaction -----------------------------------------

std::expected<void, std::string> record_legacy_direct_text_overrides(db::Connection& txn, std::string_view ds,
                                                                     std::string_view root_id,
                                                                     std::string_view principal,
                                                                     const std::vector<NativeRelativePath>& files,
                                                                     const std::string& now) {
    // Turns each legacy file into an ordinary active override. The lookup before the insert makes
    // this repeatable: the first rescan writes the row, later ones find it and write nothing.
    for (const auto& f : files) {
        const std::string codec(materials::native_path_codec_text(f.codec));
        auto st = txn.prepare(
            "SELECT 1 FROM material_inventory_rule_overrides WHERE data_space_id = ?1 AND material_root_id = ?2 AND "
            "native_path_codec = ?3 AND native_relative_path = ?4 AND decision = 'allow_processing' AND state = 'active'");
        if (!st) return std::unexpected("case_material_rescan_override_read_failed:" + st.error().text());
        (void)st->bind_text(1, ds);
        (void)st->bind_text(2, root_id);
        (void)st->bind_text(3, codec);
        (void)st->bind_blob(4, std::string_view(f.native_bytes));
        auto row = st->step();
        if (!row) return std::unexpected("case_material_rescan_override_read_failed:" + row.error().text());
        // The answer is taken before the reset, as the statement's row is gone afterwards.
        const bool exists = *row;
        st->reset();
        if (exists) continue;
        auto ins = txn.prepare(
            "INSERT INTO material_inventory_rule_overrides (id, data_space_id, material_root_id, native_path_codec, "
            "native_relative_path, decision, state, reason_code, created_by_principal_id, revoked_by_principal_id, "
            "revoked_at, revision, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'allow_processing', 'active', "
            "'legacy_direct_text_exact_file_restored', ?6, NULL, NULL, 0, ?7, ?7)");
        if (!ins) return std::unexpected("case_material_rescan_override_persist_failed:" + ins.error().text());
        (void)ins->bind_text(1, core::new_uuid_v4());
        (void)ins->bind_text(2, ds);
        (void)ins->bind_text(3, root_id);
        (void)ins->bind_text(4, codec);
        (void)ins->bind_blob(5, std::string_view(f.native_bytes));
        (void)ins->bind_text(6, principal);
        (void)ins->bind_text(7, now);
        if (auto r = ins->run(); !r)
            return std::unexpected("case_material_rescan_override_persist_failed:" + r.error().text());
    }
    return {};
}

// Builds the text by which a finding is recognised again, so changing the format would make every
// stored exclusion look new. Group g1 with key "scans" gives "import_preexclude:g1:scans"; a group
// whose only member is the short text file "a.txt" itself gives
// "import_preexclude:g1:direct_text_too_short:a.txt", the form load_import_rule_allowlists treats
// as legacy.
std::string import_preexclusion_reason_code(const materials::PreExclusionGroup& g) {
    if (g.members.size() == 1 && g.members[0].reason_code == "direct_text_too_short" && g.members[0].key == g.key)
        return "import_preexclude:" + g.group_id + ":direct_text_too_short:" + g.key;
    return "import_preexclude:" + g.group_id + ":" + g.key;
}

}  // namespace

// The folder exclusions of the import rules found by an observation, once each.
std::expected<void, std::string> persist_import_rule_exclusions(db::Connection& txn, std::string_view ds,
                                                                std::string_view root_id,
                                                                std::vector<materials::PreExclusionGroup> groups) {
    const std::string prefix = "case_material_rescan_exclusion_persist_failed:";
    // Fixes the order of the inserts by key. The groups come in by value, so the caller's list is
    // not reordered.
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    for (const auto& g : groups) {
        const std::string reason = import_preexclusion_reason_code(g);
        // The reason code holds group and key, so it finds the earlier rows of this very finding.
        auto st = txn.prepare(
            "SELECT id, state FROM material_exclusions WHERE data_space_id = ?1 AND material_root_id = ?2 AND source = "
            "'import_rule' AND reason_code = ?3 ORDER BY id");
        if (!st) return std::unexpected(prefix + st.error().text());
        if (auto bound = st->bind_all(ds, root_id, reason); !bound)
            return std::unexpected(prefix + bound.error().text());
        // All rows have to be read, since one finding can have several in different states. A
        // state other than these two does not stop a new row.
        bool active = false, revoked = false;
        while (true) {
            auto row = st->step();
            if (!row) return std::unexpected(prefix + row.error().text());
            if (!*row) break;
            const std::string state = st->column_text(1);
            active = active || state == "active";
            revoked = revoked || state == "revoked";
        }
        // In force, lifted by the lawyer for good, or a single file (no link to name).
        if (active || revoked || g.file_level != 0) continue;
        // Reached only for a folder that has neither an active nor a revoked row, so repeating a
        // rescan adds no second exclusion for it.
        analysis_jobs::NewMaterialExclusion e;
        e.id = core::new_uuid_v4();
        e.data_space_id = std::string(ds);
        e.material_root_id = std::string(root_id);
        e.reason_code = reason;
        e.target = analysis_jobs::FolderTarget{g.key, true};
        e.source = analysis_jobs::MaterialExclusionSource::import_rule;
        auto inserted = analysis_jobs::insert_material_exclusion(txn, e);
        if (!inserted) return std::unexpected(prefix + inserted.error().text());
    }
    return {};
}

namespace {

// Folds all changes recorded since the case's report was written into the counts still waiting for
// a new one. ambiguous is only ever set to true, so the caller has to start it at false.
std::expected<PendingCounts, std::string> read_pending_counts(db::Connection& txn, std::string_view ds,
                                                              std::string_view case_id, bool* ambiguous) {
    // The time the report's present version was created. Without a current or stale report it
    // stays empty, and all change sets of the case count as pending.
    std::string base;
    {
        auto st = txn.prepare(
            "SELECT v.created_at FROM case_overview_report_heads h JOIN case_overview_report_versions v ON "
            "v.report_head_id = h.id AND v.report_version = h.current_report_version AND v.data_space_id = "
            "h.data_space_id WHERE h.data_space_id = ?1 AND h.case_file_id = ?2 AND h.freshness_state IN "
            "('current', 'stale') LIMIT 1");
        if (!st) return std::unexpected("case_material_rescan_pending_base_read_failed:" + st.error().text());
        if (auto bound = st->bind_all(ds, case_id); !bound)
            return std::unexpected("case_material_rescan_pending_base_read_failed:" + bound.error().text());
        auto row = st->step();
        if (!row) return std::unexpected("case_material_rescan_pending_base_read_failed:" + row.error().text());
        if (*row) base = st->column_text(0);
        st->reset();
    }
    std::vector<std::string> sets;
    {
        // Sets are compared with the report by their time text, which works because such
        // timestamps of one format sort like the times they stand for. The order by generation
        // hands the changes to the fold from oldest to newest.
        auto st = txn.prepare(
            "SELECT id, ambiguous_count FROM case_material_change_sets WHERE data_space_id = ?1 AND case_file_id = ?2 "
            "AND created_at > ?3 ORDER BY scan_generation, created_at, id");
        if (!st) return std::unexpected("case_material_rescan_pending_change_set_read_failed:" + st.error().text());
        if (auto bound = st->bind_all(ds, case_id, base); !bound)
            return std::unexpected("case_material_rescan_pending_change_set_read_failed:" + bound.error().text());
        while (true) {
            auto row = st->step();
            if (!row) return std::unexpected("case_material_rescan_pending_change_set_read_failed:" + row.error().text());
            if (!*row) break;
            sets.push_back(st->column_text(0));
            // One set with an ambiguous item is enough: the counts then cannot show that nothing
            // but paths has changed.
            if (st->column_int64(1) > 0) *ambiguous = true;
        }
    }
    // The items of all sets go into one list, set after set, since a later change to a material
    // can only be set against an earlier one when both are folded together.
    std::vector<PendingItem> items;
    for (const auto& id : sets) {
        auto st = txn.prepare(
            "SELECT kind, source_ref, relative_path, previous_relative_path FROM case_material_change_items WHERE "
            "change_set_id = ?1 ORDER BY kind, source_ref");
        if (!st) return std::unexpected("case_material_rescan_pending_change_item_read_failed:" + st.error().text());
        (void)st->bind_text(1, id);
        while (true) {
            auto row = st->step();
            if (!row)
                return std::unexpected("case_material_rescan_pending_change_item_read_failed:" + row.error().text());
            if (!*row) break;
            items.push_back({st->column_text(0), st->column_text(1), st->column_optional_text(2),
                             st->column_optional_text(3)});
        }
    }
    return fold_pending_changes(items);
}

// unique removes only neighbouring duplicates, so the sort has to come first.
std::vector<std::string> sorted_unique(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// The active document link of a material, found through the source-view
// bindings of the root: by its reference first, else by display path and
// content; newest observation first. Runs on the rescan's own transaction.
std::expected<std::optional<std::string>, db::DbError> find_material_document_link(
    db::Connection& txn, std::string_view ds, std::string_view root_id, std::string_view source_ref,
    std::string_view relative_path, std::string_view digest) {
    // The comparison in ORDER BY gives 1 for a match by reference and 0 otherwise, so with DESC a
    // reference match wins over a newer match by path. The path counts only together with the
    // hash, so another document that once had this path is not taken for the material. Nothing
    // found is an empty optional, not an error.
    auto st = QM_TRY(txn.prepare(
        "SELECT o.document_link_id FROM source_view_source_bindings b JOIN material_observations o ON o.id = "
        "b.material_observation_id AND o.data_space_id = b.data_space_id JOIN document_links l ON l.id = "
        "o.document_link_id AND l.data_space_id = o.data_space_id AND l.unlinked_at IS NULL JOIN source_views v ON "
        "v.id = b.source_view_id AND v.data_space_id = b.data_space_id JOIN document_content_versions cv ON cv.id = "
        "v.content_version_id AND cv.data_space_id = v.data_space_id WHERE b.data_space_id = ?1 AND "
        "b.material_root_id = ?2 AND (b.source_ref = ?3 OR (b.relative_path = ?4 AND cv.source_sha256 = ?5)) "
        "ORDER BY (b.source_ref = ?3) DESC, o.scan_generation DESC, o.id DESC LIMIT 1"));
    QM_TRY(st.bind_text(1, ds));
    QM_TRY(st.bind_text(2, root_id));
    QM_TRY(st.bind_text(3, source_ref));
    QM_TRY(st.bind_text(4, relative_path));
    QM_TRY(st.bind_text(5, digest));
    if (!QM_TRY(st.step())) return std::optional<std::string>();
    std::string id = st.column_text(0);
    st.reset();
    return std::optional<std::string>(std::move(id));
}

// Turns a\b.pdf into a/b.pdf, the form in which paths are compared with the source bindings and
// written to the observations.
std::string slashed(std::string p) {
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

// A complete generation records its missing materials against their links.
std::expected<void, std::string> record_missing_observations(db::Connection& txn, const std::string& ds,
                                                             const std::string& root_id, const Baseline& base,
                                                             const std::vector<std::string>& missing_refs,
                                                             int64_t generation, const std::string& now) {
    const std::string prefix = "case_material_rescan_persist_failed:";
    for (const auto& ref : missing_refs) {
        // The same check as in prepare_observations: each missing reference needs a comparable
        // entry and a stored item.
        auto e = base.entry_by_ref.find(ref);
        auto i = base.item_by_ref.find(ref);
        if (e == base.entry_by_ref.end() || i == base.item_by_ref.end())
            return std::unexpected(std::string("case_material_rescan_baseline_invalid"));
        const auto& item = base.items[i->second];
        const std::string display = slashed(item.display_relative_path);
        // The material is gone from disk, so the path and hash for the second way of matching are
        // the baseline's.
        auto link = find_material_document_link(txn, ds, root_id, ref, display, item.source_sha256.value_or(""));
        if (!link) return std::unexpected(prefix + link.error().text());
        // A material that no active link leads to is noted as missing in the inventory only, as
        // the row here needs a link.
        if (!*link) continue;
        // A size the baseline does not know is written as 0.
        const auto size = item.byte_size.value_or(0);
        auto ins = txn.execute(
            "INSERT INTO material_observations (id, data_space_id, material_root_id, document_link_id, scan_generation, "
            "relative_path, file_name, file_identity, byte_size, modified_at, access_state, observed_at) VALUES (?1, ?2, "
            "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'missing', ?11)",
            core::new_uuid_v4(), ds, root_id, **link, generation, display, item.display_file_name,
            item.file_identity.value_or(""), static_cast<int64_t>(size), item.modified_at, now);
        if (!ins) return std::unexpected(prefix + ins.error().text());
    }
    return {};
}

// Links of materials that moved follow them to their new paths; a link that
// two observations lead to stays as it was.
std::expected<void, std::string> project_links(db::Connection& txn, const std::string& ds, const std::string& case_id,
                                               const std::string& root_id, const std::string& root_path,
                                               const std::vector<ObservedInventoryItem>& items, const std::string& now) {
    // Works in three steps: collect the paths already linked, find the target of each link, then
    // update. No link is changed while targets are sought, so the result does not depend on the
    // order of the items, and a contested link can still be left alone.
    const std::string prefix = "case_material_rescan_link_projection_failed:";
    std::unordered_set<std::string> linked;
    {
        // Restricted to active links of this case; the path of a link that was ended may be taken
        // again.
        auto st = txn.prepare(
            "SELECT canonical_path FROM document_links WHERE data_space_id = ?1 AND case_file_id = ?2 AND unlinked_at "
            "IS NULL");
        if (!st) return std::unexpected(prefix + st.error().text());
        if (auto bound = st->bind_all(ds, case_id); !bound) return std::unexpected(prefix + bound.error().text());
        while (true) {
            auto row = st->step();
            if (!row) return std::unexpected(prefix + row.error().text());
            if (!*row) break;
            linked.insert(st->column_text(0));
        }
    }
    // Where a link is to point: the path below the root as walked, and the path the file system
    // resolves it to.
    struct Target {
        std::string source_path, canonical_path;
        bool contested = false;
    };
    std::map<std::string, Target> targets;  // by link id, in id order
    for (const auto& item : items) {
        // Leaves out the rows of missing materials that prepare_observations appended, as well as
        // unreadable and excluded files.
        if (item.access_state != AccessState::accessible || item.handling_state != HandlingState::processable ||
            !item.source_ref || !item.source_sha256)
            continue;
        // The bytes are appended to the root path next, so a path that could lead out of the root
        // must not get that far.
        if (!materials::is_safe_relative_path(item.native_path.native_bytes)) continue;
        const std::string path = root_path + "/" + item.native_path.native_bytes;
        // The file has its link already. Testing this before the file is resolved spares the disk
        // access for what has not moved.
        if (linked.contains(path)) continue;
        // Looks at the disk again, after the walk. A file that has gone in the meantime is passed
        // over and its link keeps the old path.
        auto resolved = materials::resolve_file_identity(path);
        if (!resolved) continue;
        // Resolving can lead somewhere else than the walked path, so the prefix is checked on the
        // result. The slash in the prefix matters: for root "/cases/a" the file "/cases/ab/x.pdf"
        // is not inside.
        const std::string canonical = resolved->canonical_path.native();
        // A link is only ever pointed at a file inside the case's folder.
        if (!canonical.starts_with(root_path + "/")) continue;
        // Asked again with the resolved path, as the link may be stored under it while the walked
        // path is spelled differently.
        if (linked.contains(canonical)) continue;
        auto link = find_material_document_link(txn, ds, root_id, *item.source_ref,
                                                slashed(item.native_path.display_relative_path), *item.source_sha256);
        if (!link) return std::unexpected(prefix + link.error().text());
        if (!*link) continue;
        // The first file found for a link is kept as its target. When a second one leads to the
        // same link, as two copies of a document can, try_emplace inserts nothing and the link is
        // marked contested instead of going to either.
        auto [it, fresh] = targets.try_emplace(**link, Target{path, canonical});
        if (!fresh) it->second.contested = true;
    }
    for (const auto& [id, t] : targets) {
        if (t.contested) continue;
        // Source and canonical path change together, and only while the link is still active.
        auto upd = txn.execute(
            "UPDATE document_links SET source_path = ?1, canonical_path = ?2, linked_at = ?3 WHERE id = ?4 AND "
            "data_space_id = ?5 AND unlinked_at IS NULL",
            t.source_path, t.canonical_path, now, id, ds);
        if (!upd) return std::unexpected(prefix + upd.error().text());
    }
    return {};
}

// --- an unreachable folder ------------------------------------------------------------

std::expected<CaseMaterialRescanOutcome, std::string> record_unavailable_root(db::V5Database& database,
                                                                              const std::string& ds,
                                                                              const std::string& case_id,
                                                                              const std::string& root_id,
                                                                              int64_t next_generation,
                                                                              int64_t baseline_generation) {
    // Records that the folder could not be listed, but only once: while the newest scan already
    // says so, that scan is returned. Repeated calls on a disconnected folder thus add no
    // generations.
    const std::string read_failed = "case_material_rescan_baseline_read_failed";
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(read_failed);
        // Takes the newest scan of any state. After a successful scan in between, a new failure is
        // recorded again.
        auto st = conn->get().prepare(
            "SELECT id, scan_generation, state, warning_codes_json FROM material_inventory_scans WHERE data_space_id = "
            "?1 AND case_file_id = ?2 AND material_root_id = ?3 ORDER BY scan_generation DESC, id DESC LIMIT 1");
        if (!st) return std::unexpected(read_failed);
        (void)st->bind_text(1, ds);
        (void)st->bind_text(2, case_id);
        (void)st->bind_text(3, root_id);
        auto row = st->step();
        if (!row) return std::unexpected(read_failed);
        if (*row && st->column_text(2) == "failed") {
            const std::string id = st->column_text(0);
            const int64_t gen = st->column_int64(1);
            // Parsing is told not to throw; text that is not valid JSON gives a value that is no
            // array and goes to the log branch.
            const auto parsed = core::Json::parse(st->column_text(3), nullptr, false);
            st->reset();
            if (!parsed.is_array()) {
                // With an unreadable list it cannot be known why the last scan failed, so a new
                // failed generation is written below.
                base::append_diagnostic_log_line("[rescan] reason_code=source_root_unavailable_warning_unreadable");
            } else {
                std::vector<std::string> codes;
                for (const auto& c : parsed)
                    if (c.is_string()) codes.push_back(c.get<std::string>());
                // A scan that failed for another reason does not count as the same state and is
                // followed by a new record.
                if (std::find(codes.begin(), codes.end(), "source_root_unavailable") != codes.end()) {
                    base::append_diagnostic_log_line(
                        fmt::format("[rescan] reason_code=source_root_unavailable_unchanged scan_generation={}", gen));
                    CaseMaterialRescanOutcome o;
                    // The outcome names the earlier scan and its generation, not next_generation,
                    // which stays unused.
                    o.inventory_scan_id = id;
                    o.scan_generation = gen;
                    o.scan_completeness = "failed";
                    o.warning_codes = codes;
                    return o;
                }
            }
        }
    }
    // The revision has no items and is marked failed, so it says nothing about single materials:
    // none is reported missing because its folder is away.
    materials::InventoryRevisionInput input;
    input.revision_id = core::new_uuid_v4();
    input.data_space_id = ds;
    input.case_file_id = case_id;
    input.material_root_id = root_id;
    input.scan_generation = next_generation;
    if (baseline_generation > 0) input.baseline_generation = baseline_generation;
    input.completeness = InventoryCompleteness::failed;
    input.warning_codes = {"source_root_unavailable"};
    // An immediate transaction takes the write lock at its start rather than at the first write.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected("case_material_rescan_persist_failed:" + txn.error().text());
    auto sealed = materials::seal_inventory_revision(txn->conn(), input);
    if (!sealed) return std::unexpected("case_material_rescan_inventory_seal_failed:" + sealed.error().text());
    if (auto c = txn->commit(); !c) return std::unexpected("case_material_rescan_persist_failed:" + c.error().text());
    CaseMaterialRescanOutcome o;
    o.inventory_scan_id = input.revision_id;
    o.scan_generation = next_generation;
    o.scan_completeness = "failed";
    o.warning_codes = {"source_root_unavailable"};
    if (baseline_generation > 0) o.baseline_generation = baseline_generation;
    return o;
}

}  // namespace

// Errors come back as code strings; a folder that cannot be listed is an ordinary outcome with
// completeness "failed". A throttle_window of zero or less always walks. The stages depend on each
// other: baseline, walk, classification and preparation come before the transaction, and the cache
// is updated only after the commit.
std::expected<CaseMaterialRescanOutcome, std::string> rescan_case_material_root(
    db::V5Database& database, std::string_view data_space_id, std::string_view case_file_id,
    std::chrono::milliseconds throttle_window) {
    const std::string ds(data_space_id), case_id(case_file_id);
    auto root = case_reads::load_case_material_root(database, ds, case_id);
    if (!root) return std::unexpected(root.error());
    const std::string root_id = root->material_root_id;
    const std::string gate_key = ds + ":" + root_id;

    // Declared before held, so it is destroyed after it and the mutex outlives its lock.
    auto gate = gate_for(gate_key);
    // Held until the function returns. Within this process no other rescan of the root can
    // therefore read the same highest generation and use the same next number. The wait cannot be
    // cancelled.
    auto held = gate->lock(core::CancelToken::never());
    if (!held) return std::unexpected(std::string("case_material_rescan_gate_unavailable"));

    const std::string read_failed = "case_material_rescan_baseline_read_failed";
    std::string root_path;
    int64_t highest = 0;
    Baseline baseline;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(read_failed);
        auto path = read_root_path(conn->get(), ds, root_id);
        if (!path) return std::unexpected(std::string(case_reads::kMaterialRootReadFailed));
        // The path is read as native bytes because the text form need not reproduce a name
        // exactly; the text form serves only when there are no bytes.
        root_path = path->empty() ? root->canonical_path : *path;
        auto h = highest_generation(conn->get(), ds, root_id);
        if (!h) return std::unexpected(read_failed);
        highest = *h;
        auto loaded = materials::load_latest_complete_inventory_scan(conn->get(), ds, case_id);
        if (!loaded) return std::unexpected(read_failed);
        baseline = QM_TRY(build_baseline(*loaded));
    }
    // Counts on from the highest number and never gives less than 1: 0 becomes 1, 6 becomes 7. At
    // the largest int64 it stays there, as adding 1 would overflow.
    const int64_t next_generation = highest == std::numeric_limits<int64_t>::max() ? highest : std::max<int64_t>(highest + 1, 1);

    // A folder that cannot be listed is recorded, not an error.
    {
        std::error_code ec;
        // Opening the folder is enough to learn whether it can be listed, and with an error code
        // the constructor reports failure without throwing. This runs before the throttle, so a
        // cached outcome does not hide that the folder has gone.
        std::filesystem::directory_iterator probe(std::filesystem::path(root_path), ec);
        if (ec) {
            forget_throttle(gate_key);
            return record_unavailable_root(database, ds, case_id, root_id, next_generation, baseline.generation);
        }
    }

    // Checked after the gate was taken, so callers that queued behind a running walk get its
    // outcome instead of each walking again. With a window of 5 seconds and an outcome stored 2
    // seconds ago, a copy of it is returned.
    if (throttle_window.count() > 0) {
        std::lock_guard lock(throttle_mutex());
        auto it = throttle_cache().find(gate_key);
        if (it != throttle_cache().end() && std::chrono::steady_clock::now() - it->second.at < throttle_window) {
            CaseMaterialRescanOutcome o = it->second.outcome;
            // Set on the copy; the cached entry keeps the status of the walk it came from.
            o.status = CaseMaterialRescanStatus::throttled;
            return o;
        }
    }

    Allowlists allow;
    std::string matter_kind;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(std::string("case_material_rescan_allowlist_read_failed"));
        allow = QM_TRY(load_import_rule_allowlists(conn->get(), ds, root_id));
    }
    const std::string principal = QM_TRY(db::resolve_host_principal(database.pool(), ds));
    {
        auto conn = database.acquire();
        if (!conn) {
            // Logs and returns the same code as read_case_matter_kind, so a caller sees one
            // failure for either cause.
            base::append_diagnostic_log_line("[rescan] reason_code=case_material_rescan_matter_kind_read_failed");
            return std::unexpected(std::string("case_material_rescan_matter_kind_read_failed"));
        }
        matter_kind = QM_TRY(read_case_matter_kind(conn->get(), ds, case_id, root_id));
    }

    materials::MaterialWalkOptions options;
    options.allowed_directories = allow.folders;
    options.allowed_native_files = allow.files;
    options.diligence_project = matter_kind == "diligence";
    options.hash_attempts = 2;
    // The entries come from the last complete scan, but they carry the highest number of all. With
    // 5 complete and 6 incomplete, the entries of 5 go in with generation 6.
    baseline.previous.scan_generation = highest;
    // Walking and hashing can take long, so they happen before the write transaction is opened and
    // do not block other writers.
    auto observation =
        materials::observe_material_root({root_id, std::filesystem::path(root_path), 0}, baseline.previous, options);

    // Read before classify and prepare_observations rewrite the observation.
    const InventoryCompleteness completeness = materials::observed_completeness(observation);
    const bool complete = completeness == InventoryCompleteness::complete;
    // One timestamp for all rows of this rescan, so the change set, the missing observations and
    // the links agree.
    const std::string now = core::now_rfc3339();

    auto classified = QM_TRY(classify(observation, baseline, complete));
    const auto counts = count_material_changes(classified.items);
    // Must follow classify, which settles the references of replaced files and decides which
    // materials are missing.
    QM_TRY(prepare_observations(observation, baseline, classified.missing_refs, complete));
    std::vector<std::string> walk_codes;
    for (const auto& w : observation.warnings) walk_codes.push_back(w.code);

    materials::InventoryRevisionInput input;
    input.revision_id = core::new_uuid_v4();
    input.data_space_id = ds;
    input.case_file_id = case_id;
    input.material_root_id = root_id;
    input.scan_generation = next_generation;
    if (baseline.generation > 0) input.baseline_generation = baseline.generation;
    input.completeness = completeness;
    input.warning_codes = walk_codes;
    // observation.items is empty-handed from here on and later steps use input.items. The
    // pre-exclusion groups and the partial flag of the observation are still read below.
    input.items = std::move(observation.items);

    // Inventory, overrides, exclusions, change set, links and report head are committed together,
    // so a failure cannot leave a new generation without its changes.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected("case_material_rescan_persist_failed:" + txn.error().text());
    auto& conn = txn->conn();
    auto sealed = materials::seal_inventory_revision(conn, input);
    if (!sealed) return std::unexpected("case_material_rescan_inventory_seal_failed:" + sealed.error().text());
    QM_TRY(record_legacy_direct_text_overrides(conn, ds, root_id, principal, allow.legacy_exact_files, now));
    QM_TRY(persist_import_rule_exclusions(conn, ds, root_id, observation.pre_exclusion_groups));
    // A complete walk gets a change set even when nothing changed. An incomplete one gets it only
    // when it saw changes.
    if (complete || !classified.items.empty()) {
        MaterialChangeSetRow set{core::new_uuid_v4(), ds, case_id, root_id, baseline.generation, next_generation, now};
        QM_TRY(insert_material_change_set(conn, set, classified.items));
    }
    uint64_t deferred = 0;
    bool restored = false;
    if (complete) {
        auto projected = materials::record_prelink_material_observation(conn, *sealed);
        if (!projected)
            return std::unexpected("case_material_rescan_legacy_projection_failed:" + projected.error().text());
        // Materials that the projection left out. They are reported as deferred and keep the
        // report head from being restored below.
        deferred = projected->skipped_refs.size();
        QM_TRY(record_missing_observations(conn, ds, root_id, baseline, classified.missing_refs, next_generation, now));
        // Takes input.items, which now includes the missing rows; project_links skips those.
        QM_TRY(project_links(conn, ds, case_id, root_id, root_path, input.items, now));
    }
    // The report head goes back to current without a model run when the
    // folder provably holds what the report was written from; only a
    // complete walk can show that.
    const bool clean = complete && walk_codes.empty() && deferred == 0;
    // Tried before the pending counts: if the head is restored, nothing waits for a new report and
    // the counts stay 0.
    if (clean) restored = QM_TRY(restore_equivalent_report_head(conn, ds, case_id, root_id, now));
    // What still waits for a new report is counted after an incomplete walk
    // too: the changes of earlier generations are still waiting.
    PendingCounts pending;
    if (!restored) {
        bool ambiguous = false;
        // Runs in the same transaction as the insert above, so the changes of this very rescan are
        // counted too.
        pending = QM_TRY(read_pending_counts(conn, ds, case_id, &ambiguous));
        // When neither content nor number of materials changed, what remains can only be moves,
        // and those do not make the report's content outdated. An ambiguous material could hide
        // more than a move, so it rules this out.
        if (clean && !ambiguous && pending.added == 0 && pending.modified == 0 && pending.missing == 0)
            QM_TRY(restore_path_only_report_head(conn, ds, case_id, root_id, now));
    }
    // An error up to this point returns before the throttle cache is written, so an outcome that
    // was not stored is not handed out later.
    if (auto c = txn->commit(); !c) return std::unexpected("case_material_rescan_persist_failed:" + c.error().text());

    CaseMaterialRescanOutcome outcome;
    // An incomplete walk without changes counts as rescanned, because it cannot show that the
    // folder is unchanged.
    outcome.status = complete && classified.items.empty() ? CaseMaterialRescanStatus::unchanged
                                                          : CaseMaterialRescanStatus::rescanned;
    outcome.inventory_scan_id = sealed->revision_id;
    outcome.scan_generation = sealed->scan_generation;
    outcome.scan_completeness = std::string(materials::completeness_name(sealed->completeness));
    // Counts of this rescan alone, against the baseline; the pending counts below cover everything
    // since the report.
    outcome.added_count = counts.added;
    outcome.missing_count = counts.missing;
    outcome.modified_count = counts.modified;
    outcome.moved_count = counts.moved;
    outcome.pending_added_count = pending.added;
    outcome.pending_modified_count = pending.modified;
    outcome.pending_missing_count = pending.missing;
    if (baseline.generation > 0) outcome.baseline_generation = baseline.generation;
    outcome.legacy_deferred_count = deferred;
    // Added after the revision was sealed, so this code appears in the outcome but not in the
    // stored inventory.
    if (deferred > 0) walk_codes.push_back("legacy_projection_deferred");
    // Many files can give the same code, and the outcome names each once. The sealed revision was
    // handed the full list.
    outcome.warning_codes = sorted_unique(std::move(walk_codes));

    {
        // The time is taken here, after the commit, so the throttle window runs from the end of
        // the walk and not from its start.
        std::lock_guard lock(throttle_mutex());
        // A folder that could not be read is looked at again on the next call.
        if (complete && !observation.partial) throttle_cache()[gate_key] = {std::chrono::steady_clock::now(), outcome};
        else throttle_cache().erase(gate_key);
    }
    return outcome;
}

}  // namespace qm::material_rescan
