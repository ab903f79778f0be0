// The command protocol over HTTP, shared by the window's scheme handler and
// the loopback server: a command is a POST to /ipc/<command name> whose
// body is the JSON object of the arguments (or raw bytes sent as
// application/octet-stream); the answer is 200 with the command's JSON (or
// its raw bytes as application/octet-stream), or 400 with the JSON of its
// error.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/commands/command_table.h"
#include "foundation/core/sync.h"

namespace qm::shell {

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandHeaders;
using commands::CommandTable;

inline constexpr std::string_view kIpcJsonType = "application/json";
inline constexpr std::string_view kIpcBytesType = "application/octet-stream";
// Where commands are posted: kIpcPathPrefix + command name.
inline constexpr std::string_view kIpcPathPrefix = "/ipc/";

// One limit on a command's body for both transports (the window's scheme
// and the loopback host): large enough for a 20 MiB file sent as a JSON
// array of byte values. Anything larger is answered 413.
inline constexpr std::size_t kIpcMaxBodyBytes = 96u * 1024 * 1024;
// Bodies above this size are "large": at most kIpcMaxLargeBodies of them are
// read and held at once, whatever the number of callers.
inline constexpr std::size_t kIpcLargeBodyBytes = 8u * 1024 * 1024;
inline constexpr std::size_t kIpcMaxLargeBodies = 2;
// "请求内容超过 96 MiB 上限"
std::string ipc_body_too_large_text();
// The permits for large bodies, shared by both transports.
core::Semaphore& ipc_large_body_slots();

// The header that carries a command's JSON arguments when its body is the
// raw bytes of a file (application/octet-stream).
inline constexpr std::string_view kIpcArgsHeader = "x-ipc-args";

struct IpcHttpRequest {
    std::string command;
    std::string content_type;  // the request's Content-Type, as sent
    std::string body;
    CommandHeaders headers;    // handed to the command unchanged
    std::string window_label{commands::kMainWindowLabel};  // the calling window
    // Held while a large body is alive (until the command has answered).
    std::shared_ptr<core::Semaphore::Permit> large_body;
};

struct IpcHttpResponse {
    int status = 200;
    std::string content_type;
    std::string body;
};

// The response for one command answer.
IpcHttpResponse ipc_response_for(const CommandAnswer& answer);
// The same, with the answer's body moved out instead of copied.
IpcHttpResponse ipc_response_for(CommandAnswer&& answer);
// A 400 carrying `text` as the JSON string of an error.
IpcHttpResponse ipc_error_response(std::string_view text, int status = 400);

// One chunk of a command's body as it arrives, on either transport.
enum class IpcBodyStep {
    Taken,       // appended to the body
    TooLarge,    // the body would pass kIpcMaxBodyBytes: answer 413
    NeedPermit,  // the body becomes large and no permit is free: nothing
                 // taken, offer the chunk again once one may be
};
IpcBodyStep add_ipc_body_chunk(IpcHttpRequest& request, std::string_view chunk);

// The commands that carry a file's bytes, and the argument that holds them:
// a JSON array of byte values there is read straight into bytes, and an
// octet-stream body (with the other arguments in kIpcArgsHeader) is handed
// over as the bytes without a copy.
std::optional<std::string_view> ipc_byte_argument(std::string_view command);

// Decodes the body, routes the call and hands its response to `done`
// exactly once. `done` may run on this thread (a refusal, or a synchronous
// command when called on the IPC thread) or on any other thread later; this
// function never waits for a command.
void dispatch_ipc_request(const CommandTable& table, const ManagedState& state, IpcHttpRequest request,
                          std::function<void(IpcHttpResponse)> done);

}  // namespace qm::shell
