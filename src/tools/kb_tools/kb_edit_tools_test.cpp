/*
 * Runs the editing, raw-material, tidying and article-note code against a real knowledge base in a
 * temporary directory, and compares reply texts, file contents and the number of trash batches.
 * `KbEditTools` builds the base and reaches the tools by name through their public `call`;
 * `KbMaterial` adds the raw-material tool on top. A folder beside the root shows whether a write
 * escaped. Steps inside a test build on one another, since batches and files accumulate until the
 * fixture is torn down.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tools/kb_tools/kb_edit_tools.h"
#include "tools/kb_tools/kb_web_capture.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/db/db_test_support.h"

namespace qm::kb_tools {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Each test gets a fresh directory with one note, raw/notes/a.md, whose text later checks use to
// tell whether a refused call changed anything.
class KbEditTools : public ::testing::Test {
protected:
    void SetUp() override {
        // The root is a subfolder of the temporary directory, so `outside` is beyond the base and
        // still cleaned up with it.
        root_ = dir_.path() / "kb";
        fs::create_directories(root_ / "raw" / "notes");
        fs::create_directories(root_ / "00_ARCHIVE");
        fs::create_directories(dir_.path() / "outside");
        write("raw/notes/a.md", "旧正文\n");
        // The tools keep the address of `clock_`, not a copy. The network settings stay at their
        // defaults because the editing tools do not use them.
        tools_ = kb_editing_tools(KbToolEnv{true, root_, &clock_});
    }

    // A failed ASSERT leaves just this helper, not the calling test, which goes on with the
    // failure recorded.
    void write(const std::string& relative, const std::string& text) {
        fs::create_directories((root_ / relative).parent_path());
        ASSERT_TRUE(core::atomic_replace_file(root_ / relative, text));
    }
    std::string read(const std::string& relative) { return core::read_file(root_ / relative).value_or("<missing>"); }

    // An unknown name records a failure and yields an error value, so the test can continue
    // without a null tool.
    host_tools::ToolResult<host_tools::ToolOutput> call(std::string_view tool, Json args) {
        for (const auto& t : tools_) {
            if (t->name() == tool) return t->call(args, {});
        }
        ADD_FAILURE() << "no tool " << tool;
        return std::unexpected(host_tools::HostToolError::internal("no tool"));
    }
    // Folds success and failure into one string, which lets a single comparison check both. An
    // unexpected error shows up behind "ERR ".
    std::string text_of(std::string_view tool, Json args) {
        auto out = call(tool, std::move(args));
        return out ? out->content : "ERR " + out.error().text();
    }
    // The area does not exist until something is trashed, so a missing folder means zero. One
    // entry is one batch, however many files it holds.
    size_t trash_batches() {
        const fs::path area = root_ / "00_ARCHIVE" / "已删除";
        if (!fs::exists(area)) return 0;
        return static_cast<size_t>(std::distance(fs::directory_iterator(area), fs::directory_iterator()));
    }

    testing::TempDir dir_;
    core::ManualClock clock_;
    fs::path root_;
    // Declared after `clock_` and so destroyed before it, which keeps the tools' clock pointer
    // valid for their whole life.
    host_tools::ToolSet tools_;
};

TEST_F(KbEditTools, GateComesBeforeArguments) {
    // Two sets, one with the switch off and one without a root. Both come from the same factory,
    // so equal indexes mean the same tool.
    const auto off = kb_editing_tools(KbToolEnv{false, root_, &clock_});
    const auto none = kb_editing_tools(KbToolEnv{true, std::nullopt, &clock_});
    for (size_t i = 0; i < off.size(); ++i) {
        // Empty arguments lack every required field, so getting the settings text shows that the
        // gate ran first.
        auto a = off[i]->call(Json::object(), {});
        ASSERT_FALSE(a);
        EXPECT_TRUE(a.error().text().find("内置 AI 知识库维护已被用户关闭") != std::string::npos) << a.error().text();
        auto b = none[i]->call(Json::object(), {});
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error().text(), "内部错误:本地知识库未启用，无法编辑");
    }
}

TEST_F(KbEditTools, RefusalsWithTheirTexts) {
    // Two links with different aims: `leak` leads out of the base, while `arch_link` leads into
    // the archive under a name that does not give it away.
    fs::create_directory_symlink(dir_.path() / "outside", root_ / "leak");
    fs::create_directory_symlink(root_ / "00_ARCHIVE", root_ / "arch_link");
    fs::create_directories(root_ / "raw" / "dir");
    // One byte over 5 × 1024 × 1024 = 5,242,880, the size that `WritesKeepTheOldVersionInTheTrash`
    // shows to be accepted.
    const std::string big(5'242'881, 'x');
    struct Case {
        std::string tool;
        Json args;
        std::string text;  // expected to appear in the error text
    };
    // Less obvious rows: overwrite sent as the text "true" counts as not set; {" ", "", 3} leaves
    // no usable source; a bare string is not a list of sources. The NUL rows pass an explicit
    // length of 3, because a plain literal would end at the zero byte.
    const std::vector<Case> cases = {
        {"write_kb_file", {{"content_md", "x"}}, "参数错误:缺必填字段:relative_path"},
        {"write_kb_file", {{"relative_path", "n.md"}, {"content_md", "  "}}, "参数错误:缺必填字段:content_md"},
        {"write_kb_file", {{"relative_path", "raw/notes/a.md"}, {"content_md", "新"}},
         "本地 KB 错误:raw/notes/a.md 已存在;要替换请显式传 overwrite=true"},
        {"write_kb_file", {{"relative_path", "raw/notes/a.md"}, {"content_md", "新"}, {"overwrite", "true"}},
         "已存在;要替换"},
        {"write_kb_file", {{"relative_path", "raw/dir"}, {"content_md", "新"}, {"overwrite", true}}, "raw/dir 是目录,不能当文件写"},
        {"write_kb_file", {{"relative_path", "big.md"}, {"content_md", big}}, "5MB"},
        {"write_kb_file", {{"relative_path", "nul.md"}, {"content_md", std::string("a\0b", 3)}}, "NUL"},
        {"write_kb_file", {{"relative_path", "00_archive/x.md"}, {"content_md", "x"}}, "在 00_ARCHIVE 里"},
        {"write_kb_file", {{"relative_path", "arch_link/x.md"}, {"content_md", "x"}}, "arch_link/x.md 在 00_ARCHIVE 里"},
        {"write_kb_file", {{"relative_path", "../escape.md"}, {"content_md", "x"}}, "路径越界(疑似攻击)"},
        {"write_kb_file", {{"relative_path", "/etc/escape.md"}, {"content_md", "x"}}, "路径越界(疑似攻击)"},
        {"write_kb_file", {{"relative_path", "leak/escape.md"}, {"content_md", "x"}}, "路径越界(疑似攻击)"},
        {"delete_kb_file", {{"relative_path", "raw\\dir"}}, "raw/dir 是目录;要连同内容删除请显式传 recursive=true"},
        {"delete_kb_file", {{"relative_path", "raw/none.md"}}, "KB 路径不存在:"},
        {"delete_kb_file", {{"relative_path", "00_ARCHIVE"}}, "00_ARCHIVE 在 00_ARCHIVE 里"},
        {"delete_kb_file", {{"relative_path", "leak"}}, "路径越界(疑似攻击)"},
        {"move_kb_file", {{"from_path", "raw"}, {"to_path", "raw/notes/sub"}}, "raw 与 raw/notes/sub 是祖先 / 后代关系,不能移动"},
        {"move_kb_file", {{"from_path", "raw/notes"}, {"to_path", "raw"}}, "是祖先 / 后代关系"},
        {"move_kb_file", {{"from_path", "raw/notes/a.md"}, {"to_path", "./raw//notes/a.md"}}, "是同一个位置,不用移动"},
        {"move_kb_file", {{"from_path", "raw/notes/a.md"}, {"to_path", "00_Archive/a.md"}}, "00_Archive/a.md 在 00_ARCHIVE 里"},
        {"move_kb_file", {{"from_path", "raw/notes/a.md"}, {"to_path", "raw/dir"}}, "raw/dir 已存在;要覆盖请显式传 overwrite=true"},
        {"move_kb_file", {{"from_path", "raw/notes/a.md"}, {"to_path", "leak/a.md"}}, "路径越界(疑似攻击)"},
        {"promote_kb_wiki", {{"layer", "pages"}, {"title", "t"}, {"content_md", "c"}, {"source_paths", {"raw/notes/a.md"}}},
         "参数错误:layer 只能是 sources 或 topics"},
        {"promote_kb_wiki", {{"layer", "sources"}, {"title", "t"}, {"content_md", "c"}, {"source_paths", {" ", "", 3}}},
         "source_paths 至少要有一条 raw 路径"},
        {"promote_kb_wiki", {{"layer", "sources"}, {"title", "t"}, {"content_md", "c"}, {"source_paths", "raw/notes/a.md"}},
         "source_paths 至少要有一条 raw 路径"},
        {"promote_kb_wiki", {{"layer", "sources"}, {"title", "t"}, {"content_md", "c"}, {"source_paths", {"raw/missing.md"}}},
         "参数错误:source_paths 里的 raw/missing.md 在知识库里不存在，不能作为出处"},
        {"promote_kb_wiki", {{"layer", "sources"}, {"title", "t"}, {"content_md", "c"}, {"source_paths", {"leak"}}},
         "路径越界(疑似攻击)"},
    };
    for (const auto& c : cases) {
        auto out = call(c.tool, c.args);
        // A call that succeeds has no error text to read, so it is reported with its arguments and
        // the loop moves on to the next case.
        if (out) {
            ADD_FAILURE() << c.tool << " " << c.args.dump() << " -> " << out->content;
            continue;
        }
        EXPECT_NE(out.error().text().find(c.text), std::string::npos) << c.args.dump() << " -> " << out.error().text();
    }
    // Checked once after all cases: the note is unchanged, nothing was written outside and no
    // batch was left behind by a refused call.
    EXPECT_EQ(read("raw/notes/a.md"), "旧正文\n");
    EXPECT_TRUE(fs::is_empty(dir_.path() / "outside"));
    EXPECT_EQ(trash_batches(), 0u);
}

TEST_F(KbEditTools, WritesKeepTheOldVersionInTheTrash) {
    // The backslash comes back as a slash, and the missing folder raw/new is created. The one
    // character takes 3 bytes in UTF-8.
    EXPECT_EQ(text_of("write_kb_file", {{"relative_path", "raw\\new/n.md"}, {"content_md", "甲"}}),
              "✅ 已写入：raw/new/n.md（3 字节）");
    EXPECT_EQ(read("raw/new/n.md"), "甲");
    // The largest accepted content, one byte below the refused case above.
    const std::string exact(5'242'880, 'x');
    EXPECT_EQ(text_of("write_kb_file", {{"relative_path", "max.md"}, {"content_md", exact}}),
              "✅ 已写入：max.md（5242880 字节）");

    // Three characters of 3 bytes each make the 9 in the reply.
    EXPECT_EQ(text_of("write_kb_file", {{"relative_path", "raw/notes/a.md"}, {"content_md", "新正文"}, {"overwrite", true}}),
              "✅ 已覆盖：raw/notes/a.md（9 字节）；覆盖前的旧版已移到最近删除，可在卷宗台「最近删除」恢复");
    EXPECT_EQ(read("raw/notes/a.md"), "新正文");
    // The two earlier writes used new names and so made no batch. This is an ASSERT because the
    // next line reads the first directory entry, which must exist.
    ASSERT_EQ(trash_batches(), 1u);
    const fs::path batch = fs::directory_iterator(root_ / "00_ARCHIVE" / "已删除")->path();
    // The old version sits below the batch under its full relative path, which is what allows it
    // to be put back.
    EXPECT_EQ(core::read_file(batch / "raw/notes/a.md").value_or(""), "旧正文\n");
    // Compares the whole record, so a change in key order or in an added field fails here too.
    EXPECT_EQ(core::read_file(batch / ".trash.json").value_or(""),
              R"({"source":"ai","reason":"overwritten","items":[{"relative":"raw/notes/a.md","is_dir":false}],"index_entries":[]})");

    // A link inside the root to a file is not written through.
    write("raw/target.md", "目标");
    fs::create_symlink(root_ / "raw/target.md", root_ / "raw/link.md");
    // With overwrite set, the refusal cannot come from the name being taken; it comes from the
    // link.
    EXPECT_FALSE(call("write_kb_file", {{"relative_path", "raw/link.md"}, {"content_md", "x"}, {"overwrite", true}}));
    EXPECT_EQ(read("raw/target.md"), "目标");
}

TEST_F(KbEditTools, DeleteAndMoveGoThroughTheTrash) {
    write("raw/cases/c1.md", "案例");
    write("raw/cases/c2.md", "案例2");
    // card1 and card2 list the note among their sources. card3 has it just in the body, after the
    // closing fence, so the expected count is 2.
    write("wiki/sources/card1.md", "---\nkb_level: L2\nsource_paths:\n  - raw/notes/a.md\n---\n");
    write("wiki/sources/card2.md", "---\nsource_paths:\n  - raw/other.md\n  - raw/notes/a.md\n---\n");
    write("wiki/sources/card3.md", "---\nsource_paths:\n  - raw/other.md\n---\nraw/notes/a.md\n");

    EXPECT_EQ(text_of("delete_kb_file", {{"relative_path", "raw/notes/a.md"}}),
              "✅ 已移到最近删除：raw/notes/a.md（可在卷宗台「最近删除」恢复）。还有 2 张来源卡指着它，这类卡不会随 AI 删除一起移走");
    EXPECT_FALSE(fs::exists(root_ / "raw/notes/a.md"));
    // The cards stay where they are; the reply merely mentions them.
    EXPECT_TRUE(fs::exists(root_ / "wiki/sources/card1.md"));
    // No card names raw/cases, so the reply ends without the card sentence.
    EXPECT_EQ(text_of("delete_kb_file", {{"relative_path", "raw/cases"}, {"recursive", true}}),
              "✅ 已移到最近删除：raw/cases（可在卷宗台「最近删除」恢复）");
    EXPECT_FALSE(fs::exists(root_ / "raw/cases"));
    // One batch per delete: the folder with its two files counts once.
    EXPECT_EQ(trash_batches(), 2u);

    // A link inside the root is moved as the link; its target stays.
    write("raw/x.md", "X");
    write("raw/y.md", "Y");
    // raw/sub does not exist yet, so this also covers creating the target's parent.
    EXPECT_EQ(text_of("move_kb_file", {{"from_path", "raw/x.md"}, {"to_path", "raw/sub/renamed.md"}}),
              "✅ 已移动：raw/x.md → raw/sub/renamed.md");
    EXPECT_EQ(read("raw/sub/renamed.md"), "X");
    // X is at the target already, so it goes to the trash before Y takes the name.
    EXPECT_EQ(text_of("move_kb_file", {{"from_path", "raw/y.md"}, {"to_path", "raw/sub/renamed.md"}, {"overwrite", true}}),
              "✅ 已移动：raw/y.md → raw/sub/renamed.md（覆盖掉的同名目标已移到最近删除，可在卷宗台「最近删除」恢复）");
    EXPECT_EQ(read("raw/sub/renamed.md"), "Y");
    // Two from the deletes and one from the overwrite. The plain move before it added none.
    EXPECT_EQ(trash_batches(), 3u);
}

TEST_F(KbEditTools, PromotedPagesNameTheirSources) {
    // Archived files cannot be changed by these tools but may still be named as a source.
    write("00_ARCHIVE/old.md", "旧");
    // The padding around the layer, title and sources is trimmed and the blank entry dropped,
    // which leaves 2 of the 3 sources.
    EXPECT_EQ(text_of("promote_kb_wiki", {{"layer", " topics "},
                                          {"title", " 股权代持 "},
                                          {"content_md", "\n正文\n"},
                                          {"source_paths", {" raw/notes/a.md ", "", "00_ARCHIVE/old.md"}}}),
              "✅ 已生成Wiki topics 页：wiki/topics/股权代持.md（出处 2 条）");
    const std::string page = read("wiki/topics/股权代持.md");
    // Stops at the opening quote of `curated_at`, so the check does not depend on how the time is
    // written. The level is L3 because the layer is topics.
    EXPECT_TRUE(page.starts_with("---\nkb_level: L3\nwiki_status: curated\ntitle: \"股权代持\"\nsource_paths:\n"
                                 "  - raw/notes/a.md\n  - 00_ARCHIVE/old.md\ncurated_at: \""))
        << page;
    // The line breaks around the content were trimmed, so exactly one newline follows it.
    EXPECT_TRUE(page.ends_with("\"\n---\n\n# 股权代持\n\n正文\n")) << page;
    // A title of dots leaves nothing for a file name, so the fallback name is used. A folder
    // serves as the source here.
    EXPECT_EQ(text_of("promote_kb_wiki",
                      {{"layer", "sources"}, {"title", "..."}, {"content_md", "c"}, {"source_paths", {"raw"}}}),
              "✅ 已生成Wiki sources 页：wiki/sources/未命名材料.md（出处 1 条）");
    // The same title and layer give the same page, so this call replaces the one just made and the
    // verb in the reply changes.
    EXPECT_EQ(text_of("promote_kb_wiki", {{"layer", "sources"},
                                          {"title", "..."},
                                          {"content_md", "c2"},
                                          {"source_paths", {"raw"}},
                                          {"overwrite", true}}),
              "✅ 已更新Wiki sources 页：wiki/sources/未命名材料.md（出处 1 条）");
}

TEST(KbText, StemsAndQuotes) {
    struct Case {
        std::string in, stem;
    };
    // In turn: characters replaced one for one, dots and spaces trimmed from both ends, the
    // fallback for an empty title, and 80 letters cut to 72.
    for (const auto& c : std::vector<Case>{{"a/b:c?", "a_b_c_"},
                                           {" .. 标题. ", "标题"},
                                           {"", "未命名材料"},
                                           {std::string(80, 'z'), std::string(72, 'z')}}) {
        EXPECT_EQ(kb_file_stem_from_title(c.in), c.stem) << c.in;
    }
    EXPECT_EQ(json_quote("a\"b\\\n"), "\"a\\\"b\\\\\\n\"");
    // A lone 0xFF byte is not valid UTF-8, so it cannot be written as JSON and gives an empty
    // literal.
    EXPECT_EQ(json_quote("\xff"), "\"\"");
    // One input covers the backslash, the leading, doubled and trailing separators, and the "."
    // component.
    EXPECT_EQ(normalize_kb_relative_path("\\a//./b/"), "a/b");
    EXPECT_TRUE(rel_path_in_kb_archive("x\\00_archive\\y"));
    // Components are compared whole, so a longer name that begins the same way is not the archive.
    EXPECT_FALSE(rel_path_in_kb_archive("x/00_ARCHIVE2"));
}

}  // namespace
}  // namespace qm::kb_tools

namespace qm::kb_tools {
namespace {

// Reuses the base folder and helpers of `KbEditTools` and adds one tool made for the same root and
// clock.
class KbMaterial : public KbEditTools {
protected:
    void SetUp() override {
        // Must run first, since the tool is built from the `root_` it sets.
        KbEditTools::SetUp();
        tool_ = save_local_kb_material_tool(KbToolEnv{true, root_, &clock_});
    }
    std::string run(Json args) {
        auto out = tool_->call(args, {});
        return out ? out->content : "ERR " + out.error().text();
    }
    std::unique_ptr<host_tools::HostTool> tool_;
};

TEST_F(KbMaterial, PasteRefusalsAndGates) {
    // Exactly 2 × 1024 × 1024 bytes. One more is refused in the table, and the last line of the
    // test shows this size accepted.
    const std::string limit(2'097'152, 'y');
    struct Case {
        Json args;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{{"title", "t"}, {"content_md", "c"}}, "ERR 参数错误:缺必填字段:material_type"},
        {{{"material_type", "Article"}, {"title", "t"}, {"content_md", "c"}}, "ERR 参数错误:material_type 不在允许清单"},
        {{{"material_type", "note"}, {"content_md", "c"}}, "ERR 参数错误:缺必填字段:title"},
        {{{"material_type", "note"}, {"title", "t"}, {"content_md", limit + "y"}}, "ERR 参数错误:content_md 超过 2MB 上限"},
        {{{"material_type", "note"}, {"title", "t"}, {"content_md", std::string("a\0b", 3)}},
         "ERR 参数错误:content_md 疑似二进制内容"},
    };
    // Compares the full text, unlike the table of the editing tools, which looks for a part of it.
    for (const auto& c : cases) EXPECT_EQ(run(c.args), c.text) << c.args.dump();
    auto off = save_local_kb_material_tool(KbToolEnv{false, root_, &clock_});
    auto out = off->call(Json{{"action", "plan_normalize"}}, {});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().text().starts_with("内部错误:内置 AI 知识库写回未开启")) << out.error().text();
    auto none = save_local_kb_material_tool(KbToolEnv{true, std::nullopt, &clock_});
    // Empty arguments again: the missing root is reported before any missing field.
    EXPECT_EQ(none->call(Json::object(), {}).error().text(), "内部错误:本地知识库未启用，无法新增 L1 raw 材料");
    // With a url the content is ignored and the page is fetched (here the
    // name resolves to nothing, so nothing leaves the machine).
    KbToolEnv offline{true, root_, &clock_};
    offline.network.resolve = [](const std::string&, uint16_t) { return std::optional<std::vector<std::string>>(); };
    // Neither `material_type` nor `title` is given, yet the error is the one from fetching, so
    // those fields are not demanded first.
    auto fetched = save_local_kb_material_tool(offline)->call(Json{{"url", "https://example.com/a"}, {"content_md", "c"}}, {});
    ASSERT_FALSE(fetched);
    EXPECT_TRUE(fetched.error().text().starts_with("内部错误:抓取失败：域名无法解析。")) << fetched.error().text();
    EXPECT_TRUE(run({{"material_type", "note"}, {"title", "t"}, {"content_md", limit}}).starts_with("✅ 已新增 L1 raw 材料"));
}

TEST_F(KbMaterial, PastedMaterialIsCreateOnly) {
    const std::string superseded = "---\nsuperseded_note: 2021 年已被民法典取代\n---\n正文";
    const Json first = {{"material_type", " regulation "}, {"title", "合同法/旧:版?"}, {"content_md", superseded}};
    // The name uses the first 12 of the 64 hex digits, taken over the pasted text before front
    // matter is added.
    const std::string hash12 = core::sha256_hex(superseded).substr(0, 12);
    // The slash, colon and question mark each become "_". The last of them meets the "_" in front
    // of the hash, which explains the double underscore.
    const std::string path = "raw/notes/合同法_旧_版__" + hash12 + ".md";
    EXPECT_EQ(run(first), "✅ 已新增 L1 raw 材料：" + path +
                              "\n状态：wiki_status=pending_review；validity_scope=historical_research_only，"
                              "仅供历史适用法研究。未经人工复核不会自动提升为 Wiki 导航页。");
    const std::string text = read(path);
    // The file name was altered, but the front matter keeps the title as given. The type is stored
    // without the spaces sent around it.
    EXPECT_TRUE(text.starts_with("---\nkb_level: L1\nwiki_status: pending_review\nmaterial_type: \"regulation\"\n"
                                 "validity_scope: historical_research_only\ntitle: \"合同法/旧:版?\"\n"
                                 "source: \"用户提供或本轮外部检索\"\ncreated_at: \""))
        << text;
    EXPECT_TRUE(text.ends_with("\ncontent_sha256: \"" + core::sha256_hex(superseded) + "\"\n---\n\n# 合同法/旧:版?\n\n" +
                               superseded + "\n"))
        << text;
    // The same title and text lead to the same name, so the second call finds the file and leaves
    // it alone.
    EXPECT_EQ(run(first), "相同正文已存在：" + path + "。未覆盖、未重复写入。");
    // The added "!" changes the hash. The text still carries the superseded mark, but filed as a
    // case it gets no historical scope, as the last check shows.
    const std::string as_case = run({{"material_type", "case"}, {"title", "..."}, {"content_md", superseded + "!"}});
    EXPECT_TRUE(as_case.starts_with("✅ 已新增 L1 raw 材料：raw/notes/未命名材料_")) << as_case;
    EXPECT_EQ(as_case.find("historical"), std::string::npos);
}

TEST_F(KbMaterial, RootTidyingPreviewsThenMoves) {
    // The loose files differ in what tidying must do: no front matter, front matter after blank
    // lines, a source label already present, and a target name that is taken. AGENTS.md and the
    // link are not among the four planned items.
    write("loose.md", "无前言正文");
    write("fm.md", "\n\n---\ntitle: x\nkb_level: L2\n---\n正文");
    write("stamped.md", "source_label: 参考观点\nkb_level: L1\n正文");
    write("clash.md", "冲突");
    write("raw/notes/[参考文章] clash.md", "已在");
    write("AGENTS.md", "说明");
    write("raw/notes/民法典.md", "---\nmaterial_type: regulation\n---\n正文");
    fs::create_symlink(dir_.path() / "outside", root_ / "linked.md");

    // The text "true" is not a confirmation, so this returns the plan and moves nothing.
    const auto preview = core::parse_json(run({{"action", "plan_normalize"}, {"confirm", "true"}}));
    ASSERT_TRUE(preview);
    EXPECT_EQ((*preview)["confirmed"], false);
    EXPECT_EQ((*preview)["items"].size(), 4u);
    EXPECT_EQ((*preview)["skipped"], 1);
    EXPECT_EQ((*preview)["opinion_notes"], 1);
    EXPECT_EQ((*preview)["law_review"][0]["issue"], "missing_validity_metadata");
    EXPECT_TRUE(fs::exists(root_ / "loose.md"));
    // The leading space keeps the action from being recognised, so the call is handled as a paste
    // and fails on its first missing field.
    EXPECT_NE(run({{"action", " plan_normalize"}}).find("缺必填字段:material_type"), std::string::npos);

    const auto done = core::parse_json(run({{"action", "plan_normalize"}, {"confirm", true}}));
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["confirmed"], true);
    // Four planned items less clash.md, whose target exists already.
    EXPECT_EQ((*done)["moved"].size(), 3u);
    EXPECT_EQ((*done)["failed"], Json::array({"clash.md: target exists"}));
    EXPECT_EQ((*done)["moved"][0]["action"], "moved_and_stamped");
    // Already labelled, so it is moved without a change to its text.
    EXPECT_EQ(read("raw/notes/[参考文章] stamped.md"), "source_label: 参考观点\nkb_level: L1\n正文");
    // The new lines go right behind the opening fence and the old keys follow. The blank lines
    // that stood before the fence are gone.
    EXPECT_EQ(read("raw/notes/[参考文章] fm.md"),
              "---\nsource_label: 参考观点\nkb_level: L1\nwiki_status: pending_review\ningest_source: normalize_root\n"
              "\ntitle: x\nkb_level: L2\n---\n正文");
    const std::string loose = read("raw/notes/[参考文章] loose.md");
    EXPECT_TRUE(loose.starts_with("---\ntype: Raw Legal Material\nmaterial_kind: article\n")) << loose;
    // The hash is that of the original text, not of the stamped file. The time can be compared
    // exactly because the manual clock gives the same value to both.
    EXPECT_TRUE(loose.ends_with("content_sha256: " + core::sha256_hex("无前言正文") + "\nfetched_at: " +
                                core::format_rfc3339_local(clock_.now()) + "\n---\n\n无前言正文"))
        << loose;
    EXPECT_FALSE(fs::exists(root_ / "loose.md"));
    // The file whose target was taken stays in the root with its text intact, so the failure loses
    // nothing.
    EXPECT_EQ(read("clash.md"), "冲突");
    EXPECT_TRUE(fs::is_symlink(root_ / "linked.md"));
}

TEST_F(KbMaterial, ArticleNotesAreFiledOnce) {
    CapturedArticle article{"标题", "某公众号", "2024-01-02", "cid-1", "正文段落", "abc123", ArticleKind::Pasted, true};
    // The carriage return and the newline each become a space and the ends are trimmed, which
    // gives the two spaces expected in the author lines.
    auto first = file_web_article_note(root_, "", article, " 张\r\n三 ", clock_);
    // Two layers to test: the call may fail, or succeed with no note. Both are ruled out before
    // the note is read.
    ASSERT_TRUE(first && *first) << (first ? "" : first.error());
    EXPECT_FALSE((*first)->reused);
    // Counts characters, not bytes: four here, which take 12 bytes in UTF-8.
    EXPECT_EQ((*first)->body_chars, 4u);
    const std::string text = read((*first)->relative_path);
    for (std::string_view part : {"material_kind: web_article\n", "ingest_source: pasted\n", "url: \"\"\n",
                                  "author: \"张  三\"\ncontent_sha256: abc123\n",
                                  "> 来源类型：参考观点（非正式法源） | 来源：手工粘贴 | 作者：张  三\n> 账号：某公众号 | 发布：2024-01-02\n\n正文段落\n"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    // A different address and an empty author do not make a new note: the article is recognised
    // and the first note's path comes back.
    auto again = file_web_article_note(root_, "https://example.com", article, "", clock_);
    ASSERT_TRUE(again && *again);
    EXPECT_TRUE((*again)->reused);
    EXPECT_EQ((*again)->relative_path, (*first)->relative_path);
    article.fetched_ok = false;
    // The hash is changed as well, so the result below cannot come from finding the earlier note.
    article.content_sha256 = "other";
    auto failed = file_web_article_note(root_, "", article, "", clock_);
    ASSERT_TRUE(failed);
    // An article that was not fetched is no error: the call succeeds and returns no note.
    EXPECT_FALSE(failed->has_value());
}

}  // namespace
}  // namespace qm::kb_tools

namespace qm::kb_tools {
namespace {

// Sets up its own base, because the fixture would already have made raw/notes a real folder where
// this test needs a link.
TEST(KbRawMaterial, ALinkedNotesFolderNeverLeadsTheWriterOutOfTheBase) {
    testing::TempDir dir;
    const fs::path root = dir.path() / "kb";
    fs::create_directories(root / "raw");
    fs::create_directories(dir.path() / "outside");
    fs::create_directory_symlink(dir.path() / "outside", root / "raw" / "notes");
    // Calls the filing function directly, so the refusal comes from below the tool and its
    // argument checks.
    const auto saved = save_kb_raw_material(root, "raw/notes", "article", "定金", "正文", std::nullopt,
                                            "2025-03-01T14:30:05+08:00");
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().text().find("路径越界(疑似攻击)"), std::string::npos) << saved.error().text();
    // The error alone would not show whether something was written first; the empty folder does.
    EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
}

}  // namespace
}  // namespace qm::kb_tools
