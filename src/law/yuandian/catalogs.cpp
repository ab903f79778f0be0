/*
 * Holds the fixed tables of securities search modes and enterprise datasets, with lookups over
 * them and the validation of securities arguments. A call names a tool and a mode; the pair
 * selects a catalog row, the mode selects the accepted fields, and the checks then run from
 * general shape to mode-specific rules. Success yields the row together with the arguments minus
 * the mode. The tables are function-local statics built on first use and never changed, so
 * pointers and references into them stay valid for later callers. Failures are returned as short
 * code strings, some carrying the offending field or value.
 */
#include "law/yuandian/catalogs.h"

#include <algorithm>
#include <fmt/format.h>

#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::yuandian {

namespace {

bool is_blank(std::string_view s) { return core::trim_unicode_whitespace(s).empty(); }

// Returns the whitelist for a mode. The last return serves any mode not named above it;
// `validate_securities_args` calls this only after the catalog lookup succeeded, which leaves
// `listed_announcement` for it. A new catalog mode therefore needs its own branch here unless it
// shares that list.
const std::vector<std::string_view>& accepted_keys(std::string_view mode) {
    static const std::vector<std::string_view> laws{"mode", "keyword", "search_mode", "fgmc", "xljb_1", "sxx", "dy",
                                                    "fbbm", "fbrq_start", "fbrq_end", "ssrq_start", "ssrq_end",
                                                    "top_k"};
    static const std::vector<std::string_view> semantic{"mode", "query", "rewrite_flag", "fatiao_filter",
                                                        "return_num"};
    static const std::vector<std::string_view> cases{"mode",   "search_mode", "title",      "content",
                                                     "company", "cfzt",       "cfjg",       "cfsj_start",
                                                     "cfsj_end", "jglb",      "top_k"};
    static const std::vector<std::string_view> announcements{"mode",       "search_mode", "title",  "name",
                                                             "jc",         "content",     "fbrq_start",
                                                             "fbrq_end",   "market",      "area",   "zsx_type",
                                                             "top_k"};
    if (mode == "regulation" || mode == "article") return laws;
    if (mode == "semantic") return semantic;
    if (mode == "regulatory_case") return cases;
    return announcements;
}

// Accepts exactly ten characters in the form YYYY-MM-DD that name a real calendar day.
bool is_ymd(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9') return false;
    // The digit check above guarantees that `std::stoi` gets nothing but digits and cannot throw.
    const int y = std::stoi(std::string(s.substr(0, 4))), m = std::stoi(std::string(s.substr(5, 2))),
              d = std::stoi(std::string(s.substr(8, 2)));
    if (m < 1 || m > 12 || d < 1) return false;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month was bounded to 1..12 above, so the index stays in the table. For 2024-02-29 the
    // limit is 28 + 1 and the day passes; for 2023-02-29 it is 28 and the day fails.
    return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Checks the two ends of a date range and returns an error code, or none when they are fine.
// Either end may be absent; one that is present must be a valid date string, so null is an error.
std::optional<std::string> check_date_range(const Json& obj, std::string_view a, std::string_view b) {
    for (auto key : {a, b}) {
        auto it = obj.find(std::string(key));
        if (it == obj.end()) continue;
        if (!it->is_string()) return fmt::format("{}_must_be_date", key);
        if (!is_ymd(it->get_ref<const std::string&>())) return fmt::format("{}_must_be_yyyy_mm_dd", key);
    }
    auto ia = obj.find(std::string(a)), ib = obj.find(std::string(b));
    // Comparing the strings orders the dates correctly because both have passed `is_ymd` and have
    // fixed width with the year first. It also relies on the loop having proved both are strings.
    // Equal dates are allowed, giving a one-day range.
    if (ia != obj.end() && ib != obj.end() && ib->get<std::string>() < ia->get<std::string>())
        return fmt::format("date_range_inverted:{}:{}", a, b);
    return std::nullopt;
}

// Tells whether the arguments contain something to search by. The three control keys do not count,
// nor do null, blank strings and empty containers. Numbers and booleans count whatever their
// value, so 0 and false are enough.
bool has_search_field(const Json& obj) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (it.key() == "mode" || it.key() == "search_mode" || it.key() == "top_k") continue;
        const Json& v = it.value();
        if ((v.is_string() && !is_blank(v.get_ref<const std::string&>())) ||
            ((v.is_array() || v.is_object()) && !v.empty()) || v.is_number() || v.is_boolean())
            return true;
    }
    return false;
}

}  // namespace

// One row per mode. Paths must start with a slash, because the lookup by tool id drops the first
// character, and the tool name in a row decides which tool may use the mode.
const std::vector<SecuritiesMode>& securities_catalog() {
    static const std::vector<SecuritiesMode> c{
        {"regulation", "/rh_fg_zq_search", "POST", "search_securities_laws", 5},
        {"article", "/rh_ft_zq_search", "POST", "search_securities_laws", 5},
        {"semantic", "/law_vector_zq_search", "POST", "search_securities_laws", 15},
        {"regulatory_case", "/rh_zqcfws_search", "POST", "search_securities_disclosures", 10},
        {"listed_announcement", "/rh_ssgsgg_search", "POST", "search_securities_disclosures", 10},
    };
    return c;
}

// Both names must match, so a mode that belongs to the other tool is not found. The pointer refers
// into the static catalog and must not be freed.
const SecuritiesMode* find_securities_mode(std::string_view tool, std::string_view mode) {
    for (const auto& m : securities_catalog())
        if (m.mode == mode && m.tool == tool) return &m;
    return nullptr;
}

// The tool id is the path without its leading slash: "rh_fg_zq_search" finds the `regulation` row.
const SecuritiesMode* find_securities_mode_by_tool_id(std::string_view tool_id) {
    for (const auto& m : securities_catalog())
        if (m.path.substr(1) == tool_id) return &m;
    return nullptr;
}

// The flag says whether the tool is in the catalog at all. The number is the highest credit value
// among its modes, not a sum: 5, 5 and 15 give 15 for the laws tool. An unknown tool gives false
// and 0.
std::pair<bool, std::uint32_t> securities_tool_credits(std::string_view tool) {
    bool any = false;
    std::uint32_t most = 0;
    for (const auto& m : securities_catalog())
        if (m.tool == tool) {
            any = true;
            most = std::max(most, m.credits);
        }
    return {any, most};
}

// Group 0 selects the laws tool and any other number the disclosures tool. Names keep the catalog
// order.
std::vector<std::string> securities_mode_names(int group) {
    const std::string_view tool = group == 0 ? "search_securities_laws" : "search_securities_disclosures";
    std::vector<std::string> out;
    for (const auto& m : securities_catalog())
        if (m.tool == tool) out.emplace_back(m.mode);
    return out;
}

// Returns the first error met, so the order of the checks decides which code a caller sees when
// several things are wrong. The input is not changed.
std::expected<ValidatedSecurities, std::string> validate_securities_args(std::string_view tool, const Json& args) {
    if (!args.is_object()) return std::unexpected("securities_input_must_be_object");
    auto mode_it = args.find("mode");
    if (mode_it == args.end() || !mode_it->is_string()) return std::unexpected("securities_mode_required");
    const std::string mode = mode_it->get<std::string>();
    const SecuritiesMode* row = find_securities_mode(tool, mode);
    if (!row) return std::unexpected(fmt::format("unsupported_securities_mode:{}:{}", tool, mode));
    // Sorting makes the reported field the alphabetically first unknown one, independent of the
    // order in which the object yields its keys.
    std::vector<std::string> keys;
    for (auto it = args.begin(); it != args.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    const auto& accepted = accepted_keys(mode);
    for (const auto& k : keys)
        if (std::find(accepted.begin(), accepted.end(), k) == accepted.end())
            return std::unexpected(fmt::format("securities_mode_incompatible_field:{}:{}", mode, k));
    // Both names are checked whatever the mode; the whitelist has already rejected the one that
    // the mode does not take.
    for (std::string_view name : {"top_k", "return_num"}) {
        auto it = args.find(std::string(name));
        if (it == args.end()) continue;
        // An integer may be stored signed or unsigned, so both forms are accepted. The sign test
        // must come before the unsigned read below, where a negative number would turn into a huge
        // one. A floating value such as 5.0 is refused.
        if (!(it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
            return std::unexpected(fmt::format("{}_must_be_positive_integer", name));
        // Zero passes the type test and is caught here as out of range; 1 and 50 are both
        // accepted.
        const auto v = it->get<std::uint64_t>();
        if (v < 1 || v > 50) return std::unexpected(fmt::format("{}_out_of_range:1..={}", name, 50));
    }
    // True only for a string with something besides whitespace; a missing key or another type
    // counts as blank.
    auto non_blank_text = [&](std::string_view key) {
        auto it = args.find(std::string(key));
        return it != args.end() && it->is_string() && !is_blank(it->get_ref<const std::string&>());
    };
    // Collects the date-range result of whichever branch runs, so one exit after the branches can
    // report it. The other rules return at once.
    std::optional<std::string> failure;
    if (mode == "article") {
        if (!non_blank_text("keyword")) return std::unexpected("keyword_required");
        failure = check_date_range(args, "fbrq_start", "fbrq_end");
        // The second range is examined only if the first was fine, which keeps the earlier error.
        if (!failure) failure = check_date_range(args, "ssrq_start", "ssrq_end");
    } else if (mode == "semantic") {
        if (!non_blank_text("query")) return std::unexpected("query_required");
        auto f = args.find("fatiao_filter");
        // The filter is optional, but when present it must be an object limited to four keys. Its
        // own date range is checked inside the nested object, not in the top-level arguments.
        if (f != args.end()) {
            if (!f->is_object()) return std::unexpected("fatiao_filter_must_be_object");
            std::vector<std::string> fk;
            for (auto it = f->begin(); it != f->end(); ++it) fk.push_back(it.key());
            std::sort(fk.begin(), fk.end());
            for (const auto& k : fk)
                if (k != "sxx" && k != "effect1" && k != "law_start" && k != "law_end")
                    return std::unexpected("fatiao_filter_unknown_field:" + k);
            failure = check_date_range(*f, "law_start", "law_end");
        }
    } else {
        // The remaining modes have no single required field, so any one usable search field is
        // enough.
        if (!has_search_field(args)) return std::unexpected("securities_search_fields_required");
        if (mode == "regulatory_case") {
            failure = check_date_range(args, "cfsj_start", "cfsj_end");
            auto j = args.find("jglb");
            // A date error takes precedence over the type check. A blank `jglb` is let through as
            // if no type had been chosen; other text must equal one of the listed kinds exactly,
            // without trimming.
            if (!failure && j != args.end() && j->is_string() && !is_blank(j->get_ref<const std::string&>())) {
                static const std::vector<std::string> kinds{"监管函", "出具警示函", "通报批评", "公开谴责", "约见谈话"};
                if (std::find(kinds.begin(), kinds.end(), j->get<std::string>()) == kinds.end())
                    return std::unexpected("invalid_regulatory_type:" + j->get<std::string>());
            }
        } else {
            failure = check_date_range(args, "fbrq_start", "fbrq_end");
        }
    }
    if (failure) return std::unexpected(*failure);
    // The copy loses `mode`, because the row now carries that choice. The row pointer refers to
    // the static catalog and so outlives the result.
    ValidatedSecurities out{row, args};
    out.args.erase("mode");
    return out;
}

// Rows are positional, so a new one must keep the column order, and its path needs a leading slash
// for the lookup by tool id. Dataset names must stay unique, since the lookups return the first
// match.
const std::vector<EnterpriseDataset>& enterprise_catalog() {
    static const std::vector<EnterpriseDataset> c{
        {"base_info", "/rh_enterpriseBaseInfo", "企业基本信息(工商登记+股东+核心成员+分支机构)", 10, 0, 0},
        {"company_detail", "/rh_company_detail", "企业聚合详情(登记+成员+变更+知产+涉诉摘要+风险)", 10, 0, 0},
        {"change_info", "/rh_enterpriseChangeInfo", "工商变更记录", 20, 1, 0},
        {"annual_report", "/rh_enterpriseAnnualReport", "企业年报详情", 10, 2, 0},
        {"out_invest", "/rh_enterpriseOutInvest", "对外投资", 20, 1, 0},
        {"writ_list", "/rh_enterpriseWritList", "涉诉文书列表(摘要,不含全文)", 10, 1, 1},
        {"executions", "/rh_enterpriseExecutions", "失信被执行人", 10, 1, 1},
        {"executed_person", "/rh_enterpriseExecutedPerson", "被执行人", 10, 1, 1},
        {"court_notice", "/rh_enterpriseCourtNotice", "法院公告", 10, 1, 1},
        {"court_session_notice", "/rh_enterpriseCourtSessionNotice", "开庭公告", 10, 1, 1},
        {"frozen_equity", "/rh_enterpriseFrozenEquity", "股权冻结", 10, 1, 1},
        {"pledge", "/rh_enterprisePledge", "股权出质", 10, 1, 1},
        {"guaranty", "/rh_enterpriseGuaranty", "对外担保", 10, 1, 1},
        {"punishment", "/rh_enterprisePunishment", "行政处罚", 10, 1, 1},
        {"abnormal_operation", "/rh_enterpriseAbnormalOperation", "经营异常", 10, 1, 1},
        {"serious_illegal", "/rh_enterpriseSeriousIllegal", "严重违法记录", 10, 1, 1},
        {"corporate_tax", "/rh_enterpriseCorporateTax", "欠税公告", 10, 1, 1},
        {"aggregation_summary", "/rh_enterpriseAggregationSummary", "聚合总览(各模块统计 + Top 20 摘要)", 20, 0, 2},
        {"writ_agg", "/rh_enterpriseWritAgg", "涉诉分布统计(案由/文书种类/审级/年份等)", 10, 0, 2},
        {"patent", "/rh_enterprisePatent", "专利", 5, 1, 2},
        {"brand", "/rh_enterpriseBrand", "商标", 5, 1, 2},
        {"soft_right", "/rh_enterpriseSoftRight", "软件著作权", 5, 1, 2},
        {"works_right", "/rh_enterpriseWorksRight", "作品著作权", 5, 1, 2},
        {"icp", "/rh_enterpriseIcp", "网站备案(ICP)", 5, 1, 2},
    };
    return c;
}

// Trims surrounding whitespace first, so " patent " finds `patent`; case must match. Returns null
// when the name is unknown, which includes names listed only in `qichacha_only_datasets`.
const EnterpriseDataset* find_enterprise_dataset(std::string_view dataset) {
    const auto key = core::trim_unicode_whitespace(dataset);
    for (const auto& d : enterprise_catalog())
        if (d.dataset == key) return &d;
    return nullptr;
}

// Compares with the path minus its slash and, unlike the lookup by dataset name, does not trim its
// input.
const EnterpriseDataset* find_enterprise_dataset_by_tool_id(std::string_view tool_id) {
    for (const auto& d : enterprise_catalog())
        if (d.path.substr(1) == tool_id) return &d;
    return nullptr;
}

// These rows have no path, so they cannot be found through either enterprise lookup. None of the
// names also appears in `enterprise_catalog`; keeping the two tables disjoint avoids duplicates in
// the combined name list.
const std::vector<QichachaOnlyDataset>& qichacha_only_datasets() {
    static const std::vector<QichachaOnlyDataset> c{
        {"shareholders", "股东信息", 0},
        {"actual_controller", "实际控制人", 0},
        {"beneficial_owners", "受益所有人", 0},
        {"key_personnel", "主要人员", 0},
        {"branches", "分支机构", 0},
        {"high_consumption_restriction", "限制高消费", 1},
        {"case_filing", "立案信息", 1},
        {"terminated_cases", "终本案件", 1},
        {"exit_restriction", "限制出境", 1},
        {"judicial_auction", "司法拍卖", 1},
        {"bankruptcy_reorganization", "破产重整", 1},
        {"related_risk_scan", "关联方风险扫描", 1},
        {"chattel_mortgage", "动产抵押", 2},
        {"land_mortgage", "土地抵押", 2},
        {"ipr_pledge", "知识产权出质", 2},
        {"financial_data", "财务数据", 2},
        {"recruitment", "招聘信息", 3},
        {"taxpayer_qualification", "纳税人资质", 3},
        {"credit_evaluation", "信用评级", 3},
        {"contact_info", "联系方式", 3},
        {"qualifications", "资质证书", 3},
        {"administrative_license", "行政许可", 3},
        {"bidding_info", "招投标", 3},
        {"news_sentiment", "新闻舆情", 3},
    };
    return c;
}

// Uses the same trimming as `find_enterprise_dataset`, so both treat a given input alike.
bool is_qichacha_only_dataset(std::string_view dataset) {
    const auto key = core::trim_unicode_whitespace(dataset);
    for (const auto& d : qichacha_only_datasets())
        if (d.dataset == key) return true;
    return false;
}

// Joins both tables, enterprise rows first, each in table order: 24 + 24 gives 48 names. The
// strings are copies that the caller owns.
std::vector<std::string> enterprise_dataset_names() {
    std::vector<std::string> out;
    for (const auto& d : enterprise_catalog()) out.emplace_back(d.dataset);
    for (const auto& d : qichacha_only_datasets()) out.emplace_back(d.dataset);
    return out;
}

}  // namespace qm::yuandian
