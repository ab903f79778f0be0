// The element fill's ports in the running program: the settings file, the
// configured model and its credentials, the agent runtime, the OCR route
// the case's parties, materials and workbench documents, and the page
// events.
#pragma once

#include <memory>

#include "foundation/base/paths.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/db/database.h"
#include "casework/pleadings_fill/pleadings_fill.h"

namespace qm::app {

std::shared_ptr<pleadings_fill::ElementFillServices> make_element_fill_services(
    std::shared_ptr<credentials::CredentialBroker> broker, db::V5Database database, base::V5Paths paths);

}  // namespace qm::app
