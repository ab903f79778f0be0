/*
 * Command registration for previews, handed straight to the spreadsheet preview's own function.
 */
#include "documents/previews/previews.h"

namespace qm::previews {

void register_previews_commands(commands::CommandTable& table) { register_spreadsheet_preview_commands(table); }

}  // namespace qm::previews
