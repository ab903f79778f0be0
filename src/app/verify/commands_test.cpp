/*
 * Checks how the verify commands are wired, not what the online services answer: registration
 * against the catalogue, refusals as texts, and key revocation when a custom profile is removed.
 * The fixture builds real settings and a credential store in a fresh data home and calls commands
 * by name, through the same table and state lookups the handlers use.
 */
#include "app/verify/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "foundation/base/paths.h"
#include "foundation/commands/command_catalogue.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_store.h"
#include "data_home_test_support.h"
#include "foundation/settings/commands.h"
#include "foundation/settings/v5_settings.h"

namespace qm::verify {
namespace {

namespace fs = std::filesystem;
using commands::CommandAnswer;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::CommandTable;
using commands::ManagedState;
using core::Json;

TEST(VerifyWiring, EveryCommandHasItsCatalogueMode) {
    commands::SyncCommandQueue queue("qm-test-ipc");
    CommandTable table(&queue);
    register_verify_commands(table);
    // The streamed front() is evaluated only when the expectation fails, so it never touches an
    // empty list. The same holds for the two checks below.
    EXPECT_TRUE(table.conflicts().empty()) << table.conflicts().front();
    const commands::CatalogueCheck check = commands::check_against_catalogue(table);
    EXPECT_TRUE(check.not_in_catalogue.empty()) << check.not_in_catalogue.front();
    EXPECT_TRUE(check.wrong_mode.empty()) << check.wrong_mode.front();
    // Looks these names up directly, so a dropped registration fails the test by name.
    for (const char* name : {"verify_and_activate_v5_ocr", "verify_custom_llm_profile"}) {
        EXPECT_NE(table.find(name), nullptr) << name;
    }
}

// Registers the settings commands beside the verify commands, because the revocation test starts
// in one module and ends in the other. It manages a broker but no database.
class VerifyWiringTest : public testing::FreshDataHomeTest {
protected:
    VerifyWiringTest() {
        settings::register_settings_commands(table_);
        register_verify_commands(table_);
    }
    void SetUp() override {
        // Must run first: the data root resolved on the next line has to lie in the fresh home.
        FreshDataHomeTest::SetUp();
        auto root = base::resolve_app_data_root(base::AppVariant::Stable);
        ASSERT_TRUE(root.has_value());
        paths_ = base::build_v5_paths(*root, base::AppVariant::Stable);
        fs::create_directories(paths_.credentials_dir);
        ASSERT_TRUE(settings::load_or_create_v5_settings(paths_, base::AppVariant::Stable).has_value());
        auto store = credentials::open_credential_store(paths_);
        ASSERT_TRUE(store.has_value()) << store.error().text();
        // The broker goes in before manage_verify_state, which would otherwise register no revoker
        // and leave the revocation test without its subject.
        state_.manage(std::make_shared<credentials::CredentialBroker>(store->metadata, store->vault));
        manage_verify_state(state_);
    }
    CommandAnswer call(std::string name, Json args = Json::object()) {
        return commands::call_command(table_, state_,
                                      CommandRequest{std::move(name), CommandPayload::json(std::move(args)), {}});
    }

    CommandTable table_;
    ManagedState state_;
    base::V5Paths paths_;
};

TEST_F(VerifyWiringTest, RefusalsAnswerAsTexts) {
    // The OCR handler asks for the database before it reads any argument, so it stops there and
    // \"sk-x\" goes nowhere.
    CommandAnswer ocr = call("verify_and_activate_v5_ocr", Json{{"providerId", "ocr.mineru"}, {"secretInput", "sk-x"}});
    EXPECT_FALSE(ocr.ok());  // no business database is managed here
    // The broker is present here, so the call gets as far as the blank endpoint, and the text must
    // reach the caller unchanged.
    CommandAnswer verify = call("verify_custom_llm_profile", Json{{"profileId", "default"}, {"endpoint", " "}});
    ASSERT_FALSE(verify.ok());
    EXPECT_EQ(verify.error()->text(), "请先填写接口地址。");
}

TEST_F(VerifyWiringTest, RemovingAProfileRevokesItsKeyThroughTheManagedRevoker) {
    auto* broker = state_.get<credentials::CredentialBroker>();
    credentials::BrokerSaveRequest r;
    r.owner_scope = credentials::CredentialOwnerScope::provider("pi.quillmark-custom");
    // The removal below names the profile \"default\", while its key is stored under this provider
    // id. The test therefore also covers the mapping between the two.
    r.provider_or_connector_id = "pi.quillmark-custom";
    r.handle = credentials::CredentialHandle::generate();
    const std::string secret = "sk-default";
    r.secret = credentials::SecretBytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
    auto saved = broker->save_new_verified_credential(std::move(r));
    ASSERT_TRUE(saved.has_value());
    CommandAnswer removed = call("remove_custom_llm_profile", Json{{"id", "default"}});
    ASSERT_TRUE(removed.ok()) << removed.body();
    auto after = broker->get_credential_metadata(saved->handle);
    // Two layers: the lookup itself must succeed, and it must find an entry. Revoking keeps the
    // metadata and changes its state, so an absent entry would be a failure.
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->state, credentials::CredentialState::revoked);
}

}  // namespace
}  // namespace qm::verify
