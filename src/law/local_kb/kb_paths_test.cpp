// The path gate: what a relative path may name, how a text file is read,
// and writes that never lose the old version.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "law/local_kb/entry_write.h"
#include "law/local_kb/kb_paths.h"
#include "law/local_kb/local_kb_test_support.h"

namespace qm::local_kb {
namespace {

namespace fs = std::filesystem;
using testing::read_all;

// A real folder tree in a temporary directory, with one entry for each way a path can be accepted
// or refused. The `outside_` folder sits beside the root, so "../outside/secret.md" names a file
// that exists and a refusal cannot be mistaken for a missing file.
class KbPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = home_.path() / "kb";
        outside_ = home_.path() / "outside";
        auto put = [&](const std::string& rel, const std::string& text) { qm::testing::write_file(root_ / rel, text); };
        put("wiki/topics/a.md", "甲");
        put("wiki/topics/B.MD", "乙");
        put("notes.txt", "t");
        put("noext", "n");
        put("con.md", "device-like name");
        put("a:b.md", "colon");
        put("con1.md", "c1");
        // Near misses of the excluded names: "Dist" differs in case and "archives" by one letter,
        // and both must stay readable. "Dist" and "dist" are separate folders, which needs a
        // case-sensitive file system.
        put("Dist/x.md", "not excluded");
        put("archives/x.md", "not excluded");
        put("dist/x.md", "excluded");
        put(".git/x.md", "excluded");
        put("00_ARCHIVE/x.md", "excluded");
        // This file and the next sit on either side of the size limit, one byte apart.
        put("exact.md", std::string(kKbMaxFileBytes, 'a'));
        put("big.md", std::string(kKbMaxFileBytes + 1, 'a'));
        // Three plain characters and two bytes that are not valid UTF-8; the name, type and size
        // are all acceptable, so only the encoding can fail.
        put("bad.md", std::string("ok \xff\xfe", 5));
        // A folder with a file's extension, so that the name alone does not make it readable.
        fs::create_directories(root_ / "folder.md");
        qm::testing::write_file(outside_ / "secret.md", "outside");
        // Three kinds of link: to a folder outside the root, to a good file inside it, and to a
        // target that does not exist.
        fs::create_symlink(outside_, root_ / "out");
        fs::create_symlink(root_ / "wiki/topics/a.md", root_ / "link.md");
        fs::create_symlink(root_ / "missing-target.md", root_ / "dangling.md");
        // Taken after the files are written, because fs::canonical fails on a path that does not
        // exist. Results are compared with this form, as the temporary directory may itself be
        // reached through a link.
        canonical_root_ = fs::canonical(root_);
    }

    qm::testing::TempDir home_;
    fs::path root_, outside_, canonical_root_;
};

// Each row states both answers, because the gate and the reader differ: "dist/x.md" and "link.md"
// resolve, yet the reader refuses them.
TEST_F(KbPathsTest, EveryPathFormResolvesOrIsRefusedAndReadsWithItsCode) {
    struct Case {
        std::string relative;
        std::optional<std::string> resolves_to;  // below the canonical root; none: refused
        std::string read;                        // the text read, or the code
    };
    // Strings with a NUL inside give their length, or they would end at it: "wiki/a", the NUL and
    // "b.md" make 11 bytes. The bytes C2 85 are the control character U+0085.
    // "wiki/../wiki/topics/a.md" would land inside the root and is still refused, since ".." is
    // not accepted in any position.
    const std::vector<Case> cases = {
        {"wiki/topics/a.md", "wiki/topics/a.md", "甲"},
        {"  wiki/topics/a.md \t", "wiki/topics/a.md", "甲"},
        {"wiki/./topics//a.md", "wiki/topics/a.md", "甲"},
        {"wiki\\topics\\a.md", "wiki/topics/a.md", "甲"},
        {"wiki/topics/B.MD", "wiki/topics/B.MD", "乙"},
        {"", std::nullopt, "kb_path_unsafe"},
        {"   ", std::nullopt, "kb_path_unsafe"},
        {"/etc/passwd", std::nullopt, "kb_path_unsafe"},
        {"\\wiki\\topics\\a.md", std::nullopt, "kb_path_unsafe"},
        {"..", std::nullopt, "kb_path_unsafe"},
        {"../outside/secret.md", std::nullopt, "kb_path_unsafe"},
        {"wiki/../../outside/secret.md", std::nullopt, "kb_path_unsafe"},
        {"wiki/../wiki/topics/a.md", std::nullopt, "kb_path_unsafe"},
        {std::string("wiki/a\x01.md"), std::nullopt, "kb_path_unsafe"},
        {std::string("wiki/a\0b.md", 11), std::nullopt, "kb_path_unsafe"},
        {std::string("wiki/\xc2\x85.md"), std::nullopt, "kb_path_unsafe"},
        {std::string("wiki/\xff.md"), std::nullopt, "kb_path_unsafe"},
        // Names only Windows refuses are ordinary files here.
        {"con.md", "con.md", "device-like name"},
        {"a:b.md", "a:b.md", "colon"},
        {"con1.md", "con1.md", "c1"},
        {"C:\\new.md", "C:/new.md", "not_found"},
        {"Aux/name./x?.md", "Aux/name./x?.md", "not_found"},
        // A link leading out of the root, through a folder or as the file.
        {"out/secret.md", std::nullopt, "kb_path_unsafe"},
        {"out/new.md", std::nullopt, "kb_path_unsafe"},
        {"dangling.md", std::nullopt, "kb_path_unsafe"},
        {"link.md", "link.md", "kb_path_unsafe"},
        {"new/folder/x.md", "new/folder/x.md", "not_found"},
        {"folder.md", "folder.md", "not_found"},
        {"notes.txt", "notes.txt", "unsupported"},
        {"noext", "noext", "unsupported"},
        {"big.md", "big.md", "too_big"},
        {"bad.md", "bad.md", "io_error"},
        {"dist/x.md", "dist/x.md", "kb_path_unsafe"},
        {".git/x.md", ".git/x.md", "kb_path_unsafe"},
        {"00_ARCHIVE/x.md", "00_ARCHIVE/x.md", "kb_path_unsafe"},
        {"Dist/x.md", "Dist/x.md", "not excluded"},
        {"archives/x.md", "archives/x.md", "not excluded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("path: " + c.relative);
        const auto resolved = resolve_kb_relative_path(root_, c.relative);
        if (c.resolves_to) {
            ASSERT_TRUE(resolved.has_value()) << resolved.error().text();
            // For "link.md" this expects the link's own name, not "wiki/topics/a.md"; the reader
            // relies on that to notice the link.
            EXPECT_EQ(*resolved, canonical_root_ / *c.resolves_to);
        } else {
            ASSERT_FALSE(resolved.has_value());
            EXPECT_EQ(resolved.error().kind, LocalKbError::Kind::PathEscape);
            // The message repeats the text as given, surrounding spaces included.
            EXPECT_EQ(resolved.error().text(), "路径越界(疑似攻击):" + c.relative);
        }
        const auto read = read_kb_text_file(root_, c.relative);
        // Text and code share one column, so a failure that came back as text, or the reverse,
        // would show as a mismatch.
        EXPECT_EQ(read ? read->text : read.error(), c.read);
        // The coded reader fails alike, its kind answering the same word.
        const auto coded = read_kb_text_file_coded(root_, c.relative);
        EXPECT_EQ(coded ? coded->text : std::string(kb_read_failure_code(coded.error())), c.read);
    }
    // The limit is inclusive: exactly kKbMaxFileBytes is read, and the row for "big.md" covers one
    // byte more.
    const auto exact = read_kb_text_file(root_, "exact.md");
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->text.size(), kKbMaxFileBytes);
    // The reader returns the cleaned relative path and the path below the canonical root, not the
    // caller's spelling.
    const auto spaced = read_kb_text_file(root_, " wiki\\topics\\a.md ");
    ASSERT_TRUE(spaced.has_value());
    EXPECT_EQ(spaced->relative_path, "wiki/topics/a.md");
    EXPECT_EQ(spaced->path, canonical_root_ / "wiki/topics/a.md");
}

// The gate tells a missing root apart from an escape, while the reader folds both into one code.
TEST_F(KbPathsTest, MissingRootIsRootMissingAndUnsafeThroughTheReader) {
    const fs::path gone = home_.path() / "gone";
    const auto resolved = resolve_kb_relative_path(gone, "a.md");
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().text(), "KB 路径不存在:" + gone.string());
    EXPECT_EQ(read_kb_text_file(gone, "a.md").error(), "kb_path_unsafe");
    EXPECT_EQ(resolve_kb_path_canonical(gone, "x").error().kind, LocalKbError::Kind::RootNotFound);
}

TEST_F(KbPathsTest, FolderChainsAreMadeOneByOneAndNeverPassALinkOrFile) {
    const auto made = resolve_kb_path_canonical(root_, "00_ARCHIVE/已删除/x");
    ASSERT_TRUE(made.has_value()) << made.error().text();
    EXPECT_EQ(*made, canonical_root_ / "00_ARCHIVE/已删除/x");
    EXPECT_TRUE(fs::is_directory(*made));
    // No segment means nothing to create, and the root itself is answered.
    EXPECT_EQ(*resolve_kb_path_canonical(root_, ""), canonical_root_);
    // In order: a link to a folder, a link to a file, a regular file used as a folder, and a ".."
    // segment. The last one is refused only after "a" has been made.
    for (std::string_view refused : {"out/x", "link.md/x", "notes.txt/x", "a/../b"}) {
        const auto r = resolve_kb_path_canonical(root_, refused);
        ASSERT_FALSE(r.has_value()) << refused;
        EXPECT_EQ(r.error().text(), "路径越界(疑似攻击):" + std::string(refused));
    }
    // Shows that the chain stopped at the link: a folder made through "out" would have appeared
    // here.
    EXPECT_FALSE(fs::exists(outside_ / "x"));
}

TEST(KbPathText, NormalisingExclusionExtensionsAndWhitespace) {
    EXPECT_EQ(normalize_kb_relative_path("  wiki\\topics/./a//b.md \t"), "wiki/topics/a/b.md");
    // ".." stays in the text; folding it away here would hide it from the gate.
    EXPECT_EQ(normalize_kb_relative_path("a/../b.md"), "a/../b.md");
    // Backslashes count as separators, so the folder name is found as a segment of its own.
    EXPECT_TRUE(kb_path_is_excluded("x\\node_modules\\y.md"));
    // Exclusion keeps letter case, while the archive check below ignores it; both need the whole
    // segment to match.
    EXPECT_FALSE(kb_path_is_excluded("Node_Modules/y.md"));
    EXPECT_TRUE(kb_path_names_archive("wiki/00_archive/x.md"));
    EXPECT_FALSE(kb_path_names_archive("wiki/00_ARCHIVES/x.md"));
    EXPECT_TRUE(has_md_extension("MD"));
    EXPECT_FALSE(has_md_extension("markdown"));
    EXPECT_FALSE(has_md_extension(std::nullopt));
    // The leading wide space and the last space vanish, and the tab with newline and the double
    // space each become one space.
    EXPECT_EQ(collapse_whitespace("\u3000 甲\t\n乙  丙 "), "甲 乙 丙");
    // This root does not exist, so it is used as spelled. The path is not below it and comes back
    // whole, with its backslash turned.
    EXPECT_EQ(kb_relative_path_of("/no/such/root", "/else/where\\x.md"), "/else/where/x.md");
}

TEST_F(KbPathsTest, RelativePathOfAPathInsideAndOutside) {
    // The root is passed as spelled but the path in canonical form; the function resolves the root
    // before comparing.
    EXPECT_EQ(kb_relative_path_of(root_, canonical_root_ / "wiki/topics/a.md"), "wiki/topics/a.md");
    EXPECT_EQ(kb_relative_path_of(root_, outside_ / "secret.md"), (outside_ / "secret.md").generic_string());
}

// One file goes through creation, a refused overwrite and a real one, each step relying on the
// content the step before left.
TEST_F(KbPathsTest, WritesCreateOrReplaceWithTheOldVersionInATrashBatch) {
    const auto created = write_kb_text_file(root_, "wiki\\new\\n.md", "一", false);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    EXPECT_EQ(created->relative_path, "wiki/new/n.md");
    EXPECT_FALSE(created->overwritten);
    EXPECT_FALSE(created->trash_batch.has_value());
    // Counted in bytes: the single character takes three in UTF-8.
    EXPECT_EQ(created->bytes, 3u);
    EXPECT_EQ(read_all(root_ / "wiki/new/n.md"), "一");

    const auto refused = write_kb_text_file(root_, "wiki/new/n.md", "二", false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "wiki/new/n.md 已存在;要替换请显式传 overwrite=true");
    EXPECT_EQ(read_all(root_ / "wiki/new/n.md"), "一");

    // Until the new text takes the name, the entry holds its old text whole
    // and the batch already holds a copy.
    std::string seen_at_rename;
    // Starts false, so the test also fails if the hook does not run or finds no batch.
    bool batch_had_copy = false;
    // The hook runs in the moment before the rename, where the order can be observed: the old text
    // must still be in place and its copy already in the batch.
    const auto replaced = write_kb_text_file(root_, "wiki/new/n.md", "二二", true, [&] {
        seen_at_rename = read_all(root_ / "wiki/new/n.md");
        for (const auto& batch : fs::directory_iterator(root_ / "00_ARCHIVE/已删除"))
            batch_had_copy = read_all(batch.path() / "wiki/new/n.md") == "一";
    });
    ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
    EXPECT_EQ(seen_at_rename, "一");
    EXPECT_TRUE(batch_had_copy);
    EXPECT_TRUE(replaced->overwritten);
    ASSERT_TRUE(replaced->trash_batch.has_value());
    EXPECT_EQ(read_all(root_ / "wiki/new/n.md"), "二二");
    // The returned id is the name of the batch folder, and the copy keeps its relative path below
    // it.
    const fs::path batch = root_ / "00_ARCHIVE/已删除" / *replaced->trash_batch;
    EXPECT_EQ(read_all(batch / "wiki/new/n.md"), "一");
    const auto index = read_trash_index(batch);
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->source, "ai");
    EXPECT_EQ(index->reason, "overwritten");
    ASSERT_EQ(index->items.size(), 1u);
    EXPECT_EQ(index->items[0].relative, "wiki/new/n.md");
    // No temporary file is left beside the entry.
    std::vector<std::string> names;
    // Lists the folder rather than testing one name, as a left-over temporary file could have any
    // name.
    for (const auto& e : fs::directory_iterator(root_ / "wiki/new")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"n.md"});
}

// Overwrite is set in the rows about paths, so that a refusal comes from the rule under test and
// not from the missing flag.
TEST_F(KbPathsTest, WritesRefusedBeforeAnythingChanges) {
    struct Case {
        std::string relative, text;
        bool overwrite;
        std::string error;
    };
    const std::string archive_text = " 在 00_ARCHIVE 里：「最近删除」与备份区不能被移动、覆盖或再删除";
    // The stash reads the old file, and reading a pipe with no writer would hang; this row checks
    // that the refusal comes first.
    ASSERT_EQ(::mkfifo((root_ / "pipe.md").c_str(), 0644), 0);
    // The last two rows name files that do not exist, so only the text itself can be the reason
    // for refusing.
    const std::vector<Case> cases = {
        {"wiki/00_archive/x.md", "x", true, "wiki/00_archive/x.md" + archive_text},
        {"00_ARCHIVE/x.md", "x", true, "00_ARCHIVE/x.md" + archive_text},
        {"folder.md", "x", true, "folder.md 是目录,不能当文件写"},
        {"link.md", "x", true, "link.md 不是普通文件,不能覆盖"},
        {"pipe.md", "x", true, "pipe.md 不是普通文件,不能覆盖"},
        {"../x.md", "x", true, "路径越界(疑似攻击):../x.md"},
        {"out/secret.md", "x", true, "路径越界(疑似攻击):out/secret.md"},
        {"nul.md", std::string("a\0b", 3), false, "文件疑似二进制(含 NUL):nul.md"},
        {"big2.md", std::string(kKbMaxFileBytes + 1, 'a'), false,
         "文件过大(上限 5MB):big2.md = " + std::to_string(kKbMaxFileBytes + 1) + " bytes"},
    };
    for (const auto& c : cases) {
        const auto r = write_kb_text_file(root_, c.relative, c.text, c.overwrite);
        ASSERT_FALSE(r.has_value()) << c.relative;
        EXPECT_EQ(r.error().text(), c.error);
    }
    // An archive reached through a link is still the archive.
    fs::create_directories(root_ / "00_ARCHIVE/已删除");
    // The name "shelf" passes the check on spelling, so only the check on the resolved location
    // can refuse it.
    fs::create_symlink(root_ / "00_ARCHIVE", root_ / "shelf");
    EXPECT_EQ(write_kb_text_file(root_, "shelf/y.md", "y", false).error().text(), "shelf/y.md" + archive_text);
    EXPECT_EQ(read_all(outside_ / "secret.md"), "outside");
    EXPECT_EQ(read_all(root_ / "wiki/topics/a.md"), "甲");
    EXPECT_FALSE(fs::exists(root_ / "00_ARCHIVE/y.md"));
    // No batch may be left behind by any refused write; one made in the loop above would still be
    // in this folder.
    EXPECT_TRUE(fs::is_empty(root_ / "00_ARCHIVE/已删除"));
}

// Calls the lower function directly, as write_kb_text_file would see the existing file and answer
// before reaching it. Writing the file first stands for another writer that got there between
// check and create.
TEST_F(KbPathsTest, ANewFileNeverReplacesOneThatAppearedMeanwhile) {
    const fs::path target = canonical_root_ / "wiki/race.md";
    qm::testing::write_file(target, "the other writer");
    const auto r = write_new_kb_file(target, "mine");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, core::IoErrorKind::AlreadyExists);
    EXPECT_EQ(read_all(target), "the other writer");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // "topics" comes from the fixture; any third name would be a temporary file left by the failed
    // write.
    EXPECT_EQ(names, (std::vector<std::string>{"race.md", "topics"}));
    // A bare file name has an empty parent path and is refused before anything is written to the
    // working directory.
    EXPECT_EQ(write_new_kb_file("orphan.md", "x").error().text(), "目标没有父目录");
}

}  // namespace
}  // namespace qm::local_kb
