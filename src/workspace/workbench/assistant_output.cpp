/*
 * Saves the one assistant answer of an ended agent run as a workbench document, under an id taken
 * from the request. The save runs in one transaction: workspace checks, then session and run
 * checks, then reading the answer, and only then the lookup or creation of the document. A
 * repeated request finds the stored document and gets the same result back, provided nothing in it
 * has changed. Change event and style learning follow the commit, and only on a first save. Errors
 * travel as strings, either a fixed code for a refusal or a prefix joined to the database text.
 */
#include "workspace/workbench/assistant_output.h"

#include "workspace/assistant_style_profile/learning_trigger.h"
#include "foundation/base/diagnostic_log.h"
#include "law/citation_authorization/citation_links.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "workspace/workbench/artifact_versions.h"
#include "workspace/workbench/document_lifecycle.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/records.h"
#include "workspace/workbench/save_outcomes.h"
#include "workspace/workbench/saves_internal.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::workbench {

namespace {

using Result = std::expected<SaveWorkbenchAssistantOutputResult, std::string>;
using namespace saves_internal;

// Counted in Unicode scalars, not bytes, so a Chinese title may fill 80 characters at about 240
// bytes of UTF-8.
constexpr size_t kMaxTitleChars = 80;
constexpr std::string_view kScopeRejected = "workbench_assistant_output_scope_rejected";
constexpr std::string_view kWorkspaceStale = "workbench_assistant_output_workspace_stale_or_rejected";
constexpr std::string_view kRunNotTerminal = "workbench_assistant_output_run_not_terminal_or_rejected";
constexpr std::string_view kMessageAmbiguous = "workbench_assistant_output_message_ambiguous_or_missing";
constexpr std::string_view kEmpty = "workbench_assistant_output_empty_rejected";
constexpr std::string_view kTooLarge = "workbench_assistant_output_too_large_rejected";
constexpr std::string_view kIdempotencyConflict = "workbench_assistant_output_idempotency_conflict";

// A refusal carries the bare code with nothing appended, so a caller can compare the whole string.
// Database failures go through fail instead, whose text varies.
std::unexpected<std::string> refuse(std::string_view code) { return std::unexpected(std::string(code)); }
std::unexpected<std::string> fail(std::string_view prefix, const db::DbError& e) {
    return std::unexpected(std::string(prefix) + e.text());
}

// Covers the C0 range, DEL and the C1 range. Tab and carriage return fall in it too, so neither
// can end up inside a title.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The document the request id names, with its version 1.
struct DocumentWithVersionRow {
    std::string data_space_id, workspace_id, title;
    int64_t current_version = 0;
    std::string current_body;
    int64_t revision = 0;
    // Empty when the document has no version 1, because of the LEFT JOIN, or when the stored
    // column is null. Comparing an empty optional with a request value gives false, so missing
    // provenance counts as a mismatch in the replay check.
    std::optional<std::string> version_body, source_run_id, source_session_id;
};

// Looks the document up by id alone, without narrowing to the data space. An id already used in
// another space or workspace is therefore found here and ends as an idempotency conflict, not as
// an attempt to create a second row.
db::DbResult<std::optional<DocumentWithVersionRow>> read_document_with_version(db::Connection& c,
                                                                             std::string_view document_id) {
    auto s = QM_TRY(c.query(
        "SELECT d.data_space_id, d.workspace_id, d.title, d.current_version, d.current_body, d.revision, v.body, "
        "v.source_run_id, v.source_session_id FROM workbench_documents d LEFT JOIN workbench_document_versions v ON "
        "v.document_id = d.id AND v.version = 1 WHERE d.id = ?",
        document_id));
    // No row is a normal outcome, meaning the request is new; a database error is kept apart from
    // it.
    if (!QM_TRY(s.step())) return std::nullopt;
    DocumentWithVersionRow row;
    row.data_space_id = QM_TRY(s.get<std::string>(0));
    row.workspace_id = QM_TRY(s.get<std::string>(1));
    row.title = QM_TRY(s.get<std::string>(2));
    row.current_version = QM_TRY(s.get<int64_t>(3));
    row.current_body = QM_TRY(s.get<std::string>(4));
    row.revision = QM_TRY(s.get<int64_t>(5));
    row.version_body = QM_TRY(s.get<std::optional<std::string>>(6));
    row.source_run_id = QM_TRY(s.get<std::optional<std::string>>(7));
    row.source_session_id = QM_TRY(s.get<std::optional<std::string>>(8));
    return row;
}

// The fence, the workspace row and its scope shape; a standalone workspace
// counts only when it is the lawyer's own.
std::expected<void, std::string> check_workspace(db::Connection& c, std::string_view space,
                                                 const SaveWorkbenchAssistantOutputRequest& r) {
    // The fence comes before every other check and takes the revision the caller last saw. Any
    // result other than 1 means the workspace was not matched at that revision, and the save stops
    // before reading further.
    auto fenced = touch_workspace_fence(c, space, r.workspace_id, r.expected_workspace_revision);
    if (!fenced) return fail("获取 AI 文稿工作区写栅栏失败:", fenced.error());
    if (*fenced != 1) return refuse(kWorkspaceStale);
    auto row = read_workspace_scope_row(c, space, r.workspace_id);
    // A failed read, a missing row, an archived workspace and a differing revision all give the
    // same refusal, so the caller can't tell them apart.
    if (!row || !*row || (*row)->archived_at || (*row)->revision != r.expected_workspace_revision)
        return refuse(kScopeRejected);
    db::DbResult<int64_t> count = int64_t{0};
    // Each branch sets this before its count, so that the shared error check after the switch
    // reports the lookup that actually failed.
    std::string_view failure;
    switch (workspace_owner(**row)) {
        case WorkspaceOwner::Standalone: {
            failure = "复核 AI 文稿独立工作区唯一性失败:";
            // The lambda gives QM_TRY a function that returns a database error. check_workspace
            // itself returns strings, and the error must stay unconverted until fail adds the
            // prefix.
            count = [&]() -> db::DbResult<int64_t> {
                auto s = QM_TRY(c.query(
                    "SELECT count(*) FROM workbench_workspaces WHERE id = ? AND data_space_id = ? AND scope_kind = "
                    "'standalone' AND workspace_purpose = 'user' AND case_id IS NULL AND case_series_id IS NULL AND "
                    "archived_at IS NULL",
                    r.workspace_id, space));
                QM_TRY(s.step_row());
                return s.get<int64_t>(0);
            }();
            break;
        }
        case WorkspaceOwner::Case:
            failure = "复核 AI 文稿案件工作区唯一性失败:";
            // The dereference relies on workspace_owner answering Case only for a row whose
            // case_id is set; the series branch leans on it in the same way. A change to that
            // classification must keep this true.
            count = count_active_case_workspaces(c, space, *(*row)->case_id);
            break;
        case WorkspaceOwner::CaseSeries:
            failure = "复核 AI 文稿组工作区唯一性失败:";
            count = count_active_series_workspaces(c, space, *(*row)->case_series_id);
            break;
        case WorkspaceOwner::Invalid: return refuse(kScopeRejected);
    }
    if (!count) return fail(failure, count.error());
    // Exactly one is required. Zero means no workspace of that shape is active, and two would
    // leave it open which one owns the document.
    if (*count != 1) return refuse(kScopeRejected);
    return {};
}

// The session belongs to one live conversation of the workspace, and the
// run to the session; the run has ended and was the principal's.
std::expected<void, std::string> check_session_and_run(db::Connection& c, std::string_view space,
                                                       const SaveWorkbenchAssistantOutputRequest& r,
                                                       std::string_view principal) {
    // The count is 0 when the conversation is archived or lies in another workspace or data space,
    // and 2 when the session is linked to two live conversations. Both are refused. The space is
    // bound once as ?1 and used twice.
    auto bound = [&]() -> db::DbResult<int64_t> {
        auto s = QM_TRY(c.query(
            "SELECT count(*) FROM workbench_conversation_sessions cs JOIN workbench_conversations w ON w.id = "
            "cs.conversation_id AND w.data_space_id = ?1 AND w.workspace_id = ?2 AND w.archived_at IS NULL JOIN "
            "agent_sessions s ON s.id = cs.session_id AND s.data_space_id = ?1 WHERE cs.session_id = ?3",
            space, r.workspace_id, r.session_id));
        QM_TRY(s.step_row());
        return s.get<int64_t>(0);
    }();
    if (!bound) return fail("复核 AI 文稿 session 归属失败:", bound.error());
    if (*bound != 1) return refuse(kScopeRejected);

    auto run = [&]() -> db::DbResult<std::optional<std::pair<std::string, std::string>>> {
        // Matching the session as well as the id keeps a run from being paired with a session it
        // does not belong to; such a pair finds no row and is refused as a scope error.
        auto s = QM_TRY(c.query("SELECT state, principal_id FROM agent_runs WHERE id = ? AND data_space_id = ? AND "
                                "session_id = ?",
                                r.run_id, space, r.session_id));
        if (!QM_TRY(s.step())) return std::nullopt;
        return std::pair{QM_TRY(s.get<std::string>(0)), QM_TRY(s.get<std::string>(1))};
    }();
    if (!run) return fail("读取 AI 文稿来源 run 失败:", run.error());
    if (!*run) return refuse(kScopeRejected);
    const auto& [state, run_principal] = **run;
    // Failed and cancelled runs qualify as well, so an answer they left behind can still be saved.
    // Any other state is treated as still open, including one added later.
    const bool ended = state == "completed" || state == "failed" || state == "cancelled";
    if (!ended || run_principal != principal) return refuse(kRunNotTerminal);
    return {};
}

// The run's one assistant answer.
std::expected<std::string, std::string> read_answer(db::Connection& c, const SaveWorkbenchAssistantOutputRequest& r) {
    auto answers = [&]() -> db::DbResult<std::vector<std::string>> {
        // Messages carry a session and an epoch but no run id, so the epoch table ties them to the
        // run. LIMIT 2 is enough to tell one answer from several: a run with three assistant
        // messages yields two rows and is refused as ambiguous.
        auto s = QM_TRY(c.query(
            "SELECT m.content FROM agent_session_messages m JOIN agent_run_epochs e ON e.session_id = m.session_id AND "
            "e.run_epoch = m.run_epoch WHERE m.session_id = ? AND m.role = 'assistant' AND e.run_id = ? ORDER BY "
            "m.revision LIMIT 2",
            r.session_id, r.run_id));
        std::vector<std::string> out;
        while (QM_TRY(s.step())) out.push_back(QM_TRY(s.get<std::string>(0)));
        return out;
    }();
    if (!answers) return fail("读取 AI 最终答复失败:", answers.error());
    if (answers->size() != 1) return refuse(kMessageAmbiguous);
    std::string& answer = answers->front();
    if (core::is_blank(answer)) return refuse(kEmpty);
    // The limit is in bytes and applies to the answer as stored, before the citation link
    // definitions are split off.
    if (static_cast<int64_t>(answer.size()) > kMaxDocumentBodyBytes) return refuse(kTooLarge);
    // answer is a reference into the vector, so a plain return would copy the text; the move
    // avoids that for large bodies.
    return std::move(answer);
}

}  // namespace

core::Json SaveWorkbenchAssistantOutputResult::to_json() const {
    return core::Json{{"documentId", document_id}, {"title", title}, {"version", version}, {"revision", revision}};
}

// Takes the first line that is not blank, drops its leading # marks and trims again. For "\n##
// Lease review\nText" the empty first line is skipped and the title is "Lease review". A line
// holding only "###" does not pass the search on to the next line; it gives the fallback title.
std::string derive_assistant_output_title(std::string_view body) {
    size_t start = 0;
    while (start <= body.size()) {
        const size_t end = std::min(body.find('\n', start), body.size());
        std::string_view line = core::trim_unicode_whitespace(body.substr(start, end - start));
        // Advanced before the blank check so that continue always moves on. On the last line end
        // equals body.size(), start becomes one more than that, and the loop ends.
        start = end + 1;
        if (line.empty()) continue;
        while (!line.empty() && line.front() == '#') line.remove_prefix(1);
        line = core::trim_unicode_whitespace(line);
        std::string title;
        size_t chars = 0;
        for (const core::Utf8Step step : core::Utf8Scalars(line)) {
            // Control characters are dropped before the length test, so they use up none of the 80
            // places. Working by scalar also means the cut never splits a UTF-8 sequence.
            if (is_control(step.scalar)) continue;
            if (chars == kMaxTitleChars) break;
            core::append_utf8(title, step.scalar);
            ++chars;
        }
        return title.empty() ? std::string("AI 文稿") : title;
    }
    return "AI 文稿";
}

Result save_workbench_assistant_output(db::Pool& pool, commands::EventHub* app, std::string_view data_space_id,
                                       const SaveWorkbenchAssistantOutputRequest& r) {
    QM_TRY(parse_uuid_field(data_space_id, "data_space_id"));
    QM_TRY(parse_uuid_field(r.workspace_id, "workspace_id"));
    // The request id doubles as the document id, which is what makes a retry recognisable. The two
    // ids above are only validated and their parsed values dropped.
    const std::string document_id = QM_TRY(parse_uuid_field(r.request_id, "request_id"));
    // The message id must be the one built from the run id: run "r1" accepts only
    // "message:r1:assistant". It is not used to find the message, which read_answer looks up by
    // session and run.
    if (r.expected_workspace_revision < 1 || !is_well_formed_request_id(r.session_id) ||
        !is_well_formed_request_id(r.run_id) || r.message_id != "message:" + std::string(r.run_id) + ":assistant")
        return refuse(kScopeRejected);

    // The inner block ends the transaction's lifetime before the later steps go back to the pool.
    // Every early return inside it leaves without a commit.
    SaveWorkbenchAssistantOutputResult result;
    {
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return fail("开启 AI 文稿保存事务失败:", txn.error());
        db::Connection& c = txn->conn();
        const std::string principal = QM_TRY(resolve_single_principal(c, data_space_id));
        QM_TRY(check_workspace(c, data_space_id, r));
        QM_TRY(check_session_and_run(c, data_space_id, r, principal));
        const std::string answer = QM_TRY(read_answer(c, r));
        // The title is derived from this split body, not from the raw answer, and the replay check
        // puts the stored bodies through the same split so that like is compared with like.
        const std::string body = citation_authorization::split_citation_link_definitions(answer);
        result.document_id = document_id;
        result.title = derive_assistant_output_title(body);

        auto existing = read_document_with_version(c, document_id);
        if (!existing) return fail("复核 AI 文稿幂等结果失败:", existing.error());
        if (*existing) {
            const DocumentWithVersionRow& d = **existing;
            // Version 1 at revision 2 is the state a first save leaves behind. Any later edit, a
            // different title or body, or another source run or session breaks the match, and the
            // request is refused instead of overwriting the lawyer's changes.
            const bool untouched =
                d.data_space_id == data_space_id && d.workspace_id == r.workspace_id && d.title == result.title &&
                d.current_version == 1 && d.revision == 2 &&
                citation_authorization::split_citation_link_definitions(d.current_body) == body && d.version_body &&
                citation_authorization::split_citation_link_definitions(*d.version_body) == body &&
                d.source_run_id == r.run_id && d.source_session_id == r.session_id;
            if (!untouched) return refuse(kIdempotencyConflict);
            if (auto done = txn->commit(); !done) return fail("提交 AI 文稿幂等重放失败:", done.error());
            result.version = d.current_version;
            result.revision = d.revision;
            // A replay returns here, so it emits no second change event and triggers no second
            // round of learning.
            return result;
        }

        CreateWorkbenchDocumentInput create{std::string(data_space_id), std::string(r.workspace_id), result.title,
                                            principal};
        auto created = create_workbench_document_with_id(c, document_id, create);
        if (!created) return std::unexpected(created.error().text());
        SaveWorkbenchDocumentVersionInput save;
        save.data_space_id = std::string(data_space_id);
        save.document_id = document_id;
        // Counts on a newly created document standing at revision 1. Saving the version is then
        // expected to bring it to 2, the number reported below and demanded by the replay check,
        // so the three places must change together.
        save.expected_revision = 1;
        save.body = body;
        save.author_principal_id = principal;
        save.source_run_id = std::string(r.run_id);
        save.source_session_id = std::string(r.session_id);
        auto saved = save_workbench_document_version(c, save);
        if (!saved) return std::unexpected(saved.error().text());
        if (auto done = txn->commit(); !done) return fail("提交 AI 文稿保存失败:", done.error());
        result.version = saved->version;
        result.revision = 2;
    }

    // Runs after the commit, so whoever reacts to the event can already read the document. An
    // error returned from here does not undo the save.
    auto case_id = QM_TRY(load_workspace_case_id(pool, data_space_id, r.workspace_id));
    workbench_events::emit_workbench_event(app, std::move(case_id), std::string(r.workspace_id), "artifacts");
    // Learning is a side effect of a save that has already succeeded, so its failure is only
    // logged and the caller still gets the result.
    if (auto learned = assistant_style_profile::trigger_style_learning(
            pool, data_space_id, assistant_style_profile::StyleLearningTrigger::accepted_outputs);
        !learned)
        base::append_diagnostic_log_line("[assistant-style] AI 产出保存后的学习触发静默跳过: " + learned.error());
    return result;
}

}  // namespace qm::workbench
