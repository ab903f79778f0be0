/*
 * Keeps a workspace's folder tree and item placements in SQLite tables, refusing changes that
 * would break the tree. The five changing functions share one course: open an immediate write
 * transaction, check the workspace and then the folders named, run their own checks, write, and
 * commit. The checks run on that same transaction, so what they saw still holds when the write
 * happens. An error or refusal leaves through QM_TRY or `refuse` before the commit. Removed
 * folders and archived workspaces stay as rows, so the folder and workspace queries filter on
 * `removed_at` or `archived_at`.
 */
#include "workspace/workbench/folders.h"

#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"

namespace qm::workbench {

namespace {

// Counted in Unicode scalars, not bytes. The refusal text in validate_folder_name spells out the
// same number, so the two have to change together.
constexpr size_t kMaxFolderNameChars = 30;

std::string with_cause(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.text(); }

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// A database step of a folder change: its error becomes `prefix` + the
// driver's text.
template <class T>
std::expected<T, std::string> step(db::DbResult<T> r, std::string_view prefix) {
    // The prefix tells the user which step failed; the driver's text after it tells why.
    if (!r) return std::unexpected(with_cause(prefix, r.error()));
    // A void result has no value to move out, so success is the empty expected; other results are
    // moved, which lets move-only values such as statements pass through.
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

// The first column of a one-row query as T.
template <class T, class... Args>
std::expected<T, std::string> scalar(db::Connection& txn, std::string_view prefix, std::string_view sql,
                                     const Args&... args) {
    auto st = QM_TRY(step(txn.query(sql, args...), prefix));
    // The query has to give a row. The callers here use EXISTS, COUNT or COALESCE(MAX(...)), which
    // give exactly one row even over empty tables.
    QM_TRY(step(st.step_row(), prefix));
    return step(st.template get<T>(0), prefix);
}

// Takes the write lock at the start rather than at the first write. A plain deferred transaction
// would let another writer in between a check, such as the one for sibling names, and the write
// that relies on it.
std::expected<db::WriteTxn, std::string> begin(db::Pool& pool, std::string_view prefix) {
    return step(db::begin_immediate_transaction(pool), prefix);
}

FolderResult commit(db::WriteTxn& txn, std::string_view prefix) { return step(txn.commit(), prefix); }

}  // namespace

// The tests run in a fixed order and the first that fails gives the answer, so a name with several
// faults has one predictable text: 31 solidi are refused for length, not for the separator.
std::expected<std::string, std::string> validate_folder_name(std::string_view raw) {
    // Trimming comes first so that the later tests see only what would be stored: a tab at either
    // end vanishes, while one inside the name is refused as a control character.
    const std::string_view name = core::trim_unicode_whitespace(raw);
    if (name.empty()) return refuse("文件夹名称不能为空");
    // Scalars, not bytes: 30 Chinese characters take 90 bytes in UTF-8 and still pass.
    if (core::count_scalars(name) > kMaxFolderNameChars) return refuse("文件夹名称不能超过 30 个字符");
    // Finding no character other than a full stop means that there are only full stops, so ".." is
    // refused while ".a" passes.
    if (name.find_first_not_of('.') == std::string_view::npos) return refuse("文件夹名称不能只有点号");
    // Walks decoded scalars because the range 0x7F to 0x9F cannot be tested on bytes: U+0085 is
    // stored as C2 85, and bytes from 0x80 to 0x9F also occur inside ordinary Chinese characters.
    for (const core::Utf8Step s : core::Utf8Scalars(name))
        if (s.scalar <= 0x1F || (s.scalar >= 0x7F && s.scalar <= 0x9F)) return refuse("文件夹名称不能包含控制字符");
    // A byte search is enough here, since in UTF-8 both separators are single bytes that never
    // occur inside a longer sequence.
    if (name.find_first_of("/\\") != std::string_view::npos) return refuse("文件夹名称不能包含路径分隔符");
    // Copies, because `name` is only a view of the caller's text.
    return std::string(name);
}

std::expected<WorkspaceScopeRow, std::string> read_workspace_scope(db::Connection& txn, std::string_view data_space_id,
                                                                   std::string_view workspace_id) {
    constexpr std::string_view prefix = "读取工作区失败:";
    // The data space and the archive state are part of the lookup, so a workspace that is unknown,
    // archived or in another data space gives no row and cannot be told apart by the caller.
    auto st = QM_TRY(step(txn.query("SELECT scope_kind, case_id, case_series_id FROM workbench_workspaces "
                                    "WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL",
                                    workspace_id, data_space_id),
                          prefix));
    // Two failures are kept apart: a driver error carries the prefix, while a query that ran well
    // and found nothing gives the refusal.
    if (!QM_TRY(step(st.step(), prefix))) return refuse("工作区不存在、已归档或不属于当前 DataSpace");
    WorkspaceScopeRow row;
    row.scope_kind = QM_TRY(step(st.get<std::string>(0), prefix));
    // Both ids may be null in the table and are read as optionals; which one matters depends on
    // `scope_kind`.
    row.case_id = QM_TRY(step(st.get<std::optional<std::string>>(1), prefix));
    row.case_series_id = QM_TRY(step(st.get<std::optional<std::string>>(2), prefix));
    return row;
}

std::expected<WorkspaceFolderRow, std::string> read_workspace_folder(db::Connection& txn,
                                                                     std::string_view data_space_id,
                                                                     std::string_view workspace_id,
                                                                     std::string_view folder_id) {
    constexpr std::string_view prefix = "读取文件夹失败:";
    // Matching on the workspace as well as the id keeps a folder of one workspace from being used
    // as a parent or target in another.
    auto st = QM_TRY(step(txn.query("SELECT id, parent_folder_id, name, sort_order FROM workspace_folders "
                                    "WHERE id = ?1 AND data_space_id = ?2 AND workspace_id = ?3 AND removed_at IS NULL",
                                    folder_id, data_space_id, workspace_id),
                          prefix));
    if (!QM_TRY(step(st.step(), prefix))) return refuse("文件夹不存在、已删除或不属于当前工作区");
    WorkspaceFolderRow row;
    row.id = QM_TRY(step(st.get<std::string>(0), prefix));
    row.parent_folder_id = QM_TRY(step(st.get<std::optional<std::string>>(1), prefix));
    row.name = QM_TRY(step(st.get<std::string>(2), prefix));
    row.sort_order = QM_TRY(step(st.get<int64_t>(3), prefix));
    return row;
}

FolderResult require_optional_folder(db::Connection& txn, std::string_view data_space_id,
                                     std::string_view workspace_id, const std::optional<std::string>& folder_id) {
    if (!folder_id) return {};
    // Only the existence of the folder matters, so the row is dropped and just its error is passed
    // on.
    QM_TRY(read_workspace_folder(txn, data_space_id, workspace_id, *folder_id));
    return {};
}

// In SQL, NULL = NULL is not true, so a null parent is turned into the same text on both sides;
// without that, two top-level folders would never count as siblings. A null ?5 switches the
// exclusion off. Renaming or moving passes the folder's own id, as it would otherwise clash with
// itself.
std::expected<bool, std::string> sibling_name_taken(db::Connection& txn, std::string_view data_space_id,
                                                    std::string_view workspace_id,
                                                    const std::optional<std::string>& parent_folder_id,
                                                    std::string_view name,
                                                    const std::optional<std::string>& excluded_folder_id) {
    // Names compare byte for byte: case and full-width forms make different names.
    return QM_TRY(scalar<int64_t>(
               txn, "检查同级文件夹重名失败:",
               "SELECT EXISTS (SELECT 1 FROM workspace_folders WHERE data_space_id = ?1 AND workspace_id = ?2 "
               "AND COALESCE(parent_folder_id, '') = COALESCE(?3, '') AND name = ?4 AND removed_at IS NULL "
               "AND (?5 IS NULL OR id <> ?5))",
               data_space_id, workspace_id, parent_folder_id, name, excluded_folder_id)) != 0;
}

// Runs on the caller's transaction, so the new revision and the change it stands for are committed
// together or not at all. An UPDATE that matches no row is no error in SQL, which is why callers
// run read_workspace_scope first in the same transaction.
FolderResult bump_workspace_revision(db::Connection& txn, std::string_view data_space_id,
                                     std::string_view workspace_id, std::string_view now) {
    QM_TRY(step(txn.execute("UPDATE workbench_workspaces SET revision = revision + 1, updated_at = ?1 "
                            "WHERE id = ?2 AND data_space_id = ?3 AND archived_at IS NULL",
                            now, workspace_id, data_space_id),
                "更新工作区版本失败:"));
    return {};
}

namespace {

// Whether the item is one the workspace may place: a live document or
// artifact of it, or a material of its scope.
std::expected<bool, std::string> item_belongs_to_workspace(db::Connection& txn, std::string_view data_space_id,
                                                           std::string_view workspace_id,
                                                           const WorkspaceScopeRow& scope, std::string_view kind,
                                                           std::string_view item_id) {
    // A missing case or series id compares as the empty text and so matches nothing.
    if (kind == "artifact") {
        // One kind covers two tables: the id may be that of a document or of an artifact. Both
        // carry the workspace id themselves, so the scope plays no part here.
        return QM_TRY(scalar<int64_t>(
                   txn, "验证成果归属失败:",
                   "SELECT EXISTS (SELECT 1 FROM workbench_documents WHERE id = ?1 AND data_space_id = ?2 "
                   "AND workspace_id = ?3 AND archived_at IS NULL) OR EXISTS (SELECT 1 FROM workbench_artifacts "
                   "WHERE id = ?1 AND data_space_id = ?2 AND workspace_id = ?3 AND archived_at IS NULL)",
                   item_id, data_space_id, workspace_id)) != 0;
    }
    // From here on the scope decides which table vouches for the item. For a case, the id is that
    // of a document link: an observation of it must lie under a material root owned by this case,
    // and the link must not be unlinked.
    if (scope.scope_kind == "case") {
        return QM_TRY(scalar<int64_t>(
                   txn, "验证案件材料归属失败:",
                   "SELECT EXISTS (SELECT 1 FROM material_observations o JOIN material_roots r ON r.id = "
                   "o.material_root_id AND r.data_space_id = o.data_space_id JOIN document_links l ON l.id = "
                   "o.document_link_id AND l.data_space_id = o.data_space_id WHERE o.document_link_id = ?1 AND "
                   "o.data_space_id = ?2 AND r.owner_kind = 'case' AND r.owner_id = ?3 AND l.unlinked_at IS NULL)",
                   item_id, data_space_id, scope.case_id.value_or(""))) != 0;
    }
    // The same path as for a case, with one join before it: the series leads to its members, and
    // each member's case to its roots. A case whose membership has `removed_at` set no longer
    // lends its materials.
    if (scope.scope_kind == "case_series") {
        return QM_TRY(scalar<int64_t>(
                   txn, "验证案件组材料归属失败:",
                   "SELECT EXISTS (SELECT 1 FROM case_series_members m JOIN material_roots r ON r.data_space_id = "
                   "m.data_space_id AND r.owner_kind = 'case' AND r.owner_id = m.case_file_id "
                   "JOIN material_observations o ON o.material_root_id = r.id AND o.data_space_id = r.data_space_id "
                   "JOIN document_links l ON l.id = o.document_link_id AND l.data_space_id = o.data_space_id "
                   "WHERE m.data_space_id = ?2 AND m.case_series_id = ?3 AND m.removed_at IS NULL "
                   "AND o.document_link_id = ?1 AND l.unlinked_at IS NULL)",
                   item_id, data_space_id, scope.case_series_id.value_or(""))) != 0;
    }
    // Attachments belong to the workspace directly, with no case or material root in between.
    if (scope.scope_kind == "standalone") {
        return QM_TRY(scalar<int64_t>(
                   txn, "验证独立工作区材料归属失败:",
                   "SELECT EXISTS (SELECT 1 FROM workspace_attachments WHERE id = ?1 AND data_space_id = ?2 "
                   "AND workspace_id = ?3 AND removed_at IS NULL)",
                   item_id, data_space_id, workspace_id)) != 0;
    }
    // A scope kind not handled above owns no materials, so the item is refused rather than let
    // through.
    return false;
}

}  // namespace

// The conflict key of the upsert is the item within its workspace, so an item has at most one
// placement and a second move rewrites that row. The new order is the target's highest plus one:
// with items at 0 and 1, moving the first again gives it 2 and leaves a gap at 0. `folder_id IS
// ?3` also matches null, so the top level counts as a target with an order of its own.
FolderResult place_folder_item(db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id,
                               const std::optional<std::string>& folder_id, std::string_view item_kind,
                               std::string_view item_id, bool bump_revision) {
    const std::string now = core::now_rfc3339();
    auto txn = QM_TRY(begin(pool, "开始移动条目事务失败:"));
    db::Connection& c = txn.conn();
    const WorkspaceScopeRow scope = QM_TRY(read_workspace_scope(c, data_space_id, workspace_id));
    QM_TRY(require_optional_folder(c, data_space_id, workspace_id, folder_id));
    // The kind is compared exactly, so "Source" is refused. This test follows the folder lookup:
    // when both folder and kind are bad, the folder's refusal is the one given.
    if ((item_kind != "source" && item_kind != "artifact") || core::is_blank(item_id))
        return refuse("条目类型或条目 ID 无效");
    if (!QM_TRY(item_belongs_to_workspace(c, data_space_id, workspace_id, scope, item_kind, item_id)))
        return refuse("条目不存在或不属于当前工作区");
    // Last in the target folder; the item's own current placement counts, so
    // moving it into the folder it is in puts it at the end.
    QM_TRY(step(c.execute("INSERT INTO workspace_folder_items (data_space_id, workspace_id, folder_id, item_kind, "
                          "item_id, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, (SELECT COALESCE(MAX(sort_order) + 1, 0) "
                          "FROM workspace_folder_items WHERE data_space_id = ?1 AND workspace_id = ?2 "
                          "AND folder_id IS ?3)) ON CONFLICT (data_space_id, workspace_id, item_kind, item_id) "
                          "DO UPDATE SET folder_id = excluded.folder_id, sort_order = excluded.sort_order",
                          data_space_id, workspace_id, folder_id, item_kind, item_id),
                "移动条目失败:"));
    // Must come before the commit, so that a failure here also undoes the placement.
    if (bump_revision) QM_TRY(bump_workspace_revision(c, data_space_id, workspace_id, now));
    return commit(txn, "提交移动条目失败:");
}

std::expected<WorkspaceFolderNode, std::string> create_workspace_folder(
    db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id,
    const std::optional<std::string>& parent_folder_id, std::string_view raw_name) {
    // Judged before the transaction opens: a bad name takes no write lock and is reported even
    // when the workspace is archived.
    const std::string name = QM_TRY(validate_folder_name(raw_name));
    const std::string now = core::now_rfc3339();
    auto txn = QM_TRY(begin(pool, "开始新建文件夹事务失败:"));
    db::Connection& c = txn.conn();
    QM_TRY(read_workspace_scope(c, data_space_id, workspace_id));
    QM_TRY(require_optional_folder(c, data_space_id, workspace_id, parent_folder_id));
    // Nothing is excluded, since the new folder has no row yet.
    if (QM_TRY(sibling_name_taken(c, data_space_id, workspace_id, parent_folder_id, name, std::nullopt)))
        return refuse("同级文件夹已存在同名文件夹");
    // Filled in as the row is built, so the caller needs no second read. `items` stays empty, as a
    // new folder holds no placements.
    WorkspaceFolderNode node;
    node.id = core::new_uuid_v4();
    node.parent_folder_id = parent_folder_id;
    node.name = name;
    // One more than the highest order among active siblings, or 0 when there are none. Removed
    // folders are not counted, so the number of a removed last sibling can be given out again.
    node.sort_order = QM_TRY(scalar<int64_t>(
        c, "分配文件夹顺序失败:",
        "SELECT COALESCE(MAX(sort_order) + 1, 0) FROM workspace_folders WHERE data_space_id = ?1 "
        "AND workspace_id = ?2 AND COALESCE(parent_folder_id, '') = COALESCE(?3, '') AND removed_at IS NULL",
        data_space_id, workspace_id, parent_folder_id));
    QM_TRY(step(c.execute("INSERT INTO workspace_folders (id, data_space_id, workspace_id, parent_folder_id, name, "
                          "sort_order, created_at, updated_at, removed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, NULL)",
                          node.id, data_space_id, workspace_id, parent_folder_id, name, node.sort_order, now),
                "新建文件夹失败:"));
    QM_TRY(bump_workspace_revision(c, data_space_id, workspace_id, now));
    // The node is handed out only after this succeeds; a failed commit gives its error and never
    // an id that was not stored.
    QM_TRY(commit(txn, "提交新建文件夹失败:"));
    return node;
}

FolderResult rename_workspace_folder(db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id,
                                     std::string_view folder_id, std::string_view raw_name) {
    const std::string name = QM_TRY(validate_folder_name(raw_name));
    const std::string now = core::now_rfc3339();
    auto txn = QM_TRY(begin(pool, "开始重命名文件夹事务失败:"));
    db::Connection& c = txn.conn();
    QM_TRY(read_workspace_scope(c, data_space_id, workspace_id));
    const WorkspaceFolderRow folder = QM_TRY(read_workspace_folder(c, data_space_id, workspace_id, folder_id));
    // Excluding the folder itself lets it be renamed to the name it already has, which still runs
    // the update and raises the revision.
    if (QM_TRY(sibling_name_taken(c, data_space_id, workspace_id, folder.parent_folder_id, name, folder.id)))
        return refuse("同级文件夹已存在同名文件夹");
    QM_TRY(step(c.execute("UPDATE workspace_folders SET name = ?1, updated_at = ?2 WHERE id = ?3 AND data_space_id = ?4 "
                          "AND workspace_id = ?5 AND removed_at IS NULL",
                          name, now, folder.id, data_space_id, workspace_id),
                "重命名文件夹失败:"));
    QM_TRY(bump_workspace_revision(c, data_space_id, workspace_id, now));
    return commit(txn, "提交重命名文件夹失败:");
}

FolderResult move_workspace_folder(db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id,
                                   std::string_view folder_id, const std::optional<std::string>& parent_folder_id) {
    const std::string now = core::now_rfc3339();
    auto txn = QM_TRY(begin(pool, "开始移动文件夹事务失败:"));
    db::Connection& c = txn.conn();
    QM_TRY(read_workspace_scope(c, data_space_id, workspace_id));
    // The stored row supplies the name for the check at the destination, because a move brings no
    // name of its own.
    const WorkspaceFolderRow folder = QM_TRY(read_workspace_folder(c, data_space_id, workspace_id, folder_id));
    QM_TRY(require_optional_folder(c, data_space_id, workspace_id, parent_folder_id));
    // A move to the top level cannot make a cycle, so the walk is needed only when there is a new
    // parent.
    if (parent_folder_id) {
        constexpr std::string_view into_itself = "不能把文件夹移动到自己的子文件夹中";
        // The walk below starts from the folder's own id and would find this case too; testing it
        // here saves the query.
        if (*parent_folder_id == folder.id) return refuse(into_itself);
        // UNION rather than UNION ALL: a damaged tree with a cycle still ends the walk.
        const bool below = QM_TRY(scalar<int64_t>(
                               c, "检查文件夹层级失败:",
                               "WITH RECURSIVE subtree(id) AS (SELECT ?1 UNION SELECT f.id FROM workspace_folders f "
                               "JOIN subtree s ON f.parent_folder_id = s.id WHERE f.data_space_id = ?2 "
                               "AND f.workspace_id = ?3 AND f.removed_at IS NULL) "
                               "SELECT EXISTS (SELECT 1 FROM subtree WHERE id = ?4)",
                               folder.id, data_space_id, workspace_id, *parent_folder_id)) != 0;
        // For A > C > D, the walk from A gives A, C, D. Moving A under D would cut the three off
        // from the top level as a ring.
        if (below) return refuse(into_itself);
    }
    // Looks under the new parent, not the old one. A move to the parent it already has passes, as
    // the folder itself is left out.
    if (QM_TRY(sibling_name_taken(c, data_space_id, workspace_id, parent_folder_id, folder.name, folder.id)))
        return refuse("目标位置已有同名文件夹");
    // The sort order is kept, so siblings may share one; readers break ties by name and id.
    QM_TRY(step(c.execute("UPDATE workspace_folders SET parent_folder_id = ?1, updated_at = ?2 WHERE id = ?3 "
                          "AND data_space_id = ?4 AND workspace_id = ?5 AND removed_at IS NULL",
                          parent_folder_id, now, folder.id, data_space_id, workspace_id),
                "移动文件夹失败:"));
    QM_TRY(bump_workspace_revision(c, data_space_id, workspace_id, now));
    return commit(txn, "提交移动文件夹失败:");
}

// Folders are not removed along with their contents: the children and placements are first handed
// to the parent, then the row is marked. Only names can stop this, so they are checked before the
// first write.
FolderResult delete_workspace_folder(db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id,
                                     std::string_view folder_id) {
    const std::string now = core::now_rfc3339();
    auto txn = QM_TRY(begin(pool, "开始删除文件夹事务失败:"));
    db::Connection& c = txn.conn();
    QM_TRY(read_workspace_scope(c, data_space_id, workspace_id));
    const WorkspaceFolderRow folder = QM_TRY(read_workspace_folder(c, data_space_id, workspace_id, folder_id));
    // Null for a top-level folder. The same value then goes into the updates below, so its
    // children become top-level and its items lose their folder.
    const std::optional<std::string>& parent = folder.parent_folder_id;
    // The children join the folder's own siblings, the folder itself still
    // among them: a child named like any of them would collide.
    const int64_t clashes = QM_TRY(scalar<int64_t>(
        c, "检查删除后的子文件夹重名失败:",
        "SELECT COUNT(*) FROM workspace_folders child WHERE child.data_space_id = ?1 AND child.workspace_id = ?2 "
        "AND child.parent_folder_id = ?3 AND child.removed_at IS NULL AND EXISTS (SELECT 1 FROM workspace_folders "
        "sibling WHERE sibling.data_space_id = ?1 AND sibling.workspace_id = ?2 AND COALESCE(sibling.parent_folder_id, "
        "'') = COALESCE(?4, '') AND sibling.removed_at IS NULL AND sibling.name = child.name)",
        data_space_id, workspace_id, folder.id, parent));
    // With C at the top level and another C inside A, deleting A counts one clash. An E inside a
    // top-level E also counts one, as the outer E is still active at this point.
    if (clashes > 0) return refuse("删除文件夹会与上一级已有同名子文件夹冲突，请先重命名");
    // Touches direct children only; deeper folders keep their parent and move along with it. Sort
    // orders are kept, so a child may now share one with a new sibling.
    QM_TRY(step(c.execute("UPDATE workspace_folders SET parent_folder_id = ?1, updated_at = ?2 WHERE data_space_id = ?3 "
                          "AND workspace_id = ?4 AND parent_folder_id = ?5 AND removed_at IS NULL",
                          parent, now, data_space_id, workspace_id, folder.id),
                "移动子文件夹到上一级失败:"));
    // Placements also keep their sort order, which may equal that of an item already in the
    // parent.
    QM_TRY(step(c.execute("UPDATE workspace_folder_items SET folder_id = ?1 WHERE data_space_id = ?2 "
                          "AND workspace_id = ?3 AND folder_id = ?4",
                          parent, data_space_id, workspace_id, folder.id),
                "移动文件夹材料到上一级失败:"));
    // The row stays in the table, but its name is free again, since the sibling check skips
    // removed folders.
    QM_TRY(step(c.execute("UPDATE workspace_folders SET removed_at = ?1, updated_at = ?1 WHERE id = ?2 "
                          "AND data_space_id = ?3 AND workspace_id = ?4 AND removed_at IS NULL",
                          now, folder.id, data_space_id, workspace_id),
                "删除文件夹失败:"));
    QM_TRY(bump_workspace_revision(c, data_space_id, workspace_id, now));
    return commit(txn, "提交删除文件夹失败:");
}

}  // namespace qm::workbench
