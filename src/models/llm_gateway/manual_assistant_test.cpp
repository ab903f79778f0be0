/*
 * Tests the manual's assistant from its embedded chapters up to the answer the page receives. The
 * chapter and prompt tests check the text itself, including that links between chapters resolve.
 * The request and answer tests put a recording model behind ask_user_manual_assistant, so they can
 * see exactly which messages would be sent, or that none were. The live tests run the real model
 * class against a fake service, scripting its answers first and then reading the request body or
 * the error sentence that comes back.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "models/llm_gateway/gateway_test_support.h"
#include "models/llm_gateway/llm_gateway.h"

namespace qm::llm_gateway {
namespace {

using testing::GatewayTest;
using qm::testing::FakeAnswer;

// Calling error() on an expected that holds a value is undefined, so an unexpected success is
// turned into text that fails the comparison readably.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
    return r ? std::string("(no error)") : r.error();
}

// The default character takes three bytes in UTF-8, so chars(1000) is 3000 bytes long; a limit
// that counted bytes would fail the boundary cases.
std::string chars(std::size_t n, std::string_view one = "问") {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += one;
    return s;
}

// Answers a fixed reply and keeps what it was sent.
class RecordingModel final : public ManualAssistantModel {
public:
    explicit RecordingModel(std::expected<ManualAssistantReply, std::string> reply) : reply_(std::move(reply)) {}
    std::expected<ManualAssistantReply, std::string> complete(const std::vector<ChatMessage>& messages) const override {
        sent.push_back(messages);
        return reply_;
    }
    // Mutable because complete is const in the interface, yet has to record each call.
    mutable std::vector<std::vector<ChatMessage>> sent;

private:
    std::expected<ManualAssistantReply, std::string> reply_;
};

TEST(UserManual, FifteenChaptersWithTitlesSectionsAndLinksThatResolve) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"01-what-it-is", "# 卷宗台是什么、不是什么"}, {"02-install", "# 安装与首次启动"},
        {"03-setup-models", "# 配置模型与识别"},       {"04-tour", "# 界面导览"},
        {"05-quick-start", "# 五分钟上手"},            {"06-cases", "# 案件"},
        {"07-case-assistant", "# 案件助手"},           {"08-writing", "# 写文书"},
        {"09-agent", "# Agent"},                       {"10-tools", "# 工具"},
        {"11-beta-features", "# 内测功能"},            {"12-data-security", "# 数据与安全"},
        {"13-faq-glossary", "# 常见问题与术语表"},     {"14-how-to", "# 操作步骤速查"},
        {"15-knowledge", "# 数据库"},
    };
    const auto& chapters = user_manual_chapters();
    ASSERT_EQ(chapters.size(), table.size());
    // Filled for every chapter before links are checked, so that a link to a later chapter finds
    // its target.
    std::map<std::string, std::set<std::string>> sections;
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(chapters[i].id, table[i].first);
        const std::string body(chapters[i].body);
        EXPECT_TRUE(body.starts_with(table[i].second + "\n")) << table[i].first;
        std::size_t titles = 0;
        for (std::size_t at = 0; at < body.size();) {
            // On a last line without a newline find returns npos, which min turns into the body's
            // size; at then passes the end and the loop stops.
            const std::size_t end = std::min(body.find('\n', at), body.size());
            const std::string line = body.substr(at, end - at);
            // Only top-level headings count, because "## " does not start with "# ".
            titles += line.starts_with("# ");
            if (line.starts_with("## ")) sections[table[i].first].insert(line.substr(3));
            at = end + 1;
        }
        EXPECT_EQ(titles, 1u) << table[i].first;
        EXPECT_FALSE(sections[table[i].first].empty()) << table[i].first;
    }
    // Group 1 is the chapter id and group 2 the optional section: "](manual:06-cases#X)" gives
    // 06-cases and X. Without a "#" part the second group is empty and only the chapter is
    // checked.
    const std::regex link(R"(\]\(manual:([0-9a-z-]+)(?:#([^)]+))?\))");
    for (const auto& c : chapters) {
        // The copy has to outlive the loop, since the regex iterators point into it.
        const std::string body(c.body);
        for (auto it = std::sregex_iterator(body.begin(), body.end(), link); it != std::sregex_iterator(); ++it) {
            const std::string target = (*it)[1], section = (*it)[2];
            // A fatal check, because sections[target] on the next line would otherwise add an
            // empty entry for an unknown chapter.
            ASSERT_TRUE(sections.contains(target)) << c.id << " links " << target;
            if (!section.empty()) EXPECT_TRUE(sections[target].contains(section)) << c.id << " links " << section;
        }
    }
}

TEST(UserManual, ThePromptIsTheRulesThenTheManualFramed) {
    const std::string& prompt = manual_assistant_system_prompt();
    // Equal addresses show that both calls return one stored string rather than two equal ones.
    EXPECT_EQ(&prompt, &manual_assistant_system_prompt()) << "built once";
    EXPECT_TRUE(prompt.starts_with("你是「卷宗台」使用说明页里的答疑助手。"));
    EXPECT_NE(prompt.find("。\n\n回答规则：\n1. "), std::string::npos);
    // The framed manual is rebuilt here independently and must be the exact end of the prompt;
    // what precedes it must then end with the last rule, which proves nothing stands between the
    // two.
    std::string tail = "\n\n【使用说明全文开始】\n";
    for (const auto& c : user_manual_chapters())
        tail += "\n\n=== 章节编号：" + std::string(c.id) + " ===\n" + std::string(c.body);
    tail += "\n\n【使用说明全文结束】";
    EXPECT_TRUE(prompt.ends_with(tail));
    EXPECT_TRUE(prompt.substr(0, prompt.size() - tail.size()).ends_with("办案问题请到案件里的案件助手或顶栏「Agent」。"));
}

TEST(ManualAssistant, RequestsAreCheckedInOrderBeforeAnyModelCall) {
    const ManualAssistantTurn user{"user", "上一问"};
    struct Case {
        std::string label;
        ManualAssistantRequest request;
        std::string error;  // empty: accepted
        std::string last;   // the user message sent, when accepted
    };
    // Limits are tried on both sides, such as 1000 and 1001 characters or 20 and 21 turns. The
    // 1000-character question is padded with spaces to show that they do not count, and the blank
    // one includes an ideographic space, so trimming must go beyond ASCII.
    const std::vector<Case> cases = {
        {"blank", {" \u3000\n", {}, ""}, "请输入问题", ""},
        {"1000 chars", {" " + chars(1000) + " ", {}, ""}, "", chars(1000)},
        {"1001 chars", {chars(1001), {}, ""}, "问题最多 1000 字，请缩短后再试", ""},
        {"20 turns", {"问", std::vector<ManualAssistantTurn>(20, user), ""}, "", "问"},
        {"21 turns", {"问", std::vector<ManualAssistantTurn>(21, user), ""}, "对话太长了，请点「清空对话」后重新提问", ""},
        {"system role", {"问", {{"system", "x"}}, ""}, "对话记录格式不正确，请清空对话后重试", ""},
        {"User role", {"问", {{"User", "x"}}, ""}, "对话记录格式不正确，请清空对话后重试", ""},
        {"empty role", {"问", {{"", "x"}}, ""}, "对话记录格式不正确，请清空对话后重试", ""},
        {"user 1001", {"问", {{"user", chars(1001)}}, ""}, "对话记录格式不正确，请清空对话后重试", ""},
        {"assistant 8000", {"问", {{"assistant", chars(8000)}}, ""}, "", "问"},
        {"assistant 8001", {"问", {{"assistant", chars(8001)}}, ""}, "对话记录格式不正确，请清空对话后重试", ""},
        {"title 100", {" 问 ", {}, chars(100, "章")}, "", "（我正在看的章节：" + chars(100, "章") + "）\n问"},
        {"title 101", {"问", {}, chars(101, "章")}, "", "问"},
        {"title of spaces", {"问", {}, "   "}, "", "问"},
    };
    for (const auto& c : cases) {
        // A fresh model for each case, so that sent holds this case's calls alone.
        RecordingModel model(ManualAssistantReply{"答", "stop", false});
        auto got = ask_user_manual_assistant(c.request, model);
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(got), c.error) << c.label;
            // A refused request must not reach the model at all.
            EXPECT_TRUE(model.sent.empty()) << c.label;
            continue;
        }
        ASSERT_TRUE(got) << c.label << ": " << got.error();
        ASSERT_EQ(model.sent.size(), 1u);
        const auto& sent = model.sent[0];
        // The two extra messages are the system prompt and the new question; history sits between
        // them, hence the i + 1 below.
        ASSERT_EQ(sent.size(), c.request.history.size() + 2) << c.label;
        EXPECT_EQ(sent.front().role, "system");
        EXPECT_EQ(sent.front().content, manual_assistant_system_prompt());
        EXPECT_EQ(sent.back().role, "user");
        EXPECT_EQ(sent.back().content, c.last) << c.label;
        for (std::size_t i = 0; i < c.request.history.size(); ++i)
            EXPECT_EQ(sent[i + 1].content, c.request.history[i].content);
    }
}

TEST(ManualAssistant, LongOrCutAnswersEndWithTheNotice) {
    const std::string notice = "\n\n（回答过长被截断，可以换个问法缩小范围。）";
    const std::string a8000 = chars(8000, "答");
    struct Case {
        std::string answer;
        std::optional<std::string> finish;
        bool cut;
    };
    // Exactly 8000 characters pass uncut unless the finish reason reports a cut; 8001 are cut even
    // after "stop". The short answer with "LENGTH" keeps all its text and still gets the notice.
    const std::vector<Case> cases = {
        {a8000, "stop", false},          {a8000, std::nullopt, false}, {a8000, " Length ", true},
        {a8000, "max_tokens", true},     {a8000 + "答", "stop", true}, {"  短答  ", "LENGTH", true},
    };
    for (const auto& c : cases) {
        const std::string out = finalize_manual_answer(c.answer, c.finish);
        const std::string trimmed(core::trim_unicode_whitespace(c.answer));
        if (!c.cut) {
            EXPECT_EQ(out, trimmed);
            continue;
        }
        EXPECT_TRUE(out.ends_with(notice));
        // For an answer shorter than 7960 characters the prefix is the whole trimmed text, so one
        // check serves both kinds of cut.
        EXPECT_EQ(out.substr(0, out.size() - notice.size()), std::string(core::prefix_scalars(trimmed, 7960)));
        EXPECT_LE(core::count_scalars(out), 8000u);
    }
    // Pins the length that the cut relies on: 7960 + 23 = 7983, within 8000.
    EXPECT_EQ(core::count_scalars(notice), 23u);

    RecordingModel empty(ManualAssistantReply{" \n ", "stop", false});
    EXPECT_EQ(ask_user_manual_assistant({"问", {}, ""}, empty).error(), "没有拿到回答，请重试");
    // The content is not blank here, so the reasoning_only flag alone must cause the refusal.
    RecordingModel reasoning(ManualAssistantReply{"想了想", "stop", true});
    EXPECT_EQ(ask_user_manual_assistant({"问", {}, ""}, reasoning).error(), "没有拿到回答，请重试");
    // An error from the model reaches the caller word for word.
    RecordingModel failing(std::unexpected(std::string("连不上模型服务，请检查网络后重试")));
    EXPECT_EQ(ask_user_manual_assistant({"问", {}, ""}, failing).error(), "连不上模型服务，请检查网络后重试");
}

class ManualAssistantLive : public GatewayTest {
protected:
    // The settings callback captures the fixture, so a model must not outlive its test. Without an
    // argument it talks to the fake service.
    LiveManualAssistantModel model(std::optional<LlmServiceBases> bases = std::nullopt) {
        return LiveManualAssistantModel([this] { return std::expected<settings::Settings, std::string>(deepseek_settings()); },
                                        bases ? *bases : fake_bases(), no_sleep());
    }
};

// No key is stored first, so the refusal has to come before any request goes out.
TEST_F(ManualAssistantLive, WithoutACredentialNothingIsSent) {
    EXPECT_EQ(ask_user_manual_assistant({"怎么导入案件？", {}, ""}, model()).error(),
              "模型还没配置或验证，请到「设置 → AI」填写并验证后重试");
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ManualAssistantLive, AnswersAreSentWithTheManualAndCut) {
    store_model_key("deepseek", "sk-1");
    fake.script(FakeAnswer::say({chars(8001, "答")}));
    auto got = ask_user_manual_assistant({"怎么导入案件？", {{"user", "你好"}, {"assistant", "你好！"}}, "案件"}, model());
    ASSERT_TRUE(got) << got.error();
    // The 8001 scripted characters are one too many, so 7960 are kept and the notice's 23 added.
    EXPECT_EQ(core::count_scalars(*got), 7960u + 23u);
    const auto body = fake.requests().at(0).body;
    // System prompt, two earlier turns and the question make four, which puts the question at
    // index 3.
    ASSERT_EQ(body["messages"].size(), 4u);
    EXPECT_EQ(body["messages"][0]["content"], manual_assistant_system_prompt());
    EXPECT_EQ(body["messages"][3]["content"], "（我正在看的章节：案件）\n怎么导入案件？");
    EXPECT_EQ(body["max_tokens"], 4096);

    // One character is far below the length limit, so the notice can come only from the service's
    // finish reason.
    FakeAnswer cut = FakeAnswer::say({"答"});
    cut.finish_reason = "length";
    fake.script(cut);
    got = ask_user_manual_assistant({"再问", {}, ""}, model());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "答\n\n（回答过长被截断，可以换个问法缩小范围。）");
}

TEST_F(ManualAssistantLive, EachGatewayFailureHasItsSentence) {
    store_model_key("deepseek", "sk-1");
    struct Case {
        std::vector<FakeAnswer> script;
        std::string sentence;
    };
    // Each row ends in one fixed sentence for the user; the service's own error text, such as
    // "unauthorized", does not appear in it.
    const std::vector<Case> cases = {
        {{FakeAnswer::error(401, "unauthorized")}, "模型服务鉴权失败，请到「设置 → AI」重新验证"},
        {std::vector<FakeAnswer>(3, FakeAnswer::error(429, "rate_limited")),
         "模型服务返回错误（HTTP 429），请稍后重试或到「设置 → AI」检查配置"},
        {{FakeAnswer::raw(200, "not json at all")}, "模型服务暂时不可用，请稍后重试"},
    };
    for (const auto& c : cases) {
        for (const auto& a : c.script) fake.script(a);
        EXPECT_EQ(error_of(ask_user_manual_assistant({"问", {}, ""}, model())), c.sentence);
    }
    // Nothing normally listens on port 1 of the local machine, so the connection itself fails and
    // no HTTP status is involved.
    LlmServiceBases closed;
    closed.deepseek = "http://127.0.0.1:1";
    EXPECT_EQ(error_of(ask_user_manual_assistant({"问", {}, ""}, model(closed))), "连不上模型服务，请检查网络后重试");
}

}  // namespace
}  // namespace qm::llm_gateway
