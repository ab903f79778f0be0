// The live session bridge and its hub: a workbench turn becomes a durable
// run through our runtime process and the fake model, its deltas reach the
// event hub the pages follow, and pause, cancel, steer and a dying runtime
// end the run the way the lawyer and the store expect.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <set>
#include <memory>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/agent_host/agent_host.h"
#include "models/agent_protocol/agent_protocol.h"
#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/message_codec.h"
#include "models/agent_protocol/messages.h"
#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/requests.h"
#include "agent/agent_run/acceptance.h"
#include "agent/agent_run/run_test_support.h"
#include "agent/agent_runtime/direct_turn.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_store/resume.h"
#include "agent/agent_store/runs.h"
#include "agent/agent_store/session_projection.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "fs_test_support.h"
#include "runs/live_session/bridge.h"
#include "runs/live_session/events.h"
#include "runs/live_session/hub.h"
#include "runs/live_session/live_projection.h"
#include "runs/live_session/live_session.h"
#include "runs/live_session/prepare.h"
#include "runs/live_session/run_request.h"
#include "runs/live_session/service.h"
#include "runs/live_session/shutdown.h"

namespace qm::live_session {
namespace {

// The expected texts show how text() is built: a prefix for the kind, then the detail. A provider
// refusal gives status, code and the retryable flag, and adds advice after a full-width semicolon
// when there is some. HTTP 418 with "teapot" has no advice, so its text stops at the closing
// bracket.
TEST(LiveSessionError, DisplayTexts) {
    struct Case {
        LiveSessionError error;
        std::string text;
    };
    // Advice depends on more than the status. Three cases share HTTP 429 but expect three
    // different sentences: one for rate_limit_exceeded, and two for insufficient_quota, told apart
    // by whether the message carries the usage link. The code "bad code!" is not shown as given;
    // provider_http_404 stands in for it, built from the status.
    const std::vector<Case> cases = {
        {LiveSessionError::unavailable(), "session runtime is unavailable"},
        {LiveSessionError::invalid_input("steering 不能为空"), "invalid session input: steering 不能为空"},
        {LiveSessionError::operation_failed("compact 由 SharedSessionBridge 的 one-shot compactor 执行"),
         "session operation failed: compact 由 SharedSessionBridge 的 one-shot compactor 执行"},
        // A refusal carries the advice for the lawyer, when there is one.
        {LiveSessionError::provider_rejected(429, "rate_limit_exceeded", "slow down", true),
         "provider rejected HTTP 429/rate_limit_exceeded (retryable=true)；请求过于频繁，供应商临时限流：稍等一两分钟再试；"
         "持续出现说明并发或当日额度到顶"},
        {LiveSessionError::provider_rejected(401, "unauthorized", "bad key", false),
         "provider rejected HTTP 401/unauthorized (retryable=false)；API Key 无效或已失效：请到「设置 → AI」重新填写并点验证"},
        {LiveSessionError::provider_rejected(429, "insufficient_quota",
                                             "You have hit your limit, see https://chatgpt.com/codex/settings/usage", false),
         "provider rejected HTTP 429/insufficient_quota (retryable=false)；ChatGPT 订阅额度已用完：请到 "
         "https://chatgpt.com/codex/settings/usage 查看用量后再试"},
        {LiveSessionError::provider_rejected(429, "insufficient_quota", "quota exceeded", false),
         "provider rejected HTTP 429/insufficient_quota (retryable=false)；账户余额不足或免费额度已用完：请到该模型供应商的控制台"
         "充值（或等额度重置）后再试"},
        // The advice follows the code as it is shown.
        {LiveSessionError::provider_rejected(404, "bad code!", "", false),
         "provider rejected HTTP 404/provider_http_404 (retryable=false)；接口地址或路径不对，或模型 ID 不存在：请检查接口地址是否"
         "填到 /v1 为止，并到「设置 → AI」核对模型名"},
        {LiveSessionError::provider_rejected(418, "teapot", "", false), "provider rejected HTTP 418/teapot (retryable=false)"},
    };
    // Whole texts are compared, so a change of wording, punctuation or spacing in the error
    // builders has to be made here too.
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
    // A user stop is told by its mark, not by its words; its text stays.
    const struct {
        LiveSessionError error;
        // Both flags are expected false for the last three rows, although their words contain or
        // equal the stop texts. A caller that matched on words would take those errors for a user
        // stop.
        bool pause, cancel;
        // A null text means the row checks the two marks and leaves the wording alone.
        const char* text;
    } stops[] = {
        {LiveSessionError::user_paused(), true, false, "session operation failed: 用户暂停"},
        {LiveSessionError::user_cancelled(), false, true, "session operation failed: 用户取消"},
        {LiveSessionError::operation_failed("回答未完成:用户暂停"), false, false, nullptr},
        {LiveSessionError::operation_failed("用户取消"), false, false, nullptr},
        {LiveSessionError::invalid_input("用户取消"), false, false, nullptr},
    };
    for (const auto& c : stops) {
        SCOPED_TRACE(c.error.text());
        EXPECT_EQ(c.error.is_user_pause(), c.pause);
        EXPECT_EQ(c.error.is_user_cancel(), c.cancel);
        if (c.text) EXPECT_EQ(c.error.text(), c.text);
    }
    // text_value holds the bare stop text, while text() puts "session operation failed: " in front
    // of it. Code that compares with the constants has to use text_value.
    EXPECT_EQ(LiveSessionError::user_paused().text_value, kUserPauseText);
    EXPECT_EQ(LiveSessionError::user_cancelled().text_value, kUserCancelText);
}


namespace ar = agent_run;
namespace ap = agent_protocol;
namespace as = agent_store;
namespace cd = case_domain;
using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;
// One key serves the inline credential in turn(), its list of known secrets and the list handed to
// the launcher's starter, so these three places must keep using the same constant.
constexpr const char* kKey = "sk-live-session-secret-0123456789";
constexpr auto kBound = std::chrono::seconds(60);  // only so a broken run cannot hang the suite

// The release file is read from the directory of the runtime executable. EXPECT is used because
// ASSERT cannot appear in a function that returns a value; a parse failure therefore marks the
// test failed and an empty provenance goes back to the caller.
ap::ExactRuntimeProvenance installed_provenance() {
    std::ifstream in(std::filesystem::path(QM_RUNTIME_EXE).parent_path() / "runtime-release.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto p = ap::parse_exact_runtime_provenance(ss.str());
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return p ? *p : ap::ExactRuntimeProvenance{};
}

// A tool call that answered `content`.
ar::HostToolCallOutcome answered(std::string_view id, std::string_view tool, const Json& arguments,
                                 std::string content) {
    // Fills a successful outcome and leaves `details` and the error message alone.
    // ContractLineTool adds its citation to the returned value afterwards.
    ar::HostToolCallOutcome o;
    o.tool_call_id = id;
    o.tool = tool;
    o.arguments = arguments;
    o.content = std::move(content);
    o.success = true;
    return o;
}

// The dispatcher turn() installs by default, together with no tool definitions. It refuses
// arguments for whatever name it is asked about, and a dispatch answers with an error message in
// place of content.
class NoTools final : public ar::HostToolDispatcher {
public:
    bool has_tool(std::string_view) const override { return false; }
    std::optional<std::string> activity_label(std::string_view, const Json&) const override { return std::nullopt; }
    // A returned string is a refusal to be told; an empty optional means the arguments are
    // acceptable, as StatuteTool shows for its own tool name.
    std::optional<std::string> validate_arguments(std::string_view, const Json&) const override {
        return std::string("修复后的工具参数无法匹配本轮冻结 Tool，已拒绝执行");
    }
    ar::HostToolCallOutcome dispatch(const core::CancelToken&, std::string_view id, std::string_view tool,
                                     const Json&) override {
        ar::HostToolCallOutcome o;
        o.tool_call_id = id;
        o.tool = tool;
        o.error_message = "no tools";
        return o;
    }
};

// One tool that looks up a statute and always finds it.
class StatuteTool final : public ar::HostToolDispatcher {
public:
    // has_tool and definition() must agree on the name: the definition is what a test puts in
    // `run.tools`, and this dispatcher is what answers the call. A test that wants the tool sets
    // both.
    bool has_tool(std::string_view name) const override { return name == "lookup_statute"; }
    std::optional<std::string> activity_label(std::string_view, const Json&) const override {
        return std::string("查法条");
    }
    // Only the tool's name is checked. The arguments themselves are accepted as they come, so the
    // schema in definition() is not enforced here.
    std::optional<std::string> validate_arguments(std::string_view name, const Json&) const override {
        if (has_tool(name)) return std::nullopt;
        return std::string("修复后的工具参数无法匹配本轮冻结 Tool，已拒绝执行");
    }
    ar::HostToolCallOutcome dispatch(const core::CancelToken&, std::string_view id, std::string_view tool,
                                     const Json& arguments) override {
        return answered(id, tool, arguments, "民法典第五百七十七条：当事人一方不履行合同义务的，应当承担违约责任。");
    }
    static ap::PiToolDefinition definition() {
        ap::PiToolDefinition d;
        d.name = "lookup_statute";
        d.description = "查法条";
        d.parameters = ap::SortedJson{Json{{"type", "object"},
                                           {"properties", {{"article", {{"type", "string"}}}}},
                                           {"required", Json::array({"article"})}}};
        return d;
    }
};

// The statute tool, running a test's statements while it is called.
class ConnectorCallingTool final : public ar::HostToolDispatcher {
public:
    // Runs inside dispatch, before the statute answer is returned. Whatever it writes is therefore
    // in place before the run can receive the tool's result and go on. An empty function is
    // skipped.
    std::function<void()> on_call;
    bool has_tool(std::string_view name) const override { return inner_.has_tool(name); }
    std::optional<std::string> activity_label(std::string_view n, const Json& a) const override {
        return inner_.activity_label(n, a);
    }
    std::optional<std::string> validate_arguments(std::string_view n, const Json& a) const override {
        return inner_.validate_arguments(n, a);
    }
    // The answer comes from the wrapped StatuteTool, so a run sees the same tool name, label and
    // content as with the plain one; the hook is the only difference.
    ar::HostToolCallOutcome dispatch(const core::CancelToken& c, std::string_view id, std::string_view tool,
                                     const Json& arguments) override {
        if (on_call) on_call();
        return inner_.dispatch(c, id, tool, arguments);
    }

private:
    StatuteTool inner_;
};

// Starts the runtime as the launcher does and remembers its pid.
class RecordingStarter final : public ar::RuntimeStarter {
public:
    // The pid is stored only when the start succeeded and stays 0 otherwise. The test that kills
    // the runtime checks for a value above 0 first, because kill() with pid 0 signals the caller's
    // whole process group.
    std::expected<std::unique_ptr<ar::RuntimeProcess>, std::string> start(const ar::RuntimeLaunch& launch) override {
        auto p = inner_.start(launch);
        if (p) pid = (*p)->pid();
        return p;
    }
    // Atomic because the starting run writes it while the test thread reads it, and nothing else
    // orders the two.
    std::atomic<pid_t> pid{0};

private:
    agent_host::LauncherRuntimeStarter inner_{std::vector<std::string>{kKey}};
};

// Every "workbench-event" the hub carried, for waiting on.
class Events {
public:
    // The callback captures `this` and stores payloads under the lock, since events may arrive
    // from a run's own thread. Waiters are woken for events of other names too; they simply test
    // their condition again and go back to waiting.
    explicit Events(commands::EventHub& hub) : hub_(hub) {
        id_ = hub_.subscribe([this](const std::string& name, const Json& payload) {
            std::lock_guard g(mu_);
            if (name == "workbench-event") seen_.push_back(payload);
            cv_.notify_all();
        });
    }
    // Unsubscribing first matters because the callback holds a pointer to this object.
    ~Events() { hub_.unsubscribe(id_); }
    // The predicate is tested against the whole history on each wake, so an event that arrived
    // before the call counts as well. It runs with the lock held: a predicate that called all() or
    // deltas() on the same object would deadlock. False means the 60 second bound passed without a
    // match.
    template <class P>
    bool wait(P pred) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, kBound, [&] { return std::any_of(seen_.begin(), seen_.end(), pred); });
    }
    // True once the state was reported at some time for this run; it does not say that the run is
    // still in that state. Missing fields read as empty strings, so events of other shapes do not
    // match.
    bool wait_state(const std::string& run_id, const std::string& state) {
        return wait([&](const Json& e) {
            return e.value("kind", "") == "run-state" && e.value("runId", "") == run_id && e.value("state", "") == state;
        });
    }
    // Returns a copy, so callers can loop over it while a run that is still ending adds more
    // events.
    std::vector<Json> all() {
        std::lock_guard g(mu_);
        return seen_;
    }
    // Joins the run's delta texts in the order they arrived. For the chunks "借款合同" and "已经到期。" it
    // gives "借款合同已经到期。", whatever other runs emitted in between.
    std::string deltas(const std::string& run_id) {
        std::string out;
        for (const auto& e : all())
            if (e.value("kind", "") == "assistant-delta" && e.value("runId", "") == run_id) out += e.value("text", "");
        return out;
    }

private:
    // Held by reference, so the hub has to outlive the recorder. LastingEvents ensures this by
    // keeping both for the life of the process.
    commands::EventHub& hub_;
    std::uint64_t id_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Json> seen_;
};

// A test's hub and the recorder of its events, never freed: a run's task may
// still be ending (and emitting) after the run's last awaited event, when
// the test itself is over. Held from a static, so the leak check sees them
// as kept rather than lost.
struct LastingEvents {
    // The order of these two members is needed: `events` subscribes to `hub` while it is being
    // constructed, so the hub must exist by then.
    commands::EventHub hub;
    Events events{hub};
};
// Each call makes a fresh pair, so one test does not read another's events. The pairs are held
// through unique_ptr, which keeps a returned reference valid when the vector grows, and the vector
// itself is never deleted, so no destructor runs at process exit.
LastingEvents& lasting_events() {
    static auto* kept = new std::vector<std::unique_ptr<LastingEvents>>();
    return *kept->emplace_back(std::make_unique<LastingEvents>());
}

// The fixture gives each test its own data space, workspace, conversation and session in the
// shared database, with a real runtime process talking to the fake model. Tests build a request
// with turn(), start it through `run_hub`, then wait on `events` and read the rows back with
// scalar().
class LiveTurn : public ::testing::Test {
protected:
    FakeChatCompletions fake;
    // Must come before `hub` and `events`, which are references into it and are bound in
    // declaration order.
    LastingEvents& lasting = lasting_events();
    commands::EventHub& hub = lasting.hub;
    Events& events = lasting.events;
    // Shared with the request, so a test can still read the pid after the request was moved into
    // the bridge.
    std::shared_ptr<RecordingStarter> starter = std::make_shared<RecordingStarter>();
    qm::testing::TempDir keys;  // the vault's master key, which seals follow-ups
    std::shared_ptr<LiveSessionRuntime> bridge;
    std::shared_ptr<WorkbenchRunHub> run_hub;
    std::string space, principal, skills, workspace, conversation, session;

    // One database serves the tests, so isolation rests on the fresh ids made in SetUp. A query
    // that is not narrowed to a session or run also sees what earlier tests left behind.
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }
    std::string scalar(const std::string& sql) {
        auto conn = database().acquire();
        auto st = conn->get().prepare_uncached(sql);
        EXPECT_TRUE(st) << (st ? "" : st.error().text());
        if (!st) return "";
        auto row = st->step();
        if (!row || !*row) return "<none>";
        return st->column_is_null(0) ? "NULL" : st->column_text(0);
    }

    // Rows are inserted parents first, since later ones name the ids of earlier ones: data space,
    // principal, skill snapshot, workspace, conversation, session, and last the link that attaches
    // the session to the conversation.
    void SetUp() override {
        space = core::new_uuid_v4();
        principal = core::new_uuid_v4();
        skills = "skills-" + core::new_uuid_v4();
        workspace = "ws-" + core::new_uuid_v4();
        conversation = "conv-" + core::new_uuid_v4();
        session = core::new_uuid_v4();
        // The quotes are part of the string, so it is pasted into the SQL as a finished literal,
        // unlike the ids, which get their quotes at each use.
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + ");" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ");" +
             "INSERT INTO skill_set_snapshots (id, data_space_id, entry_count, content_digest, created_at) VALUES ('" +
             skills + "', '" + space + "', 0, '" + std::string(as::kEmptySkillSetDigest) + "', " + t + ");" +
             "UPDATE skill_set_snapshots SET sealed_at = " + t + " WHERE id = '" + skills + "';" +
             "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, created_at, updated_at) VALUES ('" +
             workspace + "', '" + space + "', 'standalone', '起草台', " + t + ", " + t + ");" +
             "INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
             "VALUES ('" + conversation + "', '" + space + "', '" + workspace + "', '对话', " + t + ", " + t + ");" +
             "INSERT INTO agent_sessions (id, data_space_id, conversation_id, created_at, updated_at) VALUES ('" +
             session + "', '" + space + "', '" + conversation + "', " + t + ", " + t + ");" +
             "INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
             "VALUES ('" + conversation + "', '" + session + "', 1, " + t + ")");
        // The bridge and the hub get sinks over the same event hub. The run's own events and the
        // acknowledgements of controls therefore land in one recorder and can be waited on in the
        // same way.
        LiveSessionOptions options;
        options.master_key_path = keys.path() / "master-key.v1";
        bridge = make_live_session_bridge(database(), event_hub_sink(&hub), options);
        run_hub = std::make_shared<WorkbenchRunHub>(bridge, event_hub_sink(&hub));
    }

    // The envelope repeats values that turn() puts in the request as well: the capability snapshot
    // id and the provider and model names. Change them in both places, or the two halves describe
    // different runs.
    as::AgentRunEnvelope envelope(const std::string& run_id, const std::string& snapshot_id) const {
        as::AgentRunEnvelope e;
        e.run_id = run_id;
        e.principal_id = principal;
        e.scope.value = cd::WorkspaceScope{cd::StandaloneWorkspaceScope{space, workspace}};
        e.assistant.value = cd::StandaloneAssistant{space, workspace};
        e.invocation = cd::RunInvocation{cd::InteractiveInvocation{conversation}};
        e.session_id = session;
        // The frozen runtime kind matters for routing. A request that sets route 2 while this
        // value is a PiRuntime is refused at the start, which is why direct_turn replaces it.
        e.runtime.value = cd::PiRuntime{installed_provenance().runtime_version, "deepseek", "deepseek-chat", "off"};
        e.skill_set_snapshot_id = skills;
        e.context_provider_id = "workbench";
        e.capability_snapshot_id = snapshot_id;
        e.permission_profile_id = "default";
        return e;
    }

    // The two halves of a start. Tests pass the envelope and move the request, so ids needed later
    // are read from the envelope, and pointers such as a dispatcher or a ports object are kept
    // separately.
    struct Turn {
        as::AgentRunEnvelope envelope;
        LiveRunRequest request;
    };
    // Builds a complete request for a fresh run id. The default epoch 1 fits the first run of a
    // session; a second run in the same session needs a larger one, because an epoch that does not
    // grow is refused. next_epoch() gives the right number.
    Turn turn(std::string message, std::int64_t epoch = 1) {
        Turn t;
        const std::string run_id = core::new_uuid_v4();
        const std::string snapshot = "cap-" + core::new_uuid_v4();
        t.envelope = envelope(run_id, snapshot);
        auto& r = t.request;
        r.data_space_id = space;
        r.run_epoch = epoch;
        as::ModelCapabilitySnapshot m;
        m.provider_id = "deepseek";
        m.model_id = "deepseek-chat";
        m.supports_tools = true;
        m.context_window_tokens = 64000;
        // These two capabilities bound what the run may delegate: the delegation test is granted
        // "case.read" and refused "web.search" because of this list.
        r.capability = *as::build_capability_snapshot(snapshot, space, {"case.read", "kb.search"}, m);
        r.runtime_provenance = installed_provenance();
        r.workspace_fingerprint = core::sha256_hex("workspace");
        r.source_fingerprint = core::sha256_hex("sources");
        r.user_message = std::move(message);
        auto& run = r.run;
        // The key travels inside the request as an encoded credential, so these runs read no
        // stored credentials.
        run.credential.kind = ar::RunCredential::Kind::Inline;
        run.credential.provider_id = "deepseek";
        run.credential.inline_payload = ap::encode_pi_credential(ap::PiCredentialApiKey{kKey, {}});
        run.known_secrets = {kKey};
        run.launch.program = QM_RUNTIME_EXE;
        // The base URL sends the runtime's model requests to the fake. The stream idle and
        // heartbeat values of 60000 ms lie above the 30000 ms that stalling() pauses, and the
        // retry delay is only 10 ms.
        run.launch.env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", fake.base_url()},
                          {"QUILLMARK_RUNTIME_RETRY_DELAY_MS", "10"},
                          {"QUILLMARK_RUNTIME_STREAM_IDLE_MS", "60000"},
                          {"QUILLMARK_RUNTIME_HEARTBEAT_MS", "60000"}};
        run.starter = starter;
        run.system_prompt = "你是律师助手";
        run.skills = std::vector<ap::PiFrozenSkill>{};
        run.model = {"deepseek", "deepseek-chat", std::nullopt, std::nullopt};
        run.catalog_id = "test";
        // Goes with an empty list of tools. A test that offers a tool replaces the dispatcher and
        // sets `run.tools`; doing one without the other leaves a tool nobody answers or a
        // dispatcher nobody calls.
        run.dispatcher = std::make_shared<NoTools>();
        return t;
    }

    // A follow-up prepared against the session at `revision`, opening `epoch`.
    Turn follow_up(std::string message, std::int64_t epoch, std::int64_t revision) {
        // Epoch and revision are written both to the request and to the plan because the bridge
        // compares them. After one finished exchange the session holds two messages, so the usual
        // values are epoch 2 and revision 2.
        auto t = turn(std::move(message), epoch);
        PreparedRunEpoch plan;
        plan.run_id = t.envelope.run_id;
        plan.session_id = session;
        plan.capability_snapshot_id = t.envelope.capability_snapshot_id;
        plan.run_epoch = epoch;
        plan.starting_session_revision = revision;
        t.request.session_revision = revision;
        t.request.prepared_plan = plan;
        // Plan and binding are two copies of the same value. A test that changes the run id in one
        // has to change it in the other.
        t.request.prepared_binding = plan;
        return t;
    }
    // Fills the stated ids and the envelope's ids from the same turn, so that they agree; a
    // rebuilt request whose ids differ is refused. `continuation` marks it as a follow-up, and the
    // resume test leaves it unset.
    static RebuiltControlRequest rebuilt_follow_up(Turn t) {
        RebuiltControlRequest r;
        r.continuation = true;
        r.run_id = r.envelope_run_id = t.envelope.run_id;
        r.session_id = r.envelope_session_id = t.envelope.session_id;
        r.run_epoch = t.request.run_epoch;
        r.envelope = t.envelope;
        // The request is moved from here, so the epoch above has to be read before this line.
        r.live_request = std::make_shared<LiveRunRequest>(std::move(t.request));
        return r;
    }
    std::string continuation_of(const std::string& run_id) {
        return scalar("SELECT state FROM agent_continuation_queue WHERE requested_run_id = '" + run_id + "'");
    }

    // One chunk, then nothing until the run is stopped.
    static FakeAnswer stalling(std::string first) {
        // The second piece would arrive only after a 30 second stall, half of the 60 seconds a
        // wait allows. If a stop failed to take effect, its text would turn up in the recorded
        // answer and the comparison would fail.
        auto a = FakeAnswer::say({std::move(first), "不应到达"});
        a.stall_after = 1;
        a.stall_for = std::chrono::milliseconds(30'000);
        return a;
    }

    // The point where tests act on a running turn. A delta proves that the run is open and that
    // the model's answer has begun, so a pause, cancel or kill after it meets a live run with
    // partial text.
    bool first_delta(const std::string& run_id) {
        return events.wait([&](const Json& e) {
            return e.value("kind", "") == "assistant-delta" && e.value("runId", "") == run_id;
        });
    }
    // One above the highest epoch recorded for the session, or 1 when there is none yet.
    std::int64_t next_epoch() {
        return std::stoll(scalar("SELECT COALESCE(MAX(run_epoch), 0) + 1 FROM agent_run_epochs WHERE session_id = '" +
                                 session + "'"));
    }
    std::string run_state(const std::string& run_id) {
        return scalar("SELECT state FROM agent_runs WHERE id = '" + run_id + "'");
    }
    // The run's state once it has left `running`, looked at until the bound
    // at most (then "running").
    std::string state_once_settled(const std::string& run_id) {
        const auto until = std::chrono::steady_clock::now() + kBound;
        std::string state = run_state(run_id);
        while (state == "running" && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            state = run_state(run_id);
        }
        return state;
    }
    // Gives the session as "role:content" joined by "|", ordered by revision in the inner query.
    // With no messages group_concat yields null, so an empty session reads as "NULL" and not as an
    // empty string.
    std::string messages() {
        return scalar("SELECT group_concat(role || ':' || content, '|') FROM (SELECT role, content FROM "
                      "agent_session_messages WHERE session_id = '" + session + "' ORDER BY revision)");
    }
};

// The plain path from end to end. The start returns once the run is ready, and the end is learned
// from the "succeeded" event; the rows are read only after that, since before it they may still be
// unwritten.
TEST_F(LiveTurn, ATurnBecomesADurableRunWhoseDeltasReachThePages) {
    fake.script(FakeAnswer::say({"借款合同", "已经到期。"}));
    auto t = turn("合同到期了吗？");
    const std::string run_id = t.envelope.run_id;
    auto started = start_host_session_request(*run_hub, t.envelope, std::move(t.request));
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(started->run_id, run_id);
    EXPECT_EQ(started->session_id, session);
    ASSERT_TRUE(events.wait_state(run_id, "succeeded"));

    EXPECT_EQ(events.deltas(run_id), "借款合同已经到期。");
    EXPECT_EQ(run_state(run_id), "completed");
    EXPECT_EQ(messages(), "user:合同到期了吗？|assistant:借款合同已经到期。");
    // Message events are numbered within the run: the lawyer's message is ":live:1" and the answer
    // ":live:2". The number comes from the run's own commits and not from the session's revision.
    EXPECT_EQ(scalar("SELECT group_concat(event_id, '|') FROM (SELECT event_id FROM agent_session_messages WHERE "
                     "session_id = '" + session + "' ORDER BY revision)"),
              run_id + ":live:1|" + run_id + ":live:2");
    // A settled run leaves its checkpoint as the next resume boundary.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM legal_context_checkpoints WHERE session_id = '" + session + "'"), "1");
    // The comparison turns into 1 when output tokens were recorded. If the column were null the
    // whole concatenation would be null, so "1:1" shows the epoch and also that usage was stored.
    EXPECT_EQ(scalar("SELECT run_epoch || ':' || (output_tokens >= 0) FROM agent_assistant_turns WHERE run_id = '" +
                     run_id + "'"),
              "1:1");
    EXPECT_EQ(scalar("SELECT state FROM agent_sessions WHERE id = '" + session + "'"), "active");
    // Asked right after the "succeeded" event, so the bridge has to drop the run from its live set
    // before the pages can learn of the end.
    EXPECT_FALSE(bridge->is_live_run(run_id));
    // The delta carries the four keys of its run.
    for (const auto& e : events.all()) {
        if (e.value("kind", "") != "assistant-delta") continue;
        EXPECT_EQ(e["sessionId"], session);
        EXPECT_EQ(e["runEpoch"], 1);
        // The request id is the run id, a colon and the epoch. For epoch 2 of a session it ends in
        // ":2", as the projection test relies on.
        EXPECT_EQ(e["requestId"], run_id + ":1");
    }
    // The model saw the lawyer's message.
    auto sent = fake.requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent[0].body.dump().find("合同到期了吗？"), std::string::npos);
    EXPECT_TRUE(bridge->read_session_context_usage(session).has_value());
}

// Unlike the start, the dispatch returns only when the run is over and hands back its final state.
TEST_F(LiveTurn, ADispatchedTurnWaitsForItsEndAndThePagesSawItRunningFirst) {
    fake.script(FakeAnswer::say({"已核对。"}));
    auto t = turn("  请核对借款金额\n");
    const std::string run_id = t.envelope.run_id;
    auto done = dispatch_host_session_request(*run_hub, t.envelope, std::move(t.request));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->run_id, run_id);
    EXPECT_EQ(done->session_id, session);
    EXPECT_EQ(done->state, workbench_events::WorkbenchRunState::succeeded);
    EXPECT_EQ(run_state(run_id), "completed");
    // The turn is the trimmed message.
    EXPECT_EQ(messages(), "user:请核对借款金额|assistant:已核对。");
    ASSERT_TRUE(events.wait_state(run_id, "succeeded"));
    std::vector<Json> states;
    for (const auto& e : events.all())
        if (e.value("kind", "") == "run-state" && e.value("runId", "") == run_id) states.push_back(e);
    // At least two states are required before front() and back() are compared, so that one event
    // cannot pass for both the running and the final state.
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states.front()["state"], "running");
    EXPECT_TRUE(states.front().contains("startedAtMs"));
    EXPECT_EQ(states.front()["requestId"], run_id + ":1");
    EXPECT_EQ(states.back()["state"], "succeeded");

    // A cancelled turn ends the wait as well.
    fake.script(stalling("开始"));
    // The first turn used epoch 1, so next_epoch() gives 2 here.
    auto s = turn("请整理时间线", next_epoch());
    const std::string stalled_id = s.envelope.run_id;
    // The dispatch blocks, so it needs its own thread while the test cancels. The lambda uses `s`
    // by reference; that holds even on an early return, because `waiting` is destroyed before `s`
    // and the future of std::async waits for its thread.
    auto waiting = std::async(std::launch::async, [&] {
        return dispatch_host_session_request(*run_hub, s.envelope, std::move(s.request));
    });
    ASSERT_TRUE(first_delta(stalled_id));
    ASSERT_TRUE(run_hub->cancel(stalled_id));
    auto cancelled = waiting.get();
    // A cancel by the lawyer is a normal end of the wait: the result holds a value with the state
    // `cancelled`, not an error.
    ASSERT_TRUE(cancelled) << cancelled.error().text();
    EXPECT_EQ(cancelled->state, workbench_events::WorkbenchRunState::cancelled);
}

// Three texts are kept apart: what the lawyer sees in the session, what the model is sent, and
// what the session stores as the answer.
TEST_F(LiveTurn, AModelInputReachesTheModelWhileTheSessionKeepsOnlyTheMessageAndTheOverride) {
    fake.script(FakeAnswer::say({"{\"verdict\":", "\"可签\"}"}));
    auto t = turn("审查合同：采购合同.docx");
    // Takes the place of the message towards the model. The last two checks need both sides: the
    // input is found in the request body and the lawyer's message is not.
    t.request.model_input = "合同全文：第一条 甲方向乙方采购设备";
    t.request.answer_override = "结构化成果已返回，正文不入账本。";
    // The caller's own string receives the model's real answer, joined from its two chunks, while
    // the session stores the override. It is read after the dispatch returned, when the run no
    // longer writes to it.
    auto answer = std::make_shared<std::string>();
    t.request.model_answer = answer;
    const std::string run_id = t.envelope.run_id;
    auto done = dispatch_host_session_request(*run_hub, t.envelope, std::move(t.request));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->state, workbench_events::WorkbenchRunState::succeeded);
    EXPECT_EQ(run_state(run_id), "completed");
    EXPECT_EQ(*answer, "{\"verdict\":\"可签\"}");
    EXPECT_EQ(messages(), "user:审查合同：采购合同.docx|assistant:结构化成果已返回，正文不入账本。");
    const auto sent = fake.requests();
    ASSERT_FALSE(sent.empty());
    const std::string body = sent.back().body.dump();
    EXPECT_NE(body.find("合同全文：第一条 甲方向乙方采购设备"), std::string::npos) << body;
    EXPECT_EQ(body.find("审查合同：采购合同.docx"), std::string::npos) << body;
}

// The citation block opens in the first chunk and closes in the second, so it can only be read
// from the joined answer. The row keeps the kind, the source title and the quote of the single
// entry.
TEST_F(LiveTurn, TheAnswersCitationBlockIsRecordedWithTheAnswer) {
    fake.script(FakeAnswer::say({"对方应承担违约责任[1]。\n<CITATIONS>",
                                 R"([{"ref":1,"type":"law","source":"民法典第五百七十七条","quote":"当事人一方不履行合同义务的，)"
                                 R"(应当承担违约责任。"}]</CITATIONS>)"}));
    auto t = turn("对方违约怎么办？");
    const std::string run_id = t.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request)));
    ASSERT_TRUE(events.wait_state(run_id, "succeeded"));
    EXPECT_EQ(scalar("SELECT group_concat(citation_kind || '|' || source_title || '|' || quote, ';') FROM "
                     "agent_assistant_turn_citations WHERE run_id = '" + run_id + "'"),
              "law|民法典第五百七十七条|当事人一方不履行合同义务的，应当承担违约责任。");
}

// One attachment read that returns the first line of a contract.
class ContractLineTool final : public ar::HostToolDispatcher {
public:
    // The id is the attachment's row id. It goes into the citation of the tool result and comes
    // back as the source id of the recorded quote.
    explicit ContractLineTool(std::string id) : id_(std::move(id)) {}
    bool has_tool(std::string_view name) const override { return name == "read_workspace_attachment"; }
    std::optional<std::string> activity_label(std::string_view, const Json&) const override { return std::nullopt; }
    std::optional<std::string> validate_arguments(std::string_view, const Json&) const override { return std::nullopt; }
    ar::HostToolCallOutcome dispatch(const core::CancelToken&, std::string_view id, std::string_view tool,
                                     const Json& arguments) override {
        auto o = answered(id, tool, arguments, "第一条 借款金额十万元。");
        // The citation's excerpt is just the line that was read. A quote from a later clause is
        // not in it, which is what forces the lookup in the scoped document.
        o.details = Json{{"citation",
                          {{"document_link_id", id_}, {"workspace_attachment", true}, {"title", "借款合同.pdf"},
                           {"excerpt", o.content}}}};
        return o;
    }
    // The tool takes no properties, which is why the scripted call sends "{}" as its arguments.
    static ap::PiToolDefinition definition() {
        ap::PiToolDefinition d;
        d.name = "read_workspace_attachment";
        d.description = "读附件";
        d.parameters = ap::SortedJson{Json{{"type", "object"}, {"properties", Json::object()}}};
        return d;
    }

private:
    std::string id_;
};

// The turn record keeps a quote the run read only the first line of, when
// the run's citation scope holds the whole document and the quote is in it.
TEST_F(LiveTurn, TheTurnRecordFindsAQuoteInTheScopedDocumentBeyondTheRead) {
    // This one id ties together the attachment row, the tool's citation, the document scope and
    // the expected citation row.
    const std::string doc = "att-" + core::new_uuid_v4();
    exec("INSERT INTO workspace_attachments (id, data_space_id, workspace_id, filename, display_name, source_path, "
         "canonical_path, file_identity, source_sha256, byte_size, access_state, extraction_status, created_at, "
         "updated_at) VALUES ('" + doc + "', '" + space + "', '" + workspace + "', '借款合同.pdf', '借款合同.pdf', '/a/" +
         doc + "', '/a/" + doc + "', 'linux:" + doc + "', '" + std::string(64, 'a') +
         "', 1, 'accessible', 'unsupported', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    qm::testing::TempDir texts;
    // The first line equals what the tool returns; the quoted interest clause stands only in the
    // second line.
    qm::testing::write_file(texts.path() / "contract.md",
                            "第一条 借款金额十万元。\n第五条 逾期还款的，按年利率百分之六支付利息。");
    // Two answers are scripted because the run asks the model twice: once to get the tool call,
    // and again with the tool's result.
    fake.script(FakeAnswer::call("call-1", "read_workspace_attachment", "{}"));
    fake.script(FakeAnswer::say({"逾期应付利息[1]。\n<CITATIONS>",
                                 R"([{"ref":1,"type":"doc","source":"借款合同.pdf","quote":"按年利率百分之六支付利息"}])"
                                 "</CITATIONS>"}));
    auto t = turn("逾期要付利息吗？");
    t.request.run.tools = {ContractLineTool::definition()};
    t.request.run.dispatcher = std::make_shared<ContractLineTool>(doc);
    // Maps the attachment id to a text file on disk. The file must exist until the run has ended,
    // so its temporary directory is declared before the run is started.
    t.request.run.reply_quotes.documents = {{doc, (texts.path() / "contract.md").string()}};
    const std::string run_id = t.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request)));
    ASSERT_TRUE(events.wait_state(run_id, "succeeded"));
    // The model wrote the type "doc" and the file's name; the row holds the kind "document" and
    // the attachment's id, so the quote was matched to a real source.
    EXPECT_EQ(scalar("SELECT group_concat(citation_kind || '|' || source_item_id || '|' || quote, ';') FROM "
                     "agent_assistant_turn_citations WHERE run_id = '" + run_id + "'"),
              "document|" + doc + "|按年利率百分之六支付利息");
}

// A start that stopped waiting answered failure; the run it started must
// not go on to answer behind it, but end as cancelled.
TEST_F(LiveTurn, AStartThatGaveUpWaitingCancelsItsRunInsteadOfLettingItAnswer) {
    // With a wait of zero the start gives up at once unless the run is already ready. A second
    // bridge carries this option, so the fixture's own bridge keeps its normal wait.
    LiveSessionOptions impatient;
    impatient.start_wait = std::chrono::milliseconds(0);
    auto waiting = make_live_session_bridge(database(), event_hub_sink(&hub), impatient);
    fake.script(FakeAnswer::say({"不应出现的回答"}));
    auto t = turn("你好");
    const std::string run_id = t.envelope.run_id;
    {
        // The run cannot open, let alone turn Ready, while this is held.
        auto held = db::begin_immediate_transaction(database());
        ASSERT_TRUE(held);
        // Goes to the bridge directly because the hub of the fixture is bound to the other bridge.
        auto started = waiting->start_live_turn(t.envelope, std::move(t.request));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().text(), "session operation failed: live run 在 durable ready 前未就绪（等待超时）");
    }
    // The block above ended the held transaction, so the run can now write. It still gets its row,
    // but straight to its end: the state is cancelled, with no message and no model request.
    ASSERT_TRUE(events.wait_state(run_id, "cancelled"));
    EXPECT_EQ(run_state(run_id), "cancelled");
    EXPECT_EQ(messages(), "NULL");  // not even the lawyer's message
    EXPECT_FALSE(waiting->is_live_run(run_id));
    // The scripted answer is still queued in the fake, which shows that the run stopped before it
    // asked the model.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(LiveTurn, PauseKeepsThePartialAnswerAndPausesRunAndSession) {
    fake.script(stalling("先看证据"));
    auto t = turn("请分析证据");
    const std::string run_id = t.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request)));
    ASSERT_TRUE(first_delta(run_id));
    // The call returns once the pause is accepted. The run has ended only when the "paused" event
    // arrives, so the rows are read after that wait.
    ASSERT_TRUE(run_hub->pause(run_id));
    // A pause fires once.
    EXPECT_EQ(run_hub->pause(run_id).error(), "session runtime is unavailable");
    ASSERT_TRUE(events.wait_state(run_id, "paused"));
    EXPECT_EQ(run_state(run_id), "paused");
    // Pausing stops the session too, whereas a cancelled run leaves its session active.
    EXPECT_EQ(scalar("SELECT state FROM agent_sessions WHERE id = '" + session + "'"), "paused");
    EXPECT_EQ(messages(), "user:请分析证据|assistant:先看证据");
    // The checkpoint head is what a later resume starts from, so a pause without it could not be
    // continued.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM legal_context_checkpoint_heads WHERE session_id = '" + session + "'"), "1");
    // The acknowledgement is compared as a whole event, so an added or missing field fails here as
    // well as a wrong run id or kind.
    EXPECT_TRUE(events.wait([&](const Json& e) {
        return e == control_ack_event(run_id, workbench_events::RunControlKind::pause);
    }));
    // A stop is not a failure.
    for (const auto& e : events.all()) EXPECT_NE(e.value("state", ""), "failed") << e.dump();
    EXPECT_FALSE(bridge->is_live_run(run_id));
}

// Cancel keeps the same partial text as a pause. The difference lies in the states: the run is
// cancelled and the session stays open for the next turn.
TEST_F(LiveTurn, CancelEndsTheRunAsCancelledAndKeepsItsText) {
    fake.script(stalling("初步意见"));
    auto t = turn("请起草答辩状");
    const std::string run_id = t.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request)));
    ASSERT_TRUE(first_delta(run_id));
    // Steering reaches the live run of the session; blank steering never does.
    EXPECT_TRUE(run_hub->steer(run_id, session, "请简短一些"));
    EXPECT_EQ(run_hub->steer(run_id, session, "   ").error(), "invalid session input: steering 不能为空");
    ASSERT_TRUE(run_hub->cancel(run_id));
    ASSERT_TRUE(events.wait_state(run_id, "cancelled"));
    EXPECT_EQ(run_state(run_id), "cancelled");
    EXPECT_EQ(scalar("SELECT state FROM agent_sessions WHERE id = '" + session + "'"), "active");
    EXPECT_EQ(messages(), "user:请起草答辩状|assistant:初步意见");
    // After the end, controls answer that the runtime is unavailable and do not claim a second
    // success.
    EXPECT_EQ(run_hub->cancel(run_id).error(), "session runtime is unavailable");
    EXPECT_EQ(run_hub->steer(run_id, session, "还在吗").error(), "session runtime is unavailable");
}

TEST_F(LiveTurn, ARuntimeThatDiesMidRunFailsTheRunAndTellsThePages) {
    fake.script(stalling("正在"));
    auto t = turn("请检索类案");
    const std::string run_id = t.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request)));
    ASSERT_TRUE(first_delta(run_id));
    // Must hold before the kill: the pid is 0 until the starter has launched a process.
    ASSERT_GT(starter->pid.load(), 0);
    // SIGKILL cannot be caught, so the runtime has no chance to report its own end and the bridge
    // has to notice the death by itself.
    ASSERT_EQ(::kill(starter->pid.load(), SIGKILL), 0);
    ASSERT_TRUE(events.wait_state(run_id, "failed"));
    EXPECT_EQ(run_state(run_id), "failed");
    // The text that had arrived before the death is still written to the session, as with a pause
    // or cancel.
    EXPECT_EQ(messages(), "user:请检索类案|assistant:正在");
    for (const auto& e : events.all()) {
        if (e.value("kind", "") == "run-state" && e.value("state", "") == "failed") {
            // A failed state has to carry a reason to show and the elapsed time, even though the
            // runtime sent neither.
            EXPECT_FALSE(e.value("error", "").empty());
            EXPECT_TRUE(e.contains("elapsedMs"));
        }
    }
    EXPECT_FALSE(bridge->is_live_run(run_id));
    EXPECT_EQ(run_hub->pause(run_id).error(), "session runtime is unavailable");
}

// The model has finished its answer in all four cases; what differs is the connector rows written
// during the tool call. They decide whether the run may count as completed.
TEST_F(LiveTurn, TheCompletionGateWaitsForTheRunsConnectorsAndCredits) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> calls;  // connector id, state
        std::optional<std::pair<std::string, std::string>> cost;  // metering kind, actual units (SQL) of call 1
        std::string run_state, error;
    };
    // The second case has both a credit without units and an unsettled call, and the
    // reconciliation error is the one reported, so that check wins over the recovery check. The
    // third shows that an "unknown" call of the builtin connector does not hold the run back.
    const std::vector<Case> cases = {
        {"unsettled call", {{"mcp.search", "running"}}, std::nullopt, "failed", "connector_recovery_pending"},
        {"credit without actual units and an unsettled call",
         {{"builtin.yuandian", "succeeded"}, {"mcp.search", "proposed"}},
         std::pair{"discrete_credit", "NULL"}, "failed", "connector_reconciliation_pending"},
        {"unanswered Yuandian call", {{"builtin.yuandian", "unknown"}}, std::nullopt, "completed", ""},
        {"settled and reconciled", {{"builtin.yuandian", "succeeded"}}, std::pair{"discrete_credit", "3"}, "completed",
         ""},
    };
    for (const auto& c : cases) {
        fake.script(FakeAnswer::call("call-1", "lookup_statute", R"({"article":"577"})"));
        fake.script(FakeAnswer::say({"结论：", "可以起诉。"}));
        // The four runs share one session, so each asks for the next free epoch: 1, 2, 3 and 4.
        auto t = turn("能起诉吗？", next_epoch());
        const std::string run_id = t.envelope.run_id;
        // The tool's call is where the run's connector calls happen.
        auto tool = std::make_shared<ConnectorCallingTool>();
        // The rows name the run, so they are written while it is open and not before the start.
        // The run id is captured by value; the case and the fixture are used by reference and
        // outlive the call.
        tool->on_call = [&, run_id] {
        std::string first_call;
        for (const auto& [connector, state] : c.calls) {
            const std::string id = core::new_uuid_v4();
            // Remembered so that the cost record is attached to the first connector call, as the
            // table's `cost` field states.
            if (first_call.empty()) first_call = id;
            exec("INSERT INTO connector_invocations (id, run_id, session_id, turn_id, tool_call_id, connector_id, state, "
                 "created_at, updated_at) VALUES ('" + id + "', '" + run_id + "', '" + session + "', 'turn-1', '" + id +
                 "', '" + connector + "', '" + state + "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
        }
        // The units are pasted as SQL text without quotes. That is how one case stores a real null
        // and another the number 3.
        if (c.cost)
            exec("INSERT INTO connector_cost_records (id, connector_invocation_id, metering_kind, actual_units, "
                 "recorded_at) VALUES ('" + core::new_uuid_v4() + "', '" + first_call + "', '" + c.cost->first + "', " +
                 c.cost->second + ", '2026-01-01T00:00:00Z')");
        };
        t.request.run.tools = {StatuteTool::definition()};
        t.request.run.dispatcher = tool;
        ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request))) << c.name;
        // Waits for either end, so a run that ends the wrong way shows up in the next check and
        // not after a full minute of waiting.
        ASSERT_TRUE(events.wait([&](const Json& e) {
            return e.value("kind", "") == "run-state" && e.value("runId", "") == run_id &&
                   (e.value("state", "") == "succeeded" || e.value("state", "") == "failed");
        })) << c.name;
        EXPECT_EQ(run_state(run_id), c.run_state) << c.name;
        if (!c.error.empty()) {
            EXPECT_TRUE(events.wait_state(run_id, "failed"));
            // The flag follows the last failed event of the run: a later one without the expected
            // code would set it back to false.
            bool shown = false;
            for (const auto& e : events.all())
                if (e.value("runId", "") == run_id && e.value("state", "") == "failed")
                    shown = e.value("error", "").find(c.error) != std::string::npos;
            EXPECT_TRUE(shown) << c.name;
            // The stored step names the stall of the settlement as the reason, while the event for
            // the pages carries the connector code.
            EXPECT_EQ(scalar("SELECT json_extract(payload_json, '$.step_kind') FROM agent_run_events WHERE run_id = '" +
                             run_id + "' AND event_type = 'agent_step'"),
                      "run_failed:run_settlement_stalled")
                << c.name;
        }
        // The answer was recorded either way, with a checkpoint only when settled.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_assistant_turns WHERE run_id = '" + run_id + "'"), "1") << c.name;
    }
}

// A refused route starts nothing, and the run it refused is on record:
// opened with the lawyer's input, then failed with its reason.
TEST_F(LiveTurn, AnUnusableRuntimeRefusesTheStartWithoutRunningAnything) {
    // `change` damages an otherwise good request in one way, so the error can only come from that
    // change.
    struct Case {
        std::string name;
        std::function<void(LiveRunRequest&)> change;
        std::string error;
        std::string failure_events;  // a classified failure writes its event
    };
    // Both cases leave a failed run, but only the missing runtime writes a failure step. The route
    // conflict records the state alone, hence the expected count "0".
    const std::vector<Case> cases = {
        {"runtime missing", [](LiveRunRequest& r) { r.runtime_unavailable_reason = "missing_binary"; },
         "Ru Zezaduv 连接失败（missing_binary）。本次运行没有切到薄兜底，也没有自动重放。", "1"},
        {"route against the frozen runtime", [](LiveRunRequest& r) { r.route = 2; },
         "运行时偏好与本次运行已冻结的 Runtime 不一致；QuillMark 已停止启动，未改写或重放本次运行。", "0"},
    };
    std::int64_t epoch = 0;
    std::string expected_messages;
    for (const auto& c : cases) {
        // The epoch grows from case to case because a refused run was opened and has used its
        // epoch. Reusing 1 would be refused for that reason and hide the error under test.
        auto t = turn("在吗？" + c.name, ++epoch);
        c.change(t.request);
        const std::string run_id = t.envelope.run_id;
        auto started = start_host_session_request(*run_hub, t.envelope, std::move(t.request));
        ASSERT_FALSE(started) << c.name;
        EXPECT_EQ(started.error().text(), "session operation failed: " + c.error) << c.name;
        EXPECT_EQ(run_state(run_id), "failed") << c.name;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_run_events WHERE run_id = '" + run_id +
                         "' AND event_type = 'agent_step' AND payload_json LIKE '%run_failed:%'"),
                  c.failure_events)
            << c.name;
        // The expectation grows with the loop: the lawyer's message of each refused run stays in
        // the session without an answer, so the second case sees two user messages.
        expected_messages += (expected_messages.empty() ? "" : "|") + std::string("user:在吗？") + c.name;
        EXPECT_EQ(messages(), expected_messages) << c.name;
    }
    EXPECT_TRUE(fake.requests().empty());
}

// A runtime whose health check fails, found by the probe that was still
// under way when the turn was prepared.
class FailingHealthHost final : public PreparationHost {
public:
    // Names a real path so that the probe has something to check. The remaining methods return an
    // error if they are called, since this test needs only the path and the failed health answer.
    std::optional<std::filesystem::path> runtime_executable() override { return std::filesystem::path(QM_RUNTIME_EXE); }
    std::expected<void, agent_runtime::PiHealthError> probe_health(const std::filesystem::path&) override {
        return std::unexpected(agent_runtime::PiHealthError{agent_runtime::PiHealthError::Kind::Failed, "无响应"});
    }
    std::expected<LocatedRuntime, std::string> locate_runtime() override { return std::unexpected("未用到"); }
    std::expected<agent_runtime::Catalog, std::string> fetch_catalog() override { return std::unexpected("未用到"); }
    std::expected<agent_runtime::PiModelSelection, std::string> select_model(const settings::Settings&,
                                                                             const agent_runtime::Catalog&,
                                                                             std::string_view) override {
        return std::unexpected("未用到");
    }
};

// The probe's answer is taken once the run is durably open: a failed probe
// refuses the start, and the opened run is closed as failed with its class
// instead of being left running.
TEST_F(LiveTurn, AProbeThatFailsAfterTheDurableOpeningFailsTheOpenedRun) {
    auto t = turn("在吗？");
    // The probe is handed over with the request. Its failure shows up as the class
    // "handshake_failed" inside the same sentence that a missing runtime gets with
    // "missing_binary".
    t.request.pending_health_probe = std::make_shared<RuntimeHealthProbe>(std::make_shared<FailingHealthHost>());
    const std::string run_id = t.envelope.run_id;
    auto started = start_host_session_request(*run_hub, t.envelope, std::move(t.request));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(),
              "session operation failed: Ru Zezaduv 连接失败（handshake_failed）。本次运行没有切到薄兜底，也没有自动重放。");
    // The row exists and is failed, so the refusal came after the opening was committed. The
    // lawyer's message is kept for the same reason.
    EXPECT_EQ(run_state(run_id), "failed");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_run_events WHERE run_id = '" + run_id +
                     "' AND event_type = 'agent_step' AND payload_json LIKE '%run_failed:%'"),
              "1");
    EXPECT_EQ(messages(), "user:在吗？");
    EXPECT_TRUE(fake.requests().empty());
}

// A runtime that settles inside a model turn it never ended has not told
// the whole run: the answer it gave is kept, the run does not complete.
TEST_F(LiveTurn, ARunSettledInsideAnUnendedTurnFailsAsIncomplete) {
    auto t = turn("在吗？");
    // Replaces the real process by a script that answers lines written to it, which allows a
    // sequence of messages the real runtime would not be expected to send.
    auto scripted = std::make_shared<ar::testing::ScriptedStarter>();
    const auto provenance = installed_provenance();
    // Called for each line the host writes. Lines that are not JSON or are not the "start" message
    // are ignored, so the whole scripted run is queued exactly when the start arrives.
    scripted->shared->on_write = [provenance](ar::testing::ScriptedProcess::Shared& s, const std::string& line) {
        auto v = core::parse_json(line);
        if (!v || v->value("type", "") != "start") return;
        const Json& f = *v;
        ap::msg::Ready ready;
        // The identifiers are copied from the start message, and version and provenance are those
        // the request was built with. A Ready that did not match would end the start, and the
        // unended turn would not be reached.
        ready.request_id = f["request_id"];
        ready.run_id = f["run_id"];
        ready.run_epoch = f["run_epoch"];
        ready.session_id = f["session_id"];
        ready.session_revision = f["session_revision"];
        ready.capability_snapshot_id = f["capability_snapshot_id"];
        ready.sidecar_version = provenance.runtime_version;
        ready.pi_sdk_version = provenance.pi_sdk_version;
        ready.runtime_provenance = provenance;
        s.lines.push_back(ap::encode_sidecar_message(ready));
        const Json head{{"protocol_version", 4}, {"request_id", f["request_id"]}};
        // The following messages are written as raw JSON on top of a common head with the protocol
        // version and the request id.
        auto with = [&](Json extra) {
            Json m = head;
            m.update(extra);
            return m.dump();
        };
        // Opens a model turn for which no closing message follows. The delta and the "done" below
        // look complete by themselves, which makes the missing end the one thing wrong with this
        // run.
        s.lines.push_back(with({{"type", "turn_start"}}));
        s.lines.push_back(with({{"type", "delta"}, {"content", "在的。"}}));
        // The content repeats the delta, and the usage adds up: 3 input and 2 output tokens make
        // the total of 5.
        s.lines.push_back(with({{"type", "done"},
                                {"content", "在的。"},
                                {"stop_reason", "stop"},
                                {"usage", {{"input", 3}, {"output", 2}, {"cache_read", 0}, {"cache_write", 0},
                                           {"reasoning", 0}, {"total_tokens", 5}}},
                                {"assistant_entry_ids", Json::array()},
                                {"assistant_entry_hashes", Json::object()}}));
        // The runtime claims to be idle: not streaming, and every counter zero. The claim is not
        // taken at its word, because the host still holds an open turn.
        s.lines.push_back(with({{"type", "settled_candidate"},
                                {"run_id", f["run_id"]},
                                {"run_epoch", f["run_epoch"]},
                                {"session_id", f["session_id"]},
                                {"session_revision", f["session_revision"]},
                                {"streaming", false},
                                {"queued_inputs", 0},
                                {"active_retries", 0},
                                {"active_compactions", 0},
                                {"continuations", 0}}));
    };
    t.request.run.starter = scripted;
    const std::string run_id = t.envelope.run_id;
    auto started = start_host_session_request(*run_hub, t.envelope, std::move(t.request));
    // The start itself succeeds, since Ready was answered. The failure belongs to the run and is
    // told by its event.
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(events.wait_state(run_id, "failed"));
    EXPECT_EQ(run_state(run_id), "failed");
    EXPECT_EQ(messages(), "user:在吗？|assistant:在的。");
    bool told = false;
    for (const auto& e : events.all())
        if (e.value("runId", "") == run_id && e.value("state", "") == "failed")
            told = e.dump().find("runtime_protocol_incomplete") != std::string::npos;
    EXPECT_TRUE(told);
}

TEST_F(LiveTurn, TheFrozenSkillsReachThePromptAfterTheirGating) {
    fake.script(FakeAnswer::say({"按诉状审查办理。"}));
    auto t = turn("帮我审查起诉状");
    // The second and third fields form the line looked for in the prompt, "- 诉状审查：审查起诉状". The
    // second skill is a hearing skill and is filtered out before the prompt is built.
    t.request.legal_skills = {{"complaint-review", "诉状审查", "审查起诉状", "第一步"},
                              {"hearing-quick-lookup", "庭审速查", "庭上速查", "速查"}};
    const std::string run_id = t.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request)));
    ASSERT_TRUE(events.wait_state(run_id, "succeeded"));
    // Taken from the first request, because the prompt has to list the skills from the beginning
    // of the run.
    const std::string sent = fake.requests().at(0).body.dump();
    EXPECT_NE(sent.find("- 诉状审查：审查起诉状"), std::string::npos);
    EXPECT_EQ(sent.find("庭审速查"), std::string::npos);  // no hearing binds this conversation
    EXPECT_NE(sent.find("read_legal_skill"), std::string::npos);

    // A required skill the gating closed refuses the turn before it exists.
    auto closed = turn("庭审速查", next_epoch());
    closed.request.legal_skills = {{"hearing-quick-lookup", "庭审速查", "庭上速查", "速查"}};
    closed.request.required_legal_skill = "hearing-quick-lookup";
    const std::string closed_id = closed.envelope.run_id;
    auto refused = start_host_session_request(*run_hub, closed.envelope, std::move(closed.request));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid session input: 本轮 SkillSetSnapshot 未包含法律 Skill: hearing-quick-lookup");
    // No row was written, unlike a refusal for an unusable runtime: the skill check comes before
    // the durable opening.
    EXPECT_EQ(run_state(closed_id), "<none>");
}

TEST_F(LiveTurn, APlainMessageJoinsTheLiveRunsCommitsOnlyWhileItRuns) {
    // The recorder can be empty, so it is checked before use.
    auto recorder = plain_message_recorder(bridge);
    ASSERT_TRUE(recorder);
    fake.script(stalling("先看"));
    auto t = turn("请分析");
    const std::string run_id = t.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request)));
    ASSERT_TRUE(first_delta(run_id));
    // The same workspace id in capitals must be refused, so the comparison is case sensitive. The
    // cast to unsigned char is needed because toupper is undefined for negative values.
    std::string upper = workspace;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(recorder->record_plain_assistant_message(upper, session, "x").error().text(),
              "invalid session input: plain message workspace 不匹配");
    // The message takes ":live:2", right after the lawyer's ":live:1". The partial answer has no
    // number yet, because it is committed only when the run stops.
    ASSERT_TRUE(recorder->record_plain_assistant_message(workspace, session, "已收到材料"));
    EXPECT_EQ(scalar("SELECT event_id FROM agent_session_messages WHERE session_id = '" + session +
                     "' AND content = '已收到材料'"),
              run_id + ":live:2");
    ASSERT_TRUE(bridge->cancel_live_run(run_id));
    ASSERT_TRUE(events.wait_state(run_id, "cancelled"));
    // Once the run is over there is nothing to number the message by, so the recorder refuses and
    // writes nothing.
    EXPECT_EQ(recorder->record_plain_assistant_message(workspace, session, "晚了").error().text(),
              "session operation failed: plain message run 未注册");
    // The plain message did not count as a model turn of its own.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_assistant_turns WHERE run_id = '" + run_id + "'"), "1");  // the partial
}

TEST_F(LiveTurn, AnEpochThatDoesNotGrowFailsTheStartAndWritesNothing) {
    fake.script(FakeAnswer::say({"好"}));
    auto first = turn("第一轮");
    const std::string first_id = first.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, first.envelope, std::move(first.request)));
    ASSERT_TRUE(events.wait_state(first_id, "succeeded"));

    // Asks for epoch 1 a second time. Equal is not enough: the epoch must be larger than the last
    // one.
    auto again = turn("第二轮", 1);
    const std::string second_id = again.envelope.run_id;
    auto started = start_host_session_request(*run_hub, again.envelope, std::move(again.request));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "session operation failed: run epoch 必须严格递增");
    EXPECT_EQ(run_state(second_id), "<none>");  // rolled back with the epoch
    // The pages are told of the failure although the caller already got the error and no row
    // exists, so a failed event may name a run that cannot be found in the database.
    EXPECT_TRUE(events.wait_state(second_id, "failed"));
}

TEST_F(LiveTurn, ControlsOfNoLiveRunAndTheRefusedKinds) {
    struct Case {
        HostRunControl request;
        std::string error;
    };
    // The two steering cases show the order of the checks: blank text is refused as bad input even
    // when no run is live. Resume and follow-up are refused by this entry whatever they name,
    // since they need a rebuilt request.
    const std::vector<Case> cases = {
        {{HostRunControl::Kind::Pause, "r-1", {}, {}}, "session runtime is unavailable"},
        {{HostRunControl::Kind::Cancel, "r-1", {}, {}}, "session runtime is unavailable"},
        {{HostRunControl::Kind::Steer, "r-1", "s-1", "继续"}, "session runtime is unavailable"},
        {{HostRunControl::Kind::Steer, "r-1", "s-1", " \n"}, "invalid session input: steering 不能为空"},
        {{HostRunControl::Kind::Resume, "r-1", {}, {}},
         "invalid session input: resume r-1 requires HostControlRequest with rebuilt validated inputs"},
        {{HostRunControl::Kind::FollowUp, "r-1", {}, {}},
         "invalid session input: follow-up r-1 requires HostControlRequest with rebuilt validated inputs"},
    };
    for (const auto& c : cases) {
        auto r = control_host_session_run(*run_hub, c.request);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_TRUE(events.all().empty());  // nothing acknowledged
    EXPECT_FALSE(bridge->is_live_run("never"));
    EXPECT_EQ(bridge->compact_live_session().error().text(),
              "session operation failed: compact 由 SharedSessionBridge 的 one-shot compactor 执行");
    // The fallback 7 makes an error visible: a failed call would compare as 7 and not as the
    // expected 0.
    EXPECT_EQ(bridge->reserved_noop().value_or(7), 0u);
    EXPECT_FALSE(bridge->read_session_context_usage("never"));
    // A rebuilt resume whose identifiers disagree is refused before anything runs.
    RebuiltControlRequest bad;
    // The stated run and the envelope's run differ while the sessions agree. A request object is
    // supplied, so the refusal is not for a missing one.
    bad.run_id = "r-1";
    bad.envelope_run_id = "r-2";
    bad.session_id = bad.envelope_session_id = "s-1";
    bad.run_epoch = 2;
    bad.live_request = std::make_shared<LiveRunRequest>();
    EXPECT_EQ(run_hub->host_control(std::move(bad)).error(),
              "invalid session input: resume 只接受 run/session/checkpoint 一致的 paused source");
}


// The log lines written after a fresh mark, so that a test counts only its
// own lines however many ran before it in this process.
struct LogMark {
    // The random id makes the line unique. The member is set before the constructor writes it to
    // the log, so creating the object is what starts the counting.
    std::string mark = "[test] log mark " + core::new_uuid_v4();
    LogMark() { base::append_diagnostic_log_line(mark); }
    // The text is matched at the end of a line, because the log may put something in front. The
    // mark itself is left out, and if it is no longer among the recent lines the answer is empty.
    std::vector<std::string> lines() const {
        auto all = base::recent_log_lines();
        auto at = std::ranges::find_if(all, [&](const std::string& l) { return l.ends_with(mark); });
        if (at == all.end()) return {};
        return std::vector<std::string>(std::next(at), all.end());
    }
    // Counts lines that contain the text, not occurrences. A short text such as "status=settled"
    // with no owner also matches the longer lines that name one.
    std::ptrdiff_t count(std::string_view text) const {
        const auto all = lines();
        return std::ranges::count_if(all, [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
};

// The shutdown's cancel of the workbench runs on a thread of its own, so
// that the test can act while it waits. However the test ends, the limit it
// was given is spent before the thread is joined: a failing test ends, it
// never waits on a shutdown that cannot settle.
class ShutdownThread {
public:
    // The thread starts while `done_` is being initialised and uses `limit_`, so `limit_` has to
    // be declared first.
    ShutdownThread(db::V5Database& database, WorkbenchRunHub* hub)
        : done_(std::async(std::launch::async,
                           [this, &database, hub] { return cancel_workbench_runs_on_shutdown(&database, hub, limit_); })) {}
    // After result() the future is no longer valid and there is nothing to wait for. Without the
    // cancel in front of the wait, a shutdown held up by a run that stays running would block here
    // for good.
    ~ShutdownThread() {
        limit_.cancel();
        if (done_.valid()) done_.wait();
    }
    // The thread holds a pointer to this object, so it must stay where it is; deleting the copies
    // also keeps the compiler from making moves.
    ShutdownThread(const ShutdownThread&) = delete;
    ShutdownThread& operator=(const ShutdownThread&) = delete;

    // Before `result`: whether it has ended already.
    bool finished() const { return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    // Its answer; "still waiting" when it has not ended within the bound
    // (its limit is then spent).
    std::expected<void, std::string> result() {
        // On a timeout the token is cancelled and the answer fetched and dropped, so the thread
        // has ended before this returns and the test reports "still waiting" in place of the
        // token's error.
        if (done_.wait_for(kBound) != std::future_status::ready) {
            limit_.cancel();
            (void)done_.get();
            return std::unexpected(std::string("still waiting"));
        }
        return done_.get();
    }

private:
    core::CancelToken limit_;
    std::future<std::expected<void, std::string>> done_;
};

TEST_F(LiveTurn, ShutdownCancelsTheRunningTurnsAndWaitsUntilTheySettled) {
    // Nothing running: nothing to do.
    EXPECT_TRUE(cancel_workbench_runs_on_shutdown(&database(), run_hub.get(), core::CancelToken::never()));
    fake.script(stalling("开始"));
    auto t = turn("请整理时间线");
    const std::string run_id = t.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request)));
    ASSERT_TRUE(first_delta(run_id));
    // The list takes the database and no session, so a counted run that another test left running
    // would appear here too.
    EXPECT_EQ(list_running_workbench_runs(database()), (std::vector<std::string>{run_id}));
    // Without the hub the running run cannot be stopped.
    EXPECT_EQ(cancel_workbench_runs_on_shutdown(&database(), nullptr, core::CancelToken::never()).error(),
              "workbench_service_unavailable");
    // The temporary lives until the end of the statement, long enough for result() to wait. Its
    // destructor then finds the future already used.
    ASSERT_TRUE(ShutdownThread(database(), run_hub.get()).result());
    // No polling is needed: the shutdown returns only after the run has left `running`.
    EXPECT_EQ(run_state(run_id), "cancelled");
    EXPECT_TRUE(events.wait(
        [&](const Json& e) { return e == control_ack_event(run_id, workbench_events::RunControlKind::cancel); }));
    EXPECT_TRUE(list_running_workbench_runs(database())->empty());
}


// Every running run counts for the workbench's shutdown but those of the
// independent agent, the knowledge base's look-ups, the web recheck and the
// materials' background analysis; an envelope that cannot be read counts.
// The set is by id, whatever order the runs started in.
TEST_F(LiveTurn, ShutdownCountsEveryRunningRunButTheFourOtherKinds) {
    fake.script(stalling("开始"));
    auto t = turn("请整理时间线");
    const std::string live_id = t.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request)));
    ASSERT_TRUE(first_delta(live_id));
    // Each row becomes a run with the given envelope text, stored as it is, which allows envelopes
    // that could not be produced by a normal start.
    struct Row {
        const char *id, *envelope, *state, *created_at;
    };
    // The ids run against the start times: "a-other" starts last and sorts first. An order by
    // start time would therefore differ from the expected one. The completed row shows that the
    // state is looked at before the kind.
    const Row rows[] = {
        {"z-material", R"({"invocation":{"kind":"material_background"}})", "running", "2026-01-01T00:00:01+00:00"},
        {"z-independent", R"({"invocation":{"kind":"independent_pi"}})", "running", "2026-01-01T00:00:02+00:00"},
        {"z-recheck", R"({"invocation":{"kind":"web_recheck"}})", "running", "2026-01-01T00:00:03+00:00"},
        {"z-curate", R"({"invocation":{"kind":"kb_curate"}})", "running", "2026-01-01T00:00:04+00:00"},
        {"d-broken", "{not json", "running", "2026-01-01T00:00:05+00:00"},
        {"c-no-kind", R"({"invocation":{}})", "running", "2026-01-01T00:00:06+00:00"},
        {"b-number", R"({"invocation":{"kind":7}})", "running", "2026-01-01T00:00:07+00:00"},
        {"a-other", R"({"invocation":{"kind":"delegated"}})", "running", "2026-01-01T00:00:08+00:00"},
        {"a-done", R"({"invocation":{"kind":"interactive"}})", "completed", "2026-01-01T00:00:00+00:00"},
    };
    for (const auto& r : rows)
        db::testing::exec_unguarded(
            database(), "agent_runs",
            "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
            "envelope_json, state, created_at, updated_at) VALUES ('" + std::string(r.id) + "', '" + space + "', '" +
                principal + "', '" + session + "', 'cap-none', '" + r.envelope + "', '" + r.state + "', '" +
                r.created_at + "', '" + r.created_at + "')");
    // The live run's id is random, so its place among the four others is found by sorting and
    // cannot be written down.
    std::vector<std::string> expected = {"a-other", "b-number", "c-no-kind", "d-broken", live_id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_running_workbench_runs(database()), expected);

    // Each counted run is asked to stop; those no run of this process drives
    // refuse, and the live one is cancelled. The shutdown still waits for
    // the refused ones until they leave `running` (here: ended by hand),
    // never for the kinds it does not count.
    const LogMark mark;
    ShutdownThread shutdown(database(), run_hub.get());
    // The acknowledgement shows that the shutdown has reached the live run; its row changes a
    // little later, hence the polling below.
    ASSERT_TRUE(events.wait(
        [&](const Json& e) { return e == control_ack_event(live_id, workbench_events::RunControlKind::cancel); }));
    EXPECT_EQ(state_once_settled(live_id), "cancelled");
    // The live run is over but four inserted rows still say `running`, so the shutdown must be
    // waiting and must not have logged a settlement.
    EXPECT_FALSE(shutdown.finished());
    EXPECT_EQ(mark.count("[lifecycle] pi-runtime sidecars status=settled"), 0);
    // Stands in for another process ending its runs. Nothing in this process drives these rows, so
    // they change only by this statement.
    db::testing::exec_unguarded(database(), "agent_runs",
                                "UPDATE agent_runs SET state = 'failed' WHERE id IN "
                                "('a-other', 'b-number', 'c-no-kind', 'd-broken')");
    ASSERT_TRUE(shutdown.result());
    EXPECT_EQ(run_state("z-recheck"), "running");
    // Five runs are counted: the live one and four inserted ones. Four cancels are refused, as
    // those runs have no driver here, and the settled line repeats the count of five, not the
    // number of accepted cancels.
    EXPECT_EQ(mark.count("[lifecycle] pi-runtime sidecars status=cancelling owner=workbench count=5"), 1);
    EXPECT_EQ(mark.count("[lifecycle] pi-runtime sidecars status=cancel_request_failed owner=workbench"), 4);
    EXPECT_EQ(mark.count("[lifecycle] pi-runtime sidecars status=settled owner=workbench count=5"), 1);
}

// A run whose cancel is refused keeps the shutdown waiting while it runs:
// the runs are never reported settled, and only the shutdown's own limit
// (here the token, already spent) ends the wait. Beside a live run, the
// live one is still cancelled and the count is that of every run asked.
TEST_F(LiveTurn, ShutdownWaitsForARefusedRunUntilItLeavesRunning) {
    // No run of this process drives it: its cancel is refused.
    db::testing::exec_unguarded(
        database(), "agent_runs",
        "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
        "envelope_json, state, created_at, updated_at) VALUES ('0-elsewhere', '" + space + "', '" + principal +
            "', '" + session + "', 'cap-none', '{}', 'running', '2026-01-01T00:00:00+00:00', "
            "'2026-01-01T00:00:00+00:00')");
    {
        // The token is spent before the call, yet the log shows one refused cancel. The runs are
        // thus asked to stop first, and the limit applies to the waiting.
        core::CancelToken limit;
        limit.cancel();
        const LogMark mark;
        const auto result = cancel_workbench_runs_on_shutdown(&database(), run_hub.get(), limit);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "cancelled");
        EXPECT_EQ(mark.count("[lifecycle] pi-runtime sidecars status=cancel_request_failed owner=workbench"), 1);
        EXPECT_EQ(mark.count("[lifecycle] pi-runtime sidecars status=settled"), 0);
        // Giving up does not touch the run's row; it stays as whoever drives it left it.
        EXPECT_EQ(run_state("0-elsewhere"), "running");
    }

    // The refused run has the smaller id.
    fake.script(stalling("开始"));
    auto t = turn("请整理时间线");
    const std::string live_id = t.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request)));
    ASSERT_TRUE(first_delta(live_id));
    // "0-elsewhere" sorts first whatever the live id is: a UUID has a hex digit in second place,
    // and the hyphen sorts before those.
    ASSERT_EQ(list_running_workbench_runs(database()), (std::vector<std::string>{"0-elsewhere", live_id}));
    // A new mark hides the refused cancel logged in the first part, so the counts below begin at
    // zero.
    const LogMark mark;
    ShutdownThread shutdown(database(), run_hub.get());
    ASSERT_TRUE(events.wait(
        [&](const Json& e) { return e == control_ack_event(live_id, workbench_events::RunControlKind::cancel); }));
    EXPECT_EQ(state_once_settled(live_id), "cancelled");
    EXPECT_FALSE(shutdown.finished());
    db::testing::exec_unguarded(database(), "agent_runs",
                                "UPDATE agent_runs SET state = 'failed' WHERE id = '0-elsewhere'");
    ASSERT_TRUE(shutdown.result());
    EXPECT_EQ(mark.count("[lifecycle] pi-runtime sidecars status=cancel_request_failed owner=workbench"), 1);
    EXPECT_EQ(mark.count("[lifecycle] pi-runtime sidecars status=settled"), 1);
    // Both runs are in the count, the one that was cancelled here and the one that was refused and
    // ended elsewhere.
    EXPECT_EQ(mark.count("[lifecycle] pi-runtime sidecars status=settled owner=workbench count=2"), 1);
}

// The store's delegation authority as the loop of a live run reaches it.
TEST_F(LiveTurn, DelegationIsAdmittedOnlyForTheRunningParentWithinItsCapabilities) {
    // The parent has to be running for a delegation, so its answer is stalled for as long as the
    // requests are made.
    fake.script(stalling("分派"));
    auto t = turn("请分派检索");
    const std::string run_id = t.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request)));
    ASSERT_TRUE(first_delta(run_id));
    agent_host::StoreDelegationAuthority authority(database());
    const ar::RunIdentity parent{run_id, session, t.envelope.capability_snapshot_id, 1, 1};
    // Builds a request that differs only in parent and capabilities, with a new delegation id each
    // time. The depth equals the allowed maximum of 1, so depth is no reason for a refusal.
    auto request = [&](std::string parent_id, std::vector<std::string> caps) {
        ap::msg::DelegationRequest r;
        r.request_id = "req-1";
        r.delegation_id = "del-" + core::new_uuid_v4();
        r.parent_run_id = std::move(parent_id);
        r.agent = "检索助手";
        r.task = "查找类案";
        r.requested_capabilities = std::move(caps);
        r.depth = 1;
        r.manifest_max_depth = 1;
        return r;
    };
    struct Case {
        std::string parent_id;
        std::vector<std::string> caps;
        std::string error;
    };
    // The first names a parent other than the asking run. The second asks for a capability that
    // the parent's snapshot does not hold; turn() granted "case.read" and "kb.search".
    const std::vector<Case> refused = {
        {"another-run", {"case.read"}, "delegation request invalid:parent_run_id 与本轮 run 不一致"},
        {run_id, {"web.search"}, "delegation capability/skill set expands parent"},
    };
    for (const auto& c : refused) {
        auto r = authority.authorize_delegation(parent, request(c.parent_id, c.caps));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
    }
    auto child = authority.authorize_delegation(parent, request(run_id, {"case.read"}));
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_EQ(child->parent_run_id, run_id);
    // The admitted child has a run row of its own that is already running. It stays so until
    // complete_delegation is told the outcome, here success.
    EXPECT_EQ(run_state(child->child_run_id), "running");
    ASSERT_TRUE(authority.complete_delegation(run_id, child->child_run_id, true));
    EXPECT_EQ(run_state(child->child_run_id), "completed");
    // Ends the stalled parent, so that no running run is left for tests that list them.
    ASSERT_TRUE(run_hub->cancel(run_id));
    ASSERT_TRUE(events.wait_state(run_id, "cancelled"));
}


// Follows a follow-up through its queue: it is stored sealed, claimed, checked against the session
// and then opened as the next epoch.
TEST_F(LiveTurn, AFollowUpQueuesClaimsAndChecksItsMessageThenOpensTheNextEpoch) {
    fake.script(FakeAnswer::say({"第一部分已起草。"}));
    auto first = turn("起草第一部分");
    ASSERT_TRUE(start_host_session_request(*run_hub, first.envelope, std::move(first.request)));
    ASSERT_TRUE(events.wait_state(first.envelope.run_id, "succeeded"));

    // A request whose own epoch is not the one it was prepared for never
    // opens anything.
    auto wrong = follow_up("请继续", 2, 2);
    // The plan says epoch 2 and the request now says 3. The mismatch is caught before the session
    // is consulted, and no run row appears.
    wrong.request.run_epoch = 3;
    EXPECT_EQ(bridge->start_follow_up_turn(wrong.envelope, std::move(wrong.request)).error().text(),
              "invalid session input: continuation envelope/body/epoch binding 不一致");
    EXPECT_EQ(run_state(wrong.envelope.run_id), "<none>");

    // Surrounding white space is not part of the message.
    fake.script(FakeAnswer::say({"第二部分已起草。"}));
    // Epoch 2 is still free, because the refused request opened nothing. Revision 2 is the session
    // after its first question and answer.
    auto next = follow_up("  请继续起草第二部分  ", 2, 2);
    const std::string next_id = next.envelope.run_id;
    auto started = apply_host_control_request(*run_hub, rebuilt_follow_up(std::move(next)));
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(events.wait_state(next_id, "succeeded"));
    // The acknowledgement names the new run, not the one it follows.
    EXPECT_TRUE(events.wait(
        [&](const Json& e) { return e == control_ack_event(next_id, workbench_events::RunControlKind::follow_up); }));
    EXPECT_EQ(run_state(next_id), "completed");
    EXPECT_EQ(continuation_of(next_id), "applied");
    EXPECT_EQ(messages(), "user:起草第一部分|assistant:第一部分已起草。|user:请继续起草第二部分|assistant:第二部分已起草。");
    // The body is kept only sealed.
    EXPECT_EQ(scalar("SELECT instr(CAST(encrypted_body AS TEXT), '第二部分') FROM agent_continuation_queue WHERE "
                     "requested_run_id = '" + next_id + "'"),
              "0");
    // The second model request carried the first turn as history.
    auto sent = fake.requests();
    // Two requests show that the refused follow-up did not reach the model.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[1].body.dump().find("第一部分已起草。"), std::string::npos) << sent[1].body.dump();
}


// A resume takes three steps: pause a run, claim its checkpoint in the store, then hand the claim
// over in a rebuilt request for the next epoch.
TEST_F(LiveTurn, APausedRunResumesInTheNextEpochFromItsCheckpoint) {
    fake.script(stalling("先看合同"));
    auto first = turn("请审查合同");
    const std::string paused_id = first.envelope.run_id;
    // Kept because the claim must name the snapshot of the paused run, while the resumed run has a
    // new one.
    const std::string paused_snapshot = first.envelope.capability_snapshot_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, first.envelope, std::move(first.request)));
    ASSERT_TRUE(first_delta(paused_id));
    ASSERT_TRUE(run_hub->pause(paused_id));
    ASSERT_TRUE(events.wait_state(paused_id, "paused"));

    // The claim names a task, so one is inserted in state running before the claim is made.
    const std::string task = core::new_uuid_v4();
    exec("INSERT INTO agent_tasks (id, data_space_id, title, state, revision, created_at, updated_at) VALUES ('" + task +
         "', '" + space + "', '审查', 'running', 1, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    fake.script(FakeAnswer::say({"合同第三条有风险。"}));
    // The message is left empty. The text of the resumed turn comes from the claim, as "user:继续审查"
    // in the final history shows.
    auto next = turn("", 2);
    const std::string next_id = next.envelope.run_id;
    as::LiveResumeRequest resume;
    resume.data_space_id = space;
    resume.session_id = session;
    resume.task_id = task;
    resume.validated_envelope = next.envelope;
    resume.turn = "继续审查";
    resume.expected_next_run_epoch = 2;
    // States what the caller believes about the paused run. The provenance id is read back from
    // its epoch, and the two fingerprints hash the same words turn() used, so they match what was
    // stored.
    resume.expectation = as::ProjectionBinding{paused_id, session, paused_snapshot,
                                               scalar("SELECT runtime_provenance_id FROM agent_run_epochs WHERE run_id = '" +
                                                      paused_id + "'"),
                                               core::sha256_hex("workspace"), core::sha256_hex("sources"), 1, 2, 0};
    resume.checkpoint_revision = 1;
    // The claim gets a key file in this directory and not in the fixture's.
    qm::testing::TempDir keys;
    auto claim = as::claim_live_resume(database(), keys.path() / "master-key.v1", resume);
    ASSERT_TRUE(claim) << claim.error();
    // Without the claim in the request, the resume would have no paused source to name.
    next.request.continuation = *claim;

    RebuiltControlRequest rebuilt;
    rebuilt.run_id = rebuilt.envelope_run_id = next_id;
    rebuilt.session_id = rebuilt.envelope_session_id = session;
    rebuilt.run_epoch = 2;
    rebuilt.envelope = next.envelope;
    // A rebuilt request that states another run than its claim is refused.
    {
        // Works on copies, which is why it comes before the request is moved below. The refused
        // attempt does not use up the claim, as the real resume still succeeds with it.
        auto other = rebuilt;
        other.run_id = other.envelope_run_id = core::new_uuid_v4();
        other.live_request = std::make_shared<LiveRunRequest>(next.request);
        EXPECT_EQ(run_hub->host_control(std::move(other)).error(),
                  "invalid session input: resume 只接受 run/session/checkpoint 一致的 paused source");
    }
    rebuilt.live_request = std::make_shared<LiveRunRequest>(std::move(next.request));
    ASSERT_TRUE(run_hub->host_control(std::move(rebuilt)));
    ASSERT_TRUE(events.wait_state(next_id, "succeeded"));
    // The paused run keeps its state for good; the work goes on in a new run of the same session,
    // which becomes active again.
    EXPECT_EQ(run_state(paused_id), "paused");
    EXPECT_EQ(run_state(next_id), "completed");
    EXPECT_EQ(scalar("SELECT state FROM agent_sessions WHERE id = '" + session + "'"), "active");
    EXPECT_EQ(messages(), "user:请审查合同|assistant:先看合同|user:继续审查|assistant:合同第三条有风险。");
    EXPECT_TRUE(events.wait(
        [&](const Json& e) { return e == control_ack_event(next_id, workbench_events::RunControlKind::resume); }));
}


// A run whose invocation names an agent task opens it with itself and
// settles it with itself; a task that already ended takes no new run.
TEST_F(LiveTurn, ARunThatNamesATaskOpensAndSettlesItWithItself) {
    struct Case {
        std::string name;
        std::optional<std::string> stored;  // "state:revision" of an existing task
        std::optional<std::string> title;
        std::string after, refusal;  // an empty refusal: the run completes
    };
    // The revisions show the steps: "pending:0" gains one at the opening and one at the settlement
    // and ends as 2, while "running:1" gains only the last. A refused run leaves a cancelled task
    // at its old revision.
    const std::vector<Case> cases = {
        {"new task", std::nullopt, std::string("工作台对话：审查"), "completed:2", ""},
        {"pending task", std::string("pending:0"), std::nullopt, "completed:2", ""},
        {"resumed task", std::string("running:1"), std::nullopt, "completed:2", ""},
        {"no task and no title", std::nullopt, std::nullopt, "<none>", "run task 不存在"},
        {"cancelled task", std::string("cancelled:1"), std::nullopt, "cancelled:1", "run task 已结束，不能再开始新的 run"},
    };
    const std::string t = "'2026-01-01T00:00:00+00:00'";
    for (const auto& c : cases) {
        // A session of its own for each run.
        conversation = "conv-" + core::new_uuid_v4();
        session = core::new_uuid_v4();
        // The fixture's conversation and session now name the new rows, so turn() and envelope()
        // use them without change, and epoch 1 is valid again in each round.
        exec("INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
             "VALUES ('" + conversation + "', '" + space + "', '" + workspace + "', '对话', " + t + ", " + t + ");" +
             "INSERT INTO agent_sessions (id, data_space_id, conversation_id, created_at, updated_at) VALUES ('" +
             session + "', '" + space + "', '" + conversation + "', " + t + ", " + t + ");" +
             "INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
             "VALUES ('" + conversation + "', '" + session + "', 1, " + t + ")");
        // The id exists in all cases, but a row is stored only when the case asks for one. "no
        // task and no title" therefore names a task that cannot be found.
        const std::string task = core::new_uuid_v4();
        if (c.stored) {
            // Splits "pending:0" into the state "pending" and the revision 0, which goes into the
            // SQL as a number.
            const auto colon = c.stored->find(':');
            exec("INSERT INTO agent_tasks (id, data_space_id, title, state, revision, created_at, updated_at) VALUES ('" +
                 task + "', '" + space + "', '审查', '" + c.stored->substr(0, colon) + "', " +
                 c.stored->substr(colon + 1) + ", " + t + ", " + t + ")");
        }
        // Refused cases leave their answer in the queue. Since the scripted answers are identical,
        // it does not matter which one a later run takes.
        fake.script(FakeAnswer::say({"好的。"}));
        auto run = turn("请审查合同");
        run.envelope.invocation.value = cd::InteractiveInvocation{conversation, task};
        run.request.task_title = c.title;
        const std::string run_id = run.envelope.run_id;
        auto started = start_host_session_request(*run_hub, run.envelope, std::move(run.request));
        if (c.refusal.empty()) {
            ASSERT_TRUE(started) << c.name << ": " << started.error().text();
            ASSERT_TRUE(events.wait_state(run_id, "succeeded")) << c.name;
            EXPECT_EQ(run_state(run_id), "completed") << c.name;
        } else {
            ASSERT_FALSE(started) << c.name;
            EXPECT_NE(started.error().text().find(c.refusal), std::string::npos) << c.name << ": " << started.error().text();
            // The refusal and the run's opening stand or fall together: no run row is left behind,
            // so nothing has to be failed afterwards.
            EXPECT_EQ(run_state(run_id), "<none>") << c.name;
        }
        EXPECT_EQ(scalar("SELECT state || ':' || revision FROM agent_tasks WHERE id = '" + task + "'"), c.after) << c.name;
        // A task created by the run takes its title from the request.
        if (!c.stored && c.title)
            EXPECT_EQ(scalar("SELECT title FROM agent_tasks WHERE id = '" + task + "'"), *c.title) << c.name;
    }
}

// A follow-up opens a new epoch only at a settled boundary of the session it
// was prepared against; a refused one leaves its claim as it was.
TEST_F(LiveTurn, AFollowUpIsRefusedUnlessTheSessionIsStillWhereItWasPrepared) {
    // One finished exchange puts the session at revision 2 with epoch 1, the state against which
    // the three refusals below are measured.
    fake.script(FakeAnswer::say({"好的。"}));
    auto first = turn("第一问");
    ASSERT_TRUE(start_host_session_request(*run_hub, first.envelope, std::move(first.request)));
    ASSERT_TRUE(events.wait_state(first.envelope.run_id, "succeeded"));

    // Prepared at revision 1; the answer has moved the session on to 2.
    auto stale = follow_up("第二问", 2, 1);
    const std::string stale_id = stale.envelope.run_id;
    auto refused = bridge->start_follow_up_turn(stale.envelope, std::move(stale.request));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid session input: continuation session revision/next epoch 已过期");
    EXPECT_EQ(run_state(stale_id), "<none>");
    // The claim was written before the session was checked, and a refusal does not release it.
    // This is what makes the next case, a second use of the same run id, fail.
    EXPECT_EQ(continuation_of(stale_id), "claimed");

    // A run id that already has a continuation cannot queue another.
    auto again = follow_up("第二问", 2, 2);
    again.envelope.run_id = stale_id;
    // Both copies are changed along with the envelope, so the binding check passes and the queue
    // itself is what refuses.
    again.request.prepared_plan->run_id = again.request.prepared_binding->run_id = stale_id;
    auto reused = bridge->start_follow_up_turn(again.envelope, std::move(again.request));
    ASSERT_FALSE(reused);
    // Only the beginning is compared, since the rest is the database's own message.
    EXPECT_TRUE(reused.error().text().starts_with("session operation failed: continuation database error:"))
        << reused.error().text();

    // While a run of the session is live, nothing opens beside it.
    fake.script(stalling("还在想"));
    auto live = turn("第二问", 2);
    const std::string live_id = live.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, live.envelope, std::move(live.request)));
    ASSERT_TRUE(first_delta(live_id));
    // Epoch 3 and revision 3 are correct: the live run holds epoch 2 and its question is the third
    // message. The live run is thus the only reason left for the refusal.
    auto beside = follow_up("第三问", 3, 3);
    const std::string beside_id = beside.envelope.run_id;
    auto busy = bridge->start_follow_up_turn(beside.envelope, std::move(beside.request));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "invalid session input: continuation 只能在 settled safe boundary 打开新 epoch");
    EXPECT_EQ(continuation_of(beside_id), "claimed");
    EXPECT_EQ(run_state(beside_id), "<none>");
    ASSERT_TRUE(run_hub->cancel(live_id));
    ASSERT_TRUE(events.wait_state(live_id, "cancelled"));
}

// Two runs of one session are live at once, which a plain start permits and a follow-up does not.
// The session must then map to the newer one.
TEST_F(LiveTurn, AnOlderRunEndingLeavesTheNewerRunOfItsSessionReachable) {
    fake.script(stalling("旧的"));
    fake.script(stalling("新的"));
    auto older = turn("旧问题");
    const std::string older_id = older.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, older.envelope, std::move(older.request)));
    // Waiting for the first delta here also ties the scripted answers to their runs: the older run
    // has taken the first before the newer one asks.
    ASSERT_TRUE(first_delta(older_id));
    auto newer = turn("新问题", 2);
    const std::string newer_id = newer.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, newer.envelope, std::move(newer.request)));
    ASSERT_TRUE(first_delta(newer_id));

    // The older epoch can no longer write its partial text into the
    // session the newer epoch owns, so its stop ends it as failed.
    ASSERT_TRUE(run_hub->cancel(older_id));
    ASSERT_TRUE(events.wait_state(older_id, "failed"));
    EXPECT_EQ(run_state(older_id), "failed");
    EXPECT_FALSE(bridge->is_live_run(older_id));
    EXPECT_TRUE(bridge->is_live_run(newer_id));
    // The session still maps to the newer run.
    EXPECT_TRUE(bridge->steer_live_session(session, "请继续"));
    ASSERT_TRUE(run_hub->cancel(newer_id));
    ASSERT_TRUE(events.wait_state(newer_id, "cancelled"));
    EXPECT_EQ(bridge->steer_live_session(session, "还在吗").error().text(), "session runtime is unavailable");
}


// A conversation long enough for the runtime to fold its older messages
// into a summary: each fold is committed to the session, and the turn that
// folded, and every turn after it, goes on to its answer.
TEST_F(LiveTurn, ACompactedConversationGoesOnTurning) {
    // Each message near the per-message limit: four of them pass the
    // point at which the runtime compacts for this model's context window.
    auto long_text = [](const char* glyph) {
        // One glyph repeated 30000 times. Three of them in a row then prove that a given message
        // is in a request body, and the first character is enough to find its row.
        std::string out;
        for (int i = 0; i < 30000; ++i) out += glyph;
        return out;
    };
    // The answers are taken in the order given. A turn that folds first asks for a summary, so it
    // needs two: the summary, then the reply.
    auto run_one = [&](std::string message, std::int64_t epoch, std::vector<FakeAnswer> answers) {
        for (auto& a : answers) fake.script(std::move(a));
        auto t = turn(std::move(message), epoch);
        const std::string id = t.envelope.run_id;
        auto started = start_host_session_request(*run_hub, t.envelope, std::move(t.request));
        EXPECT_TRUE(started) << started.error().text();
        EXPECT_TRUE(events.wait([&](const Json& e) {
            return e.value("kind", "") == "run-state" && e.value("runId", "") == id &&
                   (e.value("state", "") == "succeeded" || e.value("state", "") == "failed");
        }));
        // Collected only to explain a failure: the text of the failed event is printed when the
        // run did not complete.
        std::string failed;
        for (const auto& e : events.all())
            if (e.value("runId", "") == id && e.value("state", "") == "failed") failed = e.dump();
        EXPECT_EQ(run_state(id), "completed") << failed;
        return id;
    };
    // Gives the number of folds and the highest revision folded, for example "1:2", or "0:0"
    // before the first.
    auto compactions = [&] {
        return scalar("SELECT COUNT(*) || ':' || COALESCE(MAX(folded_through_revision), 0) FROM "
                      "agent_session_compactions WHERE session_id = '" + session + "'");
    };
    auto revision_of = [&](const std::string& glyph) {
        return scalar("SELECT revision FROM agent_session_messages WHERE session_id = '" + session +
                      "' AND substr(content, 1, 1) = '" + glyph + "'");
    };

    // The history is made of a long question and a long answer, then a long question with a short
    // answer, which gives revisions 1 to 4 before the third turn.
    run_one(long_text("甲"), 1, {FakeAnswer::say({long_text("乙")})});
    run_one(long_text("丙"), 2, {FakeAnswer::say({"第二轮答复"})});
    EXPECT_EQ(compactions(), "0:0") << "two messages of history are not folded yet";

    // The third turn folds the first exchange, then answers.
    run_one(long_text("丁"), 3, {FakeAnswer::say({"前两轮的摘要"}), FakeAnswer::say({"第三轮答复"})});
    // The fold ends at the first answer, revision 2. The second exchange is kept word for word, as
    // the fourth request still contains it.
    EXPECT_EQ(compactions(), "1:" + revision_of("乙"));
    auto sent = fake.requests();
    // One request for each of the first two turns and two for the third. So index 2 is the request
    // for the summary and index 3 the turn itself.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_NE(sent[2].body.dump().find("你负责压缩对话历史"), std::string::npos);
    const std::string after_fold = sent[3].body.dump();
    EXPECT_NE(after_fold.find("前两轮的摘要"), std::string::npos);
    EXPECT_EQ(after_fold.find("甲甲甲"), std::string::npos) << "the folded messages are not sent again";

    // The next turn carries the summary in place of the folded messages,
    // and so stays inside the window without folding again.
    run_one(long_text("戊"), 4, {FakeAnswer::say({"第四轮答复"})});
    EXPECT_EQ(compactions(), "1:" + revision_of("乙"));
    sent = fake.requests();
    // One more request, so this turn did not fold. The compaction count above is unchanged as
    // well.
    ASSERT_EQ(sent.size(), 5u);
    const std::string fourth = sent[4].body.dump();
    EXPECT_NE(fourth.find("前两轮的摘要"), std::string::npos) << "the summary is carried into the next turn";
    EXPECT_EQ(fourth.find("甲甲甲"), std::string::npos);
    EXPECT_EQ(fourth.find("乙乙乙"), std::string::npos);
    EXPECT_NE(fourth.find("丙丙丙"), std::string::npos);
    EXPECT_NE(fourth.find("第三轮答复"), std::string::npos);

    // Past the window again, the fold goes on after the first one and takes
    // the earlier summary into the new one.
    run_one(long_text("己"), 5, {FakeAnswer::say({"又一次摘要"}), FakeAnswer::say({"第五轮答复"})});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_session_compactions WHERE session_id = '" + session + "'"), "2");
    // Compared as numbers, because scalar() returns text and "10" sorts before "9".
    EXPECT_GT(std::stoll(scalar("SELECT MAX(folded_through_revision) FROM agent_session_compactions WHERE "
                                "session_id = '" + session + "'")),
              std::stoll(revision_of("乙")));
    sent = fake.requests();
    // The fifth turn folded again and added two requests: index 5 is the summary request and index
    // 6 the turn.
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_NE(sent[5].body.dump().find("你负责压缩对话历史"), std::string::npos);
    EXPECT_NE(sent[5].body.dump().find("前两轮的摘要"), std::string::npos);
    EXPECT_EQ(sent[5].body.dump().find("甲甲甲"), std::string::npos);
    const std::string fifth = sent[6].body.dump();
    // The new summary replaces the old one, and the third question is now folded too. Only the
    // latest summary is sent on.
    EXPECT_NE(fifth.find("又一次摘要"), std::string::npos);
    EXPECT_EQ(fifth.find("前两轮的摘要"), std::string::npos);
    EXPECT_EQ(fifth.find("丙丙丙"), std::string::npos);
    // The length limit leaves out the long answer. Neither summary is in the list, so a fold does
    // not add a message to the session the lawyer sees.
    EXPECT_EQ(scalar("SELECT group_concat(content, '|') FROM (SELECT content FROM agent_session_messages WHERE "
                     "session_id = '" + session + "' AND role = 'assistant' AND length(content) < 100 ORDER BY revision)"),
              "第二轮答复|第三轮答复|第四轮答复|第五轮答复");
}

// What a turn replays follows its page family: an ordinary turn replays
// the whole conversation, an execution page only the execution pages'
// turns, and a report run nothing. A page label the program does not know
// is logged, and its turn is replayed only to ordinary turns.
TEST_F(LiveTurn, EachTurnReplaysTheHistoryOfItsPageFamily) {
    std::int64_t epoch = 0;
    // Runs one labelled turn to its end and returns the last request body, which is where the
    // replayed history can be seen. The epoch grows by one per call, so the calls below are epochs
    // 1 to 6.
    auto run_labelled = [&](std::string message, std::string label, std::string answer) {
        fake.script(FakeAnswer::say({std::move(answer)}));
        auto t = turn(std::move(message), ++epoch);
        t.request.page_label = RunPageLabel{std::move(label), std::nullopt, std::nullopt};
        const std::string id = t.envelope.run_id;
        auto started = start_host_session_request(*run_hub, t.envelope, std::move(t.request));
        EXPECT_TRUE(started) << started.error().text();
        EXPECT_TRUE(events.wait_state(id, "succeeded"));
        EXPECT_EQ(run_state(id), "completed");
        const auto sent = fake.requests();
        return sent.empty() ? std::string() : sent.back().body.dump();
    };
    const std::string marker = "[live-session-test] " + core::new_uuid_v4();
    // Lines before this mark are not counted, so earlier tests cannot add to the number checked at
    // the end.
    base::append_diagnostic_log_line(marker);

    run_labelled("普通问题一", "general", "普通答复一");
    const std::string execution = run_labelled("执行问题一", "execution", "执行答复一");
    EXPECT_EQ(execution.find("普通问题一"), std::string::npos) << execution;
    // The report run is sent none of the four earlier texts, not even those of the execution page.
    const std::string report = run_labelled("生成执行报告", "execution_report", "报告已生成");
    for (const char* earlier : {"普通问题一", "普通答复一", "执行问题一", "执行答复一"})
        EXPECT_EQ(report.find(earlier), std::string::npos) << earlier;
    run_labelled("看板问题", "board", "看板答复");
    const std::string execution_again = run_labelled("执行问题二", "execution", "执行答复二");
    for (const char* kept : {"执行问题一", "执行答复一"}) EXPECT_NE(execution_again.find(kept), std::string::npos) << kept;
    // The report is left out of the execution page's history as well, although its label begins
    // with the same word.
    for (const char* left : {"普通问题一", "生成执行报告", "报告已生成", "看板问题"})
        EXPECT_EQ(execution_again.find(left), std::string::npos) << left;
    // The ordinary turn is sent everything, including the report and the turn with the unknown
    // label.
    const std::string ordinary = run_labelled("普通问题二", "general", "普通答复二");
    for (const char* kept : {"普通问题一", "普通答复一", "执行问题一", "生成执行报告", "报告已生成", "看板问题", "执行答复二"})
        EXPECT_NE(ordinary.find(kept), std::string::npos) << kept;

    // One log line per turn that read the unknown label.
    const auto lines = base::recent_log_lines();
    const auto from = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(marker); });
    ASSERT_NE(from, lines.end());
    // The unknown label belongs to epoch 4, and turns 4, 5 and 6 each read it once, which makes
    // three lines.
    EXPECT_EQ(std::count_if(from, lines.end(),
                            [](const std::string& l) {
                                return l.ends_with("[pi-history] unknown_run_page_label epoch=4");
                            }),
              3);
}

TEST_F(LiveTurn, AToolCallOfTheRunReachesThePagesAsItsActivityAndToolState) {
    // The first scripted answer asks for the tool and the second is given once the tool's result
    // was sent back, so both are needed for one run.
    fake.script(FakeAnswer::call("call-1", "lookup_statute", R"({"article":"577"})"));
    fake.script(FakeAnswer::say({"对方应承担违约责任。"}));
    auto t = turn("对方违约怎么办？");
    t.request.run.tools = {StatuteTool::definition()};
    t.request.run.dispatcher = std::make_shared<StatuteTool>();
    const std::string run_id = t.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request)));
    ASSERT_TRUE(events.wait_state(run_id, "succeeded"));
    bool tool_state = false, tool_activity = false;
    for (const auto& e : events.all()) {
        if (e.value("runId", "") != run_id) continue;
        if (e.value("kind", "") == "tool-state") {
            tool_state = true;
            EXPECT_EQ(e["sessionId"], session);
            EXPECT_TRUE(e["invocation"].is_object()) << e.dump();
        }
        // Activities without a tool call id may appear too; only one that names a call proves that
        // the tool reached the pages.
        if (e.value("kind", "") == "agent-activity" && e["activity"].value("toolCallId", "") != "")
            tool_activity = true;
    }
    EXPECT_TRUE(tool_state);
    EXPECT_TRUE(tool_activity);
    EXPECT_EQ(events.deltas(run_id), "对方应承担违约责任。");
    EXPECT_EQ(run_state(run_id), "completed");
}

// The ports of a run for a phone task: the binder sees the epoch already
// open and the run running; the verifier is asked inside the completing
// transaction with the run's tool calls, and its answer decides the end.
class RecordingRemotePorts final : public RunBindingPort, public ReadReceiptPort {
public:
    // An empty optional makes the port accept, and a string makes it refuse with that code. The
    // two are independent, so a test can refuse one and allow the other.
    explicit RecordingRemotePorts(std::optional<std::string> bind_refusal, std::optional<std::string> receipt_refusal)
        : bind_refusal_(std::move(bind_refusal)), receipt_refusal_(std::move(receipt_refusal)) {}
    // Looks the run up over a connection of its own, so it finds the epoch only if the opening was
    // already committed. The state is noted before the refusal and can be checked in both cases.
    std::expected<void, std::string> bind_run(std::string_view session_id, std::string_view run_id,
                                              std::int64_t run_epoch) override {
        auto conn = db::testing::shared_business_database().acquire();
        auto q = (*conn)->query("SELECT r.state FROM agent_run_epochs e JOIN agent_runs r ON r.id = e.run_id "
                                "WHERE e.run_id = ?1 AND e.session_id = ?2 AND e.run_epoch = ?3",
                                std::string(run_id), std::string(session_id), run_epoch);
        bound = q && *q->step() ? std::string(q->column_text(0)) : "<no epoch>";
        if (bind_refusal_) return std::unexpected(*bind_refusal_);
        return {};
    }
    // Records that it was asked inside a transaction and with which calls, as "tool:call id". A
    // refusal returned here keeps the run from completing.
    std::expected<void, std::string> accept_read_receipt(
        db::Connection& txn, const std::vector<run_control::ToolExecutionRecord>& calls) override {
        in_transaction = txn.in_transaction();
        for (const auto& c : calls) seen_calls.push_back(c.tool_name + ":" + c.tool_call_id.value_or(""));
        if (receipt_refusal_) return std::unexpected(*receipt_refusal_);
        return {};
    }
    std::string bound;
    bool in_transaction = false;
    std::vector<std::string> seen_calls;

private:
    std::optional<std::string> bind_refusal_, receipt_refusal_;
};

TEST_F(LiveTurn, APhoneTasksRunIsBoundWhenOpenAndCompletesOnlyWithItsReceiptAccepted) {
    struct Case {
        const char* name;
        std::optional<std::string> bind_refusal, receipt_refusal;
        const char* run_state;
    };
    const Case cases[] = {
        {"accepted", std::nullopt, std::nullopt, "completed"},
        {"receipt refused", std::nullopt, "remote_case_read_evidence_missing", "failed"},
        {"binding refused", "remote_task_run_binding_failed", std::nullopt, "failed"},
    };
    std::int64_t epoch = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script(FakeAnswer::call("call-1", "lookup_statute", R"({"article":"577"})"));
        fake.script(FakeAnswer::say({"对方应承担违约责任。"}));
        auto t = turn("对方违约怎么办？", epoch++);
        t.request.run.tools = {StatuteTool::definition()};
        t.request.run.dispatcher = std::make_shared<StatuteTool>();
        auto ports = std::make_shared<RecordingRemotePorts>(c.bind_refusal, c.receipt_refusal);
        // One object serves as both binder and verifier, so the test finds what the two were told
        // in one place.
        t.request.remote_run = RemoteRunPorts{ports, ports, nullptr};
        const std::string run_id = t.envelope.run_id;
        auto done = dispatch_host_session_request(*run_hub, t.envelope, std::move(t.request));
        // Holds in all three cases: even a run whose binding is refused was open and running when
        // the binder was asked.
        EXPECT_EQ(ports->bound, "running");
        EXPECT_EQ(run_state(run_id), c.run_state);
        // At most one of the two is set per case, so this is the code the failure has to name.
        const auto refusal = c.bind_refusal ? c.bind_refusal : c.receipt_refusal;
        if (!refusal) {
            ASSERT_TRUE(done) << done.error().text();
            EXPECT_EQ(done->state, workbench_events::WorkbenchRunState::succeeded);
            EXPECT_TRUE(ports->in_transaction);
            EXPECT_EQ(ports->seen_calls, std::vector<std::string>{"lookup_statute:call-1"});
        } else {
            // The failure names the refusal's code for the task to take.
            const std::string text = done ? "<succeeded>" : done.error().text();
            EXPECT_NE(text.find(*refusal), std::string::npos) << text;
        }
        // A run refused its binding never settles (the table's last case, so
        // the answers it left in the script are not taken).
        if (c.bind_refusal) EXPECT_TRUE(ports->seen_calls.empty());
    }
}

// While a run goes on, the workbench's live projection holds what its events
// told: the state, the activities, the tool call with its receipt and the
// reasoning volume. Once the run is over the entry takes nothing more, and
// the first snapshot that shows the run as over drops it.
TEST_F(LiveTurn, MidRunTheLiveProjectionHoldsTheRunsOverlayAndAfterTheRunItGoes) {
    namespace we = workbench_events;
    // The fixture's bridge and hub are replaced before anything is started, because the projection
    // is given to the bridge when it is made.
    auto projection = std::make_shared<WorkbenchLiveProjection>();
    LiveSessionOptions options;
    options.master_key_path = keys.path() / "master-key.v1";
    options.live_projection = projection;
    bridge = make_live_session_bridge(database(), event_hub_sink(&hub), options);
    run_hub = std::make_shared<WorkbenchRunHub>(bridge, event_hub_sink(&hub));

    auto looked_up = FakeAnswer::call("call-1", "lookup_statute", R"({"article":"577"})");
    // Two characters and four characters, which gives the count of 6 checked below: characters are
    // counted, not bytes or chunks.
    looked_up.reasoning = {"先看", "违约条款"};
    fake.script(looked_up);
    fake.script(stalling("对方应承担"));
    auto t = turn("对方违约怎么办？");
    t.request.run.tools = {StatuteTool::definition()};
    t.request.run.dispatcher = std::make_shared<StatuteTool>();
    const std::string run_id = t.envelope.run_id;
    // The key has to match in every part: space, workspace, session, run, request id and epoch.
    // With another epoch it names another entry.
    const LiveProjectionKey key{space, workspace, workspace, session, run_id, run_id + ":1", 1};
    auto waiting = std::async(std::launch::async, [&] {
        return dispatch_host_session_request(*run_hub, t.envelope, std::move(t.request));
    });
    // The sink projects each event before the pages get it, so by the
    // answer's first piece everything before it is in the entry.
    ASSERT_TRUE(first_delta(run_id));
    auto mid = projection->entry(key);
    ASSERT_TRUE(mid);
    EXPECT_EQ(mid->observed_state, we::WorkbenchRunState::running);
    // Not frozen means that the entry still takes events; it changes when the run is over.
    EXPECT_FALSE(mid->frozen);
    EXPECT_FALSE(mid->truncated);
    EXPECT_EQ(mid->reasoning_char_count, 6u);
    EXPECT_FALSE(mid->activities.empty());
    ASSERT_EQ(mid->tool_calls.size(), 1u);
    const auto& call = mid->tool_calls.begin()->second;
    EXPECT_EQ(call.tool, "lookup_statute");
    // The call is already completed while the run goes on, since the stalled answer comes after
    // the tool's result.
    EXPECT_EQ(call.status, "completed");
    ASSERT_TRUE(call.receipt);
    EXPECT_TRUE(call.receipt->success);
    // The stream's items reached the pages as workbench events, their keys
    // in the payload's order.
    auto keys_of = [](const Json& e) {
        // The expected lists are not in alphabetical order, so the check also relies on the Json
        // type keeping the order of insertion.
        std::vector<std::string> k;
        for (auto it = e.begin(); it != e.end(); ++it) k.push_back(it.key());
        return k;
    };
    std::set<std::string> kinds;
    for (const auto& e : events.all()) {
        if (e.value("runId", "") != run_id) continue;
        const std::string kind = e.value("kind", "");
        kinds.insert(kind);
        if (kind == "tool-state")
            EXPECT_EQ(keys_of(e), (std::vector<std::string>{"kind", "runId", "sessionId", "runEpoch", "requestId",
                                                            "invocation"}));
        if (kind == "agent-activity")
            EXPECT_EQ(keys_of(e), (std::vector<std::string>{"kind", "runId", "sessionId", "runEpoch", "requestId",
                                                            "activity"}));
    }
    EXPECT_TRUE(kinds.contains("tool-state"));
    EXPECT_TRUE(kinds.contains("agent-activity"));
    // Asked with the state "running", so the overlay is shown and the entry stays.
    auto shown = we::session_live_overlay(*projection, {space, workspace, workspace, session, run_id, run_id + ":1", 1,
                                                        "running"});
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->tool_calls.size(), 1u);

    ASSERT_TRUE(run_hub->cancel(run_id));
    // The entry may be checked as frozen only after the dispatch has returned, because the run
    // writes to it until then.
    auto ended = waiting.get();
    ASSERT_TRUE(ended) << ended.error().text();
    auto after = projection->entry(key);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->frozen);
    EXPECT_EQ(after->observed_state, we::WorkbenchRunState::cancelled);
    // The ended state has two effects: no overlay is returned and the entry is removed, which the
    // next line checks.
    EXPECT_FALSE(we::session_live_overlay(*projection, {space, workspace, workspace, session, run_id, run_id + ":1", 1,
                                                        "cancelled"}));
    EXPECT_FALSE(projection->entry(key));

    // A finished run's entry waits for the snapshot or goes with an archive
    // of the object that owns the workspace's scope.
    fake.script(FakeAnswer::say({"已核对。"}));
    auto next = turn("请核对借款金额", next_epoch());
    const std::string next_id = next.envelope.run_id;
    auto done = dispatch_host_session_request(*run_hub, next.envelope, std::move(next.request));
    ASSERT_TRUE(done) << done.error().text();
    // This is the session's second run, so both the suffix of the request id and the epoch are 2.
    const LiveProjectionKey next_key{space, workspace, workspace, session, next_id, next_id + ":2", 2};
    ASSERT_TRUE(projection->entry(next_key));
    EXPECT_TRUE(projection->entry(next_key)->frozen);
    EXPECT_EQ(projection->entry(next_key)->observed_state, we::WorkbenchRunState::succeeded);
    // Returns how many entries it removed: the finished one, as the cancelled run's entry has gone
    // already.
    EXPECT_EQ(we::evict_live_projection_entries(*projection, space, workspace), 1u);
    EXPECT_EQ(projection->size(), 0u);
}

// A report correction turn: its answer is what the correction tool really
// saved, never the model's own words.
TEST_F(LiveTurn, AReportCorrectionTurnAnswersWithWhatWasReallySaved) {
    // Offering a tool of this name is what these turns have in common. The model never calls it
    // here, so the shown answer depends on the stored receipt alone.
    auto correction_tool = [] {
        ap::PiToolDefinition d;
        d.name = "save_execution_report_correction";
        d.description = "保存报告修改";
        d.parameters = ap::SortedJson{Json{{"type", "object"}, {"properties", Json::object()}}};
        return d;
    };
    {
        fake.script(FakeAnswer::say({"报告已经", "改好了"}));
        auto t = turn("把第二段改掉");
        t.request.run.tools = {correction_tool()};
        const std::string run_id = t.envelope.run_id;
        ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request)));
        ASSERT_TRUE(events.wait_state(run_id, "succeeded"));
        // The model claimed success but no receipt exists for the run. Both the streamed and the
        // stored text say that nothing was saved, and the model's words appear in neither.
        const std::string shown = events.deltas(run_id);
        EXPECT_TRUE(shown.starts_with("本次报告修改未保存。")) << shown;
        EXPECT_EQ(shown.find("改好了"), std::string::npos) << shown;
        EXPECT_EQ(scalar("SELECT content FROM agent_session_messages WHERE session_id = '" + session +
                         "' AND role = 'assistant' ORDER BY revision DESC LIMIT 1"),
                  shown);
    }
    {
        fake.script(stalling("正在修改"));
        auto t = turn("再改一次", next_epoch());
        t.request.run.tools = {correction_tool()};
        const std::string run_id = t.envelope.run_id;
        ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request)));
        // The model's words are never shown; wait until the runtime asked the model.
        for (int i = 0; i < 200 && fake.requests().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The first delta cannot be used as the signal here, since the model's words are held
        // back. The loop above waits up to four seconds for the second model request, the first
        // having been made by the turn before.
        ASSERT_TRUE(run_hub->cancel(run_id));
        ASSERT_TRUE(events.wait_state(run_id, "cancelled"));
        // The streamed text has a notice prefix that the stored message leaves out, so the two are
        // compared separately.
        EXPECT_EQ(events.deltas(run_id), "\n\n系统提示：任务已停止，本次报告修改未保存。");
        EXPECT_EQ(scalar("SELECT content FROM agent_session_messages WHERE session_id = '" + session +
                         "' AND role = 'assistant' ORDER BY revision DESC LIMIT 1"),
                  "任务已停止，本次报告修改未保存。");
    }
    {
        // The tool's receipt of this run says the report was saved.
        fake.script(FakeAnswer::say({"没能保存"}));
        auto t = turn("最后改一次", next_epoch());
        t.request.run.tools = {correction_tool()};
        const std::string run_id = t.envelope.run_id;
        // The receipt names this run and session and says "saved". It can be written before the
        // start because turn() has already chosen the run id.
        exec("INSERT INTO workbench_audit_events (data_space_id, workspace_id, subject_kind, subject_id, action, "
             "detail_json, principal_id, occurred_at) VALUES ('" + space + "', '" + workspace +
             "', 'document', 'report-1', 'execution_report_receipt', json_object('schema', "
             "'execution_report_receipt/v1', 'runId', '" + run_id + "', 'sessionId', '" + session +
             "', 'correctionProjectionStatus', 'saved'), '" + principal + "', '2026-01-01T00:00:00+00:00')");
        ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request)));
        ASSERT_TRUE(events.wait_state(run_id, "succeeded"));
        // The model said that saving failed, and the receipt overrules it.
        EXPECT_EQ(events.deltas(run_id), "报告正文及投影已保存。");
    }
}

// ---------------------------------------------------------------- the direct route

// A turn frozen on the thin fallback: the user's own model at a local
// endpoint (the fake), which needs no key.
class DirectLiveTurn : public LiveTurn {
protected:
    // Declared before the variable that points to it, so the environment is restored before the
    // directory is removed.
    qm::testing::TempDir home;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    agent_runtime::LauncherOptions saved;

    void SetUp() override {
        // Runs first, because direct_turn builds on the rows and the bridge of the base fixture.
        LiveTurn::SetUp();
        auto paths = base::resolve_v5_paths();
        ASSERT_TRUE(paths && base::ensure_v5_directories(*paths));
        // The launcher's options are global to the process. They are copied before the change, and
        // TearDown puts the copy back for the tests that follow.
        saved = agent_runtime::launcher_options();
        auto o = saved;
        o.resource_dir = std::filesystem::path(QM_RUNTIME_EXE).parent_path().parent_path();
        o.runtime_env["QUILLMARK_RUNTIME_STREAM_IDLE_MS"] = "60000";
        agent_runtime::set_launcher_options(o);
    }
    void TearDown() override { agent_runtime::set_launcher_options(saved); }

    Turn direct_turn(std::string message) {
        auto t = turn(std::move(message));
        // The frozen runtime and the route have to agree. Route 2 with the default Pi runtime is
        // refused, so both are changed together.
        t.envelope.runtime.value = cd::NativeRuntime{"quillmark-custom", "box-model"};
        t.request.route = 2;
        auto broker = credentials::open_credential_broker();
        EXPECT_TRUE(broker) << (broker ? "" : broker.error().text());
        agent_runtime::DirectTurnContext context;
        if (broker) context.broker = std::make_shared<credentials::CredentialBroker>(std::move(*broker));
        // The model name and endpoint are given twice, in the settings and in the context. They
        // must match each other and the envelope: a different model id fails the run before the
        // model is asked.
        context.settings.custom_llm_endpoint = fake.base_url();
        context.settings.custom_llm_model = "box-model";
        context.custom_model_id = "box-model";
        context.custom_endpoint = fake.base_url();
        t.request.direct = std::move(context);
        return t;
    }
};

// The same checks as for a run through the runtime process, as the route must not change what the
// pages and the session get.
TEST_F(DirectLiveTurn, AThinFallbackTurnRunsAsADirectChatWhoseDeltasReachThePages) {
    fake.script(FakeAnswer::say({"直连", "回答。"}));
    auto t = direct_turn("直连可用吗？");
    const std::string run_id = t.envelope.run_id;
    auto started = start_host_session_request(*run_hub, t.envelope, std::move(t.request));
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(events.wait_state(run_id, "succeeded"));
    EXPECT_EQ(events.deltas(run_id), "直连回答。");
    EXPECT_EQ(run_state(run_id), "completed");
    EXPECT_EQ(messages(), "user:直连可用吗？|assistant:直连回答。");
    // The turn is recorded under the user's own model, not under the default that turn() sets in
    // the request.
    EXPECT_EQ(scalar("SELECT model_id FROM agent_assistant_turns WHERE run_id = '" + run_id + "'"), "box-model");
    EXPECT_FALSE(bridge->is_live_run(run_id));
    const auto sent = fake.requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().body["model"], "box-model");
    EXPECT_NE(sent.back().body.dump().find("直连可用吗？"), std::string::npos);
    EXPECT_NE(sent.back().body.dump().find("你是律师助手"), std::string::npos);
    // The direct chat offers no tools, and the field is absent rather than an empty list.
    EXPECT_FALSE(sent.back().body.contains("tools")) << sent.back().body.dump();
}

TEST_F(DirectLiveTurn, TheDirectChatSendsTheTurnsOutputLimitAndTemperature) {
    fake.script(FakeAnswer::say({"好。"}));
    auto t = direct_turn("简短回答");
    t.request.direct_max_tokens = 1234;
    // Given in thousandths: 700 becomes 0.7 in the request, compared with a small tolerance
    // because it is a floating-point number.
    t.request.direct_temperature_milli = 700;
    const std::string run_id = t.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request)));
    ASSERT_TRUE(events.wait_state(run_id, "succeeded"));
    const auto sent = fake.requests();
    ASSERT_FALSE(sent.empty());
    const auto& body = sent.back().body;
    // Either of two field names may carry the limit. If both are missing the value is 0 and the
    // check fails.
    EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", 0)), 1234) << body.dump();
    ASSERT_TRUE(body.contains("temperature")) << body.dump();
    EXPECT_NEAR(body["temperature"].get<double>(), 0.7, 1e-6);
}

TEST_F(DirectLiveTurn, ADirectChatCannotPauseButCancelKeepsItsText) {
    fake.script(stalling("直连开头"));
    auto t = direct_turn("请慢慢说");
    const std::string run_id = t.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request)));
    ASSERT_TRUE(first_delta(run_id));
    // The refused pause leaves the run going, so the cancel after it still finds a live run and
    // keeps the partial text.
    EXPECT_EQ(run_hub->pause(run_id).error(), "session runtime is unavailable");
    ASSERT_TRUE(run_hub->cancel(run_id));
    ASSERT_TRUE(events.wait_state(run_id, "cancelled"));
    EXPECT_EQ(run_state(run_id), "cancelled");
    EXPECT_EQ(messages(), "user:请慢慢说|assistant:直连开头");
    EXPECT_FALSE(bridge->is_live_run(run_id));
}

TEST_F(DirectLiveTurn, AFailedDirectChatFailsTheRunWithItsText) {
    auto t = direct_turn("换个模型");
    // Now differs from the model frozen in the envelope, "box-model".
    t.request.direct->custom_model_id = "other-model";
    const std::string run_id = t.envelope.run_id;
    // The start succeeds; the mismatch is found in the run and reported by its failed event. No
    // answer was scripted, as no request may reach the model.
    ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request)));
    ASSERT_TRUE(events.wait_state(run_id, "failed"));
    EXPECT_EQ(run_state(run_id), "failed");
    EXPECT_EQ(messages(), "user:换个模型");
    EXPECT_TRUE(fake.requests().empty());
    bool told = false;
    for (const auto& e : events.all())
        if (e.value("kind", "") == "run-state" && e.value("state", "") == "failed")
            told = e.dump().find("Pi direct 自定义模型与冻结 model_id 不匹配") != std::string::npos;
    EXPECT_TRUE(told);
}

// A gate that wants one successful call of `tool` before the run counts.
class WantsCall final : public ar::RunAcceptanceGate {
 public:
    explicit WantsCall(std::string tool) : tool_(std::move(tool)) {}
    std::optional<std::string> check(const ar::SettledRunRecord& run) const override {
        // Both the name and the success are needed, so a failed call of the right tool does not
        // satisfy the gate.
        for (const auto& c : run.tool_calls)
            if (c.success && c.tool == tool_) return std::nullopt;
        return "缺少" + tool_ + "的成功调用";
    }

 private:
    std::string tool_;
};

class Passes final : public ar::RunAcceptanceGate {
 public:
    std::optional<std::string> check(const ar::SettledRunRecord&) const override { return std::nullopt; }
};

// Looks at the events received so far and does not wait, so call it after wait_state has seen the
// failure.
bool failed_with(Events& events, const std::string& run_id, const std::string& text) {
    for (const auto& e : events.all())
        if (e.value("kind", "") == "run-state" && e.value("state", "") == "failed" && e.value("runId", "") == run_id &&
            e.dump().find(text) != std::string::npos)
            return true;
    return false;
}

TEST_F(LiveTurn, ARunItsAcceptanceGateRejectsFailsWithTheGatesSentence) {
    fake.script(FakeAnswer::say({"质证意见：证据不足。"}));
    auto t = turn("出质证意见");
    // The run offers no tools, so the wanted call cannot happen and the rejection is certain.
    t.request.run.acceptance = std::make_shared<WantsCall>("list_case_docs");
    const std::string run_id = t.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request)));
    ASSERT_TRUE(events.wait_state(run_id, "failed"));
    EXPECT_EQ(run_state(run_id), "failed");
    EXPECT_TRUE(failed_with(events, run_id, "缺少list_case_docs的成功调用"));
    // What was streamed stays; it is not recorded as a finished answer.
    EXPECT_EQ(messages(), "user:出质证意见|assistant:质证意见：证据不足。");

    fake.script(FakeAnswer::say({"好的。"}));
    // Epoch 2 follows the rejected run, which used epoch 1. The gate belongs to the request, so
    // the earlier rejection has no effect on this turn.
    auto passing = turn("再来一次", 2);
    passing.request.run.acceptance = std::make_shared<Passes>();
    const std::string passing_id = passing.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, passing.envelope, std::move(passing.request)));
    ASSERT_TRUE(events.wait_state(passing_id, "succeeded"));
}

// The gate is set on the request, so a direct chat, which makes no tool calls, is bound to fail
// one that wants a call.
TEST_F(DirectLiveTurn, ADirectChatIsHeldToItsAcceptanceGateToo) {
    fake.script(FakeAnswer::say({"直连的质证意见。"}));
    auto t = direct_turn("出质证意见");
    t.request.run.acceptance = std::make_shared<WantsCall>("list_case_docs");
    const std::string run_id = t.envelope.run_id;
    ASSERT_TRUE(start_host_session_request(*run_hub, t.envelope, std::move(t.request)));
    ASSERT_TRUE(events.wait_state(run_id, "failed"));
    EXPECT_EQ(run_state(run_id), "failed");
    EXPECT_TRUE(failed_with(events, run_id, "缺少list_case_docs的成功调用"));
}

// ---------------------------------------------------------------- background runs

// A background run of a host that keeps its own run record: a hub of its
// own over the bridge, whose events are shown nowhere.
class HeadlessRun : public LiveTurn {
protected:
    // The declaration order is needed: the bridge takes the sink, and the hub takes both.
    std::shared_ptr<WorkbenchEventSink> discard = discard_event_sink();
    std::shared_ptr<LiveSessionRuntime> headless_bridge = make_live_session_bridge(database(), discard);
    WorkbenchRunHub headless_hub{headless_bridge, discard, plain_message_recorder(headless_bridge)};
    // Listens to the process-wide event hub, in addition to the fixture's own, so an event sent to
    // either would be noticed.
    Events shown{commands::event_hub()};

    struct Background {
        ar::PiRunRequest run;
        // The test keeps its hold on the channel and the controller while the request is moved
        // away, so it can read events and stop the run.
        std::shared_ptr<ar::RunEventChannel> events = std::make_shared<ar::RunEventChannel>();
        ar::RunController controller;
    };
    Background background(std::string message) {
        Background b;
        // Takes only the run part of a prepared turn. What a background run needs besides is set
        // here: its message, the provenance, and the caller's own event channel and controls.
        b.run = std::move(turn("").request.run);
        b.run.user_message = std::move(message);
        b.run.runtime_provenance = installed_provenance();
        b.run.events = b.events;
        b.run.controls = b.controller.share();
        return b;
    }
    // Counts the whole table, so only the difference between two readings in one test means
    // something.
    std::string count(const std::string& table) { return scalar("SELECT COUNT(*) FROM " + table); }
};

TEST_F(HeadlessRun, TheHubAwaitsTheEndAndHandsBackTheOutcomeWithoutWritingOrShowingAnything) {
    fake.script(FakeAnswer::call("call-1", "lookup_statute", R"({"article":"577"})"));
    fake.script(FakeAnswer::say({"对方应承担", "违约责任。"}));
    auto b = background("对方违约怎么办？");
    b.run.tools = {StatuteTool::definition()};
    b.run.dispatcher = std::make_shared<StatuteTool>();
    const std::string runs = count("agent_runs"), messages_before = count("agent_session_messages");

    // Returns when the run is over, with the reply and the tool results in hand.
    auto outcome = headless_hub.dispatch_host_session_request(std::move(b.run));
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->reply, "对方应承担违约责任。");
    ASSERT_EQ(outcome->tool_results.size(), 1u);
    EXPECT_EQ(outcome->tool_results[0].tool, "lookup_statute");
    EXPECT_TRUE(outcome->tool_results[0].success);

    // The run's events reached the caller's own channel.
    std::string deltas;
    bool tool_activity = false;
    // try_recv does not wait. It is enough here because the run has ended and its events are
    // already in the channel.
    while (auto e = b.events->try_recv()) {
        if (e->kind == ar::PiRunEvent::Kind::TextDelta) deltas += e->text;
        if (e->kind == ar::PiRunEvent::Kind::Activity && e->activity.tool == "lookup_statute") tool_activity = true;
    }
    EXPECT_EQ(deltas, "对方应承担违约责任。");
    EXPECT_TRUE(tool_activity);
    // The host keeps the run's record; no page sees the run.
    EXPECT_EQ(count("agent_runs"), runs);
    EXPECT_EQ(count("agent_session_messages"), messages_before);
    EXPECT_TRUE(events.all().empty());
    EXPECT_TRUE(shown.all().empty());
    EXPECT_TRUE(headless_bridge->live_run_ids().empty());
}

TEST_F(HeadlessRun, TheCallersOwnControlsStopTheRun) {
    fake.script(stalling("正在"));
    auto b = background("请检索类案");
    // Controls and channel are copied before the thread starts, because the lambda moves the
    // request out of `b`.
    auto controls = b.controller.share();
    auto events_of_run = b.events;
    auto running = std::async(std::launch::async, [&] { return headless_hub.dispatch_host_session_request(std::move(b.run)); });
    bool delta = false;
    // Skips other events until the first text arrives, so the cancel meets a model answer in
    // progress. Each receive has its own 60 second limit.
    while (!delta) {
        auto e = events_of_run->recv(core::CancelToken::never(), core::CancelToken::deadline_after(kBound));
        ASSERT_TRUE(e);
        delta = e->kind == ar::PiRunEvent::Kind::TextDelta;
    }
    controls->cancel();
    auto outcome = running.get();
    ASSERT_FALSE(outcome);
    // The caller recognises its own stop by the mark on the error, not by its words.
    EXPECT_TRUE(outcome.error().is_user_cancel()) << outcome.error().text();
}

TEST_F(HeadlessRun, ARequestWithoutItsOwnChannelsIsRefused) {
    auto b = background("你好");
    // Only the controls are taken away. The request is refused as invalid input before the runtime
    // or the model is involved.
    b.run.controls = nullptr;
    auto outcome = headless_hub.dispatch_host_session_request(std::move(b.run));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, LiveSessionError::Kind::InvalidInput);
    EXPECT_EQ(fake.requests().size(), 0u);
}

// A runtime that answers background runs with a fixed end.
class FixedEndRuntime : public LiveSessionRuntime {
public:
    // run_headless_turn is the one call left to the base class here. The test uses this type as a
    // runtime without background runs and expects its default answer to be "unavailable".
    LiveResult<StartedRun> start_live_turn(const as::AgentRunEnvelope&, LiveRunRequest) override { return unavailable(); }
    LiveResult<void> steer_live_session(std::string_view, std::string) override { return unavailable(); }
    LiveResult<StartedRun> start_follow_up_turn(const as::AgentRunEnvelope&, LiveRunRequest) override {
        return unavailable();
    }
    LiveResult<PauseAnswer> pause_live_run(std::string_view) override { return unavailable(); }
    LiveResult<StartedRun> resume_live_run(RebuiltControlRequest) override { return unavailable(); }
    LiveResult<void> cancel_live_run(std::string_view) override { return unavailable(); }
    bool is_live_run(std::string_view) override { return false; }
    LiveResult<void> compact_live_session() override { return unavailable(); }
    std::optional<SessionContextUsage> read_session_context_usage(std::string_view) override { return std::nullopt; }
    std::vector<std::string> live_run_ids() override { return {}; }

    // Gives an error that converts to a result of whatever value type the calling method returns.
    static std::unexpected<LiveSessionError> unavailable() { return std::unexpected(LiveSessionError::unavailable()); }
};
class ScriptedEndRuntime final : public FixedEndRuntime {
public:
    explicit ScriptedEndRuntime(LiveResult<ar::PiRunOutcome> end) : end_(std::move(end)) {}
    LiveResult<ar::PiRunOutcome> run_headless_turn(ar::PiRunRequest request) override {
        // The run reports on the channel it was handed.
        ar::PiRunEvent e;
        e.kind = ar::PiRunEvent::Kind::TextDelta;
        e.text = "进行中";
        // Sent before the end is returned, so the event is waiting in the channel when the hub's
        // call comes back.
        if (request.events) (void)request.events->try_send(std::move(e));
        return end_;
    }

private:
    LiveResult<ar::PiRunOutcome> end_;
};

// The hub must hand on the runtime's end unchanged: the reply and tool results on success, and on
// failure the kind, the text and the mark for a dead runtime.
TEST(HeadlessHub, TheRunsEndPassesThroughTheHub) {
    ar::PiRunOutcome done;
    done.reply = "报告已提交";
    done.tool_results = {{"write_case_overview_report", "h-1", std::nullopt, Json::object(), std::nullopt, 0, 0, 0,
                          false, true}};
    struct Case {
        const char* name;
        std::shared_ptr<LiveSessionRuntime> runtime;
        std::optional<std::string> reply;  // a successful end
        LiveSessionError::Kind kind = LiveSessionError::Kind::Unavailable;
        std::string text;
        bool runtime_exited = false;
    };
    // The two exit cases have the same words and differ only in `runtime_exited`. The provider
    // case shows general rate advice for HTTP 429, because its code is not the one for used-up
    // quota.
    const std::vector<Case> cases = {
        {"finished", std::make_shared<ScriptedEndRuntime>(done), "报告已提交"},
        {"provider refused", std::make_shared<ScriptedEndRuntime>(std::unexpected(LiveSessionError::provider_rejected(
                                 429, "1113", "余额不足", false))),
         std::nullopt, LiveSessionError::Kind::ProviderRejected,
         "provider rejected HTTP 429/1113 (retryable=false)；请求过于频繁，供应商临时限流：稍等一两分钟再试；持续出现说明并发或"
         "当日额度到顶"},
        {"runtime message",
         std::make_shared<ScriptedEndRuntime>(std::unexpected(
             LiveSessionError::operation_failed("回答未完成:Pi Sidecar 在完成前意外退出（exit code 9）"))),
         std::nullopt, LiveSessionError::Kind::OperationFailed,
         "session operation failed: 回答未完成:Pi Sidecar 在完成前意外退出（exit code 9）"},
        // The runtime's death reaches the caller as a mark beside the same words.
        {"runtime died",
         std::make_shared<ScriptedEndRuntime>(std::unexpected(
             LiveSessionError::runtime_exit("回答未完成:Pi Sidecar 在完成前意外退出（exit code 9）"))),
         std::nullopt, LiveSessionError::Kind::OperationFailed,
         "session operation failed: 回答未完成:Pi Sidecar 在完成前意外退出（exit code 9）", true},
        {"runtime without background runs", std::make_shared<FixedEndRuntime>(), std::nullopt,
         LiveSessionError::Kind::Unavailable, "session runtime is unavailable"},
        {"no runtime", nullptr, std::nullopt, LiveSessionError::Kind::Unavailable, "session runtime is unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the last case the runtime is null. The hub has to accept that and answer
        // "unavailable" when it is asked to run something.
        WorkbenchRunHub hub(c.runtime, discard_event_sink());
        ar::PiRunRequest request;
        request.events = std::make_shared<ar::RunEventChannel>();
        // Kept before the request is moved, so the event the scripted runtime sent can be read
        // afterwards.
        auto events = request.events;
        auto end = hub.dispatch_host_session_request(std::move(request));
        if (c.reply) {
            ASSERT_TRUE(end) << end.error().text();
            EXPECT_EQ(end->reply, *c.reply);
            ASSERT_EQ(end->tool_results.size(), 1u);
            EXPECT_TRUE(end->tool_results[0].success);
            auto seen = events->try_recv();
            ASSERT_TRUE(seen);
            EXPECT_EQ(seen->text, "进行中");
        } else {
            ASSERT_FALSE(end);
            EXPECT_EQ(end.error().kind, c.kind);
            EXPECT_EQ(end.error().text(), c.text);
            EXPECT_EQ(end.error().runtime_exited, c.runtime_exited);
        }
    }
}

}  // namespace
}  // namespace qm::live_session
