// Proving a company-data key with its service before it is kept. Blocking:
// run it on a pool thread.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/core/json.h"

namespace qm::company_data {

// The company-data check: `tools/list` on the "company" server (no
// initialize), within `limit`. Findings {"ok", "provider": "qcc",
// "tool_count"}, or the sentence shown to the user, without the key.
std::expected<core::Json, std::string> verify_qcc_key(std::string_view endpoint, std::string_view key,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace qm::company_data
