#include "desks/practice_tools/workbench_minutes_tools.h"

#include "casework/office_tools/minutes_tools.h"

#include <gtest/gtest.h>

#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_test_support.h"
#include "foundation/credentials/dingtalk_auth.h"
#include "fakes/fake_dingtalk_minutes.h"
#include "fs_test_support.h"
#include "foundation/settings/settings_store.h"
#include "workspace/workbench/workbench_test_fixture.h"

namespace qm::practice_tools {
namespace {

using nlohmann::json;

// A case with its one workspace, a stored minutes sign-in and the stand-in
// service; every test has its own data space, credential store and service.
class WorkbenchMinutesTest : public workbench::testing::WorkbenchFixture {
protected:
    // The order matters: the broker must exist before sign_in() saves through it, and the case
    // before the workspace that belongs to it.
    void SetUp() override {
        WorkbenchFixture::SetUp();
        std::optional<credentials::OpenedCredentialStore> opened;
        credentials::testing::open_stable_test_store(paths, opened, nullptr);
        ASSERT_TRUE(opened);
        broker.emplace(opened->metadata, opened->vault);
        ASSERT_TRUE(settings::load_or_create_v5_settings(paths, base::AppVariant::Stable));
        case_id = insert_case();
        workspace = committed_workspace(workbench::WorkspaceScope::for_case(case_id));
        sign_in();
        context.database = std::make_shared<db::V5Database>(database());
        context.case_id = case_id;
        context.workspace_id = workspace;
        // Comes after the ids are set, because binding() copies them as they stand. Built earlier,
        // the tools would hold empty ids and refuse each call as belonging to another case.
        tools = workbench_minutes_tools(binding());
    }
    void sign_in() {
        const std::int64_t now = core::unix_seconds(core::system_clock_instance().now());
        credentials::BrokerSaveRequest r;
        r.owner_scope = credentials::CredentialOwnerScope::global();
        r.provider_or_connector_id = std::string(credentials::kMinutesConnectorId);
        r.kind = credentials::CredentialKind::oauth_refresh_token;
        r.handle = credentials::CredentialHandle::generate();
        // The access token is given another hour, so it does not run out by itself during a test;
        // a test that wants a renewal has to make the service refuse a call.
        r.secret = credentials::testing::secret_of(
            credentials::minutes_token_record_json({"cid", "at-current", "rt-current", now + 3600, std::nullopt}));
        // A failure here returns from this helper only. GoogleTest still skips the test body,
        // since the fatal failure happened during SetUp.
        ASSERT_TRUE(broker->save_new_verified_credential(std::move(r)));
    }
    MinutesToolBinding binding() {
        // The two empty braces are the connect function and the clock. The clock stays empty, so
        // the tools use the system clock, and the run and session ids keep their default of none.
        MinutesToolBinding b{space, case_id, workspace, {}, {}};
        b.connect = [this]() -> std::optional<mcp_client::MinutesConnection> {
            mcp_client::MinutesConnection c;
            c.broker = &*broker;
            c.auth.service_base = service.base();
            return c;
        };
        return b;
    }
    static qm::testing::FakeMinute minute(std::string uuid, std::string title, json list_extra = json::object(),
                                          json summary = json{{"hasSummary", true}, {"fullSummary", "纪要"}}) {
        qm::testing::FakeMinute m;
        m.list_item = json{{"uuid", uuid}, {"title", title}};
        m.list_item.update(list_extra);
        m.basic_info = json{{"title", title}};
        m.summary = std::move(summary);
        m.keywords = json{{"keywords", {"借款"}}};
        // The braces decide the JSON shape: a list of key and value pairs becomes an object, and
        // the extra pair around it makes an array of one object. One pair fewer would give a bare
        // object.
        m.todos = json{{"todos", {{{"content", "补交借条"}}}}};
        m.paragraphs = json::array({{{"content", "你好"}, {"speakerName", "发言人 1"}, {"startTime", 0}}});
        return m;
    }
    // Passes the fixture's context as it stands, so a test changes `context` first to act as
    // another case.
    host_tools::ToolResult<host_tools::ToolOutput> call(int tool, json args) const {
        return tools[tool]->call(args, context);
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed call
    // gives a null JSON, so the error is reported without reading a missing answer.
    static json answer(const host_tools::ToolResult<host_tools::ToolOutput>& r) {
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
        return r ? json::parse(r->content) : json();
    }

    // Members are built in this order and destroyed in reverse: the directory has to exist before
    // the variable can point at it, and the variable is released before the directory is.
    qm::testing::TempDir home;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    base::V5Paths paths;
    std::optional<credentials::CredentialBroker> broker;
    qm::testing::FakeDingtalkMinutes service;
    std::string case_id, workspace;
    host_tools::ToolCallContext context;
    host_tools::ToolSet tools;
};

// Positions in the set returned by workbench_minutes_tools; a change of order there has to be made
// here too.
constexpr int kList = 0, kImport = 1;

// The model reads the listing tool's description line by line, each line
// ended by CR LF.
TEST(WorkbenchMinutesTools, TheListingToolIsDescribedInItsFixedLines) {
    const std::vector<std::string> lines = {
        "list_dingtalk_minutes — 列出律师本人在钉钉 AI 听记里的录音（新的在前），用来找到要导入本案的那一条",
        "",
        "适用场景:",
        "- 律师说「把今天 / 刚才那条录音拉进来」「看看我最近录了什么」「找一下和某某谈话的那段录音」",
        "- 先读 `dingtalk-minutes` 技能，按它的步骤做",
        "",
        "输入字段:",
        "- limit: 选填，最多返回几条，默认 10，最大 50",
        "- query: 选填，按标题和摘要预览里的文字筛（本机过滤，不是全文检索）",
        "- since_days: 选填，只看最近 N 天创建的录音（1–365）",
        "",
        "返回要点:",
        "- `items`：每条的 `uuid`（导入时原样传给 `import_dingtalk_minute`，不要改写）、标题、录音时间、时长、约 100 字的摘要预览",
        "- 只有律师本人创建的听记；别人共享的、组织里的不在这里",
        "- 只看得到钉钉已经转写完的录音；转写中或失败的不会出现",
        "- 没登录时会报错并说明去哪里登录：把这句话转告律师，不要自己反复重试",
        "",
        "注意:",
        "- 多条都可能是律师要的那一条时，用 `ask_user` 让律师选，不要自己挑",
        "- 列表只给标题和预览，不足以分析内容；分析前必须先导入",
    };
    std::string expected;
    // The last line gets its CR LF as well, so the description must end with one.
    for (const auto& line : lines) expected += line + "\r\n";
    // An empty binding is enough, since the name and the description read nothing from it.
    const auto tools = workbench_minutes_tools(MinutesToolBinding{});
    const auto* tool = host_tools::find_tool_by_name(tools, "list_dingtalk_minutes");
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->description(), expected);
}

// Covers both kinds of refusal, by argument and by case, and counts the service's calls only at
// the end, so a request sent by any of them fails the test.
TEST_F(WorkbenchMinutesTest, RefusalsSendNothing) {
    struct Case {
        int tool;
        json args;
        std::string text;
    };
    // The limits are tried just outside their range, 0 and 51 for 1–50 and 366 for 1–365. A
    // fraction, a string and a boolean show that nothing is converted to an integer. The uuids
    // fail by being absent, by an inner space, by a slash and by length.
    const Case cases[] = {
        {kList, json{{"limit", 0}}, "参数错误:limit 应为 1–50 的整数"},
        {kList, json{{"limit", 51}}, "参数错误:limit 应为 1–50 的整数"},
        {kList, json{{"limit", 10.5}}, "参数错误:limit 应为 1–50 的整数"},
        {kList, json{{"limit", "10"}}, "参数错误:limit 应为 1–50 的整数"},
        {kList, json{{"limit", true}}, "参数错误:limit 应为 1–50 的整数"},
        {kList, json{{"since_days", 366}}, "参数错误:since_days 应为 1–365 的整数"},
        {kList, json{{"since_days", 1.5}}, "参数错误:since_days 应为 1–365 的整数"},
        {kImport, json::object(), "参数错误:uuid 必填，且须是 list_dingtalk_minutes 返回的原值"},
        {kImport, json{{"uuid", "a b"}}, "参数错误:uuid 必填，且须是 list_dingtalk_minutes 返回的原值"},
        {kImport, json{{"uuid", "a/b"}}, "参数错误:uuid 必填，且须是 list_dingtalk_minutes 返回的原值"},
        {kImport, json{{"uuid", std::string(129, 'a')}}, "参数错误:uuid 必填，且须是 list_dingtalk_minutes 返回的原值"},
    };
    for (const auto& c : cases) {
        auto r = call(c.tool, c.args);
        ASSERT_FALSE(r.has_value()) << c.args.dump();
        EXPECT_EQ(r.error().text(), c.text) << c.args.dump();
    }
    // A run of another case is refused before anything else.
    context.case_id = insert_case();
    // The tools still hold the case from SetUp while the context now names another. The uuid is
    // well formed, so the import can be refused only for the case, and the listing is refused
    // before it looks at its arguments.
    for (int tool : {kList, kImport}) {
        auto r = call(tool, json{{"uuid", "m1"}});
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().text().find(kMinutesCaseMismatch), std::string::npos) << r.error().text();
    }
    EXPECT_TRUE(service.calls().empty());
}

TEST_F(WorkbenchMinutesTest, ListingAndItsNotes) {
    // The first minute matches "张三" by its title and the second only by its summary preview, so a
    // count of 2 proves that the filter reads both.
    service.minutes = {minute("m1", "与张三谈话", {{"gmtCreate", 1735783200000}, {"durationMillis", 3723000}}),
                       minute("m2", "例会", {{"fullTextSummary", "提到张三的借款"}})};
    // A null limit is accepted and treated as not given, unlike the wrong types refused above.
    auto found = answer(call(kList, json{{"query", "张三"}, {"limit", nullptr}}));
    EXPECT_EQ(found["count"], 2);
    EXPECT_EQ(found["note"], "导入时把 uuid 原样传给 import_dingtalk_minute。");
    // 3,723,000 ms is 3,723 seconds: 1 hour, 2 minutes and 3 seconds. The date goes through the
    // same formatter as the tool's, so its format is not fixed here. The preview is null because
    // this minute has no summary text in the list.
    EXPECT_EQ(found["items"][0],
              (json{{"uuid", "m1"}, {"title", "与张三谈话"}, {"recorded_at", *mcp_client::format_minutes_time(1735783200000)},
                    {"duration", "01:02:03"}, {"preview", nullptr}}));
    auto none = answer(call(kList, json{{"query", "李四"}}));
    EXPECT_EQ(none, (json{{"count", 0}, {"items", json::array()},
                          {"note", "没有符合条件的录音。只列得出律师本人创建、且钉钉已转写完成的听记。"}}));
}

TEST_F(WorkbenchMinutesTest, ImportCreatesOneDocumentUnlessAskedAgain) {
    service.minutes = {minute("m1", "与张三谈话", {{"gmtCreate", 1735783200000}})};
    const std::string title = "钉钉听记·与张三谈话（" + *mcp_client::format_minutes_time(1735783200000) + "）";
    // The spaces around the uuid are trimmed before it is checked, so this is the same recording
    // as "m1" below.
    auto first = answer(call(kImport, json{{"uuid", " m1 "}}));
    EXPECT_EQ(first["title"], title);
    // A new import leaves the key out altogether instead of setting it to false.
    EXPECT_FALSE(first.contains("already_imported"));
    EXPECT_EQ(first["summary"], "纪要");
    EXPECT_EQ(first["summary_status"], "ready");
    EXPECT_EQ(first["todos"], json::array({"补交借条"}));
    EXPECT_EQ(first["transcript_complete"], true);
    const std::string id = first["artifact_id"];
    const std::string body = text("SELECT current_body FROM workbench_documents WHERE id = " + q(id));
    // Compared with the stored body, which shows that the count is in characters and that the
    // whole text was saved.
    EXPECT_EQ(first["chars"], core::count_scalars(body));
    EXPECT_NE(body.find("你好"), std::string::npos);
    EXPECT_EQ(text("SELECT title FROM workbench_documents WHERE id = " + q(id)), title);

    // Finds the first import by its title, hence the same id and a count of zero characters
    // written.
    auto again = answer(call(kImport, json{{"uuid", "m1"}}));
    EXPECT_EQ(again["already_imported"], true);
    EXPECT_EQ(again["artifact_id"], id);
    EXPECT_EQ(again["chars"], 0);

    // Asking again gives a second document under the same title with its own id.
    auto fresh = answer(call(kImport, json{{"uuid", "m1"}, {"reimport", true}}));
    EXPECT_NE(fresh["artifact_id"], id);
    EXPECT_EQ(fresh["title"], title);
}

TEST_F(WorkbenchMinutesTest, TheImportedDocumentKeepsTheRunThatImportedIt) {
    service.minutes = {minute("m1", "与张三谈话"), minute("m2", "与李四谈话")};
    const std::string run = core::new_uuid_v4(), session = core::new_uuid_v4();
    // The run and session reach the tools through the binding, not the context, so a separate tool
    // set is needed while the context stays the same.
    MinutesToolBinding in_run = binding();
    in_run.run_id = run;
    in_run.session_id = session;
    auto run_tools = workbench_minutes_tools(std::move(in_run));
    struct Case {
        const host_tools::HostTool* tool;
        const char* uuid;
        std::string source;  // "none": no run
    };
    // The second case uses another recording with another title. With the same one, the lookup
    // would answer with the first document and no version would be written for it. The raw
    // pointers stay valid because both tool sets outlive the loop.
    for (const Case& c : {Case{run_tools[kImport].get(), "m1", run + "|" + session},
                          Case{tools[kImport].get(), "m2", "none|none"}}) {
        SCOPED_TRACE(c.uuid);
        auto imported = answer(c.tool->call(json{{"uuid", c.uuid}}, context));
        const std::string id = imported.value("artifact_id", "");
        // ifnull turns a missing id into "none"; without it, joining with a NULL would make the
        // whole text NULL. Only version 1 is read, the one that the import itself writes.
        EXPECT_EQ(text("SELECT ifnull(source_run_id, 'none') || '|' || ifnull(source_session_id, 'none') FROM "
                       "workbench_document_versions WHERE document_id = " + q(id) + " AND version = 1"),
                  c.source);
    }
}

TEST_F(WorkbenchMinutesTest, TitlesAndSummaries) {
    const std::string long_title(80, 'T');
    std::string at_limit;
    // 4,000 characters of three bytes each make 12,000 bytes, so a limit counted in bytes would
    // cut this text and fail the first case.
    for (int i = 0; i < 4000; ++i) at_limit += "纪";
    const std::string over = at_limit + "要";
    struct Case {
        std::string title;
        json summary;
        std::string doc_title;
        json shown;
        std::string status;
    };
    // None of these minutes has a creation time, so the titles end without brackets. The cases are
    // an 80-letter title cut to 60 with a summary exactly at the limit, a summary one character
    // over it, and no summary at all.
    const Case cases[] = {
        {long_title, json{{"hasSummary", true}, {"fullSummary", at_limit}}, "钉钉听记·" + std::string(60, 'T'), at_limit, "ready"},
        {"谈话", json{{"hasSummary", true}, {"fullSummary", over}}, "钉钉听记·谈话", at_limit + "…（纪要较长，完整内容见成果）", "ready"},
        {"会见", json{{"hasSummary", false}}, "钉钉听记·会见", nullptr, "not_generated"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string uuid = "u" + std::to_string(n++);
        service.minutes = {minute(uuid, c.title, json::object(), c.summary)};
        auto got = answer(call(kImport, json{{"uuid", uuid}}));
        EXPECT_EQ(got["title"], c.doc_title) << c.title;
        EXPECT_EQ(got["summary"], c.shown) << c.title;
        EXPECT_EQ(got["summary_status"], c.status) << c.title;
    }
}

TEST_F(WorkbenchMinutesTest, ServiceSentencesPassUnchanged) {
    service.minutes = {minute("m1", "谈话")};
    service.expire_next_call = 1;
    EXPECT_EQ(answer(call(kList, json::object()))["count"], 1);  // one 401, renewed, answered

    // An empty optional from connect stands for a credential vault that is not open, so the import
    // fails before it fetches anything.
    auto connect = binding();
    connect.connect = [] { return std::optional<mcp_client::MinutesConnection>(); };
    auto offline = workbench_minutes_tools(std::move(connect));
    auto r = offline[kImport]->call(json{{"uuid", "m1"}}, context);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("本机凭据库暂时打不开"), std::string::npos) << r.error().text();
}

// The workbench's listing and the independent agent's list through one
// rule: the same arguments give the same minutes, and a refusal or a
// failure the same sentence, each in its own answer's form.
TEST_F(WorkbenchMinutesTest, BothAgentsListTheSameMinutes) {
    service.minutes = {minute("m1", "与张三谈话", {{"gmtCreate", 1735783200000}, {"durationMillis", 3723000}}),
                       minute("m2", "例会", {{"fullTextSummary", "提到张三的借款"}}), minute("m3", "开庭准备")};
    const office_tools::MinutesToolPorts ports{binding().connect};
    const independent_pi::IndependentToolContext arm_context;
    struct Case {
        json args;
        std::size_t count;     // minutes listed
        std::string refusal;   // the check's sentence; empty: a listing
    };
    const Case cases[] = {
        {json::object(), 3, ""},
        {json{{"query", "张三"}}, 2, ""},
        {json{{"limit", 1}}, 1, ""},
        {json{{"query", "李四"}}, 0, ""},
        {json{{"limit", 51}}, 0, "limit 应为 1–50 的整数"},
        {json{{"since_days", 0}}, 0, "since_days 应为 1–365 的整数"},
    };
    for (const auto& c : cases) {
        auto workbench = call(kList, c.args);
        const auto arm = office_tools::run_list_dingtalk_minutes(c.args, arm_context, ports);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(workbench.has_value()) << c.args.dump();
            // One sentence, two wrappings: the workbench puts its argument error prefix before it,
            // the independent agent the tool's name and "失败：".
            EXPECT_EQ(workbench.error().text(), "参数错误:" + c.refusal);
            EXPECT_TRUE(arm.is_error);
            EXPECT_EQ(arm.text, "list_dingtalk_minutes 失败：" + c.refusal);
            continue;
        }
        ASSERT_FALSE(arm.is_error) << arm.text;
        const json listed = answer(workbench), armed = json::parse(arm.text);
        // Checked against the expected number as well as against the other agent, since two lists
        // wrong in the same way would still be equal.
        EXPECT_EQ(listed["count"], c.count) << c.args.dump();
        EXPECT_EQ(listed["items"], armed["items"]) << c.args.dump();
        EXPECT_EQ(listed["count"], armed["count"]);
    }

    // No connection: the same sentence from both.
    auto offline_binding = binding();
    offline_binding.connect = [] { return std::optional<mcp_client::MinutesConnection>(); };
    const auto offline = workbench_minutes_tools(offline_binding);
    auto workbench = offline[kList]->call(json::object(), context);
    const auto arm =
        office_tools::run_list_dingtalk_minutes(json::object(), arm_context, {offline_binding.connect});
    ASSERT_FALSE(workbench.has_value());
    ASSERT_TRUE(arm.is_error);
    // Reads the bare message instead of text(), so the sentence can be set behind the other
    // agent's prefix and compared whole.
    const std::string sentence = workbench.error().message;
    EXPECT_NE(sentence.find("本机凭据库暂时打不开"), std::string::npos) << sentence;
    EXPECT_EQ(arm.text, "list_dingtalk_minutes 失败：" + sentence);
}

}  // namespace
}  // namespace qm::practice_tools
