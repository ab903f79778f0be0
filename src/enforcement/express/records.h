// What every courier part shares: the tracking node, the courier service
// settings (which provider answers and the Kuaidi100 customer id) and the
// reduction of a phone number to what is sent and kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::settings {
struct V5Settings;
}

namespace qm::express {

struct TrackNode {
    std::string time;
    std::string context;
    bool operator==(const TrackNode&) const = default;
};

core::Json nodes_to_json(const std::vector<TrackNode>& nodes, std::size_t limit = SIZE_MAX);
// One JSON array of nodes, each an object with the two text members; false on anything else.
bool nodes_from_json(const core::Json& value, std::vector<TrackNode>& out);

struct CourierServiceSettings {
    bool use_juhe = false;
    std::string kuaidi100_customer;
};

// Kuaidi100 with an empty customer when the document has no migrated section.
CourierServiceSettings courier_service_settings(const settings::V5Settings& document);

// Trimmed; an 11-digit number is cut to its last four digits.
std::string courier_query_phone(std::string_view phone);

}  // namespace qm::express
