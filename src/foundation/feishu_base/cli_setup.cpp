/*
 * Connects the tool to Feishu by creating an app or logging a user in, one request at a time.
 * run_cli_setup_step() enters the request id in a process-wide registry, makes a private working
 * folder and runs the tool's commands through run_cli_setup_command(), which reads the output as
 * it comes and enforces the cap, the deadline and cancellation. Verification links pass a strict
 * filter before they are shown as progress. cancel_cli_setup() may come from another thread, even
 * before its request begins. Once a command that may change something has started, the identity
 * evidence is dropped whatever the outcome.
 */
#include "foundation/feishu_base/cli_setup.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "foundation/feishu_base/cli_status.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/read_folder.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/process.h"
#include "foundation/credentials/credential_service_url.h"
#include "foundation/core/url.h"
#include "foundation/core/utf8.h"

namespace qm::feishu_base {

using core::Json;

// The log line gets the code alone, while the message goes back to the caller for display.
std::string cli_setup_error(std::string_view code, std::string_view message) {
    base::append_diagnostic_log_line("[bankruptcy-cli] setup_failed code=" + std::string(code));
    return std::string(message);
}

namespace {

constexpr std::string_view kCancelledText = "已取消飞书接入。";

std::unexpected<std::string> setup_fail(std::string_view code, std::string_view message) {
    return std::unexpected(cli_setup_error(code, message));
}

// The pointer is not owned, so a clock set here has to outlive its use. Null means the system's
// steady clock.
std::atomic<const core::Clock*> g_setup_clock{nullptr};

// Used for the age of remembered cancellations. The time budget of a request is measured with the
// system's steady clock, so a test clock does not move it.
std::chrono::steady_clock::time_point setup_now() {
    const core::Clock* c = g_setup_clock.load();
    return c != nullptr ? c->steady_now() : std::chrono::steady_clock::now();
}

// Holds the one active request and the ids cancelled lately. The mutex guards all the other
// fields; the flag and the token are handles shared with the running request, through which a
// cancel reaches it.
struct Registry {
    std::mutex mu;
    std::optional<std::string> active_id;
    std::shared_ptr<std::atomic<bool>> active_flag;
    core::CancelToken active_token;
    std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> cancelled;

    // The caller must hold the mutex. An entry is dropped once it is 300 s old.
    void drop_old() {
        const auto now = setup_now();
        while (!cancelled.empty() && now - cancelled.front().second >= std::chrono::seconds(300)) cancelled.pop_front();
        // Entries are in order of cancellation, but a manual clock may be set
        // back: look at all of them.
        std::erase_if(cancelled, [&](const auto& e) { return now - e.second >= std::chrono::seconds(300); });
    }
};

Registry& registry() {
    // Never freed, so a thread still at work while the process exits does not meet a destroyed
    // mutex.
    static auto* r = new Registry;
    return *r;
}

bool is_user_code(std::string_view code) {
    if (code.empty() || code.size() > 128) return false;
    // The bytes are taken as unsigned because isalnum is undefined for negative values.
    for (unsigned char c : code)
        if (!(std::isalnum(c) || c == '-')) return false;
    return true;
}

// Form decoding, with bytes that are not UTF-8 replaced so the texts can be shown.
std::string form_decode(std::string_view text) { return core::to_valid_utf8_lossy(credentials::form_decode(text)); }

// The query's (name, value) pairs, decoded, empty pieces skipped.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    while (i <= query.size()) {
        std::size_t j = query.find('&', i);
        if (j == std::string_view::npos) j = query.size();
        const std::string_view piece = query.substr(i, j - i);
        if (!piece.empty()) {
            // Only the first "=" splits: "a=b=c" gives the name "a" and the value "b=c". A piece
            // without "=" is a name with an empty value.
            const auto eq = piece.find('=');
            out.emplace_back(form_decode(piece.substr(0, eq)),
                             eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
        }
        i = j + 1;
    }
    return out;
}

// The answer points into the given value, which has to outlive it. A "data" member is returned
// whatever its type, so callers still have to check for an object.
const Json* container_of(const Json& v) {
    if (v.is_object() && v.contains("data")) return &v["data"];
    return &v;
}

}  // namespace

void set_cli_setup_clock(const core::Clock* clock) { g_setup_clock.store(clock); }

// Both begin and cancel check ids with this, so the registry holds only short ids of letters,
// digits, "_" and "-".
bool is_valid_setup_request_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (unsigned char c : id)
        if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
    return true;
}

std::expected<std::shared_ptr<CliSetupRequest>, std::string> begin_cli_setup_request(const std::string& id) {
    if (!is_valid_setup_request_id(id)) return setup_fail("request_id", "飞书接入请求无效，请重新打开向导。");
    auto& r = registry();
    std::lock_guard lk(r.mu);
    // Dropping old entries first lets an id be used again once its cancellation is 300 s old.
    r.drop_old();
    // A cancel can overtake the start of its own request. The remembered id makes the late start
    // fail instead of running with nobody waiting for it.
    for (const auto& [cancelled_id, _] : r.cancelled)
        if (cancelled_id == id) return setup_fail("cancelled", kCancelledText);
    // This also refuses a second start with the id that is already running.
    if (r.active_id) return setup_fail("busy", "已有飞书接入正在进行，请先完成或取消。");
    auto req = std::make_shared<CliSetupRequest>();
    req->request_id = id;
    // The time budget counts from here and covers all commands of the step together, not each one
    // separately.
    req->started_at = std::chrono::steady_clock::now();
    req->cancelled = std::make_shared<std::atomic<bool>>(false);
    // Id, flag and token are stored under the same lock as the checks above, so a cancel sees
    // either no request or a complete one.
    r.active_id = id;
    r.active_flag = req->cancelled;
    r.active_token = req->cancel;
    return req;
}

void release_cli_setup_request(const CliSetupRequest& request) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    // A release whose id is not the active one changes nothing.
    if (r.active_id == request.request_id) {
        r.active_id.reset();
        r.active_flag.reset();
        // A fresh token replaces the old one, so the registry keeps no hold on the finished
        // request's token.
        r.active_token = core::CancelToken();
    }
}

// Cancelling an id that is not running succeeds too: it is remembered, and a later start with it
// is refused.
std::expected<void, std::string> cancel_cli_setup(const std::string& id) {
    if (!is_valid_setup_request_id(id)) return setup_fail("cancel_request", "飞书接入请求无效。");
    auto& r = registry();
    core::CancelToken token;
    bool running = false;
    {
        std::lock_guard lk(r.mu);
        if (r.active_id == id && r.active_flag) {
            // The flag is what the code checks between its steps; the token, cancelled further
            // down, wakes a read or wait that is blocked at that moment.
            r.active_flag->store(true);
            token = r.active_token;
            running = true;
        }
        r.drop_old();
        bool known = false;
        for (const auto& [cancelled_id, _] : r.cancelled) known = known || cancelled_id == id;
        // A repeated cancel does not renew the entry, so its 300 s run from the first one. The
        // list is cut to 128 ids, the oldest going first.
        if (!known) r.cancelled.emplace_back(id, setup_now());
        while (r.cancelled.size() > 128) r.cancelled.pop_front();
    }
    // Outside the lock: the token's callbacks take the waiters' locks.
    if (running) token.cancel();
    return {};
}

// ---- links and codes ---------------------------------------------------------------------

bool has_sensitive_query_key(std::string_view query) {
    // Names are compared after decoding, so "%74oken" is caught like "token". The words match
    // anywhere in a name, as in "access_token" or "redirect_uri", while "user_code" passes. Values
    // are not looked at.
    for (const auto& [name, _] : query_pairs(query)) {
        const std::string lower = core::ascii_lower(name);
        for (const char* word : {"token", "secret", "device_code", "password", "redirect"})
            if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

// Decides whether a link printed by the tool may be shown to the user. Each rule can only refuse;
// a link that passes them all is returned.
std::optional<std::string> accept_verification_url(std::string_view candidate) {
    if (candidate.size() > 4096) return std::nullopt;
    // Refuses the control characters below 0x20 and from 0x7F to 0x9F, which could be hidden or
    // change how the text is displayed.
    for (const core::Utf8Step& s : core::Utf8Scalars(candidate))
        if (s.scalar < 0x20 || (s.scalar >= 0x7F && s.scalar <= 0x9F)) return std::nullopt;
    // Web browsers read a backslash in an https address as a slash, so the host they open could
    // differ from the one checked here.
    if (candidate.find('\\') != std::string_view::npos) return std::nullopt;
    auto url = core::parse_web_url(candidate);
    if (!url || url->scheme != "https" || !url->username.empty() || !url->password.empty()) return std::nullopt;
    // A port that is left out and an explicit 443 both pass. A link with a fragment is refused,
    // whatever the fragment says.
    if (url->effective_port() != std::optional<std::uint16_t>(443) || url->fragment) return std::nullopt;
    static constexpr std::string_view kHosts[] = {"open.feishu.cn",      "accounts.feishu.cn",  "passport.feishu.cn",
                                                  "open.larksuite.com",  "accounts.larksuite.com",
                                                  "passport.larksuite.com"};
    bool host_ok = false;
    // Hosts are compared as a whole, so a longer name that merely contains a listed one does not
    // pass.
    for (auto h : kHosts) host_ok = host_ok || url->host == h;
    if (!host_ok) return std::nullopt;
    if (has_sensitive_query_key(url->query.value_or(""))) return std::nullopt;
    // The path as written: find it in the candidate itself.
    // The host part ends at the first "/", "?" or "#"; only a "/" starts a path.
    std::string_view rest = candidate.substr(candidate.find("//") + 2);
    // For "host/page?x=1" this stops at the "/" and the path becomes "/page". For "host?x=/token"
    // it stops at the "?" and the path stays empty, as the query has been checked already.
    const auto end_of_host = rest.find_first_of("/?#");
    std::string_view path = end_of_host != std::string_view::npos && rest[end_of_host] == '/'
                                ? rest.substr(end_of_host)
                                : std::string_view();
    path = path.substr(0, path.find_first_of("?#"));
    const std::string lower = core::ascii_lower(path);
    if (lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos) return std::nullopt;
    // The link goes back exactly as the tool wrote it, not rebuilt from its parsed parts.
    return std::string(candidate);
}

std::optional<std::string> extract_verification_url(std::string_view output) {
    if (!core::is_valid_utf8(output)) return std::nullopt;
    // Output that parses as JSON is judged by its fields alone; it is not searched line by line
    // afterwards, even when no field holds an acceptable link.
    if (auto value = core::parse_json(output)) {
        const Json* c = container_of(*value);
        if (!c->is_object()) return std::nullopt;
        // The keys are tried in this order, and a link that is refused lets the next key have its
        // turn.
        for (const char* key : {"verification_url", "verification_uri_complete", "verification_uri"}) {
            auto it = c->find(key);
            if (it != c->end() && it->is_string())
                if (auto ok = accept_verification_url(it->get_ref<const std::string&>())) return ok;
        }
        return std::nullopt;
    }
    std::size_t i = 0;
    while (i < output.size()) {
        std::size_t j = output.find('\n', i);
        if (j == std::string_view::npos) j = output.size();
        std::string_view line = output.substr(i, j - i);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        i = j + 1;
        line = core::trim_unicode_whitespace(line);
        // The link has to open the line once the blanks are trimmed; one in the middle of a
        // sentence is passed over.
        if (!line.starts_with("https://")) continue;
        std::size_t end = 0;
        // Cuts the line at the first blank, quote, angle bracket, backtick or escape character
        // (0x1B), which starts terminal colour codes. The end is counted in bytes, so each
        // character adds its own length.
        for (const core::Utf8Step& s : core::Utf8Scalars(line)) {
            const char32_t c = s.scalar;
            if (core::is_unicode_whitespace(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
                c == 0x1B)
                break;
            end += s.length;
        }
        std::string candidate(line.substr(0, end));
        // Passes repeat until one removes nothing, because marks can be stacked. With "abc)." the
        // first pass takes the ".", the second the ")", and the third ends the loop.
        for (bool trimmed = true; trimmed && !candidate.empty();) {
            trimmed = false;
            for (std::string_view tail : {")", "]", "}", ",", ".", "。", "，"}) {
                if (candidate.ends_with(tail)) {
                    candidate.resize(candidate.size() - tail.size());
                    trimmed = true;
                }
            }
        }
        // A refused link does not end the search; the lines after it are still tried.
        if (auto ok = accept_verification_url(candidate)) return ok;
    }
    return std::nullopt;
}

std::optional<std::string> extract_device_code(std::string_view output) {
    auto value = core::parse_json(output);
    if (!value) return std::nullopt;
    // An answer with "ok" set to false yields no code even if it contains one. An answer without
    // "ok" is accepted.
    if (value->is_object() && value->contains("ok") && (*value)["ok"].is_boolean() && !(*value)["ok"].get<bool>())
        return std::nullopt;
    const Json* c = container_of(*value);
    if (!c->is_object()) return std::nullopt;
    auto it = c->find("device_code");
    if (it == c->end() || !it->is_string()) return std::nullopt;
    const std::string& code = it->get_ref<const std::string&>();
    // The code becomes a command-line argument of the second login command, so it is limited to
    // 4096 printable ASCII characters without blanks.
    if (code.empty() || code.size() > 4096) return std::nullopt;
    for (unsigned char ch : code)
        if (ch < 0x21 || ch > 0x7E) return std::nullopt;
    return code;
}

std::optional<std::string> extract_user_code(std::string_view output) {
    auto value = core::parse_json(output);
    if (!value) return std::nullopt;
    const Json* c = container_of(*value);
    if (!c->is_object()) return std::nullopt;
    auto it = c->find("user_code");
    // A missing or odd user code is no failure: progress then falls back to the one in the link,
    // if there is any.
    if (it == c->end() || !it->is_string() || !is_user_code(it->get_ref<const std::string&>())) return std::nullopt;
    return it->get<std::string>();
}

// ---- progress ----------------------------------------------------------------------------

Json cli_setup_progress_payload(const std::string& request_id, std::string_view step, bool done,
                                const std::optional<std::string>& url, const std::optional<std::string>& user_code) {
    Json p = Json::object();
    p["kind"] = "cliSetup";
    p["requestId"] = request_id;
    p["step"] = std::string(step);
    // A step counts as a single unit, so done is 0 or 1 out of a total of 1.
    p["done"] = done ? 1 : 0;
    p["total"] = 1;
    // Without a link or a code the key is left out, not set to null.
    if (url) p["url"] = *url;
    if (user_code) p["userCode"] = *user_code;
    return p;
}

namespace {

void emit_cli_setup_progress(const CliSetupEnv& env, CliSetupRequest& req, const std::optional<std::string>& link,
                             const std::optional<std::string>& user_code, std::string_view stage, bool done) {
    // Once the request is cancelled nothing more is sent, so a late link or hint cannot follow the
    // user's cancel. Besides the setup's own thread, the hint thread calls this too, so env.emit
    // has to cope with being called from there.
    if (req.cancelled->load()) return;
    // Marked even when nobody receives progress; the hint thread reads it to decide whether to
    // report a missing link.
    if (link) req.link_shown.store(true);
    if (env.emit) env.emit(cli_setup_progress_payload(req.request_id, stage, done, link, user_code));
}

void report_cli_setup_progress(const CliSetupEnv& env, CliSetupRequest& req, const std::optional<std::string>& link,
                               const std::optional<std::string>& user_code, bool done) {
    std::optional<std::string> fallback;
    if (link) {
        if (auto url = core::parse_web_url(*link); url && url->query) {
            for (const auto& [name, value] : query_pairs(*url->query)) {
                if (name == "user_code" && is_user_code(value)) {
                    fallback = value;
                    break;
                }
            }
        }
    }
    // A well-formed code from the tool itself wins; otherwise the link's user_code parameter is
    // used, and with neither the payload carries no code.
    std::optional<std::string> code = user_code && is_user_code(*user_code) ? user_code : fallback;
    const std::string_view stage = done ? "已完成" : link ? "等待浏览器里完成" : "正在连接飞书";
    emit_cli_setup_progress(env, req, link, code, stage, done);
}

// Names the purpose of a command. It selects the failure and timeout texts, decides whether
// starting the command counts as a change, and turns on the missing-link hint for AppCreation.
enum class SetupMode { ConfigRead, AppCreation, AuthLogin };

std::string_view failure_text(SetupMode m) {
    switch (m) {
        case SetupMode::ConfigRead: return "无法读取现有飞书 CLI 配置，请检查本机配置文件的读取权限后重试。";
        case SetupMode::AppCreation:
            return "创建飞书应用未完成。请检查浏览器里的创建流程和本机飞书 CLI 配置的写入权限，再到飞书接入重试。";
        case SetupMode::AuthLogin:
            return "飞书授权未完成。请检查浏览器登录的是项目所在的飞书组织，以及应用的可用范围是否包含你，再到飞书接入重试。";
    }
    return "";
}

std::string_view timeout_text(SetupMode m) {
    switch (m) {
        case SetupMode::ConfigRead: return "读取现有飞书 CLI 配置超时，请检查本机 CLI 配置后重试。";
        case SetupMode::AppCreation:
            return "等待创建飞书应用超时，请检查浏览器里的创建流程和本机 CLI 配置写入权限，再到飞书接入重试。";
        case SetupMode::AuthLogin:
            return "等待飞书浏览器操作超时。请检查浏览器登录的是项目所在的组织，以及应用可用范围是否包含你，再到飞书接入重试。";
    }
    return "";
}

// Only the login mode looks at the tool's text; the other two have one fixed answer each.
std::unexpected<std::string> classify_cli_setup_failure(SetupMode mode, std::string_view text) {
    if (mode == SetupMode::ConfigRead) return setup_fail("config_read", failure_text(mode));
    if (mode == SetupMode::AppCreation) return setup_fail("init_exit", failure_text(mode));
    const std::string t = core::ascii_lower(core::to_valid_utf8_lossy(text));
    // Expiry is tested before permission, so a text that mentions both is reported as expired.
    // Lower-casing touches ASCII letters alone, so the Chinese words are compared as they are.
    if (t.find("expired") != std::string::npos || t.find("过期") != std::string::npos)
        return setup_fail("expired", "飞书授权已过期，请在飞书接入重新开始。请检查浏览器中的飞书组织和应用可用范围。");
    for (const char* w : {"denied", "forbidden", "permission", "无权", "权限"})
        if (t.find(w) != std::string::npos)
            return setup_fail("permission",
                              "当前飞书用户无法使用此应用。请检查浏览器中的飞书组织，并请负责人把应用的可用范围加上你。");
    return setup_fail("cli_exit", failure_text(mode));
}

// Accepts just the one error shape that means no app is set up. Any other failure stays a read
// error, since Init goes on to create an app after a true here.
bool is_cli_not_configured(std::string_view out, std::string_view err) {
    for (char c : out)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
    auto v = core::parse_json(err);
    if (!v || !v->is_object()) return false;
    auto e = v->find("error");
    auto ok = v->find("ok");
    if (e == v->end() || ok == v->end() || !ok->is_boolean() || ok->get<bool>() || !e->is_object()) return false;
    auto text = [&](const char* k) {
        auto it = e->find(k);
        // A missing or non-text member becomes "\x01", which equals none of the texts compared
        // below, so it cannot count as a match.
        return it != e->end() && it->is_string() ? it->get<std::string>() : std::string("\x01");
    };
    return text("type") == "config" && text("subtype") == "not_configured" && text("message") == "not configured" &&
           !e->contains("code") && !e->contains("field");
}

// 262'144 bytes are 256 KiB. The cap applies to standard output and standard error separately.
constexpr std::size_t kSetupStreamCap = 262'144;
// Bounds how long a silent tool can stay past the standard error cap before the loop looks again.
constexpr std::chrono::milliseconds kSetupSlice{100};

// Starts one command of the tool and returns its whole standard output on success. While the child
// runs, every failure leaves through abandon(), which joins the hint thread and reaps the child.
// With scan_link set, the first acceptable link on each stream is reported while the tool is still
// running, so a link printed on both is reported twice.
std::expected<std::string, std::string> run_cli_setup_command(const std::string& program, const CliArgs& args,
                                                              const std::filesystem::path& folder, SetupMode mode,
                                                              bool scan_link, const CliSetupEnv& env,
                                                              CliSetupRequest& req) {
    if (req.cancelled->load()) return setup_fail("cancelled", kCancelledText);
    core::ProcessSpec spec;
    spec.program = program;
    spec.args = args;
    spec.cwd = folder;
    spec.env_set = cli_child_env(merged_child_path());
    spec.stderr_cap = kSetupStreamCap;
    // Declared before the child, because the callback below refers to it and locals are destroyed
    // in reverse order.
    std::atomic<bool> stderr_link{false};
    core::ChildProcess::Options options;
    // One more than the stream cap, so a line that fills the cap exactly is still within the line
    // limit.
    options.max_line = kSetupStreamCap + 1;
    if (scan_link) {
        options.on_stderr_line = [&](std::string_view line) {
            if (stderr_link.load()) return;
            if (auto link = extract_verification_url(std::string(line) + "\n")) {
                stderr_link = true;
                report_cli_setup_progress(env, req, link, std::nullopt, false);
            }
        };
    }
    auto spawned = core::ChildProcess::spawn(spec, options);
    if (!spawned) return setup_fail("spawn", failure_text(mode));
    core::ChildProcess child = std::move(*spawned);
    // The tool reads nothing from us: its standard input ends at once, so a
    // prompt it might show meets end of input instead of waiting.
    child.close_stdin();
    // Set as soon as the child runs, not when it succeeds: even a command that is killed halfway
    // may have changed the tool's state. Reading the configuration does not count.
    if (mode != SetupMode::ConfigRead) req.mutating_started.store(true);

    const auto elapsed = std::chrono::steady_clock::now() - req.started_at;
    // Commands share the budget. If it were 600 s and an earlier command had taken 200 s, this one
    // would get 400 s. A used-up budget gives zero, not a negative span, and the deadline is then
    // now.
    const auto remaining = env.limits.budget > elapsed ? env.limits.budget - elapsed : std::chrono::nanoseconds(0);
    const auto deadline = std::chrono::steady_clock::now() + remaining;

    // The 30 s hint of the application creation, when no link came.
    std::mutex hint_mu;
    std::condition_variable hint_cv;
    bool finished = false;
    std::thread hint;
    if (mode == SetupMode::AppCreation) {
        hint = std::thread([&] {
            std::unique_lock lk(hint_mu);
            // The wait answers true when the command ended first, and then no hint is due.
            if (hint_cv.wait_for(lk, env.limits.link_hint, [&] { return finished; })) return;
            // Unlocked before sending, so the receiver of the progress does not run while hint_mu
            // is held.
            lk.unlock();
            if (!req.link_shown.load())
                emit_cli_setup_progress(env, req, std::nullopt, std::nullopt, "没拿到授权链接，请重试或取消。", false);
        });
    }
    // Has to run before any return once the thread exists, as destroying a joinable std::thread
    // ends the process. Without a hint thread, or on a second call, it does nothing.
    auto stop_hint = [&] {
        if (!hint.joinable()) return;
        {
            // Set under the lock, so the change cannot slip in between the waiter's check and its
            // sleep and leave the join waiting for the full hint time.
            std::lock_guard lk(hint_mu);
            finished = true;
        }
        hint_cv.notify_all();
        hint.join();
    };
    // The failure passed in has been built, and so logged, before the child is killed.
    auto abandon = [&](std::unexpected<std::string> failure) {
        stop_hint();
        child.kill_and_reap();
        return failure;
    };
    auto failure_of = [&](const core::ProcessError& e) -> std::unexpected<std::string> {
        switch (e.kind) {
            case core::ProcessError::Kind::Cancelled: return setup_fail("cancelled", kCancelledText);
            case core::ProcessError::Kind::TimedOut: return setup_fail("timeout", timeout_text(mode));
            default: return setup_fail("pipe", failure_text(mode));
        }
    };

    // The waits run in short slices so that standard error going past its cap
    // stops the tool at once, even while standard output stays silent.
    const auto slice = [&] { return std::min(deadline, std::chrono::steady_clock::now() + kSetupSlice); };
    // Tells the end of a slice from the real deadline. With 250 ms left, the slices end at 100,
    // 200 and 250 ms; the first two are simply repeated, and the last one counts as a timeout.
    const auto slice_over = [&](const core::ProcessError& e) {
        return e.kind == core::ProcessError::Kind::TimedOut && std::chrono::steady_clock::now() < deadline;
    };
    const auto over_cap = [] {
        return setup_fail("output_limit", "飞书接入输出超过限制，已停止。请重新打开飞书接入。");
    };

    std::string out;
    bool link_found = false;
    for (;;) {
        if (child.stderr_truncated()) return abandon(over_cap());
        auto line = child.read_line(req.cancel, slice());
        if (!line && slice_over(line.error())) continue;
        // A line past the cap ends the read before it is whole.
        if (!line && line.error().kind == core::ProcessError::Kind::Io && child.stdout_bytes_read() > kSetupStreamCap)
            return abandon(setup_fail("output_limit", "飞书接入输出超过限制，已停止。请重新打开飞书接入。"));
        if (!line) return abandon(failure_of(line.error()));
        // An empty line value without an error means that the tool has closed its standard output.
        if (!*line) break;
        // The cap counts what the tool wrote, not the lines made of it.
        if (child.stdout_bytes_read() > kSetupStreamCap)
            return abandon(setup_fail("output_limit", "飞书接入输出超过限制，已停止。请重新打开飞书接入。"));
        out += **line;
        out += '\n';
        if (scan_link && !link_found) {
            if (auto link = extract_verification_url(**line + "\n")) {
                link_found = true;
                report_cli_setup_progress(env, req, link, std::nullopt, false);
            }
        }
    }
    // Checked once more because the count may have grown between the last line and the end of the
    // output.
    if (child.stdout_bytes_read() > kSetupStreamCap)
        return abandon(setup_fail("output_limit", "飞书接入输出超过限制，已停止。请重新打开飞书接入。"));
    // Closed output does not mean that the tool has exited, so this wait keeps to the same slices,
    // deadline and standard error cap as the reading.
    auto status = child.wait(req.cancel, slice());
    while (!status && slice_over(status.error()) && !child.stderr_truncated())
        status = child.wait(req.cancel, slice());
    if (!status && child.stderr_truncated()) return abandon(over_cap());
    if (!status) {
        if (status.error().kind == core::ProcessError::Kind::Io) return abandon(setup_fail("wait", failure_text(mode)));
        return abandon(failure_of(status.error()));
    }
    // The child has exited, so from here on plain returns are enough and abandon() is no longer
    // needed.
    stop_hint();
    if (child.stderr_truncated())
        return setup_fail("output_limit", "飞书接入输出超过限制，已停止。请重新打开飞书接入。");
    const std::string err = child.stderr_text();
    if (!status->success()) {
        if (mode == SetupMode::ConfigRead && is_cli_not_configured(out, err)) {
            if (req.cancelled->load()) return setup_fail("cancelled", kCancelledText);
            // Having no app yet is an expected state although the tool reports it as a failure.
            // This answer stands in for the output that run_sequence() then parses and classifies.
            return std::string(R"({"appId":null})");
        }
        // The reason is taken from standard error, or from standard output when the former is
        // empty.
        return classify_cli_setup_failure(mode, err.empty() ? out : err);
    }
    // A cancel that arrives while the tool is finishing still wins over its result.
    if (req.cancelled->load()) return setup_fail("cancelled", kCancelledText);
    // An exit code of zero is not enough: an answer whose "ok" is false is treated like a failed
    // exit.
    if (auto v = core::parse_json(out); v && v->is_object() && v->contains("ok") && (*v)["ok"].is_boolean() &&
                                        !(*v)["ok"].get<bool>())
        return classify_cli_setup_failure(mode, out);
    return out;
}

// Init reads the configuration and creates an app only when none is set up. The login takes two
// commands: the first returns at once with a link and a device code, the second waits until the
// user has approved.
std::expected<void, std::string> run_sequence(SetupStep step, const std::string& program,
                                              const std::filesystem::path& folder, const CliSetupEnv& env,
                                              CliSetupRequest& req) {
    if (step == SetupStep::Init) {
        auto shown = run_cli_setup_command(program, {"config", "show"}, folder, SetupMode::ConfigRead, false, env, req);
        if (!shown) return std::unexpected(shown.error());
        constexpr std::string_view kUnknown =
            "无法确认现有飞书应用配置。请先刷新飞书接入状态并检查 CLI 配置，再创建应用。";
        auto value = core::parse_json(*shown);
        // If the present configuration cannot be read for certain, nothing is created, so an
        // existing app is not replaced by mistake.
        if (!value) return setup_fail("config_unknown", kUnknown);
        switch (classify_cli_app_config(*value)) {
            case CliAppConfigState::AppConfigured:
                return setup_fail("already_configured", "已有飞书应用，请继续点击「登录授权」，无需重新创建。");
            case CliAppConfigState::AppUndetermined: return setup_fail("config_unknown", kUnknown);
            case CliAppConfigState::AppNotConfigured: break;
        }
        // This command is scanned for its link while it runs, because it waits for the user to
        // finish in the browser; reading the link after it ends would be too late.
        auto created =
            run_cli_setup_command(program, {"config", "init", "--new"}, folder, SetupMode::AppCreation, true, env, req);
        if (!created) return std::unexpected(created.error());
        return {};
    }
    auto first = run_cli_setup_command(program,
                                       {"auth", "login", "--domain", "base", "--domain", "contact", "--domain", "drive",
                                        "--no-wait", "--json"},
                                       folder, SetupMode::AuthLogin, false, env, req);
    if (!first) return std::unexpected(first.error());
    auto link = extract_verification_url(*first);
    if (!link) return setup_fail("login_url", "飞书未返回可安全打开的授权链接，请检查 CLI 版本后重试。");
    auto device = extract_device_code(*first);
    // Link and device code must both be usable before the link is shown; without the code, the
    // user's approval could not be picked up.
    if (!device) return setup_fail("device_shape", "无法识别飞书授权结果，请检查 CLI 版本后重试。");
    report_cli_setup_progress(env, req, link, extract_user_code(*first), false);
    // The second command gets what the first has left of the shared time budget, and it runs while
    // the user works in the browser.
    auto approved = run_cli_setup_command(program, {"auth", "login", "--device-code", *device}, folder,
                                          SetupMode::AuthLogin, false, env, req);
    if (!approved) return std::unexpected(approved.error());
    return {};
}

}  // namespace

void invalidate_identity_evidence() {
    advance_access_generation();
    clear_identity_evidence();
    base::append_diagnostic_log_line("[bankruptcy-cli] identity_evidence_invalidated");
}

// Everything after a successful begin runs inside body, so each of its early returns still reaches
// the clean-up below; otherwise the registry would stay busy for later requests.
std::expected<void, std::string> run_cli_setup_step(SetupStep step, const std::string& request_id,
                                                    const CliSetupEnv& env) {
    auto begun = begin_cli_setup_request(request_id);
    if (!begun) return std::unexpected(begun.error());
    CliSetupRequest& req = **begun;
    // Declared outside body, so that the folder outlives the commands using it and is given up at
    // a chosen point.
    std::optional<ProtectedReadDir> folder;
    auto body = [&]() -> std::expected<void, std::string> {
        if (req.cancelled->load()) return setup_fail("cancelled", kCancelledText);
        // env.locate, when set, replaces the usual search for the tool.
        auto located = env.locate ? env.locate() : locate_feishu_cli();
        if (!located) return std::unexpected(located.error());
        if (located->source == FeishuCliSource::Missing) return setup_fail("missing", "请先安装飞书 CLI。");
        auto made = create_protected_read_dir();
        if (!made) return setup_fail("private_temp", "无法创建飞书接入临时目录。");
        folder.emplace(std::move(*made));
        report_cli_setup_progress(env, req, std::nullopt, std::nullopt, false);
        auto done = run_sequence(step, located->path.string(), folder->path(), env, req);
        if (!done) return done;
        // A cancel after the last command yields the cancelled error and no final progress, even
        // though the tool may have completed its change.
        if (req.cancelled->load()) return setup_fail("cancelled", kCancelledText);
        report_cli_setup_progress(env, req, std::nullopt, std::nullopt, true);
        return {};
    };
    auto result = body();
    // Done on success, failure and cancel alike, and before the release, so the next request
    // cannot begin with the old evidence still in place.
    if (req.mutating_started.load()) invalidate_identity_evidence();
    // The folder goes before the request is released, so a following request starts after this one
    // has let go of it.
    folder.reset();
    release_cli_setup_request(req);
    return result;
}

}  // namespace qm::feishu_base
