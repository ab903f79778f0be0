// What the legal-data service 元典 has cost this month, and the one lock
// that lets only one metered legal-data call run at a time in the process
// (re-check batches, applies and cited-law fetches take turns).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "foundation/core/sync.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::citation_preview {

struct LegalDataMonthUsage {
    std::optional<std::uint32_t> limit;  // as passed in: the settings' monthly limit
    std::uint64_t used = 0;              // settled plus still reserved, this UTC month
};

// Credits settled by succeeded calls recorded this UTC month plus credits
// still reserved by calls authorised, running or of unknown outcome. Errors
// are host-tool internal texts: "内部错误:元典 Connector 本机账本损坏" for a
// negative sum, "内部错误:读取元典 Connector 本机账本失败" for a failed read.
std::expected<LegalDataMonthUsage, std::string> legal_data_month_usage(
    const db::V5Database& database, std::optional<std::uint32_t> limit,
    const core::Clock& clock = core::system_clock_instance());

// The process-wide legal-data call lock.
core::FifoMutex& legal_data_call_lock();

}  // namespace qm::citation_preview
