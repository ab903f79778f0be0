// The credential bundle the runtime receives, the credential frames both
// ends write and check, the answer to a sign-in prompt, and a line of the
// runtime's standard input as the runtime reads it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "models/agent_protocol/native.h"
#include "models/agent_protocol/requests.h"
#include "foundation/core/json.h"

namespace qm::agent_protocol {

// The credential bundle the runtime receives.
struct PiCredentialApiKey {
    std::optional<std::string> key;
    std::map<std::string, std::string> env;
};
struct PiCredentialOAuth {
    std::string access, refresh;
    std::uint64_t expires = 0;
};
using PiCredential = std::variant<PiCredentialApiKey, PiCredentialOAuth>;
std::expected<PiCredential, core::JsonError> decode_pi_credential(std::string_view text);
std::string encode_pi_credential(const PiCredential& credential);

// The credential frames: `credential_deliver` (host → runtime) and
// `credential_writeback` (runtime → host) share their members.
struct CredentialFrame {
    std::string credential_b64;
    std::uint32_t credential_frame_version = 1;
    std::string credential_handle;
    std::int64_t expires_at_unix_ms = 0;
    std::string invocation_id, provider_id;
    std::int64_t revision = 0;
    std::uint64_t run_epoch = 0;
    std::string run_id, session_id, type;
};
// The `credential_deliver` line (without the line feed) for `payload`; the
// intermediate Base64 text is wiped before it is released.
std::string build_sidecar_credential_message(const PiCredentialBinding& binding, std::string_view payload);
// The same frame with type "credential_writeback", written by the runtime.
std::string build_credential_writeback_message(const PiCredentialBinding& binding, std::string_view payload);
// Checks a `credential_writeback` line against the run's binding and yields
// the decoded secret, or the frame error's text.
std::expected<std::string, std::string> parse_credential_writeback_frame(std::string& line,
                                                                         const PiCredentialBinding& binding);
inline constexpr std::size_t kMaxCredentialFrameBytes = 262144;

// The user's answer to a sign-in prompt (host → runtime), bound like the
// credential frames.
struct CredentialPromptResponse {
    std::string type = "credential_prompt_response";
    std::uint32_t credential_frame_version = 1;
    std::string run_id, session_id, invocation_id;
    std::uint64_t run_epoch = 0;
    std::string provider_id, credential_handle;
    std::int64_t revision = 0;
    std::int64_t expires_at_unix_ms = 0;
    std::string prompt_id, value_b64;
};
// The line (without the line feed); the Base64 copy is wiped.
std::string build_credential_prompt_response(const PiCredentialBinding& binding, std::string_view prompt_id,
                                             std::string_view answer);

// What the runtime reads on its standard input: one of the union's kinds, a
// start frame, a direct start, the delivered credential or a prompt answer.
using PiHostLine = std::variant<PiHostRequest, PiStartRequest, PiDirectStartRequest, CredentialFrame,
                                CredentialPromptResponse, NativeStartRequest>;
std::expected<PiHostLine, core::JsonError> decode_host_line(std::string_view line);

}  // namespace qm::agent_protocol
