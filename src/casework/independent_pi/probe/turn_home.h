// A home of its own for whole turns outside the test framework (the kill
// probe, the benchmark): the stable data folder under `home`, the database
// opened as the program opens it, one personal data space with its
// principal, a free session, DeepSeek chosen with a verified key, the risk
// acknowledged, and our runtime pointed at `model_url`.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "agent/agent_runtime/launcher.h"
#include "foundation/base/paths.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/db/database.h"
#include "casework/independent_pi/runtime.h"
#include "casework/independent_pi/turn.h"
#include "foundation/settings/settings_store.h"

namespace qm::independent_pi::probe {

// `space` and `session` are filled only when the home is seeded; otherwise they stay empty and the
// caller must know the ids from elsewhere.
struct TurnHome {
    base::V5Paths paths;
    std::string space, session;
    TurnServices services;
};

// The variant has to be the same as the one given to build_v5_paths in open_turn_home.
inline std::filesystem::path turn_home_data_root(const std::filesystem::path& home) {
    return home / std::string(base::app_variant_data_folder_name(base::AppVariant::Stable)) / "data";
}

// Opens the home (seeding it when `seed`); throws on any failure.
inline TurnHome open_turn_home(const std::filesystem::path& home, const std::string& model_url, const std::string& runtime,
                               bool seed) {
    // `fail` always throws, which is why the results tested with it can be dereferenced on the
    // following line. The setenv call below changes the environment of the whole process and
    // replaces an earlier value.
    const auto fail = [](const std::string& what) { throw std::runtime_error(what); };
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    TurnHome h;
    h.paths = base::build_v5_paths(turn_home_data_root(home), base::AppVariant::Stable);
    auto opened = db::open_v5_pool(h.paths);
    if (!opened) fail(opened.error().text());
    h.services.database = std::make_shared<db::V5Database>(std::move(*opened));
    if (seed) {
        // Every seeding makes new ids, so a caller that reopens a home without seeding has to keep
        // the ones it was given.
        h.space = core::new_uuid_v4();
        h.session = core::new_uuid_v4();
        const auto cwd = home / "work";
        std::filesystem::create_directories(cwd);
        auto conn = h.services.database->acquire();
        if (!conn) fail(conn.error().text());
        const std::string now = core::now_rfc3339();
        // The data space goes in first because the other two rows refer to its id. The chain stops
        // at the first insert that fails.
        if (!(*conn)->execute("INSERT INTO data_spaces (id, kind, created_at) VALUES (?1, 'personal', ?2)", h.space, now) ||
            !(*conn)->execute("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) "
                              "VALUES (?1, ?2, 'local_user', 'probe', ?3)",
                              core::new_uuid_v4(), h.space, now) ||
            !(*conn)->execute("INSERT INTO independent_pi_sessions (id, data_space_id, title, cwd_path, session_file, "
                              "created_at, updated_at) VALUES (?1, ?2, '新会话', ?3, '', ?4, ?4)",
                              h.session, h.space, cwd.string(), now))
            fail("seeding failed");
        // The provider chosen here must be the one whose key is saved below, or the turn would
        // find no key for it.
        if (!settings::update_settings_file([](settings::Settings& s) -> std::expected<void, std::string> {
                s.pi_provider_id = "deepseek";
                s.pi_model_id = "deepseek-chat";
                s.independent_pi_acknowledgement = settings::IndependentPiAcknowledgement{"0.5.0", "2026-10-25", "t"};
                return {};
            }))
            fail("settings failed");
    }
    // The folder is made before the broker opens, with or without seeding, since the broker works
    // from the same paths.
    std::filesystem::create_directories(h.paths.credentials_dir);
    auto broker = credentials::open_credential_broker(h.paths);
    if (!broker) fail(broker.error().text());
    h.services.broker = std::make_shared<credentials::CredentialBroker>(std::move(*broker));
    if (seed) {
        // The owner scope and storage id are taken from the provider's slot instead of being
        // written out, so the key is stored where that slot points.
        auto slot = credentials::runtime_provider_key("deepseek");
        if (!slot) fail("no deepseek key slot");
        credentials::BrokerSaveRequest r;
        r.owner_scope = slot->owner_scope;
        r.provider_or_connector_id = slot->storage_id;
        const std::string key = "sk-independent-probe";
        r.secret = credentials::SecretBytes(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
        if (!h.services.broker->save_new_verified_credential(std::move(r))) fail("key failed");
    }
    // The present options are read, changed and set back, so fields not named here keep their
    // values. They are set through a free function and therefore apply beyond this one home.
    agent_runtime::LauncherOptions o = agent_runtime::launcher_options();
    // Goes up two levels: "/opt/app/bin/runtime" gives "/opt/app". An empty `runtime` gives an
    // empty path.
    o.resource_dir = std::filesystem::path(runtime).parent_path().parent_path();
    o.runtime_env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", model_url}, {"QUILLMARK_RUNTIME_MAX_RETRIES", "0"}};
    agent_runtime::set_launcher_options(o);
    h.services.runtime = std::make_shared<IndependentPiRuntime>();
    h.services.paths = h.paths;
    h.services.program = runtime;
    return h;
}

}  // namespace qm::independent_pi::probe
