// The JSON forms of the key slot list and of the credential status
// snapshot, with the snake_case keys the front end and the feedback
// collector read.
#pragma once

#include <vector>

#include "foundation/core/json.h"
#include "foundation/credentials/credential_slots.h"

namespace qm::credentials {

core::Json credential_slot_view_json(const CredentialSlotView& view);
core::Json credential_slot_views_json(const std::vector<CredentialSlotView>& views);
core::Json credential_status_snapshot_json(const CredentialStatusSnapshot& snapshot);

}  // namespace qm::credentials
