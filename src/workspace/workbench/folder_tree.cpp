/*
 * Reads a workspace's folders and placements into a flat list of nodes, and turns the relative
 * paths of sources into folder rows and a placement. On the writing side backfill_source_folders
 * asks scope_source_paths for the sources without a placement and hands each path to
 * materialize_import_folders, which carries the id of one folder down as the parent of the next.
 * Each folder is found or inserted in a transaction of its own, so a walk that stops halfway
 * leaves a shorter chain that the next run finds again by name. Errors travel as text behind a
 * prefix naming the failed step, and materialize_failure_reason later turns that text into a code.
 */
#include "workspace/workbench/folder_tree.h"

#include <map>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"

namespace qm::workbench {

namespace {

// Turns a database result into one whose error is plain text. The prefix is joined without a
// separator, so callers end it with a colon themselves. It is unrelated to the step() of a
// statement, which moves to the next row.
template <class T>
std::expected<T, std::string> step(db::DbResult<T> r, std::string_view prefix) {
    if (!r) return std::unexpected(std::string(prefix) + r.error().text());
    // A void result has no value to move out, so that branch must be dropped at compile time for
    // the template to build.
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

// A source item and the path whose directory part becomes its folders.
struct SourcePath {
    // The id is a document link's for a case or case series and an attachment's for a standalone
    // workspace, where the attachment's display name serves as the path.
    std::string item_id, relative_path;
};

// Splits on "/" and drops empty pieces: "a//b" gives "a" at 0 to 1, nothing at 2, then "b" at 3 to
// 4. An empty path gives an empty list. The views point into the caller's text, which must outlive
// them.
std::vector<std::string_view> path_segments(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= path.size()) {
        // With no further separator, find gives npos; clamping it to the size ends the last
        // segment there and keeps the end + 1 below from wrapping to 0, which would loop forever.
        const size_t end = std::min(path.find('/', start), path.size());
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// One segment's folder under `parent`, found by exact name or created, in
// its own transaction. Gives the folder's id.
std::expected<std::string, std::string> find_or_create_import_folder(db::Pool& pool, bool raise_revision,
                                                                     std::string_view data_space_id,
                                                                     std::string_view workspace_id,
                                                                     const std::optional<std::string>& parent,
                                                                     const std::string& name) {
    constexpr std::string_view commit_failed = "提交物化导入文件夹失败:";
    // The write lock is taken before the lookup, so no other writer can insert the same name
    // between the SELECT and the INSERT and leave two folders where one was meant.
    auto txn = QM_TRY(step(db::begin_immediate_transaction(pool), "开始物化虚拟文件夹事务失败:"));
    db::Connection& c = txn.conn();
    // The scope itself is not used; the call is here for its failure, which ends the work before
    // anything is written.
    QM_TRY(read_workspace_scope(c, data_space_id, workspace_id));
    // Checked again for each segment, because the parent was committed by an earlier transaction
    // and may have been removed since.
    QM_TRY(require_optional_folder(c, data_space_id, workspace_id, parent));
    {
        constexpr std::string_view prefix = "读取已有虚拟文件夹失败:";
        // In SQL, NULL = NULL is not true, so both sides are coalesced; without that a top-level
        // folder would never be found and each run would add another. Should several active
        // siblings share the name, the smallest id wins, which keeps the choice the same from run
        // to run.
        auto found = QM_TRY(step(c.query("SELECT id FROM workspace_folders WHERE data_space_id = ?1 AND workspace_id = ?2 "
                                         "AND COALESCE(parent_folder_id, '') = COALESCE(?3, '') AND name = ?4 "
                                         "AND removed_at IS NULL ORDER BY id LIMIT 1",
                                         data_space_id, workspace_id, parent, name),
                                 prefix));
        if (QM_TRY(step(found.step(), prefix))) {
            std::string id = QM_TRY(step(found.get<std::string>(0), prefix));
            // The id has been copied out by now, so the statement can be closed before the commit
            // instead of staying open across it.
            found.reset();
            QM_TRY(step(txn.commit(), commit_failed));
            return id;
        }
    }
    const std::string id = core::new_uuid_v4();
    // One timestamp serves created_at, updated_at and the revision bump, so the three agree.
    const std::string now = core::now_rfc3339();
    int64_t sort_order = 0;
    {
        constexpr std::string_view prefix = "分配导入文件夹顺序失败:";
        // A new folder goes after its active siblings: orders 0 and 4 give 5. Without siblings MAX
        // is NULL, NULL + 1 stays NULL, and COALESCE gives 0. The aggregate yields one row even
        // then, so step_row has something to read.
        auto st = QM_TRY(step(c.query("SELECT COALESCE(MAX(sort_order) + 1, 0) FROM workspace_folders WHERE "
                                      "data_space_id = ?1 AND workspace_id = ?2 AND COALESCE(parent_folder_id, '') = "
                                      "COALESCE(?3, '') AND removed_at IS NULL",
                                      data_space_id, workspace_id, parent),
                              prefix));
        QM_TRY(step(st.step_row(), prefix));
        sort_order = QM_TRY(step(st.get<int64_t>(0), prefix));
    }
    QM_TRY(step(c.execute("INSERT INTO workspace_folders (id, data_space_id, workspace_id, parent_folder_id, name, "
                          "sort_order, created_at, updated_at, removed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, NULL)",
                          id, data_space_id, workspace_id, parent, name, sort_order, now),
                "物化导入文件夹失败:"));
    // Reached only after an insert; a folder that was found has returned above and leaves the
    // revision alone. Being in the same transaction, the bump and the new folder are committed
    // together.
    if (raise_revision) QM_TRY(bump_workspace_revision(c, data_space_id, workspace_id, now));
    QM_TRY(step(txn.commit(), commit_failed));
    return id;
}

// Runs one of the scope queries, which must take the data space as ?1, the owner as ?2 and the
// workspace as ?3, and give the item id and path as their first two columns. Further columns are
// ignored. Rows are copied into owned strings, so the result does not depend on the statement or
// the connection.
std::expected<std::vector<SourcePath>, std::string> read_source_paths(db::Connection& conn, std::string_view prefix,
                                                                      std::string_view sql,
                                                                      std::string_view data_space_id,
                                                                      std::string_view owner_id,
                                                                      std::string_view workspace_id) {
    auto st = QM_TRY(step(conn.query(sql, data_space_id, owner_id, workspace_id), prefix));
    std::vector<SourcePath> out;
    while (QM_TRY(step(st.step(), prefix))) {
        SourcePath p;
        p.item_id = QM_TRY(step(st.get<std::string>(0), prefix));
        p.relative_path = QM_TRY(step(st.get<std::string>(1), prefix));
        out.push_back(std::move(p));
    }
    return out;
}

// The workspace's placement of a source, completed by the source's id. Any
// placement, the top level included, means the lawyer's own moves stick.
constexpr std::string_view kPlaced =
    "SELECT 1 FROM workspace_folder_items p WHERE p.data_space_id = ?1 AND p.workspace_id = ?3 "
    "AND p.item_kind = 'source' AND p.item_id = ";

// The scope's materials that have no place yet, with their paths, in the
// order their folders are made.
std::expected<std::vector<SourcePath>, std::string> scope_source_paths(db::Pool& pool, std::string_view data_space_id,
                                                                       std::string_view workspace_id) {
    constexpr std::string_view scope_failed = "读取文件夹材料 scope 失败:";
    auto conn = QM_TRY(step(pool.acquire(), scope_failed));
    std::string kind, case_id, series_id;
    {
        auto st = QM_TRY(step(conn->query("SELECT scope_kind, case_id, case_series_id FROM workbench_workspaces "
                                          "WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL",
                                          workspace_id, data_space_id),
                              scope_failed));
        // An archived or unknown workspace matches no row, and step_row reports that as an error.
        // The caller therefore gets a failure, not an empty list that would look like nothing to
        // do.
        QM_TRY(step(st.step_row(), scope_failed));
        kind = QM_TRY(step(st.get<std::string>(0), scope_failed));
        // A missing id compares as the empty text, which yields no paths.
        case_id = QM_TRY(step(st.get<std::optional<std::string>>(1), scope_failed)).value_or("");
        series_id = QM_TRY(step(st.get<std::optional<std::string>>(2), scope_failed)).value_or("");
    }
    // One link can be observed repeatedly at the same path, which DISTINCT folds into one row;
    // different paths stay separate rows. The order by path decides which path of a link is tried
    // first and which sibling folder gets the lower sort order.
    if (kind == "case") {
        return read_source_paths(
            *conn, "读取案件材料路径失败:",
            "SELECT DISTINCT o.document_link_id, o.relative_path FROM material_observations o "
            "JOIN material_roots r ON r.id = o.material_root_id AND r.data_space_id = o.data_space_id "
            "JOIN document_links l ON l.id = o.document_link_id AND l.data_space_id = o.data_space_id "
            "WHERE o.data_space_id = ?1 AND r.owner_kind = 'case' AND r.owner_id = ?2 AND l.unlinked_at IS NULL "
            "AND NOT EXISTS (" + std::string(kPlaced) + "o.document_link_id) "
            "ORDER BY o.relative_path, o.document_link_id",
            data_space_id, case_id, workspace_id);
    }
    // The member's case id is selected so that rows stay distinct per case, and it leads the
    // ordering: one case's paths are finished before the next begins. Equal folder names from
    // different cases then meet in one folder, since folders are looked up by name.
    if (kind == "case_series") {
        return read_source_paths(
            *conn, "读取案件组材料路径失败:",
            "SELECT DISTINCT o.document_link_id, o.relative_path, m.case_file_id FROM case_series_members m "
            "JOIN material_roots r ON r.data_space_id = m.data_space_id AND r.owner_kind = 'case' "
            "AND r.owner_id = m.case_file_id "
            "JOIN material_observations o ON o.material_root_id = r.id AND o.data_space_id = r.data_space_id "
            "JOIN document_links l ON l.id = o.document_link_id AND l.data_space_id = o.data_space_id "
            "WHERE m.data_space_id = ?1 AND m.case_series_id = ?2 AND m.removed_at IS NULL AND l.unlinked_at IS NULL "
            "AND NOT EXISTS (" + std::string(kPlaced) + "o.document_link_id) "
            "ORDER BY m.case_file_id, o.relative_path, o.document_link_id",
            data_space_id, series_id, workspace_id);
    }
    // The workspace is its own owner here, so its id is bound twice: as ?2 for the attachments and
    // as ?3 for the placement test inside kPlaced. Attachments come in order of creation, so the
    // earlier ones create their folders first.
    if (kind == "standalone") {
        return read_source_paths(*conn, "读取独立工作区材料路径失败:",
                                 "SELECT a.id, a.display_name FROM workspace_attachments a WHERE a.data_space_id = ?1 "
                                 "AND a.workspace_id = ?2 AND a.removed_at IS NULL AND NOT EXISTS (" +
                                     std::string(kPlaced) + "a.id) ORDER BY a.created_at, a.id",
                                 data_space_id, workspace_id, workspace_id);
    }
    // A kind outside the three above is reported as damage instead of being treated as a scope
    // without materials.
    return std::unexpected(std::string("工作区 scope 损坏，不能生成文件夹树"));
}

}  // namespace

// Works in two passes: the first fills the nodes and remembers where each folder sits, the second
// hangs each placement on its folder. The passes cannot be swapped, since a placement whose folder
// is not yet known is skipped.
std::expected<std::vector<WorkspaceFolderNode>, std::string> load_workspace_folder_tree(
    db::Connection& conn, std::string_view data_space_id, std::string_view workspace_id,
    const FolderItemKeys& listed_items) {
    std::vector<WorkspaceFolderNode> nodes;
    // Holds positions, not pointers, because the vector may move its nodes while it grows. The
    // nodes must not be reordered or erased afterwards, or items would land in the wrong folder.
    std::map<std::string, size_t, std::less<>> node_of;
    {
        constexpr std::string_view prefix = "读取工作区文件夹失败:";
        auto st = QM_TRY(step(conn.query("SELECT id, parent_folder_id, name, sort_order FROM workspace_folders "
                                         "WHERE data_space_id = ?1 AND workspace_id = ?2 AND removed_at IS NULL "
                                         "ORDER BY sort_order, name, id",
                                         data_space_id, workspace_id),
                              prefix));
        while (QM_TRY(step(st.step(), prefix))) {
            WorkspaceFolderNode n;
            n.id = QM_TRY(step(st.get<std::string>(0), prefix));
            n.parent_folder_id = QM_TRY(step(st.get<std::optional<std::string>>(1), prefix));
            n.name = QM_TRY(step(st.get<std::string>(2), prefix));
            n.sort_order = QM_TRY(step(st.get<int64_t>(3), prefix));
            // The current size is the position the node is about to take, and the id has to be
            // read before the node is moved away on the next line.
            node_of.emplace(n.id, nodes.size());
            nodes.push_back(std::move(n));
        }
    }
    constexpr std::string_view prefix = "读取工作区文件夹条目归属失败:";
    // Items are appended in row order, so this ordering is also the order inside each folder; kind
    // and id break ties to make it repeatable.
    auto st = QM_TRY(step(conn.query("SELECT folder_id, item_kind, item_id, sort_order FROM workspace_folder_items "
                                     "WHERE data_space_id = ?1 AND workspace_id = ?2 "
                                     "ORDER BY folder_id, sort_order, item_kind, item_id",
                                     data_space_id, workspace_id),
                          prefix));
    while (QM_TRY(step(st.step(), prefix))) {
        const auto folder_id = QM_TRY(step(st.get<std::optional<std::string>>(0), prefix));
        // No folder id means a placement at the top level, which no node stands for.
        if (!folder_id) continue;
        const auto node = node_of.find(*folder_id);
        // Only active folders were loaded, so a placement in a removed one finds no node here.
        if (node == node_of.end()) continue;
        WorkspaceFolderItem item;
        item.item_kind = QM_TRY(step(st.get<std::string>(1), prefix));
        item.item_id = QM_TRY(step(st.get<std::string>(2), prefix));
        item.sort_order = QM_TRY(step(st.get<int64_t>(3), prefix));
        // A placement may outlive its item; only what the caller lists is shown.
        if (!listed_items.contains({item.item_kind, item.item_id})) continue;
        nodes[node->second].items.push_back(std::move(item));
    }
    return nodes;
}

std::expected<std::vector<WorkspaceFolderNode>, std::string> load_workspace_folder_tree(
    db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id,
    const FolderItemKeys& listed_items) {
    // The one connection serves both queries and is held until they are done. Failing to get it
    // carries the same prefix as a failed folder query.
    auto conn = QM_TRY(step(pool.acquire(), "读取工作区文件夹失败:"));
    return load_workspace_folder_tree(*conn, data_space_id, workspace_id, listed_items);
}

// Returns the segment itself at the first character that is not white space or not valid UTF-8, so
// the count matters only for wholly blank text. One space and one ideographic space give a count
// of 2 and clear both flags, which selects the general wording.
std::string unnamed_folder_label(std::string_view segment) {
    size_t chars = 0;
    bool all_spaces = true, all_ideographic = true;
    for (const core::Utf8Step s : core::Utf8Scalars(segment)) {
        if (!s.valid || !core::is_unicode_whitespace(s.scalar)) return std::string(segment);
        ++chars;
        all_spaces = all_spaces && s.scalar == U' ';
        all_ideographic = all_ideographic && s.scalar == U'\u3000';
    }
    std::string label = "（无名文件夹·";
    // From 100 characters on the number is replaced by a word, which bounds the label's length.
    // Runs of 100 and 250 spaces therefore get the same label and, under one parent, the same
    // folder.
    label += chars < 100 ? std::to_string(chars) : std::string("很多");
    label += "个";
    label += all_spaces ? "空格" : all_ideographic ? "全角空格" : "空白字符";
    label += "）";
    return label;
}

// Searches the text because the error arrives as nothing else. The first match wins, and the order
// matters when a text holds several of the phrases. The phrases must stay in step with the
// messages they are matched against; a reworded message falls through to the general code.
std::string_view materialize_failure_reason(std::string_view failure) {
    if (failure.find("CHECK constraint") != std::string_view::npos) return "folder_name_constraint";
    if (failure.find("parent_folder_unavailable") != std::string_view::npos) return "parent_folder_unavailable";
    if (failure.find("文件夹不存在、已删除") != std::string_view::npos) return "parent_folder_unavailable";
    return "source_path_materialize_failed";
}

std::expected<void, std::string> materialize_import_folders(db::Pool& pool,
                                                            const std::optional<std::string>& base_folder_id,
                                                            std::string_view data_space_id,
                                                            std::string_view workspace_id, std::string_view item_id,
                                                            std::string_view relative_path) {
    const std::vector<std::string_view> segments = path_segments(relative_path);
    // A base folder changes two things: a bare file name is placed too, and folders and placement
    // raise the revision.
    const bool with_base = base_folder_id.has_value();
    // A bare name without a base succeeds without writing a placement, so a later backfill sees
    // that source again. With a base, even an empty path goes on and puts the item in the base
    // folder.
    if (segments.size() <= 1 && !with_base) return {};
    // Each round replaces this with the folder just found or made, so it ends as the innermost
    // one: "证据/录音/a.mp3" makes two rounds and leaves the id of 录音.
    std::optional<std::string> target = base_folder_id;
    // The last segment is the item's own name.
    for (size_t i = 0; i + 1 < segments.size(); ++i)
        target = QM_TRY(find_or_create_import_folder(pool, with_base, data_space_id, workspace_id, target,
                                                     unnamed_folder_label(segments[i])));
    return place_folder_item(pool, data_space_id, workspace_id, target, "source", item_id, with_base);
}

std::expected<void, std::string> backfill_source_folders(db::Pool& pool, std::string_view data_space_id,
                                                         std::string_view workspace_id) {
    // Only sources without a place come back, so a workspace whose sources
    // are all placed reads no paths at all.
    const std::vector<SourcePath> paths = QM_TRY(scope_source_paths(pool, data_space_id, workspace_id));
    // Holds views into the strings of `paths`, which is const and outlives the set.
    std::set<std::string_view> seen;
    for (const SourcePath& p : paths) {
        // A source seen at two paths keeps the place its first path gave it.
        if (!seen.insert(p.item_id).second) {
            // The query has already shown that an id is unplaced at its first appearance, but a
            // repeat must ask again. If the first path was a bare name or failed, the count is
            // still 0 and this path gets its turn: "a.pdf" leaves the source unplaced, then
            // "乙/a.pdf" puts it in 乙.
            constexpr std::string_view prefix = "读取材料现有归属失败:";
            // Local to this block, so the connection is let go before the transactions below need
            // one from the pool.
            auto conn = QM_TRY(step(pool.acquire(), prefix));
            auto st = QM_TRY(step(conn->query("SELECT COUNT(*) FROM workspace_folder_items WHERE data_space_id = ?1 "
                                              "AND workspace_id = ?2 AND item_kind = 'source' AND item_id = ?3",
                                              data_space_id, workspace_id, p.item_id),
                                  prefix));
            QM_TRY(step(st.step_row(), prefix));
            if (QM_TRY(step(st.get<int64_t>(0), prefix)) != 0) continue;
        }
        // With no base folder the revision stays as it is, however many folders are made.
        auto made = materialize_import_folders(pool, std::nullopt, data_space_id, workspace_id, p.item_id,
                                               p.relative_path);
        // A failure ends only this path; returning here would let one bad name keep the sources
        // after it from being placed.
        if (!made)
            base::append_diagnostic_log_line("[workbench-folders] source_folder_materialize_skipped reason=" +
                                             std::string(materialize_failure_reason(made.error())) +
                                             " detail=" + made.error());
    }
    return {};
}

}  // namespace qm::workbench
