// The one failure record of the Feishu gateway, how a run of the Feishu
// command-line tool is classified, and the rules over the tool's answers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"

namespace qm::feishu_base {

using core::Json;

// How far a request got: whether anything may have reached Feishu.
enum class RequestPhase : std::uint8_t { NotLaunched = 0, Rejected = 1, Ambiguous = 2 };

// The read status of a source table, which is also the class of a failure
// (only Forbidden and Failed occur there).
enum class ReadStatus : std::uint8_t { NotRead = 0, Ready = 1, Empty = 2, Forbidden = 3, Failed = 4 };

std::string_view phase_name(RequestPhase phase);      // "NotLaunched", …
std::string_view read_status_name(ReadStatus status);  // "NotRead", "Ready", …
std::string_view read_status_json(ReadStatus status);  // "notRead", "ready", …

inline constexpr std::string_view kAccessRefusedText = "飞书登录已失效或当前用户无权读取，请检查登录与资源权限。";
inline constexpr std::string_view kGeneralReadFailureText = "飞书读取失败，请检查连接、表权限与 CLI 版本后重试。";
inline constexpr std::string_view kMissingDataText = "飞书 CLI 返回缺少数据。";
inline constexpr std::string_view kAccessChangedText = "飞书接入刚变更，请重试。";

struct FeishuCliError {
    std::optional<std::int64_t> code;
    std::optional<std::string> detail;  // for the log only ("diag=")
    std::optional<std::string> hint;    // extra text for the user
    std::string message;
    bool tenant_mismatch = false;
    // A write refused before it ran because the signed-in Feishu user or
    // account is no longer the one the write was confirmed for.
    bool principal_changed = false;
    RequestPhase phase = RequestPhase::Ambiguous;
    ReadStatus error_class = ReadStatus::Failed;

    // The text a user sees: the hint when there is one, else the message.
    const std::string& text() const { return hint ? *hint : message; }
};

// Constructors; each writes its own log line.
FeishuCliError request_not_launched(std::string message);
FeishuCliError read_error(std::string message);
FeishuCliError access_forbidden();

// A successful answer's data: {"ok":true,"identity":"user","data":…}.
std::expected<Json, FeishuCliError> unwrap_cli_envelope(const Json& answer);
// A failed run, from the tool's standard error (or an envelope's text).
FeishuCliError classify_cli_failure(std::string_view text, std::optional<int> exit_code);
// A read that timed out, in the runner or as the tool reported it.
bool is_read_timeout(const FeishuCliError& error);
// The tool's own message of a JSON error, at most 4000 characters, redacted.
std::optional<std::string> extract_cli_error_message(std::string_view text);

// The text of a JSON value, or nothing when it is not one.
std::optional<std::string> json_text_at(const Json& value, std::string_view pointer);

}  // namespace qm::feishu_base
