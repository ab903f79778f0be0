/*
 * Checks the wiring of the credential commands, not the services in depth. One test compares the
 * table with the command catalogue. The fixture tests send requests by name through call_command,
 * with a real broker opened on a fresh data home, so argument names, managed state and the shape
 * of the answers are exercised together.
 */
#include "foundation/credentials/service_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "foundation/base/paths.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_store.h"
#include "foundation/settings/settings_commands.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"
#include "foundation/commands/command_catalogue.h"
#include "data_home_test_support.h"
#include "foundation/settings/commands.h"

namespace qm::credentials {

using commands::CatalogueCheck;
using commands::check_against_catalogue;

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::SyncCommandQueue;
using commands::CommandTable;
using commands::call_command;
using core::Json;
using settings::register_settings_commands;
namespace {

namespace fs = std::filesystem;

// Settings and credential commands go into one table, so a name registered by both would show up
// as a conflict.
TEST(CredentialServiceWiring, EveryCommandHasItsCatalogueMode) {
    SyncCommandQueue queue("qm-test-ipc");
    CommandTable table(&queue);
    register_settings_commands(table);
    register_credential_service_commands(table);
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list. The same holds for the two checks below.
    EXPECT_TRUE(table.conflicts().empty()) << table.conflicts().front();
    const CatalogueCheck check = check_against_catalogue(table);
    EXPECT_TRUE(check.not_in_catalogue.empty()) << check.not_in_catalogue.front();
    EXPECT_TRUE(check.wrong_mode.empty()) << check.wrong_mode.front();
    // The courier names are spelled out in full because the code builds them from a prefix; a
    // wrong prefix would be caught here.
    for (const char* name :
         {"load_v5_kuaidi100_config", "save_v5_kuaidi100_customer", "save_v5_kuaidi100_key", "revoke_v5_kuaidi100_key",
          "load_v5_juhe_express_config", "save_v5_juhe_express_key", "revoke_v5_juhe_express_key",
          "save_v5_law_nas_token", "clear_v5_law_nas_token", "refresh_agent_model_directory", "firm_collab_login",
          "firm_collab_logout", "dingtalk_minutes_login", "dingtalk_minutes_logout", "dingtalk_minutes_status"}) {
        EXPECT_NE(table.find(name), nullptr) << name;
    }
}

class CredentialServiceWiringTest : public testing::FreshDataHomeTest {
protected:
    CredentialServiceWiringTest() {
        register_settings_commands(table_);
        register_credential_service_commands(table_);
    }
    void SetUp() override {
        // The base set-up runs before the data root is resolved, and the folders and settings
        // exist before the credential store is opened on them.
        FreshDataHomeTest::SetUp();
        auto root = base::resolve_app_data_root(base::AppVariant::Stable);
        ASSERT_TRUE(root.has_value());
        paths_ = base::build_v5_paths(*root, base::AppVariant::Stable);
        fs::create_directories(paths_.credentials_dir);
        ASSERT_TRUE(settings::load_or_create_v5_settings(paths_, base::AppVariant::Stable).has_value());
        auto store = credentials::open_credential_store(paths_);
        ASSERT_TRUE(store.has_value()) << store.error().text();
        // Commands that ask for a managed broker find this one, built from the metadata and the
        // vault of the store just opened.
        state_.manage(std::make_shared<credentials::CredentialBroker>(store->metadata, store->vault));
    }
    CommandAnswer call(std::string name, Json args = Json::object()) {
        return call_command(table_, state_, CommandRequest{std::move(name), CommandPayload::json(std::move(args)), {}});
    }

    CommandTable table_;
    ManagedState state_;
    base::V5Paths paths_;
};

// Follows one key from saved to revoked, each step through the table.
TEST_F(CredentialServiceWiringTest, CourierKeyRoundTripThroughTheTable) {
    CommandAnswer saved = call("save_v5_juhe_express_key", Json{{"secretInput", "juhe-key"}});
    ASSERT_TRUE(saved.ok()) << saved.body();
    EXPECT_EQ((*saved.json())["state"], "unverified");
    // The answer to a save must not echo the secret.
    EXPECT_EQ(saved.body().find("juhe-key"), std::string::npos);
    CommandAnswer config = call("load_v5_juhe_express_config");
    ASSERT_TRUE(config.ok()) << config.body();
    EXPECT_EQ((*config.json())["state"], "saved_unverified");
    // Handle and revision come from the save's answer, as a real caller would pass them.
    CommandAnswer revoked = call("revoke_v5_juhe_express_key",
                                 Json{{"handle", (*saved.json())["handle"]}, {"revision", (*saved.json())["revision"]}});
    ASSERT_TRUE(revoked.ok()) << revoked.body();
    EXPECT_EQ((*revoked.json())["state"], "revoked");
}

// Covers both kinds of refusal: a plain text from answer and an error with a code from
// coded_answer. "abc" lacks the qmk_ prefix, and the login string has no hash sign.
TEST_F(CredentialServiceWiringTest, RefusalsAnswerAsTextsOrCodedErrors) {
    CommandAnswer law = call("save_v5_law_nas_token", Json{{"token", "abc"}});
    ASSERT_FALSE(law.ok());
    EXPECT_EQ(law.error()->text(), "令牌格式不对：卷宗台 NAS 服务签发的访问令牌以 qmk_ 开头");
    CommandAnswer collab = call("firm_collab_login", Json{{"loginString", "no-hash-here"}});
    ASSERT_FALSE(collab.ok());
    ASSERT_TRUE(collab.error()->is_coded());
    EXPECT_EQ(collab.error()->to_json()["code"], "firm_collab_invalid_login_string");
}

}  // namespace
}  // namespace qm::credentials
