/*
 * Moves one diligence round through three transitions on a test database and checks what reaches
 * the team event log. The order matters: the case, the membership and its signing key are stored
 * first, then the signer is registered and the writer installed, and the case is shared only
 * between the first transition and the second. The stored row is finally turned back into its wire
 * form to check its signature.
 */
#include "channels/team/case_events.h"

#include <gtest/gtest.h>

#include "channels/team/team_crypto.h"
#include "channels/team/team_events.h"
#include "channels/team/team_projects.h"
#include "channels/team/team_store.h"
#include "channels/team/team_test_support.h"
#include "foundation/core/encoding.h"
#include "foundation/core/ids.h"
#include "foundation/db/host_scope.h"
#include "foundation/db/local_identity.h"
#include "case/diligence/diligence.h"

namespace qm::collaboration::team {
namespace {

using testing::Installation;

constexpr std::string_view kTeam = "2b3c4d5e-6f70-4812-9a3b-4c5d6e7f8091";

TEST(CaseTeamEvents, ARoundSentAndClosedOnASharedCaseIsSignedAndChainedInTheLog) {
    Installation in;
    db::Pool& pool = in.db().pool();
    ASSERT_TRUE(db::ensure_local_identity(pool, core::new_uuid_v4()));
    const std::string space = db::resolve_host_data_space(pool).value();
    const std::string principal = db::resolve_host_principal(pool, space).value();
    const std::string case_id = core::new_uuid_v4();
    in.exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
            "created_by_principal_id, created_at, updated_at) VALUES ('" +
            case_id + "', '" + space + "', '甲公司', 'diligence', 'diligence', NULL, '" + principal +
            "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    // Only the case row was inserted by hand; the round used below comes out of this load, so the
    // case must exist first.
    auto view = diligence::load_latest_diligence_checklist_view(pool, space, case_id);
    ASSERT_TRUE(view);

    // This computer is L in a team, with its identity key in the vault.
    auto key = generate_team_identity_key().value();
    auto stored = store_team_secret(*in.broker, kTeam, "premium.team.identity-key", key.pkcs8,
                                    credentials::CredentialKind::sync_key);
    ASSERT_TRUE(stored) << stored.error();
    TeamMembership m;
    m.team_id = std::string(kTeam);
    m.team_name = "尽调一组";
    m.local_member_id = "member-L";
    m.local_device_id = "device-L";
    m.display_name = "李律师";
    m.color = "#336699";
    m.leader_pubkey_hex = std::string(64, 'a');
    // Handle and revision name the stored private key. The signer registered below gets the same
    // pair, so its signature can be checked against the public key in this membership.
    m.identity_handle = stored->handle;
    m.identity_revision = stored->revision;
    m.identity_pubkey_hex = core::hex_encode(key_view(key.public_key));
    m.group_key_handle = "h2";
    auto saved = save_team_membership(in.db(), m);
    ASSERT_TRUE(saved) << saved.error();
    const std::string file = read_main_database_file(pool);
    // The signer is registered under the database's file, and the same value removes it at the
    // end.
    register_local_team_signer(file, LocalTeamSigner{stored->handle, stored->revision, in.broker});
    install_case_team_event_log();

    using T = diligence::DiligenceRoundTransition;
    const std::string round = view->round.id;
    // Not shared yet: the round moves, nothing is logged.
    ASSERT_TRUE(diligence::transition_diligence_round(pool, space, principal, case_id, round, 1, T::sent));
    EXPECT_EQ(in.scalar("SELECT count(*) FROM premium_team_events"), "0");

    auto shared = share_team_project(pool, case_id, "甲公司尽调");
    ASSERT_TRUE(shared) << shared.error();
    ASSERT_TRUE(diligence::transition_diligence_round(pool, space, principal, case_id, round, 2, T::received));
    ASSERT_TRUE(diligence::transition_diligence_round(pool, space, principal, case_id, round, 3, T::closed));
    // The writer and the signer outlive this test's objects unless they are taken out, and the
    // signer holds this installation's broker.
    diligence::install_team_event_writer(nullptr);
    unregister_local_team_signer(file);

    auto rows = list_team_events(pool, kTeam, shared->team_project_id);
    ASSERT_TRUE(rows) << rows.error();
    // Asserted, not just expected, because front() on an empty list is undefined.
    ASSERT_EQ(rows->size(), 1u);  // "received" is no team event
    const TeamEventRow& closed = rows->front();
    EXPECT_EQ(closed.event_type, "round_resolved");
    EXPECT_EQ(closed.object_kind, "round");
    EXPECT_EQ(closed.summary, "关闭了第1轮清单");
    // The first event gets number 1, so neither the transition before sharing nor "received" used
    // up a number.
    EXPECT_EQ(closed.device_seq, 1);
    WireTeamEvent wire{closed.team_project_id, closed.member_id, closed.device_id, closed.device_seq,
                       closed.event_type,      closed.object_kind, closed.object_key, closed.summary,
                       closed.occurred_at,     closed.signature_hex, closed.material_sha256, 0};
    // The signature is checked over values read back from the log, so a field changed on its way
    // into storage would show here.
    EXPECT_TRUE(verify_team_event_signature(m.identity_pubkey_hex, kTeam, wire));
}

}  // namespace
}  // namespace qm::collaboration::team
