/*
 * Turns a login string into a stored sign-in and takes it back again. A login passes through fixed
 * stages: the string is split and its server address normalised, the tool is run, its reply and
 * its config.json are checked, and the token goes into the vault before account.json is written.
 * Being signed in means two things at once: the vault holds a valid token and account.json parses
 * as an object. Logout therefore revokes the token first and removes the account file after.
 * Failures travel as coded errors, which the login and logout commands log before returning them.
 * The folder, the tool run and the account view are reached through a services object whose
 * methods can be overridden.
 */
#include "foundation/credentials/firm_collab_signin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/core/json.h"
#include "foundation/core/json_member.h"
#include "foundation/core/process.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_service_url.h"

namespace qm::credentials {

using core::Json;
using base::CodedError;
using base::new_coded_error;
namespace fs = std::filesystem;

namespace {

// The returned std::unexpected converts to std::expected of whatever value type the caller has, so
// one helper serves functions with different results.
std::unexpected<CodedError> coded(std::string_view code, std::string message) {
    return std::unexpected(base::new_coded_error_owned(code, std::move(message)));
}

std::optional<std::array<unsigned, 4>> parse_ipv4(std::string_view host) {
    std::array<unsigned, 4> parts{};
    std::size_t idx = 0, i = 0;
    while (idx < 4) {
        std::size_t start = i;
        unsigned value = 0;
        while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) value = value * 10 + (host[i++] - '0');
        // Three digits at most are read, so value cannot pass 999 and cannot overflow. A fourth
        // digit stays unread and fails the dot check below or the end check after the loop.
        if (i == start || value > 255) return std::nullopt;
        parts[idx++] = value;
        if (idx < 4) {
            if (i >= host.size() || host[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != host.size()) return std::nullopt;
    return parts;
}

// Expects parts already limited to 0..255. The two odd ranges follow from their prefix lengths: a
// /12 on 172.16 leaves second parts 16 to 31, and a /10 on 100.64 leaves 64 to 127.
bool private_ipv4(const std::array<unsigned, 4>& a) {
    return a[0] == 127 || a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 100 && a[1] >= 64 && a[1] <= 127);
}

// "%" is not in the set, so a server path with percent-escapes left after dot resolution is
// refused. The cast matters because std::isalnum is undefined for negative char values.
bool is_segment_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The path a URL parser ends with: "." and ".." segments (also spelt
// "%2e") resolved, ".." never above the root; a dot segment at the end
// leaves a trailing "/".
std::string resolve_dot_segments(std::string_view path) {
    // A path without a leading slash comes back untouched; normalize_firm_collab_server refuses it
    // later.
    if (path.empty() || path.front() != '/') return std::string(path);
    auto lower = [](std::string_view seg) {
        std::string out;
        for (char c : seg) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    // Works as a stack of segments. For "/a/../b/." it pushes "a", pops it, pushes "b", then
    // pushes an empty segment for the final dot, which joins to "/b/".
    std::vector<std::string> kept;
    std::string_view rest = path.substr(1);
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        const std::string low = lower(seg);
        if (low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e") {
            if (!kept.empty()) kept.pop_back();
            if (last) kept.emplace_back();
        } else if (low == "." || low == "%2e") {
            if (last) kept.emplace_back();
        } else {
            kept.emplace_back(seg);
        }
        // This test must come before the next substr: with no slash found, slash + 1 wraps to 0
        // and the loop would read the same segment for ever.
        if (last) break;
        rest = rest.substr(slash + 1);
    }
    std::string out;
    for (const std::string& seg : kept) out += "/" + seg;
    return out.empty() ? std::string("/") : out;
}

constexpr std::string_view kCliMissing = "找不到随包的协同命令行，这个测试包不完整";

CodedError vault_failed(std::string text) {
    return base::new_coded_error_owned("firm_collab_vault_failed", "本机凭据库操作失败：" + text);
}

constexpr CredentialKind kTokenKind[] = {CredentialKind::oauth_access_token};

// Three outcomes must be kept apart: an error means the vault could not answer, an empty optional
// means no token is stored, and a value carries the handle and revision that a later save or
// revoke needs.
std::expected<std::optional<CredentialMetadata>, CodedError> lookup_token(const CredentialBroker& broker) {
    auto found = broker.resolve_canonical_credential(CredentialOwnerScope::global(), kFirmCollabConnectorId, kTokenKind);
    if (!found) return std::unexpected(vault_failed(found.error().text()));
    return std::move(*found);
}

// A failure here is logged and not returned, so a sign-in whose token is already in the vault is
// not reported as failed because of the marker.
void write_used_marker(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    std::ofstream out(folder / "ever-used", std::ios::binary | std::ios::trunc);
    out << "1";
    out.flush();
    if (ec || !out) {
        base::append_diagnostic_log_line("[firm-collab] used marker write failed: " +
                                         (ec ? ec.message() : std::string(std::strerror(errno))));
    }
}

// An empty file gives an empty string, while nullopt means the file could not be opened or read.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

}  // namespace

// ---------------------------------------------------------------- texts from the tool

// Colour and cursor sequences, window-title commands and other control
// characters out; tab and line feed stay.
std::string strip_terminal_controls(std::string_view text) {
    std::string out;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0x1b) {
            if (i + 1 >= n) break;
            const char next = text[i + 1];
            if (next == '[') {
                // A "[" sequence runs up to its final byte in 0x40..0x7e, so "ESC[31mred" leaves
                // "red": the "m" is the final byte and goes too. A sequence that never ends
                // swallows the rest of the text.
                i += 2;
                while (i < n && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
                if (i < n) ++i;
            } else if (next == ']') {
                // A "]" command has no final letter; it ends at BEL or at the next ESC, and its
                // whole content is dropped.
                i += 2;
                while (i < n && text[i] != 0x07 && text[i] != 0x1b) ++i;
                if (i < n && text[i] == 0x07) {
                    ++i;
                } else if (i < n) {
                    // ESC ends the command; a following "\" belongs to it.
                    ++i;
                    if (i < n && text[i] == '\\') ++i;
                }
            } else {
                ++i;  // the ESC alone goes; the next character is read as text
            }
            continue;
        }
        if (c == '\t' || c == '\n') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Carriage return falls in this range, so a CR LF pair comes out as a single line feed.
        if (c < 0x20 || c == 0x7f) {
            ++i;
            continue;
        }
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xc2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // Both bytes go together, since dropping one would leave broken UTF-8. C2 A0, the
            // no-break space, lies outside the range and is kept.
            i += 2;
            continue;
        }
        // Other bytes from 0x80 up are copied one at a time, which carries multi-byte UTF-8
        // characters through unchanged.
        out += static_cast<char>(c);
        ++i;
    }
    return out;
}

// The text goes to the log, so a caller whose error could quote the invitation code has to mask it
// first, as firm_collab_login does. The cut is made on a copy; the caller gets back the full
// message.
CodedError log_firm_collab_failure(std::string_view operation, CodedError error) {
    std::string message = error.message;
    // The message is cut to its first 120 characters for the log.
    std::size_t count = 0, i = 0;
    while (i < message.size() && count < 120) {
        const auto c = static_cast<unsigned char>(message[i]);
        // The lead byte gives the length of the character, so the cut falls between characters:
        // 120 Chinese characters of three bytes each keep 360 bytes.
        i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
        ++count;
    }
    // A character broken off at the end of the message can carry i past the size; without the min,
    // resize would pad the text with null bytes.
    message.resize(std::min(i, message.size()));
    base::append_diagnostic_log_line("[firm-collab] operation=" + std::string(operation) +
                                     " failed code=" + error.code + " " + message);
    return error;
}


// ---------------------------------------------------------------- the login string

bool is_firm_collab_private_host(std::string_view host) {
    // Judged as the address it names, not as it is spelt: "localhost." is
    // localhost, and [0:0:0:0:0:0:0:1] is ::1 while [fc::1] is not in fc00::/7.
    std::string h;
    for (char c : host) h += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (h.ends_with('.')) h.pop_back();
    // Brackets come off so that inet_pton sees the bare IPv6 text.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    // The leading dot is part of the match, so "box.ts.net" passes while "boxts.net" does not. The
    // size check refuses the suffix standing alone.
    constexpr std::string_view kTailnet = ".ts.net";
    if (h == "localhost" || (h.size() > kTailnet.size() && h.ends_with(kTailnet))) return true;
    // A host that reads as IPv4 is decided here for good and never reaches the IPv6 rules.
    if (auto v4 = parse_ipv4(h)) return private_ipv4(*v4);
    in6_addr v6{};
    if (h.find(':') == std::string::npos || ::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
    // From here the rules look at the 16 address bytes, so different spellings of one address get
    // the same answer.
    const unsigned char* b = v6.s6_addr;
    const bool first_ten_zero = std::all_of(b, b + 10, [](unsigned char x) { return x == 0; });
    if (first_ten_zero && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1) return true;
    // Masking off the lowest bit compares the first seven bits, so first bytes 0xfc and 0xfd both
    // match.
    if ((b[0] & 0xfe) == 0xfc) return true;
    if (first_ten_zero && b[10] == 0xff && b[11] == 0xff) return private_ipv4({b[12], b[13], b[14], b[15]});
    return false;
}

// Gives one spelling for addresses that differ in trailing slashes, dot segments or a final
// "/api". The path "/x/../base/api/" becomes "/base/api/", then "/base/api", then "/base". A path
// of just "/" ends up empty, so the result has no trailing slash.
std::expected<std::string, CodedError> normalize_firm_collab_server(std::string_view server) {
    constexpr std::string_view kInvalid = "firm_collab_invalid_server";
    const std::string text = core::trim_copy(server);
    if (text.empty()) return coded(kInvalid, "请填写服务器地址");
    auto url = parse_service_url(text);
    if (!url) return coded(kInvalid, "服务器地址不对，要以 http:// 或 https:// 开头");
    if (url->scheme != "http" && url->scheme != "https") return coded(kInvalid, "服务器地址要以 http:// 或 https:// 开头");
    if (url->has_credentials()) return coded(kInvalid, "服务器地址里不能带用户名或密码");
    if (url->query || url->fragment) return coded(kInvalid, "服务器地址里不能带问号或井号后面的内容");
    // Dots are resolved before the suffix is cut, since "/base/x/../api" shows its final "/api"
    // only afterwards. It must also precede the segment check, because a dot is an allowed
    // character there.
    std::string path = resolve_dot_segments(url->path);
    while (path.ends_with('/')) path.pop_back();
    // One "/api" is removed at most, and the slash belongs to the match, so "/myapi" stays whole.
    // The second slash trim handles "/base//api", which is "/base/" after the cut.
    if (path.ends_with("/api")) path.resize(path.size() - 4);
    while (path.ends_with('/')) path.pop_back();
    if (!path.empty()) {
        std::string_view rest = std::string_view(path).substr(1);
        std::size_t start = 0;
        while (true) {
            const std::size_t slash = rest.find('/', start);
            std::string_view seg = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
            // An empty segment means a double slash inside the path, such as "/a//b", and is
            // refused rather than merged.
            if (seg.empty() ||
                !std::all_of(seg.begin(), seg.end(), is_segment_char) || path.front() != '/') {
                return coded(kInvalid, "服务器地址的路径部分不对");
            }
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
    }
    if (url->host.empty()) return coded(kInvalid, "服务器地址缺少主机名");
    // Plain http depends on the host, while https is accepted for any host that is not empty.
    if (url->scheme == "http" && !is_firm_collab_private_host(url->host)) {
        return coded("firm_collab_insecure_server", "明文 http 只能连本机、所内网或 Tailscale 地址；其他地址请使用 https");
    }
    std::string out = url->scheme + "://" + url->host;
    if (url->port) out += ":" + *url->port;
    return out + path;
}

std::expected<std::pair<std::string, std::string>, CodedError> parse_firm_collab_login_string(
    std::string_view login_string) {
    constexpr std::string_view kInvalid = "firm_collab_invalid_login_string";
    const std::string text = core::trim_copy(login_string);
    // Splitting at the last "#" keeps that sign out of the code. An earlier one stays in the
    // server part, where the address rule refuses a fragment.
    const std::size_t hash = text.rfind('#');
    if (hash == std::string::npos) return coded(kInvalid, "登录串要写成「服务器地址#邀请码」，中间用一个 # 连起来");
    // Controls are removed before trimming, so a code made of nothing but escape sequences and
    // blanks counts as empty.
    const std::string code = core::trim_copy(strip_terminal_controls(std::string_view(text).substr(hash + 1)));
    if (code.empty()) return coded(kInvalid, "登录串里没有邀请码");
    bool white = false;
    // Looks for whitespace inside the code, one Unicode character at a time, so that wide and
    // non-ASCII spaces are found as well.
    for (std::size_t pos = 0; pos < code.size() && !white;) {
        const core::Utf8Step step = core::decode_utf8_at(code, pos);
        white = std::string_view(" \t\n\v\f\r").find(code[pos]) != std::string_view::npos ||
                core::is_unicode_whitespace(step.scalar);
        // The minimum of one byte keeps the loop moving if the decoder reports a length of zero.
        pos += std::max<std::size_t>(step.length, 1);
    }
    // The limit counts Unicode scalars, not bytes: 200 pass and 201 are refused.
    if (core::count_scalars(code) > 200 || white) {
        return coded(kInvalid, "登录串里的邀请码格式不对");
    }
    // The server is checked after the code, so a string with both parts wrong reports the code.
    const std::string server = core::trim_copy(std::string_view(text).substr(0, hash));
    if (server.empty()) return coded(kInvalid, "登录串里没有服务器地址");
    std::string normal = QM_TRY(normalize_firm_collab_server(server));
    return std::make_pair(std::move(normal), code);
}

// A login gives: --json --device NAME -- login SERVER CODE. By the usual command-line convention
// "--" ends the options, so an invitation code that starts with a dash is not read as one.
std::vector<std::string> build_firm_collab_cli_args(const std::vector<std::string>& global_options,
                                                    const std::vector<std::string>& subcommand) {
    std::vector<std::string> out{"--json"};
    out.insert(out.end(), global_options.begin(), global_options.end());
    out.push_back("--");
    out.insert(out.end(), subcommand.begin(), subcommand.end());
    return out;
}

std::string mask_invitation_code(std::string_view message, std::string_view code) {
    std::string out(message);
    // An empty code would match at every position and the loop below would insert marks without
    // end.
    if (code.empty()) return out;
    std::size_t pos = 0;
    while ((pos = out.find(code, pos)) != std::string::npos) {
        out.replace(pos, code.size(), "\u2026");
        // The search resumes behind the inserted mark, so a code that itself contains the ellipsis
        // character cannot match its own replacement for ever.
        pos += std::string_view("\u2026").size();
    }
    return out;
}

// ---------------------------------------------------------------- the tool's answers

bool firm_collab_cli_ok(std::string_view stdout_text) {
    // With exceptions turned off, unreadable JSON gives a discarded value, which is not an object
    // and so counts as failure. The text "true" or the number 1 under "ok" fails too; it has to be
    // a boolean.
    const Json v = Json::parse(stdout_text, nullptr, false);
    if (!v.is_object()) return false;
    auto it = v.find("ok");
    return it != v.end() && it->is_boolean() && it->get<bool>();
}

CodedError firm_collab_envelope_error(const Json& v, int exit_code) {
    std::optional<std::string> code, message, hint;
    if (v.is_object()) {
        if (auto e = v.find("error"); e != v.end() && e->is_object()) {
            // Gives a value just for a text member that still has content after cleaning, so the
            // choices below can treat missing, wrongly typed and blank alike.
            auto member = [&](const char* name) -> std::optional<std::string> {
                auto it = e->find(name);
                if (it == e->end() || !it->is_string()) return std::nullopt;
                std::string s = strip_terminal_controls(it->get<std::string>());
                if (s.empty()) return std::nullopt;
                return s;
            };
            code = member("code");
            message = member("message");
            hint = member("hint");
        }
    }
    std::string text;
    if (message && hint) text = *message + "（" + *hint + "）";
    else if (message) text = *message;
    else if (hint) text = *hint;
    else text = "协同命令行没有返回可读结果（退出码 " + std::to_string(exit_code) + "）";
    std::string c;
    // The exit code decides the error code but not the text. Exit 4 with reply code "busy" gives
    // firm_collab_network, exit 1 with the same reply gives firm_collab_busy, and in both cases
    // the reply's message is shown.
    if (exit_code == 3) c = "firm_collab_not_logged_in";
    else if (exit_code == 4) c = "firm_collab_network";
    else if (exit_code == 5) c = "firm_collab_server_error";
    else if (code) c = "firm_collab_" + *code;
    else c = "firm_collab_cli_failed";
    return base::new_coded_error_owned(c, std::move(text));
}

// Unreadable output is passed on as a discarded value, which leads to the general text with the
// exit code.
CodedError firm_collab_cli_error(const FirmCollabCliRun& run) {
    return firm_collab_envelope_error(Json::parse(run.stdout_text, nullptr, false), run.exit_code);
}

// ---------------------------------------------------------------- account.json

std::expected<void, std::string> write_firm_collab_account(const fs::path& folder, const FirmCollabAccount& a) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    Json j = Json::object();
    j["server"] = a.server;
    j["login"] = a.login;
    j["display"] = a.display;
    j["device_id"] = a.device_id;
    j["device_name"] = a.device_name;
    const std::string text = j.dump(2);
    // The temporary file sits in the target folder because rename works only within one file
    // system. The process id keeps two processes from sharing a name.
    const fs::path tmp = folder / ("account.json.tmp-" + std::to_string(::getpid()));
    // O_EXCL makes the open fail if the name already exists, instead of writing into that file.
    // Mode 0600 gives access to the owner alone.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // The error number is taken as an argument because close and unlink may overwrite errno before
    // the message is made.
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(std::string(std::strerror(err)));
    };
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take just part of the text, so done records how far it got and the next
        // round continues there. An interrupted call is repeated, not treated as failure.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave account.json
    // pointing at missing content.
    if (::fsync(fd) != 0) return fail(errno);
    // The fail helper is not used from here on, because it would close the descriptor a second
    // time.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(std::string(std::strerror(err)));
    }
    // The rename replaces the old file in one step, so a reader finds the complete old account or
    // the complete new one.
    if (::rename(tmp.c_str(), (folder / "account.json").c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(std::string(std::strerror(err)));
    }
    return {};
}

// A file that is already gone is no error, so this can be called repeatedly.
void remove_firm_collab_account(const fs::path& folder) {
    std::error_code ec;
    fs::remove(folder / "account.json", ec);
}

void remove_collab_tool_config(const fs::path& folder) {
    constexpr std::string_view kTemporary = "config.json.tmp-";
    std::error_code ec;
    fs::remove(folder / "config.json", ec);
    // The error_code forms are used because the plain iterator would throw. A folder that does not
    // exist sets ec and the loop body never runs.
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(kTemporary)) {
            // Deletion has its own error variable: a failure stored in ec would end the loop and
            // leave the remaining copies behind.
            std::error_code rm;
            fs::remove(it->path(), rm);
        }
    }
}

// ---------------------------------------------------------------- the default services

std::expected<fs::path, CodedError> FirmCollabServices::folder() {
    // The path is just put together here; the functions that write into the folder create it
    // themselves.
    auto variant = base::current_app_variant();
    if (!variant) return coded("firm_collab_unavailable", "应用还没有准备好，请稍后再试");
    auto root = base::resolve_app_data_root(*variant);
    if (!root) return coded("firm_collab_unavailable", "应用还没有准备好，请稍后再试");
    return *root / "firm-collab";
}

std::expected<FirmCollabCliRun, CodedError> FirmCollabServices::run_login(const fs::path& home,
                                                                          const std::vector<std::string>& args,
                                                                          std::chrono::milliseconds limit) {
    // Runs of the tool are one at a time in the process: they share its home.
    static std::mutex* tool_lock = new std::mutex();
    // The lock is held from the removal of the old config.json until the new one is read, so a
    // second login cannot delete or replace it in between.
    std::lock_guard lock(*tool_lock);
    const char* tool = std::getenv("QUILLMARK_FIRM_COLLAB_CLI");
    if (!tool || !*tool) return coded("firm_collab_cli_missing", std::string(kCliMissing));
    std::error_code ec;
    fs::create_directories(home, ec);
    if (ec) return coded("firm_collab_home_failed", "无法准备协同数据目录：" + ec.message());
    // A new sign-in starts from none of the tool's earlier state.
    remove_collab_tool_config(home);
    core::ProcessSpec spec;
    spec.program = tool;
    spec.args = args;
    // The tool is pointed at the same folder that is cleared above and read below; with another
    // one the result would not be found.
    spec.env_set["COLLAB_HOME"] = home.string();
    spec.timeout = limit;
    auto ran = core::run_process(spec);
    if (!ran) {
        switch (ran.error().kind) {
            case core::ProcessError::Kind::Spawn:
                return coded("firm_collab_cli_spawn_failed", "无法启动协同命令行：" + ran.error().io.text());
            case core::ProcessError::Kind::TimedOut:
                return coded("firm_collab_timeout", "协同命令行超过 " + std::to_string(limit.count() / 1000) +
                                                        " 秒没有结束，已中止");
            default: return coded("firm_collab_cli_failed", "协同命令行运行出错：" + ran.error().text());
        }
    }
    FirmCollabCliRun run;
    // A run without an exit code is recorded as -1, which matches none of the specially mapped
    // codes. A non-zero exit is not an error at this level; the caller judges the reply.
    run.exit_code = ran->status.code.value_or(-1);
    run.stdout_text = std::move(ran->stdout_data);
    // The old file was removed before the run, so what is read here was written since. No file
    // gives nullopt, which the login reports as a missing result.
    run.config_bytes = read_file(home / "config.json");
    return run;
}

// A failed vault lookup and a missing or unreadable account.json both give a view with loggedIn
// false, not an error.
FirmCollabResult FirmCollabServices::load_account(const CredentialBroker& broker, const fs::path& folder) {
    Json out = Json::object();
    auto token = lookup_token(broker);
    const bool usable = token && *token && (*token)->state == CredentialState::valid && (*token)->secret_present;
    const Json account = Json::parse(read_file(folder / "account.json").value_or(""), nullptr, false);
    const bool logged_in = usable && account.is_object();
    // The logged_in test comes first because account may not be an object. While signed out every
    // field is null, even if account.json still has values.
    auto field = [&](const char* name) -> Json {
        if (!logged_in) return nullptr;
        auto it = account.find(name);
        return it != account.end() && it->is_string() ? *it : Json(nullptr);
    };
    out["loggedIn"] = logged_in;
    out["server"] = field("server");
    out["login"] = field("login");
    out["display"] = field("display");
    out["deviceName"] = field("device_name");
    out["poll"] = nullptr;
    return out;
}

FirmCollabServices& default_firm_collab_services() {
    // Created once on first use and never deleted, so references to it stay valid while the
    // process shuts down.
    static FirmCollabServices* services = new FirmCollabServices();
    return *services;
}

// ---------------------------------------------------------------- the commands

FirmCollabResult firm_collab_login(const CredentialBroker& broker, std::string_view login_string,
                                   FirmCollabServices& services) {
    // Each refusal below leaves through this helper, so it is logged exactly once.
    auto failed = [](CodedError e) { return std::unexpected(log_firm_collab_failure("login", std::move(e))); };
    auto parsed = parse_firm_collab_login_string(login_string);
    if (!parsed) return failed(std::move(parsed.error()));
    // These names refer into parsed, which has to stay alive and unmoved as long as they are used.
    const auto& [server, invitation] = *parsed;
    const std::string device_name = "卷宗台（Linux）";
    auto folder = services.folder();
    if (!folder) return failed(std::move(folder.error()));
    const auto args = build_firm_collab_cli_args({"--device", device_name}, {"login", server, invitation});
    auto run = services.run_login(*folder, args, std::chrono::seconds(60));
    if (!run) return failed(std::move(run.error()));
    if (!firm_collab_cli_ok(run->stdout_text)) {
        CodedError e = firm_collab_cli_error(*run);
        // The tool may repeat the invitation code in its message, so it is masked before failed
        // writes the message to the log.
        e.message = mask_invitation_code(e.message, invitation);
        return failed(std::move(e));
    }
    Json config = run->config_bytes ? Json::parse(*run->config_bytes, nullptr, false) : Json();
    // The raw file text contains the token, so it is wiped as soon as it has been parsed.
    if (run->config_bytes) wipe_secret_string(*run->config_bytes);
    auto is_text = [&](const char* name) {
        auto it = config.find(name);
        return it != config.end() && it->is_string();
    };
    // The tool's config.json: all six members, the device number an integer.
    const bool device_number = config.is_object() && config.contains("device_id") && config["device_id"].is_number_integer();
    // The object test has to stay first, since the member lookups after it rely on it. The text
    // tests accept empty strings; an empty token is caught further down.
    if (!config.is_object() || !is_text("server") || !is_text("token") || !is_text("login") || !is_text("display") ||
        !is_text("device_name") || !device_number) {
        return failed(new_coded_error("firm_collab_login_failed", "命令行没有返回登录结果，请重试"));
    }
    // The token goes from the parsed file straight into a wiping buffer.
    std::string& token = config["token"].get_ref<std::string&>();
    SecretBytes secret(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
    // token refers to the string inside config, so the wipe acts on the parsed document itself,
    // which lives on for the account fields.
    wipe_secret_string(token);

    // Whether a token is already stored decides between replacing and creating. This lookup also
    // comes before the empty-token check, so a vault error is reported first.
    auto current = lookup_token(broker);
    if (!current) return failed(std::move(current.error()));
    if (secret.size() == 0) {
        return failed(vault_failed(CredentialError::invalid_input("secret must not be empty").text()));
    }
    BrokerSaveRequest save;
    save.owner_scope = CredentialOwnerScope::global();
    save.provider_or_connector_id = std::string(kFirmCollabConnectorId);
    save.origin = CredentialOrigin::user_entered;
    save.kind = CredentialKind::oauth_access_token;
    save.secret = std::move(secret);
    CredentialResult<CredentialMetadata> saved;
    if (*current) {
        // Reusing the handle replaces the stored token instead of adding a second one. The
        // revision from the lookup goes along so that the save is tied to the state seen there.
        save.handle = (*current)->handle;
        saved = broker.save_verified_credential_cas(std::move(save), (*current)->revision);
    } else {
        save.handle = CredentialHandle::generate();
        saved = broker.save_broker_credential(std::move(save));
    }
    if (!saved) return failed(vault_failed(saved.error().text()));

    // Marker and account file follow the successful save, so a token the vault refused leaves
    // neither of them newly written.
    write_used_marker(*folder);
    FirmCollabAccount account{core::json_text_member_or(config, "server"), core::json_text_member_or(config, "login"),
                              core::json_text_member_or(config, "display"), config["device_id"].get<std::int64_t>(),
                              core::json_text_member_or(config, "device_name")};
    if (auto written = write_firm_collab_account(*folder, account); !written) {
        return failed(base::new_coded_error_owned("firm_collab_account_failed", "无法保存账号信息：" + written.error()));
    }
    // The poll runs before the view is built, so whatever an overriding service updates in it can
    // appear in the returned account.
    services.poll_once();
    auto view = services.load_account(broker, *folder);
    if (!view) return failed(std::move(view.error()));
    return std::move(*view);
}

FirmCollabResult firm_collab_logout(const CredentialBroker& broker, FirmCollabServices& services) {
    auto failed = [](CodedError e) { return std::unexpected(log_firm_collab_failure("logout", std::move(e))); };
    auto folder = services.folder();
    if (!folder) return failed(std::move(folder.error()));
    auto current = lookup_token(broker);
    if (!current) return failed(std::move(current.error()));
    // With no token stored, the revoke is skipped and the clean-up still runs, so logging out
    // twice succeeds.
    if (*current) {
        if (auto revoked = broker.revoke_credential((*current)->handle, (*current)->revision); !revoked) {
            // Returning here leaves account.json and the service state as they were, so a failed
            // revoke does not look like a finished logout.
            return failed(vault_failed(revoked.error().text()));
        }
    }
    remove_firm_collab_account(*folder);
    services.clear_pending_and_announce();
    services.set_poller_idle();
    return Json(nullptr);
}

}  // namespace qm::credentials
