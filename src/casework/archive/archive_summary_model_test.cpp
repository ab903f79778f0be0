/*
 * Runs the model step against a scripted fake gateway, the reply parser as a plain function, and
 * the command through a command table. A gateway test stores a key, scripts an answer, calls
 * draft_with and compares the resulting draft, and where useful the recorded request. The key has
 * to come first, because without it the step stops before sending anything. The command tests
 * supply or leave out the local drafting themselves, and end before a model would be asked.
 */
#include <gtest/gtest.h>

#include "casework/archive/archive_summary_model.h"
#include "models/llm_gateway/gateway_test_support.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "models/llm_gateway/llm_gateway.h"

namespace qm::llm_gateway {
namespace {

using qm::testing::FakeAnswer;
using testing::GatewayTest;
using Json = nlohmann::ordered_json;

// There is no aiNote here, so a note in a result was put there by the code under test. The local
// issues text and the empty lessons make a kept draft easy to tell from a model's answer.
Json local_draft() {
    return Json{{"lawFirm", "北京某律师事务所"}, {"formFields", Json::object()}, {"identity", "案件：甲诉乙"},
                {"claimsAndResult", "（待补）"},    {"fileTimeline", "时间线"},      {"issues", "本地争点"},
                {"lessons", ""},                    {"archiveNote", "提醒"},        {"retention", "permanent"},
                {"fieldNotes", Json::object()}};
}

class ArchiveSummaryModelTest : public GatewayTest {
protected:
    // Takes the expected itself, so a test can hand in either settings or a load error. The
    // excerpt contains a line break, which has to reach the prompt unchanged.
    Json draft_with(std::expected<settings::Settings, std::string> s) {
        ArchiveSummaryModelContext ctx{std::move(s), fake_bases(), no_sleep()};
        return draft_archive_summary_with_model(ctx, local_draft(), "【判决书.pdf】\n驳回上诉");
    }
};

TEST_F(ArchiveSummaryModelTest, TheModelsTextsReplaceIssuesAndLessons) {
    store_model_key("deepseek", "sk-1");
    // The object sits behind a think block and inside a fence, so the extraction has to get past
    // both before the JSON can be parsed.
    fake.script(FakeAnswer::say({"<think>想一想</think>```json\n{\"issues\":\"争点：货款\",\"lessons\":\"做法：〔待确认〕\"}\n```"}));
    const Json out = draft_with(deepseek_settings());
    EXPECT_EQ(out["issues"], "争点：货款");
    EXPECT_EQ(out["lessons"], "做法：〔待确认〕");
    EXPECT_FALSE(out.contains("aiNote"));
    ASSERT_EQ(fake.requests().size(), 1u);
    const auto body = fake.requests().at(0).body;
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["role"], "user");
    const std::string prompt = body["messages"][0]["content"];
    // Pins the order of the four draft fields in the prompt. The placeholder "（待补）" is sent to the
    // model like any other value.
    EXPECT_NE(prompt.find("案件标识：案件：甲诉乙\n请求与结果候选：（待补）\n材料时间线：时间线\n核对提醒：提醒\n"), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("处理结果仅用上面的已核候选）：\n【判决书.pdf】\n驳回上诉"));
    EXPECT_EQ(body["max_tokens"], 1500);
    EXPECT_EQ(body["response_format"]["type"], "json_object");
    EXPECT_EQ(body["thinking"]["type"], "disabled");
}

// Each case compares the whole note, so template, reason and punctuation are fixed together. The
// first four are replies that arrived but cannot be used; the last is a failed call and therefore
// uses the other template.
TEST_F(ArchiveSummaryModelTest, UnusableRepliesKeepTheLocalDraft) {
    store_model_key("deepseek", "sk-1");
    const std::string tail = "）。下面是按材料清单生成的本地草稿";
    struct Case {
        FakeAnswer answer;
        std::string note;
    };
    FakeAnswer cut = FakeAnswer::say({"{\"issues\":\"争点"});
    // With this finish reason the note says the output was cut, whatever the parser made of the
    // unfinished text.
    cut.finish_reason = "length";
    const std::vector<Case> cases = {
        {FakeAnswer::say({"```json\n[{\"issues\":\"a\",\"lessons\":\"b\"},{\"issues\":\"c\",\"lessons\":\"d\"}]\n```"}),
         "模型已调用，但返回内容不能用作争点评价和经验教训（不是完整的 JSON 对象" + tail},
        {cut, "模型已调用，但返回内容不能用作争点评价和经验教训（输出被截断" + tail},
        {FakeAnswer::say({"{\"issues\":[\"a\"],\"lessons\":\"b\"}"}),
         "模型已调用，但返回内容不能用作争点评价和经验教训（issues 或 lessons 不是文字" + tail},
        {FakeAnswer::say({"{\"issues\":\"a\",\"lessons\":\"  \"}"}),
         "模型已调用，但返回内容不能用作争点评价和经验教训（缺少有效的争点评价或经验教训" + tail},
        {FakeAnswer::error(401, "invalid_api_key"),
         "模型已配置，但这次起草请求没有成功：鉴权没有通过。下面是按材料清单生成的本地草稿"},
    };
    for (const Case& c : cases) {
        // The answer is scripted just before its call, so each case meets its own answer on the
        // shared fake.
        fake.script(c.answer);
        const Json out = draft_with(deepseek_settings());
        EXPECT_EQ(out["issues"], "本地争点") << c.note;
        EXPECT_EQ(out["lessons"], "") << c.note;
        EXPECT_EQ(out.value("aiNote", ""), c.note);
    }
}

// The first call has settings but no stored key; the second has no settings at all. The load error
// "坏了" must not show up in the note. The empty request list at the end covers both calls.
TEST_F(ArchiveSummaryModelTest, NoModelNoCall) {
    EXPECT_EQ(draft_with(deepseek_settings())["aiNote"],
              "模型没有参与起草：当前模型未配置或未激活，下面是按材料清单生成的本地草稿");
    EXPECT_EQ(draft_with(std::unexpected(std::string("坏了")))["aiNote"],
              "模型没有参与起草：读取不到可用的模型配置，下面是按材料清单生成的本地草稿");
    EXPECT_TRUE(fake.requests().empty());
}

// A key is stored this time, so the provider id "off" alone is what stops the step.
TEST_F(ArchiveSummaryModelTest, AProviderSwitchedOffIsNotAsked) {
    store_model_key("deepseek", "sk-1");
    settings::Settings off = deepseek_settings();
    off.pi_provider_id = "off";
    EXPECT_EQ(draft_with(off)["aiNote"], "模型没有参与起草：当前模型未配置或未激活，下面是按材料清单生成的本地草稿");
    EXPECT_TRUE(fake.requests().empty());
}

// Each pair is a reply and the exact reason for refusing it. A null counts as missing while a
// number is a type fault. In the last pair a blank stands between the bracket and the object, so
// looking back from the object must skip whitespace to find the array.
TEST(ArchiveSummaryReply, Contract) {
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"   ", "内容为空"},
        {"没有对象", "不是完整的 JSON 对象"},
        {"{\"issues\":\"a\",", "输出被截断"},
        {"{\"issues\":\"a\"}", "缺少有效的争点评价或经验教训"},
        {"{\"issues\":null,\"lessons\":\"b\"}", "缺少有效的争点评价或经验教训"},
        {"{\"issues\":1,\"lessons\":\"b\"}", "issues 或 lessons 不是文字"},
        {"[ {\"issues\":\"a\",\"lessons\":\"b\"} ]", "不是完整的 JSON 对象"},
    };
    for (const auto& [reply, reason] : refusals) {
        auto parsed = parse_issues_lessons_reply(reply);
        ASSERT_FALSE(parsed) << reply;
        EXPECT_EQ(parsed.error(), reason) << reply;
    }
    // The blanks around "a" survive: blankness is tested, but the text is not trimmed.
    auto ok = parse_issues_lessons_reply("<think>x</think>{\"issues\":\" a \",\"lessons\":\"b\"}");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->issues, " a ");
    EXPECT_EQ(join_ai_note(std::string(" 甲 "), "甲"), "甲");
    EXPECT_EQ(join_ai_note(std::string("甲"), "乙"), "甲；乙");
    EXPECT_EQ(join_ai_note(std::nullopt, "  "), std::nullopt);
}

}  // namespace
}  // namespace qm::llm_gateway

namespace qm::llm_gateway {
namespace {

// No drafting is managed, so the handler must answer with the unavailable text. The payload
// carries caseId and retention because those arguments are read before the drafting is looked up.
TEST(ArchiveSummaryCommand, RegisteredAsyncAndUnavailableWithoutTheLocalDraft) {
    commands::CommandTable table;
    register_archive_summary_commands(table);
    const auto* entry = table.find("archive_draft_summary");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->mode, commands::CommandMode::Async);
    commands::CommandRequest request;
    request.name = "archive_draft_summary";
    request.payload = commands::CommandPayload::json(core::parse_json(R"({"caseId":"c1","retention":"permanent","assignments":[],"units":[]})").value());
    commands::ManagedState state;
    commands::CommandCall call(request, state);
    auto answer = entry->handler(call);
    ASSERT_NE(answer.error(), nullptr);
    EXPECT_EQ(answer.error()->text(), kArchiveSummaryUnavailable);
}

// With useModel false the handler returns right after adding the local note, so this test needs no
// fake gateway. The counter shows that the local draft was gathered exactly once.
TEST(ArchiveSummaryCommand, TheLocalDraftOnlyCarriesTheLocalNote) {
    commands::CommandTable table;
    register_archive_summary_commands(table);
    commands::ManagedState state;
    int asked = 0;
    state.manage(std::make_shared<ArchiveSummaryDrafting>(ArchiveSummaryDrafting{
        [&](commands::CommandCall&) -> std::expected<ArchiveSummaryLocalDraft, std::string> {
            ++asked;
            return ArchiveSummaryLocalDraft{local_draft(), "摘录"};
        }}));
    auto run = [&](Json args) {
        return commands::call_command(table, state,
                                      commands::CommandRequest{"archive_draft_summary",
                                                               commands::CommandPayload::json(std::move(args)), {}});
    };
    auto answer = run({{"caseId", "c1"}, {"retention", "permanent"}, {"assignments", Json::array()}, {"useModel", false}});
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ((*answer.json())["aiNote"], kLocalSummaryDraftNote);
    EXPECT_EQ((*answer.json())["issues"], "本地争点");
    EXPECT_EQ(asked, 1);

    // useModel is left out here and so defaults to true, yet the gathering error ends the command
    // before settings are loaded. Its text must reach the caller unchanged.
    commands::ManagedState failing;
    failing.manage(std::make_shared<ArchiveSummaryDrafting>(ArchiveSummaryDrafting{
        [](commands::CommandCall&) -> std::expected<ArchiveSummaryLocalDraft, std::string> {
            return std::unexpected(std::string("案件不存在，或尚未确认材料根目录"));
        }}));
    auto failed = commands::call_command(
        table, failing,
        commands::CommandRequest{"archive_draft_summary",
                                 commands::CommandPayload::json(Json{
                                     {"caseId", "c1"}, {"retention", "permanent"}, {"assignments", Json::array()}}),
                                 {}});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error()->text(), "案件不存在，或尚未确认材料根目录");
}

}  // namespace
}  // namespace qm::llm_gateway
