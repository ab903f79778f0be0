/*
 * Switches the two-way case and reminder syncs off by marking their active bindings, and the case
 * links with them, as detached. Each call resolves the database and data space first, then waits
 * for the lock of its own sync, then writes. Rows are kept, not deleted, and neither the
 * connection store nor the remote service is touched.
 */
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "desks/ticktick/reminder_sync.h"
#include "desks/ticktick/ticktick.h"

namespace qm::ticktick {

namespace {

// The business database and the data space the two-way syncs work in.
struct SyncScope {
    // Borrowed from the services, not owned; resolve_sync_scope returns no scope when it is null.
    db::V5Database* database;
    std::string data_space_id;
};

std::expected<SyncScope, std::string> resolve_sync_scope(const TickTickServices& services) {
    if (services.database == nullptr) return std::unexpected(std::string("案件数据库尚未就绪"));
    auto space = db::resolve_host_data_space(services.database->pool());
    if (!space) return std::unexpected(space.error());
    return SyncScope{services.database, std::move(*space)};
}

core::FifoMutex::Guard hold(core::FifoMutex& lock) { return std::move(*lock.lock(core::CancelToken::never())); }

}  // namespace

// Each sync has its own lock, so switching one off does not wait for a running round of the other.
// Neither mutex is ever deleted, which keeps them usable during process exit.
core::FifoMutex& case_sync_lock() {
    static auto* lock = new core::FifoMutex();
    return *lock;
}

core::FifoMutex& reminder_sync_lock() {
    static auto* lock = new core::FifoMutex();
    return *lock;
}

ActionResult disable_case_sync(const TickTickServices& services) {
    auto scope = resolve_sync_scope(services);
    if (!scope) return std::unexpected(scope.error());
    auto guard = hold(case_sync_lock());
    constexpr std::string_view kLabel = "关闭同步";
    auto fail = [&](const db::DbError& e) -> ActionResult {
        return std::unexpected(case_sync_step_error(services, kLabel, e));
    };
    auto txn = db::begin_immediate_transaction(scope->database->pool());
    if (!txn) return fail(txn.error());
    // Links waiting for review keep their reason behind "resume_review:",
    // so a later enable puts them back into review.
    auto links = txn->conn().execute(
        "UPDATE ticktick_case_todo_links SET review_reason = CASE WHEN state = 'needs_review' THEN 'resume_review:' "
        "|| COALESCE(review_reason, '') ELSE review_reason END, state = 'detached', updated_at = ? WHERE "
        "data_space_id = ? AND binding_id IN (SELECT id FROM ticktick_case_sync_bindings WHERE data_space_id = ? AND "
        "state = 'active') AND state != 'detached'",
        core::now_rfc3339(), scope->data_space_id, scope->data_space_id);
    // SET expressions read the row as it was before the update, so the CASE still sees
    // 'needs_review' although state changes in the same statement. A reason "x" becomes
    // "resume_review:x", and a NULL reason becomes the bare prefix.
    if (!links) return fail(links.error());
    // Must come after the link update, which finds its links through bindings that are still
    // 'active'; in the reverse order it would match none.
    auto binding = txn->conn().execute(
        "UPDATE ticktick_case_sync_bindings SET state = 'detached', updated_at = ? WHERE data_space_id = ? AND state = "
        "'active'",
        core::now_rfc3339(), scope->data_space_id);
    if (!binding) return fail(binding.error());
    // Both updates take effect together here. With no active binding they change nothing and the
    // answer is still ok, so switching off twice does no harm.
    if (auto committed = txn->commit(); !committed) return fail(committed.error());
    return core::Json{{"ok", true}};
}

ActionResult disable_reminder_sync(const TickTickServices& services) {
    auto scope = resolve_sync_scope(services);
    if (!scope) return std::unexpected(scope.error());
    auto guard = hold(reminder_sync_lock());
    auto conn = scope->database->pool().acquire();
    if (!conn) return std::unexpected(reminder_sync_step_error(services, "关闭同步", conn.error()));
    // A single statement changes everything needed here, so unlike the case sync there is no
    // explicit transaction.
    auto detached = conn->get().execute(
        "UPDATE ticktick_reminder_sync_bindings SET state = 'detached', updated_at = ?\n"
        "         WHERE data_space_id = ? AND state = 'active'",
        core::now_rfc3339(), scope->data_space_id);
    if (!detached) return std::unexpected(reminder_sync_step_error(services, "关闭同步", detached.error()));
    // Cleared only once the update has succeeded; a failure above returns earlier and leaves the
    // last error in place.
    clear_last_reminder_sync_error();
    return core::Json{{"ok", true}};
}

}  // namespace qm::ticktick
