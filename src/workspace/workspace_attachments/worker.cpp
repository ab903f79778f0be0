/*
 * Recognises the text of one attachment per task and records the outcome in its row.
 * attachment_text_worker admits an attachment through a process-wide key set; Task then waits for
 * one of four permits, claims the row, checks scope and file identity, calls an engine and stores
 * the derived text. The row's extraction_status and the marker at the front of last_error are the
 * durable state, while the key set and the permits live in memory.
 * resume_workspace_attachment_work rebuilds the work from the rows: it finishes pending court
 * deliveries first, then starts tasks for rows that still need recognition.
 */
#include "workspace/workspace_attachments/worker.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "foundation/db/connection.h"
#include "case/extraction/extraction.h"
#include "workspace/workspace_attachments/attachments.h"
#include "workspace/workspace_attachments/court_delivery.h"
#include "workspace/workspace_attachments/derived_text.h"

namespace qm::workspace_attachments {

namespace fs = std::filesystem;

namespace {

// Counted in decoded characters, not bytes, so a stored failure in Chinese can take about three
// times this many bytes.
constexpr std::size_t kFailureTextChars = 2048;

// The condition itself rather than the header's constant: a task may run
// before every constant of the program is initialised (a test's child does).
std::string user_attachment_workspace_sql() { return case_domain::user_attachment_workspace_condition("workspace"); }

// The keys ("<workspace>:<attachment>") of the tasks admitted and not yet
// ended, whether running or waiting for a permit.
struct InFlight {
    std::mutex mu;
    // Guarded by mu. The set dies with the process, so after a crash no key blocks the next run
    // and the row's marker alone tells that work was under way.
    std::set<std::string, std::less<>> keys;
};

InFlight& in_flight() {
    static auto* set = new InFlight;  // never destroyed: tasks may run at exit
    return *set;
}

// Removes the task's key on every way out, then tells the test seam.
class InFlightKey {
public:
    InFlightKey(const AttachmentWorkerEnvironment& env, const AttachmentWorkerRequest& request, std::string key)
        : env_(env), request_(request), key_(std::move(key)) {}
    // A copy would erase the key a second time, and by then the key could belong to a newer task
    // for the same attachment.
    InFlightKey(const InFlightKey&) = delete;
    InFlightKey& operator=(const InFlightKey&) = delete;
    // The key goes first and the mutex is released before the callback, so the callback may start
    // the same attachment again without being refused or deadlocking on the mutex.
    ~InFlightKey() {
        {
            std::lock_guard guard(in_flight().mu);
            in_flight().keys.erase(key_);
        }
        if (env_.task_ended) env_.task_ended(request_);
    }

private:
    const AttachmentWorkerEnvironment& env_;
    const AttachmentWorkerRequest& request_;
    std::string key_;
};

// Cuts on a character boundary so the stored text stays valid UTF-8. With limit 2, a text of one
// three-byte character followed by "ab" stops at byte 4. Each step moves at least one byte, so
// undecodable input still ends the loop, and the final min covers a length that reaches past the
// end.
std::string first_chars(std::string_view text, std::size_t limit) {
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < text.size() && count < limit; ++count)
        pos += std::max<std::size_t>(core::decode_utf8_at(text, pos).length, 1);
    return std::string(text.substr(0, std::min(pos, text.size())));
}

// The claim's rewrite of `last_error`: the queued marker becomes the
// processing one, a processing marker stays, anything else gets the
// processing marker in front (the default reason for none).
constexpr std::string_view kClaimedLastError =
    "CASE WHEN last_error IS NULL THEN ?5 || ?7 "
    "WHEN substr(last_error, 1, length(?6)) = ?6 THEN replace(last_error, ?6, ?5) "
    "WHEN substr(last_error, 1, length(?5)) = ?5 THEN last_error "
    "ELSE ?5 || last_error END";

// Answers the number of rows changed: 1 means this task has the row, 0 that it was removed or no
// longer meets the condition. The condition is spliced into the statement as SQL, so it must be
// fixed text from the caller, not data. The bound values follow the order ?1 to ?7, and ?5 to ?7
// feed the rewrite of last_error. A repeated claim leaves a processing marker as it is, which lets
// one task claim twice.
std::expected<int64_t, std::string> claim(db::Pool& pool, const AttachmentWorkerRequest& r, std::string_view condition) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto changed = (*conn)->execute(
        "UPDATE workspace_attachments SET extraction_status = 'needs_ocr', updated_at = ?4, last_error = " +
            std::string(kClaimedLastError) + " WHERE id = ?1 AND data_space_id = ?2 AND workspace_id = ?3 AND removed_at IS NULL AND " +
            std::string(condition),
        r.attachment_id, r.data_space_id, r.workspace_id, core::now_rfc3339(), kProcessingMarker, kQueuedMarker,
        kDefaultOcrReason);
    if (!changed) return std::unexpected(changed.error().text());
    return *changed;
}

struct OriginRead {
    // False only when the query worked and gave no row; a failed read sets it so that the task
    // goes on.
    bool found = false;
    bool court_delivery = true;  // a failed read counts as one
    bool user_selected = false;
};

// A failed connection, query or step yields found with court_delivery still true, so a later
// failure shows the fixed code rather than detail that may belong to a court delivery.
// user_selected stays false in that case, so the run asks for no annotation even when it succeeds.
OriginRead read_origin(db::Pool& pool, const AttachmentWorkerRequest& r) {
    OriginRead out;
    auto conn = pool.acquire();
    if (!conn) {
        out.found = true;
        return out;
    }
    auto st = (*conn)->query("SELECT origin_kind FROM workspace_attachments WHERE id = ?1 AND data_space_id = ?2 AND "
                             "workspace_id = ?3 AND removed_at IS NULL",
                             r.attachment_id, r.data_space_id, r.workspace_id);
    if (!st) {
        out.found = true;
        return out;
    }
    auto row = st->step();
    if (!row) {
        out.found = true;
        return out;
    }
    if (!*row) return out;
    out.found = true;
    const std::string origin = st->column_text(0);
    out.court_delivery = origin == "court_delivery";
    out.user_selected = origin == "user_selected";
    return out;
}

// The row as it stands after the second claim, so last_error already carries the processing
// marker.
struct TaskRow {
    std::string filename, canonical_path, source_sha256, origin_kind;
    int64_t byte_size = 0;
    std::optional<std::string> last_error;
};

// One failure of the recognition step: its text, and whether the row is
// marked failed for it (otherwise it stays as the claim left it).
struct StepFailure {
    std::string text;
    // False leaves the row at needs_ocr with its processing marker where a claim succeeded, so a
    // later resume can select it again. The pages hear "failed" in both cases.
    bool mark_row = true;
};

std::unexpected<StepFailure> unchanged(std::string text) { return std::unexpected(StepFailure{std::move(text), false}); }
std::unexpected<StepFailure> failed(std::string text) { return std::unexpected(StepFailure{std::move(text), true}); }

// One run over one attachment. It keeps references to the environment and the request, so both
// must outlive it, and env.pool must not be null because the constructor dereferences it.
class Task {
public:
    Task(const AttachmentWorkerEnvironment& env, const AttachmentWorkerRequest& request)
        : env_(env), r_(request), pool_(*env.pool) {}

    void run() {
        // Step 2: the permit, first come first served.
        auto permit = attachment_text_permits().acquire(core::CancelToken::never());
        if (!permit) return;
        // Step 3: the first claim; a row removed, finished or changed meanwhile ends the task quietly.
        auto claimed = claim(pool_, r_, "extraction_status = 'needs_ocr'");
        if (!claimed || *claimed != 1) return;
        emit("processing", std::nullopt);
        // Read before recognise, so that a failure of its very first check is already worded for
        // the right kind of attachment.
        const OriginRead origin = read_origin(pool_, r_);
        if (!origin.found) return;
        court_delivery_ = origin.court_delivery;
        auto context = env_.open_recognition(r_.data_space_id, r_.workspace_id);
        auto recognised = recognise(*context);
        if (!recognised) {
            std::string text = recognised.error().text;
            // mark_failed may append a note about its own failed save, so its answer replaces the
            // text before the event is built. The event text then passes through
            // attachment_failure_text, which keeps a court delivery to its code even with that
            // note attached.
            if (recognised.error().mark_row) text = mark_failed(text);
            emit("failed", attachment_failure_text(court_delivery_, text));
            return;
        }
        emit("ready", std::nullopt);
        // Annotation is not a recognition, so the permit is given back first and a waiting
        // attachment can start. The in-flight key is still held until annotation returns.
        permit->release();
        if (origin.user_selected) annotate();
    }

private:
    void emit(std::string_view status, const std::optional<std::string>& error) {
        emit_attachment_progress(env_.events ? *env_.events : commands::event_hub(), r_.workspace_id, r_.attachment_id,
                                 status, error);
    }

    // The order matters: scope, second claim, row, file identity, engine, store. Failures before
    // the file check leave the row unchanged, while those of the identity check and the engines
    // mark it failed.
    std::expected<void, StepFailure> recognise(AttachmentRecognitionContext& context) {
        QM_TRY(check_scope());
        // Stricter than the first claim: it also requires managed_processing_state to be NULL, so
        // a court delivery still pending finalisation is turned away here. It accepts 'failed' as
        // well, in case the row was marked so after the first claim.
        if (auto second = claim(pool_, r_, "managed_processing_state IS NULL AND extraction_status IN ('needs_ocr', 'failed')");
            !second)
            return unchanged("领取附件 OCR 任务失败:" + second.error());
        else if (*second != 1)
            return unchanged("附件 OCR 任务不存在、已移除或不在可处理状态");
        const TaskRow row = QM_TRY(read_row());
        // Replaces the cautious value that a failed origin read may have left.
        court_delivery_ = row.origin_kind == "court_delivery";
        // The size is cast to unsigned for the comparison below, where -1 would become
        // 18446744073709551615, so negative values stop here.
        if (row.byte_size < 0) return unchanged("附件大小无效");
        // The whole file is hashed once before any engine sees it.
        auto hashed = materials::hash_file_stable(row.canonical_path, 2, env_.hash_probe);
        if (!hashed)
            return failed("OCR 前复核附件身份失败:" +
                          std::string(materials::source_file_error_message(hashed.error().kind)));
        // Hash and size must both match what the row recorded; otherwise the text would be stored
        // for a different document than the one attached.
        if (hashed->source_sha256 != row.source_sha256 || hashed->byte_size != static_cast<uint64_t>(row.byte_size))
            return failed(std::string(kSourceChangedText));

        // A placeholder error; each branch below either assigns it or returns.
        std::expected<std::string, std::string> text = std::unexpected(std::string());
        // Lower-casing first lets a name such as "a.M4A" take the recording branch.
        if (extraction::is_audio_file_name(core::ascii_lower(row.filename))) {
            AttachmentTranscriptionPort* port = context.transcription_port();
            if (port == nullptr) return failed("当前上下文没有可用的录音转文字端口");
            text = port->transcribe(row.canonical_path, row.filename, row.byte_size);
        } else {
            AttachmentRecognitionRequest request;
            request.path = row.canonical_path;
            request.filename = row.filename;
            request.source_sha256 = row.source_sha256;
            request.byte_size = row.byte_size;
            request.attachment_id = r_.attachment_id;
            request.data_space_id = r_.data_space_id;
            request.workspace_id = r_.workspace_id;
            // Strips the marker the claim put there, so the engine receives the bare reason.
            request.reason = attachment_ocr_reason(row.last_error);
            request.dewatermark = r_.remove_watermark;
            request.user_selected = row.origin_kind == "user_selected";
            text = context.recognize_attachment(request);
        }
        // Taken right after the engine call, because the context keeps the note of its last
        // recognition. It reaches the row only if the text is stored.
        const std::optional<std::string> note = context.recognition_note();
        if (!text) return failed(text.error());
        return store(*text, note);
    }

    // The row must be live, in an unarchived workspace and not pending finalisation. A
    // user-selected file must also meet the workspace condition; a court delivery must belong to
    // the workspace's case and to the requesting principal. The principal is not compared for
    // user-selected files, so their tasks may carry an empty one.
    std::expected<void, StepFailure> check_scope() {
        auto conn = pool_.acquire();
        if (!conn) return unchanged("附件 OCR scope 验证失败");
        const std::string sql =
            "SELECT EXISTS (SELECT 1 FROM workspace_attachments a JOIN workbench_workspaces workspace ON workspace.id = "
            "a.workspace_id AND workspace.data_space_id = a.data_space_id WHERE a.id = ?1 AND a.data_space_id = ?2 AND "
            "a.workspace_id = ?3 AND a.removed_at IS NULL AND a.managed_processing_state IS NULL AND "
            "workspace.archived_at IS NULL AND ((a.origin_kind = 'user_selected' AND " +
            user_attachment_workspace_sql() +
            ") OR (a.origin_kind = 'court_delivery' AND workspace.scope_kind = 'case' AND workspace.workspace_purpose = "
            "'user' AND workspace.case_id = a.managed_case_id AND a.managed_principal_id = ?4)))";
        auto st = (*conn)->query(sql, r_.attachment_id, r_.data_space_id, r_.workspace_id, r_.principal_id);
        if (!st) return unchanged("附件 OCR scope 验证失败");
        auto row = st->step();
        // SELECT EXISTS yields one row with 0 or 1, so a missing row counts as a failed check
        // rather than a mismatch.
        if (!row || !*row) return unchanged("附件 OCR scope 验证失败");
        if (st->column_int64(0) == 0) return unchanged("附件 OCR scope 不匹配");
        return {};
    }

    // Column indexes below follow the SELECT list, so a change to one needs the other. Failures
    // answer unchanged, since nothing has been learnt about the file yet.
    std::expected<TaskRow, StepFailure> read_row() {
        constexpr std::string_view prefix = "读取附件 OCR 任务失败:";
        auto conn = pool_.acquire();
        if (!conn) return unchanged(std::string(prefix) + conn.error().text());
        auto st = (*conn)->query(
            "SELECT filename, canonical_path, source_sha256, byte_size, last_error, origin_kind FROM "
            "workspace_attachments WHERE id = ?1 AND data_space_id = ?2 AND workspace_id = ?3 AND removed_at IS NULL",
            r_.attachment_id, r_.data_space_id, r_.workspace_id);
        if (!st) return unchanged(std::string(prefix) + st.error().text());
        auto row = st->step();
        if (!row) return unchanged(std::string(prefix) + row.error().text());
        if (!*row) return unchanged(std::string(prefix) + db::DbError::row_not_found().text());
        TaskRow out;
        out.filename = st->column_text(0);
        out.canonical_path = st->column_text(1);
        out.source_sha256 = st->column_text(2);
        out.byte_size = st->column_int64(3);
        out.last_error = st->column_optional_text(4);
        out.origin_kind = st->column_text(5);
        return out;
    }

    // The derived text and the "ready" row, under the attachment's text
    // lock so no other writer puts its file over this one in between.
    std::expected<void, StepFailure> store(std::string_view text, const std::optional<std::string>& note) {
        // Held until return, so it covers the write, the update and, on failure, the removal.
        // Released earlier, drop_file could delete a text another writer had just put there.
        const AttachmentTextLock lock = lock_attachment_derived_text(r_.attachment_id);
        auto written = write_attachment_derived_text(env_.paths, r_.workspace_id, r_.attachment_id, text, lock);
        if (!written) return failed(written.error());
        // Run when the row could not be pointed at the new file, so that no derived text is left
        // behind without a row. A removal error is ignored so that the caller gets the original
        // failure.
        auto drop_file = [&] {
            std::error_code ignored;
            fs::remove(derived_text_file(env_.paths, written->derived_text_ref), ignored);
        };
        auto conn = pool_.acquire();
        if (!conn) {
            drop_file();
            return failed("保存附件 OCR 结果失败:" + conn.error().text());
        }
        // last_error takes the note, or NULL when there is none, which also clears the processing
        // marker.
        auto changed = (*conn)->execute(
            "UPDATE workspace_attachments SET extraction_status = 'ready', derived_text_ref = ?4, derived_text_sha256 "
            "= ?5, last_error = ?6, updated_at = ?7 WHERE id = ?1 AND data_space_id = ?2 AND workspace_id = ?3 AND "
            "removed_at IS NULL",
            r_.attachment_id, r_.data_space_id, r_.workspace_id, written->derived_text_ref,
            written->derived_text_sha256, note, core::now_rfc3339());
        if (!changed) {
            drop_file();
            return failed("保存附件 OCR 结果失败:" + changed.error().text());
        }
        // No row matched because the attachment was removed during recognition, so there is
        // nothing to mark failed.
        if (*changed != 1) {
            drop_file();
            return unchanged("附件已移除，OCR 结果未写入工作区");
        }
        return {};
    }

    // Marks the row failed; answers the text the event carries.
    std::string mark_failed(const std::string& error) {
        // The row gets the shortened or coded text, while the full error is returned for run to
        // shorten in the same way. Clearing the derived text columns keeps a failed row from
        // pointing at text of an earlier run.
        const std::string stored = attachment_failure_text(court_delivery_, error);
        auto conn = pool_.acquire();
        if (!conn) return error + "；保存失败状态失败:" + conn.error().text();
        auto changed = (*conn)->execute(
            "UPDATE workspace_attachments SET extraction_status = 'failed', derived_text_ref = NULL, "
            "derived_text_sha256 = NULL, last_error = ?4, updated_at = ?5 WHERE id = ?1 AND data_space_id = ?2 AND "
            "workspace_id = ?3 AND removed_at IS NULL",
            r_.attachment_id, r_.data_space_id, r_.workspace_id, stored, core::now_rfc3339());
        if (!changed) return error + "；保存失败状态失败:" + changed.error().text();
        return error;
    }

    void annotate() {
        if (env_.annotator)
            env_.annotator->annotate_recognised_attachment(r_.data_space_id, r_.workspace_id, r_.attachment_id);
    }

    const AttachmentWorkerEnvironment& env_;
    const AttachmentWorkerRequest& r_;
    db::Pool& pool_;
    bool court_delivery_ = false;
};

}  // namespace

// Text without a marker is an ordinary message and not a reason, so it yields the default. The
// rest is returned untrimmed: "[workspace_ocr:queued]  DOCX" with two spaces gives " DOCX", since
// the marker includes just one of them.
std::string attachment_ocr_reason(const std::optional<std::string>& last_error) {
    if (last_error) {
        std::string_view text = *last_error;
        std::string_view rest;
        bool marked = false;
        if (text.starts_with(kQueuedMarker)) rest = text.substr(kQueuedMarker.size()), marked = true;
        else if (text.starts_with(kProcessingMarker)) rest = text.substr(kProcessingMarker.size()), marked = true;
        if (marked && !core::is_blank(rest)) return std::string(rest);
    }
    return std::string(kDefaultOcrReason);
}

// Used for both the stored row and the event, so the two agree on what may be shown.
std::string attachment_failure_text(bool court_delivery, std::string_view error) {
    if (court_delivery) return std::string(kCourtAttachmentFailedCode);
    return first_chars(error, kFailureTextChars);
}

// Built on first use and deliberately not destroyed, since a pool task may still hold a permit
// while the process exits.
core::Semaphore& attachment_text_permits() {
    static auto* permits = new core::Semaphore(4);
    return *permits;
}

void attachment_text_worker(const AttachmentWorkerEnvironment& env, const AttachmentWorkerRequest& request) {
    std::string key = request.workspace_id + ":" + request.attachment_id;
    bool admitted = false;
    {
        std::lock_guard guard(in_flight().mu);
        // insert reports false when the key is present, which makes check and admission one step
        // under the lock. The lock ends with the block, before any event or recognition.
        admitted = in_flight().keys.insert(key).second;
    }
    if (!admitted) {
        // The running task is left alone; only this page hears of it.
        emit_attachment_progress(env.events ? *env.events : commands::event_hub(), request.workspace_id,
                                 request.attachment_id, "processing", std::string(kDuplicateRunText));
        return;
    }
    // Declared before Task runs, so the key is given back on each early return of run and also if
    // it throws.
    InFlightKey held(env, request, std::move(key));
    Task(env, request).run();
}

// The closure owns the environment and the request; Task holds references into both, and they stay
// valid until the pool drops the closure.
void spawn_attachment_text_worker(std::shared_ptr<const AttachmentWorkerEnvironment> env,
                                  AttachmentWorkerRequest request) {
    // Dropping the handle detaches the task; its outcome reaches the pages
    // through the events and the row.
    (void)core::WorkerPool::shared().submit(
        [env = std::move(env), request = std::move(request)] { attachment_text_worker(*env, request); });
}

// The qualified name is needed: unqualified, it would find this member instead of the free
// function.
void AttachmentTextWorker::spawn_attachment_text_worker(const AttachmentWorkerRequest& request) {
    workspace_attachments::spawn_attachment_text_worker(env_, request);
}

namespace {

// Collects all ids before returning, so the connection goes back to the pool before the caller
// finalises or starts anything. A failed step discards the partial list. The SQL must use ?1 to ?3
// as data space, workspace and principal.
std::expected<std::vector<std::string>, std::string> ids_of(db::Pool& pool, const std::string& sql,
                                                            std::string_view data_space_id,
                                                            std::string_view workspace_id,
                                                            std::string_view principal_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto st = (*conn)->query(sql, data_space_id, workspace_id, principal_id);
    if (!st) return std::unexpected(st.error().text());
    std::vector<std::string> ids;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error().text());
        if (!*row) break;
        ids.push_back(st->column_text(0));
    }
    return ids;
}

}  // namespace

std::expected<void, std::string> resume_workspace_attachment_work(
    const std::shared_ptr<const AttachmentWorkerEnvironment>& env, std::string_view data_space_id,
    std::string_view workspace_id, std::string_view principal_id) {
    db::Pool& pool = *env->pool;
    // This stage must come first: finalising can turn a pending scan into a needs_ocr row with no
    // managed state, which the second query then picks up in the same call.
    auto pending = ids_of(
        pool,
        "SELECT a.id FROM workspace_attachments a JOIN workbench_workspaces workspace ON workspace.id = a.workspace_id "
        "AND workspace.data_space_id = a.data_space_id WHERE a.data_space_id = ?1 AND a.workspace_id = ?2 AND "
        "a.origin_kind = 'court_delivery' AND a.managed_principal_id = ?3 AND a.removed_at IS NULL AND "
        "a.managed_processing_state = 'processing_pending' AND workspace.scope_kind = 'case' AND "
        "workspace.workspace_purpose = 'user' AND workspace.case_id = a.managed_case_id AND workspace.archived_at IS "
        "NULL ORDER BY a.created_at, a.id",
        data_space_id, workspace_id, principal_id);
    if (!pending) return std::unexpected(std::string("恢复法院附件注册处理失败"));
    for (const std::string& id : *pending) {
        // Later ones wait for the next snapshot.
        if (!env->extraction) return std::unexpected(std::string("恢复法院附件注册处理失败"));
        // A failure ends the whole call, so no recognition task is started until the pending
        // deliveries ahead of it go through.
        auto finished = finalize_court_delivery_attachment(pool, env->paths, *env->extraction, data_space_id,
                                                           workspace_id, id, principal_id);
        if (!finished) return std::unexpected(std::move(finished.error()));
    }
    // Selects by status alone, so rows whose marker says processing are included; that is how work
    // cut off by a crash returns. A row whose task is still running here is selected too, and its
    // new task is refused by the in-flight key. Oldest rows come first, with the id settling equal
    // times.
    auto waiting = ids_of(
        pool,
        "SELECT a.id FROM workspace_attachments a JOIN workbench_workspaces workspace ON workspace.id = a.workspace_id "
        "AND workspace.data_space_id = a.data_space_id WHERE a.data_space_id = ?1 AND a.workspace_id = ?2 AND "
        "a.removed_at IS NULL AND a.extraction_status = 'needs_ocr' AND a.managed_processing_state IS NULL AND "
        "workspace.archived_at IS NULL AND ((a.origin_kind = 'user_selected' AND " +
            user_attachment_workspace_sql() +
            ") OR (a.origin_kind = 'court_delivery' AND workspace.scope_kind = 'case' AND workspace.workspace_purpose = "
            "'user' AND workspace.case_id = a.managed_case_id AND a.managed_principal_id = ?3)) ORDER BY a.created_at, "
            "a.id",
        data_space_id, workspace_id, principal_id);
    if (!waiting) return std::unexpected("恢复附件 OCR 队列失败:" + waiting.error());
    // The request lists the workspace before the data space, the reverse of this function's
    // parameters. Tasks are only submitted here, so success does not mean that they have finished.
    for (const std::string& id : *waiting)
        spawn_attachment_text_worker(env, AttachmentWorkerRequest{std::string(workspace_id), std::string(data_space_id),
                                                                  id, false, std::string(principal_id)});
    return {};
}

}  // namespace qm::workspace_attachments
