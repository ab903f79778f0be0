// The knowledge base's lookups on the program's legal-data road: each
// binding opens an independent run (a session named by its key) and calls
// the legal-data tools through the connector road under it.
#pragma once

#include <memory>

#include "tools/connector_road/assembly.h"
#include "foundation/db/database.h"
#include "tools/kb_curate/legal_data_binding.h"

namespace qm::app {

kb_curate::KbLegalDataRoad make_kb_legal_data_road(db::V5Database database,
                                                   std::shared_ptr<const connector_road::ConnectorRoadHost> road);

}  // namespace qm::app
