#include <mutex>

#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "documents/export_names/export_names.h"
#include "casework/master_timeline_export/master_timeline_export.h"

namespace qm::master_timeline_export {

namespace {

// Held while a folder's leftovers are cleared and the new file is named, so
// one export never takes another's temporary file for a leftover.
std::mutex& export_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

Result write_export_file(std::string_view save_path, std::string_view bytes, std::string_view extension,
                         const BeforeReplace& before_replace) {
    const std::string fallback = "案情图表" + std::string(extension);
    const std::filesystem::path target = export_names::export_file_path(save_path, fallback, extension);
    const std::filesystem::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected("visual_export_mkdir_failed: " + core::IoError::from_errno(ec.value()).text());
    }
    const std::lock_guard lock(export_lock());
    // A writer killed between its write and its rename leaves a temporary
    // file beside the target; the next export of that file clears it.
    (void)core::remove_atomic_write_leftovers(parent.empty() ? std::filesystem::path(".") : parent,
                                              target.filename().string());
    auto written = core::atomic_replace_file_by_steps(target, bytes, core::user_file_mode(), before_replace);
    if (!written) return std::unexpected("visual_export_write_failed: " + written.error().error.text());
    return core::to_valid_utf8_lossy(target.string());
}

}  // namespace qm::master_timeline_export
