// The run loop joined to our runtime process, the tool catalog, the chat
// hooks and the trace: a case run whose model reads a material gets the
// material's text back, and each adapter's mapping where it can go wrong.
#include "agent_host/agent_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent_host/case_run_test_support.h"
#include "base/paths.h"
#include "case_reads/material_tools.h"
#include "core/fs.h"
#include "credentials/credential_broker.h"
#include "credentials/credential_model.h"
#include "core/ids.h"
#include "db/db_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "materials/candidate_text.h"
#include "materials/source_view_activation.h"
#include "materials/source_view_test_support.h"
#include "settings/v5_settings.h"

namespace qm::agent_host {
namespace {

namespace ar = agent_run;
namespace rt = agent_runtime;
namespace ap = agent_protocol;
using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;
using testing::kRunKey;

// Wraps the shared test database in a shared_ptr whose deleter does nothing, because the fixture
// code owns the database and it has to survive every tool set and context that drops its copy.
std::shared_ptr<const db::V5Database> shared_db() {
    return std::shared_ptr<const db::V5Database>(&db::testing::shared_business_database(), [](const auto*) {});
}

// A case with two materials whose source views are active.
class CaseRun : public materials::testing::SourceViewFixture {
protected:
    // Holds both the directory layout and the stored source views, so each test starts from its
    // own files.
    qm::testing::TempDir files;
    base::V5Paths paths;
    std::string contract_id, complaint_id;
    // Plays the model: each request takes the next scripted answer, so a test scripts one answer
    // for every model turn it expects.
    FakeChatCompletions fake;
    // Filled by the trace callback that request() installs, and read once the run has returned.
    std::vector<rt::RuntimeTraceEvent> trace_events;

    // The order matters: the base fixture is set up first, then the layout, then source_views_dir,
    // because add_view writes under that directory. The contract's text carries page markers and
    // the complaint's does not.
    void SetUp() override {
        SourceViewFixture::SetUp();
        paths = db::testing::fresh_layout(files);
        paths.source_views_dir = files.path() / "source-views";
        contract_id = add_view("证据/合同.pdf", "--- 第 1 页 ---\n\n借款合同 甲方张三\n\n--- 第 2 页 ---\n\n乙方李四");
        complaint_id = add_view("起诉状.docx", "原告诉称被告拖欠借款十万元。");
    }

    // Returns the id that the tools accept as doc_id and that a document citation names as its
    // source.
    std::string add_view(const std::string& relative_path, const std::string& text) {
        return add_active_view(paths.source_views_dir, files.path(), relative_path, text);
    }

    // Builds what one run shares between its tools and its hooks. The tools and the context get
    // the same database and case, and the hook context is new for each host, so its counters start
    // from zero.
    std::shared_ptr<RunToolHost> tool_host(agent_tools::ChatHookList hooks) {
        auto host = std::make_shared<RunToolHost>();
        host->tools = agent_tools::case_run_tool_set({shared_db(), paths, space, case_id});
        host->context.database = shared_db();
        host->context.case_id = case_id;
        host->hooks = std::move(hooks);
        host->hook_context = agent_tools::new_hook_context(shared_db(), std::nullopt);
        return host;
    }

    // A case run through our runtime process against the fake model.
    ar::PiRunRequest request(const std::shared_ptr<RunToolHost>& host, std::shared_ptr<ar::RunEventChannel> events,
                             const ar::RunController& controller) {
        // The callback captures the fixture, so a request must not outlive the test that made it.
        // The runtime is a real child process; the model behind it is the fake.
        return testing::fake_model_case_run_request(QM_RUNTIME_EXE, fake.base_url(), host, std::move(events),
                                                    controller,
                                                    [this](const rt::RuntimeTraceEvent& e) { trace_events.push_back(e); });
    }
};

TEST_F(CaseRun, TheModelReadsTheMaterialItAsksFor) {
    // Two turns are scripted: a tool call, then the final reply in two pieces. The run has to join
    // the pieces, so the reply checked below is their concatenation.
    fake.script(FakeAnswer::call("call-1", "read_case_doc", core::to_json_text(Json{{"doc_id", complaint_id}})));
    fake.script(FakeAnswer::say({"原告主张", "被告拖欠借款。"}));
    auto host = tool_host(agent_tools::default_chat_hooks());
    auto events = std::make_shared<ar::RunEventChannel>();
    ar::RunController controller;
    auto r = ar::drive_pi_sidecar_run(request(host, events, controller));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->reply, "原告主张被告拖欠借款。");
    // Stops the test here if the count is off, since the checks that follow index the first
    // result.
    ASSERT_EQ(r->tool_results.size(), 1u);
    EXPECT_TRUE(r->tool_results[0].success) << r->tool_results[0].error_message.value_or("");
    EXPECT_EQ(r->tool_results[0].tool, "read_case_doc");
    // The host's preview names the material read.
    ASSERT_TRUE(r->tool_results[0].details);
    EXPECT_EQ((*r->tool_results[0].details)["citation"]["document_link_id"], complaint_id);

    // The model's second request carries the material's text as the tool's result.
    auto requests = fake.requests();
    // One request asks for the tool call and a second one follows the tool's result.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(testing::tool_results_carry(requests[1].body, "原告诉称被告拖欠借款十万元。")) << requests[1].body.dump();
    // This marker belongs to the host's own bookkeeping and must not be in the text the model
    // gets.
    EXPECT_FALSE(testing::tool_results_carry(requests[1].body, "_host_read_ordinal"));
    EXPECT_EQ(requests[0].authorization, std::string("Bearer ") + kRunKey);

    // The label of the call is the material's name.
    bool labelled = false;
    // The run has already returned, so the loop drains what is queued and ends at the first empty
    // receive. Each started call overwrites the flag, which is enough here because the script
    // makes a single call.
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
        // Every finished event is checked, so a second one with another status would fail here as
        // well as in the count.
        if (auto* f = std::get_if<rt::TraceRequestFinished>(&e)) {
            ++finished;
            EXPECT_EQ(f->status, "completed");
        }
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(finished, 1);
    EXPECT_GE(turns, 1);  // the loop names only turn ends; each is kept
}

// The reply's document quotes are graded when the run settles, against the
// case's own recognised texts: verbatim up to spaces, a paraphrase, a
// document the case does not hold; other citations are left as written.
TEST_F(CaseRun, TheRepliesDocumentQuotesAreGradedWhenTheRunSettles) {
    // Citation 1 has two spaces where the contract has one and still counts as exact. Citation 2
    // rewords the complaint, so it is a paraphrase and not verified. Citation 3 quotes text that
    // does stand in the contract, but under an unknown id, so it is missing. Citation 4 is a law:
    // it gets no level and stays verified.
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
    // The check and the documents it compares with go onto the request before it is moved into the
    // run, because the grading happens inside the run as it settles.
    attach_reply_quote_check(r);
    r.reply_quotes.documents = agent_tools::case_reply_sources({paths, space, case_id, shared_db(), nullptr});
    // One source for each active view: the contract and the complaint.
    ASSERT_EQ(r.reply_quotes.documents.size(), 2u);
    auto outcome = ar::drive_pi_sidecar_run(std::move(r));
    ASSERT_TRUE(outcome) << outcome.error().text();
    // The reply comes back as the model wrote it, with its citation block; the grades are kept
    // beside it.
    EXPECT_EQ(outcome->reply, reply);
    ASSERT_EQ(outcome->citations.size(), 4u);
    // Expected level and verified flag, in the order of the refs 1 to 4.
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
    // Mutable because the hook interface is const; the test reads the list after the run.
    mutable std::vector<std::pair<std::string, agent_tools::HookToolOutcome>> seen;
    std::string name() const override { return "recording"; }
    // Returning a text refuses the call, and that text becomes the error message of the tool
    // result. Returning nullopt lets the call through.
    std::optional<std::string> pre_tool_call(std::string_view tool, const Json&,
                                             const agent_tools::HookContext&) const override {
        if (tool == refuse) return std::string("本月额度已用完");
        return std::nullopt;
    }
    // Keeps a copy of the outcome, so the text can still be checked after the call has ended.
    void post_tool_call(std::string_view tool, const agent_tools::HookToolOutcome& outcome, bool,
                        const agent_tools::HookContext&) const override {
        seen.emplace_back(std::string(tool), outcome);
    }
};

TEST_F(CaseRun, AHookRefusalReachesTheModelAndTheToolNeverRuns) {
    // The script goes on after the refused call with a permitted one and a closing reply, which
    // shows that a refusal is an answer to the model and does not end the run.
    fake.script(FakeAnswer::call("call-1", "write_case_sticky_note", R"({"content":"不应写入"})"));
    fake.script(FakeAnswer::call("call-2", "list_case_docs", "{}"));
    fake.script(FakeAnswer::say({"好的"}));
    auto hook = std::make_unique<RecordingHook>();
    hook->refuse = "write_case_sticky_note";
    // Taken before the hook is moved into the list. The host then owns the hook, so this pointer
    // is good for as long as the host lives.
    RecordingHook* seen = hook.get();
    agent_tools::ChatHookList hooks;
    hooks.push_back(std::move(hook));
    auto host = tool_host(std::move(hooks));
    ar::RunController controller;
    auto r = ar::drive_pi_sidecar_run(request(host, std::make_shared<ar::RunEventChannel>(), controller));
    ASSERT_TRUE(r) << r.error().text();
    // The refused call still has its own result, so there are two results here but one entry in
    // the hook's record.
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
    // Reads the note back through a dispatcher on the same host, outside the model loop, so the
    // check looks at what the tool returns and not at what the run reported.
    EXPECT_EQ(note.content.find("不应写入"), std::string::npos);
}

TEST_F(CaseRun, TheDispatcherAnswersForTheFrozenTools) {
    auto host = tool_host({});
    ToolSetDispatcher d(host);
    EXPECT_TRUE(d.has_tool("read_case_doc"));
    // A case run's set has no web search, so validation of that name below answers with a fixed
    // refusal, whatever the arguments are.
    EXPECT_FALSE(d.has_tool("web_search"));
    // The label is the file name without its folder: "证据/合同.pdf" is shown as "合同.pdf".
    EXPECT_EQ(d.activity_label("read_case_doc", Json{{"doc_id", contract_id}}), std::optional<std::string>("合同.pdf"));
    EXPECT_EQ(d.validate_arguments("web_search", Json::object()),
              std::optional<std::string>("修复后的工具参数无法匹配本轮冻结 Tool，已拒绝执行"));
    // No value means the arguments are accepted; a text is the reason they are not. The number 7
    // in place of a string id gives such a reason.
    EXPECT_EQ(d.validate_arguments("read_case_doc", Json{{"doc_id", contract_id}}), std::nullopt);
    EXPECT_TRUE(d.validate_arguments("read_case_doc", Json{{"doc_id", 7}}).has_value());

    auto defs = pi_tool_definitions(host->tools);
    // The definitions follow the order of the tool set, so the same index on both sides describes
    // the same tool.
    ASSERT_EQ(defs.size(), host->tools.size());
    EXPECT_EQ(defs[0].name, host->tools[0]->name());
    EXPECT_EQ(defs[0].parameters.value, agent_tools::host_tool_specs(host->tools)[0]["parameters"]);
}

TEST(HostOutcome, ImagesBecomeContentBlocksAndFieldsCarryOver) {
    agent_tools::HostToolCallOutcome o;
    o.tool_call_id = "c1";
    o.tool_name = "inspect_visual_material";
    o.content = "看图";
    // Two effects of different kinds go in. The image becomes a content block and the written
    // document id does not, hence the single block expected below.
    o.effects.push_back(host_tools::ImageBlock{"PNG", "image/png", "abc"});
    o.effects.push_back(host_tools::WrittenDocumentId{});
    // The preview comes out under another name, as the details of the loop's outcome, and args as
    // its arguments.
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
    // The sink is set while the test still holds the recorder, because the adapter takes ownership
    // of it on the next line.
    recorder->sink = [&](const rt::RuntimeTraceEvent& e) { events.push_back(e); };
    RuntimeTraceAdapter trace(std::move(recorder));
    // Builds an activity event of turn 1. A finished call also needs a tool result, since its
    // success flag is what makes the call count as a failure.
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
    // Four characters but twelve bytes in UTF-8; the expected counts of 4 show that text is
    // measured in characters.
    text.text = "借款合同";
    // The text and the call are observed between the start of the turn and its recorded end, so
    // they are charged to turn 1.
    trace.observe(activity(ar::ActivityItem::What::TurnStarted));
    trace.observe(text);
    trace.observe(activity(ar::ActivityItem::What::ToolCallStarted));
    // A failed call is counted twice, in different places: once among the turn's tool calls and
    // once among the request's failures.
    trace.observe(activity(ar::ActivityItem::What::ToolCallFinished, false));
    trace.record_turn_finished(1);
    ar::AgentLlmError cancelled = ar::AgentLlmError::cancelled();
    // A run that leaves early hands over its error, and the request's closing record takes its
    // status from it: here "cancelled".
    trace.record_unclassified_early_return(cancelled);

    // These point into the events vector, which nothing appends to between the loop and the
    // checks. If a kind occurred more than once, the last one would be kept.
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
        // Empty when the action has no counterpart in the runtime's audit; such an entry yields no
        // record at all, as "lease" shows.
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
        // The 3 is the previous revision and the 4 is the new one; the checks below would catch
        // the two being swapped.
        ar::CredentialAuditEntry e{c.action, "deepseek", "h", 3, 4, "valid", "run-1"};
        auto r = credential_audit_record(e);
        // Comparing presence first means that past the continue both the record and the expected
        // action hold a value.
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
    // No such program exists, so the start fails and the error carries a text instead of being
    // empty.
    launch.program = "/nonexistent/agent-runtime";
    auto p = starter.start(launch);
    ASSERT_FALSE(p);
    EXPECT_FALSE(p.error().empty());
    launch.program = QM_RUNTIME_EXE;
    // The program is a real one now, and the start still fails once a working directory is set.
    launch.cwd = "/";
    EXPECT_FALSE(starter.start(launch));
}


TEST(PreparedRun, TheLaunchersRunBecomesTheLoopsRequest) {
    rt::PiRunLaunch launch;
    launch.spec.program = "/opt/quillmark/pi-runtime/agent";
    launch.spec.args = {"--stdio"};
    launch.spec.env = {{"QUILLMARK_RUNTIME_HEARTBEAT_MS", "60000"}};
    // The request has its own name for this flag, clean_environment, and the two must agree or the
    // child would get a different environment from the one prepared.
    launch.spec.clear_env = true;
    launch.runtime_provenance.runtime_version = "1.2.3";
    launch.provider_id = "deepseek";
    launch.model_id = "deepseek-chat";
    launch.thinking_level = "high";
    launch.credential.inline_payload = "{\"kind\":\"local\"}";
    // The second value is what the request reports as accepts_images.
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
    EXPECT_EQ(r.reply_quotes.split, &agent_tools::split_reply_citations);
    EXPECT_TRUE(r.reply_quotes.compact);
    // Without a stored credential the run carries the launcher's placeholder.
    EXPECT_EQ(r.credential.kind, ar::RunCredential::Kind::Inline);
    EXPECT_EQ(r.credential.inline_payload, launch.credential.inline_payload);
    EXPECT_EQ(r.credential.provider_id, std::optional<std::string>("deepseek"));
    // The request comes with a way to start the runtime, so a caller need not supply one.
    EXPECT_TRUE(r.starter);
    // The prompt, the tools and the channels are the caller's.
    EXPECT_FALSE(r.events || r.controls || r.dispatcher || r.user_message || r.binding);
}


TEST(PreparedRun, ABrokerTheLaunchOpenedLivesAsLongAsTheRun) {
    // Observes the broker without keeping it alive, so expiry tells when the last owner has gone.
    std::weak_ptr<credentials::CredentialBroker> watched;
    // Declared outside the block so that it outlives the launch it is made from.
    ar::PiRunRequest r;
    {
        rt::PiRunLaunch launch;
        launch.provider_id = "deepseek";
        launch.model_id = "deepseek-chat";
        // Null parts are enough, because this test follows the broker's lifetime and reads no
        // credential through it.
        launch.owned_broker = std::make_shared<credentials::CredentialBroker>(nullptr, nullptr, nullptr);
        // The plain pointer does not keep the broker alive; owned_broker does, and it goes away
        // with the launch.
        launch.broker = launch.owned_broker.get();
        // Having stored metadata is what turns the run's credential from an inline payload into a
        // leased one.
        launch.credential.stored = credentials::CredentialMetadata{};
        watched = launch.owned_broker;
        r = pi_run_request_of(launch);
    }
    // The launch is gone (as when a caller returns the run request alone);
    // the run's vault still holds the broker it reads the credential from.
    EXPECT_EQ(r.credential.kind, ar::RunCredential::Kind::Leased);
    ASSERT_TRUE(r.credential.vault);
    EXPECT_FALSE(watched.expired());
    // With the vault released the broker is gone, so nothing else in the request was holding it.
    r.credential.vault.reset();
    EXPECT_TRUE(watched.expired());
}

// The lawyer's own OpenAI-compatible endpoint: the launch a workbench or
// reporter run prepares from the settings becomes a run our runtime can
// start, with the model described to it, the saved key (or none for a
// local endpoint without one) and the endpoint the settings hold.
TEST(PreparedRun, ARunOnTheCustomProviderReachesItsEndpointThroughOurRuntime) {
    qm::testing::TempDir home;
    // Set before the paths are resolved, so the settings and credentials of this test land in the
    // temporary directory and not in the user's own data.
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    auto paths = base::resolve_v5_paths();
    ASSERT_TRUE(paths);
    ASSERT_TRUE(settings::load_or_create_v5_settings(*paths, base::AppVariant::Stable));
    // The launcher options are shared by the whole process, so the earlier ones are kept and put
    // back at the end.
    const auto saved_options = rt::launcher_options();
    rt::LauncherOptions options;
    // Two levels above the executable: for /a/pi-runtime/agent this gives /a.
    options.resource_dir = std::filesystem::path(QM_RUNTIME_EXE).parent_path().parent_path();
    rt::set_launcher_options(options);
    // A catalog cached under the earlier options would otherwise be used with the new resource
    // directory.
    rt::reset_pi_catalog_cache_for_tests();
    auto opened = credentials::open_credential_broker();
    ASSERT_TRUE(opened) << opened.error().text();
    const credentials::CredentialBroker broker = std::move(*opened);

    FakeChatCompletions fake;
    const std::string key = "sk-custom-host-run-0123456789";
    // Goes the whole way from settings to outcome: prepare the launch, turn it into a request,
    // fill in the caller's part, drive the run. A failure at either stage comes back as text, with
    // "launch: " marking one from the preparation.
    auto run = [&](const std::string& caller_endpoint) -> std::expected<ar::PiRunOutcome, std::string> {
        rt::PiLaunchInput input;
        input.settings.cloud_llm_backend = "custom";
        input.settings.pi_provider_id = "quillmark-custom";
        input.settings.custom_llm_endpoint = fake.base_url();
        input.settings.custom_llm_model = "box-model";
        // May be empty, in which case the endpoint from the settings above has to be used.
        input.custom_endpoint = caller_endpoint;
        input.broker = broker;
        auto launch = rt::prepare_pi_run_launch(input);
        if (!launch) return std::unexpected("launch: " + launch.error());
        auto r = pi_run_request_of(*launch);
        // From here on come the fields that the launch leaves to its caller. No dispatcher is set,
        // as the scripted model calls no tool.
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
    // The case without a key has to come first, because the key stays stored once a later case has
    // saved it.
    const std::vector<Case> cases = {
        {"local endpoint, no key", false, fake.base_url(), ""},
        {"saved key", true, fake.base_url(), "Bearer " + key},
        {"saved key, endpoint from the settings", true, "", "Bearer " + key},
    };
    bool saved = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Saved once, at the first case that needs it; the third case reuses the stored key.
        if (c.key_saved && !saved) {
            saved = true;
            credentials::CommandSaveRequest save;
            // The stored id is the provider id of the settings with "pi." in front.
            save.owner_scope = credentials::CredentialOwnerScope::provider("pi.quillmark-custom");
            save.provider_id = "pi.quillmark-custom";
            // The secret is built from bytes, so the characters of the key are viewed as unsigned
            // bytes without a conversion.
            save.secret = credentials::SecretBytes(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
            auto stored = broker.save_credential_from_command(std::move(save));
            ASSERT_TRUE(stored) << stored.error();
        }
        // Each run makes one model request and so uses up one answer.
        fake.script(FakeAnswer::say({"案情", "已总结。"}));
        auto outcome = run(c.caller_endpoint);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->reply, "案情已总结。");
        // The fake keeps the requests of earlier cases too; the last one belongs to this case.
        const auto last = fake.requests().back();
        EXPECT_EQ(last.body["model"], "box-model") << last.body.dump();
        // Checked apart from the value, so that a missing header is told from an empty one.
        EXPECT_EQ(last.has_authorization, !c.authorization.empty());
        EXPECT_EQ(last.authorization, c.authorization);
    }
    // Put back for the tests that follow, then the catalog read under this test's options is
    // dropped as well.
    rt::set_launcher_options(saved_options);
    rt::reset_pi_catalog_cache_for_tests();
}

}  // namespace
}  // namespace qm::agent_host
