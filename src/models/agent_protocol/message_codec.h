// Reading, writing and checking one line of the runtime's standard output.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "models/agent_protocol/agent_protocol.h"
#include "models/agent_protocol/messages.h"
#include "models/agent_protocol/runtime_records.h"
#include "foundation/core/json.h"

namespace qm::agent_protocol {

// The "type" of a message ("ready", "delta", ...).
std::string_view sidecar_message_type(const PiSidecarMessage& message);
std::string_view direct_message_type(const PiDirectSidecarMessage& message);

// One line of the runtime's standard output (without its line feed). The
// error is the reader's one-line description ("missing field `usage`", ...).
std::expected<PiSidecarMessage, core::JsonError> decode_sidecar_message(std::string_view line);
// The same for a value parsed already; repeated keys are refused here too when
// the value comes from `parse_sidecar_line` (which keeps them).
std::expected<PiSidecarMessage, core::JsonError> decode_sidecar_message_value(const core::ParsedJson& value);
std::expected<PiSidecarMessage, core::JsonError> decode_sidecar_message_value(const Json& value);
// Parses a line for a reader that looks at it before decoding, keeping
// repeated keys so that decoding still refuses them.
std::expected<core::ParsedJson, core::JsonError> parse_sidecar_line(std::string_view line);
std::expected<PiDirectSidecarMessage, core::JsonError> decode_direct_sidecar_message(std::string_view line);

// Writes a message as one compact line (without the line feed), "type" first.
std::string encode_sidecar_message(const PiSidecarMessage& message);
std::string encode_direct_sidecar_message(const PiDirectSidecarMessage& message);

// The reply checks: version 4, the pending request's id, a valid rejection.
std::expected<void, std::string> check_sidecar_reply(const PiSidecarMessage& message, std::string_view request_id);
std::expected<void, std::string> check_direct_sidecar_reply(const PiDirectSidecarMessage& message,
                                                            std::string_view request_id);
std::expected<void, std::string> check_provider_rejection(const PiProviderRejectionV1& rejection);

}  // namespace qm::agent_protocol
