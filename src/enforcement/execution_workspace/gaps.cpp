/*
 * Turns three JSON sections that are already loaded into a flat list of gap records. Checks on the
 * case as a whole run first and give blocking gaps for the overview page. Checks on single
 * repayments follow and give warnings for the settlement page. A gap found does not stop the later
 * checks, except that an unconfirmed repayment gets one record and nothing further.
 */
#include "enforcement/execution_workspace/gaps.h"

#include <string>

namespace qm::execution_workspace {

namespace {

using core::Json;

// The object id stays null for a gap of the whole case; the repayment rules pass the repayment's
// id.
Json gap(const char* code, const char* severity, const char* page, const char* reason,
         const Json& object_id = Json(nullptr)) {
    Json g = Json::object();
    g["code"] = code;
    g["severity"] = severity;
    g["page"] = page;
    g["reason"] = reason;
    g["objectId"] = object_id;
    return g;
}

bool has_text(const Json& record, const char* key) { return record.contains(key) && record[key].is_string(); }
// A missing key, a null and a value that is no array all count as empty, so incomplete input shows
// up as a gap.
bool empty_list(const Json& record, const char* key) {
    return !record.contains(key) || !record[key].is_array() || record[key].empty();
}
bool any_role(const Json& baseline, const char* role) {
    if (!baseline.contains("procedureParties")) return false;
    for (const auto& p : baseline["procedureParties"])
        if (p.value("legalRole", std::string()) == role) return true;
    return false;
}

// A repayment the settlement rules look at: a legacy one, one without a
// procedure, or one of the overview's procedure.
bool repayment_in_gap_scope(const Json& repayment, const Json& overview) {
    if (repayment.value("confirmationState", std::string()) == "legacy_unreviewed") return true;
    if (!has_text(repayment, "procedureId")) return true;
    // Without a procedure in the overview, a repayment tied to one is out of scope unless it is a
    // legacy one.
    return has_text(overview, "procedureId") && repayment["procedureId"] == overview["procedureId"];
}

}  // namespace

Json build_execution_workspace_gaps(const Json& overview, const Json& baseline, const Json& repayments) {
    Json gaps = Json::array();
    if (!has_text(overview, "procedureId"))
        gaps.push_back(gap("missing_execution_procedure", "blocking", "overview", "尚未关联具体执行程序。"));
    if (!any_role(baseline, "申请执行人"))
        gaps.push_back(gap("missing_confirmed_creditor", "blocking", "overview", "当前执行程序尚未确认申请执行人。"));
    if (!any_role(baseline, "被执行人"))
        gaps.push_back(gap("missing_confirmed_debtor", "blocking", "overview", "当前执行程序尚未确认被执行人。"));
    if (empty_list(baseline, "titles"))
        gaps.push_back(gap("missing_confirmed_title", "blocking", "overview", "尚未确认生效法律文书和执行依据。"));
    // One kind of obligation is enough: two non-monetary and no monetary ones give no gap.
    if (empty_list(baseline, "monetaryObligations") && empty_list(baseline, "nonMonetaryObligations"))
        gaps.push_back(gap("missing_confirmed_obligation", "blocking", "overview",
                           "尚未逐项确认可申请执行的金钱或非金钱义务。"));
    if (!repayments.is_array()) return gaps;
    for (const auto& r : repayments) {
        if (has_text(r, "deletedAt") || !repayment_in_gap_scope(r, overview)) continue;
        const Json id = r.contains("id") ? r["id"] : Json(nullptr);
        // Evidence and allocations are asked only of confirmed repayments. A confirmed one lacking
        // both gives two warnings, an unconfirmed one lacking both gives one.
        if (r.value("confirmationState", std::string()) != "confirmed") {
            gaps.push_back(gap("repayment_needs_review", "warning", "settlement",
                               "存在旧版或未确认回款，尚未计入已确认到账总额。", id));
            continue;
        }
        if (empty_list(r, "evidence"))
            gaps.push_back(gap("repayment_missing_evidence", "warning", "settlement",
                               "已确认回款尚未绑定同案到账凭证。", id));
        if (empty_list(r, "allocations"))
            gaps.push_back(gap("repayment_unallocated", "warning", "settlement",
                               "已确认回款尚未分配到本金、利息、费用或其他款项。", id));
    }
    return gaps;
}

}  // namespace qm::execution_workspace
