/*
 * Saves a new body for a workbench document in one transaction and tells the rest of the program
 * afterwards. commit_save first looks for an earlier answer to the same request id, then checks
 * workspace and document; a matching revision leads to save_path, which writes a version, a
 * differing one to stale_path, which keeps the body as a conflict candidate. Both record the
 * request id beside what they wrote, so a retry finds its answer. The public functions wrap this
 * with notices sent after the commit, whose failures never change the outcome. The one piece of
 * shared state is the installed listener, guarded by a mutex.
 */
#include "workspace/workbench/saves.h"

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "workspace/assistant_style_profile/learning_trigger.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/worker_pool.h"
#include "foundation/db/database.h"
#include "case/diligence/diligence.h"
#include "workspace/workbench/artifact_versions.h"
#include "workspace/workbench/document_lifecycle.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/records.h"
#include "workspace/workbench/saves_internal.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::workbench {

namespace {

using Outcome = SaveWorkbenchDocumentVersionOutcome;
using Kind = Outcome::Kind;
using Result = std::expected<Outcome, std::string>;
using namespace saves_internal;

// Counted per document over candidates still pending and unresolved; the 32nd is accepted and the
// 33rd refused.
constexpr int64_t kMaxPendingCandidates = 32;
// Exactly twice kMaxDocumentBodyBytes (2 × 20,971,520), so two bodies of the largest size fit
// together and one more byte does not.
constexpr int64_t kMaxPendingCandidateBytes = 41'943'040;

std::unexpected<std::string> fail(std::string_view prefix, const db::DbError& e) {
    return std::unexpected(std::string(prefix) + e.text());
}

// The body's digest. A large body is hashed on the shared worker pool while
// the transaction makes its checks and writes the version; the first step
// that needs the digest waits for it. The pool's threads are already
// running, so a save does not pay for starting one. Whoever comes first
// claims the hashing: a save that needs the digest before the task has
// started hashes here, so it never waits for a task to start.
class BodyDigest {
public:
    // Keeps a view, not a copy, so the body must outlive this object. A small body is hashed at
    // once and leaves claim_ null, which is how get() and the destructor know that no task exists.
    explicit BodyDigest(std::string_view body) : body_(body) {
        if (body.size() < kBackgroundDigestBytes) {
            value_ = core::sha256_hex(body);
            return;
        }
        // Shared with the task, because a task that starts late may outlive this object; it then
        // finds the flag taken and touches nothing else.
        claim_ = std::make_shared<std::atomic<bool>>(false);
        pending_ = core::WorkerPool::shared().submit([body, claim = claim_]() -> std::optional<std::string> {
            // exchange returns the old value, so exactly one side sees false and does the hashing.
            // The loser returns without reading the body, which may be gone by then.
            if (claim->exchange(true)) return std::nullopt;
            return core::sha256_hex(body);
        });
    }
    BodyDigest(const BodyDigest&) = delete;
    BodyDigest& operator=(const BodyDigest&) = delete;
    // A task that has claimed the body reads it: the save waits for it
    // before the body goes away.
    ~BodyDigest() {
        // Either this takes the claim, and the task will never read the body, or the task already
        // has it and must be waited for. After get() the claim is null and there is nothing to do.
        if (claim_ && claim_->exchange(true)) (void)pending_.wait();
    }
    // The first call settles who hashes and stores the value; later calls return the stored one.
    // The reference is valid as long as this object lives.
    const std::string& get() {
        if (!claim_) return value_;
        if (!claim_->exchange(true)) {
            value_ = core::sha256_hex(body_);
        } else {
            auto done = pending_.wait();
            // If the task ended without a value, the body is hashed here, so callers get a digest
            // and need no error path.
            value_ = done && *done ? std::move(**done) : core::sha256_hex(body_);
        }
        // A null claim marks the value as final, both for the next call and for the destructor.
        claim_.reset();
        pending_ = {};
        return value_;
    }

private:
    // A body of exactly 65,536 bytes already goes to the pool; one byte less is hashed by the
    // caller.
    static constexpr std::size_t kBackgroundDigestBytes = 64 * 1024;
    std::string_view body_;
    std::shared_ptr<std::atomic<bool>> claim_;
    core::TaskHandle<std::optional<std::string>> pending_;
    std::string value_;
};

// The outcome is handed out only once the commit has succeeded, so a caller is not told of a save
// that was not stored.
Result commit_or(db::WriteTxn& txn, std::string_view prefix, Outcome outcome) {
    if (auto done = txn.commit(); !done) return fail(prefix, done.error());
    return outcome;
}

// The document moved on since the writer's base: the body is kept as a
// candidate (or the one of the same base and body is named again).
Result stale_path(db::WriteTxn& txn, const DocumentSaveRequest& r, const std::string& principal,
                  BodyDigest& digest, int64_t actual_revision, const DocumentSaveHooks& hooks) {
    db::Connection& c = txn.conn();
    // This path needs the digest straight away for the lookup below, so it may wait here for the
    // hashing.
    const std::string& payload_sha256 = digest.get();
    // Ties this request id to a candidate. commit_save reads the stored alias on a retry and
    // answers from it without coming back here.
    const StaleSaveAlias alias{r.data_space_id, r.workspace_id, principal, r.request_id, payload_sha256,
                               r.expected_workspace_revision};
    auto existing =
        find_candidate_of_base(c, r.data_space_id, r.workspace_id, r.document_id, r.expected_revision, payload_sha256);
    if (!existing) return fail("复核工作台保存幂等键失败:", existing.error());
    // The same body on the same base was kept before under another request id; it is named again
    // and takes no further room in the limits.
    if (*existing) {
        const WorkbenchDocumentConflictCandidateView& found = **existing;
        // The lookup went by digest, so the principal and the full body are still compared before
        // the stored candidate is given out as this request's own.
        if (found.principal_id != principal || found.base_revision != r.expected_revision || found.proposed_body != r.body)
            return Outcome::of(Kind::IdempotencyConflict);
        QM_TRY(persist_stale_save_alias(c, alias, found));
        // Reports the revision stored with the candidate, not the current one: if it was kept when
        // the document stood at 5 and the document is now at 7, the answer says 5.
        return commit_or(txn, "提交工作台保存幂等重试失败:",
                         Outcome::stale(r.expected_revision, found.actual_revision, std::move(**existing)));
    }

    // Measures what waits for a decision on this document. The cast to BLOB makes length() count
    // bytes instead of characters, as the limit does, and COALESCE turns the NULL sum of no rows
    // into 0.
    auto capacity = [&]() -> db::DbResult<std::pair<int64_t, int64_t>> {
        auto s = QM_TRY(c.query(
            "SELECT count(*), COALESCE(sum(length(CAST(proposed_body AS BLOB))), 0) FROM "
            "workbench_document_conflict_candidates c WHERE c.data_space_id = ? AND c.workspace_id = ? AND "
            "c.document_id = ? AND c.status = 'pending' AND NOT EXISTS (SELECT 1 FROM "
            "workbench_document_conflict_resolutions r WHERE r.conflict_candidate_id = c.id)",
            r.data_space_id, r.workspace_id, r.document_id));
        // An aggregate without GROUP BY returns one row even when nothing matches, so a row is
        // required here and not treated as optional.
        QM_TRY(s.step_row());
        return std::pair{QM_TRY(s.get<int64_t>(0)), QM_TRY(s.get<int64_t>(1))};
    };
    auto pending = capacity();
    if (!pending) return fail("复核工作台冲突候选容量失败:", pending.error());
    // Must come before the cast below, which would turn a larger size into a wrong number.
    if (r.body.size() > static_cast<size_t>(std::numeric_limits<int64_t>::max()))
        return std::unexpected(std::string("工作台正文大小超出平台范围"));
    const int64_t body_bytes = static_cast<int64_t>(r.body.size());
    // Adds without signed overflow, which is undefined: a sum that would not fit becomes the
    // largest value and so fails the limit.
    const int64_t total = pending->second > std::numeric_limits<int64_t>::max() - body_bytes
                              ? std::numeric_limits<int64_t>::max()
                              : pending->second + body_bytes;
    // The new body is counted in both tests: with 31 waiting it becomes the 32nd and passes, with
    // 32 waiting it is refused. A total of exactly 41,943,040 bytes passes.
    if (pending->first > kMaxPendingCandidates - 1 || total > kMaxPendingCandidateBytes)
        return Outcome::of(Kind::ConflictCandidateLimitRejected);

    // Built by hand to mirror the row inserted below, so the answer needs no second read; a column
    // added to one belongs in the other too.
    WorkbenchDocumentConflictCandidateView candidate;
    candidate.id = core::new_uuid_v4();
    candidate.workspace_id = std::string(r.workspace_id);
    candidate.document_id = std::string(r.document_id);
    candidate.principal_id = principal;
    candidate.request_id = std::string(r.request_id);
    candidate.base_revision = r.expected_revision;
    candidate.actual_revision = actual_revision;
    candidate.created_at = core::now_rfc3339();
    candidate.status = "pending";
    auto inserted = c.execute(
        "INSERT INTO workbench_document_conflict_candidates (id, data_space_id, workspace_id, document_id, "
        "principal_id, request_id, payload_sha256, base_revision, actual_revision, proposed_body, created_at, status) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending')",
        candidate.id, r.data_space_id, r.workspace_id, r.document_id, principal, r.request_id, payload_sha256,
        r.expected_revision, actual_revision, r.body, candidate.created_at);
    if (!inserted) return fail("持久化工作台保存冲突候选失败:", inserted.error());
    // Runs between the candidate and its alias with the transaction still open, so neither is
    // committed at this point.
    if (hooks.after_candidate_insert) hooks.after_candidate_insert();
    QM_TRY(persist_stale_save_alias(c, alias, candidate));
    // The insert took the body from the request; the view gets its own copy only after both writes
    // have succeeded.
    candidate.proposed_body = std::string(r.body);
    return commit_or(txn, "提交工作台保存冲突候选失败:",
                     Outcome::stale(r.expected_revision, actual_revision, std::move(candidate)));
}

Result save_path(db::WriteTxn& txn, const DocumentSaveRequest& r, const std::string& principal,
                 BodyDigest& digest, const DocumentSaveHooks& hooks) {
    db::Connection& c = txn.conn();
    // Writes the version before the digest is asked for, which leaves a background hash more time
    // to finish.
    auto saved = save_workbench_document_body(c, r.data_space_id, r.document_id, r.expected_revision, r.body, principal,
                                              r.source_run_id, r.source_session_id);
    if (!saved) {
        // Errors that mean a refusal become outcomes. The revision was compared earlier in this
        // same transaction, so a conflict reported at this point counts as a lost scope and not as
        // a stale save.
        switch (saved.error().kind) {
            case WorkbenchRepositoryError::Kind::NotFound:
            case WorkbenchRepositoryError::Kind::CrossDataSpace:
            case WorkbenchRepositoryError::Kind::RevisionConflict: return Outcome::of(Kind::ScopeRejected);
            case WorkbenchRepositoryError::Kind::Archived: return Outcome::of(Kind::DocumentArchivedRejected);
            // The remaining kinds are failures of the repository, not answers to the writer, and
            // go back as error text.
            default: return std::unexpected(saved.error().text());
        }
    }
    if (hooks.after_version_insert) hooks.after_version_insert();
    const int64_t version = *saved;
    // Computed, not read back: a save on base revision 3 yields 4. It holds as long as saving a
    // body raises the revision by exactly one.
    const int64_t revision = r.expected_revision + 1;
    // On a first-time save this is where the digest is first needed, so the time spent on the
    // checks and the version insert overlaps with hashing a large body.
    const std::string& payload_sha256 = digest.get();

    QM_TRY(record_edited_overview_version(c, r.data_space_id, r.workspace_id, r.document_id, version, payload_sha256));

    // The answer to a later retry, written in the transaction of the version itself: if one is
    // stored without the other, a retry either writes a second version or reports one that does
    // not exist.
    auto ledger = c.execute(
        "INSERT INTO workbench_document_save_operations (id, data_space_id, workspace_id, document_id, principal_id, "
        "request_id, payload_sha256, base_workspace_revision, base_document_revision, saved_version, saved_revision, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        core::new_uuid_v4(), r.data_space_id, r.workspace_id, r.document_id, principal, r.request_id, payload_sha256,
        r.expected_workspace_revision, r.expected_revision, version, revision, core::now_rfc3339());
    if (!ledger) return fail("持久化工作台成功保存幂等结果失败:", ledger.error());

    // Called before the commit and given the new revision, so what it changes is stored together
    // with the version or not at all.
    QM_TRY(supersede_open_candidates(c, r.data_space_id, r.workspace_id, r.document_id, principal,
                                     r.expected_workspace_revision, revision));
    return commit_or(txn, "提交保存失败:", Outcome::saved(version, revision));
}

// The order of the checks decides the answer: form and size first without a database, then earlier
// answers to this request id, then the workspace, the document's archive state and finally its
// revision. Returning before commit_or leaves the transaction uncommitted.
Result commit_save(db::Pool& pool, const DocumentSaveRequest& r, const DocumentSaveHooks& hooks) {
    // A malformed id is an error of the caller and comes back as text, unlike the refusals below,
    // which are outcomes.
    QM_TRY(parse_uuid_field(r.data_space_id, "data_space_id"));
    QM_TRY(parse_uuid_field(r.workspace_id, "workspace_id"));
    QM_TRY(parse_uuid_field(r.document_id, "document_id"));
    if (r.expected_workspace_revision < 1 || r.expected_revision < 1 || !is_well_formed_request_id(r.request_id))
        return Outcome::of(Kind::ScopeRejected);
    // Tested before the digest is created, so an oversized body is never hashed.
    if (static_cast<int64_t>(r.body.size()) > kMaxDocumentBodyBytes) return Outcome::of(Kind::BodyTooLargeRejected);
    // Created before the transaction so that hashing can start early. It is also destroyed after
    // it, so a wait in the destructor does not hold the transaction object alive.
    BodyDigest digest(r.body);

    // One transaction spans the checks and the writes, so the revision compared below is the one
    // the save builds on.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return fail("开启事务失败:", txn.error());
    db::Connection& c = txn->conn();
    // The principal is taken from the data space, not from the request, and is compared with the
    // stored one on each replay.
    const std::string principal = QM_TRY(resolve_single_principal(c, r.data_space_id));

    // A request answered before gets that answer again, whatever happened
    // to the workspace and the document since.
    struct SavedRow {
        std::string principal_id, payload_sha256;
        int64_t base_workspace_revision = 0, base_document_revision = 0, saved_version = 0, saved_revision = 0;
    };
    // Tells a failed read (outer result) from a request id not seen before (inner nullopt); the
    // second lets the save go on.
    auto read_saved = [&]() -> db::DbResult<std::optional<SavedRow>> {
        auto s = QM_TRY(c.query(
            "SELECT principal_id, payload_sha256, base_workspace_revision, base_document_revision, saved_version, "
            "saved_revision FROM workbench_document_save_operations WHERE data_space_id = ? AND workspace_id = ? AND "
            "document_id = ? AND request_id = ?",
            r.data_space_id, r.workspace_id, r.document_id, r.request_id));
        if (!QM_TRY(s.step())) return std::nullopt;
        SavedRow row;
        row.principal_id = QM_TRY(s.get<std::string>(0));
        row.payload_sha256 = QM_TRY(s.get<std::string>(1));
        row.base_workspace_revision = QM_TRY(s.get<int64_t>(2));
        row.base_document_revision = QM_TRY(s.get<int64_t>(3));
        row.saved_version = QM_TRY(s.get<int64_t>(4));
        row.saved_revision = QM_TRY(s.get<int64_t>(5));
        return row;
    };
    auto saved = read_saved();
    if (!saved) return fail("复核工作台成功保存幂等键失败:", saved.error());
    if (*saved) {
        const SavedRow& row = **saved;
        // A request id stands for one exact request. If "r1" stored one body and comes again with
        // another body or another base, it is a conflict and not a second save. The digest comes
        // after the principal, so a mismatch there needs no wait for hashing.
        if (row.principal_id != principal || row.payload_sha256 != digest.get() ||
            row.base_workspace_revision != r.expected_workspace_revision ||
            row.base_document_revision != r.expected_revision)
            return Outcome::of(Kind::IdempotencyConflict);
        // Answers with the stored numbers even if later saves have moved the document on. The
        // outcome is Saved, so the steps that follow a commit run for a replay too and must bear
        // repetition.
        return commit_or(*txn, "提交工作台成功保存幂等重试失败:", Outcome::saved(row.saved_version, row.saved_revision));
    }

    struct AliasRow {
        std::string principal_id, payload_sha256, conflict_candidate_id;
        int64_t base_workspace_revision = 0, base_document_revision = 0;
    };
    // The same lookup for requests that ended as a stale conflict; their answer is a candidate, so
    // the row stores the candidate's id instead of a version.
    auto read_alias = [&]() -> db::DbResult<std::optional<AliasRow>> {
        auto s = QM_TRY(c.query(
            "SELECT principal_id, payload_sha256, base_workspace_revision, base_document_revision, "
            "conflict_candidate_id FROM workbench_document_stale_save_operations WHERE data_space_id = ? AND "
            "workspace_id = ? AND document_id = ? AND request_id = ?",
            r.data_space_id, r.workspace_id, r.document_id, r.request_id));
        if (!QM_TRY(s.step())) return std::nullopt;
        AliasRow row;
        row.principal_id = QM_TRY(s.get<std::string>(0));
        row.payload_sha256 = QM_TRY(s.get<std::string>(1));
        row.base_workspace_revision = QM_TRY(s.get<int64_t>(2));
        row.base_document_revision = QM_TRY(s.get<int64_t>(3));
        row.conflict_candidate_id = QM_TRY(s.get<std::string>(4));
        return row;
    };
    auto alias = read_alias();
    if (!alias) return fail("复核工作台 stale 保存结果别名失败:", alias.error());
    if (*alias) {
        const AliasRow& row = **alias;
        // The same identity rule as for stored saves: principal, body and both bases have to
        // match.
        if (row.principal_id != principal || row.payload_sha256 != digest.get() ||
            row.base_workspace_revision != r.expected_workspace_revision ||
            row.base_document_revision != r.expected_revision)
            return Outcome::of(Kind::IdempotencyConflict);
        auto candidate = read_candidate(c, r.data_space_id, r.workspace_id, r.document_id, row.conflict_candidate_id);
        if (!candidate) return fail("重放工作台 stale 保存候选失败:", candidate.error());
        // The alias promises a candidate. Without one the earlier answer cannot be repeated, and
        // the call fails instead of saving the body as if it were new.
        if (!*candidate) return std::unexpected(std::string("工作台 stale 保存结果缺失候选,数据库 fail-closed"));
        // The alias already matched the request, so a difference here means that the stored alias
        // and candidate contradict each other; that is an error, not an outcome for the writer.
        if ((*candidate)->principal_id != principal || (*candidate)->base_revision != r.expected_revision ||
            (*candidate)->proposed_body != r.body)
            return std::unexpected(std::string("工作台 stale 保存结果指纹损坏,数据库 fail-closed"));
        // Copied out first, so the value does not depend on when the candidate is moved within the
        // call below.
        const int64_t actual = (*candidate)->actual_revision;
        return commit_or(*txn, "提交工作台 stale 保存结果重放失败:",
                         Outcome::stale(r.expected_revision, actual, std::move(**candidate)));
    }

    // Comes after the replays on purpose: a retry of a finished save is still answered when the
    // workspace has since been archived or changed.
    if (auto refused = QM_TRY(fence_workspace_for_write(c, r.data_space_id, r.workspace_id, r.expected_workspace_revision,
                                                        "获取工作台写栅栏失败:", "复核工作台写入边界失败:"))) {
        if (refused->kind == WorkspaceFenceRefusal::Kind::WorkspaceArchived)
            return Outcome::of(Kind::WorkspaceArchivedRejected);
        // Carries the workspace's actual revision along, so the writer can see how far its own
        // number was behind.
        if (refused->kind == WorkspaceFenceRefusal::Kind::WorkspaceRevisionConflict)
            return Outcome::workspace_revision_conflict(r.expected_workspace_revision, refused->actual_revision);
        return Outcome::of(Kind::ScopeRejected);
    }

    auto document = read_document_boundary(c, r.data_space_id, r.document_id);
    if (!document) return fail("复核工作台文稿边界失败:", document.error());
    // A document of another workspace is answered like a missing one, which does not reveal that
    // it exists.
    if (!*document || (*document)->workspace_id != r.workspace_id) return Outcome::of(Kind::ScopeRejected);
    // Checked before the revision, so a stale save to an archived document is refused and leaves
    // no candidate.
    if ((*document)->archived_at) return Outcome::of(Kind::DocumentArchivedRejected);
    // Any difference counts, a higher expected revision as well as a lower one.
    if ((*document)->revision != r.expected_revision)
        return stale_path(*txn, r, principal, digest, (*document)->revision, hooks);
    return save_path(*txn, r, principal, digest, hooks);
}

}  // namespace

namespace saves_internal {

void notify_overview_report_saved(db::Pool& pool, commands::EventHub* app, std::string_view data_space_id,
                                  std::string_view workspace_id, std::string_view document_id) {
    // Uses a connection of its own, since the saving transaction is over. No row means that the
    // document is not the head of an overview report, and nothing is sent.
    auto read = [&]() -> db::DbResult<std::optional<std::string>> {
        auto conn = QM_TRY(pool.acquire());
        auto s = QM_TRY(conn->query(
            "SELECT case_file_id FROM case_overview_report_heads WHERE data_space_id = ? AND workspace_id = ? AND "
            "document_id = ?",
            data_space_id, workspace_id, document_id));
        if (!QM_TRY(s.step())) return std::nullopt;
        return QM_TRY(s.get<std::string>(0));
    };
    auto case_id = read();
    // The save is already committed, so a failed lookup is logged and not passed on.
    if (!case_id) {
        base::append_diagnostic_log_line("[artifact-save] notify skipped reason=overview_case_lookup");
        return;
    }
    if (*case_id && app != nullptr)
        workbench_events::emit_event(*app, workbench_events::CaseOverviewChangedEvent{std::move(**case_id)});
}

}  // namespace saves_internal

namespace {

// A case shared with the LAN team hears of the save in its event log; the
// save itself is committed and stays whatever the log answers.
void announce_saved_document_to_team(db::Pool& pool, const DocumentSaveRequest& r,
                                     const std::optional<std::string>& case_id) {
    if (!case_id) return;
    // The kind column may be NULL and is read as an optional; the title must be present. The outer
    // optional is empty when the document is not found.
    auto read = [&]() -> db::DbResult<std::optional<std::pair<std::optional<std::string>, std::string>>> {
        auto conn = QM_TRY(pool.acquire());
        auto stmt = QM_TRY(conn->query(
            "SELECT kind, title FROM workbench_documents WHERE data_space_id = ? AND id = ?",
            std::string(r.data_space_id), std::string(r.document_id)));
        if (!QM_TRY(stmt.step())) return std::nullopt;
        return std::pair{QM_TRY(stmt.get<std::optional<std::string>>(0)), QM_TRY(stmt.get<std::string>(1))};
    };
    auto doc = read();
    // A failed read and a missing document both end the announcement quietly.
    if (!doc || !*doc) return;
    // Binds references into doc, so the string_view made of the kind below stays valid during the
    // call.
    const auto& [kind, title] = **doc;
    diligence::append_team_event(
        pool, diligence::saved_document_team_event(*case_id, kind ? std::optional<std::string_view>(*kind) : std::nullopt,
                                                   title));
}

// Created on first use, which C++ makes thread-safe, so installing a listener during static
// initialisation works too.
std::mutex& saved_listener_mu() {
    static std::mutex m;
    return m;
}
// Returns a reference to the shared slot; read or replace it only with saved_listener_mu() held.
std::shared_ptr<const SavedDocumentListener>& saved_listener() {
    static std::shared_ptr<const SavedDocumentListener> listener;
    return listener;
}

}  // namespace

void install_saved_document_listener(SavedDocumentListener listener) {
    std::lock_guard lock(saved_listener_mu());
    // An empty listener clears the slot. A call already under way keeps its own shared_ptr, so the
    // replaced listener is not destroyed while it runs.
    saved_listener() = listener ? std::make_shared<const SavedDocumentListener>(std::move(listener)) : nullptr;
}

Result commit_workbench_document_save(db::Pool& pool, const DocumentSaveRequest& r, const DocumentSaveHooks& hooks) {
    auto outcome = commit_save(pool, r, hooks);
    // Conflicts, refusals and errors go back unannounced; the listener hears of stored versions
    // alone.
    if (!outcome || outcome->kind != Kind::Saved) return outcome;
    std::shared_ptr<const SavedDocumentListener> listener;
    {
        // The pointer is copied under the lock and called after its release, so a slow listener
        // blocks nobody and one that installs another listener does not deadlock.
        std::lock_guard lock(saved_listener_mu());
        listener = saved_listener();
    }
    // Runs on the saving thread after the commit, so the document it looks up already has the new
    // version. The ids are passed from the request, whose text the caller owns.
    if (listener) (*listener)(r.data_space_id, r.document_id);
    return outcome;
}

// The save with all its notices. From the first notice on the version is committed, so failures
// are logged or ignored and the outcome goes back unchanged.
Result save_artifact_document_version(db::Pool& pool, commands::EventHub* app, const DocumentSaveRequest& r,
                                     const DocumentSaveHooks& hooks) {
    auto outcome = commit_workbench_document_save(pool, r, hooks);
    if (!outcome || outcome->kind != Kind::Saved) return outcome;

    notify_overview_report_saved(pool, app, r.data_space_id, r.workspace_id, r.document_id);
    if (auto case_id = load_workspace_case_id(pool, r.data_space_id, r.workspace_id); case_id) {
        // Must come before the event below, which moves the case id away. A workspace without a
        // case skips the team's log but still sends its own event.
        announce_saved_document_to_team(pool, r, *case_id);
        workbench_events::emit_workbench_event(app, std::move(*case_id), std::string(r.workspace_id), "artifacts");
    } else {
        base::append_diagnostic_log_line("[artifact-save] notify skipped reason=workspace_case_lookup");
    }
    // Tried even when the case lookup above failed, because it depends on the data space alone.
    if (auto learned = assistant_style_profile::trigger_style_learning(
            pool, r.data_space_id, assistant_style_profile::StyleLearningTrigger::saved_documents);
        !learned)
        base::append_diagnostic_log_line("[assistant-style] 文稿保存后的学习触发静默跳过: " + learned.error());
    return outcome;
}

}  // namespace qm::workbench
