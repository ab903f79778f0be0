// The metadata of the stored credentials: the typed record of one row of
// `credential_metadata` and the two reads of the store. No secret is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/time.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/credentials/credential_store.h"

namespace qm::db {
class Statement;
}

namespace qm::credentials {

// One row as read, before any text is parsed.
struct CredentialMetadataRow {
    std::string handle;
    std::string owner_scope;
    std::string provider_or_connector_id;
    std::string kind;
    int64_t revision = 0;
    std::string state;
    int64_t secret_present = 0;
    std::string origin;
    std::optional<std::string> verified_at;
    std::optional<std::string> expires_at;
    std::string updated_at;
};

struct CredentialMetadata {
    CredentialOwnerScope owner_scope;
    std::string provider_or_connector_id;
    CredentialHandle handle;
    int64_t revision = 0;
    std::optional<core::SystemTime> verified_at;
    std::optional<core::SystemTime> expires_at;
    core::SystemTime updated_at{};
    bool secret_present = false;
    CredentialOrigin origin = CredentialOrigin::user_entered;
    CredentialState state = CredentialState::missing;
    CredentialKind kind = CredentialKind::api_key;
};

// The eleven columns every metadata read selects, in their order.
inline constexpr std::string_view kCredentialMetadataColumns =
    "handle, owner_scope, provider_or_connector_id, kind, revision, state, secret_present, origin, "
    "verified_at, expires_at, updated_at";

// Reads the current row by column name; a missing column or another storage
// type is a database error.
CredentialResult<CredentialMetadataRow> decode_credential_metadata_row(const db::Statement& statement);
// Parses the texts; the first that does not parse is damaged metadata.
CredentialResult<CredentialMetadata> credential_metadata_from_row(const CredentialMetadataRow& row);

// Blocking reads on the store's connection: run them on a pool thread.
CredentialResult<std::optional<CredentialMetadata>> get_by_handle(const CredentialMetadataStore& store,
                                                                  const CredentialHandle& handle);
// Ordered by the handle text; one damaged row fails the whole list.
CredentialResult<std::vector<CredentialMetadata>> list_by_owner_scope(const CredentialMetadataStore& store,
                                                                      const CredentialOwnerScope& scope);

// "missing", "valid", "saved_unverified" or "reconnect_required".
std::string_view courier_credential_status(const std::optional<std::string>& customer,
                                           const std::optional<CredentialMetadata>& metadata);

// The store's time text: UTC with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string credential_time_text(core::SystemTime t);

}  // namespace qm::credentials
