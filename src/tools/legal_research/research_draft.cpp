/*
 * Turns the marks on a ledger's statutes and cases into the instruction for writing an answer
 * draft, and checks a draft's text against such a ledger. For the instruction, rows are sorted
 * into basis, unverified, review and excluded lists, and the message, its counts and the summary
 * all build on that one sorting. For the check, the body is read line by line with a running
 * section state, the citations found are matched to ledger rows, and those that do not fit their
 * section become issues. The sorted lists hold pointers into the ledger, so it must stay alive and
 * unchanged while they are used.
 */
#include "tools/legal_research/research_draft.h"

#include <algorithm>
#include <limits>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "law/citation_law_identity/law_identity.h"
#include "law/citation_receipts/citation_receipts.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "tools/legal_research/ledger_intake.h"

namespace qm::legal_research {

namespace {

constexpr uint32_t kTop = std::numeric_limits<uint32_t>::max();
// Caps a count at the largest 32-bit value instead of letting the conversion wrap round to a small
// number.
uint32_t sat(std::size_t n) { return n > kTop ? kTop : uint32_t(n); }

// Unknown is deliberately not in this set: statute_basis_eligibility gives it a grade of its own
// between usable and unusable.
bool not_current(ValidityStatus s) {
    return s == ValidityStatus::Pending || s == ValidityStatus::Repealed || s == ValidityStatus::NonCurrent;
}

// A stale mark was set on a text that has since changed, so it no longer counts as the lawyer's
// decision and the row is treated as unmarked.
MarkState effective_mark(const ItemMark& m) { return m.stale ? MarkState::Unmarked : m.state; }

// A case may serve as basis without the lawyer's mark only if its full text was fetched, has a
// content hash and does not conflict in the cross-check.
bool case_ready(const CaseRow& r) {
    return r.mark.state == MarkState::Unmarked && !r.mark.stale && r.retrieval == RetrievalLevel::FullText &&
           !r.text.content_hash.empty() && r.cross_check.state != CrossCheckState::Conflict;
}

// Never true for a row that case_ready accepts, so no case is both basis and review. An unmarked
// case that was only found, without full text, satisfies neither and is left out of the message.
bool case_to_check(const CaseRow& r) {
    if (r.mark.stale || r.mark.state == MarkState::Pending) return true;
    return r.mark.state == MarkState::Unmarked && r.retrieval == RetrievalLevel::FullText &&
           (r.text.content_hash.empty() || r.cross_check.state == CrossCheckState::Conflict);
}

}  // namespace

// Grades an unmarked statute row: 0 can serve as basis, 1 has its text but no known validity, 2
// cannot be used. A row with a mark always gets 2, even when adopted, because this grade only
// matters where no mark decides.
int statute_basis_eligibility(const StatuteRow& row) {
    if (row.mark.state != MarkState::Unmarked || row.retrieval != RetrievalLevel::FullText || !row.host.content_keys ||
        row.cross_check.state == CrossCheckState::Conflict)
        return 2;
    if (not_current(row.validity.status) || row.mark.stale) return 2;
    return row.validity.status == ValidityStatus::Unknown ? 1 : 0;
}

// Covers rows the lawyer should look at. A pending or stale mark is enough by itself; an unmarked
// row qualifies only once its full text is there and something speaks against it. Whatever passes
// here has grade 2 in statute_basis_eligibility, so the review list never overlaps basis or
// unverified.
bool statute_needs_review(const StatuteRow& row) {
    if (row.mark.state == MarkState::Pending || row.mark.stale) return true;
    if (row.mark.state == MarkState::Adopted || row.mark.state == MarkState::Excluded ||
        row.retrieval != RetrievalLevel::FullText)
        return false;
    return !row.host.content_keys || row.cross_check.state == CrossCheckState::Conflict ||
           not_current(row.validity.status);
}

// Sorts the ledger into the lists that the message and the summary share. One valid adoption, of a
// statute or a case, switches the whole ledger to Adopted mode; without one the rows are graded by
// their own state.
ResearchDraftBasis classify_research_draft_basis(const ResearchLedger& ledger) {
    ResearchDraftBasis b;
    std::vector<const StatuteRow*> adopted_laws;
    std::vector<const CaseRow*> adopted_cases, pending_cases;
    std::vector<const StatuteRow*> pending_laws;
    for (const auto& r : ledger.statutes) {
        switch (effective_mark(r.mark)) {
            case MarkState::Adopted: adopted_laws.push_back(&r); break;
            case MarkState::Pending: pending_laws.push_back(&r); break;
            case MarkState::Excluded: b.excluded_laws.push_back(&r); break;
            default: break;
        }
    }
    for (const auto& r : ledger.cases) {
        switch (effective_mark(r.mark)) {
            case MarkState::Adopted: adopted_cases.push_back(&r); break;
            case MarkState::Pending: pending_cases.push_back(&r); break;
            case MarkState::Excluded: b.excluded_cases.push_back(&r); break;
            default: break;
        }
    }
    // In this mode only the marks count. Unmarked rows, and rows whose mark went stale, appear in
    // no list at all, however good their text is. With one adopted article and five fetched but
    // unmarked ones, the basis is that one article.
    if (!adopted_laws.empty() || !adopted_cases.empty()) {
        b.mode = DraftMarkMode::Adopted;
        b.basis_laws = adopted_laws;
        b.basis_cases = adopted_cases;
        b.review_laws = pending_laws;
        b.review_cases = pending_cases;
    } else {
        for (const auto& r : ledger.statutes) {
            const int e = statute_basis_eligibility(r);
            if (e == 0) b.basis_laws.push_back(&r);
            else if (e == 1) b.unverified_laws.push_back(&r);
            // Tested separately from the grade, since grade 2 also covers rows that need no
            // review, such as excluded ones or those without full text.
            if (statute_needs_review(r)) b.review_laws.push_back(&r);
        }
        for (const auto& r : ledger.cases) {
            if (case_ready(r)) b.basis_cases.push_back(&r);
            if (case_to_check(r)) b.review_cases.push_back(&r);
        }
        // Unverified statutes alone are enough for a draft, which then has to say that it has no
        // checked basis. Review or excluded rows alone are not, and leave the mode at None.
        const bool any = !b.basis_laws.empty() || !b.basis_cases.empty() || !b.unverified_laws.empty();
        b.mode = any ? DraftMarkMode::Unconfirmed : DraftMarkMode::None;
    }
    // The budget must equal the one compose_research_draft_message uses for the basis list;
    // otherwise the reported overflow would differ from the count printed in the message.
    b.overflow = render_research_basis_list(b.basis_laws, b.basis_cases, 4000).second;
    return b;
}

// Sorts articles by number rather than as text, so 9 comes before 10; equal numbers are ordered by
// suffix, the empty one first. A leading plus sign is ignored. An empty, non-numeric or too large
// article gets the highest key and goes to the end of its law.
std::pair<uint32_t, std::string> article_sort_key(const StatuteRow& row) {
    std::string_view t = row.identity.article;
    if (t.starts_with('+')) t.remove_prefix(1);
    uint64_t v = 0;
    bool ok = !t.empty();
    for (char ch : t) {
        // The limit is tested after every digit, so the 64-bit value stays far from overflowing
        // however long the text is.
        if (ch < '0' || ch > '9' || (v = v * 10 + uint64_t(ch - '0')) > kTop) {
            ok = false;
            break;
        }
    }
    return {ok ? uint32_t(v) : kTop, row.identity.suffix};
}

// Renders the rows as one line, grouped by law, and returns it with the number of rows that did
// not fit. The budget counts characters, not bytes. Statutes are placed before cases, so when
// space runs out the cases are dropped first.
std::pair<std::string, uint32_t> render_research_basis_list(const std::vector<const StatuteRow*>& laws,
                                                            const std::vector<const CaseRow*>& cases,
                                                            std::size_t budget) {
    struct Group {
        std::string key, header;
        std::vector<const StatuteRow*> rows;
    };
    std::vector<Group> groups;
    for (const StatuteRow* r : laws) {
        // Laws keep the order in which they first appear, and the first row of a law supplies the
        // name for its header.
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == r->identity.law_key; });
        if (it == groups.end()) {
            groups.push_back({r->identity.law_key, "《" + r->identity.law_name + "》", {}});
            it = groups.end() - 1;
        }
        it->rows.push_back(r);
    }
    for (auto& g : groups)
        std::stable_sort(g.rows.begin(), g.rows.end(),
                         [](const StatuteRow* a, const StatuteRow* b) { return article_sort_key(*a) < article_sort_key(*b); });
    std::size_t total = 0;
    bool full = false;
    uint32_t left = 0;
    std::vector<std::string> parts;
    for (const auto& g : groups) {
        std::vector<std::string> taken;
        for (const StatuteRow* r : g.rows) {
            // Once one row has not fitted, all later rows are only counted, even a shorter one
            // that would still fit. What is shown is therefore an unbroken start of the sorted
            // list.
            if (full) {
                ++left;
                continue;
            }
            std::string label = r->identity.article_label;
            if (r->identity.version_label) label = label + "（" + *r->identity.version_label + "）";
            if (r->validity.status == ValidityStatus::Repealed || r->validity.status == ValidityStatus::NonCurrent)
                label = label + "（" + "历史版本，施行日 " + r->identity.effective_date.value_or("未取得") + "）";
            // The extra character pays for a separator, and the first row of a law also pays for
            // its header. With the header 《民法典》 and the labels 第12条 and 第13条, the first costs
            // 4+1+5+1 = 11 and the second 5, so a budget of 15 keeps the first and counts one row
            // as left over.
            std::size_t add = core::count_scalars(label) + 1;
            if (taken.empty()) add += core::count_scalars(g.header) + 1;
            if (total + add > budget) {
                full = true;
                ++left;
                continue;
            }
            total += add;
            taken.push_back(std::move(label));
        }
        // A law none of whose rows fitted leaves no bare header behind.
        if (!taken.empty()) {
            std::string part = g.header;
            for (std::size_t i = 0; i < taken.size(); ++i) part += (i ? "、" : "") + taken[i];
            parts.push_back(std::move(part));
        }
    }
    for (const CaseRow* r : cases) {
        if (full) {
            ++left;
            continue;
        }
        std::string label = r->identity.case_no;
        if (r->text.authority_text) label += "（权威案例库文本，非判决书全文）";
        const std::size_t add = core::count_scalars(label) + 1;
        if (total + add > budget) {
            full = true;
            ++left;
            continue;
        }
        total += add;
        parts.push_back(std::move(label));
    }
    // This closing note is added outside the budget, so the text can be slightly longer than the
    // limit passed in.
    if (left) parts.push_back(fill_text("另有 {} 项见检索结果", {std::to_string(left)}));
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "；" : "") + parts[i];
    return {text, left};
}

// Builds the instruction from the sorted lists, or returns the fixed refusal text when nothing
// qualifies as basis. Each list is introduced by the only place its entries may be used, and
// check_research_draft later looks for the same section names, so wording and check must change
// together.
std::expected<ResearchDraftMessage, std::string> compose_research_draft_message(const ResearchLedger& ledger) {
    const ResearchDraftBasis b = classify_research_draft_basis(ledger);
    if (b.mode == DraftMarkMode::None) {
        base::append_diagnostic_log_line("[research-ledger] 没有合格的出稿依据，拒绝形成答复稿");
        return std::unexpected(std::string(kNoDraftBasis));
    }
    const auto list = [](const auto& laws, const auto& cases, std::size_t budget) {
        return render_research_basis_list(laws, cases, budget).first;
    };
    const std::vector<const CaseRow*> no_cases;
    const std::size_t basis_count = b.basis_laws.size() + b.basis_cases.size();
    const std::size_t review_count = b.review_laws.size() + b.review_cases.size();
    std::string m;
    if (b.mode == DraftMarkMode::Adopted) {
        m += fill_text("按技能 legal-question-brief 出简报。只使用以下已采用依据：{}。",
                       {list(b.basis_laws, b.basis_cases, 4000)});
        if (review_count)
            m += fill_text("以下为待核，只能写进“需要注意”：{}。", {list(b.review_laws, b.review_cases, 1200)});
    } else {
        // The count can be zero here although the mode is not None: then unverified statutes are
        // all there is, and the draft must say so under its title.
        if (basis_count)
            m += fill_text("按技能 legal-question-brief 出简报。律师尚未逐条采用依据；本次使用以下助手已取回全文、未经律师确认的依据：{}。简报标题下一行写“依据未经律师逐条确认”，附录 A 每条依据标“未确认”。",
                           {list(b.basis_laws, b.basis_cases, 4000)});
        else
            m += "按技能 legal-question-brief 出简报。律师尚未逐条采用依据，目前也没有已核的依据。简报标题下一行写“尚无已核依据，以下条文均为待核”。";
        if (!b.unverified_laws.empty())
            m += fill_text("以下条文已取回原文，但来源没有提供时效信息、未在法条库核对是否现行，不作依据：只能写进“待核事项”（没有这一节就写进“需要注意”），并写明“时效未核：来源没有提供时效信息”：{}。",
                           {list(b.unverified_laws, no_cases, 1200)});
        if (review_count)
            m += fill_text("以下为待核、原文已变或不合格，只能写进“需要注意”：{}。", {list(b.review_laws, b.review_cases, 1200)});
        m += "只搜到、未取回原文的不得引用。";
    }
    // Applies to both modes, because excluded rows are collected before the mode is chosen.
    if (!b.excluded_laws.empty() || !b.excluded_cases.empty())
        m += fill_text("以下已排除，只列入附录 C 并注明“律师排除”：{}。", {list(b.excluded_laws, b.excluded_cases, 1200)});
    m += "清单之外的依据不要新增；确需新增时，先在对话里说明，由律师到检索结果里标记。";
    m += "本库的专题卡、来源卡、收录文章不是依据，不受清单限制：之前没查过的现在补查，研究笔记除外。用上的不写进答复和理由，列为附录 D“本库参考与比对”（单独标题、放全文最后），逐条写明与答复相互印证、不采及理由，或分歧；比对发现答复有误的，只按清单内依据的原文改。";
    m += "如未加载该技能，按上述清单直接写答复稿：答复、理由、需要注意、附录。";
    ResearchDraftMessage out;
    out.message = std::move(m);
    // The size of the basis is reported as adopted or as unconfirmed depending on the mode, so at
    // most one of the two is above zero. Both include rows the list had no room for; overflow
    // tells how many those are.
    out.adopted = b.mode == DraftMarkMode::Adopted ? sat(basis_count) : 0;
    out.pending = sat(review_count + b.unverified_laws.size());
    out.excluded = sat(b.excluded_laws.size() + b.excluded_cases.size());
    out.unconfirmed = b.mode == DraftMarkMode::Unconfirmed ? sat(basis_count) : 0;
    out.overflow = b.overflow;
    return out;
}

core::Json write_research_draft_message(const ResearchDraftMessage& m) {
    return core::Json{{"message", m.message},         {"adopted", m.adopted},         {"pending", m.pending},
                      {"excluded", m.excluded},       {"unconfirmed", m.unconfirmed}, {"overflow", m.overflow}};
}

// Gives the numbers without composing the message. It uses the same sorting, so its mode, pending
// count and overflow agree with what a message for the same ledger would carry.
DraftMarkSummary research_draft_summary(const ResearchLedger& ledger) {
    const ResearchDraftBasis b = classify_research_draft_basis(ledger);
    DraftMarkSummary s;
    s.mode = b.mode;
    const std::size_t basis = b.basis_laws.size() + b.basis_cases.size();
    // Counts only the rows the message really names: 10 basis rows with an overflow of 3 give 7.
    // The comparison keeps the unsigned subtraction from wrapping.
    s.count = basis > b.overflow ? sat(basis - b.overflow) : 0;
    std::size_t adopted = 0;
    for (const auto& r : ledger.statutes) adopted += r.mark.state == MarkState::Adopted && !r.mark.stale;
    for (const auto& r : ledger.cases) adopted += r.mark.state == MarkState::Adopted && !r.mark.stale;
    s.adopted_count = sat(adopted);
    s.overflow = b.overflow;
    s.pending_count = sat(b.review_laws.size() + b.review_cases.size() + b.unverified_laws.size());
    return s;
}

// ------------------------------------------------------------ draft check

namespace {


bool is_numeral(char32_t c) {
    if (c >= '0' && c <= '9') return true;
    for (char32_t n : std::u32string_view(U"一二三四五六七八九十百千零〇两"))
        if (c == n) return true;
    return false;
}

// The leading numeral run and its length in bytes.
std::optional<std::pair<std::string, std::size_t>> split_leading_numeral(std::string_view t) {
    std::size_t pos = 0;
    while (pos < t.size()) {
        auto s = core::decode_utf8_at(t, pos);
        if (!s.valid || !is_numeral(s.scalar)) break;
        pos += s.length;
    }
    // No numeral at the start is reported as nothing, so callers never see an empty number. For
    // 十二条 the result is 十二 with a length of 6 bytes.
    if (pos == 0) return std::nullopt;
    return std::pair{std::string(t.substr(0, pos)), pos};
}

// Removes the prefix only when it matches; on false the view is untouched, so alternatives can be
// tried one after the other.
bool take(std::string_view& t, std::string_view prefix) {
    if (!t.starts_with(prefix)) return false;
    t.remove_prefix(prefix.size());
    return true;
}

constexpr std::string_view kSeparators[] = {"、", "，", ",", "和", "及", "与"};

bool take_separator(std::string_view& t) {
    for (auto s : kSeparators)
        if (take(t, s)) return true;
    return false;
}

enum class CiteKind { Law, Case, Unrecognized };
// One reference found in the draft. The text is what an issue shows; law_key, version and article,
// or case_number, are what is matched against the ledger. The line_kind is the section it stood
// in: 0 body, 1 points needing attention, 2 excluded, 3 the library's own reference material.
struct Citation {
    std::string text;
    CiteKind kind = CiteKind::Unrecognized;
    std::string law_key;
    std::optional<std::string> version;
    uint32_t article = 0;
    std::string case_number;
    int line_kind = 0;
};

// The trailing blanks belong to the match, so the text after it starts directly at 第 if an article
// follows.
const core::Regex& title_re() {
    static const core::Regex re = core::Regex::must("《([^《》\\n]{1,80})》\\s*", "draft law title");
    return re;
}
// Finds links written without title marks. Since the link text may not contain 《 or 》, such a link
// is not also picked up by title_re.
const core::Regex& link_re() {
    static const core::Regex re = core::Regex::must(
        "\\[([^\\[\\]《》\\n]{1,60}?)\\s*第([0-9一二三四五六七八九十百千零〇两]+)条\\]\\(qm-law:", "draft law link");
    return re;
}
// Accepts half-width and full-width brackets round the year. The lazy repeat stops at the first 号,
// so two case numbers in one sentence stay separate.
const core::Regex& case_re() {
    static const core::Regex re =
        core::Regex::must("[（(]\\s*[0-9]{4}\\s*[）)]\\s*[\\p{Han}A-Za-z0-9]{1,40}?号", "draft case number");
    return re;
}

// The first text is the form handed to the parser, the second the form shown to the user. A text
// the parser rejects is dropped without an issue.
void add_law(std::vector<Citation>& out, const std::string& text, const std::string& shown, int kind) {
    auto p = citation_law_identity::parse_law_article_citation(text);
    if (!p) return;
    Citation c;
    c.text = shown;
    c.kind = CiteKind::Law;
    c.law_key = p->title;
    c.version = p->version;
    c.article = p->article;
    c.line_kind = kind;
    out.push_back(std::move(c));
}

// Collects the references of one line. After a title it walks through a whole list of articles:
// 《民法典》第12、13条第2款和第20条 yields articles 12, 13 and 20, each carrying the law's name. Links and case
// numbers are then searched over the same line.
void find_citations(std::string_view line, int kind, std::vector<Citation>& out) {
    for (const auto& m : title_re().find_all(line)) {
        const std::string law(core::trim_unicode_whitespace(m.str(1)));
        std::string_view t = line.substr(m.end);
        if (!t.starts_with("第")) continue;
        for (;;) {
            if (!take(t, "第")) break;
            std::vector<std::string> numbers;
            auto n = split_leading_numeral(t);
            if (!n) break;
            numbers.push_back(n->first);
            t.remove_prefix(n->second);
            // Reads further numbers that share one 第 and one 条. The work is done on a copy, and
            // the position moves only when a numeral follows the separator, so a comma that merely
            // continues the sentence is not swallowed.
            for (;;) {
                std::string_view probe = t;
                if (!take_separator(probe)) break;
                auto more = split_leading_numeral(probe);
                if (!more) break;
                numbers.push_back(more->first);
                probe.remove_prefix(more->second);
                t = probe;
            }
            if (!take(t, "条")) break;
            std::string suffix;
            {
                std::string_view probe = t;
                if (take(probe, "之"))
                    if (auto s = split_leading_numeral(probe)) {
                        suffix = "之" + s->first;
                        probe.remove_prefix(s->second);
                        t = probe;
                    }
            }
            // Skips paragraph, item and point numbers, which play no part in matching, so that a
            // separator behind them can still continue the list. A 第 not followed by one of these
            // units is left in place.
            for (;;) {
                std::string_view probe = t;
                if (!take(probe, "第")) break;
                auto s = split_leading_numeral(probe);
                if (!s) break;
                probe.remove_prefix(s->second);
                if (!(take(probe, "款") || take(probe, "项") || take(probe, "目"))) break;
                t = probe;
            }
            // With a suffix such as 之一 the reference is kept as unrecognized and never compared
            // with the ledger, since matching it to the plain article would check the wrong
            // provision. The suffix is attached to each number in the list.
            for (const auto& num : numbers) {
                const std::string text = "《" + law + "》第" + num + "条";
                if (suffix.empty()) {
                    add_law(out, text, text, kind);
                } else {
                    Citation c;
                    c.text = text + suffix;
                    c.kind = CiteKind::Unrecognized;
                    c.line_kind = kind;
                    out.push_back(std::move(c));
                }
            }
            // The list goes on only over a separator followed by another 第; anything else ends the
            // references belonging to this title.
            std::string_view probe = t;
            if (!take_separator(probe)) break;
            probe = core::trim_start_unicode_whitespace(probe);
            if (!probe.starts_with("第")) break;
            t = probe;
        }
    }
    for (const auto& m : link_re().find_all(line)) {
        const std::string law(core::trim_unicode_whitespace(m.str(1)));
        const std::string num(m.str(2));
        // The title marks are added for the parser only; the issue shows the name as the link has
        // it.
        add_law(out, "《" + law + "》第" + num + "条", law + "第" + num + "条", kind);
    }
    for (const auto& m : case_re().find_all(line)) {
        Citation c;
        c.text = std::string(core::trim_unicode_whitespace(m.str()));
        c.kind = CiteKind::Case;
        c.case_number = citation_receipts::normalize_case_number(c.text);
        c.line_kind = kind;
        out.push_back(std::move(c));
    }
}

std::size_t leading_spaces(std::string_view l) {
    std::size_t n = 0;
    while (n < l.size() && l[n] == ' ') ++n;
    return n;
}

// Position in the draft's outline, carried from line to line. The stack holds the open headings
// with their section kind, and levels rise towards the top. Bold labels use level 7, below every
// real heading.
struct Reader {
    std::vector<std::pair<int, int>> stack;  // level, kind
    int appendix = 0;  // the level appendix mode was entered at; 0 when off
    char fence = 0;
    std::size_t fence_len = 0;

    int top() const { return stack.empty() ? 0 : stack.back().second; }
    // Closes headings of the same or a deeper level, so that what remains on top is the parent of
    // the new one.
    void pop_from(int level) {
        while (!stack.empty() && stack.back().first >= level) stack.pop_back();
    }
};

// Lets a title match whether or not it is written with blanks, as in 附录 D and 附录D.
std::string without_ws(std::string_view text) {
    std::string out;
    for (core::Utf8Step s : core::Utf8Scalars(text))
        if (!core::is_unicode_whitespace(s.scalar)) core::append_utf8(out, s.scalar);
    return out;
}

bool contains(std::string_view t, std::string_view w) { return t.find(w) != std::string_view::npos; }

// Returns the kind of the line (after any heading or label change), or
// none for a line inside a fence.
std::optional<int> read_line(Reader& r, std::string_view line) {
    if (r.fence) {
        std::string_view t = line.substr(leading_spaces(line));
        std::size_t run = 0;
        while (run < t.size() && t[run] == r.fence) ++run;
        // A fence closes only on a run of the same character at least as long as the opening one
        // with nothing behind it, so three backticks inside a block of four do not end it.
        if (run >= r.fence_len && core::is_blank(t.substr(run))) r.fence = 0;
        return std::nullopt;
    }
    {
        const std::size_t ind = leading_spaces(line);
        if (ind <= 3) {
            std::string_view t = line.substr(ind);
            if (!t.empty() && (t[0] == '`' || t[0] == '~')) {
                const char ch = t[0];
                std::size_t run = 0;
                while (run < t.size() && t[run] == ch) ++run;
                // Backticks later on the line mean inline code rather than an opening fence;
                // taking it for a fence would hide the following lines from the check.
                if (run >= 3 && (ch == '~' || t.substr(run).find('`') == std::string_view::npos)) {
                    r.fence = ch;
                    r.fence_len = run;
                    return std::nullopt;
                }
            }
        }
    }
    std::string_view t = core::trim_start_unicode_whitespace(line);
    std::size_t hashes = 0;
    while (hashes < t.size() && t[hashes] == '#') ++hashes;
    if (hashes >= 1 && hashes <= 6) {
        std::string_view rest = t.substr(hashes);
        if (take(rest, " ") || take(rest, "\t") || take(rest, "\u3000")) {
            const std::string_view title = core::trim_unicode_whitespace(rest);
            if (!title.empty()) {
                const int level = int(hashes);
                // Siblings and their children are closed before the new kind is worked out,
                // because an unnamed heading inherits from its parent. Under "## 需要注意" a "### 合同"
                // stays kind 1, while a following "## 理由" is back at 0.
                r.pop_from(level);
                const std::string w = without_ws(title);
                // Appendix mode lasts through deeper headings and ends at a heading of the same or
                // a higher rank that does not name an appendix. It permits the short bold labels
                // further down.
                if (contains(w, "附录")) r.appendix = level;
                else if (r.appendix && r.appendix >= level) r.appendix = 0;
                int kind;
                // The order decides when a title matches several names: reference material comes
                // before excluded, and excluded before points needing attention.
                if (contains(w, "附录D") || contains(w, "附录d") || contains(w, "本库参考")) kind = 3;
                else if (contains(w, "律师排除") || contains(w, "附录C") || contains(w, "附录c")) kind = 2;
                else if (contains(w, "需要注意") || contains(w, "待核事项")) kind = 1;
                else kind = r.top();
                r.stack.emplace_back(level, kind);
                return kind;
            }
        }
    }
    // List marker.
    if (t.starts_with("- ") || t.starts_with("* ") || t.starts_with("+ ")) {
        // List markers are removed so that a bold label is also recognized as a list item. Only
        // this local view is shortened; the caller searches the full line for references.
        t.remove_prefix(2);
        t = core::trim_start_unicode_whitespace(t);
    } else {
        std::size_t d = 0;
        while (d < t.size() && t[d] >= '0' && t[d] <= '9') ++d;
        if (d > 0) {
            std::string_view rest = t.substr(d);
            if (take(rest, ". ") || take(rest, "、") || take(rest, "．") || take(rest, ") "))
                t = core::trim_start_unicode_whitespace(rest);
        }
    }
    if (t.starts_with("**")) {
        const auto close = t.find("**", 2);
        if (close != std::string_view::npos) {
            // Bold text counts as a label only if it stands alone or is followed by a colon, which
            // keeps emphasis at the start of a sentence from changing the section.
            const std::string_view after = core::trim_start_unicode_whitespace(t.substr(close + 2));
            if (after.empty() || after.starts_with(":") || after.starts_with("：")) {
                std::string_view label = core::trim_unicode_whitespace(t.substr(2, close - 2));
                bool prefix = false;
                bool ok = true;
                if (take(label, "附录")) {
                    prefix = true;
                    for (;;)
                        if (!(take(label, " ") || take(label, "\t") || take(label, "\u3000"))) break;
                    if (label.empty()) ok = false;
                }
                char letter = 0;
                std::size_t letter_len = 0;
                if (ok) {
                    auto s = core::decode_utf8_at(label, 0);
                    char32_t c = s.scalar;
                    // Full-width letters are shifted to their ASCII counterparts, and lower case
                    // is raised below, so one comparison covers every way of writing the letter.
                    if (c >= U'Ａ' && c <= U'Ｚ') c = c - U'Ａ' + 'A';
                    else if (c >= U'ａ' && c <= U'ｚ') c = c - U'ａ' + 'a';
                    if (s.valid && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
                        letter = char(c >= 'a' ? c - 'a' + 'A' : c);
                        letter_len = s.length;
                    } else {
                        ok = false;
                    }
                }
                if (ok) {
                    if (letter > 'D') ok = false;
                    else if (!prefix) {
                        const std::string_view next = core::trim_start_unicode_whitespace(label.substr(letter_len));
                        // Without the word 附录 a lone letter is accepted only inside an appendix
                        // and with a list mark behind it, as in "C、".
                        ok = r.appendix && (next.starts_with("、") || next.starts_with("。") || next.starts_with(".") ||
                                            next.starts_with("．"));
                    }
                }
                if (ok) {
                    // A new label replaces the previous one. A and B then take the kind of the
                    // surrounding heading, while C and D set their own, so an A label after a C
                    // label is no longer treated as excluded.
                    r.pop_from(7);
                    int kind = r.top();
                    if (letter == 'C') kind = 2;
                    else if (letter == 'D') kind = 3;
                    r.stack.emplace_back(7, kind);
                    if (prefix) r.appendix = 7;
                }
            }
        }
    }
    return r.top();
}

// The index is the class from mark_class, plus 5 for a reference with no row in the ledger; both
// must keep the same order.
std::string_view class_label(int c) {
    static constexpr std::string_view labels[] = {"已采用", "待核", "已排除", "采用或标记后原文已变", "还没标记",
                                                  "不在检索结果里"};
    return labels[c];
}

// Lower is better, which lets the caller take the minimum over several rows. Unmarked is tested
// before stale, so class 3 always means that a real mark was overtaken by a change of the text.
int mark_class(const ItemMark& m) {
    if (m.state == MarkState::Unmarked) return 4;
    if (m.stale) return 3;
    return m.state == MarkState::Adopted ? 0 : m.state == MarkState::Pending ? 1 : 2;
}

std::string joined_list(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < 8; ++i) out += (i ? "、" : "") + items[i];
    return out;
}

// Gives the full total, not the remainder: of 11 entries joined_list shows 8 and this adds " 等 11
// 项".
std::string more_text(std::size_t n) { return n > 8 ? fill_text(" 等 {} 项", {std::to_string(n)}) : std::string(); }

}  // namespace

// Reports references that the ledger does not support in the section where they stand. The
// unconfirmed flag should reflect how the draft was ordered: when it is set, unmarked rows can
// pass on their own quality, otherwise only marks count.
std::vector<OpenIssue> check_research_draft(std::string_view title, std::string_view body,
                                            const ResearchLedger& ledger, bool unconfirmed) {
    std::vector<Citation> citations;
    Reader reader;
    std::size_t pos = 0;
    while (pos <= body.size()) {
        const auto nl = body.find('\n', pos);
        std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Every line must go through read_line in order, because headings and fences change the
        // state for the lines after them. Lines inside a fence return nothing and are not
        // searched.
        if (auto kind = read_line(reader, line)) find_citations(line, *kind, citations);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }

    std::vector<std::string> unadopted, pending, unrecognized;
    std::vector<std::string> unadopted_keys, pending_keys;
    std::set<std::string> reported;
    // Keeps the row keys attached to an issue free of duplicates and limited to 20; the text of
    // the issue still counts every reference.
    const auto add_keys = [](std::vector<std::string>& keys, const std::vector<std::string>& rows) {
        for (const auto& k : rows)
            if (keys.size() < 20 && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    };
    for (const Citation& c : citations) {
        // Reference material is not bound to the list of basis rows, so its citations are not
        // checked, not even for being unrecognizable.
        if (c.line_kind == 3) continue;
        if (c.kind == CiteKind::Unrecognized) {
            if (std::find(unrecognized.begin(), unrecognized.end(), c.text) == unrecognized.end())
                unrecognized.push_back(c.text);
            continue;
        }
        std::vector<std::string> rows;
        // The starting values mean "no row found" and "not usable". Both then move to the best
        // value among the matching rows, so one adopted version of an article is enough when the
        // draft names none.
        int cls = 5, readiness = 2;
        std::string key;
        if (c.kind == CiteKind::Law) {
            key = "law:" + c.law_key + ":" + std::to_string(c.article) + ":" + c.version.value_or("");
            for (const auto& r : ledger.statutes) {
                if (r.identity.law_key != c.law_key || r.identity.article != std::to_string(c.article) ||
                    !r.identity.suffix.empty())
                    continue;
                // A version named in the draft must match exactly; without one, every version of
                // the article is considered.
                if (c.version && r.identity.version_label != c.version) continue;
                rows.push_back(r.key);
                cls = std::min(cls, mark_class(r.mark));
                const int e = statute_basis_eligibility(r);
                if (e == 0) readiness = 0;
                else if (e == 1 && readiness > 1) readiness = 1;
            }
        } else {
            key = "case:" + c.case_number;
            for (const auto& r : ledger.cases) {
                if (citation_receipts::normalize_case_number(r.identity.case_no) != c.case_number) continue;
                rows.push_back(r.key);
                cls = std::min(cls, mark_class(r.mark));
                if (case_ready(r)) readiness = 0;
            }
        }
        bool finding_pending = false, finding_unadopted = false;
        // Accepted without an issue are adopted rows anywhere, pending ones under points needing
        // attention and excluded ones in their appendix. In an unconfirmed draft, unmarked rows
        // ready as basis pass too, and those of unknown validity pass only under points needing
        // attention. An excluded article cited in the body matches none of these and is reported
        // with 已排除.
        if (cls == 0 || (cls == 1 && c.line_kind == 1) || (cls == 2 && c.line_kind == 2)) {
        } else if (cls == 4 && unconfirmed && readiness == 0) {
        } else if (cls == 4 && unconfirmed && readiness == 1 && c.line_kind == 1) {
        } else if (cls == 4 && unconfirmed && readiness == 1) {
            finding_pending = true;
        } else {
            finding_unadopted = true;
        }
        if (!finding_pending && !finding_unadopted) continue;
        // Each law article or case is reported once, at its first misplaced use. The key is stored
        // only for real findings, so an accepted use earlier in the draft does not hide a wrong
        // one later.
        if (!reported.insert(key).second) continue;
        if (finding_unadopted) {
            unadopted.push_back(c.text + "（" + std::string(class_label(cls)) + "）");
            add_keys(unadopted_keys, rows);
        } else {
            pending.push_back(c.text);
            add_keys(pending_keys, rows);
        }
    }

    // The name is clipped because it is repeated in each message; a blank title gets a
    // placeholder.
    std::string name = clip_chars(core::trim_unicode_whitespace(title), 40);
    if (name.empty()) name = "未命名";
    std::vector<OpenIssue> out;
    const auto finding = [&](std::string kind, std::string label, std::vector<std::string> refs) {
        OpenIssue i;
        i.kind = std::move(kind);
        i.label = std::move(label);
        i.ref_keys = std::move(refs);
        out.push_back(std::move(i));
    };
    if (!unadopted.empty())
        finding("draft_cites_unadopted",
                fill_text("答复稿「{}」{}：{}{}。这只是提示，不影响保存；请对照检索结果确认，或回到检索结果里补标记",
                          {name, unconfirmed ? "引用了未经律师确认或不在本次清单的依据" : "引用了未采用的依据",
                           joined_list(unadopted), more_text(unadopted.size())}),
                unadopted_keys);
    if (!pending.empty())
        finding("draft_cites_pending_in_body",
                fill_text("答复稿「{}」时效未核的条文写进了正文：{}{}。请移到“需要注意 / 待核事项”，或先在检索结果里采用这一条；这只是提示，不影响保存",
                          {name, joined_list(pending), more_text(pending.size())}),
                pending_keys);
    // These issues carry no row keys, since such references were never looked up in the ledger.
    if (!unrecognized.empty())
        finding("draft_cites_unrecognized",
                fill_text("答复稿「{}」里有软件无法识别的引用：{}{}。带“之一”等后缀的条文软件认不出，请自行核对；这只是提示，不影响保存",
                          {name, joined_list(unrecognized), more_text(unrecognized.size())}),
                {});
    // At most one issue per group, in a fixed order; an empty result means that nothing was found
    // to report.
    return out;
}

}  // namespace qm::legal_research
