// The slow line's legal check on our runtime process against the fake
// model: the model reads the knowledge base, its patch is written back by
// the worker; a run without governed evidence or with an answer that is no
// patch merges nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/agent_host/agent_host.h"
#include "desks/consultation/consultation_test_support.h"
#include "desks/consultation/slow_line.h"
#include "desks/consultation/slow_line_agent.h"
#include "desks/consultation/slow_line_run.h"
#include "foundation/db/db_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "assembly/run_contract/deepseek_run_test_support.h"
#include "assembly/run_contract/runtime_host_test_support.h"

namespace qm::consultation {
namespace {

using core::Json;
using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;

// Given both to the run builder and to the broker in SetUp, so the two agree on one credential.
constexpr const char* kKey = "sk-consultation-slow-secret-0123456789";

class TestHost final : public run_contract::testing::RuntimeHost {
public:
    TestHost() : RuntimeHost({"deepseek", "DeepSeek", "deepseek-chat", false}) {}
};

// Wires the real worker and executor to a scripted model, a knowledge base on disk and the base
// fixture's database, and leaves one job queued. A test scripts the model's turns first and then
// calls run_once, which returns when the job has reached its end state.
class SlowLineAgent : public testing::ConsultationTest {
protected:
    db::testing::TempDir files, cred_home;
    FakeChatCompletions model;
    std::shared_ptr<run_contract::AssemblyContext> context;
    std::unique_ptr<ConsultationSlowLineWorker> worker;
    std::string id;

    void SetUp() override {
        ConsultationTest::SetUp();
        const auto paths = db::testing::fresh_layout(files);
        const std::filesystem::path kb = files.path() / "知识库";
        std::filesystem::create_directories(kb / "raw/notes");
        // The note has to lie under the root named in the settings below, because read_kb asks for
        // it by its path relative to that root.
        std::ofstream(kb / "raw/notes/民间借贷.md")
            << "# 民间借贷\n《民法典》第六百七十五条：借款人应当按照约定的期限返还借款。\n";
        context = std::make_shared<run_contract::AssemblyContext>(database(), paths, nullptr, std::make_shared<TestHost>());
        context->build_run = run_contract::testing::deepseek_runs_on(model.base_url(), kKey);
        // Captures kb by value: the context keeps this function after SetUp has returned and its
        // locals are gone.
        context->settings_document = [kb] {
            auto s = run_contract::testing::deepseek_settings();
            s.migrated->knowledge.local_kb_root = kb.string();
            return std::expected<settings::V5Settings, std::string>(std::move(s));
        };
        context->broker = run_contract::testing::verified_deepseek_broker(database(), space, cred_home, kKey);
        ASSERT_TRUE(context->broker);
        worker = std::make_unique<ConsultationSlowLineWorker>(database(), runtime_slow_line_executor(context), nullptr);
        id = create("张三", "借贷").summary.consultation_id;
        turn(id, ConsultationSpeaker::client, "李四借了我三十万，到期不还。");
        ScheduleConsultationSlowLineInput in{id, ConsultationSlowLineTrigger::manual_deep};
        // Queued with no worker to notify, since the tests drive the job themselves through
        // run_once.
        ASSERT_TRUE(schedule_consultation_slow_line(pool(), space, in, nullptr));
    }
    // The columns go into the SELECT as raw SQL, so a test can join several with || and compare
    // one string.
    std::string job(const std::string& columns) {
        return text("SELECT " + columns + " FROM consultation_slow_line_jobs WHERE consultation_id = '" + id + "'");
    }
    // Scripts a turn that asks for the note instead of answering. The final answer has to be
    // scripted after it.
    void read_kb() {
        model.script(FakeAnswer::call("call-kb", "read_kb_file", R"({"relative_path":"raw/notes/民间借贷.md"})"));
    }
};

// A patch the parser accepts. Both tests use it: after a read of the note it is merged, without
// one the evidence gate refuses it.
constexpr const char* kPatch =
    R"({"verifiedCauseOfAction":"民间借贷纠纷","statutes":[{"title":"民法典","article":"第六百七十五条","text":"借款人应当按照约定的期限返还借款。","source":"知识库"}],"claimAmount":"约 30 万元","opposingParty":"李四"})";

TEST_F(SlowLineAgent, APatchBackedByTheKnowledgeBaseIsWrittenBack) {
    read_kb();
    model.script(FakeAnswer::say({kPatch}));
    ASSERT_TRUE(worker->run_once().value_or(false));
    EXPECT_EQ(job("state || '/' || tool_call_count"), "succeeded/1");
    EXPECT_NE(job("conversation_id"), "<null>");
    auto state = load_consultation_state(pool(), space, id);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->verified_cause_of_action.value_or(""), "民间借贷纠纷");
    EXPECT_EQ(state->opposing_party.value_or(""), "李四");
    // The agent saw the constitution and none of the case's own tools.
    const auto requests = model.requests();
    // Two model turns: the first ends in the read_kb_file call, the second follows its result and
    // gives the patch.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.dump().find("接谈慢线宪法"), std::string::npos);
    // Shows that nothing outside the allowlist is offered; a listed tool that was absent would not
    // fail here.
    for (const auto& t : requests[0].body["tools"]) {
        const std::string name = t["function"].value("name", "");
        EXPECT_NE(std::find(kSlowLineToolAllowlist.begin(), kSlowLineToolAllowlist.end(), name),
                  kSlowLineToolAllowlist.end())
            << name;
    }
    EXPECT_EQ(text("SELECT title FROM workbench_conversations WHERE id = '" + job("conversation_id") + "'"),
              "接谈慢线检索");
}

TEST_F(SlowLineAgent, WithoutEvidenceOrWithoutAPatchNothingIsMerged) {
    struct Case {
        const char* name;
        bool read;
        std::string answer, code;
    } cases[] = {
        {"no evidence", false, kPatch, "evidence_required"},
        {"no patch", true, "案由应为民间借贷纠纷。", "protocol_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // On the first pass SetUp's job is still queued, so this request changes nothing. On the
        // second the job has failed with evidence_required, and manual_deep puts such a job back
        // in the queue even when its input is the same.
        ScheduleConsultationSlowLineInput in{id, ConsultationSlowLineTrigger::manual_deep};
        ASSERT_TRUE(schedule_consultation_slow_line(pool(), space, in, nullptr));
        if (c.read) read_kb();
        model.script(FakeAnswer::say({c.answer}));
        // True although the job fails: the flag tells that a job was taken, and the outcome stands
        // in its row.
        ASSERT_TRUE(worker->run_once().value_or(false));
        EXPECT_EQ(job("state || '/' || error_code"), "failed/" + c.code);
        auto state = load_consultation_state(pool(), space, id);
        ASSERT_TRUE(state);
        EXPECT_FALSE(state->verified_cause_of_action);
    }
}

}  // namespace
}  // namespace qm::consultation
