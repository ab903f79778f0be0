// The line protocol between the program and the Feishu channel process (the
// agent runtime started with "--feishu-channel"): commands go to the
// process's standard input, events come back on its standard output, one
// compact JSON object per line. Both ends use this file, so what one writes
// the other reads by the same rules.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/core/json.h"

namespace qm::feishu_bot {

// The only protocol version the program speaks.
inline constexpr std::uint32_t kChannelProtocolVersion = 1;

// 4 to 256 bytes, "rbr_" first, only ASCII letters, digits and "_".
bool is_remote_opaque_reference(std::string_view text);

// ---------------------------------------------------------------- card buttons

// The value the program writes into a card button and gets back with the click.
struct AskUserValue {
    std::string user_input_request_ref;
    std::int64_t expected_request_revision = 0;
    std::string question_id;
    std::string answer;
    friend bool operator==(const AskUserValue&, const AskUserValue&) = default;
};
struct ApproveRestrictedActionValue {
    std::string action_ref;
    std::string run_ref;
    std::int64_t expected_run_epoch = 0;
    std::string decision;
    friend bool operator==(const ApproveRestrictedActionValue&, const ApproveRestrictedActionValue&) = default;
};
using CardActionValue = std::variant<AskUserValue, ApproveRestrictedActionValue>;

inline constexpr std::string_view kAskUserSchema = "quillmark.ask_user.v1";
inline constexpr std::string_view kRestrictedApprovalSchema = "quillmark.restricted_approval.v1";

core::Json card_action_value_to_json(const CardActionValue& value);
// Nothing for another schema, an unknown or missing key, a null or a value of
// the wrong type.
std::optional<CardActionValue> card_action_value_from_json(const core::Json& value);
// Whether a well-formed value may be acted upon at all.
bool card_action_value_acceptable(const CardActionValue& value);

// ---------------------------------------------------------------- events

namespace event {
struct Ready {
    std::uint32_t protocol_version = 0;
    std::vector<std::string> capabilities;
};
struct Started {};
struct Stopped {
    std::string reason;
};
struct Error {
    std::string code;
    std::optional<std::string> request_id;
    std::optional<std::string> command_type;
    std::optional<std::int64_t> http_status;
    std::optional<std::int64_t> feishu_code;
    std::optional<bool> definitive;
};
struct RegistrationQr {
    std::string request_id;
    std::string url;
    std::int64_t expires_in = 0;
};
struct RegistrationStatus {
    std::string request_id;
    std::string status;
    std::optional<std::int64_t> interval;
};
struct RegistrationFailed {
    std::string request_id;
    std::string code;
};
struct RegistrationComplete {
    std::string request_id;
    std::string app_id;
    std::string app_secret;
};
struct Verification {
    bool complete = false;
    std::vector<std::string> missing;
    std::string remediation;
    std::vector<std::string> recommended_missing;
};
struct DeliveryReceipt {
    std::optional<std::string> request_id;
    std::optional<std::string> message_id;
};
struct Message {
    std::string event_id;
    std::string message_id;
    std::string occurred_at;
    std::string msg_type;
    std::string chat_type;
    std::string receive_id;
    std::string sender_open_id;
    std::string tenant_key;
    std::string text;
};
struct CardAction {
    std::string event_id;
    std::string message_id;
    std::string chat_type;
    std::string receive_id;
    std::string sender_open_id;
    std::string tenant_key;
    CardActionValue action_value;
};
}  // namespace event

using SidecarEvent =
    std::variant<event::Ready, event::Started, event::Stopped, event::Error, event::RegistrationQr,
                 event::RegistrationStatus, event::RegistrationFailed, event::RegistrationComplete,
                 event::Verification, event::DeliveryReceipt, event::Message, event::CardAction>;

// One trimmed line of the process's output. The failure text is for tests
// only: the program logs a fixed line and never the line or the reason.
std::expected<SidecarEvent, std::string> parse_sidecar_event(std::string_view line);
// The event as the channel process writes it: compact JSON and one LF.
std::string sidecar_event_line(const SidecarEvent& event);

// Version 1 and the "registerApp" capability.
bool ready_is_usable(const event::Ready& ready);

// ---------------------------------------------------------------- commands

namespace command {
struct RegisterApp {
    std::string request_id;
    std::optional<std::string> app_id;
};
struct CancelRegistration {};
struct Start {
    std::string app_id;
    std::string app_secret;
};
struct Verify {
    std::string app_id;
};
// A fixed reply, not awaited; `request_id` set makes it a delivery.
struct Send {
    std::optional<std::string> request_id;
    std::string chat_type;
    std::string receive_id;
    std::string text;
};
struct SendCard {
    std::string request_id;
    std::string chat_type;
    std::string receive_id;
    core::Json card;
};
struct UpdateCard {
    std::string request_id;
    std::string chat_type;
    std::string receive_id;
    core::Json card;
    std::string message_id;
};
struct SendFile {
    std::string request_id;
    std::string chat_type;
    std::string receive_id;
    std::string file_name;
    std::string file_path;
};
struct Stop {};
}  // namespace command

using ChannelCommand =
    std::variant<command::RegisterApp, command::CancelRegistration, command::Start, command::Verify, command::Send,
                 command::SendCard, command::SendFile, command::UpdateCard, command::Stop>;

// The nine names in their fixed order, and the four that send something out.
inline constexpr std::string_view kCommandNames[] = {"registerApp", "cancelRegistration", "start",
                                                     "verify",      "send",               "sendCard",
                                                     "sendFile",    "updateCard",         "stop"};
bool is_outbound_command_name(std::string_view name);
std::string_view channel_command_name(const ChannelCommand& command);

// Compact JSON and one LF, no CR.
std::string channel_command_line(const ChannelCommand& command);
// What the channel process reads: keys in any order, unknown keys refused.
std::expected<ChannelCommand, std::string> parse_channel_command(std::string_view line);

// ---------------------------------------------------------------- errors

// The matching entry of kCommandNames (exact case), else "unknown".
std::string_view known_command_name(const std::optional<std::string>& command_type);
// "feishu_<code>" when Feishu gave one; else "sidecar_" and at most 48 of the
// characters a–z, 0–9 and "_" of `code`; else "sidecar_command_failed".
std::string delivery_failure_code(std::string_view code, std::optional<std::int64_t> feishu_code);
// The one log line an error event writes.
std::string sidecar_error_log_line(const event::Error& error);

// ---------------------------------------------------------------- the channel's standard error

// The rest after "[feishu-channel] " when the line is one of the channel's
// fixed diagnostic forms ("code" or "code cmd=<command> [http=N] [feishu=N]").
std::optional<std::string> channel_diagnostic(std::string_view line);
// The log line for one line of the channel's standard error.
std::string channel_stderr_log_line(std::string_view line);

// Logs the channel's standard error line by line: diagnostic lines always,
// other lines up to 50, then one notice.
class ChannelStderrFilter {
public:
    static constexpr int kUnexpectedLimit = 50;
    // The log lines this stderr line gives (none, one, or one and the notice).
    std::vector<std::string> accept(std::string_view line);

private:
    int unexpected_ = 0;
};

}  // namespace qm::feishu_bot
