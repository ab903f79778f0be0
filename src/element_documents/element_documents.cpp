/*
 * Holds a fixed catalogue of Chinese legal document types and offers it through lookup functions
 * and a host tool. One table gives each type its name, category and featured flag, and a second
 * list of ids selects the types the listing shows and their order. The two are joined by id text
 * through find_element_document_type. One tool class serves as either the listing or the
 * generating tool, depending on a flag set at construction, and takes its description and input
 * schema from the shared tool catalog under its own name.
 */
#include "element_documents/element_documents.h"

#include <set>

#include "agent_tools/catalog.h"
#include "core/utf8.h"

namespace qm::element_documents {

using core::Json;
using host_tools::HostToolError;

namespace {

// Plain pointers to string literals, which keeps the table a compile-time constant;
// element_document_types copies the rows into owning strings.
struct Row {
    const char* id;
    const char* name;
    const char* category;
    bool featured;
};

// Row order is the order element_document_types returns. Ids must be unique, because the lookup
// stops at the first match and a second row with the same id could not be reached by it.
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

// A selection from kRows in its own order: defense_property_service has a row but is absent here,
// and the answer pleadings come before the intellectual property complaints. An id added here also
// needs a row, or the listing silently leaves it out.
constexpr const char* kSchemaIds[] = {
    "complaint_private_lending",
    "complaint_divorce",
    "complaint_sales",
    "complaint_property_service",
    "complaint_labor",
    "complaint_traffic",
    "defense_private_lending",
    "defense_divorce",
    "defense_sales",
    "defense_labor",
    "defense_traffic",
    "complaint_ip_trade_secret",
    "complaint_ip_plant_variety",
    "complaint_ip_trademark_revocation_review",
    "complaint_ip_trademark_invalidation",
    "complaint_ip_patent_rejection_review",
    "complaint_ip_patent_invalidation",
    "complaint_ip_invention_patent",
    "complaint_ip_unfair_competition",
    "complaint_ip_trademark_rejection_review",
    "complaint_ip_monopoly_civil",
    "complaint_ip_monopoly_admin",
    "complaint_ip_copyright",
    "complaint_ip_trademark_infringement",
    "private_prosecution_defamation",
    "private_prosecution_insult",
    "private_prosecution_bigamy",
    "private_prosecution_refusal_to_execute",
    "admin_complaint_work_injury",
    "admin_complaint_reconsideration",
    "admin_complaint_penalty",
    "complaint_maritime_freight_forwarding",
    "complaint_liability_insurance",
    "complaint_personal_insurance",
    "complaint_technology",
    "complaint_house_sale",
    "complaint_financial_loan",
    "complaint_credit_card",
    "complaint_house_lease",
    "complaint_finance_lease",
    "complaint_construction",
    "complaint_securities_misstatement",
    "complaint_property_loss_insurance",
    "complaint_guarantee_insurance",
    "application_enforcement",
    "application_enforcement_objection",
    "complaint_ip_design_patent",
    "complaint_maritime_personal_injury",
    "application_non_enforcement",
    "application_enforcement_supervision",
};

// The tools' texts are the catalog's, the one place every tool definition
// is kept.
std::string catalog_description(std::string_view name) {
    // A linear scan in which an entry without a name compares as an empty string. An entry with
    // the right name but no description is passed over, and the result is empty if none fits.
    for (const auto& e : agent_tools::catalog_entries_json()) {
        if (e.value("name", "") == name && e.contains("description")) return e["description"].get<std::string>();
    }
    return {};
}

// Returns an optional rather than an empty schema, so the caller can tell that the catalog has
// none and supply its own.
std::optional<Json> catalog_input_schema(std::string_view name) {
    for (const auto& e : agent_tools::catalog_entries_json()) {
        if (e.value("name", "") == name && e.contains("input_schema")) return e["input_schema"];
    }
    return std::nullopt;
}

// The result is the reason for refusal, so an empty optional means the arguments are acceptable.
// Nothing is extracted from them.
std::optional<std::string> decode_generate_input(const Json& args) {
    if (!args.is_object()) return "invalid type: expected an object";
    static const std::set<std::string> kKeys = {"template_id", "focus", "source_doc_id", "source_document_id"};
    for (const auto& [key, value] : args.items()) {
        // Unknown keys are refused rather than ignored, so a misspelt optional argument is
        // reported instead of being lost.
        if (!kKeys.contains(key)) return "unknown field `" + key + "`";
        // Null passes for any known key and so counts as not given. A number is refused here: a
        // template_id of 5 is reported as an invalid type, not as missing.
        if (!value.is_null() && !value.is_string()) return "invalid type for `" + key + "`: expected a string";
    }
    // Catches an absent template_id and also a null one, which the loop lets through. An empty
    // string is accepted, and whether the id exists is not tested.
    if (!args.contains("template_id") || !args["template_id"].is_string()) return "missing field `template_id`";
    return std::nullopt;
}

// One class behind two tool names. The flag is fixed at construction and decides the name, the
// catalog texts, whether the tool counts as mutating, and which branch of call runs.
class ElementDocumentTool final : public host_tools::HostTool {
public:
    ElementDocumentTool(std::optional<ElementDocumentBinding> binding, bool generate)
        : binding_(std::move(binding)), generate_(generate) {}
    // This string is also the key for both catalog lookups, so it has to match the catalog entry's
    // name exactly; otherwise the description is empty and the schema falls back to a plain
    // object.
    std::string name() const override { return generate_ ? "generate_element_document" : "list_element_templates"; }
    std::string description() const override {
        return catalog_description(name());
    }
    Json input_schema() const override {
        if (auto schema = catalog_input_schema(name())) return *schema;
        // The fallback accepts any object, so the tool still has a valid schema when the catalog
        // holds none.
        return Json{{"type", "object"}};
    }
    bool mutates() const override { return generate_; }
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& args,
                                                        const host_tools::ToolCallContext& context) const override {
        if (generate_) {
            // The binding is tested before the arguments, so an unbound tool gives this error
            // whatever it was called with.
            if (!binding_) return std::unexpected(HostToolError::internal("要素式文书尚未绑定当前 Host run，拒绝执行"));
            // The reason may quote a key chosen by the caller, which can be any length, so it is
            // cut to 200 characters. Counting code points keeps the cut from splitting a
            // multi-byte character.
            if (auto refused = decode_generate_input(args)) {
                return std::unexpected(HostToolError::invalid_arguments(
                    "要素式文书参数无效：" + std::string(core::prefix_scalars(*refused, 200))));
            }
            return std::unexpected(HostToolError::coded("tool_unavailable", "要素式文书生成功能尚未接入本版本"));
        }
        // An unbound listing tool answers for any case, since the list does not depend on one. A
        // bound tool requires the same case id; the comparison is between optionals, so an absent
        // id also counts as a mismatch.
        if (binding_ && context.case_id != std::optional<std::string>(binding_->case_id)) {
            return std::unexpected(HostToolError::internal("要素式文书案件与当前 Host run 不一致"));
        }
        Json items = Json::array();
        // Follows the order of the id list, not of the rows, and exposes only category, id and
        // name.
        for (const char* id : kSchemaIds) {
            auto type = find_element_document_type(id);
            if (!type) continue;
            items.push_back(Json{{"category", type->category}, {"id", type->id}, {"name", type->name}});
        }
        host_tools::ToolOutput out;
        // The content is JSON text indented by two spaces, not a JSON value; without any items it
        // would be an empty array.
        out.content = items.dump(2);
        return out;
    }

private:
    // When empty, listing works without a case check and generating is refused.
    std::optional<ElementDocumentBinding> binding_;
    bool generate_;
};

}  // namespace

// Writes the type without its featured flag, so a consumer of this JSON cannot tell featured types
// apart. The fields array is present even when the type has no fields.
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

// Built on the first call and kept until the program ends, so the returned reference stays usable.
// The language guarantees a single initialisation even if several threads make the first call
// together.
const std::vector<ElementDocumentType>& element_document_types() {
    static const std::vector<ElementDocumentType> types = [] {
        std::vector<ElementDocumentType> out;
        for (const Row& r : kRows) {
            // Only four members are set from the row. Fields, quality level and template version
            // keep the defaults of ElementDocumentType, and element_document_type_json writes
            // those out for these types.
            ElementDocumentType t;
            t.id = r.id;
            t.name = r.name;
            t.category = r.category;
            t.featured = r.featured;
            out.push_back(std::move(t));
        }
        return out;
    }();
    return types;
}

// Copies the constant ids into owning strings once, in the same order in which the listing tool
// shows them.
const std::vector<std::string>& element_schema_ids() {
    static const std::vector<std::string> ids(std::begin(kSchemaIds), std::end(kSchemaIds));
    return ids;
}

// Compares ids exactly, including case, and returns a copy, so changing the result does not touch
// the shared list. An unknown id gives an empty optional.
std::optional<ElementDocumentType> find_element_document_type(std::string_view id) {
    for (const auto& t : element_document_types()) {
        if (t.id == id) return t;
    }
    return std::nullopt;
}

// The binding is moved into the tool, which keeps its own copy for its whole life. Passing true
// gives generate_element_document, false gives list_element_templates.
std::unique_ptr<host_tools::HostTool> element_document_tool(std::optional<ElementDocumentBinding> binding,
                                                            bool generate) {
    return std::make_unique<ElementDocumentTool>(std::move(binding), generate);
}

}  // namespace qm::element_documents
