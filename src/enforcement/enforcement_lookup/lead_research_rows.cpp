#include "enforcement/enforcement_lookup/lead_research_rows.h"

#include <algorithm>
#include <limits>

#include "foundation/core/utf8.h"
#include "enforcement/enforcement_lookup/subjects.h"

namespace qm::enforcement_lookup {

namespace {

std::optional<std::string> non_blank(const std::optional<std::string>& t) {
    if (!t) return std::nullopt;
    const std::string_view s = core::trim_unicode_whitespace(*t);
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly "YYYY-MM-DD" naming a real calendar day.
std::optional<std::string> valid_date(const std::optional<std::string>& t) {
    if (!t || t->size() != 10 || (*t)[4] != '-' || (*t)[7] != '-') return std::nullopt;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!is_digit((*t)[i])) return std::nullopt;
    const int y = std::stoi(t->substr(0, 4)), m = std::stoi(t->substr(5, 2)), d = std::stoi(t->substr(8, 2));
    if (m < 1 || m > 12 || d < 1) return std::nullopt;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > days[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
    return *t;
}

std::string enterprise_failure_note(const LeadEnterpriseQueryResult& r) {
    if (auto text = non_blank(r.error_text)) return "企业公开数据查询未完成：" + *text;
    const std::string code = r.error_code.value_or("");
    if (code == "quota_exhausted" || code == "connector_quota_exhausted") return "企业查询额度不足，尚未完成查询";
    if (code == "entity_unresolved") return "企业身份尚未确认，需先核对企业名称和代码";
    if (code == "authorization_required") return "企业查询需要确认积分使用，本轮尚未查询";
    if (code == "capability_unavailable") return "企业查询服务暂不可用";
    if (code == "connector_response_invalid" || code == "connector_service_state_unknown") return "企业查询服务返回异常，需重新查询";
    if (r.status == "partial") return "企业公开数据只查到部分结果，需重新核验";
    return "企业公开数据查询失败，需重新查询";
}

struct Manual {
    const char* code;
    const char* label;
    const char* source;
    bool enterprise_only;
};
constexpr Manual kManualSources[] = {
    {"B1", "终本案件", "中国执行信息公开网", false},
    {"B2", "司法拍卖", "人民法院诉讼资产网及各司法拍卖平台", false},
    {"B3", "动产抵押、应收账款质押、融资租赁", "动产融资统一登记公示系统", true},
    {"B4", "破产重整", "全国企业破产重整案件信息网", true},
    {"B5", "法院公告", "人民法院公告网", false},
};

struct Channel {
    const char* code;
    const char* label;
    const char* channel;
    const char* asset_category;  // null: never from found assets
    bool person_only;
};
constexpr Channel kChannels[] = {
    {"C1", "银行账户与流水", "法院网络查控（余额）；流水向开户银行申请调查令", "银行存款", false},
    {"C2", "不动产登记", "不动产登记机构", "不动产", false},
    {"C3", "机动车登记", "车辆管理所", "车辆", false},
    {"C4", "证券账户", "中国证券登记结算", nullptr, false},
    {"C5", "保险保单", "具体保险公司", nullptr, false},
    {"C6", "网络支付账户（微信支付、支付宝）", "法院网络查控；交易流水向支付机构申请调查令", nullptr, false},
    {"C7", "社会保险", "社会保险经办机构", nullptr, true},
    {"C8", "住房公积金", "住房公积金管理中心", "公积金与工资", true},
    {"C9", "婚姻登记", "婚姻登记机关", nullptr, true},
};

}  // namespace

LeadResearchRow not_checked_row(std::string code, std::string label, std::string note) {
    return LeadResearchRow{std::move(code), std::move(label), "not_checked", 0, std::nullopt, std::nullopt, std::move(note)};
}

LeadResearchRow verified_or_incomplete_row(std::string code, std::string label, std::uint64_t count,
                                           std::optional<std::string> source, std::optional<std::string> date) {
    const auto s = non_blank(source);
    const auto d = valid_date(date);
    if (s && d) return LeadResearchRow{std::move(code), std::move(label), "verified", count, s, d, std::nullopt};
    const char* note = !s && !d ? "核验记录缺少来源和有效日期，需重新核验"
                       : !s     ? "核验记录缺少来源，需重新核验"
                                : "核验记录缺少有效日期，需重新核验";
    return not_checked_row(std::move(code), std::move(label), note);
}

std::vector<const LeadVerification*> retain_valid_verifications(const std::vector<const LeadVerification*>& records) {
    std::vector<const LeadVerification*> out;
    for (const LeadVerification* r : records)
        if (r && non_blank(r->source) && valid_date(r->date)) out.push_back(r);
    return out;
}

std::vector<LeadResearchRow> build_lead_research_rows(std::string_view lead_id, std::string_view subject_kind,
                                                      const std::optional<LeadEnterpriseQueryResult>& enterprise_query,
                                                      const std::optional<LeadProcurementCheck>& procurement,
                                                      const std::vector<LeadExecutionCheck>& execution_checks,
                                                      const std::vector<LeadFoundAsset>& assets) {
    const bool enterprise = subject_kind == "enterprise";
    const bool person = subject_kind == "natural_person";
    std::vector<LeadResearchRow> rows;
    // A1
    if (enterprise) {
        if (!enterprise_query) {
            rows.push_back(not_checked_row("A1", "企业公开数据", "尚未运行线索研究"));
        } else if (enterprise_query->status == "succeeded" || enterprise_query->status == "no_result") {
            rows.push_back(verified_or_incomplete_row("A1", "企业公开数据",
                                                      enterprise_query->status == "no_result" ? 0 : enterprise_query->hit_count,
                                                      enterprise_query->source, enterprise_query->date));
        } else {
            rows.push_back(not_checked_row("A1", "企业公开数据", enterprise_failure_note(*enterprise_query)));
        }
    }
    // A2–A4: the latest matching execution-information check.
    const LeadExecutionCheck* latest = nullptr;
    for (const LeadExecutionCheck& c : execution_checks)
        if (c.lead_id == lead_id && (c.subject_kind == subject_kind || c.subject_kind == "unknown")) latest = &c;
    for (const auto& [code, label, key] : {std::tuple{"A2", "失信被执行人", "shixin"}, std::tuple{"A3", "限制高消费", "xgl"},
                                           std::tuple{"A4", "被执行案件", "zhcx"}}) {
        if (!latest) {
            rows.push_back(not_checked_row(code, label, "尚未运行执行信息核查"));
            continue;
        }
        const LeadExecutionCheckItem* item = nullptr;
        for (const LeadExecutionCheckItem& i : latest->items)
            if (i.key == key) {
                item = &i;
                break;
            }
        if (!item) rows.push_back(not_checked_row(code, label, std::string(lookup_status_label("not-run"))));
        else if (item->status != "ok") rows.push_back(not_checked_row(code, label, std::string(lookup_status_label(item->status))));
        else
            rows.push_back(verified_or_incomplete_row(
                code, label, std::min<std::uint64_t>(item->count, std::numeric_limits<std::int64_t>::max()),
                std::string(kEnforcementSiteHome), latest->date));
    }
    // A5
    if (enterprise) {
        if (procurement)
            rows.push_back(verified_or_incomplete_row("A5", "政府采购中标", procurement->count, std::string("中国政府采购网"),
                                                      procurement->date));
        else
            rows.push_back(not_checked_row("A5", "政府采购中标", "零命中不留存记录，需重新查中标确认"));
    }
    // B1–B5
    for (const Manual& m : kManualSources)
        if (!m.enterprise_only || enterprise)
            rows.push_back(not_checked_row(m.code, m.label, std::string("卷宗台未接入，需人工查询：") + m.source));
    // C1–C9
    for (const Channel& c : kChannels) {
        if (c.person_only && !person) continue;
        const LeadFoundAsset* last = nullptr;
        std::uint64_t count = 0;
        if (c.asset_category)
            for (const LeadFoundAsset& a : assets)
                if (a.category == c.asset_category) {
                    last = &a;
                    ++count;
                }
        if (last) rows.push_back(verified_or_incomplete_row(c.code, c.label, count, last->source, last->date));
        else rows.push_back(LeadResearchRow{c.code, c.label, "not_public", 0, std::nullopt, std::nullopt, std::string(c.channel)});
    }
    return rows;
}

}  // namespace qm::enforcement_lookup
