/*
 * Runs the collaboration command line as a child process and turns what it prints into a checked
 * JSON envelope or a coded error. A caller finds the home and the program, builds the arguments,
 * and passes them to run_collab_cli, which prepares the login file and the child's environment and
 * returns the raw outcome. That outcome then goes to the envelope functions, which decide between
 * success and failure. The settings in firm_collab_environment() are shared by the whole process
 * and read anew on each call, so an override takes effect from the next call on.
 */
#include "channels/firm_collab/cli.h"

#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "foundation/base/paths.h"
#include "foundation/core/json_member.h"
#include "foundation/core/process.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/firm_collab_signin.h"

namespace qm::firm_collab {

namespace fs = std::filesystem;

std::unexpected<CodedError> coded(std::string_view code, std::string message) {
    return std::unexpected(base::new_coded_error_owned(code, std::move(message)));
}

// Allocated on first use and never deleted, so the returned reference stays valid even while
// static objects are being destroyed at exit.
FirmCollabEnvironment& firm_collab_environment() {
    static auto* env = new FirmCollabEnvironment();
    return *env;
}

const core::Clock& firm_collab_clock() {
    const core::Clock* clock = firm_collab_environment().clock;
    return clock ? *clock : core::system_clock_instance();
}

namespace {

// Without an override, the link /proc/self/exe names the running program and its parent is the
// resource folder. If the link cannot be read, locate_collab_cli goes straight to the environment
// variable.
std::optional<fs::path> resource_folder() {
    if (auto dir = firm_collab_environment().resource_dir) return dir;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return self.parent_path();
}

bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// An empty file gives an empty string, not nullopt: inserting an empty buffer sets the fail bit on
// ss only, and the check looks at the input stream.
std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

}  // namespace

Result<fs::path> firm_collab_home() {
    if (auto home = firm_collab_environment().home) return *home;
    auto paths = base::resolve_v5_paths();
    if (!paths) return coded("firm_collab_unavailable", "应用还没有准备好，请稍后再试");
    return paths->v5_dir / "firm-collab";
}

Result<fs::path> locate_collab_cli() {
    if (auto dir = resource_folder()) {
        const fs::path shipped = *dir / "firm-collab" / "collab";
        if (regular_file(shipped)) return shipped;
    }
    // Consulted only when the shipped tool is missing.
    if (const char* env = std::getenv("QUILLMARK_FIRM_COLLAB_CLI")) {
        // A value that is blank, not valid UTF-8 or not a regular file is passed over, and the
        // caller gets the same missing-tool error as with no variable at all.
        const std::string_view value = core::trim_unicode_whitespace(env);
        if (!value.empty() && core::is_valid_utf8(value) && regular_file(fs::path(std::string(value)))) {
            return fs::path(std::string(value));
        }
    }
    return coded("firm_collab_cli_missing", "找不到随包的协同命令行，这个测试包不完整");
}

std::vector<std::string> collab_cli_args(const std::vector<std::string>& options,
                                         const std::vector<std::string>& words) {
    return credentials::build_firm_collab_cli_args(options, words);
}

// The error_code overload keeps the destructor from throwing, and a file that is already gone is
// no error.
CliConfigGuard::~CliConfigGuard() {
    std::error_code ec;
    fs::remove(path_, ec);
}

Result<CollabCliOutput> run_collab_cli(const CollabCliRequest& request) {
    std::error_code ec;
    fs::create_directories(request.home, ec);
    if (ec) return coded("firm_collab_home_failed", "无法准备协同数据目录：" + ec.message());
    const fs::path config_path = request.home / case_records::kCollabCliConfigFileName;
    // Set up before anything is written, so every return below, a failed write included, still
    // removes the file.
    CliConfigGuard guard(config_path);
    if (request.mode == CollabCliMode::WithLogin) {
        if (!request.config) return coded("firm_collab_config_failed", "无法准备协同命令行的登录配置");
        // Removes a leftover first, then creates the file new and owner-only.
        if (auto written = case_records::write_collab_cli_config(request.home, *request.config); !written) {
            return std::unexpected(written.error());
        }
    } else {
        // A file left from an earlier run could otherwise be picked up by the tool, or be read
        // back below as the result of a LoginRun.
        fs::remove(config_path, ec);
    }

    core::ProcessSpec spec;
    spec.program = request.program;
    spec.args = request.args;
    spec.cwd = request.cwd;
    spec.env_set["COLLAB_HOME"] = request.home.string();
    // The tool talks to the firm's server directly, never through a proxy.
    spec.env_unset = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"};
    spec.env_set["NO_PROXY"] = "*";
    spec.env_set["no_proxy"] = "*";
    // Neither stream is cut short: the whole of stdout must parse as one JSON value, and a
    // truncated reply would be lost.
    spec.stdout_cap = std::numeric_limits<std::size_t>::max();
    spec.stderr_cap = std::numeric_limits<std::size_t>::max();
    const auto limit = firm_collab_environment().limit_override.value_or(
        std::chrono::duration_cast<std::chrono::milliseconds>(request.limit));
    spec.timeout = limit;
    auto ran = core::run_process(spec);
    if (!ran) {
        switch (ran.error().kind) {
            case core::ProcessError::Kind::Spawn:
                return coded("firm_collab_cli_spawn_failed", "无法启动协同命令行：" + ran.error().io.text());
            case core::ProcessError::Kind::TimedOut:
                return coded("firm_collab_timeout", "协同命令行超过 " + std::to_string(request.limit.count()) +
                                                        " 秒没有结束，已中止");
            default: return coded("firm_collab_cli_failed", "协同命令行运行出错：" + ran.error().text());
        }
    }
    CollabCliOutput out;
    // When the status carries no exit code, -1 stands in, which envelope_ok counts as a failure.
    out.exit_code = ran->status.code.value_or(-1);
    // Has to happen before the function returns, because the guard then deletes the file.
    if (request.mode == CollabCliMode::LoginRun) out.login_config = read_whole(config_path);
    // Parsing is told not to throw. Output that is not JSON leaves `reply` empty, and the run
    // itself still counts as a result, to be judged by the envelope functions.
    Json reply = Json::parse(ran->stdout_data, nullptr, false);
    if (!reply.is_discarded()) out.reply = std::move(reply);
    credentials::wipe_secret_string(ran->stdout_data);
    return out;
}

// Both signals must agree: exit code 0 and a member "ok" that is the boolean true. A reply of
// {"ok": 1} fails, as does {"ok": true} with exit code 2.
bool envelope_ok(const std::optional<Json>& reply, int exit_code) {
    if (exit_code != 0 || !reply || !reply->is_object()) return false;
    auto it = reply->find("ok");
    return it != reply->end() && it->is_boolean() && it->get<bool>();
}

CodedError envelope_error(const std::optional<Json>& reply, int exit_code) {
    // A missing reply is passed on as JSON null, which leaves the exit code to describe the
    // failure.
    return credentials::firm_collab_envelope_error(reply ? *reply : Json(), exit_code);
}

// Does not look at "ok", so warnings can be taken from a failed reply too. Entries that are not
// text are dropped.
std::vector<std::string> envelope_warnings(const std::optional<Json>& reply) {
    std::vector<std::string> out;
    if (!reply || !reply->is_object()) return out;
    auto it = reply->find("warnings");
    if (it == reply->end() || !it->is_array()) return out;
    for (const auto& w : *it) {
        if (w.is_string()) out.push_back(credentials::strip_terminal_controls(w.get<std::string>()));
    }
    return out;
}

Result<Json> envelope_into_result(const std::optional<Json>& reply, int exit_code) {
    if (envelope_ok(reply, exit_code)) return *reply;
    return std::unexpected(envelope_error(reply, exit_code));
}

Result<std::string> check_input_text(std::string_view text, std::string_view label, std::size_t limit) {
    // Controls go first, then the blanks around the text, so input made only of the two counts as
    // empty. The limit counts Unicode scalars, not bytes: 所内 is 2 towards it although it takes 6
    // bytes in UTF-8, and a text of exactly `limit` passes.
    const std::string cleaned = credentials::strip_terminal_controls(text);
    const std::string trimmed(core::trim_unicode_whitespace(cleaned));
    if (trimmed.empty()) return coded("firm_collab_bad_input", "请填写" + std::string(label));
    if (core::count_scalars(trimmed) > limit) return coded("firm_collab_bad_input", std::string(label) + "太长了");
    return trimmed;
}

Json coded_error_to_json(const CodedError& error) {
    Json out = Json::object();
    out["code"] = error.code;
    out["message"] = error.message;
    return out;
}

std::string reply_text(const Json& object, std::string_view key) {
    const std::string* text = core::json_text_member_ptr(object, key);
    if (text == nullptr) return "";
    return credentials::strip_terminal_controls(*text);
}

std::optional<std::int64_t> reply_int(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // The parser keeps non-negative integers as unsigned, so 9223372036854775808 would turn
    // negative in the cast; it is refused instead. A number written as 3.0 is a float and is
    // refused as well.
    if (it->is_number_integer() && !(it->is_number_unsigned() &&
                                     it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
        return it->get<std::int64_t>();
    }
    return std::nullopt;
}

}  // namespace qm::firm_collab
