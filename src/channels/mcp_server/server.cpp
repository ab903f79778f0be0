// The stdio loop: a reader thread feeds at most 16 lines into a queue; the
// loop answers them strictly one after another on the shared pool and
// writes each response line before it takes the next.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/core/channel.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "channels/mcp_server/bridge.h"
#include "channels/mcp_server/mcp_server.h"

namespace qm::mcp_server {

using core::Json;

namespace {

constexpr std::size_t kLineQueueCapacity = 16;

// One line of standard input, or the mark of a line longer than the limit
// (its bytes are dropped as they arrive, never held).
struct InputLine {
    std::string text;
    bool too_long = false;
};

// Reads standard input to its end, one line (up to and including LF) at a
// time, lossily decoded; a line is at most kBridgeLineLimit bytes, as on the
// program's bridge.
void read_stdin_lines(const core::Sender<InputLine>& lines) {
    std::string buffer;
    bool dropping = false;  // inside a line past the limit
    char chunk[65536];
    const auto send = [&](InputLine line) { return lines.send(std::move(line), core::CancelToken::never()).has_value(); };
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of input or a read error: both end the run
        buffer.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t lf = buffer.find('\n', start); lf != std::string::npos; lf = buffer.find('\n', start)) {
            const size_t length = lf + 1 - start;
            const bool ok = dropping || length > kBridgeLineLimit
                                ? send(InputLine{{}, true})
                                : send(InputLine{core::to_valid_utf8_lossy(std::string_view(buffer).substr(start, length))});
            if (!ok) return;  // the loop is gone
            dropping = false;
            start = lf + 1;
        }
        buffer.erase(0, start);
        if (buffer.size() > kBridgeLineLimit) {
            dropping = true;
            buffer.clear();
        }
    }
    if (dropping) (void)send(InputLine{{}, true});
    else if (!buffer.empty()) (void)send(InputLine{core::to_valid_utf8_lossy(buffer)});
    lines.close();
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

int serve(const core::Receiver<InputLine>& lines, const McpToolRunner& run_tool) {
    for (;;) {
        auto line = lines.recv(core::CancelToken::never());
        if (!line) return 0;  // closed and drained
        auto response = line->too_long ? std::optional<Json>(mcp_error_response(nullptr, -32600, "请求超过了单行 1 MiB 的上限"))
                                       : answer_mcp_line(line->text, run_tool);
        if (!response) continue;
        if (auto written = write_all(STDOUT_FILENO, mcp_response_line(*response)); !written) {
            const std::string message = "[mcp] 会话异常结束：" + written.error() + "\n";
            (void)write_all(STDERR_FILENO, message);
            return 1;
        }
    }
}

}  // namespace

std::string mcp_response_line(const Json& response) {
    return core::to_json_text(core::with_sorted_keys(response)) + "\n";
}

std::optional<Json> answer_mcp_line(std::string_view line, const McpToolRunner& run_tool) {
    const std::string_view trimmed = core::trim_unicode_whitespace(line);
    if (trimmed.empty()) return std::nullopt;
    auto parsed = core::parse_json(trimmed);
    if (!parsed) return mcp_error_response(nullptr, -32700, "无法解析 JSON（Parse error）");
    if (!parsed->is_array()) return handle_mcp_message(*parsed, run_tool);
    if (parsed->empty()) return mcp_error_response(nullptr, -32600, "空的批量请求");
    Json collected = Json::array();
    for (const Json& element : *parsed)
        if (auto response = handle_mcp_message(element, run_tool)) collected.push_back(std::move(*response));
    if (collected.empty()) return std::nullopt;
    return collected;
}

int run_mcp_server_mode(McpRuntimeServices services) {
    // A closed standard output must show as a failed write, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    auto runtime = std::make_shared<McpToolRuntime>(std::move(services));
    auto channel = core::make_channel<InputLine>(kLineQueueCapacity);
    core::Sender<InputLine> sender = std::move(channel.first);
    core::Receiver<InputLine> receiver = std::move(channel.second);
    auto reader = core::spawn_named_thread("quillmark-mcp-stdin", [sender] { read_stdin_lines(sender); },
                                           8 * 1024 * 1024);
    if (!reader) {
        std::fprintf(stderr, "启动 MCP 标准输入读取线程：%s\n", reader.error().text().c_str());
        std::fflush(stderr);
        return 1;
    }
    reader->detach();
    // Only the reader keeps the sending side: its end closes the queue.
    sender = {};
    const McpToolRunner run_tool = [runtime](std::string_view name, const Json& arguments) {
        return runtime->run_mcp_tool(name, arguments);
    };
    auto loop = core::WorkerPool::shared().submit([receiver, run_tool] { return serve(receiver, run_tool); });
    auto code = loop.wait();
    return code ? *code : 1;
}

}  // namespace qm::mcp_server
