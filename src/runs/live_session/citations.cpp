// The citations of an assistant turn: what the answer cited, checked
// against what the run's tools actually read, plus every document the run
// read; and the names under which a referenced object is known.
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "agent/output_gates/citations_block.h"
#include "law/citation_law_identity/law_identity.h"
#include "law/citation_receipts/citation_receipts.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "runs/live_session/citations.h"

namespace qm::live_session {
namespace {

// Stands in as the quote of a read document when the read has no excerpt or no passage could be
// picked from it.
constexpr std::string_view kReadFallbackQuote = "本轮已读取该材料。";
constexpr std::string_view kNoLawTextQuote = "本轮未取得可展示的法条原文。";

// Takes columns 0 and 1 of the current row, so both name queries must select exactly their two
// name columns first. Null and blank names are dropped, while duplicates are kept.
void push_names(db::Statement& st, std::vector<std::string>& out) {
    for (int col = 0; col < 2; ++col) {
        if (st.column_is_null(col)) continue;
        const std::string text = st.column_text(col);
        const auto trimmed = core::trim_unicode_whitespace(text);
        if (trimmed.empty()) continue;
        // The limit of 500 matches the one assemble_turn_citations applies to a cited title. The
        // two are compared for equality, so changing one limit alone would stop long names from
        // matching.
        out.emplace_back(core::prefix_scalars(trimmed, 500));
    }
}

// Limits are counted in Unicode scalars, not bytes, so a multi-byte character is not split. A
// title of 200 scalars stays whole, while one of 201 becomes its first 200 plus the ellipsis.
std::string document_title(std::string_view title) {
    const auto t = core::trim_unicode_whitespace(title);
    if (core::count_scalars(t) <= 200) return std::string(t);
    return std::string(core::prefix_scalars(t, 200)) + "…";
}

// The outer expected carries a database failure and the inner optional says whether the session
// has a case. Callers must test both levels, because having no case is a normal answer.
std::expected<std::optional<std::string>, std::string> case_of_session(const db::V5Database& database,
                                                                      std::string_view session_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto st = conn->get().prepare(
        "SELECT w.case_id FROM agent_sessions s LEFT JOIN workbench_conversations c ON c.id = s.conversation_id "
        "AND c.data_space_id = s.data_space_id LEFT JOIN workbench_workspaces w ON w.id = c.workspace_id "
        "AND w.data_space_id = s.data_space_id WHERE s.id = ?1 LIMIT 1");
    if (!st) return std::unexpected(st.error().text());
    (void)st->bind(1, session_id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error().text());
    // No row means the session is unknown. A null means the left joins found no conversation or
    // workspace in the same data space, or a workspace without a case. All of these count as
    // having no case.
    if (!*row || st->column_is_null(0)) return std::optional<std::string>{};
    return run_control::trimmed_text(st->column_text(0), 240);
}

}  // namespace

// Gathers names from two places: attachments of the data space that have not been removed and,
// when a case is given, files observed under that case's document link. Attachment names come
// first and each query is ordered, so the first element, which assemble_turn_citations uses as a
// fallback title, is stable.
std::expected<std::vector<std::string>, std::string> load_reference_display_names(
    const db::V5Database& database, std::string_view reference_id, std::string_view data_space_id,
    const std::optional<std::string>& case_id) {
    std::vector<std::string> out;
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto& c = conn->get();
    {
        auto st = c.prepare(
            "SELECT display_name, filename FROM workspace_attachments WHERE id = ?1 AND data_space_id = ?2 "
            "AND removed_at IS NULL ORDER BY 1, 2");
        if (!st) return std::unexpected(st.error().text());
        (void)st->bind(1, reference_id);
        (void)st->bind(2, data_space_id);
        while (true) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error().text());
            if (!*row) break;
            push_names(*st, out);
        }
    }
    // Without a case the link query has nothing to be restricted to, so only attachment names can
    // identify the reference.
    if (!case_id) return out;
    auto st = c.prepare(
        "SELECT o.relative_path, o.file_name FROM material_observations o JOIN document_links l "
        "ON l.id = o.document_link_id AND l.data_space_id = o.data_space_id "
        "WHERE o.document_link_id = ?1 AND o.data_space_id = ?2 AND l.case_file_id = ?3 ORDER BY 1, 2");
    if (!st) return std::unexpected(st.error().text());
    (void)st->bind(1, reference_id);
    (void)st->bind(2, data_space_id);
    (void)st->bind(3, *case_id);
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error().text());
        if (!*row) break;
        push_names(*st, out);
    }
    return out;
}

// Checks the answer twice at most: first against the excerpts the tools returned, then, for doc
// quotes still unverified, against the full files. Unverified citations are returned too, with
// their flag and status, and assemble_turn_citations decides which to keep.
std::vector<AnswerCitation> answer_citations_of(std::string_view answer,
                                               const std::vector<run_control::ToolExecutionRecord>& executions,
                                               const std::vector<agent_protocol::SourceDocument>& scope) {
    // The run's sources are the documents its tools read, known by id and
    // by title, with the text the tools returned of them.
    std::vector<output_gates::CaseDocumentText> documents;
    std::vector<run_control::ReadCitation> reads;
    for (const auto& exec : executions)
        if (auto read = run_control::read_citation_of_tool(exec)) reads.push_back(std::move(*read));
    for (const auto& read : reads) {
        if (!read.excerpt) continue;
        // The same excerpt is entered under the id and again under the title, so a citation may
        // name the document either way.
        documents.push_back({read.document_link_id, *read.excerpt});
        if (!read.title.empty()) documents.push_back({read.title, *read.excerpt});
    }
    auto checked = output_gates::check_reply_doc_citations(answer, documents).citations;

    // A read returns a page or a find's few lines of a document; a quote
    // from the rest of it is still the document's own words. A document the
    // run read and its scope names is checked again against its whole text,
    // and only an exact find there counts.
    const bool unverified = std::any_of(checked.begin(), checked.end(), [](const auto& c) {
        // Files are read from disk only when this finds a doc citation with a quote that the
        // excerpts did not confirm.
        return c.type == "doc" && c.quote && !c.quote_verified;
    });
    if (unverified && !scope.empty()) {
        std::vector<output_gates::CaseDocumentText> whole;
        std::set<std::string> loaded;
        for (const auto& read : reads) {
            auto in_scope = std::find_if(scope.begin(), scope.end(),
                                         [&](const auto& d) { return d.id == read.document_link_id; });
            if (in_scope == scope.end() || in_scope->text_path.empty()) continue;
            // The id is recorded before the file is read, so a document read by several tool calls
            // is loaded once, and a failed load is not repeated.
            if (!loaded.insert(read.document_link_id).second) continue;
            auto text = core::read_file(in_scope->text_path);
            if (!text) continue;  // the check keeps what the reads gave
            // The title entry copies the text and must come before the id entry, which moves it
            // away.
            if (!read.title.empty()) whole.push_back({read.title, *text});
            whole.push_back({read.document_link_id, std::move(*text)});
        }
        if (!whole.empty()) {
            auto again = output_gates::check_reply_doc_citations(answer, whole).citations;
            // Results are paired by position, which relies on both checks listing the citations of
            // the same answer in the same order. The second check can only raise a citation to
            // verified; it never takes away what the excerpts confirmed.
            for (std::size_t i = 0; i < checked.size() && i < again.size(); ++i)
                if (!checked[i].quote_verified && again[i].quote_verified) {
                    checked[i].quote_verified = true;
                    // The status has to move along with the flag, because assemble_turn_citations
                    // requires both a verified flag and the status "exact".
                    checked[i].quote_status = std::move(again[i].quote_status);
                }
        }
    }

    std::vector<AnswerCitation> out;
    for (auto& c : checked) {
        if (c.type != "law" && c.type != "doc") continue;
        AnswerCitation entry;
        entry.kind = std::move(c.type);
        entry.title = std::move(c.source);
        entry.quote = std::move(c.quote);
        entry.verified = c.quote_verified;
        entry.match_mode = std::move(c.quote_status);
        out.push_back(std::move(entry));
    }
    return out;
}

// Returns the excerpt of each law in a successful tool result that matches the title. Duplicates
// and conflicting texts are left in for resolve_law_citation to settle. A closed gate yields
// nothing, whatever the tools returned.
std::vector<std::string> collect_law_evidence_excerpts(std::string_view title,
                                                       const std::vector<run_control::ToolExecutionRecord>& executions,
                                                       bool gate_open) {
    std::vector<std::string> out;
    if (!gate_open) return out;
    for (const auto& exec : executions) {
        if (!exec.success || !exec.result || !exec.result->is_object()) continue;
        const core::Json& result = *exec.result;
        // Results without a detail citation are passed over even if they list laws.
        if (!result.contains("detail_citation") && !result.contains("detail_citations")) continue;
        const auto laws = result.find("laws");
        if (laws == result.end() || !laws->is_array()) continue;
        for (const core::Json& law : *laws) {
            auto reference = run_control::parse_law_reference(law);
            if (!reference) continue;
            const citation_law_identity::LawCitationCandidate candidate{reference->law, reference->article,
                                                                        reference->version, reference->regulation_id,
                                                                        reference->non_current};
            // Each law is offered as the sole candidate, so it is tested on its own and several
            // laws may match the same title.
            auto matched = citation_law_identity::resolve_law_citation(title, {candidate});
            if (!matched || matched->matched.empty()) continue;
            const auto excerpt = law.find("excerpt");
            if (excerpt == law.end() || !excerpt->is_string()) continue;
            if (auto text = run_control::trimmed_text(excerpt->get_ref<const std::string&>(), 4000))
                out.push_back(std::move(*text));
        }
    }
    return out;
}

AssistantTurnCitation resolve_law_citation(std::string_view title, const AnswerCitation& entry,
                                           const std::vector<run_control::ToolExecutionRecord>& executions) {
    // A law tool's text is taken only when exactly one law the run read
    // matches the title, and only when all such texts agree; otherwise the
    // answer's own quote stands.
    const auto receipts = citation_receipts::collect_detail_citations(
        core::Json{{"state", "completed"}, {"toolExecutions", run_control::tool_executions_json(executions)}});
    // The gate opens only if the title resolves against the receipts of the whole run, which is a
    // separate condition from the law-by-law match below.
    const bool gate_open = citation_receipts::resolve_citation_against_receipts(title, receipts).has_value();
    auto candidates = collect_law_evidence_excerpts(title, executions, gate_open);
    std::sort(candidates.begin(), candidates.end());
    // unique removes only adjacent equals, hence the sort before it. Two calls returning the same
    // text leave one candidate, which is used; two differing texts leave two, and the answer's
    // quote is used instead.
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    AssistantTurnCitation out;
    out.citation_kind = "law";
    out.source_title = std::string(title);
    if (candidates.size() == 1) {
        out.quote = std::move(candidates.front());
        return out;
    }
    auto quote = entry.quote ? run_control::trimmed_text(*entry.quote, 4000) : std::nullopt;
    out.quote = quote ? *quote : std::string(kNoLawTextQuote);
    return out;
}

// Works in two passes. The first keeps the answer's law citations and its exactly verified
// document quotes; the second goes through the reads to add documents not yet cited and to put
// find results in place of earlier quotes. Any database error abandons the whole list.
std::expected<std::vector<AssistantTurnCitation>, std::string> assemble_turn_citations(
    const db::V5Database& database, const std::vector<AnswerCitation>& answer,
    const std::vector<run_control::ToolExecutionRecord>& executions, std::string_view answer_text,
    std::string_view data_space_id, std::string_view session_id) {
    const auto case_id = case_of_session(database, session_id);
    if (!case_id) return std::unexpected(case_id.error());
    // Each read is taken from its receipt once, and each document's names
    // are looked up once, however many entries and reads name it.
    std::vector<std::pair<const run_control::ToolExecutionRecord*, run_control::ReadCitation>> reads;
    for (const auto& exec : executions)
        if (auto read = run_control::read_citation_of_tool(exec)) reads.emplace_back(&exec, std::move(*read));
    std::map<std::string, std::vector<std::string>, std::less<>> names_by_document;
    auto names_of = [&](const std::string& id) -> std::expected<const std::vector<std::string>*, std::string> {
        if (auto it = names_by_document.find(id); it != names_by_document.end()) return &it->second;
        auto names = load_reference_display_names(database, id, data_space_id, *case_id);
        if (!names) return std::unexpected(names.error());
        // The returned pointer stays valid as more documents are looked up, since inserting into a
        // std::map does not move existing elements.
        return &names_by_document.emplace(id, std::move(*names)).first->second;
    };
    std::vector<AssistantTurnCitation> out;

    for (const auto& entry : answer) {
        auto title = run_control::trimmed_text(entry.title, 500);
        if (!title) continue;
        if (entry.kind == "law") {
            out.push_back(resolve_law_citation(*title, entry, executions));
            continue;
        }
        if (entry.kind != "doc" || !entry.verified || entry.match_mode != "exact") continue;
        auto quote = entry.quote ? run_control::trimmed_text(*entry.quote, 4000) : std::nullopt;
        if (!quote) continue;
        // Holds distinct document ids, so two reads of one document count once. If two different
        // documents share the cited name, the citation is ambiguous and is dropped here, though
        // both can still enter through the second pass.
        std::set<std::string> candidates;
        for (const auto& [exec, read] : reads) {
            auto names = names_of(read.document_link_id);
            if (!names) return std::unexpected(names.error());
            if (std::find((*names)->begin(), (*names)->end(), *title) != (*names)->end())
                candidates.insert(read.document_link_id);
        }
        if (candidates.size() != 1) continue;
        out.push_back({*title, *quote, *candidates.begin(), "document"});
    }

    std::set<std::string> cited, from_find;
    for (const auto& c : out)
        if (c.citation_kind == "document" && c.source_item_id) cited.insert(*c.source_item_id);
    for (const auto& [exec, read] : reads) {
        const std::string& id = read.document_link_id;
        // A find counts only if it returned non-blank text; otherwise it is treated like an
        // ordinary read.
        const bool find = exec->tool_name == "find_in_document" && read.excerpt && !core::is_blank(*read.excerpt);
        // The first usable find of a document has the last word. For a page read, a find and
        // another find of one document, the first adds an entry, the second replaces its title and
        // quote, and the third is skipped.
        if (from_find.contains(id) || (cited.contains(id) && !find)) continue;
        auto names = names_of(id);
        if (!names) return std::unexpected(names.error());
        // A document with no name in this data space or case is left out; this also makes front()
        // valid on the next line.
        if ((*names)->empty()) continue;
        const std::string title = !read.title.empty() ? read.title : (*names)->front();
        std::string quote;
        if (find) {
            quote = *read.excerpt;
        } else if (read.excerpt) {
            quote = run_control::pick_citation_quote(*read.excerpt, answer_text);
            if (quote.empty()) quote = kReadFallbackQuote;
        } else {
            quote = kReadFallbackQuote;
        }
        // Law entries carry no source_item_id, and an empty optional never equals a string, so
        // they cannot be overwritten here.
        auto same = std::find_if(out.begin(), out.end(), [&](const auto& c) { return c.source_item_id == id; });
        if (same != out.end()) {
            same->source_title = title;
            same->quote = quote;
        } else {
            out.push_back({title, quote, id, "document"});
        }
        cited.insert(id);
        if (find) from_find.insert(id);
    }
    // Shortening comes last so that it covers titles from both passes, including those replaced by
    // a find. Law titles keep their full form.
    for (auto& c : out)
        if (c.citation_kind == "document") c.source_title = document_title(c.source_title);
    return out;
}

}  // namespace qm::live_session
