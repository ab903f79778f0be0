// The form preview of the archive wizard: the five forms rendered from the
// current summary draft into a private temporary folder, kept as a session
// the viewer reads one document at a time, and removed when it is closed.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "casework/archive/archive_case_context.h"
#include "casework/archive/archive_summary.h"
#include "foundation/core/error.h"

namespace qm::export_pdf {
class TypstEngine;
}

namespace qm::archive {

enum class FormDocument { cover = 0, acceptance, register_form, summary, memo };
inline constexpr std::size_t kFormDocumentCount = 5;
std::string_view form_document_name(FormDocument document);  // "cover", …
std::string_view form_document_title(FormDocument document);  // "律师业务档案卷宗", …
std::optional<FormDocument> form_document_from_name(std::string_view name);

// The five PDFs in document order in `folder`; the logo only on the cover.
std::expected<std::array<std::filesystem::path, kFormDocumentCount>, std::string> render_form_previews(
    export_pdf::TypstEngine& engine, const std::filesystem::path& folder, const ArchiveCaseContext& context,
    const SummaryDraft& draft, std::string_view closed_on, std::string_view retention,
    const std::optional<std::string>& logo_png);

// The window's read access to one preview file: the scheme address it is
// served under, withdrawn when the grant is dropped (so a session drops its
// grants before its folder).
class PreviewFileGrant {
public:
    PreviewFileGrant() = default;
    PreviewFileGrant(std::string url, std::function<void()> withdraw);
    PreviewFileGrant(PreviewFileGrant&& other) noexcept;
    PreviewFileGrant& operator=(PreviewFileGrant&& other) noexcept;
    ~PreviewFileGrant();
    const std::string& url() const { return url_; }
    void withdraw();

private:
    std::string url_;
    std::function<void()> withdraw_;
};
// Grants the window one preview file; the commands pass the scheme's.
using PreviewFileGranter = std::function<std::expected<PreviewFileGrant, std::string>(const std::filesystem::path&)>;

// A private folder "quillmark-archive-preview-…" (0700) under the temporary
// folder; removed with everything in it when the object goes.
class PreviewFolder {
public:
    static constexpr std::string_view kFormPrefix = "quillmark-archive-preview-";
    static std::expected<PreviewFolder, std::string> create(std::string_view prefix = kFormPrefix);
    // The same with the system's error.
    static std::expected<PreviewFolder, core::IoError> make(std::string_view prefix);
    PreviewFolder(PreviewFolder&& other) noexcept;
    PreviewFolder& operator=(PreviewFolder&& other) noexcept;
    ~PreviewFolder();
    const std::filesystem::path& path() const { return path_; }
    // Removes the folder now; the error kind when it cannot.
    std::expected<void, std::string> remove();

private:
    explicit PreviewFolder(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// The five forms rendered into a new private folder, which goes with them;
// a failed rendering leaves no folder behind.
struct FormPreviewBuild {
    PreviewFolder folder;
    std::array<std::filesystem::path, kFormDocumentCount> paths;
};
std::expected<FormPreviewBuild, std::string> build_archive_form_preview(
    export_pdf::TypstEngine& engine, const ArchiveCaseContext& context, const SummaryDraft& draft,
    std::string_view closed_on, std::string_view retention, const std::optional<std::string>& logo_png);

class ArchiveFormPreviewStore {
public:
    static constexpr std::size_t kMaxSessions = 8;
    struct Session {
        std::string case_id;
        PreviewFolder folder;
        std::array<std::filesystem::path, kFormDocumentCount> paths;
        // Declared last: withdrawn before the folder goes.
        std::array<PreviewFileGrant, kFormDocumentCount> grants;
    };
    bool full() const;
    // Stores the session under a new id unless the store is full (none then;
    // the session's folder goes with it).
    std::optional<std::string> add(Session session);
    // The bytes of one document of the case's session.
    std::expected<std::string, std::string> read(std::string_view case_id, std::string_view session_id,
                                                 FormDocument document) const;
    // An unknown session is closed already; another case's is refused. The
    // window's access to the files ends before the folder is removed.
    std::expected<void, std::string> close(std::string_view case_id, std::string_view session_id);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, Session, std::less<>> sessions_;
};

// Grants the window each of the five files; the first failure withdraws the
// ones already granted.
std::expected<std::array<PreviewFileGrant, kFormDocumentCount>, std::string> grant_form_previews(
    const PreviewFileGranter& granter, const std::array<std::filesystem::path, kFormDocumentCount>& paths);

// The answer of a new preview: {sessionId, documents: [{id, title,
// sourcePath, previewUrl}]}, the address where the window loads the file.
nlohmann::ordered_json form_preview_answer(const std::string& session_id,
                                           const std::array<std::filesystem::path, kFormDocumentCount>& paths,
                                           const std::array<std::string, kFormDocumentCount>& urls = {});

// The checks before rendering: the draft's size and the closing date.
std::expected<void, std::string> check_form_preview_request(std::string_view summary_json, std::string_view closed_on);

}  // namespace qm::archive
