// Texts that may carry private content, made fit for the log, diagnostics
// and feedback: reference labels for identifiers and failed items, and the
// crash-log excerpts that go with a feedback report.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::base {

// Longest crash excerpt, in Unicode scalar values, before redaction.
inline constexpr std::size_t kCrashExcerptMaxChars = 4000;

// A text that can be named without showing it: an existing label
// ("ref:" + 8 lower-case hex digits) and the caller's readable vocabulary
// (`allowed`, compared exactly) come back unchanged; anything else becomes
// "ref:" + the first 8 hex digits of its SHA-256. Equal texts give equal
// labels.
std::string error_reference_label(std::string_view text, std::span<const std::string_view> allowed);
std::string error_reference_label(std::string_view text, std::initializer_list<std::string_view> allowed = {});

// One excerpt per crash entry (its lines), in order: the lines joined with
// LF, cut to the first 4000 characters, secrets redacted.
std::vector<std::string> crash_entry_excerpts(std::span<const std::vector<std::string>> entries);

}  // namespace qm::base
