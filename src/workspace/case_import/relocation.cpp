/*
 * Moves a case's material root record to a new path when the same directory, judged by its stored
 * file identity, turns up elsewhere. find_roots_by_identity yields candidates that carry the
 * root's stored path and identity, and relocate_material_root takes one of them with the new
 * folder. It checks the old place and the known files on disk first, then changes the root,
 * document links, domain revision and projection in one transaction, and rescans after the commit.
 * The candidate's stored values serve as the expected old state in the root update, so a stale
 * candidate changes nothing. The result is an outcome code string, for failures as well as
 * success.
 */
#include "workspace/case_import/relocation.h"

#include <sys/stat.h>

#include <chrono>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/case_files.h"
#include "case/case_domain/projection.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "case/material_rescan/material_rescan.h"
#include "case/materials/file_identity.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/rule_exclusions.h"

namespace qm::case_import {

namespace {

// Splits on '/' and drops empty and "." parts, so "/a//b/./c" and "a/b/c/" both give a, b, c. A
// ".." part is kept as an ordinary name and not resolved. The views point into the argument, so
// its storage must outlive the result.
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        const auto c = p.substr(start, end - start);
        if (!c.empty() && c != ".") out.push_back(c);
        // When no slash is left, end equals the size, so start becomes size + 1 and the loop ends.
        start = end + 1;
    }
    return out;
}

void log_outcome(std::string_view status, std::string_view reason) {
    base::append_diagnostic_log_line("[case-import] operation=relocate_material_root status=" + std::string(status) +
                                     " reason_code=" + std::string(reason));
}

constexpr std::string_view kFailed = "material_root_relocate_failed";

// The logged reason and the returned code can differ: an identity mismatch logs its own reason but
// hands the caller the general failure code.
std::string declined(std::string_view reason, std::string_view code) {
    log_outcome("declined", reason);
    return std::string(code);
}
// A specific reason is logged first and the general one after it, so the log holds both while the
// caller sees only the general code.
std::string failed(std::string_view reason) {
    log_outcome("failed", reason);
    if (reason != kFailed) log_outcome("failed", kFailed);
    return std::string(kFailed);
}

// stat follows symbolic links, so a dangling link counts as absent, and so does a path whose
// lookup fails for another reason, such as a denied permission.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Prefers the native bytes and falls back to the text column when they are null. This is the same
// choice as the coalesce in the SQL below, so a path read here can be bound there and compare
// equal.
std::string root_bytes(const db::Statement& st, int native_col, int text_col) {
    if (!st.column_is_null(native_col)) {
        auto b = st.column_blob(native_col);
        return std::string(b.begin(), b.end());
    }
    return st.column_text(text_col);
}

// The known materials of the case: relative paths of its newest scan's items
// that were not missing, each native path once.
std::expected<std::vector<std::string>, std::string> known_material_paths(db::V5Database& database,
                                                                          std::string_view ds,
                                                                          std::string_view case_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    std::optional<materials::LoadedInventory> loaded;
    // A sealed scan is used only if it has items. A failed, absent or empty one falls through to
    // the newest complete scan, and only an error from that second load is reported.
    if (auto sealed = materials::load_latest_sealed_inventory_scan(conn->get(), ds, case_id);
        sealed && *sealed && !(*sealed)->revision.items.empty())
        loaded = std::move(*sealed);
    if (!loaded) {
        auto complete = materials::load_latest_complete_inventory_scan(conn->get(), ds, case_id);
        if (!complete) return std::unexpected(complete.error().text());
        loaded = std::move(*complete);
    }
    std::vector<std::string> out;
    if (!loaded) return out;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& item : loaded->revision.items) {
        if (item.access_state == materials::AccessState::missing) continue;
        // The codec is part of the key, so equal strings stored under different codecs count as
        // separate materials.
        if (!seen.emplace(item.native_path_codec, item.native_relative_path).second) continue;
        auto decoded =
            materials::decode_native_path(item.native_path_codec, item.native_relative_path, item.display_relative_path);
        // Items that can't be decoded are left out and so do not count toward the total in the
        // overlap test.
        if (!decoded) continue;
        out.push_back(decoded->codec == materials::NativePathCodec::unix_bytes ? decoded->native_bytes
                                                                              : decoded->display_relative_path);
    }
    return out;
}

// The two fields differ because most causes are only logged. The root conflict is the one failure
// whose code is not the general one, and relocate_material_root branches on that.
struct TxnFailure {
    std::string reason;  // logged reason
    std::string code;    // outcome code
};

// Everything here reads and writes through one transaction, and commit is reached only after each
// step has succeeded. The immediate start takes the write lock before the conflict check, so no
// other writer can add a root between that check and the update.
std::expected<void, TxnFailure> relocation_transaction(db::V5Database& database, std::string_view ds,
                                                       std::string_view principal, const RelocationCandidate& c,
                                                       const RelocationFolder& folder) {
    auto dbfail = [](const auto&) { return std::unexpected(TxnFailure{std::string(kFailed), std::string(kFailed)}); };
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return dbfail(txn.error());
    auto& conn = txn->conn();

    // 1. No other live root may share the folder's identity or overlap it.
    {
        // Roots of archived cases and all roots of this case are left out. The left join keeps
        // roots that have another kind of owner or no matching case row, and no data space filter
        // applies to the others, so a root in a different data space also conflicts.
        auto st = conn.prepare(
            "SELECT r.canonical_path_native, r.canonical_path, r.file_identity FROM material_roots r LEFT JOIN "
            "case_files c ON r.owner_kind = 'case' AND c.id = r.owner_id AND c.data_space_id = r.data_space_id WHERE "
            "NOT (r.owner_kind = 'case' AND c.id IS NOT NULL AND c.archived_at IS NOT NULL) AND NOT (r.owner_kind = "
            "'case' AND r.owner_id = ?1 AND r.data_space_id = ?2)");
        if (!st) return dbfail(st.error());
        (void)st->bind_text(1, c.case_id);
        (void)st->bind_text(2, ds);
        while (true) {
            auto row = st->step();
            if (!row) return dbfail(row.error());
            if (!*row) break;
            const std::string other = root_bytes(*st, 0, 1);
            // Overlap is tested both ways: with a new folder /m/a, another root at /m and one at
            // /m/a/b both conflict.
            if (st->column_text(2) == folder.file_identity || path_is_within(other, folder.canonical_path) ||
                path_is_within(folder.canonical_path, other))
                return std::unexpected(
                    TxnFailure{"material_root_relocate_declined_conflict", "material_root_relocate_declined_conflict"});
        }
    }
    // 2–3. The case's domain revision moves on with the relocation.
    int64_t base_revision = 0;
    {
        auto st = conn.prepare(
            "SELECT current_revision FROM case_domain_revisions WHERE case_file_id = ?1 AND data_space_id = ?2");
        if (!st) return dbfail(st.error());
        (void)st->bind_text(1, c.case_id);
        (void)st->bind_text(2, ds);
        auto row = st->step();
        if (!row || !*row) return std::unexpected(TxnFailure{std::string(kFailed), std::string(kFailed)});
        base_revision = st->column_int64(0);
        st->reset();
    }
    const std::string now = core::now_rfc3339();
    // The revision just read is passed as the base, and the new revision that comes back is needed
    // again for the projection in step 7.
    auto advanced = case_domain::advance_case_domain_revision(conn, ds, c.case_id, principal, "material_root_relocated",
                                                              now, base_revision);
    if (!advanced) return std::unexpected(TxnFailure{std::string(kFailed), std::string(kFailed)});

    // 4. The root, compare-and-set on its old place.
    {
        // The native column is filled only when the path is not valid UTF-8; the text column then
        // holds a lossy copy. Otherwise native must be null, because readers prefer it over the
        // text.
        const bool utf8 = core::is_valid_utf8(folder.canonical_path);
        const std::string text = utf8 ? folder.canonical_path : core::to_valid_utf8_lossy(folder.canonical_path);
        // The old path is compared as a blob, since SQLite never treats a text value and a blob as
        // equal; hence the cast on the text column.
        auto st = conn.prepare(
            "UPDATE material_roots SET display_path = ?1, canonical_path = ?2, canonical_path_native = ?3, "
            "file_identity = ?4, updated_at = ?5 WHERE id = ?6 AND data_space_id = ?7 AND owner_kind = 'case' AND "
            "owner_id = ?8 AND coalesce(canonical_path_native, CAST(canonical_path AS BLOB)) = ?9 AND file_identity = ?10");
        if (!st) return dbfail(st.error());
        (void)st->bind_text(1, core::is_valid_utf8(folder.display_path) ? folder.display_path
                                                                       : core::to_valid_utf8_lossy(folder.display_path));
        (void)st->bind_text(2, text);
        if (utf8) (void)st->bind_null(3);
        else (void)st->bind_blob(3, std::string_view(folder.canonical_path));
        (void)st->bind_text(4, folder.file_identity);
        (void)st->bind_text(5, now);
        (void)st->bind_text(6, c.root_id);
        (void)st->bind_text(7, ds);
        (void)st->bind_text(8, c.case_id);
        (void)st->bind_blob(9, std::string_view(c.canonical_path));
        (void)st->bind_text(10, c.file_identity);
        auto changed = st->run();
        if (!changed) return dbfail(changed.error());
        // Zero rows means the root's path, identity or ownership no longer matches the candidate.
        if (*changed != 1) return std::unexpected(TxnFailure{"material_root_cas_mismatch", std::string(kFailed)});
    }
    // 5–6. Every link of the case under the old root follows it.
    struct Link {
        std::string id, source_path, canonical_path, new_source, new_canonical;
        bool active = false;
    };
    // Unlinked rows are loaded and moved too; the active flag matters only for the target check
    // below.
    std::vector<Link> links;
    {
        auto st = conn.prepare(
            "SELECT id, source_path, canonical_path, unlinked_at IS NULL FROM document_links WHERE data_space_id = ?1 "
            "AND case_file_id = ?2 ORDER BY id");
        if (!st) return dbfail(st.error());
        (void)st->bind_text(1, ds);
        (void)st->bind_text(2, c.case_id);
        while (true) {
            auto row = st->step();
            if (!row) return dbfail(row.error());
            if (!*row) break;
            Link l{st->column_text(0), st->column_text(1), st->column_text(2), {}, {}, st->column_int64(3) != 0};
            l.new_source = rebase_document_link_path(l.source_path, c.canonical_path, c.display_path,
                                                     folder.canonical_path, folder.display_path);
            l.new_canonical = rebase_document_link_path(l.canonical_path, c.canonical_path, c.display_path,
                                                        folder.canonical_path, folder.display_path);
            links.push_back(std::move(l));
        }
    }
    // Active links that stay put claim their paths first. Then each active link that moves must
    // claim a free one, so moving to /new/a.pdf fails if a staying link holds it or another moving
    // link took it. All of this is settled before the first link is written.
    std::set<std::string> occupied;
    for (const auto& l : links)
        if (l.active && l.new_source == l.source_path && l.new_canonical == l.canonical_path)
            occupied.insert(l.canonical_path);
    for (const auto& l : links) {
        if (!l.active || (l.new_source == l.source_path && l.new_canonical == l.canonical_path)) continue;
        if (!occupied.insert(l.new_canonical).second)
            return std::unexpected(TxnFailure{"document_link_target_conflict", std::string(kFailed)});
    }
    for (const auto& l : links) {
        if (l.new_source == l.source_path && l.new_canonical == l.canonical_path) continue;
        // The old paths in the condition make this a compare-and-set per link, like the root
        // update.
        auto changed = conn.execute(
            "UPDATE document_links SET source_path = ?1, canonical_path = ?2 WHERE id = ?3 AND data_space_id = ?4 AND "
            "case_file_id = ?5 AND source_path = ?6 AND canonical_path = ?7",
            l.new_source, l.new_canonical, l.id, std::string(ds), c.case_id, l.source_path, l.canonical_path);
        if (!changed) return dbfail(changed.error());
        if (*changed != 1) return std::unexpected(TxnFailure{"document_link_cas_mismatch", std::string(kFailed)});
    }
    // 7. The case's facts view, when it has one, at the new revision.
    if (auto r = case_domain::refresh_active_case_projection_if_present(conn, c.case_id, advanced->first); !r)
        return std::unexpected(TxnFailure{std::string(kFailed), std::string(kFailed)});
    if (auto done = txn->commit(); !done) return dbfail(done.error());
    return {};
}

}  // namespace

// Compares whole components, so /data/case10 is not within /data/case1. A path is within itself,
// and a root without components, such as "/", contains every path.
bool path_is_within(std::string_view path, std::string_view root) {
    const auto a = components(path), b = components(root);
    if (a.size() < b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Returns nothing when the path lies outside the old root. Otherwise the leading components are
// swapped: /old/x//a.pdf with roots /old/x and /new/ becomes /new/a.pdf. The old root itself maps
// to the new root.
std::optional<std::string> rebase_path_under_root(std::string_view path, std::string_view old_root,
                                                  std::string_view new_root) {
    if (!path_is_within(path, old_root)) return std::nullopt;
    const auto rest = components(path);
    const size_t skip = components(old_root).size();
    std::string out(new_root);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    // Keeps out non-empty, which the back() call in the loop relies on.
    if (out.empty()) out = "/";
    for (size_t i = skip; i < rest.size(); ++i) {
        if (out.back() != '/') out.push_back('/');
        out += rest[i];
    }
    return out;
}

// The canonical root is tried first, and the display root only when its components differ. A path
// under neither comes back unchanged, which the transaction reads as a link that does not move.
std::string rebase_document_link_path(std::string_view path, std::string_view old_canonical_root,
                                      std::string_view old_display_root, std::string_view new_canonical_root,
                                      std::string_view new_display_root) {
    if (auto r = rebase_path_under_root(path, old_canonical_root, new_canonical_root)) return *r;
    if (components(old_display_root) != components(old_canonical_root))
        if (auto r = rebase_path_under_root(path, old_display_root, new_display_root)) return *r;
    return std::string(path);
}

// Only roots whose stored path differs from the folder's are returned, so a root already recorded
// there is no candidate. Several cases may match, in owner order.
std::expected<std::vector<RelocationCandidate>, db::DbError> find_roots_by_identity(db::V5Database& database,
                                                                                   std::string_view ds,
                                                                                   const RelocationFolder& folder) {
    auto conn = QM_TRY(database.acquire());
    auto st = QM_TRY(conn->prepare(
        "SELECT root.owner_id, root.id, root.canonical_path_native, root.canonical_path, root.display_path, "
        "root.file_identity FROM material_roots root JOIN case_files c ON c.id = root.owner_id AND c.data_space_id = "
        "root.data_space_id WHERE c.archived_at IS NULL AND c.matter_kind = 'litigation' AND root.data_space_id = ?1 "
        "AND root.owner_kind = 'case' AND coalesce(root.canonical_path_native, CAST(root.canonical_path AS BLOB)) <> ?2 "
        "AND root.file_identity = ?3 ORDER BY root.owner_id"));
    QM_TRY(st.bind_text(1, ds));
    QM_TRY(st.bind_blob(2, std::string_view(folder.canonical_path)));
    QM_TRY(st.bind_text(3, folder.file_identity));
    std::vector<RelocationCandidate> out;
    while (QM_TRY(st.step()))
        out.push_back({st.column_text(0), st.column_text(1), root_bytes(st, 2, 3), st.column_text(4), st.column_text(5)});
    return out;
}

std::string relocate_material_root(db::V5Database& database, std::string_view ds, std::string_view principal,
                                   const RelocationCandidate& c, const RelocationFolder& folder) {
    if (c.file_identity != folder.file_identity) return declined("identity_not_equivalent", kFailed);
    // The old place may be gone; if something is there, it must be this very folder.
    if (exists(c.canonical_path)) {
        struct stat link {};
        // exists followed the link, so lstat is needed to see it. A symbolic link at the old place
        // declines the move even if it leads to the new folder.
        const bool is_link = ::lstat(c.canonical_path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
        auto old = materials::resolve_directory_identity(c.canonical_path);
        if (is_link || !old || old->file_identity != folder.file_identity)
            return declined("material_root_relocate_declined_previous_root_present",
                            "material_root_relocate_declined_previous_root_present");
    }
    auto known = known_material_paths(database, ds, c.case_id);
    if (!known) {
        log_outcome("failed", "inventory_unreadable");
        return std::string(kFailed);
    }
    if (known->empty())
        return declined("material_root_relocate_declined_no_known_materials",
                        "material_root_relocate_declined_no_known_materials");
    // Unsafe relative paths are never looked up, yet they stay in the total and so count as not
    // found.
    uint64_t found = 0;
    for (const auto& rel : *known)
        if (materials::is_safe_relative_path(rel) && exists(folder.canonical_path + "/" + rel)) ++found;
    const uint64_t total = known->size();
    // At least half must be present. With 3 known files, 1 found gives 100 < 150 and declines,
    // while 2 found passes; exactly 2 of 4 also passes. Multiplying avoids the rounding of an
    // integer division.
    if (found * 100 < total * 50)
        return declined("material_root_relocate_declined_path_overlap", "material_root_relocate_declined_path_overlap");

    if (auto moved = relocation_transaction(database, ds, principal, c, folder); !moved) {
        // The conflict keeps its own code for the caller; other transaction failures are logged by
        // reason and collapse into the general code.
        if (moved.error().code == "material_root_relocate_declined_conflict") {
            log_outcome("failed", moved.error().code);
            return moved.error().code;
        }
        return failed(moved.error().reason);
    }
    // Runs after the commit, so a failed rescan does not undo the move; the caller gets a separate
    // code saying the rescan is still due.
    auto rescanned = material_rescan::rescan_case_material_root(database, ds, c.case_id, std::chrono::milliseconds(0));
    if (!rescanned) {
        const auto& e = rescanned.error();
        // Logs just the part before the first colon, or the whole text when there is none.
        log_outcome("rescan_failed", e.substr(0, e.find(':')));
        return "material_root_relocated_rescan_pending";
    }
    log_outcome("relocated", "material_root_relocated");
    return "material_root_relocated";
}

}  // namespace qm::case_import
