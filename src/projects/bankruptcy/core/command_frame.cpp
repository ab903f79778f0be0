#include "projects/bankruptcy/core/command_frame.h"

#include <chrono>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"

namespace qm::bankruptcy {

std::mutex& bankruptcy_base_write_lock() {
    static auto* m = new std::mutex;
    return *m;
}

std::string redact_org_message(const std::string& message) {
    // The organisation's name stays out of the log, wherever the text names it.
    return message.find("当前登录的组织是「") != std::string::npos ? std::string("project_access_context") : message;
}

void log_bankruptcy_command_failure(std::string_view operation, std::int64_t elapsed_ms, const std::string& message) {
    base::append_diagnostic_log_line(fmt::format("[bankruptcy] command_failed op={} elapsed_ms={} error_class=host_error message={}",
                                                 operation, elapsed_ms, redact_org_message(message)));
}

std::expected<core::Json, std::string> run_bankruptcy_command(
    std::string_view operation, bool take_write_lock,
    const std::function<std::expected<core::Json, std::string>()>& body) {
    const auto start = std::chrono::steady_clock::now();
    std::expected<core::Json, std::string> result;
    if (take_write_lock) {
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

bool is_valid_email(std::string_view text) {
    if (text.size() > 254) return false;
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    const auto at = text.find('@');
    if (at == std::string_view::npos) return false;
    const std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
    if (local.empty() || local.size() > 64) return false;
    if (local.front() == '.' || local.front() == '-' || local.back() == '.') return false;
    if (local.find("..") != std::string_view::npos) return false;
    for (unsigned char c : local)
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '+' || c == '-')) return false;
    std::vector<std::string_view> labels;
    std::size_t i = 0;
    for (;;) {
        const auto dot = domain.find('.', i);
        labels.push_back(domain.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i));
        if (dot == std::string_view::npos) break;
        i = dot + 1;
    }
    if (labels.size() < 2) return false;
    for (std::string_view l : labels) {
        if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
        for (unsigned char c : l)
            if (!(std::isalnum(c) || c == '-')) return false;
    }
    const std::string_view last = labels.back();
    if (last.size() < 2) return false;
    for (unsigned char c : last)
        if (!std::isalpha(c)) return false;
    return true;
}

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
