// Activation rows for tests of the modules that read them: the row a
// verification records for a stored credential, and a later status change
// that only older or damaged data would show.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/db/database.h"

namespace qm::credentials::testing {

inline CapabilityActivation verified_activation(std::string data_space, CapabilityKind capability,
                                                std::string_view provider, std::optional<std::string> model,
                                                const std::optional<std::string>& endpoint,
                                                const CredentialMetadata& credential,
                                                std::string receipt = "pi-minimal-" + core::new_uuid_v4(),
                                                std::string_view verified_at = "2026-03-01T08:00:00+00:00") {
    return CapabilityActivation::verified(
        std::move(data_space),
        capability_config_fingerprint(capability, provider, model, endpoint,
                                      CredentialBinding{credential.handle, credential.revision}),
        VerificationMethod::real_minimal, std::move(receipt), core::parse_rfc3339(verified_at).value());
}

// Writes it; the test fails when the repository refuses.
inline void store_activation(const db::V5Database& database, const CapabilityActivation& activation) {
    auto saved = save_capability_activation(database, activation);
    ASSERT_TRUE(saved.has_value()) << capability_activation_error_text(saved.error());
}

// Sets the stored status text of a row as it stands.
inline void set_activation_status(const db::V5Database& database, std::string_view data_space,
                                  CapabilityKind capability, std::string_view provider, std::string status) {
    auto conn = database.acquire();
    ASSERT_TRUE(conn.has_value());
    auto done = (*conn)->execute(
        "UPDATE capability_activation_state SET status = ? WHERE data_space_id = ? AND capability_id = ? AND "
        "provider_id = ?",
        std::move(status), std::string(data_space), std::string(capability_kind_text(capability)),
        std::string(provider));
    ASSERT_TRUE(done.has_value()) << done.error().text();
}

}  // namespace qm::credentials::testing
