// The access of the material inbox for one local project: the switch, the
// signed-in Feishu account, that account's ready project Base and its
// connection, the explicit team project link, the linked case and the case's
// material folder. Compared whole before every step that writes.
#pragma once

#include <expected>
#include <string>

#include "projects/bankruptcy/material_inbox/material_inbox_previews.h"
#include "projects/bankruptcy/sources/sources.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

std::expected<InboxAccessScope, std::string> resolve_inbox_access_scope(db::V5Database& database,
                                                                        const CliLocator& locate,
                                                                        const std::string& installation_id,
                                                                        const std::string& project_id);

}  // namespace qm::bankruptcy
