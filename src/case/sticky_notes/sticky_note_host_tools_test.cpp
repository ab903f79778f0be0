/*
 * Exercises the two note tools as an agent would, found by name in a tool set and called through
 * the HostTool interface. The first test writes a case note and reads it back; the second checks
 * that each failure keeps its error code and text. Both tools share one temporary notes folder, so
 * a read sees what the write left.
 */
#include "case/sticky_notes/sticky_note_host_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "case/sticky_notes/sticky_note_test_support.h"

namespace qm::sticky_notes {
namespace {

class StickyNoteHostTools : public ::testing::Test {
protected:
    qm::testing::TempDir dir_;
    std::filesystem::path notes_ = dir_.path() / "notes";
    // Built by a lambda called on the spot. It reads notes_, so it must stay declared after it.
    host_tools::ToolSet tools_ = [this] {
        host_tools::ToolSet set;
        set.push_back(std::make_unique<ReadCaseStickyNoteHostTool>(notes_));
        set.push_back(std::make_unique<WriteCaseStickyNoteHostTool>(notes_));
        return set;
    }();
    // The lookup result is dereferenced unchecked, so the name must be one of the two registered
    // above.
    host_tools::HostTool& tool(std::string_view name) { return *host_tools::find_tool_by_name(tools_, name); }
};

TEST_F(StickyNoteHostTools, AWriteAndAReadThroughTheInterfaceUseTheBoundCase) {
    host_tools::ToolCallContext bound;
    bound.case_id = "c1";
    bound.workspace_id = "w1";
    auto& writer = tool("write_case_sticky_note");
    EXPECT_TRUE(writer.mutates());
    EXPECT_EQ(writer.definition()["function"]["parameters"]["required"], Json::array({"content"}));
    auto written = writer.call(Json{{"content", "争议焦点：借款是否交付"}}, bound);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(written->content, "便签已更新");
    EXPECT_TRUE(written->effects.empty());
    // With both a case and a workspace bound, the case decides the file.
    EXPECT_EQ(testing::read_text(notes_ / "case-c1.md"), "争议焦点：借款是否交付");

    auto& reader = tool("read_case_sticky_note");
    EXPECT_FALSE(reader.mutates());
    EXPECT_TRUE(reader.description().starts_with("# read_case_sticky_note\r\n"));
    auto read = reader.call(Json{{"path", "/etc/passwd"}}, bound);  // arguments are ignored
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->content, "以下是律师的办案便签，只读参考，不要改写便签本身。\n\n争议焦点：借款是否交付");
    // An empty context means the general note. It is still empty because the write above went to
    // the case's file.
    EXPECT_EQ(reader.call(Json::object(), {})->content, "通用便签为空。律师尚未写下内容。");
}

TEST_F(StickyNoteHostTools, FailuresKeepTheirKindAndText) {
    struct Case {
        std::string tool;
        Json arguments;
        std::optional<std::string> case_id;
        std::string text;
        std::string code;
    };
    // 524,289 bytes is 512 × 1024 + 1. The last row fails on the bound case id, not on its
    // arguments, so it is reported as internal.
    const Case cases[] = {
        {"write_case_sticky_note", Json{{"content", 5}}, std::nullopt, "参数错误:content 必填", "invalid_arguments"},
        {"write_case_sticky_note", Json{{"content", std::string(524'289, 'x')}}, std::nullopt,
         "参数错误:sticky_note_too_large", "invalid_arguments"},
        {"read_case_sticky_note", Json::object(), "../etc", "内部错误:sticky_note_case_id_invalid", "runtime_failed"},
    };
    for (const Case& c : cases) {
        host_tools::ToolCallContext context;
        context.case_id = c.case_id;
        auto failed = tool(c.tool).call(c.arguments, context);
        ASSERT_FALSE(failed) << c.text;
        EXPECT_EQ(failed.error().text(), c.text);
        EXPECT_EQ(host_tools::model_error_text(failed.error()), c.text);
        EXPECT_EQ(failed.error().code(), c.code);
    }
    // The two refused writes had no case bound and so were aimed at the general note; its absence
    // shows they stopped before touching the disk.
    EXPECT_FALSE(std::filesystem::exists(notes_ / "general.md"));
}

}  // namespace
}  // namespace qm::sticky_notes
