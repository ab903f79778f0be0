#include "app/feedback_file.h"

#include <fmt/format.h>

#include <system_error>

#include "core/fs.h"
#include "platform/dirs.h"

namespace qm::app {

std::string feedback_file_name(core::SystemTime now) {
    const core::CivilDateTime t = core::to_local(now);
    return fmt::format("卷宗台反馈_{:04}-{:02}-{:02}_{:02}{:02}{:02}.md", t.year, t.month, t.day, t.hour, t.minute,
                       t.second);
}

FeedbackFolders user_feedback_folders() { return {platform::desktop_dir(), platform::documents_dir()}; }

std::expected<std::filesystem::path, std::string> save_feedback_report(std::string_view markdown,
                                                                       const FeedbackFolders& folders,
                                                                       base::AppVariant variant,
                                                                       core::SystemTime now) {
    const std::string name = feedback_file_name(now);
    // The report is the user's own file on the desktop: their umask decides
    // who else may read it, as for any file they save there.
    if (folders.desktop) {
        const auto target = *folders.desktop / name;
        // A desktop that cannot take the file is not an error: the
        // documents folder is the second choice.
        if (core::atomic_replace_file(target, markdown, core::user_file_mode())) return target;
    }
    if (!folders.documents) return std::unexpected("无法定位任何可写目录(桌面/Documents/<QuillMark 5>/feedback)");
    const auto dir = *folders.documents / std::string(base::app_variant_data_folder_name(variant)) / "feedback";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("建反馈目录失败: {}", core::IoError::from_errno(ec.value()).text()));
    const auto target = dir / name;
    if (auto written = core::atomic_replace_file(target, markdown, core::user_file_mode()); !written) {
        return std::unexpected(fmt::format("写入失败: {}", written.error().text()));
    }
    return target;
}

}  // namespace qm::app
