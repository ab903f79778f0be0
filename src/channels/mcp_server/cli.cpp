// "--mcp-call <tool> [<JSON arguments> | -]": one tool of the catalog, with
// the server's switches, texts and behaviour, its text on standard output.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "channels/mcp_server/mcp_server.h"
#include "channels/mcp_server/tools.h"

namespace qm::mcp_server {

using core::Json;

namespace {

constexpr std::string_view kUsage = "用法：<程序> --mcp-call <工具名> [<JSON 参数对象> | -]";

// Reads to the end of the input. A signal that interrupts a read only repeats it. UTF-8 is checked
// once over the whole text, because a character may be split between two chunks. Empty input is a
// success and later counts as no arguments.
std::expected<std::string, std::string> read_all_stdin() {
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    if (!core::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

// Writes by length, since a string_view need not end in a NUL, and flushes so the line is out
// before the caller goes on.
void write_line(FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

// The name is checked before the number of values, so a blank name gives Usage even with three
// values. Standard input is read only after both checks, so a wrong call does not wait for input.
// An empty `read_stdin` means the real standard input.
std::expected<CliConfig, CliParseOutcome> parse_mcp_call_arguments(std::span<const std::string> values,
                                                                   const StdinReader& read_stdin) {
    using Kind = CliParseOutcome::Kind;
    if (values.empty()) return std::unexpected(CliParseOutcome{Kind::Usage, {}});
    CliConfig config;
    config.tool = std::string(core::trim_unicode_whitespace(values[0]));
    if (config.tool.empty()) return std::unexpected(CliParseOutcome{Kind::Usage, {}});
    if (values.size() > 2) return std::unexpected(CliParseOutcome{Kind::TooMany, {}});
    if (values.size() == 1) return config;
    std::string text = values[1];
    // Only the exact text "-" asks for standard input; " - " goes on to the JSON parser and fails
    // there.
    if (text == "-") {
        auto input = read_stdin ? read_stdin() : read_all_stdin();
        if (!input) return std::unexpected(CliParseOutcome{Kind::Stdin, input.error()});
        text = std::move(*input);
    }
    const std::string_view trimmed = core::trim_unicode_whitespace(text);
    // Blank text is the same as leaving the value out: the arguments keep their default.
    if (trimmed.empty()) return config;
    auto parsed = core::parse_json(trimmed);
    if (!parsed) return std::unexpected(CliParseOutcome{Kind::Json, parsed.error().text()});
    // Valid JSON is not enough: "[1,2]" parses but is refused here.
    if (!parsed->is_object()) return std::unexpected(CliParseOutcome{Kind::NotObject, {}});
    config.arguments = std::move(*parsed);
    return config;
}

// `detail` is used for the Stdin and Json kinds alone; the others have fixed texts.
std::string mcp_call_usage_message(const CliParseOutcome& outcome) {
    using Kind = CliParseOutcome::Kind;
    switch (outcome.kind) {
        case Kind::Usage:
            return std::string(kUsage) + "\n例：<程序> --mcp-call list_cases '{\"include_ended\":false}'";
        case Kind::TooMany:
            return "参数太多。" + std::string(kUsage) + "；JSON 含空格时请整体加引号";
        case Kind::Stdin: return "无法从标准输入读取参数：" + outcome.detail;
        case Kind::Json: return "参数不是合法的 JSON：" + outcome.detail;
        case Kind::NotObject: return "参数必须是一个 JSON 对象，例如 {\"case_id\":\"…\"}";
    }
    return std::string(kUsage);
}

// Returns 2 when the arguments are wrong or the tool is unknown, with the text on standard error.
// Returns 1 when the task fails or the tool reports an error, and 0 otherwise, with the text on
// standard output.
int run_mcp_call_mode(std::span<const std::string> values, McpRuntimeServices services) {
    auto config = parse_mcp_call_arguments(values, {});
    if (!config) {
        write_line(stderr, mcp_call_usage_message(config.error()));
        return 2;
    }
    // Shared with the task, so the runtime lives as long as the worker's closure holds it. The
    // closure copies the configuration, because the messages below still need the tool's name.
    auto runtime = std::make_shared<McpToolRuntime>(std::move(services));
    auto task = core::WorkerPool::shared().submit(
        [runtime, config = *config] { return runtime->run_mcp_tool(config.tool, config.arguments); });
    auto output = task.wait();
    if (!output) {
        write_line(stdout, config->tool + " 失败：" + output.error().message);
        return 1;
    }
    // The outer layer tells whether the task ran, the inner one whether the name was known: an
    // empty optional means no such tool.
    if (!*output) {
        std::string names;
        for (std::string_view name : mcp_tool_names()) names += (names.empty() ? "" : "、") + std::string(name);
        write_line(stderr, "未知工具：" + config->tool + "。可用工具：" + names);
        return 2;
    }
    write_line(stdout, (*output)->text);
    return (*output)->is_error ? 1 : 0;
}

}  // namespace qm::mcp_server
