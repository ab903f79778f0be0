/*
 * Checks that organizing a note builds the right prompt, refuses bad input and results, and leaves
 * files consistent. The first group calls the text builders directly with fixed inputs. The second
 * runs the whole command against a temporary notes directory, a shared test database and a fake
 * model runner, then looks at the recorded requests, the returned JSON and the files on disk. The
 * runner's answer function decides the outcome of a run, so a test can return text, fail, or edit
 * the note in the middle of it.
 */
#include "case/sticky_notes/sticky_note_organize.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "case/sticky_notes/sticky_note_test_support.h"

namespace qm::sticky_notes {
namespace {

namespace fs = std::filesystem;

// Stands in for the model. A request is copied into the list before the answer function runs, so
// it is recorded even when the answer is a failure; an empty list therefore proves the runner was
// not reached.
class FakeRunner final : public PiOneShotRunner {
public:
    // Must be set before a run, since calling an empty std::function throws. The fixture sets a
    // default.
    std::function<std::expected<std::string, PiPromptFailure>(const PiOneShotRequest&)> answer;
    std::vector<PiOneShotRequest> requests;
    std::expected<std::string, PiPromptFailure> run_pi_one_shot_prompt(const PiOneShotRequest& r) override {
        requests.push_back(r);
        return answer(r);
    }
};

// Ignores both ids and returns whatever the test stored. Left alone, both values are none, which
// is the case without a readable projection.
class FakeCaseContext final : public StickyNoteCaseContextSource {
public:
    std::optional<StickyNoteCaseProjection> projection;
    std::optional<std::string> procedure;
    std::optional<StickyNoteCaseProjection> active_projection(std::string_view, std::string_view) override {
        return projection;
    }
    std::optional<std::string> focused_procedure_label(std::string_view, std::string_view) override {
        return procedure;
    }
};

// Pins which lines appear. The projection's title wins over the one passed in, a JSON string loses
// its quotes, names are trimmed, a blank role drops its brackets, and a party with a blank name is
// left out.
TEST(StickyNoteOrganizeContext, CaseBlockLines) {
    StickyNoteCaseProjection p;
    p.title = "张三诉李四";
    p.cause_json = R"("民间借贷纠纷")";
    p.clients = {{" 张三 ", "原告"}};
    p.opponents = {{"李四", " "}, {" ", ""}};
    p.basis = "side";
    EXPECT_EQ(build_case_context_block("库里的标题", p, std::nullopt),
              "【案件上下文】\n标题：张三诉李四\n案由：民间借贷纠纷\n当事人：我方张三（原告）；对方李四\n"
              "我方代理立场：已识别代理阵营，具体主体待核对");

    // With no title in the projection, the passed title is used, trimmed. A numeric cause is shown
    // as its JSON text, 12.
    StickyNoteCaseProjection q;
    q.cause_json = "12";
    q.basis = "exact";
    EXPECT_EQ(build_case_context_block(" 库里的标题 ", q, std::string(" 一审 ")),
              "【案件上下文】\n标题：库里的标题\n案由：12\n我方代理立场：已确认具体代理主体\n当前程序阶段：一审");
    // An object as cause gives no line, nor does an unknown basis, so only the party line is left
    // under the heading.
    q.cause_json = R"({"v":1})";
    q.basis = "unknown";
    q.opponents = {{"李四", ""}};
    EXPECT_EQ(build_case_context_block("", q, std::nullopt), "【案件上下文】\n当事人：对方李四");
    EXPECT_EQ(build_case_context_block("  ", std::nullopt, std::nullopt), "");

    EXPECT_EQ(build_workspace_context_block(" 起诉状 "), "【工作区】\n名称：起诉状");
    EXPECT_EQ(build_workspace_context_block(" "), "");
    // A context of whitespace alone adds no headings, so the model gets just the note text.
    // Otherwise the context's trailing newline is absorbed into the blank line, while the note's
    // own leading space is kept.
    EXPECT_EQ(compose_organize_user_text(" \n", "正文"), "正文");
    EXPECT_EQ(compose_organize_user_text("【工作区】\n名称：甲\n", " 正文"), "【工作区】\n名称：甲\n\n【便签正文】\n 正文");
}

// The workspace heading and label take 25 bytes, the first character 3 and the letters 1100,
// together 1128, so the block is cut to exactly 1024. In the case block, heading and label take 31
// bytes, which leaves 993 for 331 three-byte characters. The bounds of 1022 to 1024 allow for a
// cut that stops up to two bytes early to keep a character whole.
TEST(StickyNoteOrganizeContext, LongBlocksAreCutOnACharacterBoundary) {
    EXPECT_EQ(build_workspace_context_block("名" + std::string(1100, 'a')).size(), 1024u);
    StickyNoteCaseProjection p;
    for (int i = 0; i < 400; ++i) p.title += "案";  // 3 bytes each
    const std::string block = build_case_context_block("", p, std::nullopt);
    EXPECT_LE(block.size(), 1024u);
    EXPECT_GT(block.size(), 1021u);
    EXPECT_TRUE(block.ends_with("案"));  // whole characters only
}

TEST(StickyNoteOrganizeContext, RedactsWholeOccurrences) {
    EXPECT_EQ(redact_text_occurrences("provider said: 甲乙 and 甲乙!", "甲乙"), "provider said: [redacted] and [redacted]!");
    EXPECT_EQ(redact_text_occurrences("nothing here", "甲乙"), "nothing here");
    // An empty needle leaves the text as it was, so a failure message is not altered when there is
    // nothing to redact.
    EXPECT_EQ(redact_text_occurrences("kept", ""), "kept");
}

class StickyNoteOrganize : public ::testing::Test {
protected:
    StickyNoteCommandContext ctx() {
        StickyNoteCommandContext c;
        c.pool = &testing::shared_note_database();
        c.notes_dir = notes_;
        return c;
    }
    StickyNoteOrganizeDeps deps() {
        StickyNoteOrganizeDeps d;
        d.runner = &runner_;
        d.case_context = &case_context_;
        // Reads the member at call time, so a test may change the settings between two runs.
        d.read_settings = [this] { return settings_; };
        return d;
    }
    void SetUp() override {
        testing::add_case("org-case", "张三诉李四");
        testing::add_workspace("org-ws", "起诉状草稿");
        settings_.pi_provider_id = "deepseek";
        settings_.pi_model_id = "deepseek-chat";
        // The newlines around this answer let the tests see that the result is trimmed before it
        // is stored.
        runner_.answer = [](const PiOneShotRequest&) { return std::string("\n## 事实\n整理后\n"); };
    }
    // Declared before the notes path, which is initialized from it; members are initialized in
    // declaration order.
    qm::testing::TempDir dir_;
    fs::path notes_ = dir_.path() / "notes";
    settings::Settings settings_;
    FakeRunner runner_;
    FakeCaseContext case_context_;
};

// A general note has no context block, so the user text is the file's content byte for byte,
// trailing newline included. The undo file must hold those same bytes.
TEST_F(StickyNoteOrganize, GeneralNoteSendsTheBareTextAndFillsTheUndoSlot) {
    testing::write_text(notes_ / "general.md", "乱记的一段\n");
    auto organized = organize_sticky_note(ctx(), deps(), std::nullopt, std::nullopt);
    ASSERT_TRUE(organized.has_value()) << organized.error();
    ASSERT_EQ(runner_.requests.size(), 1u);
    const PiOneShotRequest& r = runner_.requests[0];
    EXPECT_EQ(r.user_text, "乱记的一段\n");
    EXPECT_EQ(r.system_prompt, sticky_note_organize_instruction());
    EXPECT_EQ(r.temperature, 0.3);
    EXPECT_EQ(r.max_output_tokens, 8192u);
    EXPECT_EQ(r.bound_case_id, std::nullopt);
    EXPECT_EQ((*organized)["content"], "## 事实\n整理后");
    EXPECT_EQ((*organized)["hasUndo"], true);
    EXPECT_EQ((*organized)["title"], "通用便签");
    EXPECT_EQ(testing::read_text(notes_ / "general.undo.md"), "乱记的一段\n");
}

TEST_F(StickyNoteOrganize, CaseNoteCarriesItsContext) {
    testing::write_text(notes_ / "case-org-case.md", "笔记");
    StickyNoteCaseProjection p;
    p.title = "张三诉李四";
    p.basis = "exact";
    case_context_.projection = p;
    ASSERT_TRUE(organize_sticky_note(ctx(), deps(), std::string("org-case"), std::nullopt).has_value());
    ASSERT_EQ(runner_.requests.size(), 1u);
    EXPECT_EQ(runner_.requests[0].user_text,
              "【案件上下文】\n标题：张三诉李四\n我方代理立场：已确认具体代理主体\n\n【便签正文】\n笔记");
    EXPECT_EQ(runner_.requests[0].bound_case_id, std::optional<std::string>("org-case"));

    // Without a context source the block still names the case.
    testing::write_text(notes_ / "workspace-org-ws.md", "草稿笔记");
    ASSERT_TRUE(organize_sticky_note(ctx(), deps(), std::nullopt, std::string("org-ws")).has_value());
    EXPECT_EQ(runner_.requests[1].user_text, "【工作区】\n名称：起诉状草稿\n\n【便签正文】\n草稿笔记");
    EXPECT_EQ(runner_.requests[1].bound_workspace_id, std::optional<std::string>("org-ws"));
}

// The first two refusals come before the model runs: a missing file reads as an empty note, and a
// blank model id counts as not configured. The last two reject the answer itself, one blank and
// one a single byte over the limit. After all four, the note is unchanged and no undo file exists.
TEST_F(StickyNoteOrganize, RefusalsBeforeAndAfterTheModel) {
    EXPECT_EQ(organize_sticky_note(ctx(), deps(), std::nullopt, std::nullopt).error(), "sticky_note_empty");
    testing::write_text(notes_ / "general.md", "笔记");
    settings_.pi_model_id = "   ";
    EXPECT_EQ(organize_sticky_note(ctx(), deps(), std::nullopt, std::nullopt).error(),
              "sticky_note_credential_not_ready");
    EXPECT_TRUE(runner_.requests.empty());  // the runtime is never started

    settings_.pi_model_id = "deepseek-chat";
    runner_.answer = [](const PiOneShotRequest&) { return std::string(" \n "); };
    EXPECT_EQ(organize_sticky_note(ctx(), deps(), std::nullopt, std::nullopt).error(),
              "sticky_note_organize_empty_result");
    runner_.answer = [](const PiOneShotRequest&) { return std::string(kStickyNoteMaxBytes + 1, 'x'); };
    EXPECT_EQ(organize_sticky_note(ctx(), deps(), std::nullopt, std::nullopt).error(), "sticky_note_too_large");
    EXPECT_EQ(testing::read_text(notes_ / "general.md"), "笔记");
    EXPECT_FALSE(fs::exists(notes_ / "general.undo.md"));
}

// The answer function rewrites the note during the run, so the hash taken beforehand no longer
// matches. The user's edit stays, and no undo file appears because the hash is compared before the
// undo slot is written.
TEST_F(StickyNoteOrganize, EditsDuringTheRunWin) {
    testing::write_text(notes_ / "general.md", "旧");
    runner_.answer = [this](const PiOneShotRequest&) {
        testing::write_text(notes_ / "general.md", "律师刚改的");
        return std::string("## 事实\n整理后");
    };
    EXPECT_EQ(organize_sticky_note(ctx(), deps(), std::nullopt, std::nullopt).error(), "sticky_note_conflict");
    EXPECT_EQ(testing::read_text(notes_ / "general.md"), "律师刚改的");
    EXPECT_FALSE(fs::exists(notes_ / "general.undo.md"));
}

// The fake provider echoes the prompt in its error, which is how note text could reach the user or
// the log. The prompt must come back as the redaction mark, and the log line may carry the failure
// kind but none of the note.
TEST_F(StickyNoteOrganize, RunFailureIsRedactedAndLoggedByKindOnly) {
    testing::write_text(notes_ / "general.md", "当事人身份证号 110101");
    runner_.answer = [](const PiOneShotRequest& r) -> std::expected<std::string, PiPromptFailure> {
        return std::unexpected(PiPromptFailure{PiPromptFailureKind::provider_rejected,
                                               "服务商拒绝：request was " + r.user_text});
    };
    EXPECT_EQ(organize_sticky_note(ctx(), deps(), std::nullopt, std::nullopt).error(),
              "服务商拒绝：request was [redacted]");
    bool logged = false;
    for (const std::string& line : base::recent_log_lines()) {
        EXPECT_EQ(line.find("110101"), std::string::npos) << line;
        if (line.find("[sticky-note-organize] pi_failed type=provider_rejected") != std::string::npos) logged = true;
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(testing::read_text(notes_ / "general.md"), "当事人身份证号 110101");
}

}  // namespace
}  // namespace qm::sticky_notes
