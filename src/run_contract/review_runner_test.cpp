// The case assistant's adversarial review, taken from a case run's tool list
// and run on our runtime process against the fake model: the second model
// is the review model, not the agent's, it may only read, and its answer
// comes back with how often it looked into the case.
#include "run_contract/review_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "agent_runtime/catalog.h"
#include "agent_runtime/launcher.h"
#include "agent_tools/dispatcher.h"
#include "commands/command_table.h"
#include "core/ids.h"
#include "db/db_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "material_access/material_access_test_support.h"
#include "run_contract/deepseek_run_test_support.h"
#include "run_contract/runtime_host_test_support.h"
#include "run_contract/workbench_tool_lists.h"
#include "settings/v5_settings.h"

namespace qm::run_contract {
namespace {

using core::Json;
using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;

// The same key goes to the run builder and the broker, and the native test looks for it in the
// request's bearer header.
constexpr const char* kKey = "sk-adversarial-review-secret-0123456789";
// Carries its own single quotes because it is spliced into SQL text as a literal.
constexpr const char* kAt = "'2026-01-01T00:00:00+00:00'";

class TestHost final : public testing::RuntimeHost {
public:
    TestHost() : RuntimeHost({"deepseek", "DeepSeek", "deepseek-chat", false}) {}
};

// Sets up a case, a fake model, a credential broker and the tool list of a case run, then calls
// the tool through the dispatcher. The runner under test is chosen by native(), so the derived
// fixture reuses the whole setup with the other runner.
class AdversarialReviewRun : public material_access::MaterialAccessTest {
protected:
    db::testing::TempDir run_home, cred_home;
    FakeChatCompletions model;
    std::shared_ptr<AssemblyContext> context;
    std::shared_ptr<cross_review::AdversarialReviewRunner> runner;
    commands::ManagedState app;
    std::string workspace;
    host_tools::ToolSet tools;

    // Read in SetUp, after construction, so the derived fixture's override is in force by then.
    virtual bool native() const { return false; }

    // The agent runs on GLM; the settings choose DeepSeek to review, the
    // only model with a verified key.
    static settings::V5Settings chosen_settings() {
        settings::V5Settings s;
        s.migrated.emplace();
        s.migrated->ai.pi_provider_id = "zhipu";
        s.migrated->ai.pi_model_id = "glm-4.6";
        s.migrated->ai.independent_pi_review_model = settings::ReviewModelSelection{"deepseek", "deepseek-chat", {}};
        return s;
    }

    // The base SetUp must come first: the database, the data space, the case and the paths used
    // below come from it.
    void SetUp() override {
        MaterialAccessTest::SetUp();
        workspace = core::new_uuid_v4();
        // The case's workspace; the first test counts the review's conversation under this id.
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
             "updated_at) VALUES ('" + workspace + "', '" + space + "', 'case', '" + case_id + "', '案件台', 1, " + kAt +
             ", " + kAt + ")");
        base::V5Paths run_paths = db::testing::fresh_layout(run_home);
        // The run gets a fresh layout but keeps the material fixture's source views, so the case's
        // reading tools look in the directory that fixture uses.
        run_paths.source_views_dir = paths.source_views_dir;
        context = std::make_shared<AssemblyContext>(database(), run_paths, nullptr, std::make_shared<TestHost>());
        // Runs built from this context talk to the fake model's address, not to the real service.
        context->build_run = testing::deepseek_runs_on(model.base_url(), kKey);
        context->settings_document = [] { return std::expected<settings::V5Settings, std::string>(chosen_settings()); };
        context->broker = testing::verified_deepseek_broker(database(), space, cred_home, kKey);
        ASSERT_TRUE(context->broker);
        ReviewRunnerSources sources;
        // The unconfigured model is put first on purpose of the test data: a runner that took the
        // first entry would send "deepseek-reasoner", and the checks on "deepseek-chat" would
        // fail. It is a copy of the configured option, so the two differ only in model id and the
        // configured flag.
        sources.model_options = [](credentials::CredentialBroker&) {
            settings::AgentModelOption deepseek;
            deepseek.host_provider_id = "deepseek";
            deepseek.provider_name = "DeepSeek";
            deepseek.model_id = "deepseek-chat";
            deepseek.model_name = "DeepSeek Chat";
            deepseek.configured = true;
            settings::AgentModelOption unconfigured = deepseek;
            unconfigured.model_id = "deepseek-reasoner";
            unconfigured.configured = false;
            return std::expected<std::vector<settings::AgentModelOption>, std::string>(
                std::vector<settings::AgentModelOption>{unconfigured, deepseek});
        };
        // Only one branch of the conditional runs, so the sources are moved once.
        runner = native() ? native_review_runner(context, std::move(sources))
                          : slow_line_review_runner(context, std::move(sources));
        // The tool call is given this state as ctx.managed_state, so the broker and the runner
        // have to be in it before a call is dispatched.
        app.manage(context->broker);
        app.manage<cross_review::AdversarialReviewRunner>(runner);

        // The tool as a case run's list carries it.
        CaseWorkbenchToolInput in;
        in.database = std::make_shared<const db::V5Database>(database());
        in.paths = run_paths;
        in.data_space_id = space;
        in.case_file_id = case_id;
        // The same settings as the context's, so the tool list and the runner agree on which model
        // reviews.
        in.connectors.loaded = std::make_shared<const settings::V5Settings>(chosen_settings());
        auto built = build_case_workbench_tools(in);
        ASSERT_TRUE(built) << built.error();
        tools = std::move(*built);
        // Checked here so that a tool missing from the list shows up as a setup failure and not as
        // a failed review in each test.
        ASSERT_TRUE(host_tools::find_tool_by_name(tools, "adversarial_review"));
    }

    // Guards status_lines while the progress callback appends to it. The test reads the lines
    // after the dispatch has returned.
    std::mutex status_mu;
    std::vector<std::string> status_lines;  // what the call showed while it ran

    // Calls the tool with three standard arguments. Keys in extra are added or replace a standard
    // one: {"model": "deepseek-reasoner"} makes a fourth argument, while {"goal": "x"} would
    // change the goal.
    agent_tools::HostToolCallOutcome review(Json extra = Json::object()) {
        Json args{{"goal", "看起诉状的请求权基础"}, {"stance", "原告"}, {"target_text", "起诉状：请求被告返还借款。"}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        host_tools::ToolCallContext ctx;
        ctx.database = std::make_shared<const db::V5Database>(database());
        ctx.case_id = case_id;
        ctx.managed_state = &app;
        ctx.progress = [this](const std::string& line) {
            std::lock_guard<std::mutex> g(status_mu);
            status_lines.push_back(line);
        };
        return agent_tools::dispatch_host_tool_call("call-review", "adversarial_review", args, tools, ctx);
    }
};

// Names of the tools offered in a chat request, in request order. A body without "tools" gives an
// empty list, and a tool without a name gives an empty string.
std::vector<std::string> tool_names(const Json& body) {
    std::vector<std::string> out;
    for (const auto& t : body.value("tools", Json::array())) out.push_back(t["function"].value("name", ""));
    return out;
}

// The two scripted answers are used in turn: the first request gets a tool call, the second, which
// carries the tool's result, gets the final text. That makes two requests and the one look into
// the material that the report's heading counts.
TEST_F(AdversarialReviewRun, TheReviewModelReadsTheCaseAndItsObjectionsComeBack) {
    model.script(FakeAnswer::call("c1", "list_case_docs", "{}"));
    // The blanks around this answer are deliberate: the text expected below follows the blank line
    // directly, so the answer must arrive trimmed.
    model.script(FakeAnswer::say({"  一、请求权基础写得不清：未说明借款合意的证据。  "}));
    const auto out = review(Json{{"reviewer_role", "judge"}});
    ASSERT_TRUE(out.success) << out.content << out.error_message.value_or("");
    // rfind with position 0 can match only at the start, so this checks a prefix and leaves the
    // rest of the report open.
    EXPECT_EQ(out.content.rfind("审查模型：DeepSeek · DeepSeek Chat\n审查方查阅材料 1 次\n\n以下是另一个模型的审查意见", 0), 0u)
        << out.content;
    EXPECT_NE(out.content.find("依据一栏标「待核」的法条要自己核对。\n\n一、请求权基础写得不清：未说明借款合意的证据。"),
              std::string::npos)
        << out.content;

    const auto requests = model.requests();
    // An ASSERT, because the lines below index both requests.
    ASSERT_EQ(requests.size(), 2u);
    // The review model, not the agent's; only the reviewer's read tools of
    // this build; the brief as the one user message.
    EXPECT_EQ(requests[0].body.value("model", ""), "deepseek-chat");
    const auto offered = tool_names(requests[0].body);
    // Without this check an empty tool list would pass the loop below without testing anything.
    EXPECT_FALSE(offered.empty());
    for (const auto& name : offered) {
        const auto& allowed = cross_review::review_allowed_host_tools();
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end()) << name;
    }
    EXPECT_NE(std::find(offered.begin(), offered.end(), "list_case_docs"), offered.end());
    const std::string sent = requests[0].body.dump();
    EXPECT_NE(sent.find("看起诉状的请求权基础"), std::string::npos);
    EXPECT_NE(sent.find("起诉状：请求被告返还借款。"), std::string::npos);
    EXPECT_NE(sent.find(case_id), std::string::npos) << "the brief names the case for its tools";
    // The reviewer's look into the case came back to it.
    EXPECT_NE(requests[1].body.dump().find(R"("role":"tool","tool_call_id":"c1")"), std::string::npos);
    // It ran in a conversation of its own, beside the lawyer's.
    EXPECT_EQ(text("SELECT count(*) FROM workbench_conversations WHERE workspace_id = '" + workspace +
                   "' AND title = '对抗审查'"),
              "1");
}

// Three ways to fail: an answer of blanks only, a time limit of zero, and an empty tool list. The
// first goes through the tool, so its text carries the tool's own prefix; the other two call the
// runner directly and get its bare text.
TEST_F(AdversarialReviewRun, AReviewThatSaysNothingOrOverrunsItsLimitFails) {
    model.script(FakeAnswer::say({" \n "}));
    const auto silent = review();
    EXPECT_FALSE(silent.success);
    EXPECT_EQ(silent.error_message.value_or(""), "内部错误:adversarial_review 失败：审查模型没有返回任何文字");

    // A limit already reached stops the run at once.
    cross_review::OneShotReviewRequest request;
    // app and broker are plain pointers into the fixture, which outlives the request.
    request.app = &app;
    request.broker = context->broker.get();
    request.data_space_id = space;
    request.case_id = case_id;
    request.workspace_id = workspace;
    request.system_prompt = "审查";
    request.brief = "请审查";
    request.model = {"deepseek", "deepseek-chat", "DeepSeek · DeepSeek Chat", std::nullopt};
    request.allowed_host_tools = cross_review::review_allowed_host_tools();
    // The limit is given in seconds but the message names minutes, so 0 seconds reads as 0 分钟
    // below.
    request.timeout_seconds = 0;
    // Scripted so that a run which ignored the limit would return this text and fail the
    // ASSERT_FALSE.
    model.script(FakeAnswer::say({"不该用到的回答"}));
    auto stopped = runner->run_one_shot_review(request);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "审查超过 0 分钟仍未完成，已停止");

    // The limit is still 0 here, yet the error is about the tool list: the list is checked before
    // the time limit takes effect.
    request.allowed_host_tools.clear();
    auto unlisted = runner->run_one_shot_review(request);
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error(), "一次性审查必须指定 Host 工具白名单");
}

// An unusable model name counts as a successful call whose content explains the choice, so the
// calling agent can read it and pick again. No other model steps in.
TEST_F(AdversarialReviewRun, ANamedModelThatIsNotConfiguredIsToldNotRun) {
    const auto out = review(Json{{"model", "deepseek-reasoner"}});
    ASSERT_TRUE(out.success) << out.error_message.value_or("");
    // The unconfigured model comes first in the options, but the list in the answer begins with
    // the configured one.
    EXPECT_EQ(out.content.rfind("没有找到叫「deepseek-reasoner」的已配置模型，也没有改用别的模型。目前可选：\n"
                                "- DeepSeek Chat（deepseek-chat）· 服务商：DeepSeek",
                                0),
              0u)
        << out.content;
    // The refusal is made before any request goes out, so there is nothing scripted here.
    EXPECT_TRUE(model.requests().empty());
}

// The program's runner: the review is a one-shot native run of our runtime
// against the fake model, its material reads answered by the case's tools.
class NativeAdversarialReviewRun : public AdversarialReviewRun {
protected:
    // The launcher options are shared by the process, so the earlier ones are kept and put back in
    // TearDown for the tests that follow.
    agent_runtime::LauncherOptions saved;
    void SetUp() override {
        AdversarialReviewRun::SetUp();
        saved = agent_runtime::launcher_options();
        agent_runtime::LauncherOptions o;
        // Goes two levels up from the executable: "/r/bin/runtime" gives "/r".
        o.resource_dir = std::filesystem::path(QM_RUNTIME_EXE).parent_path().parent_path();
        // The address sends the runtime to the fake model. With no retries, a failed request is
        // not repeated, which keeps the request count and the order of scripted answers exact.
        o.runtime_env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", model.base_url()},
                         {"QUILLMARK_RUNTIME_MAX_RETRIES", "0"}};
        agent_runtime::set_launcher_options(o);
        // Cleared after the options change here and again in TearDown, so that a catalog cached
        // under one set of options is not used under the other.
        agent_runtime::reset_pi_catalog_cache_for_tests();
    }
    bool native() const override { return true; }
    // Undoes SetUp in reverse: the derived fixture's changes first, the base last.
    void TearDown() override {
        agent_runtime::set_launcher_options(saved);
        agent_runtime::reset_pi_catalog_cache_for_tests();
        AdversarialReviewRun::TearDown();
    }
};

TEST_F(NativeAdversarialReviewRun, TheReviewRunsOnceInOurRuntimeAndLeavesNoConversation) {
    model.script(FakeAnswer::call("c1", "list_case_docs", "{}"));
    model.script(FakeAnswer::say({"一、借款合意缺少证据。"}));
    const auto out = review();
    ASSERT_TRUE(out.success) << out.content << out.error_message.value_or("");
    EXPECT_EQ(out.content.rfind("审查模型：DeepSeek · DeepSeek Chat\n审查方查阅材料 1 次", 0), 0u) << out.content;
    // The call showed each step of the review while it ran.
    EXPECT_EQ(status_lines, (std::vector<std::string>{"准备审查进程…", "审查中 · 模型 deepseek-chat（deepseek）",
                                                      "审查中 · 正在翻看材料清单", "审查完成，正在整理报告…"}));
    EXPECT_NE(out.content.find("一、借款合意缺少证据。"), std::string::npos);
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body.value("model", ""), "deepseek-chat");
    EXPECT_EQ(requests[0].authorization, std::string("Bearer ") + kKey);
    const auto offered = tool_names(requests[0].body);
    EXPECT_NE(std::find(offered.begin(), offered.end(), "list_case_docs"), offered.end());
    // The agent runtime's file and shell tools must not be offered; the reviewer may only read
    // through the case's tools.
    for (const char* own : {"write", "edit", "bash"})
        EXPECT_EQ(std::find(offered.begin(), offered.end(), own), offered.end()) << own;
    // The case's answer to the read went back to the reviewer.
    EXPECT_NE(requests[1].body.dump().find(R"("role":"tool","tool_call_id":"c1")"), std::string::npos);
    // Nothing of the review is kept.
    EXPECT_EQ(text("SELECT count(*) FROM workbench_conversations WHERE title = '对抗审查'"), "0");

    // A second call on the same fixture. status_lines keeps growing, which is why its exact
    // comparison stands before this point.
    model.script(FakeAnswer::say({" \n "}));
    const auto silent = review();
    EXPECT_FALSE(silent.success);
    EXPECT_EQ(silent.error_message.value_or(""), "内部错误:adversarial_review 失败：审查模型没有返回任何文字");
}

}  // namespace
}  // namespace qm::run_contract
