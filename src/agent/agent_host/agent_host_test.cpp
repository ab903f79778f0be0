// The run loop joined to our runtime process, the tool catalog, the chat
// hooks and the trace: a case run whose model reads a material gets the
// material's text back, and each adapter's mapping where it can go wrong.
#include "agent/agent_host/agent_host.h"
#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/messages.h"
#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/runtime_records.h"
#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/launch.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_runtime/run_credentials.h"
#include "agent/agent_runtime/trace.h"
#include "assembly/tool_sets/run_tool_sets.h"
#include "agent/output_gates/citations_block.h"
#include "tools/case_doc_tools/case_doc_tools.h"
#include "agent/agent_tools/chat_hooks.h"
#include "agent/agent_tools/dispatcher.h"
#include "agent/agent_tools/tool_definitions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <sstream>

#include "agent/agent_host/case_run_test_support.h"
#include "agent/agent_store/session_projection.h"
#include "foundation/base/paths.h"
#include "foundation/base/runtime_trace.h"
#include "case/case_reads/material_tools.h"
#include "foundation/core/fs.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/credits_ledger.h"
#include "foundation/db/db_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "case/materials/candidate_text.h"
#include "case/materials/source_view_activation.h"
#include "case/materials/source_view_test_support.h"
#include "foundation/settings/v5_settings.h"

namespace qm::agent_host {
namespace {

namespace ar = agent_run;
namespace rt = agent_runtime;
namespace ap = agent_protocol;
using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;
using testing::kRunKey;

std::shared_ptr<const db::V5Database> shared_db() {
    return std::shared_ptr<const db::V5Database>(&db::testing::shared_business_database(), [](const auto*) {});
}

// A case with two materials whose source views are active.
class CaseRun : public materials::testing::SourceViewFixture {
protected:
    qm::testing::TempDir files;
    base::V5Paths paths;
    std::string contract_id, complaint_id;
    FakeChatCompletions fake;
    std::vector<rt::RuntimeTraceEvent> trace_events;

    void SetUp() override {
        SourceViewFixture::SetUp();
        paths = db::testing::fresh_layout(files);
        paths.source_views_dir = files.path() / "source-views";
        contract_id = add_view("证据/合同.pdf", "--- 第 1 页 ---\n\n借款合同 甲方张三\n\n--- 第 2 页 ---\n\n乙方李四");
        complaint_id = add_view("起诉状.docx", "原告诉称被告拖欠借款十万元。");
    }

    std::string add_view(const std::string& relative_path, const std::string& text) {
        return add_readable_view(paths.source_views_dir, files.path(), relative_path, text);
    }

    std::shared_ptr<RunToolHost> tool_host(agent_tools::ChatHookList hooks) {
        auto host = std::make_shared<RunToolHost>();
        host->tools = tool_sets::case_run_tool_set({shared_db(), paths, space, case_id});
        host->context.database = shared_db();
        host->context.case_id = case_id;
        host->hooks = std::move(hooks);
        host->hook_context = agent_tools::new_hook_context(shared_db(), std::nullopt);
        return host;
    }

    // A case run through our runtime process against the fake model.
    ar::PiRunRequest request(const std::shared_ptr<RunToolHost>& host, std::shared_ptr<ar::RunEventChannel> events,
                             const ar::RunController& controller) {
        return testing::fake_model_case_run_request(QM_RUNTIME_EXE, fake.base_url(), host, std::move(events),
                                                    controller,
                                                    [this](const rt::RuntimeTraceEvent& e) { trace_events.push_back(e); });
    }
};

TEST_F(CaseRun, TheModelReadsTheMaterialItAsksFor) {
    fake.script(FakeAnswer::call("call-1", "read_case_doc", core::to_json_text(Json{{"doc_id", complaint_id}})));
    fake.script(FakeAnswer::say({"原告主张", "被告拖欠借款。"}));
    auto host = tool_host(agent_tools::default_chat_hooks());
    auto events = std::make_shared<ar::RunEventChannel>();
    ar::RunController controller;
    auto r = ar::drive_pi_sidecar_run(request(host, events, controller));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->reply, "原告主张被告拖欠借款。");
    ASSERT_EQ(r->tool_results.size(), 1u);
    EXPECT_TRUE(r->tool_results[0].success) << r->tool_results[0].error_message.value_or("");
    EXPECT_EQ(r->tool_results[0].tool, "read_case_doc");
    // The host's preview names the material read.
    ASSERT_TRUE(r->tool_results[0].details);
    EXPECT_EQ((*r->tool_results[0].details)["citation"]["document_link_id"], complaint_id);

    // The model's second request carries the material's text as the tool's result.
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(testing::tool_results_carry(requests[1].body, "原告诉称被告拖欠借款十万元。")) << requests[1].body.dump();
    EXPECT_FALSE(testing::tool_results_carry(requests[1].body, "_host_read_ordinal"));
    EXPECT_EQ(requests[0].authorization, std::string("Bearer ") + kRunKey);

    // The label of the call is the material's name.
    bool labelled = false;
    while (auto e = events->try_recv())
        if (e->kind == ar::PiRunEvent::Kind::Activity && e->activity.what == ar::ActivityItem::What::ToolCallStarted)
            labelled = e->activity.label == std::optional<std::string>("起诉状.docx");
    EXPECT_TRUE(labelled);
    // The kb-hit hook counted the successful call.
    EXPECT_EQ(host->hook_context.stats->snapshot().successful_calls, 1u);

    // One request_started and one completed request_finished reached the trace.
    int started = 0, finished = 0, turns = 0;
    for (const auto& e : trace_events) {
        if (std::holds_alternative<rt::TraceRequestStarted>(e)) ++started;
        if (std::holds_alternative<rt::TraceTurnFinished>(e)) ++turns;
        if (auto* f = std::get_if<rt::TraceRequestFinished>(&e)) {
            ++finished;
            EXPECT_EQ(f->status, "completed");
        }
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(finished, 1);
    EXPECT_GE(turns, 1);  // the loop names only turn ends; each is kept
}

// A turn's record counts the tool calls the model made in it: our runtime
// ends a turn only after its calls have been answered.
TEST_F(CaseRun, ATurnRecordCountsTheToolCallsOfItsTurn) {
    FakeAnswer both = FakeAnswer::call("call-1", "read_case_doc", core::to_json_text(Json{{"doc_id", complaint_id}}));
    both.tool_calls.push_back({"call-2", "read_case_doc", core::to_json_text(Json{{"doc_id", contract_id}})});
    fake.script(both);
    fake.script(FakeAnswer::say({"两份材料都已读过。"}));
    auto host = tool_host(agent_tools::default_chat_hooks());
    auto events = std::make_shared<ar::RunEventChannel>();
    ar::RunController controller;
    auto r = ar::drive_pi_sidecar_run(request(host, events, controller));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->tool_results.size(), 2u);

    std::vector<std::pair<std::uint32_t, std::uint32_t>> turns;  // turn, tool calls
    for (const auto& e : trace_events)
        if (auto* t = std::get_if<rt::TraceTurnFinished>(&e)) turns.emplace_back(t->turn, t->tool_calls);
    EXPECT_EQ(turns, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}, {2, 0}}));
    for (const auto& e : trace_events)
        if (auto* f = std::get_if<rt::TraceRequestFinished>(&e)) EXPECT_EQ(f->tool_calls, 2u);
}

// The reply's document quotes are graded when the run settles, against the
// case's own recognised texts: verbatim up to spaces, a paraphrase, a
// document the case does not hold; other citations are left as written.
TEST_F(CaseRun, TheRepliesDocumentQuotesAreGradedWhenTheRunSettles) {
    const std::string reply =
        "被告应还款[1][2][3][4]\n<CITATIONS>\n"
        "[{\"ref\":1,\"type\":\"doc\",\"source\":\"" + contract_id + "\",\"quote\":\"借款合同  甲方张三\"},"
        "{\"ref\":2,\"type\":\"doc\",\"source\":\"" + complaint_id + "\",\"quote\":\"原告称被告欠借款十万元整并要求归还\"},"
        "{\"ref\":3,\"type\":\"doc\",\"source\":\"no-such-doc\",\"quote\":\"乙方李四\"},"
        "{\"ref\":4,\"type\":\"law\",\"source\":\"民法典\",\"quote\":\"借款人应当按照约定的期限返还借款\"}]\n"
        "</CITATIONS>";
    fake.script(FakeAnswer::say({reply}));
    auto host = tool_host(agent_tools::default_chat_hooks());
    auto events = std::make_shared<ar::RunEventChannel>();
    ar::RunController controller;
    auto r = request(host, events, controller);
    attach_reply_quote_check(r);
    r.reply_quotes.documents = case_doc_tools::case_reply_sources({paths, space, case_id, shared_db(), nullptr});
    ASSERT_EQ(r.reply_quotes.documents.size(), 2u);
    auto outcome = ar::drive_pi_sidecar_run(std::move(r));
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->reply, reply);
    ASSERT_EQ(outcome->citations.size(), 4u);
    const std::pair<std::optional<std::string>, bool> graded[] = {
        {"exact", true}, {"paraphrase", false}, {"missing", false}, {std::nullopt, true}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outcome->citations[i].verify_level, graded[i].first);
        EXPECT_EQ(outcome->citations[i].verified, graded[i].second);
    }
}

// A hook that refuses one tool and records what it saw after each call.
class RecordingHook final : public agent_tools::ChatHook {
public:
    std::string refuse;
    mutable std::vector<std::pair<std::string, agent_tools::HookToolOutcome>> seen;
    std::string name() const override { return "recording"; }
    std::optional<std::string> pre_tool_call(std::string_view tool, const Json&,
                                             const agent_tools::HookContext&) const override {
        if (tool == refuse) return std::string("本月额度已用完");
        return std::nullopt;
    }
    void post_tool_call(std::string_view tool, const agent_tools::HookToolOutcome& outcome, bool,
                        const agent_tools::HookContext&) const override {
        seen.emplace_back(std::string(tool), outcome);
    }
};

TEST_F(CaseRun, AHookRefusalReachesTheModelAndTheToolNeverRuns) {
    fake.script(FakeAnswer::call("call-1", "write_case_sticky_note", R"({"content":"不应写入"})"));
    fake.script(FakeAnswer::call("call-2", "list_case_docs", "{}"));
    fake.script(FakeAnswer::say({"好的"}));
    auto hook = std::make_unique<RecordingHook>();
    hook->refuse = "write_case_sticky_note";
    RecordingHook* seen = hook.get();
    agent_tools::ChatHookList hooks;
    hooks.push_back(std::move(hook));
    auto host = tool_host(std::move(hooks));
    ar::RunController controller;
    auto r = ar::drive_pi_sidecar_run(request(host, std::make_shared<ar::RunEventChannel>(), controller));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->tool_results.size(), 2u);
    EXPECT_FALSE(r->tool_results[0].success);
    EXPECT_EQ(r->tool_results[0].error_message, std::optional<std::string>("本月额度已用完"));
    EXPECT_TRUE(r->tool_results[1].success);
    // Only the dispatched call reached the post-call hook, with its text.
    ASSERT_EQ(seen->seen.size(), 1u);
    EXPECT_EQ(seen->seen[0].first, "list_case_docs");
    EXPECT_NE(seen->seen[0].second.text.find("起诉状.docx"), std::string::npos);
    // The note was not written.
    auto note = ToolSetDispatcher(host).dispatch(core::CancelToken::never(), "c", "read_case_sticky_note",
                                                 Json::object());
    EXPECT_EQ(note.content.find("不应写入"), std::string::npos);
}

// The program's hooks keep the run's tally, and the outcome carries it:
// one successful call, the run's token totals and the model cost they
// are estimated at.
TEST_F(CaseRun, TheRunsOutcomeCarriesTheTallyOfItsHooks) {
    fake.script(FakeAnswer::call("call-1", "list_case_docs", "{}"));
    fake.script(FakeAnswer::say({"共有两份材料。"}));
    auto host = tool_host(agent_tools::default_chat_hooks());
    ar::RunController controller;
    auto r = ar::drive_pi_sidecar_run(request(host, std::make_shared<ar::RunEventChannel>(), controller));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->hook_stats);
    EXPECT_EQ(r->hook_stats->successful_calls, 1u);
    EXPECT_EQ(r->hook_stats->kb_hits, 0u);
    EXPECT_EQ(r->hook_stats->paid_calls, 0u);
    EXPECT_EQ(r->hook_stats->input_tokens, r->prompt_tokens);
    EXPECT_EQ(r->hook_stats->output_tokens, r->completion_tokens);
    EXPECT_DOUBLE_EQ(r->hook_stats->estimated_cost, static_cast<double>(r->completion_tokens) * 0.000004 +
                                                        static_cast<double>(r->prompt_tokens) * 0.000001);
}

TEST_F(CaseRun, TheDispatcherAnswersForTheFrozenTools) {
    auto host = tool_host({});
    ToolSetDispatcher d(host);
    EXPECT_TRUE(d.has_tool("read_case_doc"));
    EXPECT_FALSE(d.has_tool("web_search"));
    EXPECT_EQ(d.activity_label("read_case_doc", Json{{"doc_id", contract_id}}), std::optional<std::string>("合同.pdf"));
    EXPECT_EQ(d.validate_arguments("web_search", Json::object()),
              std::optional<std::string>("修复后的工具参数无法匹配本轮冻结 Tool，已拒绝执行"));
    EXPECT_EQ(d.validate_arguments("read_case_doc", Json{{"doc_id", contract_id}}), std::nullopt);
    EXPECT_TRUE(d.validate_arguments("read_case_doc", Json{{"doc_id", 7}}).has_value());
    // The host's own tools with open schemas take valid repaired arguments too,
    // as far as the validator executes their schema: a choice between option
    // forms (anyOf) is not among its keywords, so such a repair is refused.
    EXPECT_EQ(d.validate_arguments("ask_user", Json{{"questions", Json::array({Json{{"question", "对方是个人还是公司？"}}})}}),
              std::nullopt);
    EXPECT_EQ(d.validate_arguments("ask_user", Json{{"questions", Json::array({Json{{"question", "对方是个人还是公司？"},
                                                                                     {"options", {"个人", "公司"}}}})}}),
              std::optional<std::string>("unsupported_schema_keyword: $/questions/0/options/0/anyOf is not executable"));
    EXPECT_EQ(d.validate_arguments("update_task_plan",
                                   Json{{"items", Json::array({Json{{"title", "核对借条"}, {"status", "doing"}}})}}),
              std::nullopt);

    auto defs = pi_tool_definitions(host->tools);
    ASSERT_EQ(defs.size(), host->tools.size());
    EXPECT_EQ(defs[0].name, host->tools[0]->name());
    EXPECT_EQ(defs[0].parameters.value, agent_tools::host_tool_specs(host->tools)[0]["parameters"]);
}

// Runs one after another: each run after the first takes over a process
// started while the runs before it worked, and starts only what keeps five
// ahead of it (fewer when fewer follow); the last run starts none ahead. A
// first run may take a process started before it. A settled run's process is
// ended meanwhile, and `end` leaves none: neither one started ahead that no
// run took nor one of a settled run. Every run still gets its answer.
TEST_F(CaseRun, SuccessiveRunsTakeTheProcessesStartedWhileTheRunsBeforeWorked) {
    struct CountingStarter final : ar::RuntimeStarter {
        LauncherRuntimeStarter inner{{kRunKey}};
        std::mutex mu;
        std::vector<pid_t> pids;
        std::expected<std::unique_ptr<ar::RuntimeProcess>, std::string> start(const ar::RuntimeLaunch& l) override {
            auto p = inner.start(l);
            std::lock_guard g(mu);
            if (p) pids.push_back((*p)->pid());
            return p;
        }
        std::vector<pid_t> started() {
            std::lock_guard g(mu);
            return pids;
        }
    };
    auto alive = [](pid_t pid) { return ::kill(pid, 0) == 0; };
    fake.respond_with([](const Json&) { return FakeAnswer::say({"好的"}); });
    auto counting = std::make_shared<CountingStarter>();
    SuccessiveRunStarts starts;
    auto run = [&](std::size_t following) {
        auto host = tool_host({});
        ar::RunController controller;
        auto r = request(host, std::make_shared<ar::RunEventChannel>(), controller);
        r.starter = counting;
        starts.equip(r, following);
        auto outcome = ar::drive_pi_sidecar_run(std::move(r));
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().text());
        return outcome && outcome->reply == "好的";
    };
    // The processes started ahead are started on threads of their own.
    auto started_soon = [&](std::size_t n) {
        for (int i = 0; i < 500 && counting->started().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return counting->started();
    };

    ASSERT_TRUE(run(2));
    auto pids = started_soon(3);
    ASSERT_EQ(pids.size(), 3u);  // its own, and those of the two runs that follow
    EXPECT_TRUE(alive(pids[1]) && alive(pids[2]));
    ASSERT_TRUE(run(1));
    ASSERT_TRUE(run(0));
    EXPECT_EQ(counting->started().size(), 3u);  // the second and third ran on those
    EXPECT_EQ(fake.requests().size(), 3u);
    starts.end();
    for (pid_t pid : counting->started()) EXPECT_FALSE(alive(pid)) << pid;

    ASSERT_TRUE(run(7));
    pids = started_soon(9);
    ASSERT_EQ(pids.size(), 9u);  // its own and five ahead
    for (std::size_t i = 4; i < 9; ++i) EXPECT_TRUE(alive(pids[i])) << i;
    starts.end();
    for (pid_t pid : counting->started()) EXPECT_FALSE(alive(pid)) << pid;

    // The first run's process started before the run: the run takes it.
    auto first = [&] {
        auto host = tool_host({});
        ar::RunController controller;
        auto r = request(host, std::make_shared<ar::RunEventChannel>(), controller);
        starts.start_first(counting, ar::with_proxy_environment(r.launch, r.proxy_environment));
    };
    first();
    pids = started_soon(10);
    ASSERT_EQ(pids.size(), 10u);
    ASSERT_TRUE(run(0));
    EXPECT_EQ(counting->started().size(), 10u);  // the run started none of its own
    EXPECT_EQ(fake.requests().size(), 5u);
    starts.end();
    EXPECT_FALSE(alive(pids[9]));
    // One that no run takes ends with the runs.
    first();
    pids = started_soon(11);
    ASSERT_EQ(pids.size(), 11u);
    EXPECT_TRUE(alive(pids[10]));
    starts.end();
    EXPECT_FALSE(alive(pids[10]));
}

TEST(HostOutcome, ImagesBecomeContentBlocksAndFieldsCarryOver) {
    agent_tools::HostToolCallOutcome o;
    o.tool_call_id = "c1";
    o.tool_name = "inspect_visual_material";
    o.content = "看图";
    o.effects.push_back(host_tools::ImageBlock{"PNG", "image/png", "abc"});
    o.effects.push_back(host_tools::WrittenDocumentId{});
    o.result_preview = Json{{"k", 1}};
    o.args = Json{{"a", 1}};
    o.credits_used = 3;
    o.kb_hit = true;
    o.success = true;
    o.started_at_ms = 10;
    o.finished_at_ms = 20;
    auto out = loop_outcome(o);
    EXPECT_EQ(out.tool, "inspect_visual_material");
    EXPECT_EQ(out.details, std::optional<Json>(Json{{"k", 1}}));
    EXPECT_EQ(out.arguments, Json({{"a", 1}}));
    ASSERT_EQ(out.content_blocks.size(), 1u);
    EXPECT_EQ(out.content_blocks[0].bytes, std::optional<std::string>("PNG"));
    EXPECT_EQ(out.content_blocks[0].mime_type, "image/png");
    EXPECT_EQ(out.credits_used, 3u);
    EXPECT_TRUE(out.kb_hit && out.success);
    EXPECT_EQ(out.finished_at_ms, 20);
}

TEST(TraceAdapter, ObservedEventsFillTheTurnRecord) {
    std::vector<rt::RuntimeTraceEvent> events;
    ap::PiStartRequest start;
    start.request_id = "req-1";
    start.model = {"deepseek", "deepseek-chat", std::nullopt, std::nullopt};
    auto recorder = std::make_unique<rt::RuntimeTraceRecorder>(start, 8192, "api_key", "credential_broker",
                                                                std::nullopt);
    recorder->sink = [&](const rt::RuntimeTraceEvent& e) { events.push_back(e); };
    RuntimeTraceAdapter trace(std::move(recorder));
    auto activity = [](ar::ActivityItem::What what, bool success = true) {
        ar::PiRunEvent e;
        e.kind = ar::PiRunEvent::Kind::Activity;
        e.activity.what = what;
        e.activity.model_turn = 1;
        if (what == ar::ActivityItem::What::ToolCallFinished) {
            e.tool_result = ar::RunToolResult{};
            e.tool_result->success = success;
        }
        return e;
    };
    ar::PiRunEvent text;
    text.kind = ar::PiRunEvent::Kind::TextDelta;
    text.text = "借款合同";
    trace.observe(activity(ar::ActivityItem::What::TurnStarted));
    trace.observe(text);
    trace.observe(activity(ar::ActivityItem::What::ToolCallStarted));
    trace.observe(activity(ar::ActivityItem::What::ToolCallFinished, false));
    trace.record_turn_finished(1);
    ar::AgentLlmError cancelled = ar::AgentLlmError::cancelled();
    trace.record_unclassified_early_return(cancelled);

    const rt::TraceTurnFinished* turn = nullptr;
    const rt::TraceRequestFinished* finished = nullptr;
    for (const auto& e : events) {
        if (auto* t = std::get_if<rt::TraceTurnFinished>(&e)) turn = t;
        if (auto* f = std::get_if<rt::TraceRequestFinished>(&e)) finished = f;
    }
    ASSERT_TRUE(turn && finished);
    EXPECT_EQ(turn->turn, 1u);
    EXPECT_EQ(turn->output_chars, 4u);
    EXPECT_EQ(turn->tool_calls, 1u);
    EXPECT_EQ(finished->status, "cancelled");
    EXPECT_EQ(finished->tool_failures, 1u);
    EXPECT_EQ(finished->text_chars, 4u);
}

TEST(HostCredentialAudit, ActionsMapOneToOne) {
    struct Case {
        std::string action;
        std::optional<rt::PiCredentialAuditAction> expect;
    };
    const std::vector<Case> cases = {
        {"deliver", rt::PiCredentialAuditAction::deliver},
        {"writeback", rt::PiCredentialAuditAction::writeback},
        {"mark_valid", rt::PiCredentialAuditAction::mark_valid},
        {"auth_writeback", rt::PiCredentialAuditAction::auth_writeback},
        {"lease", std::nullopt},
    };
    for (const auto& c : cases) {
        ar::CredentialAuditEntry e{c.action, "deepseek", "h", 3, 4, "valid", "run-1"};
        auto r = credential_audit_record(e);
        ASSERT_EQ(r.has_value(), c.expect.has_value()) << c.action;
        if (!r) continue;
        EXPECT_EQ(r->action, *c.expect);
        EXPECT_EQ(r->provider_id, "deepseek");
        EXPECT_EQ(r->previous_revision, std::optional<std::int64_t>(3));
        EXPECT_EQ(r->revision, 4);
        EXPECT_EQ(r->run_id, "run-1");
    }
}

TEST(LauncherStarter, AStartFailureIsTheLaunchersText) {
    LauncherRuntimeStarter starter;
    ar::RuntimeLaunch launch;
    launch.program = "/nonexistent/agent-runtime";
    auto p = starter.start(launch);
    ASSERT_FALSE(p);
    EXPECT_FALSE(p.error().empty());
    launch.program = QM_RUNTIME_EXE;
    launch.cwd = "/";
    EXPECT_FALSE(starter.start(launch));
}


TEST(PreparedRun, TheLaunchersRunBecomesTheLoopsRequest) {
    rt::PiRunLaunch launch;
    launch.spec.program = "/opt/quillmark/pi-runtime/agent";
    launch.spec.args = {"--stdio"};
    launch.spec.env = {{"QUILLMARK_RUNTIME_HEARTBEAT_MS", "60000"}};
    launch.spec.clear_env = true;
    launch.runtime_provenance.runtime_version = "1.2.3";
    launch.provider_id = "deepseek";
    launch.model_id = "deepseek-chat";
    launch.thinking_level = "high";
    launch.credential.inline_payload = "{\"kind\":\"local\"}";
    launch.model_limits = rt::PiRunModelLimits{131072, true};
    auto r = pi_run_request_of(launch);
    EXPECT_EQ(r.launch.program, launch.spec.program);
    EXPECT_EQ(r.launch.args, launch.spec.args);
    EXPECT_EQ(r.launch.env, launch.spec.env);
    EXPECT_TRUE(r.launch.clean_environment);
    EXPECT_EQ(r.runtime_provenance.runtime_version, "1.2.3");
    EXPECT_EQ(r.model.provider_id, "deepseek");
    EXPECT_EQ(r.model.model_id, "deepseek-chat");
    EXPECT_EQ(r.model.thinking_level, std::optional<std::string>("high"));
    EXPECT_EQ(r.settings_provider_id, std::optional<std::string>("deepseek"));
    // The model takes images: the start frame says so.
    EXPECT_TRUE(r.accepts_images);
    // The reply's document quotes are graded when it settles.
    EXPECT_EQ(r.reply_quotes.split, &output_gates::split_reply_citations);
    EXPECT_TRUE(r.reply_quotes.compact);
    // Without a stored credential the run carries the launcher's placeholder.
    EXPECT_EQ(r.credential.kind, ar::RunCredential::Kind::Inline);
    EXPECT_EQ(r.credential.inline_payload, launch.credential.inline_payload);
    EXPECT_EQ(r.credential.provider_id, std::optional<std::string>("deepseek"));
    EXPECT_TRUE(r.starter);
    // The prompt, the tools and the channels are the caller's.
    EXPECT_FALSE(r.events || r.controls || r.dispatcher || r.user_message || r.binding);
    // The run writes the runtime trace, naming where its credential came
    // from; it has no live session whose compactions it could commit.
    auto* trace = dynamic_cast<RuntimeTraceAdapter*>(r.trace.get());
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->figures().credential_type, std::nullopt);
    EXPECT_EQ(trace->figures().credential_source, std::optional<std::string>("credential_broker"));
    EXPECT_FALSE(trace->recorder()) << "the recorder is made when the run begins";
    EXPECT_FALSE(r.projection_committer);
}

TEST(PreparedRun, TheEquipmentKeepsWhatTheRunHasAndCommitsOnlyForALiveSession) {
    ar::PiRunRequest plain;
    equip_run_trace_and_committer(plain);
    EXPECT_TRUE(dynamic_cast<RuntimeTraceAdapter*>(plain.trace.get()));
    EXPECT_FALSE(plain.projection_committer);

    ar::PiRunRequest live;
    auto own = std::make_shared<RuntimeTraceAdapter>(RunTraceFigures{"api_key", std::nullopt});
    live.trace = own;
    auto session = std::make_shared<agent_store::LiveProjectionSession>(db::testing::shared_business_database(),
                                                                        agent_store::ProjectionBinding{});
    equip_run_trace_and_committer(live, {{}, session});
    EXPECT_EQ(live.trace, own) << "a trace the run has is kept";
    EXPECT_TRUE(dynamic_cast<StoreProjectionCommitter*>(live.projection_committer.get()));

    // A committer over no session refuses rather than guessing.
    StoreProjectionCommitter none(nullptr);
    auto refused = none.commit_compaction(ar::CompactionCommit{"c-1", "摘要", 1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Pi compaction 缺少 live projection session");
}

TEST(TraceAdapter, ARunBegunFromItsFrameTracesThroughTheWriter) {
    qm::testing::TempDir home;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    {
        RuntimeTraceAdapter trace(RunTraceFigures{"api_key", "credential_broker"});
        ar::PiRunEvent text;
        text.kind = ar::PiRunEvent::Kind::TextDelta;
        text.text = "未开始";
        trace.observe(text);  // before the run begins: nothing to count
        trace.record_turn_finished(1);
        ap::PiStartRequest frame;
        frame.request_id = "req-frame";
        frame.model = {"deepseek", "deepseek-chat", std::string("high"), std::nullopt};
        frame.user_message = "问题";
        trace.begin(frame);
        text.text = "回答";
        trace.observe(text);
        trace.record_request_completed("stop", ap::PiUsage{});
    }
    auto got = base::read_runtime_traces();
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 2u);
    const auto& started = (*got)[0];
    EXPECT_EQ(started["event"], "request_started");
    EXPECT_EQ(started["credential_type"], "api_key");
    EXPECT_EQ(started["thinking_level"], "high");
    EXPECT_EQ(started["user_message_chars"], 2);
    EXPECT_EQ(started["max_tokens"], 0) << "the runtime's own limit";
    EXPECT_EQ((*got)[1]["status"], "completed");
    EXPECT_EQ((*got)[1]["text_chars"], 2) << "only what streamed after the start counts";
}


TEST(PreparedRun, ABrokerTheLaunchOpenedLivesAsLongAsTheRun) {
    std::weak_ptr<credentials::CredentialBroker> watched;
    ar::PiRunRequest r;
    {
        rt::PiRunLaunch launch;
        launch.provider_id = "deepseek";
        launch.model_id = "deepseek-chat";
        launch.owned_broker = std::make_shared<credentials::CredentialBroker>(nullptr, nullptr, nullptr);
        launch.broker = launch.owned_broker.get();
        launch.credential.stored = credentials::CredentialMetadata{};
        watched = launch.owned_broker;
        r = pi_run_request_of(launch);
    }
    // The launch is gone (as when a caller returns the run request alone);
    // the run's vault still holds the broker it reads the credential from.
    EXPECT_EQ(r.credential.kind, ar::RunCredential::Kind::Leased);
    ASSERT_TRUE(r.credential.vault);
    EXPECT_FALSE(watched.expired());
    r.credential.vault.reset();
    EXPECT_TRUE(watched.expired());
}

// The lawyer's own OpenAI-compatible endpoint: the launch a workbench or
// reporter run prepares from the settings becomes a run our runtime can
// start, with the model described to it, the saved key (or none for a
// local endpoint without one) and the endpoint the settings hold.
TEST(PreparedRun, ARunOnTheCustomProviderReachesItsEndpointThroughOurRuntime) {
    qm::testing::TempDir home;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    auto paths = base::resolve_v5_paths();
    ASSERT_TRUE(paths);
    ASSERT_TRUE(settings::load_or_create_v5_settings(*paths, base::AppVariant::Stable));
    const auto saved_options = rt::launcher_options();
    rt::LauncherOptions options;
    options.resource_dir = std::filesystem::path(QM_RUNTIME_EXE).parent_path().parent_path();
    rt::set_launcher_options(options);
    rt::reset_pi_catalog_cache_for_tests();
    auto opened = credentials::open_credential_broker();
    ASSERT_TRUE(opened) << opened.error().text();
    const credentials::CredentialBroker broker = std::move(*opened);

    FakeChatCompletions fake;
    const std::string key = "sk-custom-host-run-0123456789";
    auto run = [&](const std::string& caller_endpoint) -> std::expected<ar::PiRunOutcome, std::string> {
        rt::PiLaunchInput input;
        input.settings.cloud_llm_backend = "custom";
        input.settings.pi_provider_id = "quillmark-custom";
        input.settings.custom_llm_endpoint = fake.base_url();
        input.settings.custom_llm_model = "box-model";
        input.custom_endpoint = caller_endpoint;
        input.broker = broker;
        auto launch = rt::prepare_pi_run_launch(input);
        if (!launch) return std::unexpected("launch: " + launch.error());
        auto r = pi_run_request_of(*launch);
        r.events = std::make_shared<ar::RunEventChannel>();
        ar::RunController controller;
        r.controls = controller.share();
        r.known_secrets = {key};
        r.system_prompt = "你是律师助手";
        r.user_message = "请总结案情";
        r.skills = std::vector<ap::PiFrozenSkill>{};
        r.catalog_id = "test";
        auto outcome = ar::drive_pi_sidecar_run(std::move(r));
        if (!outcome) return std::unexpected(outcome.error().text());
        return std::move(*outcome);
    };

    struct Case {
        const char* name;
        bool key_saved;
        std::string caller_endpoint;  // empty: the caller names none, as the reporter's launch
        std::string authorization;    // empty: none sent
    };
    const std::vector<Case> cases = {
        {"local endpoint, no key", false, fake.base_url(), ""},
        {"saved key", true, fake.base_url(), "Bearer " + key},
        {"saved key, endpoint from the settings", true, "", "Bearer " + key},
    };
    bool saved = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.key_saved && !saved) {
            saved = true;
            credentials::CommandSaveRequest save;
            save.owner_scope = credentials::CredentialOwnerScope::provider("pi.quillmark-custom");
            save.provider_id = "pi.quillmark-custom";
            save.secret = credentials::SecretBytes(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
            auto stored = broker.save_credential_from_command(std::move(save));
            ASSERT_TRUE(stored) << stored.error();
        }
        fake.script(FakeAnswer::say({"案情", "已总结。"}));
        auto outcome = run(c.caller_endpoint);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->reply, "案情已总结。");
        const auto last = fake.requests().back();
        EXPECT_EQ(last.body["model"], "box-model") << last.body.dump();
        EXPECT_EQ(last.has_authorization, !c.authorization.empty());
        EXPECT_EQ(last.authorization, c.authorization);
    }
    // Each run left its trace in the data root: its start, its turn and its
    // completion, with where its credential came from.
    auto traces = base::read_runtime_traces();
    ASSERT_TRUE(traces) << traces.error();
    ASSERT_EQ(traces->size(), 3 * cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& started = (*traces)[3 * i];
        SCOPED_TRACE(started.dump());
        EXPECT_EQ(started["event"], "request_started");
        EXPECT_EQ(started["provider_id"], "quillmark-custom");
        EXPECT_EQ(started["model_id"], "box-model");
        EXPECT_EQ(started["credential_source"], "credential_broker");
        EXPECT_EQ((*traces)[3 * i + 1]["event"], "turn_finished");
        EXPECT_EQ((*traces)[3 * i + 2]["event"], "request_finished");
        EXPECT_EQ((*traces)[3 * i + 2]["status"], "completed");
        EXPECT_EQ((*traces)[3 * i + 2]["request_id"], started["request_id"]);
    }
    // The most recent run (a saved key) comes first, the keyless one last.
    EXPECT_EQ(traces->front()["credential_type"], "api_key");
    EXPECT_TRUE((*traces)[3 * 2]["credential_type"].get<std::string>().starts_with("ref:"));
    const auto file = core::read_file(paths->logs_dir() / base::kRuntimeTraceFileName);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->find(key), std::string::npos) << "the key never reaches the trace";
    rt::set_launcher_options(saved_options);
    rt::reset_pi_catalog_cache_for_tests();
}

// ---------------------------------------------------------------- an equipped production run

// A legal-data tool that costs five credits a call and counts its calls.
class PaidCaseSearch final : public host_tools::HostTool {
public:
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::string name() const override { return "search_cases"; }
    std::string description() const override { return "检索类案"; }
    Json input_schema() const override {
        return Json{{"type", "object"},
                    {"properties", {{"query", {{"type", "string"}}}}},
                    {"required", {"query"}},
                    {"additionalProperties", false}};
    }
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json&,
                                                        const host_tools::ToolCallContext&) const override {
        ++*calls;
        host_tools::ToolOutput out;
        out.content = R"({"cases":["（2023）沪01民终1号"]})";
        out.credits_used = 5;
        return out;
    }
};

// A run the launcher prepared, as production builds it: the launcher's
// request, equipped with delegation and the chat hooks.
class EquippedRun : public ::testing::Test {
protected:
    qm::testing::TempDir files;
    std::shared_ptr<const db::V5Database> database;
    FakeChatCompletions fake;
    core::ManualClock clock{core::SystemTime{std::chrono::seconds{1'760'000'000}}};
    std::shared_ptr<testing::LineKeepingStarter> starter = std::make_shared<testing::LineKeepingStarter>();

    void SetUp() override {
        auto opened = db::testing::copy_business_database(db::testing::fresh_layout(files));
        ASSERT_TRUE(opened) << opened.error().text();
        database = std::make_shared<const db::V5Database>(std::move(*opened));
    }

    ar::PiRunRequest launched_request(std::shared_ptr<ar::RunEventChannel> events,
                                      const ar::RunController& controller) {
        rt::PiRunLaunch launch;
        launch.spec.program = QM_RUNTIME_EXE;
        launch.spec.env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", fake.base_url()},
                           {"QUILLMARK_RUNTIME_RETRY_DELAY_MS", "10"},
                           {"QUILLMARK_RUNTIME_STREAM_IDLE_MS", "20000"},
                           {"QUILLMARK_RUNTIME_HEARTBEAT_MS", "60000"}};
        launch.runtime_provenance = testing::installed_runtime_provenance(QM_RUNTIME_EXE);
        launch.provider_id = "deepseek";
        launch.model_id = "deepseek-chat";
        launch.credential.inline_payload = ap::encode_pi_credential(ap::PiCredentialApiKey{kRunKey, {}});
        auto r = pi_run_request_of(launch);
        starter->inner = r.starter;
        r.starter = starter;
        r.events = std::move(events);
        r.controls = controller.share();
        r.known_secrets = {kRunKey};
        r.system_prompt = "你是律师助手";
        r.user_message = "请检索类案";
        r.skills = std::vector<ap::PiFrozenSkill>{};
        r.catalog_id = "test";
        return r;
    }
};

TEST_F(EquippedRun, TheStartFrameOffersDelegationThatTheStoreAuthorises) {
    fake.script(FakeAnswer::say({"好的"}));
    ar::RunController controller;
    auto r = launched_request(std::make_shared<ar::RunEventChannel>(), controller);
    equip_run_host(r, nullptr, database, settings::Settings{}, clock);
    auto delegation = r.delegation;
    auto outcome = ar::drive_pi_sidecar_run(std::move(r));
    ASSERT_TRUE(outcome) << outcome.error().text();
    auto frame = starter->start_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["delegation_manifest"], (Json{{"max_depth", 1}, {"max_spawns", 8}}));

    // The store answers for the run: it admits children only of a run it
    // holds, and only for the run that asks.
    ASSERT_TRUE(delegation);
    ar::RunIdentity parent{(*frame)["run_id"], (*frame)["session_id"], (*frame)["capability_snapshot_id"], 1, 1};
    ap::msg::DelegationRequest ask;
    ask.request_id = (*frame)["request_id"];
    ask.delegation_id = "d1";
    ask.parent_run_id = parent.run_id;
    ask.agent = "检索助手";
    ask.task = "检索类案";
    ask.requested_capabilities = {"read_case_doc"};
    ask.depth = 1;
    ask.manifest_max_depth = 1;
    auto refused = delegation->authorize_delegation(parent, ask);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "delegation parent not found");
    ask.parent_run_id = core::new_uuid_v4();
    refused = delegation->authorize_delegation(parent, ask);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "delegation request invalid:parent_run_id 与本轮 run 不一致");
}

// The run's own paid calls count against the month: the first fits the
// settings' limit of 8 and is recorded, the second would pass it and the
// credits guard refuses it before the tool runs.
TEST_F(EquippedRun, ALegalDataCallOverTheMonthlyLimitIsRefusedByTheCreditsGuard) {
    fake.script(FakeAnswer::call("call-1", "search_cases", R"({"query":"民间借贷 利息"})"));
    fake.script(FakeAnswer::call("call-2", "search_cases", R"({"query":"借款合同 违约金"})"));
    fake.script(FakeAnswer::say({"只检索到一个类案。"}));
    auto host = std::make_shared<RunToolHost>();
    auto tool = std::make_unique<PaidCaseSearch>();
    auto calls = tool->calls;
    host->tools.push_back(std::move(tool));
    host->context.database = database;
    settings::Settings in_force;
    in_force.yuandian_monthly_credit_limit = 8;
    ar::RunController controller;
    auto r = launched_request(std::make_shared<ar::RunEventChannel>(), controller);
    equip_run_host(r, host, database, in_force, clock);
    auto outcome = ar::drive_pi_sidecar_run(std::move(r));
    ASSERT_TRUE(outcome) << outcome.error().text();

    const std::string refusal =
        "本月元典积分余额不足以执行本工具(剩余 3,预计最多 5 分,月度上限 8)。请先用本地 KB 工具(search_local_kb / "
        "read_kb_file)；如需调整月度上限，到「设置 → 外部服务 → 元典积分」改。";
    ASSERT_EQ(outcome->tool_results.size(), 2u);
    EXPECT_TRUE(outcome->tool_results[0].success);
    EXPECT_FALSE(outcome->tool_results[1].success);
    EXPECT_EQ(outcome->tool_results[1].error_message, std::optional<std::string>(refusal));
    EXPECT_EQ(*calls, 1);
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(testing::tool_results_carry(requests[2].body, refusal)) << requests[2].body.dump();

    // One record for the one paid call, in the month the run began.
    auto month = db::read_credits_month(*database, db::current_year_month(clock));
    ASSERT_TRUE(month && *month);
    EXPECT_EQ((*month)->credits_used, 5);
    EXPECT_EQ((*month)->api_calls, 1);
    // The run's tally: the paid call, and the run's tokens at its end.
    const auto stats = host->hook_context.stats->snapshot();
    EXPECT_EQ(stats.successful_calls, 1u);
    EXPECT_EQ(stats.paid_calls, 1u);
    EXPECT_EQ(stats.credits_used, 5u);
    EXPECT_EQ(stats.input_tokens, outcome->prompt_tokens);
    EXPECT_EQ(stats.output_tokens, outcome->completion_tokens);
    EXPECT_GT(stats.input_tokens, 0u);
    EXPECT_DOUBLE_EQ(stats.estimated_cost, static_cast<double>(outcome->completion_tokens) * 0.000004 +
                                               static_cast<double>(outcome->prompt_tokens) * 0.000001);
    // The outcome of the equipped run carries that same tally.
    ASSERT_TRUE(outcome->hook_stats);
    EXPECT_EQ(*outcome->hook_stats, (ar::RunHookStats{stats.input_tokens, stats.output_tokens, stats.estimated_cost,
                                                       stats.successful_calls, stats.kb_hits, stats.paid_calls,
                                                       stats.credits_used}));
}

}  // namespace
}  // namespace qm::agent_host
