// Identifiers that leave the machine in a diagnostic report: a plain
// identifier stays as it is, anything else becomes a short reference unless
// it is one of the known names the caller allows.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qm::diagnostics {

// The provider and model ids a report may name as they are.
extern const std::span<const std::string_view> kReportProviderIds;
extern const std::span<const std::string_view> kReportModelIds;

// 1 to 64 bytes of ASCII letters, digits and "-", ".", "/", ":", "_", with
// no run of 20 or more letters and digits.
bool is_plain_identifier(std::string_view text);
// The text when it is a plain identifier the secret pass leaves alone;
// otherwise its reference label (an entry of `allowed` stays as it is).
std::string safe_identifier_or_reference(std::string_view text, std::span<const std::string_view> allowed);

}  // namespace qm::diagnostics
