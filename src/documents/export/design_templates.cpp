/*
 * Maps a template reference to a design spec, from built-in JSON or a contract design made in
 * code, returning failures as error strings.
 */
#include "documents/export/design_templates.h"

#include "documents/export/document_export.h"
#include "documents/export_design/legal_profiles.h"

namespace qm::exports {

std::expected<export_design::DesignSpec, std::string> resolve_design_template(std::string_view reference) {
    const std::string family = design_family_id(reference);
    // Testing the size first keeps both indexes in range; t3 passes and becomes T3 for the JSON
    // lookup.
    if (family.size() == 2 && family[0] == 't' && family[1] >= '1' && family[1] <= '5') {
        const std::string id = "T" + family.substr(1);
        auto spec = export_design::parse_design_family(export_design::builtin_design_family_json(id));
        if (!spec) return std::unexpected("解析设计模板 JSON 失败: " + spec.error());
        return std::move(*spec);
    }
    // The contract family is built from its document-type profile.
    if (family == "t6") return export_design::plain_contract_design();
    // Quotes the caller's reference, not the family id derived from it.
    return std::unexpected("未知设计模板: " + std::string(reference));
}

}  // namespace qm::exports
