/*
 * Turns a received command request into a routed call, and the command's answer into a status,
 * content type and body. A transport feeds the body through add_ipc_body_chunk, which enforces the
 * size limits, then gives the whole request to dispatch_ipc_request, which picks the payload form
 * from the content type and answers through a callback. The state shared between calls is the
 * process-wide semaphore for large bodies; a permit travels inside its request and goes back when
 * the answer is sent.
 */
#include "app/shell/ipc_protocol.h"

#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <utility>

#include "foundation/core/json.h"
#include "foundation/core/trim.h"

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
    // Without a semicolon `semi` is npos and substr takes the whole text; "Application/JSON;
    // charset=UTF-8" gives "application/json".
    const auto semi = content_type.find(';');
    std::string out = core::trim_copy(content_type.substr(0, semi), core::is_space_or_tab);
    // tolower is undefined for negative values other than EOF, which a plain char above 127 can
    // be, hence the cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

std::string ipc_body_too_large_text() { return "请求内容超过 96 MiB 上限"; }

core::Semaphore& ipc_large_body_slots() {
    // Never deleted, so a permit given back by a thread still running at exit finds a live
    // semaphore.
    static auto* slots = new core::Semaphore(kIpcMaxLargeBodies);
    return *slots;
}

IpcBodyStep add_ipc_body_chunk(IpcHttpRequest& request, std::string_view chunk) {
    // Both checks come before the append, so a chunk that is not taken leaves the body as it was
    // and can be offered again.
    const std::size_t size = request.body.size() + chunk.size();
    if (size > kIpcMaxBodyBytes) return IpcBodyStep::TooLarge;
    // The permit is taken once, by the chunk that passes 8,388,608 bytes. A caller that already
    // set large_body from a known length takes no second one.
    if (!request.large_body && size > kIpcLargeBodyBytes) {
        auto permit = ipc_large_body_slots().try_acquire();
        if (!permit) return IpcBodyStep::NeedPermit;
        // Dispatch later captures this in a std::function, whose captures must be copyable; a
        // shared_ptr is.
        request.large_body = std::make_shared<core::Semaphore::Permit>(std::move(*permit));
    }
    request.body.append(chunk);
    return IpcBodyStep::Taken;
}

std::optional<std::string_view> ipc_byte_argument(std::string_view command) {
    // Commands that upload a file and the argument that carries it.
    static constexpr std::pair<std::string_view, std::string_view> kByteCommands[] = {
        {"prepare_image_preview", "bytes"},
        {"spreadsheet_preview_from_bytes_v5", "bytes"},
        {"ocr_identity_document", "bytes"},
        {"word_batch_read_dropped_file", "bytes"},
    };
    // The match is exact, including case. The returned view points at a literal, so it outlives
    // the command string.
    for (const auto& [name, key] : kByteCommands) {
        if (name == command) return key;
    }
    return std::nullopt;
}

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

IpcHttpResponse ipc_response_for(CommandAnswer&& answer) {
    // Read first, because take_body consumes the answer.
    const auto kind = answer.kind();
    std::string body = std::move(answer).take_body();
    switch (kind) {
        case CommandAnswer::Kind::Bytes: return IpcHttpResponse{200, std::string(kIpcBytesType), std::move(body)};
        case CommandAnswer::Kind::Json: return IpcHttpResponse{200, std::string(kIpcJsonType), std::move(body)};
        case CommandAnswer::Kind::Error: break;
    }
    return IpcHttpResponse{400, std::string(kIpcJsonType), std::move(body)};
}

IpcHttpResponse ipc_error_response(std::string_view text, int status) {
    return IpcHttpResponse{status, std::string(kIpcJsonType), core::to_json_text(core::Json(std::string(text)))};
}

void dispatch_ipc_request(const CommandTable& table, const ManagedState& state, IpcHttpRequest request,
                          std::function<void(IpcHttpResponse)> done) {
    CommandRequest call;
    call.name = std::move(request.command);
    call.headers = std::move(request.headers);
    call.window_label = std::move(request.window_label);

    const auto byte_key = ipc_byte_argument(call.name);
    // Holds `done` by reference, so it is usable only until `done` is moved into the shared
    // callback below.
    const auto bad_json = [&](const core::JsonError& e) {
        done(ipc_error_response(fmt::format("命令 {} 的参数不是有效的 JSON：{}", call.name, e.text())));
    };
    if (media_type(request.content_type) == kIpcBytesType) {
        // The body becomes the payload as it is: moved, never copied.
        call.payload = CommandPayload::bytes(std::move(request.body));
        if (byte_key) {
            for (const auto& [name, value] : call.headers) {
                // The first matching header wins and later duplicates are ignored; with no match,
                // bytes_args keeps its default.
                if (!ascii_iequals(name, kIpcArgsHeader)) continue;
                auto args = core::parse_json(value);
                if (!args) return bad_json(args.error());
                if (!args->is_object()) {
                    done(ipc_error_response(fmt::format("命令 {} 的 {} 必须是 JSON 对象", call.name, kIpcArgsHeader)));
                    return;
                }
                call.payload.bytes_args = std::move(*args);
                break;
            }
        }
    } else if (core::is_blank(request.body, core::is_space_tab_or_newline)) {
        // A call without arguments may come with no body at all.
        call.payload = CommandPayload::json(core::Json::object());
    } else {
        // A file sent as an array of byte values is read straight into
        // bytes, not into one JSON value per byte.
        core::JsonReadOptions options;
        if (byte_key) options.byte_array_keys.emplace_back(*byte_key);
        auto payload = CommandPayload::from_json_text(request.body, options);
        if (!payload) return bad_json(payload.error());
        // Swapping with a temporary frees the buffer, where clear() may keep its capacity. The
        // text can be far larger than the file: "255," is four characters for one byte.
        std::string().swap(request.body);  // the text is not needed once read
        call.payload = std::move(*payload);
    }

    // The reply is one-shot by contract; the shared flag keeps `done` to one
    // call even if the table should answer twice. A large body's permit is
    // held until then.
    auto once = std::make_shared<std::function<void(IpcHttpResponse)>>(
        [done = std::move(done), permit = std::move(request.large_body)](IpcHttpResponse r) mutable {
            // Given back before `done` runs, so whoever sees the answer also finds the slot free.
            permit.reset();  // answered: the body is done with
            done(std::move(r));
        });
    CommandReply reply = [once](CommandAnswer answer) {
        if (!*once) return;
        // Emptied before the call, so a reply made from inside `fn` finds nothing to run. A
        // moved-from std::function has no specified state, hence the explicit null.
        auto fn = std::move(*once);
        *once = nullptr;
        fn(ipc_response_for(std::move(answer)));
    };
    // Copied because `call` is moved into the router, while the not-found text still needs the
    // name.
    const std::string name = call.name;
    if (!route_command(table, state, std::move(call), reply)) {
        if (*once) {
            auto fn = std::move(*once);
            *once = nullptr;
            fn(ipc_error_response(command_not_found_text(name)));
        }
    }
}

}  // namespace qm::shell
