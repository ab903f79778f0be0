// The guard of the Base deletion journal: a Base whose deletion is running,
// unsettled or still awaiting its local clean-up is not used by anything.
#pragma once

#include <expected>
#include <mutex>
#include <string>

#include "db/database.h"

namespace qm::bankruptcy {

inline constexpr std::string_view kDeletionStoreFailureText = "无法保存或读取飞书表删除操作，请稍后重试。";
inline constexpr std::string_view kDeletionPendingText =
    "这张飞书表的删除结果仍待核对或本机收尾尚未完成，请先查询删除结果。";

std::expected<bool, std::string> base_deletion_table_exists(db::Pool& pool);
// An empty token passes. The account is not part of the check: a Base being
// deleted is off limits to every account of the installation.
std::expected<void, std::string> ensure_base_available(db::Pool& pool, const std::string& installation_id,
                                                       const std::string& account_fingerprint,
                                                       const std::string& base_token);

// Held by the source list while it settles interrupted deletions and by
// the deletion commands for their whole run.
std::mutex& base_deletion_lock();

// The reason with secrets redacted, logged as a failed deletion.
std::string log_delete_source_failure(const std::string& reason);

// Removes what this installation kept of a Base whose deletion succeeded
// (its joined and project rows, its cached reads) and ends the pending
// clean-up; on failure the row stays pending with a message. Never fails.
void cleanup_deleted_base(db::Pool& pool, const std::string& installation_id, const std::string& operation_id);

}  // namespace qm::bankruptcy
