/*
 * Runs a command body, optionally one at a time under a process-wide lock, and passes its result
 * through unchanged after logging a failure. The logged text goes through redact_org_message,
 * while the caller still receives the full message. A search for a record by its id sits beside
 * this.
 */
#include "projects/bankruptcy/core/command_frame.h"

#include <chrono>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/feishu_base/feishu_identity.h"

namespace qm::bankruptcy {

std::mutex& bankruptcy_base_write_lock() {
    // Created on first use and never deleted, so it stays valid while other static objects are
    // destroyed at exit.
    static auto* m = new std::mutex;
    return *m;
}

std::string redact_org_message(const std::string& message) {
    // The organisation's name stays out of the log, wherever the text names it.
    return message.find(feishu_base::kSignedInOrganisationLead) != std::string::npos
               ? std::string("project_access_context")
               : message;
}

void log_bankruptcy_command_failure(std::string_view operation, std::int64_t elapsed_ms, const std::string& message) {
    base::append_diagnostic_log_line(fmt::format("[bankruptcy] command_failed op={} elapsed_ms={} error_class=host_error message={}",
                                                 operation, elapsed_ms, redact_org_message(message)));
}

std::expected<core::Json, std::string> run_bankruptcy_command(
    std::string_view operation, bool take_write_lock,
    const std::function<std::expected<core::Json, std::string>()>& body) {
    // Taken before the lock, so the logged time includes any wait for it.
    const auto start = std::chrono::steady_clock::now();
    std::expected<core::Json, std::string> result;
    if (take_write_lock) {
        // Held for the body only and released before logging. std::mutex is not recursive, so the
        // body must not take this lock again.
        std::lock_guard lk(bankruptcy_base_write_lock());
        result = body();
    } else {
        result = body();
    }
    if (!result)
        log_bankruptcy_command_failure(
            operation,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
            result.error());
    return result;
}

// The result points into records, so it lasts only while that array is neither changed nor
// destroyed. Null means no match or no array; malformed entries are skipped.
const core::Json* find_base_record_by_id(const core::Json& records, std::string_view id) {
    if (!records.is_array()) return nullptr;
    for (const auto& r : records) {
        if (!r.is_object()) continue;
        auto it = r.find("record_id");
        if (it != r.end() && it->is_string() && it->get_ref<const std::string&>() == id) return &r;
    }
    return nullptr;
}

}  // namespace qm::bankruptcy
