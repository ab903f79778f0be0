// The ordered deletion of every row of one case outside its workbench: 200
// statements, each keyed only by the data space and the case (directly or
// through a parent table, which is deleted after its children). Every "?"
// but the last takes the data space id, the last one the case id.
#pragma once

#include <array>
#include <string_view>

namespace qm::recycle_bin {

extern const std::array<std::string_view, 200> CASE_PURGE_DELETE_STATEMENTS;

}  // namespace qm::recycle_bin
