// The Base deletion journal: a Base whose deletion is running, unsettled or
// still awaiting its local clean-up is not used by anything, and a lost
// receipt never authorises a second deletion.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

inline constexpr std::string_view kDeletionStoreFailureText = "无法保存或读取飞书表删除操作，请稍后重试。";
inline constexpr std::string_view kDeletionPendingText =
    "这张飞书表的删除结果仍待核对或本机收尾尚未完成，请先查询删除结果。";
inline constexpr std::string_view kCleanupPendingText =
    "飞书表已删除，本机收尾尚未完成；下次进入将自动重试，不会再次删除飞书表。";

std::expected<bool, std::string> base_deletion_table_exists(db::Pool& pool);
// An empty token passes. The account is not part of the check: a Base being
// deleted is off limits to every account of the installation.
std::expected<void, std::string> ensure_base_available(db::Pool& pool, const std::string& installation_id,
                                                       const std::string& account_fingerprint,
                                                       const std::string& base_token);

// Held by the deletion commands for their whole run; the source list only
// tries it and leaves the journal alone while it is held.
std::mutex& base_deletion_lock();

// The reason with secrets redacted, logged as a failed deletion.
std::string log_delete_source_failure(const std::string& reason);

// One journal row as the front end sees it.
struct DeleteOperation {
    std::string operation_id, base_token, account_fingerprint, state;
    std::optional<std::string> task_id, message;
    bool cleanup_pending = false;
    bool operator==(const DeleteOperation&) const = default;
};
// {operationId, baseToken, accountFingerprint, state, taskId, message, cleanupPending}.
core::Json delete_operation_json(const DeleteOperation& operation);
// The row a query selecting operation_id, base_token, account_fingerprint,
// state, task_id, message, cleanup_pending (in that order) stands on.
db::DbResult<DeleteOperation> delete_operation_of_row(db::Statement& q);
// The row, or "删除操作不存在。".
std::expected<DeleteOperation, std::string> load_delete_operation(db::Pool& pool, const std::string& installation_id,
                                                                  const std::string& operation_id);

// Records an outcome. A succeeded deletion becomes pending clean-up; an
// absent task id keeps the stored one, an absent message clears it. A failed
// deletion releases the Base's in-process mark.
std::expected<void, std::string> store_result(db::Pool& pool, const std::string& installation_id,
                                              const std::string& operation_id, const std::string& state,
                                              const std::string& receipt_json,
                                              const std::optional<std::string>& task_id,
                                              const std::optional<std::string>& message);

// Removes, in one transaction, every registration of a Base whose deletion
// succeeded (joined, project and team rows of any account, the legacy
// connection when it names the Base, its cached reads) and ends the pending
// clean-up; then drops the in-process reads and mark. On failure the row
// stays pending with a message saying the next visit retries. Never fails.
void cleanup_deleted_base(db::Pool& pool, const std::string& installation_id, const std::string& operation_id);

// Settles what an earlier run left: running rows become unknown, every
// unsettled Base is marked again and succeeded rows are cleaned up. Skipped
// while a deletion holds the lock.
std::expected<void, std::string> recover_local_cleanup(db::Pool& pool, const std::string& installation_id);

struct DeletePreviewProject {
    std::string id, name;
    bool operator==(const DeletePreviewProject&) const = default;
};
struct DeletePreview {
    std::string operation_id, base_token, account_fingerprint, owner_id, title;
    std::vector<std::string> project_names;
    std::vector<DeletePreviewProject> local_projects;
    std::vector<std::string> allowed_titles;
    std::string expires_at;
    bool operator==(const DeletePreview&) const = default;
};
// Every member required, none twice.
std::expected<DeletePreview, std::string> delete_preview_from_json(std::string_view text);

// The preview still valid at `now` (strictly before its expiry) and the typed
// text, trimmed, equal to one of its non-blank allowed titles.
std::expected<void, std::string> validate_confirmation(const DeletePreview& preview, std::string_view typed,
                                                       core::SystemTime now);

struct DeleteLiveFacts {
    std::string account_fingerprint, open_id, owner_id, title;
    bool in_wiki = false;
};
// The Base is still the signed-in user's own, outside a wiki, under the same
// account, owner and title as in the preview.
std::expected<void, std::string> ensure_preview_unchanged(const DeletePreview& preview, const DeleteLiveFacts& live);

}  // namespace qm::bankruptcy

template <>
struct qm::core::JsonRecord<qm::bankruptcy::DeletePreviewProject> {
    static constexpr std::string_view name = "LocalProject";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::DeletePreviewProject::id>("id"),
        json_field<&qm::bankruptcy::DeletePreviewProject::name>("name"),
    };
};

template <>
struct qm::core::JsonRecord<qm::bankruptcy::DeletePreview> {
    static constexpr std::string_view name = "DeletePreview";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::DeletePreview::operation_id>("operationId"),
        json_field<&qm::bankruptcy::DeletePreview::base_token>("baseToken"),
        json_field<&qm::bankruptcy::DeletePreview::account_fingerprint>("accountFingerprint"),
        json_field<&qm::bankruptcy::DeletePreview::owner_id>("ownerId"),
        json_field<&qm::bankruptcy::DeletePreview::title>("title"),
        json_field<&qm::bankruptcy::DeletePreview::project_names>("projectNames"),
        json_field<&qm::bankruptcy::DeletePreview::local_projects>("localProjects"),
        json_field<&qm::bankruptcy::DeletePreview::allowed_titles>("allowedTitles"),
        json_field<&qm::bankruptcy::DeletePreview::expires_at>("expiresAt"),
    };
};
