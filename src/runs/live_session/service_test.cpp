// The workbench service against a stand-in runtime and a recording sink:
// what reaches the runtime, what the pages are told, and in which order.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "runs/live_session/bridge.h"
#include "runs/live_session/events.h"
#include "runs/live_session/hub.h"
#include "runs/live_session/service.h"

namespace qm::live_session {
namespace {

namespace as = agent_store;

// Keeps every event; fails the emissions whose number (from 1) is listed.
class RecordingSink final : public WorkbenchEventSink {
public:
    // Locked because the sink is shared through the hub. A listed emission is counted but not
    // stored, so `events()` shows what got through, not what was tried.
    std::expected<void, std::string> emit(const Json& event) override {
        std::lock_guard g(mu_);
        // Raised before the check, which makes the first emission number 1.
        ++emitted_;
        if (failing_.contains(emitted_)) return std::unexpected(std::string("页面已关闭"));
        events_.push_back(event);
        return {};
    }
    // Takes no lock: the tests list their numbers before anything is emitted.
    void fail_emission(int n) { failing_.insert(n); }
    // Gives a copy taken under the lock, so a test can go on reading it while later events arrive.
    std::vector<Json> events() const {
        std::lock_guard g(mu_);
        return events_;
    }

private:
    mutable std::mutex mu_;
    // Counts failed emissions too. A new sink starts at zero, so numbers are relative to the last
    // `reset()`.
    int emitted_ = 0;
    std::set<int> failing_;
    std::vector<Json> events_;
};

// Accepts and forgets every message. The tests use it for its identity: they compare the pointer
// that arrives in a request with the one given to the hub.
class NoRecorder final : public AssistantTurnRecorder {
public:
    LiveResult<void> record_plain_assistant_message(std::string_view, std::string_view, std::string_view) override {
        return {};
    }
};

// Answers as told and keeps what it was handed; `keep_requests` holds the
// started requests (and so their completion senders) until the test drops
// them.
class StandInRuntime final : public LiveSessionRuntime {
public:
    // A default LiveResult<void> is success; a test stores an error here to have the start
    // refused.
    LiveResult<void> start_answer;
    // Sent from inside `start_live_turn`. When empty, and `keep_requests` is off, the sender is
    // dropped unsent and the receiver sees a closed channel.
    std::optional<HostSessionCompletion> send_at_start;
    bool keep_requests = false;
    LiveResult<PauseAnswer> pause_answer = PauseAnswer{};
    // Shared by steer and cancel.
    LiveResult<void> control_answer;
    // Shared by follow-up and resume.
    LiveResult<StartedRun> continue_answer = StartedRun{"run-1", "session-1"};
    std::set<std::string> live_runs;
    std::map<std::string, SessionContextUsage> usage;
    std::shared_ptr<RecordingSink> sink;  // to see what was emitted before a start

    std::vector<LiveRunRequest> started, follow_ups;
    // How many events were out at the moment of a start: 1 means that "running" had been emitted
    // and nothing else.
    std::vector<std::size_t> events_before_start;
    // `calls` holds starts and controls in the order they came. Usage reads are kept apart, so
    // they do not disturb comparisons of `calls`.
    std::vector<std::string> calls, usage_reads;
    // These pointers keep the resumed requests alive, and with them their completion senders,
    // until the test clears the list.
    std::vector<std::shared_ptr<LiveRunRequest>> resumed;

    LiveResult<StartedRun> start_live_turn(const as::AgentRunEnvelope& envelope, LiveRunRequest request) override {
        calls.push_back("start");
        if (sink) events_before_start.push_back(sink->events().size());
        // Happens before the call returns, so the completion is already in the channel when a
        // dispatch begins to wait.
        if (send_at_start && request.completion) (void)request.completion->try_send(*send_at_start);
        // Must follow the send, because with `keep_requests` the request and its sender are moved
        // away here. Otherwise the sender stays in the parameter and ends with the call.
        started.push_back(keep_requests ? std::move(request) : copy_without_completion(request));
        // Decided after the request was recorded, so a refused start still shows up in `started`
        // and `calls`.
        if (!start_answer) return std::unexpected(start_answer.error());
        return StartedRun{envelope.run_id, envelope.session_id};
    }
    LiveResult<void> steer_live_session(std::string_view session_id, std::string text) override {
        // The text is joined as given: a steer with the text " " is recorded as "steer session-1
        // ", with two blanks at the end.
        calls.push_back("steer " + std::string(session_id) + " " + text);
        return control_answer;
    }
    LiveResult<StartedRun> start_follow_up_turn(const as::AgentRunEnvelope&, LiveRunRequest request) override {
        calls.push_back("follow-up");
        follow_ups.push_back(copy_without_completion(request));
        return continue_answer;
    }
    LiveResult<PauseAnswer> pause_live_run(std::string_view run_id) override {
        calls.push_back("pause " + std::string(run_id));
        return pause_answer;
    }
    LiveResult<StartedRun> resume_live_run(RebuiltControlRequest request) override {
        calls.push_back("resume " + request.run_id);
        // Keeps the pointer rather than a copy, so the test sees the very object that the service
        // equipped, completion included.
        resumed.push_back(live_request_of(request));
        return continue_answer;
    }
    LiveResult<void> cancel_live_run(std::string_view run_id) override {
        calls.push_back("cancel " + std::string(run_id));
        return control_answer;
    }
    bool is_live_run(std::string_view run_id) override { return live_runs.contains(std::string(run_id)); }
    LiveResult<void> compact_live_session() override { return {}; }
    std::optional<SessionContextUsage> read_session_context_usage(std::string_view session_id) override {
        // Noted before the lookup, so sessions that the runtime does not hold are in the list as
        // well.
        usage_reads.emplace_back(session_id);
        auto it = usage.find(std::string(session_id));
        if (it == usage.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::string> live_run_ids() override { return {}; }

private:
    // What the test inspects; the sender stays behind so that it is dropped
    // when the call ends.
    static LiveRunRequest copy_without_completion(const LiveRunRequest& request) {
        // Copies field by field, so a new field of LiveRunRequest stays at its default in
        // `started` and `follow_ups` until it is added here.
        LiveRunRequest copy;
        copy.request_id = request.request_id;
        copy.run_epoch = request.run_epoch;
        copy.user_message = request.user_message;
        copy.trimmed_content = request.trimmed_content;
        copy.host_owned = request.host_owned;
        copy.event_sink = request.event_sink;
        copy.turn_recorder = request.turn_recorder;
        // The copy holds no sender, so keeping it in a list does not keep the channel open.
        copy.completion.reset();
        return copy;
    }
};

struct Service : ::testing::Test {
    std::shared_ptr<RecordingSink> sink;
    // Outlives `reset()`: the same recorder goes into each new hub, so pointer comparisons hold
    // throughout a test.
    std::shared_ptr<AssistantTurnRecorder> recorder = std::make_shared<NoRecorder>();
    std::shared_ptr<StandInRuntime> runtime;
    std::shared_ptr<WorkbenchRunHub> hub;

    void SetUp() override { reset(); }
    // A fresh runtime, sink and hub, for each case of a table.
    void reset() {
        sink = std::make_shared<RecordingSink>();
        runtime = std::make_shared<StandInRuntime>();
        // The runtime looks at the same sink that the hub emits to; without this
        // `events_before_start` would stay empty.
        runtime->sink = sink;
        hub = std::make_shared<WorkbenchRunHub>(runtime, sink, recorder);
    }

    static as::AgentRunEnvelope envelope() {
        as::AgentRunEnvelope e;
        e.run_id = "run-1";
        e.session_id = "session-1";
        return e;
    }
    // A host-owned request of run-1 whose target is R at epoch 7.
    static LiveRunRequest request(std::string content, bool host_owned = true) {
        LiveRunRequest r;
        // Differs from the envelope's "run-1", so an expected "R:7" shows that the request's own
        // id was used and not the fallback to the run id.
        r.request_id = "R";
        r.run_epoch = 7;
        r.user_message = std::move(content);
        r.host_owned = host_owned;
        return r;
    }
    // Reduces each event to "kind:state", for example "run-state:running". A key that is absent
    // counts as empty text.
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const auto& e : sink->events()) out.push_back(e.value("kind", "") + ":" + e.value("state", ""));
        return out;
    }
};

// Drops the clock reading so that an event compares as a whole.
Json without_started_at(Json event) {
    // Works on the by-value parameter, so the recorded event keeps its clock reading for the range
    // check.
    event.erase("startedAtMs");
    return event;
}

TEST_F(Service, ABlankMessageReachesNobody) {
    // The last text is an ideographic space followed by a no-break space: trimming ASCII blanks
    // alone would let it through.
    for (const std::string content : {"", "   ", " \n\t\r\n", "\u3000\u00a0"}) {
        // Quoted, so that a failure message shows which blank characters were in play.
        SCOPED_TRACE(core::debug_quoted(content));
        auto submitted = submit_host_session_request(*hub, envelope(), request(content));
        ASSERT_FALSE(submitted);
        EXPECT_EQ(submitted.error().kind, WorkbenchRequestError::Kind::EmptyContent);
        EXPECT_EQ(submitted.error().text(), "workbench request content is empty");
        // Dispatch must return at once here: no runtime was asked, so no completion could ever end
        // a wait.
        EXPECT_EQ(dispatch_host_session_request(*hub, envelope(), request(content)).error().text(),
                  "workbench request content is empty");
        EXPECT_EQ(start_host_session_request(*hub, envelope(), request(content)).error().text(),
                  "workbench request content is empty");
    }
    // Checked after the loop, so it covers all four texts through all three entry points.
    EXPECT_TRUE(sink->events().empty());
    EXPECT_TRUE(runtime->calls.empty());
}

TEST_F(Service, TheRunIsAnnouncedBeforeTheRuntimeIsAskedAndTheRequestIsEquipped) {
    // Read from the same clock and in the same unit as the service uses, so `before` and `after`
    // enclose the value of startedAtMs.
    const auto before = static_cast<std::uint64_t>(core::unix_millis(core::system_clock_instance().now()));
    auto started = start_host_session_request(*hub, envelope(), request("  借款合同\n"));
    const auto after = static_cast<std::uint64_t>(core::unix_millis(core::system_clock_instance().now()));
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(started->run_id, "run-1");
    EXPECT_EQ(started->session_id, "session-1");

    // "running" was out when the runtime was asked, with the target's keys.
    ASSERT_EQ(runtime->events_before_start, (std::vector<std::size_t>{1}));
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(without_started_at(events[0]).dump(),
              R"({"kind":"run-state","runId":"run-1","sessionId":"session-1","runEpoch":7,"requestId":"R:7","state":"running"})");
    const auto at = events[0].at("startedAtMs").get<std::uint64_t>();
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
    // startedAtMs follows state, before anything else.
    std::vector<std::string> keys;
    // Collects the keys in the event's own order; the last one is then looked at.
    for (const auto& [k, _] : events[0].items()) keys.push_back(k);
    EXPECT_EQ(keys.back(), "startedAtMs");

    // The message stays as given; the trimmed form travels beside it, with
    // the hub's sink and recorder.
    ASSERT_EQ(runtime->started.size(), 1u);
    const auto& handed = runtime->started[0];
    EXPECT_EQ(handed.user_message, "  借款合同\n");
    EXPECT_EQ(handed.trimmed_content, "借款合同");
    // Pointer equality: the request must carry the hub's own sink, not merely one that behaves
    // alike.
    EXPECT_EQ(handed.event_sink, hub->shared_sink());
    EXPECT_EQ(handed.turn_recorder, recorder);
}

TEST_F(Service, ARefusedStartIsAnnouncedAsFailedWithItsTextCut) {
    std::string detail;
    // Each of these characters takes three bytes in UTF-8, so a cut by bytes would give another
    // result than a cut by characters. The first 500 characters are the 26 of the prefix and 474
    // of these.
    for (int i = 0; i < 574; ++i) detail += "案";  // 26 + 574 = 600 characters rendered
    // One refusal with the two events it must produce; `host_owned` decides whether session, epoch
    // and request id appear in them.
    struct Case {
        const char* name;
        bool host_owned;
        LiveSessionError refusal;
        std::string running, failed;  // without startedAtMs
    };
    // The first case has no target, so its events name the run alone although the request has id R
    // and epoch 7; the second shows the same pair of events with the target's keys.
    const std::vector<Case> cases = {
        {"no target", false, LiveSessionError::invalid_input("production bridge requires host-owned live request"),
         R"({"kind":"run-state","runId":"run-1","state":"running"})",
         R"({"kind":"run-state","runId":"run-1","state":"failed","elapsedMs":0,)"
         R"("error":"invalid session input: production bridge requires host-owned live request"})"},
        {"R at epoch 7", true, LiveSessionError::unavailable(),
         R"({"kind":"run-state","runId":"run-1","sessionId":"session-1","runEpoch":7,"requestId":"R:7","state":"running"})",
         R"({"kind":"run-state","runId":"run-1","sessionId":"session-1","runEpoch":7,"requestId":"R:7","state":"failed",)"
         R"("elapsedMs":0,"error":"session runtime is unavailable"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink for each case, so that events 0 and 1 belong to it.
        reset();
        runtime->start_answer = std::unexpected(c.refusal);
        auto submitted = submit_host_session_request(*hub, envelope(), request("起草答辩状", c.host_owned));
        ASSERT_FALSE(submitted);
        EXPECT_EQ(submitted.error().kind, WorkbenchRequestError::Kind::Session);
        // The caller's error must read exactly as the runtime gave it.
        EXPECT_EQ(submitted.error().text(), c.refusal.text());
        const auto events = sink->events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_TRUE(events[0].contains("startedAtMs"));
        EXPECT_EQ(without_started_at(events[0]).dump(), c.running);
        // Compared without removing anything, which also shows that "failed" carries no
        // startedAtMs.
        EXPECT_EQ(events[1].dump(), c.failed);
    }

    // A refusal of 600 characters: the pages get the first 500, the caller
    // all of it.
    reset();
    runtime->start_answer = std::unexpected(LiveSessionError::operation_failed(detail));
    // Goes through dispatch, which must hand the refusal on without waiting, since no run was
    // started.
    auto refused = dispatch_host_session_request(*hub, envelope(), request("起草答辩状"));
    ASSERT_FALSE(refused);
    const std::string whole = refused.error().text();
    // Establishes the length first; if the rendered prefix changed, this fails before the cut is
    // judged.
    EXPECT_EQ(core::count_scalars(whole), 600u);
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 2u);
    const std::string shown = events[1].at("error").get<std::string>();
    EXPECT_EQ(core::count_scalars(shown), 500u);
    // Takes the expected text from the caller's full error, so the shown part must be its
    // beginning and not some other 500 characters.
    EXPECT_EQ(shown, std::string(core::prefix_scalars(whole, 500)));
}

TEST_F(Service, AFailingSinkStopsTheStartButNotTheRefusal) {
    // Emission 1 is "running", the event that has to get out before the runtime is asked.
    sink->fail_emission(1);
    auto submitted = submit_host_session_request(*hub, envelope(), request("请分析"));
    ASSERT_FALSE(submitted);
    EXPECT_EQ(submitted.error().kind, WorkbenchRequestError::Kind::EventSink);
    EXPECT_EQ(submitted.error().text(), "workbench event sink failed: 页面已关闭");
    EXPECT_TRUE(runtime->calls.empty());

    // After a refusal the lost "failed" event changes nothing.
    reset();
    // Emission 2 is "failed", which follows the runtime's refusal.
    sink->fail_emission(2);
    runtime->start_answer = std::unexpected(LiveSessionError::unavailable());
    auto refused = submit_host_session_request(*hub, envelope(), request("请分析"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "session runtime is unavailable");
    // The sink does not store the emission it refused, so "running" stands alone.
    EXPECT_EQ(states(), (std::vector<std::string>{"run-state:running"}));
}

TEST_F(Service, DispatchGivesWhatTheBridgeSentOrTheClosedChannel) {
    struct Case {
        const char* name;
        // Two layers: the optional says whether anything was sent, and the completion inside it is
        // either a finished run or an error.
        std::optional<HostSessionCompletion> sent;  // none: the sender is dropped unsent
        // The text of the run state when the dispatch succeeds, otherwise the text of its error.
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"completed", HostSessionCompletion(LiveRunCompletion{"run-1", "session-1", 7, workbench_events::WorkbenchRunState::paused}),
         "paused"},
        {"failed", HostSessionCompletion(std::unexpected(WorkbenchRequestError::of_session(
                       LiveSessionError::operation_failed("回答未完成")))),
         "session operation failed: 回答未完成"},
        {"dropped", std::nullopt, "session operation failed: live SessionBridge completion channel closed"},
    };
    // The same runtime serves all cases. `send_at_start` is overwritten each time, and the events
    // that pile up are not looked at.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime->send_at_start = c.sent;
        auto done = dispatch_host_session_request(*hub, envelope(), request("继续"));
        // Both branches compare with the one `outcome`. A result of the wrong sort fails too,
        // because the state "paused" and the error texts differ.
        if (done) EXPECT_EQ(workbench_events::run_state_text(done->state), c.outcome);
        else EXPECT_EQ(done.error().text(), c.outcome);
    }
}

TEST_F(Service, StartReturnsWhileTheRunGoesOnAndLeavesTheCompletionToTheDrain) {
    // Moves the request, sender included, into `started`. Without it the sender would be dropped
    // at the end of the start and the run would already look closed.
    runtime->keep_requests = true;
    auto started = start_host_session_request(*hub, envelope(), request("请整理时间线"));
    ASSERT_TRUE(started) << started.error().text();
    // The bridge still holds the unsent sender: nobody waited for it.
    ASSERT_EQ(runtime->started.size(), 1u);
    // Checked with ASSERT because the send below reaches through this optional.
    ASSERT_TRUE(runtime->started[0].completion);
    auto sent = runtime->started[0].completion->send(
        HostSessionCompletion(LiveRunCompletion{"run-1", "session-1", 7}), core::CancelToken::never());
    // Taken by the drain or refused once it ended; never a wait here.
    (void)sent;
    // Destroys the sender, so the drain's task has nothing left to wait for.
    runtime->started.clear();
    // The completion itself puts no event on the sink; "running" from the start is all there is.
    EXPECT_EQ(states(), (std::vector<std::string>{"run-state:running"}));
}

TEST_F(Service, ControlsReachTheRuntimeAndAreAcknowledged) {
    using K = HostRunControl::Kind;
    // One control, the runtime's prepared answer and what must come of it: `pause` answers a
    // pause, `answer` a steer or a cancel.
    struct Case {
        const char* name;
        HostRunControl control;
        LiveResult<PauseAnswer> pause = PauseAnswer{};
        LiveResult<void> answer;
        // Empty means that the control must not reach the runtime at all.
        std::string call;
        // Each case sets exactly one of the two: the event on success, the error text on failure.
        std::optional<std::string> ack, error;
    };
    // Note the rejected pause: it expects an event and no error. Resume and follow-up use run-9 so
    // that the id in the refusal can be recognised as the one passed in.
    const std::vector<Case> cases = {
        {"pause", {K::Pause, "run-1", {}, {}}, PauseAnswer{false}, {}, "pause run-1",
         R"({"kind":"control-ack","runId":"run-1","control":"pause","state":"acknowledged"})", std::nullopt},
        {"rejected pause", {K::Pause, "run-1", {}, {}}, PauseAnswer{true}, {}, "pause run-1",
         R"({"kind":"control-ack","runId":"run-1","control":"pause","state":"rejected"})", std::nullopt},
        {"steer", {K::Steer, "run-1", "session-1", "先看合同"}, PauseAnswer{}, {}, "steer session-1 先看合同",
         R"({"kind":"control-ack","runId":"run-1","control":"steer","state":"acknowledged"})", std::nullopt},
        {"cancel", {K::Cancel, "run-1", {}, {}}, PauseAnswer{}, {}, "cancel run-1",
         R"({"kind":"control-ack","runId":"run-1","control":"cancel","state":"acknowledged"})", std::nullopt},
        {"pause of no live run", {K::Pause, "run-1", {}, {}}, std::unexpected(LiveSessionError::unavailable()), {},
         "pause run-1", std::nullopt, "session runtime is unavailable"},
        {"blank steer", {K::Steer, "run-1", "session-1", " "}, PauseAnswer{},
         std::unexpected(LiveSessionError::invalid_input("steering 不能为空")), "steer session-1  ", std::nullopt,
         "invalid session input: steering 不能为空"},
        {"resume", {K::Resume, "run-9", {}, {}}, PauseAnswer{}, {}, "", std::nullopt,
         "invalid session input: resume run-9 requires HostControlRequest with rebuilt validated inputs"},
        {"follow-up", {K::FollowUp, "run-9", {}, {}}, PauseAnswer{}, {}, "", std::nullopt,
         "invalid session input: follow-up run-9 requires HostControlRequest with rebuilt validated inputs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        runtime->pause_answer = c.pause;
        runtime->control_answer = c.answer;
        auto done = control_host_session_run(*hub, c.control);
        // An empty `call` becomes an empty list, not a list with one empty string.
        EXPECT_EQ(runtime->calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
        if (c.error) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().text(), *c.error);
            // Holds for refusals by the service and for failures of the runtime alike: no
            // acknowledgement goes out.
            EXPECT_TRUE(sink->events().empty());
        } else {
            ASSERT_TRUE(done) << done.error().text();
            // Exactly one event: a control does not add a run-state event to its acknowledgement.
            ASSERT_EQ(sink->events().size(), 1u);
            EXPECT_EQ(sink->events()[0].dump(), *c.ack);
        }
    }

    // The sink fails after the cancel took effect: still a failure.
    reset();
    // Controls emit no "running", so emission 1 is here the acknowledgement itself.
    sink->fail_emission(1);
    auto cancelled = control_host_session_run(*hub, {K::Cancel, "run-1", {}, {}});
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().text(), "workbench event sink failed: 页面已关闭");
    EXPECT_EQ(runtime->calls, (std::vector<std::string>{"cancel run-1"}));
}

TEST_F(Service, RebuiltControlsAreHandedOnAndAcknowledged) {
    // Builds a new live request at each call. That matters because the service moves a follow-up's
    // request out of its shared object and writes into a resume's.
    auto rebuilt = [](bool follow_up) {
        HostControlRequest r;
        r.run_id = "run-1";
        r.continuation = follow_up;
        auto live = std::make_shared<LiveRunRequest>(request("请继续"));
        r.live_request = live;
        return r;
    };
    // A resume gets its own completion channel, the hub's sink and recorder.
    ASSERT_TRUE(apply_host_control_request(*hub, rebuilt(false)));
    ASSERT_EQ(runtime->resumed.size(), 1u);
    ASSERT_TRUE(runtime->resumed[0]);
    // The request was built without a completion, so a sender found here was put in by the
    // service.
    EXPECT_TRUE(runtime->resumed[0]->completion);
    EXPECT_EQ(runtime->resumed[0]->event_sink, hub->shared_sink());
    EXPECT_EQ(runtime->resumed[0]->turn_recorder, recorder);
    runtime->resumed.clear();  // drops the sender; the drain ends

    ASSERT_TRUE(apply_host_control_request(*hub, rebuilt(true)));
    // Both controls are in one list because there is no reset between them; the events below are
    // in the same order.
    EXPECT_EQ(runtime->calls, (std::vector<std::string>{"resume run-1", "follow-up"}));
    EXPECT_EQ(states(), (std::vector<std::string>{"control-ack:acknowledged", "control-ack:acknowledged"}));
    EXPECT_EQ(sink->events()[0].value("control", ""), "resume");
    EXPECT_EQ(sink->events()[1].value("control", ""), "follow-up");

    // A refusal is given as it is and nothing is acknowledged.
    reset();
    // The same answer would refuse a follow-up; the test takes the resume path, where a completion
    // channel has already been made by the time the refusal comes.
    runtime->continue_answer = std::unexpected(LiveSessionError::invalid_input("resume 只接受一致的 paused source"));
    auto refused = apply_host_control_request(*hub, rebuilt(false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid session input: resume 只接受一致的 paused source");
    EXPECT_TRUE(sink->events().empty());
}

TEST_F(Service, ThePortsOfTheHub) {
    runtime->live_runs = {"run-live"};
    EXPECT_TRUE(has_no_live_run(*hub, "never-seen"));
    EXPECT_FALSE(has_no_live_run(*hub, "run-live"));
    // A hub without a runtime counts as having no live run, even for an id that the other hub's
    // runtime holds.
    WorkbenchRunHub empty(nullptr, sink);
    EXPECT_TRUE(has_no_live_run(empty, "run-live"));

    auto task_runs = task_center_run_port(hub);
    EXPECT_TRUE(task_runs->has_no_live_run("never-seen"));
    EXPECT_FALSE(task_runs->has_no_live_run("run-live"));
    ASSERT_TRUE(task_runs->cancel("run-live"));
    // Affects pauses alone: the steer further down still succeeds, because it reads
    // `control_answer`.
    runtime->pause_answer = std::unexpected(LiveSessionError::unavailable());
    // This port gives its error as plain text, where the service functions give a
    // WorkbenchRequestError.
    EXPECT_EQ(task_runs->pause("run-live").error(), "session runtime is unavailable");

    // The hub seen through its control interface. Its steer and pause lead to the same runtime as
    // the task port's calls.
    WorkbenchControlPort& port = *hub;
    EXPECT_TRUE(port.steer("run-live", "session-1", "补充事实"));
    EXPECT_FALSE(port.pause("run-live"));
    // The four calls of both ports in order. The two pauses are listed although they failed, since
    // the runtime notes a call before it answers.
    EXPECT_EQ(runtime->calls,
              (std::vector<std::string>{"cancel run-live", "pause run-live", "steer session-1 补充事实", "pause run-live"}));
}

TEST_F(Service, TheOverlayPutsLiveUsageOnTheSessionsTheRuntimeHolds) {
    SessionContextUsage full;
    // Input, output and window in that order: they reappear below as 1200, 300 and 64000.
    full.last_usage = SessionContextUsage::Usage{1200, 300, 64000};
    full.cumulative_input_tokens = 5000;
    full.cumulative_output_tokens = 900;
    // Has no `last_usage`, the case in which a stored "contextUsage" must disappear.
    SessionContextUsage totals_only;
    totals_only.cumulative_input_tokens = 40;
    totals_only.cumulative_output_tokens = 2;
    runtime->usage = {{"s-full", full}, {"s-totals", totals_only}};

    // Four views: one that the runtime does not know, one with totals alone, one without an id,
    // and one that gains a "contextUsage" it did not have.
    Json views = Json::parse(R"([
        {"sessionId":"s-stored","contextUsage":{"input_tokens":1,"output_tokens":1,"context_window":8},
         "cumulativeUsage":{"inputTokens":1,"outputTokens":1}},
        {"sessionId":"s-totals","contextUsage":{"input_tokens":9,"output_tokens":9,"context_window":9},
         "cumulativeUsage":{"inputTokens":0,"outputTokens":0}},
        {"title":"no session"},
        {"sessionId":"s-full","cumulativeUsage":{"inputTokens":0,"outputTokens":0}}
    ])");
    // A copy, because the overlay edits the views in place.
    const Json stored = views[0];
    overlay_live_usage(*hub, views);
    EXPECT_EQ(views[0], stored);
    // The stored context figures of 9 are gone, not kept beside the live totals of 40 and 2.
    EXPECT_EQ(views[1].dump(), R"({"sessionId":"s-totals","cumulativeUsage":{"inputTokens":40,"outputTokens":2}})");
    EXPECT_EQ(views[2].dump(), R"({"title":"no session"})");
    // "contextUsage" comes last because the key is new to this view, while "cumulativeUsage" keeps
    // its place and just changes its value.
    EXPECT_EQ(views[3].dump(),
              R"({"sessionId":"s-full","cumulativeUsage":{"inputTokens":5000,"outputTokens":900},)"
              R"("contextUsage":{"input_tokens":1200,"output_tokens":300,"context_window":64000}})");
    // One session after another, in list order.
    EXPECT_EQ(runtime->usage_reads, (std::vector<std::string>{"s-stored", "s-totals", "s-full"}));

    // Sessions without live state come back unchanged.
    Json unchanged = Json::parse(R"([{"sessionId":"s-stored"},{"sessionId":"s-other","contextUsage":null}])");
    const Json copy = unchanged;
    // The runtime knows neither id, so even the stored null stays: the key is erased only when
    // there is a reading without context usage.
    overlay_live_usage(*hub, unchanged);
    EXPECT_EQ(unchanged, copy);
}

}  // namespace
}  // namespace qm::live_session
