// Whole runs on our runtime process against the fake model, as DeepSeek:
// the run's request with the key given inline and the runtime's DeepSeek
// base pointed at the fake, the settings choosing deepseek-chat, and a
// verified DeepSeek key activated for the data space in a credential store
// of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_host/agent_host.h"
#include "models/agent_protocol/credential_frames.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/credentials/capability_activation_test_support.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/credentials/credential_test_support.h"
#include "foundation/db/db_test_support.h"
#include "assembly/run_contract/assembly.h"
#include "foundation/settings/v5_settings.h"

namespace qm::run_contract::testing {

// The run request of a prepared turn: our runtime, `key` inline, DeepSeek's
// base at `base_url`, short retry delays and long idle limits.
inline auto deepseek_runs_on(std::string base_url, std::string key) {
    return [base_url = std::move(base_url), key = std::move(key)](const live_session::PreparedLiveSession& prepared)
               -> std::expected<agent_run::PiRunRequest, std::string> {
        agent_run::PiRunRequest run;
        run.runtime_provenance = prepared.exact_provenance;
        run.credential.kind = agent_run::RunCredential::Kind::Inline;
        run.credential.provider_id = "deepseek";
        run.credential.inline_payload =
            agent_protocol::encode_pi_credential(agent_protocol::PiCredentialApiKey{key, {}});
        run.known_secrets = {key};
        run.launch.program = QM_RUNTIME_EXE;
        run.launch.env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", base_url},
                          {"QUILLMARK_RUNTIME_RETRY_DELAY_MS", "10"},
                          {"QUILLMARK_RUNTIME_STREAM_IDLE_MS", "60000"},
                          {"QUILLMARK_RUNTIME_HEARTBEAT_MS", "60000"}};
        run.starter = std::make_shared<agent_host::LauncherRuntimeStarter>(std::vector<std::string>{key});
        run.model = {"deepseek", "deepseek-chat", std::nullopt, std::nullopt};
        run.catalog_id = "test";
        return run;
    };
}

// Settings whose agent provider and model are DeepSeek's.
inline settings::V5Settings deepseek_settings() {
    settings::V5Settings s;
    s.migrated.emplace();
    s.migrated->ai.pi_provider_id = "deepseek";
    s.migrated->ai.pi_model_id = "deepseek-chat";
    return s;
}

// A credential store under `home` holding `key` as the verified DeepSeek
// key, activated for the agent runs of `space`; null once the test failed.
inline std::shared_ptr<credentials::CredentialBroker> verified_deepseek_broker(const db::V5Database& database,
                                                                               const std::string& space,
                                                                               const qm::testing::TempDir& home,
                                                                               const std::string& key) {
    const auto paths = db::testing::fresh_layout(home);
    std::filesystem::create_directories(paths.credentials_dir);
    auto opened = credentials::open_credential_broker(paths);
    if (!opened) {
        ADD_FAILURE() << opened.error().text();
        return nullptr;
    }
    auto broker = std::make_shared<credentials::CredentialBroker>(std::move(*opened));
    auto slot = credentials::runtime_provider_key("deepseek");
    if (!slot) {
        ADD_FAILURE() << "no runtime key slot for deepseek";
        return nullptr;
    }
    credentials::BrokerSaveRequest r;
    r.owner_scope = slot->owner_scope;
    r.provider_or_connector_id = slot->storage_id;
    r.secret = credentials::testing::secret_of(key);
    auto saved = broker->save_new_verified_credential(std::move(r));
    if (!saved) {
        ADD_FAILURE() << saved.error().text();
        return nullptr;
    }
    credentials::testing::store_activation(
        database, credentials::testing::verified_activation(space, credentials::CapabilityKind::pi, "deepseek",
                                                             "deepseek-chat", std::nullopt, *saved));
    return broker;
}

}  // namespace qm::run_contract::testing
