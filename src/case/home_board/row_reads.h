// Reading every row of one statement, for the home board's sources.
#pragma once

#include "foundation/db/rows.h"

namespace qm::home_board::detail {

using db::each_row;

}  // namespace qm::home_board::detail
