/*
 * Renders the five archive forms of a case as PDFs in a private temporary folder and keeps them
 * readable until the preview is closed. build_archive_form_preview makes the folder and fills it,
 * grant_form_previews turns the resulting paths into URLs, and ArchiveFormPreviewStore holds
 * folder, paths and grants together as a session. Folder and grant are owners that clean up in
 * their destructors, so an early return on an error leaves nothing to undo by hand. The numeric
 * value of FormDocument is the index into every per-form array, so all of them must keep the same
 * order.
 */
#include "casework/archive/archive_form_preview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <utility>

#include "casework/archive/archive_forms.h"
#include "casework/archive/archive_pack_checks.h"
#include "casework/archive/archive_text.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "documents/export_pdf/archive_pdf.h"
#include "foundation/platform/files.h"

namespace qm::archive {
namespace {

namespace fs = std::filesystem;

// 16 MiB; a file of exactly this size is still served.
constexpr std::uintmax_t kMaxFormBytes = 16'777'216;
// 2 MiB, counted in bytes: Chinese text at three bytes a character reaches it after about 699,000
// characters.
constexpr std::size_t kMaxSummaryJson = 2'097'152;

// The date in local time, so it can differ from the UTC date around midnight.
std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// The error kind with its OS code ("NotFound os 2"), as log lines carry it.
std::string kind_of(const std::error_code& ec) {
    // The value is taken as an errno, so only codes from system calls, such as those
    // std::filesystem reports, belong here.
    return base::describe_io_error_for_log(core::IoError::from_errno(ec.value()));
}

}  // namespace

// The name does double duty as the PDF's file stem and as the id in the JSON answer, so changing
// one changes both.
std::string_view form_document_name(FormDocument d) {
    static constexpr std::string_view names[] = {"cover", "acceptance", "register", "summary", "memo"};
    return names[static_cast<int>(d)];
}
std::string_view form_document_title(FormDocument d) {
    static constexpr std::string_view titles[] = {"律师业务档案卷宗", "案件受理登记表", "结案卷宗呈批表", "办案小结", "备考表"};
    return titles[static_cast<int>(d)];
}
// The inverse of form_document_name by exact, case-sensitive comparison; an unknown name gives
// nullopt.
std::optional<FormDocument> form_document_from_name(std::string_view name) {
    for (int i = 0; i < static_cast<int>(kFormDocumentCount); ++i)
        if (form_document_name(static_cast<FormDocument>(i)) == name) return static_cast<FormDocument>(i);
    return std::nullopt;
}

// Stops at the first form that fails to compile or be written. PDFs written before that stay in
// the folder, and the caller clears them by dropping the folder.
std::expected<std::array<fs::path, kFormDocumentCount>, std::string> render_form_previews(
    export_pdf::TypstEngine& engine, const fs::path& folder, const ArchiveCaseContext& context, const SummaryDraft& draft,
    std::string_view closed_on, std::string_view retention, const std::optional<std::string>& logo_png) {
    const std::string archive_date = today();
    // The folder must be a real one, reached through no link.
    if (auto checked = ensure_managed_output_dir(folder, {}); !checked) return std::unexpected(checked.error());
    // The loop below pairs entry i with FormDocument i, so a swapped entry would be saved under
    // another form's name and title.
    const std::string sources[kFormDocumentCount] = {
        cover_form_source(context, draft, closed_on, archive_date, retention),
        acceptance_register_source(context, draft),
        closing_approval_source(context, draft, closed_on, {}),
        case_summary_form_source(context, draft, closed_on, retention),
        memo_sheet_source(draft),
    };
    std::array<fs::path, kFormDocumentCount> paths;
    for (std::size_t i = 0; i < kFormDocumentCount; ++i) {
        const auto document = static_cast<FormDocument>(i);
        paths[i] = folder / (std::string(form_document_name(document)) + ".pdf");
        auto pdf = export_pdf::compile_archive_pdf(engine, form_document_title(document), sources[i],
                                                   document == FormDocument::cover ? logo_png : std::nullopt);
        if (!pdf) return std::unexpected(pdf.error());
        // A preview lives only in its private folder and is thrown away with
        // it, so it is written once, new, without flushing it to disk.
        const std::string failed = "写入 " + paths[i].filename().string() + " 失败：";
        // O_EXCL makes an existing name an error, so rendering twice into one folder fails at the
        // cover instead of overwriting it.
        platform::UniqueFd fd(::open(paths[i].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) return std::unexpected(failed + core::IoError::last_os_error().text());
        if (auto w = core::write_all_fd(fd.get(), *pdf); !w) return std::unexpected(failed + w.error().text());
    }
    return paths;
}

PreviewFileGrant::PreviewFileGrant(std::string url, std::function<void()> withdraw)
    : url_(std::move(url)), withdraw_(std::move(withdraw)) {}
// A moved-from std::function may still hold its target, so the source is set to null explicitly;
// otherwise both objects could withdraw the same grant.
PreviewFileGrant::PreviewFileGrant(PreviewFileGrant&& o) noexcept
    : url_(std::move(o.url_)), withdraw_(std::exchange(o.withdraw_, nullptr)) {
    o.url_.clear();
}
PreviewFileGrant& PreviewFileGrant::operator=(PreviewFileGrant&& o) noexcept {
    if (this != &o) {
        // The grant held so far is given up before the new one is taken over; without the self
        // check, self-assignment would revoke a live grant.
        withdraw();
        url_ = std::move(o.url_);
        withdraw_ = std::exchange(o.withdraw_, nullptr);
        o.url_.clear();
    }
    return *this;
}
PreviewFileGrant::~PreviewFileGrant() { withdraw(); }
// The callback is cleared before it runs, so it runs at most once, even when an explicit
// withdrawal is followed by the destructor.
void PreviewFileGrant::withdraw() {
    if (auto w = std::exchange(withdraw_, nullptr)) w();
}

// All or nothing: the caller gets a grant for each form or just an error.
std::expected<std::array<PreviewFileGrant, kFormDocumentCount>, std::string> grant_form_previews(
    const PreviewFileGranter& granter, const std::array<fs::path, kFormDocumentCount>& paths) {
    std::array<PreviewFileGrant, kFormDocumentCount> grants;
    if (!granter) return std::unexpected(std::string("无法授权表件 PDF 预览"));
    for (std::size_t i = 0; i < kFormDocumentCount; ++i) {
        auto grant = granter(paths[i]);
        // The grants made so far are withdrawn as `grants` goes.
        if (!grant) return std::unexpected(std::string("无法授权表件 PDF 预览"));
        grants[i] = std::move(*grant);
    }
    return grants;
}

// The returned paths point into the returned folder, so they are good only as long as that folder
// object, or the one it is moved into, lives.
std::expected<FormPreviewBuild, std::string> build_archive_form_preview(
    export_pdf::TypstEngine& engine, const ArchiveCaseContext& context, const SummaryDraft& draft,
    std::string_view closed_on, std::string_view retention, const std::optional<std::string>& logo_png) {
    auto folder = PreviewFolder::make(PreviewFolder::kFormPrefix);
    if (!folder) {
        const std::string kind = base::describe_io_error_for_log(folder.error());
        base::append_diagnostic_log_line("[archive-preview] tempdir failed kind=" + kind);
        return std::unexpected("创建表件预览缓存失败（" + kind + "）");
    }
    auto paths = render_form_previews(engine, folder->path(), context, draft, closed_on, retention, logo_png);
    if (!paths) return std::unexpected(paths.error());  // the folder goes with `folder`
    return FormPreviewBuild{std::move(*folder), std::move(*paths)};
}

std::expected<PreviewFolder, core::IoError> PreviewFolder::make(std::string_view prefix) {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(core::IoError::from_errno(ec.value()));
    // mkdtemp needs the six X at the very end and overwrites them in place, so afterwards this
    // string holds the real folder name.
    std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp makes the folder with mode 0700.
    if (!::mkdtemp(templ.data())) return std::unexpected(core::IoError::last_os_error());
    return PreviewFolder(fs::path(templ));
}

// Same as make, but with a fixed message for the user in place of the OS error.
std::expected<PreviewFolder, std::string> PreviewFolder::create(std::string_view prefix) {
    auto folder = make(prefix);
    if (!folder) return std::unexpected(std::string("创建表件预览缓存失败"));
    return std::move(*folder);
}
// The source's path is emptied so that its destructor does not delete the folder the new object
// now owns.
PreviewFolder::PreviewFolder(PreviewFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
PreviewFolder& PreviewFolder::operator=(PreviewFolder&& o) noexcept {
    if (this != &o) {
        (void)remove();
        path_ = std::move(o.path_);
        o.path_.clear();
    }
    return *this;
}
PreviewFolder::~PreviewFolder() { (void)remove(); }
// An empty path means nothing is owned and counts as success. The path is cleared only after the
// deletion worked, so a failed removal can be tried again; a folder that is already gone is no
// error.
std::expected<void, std::string> PreviewFolder::remove() {
    if (path_.empty()) return {};
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) return std::unexpected(kind_of(ec));
    path_.clear();
    return {};
}

// A hint only: another thread may add a session once the lock is released, which is why add checks
// the limit again itself.
bool ArchiveFormPreviewStore::full() const {
    std::lock_guard lock(mu_);
    return sessions_.size() >= kMaxSessions;
}

std::size_t ArchiveFormPreviewStore::size() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

// Takes the session over. When the store is full it is destroyed on return, which withdraws its
// grants and deletes its folder, so the caller has nothing to clean up.
std::optional<std::string> ArchiveFormPreviewStore::add(Session session) {
    std::lock_guard lock(mu_);
    if (sessions_.size() >= kMaxSessions) return std::nullopt;
    std::string id = core::new_uuid_v4();
    sessions_.emplace(id, std::move(session));
    return id;
}

// A session of another case gets the same answer as an unknown one. The lock is held through the
// file read, so close cannot delete the folder halfway.
std::expected<std::string, std::string> ArchiveFormPreviewStore::read(std::string_view case_id,
                                                                      std::string_view session_id,
                                                                      FormDocument document) const {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end() || it->second.case_id != case_id)
        return std::unexpected(std::string("表件预览已失效，请重新预览"));
    const fs::path& path = it->second.paths[static_cast<std::size_t>(document)];
    std::error_code ec;
    // The size is checked first so that an oversized file is never loaded into memory.
    const auto size = fs::file_size(path, ec);
    if (ec) {
        base::append_diagnostic_log_line("[archive-preview] read metadata failed kind=" + kind_of(ec));
        return std::unexpected("表件预览已失效（" + kind_of(ec) + "）");
    }
    if (size > kMaxFormBytes) return std::unexpected(std::string("此表件过大，请缩短内容后重试"));
    auto bytes = core::read_file(path);
    if (!bytes) {
        const std::string kind = base::describe_io_error_for_log(bytes.error());
        base::append_diagnostic_log_line("[archive-preview] read failed kind=" + kind);
        return std::unexpected("读取表件预览失败（" + kind + "）");
    }
    return std::move(*bytes);
}

// Withdraws the grants, deletes the folder, then forgets the session. If deletion fails the
// session stays, and a second call with the same ids retries it; the grants are already spent by
// then and do nothing.
std::expected<void, std::string> ArchiveFormPreviewStore::close(std::string_view case_id, std::string_view session_id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    // Closing an unknown or already closed session succeeds, so repeating the call does no harm.
    if (it == sessions_.end()) return {};
    if (it->second.case_id != case_id) return std::unexpected(std::string("表件预览已失效，请重新预览"));
    for (PreviewFileGrant& grant : it->second.grants) grant.withdraw();
    if (auto removed = it->second.folder.remove(); !removed) {
        base::append_diagnostic_log_line("[archive-preview] cleanup failed kind=" + removed.error());
        return std::unexpected("清理预览缓存失败，请关闭预览后重试（" + removed.error() + "）");
    }
    sessions_.erase(it);
    return {};
}

nlohmann::ordered_json form_preview_answer(const std::string& session_id,
                                           const std::array<fs::path, kFormDocumentCount>& paths,
                                           const std::array<std::string, kFormDocumentCount>& urls) {
    nlohmann::ordered_json documents = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < kFormDocumentCount; ++i) {
        const auto d = static_cast<FormDocument>(i);
        // The path is forced into valid UTF-8 because a Linux file name can hold any bytes, and
        // nlohmann::json throws by default when dumping an invalid string.
        nlohmann::ordered_json document = {{"id", form_document_name(d)},
                                           {"title", form_document_title(d)},
                                           {"sourcePath", core::to_valid_utf8_lossy(paths[i].string())}};
        // Without a URL the key is left out altogether, not sent as an empty string.
        if (!urls[i].empty()) document["previewUrl"] = urls[i];
        documents.push_back(std::move(document));
    }
    return {{"sessionId", session_id}, {"documents", std::move(documents)}};
}

// Cheap checks on the raw input; the JSON itself is not parsed here. An empty closing date passes,
// since a preview may be made before the case is closed.
std::expected<void, std::string> check_form_preview_request(std::string_view summary_json, std::string_view closed_on) {
    if (summary_json.size() > kMaxSummaryJson) return std::unexpected(std::string("草稿过长，请缩短后预览"));
    if (!closed_on.empty() && !is_iso_calendar_date(closed_on))
        return std::unexpected(std::string("结案日期无效，请修正或留空后预览"));
    return {};
}

}  // namespace qm::archive
