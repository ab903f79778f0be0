// Settling the open publish journal entries of a project by reading the
// team Base back, never by sending again: an attachment column or upload
// accepted only when it is visibly and exactly in place, a record update
// closed when the record holds what was sent, or released for a new send
// once it has plainly not arrived.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/sources/sources.h"
#include "projects/bankruptcy/transfer/transfer_files.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

// An update entry this old whose record still is the baseline did not
// reach Feishu.
inline constexpr std::chrono::seconds kUnsentUpdateAge{300};

struct TransferScope {
    db::Pool& pool;
    const std::string& installation_id;
    const FeishuCliContext& cli;
    const BaseTarget& target;
};

// Moves the row's sync baseline to the record (its link to `record_id`
// only); a failed write answers `failure`.
std::expected<void, std::string> move_attachment_baseline(const TransferScope& scope, const std::string& entity,
                                                          const std::string& local_id, const std::string& record_id,
                                                          const core::Json& record, std::string_view failure);
// Downloads the attachment entry and answers whether it is the file.
std::expected<bool, std::string> verify_attachment_readback(const TransferScope& scope, const std::string& table_id,
                                                            const std::string& record_id, const core::Json& entry,
                                                            const SelectedFile& file);
std::expected<void, std::string> reconcile_created_field(const TransferScope& scope, const std::string& item_key,
                                                         const core::Json& expected);
std::expected<void, std::string> reconcile_uploaded_attachment(const TransferScope& scope,
                                                               const std::string& item_key,
                                                               const core::Json& expected);

// {"items": [{"key","status","message"}]}; the caller holds
// bankruptcy_base_write_lock.
std::expected<core::Json, std::string> reconcile_project_transfer(db::V5Database& database, const CliLocator& locate,
                                                                  const std::string& installation_id,
                                                                  const std::string& project_id);

}  // namespace qm::bankruptcy
