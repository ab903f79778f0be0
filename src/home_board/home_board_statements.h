// The statements one read of the case board and of the reminder feed runs
// with the data space bound to every parameter, as the benchmarks run them
// directly in SQLite beside the reads themselves.
#pragma once

#include <string_view>
#include <vector>

namespace qm::host_services {

std::vector<std::string_view> home_case_board_statements();
// The feed's own reads besides the board's: hearing places, work items,
// calendar entries, appeal and custody deadlines, the trusted timelines, the
// stored rows and the listed rows.
std::vector<std::string_view> reminder_feed_statements();

}  // namespace qm::host_services
