/*
 * Answers two page commands about files in a session's working folder: whether named files are
 * there, and the start of a text file. Both first check access to the session, then load its
 * folder through session_folder, and only then touch the disk. The status check walks a path piece
 * by piece below the canonical folder. The text read resolves its path either exactly or
 * leniently, and the lenient way ends in a search by file name. Every path that is accepted has
 * had its links resolved and been compared with the canonical folder.
 */
#include "casework/independent_pi/previews.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/materials.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "casework/independent_pi/session_files.h"
#include "casework/independent_pi/session_views.h"
#include "casework/independent_pi/store.h"
#include "foundation/platform/dirs.h"
#include "foundation/platform/files.h"

namespace qm::independent_pi {

struct CheckIndependentPiArtifactPathsInput {
    std::string session_id;
    std::vector<std::string> paths;
};

}  // namespace qm::independent_pi

namespace qm::core {
using namespace qm::independent_pi;
template <>
struct JsonRecord<CheckIndependentPiArtifactPathsInput> {
    static constexpr std::string_view name = "CheckIndependentPiArtifactPathsInput";
    // A misspelt key is an error here instead of being dropped silently.
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&CheckIndependentPiArtifactPathsInput::session_id>("sessionId"),
        json_field<&CheckIndependentPiArtifactPathsInput::paths>("paths"),
    };
};
}  // namespace qm::core

namespace qm::independent_pi {

using commands::CommandAnswer;
using commands::CommandCall;
namespace fs = std::filesystem;

namespace {

const std::string kOutside = "只能读取本会话工作目录内的文件";
const std::string kUnreadable = "文件不存在或不可读";

CommandAnswer refuse(std::string text) { return CommandAnswer::failure(std::move(text)); }

// Empty pieces are left out, so "/a//b/" gives "a" and "b". The views point into `path`, which
// must stay alive and unchanged while they are used.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool within(const fs::path& path, const fs::path& root) { return case_domain::path_is_within(path, root); }

// The part of `path` after `prefix`, when `prefix` is a leading run of its
// components.
std::optional<std::string> strip_prefix(std::string_view path, const fs::path& prefix) {
    // Whole components are compared, so "/w/s" is no prefix of "/w/st/a.md". "/w/s/out/a.md" after
    // "/w/s" gives "out/a.md"; the prefix itself gives an empty string, not nullopt.
    const auto p = case_domain::path_pieces(path);
    const auto r = case_domain::path_pieces(prefix.native());
    // The size test comes first because std::equal would otherwise read past the end of the
    // shorter `p`.
    if (r.size() > p.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
    std::string rest;
    for (size_t i = r.size(); i < p.size(); ++i) {
        if (!rest.empty()) rest += '/';
        rest += p[i];
    }
    return rest;
}

// Resolves links as well as dots, and works only for a path that exists; every failure, missing or
// forbidden, becomes nullopt.
std::optional<fs::path> canonical_of(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

// The order matters: for "./notes/a.md" written inside quotes, the quotes have to go before the
// "./" is at the front. Quotes need not be paired, and spaces inside them stay.
std::string_view trim_ascii_quotes(std::string_view s) {
    s = core::trim_unicode_whitespace(s);
    while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
    while (s.starts_with("./")) s.remove_prefix(2);
    return s;
}

bool skipped_folder(const std::string& name) {
    return name.starts_with(".") || name == "00_ARCHIVE" || name == "node_modules" || name == "target";
}

// Lower is better. "wiki/sources/a.md" also passes the second test, so the more specific one must
// come first.
int search_rank(const std::string& rel) {
    if (rel.find("wiki/sources/") != std::string::npos) return 0;
    if (rel.starts_with("wiki/") || rel.find("/wiki/") != std::string::npos) return 1;
    if (rel.starts_with("raw/") || rel.find("/raw/") != std::string::npos) return 2;
    return 3;
}

// Every file named `name` below `cwd` (12 levels, links not followed, the
// skipped folders never entered), resolved exactly, best ranked first.
std::optional<fs::path> search_by_name(const fs::path& cwd, const std::string& name) {
    struct Match {
        int rank;
        std::string rel;
        fs::path path;
    };
    std::vector<Match> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(cwd, fs::directory_options::skip_permission_denied, ec);
    if (ec) return std::nullopt;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // An error while advancing ends the walk, but the matches found so far still compete.
        if (ec) break;
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        // This describes the link itself, so a link to a folder is not taken for a folder and is
        // dropped below.
        const auto status = entry.symlink_status(type_ec);
        if (type_ec) continue;
        const std::string file_name = entry.path().filename().string();
        if (fs::is_directory(status)) {
            // Entries directly in `cwd` have depth 0. A folder at depth 11 is listed but not
            // entered, which makes 12 levels.
            if (it.depth() >= 11 || skipped_folder(file_name)) it.disable_recursion_pending();
            continue;
        }
        if (fs::is_symlink(status) || file_name != name || !core::is_valid_utf8(entry.path().string())) continue;
        // A match passes the same folder check as a path that was asked for; one that fails is
        // skipped, not reported.
        auto resolved = resolve_exact_path(cwd, entry.path().string());
        if (!resolved) continue;
        std::error_code rel_ec;
        fs::path rel = fs::relative(entry.path(), cwd, rel_ec);
        // Ranking uses the path below `cwd`, so a folder called "raw" above the working folder
        // does not count. The full path serves when no relative one can be made.
        const std::string rel_text = rel_ec || rel.empty() ? entry.path().string() : rel.string();
        found.push_back({search_rank(rel_text), rel_text, *resolved});
    }
    if (found.empty()) return std::nullopt;
    // Among equal ranks the shorter relative path wins. The last comparison makes the choice
    // independent of the order in which the system lists files.
    std::sort(found.begin(), found.end(), [](const Match& a, const Match& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.rel.size() != b.rel.size()) return a.rel.size() < b.rel.size();
        return a.path < b.path;
    });
    return found.front().path;
}

struct SessionFolder {
    IndependentPiSession session;
    fs::path configured;
};

// The session is looked up within the personal data space, and its stored folder is validated on
// every call. The first failing step supplies the error text.
std::expected<SessionFolder, std::string> session_folder(const db::V5Database& database, std::string_view session_id) {
    auto space = resolve_personal_data_space(database);
    if (!space) return std::unexpected(space.error());
    auto session = load_independent_pi_session(database, *space, session_id);
    if (!session) return std::unexpected(session.error());
    auto cwd = validate_agent_working_directory(session->cwd_path);
    if (!cwd) return std::unexpected(cwd.error());
    return SessionFolder{std::move(*session), std::move(*cwd)};
}

CommandAnswer check_artifact_paths(CommandCall& call) {
    const auto input = QM_TRY(call.arg<CheckIndependentPiArtifactPathsInput>("input"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    if (auto access = check_session_task_access(*database, input.session_id); !access) return refuse(access.error());
    if (input.paths.size() > kArtifactCheckCap) return refuse("一次最多检查 100 个产出文件");
    auto folder = session_folder(*database, input.session_id);
    if (!folder) return refuse(folder.error());
    // Links in the folder are resolved once for the whole list. The stored spelling is passed
    // along too, because an absolute path may use either one.
    auto root = canonical_of(folder->configured);
    if (!root) return refuse("工作目录无法解析");
    core::Json out = core::Json::array();
    try {
        for (const auto& path : input.paths)
            out.push_back({{"path", path}, {"status", check_artifact_path_status(*root, folder->configured, path)}});
    } catch (...) {
        // A check that ends abnormally answers for the whole list.
        base::append_diagnostic_log_line("[independent-pi] check_artifact_paths failed");
        return refuse("产出文件状态检查未完成");
    }
    return CommandAnswer(std::move(out));
}

CommandAnswer read_text_file(CommandCall& call) {
    const auto input = QM_TRY(call.arg<IndependentPiTextFileInput>("input"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    if (auto access = check_session_task_access(*database, input.session_id); !access) return refuse(access.error());
    auto folder = session_folder(*database, input.session_id);
    if (!folder) return refuse(folder.error());
    // The log gets the step and the kind of error, not the path. `err` is handed over as a value
    // because later calls may change errno.
    const auto failed = [](std::string_view step, int err, std::string_view answer) {
        const std::string kind = io_kind_text(err);
        base::append_diagnostic_log_line("[independent-pi] read_text_file " + std::string(step) + " failed kind=" + kind);
        return refuse(std::string(answer) + "（" + kind + "）");
    };
    std::error_code ec;
    const fs::path cwd = fs::canonical(folder->configured, ec);
    if (ec) return failed("cwd_resolve", ec.value(), "工作目录无法解析");
    auto path = resolve_session_path(cwd, input.path, input.exact_path);
    if (!path) return refuse(path.error());
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return failed("metadata", errno, "文件不存在或不可读");
    // Folders stop here, and so do pipes and devices; opening a pipe for reading could wait for a
    // writer.
    if (!S_ISREG(st.st_mode)) return refuse("只能预览文件，不能预览文件夹");
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed("read", errno, "文件读取失败");
    platform::UniqueFd owned(fd);
    // One byte past the preview tells whether the file was cut.
    std::string bytes;
    bytes.resize(kTextPreviewBytes + 1);
    size_t have = 0;
    // One read may return less than asked for, so it goes on until the buffer is full or the file
    // ends. An interrupted read is tried again.
    while (have < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed("read", errno, "文件读取失败");
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    bytes.resize(have);
    const bool truncated = bytes.size() > kTextPreviewBytes;
    if (truncated) {
        bytes.resize(kTextPreviewBytes);
        // Leave out a character the cut went through (at most 3 bytes).
        for (size_t drop = 0; drop < 3 && !core::is_valid_utf8(bytes) && !bytes.empty(); ++drop) {
            // Example: "第" is E7 AC AC. A cut after its second byte leaves E7 AC, and two rounds
            // remove both. An ASCII byte at the end means the invalid part lies elsewhere, so
            // nothing more is dropped.
            const unsigned char last = static_cast<unsigned char>(bytes.back());
            if ((last & 0x80) == 0) break;
            bytes.pop_back();
        }
    }
    // This runs after the trimming, or a cut character would make a long Chinese text look like a
    // binary file. An empty file is valid and gives empty content.
    if (!core::is_valid_utf8(bytes)) return refuse("这不是文本文件，请在系统里打开查看");
    core::Json out = core::Json::object();
    // This is the resolved path, which may differ from the one requested. File names can hold any
    // bytes, while JSON text must be valid UTF-8.
    out["path"] = core::to_valid_utf8_lossy(path->string());
    out["content"] = std::move(bytes);
    out["truncated"] = truncated;
    return CommandAnswer(std::move(out));
}

}  // namespace

// Only a piece that is exactly ".." counts; "a..b" and "..." are ordinary names.
bool has_parent_component(std::string_view path) {
    for (auto part : components(path))
        if (part == "..") return true;
    return false;
}

// Each piece is looked up, resolved and compared with `root` before the next is added, so a link
// that leads out of the folder ends the walk at once. A link inside the folder is followed.
std::string check_artifact_path_status(const fs::path& root, const fs::path& configured, std::string_view path) {
    const std::string unavailable = "unavailable";
    if (path.empty() || path.size() > kArtifactPathBytes || path.find('\0') != std::string_view::npos)
        return unavailable;
    if (has_parent_component(path)) return unavailable;
    std::string rel(path);
    // With `configured` "/home/u/link" resolving to `root` "/data/s", both "/home/u/link/a.md" and
    // "/data/s/a.md" become "a.md".
    if (path.front() == '/') {
        auto rest = strip_prefix(path, root);
        if (!rest) rest = strip_prefix(path, configured);
        if (!rest) return unavailable;
        rel = *rest;
    }
    fs::path current = root;
    bool named = false;
    for (auto part : components(rel)) {
        if (part == ".") continue;
        named = true;
        current /= std::string(part);
        struct stat st {};
        // ENOTDIR covers "a.txt/b" where a.txt is a file. Other errors, such as denied access, do
        // not prove absence. A link whose target is gone passes lstat and fails in canonical_of,
        // so it is "unavailable", not "missing".
        if (::lstat(current.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? "missing" : unavailable;
        auto canonical = canonical_of(current);
        if (!canonical || !within(*canonical, root)) return unavailable;
        current = *canonical;
    }
    // "." or the folder's own absolute path names no file.
    if (!named) return unavailable;
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return unavailable;
    const int fd = ::open(current.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unavailable;
    ::close(fd);
    return "available";
}

// ".." is refused even where it would lead back inside. Links are resolved before the comparison,
// so the target decides. A path that does not exist is reported as unreadable even when it lies
// outside.
std::expected<fs::path, std::string> resolve_exact_path(const fs::path& cwd, std::string_view path) {
    const fs::path joined = !path.empty() && path.front() == '/' ? fs::path(std::string(path)) : cwd / std::string(path);
    if (has_parent_component(joined.native())) return std::unexpected(kOutside);
    auto canonical = canonical_of(joined);
    if (!canonical) return std::unexpected(kUnreadable);
    auto root = canonical_of(cwd);
    if (!root || !within(*canonical, *root)) return std::unexpected(kOutside);
    return *canonical;
}

std::expected<fs::path, std::string> resolve_agent_path(const fs::path& cwd, std::string_view requested) {
    const std::string_view cleaned = trim_ascii_quotes(requested);
    if (cleaned.empty() || cleaned.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("文件路径无效"));
    if (has_parent_component(cleaned)) return std::unexpected(kOutside);
    std::string expanded(cleaned);
    // Only "~" alone or before a separator is expanded; "~name/x" stays as it is. The expanded
    // path still has to lie in the working folder to resolve.
    if (auto home = platform::home_dir()) {
        if (expanded == "~") expanded = home->string();
        else if (expanded.starts_with("~/") || expanded.starts_with("~\\")) expanded = (*home / expanded.substr(2)).string();
    }
    if (has_parent_component(expanded)) return std::unexpected(kOutside);
    // The literal reading goes first. In "/w/case1", the request "case1/a.md" is tried as
    // "/w/case1/case1/a.md" and then as "/w/case1/a.md".
    std::vector<std::string> candidates{expanded};
    const std::string own = cwd.filename().string();
    if (!own.empty() && core::is_valid_utf8(own)) {
        for (const std::string& lead : {own + "/", own + "\\"})
            if (expanded.starts_with(lead) && expanded.size() > lead.size()) candidates.push_back(expanded.substr(lead.size()));
    }
    std::string last = kUnreadable;
    for (const auto& candidate : candidates) {
        auto resolved = resolve_exact_path(cwd, candidate);
        if (resolved) return resolved;
        last = resolved.error();
    }
    // Only the last piece is searched for, so "notes/a.md" can find "raw/a.md". A name without a
    // dot is not searched. If nothing turns up, the error of the last candidate is answered.
    const std::string name = fs::path(expanded).filename().string();
    if (core::is_valid_utf8(name) && name != "." && name != ".." && name.find('.') != std::string::npos) {
        if (auto found = search_by_name(cwd, name)) return *found;
    }
    return std::unexpected(last);
}

std::expected<fs::path, std::string> resolve_session_path(const fs::path& cwd, std::string_view path, bool exact) {
    if (!exact) return resolve_agent_path(cwd, path);
    // An empty path would otherwise resolve to the working folder itself.
    if (path.empty() || path.find('\0') != std::string_view::npos || has_parent_component(path))
        return std::unexpected(std::string("文件路径无效"));
    return resolve_exact_path(cwd, path);
}

void register_preview_commands(commands::CommandTable& table) {
    table.add_async("independent_pi_check_artifact_paths", check_artifact_paths);
    table.add_async("independent_pi_read_text_file", read_text_file);
}

}  // namespace qm::independent_pi
