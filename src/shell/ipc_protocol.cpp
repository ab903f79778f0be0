/*
 * Turns an HTTP-style request into a command call and the command's answer into a response. The
 * content type and the body decide the payload, the table routes the call, and the reply passes
 * the response to the callback. A body that is not JSON is answered before routing, and an unknown
 * command once routing reports it.
 */
#include "shell/ipc_protocol.h"

#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <utility>

#include "core/json.h"

namespace qm::shell {

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::command_not_found_text;
using commands::CommandTable;
using commands::CommandReply;
using commands::route_command;

namespace {

// The media type without its parameters, lower-cased.
std::string media_type(std::string_view content_type) {
    const auto semi = content_type.find(';');
    // Without a semicolon the position is npos and the whole value is kept. "Application/JSON;
    // charset=UTF-8" becomes "application/json".
    std::string_view type = content_type.substr(0, semi);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    std::string out(type);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

IpcHttpResponse ipc_response_for(const CommandAnswer& answer) {
    switch (answer.kind()) {
        case CommandAnswer::Kind::Bytes:
            return IpcHttpResponse{200, std::string(kIpcBytesType), answer.body()};
        case CommandAnswer::Kind::Json:
            return IpcHttpResponse{200, std::string(kIpcJsonType), answer.body()};
        case CommandAnswer::Kind::Error:
            break;
    }
    return IpcHttpResponse{400, std::string(kIpcJsonType), answer.body()};
}

IpcHttpResponse ipc_error_response(std::string_view text, int status) {
    // The text is encoded as a JSON string, so quotes and line breaks in it are escaped.
    return IpcHttpResponse{status, std::string(kIpcJsonType), core::to_json_text(core::Json(std::string(text)))};
}

void dispatch_ipc_request(const CommandTable& table, const ManagedState& state, IpcHttpRequest request,
                          std::function<void(IpcHttpResponse)> done) {
    CommandRequest call;
    call.name = std::move(request.command);
    call.headers = std::move(request.headers);
    call.window_label = std::move(request.window_label);

    // Only this type selects raw bytes. Any other type, or none, is read as JSON.
    if (media_type(request.content_type) == kIpcBytesType) {
        call.payload = CommandPayload::bytes(std::move(request.body));
    } else if (request.body.find_first_not_of(" \t\r\n") == std::string::npos) {
        // A call without arguments may come with no body at all.
        call.payload = CommandPayload::json(core::Json::object());
    } else {
        auto payload = CommandPayload::from_json_text(request.body);
        if (!payload) {
            // `done` has not been moved yet, so it can be called directly; the return keeps this
            // its only call.
            done(ipc_error_response(
                fmt::format("命令 {} 的参数不是有效的 JSON：{}", call.name, payload.error().text())));
            return;
        }
        call.payload = std::move(*payload);
    }

    // The reply is one-shot by contract; the shared flag keeps `done` to one
    // call even if the table should answer twice.
    auto once = std::make_shared<std::function<void(IpcHttpResponse)>>(std::move(done));
    CommandReply reply = [once](CommandAnswer answer) {
        if (!*once) return;
        // The slot is emptied before the call, so a second answer, even one made from inside `fn`,
        // finds nothing to run. A moved-from function has no guaranteed state, hence the explicit
        // null.
        auto fn = std::move(*once);
        *once = nullptr;
        fn(ipc_response_for(answer));
    };
    // Copied now because the call is moved away below and the not-found text still needs its name.
    const std::string name = call.name;
    if (!route_command(table, state, std::move(call), reply)) {
        // If the reply has already run, the slot is empty and no second response is sent.
        if (*once) {
            auto fn = std::move(*once);
            *once = nullptr;
            fn(ipc_error_response(command_not_found_text(name)));
        }
    }
}

}  // namespace qm::shell
