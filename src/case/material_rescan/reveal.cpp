/*
 * Shows a case's material root in a file manager through a callback supplied by the caller, after
 * loading the root for the host's data space and checking that it exists on disk.
 */
#include <sys/stat.h>

#include "foundation/base/diagnostic_log.h"
#include "case/case_reads/case_material_root.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "case/material_rescan/material_rescan.h"

namespace qm::material_rescan {

std::expected<void, std::string> reveal_case_material_root(db::V5Database& database, std::string_view case_file_id,
                                                           const FileManagerReveal& reveal) {
    const std::string ds = QM_TRY(db::resolve_host_data_space(database.pool()));
    const auto root = QM_TRY(case_reads::load_case_material_root(database, ds, case_file_id));
    // Only existence matters: a root that names a file is shown selected too.
    struct stat st {};
    if (::stat(root.canonical_path.c_str(), &st) != 0) return std::unexpected(std::string("case_material_root_unavailable"));
    base::append_diagnostic_log_line("[case-root] reveal action=reveal_case_material_root");
    // An empty callback is turned into an error here, so it is not invoked and takes the same
    // failure path as a callback that reports one.
    auto shown = reveal ? reveal(std::filesystem::path(root.canonical_path))
                        : std::expected<void, std::string>(std::unexpected(std::string("没有可用的文件管理器")));
    // The detail goes to the log only; the caller gets a fixed code.
    if (!shown) {
        base::append_diagnostic_log_line("[case-root] reveal failed: " + shown.error());
        return std::unexpected(std::string("case_material_root_reveal_failed"));
    }
    return {};
}

}  // namespace qm::material_rescan
