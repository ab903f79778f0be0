// The legal-data port of a re-check batch or apply as the program composes
// it: one call at a time in the whole process (shared with the cited-law
// fetch), by the public tool name, through the connector road under the
// batch's own run, so every call is authorised, metered and settled.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/citation_preview/legal_data_run.h"
#include "tools/connector_road/legal_data_family.h"
#include "tools/web_recheck/runner.h"

namespace qm::web_recheck {

// The connector tool of a public legal-data tool name (12 of them); none for another name.
std::optional<std::string_view> recheck_connector_tool_id(std::string_view public_name);

// `store` is the road's response store (none: the road is not ready): each
// call holds its cache key as running there, so the road asks the service
// itself instead of answering from memory.
std::shared_ptr<RecheckLegalDataPort> make_road_recheck_port(
    citation_preview::LegalDataRoad road, citation_preview::YuandianRunIdentity run,
    std::shared_ptr<connector_road::LegalDataResponseStore> store);

}  // namespace qm::web_recheck
