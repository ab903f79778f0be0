// The runtime process itself, driven over its standard input and output the
// way the program drives it, against the fake chat-completions server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "models/agent_protocol/agent_protocol.h"
#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/message_codec.h"
#include "models/agent_protocol/messages.h"
#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/request_checks.h"
#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/tools.h"
#include "foundation/core/process.h"
#include "fakes/chat_completions_fake.h"
#include "fakes/oauth_fake.h"

namespace qm::agent_protocol {
namespace {

using testing::FakeAnswer;
using testing::FakeChatCompletions;
// The tests search the runtime's stderr and output lines for this exact text to show that the key
// does not leak.
constexpr const char* kKey = "sk-test-secret-0123456789";

// Plays the host's part: starts the runtime as a child process, writes one message per line to its
// standard input and reads its replies line by line. Tests usually call start_run(), then next()
// or until(), then finish(). read_line() is the raw way in, for lines that next() should not
// decode or record.
class Host {
public:
    explicit Host(const FakeChatCompletions& fake, std::map<std::string, std::string> extra = {}) {
        core::ProcessSpec spec;
        spec.program = QM_RUNTIME_EXE;
        // The short retry delay and the 400 ms idle limit keep the failure tests quick. The
        // 60-second heartbeat keeps heartbeats out of the exact message orders that tests compare.
        // The parent pid is this test process, because it is the one that spawns the runtime.
        spec.env_set = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", fake.base_url()},
                        {"QUILLMARK_RUNTIME_RETRY_DELAY_MS", "10"},
                        {"QUILLMARK_RUNTIME_STREAM_IDLE_MS", "400"},
                        {"QUILLMARK_RUNTIME_HEARTBEAT_MS", "60000"},
                        {"QUILLMARK_RUNTIME_PARENT_PID", std::to_string(::getpid())}};
        // Applied after the defaults, so a test can replace any of them, as the heartbeat test
        // does with 30 ms.
        for (auto& [k, v] : extra) spec.env_set[k] = v;
        auto child = core::ChildProcess::spawn(spec);
        EXPECT_TRUE(child) << child.error().text();
        child_.emplace(std::move(*child));
    }
    // A failed write is a fatal assertion, but it only leaves this helper; the test goes on and
    // fails at its next read.
    void send(const std::string& line) {
        auto r = child_->write_stdin(line + "\n", core::CancelToken::never());
        ASSERT_TRUE(r);
    }
    void send(const PiHostRequest& r) {
        std::string out;
        serialize_host_request(r, out);
        send(out);
    }
    // Waits at most 20 seconds, so a silent runtime fails the test instead of hanging it. A read
    // error is recorded as a failure and also returns nullopt. Lines read directly through here
    // are not added to lines_.
    std::optional<std::string> read_line() {
        auto l = child_->read_line(core::CancelToken::never(), std::chrono::steady_clock::now() + std::chrono::seconds(20));
        EXPECT_TRUE(l) << l.error().text();
        return l ? *l : std::nullopt;
    }
    // Reads one reply and checks that it belongs to "req-1", which is why the tests use that id
    // for their requests. When the output has ended it returns a blank error message, so until()
    // stops and the caller's type check fails.
    PiSidecarMessage next() {
        auto l = read_line();
        EXPECT_TRUE(l.has_value()) << "runtime ended; stderr: " << child_->stderr_text();
        if (!l) return msg::Error{};
        auto m = decode_sidecar_message(*l);
        EXPECT_TRUE(m) << *l;
        EXPECT_TRUE(check_sidecar_reply(*m, "req-1")) << *l;
        // Only lines that pass through next() are kept, so the later searches for secrets cover
        // these and not what read_line() returned.
        lines_.push_back(*l);
        return m ? *m : PiSidecarMessage(msg::Error{});
    }
    // Reads until a message of `type`, collecting the types seen.
    PiSidecarMessage until(std::string_view type, std::vector<std::string>* seen = nullptr) {
        // The bound stops a runtime that keeps sending other messages, such as heartbeats, from
        // holding the test forever.
        for (int i = 0; i < 1000; ++i) {
            auto m = next();
            if (seen) seen->emplace_back(sidecar_message_type(m));
            // An error ends the search whatever type was asked for, so until("done") on a failed
            // run returns the error at once. Callers therefore check the type before they use
            // std::get on the result.
            if (sidecar_message_type(m) == type || (type != "error" && sidecar_message_type(m) == "error")) return m;
        }
        ADD_FAILURE() << "no " << type;
        return msg::Error{};
    }
    // Sends the two lines a run needs: the start request, then the credential bound to it. The key
    // travels only in the second line.
    void start_run(std::vector<PiToolDefinition> tools = {},
                   const std::function<void(PiStartRequest&)>& adjust = nullptr) {
        PiStartRequest s;
        s.request_id = "req-1";
        s.run_id = "run-1";
        s.run_epoch = 2;
        s.session_id = "ses-1";
        s.session_revision = 5;
        s.capability_snapshot_id = "cap-1";
        s.system_prompt = "你是律师助手";
        s.user_message = "请总结案情";
        s.input_host_projection_revision = 5;
        s.model = {"deepseek", "deepseek-chat", std::nullopt, std::nullopt};
        s.tools = std::move(tools);
        s.credential_binding = binding();
        // Runs last, so a test can override any default above, including the model.
        if (adjust) adjust(s);
        std::string out;
        write_pi_start_request(s, out);
        send(out);
        send(build_sidecar_credential_message(binding(), encode_pi_credential(PiCredentialApiKey{kKey, {}})));
    }
    // The run, session, epoch and provider here repeat what start_run() puts in its request.
    // Change them together, since the credential is bound to that run.
    static PiCredentialBinding binding() {
        return {"run-1", "ses-1", "00000000-0000-4000-8000-000000000001", 2, "deepseek",
                "00000000-0000-4000-8000-000000000002", 1, 4102444800000};
    }
    // Closing standard input tells the runtime that the host is done; the exit is then awaited for
    // up to 20 seconds. If the wait fails, a default ExitStatus is returned after the failure is
    // recorded.
    core::ExitStatus finish() {
        child_->close_stdin();
        auto st = child_->wait(core::CancelToken::never(), std::chrono::steady_clock::now() + std::chrono::seconds(20));
        EXPECT_TRUE(st);
        return st ? *st : core::ExitStatus{};
    }
    std::string stderr_text() const { return child_->stderr_text(); }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    // Optional because the child is only available after spawn() has succeeded in the constructor
    // body.
    std::optional<core::ChildProcess> child_;
    std::vector<std::string> lines_;
};

// One process answers the health check and then the catalog request. The replies are read with
// read_line() and decoded here, which leaves out the request id check that next() makes.
TEST(AgentRuntime, HealthAndCatalog) {
    FakeChatCompletions fake;
    Host host(fake);
    host.send(req::HealthCheck{});
    auto l = host.read_line();
    ASSERT_TRUE(l);
    auto h = decode_sidecar_message(*l);
    ASSERT_TRUE(h) << *l;
    const auto& health = std::get<msg::Health>(*h);
    EXPECT_TRUE(health.capabilities.direct_chat.value_or(false));
    EXPECT_TRUE(health.capabilities.host_owned_settlement.value_or(false));
    EXPECT_EQ(health.platform, host_runtime_platform());
    EXPECT_TRUE(validate_exact_runtime_provenance(health.runtime_provenance));
    EXPECT_NE(health.runtime_provenance.compiled_artifact_sha256, std::string(64, '0'));
    host.send(req::CatalogRequest{});
    auto c = decode_sidecar_message(*host.read_line());
    ASSERT_TRUE(c);
    EXPECT_FALSE(std::get<msg::Catalog>(*c).providers.empty());
    EXPECT_TRUE(host.finish().success());  // the catalog process ends by itself
}

// Walks one run through two model turns. The first scripted answer calls a tool, the host supplies
// the result, and the second answer is the text that ends the run. Two requests at the fake server
// are therefore expected.
TEST(AgentRuntime, RunWithToolRequestStreamsAndSettles) {
    FakeChatCompletions fake;
    fake.script(FakeAnswer::call("call-1", "read_case_doc", R"({"doc":"起诉状"})"));
    FakeAnswer a = FakeAnswer::say({"本案", "是借款", "纠纷。"});
    a.reasoning = {"先看材料"};
    fake.script(a);
    Host host(fake);
    PiToolDefinition tool{"read_case_doc", "读取案件文件", SortedJson{Json{{"type", "object"}}}, false};
    host.start_run({tool});
    auto ready = host.next();
    ASSERT_EQ(sidecar_message_type(ready), "ready");
    EXPECT_EQ(std::get<msg::Ready>(ready).run_epoch, 2u);
    // Collects what comes before the tool request, so the counts below describe only the first
    // turn.
    std::vector<std::string> before;
    auto request = host.until("tool_request", &before);
    ASSERT_EQ(sidecar_message_type(request), "tool_request");
    // The turn of the call is still open when the call goes out.
    EXPECT_EQ(std::count(before.begin(), before.end(), "turn_start"), 1);
    EXPECT_EQ(std::count(before.begin(), before.end(), "turn_end"), 0);
    const auto& tr = std::get<msg::ToolRequest>(request);
    EXPECT_EQ(tr.tool, "read_case_doc");
    EXPECT_EQ(tr.args["doc"], "起诉状");
    req::ToolResult result;
    result.request_id = "req-1";
    // The id is taken from the runtime's own request, since that is how it matches a result to the
    // waiting call.
    result.tool_call_id = tr.tool_call_id;
    result.content = "原告张三诉被告李四";
    host.send(result);
    // Starts empty after the tool request, so the first turn_end found in it closes the first turn
    // and the first turn_start opens the second.
    std::vector<std::string> seen;
    auto done = host.until("done", &seen);
    ASSERT_EQ(sidecar_message_type(done), "done");
    // The final content is the three scripted pieces joined in order, without the reasoning text.
    EXPECT_EQ(std::get<msg::Done>(done).content, "本案是借款纠纷。");
    EXPECT_EQ(std::get<msg::Done>(done).stop_reason, "stop");
    // Checks presence only and ignores order; the two checks below settle the order.
    EXPECT_THAT(seen, ::testing::IsSupersetOf({"tool_complete", "turn_start", "reasoning", "delta", "turn_end"}));
    // It ends once the call's answer is in, before the next turn starts.
    const auto completed = std::find(seen.begin(), seen.end(), "tool_complete");
    // A distance of 1 means that turn_end is the very next message after tool_complete, with
    // nothing between them.
    EXPECT_EQ(std::find(completed, seen.end(), "turn_end") - completed, 1) << ::testing::PrintToString(seen);
    EXPECT_LT(std::find(seen.begin(), seen.end(), "turn_end"), std::find(seen.begin(), seen.end(), "turn_start"));
    EXPECT_EQ(sidecar_message_type(host.next()), "settled_candidate");
    EXPECT_TRUE(host.finish().success());
    // The tool's answer went back to the model, with the delivered key.
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].authorization, std::string("Bearer ") + kKey);
    EXPECT_EQ(reqs[1].body["messages"].back()["content"], "原告张三诉被告李四");
    // The second turn went on the connection the first one left open.
    EXPECT_EQ(reqs[1].remote_port, reqs[0].remote_port);
    // The key may reach the model server in the Authorization header, but neither stderr nor any
    // recorded reply may contain it.
    EXPECT_EQ(host.stderr_text().find(kKey), std::string::npos);
    for (const auto& l : host.lines()) EXPECT_EQ(l.find(kKey), std::string::npos);
}

// The first answer is a 429 and the second succeeds, so the run must recover by itself and still
// tell the host about the retry.
TEST(AgentRuntime, RateLimitThenSuccessShowsTheRetry) {
    FakeChatCompletions fake;
    fake.script(FakeAnswer::error(429, "rate_limit_exceeded"));
    fake.script(FakeAnswer::say({"好"}));
    Host host(fake);
    host.start_run();
    std::vector<std::string> seen;
    auto done = host.until("done", &seen);
    ASSERT_EQ(sidecar_message_type(done), "done");
    // Gives the index of the first message of a type, or the size of the list when there is none.
    // A missing message thus gets an index past "done", and one of the comparisons below fails.
    auto at = [&](std::string_view t) { return std::find(seen.begin(), seen.end(), t) - seen.begin(); };
    // The retry is announced before the second attempt streams, and its end
    // is reported when that attempt has finished.
    EXPECT_LT(at("retry_started"), at("delta"));
    EXPECT_LT(at("delta"), at("retry_finished"));
    EXPECT_LT(at("retry_finished"), at("done"));
    for (const auto& l : host.lines()) {
        // A cheap text filter, so that only the retry lines are decoded again. The order checks
        // above already fail if there is no such line.
        if (l.find("\"retry_started\"") == std::string::npos) continue;
        auto m = std::get<msg::RetryStarted>(*decode_sidecar_message(l));
        ASSERT_TRUE(m.provider_rejection);
        EXPECT_EQ(m.provider_rejection->status, 429);
        // Attempts count from 1, so the first retry reports 1 and not 0.
        EXPECT_EQ(m.attempt, 1u);
    }
    host.finish();
}

// One first try and two retries make three requests, and each of them stalls. Two retry_started
// messages go with them, because the last failure is reported as an error and starts no further
// retry.
TEST(AgentRuntime, StalledStreamRetriesThenFails) {
    FakeChatCompletions fake;
    for (int i = 0; i < 3; ++i) {
        FakeAnswer a = FakeAnswer::say({"x"});
        // Stalls before the scripted text, so the 400 ms idle limit set by Host has to end each
        // attempt.
        a.stall_after = 0;
        fake.script(a);
    }
    Host host(fake, {{"QUILLMARK_RUNTIME_MAX_RETRIES", "2"}});
    host.start_run();
    std::vector<std::string> seen;
    auto e = host.until("error", &seen);
    ASSERT_EQ(sidecar_message_type(e), "error");
    EXPECT_EQ(std::get<msg::Error>(e).code, "provider_timeout");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "retry_started"), 2);
    EXPECT_EQ(fake.requests().size(), 3u);
    host.finish();
}

// A refused key would be refused again, so exactly one request may reach the server. The error
// still carries the provider's status for the host to show.
TEST(AgentRuntime, AuthenticationFailureIsNotRetried) {
    FakeChatCompletions fake;
    fake.script(FakeAnswer::error(401, "invalid_api_key"));
    Host host(fake);
    host.start_run();
    auto e = host.until("error");
    const auto& err = std::get<msg::Error>(e);
    EXPECT_EQ(err.code, "authentication");
    ASSERT_TRUE(err.provider_rejection);
    EXPECT_EQ(err.provider_rejection->status, 401);
    EXPECT_EQ(fake.requests().size(), 1u);
    host.finish();
}

// Stops a run while the model's stream is open, once by cancel and once by pause. Each pass has
// its own server and process, because either control ends the run.
TEST(AgentRuntime, CancelAndPauseMidStream) {
    for (const bool pause : {false, true}) {
        FakeChatCompletions fake;
        FakeAnswer a = FakeAnswer::say({"第一段", "第二段"});
        // Lets the first piece through and holds back the second, so the stream is still open when
        // the control message arrives.
        a.stall_after = 1;
        fake.script(a);
        // Raised from 400 ms so that the idle limit cannot end the stalled stream before the
        // control message does.
        Host host(fake, {{"QUILLMARK_RUNTIME_STREAM_IDLE_MS", "10000"}});
        host.start_run();
        // Waiting for a delta proves that streaming has begun; a control sent earlier would test a
        // different moment.
        auto d = host.until("delta");
        ASSERT_EQ(sidecar_message_type(d), "delta");
        if (pause) {
            host.send(req::Pause{4, "req-1"});
            // A pause is acknowledged twice, first as "pausing" when it is accepted and then as
            // "paused" once the run has stopped.
            auto ack = host.until("control_ack");
            EXPECT_EQ(std::get<msg::ControlAck>(ack).state, "pausing");
            auto paused = host.until("control_ack");
            EXPECT_EQ(std::get<msg::ControlAck>(paused).state, "paused");
        } else {
            host.send(req::Cancel{4, "req-1"});
            // A cancel has no acknowledgement checked here; it shows as an error with the code
            // "cancelled". The process still exits with success in both passes.
            auto e = host.until("error");
            EXPECT_EQ(std::get<msg::Error>(e).code, "cancelled");
        }
        EXPECT_TRUE(host.finish().success());
    }
}

// The first run covers the plan and question tools, the second the reminder to call a required
// final tool and a reply cut off by length.
TEST(AgentRuntime, QuestionsPlansLengthAndTheFinalToolNudge) {
    FakeChatCompletions fake;
    fake.script(FakeAnswer::call("plan-1", "update_task_plan", R"({"items":[{"title":"读材料","status":"doing"}]})"));
    fake.script(FakeAnswer::call("ask-1", "ask_user", R"({"questions":[{"question":"原告是个人还是公司？"}]})"));
    Host host(fake);
    host.start_run({ask_user_tool_definition(), update_task_plan_tool_definition()});
    auto todo = host.until("todo_update");
    EXPECT_EQ(std::get<msg::TodoUpdate>(todo).todos[0]["title"], "读材料");
    auto tr = host.until("tool_request");
    req::ToolResult result;
    result.request_id = "req-1";
    result.tool_call_id = std::get<msg::ToolRequest>(tr).tool_call_id;
    result.content = "计划已更新";
    host.send(result);
    auto ask = host.until("ask_user");
    EXPECT_EQ(std::get<msg::AskUser>(ask).args["questions"][0]["question"], "原告是个人还是公司？");
    // No result is sent for ask_user: the question itself finishes the run, and the user's reply
    // is not part of it.
    EXPECT_EQ(sidecar_message_type(host.until("done")), "done");
    host.finish();

    // The model answers without save_artifact, gets one reminder, and then sends a reply that is
    // cut off. The second reply does not call the tool either, yet the run ends with done and not
    // with another reminder.
    FakeChatCompletions fake2;
    FakeAnswer cut = FakeAnswer::say({"写到一半"});
    cut.finish_reason = "length";
    fake2.script(FakeAnswer::say({"我写完了"}));
    fake2.script(cut);
    Host host2(fake2);
    host2.start_run({}, [](PiStartRequest& s) {
        s.required_final_tool = PiRequiredFinalTool{"save_artifact", "请调用 save_artifact 保存结果"};
    });
    std::vector<std::string> seen;
    auto nudge = host2.until("required_final_tool_nudged", &seen);
    EXPECT_EQ(std::get<msg::RequiredFinalToolNudged>(nudge).tool_name, "save_artifact");
    // The reminder comes inside the turn that answered without the tool.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "turn_start"), 1) << ::testing::PrintToString(seen);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "turn_end"), 0) << ::testing::PrintToString(seen);
    // next() rather than until(), because the turn has to close directly after the reminder.
    EXPECT_EQ(sidecar_message_type(host2.next()), "turn_end");
    auto done = host2.until("done");
    EXPECT_EQ(std::get<msg::Done>(done).stop_reason, "length");
    // The reminder's text is what the model receives as the last message of the second request.
    EXPECT_EQ(fake2.requests()[1].body["messages"].back()["content"], "请调用 save_artifact 保存结果");
    host2.finish();
}

// The history is too long for the small window, so the runtime first asks the model for a summary
// and then sends the real question. The first scripted answer is that summary and the second is
// the reply.
TEST(AgentRuntime, CompactsWhenTheContextNearsTheWindow) {
    FakeChatCompletions fake;
    fake.script(FakeAnswer::say({"摘要：借款纠纷"}));
    fake.script(FakeAnswer::say({"好的"}));
    Host host(fake);
    host.start_run({}, [&](PiStartRequest& s) {
        PiCustomModel m;
        // A custom model brings its own address, so the base URL that Host sets for deepseek does
        // not apply and the fake server must be named here.
        m.base_url = fake.base_url();
        // At roughly 50 tokens for each 120-character message, four of them already come to about
        // 200, the whole window.
        m.context_window = 200;
        m.max_tokens = 64;
        // These two switches are checked in the request below: the output limit goes out under
        // another name, and the system prompt gets the role "developer".
        m.compat = SortedJson{Json{{"maxTokensField", "max_completion_tokens"}, {"supportsDeveloperRole", true}}};
        s.model = {"quillmark-custom", "local-model", std::nullopt, m};
        // Odd revisions are the user's and even ones the assistant's. The revision equals i, which
        // makes the folded_through_revision below easy to read.
        for (std::uint64_t i = 1; i <= 4; ++i) s.history.push_back({i % 2 ? "user" : "assistant", std::string(120, 'x'), i});
    });
    auto c = host.until("compaction_end");
    ASSERT_EQ(sidecar_message_type(c), "compaction_end");
    const auto& end = std::get<msg::CompactionEnd>(c);
    EXPECT_EQ(end.summary, "摘要：借款纠纷");
    // Revisions 1 and 2 went into the summary while 3 and 4 stay word for word. That accounts for
    // the two kept messages counted below.
    EXPECT_EQ(end.folded_through_revision, 2u);
    EXPECT_EQ(end.run_epoch, 2u);
    EXPECT_LT(*end.estimated_tokens_after, end.tokens_before);
    EXPECT_EQ(sidecar_message_type(host.until("done")), "done");
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const auto& body = reqs[1].body;
    EXPECT_EQ(body["max_completion_tokens"], 64);
    EXPECT_EQ(body["messages"][0]["role"], "developer");
    EXPECT_EQ(body["messages"].size(), 5u);  // system, summary, two kept, the new input
    host.finish();
}

// Compaction has to start from the reserve alone, and the messages that are kept must carry
// reasoning under the name this model asks for.
TEST(AgentRuntime, CustomModelsReplayReasoningInTheirFieldAndKeepTheirReserve) {
    FakeChatCompletions fake;
    fake.script(FakeAnswer::say({"摘要：借款纠纷"}));
    fake.script(FakeAnswer::say({"好的"}));
    Host host(fake);
    host.start_run({}, [&](PiStartRequest& s) {
        PiCustomModel m;
        m.base_url = fake.base_url();
        // Far from 80 % of the window, but inside the reserve kept for the answer.
        m.context_window = 2000;
        m.max_tokens = 64;
        m.compat = SortedJson{Json{{"requiresReasoningContentOnAssistantMessages", true}}};
        m.thinking_replay_field = "reasoning";
        // The first number is the reserve and the second the budget for recent messages. A window
        // of 2000 less 1900 leaves 100 tokens, and the four history messages need about 200, so
        // the run compacts well below 80 % of the window, which would be 1600.
        m.compaction = PiCompactionSettings{1900, 100};
        s.model = {"quillmark-custom", "local-model", std::nullopt, m};
        for (std::uint64_t i = 1; i <= 4; ++i) s.history.push_back({i % 2 ? "user" : "assistant", std::string(120, 'x'), i});
    });
    EXPECT_EQ(sidecar_message_type(host.until("compaction_end")), "compaction_end");
    EXPECT_EQ(sidecar_message_type(host.until("done")), "done");
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Guards the loop below: without an assistant message in the request, its checks on the
    // reasoning field would pass without having tested anything.
    bool assistant_seen = false;
    for (const auto& m : reqs[1].body["messages"]) {
        // The compat switch asks for a reasoning field on assistant messages, and
        // thinking_replay_field renames it. The default name must then be gone from every message,
        // not sent beside the new one.
        EXPECT_FALSE(m.contains("reasoning_content")) << m.dump();
        if (m["role"] == "assistant") {
            assistant_seen = true;
            EXPECT_TRUE(m.contains("reasoning")) << m.dump();
        }
    }
    EXPECT_TRUE(assistant_seen) << reqs[1].body.dump();
    host.finish();
}

TEST(AgentRuntime, CompactionKeepsTheRecentMessagesItsBudgetAllows) {
    // Six messages of about 50 tokens each; the reserve makes every run compact.
    struct Case {
        // The token budget for messages that stay out of the summary; it becomes the second value
        // of PiCompactionSettings below.
        std::uint32_t keep_recent;
        // The last revision that goes into the summary. Revisions after it, up to 6, are sent as
        // they are.
        std::uint64_t folded_through;
    };
    // Counted from the newest message backwards at about 50 tokens each. A budget of 120 holds two
    // (100) but not three (150), so 5 and 6 stay and 4 is the last one folded. A budget of 160
    // holds three (150) but not four (200), so folding ends at 3. At the two extremes one message
    // always stays and one is always folded.
    const std::vector<Case> cases = {
        {1, 5},      // the last message always stays
        {120, 4},    // two fit
        {160, 3},    // three fit
        {100000, 1}, // everything fits, yet the oldest is folded
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep_recent);
        FakeChatCompletions fake;
        fake.script(FakeAnswer::say({"摘要"}));
        fake.script(FakeAnswer::say({"好的"}));
        Host host(fake);
        host.start_run({}, [&](PiStartRequest& s) {
            PiCustomModel m;
            m.base_url = fake.base_url();
            // 2000 less the reserve of 1900 leaves 100 tokens against about 300 of history, so
            // compaction runs in every case and only keep_recent decides the split.
            m.context_window = 2000;
            m.max_tokens = 64;
            m.compaction = PiCompactionSettings{1900, c.keep_recent};
            s.model = {"quillmark-custom", "local-model", std::nullopt, m};
            for (std::uint64_t i = 1; i <= 6; ++i)
                s.history.push_back({i % 2 ? "user" : "assistant", std::string(120, 'x'), i});
        });
        auto message = host.until("compaction_end");
        ASSERT_EQ(sidecar_message_type(message), "compaction_end");
        const auto& end = std::get<msg::CompactionEnd>(message);
        EXPECT_EQ(end.folded_through_revision, c.folded_through);
        // The first kept entry directly follows the last folded one: folding through 4 must name
        // "rev-5".
        EXPECT_EQ(end.first_kept_entry_id, "rev-" + std::to_string(c.folded_through + 1));
        EXPECT_EQ(sidecar_message_type(host.until("done")), "done");
        const auto reqs = fake.requests();
        // One request for the summary and one for the reply. For a budget of 120 the second holds
        // 2 + (6 - 4) + 1 = 5 messages.
        ASSERT_EQ(reqs.size(), 2u);
        // System prompt, summary, the kept messages, the new input.
        EXPECT_EQ(reqs[1].body["messages"].size(), 2 + (6 - c.folded_through) + 1);
        host.finish();
    }
}

// Material given in rounds is read first, one model request per round, and only then is the user's
// question asked. Two rounds and the question make three requests.
TEST(AgentRuntime, LayeredInputIsReadRoundByRound) {
    FakeChatCompletions fake;
    fake.script(FakeAnswer::say({"已读第一轮"}));
    fake.script(FakeAnswer::say({"已读第二轮"}));
    fake.script(FakeAnswer::say({"结论"}));
    Host host(fake);
    host.start_run({}, [](PiStartRequest& s) {
        PiLayeredInput in;
        // Rounds are numbered from 0 here, but the text for the model counts from 1, so the round
        // numbered 1 appears as 2/2 in the second request.
        in.rounds = {{0, {"doc-1:u1"}, {"p1"}, 10}, {1, {"doc-1:u2"}, {}, 10}};
        s.layered_input = in;
    });
    // Joins every delta of the run, so a reading round's answer that slipped through to the host
    // would show up in the comparison below.
    std::string visible;
    for (;;) {
        auto m = host.next();
        if (auto* d = std::get_if<msg::Delta>(&m)) visible += d->content;
        if (sidecar_message_type(m) == "done") {
            EXPECT_EQ(std::get<msg::Done>(m).content, "结论");
            break;
        }
        // Ends the loop on a failure as well, because next() returns an error message once the
        // runtime's output has ended.
        ASSERT_NE(sidecar_message_type(m), "error");
    }
    EXPECT_EQ(visible, "结论");  // the reading rounds are not the reply
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_THAT(reqs[0].body["messages"].back()["content"].get<std::string>(), ::testing::HasSubstr("doc-1:u1"));
    EXPECT_THAT(reqs[1].body["messages"].back()["content"].get<std::string>(), ::testing::HasSubstr("第 2/2 轮"));
    // The user's question closes the third request; the two before it end with the material of
    // their round.
    EXPECT_EQ(reqs[2].body["messages"].back()["content"], "请总结案情");
    host.finish();
}

// Direct chat has its own message set and decoder, so the replies are read with read_line()
// instead of next(), whose decoder is for agent runs.
TEST(AgentRuntime, DirectChat) {
    FakeChatCompletions fake;
    FakeAnswer a = FakeAnswer::say({"你", "好"});
    a.reasoning = {"想"};
    fake.script(a);
    Host host(fake);
    PiDirectStartRequest d;
    d.request_id = "req-1";
    d.run_id = "run-1";
    d.run_epoch = 2;
    d.session_id = "ses-1";
    d.capability_snapshot_id = "cap-1";
    d.user_message = "打个招呼";
    d.model = {"deepseek", "deepseek-chat", std::nullopt, std::nullopt};
    d.temperature = WireFloat{0.5};
    d.max_tokens = 100;
    d.credential_binding = Host::binding();
    // Checks the request before it is sent, so a mistake in the test's own values fails here and
    // not as an unclear reply.
    ASSERT_TRUE(check_direct_start_request(d));
    std::string out;
    write_pi_direct_start_request(d, out);
    host.send(out);
    host.send(build_sidecar_credential_message(Host::binding(), encode_pi_credential(PiCredentialApiKey{kKey, {}})));
    std::vector<std::string> kinds;
    for (;;) {
        auto l = host.read_line();
        ASSERT_TRUE(l);
        auto m = decode_direct_sidecar_message(*l);
        ASSERT_TRUE(m) << *l;
        ASSERT_TRUE(check_direct_sidecar_reply(*m, "req-1"));
        kinds.emplace_back(direct_message_type(*m));
        if (kinds.back() == "done") {
            EXPECT_EQ(std::get<msg::DirectDone>(*m).content, "你好");
            break;
        }
    }
    // Compares the whole sequence, one delta for each scripted piece. This holds only because Host
    // sets the heartbeat far beyond the length of the run. No settled_candidate is awaited, since
    // the loop stops at done.
    EXPECT_EQ(kinds, (std::vector<std::string>{"ready", "turn_start", "reasoning", "delta", "delta", "turn_end", "done"}));
    EXPECT_EQ(fake.requests()[0].body["max_tokens"], 100);
    EXPECT_EQ(fake.requests()[0].body["temperature"], 0.5);
    host.finish();
}

// A run's own sampling goes on every turn's request, its output budget never
// above the model's cap; a run that gives none leaves the model's own.
TEST(AgentRuntime, ARunsSamplingReachesEveryTurn) {
    struct Case {
        const char* name;
        std::optional<double> temperature;
        std::optional<std::uint32_t> max_tokens;
        Json sent_temperature;  // null: not sent
        Json sent_max_tokens;   // null: not sent
    };
    // A temperature of 0.0 must be sent and not mistaken for a missing one. A budget of 100000
    // comes out as the model's cap of 8192, while 900 is below it and passes unchanged. The last
    // row expects both fields to be absent, not null.
    const std::vector<Case> cases = {
        {"own values", 0.0, 900u, Json(0.0), Json(900)},
        {"budget above the model's cap", 0.3, 100000u, Json(0.3), Json(8192)},
        {"none", std::nullopt, std::nullopt, Json(), Json()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChatCompletions fake;
        // The tool call forces a second model request, so the checks can show that the sampling
        // values are not lost after the first turn.
        fake.script(FakeAnswer::call("call-1", "read_case_doc", R"({"doc":"借条"})"));
        fake.script(FakeAnswer::say({"好"}));
        Host host(fake);
        PiToolDefinition tool{"read_case_doc", "读取案件文件", SortedJson{Json{{"type", "object"}}}, false};
        host.start_run({tool}, [&](PiStartRequest& s) {
            if (c.temperature) s.temperature = WireFloat{*c.temperature};
            s.max_tokens = c.max_tokens;
        });
        auto request = host.until("tool_request");
        ASSERT_EQ(sidecar_message_type(request), "tool_request");
        req::ToolResult result;
        result.request_id = "req-1";
        result.tool_call_id = std::get<msg::ToolRequest>(request).tool_call_id;
        result.content = "借款十万元";
        host.send(result);
        ASSERT_EQ(sidecar_message_type(host.until("done")), "done");
        host.finish();
        const auto reqs = fake.requests();
        ASSERT_EQ(reqs.size(), 2u);
        // Both requests have to pass the same checks, the one before the tool call and the one
        // after it.
        for (const auto& r : reqs) {
            if (c.sent_max_tokens.is_null())
                EXPECT_FALSE(r.body.contains("max_tokens")) << r.body.dump();
            else
                EXPECT_EQ(r.body["max_tokens"], c.sent_max_tokens);
            if (c.sent_temperature.is_null())
                EXPECT_FALSE(r.body.contains("temperature")) << r.body.dump();
            else
                EXPECT_EQ(r.body["temperature"], c.sent_temperature);
        }
    }
}

// While a tool is outstanding the runtime must stay responsive: it sends heartbeats and accepts a
// message from the user. That message has to wait, because the tool's result comes first in the
// conversation.
TEST(AgentRuntime, HeartbeatsWhileWaitingAndFollowUpsJoinTheNextTurn) {
    FakeChatCompletions fake;
    fake.script(FakeAnswer::call("call-1", "read_case_doc", "{}"));
    fake.script(FakeAnswer::say({"好"}));
    // Replaces Host's 60 seconds, so that a heartbeat arrives during the short wait for the tool.
    Host host(fake, {{"QUILLMARK_RUNTIME_HEARTBEAT_MS", "30"}});
    PiToolDefinition tool{"read_case_doc", "读取案件文件", SortedJson{Json{{"type", "object"}}}, false};
    host.start_run({tool});
    auto tr = host.until("tool_request");
    auto hb = host.until("heartbeat");  // the runtime stays alive while the host runs the tool
    EXPECT_EQ(std::get<msg::Heartbeat>(hb).run_id, "run-1");
    EXPECT_EQ(std::get<msg::Heartbeat>(hb).run_epoch, 2u);
    host.send(req::Steer{4, "req-1", "另外请注意诉讼时效", {}});
    auto ack = host.until("control_ack");
    // A steer sent at this moment is acknowledged as a follow-up that is queued, not as one
    // already delivered.
    EXPECT_EQ(std::get<msg::ControlAck>(ack).control, "follow_up");
    EXPECT_EQ(std::get<msg::ControlAck>(ack).state, "queued");
    req::ToolResult result;
    result.request_id = "req-1";
    result.tool_call_id = std::get<msg::ToolRequest>(tr).tool_call_id;
    result.content = "无";
    host.send(result);
    EXPECT_EQ(sidecar_message_type(host.until("done")), "done");
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The queued text is the last message of the second request, so it comes after the tool's
    // result.
    EXPECT_EQ(reqs[1].body["messages"].back()["content"], "另外请注意诉讼时效");
    host.finish();
}

// Signs in with a typed key and then shows that the same process still answers a second sign-in,
// one that it has to refuse.
TEST(AgentRuntime, ApiKeySignIn) {
    FakeChatCompletions fake;
    Host host(fake);
    req::AuthStart start;
    start.request_id = "req-1";
    start.provider_id = "deepseek";
    start.auth_type = "api_key";
    start.credential_binding = Host::binding();
    host.send(start);
    auto prompt = host.until("auth_prompt");
    const auto& p = std::get<msg::AuthPrompt>(prompt);
    // The key is sent with blanks in front and a newline behind, as a paste might leave it. The
    // credential decoded below must equal the bare key, so the runtime has to trim it.
    host.send(build_credential_prompt_response(Host::binding(), p.prompt_id, std::string("  ") + kKey + "\n"));
    // The write-back frame carries the key in its payload and has its own parser, so it is read
    // raw and stays out of lines().
    auto frame = host.read_line();
    ASSERT_TRUE(frame);
    std::string line = *frame;
    auto secret = parse_credential_writeback_frame(line, Host::binding());
    ASSERT_TRUE(secret) << secret.error();
    auto cred = decode_pi_credential(*secret);
    ASSERT_TRUE(cred);
    EXPECT_EQ(std::get<PiCredentialApiKey>(*cred).key, kKey);
    auto ok = host.until("auth_success");
    EXPECT_EQ(std::get<msg::AuthSuccess>(ok).state, "unverified");
    EXPECT_EQ(std::get<msg::AuthSuccess>(ok).credential_handle, Host::binding().credential_handle);
    EXPECT_EQ(host.stderr_text().find(kKey), std::string::npos);

    // Host sets no OAuth variables here, so oauth_config_from_env has nothing to offer and the
    // request must end in auth_error.
    req::AuthStart oauth = start;
    oauth.auth_type = "oauth";
    host.send(oauth);
    EXPECT_EQ(sidecar_message_type(host.until("auth_error")), "auth_error");
    EXPECT_TRUE(host.finish().success());
}

TEST(AgentRuntime, EndsAtOnceWhenItsParentIsNotTheHostThatStartedIt) {
    // The host names itself; a runtime whose parent is already someone else
    // (the host died before it started) must not go on.
    FakeChatCompletions fake;
    // Any pid other than that of this test process will do, because the runtime's real parent is
    // this process.
    Host host(fake, {{"QUILLMARK_RUNTIME_PARENT_PID", std::to_string(::getpid() + 100000)}});
    auto st = host.finish();
    ASSERT_TRUE(st.code);
    // The separate exit code 3 tells this ending from a normal one, and the fake server must not
    // have seen a request.
    EXPECT_EQ(*st.code, 3);
    EXPECT_TRUE(fake.requests().empty());
}

// True when the process has no entry in /proc or is a zombie. A dead process stays a zombie until
// its new parent collects it, so a check for the entry alone could wait too long.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The process name stands in parentheses and may itself contain blanks or a closing
    // parenthesis, so the search starts from the end. In "12 (a) b) Z 1" the last ")" is followed
    // by a blank and then the state letter, which is why the test looks two characters further on.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(AgentRuntime, EndsWhenTheProcessThatStartedItDies) {
    // A shell starts the runtime, keeps its standard input open and dies.
    core::ProcessSpec spec;
    spec.program = "/bin/sh";
    // The argument after the script becomes $0, so the shell starts the runtime in the background,
    // prints its pid and lives 0.3 seconds longer. That gives the test time to see the runtime
    // alive before its parent dies.
    spec.args = {"-c", "\"$0\" & echo $!; sleep 0.3", QM_RUNTIME_EXE};
    // The runtime's parent is the shell here, not this process, so a value inherited from the
    // environment would name the wrong parent.
    spec.env_unset = {"QUILLMARK_RUNTIME_PARENT_PID"};
    auto shell = core::ChildProcess::spawn(spec);
    ASSERT_TRUE(shell);
    auto pid_line = shell->read_line(core::CancelToken::never(), std::chrono::steady_clock::now() + std::chrono::seconds(20));
    // Two checks in one: the read must have succeeded, and it must have returned a line and not
    // the end of output.
    ASSERT_TRUE(pid_line && *pid_line);
    const pid_t runtime = static_cast<pid_t>(std::stol(**pid_line));
    EXPECT_FALSE(process_gone(runtime));
    // Death of the parent is noticed with some delay, so the test looks every 20 ms for up to 10
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!process_gone(runtime) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(process_gone(runtime));
    shell->kill_and_reap();
}

// Each line is wrong in one way: broken JSON, a protocol version written as 4.0 instead of 4, an
// unknown type, and a key that appears twice. Every one of them ends the process with a failing
// exit, so each case needs a new one.
TEST(AgentRuntime, UndecodableHostLineEndsWithProtocolError) {
    FakeChatCompletions fake;
    for (const std::string bad : {"{not json", R"({"type":"health_check","protocol_version":4.0})",
                                  R"({"type":"launch","protocol_version":4})",
                                  R"({"type":"cancel","protocol_version":4,"request_id":"a","request_id":"b"})"}) {
        Host host(fake);
        host.send(bad);
        auto l = host.read_line();
        ASSERT_TRUE(l) << bad;
        auto m = decode_sidecar_message(*l);
        ASSERT_TRUE(m) << *l;
        EXPECT_EQ(std::get<msg::Error>(*m).code, "protocol_error") << bad;
        auto st = host.finish();
        EXPECT_FALSE(st.success()) << bad;
    }
}

// ---------------------------------------------------------------- OAuth sign-in

std::map<std::string, std::string> oauth_env(testing::FakeOAuthServer& server) {
    // The names follow oauth_config_from_env, which turns the provider id "openai" into OPENAI.
    // Client id, token address and at least one grant address are needed before the provider
    // offers OAuth; with both grant addresses set, either method can be chosen.
    return {{"QUILLMARK_RUNTIME_OPENAI_OAUTH_CLIENT_ID", server.client_id},
            {"QUILLMARK_RUNTIME_OPENAI_OAUTH_DEVICE_URL", server.url("/device/code")},
            {"QUILLMARK_RUNTIME_OPENAI_OAUTH_AUTHORIZE_URL", server.url("/authorize")},
            {"QUILLMARK_RUNTIME_OPENAI_OAUTH_TOKEN_URL", server.url("/token")},
            {"QUILLMARK_RUNTIME_OAUTH_POLL_MS", "10"}};
}

// A sign-in has no run or session, so the request id fills both places. The provider must match
// the one in start_sign_in().
PiCredentialBinding sign_in_binding() {
    return {"req-1", "req-1", "00000000-0000-4000-8000-000000000003", 1, "openai",
            "00000000-0000-4000-8000-000000000004", 0, 4102444800000};
}

void start_sign_in(Host& host, std::string auth_type) {
    req::AuthStart start;
    start.request_id = "req-1";
    start.provider_id = "openai";
    start.auth_type = std::move(auth_type);
    start.credential_binding = sign_in_binding();
    host.send(PiHostRequest{start});
}

// Follows the whole device-code sign-in and checks that the tokens appear in a single line of
// output. A first process only shows that the catalog offers OAuth once it is configured; the
// sign-in has a process of its own.
TEST(AgentRuntime, DeviceCodeSignInWritesTheTokensBackAndNothingElse) {
    FakeChatCompletions fake;
    testing::FakeOAuthServer server;
    Host host(fake, oauth_env(server));
    host.send(PiHostRequest{req::CatalogRequest{}});
    auto catalog = std::get<msg::Catalog>(host.next());
    const auto openai = std::find_if(catalog.providers.begin(), catalog.providers.end(),
                                     [](const auto& p) { return p.id == "openai"; });
    ASSERT_NE(openai, catalog.providers.end());
    EXPECT_EQ(openai->auth_types, (std::vector<std::string>{"api_key", "oauth"}));
    host.finish();

    Host signin(fake, oauth_env(server));
    start_sign_in(signin, "oauth");
    // std::get throws when a different message arrives, so each of these lines also checks the
    // order of the conversation.
    auto prompt = std::get<msg::AuthPrompt>(signin.next());
    EXPECT_EQ(prompt.prompt_type, "select");
    ASSERT_TRUE(prompt.options);
    // The order of the options is part of the check, with the browser first and the device code
    // second.
    EXPECT_EQ((*prompt.options)[0].id, "browser");
    EXPECT_EQ((*prompt.options)[1].id, "device_code");
    signin.send(build_credential_prompt_response(sign_in_binding(), prompt.prompt_id, "device_code"));
    auto code = std::get<msg::AuthDeviceCode>(signin.next());
    EXPECT_EQ(code.user_code, "WDJB-MJHT");
    EXPECT_EQ(code.verification_uri, server.url("/device"));
    EXPECT_EQ(code.expires_in_seconds, 600U);
    EXPECT_TRUE(std::holds_alternative<msg::AuthProgress>(signin.next()));
    // The write-back line carries the tokens to the host and only there.
    auto line = signin.read_line();
    ASSERT_TRUE(line);
    // Parsed as plain JSON, because this frame is not one of the messages that next() decodes.
    // Reading it raw also keeps the tokens out of lines().
    auto frame = core::parse_json(*line);
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["type"], "credential_writeback");
    auto success = std::get<msg::AuthSuccess>(signin.next());
    EXPECT_EQ(success.credential_handle, sign_in_binding().credential_handle);
    EXPECT_EQ(success.revision, 1);
    EXPECT_EQ(success.state, "unverified");
    signin.finish();
    EXPECT_EQ(signin.stderr_text().find(server.access_token), std::string::npos);
    EXPECT_EQ(signin.stderr_text().find(server.refresh_token), std::string::npos);
    // Covers every message read through next(), so a token in any of them would be found; the
    // write-back line is deliberately not among them.
    for (const auto& l : signin.lines()) EXPECT_EQ(l.find(server.access_token), std::string::npos) << l;

    const auto polls = server.token_requests();
    ASSERT_EQ(polls.size(), 3U);  // two pending answers, then the tokens
    // The last poll is the one that was granted; it has to name the device-code grant and the
    // configured client.
    EXPECT_EQ(polls.back().at("grant_type"), "urn:ietf:params:oauth:grant-type:device_code");
    EXPECT_EQ(polls.back().at("client_id"), server.client_id);
}

// Each row drives a sign-in to one refusal and compares the exact sentence the user reads. The
// rows stop at different stages: before any prompt, after the choice of a method, or at the
// provider's answer.
TEST(AgentRuntime, SignInRefusalsInTheUsersWords) {
    struct Case {
        std::string name;
        // An empty method marks a row that fails before the prompt. An empty device_refusal leaves
        // the fake server's normal behaviour in place.
        std::string auth_type, method, device_refusal;
        bool configured;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"not configured", "oauth", "", "", false, "此运行时没有为该 provider 配置 OAuth 登录；请在「设置 → AI」中填写 API Key"},
        {"unknown kind", "password", "", "", true, "auth_type 只允许 api_key 或 oauth"},
        {"unknown method", "oauth", "telepathy", "", true, "login_method 只允许 browser 或 device_code"},
        {"denied", "oauth", "device_code", "access_denied", true, "已在登录页拒绝授权"},
        {"expired", "oauth", "device_code", "expired_token", true, "设备码已过期，请重新登录"},
        {"bad client", "oauth", "device_code", "invalid_client", true, "登录服务不认可本应用的客户端标识"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChatCompletions fake;
        testing::FakeOAuthServer server;
        server.device_refusal = c.device_refusal;
        // Without the OAuth variables the provider has no OAuth sign-in at all, which is what the
        // first row expects.
        Host host(fake, c.configured ? oauth_env(server) : std::map<std::string, std::string>{});
        start_sign_in(host, c.auth_type);
        PiSidecarMessage m = host.next();
        // Rows refused at once have no prompt, and their first message is already the error.
        if (auto* prompt = std::get_if<msg::AuthPrompt>(&m)) {
            host.send(build_credential_prompt_response(sign_in_binding(), prompt->prompt_id, c.method));
            m = host.next();
            // The refusal may come with the request for a code or later while polling; in the
            // second case the device code is shown first and is skipped here.
            if (std::holds_alternative<msg::AuthDeviceCode>(m)) m = host.next();
        }
        auto* error = std::get_if<msg::AuthError>(&m);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->message, c.text);
        host.finish();
    }
}

// Runs the browser sign-in twice, once with the state the runtime sent and once with a different
// one. Only the first may lead to a token request.
TEST(AgentRuntime, BrowserSignInTakesOnlyItsOwnRedirect) {
    for (bool forged : {false, true}) {
        SCOPED_TRACE(forged ? "forged state" : "own state");
        FakeChatCompletions fake;
        testing::FakeOAuthServer server;
        server.redirect_with_wrong_state = forged;
        Host host(fake, oauth_env(server));
        start_sign_in(host, "oauth");
        auto prompt = std::get<msg::AuthPrompt>(host.next());
        host.send(build_credential_prompt_response(sign_in_binding(), prompt.prompt_id, "browser"));
        auto url = std::get<msg::AuthUrl>(host.next());
        // The address has to start with the configured authorization page, followed by the query
        // the runtime adds.
        ASSERT_TRUE(url.url.starts_with(server.url("/authorize?")));
        EXPECT_NE(url.url.find("code_challenge_method=S256"), std::string::npos);
        // The test is the browser: the authorization page sends it back to
        // the runtime's loopback address.
        const auto path = url.url.substr(server.url("").size());
        httplib::Client browser(server.url(""));
        // The page answers with a redirect to the runtime's loopback port, and following it is
        // what delivers the code. Without this the runtime would go on waiting for its callback.
        browser.set_follow_location(true);
        auto page = browser.Get(path);
        // Checks only that an answer came back, not its status; the outcome is read from the
        // runtime's messages.
        ASSERT_TRUE(page);
        if (forged) {
            auto error = std::get<msg::AuthError>(host.next());
            EXPECT_EQ(error.message, "登录回调的 state 不匹配，已拒绝");
            // The state is compared before the code is exchanged, so a foreign code must never
            // reach the token address.
            EXPECT_TRUE(server.token_requests().empty());
        } else {
            EXPECT_TRUE(std::holds_alternative<msg::AuthProgress>(host.next()));
            auto line = host.read_line();
            ASSERT_TRUE(line && line->find("credential_writeback") != std::string::npos);
            EXPECT_TRUE(std::holds_alternative<msg::AuthSuccess>(host.next()));
            // Unlike the device flow there is no polling, so a single request exchanges the code
            // for the tokens.
            ASSERT_EQ(server.token_requests().size(), 1U);
            EXPECT_EQ(server.token_requests()[0].at("grant_type"), "authorization_code");
        }
        host.finish();
        EXPECT_EQ(host.stderr_text().find(server.access_token), std::string::npos);
    }
}

}  // namespace
}  // namespace qm::agent_protocol
