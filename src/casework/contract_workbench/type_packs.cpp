/*
 * Decides whether a contract belongs to a known type and, if so, builds the prompt block of review
 * points for it. resolve_type_pack takes title and body from the document and hands them with the
 * user's hint to select_type_pack, which weighs the hint first, then the title, then the body.
 * Matching runs on the output of normalize_match_text, so the words in the tables must be written
 * in that form: lower case, without spaces or punctuation. A selection carries either a pack and
 * its source or a reason for refusal, and both cases end in one log line.
 */
#include "casework/contract_workbench/type_packs.h"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "models/promptvault/promptvault.h"

namespace qm::contract_workbench {

namespace {

using namespace std::string_view_literals;

// Compared whole with the stem of a hint, so they stand without the suffix 合同. 采购 is not listed:
// the hint "采购合同" names no pack and leaves the choice to the title.
constexpr std::array kSaleAliases = {"买卖"sv, "货物买卖"sv, "购销"sv, "销售"sv, "订货"sv};
// Looked up as substrings of the title. 采购及安装 needs its own entry because "设备采购及安装合同" does not
// contain 采购合同.
constexpr std::array kSaleTitleKeywords = {"买卖合同"sv, "购销合同"sv, "采购合同"sv, "采购及安装"sv, "采购安装"sv,
                                           "供货合同"sv, "销售合同"sv, "订货合同"sv, "货物买卖"sv};
// A weight of 2 or more makes a feature strong, and rank_packs_by_body wants at least one strong
// feature. Words of weight 1 add points but cannot qualify a pack alone.
constexpr std::array kSaleBodyFeatures = {
    BodyFeature{"出卖人", 3}, BodyFeature{"买受人", 3}, BodyFeature{"标的物", 3}, BodyFeature{"质量异议", 2},
    BodyFeature{"所有权保留", 2}, BodyFeature{"验收", 1}, BodyFeature{"交付", 1}, BodyFeature{"价款", 1}};
// An exclusion beats a keyword: "软件采购合同" contains 采购合同 but is turned down by 软件.
constexpr std::array kSaleTitleExclusions = {"融资租赁"sv, "承揽"sv, "加工定作"sv, "定作"sv, "建设工程"sv,
                                             "施工合同"sv, "借款"sv, "租赁"sv, "委托"sv, "服务合同"sv,
                                             "股权转让"sv, "商品房"sv, "房屋"sv, "服务采购"sv, "劳务"sv,
                                             "软件"sv, "工程"sv};
// Shorter than the title list, so a body that merely mentions 租赁, 委托 or 工程 is not ruled out.
constexpr std::array kSaleBodyExclusions = {"融资租赁"sv, "承揽"sv, "加工定作"sv, "定作"sv,
                                            "建设工程"sv, "施工合同"sv, "股权转让"sv};

// The spans point at the constexpr arrays above, which live as long as the program. A further pack
// needs an id of its own, since packs are told apart by id.
const std::array<ContractTypePack, 1> kPacks = {ContractTypePack{
    "sale", "买卖合同", "0.1", "contract_review/types/sale", kSaleAliases, kSaleTitleKeywords, kSaleBodyFeatures,
    kSaleTitleExclusions, kSaleBodyExclusions}};

// Words of a title that names only a part of a transaction.
constexpr std::array kPartialDocumentWords = {"补充协议"sv, "补充合同"sv, "变更协议"sv, "变更合同"sv,
                                              "框架协议"sv, "框架合同"sv, "订单"sv,   "意向书"sv,
                                              "备忘录"sv,   "确认单"sv,   "对账单"sv};

// The ASCII ranges leave out the dollar and percent signs, angle brackets, caret, underscore,
// backtick and vertical bar; these stay in the text, so "ABC!$" becomes "abc$".
bool is_match_punctuation(char32_t c) {
    if (c < 0x80) {
        return (c >= 0x21 && c <= 0x23) || (c >= 0x26 && c <= 0x2F) || c == 0x3A || c == 0x3B || c == 0x3D ||
               c == 0x3F || c == 0x40 || (c >= 0x5B && c <= 0x5D) || c == 0x7B || c == 0x7D || c == 0x7E;
    }
    static constexpr char32_t kOthers[] = {0x00B7, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x2026, 0x3001,
                                           0x3002, 0x300A, 0x300B, 0x300C, 0x300D, 0x300E, 0x300F, 0x3010,
                                           0x3011, 0xFF01, 0xFF08, 0xFF09, 0xFF0C, 0xFF1A, 0xFF1B, 0xFF1F, 0xFF5E};
    return std::find(std::begin(kOthers), std::end(kOthers), c) != std::end(kOthers);
}

bool is_separator(char32_t c) { return core::is_unicode_whitespace(c) || is_match_punctuation(c); }

// The full lower-case mapping of one character (it may give several).
void append_lower(std::string& out, char32_t c) {
    UChar src[2];
    int32_t n = 0;
    UBool error = false;
    U16_APPEND(src, n, 2, static_cast<UChar32>(c), error);
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale is ICU's root locale, so the result does not depend on the machine's
    // language settings.
    const int32_t len = error ? 0 : u_strToLower(dst, 8, src, n, "", &status);
    // A character that cannot be mapped is kept as it is rather than lost.
    if (error || U_FAILURE(status)) {
        core::append_utf8(out, c);
        return;
    }
    for (int32_t i = 0; i < len;) {
        UChar32 x = 0;
        U16_NEXT(dst, i, len, x);
        core::append_utf8(out, static_cast<char32_t>(x));
    }
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::span<const std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

// The part must not be empty: the search would then find the same position again without end.
size_t count_non_overlapping(std::string_view text, std::string_view part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Expects a normalised token. The stem must equal the label's stem or an alias as a whole, so
// "销售合同" names the sale pack while "设备销售" does not.
bool hint_names_pack(std::string_view token, const ContractTypePack& pack) {
    const std::string stem = contract_review::contract_name_stem(token);
    if (stem.empty()) return false;
    if (stem == contract_review::contract_name_stem(normalize_match_text(pack.label))) return true;
    return std::find(pack.aliases.begin(), pack.aliases.end(), stem) != pack.aliases.end();
}

bool title_matches(const ContractTypePack& pack, std::string_view nt) {
    return !contains_any(nt, pack.title_exclusions) && contains_any(nt, pack.title_keywords);
}

// Highest score first; equal scores are ordered by id, so the result does not depend on table
// order.
void sort_ranking(std::vector<std::pair<int64_t, const ContractTypePack*>>& ranking) {
    std::sort(ranking.begin(), ranking.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second->id < b.second->id;
    });
}

// Keeps a pointer to the pack, which must therefore outlive the selection.
TypePackSelection chosen(const ContractTypePack& pack, std::string_view source) {
    return {&pack, std::string(source), std::nullopt};
}
TypePackSelection refused(TypePackSkip reason) { return {nullptr, {}, reason}; }

}  // namespace

std::span<const ContractTypePack> contract_type_packs() { return kPacks; }

std::string_view type_pack_skip_name(TypePackSkip reason) {
    switch (reason) {
        case TypePackSkip::NoSignal: return "NoSignal";
        case TypePackSkip::PartialDocument: return "PartialDocument";
        case TypePackSkip::Conflict: return "Conflict";
        case TypePackSkip::Ambiguous: return "Ambiguous";
    }
    return "NoSignal";
}

// Dropping separators joins the words around them: "出卖人 买受人" becomes "出卖人买受人". Lower-casing may
// lengthen the text, so the reserved size is just a starting point.
std::string normalize_match_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const core::Utf8Step step : core::Utf8Scalars(text)) {
        if (is_separator(step.scalar)) continue;
        append_lower(out, step.scalar);
    }
    return out;
}

bool same_contract_type(std::string_view a, std::string_view b) {
    const std::string na = normalize_match_text(a), nb = normalize_match_text(b);
    const std::string sa = contract_review::contract_name_stem(na), sb = contract_review::contract_name_stem(nb);
    // Without this test two blank texts would count as the same type.
    if (sa.empty() || sb.empty()) return false;
    if (sa == sb) return true;
    // Stems that differ can still meet in one pack, through an alias on one side and the label on
    // the other.
    return std::ranges::any_of(contract_type_packs(), [&](const ContractTypePack& pack) {
        return hint_names_pack(na, pack) && hint_names_pack(nb, pack);
    });
}

// Splitting comes before normalising, because normalising erases the boundaries: "销售、代理" must give
// 销售 and 代理, while the joined 销售代理 would name no pack.
std::vector<std::string> hint_tokens(std::string_view hint) {
    std::vector<std::string> tokens;
    std::string piece;
    const auto flush = [&] {
        std::string normalized = normalize_match_text(piece);
        if (!normalized.empty()) tokens.push_back(std::move(normalized));
        piece.clear();
    };
    for (const core::Utf8Step step : core::Utf8Scalars(hint)) {
        if (is_separator(step.scalar))
            flush();
        else
            core::append_utf8(piece, step.scalar);
    }
    // The last piece has no separator after it.
    flush();
    return tokens;
}

// Counts at most three occurrences per feature, so a word repeated throughout a long contract
// cannot decide alone: five times 出卖人 gives 3 × 3 = 9, the same as 出卖人, 买受人 and 标的物 once each.
int64_t body_feature_score(const ContractTypePack& pack, std::string_view normalized_body) {
    int64_t score = 0;
    for (const BodyFeature& f : pack.body_features)
        score += static_cast<int64_t>(std::min<size_t>(count_non_overlapping(normalized_body, f.text), 3)) * f.weight;
    return score;
}

// The pointers in the result lead into the given span, which must outlive them.
std::vector<std::pair<int64_t, const ContractTypePack*>> rank_packs_by_body(std::span<const ContractTypePack> packs,
                                                                           std::string_view normalized_body) {
    std::vector<std::pair<int64_t, const ContractTypePack*>> ranking;
    for (const ContractTypePack& pack : packs) {
        if (contains_any(normalized_body, pack.body_exclusions)) continue;
        // 验收, 交付 and 价款 three times each would score 9, yet without a strong feature the pack is
        // left out.
        const bool strong = std::any_of(pack.body_features.begin(), pack.body_features.end(), [&](const BodyFeature& f) {
            return f.weight >= 2 && contains(normalized_body, f.text);
        });
        if (!strong) continue;
        const int64_t score = body_feature_score(pack, normalized_body);
        // A single 出卖人 scores 3 and is too little; with one 买受人 it reaches 6 and is ranked.
        if (score > 5) ranking.emplace_back(score, &pack);
    }
    sort_ranking(ranking);
    return ranking;
}

// Another pack contradicts this one when it leads by 3 or more: 9 against 6 is a conflict, 8
// against 6 is not. In a table of one pack, just the exclusions can cause a conflict.
bool body_conflicts(const ContractTypePack& pack, std::string_view normalized_body,
                    std::span<const ContractTypePack> table) {
    if (contains_any(normalized_body, pack.body_exclusions)) return true;
    const int64_t own = body_feature_score(pack, normalized_body);
    for (const auto& [score, other] : rank_packs_by_body(table, normalized_body))
        if (other->id != pack.id && score >= 6 && score - own >= 3) return true;
    return false;
}

TypePackSelection select_type_pack(std::span<const ContractTypePack> table, std::string_view hint,
                                   std::string_view title, std::string_view body) {
    const std::string nt = normalize_match_text(title);
    const std::string nb = normalize_match_text(body);
    // Comes before the hint, so "设备买卖补充协议" is refused even when the user names 买卖合同.
    if (contains_any(nt, kPartialDocumentWords)) return refused(TypePackSkip::PartialDocument);

    const std::vector<std::string> tokens = hint_tokens(hint);
    // The first pack in table order that a token names settles the matter, by choice or refusal.
    // Tokens that name no pack, such as 代理 in "销售、代理", do no harm.
    for (const ContractTypePack& pack : table) {
        const bool named =
            std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return hint_names_pack(t, pack); });
        if (!named) continue;
        // The hint does not override the contract: 买卖合同 as hint with the title "房屋买卖合同" is a
        // conflict because of 房屋.
        if (contains_any(nt, pack.title_exclusions)) return refused(TypePackSkip::Conflict);
        for (const ContractTypePack& other : table)
            if (other.id != pack.id && title_matches(other, nt)) return refused(TypePackSkip::Conflict);
        if (body_conflicts(pack, nb, table)) return refused(TypePackSkip::Conflict);
        return chosen(pack, "用户提示");
    }

    // A hint that names no pack can still rule packs out. "租赁合同" contains 租赁, an exclusion of the
    // sale pack, so even a title such as "设备采购合同" no longer leads there.
    const std::string nh = normalize_match_text(hint);
    // These are copies, so pointers to them must not leave this function; in_table turns them back
    // into table entries. title_hits takes its pointers after the last push_back, since growth
    // would move the elements.
    std::vector<ContractTypePack> candidates;
    for (const ContractTypePack& pack : table)
        if (nh.empty() || (!contains_any(nh, pack.title_exclusions) && !contains_any(nh, pack.body_exclusions)))
            candidates.push_back(pack);
    if (candidates.empty()) return refused(TypePackSkip::Conflict);

    std::vector<const ContractTypePack*> title_hits;
    for (const ContractTypePack& pack : candidates)
        if (title_matches(pack, nt)) title_hits.push_back(&pack);
    // Finds the table entry by id. Candidates were copied from the table, so the search succeeds
    // for them.
    const auto in_table = [&](const ContractTypePack* p) -> const ContractTypePack& {
        for (const ContractTypePack& t : table)
            if (t.id == p->id) return t;
        return *p;
    };

    if (title_hits.empty()) {
        // Ranks the candidates rather than the whole table, so packs ruled out by the hint do not
        // compete.
        const auto ranking = rank_packs_by_body(candidates, nb);
        if (ranking.empty()) return refused(TypePackSkip::NoSignal);
        // With two or more ranked packs the best needs a lead of at least 3: 9 against 6 is
        // chosen, 8 against 6 is ambiguous.
        if (ranking.size() == 1 || ranking[0].first - ranking[1].first > 2)
            return chosen(in_table(ranking[0].second), "正文特征");
        return refused(TypePackSkip::Ambiguous);
    }
    if (title_hits.size() == 1) {
        // The body may contradict the title but need not support it: "采购合同" with an empty body is
        // accepted, with 股权转让 in the body it is refused.
        if (body_conflicts(*title_hits[0], nb, table)) return refused(TypePackSkip::Conflict);
        return chosen(in_table(title_hits[0]), "合同标题");
    }
    // Several packs fit the title, so the body decides, with the same floor of 6 and lead of 3 as
    // elsewhere.
    std::vector<std::pair<int64_t, const ContractTypePack*>> kept;
    for (const ContractTypePack* pack : title_hits)
        if (const int64_t score = body_feature_score(*pack, nb); score >= 6) kept.emplace_back(score, pack);
    sort_ranking(kept);
    if (kept.empty() || (kept.size() > 1 && kept[0].first - kept[1].first < 3)) return refused(TypePackSkip::Ambiguous);
    return chosen(in_table(kept[0].second), "合同标题");
}

// Headings are not left out, so their words also count in the body checks.
std::string contract_body_text(const std::vector<contract_review::ContractParagraph>& paragraphs) {
    std::string body;
    for (const auto& p : paragraphs) {
        const std::string text = p.text();
        const std::string_view trimmed = core::trim_unicode_whitespace(text);
        if (trimmed.empty()) continue;
        if (!body.empty()) body += "\n\n";
        body += trimmed;
    }
    return body;
}

// A document without a title passes an empty one, which matches no keyword and leaves the choice
// to hint and body.
ResolvedTypePack resolve_type_pack(std::string_view hint, const contract_review::ContractDocument& document) {
    const std::string title = contract_review::contract_title(document.paragraphs).value_or(std::string());
    const TypePackSelection selection =
        select_type_pack(contract_type_packs(), hint, title, contract_body_text(document.paragraphs));
    ResolvedTypePack resolved;
    if (selection.pack) {
        const ContractTypePack& pack = *selection.pack;
        resolved.guidance = "\n\n## 类型要点怎么用\n";
        resolved.guidance += "- Host 按" + selection.source + "判断本合同属于「" + std::string(pack.label) +
                             "」,加载了下面的要点。若你判断交易实质不是这一类,忽略这份要点,按审查方法第 0 "
                             "条自行审,并在 `summary` 里写明判断。\n";
        resolved.guidance +=
            "- 要点逐项对照合同,分三种处理:合同里已有且写得够的,不写进结果;有但不够的,写成风险点;完全没有的,"
            "按「缺失关键条款」写(`paragraph_index` 用 null、`anchor_text` 留空、`action` 用 \"comment\")"
            "。是否需要补、补到什么程度,按当前审查口径的门槛决定。\n";
        resolved.guidance +=
            "- 本文件只是交易文件的一部分时(补充协议、变更协议、框架协议、订单、意向书、备忘录),缺失项不逐条报,在 "
            "`preconditions` 里列出需一并审查的主合同与其他文件。\n";
        resolved.guidance += "- 本合同可能还含其他类型的内容,要点只覆盖本类部分;其余部分照常按审查方法第 0 条与逐条审查细则审。\n";
        resolved.guidance += "- 合规与资质类要点与其他要点同等对待。\n";
        resolved.guidance += "- 要点不是穷举:要点里没写的,照样按逐条审查细则审。\n";
        resolved.guidance += "- 仅当该风险点正是要点这一项所指的问题时,才可用该项的法律名称和条号作 `basis`;其余仍按细则 10。\n\n";
        // The pack's own points come last, after the rules on how to use them.
        resolved.guidance += promptvault::prompt_by_id(pack.prompt_id);
        resolved.uses.push_back({std::string(pack.id), std::string(pack.label), std::string(pack.version), selection.source});
    }
    // Written with or without a pack; a refusal reads "id=- source= skipped=Some(NoSignal)". Hint,
    // title and body text stay out of the log.
    base::append_diagnostic_log_line(
        "[contract-workbench] type_pack id=" + std::string(selection.pack ? selection.pack->id : "-") +
        " source=" + selection.source + " skipped=" +
        (selection.skipped ? "Some(" + std::string(type_pack_skip_name(*selection.skipped)) + ")" : std::string("None")));
    return resolved;
}

}  // namespace qm::contract_workbench
