/*
 * Settles, gives up or lists submissions and registers the commands for it. Reconciling and
 * abandoning begin in hold_operation, which claims the operation's in-flight key before it reads
 * the journal row, and they keep the key until they return, so two calls in this process cannot
 * work on one operation together. Reconciling reads the shared record back and stores the
 * resulting receipt; abandoning marks the row only after a look-up found no record. Listing claims
 * no key but asks whether one is held, which tells a live run from an interrupted one.
 */
#include "projects/bankruptcy/submissions/submission_reconcile.h"

#include "projects/bankruptcy/collab_tables/collab_tables.h"
#include "projects/bankruptcy/core/command_frame.h"
#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/workbench/session_start.h"
#include "projects/bankruptcy/submissions/submission_confirm.h"
#include "foundation/base/diagnostic_log.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

using Fail = std::unexpected<std::string>;

void log(const std::string& line) { base::append_diagnostic_log_line(line); }

// The number of confirmed files the row's private payload names; 0 when it
// does not read.
std::uint64_t row_file_count(const SubmissionOperationRow& row) {
    auto payload = parse_private_payload(row.payload_json);
    return payload ? payload->payload.files.size() : 0;
}

// The task session with the project context it is checked against.
struct ScopedSession {
    SubmissionSession session;
    RemoteProjectContext remote;
};

// Each step feeds the next: the session's base URL gives the table scope, and that with the
// session's account selects the project context. The last check compares session and context, so
// callers can use the pair without comparing them again. The first failure is returned with its
// own text.
std::expected<ScopedSession, std::string> scoped_session(const db::V5Database& database, const CliLocator& locate,
                                                         const std::string& installation_id,
                                                         const std::string& session_id) {
    auto session = resolve_submission_session(database, locate, installation_id, session_id);
    if (!session) return Fail(session.error());
    auto token = session_project_table_scope(session->binding.base_url);
    if (!token) return Fail(token.error());
    auto remote = require_remote_project_context(database.pool(), locate, installation_id,
                                                 session->binding.account_fingerprint, *token);
    if (!remote) return Fail(remote.error());
    if (auto same = check_session_matches_context(*session, *remote); !same) return Fail(same.error());
    return ScopedSession{std::move(*session), std::move(*remote)};
}

// Asks whether the table, connection and configuration this call began with are still the current
// ones. Callers run it late, because the setup may change while they read.
std::expected<void, std::string> same_project_table(db::Pool& pool, const std::string& installation_id,
                                                    const RemoteProjectContext& remote) {
    const CollaborationBinding& b = remote.tables;
    return require_current_project_table(pool, installation_id, b.user.account_fingerprint, b.base_token,
                                         remote.connection, remote.config);
}

// An operation taken in hand: its in-flight key held, the task session checked
// against its project, and the journal row as it stands (none when this
// computer has no row for it).
struct HeldOperation {
    // Holding the guard is what keeps the key claimed, so a caller has to keep the whole struct
    // until its last write. Members are destroyed in reverse order, which makes the key the last
    // to go.
    InFlightGuard key;
    ScopedSession scoped;
    std::optional<SubmissionOperationRow> row;
};

// The order matters. The id is checked before a key is built from it, and the key is claimed
// before the row is read, so no other run in this process can change the row between this read and
// the caller's write. If a later step fails, the guard goes out of scope and the key is free
// again.
std::expected<HeldOperation, std::string> hold_operation(const db::V5Database& database, const CliLocator& locate,
                                                         const std::string& installation_id,
                                                         const std::string& session_id,
                                                         const std::string& operation_id) {
    if (!is_operation_id_text(operation_id)) return Fail("原操作标识无效。");
    auto key = claim_in_flight_key(operation_in_flight_key(operation_id));
    if (!key) return Fail(key.error());
    auto scoped = scoped_session(database, locate, installation_id, session_id);
    if (!scoped) return Fail(scoped.error());
    // A missing row is a value here, not a failure: reconciling goes on without one, while
    // abandoning refuses.
    auto loaded = load_submission_operation(database.pool(), installation_id, operation_id);
    if (!loaded) return Fail(loaded.error());
    return HeldOperation{std::move(*key), std::move(*scoped), std::move(*loaded)};
}

}  // namespace

// ---- reconciliation ----------------------------------------------------------------------------

std::expected<SubmissionReceipt, std::string> reconcile_submission(const db::V5Database& database,
                                                                   const CliLocator& locate,
                                                                   const std::string& installation_id,
                                                                   const std::string& session_id,
                                                                   const std::string& operation_id) {
    db::Pool& pool = database.pool();
    auto held = hold_operation(database, locate, installation_id, session_id, operation_id);
    if (!held) return Fail(held.error());
    // scoped, remote and row all point into held, so held must be neither moved nor reset while
    // they are in use.
    ScopedSession* scoped = &held->scoped;
    const RemoteProjectContext& remote = scoped->remote;
    const std::optional<SubmissionOperationRow>& row = held->row;
    const std::uint64_t total = row ? row_file_count(*row) : 0;
    // Scope and confirmation can be judged only from a local row. Without one the read-back still
    // runs, since the operation may have been confirmed on another device. A prepared row that
    // does carry a confirmation time is also read back, because a run may have started for it.
    if (row) {
        if (auto scope = check_operation_scope(*row, scoped->session, remote.tables); !scope)
            return Fail(scope.error());
        // Never confirmed: nothing can be in Feishu.
        if (row->state == "prepared" && !row->confirmed_at)
            return new_submission_receipt(operation_id, "prepared", std::nullopt, "这项操作尚未确认，未上传文件。", 0,
                                          total);
    }
    // With no local row the digest and the confirmation time are both empty, so nothing local is
    // handed over for comparison. The pointers borrow from held, which outlives the read.
    ReadBackInput in{installation_id,
                     operation_id,
                     &scoped->session,
                     session_id,
                     &remote,
                     row ? std::optional<std::string>(row->payload_digest) : std::nullopt,
                     row ? row->confirmed_at : std::nullopt,
                     nullptr};
    auto read = read_back_submission(database, locate, in);
    SubmissionReceipt result;
    // A read that fails becomes an "unknown" receipt, not an error to the caller: it proves
    // neither success nor absence. The row's record id is carried into that receipt, so a passing
    // failure does not lose the link to the shared record.
    if (!read) {
        // The caller gets a general sentence; the actual cause goes only to the log, after
        // redaction.
        log("[bankruptcy] submission_reconcile_failed operation_id=" + operation_id +
            " error_class=reconcile message=" + redact_org_message(read.error()));
        result = new_submission_receipt(
            operation_id, "unknown", row ? row->remote_record_id : std::nullopt,
            "当前无法完整核对原提交，请检查原用户和读取权限后重试核对；不会新建或补传。", 0, total);
    } else {
        // Still nothing in Feishu: an abandoned operation stays abandoned.
        if (row && row->state == "abandoned" && read->state == "unknown" && !read->remote_record_id)
            return abandoned_receipt(operation_id);
        // An abandoned operation whose record did turn up also arrives here and takes the state
        // that was read, so abandoning is not final against evidence in Feishu.
        result = std::move(*read);
    }
    // The row is loaded again because the read-back can have created it: an operation confirmed on
    // another device has no row at the start and one by now. Testing the earlier row would leave
    // that new one without its receipt. If there is still none, the receipt is returned without
    // being stored.
    auto again = load_submission_operation(pool, installation_id, operation_id);
    if (!again) return Fail(again.error());
    if (*again)
        if (auto saved = save_submission_receipt(pool, installation_id, result); !saved) return Fail(saved.error());
    // Runs after the receipt is stored. If the project table has changed meanwhile, the caller
    // gets an error although the journal already holds the result.
    if (auto same = same_project_table(pool, installation_id, remote); !same) return Fail(same.error());
    return result;
}

// ---- abandoning --------------------------------------------------------------------------------

std::expected<SubmissionReceipt, std::string> abandon_submission(const db::V5Database& database,
                                                                 const CliLocator& locate,
                                                                 const std::string& installation_id,
                                                                 const std::string& session_id,
                                                                 const std::string& operation_id) {
    db::Pool& pool = database.pool();
    auto held = hold_operation(database, locate, installation_id, session_id, operation_id);
    if (!held) return Fail(held.error());
    ScopedSession* scoped = &held->scoped;
    const RemoteProjectContext& remote = scoped->remote;
    // Without a row there is nothing to mark, so this is a refusal, whereas reconciling would go
    // on to the shared record.
    if (!held->row) return Fail("本机没有这个操作，无需放弃。");
    const SubmissionOperationRow& row = *held->row;
    if (auto scope = check_operation_scope(row, scoped->session, remote.tables); !scope) return Fail(scope.error());
    // Answered before the look-up, so abandoning twice gives the same receipt and sends no second
    // query.
    if (row.state == "abandoned") return abandoned_receipt(operation_id);
    // A "running" row is accepted because this call holds the operation's key: no run of this
    // process can be behind it, so the run that wrote it was cut off.
    if (row.state != "unknown" && row.state != "running") return Fail("只有结果未知的操作才能放弃；其他状态请用核对。");
    // A failed look-up and an empty result must stay apart. Only the empty one shows that no
    // record was found; after a failure the row is left as it was.
    auto found = find_submissions_by_operation(remote.feishu, remote.tables, operation_id);
    if (!found) {
        log("[bankruptcy] submission_abandon_lookup_failed operation_id=" + operation_id +
            " error_class=lookup message=" + redact_org_message(found.error()));
        return Fail("这次没能核对飞书里是否有该操作的记录，未放弃；请稍后再试或先点击核对。");
    }
    if (!found->empty()) {
        log("[bankruptcy] submission_abandon_refused operation_id=" + operation_id +
            " error_class=remote_record_exists");
        return Fail("飞书里已经有这个操作的记录，不能放弃；请先点击核对。");
    }
    // Checked before the write, unlike in reconciling: the empty look-up speaks only for the table
    // that was asked, and is no ground for abandoning once the project uses another.
    if (auto same = same_project_table(pool, installation_id, remote); !same) return Fail(same.error());
    SubmissionReceipt receipt = abandoned_receipt(operation_id);
    if (auto saved = abandon_submission_operation(pool, installation_id, receipt); !saved) return Fail(saved.error());
    return receipt;
}

// ---- the listing -------------------------------------------------------------------------------

namespace {

// The preview a confirmable row shows again: only when its payload reads,
// is this operation's and still hashes to the digest the row holds, so what
// is shown is exactly what a confirmation with that digest sends.
std::optional<SubmissionPreview> listed_preview(const SubmissionOperationRow& row, const SubmissionSession& session,
                                                const RemoteProjectContext& remote) {
    if (row.state != "prepared" && row.state != "failed") return std::nullopt;
    auto priv = parse_private_payload(row.payload_json);
    // A payload that reads well but names another operation is dropped as well, since confirming
    // this row with it would mix two operations.
    if (!priv || priv->payload.operation_id != row.operation_id) return std::nullopt;
    auto digest = submission_payload_digest(priv->payload);
    if (!digest || *digest != row.payload_digest) return std::nullopt;
    const SubmissionPayload& p = priv->payload;
    // Note, status and files come from the payload the digest covers. The project, task and user
    // names come from the session and context of this call, so they show how things are called
    // now.
    return SubmissionPreview{row.operation_id,
                             row.payload_digest,
                             session.task.project_name,
                             session.task.task_name,
                             remote.tables.user.user_name,
                             p.note,
                             p.reported_status,
                             p.files,
                             row.state,
                             "请核对任务、说明、申报状态和文件后确认；当前尚未上传。"};
}

}  // namespace

// The "preview" member is left out when there is none, not written as null.
Json listed_submission_value(const ListedSubmission& listed) {
    Json out = submission_receipt_value(listed);
    if (listed.preview) out["preview"] = submission_preview_value(*listed.preview);
    return out;
}

std::expected<std::vector<ListedSubmission>, std::string> list_submissions(const db::V5Database& database,
                                                                           const CliLocator& locate,
                                                                           const std::string& installation_id,
                                                                           const std::string& session_id) {
    db::Pool& pool = database.pool();
    // No in-flight key is claimed, so the list can be read while an operation is running.
    auto scoped = scoped_session(database, locate, installation_id, session_id);
    if (!scoped) return Fail(scoped.error());
    const SubmissionSession& session = scoped->session;
    const RemoteProjectContext& remote = scoped->remote;
    // Account, base, table, project and task must all match; rows of the same task under another
    // account or base are not listed.
    auto rows = list_task_submission_operations(
        pool, TaskOperationScope{installation_id, session.binding.account_fingerprint, session.binding.base_url,
                                 remote.tables.submissions.table_id, session.binding.project_id,
                                 session.binding.task_id});
    if (!rows) return Fail("无法读取本机提交状态。");
    std::vector<ListedSubmission> out;
    for (const SubmissionOperationRow& row : *rows) {
        // A stored receipt is used only if it parses and names this row's operation. Otherwise a
        // plain receipt is built from the row, with the file count taken from its payload.
        std::optional<SubmissionReceipt> stored;
        if (row.receipt_json)
            if (auto parsed = parse_submission_receipt(*row.receipt_json);
                parsed && parsed->operation_id == row.operation_id)
                stored = std::move(*parsed);
        SubmissionReceipt r = stored ? std::move(*stored)
                                     : new_submission_receipt(row.operation_id, row.state, row.remote_record_id,
                                                              "本机操作状态；共享结果须用原操作标识核对。", 0,
                                                              row_file_count(row));
        // The row overrules the stored receipt in these three members; the receipt then adds only
        // its message and counts. A receipt from an earlier attempt therefore cannot hide the
        // present state.
        r.state = row.state;
        r.remote_record_id = row.remote_record_id;
        r.updated_at = row.updated_at;
        if (r.state == "running") {
            // No run of this process holds it: the run that wrote it was cut off.
            auto held = in_flight_key_held(operation_in_flight_key(row.operation_id));
            // If the key cannot be asked about, the whole listing fails, because calling the run
            // either live or interrupted would be a guess.
            if (!held) return Fail("提交状态锁不可用。");
            if (!*held) {
                // Only the returned copy changes. The row stays "running", and both reconciling
                // and abandoning accept it in that state.
                r.state = "unknown";
                r.message = "上次运行已经中断，结果未知；请核对原操作，不会自动再次提交。";
            }
        }
        out.push_back(ListedSubmission{std::move(r), listed_preview(row, session, remote)});
    }
    // Both closing checks come after the rows are collected; if either fails, the collected list
    // is dropped and the caller gets the error alone.
    if (auto local = verify_bankruptcy_session_case_link(database, installation_id, session.binding); !local)
        return Fail(local.error().text);
    if (auto same = same_project_table(pool, installation_id, remote); !same) return Fail(same.error());
    return out;
}

// ---- registration ------------------------------------------------------------------------------

namespace {

using Action = std::expected<SubmissionReceipt, std::string> (*)(const db::V5Database&, const CliLocator&,
                                                                  const std::string&, const std::string&,
                                                                  const std::string&);

// Reconciling and abandoning share one signature, so a function pointer is all that differs
// between their handlers. The handler copies the pointer operation, not its text, so the text must
// outlive the table; the callers pass literals.
void add_operation_command(commands::CommandTable& table, const char* name, const char* operation, Action action) {
    table.add_async(name, [operation, action](commands::CommandCall& call) -> commands::CommandAnswer {
        // A missing or ill-typed argument returns here, before the frame is entered and the action
        // is called.
        auto session = QM_TRY(call.arg<std::string>("sessionId"));
        auto id = QM_TRY(call.arg<std::string>("operationId"));
        return submission_frame(call, operation,
                                [&](const db::V5Database& database,
                                    const std::string& installation) -> std::expected<Json, std::string> {
                                    auto receipt = action(database, default_cli_locator(), installation, session, id);
                                    if (!receipt) return Fail(receipt.error());
                                    return submission_receipt_value(*receipt);
                                });
    });
}

}  // namespace

void register_submission_followup_commands(commands::CommandTable& table) {
    add_operation_command(table, "reconcile_bankruptcy_submission_v5", "reconcile_submission", &reconcile_submission);
    add_operation_command(table, "abandon_bankruptcy_submission_v5", "abandon_submission", &abandon_submission);
    table.add_async("list_bankruptcy_submissions_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto session = QM_TRY(call.arg<std::string>("sessionId"));
        return submission_frame(call, "list_submissions",
                                [&](const db::V5Database& database,
                                    const std::string& installation) -> std::expected<Json, std::string> {
                                    auto listed = list_submissions(database, default_cli_locator(), installation,
                                                                   session);
                                    if (!listed) return Fail(listed.error());
                                    // Starts as an array, so a task without operations answers []
                                    // and not null.
                                    Json out = Json::array();
                                    for (const ListedSubmission& r : *listed) out.push_back(listed_submission_value(r));
                                    return out;
                                });
    });
}

}  // namespace qm::bankruptcy
