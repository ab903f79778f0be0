/*
 * Converts tracking nodes to and from JSON, and reduces the settings document and a phone number
 * to what a courier query needs. The functions share no state.
 */
#include "enforcement/express/records.h"

#include "foundation/core/utf8.h"
#include "foundation/settings/v5_settings.h"

namespace qm::express {

core::Json nodes_to_json(const std::vector<TrackNode>& nodes, std::size_t limit) {
    core::Json out = core::Json::array();
    for (std::size_t i = 0; i < nodes.size() && i < limit; ++i) {
        core::Json n = core::Json::object();
        n["time"] = nodes[i].time;
        n["context"] = nodes[i].context;
        out.push_back(std::move(n));
    }
    return out;
}

bool nodes_from_json(const core::Json& value, std::vector<TrackNode>& out) {
    if (!value.is_array()) return false;
    // Filled aside and moved out only at the end, so a bad element leaves out untouched. An empty
    // array succeeds and empties out.
    std::vector<TrackNode> nodes;
    for (const auto& n : value) {
        if (!n.is_object()) return false;
        auto t = n.find("time");
        auto c = n.find("context");
        if (t == n.end() || c == n.end() || !t->is_string() || !c->is_string()) return false;
        nodes.push_back({t->get<std::string>(), c->get<std::string>()});
    }
    out = std::move(nodes);
    return true;
}

CourierServiceSettings courier_service_settings(const settings::V5Settings& document) {
    CourierServiceSettings out;
    if (!document.migrated) return out;
    const auto& tools = document.migrated->tools;
    // Padding is ignored but case is not: " juhe " selects Juhe, while "Juhe" or an absent value
    // means Kuaidi100.
    if (tools.courier_provider) out.use_juhe = core::trim_unicode_whitespace(*tools.courier_provider) == "juhe";
    if (tools.kuaidi100_customer) out.kuaidi100_customer = *tools.kuaidi100_customer;
    return out;
}

std::string courier_query_phone(std::string_view phone) {
    std::string t(core::trim_unicode_whitespace(phone));
    // For example, "13800001234" becomes "1234", while "138-0000-1234" is 13 bytes long and is
    // returned whole.
    if (t.size() == 11 && t.find_first_not_of("0123456789") == std::string::npos) return t.substr(7);
    return t;
}

}  // namespace qm::express
