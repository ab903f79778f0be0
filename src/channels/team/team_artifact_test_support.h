// Fixtures of the artifact tests: authors with their own identity keys,
// a roster of them, this computer as a team member whose key signs, and a
// clock the publisher's waits follow.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "channels/team/team_artifacts.h"
#include "channels/team/team_crypto.h"
#include "channels/team/team_events.h"
#include "channels/team/team_roster.h"
#include "channels/team/team_store.h"
#include "channels/team/team_test_support.h"
#include "foundation/core/encoding.h"
#include "foundation/core/hash.h"

namespace qm::collaboration::team::testing::artifacts {

// These fixed ids are shared by the roster, the headers and the publisher below, so a header made
// by an Author belongs to the same team, project and artifact that Publisher::publish writes to.
constexpr std::string_view kTeam = "7d3b5c2a-1e4f-4a6b-8c9d-0e1f2a3b4c5d";
const std::string kProject = "0123456789abcdef0123456789abcdef";
const std::string kArtifact = "aaaabbbbccccddddeeeeffff00001111";

// An author in the roster with its own identity key.
struct Author {
    std::string member_id;
    std::string device_id;
    // Unless a key is passed in, every Author built gets a fresh pair, so two authors with equal
    // ids still cannot sign for one another. A copy keeps the key of its original. value() throws
    // if generation fails.
    IdentityKey key = generate_team_identity_key().value();
    std::string pubkey() const { return core::hex_encode(key_view(key.public_key)); }

    // A signed header of `body`; `edit` changes it after signing.
    ArtifactVersionHeader header(const std::string& body, std::int64_t seq, std::int64_t prev,
                                 const std::function<void(ArtifactVersionHeader&)>& before_signing = {}) const {
        // `before_signing` runs while the signature is still empty, and the signature is then made
        // over the header as the hook leaves it. To get a header whose signature no longer fits,
        // change a signed field of the returned value instead.
        ArtifactVersionHeader h{kProject,  kArtifact, core::sha256_hex(body), std::nullopt, "尽调报告",
                                "workbench_document", std::ssize(body), member_id, device_id,
                                "2026-03-01T08:00:00+00:00", "", seq, prev};
        if (before_signing) before_signing(h);
        h.signature_hex = sign_artifact_version(key.pkcs8, kTeam, h).value();
        return h;
    }
};

inline TeamRoster roster_of(const std::vector<const Author*>& authors) {
    TeamRoster r;
    r.protocol_version = 2;
    r.team_id = std::string(kTeam);
    r.team_name = "尽调一组";
    r.seq = 1;
    // The role is chosen while the list is still growing: the first author finds it empty and
    // becomes leader, the later ones become members. The order of `authors` therefore decides who
    // leads.
    for (const Author* a : authors)
        r.members.push_back(TeamRosterMember{a->member_id, a->member_id,
                                             r.members.empty() ? TeamRosterRole::leader : TeamRosterRole::member,
                                             "#336699",
                                             {TeamRosterDevice{a->device_id, a->pubkey(), "2026-01-01T00:00:00Z"}},
                                             std::nullopt, {}});
    return r;
}

// This computer in the team as L, its identity key registered as signer.
struct Publisher {
    // Declared first and so destroyed last; the destructor body, which unregisters the signer,
    // runs while the database and the broker still exist.
    Installation in;
    Author me{"member-L", "device-L"};
    std::string file;
    explicit Publisher(bool with_signer = true) {
        // The handle and revision that come back must go unchanged into both the membership row
        // and the registered signer, since they name the stored secret.
        auto stored = store_team_secret(*in.broker, kTeam, "premium.team.identity-key", me.key.pkcs8,
                                        credentials::CredentialKind::sync_key);
        EXPECT_TRUE(stored);
        TeamMembership m;
        m.team_id = std::string(kTeam);
        m.team_name = "尽调一组";
        m.local_member_id = me.member_id;
        m.local_device_id = me.device_id;
        m.display_name = "张律师";
        m.color = "#336699";
        m.leader_pubkey_hex = me.pubkey();
        m.identity_handle = stored->handle;
        m.identity_revision = stored->revision;
        m.identity_pubkey_hex = me.pubkey();
        m.group_key_handle = "h2";
        EXPECT_TRUE(save_team_membership(in.db(), m));
        file = read_main_database_file(in.db().pool());
        // Passing false leaves the key stored and the membership saved but registers no signer for
        // this database file, for tests of publishing without one.
        if (with_signer) register_local_team_signer(file, LocalTeamSigner{stored->handle, stored->revision, in.broker});
    }
    ~Publisher() { unregister_local_team_signer(file); }
    db::Pool& pool() { return in.db().pool(); }
    std::expected<std::optional<ArtifactVersionHeader>, std::string> publish(std::string body,
                                                                             std::string title = "尽调报告",
                                                                             std::string kind = "") {
        return publish_local_artifact_version(pool(),
                                              {std::string(kTeam), kProject, kArtifact, title, kind, std::move(body)});
    }
    // A query that yields no value gives the text "NULL", so a test can compare it like an
    // ordinary result.
    std::string q(const std::string& sql) { return in.scalar(sql).value_or("NULL"); }
    // The leader's roster of `authors`, signed with this computer's key.
    void store_roster(const std::vector<const Author*>& authors) {
        TeamRoster r = roster_of(authors);
        // These fields replace what roster_of set and must be in place before signing. A failed
        // ASSERT leaves this helper only; the calling test goes on.
        r.protocol_version = kTeamRosterProtocolVersion;
        r.leader_pubkey = me.pubkey();
        r.updated_at = "2027-01-01T00:00:00+00:00";
        auto signed_roster = sign_team_roster(r, me.key.pkcs8, me.pubkey());
        ASSERT_TRUE(signed_roster) << signed_roster.error();
        auto stored = append_team_roster_version(in.db(), *signed_roster, me.pubkey());
        ASSERT_TRUE(stored) << stored.error();
    }
};

// Waits of the publisher's tasks end when the test moves the clock.
struct TestTimer {
    core::ManualClock clock;
    std::mutex mu;
    std::condition_variable cv;
    void wait_until(core::SteadyTime due) {
        std::unique_lock lock(mu);
        // The predicate is checked before sleeping, so a due time that has already passed returns
        // at once.
        cv.wait(lock, [&] { return clock.steady_now() >= due; });
    }
    void advance_to(std::chrono::seconds since_start, core::SteadyTime start) {
        {
            std::lock_guard lock(mu);
            // The target is counted from `start`, not from the present reading: at start + 30 s,
            // advance_to(90 s) moves the clock by 60 s. Moving it under `mu` keeps a waiter from
            // missing the change between its check and its sleep.
            clock.advance(start + since_start - clock.steady_now());
        }
        cv.notify_all();
    }
};

}  // namespace qm::collaboration::team::testing::artifacts
