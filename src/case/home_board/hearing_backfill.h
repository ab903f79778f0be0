// Hearings that timelines stored before the promotion existed still become
// hearing candidates: before the home page's lists are read, the trusted
// timelines of the data space are scanned once per process and their hearing
// nodes handed to the promotion, case by case. A failed scan is tried again
// at the next read; nothing here ever fails a read.
#pragma once

#include <string_view>

#include "foundation/db/database.h"

namespace qm::home_board {

void run_hearing_backfill(db::V5Database& database, std::string_view data_space_id);

}  // namespace qm::home_board
