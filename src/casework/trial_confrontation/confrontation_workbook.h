// The trial-confrontation workbook: one sheet "庭审对抗分析" listing the
// claims, every part with its claim bases and one row per element across
// seventeen columns (Chinese runs in 宋体, others in Times New Roman, the
// classification reason as a note), then the case and procedural findings
// and a reading note; and the command's road from a case view to the file.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/pool.h"

namespace qm::trial_confrontation {

// Above U+2E80, or one of the ten typographic marks that 宋体 draws.
bool is_cjk_char(char32_t c);

// The workbook's bytes; a writer failure as "visual_export_xlsx_failed: …".
std::expected<std::string, std::string> write_trial_confrontation_workbook(const core::Json& analysis);

struct WorkbookExportRequest {
    std::string case_file_id, view_id, save_path;
};
struct WorkbookExportHooks {
    // Runs once the new workbook is whole in its temporary file, before it
    // takes the target's name.
    std::function<void()> before_replace;
};
// Loads the case's view and writes its workbook beside `save_path` under
// the cleaned name; an existing workbook is replaced whole or not at all.
// Answers the path written.
std::expected<std::string, std::string> export_trial_confrontation_xlsx(db::Pool& pool, std::string_view data_space_id,
                                                                        const WorkbookExportRequest& request,
                                                                        const WorkbookExportHooks& hooks = {});

}  // namespace qm::trial_confrontation
