// Taking the team's version of a published row into the local project, task
// or management item: the Feishu record the confirmation has just read is
// written into the local record, its people and its publication baseline in
// one transaction that is read back before it is committed.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/transfer/transfer_rows.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

// Lines the outgoing rows add to notes (owners; a project's key dates)
// removed, trimmed; none when nothing is left.
std::optional<std::string> strip_generated_note_lines(std::string_view text, bool project);

// The local task a management item's 关联任务 cell names: none, its id, or a
// refusal.
std::expected<std::optional<std::string>, std::string> resolve_item_task_link(db::Connection& conn,
                                                                              const std::string& installation_id,
                                                                              const BaseTarget& target,
                                                                              const PlannedRow& row,
                                                                              const core::Json& record);

// Writes the row's Feishu record (`before`) into the local record; nothing
// stays written when any step refuses.
std::expected<void, std::string> import_remote_row(db::Pool& pool, const std::string& installation_id,
                                                   const BaseTarget& target, const PlannedRow& row);

}  // namespace qm::bankruptcy
