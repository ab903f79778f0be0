// The program's side of the web re-check: closing a batch's run on the
// business database, dropping replaced answers from the legal-data road's
// memory, and the legal-data port of a batch's calls.
#pragma once

#include <memory>

#include "tools/connector_road/assembly.h"
#include "foundation/db/database.h"
#include "tools/web_recheck/commands.h"

namespace qm::app {

std::shared_ptr<web_recheck::WebRecheckServices> make_web_recheck_services(
    const db::V5Database& database, std::shared_ptr<connector_road::ConnectorRoadHost> road);

}  // namespace qm::app
