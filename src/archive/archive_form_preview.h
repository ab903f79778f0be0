// The form preview of the archive wizard: the five forms rendered from the
// current summary draft into a private temporary folder, kept as a session
// the viewer reads one document at a time, and removed when it is closed.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "archive/archive_case_context.h"
#include "archive/archive_summary.h"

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

// A private folder "quillmark-archive-preview-…" (0700) under the temporary
// folder; removed with everything in it when the object goes.
class PreviewFolder {
public:
    static std::expected<PreviewFolder, std::string> create();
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

class ArchiveFormPreviewStore {
public:
    static constexpr std::size_t kMaxSessions = 8;
    struct Session {
        std::string case_id;
        PreviewFolder folder;
        std::array<std::filesystem::path, kFormDocumentCount> paths;
    };
    bool full() const;
    // Stores the session under a new id unless the store is full (none then;
    // the session's folder goes with it).
    std::optional<std::string> add(Session session);
    // The bytes of one document of the case's session.
    std::expected<std::string, std::string> read(std::string_view case_id, std::string_view session_id,
                                                 FormDocument document) const;
    // An unknown session is closed already; another case's is refused.
    std::expected<void, std::string> close(std::string_view case_id, std::string_view session_id);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, Session, std::less<>> sessions_;
};

// The answer of a new preview: {sessionId, documents: [{id, title, sourcePath}]}.
nlohmann::ordered_json form_preview_answer(const std::string& session_id,
                                           const std::array<std::filesystem::path, kFormDocumentCount>& paths);

// The checks before rendering: the draft's size and the closing date.
std::expected<void, std::string> check_form_preview_request(std::string_view summary_json, std::string_view closed_on);

}  // namespace qm::archive
