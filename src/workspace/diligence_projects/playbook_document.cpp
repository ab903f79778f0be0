// Writing a confirmed rule into the project's playbook document.
#include "workspace/diligence_projects/playbook_document.h"

#include <fmt/format.h>

#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"
#include "case/diligence/diligence.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/saves.h"

namespace qm::diligence_projects {
namespace {

using Kind = workbench::SaveWorkbenchDocumentVersionOutcome::Kind;

// Turns a save outcome into the text that ends the caller's error message. The two revision
// conflicts also carry their numbers, so the reader can see how far the caller was behind. The
// switch has no default, which lets compiler switch warnings point at a newly added kind, and the
// final return still gives every path a string.
std::string outcome_rendering(const workbench::SaveWorkbenchDocumentVersionOutcome& o) {
    switch (o.kind) {
        case Kind::Saved: return "Saved";
        case Kind::StaleConflict:
            // Doubled braces are fmt escapes for literal ones: expected 3 and actual 5 render as
            // "StaleConflict { expected_revision: 3, actual_revision: 5 }".
            return fmt::format("StaleConflict {{ expected_revision: {}, actual_revision: {} }}", o.expected_revision,
                               o.actual_revision);
        case Kind::WorkspaceRevisionConflict:
            return fmt::format("WorkspaceRevisionConflict {{ expected_revision: {}, actual_revision: {} }}",
                               o.expected_revision, o.actual_revision);
        case Kind::WorkspaceArchivedRejected: return "WorkspaceArchivedRejected";
        case Kind::DocumentArchivedRejected: return "DocumentArchivedRejected";
        case Kind::BodyTooLargeRejected: return "BodyTooLargeRejected";
        case Kind::ConflictCandidateLimitRejected: return "ConflictCandidateLimitRejected";
        case Kind::IdempotencyConflict: return "IdempotencyConflict";
        case Kind::ScopeRejected: break;
    }
    return "ScopeRejected";
}

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

// Works in three separately committed steps: find or create the document, save the grown body as a
// version, pin that version on a conversation. A later failure does not undo an earlier step, so
// an error from the pin arrives with the new version already stored. A document left empty after
// the first step is found and filled by the next call.
std::expected<PlaybookAppend, std::string> append_playbook_entry(const db::V5Database& database,
                                                                 std::string_view space, std::string_view workspace,
                                                                 std::string_view rule,
                                                                 const std::optional<std::string>& reason,
                                                                 const PlaybookAppendHooks& hooks) {
    // Runs before the database is touched, so a refused rule leaves no empty playbook behind.
    if (auto refused = diligence::check_playbook_rule(rule, reason)) return fail(refused->text());
    // The first ten characters of an RFC 3339 time are its date: "2026-01-01T00:00:00Z" gives
    // "2026-01-01".
    const std::string entry = diligence::format_playbook_entry(rule, reason, core::now_rfc3339().substr(0, 10));

    std::string document_id, body;
    std::int64_t document_revision = 0;
    {
        // An immediate transaction takes SQLite's write lock before the lookup. Two first rules
        // arriving together therefore cannot both see no playbook and create one each.
        auto txn = db::begin_immediate_transaction(database.pool());
        if (!txn) return fail("开启团队做法写入事务失败:" + txn.error().text());
        auto& c = txn->conn();
        // Archived documents are skipped, so a workspace whose playbook was archived gets a new
        // one.
        auto st = c.query(
            "SELECT id, current_version, current_body, revision FROM workbench_documents WHERE data_space_id = ? AND "
            "workspace_id = ? AND kind = ? AND scenario = ? AND archived_at IS NULL",
            space, workspace, "diligence_playbook", "diligence");
        if (!st) return fail("读取团队做法文档失败:" + st.error().text());
        auto row = st->step();
        if (!row) return fail("读取团队做法文档失败:" + row.error().text());
        if (*row) {
            document_id = st->column_text(0);
            body = st->column_text(2);
            document_revision = st->column_int64(3);
        } else {
            if (!core::is_uuid(space)) return fail("DataSpace 身份损坏");
            if (!core::is_uuid(workspace)) return fail("工作台身份损坏");
            // The caller passes no principal, so the new document's owner is derived from the data
            // space. That needs exactly one candidate: the loop collects all ids, and zero or two
            // of them refuse the creation.
            auto principals =
                c.query("SELECT id FROM execution_principals WHERE data_space_id = ? ORDER BY created_at, id", space);
            if (!principals) return fail("读取执行主体失败:" + principals.error().text());
            std::vector<std::string> ids;
            while (true) {
                auto p = principals->step();
                if (!p) return fail("读取执行主体失败:" + p.error().text());
                if (!*p) break;
                ids.push_back(principals->column_text(0));
            }
            if (ids.size() != 1) return fail("当前 DataSpace principal 不唯一或缺失，拒绝创建团队做法");
            if (!core::is_uuid(ids.front())) return fail("执行主体身份损坏");
            auto created = workbench::create_workbench_document(
                c, {std::string(space), std::string(workspace), "团队做法", ids.front()});
            if (!created) return fail("创建团队做法文档失败:" + created.error().text());
            // The document is created without a kind, while the lookup above matches on kind and
            // scenario. Marking it in the same transaction is what lets the next call find it, and
            // the IS NULL condition keeps a document that already has a kind from being
            // relabelled.
            auto marked = c.execute(
                "UPDATE workbench_documents SET kind = ?, scenario = ? WHERE id = ? AND data_space_id = ? AND kind IS "
                "NULL",
                "diligence_playbook", "diligence", created->id, space);
            if (!marked) return fail("标记团队做法文档失败:" + marked.error().text());
            document_id = created->id;
            document_revision = created->revision;
        }
        // Trailing whitespace is dropped so that exactly one blank line separates entries; a body
        // of nothing but whitespace is replaced by the entry alone. The view points into body,
        // which is fine because the joined string is complete before it is assigned back.
        const std::string_view kept = core::trim_end_unicode_whitespace(body);
        body = core::trim_unicode_whitespace(body).empty() ? entry : std::string(kept) + "\n\n" + entry;
        // Counts Unicode scalars, not bytes, so one Chinese character counts as one. Exactly the
        // limit is accepted. Checking before the commit means an oversized first entry does not
        // leave a new document either.
        if (const auto n = core::count_scalars(body); n > diligence::kMaxPlaybookBodyChars)
            return fail(diligence::PlaybookRuleRejection{diligence::PlaybookRuleRejection::Kind::body_too_long, n}
                            .text());
        if (!txn->commit()) return fail("提交团队做法文档身份失败:commit failed");
    }
    if (hooks.after_document_commit) hooks.after_document_commit();

    std::int64_t workspace_revision = 0;
    {
        // The inner scope gives the connection back before the save below draws on the same pool.
        auto conn = database.acquire();
        if (!conn) return fail("读取工作台 revision 失败:" + conn.error().text());
        auto st = (*conn)->query(
            "SELECT revision FROM workbench_workspaces WHERE id = ? AND data_space_id = ? AND archived_at IS NULL",
            workspace, space);
        if (!st) return fail("读取工作台 revision 失败:" + st.error().text());
        auto row = st->step();
        if (!row) return fail("读取工作台 revision 失败:" + row.error().text());
        if (!*row) return fail("工作台不存在或已归档");
        workspace_revision = st->column_int64(0);
    }
    // A fresh id per call makes two appends of the same rule two requests, not a repeat of one.
    const std::string request_id = "playbook-append-" + core::new_uuid_v4();
    workbench::DocumentSaveRequest save;
    save.data_space_id = space;
    save.workspace_id = workspace;
    save.document_id = document_id;
    save.request_id = request_id;
    save.body = body;
    // The new body was built from the text read at document_revision. Handing over both expected
    // revisions lets the save report a conflict when either has moved since, instead of
    // overwriting the newer text.
    save.expected_workspace_revision = workspace_revision;
    save.expected_revision = document_revision;
    auto saved = workbench::commit_workbench_document_save(database.pool(), save);
    if (!saved) return fail(saved.error());
    // A save can come back without an error and still not have stored anything, so any kind other
    // than Saved must stop here, before the pin.
    if (saved->kind != Kind::Saved) return fail("写入团队做法失败:" + outcome_rendering(*saved));
    if (hooks.after_version_save) hooks.after_version_save();

    auto conn = database.acquire();
    if (!conn) return fail("更新团队做法钉版失败:" + conn.error().text());
    // The subquery picks one unarchived conversation by its latest active session, with the
    // conversation id breaking ties. With no such conversation it yields NULL, the update matches
    // no row, and the append still succeeds. The pinned number is the saved version, not the
    // document revision.
    auto pinned = (*conn)->execute(
        "UPDATE workbench_conversations SET playbook_document_id = ?, playbook_revision = ? WHERE id = (SELECT "
        "conversation.id FROM workbench_conversations conversation JOIN workbench_conversation_sessions binding ON "
        "binding.conversation_id = conversation.id JOIN agent_sessions session ON session.id = binding.session_id AND "
        "session.data_space_id = conversation.data_space_id AND session.state = 'active' WHERE "
        "conversation.data_space_id = ? AND conversation.workspace_id = ? AND conversation.archived_at IS NULL ORDER "
        "BY session.updated_at DESC, conversation.id LIMIT 1)",
        document_id, saved->version, space, workspace);
    if (!pinned) return fail("更新团队做法钉版失败:" + pinned.error().text());
    return PlaybookAppend{document_id, saved->version, saved->revision};
}

}  // namespace qm::diligence_projects
