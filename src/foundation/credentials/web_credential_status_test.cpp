/*
 * Checks the usability rule with a table of cases, each differing from one good status in a single
 * field, so a failing case points at the condition that broke. Time comes from a manual clock.
 */
#include "foundation/credentials/web_credential_status.h"

#include <gtest/gtest.h>

namespace qm::credentials {
namespace {

using namespace std::chrono_literals;

TEST(WebCredentialUsable, OnlyAPresentValidUnblockedUnexpiredSecret) {
    core::ManualClock clock;
    const core::SystemTime now = clock.now();
    // Fields are in declaration order: secret present, state, blocking, expiry. No expiry means
    // the credential does not run out.
    const WebCredentialStatus good{true, CredentialState::valid, false, std::nullopt};
    struct Case {
        const char* what;
        WebCredentialStatus status;
        bool usable;
    };
    // Changes a copy, so one case cannot affect the next.
    auto with = [&](auto change) {
        WebCredentialStatus s = good;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"valid, no expiry", good, true},
        {"expires in a second", with([&](auto& s) { s.expires_at = now + 1s; }), true},
        {"expired a second ago", with([&](auto& s) { s.expires_at = now - 1s; }), false},
        {"expires this instant", with([&](auto& s) { s.expires_at = now; }), false},
        {"no secret", with([](auto& s) { s.secret_present = false; }), false},
        {"blocking", with([](auto& s) { s.blocking = true; }), false},
        {"unverified", with([](auto& s) { s.state = CredentialState::unverified; }), false},
        {"expired state", with([](auto& s) { s.state = CredentialState::expired; }), false},
        {"reconnect required", with([](auto& s) { s.state = CredentialState::reconnect_required; }), false},
    };
    // The label is printed on failure, since the values alone would not tell the cases apart.
    for (const Case& c : cases) EXPECT_EQ(web_credential_usable(c.status, clock), c.usable) << c.what;
}

}  // namespace
}  // namespace qm::credentials
