/*
 * Runs the read and write sticky note tools against a temporary notes directory and compares the
 * files, the returned text and the error text. The fixture gives both tools the same directory, so
 * what the writer stores can be read back through the reader or straight from disk. A fake app
 * sits behind the writer and keeps the update events it is sent. The last test needs no fixture,
 * since it looks only at static definitions and schemas.
 */
#include "case/sticky_notes/sticky_note_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/core/cancel.h"
#include "case/sticky_notes/sticky_note_test_support.h"

namespace qm::sticky_notes {
namespace {

namespace fs = std::filesystem;

// Lets the writer run without a real window: creating a window and emitting both report success,
// and payloads are kept for one event name only.
class RecordingApp final : public StickyNoteApp {
public:
    bool note_window = true;
    std::vector<Json> updates;
    bool window_exists(std::string_view label) override { return note_window && label == "sticky-note"; }
    void bring_forward(std::string_view) override {}
    void set_title(std::string_view, std::string_view) override {}
    std::optional<std::string> window_url(std::string_view) override { return std::nullopt; }
    std::expected<void, std::string> create_window(const StickyNoteWindowOptions&) override { return {}; }
    std::expected<void, std::string> emit(std::string_view event, const Json& payload) override {
        if (event == "sticky-note-updated") updates.push_back(payload);
        return {};
    }
};

class StickyNoteTools : public ::testing::Test {
protected:
    qm::testing::TempDir dir_;
    // Members are initialised in declaration order, so dir_ must come before notes_, and notes_
    // and app_ before the tools built from them.
    fs::path notes_ = dir_.path() / "notes";
    RecordingApp app_;
    ReadCaseStickyNoteTool reader_{notes_};
    WriteCaseStickyNoteTool writer_{notes_, &app_};
    const core::CancelToken never_ = core::CancelToken::never();
};

TEST_F(StickyNoteTools, ScopeFollowsTheRunsBinding) {
    struct Case {
        StickyNoteToolContext context;
        std::string file;
    };
    // Blank ids count as absent and ids are trimmed: " w1 " lands in workspace-w1.md, while two
    // blank ids fall back to general.md.
    const Case cases[] = {
        {{std::nullopt, std::nullopt}, "general.md"},
        {{" ", "  "}, "general.md"},
        {{"c1", "w1"}, "case-c1.md"},  // the case wins, no conflict
        {{std::nullopt, " w1 "}, "workspace-w1.md"},
    };
    for (const Case& c : cases) {
        // The content includes the file name, so a read from another scope's file would fail the
        // comparison below.
        auto written = writer_.call(c.context, Json{{"content", "内容 " + c.file}}, never_);
        ASSERT_TRUE(written.has_value()) << written.error().text();
        EXPECT_EQ(*written, "便签已更新");
        EXPECT_EQ(testing::read_text(notes_ / c.file), "内容 " + c.file);
        EXPECT_EQ(*reader_.call(c.context),
                  "以下是律师的办案便签，只读参考，不要改写便签本身。\n\n内容 " + c.file);
    }
    EXPECT_EQ(reader_.call({"../etc", std::nullopt}).error().text(), "内部错误:sticky_note_case_id_invalid");
    EXPECT_EQ(writer_.call({"a b", std::nullopt}, Json{{"content", "x"}}, never_).error().text(),
              "内部错误:sticky_note_case_id_invalid");
}

TEST_F(StickyNoteTools, BlankNotesReadAsTheirScopesEmptyText) {
    EXPECT_EQ(*reader_.call({}), "通用便签为空。律师尚未写下内容。");
    testing::write_text(notes_ / "case-c1.md", " \n\t");
    EXPECT_EQ(*reader_.call({"c1", std::nullopt}), "办案便签为空。律师尚未在本案便签里写下内容。");
    EXPECT_EQ(*reader_.call({std::nullopt, "w1"}), "起草便签为空。律师尚未在本工作区便签里写下内容。");
    // Reading a note that has no file returns the empty text without creating the file.
    EXPECT_FALSE(fs::exists(notes_ / "workspace-w1.md"));
}

TEST_F(StickyNoteTools, WriteArgumentsAndEffects) {
    const Json bad[] = {Json::object(), Json{{"content", 5}}, Json::array({"x"}), Json(nullptr)};
    for (const Json& args : bad) {
        EXPECT_EQ(writer_.call({}, args, never_).error().text(), "参数错误:content 必填") << args.dump();
    }
    EXPECT_EQ(writer_.call({}, Json{{"content", std::string(kStickyNoteMaxBytes + 1, 'x')}}, never_).error().text(),
              "参数错误:sticky_note_too_large");
    // Covers all five refused writes above, the last of them one byte over the limit.
    EXPECT_FALSE(fs::exists(notes_ / "general.md"));

    // No base hash and no undo slot: the agent's write simply wins.
    testing::write_text(notes_ / "general.undo.md", "整理前");
    testing::write_text(notes_ / "general.md", "律师正在编辑");
    ASSERT_TRUE(writer_.call({}, Json{{"content", "代理人整理版"}}, never_).has_value());
    EXPECT_EQ(testing::read_text(notes_ / "general.md"), "代理人整理版");
    EXPECT_EQ(testing::read_text(notes_ / "general.undo.md"), "整理前");
    // One update in total: the refused writes sent none.
    ASSERT_EQ(app_.updates.size(), 1u);
    EXPECT_EQ(app_.updates[0]["caseId"], nullptr);
    // An empty string is accepted and empties the note.
    ASSERT_TRUE(writer_.call({}, Json{{"content", ""}}, never_).has_value());
    EXPECT_EQ(testing::read_text(notes_ / "general.md"), "");
}

TEST(StickyNoteToolDefinitions, NamesSchemasAndMutation) {
    EXPECT_EQ(ReadCaseStickyNoteTool::definition().name, "read_case_sticky_note");
    EXPECT_FALSE(ReadCaseStickyNoteTool::definition().mutates);
    EXPECT_TRUE(ReadCaseStickyNoteTool::definition().description.starts_with("# read_case_sticky_note\r\n\r\n"));
    EXPECT_EQ(WriteCaseStickyNoteTool::definition().name, "write_case_sticky_note");
    EXPECT_TRUE(WriteCaseStickyNoteTool::definition().mutates);
    // dump() is compared as text, so the order of the keys matters as well as their content.
    EXPECT_EQ(sticky_note_tool_input_schema("read_case_sticky_note").dump(),
              R"({"type":"object","properties":{},"additionalProperties":false})");
    EXPECT_EQ(sticky_note_tool_input_schema("write_case_sticky_note").dump(),
              R"({"type":"object","properties":{"content":{"type":"string","minLength":1}},"required":["content"],)"
              R"("additionalProperties":false})");
}

}  // namespace
}  // namespace qm::sticky_notes
