// Previews of files the user picks: spreadsheets (.xlsx, .xls, .csv) read
// into sheets of cell texts for the page.
#pragma once

#include "foundation/commands/command_table.h"
#include "documents/previews/spreadsheet_preview.h"

namespace qm::previews {

void register_previews_commands(commands::CommandTable& table);

}  // namespace qm::previews
