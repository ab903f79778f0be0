/*
 * Runs the knowledge-base tools against real files in a temporary folder, through the same
 * dispatcher that looks a tool up by name in a set. The first test covers what the reader returns
 * and the exact text of its refusals, the second the guide's wording, and the third the complete
 * set with and without a location. Expected messages are compared in full, so a change of wording
 * in the reader or in the dispatcher's error prefixes shows up here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/agent_tools/dispatcher.h"
#include "tools/kb_tools/kb_read_tool.h"
#include "foundation/core/utf8.h"
#include "fs_test_support.h"

namespace qm::kb_tools {
namespace {

using core::Json;

// Creates the parent folders first, since ofstream does not. Binary mode keeps NUL bytes and line
// ends as given, and the temporary stream closes at the end of the statement, so the file is
// complete before a tool reads it.
void write(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

TEST(KbReadFile, ReadsInsideTheBaseOnly) {
    testing::TempDir dir;
    const auto root = dir.path() / "kb";
    // The heading line is 6 characters with its line break, so the body has 12,006: more than the
    // default excerpt and less than the 30,000 cap.
    const std::string body = "# 合同法\n" + std::string(12000, 'a');
    write(root / "raw/notes/合同.md", body);
    write(root / "raw/notes/旧法.md", "---\nsxx: 已修改\nsuperseded_note: 见民法典\n---\n旧文");
    // The NUL is at byte 10, early enough for the binary check; the next file has its first NUL at
    // byte 600, beyond the part that is checked.
    write(root / "raw/notes/bin.md", std::string(10, 'a') + std::string(1, '\0') + "x");
    write(root / "raw/notes/late-nul.md", std::string(600, 'a') + std::string(1, '\0'));
    // Not valid UTF-8: C4 opens a two-byte sequence, but E3 is no continuation byte.
    write(root / "raw/notes/gbk.md", "\xc4\xe3\xba\xc3");
    write(dir.path() / "outside.md", "secret");
    // The link itself lies inside the base and just its target is outside, so a check of the path
    // text alone would let it through.
    std::filesystem::create_symlink(dir.path() / "outside.md", root / "raw/notes/link.md");
    auto tool = read_kb_file_tool(root);
    host_tools::ToolSet set;
    set.push_back(std::move(tool));
    auto call = [&](Json args) { return agent_tools::dispatch_host_tool_call("id", "read_kb_file", std::move(args), set, {}); };

    auto first = call(Json{{"relative_path", "raw/notes/合同.md"}});
    ASSERT_TRUE(first.success) << first.content;
    EXPECT_EQ(core::count_scalars(first.content), 10000u) << "10,000 characters by default, not JSON";
    // The cut-down length still exceeds the file, so all 12,006 characters come back. A length
    // over the schema's maximum is thus not refused on the way to the tool.
    EXPECT_EQ(core::count_scalars(call(Json{{"relative_path", "raw\\notes\\合同.md"}, {"length", 50000}}).content), 12006u)
        << "backslashes read the same file; the length is capped at 30,000";
    // An offset beyond the last character gives empty text.
    EXPECT_EQ(call(Json{{"relative_path", "raw/notes/合同.md"}, {"offset", 99999}}).content, "");

    // Both warnings are put in front of the file's text, and the front matter they come from stays
    // in the answer.
    EXPECT_EQ(call(Json{{"relative_path", "raw/notes/旧法.md"}}).content,
              "> [!WARNING] historical_research_only：非现行（历史版本）。该文件是已修改的旧版本或历史研究文本，仅供行为时法 / "
              "历史适用法研究；不得作为现行有效依据，引用前必须核实施行区间和后续修订。\n> [!WARNING] 现行版本去向：见民法典\n\n"
              "---\nsxx: 已修改\nsuperseded_note: 见民法典\n---\n旧文");
    EXPECT_TRUE(call(Json{{"relative_path", "raw/notes/late-nul.md"}}).success) << "a NUL after 512 bytes";

    const std::string root_text = root.string();
    // Pairs arguments with the full message expected. The first two rows fail in the tool's own
    // argument check; the rest are refused by the reader behind it.
    struct Refusal {
        Json args;
        std::string message;
    } refusals[] = {
        {Json{{"relative_path", "   "}}, "参数错误:缺少有效 relative_path"},
        {Json{{"relative_path", 5}}, "参数错误:缺少有效 relative_path"},
        {Json{{"relative_path", "../outside.md"}}, "本地 KB 错误:路径越界(疑似攻击):../outside.md"},
        {Json{{"relative_path", "raw/../../outside.md"}}, "本地 KB 错误:路径越界(疑似攻击):raw/../../outside.md"},
        // On Linux "C:" is an ordinary name: the path is relative and names nothing.
        {Json{{"relative_path", "C:\\Windows\\win.ini"}},
         "本地 KB 错误:KB 文件不存在:C:\\Windows\\win.ini——请原样使用检索结果返回的 relative_path,不要按标题自行拼路径(长文件名落盘时可能被截断)"},
        {Json{{"relative_path", (dir.path() / "outside.md").string()}},
         "本地 KB 错误:路径越界(疑似攻击):" + (dir.path() / "outside.md").string()},
        {Json{{"relative_path", "raw/notes/link.md"}}, "本地 KB 错误:路径越界(疑似攻击):raw/notes/link.md"},
        {Json{{"relative_path", "raw/notes/无.md"}},
         "本地 KB 错误:KB 文件不存在:raw/notes/无.md——请原样使用检索结果返回的 relative_path,不要按标题自行拼路径(长文件名落盘时可能被截断)"},
        {Json{{"relative_path", "raw/notes/bin.md"}}, "本地 KB 错误:文件疑似二进制(含 NUL):raw/notes/bin.md"},
        {Json{{"relative_path", "raw/notes/gbk.md"}}, "本地 KB 错误:IO 错误:stream did not contain valid UTF-8"},
    };
    for (const auto& r : refusals) {
        auto out = call(r.args);
        EXPECT_FALSE(out.success) << r.args;
        EXPECT_EQ(out.error_message.value_or(""), r.message) << r.args;
    }
    // The limit is 5 * 1024 * 1024 = 5,242,880 bytes, so this file is one byte too large.
    write(root / "big.md", std::string(5'242'881, 'a'));
    auto big = call(Json{{"relative_path", "big.md"}});
    EXPECT_EQ(big.error_message.value_or(""), "本地 KB 错误:文件过大(上限 5MB):big.md = 5242881 bytes");
    EXPECT_EQ(big.content.find(root_text), std::string::npos) << "no absolute path";

    host_tools::ToolSet unbound;
    unbound.push_back(read_kb_file_tool(std::nullopt));
    // The path is well formed, so the call gets past the argument check and fails on the missing
    // root.
    EXPECT_EQ(agent_tools::dispatch_host_tool_call("id", "read_kb_file", Json{{"relative_path", "a.md"}}, unbound, {}).error_message,
              "内部错误:本地知识库未启用");
}

TEST(KbGuide, NamesNoFolder) {
    testing::TempDir dir;
    struct Case {
        bool bound;
        std::string path_line;
    } cases[] = {
        {true, "当前知识库路径：`已绑定；实际路径由 Host 管理，不向模型公开`"},
        {false, "当前知识库路径：`未绑定；请先在设置中选择知识库目录`"},
    };
    for (const auto& c : cases) {
        host_tools::ToolSet set;
        set.push_back(local_kb_guide_tool(c.bound));
        auto out = agent_tools::dispatch_host_tool_call("id", "get_local_kb_guide", Json::object(), set, {});
        ASSERT_TRUE(out.success);
        // The heading ends in CRLF line breaks, so this also pins the guide's line ends.
        EXPECT_TRUE(out.content.starts_with("# QuillMark 本地法律知识库：检索与维护说明\r\n\r\n" + c.path_line)) << out.content;
        // The placeholder must have been replaced by the path line in both cases.
        EXPECT_EQ(out.content.find("{{KB_ROOT}}"), std::string::npos);
        EXPECT_EQ(out.content.find(dir.path().string()), std::string::npos);
        for (std::string_view must : {"QuillMark 按材料层级和目录职责选择不同检索方式。", "每次外查前都必须真实跑过本地层",
                                      "批量去重、迁移或删除前一律先取得用户确认", "`00_ARCHIVE/` 里的东西不能再删、移或覆盖。",
                                      "目录之外一律不可触碰：绝对路径、`..`、软链接逃逸会被直接拒绝。", "供卷宗台分析引用"}) {
            EXPECT_NE(out.content.find(must), std::string::npos) << must;
        }
    }
}

TEST(KbTools, RegisteredWithAndWithoutALocation) {
    testing::TempDir dir;
    const auto root = dir.path() / "知识库";
    // The heading line takes 6 characters including its line break, so offset 6 with length 3
    // below selects the first three characters of the second line.
    write(root / "raw/notes/民法典.md", "# 民法典\n第一条 为了保护民事主体的合法权益");
    const auto location = kb_location(root);
    ASSERT_TRUE(location.has_value());
    EXPECT_EQ(location->legal_data_cache, root / "raw/yuandian-cache");
    EXPECT_FALSE(kb_location(std::nullopt).has_value());

    struct Case {
        std::optional<KbLocation> location;
        bool reads;
        std::string path_line;
    } cases[] = {
        {location, true, "当前知识库路径：`已绑定；实际路径由 Host 管理，不向模型公开`"},
        {std::nullopt, false, "当前知识库路径：`未绑定；请先在设置中选择知识库目录`"},
    };
    // Runs the same calls on both sets, so the sole differences allowed are the reader's answer
    // and the guide's path line.
    for (const auto& c : cases) {
        host_tools::ToolSet set = local_kb_tools(c.location);
        ASSERT_EQ(set.size(), 3u);
        EXPECT_EQ(set[0]->name(), "search_local_kb");
        EXPECT_EQ(set[1]->name(), "read_kb_file");
        EXPECT_EQ(set[2]->name(), "get_local_kb_guide");
        for (const auto& tool : set) EXPECT_FALSE(tool->mutates());
        auto read = agent_tools::dispatch_host_tool_call("id", "read_kb_file",
                                            Json{{"relative_path", "raw/notes/民法典.md"}, {"offset", 6}, {"length", 3}},
                                            set, {});
        EXPECT_EQ(read.success, c.reads);
        EXPECT_EQ(read.success ? read.content : read.error_message.value_or(""), c.reads ? "第一条" : "内部错误:本地知识库未启用")
            << "offset and length count characters";
        auto guide = agent_tools::dispatch_host_tool_call("id", "get_local_kb_guide", Json::object(), set, {});
        ASSERT_TRUE(guide.success);
        EXPECT_NE(guide.content.find(c.path_line), std::string::npos);
        // Uses the outer location and not the case's own, so the folder names are also searched
        // for when the set is unbound.
        for (const std::string& folder : {root.string(), location->legal_data_cache.string()}) {
            EXPECT_EQ(guide.content.find(folder), std::string::npos);
            EXPECT_EQ(read.content.find(folder), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace qm::kb_tools
