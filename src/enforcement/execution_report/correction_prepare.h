// Whether the execution work report the lawyer is reading may be corrected
// safely, and the exact version to correct; and the commands of the
// execution report.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::commands {
class EventHub;
}

namespace qm::execution_report {

struct CorrectionTargetRecord {
    std::string document_id;
    std::int64_t revision = 0, document_version = 0;
    std::string updated_at;
};
// {"documentId", "revision", "documentVersion", "updatedAt"}.
core::Json correction_target_json(const CorrectionTargetRecord& target);

// The target, or the one sentence that refuses it. Reads only; announces
// the case's execution data to the pages on success.
std::expected<CorrectionTargetRecord, std::string> prepare_execution_report_correction(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_file_id,
    std::string_view visible_document_id, std::int64_t visible_document_version, commands::EventHub* app);

// prepare_execution_report_correction_v5 and list_case_catalog_v5.
void register_execution_report_commands(commands::CommandTable& table);

}  // namespace qm::execution_report
