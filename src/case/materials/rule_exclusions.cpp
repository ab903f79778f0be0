/*
 * Lets a user lift a rule exclusion from one exact inventory item, and holds the path decoding and
 * root lookups this needs. The command entry point resolves the data space and calls the restore
 * function, which checks the item against the latest sealed inventory. The override is then
 * recorded in a write transaction that repeats the decisive checks, since the inventory may have
 * moved on in between. A rescan is asked for last; its failure is logged and does not undo the
 * override. Root and principal lookups and the rescan go through a services object, so a caller
 * can supply its own.
 */
#include "case/materials/rule_exclusions.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/materials.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/root_observation.h"

namespace qm::materials {

// The codec text is used for the unrecognised codec alone; the other kinds have fixed messages.
// The switch has no default, so a compiler can warn when a new kind lacks a message.
std::string NativePathError::text() const {
    switch (kind) {
        case Kind::UnrecognisedCodec: return "未知的原生路径编码: " + codec;
        case Kind::NotDecodable: return "当前平台不能解码该原生路径编码";
        case Kind::OddUtf16Length: return "Windows UTF-16LE 路径编码长度必须为偶数";
        case Kind::LegacyNotUtf8: return "旧路径编码不是有效 UTF-8";
        case Kind::InvalidRelativePath: return "材料相对路径不能为空，且只能包含普通路径组件";
    }
    // Reached just when kind holds a value outside the enumerators.
    return {};
}

// Decoding is left to case_domain; this function translates its error kinds and codec into this
// module's types. On success the result keeps the stored bytes unchanged beside the display text,
// so the exact path is not lost to a conversion.
std::expected<NativeRelativePath, NativePathError> decode_native_path(std::string_view codec_text,
                                                                      std::string_view bytes,
                                                                      std::string display_relative_path) {
    using K = NativePathError::Kind;
    using DK = case_domain::NativePathDecodeError::Kind;
    // The display path is moved in here, so from now on it has to be read from the decoded result.
    auto decoded = case_domain::decode_stored_native_path(codec_text, bytes, std::move(display_relative_path));
    if (!decoded) {
        switch (decoded.error().kind) {
            // The unknown codec name is copied into the error because the view may not outlive the
            // caller's buffer.
            case DK::UnrecognisedCodec: return std::unexpected(NativePathError{K::UnrecognisedCodec, std::string(codec_text)});
            case DK::OddUtf16Length: return std::unexpected(NativePathError{K::OddUtf16Length, {}});
            case DK::LegacyNotUtf8: return std::unexpected(NativePathError{K::LegacyNotUtf8, {}});
            // Leaves the switch for the return below it, which also catches a kind not listed
            // here, so a failed decode never runs on to the success path.
            case DK::InvalidRelativePath: break;
        }
        return std::unexpected(NativePathError{K::InvalidRelativePath, {}});
    }
    NativePathCodec codec = NativePathCodec::unix_bytes;
    // Mapped name by name and not by a cast, so the two enums need not share their numbering. A
    // new codec must be added to both switch and enum.
    switch (decoded->codec) {
        case case_domain::NativePathCodec::unix_bytes: codec = NativePathCodec::unix_bytes; break;
        case case_domain::NativePathCodec::windows_utf16le: codec = NativePathCodec::windows_utf16le; break;
        case case_domain::NativePathCodec::legacy_utf8: codec = NativePathCodec::legacy_utf8; break;
    }
    return NativeRelativePath{std::string(bytes), std::move(decoded->display_relative_path),
                              std::move(decoded->display_file_name), codec};
}

// There are two levels of result: the outer error is a database failure, the inner empty optional
// means no matching root. A root of an archived case, or one whose case lies in another data
// space, counts as no match.
std::expected<std::optional<CaseMaterialRootRow>, db::DbError> read_case_material_root(db::Connection& conn,
                                                                                       std::string_view ds,
                                                                                       std::string_view case_id) {
    auto st = QM_TRY(conn.prepare(
        "SELECT mr.id, mr.canonical_path FROM material_roots mr JOIN case_files cf ON cf.id = mr.owner_id "
        "AND cf.data_space_id = mr.data_space_id WHERE mr.data_space_id = ?1 AND mr.owner_kind = 'case' "
        "AND mr.owner_id = ?2 AND cf.archived_at IS NULL LIMIT 1"));
    QM_TRY(st.bind_text(1, ds));
    QM_TRY(st.bind_text(2, case_id));
    if (!QM_TRY(st.step())) return std::optional<CaseMaterialRootRow>();
    // The columns are read before reset(), because SQLite's column values belong to the current
    // row.
    CaseMaterialRootRow out{st.column_text(0), st.column_optional_text(1)};
    st.reset();
    return std::optional<CaseMaterialRootRow>(std::move(out));
}

// Folds both levels of the lookup into one error text, for callers that cannot go on without a
// root.
std::expected<std::string, std::string> find_case_material_root_id(db::Connection& conn, std::string_view ds,
                                                                   std::string_view case_id) {
    auto row = read_case_material_root(conn, ds, case_id);
    if (!row) return std::unexpected("解析案件材料根失败:" + row.error().text());
    // The query itself worked but gave no row, so this message speaks of the case and not of the
    // database.
    if (!*row) return std::unexpected(std::string("活动案件在当前 DataSpace 没有已确认的材料根"));
    return std::move((*row)->id);
}

std::expected<std::string, std::string> find_case_material_root_id(db::Pool& pool, std::string_view ds,
                                                                   std::string_view case_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("解析案件材料根失败:" + conn.error().text());
    return find_case_material_root_id(conn.value().get(), ds, case_id);
}

// Hands the error back unchanged, so a caller can log and return it in one expression.
std::string log_material_action_failure(std::string_view command_label, std::string error) {
    base::write_diagnostic_log_line_direct("[material_actions] command=" + std::string(command_label) +
                                           " failed: " + error);
    return error;
}

std::expected<std::string, std::string> DatabaseRestoreServices::find_case_material_root_id(std::string_view ds,
                                                                                            std::string_view case_id) {
    // The namespace is needed: inside this member the plain name finds the member itself, which
    // hides the free functions that take a pool.
    return materials::find_case_material_root_id(pool_, ds, case_id);
}

std::expected<std::string, std::string> DatabaseRestoreServices::resolve_host_principal(std::string_view ds) {
    return db::resolve_host_principal(pool_, ds);
}

std::expected<void, std::string> DatabaseRestoreServices::rescan_case_material_root(std::string_view,
                                                                                    std::string_view) {
    return std::unexpected(std::string("材料重新扫描尚未接入"));
}

namespace {

// Put before database, path and validation errors of the restore. The messages about a stale or
// not excluded item go out without it.
const std::string kRestorePrefix = "恢复规则排除材料失败:";

std::string inventory_invalid(std::string message) { return kRestorePrefix + InventoryError::invalid(std::move(message)).text(); }

// The checks and the insert, in one write transaction.
std::expected<void, std::string> record_override(db::Pool& pool, std::string_view ds, std::string_view root,
                                                 const InventoryItem& item, std::string_view principal) {
    // An immediate transaction takes SQLite's write lock at the start, so no other writer can
    // change the checked rows between the checks and the insert.
    auto txn = db::begin_immediate_transaction(pool);
    auto dbfail = [](const db::DbError& e) { return kRestorePrefix + e.text(); };
    if (!txn) return std::unexpected(dbfail(txn.error()));
    // Tells whether the query gives at least one row. The arguments are bound from ?1 upwards,
    // left to right, so their order must follow the placeholder numbers; a placeholder used twice
    // in the SQL takes one argument.
    auto exists = [&](std::string_view sql, auto&&... args) -> std::expected<bool, std::string> {
        auto st = txn->conn().prepare(sql);
        if (!st) return std::unexpected(dbfail(st.error()));
        int k = 1;
        ((void)st->bind(k++, args), ...);
        auto row = st->step();
        if (!row) return std::unexpected(dbfail(row.error()));
        return *row;
    };
    const std::string ds_s(ds), root_s(root), principal_s(principal);
    const std::string native(item.native_relative_path);
    // SQLite never treats a BLOB as equal to a TEXT value, so both lookups and the insert bind the
    // path in this same byte form.
    const std::vector<uint8_t> blob(native.begin(), native.end());
    // The principal is stored as the creator of the override, so it must exist in this same data
    // space.
    if (!QM_TRY(exists("SELECT 1 FROM execution_principals WHERE id = ?1 AND data_space_id = ?2", principal_s, ds_s)))
        return std::unexpected(inventory_invalid("principal does not belong to the requested DataSpace"));
    // The earlier root lookup does not look at matter_kind, so a root of another kind of case gets
    // this far and is turned away here.
    if (!QM_TRY(exists("SELECT 1 FROM material_roots mr JOIN case_files cf ON cf.id = mr.owner_id AND "
                       "cf.data_space_id = mr.data_space_id WHERE mr.id = ?1 AND mr.data_space_id = ?2 AND "
                       "mr.owner_kind = 'case' AND cf.matter_kind = 'litigation'",
                       root_s, ds_s)))
        return std::unexpected(inventory_invalid("allow override requires a litigation CaseFile material root"));
    // The item was picked from an inventory loaded before this transaction, so it is looked up
    // again by codec and exact bytes in the newest scan. Scans in other states are passed over: if
    // generation 8 is in a state not listed and 7 is complete, 7 decides.
    if (!QM_TRY(exists("SELECT 1 FROM material_inventory_items i WHERE i.data_space_id = ?1 AND i.material_root_id = ?2 "
                       "AND i.native_path_codec = ?3 AND i.native_relative_path = ?4 AND i.handling_state = 'rule_excluded' "
                       "AND i.scan_id = (SELECT s.id FROM material_inventory_scans s WHERE s.data_space_id = ?1 AND "
                       "s.material_root_id = ?2 AND s.state IN ('complete', 'partial', 'failed', 'legacy_bootstrap') "
                       "ORDER BY s.scan_generation DESC, s.id DESC LIMIT 1)",
                       ds_s, root_s, item.native_path_codec, blob)))
        return std::unexpected(inventory_invalid("allow override requires a current exact rule-excluded inventory item"));
    // Makes a repeated restore harmless: with an active override in place no second row is
    // written, and the call still succeeds.
    const bool active = QM_TRY(exists(
        "SELECT 1 FROM material_inventory_rule_overrides WHERE data_space_id = ?1 AND material_root_id = ?2 AND "
        "native_path_codec = ?3 AND native_relative_path = ?4 AND state = 'active'",
        ds_s, root_s, item.native_path_codec, blob));
    if (!active) {
        // Bound once as ?7 and used for both created_at and updated_at, so the two are equal in a
        // new row.
        const std::string now = core::now_rfc3339();
        auto ins = txn->conn().execute(
            "INSERT INTO material_inventory_rule_overrides (id, data_space_id, material_root_id, native_path_codec, "
            "native_relative_path, decision, state, reason_code, created_by_principal_id, revoked_by_principal_id, "
            "revoked_at, revision, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'allow_processing', 'active', "
            "'user_allowed_exact_inventory_path', ?6, NULL, NULL, 0, ?7, ?7)",
            core::new_uuid_v4(), ds_s, root_s, item.native_path_codec, blob, principal_s, now);
        if (!ins) return std::unexpected(dbfail(ins.error()));
    }
    // Until this succeeds the override does not count, so a failed commit is reported like the
    // other database errors.
    if (auto c = txn->commit(); !c) return std::unexpected(dbfail(c.error()));
    return {};
}

}  // namespace

// The checks on the loaded inventory come first, as they give the user the clearest messages; the
// write lock is taken after they pass.
std::expected<int64_t, std::string> restore_rule_excluded_inventory_item(db::Pool& pool, std::string_view ds,
                                                                         std::string_view case_id,
                                                                         std::string_view inventory_ref,
                                                                         RestoreServices& services) {
    const std::string ref = core::trim_copy(inventory_ref);
    // The limit is on the trimmed text and counts bytes, not characters.
    if (ref.empty() || ref.size() > 256) return std::unexpected(std::string("inventory_ref 无效"));
    const std::string root = QM_TRY(services.find_case_material_root_id(ds, case_id));
    std::optional<LoadedInventory> loaded;
    {
        // The block returns this connection to the pool before later steps ask for their own, so
        // the call does not hold two at once. The loaded inventory is declared outside because it
        // is needed to the end.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected("读取当前材料库存失败:" + conn.error().text());
        auto l = load_latest_sealed_inventory_scan(conn.value().get(), ds, case_id);
        if (!l) return std::unexpected("读取当前材料库存失败:" + l.error().text());
        loaded = std::move(*l);
    }
    // An empty result is not a read failure: the case has no sealed scan yet, so the user is told
    // to scan first.
    if (!loaded) return std::unexpected(std::string("当前案件尚无材料库存版本，请先重新扫描"));
    // Root and inventory come from separate reads, so they could disagree if the root was changed
    // in between.
    if (loaded->revision.material_root_id != root) return std::unexpected(std::string("当前材料库存不属于活动案件材料根"));
    // Points into loaded, which therefore must not be changed or reset until the override is
    // recorded.
    const InventoryItem* item = nullptr;
    for (const auto& i : loaded->revision.items)
        if (i.inventory_ref == ref) item = &i;
    // The reference came from a list the user saw earlier; a newer scan may no longer contain it,
    // hence the advice to refresh.
    if (!item) return std::unexpected(std::string("材料库存已变化，请刷新后重试"));
    if (item->handling_state != HandlingState::rule_excluded)
        return std::unexpected(std::string("该材料当前不是规则排除状态"));
    // Decoded just as a test, and the result is dropped. It keeps a path that cannot be decoded
    // from getting an override; what is stored are the raw bytes.
    if (auto decoded = decode_native_path(item->native_path_codec, item->native_relative_path, item->display_relative_path);
        !decoded)
        return std::unexpected(kRestorePrefix + decoded.error().text());
    const std::string principal = QM_TRY(services.resolve_host_principal(ds));
    // Trimmed before the test, so an id made of blanks is refused like an empty one.
    if (core::trim_copy(ds).empty() || core::trim_copy(root).empty() || core::trim_copy(principal).empty())
        return std::unexpected(inventory_invalid("DataSpace、MaterialRoot 与 principal 不能为空"));
    QM_TRY(record_override(pool, ds, root, *item, principal));
    // The override is already committed here, so a failed rescan is logged and the call still
    // reports success. The loaded inventory is not altered by this function: the item's new state
    // has to come from a later scan.
    if (auto rescan = services.rescan_case_material_root(ds, case_id); !rescan)
        base::append_diagnostic_log_line(
            "[material-inventory] restored exact rule exclusion; immediate rescan deferred: " + rescan.error());
    // One item was restored; the value is the same when the override was already active.
    return 1;
}

// Entry point for callers that know the case but not the data space, which is taken from the host.
// Failures of the restore are logged under the command's name and then passed on with the same
// text.
std::expected<int64_t, std::string> restore_rule_excluded_inventory_item_command(db::Pool& pool,
                                                                                 std::string_view case_file_id,
                                                                                 std::string_view inventory_ref,
                                                                                 RestoreServices& services) {
    const std::string ds = QM_TRY(db::resolve_host_data_space(pool));
    auto out = restore_rule_excluded_inventory_item(pool, ds, case_file_id, inventory_ref, services);
    if (!out) return std::unexpected(log_material_action_failure("restore_rule_excluded_inventory_item", out.error()));
    return out;
}

}  // namespace qm::materials
