#include <mutex>

#include "foundation/commands/path_grants.h"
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
    // Only where the lawyer chose in the save dialog (the file there, under
    // its cleaned name): no folder is made, and a relative path is never
    // granted.
    commands::PathGrants& grants = commands::path_grants();
    if (!grants.may_write(std::string(save_path)))
        return std::unexpected(commands::save_not_granted_text(save_path));
    const std::filesystem::path parent = target.parent_path();
    const std::lock_guard lock(export_lock());
    // A writer killed between its write and its rename leaves a temporary
    // file beside the target; the next export of that file clears it.
    (void)core::remove_atomic_write_leftovers(parent, target.filename().string());
    auto written = core::atomic_replace_file_by_steps(target, bytes, core::user_file_mode(), before_replace);
    if (!written) return std::unexpected("visual_export_write_failed: " + written.error().error.text());
    grants.consume_write(std::string(save_path));
    return core::to_valid_utf8_lossy(target.string());
}

}  // namespace qm::master_timeline_export
