/*
 * Reads a conversation's finished turns from the database and turns them into a research ledger.
 * collect_research_ledger checks the scope, opens one read transaction, feeds tool calls and then
 * answer citations into a collector, re-checks the law-library receipts, adds the framing and
 * assembles the sections. assemble_research_ledger hands that result to complete_research_ledger
 * for the second stage. check_ledger_drafts works on a ledger that already has its marks and
 * appends what it finds in the drafts. Errors travel as ready-made Chinese sentences in
 * std::expected, and a failed read ends the work instead of giving a partial ledger.
 */
#include "tools/legal_research/ledger_loader.h"

#include <algorithm>

#include "agent/agent_store/ask_user.h"
#include "foundation/core/utf8.h"
#include "tools/legal_research/ledger_framing.h"
#include "tools/legal_research/ledger_intake.h"
#include "tools/legal_research/ledger_marking.h"
#include "tools/legal_research/ledger_runs.h"
#include "tools/legal_research/ledger_scope.h"
#include "tools/legal_research/research_draft.h"
#include "tools/legal_research/start_message.h"

namespace qm::legal_research {

namespace {

// Ends the transaction on early returns: the destructor rolls back while open is set. It must be
// declared after the pooled connection, because locals are destroyed in reverse order and the
// rollback needs the connection still held.
struct ReadSnapshot {
    db::Connection& conn;
    bool open = false;
    explicit ReadSnapshot(db::Connection& c) : conn(c) {}
    ~ReadSnapshot() {
        if (open) (void)conn.execute("ROLLBACK");
    }
};

// Titles of the laws one answer cited, in citation order. A step that yields false marks the end
// of the rows, while a failed step is an error, so a broken read is never taken for a short list.
std::expected<std::vector<std::string>, std::string> law_citation_titles(db::Connection& conn, const std::string& run) {
    const auto fail = [](const db::DbError& e) { return std::unexpected("读取逐轮引用失败:" + e.text()); };
    auto st = conn.query(
        "SELECT source_title FROM agent_assistant_turn_citations WHERE run_id = ?1 AND citation_kind = 'law' "
        "ORDER BY ordinal",
        run);
    if (!st) return fail(st.error());
    std::vector<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        out.push_back(st->column_text(0));
    }
    return out;
}

// Looks across the sessions of the conversation: the earliest attached session with a user message
// wins, then the lowest run epoch and revision. nullopt means that nobody has written anything,
// which is not an error.
std::expected<std::optional<std::string>, std::string> first_user_message(db::Connection& conn,
                                                                          const std::string& conversation) {
    const auto fail = [](const db::DbError& e) { return std::unexpected("读取首条用户消息失败:" + e.text()); };
    auto st = conn.query(
        "SELECT m.content FROM workbench_conversation_sessions b JOIN agent_session_messages m "
        "ON m.session_id = b.session_id AND m.role = 'user' WHERE b.conversation_id = ?1 "
        "ORDER BY b.attach_order, m.run_epoch, m.revision LIMIT 1",
        conversation);
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(st->column_text(0));
}

std::expected<std::vector<std::string>, std::string> conversation_sessions(db::Connection& conn,
                                                                           const std::string& conversation) {
    const auto fail = [](const db::DbError& e) { return std::unexpected("读取对话会话失败:" + e.text()); };
    auto st = conn.query(
        "SELECT session_id FROM workbench_conversation_sessions WHERE conversation_id = ?1 ORDER BY attach_order",
        conversation);
    if (!st) return fail(st.error());
    std::vector<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        out.push_back(st->column_text(0));
    }
    return out;
}

}  // namespace

std::expected<ResearchLedger, std::string> collect_research_ledger(db::Pool& pool, std::string_view data_space_id,
                                                                   std::string_view session_id,
                                                                   const ResearchLedgerInputs& inputs) {
    if (auto scope = check_research_ledger_scope(pool, data_space_id); !scope) return std::unexpected(scope.error());
    auto pooled = pool.acquire();
    if (!pooled) return std::unexpected("读取检索结果失败:" + pooled.error().text());
    db::Connection& conn = pooled->get();
    ReadSnapshot snapshot(conn);
    // The reads below use several queries. Inside one transaction they see the same state of the
    // database, so a turn finishing meanwhile cannot show up in some of them and not in others.
    if (auto b = conn.execute("BEGIN"); !b) return std::unexpected("读取检索结果失败:" + b.error().text());
    // Set only after BEGIN succeeded, so the destructor does not roll back a transaction that
    // never started.
    snapshot.open = true;

    auto conversation = resolve_research_conversation(conn, data_space_id, session_id);
    if (!conversation) return std::unexpected(conversation.error());
    ResearchLedger ledger;
    ledger.scope.data_space_id = conversation->data_space_id;
    ledger.scope.workspace_id = conversation->workspace_id;
    ledger.scope.conversation_id = conversation->conversation_id;

    auto runs = list_completed_research_runs(conn, conversation->conversation_id, data_space_id);
    if (!runs) return std::unexpected(runs.error());
    ResearchCollector collector;
    std::vector<LedgerRunContext> contexts;
    std::vector<LedgerReceipt> law_db_receipts;
    for (std::size_t i = 0; i < runs->size(); ++i) {
        const auto& run = (*runs)[i];
        auto records = list_run_tool_receipts(conn, run.run_id);
        if (!records) return std::unexpected(records.error());
        // The receipts of the whole run are worked out before its calls are taken in, so each call
        // can be matched against them. The turn number comes from the run's place in the list.
        LedgerRunContext ctx{run.run_id, run.session_id, research_turn_ordinal(i), run_detail_receipts(*records)};
        ledger.scope.run_ids.push_back(run.run_id);
        ledger.scope.turns.push_back({ctx.turn, run.run_id, run.session_id});
        for (const auto& r : ctx.receipts)
            if (r.target_id.starts_with("lawdb:")) law_db_receipts.push_back(r);
        for (const auto& record : *records) {
            take_in_tool_call(collector, ctx, record);
            // A document written several times is listed once, at the place of its first writing.
            // check_ledger_drafts relies on this order when it picks the last five.
            if (auto target = written_draft_target(record))
                if (std::find(ledger.written_documents.begin(), ledger.written_documents.end(), *target) ==
                    ledger.written_documents.end())
                    ledger.written_documents.push_back(*target);
        }
        // The context is moved from here, so this has to stay the last step of the loop body.
        contexts.push_back(std::move(ctx));
    }
    // A second pass, run once the tool calls of every turn are in the collector. A citation in
    // turn 1 is therefore weighed against a collector that also holds what turn 3 fetched.
    for (const auto& ctx : contexts) {
        auto titles = law_citation_titles(conn, ctx.run_id);
        if (!titles) return std::unexpected(titles.error());
        take_in_answer_citations(collector, ctx, *titles);
    }

    LibraryRecheck recheck;
    if (!law_db_receipts.empty()) {
        // With no recheck function, every law-library target gets the same state, 2, so that the
        // receipts are still accounted for in the assembly.
        if (inputs.recheck) recheck = inputs.recheck(law_db_receipts);
        else
            for (const auto& r : law_db_receipts) recheck.states.emplace(r.target_id, 2);
    }

    auto first = first_user_message(conn, conversation->conversation_id);
    if (!first) return std::unexpected(first.error());
    auto& q = ledger.framing.question;
    q.from = "first_user_message";
    if (*first) {
        const std::string question = research_question_from_start_message(**first);
        // The length is measured before clipping and in Unicode scalars, not bytes: a question of
        // 1000 characters is whole, one of 1001 is clipped and flagged.
        q.truncated = core::count_scalars(question) > 1000;
        q.text = clip_chars(question, 1000);
    }
    auto sessions = conversation_sessions(conn, conversation->conversation_id);
    if (!sessions) return std::unexpected(sessions.error());
    std::vector<agent_store::AnsweredAskUserRequest> answered;
    // Sessions are visited in attach order, so the answered questions reach the framing in that
    // order too.
    for (const auto& s : *sessions) {
        auto list = agent_store::list_answered_ask_user_requests(conn, data_space_id, conversation->workspace_id, s);
        if (!list) return std::unexpected(list.error());
        for (auto& a : *list) answered.push_back(std::move(a));
    }
    framing_from_ask_user(answered, ledger.framing);

    assemble_research_ledger_sections(collector, recheck, ledger);
    ledger.generated_at = inputs.now ? inputs.now() : now_rfc3339_seconds();
    snapshot.open = false;
    if (auto e = conn.execute("COMMIT"); !e) return std::unexpected("结束检索结果只读查询失败:" + e.error().text());
    return ledger;
}

std::expected<ResearchLedger, std::string> assemble_research_ledger(db::Pool& pool, std::string_view data_space_id,
                                                                    std::string_view session_id,
                                                                    const ResearchLedgerInputs& inputs) {
    // The connection taken while collecting is back in the pool once this call returns, so the
    // second stage starts without one held here.
    auto collected = collect_research_ledger(pool, data_space_id, session_id, inputs);
    if (!collected) return std::unexpected(collected.error());
    return complete_research_ledger(pool, std::move(*collected));
}

std::expected<void, std::string> check_ledger_drafts(db::Connection& conn, ResearchLedger& ledger) {
    // The summary depends on the marks, so the ledger must carry them before this call. It is
    // stored even when there is no draft to check.
    const DraftMarkSummary summary = research_draft_summary(ledger);
    ledger.draft = summary;
    if (summary.mode == DraftMarkMode::None || ledger.written_documents.empty()) return {};
    const auto& docs = ledger.written_documents;
    // With seven written documents, from is 2 and indexes 2 to 6 are checked; with five or fewer
    // the loop starts at 0.
    const std::size_t from = docs.size() > 5 ? docs.size() - 5 : 0;
    // Findings are kept aside until the loop ends. Each draft is thus checked against the ledger
    // without the findings of the drafts before it, and a failed read adds no issues.
    std::vector<OpenIssue> findings;
    for (std::size_t i = from; i < docs.size(); ++i) {
        auto st = conn.query(
            "SELECT title, current_body FROM workbench_documents WHERE id = ?1 AND data_space_id = ?2 "
            "AND workspace_id = ?3 AND archived_at IS NULL",
            docs[i], ledger.scope.data_space_id, ledger.scope.workspace_id);
        if (!st) return std::unexpected("读取答复稿失败:" + st.error().text());
        auto row = st->step();
        if (!row) return std::unexpected("读取答复稿失败:" + row.error().text());
        // A document that is archived, gone or in another workspace gives no row and is passed
        // over without an error.
        if (!*row) continue;
        for (auto& f : check_research_draft(st->column_text(0), st->column_text(1), ledger,
                                            summary.mode == DraftMarkMode::Unconfirmed))
            findings.push_back(std::move(f));
    }
    for (auto& f : findings) ledger.open_issues.push_back(std::move(f));
    return {};
}

}  // namespace qm::legal_research
