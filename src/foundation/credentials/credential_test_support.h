// Helpers shared by the credential tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "foundation/base/paths.h"
#include "foundation/core/time.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_store.h"
#include "foundation/credentials/secret_lease.h"
#include "foundation/db/db_test_support.h"
#include "fs_test_support.h"

namespace qm::credentials::testing {

inline SecretBytes secret_of(std::string_view text) {
    return SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The stable layout of the test's private data home, with its credentials
// folder made, and the store opened on it.
inline void open_stable_test_store(base::V5Paths& paths, std::optional<OpenedCredentialStore>& opened,
                                   const core::Clock* clock) {
    auto root = base::resolve_app_data_root(base::AppVariant::Stable);
    ASSERT_TRUE(root.has_value()) << root.error().text();
    paths = base::build_v5_paths(*root, base::AppVariant::Stable);
    std::filesystem::create_directories(paths.credentials_dir);
    auto store = open_credential_store(paths, clock);
    ASSERT_TRUE(store.has_value()) << store.error().text();
    opened.emplace(std::move(*store));
}

// The slot table of the business database, alone.
inline constexpr const char* kSlotsTable =
    "CREATE TABLE connector_credential_slots (provider_or_connector_id TEXT NOT NULL, handle TEXT NOT NULL UNIQUE, "
    "ordinal INTEGER NOT NULL CHECK (ordinal >= 1), label TEXT NOT NULL DEFAULT '', secret_hint TEXT NOT NULL "
    "DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL, UNIQUE (provider_or_connector_id, ordinal))";

// A private data home with the credential store and a broker on it, run by
// a manual clock.
class BrokerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::optional<OpenedCredentialStore> opened;
        open_stable_test_store(paths, opened, &clock);
        if (!opened) return;
        broker.emplace(opened->metadata, opened->vault, &clock);
    }

    qm::testing::TempDir home;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    core::ManualClock clock;
    base::V5Paths paths;
    std::optional<CredentialBroker> broker;
};

// The broker fixture plus a business database that holds just the slot
// table.
class SlotTableFixture : public BrokerFixture {
protected:
    void SetUp() override {
        BrokerFixture::SetUp();
        if (!broker) return;
        auto pool = db::testing::open_test_pool(db_dir.path() / "quillmark.db");
        ASSERT_TRUE(pool.has_value()) << pool.error().text();
        database.emplace(std::move(*pool));
        db::testing::exec_on(*database, kSlotsTable);
    }

    qm::testing::TempDir db_dir;
    std::optional<db::V5Database> database;
};

}  // namespace qm::credentials::testing
