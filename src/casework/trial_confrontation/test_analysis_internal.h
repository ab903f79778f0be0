// Analyses the tests start from: one that passes every rule and draws, and
// the helpers that build variants of it.
#pragma once

#include <string>

#include "foundation/core/json.h"

namespace qm::trial_confrontation::testing {

using core::Json;

inline Json element(const std::string& id, bool decisive) {
    return Json{{"id", id},
                {"name", "合同成立" + id},
                {"court_standard", "双方就买卖达成合意 & 交付"},
                {"layer", "构成要件"},
                {"kind", "权利发生"},
                {"burden", "提出请求的一方"},
                {"standard", "高度盖然性"},
                {"dispute", "有争议待证"},
                {"facts", "签订合同第3条"},
                {"claim", "双方于三月签订合同"},
                {"response", "否认签订"},
                {"response_class", "否认"},
                {"response_burden", "claim"},
                {"class_reason", "一问：是否否认要件事实"},
                {"counter", "提交签字原件"},
                {"second", "已经清偿"},
                {"second_class", "权利消灭"},
                {"second_burden", "defend"},
                {"prospect", decisive ? "存疑" : "较好"},
                {"decisive", decisive ? "是" : "否"},
                {"direction", "请求方有利"},
                {"burden_conclusion", "真伪不明时由请求方承担不利后果"},
                {"conf_evid", "中"},
                {"todo", "—"}};
}

// Wraps the given elements in a single claim basis of one part. The claim_ref is fixed to C1, so
// the part belongs to the claim of that id in valid_analysis(). A variant that turns that claim
// into 确认 or 形成 also brings this part's method under the boundary rule.
inline Json part(const std::string& label, Json elements) {
    return Json{{"label", label},
                {"track", "主线"},
                {"claim_ref", "C1"},
                {"method", "要件分析"},
                {"summary", "要件待证"},
                {"claim_bases", Json::array({Json{{"basis", "民法典第五百九十五条"},
                                                  {"norm_type", "主要规范"},
                                                  {"verify", "已核对"},
                                                  {"concurrence", "独立"},
                                                  {"recharacterization_risk", "低"},
                                                  {"elements", std::move(elements)}}})}};
}

// Passes every rule; one decisive element.
inline Json valid_analysis() {
    // The values hold together across sections: 5万元 reads as 50000 and equals the single breakdown
    // amount, so changing one without the other gives J3b. E1 is the decisive element and E2 is
    // not. Maturity L2 keeps the stricter L0 and L1 demands away from E1, and no document stands
    // in both scope lists.
    return Json{
        {"case", Json{{"title", "庭审对抗分析表 · 甲诉乙买卖合同纠纷"},
                      {"procedural", Json{{"jurisdiction", "合同约定管辖"}, {"parties", "适格"}, {"res_judicata", "无"}}},
                      {"stance", "原告向"},
                      {"triage", "胜诉可能较大"}}},
        {"claims", Json::array({Json{{"id", "C1"},
                                     {"type", "给付钱款"},
                                     {"fields", Json{{"金额或数量", "5万元"},
                                                     {"给付主体", "乙"},
                                                     {"标的种类", "货款"},
                                                     {"构成及计算方法", "本金"}}},
                                     {"breakdown", Json::array({Json{{"item", "本金"}, {"amount", 50000}, {"basis", "合同第3条"}}})}}})},
        {"parts", Json::array({part("付款义务", Json::array({element("E1", true), element("E2", false)}))})},
        {"scope", Json{{"obtained", Json::array({"起诉状", "答辩状", "代理意见", "质证意见"})},
                       {"not_obtained", Json::array()},
                       {"maturity", "L2"}}}};
}

}  // namespace qm::trial_confrontation::testing
