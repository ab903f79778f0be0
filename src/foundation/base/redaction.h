// Redaction of credentials, local paths and personal information in texts
// that are logged, shown or sent away, and the preparation of log messages.
// Pure text-to-text functions over patterns compiled once per process; none
// fails. Input that is not valid UTF-8 is read with U+FFFD in place of the
// invalid bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::base {

inline constexpr std::string_view kRedactedPlaceholder = "[REDACTED]";
inline constexpr std::string_view kRedactedPrivateKeyPlaceholder = "[REDACTED PRIVATE KEY]";
inline constexpr std::string_view kLocalPathPlaceholder = "[本机路径]";
inline constexpr std::string_view kPersonalInfoPlaceholder = "[个人信息已隐藏]";

// Longest log message kept, in Unicode scalar values.
inline constexpr std::size_t kLogMessageMaxChars = 4000;

// Authorisation-scheme credentials, prefixed API keys, cloud access keys,
// JSON web tokens, named secrets, hook URLs, secret-like identifiers.
std::string redact_secret_tokens(std::string_view text);
// Secrets in query strings, hook URLs, sensitive headers, labelled secrets,
// private-key blocks.
std::string redact_named_secrets(std::string_view text);
// Both passes: the redaction of the log, feedback tickets and error texts.
std::string redact_secrets(std::string_view text);
// Local file paths (Unix homes and system folders, Windows drives, network
// shares, ~/, file:// URLs) become "[本机路径]"; web URLs keep their paths.
std::string redact_urls_and_paths(std::string_view text);
// Paths, both secret passes, then identity, mobile and bank card numbers:
// for texts that leave the machine.
std::string redact_secrets_and_personal_info(std::string_view text);
// Removes every exact occurrence of `known_secret` (when not empty), then
// redact_secrets_and_personal_info.
std::string redact_and_sanitize_error_text(std::string_view text, std::string_view known_secret);
// 18-character unified social credit codes and runs of 15 or more digits
// (with a directly following x or X) become "<redacted-digits>"; the rest of
// the text is kept.
std::string redact_identity_numbers(std::string_view text);

// Every log message: line breaks normalised to LF (a final one dropped), cut
// to 4000 characters, secrets redacted, and an HTTP 4xx/5xx status that the
// redaction swallowed appended as " [HTTP nnn]".
std::string sanitize_log_message(std::string_view text);

}  // namespace qm::base
