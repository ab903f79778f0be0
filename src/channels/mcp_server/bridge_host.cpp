/*
 * Serves a Unix-domain socket on which each connection carries one JSON request line and gets one
 * JSON line back. Opening follows a fixed order: run folder, file lock, sweep of leftover part
 * files, socket, token file, accept loop; a step that fails closes the descriptors taken before
 * it. The accept loop hands admitted connections to the shared worker pool, where a request passes
 * the framing, version and token checks before dispatch. Dispatch answers the two pings itself and
 * puts writes through the switches, the argument check and the data-space lookup before calling
 * the matching write function. The pool tasks share one host object, in which only the atomic
 * connection counter changes after construction.
 */
#include "channels/mcp_server/bridge_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/encoding.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/worker_pool.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "channels/mcp_server/runtime.h"
#include "channels/mcp_server/tools.h"
#include "channels/mcp_server/writes.h"
#include "tools/workspace_tools/workspace_doc_update.h"

namespace qm::mcp_server {

namespace fs = std::filesystem;
using core::Json;
using Clock = std::chrono::steady_clock;

namespace {

// A permit covers a connection from its acceptance until its descriptor is closed, so waiting for
// the request and writing the answer both occupy it. Connections over the limit are closed at
// once, not queued.
constexpr int kConnectionPermits = 16;

// Whether the connection has bytes (or its end) to read within `wait`.
bool readable_within(int fd, std::chrono::milliseconds wait) {
    // The end of the wait is fixed once, so a poll restarted after a signal gets only the
    // remainder and repeated signals cannot stretch the wait.
    const auto until = Clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        // Also keeps a negative timeout away from poll, which would take it as "wait without
        // limit". A remainder below one millisecond truncates to 0 and counts as expired.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        // A hang-up or socket error also gives a positive count, so a departed client counts as
        // readable and the read that follows finds out. A poll error other than EINTR is reported
        // like a timeout.
        return r > 0;
    }
}

// BridgeResponse is filled by position here and in success(), so reordering its members would
// change what both of them build.
BridgeResponse failure(std::string code, std::string error) { return {false, std::nullopt, std::move(code), std::move(error)}; }
BridgeResponse success(Json result) { return {true, std::move(result), std::nullopt, std::nullopt}; }

std::string errno_description(int err) { return std::strerror(err); }

// One argument of a write operation. With these defaults a bare {"name"} is a required string, so
// the tables below spell out only the exceptions.
struct FieldRule {
    const char* name;
    enum class Type { Text, Integer } type = Type::Text;
    bool required = true;
};

// The tables are function statics, so the returned pointer stays valid; null means the name is no
// write operation. Table order is visible to callers: it sets the field list in the unknown-field
// message and which missing field is named first.
const std::vector<FieldRule>* record_of(std::string_view op) {
    using T = FieldRule::Type;
    static const std::vector<FieldRule> attach = {
        {"case_id"}, {"source_path"}, {"subdir", T::Text, false}, {"file_name", T::Text, false}};
    static const std::vector<FieldRule> import = {
        {"source_path"}, {"classification"}, {"our_side", T::Text, false}};
    static const std::vector<FieldRule> analyze = {{"case_id"}};
    static const std::vector<FieldRule> retry = {{"case_id"}, {"job_id", T::Text, false}};
    static const std::vector<FieldRule> update = {
        {"case_id"}, {"document_id"}, {"expected_revision", T::Integer}, {"body"}};
    if (op == "attach_case_file") return &attach;
    if (op == "import_case") return &import;
    if (op == "analyze_case") return &analyze;
    if (op == "retry_analysis") return &retry;
    if (op == "update_case_workspace_doc") return &update;
    return nullptr;
}

// The last return is also the fallback, so a write operation added without a line here would be
// counted as a workspace document update.
std::string_view feature_of(std::string_view op) {
    if (op == "attach_case_file") return "action:mcp_attach_case_file";
    if (op == "import_case") return "action:mcp_import_case";
    if (op == "analyze_case") return "action:mcp_analyze_case";
    if (op == "retry_analysis") return "action:mcp_retry_analysis";
    return "action:mcp_update_workspace_doc";
}

// An unset switch counts as off, so a host built without switches refuses writes.
bool on(const connectors::McpSwitch& s) { return s && s(); }

// What a write runs with, built for each call: the lists follow the
// settings and the folders as they are now.
McpWriteContext write_context(const BridgeHostServices& services, const std::string& data_space_id) {
    McpWriteContext context;
    context.database = services.database;
    context.data_space_id = data_space_id;
    // case_import may be null here; the caller tests the resulting handoff before running an
    // operation that needs it.
    context.analysis = make_analysis_handoff(services.case_import);
    context.events = services.events;
    context.app_data_roots = app_data_roots(services.paths);
    context.broad_user_folders = broad_user_folders();
    context.import_scope =
        import_scope_entries(services.knowledge_base_paths ? services.knowledge_base_paths() : std::vector<std::string>{});
    context.data_home = services.paths.app_root;
    context.firm_collab_in_use = services.firm_collab_in_use ? services.firm_collab_in_use() : false;
    return context;
}

}  // namespace

bool bridge_tokens_equal(std::string_view a, std::string_view b) {
    // Differences are only ever OR-ed in, so a length mismatch recorded here cannot be cancelled
    // by later bytes.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    // Runs to the longer length and reads missing bytes as 0. "abc" against "abc" plus a zero byte
    // therefore gives no byte difference and is told apart by the length flag alone.
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

// The given keys are checked before the missing ones, and only the first problem is reported:
// {"x": 1} for analyze_case yields the unknown field `x`, not the missing `case_id`.
std::expected<Json, std::string> decode_bridge_params(std::string_view op, const Json& args) {
    const auto* record = record_of(op);
    if (!record) return std::unexpected("unknown operation `" + std::string(op) + "`");
    if (!args.is_object()) return std::unexpected("invalid type: " + core::describe_json_value(args) + ", expected a map");
    std::string expected;
    for (const auto& f : *record) expected += (expected.empty() ? "`" : ", `") + std::string(f.name) + "`";
    Json params = Json::object();
    for (const auto& [key, value] : args.items()) {
        const auto it = std::find_if(record->begin(), record->end(), [&](const FieldRule& f) { return key == f.name; });
        if (it == record->end()) return std::unexpected("unknown field `" + key + "`, expected one of " + expected);
        // An optional null is dropped as if it had not been sent, so the write functions see
        // either a string or no key. A null in a required field goes on to the type check and is
        // refused.
        if (!it->required && value.is_null()) continue;
        if (it->type == FieldRule::Type::Text && !value.is_string())
            return std::unexpected("invalid type: " + core::describe_json_value(value) + ", expected a string");
        // Negative integers pass; unsigned ones pass up to INT64_MAX, so the later conversion to
        // int64_t keeps the value. Without that bound 18446744073709551615 would turn into -1.
        if (it->type == FieldRule::Type::Integer &&
            !(value.is_number_integer() && (!value.is_number_unsigned() || value.get<std::uint64_t>() <= INT64_MAX)))
            return std::unexpected("invalid type: " + core::describe_json_value(value) + ", expected i64");
        params[key] = value;
    }
    for (const auto& f : *record)
        if (f.required && !params.contains(f.name)) return std::unexpected("missing field `" + std::string(f.name) + "`");
    return params;
}

// The order of the checks decides which error a caller sees: unknown operation, switches,
// arguments, database, data space, analysis side. Both pings return before all of these and need
// no database.
BridgeResponse dispatch_bridge_op(const BridgeHostServices& services, std::string_view op, const Json& args) {
    if (op == "ping") return success(Json{{"pong", true}});
    if (op == "usage_ping") {
        // The ping is acknowledged whatever it holds; malformed arguments, an unknown tool or a
        // closed read switch only leave it uncounted. Write tools are passed over because their
        // own dispatch counts them, and counting here too would count them twice.
        if (on(services.read_enabled) && args.is_object() && args.contains("tool") && args["tool"].is_string() &&
            services.count_feature) {
            const std::string tool = args["tool"].get<std::string>();
            if (tool == "export_case_copy") services.count_feature("action:mcp_export_copy");
            else if (is_mcp_tool_name(tool) && !is_mcp_write_tool(tool)) services.count_feature("action:mcp_read");
        }
        return success(Json{{"ok", true}});
    }
    if (!is_mcp_write_tool(op)) return failure("unknown_op", "本机通道不认识 op：" + std::string(op));

    // Asked on each write, so a switch turned off takes effect at the next request without
    // reopening the channel. The write switch alone is not enough while reading is off.
    if (!on(services.read_enabled) || !on(services.write_enabled))
        return failure("write_disabled", std::string(kWriteSwitchOff));
    // Counted before the arguments are checked: a malformed call still counts as a use, one
    // refused by the switches does not.
    if (services.count_feature) services.count_feature(feature_of(op));
    auto params = decode_bridge_params(op, args);
    if (!params) return failure("bad_request", std::string(op) + " 参数不对：" + params.error());
    if (!services.database) return failure("internal", "业务数据库不可用");
    auto space = db::resolve_host_data_space(services.database->pool());
    if (!space) {
        // A failed import gets its own error code and a diagnostic line with a reason code, while
        // the other operations answer with the general internal code.
        if (op != "import_case") return failure("internal", space.error());
        base::append_diagnostic_log_line(
            "[case-import] operation=resolve_data_space status=failed reason_code=persistence_failed error=" +
            space.error());
        return failure("resolve_data_space", space.error());
    }
    std::expected<Json, BridgeFailure> done;
    if (op == "update_case_workspace_doc") {
        workspace_tools::CaseWorkspaceDocUpdate request;
        // These conversions cannot meet a missing key or a wrong type, because
        // decode_bridge_params has already checked all four fields.
        request.case_id = (*params)["case_id"].get<std::string>();
        request.document_id = (*params)["document_id"].get<std::string>();
        request.expected_revision = (*params)["expected_revision"].get<std::int64_t>();
        request.body = (*params)["body"].get<std::string>();
        auto updated = workspace_tools::update_case_workspace_doc(request, {services.database, *space});
        if (updated) done = std::move(*updated);
        else done = std::unexpected(BridgeFailure{updated.error().code, updated.error().message});
    } else {
        // Built only on this branch: the document update needs no more than the database and the
        // data space.
        const McpWriteContext context = write_context(services, *space);
        // Attaching a file runs without the analysis side, so it is exempt; the other three stop
        // here before their bodies start.
        if (op != "attach_case_file" && !context.analysis)
            return failure("internal", "这个卷宗台进程没有接入分析运行时（仅测试 / 嵌入形态会这样）");
        if (op == "attach_case_file") done = attach_case_file(context, *params);
        else if (op == "import_case") done = import_case(context, *params);
        else if (op == "analyze_case") done = analyze_case(context, *params);
        else done = retry_analysis(context, *params);
    }
    if (!done) return failure(std::move(done.error().code), std::move(done.error().error));
    return success(std::move(*done));
}

// There is no destructor: serve() never returns and its pool task keeps the object alive, so the
// socket and the lock stay open until the process ends.
class BridgeHost {
public:
    BridgeHost(BridgeHostServices services, int listen_fd, int lock_fd, std::string token)
        : services_(std::move(services)), listen_fd_(listen_fd), lock_fd_(lock_fd), token_(std::move(token)) {}

    void serve() {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                base::append_diagnostic_log_line("[mcp-bridge] 命名管道 connect 出错：" + errno_description(errno));
                // Keeps a lasting accept error, such as running out of descriptors, from spinning
                // the loop and flooding the log.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            // Only the user who runs the program is answered.
            ucred peer{};
            socklen_t len = sizeof peer;
            // The kernel records these credentials when the client connects, so they do not depend
            // on anything the client sends. A peer whose credentials cannot be read is dropped
            // too.
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
                ::close(fd);
                continue;
            }
            // fetch_add returns the count before the increment: with 15 in progress the sixteenth
            // client is admitted, with 16 the next one gives its increment back. Taking the permit
            // before the spawn also counts tasks still waiting for a worker.
            if (in_progress_.fetch_add(1) >= kConnectionPermits) {
                in_progress_.fetch_sub(1);
                ::close(fd);
                continue;
            }
            // Capturing a bare `this` relies on the task that runs serve(), which holds a
            // shared_ptr to the host and does not finish.
            core::WorkerPool::shared().spawn([this, fd] {
                answer(fd);
                ::close(fd);
                in_progress_.fetch_sub(1);
            });
        }
    }

private:
    void answer(int fd) {
        // A client that has not sent its request within the wait gives its
        // permit back.
        const auto deadline = Clock::now() + services_.request_wait;
        // The deadline was taken before this wait, so both phases share one budget: if the first
        // byte comes after 20 of 30 seconds, about 10 remain for the rest of the line.
        BridgeResponse response = readable_within(fd, services_.request_wait) ? respond(fd, deadline)
                                                                              : failure("bad_request", "等待请求超时");
        std::string line = encode_bridge_response(response);
        // The newline counts towards the limit, hence the one byte held back. An oversized answer
        // is replaced as a whole, because cutting it would leave the client with broken JSON.
        if (line.size() > kBridgeLineLimit - 1) line = encode_bridge_response(failure("internal", "回执过大，已丢弃"));
        line += "\n";
        // Written only as far as the client takes it within the wait: one
        // that never reads must not hold the connection and its permit.
        std::string_view rest = line;
        const auto write_deadline = Clock::now() + services_.answer_write_wait;
        while (!rest.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(write_deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLOUT, 0};
            // poll takes an int, so a very long configured wait is clamped instead of overflowing.
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            // MSG_DONTWAIT keeps a send larger than the free buffer space from blocking past the
            // deadline. MSG_NOSIGNAL turns a departed client into an error instead of a SIGPIPE
            // that would end the process.
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) break;
            // A send may take only part of the answer; the loop polls again for the rest within
            // the same deadline.
            rest.remove_prefix(static_cast<size_t>(n));
        }
    }

    BridgeResponse respond(int fd, Clock::time_point deadline) {
        auto line = read_bridge_line(fd, deadline);
        if (!line) {
            switch (line.error()) {
                case LineReadFailure::TimedOut: return failure("bad_request", "等待请求超时");
                case LineReadFailure::ReadFailed: return failure("bad_request", "读取请求失败");
                case LineReadFailure::Incomplete: return failure("bad_request", "请求不完整");
                case LineReadFailure::TooLong: return failure("bad_request", "请求超过了单行 1 MiB 的上限");
            }
        }
        auto request = parse_bridge_request(*line);
        if (!request) return failure("bad_request", "请求不是合法的 JSON 报文");
        // Compared before the token, so a client of another protocol version is told to update
        // even when its token does not match either.
        if (request->v != kBridgeProtocolVersion)
            return failure("unsupported_version", "本机通道协议版本不一致，请把卷宗台和外部 Agent 接入的程序更新到同一版本");
        if (!bridge_tokens_equal(request->token, token_))
            return failure("unauthorized", "与卷宗台的本机连接校验失败，请重启卷宗台后重试");
        BridgeResponse response = dispatch_bridge_op(services_, request->op, request->args);
        // Requests refused above for framing, version or token return before this point and leave
        // no line here.
        if (!response.ok && request->op != "ping" && request->op != "usage_ping")
            base::append_diagnostic_log_line("[mcp-bridge] op=" + request->op + " failed code=" +
                                             response.code.value_or("-") + " error=" +
                                             first_chars(response.error.value_or(""), 160));
        return response;
    }

    BridgeHostServices services_;
    int listen_fd_;
    int lock_fd_;  // held for the life of the process: the data folder's channel is ours
    // Requests are compared with this copy, so changing the token file afterwards does not change
    // what the host accepts.
    std::string token_;
    std::atomic<int> in_progress_{0};
};

namespace {

std::expected<void, std::string> prepare_run_dir(const fs::path& run) {
    struct stat st {};
    // lstat does not follow a link in the last component, so a symlink in the folder's place fails
    // the directory check below instead of being used.
    if (::lstat(run.c_str(), &st) != 0) {
        std::error_code ec;
        fs::create_directories(run, ec);
        if (ec) return std::unexpected("无法创建 run 目录：" + ec.message());
        // The first lstat filled nothing in, so the new folder is examined again before its type
        // is tested.
        if (::lstat(run.c_str(), &st) != 0) return std::unexpected("无法创建 run 目录：" + errno_description(errno));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("run 目录不是普通目录，已拒绝使用"));
    // Applied to an existing folder as well, which narrows wider permissions left from before.
    if (::chmod(run.c_str(), 0700) != 0)
        base::append_diagnostic_log_line("[mcp-bridge] run 目录权限加固失败，继续启动：" + errno_description(errno));
    return {};
}

// The socket is bound from inside the run folder, so its length never
// depends on where the data folder lies.
std::expected<int, std::string> bind_socket(const fs::path& socket_path) {
    const int dir = ::open(socket_path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dir < 0) return std::unexpected("无法创建命名管道：" + errno_description(errno));
    // With descriptor 7 and a file named x.sock this gives /proc/self/fd/7/x.sock, however deep
    // the folder lies.
    const std::string via = "/proc/self/fd/" + std::to_string(dir) + "/" + socket_path.filename().native();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps one byte for the terminating zero, which the copy below includes.
    if (via.size() >= sizeof address.sun_path) {
        ::close(dir);
        return std::unexpected(std::string("无法创建命名管道：路径太长"));
    }
    std::memcpy(address.sun_path, via.c_str(), via.size() + 1);
    (void)::unlinkat(dir, socket_path.filename().c_str(), 0);  // a stale socket; we hold the lock
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The mode is narrowed before listen, so no client can connect while the socket still has the
    // permissions the umask gave it.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::fchmodat(dir, socket_path.filename().c_str(), 0600, 0) != 0 || ::listen(fd, 64) != 0) {
        // Saved first, because the close calls may overwrite errno.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        ::close(dir);
        return std::unexpected("无法创建命名管道：" + errno_description(err));
    }
    ::close(dir);
    return fd;
}

// Best effort: without a database, a connection or a statement nothing is swept, and opening the
// channel goes on.
void sweep_stale_attach_parts(const db::V5Database* database) {
    if (!database) return;
    auto conn = database->acquire();
    if (!conn) return;
    auto stmt = (*conn)->prepare("SELECT canonical_path FROM material_roots");
    if (!stmt) return;
    std::vector<fs::path> roots;
    // A failed step ends the loop just as the last row does; the roots read until then are still
    // swept.
    for (auto row = stmt->step(); row && *row; row = stmt->step()) roots.emplace_back(stmt->column_text(0));
    if (const std::size_t removed = sweep_attach_parts(roots); removed > 0)
        base::append_diagnostic_log_line("[mcp-write] 清理了 " + std::to_string(removed) + " 个中断的附件临时文件");
}

}  // namespace

std::expected<std::shared_ptr<BridgeHost>, std::string> open_mcp_bridge_host(BridgeHostServices services) {
    const fs::path run = mcp_bridge_run_dir(services.paths);
    if (auto prepared = prepare_run_dir(run); !prepared) return std::unexpected(prepared.error());
    // Gives 64 hexadecimal digits. It is drawn before the lock is tried, but a program that fails
    // to get the lock returns without writing it.
    const std::string token = core::hex_encode(core::random_bytes(32));

    // The first program on this data folder holds the lock for its life;
    // a second one leaves the channel and the token alone.
    const int lock = ::open((run / "mcp-bridge.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) return std::unexpected("无法创建命名管道：" + errno_description(errno));
    // LOCK_NB makes a second opener fail at once instead of waiting. The lock belongs to the open
    // file description, so a second open within the same process is refused too, and the kernel
    // drops it when the process dies.
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(lock);
        return std::unexpected("无法创建命名管道：" + errno_description(err));
    }
    // Only the channel's holder writes into case folders, so a part file
    // found now is the remnant of a copy that was killed.
    db::run_in_startup_lane([&] { sweep_stale_attach_parts(services.database.get()); });
    auto listen_fd = bind_socket(mcp_bridge_socket_path(services.paths));
    if (!listen_fd) {
        ::close(lock);
        return std::unexpected(listen_fd.error());
    }
    // Written only once the socket is ours, so a token always names a live channel.
    if (auto written = core::atomic_replace_file(mcp_bridge_token_path(services.paths), token, 0600); !written) {
        ::close(*listen_fd);
        ::close(lock);
        return std::unexpected("无法写入通道 token：" + written.error().text());
    }
    // services is moved only here because its paths and database are needed up to this point.
    auto host = std::make_shared<BridgeHost>(std::move(services), *listen_fd, lock, token);
    // The captured pointer keeps the host alive even if the caller drops the returned one. The
    // loop occupies one worker of the pool for good.
    core::WorkerPool::shared().spawn([host] { host->serve(); });
    return host;
}

void start_mcp_bridge_host(BridgeHostServices services) {
    // Opening takes file, database and socket work, so it runs on the pool and does not hold up
    // the caller. The lambda is mutable so that services can be moved on.
    core::WorkerPool::shared().spawn([services = std::move(services)]() mutable {
        auto host = open_mcp_bridge_host(std::move(services));
        if (!host) base::append_diagnostic_log_line("[mcp-bridge] 本机通道没有启动：" + host.error());
        // The accepting task keeps the host for the life of the process.
    });
}

}  // namespace qm::mcp_server
