// The run loop driven through our runtime process against the fake model,
// through a scripted stand-in process for the timers and protocol faults,
// and its rules one by one.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "models/agent_protocol/agent_protocol.h"
#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/message_codec.h"
#include "models/agent_protocol/messages.h"
#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/request_checks.h"
#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/runtime_records.h"
#include "agent/agent_run/agent_run.h"
#include "agent/agent_run/ask_user_cards.h"
#include "agent/agent_run/controls.h"
#include "agent/agent_run/credential_vault.h"
#include "agent/agent_run/events.h"
#include "agent/agent_run/failure_texts.h"
#include "agent/agent_run/guards.h"
#include "agent/agent_run/host_tool_calls.h"
#include "agent/agent_run/liveness.h"
#include "agent/agent_run/run_loop.h"
#include "agent/agent_run/steering.h"
#include "agent/agent_run/store_ports.h"
#include "agent/agent_run/tool_arguments.h"
#include "agent/agent_run/tool_results.h"
#include "agent/agent_run/trace.h"
#include "agent/agent_run/run_test_support.h"
#include "foundation/base/paths.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/credentials/credential_broker.h"
#include "fakes/chat_completions_fake.h"

namespace qm::agent_run {
namespace {

using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;
using namespace std::chrono_literals;
// The provider key of the real runs. It is handed over inline and listed as a known secret, so
// tests can look for it in the authorization header and check that it is absent from error texts.
constexpr const char* kKey = "sk-run-loop-secret-0123456789";

// Reads the release record that lies beside the runtime executable. An unreadable or invalid
// record is noted as a test failure and an empty value is returned: EXPECT is used because ASSERT
// returns without a value and so does not compile in a function with a result.
ap::ExactRuntimeProvenance installed_provenance() {
    std::ifstream in(std::filesystem::path(QM_RUNTIME_EXE).parent_path() / "runtime-release.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto p = ap::parse_exact_runtime_provenance(ss.str());
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return p ? *p : ap::ExactRuntimeProvenance{};
}

// A dispatcher of a few tools whose answers a test sets.
class FakeDispatcher final : public HostToolDispatcher {
 public:
    // When set, it decides the outcome of a dispatched call; when empty, each call succeeds with
    // {"ok":true}. It runs after the call has been noted in `calls`.
    std::function<HostToolCallOutcome(std::string_view tool, const Json& args)> answer;
    // Names of the calls that were really dispatched, in order. A call refused earlier by the loop
    // leaves no entry, which is how tests tell a refusal from a failed call.
    std::vector<std::string> calls;
    std::mutex mu;
    // Any name but "unknown_tool" counts as known, so a test can invent tools freely.
    bool has_tool(std::string_view name) const override { return name != "unknown_tool"; }
    std::optional<std::string> activity_label(std::string_view tool, const Json&) const override {
        return "正在调用 " + std::string(tool);
    }
    // An argument object with the key "bad" is refused whatever the tool. The text is what a test
    // later looks for in the model's next request.
    std::optional<std::string> validate_arguments(std::string_view, const Json& args) const override {
        if (args.contains("bad")) return std::string("/bad: 不允许的参数");
        return std::nullopt;
    }
    HostToolCallOutcome dispatch(const core::CancelToken& cancel, std::string_view, std::string_view tool,
                                 const Json& args) override {
        {
            // The lock covers just the append. Its scope closes before the wait below, so a slow
            // call does not hold it for half a minute.
            std::lock_guard<std::mutex> g(mu);
            calls.emplace_back(tool);
        }
        // Long enough to be cancelled in the middle. The cancel token goes into the wait; the test
        // that cancels expects the whole run to end within 15 s, half of this sleep.
        if (tool == "slow_tool") core::sleep_for(30s, cancel);
        if (answer) return answer(tool, args);
        HostToolCallOutcome o;
        o.content = R"({"ok":true})";
        o.success = true;
        return o;
    }
    // Said by every call before it answers.
    std::vector<std::string> status_lines;
    // Reports the scripted status lines and then answers through dispatch, so a test sees progress
    // strictly before the call's end. The reporter may be empty and is checked before each line.
    HostToolCallOutcome dispatch_reporting(const core::CancelToken& cancel, std::string_view id, std::string_view tool,
                                           const Json& args, const ToolProgressReporter& progress) override {
        for (const auto& line : status_lines)
            if (progress) progress(line);
        return dispatch(cancel, id, tool, args);
    }
};

// Builds a failed outcome as a tool would return it: the message stands both in the content the
// model reads and in error_message. The content has to be made first, because the message is moved
// from at the end.
HostToolCallOutcome failed(std::string code, std::string message) {
    HostToolCallOutcome o;
    o.content = core::to_json_text(Json{{"error", message}});
    o.error_code = std::move(code);
    o.error_message = std::move(message);
    return o;
}

// Keeps what the loop reports to the trace so tests can check it afterwards: failures with code
// and stop reason, the stop reasons of completed requests, and a count of unclassified early
// returns.
class RecordingTrace final : public RunTraceRecorder {
 public:
    std::vector<RunFailureRecord> failures;
    std::vector<std::string> completed;
    int unclassified = 0;
    void record_run_failure(const RunFailureRecord& r) override { failures.push_back(r); }
    void record_request_completed(std::string_view stop, const ap::PiUsage&) override { completed.emplace_back(stop); }
    void record_unclassified_early_return(const AgentLlmError&) override { ++unclassified; }
};

// The schema accepts any object and names no properties, so argument refusals in these tests come
// from the dispatcher's own check or the loop's rules, not from the schema.
ap::PiToolDefinition tool_def(std::string name) {
    return {std::move(name), "测试工具",
            ap::SortedJson{Json{{"type", "object"}, {"properties", Json::object()}}}, false};
}

// One run through the real runtime executable against the fake model. The request shares the
// starter, dispatcher, trace and event channel with this object, so a test can still inspect them
// after the request has been moved into the loop.
struct RealRun {
    FakeChatCompletions fake;
    std::shared_ptr<testing::ChildRuntimeStarter> starter = std::make_shared<testing::ChildRuntimeStarter>();
    std::shared_ptr<FakeDispatcher> dispatcher = std::make_shared<FakeDispatcher>();
    std::shared_ptr<RecordingTrace> trace = std::make_shared<RecordingTrace>();
    std::shared_ptr<RunEventChannel> events = std::make_shared<RunEventChannel>();
    RunController controller;

    PiRunRequest request(std::vector<std::string> tools = {}) {
        PiRunRequest r;
        r.events = events;
        r.controls = controller.share();
        r.runtime_provenance = installed_provenance();
        r.credential.kind = RunCredential::Kind::Inline;
        r.credential.provider_id = "deepseek";
        // The key travels in the request itself; the vault test below replaces this with a lease
        // and clears the payload.
        r.credential.inline_payload = ap::encode_pi_credential(ap::PiCredentialApiKey{kKey, {}});
        r.known_secrets = {kKey};
        r.launch.program = QM_RUNTIME_EXE;
        // Points the runtime's provider at the fake model and cuts the retry delay to 10 ms so a
        // retried request does not slow the test. The heartbeat interval of 60000 ms lies far
        // above the 600 ms silence window one test sets.
        r.launch.env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", fake.base_url()},
                        {"QUILLMARK_RUNTIME_RETRY_DELAY_MS", "10"},
                        {"QUILLMARK_RUNTIME_STREAM_IDLE_MS", "20000"},
                        {"QUILLMARK_RUNTIME_HEARTBEAT_MS", "60000"},
                        {"QUILLMARK_RUNTIME_PARENT_PID", std::to_string(::getpid())}};
        r.starter = starter;
        r.system_prompt = "你是律师助手";
        r.user_message = "请总结案情";
        // An empty list, not an absent one: a request whose skills were never resolved is refused
        // before the process starts.
        r.skills = std::vector<ap::PiFrozenSkill>{};
        r.model = {"deepseek", "deepseek-chat", std::nullopt, std::nullopt};
        r.catalog_id = "test";
        // With no names given the model is offered no tools.
        for (auto& t : tools) r.tools.push_back(tool_def(t));
        r.dispatcher = dispatcher;
        r.trace = trace;
        return r;
    }
    // Takes what is queued without waiting, so it belongs after the run has returned. Events are
    // removed as they are read: a second call would give just what arrived since, and a thread
    // that read the channel during the run has already consumed its share.
    std::vector<PiRunEvent> drain() {
        std::vector<PiRunEvent> out;
        while (auto e = events->try_recv()) out.push_back(std::move(*e));
        return out;
    }
};

// ---------------------------------------------------------------- through our runtime

TEST(RunLoopWithRuntime, ACallsStatusLinesComeBetweenItsStartAndItsEnd) {
    RealRun t;
    t.fake.script(FakeAnswer::call("call-7", "adversarial_review", "{}"));
    t.fake.script(FakeAnswer::say({"好"}));
    // The two lines the dispatcher reports while the call runs; they must come out as progress
    // events with their text unchanged.
    t.dispatcher->status_lines = {"准备审查进程…", "审查中 · 正在阅读材料"};
    auto r = drive_pi_sidecar_run(t.request({"adversarial_review"}));
    ASSERT_TRUE(r) << r.error().text();
    std::vector<std::string> seen;
    for (const auto& e : t.drain()) {
        if (e.kind != PiRunEvent::Kind::Activity) continue;
        const auto& a = e.activity;
        if (a.what == ActivityItem::What::ToolCallStarted) seen.push_back("start");
        if (a.what == ActivityItem::What::ToolCallFinished) seen.push_back("end");
        if (a.what == ActivityItem::What::ToolCallProgress) {
            // A progress event carries the model's own call id and tool name, which lets a caller
            // attach the line to the right card when several calls are shown.
            EXPECT_EQ(a.host_call_id, "call-7");
            EXPECT_EQ(a.tool, "adversarial_review");
            seen.push_back(a.label.value_or("?"));
        }
    }
    // Order is the point here: start, both lines as scripted, then end. A line delivered after the
    // end, or before the start, changes this list.
    EXPECT_EQ(seen, (std::vector<std::string>{"start", "准备审查进程…", "审查中 · 正在阅读材料", "end"}));
}

// The plain good path: one tool call, then a streamed reply. It checks the outcome, the trace,
// what the model was sent and the event stream of the same run.
TEST(RunLoopWithRuntime, ToolCallsStreamAndSettle) {
    RealRun t;
    t.fake.script(FakeAnswer::call("call-1", "read_case_doc", R"({"doc":"起诉状"})"));
    // The reply comes in two pieces, so the text has to be joined both in the outcome and from the
    // delta events.
    FakeAnswer a = FakeAnswer::say({"本案", "是借款纠纷。"});
    a.reasoning = {"先看材料"};
    t.fake.script(a);
    t.dispatcher->answer = [](std::string_view, const Json& args) {
        HostToolCallOutcome o;
        // The answer repeats the argument it was given and adds a text of its own; that text is
        // what the second model request must contain.
        o.content = core::to_json_text(Json{{"text", "借款合同"}, {"doc", args.value("doc", "")}});
        o.success = true;
        o.credits_used = 2;
        return o;
    };
    auto r = drive_pi_sidecar_run(t.request({"read_case_doc"}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->reply, "本案是借款纠纷。");
    EXPECT_EQ(r->model_id, "deepseek-chat");
    // One turn for the tool call and one for the reply.
    EXPECT_EQ(r->model_turns, 2u);
    ASSERT_EQ(r->tool_results.size(), 1u);
    EXPECT_TRUE(r->tool_results[0].success);
    EXPECT_EQ(r->tool_results[0].host_call_id, "call-1");
    // The outcome keeps the arguments as parsed JSON, equal to what the model sent.
    EXPECT_EQ(r->tool_results[0].arguments, Json({{"doc", "起诉状"}}));
    EXPECT_EQ(r->tool_results[0].credits_used, 2u);
    EXPECT_GT(r->prompt_tokens, 0u);
    // Although the model was asked twice, the trace is told of one completed request, with the
    // final stop reason.
    EXPECT_EQ(t.trace->completed, std::vector<std::string>{"stop"});
    EXPECT_TRUE(t.trace->failures.empty());
    // The model read the host's answer.
    auto reqs = t.fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The second request is the one sent after the tool result, so the dispatcher's text must be
    // in it.
    EXPECT_NE(reqs[1].body.dump().find("借款合同"), std::string::npos);
    EXPECT_EQ(reqs[0].authorization, std::string("Bearer ") + kKey);

    auto events = t.drain();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, PiRunEvent::Kind::Activity);
    EXPECT_EQ(events.front().activity.what, ActivityItem::What::RunStarted);
    // Activities are numbered from 1. Starting last_seq at 0 lets the loop below demand a strict
    // increase from the first activity on.
    EXPECT_EQ(events.front().activity.sequence, 1u);
    std::string text;
    std::uint32_t last_seq = 0;
    bool label_seen = false, usage_seen = false;
    for (const auto& e : events) {
        if (e.kind == PiRunEvent::Kind::TextDelta) text += e.text;
        if (e.kind == PiRunEvent::Kind::Usage) usage_seen = true;
        if (e.kind != PiRunEvent::Kind::Activity) continue;
        EXPECT_GT(e.activity.sequence, last_seq);
        last_seq = e.activity.sequence;
        // The label shown for the call is the one the dispatcher made from the tool's name.
        if (e.activity.what == ActivityItem::What::ToolCallStarted)
            label_seen = e.activity.label == std::optional<std::string>("正在调用 read_case_doc");
    }
    EXPECT_EQ(text, "本案是借款纠纷。");
    EXPECT_TRUE(label_seen);
    EXPECT_TRUE(usage_seen);
}

TEST(RunLoopWithRuntime, RepeatedIdenticalCallsBlowTheFuse) {
    RealRun t;
    // Keys in another order are the same call.
    t.fake.script(FakeAnswer::call("c1", "read_case_doc", R"({"a":1,"b":2})"));
    // Same arguments as c1 with the keys swapped. Were the texts compared instead of the values,
    // this would start a new count and c4 would be the third identical call, not the fourth.
    t.fake.script(FakeAnswer::call("c2", "read_case_doc", R"({"b":2,"a":1})"));
    t.fake.script(FakeAnswer::call("c3", "read_case_doc", R"({"a":1,"b":2})"));
    t.fake.script(FakeAnswer::call("c4", "read_case_doc", R"({"a":1,"b":2})"));
    t.fake.script(FakeAnswer::say({"不应到达"}));
    // Four scripted calls against a limit of three: c1 to c3 are dispatched and c4 trips the fuse,
    // so the closing reply in the script is not reached.
    auto r = drive_pi_sidecar_run(t.request({"read_case_doc"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AgentLlmError::Kind::Incomplete);
    EXPECT_EQ(r.error().message,
              "Pi 主路径重复调用保护已停止本轮：工具 read_case_doc 以相同参数连续调用超过可调上限（max=3）");
    EXPECT_EQ(t.dispatcher->calls.size(), 3u);  // the fourth never ran
    ASSERT_EQ(t.trace->failures.size(), 1u);
    EXPECT_EQ(t.trace->failures[0].code, "repeated_tool_fuse");
    EXPECT_EQ(t.trace->failures[0].stop_reason, "fuse");
}

// The page number differs from call to call, so the repeated-call fuse cannot be what ends this
// run. What the calls share is the tool and the error code, and that is what the failure fuse
// counts over turns.
TEST(RunLoopWithRuntime, ConsecutiveFailuresOverTurnsBlowTheFuseWithoutAnAnswer) {
    RealRun t;
    for (int i = 0; i < 3; ++i)
        t.fake.script(FakeAnswer::call("c" + std::to_string(i), "list_case_docs",
                                       R"({"page":)" + std::to_string(i) + "}"));
    t.fake.script(FakeAnswer::say({"不应到达"}));
    t.dispatcher->answer = [](std::string_view, const Json&) { return failed("database_error", "数据库忙"); };
    auto r = drive_pi_sidecar_run(t.request({"list_case_docs"}));
    ASSERT_FALSE(r);
    // The text names the count, the tool, the code and the reason of the first failure, not of the
    // last.
    EXPECT_EQ(r.error().message,
              "同一工具连续失败 3 次，已终止：tool=list_case_docs reason_code=database_error；首次原因：数据库忙");
    ASSERT_EQ(t.trace->failures.size(), 1u);
    EXPECT_EQ(t.trace->failures[0].code, "tool_failure_fuse");
    // Only the first two failures reached the model.
    EXPECT_EQ(t.fake.requests().size(), 3u);
}

// Three ways a call can go: done, refused by the loop's own rule, refused by the argument check.
// The last two come back to the model as failed results, and the run still settles with a reply.
TEST(RunLoopWithRuntime, RefusalsReachTheModelAndTheRunGoesOn) {
    RealRun t;
    t.fake.script(FakeAnswer::call("c1", "verify_legal_citations", R"({"x":1})"));
    // The arguments differ from c1, so this is not a repeated identical call. It is refused
    // because this tool may run once per run.
    t.fake.script(FakeAnswer::call("c2", "verify_legal_citations", R"({"x":2})"));
    t.fake.script(FakeAnswer::call("c3", "read_case_doc", R"({"bad":true})"));
    t.fake.script(FakeAnswer::say({"好的"}));
    auto r = drive_pi_sidecar_run(t.request({"verify_legal_citations", "read_case_doc"}));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->tool_results.size(), 3u);
    EXPECT_TRUE(r->tool_results[0].success);
    EXPECT_FALSE(r->tool_results[1].success);
    EXPECT_EQ(r->tool_results[1].error_message,
              "元典幻觉核验每轮最多调用一次；首次结果无论成功、失败或超时都不得自动重复扣费。");
    EXPECT_EQ(r->tool_results[2].error_message, "/bad: 不允许的参数");
    // Just c1 was dispatched; c2 and c3 were answered without the dispatcher doing any work.
    EXPECT_EQ(t.dispatcher->calls.size(), 1u);
    auto reqs = t.fake.requests();
    // The last request is the one after c3, so the reason of the refusal must be readable in it.
    EXPECT_NE(reqs.back().body.dump().find("不允许的参数"), std::string::npos);
}

// A failing source is closed for the rest of the run while the run goes on. c1 finds nothing, c2
// and c3 fail in passing, c4 is refused unsent, and web_fetch, another source, still works. The
// exa_ tools count as one source although their names differ.
TEST(RunLoopWithRuntime, AWebSourceThatKeepsFailingIsStoppedForTheRestOfTheRun) {
    RealRun t;
    t.fake.script(FakeAnswer::call("c1", "exa_search", R"({"query":"违约金 调整"})"));
    t.fake.script(FakeAnswer::call("c2", "exa_contents", R"({"url":"https://a.cn/1"})"));
    t.fake.script(FakeAnswer::call("c3", "exa_search", R"({"query":"定金 罚则"})"));
    t.fake.script(FakeAnswer::call("c4", "exa_find_similar", R"({"url":"https://a.cn/2"})"));
    t.fake.script(FakeAnswer::call("c5", "web_fetch", R"({"url":"https://a.cn/3"})"));
    t.fake.script(FakeAnswer::say({"已根据现有材料作答"}));
    // The answers the connector road gives for Exa: nothing found once, then
    // the service failing twice.
    int exa_calls = 0;
    // The counter covers the exa_ tools together, whichever of them is called, so it equals the
    // number of calls that got through to that source.
    t.dispatcher->answer = [&](std::string_view tool, const Json&) {
        if (tool == "web_fetch") {
            HostToolCallOutcome o;
            o.content = R"({"content":"正文"})";
            o.success = true;
            return o;
        }
        if (++exa_calls == 1)
            return failed("connector_no_results", "这次没有搜到可用结果；可以换个关键词再搜，或换别的来源。");
        return failed("connector_transient_failure", "联网服务本次请求失败（状态异常），可稍后重试一次或换其他来源。");
    };
    auto r = drive_pi_sidecar_run(t.request({"exa_search", "exa_contents", "exa_find_similar", "web_fetch"}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->reply, "已根据现有材料作答");
    ASSERT_EQ(r->tool_results.size(), 5u);
    // The third failure stopped the source and says so.
    EXPECT_EQ(r->tool_results[2].error_message,
              "联网服务本次请求失败（状态异常），可稍后重试一次或换其他来源。 该来源本轮已停止，不要再调用。");
    // c4 gets a text of its own. It was not dispatched, so there is no service answer to extend as
    // there was for c3.
    EXPECT_EQ(r->tool_results[3].error_message, "该联网来源本轮多次失败，已停止；请改用其他来源或基于已有材料收尾。");
    EXPECT_TRUE(r->tool_results[4].success) << "another source still works";
    // No fourth request reached Exa.
    EXPECT_EQ(exa_calls, 3);
    EXPECT_EQ(t.dispatcher->calls,
              (std::vector<std::string>{"exa_search", "exa_contents", "exa_search", "web_fetch"}));
    // Closing a source is not a failed run: the trace records no failure.
    EXPECT_TRUE(t.trace->failures.empty());
}

TEST(RunLoopWithRuntime, ExplicitTurnLimitStopsTheSecondTurn) {
    RealRun t;
    t.fake.script(FakeAnswer::call("c1", "read_case_doc", R"({"a":1})"));
    t.fake.script(FakeAnswer::say({"不应到达"}));
    auto req = t.request({"read_case_doc"});
    // With a limit of one, the tool call belongs to the permitted turn and the turn that would
    // read its result trips the fuse.
    req.explicit_turn_limit = 1;
    auto r = drive_pi_sidecar_run(std::move(req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Pi 主路径稳定性保险丝已停止本轮：模型轮次超过可调上限（max=1）");
    EXPECT_EQ(t.trace->failures.at(0).code, "turn_limit_fuse");
}

// A budgeted run whose model keeps re-reading one material: the steering
// sees each read inside its turn, sends the wrap-up after eight idle turns
// and stops the run after four more.
TEST(RunLoopWithRuntime, ARunThatKeepsReReadingIsStoppedAsAnIdleSpin) {
    // Counted in turns: the first read is progress, turns 2 to 9 are the eight idle ones, the
    // wrap-up goes out after turn 9, and turns 10 to 13 are the four more that end the run. That
    // makes the thirteen dispatched calls checked below.
    RealRun t;
    // Two spellings of the same whole read, in turn, so no two calls in a
    // row are identical.
    for (int i = 0; i < 13; ++i)
        t.fake.script(FakeAnswer::call("c" + std::to_string(i), "read_case_doc",
                                       i % 2 ? R"({"doc_id":"起诉状","offset":0})" : R"({"doc_id":"起诉状"})"));
    t.fake.script(FakeAnswer::say({"不应到达"}));
    // The result is the same text each time and names the same document, so after the first read
    // no call brings anything new.
    t.dispatcher->answer = [](std::string_view, const Json&) {
        HostToolCallOutcome o;
        o.content = R"({"doc_id":"起诉状","content":"原告诉称被告拖欠借款。"})";
        o.success = true;
        return o;
    };
    auto req = t.request({"read_case_doc"});
    // A turn limit is what puts the run under a budget here; 64 is far above the thirteen turns
    // played, so the turn-limit fuse stays out of the way.
    req.explicit_turn_limit = 64;
    auto r = drive_pi_sidecar_run(std::move(req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AgentLlmError::Kind::Incomplete);
    EXPECT_EQ(r.error().message, "模型反复检索未写出报告");
    ASSERT_EQ(t.trace->failures.size(), 1u);
    EXPECT_EQ(t.trace->failures[0].code, "overview_idle_spin");
    EXPECT_EQ(t.trace->failures[0].stop_reason, "fuse");
    EXPECT_EQ(t.dispatcher->calls.size(), 13u);
    // The wrap-up reached the model only after the ninth turn.
    auto reqs = t.fake.requests();
    ASSERT_GE(reqs.size(), 13u);
    const std::string wrap_up = "材料已读完，停止检索";
    // reqs[8] is the ninth request, made before the ninth turn was judged. By reqs[12], the
    // thirteenth, the instruction must have become part of the conversation.
    EXPECT_EQ(reqs[8].body.dump().find(wrap_up), std::string::npos);
    EXPECT_NE(reqs[12].body.dump().find(wrap_up), std::string::npos);
}

// A run of eight turns that reads two materials and is then told to finish
// because the budget runs out. With its report written, four idle turns
// after the instruction stop it for the board data it never submitted;
// without a report they do not, and the turn limit ends it.
TEST(RunLoopWithRuntime, AWrapUpForTheBudgetFailsTheRunOnlyOnceTheReportIsWritten) {
    // With a limit of eight the instruction is due after turn 2, when six turns remain. With the
    // report written, turns 3 to 6 are idle and the run stops after six calls. Without it, eight
    // turns run their calls and the start of the ninth trips the turn limit.
    struct Case {
        const char* name;
        bool report_first;
        std::string wrap_up;  // the instruction the model is sent
        std::string code, message;
        std::size_t tool_calls;
    };
    // Both rows share the limit and nearly the whole script. The first call differs, and with it
    // the instruction sent, the failure code and the number of calls that run.
    const std::vector<Case> cases = {
        {"report written", true, "报告已写好，现在调用 submit_case_overview_projection 提交看板数据，然后结束",
         "runtime_guard", "报告已写出，但看板数据没有提交完成", 6},
        {"no report", false, "材料已读完，停止检索", "turn_limit_fuse",
         "Pi 主路径稳定性保险丝已停止本轮：模型轮次超过可调上限（max=8）", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RealRun t;
        if (c.report_first) {
            // A successful report write is what makes the steering treat the report as present; a
            // failed one would not count.
            t.fake.script(FakeAnswer::call("w", "write_case_overview_report", R"({"markdown":"# 案件概览"})"));
        } else {
            t.fake.script(FakeAnswer::call("r0", "read_case_doc", R"({"doc_id":"借款合同"})"));
        }
        t.fake.script(FakeAnswer::call("r1", "read_case_doc", R"({"doc_id":"起诉状"})"));
        // Then the same whole read again and again, in two spellings so no
        // two calls in a row are the same call.
        for (int i = 2; i < 10; ++i)
            t.fake.script(FakeAnswer::call("r" + std::to_string(i), "read_case_doc",
                                           i % 2 ? R"({"doc_id":"起诉状"})" : R"({"doc_id":"起诉状","offset":0})"));
        t.fake.script(FakeAnswer::say({"不应到达"}));
        t.dispatcher->answer = [](std::string_view tool, const Json& args) {
            HostToolCallOutcome o;
            o.success = true;
            // A read echoes the requested document id, so the steering can tell the second
            // material from the first by argument or by result.
            o.content = tool == "write_case_overview_report"
                            ? std::string(R"({"ok":true})")
                            : core::to_json_text(Json{{"doc_id", args.value("doc_id", "")}, {"content", "原告诉称被告拖欠借款。"}});
            return o;
        };
        auto req = t.request({"read_case_doc", "write_case_overview_report", "submit_case_overview_projection"});
        req.explicit_turn_limit = 8;
        auto r = drive_pi_sidecar_run(std::move(req));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, AgentLlmError::Kind::Incomplete);
        EXPECT_EQ(r.error().message, c.message);
        ASSERT_EQ(t.trace->failures.size(), 1u);
        EXPECT_EQ(t.trace->failures[0].code, c.code);
        EXPECT_EQ(t.trace->failures[0].stop_reason, "fuse");
        EXPECT_EQ(t.dispatcher->calls.size(), c.tool_calls);
        // The instruction went out after the second turn, once, and reached
        // the model before the run ended.
        auto reqs = t.fake.requests();
        ASSERT_GE(reqs.size(), c.tool_calls);
        // The second request is made before the second turn is judged, so the instruction cannot
        // be in it yet.
        EXPECT_EQ(reqs[1].body.dump().find(c.wrap_up), std::string::npos);
        const std::string last = reqs[c.tool_calls - 1].body.dump();
        ASSERT_NE(last.find(c.wrap_up), std::string::npos);
        // Searching again from one position past the first hit shows that the instruction stands
        // in the conversation once, though the run stayed near its budget for several more turns.
        EXPECT_EQ(last.find(c.wrap_up, last.find(c.wrap_up) + 1), std::string::npos);
    }
}

TEST(RunLoopWithRuntime, KilledRuntimeEndsTheRunAsAnUnexpectedExit) {
    RealRun t;
    FakeAnswer a = FakeAnswer::say({"第一段", "第二段"});
    // The fake sends the first piece and then pauses for 20 s, which leaves the run in the middle
    // of its reply when the kill arrives.
    a.stall_after = 1;
    a.stall_for = 20s;
    t.fake.script(a);
    auto req = t.request();
    auto starter = t.starter;
    auto events = t.events;
    std::thread killer([&] {
        // Kill as soon as the first piece has streamed.
        for (;;) {
            // The deadline keeps the thread from waiting for ever: if no text arrives in 30 s,
            // recv gives nothing, the thread ends and the join below returns.
            auto e = events->recv(core::CancelToken::never(), std::chrono::steady_clock::now() + 30s);
            if (!e) return;
            // Waiting for the first delta makes the case certain: some output has been seen, so
            // the error must speak of an exit after partial output.
            if (e->kind == PiRunEvent::Kind::TextDelta) {
                ::kill(starter->last_pid, SIGKILL);
                return;
            }
        }
    });
    const auto began = std::chrono::steady_clock::now();
    auto r = drive_pi_sidecar_run(std::move(req));
    // Joined before the first ASSERT. A failing ASSERT leaves the test at once, and destroying a
    // std::thread that is still joinable terminates the program.
    killer.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AgentLlmError::Kind::Incomplete);
    EXPECT_EQ(r.error().message, "Pi Sidecar 在已有部分输出后意外退出（未取得退出码）");
    EXPECT_FALSE(r.error().runtime_exited);  // no exit code: not told as a dead runtime
    // Less than the fake's 20 s pause, so the run ended because of the killed process and did not
    // wait for the model to go on.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    ASSERT_EQ(t.trace->failures.size(), 1u);
    EXPECT_EQ(t.trace->failures[0].code, "process_exit");
}

// A process that is suspended still exists and keeps its pipes open, so the loop sees neither an
// end of file nor an exit. Silence is the one sign left, and the inactivity window has to act on
// it.
TEST(RunLoopWithRuntime, StalledRuntimeIsStoppedByTheInactivityWindow) {
    RealRun t;
    FakeAnswer a = FakeAnswer::say({"第一段", "第二段"});
    a.stall_after = 1;
    a.stall_for = 20s;
    t.fake.script(a);
    auto req = t.request();
    RunGuardLimits limits;
    // Short enough for a test, and the other windows keep their defaults so that none of them can
    // fire first.
    limits.inactivity_timeout = 600ms;
    req.limits_override = limits;
    auto starter = t.starter;
    auto events = t.events;
    std::thread stopper([&] {
        for (;;) {
            auto e = events->recv(core::CancelToken::never(), std::chrono::steady_clock::now() + 30s);
            if (!e) return;
            if (e->kind == PiRunEvent::Kind::TextDelta) {
                ::kill(starter->last_pid, SIGSTOP);  // a runtime that no longer says anything
                return;
            }
        }
    });
    auto r = drive_pi_sidecar_run(std::move(req));
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AgentLlmError::Kind::Incomplete);
    // The sentence is expected to name 900 seconds under the 600 ms override as well; the text
    // does not follow the limit that was set.
    EXPECT_EQ(r.error().message, "Ru Zezaduv 连续 900 秒没有任何活性事件");
    EXPECT_EQ(t.trace->failures.at(0).code, "timeout");
}

TEST(RunLoopWithRuntime, CancelDuringAToolCallStopsTheRuntime) {
    RealRun t;
    t.fake.script(FakeAnswer::call("c1", "slow_tool", R"({})"));
    t.fake.script(FakeAnswer::say({"不应到达"}));
    auto req = t.request({"slow_tool"});
    auto events = t.events;
    auto controls = t.controller.share();
    // Cancels from another thread once the call has been announced, so the dispatcher is inside or
    // about to enter its 30 s wait. That tests a cancel that has to reach the tool, not just the
    // loop between two lines.
    std::thread canceller([&] {
        for (;;) {
            auto e = events->recv(core::CancelToken::never(), std::chrono::steady_clock::now() + 30s);
            if (!e) return;
            if (e->kind == PiRunEvent::Kind::Activity && e->activity.what == ActivityItem::What::ToolCallStarted) {
                controls->cancel();
                return;
            }
        }
    });
    const auto began = std::chrono::steady_clock::now();
    auto r = drive_pi_sidecar_run(std::move(req));
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AgentLlmError::Kind::Cancelled);
    EXPECT_EQ(r.error().text(), "用户取消");
    // Half the tool's sleep: passing this bound means the tool call did not run its full time.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    EXPECT_EQ(t.trace->failures.at(0).code, "cancelled");
}

// An HTTP error from the provider has to arrive as a rejection with its status, not as a broken
// stream. The error's text is also checked not to repeat the key that was sent.
TEST(RunLoopWithRuntime, ProviderRejectionBecomesProviderRejected) {
    RealRun t;
    t.fake.script(FakeAnswer::error(401, "invalid_api_key"));
    auto r = drive_pi_sidecar_run(t.request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AgentLlmError::Kind::ProviderRejected);
    EXPECT_EQ(r.error().status, 401);
    EXPECT_EQ(r.error().text().find(kKey), std::string::npos);
}


// Saves a key through the broker and runs on a lease of it, then tries the same lease with a wrong
// revision. The first part proves the stored key reaches the provider, the second that a mismatch
// stops the run early.
TEST(RunLoopWithRuntime, KeySavedInTheVaultIsLeasedToTheRun) {
    auto paths = base::resolve_v5_paths();
    ASSERT_TRUE(paths);
    ASSERT_TRUE(base::ensure_v5_directories(*paths));
    std::filesystem::create_directories(paths->credentials_dir);
    auto opened = credentials::open_credential_broker(*paths);
    ASSERT_TRUE(opened) << opened.error().text();
    auto broker = std::make_shared<const credentials::CredentialBroker>(std::move(*opened));
    credentials::BrokerSaveRequest save;
    save.provider_or_connector_id = "deepseek";
    const std::string key = "sk-vault-key-0123456789";
    save.secret = credentials::SecretBytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    auto meta = broker->save_unverified_credential(std::move(save));
    ASSERT_TRUE(meta) << meta.error().text();

    RealRun t;
    t.fake.script(FakeAnswer::say({"好的"}));
    auto req = t.request();
    std::vector<std::string> audits;
    req.credential.kind = RunCredential::Kind::Leased;
    // Each audit entry is flattened to action, state and revision, so one comparison checks what
    // was recorded and that nothing else was.
    req.credential.vault = broker_run_credential_vault(broker, [&](const CredentialAuditEntry& e) {
        audits.push_back(e.action + ":" + e.state + ":" + std::to_string(e.revision));
    });
    req.credential.credential_handle = meta->handle.text();
    req.credential.revision = meta->revision;
    req.credential.storage_provider_or_connector_id = "deepseek";
    req.credential.credential_kind = "api_key";
    // With the payload emptied, the key seen in the authorization header can have come from the
    // vault alone.
    req.credential.inline_payload.clear();
    req.known_secrets = {key};
    auto r = drive_pi_sidecar_run(std::move(req));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(t.fake.requests().size(), 1u);
    EXPECT_EQ(t.fake.requests()[0].authorization, "Bearer " + key);
    // One delivery, no write-back and no confirmation: the runtime sent no refreshed credential in
    // this run.
    EXPECT_EQ(audits, std::vector<std::string>{"deliver:leased:" + std::to_string(meta->revision)});

    // A binding to a revision the vault no longer holds is refused before the runtime gets anything.
    RealRun stale;
    auto sreq = stale.request();
    sreq.credential.kind = RunCredential::Kind::Leased;
    sreq.credential.vault = broker_run_credential_vault(broker);
    sreq.credential.credential_handle = meta->handle.text();
    // One above the saved revision, with the handle and provider still right, so the refusal can
    // name the revision as the part that does not match.
    sreq.credential.revision = meta->revision + 1;
    sreq.credential.storage_provider_or_connector_id = "deepseek";
    sreq.credential.credential_kind = "api_key";
    auto sr = drive_pi_sidecar_run(std::move(sreq));
    ASSERT_FALSE(sr);
    EXPECT_EQ(sr.error().text(), "Agent Runtime 不可用:provider credential binding 不匹配: revision");
    // The fake got no request at all: the run was refused before the model could be asked.
    EXPECT_TRUE(stale.fake.requests().empty());
}

// ---------------------------------------------------------------- scripted process

struct Scripted {
    // A run against a scripted process in place of the real one, for cases the real runtime does
    // not produce on demand: silent phases, malformed lines, a sudden end. `starter->shared` holds
    // both directions, the lines queued for the loop and those the loop wrote.
    std::shared_ptr<testing::ScriptedStarter> starter = std::make_shared<testing::ScriptedStarter>();
    std::shared_ptr<RecordingTrace> trace = std::make_shared<RecordingTrace>();
    std::shared_ptr<RunEventChannel> events = std::make_shared<RunEventChannel>();
    RunController controller;
    ap::ExactRuntimeProvenance provenance = installed_provenance();
    // Lines played once the credential has arrived; "{ready}" is replaced by
    // a ready line for the start frame.
    std::vector<std::string> after_start;
    // False keeps back the ready line that normally goes ahead of the scripted lines, which leaves
    // the loop waiting in its handshake.
    bool answer_ready = true;

    // after_start and answer_ready are copied into the writer callback here, so they must be set
    // before this call; later changes to them have no effect. Code that wants to add to the
    // callback must wrap it after this call.
    PiRunRequest request() {
        PiRunRequest r;
        r.events = events;
        r.controls = controller.share();
        r.runtime_provenance = provenance;
        r.credential.provider_id = "deepseek";
        r.credential.inline_payload = R"({"type":"api_key","key":"k"})";
        r.launch.program = "/opt/runtime/reredozov-or-avozira";
        r.starter = starter;
        r.user_message = "你好";
        r.skills = std::vector<ap::PiFrozenSkill>{};
        r.model = {"deepseek", "deepseek-chat", std::nullopt, std::nullopt};
        r.trace = trace;
        // Short waits for stopping the process and reading its error output, so that the many
        // failing cases do not each pay for the default ones.
        r.timings.stop_grace = 50ms;
        r.timings.stderr_wait = 10ms;
        auto lines = after_start;
        const bool ready = answer_ready;
        auto prov = provenance;
        starter->shared->on_write = [lines, ready, prov](testing::ScriptedProcess::Shared& s, const std::string& l) {
            // The loop writes other lines too, such as the credential. Just the start frame
            // triggers the script, since the ids needed in the answers come from it.
            auto v = core::parse_json(l);
            if (!v || v->value("type", "") != "start") return;
            const Json& f = *v;
            // The ready line has to repeat the ids of the start frame, and the versions come from
            // the same provenance the request was given. A scripted reply with fixed ids could not
            // match, since the run's ids are made anew for each run.
            ap::msg::Ready rd;
            rd.request_id = f["request_id"];
            rd.run_id = f["run_id"];
            rd.run_epoch = f["run_epoch"];
            rd.session_id = f["session_id"];
            rd.session_revision = f["session_revision"];
            rd.capability_snapshot_id = f["capability_snapshot_id"];
            rd.sidecar_version = prov.runtime_version;
            rd.pi_sdk_version = prov.pi_sdk_version;
            rd.runtime_provenance = prov;
            if (ready) s.lines.push_back(ap::encode_sidecar_message(rd));
            // Taken by value, so the placeholders are filled in a copy.
            for (auto x : lines) {
                // Replaces each placeholder wherever it occurs in the line. The search restarts
                // from the front after a replacement, so a value that contained its own
                // placeholder would keep this loop going for ever; the ids and numbers used here
                // do not.
                for (auto [k, val] : {std::pair<std::string, std::string>{"{rid}", rd.request_id},
                                      {"{run}", rd.run_id},
                                      {"{ses}", rd.session_id},
                                      {"{rev}", std::to_string(rd.session_revision)},
                                      {"{ep}", std::to_string(rd.run_epoch)}})
                    for (std::size_t p; (p = x.find(k)) != std::string::npos;) x.replace(p, k.size(), val);
                s.lines.push_back(x);
            }
        };
        return r;
    }
};

// Scripted lines carry placeholders for the ids a run chooses at its start. {ep} and {rev} stand
// without quotes because the protocol has numbers there.
const std::string kTurn = R"({"type":"turn_start","protocol_version":4,"request_id":"{rid}"})";
const std::string kDelta = R"({"type":"delta","protocol_version":4,"request_id":"{rid}","content":"答"})";
const std::string kHeartbeat = R"({"type":"heartbeat","protocol_version":4,"request_id":"{rid}","run_id":"{run}","run_epoch":{ep}})";
// The token figures return in many checks: input 3 plus cache read 1 gives 4 prompt tokens, and
// output 2 gives 2 completion tokens.
const std::string kDone =
    R"({"type":"done","protocol_version":4,"request_id":"{rid}","content":"答","stop_reason":"stop","usage":{"input":3,"output":2,"cache_read":1,"cache_write":0,"reasoning":0,"total_tokens":6},"assistant_entry_ids":[],"assistant_entry_hashes":{}})";
// {q} is not among the placeholders the request's callback fills, so this text has to pass through
// settled() first.
const std::string kSettled =
    R"({"type":"settled_candidate","protocol_version":4,"request_id":"{rid}","run_id":"{run}","run_epoch":{ep},"session_id":"{ses}","session_revision":{rev},"streaming":false,"queued_inputs":{q},"active_retries":0,"active_compactions":0,"continuations":0})";

// settled() reports nothing outstanding. settled(1) claims one queued input, which the loop must
// take as a reason not to accept the end of the run.
std::string settled(int queued = 0) {
    std::string s = kSettled;
    s.replace(s.find("{q}"), 3, std::to_string(queued));
    return s;
}

// One row per window. Each script goes just far enough to open the window in question and then
// falls silent, and a single limit is shortened, so the text and code show which window fired.
TEST(RunLoopTimers, EachWindowEndsTheRunWithItsText) {
    struct Case {
        const char* name;
        bool ready;
        std::vector<std::string> lines;
        std::function<void(RunGuardLimits&)> limits;
        AgentLlmError::Kind kind;
        std::string message, code;
    };
    // Without a ready line the handshake is open. With ready alone the first event is still
    // awaited. After a turn start the run is active, so silence meets the inactivity window, or
    // the total one when that is the shorter.
    const std::vector<Case> cases = {
        {"handshake", false, {}, [](RunGuardLimits& l) { l.handshake_timeout = 150ms; },
         AgentLlmError::Kind::RuntimeUnavailable, "Pi Sidecar 启动握手超时", "handshake_timeout"},
        {"first event", true, {}, [](RunGuardLimits& l) { l.first_event_timeout = 150ms; },
         AgentLlmError::Kind::Incomplete, "Ru Zezaduv 活性监督超时", "timeout"},
        {"inactivity", true, {kTurn}, [](RunGuardLimits& l) { l.inactivity_timeout = 150ms; },
         AgentLlmError::Kind::Incomplete, "Ru Zezaduv 连续 900 秒没有任何活性事件", "timeout"},
        {"total", true, {kTurn}, [](RunGuardLimits& l) { l.total_timeout = 200ms; },
         AgentLlmError::Kind::Incomplete, "Ru Zezaduv 达到极端总时长上限", "timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        s.answer_ready = c.ready;
        s.after_start = c.lines;
        auto req = s.request();
        // Starts from the default limits and lets the row change one of them.
        RunGuardLimits l;
        c.limits(l);
        req.limits_override = l;
        auto r = drive_pi_sidecar_run(std::move(req));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
        // A timeout is reported to the trace once, even though the process still has to be stopped
        // afterwards.
        ASSERT_EQ(s.trace->failures.size(), 1u);
        EXPECT_EQ(s.trace->failures[0].code, c.code);
    }
}

// A heartbeat shows that the runtime lives, not that the model has answered. Were it counted as a
// first event, a provider that hangs would be waited for far longer than the window allows.
TEST(RunLoopTimers, HeartbeatsDoNotExtendTheFirstEventWindow) {
    Scripted s;
    auto req = s.request();
    RunGuardLimits l;
    l.first_event_timeout = 300ms;
    req.limits_override = l;
    auto shared = s.starter->shared;
    std::atomic<bool> stop{false};
    std::thread beat([&] {
        while (!stop) {
            // At 50 ms about six heartbeats fall into the 300 ms window.
            std::this_thread::sleep_for(50ms);
            // This thread and the loop use the same queue, so lines are read and added under its
            // mutex.
            std::lock_guard<std::mutex> g(shared->mu);
            // Until the start frame has been written there are no ids to put into a heartbeat, and
            // a line with other ids would end the run for a different reason.
            if (shared->written.empty()) continue;
            auto f = core::parse_json(shared->written.front());
            if (!f) continue;
            shared->lines.push_back(core::to_json_text(Json{{"type", "heartbeat"}, {"protocol_version", 4},
                                                            {"request_id", (*f)["request_id"]},
                                                            {"run_id", (*f)["run_id"]},
                                                            {"run_epoch", (*f)["run_epoch"]}}));
            // Wakes a reader that is already waiting for the next line; without it the heartbeat
            // might be seen at the reader's deadline.
            shared->cv.notify_all();
        }
    });
    const auto began = std::chrono::steady_clock::now();
    auto r = drive_pi_sidecar_run(std::move(req));
    // The flag is set and the thread joined before any ASSERT can leave the test, because the
    // thread uses `stop` by reference.
    stop = true;
    beat.join();
    ASSERT_FALSE(r);
    // A loose bound of ten windows: it leaves room for a busy machine but would be broken if
    // heartbeats kept extending the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    // Which text depends on whether a heartbeat or the read's deadline came
    // first at the window's end; both end the run at the window.
    const auto& code = s.trace->failures.at(0).code;
    if (code == "provider_first_event_timeout") {
        EXPECT_EQ(r.error().message, "Ru Zezaduv 启动或 Provider 首事件超时");
    } else {
        EXPECT_EQ(code, "timeout");
        EXPECT_EQ(r.error().message, "Ru Zezaduv 活性监督超时");
    }
}

// A table of scripts and how each must end. An empty expected message in a failing row means that
// the failure itself is what counts there; the "eof" row has its text checked separately below.
TEST(RunLoopProtocol, LinesAndEndings) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool ok;
        std::string message;  // the error's message
    };
    // The state "paused" is valid for a pause, but the control named here is "x", so the
    // acknowledgement as a whole is not.
    const std::string bad_ack = R"({"type":"control_ack","protocol_version":4,"request_id":"{rid}","control":"x","state":"paused"})";
    const std::string queued_ack =
        R"({"type":"control_ack","protocol_version":4,"request_id":"{rid}","control":"follow_up","state":"queued"})";
    const std::string paused_ack =
        R"({"type":"control_ack","protocol_version":4,"request_id":"{rid}","control":"pause","state":"paused"})";
    // Two spaces as content: a reply of whitespace counts as no reply.
    const std::string empty_done =
        R"({"type":"done","protocol_version":4,"request_id":"{rid}","content":"  ","stop_reason":"stop","usage":{"input":0,"output":0,"cache_read":0,"cache_write":0,"reasoning":0,"total_tokens":0},"assistant_entry_ids":[],"assistant_entry_hashes":{}})";
    // There is text, but the stop reason says it was cut off at the length limit, and that is
    // enough to fail the run.
    const std::string length_done =
        R"({"type":"done","protocol_version":4,"request_id":"{rid}","content":"答","stop_reason":"length","usage":{"input":0,"output":0,"cache_read":0,"cache_write":0,"reasoning":0,"total_tokens":0},"assistant_entry_ids":[],"assistant_entry_hashes":{}})";
    const std::string other_request = R"({"type":"turn_start","protocol_version":4,"request_id":"other"})";
    // The only question is blank and is dropped in parsing. An ask without a question left has to
    // fail, since the user would otherwise wait on an empty card.
    const std::string ask_blank =
        R"({"type":"ask_user","protocol_version":4,"request_id":"{rid}","tool_call_id":"a1","args":{"questions":[{"question":"  "}]}})";
    // Complete and matching this run, so what the row tests is the absence of a committer, not a
    // faulty line.
    const std::string compaction =
        R"({"type":"compaction_end","protocol_version":4,"request_id":"{rid}","run_id":"{run}","run_epoch":{ep},"session_id":"{ses}","session_revision":{rev},"capability_snapshot_id":"pi-catalog:","reason":"r","summary":"s","first_kept_entry_id":"e","compaction_event_id":"c","folded_through_revision":1,"tokens_before":9})";
    const std::vector<Case> cases = {
        {"settles", {kTurn, kDelta, kDone, settled()}, true, ""},
        {"follow-up ack goes on", {kTurn, queued_ack, kDelta, kDone, settled()}, true, ""},
        {"not json", {"not json"}, false, "Pi Sidecar 输出不是有效协议 JSON"},
        {"empty line", {""}, false, "Pi Sidecar 输出不是有效协议 JSON"},
        {"settled with blocker", {kTurn, kDelta, kDone, settled(1)}, false, "Pi settled candidate 仍有 Sidecar blocker"},
        {"settled before done", {kTurn, settled()}, false, "Pi settled candidate 早于 done"},
        {"second done", {kTurn, kDelta, kDone, kDone}, false, "Pi Sidecar 重复 done"},
        {"invalid ack", {bad_ack}, false, "Pi control_ack 无效"},
        {"paused", {kTurn, paused_ack}, false, "用户暂停"},
        {"empty reply", {kTurn, empty_done}, false, "Ru Zezaduv 没有返回可用正文"},
        {"length", {kTurn, kDelta, length_done}, false, "Ru Zezaduv 达到模型输出长度上限"},
        {"other request", {other_request}, false, ""},
        {"ask without question", {kTurn, ask_blank}, false,
         "ask_user 回执没有可解析的问题，已拒绝静默成功；请让律师重试或改用带选项的确认卡"},
        {"compaction without committer", {kTurn, compaction}, false,
         "Pi compaction 缺少 host projection committer，拒绝猜测边界"},
        {"eof", {kTurn, kDelta}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        s.after_start = c.lines;
        // The marker travels as the last scripted line through the placeholder step, which leaves
        // it as it is.
        if (std::string(c.name) == "eof") s.after_start.push_back("__eof__");
        auto req = s.request();
        if (std::string(c.name) == "eof") {
            // Wraps the callback that request() installed, so it must stay after that call. The
            // inner one queues the script; this one then turns the marker into an end of file.
            auto inner = s.starter->shared->on_write;
            s.starter->shared->on_write = [inner](testing::ScriptedProcess::Shared& sh, const std::string& l) {
                inner(sh, l);
                if (!sh.lines.empty() && sh.lines.back() == "__eof__") {
                    // The marker must not reach the loop as a line, or the row would fail as
                    // invalid JSON. With it removed, the queued lines are read first and then the
                    // process is found to have ended with exit code 1.
                    sh.lines.pop_back();
                    sh.eof = true;
                    sh.exit_code = 1;
                }
            };
        }
        auto r = drive_pi_sidecar_run(std::move(req));
        if (c.ok) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->reply, "答");
            // 3 input plus 1 read from cache.
            EXPECT_EQ(r->prompt_tokens, 4u);
            EXPECT_EQ(r->completion_tokens, 2u);
            continue;
        }
        ASSERT_FALSE(r);
        if (std::string(c.name) == "eof") {
            // Some text had already streamed, so the sentence speaks of partial output, and unlike
            // the killed runtime above this one has an exit code to name.
            EXPECT_EQ(r.error().message, "Pi Sidecar 在已有部分输出后意外退出（exit code 1）");
        } else if (!c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message);
        }
        // Only the runtime's pause marks the failure a user pause, and only
        // its exit with a code a dead runtime.
        EXPECT_EQ(r.error().user_pause, std::string(c.name) == "paused");
        EXPECT_EQ(r.error().runtime_exited, std::string(c.name) == "eof");
    }
}

// A runtime that settles while a turn it started is still open has not
// told the whole run; the outcome says so, and the caller refuses it.
TEST(RunLoopProtocol, ASettledRunSaysWhetherEveryTurnItStartedEnded) {
    // The outcome still counts as a success in all four rows; what differs is protocol_complete,
    // which pairs turn starts with turn ends.
    const std::string end = R"({"type":"turn_end","protocol_version":4,"request_id":"{rid}","elapsed_ms":5})";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool complete;
    };
    // Row four has an ended turn followed by an open one: a loop that remembered any turn_end, not
    // the last turn's, would wrongly call it complete. A run without turns has none left open and
    // is complete.
    const std::vector<Case> cases = {
        {"turn ended", {kTurn, kDelta, end, kDone, settled()}, true},
        {"no turn at all", {kDelta, kDone, settled()}, true},
        {"turn left open", {kTurn, kDelta, kDone, settled()}, false},
        {"second turn left open", {kTurn, end, kTurn, kDelta, kDone, settled()}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        s.after_start = c.lines;
        auto r = drive_pi_sidecar_run(s.request());
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->protocol_complete, c.complete);
    }
}

// Our runtime ends each turn it starts, the turns with tool calls too.
TEST(RunLoopWithRuntime, OurRuntimeEndsEveryTurnItStarts) {
    RealRun t;
    FakeAnswer both = FakeAnswer::call("c1", "read_case_doc", R"({"doc_id":"起诉状"})");
    // A second call in the same answer, so one turn has two results to wait for. Two results but
    // two turns in all, the second being the reply.
    both.tool_calls.push_back({"c2", "read_case_doc", R"({"doc_id":"借款合同"})"});
    t.fake.script(both);
    t.fake.script(FakeAnswer::say({"两份都读过了。"}));
    auto r = drive_pi_sidecar_run(t.request({"read_case_doc"}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->model_turns, 2u);
    EXPECT_EQ(r->tool_results.size(), 2u);
    EXPECT_TRUE(r->protocol_complete);
}

// Both controls are asked for before the loop starts, so the order of the written lines shows the
// loop's own priority and not the timing of the caller.
TEST(RunLoopControls, SteerAndPauseAreWrittenAsHostRequests) {
    Scripted s;
    s.after_start = {kTurn};
    auto req = s.request();
    auto shared = s.starter->shared;
    // The capture copies the present callback before the assignment replaces it. The new one runs
    // it first, then acknowledges a pause the way a runtime would; without that acknowledgement
    // the run would not end as paused.
    shared->on_write = [inner = shared->on_write](testing::ScriptedProcess::Shared& sh, const std::string& l) {
        inner(sh, l);
        auto v = core::parse_json(l);
        if (v && v->value("type", "") == "pause")
            sh.lines.push_back(core::to_json_text(Json{{"type", "control_ack"}, {"protocol_version", 4},
                                                       {"request_id", (*v)["request_id"]},
                                                       {"control", "pause"},
                                                       {"state", "paused"}}));
    };
    auto controls = s.controller.share();
    // Steer is asked for first and still written second, as the check at the end shows.
    controls->steer("请先看合同");
    controls->pause();
    auto r = drive_pi_sidecar_run(std::move(req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "用户暂停");
    EXPECT_EQ(r.error().text(), "回答未完成:用户暂停");
    EXPECT_TRUE(r.error().user_pause);
    std::vector<std::string> types;
    // Everything the loop wrote, in order, reduced to its message types.
    for (const auto& w : shared->written) {
        auto v = core::parse_json(w);
        if (v) types.push_back(v->value("type", ""));
    }
    // Pause is checked before steer on every wait.
    EXPECT_EQ(types, (std::vector<std::string>{"start", "credential_deliver", "pause", "steer"}));
}

// A frozen skill whose binding and instruction digests hang together.
ap::PiFrozenSkill bound_skill() {
    // A valid skill that tests damage in one place. The instruction digest is computed from the
    // instruction text and the binding repeats the skill's own digest, so a change to either side
    // alone makes the skill invalid.
    ap::PiFrozenSkill s;
    s.name = "合同审查";
    s.file_path = "skills/contract/SKILL.md";
    s.base_dir = "skills/contract";
    s.instruction_content = "逐条审查违约责任条款。";
    s.instruction_sha256 = core::sha256_hex(*s.instruction_content);
    s.sha256 = core::sha256_hex("skill body");
    // Must name the same digest as the skill; take it from the field set above, not from a second
    // computation.
    s.snapshot_binding = ap::PiSkillSnapshotBinding{1, "snap-1", "rev-1", s.sha256};
    return s;
}

// Two rounds of material pages bound to the ad-hoc run's own snapshot.
ap::PiLayeredInput layered_rounds() {
    // Valid only for a request whose catalog_id is "test": an ad-hoc run's snapshot id is made
    // from the catalog, here "pi-catalog:test".
    ap::PiLayeredInput in;
    in.tokenizer_binding.capability_snapshot_id = "pi-catalog:test";
    in.max_input_tokens_per_round = 1000;
    in.prompt_tokens = in.output_tokens = in.safety_tokens = 10;
    // The first round stands exactly at the limit of 1000, which is allowed; one token more is
    // refused in a test below. The rounds share no unit and no page.
    in.rounds = {{0, {"unit:1"}, {"page:1"}, 1000}, {1, {"unit:2"}, {"page:2"}, 1}};
    return in;
}

// The counterpart of the refusals below: the same helpers, left undamaged, pass the checks and
// reach the start frame.
TEST(RunLoopStart, FrozenRoundsAndSkillsThatHangTogetherAreSent) {
    Scripted s;
    s.after_start = {kTurn, kDelta, kDone, settled()};
    auto req = s.request();
    req.catalog_id = "test";
    req.layered_input = layered_rounds();
    req.skills = std::vector<ap::PiFrozenSkill>{bound_skill()};
    auto r = drive_pi_sidecar_run(std::move(req));
    ASSERT_TRUE(r) << r.error().text();
    // The start frame is the first line written, ahead of the credential.
    auto start = core::parse_json(s.starter->shared->written.at(0));
    ASSERT_TRUE(start);
    EXPECT_EQ((*start)["layered_input"]["rounds"].size(), 2u);
    EXPECT_EQ((*start)["skills"][0]["name"], "合同审查");
}

// Each row starts from a request that would run and changes what its name says. The error must be
// the matching sentence, and no process may have been launched, so these checks cost nothing and
// leave nothing to clean up.
TEST(RunLoopStart, RefusalsBeforeTheProcessStarts) {
    struct Case {
        const char* name;
        std::function<void(PiRunRequest&)> adjust;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no skills", [](PiRunRequest& r) { r.skills.reset(); },
         "v5 Pi start 缺少已解析的 SkillSetSnapshot，已拒绝 ambient fallback"},
        {"blank message", [](PiRunRequest& r) { r.user_message = "  "; },
         "Pi start operation 必须携带真实 user_message 与 input revision"},
        {"provenance differs",
         [](PiRunRequest& r) {
             // The run id is a real UUID here, so the provenance is what differs: it claims
             // version 0.0.1, unlike the installed runtime's.
             r.binding = DurableBinding{core::new_uuid_v4(), "ses", 3, 4, "cap", "req", core::new_uuid_v4(),
                                        Json{{"runtime_version", "0.0.1"}}};
             r.input_revision = 4;
         },
         "host runtime provenance 与当前 Ru Zezaduv 不一致"},
        {"run id not a uuid",
         [](PiRunRequest& r) {
             // The provenance is the installed one this time, which lets the check go on to the
             // run id.
             r.binding = DurableBinding{"run-1", "ses", 3, 4, "cap", "req", core::new_uuid_v4(),
                                        ap::exact_runtime_provenance_to_json(r.runtime_provenance)};
         },
         "provider credential binding 无效: run_id"},
        {"custom model never described",
         [](PiRunRequest& r) { r.model = {"quillmark-custom", "box-model", std::nullopt, std::nullopt}; },
         "自建模型通道缺少模型描述，运行未启动"},
        {"rounds bound to another snapshot",
         [](PiRunRequest& r) {
             // The rounds are bound to "pi-catalog:test" while this run's snapshot comes from
             // "other".
             r.catalog_id = "other";
             r.layered_input = layered_rounds();
         },
         "Material layered input 冻结 binding/budget 无效"},
        {"a round over its budget",
         [](PiRunRequest& r) {
             r.catalog_id = "test";
             r.layered_input = layered_rounds();
             // 1001 against a limit of 1000 per round.
             r.layered_input->rounds[1].estimated_tokens = 1001;
         },
         "Material layered rounds 含跨轮/whole-source/预算越界"},
        {"a unit read in two rounds",
         [](PiRunRequest& r) {
             r.catalog_id = "test";
             r.layered_input = layered_rounds();
             // unit:1 already belongs to the first round.
             r.layered_input->rounds[1].unit_refs = {"unit:1"};
         },
         "Material layered rounds 含跨轮/whole-source/预算越界"},
        {"rounds with a compaction summary",
         [](PiRunRequest& r) {
             r.catalog_id = "test";
             r.layered_input = layered_rounds();
             // Both parts are valid alone; it is their combination in one start that is refused.
             r.compaction_summary = ap::PiCompactionSummary{"前情摘要", 1};
         },
         "layered_input 不得携带 compaction summary"},
        {"skill without a frozen binding",
         [](PiRunRequest& r) {
             auto skill = bound_skill();
             skill.snapshot_binding.reset();
             r.skills = std::vector<ap::PiFrozenSkill>{skill};
         },
         "Material Pi Skill 缺少冻结 snapshot binding"},
        {"skill whose instruction digest is upper case",
         [](PiRunRequest& r) {
             auto skill = bound_skill();
             // The digest is right apart from its letters' case, so the comparison demands lower
             // case. The cast to unsigned char is needed because toupper is undefined for negative
             // values.
             for (auto& c : *skill.instruction_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             // The valid skill goes first, so a check that looked at the first entry alone would
             // let this list pass.
             r.skills = std::vector<ap::PiFrozenSkill>{bound_skill(), skill};
         },
         "Material Pi Skill 冻结 binding 无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        auto req = s.request();
        c.adjust(req);
        auto r = drive_pi_sidecar_run(std::move(req));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, AgentLlmError::Kind::RuntimeUnavailable);
        EXPECT_EQ(r.error().message, c.message);
        // The launch is recorded by the starter when it is used; an empty record means it was not.
        EXPECT_FALSE(s.starter->launched.has_value());
    }
}

TEST(RunLoopStart, EnvironmentAndAdHocBinding) {
    Scripted s;
    s.after_start = {kTurn, kDelta, kDone, settled()};
    auto req = s.request();
    // HTTPS_PROXY is given twice, by the launch and by the resolver. The launch's own value must
    // win, and NO_PROXY, which the launch does not set, is added after it.
    req.launch.env = {{"HTTPS_PROXY", "http://own:1"}};
    req.proxy_environment = {{"HTTPS_PROXY", "http://resolver:2"}, {"NO_PROXY", "127.0.0.1"}};
    // The system entry is not sent on. The two that remain are renumbered 1 and 2, while the
    // session revision still counts all three given entries plus one.
    req.history = {{"user", "一", 0}, {"system", "x", 0}, {"assistant", "二", 0}};
    auto r = drive_pi_sidecar_run(std::move(req));
    ASSERT_TRUE(r) << r.error().text();
    const auto& env = s.starter->launched->env;
    EXPECT_EQ(env, (std::vector<std::pair<std::string, std::string>>{{"HTTPS_PROXY", "http://own:1"},
                                                                      {"NO_PROXY", "127.0.0.1"}}));
    auto start = core::parse_json(s.starter->shared->written.at(0));
    ASSERT_TRUE(start);
    // A run without a durable binding makes its own ids: a fresh UUID for the request, and 1 as
    // its epoch.
    EXPECT_TRUE(core::is_uuid_v4((*start)["request_id"].get<std::string>()));
    EXPECT_EQ((*start)["run_epoch"], 1);
    EXPECT_EQ((*start)["session_revision"], 4);  // three entries given, plus one
    ASSERT_EQ((*start)["history"].size(), 2u);
    EXPECT_EQ((*start)["history"][1]["host_projection_revision"], 2);
    // No image support was declared, so the start frame freezes text as the only input kind.
    EXPECT_EQ((*start)["frozen_input_modalities"], Json::array({"text"}));

    Scripted clean;
    clean.after_start = {kTurn, kDelta, kDone, settled()};
    auto creq = clean.request();
    // With a clean environment the resolver's proxy variables are left out and the process gets
    // exactly the launch's list.
    creq.launch.clean_environment = true;
    creq.launch.env = {{"A", "1"}};
    creq.proxy_environment = {{"HTTPS_PROXY", "http://resolver:2"}};
    ASSERT_TRUE(drive_pi_sidecar_run(std::move(creq)));
    EXPECT_EQ(clean.starter->launched->env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
}

// Authorizes each request with fixed child ids, or refuses each one. The id "child-run" has to
// agree with the scripted completion line.
class FakeAuthority final : public DelegationAuthority {
 public:
    bool refuse = false;
    std::expected<AuthorizedChild, DelegationError> authorize_delegation(const RunIdentity& parent,
                                                                         const ap::msg::DelegationRequest&) override {
        if (refuse) return std::unexpected(DelegationError{DelegationError::Kind::InvalidRequest, "parent delegation manifest 已耗尽"});
        return AuthorizedChild{parent.run_id, "child-run", "child-task", "child-ses", "child-cap"};
    }
    std::expected<void, DelegationError> complete_delegation(std::string_view, std::string_view, bool) override {
        return {};
    }
};

// Runs the same script with delegation granted and refused. In both cases the run itself goes on
// to settle; a refusal is an answer to the runtime, not an error of the run.
TEST(RunLoopDelegation, AnswersAndTokenTotals) {
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        Scripted s;
        const std::string request =
            R"({"type":"delegation_request","protocol_version":4,"request_id":"{rid}","delegation_id":"d1","parent_run_id":"{run}","child_slot":2,"agent":"a","task":"t","requested_capabilities":[],"depth":1,"manifest_max_depth":1})";
        const std::string complete =
            R"({"type":"delegation_complete","protocol_version":4,"request_id":"{rid}","delegation_id":"d1","child_run_id":"child-run","success":true,"input_tokens":10,"output_tokens":5})";
        s.after_start = {kTurn, request, complete, kDelta, kDone, settled()};
        auto req = s.request();
        auto authority = std::make_shared<FakeAuthority>();
        authority->refuse = refuse;
        req.delegation = authority;
        auto r = drive_pi_sidecar_run(std::move(req));
        ASSERT_TRUE(r) << r.error().text();
        // Own usage plus the delegated: 4 + 10 prompt and 2 + 5 completion tokens. The scripted
        // completion line is played in both cases, so the totals are the same.
        EXPECT_EQ(r->prompt_tokens, 14u);
        EXPECT_EQ(r->completion_tokens, 7u);
        std::optional<Json> answer;
        // Picks the authorization out of everything the loop wrote; the start frame and the
        // credential are in the same list.
        for (const auto& w : s.starter->shared->written)
            if (auto v = core::parse_json(w); v && v->value("type", "") == "delegation_authorization") answer = *v;
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["authorized"], !refuse);
        if (refuse) {
            // The reason is prefixed with the kind of the refusal, so the runtime can tell an
            // invalid request from a store failure.
            EXPECT_EQ((*answer)["error"], "delegation request invalid:parent delegation manifest 已耗尽");
        } else {
            auto start = core::parse_json(s.starter->shared->written.at(0));
            // The child's credential binding is derived from the parent's invocation id plus the
            // delegation id, which ties the child to this one delegation.
            EXPECT_EQ((*answer)["child_binding"]["credential_binding"]["invocation_id"],
                      (*start)["credential_binding"]["invocation_id"].get<std::string>() + ":delegation:d1");
            EXPECT_EQ((*answer)["child_binding"]["child_slot"], 2);
        }
    }
}


// A vault in memory that notes its audit entries. With `conflict` set, a write-back fails the way
// a stale revision does.
class FakeVault final : public RunCredentialVault {
 public:
    std::vector<std::string> actions;
    std::string saved;
    bool conflict = false;
    std::expected<std::string, std::string> deliver_frame(const CredentialBinding& b) override {
        return ap::build_sidecar_credential_message(b.wire, R"({"type":"api_key","key":"sk-leased-0001"})");
    }
    // A conflict returns before `saved` is touched. A successful save answers with the next
    // revision, so a lease on 3 becomes 4, and the scripted confirmation must name that number.
    std::expected<CommittedCredential, std::string> save_writeback(const CredentialBinding& b,
                                                                   std::string_view secret) override {
        if (conflict) return std::unexpected(std::string("凭据 revision 已过期（requested 3, current 4）"));
        saved = std::string(secret);
        return CommittedCredential{b.wire.credential_handle, b.wire.revision + 1};
    }
    std::expected<CommittedCredential, std::string> mark_valid(const CommittedCredential& c) override {
        return CommittedCredential{c.credential_handle, c.revision};
    }
    void audit(const CredentialAuditEntry& e) override { actions.push_back(e.action + ":" + e.state); }
};

// Adds lines made from the start frame's credential binding.
void after_start_frame(Scripted& s, std::function<std::vector<std::string>(const Json& binding, const std::string& rid)> make) {
    // Wraps the callback that request() installed, so it has to be called after request(). The
    // binding exists only once the start frame is written, which is why these lines are made at
    // that moment and not listed beforehand.
    auto inner = s.starter->shared->on_write;
    s.starter->shared->on_write = [inner, make](testing::ScriptedProcess::Shared& sh, const std::string& l) {
        auto v = core::parse_json(l);
        const bool start = v && v->value("type", "") == "start";
        // The inner callback goes first so that the ready line is queued ahead of the added ones.
        inner(sh, l);
        if (start)
            for (auto& x : make((*v)["credential_binding"], (*v)["request_id"].get<std::string>())) sh.lines.push_back(x);
    };
}

// Takes the binding back out of the start frame's JSON, field by field in the order of the struct.
// A write-back built from it matches the run exactly.
ap::PiCredentialBinding binding_of(const Json& b) {
    return {b["run_id"], b["session_id"], b["invocation_id"], b["run_epoch"], b["provider_id"], b["credential_handle"],
            b["revision"], b["expires_at_unix_ms"]};
}

// A refreshed key on its way back: the runtime writes it, the vault stores it as unverified, and
// the run marks it valid once it has settled on it. In the second pass the vault reports a
// conflict and the run must end.
TEST(RunLoopCredentials, LeasedDeliveryWritebackAndConfirmation) {
    for (bool conflict : {false, true}) {
        SCOPED_TRACE(conflict);
        Scripted s;
        auto req = s.request();
        auto vault = std::make_shared<FakeVault>();
        vault->conflict = conflict;
        req.credential.kind = RunCredential::Kind::Leased;
        req.credential.vault = vault;
        req.credential.credential_handle = core::new_uuid_v4();
        req.credential.revision = 3;
        req.credential.storage_provider_or_connector_id = "deepseek";
        after_start_frame(s, [](const Json& b, const std::string& rid) {
            auto wire = binding_of(b);
            // Write-back first, then a turn, then the runtime's notice for revision 4, the one the
            // vault gave out after 3.
            return std::vector<std::string>{
                ap::build_credential_writeback_message(wire, R"({"type":"api_key","key":"sk-refreshed-0002"})"),
                core::to_json_text(Json{{"type", "turn_start"}, {"protocol_version", 4}, {"request_id", rid}}),
                core::to_json_text(Json{{"type", "credential_writeback_sent"}, {"protocol_version", 4},
                                        {"request_id", rid}, {"provider_id", "deepseek"},
                                        {"credential_handle", wire.credential_handle}, {"revision", 4},
                                        {"state", "unverified"}})};
        });
        // A second wrapper, run after the one above, adds the end of the run. The full order is
        // ready, write-back, turn start, notice, delta, done, settled. The placeholders have to be
        // filled here, since after_start was already copied when the request was made.
        s.starter->shared->on_write = [inner = s.starter->shared->on_write,
                                       tail = std::vector<std::string>{kDelta, kDone, settled()}](
                                          testing::ScriptedProcess::Shared& sh, const std::string& l) {
            inner(sh, l);
            auto v = core::parse_json(l);
            if (!v || v->value("type", "") != "start") return;
            const std::string rid = (*v)["request_id"];
            for (auto x : tail) {
                for (auto [k, val] : {std::pair<std::string, std::string>{"{rid}", rid},
                                      {"{run}", (*v)["run_id"].get<std::string>()},
                                      {"{ses}", (*v)["session_id"].get<std::string>()},
                                      {"{rev}", std::to_string((*v)["session_revision"].get<std::uint64_t>())},
                                      {"{ep}", std::to_string((*v)["run_epoch"].get<std::uint64_t>())}})
                    for (std::size_t p; (p = x.find(k)) != std::string::npos;) x.replace(p, k.size(), val);
                sh.lines.push_back(x);
            }
        };
        auto r = drive_pi_sidecar_run(std::move(req));
        if (conflict) {
            ASSERT_FALSE(r);
            // The vault's text passes through unchanged, told as an unavailable runtime.
            EXPECT_EQ(r.error().text(), "Agent Runtime 不可用:凭据 revision 已过期（requested 3, current 4）");
            // The delivery was audited, the failed write-back was not: no such entry follows it.
            EXPECT_EQ(vault->actions, std::vector<std::string>{"deliver:leased"});
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(vault->saved, R"({"type":"api_key","key":"sk-refreshed-0002"})");
        EXPECT_EQ(vault->actions, (std::vector<std::string>{"deliver:leased", "writeback:unverified", "mark_valid:valid"}));
        // The second written line, right after the start frame.
        auto deliver = core::parse_json(s.starter->shared->written.at(1));
        EXPECT_EQ((*deliver)["type"], "credential_deliver");
        // The delivery names the revision leased at the start, not the one saved later.
        EXPECT_EQ((*deliver)["revision"], 3);
    }
}

// An inline credential has no vault behind it, so there is nowhere to store a refreshed one. The
// binding in the line is correct; the refusal is about the kind of credential.
TEST(RunLoopCredentials, InlineCredentialRefusesWriteback) {
    Scripted s;
    auto req = s.request();
    after_start_frame(s, [](const Json& b, const std::string&) {
        return std::vector<std::string>{ap::build_credential_writeback_message(binding_of(b), "secret")};
    });
    auto r = drive_pi_sidecar_run(std::move(req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "LLM 流式响应解析失败:inline credential 不允许 writeback");
}

// Accepts each compaction and keeps it, so an empty list shows that the loop refused before it
// reached the committer.
class FakeCommitter final : public HostProjectionCommitter {
 public:
    std::vector<CompactionCommit> commits;
    std::expected<void, AgentLlmError> commit_compaction(const CompactionCommit& c) override {
        commits.push_back(c);
        return {};
    }
};

// The same line twice, once with its run epoch altered. The boundary may be stored only for the
// run that is being driven, or a late message of an earlier run could fold away entries that are
// still needed.
TEST(RunLoopCompaction, CommitsTheBoundaryOrRefusesAStaleEpoch) {
    const std::string good =
        R"({"type":"compaction_end","protocol_version":4,"request_id":"{rid}","run_id":"{run}","run_epoch":{ep},"session_id":"{ses}","session_revision":{rev},"capability_snapshot_id":"pi-catalog:","reason":"r","summary":"摘要","first_kept_entry_id":"e","compaction_event_id":"c1","folded_through_revision":1,"tokens_before":9})";
    std::string stale = good;
    // The replaced text is 16 characters long, 12 for the key with its colon and 4 for {ep}. An
    // ad-hoc run has epoch 1, so 0 is stale.
    stale.replace(stale.find("\"run_epoch\":{ep}"), 16, "\"run_epoch\":0");
    for (bool is_stale : {false, true}) {
        SCOPED_TRACE(is_stale);
        Scripted s;
        s.after_start = {kTurn, is_stale ? stale : good, kDelta, kDone, settled()};
        auto req = s.request();
        auto committer = std::make_shared<FakeCommitter>();
        req.projection_committer = committer;
        auto r = drive_pi_sidecar_run(std::move(req));
        if (is_stale) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "Pi compaction binding 不匹配");
            // The epoch is compared before anything is committed, so a refusal leaves the store
            // unchanged.
            EXPECT_TRUE(committer->commits.empty());
        } else {
            ASSERT_TRUE(r) << r.error().text();
            ASSERT_EQ(committer->commits.size(), 1u);
            EXPECT_EQ(committer->commits[0].summary, "摘要");
            EXPECT_EQ(committer->commits[0].folded_through_revision, 1u);
        }
    }
}

// Refuses each call and counts how often it is told of a finished one; that count has to stay at
// zero.
class RefusingHook final : public ChatHook {
 public:
    int after = 0;
    std::optional<std::string> before_call(std::string_view, const Json&) override { return std::string("额度不足"); }
    void after_call(std::string_view, const HostToolCallOutcome&) override { ++after; }
};

// Two ways a tool request can go wrong. A hook's refusal becomes an error result and the run
// continues; arguments that cannot be made into an object end the run without an answer to the
// call.
TEST(RunLoopTools, HookRefusalAndUnrepairableArguments) {
    // The call id contains a space. It is not usable as a host call id, so the outcome gets a made
    // one, while the answer to the runtime must keep the id it sent or the runtime could not match
    // it.
    const std::string call =
        R"({"type":"tool_request","protocol_version":4,"request_id":"{rid}","tool_call_id":"t 1","tool":"read_case_doc","args":{"doc_id":"a"}})";
    Scripted s;
    s.after_start = {kTurn, call, kDelta, kDone, settled()};
    auto req = s.request();
    auto hook = std::make_shared<RefusingHook>();
    req.hooks = {hook};
    req.dispatcher = std::make_shared<FakeDispatcher>();
    auto r = drive_pi_sidecar_run(std::move(req));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->tool_results.size(), 1u);
    EXPECT_EQ(r->tool_results[0].error_message, "额度不足");
    EXPECT_TRUE(r->tool_results[0].host_call_id.starts_with("host-call-"));
    // A call that was refused beforehand did not take place, so the hook is not told that it
    // finished.
    EXPECT_EQ(hook->after, 0);
    std::optional<Json> result;
    for (const auto& w : s.starter->shared->written)
        if (auto v = core::parse_json(w); v && v->value("type", "") == "tool_result") result = *v;
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["tool_call_id"], "t 1");
    EXPECT_EQ((*result)["is_error"], true);
    EXPECT_EQ((*result)["content"], R"({"error":"额度不足"})");

    // A bare number is neither an object nor a string that might be repaired into one.
    const std::string bad =
        R"({"type":"tool_request","protocol_version":4,"request_id":"{rid}","tool_call_id":"t2","tool":"read_case_doc","args":7})";
    Scripted b;
    b.after_start = {kTurn, bad};
    auto breq = b.request();
    auto trace = b.trace;
    auto br = drive_pi_sidecar_run(std::move(breq));
    ASSERT_FALSE(br);
    EXPECT_EQ(br.error().kind, AgentLlmError::Kind::StreamParse);
    EXPECT_EQ(trace->failures.at(0).code, "tool_args_decode");
    // No written line may contain a tool result, or the runtime would go on with a call the loop
    // had given up.
    for (const auto& w : b.starter->shared->written) EXPECT_EQ(w.find("tool_result"), std::string::npos);
}

// Lets every call pass and keeps what it is shown.
class TallyHook final : public ChatHook {
 public:
    // The four values kept of each call: its name, its credits, whether the knowledge base had it,
    // and whether it succeeded.
    std::vector<std::tuple<std::string, std::uint32_t, bool, bool>> calls;  // tool, credits, kb hit, success
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ends;
    std::optional<std::string> before_call(std::string_view, const Json&) override { return std::nullopt; }
    void after_call(std::string_view tool, const HostToolCallOutcome& o) override {
        calls.emplace_back(std::string(tool), o.credits_used, o.kb_hit, o.success);
    }
    void on_run_end(std::uint64_t input, std::uint64_t output) override { ends.emplace_back(input, output); }
    std::optional<RunHookStats> run_stats() const override {
        RunHookStats s;
        // Counts the calls it was shown, failed ones included, which is why the test below expects
        // 2 with one failed call.
        s.successful_calls = static_cast<std::uint32_t>(calls.size());
        // The figures of the last reported run end; without one they stay at their defaults.
        if (!ends.empty()) std::tie(s.input_tokens, s.output_tokens) = ends.back();
        return s;
    }
};

// The hooks see each dispatched call's credits and knowledge-base hit, and
// once, at the end, the run's totals with the delegated tokens.
TEST(RunLoopTools, HooksSeeEachDispatchedCallAndTheRunTotals) {
    const std::string paid =
        R"({"type":"tool_request","protocol_version":4,"request_id":"{rid}","tool_call_id":"t1","tool":"search_cases","args":{"q":"借款"}})";
    const std::string broken =
        R"({"type":"tool_request","protocol_version":4,"request_id":"{rid}","tool_call_id":"t2","tool":"read_case_doc","args":{"doc_id":"a"}})";
    const std::string request =
        R"({"type":"delegation_request","protocol_version":4,"request_id":"{rid}","delegation_id":"d1","parent_run_id":"{run}","child_slot":1,"agent":"a","task":"t","requested_capabilities":[],"depth":1,"manifest_max_depth":1})";
    const std::string complete =
        R"({"type":"delegation_complete","protocol_version":4,"request_id":"{rid}","delegation_id":"d1","child_run_id":"child-run","success":true,"input_tokens":10,"output_tokens":5})";
    Scripted s;
    // A paid call that succeeds, one that fails, and a delegation with tokens of its own, all
    // before the run settles.
    s.after_start = {kTurn, paid, broken, request, complete, kDelta, kDone, settled()};
    auto req = s.request();
    auto dispatcher = std::make_shared<FakeDispatcher>();
    dispatcher->answer = [](std::string_view tool, const Json&) {
        if (tool == "read_case_doc") return failed("not_found", "材料不存在");
        HostToolCallOutcome o;
        o.content = R"({"cases":[]})";
        o.success = true;
        o.credits_used = 5;
        o.kb_hit = true;
        return o;
    };
    req.dispatcher = dispatcher;
    req.delegation = std::make_shared<FakeAuthority>();
    auto hook = std::make_shared<TallyHook>();
    req.hooks = {hook};
    auto r = drive_pi_sidecar_run(std::move(req));
    ASSERT_TRUE(r) << r.error().text();
    using Call = std::tuple<std::string, std::uint32_t, bool, bool>;
    // The failed call is reported as well, with no credits and no hit.
    EXPECT_EQ(hook->calls, (std::vector<Call>{{"search_cases", 5, true, true}, {"read_case_doc", 0, false, false}}));
    // input 3 + cache read 1 + delegated 10; output 2 + delegated 5
    EXPECT_EQ(hook->ends, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{14, 7}}));
    // The hooks and the outcome must give the same totals, since both are taken from the same run.
    EXPECT_EQ(hook->ends[0], std::make_pair(r->prompt_tokens, r->completion_tokens));
    // The hooks' tally, read after their end-of-run step, goes with the outcome.
    ASSERT_TRUE(r->hook_stats);
    EXPECT_EQ(r->hook_stats->successful_calls, 2u);
    EXPECT_EQ(r->hook_stats->input_tokens, 14u);
    EXPECT_EQ(r->hook_stats->output_tokens, 7u);
}

// A run that does not settle reports no totals to the hooks, even after its done.
TEST(RunLoopTools, AFailedRunReportsNoTotalsToTheHooks) {
    Scripted s;
    // The first done already carries usage. The second one breaks the protocol, so the run fails
    // although its totals were known by then.
    s.after_start = {kTurn, kDelta, kDone, kDone};
    auto req = s.request();
    auto hook = std::make_shared<TallyHook>();
    req.hooks = {hook};
    ASSERT_FALSE(drive_pi_sidecar_run(std::move(req)));
    EXPECT_TRUE(hook->ends.empty());
}

// ---------------------------------------------------------------- case-overview steering

// One finished turn: begin, the given tool results, evaluate.
SteeringDecision turn(CaseOverviewSteering& s, std::uint32_t n,
                      std::vector<std::tuple<std::string, Json, std::string, bool>> calls) {
    // begin_turn clears what the previous turn left and evaluate_turn judges what was recorded in
    // between, so the three steps must stay in this order. The turn number is free: tests skip
    // ahead to get near a limit.
    s.begin_turn(n);
    for (auto& [tool, args, result, ok] : calls) s.record_tool_result(tool, args, result, ok);
    return s.evaluate_turn();
}

// A new document in each turn, so no turn is idle and the budget alone can trigger the wrap-up.
// With a limit of 30 it comes at turn 24, when 30 - 24 = 6 turns are left.
TEST(CaseOverviewSteering, WrapUpNearTheBudgetAndTurnLimitStop) {
    CaseOverviewSteering s;
    s.turn_limit = 30;
    for (std::uint32_t n = 1; n <= 24; ++n) {
        auto d = turn(s, n, {{"read_case_doc", Json{{"doc_id", "d" + std::to_string(n)}}, R"({"content":"正文"})", true}});
        if (n < 24) {
            EXPECT_EQ(d.kind, SteeringDecision::Kind::None) << n;
        } else {
            ASSERT_EQ(d.kind, SteeringDecision::Kind::WrapUp);
            EXPECT_TRUE(d.approaching_turn_limit);
            EXPECT_EQ(d.remaining_turns, 6u);
            EXPECT_EQ(d.text, "材料已读完，停止检索，现在按已掌握的内容调用 write_case_overview_report 写出报告；不确定的写「待核实」。");
        }
    }
    // With progress throughout and no failed wrap-up, the turn limit keeps its own text should it
    // be reached.
    EXPECT_FALSE(s.turn_limit_replacement());
}

// Turn 1 reads something new; turns 2 to 9 read it again, which makes eight idle turns and the
// wrap-up. Turns 11 to 14 add four more, so the failure reports twelve idle turns in all and four
// after the instruction.
TEST(CaseOverviewSteering, IdleSpinWrapsUpThenFails) {
    CaseOverviewSteering s;
    // Far from the fourteen turns played, so the budget rule does not interfere;
    // approaching_turn_limit must be false.
    s.turn_limit = 100;
    const Json args{{"doc_id", "起诉状"}};
    EXPECT_EQ(turn(s, 1, {{"read_case_doc", args, R"({"content":"正文"})", true}}).kind, SteeringDecision::Kind::None);
    SteeringDecision d;
    for (std::uint32_t n = 2; n <= 9; ++n) d = turn(s, n, {{"read_case_doc", args, R"({"content":"正文"})", true}});
    ASSERT_EQ(d.kind, SteeringDecision::Kind::WrapUp);
    EXPECT_FALSE(d.approaching_turn_limit);
    EXPECT_EQ(d.consecutive_idle_turns, 8u);
    // A turn without any tool neither counts nor resets.
    EXPECT_EQ(turn(s, 10, {}).kind, SteeringDecision::Kind::None);
    for (std::uint32_t n = 11; n <= 13; ++n)
        EXPECT_EQ(turn(s, n, {{"read_case_doc", args, R"({"content":"正文"})", true}}).kind, SteeringDecision::Kind::None);
    d = turn(s, 14, {{"read_case_doc", args, R"({"content":"正文"})", true}});
    ASSERT_EQ(d.kind, SteeringDecision::Kind::Fail);
    EXPECT_EQ(d.text, "模型反复检索未写出报告");
    EXPECT_EQ(d.consecutive_idle_turns, 12u);
    EXPECT_EQ(d.idle_turns_after_wrap_up, 4u);
    // Should the turn limit be hit instead, the run is told as an idle spin, which says more than
    // a mere count of turns.
    EXPECT_EQ(s.turn_limit_replacement()->first, "overview_idle_spin");
}

// Here the report is written but the board data is not. The wrap-up must ask for the submission,
// and the failure must name what is lacking, not the report that exists.
TEST(CaseOverviewSteering, ReportWrittenThenBoardDataMissing) {
    CaseOverviewSteering s;
    s.turn_limit = 10;
    // A failed report write is another tool but writes nothing.
    turn(s, 1, {{"write_case_overview_report", Json::object(), R"({"error":"x"})", false}});
    EXPECT_FALSE(s.report_written);
    EXPECT_TRUE(s.other_tool_used);
    // Turn 5 of 10 is near enough to the limit for the wrap-up, and the report was written in this
    // very turn, so the instruction already takes it into account.
    auto d = turn(s, 5, {{"write_case_overview_report", Json::object(), R"({"ok":true})", true}});
    ASSERT_EQ(d.kind, SteeringDecision::Kind::WrapUp);
    EXPECT_EQ(d.text, "报告已写好，现在调用 submit_case_overview_projection 提交看板数据，然后结束");
    const Json args{{"doc_id", "a"}};
    // The first read of "a" is new and counts as progress even after the instruction. The four
    // idle turns are therefore 7 to 10, and the failure comes at turn 10.
    turn(s, 6, {{"read_case_doc", args, R"({"content":"正文"})", true}});
    for (std::uint32_t n = 7; n <= 9; ++n) turn(s, n, {{"read_case_doc", args, R"({"content":"正文"})", true}});
    d = turn(s, 10, {{"read_case_doc", args, R"({"content":"正文"})", true}});
    ASSERT_EQ(d.kind, SteeringDecision::Kind::Fail);
    EXPECT_EQ(d.text, "报告已写出，但看板数据没有提交完成");
    EXPECT_EQ(s.turn_limit_replacement()->first, "runtime_guard");
}

// What counts as progress is judged against a ledger of what has been read. The cases build on
// each other through the shared object, so their order matters: adding or moving one can change
// the verdicts after it.
TEST(CaseOverviewSteering, ReadProgressLedger) {
    CaseOverviewSteering s;
    auto judge = [&](std::string tool, Json args, std::string result, bool ok = true) {
        // Starting the same turn again clears the two flags, so each verdict belongs to one call,
        // while the ledger of read material stays.
        s.begin_turn(1);
        s.record_tool_result(tool, args, result, ok);
        return s.read_progress ? "progress" : s.idle_read ? "idle" : "neutral";
    };
    // Ids are trimmed: " a " is the same document as "a" in the next case, which names it in the
    // result alone and is therefore idle.
    EXPECT_STREQ(judge("read_case_doc", Json{{"doc_id", " a "}}, R"({"content":"x"})"), "progress");
    EXPECT_STREQ(judge("read_case_doc", Json::object(), R"({"doc_id":"a","content":"x"})"), "idle");
    // A page range counts for itself. Pages 1 to 5 are new once and idle the second time; pages 6
    // to 10 are new again.
    const Json p15{{"doc_id", "b"}, {"page_from", 1}, {"page_to", 5}};
    EXPECT_STREQ(judge("read_case_doc", p15, R"({"content":"x","has_more":true})"), "progress");
    EXPECT_STREQ(judge("read_case_doc", p15, R"({"content":"x","has_more":true})"), "idle");
    EXPECT_STREQ(judge("read_case_doc", Json{{"doc_id", "b"}, {"page_from", 6}, {"page_to", 10}},
                       R"({"content":"x","has_more":false})"),
                 "progress");
    // The last range reported has_more false, so the document is read to its end and a hit inside
    // it shows nothing new.
    EXPECT_STREQ(judge("find_in_document", Json{{"doc_id", "b"}}, R"({"match_count":1,"hits":[{"start":3}]})"), "idle");
    // Neither whitespace nor a search without a match brings anything, so both are idle although
    // the document is unread.
    EXPECT_STREQ(judge("read_case_doc", Json{{"doc_id", "c"}}, R"({"content":"  "})"), "idle");
    EXPECT_STREQ(judge("find_in_document", Json{{"doc_id", "c"}}, R"({"match_count":0})"), "idle");
    // One usable hit is enough for progress; the one at -1 beside it does no harm.
    EXPECT_STREQ(judge("find_in_document", Json{{"doc_id", "c"}}, R"({"match_count":2,"hits":[{"start":1},{"start":-1}]})"),
                 "progress");
    // The read was held back by the round's budget, so it is not the model's idling. The message
    // also says material must still be read, and that is remembered.
    EXPECT_STREQ(judge("read_case_doc", Json{{"doc_id", "d"}},
                       R"({"budget_exhausted":true,"message":"must_read_this_round: 2"})"),
                 "neutral");
    EXPECT_TRUE(s.must_read_pending);
    // A material the round does not read (changed original, text too large)
    // is a refusal, not an idle read.
    EXPECT_STREQ(judge("read_case_doc", Json{{"doc_id", "f"}}, R"({"message":"x","original_changed":true})"), "neutral");
    EXPECT_STREQ(judge("read_case_doc", Json{{"doc_id", "g"}}, R"({"message":"x","too_large":true})"), "neutral");
    EXPECT_STREQ(judge("list_case_docs", Json::object(), "{}"), "neutral");
    // A failed call says nothing about the material and leaves the ledger's verdict neutral.
    EXPECT_STREQ(judge("read_case_doc", Json{{"doc_id", "e"}}, R"({"content":"x"})", false), "neutral");
}

// With a limit of one the first turn is already the last, so its end brings the wrap-up at once.
// The second turn start then trips the turn limit, by which time the instruction must have been
// written.
TEST(CaseOverviewSteering, WrapUpIsWrittenAsASteerInARun) {
    Scripted s;
    const std::string read =
        R"({"type":"tool_request","protocol_version":4,"request_id":"{rid}","tool_call_id":"t1","tool":"read_case_doc","args":{"doc_id":"a"}})";
    const std::string end = R"({"type":"turn_end","protocol_version":4,"request_id":"{rid}","elapsed_ms":5})";
    s.after_start = {kTurn, read, end, kTurn};
    auto req = s.request();
    req.explicit_turn_limit = 1;
    auto dispatcher = std::make_shared<FakeDispatcher>();
    dispatcher->answer = [](std::string_view, const Json&) {
        HostToolCallOutcome o;
        o.content = R"({"content":"正文"})";
        o.success = true;
        return o;
    };
    req.dispatcher = dispatcher;
    auto r = drive_pi_sidecar_run(std::move(req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Pi 主路径稳定性保险丝已停止本轮：模型轮次超过可调上限（max=1）");
    std::optional<Json> steer;
    for (const auto& w : s.starter->shared->written)
        if (auto v = core::parse_json(w); v && v->value("type", "") == "steer") steer = *v;
    ASSERT_TRUE(steer);
    EXPECT_EQ((*steer)["content"],
              "材料已读完，停止检索，现在按已掌握的内容调用 write_case_overview_report 写出报告；不确定的写「待核实」。");
}

// A wrap-up instruction that cannot be written: a runtime still running is
// stopped for what the run lacks; one already gone ended the run itself.
TEST(CaseOverviewSteering, AWrapUpThatCannotBeWrittenEndsTheRun) {
    // The second call name makes the difference between the first two rows: having written the
    // report changes which shortfall is named. In the third row the process has an exit code, and
    // that explains the end better than the steering could.
    struct Case {
        const char* name;
        std::string tool;  // the one call of the run's only turn
        bool exited;
        std::string message, code, stop_reason;
    };
    const std::vector<Case> cases = {
        {"running, no report", "read_case_doc", false, "模型反复检索未写出报告", "overview_idle_spin", "fuse"},
        {"running, report written", "write_case_overview_report", false, "报告已写出，但看板数据没有提交完成",
         "runtime_guard", "fuse"},
        {"runtime gone", "read_case_doc", true, "Pi Sidecar 在完成前意外退出（exit code 1）", "process_exit", "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        // Built as JSON since the tool's name varies; {rid} stays in the text and is filled with
        // the other placeholders.
        const std::string call = core::to_json_text(Json{{"type", "tool_request"},
                                                         {"protocol_version", 4},
                                                         {"request_id", "{rid}"},
                                                         {"tool_call_id", "t1"},
                                                         {"tool", c.tool},
                                                         {"args", {{"doc_id", "a"}}}});
        const std::string end = R"({"type":"turn_end","protocol_version":4,"request_id":"{rid}","elapsed_ms":5})";
        // The second turn is only reached when the instruction went out.
        s.after_start = {kTurn, call, end, kTurn};
        auto req = s.request();
        req.explicit_turn_limit = 1;
        const bool exited = c.exited;
        // Refuses the steer line and lets the rest through, so the start frame, the credential and
        // the tool result still arrive. Setting the exit code in the same step makes the process
        // look gone at the moment the write fails.
        s.starter->shared->refuse_write = [exited](testing::ScriptedProcess::Shared& sh, const std::string& l) {
            auto v = core::parse_json(l);
            if (!v || v->value("type", "") != "steer") return false;
            if (exited) sh.exit_code = 1;
            return true;
        };
        auto dispatcher = std::make_shared<FakeDispatcher>();
        dispatcher->answer = [](std::string_view, const Json&) {
            HostToolCallOutcome o;
            o.content = R"({"content":"正文"})";
            o.success = true;
            return o;
        };
        req.dispatcher = dispatcher;
        auto r = drive_pi_sidecar_run(std::move(req));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, AgentLlmError::Kind::Incomplete);
        EXPECT_EQ(r.error().message, c.message);
        ASSERT_EQ(s.trace->failures.size(), 1u);
        EXPECT_EQ(s.trace->failures[0].code, c.code);
        EXPECT_EQ(s.trace->failures[0].stop_reason, c.stop_reason);
        // One call, from the one turn: the run did not go on after the failed write.
        EXPECT_EQ(dispatcher->calls, std::vector<std::string>{c.tool});
    }
}

// ---------------------------------------------------------------- rules

TEST(RunRules, HostCallIds) {
    // 160 characters is the longest id taken over as it is.
    EXPECT_EQ(host_call_id(std::string(160, 'a')), std::string(160, 'a'));
    // Too long, empty, or with a character that is not allowed: each is replaced by the prefix of
    // 10 characters and 64 more, so the length of a made id does not depend on the input.
    for (std::string bad : {std::string(161, 'a'), std::string(), std::string("a b"), std::string("a/b")}) {
        const auto id = host_call_id(bad);
        EXPECT_TRUE(id.starts_with("host-call-"));
        EXPECT_EQ(id.size(), 10u + 64u);
    }
}

// Status and code together decide the category. At 503 the status wins over a quota code, at 404
// the code must name the model to count as such, and codes are compared without regard to case.
TEST(RunRules, ProviderCodesAndCategories) {
    EXPECT_EQ(classify_provider_error(404, "model_not_found"), RuntimeFailureCategory::model_not_found);
    EXPECT_EQ(classify_provider_error(404, "not_found"), RuntimeFailureCategory::provider_4xx);
    EXPECT_EQ(classify_provider_error(503, "quota_exceeded"), RuntimeFailureCategory::provider_5xx);
    EXPECT_EQ(classify_provider_error(400, "Insufficient_Credit"), RuntimeFailureCategory::quota);
    // Codes that are too long, start with an underscore, contain a space or mention a key are
    // replaced by one made from the status, so that arbitrary provider text does not get into
    // messages.
    for (std::string bad : {std::string(129, 'a'), std::string("_x"), std::string("a b"), std::string("bad_api_key")})
        EXPECT_EQ(sanitize_provider_error_code(400, bad), "provider_http_400") << bad;
    EXPECT_EQ(sanitize_provider_error_code(400, "rate_limit_exceeded"), "rate_limit_exceeded");
    EXPECT_EQ(runtime_failure_category_trace_text(RuntimeFailureCategory::provider_4xx), "provider4xx");
    EXPECT_EQ(runtime_failure_category_label(RuntimeFailureCategory::provider_4xx), "provider_4xx");
    auto e = AgentLlmError::provider_rejected("rate_limit_exceeded", "私密的服务商消息", 429, true);
    // The provider's own message is left out of what the user sees; status, code and whether a
    // retry makes sense remain.
    EXPECT_EQ(agent_llm_error_user_message(e), "LLM Provider 拒绝 HTTP 429/rate_limit_exceeded（可重试）");
    auto k = AgentLlmError::provider_rejected("invalid_api_key", "m", 401, false);
    EXPECT_EQ(agent_llm_error_user_message(k), "LLM Provider 拒绝 HTTP 401/provider_http_401（不可重试）");
    // When a key is being verified its code is the very answer wanted, so here invalid_api_key
    // stays readable.
    EXPECT_EQ(verification_error_user_message(k), "LLM Provider 拒绝 HTTP 401/invalid_api_key（不可重试）");
    EXPECT_EQ(runtime_error_text("provider_error", "boom"), "Pi Sidecar provider_error:boom");
    // A text that names HTTP 401 is turned into advice to renew the credential, whatever the code
    // given with it.
    EXPECT_EQ(runtime_error_text("x", "HTTP 401 unauthorized"),
              "Pi Provider 认证失败：HTTP 401 unauthorized。请前往「设置 → AI」重新配置凭据后重试。");
}

// Two checks on the end of a run: whether the reply is usable, and whether an empty end after
// reading alone means that the model gave up.
TEST(RunRules, FinalReplyChecks) {
    // The length limit fails a reply that has text; with a normal stop the same text would do.
    EXPECT_EQ(final_reply_failure(true, "答", "length", false)->code, "output_length");
    EXPECT_FALSE(final_reply_failure(false, "", "stop", true));
    EXPECT_EQ(final_reply_failure(false, " \n", "stop", false)->code, "empty_response");
    RunToolResult read{"read_case_doc", "c", {}, Json::object(), {}, 0, 0, 0, false, true};
    RunToolResult write{"write_case_overview_report", "c", {}, Json::object(), {}, 0, 0, 0, false, true};
    const LastTurnFigures idle{0, 0};
    // Reads alone, nothing written and both figures of the last turn at zero: that is the failure.
    // Each line below changes one condition, a report write, no calls, a figure of 3 or unknown
    // figures, and the failure goes away.
    EXPECT_TRUE(empty_final_response_failure(false, "stop", false, idle, {read}));
    EXPECT_FALSE(empty_final_response_failure(false, "stop", false, idle, {read, write}));
    EXPECT_FALSE(empty_final_response_failure(false, "stop", false, idle, {}));
    EXPECT_FALSE(empty_final_response_failure(false, "stop", false, LastTurnFigures{3, 0}, {read}));
    EXPECT_FALSE(empty_final_response_failure(false, "stop", false, std::nullopt, {read}));
}

// Each part uses a guard state of its own, since the counters carry over from call to call.
TEST(RunRules, Fuses) {
    RunGuardState g;
    // Turns 1 to 64 are within the default limit; the 65th stops the run.
    for (int i = 0; i < 64; ++i) EXPECT_FALSE(g.note_turn_start());
    auto t = g.note_turn_start();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->message(), "Pi 主路径稳定性保险丝已停止本轮：模型轮次超过可调上限（max=64）");

    RunGuardState zero;
    // A limit of zero means no turn at all, not no limit.
    zero.limits.max_model_turns = 0;
    EXPECT_TRUE(zero.note_turn_start());

    // Three turns in a row with the same failure.
    RunGuardState f;
    std::optional<GuardStop> stop;
    for (int turn = 1; turn <= 3; ++turn) {
        f.model_turn = static_cast<std::uint32_t>(turn);
        // Same tool, same code, three different turns: the third one stops the run.
        stop = f.record_tool_failure("read_case_doc", "db", "忙");
        if (turn < 3) {
            EXPECT_FALSE(stop);
        }
    }
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->count, 3u);
    // Five within one turn.
    RunGuardState same;
    same.model_turn = 1;
    // Failures within one turn get more room: four are tolerated and the fifth stops, because the
    // model has not yet seen the earlier ones.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(same.record_tool_failure("t", "c", "r"));
    auto five = same.record_tool_failure("t", "c", "r");
    ASSERT_TRUE(five);
    EXPECT_EQ(five->count, 5u);
    // The projection submit gets five turns.
    RunGuardState proj;
    for (int turn = 1; turn <= 5; ++turn) {
        proj.model_turn = static_cast<std::uint32_t>(turn);
        // This tool's arguments are long and often need correcting, so it has until the fifth turn
        // where others have until the third.
        auto s = proj.record_tool_failure("submit_case_overview_projection", "invalid_arguments", "x");
        EXPECT_EQ(s.has_value(), turn == 5);
    }
    // A success in between starts again.
    RunGuardState reset;
    reset.model_turn = 1;
    reset.record_tool_failure("t", "c", "r");
    // After a success the next failure is the first of a new series, even with the same tool and
    // code.
    reset.reset_tool_failures();
    reset.model_turn = 2;
    reset.record_tool_failure("t", "c", "r");
    EXPECT_EQ(reset.failure_count, 1u);

    // A code counts against a source only for tools that use it: the key code matters to
    // web_search and means nothing to read_case_doc.
    EXPECT_TRUE(is_source_failure_code("exa_search", "connector_rate_limited"));
    EXPECT_TRUE(is_source_failure_code("web_search", "deepseek_key_missing"));
    EXPECT_FALSE(is_source_failure_code("read_case_doc", "deepseek_key_missing"));
    // Key codes are shown as they are, without their message. Otherwise the message is used, even
    // when it is empty, and the code stands in when there is no message at all.
    EXPECT_EQ(failure_reason_text("deepseek_x", std::string("m")), "deepseek_x");
    EXPECT_EQ(failure_reason_text("c", std::string("")), "");
    EXPECT_EQ(failure_reason_text("c", std::nullopt), "c");
    EXPECT_TRUE(content_reports_legal_data_unavailable(R"({"yuandian_unavailable": true})"));
    // 501 characters are cut to 500 and an ellipsis is added, so the result is one character
    // longer than the limit.
    EXPECT_EQ(clip_reason_text(std::string(501, 'x')), std::string(500, 'x') + "…");

    RunToolResult key_fail{"web_search", "c", "m", Json::object(), Json{{"error_code", "deepseek_key_invalid"}},
                           0, 0, 0, false, false};
    // A bad key found by web_search is also remembered for web_fetch, while the exa_ tools do not
    // depend on it.
    EXPECT_TRUE(has_earlier_deepseek_key_failure("web_fetch", {key_fail}));
    EXPECT_FALSE(has_earlier_deepseek_key_failure("exa_search", {key_fail}));
}

TEST(RunRules, WebSourceStops) {
    WebSourceStops s;
    const Json q = {{"query", "借款"}};
    // One rate-limited answer is tolerated, the second closes the source, and exa_contents is then
    // closed along with exa_search.
    EXPECT_FALSE(s.record_source_failure("exa_search", q, "connector_rate_limited", "限流"));
    EXPECT_TRUE(s.record_source_failure("exa_search", q, "connector_rate_limited", "限流"));
    EXPECT_EQ(s.stopped_source_text("exa_contents"), "该联网来源本轮多次失败，已停止；请改用其他来源或基于已有材料收尾。");
    EXPECT_FALSE(s.stopped_source_text("web_fetch"));

    WebSourceStops once;
    // A rejection by the provider will not pass by itself, so one is enough, and its own reason
    // leads the text.
    EXPECT_TRUE(once.record_source_failure("web_fetch", q, "connector_provider_rejected", "来源已停止服务"));
    EXPECT_EQ(*once.stopped_source_text("web_fetch"),
              "来源已停止服务 本轮已停止该联网来源，不要再次调用同一来源；请改用其他来源或基于已有材料收尾。");

    WebSourceStops nr;
    // Addresses are compared without surrounding spaces and without the part after #, so "x#one"
    // and "  x#two " are the same query and the second is not worth sending.
    EXPECT_FALSE(nr.record_source_failure("web_fetch", Json{{"url", "https://a.cn/x#one"}}, "connector_no_results", ""));
    EXPECT_EQ(nr.same_query_retry_text("web_fetch", Json{{"url", "  https://a.cn/x#two "}}),
              "这个查询 / 网址刚才已经没有结果，不要原样重试。");
    WebSourceStops twelve;
    // Twelve different searches without a result close the source. The repeat of query "0" is not
    // counted: if it were, the stop would come one search earlier, at i == 10.
    for (int i = 0; i < 12; ++i) {
        const bool stopped = twelve.record_source_failure("firecrawl_search", Json{{"query", std::to_string(i)}},
                                                          "connector_no_results", "");
        EXPECT_EQ(stopped, i == 11);
        if (i == 0) {
            EXPECT_FALSE(twelve.record_source_failure("firecrawl_search", Json{{"query", "0"}},
                                                      "connector_no_results", ""));
        }
    }
    EXPECT_FALSE(twelve.record_source_failure("web_search", q, "connector_x", ""));

    HostToolCallOutcome o = failed("connector_rate_limited", "限流");
    // Both the error text and the content are rewritten, because the model reads the content and
    // the outcome reports the text.
    mark_result_source_stopped(o);
    EXPECT_EQ(*o.error_message, "限流 该来源本轮已停止，不要再调用。");
    EXPECT_EQ(o.content, R"({"error":"限流 该来源本轮已停止，不要再调用。"})");
}

// Ten questions go in and nine come out, the blank last one being dropped. The indexes below are
// those of the input, as nothing before it is removed.
TEST(RunRules, AskUserQuestions) {
    auto qs = parse_ask_user_questions(Json::parse(R"({"questions":[
        {"question":" 是否起诉？ ","options":["是"," 是 ",{"label":"否"},3]},
        {"question":"多选","multiple":true},
        {"question":"范围","options":["a","b","c"],"multiple":true,"min_selections":5,"max_selections":1},
        {"question":"负数","options":["a"],"multiple":true,"min_selections":-1},
        {"question":"确认","options":["甲"],"allow_input":true,"trusted_confirmation":{"field_name":"f","candidate_option":"甲"}},
        {"question":"角度","options":["取消","先写事实稿","我来给角度"]},
        {"question":"画像","allow_input":true,"trusted_diligence_profile_confirmation":{"field":"deal_type"}},
        {"question":"记下吗？","options":["记下","不记"],"trusted_diligence_playbook_confirmation":{"kind":"playbook_rule","rule":" 实缴看凭证 "}},
        {"question":"无规矩","options":["记下","不记"],"trusted_diligence_playbook_confirmation":{"kind":"playbook_rule"}},
        {"question":"  "}]})"));
    ASSERT_EQ(qs.size(), 9u);
    EXPECT_EQ(qs[0].question, "是否起诉？");
    // Options are trimmed and compared afterwards, so " 是 " is a duplicate; an object gives its
    // label; the number 3 is no option.
    EXPECT_EQ(qs[0].options, (std::vector<std::string>{"是", "否"}));
    // Several choices need something to choose from, so without options the flag is dropped
    // together with its bounds.
    EXPECT_FALSE(qs[1].multiple);
    EXPECT_FALSE(qs[1].min_selections);
    // The bounds are made to fit: a minimum of 5 is cut to the three options there are, and a
    // maximum of 1 is then raised to that minimum.
    EXPECT_EQ(qs[2].min_selections, 3u);
    EXPECT_EQ(qs[2].max_selections, 3u);
    // A negative minimum is ignored, not taken as zero.
    EXPECT_FALSE(qs[3].min_selections);
    EXPECT_FALSE(qs[4].trusted_confirmation);
    // The input had no field for this; the three fixed options are what mark the question.
    ASSERT_TRUE(qs[5].trusted_diligence_eval_angle);
    EXPECT_EQ(qs[5].trusted_diligence_eval_angle->kind, "eval_angle");
    EXPECT_TRUE(qs[6].trusted_diligence_profile_confirmation);
    // The stored playbook question keeps the rule the answer will write.
    ASSERT_TRUE(qs[7].trusted_diligence_playbook_confirmation);
    EXPECT_EQ(qs[7].trusted_diligence_playbook_confirmation->rule, "实缴看凭证");
    EXPECT_NE(core::to_json_text(agent_protocol::ask_question_to_json(qs[7])).find(R"("rule":"实缴看凭证")"),
              std::string::npos);
    // A playbook confirmation without a rule has nothing to write down, so it stays an ordinary
    // question.
    EXPECT_FALSE(qs[8].trusted_diligence_playbook_confirmation);
}

// A citation may come as an object or as a list by position, and is refused with a text that names
// the field at fault.
TEST(RunRules, Citations) {
    auto c = decode_citation(Json::parse(R"({"ref":1,"type":"doc","source":"起诉状","page":3})"));
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->verified);
    EXPECT_FALSE(c->quote);
    EXPECT_FALSE(decode_citation(Json::parse(R"({"ref":1,"type":"doc","source":"x","verified":false})"))->verified);
    // `ref` is an unsigned 32-bit number: -1 and 4294967296, one above the largest, are refused,
    // and 4294967295 is still taken.
    EXPECT_FALSE(decode_citation(Json::parse(R"({"ref":-1,"type":"doc","source":"x"})")));
    EXPECT_FALSE(decode_citation(Json::parse(R"({"ref":4294967296,"type":"doc","source":"x"})")));
    EXPECT_TRUE(decode_citation(Json::parse(R"({"ref":4294967295,"type":"doc","source":"x"})")));
    // Plain JSON objects hold one value per key, so the second quote would go unnoticed there;
    // this parser keeps enough of the text to report it.
    auto dup = core::parse_json_for_decoding(R"({"ref":1,"type":"doc","source":"x","quote":"a","quote":"b"})");
    ASSERT_TRUE(dup);
    EXPECT_EQ(decode_citation(dup->value).error(), "duplicate field `quote`");
    EXPECT_EQ(decode_citation(Json::parse(R"({"type":"doc","source":"x"})")).error(), "missing field `ref`");
    // By position the fields are ref, type and source; those after them may be left off. The last
    // case has ten entries, more than there are fields, and is refused.
    auto arr = decode_citation(Json::parse(R"([2,"doc","答辩状"])"));
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->ref, 2u);
    EXPECT_EQ(arr->source, "答辩状");
    EXPECT_FALSE(decode_citation(Json::parse(R"([1,"doc","x",null,null,null,true,null,null,1])")));
}

// Arguments may be an object or a string holding one. What tells the cases apart is whether they
// are still to be checked against the tool's schema, which some case-overview tools are spared.
TEST(RunRules, ToolArgumentsAndFrames) {
    auto obj = normalize_tool_arguments("read_case_doc", Json{{"doc", "x"}});
    ASSERT_TRUE(obj);
    EXPECT_TRUE(obj->validate_against_frozen_tool);
    EXPECT_FALSE(normalize_tool_arguments("write_case_overview_report", Json{{"a", 1}})->validate_against_frozen_tool);
    // A string with a trailing comma is repaired to {"a":1}. The same text for "other" is repaired
    // too but stays subject to the schema.
    auto repaired = normalize_tool_arguments("submit_case_overview_projection", Json(R"({"a":1,})"));
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->arguments, Json({{"a", 1}}));
    EXPECT_FALSE(repaired->validate_against_frozen_tool);
    EXPECT_TRUE(normalize_tool_arguments("other", Json(R"({"a":1,})"))->validate_against_frozen_tool);
    EXPECT_EQ(repair_json_text(R"({"a":1,})")->stage, JsonRepairStage::TrailingCommas);
    EXPECT_EQ(repair_json_text(R"({"a":[1,2)")->stage, JsonRepairStage::BalancedDelimiters);
    // Valid JSON but a list, so there is nothing to repair and still no object to pass on.
    auto arr = normalize_tool_arguments("other", Json("[1]"));
    ASSERT_FALSE(arr);
    EXPECT_TRUE(arr.error().starts_with("Pi 工具参数保守修复后不是 JSON object（tool_ref=ref:"));
    EXPECT_TRUE(normalize_tool_arguments("x", Json())
                    .error()
                    .starts_with("Pi 工具参数必须是 JSON object 或待修复 JSON string（tool_ref="));
    // A name that is not known may be any text the model made up, so messages show a reference in
    // its place.
    EXPECT_TRUE(tool_label("made_up_tool", {}).starts_with("ref:"));
    EXPECT_EQ(tool_label("read_case_doc", {}), "read_case_doc");

    RecentFrameTypes f;
    // Six types go in and five are kept, so turn_start is gone. "Bad" is not a well-formed type
    // name and shows as a question mark.
    for (auto t : {"turn_start", "delta", "delta", "delta", "tool_request", "Bad"}) f.remember(std::string(t));
    EXPECT_EQ(f.joined(), "delta,delta,delta,tool_request,?");
}

// Repairs are tried in stages and the result names the last one that was needed. A text with
// control characters and a trailing comma is reported as TrailingCommas, although both were
// mended.
TEST(RunRules, JsonRepairStagesAndTexts) {
    const struct {
        std::string text;
        std::optional<JsonRepairStage> stage;
        Json value;
    } cases[] = {
        {R"({"a":1})", JsonRepairStage::Strict, Json{{"a", 1}}},
        // Tab, line feed and carriage return stay in the value; other control
        // characters inside a string are dropped.
        {"{\"a\":\"x\u0001y\"}", JsonRepairStage::ControlCharacters, Json{{"a", "xy"}}},
        {"{\"a\":\"x\ny\"}", JsonRepairStage::ControlCharacters, Json{{"a", "x\ny"}}},
        {"{\"a\":\"\u001f\tx\r\n\u001by\u007f\"}", JsonRepairStage::ControlCharacters, Json{{"a", "\tx\r\ny\u007f"}}},
        {"{\"a\":\"x\\\u0001y\"}", std::nullopt, Json()},
        {"{\"a\":\"\u0002\",\"b\":[\"\u0003\"],}", JsonRepairStage::TrailingCommas, Json{{"a", ""}, {"b", Json::array({""})}}},
        {R"({"a":1,})", JsonRepairStage::TrailingCommas, Json{{"a", 1}}},
        {R"({"a":[1,2,],})", JsonRepairStage::TrailingCommas, Json{{"a", {1, 2}}}},
        {R"({"a":[1,2)", JsonRepairStage::BalancedDelimiters, Json{{"a", {1, 2}}}},
        {R"({"a":[1,2,)", JsonRepairStage::BalancedDelimiters, Json{{"a", {1, 2}}}},
        {R"({"a":1}})", JsonRepairStage::ExcessClosers, Json{{"a", 1}}},
        {R"([{"a":1)", std::nullopt, Json()},
        {"not json", std::nullopt, Json()},
    };
    // A row without a stage must be refused with the one fixed sentence, so the model learns that
    // its text was not guessed at.
    for (const auto& c : cases) {
        auto done = repair_json_text(c.text);
        if (!c.stage) {
            ASSERT_FALSE(done) << c.text;
            EXPECT_EQ(done.error(), "工具参数不是合法 JSON，且无法保守修复") << c.text;
            continue;
        }
        ASSERT_TRUE(done) << c.text << ": " << done.error();
        EXPECT_EQ(done->stage, *c.stage) << c.text;
        EXPECT_EQ(done->value, c.value) << c.text;
    }
    // Size: valid JSON of any size parses; 5 MiB of anything else is refused unrepaired.
    const std::string big = "\"" + std::string(5 * 1024 * 1024 - 2, 'x') + "\"";
    // 5 MiB including the two quotes. Strict parsing comes before the size check, so length alone
    // is no reason to refuse.
    EXPECT_EQ(repair_json_text(big)->stage, JsonRepairStage::Strict);
    const std::string broken = "{" + std::string(5 * 1024 * 1024 - 1, ' ');
    // Exactly the limit of 5242880 is already too much for a repair.
    ASSERT_EQ(broken.size(), 5242880u);
    EXPECT_EQ(repair_json_text(broken).error(), "参数超过 5242880 字符且非合法 JSON,拒绝修复");
    // A closer is dropped when nothing is open for it: the first ] and the second } go, and the
    // matched pairs stay.
    EXPECT_EQ(drop_unmatched_closers("]{a}}[b]"), "{a}[b]");
}

// Revisions order the history, the compaction boundary before it and the user's input after it; a
// start that breaks the order is refused.
TEST(RunRules, StartHistory) {
    auto check = [](std::vector<std::uint64_t> h, std::uint64_t session, std::optional<std::uint64_t> input,
                    std::optional<std::uint64_t> boundary = std::nullopt) {
        // The boundary takes part only if it is given, so that a boundary of 0 can be told from
        // none; the case with 0 has an error of its own.
        ap::StartRevisionInput in{session, std::move(h), input, boundary.has_value(), boundary.value_or(0)};
        auto r = check_start_history(in);
        return r ? std::string() : r.error();
    };
    // Equal neighbours are not strictly increasing; in the next case 5 lies above the session's 4.
    EXPECT_EQ(check({1, 2, 2}, 5, 5), "Pi start history revision 必须严格递增且不超过 session revision");
    EXPECT_EQ(check({1, 5}, 4, 4), "Pi start history revision 必须严格递增且不超过 session revision");
    // The summary covers everything up to its boundary. With 3 as the boundary and 3 as the first
    // entry, that entry would be told twice; 2 is fine.
    EXPECT_EQ(check({3, 4}, 5, 5, 3), "Pi start compaction summary 边界必须早于第一条历史 revision");
    EXPECT_EQ(check({3, 4}, 5, 5, 2), "");
    EXPECT_EQ(check({3, 4}, 5, 5, 0), "Pi start compaction summary revision 必须为正");
    // The input is revision 5, and so is the last history entry, but the input has to come after
    // it.
    EXPECT_EQ(check({3, 5}, 5, 5), "Pi start input revision 必须等于当前 session revision 且晚于历史");
    EXPECT_EQ(check({}, 5, std::nullopt), "Pi start operation 必须携带真实 input revision");
    ap::PiModelRef m{"quillmark-custom", "m", std::nullopt, ap::PiCustomModel{}};
    // The level is set in a form the model may not have declared: its own thinkingFormat is
    // removed and support for a reasoning effort is switched on.
    m.quillmark_custom->compat.value = Json{{"thinkingFormat", "x"}, {"keep", 1}};
    apply_custom_thinking_level(m, "high");
    EXPECT_EQ(m.thinking_level, "high");
    EXPECT_TRUE(m.quillmark_custom->reasoning);
    EXPECT_FALSE(m.quillmark_custom->compat.value.contains("thinkingFormat"));
    EXPECT_EQ(m.quillmark_custom->compat.value["supportsReasoningEffort"], true);
}

// The times are counted from the start of the run, and each window ends at its exact value: one
// millisecond less and the run continues.
TEST(RunRules, Liveness) {
    Liveness l;
    EXPECT_EQ(l.verdict(19'999ms), LivenessVerdict::Continue);
    EXPECT_EQ(l.verdict(20'000ms), LivenessVerdict::StartupTimedOut);
    // From ready on, the first event has 300 s, so the limit is at 301 s. The refresh at 200 s
    // does not move it, as with the heartbeats in the timer test.
    l.note_ready(1'000ms);
    l.note_refresh(200'000ms);
    EXPECT_EQ(l.verdict(301'000ms), LivenessVerdict::StartupTimedOut);
    // The first real activity ends the startup phase. From 250 s another 900 s may pass in
    // silence, hence the limit at 1150 s.
    l.note_activity(250'000ms);
    EXPECT_EQ(l.phase, LivenessPhase::Active);
    EXPECT_EQ(l.verdict(1'149'999ms), LivenessVerdict::Continue);
    EXPECT_EQ(l.verdict(1'150'000ms), LivenessVerdict::Stalled);
    // Past the limit the remaining time is zero, not negative, so it can be used as a wait.
    EXPECT_EQ(l.remaining(2'000'000ms), 0ms);
    // At two hours the run is stalled as well, but the total limit is the verdict given.
    EXPECT_EQ(l.verdict(7'200'000ms), LivenessVerdict::ExtremeDurationExceeded);
    // The custom provider gets 900 s for its first event, three times the 300 s that apply
    // otherwise.
    EXPECT_EQ(run_guard_limits(std::string("quillmark-custom")).first_event_timeout, 900'000ms);
    EXPECT_EQ(run_guard_limits(std::nullopt).first_event_timeout, 300'000ms);
}

}  // namespace
}  // namespace qm::agent_run
