/*
 * Runs the move on a settings file in the fixture's home and then looks at both ends: the text
 * left on disk, and the secrets as the vault returns them. The cases are a full move followed by a
 * repeat, a move that stopped between vault and file, and files that have nothing to move.
 */
#include "foundation/credentials/legacy_team_secrets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "foundation/credentials/credential_test_support.h"
#include "fs_test_support.h"

namespace qm::credentials {
namespace {

using testing::secret_of;

// Both secrets sit beside ordinary membership fields, so a test can see that just these two go.
// The markers s3cret and PAIR- occur once each, inside the values, so a plain text search finds
// any remainder.
constexpr std::string_view kOldFile = R"({
  "team": {
    "team_id": "team-7",
    "team_name": "所内团队",
    "team_secret": "s3cret-团队-4471",
    "member_id": "m-1",
    "my_name": "张律师",
    "role": "member",
    "pairing_code": "PAIR-998877"
  }
})";

// A file that cannot be opened gives an empty string, in which no secret would be found. That is
// why expect_file_clean also looks for text that must still be there.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class LegacyTeamSecretsTest : public testing::BrokerFixture {
protected:
    std::filesystem::path file() const { return home.path() / "settings.json"; }
    // A failed load is reported and replaced by an empty value, so the calling test carries on to
    // its own comparisons.
    LegacyTeamSecrets vault() {
        auto loaded = load_legacy_team_secrets(*broker, "team-7", clock);
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded.value_or(LegacyTeamSecrets{});
    }
    void expect_file_clean() {
        const std::string text = read_all(file());
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        EXPECT_EQ(text.find("PAIR-"), std::string::npos) << text;
        EXPECT_EQ(text.find("team_secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("pairing_code"), std::string::npos) << text;
        // The rest of the membership stays.
        EXPECT_NE(text.find("所内团队"), std::string::npos) << text;
        EXPECT_NE(text.find("\"role\": \"member\""), std::string::npos) << text;
        // Nothing else beside it holds them (no temporary or backup file).
        for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
            // Regular files directly in the home folder are searched; subfolders are not entered.
            if (!entry.is_regular_file() || entry.path() == file()) continue;
            EXPECT_EQ(read_all(entry.path()).find("s3cret-团队-4471"), std::string::npos) << entry.path();
        }
    }
};

TEST_F(LegacyTeamSecretsTest, AnOldFilesSecretsMoveToTheVaultAndLeaveTheFile) {
    // The tests dereference broker, so a fixture without one has to stop here.
    ASSERT_TRUE(broker);
    qm::testing::write_file(file(), std::string(kOldFile));
    EXPECT_TRUE(settings_file_holds_legacy_team_secrets(file()));
    auto moved = move_legacy_team_secrets_to_vault(*broker, file());
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_TRUE(*moved);
    expect_file_clean();
    const LegacyTeamSecrets held = vault();
    EXPECT_EQ(held.team_secret, "s3cret-团队-4471");
    EXPECT_EQ(held.pairing_code, "PAIR-998877");
    // Once moved there is nothing left to do.
    EXPECT_FALSE(settings_file_holds_legacy_team_secrets(file()));
    // The repeat must succeed and answer false, and the vault must keep what the first move saved.
    auto again = move_legacy_team_secrets_to_vault(*broker, file());
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(vault().team_secret, "s3cret-团队-4471");
}

TEST_F(LegacyTeamSecretsTest, AnInterruptedMoveIsFinishedByTheNextStart) {
    ASSERT_TRUE(broker);
    // As left by a run that ended after the vault committed and before the
    // file was rewritten: both hold the secret.
    BrokerSaveRequest earlier;
    earlier.owner_scope = CredentialOwnerScope{CredentialOwnerScope::Scope::Team, "team-7"};
    earlier.provider_or_connector_id = std::string(kLegacyTeamSecretId);
    earlier.kind = CredentialKind::sync_key;
    earlier.secret = secret_of("s3cret-团队-4471");
    ASSERT_TRUE(broker->save_broker_credential(std::move(earlier)));
    qm::testing::write_file(file(), std::string(kOldFile));
    // Puts the repeated save later than the first one by the fixture's clock.
    clock.advance(std::chrono::seconds(1));

    auto moved = move_legacy_team_secrets_to_vault(*broker, file());
    ASSERT_TRUE(moved) << moved.error();
    expect_file_clean();
    EXPECT_EQ(vault().team_secret, "s3cret-团队-4471");
    // The earlier run had saved just the team secret, so this one shows that the repeated move
    // also completes the part that was still open.
    EXPECT_EQ(vault().pairing_code, "PAIR-998877");
}

TEST_F(LegacyTeamSecretsTest, NoTeamOrNoSecretsTouchNothing) {
    ASSERT_TRUE(broker);
    // Three ways to have nothing to move: a null team, no team key, and a team with an empty
    // secret and a null code. They must give success with false, not an error.
    for (const char* text : {R"({"team": null})", "{}",
                             R"({"team": {"team_id": "team-7", "team_name": "t", "team_secret": "",
                                          "member_id": "m", "my_name": "n", "role": "r", "pairing_code": null}})"}) {
        qm::testing::write_file(file(), text);
        EXPECT_FALSE(settings_file_holds_legacy_team_secrets(file())) << text;
        auto moved = move_legacy_team_secrets_to_vault(*broker, file());
        ASSERT_TRUE(moved) << text;
        EXPECT_FALSE(*moved) << text;
    }
    // None of the three files may have put a record into the vault.
    const LegacyTeamSecrets none = vault();
    EXPECT_EQ(none.team_secret, "");
    EXPECT_EQ(none.pairing_code, std::nullopt);
    // No file at all.
    std::filesystem::remove(file());
    EXPECT_FALSE(settings_file_holds_legacy_team_secrets(file()));
}

}  // namespace
}  // namespace qm::credentials
