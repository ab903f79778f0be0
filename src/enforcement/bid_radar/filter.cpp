/*
 * Decides what a notice is from its text: its region, its type, its legal-service tag, and whether
 * a subscriber's settings let it through. Nearly everything is plain substring search over UTF-8,
 * so results hang on the order in which words and rules are tried. Region functions build on
 * normalize_province, which tries the place keyword table before the province names. filter_notice
 * runs its rejections in sequence and collects legal words last. No function changes shared state;
 * the tables are just read.
 */
#include "enforcement/bid_radar/filter.h"

#include <fmt/format.h>

#include <algorithm>

#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"

namespace qm::bid_radar {

namespace {

// An empty word is found in every text, so callers with configurable words must drop blanks first.
bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(text, w); });
}

}  // namespace

// The vector is never freed, so the reference stays valid until the process ends.
// normalize_province returns the first name that matches, which makes the order part of its
// result.
const std::vector<std::string_view>& province_short_names() {
    static const std::vector<std::string_view>* names = new std::vector<std::string_view>{
        "北京", "天津", "河北", "山西", "内蒙古", "辽宁", "吉林", "黑龙江", "上海", "江苏", "浙江",
        "安徽", "福建", "江西", "山东", "河南", "湖北", "湖南", "广东", "广西", "海南", "重庆",
        "四川", "贵州", "云南", "西藏", "陕西", "甘肃", "青海", "宁夏", "新疆"};
    return *names;
}

// The zero bytes keep field boundaries apart: address "ab" with title "c" hashes differently from
// "a" with "bc". A missing budget adds nothing after the last separator, while a budget of 0 adds
// "0", so those differ too. Changing the field order or separators changes the hash of every
// notice.
std::string notice_raw_hash(std::string_view address, std::string_view title, std::string_view published_at,
                            std::optional<std::int64_t> budget_cents) {
    std::string bytes;
    bytes.append(address);
    bytes.push_back('\0');
    bytes.append(title);
    bytes.push_back('\0');
    bytes.append(published_at);
    bytes.push_back('\0');
    if (budget_cents) bytes += std::to_string(*budget_cents);
    return core::sha256_hex(bytes);
}

std::optional<std::string> match_region_keyword(std::string_view text) {
    const auto& table = region_keyword_table();
    const RegionKeyword* best = nullptr;
    size_t best_pos = 0, best_len = 0;
    for (const RegionKeyword& row : table) {
        const size_t pos = text.find(row.keyword);
        if (pos == std::string_view::npos) continue;
        const size_t len = core::count_scalars(row.keyword);
        // Two keywords at the same position mean that one begins with the other, and the longer is
        // the more exact place. Strict comparisons keep the earlier row on a full tie.
        if (!best || pos < best_pos || (pos == best_pos && len > best_len)) {
            best = &row;
            best_pos = pos;
            best_len = len;
        }
    }
    if (!best) return std::nullopt;
    return std::string(best->province);
}

std::optional<std::string> normalize_province(std::string_view region) {
    // Place keywords go first, so a text that names just a city can still give its province.
    if (auto hit = match_region_keyword(region)) return hit;
    std::string_view t = core::trim_unicode_whitespace(region);
    for (std::string_view suffix : {"省级", "壮族自治区", "回族自治区", "维吾尔自治区", "自治区", "省", "市"}) {
        while (t.ends_with(suffix)) t.remove_suffix(suffix.size());
    }
    // Reached when no keyword matched. List order decides here, not position in the text: if
    // neither name is a keyword, "浙江江苏" gives 江苏, which is listed first. The search covers the
    // whole region text, so full titles can be passed in.
    for (std::string_view name : province_short_names()) {
        if (t == name || contains(region, name)) return std::string(name);
    }
    return std::nullopt;
}

// The views point into the keyword table and follow its row order; an unknown province gives an
// empty list.
std::vector<std::string_view> province_places(std::string_view short_name) {
    std::vector<std::string_view> out;
    for (const RegionKeyword& row : region_keyword_table())
        if (row.province == short_name) out.push_back(row.keyword);
    return out;
}

std::optional<std::string> infer_notice_region(std::string_view title, const std::optional<std::string>& hint) {
    // The place named in the title, with its province in front.
    std::optional<std::string> from_title;
    if (auto province = normalize_province(title)) {
        std::string_view place;
        size_t best = std::string_view::npos;
        // Looks for the earliest keyword within the chosen province, because match_region_keyword
        // returns the province but not the word that led to it.
        for (const RegionKeyword& row : region_keyword_table()) {
            const size_t pos = title.find(row.keyword);
            if (row.province == *province && pos < best) {
                best = pos;
                place = row.keyword;
            }
        }
        // No place is left when the province came from the name list, so the province stands
        // alone. A place that already starts with the province is kept as it is, to avoid doubling
        // it; otherwise a row mapping 杭州 to 浙江 gives "浙江杭州".
        from_title = place.empty() || place.starts_with(*province) ? std::string(place.empty() ? *province : place)
                                                                    : *province + std::string(place);
    }
    const std::string given = hint ? std::string(core::trim_unicode_whitespace(*hint)) : std::string();
    const auto given_province = given.empty() ? std::nullopt : normalize_province(given);
    // With no place in the title, the hint is returned in its own words, provided a province can
    // be read from it.
    if (!from_title) return given_province ? std::optional<std::string>(given) : std::nullopt;
    // The presence check comes first because two empty optionals compare equal, which would let an
    // unreadable hint win.
    if (given_province && normalize_province(*from_title) == given_province) return given;
    return from_title;
}

// Differs from infer_notice_region when the title names no place: the site's text is then kept
// even if no province can be read from it.
std::optional<std::string> resolve_notice_region(std::string_view title, const std::optional<std::string>& region) {
    const auto title_region = infer_notice_region(title, std::nullopt);
    const std::string given = region ? std::string(core::trim_unicode_whitespace(*region)) : std::string();
    if (!title_region) return given.empty() ? std::nullopt : std::optional<std::string>(given);
    const auto given_province = given.empty() ? std::nullopt : normalize_province(given);
    if (!given_province) return title_region;
    return normalize_province(*title_region) == given_province ? std::optional<std::string>(given) : title_region;
}

bool is_result_notice(std::string_view raw) {
    // Brackets are made full-width so that one spelling in the list matches both forms of
    // 中标（成交）结果. Failed and terminated procurements count as results too.
    const std::string title = core::replace_every(core::replace_every(raw, "(", "（"), ")", "）");
    return contains_any(title, {"中标（成交）结果", "中标公告", "中标结果", "成交公告", "成交结果", "成交公示", "结果公示",
                                "结果公告", "流标", "废标", "招标失败", "采购失败", "失败公告", "终止公告", "候选人公示",
                                "成交候选人"});
}

std::string notice_type_of_title(std::string_view title, std::string_view default_type) {
    // Results are tested before corrections, so "中标结果更正公告" is 成交 and not 更正公告. The title keeps its
    // own brackets here, which is why 延期 is listed with both forms.
    if (is_result_notice(title)) return "成交";
    if (contains_any(title, {"更正", "补遗", "澄清", "变更公告", "延期公告", "采购延期", "招标延期", "延期开标", "延期（",
                             "延期("}))
        return "更正公告";
    if (contains(title, "单一来源")) return "单一来源";
    return std::string(default_type);
}

std::string classify_legal_service(std::string_view text) {
    // The first rule that matches wins: a text with both 顾问 and 诉讼 is tagged 顾问.
    if (contains(text, "顾问")) return "顾问";
    if (contains(text, "诉讼")) return "诉讼代理";
    // Tender and procurement agencies are removed before looking for 代理; otherwise "招标代理服务" would
    // be tagged as litigation instead of falling through to 其他.
    if (contains(core::replace_every(core::replace_every(text, "招标代理", ""), "采购代理", ""), "代理")) return "诉讼代理";
    if (contains(text, "仲裁")) return "诉讼代理";
    if (contains_any(text, {"司法辅助", "公证", "调解"})) return "司法辅助";
    if (contains_any(text, {"破产", "管理人"})) return "破产选聘";
    return "其他";
}

}  // namespace qm::bid_radar

#include "enforcement/bid_radar/records.h"
#include "enforcement/bid_radar/text.h"

namespace qm::bid_radar {

namespace {

// The words that make a notice one of legal services, most specific first;
// every one found is reported.
constexpr std::string_view kLegalWords[] = {"法律顾问", "法律服务", "律师事务所", "律师", "诉讼", "仲裁", "法律咨询",
                                            "法律", "破产管理人", "公证", "调解", "司法鉴定"};

}  // namespace

// The first failing rule sets the rejection and returns with no keywords, so rule order decides
// which reason is reported. A result without a rejection has at least one keyword.
NoticeFilterResult filter_notice(const NoticeCandidate& c, const BidRadarSettings& settings) {
    NoticeFilterResult out;
    // The space keeps a word from forming across the join of title and category.
    const std::string text = std::string(c.title) + " " + c.category_raw.value_or("");
    if (contains(c.title, "拍卖")) {
        out.rejection = "拍卖公告";
        return out;
    }
    for (const std::string& word : settings.exclude_keywords) {
        const std::string_view w = core::trim_unicode_whitespace(word);
        // Blank entries are skipped, since an empty word would match and reject every notice.
        if (!w.empty() && contains(text, w)) {
            out.rejection = "含排除词：" + std::string(w);
            return out;
        }
    }
    // A notice without a budget passes, as does one exactly at the floor.
    if (settings.min_budget_cents && c.budget_cents && *c.budget_cents < *settings.min_budget_cents) {
        out.rejection = "预算低于下限";
        return out;
    }
    if (!region_matches_subscription(c.region, settings.regions) ||
        !city_matches_subscription(c.region, settings.cities)) {
        out.rejection = "不在订阅地区";
        return out;
    }
    for (std::string_view word : kLegalWords) {
        // A shorter word inside an earlier match adds nothing ("法律" in "法律顾问").
        if (!contains(text, word)) continue;
        // This relies on longer words standing earlier in kLegalWords: "法律顾问" is recorded first,
        // then "法律" is dropped. With the order reversed both would be reported.
        const bool inside = std::any_of(out.keywords.begin(), out.keywords.end(),
                                        [&](const std::string& k) { return contains(k, word); });
        if (!inside) out.keywords.emplace_back(word);
    }
    // The procurement catalogue files legal services under C2301 (法律服务).
    if (out.keywords.empty() && c.category_code && core::trim_unicode_whitespace(*c.category_code).starts_with("C2301"))
        out.keywords.emplace_back("法律服务");
    // Reached with no keywords when neither a legal word nor a C2301 category code was found.
    if (out.keywords.empty()) out.rejection = "与法律服务无关";
    return out;
}

}  // namespace qm::bid_radar
