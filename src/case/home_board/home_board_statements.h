// The statements one read of the case board runs with the data space bound
// to every parameter, as the benchmarks run them directly in SQLite beside
// the read itself.
#pragma once

#include <string_view>
#include <vector>

namespace qm::home_board {

std::vector<std::string_view> home_case_board_statements();

}  // namespace qm::home_board
