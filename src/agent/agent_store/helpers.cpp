// Small pieces of the store that serve the turn-building code and the run
// supervisor: the resend mask of a history and the catalogue of the
// built-in agents.
#include <algorithm>
#include <stdexcept>

#include "agent/agent_store/builtin_agents.h"
#include "agent/agent_store/store_internal.h"
#include "agent/agent_store/turn_helpers.h"
#include "models/promptvault/promptvault.h"

namespace qm::agent_store {

// The mask is built in one forward pass over runs of neighbouring user items whose trimmed text is
// equal; true means the item is sent again. A run keeps its last item, and the run that closes the
// history loses that one too when the new message repeats it. With history "a", "a" and new
// message "a ", both entries become false.
std::vector<bool> resend_history_mask(const std::vector<HistoryItem>& history,
                                      std::optional<std::string_view> new_message) {
    std::vector<bool> keep(history.size(), true);
    // Stays empty when there is no new message, so the closing run then keeps its last item.
    std::optional<std::string_view> n;
    if (new_message) n = core::trim_unicode_whitespace(*new_message);
    std::size_t i = 0;
    while (i < history.size()) {
        if (history[i].role != "user") {
            ++i;
            continue;
        }
        const std::string_view t = core::trim_unicode_whitespace(history[i].content);
        std::size_t end = i;  // the last item of the run
        while (end + 1 < history.size() && history[end + 1].role == "user" &&
               core::trim_unicode_whitespace(history[end + 1].content) == t)
            ++end;
        // Stops before `end`, so the newest copy in the run survives: for i = 0 and end = 2,
        // entries 0 and 1 are cleared.
        for (std::size_t k = i; k < end; ++k) keep[k] = false;
        // The new message is compared with the closing run alone. An equal question that was
        // followed by another item stays, because it belongs to an exchange that already happened.
        if (end + 1 == history.size()) {
            if (n && *n == t) keep[end] = false;
            break;
        }
        i = end + 1;
    }
    return keep;
}

// --- built-in agents --------------------------------------------------------------------------

std::optional<std::string> fenced_prompt_block(std::string_view text) {
    // The search accepts the fence anywhere in the text and judges it by what follows: a line
    // break must come straight after it. Anything else, such as a space, moves the search past
    // that fence.
    constexpr std::string_view open = "```text";
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(open, from);
        if (at == std::string_view::npos) return std::nullopt;
        std::size_t start = at + open.size();
        if (text.substr(start, 2) == "\r\n") {
            start += 2;
        } else if (text.substr(start, 1) == "\n") {
            start += 1;
        } else {
            from = start;
            continue;
        }
        // The closing fence must stand at the start of a line below the opening one. An opening
        // without such a close ends the search with no result.
        const std::size_t close = text.find("\n```", start);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view block = text.substr(start, close - start);
        // The match begins at the "\n", so in CRLF text the "\r" before it would otherwise stay at
        // the end of the block.
        if (block.ends_with('\r')) block.remove_suffix(1);
        return std::string(block);
    }
}

namespace {

// The built-in prompts always carry their block; a missing one is a fault
// of the program itself, not of anything the user did.
std::string required_block(std::string_view prompt_id, const char* what) {
    auto block = fenced_prompt_block(promptvault::prompt_by_id(prompt_id));
    if (!block) throw std::logic_error(what);
    return std::move(*block);
}

}  // namespace

std::string execution_report_methodology_prompt() {
    return required_block("methodology/execution_report", "execution report methodology section B fenced prompt");
}

std::vector<BuiltinAgentDefinition> builtin_agent_catalog() {
    const std::vector<std::string> reporter_tools = {"list_case_docs", "read_case_doc", "find_in_document",
                                                     "write_case_overview_report"};
    std::vector<BuiltinAgentDefinition> catalog;
    catalog.push_back({"quillmark.case-overview-reporter.v1", reporter_tools, "case_overview_report",
                       "write_case_overview_report",
                       required_block("methodology/case_overview", "case overview methodology section B fenced prompt")});
    catalog.push_back({"quillmark.case-overview-criminal-reporter.v1", reporter_tools, "case_overview_report",
                       "write_case_overview_report",
                       required_block("methodology/criminal_overview",
                                      "criminal overview methodology section B fenced prompt")});
    // This entry and the next take the whole prompt text, so no fence is looked for and
    // `required_block` cannot throw for them.
    catalog.push_back({"quillmark.case-overview-projection-refill.v1",
                       {"submit_case_overview_projection"},
                       "case_overview_projection",
                       "submit_case_overview_projection",
                       std::string(promptvault::prompt_by_id("agent_runtime/projection_refill"))});
    catalog.push_back({"quillmark.diligence-checklist-matcher.v1",
                       {"propose_diligence_match"},
                       "diligence_match_candidates",
                       "propose_diligence_match",
                       std::string(promptvault::prompt_by_id("agent_runtime/diligence_matcher"))});
    return catalog;
}

std::optional<BuiltinAgentDefinition> find_builtin_agent(std::string_view id) {
    // The catalogue is built afresh on each call and lives until the loop ends, so the match can
    // be moved out. Ids are compared exactly, and a missing prompt block throws here even when
    // another agent is asked for.
    for (auto& agent : builtin_agent_catalog())
        if (agent.id == id) return std::move(agent);
    return std::nullopt;
}

db::DbResult<std::optional<detail::EventReceipt>> detail::find_event_receipt(db::Connection& txn,
                                                                             std::string_view session_id,
                                                                             int64_t run_epoch, std::string_view event_id) {
    // The join returns a receipt only if the projection caused by the same event was stored with
    // it, matched on session, epoch, base and committed revision. A receipt without that row
    // counts as not found.
    auto s = QM_TRY(txn.prepare("SELECT r.base_revision, r.committed_revision, r.payload_hash, r.event_kind, "
                        "r.expected_message_count, r.expected_tool_receipt_count, r.expected_artifact_ref_count, "
                        "r.expected_compaction_count FROM pi_protocol_event_receipts r JOIN pi_session_projections p "
                        "ON p.session_id = r.session_id AND p.revision = r.committed_revision AND p.run_epoch = r.run_epoch "
                        "AND p.cause_base_revision = r.base_revision AND p.cause_event_id = r.event_id "
                        "WHERE r.session_id = ?1 AND r.run_epoch = ?2 AND r.event_id = ?3"));
    QM_TRY(s.bind(1, session_id));
    QM_TRY(s.bind(2, run_epoch));
    QM_TRY(s.bind(3, event_id));
    // No row is a successful, empty result; database failures leave through `QM_TRY` instead.
    if (!QM_TRY(s.step())) return std::nullopt;
    detail::EventReceipt r{s.column_int64(0), s.column_int64(1), s.column_text(2), s.column_text(3),
                   s.column_int64(4), s.column_int64(5), s.column_int64(6), s.column_int64(7)};
    s.reset();
    return r;
}

}  // namespace qm::agent_store
