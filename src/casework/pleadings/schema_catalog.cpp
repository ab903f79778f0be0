// The built-in forms: the committed schema files, embedded, in catalogue
// order.
#include <array>

#include <embedded/element_schemas.h>

#include "casework/pleadings/pleadings.h"

namespace qm::pleadings {
namespace {

// build_element_schemas must yield its forms in this same order, since the tests pair the two
// lists by index. A new form needs an entry here, a larger array size, a rule at the same position
// and its schema file. Too few entries for the size would still compile and leave empty ids at the
// end.
constexpr std::array<std::string_view, 50> kOrder = {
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

}  // namespace

std::span<const SchemaText> element_schema_texts() {
    // Built on the first call and never changed after, so the returned span stays valid for the
    // rest of the program; the language makes this first initialisation thread-safe.
    static const std::vector<SchemaText> texts = [] {
        std::vector<SchemaText> out;
        for (std::string_view id : kOrder) {
            const auto* file = embedded::element_schemas::find(std::string(id) + ".json");
            // An id without an embedded file keeps its place with an empty text, so positions
            // still match; that text does not parse, so the lookup reports the form as absent.
            out.push_back(SchemaText{id, file ? file->bytes : std::string_view()});
        }
        return out;
    }();
    return texts;
}

std::optional<ElementTemplateSchema> find_element_template_schema(std::string_view template_id) {
    for (const SchemaText& t : element_schema_texts()) {
        if (t.template_id != template_id) continue;
        auto parsed = parse_element_schema(t.json);
        // A match that fails to parse ends the search, so the caller cannot tell a damaged text
        // from an unknown id.
        if (!parsed) return std::nullopt;
        return std::move(*parsed);
    }
    return std::nullopt;
}

}  // namespace qm::pleadings
