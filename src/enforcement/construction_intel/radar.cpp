/*
 * Searches a public tender site for construction notices, scores them against saved settings,
 * stores the ones it keeps and sums them up in a Markdown digest. A refresh turns search answers
 * into records, records into scored opportunities, and writes those under a hashed id, so a notice
 * met again updates its row. Listing reads rows back by score, filters them by ignore flag and
 * deadline, and builds the same kind of digest. Both paths share one settings row, which also
 * holds the last run's tally text; listing splits that text to recover the run's failures.
 */
#include "enforcement/construction_intel/radar.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "foundation/commands/feature_usage.h"
#include "foundation/core/error.h"
#include "foundation/core/instant_order.h"
#include "foundation/core/json.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::construction_intel {

using commands::CommandAnswer;
using commands::CommandCall;

namespace {

constexpr std::string_view kSourceName = "江苏公共资源交易网";
constexpr std::string_view kSearchPath = "/inteligentsearch/rest/esinteligentsearch/getFullTextDataNew";
// These words play two parts: they come first among the search words, and they earn 12 points
// instead of 6 when found in a notice. Scoring looks for them even when the settings do not list
// them.
constexpr std::string_view kCoreWords[] = {"施工总承包", "工程总承包", "EPC", "改造工程"};
constexpr std::string_view kTenderCategories[] = {"采购公告", "招标公告", "更正公告", "采购意向",
                                                  "招标计划/招标计划变更公告", "资格预审公告"};
constexpr std::string_view kResultCategories[] = {"成交公告", "中标结果公告", "中标公告", "成交结果公告"};
// Order matters here: split_jiangsu_region returns the first entry it finds, so a text naming both
// 南京 and 南通 resolves to 南通.
constexpr std::string_view kJiangsuCities[] = {"南通", "南京", "苏州", "无锡", "常州", "徐州", "扬州",
                                               "镇江", "泰州", "盐城", "淮安", "连云港", "宿迁"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
template <size_t N>
bool one_of(std::string_view text, const std::string_view (&table)[N]) {
    return std::find(std::begin(table), std::end(table), text) != std::end(table);
}
// Matching in both directions lets a setting be longer or shorter than the parsed name: "南通市" in
// the settings matches the parsed "南通", and so does "南通" itself.
bool either_contains(std::string_view a, std::string_view b) { return contains(a, b) || contains(b, a); }

// Gives 32 lowercase hex digits for the 16 digest bytes. The zero padding keeps the length fixed,
// since a byte of 10 must print as "0a" and not "a". Row ids are built from this text, so any
// change to its form would make known notices look new.
std::string md5_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json list(const std::vector<std::string>& v) {
    Json a = Json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

std::string now_local() { return core::format_rfc3339_local(core::system_clock_instance().now()); }

// Reads by position, so the indexes 0 to 22 must follow the order of kColumns. A null score
// becomes 0, null flags become false, and a null or malformed keyword or reason list becomes an
// empty list, so one damaged list does not fail the whole read.
ConstructionOpportunity read_row(db::Statement& s) {
    ConstructionOpportunity o;
    o.id = s.column_text(0);
    o.source_id = s.column_text(1);
    o.source_url = s.column_text(2);
    o.title = s.column_text(3);
    o.project_no = s.column_optional_text(4);
    o.purchaser_name = s.column_optional_text(5);
    o.agency_name = s.column_optional_text(6);
    o.platform_name = s.column_optional_text(7);
    o.region = s.column_optional_text(8);
    o.notice_type = s.column_optional_text(9);
    o.category_raw = s.column_optional_text(10);
    o.budget_amount_cents = s.column_optional_int64(11);
    o.bid_deadline = s.column_optional_text(12);
    o.published_at = s.column_text(13);
    o.matched_keywords = parse_string_list_json(s.column_optional_text(14).value_or(""));
    o.opportunity_tag = s.column_optional_text(15);
    o.score = static_cast<std::int32_t>(s.column_optional_int64(16).value_or(0));
    o.score_reasons = parse_string_list_json(s.column_optional_text(17).value_or(""));
    o.raw_hash = s.column_text(18);
    o.ignored = s.column_optional_int64(19).value_or(0) != 0;
    o.starred = s.column_optional_int64(20).value_or(0) != 0;
    o.first_seen_at = s.column_text(21);
    o.last_seen_at = s.column_text(22);
    return o;
}

// One order serves three places: the SELECT list, the INSERT column list and the indexes in
// read_row. The INSERT also spells out 23 placeholders and binds 23 values in this order, so
// adding or moving a column means changing all of them together.
constexpr std::string_view kColumns =
    "id, source_id, source_url, title, project_no, purchaser_name, agency_name, platform_name, region, notice_type, "
    "category_raw, budget_amount_cents, bid_deadline, published_at, matched_keywords, opportunity_tag, score, "
    "score_reasons, raw_hash, ignored, starred, first_seen_at, last_seen_at";

// Treats a blank value as missing, but hands back a present one untrimmed. Callers that need clean
// text trim it themselves, as is done for the platform name.
std::optional<std::string> present(const std::optional<std::string>& v) {
    if (!v || core::trim_unicode_whitespace(*v).empty()) return std::nullopt;
    return v;
}

// Returns the points and the reason to show with them. With target cities set, a city match gives
// 25, a province match alone gives 15, and anything else gives 0 with a reason. Without target
// cities, a province match gives 20 and a miss gives no reason at all. For example, 江苏南京 with city
// 南通 and region 江苏 in the settings scores 15.
std::pair<std::int32_t, std::optional<std::string>> score_region(const std::optional<std::string>& region,
                                                                 const std::vector<std::string>& regions,
                                                                 const std::vector<std::string>& cities) {
    if (!present(region)) return {0, "地域未披露，不记区域分"};
    const auto [province, city] = split_jiangsu_region(*region);
    // The city is tried before the province, because a region that matches the city usually
    // matches the province too and would otherwise stop at 15 instead of 25.
    if (!cities.empty()) {
        if (city)
            for (const auto& c : cities)
                if (either_contains(*city, c)) return {25, *city + "地区 +25"};
        if (province)
            for (const auto& r : regions)
                if (either_contains(*province, r)) return {15, *province + "省域匹配 +15"};
        return {0, "不在目标城市"};
    }
    if (province)
        for (const auto& r : regions)
            if (either_contains(*province, r)) return {20, *province + "地区 +20"};
    return {0, std::nullopt};
}

}  // namespace

// Every key is written for every opportunity; an optional value that is absent becomes null and is
// not left out. The budget stays in cents.
Json opportunity_to_json(const ConstructionOpportunity& o) {
    Json j = Json::object();
    j["id"] = o.id;
    j["sourceId"] = o.source_id;
    j["sourceUrl"] = o.source_url;
    j["title"] = o.title;
    j["projectNo"] = opt(o.project_no);
    j["purchaserName"] = opt(o.purchaser_name);
    j["agencyName"] = opt(o.agency_name);
    j["platformName"] = opt(o.platform_name);
    j["region"] = opt(o.region);
    j["noticeType"] = opt(o.notice_type);
    j["categoryRaw"] = opt(o.category_raw);
    j["budgetAmountCents"] = o.budget_amount_cents ? Json(*o.budget_amount_cents) : Json(nullptr);
    j["bidDeadline"] = opt(o.bid_deadline);
    j["publishedAt"] = o.published_at;
    j["matchedKeywords"] = list(o.matched_keywords);
    j["opportunityTag"] = opt(o.opportunity_tag);
    j["score"] = o.score;
    j["scoreReasons"] = list(o.score_reasons);
    j["rawHash"] = o.raw_hash;
    j["ignored"] = o.ignored;
    j["starred"] = o.starred;
    j["firstSeenAt"] = o.first_seen_at;
    j["lastSeenAt"] = o.last_seen_at;
    return j;
}

// A missing or null filter yields the struct's own defaults, while any other value, even an empty
// object or a non-object, starts from open_only set to true. Keys of the wrong type are ignored
// without an error, so {"openOnly": "no"} still lists open notices only.
OpportunityListFilter opportunity_filter_from_json(const Json* filter) {
    OpportunityListFilter f;
    if (!filter || filter->is_null()) return f;
    f.open_only = true;
    if (!filter->is_object()) return f;
    if (auto it = filter->find("includeIgnored"); it != filter->end() && it->is_boolean()) f.include_ignored = *it;
    if (auto it = filter->find("openOnly"); it != filter->end() && it->is_boolean()) f.open_only = *it;
    if (auto it = filter->find("nowRfc3339"); it != filter->end() && it->is_string()) f.now_rfc3339 = it->get<std::string>();
    return f;
}

// Used in two cases: as the settings when no row is stored yet, and as the initial lists when a
// run is recorded before such a row exists.
ConstructionIntelSettings default_construction_intel_settings() {
    ConstructionIntelSettings s;
    s.regions = {"江苏"};
    s.cities = {"南通"};
    s.include_keywords = {"施工总承包", "工程总承包", "EPC",      "房屋建筑", "市政工程", "城市更新",
                          "装饰装修",   "机电安装",   "钢结构",   "地基基础", "改造工程"};
    return s;
}

// All or nothing: one item that is not a string empties the whole result, so ["南通", 3] gives no
// items rather than just 南通. Bad JSON and an empty text give an empty list as well, which callers
// can't tell apart from a stored empty list.
std::vector<std::string> parse_string_list_json(std::string_view text) {
    auto json = core::parse_json(text);
    if (!json || !json->is_array()) return {};
    std::vector<std::string> out;
    for (const Json& item : *json) {
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string string_list_json(const std::vector<std::string>& items) { return core::to_json_text(list(items)); }

// The settings live in the single row with id 1. When it does not exist the defaults are returned
// as a success; only a database error gives the unexpected value. A null minimum budget stays
// unset, which scoring treats differently from a minimum of zero.
std::expected<ConstructionIntelSettings, std::string> load_construction_intel_settings(const db::V5Database& database) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto s = conn.value()->query(
        "SELECT enabled, regions, cities, include_keywords, exclude_keywords, min_budget_cents, last_run_at, "
        "last_run_result FROM construction_intel_settings WHERE id = 1");
    if (!s) return std::unexpected(s.error().text());
    auto row = s->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) return default_construction_intel_settings();
    ConstructionIntelSettings out;
    out.enabled = s->column_optional_int64(0).value_or(0) != 0;
    out.regions = parse_string_list_json(s->column_optional_text(1).value_or(""));
    out.cities = parse_string_list_json(s->column_optional_text(2).value_or(""));
    out.include_keywords = parse_string_list_json(s->column_optional_text(3).value_or(""));
    out.exclude_keywords = parse_string_list_json(s->column_optional_text(4).value_or(""));
    out.min_budget_cents = s->column_optional_int64(5);
    out.last_run_at = s->column_optional_text(6);
    out.last_run_result = s->column_optional_text(7);
    return out;
}

// Creates row 1 from the default lists, disabled, if there is none. On an existing row the
// conflict clause touches just the two last-run columns, so recording a run can't overwrite the
// user's lists, budget floor or enabled flag.
std::expected<void, std::string> record_construction_run(const db::V5Database& database, std::string_view run_at,
                                                         std::string_view result) {
    const auto d = default_construction_intel_settings();
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto written = conn.value()->execute(
        "INSERT INTO construction_intel_settings (id, enabled, regions, cities, include_keywords, exclude_keywords, "
        "min_budget_cents, last_run_at, last_run_result) VALUES (1, 0, ?, ?, ?, '[]', NULL, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET last_run_at = excluded.last_run_at, last_run_result = excluded.last_run_result",
        string_list_json(d.regions), string_list_json(d.cities), string_list_json(d.include_keywords),
        std::string(run_at), std::string(result));
    if (!written) return std::unexpected(written.error().text());
    return {};
}

// Inserts a new notice or refreshes a known one by id. The conflict clause leaves out ignored,
// starred and first_seen_at on purpose to the effect that the user's marks and the first sighting
// survive each later run; adding them there would reset them to the values of the freshly built
// opportunity.
std::expected<void, std::string> upsert_construction_opportunity(const db::V5Database& database,
                                                                 const ConstructionOpportunity& o) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto written = conn.value()->execute(
        fmt::format("INSERT INTO construction_opportunities ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                    "?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET title = excluded.title, "
                    "purchaser_name = excluded.purchaser_name, agency_name = excluded.agency_name, "
                    "platform_name = excluded.platform_name, region = excluded.region, "
                    "notice_type = excluded.notice_type, category_raw = excluded.category_raw, "
                    "budget_amount_cents = excluded.budget_amount_cents, bid_deadline = excluded.bid_deadline, "
                    "published_at = excluded.published_at, matched_keywords = excluded.matched_keywords, "
                    "opportunity_tag = excluded.opportunity_tag, score = excluded.score, "
                    "score_reasons = excluded.score_reasons, raw_hash = excluded.raw_hash, "
                    "last_seen_at = excluded.last_seen_at",
                    kColumns),
        o.id, o.source_id, o.source_url, o.title, o.project_no, o.purchaser_name, o.agency_name, o.platform_name,
        o.region, o.notice_type, o.category_raw, o.budget_amount_cents, o.bid_deadline, o.published_at,
        string_list_json(o.matched_keywords), o.opportunity_tag, static_cast<std::int64_t>(o.score),
        string_list_json(o.score_reasons), o.raw_hash, o.ignored, o.starred, o.first_seen_at, o.last_seen_at);
    if (!written) return std::unexpected(written.error().text());
    return {};
}

// Filters run in code on the rows already read, at most the 500 best by score, so the result can
// be shorter than 500. A row with no deadline counts as open, and an empty comparison time turns
// the deadline check off.
std::expected<std::vector<ConstructionOpportunity>, std::string> list_construction_opportunities(
    const db::V5Database& database, const OpportunityListFilter& filter, std::string_view comparison_time) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto s = conn.value()->query(fmt::format(
        "SELECT {} FROM construction_opportunities ORDER BY score DESC, published_at DESC LIMIT 500", kColumns));
    if (!s) return std::unexpected(s.error().text());
    std::vector<ConstructionOpportunity> out;
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error().text());
        if (!*row) break;
        ConstructionOpportunity o = read_row(*s);
        if (!filter.include_ignored && o.ignored) continue;
        // Deadlines are written "+08:00", the comparison time in any offset.
        if (filter.open_only && !comparison_time.empty() && o.bid_deadline && !o.bid_deadline->empty() &&
            !core::rfc3339_not_earlier(*o.bid_deadline, comparison_time))
            continue;
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<std::string> construction_search_words(const ConstructionIntelSettings& settings) {
    std::vector<std::string> words(std::begin(kCoreWords), std::end(kCoreWords));
    for (const auto& k : settings.include_keywords)
        if (!k.empty() && std::find(words.begin(), words.end(), k) == words.end()) words.push_back(k);
    words.resize(std::min<size_t>(words.size(), 4));
    return words;
}

// The offset counts records, not pages: the second page asks for 20, not 1. The map sorts the
// keys, so the order of the entries below has no effect.
Json jsggzy_search_body(std::string_view word, std::int64_t offset) {
    // Keys in ascending byte order, as the site's own page sends them.
    std::map<std::string, Json> body = {
        {"token", ""},          {"pn", offset},          {"rn", 20},
        {"sdt", ""},            {"edt", ""},             {"wd", std::string(word)},
        {"inc_wd", ""},         {"exc_wd", ""},          {"fields", "title"},
        {"cnum", "001"},        {"sort", "{\"infodatepx\":\"0\"}"}, {"ssort", "title"},
        {"cl", 200},            {"terminal", ""},        {"condition", nullptr},
        {"time", nullptr},      {"highlights", "title"}, {"statistics", nullptr},
        {"unionCondition", nullptr}, {"accuracy", ""},   {"noParticiple", "0"},
        {"searchRange", nullptr}, {"isBusiness", "1"},
    };
    Json out = Json::object();
    for (auto& [k, v] : body) out[k] = std::move(v);
    return out;
}

// Separates "nothing found" from "not understood". A missing or null result, or missing or null
// records, gives an empty list, while a wrong type at any level gives an error. One bad record
// rejects the whole answer, including the records before it.
std::expected<std::vector<JsRecord>, std::string> parse_jsggzy_search_response(std::string_view text) {
    auto json = core::parse_json(text);
    if (!json) return std::unexpected("江苏公资解析失败：" + json.error().message);
    std::vector<JsRecord> out;
    if (!json->is_object()) return std::unexpected(std::string("江苏公资解析失败：invalid type: expected struct SearchResponse"));
    const auto result = json->find("result");
    if (result == json->end() || result->is_null()) return out;
    if (!result->is_object()) return std::unexpected(std::string("江苏公资解析失败：invalid type: expected struct SearchResult"));
    const auto records = result->find("records");
    if (records == result->end() || records->is_null()) return out;
    if (!records->is_array()) return std::unexpected(std::string("江苏公资解析失败：invalid type: expected a sequence"));
    for (const Json& r : *records) {
        if (!r.is_object()) return std::unexpected(std::string("江苏公资解析失败：invalid type: expected struct JsRecord"));
        JsRecord rec;
        // Pairs each JSON key with the member it fills, so all eight share the same checks. A
        // missing or null key leaves its member unset, which later code tells apart from an empty
        // string.
        for (auto [key, field] : {std::pair{"title", &rec.title}, {"titlenew", &rec.titlenew},
                                  {"categoryname", &rec.categoryname}, {"categorynum", &rec.categorynum},
                                  {"zhuanzainew", &rec.zhuanzainew}, {"fieldvalue", &rec.fieldvalue},
                                  {"infodatepx", &rec.infodatepx}, {"linkurl", &rec.linkurl}}) {
            const auto it = r.find(key);
            if (it == r.end() || it->is_null()) continue;
            if (!it->is_string())
                return std::unexpected(fmt::format("江苏公资解析失败：invalid type for `{}`, expected a string", key));
            *field = it->get<std::string>();
        }
        out.push_back(std::move(rec));
    }
    return out;
}

// Returns province and city. "江苏省南通市" is compacted to "江苏南通" and gives 江苏 and 南通, while "江苏省"
// alone gives the province without a city. A text that matches no known place comes back whole as
// the province, so "北京市" keeps its "市". Blank input gives neither.
std::pair<std::optional<std::string>, std::optional<std::string>> split_jiangsu_region(std::string_view raw) {
    const std::string text(core::trim_unicode_whitespace(raw));
    if (text.empty()) return {std::nullopt, std::nullopt};
    // Dropping the suffixes and spaces lets "江苏 省 南通 市" match the same table entries as "江苏南通".
    std::string compact = core::replace_every(core::replace_every(core::replace_every(text, "省", ""), "市", ""), " ", "");
    if (contains(compact, "江苏") || contains(text, "江苏省")) {
        for (std::string_view c : kJiangsuCities)
            if (contains(compact, c) || contains(text, c)) return {"江苏", std::string(c)};
        return {"江苏", std::nullopt};
    }
    // Without the province name the rule is stricter: the text must equal a city or begin with
    // one. "南通市海门区" is accepted, but a city name in the middle of another text is not taken as a
    // location.
    for (std::string_view c : kJiangsuCities)
        if (compact == c || text.starts_with(c)) return {"江苏", std::string(c)};
    return {text, std::nullopt};
}

// Covers title, date and address, so a change in any of them gives a new hash. The caller passes
// an empty date for an undated notice to keep the hash steady.
std::string opportunity_raw_hash(std::string_view title, std::string_view published, std::string_view source_url) {
    return md5_hex(fmt::format("{}|{}|{}", title, published, source_url));
}

// With a project number the id rests on source, number and address, so an edited title keeps the
// same row. Without one the number's place stays empty and the raw hash stands in, so an edited
// title or date leads to a new row.
std::string opportunity_id(std::string_view source_id, const std::optional<std::string>& project_no,
                           std::string_view source_url, std::string_view raw_hash) {
    const bool numbered = project_no && !project_no->empty();
    return md5_hex(fmt::format("{}|{}|{}", source_id, project_no.value_or(""), numbered ? source_url : raw_hash));
}

// Adds up five parts, each with a reason line for the reader: region up to 25, keywords up to 25,
// budget up to 20, deadline 12 and completeness up to 5. A notice with 钢结构 and EPC, a region in a
// target city, no budget, no deadline, and both address and date gets 18 + 25 + 0 + 0 + 2 = 45.
OpportunityScore score_opportunity(const ScoreInput& in) {
    OpportunityScore out;
    const std::string match =
        in.title + " " + in.category_code.value_or("") + " " + in.category_name.value_or("");
    // Exclusion comes first and ends the scoring, so an excluded notice carries this one reason
    // and no points. jsggzy_record_to_opportunity recognises the case by the text "排除词" in the
    // reason, so rewording it here must be matched there. Empty words are skipped because every
    // text contains the empty string.
    for (const auto& k : in.exclude_keywords) {
        if (!k.empty() && contains(match, k)) {
            out.reasons = {"命中排除词「" + k + "」"};
            return out;
        }
    }
    // Each word is kept once, since the next step gives points per entry. A core word that is also
    // in the settings, such as EPC in the defaults, must not count twice.
    for (const auto& k : in.include_keywords)
        if (!k.empty() && contains(match, k) &&
            std::find(out.matched_keywords.begin(), out.matched_keywords.end(), k) == out.matched_keywords.end())
            out.matched_keywords.push_back(k);
    for (std::string_view k : kCoreWords)
        if (contains(match, k) &&
            std::find(out.matched_keywords.begin(), out.matched_keywords.end(), k) == out.matched_keywords.end())
            out.matched_keywords.emplace_back(k);
    const auto [region_points, region_reason] = score_region(in.region, in.regions, in.cities);
    if (region_reason) out.reasons.push_back(*region_reason);
    std::int32_t keyword_points = 0;
    // The cap applies after every addition: three core words run 12, 24, then 25 rather than 36.
    for (const auto& k : out.matched_keywords) keyword_points = std::min(25, keyword_points + (one_of(k, kCoreWords) ? 12 : 6));
    if (!out.matched_keywords.empty()) out.reasons.push_back(fmt::format("命中关键词 +{}", keyword_points));
    std::int32_t budget_points = 0;
    if (!in.budget_cents) {
        out.reasons.emplace_back("金额未披露，待核验");
    } else if (!in.min_budget_cents) {
        out.reasons.emplace_back("已披露金额 +10");
        budget_points = 10;
    } else if (*in.budget_cents < *in.min_budget_cents) {
        out.reasons.emplace_back("金额低于下限");
    } else {
        out.reasons.emplace_back("金额达标 +20");
        budget_points = 20;
    }
    std::int32_t deadline_points = 0;
    if (in.deadline && !core::trim_unicode_whitespace(*in.deadline).empty()) {
        // Instants, so a deadline written in another offset compares right.
        const auto at = core::parse_rfc3339(*in.deadline);
        const auto now = core::parse_rfc3339(in.now);
        // If either time fails to parse, the two are compared as plain text. For parsed times,
        // 10:00+08:00 is 02:00 UTC and so has passed at 03:00 UTC, though its text sorts later. A
        // deadline equal to the current time is still open.
        const bool passed = at && now ? *at < *now : *in.deadline < in.now;
        if (passed) {
            out.reasons.emplace_back("已截止，排除");
            out.deadline_passed = true;
        } else {
            out.reasons.emplace_back("仍在报名期内 +12");
            deadline_points = 12;
        }
    } else {
        out.reasons.emplace_back("截止时间未披露，待核验");
    }
    // Each true condition adds one, so this lies between 0 and 5.
    std::int32_t complete = 0;
    complete += in.deadline && !in.deadline->empty();
    complete += in.budget_cents.has_value();
    complete += in.detail_text && !in.detail_text->empty();
    complete += !in.source_url.empty();
    complete += !in.published.empty();
    if (complete > 0) out.reasons.push_back(fmt::format("信息完整度 +{}", complete));
    // The parts reach at most 25 + 25 + 20 + 12 + 5 = 87, so the clamp changes nothing with these
    // weights; it holds the range if a weight is raised.
    out.score = std::clamp(keyword_points + region_points + budget_points + deadline_points + complete, 0, 100);
    return out;
}

// Turns one search hit into a row ready to store, or returns nothing when the hit has no usable
// title or link, is not a tender notice, or hits an exclusion word. Hits carry no budget, deadline
// or detail text into the scoring, so those parts add no points and the notice is marked for
// checking instead.
std::optional<ConstructionOpportunity> jsggzy_record_to_opportunity(const JsRecord& r,
                                                                    const ConstructionIntelSettings& settings,
                                                                    std::string_view run_time,
                                                                    std::string_view site_origin) {
    // A titlenew that is present wins even when it is empty, in which case the hit is dropped
    // below and title is not tried.
    const auto& raw_title = r.titlenew ? r.titlenew : r.title;
    if (!raw_title) return std::nullopt;
    // The search asks for highlighted titles, so the markup has to go before matching and hashing.
    // Left in, it could split a keyword in two, and the same notice found through different words
    // could get different hashes.
    std::string title = core::replace_every(*raw_title, "<font color='red'>", "");
    title = core::replace_every(title, "<font color=\"red\">", "");
    title = std::string(core::trim_unicode_whitespace(core::replace_every(title, "</font>", "")));
    if (title.empty()) return std::nullopt;
    const std::string category(core::trim_unicode_whitespace(r.categoryname.value_or("")));
    // Categories must match a table entry exactly, so an unknown category is dropped just like a
    // result notice.
    if (category.empty() || one_of(category, kResultCategories) || !one_of(category, kTenderCategories))
        return std::nullopt;
    const std::string link(core::trim_unicode_whitespace(r.linkurl.value_or("")));
    if (link.empty()) return std::nullopt;
    // A relative link is joined to the origin as it stands, with no slash added. The full address
    // goes into the hash, so for relative links another origin means another id.
    const std::string url =
        link.starts_with("http://") || link.starts_with("https://") ? link : std::string(site_origin) + link;
    const std::string published = present(r.infodatepx) ? *r.infodatepx : std::string(run_time);
    std::optional<std::string> region;
    if (r.fieldvalue) {
        // The parts are joined without suffixes, "江苏省南通市" becoming "江苏南通". score_region splits
        // that text again, so it has to stay readable for split_jiangsu_region.
        const auto [province, city] = split_jiangsu_region(*r.fieldvalue);
        if (province && city) region = *province + *city;
        else if (province) region = province;
        else if (city) region = city;
    }
    // A dateless hit hashes an empty date: hashing the run time would give it
    // a new id, and a new row, on every run.
    const std::string raw_hash = opportunity_raw_hash(title, present(r.infodatepx) ? *r.infodatepx : "", url);
    ScoreInput in;
    in.min_budget_cents = settings.min_budget_cents;
    in.title = title;
    in.source_url = url;
    in.published = published;
    in.regions = settings.regions;
    in.cities = settings.cities;
    in.include_keywords = settings.include_keywords;
    in.exclude_keywords = settings.exclude_keywords;
    in.now = std::string(run_time);
    in.region = region;
    in.category_name = category;
    in.category_code = r.categorynum;
    const OpportunityScore score = score_opportunity(in);
    if (score.deadline_passed) return std::nullopt;
    // A score of 0 alone is not enough to drop a hit; the reason must also show that an exclusion
    // word was the cause.
    if (score.score == 0 && std::any_of(score.reasons.begin(), score.reasons.end(),
                                        [](const std::string& s) { return contains(s, "排除词"); }))
        return std::nullopt;
    ConstructionOpportunity o;
    o.id = opportunity_id("jsggzy", std::nullopt, url, raw_hash);
    o.source_id = "jsggzy";
    o.source_url = url;
    o.title = title;
    if (auto p = present(r.zhuanzainew)) o.platform_name = std::string(core::trim_unicode_whitespace(*p));
    o.region = region;
    o.notice_type = category;
    o.category_raw = r.categorynum;
    o.published_at = published;
    o.matched_keywords = score.matched_keywords;
    o.score_reasons = score.reasons;
    o.opportunity_tag = "江苏公资";
    o.score = score.score;
    o.raw_hash = raw_hash;
    // Both times start equal. When the row already exists, the upsert moves only last_seen_at.
    o.first_seen_at = o.last_seen_at = std::string(run_time);
    return o;
}

Json digest_to_json(const ConstructionIntelDigest& d) {
    Json j = Json::object();
    j["markdown"] = d.markdown;
    j["topFollowups"] = list(d.top_followups);
    j["watchItems"] = list(d.watch_items);
    j["actions"] = list(d.actions);
    j["sourceFailures"] = list(d.source_failures);
    return j;
}

// Leaves out ignored items, ranks the rest and builds the lists and the Markdown side by side from
// the same strings. Ranks 1 to 3 become follow-ups and ranks 4 to 8 watch items; with nine items
// the ninth appears in neither.
ConstructionIntelDigest build_construction_digest(const std::vector<ConstructionOpportunity>& items,
                                                  const std::vector<std::string>& failures, std::string_view time) {
    // Pointers avoid copying the opportunities; they stay valid because items is not changed while
    // the digest is built.
    std::vector<const ConstructionOpportunity*> order;
    for (const auto& o : items)
        if (!o.ignored) order.push_back(&o);
    std::stable_sort(order.begin(), order.end(), [](const ConstructionOpportunity* a, const ConstructionOpportunity* b) {
        if (a->score != b->score) return a->score > b->score;
        const bool ad = a->bid_deadline.has_value(), bd = b->bid_deadline.has_value();
        // At equal scores, items without a deadline come first, then the earliest deadline.
        // Deadlines are compared as text here, which follows time order only while they share one
        // format and offset.
        if (ad != bd) return !ad;
        if (ad && bd) return *a->bid_deadline < *b->bid_deadline;
        return false;
    });
    ConstructionIntelDigest d;
    std::string md = fmt::format("# 建工经营情报简报\n\n生成时间：{}\n\n## TOP 3 立即跟进\n\n", time);
    for (size_t i = 0; i < order.size() && i < 3; ++i) {
        const auto& o = *order[i];
        d.top_followups.push_back(fmt::format("{}（评分 {}；{}）", o.title, o.score, o.region.value_or("地域待核验")));
        md += fmt::format("{}. {}\n", i + 1, d.top_followups.back());
        // Just the first three reasons are shown, so the order in which score_opportunity adds
        // them decides what the reader sees: region, then keywords, then budget.
        for (size_t k = 0; k < o.score_reasons.size() && k < 3; ++k) md += "   - " + o.score_reasons[k] + "\n";
        md += "   - 原文：" + o.source_url + "\n";
    }
    if (d.top_followups.empty()) md += "- （暂无）\n";
    md += "\n## 观察项（最多 5）\n\n";
    for (size_t i = 3; i < order.size() && i < 8; ++i) {
        d.watch_items.push_back(fmt::format("{}（评分 {}）", order[i]->title, order[i]->score));
        md += "- " + d.watch_items.back() + "\n";
    }
    if (d.watch_items.empty()) md += "- （暂无）\n";
    d.actions = {"核对 TOP 机会原文链接与报名截止时间", "对「待核验」字段做人工补录后再决定是否跟进"};
    if (!failures.empty()) d.actions.emplace_back("复查本轮来源失败原因，必要时缩小关键词后再更新");
    md += "\n## 今日行动\n\n";
    for (const auto& a : d.actions) md += "- " + a + "\n";
    d.source_failures = failures;
    if (!failures.empty()) {
        md += "\n## 来源失败说明\n\n";
        for (const auto& f : failures) md += "- " + f + "\n";
    }
    d.markdown = std::move(md);
    return d;
}

// Reads failures back out of the tally text that refresh_command writes. From "请求1次；抓取0条；失败：触发频控"
// only "失败：触发频控" is kept, since the other pieces hold none of the three marker words. Changing the
// separator or the wording there affects what is found here.
std::vector<std::string> last_run_failure_lines(const std::optional<std::string>& last_run_result) {
    std::vector<std::string> out;
    if (!last_run_result) return out;
    std::string_view rest = *last_run_result;
    for (;;) {
        const size_t at = rest.find("；");
        const std::string_view piece = rest.substr(0, at);
        if (contains(piece, "失败") || contains(piece, "频控") || contains(piece, "错误")) out.emplace_back(piece);
        if (at == std::string_view::npos) break;
        // The separator is a multi-byte character, so its size in bytes is skipped, not one;
        // skipping one would leave the next piece starting with broken UTF-8.
        rest.remove_prefix(at + std::string_view("；").size());
    }
    return out;
}

namespace {

CommandAnswer get_settings_command(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto settings = load_construction_intel_settings(*database);
    if (!settings) return CommandAnswer::failure(settings.error());
    return CommandAnswer(construction_settings_to_json(*settings));
}

// Returns the stored opportunities and a digest of them without contacting the site. A time given
// in the filter replaces the clock for the deadline check only; the digest is still stamped with
// the actual time.
CommandAnswer list_command(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const std::optional<Json> filter_arg = QM_TRY(call.opt_arg<Json>("filter"));
    const OpportunityListFilter filter = opportunity_filter_from_json(filter_arg ? &*filter_arg : nullptr);
    const std::string now = now_local();
    auto items = list_construction_opportunities(*database, filter, filter.now_rfc3339.value_or(now));
    if (!items) return CommandAnswer::failure(items.error());
    auto settings = load_construction_intel_settings(*database);
    if (!settings) return CommandAnswer::failure(settings.error());
    const auto digest = build_construction_digest(*items, last_run_failure_lines(settings->last_run_result), now);
    Json out = Json::object();
    out["items"] = Json::array();
    for (const auto& o : *items) out["items"].push_back(opportunity_to_json(o));
    out["digest"] = digest_to_json(digest);
    return CommandAnswer(std::move(out));
}

// One refresh: at most eight search requests over the settings' words (two
// pages a word, paused between requests, stopped by a rate limit or a failed
// request), the new opportunities stored, the run and its tally recorded,
// and the open opportunities digested with the run's failures.
CommandAnswer refresh_command(CommandCall& call) {
    ConstructionIntelRunLock* lock = QM_TRY(call.state<ConstructionIntelRunLock>("runLock"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    // This comes before the enabled check and the lock, so refused refreshes are counted as well.
    commands::count_feature_usage(call.managed_state(), "action:construction_intel_refresh");
    auto settings = load_construction_intel_settings(*database);
    if (!settings) return CommandAnswer::failure(settings.error());
    if (!settings->enabled) return CommandAnswer::failure(std::string("请先开启「建工经营情报」再更新"));
    bool expected = false;
    // Testing and setting the flag is one atomic step, so two calls at the same moment can't both
    // go on. The loser gets an error at once and does not wait.
    if (!lock->running.compare_exchange_strong(expected, true))
        return CommandAnswer::failure(std::string("已有更新任务在进行中"));
    // Clears the flag on every way out, including the early error returns below. It is created
    // only after the flag was won; made earlier, a refused call would clear the flag of the run
    // still in progress.
    struct Release {
        ConstructionIntelRunLock* lock;
        ~Release() { lock->running.store(false); }
    } release{lock};

    const std::string run_time = now_local();
    std::uint64_t requests = 0, fetched = 0, accepted = 0, skipped = 0;
    std::vector<std::string> failures;
    std::vector<ConstructionOpportunity> kept;
    // Holds the ids found in this run. A notice returned for a second word or page counts as
    // skipped and is not stored again.
    std::set<std::string> seen;
    const auto* fetcher = call.managed_state().get<ConstructionIntelFetcher>();
    // The client is made once, before the first request; without one
    // nothing is sent and the run still records itself.
    std::expected<ConstructionIntelFetcher::Post, std::string> post =
        std::unexpected(fmt::format("抓取{}失败：没有可用的网络客户端", kSourceName));
    if (fetcher && fetcher->open) {
        // An open that succeeds but yields an empty callable does not replace the prepared error,
        // so an empty function is never called further down.
        if (auto opened = fetcher->open(); !opened || *opened) post = std::move(opened);
    }
    if (!post) {
        failures.push_back(post.error());
    } else {
        std::string origin = fetcher->configured_origin ? fetcher->configured_origin() : std::string();
        if (origin.empty()) origin = fetcher->site_origin;
        bool stop = false;
        for (const std::string& word : construction_search_words(*settings)) {
            for (int page = 0; page <= 1 && !stop; ++page) {
                // Checked before the pause, so reaching the limit costs no extra wait. Four words
                // with two pages each come to exactly eight.
                if (requests >= 8) {
                    stop = true;
                    break;
                }
                // The first request goes out without a pause. A pause that returns false ends the
                // search but adds no failure, and the notices gathered so far are still stored and
                // recorded.
                if (requests > 0 && !core::sleep_for(fetcher->pause, call.cancel_token())) {
                    stop = true;
                    break;
                }
                ++requests;
                const auto answer = (*post)(origin + std::string(kSearchPath), origin + "/jyxx/tradeInfonew.html",
                                            jsggzy_search_body(word, page * 20), call.cancel_token());
                if (answer.kind == JsggzySearchAnswer::Kind::rate_limited) {
                    failures.push_back(std::string(kSourceName) + "：触发频控");
                    stop = true;
                    break;
                }
                if (answer.kind == JsggzySearchAnswer::Kind::failed) {
                    failures.push_back(answer.text);
                    stop = true;
                    break;
                }
                auto records = parse_jsggzy_search_response(answer.text);
                if (!records) {
                    // An unreadable answer does not end the run, unlike a rate limit or failed
                    // request. It is noted, and the loop goes on with the next page or word.
                    failures.push_back(records.error());
                    continue;
                }
                fetched += records->size();
                for (const JsRecord& r : *records) {
                    auto o = jsggzy_record_to_opportunity(r, *settings, run_time, origin);
                    if (!o || !seen.insert(o->id).second) {
                        ++skipped;
                        continue;
                    }
                    ++accepted;
                    kept.push_back(std::move(*o));
                }
                // Fewer than 20 records means this was the word's last page, so a second request
                // would find nothing more.
                if (records->size() < 20) break;
            }
            if (stop) break;
        }
    }
    // Storing starts after the last request. A failed write returns right away, before the run is
    // recorded, so the last-run fields keep their earlier values.
    for (const auto& o : kept)
        if (auto stored = upsert_construction_opportunity(*database, o); !stored)
            return CommandAnswer::failure(stored.error());
    std::string result =
        fmt::format("请求{}次；抓取{}条；入库{}条；跳过{}条", requests, fetched, accepted, skipped);
    // Failures are joined with " / " because "；" separates the parts of the tally, and
    // last_run_failure_lines splits on it. The "失败" label makes the joined part recognisable
    // there, whatever the messages say.
    if (!failures.empty()) result += "；失败：" + fmt::format("{}", fmt::join(failures, " / "));
    if (auto recorded = record_construction_run(*database, run_time, result); !recorded)
        return CommandAnswer::failure(recorded.error());
    OpportunityListFilter open;
    open.open_only = true;
    // The digest covers all open stored notices, not just those from this run, and uses the run's
    // start time for the deadline check.
    auto items = list_construction_opportunities(*database, open, run_time);
    if (!items) return CommandAnswer::failure(items.error());
    Json out = Json::object();
    out["fetched"] = fetched;
    out["accepted"] = accepted;
    out["skipped"] = skipped;
    out["requests"] = requests;
    out["failures"] = list(failures);
    out["digest"] = digest_to_json(build_construction_digest(*items, failures, run_time));
    return CommandAnswer(std::move(out));
}

}  // namespace

// The handlers share one signature, so a new command needs just one more row in this table.
void register_construction_radar_commands(commands::CommandTable& table) {
    static constexpr std::pair<std::string_view, CommandAnswer (*)(CommandCall&)> kCommands[] = {
        {"construction_intel_get_settings", &get_settings_command},
        {"construction_intel_list", &list_command},
        {"construction_intel_refresh", &refresh_command},
    };
    for (const auto& [name, handler] : kCommands) table.add_async(name, handler);
}

}  // namespace qm::construction_intel
