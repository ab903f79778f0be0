/*
 * Decides whether an identifier may appear in a report as written. Text that has a plain shape and
 * that the secret redaction leaves unchanged is returned as it is; the rest goes to
 * error_reference_label together with the allowed names.
 */
#include "app/diagnostics/report_identifiers.h"

#include <array>
#include <cctype>

#include "foundation/base/log_safe.h"
#include "foundation/base/redaction.h"

namespace qm::diagnostics {

namespace {

constexpr std::array<std::string_view, 7> kProviders = {
    "anthropic", "quillmark-custom", "deepseek", "google-gemini", "minimax-cn", "openai", "openai-codex",
};
constexpr std::array<std::string_view, 11> kModels = {
    "MiniMax-M2.1",  "MiniMax-M2.7",      "deepseek-chat",                "deepseek-flash",
    "deepseek-v3.2", "deepseek-v4-flash", "deepseek-v4-flash-vision-exp", "deepseek-v4-pro",
    "gpt-5.3-codex", "gpt-5.4",           "gpt-5.6-sol",
};

}  // namespace

const std::span<const std::string_view> kReportProviderIds{kProviders};
const std::span<const std::string_view> kReportModelIds{kModels};

bool is_plain_identifier(std::string_view t) {
    if (t.empty() || t.size() > 64) return false;
    std::size_t run = 0;
    for (char c : t) {
        // The cast matters: a negative char passed to isalnum is undefined behaviour.
        const bool alnum = std::isalnum(static_cast<unsigned char>(c)) != 0;
        if (!alnum && c != '-' && c != '.' && c != '/' && c != ':' && c != '_') return false;
        // Separators restart the count, so "deepseek-v4-flash" has a longest run of 8, while 20
        // letters and digits in a row are refused as resembling a key.
        run = alnum ? run + 1 : 0;
        if (run >= 20) return false;
    }
    return true;
}

std::string safe_identifier_or_reference(std::string_view text, std::span<const std::string_view> allowed) {
    if (is_plain_identifier(text) && base::redact_secret_tokens(text) == text) return std::string(text);
    return base::error_reference_label(text, allowed);
}

}  // namespace qm::diagnostics
