/*
 * Masks failure texts before they are shown; wrap_failure joins prefix and detail first, so both
 * are redacted as one text.
 */
#include "assembly/run_contract/failure_text.h"

#include "foundation/core/utf8.h"
#include "runs/workbench_messages/provider_gate.h"

namespace qm::run_contract {

std::string sanitize_ai_failure_text(std::string_view text) {
    std::string out = workbench_messages::redact_error_detail(text);
    // Checked after redaction, so the fallback depends on what remains.
    if (core::is_blank(out)) return std::string(kAiServiceUnavailable);
    return out;
}

std::string wrap_failure(std::string_view prefix, std::string_view detail) {
    return sanitize_ai_failure_text(std::string(prefix) + std::string(detail));
}

}  // namespace qm::run_contract
