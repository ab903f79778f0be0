// The command protocol over HTTP, shared by the window's scheme handler and
// the loopback server: a command is a POST to /ipc/<command name> whose
// body is the JSON object of the arguments (or raw bytes sent as
// application/octet-stream); the answer is 200 with the command's JSON (or
// its raw bytes as application/octet-stream), or 400 with the JSON of its
// error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "commands/command_table.h"

namespace qm::shell {

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandHeaders;
using commands::CommandTable;

inline constexpr std::string_view kIpcJsonType = "application/json";
inline constexpr std::string_view kIpcBytesType = "application/octet-stream";
// Where commands are posted: kIpcPathPrefix + command name.
inline constexpr std::string_view kIpcPathPrefix = "/ipc/";

struct IpcHttpRequest {
    std::string command;
    std::string content_type;  // the request's Content-Type, as sent
    std::string body;
    CommandHeaders headers;    // handed to the command unchanged
    std::string window_label{commands::kMainWindowLabel};  // the calling window
};

struct IpcHttpResponse {
    int status = 200;
    std::string content_type;
    std::string body;
};

// The response for one command answer.
IpcHttpResponse ipc_response_for(const CommandAnswer& answer);
// A 400 carrying `text` as the JSON string of an error.
IpcHttpResponse ipc_error_response(std::string_view text, int status = 400);

// Decodes the body, routes the call and hands its response to `done`
// exactly once. `done` may run on this thread (a refusal, or a synchronous
// command when called on the IPC thread) or on any other thread later; this
// function never waits for a command.
void dispatch_ipc_request(const CommandTable& table, const ManagedState& state, IpcHttpRequest request,
                          std::function<void(IpcHttpResponse)> done);

}  // namespace qm::shell
