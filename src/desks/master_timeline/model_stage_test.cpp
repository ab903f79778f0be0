// The model stages on our runtime process against the fake model: each
// conversation is one agent run offered exactly the stage's submission
// tools; a batch that misses a sentence is asked again and finally fails
// with its label, a refused key is not retried while a time-out is, a
// conversation past its limit is cancelled on the runtime, a partition of
// nine parts is sent back, and a cancel made during a conversation stands.
#include <gtest/gtest.h>

#include "foundation/base/runtime_trace.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "desks/master_timeline/fake_model_test_support.h"
#include "desks/master_timeline/classify.h"
#include "desks/master_timeline/extract.h"
#include "desks/master_timeline/run_store.h"
#include "desks/master_timeline/session.h"
#include "assembly/run_contract/assembly.h"
#include "assembly/run_contract/deepseek_run_test_support.h"
#include "assembly/run_contract/runtime_host_test_support.h"

namespace qm::master_timeline {
namespace {

using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;
using namespace std::chrono_literals;

constexpr const char* kT = "2026-01-01T00:00:00Z";

// Filler without any time expression: it makes the whole run too large for
// one conversation while the batches carry only the dated sentences.
const std::string kFiller = "原告与被告系朋友关系，双方往来密切，彼此之间一向信任。";

class ModelStage : public ::testing::Test {
protected:
    db::testing::TempDir files, cred_home;
    base::V5Paths paths;
    std::optional<db::V5Database> database;
    FakeChatCompletions fake;
    std::string space = core::new_uuid_v4(), principal = core::new_uuid_v4(), case_id = core::new_uuid_v4();
    std::shared_ptr<run_contract::AssemblyContext> context;
    TimelineModelRoad road;

    void SetUp() override {
        paths = db::testing::fresh_layout(files);
        auto opened = db::testing::copy_business_database(paths);
        ASSERT_TRUE(opened);
        database.emplace(std::move(*opened));
        db::testing::exec_on(*database,
            "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', '" + kT + "');"
            "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
                principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', '" + kT + "');"
            "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
            "created_by_principal_id, created_at, updated_at) VALUES ('" + case_id + "', '" + space +
                "', '张三诉李四借款纠纷', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', '" + kT +
                "', '" + kT + "');"
            "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
            "updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'case', '" + case_id +
                "', '案件台', 1, '" + kT + "', '" + kT + "')");
        context = testing::fake_model_context(*database, paths, space, cred_home, fake);
        ASSERT_TRUE(context->broker);
        road.run = runtime_session_runner(context);
        road.max_output = 1000;
    }

    // A run waiting for classification: a filler, two dated sentences, the
    // filler again `fill` times; the window is cut so that the whole run
    // does not fit one conversation while one batch and the partition do.
    std::string classify_run(int fill = 90) {
        RunState run = new_run_record(case_id, {{"起诉状.txt", "x"}});
        run.phase = RunPhase::awaiting_model_classify;
        run.style = std::string(kDefaultStyle);
        run.sentences = {kFiller, "2023年1月5日，原告与被告签订借款合同。", "2023年2月6日，原告交付借款十万元。"};
        for (int k = 0; k < fill; ++k) run.sentences.push_back(kFiller);
        run.origin.assign(run.sentences.size(), "起诉状.txt");
        const auto [system, user] = classify_session_prompt(run);
        const std::uint64_t needed = estimate_tokens(system) + estimate_tokens(user);
        road.context_window = needed - 1 + road.max_output + 512;
        EXPECT_GE(input_budget(road.context_window, road.max_output), 2640u);
        EXPECT_TRUE(save_run(base(), run));
        return run.run_id;
    }
    std::filesystem::path base() const { return paths.runtime_dir; }
    RunState load(const std::string& id) {
        auto run = load_run(base(), id);
        EXPECT_TRUE(run) << run.error();
        return run ? *run : RunState{};
    }

    static std::string verdicts(std::initializer_list<int> ids) {
        Json list = Json::array();
        for (int i : ids) list.push_back(Json{{"i", i}, {"is_event", true}, {"why", "已经发生的签约或交付"}});
        return Json{{"verdicts", list}}.dump();
    }
    static std::string parts(int count) {
        Json list = Json::array();
        for (int k = 0; k < count; ++k)
            list.push_back(Json{{"id", k + 1}, {"name", "部分" + std::to_string(k + 1)}, {"sids", Json::array({0})},
                                {"first", ""}, {"last", ""}});
        return Json{{"parts", list}}.dump();
    }
    // One conversation: the model calls the tool, then says it is done.
    void submits(const std::string& tool, const std::string& arguments) {
        fake.script(FakeAnswer::call("call-" + std::to_string(++calls_), tool, arguments));
        fake.script(FakeAnswer::say({"已提交"}));
    }
    // The user messages the fake saw, in order (the first message of each conversation).
    std::vector<std::string> user_messages() {
        std::vector<std::string> out;
        for (const auto& r : fake.requests()) {
            const auto& messages = r.body["messages"];
            std::string last_user;
            bool has_tool = false;
            for (const auto& m : messages) {
                if (m.value("role", "") == "user") last_user = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
                if (m.value("role", "") == "tool") has_tool = true;
            }
            if (!has_tool) out.push_back(last_user);
        }
        return out;
    }

private:
    int calls_ = 0;
};

TEST_F(ModelStage, BatchesThenThePartitionMoveTheRunToPartSelection) {
    const std::string id = classify_run();
    submits("submit_timeline_verdicts", verdicts({1, 2}));
    submits("submit_timeline_parts", parts(1));
    auto done = run_pending_stage(base(), id, std::make_shared<TimelineModelRoad>(road));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->phase, RunPhase::select_parts) << done->error.value_or("");
    ASSERT_TRUE(done->parts);
    EXPECT_EQ((*done->parts)[0]["name"], "部分1");
    EXPECT_EQ(done->events, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(done->progress, "读完共 93 句，其中 2 句是已发生的事实。");
    EXPECT_FALSE(has_stage_checkpoint(base(), id, "classify"));
    // Every conversation was offered exactly the two classification tools,
    // and the batch carried only the dated sentences.
    for (const auto& r : fake.requests()) {
        std::set<std::string> names;
        for (const auto& t : r.body["tools"]) names.insert(t["function"].value("name", ""));
        EXPECT_EQ(names, (std::set<std::string>{"submit_timeline_verdicts", "submit_timeline_parts"}));
    }
    const auto users = user_messages();
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].find("朋友关系"), std::string::npos);
    EXPECT_NE(users[0].find("签订借款合同"), std::string::npos);
}

// Every turn of a stage's conversations is sampled greedily and asks for no
// more output than the stage allows the conversation: 60 a sentence plus
// 512 for a batch of two dated sentences, within the model's 1000.
TEST_F(ModelStage, ConversationsAskForTheStagesOutputAtTemperatureZero) {
    const std::string id = classify_run();
    submits("submit_timeline_verdicts", verdicts({1, 2}));
    submits("submit_timeline_parts", parts(1));
    auto done = run_pending_stage(base(), id, std::make_shared<TimelineModelRoad>(road));
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(done->phase, RunPhase::select_parts) << done->error.value_or("");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& r : requests) {
        ASSERT_TRUE(r.body.contains("temperature")) << r.body.dump();
        EXPECT_EQ(r.body["temperature"], 0.0);
        ASSERT_TRUE(r.body.contains("max_tokens"));
        EXPECT_LE(r.body["max_tokens"].get<std::uint64_t>(), road.max_output);
    }
    EXPECT_EQ(requests[0].body["max_tokens"], 60 * 2 + 512);
    EXPECT_EQ(requests[1].body["max_tokens"], 60 * 2 + 512);  // the same conversation's next turn
}

TEST_F(ModelStage, AConversationNeedsTheInstallationsPrincipal) {
    // The principal table unreadable, then without a row; each time no conversation starts.
    auto fails_with = [&](const std::string& sql, const std::string& error) {
        const std::string id = classify_run();
        db::testing::exec_on(*database, sql);
        auto done = run_pending_stage(base(), id, std::make_shared<TimelineModelRoad>(road));
        ASSERT_FALSE(done) << sql;
        EXPECT_NE(done.error().find("：" + error), std::string::npos) << done.error();
        EXPECT_EQ(load(id).phase, RunPhase::failed);
        EXPECT_TRUE(fake.requests().empty()) << sql;
    };
    fails_with("ALTER TABLE execution_principals RENAME TO principals_away", "读取执行主体失败：");
    db::testing::exec_on(*database, "ALTER TABLE principals_away RENAME TO execution_principals");
    fails_with("PRAGMA foreign_keys = OFF; DELETE FROM execution_principals", "时间轴大师缺少本机执行主体");
}

TEST_F(ModelStage, ABatchMissingASentenceIsAskedAgainThenFailsWithItsLabel) {
    const std::string id = classify_run();
    for (int k = 0; k < 4; ++k) submits("submit_timeline_verdicts", verdicts({1}));
    auto done = run_pending_stage(base(), id, std::make_shared<TimelineModelRoad>(road));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "判定 · 第 1/1 批：本批有句子未判定");
    const RunState run = load(id);
    EXPECT_EQ(run.phase, RunPhase::failed);
    EXPECT_EQ(run.error.value_or(""), "判定 · 第 1/1 批：本批有句子未判定");
    const auto users = user_messages();
    ASSERT_EQ(users.size(), 4u);
    EXPECT_NE(users[0].find(R"("previous_error":"")"), std::string::npos) << users[0];
    for (std::size_t k = 1; k < users.size(); ++k)
        EXPECT_NE(users[k].find(R"("previous_error":"本批有句子未判定")"), std::string::npos) << users[k];
    // The resume point stays for a later resume.
    EXPECT_TRUE(has_stage_checkpoint(base(), id, "classify"));
}

TEST_F(ModelStage, ARefusedKeyIsNotRetriedATimeOutIs) {
    {
        SCOPED_TRACE("401");
        const std::string id = classify_run();
        fake.script(FakeAnswer::error(401, "invalid_api_key"));
        auto done = run_pending_stage(base(), id, std::make_shared<TimelineModelRoad>(road));
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with("判定 · 第 1/1 批：时间轴大师 Pi 会话失败：")) << done.error();
        EXPECT_EQ(done.error().find("时间轴大师 Pi 会话失败：时间轴大师 Pi 会话失败："), std::string::npos) << done.error();
        EXPECT_EQ(user_messages().size(), 1u);
        EXPECT_EQ(load(id).phase, RunPhase::failed);
    }
    {
        SCOPED_TRACE("time-out");
        const std::string id = classify_run();
        const std::size_t before = user_messages().size();
        FakeAnswer stall = FakeAnswer::say({"想一想"});
        stall.stall_after = 0;
        stall.stall_for = 8s;
        fake.script(stall);
        submits("submit_timeline_verdicts", verdicts({1, 2}));
        submits("submit_timeline_parts", parts(1));
        TimelineModelRoad short_road = road;
        short_road.run = runtime_session_runner(context, 3s);
        auto done = run_pending_stage(base(), id, std::make_shared<TimelineModelRoad>(short_road));
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(done->phase, RunPhase::select_parts) << done->error.value_or("");
        const auto users = user_messages();
        ASSERT_EQ(users.size(), before + 3);
        EXPECT_NE(users[before + 1].find("上次会话未完成，请重新提交本批完整结果"), std::string::npos);
    }
}

TEST_F(ModelStage, AConversationPastItsLimitIsCancelledOnTheRuntime) {
    // The runtime's trace of this test's runs, in a data home of its own.
    db::testing::TempDir data;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", data.path().string()};
    const std::string id = classify_run();
    FakeAnswer stall = FakeAnswer::say({"想一想"});
    stall.stall_after = 0;
    stall.stall_for = 8s;
    fake.script(stall);
    road.run = runtime_session_runner(context, 3s);
    auto done = run_pending_stage(base(), id, std::make_shared<TimelineModelRoad>(road), 0);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "判定 · 第 1/1 批：时间轴大师 Pi 会话超时（180 秒）");
    EXPECT_EQ(load(id).phase, RunPhase::failed);
    // The run was stopped where it stood: the runtime asked the model no
    // more, and its trace ends the conversation as cancelled.
    EXPECT_EQ(fake.requests().size(), 1u);
    auto traces = base::read_runtime_traces();
    ASSERT_TRUE(traces) << traces.error();
    std::vector<std::string> finished;
    for (const auto& t : *traces)
        if (t.value("event", "") == "request_finished") finished.push_back(t.value("status", ""));
    EXPECT_EQ(finished, std::vector<std::string>{"cancelled"});
}

TEST_F(ModelStage, NinePartsAreSentBack) {
    const std::string id = classify_run();
    submits("submit_timeline_verdicts", verdicts({1, 2}));
    submits("submit_timeline_parts", parts(9));
    submits("submit_timeline_parts", parts(1));
    auto done = run_pending_stage(base(), id, std::make_shared<TimelineModelRoad>(road));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->phase, RunPhase::select_parts);
    const auto users = user_messages();
    ASSERT_EQ(users.size(), 3u);
    EXPECT_NE(users[2].find(R"("previous_error":"部分数量必须为 1 至 8")"), std::string::npos) << users[2];
}

TEST_F(ModelStage, ACancelDuringAConversationStands) {
    const std::string id = classify_run();
    submits("submit_timeline_verdicts", verdicts({1, 2}));
    submits("submit_timeline_parts", parts(1));
    // The lawyer cancels while the model is still answering.
    TimelineModelRoad cancelling = road;
    cancelling.run = [inner = road.run, this, id](const TimelineSessionCall& call) {
        auto ran = inner(call);
        EXPECT_TRUE(cancel_run(base(), id));
        return ran;
    };
    auto done = run_pending_stage(base(), id, std::make_shared<TimelineModelRoad>(cancelling));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->phase, RunPhase::cancelled);
    EXPECT_FALSE(done->verdicts);
    EXPECT_FALSE(done->parts);
    EXPECT_EQ(user_messages().size(), 1u);
}

TEST_F(ModelStage, AStageTakesTheWindowAndLabelOfTheChosenModel) {
    const auto chosen = runtime_model_limits(context)();
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->context_window, 64000u);
    EXPECT_EQ(chosen->model_label, "deepseek/deepseek-chat");

    // A window too small for a single sentence fails the stage before any conversation.
    road.limits = [] { return std::expected<TimelineModelLimits, std::string>(TimelineModelLimits{600, "deepseek/tiny"}); };
    const std::string small = classify_run();
    auto done = run_pending_stage(base(), small, std::make_shared<TimelineModelRoad>(road));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "判定 · 第 1/1 批：句 1 单句超过模型预算");
    EXPECT_EQ(load(small).phase, RunPhase::failed);
    EXPECT_EQ(load(small).error.value_or(""), done.error());
    EXPECT_TRUE(fake.requests().empty());

    // A model that cannot be chosen fails it with the reason.
    road.limits = [] {
        return std::expected<TimelineModelLimits, std::string>(
            std::unexpect, "未选择对话模型。请前往「设置 → AI」完成配置。");
    };
    const std::string unset = classify_run();
    done = run_pending_stage(base(), unset, std::make_shared<TimelineModelRoad>(road));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "未选择对话模型。请前往「设置 → AI」完成配置。");
    EXPECT_EQ(load(unset).phase, RunPhase::failed);
    EXPECT_EQ(load(unset).error.value_or(""), done.error());
    EXPECT_TRUE(fake.requests().empty());
}

// A custom model's stages get the session's budget: three quarters of the
// window its settings give, not the whole window.
TEST_F(ModelStage, ACustomModelsStagesGetTheSessionBudget) {
    auto custom = std::make_shared<run_contract::AssemblyContext>(*context);
    custom->settings_document = [] {
        settings::V5Settings v5;
        auto& ai = v5.migrated.emplace().ai;
        ai.agent_runtime = "pi";
        ai.llm_provider = "cloud";
        ai.cloud_llm_backend = "custom";
        ai.custom_llm_endpoint = "http://127.0.0.1:9/v1";
        ai.custom_llm_model = "box";
        ai.custom_llm_models = {settings::AgentModelEntry{.id = "box", .name = "Box"}};
        ai.custom_llm_context_window = 100000;
        return std::expected<settings::V5Settings, std::string>(std::move(v5));
    };
    const auto chosen = runtime_model_limits(custom)();
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->context_window, 75000u);
}

}  // namespace
}  // namespace qm::master_timeline
