/*
 * Takes a tool call from its name and arguments to one text with an error flag. dispatch_mcp_tool
 * asks the read switch, refuses undeclared keys and then splits the path: writes are checked,
 * turned into a BridgeWriteRequest and sent through the bridge, while reads open the database
 * context on first use and go to run_read_tool. The context is the one state kept between calls;
 * it is guarded by a mutex and stored only after every opening step has succeeded. The free
 * functions hold the argument checks and the wording of failures, so they can be used without a
 * runtime.
 */
#include "channels/mcp_server/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/variant.h"
#include "case/case_reads/case_material_root.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "foundation/core/json_member.h"
#include "foundation/db/database.h"
#include "foundation/db/embedded_migrations.h"
#include "channels/mcp_server/read_tools.h"
#include "channels/mcp_server/tools.h"
#include "tools/workspace_tools/workspace_doc_update.h"

namespace qm::mcp_server {

using core::Json;

namespace {

McpToolOutput ok(std::string text) { return {std::move(text), false}; }
McpToolOutput failed(std::string text) { return {std::move(text), true}; }

// Searching resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, because an empty one matches at every
// position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

// The read pool: read-only and never created, at most two connections.
db::DbResult<db::V5Database> open_read_pool(const std::filesystem::path& database_path) {
    db::ConnectOptions connect = db::read_only_connect_options(database_path);
    // Two separate waits: up to 10 seconds for a database lock held elsewhere, and up to 30
    // seconds for one of the two connections to become free.
    connect.busy_timeout = std::chrono::seconds(10);
    db::PoolOptions options = db::read_only_pool_options();
    options.max_connections = 2;
    // With no minimum the pool need not keep a connection open while the server sits idle.
    options.min_connections = 0;
    options.acquire_timeout = std::chrono::seconds(30);
    options.idle_timeout = std::chrono::seconds(600);
    options.max_lifetime = std::chrono::seconds(1800);
    return db::open_business_pool(std::move(connect), std::move(options));
}

// The highest version recorded as applied, or nothing when none is.
std::expected<std::optional<std::int64_t>, std::string> applied_schema_version(const db::V5Database& database) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    // Rows of failed migrations are left out. MAX over no rows still yields one row holding NULL,
    // which column_optional_int64 turns into nothing.
    auto stmt = (*conn)->prepare_uncached("SELECT MAX(version) FROM _schema_migrations WHERE success = 1");
    if (!stmt) return std::unexpected(stmt.error().text());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) return std::optional<std::int64_t>{};
    return stmt->column_optional_int64(0);
}

}  // namespace

std::string BridgeCallError::debug_form() const {
    switch (kind) {
        case Kind::NotRunning: return "NotRunning";
        case Kind::Unauthorized: return "Unauthorized";
        case Kind::Timeout: return "Timeout";
        case Kind::Protocol: return "Protocol(" + core::debug_quoted(message) + ")";
        case Kind::Remote:
            return "Remote { code: " + core::debug_quoted(code) + ", message: " + core::debug_quoted(message) + " }";
    }
    // Reached only by a kind outside the enum's values; it gives every path a return.
    return "NotRunning";
}

std::string pretty_sorted_json(const Json& value) { return core::to_json_text_pretty(core::with_sorted_keys(value)); }

// Steps by decoded character, not by byte, so a cut never falls inside a multi-byte character: two
// characters of "案件材料" are six bytes. The loop ends only because each decoding step has a length
// above zero.
std::string first_chars(std::string_view text, std::size_t n) {
    std::string out;
    size_t pos = 0, count = 0;
    while (pos < text.size() && count < n) {
        const auto step = core::decode_utf8_at(text, pos);
        out.append(text.substr(pos, step.length));
        pos += step.length;
        ++count;
    }
    return out;
}

std::int64_t latest_embedded_migration_version() {
    // Starting at 1 keeps the result at 1 even if the list of migrations is empty. The list need
    // not be sorted, since each version is compared.
    std::int64_t latest = 1;
    for (const auto& m : db::embedded_migrations()) latest = std::max(latest, m.version);
    return latest;
}

// Looks at keys only, never at the types of their values. Arguments that are not an object have no
// keys to refuse and pass here.
std::optional<std::string> check_mcp_tool_arguments(std::string_view name, const Json& arguments) {
    if (!arguments.is_object()) return std::nullopt;
    const std::vector<std::string> declared = mcp_declared_keys(name);
    std::vector<std::string> extra;
    // The binary search needs mcp_declared_keys to return its keys in ascending order. In an
    // unsorted list a declared key could be missed and refused.
    for (const auto& [key, _] : arguments.items())
        if (!std::binary_search(declared.begin(), declared.end(), key)) extra.push_back(key);
    if (extra.empty()) return std::nullopt;
    // Sorting makes the message independent of the order in which the agent sent the keys: zeta
    // and alpha are reported as alpha、zeta.
    std::sort(extra.begin(), extra.end());
    return fmt::format("{} 不接受参数：{}。本工具接受的参数：{}。", name, join(extra, "、"),
                       declared.empty() ? std::string("（无参数）") : join(declared, "、"));
}

std::expected<std::string, std::string> required_text_argument(const Json& arguments, std::string_view key) {
    if (auto text = core::json_trimmed_text_member(arguments, key)) return *text;
    return std::unexpected(std::string(key) + " 必填");
}

// Unlike a required argument the string is not trimmed, so " 原告 " keeps its spaces. Null counts as
// not given and leaves no key in params.
std::expected<void, std::string> copy_optional_text_argument(Json& params, const Json& arguments,
                                                             std::string_view key) {
    if (!arguments.is_object()) return {};
    auto it = arguments.find(key);
    if (it == arguments.end() || it->is_null()) return {};
    if (!it->is_string()) return std::unexpected(std::string(key) + " 必须是字符串");
    params[std::string(key)] = *it;
    return {};
}


// The operation carries the tool's own name, and params receives only the keys listed in the
// tool's branch. Checks run in the order written and the first failure is returned, so a caller
// with several wrong arguments learns of one at a time. The timeout differs by tool, from 60
// seconds for saving a document to 600 for an import.
std::expected<BridgeWriteRequest, std::string> build_bridge_write_request(std::string_view name,
                                                                          const Json& arguments) {
    using namespace std::chrono_literals;
    BridgeWriteRequest request{std::string(name), Json::object(), 0ms};
    // Checks one required key and stores its trimmed text under the same key in the request.
    auto required = [&](std::string_view key) -> std::expected<void, std::string> {
        auto value = required_text_argument(arguments, key);
        if (!value) return std::unexpected(value.error());
        request.params[std::string(key)] = *value;
        return {};
    };
// A macro because a failed step has to return from the enclosing function, which a lambda could
// not do. It is undefined again after the last branch.
#define QM_MCP_STEP(expr) \
    if (auto step = (expr); !step) return std::unexpected(step.error())
    if (name == "import_case") {
        request.timeout = 600s;
        QM_MCP_STEP(required("source_path"));
        QM_MCP_STEP(required("classification"));
        QM_MCP_STEP(copy_optional_text_argument(request.params, arguments, "our_side"));
    } else if (name == "analyze_case") {
        request.timeout = 300s;
        QM_MCP_STEP(required("case_id"));
    } else if (name == "retry_analysis") {
        request.timeout = 300s;
        QM_MCP_STEP(required("case_id"));
        QM_MCP_STEP(copy_optional_text_argument(request.params, arguments, "job_id"));
    } else if (name == "attach_case_file") {
        request.timeout = 120s;
        QM_MCP_STEP(required("case_id"));
        QM_MCP_STEP(required("source_path"));
        QM_MCP_STEP(copy_optional_text_argument(request.params, arguments, "subdir"));
        QM_MCP_STEP(copy_optional_text_argument(request.params, arguments, "file_name"));
    } else if (name == "update_case_workspace_doc") {
        request.timeout = 60s;
        QM_MCP_STEP(required("case_id"));
        QM_MCP_STEP(required("document_id"));
        // A missing key becomes null, which is no number and so fails the check below like any
        // wrong type.
        const Json revision = arguments.is_object() ? arguments.value("expected_revision", Json()) : Json();
        // is_number_integer is also true for unsigned values, so the second half excludes them and
        // each representation gets its own range check. Unsigned values must lie between 1 and
        // INT64_MAX, which keeps them within a signed 64-bit number; signed ones must be at least
        // 1. Thus 2 passes, while 0, -1, 3.0 and "3" are refused.
        const bool revision_ok = (revision.is_number_unsigned() && revision.get<std::uint64_t>() >= 1 &&
                                  revision.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) ||
                                 (revision.is_number_integer() && !revision.is_number_unsigned() &&
                                  revision.get<std::int64_t>() >= 1);
        if (!revision_ok)
            return std::unexpected(std::string(
                "expected_revision 必填，且必须是 ≥1 的整数（取 read_case_workspace_doc 返回的 revision）"));
        request.params["expected_revision"] = revision;
        // The body is sent exactly as given, because leading and trailing spaces belong to the
        // document. The type test must come before check_mcp_doc_body, since get_ref throws when
        // the value is not a string.
        const Json body = arguments.is_object() ? arguments.value("body", Json()) : Json();
        if (!body.is_string()) return std::unexpected(std::string("body 必填，且必须是字符串（文稿的整篇新正文）"));
        // The same check the program applies when it saves the body.
        if (auto refusal = workspace_tools::check_mcp_doc_body(body.get_ref<const std::string&>()))
            return std::unexpected(*refusal);
        request.params["body"] = body;
    } else {
        // Reached when a name is routed here as a write tool but has no branch above. A new write
        // tool needs a branch here as well as its catalog entry.
        return std::unexpected("未知写工具 " + std::string(name));
    }
#undef QM_MCP_STEP
    return request;
}

// Every kind yields an output with the error flag set. Timeout has the longest text because the
// outcome is unknown: the operation may have completed, so the agent is told which read tool shows
// the result before it submits again.
McpToolOutput bridge_failure_output(const BridgeCallError& error) {
    switch (error.kind) {
        case BridgeCallError::Kind::NotRunning:
            return failed("卷宗台没有在运行。写入类操作要先打开卷宗台，由卷宗台代为处理。");
        case BridgeCallError::Kind::Unauthorized: return failed("与卷宗台的本机连接校验失败，请重启卷宗台后重试");
        case BridgeCallError::Kind::Timeout:
            return failed(
                "等待卷宗台回应超时。操作可能已经在卷宗台里完成：请先用查询工具核对结果（放文件看案件里有没有这份文件；导入看 "
                "list_cases；分析看 get_import_status；改文稿看 read_case_workspace_doc 的 revision），不要直接重复提交"
                "（重复放文件会多出一份带短码的副本）。");
        case BridgeCallError::Kind::Protocol: return failed("与卷宗台的本机连接出了问题：" + error.message);
        case BridgeCallError::Kind::Remote: return failed(error.message + "（原因码：" + error.code + "）");
    }
    return failed("卷宗台没有在运行。写入类操作要先打开卷宗台，由卷宗台代为处理。");
}

// Two codes get a sentence of their own. A missing data space reads the same as a missing database
// file, since the user's remedy is the same; any other code keeps its message behind a prefix.
std::string data_space_error_message(const base::CodedError& failure) {
    if (failure.code == case_reads::kPersonalDataSpaceNotUnique)
        return "卷宗台里有不止一个个人数据空间，无法确定读哪一个。请先打开卷宗台检查数据。";
    if (failure.code == case_reads::kPersonalDataSpaceMissing) return std::string(kNoLocalData);
    return "读取卷宗台的数据空间失败：" + failure.message;
}

// An object is parsed and written again, so its spacing changes even when it has no such key. Only
// the top level is touched; arrays and text that is not JSON come back byte for byte.
std::string strip_host_read_ordinal(const std::string& text) {
    auto parsed = core::parse_json(text);
    if (!parsed || !parsed->is_object()) return text;
    parsed->erase("_host_read_ordinal");
    return core::to_json_text(*parsed);
}

// Goes from the app variant to its data root, the paths, the database file, the pool, the schema
// version and last the data space. Each step needs the one before it, and the first failure ends
// the opening with a text the agent can show to the user.
std::expected<McpReadContext, std::string> open_mcp_read_context() {
    auto variant = base::current_app_variant();
    if (!variant) return std::unexpected("无法确定卷宗台的版本身份：" + variant.error().text());
    auto root = base::resolve_app_data_root(*variant);
    if (!root) return std::unexpected("找不到卷宗台的数据目录：" + root.error().text());
    base::V5Paths paths = base::build_v5_paths(*root, *variant);
    if (auto layout = base::verify_credential_paths_layout(paths, *variant); !layout)
        return std::unexpected("打开案件数据库失败：" + layout.error().text());
    std::error_code ec;
    // Asked before the pool is opened, so a machine without data gets the advice to start the
    // program instead of a database error. With the error code the call does not throw, and a
    // failed lookup also reads as no data.
    if (!std::filesystem::exists(paths.database_path, ec)) return std::unexpected(std::string(kNoLocalData));

    auto pool = open_read_pool(paths.database_path);
    if (!pool) return std::unexpected("打开案件数据库失败：" + pool.error().text());
    auto database = std::make_shared<db::V5Database>(std::move(*pool));
    // The first connection is made now, so a broken file shows here.
    if (auto first = database->acquire(); !first) return std::unexpected("打开案件数据库失败：" + first.error().text());

    // An unreadable version, no recorded version and a lower one all give the same text. A higher
    // version passes: if the program carries 12, a database at 11 is refused and one at 13 is
    // accepted.
    auto version = applied_schema_version(*database);
    if (!version || !*version || **version < latest_embedded_migration_version())
        return std::unexpected(std::string(kOldSchema));

    // Resolved once and stored in the context, so all later reads of this runtime use the same
    // data space.
    auto space = case_reads::resolve_personal_data_space_coded(*database);
    if (!space) return std::unexpected(data_space_error_message(space.error()));
    return McpReadContext{std::move(paths), std::move(database), std::move(*space)};
}

McpToolRuntime::McpToolRuntime(McpRuntimeServices services) : services_(std::move(services)) {}

// Nothing is returned for an unknown name, which lets the caller tell "no such tool" from a tool
// that failed.
std::optional<McpToolOutput> McpToolRuntime::run_mcp_tool(std::string_view name, const Json& arguments) {
    if (!is_mcp_tool_name(name)) return std::nullopt;
    return dispatch_mcp_tool(name, arguments);
}

// The order of the checks decides which refusal the agent sees: read switch, undeclared keys, then
// for a write tool the write switch. A write never opens the database context.
McpToolOutput McpToolRuntime::dispatch_mcp_tool(std::string_view name, const Json& arguments) {
    // Writing needs both switches: the read switch is asked first for every tool.
    if (!services_.read_enabled || !services_.read_enabled()) return failed(std::string(kReadSwitchOff));
    if (auto refusal = check_mcp_tool_arguments(name, arguments)) return failed(std::move(*refusal));
    if (is_mcp_write_tool(name)) return write_path(name, arguments);

    // Opened before the tool's own arguments are looked at, so a machine without data answers with
    // that text even when case_id is missing.
    auto context = read_context();
    if (!context) return failed(std::move(context).error());
    McpToolOutput output = read_path(name, arguments, **context);
    // The flag covers both failed bodies and outputs marked for an invalid doc_id. On success the
    // usage ping runs on the worker pool with its own copies of the bridge and the name, because
    // the job may still be running once the wait here has given up. Its result is ignored and
    // cannot change the output.
    if (output.is_error) {
        base::append_diagnostic_log_line(
            fmt::format("[mcp] tool={} failed: {}", name, first_chars(output.text, 160)));
    } else if (services_.usage_report && services_.bridge) {
        // Best effort: the use is counted by the running program; its absence
        // costs a read at most 400 ms.
        auto ping = core::WorkerPool::shared().submit(
            [bridge = services_.bridge, tool = std::string(name)] {
                (void)bridge("usage_ping", Json{{"tool", tool}}, std::chrono::milliseconds(400));
            });
        (void)ping.wait(core::CancelToken::never(), std::chrono::steady_clock::now() + std::chrono::milliseconds(400));
    }
    // The case reads' texts can name the tool list_my_cases, which this server offers as
    // list_cases. The replacement covers successes and failures alike and comes after logging, so
    // the log keeps the original wording.
    output.text = replace_all(std::move(output.text), "list_my_cases", "list_cases");
    return output;
}

// A second caller waits on the lock instead of opening the database twice. A failure is not
// stored, so the next call tries again and succeeds once the program has created or upgraded its
// data. The returned shared pointer is used after the lock is released.
std::expected<std::shared_ptr<const McpReadContext>, std::string> McpToolRuntime::read_context() {
    std::lock_guard lock(context_mu_);
    if (context_) return context_;
    auto opened = open_mcp_read_context();
    if (!opened) return std::unexpected(std::move(opened).error());
    context_ = std::make_shared<const McpReadContext>(std::move(*opened));
    return context_;
}

// Runs on the calling thread and may block for as long as the request's timeout. Refused arguments
// return before the bridge is touched and are not logged; only a failed bridge call is.
McpToolOutput McpToolRuntime::write_path(std::string_view name, const Json& arguments) {
    if (!services_.write_enabled || !services_.write_enabled()) return failed(std::string(kWriteSwitchOff));
    auto request = build_bridge_write_request(name, arguments);
    if (!request) return failed(std::string(name) + " 失败：" + request.error());
    // Without a bridge the answer is a default BridgeCallError, whose kind is NotRunning, so the
    // agent is told to start the program.
    std::expected<Json, BridgeCallError> answer =
        services_.bridge ? services_.bridge(request->operation, request->params, request->timeout)
                         : std::expected<Json, BridgeCallError>(std::unexpected(BridgeCallError{}));
    if (!answer) {
        base::append_diagnostic_log_line(
            fmt::format("[mcp] tool={} bridge call failed: {}", name, first_chars(answer.error().debug_form(), 160)));
        return bridge_failure_output(answer.error());
    }
    return ok(pretty_sorted_json(*answer));
}

// Puts the tool's name before a body's failure text. An output that already carries its own error
// flag passes through without the prefix.
McpToolOutput McpToolRuntime::read_path(std::string_view name, const Json& arguments, const McpReadContext& context) {
    auto output = run_read_tool(name, arguments, context, services_.reads);
    if (!output) return failed(std::string(name) + " 失败：" + output.error());
    return std::move(*output);
}

}  // namespace qm::mcp_server
