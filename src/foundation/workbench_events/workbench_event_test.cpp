#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include <set>
#include "foundation/db/database.h"
#include "fs_test_support.h"
#include "foundation/workbench_events/change_events.h"
#include "foundation/workbench_events/workbench_event.h"

namespace qm::workbench_events {
namespace {

struct KindCase {
    const char* name;
    WorkbenchEvent event;
    const char* json;
};

WorkbenchActivity activity(bool local_only, std::optional<std::string> detail) {
    return {"r1:activity:3", "读取材料", std::nullopt, "read_material", std::move(detail), local_only,
            WorkbenchActivityStatus::waiting, WorkbenchActivitySource::host_lifecycle};
}

// Each kind's exact text: keys, their order, and the three presence rules.
const std::vector<KindCase>& kind_cases() {
    static const std::vector<KindCase> cases = {
        {"run_state_bare", [] { RunStateEvent e; e.run_id = "r1"; return e; }(),
         R"({"kind":"run-state","runId":"r1","state":"queued"})"},
        {"run_state_full",
         RunStateEvent{"r1", "s1", -7, "R", WorkbenchRunState::failed, 1700000000000ULL, 18446744073709551615ULL,
                       "失败", Json{{"input", 3}}},
         R"({"kind":"run-state","runId":"r1","sessionId":"s1","runEpoch":-7,"requestId":"R","state":"failed",)"
         R"("startedAtMs":1700000000000,"elapsedMs":18446744073709551615,"error":"失败","turnUsage":{"input":3}})"},
        {"agent_activity_local_only_false",
         AgentActivityEvent{"r1", std::nullopt, 2, std::nullopt, activity(false, "d")},
         R"({"kind":"agent-activity","runId":"r1","runEpoch":2,"activity":{"eventId":"r1:activity:3",)"
         R"("label":"读取材料","tool":"read_material","detail":"d","status":"waiting","source":"host-lifecycle"}})"},
        {"agent_activity_local_only_true_without_detail",
         AgentActivityEvent{"r1", "s1", std::nullopt, "R", activity(true, std::nullopt)},
         R"({"kind":"agent-activity","runId":"r1","sessionId":"s1","requestId":"R","activity":{"eventId":)"
         R"("r1:activity:3","label":"读取材料","tool":"read_material","localOnlyDisplay":true,"status":"waiting",)"
         R"("source":"host-lifecycle"}})"},
        {"pi_plan",
         PiPlanEvent{"r1", PiPlan{4, "pi-native", {{"a", "查阅", PiPlanItemStatus::blocked}}}},
         R"({"kind":"pi-plan","runId":"r1","plan":{"revision":4,"source":"pi-native","items":)"
         R"([{"id":"a","label":"查阅","status":"blocked"}]}})"},
        {"pi_plan_default_source", PiPlanEvent{"r1", {}},
         R"({"kind":"pi-plan","runId":"r1","plan":{"revision":0,"source":"pi-native","items":[]}})"},
        {"assistant_delta", AssistantDeltaEvent{"r1", "s1", 1, "R", "m1", "你好"},
         R"({"kind":"assistant-delta","runId":"r1","sessionId":"s1","runEpoch":1,"requestId":"R",)"
         R"("messageId":"m1","text":"你好"})"},
        {"tool_state", ToolStateEvent{"r1", std::nullopt, std::nullopt, std::nullopt, Json::array({1, "x"})},
         R"({"kind":"tool-state","runId":"r1","invocation":[1,"x"]})"},
        {"control_ack", ControlAckEvent{"r1", RunControlKind::follow_up, ControlAckState::rejected},
         R"({"kind":"control-ack","runId":"r1","control":"follow-up","state":"rejected"})"},
        {"court_delivery_confirmation",
         CourtDeliveryConfirmationEvent{
             "r1", "s1", {"c1", "cf", "dl", std::nullopt, std::nullopt, "unmatched", {}, "2026-01-01T00:00:00Z", true}},
         R"({"kind":"court-delivery-confirmation","runId":"r1","sessionId":"s1","control":{"controlId":"c1",)"
         R"("confirmationRef":"cf","deliveryRef":"dl","court":null,"normalizedCaseNumber":null,"caseMatch":)"
         R"("unmatched","documents":[],"expiresAt":"2026-01-01T00:00:00Z","requiresUserConfirmation":true}})"},
        {"court_delivery_with_documents",
         CourtDeliveryConfirmationEvent{"r1",
                                        "s1",
                                        {"c1", "cf", "dl", "某法院", "（2025）京01民初1号", "matched",
                                         {{"d1", "传票.pdf", "application/pdf"}}, "e", false}},
         R"({"kind":"court-delivery-confirmation","runId":"r1","sessionId":"s1","control":{"controlId":"c1",)"
         R"("confirmationRef":"cf","deliveryRef":"dl","court":"某法院","normalizedCaseNumber":"（2025）京01民初1号",)"
         R"("caseMatch":"matched","documents":[{"documentRef":"d1","displayName":"传票.pdf","mediaType":)"
         R"("application/pdf"}],"expiresAt":"e","requiresUserConfirmation":false}})"},
        {"compaction_state", CompactionStateEvent{"s1", CompactionState::completed},
         R"({"kind":"compaction-state","sessionId":"s1","state":"completed"})"},
        {"checkpoint_state", CheckpointStateEvent{"t1", 9, CheckpointState::invalidated},
         R"({"kind":"checkpoint-state","taskId":"t1","revision":9,"state":"invalidated"})"},
        {"context_usage_bare", [] { ContextUsageEvent e; e.session_id = "s1"; return e; }(),
         R"({"kind":"context-usage","sessionId":"s1","usage":null})"},
        {"context_usage_full", ContextUsageEvent{"s1", Json{{"input_tokens", 1}}, 3, "R", Json{{"inputTokens", 2}}},
         R"({"kind":"context-usage","sessionId":"s1","usage":{"input_tokens":1},"runEpoch":3,"requestId":"R",)"
         R"("cumulativeUsage":{"inputTokens":2}})"},
        {"case_data_changed_without_ids", CaseDataChangedEvent{std::nullopt, std::nullopt, "skills"},
         R"({"kind":"case-data-changed","caseFileId":null,"workspaceId":null,"scope":"skills"})"},
        {"case_data_changed", CaseDataChangedEvent{"c1", "w1", "artifacts"},
         R"({"kind":"case-data-changed","caseFileId":"c1","workspaceId":"w1","scope":"artifacts"})"},
        {"case_overview_changed", CaseOverviewChangedEvent{"c1"},
         R"({"kind":"case-overview-changed","caseFileId":"c1"})"},
        {"case_projection_changed_empty", CaseProjectionChangedEvent{"c1", std::nullopt, {}, false},
         R"({"kind":"case-projection-changed","caseFileId":"c1","changedTargets":[],)"
         R"("reportProjectionChanged":false})"},
        {"case_projection_changed", CaseProjectionChangedEvent{"c1", 12, {"parties", "claims"}, true},
         R"({"kind":"case-projection-changed","caseFileId":"c1","domainRevision":12,)"
         R"("changedTargets":["parties","claims"],"reportProjectionChanged":true})"},
        {"task_state", TaskStateEvent{"t1", WorkbenchRunState::resuming},
         R"({"kind":"task-state","taskId":"t1","state":"resuming"})"},
        {"user_input_required", UserInputRequiredEvent{"r1", "s1", 0, "R", "u1", -2, Json{{"q", "选哪个？"}}},
         R"({"kind":"user-input-required","runId":"r1","sessionId":"s1","runEpoch":0,"requestId":"R",)"
         R"("userInputRequestId":"u1","userInputRequestRevision":-2,"request":{"q":"选哪个？"}})"},
        {"user_input_answered", UserInputAnsweredEvent{"r1", "s1", 5, "R", "u1", 3},
         R"({"kind":"user-input-answered","runId":"r1","sessionId":"s1","runEpoch":5,"requestId":"R",)"
         R"("userInputRequestId":"u1","userInputRequestRevision":3})"},
    };
    return cases;
}

class WorkbenchEventKinds : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WorkbenchEventKinds, WritesTheKindsExactText) {
    const auto& c = kind_cases()[GetParam()];
    EXPECT_EQ(core::to_json_text(workbench_event_json(c.event)), c.json) << c.name;
    EXPECT_EQ(workbench_event_kind(c.event), workbench_event_json(c.event)["kind"].get<std::string>());
}

INSTANTIATE_TEST_SUITE_P(AllKinds, WorkbenchEventKinds, ::testing::Range<std::size_t>(0, kind_cases().size()),
                         [](const auto& info) { return std::string(kind_cases()[info.param].name); });

TEST(WorkbenchEventKinds, EveryKindIsInTheTable) {
    std::set<std::size_t> seen;
    for (const auto& c : kind_cases()) seen.insert(c.event.index());
    EXPECT_EQ(seen.size(), std::variant_size_v<WorkbenchEvent>);
}

TEST(WorkbenchEventTexts, RunStatesAndControlsReadBackTheirTexts) {
    for (auto s : {"queued", "running", "pausing", "paused", "resuming", "partial", "succeeded", "failed", "cancelled"}) {
        auto parsed = parse_run_state(s);
        ASSERT_TRUE(parsed) << s;
        EXPECT_EQ(run_state_text(*parsed), s);
    }
    for (auto c : {"pause", "resume", "steer", "follow-up", "cancel"}) {
        auto parsed = parse_run_control_kind(c);
        ASSERT_TRUE(parsed) << c;
        EXPECT_EQ(run_control_kind_text(*parsed), c);
    }
    EXPECT_FALSE(parse_run_state("Running"));
    EXPECT_FALSE(parse_run_control_kind("follow_up"));
    EXPECT_EQ(parse_control_ack_state("rejected"), ControlAckState::rejected);
}

// ---- change notices

struct Recorded {
    explicit Recorded(commands::EventHub& hub) : hub_(hub) {
        id_ = hub_.subscribe([this](const std::string& name, const Json& payload) {
            names.push_back(name);
            payloads.push_back(core::to_json_text(payload));
        });
    }
    ~Recorded() { hub_.unsubscribe(id_); }
    commands::EventHub& hub_;
    std::uint64_t id_ = 0;
    std::vector<std::string> names, payloads;
};

TEST(ChangeEvents, SendsCaseDataChangedOnTheWorkbenchEvent) {
    commands::EventHub hub;
    Recorded seen(hub);
    emit_workbench_event(&hub, "c1", std::nullopt, "processing");
    emit_workbench_event(&hub, std::nullopt, std::nullopt, "memory");
    ASSERT_EQ(seen.payloads.size(), 2u);
    EXPECT_EQ(seen.names[0], "workbench-event");
    EXPECT_EQ(seen.payloads[0], R"({"kind":"case-data-changed","caseFileId":"c1","workspaceId":null,"scope":"processing"})");
    EXPECT_EQ(seen.payloads[1], R"({"kind":"case-data-changed","caseFileId":null,"workspaceId":null,"scope":"memory"})");
}

TEST(ChangeEvents, WithoutAnApplicationHandleNothingIsSentAndNothingFails) {
    emit_workbench_event(nullptr, "c1", "w1", "artifacts");
    commands::EventHub hub;
    // A page whose listener fails is skipped; the caller goes on.
    auto id = hub.subscribe([](const std::string&, const Json&) { throw std::runtime_error("closed window"); });
    Recorded seen(hub);
    emit_workbench_event(&hub, "c1", "w1", "artifacts");
    EXPECT_EQ(seen.payloads.size(), 1u);
    hub.unsubscribe(id);
}

// The program's shell keeps no hub in its managed state: a write path that
// runs inside it still reaches the pages through the program's hub.
TEST(ChangeEvents, TheApplicationsHubIsItsOwnElseTheProgramsAndNoneOutsideIt) {
    EXPECT_EQ(application_event_hub(nullptr), nullptr);
    commands::ManagedState shell;
    EXPECT_EQ(application_event_hub(&shell), &commands::event_hub());
    commands::EventHub own;
    commands::ManagedState state;
    state.manage(std::shared_ptr<commands::EventHub>(&own, [](commands::EventHub*) {}));
    EXPECT_EQ(application_event_hub(&state), &own);
}

class CommitThenEmit : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::open_business_pool(db::business_connect_options(dir_.path() / "b.sqlite"));
        ASSERT_TRUE(opened) << opened.error().text();
        database_.emplace(std::move(*opened));
        auto conn = database_->acquire();
        ASSERT_TRUE(conn);
        // A deferred foreign key lets the write succeed and the commit fail.
        ASSERT_TRUE(conn.value()->exec("CREATE TABLE parent (id TEXT PRIMARY KEY);"
                                       "CREATE TABLE child (id TEXT PRIMARY KEY, parent_id TEXT REFERENCES parent(id) "
                                       "DEFERRABLE INITIALLY DEFERRED)"));
    }
    std::int64_t children() {
        auto conn = database_->acquire();
        auto st = conn.value()->prepare("SELECT count(*) FROM child");
        EXPECT_TRUE(st);
        EXPECT_TRUE(st->step().value_or(false));
        return st->column_int64(0);
    }
    qm::testing::TempDir dir_;
    std::optional<db::V5Database> database_;
};

TEST_F(CommitThenEmit, TheNoticeFollowsTheCommitAndOnlyASuccessfulOne) {
    commands::EventHub hub;
    Recorded seen(hub);
    {
        auto txn = db::begin_immediate_transaction(*database_);
        ASSERT_TRUE(txn);
        ASSERT_TRUE(txn->conn().exec("INSERT INTO child VALUES ('k1', 'missing')"));
        EXPECT_TRUE(seen.payloads.empty());
        auto done = commit_then_emit_workbench_event(*txn, &hub, "c1", "w1", "artifacts");
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text(), "error returned from database: (code: 787) FOREIGN KEY constraint failed");
    }
    EXPECT_TRUE(seen.payloads.empty());
    EXPECT_EQ(children(), 0);

    auto txn = db::begin_immediate_transaction(*database_);
    ASSERT_TRUE(txn);
    ASSERT_TRUE(txn->conn().exec("INSERT INTO parent VALUES ('p'); INSERT INTO child VALUES ('k1', 'p')"));
    std::int64_t stored_when_told = -1;
    auto id = hub.subscribe([&](const std::string&, const Json&) { stored_when_told = children(); });
    ASSERT_TRUE(commit_then_emit_workbench_event(*txn, &hub, "c1", "w1", "artifacts"));
    hub.unsubscribe(id);
    ASSERT_EQ(seen.payloads.size(), 1u);
    EXPECT_EQ(seen.payloads[0], R"({"kind":"case-data-changed","caseFileId":"c1","workspaceId":"w1","scope":"artifacts"})");
    // The page that reads on the notice sees the change already stored.
    EXPECT_EQ(stored_when_told, 1);
}

}  // namespace
}  // namespace qm::workbench_events
