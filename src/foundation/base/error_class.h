// Error classes: a short, fixed word derived from an error text, so failure
// lines never carry the text itself (file names, user data, server answers).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qm::base {

// Every class word, in the order the classification tries them.
inline constexpr std::array<std::string_view, 10> kErrorClasses = {
    "connector_state", "timeout",        "rate_limited",    "unauthorized",   "forbidden",
    "not_found",       "decode_failed",  "network_failed",  "database_failed", "request_failed"};

// One of kErrorClasses; never fails, allocates nothing.
std::string_view classify_error_class(std::string_view error_text);

// "[module] operation=<operation> failed:error_type=<class>", for a caller
// that writes its failure lines through a log of its own.
std::string operation_failure_line(std::string_view module, std::string_view operation,
                                   std::string_view error_text);

// Appends operation_failure_line(...) to the diagnostic log; the error text
// itself is written nowhere.
void log_operation_failure(std::string_view module, std::string_view operation,
                           std::string_view error_text);

}  // namespace qm::base
