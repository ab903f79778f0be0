/*
 * Runs the clue loader over a temporary knowledge base that holds acceptable files next to ones it
 * must refuse. A table pairs each path with the expected title, or with none for a refusal, and
 * with the research-note flag. The files must exist before the loop, so that a refusal comes from
 * the rule under test and not from a missing file.
 */
#include "tools/legal_research/kb_clues.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/fs_test_support.h"

namespace qm::legal_research {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
    // Creates the parent folders first, since opening an output stream does not create them.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(KbClues, OnlyMarkdownCardsNotesAndConfirmedResearchNotesAreOffered) {
    qm::testing::TempDir dir;
    const fs::path root = dir.path() / "kb";
    // The heading differs from the front-matter title on purpose, to show which of the two wins.
    write(root / "wiki/topics/违约金.md", "---\ntitle: \"违约金的调整\"\n---\n# 别的标题\n");
    write(root / "wiki/sources/来源.MD", "# 来源卡标题\n");
    write(root / "raw/notes/[研究笔记]违约.md", "---\nlawyer_verified: yes\n---\n# 笔记\n");
    write(root / "raw/notes/已确认.md", "---\nmaterial_kind: research_note\nlawyer_verified: true\n---\n# 已确认笔记\n");
    // The block never closes, so its title must be ignored and the heading used.
    write(root / "raw/notes/未闭合.md", "---\ntitle: 不算\n# 首个标题\n");
    // The explicit length keeps the NUL byte in the string; without it the text would end at the
    // first one.
    write(root / "raw/notes/空字节.md", std::string("# 标题\0", 10));
    write(root / "wiki/drafts/x.md", "# x\n");
    write(root / "wiki/topics/x.txt", "# x\n");
    // A folder with a Markdown name passes the extension check and must fail the regular-file
    // check.
    fs::create_directories(root / "wiki/topics/目录.md");
    write(dir.path() / "outside.md", "# 外面\n");
    fs::create_symlink(dir.path() / "outside.md", root / "wiki/topics/链接.md");

    struct Case {
        const char* path;
        std::optional<std::string> title;
        bool note = false;
    };
    const Case cases[] = {
        {"wiki/topics/违约金.md", "违约金的调整"},
        {"wiki\\topics\\.\\违约金.md", "违约金的调整"},
        {"wiki/sources/来源.MD", "来源卡标题"},
        {"raw/notes/[研究笔记]违约.md", std::nullopt},
        {"raw/notes/已确认.md", "已确认笔记", true},
        {"raw/notes/未闭合.md", "首个标题"},
        {"raw/notes/空字节.md", std::nullopt},
        {"wiki/drafts/x.md", std::nullopt},
        {"notes/x.md", std::nullopt},
        {"wiki/topics/x.txt", std::nullopt},
        {"wiki/topics/目录.md", std::nullopt},
        {"wiki/topics/链接.md", std::nullopt},
        {"wiki/topics/../../../outside.md", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto clue = load_kb_research_clue(root, c.path);
        EXPECT_EQ(clue ? std::optional<std::string>(clue->title) : std::nullopt, c.title) << c.path;
        if (clue) {
            EXPECT_EQ(clue->is_research_note, c.note) << c.path;
        }
    }
    // The clue carries the normalised path with forward slashes, not the spelling it was asked
    // for.
    EXPECT_EQ(load_kb_research_clue(root, "wiki\\topics\\违约金.md")->relative_path, "wiki/topics/违约金.md");
}

}  // namespace
}  // namespace qm::legal_research
