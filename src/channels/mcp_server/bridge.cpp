#include "channels/mcp_server/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "foundation/base/variant.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"

namespace qm::mcp_server {

namespace fs = std::filesystem;
using core::Json;
using Clock = std::chrono::steady_clock;

std::string format_mcp_bridge_socket_name(const base::V5Paths& paths) {
    const std::string digest = core::sha256_hex(core::to_valid_utf8_lossy(paths.v5_dir.native()));
    return "quillmark-" + std::string(base::app_variant_name(paths.variant)) + "-" + digest.substr(0, 12) + ".sock";
}

fs::path mcp_bridge_run_dir(const base::V5Paths& paths) { return paths.v5_dir / "run"; }
fs::path mcp_bridge_token_path(const base::V5Paths& paths) { return mcp_bridge_run_dir(paths) / "mcp-bridge.token"; }
fs::path mcp_bridge_socket_path(const base::V5Paths& paths) {
    return mcp_bridge_run_dir(paths) / format_mcp_bridge_socket_name(paths);
}

std::string encode_bridge_request(const BridgeRequest& request) {
    std::string out = "{\"v\":";
    core::append_json_unsigned(out, request.v);
    out += ",\"token\":";
    core::append_json_string(out, request.token);
    out += ",\"op\":";
    core::append_json_string(out, request.op);
    out += ",\"args\":";
    core::append_json_text(out, request.args);
    out += "}";
    return out;
}

std::optional<BridgeRequest> parse_bridge_request(std::string_view line) {
    core::JsonReadOptions options;
    options.duplicate_keys = core::DuplicateKeys::Refuse;
    auto parsed = core::parse_json(line, options);
    if (!parsed) return std::nullopt;
    const Json* v = nullptr;
    const Json* token = nullptr;
    const Json* op = nullptr;
    Json args = nullptr;
    if (parsed->is_array()) {
        if (parsed->size() < 3 || parsed->size() > 4) return std::nullopt;
        v = &(*parsed)[0];
        token = &(*parsed)[1];
        op = &(*parsed)[2];
        if (parsed->size() == 4) args = (*parsed)[3];
    } else if (parsed->is_object()) {
        auto find = [&](const char* key) -> const Json* {
            auto it = parsed->find(key);
            return it == parsed->end() ? nullptr : &*it;
        };
        v = find("v");
        token = find("token");
        op = find("op");
        if (const Json* a = find("args")) args = *a;
    } else {
        return std::nullopt;
    }
    if (!v || !token || !op || !token->is_string() || !op->is_string()) return std::nullopt;
    if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0)) return std::nullopt;
    const std::uint64_t version = v->get<std::uint64_t>();
    if (version > UINT32_MAX) return std::nullopt;
    return BridgeRequest{static_cast<std::uint32_t>(version), token->get<std::string>(), op->get<std::string>(),
                         std::move(args)};
}

std::string encode_bridge_response(const BridgeResponse& response) {
    std::string out = response.ok ? "{\"ok\":true" : "{\"ok\":false";
    if (response.result) {
        out += ",\"result\":";
        core::append_json_text(out, *response.result);
    }
    if (response.code) {
        out += ",\"code\":";
        core::append_json_string(out, *response.code);
    }
    if (response.error) {
        out += ",\"error\":";
        core::append_json_string(out, *response.error);
    }
    out += "}";
    return out;
}

std::optional<BridgeResponse> parse_bridge_response(std::string_view line) {
    auto parsed = core::parse_json(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto ok = parsed->find("ok");
    if (ok == parsed->end() || !ok->is_boolean()) return std::nullopt;
    BridgeResponse response;
    response.ok = ok->get<bool>();
    if (auto it = parsed->find("result"); it != parsed->end()) response.result = *it;
    for (auto [key, slot] : {std::pair{"code", &response.code}, std::pair{"error", &response.error}}) {
        auto it = parsed->find(key);
        if (it == parsed->end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        *slot = it->get<std::string>();
    }
    return response;
}

std::expected<std::string, LineReadFailure> read_bridge_line(int fd, Clock::time_point deadline, std::size_t limit) {
    std::string line;
    char buffer[8192];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::unexpected(LineReadFailure::TimedOut);
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return std::unexpected(LineReadFailure::ReadFailed);
        if (ready == 0) return std::unexpected(LineReadFailure::TimedOut);
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(LineReadFailure::ReadFailed);
        if (n == 0) return std::unexpected(line.size() > limit ? LineReadFailure::TooLong : LineReadFailure::Incomplete);
        const std::string_view got(buffer, static_cast<size_t>(n));
        if (auto lf = got.find('\n'); lf != std::string_view::npos) {
            line.append(got.substr(0, lf));
            if (line.size() > limit) return std::unexpected(LineReadFailure::TooLong);
            return line;
        }
        line.append(got);
        if (line.size() > limit) return std::unexpected(LineReadFailure::TooLong);
    }
}

namespace {

using K = BridgeCallError::Kind;

BridgeCallError not_running() { return {K::NotRunning, {}, {}}; }
BridgeCallError protocol(std::string message) { return {K::Protocol, {}, std::move(message)}; }

// The socket's path may be longer than sun_path allows: the folder is then
// reached through its descriptor under /proc/self/fd.
struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
    int folder_fd = -1;
    ~SocketAddress() {
        if (folder_fd >= 0) ::close(folder_fd);
    }
};

bool fill_address(SocketAddress& out, const fs::path& socket_path) {
    out.address.sun_family = AF_UNIX;
    std::string path = socket_path.native();
    if (path.size() >= sizeof(out.address.sun_path)) {
        out.folder_fd = ::open(socket_path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (out.folder_fd < 0) return false;
        path = "/proc/self/fd/" + std::to_string(out.folder_fd) + "/" + socket_path.filename().native();
        if (path.size() >= sizeof(out.address.sun_path)) return false;
    }
    std::memcpy(out.address.sun_path, path.c_str(), path.size() + 1);
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// Connects within 2 s; a connect refused because the listener's queue is
// full is tried again every 50 ms. Nobody listening (the socket file of a
// program that ended) ends the attempt at once.
int connect_socket(const fs::path& socket_path) {
    SocketAddress address;
    if (!fill_address(address, socket_path)) return -1;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) return fd;
        const int err = errno;
        ::close(fd);
        if (err != EAGAIN || Clock::now() + std::chrono::milliseconds(50) >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX))) <= 0) return false;
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

struct Exchange {
    bool sent = false;
    std::expected<Json, BridgeCallError> outcome = std::unexpected(not_running());
};

Exchange exchange(int fd, const std::string& line, Clock::time_point deadline) {
    Exchange e;
    if (!send_all(fd, line, deadline)) {
        if (Clock::now() >= deadline) {
            e.sent = true;
            e.outcome = std::unexpected(BridgeCallError{K::Timeout, {}, {}});
        }
        return e;
    }
    e.sent = true;
    auto answer = read_bridge_line(fd, deadline);
    if (!answer) {
        switch (answer.error()) {
            case LineReadFailure::TimedOut: e.outcome = std::unexpected(BridgeCallError{K::Timeout, {}, {}}); break;
            case LineReadFailure::TooLong: e.outcome = std::unexpected(protocol("卷宗台的回执超过了单行上限")); break;
            default: e.outcome = std::unexpected(protocol("卷宗台在回应前断开了连接"));
        }
        return e;
    }
    auto response = parse_bridge_response(*answer);
    if (!response) {
        e.outcome = std::unexpected(protocol("卷宗台的回执不是合法的 JSON 报文"));
        return e;
    }
    if (response->ok) {
        e.outcome = response->result.value_or(Json(nullptr));
        return e;
    }
    const std::string code = response->code.value_or("internal");
    if (code == "unauthorized") e.outcome = std::unexpected(BridgeCallError{K::Unauthorized, {}, {}});
    else e.outcome = std::unexpected(BridgeCallError{K::Remote, code, response->error.value_or("卷宗台没有给出原因")});
    return e;
}

std::expected<Json, BridgeCallError> call_over(const base::V5Paths& paths, std::string_view op, const Json& args,
                                               std::chrono::milliseconds timeout) {
    auto token = core::read_file(mcp_bridge_token_path(paths));
    if (!token) return std::unexpected(not_running());
    const std::string trimmed(core::trim_unicode_whitespace(*token));
    if (trimmed.empty()) return std::unexpected(not_running());
    std::string line = encode_bridge_request({kBridgeProtocolVersion, trimmed, std::string(op), args});
    if (line.size() > kBridgeLineLimit - 1) return std::unexpected(protocol("请求超过了单行 1 MiB 的上限"));
    line += "\n";
    // One candidate on this system: the socket of this data folder.
    for (const fs::path& candidate : {mcp_bridge_socket_path(paths)}) {
        const int fd = connect_socket(candidate);
        if (fd < 0) continue;
        Exchange e = exchange(fd, line, Clock::now() + timeout);
        ::close(fd);
        if (!e.sent) continue;  // closed before reading: the program's connection limit
        return std::move(e.outcome);
    }
    return std::unexpected(not_running());
}

}  // namespace

AppBridgeCaller make_app_bridge_caller(base::V5Paths paths) {
    return [paths = std::move(paths)](std::string_view op, const Json& args, std::chrono::milliseconds timeout) {
        return call_over(paths, op, args, timeout);
    };
}

AppBridgeCaller make_app_bridge_caller() {
    return [](std::string_view op, const Json& args,
              std::chrono::milliseconds timeout) -> std::expected<Json, BridgeCallError> {
        auto variant = base::current_app_variant();
        if (!variant) return std::unexpected(protocol("无法确定卷宗台的版本身份"));
        auto root = base::resolve_app_data_root(*variant);
        if (!root) return std::unexpected(not_running());
        return call_over(base::build_v5_paths(*root, *variant), op, args, timeout);
    };
}

}  // namespace qm::mcp_server
