// What a reporter run checks and reports before and around the agent's run:
// the frozen credential against the store, the run's supervisor, where its
// activity continues, and the receipt it asks for.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <thread>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "projects/overview_reporter/activity.h"
#include "projects/overview_reporter/reporter.h"
#include "projects/overview_reporter/reporter_model.h"
#include "projects/overview_reporter/round_decision.h"
#include "projects/overview_reporter/round_tools.h"
#include "projects/overview_reporter/run_checks.h"
#include "projects/overview_reporter/sessions.h"

namespace qm::overview_reporter {
namespace {

namespace aj = analysis_jobs;

// Starts each case from one matching set, in which record, activation and store agree on handle
// and revision 3, then applies the case's change before calling check_frozen_credential. The
// outcome is compared as whole error text, so a refusal with the right code but other words or
// another status fails too.
TEST(FrozenCredential, TheStoresRecordMustStillBeTheOneTheJobWasAdmittedUnder) {
    const std::string handle = core::new_uuid_v4();
    // A fixed instant handed to the check, so the expiry cases can sit exactly on the boundary and
    // don't depend on the machine's clock.
    const core::SystemTime now{std::chrono::seconds{1'800'000'000}};
    case_import::RunCredentialRecord record;
    record.handle = handle;
    record.revision = 3;
    record.verified = true;
    record.authority = {"vault", std::nullopt};
    record.authority_ref = "vault:deepseek";
    // Authority and slot are copied from the record, so a "changed" case differs from it only in
    // what its own lambda sets. expires_at stays at its default, and the "unchanged" case shows
    // that this is accepted.
    aj::CredentialStatus stored;
    stored.revision = 3;
    stored.ready = true;
    stored.available = true;
    stored.authority = record.authority;
    stored.authority_ref = record.authority_ref;

    struct Case {
        const char* name;
        // Works through references to the case's own copies, in the order frozen authority, store
        // answer, provider, base URL. It has to run before the check, which reads all four.
        std::function<void(FrozenCredentialAuthority&, std::optional<aj::CredentialStatus>&, std::string& provider,
                           std::string& base_url)>
            change;
        std::string error;  // empty: the run may go on
        // Set by position at the end of a row: a lone true makes the store fail, while false, true
        // leaves the run without a store. Rows that give neither get a store that answers
        // normally.
        bool store_fails = false, no_store = false;
    };
    using F = FrozenCredentialAuthority;
    using S = std::optional<aj::CredentialStatus>;
    const std::string incomplete = "冻结 credential authority 不完整（code=frozen_credential_authority_incomplete status=409）";
    const std::string unavailable = "冻结 credential handle 已不可用（code=frozen_credential_unavailable status=401）";
    const std::string changed = "冻结 credential authority/revision 已变化（code=frozen_credential_authority_changed status=409）";
    // Clears all three parts together. That is the only state in which a local endpoint may go on
    // without a credential; with the record or the activation alone missing, the authority counts
    // as incomplete.
    auto none = [](F& f) {
        f.record.reset();
        f.activation_handle.reset();
        f.activation_revision.reset();
    };
    const std::vector<Case> cases = {
        {"unchanged", [](F&, S&, std::string&, std::string&) {}, ""},
        {"record without activation", [](F& f, S&, std::string&, std::string&) { f.activation_handle.reset(), f.activation_revision.reset(); }, incomplete},
        {"activation without record", [](F& f, S&, std::string&, std::string&) { f.record.reset(); }, incomplete},
        {"record without handle", [](F& f, S&, std::string&, std::string&) { f.record->handle.clear(); }, incomplete},
        {"activation without revision", [](F& f, S&, std::string&, std::string&) { f.activation_revision.reset(); }, incomplete},
        {"nothing, for a cloud provider", [&](F& f, S&, std::string&, std::string&) { none(f); }, incomplete},
        {"nothing, own endpoint on loopback",
         [&](F& f, S&, std::string& p, std::string& u) { none(f), p = "quillmark-custom", u = "http://127.0.0.1:11434/v1"; }, ""},
        {"nothing, own endpoint on the office network",
         [&](F& f, S&, std::string& p, std::string& u) { none(f), p = "quillmark-custom", u = "https://192.168.1.20/v1"; }, ""},
        {"nothing, own endpoint on the internet",
         [&](F& f, S&, std::string& p, std::string& u) { none(f), p = "quillmark-custom", u = "https://api.example.com/v1"; },
         incomplete},
        {"nothing, own endpoint not over http",
         [&](F& f, S&, std::string& p, std::string& u) { none(f), p = "quillmark-custom", u = "ftp://127.0.0.1/v1"; }, incomplete},
        {"nothing, a cloud provider on loopback",
         [&](F& f, S&, std::string&, std::string& u) { none(f), u = "http://127.0.0.1:11434/v1"; }, incomplete},
        {"store fails", [](F&, S&, std::string&, std::string&) {}, unavailable, true},
        {"no store to ask", [](F&, S&, std::string&, std::string&) {}, unavailable, false, true},
        {"store no longer knows it", [](F&, S& s, std::string&, std::string&) { s.reset(); }, unavailable},
        {"another kind", [](F&, S& s, std::string&, std::string&) { s->authority.kind = "oauth"; }, changed},
        {"another identity", [](F&, S& s, std::string&, std::string&) { s->authority.id = "account-2"; }, changed},
        {"another slot", [](F&, S& s, std::string&, std::string&) { s->authority_ref = "vault:kimi"; }, changed},
        {"activated with another handle",
         [](F& f, S&, std::string&, std::string&) { f.activation_handle = core::new_uuid_v4(); }, changed},
        {"activation handle written in capitals",
         [&](F& f, S&, std::string&, std::string&) {
             // Handles are compared without regard to case, since the capitals name the same UUID.
             // The store must still be asked with the lower-case handle, as the check on asked at
             // the end of the loop requires.
             std::string upper = handle;
             // The cast to unsigned char comes first because std::toupper is undefined for
             // negative values other than EOF, which a plain char can hold.
             for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             f.activation_handle = upper;
         },
         ""},
        {"revised since", [](F&, S& s, std::string&, std::string&) { s->revision = 4; }, changed},
        {"activated under another revision", [](F& f, S&, std::string&, std::string&) { f.activation_revision = 2; }, changed},
        {"no longer valid", [](F&, S& s, std::string&, std::string&) { s->ready = false; }, changed},
        {"secret gone", [](F&, S& s, std::string&, std::string&) { s->available = false; }, changed},
        {"expires this instant", [&](F&, S& s, std::string&, std::string&) { s->expires_at = now; }, changed},
        {"expired", [&](F&, S& s, std::string&, std::string&) { s->expires_at = now - std::chrono::hours(1); }, changed},
        {"expires later", [&](F&, S& s, std::string&, std::string&) { s->expires_at = now + std::chrono::seconds(1); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies for each case, so that a change made by one row cannot leak into the next.
        // The braces fill record, activation handle and activation revision in that order.
        F frozen{record, handle, 3};
        S answer = stored;
        std::string provider = "deepseek", base_url;
        c.change(frozen, answer, provider, base_url);
        // Collects the handles the store is asked for, which lets the test tell a refusal made
        // before the lookup from one made after it.
        std::vector<std::string> asked;
        // Stays empty for the "no store to ask" case. The check has to turn that into the
        // unavailable error instead of calling through it.
        aj::CredentialLookup store;
        if (!c.no_store)
            store = [&](std::string_view h) -> std::expected<S, std::string> {
                asked.emplace_back(h);
                // The store's own words must not reach the run's error: a failing store, a missing
                // store and an unknown handle all give the same 401 text.
                if (c.store_fails) return std::unexpected(std::string("database is locked"));
                return answer;
            };
        auto r = check_frozen_credential(frozen, store, provider, base_url, now);
        if (!c.error.empty()) {
            // Must be an ASSERT, because reading error() from a result that holds a value is
            // undefined.
            ASSERT_FALSE(r);
            EXPECT_EQ(reporter_run_error_text(r.error()), c.error);
            // Holds even for the store that failed to answer: that refusal is as final as a
            // changed revision.
            EXPECT_FALSE(is_transient(r.error()));
            // An incomplete authority is refused before the store is asked.
            if (c.error == incomplete) {
                EXPECT_TRUE(asked.empty());
            }
            continue;
        }
        ASSERT_TRUE(r) << r.error().code;
        // A success without a record can only come from the two local endpoint cases. The other
        // successes have a record and go on to the checks on the store's answer.
        if (!frozen.record) {
            EXPECT_FALSE(*r);  // the endpoint takes no credential: nothing asked, nothing leased
            EXPECT_TRUE(asked.empty());
            continue;
        }
        // The result is an optional inside an expected, so both layers are checked before the
        // revision is read.
        ASSERT_TRUE(*r);
        EXPECT_EQ((*r)->revision, answer->revision);
        // One element means one lookup: the store is asked exactly once for a credential that
        // passes.
        EXPECT_EQ(asked, std::vector<std::string>{handle});
    }
}

// Covers check_run_credential, which compares what a run is about to use with the pin. A leased
// credential must match the pinned handle, in either case of letters, and the pinned revision.
// Without a pin even revision 9 runs, and a credential that is not leased passes although a pin
// exists.
TEST(FrozenCredential, TheRunLeasesOnlyThePinnedCredential) {
    const std::string handle = core::new_uuid_v4();
    // Sets the kind explicitly, because the pin is enforced on leased credentials; the
    // default-made one in the table is let through with the same pin.
    auto leased = [](std::string h, int64_t revision) {
        agent_run::RunCredential c;
        c.kind = agent_run::RunCredential::Kind::Leased;
        c.credential_handle = std::move(h);
        c.revision = revision;
        return c;
    };
    std::string upper = handle;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Revision 3 is the pinned one, so the same handle at revision 4 is refused: a matching handle
    // alone is not enough.
    const RunCredentialPin pin{handle, 3};
    const struct {
        const char* name;
        agent_run::RunCredential credential;
        std::optional<RunCredentialPin> pin;
        bool runs;
    } cases[] = {
        {"the pinned one", leased(handle, 3), pin, true},
        {"the pinned one in capitals", leased(upper, 3), pin, true},
        {"another credential", leased(core::new_uuid_v4(), 3), pin, false},
        {"another revision", leased(handle, 4), pin, false},
        {"no handle at all", leased("", 3), pin, false},
        {"the local endpoint's placeholder", agent_run::RunCredential{}, pin, true},
        {"nothing pinned", leased(handle, 9), std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto r = check_run_credential(c.credential, c.pin);
        EXPECT_EQ(r.has_value(), c.runs) << c.name;
        if (!r) {
            // The same code that check_frozen_credential gives for a changed authority, so callers
            // see one reason whichever of the two checks notices it.
            EXPECT_EQ(r.error().code, "frozen_credential_authority_changed") << c.name;
        }
    }
}

// Builds an event of kind Activity, whose details sit in the nested activity item; the helper
// below covers the other kinds, which carry at most a text.
agent_run::PiRunEvent activity(agent_run::ActivityItem::What what, std::string tool = {}) {
    agent_run::PiRunEvent e;
    e.kind = agent_run::PiRunEvent::Kind::Activity;
    e.activity.what = what;
    e.activity.tool = std::move(tool);
    return e;
}
agent_run::PiRunEvent event(agent_run::PiRunEvent::Kind kind, std::string text = {}) {
    agent_run::PiRunEvent e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}

// Every event of a run, in a run's order, with its progress code (none for
// those that are no activity).
std::vector<std::pair<agent_run::PiRunEvent, std::optional<uint8_t>>> run_events() {
    using W = agent_run::ActivityItem::What;
    using K = agent_run::PiRunEvent::Kind;
    // Several events share a code: a tool call gives 9 both when it starts and when it finishes,
    // and a run's start, settling and runtime error all give 0. Usage and tool progress give none,
    // so these 13 events yield 11 codes: 0, 5, 2, 9, 9, 1, 3, 6, 5, 0, 0.
    return {
        {activity(W::RunStarted), 0},
        {activity(W::TurnStarted), 5},
        {event(K::ReasoningDelta, "先看目录"), 2},
        {event(K::Usage), std::nullopt},
        {activity(W::ToolCallStarted, "read_case_doc"), 9},
        {event(K::ToolProgress), std::nullopt},
        {activity(W::ToolCallFinished, "read_case_doc"), 9},
        {event(K::Heartbeat), 1},
        {event(K::TextDelta, "## 一、案件要素"), 3},
        {event(K::QuestionCard), 6},
        {activity(W::TurnEnded), 5},
        {activity(W::RunSettled), 0},
        {activity(W::RuntimeError), 0},
    };
}

ReporterActivityIdentity nobodys_run() {
    // No such job runs: every activity write is guarded away.
    return {core::new_uuid_v4(), core::new_uuid_v4(), core::new_uuid_v4(), core::new_uuid_v4(), core::new_uuid_v4()};
}

// Checks the mapping directly through progress_code first, then sends the same events through a
// real writer and expects the same codes in the same order.
TEST(ReporterSupervisor, EveryActivityIsForwardedInOrderThroughTheBoundedChannel) {
    std::vector<uint8_t> expected;
    for (const auto& [e, code] : run_events()) {
        EXPECT_EQ(progress_code(e), code) << static_cast<int>(e.kind);
        if (code) expected.push_back(*code);
    }
    // The deleter does nothing because the test support owns the shared database; a normal
    // shared_ptr would destroy it when this test ends, under the tests that follow.
    auto shared = std::shared_ptr<const db::V5Database>(&db::testing::shared_business_database(), [](const auto*) {});
    // Room for one code: the writer waits for each to be read, and none is lost.
    auto [tx, rx] = core::make_channel<uint8_t>(1);
    auto events = std::make_shared<agent_run::RunEventChannel>();
    ReporterActivityWriter writer(shared, nobodys_run(), {}, events, {}, {}, tx);
    // All events go in before a single code is read. If sending an event had to wait for the
    // supervisor's one-slot channel, this loop would never end.
    for (auto& [e, code] : run_events()) ASSERT_TRUE(events->send(e, core::CancelToken::never()));
    std::vector<uint8_t> heard;
    // Reads before finish() is called, since the writer cannot pass on 11 codes through one slot
    // until someone makes room.
    while (heard.size() < expected.size()) {
        auto code = rx.recv(core::CancelToken::never());
        ASSERT_TRUE(code);
        heard.push_back(*code);
    }
    writer.finish();
    EXPECT_EQ(heard, expected);
    // The loop above stops at the expected number, so this is what catches a surplus code sent
    // after the last one.
    EXPECT_FALSE(rx.try_recv());
}

TEST(ReporterSupervisor, AWriterWhoseSupervisorLeftStopsAtOnce) {
    auto shared = std::shared_ptr<const db::V5Database>(&db::testing::shared_business_database(), [](const auto*) {});
    auto [tx, rx] = core::make_channel<uint8_t>(1);
    auto events = std::make_shared<agent_run::RunEventChannel>();
    ReporterActivityWriter writer(shared, nobodys_run(), {}, events, {}, {}, tx);
    ASSERT_TRUE(events->send(activity(agent_run::ActivityItem::What::RunStarted), core::CancelToken::never()));
    ASSERT_TRUE(events->send(activity(agent_run::ActivityItem::What::TurnStarted), core::CancelToken::never()));
    // Receiving the first code proves the writer is already forwarding, so the close below hits a
    // writer at work and not one that has yet to start.
    ASSERT_TRUE(rx.recv(core::CancelToken::never()));
    // The supervisor goes away with the writer waiting for room or about
    // to: it stops instead of waiting forever, and the run's own channel
    // still takes events.
    rx.close();
    // Far more events than the supervisor's channel has room for, each of which would give a code.
    // The sends must still succeed, because losing the supervisor must not block the agent's own
    // run.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(events->send(event(agent_run::PiRunEvent::Kind::TextDelta, "字"), core::CancelToken::never()));
    // Returning at all is the main point here: a writer still waiting for room would keep this
    // call from ending.
    writer.finish();
    EXPECT_TRUE(tx.is_closed());
}

// The start is judged before progress, so codes 5 and 9 without 255 report the missing start even
// though they are progress. After 255, codes 0 and 1 do not count as progress, while 2, 6 or 9
// alone is enough.
TEST(ReporterSupervisor, TheRunMustBeSeenStartingAndMakingProgress) {
    const struct {
        const char* name;
        std::vector<uint8_t> codes;
        std::optional<std::string> failure;
    } cases[] = {
        {"nothing heard", {}, "Reporter 运行没有发出启动信号"},
        {"progress without the start", {5, 9}, "Reporter 运行没有发出启动信号"},
        {"started, then only waiting and heartbeats", {255, 0, 1, 1, 0}, "Reporter 运行结束前没有任何进展"},
        {"started and reasoned", {255, 0, 2, 0}, std::nullopt},
        {"started and read", {255, 9}, std::nullopt},
        {"started and asked for input", {255, 6}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Room for one code only: the sender waits for the reader each time.
        ReporterSupervision supervision(1);
        for (uint8_t code : c.codes) ASSERT_TRUE(supervision.sender().send(code, core::CancelToken::never())) << c.name;
        // finish() reads what is still queued before it gives the record, so the last code counts
        // even if the reader had not reached it when the sends ended.
        EXPECT_EQ(supervision_failure(supervision.finish()), c.failure) << c.name;
    }

    ReporterSupervision open;
    // Ties the two sides together: the code that send_supervisor_start sends must be the one the
    // supervision recognises as the start.
    ASSERT_TRUE(send_supervisor_start(open.sender()));
    EXPECT_TRUE(open.finish().started);
    // A supervisor that is gone: the run does not start.
    ReporterSupervision gone;
    // Closes the channel while the object and its sender live on, so the next send meets a closed
    // channel and has to be refused, not left waiting.
    gone.finish();
    auto refused = send_supervisor_start(gone.sender());
    ASSERT_FALSE(refused);
    EXPECT_EQ(reporter_run_error_text(refused.error()),
              "Reporter supervisor 已关闭（code=case_overview_supervisor_closed status=499）");
    // A default-made sender is refused in the same way, so a run cannot start without a
    // supervisor.
    EXPECT_FALSE(send_supervisor_start(SupervisorSender{}));
}

// The reason code passes through unchanged as the error's code, while the message is chosen by it.
// All three are final errors with status 500.
TEST(ReporterSupervisor, ActivityStartReadsFailWithTheirOwnCodes) {
    const struct {
        const char* code;
        const char* message;
    } cases[] = {
        {"activity_sequence_load_failed", "Reporter 活动序号读取失败"},
        {"activity_step_sequence_load_failed", "Reporter 活动步骤序号读取失败"},
        {"activity_counter_load_failed", "Reporter 活动计数读取失败"},
    };
    for (const auto& c : cases) {
        const ReporterRunError e = activity_load_failure(c.code);
        EXPECT_EQ(e.status, 500);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.message);
        EXPECT_FALSE(is_transient(e));
    }
}

// Follows the order of request_case_overview_receipt: the binding is compared first, then the
// authorization is asked for and compared with the host's, and only then can the answer be that
// there is no receipt.
TEST(ReceiptRequest, OnlyTheHostsOwnBindingIsAnsweredAndRefusalsAreTheManagers) {
    auto shared = std::shared_ptr<const db::V5Database>(&db::testing::shared_business_database(), [](const auto*) {});
    overview_report::FrontDoorHostBinding host;
    host.database = shared;
    host.data_space_id = core::new_uuid_v4();
    host.binding = {core::new_uuid_v4(), core::new_uuid_v4(), std::string(kReporterAssistant), core::new_uuid_v4(), "",
                    "snapshot-1", "deepseek", "deepseek-chat", {"case-source-set:1"}};
    // The only authorization field set here, and therefore what makes the default-made
    // authorization of the "drifted" case differ from the host's.
    host.authorization.analysis_job_id = host.binding.material_job_id;
    int authorized = 0;
    // Empty until the table below fills it, while the callback dereferences it. The callback must
    // therefore not run during the binding checks, which the counter confirms.
    std::optional<overview_report::ReportResult<JobSourceSetAuthorization>> answer;
    host.authorize = [&](db::Connection&, std::string_view, const ReporterRuntimeBinding&) {
        ++authorized;
        return *answer;
    };

    // Any difference in the request's binding is refused before anything is read.
    auto other_run = host.binding, reordered = host.binding;
    other_run.run_id = core::new_uuid_v4();
    reordered.source_set_ids = {"case-source-set:2", "case-source-set:1"};
    // Comes after both copies are taken, so the host ends with sets 1, 2 while reordered holds 2,
    // 1. The ids are the same and the request is still refused, because their order is part of the
    // binding.
    host.binding.source_set_ids.push_back("case-source-set:2");
    for (const auto& request : {other_run, reordered}) {
        auto r = request_case_overview_receipt(host, request);
        ASSERT_FALSE(r);
        EXPECT_EQ(reporter_run_error_text(r.error()),
                  "Reporter receipt request 与构造时 Host binding 不一致（code=case_overview_receipt_binding_mismatch "
                  "status=400）");
    }
    EXPECT_EQ(authorized, 0);

    // Two rows have the callback refuse: a plain refusal becomes model_capability_denied, an
    // invalid state becomes analysis_job_governance_rejected. In "drifted" the callback succeeds,
    // but with an authorization unlike the host's, which is refused as invalid input.
    const struct {
        const char* name;
        overview_report::ReportResult<JobSourceSetAuthorization> authorization;
        std::string error;  // empty: no receipt
    } cases[] = {
        {"capability denied", std::unexpected(overview_report::ReportError::plain("模型不支持工具调用")),
         "模型不支持工具调用（code=model_capability_denied status=409）"},
        {"job gone", std::unexpected(overview_report::ReportError::invalid_state("AnalysisJob 不存在")),
         "AnalysisJob manager 内部状态无效：AnalysisJob 不存在（code=analysis_job_governance_rejected status=409）"},
        {"drifted", JobSourceSetAuthorization{},
         "AnalysisJob manager 输入无效：Reporter receipt authorization 已漂移（code=analysis_job_governance_rejected "
         "status=409）"},
        {"unchanged, nothing written", host.authorization, ""},
    };
    for (const auto& c : cases) {
        answer = c.authorization;
        auto r = request_case_overview_receipt(host, host.binding);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            // Having no receipt is a normal answer: the call succeeds and holds an empty optional.
            EXPECT_FALSE(*r) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(reporter_run_error_text(r.error()), c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace qm::overview_reporter

namespace qm::overview_reporter {
namespace {

// The typed grant a round's run starts under: derived from the prepared
// round for the run's binding, it closes over the authorized catalog only
// while every entry repeats the run, the job, the catalog and the round's
// reference, and only until the round's hour is over.
TEST(ReporterGrant, TheTypedGrantClosesOverTheCatalogUntilTheRoundExpires) {
    const core::SystemTime now{std::chrono::seconds{1'800'000'000}};
    PreparedRound round;
    round.round_id = core::new_uuid_v4();
    round.tool_grant = round_tool_grant(true);
    // The expiry belongs to the round and is carried into the grant unchanged, as the check on
    // issued.expires_at below shows.
    round.expires_at = now + kReporterRoundLifetime;
    const ReporterRuntimeBinding binding{"run-1", "session-1", std::string(kReporterAssistant), "job-1", "", "cap-1",
                                         "deepseek", "deepseek-chat", {"set-1"}};
    JobSourceSetAuthorization authorization;
    authorization.case_id = "case-1";
    authorization.workspace_id = "ws-1";
    authorization.material_root_id = "root-1";
    authorization.source_set_id = "set-1";
    // Has the length of a SHA-256 in hex. The "another manifest" case changes just its first
    // character, so the whole value has to match.
    authorization.catalog_manifest_sha256 = std::string(64, 'a');
    const ReporterExecutionGrant issued = reporter_execution_grant(round, binding, authorization);
    ASSERT_EQ(issued.entries.size(), 6u);
    // Pins the position as well as the tool, and the index must exist for the "exact entry without
    // its flag" case, which changes entry 5.
    EXPECT_EQ(issued.entries[5].tool, "read_case_overview_change_set");
    // Written as 3600 seconds instead of the constant, so a different round lifetime fails here
    // and not only in the boundary cases.
    EXPECT_EQ(issued.expires_at, now + std::chrono::seconds(3600));

    // All refusals share this one text, which does not say what failed to match; the case name in
    // the failure message does.
    const std::string refused = "Reporter typed ExecutionGrant 与 JobSourceSet 不闭合";
    struct Case {
        const char* name;
        std::function<void(ReporterExecutionGrant&, std::string& reference, core::SystemTime& at)> change;
        bool closes;
    };
    // The altered entries are spread over indexes 0 to 5, so a check that looked only at the first
    // would fail the test. The end of the hour is exclusive: 3599 seconds still closes, 3600 does
    // not. An empty grant has to be refused explicitly, because a loop over no entries would find
    // nothing wrong.
    const std::vector<Case> cases = {
        {"as issued", [](auto&, auto&, auto&) {}, true},
        {"a second before the hour is over", [&](auto&, auto&, auto& at) { at = now + std::chrono::seconds(3599); }, true},
        {"the hour is over", [&](auto&, auto&, auto& at) { at = now + std::chrono::seconds(3600); }, false},
        {"another run", [](auto& g, auto&, auto&) { g.run_id = "run-2"; }, false},
        {"another capability snapshot", [](auto& g, auto&, auto&) { g.capability_snapshot_id = "cap-2"; }, false},
        {"an entry of another run", [](auto& g, auto&, auto&) { g.entries[2].run_id = "run-2"; }, false},
        {"an entry of another job", [](auto& g, auto&, auto&) { g.entries[0].material_job_id = "job-2"; }, false},
        {"an entry of another workspace", [](auto& g, auto&, auto&) { g.entries[1].workspace_id = "ws-2"; }, false},
        {"an entry of another catalog", [](auto& g, auto&, auto&) { g.entries[3].source_set_id = "set-2"; }, false},
        {"an entry of another manifest", [](auto& g, auto&, auto&) { g.entries[4].catalog_manifest_sha256[0] = 'b'; }, false},
        {"a scoped entry", [](auto& g, auto&, auto&) { g.entries[0].kind = ReporterGrantEntry::Kind::Scoped; }, false},
        {"an exact entry without its flag", [](auto& g, auto&, auto&) { g.entries[5].exact = false; }, false},
        {"another reference", [](auto&, auto& r, auto&) { r = core::new_uuid_v4(); }, false},
        {"no entries", [](auto& g, auto&, auto&) { g.entries.clear(); }, false},
        {"a blank reference everywhere",
         [](auto& g, auto& r, auto&) {
             // Reference and entries agree on the blank, so comparing them finds no difference;
             // the refusal needs a check of its own that the reference is not blank.
             r = " ";
             for (auto& e : g.entries) e.reference = " ";
         },
         false},
    };
    for (const auto& c : cases) {
        // Only the grant, the reference and the time vary. The binding and the authorization are
        // shared by all cases and stay as they were when the grant was issued.
        ReporterExecutionGrant grant = issued;
        std::string reference = round.round_id;
        core::SystemTime at = now;
        c.change(grant, reference, at);
        auto r = check_reporter_execution_grant(grant, binding, authorization, reference, at);
        EXPECT_EQ(r.has_value(), c.closes) << c.name;
        if (!r) {
            EXPECT_EQ(r.error(), refused) << c.name;
        }
    }
}

}  // namespace
}  // namespace qm::overview_reporter
