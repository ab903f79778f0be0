/*
 * Drives the note commands against the shared test database, a temporary notes folder and an
 * in-memory desktop that records what it is asked. Each test calls a command through a context
 * built by the fixture, then checks three things: the JSON or error text answered, the files on
 * disk, and the windows, calls and events the fake desktop kept. State carries over between the
 * calls of one test, so the order of steps matters: an append gives the later save a file to
 * replace, and a first open gives the second a window to reuse.
 */
#include "case/sticky_notes/sticky_note_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/core/hash.h"
#include "case/sticky_notes/sticky_note_test_support.h"

namespace qm::sticky_notes {
namespace {

namespace fs = std::filesystem;

// The desktop as the commands see it: windows by label, and a record of
// what was asked of it.
class FakeApp final : public StickyNoteApp {
public:
    // Labels that window_exists answers for. Tests insert one by hand to pretend a window is open;
    // create_window adds its own, which is how a second open finds the first window.
    std::set<std::string> windows;
    // Left unset, it stands for a main page whose address cannot be read, and the note's address
    // then starts from index.html.
    std::optional<std::string> main_url;
    std::vector<StickyNoteWindowOptions> created;
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, Json>> events;
    // When set, emit answers this text and records nothing, so a test can follow a send failure
    // out through the command.
    std::optional<std::string> emit_failure;

    bool window_exists(std::string_view label) override { return windows.contains(std::string(label)); }
    void bring_forward(std::string_view label) override { calls.push_back("forward:" + std::string(label)); }
    void set_title(std::string_view label, std::string_view title) override {
        calls.push_back("title:" + std::string(label) + ":" + std::string(title));
    }
    std::optional<std::string> window_url(std::string_view) override { return main_url; }
    std::expected<void, std::string> create_window(const StickyNoteWindowOptions& options) override {
        created.push_back(options);
        windows.insert(options.label);
        return {};
    }
    std::expected<void, std::string> emit(std::string_view event, const Json& payload) override {
        if (emit_failure) return std::unexpected(*emit_failure);
        events.emplace_back(std::string(event), payload);
        return {};
    }
};

class StickyNoteCommands : public ::testing::Test {
protected:
    void SetUp() override {
        testing::add_case("cmd-case-1", "张三诉李四");
        testing::add_case("cmd-case-2", "王五合同纠纷");
        testing::add_case("cmd-archived", "旧案", /*archived=*/true);
    }
    // Every call builds a new context over the same database, folder and desktop, so later
    // commands see what earlier ones wrote. The cancel token and the clock stay null.
    StickyNoteCommandContext ctx() {
        StickyNoteCommandContext c;
        c.pool = &testing::shared_note_database();
        c.notes_dir = notes_;
        c.app = &app_;
        return c;
    }
    // Must be declared before notes_, whose initialiser reads it; members are initialised in
    // declaration order.
    qm::testing::TempDir dir_;
    fs::path notes_ = dir_.path() / "notes";
    FakeApp app_;
};

TEST_F(StickyNoteCommands, LoadAnswersTheResolvedTitle) {
    auto loaded = load_sticky_note(ctx(), std::string("cmd-case-1"), std::nullopt);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ((*loaded)["title"], "张三诉李四");
    EXPECT_EQ((*loaded)["caseId"], "cmd-case-1");
    EXPECT_EQ(load_sticky_note(ctx(), std::nullopt, std::nullopt)->at("title"), "通用便签");
    // An archived case has a row in the database but is refused as not found.
    EXPECT_EQ(load_sticky_note(ctx(), std::string("cmd-archived"), std::nullopt).error(),
              "sticky_note_case_not_found");
}

TEST_F(StickyNoteCommands, OnlyAppendsAndSwapsTellTheOpenNoteWindow) {
    const std::string empty_hash = core::sha256_hex("");
    // No note window: nothing is sent.
    ASSERT_TRUE(append_sticky_note(ctx(), std::nullopt, std::nullopt, "甲", "微信").has_value());
    EXPECT_TRUE(app_.events.empty());

    app_.windows.insert("sticky-note");
    // The append above created this file. Its exact text is read back because a save must name the
    // hash of what is stored now.
    const std::string stored = testing::read_text(notes_ / "general.md");
    auto saved = save_sticky_note(ctx(), std::nullopt, std::nullopt, "新文", core::sha256_hex(stored));
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_TRUE(app_.events.empty());  // a save never announces itself

    auto appended = append_sticky_note(ctx(), std::nullopt, std::nullopt, "乙", "邮件");
    ASSERT_TRUE(appended.has_value()) << appended.error();
    // Only the second append counts here: the first ran without a note window, and the save sent
    // nothing.
    ASSERT_EQ(app_.events.size(), 1u);
    EXPECT_EQ(app_.events[0].first, "sticky-note-updated");
    // Comparing the dumped text also pins the key order. contentHash comes after workspaceId,
    // which is not alphabetical, so Json has to keep insertion order.
    EXPECT_EQ(app_.events[0].second.dump(),
              R"({"caseId":null,"workspaceId":null,"contentHash":")" + (*appended)["contentHash"].get<std::string>() +
                  R"("})");
    EXPECT_NE((*appended)["contentHash"], empty_hash);
}

TEST_F(StickyNoteCommands, SwapAnswersTheFullState) {
    const StickyNoteScope scope = StickyNoteScope::for_case("cmd-case-1");
    testing::write_text(notes_ / "case-cmd-case-1.md", "原文");
    // The organized write is given the hash of the text on disk and leaves that text behind as the
    // undo copy, which the swap below brings back.
    ASSERT_TRUE(write_organized_sticky_note(notes_, scope, core::sha256_hex("原文"), "## 事实\n整理后"));
    app_.windows.insert("sticky-note");

    auto swapped = swap_sticky_note_undo(ctx(), std::string("cmd-case-1"), std::nullopt);
    ASSERT_TRUE(swapped.has_value()) << swapped.error();
    EXPECT_EQ((*swapped)["content"], "原文");
    EXPECT_EQ((*swapped)["title"], "张三诉李四");
    // Still true after the swap, so a further swap remains possible.
    EXPECT_EQ((*swapped)["hasUndo"], true);
    ASSERT_EQ(app_.events.size(), 1u);
    EXPECT_EQ(app_.events[0].second["caseId"], "cmd-case-1");
    // The general note was never written in this test, so it has nothing to swap with.
    EXPECT_EQ(swap_sticky_note_undo(ctx(), std::nullopt, std::nullopt).error(), "sticky_note_no_undo");
}

TEST_F(StickyNoteCommands, OpenWindowSizesAndStacking) {
    struct Case {
        Json bounds;
        double width, height;
        bool on_top, placed;
    };
    // A size of 200 by 300 lies under the 280 by 360 minimum and gives the default 380 by 520, not
    // the minimum; exactly 280 by 360 is kept. An x without a y places nothing, while a negative y
    // is a valid position.
    const Case cases[] = {
        {Json(nullptr), 380, 520, true, false},
        {Json{{"width", 200}, {"height", 300}}, 380, 520, true, false},
        {Json{{"width", 600}, {"height", 700}, {"alwaysOnTop", false}}, 600, 700, false, false},
        {Json{{"width", 280}, {"height", 360}, {"x", 10}}, 280, 360, true, false},
        {Json{{"x", 10.5}, {"y", -20}, {"other", "ignored"}}, 380, 520, true, true},
    };
    for (const Case& c : cases) {
        // A new desktop for each row: with a note window already present, the command would reuse
        // it and create nothing.
        FakeApp app;
        auto c2 = ctx();
        c2.app = &app;
        std::optional<StickyNoteWindowBounds> bounds;
        if (!c.bounds.is_null()) bounds = *sticky_note_window_bounds_from_json(c.bounds);
        ASSERT_TRUE(open_sticky_note_window(c2, std::nullopt, std::nullopt, bounds).has_value());
        ASSERT_EQ(app.created.size(), 1u) << c.bounds.dump();
        const StickyNoteWindowOptions& options = app.created[0];
        EXPECT_EQ(options.width, c.width) << c.bounds.dump();
        EXPECT_EQ(options.height, c.height) << c.bounds.dump();
        EXPECT_EQ(options.min_width, 280);
        EXPECT_EQ(options.min_height, 360);
        EXPECT_EQ(options.always_on_top, c.on_top) << c.bounds.dump();
        EXPECT_EQ(options.x.has_value(), c.placed) << c.bounds.dump();
        EXPECT_EQ(options.url, "index.html?window=sticky-note");
        EXPECT_EQ(options.title, "通用便签");
    }
    EXPECT_FALSE(sticky_note_window_bounds_from_json(Json{{"width", "wide"}}).has_value());
}

TEST_F(StickyNoteCommands, SecondOpenRetargetsTheOneWindow) {
    app_.windows.insert("main");
    app_.main_url = "quillmark://localhost/index.html?tab=cases#/case/1";
    ASSERT_TRUE(open_sticky_note_window(ctx(), std::string("cmd-case-1"), std::nullopt, std::nullopt));
    ASSERT_EQ(app_.created.size(), 1u);
    // Only the query changes: tab=cases gives way to the note's own parameters, while the path
    // before it and the #/case/1 fragment after it stay.
    EXPECT_EQ(app_.created[0].url, "quillmark://localhost/index.html?window=sticky-note&caseId=cmd-case-1#/case/1");
    EXPECT_EQ(app_.created[0].title, "张三诉李四");

    ASSERT_TRUE(open_sticky_note_window(ctx(), std::string("cmd-case-2"), std::nullopt, std::nullopt));
    EXPECT_EQ(app_.created.size(), 1u);
    EXPECT_EQ(app_.calls, (std::vector<std::string>{"forward:sticky-note", "title:sticky-note:王五合同纠纷"}));
    // One event from each open. The second tells the page already showing cmd-case-1 to move to
    // cmd-case-2.
    ASSERT_EQ(app_.events.size(), 2u);
    EXPECT_EQ(app_.events[1].first, "sticky-note-context");
    EXPECT_EQ(app_.events[1].second.dump(), R"({"caseId":"cmd-case-2","workspaceId":null})");

    FakeApp fresh;
    auto c = ctx();
    c.app = &fresh;
    EXPECT_EQ(open_sticky_note_window(c, std::string("cmd-archived"), std::nullopt, std::nullopt).error(),
              "sticky_note_case_not_found");
    // The case is resolved before any window is made, so a refused case leaves no window behind.
    EXPECT_TRUE(fresh.created.empty());
    fresh.emit_failure = "事件通道已关闭";
    EXPECT_EQ(open_sticky_note_window(c, std::nullopt, std::nullopt, std::nullopt).error(), "事件通道已关闭");
}

// Eight threads save over the same base hash. The first save changes the stored text, so the other
// seven bring a hash that no longer matches. FakeApp takes no lock, so only commands that record
// nothing in it, such as a save, belong in these threads.
TEST_F(StickyNoteCommands, TwoEditorsFromOneTextCannotBothSave) {
    const std::string base = core::sha256_hex("");
    std::atomic<int> saved{0}, conflicts{0};
    std::vector<std::thread> editors;
    for (int i = 0; i < 8; ++i) {
        editors.emplace_back([&, i] {
            auto r = save_sticky_note(ctx(), std::nullopt, std::nullopt, "编辑者 " + std::to_string(i), base);
            if (r) {
                ++saved;
            } else if (r.error() == "sticky_note_conflict") {
                ++conflicts;
            }
        });
    }
    for (auto& t : editors) t.join();
    EXPECT_EQ(saved.load(), 1);
    // One save and seven conflicts account for all eight editors, so none failed for another
    // reason.
    EXPECT_EQ(conflicts.load(), 7);
    // Which editor wins depends on scheduling, so only the common prefix is checked.
    EXPECT_TRUE(testing::read_text(notes_ / "general.md").starts_with("编辑者 "));
}

TEST_F(StickyNoteCommands, InsertIntoTheMainWindow) {
    // No main window exists yet, so these two answers also show that the text is checked before
    // the window is looked for.
    EXPECT_EQ(dispatch_sticky_note_insert(&app_, "  \n").error(), "sticky_note_insert_empty");
    EXPECT_EQ(dispatch_sticky_note_insert(&app_, std::string(kStickyNoteMaxBytes + 1, 'x')).error(),
              "sticky_note_append_too_large");
    EXPECT_EQ(dispatch_sticky_note_insert(&app_, "甲").error(), "sticky_note_main_window_missing");
    EXPECT_EQ(dispatch_sticky_note_insert(nullptr, "甲").error(), "sticky_note_main_window_missing");
    app_.windows.insert("main");
    ASSERT_TRUE(dispatch_sticky_note_insert(&app_, " 甲 ").has_value());
    EXPECT_EQ(app_.calls, (std::vector<std::string>{"forward:main"}));
    ASSERT_EQ(app_.events.size(), 1u);
    EXPECT_EQ(app_.events[0].first, "sticky-note-insert");
    EXPECT_EQ(app_.events[0].second["text"], " 甲 ");  // unchanged, not trimmed
}

}  // namespace
}  // namespace qm::sticky_notes
