// The archive commands that read case materials. The sorting, the source
// reading and the near-duplicate scan they feed belong to the case-archive
// modules, which this build does not have yet; until then each command
// checks its own arguments and answers that the archive tools are missing.
#include "archive/archive.h"
#include "commands/command_table.h"
#include "core/utf8.h"
#include "core/json.h"
#include "material_access/qr_codes.h"

namespace qm::material_access {
namespace {

using commands::CommandAnswer;
using commands::CommandCall;

constexpr const char* kNotAvailable = "案卷整理功能尚未在这个版本提供，暂时无法生成材料分拣";

bool is_lower_hex_digest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

void register_archive_material_commands(commands::CommandTable& table) {
    table.add_async("archive_preview", [](CommandCall& call) -> CommandAnswer {
        (void)QM_TRY(call.arg<std::string>("caseId"));
        return CommandAnswer::failure(kNotAvailable);
    });
    table.add_async("archive_source_pages", [](CommandCall& call) -> CommandAnswer {
        (void)QM_TRY(call.arg<std::string>("caseId"));
        (void)QM_TRY(call.arg<std::string>("relPath"));
        const auto sha = QM_TRY(call.arg<std::string>("expectedSha256"));
        if (!is_lower_hex_digest(sha)) return CommandAnswer::failure("来源摘要无效。");
        return CommandAnswer::failure(kNotAvailable);
    });
    table.add_async("archive_scan_near_duplicates", [](CommandCall& call) -> CommandAnswer {
        (void)QM_TRY(call.arg<std::string>("caseId"));
        (void)QM_TRY(call.arg<core::Json>("request"));
        return CommandAnswer::failure(kNotAvailable);
    });
    table.add_async("archive_preprocess_poll", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        const auto job_id = QM_TRY(call.arg<std::string>("jobId"));
        auto job = archive::find_live_preprocess_job(core::trim_unicode_whitespace(case_id),
                                                     core::trim_unicode_whitespace(job_id));
        if (!job || archive::preprocess_job_expired(*job)) {
            return CommandAnswer::failure("找不到这个整理作业，可能已经结束或已随程序重启清除。");
        }
        return CommandAnswer::failure(kNotAvailable);
    });
}

}  // namespace qm::material_access
