/*
 * Gives a contract task a standalone workspace of its own and retires it later, with the
 * contract_task_workspaces ledger listing the workspaces this code may archive. A row with no
 * disposed_at is open, and both the sweep and the discard finish by setting that time. Preparation
 * commits the workspace, its row and the sweep together, and only then adds files and opens the
 * conversation. The sweep logs its failures, while preparation and discard return theirs to the
 * caller.
 */
#include "casework/contract_workbench/task_workspaces.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "workspace/workbench/conversations.h"
#include "workspace/workbench/records.h"
#include "workspace/workbench/workspaces.h"

namespace qm::contract_workbench {

namespace {

// Limits the whole title, not the label: the separator and the 11-character stamp use 12, which
// leaves 68 for the label.
constexpr size_t kMaxTitleChars = 80;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

void log_line(std::string line) { base::append_diagnostic_log_line(std::move(line)); }

struct WorkspaceState {
    std::string scope_kind, purpose;
    int64_t revision = 0;
    bool archived = false;
};

// Tells three outcomes apart: an error when the query fails, an empty optional when no row
// matches, and otherwise the state. A workspace of another data space matches no row and so reads
// as missing.
db::DbResult<std::optional<WorkspaceState>> read_workspace_state(db::Connection& conn, std::string_view workspace_id,
                                                                 std::string_view data_space_id) {
    auto st = conn.query(
        "SELECT scope_kind, workspace_purpose, revision, archived_at FROM workbench_workspaces "
        "WHERE id = ? AND data_space_id = ?",
        workspace_id, data_space_id);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<WorkspaceState>{};
    return WorkspaceState{st->column_text(0), st->column_text(1), st->column_int64(2), !st->column_is_null(3)};
}

bool is_plain_standalone(const WorkspaceState& w) { return w.scope_kind == "standalone" && w.purpose == "user"; }

// Reaches the workspace from a run through its session and conversation. An accepted or paused run
// counts as active, just like a running one.
db::DbResult<bool> has_active_run(db::Connection& conn, std::string_view workspace_id, std::string_view data_space_id) {
    auto st = conn.query(
        "SELECT EXISTS(SELECT 1 FROM agent_runs run "
        "JOIN workbench_conversation_sessions binding ON binding.session_id = run.session_id "
        "JOIN workbench_conversations conversation ON conversation.id = binding.conversation_id "
        "AND conversation.data_space_id = run.data_space_id "
        "WHERE conversation.workspace_id = ? AND run.data_space_id = ? "
        "AND run.state IN ('accepted', 'running', 'paused'))",
        workspace_id, data_space_id);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    return *row && st->column_int64(0) != 0;
}

// Handles one open ledger row. A problem is logged and ends only this row's turn, so the caller's
// loop goes on to the next id; a row left open comes up again in a later sweep.
void sweep_one(db::Connection& txn, std::string_view data_space_id, const std::string& id) {
    auto state = read_workspace_state(txn, id, data_space_id);
    if (!state) {
        log_line(fmt::format("[contract-workbench] 清扫残留工作区读取失败 workspace_id={}: {}", id, state.error().text()));
        return;
    }
    // With the workspace gone there is nothing to archive; closing the row keeps later sweeps from
    // picking it up again.
    if (!*state) {
        if (auto closed = mark_contract_task_workspace_disposed(txn, id); !closed)
            log_line(fmt::format("[contract-workbench] 清扫缺失工作区台账失败 workspace_id={}: {}", id, closed.error().text()));
        return;
    }
    if ((*state)->archived) {
        if (auto closed = mark_contract_task_workspace_disposed(txn, id); !closed)
            log_line(fmt::format("[contract-workbench] 清扫已归档工作区台账失败 workspace_id={}: {}", id, closed.error().text()));
        return;
    }
    if (!is_plain_standalone(**state)) {
        log_line(fmt::format("[contract-workbench] 清扫拒绝归档异常台账目标 workspace_id={} scope={} purpose={}", id,
                             (*state)->scope_kind, (*state)->purpose));
        return;
    }
    // If the run state can't be read, the workspace is left alone, as if a run were active.
    auto active = has_active_run(txn, id, data_space_id);
    if (!active) {
        log_line(fmt::format("[contract-workbench] 清扫残留工作区运行态检查失败 workspace_id={}: {}", id, active.error().text()));
        return;
    }
    if (*active) return;  // its task is still running
    const auto parsed = core::parse_uuid_detailed(id);
    if (!parsed) {
        log_line(fmt::format("[contract-workbench] 清扫残留工作区身份无效 workspace_id={}: {}", id, parsed.error().message));
        return;
    }
    // Archiving comes before closing the row because an open row is what brings the workspace back
    // to a later sweep. Closing first would lose track of it if the archive call then failed.
    if (auto archived = workbench::archive_workbench_workspace(txn, *parsed, (*state)->revision); !archived) {
        log_line(fmt::format("[contract-workbench] 清扫残留工作区归档失败 workspace_id={}: {}", id, archived.error().text()));
        return;
    }
    if (auto closed = mark_contract_task_workspace_disposed(txn, id); !closed)
        log_line(fmt::format("[contract-workbench] 清扫残留工作区台账收口失败 workspace_id={}: {}", id, closed.error().text()));
}

}  // namespace

// An absent label and an empty one differ: nullopt takes the default label, while an empty string
// is refused. For example, "  设备采购 " at 09:05 local time on 18 March gives "设备采购·03-18 09:05".
std::expected<std::string, std::string> build_contract_task_title(const std::optional<std::string>& label,
                                                                  core::SystemTime now) {
    const std::string_view trimmed =
        core::trim_unicode_whitespace(label ? std::string_view(*label) : kDefaultContractTaskLabel);
    // Checked before the stamp is added, since the finished title is never blank.
    if (trimmed.empty()) return std::unexpected(std::string(kContractTaskTitleInvalid));
    // "YYYY-MM-DD HH:MM:SS" → "MM-DD HH:MM"
    const std::string stamp = core::format_local_seconds(now).substr(5, 11);
    std::string title = fmt::format("{}·{}", trimmed, stamp);
    // Scalars are counted rather than bytes, so a Chinese character costs one: a 68-character
    // label makes 68 + 1 + 11 = 80 and passes, while 69 makes 81 and is refused.
    if (core::count_scalars(title) > kMaxTitleChars) return std::unexpected(std::string(kContractTaskTitleInvalid));
    for (const core::Utf8Step step : core::Utf8Scalars(title))
        if (is_control(step.scalar)) return std::unexpected(std::string(kContractTaskTitleInvalid));
    return title;
}

// COALESCE keeps the first disposal time when the row is already closed. An id with no ledger row
// updates nothing and still reports success.
db::DbResult<void> mark_contract_task_workspace_disposed(db::Connection& txn, std::string_view workspace_id) {
    auto done = txn.execute("UPDATE contract_task_workspaces SET disposed_at = COALESCE(disposed_at, ?) WHERE workspace_id = ?",
                            core::now_rfc3339(), workspace_id);
    if (!done) return std::unexpected(done.error());
    return {};
}

void sweep_contract_task_workspaces(db::Connection& txn, std::string_view data_space_id,
                                    std::string_view keep_workspace_id) {
    // The ids are collected first, and the statement goes out of scope before sweep_one updates
    // the same table, so no row changes under an open cursor.
    std::vector<std::string> ids;
    {
        // The workspace just prepared already has an open row and no run yet, so without the
        // keep_workspace_id condition the sweep would archive it at once.
        auto st = txn.query(
            "SELECT workspace_id FROM contract_task_workspaces WHERE data_space_id = ? AND disposed_at IS NULL "
            "AND workspace_id != ? ORDER BY created_at, workspace_id",
            data_space_id, keep_workspace_id);
        if (!st) {
            log_line(fmt::format("[contract-workbench] 合同临时工作区残留清扫失败: {}", st.error().text()));
            return;
        }
        while (true) {
            auto row = st->step();
            if (!row) {
                log_line(fmt::format("[contract-workbench] 合同临时工作区残留清扫失败: {}", row.error().text()));
                return;
            }
            if (!*row) break;
            ids.push_back(st->column_text(0));
        }
    }
    for (const std::string& id : ids) sweep_one(txn, data_space_id, id);
}

std::expected<PreparedContractWorkbenchTask, std::string> prepare_contract_workbench_task(
    const workspace_attachments::AttachmentIntake& intake, const PrepareContractWorkbenchInput& input) {
    // The title and the host ids are settled before the transaction opens, so bad input is refused
    // with nothing written.
    auto title = build_contract_task_title(input.task_label, core::system_clock_instance().now());
    if (!title) return std::unexpected(title.error());
    db::Pool& pool = *intake.pool;
    auto space = db::resolve_host_data_space(pool);
    if (!space) return std::unexpected(space.error());
    auto principal = db::resolve_host_principal(pool, *space);
    if (!principal) return std::unexpected(principal.error());
    const auto space_id = core::parse_uuid(*space);
    if (!space_id) return std::unexpected(std::string("v5 data_space id 无效"));
    const auto principal_id = core::parse_uuid(*principal);
    if (!principal_id) return std::unexpected(std::string("execution principal id 无效"));

    PreparedContractWorkbenchTask prepared;
    {
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return std::unexpected(fmt::format("开始合同临时工作区事务失败:{}", txn.error().text()));
        auto workspace = workbench::create_workbench_workspace(txn->conn(), *title, *space_id, *principal_id,
                                                               workbench::WorkspaceScope::standalone());
        if (!workspace) return std::unexpected(workspace.error().text());
        // Sharing the transaction with the creation means that a workspace is never committed
        // without the row that lets the sweep and the discard find it.
        auto ledgered = txn->conn().execute(
            "INSERT INTO contract_task_workspaces(workspace_id, data_space_id, created_at, disposed_at) "
            "VALUES(?, ?, ?, NULL)",
            workspace->id, *space_id, core::now_rfc3339());
        if (!ledgered) return std::unexpected(fmt::format("登记合同临时工作区失败:{}", ledgered.error().text()));
        // Returns nothing, so trouble reported for old workspaces doesn't by itself fail the new
        // task.
        sweep_contract_task_workspaces(txn->conn(), *space_id, workspace->id);
        if (auto committed = txn->commit(); !committed)
            return std::unexpected(fmt::format("提交合同临时工作区事务失败:{}", committed.error().text()));
        prepared.workspace_id = workspace->id;
        prepared.workspace_revision = workspace->revision;
    }

    // The task's files go in quietly: no progress events and no background
    // text worker; a file that needs recognition stays queued.
    commands::EventHub quiet_events;
    // A copy, so the caller's intake keeps its own hub and worker. quiet_events is declared first
    // and therefore outlives the copy that points to it.
    workspace_attachments::AttachmentIntake quiet = intake;
    quiet.events = &quiet_events;
    quiet.worker = nullptr;
    auto added = workspace_attachments::add_workspace_attachments(quiet, *space_id, prepared.workspace_id,
                                                                  input.source_paths, std::nullopt);
    if (!added) return std::unexpected(added.error());
    // The ids must be copied out before the next line moves the attachments away.
    for (const auto& attachment : added->added) prepared.attachment_ids.push_back(attachment.id);
    prepared.attachments = std::move(added->added);
    prepared.skipped = std::move(added->skipped);

    // has_active_run follows this session to the workspace, so an active run in it shields the
    // workspace from the sweep.
    auto conversation = workbench::create_user_conversation(pool, *space_id, prepared.workspace_id);
    if (!conversation) return std::unexpected(conversation.error());
    prepared.session_id = conversation->sessionId;
    return prepared;
}

// Refuses a workspace that has no ledger row. Unlike the sweep it does not ask about active runs,
// so the caller must be done with the task.
std::expected<void, std::string> discard_contract_task_workspace(db::Pool& pool, std::string_view workspace_id) {
    if (workspace_id.empty() || core::trim_unicode_whitespace(workspace_id) != workspace_id)
        return std::unexpected(std::string("合同临时工作区标识无效"));
    auto space = db::resolve_host_data_space(pool);
    if (!space) return std::unexpected(space.error());
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected(fmt::format("开始回收合同临时工作区事务失败:{}", txn.error().text()));
    db::Connection& conn = txn->conn();
    std::optional<std::optional<std::string>> ledger;  // none: no row; inner: its disposal time
    {
        auto st = conn.query("SELECT disposed_at FROM contract_task_workspaces WHERE workspace_id = ? AND data_space_id = ?",
                             workspace_id, *space);
        if (!st) return std::unexpected(fmt::format("验证合同临时工作区台账失败:{}", st.error().text()));
        auto row = st->step();
        if (!row) return std::unexpected(fmt::format("验证合同临时工作区台账失败:{}", row.error().text()));
        // A NULL disposed_at still fills the outer optional and leaves the inner one empty, which
        // is how an open row differs from no row.
        if (*row) ledger = st->column_optional_text(0);
    }
    if (!ledger) return std::unexpected(std::string("该工作区不属于合同临时工作区，拒绝归档"));
    if (*ledger) {
        if (auto committed = txn->commit(); !committed)
            return std::unexpected(fmt::format("提交合同临时工作区幂等回收失败:{}", committed.error().text()));
        return {};
    }
    auto state = read_workspace_state(conn, workspace_id, *space);
    if (!state) return std::unexpected(fmt::format("读取合同临时工作区失败:{}", state.error().text()));
    // A missing or already archived workspace skips this block and only has its row closed.
    if (*state && !(*state)->archived) {
        if (!is_plain_standalone(**state))
            return std::unexpected(std::string("合同临时工作区台账目标不是普通独立工作区，拒绝归档"));
        const auto parsed = core::parse_uuid(workspace_id);
        if (!parsed) return std::unexpected(std::string("合同临时工作区标识无效"));
        if (auto archived = workbench::archive_workbench_workspace(conn, *parsed, (*state)->revision); !archived)
            return std::unexpected(archived.error().text());
    }
    if (auto closed = mark_contract_task_workspace_disposed(conn, workspace_id); !closed)
        return std::unexpected(fmt::format("更新合同临时工作区台账失败:{}", closed.error().text()));
    if (auto committed = txn->commit(); !committed)
        return std::unexpected(fmt::format("提交合同临时工作区回收失败:{}", committed.error().text()));
    return {};
}

}  // namespace qm::contract_workbench
