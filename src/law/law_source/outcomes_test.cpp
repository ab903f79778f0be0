/*
 * Checks what is remembered of a service after its requests succeed or fail: the cool-down, the
 * reuse of a handshake and the counting of a batch. Outcomes are fed in through the note functions
 * and the effect is read back through the state functions, with no network involved. Times are
 * passed in as offsets from one instant, so 120 seconds are tested without waiting. The tables are
 * shared by the whole process, and each test keeps apart from the others by using addresses of its
 * own.
 */
#include "law/law_source/outcomes.h"

#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"

namespace qm::law_source {
namespace {

using namespace std::chrono_literals;

// The code decides how the failure is treated; the message plays no part in these tests.
LawDbError unreachable() { return LawDbError::coded("unreachable", "NAS 法条服务连不上：无法建立连接（x）"); }
LawDbError coded(const char* code) { return LawDbError::coded(code, "m"); }

// The random part makes the address a key no other test has used, so its entry starts out absent.
std::string fresh_address() { return "http://10.0.0.1:" + core::new_uuid_v4(); }

// The log may already hold such lines from elsewhere, so callers compare the count before and
// after.
std::size_t count_lines(std::string_view needle) {
    std::size_t n = 0;
    for (const auto& line : base::recent_log_lines()) n += line.find(needle) != std::string::npos;
    return n;
}

// Built without connecting and without a token source, as only its storage in the cache matters.
NasLawClient some_client(const std::string& address) {
    auto parsed = parse_nas_address("http://10.0.0.1:8080");
    auto client = build_nas_law_client(*parsed, kLawSourceClientOptions, nullptr);
    EXPECT_TRUE(client.has_value());
    client->address.base_url = address;
    return *client;
}

TEST(NasOutcomes, TheThirdUnreachableFailureSinceASuccessStartsTheCooldown) {
    const auto a = fresh_address();
    // The count runs 1, 2, then 0 at the success, then 1, 2. Without the clearing, the last two
    // would have been the third and fourth failure.
    note_law_source_outcome(a, unreachable());
    note_law_source_outcome(a, unreachable());
    note_law_source_outcome(a, std::expected<int, LawDbError>(1));
    note_law_source_outcome(a, unreachable());
    note_law_source_outcome(a, unreachable());
    EXPECT_EQ(nas_failure_state(a)->failures, 2u);
    EXPECT_FALSE(nas_cooldown_remaining(a).has_value());

    // Other failures neither count nor clear.
    note_law_source_outcome(a, coded("timeout"));
    note_law_source_outcome(a, coded("bad_response"));
    note_law_source_outcome(a, LawDbError::invalid_input("x"));
    EXPECT_EQ(nas_failure_state(a)->failures, 2u);

    const auto at = std::chrono::steady_clock::now();
    // The third failure, at a known instant, so the cool-down ends at exactly `at` + 120 s.
    record_nas_unreachable(a, at);
    // 119.999 s are left here, 119.3 s on the next line and 0.2 s on the one after; each is cut to
    // whole seconds and raised by one.
    EXPECT_EQ(nas_cooldown_remaining(a, at + 1ms), 120u);
    EXPECT_EQ(nas_cooldown_remaining(a, at + 700ms), 120u);
    EXPECT_EQ(nas_cooldown_remaining(a, at + 119s + 800ms), 1u);
    EXPECT_EQ(nas_cooldown_error(120).message(), "NAS 法条服务暂不可用（约 120 秒后重试）");
    EXPECT_EQ(nas_cooldown_error(120).code, "unreachable");

    // Once it has passed the count stays: the next failure cools again at once.
    EXPECT_FALSE(nas_cooldown_remaining(a, at + 120s).has_value());
    EXPECT_EQ(nas_failure_state(a)->failures, 3u);
    const auto later = at + 130s;
    // The fourth failure in the count, so the cool-down now ends at `at` + 250 s.
    record_nas_unreachable(a, later);
    EXPECT_EQ(nas_cooldown_remaining(a, later + 1ms), 120u);

    // A success ends a running cool-down at once and zeroes the count, although `later` is well
    // before its end.
    note_law_source_outcome(a, std::expected<int, LawDbError>(1));
    EXPECT_FALSE(nas_cooldown_remaining(a, later).has_value());
    EXPECT_EQ(nas_failure_state(a)->failures, 0u);
}

TEST(NasOutcomes, FailuresThatDropTheHandshakeAreThoseThatShowItNoLongerHolds) {
    const auto now = std::chrono::steady_clock::now();
    // Each code gets an address of its own, so a handshake dropped for one cannot hide a failure
    // for the next.
    for (const char* code : {"unreachable", "corpus_changed", "protocol_mismatch", "unauthorized", "banned"}) {
        const auto a = fresh_address();
        cache_nas_handshake(a, some_client(a), now);
        note_law_source_outcome(a, coded(code));
        EXPECT_FALSE(cached_nas_handshake(a, now).has_value()) << code;
    }
    // After these the handshake is still handed out, so the next request can reuse it.
    for (const char* code : {"timeout", "busy", "bad_response", "too_many_concurrent"}) {
        const auto a = fresh_address();
        cache_nas_handshake(a, some_client(a), now);
        note_law_source_outcome(a, coded(code));
        EXPECT_TRUE(cached_nas_handshake(a, now).has_value()) << code;
    }
    // Unauthorised drops the handshake but is not counted.
    const auto a = fresh_address();
    note_law_source_outcome(a, coded("unauthorized"));
    // No entry at all, not an entry with 0: nothing was ever counted for this address.
    EXPECT_FALSE(nas_failure_state(a).has_value());
}

TEST(NasOutcomes, AHandshakeIsReusedForUnderSixtySeconds) {
    const auto a = fresh_address();
    const auto at = std::chrono::steady_clock::now();
    cache_nas_handshake(a, some_client(a), at);
    EXPECT_TRUE(cached_nas_handshake(a, at - 5s).has_value());  // stored "after now": age 0
    EXPECT_TRUE(cached_nas_handshake(a, at + 59s + 900ms).has_value());
    // The limit itself is already too old, and this read also erases the entry. That is why the
    // next line finds nothing even for the instant of storing.
    EXPECT_FALSE(cached_nas_handshake(a, at + 60s).has_value());
    EXPECT_FALSE(cached_nas_handshake(a, at).has_value());  // removed

    cache_nas_handshake(a, some_client(a), at);
    clear_nas_handshake_cache();
    EXPECT_FALSE(cached_nas_handshake(a, at).has_value());
}

TEST(NasOutcomes, ABatchCountsOnceAndAnySuccessClears) {
    const auto a = fresh_address();
    const auto before = count_lines("[law-source] nas request batch failed: unreachable");
    std::vector<std::expected<int, LawDbError>> two_down{std::unexpected(unreachable()), std::unexpected(unreachable())};
    note_law_source_batch_outcome(a, two_down);
    EXPECT_EQ(nas_failure_state(a)->failures, 1u);
    EXPECT_EQ(count_lines("[law-source] nas request batch failed: unreachable"), before + 1);

    // The success sits between two failures, so neither the first nor the last outcome alone
    // decides.
    std::vector<std::expected<int, LawDbError>> one_up{std::unexpected(unreachable()), 1, std::unexpected(unreachable())};
    note_law_source_batch_outcome(a, one_up);
    EXPECT_EQ(nas_failure_state(a)->failures, 0u);

    // An empty batch has neither a success nor a failure, so it changes nothing.
    note_law_source_batch_outcome(a, std::vector<std::expected<int, LawDbError>>{});
    EXPECT_EQ(nas_failure_state(a)->failures, 0u);

    // Empties the table for every address, so the state is now absent where a success had left it
    // at 0.
    clear_all_nas_failures();
    EXPECT_FALSE(nas_failure_state(a).has_value());
}

}  // namespace
}  // namespace qm::law_source
