// Device-sync failures reduced to a fixed set of category codes (what the
// front end is told, as "device_sync:" and the code) and connection issue
// codes (why the last contact with the other computers failed). The
// sentences themselves only decide the code; they are never shown or logged.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::collaboration {

// The 19 category codes in their list order.
std::span<const std::string_view> device_sync_categories();
// The 6 connection issue codes in their list order.
std::span<const std::string_view> connection_issue_codes();

std::string_view device_sync_failure_category(std::string_view text);
std::optional<std::string_view> connection_issue_code(std::string_view text);
bool is_device_sync_category(std::string_view text);
bool is_connection_issue_code(std::string_view text);

// "device_sync:" and the category, without logging.
std::string device_sync_error_code(std::string_view text);
// The same, after writing "[device-sync] action=… stage=… outcome=failed
// category=…" to the diagnostic log (unknown names logged as `unknown`).
std::string report_device_sync_failure(std::string_view operation, std::string_view stage, std::string_view text);
// The log line alone, for tests and for callers that write it themselves.
std::string device_sync_failure_log_line(std::string_view operation, std::string_view stage, std::string_view text);

}  // namespace qm::collaboration
