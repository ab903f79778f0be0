// JSON forms of this module's records, for the .cpp files of commands that
// answer or take them (include only in .cpp files: it pulls in the JSON
// library).
//
// DiagnosticInfo: every key written in its order, absent values as null,
// numbers that are not finite as null. On reading, the required keys
// (installation_id, client_id_short, app_version, os_version, language,
// llm_provider, ocr_provider, stats, settings_snapshot, system_info,
// stderr_tail and the required keys of the sub-records) must be there; a
// repeated key or a value of the wrong type is refused; unknown keys are
// ignored; other missing keys take their defaults.
#pragma once

#include <expected>
#include <string_view>

#include "foundation/core/json_codec.h"
#include "app/diagnostics/diagnostic_info.h"

template <>
struct qm::core::JsonCodec<qm::diagnostics::DiagnosticInfo> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, qm::diagnostics::DiagnosticInfo& out);
    static void encode(const qm::diagnostics::DiagnosticInfo& v, Json& out);
};

namespace qm::diagnostics {

core::Json encode_diagnostic_info(const DiagnosticInfo& info);
std::expected<DiagnosticInfo, core::JsonError> decode_diagnostic_info(const core::Json& value);
// From text, with " at line L column C" in the error.
std::expected<DiagnosticInfo, core::JsonError> decode_diagnostic_info_text(std::string_view text);

}  // namespace qm::diagnostics
