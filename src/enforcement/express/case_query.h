// One parcel queried at the courier provider and saved as a track of a
// case scope: what the case conversation's tool and the independent
// session's tool both do once their own checks have passed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/pool.h"
#include "enforcement/express/case_tracks.h"
#include "enforcement/express/provider.h"
#include "enforcement/express/records.h"

namespace qm::express {

// The scope is checked before the provider is asked (and again inside the
// save); a parcel not known yet is saved as pending. A failure is a code:
// the ones the agent can act on as they are, the rest "courier_query_failed".
std::expected<CaseCourierTrackView, std::string> query_and_save_case_track(
    db::Pool& pool, const CaseCourierScope& scope, const CourierDigestKey& key, const CourierServiceSettings& settings,
    std::string_view carrier, std::string_view tracking_number, const std::optional<std::string>& phone_suffix,
    const CourierProviderServices& provider);

// Every object, at any depth, with its members in ascending key order.
}  // namespace qm::express
