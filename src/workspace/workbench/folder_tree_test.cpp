/*
 * Exercises the labels, the failure codes, loading the tree, importing under a base folder and the
 * backfill. The database tests set up a workspace with materials or attachments, run the function
 * and compare the outcome as short text lines, backed by row counts and revisions. Those lines
 * depend on label_of, which the fixture's helpers fill as they create items, so an item made in
 * another way needs its label set by hand. Several tests run the backfill twice, because leaving
 * existing placements alone is as much part of its contract as creating them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "workspace/workbench/folder_test_fixture.h"
#include "workspace/workbench/folder_tree.h"

namespace qm::workbench {
namespace {

// The cases sit on both sides of the limit, 99 being still a number and 100 no longer one, and
// include a mix of the two kinds of space, which must not be named as either. Text with spaces
// around it comes back untrimmed.
TEST(UnnamedFolderLabel, NamesWhatABlankSegmentHeld) {
    const std::pair<std::string, std::string> cases[] = {
        {"证据", "证据"},
        {" 证据 ", " 证据 "},
        {"\t", "（无名文件夹·1个空白字符）"},
        {"   ", "（无名文件夹·3个空格）"},
        {"\u3000\u3000", "（无名文件夹·2个全角空格）"},
        {" \u3000", "（无名文件夹·2个空白字符）"},
        {std::string(99, ' '), "（无名文件夹·99个空格）"},
        {std::string(100, ' '), "（无名文件夹·很多个空格）"},
    };
    for (const auto& [segment, label] : cases) EXPECT_EQ(unnamed_folder_label(segment), label) << segment;
}

// The texts are built like real errors, a step's prefix followed by the cause, since the codes are
// found by searching inside them. The last one holds none of the known phrases and gets the
// general code.
TEST(MaterializeFailureReason, IsReadFromTheText) {
    const std::pair<const char*, const char*> cases[] = {
        {"物化导入文件夹失败:error returned from database: (code: 275) CHECK constraint failed: name",
         "folder_name_constraint"},
        {"物化导入文件夹失败:parent_folder_unavailable", "parent_folder_unavailable"},
        {"文件夹不存在、已删除或不属于当前工作区", "parent_folder_unavailable"},
        {"读取工作区失败:database is locked", "source_path_materialize_failed"},
    };
    for (const auto& [text, reason] : cases) EXPECT_EQ(materialize_failure_reason(text), reason) << text;
}

// Adds readable names to the shared fixture: ids are generated afresh on each run, so expectations
// are written with file names and looked up through label_of.
class FolderTree : public testing::FolderFixture {
protected:
    // The tree as "name<parent name>[item item ...]" lines, in its order.
    std::vector<std::string> tree(const std::string& workspace, const FolderItemKeys& listed) {
        auto nodes = load_workspace_folder_tree(database().pool(), space, workspace, listed);
        EXPECT_TRUE(nodes) << nodes.error();
        // Names are collected in a pass of their own because the list is flat and a child can come
        // before its parent, as 录音 does before 证据 in the first backfill test.
        std::map<std::string, std::string> names;
        for (const auto& n : *nodes) names[n.id] = n.name;
        std::vector<std::string> out;
        for (const auto& n : *nodes) {
            std::string line = n.name + "<" + (n.parent_folder_id ? names[*n.parent_folder_id] : "") + ">[";
            // Each label is followed by a space, so a filled folder ends in " ]" and an empty one
            // reads "[]".
            for (const auto& i : n.items) line += label_of[i.item_id] + " ";
            out.push_back(line + "]");
        }
        return out;
    }
    // Builds keys of kind "source" only; a test that lists a document adds its key itself.
    FolderItemKeys sources(const std::vector<std::string>& ids) {
        FolderItemKeys keys;
        for (const auto& id : ids) keys.insert({"source", id});
        return keys;
    }
    std::string material(const std::string& case_id, const std::string& path, bool unlinked = false) {
        const std::string id = add_material(case_id, path, unlinked);
        // The label is what follows the last "/". Without one, rfind gives npos, and npos + 1
        // wraps to 0, so the whole name is kept.
        label_of[id] = path.substr(path.rfind('/') + 1);
        return id;
    }
    std::string attachment(const std::string& workspace, const std::string& name, int minute, bool removed = false) {
        const std::string id = add_attachment(workspace, name, minute, removed);
        label_of[id] = name.substr(name.rfind('/') + 1);
        return id;
    }
    // Item id to short name. Looking up an unknown id adds an empty label, which shows as a lone
    // space in the line.
    std::map<std::string, std::string> label_of;
};

// Covers the case scope with two files sharing a nested folder, one directly in the outer folder,
// one with no folder, one unlinked and one of another case. Only the first three may end up
// placed.
TEST_F(FolderTree, BackfillMirrorsTheCaseMaterialFolder) {
    const std::string case_id = insert_case(), other_case = insert_case();
    const std::string workspace = committed_workspace(WorkspaceScope::for_case(case_id));
    const std::vector<std::string> listed{
        material(case_id, "证据/录音/a.mp3"), material(case_id, "证据/录音/b.mp3"), material(case_id, "证据/合同.pdf"),
        material(case_id, "起诉状.pdf"), material(case_id, "一审/判决书.pdf", /*unlinked=*/true),
        material(other_case, "别案/c.pdf")};
    const int64_t before = revision(workspace);

    ASSERT_TRUE(backfill_source_folders(database().pool(), space, workspace));
    // Both folders are first among their siblings (sort order 0); the flat
    // list then goes by name.
    const std::vector<std::string> expected{"录音<证据>[a.mp3 b.mp3 ]", "证据<>[合同.pdf ]"};
    // Both folders have sort order 0, so the name decides, and 录 (U+5F55) comes before 证 (U+8BC1)
    // although 录音 is the child.
    EXPECT_EQ(tree(workspace, sources(listed)), expected);
    // A material without a folder stays unplaced; an unlinked one and one of
    // another case are never placed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_folder_items WHERE workspace_id = " + q(workspace)), 3);
    // Three placements and two folders were written, yet the revision stands still because the
    // backfill passes no base folder.
    EXPECT_EQ(revision(workspace), before);

    // Running it again creates nothing and moves nothing.
    const std::string tables = folder_tables();
    ASSERT_TRUE(backfill_source_folders(database().pool(), space, workspace));
    EXPECT_EQ(folder_tables(), tables);
}

// Shows that the backfill respects a placement without a folder. The second run must see that a
// has a row and leave it; if it took the missing folder for a missing placement, it would build 录音
// again and move a back.
TEST_F(FolderTree, TheLawyersMovesAndDeletionsStick) {
    const std::string case_id = insert_case();
    const std::string workspace = committed_workspace(WorkspaceScope::for_case(case_id));
    const std::string a = material(case_id, "证据/录音/a.mp3"), b = material(case_id, "证据/录音/b.mp3");
    ASSERT_TRUE(backfill_source_folders(database().pool(), space, workspace));
    // 证据 is looked up first because its id is the parent used to find 录音.
    const std::string evidence = folder_named(workspace, "证据"), recordings = folder_named(workspace, "录音", evidence);

    // a to the top level, then the folder 录音 deleted: b moves up to 证据.
    ASSERT_TRUE(call("workbench_move_item_v5", {{"workspaceId", workspace}, {"itemKind", "source"}, {"itemId", a}}).ok());
    ASSERT_TRUE(call("workbench_delete_folder_v5", {{"workspaceId", workspace}, {"folderId", recordings}}).ok());
    ASSERT_TRUE(backfill_source_folders(database().pool(), space, workspace));
    EXPECT_EQ(tree(workspace, sources({a, b})), std::vector<std::string>{"证据<>[b.mp3 ]"});
    // The row itself has to survive with a NULL folder, since its existence is what keeps a out of
    // the next backfill.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_folder_items WHERE item_id = " + q(a) + " AND folder_id IS NULL"), 1);
}

TEST_F(FolderTree, AMaterialSeenAtTwoPathsTakesTheFolderOfTheFirst) {
    const std::string case_id = insert_case();
    const std::string workspace = committed_workspace(WorkspaceScope::for_case(case_id));
    const std::string a = material(case_id, "甲/a.pdf");
    // A later scan saw the same file under another folder; 乙 sorts first.
    exec("INSERT INTO material_observations (id, data_space_id, material_root_id, document_link_id, scan_generation, "
         "relative_path, file_name, file_identity, byte_size, access_state, observed_at) VALUES (" +
         q(core::new_uuid_v4()) + ", " + q(space) + ", " + q(roots[case_id]) + ", " + q(a) +
         ", 2, '乙/a.pdf', 'f', " + q("linux:1:" + a) + ", 5, 'accessible', " + q(testing::kT) + ")");
    ASSERT_TRUE(backfill_source_folders(database().pool(), space, workspace));
    EXPECT_EQ(tree(workspace, sources({a})), std::vector<std::string>{"乙<>[a.pdf ]"});
    // One folder only: the second path is skipped before its folder 甲 would be created, so no
    // empty folder is left behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_folders WHERE workspace_id = " + q(workspace)), 1);
}

TEST_F(FolderTree, ACaseSeriesMergesItsMembersFolders) {
    const std::string first = insert_case(), second = insert_case(), left = insert_case();
    // The third case goes into the separate second list, and its material is expected to stay
    // without a placement.
    const std::string workspace =
        committed_workspace(WorkspaceScope::for_case_series(add_case_series({first, second}, {left})));
    const std::vector<std::string> listed{material(first, "证据/甲.pdf"), material(second, "证据/乙.pdf"),
                                          material(second, "庭审/笔录.pdf"), material(left, "证据/丙.pdf")};
    ASSERT_TRUE(backfill_source_folders(database().pool(), space, workspace));
    // The member cases are walked in the order of their ids, each by path:
    // folders and placements take their sort orders in that order.
    const std::vector<std::string> expected =
        first < second ? std::vector<std::string>{"证据<>[甲.pdf 乙.pdf ]", "庭审<>[笔录.pdf ]"}
                       : std::vector<std::string>{"庭审<>[笔录.pdf ]", "证据<>[乙.pdf 甲.pdf ]"};
    // If first has the smaller id, its path makes 证据 with order 0, then 庭审 gets 1 and 乙 joins 甲 in
    // the existing 证据. Otherwise second is walked first: 庭审 (U+5EAD) sorts before 证据 and takes 0,
    // 证据 takes 1, and 甲 arrives after 乙. The ids are random, so either may happen.
    EXPECT_EQ(tree(workspace, sources(listed)), expected);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_folder_items WHERE item_id = " + q(listed[3])), 0);
}

// The nested attachment comes first and makes 合同 as well as 附件; d.pdf then has to find that same
// 合同 instead of making another. Both have order 0, so 合 (U+5408) is listed before 附 (U+9644).
TEST_F(FolderTree, AStandaloneWorkspaceGroupsAttachmentsByTheirFolders) {
    const std::string workspace = committed_workspace();
    const std::string nested = attachment(workspace, "合同/附件/a.pdf", 1);
    const std::string plain = attachment(workspace, "b.pdf", 2);
    const std::string removed = attachment(workspace, "合同/c.pdf", 3, /*removed=*/true);
    const std::string later = attachment(workspace, "合同/d.pdf", 4);
    ASSERT_TRUE(backfill_source_folders(database().pool(), space, workspace));
    const std::vector<std::string> expected{"合同<>[d.pdf ]", "附件<合同>[a.pdf ]"};
    EXPECT_EQ(tree(workspace, sources({nested, plain, later})), expected);
    // Neither has a placement, but for different reasons: b.pdf names no folder, and c.pdf is a
    // removed attachment that the query leaves out.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_folder_items WHERE item_id IN (" + q(plain) + ", " + q(removed) +
                    ")"),
              0);
}

TEST_F(FolderTree, TheTreeShowsOnlyListedItemsOfActiveFolders) {
    const std::string workspace = committed_workspace();
    const std::string kept = made(workspace, "B证据"), gone = made(workspace, "A旧");
    made(workspace, "C空", kept);
    const std::string shown = attachment(workspace, "a.pdf", 1), hidden = attachment(workspace, "b.pdf", 2);
    const std::string at_top = attachment(workspace, "c.pdf", 3), in_gone = attachment(workspace, "d.pdf", 4);
    const std::string document = committed_document(workspace);
    label_of[document] = "文稿";
    // Places the items through the command; an empty folder here means the argument is left out,
    // which puts the item at the top level.
    for (const auto& [item, kind, folder] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {shown, "source", kept}, {hidden, "source", kept}, {document, "artifact", kept}, {in_gone, "source", gone},
             {at_top, "source", ""}}) {
        core::Json args{{"workspaceId", workspace}, {"itemKind", kind}, {"itemId", item}};
        if (!folder.empty()) args["folderId"] = folder;
        ASSERT_TRUE(call("workbench_move_item_v5", args).ok());
    }
    // A deleted folder's placements move up; to see a placement left in a
    // removed folder, mark one removed behind the commands' back.
    exec("UPDATE workspace_folders SET removed_at = " + q(testing::kT) + " WHERE id = " + q(gone));
    // Leaves out only b.pdf, which must vanish for not being listed. The other two absentees are
    // listed on purpose: c.pdf is missing for having no folder, d.pdf because its folder is
    // removed.
    FolderItemKeys listed = sources({shown, at_top, in_gone});
    listed.insert({"artifact", document});
    // B证据 and C空 both have sort order 0; the name decides.
    const std::vector<std::string> expected{"B证据<>[a.pdf 文稿 ]", "C空<B证据>[]"};
    EXPECT_EQ(tree(workspace, listed), expected);
}

// Uses one item throughout, so each import after the first moves an existing placement. The
// revision is compared with its starting value to tell created folders from found ones.
TEST_F(FolderTree, AnImportUnderABaseFolderRaisesTheRevisionPerChange) {
    const std::string workspace = committed_workspace();
    const std::string base = made(workspace, "收件");
    const std::string item = attachment(workspace, "x", 1);
    const int64_t before = revision(workspace);
    // Leading, trailing and doubled separators make no folders; a blank
    // segment gets a label; a segment keeps its own spaces.
    ASSERT_TRUE(materialize_import_folders(database().pool(), base, space, workspace, item, "/  //证据 / a.pdf"));
    // The path splits into two spaces, "证据 " and " a.pdf"; the last is the item's own name, which
    // leaves two folders to make.
    const std::string blank = folder_named(workspace, "（无名文件夹·2个空格）", base);
    ASSERT_FALSE(blank.empty());
    const std::string evidence = folder_named(workspace, "证据 ", blank);
    ASSERT_FALSE(evidence.empty());
    EXPECT_EQ(text("SELECT folder_id FROM workspace_folder_items WHERE item_id = " + q(item)), evidence);
    EXPECT_EQ(revision(workspace), before + 3);  // two folders and the placement

    // Again: the folders are found, only the placement is written.
    ASSERT_TRUE(materialize_import_folders(database().pool(), base, space, workspace, item, "  /证据 /a.pdf"));
    // The three are the base folder and the two made by the first import, so the second import
    // added none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_folders WHERE workspace_id = " + q(workspace)), 3);
    // One more than before, for the placement alone; folders that are found do not count as
    // changes.
    EXPECT_EQ(revision(workspace), before + 4);
    // A name without a folder lands in the base folder itself.
    ASSERT_TRUE(materialize_import_folders(database().pool(), base, space, workspace, item, "a.pdf"));
    EXPECT_EQ(text("SELECT folder_id FROM workspace_folder_items WHERE item_id = " + q(item)), base);
    // Names the commands would refuse are taken from paths as they are.
    ASSERT_TRUE(materialize_import_folders(database().pool(), std::nullopt, space, workspace, item,
                                           std::string(31, 'x') + "/.../a\\b/a.pdf"));
    // Resolved from the inside out: the 31-character folder at the top level, "..." under it, and
    // "a\b" innermost. The backslash stays part of the name because only "/" separates.
    EXPECT_FALSE(folder_named(workspace, "a\\b", folder_named(workspace, "...", folder_named(workspace, std::string(31, 'x'))))
                     .empty());
}

// The bad path sorts first, 坏 (U+574F) before 好 (U+597D), so b.pdf being placed proves that the
// loop went on after the failure.
TEST_F(FolderTree, AFailingPathIsLoggedAndRetriedWhileTheRestIsPlaced) {
    const std::string case_id = insert_case();
    const std::string workspace = committed_workspace(WorkspaceScope::for_case(case_id));
    // Goes into the trigger's message so that the log count below picks up only lines caused by
    // this test.
    const std::string token = core::new_uuid_v4();
    // Refuses the insert from within the database. The message carries the phrase that
    // materialize_failure_reason looks for, so the logged code can be checked too.
    exec("CREATE TRIGGER refuse_bad_folder BEFORE INSERT ON workspace_folders WHEN NEW.name = '坏' BEGIN "
         "SELECT RAISE(ABORT, 'parent_folder_unavailable " + token + "'); END");
    const std::string bad = material(case_id, "坏/a.pdf"), good = material(case_id, "好/b.pdf");
    // Counts lines holding both the expected start and the token, which checks the code, the
    // step's prefix and the database's own text together.
    auto logged = [&] {
        int n = 0;
        for (const auto& line : base::recent_log_lines())
            if (line.find("[workbench-folders] source_folder_materialize_skipped reason=parent_folder_unavailable "
                          "detail=物化导入文件夹失败:") != std::string::npos &&
                line.find(token) != std::string::npos)
                ++n;
        return n;
    };
    ASSERT_TRUE(backfill_source_folders(database().pool(), space, workspace));
    EXPECT_EQ(tree(workspace, sources({bad, good})), std::vector<std::string>{"好<>[b.pdf ]"});
    EXPECT_EQ(logged(), 1);
    ASSERT_TRUE(backfill_source_folders(database().pool(), space, workspace));
    // The failed source still has no placement, so the second run tries it again and logs once
    // more; the one already placed is not read again.
    EXPECT_EQ(logged(), 2);
}

TEST_F(FolderTree, BackfillFailsOnlyWhenTheScopeCannotBeRead) {
    const std::string archived = committed_workspace();
    {
        // The archiving has to be committed before the backfill runs, because that reads through a
        // connection of its own from the pool.
        auto txn = db::begin_immediate_transaction(database().pool());
        ASSERT_TRUE(archive_workbench_workspace(txn->conn(), archived, 1));
        ASSERT_TRUE(txn->commit());
    }
    const std::string damaged = committed_workspace();
    // "team" is none of the kinds the backfill handles, which leads it to its last return.
    db::testing::exec_unguarded(database(), "workbench_workspaces",
                                "UPDATE workbench_workspaces SET scope_kind = 'team' WHERE id = " + q(damaged), true);
    // An archived and an unknown workspace fail alike, since the query finds no row for either.
    // The damaged one does have a row and is refused only once its kind has been read.
    const std::pair<std::string, std::string> cases[] = {
        {archived, "读取文件夹材料 scope 失败:no rows returned by a query that expected to return at least one row"},
        {core::new_uuid_v4(),
         "读取文件夹材料 scope 失败:no rows returned by a query that expected to return at least one row"},
        {damaged, "工作区 scope 损坏，不能生成文件夹树"},
    };
    for (const auto& [workspace, text] : cases) {
        auto r = backfill_source_folders(database().pool(), space, workspace);
        ASSERT_FALSE(r) << workspace;
        // The whole text is compared, so the prefix of the failed step is part of what is checked.
        EXPECT_EQ(r.error(), text);
    }
}

}  // namespace
}  // namespace qm::workbench
