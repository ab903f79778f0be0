/*
 * Guards what a session command may use: the stored risk acknowledgement, the working folder and
 * the files to preview. A typed folder is first compared with the default chat workspace, which is
 * created when named; other text goes to the general folder validation. A case's registered
 * material folder passes through that same validation, so the refusal of the application's own
 * data roots covers it too. Failures come back as text for display, and some also leave a
 * diagnostic log line.
 */
#include "casework/independent_pi/session_files.h"
#include "casework/independent_pi/previews.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/documents_folder.h"
#include "foundation/base/paths.h"
#include "case/case_domain/materials.h"
#include "foundation/core/error.h"
#include "foundation/core/trim.h"
#include "foundation/db/database.h"
#include "case/materials/rule_exclusions.h"
#include "foundation/platform/dirs.h"
#include "foundation/settings/settings_store.h"

namespace qm::independent_pi {

namespace fs = std::filesystem;

namespace {

// Trimmed, "\" read as "/", trailing "/" removed: how a typed folder is
// compared with the default chat workspace.
std::string comparable_folder_text(std::string_view text) {
    std::string out(core::trim(text, core::is_ascii_whitespace));
    std::replace(out.begin(), out.end(), '\\', '/');
    while (!out.empty() && out.back() == '/') out.pop_back();
    // Text made only of slashes ends up empty, the same as blank input, while " /a/b// " becomes
    // "/a/b".
    return out;
}

// Only the bytes A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters
// in a name stay intact.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// "Report.PDF" gives "pdf". A name that is only a dot and letters, such as ".pdf", has no
// extension for std::filesystem and gives an empty string.
std::string extension_of(const fs::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    return lower_ascii(ext);
}

std::expected<fs::path, std::string> default_chat_workspace_path() {
    return base::documents_subfolder("Agent工作区");
}

// Components split at "/" and "\\", empty and "." left out, lower-cased:
// the data-root refusal only refuses more by ignoring letter case.
std::vector<std::string> folded_components(const std::string& text) {
    std::vector<std::string> out;
    std::string piece;
    const auto flush = [&] {
        if (!piece.empty() && piece != ".") out.push_back(lower_ascii(piece));
        piece.clear();
    };
    for (char c : text) {
        if (c == '/' || c == '\\') flush();
        else piece.push_back(c);
    }
    // The last component has no separator after it, so it has to be flushed here.
    flush();
    return out;
}

// Whole components are compared, so "/data/app2" is not within "/data/app", while the root itself
// counts as within. A ".." is kept as an ordinary component, so callers should resolve both paths
// first.
bool path_is_within_folded(const fs::path& path, const fs::path& root) {
    const auto p = folded_components(path.string());
    const auto r = folded_components(root.string());
    // The size test must come first: std::equal reads as many components from `p` as `r` has.
    return r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin());
}

}  // namespace

std::string io_kind_text(int err) {
    std::string out(core::io_error_kind_name(core::io_error_kind_from_errno(err)));
    if (err != 0) out += " os " + std::to_string(err);
    return out;
}

std::expected<settings::IndependentPiAcknowledgement, std::string> require_risk_acknowledgement() {
    auto stored = settings::load_settings();
    if (!stored) return std::unexpected(stored.error());
    if (!stored->independent_pi_acknowledgement)
        return std::unexpected(std::string("请先确认风险：独立 Pi 可以改你电脑里几乎所有材料"));
    const auto& ack = *stored->independent_pi_acknowledgement;
    // Any revision other than the current one asks again, and so does a blank time, so a returned
    // acknowledgement carries both.
    if (ack.revision != settings::kCurrentRiskRevision ||
        core::trim(ack.acknowledged_at, core::is_ascii_whitespace).empty())
        return std::unexpected(std::string("风险声明已更新，请重新确认后再使用独立 Pi Agent"));
    return ack;
}

std::expected<fs::path, std::string> ensure_default_chat_workspace() {
    auto folder = default_chat_workspace_path();
    if (!folder) return std::unexpected(folder.error());
    std::error_code ec;
    // A folder that already exists is not an error, so this can run on each use; the error code
    // form reports failures without throwing.
    fs::create_directories(*folder, ec);
    if (ec) return std::unexpected("创建纯聊天工作目录失败：" + ec.message());
    return *folder;
}

std::expected<fs::path, std::string> check_session_working_directory(std::string_view text) {
    // Tried before validation because the default workspace may not exist yet, and validation
    // would refuse it as missing. If its location cannot be determined, the text is validated like
    // any other folder.
    if (auto folder = default_chat_workspace_path()) {
        const std::string typed = comparable_folder_text(text);
        if (!typed.empty() && typed == comparable_folder_text(folder->string())) return ensure_default_chat_workspace();
    }
    return validate_agent_working_directory(text);
}

std::expected<fs::path, std::string> validate_agent_working_directory(std::string_view text) {
    const std::string_view trimmed = core::trim(text, core::is_ascii_whitespace);
    if (trimmed.empty()) return std::unexpected(std::string("请先选择工作目录，不会默认用家目录或根目录"));
    // The system call below would stop at an embedded NUL and test a shorter path than the one
    // given.
    if (trimmed.find('\0') != std::string_view::npos) return std::unexpected(std::string("工作目录路径无效"));
    const fs::path path{std::string(trimmed)};
    // A relative path would depend on the process's current directory. "~" is not expanded here,
    // so "~/x" is refused as well.
    if (!path.is_absolute())
        return std::unexpected(std::string("请选择一个已存在的绝对路径作为工作目录，不会默认用家目录或根目录"));
    struct stat st {};
    // `stat` follows links, so a link to a folder is accepted. Every failure of the call, a denied
    // one included, is reported as a missing folder.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string("工作目录不存在"));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("工作目录必须是文件夹"));
    // The resolved form serves the comparison only, with the roots resolved the same way, so that
    // a link leading into a data root is refused too.
    const fs::path candidate = best_effort_canonical_path(path);
    for (const base::AppVariant variant : {base::AppVariant::Stable, base::AppVariant::Dev}) {
        auto root = base::resolve_app_data_root(variant);
        if (!root) continue;
        if (path_is_within_folded(candidate, best_effort_canonical_path(*root))) {
            base::append_diagnostic_log_line("[independent-pi] cwd 被拒：落在卷宗台数据目录内 category=app_data_root");
            return std::unexpected(std::string(
                "工作目录不能选在卷宗台自己的数据目录里（那里是卷宗台的数据库、识别稿和加密凭据）。请选一个你自己的资料文件夹"));
        }
    }
    // This is the trimmed path as given, not the resolved `candidate`; a caller that needs the
    // canonical folder must resolve it itself.
    return path;
}

std::expected<fs::path, std::string> resolve_session_file_path(const fs::path& canonical_cwd,
                                                               std::string_view requested, bool exact) {
    return resolve_session_path(canonical_cwd, requested, exact);
}

// Judges by the name alone and does not open the file. Pictures match as a suffix of the whole
// name, so their entries carry the dot; documents match the extension from `extension_of`, which
// has none.
std::expected<void, std::string> check_preview_file_kind(const fs::path& path) {
    static constexpr std::array<std::string_view, 11> pictures = {".png",  ".jpg",  ".jpeg", ".tif", ".tiff", ".bmp",
                                                                  ".webp", ".gif",  ".jp2",  ".heic", ".heif"};
    static constexpr std::array<std::string_view, 7> documents = {"xls", "xlsx", "csv", "html", "htm", "docx", "pdf"};
    const std::string name = lower_ascii(path.filename().string());
    for (auto suffix : pictures)
        if (name.ends_with(suffix)) return {};
    const std::string ext = extension_of(path);
    for (auto e : documents)
        if (ext == e) return {};
    return std::unexpected(std::string("预览只支持 Word、图片、表格、PDF 或网页文件"));
}

std::expected<void, std::string> require_pdf_extension(const fs::path& path) {
    if (extension_of(path) == "pdf") return {};
    return std::unexpected(std::string("预览只支持 PDF 文件"));
}

std::expected<fs::path, std::string> resolve_case_originals_folder(const db::V5Database& database,
                                                                  std::string_view data_space_id,
                                                                  std::string_view case_id) {
    const std::string gone = "这个案件不存在或已归档，不能添加";
    if (case_id.empty()) return std::unexpected(gone);
    std::optional<std::string> folder;
    {
        // The block ends the life of the connection and statement before the folder is checked on
        // disk, which needs only the copied path.
        auto conn = database.acquire();
        if (!conn) return std::unexpected("读取案件状态失败：" + conn.error().text());
        auto count = (*conn)->query(
            "SELECT COUNT(*) FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL", case_id,
            data_space_id);
        if (!count) return std::unexpected("读取案件状态失败：" + count.error().text());
        auto row = count->step();
        if (!row) return std::unexpected("读取案件状态失败：" + row.error().text());
        // COUNT(*) yields a row even when nothing matches, so the zero is the real test. An
        // unknown id, another data space and an archived case all get the same answer.
        if (!*row || count->column_int64(0) == 0) return std::unexpected(gone);
        auto root = materials::read_case_material_root(**conn, data_space_id, case_id);
        if (!root) return std::unexpected("读取案件原件文件夹失败：" + root.error().text());
        // Two things can be absent: the record of a material root, or the canonical path within
        // it.
        if (!*root || !(*root)->canonical_path)
            return std::unexpected(std::string("这个案件还没有登记原件文件夹，不能添加。请先在案件页选好原件文件夹"));
        folder = *(*root)->canonical_path;
    }
    // The registered path may be out of date, so it is checked again on each call. Whatever reason
    // the validation gives is replaced by one text that sends the user back to the case page.
    auto cwd = validate_agent_working_directory(*folder);
    if (!cwd)
        return std::unexpected(
            std::string("这个案件的原件文件夹找不到了（可能被移动或改名），请先在案件页重新指定后再添加"));
    return *cwd;
}

// Reads from the descriptor's current position to the end and does not close it; that stays with
// the caller.
std::expected<std::string, std::string> read_preview_bytes(int fd, std::string_view log_step) {
    const std::string too_big = "文件超过 20 MB，请用系统打开查看";
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the call before any data arrived, so reading again loses
            // nothing.
            if (errno == EINTR) continue;
            // Taken before the logging below, whose own calls could change `errno`.
            const std::string kind = io_kind_text(errno);
            base::append_diagnostic_log_line("[independent-pi] " + std::string(log_step) + " read failed kind=" + kind);
            return std::unexpected("文件读取失败（" + kind + "）");
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
        // Tested after each append, so at most one buffer is held beyond the cap: 20,971,520 +
        // 65,536 bytes. A file of exactly 20 MiB passes, and one byte more is refused.
        if (bytes.size() > kPreviewReadCap) return std::unexpected(too_big);
    }
    return bytes;
}

}  // namespace qm::independent_pi
