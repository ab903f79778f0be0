/*
 * Builds a checklist for each debtor of an enforcement case, showing which sources of property and
 * credit information were checked, which still need checking and which only the court can reach.
 * The loader lists the debtors and, for enterprises, reads the latest research observation and the
 * award hits; the builder then turns these, with the caller's lookup snapshots and report leads,
 * into rows without touching the database. The row helpers start from one common shape, and a
 * result counts as verified only with a source and a readable date. Any database failure ends the
 * whole load, so a partial list is not returned.
 */
#include "desks/execution_workspace/coverage.h"

#include "enforcement/execution_leads/award_hits.h"
#include "enforcement/execution_leads/case_debtors.h"
#include "foundation/core/utf8.h"
#include "enforcement/enforcement_lookup/subjects.h"
#include "casework/home_board/home_dates.h"

namespace qm::execution_workspace {

namespace {

using core::Json;
using execution_deadlines::ReportLeadRow;

// The national enforcement information site, the source of every lookup.
constexpr std::string_view kLookupSite = "http://zxgk.court.gov.cn/";

// Sets all eight keys at once, with null for those that do not apply, so readers find the same
// shape in every state. The helpers below fill in only what their state needs.
Json row(std::string_view id, std::string_view label) {
    Json r = Json::object();
    r["id"] = std::string(id);
    r["label"] = std::string(label);
    r["state"] = "not_checked";
    for (const char* k : {"count", "source", "observedOn", "reason", "direction"}) r[k] = nullptr;
    return r;
}
Json not_checked(std::string_view id, std::string_view label, std::string reason) {
    Json r = row(id, label);
    r["reason"] = std::move(reason);
    return r;
}
// For sources without public access, direction tells the reader whom to ask, in place of a reason.
Json not_public(std::string_view id, std::string_view label, std::string_view direction) {
    Json r = row(id, label);
    r["state"] = "not_public";
    r["direction"] = std::string(direction);
    return r;
}
// A verified row needs its source and a readable date; without them it is
// to be checked again.
Json verified(std::string_view id, std::string_view label, int64_t count, const std::optional<std::string>& source,
              const std::optional<std::string>& time) {
    // A source made only of blanks counts as missing.
    const bool has_source = source && !core::is_blank(*source);
    std::optional<std::string> day;
    if (time) day = home_board::parse_local_datetime_text(*time, "Asia/Shanghai");
    // The case where both are missing comes first so that the reason names both; the two checks
    // after it can then assume that only one is absent.
    if (!has_source && !day) return not_checked(id, label, "核验记录缺少来源和有效日期，需重新核验");
    if (!has_source) return not_checked(id, label, "核验记录缺少来源，需重新核验");
    if (!day) return not_checked(id, label, "核验记录缺少有效日期，需重新核验");
    Json r = row(id, label);
    r["state"] = "verified";
    // Zero is a valid verified count: the source was checked and held nothing.
    r["count"] = count;
    r["source"] = *source;
    r["observedOn"] = *day;
    return r;
}


// The order of the tests decides the text. Finished statuses come first, then a stored error
// message, then known error codes, then the partial status. An observation with both a message and
// the code quota_exhausted therefore shows the message, not the quota text.
Json enterprise_data_row(const std::optional<EnterpriseObservation>& o) {
    constexpr std::string_view id = "A1", label = "企业公开数据";
    if (!o) return not_checked(id, label, "尚未运行线索研究");
    if (o->status == "succeeded") return verified(id, label, o->finding_count, o->source_reference, o->observed_at);
    // An empty answer is still a completed check, so it is verified with 0 and finding_count is
    // not consulted.
    if (o->status == "no_result") return verified(id, label, 0, o->source_reference, o->observed_at);
    if (o->error_message && !o->error_message->empty())
        return not_checked(id, label, "企业公开数据查询未完成：" + *o->error_message);
    // A missing code becomes an empty string, which matches none of the codes below and falls
    // through to the status.
    const std::string code = o->error_code.value_or("");
    if (code == "quota_exhausted" || code == "connector_quota_exhausted")
        return not_checked(id, label, "企业查询额度不足，尚未完成查询");
    if (code == "entity_unresolved") return not_checked(id, label, "企业身份尚未确认，需先核对企业名称和代码");
    if (code == "authorization_required") return not_checked(id, label, "企业查询需要确认积分使用，本轮尚未查询");
    if (code == "capability_unavailable") return not_checked(id, label, "企业查询服务暂不可用");
    if (code == "connector_response_invalid" || code == "connector_service_state_unknown")
        return not_checked(id, label, "企业查询服务返回异常，需重新查询");
    if (o->status == "partial") return not_checked(id, label, "企业公开数据只查到部分结果，需重新核验");
    return not_checked(id, label, "企业公开数据查询失败，需重新查询");
}

// The newest lookup of the same person (of the same kind unless the
// debtor's kind is unknown); the snapshots come newest first.
const Json* person_snapshot(const Json& snapshots, std::string_view name, std::string_view kind) {
    // The result points into the caller's snapshots, so it is valid only while that array lives
    // unchanged. Null means that no lookup of this person was found.
    if (!snapshots.is_array()) return nullptr;
    for (const auto& s : snapshots)
        if (s.value("personName", std::string()) == name &&
            (kind == "unknown" || s.value("subjectKind", std::string()) == kind))
            return &s;
    return nullptr;
}

// Separates a person who was never looked up from a lookup that lacks this page. The first gets
// its own reason, the second the label for "not-run", and a page that ended in another status gets
// that status's label.
Json lookup_page_row(std::string_view id, std::string_view label, std::string_view page, const Json* snapshot) {
    if (!snapshot) return not_checked(id, label, "尚未运行执行信息核查");
    for (const auto& p : (*snapshot)["pages"]) {
        if (!p.is_object() || p.value("page", std::string()) != page) continue;
        const std::string status = p.value("status", std::string());
        if (status != "ok") return not_checked(id, label, std::string(enforcement_lookup::lookup_status_label(status)));
        const int64_t total = p.contains("total") && p["total"].is_number_integer() ? p["total"].get<int64_t>() : 0;
        // The page carries no date of its own here; the time of the whole lookup dates the row.
        return verified(id, label, total, std::string(kLookupSite), (*snapshot)["queriedAt"].get<std::string>());
    }
    return not_checked(id, label, std::string(enforcement_lookup::lookup_status_label("not-run")));
}

// A property channel the court reaches: verified by the report's checked
// leads of the same debtor and kind, else the way to ask for it.
Json report_lead_row(std::string_view id, std::string_view label, std::string_view channel,
                     std::optional<std::string_view> lead_kind, std::string_view debtor,
                     const std::vector<ReportLeadRow>& leads) {
    // Counts the matching leads, while source and date come from the last match in list order.
    // Three matches give a count of 3 with the third one's source and date.
    int64_t count = 0;
    const ReportLeadRow* last = nullptr;
    for (const auto& l : leads)
        if (execution_deadlines::is_controlled_lead_row(debtor, lead_kind, l)) {
            ++count;
            last = &l;
        }
    if (last) return verified(id, label, count, last->source, last->source_date);
    return not_public(id, label, channel);
}

}  // namespace

// The debtor's kind decides which rows appear. An enterprise gets 16 (A1 to A5, B1 to B5, C1 to
// C6), a natural person 15 (A2 to A4, B1, B2, B5, C1 to C9), and any other kind the 12 that both
// share.
Json build_execution_coverage_rows(std::string_view debtor, std::string_view kind,
                                   const std::optional<EnterpriseObservation>& observation,
                                   const std::optional<AwardHitFigures>& award_hits, const Json& lookup_snapshots,
                                   const std::vector<ReportLeadRow>& leads) {
    const bool enterprise = kind == "enterprise", person = kind == "natural_person";
    Json rows = Json::array();
    if (enterprise) rows.push_back(enterprise_data_row(observation));
    const Json* snapshot = person_snapshot(lookup_snapshots, debtor, kind);
    rows.push_back(lookup_page_row("A2", "失信被执行人", "shixin", snapshot));
    rows.push_back(lookup_page_row("A3", "限制高消费", "xgl", snapshot));
    rows.push_back(lookup_page_row("A4", "被执行案件", "zhcx", snapshot));
    if (enterprise) {
        // No hits and a count of 0 are treated alike. A search without hits leaves no record, so
        // zero cannot prove that a search took place.
        if (award_hits && award_hits->count > 0)
            rows.push_back(verified("A5", "政府采购中标", award_hits->count, std::string("中国政府采购网"),
                                    award_hits->newest_at));
        else
            rows.push_back(not_checked("A5", "政府采购中标", "零命中不留存记录，需重新查中标确认"));
    }
    // These sources are not connected to the program, so their rows are not_checked whatever the
    // data says, with the place to search by hand as the reason.
    const auto manual = [&](std::string_view id, std::string_view label, std::string_view channel) {
        rows.push_back(not_checked(id, label, "卷宗台未接入，需人工查询：" + std::string(channel)));
    };
    manual("B1", "终本案件", "中国执行信息公开网");
    manual("B2", "司法拍卖", "人民法院诉讼资产网及各司法拍卖平台");
    if (enterprise) {
        manual("B3", "动产抵押、应收账款质押、融资租赁", "动产融资统一登记公示系统");
        manual("B4", "破产重整", "全国企业破产重整案件信息网");
    }
    manual("B5", "法院公告", "人民法院公告网");
    // The row id also selects the kind of lead that may verify it, so changing an id here changes
    // which leads count.
    const auto court = [&](std::string_view id, std::string_view label, std::string_view channel) {
        rows.push_back(
            report_lead_row(id, label, channel, execution_deadlines::checklist_lead_kind(id), debtor, leads));
    };
    court("C1", "银行账户与流水", "法院网络查控（余额）；流水向开户银行申请调查令");
    court("C2", "不动产登记", "不动产登记机构");
    court("C3", "机动车登记", "车辆管理所");
    court("C4", "证券账户", "中国证券登记结算");
    court("C5", "保险保单", "具体保险公司");
    court("C6", "网络支付账户（微信支付、支付宝）", "法院网络查控；交易流水向支付机构申请调查令");
    if (person) {
        court("C7", "社会保险", "社会保险经办机构");
        court("C8", "住房公积金", "住房公积金管理中心");
        court("C9", "婚姻登记", "婚姻登记机关");
    }
    Json out = Json::object();
    out["debtor"] = std::string(debtor);
    out["rows"] = std::move(rows);
    return out;
}

std::expected<Json, std::string> load_execution_coverage(const db::V5Database& database, std::string_view ds,
                                                         std::string_view case_id, const Json& lookup_snapshots,
                                                         const std::vector<ReportLeadRow>& leads) {
    auto subjects = execution_leads::list_execution_debtor_subjects(database, ds, case_id);
    if (!subjects) return std::unexpected(subjects.error().text());
    // One connection serves the queries for all debtors in the loop.
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    Json out = Json::array();
    for (const auto& subject : *subjects) {
        const std::string_view kind = execution_leads::subject_kind_text(subject.kind);
        std::optional<EnterpriseObservation> observation;
        std::optional<AwardHitFigures> hits;
        if (subject.kind == execution_leads::SubjectKind::enterprise) {
            // Picks the case's newest run first, with the id breaking ties, and only then this
            // debtor's newest observation in it. If that run holds none for the debtor, older runs
            // are not consulted and row A1 reads as not yet researched. The count covers findings
            // of the same run and subject.
            auto st = conn->get().query(
                "SELECT o.status, o.source_reference, o.observed_at, o.error_code, o.error_message, "
                "(SELECT count(*) FROM execution_lead_research_findings f WHERE f.run_id = o.run_id "
                "AND f.subject_id = o.subject_id AND f.data_space_id = ?1 AND f.case_file_id = ?2) "
                "FROM execution_lead_research_observations o "
                "JOIN execution_lead_research_subjects s ON s.id = o.subject_id AND s.run_id = o.run_id "
                "AND s.parent_subject_id IS NULL AND s.depth = 0 AND s.identity_key = ?3 "
                "WHERE o.data_space_id = ?1 AND o.case_file_id = ?2 AND o.capability = 'enterprise_aggregation_summary' "
                "AND o.run_id = (SELECT r.id FROM execution_lead_research_runs r WHERE r.data_space_id = ?1 "
                "AND r.case_file_id = ?2 ORDER BY r.created_at DESC, r.id DESC LIMIT 1) "
                "ORDER BY o.observed_at DESC, o.id DESC LIMIT 1",
                ds, case_id, subject.identity_key);
            if (!st) return std::unexpected(st.error().text());
            auto row = st->step();
            if (!row) return std::unexpected(row.error().text());
            if (*row)
                observation = EnterpriseObservation{st->column_text(0),         st->column_optional_text(1),
                                                    st->column_optional_text(2), st->column_optional_text(3),
                                                    st->column_optional_text(4), st->column_int64(5)};
            auto summary =
                execution_leads::summarize_debtor_award_hits(conn->get(), ds, case_id, subject.identity_key);
            if (!summary) return std::unexpected(summary.error().text());
            // Left empty for a zero count, which the builder shows as unchecked.
            if (summary->count > 0) hits = AwardHitFigures{summary->count, summary->newest_at};
        }
        // Snapshots and leads are matched by the display name, whereas the queries above use the
        // identity key. A debtor written differently in a lookup will not match it.
        out.push_back(
            build_execution_coverage_rows(subject.display_name, kind, observation, hits, lookup_snapshots, leads));
    }
    return out;
}

}  // namespace qm::execution_workspace
