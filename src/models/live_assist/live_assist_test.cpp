/*
 * Checks the live model calls, the slow-job store, the slow-line loop and the UUID text rule. The
 * call tests store a key, script the fake's next answer, make the call and look at the result and
 * the recorded request. The job tests write rows straight into the fixture's database, put them
 * through recovery, claim or settlement, and compare the columns that come out. The loop test uses
 * no database: its callbacks note their runs in a list that the test thread waits on.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "foundation/core/ids.h"
#include "models/live_assist/fast_call.h"
#include "models/live_assist/slow_jobs.h"
#include "models/llm_gateway/gateway_test_support.h"

namespace qm::live_assist {
namespace {

using llm_gateway::testing::GatewayTest;
using qm::testing::FakeAnswer;
namespace gw = llm_gateway;

// ---------------------------------------------------------------- thinking check

TEST(CompletionThinkingCheck, OutcomesAndNumbers) {
    struct Case {
        int request;
        bool registered;
        std::optional<std::uint64_t> tokens;
        std::optional<std::string> reasoning;
        int outcome;
        std::uint64_t tokens_out;
        std::size_t chars_out;
    };
    // Requests 0 and 3 give outcome 0 here; for 1 and 2, reasoning tokens or visible reasoning
    // text turn outcome 1 into 2. Unregistered rows give 3 with reasoning and 0 without.
    // Characters are counted after trimming and not as bytes: " 想一想 " gives 3, though the text
    // itself takes nine bytes in UTF-8.
    const Case cases[] = {
        {0, true, 5, "想", 0, 0, 0},           // not asked
        {3, true, std::nullopt, std::nullopt, 0, 0, 0},
        {1, true, std::nullopt, std::nullopt, 1, 0, 0},
        {2, true, 0, " \n", 1, 0, 0},          // zero tokens and blank text are no reasoning
        {1, true, 7, std::nullopt, 2, 7, 0},
        {1, true, std::nullopt, " 想一想 ", 2, 0, 3},
        {1, false, 4, "想", 3, 4, 1},
        {1, false, std::nullopt, std::nullopt, 0, 0, 0},
    };
    for (const auto& c : cases) {
        gw::ChatCompletionReply reply;
        reply.usage.reasoning_tokens = c.tokens;
        reply.reasoning = c.reasoning;
        const auto got = gw::classify_completion_content(c.request, c.registered, reply);
        EXPECT_EQ(got.outcome, c.outcome) << c.request << c.registered;
        EXPECT_EQ(got.reasoning_tokens, c.tokens_out);
        EXPECT_EQ(got.reasoning_chars, c.chars_out);
    }
}

// ---------------------------------------------------------------- fast calls

class LiveCallTest : public GatewayTest {
protected:
    gw::LlmProviderProfile profile() { return gw::default_deepseek_profile(fake_bases()); }
    std::vector<gw::ChatMessage> messages() { return {gw::chat_system_message("系统"), gw::chat_user_message("{}")}; }
};

TEST_F(LiveCallTest, StreamedCallAnswersTrimmedContentWithThinkingOff) {
    store_model_key("deepseek", "sk-live");
    // White space stands before the first chunk and after the second, so the answer matches only
    // if the chunks are joined and trimmed at both ends.
    fake.script(FakeAnswer::say({"  {\"a\":", "1}\n"}));
    LiveStreamOptions options;
    options.first_content_deadline = std::chrono::seconds(3);
    auto answer = call_live_stream_model(profile(), messages(), options);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "{\"a\":1}");
    const auto body = fake.requests().at(0).body;
    EXPECT_EQ(body["max_tokens"], 1200);
    EXPECT_EQ(body["response_format"]["type"], "json_object");
    EXPECT_EQ(body["thinking"]["type"], "disabled");
    EXPECT_EQ(body["stream"], true);
}

TEST_F(LiveCallTest, ABoundProfileUsesTheHeldBrokerAndDatabase) {
    store_model_key("deepseek", "sk-live");
    // Nothing may be opened for the profile: only what it was bound to works.
    gw::set_default_gateway_access_opener([]() -> std::expected<gw::GatewayAccessContext, std::string> {
        return std::unexpected(std::string("not to be opened"));
    });
    // This profile is unbound and its opener fails, so no client can be prepared. Nothing is sent,
    // which is why the bound call's request is found at index 0 below.
    EXPECT_EQ(call_live_stream_model(profile(), messages()).error(), LiveCallError::Unavailable);
    gw::LlmProviderProfile bound = profile();
    bind_live_profile(bound, &*broker, &database(), std::string(llm_gateway::testing::kDataSpace));
    fake.script(FakeAnswer::say({"{}"}));
    ASSERT_TRUE(call_live_stream_model(bound, messages()));
    EXPECT_EQ(fake.requests().at(0).authorization, "Bearer sk-live");
    // Bound to another data space, the activation of this one does not count.
    gw::LlmProviderProfile elsewhere = profile();
    bind_live_profile(elsewhere, &*broker, &database(), core::new_uuid_v4());
    EXPECT_EQ(call_live_stream_model(elsewhere, messages()).error(), LiveCallError::Unavailable);
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(LiveCallTest, FailuresOfBothCalls) {
    // No credential: nothing is sent.
    EXPECT_EQ(call_live_stream_model(profile(), messages()).error(), LiveCallError::Unavailable);
    EXPECT_EQ(call_live_completion_model(profile(), messages()).error(), LiveCallError::Unavailable);
    EXPECT_TRUE(fake.requests().empty());

    store_model_key("deepseek", "sk-live");
    // The content `{}` alone would be a good answer; the added reasoning is what makes it a
    // `Protocol` error. The plain completion below gets the same answer.
    FakeAnswer reasoned = FakeAnswer::say({"{}"});
    reasoned.reasoning = {"先想一下"};
    fake.script(reasoned);
    LiveStreamOptions tagged;
    tagged.log_tag = "[hearing]";
    EXPECT_EQ(call_live_stream_model(profile(), messages(), tagged).error(), LiveCallError::Protocol);
    // A rejected key counts as `Protocol` and not as `Unavailable`, because the client could be
    // prepared and the request went out.
    fake.script(FakeAnswer::error(401, "invalid_api_key"));
    EXPECT_EQ(call_live_stream_model(profile(), messages()).error(), LiveCallError::Protocol);

    fake.script(reasoned);
    LiveCompletionOptions plain;
    plain.call.refresh_box_profile = false;
    plain.call.sleep = [](std::chrono::milliseconds) {};
    EXPECT_EQ(call_live_completion_model(profile(), messages(), plain).error(), LiveCallError::Protocol);
    fake.script(FakeAnswer::say({"# 纪要\n正文"}));
    auto minutes = call_live_completion_model(profile(), messages(), plain);
    ASSERT_TRUE(minutes);
    EXPECT_EQ(*minutes, "# 纪要\n正文");
    EXPECT_EQ(fake.requests().back().body["max_tokens"], 4000);
}

// ---------------------------------------------------------------- slow-line jobs

const SlowJobTable& consultation_table() {
    // In order: table, owner column, input columns, run columns, and columns emptied on closing.
    // An input column needs a twin such as `queued_trigger`, and the twin of `input_signature` is
    // what marks a parked request.
    static const SlowJobTable t{"consultation_slow_line_jobs", "consultation_id",
                                {"trigger", "input_signature", "frozen_relationship"},
                                {"run_id", "session_id", "conversation_id"}, {}};
    return t;
}
const SlowJobTable& hearing_table() {
    // `not_before` stands in the last list, so closing a job sets it to NULL, while recovery and
    // promotion leave it as it is.
    static const SlowJobTable t{"hearing_slow_jobs", "case_id", {"payload_json", "input_signature"},
                                {"run_id", "runtime_session_id", "conversation_id"}, {"not_before"}};
    return t;
}

std::string sig(char c) { return std::string(64, c); }

class SlowJobTest : public GatewayTest {
protected:
    // The tests fill this by position, so the order of the fields matters: `{"running", "w-old",
    // sig('b'), 1}` is a running job of `w-old` with a parked request and one recovery behind it.
    struct Job {
        std::string state = "queued";
        std::optional<std::string> worker;
        std::optional<std::string> parked_signature;
        std::int64_t recovery = 0;
        std::string updated_at = "2026-01-01T00:00:00+00:00";
    };
    // A consultation job row, written past the foreign keys (no case row).
    std::string job(const Job& j) {
        const std::string id = core::new_uuid_v4();
        const auto q = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("NULL"); };
        // Attempts start at 2, tool calls at 3, and the run columns are filled, so a step that
        // raises, resets or clears them shows in the row. A parked signature also brings the
        // parked trigger `manual_deep` and relationship `租赁`, which differ from the job's own
        // `fast_ready` and `借贷` and so tell which request it ended up with.
        db::testing::exec_unguarded(
            database(), "",
            "INSERT INTO consultation_slow_line_jobs (id, data_space_id, consultation_id, state, \"trigger\", "
            "input_signature, frozen_relationship, queued_trigger, queued_input_signature, queued_frozen_relationship, "
            "run_id, session_id, conversation_id, active_worker_id, attempt_count, recovery_count, tool_call_count, "
            "created_at, updated_at, started_at) VALUES ('" + id + "', '" + std::string(llm_gateway::testing::kDataSpace) +
                "', '" + core::new_uuid_v4() + "', '" + j.state + "', 'fast_ready', '" + sig('a') +
                "', '借贷', " + (j.parked_signature ? std::string("'manual_deep'") : "NULL") + ", " +
                q(j.parked_signature) + ", " + (j.parked_signature ? std::string("'租赁'") : "NULL") +
                ", 'run-1', 'sess-1', 'conv-1', " + q(j.worker) + ", 2, " + std::to_string(j.recovery) + ", 3, '" +
                j.updated_at + "', '" + j.updated_at + "', " + (j.worker ? std::string("'x'") : "NULL") + ")");
        return id;
    }
    // Reads one SQL expression of a row as text, with `<null>` for NULL. Joining with `||` gives
    // NULL as soon as one part is NULL, so a joined expression reads `<null>` if at least one of
    // its columns is NULL.
    std::string col(const std::string& id, const std::string& expr) {
        auto conn = database().acquire();
        auto st = conn.value()->prepare_uncached("SELECT COALESCE(" + expr +
                                                 ", '<null>') FROM consultation_slow_line_jobs WHERE id = '" + id + "'");
        EXPECT_TRUE(st && st->step().value_or(false));
        return st ? st->column_text(0) : "";
    }
};

// One row for each branch of the recovery statement, plus a finished job that it must not touch. A
// parked request outranks the recovery count: `parked` was recovered once before, yet it is queued
// again with its count back at 0.
TEST_F(SlowJobTest, RecoveryRepairsEveryRunningJobByItsRow) {
    const std::string parked = job({"running", "w-old", sig('b'), 1});
    const std::string first = job({"running", "w-old", std::nullopt, 0});
    const std::string second = job({"running", "w-old", std::nullopt, 1});
    const std::string idle = job({"succeeded", std::nullopt, std::nullopt, 0});
    auto owners = recover_interrupted_slow_jobs(database().pool(), consultation_table(), "2026-02-02T00:00:00+00:00");
    ASSERT_TRUE(owners);
    EXPECT_EQ(owners->size(), 3u);
    struct Want {
        std::string id, state, trigger, signature, frozen, recovery, error, finished;
    };
    // `first` had count 0 and gets one more try, now with count 1. `second` stood at 1 and fails,
    // with the time passed in as its `finished_at`. Both get an error code, so a queued job can
    // carry one until a claim clears it.
    const Want wants[] = {
        {parked, "queued", "manual_deep", sig('b'), "租赁", "0", "<null>", "<null>"},
        {first, "queued", "fast_ready", sig('a'), "借贷", "1", "worker_restart_interrupted", "<null>"},
        {second, "failed", "fast_ready", sig('a'), "借贷", "1", "worker_restart_retry_exhausted",
         "2026-02-02T00:00:00+00:00"},
        {idle, "succeeded", "fast_ready", sig('a'), "借贷", "0", "<null>", "<null>"},
    };
    for (const auto& w : wants) {
        EXPECT_EQ(col(w.id, "state"), w.state);
        EXPECT_EQ(col(w.id, "\"trigger\""), w.trigger);
        EXPECT_EQ(col(w.id, "input_signature"), w.signature);
        EXPECT_EQ(col(w.id, "frozen_relationship"), w.frozen);
        EXPECT_EQ(col(w.id, "recovery_count"), w.recovery);
        EXPECT_EQ(col(w.id, "error_code"), w.error);
        EXPECT_EQ(col(w.id, "finished_at"), w.finished);
        if (w.id == idle) continue;
        EXPECT_EQ(col(w.id, "queued_input_signature"), "<null>");
        EXPECT_EQ(col(w.id, "run_id || session_id || conversation_id || active_worker_id || started_at"), "<null>");
        // Recovery leaves both counters alone; attempts rise at the next claim.
        EXPECT_EQ(col(w.id, "attempt_count || '/' || tool_call_count"), "2/3");
    }
    // A second pass finds nothing running.
    auto again = recover_interrupted_slow_jobs(database().pool(), consultation_table(), "2026-02-03T00:00:00+00:00");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
}

TEST_F(SlowJobTest, ClaimTakesThePickedQueuedJobOnce) {
    const std::string id = job({});
    // Names the same row whatever its state, so the second claim gets past the picker and is
    // stopped by the state condition of the UPDATE.
    const auto pick = [&](db::Connection&, std::string_view) -> SlowJobResult<std::optional<std::string>> {
        return std::optional<std::string>(id);
    };
    auto claimed = claim_next_slow_job(database().pool(), consultation_table(), " worker-1 ", pick);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->value_or(""), id);
    EXPECT_EQ(col(id, "state || '/' || active_worker_id || '/' || attempt_count"), "running/worker-1/3");
    EXPECT_EQ(col(id, "finished_at"), "<null>");
    // The same row again is no longer queued.
    auto twice = claim_next_slow_job(database().pool(), consultation_table(), "worker-1", pick);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind, SlowJobStoreError::Kind::StateChanged);
    // Refused before the picker is asked: blank after trimming, 129 characters where 128 is the
    // limit, and a line break in the middle, which trimming cannot remove.
    for (std::string bad : {std::string("  "), std::string(129, 'w'), std::string("w\n1")}) {
        auto refused = claim_next_slow_job(database().pool(), consultation_table(), bad, pick);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, SlowJobStoreError::Kind::InvalidInput);
    }
    const auto none = [](db::Connection&, std::string_view) -> SlowJobResult<std::optional<std::string>> {
        return std::optional<std::string>();
    };
    // An empty pick is a success without a value, so a caller can tell an idle queue from a
    // failure.
    auto empty = claim_next_slow_job(database().pool(), consultation_table(), "worker-1", none);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());
}

TEST_F(SlowJobTest, SettlementClosesOrPromotesTheParkedRequest) {
    const std::string plain = job({"running", "w1"});
    // Not succeeded, the error code, 0 tool calls, no run values. Without run values the UPDATE
    // does not mention the run columns at all.
    SlowJobClose failed{false, "evidence_required", 0, std::nullopt};
    auto closed = settle_slow_job(database().pool(), consultation_table(), plain, "w1", failed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, SlowJobSettled::Closed);
    EXPECT_EQ(col(plain, "state || '/' || error_code || '/' || tool_call_count"), "failed/evidence_required/0");
    EXPECT_EQ(col(plain, "run_id"), "run-1");  // what the run recorded stays
    EXPECT_NE(col(plain, "finished_at"), "<null>");

    const std::string done = job({"running", "w1"});
    // Run values go by position with the table's run columns: `run-9` to `run_id`, `sess-9` to
    // `session_id`, and the empty third writes NULL over `conv-1`.
    SlowJobClose ok{true, std::nullopt, 5, std::vector<std::optional<std::string>>{"run-9", "sess-9", std::nullopt}};
    ASSERT_TRUE(settle_slow_job(database().pool(), consultation_table(), done, "w1", ok));
    EXPECT_EQ(col(done, "state || '/' || tool_call_count || '/' || run_id || '/' || session_id"),
              "succeeded/5/run-9/sess-9");
    EXPECT_EQ(col(done, "conversation_id || active_worker_id || error_code"), "<null>");

    const std::string parked = job({"running", "w1", sig('c'), 1});
    // The close reports a failure, but with a request parked the job is queued again for that
    // request, and neither the failure nor its code is written.
    auto promoted = settle_slow_job(database().pool(), consultation_table(), parked, "w1", failed);
    ASSERT_TRUE(promoted);
    EXPECT_EQ(*promoted, SlowJobSettled::Promoted);
    EXPECT_EQ(col(parked, "state || '/' || \"trigger\" || '/' || input_signature || '/' || frozen_relationship"),
              "queued/manual_deep/" + sig('c') + "/租赁");
    // Recovery and tool counts start again at 0 for the new request, while attempts stay at 2
    // because they rise with claims.
    EXPECT_EQ(col(parked, "recovery_count || '/' || tool_call_count || '/' || attempt_count"), "0/0/2");
    EXPECT_EQ(col(parked, "queued_trigger || run_id || error_code || started_at || finished_at"), "<null>");

    // Another worker's job, or a malformed code, is refused and left alone.
    const std::string foreign = job({"running", "w2"});
    auto stale = settle_slow_job(database().pool(), consultation_table(), foreign, "w1", failed);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, SlowJobStoreError::Kind::StateChanged);
    SlowJobClose bad{false, "Bad-Code", 0, std::nullopt};
    // The worker is the right one this time, so the refusal comes from the code alone: capitals
    // and the hyphen are outside its form.
    EXPECT_EQ(settle_slow_job(database().pool(), consultation_table(), foreign, "w2", bad).error().kind,
              SlowJobStoreError::Kind::InvalidInput);
    EXPECT_EQ(col(foreign, "state"), "running");
}

TEST_F(SlowJobTest, TheHearingTableFitsTheSameKit) {
    const std::string id = core::new_uuid_v4();
    // A running job with both a parked payload and a delay: recovery must replace the input
    // columns and still keep `not_before`.
    db::testing::exec_unguarded(
        database(), "",
        "INSERT INTO hearing_slow_jobs (id, data_space_id, case_id, slot_key, kind, state, payload_json, "
        "queued_payload_json, input_signature, queued_input_signature, runtime_session_id, active_worker_id, "
        "recovery_count, not_before, created_at, updated_at) VALUES ('" + id + "', '" +
            std::string(llm_gateway::testing::kDataSpace) + "', 'case-1', 'case', 'prep_pack', 'running', '{}', "
            "'{\"b\":1}', '" + sig('a') + "', '" + sig('b') + "', 'rs', 'w', 0, '2026-01-01T00:00:45+00:00', 'x', 'x')");
    auto owners = recover_interrupted_slow_jobs(database().pool(), hearing_table(), "2026-02-02T00:00:00+00:00");
    ASSERT_TRUE(owners);
    EXPECT_EQ(*owners, std::vector<std::string>{"case-1"});
    auto conn = database().acquire();
    auto st = conn.value()->prepare_uncached(
        "SELECT state, payload_json, input_signature, runtime_session_id IS NULL, not_before FROM hearing_slow_jobs");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->column_text(0), "queued");
    EXPECT_EQ(st->column_text(1), "{\"b\":1}");
    EXPECT_EQ(st->column_text(2), sig('b'));
    EXPECT_EQ(st->column_int64(3), 1);
    EXPECT_EQ(st->column_text(4), "2026-01-01T00:00:45+00:00");  // a parked debate card keeps its delay
}

TEST(SlowJobCodes, SettlementCodeForm) {
    EXPECT_EQ(slow_job_settlement_code("stale_job"), "stale_job");
    // Empty, a capital, a hyphen, and one character over the limit of 64. Replacing such a code
    // matters because settlement refuses a malformed one, which would leave the job running.
    for (std::string bad : {std::string(""), std::string("Stale"), std::string("a-b"), std::string(65, 'a')})
        EXPECT_EQ(slow_job_settlement_code(bad), "execution_failed") << bad;
    EXPECT_EQ(slow_job_settlement_code(std::string(64, 'a')), std::string(64, 'a'));
    EXPECT_TRUE(new_slow_job_worker_id("consultation-slow:").starts_with("consultation-slow:"));
}

TEST(SlowLineLoopTest, RecoversFirstThenDrainsAndWaitsForAWakeUp) {
    // Declared before the loop and so destroyed after it. The callbacks use these variables until
    // the loop's destructor has joined its thread, also when an ASSERT leaves the test early.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;
    int queued = 2;
    auto note = [&](std::string what) {
        std::lock_guard g(mu);
        seen.push_back(std::move(what));
        cv.notify_all();
    };
    SlowLineLoop loop(
        "slow-test", [&] { note("recover"); },
        [&] {
            // Locks here instead of calling `note`, because `mu` guards `queued` as well and
            // `note` would lock the same `std::mutex` a second time on this thread, which is not
            // allowed.
            std::lock_guard g(mu);
            seen.push_back("cycle");
            cv.notify_all();
            if (queued == 0) return false;
            --queued;
            return true;
        },
        std::chrono::hours(1));
    auto wait_for = [&](std::size_t n) {
        // Waits at most 30 seconds, far less than the loop's idle wait of an hour, so a fifth
        // entry in that time comes from `wake()` and not from the timeout.
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(30), [&] { return seen.size() >= n; });
    };
    loop.start();
    // Two handled jobs back to back, then one empty cycle before the wait.
    ASSERT_TRUE(wait_for(4));
    {
        std::lock_guard g(mu);
        EXPECT_EQ(seen, (std::vector<std::string>{"recover", "cycle", "cycle", "cycle"}));
        queued = 0;
    }
    loop.wake();
    ASSERT_TRUE(wait_for(5));
    loop.stop();
}

}  // namespace
}  // namespace qm::live_assist

#include "models/live_assist/text_rules.h"

namespace qm::live_assist {
namespace {

// Accepted are the hyphenated form in either case, 32 bare hex digits, and the hyphenated form in
// braces or after `urn:uuid:`. Nothing is trimmed: a space before or inside the text, or an
// ideographic space after it, makes it fail.
TEST(UuidText, FormsAndSurroundings) {
    const std::pair<std::string, bool> cases[] = {
        {"6a0c2f6e-0000-4000-8000-00000000d5a1", true},
        {"6A0C2F6E-0000-4000-8000-00000000D5A1", true},
        {"6a0c2f6e000040008000 00000000d5a1", false},
        {"6a0c2f6e0000400080000000000 0d5a1", false},
        {"6a0c2f6e00004000800000000000d5a1", true},
        {"{6a0c2f6e-0000-4000-8000-00000000d5a1}", true},
        {"urn:uuid:6a0c2f6e-0000-4000-8000-00000000d5a1", true},
        {" 6a0c2f6e-0000-4000-8000-00000000d5a1", false},
        {"6a0c2f6e-0000-4000-8000-00000000d5a1\u3000", false},
        {"", false},
        {"not-a-uuid", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(is_uuid_text(text), want) << text;
}

}  // namespace
}  // namespace qm::live_assist
