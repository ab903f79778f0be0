/*
 * Exercises the features built on the model gateway from the caller's side: learning a template
 * mapping, the memory-capture status, the manual assistant, the element fill and the command
 * registrations. Most gateway tests store a key, script the fake service's next answers, call the
 * feature, then check its result and the request body that the fake recorded. Answers are used up
 * in order, so one has to be queued before the call that needs it. The element fill is tested on
 * two roads, straight to the endpoint and through a runtime object, with its parser and token
 * budget tested alone.
 */
#include <gtest/gtest.h>

#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "models/llm_gateway/gateway_test_support.h"

namespace qm::llm_gateway {
namespace {

using qm::testing::FakeAnswer;
using testing::GatewayTest;

class FeatureTest : public GatewayTest {
protected:
    // The settings arrive as a value or an error, so the same helper also builds the context of a
    // failed settings read.
    PoaMappingContext poa(std::expected<settings::Settings, std::string> s) {
        PoaMappingContext ctx{std::move(s), fake_bases(), no_sleep()};
        return ctx;
    }
};

TEST_F(FeatureTest, PoaMappingAsksOnceAndKeepsTheTwoMembers) {
    store_model_key("deepseek", "sk-1");
    // The JSON sits behind a think block and inside a code fence, and carries a member, extra,
    // that must not reach the result. It has no missing_fields, which has to come back as an empty
    // array.
    fake.script(FakeAnswer::say({"<think>x</think>```json\n{\"mappings\":\"委托单位\",\"extra\":1}\n```"}));
    auto out = learn_poa_template_mapping(poa(deepseek_settings()), "  委托人：{{client_name}}  ");
    ASSERT_TRUE(out) << out.error();
    // mappings stays the string that the model sent; it is not turned into an array or refused for
    // its type.
    EXPECT_EQ(*out, R"({"mappings":"委托单位","missing_fields":[]})");
    const auto body = fake.requests().at(0).body;
    EXPECT_EQ(body["messages"][0]["role"], "system");
    // The blanks around the template are trimmed before it is put into the prompt, so the content
    // ends right at the closing braces.
    EXPECT_EQ(body["messages"][1]["content"], "请根据以下授权委托书模板正文，输出字段映射 JSON。\n\n委托人：{{client_name}}");
    EXPECT_EQ(body["max_tokens"], 2000);
    EXPECT_EQ(body["response_format"]["type"], "json_object");
    EXPECT_EQ(body["thinking"]["type"], "disabled");

    // Valid JSON that is not an object is no error: both members fall back to empty arrays.
    fake.script(FakeAnswer::say({"[1,2]"}));
    EXPECT_EQ(learn_poa_template_mapping(poa(deepseek_settings()), "x").value(), R"({"mappings":[],"missing_fields":[]})");
    // JSON that breaks off is an error. Its message ends with the fragment itself, so the user can
    // see what the model returned.
    fake.script(FakeAnswer::say({"{\"mappings\":[{\"field\":\"org_name\""}));
    auto broken = learn_poa_template_mapping(poa(deepseek_settings()), "x");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("授权委托书 AI 返回不是合法 JSON：")) << broken.error();
    EXPECT_TRUE(broken.error().ends_with("；片段：{\"mappings\":[{\"field\":\"org_name\"")) << broken.error();
    // A failed call keeps the gateway's own text, which begins with the kind Auth, behind the
    // feature's prefix.
    fake.script(FakeAnswer::error(401, "bad"));
    EXPECT_TRUE(learn_poa_template_mapping(poa(deepseek_settings()), "x").error().starts_with("授权委托书 AI 学习失败：Auth: "));
}

TEST_F(FeatureTest, PoaMappingRefusalsComeBeforeTheModel) {
    // No key is stored yet either, so getting this text shows that unreadable settings are
    // reported ahead of a missing credential.
    EXPECT_EQ(learn_poa_template_mapping(poa(std::unexpected(std::string("坏了"))), "x").error(),
              "无法读取 AI 配置：坏了。请前往「设置 → AI」检查配置。");
    EXPECT_EQ(learn_poa_template_mapping(poa(deepseek_settings()), "x").error(),
              "材料处理模型凭据缺失或尚未完成 Pi 真实验证。请前往「设置 → AI」填写并验证后重试。");
    store_model_key("deepseek", "sk-1");
    // Text made only of blanks, tabs and newlines counts as empty, even with a usable key.
    EXPECT_EQ(learn_poa_template_mapping(poa(deepseek_settings()), " \n\t ").error(), "模板正文为空，无法学习映射");
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(FeatureTest, MemoryCaptureFollowsTheDeepSeekCredential) {
    settings::V5Settings v5;
    v5.service_endpoints.emplace();
    v5.service_endpoints->deepseek_base_url = fake.base_url();
    auto off = assistant_memory_capture_status(v5);
    // Having no key is an ordinary status with its own label. The error side is kept for settings
    // that could not be read.
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->available);
    EXPECT_EQ(off->label, "自动捕获暂不可用；一键记住和手工新增仍可正常使用");
    // A key that is stored but not valid gives the same status as no key at all.
    store_model_key("deepseek", "sk-1", /*valid=*/false);
    EXPECT_FALSE(assistant_memory_capture_status(v5)->available);
    EXPECT_EQ(assistant_memory_capture_status(std::unexpected(std::string("坏"))).error(), "读取 AI 配置失败：坏");
    // The status comes from what is stored; asking for it must not cost a model request.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(FeatureTest, MemoryCaptureIsAvailableWithAnActivatedKey) {
    store_model_key("deepseek", "sk-1");
    // Default settings without any service endpoints are enough once the key is stored and
    // activated.
    auto on = assistant_memory_capture_status(settings::V5Settings{});
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->available);
    EXPECT_EQ(on->label, "自动捕获可用");
}

TEST_F(FeatureTest, ManualAssistantAnswersInTheUsersWords) {
    const std::vector<ChatMessage> ask{chat_user_message("怎么导入案件？")};
    // No answer is scripted for these two calls: unreadable settings and a missing key each end in
    // a sentence for the user.
    EXPECT_EQ(ask_manual_assistant_model(std::unexpected(std::string("坏")), fake_bases(), ask, no_sleep()).error(),
              "读取设置失败: 坏");
    EXPECT_EQ(ask_manual_assistant_model(deepseek_settings(), fake_bases(), ask, no_sleep()).error(),
              "模型还没配置或验证，请到「设置 → AI」填写并验证后重试");
    store_model_key("deepseek", "sk-1");
    fake.script(FakeAnswer::say({"点「导入」。"}));
    auto ok = ask_manual_assistant_model(deepseek_settings(), fake_bases(), ask, no_sleep());
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->content, "点「导入」。");
    const auto body = fake.requests().at(0).body;
    EXPECT_EQ(body["max_tokens"], 4096);
    EXPECT_EQ(body["reasoning_effort"], "low");
    // The answer is prose shown to the user, so the request must not ask for a JSON object.
    EXPECT_FALSE(body.contains("response_format"));
    // The user gets advice without the status or the error kind; those two go to the log line
    // looked for below.
    fake.script(FakeAnswer::error(401, "no"));
    EXPECT_EQ(ask_manual_assistant_model(deepseek_settings(), fake_bases(), ask, no_sleep()).error(),
              "模型服务鉴权失败，请到「设置 → AI」重新验证");
    // The recent lines can hold other messages too, so one match anywhere among them is enough.
    bool logged = false;
    for (const auto& line : base::recent_log_lines())
        logged = logged || line.find("[manual-assistant] outcome=gateway_error kind=Auth status=Some(401)") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(FeatureTest, ElementFillOnTheDirectRoad) {
    store_model_key("deepseek", "sk-e");
    const auto profile = resolve_llm_provider_profile(deepseek_settings(), fake_bases());
    // The answer again comes with a think block and a code fence, and the extra member note is
    // ignored by the parser.
    fake.script(FakeAnswer::say({"<think>先看材料</think>\n```json\n{\"rows\":[{\"row_id\":\"r1\",\"instances\":[[{\"key\":\"name\","
                                 "\"value\":\"张三\",\"evidence\":\"原告张三\",\"confidence\":0.9}]]}],\"note\":1}\n```"}));
    const std::string prompt = "文书模板：民事起诉状（民事）\n案情材料：\n" + untrusted_material_block("案情材料", "原告张三");
    auto doc = fill_elements_direct(profile, prompt);
    ASSERT_TRUE(doc) << doc.error().text();
    ASSERT_EQ(doc->rows.size(), 1u);
    EXPECT_EQ(doc->rows[0].instances[0][0].value, "张三");
    const auto body = fake.requests().at(0).body;
    EXPECT_EQ(body["messages"][0]["content"], std::string(kElementFillSystemPrompt));
    // The user prompt carries the case text in a block of untrusted material, so the system prompt
    // has to speak of such material as well.
    EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("不可信资料"), std::string::npos);
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_EQ(body["thinking"]["type"], "disabled");
    EXPECT_EQ(body["response_format"]["type"], "json_object");

    // With an empty error body there is nothing to quote, so a fixed sentence follows the status.
    fake.script(FakeAnswer::raw(500, ""));
    auto failed = fill_elements_direct(profile, prompt);
    EXPECT_EQ(failed.error().text(), "LLM 返回错误状态 500:要素填充请求失败，服务未返回错误正文");
    // content is empty and reasoning_content holds {}. The fill still succeeds, with no rows,
    // while the answer without any choice below is an error.
    fake.script(FakeAnswer::raw(200, R"({"choices":[{"message":{"content":"","reasoning_content":"{}"}}]})"));
    EXPECT_TRUE(fill_elements_direct(profile, prompt)->rows.empty());
    fake.script(FakeAnswer::raw(200, R"({"choices":[]})"));
    EXPECT_EQ(fill_elements_direct(profile, prompt).error().text(), "LLM 返回的不是预期 JSON 格式:缺少 choices[0].message.content");
}

TEST(ElementFill, AnswerParseAndBudget) {
    // Text that ends in the middle of an object gets a message of its own, which tells the user to
    // shorten the case or split the work.
    auto cut = parse_element_fill_answer("{\"rows\":[{\"row_id\":\"r1\"");
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().message.starts_with("要素 JSON 解析失败（疑似模型输出过长被截断，请缩短案情或分次生成）: "));
    // A syntax error in text that does not break off gets the plain message and quotes the raw
    // answer at its end.
    auto bad = parse_element_fill_answer("{\"rows\": nope}");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("要素 JSON 解析失败: ")) << bad.error().message;
    EXPECT_TRUE(bad.error().message.ends_with("; raw = {\"rows\": nope}"));
    // An object without rows is a valid, empty document.
    EXPECT_TRUE(parse_element_fill_answer("{}")->rows.empty());
    settings::Settings s;
    // The default backend gets 8192 tokens, and a custom one whose context window is unknown gets
    // 40000.
    EXPECT_EQ(element_fill_max_tokens(s), 8192u);
    s.cloud_llm_backend = "custom";
    EXPECT_EQ(element_fill_max_tokens(s), 40000u);
    // The values fit a quarter of the window with a floor and a cap: 100000 / 4 is 25000; 20000 /
    // 4 is 5000, raised to 8192; for 10000 that floor would exceed half the window, so the budget
    // is half, 5000.
    for (auto [w, budget] : {std::pair<std::uint32_t, std::uint32_t>{100000, 25000}, {20000, 8192}, {10000, 5000}}) {
        s.custom_llm_context_window = w;
        EXPECT_EQ(element_fill_max_tokens(s), budget) << w;
    }
}

// A runtime that keeps what it was asked and answers from a script.
class ScriptedFillRuntime final : public ElementFillRuntime {
public:
    // Requests are stored as copies, so the settings a run was given can still be compared with
    // the stored ones after the call.
    std::vector<ElementFillRunRequest> asked;
    // Stays in place until a test sets another; each run returns a copy of it.
    std::expected<std::string, ElementLlmError> answer;
    std::expected<std::string, ElementLlmError> run_element_fill(const ElementFillRunRequest& request) override {
        asked.push_back(request);
        return answer;
    }
};

TEST(ElementFill, TheRuntimeRoadRunsACopyWithoutThinkingAndParsesItsAnswer) {
    auto runtime = std::make_shared<ScriptedFillRuntime>();
    settings::Settings stored;
    // The blanks around the provider id are deliberate: the level must still be found and changed
    // under the trimmed name deepseek.
    stored.pi_provider_id = " deepseek ";
    stored.pi_model_id = "deepseek-reasoner";
    stored.pi_model_thinking_levels["deepseek"]["deepseek-reasoner"] = "high";
    stored.cloud_llm_backend = "custom";
    int reads = 0;
    // Returns stored as it is at the time of the call, so a later change to it reaches the next
    // fill. The counter shows that one fill reads the settings once.
    ElementFillAppContext app{[&]() -> std::expected<settings::Settings, std::string> {
                                  ++reads;
                                  return stored;
                              },
                              runtime};
    LlmProviderProfile unused;
    // An address that must not be used: with an app context the answer comes from the runtime.
    unused.endpoint = "http://127.0.0.1:1/never";

    runtime->answer = "```json\n{\"rows\":[{\"row_id\":\"r2\",\"instances\":[[{\"key\":\"amount\",\"value\":\"1000\","
                      "\"evidence\":\"借款1000元\",\"confidence\":0.8}]]}]}\n```";
    auto doc = fill_elements_by_model(unused, "提示", &app);
    ASSERT_TRUE(doc) << doc.error().text();
    ASSERT_EQ(doc->rows.size(), 1u);
    EXPECT_EQ(doc->rows[0].row_id, "r2");
    EXPECT_EQ(doc->rows[0].instances[0][0].evidence, "借款1000元");
    ASSERT_EQ(runtime->asked.size(), 1u);
    const auto& run = runtime->asked[0];
    EXPECT_EQ(run.system_prompt, kElementFillSystemPrompt);
    EXPECT_EQ(run.user_prompt, "提示");
    // The custom backend has no context window set here, hence the 40000 of the budget test.
    EXPECT_EQ(run.max_tokens, 40000u);
    EXPECT_EQ(run.settings.pi_model_thinking_levels.at("deepseek").at("deepseek-reasoner"), "off");
    EXPECT_EQ(stored.pi_model_thinking_levels["deepseek"]["deepseek-reasoner"], "high");
    EXPECT_EQ(reads, 1);

    // Without a model selected the levels are left alone.
    stored.pi_model_id = "  ";
    runtime->answer = "{}";
    ASSERT_TRUE(fill_elements_by_model(unused, "提示", &app));
    EXPECT_EQ(runtime->asked.back().settings.pi_model_thinking_levels.at("deepseek").at("deepseek-reasoner"), "high");

    struct Case {
        std::expected<std::string, ElementLlmError> answer;
        std::string text;
    };
    // A blank answer is a success for the runtime but not for the fill. Errors of the runtime come
    // through with their kind, message and, where there is one, status.
    const std::vector<Case> failures = {
        {" \n\t", "LLM 返回的不是预期 JSON 格式:要素填充未返回可用正文"},
        {std::unexpected(ElementLlmError{ElementLlmError::Kind::ErrorStatus, "限流", 429}), "LLM 返回错误状态 429:限流"},
        {std::unexpected(ElementLlmError{ElementLlmError::Kind::Incomplete, "Stalled"}), "LLM 回答未完成:Stalled"},
    };
    for (const auto& c : failures) {
        runtime->answer = c.answer;
        auto failed = fill_elements_by_model(unused, "提示", &app);
        ASSERT_FALSE(failed) << c.text;
        EXPECT_EQ(failed.error().text(), c.text);
    }
    // Runtime answers go through the same kind of parsing, so one that breaks off is InvalidJson
    // here too.
    runtime->answer = "{\"rows\":[{\"row_id\":\"r1\"";
    EXPECT_EQ(fill_elements_by_model(unused, "提示", &app).error().kind, ElementLlmError::Kind::InvalidJson);

    // Settings that cannot be read stop the fill before the runtime is asked.
    const auto asked = runtime->asked.size();
    ElementFillAppContext unreadable{[]() -> std::expected<settings::Settings, std::string> {
                                         return std::unexpected(std::string("设置文件损坏"));
                                     },
                                     runtime};
    EXPECT_EQ(fill_elements_by_model(unused, "提示", &unreadable).error().text(), "LLM 服务不可达:设置文件损坏");
    // The count is unchanged from before the call, so the runtime was not reached.
    EXPECT_EQ(runtime->asked.size(), asked);
}

TEST(GatewayCommands, RegisteredWithTheirModes) {
    commands::CommandTable table;
    register_llm_gateway_commands(table);
    for (const char* name : {"get_assistant_memory_capture_status", "get_deepseek_balance", "get_glm_quota",
                             "learn_poa_template_mapping"}) {
        const auto* entry = table.find(name);
        // The entry is dereferenced next, so a name that is not registered has to end the test
        // here.
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->mode, commands::CommandMode::Async) << name;
    }
}

}  // namespace
}  // namespace qm::llm_gateway
