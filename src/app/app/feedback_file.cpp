#include "app/app/feedback_file.h"

#include "foundation/core/fs.h"
#include "app/feedback/service.h"
#include "foundation/platform/dirs.h"

namespace qm::app {

FeedbackFolders user_feedback_folders() { return {platform::desktop_dir(), platform::documents_dir()}; }

std::expected<std::filesystem::path, std::string> save_feedback_report(std::string_view markdown,
                                                                       const FeedbackFolders& folders,
                                                                       base::AppVariant variant,
                                                                       core::SystemTime now) {
    const std::string name = feedback::feedback_markdown_file_name(now);
    // The report is the user's own file on the desktop: their umask decides
    // who else may read it, as for any file they save there.
    if (folders.desktop) {
        const auto target = *folders.desktop / name;
        // A desktop that cannot take the file is not an error: the
        // documents folder is the second choice.
        if (core::atomic_replace_file(target, markdown, core::user_file_mode())) return target;
    }
    if (!folders.documents) return std::unexpected("无法定位任何可写目录(桌面/Documents/<QuillMark 5>/feedback)");
    return feedback::write_feedback_markdown_in_documents(*folders.documents, variant, name, markdown);
}

}  // namespace qm::app
