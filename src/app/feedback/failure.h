// Failure texts of the feedback operations: the text of a refused response
// of the hosted service (only whitelisted fields of its body), the one-line
// summary a ticket keeps in `last_error`, the short log summary of any
// failure text, and the small parsers behind them. All pure; none fails.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::feedback {

// The copy of a failure payload that may be reported: only a few keys keep
// their values, and only as short plain tokens.
core::Json sanitize_failure_payload(const core::Json& value);
// The value as sanitize_failure_payload keeps it under `key`, or "[REDACTED]".
std::string sanitize_reported_value(std::string_view key, std::string_view value);

// context + ":Supabase HTTP " + status + the reported fields of the body
// (or " body=redacted").
std::string format_feedback_response_failure(std::string_view context, std::uint16_t status, std::string_view body);

// "反馈操作失败:" + "HTTP n" + "code=…" + "\nretryable=…" (present parts).
std::string feedback_failure_summary(std::string_view text);

// The status after a piece "http" (any case), 100 to 599.
std::optional<std::uint16_t> extract_http_status(std::string_view text);

// The sanitised value of the first usable `alias=value` token.
std::optional<std::string> find_reported_field(std::string_view text, std::string_view key,
                                               std::initializer_list<std::string_view> aliases);

// Whitelisted key=value pairs of a failure text, for the log
// ("reason=unclassified" when none).
std::string feedback_failure_log_summary(std::string_view text);

// The text split at Unicode white space, without empty pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

}  // namespace qm::feedback
