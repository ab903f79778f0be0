// The curation writes end to end through their commands: only the named
// header keys change (every other byte stays), the refusal codes, the path
// rule, a change made between read and rename, and a writer killed after
// its temporary file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/core/utf8.h"
#include "law/local_kb/card_header.h"
#include "law/local_kb/entry_write.h"
#include "law/local_kb/local_kb_test_support.h"

namespace qm::local_kb {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::KbCommands;
using testing::read_all;

// Holds what a parse-and-rewrite of the header would disturb: a byte order mark, CR LF line ends,
// comment lines, quoted and unquoted values, a block list and an empty string. Tests compare whole
// files against it, so a change to one of these bytes shows.
const std::string kArticle =
    "\xEF\xBB\xBF---\r\n"
    "# 抓取时写入，勿手改\r\n"
    "title: \"合同解除的通知\"\r\n"
    "source_label: 参考观点\r\n"
    "material_kind: web_article\r\n"
    "# 整理状态由卷宗台维护\r\n"
    "wiki_status: pending_review\r\n"
    "issue_topics:\r\n"
    "  - 合同\r\n"
    "url: \"\"\r\n"
    "---\r\n"
    "\r\n"
    "正文第一段。\r\n";

// Uses plain LF line ends and has no verified_at line, so confirming it must both change one value
// and add a key.
const std::string kNote =
    "---\n"
    "material_kind: research_note\n"
    "# 律师核对后改\n"
    "title: 违约金调整\n"
    "lawyer_verified: false\n"
    "source_label: 研究笔记\n"
    "---\n"
    "结论与依据。\n";

// Replaces the first match. A missing pattern fails the expectation, and the replace then throws
// out_of_range, so a stale pattern cannot pass as an unchanged text.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// Gives each test its own temporary folder with an empty base in it, and runs commands against
// that base through commands_.
class CurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = home_.path() / "kb";
        fs::create_directories(root_);
        testing::configure_kb_root(root_.string());
    }
    // Writes an entry below the base and returns its full path. SetUp makes just the root, so
    // folders such as raw/notes are left to write_file.
    fs::path note(std::string_view rel, const std::string& text) {
        const fs::path p = root_ / rel;
        qm::testing::write_file(p, text);
        return p;
    }
    qm::testing::TempDir home_;
    fs::path root_;
    KbCommands commands_;
};

TEST_F(CurationTest, SkipAndUnskipChangeOnlyWikiStatusKeepingBomCrLfCommentsAndOrder) {
    const fs::path p = note("raw/notes/a.md", kArticle);
    ASSERT_EQ(commands_.code("set_v5_kb_entry_skipped", {{"relativePath", "raw/notes/a.md"}, {"skipped", true}}), "<ok>");
    // The expected file is the original with one line exchanged, so equality also proves that the
    // mark, line ends, comments and key order stayed.
    const std::string skipped = replaced(kArticle, "wiki_status: pending_review\r\n", "wiki_status: skipped\r\n");
    EXPECT_EQ(read_all(p), skipped);
    // Skipping again is not offered; unskipping puts the status back.
    EXPECT_EQ(commands_.code("set_v5_kb_entry_skipped", {{"relativePath", "raw/notes/a.md"}, {"skipped", true}}),
              "not_pending");
    ASSERT_EQ(commands_.code("set_v5_kb_entry_skipped", {{"relativePath", "raw/notes/a.md"}, {"skipped", false}}), "<ok>");
    // After skip and unskip the file equals the starting text byte for byte.
    EXPECT_EQ(read_all(p), kArticle);
}

TEST_F(CurationTest, VerifyKeepsTheFirstTimeAndUnverifyRemovesIt) {
    const fs::path p = note("raw/notes/[研究笔记]违约金.md", kNote);
    const Json args = {{"relativePath", "raw/notes/[研究笔记]违约金.md"}, {"verified", true}};
    const auto first = commands_.call("set_v5_kb_note_verified", args);
    ASSERT_TRUE(first.ok()) << first.error()->text();
    // The time comes from the clock inside the command, so the test takes it from the reply and
    // then expects the same text in the file.
    const std::string at = (*first.json())["verifiedAt"].get<std::string>();
    std::string expected = replaced(kNote, "lawyer_verified: false\n", "lawyer_verified: true\n");
    // The last "---" line is the closing fence, so the new key is expected directly above it,
    // after source_label. A forward search would find the opening fence at offset 0.
    expected.insert(expected.rfind("---\n"), "verified_at: " + at + "\n");
    EXPECT_EQ(read_all(p), expected);
    // A second confirmation must succeed and report the first time, not a new one.
    const auto again = commands_.call("set_v5_kb_note_verified", args);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again.json())["verifiedAt"], at);
    const auto off = commands_.call("set_v5_kb_note_verified", {{"relativePath", args["relativePath"]}, {"verified", false}});
    ASSERT_TRUE(off.ok());
    // Comparing the whole object shows that verifiedAt is absent, not null or empty.
    EXPECT_EQ(*off.json(), (Json{{"verified", false}}));
    EXPECT_EQ(read_all(p), kNote);
}

TEST_F(CurationTest, RefusalCodesLeaveTheFilesAlone) {
    // The pattern ends in "\r" so that it matches the whole value up to its line end; the header
    // then reads "wiki_status: carded".
    const std::string carded = replaced(kArticle, "pending_review\r", "carded\r");
    note("raw/notes/carded.md", carded);
    note("raw/notes/web.md", kArticle);
    note("raw/notes/bare.md", "没有卡头的笔记\n");
    // Each row is a refusal with its own cause: an entry already carded, an entry that is no
    // research note, a file without a header and a file that does not exist. The file without a
    // header answers not_pending, the same as a wrong status.
    struct Case {
        const char* command;
        const char* path;
        bool flag;
        const char* code;
    } cases[] = {
        {"set_v5_kb_entry_skipped", "raw/notes/carded.md", true, "not_pending"},
        {"set_v5_kb_note_verified", "raw/notes/web.md", true, "not_research_note"},
        {"set_v5_kb_entry_skipped", "raw/notes/bare.md", true, "not_pending"},
        {"set_v5_kb_entry_skipped", "raw/notes/missing.md", true, "not_found"},
    };
    for (const auto& c : cases) {
        // The two commands name their flag differently, so the key follows the command.
        const std::string key = std::string(c.command) == "set_v5_kb_entry_skipped" ? "skipped" : "verified";
        EXPECT_EQ(commands_.code(c.command, {{"relativePath", c.path}, {key, c.flag}}), c.code) << c.path;
    }
    EXPECT_EQ(read_all(root_ / "raw/notes/carded.md"), carded);
    EXPECT_EQ(read_all(root_ / "raw/notes/web.md"), kArticle);
    // Without a configured base nothing is looked at.
    testing::configure_kb_root(std::nullopt);
    EXPECT_EQ(commands_.code("set_v5_kb_entry_skipped", {{"relativePath", "raw/notes/web.md"}, {"skipped", true}}),
              "kb_not_configured");
    EXPECT_EQ(commands_.code("set_v5_kb_note_verified", {{"relativePath", "raw/notes/web.md"}, {"verified", true}}),
              "kb_not_configured");
    EXPECT_EQ(read_all(root_ / "raw/notes/web.md"), kArticle);
}

TEST_F(CurationTest, RelativePathsFollowTheLinuxRule) {
    // "\" reads as "/"; names Windows refuses are ordinary here.
    for (const char* rel : {"raw/notes/a.md", "con.md", "a:b.md", "x./n.md"}) note(rel, kArticle);
    // The path is a std::string because one row has a NUL inside; its length of 13 is given
    // explicitly, as a C string would end at "raw/no". The last row points at a file that the
    // first row has already skipped, so kb_path_unsafe there, and not not_pending, shows that the
    // path is refused before the status is read.
    struct Case {
        std::string path;
        std::string code;
        const char* changed;  // the file the call must change
    } cases[] = {
        {"raw\\notes\\a.md", "<ok>", "raw/notes/a.md"},
        {"con.md", "<ok>", "con.md"},
        {"a:b.md", "<ok>", "a:b.md"},
        {"x./n.md", "<ok>", "x./n.md"},
        {"", "kb_path_unsafe", nullptr},
        {"   ", "kb_path_unsafe", nullptr},
        {"/abs/a.md", "kb_path_unsafe", nullptr},
        {std::string("raw/no\0tes.md", 13), "kb_path_unsafe", nullptr},
        {"raw/\x07.md", "kb_path_unsafe", nullptr},
        {"../a.md", "kb_path_unsafe", nullptr},
        {"raw/notes/../notes/a.md", "kb_path_unsafe", nullptr},
    };
    for (const auto& c : cases) {
        // debug_quoted makes control bytes in a failing path readable.
        EXPECT_EQ(commands_.code("set_v5_kb_entry_skipped", {{"relativePath", c.path}, {"skipped", true}}), c.code)
            << core::debug_quoted(c.path);
        if (c.changed) {
            EXPECT_NE(read_all(root_ / c.changed).find("wiki_status: skipped"), std::string::npos) << c.changed;
        }
    }
}

TEST_F(CurationTest, CommitOfAnyPreviewIsNotFoundAndWritesNothing) {
    for (const char* id : {"", "  ", "0f1e2d3c-0000-4000-8000-000000000000", "../../x"})
        EXPECT_EQ(commands_.code("commit_v5_kb_card", {{"previewId", id}}), "not_found") << id;
    // SetUp left the base empty, so a single file or folder in it would come from the commit.
    EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(CurationTest, AChangeBetweenReadAndRenameIsChangedExternallyAndLeftAlone) {
    const fs::path p = note("raw/notes/a.md", kArticle);
    const std::string theirs = kArticle + "律师刚加的一行。\r\n";
    // Calls the function below the command because its last argument is a hook, run between the
    // read and the rename. Here it plays another program saving the same note.
    auto r = set_entry_wiki_skipped(root_, "raw/notes/a.md", true,
                                    [&](const fs::path& target) { qm::testing::write_file(target, theirs); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "changed_externally");
    // The other program's added line must survive; a rename here would have lost it.
    EXPECT_EQ(read_all(p), theirs);
    // The folder may hold nothing but the note, so the temporary file was removed on refusal.
    for (const auto& e : fs::directory_iterator(p.parent_path()))
        EXPECT_EQ(e.path().filename(), "a.md") << "left behind: " << e.path();
}

TEST_F(CurationTest, HeaderEditFailuresCarryTheirKindAndAnswerTheirWord) {
    using F = CardEditFailure;
    const fs::path p = note("raw/notes/a.md", kArticle);
    const std::vector<CardHeaderEdit> skip = {CardHeaderEdit::set("wiki_status", "skipped")};
    EXPECT_EQ(apply_card_header_edits("正文，没有头。\n", skip, {"wiki_status"}).error(), F::NoHeader);
    // The edit sets wiki_status while the list names just title, so an edit outside the listed
    // keys is an Internal failure.
    EXPECT_EQ(apply_card_header_edits(kArticle, skip, {"title"}).error(), F::Internal);
    // The new text adds a line after the header, which a header edit may not do. This runs before
    // the race below, while the file on disk still equals kArticle.
    EXPECT_EQ(write_card_header_edits(p, kArticle, kArticle + "多一行。\r\n").error(), F::BodyChanged);
    const std::string next = replaced(kArticle, "pending_review\r", "skipped\r");
    auto raced = rewrite_kb_file_atomically(p, kArticle, next,
                                            [&](const fs::path& target) { qm::testing::write_file(target, "别人的\n"); });
    EXPECT_EQ(raced.error(), F::ChangedExternally);
    // The folder does not exist, so the write cannot begin and the failure is IoError.
    EXPECT_EQ(rewrite_kb_file_atomically(root_ / "raw/无此目录/a.md", kArticle, next).error(), F::IoError);
    EXPECT_EQ(read_all(p), "别人的\n");

    // Pins the word for each failure kind, since these words reach callers as answer codes.
    const std::pair<F, std::string_view> words[] = {
        {F::Internal, "internal"},   {F::NoHeader, "no_header"},
        {F::BodyChanged, "body_changed"}, {F::IoError, "io_error"},
        {F::ChangedExternally, "changed_externally"},
    };
    for (const auto& [failure, word] : words) EXPECT_EQ(card_edit_code(failure), word);
}

TEST_F(CurationTest, AWriterKilledAfterItsTemporaryFileLeavesTheNoteWhole) {
    const fs::path p = note("raw/notes/a.md", kArticle);
    const std::string next = replaced(kArticle, "pending_review\r", "skipped\r");
    // A real child process is needed: SIGKILL cannot be caught, so no destructor or cleanup in the
    // child can tidy up after the hook fires.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)rewrite_kb_file_atomically(p, kArticle, next, [](const fs::path&) { ::raise(SIGKILL); });
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child reaches _exit only if the hook did not run, and that normal exit fails this check.
    // So a pass means the kill came at the intended moment.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(read_all(p), kArticle);
    // After the restart the same edit goes through on the whole note.
    ASSERT_EQ(commands_.code("set_v5_kb_entry_skipped", {{"relativePath", "raw/notes/a.md"}, {"skipped", true}}), "<ok>");
}

}  // namespace
}  // namespace qm::local_kb
