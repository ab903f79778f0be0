// Which documents a tool of a native run may have produced: recently written
// document files under the working directory and files its shell command
// names. The findings are candidates, never proof.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::agent_runtime {

// The system clock in 100-nanosecond units since 1970.
std::int64_t system_time_units_now();

// The last-write time (100-ns units) of a document file (by extension) that
// is neither a folder nor a link and was written at or after `threshold`.
std::optional<std::int64_t> is_output_candidate(const std::filesystem::path& path, std::int64_t threshold);

// At most 20 paths, newest first.
std::vector<std::string> output_scan(const std::filesystem::path& cwd, std::int64_t started,
                                     const std::optional<std::string>& command);

}  // namespace qm::agent_runtime
