// The fixture of the credential service tests: a fresh data home with the
// v5 settings document and the credential store, a broker on it, and
// helpers for the fake services on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <string>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_test_support.h"
#include "fs_test_support.h"
#include "loopback_http_server.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"

namespace qm::credentials::testing {

class CredentialServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::optional<OpenedCredentialStore> opened;
        open_stable_test_store(paths, opened, nullptr);
        if (!opened) return;
        broker.emplace(opened->metadata, opened->vault);
        auto created = settings::load_or_create_v5_settings(paths, base::AppVariant::Stable);
        ASSERT_TRUE(created.has_value()) << created.error().text();
        settings::settings_write_lock().clear_poison();
    }

    CredentialMetadata save(std::string_view provider, std::string_view secret, bool valid = true,
                            CredentialOwnerScope scope = CredentialOwnerScope::global(),
                            CredentialKind kind = CredentialKind::api_key) {
        BrokerSaveRequest r;
        r.owner_scope = std::move(scope);
        r.provider_or_connector_id = std::string(provider);
        r.kind = kind;
        r.handle = CredentialHandle::generate();
        r.secret = secret_of(secret);
        auto saved = valid ? broker->save_new_verified_credential(std::move(r)) : broker->save_unverified_credential(std::move(r));
        EXPECT_TRUE(saved.has_value()) << saved.error().text();
        return saved.value_or(CredentialMetadata{});
    }

    std::optional<CredentialMetadata> get(const CredentialHandle& h) {
        auto m = broker->get_credential_metadata(h);
        EXPECT_TRUE(m.has_value());
        return m ? *m : std::nullopt;
    }

    // Whether a recent diagnostic line contains `needle`.
    static bool logged(std::string_view needle) {
        for (const auto& line : base::recent_log_lines()) {
            if (line.find(needle) != std::string::npos) return true;
        }
        return false;
    }

    qm::testing::TempDir home;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    base::V5Paths paths;
    std::optional<CredentialBroker> broker;
};

// A cpp-httplib server on 127.0.0.1 with a system-chosen port, served on
// its own thread while the object lives.
using FakeServer = qm::testing::LoopbackHttpServer<>;

}  // namespace qm::credentials::testing
