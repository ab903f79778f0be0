/*
 * Narrows what a turn's run sees and what it is bound to: replayed messages, the case overview,
 * long texts, files and source ids. For the history, the turn is first sorted into a page family,
 * the family gives a label, and the stored messages are filtered by that label before repeats are
 * dropped. The functions keep no state between calls and report a missing result by value, not by
 * exception of their own.
 */
#include "assembly/run_contract/support_ops_context.h"

#include <algorithm>
#include <system_error>

#include "agent/agent_store/turn_helpers.h"
#include "foundation/core/utf8.h"
#include "runs/live_session/live_projection.h"
#include "assembly/run_contract/case_block.h"
#include "runs/workbench_messages/quick_actions.h"

namespace qm::run_contract {

namespace fs = std::filesystem;

ClippedText clip_text_to_8000_chars(std::string_view text) {
    constexpr std::size_t kLimit = 8000;
    ClippedText out;
    // Counts Unicode scalar values, not bytes, so the cut never splits a character; exactly 8000
    // is still whole, 8001 is truncated.
    out.original_chars = core::count_scalars(text);
    out.truncated = out.original_chars > kLimit;
    out.text = std::string(out.truncated ? core::prefix_scalars(text, kLimit) : text);
    return out;
}

HistoryPageFamily history_page_family(bool names_execution_report_kind,
                                      std::optional<workbench_messages::CaseDetailPageContext> page) {
    if (names_execution_report_kind) return HistoryPageFamily::report_generation;
    if (page && workbench_messages::is_execution_page(*page)) return HistoryPageFamily::execution_page;
    return HistoryPageFamily::ordinary;
}

std::string_view page_family_label(HistoryPageFamily family) {
    switch (family) {
        case HistoryPageFamily::execution_page: return live_session::kExecutionHistoryLabel;
        case HistoryPageFamily::report_generation: return live_session::kExecutionReportHistoryLabel;
        case HistoryPageFamily::ordinary: break;
    }
    return live_session::kGeneralHistoryLabel;
}

PreparedSessionHistory prepare_session_history(std::vector<SessionHistoryEntry> stored, std::string_view current_text,
                                               HistoryPageFamily family) {
    PreparedSessionHistory out;
    // The same narrowing the bridge applies when it replays the session.
    const std::string_view run_label = page_family_label(family);
    // Labels are narrowed before repeats are looked for, so equal user messages parted only by
    // another family's messages become neighbours and count as one run.
    std::erase_if(stored, [&](const SessionHistoryEntry& e) {
        return !live_session::history_label_replays(run_label, e.history_label);
    });

    std::vector<agent_store::HistoryItem> items;
    items.reserve(stored.size());
    for (const auto& e : stored) items.push_back({e.role, e.content});
    // The mask holds one flag per item at the same index, so `stored` must keep its order and size
    // until the loop below has moved the kept entries out.
    const std::vector<bool> keep = agent_store::resend_history_mask(items, current_text);
    for (std::size_t i = 0; i < stored.size(); ++i)
        if (keep[i]) out.entries.push_back(std::move(stored[i]));
    out.non_empty = !out.entries.empty();
    return out;
}

CaseContext case_context_for_prompt(const CaseContext& context, const std::optional<std::string>& quoted_document_id) {
    CaseContext copy = context;
    if (copy.overview_head && quoted_document_id && *quoted_document_id == copy.overview_head->document_id)
        copy.overview_head->current_body.clear();
    return copy;
}

ExecutionRepresentationSide enforcement_side_of_parties(bool undetermined, std::span<const std::string> roles) {
    // No roles must be settled here: with both flags still false, the last line would answer
    // respondent.
    if (undetermined || roles.empty()) return ExecutionRepresentationSide::unconfirmed;
    bool applicant = false, respondent = false;
    for (const auto& role : roles) {
        const std::string_view r = core::trim_unicode_whitespace(role);
        if (r == "申请执行人" || r == "执行申请人") {
            applicant = true;
        } else if (r == "被执行人") {
            respondent = true;
        } else {
            // One unknown role outweighs all known ones, wherever it stands in the list.
            return ExecutionRepresentationSide::unconfirmed;
        }
    }
    if (applicant && respondent) return ExecutionRepresentationSide::unconfirmed;
    return applicant ? ExecutionRepresentationSide::applicant : ExecutionRepresentationSide::respondent;
}

namespace {

// Only plain names: a link may still lead out, which the canonical check catches.
bool plain_relative_path(std::string_view relative) {
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    // `<=` gives a trailing slash its own turn: for "a/" the second pass starts at 2, the size,
    // finds an empty segment and refuses the path.
    while (start <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string_view segment = relative.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

// Compares whole components, not characters, so "/ws2" is not inside "/ws". The root itself does
// not count as inside, since no component of the child is left over.
bool lies_inside(const fs::path& child, const fs::path& root) {
    auto c = child.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c) {
        if (r->empty()) continue;
        if (c == child.end() || *c != *r) return false;
    }
    return c != child.end();
}

}  // namespace

std::optional<std::vector<ReadableFile>> resolve_readable_files(const fs::path& root,
                                                                std::span<const StoredFileEntry> entries) {
    std::error_code ec;
    // Resolves links and needs an existing path, so a missing root gives none, which callers can
    // tell from an empty list.
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    std::vector<ReadableFile> out;
    for (const auto& entry : entries) {
        if (!plain_relative_path(entry.relative_path)) continue;
        const fs::path joined = canonical_root / entry.relative_path;
        const fs::path canonical = fs::canonical(joined, ec);
        // The canonical path has its links resolved, so a link that leads out of the root shows
        // its real place here; a missing file has already set `ec`.
        if (ec || !lies_inside(canonical, canonical_root) || !fs::is_regular_file(canonical, ec)) continue;
        out.push_back({joined, entry.id});
        if (canonical != joined) out.push_back({canonical, entry.id});
    }
    // `unique` drops only neighbours, hence the sort. Path and id are both compared, so one path
    // under two ids stays listed twice.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<SourceBindingIds> source_binding_ids(std::string_view scope_kind, bool general_chat,
                                                   std::span<const TurnReference> references,
                                                   const std::optional<std::string>& selected_material_id) {
    SourceBindingIds out;
    auto add = [&](const std::string& id) {
        if (std::find(out.ids.begin(), out.ids.end(), id) == out.ids.end()) out.ids.push_back(id);
    };
    if (scope_kind != "standalone" && scope_kind != "case") return std::nullopt;
    for (const auto& r : references)
        if (r.kind == "source") add(r.id);
    if (scope_kind == "case" && !general_chat) {
        // Added after the references, so the selected material comes last unless a reference
        // already named it.
        if (selected_material_id) add(*selected_material_id);
        out.case_bound = true;
    }
    // Also covers a case turn: without a source reference or a selection it gives none, not an
    // empty set marked case-bound.
    if (out.ids.empty()) return std::nullopt;
    return out;
}

bool is_bound_case_workspace(std::string_view scope_kind, const std::optional<std::string>& case_id,
                             bool general_chat) {
    return scope_kind == "case" && case_id.has_value() && !general_chat;
}

}  // namespace qm::run_contract
