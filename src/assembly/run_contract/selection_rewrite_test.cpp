/*
 * Checks the pure parts of the selection rewrite without a model or a database. They follow a
 * rewrite in order: the input is checked against its limits, the user message is built from it,
 * the model's answer is stripped of fences and measured, and failures are turned into sentences
 * for the user. Most tests are tables of cases whose names or inputs show up in the failure
 * output. Lengths are counted in characters, while the size of the system prompt is counted in
 * bytes.
 */
#include "assembly/run_contract/selection_rewrite.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::run_contract {
namespace {

// Repeats a whole UTF-8 piece, so repeat("字", 4000) has 4000 characters but 12000 bytes. A limit
// that counted bytes would fail the cases that sit exactly on the bound.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// The contexts and the focus keep their defaults, so a test sets them only when it is about them.
SelectionRewriteInput input_of(std::string selection, std::string instruction) {
    SelectionRewriteInput in;
    in.selection_markdown = std::move(selection);
    in.instruction = std::move(instruction);
    return in;
}

// The order of the checks is part of the contract: selection, then instruction, then context. The
// case with 4001 characters and an empty instruction must report the selection, and the one with
// an empty instruction and 2000 characters of context must report the instruction.
TEST(SelectionRewriteInputChecks, FirstFailingLimitWinsAndTheBoundsPass) {
    struct Case {
        const char* name;
        SelectionRewriteInput input;
        std::string error;  // empty: accepted
    };
    // Takes the input by value, so each edit works on a copy and the shared valid input stays as
    // it is.
    auto with = [](SelectionRewriteInput in, auto edit) {
        edit(in);
        return in;
    };
    const SelectionRewriteInput ok = input_of("原段落", "更正式");
    // The selection is counted with its blanks: 3999 characters and two spaces make 4001 and are
    // refused. The instruction is counted after trimming: two spaces, 500 characters and a line
    // break make 503 but pass as 500. The full-width space counts as a blank too.
    const Case cases[] = {
        {"plain", ok, ""},
        {"selection of blanks", input_of(" \n\t　", ""), "没有可改写的内容，请重新选中后再试"},
        {"4000 characters", input_of(repeat("字", 4000), "改"), ""},
        {"4001 characters", input_of(repeat("字", 4001), ""), "选段最多 4000 字，请缩短后再试"},
        {"selection counted untrimmed", input_of(repeat("字", 3999) + "  ", "改"), "选段最多 4000 字，请缩短后再试"},
        {"instruction of spaces", input_of("原段落", "   "), "请输入改写要求"},
        {"500 characters in blanks", input_of("原段落", "  " + repeat("改", 500) + "\n"), ""},
        {"501 characters", input_of("原段落", repeat("改", 501)), "改写要求最多 500 字，请缩短后再试"},
        {"context before at 1500", with(ok, [](auto& in) { in.context_before = repeat("前", 1500); }), ""},
        {"context before over", with(ok, [](auto& in) { in.context_before = repeat("前", 1501); }),
         "上下文过长，请重新选中后再试"},
        {"context after over in blanks", with(ok, [](auto& in) { in.context_after = repeat(" ", 1501); }),
         "上下文过长，请重新选中后再试"},
        {"focus at 4000", with(ok, [](auto& in) { in.focus_text = repeat("划", 4000); }), ""},
        {"focus over", with(ok, [](auto& in) { in.focus_text = repeat("划", 4001); }), "划中的部分过长，请缩短后再试"},
        {"instruction before context",
         with(input_of("原段落", ""), [](auto& in) { in.context_after = repeat("后", 2000); }), "请输入改写要求"},
    };
    for (const auto& c : cases) {
        auto got = validate_rewrite_input(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            // An accepted selection comes back unchanged; trimming it is left to
            // build_rewrite_user_message.
            EXPECT_EQ(got->selection_markdown, c.input.selection_markdown) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        }
    }
}

TEST(SelectionRewritePrompt, TheUserMessageTrimsThePassageKeepsTheContextAndAddsAFocusOnlyWhenThereIsOne) {
    // The passage, instruction and focus carry outer blanks that must go, while the blanks and
    // line breaks of the two contexts must survive into the message exactly as given.
    SelectionRewriteInput in = input_of("\n  甲方应当支付货款。 \n", " 更正式 ");
    in.context_before = " 上文一段\n";
    in.context_after = "下文一段 ";
    // A focus of nothing but blanks counts as none, so its heading must be missing as well.
    in.focus_text = "  \t ";
    EXPECT_EQ(build_rewrite_user_message(in),
              "【需要改写的这一段（Markdown）】\n甲方应当支付货款。\n\n【改写要求】\n更正式"
              "\n\n【上下文：只读，仅用于理解语境，不得复述或改写】\n【上文】\n 上文一段\n"
              "\n\n【下文】\n下文一段 \n\n请只输出改写后的这一段 Markdown。");
    in.focus_text = " 货款 ";
    EXPECT_EQ(build_rewrite_user_message(in),
              "【需要改写的这一段（Markdown）】\n甲方应当支付货款。\n\n【改写要求】\n更正式"
              "\n\n【用户划中的部分】\n货款"
              "\n\n【上下文：只读，仅用于理解语境，不得复述或改写】\n【上文】\n 上文一段\n"
              "\n\n【下文】\n下文一段 \n\n请只输出改写后的这一段 Markdown。");
    // The size is in bytes. Together with the first and last sentence it makes an accidental
    // change to the prompt show up; a deliberate change has to update the number.
    EXPECT_EQ(kSelectionRewriteSystemPrompt.size(), 803u);
    EXPECT_TRUE(kSelectionRewriteSystemPrompt.starts_with("你是法律文书改写助手。"));
    EXPECT_TRUE(kSelectionRewriteSystemPrompt.ends_with("输出仍是完整的这一段。"));
}

TEST(SelectionRewriteOutput, FencesAroundTheWholeAnswerAreRemovedAndNothingElse) {
    struct Case {
        const char* name;
        std::string answer;
        std::size_t selection_chars;
        std::string want;  // the passage, or the refusal
        bool ok;
    };
    // A fence is removed only when it encloses the whole answer; with text after the closing fence
    // or no closing fence, the answer stays as it came. The last fence closes, so one in the
    // middle remains part of the passage. For a selection of 10 characters 2030 are accepted and
    // 2031 refused. The case with the largest size_t makes sure the limit does not wrap round to a
    // small number and refuse a two-character answer.
    const Case cases[] = {
        {"plain, trimmed", "  改写后。\n", 10, "改写后。", true},
        {"markdown fence", "```markdown\n改写后。\n```", 10, "改写后。", true},
        {"fence without info, blank lines inside", "```\n\r\n  第一段\n\n第二段 \n\n```\n ", 10, "第一段\n\n第二段", true},
        {"info with digits, dash, underscore", "``` md-v_2 \n正文\n```", 10, "正文", true},
        {"words after the closing fence", "```markdown\n正文\n``` 以上", 10, "```markdown\n正文\n``` 以上", true},
        {"Chinese info text", "```中文\n正文\n```", 10, "```中文\n正文\n```", true},
        {"no line break", "```正文```", 10, "```正文```", true},
        {"no closing fence", "```markdown\n正文", 10, "```markdown\n正文", true},
        {"last fence closes", "```\n甲\n```\n乙\n```", 10, "甲\n```\n乙", true},
        {"empty answer", " \n ", 10, "模型没有返回改写内容，请重试", false},
        {"empty inside the fence", "```markdown\n\n```", 10, "模型没有返回改写内容，请重试", false},
        {"2030 characters for 10", repeat("长", 2030), 10, repeat("长", 2030), true},
        {"2031 characters for 10", repeat("长", 2031), 10, "模型返回内容异常过长，已丢弃，请重试", false},
        {"the limit does not overflow", "正文", static_cast<std::size_t>(-1), "正文", true},
    };
    for (const auto& c : cases) {
        auto got = clean_rewrite_output(c.answer, c.selection_chars);
        if (c.ok) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message;
            EXPECT_EQ(*got, c.want) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().message, c.want) << c.name;
            // The log's reason is the refusal's code, whatever its sentence.
            const bool empty = c.want == "模型没有返回改写内容，请重试";
            EXPECT_EQ(got.error().code, empty ? "empty_output" : "output_too_long") << c.name;
        }
    }
}

TEST(SelectionRewriteOutput, TruncatedFinishReasons) {
    // The reason is compared as a whole word after trimming and without regard to case: "LENGTH "
    // and " Max_Tokens" mean truncated, "lengthy" does not. A missing or empty reason is not taken
    // as truncation.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"length", true}, {"LENGTH ", true}, {" Max_Tokens", true},
        {"stop", false},       {"", false},      {"lengthy", false},
    };
    for (const auto& [reason, want] : cases)
        EXPECT_EQ(is_truncated_finish_reason(reason), want) << reason.value_or("none");
}

TEST(SelectionRewriteMessages, UnavailableRouteAndRuntimeFailuresSayWhatToDo) {
    struct Unavailable {
        settings::OptText provider, model;
        std::string want;
    };
    const std::string none = "还没有可用的模型。请到「设置 → AI」选择并验证一个模型后再试选中改写。";
    const std::string family = "当前模型还不能用于选中改写。请到「设置 → AI」选择并完成验证后再试（API Key 或扫码登录均可）。";
    const std::string plan = "当前套餐还没完成登录验证，请到「设置 → AI」扫码登录后再试选中改写。";
    // A blank provider or model counts as not chosen. The provider is trimmed but compared with
    // regard to case, so " deepseek " gets the sentence about completing verification, while
    // "DeepSeek" is treated like an unknown plan and gets the one about logging in.
    const Unavailable unavailable[] = {
        {std::nullopt, std::nullopt, none}, {"deepseek", "  ", none},           {" ", "m", none},
        {" deepseek ", "deepseek-chat", family}, {"zai-coding-cn", "glm", family}, {"quillmark-custom", "box", family},
        {"DeepSeek", "m", plan},            {"some-plan", "m", plan},
    };
    for (const auto& c : unavailable) {
        settings::Settings s;
        s.pi_provider_id = c.provider;
        s.pi_model_id = c.model;
        EXPECT_EQ(rewrite_unavailable_message(s), c.want) << c.provider.value_or("none");
    }

    using K = RuntimeChatFailure::Kind;
    // Of the provider's refusals only 401 and 403 send the user back to log in. A 429 or a refusal
    // without a status gets the general sentence to try again later.
    const std::pair<RuntimeChatFailure, std::string> failures[] = {
        {{K::runtime_unavailable, std::nullopt}, "当前模型通道暂时不可用，请到「设置 → AI」确认模型仍在登录后重试。"},
        {{K::network_failed, std::nullopt}, "连不上模型服务，请检查网络后重试"},
        {{K::provider_rejected, 401}, "当前套餐鉴权失败，请到「设置 → AI」重新登录后再试。"},
        {{K::provider_rejected, 403}, "当前套餐鉴权失败，请到「设置 → AI」重新登录后再试。"},
        {{K::provider_rejected, 429}, "改写失败，请稍后重试"},
        {{K::provider_rejected, std::nullopt}, "改写失败，请稍后重试"},
        {{K::decode_failed, std::nullopt}, "改写失败，请稍后重试"},
        {{K::incomplete, std::nullopt}, "改写失败，请稍后重试"},
        {{K::cancelled, std::nullopt}, "改写已取消"},
    };
    for (const auto& [failure, want] : failures)
        EXPECT_EQ(rewrite_error_message(failure), want) << runtime_chat_failure_name(failure.kind);
}

}  // namespace
}  // namespace qm::run_contract
