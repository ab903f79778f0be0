/*
 * Runs the local OCR box as a child process on the loopback address and sends requests meant for
 * the configured address to wherever the box really listens. A request goes through route_request,
 * which can start the box. The box reports its port on stderr, then has to answer a challenge with
 * the shared secret before its address is kept in `own_url`. A box left on the configured port by
 * an ended program is found through /proc and stopped first. Once stop() has been called, the same
 * companion does not start a box again.
 */
#include "case/ocr_box_companion/ocr_box_companion.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "foundation/core/cancel.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/http.h"
#include "foundation/core/ids.h"
#include "foundation/core/process.h"
#include "foundation/core/trim.h"

namespace qm::ocr_box_companion {
namespace {


// Accepts a value only when the whole text is a number: "12a", an empty text and a number too
// large for the type all give none. This is also what skips entries such as "self" when /proc is
// walked.
std::optional<long long> parse_number(std::string_view s, int base = 10) {
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The inode of the socket listening on 127.0.0.1:`port`, from the kernel's
// table of TCP sockets.
std::optional<std::string> loopback_listen_inode(int port) {
    // An unreadable table counts as an empty one, so the result is then none.
    std::istringstream table(core::read_file("/proc/net/tcp").value_or(std::string()));
    std::string line;
    std::getline(table, line);  // the heading
    const std::string wanted = fmt::format("0100007F:{:04X}", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (local == wanted && state == "0A" && !inode.empty() && inode != "0") return inode;
    }
    return std::nullopt;
}

// A process that has ended, or whose link this user may not read, gives an error and counts as not
// being the box.
bool runs_the_box(int pid) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    // An executable replaced by an update shows as "... (deleted)".
    return !ec && exe.filename().string().starts_with(kBoxServiceName);
}

// Fields of /proc/<pid>/stat after the command name: the state, then the parent.
std::optional<int> parent_of(int pid) {
    const std::string stat = core::read_file(fmt::format("/proc/{}/stat", pid)).value_or(std::string());
    // The command name stands in parentheses and may itself hold spaces or a ")", so the fields
    // are counted from the last one.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int parent = 0;
    if (!(rest >> state >> parent)) return std::nullopt;
    return parent;
}

// Reads back the process number the box was given at its start, in either spelling, "--parent-pid
// N" or "--parent-pid=N". The first value that parses wins.
std::optional<int> owner_from_command_line(int pid) {
    const std::string cmdline = core::read_file(fmt::format("/proc/{}/cmdline", pid)).value_or(std::string());
    std::vector<std::string> args;
    // Arguments in cmdline each end with a NUL. After the last one `at` equals the size and the
    // loop ends without adding an empty argument.
    for (std::size_t at = 0; at < cmdline.size();) {
        const std::size_t end = cmdline.find('\0', at);
        args.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view value;
        if (args[i] == "--parent-pid" && i + 1 < args.size()) value = args[i + 1];
        else if (args[i].starts_with("--parent-pid=")) value = std::string_view(args[i]).substr(13);
        else continue;
        if (auto n = parse_number(value)) return static_cast<int>(*n);
    }
    return std::nullopt;
}

// Sends SIGTERM to the process, and SIGKILL when it has not ended within
// `grace`; through a process handle, so that a number reused meanwhile is
// never signalled.
void stop_process(int pid, std::chrono::milliseconds grace) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // The process may be gone already or the kernel may not offer handles; either way nothing is
    // signalled.
    if (fd < 0) return;
    if (::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) == 0) {
        // A process handle becomes readable when the process ends, so poll serves as a wait with a
        // time limit on a process that is not our child.
        pollfd p{fd, POLLIN, 0};
        int ready = 0;
        while ((ready = ::poll(&p, 1, static_cast<int>(grace.count()))) < 0 && errno == EINTR) {
        }
        // Zero means the time ran out. After an error from poll no SIGKILL is sent.
        if (ready == 0) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    }
    ::close(fd);
}

// The port in the box's line "[ocr-box] listening host=… port=N …".
std::optional<int> listening_port_of(std::string_view line) {
    if (!line.starts_with("[ocr-box] listening ")) return std::nullopt;
    // The leading space keeps a field whose name merely ends in "port" from matching; the 6 below
    // is the length of " port=".
    const auto at = line.find(" port=");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = line.substr(at + 6);
    int port = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    // `end` is not compared with the end of the line, since more fields may follow the number.
    if (ec != std::errc() || port < 1 || port > 65535) return std::nullopt;
    return port;
}

}  // namespace

// Cuts outer white space and then trailing slashes, so that two spellings of one address compare
// equal. The result is a view into the argument and must not outlive it.
std::string_view normalised(std::string_view e) {
    e = core::trim(e, core::is_space_tab_or_newline);
    while (e.ends_with('/')) e.remove_suffix(1);
    return e;
}

// The environment variable overrides the default port. An empty value, "80x", 0 or 70000 does not
// fail; each falls back to the default.
int companion_port() {
    const char* text = std::getenv(std::string(kCompanionPortVariable).c_str());
    if (text == nullptr) return kCompanionPort;
    const std::string_view t(text);
    int port = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || port < 1 || port > 65535) return kCompanionPort;
    return port;
}

std::string companion_endpoint() { return "http://127.0.0.1:" + std::to_string(companion_port()); }

// Compares text, not addresses: "localhost" with the same port is not taken for the companion. No
// endpoint gives false.
bool is_companion_endpoint(std::optional<std::string_view> endpoint) {
    return endpoint && normalised(*endpoint) == companion_endpoint();
}

// Asks who answers at an address without needing a key. `Nothing` is returned only when the
// connection itself failed other than by timing out; a slow, odd or unreadable answer counts as
// `Foreign`.
BoxProbe probe_box(std::string_view base_url, std::chrono::milliseconds timeout) {
    auto client = core::http_client_builder_for_url(base_url)
                      .connect_timeout(timeout)
                      .timeout(timeout)
                      .max_response_bytes(64 * 1024)
                      .build();
    if (!client) return BoxProbe::Foreign;
    std::string url(core::trim(base_url, core::is_space_tab_or_newline));
    while (url.ends_with('/')) url.pop_back();
    auto answer = client->send(core::HttpRequest::get(url + "/health"), core::CancelToken::never());
    if (!answer) return answer.error().is_connect() && !answer.error().is_timeout() ? BoxProbe::Nothing : BoxProbe::Foreign;
    if (answer->status != 200) return BoxProbe::Foreign;
    // Parsing with exceptions off gives a discarded value for bad JSON, which fails the is_object
    // test below.
    const auto body = nlohmann::json::parse(answer->body, nullptr, false);
    if (body.is_object() && body.contains("service") && body["service"].is_string() &&
        body["service"].get<std::string>() == kBoxServiceName)
        return BoxProbe::Ours;
    return BoxProbe::Foreign;
}

// The port is part of the signed text, so a proof made for one port does not hold for another. The
// box has to build the same three lines, in this order, to be recognised.
std::string ownership_proof(std::string_view key, int port, std::string_view challenge) {
    return core::hmac_sha256_hex(key, fmt::format("quillmark-ocr-box/health\n{}\n{}", port, challenge));
}

// Sends a fresh challenge and checks that the answer was made with `key`. The key itself is not
// sent. An address without a port is refused because the port enters the proof.
bool proves_ours(std::string_view base_url, std::string_view key, std::chrono::milliseconds timeout) {
    const auto shape = core::parse_url_shape(base_url);
    if (!shape || !shape->port || key.empty()) return false;
    auto client = core::http_client_builder_for_url(base_url)
                      .connect_timeout(timeout)
                      .timeout(timeout)
                      .max_response_bytes(64 * 1024)
                      .build();
    if (!client) return false;
    std::string url(core::trim(base_url, core::is_space_tab_or_newline));
    while (url.ends_with('/')) url.pop_back();
    // New random bytes for each call, so an answer recorded earlier does not match this one.
    const std::string challenge = core::sha256_hex(core::random_bytes(32));
    core::HttpRequest request = core::HttpRequest::get(url + "/health");
    request.header(std::string(kChallengeHeader), challenge);
    auto answer = client->send(request, core::CancelToken::never());
    if (!answer || answer->status != 200) return false;
    const auto body = nlohmann::json::parse(answer->body, nullptr, false);
    if (!body.is_object() || !body.contains("proof") || !body["proof"].is_string()) return false;
    return core::equal_in_constant_time(body["proof"].get<std::string>(), ownership_proof(key, *shape->port, challenge));
}

// Finds out by binding, then closes the socket again, so the port is not reserved and the answer
// holds for that moment only. If no socket can be made, the port counts as taken.
bool loopback_port_is_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // As the box binds: a port with only closed connections left on it is free.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}

std::optional<BoxProcess> box_listening_on(int port) {
    const auto inode = loopback_listen_inode(port);
    if (!inode) return std::nullopt;
    // Open sockets show up under /proc/<pid>/fd as links of the form "socket:[inode]", which ties
    // the entry in the TCP table to a process.
    const std::string target = "socket:[" + *inode + "]";
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    std::optional<BoxProcess> found;
    while (dirent* entry = ::readdir(proc)) {
        const auto pid = parse_number(entry->d_name);
        // The program name is checked before the descriptors are listed, so anything else
        // listening on the port is never returned.
        if (!pid || *pid <= 0 || !runs_the_box(static_cast<int>(*pid))) continue;
        std::error_code ec;
        // The calls with an error code keep a process that ends during the walk, or whose
        // descriptors may not be listed, from throwing; the loop then moves on to the next
        // process.
        for (std::filesystem::directory_iterator fds(fmt::format("/proc/{}/fd", *pid), ec), end; !ec && fds != end;
             fds.increment(ec)) {
            std::error_code link_ec;
            // A link that cannot be read gives an empty path, which never equals the target.
            if (std::filesystem::read_symlink(fds->path(), link_ec).string() != target) continue;
            BoxProcess box;
            box.pid = static_cast<int>(*pid);
            box.parent = parent_of(box.pid).value_or(0);
            std::string name = core::read_file(fmt::format("/proc/{}/comm", box.parent)).value_or(std::string());
            while (!name.empty() && name.back() == '\n') name.pop_back();
            box.parent_name = std::move(name);
            box.owner = owner_from_command_line(box.pid);
            found = std::move(box);
            break;
        }
        if (found) break;
    }
    ::closedir(proc);
    return found;
}

// When a program ends, its children get another parent. A box started with owner 500 whose parent
// is still 500 is in use; if its parent is now 1, the owner has gone. Without a recorded owner, a
// parent that is process 1 or is named systemd is taken as the sign.
bool owner_has_ended(const BoxProcess& box) {
    if (box.owner) return box.parent != *box.owner;
    return box.parent == 1 || box.parent_name == "systemd";
}

// The box is expected beside the running program. If the program's own link cannot be read, the
// bare name is left, as a relative path.
std::filesystem::path default_box_program() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path() : exe.parent_path()) / "quillmark-ocr-box";
}

// Shared between the callers and the waiter thread. Where both locks are needed, `mu` is taken
// before `exit_mu`. The waiter takes only `exit_mu`, which lets stop() and start_if_absent() join
// it while they hold `mu`.
struct OcrBoxCompanion::State {
    CompanionOptions options;
    std::mutex mu;  // held while starting and stopping
    std::atomic<bool> stopping{false};
    std::mutex exit_mu;  // guards child_exited
    std::condition_variable exited_cv;
    bool child_exited = false;
    // Filled by the waiter before it reports the start, and cleared only after the waiter has been
    // joined, because the waiter uses it until the box ends.
    std::optional<core::ChildProcess> child;
    std::thread waiter;
    // Whether a box found on the address that was not started here has been
    // looked at (and stopped when its program had ended).
    bool examined = false;
    // Handed to the box at its start; it proves it holds it and checks it
    // on every request.
    const std::string secret = core::sha256_hex(core::random_bytes(32));
    // The port the box started here said it listens on (0: not yet), and
    // its address once it has proved it is ours.
    std::atomic<int> listening_port{0};
    std::string own_url;

    // Called from the waiter as well as from callers, at times with one of the locks held. The
    // callback must therefore cope with several threads and must not call back into the companion.
    void log(std::string_view line) const {
        if (options.log) options.log(line);
    }
};

OcrBoxCompanion::OcrBoxCompanion(CompanionOptions options) : s_(std::make_unique<State>()) {
    s_->options = std::move(options);
}

OcrBoxCompanion::~OcrBoxCompanion() { stop(); }

// Waits for `mu`, so it can block while a start or stop is under way. True means the process is
// alive, not that it has proved itself.
bool OcrBoxCompanion::started_by_us() const {
    std::lock_guard lock(s_->mu);
    std::lock_guard e(s_->exit_mu);
    return s_->child.has_value() && !s_->child_exited;
}

// Holds `mu` throughout, so callers arriving together queue up and the later ones find the box
// that the first one started.
std::expected<void, std::string> OcrBoxCompanion::start_if_absent() {
    std::unique_lock lock(s_->mu);
    if (s_->stopping) return std::unexpected(std::string("程序正在退出，本机识别盒不再启动"));
    const auto short_probe = std::chrono::milliseconds(2000);
    bool running = false;
    {
        std::lock_guard e(s_->exit_mu);
        running = s_->child && !s_->child_exited;
    }
    // A live process is not enough: it has to prove itself again. If it does not, the call goes on
    // to the waiting loop and starts no second box.
    if (running && !s_->own_url.empty() && proves_ours(s_->own_url, s_->secret, short_probe)) return {};
    // One that is starting (or stuck) is waited for below rather than doubled.
    if (!running) {
        // The old waiter has to be joined before `child` is cleared and before a new thread is
        // assigned; assigning over a joinable thread ends the program.
        if (s_->waiter.joinable()) s_->waiter.join();
        s_->child.reset();
        s_->child_exited = false;
        s_->own_url.clear();
        s_->listening_port = 0;
        // Whatever listens on the address is asked nothing: a box left by an
        // ended program is stopped, and anything else leaves the box to a
        // free port.
        const auto shape = core::parse_url_shape(s_->options.base_url);
        const int port = shape && shape->port ? *shape->port : 0;
        // A box on the address is examined once per companion. Finding the port free does not use
        // up that one look.
        if (port && !s_->examined && !loopback_port_is_free(port)) {
            s_->examined = true;
            take_over_orphaned_box(port);
        }
        // The port is tested again because the step above may have freed it. Port 0 lets the
        // kernel choose, and the box then reports its choice on stderr.
        const int listen = port && loopback_port_is_free(port) ? port : 0;
        if (port && listen == 0)
            s_->log(fmt::format("[ocr-box] 127.0.0.1:{} is taken by another program; starting the box on a free port", port));
        core::ProcessSpec spec;
        spec.program = s_->options.program;
        spec.args = s_->options.args;
        spec.args.push_back("--listen");
        spec.args.push_back("127.0.0.1:" + std::to_string(listen));
        // The box ends with this process.
        spec.args.push_back("--parent-pid");
        // Also what owner_from_command_line reads later to tell whether a box has outlived its
        // program.
        spec.args.push_back(std::to_string(::getpid()));
        // The key goes in the environment, which only this user can read,
        // never on the command line; a key of the user's meant for a box
        // elsewhere is not inherited.
        spec.env_set[std::string(kBoxKeyVariable)] = s_->secret;
        // The box is started by the thread that waits for it, which lives
        // as long as the box: the kernel's parent-death signal that the box
        // asks for follows the starting thread, not the whole program.
        std::promise<std::expected<void, std::string>> spawned_promise;
        // The future must be taken before the promise moves into the thread.
        auto spawned = spawned_promise.get_future();
        // The thread keeps a plain pointer to the state, so it has to be joined before the state
        // is destroyed; stop(), which the destructor calls, does that for a running box.
        s_->waiter = std::thread([st = s_.get(), spec = std::move(spec), result = std::move(spawned_promise)]() mutable {
            core::ChildProcess::Options copt;
            copt.on_stderr_line = [st](std::string_view line) {
                if (auto p = listening_port_of(line)) st->listening_port = *p;
                st->log(line);
            };
            auto child = core::ChildProcess::spawn(spec, copt);
            if (!child) {
                st->log(fmt::format("[ocr-box] companion start failed: {}", child.error().text()));
                std::lock_guard l(st->exit_mu);
                st->child_exited = true;
                result.set_value(std::unexpected(fmt::format("本机识别盒启动失败：{}", child.error().text())));
                return;
            }
            // Stored before the result is set: the starting call wakes on that result and may use
            // `child` at once.
            st->child.emplace(std::move(*child));
            st->log(fmt::format("[ocr-box] companion started pid={}", st->child->pid()));
            result.set_value({});
            // The waiter reaps the box and passes its log lines on.
            auto status = st->child->wait(core::CancelToken::never());
            std::lock_guard l(st->exit_mu);
            st->child_exited = true;
            st->exited_cv.notify_all();
            st->log(fmt::format("[ocr-box] companion exited {}", status ? status->text() : status.error().text()));
        });
        // Blocks until the spawn has succeeded or failed. After a failure the thread is about to
        // return, so the join is short.
        if (auto started = spawned.get(); !started) {
            s_->waiter.join();
            s_->child.reset();
            return started;
        }
    }
    // The limit counts from this call, so a box still starting from an earlier call gets the full
    // time again.
    const auto deadline = std::chrono::steady_clock::now() + s_->options.start_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // stop() sets the flag before it waits for `mu`, which this call holds, so the loop has to
        // give way by itself.
        if (s_->stopping) return std::unexpected(std::string("程序正在退出，本机识别盒不再启动"));
        {
            std::unique_lock e(s_->exit_mu);
            // Doubles as the pause between turns: up to 200 ms, cut short when the box exits.
            if (s_->exited_cv.wait_for(e, std::chrono::milliseconds(200), [&] { return s_->child_exited; }))
                return std::unexpected(std::string("本机识别盒启动后立即退出（详见诊断日志）"));
        }
        const int port = s_->listening_port;
        if (port == 0) continue;
        const std::string url = "http://127.0.0.1:" + std::to_string(port);
        // A failed proof is not final, since the box may not be answering yet; the loop tries
        // again until the deadline.
        if (proves_ours(url, s_->secret, short_probe)) {
            s_->own_url = url;
            return {};
        }
    }
    // The box is left running. The next call finds it alive and waits for it again.
    return std::unexpected(std::string("本机识别盒启动超时（详见诊断日志）"));
}

// Stops the process on `port` only if it is the box program and its owner has ended; true means
// the port is free afterwards. Stopping and then waiting for the port can each take up to
// `stop_grace`.
bool OcrBoxCompanion::take_over_orphaned_box(int port) {
    const auto box = box_listening_on(port);
    if (!box || !owner_has_ended(*box)) return false;
    s_->log(fmt::format("[ocr-box] a box left by an ended program was listening (pid={}); stopping it", box->pid));
    stop_process(box->pid, s_->options.stop_grace);
    // Its port is free once it has gone.
    const auto deadline = std::chrono::steady_clock::now() + s_->options.stop_grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (loopback_port_is_free(port)) return true;
        std::unique_lock e(s_->exit_mu);
        s_->exited_cv.wait_for(e, std::chrono::milliseconds(100), [&] { return s_->stopping.load(); });
    }
    return loopback_port_is_free(port);
}

// Has three outcomes: none when `url` is not on the configured address, an error when the box
// cannot be used, or the box's real address with the secret. With `start` false it never launches
// anything.
std::expected<std::optional<OwnBoxRoute>, std::string> OcrBoxCompanion::route_request(std::string_view url,
                                                                                   bool start) {
    const auto shape = core::parse_url_shape(url);
    if (!shape || !shape->port) return std::nullopt;
    const std::string origin = fmt::format("{}://{}:{}", shape->scheme, shape->host, *shape->port);
    if (normalised(origin) != normalised(s_->options.base_url)) return std::nullopt;
    if (!start) {
        // Copied under the lock and then checked without it, so the proof, which may take seconds,
        // does not hold up other callers.
        const std::string own = own_base_url();
        if (own.empty() || !started_by_us() || !proves_ours(own, s_->secret, std::chrono::milliseconds(2000)))
            return std::unexpected(std::string("本机识别盒尚未运行，第一次识别材料时会自动启动"));
        return OwnBoxRoute{own + shape->path, s_->secret};
    }
    if (auto started = start_if_absent(); !started) return std::unexpected(started.error());
    // start_if_absent has released `mu` by now, so it is taken again to read the address.
    std::lock_guard lock(s_->mu);
    return OwnBoxRoute{s_->own_url + shape->path, s_->secret};
}

std::string OcrBoxCompanion::own_base_url() const {
    std::lock_guard lock(s_->mu);
    return s_->own_url;
}

// The flag is set before the lock is taken; otherwise this would wait for a running start to use
// up its whole timeout. A second call finds no child and returns.
void OcrBoxCompanion::stop() {
    s_->stopping = true;
    std::lock_guard lock(s_->mu);
    if (!s_->child) return;
    bool exited = false;
    {
        std::unique_lock e(s_->exit_mu);
        if (!s_->child_exited) {
            ::kill(s_->child->pid(), SIGTERM);
            // The wait gives up `exit_mu` meanwhile, which the waiter needs to record the exit.
            exited = s_->exited_cv.wait_for(e, s_->options.stop_grace, [&] { return s_->child_exited; });
        } else {
            exited = true;
        }
    }
    if (!exited) {
        s_->log("[ocr-box] companion did not stop in time; killed");
        s_->child->kill();
    }
    // Reached only after `exit_mu` has been released, since the waiter takes it on its way out.
    // `child` is cleared after the join because the waiter still uses it.
    if (s_->waiter.joinable()) s_->waiter.join();
    s_->child.reset();
}

// One companion for the whole program, made on the first call. The `log` given then is kept, and
// one passed by a later call is ignored.
OcrBoxCompanion& program_ocr_box_companion(std::function<void(std::string_view)> log) {
    // Never destroyed: the process ends with _exit after the shutdown, which
    // has stopped the box.
    static OcrBoxCompanion* companion = [&] {
        CompanionOptions o;
        o.program = default_box_program();
        o.log = std::move(log);
        return new OcrBoxCompanion(std::move(o));
    }();
    return *companion;
}

}  // namespace qm::ocr_box_companion
