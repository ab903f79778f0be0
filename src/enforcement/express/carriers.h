// The vocabulary of courier tracking: the carrier table, the query check,
// the state labels, whether a node text reports the parcel signed for, the
// Juhe status mapping, node times and order, and the reconciliation of a
// track's state, label and delivered flag with its nodes. All pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/express/records.h"

namespace qm::express {

std::optional<std::string> courier_carrier_display_name(std::string_view carrier);
// The Juhe company code of a carrier code (or of a Juhe code itself), trimmed first.
std::optional<std::string> juhe_carrier_code(std::string_view carrier);
// courier_input_invalid on failure.
std::expected<void, std::string> validate_courier_query_input(std::string_view carrier, std::string_view tracking_number,
                                                              std::string_view phone_suffix);
std::string courier_state_label(std::string_view state);
inline bool is_signed_state(std::string_view state) { return !state.empty() && state.front() == '3'; }
bool is_signed_node_text(std::string_view text);
std::string juhe_status_to_state(std::string_view status);
// Milliseconds since the epoch; China Standard Time for the plain formats.
std::optional<std::int64_t> parse_track_time(std::string_view text);
void sort_track_nodes_newest_first(std::vector<TrackNode>& nodes);
bool reconcile_track_state(std::string& state, std::string& state_text, bool& delivered,
                           const std::vector<TrackNode>& nodes);

}  // namespace qm::express
