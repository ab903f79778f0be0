// The case assistant's adversarial review, taken from a case run's tool list
// and run on our runtime process against the fake model: the second model
// is the review model, not the agent's, it may only read, and its answer
// comes back with how often it looked into the case.
#include "assembly/run_contract/review_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <mutex>

#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_tools/dispatcher.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/db_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "casework/independent_pi/adversarial_review.h"
#include "case/material_access/material_access_test_support.h"
#include "assembly/run_contract/deepseek_run_test_support.h"
#include "assembly/run_contract/runtime_host_test_support.h"
#include "assembly/run_contract/run_settings.h"
#include "assembly/run_contract/workbench_tool_lists.h"
#include "foundation/settings/v5_settings.h"

namespace qm::run_contract {
namespace {

using core::Json;
using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;

// The native test checks that this key reaches the fake model as the bearer token.
constexpr const char* kKey = "sk-adversarial-review-secret-0123456789";
// Carries its own SQL quotes because it is pasted into the insert statement as it stands.
constexpr const char* kAt = "'2026-01-01T00:00:00+00:00'";

// Set up with the provider and model that the settings choose for reviews, not with the agent's
// own zhipu model.
class TestHost final : public testing::RuntimeHost {
public:
    TestHost() : RuntimeHost({"deepseek", "DeepSeek", "deepseek-chat", false}) {}
};

// Prepares a case with a workspace, a fake model server and the tool list of a case run, so the
// tests reach the review through the tool dispatcher as an agent would. The runner and the
// credential broker are placed in app, the managed state that goes along with each tool call.
// Derived fixtures switch the runner by overriding native().
class AdversarialReviewRun : public material_access::MaterialAccessTest {
protected:
    db::testing::TempDir run_home, cred_home;
    FakeChatCompletions model;
    std::shared_ptr<AssemblyContext> context;
    std::shared_ptr<cross_review::AdversarialReviewRunner> runner;
    commands::ManagedState app;
    std::string workspace;
    host_tools::ToolSet tools;

    // SetUp asks this to pick the runner. The override takes effect because gtest calls SetUp
    // after the whole object is constructed.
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

    void SetUp() override {
        MaterialAccessTest::SetUp();
        workspace = core::new_uuid_v4();
        // The slow-line runner looks this row up by id, data space and case and wants it not
        // archived; without it a review ends before the model is asked.
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
             "updated_at) VALUES ('" + workspace + "', '" + space + "', 'case', '" + case_id + "', '案件台', 1, " + kAt +
             ", " + kAt + ")");
        base::V5Paths run_paths = db::testing::fresh_layout(run_home);
        // The run gets a fresh folder layout, apart from the source views, which stay those of the
        // material fixture.
        run_paths.source_views_dir = paths.source_views_dir;
        context = std::make_shared<AssemblyContext>(database(), run_paths, nullptr, std::make_shared<TestHost>());
        context->build_run = testing::deepseek_runs_on(model.base_url(), kKey);
        // Settings come from memory, so the native runner's settings callback takes its first
        // branch and reads no settings file.
        context->settings_document = [] { return std::expected<settings::V5Settings, std::string>(chosen_settings()); };
        context->broker = testing::verified_deepseek_broker(database(), space, cred_home, kKey);
        ASSERT_TRUE(context->broker);
        ReviewRunnerSources sources;
        // The unconfigured model stands first on purpose: a runner that skipped the filter would
        // offer deepseek-reasoner, and the test that names that model would notice.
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
        runner = native() ? native_review_runner(context, std::move(sources))
                          : slow_line_review_runner(context, std::move(sources));
        app.manage(context->broker);
        app.manage<cross_review::AdversarialReviewRunner>(runner);

        // The tool as a case run's list carries it.
        CaseWorkbenchToolInput in;
        in.database = std::make_shared<const db::V5Database>(database());
        in.paths = run_paths;
        in.data_space_id = space;
        in.case_file_id = case_id;
        in.connectors.loaded = std::make_shared<const settings::V5Settings>(chosen_settings());
        auto built = build_case_workbench_tools(in);
        ASSERT_TRUE(built) << built.error();
        tools = std::move(*built);
        ASSERT_TRUE(host_tools::find_tool_by_name(tools, "adversarial_review"));
    }

    // Guards status_lines while a call is running; the tests read the list after the call has
    // returned.
    std::mutex status_mu;
    std::vector<std::string> status_lines;  // what the call showed while it ran

    // Calls the tool with a complete set of arguments; entries in extra are added or replace the
    // defaults of the same name.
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

// Names of the tools offered in a chat request body. A body without tools gives an empty list, so
// callers that loop over it should check for emptiness first.
std::vector<std::string> tool_names(const Json& body) {
    std::vector<std::string> out;
    for (const auto& t : body.value("tools", Json::array())) out.push_back(t["function"].value("name", ""));
    return out;
}

// Two scripted answers mean two model requests: the first asks for list_case_docs, and the second,
// sent with the tool's result, brings the opinion. That is why the header reports one lookup.
TEST_F(AdversarialReviewRun, TheReviewModelReadsTheCaseAndItsObjectionsComeBack) {
    model.script(FakeAnswer::call("c1", "list_case_docs", "{}"));
    // The spaces around the opinion check the trimming: further down the text is expected directly
    // after the blank line.
    model.script(FakeAnswer::say({"  一、请求权基础写得不清：未说明借款合意的证据。  "}));
    const auto out = review(Json{{"reviewer_role", "judge"}});
    ASSERT_TRUE(out.success) << out.content << out.error_message.value_or("");
    // A reverse search that starts at position 0 can match just there, so a result of 0 means the
    // text begins with this prefix.
    EXPECT_EQ(out.content.rfind("审查模型：DeepSeek · DeepSeek Chat\n审查方查阅材料 1 次\n\n以下是另一个模型的审查意见", 0), 0u)
        << out.content;
    EXPECT_NE(out.content.find("依据一栏标「待核」的法条要自己核对。\n\n一、请求权基础写得不清：未说明借款合意的证据。"),
              std::string::npos)
        << out.content;

    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The review model, not the agent's; only the reviewer's read tools of
    // this build; the brief as the one user message.
    EXPECT_EQ(requests[0].body.value("model", ""), "deepseek-chat");
    const auto offered = tool_names(requests[0].body);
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

TEST_F(AdversarialReviewRun, AReviewThatSaysNothingOrOverrunsItsLimitFails) {
    // Whitespace alone must fail like an empty reply, since the runner trims before it tests.
    model.script(FakeAnswer::say({" \n "}));
    const auto silent = review();
    EXPECT_FALSE(silent.success);
    EXPECT_EQ(silent.error_message.value_or(""), "内部错误:adversarial_review 失败：审查模型没有返回任何文字");

    // A limit already reached stops the run at once.
    cross_review::OneShotReviewRequest request;
    request.app = &app;
    request.broker = context->broker.get();
    request.data_space_id = space;
    request.case_id = case_id;
    request.workspace_id = workspace;
    request.system_prompt = "审查";
    request.brief = "请审查";
    request.model = {"deepseek", "deepseek-chat", "DeepSeek · DeepSeek Chat", std::nullopt};
    request.allowed_host_tools = cross_review::review_allowed_host_tools();
    // Zero seconds is over as soon as the run starts. The error text counts in minutes, hence the
    // 0 in the message expected below.
    request.timeout_seconds = 0;
    // Scripted so that a run which ignored its limit would succeed with this text and fail the
    // test, instead of failing for want of an answer.
    model.script(FakeAnswer::say({"不该用到的回答"}));
    auto stopped = runner->run_one_shot_review(request);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "审查超过 0 分钟仍未完成，已停止");

    // The allowlist is checked before anything else, so the zero limit still in the request does
    // not affect this error.
    request.allowed_host_tools.clear();
    auto unlisted = runner->run_one_shot_review(request);
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error(), "一次性审查必须指定 Host 工具白名单");
}

// The model is in the option list but unconfigured, so it is not a candidate. The tool answers
// with success and the available choices, does not switch to another model by itself, and sends no
// request.
TEST_F(AdversarialReviewRun, ANamedModelThatIsNotConfiguredIsToldNotRun) {
    const auto out = review(Json{{"model", "deepseek-reasoner"}});
    ASSERT_TRUE(out.success) << out.error_message.value_or("");
    EXPECT_EQ(out.content.rfind("没有找到叫「deepseek-reasoner」的已配置模型，也没有改用别的模型。目前可选：\n"
                                "- DeepSeek Chat（deepseek-chat）· 服务商：DeepSeek",
                                0),
              0u)
        << out.content;
    EXPECT_TRUE(model.requests().empty());
}

// The program's runner: the review is a one-shot native run of our runtime
// against the fake model, its material reads answered by the case's tools.
class NativeAdversarialReviewRun : public AdversarialReviewRun {
protected:
    // Launcher options belong to the process and not to the fixture; TearDown puts these back for
    // the tests that follow.
    agent_runtime::LauncherOptions saved;
    void SetUp() override {
        AdversarialReviewRun::SetUp();
        saved = agent_runtime::launcher_options();
        agent_runtime::LauncherOptions o;
        // Goes up two levels from the executable: /r/bin/x gives /r.
        o.resource_dir = std::filesystem::path(QM_RUNTIME_EXE).parent_path().parent_path();
        // Points the runtime's DeepSeek calls at the fake server. Without retries a failed request
        // is not repeated, which would use up scripted answers and upset the request counts.
        o.runtime_env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", model.base_url()},
                         {"QUILLMARK_RUNTIME_MAX_RETRIES", "0"}};
        agent_runtime::set_launcher_options(o);
        // The catalog is cached, so it is dropped after the options change, here and again in
        // TearDown; otherwise models read under the other options could carry over.
        agent_runtime::reset_pi_catalog_cache_for_tests();
    }
    bool native() const override { return true; }
    void TearDown() override {
        agent_runtime::set_launcher_options(saved);
        agent_runtime::reset_pi_catalog_cache_for_tests();
        AdversarialReviewRun::TearDown();
    }
};

// Runs the review through the native runner and checks both ends: what the caller is shown and
// what the model is sent. The conversation count of 0 is the difference from the slow-line runner,
// whose review leaves one conversation titled 对抗审查.
TEST_F(NativeAdversarialReviewRun, TheReviewRunsOnceInOurRuntimeAndLeavesNoConversation) {
    model.script(FakeAnswer::call("c1", "list_case_docs", "{}"));
    model.script(FakeAnswer::say({"一、借款合意缺少证据。"}));
    const auto out = review();
    ASSERT_TRUE(out.success) << out.content << out.error_message.value_or("");
    // Compared as a whole list, so a missing, extra or reordered progress line fails the test.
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
    // Tools that change files or run commands must not be offered to the reviewer.
    for (const char* own : {"write", "edit", "bash"})
        EXPECT_EQ(std::find(offered.begin(), offered.end(), own), offered.end()) << own;
    // The case's answer to the read went back to the reviewer.
    EXPECT_NE(requests[1].body.dump().find(R"("role":"tool","tool_call_id":"c1")"), std::string::npos);
    // Nothing of the review is kept.
    EXPECT_EQ(text("SELECT count(*) FROM workbench_conversations WHERE title = '对抗审查'"), "0");

    model.script(FakeAnswer::say({" \n "}));
    const auto silent = review();
    EXPECT_FALSE(silent.success);
    EXPECT_EQ(silent.error_message.value_or(""), "内部错误:adversarial_review 失败：审查模型没有返回任何文字");
}

// The independent agent's review of a document or a text: the same runner,
// model choice and answer, with a report kept in the session's folder.
class IndependentReviewRun : public NativeAdversarialReviewRun {
protected:
    // Serves as the agent's working folder; reports are expected below it in 产出/对抗审查.
    db::testing::TempDir session;
    std::vector<std::string> progress;
    // Passed along on each call, so a test can replace single ports after SetUp, such as the
    // reader, the clock or the runner.
    independent_pi::IndependentReviewPorts ports;
    core::CancelToken stop;

    void SetUp() override {
        NativeAdversarialReviewRun::SetUp();
        ports.load_settings = [] {
            return std::expected<settings::Settings, std::string>(build_ai_run_settings(chosen_settings()));
        };
        // 2026-03-04 05:06 local time, the same for every run of a test.
        ports.now = [] {
            std::tm tm{};
            // Years count from 1900 and months from 0, so 126 and 2 mean March 2026. With tm_isdst
            // at -1, mktime works out itself whether summer time applies.
            tm.tm_year = 126, tm.tm_mon = 2, tm.tm_mday = 4, tm.tm_hour = 5, tm.tm_min = 6, tm.tm_isdst = -1;
            return std::mktime(&tm);
        };
    }

    // Calls the independent agent's review with valid defaults. A null in extra removes that
    // argument, which lets a test leave out a required one; other values replace the default.
    // Without with_case the context names no linked case.
    independent_pi::IndependentToolOutcome call(Json extra = Json::object(), bool with_case = true) {
        Json args{{"goal", "看起诉状的请求权基础"}, {"stance", "原告"}, {"target_text", "起诉状：请求被告返还借款。"}};
        for (auto& [k, v] : extra.items()) {
            if (v.is_null()) args.erase(k);
            else args[k] = v;
        }
        independent_pi::IndependentToolContext ctx;
        ctx.application = &app;
        ctx.cwd = session.path();
        ctx.data_space_id = space;
        if (with_case) ctx.linked_case_id = case_id;
        // Copies the line into a string, as the view need not stay valid after the callback
        // returns.
        ctx.progress = [this](std::string_view line) { progress.emplace_back(line); };
        // The copy shares its state with stop, so cancelling from the test thread reaches a call
        // that is already running.
        ctx.cancel = stop;
        return independent_pi::run_independent_adversarial_review(args, ctx, ports);
    }

    // Reads a report as raw bytes. A missing file gives an empty string, so the comparison in the
    // test fails rather than this helper.
    std::string report(std::string_view name) {
        std::ifstream in(session.path() / "产出" / "对抗审查" / std::string(name), std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
};

// Each case breaks one rule and expects its exact message. Afterwards no request may have reached
// the model and no output folder may exist, so the checks must come before both.
TEST_F(IndependentReviewRun, ArgumentsAreCheckedBeforeAnyModelIsAsked) {
    // One at the limit and one just over it. The goal of 500 characters is shown to pass by a case
    // that goes on to fail at the blank target text.
    const std::string goal500(500, 'g'), goal501(501, 'g');
    struct Case {
        Json extra;
        std::string message;
    } cases[] = {
        {{{"goal", goal501}}, "goal 太长（501 字，上限 500 字）。请精简后重新调用，不要把无关内容塞给审查方"},
        {{{"goal", goal500}, {"target_text", " \n "}}, "待审文书必填：给 target_path（本机绝对路径）或 target_text（正文）"},
        {{{"goal", nullptr}}, "goal 必填：说明这份文书要达到什么目的"},
        {{{"stance", 7}}, "stance 必填：说明我方立场"},
        {{{"target_path", "/tmp/a.docx"}}, "target_path 和 target_text 只能给一个"},
        {{{"target_text", std::string(30001, 'x')}},
         "target_text 太长（30001 字，上限 30000 字）。请精简后重新调用，不要把无关内容塞给审查方"},
        {{{"reviewer_role", "Judge"}}, "reviewer_role 只能是 opposing_counsel / judge / strict_reviewer"},
        {{{"model", "gpt"}},
         "没有找到叫「gpt」的已配置模型，也没有改用别的模型。目前可选：\n- DeepSeek Chat（deepseek-chat）· 服务商：DeepSeek\n"
         "请问用户要用哪一个，或请用户先到「设置 → AI」配置好它。"},
    };
    for (const auto& c : cases) {
        const auto out = call(c.extra);
        EXPECT_TRUE(out.is_error) << c.message;
        EXPECT_EQ(out.text, "adversarial_review 失败：" + c.message);
    }
    EXPECT_TRUE(model.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(session.path() / "产出"));
}

TEST_F(IndependentReviewRun, TheOpinionIsKeptWholeInANewReportAndCutInTheAnswer) {
    // The opening is two characters, so the whole comes to 12001, one more than the answer may
    // carry. In UTF-8 it is 12005 bytes; the assertion below confirms that characters are what
    // counts here.
    const std::string opinion = "一、" + std::string(12001 - 2, 'x');
    ASSERT_EQ(core::count_scalars(opinion), 12001u);
    model.script(FakeAnswer::call("c1", "list_case_docs", "{}"));
    model.script(FakeAnswer::say({opinion}));
    // The short name ds has to find the DeepSeek model, and the spaces around the role have to be
    // ignored.
    const auto out = call(Json{{"model", "ds"}, {"reviewer_role", " judge "}});
    ASSERT_FALSE(out.is_error) << out.text;
    // The file name joins the fixed clock's minute with the role's Chinese name, so judge at 05:06
    // gives 20260304-0506-法官.md.
    EXPECT_EQ(out.text.rfind("审查模型：DeepSeek · DeepSeek Chat\n报告文件：产出/对抗审查/20260304-0506-法官.md\n"
                             "审查方查阅材料 1 次\n\n以下是另一个模型的审查意见",
                             0),
              0u)
        << out.text.substr(0, 300);
    // The answer is cut at 12000 characters and says so, while the report is checked further down
    // to hold the full 12001.
    EXPECT_TRUE(out.text.ends_with("\n\n（正文共 12001 字，这里只给前 12000 字，全文见上面的报告文件。）"));
    EXPECT_EQ(progress, (std::vector<std::string>{"准备审查进程…", "审查中 · 模型 deepseek-chat（deepseek）",
                                                  "审查中 · 正在翻看材料清单", "审查完成，正在整理报告…"}));
    // The reviewer got the text and the case; the report records the brief
    // without the text, and all of the opinion.
    const auto requests = model.requests();
    ASSERT_FALSE(requests.empty());
    const std::string sent = requests[0].body.dump();
    EXPECT_NE(sent.find("起诉状：请求被告返还借款。"), std::string::npos);
    EXPECT_NE(sent.find(case_id), std::string::npos);
    const std::string kept = report("20260304-0506-法官.md");
    EXPECT_EQ(kept.rfind("# 对抗审查报告 · 法官\n\n- 审查模型：DeepSeek · DeepSeek Chat\n- 审查时间：2026-03-04 05:06\n"
                         "- 审查方查阅材料：1 次\n\n## 发给审查方的简报（原文）\n",
                         0),
              0u)
        << kept.substr(0, 300);
    // The report keeps the brief but replaces the reviewed text with a note of its length; the 13
    // counts the default target text with its punctuation.
    EXPECT_EQ(kept.find("起诉状：请求被告返还借款。"), std::string::npos);
    EXPECT_NE(kept.find("（待审文书正文共 13 字，已原样发给审查方，此处不重复）"), std::string::npos);
    EXPECT_TRUE(kept.ends_with("## 审查意见\n\n" + opinion + "\n"));

    // A second review of the same minute and role gets a name of its own.
    model.script(FakeAnswer::say({"二、无新意见。"}));
    // Runs without a linked case, which the new report has to state. The clock stands still, so
    // the name is taken and the second file gets the suffix （2）, while the first must still hold
    // its own opinion.
    const auto again = call(Json{{"reviewer_role", "judge"}}, false);
    ASSERT_FALSE(again.is_error) << again.text;
    EXPECT_NE(again.text.find("报告文件：产出/对抗审查/20260304-0506-法官（2）.md\n"), std::string::npos);
    EXPECT_NE(report("20260304-0506-法官（2）.md").find("没有关联案件"), std::string::npos);
    EXPECT_NE(report("20260304-0506-法官.md").find(opinion), std::string::npos);
}

// Replaces the document reader and checks how its outcome decides the review. An error stops it
// with the reader's own text, and so does an answer that is not marked as document text. A marked
// answer is reviewed.
TEST_F(IndependentReviewRun, APathTargetIsWhatTheReaderGave) {
    std::vector<Json> asked;
    independent_pi::IndependentToolOutcome answer;
    ports.read_document = [&](const Json& args, const independent_pi::IndependentToolContext&) {
        asked.push_back(args);
        return answer;
    };
    struct Case {
        std::string answer;
        bool refused;
        bool document_text;  // the reader marks its answer as the document's text, cut short
        std::optional<std::string> failure;  // none: reviewed
    } cases[] = {
        {"read_document 失败：path 必须是绝对路径", true, false, "read_document 失败：path 必须是绝对路径"},
        {"文件不存在", false, false, "文件不存在"},
        {"【本机读取 诉状.docx】\n正文在此\n\n（已截取前 30000 字，共 40000 字）", false, true, std::nullopt},
    };
    for (const auto& c : cases) {
        // The reader lambda returns this variable by copy, so setting it here decides what the
        // next call reads.
        answer = independent_pi::IndependentToolOutcome{c.answer, c.refused};
        answer.document_text = c.document_text;
        answer.document_cut = c.document_text;
        // Scripted just for the case that gets as far as the model; an unused answer would stay
        // queued for a later case.
        if (!c.failure) model.script(FakeAnswer::say({"意见"}));
        const auto out = call(Json{{"target_text", nullptr}, {"target_path", "/data/诉状.docx"}});
        if (c.failure) {
            EXPECT_TRUE(out.is_error);
            EXPECT_EQ(out.text, "adversarial_review 失败：" + *c.failure);
            continue;
        }
        ASSERT_FALSE(out.is_error) << out.text;
        const auto requests = model.requests();
        ASSERT_FALSE(requests.empty());
        // The last request is the one of this case, as the fake keeps the requests it has
        // received.
        const std::string sent = requests.back().body.dump();
        EXPECT_NE(sent.find("诉状.docx"), std::string::npos);
        EXPECT_NE(sent.find("正文在此"), std::string::npos);
        // The reader's own note about the cut is taken out and the brief says it in its own words,
        // so the next check must not find the original note.
        EXPECT_NE(sent.find("文书较长，下面只给出前 30000 字"), std::string::npos);
        EXPECT_EQ(sent.find("已截取前"), std::string::npos);
    }
    ASSERT_FALSE(asked.empty());
    // The reader is asked for at most 30000 characters, the same limit that applies to
    // target_text.
    EXPECT_EQ(asked.front(), (Json{{"path", "/data/诉状.docx"}, {"max_chars", 30000}}));
}

// The reviewer reads a file of this computer through the agent's own reader.
TEST_F(IndependentReviewRun, TheReviewerMayReadALocalDocument) {
    std::vector<Json> asked;
    ports.read_document = [&](const Json& args, const independent_pi::IndependentToolContext& context) {
        asked.push_back(args);
        EXPECT_EQ(context.cwd, session.path());
        return independent_pi::IndependentToolOutcome{"【本机读取 借条.pdf】\n借款人张三，金额五万元。", false};
    };
    agent_protocol::PiToolDefinition reader;
    reader.name = "read_document";
    reader.description = "读取本机文件。";
    reader.parameters.value = Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
    // Offering the reader takes its definition as well as the function: the definition puts it in
    // the reviewer's tool list, the function answers the call.
    ports.read_document_definition = reader;
    model.script(FakeAnswer::call("c1", "read_document", R"({"path":"/data/借条.pdf"})"));
    model.script(FakeAnswer::say({"一、借条金额与诉请不符。"}));
    const auto out = call();
    ASSERT_FALSE(out.is_error) << out.text;
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto offered = tool_names(requests[0].body);
    EXPECT_NE(std::find(offered.begin(), offered.end(), "read_document"), offered.end());
    EXPECT_NE(requests[1].body.dump().find("借款人张三，金额五万元。"), std::string::npos);
    // The reviewer's arguments arrive unchanged; the max_chars that a target_path review adds is
    // absent here.
    EXPECT_EQ(asked, (std::vector<Json>{Json{{"path", "/data/借条.pdf"}}}));
    EXPECT_NE(std::find(progress.begin(), progress.end(), "审查中 · 正在阅读材料"), progress.end());
}

// The run's stop ends a review that is still waiting for its model; no
// report is written.
TEST_F(IndependentReviewRun, AStoppedReviewEndsAndKeepsNoReport) {
    FakeAnswer slow = FakeAnswer::say({"迟到的意见"});
    // Far longer than the test should take, so the call can return early just because of the stop.
    slow.delay_head = std::chrono::seconds(120);
    model.script(slow);
    // The call blocks until the review ends, so it runs on another thread while this one stops it.
    auto out = std::async(std::launch::async, [this] { return call(); });
    // Waits until the model has been asked, so the stop meets a review in progress and not one
    // that is still starting.
    ASSERT_TRUE(model.wait_for_requests(1, std::chrono::seconds(60)));
    stop.cancel();
    const auto stopped = out.get();
    EXPECT_TRUE(stopped.is_error);
    EXPECT_EQ(stopped.text, "adversarial_review 失败：对抗审查已停止");
    EXPECT_FALSE(std::filesystem::exists(session.path() / "产出" / "对抗审查"));
}

// The limit is 15 minutes, or 900 seconds, measured on the injected clock. At 899 seconds the call
// must still be waiting; one more second ends it.
TEST_F(IndependentReviewRun, TheTimeLimitEndsAReviewWithoutAReport) {
    FakeAnswer slow = FakeAnswer::say({"迟到的意见"});
    slow.delay_head = std::chrono::seconds(120);
    model.script(slow);
    core::ManualClock clock;
    ports.clock = &clock;
    auto out = std::async(std::launch::async, [this] { return call(); });
    // The clock is moved after the request has arrived; time added before the run had noted its
    // start would not count towards the limit.
    ASSERT_TRUE(model.wait_for_requests(1, std::chrono::seconds(60)));
    clock.advance(std::chrono::seconds(899));
    // This wait is real time: it gives a limit that fires too early the chance to show itself.
    EXPECT_EQ(out.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    clock.advance(std::chrono::seconds(1));
    const auto ended = out.get();
    EXPECT_TRUE(ended.is_error);
    EXPECT_EQ(ended.text, "adversarial_review 失败：审查超过 15 分钟仍未完成，已停止");
    EXPECT_FALSE(std::filesystem::exists(session.path() / "产出" / "对抗审查"));
}

// Two configured DeepSeek models, the first signed in by scanned login.
class TwoDeepSeekModels final : public cross_review::AdversarialReviewRunner {
public:
    // Both candidates answer to ds although their providers differ: one has DeepSeek as its
    // provider, the other a DeepSeek model name under 智谱.
    std::expected<std::vector<cross_review::ReviewModelCandidate>, std::string> review_model_candidates(
        const commands::ManagedState&, credentials::CredentialBroker&) override {
        cross_review::ReviewModelCandidate chat{"deepseek", "deepseek-chat", "DeepSeek · Chat", {}, "DeepSeek", "Chat"};
        cross_review::ReviewModelCandidate reasoner{"zhipu", "deepseek-r1", "智谱 · R1", {}, "智谱", "DeepSeek R1"};
        return std::vector{chat, reasoner};
    }
    cross_review::ReviewModelChoice resolve_review_model(
        const std::optional<std::string>& named, const std::optional<settings::ReviewModelSelection>& chosen,
        const std::vector<cross_review::ReviewModelCandidate>& candidates) override {
        // The real choosing rules are used; what this class replaces is the list, the login
        // question and the run.
        return cross_review::choose_review_model(named, chosen, candidates);
    }
    bool uses_scan_code_login(std::string_view provider_id, credentials::CredentialBroker&, std::string_view) override {
        // Scan login is reported for zhipu, the provider of the R1 candidate and of the agent
        // itself.
        return provider_id == "zhipu";
    }
    std::expected<cross_review::OneShotReviewReport, std::string> run_one_shot_review(
        const cross_review::OneShotReviewRequest& request) override {
        ran.push_back(request.model.model_id);
        return cross_review::OneShotReviewReport{"意见", request.model.label, 0};
    }
    // Records which models were run, so the test can tell a question or a refusal from a review.
    std::vector<std::string> ran;
};

// A name that fits two models is handed back as a question, not an error. Adding a provider after
// the at sign settles it, by display name or by id and with a full-width or a plain sign. The R1
// choice is then refused, because it would share the agent's own scan login.
TEST_F(IndependentReviewRun, AnAmbiguousModelIsAQuestionAndTheAgentsOwnScanLoginIsRefused) {
    auto two = std::make_shared<TwoDeepSeekModels>();
    ports.runner = [two](const independent_pi::IndependentToolContext&) { return two; };
    struct Case {
        std::string model;
        bool is_error;
        std::string starts;
    } cases[] = {
        {"ds", false, "审查模型「ds」对应多个已配置的模型，这里没有替用户挑：\n- Chat（deepseek-chat）· 服务商：DeepSeek\n"
                      "- DeepSeek R1（deepseek-r1）· 服务商：智谱\n"},
        // The agent runs on 智谱 (zhipu) signed in by scanned login.
        {"ds＠智谱", true, "adversarial_review 失败：同一个扫码登录账号不能同时开两个进程，请换别家模型。"},
        {"ds@deepseek", false, "审查模型：DeepSeek · Chat\n报告文件：产出/对抗审查/20260304-0506-对方律师.md\n"},
    };
    // No reviewer_role is given, so the report name of the last case shows the default role, 对方律师.
    for (const auto& c : cases) {
        const auto out = call(Json{{"model", c.model}});
        EXPECT_EQ(out.is_error, c.is_error) << c.model;
        EXPECT_EQ(out.text.rfind(c.starts, 0), 0u) << out.text;
    }
    // Of the three calls just the last one may reach the runner.
    EXPECT_EQ(two->ran, std::vector<std::string>{"deepseek-chat"});
}

// The first report takes the plain name and later ones are numbered from 2. After 199 the function
// gives up with an error and does not overwrite a file.
TEST(ReviewReportFile, NamesAreTakenNewUpToTheLastNumber) {
    db::testing::TempDir dir;
    auto first = independent_pi::create_review_report_file(dir.path(), "20260101-0900", "严格复核", "a");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, "20260101-0900-严格复核.md");
    for (int n = 2; n <= 199; ++n) {
        auto next = independent_pi::create_review_report_file(dir.path(), "20260101-0900", "严格复核", "b");
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(*next, "20260101-0900-严格复核（" + std::to_string(n) + "）.md");
    }
    auto full = independent_pi::create_review_report_file(dir.path(), "20260101-0900", "严格复核", "c");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "无法分配不冲突的报告文件名");
    // The first file must still hold "a": the 198 reports that followed went to new names.
    std::ifstream kept(dir.path() / "20260101-0900-严格复核.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "a");
}

}  // namespace
}  // namespace qm::run_contract
