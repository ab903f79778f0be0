// The case numbers a draft cites: one entry per case (compared by key),
// the caption's own number left out, the elements each citation omits and
// whether the workspace's research fetched the case's full text.
#include <set>

#include "case/case_records/case_number.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "tools/drafting_check/drafting_check_internal.h"
#include "tools/legal_research/ledger_intake.h"
#include "tools/legal_research/ledger_runs.h"

namespace qm::drafting_check {

namespace {

// Limits the entries listed, not the totals, which cover every cited case.
constexpr std::size_t kListed = 10;
// Cases after the first 200 distinct ones skip the element check, so they show nothing missing and
// don't add to `incomplete`.
constexpr std::size_t kElementChecked = 200;

constexpr std::u32string_view kBrackets = U"()[]（）【】〔〕";

}  // namespace

// With no default label, compilers can warn when a new kind has no name here. The final return
// serves values outside the enumerators.
std::string_view case_element_name(CaseElementKind kind) {
    switch (kind) {
        case CaseElementKind::court: return "court";
        case CaseElementKind::judgmentDate: return "judgmentDate";
        case CaseElementKind::gist: return "gist";
    }
    return "court";
}

// Brackets and white space are dropped and full-width digits become ASCII: "（２０２３）京01 民终5号" gives
// "2023京01民终5号". The key is for comparing; what the report shows is the spelling in the draft.
std::string case_key(std::string_view case_number) {
    std::string key;
    for (auto s : core::Utf8Scalars(case_number)) {
        if (core::is_unicode_whitespace(s.scalar)) continue;
        if (kBrackets.find(s.scalar) != std::u32string_view::npos) continue;
        if (s.scalar >= U'０' && s.scalar <= U'９') {
            key.push_back(static_cast<char>('0' + (s.scalar - U'０')));
            continue;
        }
        core::append_utf8(key, s.scalar);
    }
    return key;
}

CaseCitations check_case_citations(const std::vector<std::string_view>& lines, bool case_elements,
                                   const std::vector<std::string_view>& markers,
                                   const std::vector<std::string>& retrieved_cases) {
    // matches[i] belongs to lines[i], with offsets within that line. Occurrences are stored as
    // pairs of line and match index into this table, so it must not be reordered or filtered
    // later.
    std::vector<std::vector<CaseMatch>> matches(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        for (const auto& m : case_records::case_number_regex().find_all(lines[i]))
            matches[i].push_back({m.start, m.end, case_key(m.str())});
    // The first "## " line ends the caption. Without one there is no header set, and the whole
    // draft is searched for citations.
    std::optional<std::size_t> h;
    for (std::size_t i = 0; i < lines.size() && !h; ++i)
        if (lines[i].starts_with("## ")) h = i;
    std::set<std::string> header;
    if (h)
        for (std::size_t i = 0; i < *h; ++i)
            for (const auto& m : matches[i]) header.insert(m.key);

    struct Cited {
        std::string key, written;
        std::size_t line = 0;
        std::vector<CaseOccurrence> occurrences;
    };
    std::vector<Cited> cited;
    for (std::size_t i = h ? *h + 1 : 0; i < lines.size(); ++i)
        for (std::size_t k = 0; k < matches[i].size(); ++k) {
            const auto& m = matches[i][k];
            if (header.contains(m.key)) continue;
            // A linear search over a vector keeps the cases in order of first mention, which
            // decides which ones fall within the two limits. A later mention only adds an
            // occurrence; line and spelling stay those of the first.
            auto it = std::ranges::find_if(cited, [&](const Cited& c) { return c.key == m.key; });
            if (it != cited.end()) {
                it->occurrences.emplace_back(i, k);
                continue;
            }
            cited.push_back({m.key, std::string(lines[i].substr(m.start, m.end - m.start)), i, {{i, k}}});
        }

    // Goes through case_key again so that both sides have the same form; a key that is already
    // reduced comes out unchanged.
    std::set<std::string> retrieved;
    for (const auto& r : retrieved_cases) retrieved.insert(case_key(r));
    const auto placeholder = [&markers](std::string_view t) { return text_has_placeholder(markers, t); };
    CaseCitations out;
    for (std::size_t m = 0; m < cited.size(); ++m) {
        const Cited& c = cited[m];
        std::vector<CaseElementKind> missing;
        if (case_elements && m < kElementChecked) missing = check_case_elements(lines, matches, c.key, c.occurrences, placeholder);
        const bool got = retrieved.contains(c.key);
        // Line indexes start at 0, reported lines at 1. The counters below also run for cases that
        // are no longer listed: 12 cases give 10 entries, a total of 12 and `truncated` set.
        if (out.listed.size() < kListed) out.listed.push_back({c.line + 1, c.written, missing, got});
        if (!missing.empty()) ++out.incomplete;
        if (got) ++out.retrieved;
    }
    out.total = cited.size();
    out.truncated = out.listed.size() < cited.size();
    return out;
}

std::expected<std::vector<std::string>, std::string> collect_retrieved_cases(db::Pool& pool,
                                                                             std::string_view data_space_id,
                                                                             std::string_view workspace_id) {
    auto pooled = pool.acquire();
    if (!pooled) return std::unexpected("读取工作区案例原文失败:" + pooled.error().text());
    // Refers to the connection held by `pooled`, which must therefore stay alive until the
    // function ends.
    db::Connection& conn = pooled->get();
    {
        auto st = conn.query(
            "SELECT 1 FROM workbench_workspaces WHERE id = ?1 AND data_space_id = ?2 AND scope_kind = 'standalone' "
            "AND workspace_purpose = 'user' AND archived_at IS NULL",
            std::string(workspace_id), std::string(data_space_id));
        if (!st) return std::unexpected("读取工作区性质失败:" + st.error().text());
        auto row = st->step();
        if (!row) return std::unexpected("读取工作区性质失败:" + row.error().text());
        // No matching row is not an error: a workspace that is archived, not standalone, not for
        // user purposes or in another data space simply yields no cases.
        if (!*row) return std::vector<std::string>{};
    }
    // The ids are read out completely first, so this statement is gone before the ledger queries
    // use the same connection.
    std::vector<std::string> conversation_ids;
    {
        auto st = conn.query(
            "SELECT id FROM workbench_conversations WHERE workspace_id = ?1 AND data_space_id = ?2 "
            "AND archived_at IS NULL AND purpose = 'user'",
            std::string(workspace_id), std::string(data_space_id));
        if (!st) return std::unexpected("读取工作区对话失败:" + st.error().text());
        for (;;) {
            // A step has three outcomes: an error, no further row, or a row to read.
            auto row = st->step();
            if (!row) return std::unexpected("读取工作区对话失败:" + row.error().text());
            if (!*row) break;
            conversation_ids.push_back(st->column_text(0));
        }
    }
    // One collector serves all conversations, so the cases build up across them. Any read error
    // drops the whole result instead of returning a part of it.
    legal_research::ResearchCollector collector;
    for (const auto& conversation : conversation_ids) {
        auto runs = legal_research::list_completed_research_runs(conn, conversation, data_space_id);
        if (!runs) return std::unexpected(runs.error());
        // The ordinal comes from the position in this conversation's list of completed runs and
        // starts afresh with the next conversation. Skipping or reordering runs would shift it.
        for (std::size_t i = 0; i < runs->size(); ++i) {
            const auto& run = (*runs)[i];
            auto records = legal_research::list_run_tool_receipts(conn, run.run_id);
            if (!records) return std::unexpected(records.error());
            // The context is built from all receipts of the run before the first of them is taken
            // in.
            legal_research::LedgerRunContext ctx{run.run_id, run.session_id, legal_research::research_turn_ordinal(i),
                                                 legal_research::run_detail_receipts(*records)};
            for (const auto& record : *records) legal_research::take_in_tool_call(collector, ctx, record);
        }
    }
    std::vector<std::string> out;
    // A case that the research met without fetching its full text is left out, so it doesn't count
    // as retrieved.
    for (const auto& c : collector.cases)
        if (c.full_text) out.push_back(c.key);
    return out;
}

}  // namespace qm::drafting_check
