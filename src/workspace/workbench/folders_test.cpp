/*
 * Checks the folder name rules by direct calls and the folder commands against a real database.
 * The command tests send JSON arguments through `call`, then read the tables and the workspace's
 * revision with SQL rather than trust the answer alone. Many take the revision before acting and
 * compare it afterwards, since one successful command must raise it by exactly one and a refused
 * one not at all. Expected refusals are compared as whole texts, so a change of wording in the
 * code has to be made here as well.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/core/ids.h"
#include "workspace/workbench/folder_test_fixture.h"
#include "workspace/workbench/folders.h"

namespace qm::workbench {
namespace {

// Covers both what passes and which refusal wins when a name breaks a rule.
TEST(FolderName, TrimsThenRefusesInOrder) {
    // 30 characters of three bytes each, 90 bytes in all: this passes only if the limit counts
    // characters. The 31st character added below makes the first length that is refused.
    std::string han30, han31;
    for (int i = 0; i < 30; ++i) han30 += "证";
    han31 = han30 + "据";
    // `stored_or_refusal` is the trimmed name when `ok` is set and the refusal text otherwise. The
    // full-width row expects its text back unchanged, so no normalising may creep in. In "a\x7f"
    // "b" the literal is split because a hex escape would otherwise take the b as another digit.
    // U+0085 stands in the middle of its name, where trimming cannot remove it.
    struct Case {
        std::string raw;
        std::string stored_or_refusal;
        bool ok;
    } cases[] = {
        {"  证据  ", "证据", true},
        {"\t证据\t", "证据", true},
        {"\u3000证据\u3000", "证据", true},
        {han30, han30, true},
        {std::string(30, 'a'), std::string(30, 'a'), true},
        {".a", ".a", true},
        {"Ａｂ", "Ａｂ", true},
        {"a:b", "a:b", true},
        {" \u3000 ", "文件夹名称不能为空", false},
        {"", "文件夹名称不能为空", false},
        {han31, "文件夹名称不能超过 30 个字符", false},
        {std::string(31, 'a'), "文件夹名称不能超过 30 个字符", false},
        {"...", "文件夹名称不能只有点号", false},
        {".", "文件夹名称不能只有点号", false},
        {"证\t据", "文件夹名称不能包含控制字符", false},
        {"a\x7f" "b", "文件夹名称不能包含控制字符", false},
        {"a\u0085b", "文件夹名称不能包含控制字符", false},
        {"证据/录音", "文件夹名称不能包含路径分隔符", false},
        {"证据\\录音", "文件夹名称不能包含路径分隔符", false},
        // The length is judged before the separator.
        {std::string(31, '/'), "文件夹名称不能超过 30 个字符", false},
    };
    for (const auto& c : cases) {
        auto r = validate_folder_name(c.raw);
        // Has to stop the test on a mismatch, since the next line reads the value or the error
        // according to `c.ok` and reading the wrong one is undefined.
        ASSERT_EQ(r.has_value(), c.ok) << c.raw;
        EXPECT_EQ(c.ok ? *r : r.error(), c.stored_or_refusal) << c.raw;
    }
}

// Gives each test a committed workspace of its own. googletest builds a new fixture object per
// test, so the id is never carried over from one test to the next.
class FolderCommands : public testing::FolderFixture {
protected:
    void SetUp() override {
        // An override replaces the base version, so the base set-up has to be called by hand, and
        // before anything that uses the database.
        FolderFixture::SetUp();
        workspace = committed_workspace();
    }
    std::string workspace;
};

// Covers the answer's shape, the numbering of siblings and the revision. The name is sent with
// spaces around it to show that the answer holds the stored form.
TEST_F(FolderCommands, CreateAnswersTheNodeAndRaisesTheRevisionOnce) {
    const int64_t before = revision(workspace);
    auto answer = create(workspace, "  证据  ");
    // Stops here on failure, as the lines below dereference the JSON of a successful answer.
    ASSERT_TRUE(answer.ok()) << answer.body();
    const core::Json& node = *answer.json();
    // Collected in the order the object gives them, so the comparison fixes the order of the keys
    // as well as their names. It follows the field list of WorkspaceFolderNode's JSON record.
    std::vector<std::string> keys;
    for (const auto& [k, v] : node.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "parentFolderId", "name", "sortOrder", "items"}));
    // The key is present with null for a top-level folder; it is not left out.
    EXPECT_TRUE(node["parentFolderId"].is_null());
    EXPECT_EQ(node["name"], "证据");
    // With no sibling there is no highest order to add one to, so numbering starts at 0.
    EXPECT_EQ(node["sortOrder"], 0);
    EXPECT_EQ(node["items"], core::Json::array());
    EXPECT_EQ(revision(workspace), before + 1);

    // The second sibling goes after the first; a child starts again at 0.
    auto second = create(workspace, "合同");
    ASSERT_TRUE(second.ok());
    // The first folder holds 0, so the highest plus one is 1.
    EXPECT_EQ((*second.json())["sortOrder"], 1);
    auto child = create(workspace, "录音", node["id"].get<std::string>());
    ASSERT_TRUE(child.ok());
    // Numbering is per parent: the two top-level folders do not count for a folder inside one of
    // them.
    EXPECT_EQ((*child.json())["sortOrder"], 0);
    EXPECT_EQ((*child.json())["parentFolderId"], node["id"]);
    // Three folders created, one step of the revision for each.
    EXPECT_EQ(revision(workspace), before + 3);
}

// Pairs that a looser comparison would merge: "abc" and "ABC" differ by case, "A" and "Ａ" by
// width. All of them sit at the top level, where equal names would be refused.
TEST_F(FolderCommands, NamesAreComparedByteForByte) {
    for (const char* name : {"abc", "ABC", "A", "Ａ", "证据", "证据 x"}) made(workspace, name);
    // Six names in, six rows out: none was refused or merged into another.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_folders WHERE workspace_id = " + q(workspace)), 6);
    // Renaming a folder to its own name passes and still counts as a change.
    const std::string a = folder_named(workspace, "A");
    const int64_t before = revision(workspace);
    // " A " is trimmed to "A", the name the folder already has. It passes because the sibling
    // check leaves out the folder being renamed.
    EXPECT_TRUE(call("workbench_rename_folder_v5", {{"workspaceId", workspace}, {"folderId", a}, {"name", " A "}}).ok());
    EXPECT_EQ(revision(workspace), before + 1);
}

// Every refusal answers its text and leaves the folders, the placements and
// the workspace's revision exactly as they were.
TEST_F(FolderCommands, RefusalsChangeNothing) {
    // Builds the tree the cases lean on: A, B, C and E at the top level, A > C > D below A, and a
    // second E inside the first. The repeated C serves the clashes on create, move and delete; the
    // nested E serves the folder whose child has its own name.
    const std::string a = made(workspace, "A"), b = made(workspace, "B");
    made(workspace, "C");
    const std::string c = made(workspace, "C", a), d = made(workspace, "D", c);
    const std::string e = made(workspace, "E");
    made(workspace, "E", e);
    // Created and then deleted through the command, so its row exists with `removed_at` set. An id
    // that was never stored would not test the filter on removed folders.
    const std::string removed = made(workspace, "旧");
    ASSERT_TRUE(call("workbench_delete_folder_v5", {{"workspaceId", workspace}, {"folderId", removed}}).ok());
    // A second active workspace with a folder of its own, to show that a real id is refused when
    // it belongs to a different workspace.
    const std::string other = committed_workspace();
    const std::string foreign = made(other, "别处");
    const std::string archived = committed_workspace();
    {
        // The block ends the transaction object's life before the commands below open write
        // transactions of their own.
        auto txn = db::begin_immediate_transaction(database().pool());
        ASSERT_TRUE(archive_workbench_workspace(txn->conn(), archived, 1));
        ASSERT_TRUE(txn->commit());
    }
    // Its scope is a case, so an attachment id, which only a standalone workspace accepts as a
    // source, must be refused here.
    const std::string case_workspace = committed_workspace(WorkspaceScope::for_case(insert_case()));
    const std::string attachment = add_attachment(workspace, "合同.pdf");
    const std::string foreign_attachment = add_attachment(other, "合同.pdf");
    const std::string archived_document = committed_document(workspace);
    // Archived by plain SQL after it was committed, so that `archived_at` is the one thing that
    // keeps it from being placed.
    exec("UPDATE workbench_documents SET archived_at = " + q(testing::kT) + " WHERE id = " + q(archived_document));

    // One text for three situations: the lookup finds no row in any of them and does not say which
    // it was.
    const std::string no_workspace = "工作区不存在、已归档或不属于当前 DataSpace";
    const std::string no_folder = "文件夹不存在、已删除或不属于当前工作区";
    const std::string into_itself = "不能把文件夹移动到自己的子文件夹中";
    const std::string bad_item = "条目类型或条目 ID 无效";
    const std::string not_ours = "条目不存在或不属于当前工作区";
    auto ws = [&](const std::string& w) { return core::Json{{"workspaceId", w}}; };
    // Takes the first object by value and merges the second into that copy, so each row of the
    // table builds its arguments afresh.
    auto with = [](core::Json j, core::Json more) {
        j.update(more);
        return j;
    };
    // `what` is printed when a row fails. Several rows are wrong in two ways on purpose to fix the
    // order of the checks: an empty name in an archived workspace answers for the name, and an
    // unknown kind with a removed folder answers for the folder.
    struct Case {
        const char* what;
        std::string command;
        core::Json args;
        std::string refusal;
    } cases[] = {
        {"same name at the top", "workbench_create_folder_v5", with(ws(workspace), {{"name", "A"}}),
         "同级文件夹已存在同名文件夹"},
        {"same name in a folder", "workbench_create_folder_v5",
         with(ws(workspace), {{"name", " C "}, {"parentFolderId", a}}), "同级文件夹已存在同名文件夹"},
        {"blank name", "workbench_create_folder_v5", with(ws(workspace), {{"name", " \u3000"}}), "文件夹名称不能为空"},
        {"name with a solidus", "workbench_create_folder_v5", with(ws(workspace), {{"name", "证据/录音"}}),
         "文件夹名称不能包含路径分隔符"},
        {"name before the workspace", "workbench_create_folder_v5", with(ws(archived), {{"name", ""}}),
         "文件夹名称不能为空"},
        {"removed parent", "workbench_create_folder_v5",
         with(ws(workspace), {{"name", "新"}, {"parentFolderId", removed}}), no_folder},
        {"parent of another workspace", "workbench_create_folder_v5",
         with(ws(workspace), {{"name", "新"}, {"parentFolderId", foreign}}), no_folder},
        {"archived workspace", "workbench_create_folder_v5", with(ws(archived), {{"name", "新"}}), no_workspace},
        {"unknown workspace", "workbench_create_folder_v5", with(ws(core::new_uuid_v4()), {{"name", "新"}}),
         no_workspace},
        {"rename onto a sibling", "workbench_rename_folder_v5", with(ws(workspace), {{"folderId", b}, {"name", "A"}}),
         "同级文件夹已存在同名文件夹"},
        {"rename with a reverse solidus", "workbench_rename_folder_v5",
         with(ws(workspace), {{"folderId", b}, {"name", "a\\b"}}), "文件夹名称不能包含路径分隔符"},
        {"rename a removed folder", "workbench_rename_folder_v5",
         with(ws(workspace), {{"folderId", removed}, {"name", "新"}}), no_folder},
        {"rename from another workspace", "workbench_rename_folder_v5",
         with(ws(workspace), {{"folderId", foreign}, {"name", "新"}}), no_folder},
        {"move into itself", "workbench_move_folder_v5", with(ws(workspace), {{"folderId", a}, {"parentFolderId", a}}),
         into_itself},
        {"move into its child", "workbench_move_folder_v5",
         with(ws(workspace), {{"folderId", a}, {"parentFolderId", c}}), into_itself},
        {"move into a deeper descendant", "workbench_move_folder_v5",
         with(ws(workspace), {{"folderId", a}, {"parentFolderId", d}}), into_itself},
        {"move onto a same-named folder", "workbench_move_folder_v5",
         with(ws(workspace), {{"folderId", c}, {"parentFolderId", nullptr}}), "目标位置已有同名文件夹"},
        {"move into a removed folder", "workbench_move_folder_v5",
         with(ws(workspace), {{"folderId", b}, {"parentFolderId", removed}}), no_folder},
        {"move a removed folder", "workbench_move_folder_v5", with(ws(workspace), {{"folderId", removed}}), no_folder},
        {"delete with a child named like a sibling", "workbench_delete_folder_v5",
         with(ws(workspace), {{"folderId", a}}), "删除文件夹会与上一级已有同名子文件夹冲突，请先重命名"},
        {"delete with a child named like itself", "workbench_delete_folder_v5", with(ws(workspace), {{"folderId", e}}),
         "删除文件夹会与上一级已有同名子文件夹冲突，请先重命名"},
        {"delete a removed folder", "workbench_delete_folder_v5", with(ws(workspace), {{"folderId", removed}}),
         no_folder},
        {"delete in an archived workspace", "workbench_delete_folder_v5", with(ws(archived), {{"folderId", a}}),
         no_workspace},
        {"item kind with a capital", "workbench_move_item_v5",
         with(ws(workspace), {{"itemKind", "Source"}, {"itemId", attachment}}), bad_item},
        {"empty item kind", "workbench_move_item_v5", with(ws(workspace), {{"itemKind", ""}, {"itemId", attachment}}),
         bad_item},
        {"blank item id", "workbench_move_item_v5", with(ws(workspace), {{"itemKind", "source"}, {"itemId", " \t "}}),
         bad_item},
        {"the folder is judged before the kind", "workbench_move_item_v5",
         with(ws(workspace), {{"itemKind", "x"}, {"itemId", attachment}, {"folderId", removed}}), no_folder},
        {"attachment of another workspace", "workbench_move_item_v5",
         with(ws(workspace), {{"itemKind", "source"}, {"itemId", foreign_attachment}}), not_ours},
        {"attachment id in a case workspace", "workbench_move_item_v5",
         with(ws(case_workspace), {{"itemKind", "source"}, {"itemId", attachment}}), not_ours},
        {"archived document", "workbench_move_item_v5",
         with(ws(workspace), {{"itemKind", "artifact"}, {"itemId", archived_document}}), not_ours},
        {"an attachment is no artifact", "workbench_move_item_v5",
         with(ws(workspace), {{"itemKind", "artifact"}, {"itemId", attachment}}), not_ours},
        {"item into an archived workspace", "workbench_move_item_v5",
         with(ws(archived), {{"itemKind", "source"}, {"itemId", attachment}}), no_workspace},
    };
    // Taken after all the set-up, so what the loop compares against already holds the removed
    // folder and the archived workspace.
    const std::string tables = folder_tables();
    // All four workspaces are watched, not only the one a command names, so a change that lands in
    // the wrong workspace would show too.
    const std::vector<std::string> workspaces{workspace, other, archived, case_workspace};
    std::vector<int64_t> revisions;
    for (const auto& w : workspaces) revisions.push_back(revision(w));
    for (const auto& k : cases) {
        // The state is compared after every row rather than once at the end, so a refusal that
        // still wrote something is reported under its own label.
        EXPECT_EQ(error_of(call(k.command, k.args)), k.refusal) << k.what;
        EXPECT_EQ(folder_tables(), tables) << k.what;
        for (size_t i = 0; i < workspaces.size(); ++i) EXPECT_EQ(revision(workspaces[i]), revisions[i]) << k.what;
    }
}

// A is first at the top level and 甲 is first in B, so both hold order 0 before anything moves.
TEST_F(FolderCommands, MoveKeepsTheSortOrderAndGoesToTheTopLevel) {
    const std::string a = made(workspace, "A"), b = made(workspace, "B");
    const std::string inner = made(workspace, "甲", b);  // sort order 0 in B
    EXPECT_EQ(count("SELECT sort_order FROM workspace_folders WHERE id = " + q(a)), 0);
    // Read after the folders are made, so that only the three moves below count.
    const int64_t before = revision(workspace);
    ASSERT_TRUE(call("workbench_move_folder_v5", {{"workspaceId", workspace}, {"folderId", a}, {"parentFolderId", b}}).ok());
    EXPECT_EQ(text("SELECT parent_folder_id FROM workspace_folders WHERE id = " + q(a)), b);
    // A keeps its 0 and joins 甲, which has 0 as well. A move that gave out a new number would
    // leave only one row here.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_folders WHERE parent_folder_id = " + q(b) + " AND sort_order = 0"), 2);
    // Out again, to the top level: absent and null both mean it.
    ASSERT_TRUE(call("workbench_move_folder_v5", {{"workspaceId", workspace}, {"folderId", a}}).ok());
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_folders WHERE id = " + q(a) + " AND parent_folder_id IS NULL"), 1);
    // The same move as the one before for another folder, but with the parent sent as an explicit
    // null rather than left out.
    ASSERT_TRUE(call("workbench_move_folder_v5",
                     {{"workspaceId", workspace}, {"folderId", inner}, {"parentFolderId", nullptr}})
                    .ok());
    // A, B and 甲: nothing is nested any more.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_folders WHERE parent_folder_id IS NULL"), 3);
    EXPECT_EQ(revision(workspace), before + 3);
}

// Deletes the middle folder of a chain first and the top one afterwards, so both a parent that
// exists and the top level are tried as the new home.
TEST_F(FolderCommands, DeleteMovesChildrenAndPlacementsUpOneLevel) {
    // The tree is 证据 > 一审, with 录音 and 书证 inside 一审, and 原件 inside 录音. Deleting 一审 must lift 录音
    // and 书证 but leave 原件 where it is.
    const std::string top = made(workspace, "证据");
    const std::string mid = made(workspace, "一审", top);
    const std::string child = made(workspace, "录音", mid), deeper = made(workspace, "原件", child);
    const std::string second_child = made(workspace, "书证", mid);
    // One item for the folder to be deleted, one for its parent and one for its child, so that
    // moved and unmoved placements can be told apart.
    const std::string in_mid = add_attachment(workspace, "a.mp3"), in_top = add_attachment(workspace, "b.pdf");
    const std::string in_child = add_attachment(workspace, "c.pdf");
    // ASSERT_TRUE returns only from this lambda, so a failed placement is recorded but the test
    // goes on.
    auto place = [&](const std::string& item, const std::string& folder) {
        auto r = call("workbench_move_item_v5",
                      {{"workspaceId", workspace}, {"itemKind", "source"}, {"itemId", item}, {"folderId", folder}});
        ASSERT_TRUE(r.ok()) << r.body();
    };
    place(in_mid, mid);
    place(in_top, top);
    place(in_child, child);
    const auto placed_sort = [&](const std::string& item) {
        return count("SELECT sort_order FROM workspace_folder_items WHERE item_id = " + q(item));
    };
    // Both orders are read before the deletion, to compare with what is left after it.
    const int64_t mid_item_sort = placed_sort(in_mid);
    const int64_t child_sort = count("SELECT sort_order FROM workspace_folders WHERE id = " + q(child));

    const int64_t before = revision(workspace);
    ASSERT_TRUE(call("workbench_delete_folder_v5", {{"workspaceId", workspace}, {"folderId", mid}}).ok());
    // One step for the whole command, although it rewrites child folders, placements and the
    // folder's own row.
    EXPECT_EQ(revision(workspace), before + 1);
    // The row is still there, marked with a time: the removal is logical.
    EXPECT_FALSE(text("SELECT COALESCE(removed_at, '') FROM workspace_folders WHERE id = " + q(mid)).empty());
    // Direct children join the parent with their sort orders; deeper ones stay put.
    EXPECT_EQ(text("SELECT parent_folder_id FROM workspace_folders WHERE id = " + q(child)), top);
    EXPECT_EQ(text("SELECT parent_folder_id FROM workspace_folders WHERE id = " + q(second_child)), top);
    // 录音 was the first folder in 一审 and keeps its order 0 under 证据.
    EXPECT_EQ(count("SELECT sort_order FROM workspace_folders WHERE id = " + q(child)), child_sort);
    EXPECT_EQ(text("SELECT parent_folder_id FROM workspace_folders WHERE id = " + q(deeper)), child);
    EXPECT_EQ(text("SELECT folder_id FROM workspace_folder_items WHERE item_id = " + q(in_mid)), top);
    // The item was alone in 一审 at order 0 and keeps it, although b.pdf already holds 0 in 证据.
    // Placements are not renumbered on the way up.
    EXPECT_EQ(placed_sort(in_mid), mid_item_sort);
    // This item sits in the child, not in the deleted folder, so its placement is untouched.
    EXPECT_EQ(text("SELECT folder_id FROM workspace_folder_items WHERE item_id = " + q(in_child)), child);

    // A top-level folder's children become top-level, its placements have no folder.
    ASSERT_TRUE(call("workbench_delete_folder_v5", {{"workspaceId", workspace}, {"folderId", top}}).ok());
    // Limited to the two ids, and to rows not removed, because the deleted folders stay in the
    // table.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_folders WHERE parent_folder_id IS NULL AND removed_at IS NULL "
                    "AND id IN (" + q(child) + ", " + q(second_child) + ")"),
              2);
    // a.mp3 came up from 一审 in the first deletion, so the second one moves it together with b.pdf.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_folder_items WHERE folder_id IS NULL AND item_id IN (" +
                    q(in_mid) + ", " + q(in_top) + ")"),
              2);
    // A removed folder is gone for every command.
    EXPECT_EQ(error_of(call("workbench_delete_folder_v5", {{"workspaceId", workspace}, {"folderId", top}})),
              "文件夹不存在、已删除或不属于当前工作区");
}

// Tries each kind of workspace with ids that exist but are not all its own. A refusal therefore
// comes from ownership and not from an unknown id.
TEST_F(FolderCommands, ItemsAreOwnedByTheWorkspaceScope) {
    // A case workspace places its case's linked materials only.
    const std::string case_id = insert_case(), other_case = insert_case();
    const std::string case_ws = committed_workspace(WorkspaceScope::for_case(case_id));
    const std::string linked = add_material(case_id, "证据/a.pdf");
    // Same case and same kind of row as the one before; only the link's unlinked state differs.
    const std::string unlinked = add_material(case_id, "证据/b.pdf", /*unlinked=*/true);
    const std::string elsewhere = add_material(other_case, "证据/c.pdf");
    // A case series workspace places the materials of its present members.
    const std::string left_case = insert_case();
    // The first list holds the present members and the second a case that has left, whose material
    // must no longer be accepted.
    const std::string series = add_case_series({case_id, other_case}, {left_case});
    const std::string series_ws = committed_workspace(WorkspaceScope::for_case_series(series));
    const std::string of_left_case = add_material(left_case, "d.pdf");
    // Documents and artifacts are the workspace's own.
    const std::string document = committed_document(workspace);
    const std::string artifact = core::new_uuid_v4();
    // Written straight into the table. Documents and artifacts live in separate tables, and the
    // kind "artifact" has to find the id in either.
    exec("INSERT INTO workbench_artifacts (id, data_space_id, workspace_id, kind, title, created_at, updated_at) VALUES (" +
         q(artifact) + ", " + q(space) + ", " + q(workspace) + ", 'report', '报告', " + q(testing::kT) + ", " +
         q(testing::kT) + ")");
    const std::string attachment = add_attachment(workspace, "a.pdf");
    // The removed twin of the attachment above, to test the filter on `removed_at`.
    const std::string removed_attachment = add_attachment(workspace, "b.pdf", 1, /*removed=*/true);

    // Some ids appear twice with different outcomes. The material of the other case is refused in
    // the case workspace and placed in the series one, and the document is placed as an artifact
    // of its own workspace but refused as a source there.
    struct Case {
        std::string workspace, kind, id;
        bool placed;
    } cases[] = {
        {case_ws, "source", linked, true},         {case_ws, "source", unlinked, false},
        {case_ws, "source", elsewhere, false},     {series_ws, "source", linked, true},
        {series_ws, "source", elsewhere, true},    {series_ws, "source", of_left_case, false},
        {workspace, "artifact", document, true},   {workspace, "artifact", artifact, true},
        {case_ws, "artifact", document, false},    {workspace, "source", attachment, true},
        {workspace, "source", removed_attachment, false}, {workspace, "source", document, false},
    };
    for (const auto& c : cases) {
        // Without a folder id the item goes to the top level, which keeps folders out of what is
        // being tested.
        auto r = call("workbench_move_item_v5", {{"workspaceId", c.workspace}, {"itemKind", c.kind}, {"itemId", c.id}});
        // The body is printed too, so an unexpected refusal shows its reason.
        EXPECT_EQ(r.ok(), c.placed) << c.kind << " " << c.id << " " << r.body();
        if (!c.placed) {
            EXPECT_EQ(r.error()->text(), "条目不存在或不属于当前工作区");
        }
    }
}

// The moves give the first item 0, the second 1, and the first again 2, since the highest order in
// the folder, 1, is raised by one.
TEST_F(FolderCommands, MovingAnItemAgainPutsItLast) {
    const std::string folder = made(workspace, "证据");
    const std::string first = add_attachment(workspace, "a.pdf"), second = add_attachment(workspace, "b.pdf");
    auto move = [&](const std::string& item, const std::optional<std::string>& to) {
        core::Json args{{"workspaceId", workspace}, {"itemKind", "source"}, {"itemId", item}};
        // The key is sent in either case, with null for the top level.
        args["folderId"] = to ? core::Json(*to) : core::Json(nullptr);
        auto r = call("workbench_move_item_v5", args);
        ASSERT_TRUE(r.ok()) << r.body();
    };
    const int64_t before = revision(workspace);
    move(first, folder);
    move(second, folder);
    move(first, folder);
    // The second move rewrote the existing placement instead of adding another.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_folder_items WHERE item_id = " + q(first)), 1);
    EXPECT_EQ(count("SELECT sort_order FROM workspace_folder_items WHERE item_id = " + q(first)), 2);
    // The other item keeps its 1; nothing closes the gap that the first one left at 0.
    EXPECT_EQ(count("SELECT sort_order FROM workspace_folder_items WHERE item_id = " + q(second)), 1);
    // To the top level, where it is the first placement.
    move(first, std::nullopt);
    // No item has been placed at the top level yet, so numbering starts at 0 there, whatever the
    // orders in the folder were.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_folder_items WHERE item_id = " + q(first) +
                    " AND folder_id IS NULL AND sort_order = 0"),
              1);
    // Four moves, including the one within the same folder, each raise the revision.
    EXPECT_EQ(revision(workspace), before + 4);
}

// Calls the function directly to pass false for `bump_revision`; the item moves sent as commands
// in the test above do raise the revision.
TEST_F(FolderCommands, PlacingWithoutTheRevisionLeavesItAlone) {
    const std::string folder = made(workspace, "证据");
    const std::string item = add_attachment(workspace, "a.pdf");
    const int64_t before = revision(workspace);
    ASSERT_TRUE(place_folder_item(database().pool(), space, workspace, folder, "source", item, false));
    EXPECT_EQ(revision(workspace), before);
    // The placement is committed all the same: the flag affects the revision and nothing else.
    EXPECT_EQ(text("SELECT folder_id FROM workspace_folder_items WHERE item_id = " + q(item)), folder);
}

// Builds on a different fixture from the other command tests, one in which the host finds no
// single data space to work on.
class FolderCommandsWithTwoDataSpaces : public testing::WorkbenchCommandsFixture {
protected:
    void SetUp() override {
        WorkbenchCommandsFixture::SetUp();
        // The folder commands are added to the command table here, after the base set-up, so that
        // `call` can find them.
        register_workbench_folder_commands(table);
    }
};

TEST_F(FolderCommandsWithTwoDataSpaces, NoCommandChooses) {
    const std::string workspace = committed_workspace();
    // A fresh id that belongs to no folder or item. If a command got as far as looking it up, the
    // refusal would name the folder or the item, not the data space.
    const std::string any = core::new_uuid_v4();
    // One well-formed call for each of the five commands, so that a refusal cannot be put down to
    // missing arguments.
    const core::Json calls[] = {
        {{"command", "workbench_create_folder_v5"}, {"args", {{"workspaceId", workspace}, {"name", "证据"}}}},
        {{"command", "workbench_rename_folder_v5"},
         {"args", {{"workspaceId", workspace}, {"folderId", any}, {"name", "证据"}}}},
        {{"command", "workbench_move_folder_v5"}, {"args", {{"workspaceId", workspace}, {"folderId", any}}}},
        {{"command", "workbench_delete_folder_v5"}, {"args", {{"workspaceId", workspace}, {"folderId", any}}}},
        {{"command", "workbench_move_item_v5"},
         {"args", {{"workspaceId", workspace}, {"itemKind", "source"}, {"itemId", any}}}},
    };
    for (const auto& c : calls) {
        auto r = call(c["command"].get<std::string>(), c["args"]);
        ASSERT_FALSE(r.ok());
        // The same text for all five shows that the data space is settled before any folder rule
        // is applied. The dumped call tells which command failed.
        EXPECT_EQ(r.error()->text(), "v5 data_space 不唯一,宿主命令 fail-closed") << c.dump();
    }
    // Counted over the whole table, as a folder written to either data space would be wrong.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_folders"), 0);
    // Still at 1, so none of the five refused calls raised it.
    EXPECT_EQ(count("SELECT revision FROM workbench_workspaces WHERE id = " + q(workspace)), 1);
}

}  // namespace
}  // namespace qm::workbench
