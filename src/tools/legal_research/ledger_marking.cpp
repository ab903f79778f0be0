/*
 * Saves marks on the items of a collected ledger and returns that ledger with the conversation's
 * stored marks laid over it. Both write requests check their arguments, open an immediate
 * transaction, save, commit, and finish in complete_research_ledger, which reads the marks back
 * through the pool. The caller's collected ledger stays unmarked, because marks are applied only
 * to copies. A failure at any step returns its message as the error value.
 */
#include "tools/legal_research/ledger_marking.h"

#include "foundation/db/database.h"
#include "tools/legal_research/ledger_framing.h"
#include "tools/legal_research/ledger_loader.h"

namespace qm::legal_research {

namespace {

// Calling an empty std::function throws, so options.now is tested before use and the built-in
// clock fills in.
std::string now_text(const MarkWriteOptions& options) {
    if (options.now) return options.now();
    return now_rfc3339_seconds();
}

ResearchMarkScope mark_scope(const ResearchLedger& ledger) {
    return {ledger.scope.data_space_id, ledger.scope.workspace_id, ledger.scope.conversation_id};
}

std::string save_failure(const db::DbError& e) { return "保存律师标记失败:" + e.text(); }

}  // namespace

// Takes the ledger by value, so the marks land on this function's own copy. The draft check comes
// after the marks are applied because it is given the merged ledger, and its failure fails the
// whole call.
std::expected<ResearchLedger, std::string> complete_research_ledger(db::Pool& pool, ResearchLedger collected) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("读取律师标记失败:" + conn.error().text());
    auto marks = load_research_marks(conn->get(), collected.scope.data_space_id, collected.scope.conversation_id);
    if (!marks) return std::unexpected(marks.error());
    apply_research_marks(collected, *marks);
    if (auto drafts = check_ledger_drafts(conn->get(), collected); !drafts) return std::unexpected(drafts.error());
    return collected;
}

// The checks run in a fixed order: state, note, key form, presence in the ledger, then the
// full-text rule. The first one to fail decides the message.
std::expected<ResearchLedger, std::string> set_research_mark(db::Pool& pool, const ResearchLedger& collected,
                                                             std::string_view item_key, std::string_view state_text,
                                                             const std::optional<std::string>& note,
                                                             const MarkWriteOptions& options) {
    const auto state = parse_research_mark_state(state_text);
    if (!state) return std::unexpected(std::string("标记只能是采用、排除、待核，或清除标记"));
    std::string clean_note;
    // Clearing a mark skips the note check, so an overlong note cannot block it, and clean_note
    // stays empty.
    if (*state != MarkState::Unmarked) {
        auto checked = validate_research_mark_note(note);
        if (!checked) return std::unexpected(checked.error());
        clean_note = std::move(*checked);
    }
    const auto key = normalize_research_item_key(item_key);
    if (!key) return std::unexpected(std::string("条目键不合法"));
    const auto item = find_research_item(collected, *key);
    if (!item) return std::unexpected(std::string("这一条不在本对话的检索结果里，请刷新检索结果后重试"));
    // Adoption needs both the full text and its digest, since the digest is saved with the mark.
    // Pending and excluded have no such need, so a search hit can still take either.
    if (*state == MarkState::Adopted && (item->retrieval != RetrievalLevel::FullText || !item->content_hash))
        return std::unexpected(std::string("还没有取回全文的依据不能采用，只能标待核或排除"));

    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected(save_failure(txn.error()));
    // The row is saved under item->item_key, not under the key the caller sent: in the tests a
    // request for lawdb:584 is stored as stat:584.
    auto saved = save_research_mark(txn->conn(), mark_scope(collected), item->item_key, *state, clean_note,
                                    item->content_hash, now_text(options));
    if (!saved) return std::unexpected(saved.error());
    if (options.after_save) options.after_save(1);
    if (auto done = txn->commit(); !done) return std::unexpected(save_failure(done.error()));
    return complete_research_ledger(pool, collected);
}

std::expected<AdoptLawGroupResult, std::string> adopt_research_law_group(db::Pool& pool,
                                                                         const ResearchLedger& collected,
                                                                         std::string_view law_key_text,
                                                                         const MarkWriteOptions& options) {
    const auto law_key = normalize_research_item_key(law_key_text);
    if (!law_key) return std::unexpected(std::string("法规键不合法"));

    auto begun = db::begin_immediate_transaction(pool);
    if (!begun) return std::unexpected(save_failure(begun.error()));
    // Held in an optional so that reset() can end the transaction before complete_research_ledger
    // asks the pool for a connection.
    std::optional<db::WriteTxn> txn(std::move(*begun));
    // Marks are read inside the write transaction, so the decisions see the
    // latest committed marks of any other request.
    auto marks = load_research_marks(txn->conn(), collected.scope.data_space_id, collected.scope.conversation_id);
    if (!marks) return std::unexpected(marks.error());
    ResearchLedger shown = collected;
    apply_research_marks(shown, *marks);

    AdoptLawGroupResult result;
    // These pointers refer to rows inside shown.statutes, so shown must stay alive and its vector
    // must not grow until the save loop is done.
    std::vector<const StatuteRow*> to_adopt;
    // Tells a law that is absent from the ledger apart from one whose articles were all passed
    // over, as each has its own message.
    bool any = false;
    for (const StatuteRow& row : shown.statutes) {
        if (row.identity.law_key != *law_key) continue;
        any = true;
        // Each case puts the row in one counter or in to_adopt. With two usable articles, one
        // excluded, one search hit and one repealed, two rows go to to_adopt and kept,
        // skipped_not_full_text and skipped_non_current are 1 each.
        switch (adopt_decision(row)) {
            case AdoptDecision::AlreadyAdopted: ++result.already_adopted; break;
            case AdoptDecision::Kept: ++result.kept; break;
            case AdoptDecision::SkippedNotFullText: ++result.skipped_not_full_text; break;
            case AdoptDecision::SkippedNonCurrent: ++result.skipped_non_current; break;
            case AdoptDecision::SkippedConflict: ++result.skipped_conflict; break;
            case AdoptDecision::SkippedStale: ++result.skipped_stale; break;
            case AdoptDecision::Adopt: to_adopt.push_back(&row); break;
        }
    }
    if (!any) return std::unexpected(std::string("这部法规不在本对话的检索结果里，请刷新检索结果后重试"));
    // Articles adopted earlier keep this from failing, so repeating a finished request succeeds
    // with adopted at 0. Kept rows do not count: a law whose only article is excluded ends here.
    if (to_adopt.empty() && result.already_adopted == 0)
        return std::unexpected(std::string(
            "这部法规下没有可以整组采用的条文：未取回全文、非现行、两处原话不同或原文已变的条文请逐条处理"));

    if (!to_adopt.empty()) {
        // Read once, so the whole group carries the same time even if the saves cross a second.
        const std::string at = now_text(options);
        const ResearchMarkScope scope = mark_scope(collected);
        std::size_t saved_count = 0;
        for (const StatuteRow* row : to_adopt) {
            auto saved = save_research_mark(txn->conn(), scope, row->host.item_key, MarkState::Adopted, "",
                                            row->text.content_hash, at);
            if (!saved) return std::unexpected(saved.error());
            if (options.after_save) options.after_save(++saved_count);
        }
        if (auto done = txn->commit(); !done) return std::unexpected(save_failure(done.error()));
        // Set only after the commit has succeeded, so the count never includes marks that were not
        // committed.
        result.adopted = static_cast<uint32_t>(to_adopt.size());
    }
    txn.reset();  // nothing new to adopt: the transaction wrote nothing
    auto finished = complete_research_ledger(pool, collected);
    if (!finished) return std::unexpected(finished.error());
    result.ledger = std::move(*finished);
    return result;
}

}  // namespace qm::legal_research
