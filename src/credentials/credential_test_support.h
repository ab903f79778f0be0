// Helpers shared by the credential tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/paths.h"
#include "credentials/credential_store.h"
#include "credentials/secret_lease.h"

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

}  // namespace qm::credentials::testing
