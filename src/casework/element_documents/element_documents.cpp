/*
 * Holds the table of element-style legal documents and serves it both as typed entries and through
 * a host tool. On first use each row is expanded into an entry: a base outline chosen by name and
 * category, a date, and for featured rows a further set of fields chosen by name. One tool class
 * covers two tools. The listing one shows the types that also have an element schema; the
 * generating one checks binding, arguments and case, gathers services from the call context and
 * leaves the work to pleadings_fill. Tool descriptions and input schemas are looked up in the
 * agent tool catalog by tool name.
 */
#include "casework/element_documents/element_documents.h"

#include <algorithm>
#include <array>
#include <set>

#include "agent/agent_tools/catalog.h"
#include "foundation/core/utf8.h"
#include "foundation/commands/event_hub.h"
#include "casework/pleadings/pleadings.h"
#include "casework/pleadings_fill/element_tool.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::element_documents {

using core::Json;
using host_tools::HostToolError;

namespace {

// Holds only pointers to literals and a flag, so the table below can be constexpr.
struct Row {
    const char* id;
    const char* name;
    // Compared as exact text when the base outline is chosen, so a new spelling would silently
    // change a form's fields.
    const char* category;
    // Handed on as `refined`: it sets the quality level and allows the search for a refined field
    // set.
    bool featured;
};

// The order here is the order in which the types are listed. Ids have to be unique, since a lookup
// returns the first match. Names are more than labels: outline and refined fields are picked by
// matching them, so rewording a name can change the fields of its form.
constexpr Row kRows[] = {
    {"complaint_private_lending", "民间借贷起诉状", "起诉状", true},
    {"complaint_divorce", "离婚纠纷起诉状", "起诉状", true},
    {"complaint_sales", "买卖合同起诉状", "起诉状", true},
    {"complaint_property_service", "物业服务起诉状", "起诉状", true},
    {"complaint_labor", "劳动争议起诉状", "起诉状", true},
    {"complaint_traffic", "机动车交通事故起诉状", "起诉状", true},
    {"complaint_financial_loan", "金融借款起诉状", "起诉状", false},
    {"complaint_credit_card", "银行信用卡起诉状", "起诉状", false},
    {"complaint_finance_lease", "融资租赁合同起诉状", "起诉状", false},
    {"complaint_guarantee_insurance", "保证保险合同起诉状", "起诉状", false},
    {"complaint_securities_misstatement", "证券虚假陈述责任起诉状", "起诉状", false},
    {"complaint_house_sale", "房屋买卖合同起诉状", "起诉状", false},
    {"complaint_house_lease", "房屋租赁合同起诉状", "起诉状", false},
    {"complaint_property_loss_insurance", "财产损失保险合同起诉状", "起诉状", false},
    {"complaint_construction", "建设工程施工合同起诉状", "起诉状", false},
    {"complaint_liability_insurance", "责任保险合同起诉状", "起诉状", false},
    {"complaint_personal_insurance", "人身保险合同起诉状", "起诉状", false},
    {"complaint_technology", "技术合同纠纷起诉状", "起诉状", false},
    {"complaint_maritime_freight_forwarding", "海上、通海水域货运代理合同纠纷民事起诉状", "起诉状", false},
    {"complaint_maritime_personal_injury", "海上、通海水域人身损害责任纠纷民事起诉状", "起诉状", false},
    {"complaint_ip_trade_secret", "侵害商业秘密纠纷起诉状", "知识产权", false},
    {"complaint_ip_plant_variety", "侵害植物新品种权纠纷起诉状", "知识产权", false},
    {"complaint_ip_trademark_revocation_review", "商标撤销复审行政纠纷起诉状", "知识产权", false},
    {"complaint_ip_trademark_invalidation", "商标无效行政纠纷起诉状", "知识产权", false},
    {"complaint_ip_patent_rejection_review", "专利申请驳回复审行政纠纷起诉状", "知识产权", false},
    {"complaint_ip_patent_invalidation", "专利无效行政纠纷起诉状", "知识产权", false},
    {"complaint_ip_invention_patent", "侵害发明专利权纠纷民事起诉状", "知识产权", false},
    {"complaint_ip_design_patent", "侵害外观设计专利权纠纷民事起诉状", "知识产权", false},
    {"complaint_ip_unfair_competition", "不正当竞争纠纷民事起诉状", "知识产权", false},
    {"complaint_ip_trademark_rejection_review", "商标申请驳回复审纠纷行政起诉状", "知识产权", false},
    {"complaint_ip_monopoly_civil", "垄断纠纷民事起诉状", "知识产权", false},
    {"complaint_ip_monopoly_admin", "垄断纠纷行政起诉状", "知识产权", false},
    {"complaint_ip_copyright", "侵害著作权及邻接权纠纷起诉状", "知识产权", false},
    {"complaint_ip_trademark_infringement", "侵害商标权纠纷起诉状", "知识产权", false},
    {"private_prosecution_defamation", "诽谤案刑事（附带民事）自诉状", "刑事自诉状", false},
    {"private_prosecution_insult", "侮辱案刑事（附带民事）自诉状", "刑事自诉状", false},
    {"private_prosecution_bigamy", "重婚案刑事（附带民事）自诉状", "刑事自诉状", false},
    {"private_prosecution_refusal_to_execute", "拒不执行判决、裁定案刑事（附带民事）自诉状", "刑事自诉状", false},
    {"admin_complaint_work_injury", "工伤保险资格或者待遇认定行政起诉状", "行政起诉状", false},
    {"admin_complaint_reconsideration", "行政复议起诉状", "行政起诉状", false},
    {"admin_complaint_penalty", "行政处罚起诉状", "行政起诉状", false},
    {"application_enforcement", "强制执行申请书", "申请书", false},
    {"application_lift_travel_restriction", "暂时解除乘坐飞机、高铁限制措施申请书", "申请书", false},
    {"application_distribution", "参与分配申请书", "申请书", false},
    {"application_enforcement_guarantee", "执行担保申请书", "申请书", false},
    {"application_enforcement_objection", "执行异议申请书", "申请书", false},
    {"application_enforcement_reconsideration", "执行复议申请书", "申请书", false},
    {"application_enforcement_supervision", "执行监督申请书", "申请书", false},
    {"application_preemptive_right", "确认优先购买权申请书", "申请书", false},
    {"application_non_enforcement", "不予执行申请书", "申请书", false},
    {"defense_private_lending", "民间借贷答辩状", "答辩状", true},
    {"defense_divorce", "离婚纠纷答辩状", "答辩状", true},
    {"defense_sales", "买卖合同答辩状", "答辩状", true},
    {"defense_property_service", "物业服务答辩状", "答辩状", true},
    {"defense_labor", "劳动争议答辩状", "答辩状", true},
    {"defense_traffic", "机动车交通事故答辩状", "答辩状", true},
    {"defense_financial_loan", "金融借款答辩状", "答辩状", false},
    {"defense_credit_card", "银行信用卡答辩状", "答辩状", false},
    {"defense_finance_lease", "融资租赁合同答辩状", "答辩状", false},
    {"defense_guarantee_insurance", "保证保险合同答辩状", "答辩状", false},
    {"defense_securities_misstatement", "证券虚假陈述责任答辩状", "答辩状", false},
    {"defense_house_sale", "房屋买卖合同纠纷答辩状", "答辩状", false},
    {"defense_house_lease", "房屋租赁合同纠纷答辩状", "答辩状", false},
    {"defense_property_loss_insurance", "财产损失保险合同纠纷民事答辩状", "答辩状", false},
    {"defense_construction", "建设工程施工合同纠纷答辩状", "答辩状", false},
    {"defense_liability_insurance", "责任保险合同纠纷民事答辩状", "答辩状", false},
    {"defense_personal_insurance", "人身保险合同纠纷民事答辩状", "答辩状", false},
    {"defense_technology", "技术合同纠纷答辩状", "答辩状", false},
    {"defense_administrative", "行政答辩状", "答辩状", false},
    {"statement_trademark_revocation", "商标撤销复审行政纠纷第三人意见陈述书", "陈述书", false},
    {"statement_trademark_invalidity", "商标无效行政纠纷第三人意见陈述书", "陈述书", false},
    {"statement_patent_invalidity", "专利无效行政纠纷第三人意见陈述书", "陈述书", false},
    {"mediation_application_private_lending", "民间借贷纠纷调解申请书", "调解申请书", false},
    {"mediation_application_divorce", "离婚纠纷调解申请书", "调解申请书", false},
    {"mediation_application_labor", "劳动纠纷调解申请书", "调解申请书", false},
    {"mediation_application_traffic", "机动车交通事故责任纠纷调解申请书", "调解申请书", false},
    {"mediation_defense_private_lending", "民间借贷纠纷调解答辩意见书", "调解答辩意见书", false},
    {"mediation_defense_divorce", "离婚纠纷调解答辩意见书", "调解答辩意见书", false},
    {"mediation_defense_labor", "劳动纠纷调解答辩意见书", "调解答辩意见书", false},
    {"mediation_defense_traffic", "机动车交通事故责任纠纷调解答辩意见书", "调解答辩意见书", false},
    {"other_evidence_list", "证据清单", "其他", false},
    {"other_arbitration_application", "仲裁申请书", "其他", false},
    {"other_power_of_attorney_personal", "授权委托书（个人）", "其他", false},
    {"other_administrative_reconsideration_personal", "行政复议申请书（个人）", "其他", false},
    {"other_administrative_reconsideration_entity", "行政复议申请书（单位）", "其他", false},
};


// The outlines every document type starts from, then the refined field sets
// of the twelve worked-out forms.
struct OutlineField {
    const char* key;
    const char* label;
    bool required;
};
using Outline = std::vector<OutlineField>;

// The tail of evidence, court and signature is relied on: once the date is appended, refined
// fields are inserted before the last four entries. An entry added after the signature would shift
// that point.
const Outline kComplaint = {{"parties", "当事人及基本信息", true}, {"claims", "诉讼请求", true},
                            {"facts", "事实经过", true},           {"legal_basis", "理由与法律依据", true},
                            {"evidence", "证据及证明目的", false},  {"court", "受理法院", true},
                            {"signature", "具状人", true}};
// Ends with the same three keys as the complaint, so refined fields land in the matching place in
// a defence.
const Outline kDefence = {{"parties", "当事人及基本信息", true}, {"defense_requests", "答辩请求", true},
                          {"objections", "逐项答辩意见", true},   {"facts", "事实与理由", true},
                          {"evidence", "证据及证明目的", false},  {"court", "受理机关", true},
                          {"signature", "答辩人", true}};
const Outline kApplication = {{"parties", "申请人、被申请人及基本信息", true}, {"applications", "申请事项", true},
                              {"facts", "事实与理由", true},                   {"evidence", "证据及附件", false},
                              {"authority", "提交机关", true},                 {"signature", "申请人签名或盖章", true}};
const Outline kThirdPartyStatement = {{"parties", "第三人及相关主体信息", true}, {"disputed_decision", "被诉决定与争议标的", true},
                                      {"position", "陈述意见与请求", true},     {"facts", "事实与理由", true},
                                      {"evidence", "证据及附件", false},        {"authority", "提交机关", true},
                                      {"signature", "第三人签名或盖章", true}};
const Outline kArbitration = {{"parties", "申请人、被申请人及基本信息", true}, {"applications", "仲裁请求", true},
                              {"arbitration_basis", "仲裁协议与管辖依据", true}, {"facts", "事实与理由", true},
                              {"evidence", "证据及证明目的", false},          {"authority", "仲裁委员会", true},
                              {"signature", "申请人签名或盖章", true}};
const Outline kReconsideration = {{"parties", "申请人与被申请人信息", true}, {"applications", "复议请求", true},
                                  {"administrative_action", "被复议行政行为", true}, {"facts", "事实与理由", true},
                                  {"evidence", "证据及附件", false},            {"authority", "行政复议机关", true},
                                  {"signature", "申请人签名或盖章", true}};
const Outline kEvidenceList = {{"case_info", "案件及提交人信息", true},
                               {"evidence_items", "证据编号、名称、来源与页数", true},
                               {"proof_purpose", "各项证据的证明目的", true},
                               {"submission", "份数与提交方式", false},
                               {"signature", "提交人签名或盖章", true}};
const Outline kPowerOfAttorney = {{"principal", "委托人信息", true},      {"agent", "受托人信息", true},
                                  {"matter", "委托事项与案件信息", true},  {"authority_scope", "代理权限", true},
                                  {"term", "委托期限", false},             {"signature", "委托人签名", true}};
const Outline kGeneralStatement = {{"parties", "陈述人及相关主体", true}, {"position", "意见与结论", true},
                                   {"facts", "事实与理由", true},         {"evidence", "证据及附件", false},
                                   {"authority", "提交机关", true},       {"signature", "签名或盖章", true}};

// Name tests come before category tests because the 其他 rows share one category but need different
// outlines; those in the table are all caught by name. The prefix test takes both 行政复议申请书 rows,
// （个人） and （单位）, while 执行复议申请书 does not start that way and gets the application outline through
// its category.
std::vector<ElementDocumentField> base_outline(std::string_view name, std::string_view category) {
    // Stays in place when no test below matches, so there is always an outline to copy.
    const Outline* o = &kGeneralStatement;
    if (name == "授权委托书（个人）") o = &kPowerOfAttorney;
    else if (name.starts_with("行政复议申请书")) o = &kReconsideration;
    else if (name == "证据清单") o = &kEvidenceList;
    else if (name == "仲裁申请书") o = &kArbitration;
    else if (name.ends_with("意见陈述书")) o = &kThirdPartyStatement;
    else if (category == "起诉状") o = &kComplaint;
    else if (category == "答辩状" || category == "调解答辩意见书") o = &kDefence;
    else if (category == "申请书" || category == "调解申请书" || category == "其他") o = &kApplication;
    std::vector<ElementDocumentField> out;
    for (const OutlineField& f : *o) out.push_back(ElementDocumentField{f.key, f.label, f.required});
    return out;
}

// Extra fields for forms whose name contains one of the tests. They are added to the base outline
// and do not replace it.
struct RefinedSet {
    // One match is enough. An unused slot holds nullptr and has to be skipped before searching,
    // since a null pointer is not a valid search text.
    std::array<const char*, 2> name_tests;
    Outline fields;
};

// Searched from the top, and the first set that matches is the only one used, so order would
// matter for a name containing the tests of two sets. Like the outlines, these vectors are filled
// during static initialization; code that reads them belongs after start-up, not in another file's
// static initializers.
const RefinedSet kRefinedSets[] = {
    {{"民间借贷", nullptr},
     {{"plaintiff_info", "原告信息", true},
      {"defendant_info", "被告信息", true},
      {"principal_amount", "借款本金及标的总额", true},
      {"agreement", "借款约定及签订情况", true},
      {"loan_delivery", "借款合意与交付", true},
      {"loan_term", "借款期限", true},
      {"repayment_method", "还款方式", false},
      {"repayment_status", "已还款及欠款情况", true},
      {"repayment", "还款期限与履行情况", true},
      {"overdue", "逾期起算时间及状态", true},
      {"interest", "利息约定与计算", false}}},
    {{"离婚", nullptr},
     {{"marriage", "婚姻登记与感情状况", true}, {"children", "子女抚养安排", false}, {"property_debt", "共同财产与债务", false}}},
    {{"买卖合同", nullptr},
     {{"plaintiff_info", "原告信息（自然人/法人/非法人组织择一填写）", true},
      {"plaintiff_agent", "原告委托诉讼代理人", false},
      {"defendant_info", "被告信息（自然人/法人/非法人组织择一填写）", true},
      {"third_party_info", "第三人信息", false},
      {"claims", "诉讼请求", true},
      {"price_claim", "给付价款", true},
      {"late_payment_interest", "迟延给付价款的利息/违约金", false},
      {"seller_loss", "因卖方违约所受损失", false},
      {"defect_liability", "标的物瑕疵责任", false},
      {"continue_or_rescind", "继续履行或解除合同", false},
      {"security_right", "担保权利", false},
      {"realization_costs", "实现债权费用", false},
      {"litigation_costs", "诉讼费用", false},
      {"total_amount", "标的总额", true},
      {"jurisdiction_agreement", "仲裁/法院管辖约定", false},
      {"pre_suit_preservation", "诉前保全情况", false},
      {"facts", "事实与理由", true},
      {"contract_formation", "合同签订情况", true},
      {"contract_subject", "合同标的与价款", true},
      {"contract_parties", "合同主体（出卖人/买受人）", true},
      {"subject_matter", "买卖标的物情况", true},
      {"price_payment_method", "价格及支付方式", true},
      {"delivery_terms", "交货时间、地点、方式、风险承担、安装、调试、验收", false},
      {"quality_terms", "质量标准、检验方式、质量异议期限", false},
      {"liquidated_damages", "违约金/定金约定", false},
      {"delivery_acceptance", "交付与验收", true},
      {"payment_default", "付款与违约情况", true},
      {"delay_performance", "是否存在迟延履行", false},
      {"demand_performance", "是否催促履行", false},
      {"quality_dispute", "标的物质量争议", false},
      {"nonconforming_performance", "质量规格或履行方式不符合约定", false},
      {"quality_negotiation", "质量问题协商情况", false},
      {"rescission_notice", "是否通知解除合同", false},
      {"interest_penalty_loss", "利息、违约金、赔偿金", false},
      {"mortgage_pledge", "抵押/质押担保", false},
      {"guarantor_or_security", "担保人、担保物", false},
      {"maximum_security", "最高额担保", false},
      {"security_registration", "抵押/质押登记", false},
      {"guarantee_contract", "保证合同", false},
      {"guarantee_method", "保证方式", false},
      {"other_security", "其他担保方式", false},
      {"liability_basis", "请求承担责任的依据", true},
      {"other_notes", "其他需要说明的内容", false},
      {"evidence_list", "证据清单", false},
      {"dispute_resolution_will", "对纠纷解决方式的意愿", false}}},
    {{"物业服务", nullptr},
     {{"service_basis", "物业服务合同与服务范围", true},
      {"fee_standard", "收费标准与期间", true},
      {"arrears", "欠费明细与催缴情况", true}}},
    {{"劳动争议", "劳动纠纷"},
     {{"employment", "劳动关系与用工期间", true},
      {"employment_dispute", "工资、解除或其他争议事项", true},
      {"arbitration", "劳动仲裁前置程序", true}}},
    {{"机动车交通事故", nullptr},
     {{"accident_liability", "事故经过与责任认定", true},
      {"injury_loss", "损害后果与赔偿项目", true},
      {"insurance", "车辆与保险情况", true}}},
};

// The tools' texts are the catalog's, the one place every tool definition
// is kept.
std::string catalog_description(std::string_view name) {
    // The default given to value() lets an entry without a name be passed over instead of raising
    // an exception. A tool the catalog does not list gets an empty description.
    for (const auto& e : agent_tools::catalog_entries_json()) {
        if (e.value("name", "") == name && e.contains("description")) return e["description"].get<std::string>();
    }
    return {};
}

// Returns a copy of the schema. nullopt means the catalog has none under this name and leaves the
// fallback to the caller.
std::optional<Json> catalog_input_schema(std::string_view name) {
    for (const auto& e : agent_tools::catalog_entries_json()) {
        if (e.value("name", "") == name && e.contains("input_schema")) return e["input_schema"];
    }
    return std::nullopt;
}

// The result is the reason for refusing, so nullopt means the arguments are accepted. Types are
// checked before presence: {"focus": 1} is reported as a wrong type for `focus`, not as a missing
// `template_id`.
std::optional<std::string> decode_generate_input(const Json& args) {
    if (!args.is_object()) return "invalid type: expected an object";
    // Members the tool does not know are passed over.
    for (const char* key : {"template_id", "focus", "source_doc_id", "source_document_id"}) {
        const auto it = args.find(key);
        // null counts as absent for the optional members. For template_id it gets past this test
        // but not the next: 5 is answered as an invalid type, null as a missing field.
        if (it != args.end() && !it->is_null() && !it->is_string())
            return "invalid type for `" + std::string(key) + "`: expected a string";
    }
    if (!args.contains("template_id") || !args["template_id"].is_string()) return "missing field `template_id`";
    return std::nullopt;
}

// One class for two tools. The flag given at construction decides the name, whether the tool
// counts as mutating, and which half of call() runs; it does not change afterwards.
class ElementDocumentTool final : public host_tools::HostTool {
public:
    ElementDocumentTool(std::optional<ElementDocumentBinding> binding, bool generate)
        : binding_(std::move(binding)), generate_(generate) {}
    // Also the key for the catalog lookups below, so a name changed here alone would lose its
    // description and schema.
    std::string name() const override { return generate_ ? "generate_element_document" : "list_element_templates"; }
    std::string description() const override {
        return catalog_description(name());
    }
    Json input_schema() const override {
        if (auto schema = catalog_input_schema(name())) return *schema;
        // With no catalog entry the tool still offers a valid schema, one that asks only for an
        // object.
        return Json{{"type", "object"}};
    }
    bool mutates() const override { return generate_; }
    // Refusals are ordered: a missing binding first, then bad arguments, then a case that differs
    // from the binding. Bad arguments for the wrong case are therefore reported as bad arguments.
    // The listing half does not look at `args` at all.
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& args,
                                                        const host_tools::ToolCallContext& context) const override {
        if (generate_) {
            // Generation takes its ids from the binding and cannot go on without one. Listing can,
            // as the second half shows.
            if (!binding_) return std::unexpected(HostToolError::internal("要素式文书尚未绑定当前 Host run，拒绝执行"));
            if (auto refused = decode_generate_input(args)) {
                return std::unexpected(HostToolError::invalid_arguments(
                    "要素式文书参数无效：" + std::string(core::prefix_scalars(*refused, 200))));
            }
            // Both sides are compared as optionals, so a call that carries no case is refused just
            // like one for a different case.
            if (context.case_id != std::optional<std::string>(binding_->case_id))
                return std::unexpected(HostToolError::internal("要素式文书案件与当前 Host run 不一致"));
            // May be null. The lookups below test it first and fall back to a null service, an
            // unset `save` or the shared event hub.
            const commands::ManagedState* state = context.managed_state;
            pleadings_fill::ElementToolServices services;
            services.fill = state ? state->get<pleadings_fill::ElementFillServices>() : nullptr;
            // The database of the call takes precedence over the one in the managed state. With
            // neither, `save` stays unset and the generator is called all the same.
            if (context.database) services.save.emplace(pleadings_fill::ElementSaveServices{*context.database, {}, nullptr, {}, {}});
            else if (state && state->get<db::V5Database>())
                services.save.emplace(pleadings_fill::ElementSaveServices{*state->get<db::V5Database>(), {}, nullptr, {}, {}});
            // Lets the generator name a document by its id without knowing this table; an unknown
            // id gives nullopt.
            services.type_name = [](std::string_view id) -> std::optional<std::string> {
                auto type = find_element_document_type(id);
                return type ? std::optional(type->name) : std::nullopt;
            };
            commands::EventHub* hub = state ? state->get<commands::EventHub>() : nullptr;
            // Captures the hub pointer by value, so the callback does not depend on the local
            // variable. The shared hub is looked up only when an event is sent and the state had
            // none.
            services.materials_changed = [hub](std::string_view case_id) {
                workbench_events::emit_workbench_event(hub ? hub : &commands::event_hub(), std::string(case_id),
                                                       std::nullopt, "materials");
            };
            // Space, workspace, case, run, session and principal come from the binding fixed at
            // construction, not from the arguments, so a caller cannot choose them through `args`.
            const pleadings_fill::ElementToolRun run{binding_->data_space_id, binding_->workspace_id, binding_->case_id,
                                                     binding_->run_id,        binding_->session_id,   binding_->principal_id};
            auto answer = pleadings_fill::generate_element_document(services, run, args);
            if (!answer) {
                // Keeps the caller's mistakes apart from other failures: an Argument failure is
                // answered as invalid arguments, any other kind as internal. The message is passed
                // on unchanged in both.
                if (answer.error().kind == pleadings_fill::ElementToolFailure::Kind::Argument)
                    return std::unexpected(HostToolError::invalid_arguments(answer.error().message));
                return std::unexpected(HostToolError::internal(answer.error().message));
            }
            host_tools::ToolOutput out;
            out.content = std::move(*answer);
            return out;
        }
        // An unbound tool may list for any case. Once bound, it answers only for the bound case,
        // like generation.
        if (binding_ && context.case_id != std::optional<std::string>(binding_->case_id)) {
            return std::unexpected(HostToolError::internal("要素式文书案件与当前 Host run 不一致"));
        }
        Json items = Json::array();
        // Starts from the schema ids, so a type without a schema is not offered, and the order is
        // that of the schemas and not of the table.
        for (const std::string& id : element_schema_ids()) {
            auto type = find_element_document_type(id);
            // A schema id without a row in the table is left out, since there would be no name or
            // category to show.
            if (!type) continue;
            items.push_back(Json{{"category", type->category}, {"id", type->id}, {"name", type->name}});
        }
        host_tools::ToolOutput out;
        // The content is JSON as text, indented by two spaces, not a JSON value.
        out.content = items.dump(2);
        return out;
    }

private:
    std::optional<ElementDocumentBinding> binding_;
    bool generate_;
};

}  // namespace

// `featured` is not written out. Readers of the JSON can tell the refined forms by
// `quality_level`.
Json element_document_type_json(const ElementDocumentType& t) {
    Json fields = Json::array();
    for (const auto& f : t.fields) fields.push_back(Json{{"key", f.key}, {"label", f.label}, {"required", f.required}});
    Json out = Json::object();
    out["id"] = t.id;
    out["name"] = t.name;
    out["category"] = t.category;
    out["quality_level"] = t.quality_level;
    out["template_version"] = t.template_version;
    out["fields"] = std::move(fields);
    return out;
}

// Builds an entry from its parts without consulting the table. For 离婚纠纷起诉状 the complaint outline
// gives 7 fields and the date makes 8; the 3 divorce fields go in at index 4, after legal_basis
// and before evidence, for 11 in total. The same name with `refined` false keeps the 8.
ElementDocumentType element_document_type_entry(std::string_view id, std::string_view name, std::string_view category,
                                                bool refined) {
    ElementDocumentType t;
    t.id = std::string(id);
    t.name = std::string(name);
    t.category = std::string(category);
    t.featured = refined;
    t.quality_level = refined ? "refined" : "review_required";
    t.template_version = "2026.06-v1";
    t.fields = base_outline(name, category);
    // Appended to whichever outline was chosen, so the outlines themselves do not list it. It also
    // counts as one of the four closing fields below.
    t.fields.push_back(ElementDocumentField{"date", "日期", false});
    // The flag has to be tested before the names: 房屋买卖合同起诉状 contains 买卖合同 and would otherwise take
    // the fields of the sales form, though its row is not featured.
    if (refined) {
        for (const RefinedSet& set : kRefinedSets) {
            const bool matches = std::any_of(set.name_tests.begin(), set.name_tests.end(), [&](const char* test) {
                // The text may stand anywhere in the name, so 民间借贷 serves both the complaint and
                // the defence.
                return test && name.find(test) != std::string_view::npos;
            });
            if (!matches) continue;
            // The form's own fields stand before the evidence, the receiving
            // authority, the signature and the date.
            const auto at = t.fields.end() - std::min<std::ptrdiff_t>(4, std::ssize(t.fields));
            std::vector<ElementDocumentField> own;
            for (const OutlineField& f : set.fields) own.push_back(ElementDocumentField{f.key, f.label, f.required});
            // The insertion may reallocate and invalidate `at`, so the position is used once, and
            // the loop ends right after.
            t.fields.insert(at, own.begin(), own.end());
            break;
        }
    }
    return t;
}

// Built on the first call and kept until the program ends, so references to the list or its
// entries may be held. Initialization of a function's static is thread-safe, and later calls only
// read.
const std::vector<ElementDocumentType>& element_document_types() {
    static const std::vector<ElementDocumentType> types = [] {
        std::vector<ElementDocumentType> out;
        for (const Row& r : kRows) out.push_back(element_document_type_entry(r.id, r.name, r.category, r.featured));
        return out;
    }();
    return types;
}

// Built once like the type list, but from the pleadings schemas. The two lists are independent, so
// an id found here need not have a type.
const std::vector<std::string>& element_schema_ids() {
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> out;
        for (const auto& t : pleadings::element_schema_texts()) out.emplace_back(t.template_id);
        return out;
    }();
    return ids;
}

// An exact, case-sensitive search from the top of the table. The result is a copy, so changing it
// leaves the shared list alone.
std::optional<ElementDocumentType> find_element_document_type(std::string_view id) {
    for (const auto& t : element_document_types()) {
        if (t.id == id) return t;
    }
    return std::nullopt;
}

// A generating tool without a binding can still be created: it shows its name and schema, and only
// a call to it is refused.
std::unique_ptr<host_tools::HostTool> element_document_tool(std::optional<ElementDocumentBinding> binding,
                                                            bool generate) {
    return std::make_unique<ElementDocumentTool>(std::move(binding), generate);
}

}  // namespace qm::element_documents
