/*
 * Checks when a lease gives up its secret, when it refuses, and what state it is left in. The
 * fixture issues leases and consumes them against one manual clock, so expiry is tested without
 * waiting. Most tests issue a lease, alter the time or the presented binding, and then examine
 * both the result and the lease. The last two cover the wiping buffer and the extraction of text
 * from a payload on their own.
 */
#include "foundation/credentials/secret_lease.h"

#include <gtest/gtest.h>

namespace qm::credentials {
namespace {

using namespace std::chrono_literals;

class SecretLeaseTest : public ::testing::Test {
protected:
    // Leaves run_id absent, so presenting any run id is a mismatch, and leaves the deadline alone
    // because issuing sets it.
    SecretLeaseBinding binding() const {
        SecretLeaseBinding b;
        b.provider_or_connector_id = "research.exa";
        b.handle = "0f8fad5b-d9cb-469f-a165-70867728950e";
        b.revision = 2;
        b.invocation_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
        b.consumer = LeaseConsumer::connector;
        return b;
    }
    // SecretBytes copies the characters, so the view need not outlive the call.
    IssuedSecretLease issue(std::string_view secret = "sk-test-secret") {
        return issue_secret_lease(binding(),
                                  SecretBytes(std::span<const std::uint8_t>(
                                      reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size())),
                                  kDefaultLeaseLifetime, clock);
    }
    // Returns an owned string: the span points into the lease, which is wiped as soon as the
    // callback has returned.
    static std::string as_text(std::span<const std::uint8_t> b) {
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }
    // Must be passed to each issue and consume call; the default argument is the system clock,
    // whose steady time has nothing to do with this one. GoogleTest builds a new fixture for each
    // test, so no time carries over.
    core::ManualClock clock;
};

TEST_F(SecretLeaseTest, ConsumedOnceBeforeTheDeadline) {
    auto issued = issue();
    // 100 ms short of the 30 s lifetime.
    clock.advance(29'900ms);
    auto first = consume_secret_lease(issued.lease, issued.binding, as_text, clock);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(*first, "sk-test-secret");
    EXPECT_TRUE(issued.lease.consumed());
    EXPECT_TRUE(issued.lease.secret_wiped());
    // The binding is right and the time has not run out, so this refusal comes from the consumed
    // flag alone.
    auto second = consume_secret_lease(issued.lease, issued.binding, as_text, clock);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text(), "SecretLease 已消费");
}

TEST_F(SecretLeaseTest, ExpiresAtThirtySecondsThenReadsConsumed) {
    auto issued = issue();
    // Exactly the lifetime, which already counts as expired.
    clock.advance(30s);
    bool called = false;
    // The callback returns void, and it must not run at all once the deadline is reached.
    auto r = consume_secret_lease(issued.lease, issued.binding, [&](auto) { called = true; }, clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "SecretLease 已过期");
    EXPECT_FALSE(called);
    EXPECT_TRUE(issued.lease.secret_wiped());
    // Expiry also retires the lease, so a second try reports consumed instead of expired.
    auto again = consume_secret_lease(issued.lease, issued.binding, as_text, clock);
    EXPECT_EQ(again.error().text(), "SecretLease 已消费");
}

TEST_F(SecretLeaseTest, WallClockChangeDoesNotExtendOrShorten) {
    auto issued = issue();
    // Moves the wall clock far past 30 s while the steady clock, which the deadline is measured
    // on, stays put.
    clock.set_now(clock.now() + 24h);
    EXPECT_TRUE(consume_secret_lease(issued.lease, issued.binding, as_text, clock).has_value());
}

TEST_F(SecretLeaseTest, BindingMismatchNamesFirstFieldAndKeepsLeaseLive) {
    struct Case {
        const char* name;
        std::function<void(SecretLeaseBinding&)> change;
        const char* field;
    };
    // The case that changes both run_id and revision must name run_id, which is compared first.
    // The provider case differs by one trailing space, so ids are matched exactly and not trimmed.
    const Case cases[] = {
        {"invocation", [](auto& b) { b.invocation_id = "11111111-1111-4111-8111-111111111111"; }, "invocation_id"},
        {"run and revision", [](auto& b) { b.run_id = "22222222-2222-4222-8222-222222222222"; b.revision = 9; }, "run_id"},
        {"consumer", [](auto& b) { b.consumer = LeaseConsumer::model_provider; }, "consumer"},
        {"provider", [](auto& b) { b.provider_or_connector_id = "research.exa "; }, "provider_or_connector_id"},
        {"handle", [](auto& b) { b.handle = "33333333-3333-4333-8333-333333333333"; }, "handle"},
        {"revision", [](auto& b) { b.revision = 3; }, "revision"},
    };
    for (const auto& c : cases) {
        // A new lease each time, since the successful consumption at the end of the loop uses it
        // up.
        auto issued = issue();
        SecretLeaseBinding wrong = issued.binding;
        c.change(wrong);
        auto r = consume_secret_lease(issued.lease, wrong, as_text, clock);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().text(), std::string("SecretLease binding 不匹配：") + c.field) << c.name;
        EXPECT_FALSE(issued.lease.consumed()) << c.name;
        // The refusal must not cost the rightful holder anything: the same lease still gives its
        // secret to the right binding.
        auto right = consume_secret_lease(issued.lease, issued.binding, as_text, clock);
        ASSERT_TRUE(right.has_value()) << c.name;
        EXPECT_EQ(*right, "sk-test-secret");
    }
}

TEST_F(SecretLeaseTest, DeadlineIsNotPartOfTheBinding) {
    auto issued = issue();
    SecretLeaseBinding presented = issued.binding;
    // Consumption tests the lease's own deadline, so a holder gains nothing by presenting another
    // one.
    presented.deadline = {};
    EXPECT_TRUE(check_secret_lease_binding(issued.lease, presented).has_value());
}

TEST_F(SecretLeaseTest, ValidateGivesTextOrTheBytes) {
    auto issued = issue("密钥-123");
    auto text = validate_secret_lease(issued.lease, issued.binding, clock);
    // The outer result says whether the lease was consumed, the inner one whether the bytes were
    // UTF-8.
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(text->has_value());
    EXPECT_EQ(**text, "密钥-123");

    // Two valid bytes and then one that cannot occur in UTF-8, so the valid prefix is 2 while all
    // 3 bytes come back.
    auto bad = issue("ab\xff");
    auto r = validate_secret_lease(bad.lease, bad.binding, clock);
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().valid_up_to, 2u);
    EXPECT_EQ(r->error().bytes.size(), 3u);
    // Failed decoding does not give the lease back.
    EXPECT_TRUE(bad.lease.consumed());
}

TEST(SecretBytes, WipeZeroesLengthAndCapacity) {
    const std::uint8_t raw[] = {1, 2, 3, 4};
    SecretBytes s{std::span<const std::uint8_t>(raw)};
    EXPECT_FALSE(s.is_wiped());
    s.wipe();
    EXPECT_EQ(s.size(), 0u);
    // The capacity stays at 4 because wiping keeps the buffer, which is_wiped() then reads
    // through.
    EXPECT_EQ(s.capacity(), 4u);
    EXPECT_TRUE(s.is_wiped());
}

TEST(CredentialSecretText, TakesTheTokenOrKeyOfAJsonPayloadElseTheTrimmedText) {
    auto text = [](std::string_view payload) {
        return credential_secret_text(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    };
    // Spaces inside a JSON member belong to the token and are kept.
    EXPECT_EQ(text(R"({"type":"oauth","access":" t "})"), " t ");
    EXPECT_EQ(text(R"({"type":"api_key","key":"k-1","label":"x"})"), "k-1");
    // An oauth object without an access token falls back to the whole payload, trimmed at both
    // ends.
    EXPECT_EQ(text(R"( {"type":"oauth"} )"), R"({"type":"oauth"})");
    EXPECT_EQ(text("sk-plain\n"), "sk-plain");
    // The invalid byte becomes U+FFFD, three bytes in UTF-8, and the trailing space is still
    // trimmed.
    EXPECT_EQ(text("\xff key "), "\xEF\xBF\xBD key");
}

}  // namespace
}  // namespace qm::credentials
