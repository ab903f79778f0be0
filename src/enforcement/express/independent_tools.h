// The courier tools of the independent agent's sessions. A session linked
// to a case works on that case's courier tracks; one without a case works
// on the courier track store of the data space and principal. The caller
// has checked the session (not archived, its case the context's) and
// resolved the host's data space and principal.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "foundation/core/json.h"
#include "foundation/db/pool.h"
#include "enforcement/express/provider.h"

namespace qm::express {

struct IndependentCourierScope {
    std::string data_space_id, principal_id;
    std::optional<std::string> case_id;
};

struct CourierQueryInput {
    std::string carrier, tracking_number;
    std::optional<std::string> recipient_phone_suffix;
    std::optional<std::string> record_ref;  // refresh a stored record instead of a new query
};

// A new query (carrier and number trimmed and checked) or a refresh (only a
// UUID `recordRef`); anything else, unknown members included, is
// "courier_input_invalid".
std::expected<CourierQueryInput, std::string> parse_courier_query_input(const core::Json& args);

// The arguments of either tool: a query input for "query_and_track_courier",
// nothing (an empty object required) for "get_courier_tracks".
std::expected<std::optional<CourierQueryInput>, std::string> parse_courier_tool_args(std::string_view tool,
                                                                                     const core::Json& args);

// "get_courier_tracks" or "query_and_track_courier": the answer with its
// objects' members in ascending key order, or a failure code text.
std::expected<core::Json, std::string> run_independent_courier_tool(std::string_view tool, const core::Json& args,
                                                                   const IndependentCourierScope& scope,
                                                                   const base::V5Paths& paths, db::Pool& pool,
                                                                   const CourierProviderServices& provider);

// The failure object the independent agent is shown: {message, reasonCode}.
core::Json independent_courier_failure(std::string_view code);

}  // namespace qm::express
