// Designs built in code: one per document kind of Chinese legal practice,
// one per family (court filings, analysis reports, business papers), the
// plain contract design, and the common structure (layout, cover, tables,
// running header and footer, contents) laid over a kind or family design.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "documents/export_design/design_family.h"

namespace qm::export_design {

using DocumentKind = LegalDocumentType;

// Unset members keep what the design has.
struct LayoutRequest {
    std::optional<LayoutOrientation> orientation;
    std::optional<LayoutFamily> family;
    std::optional<LayoutStructure> structure;
};

FontSpec legal_font_spec(std::string east_asia, std::string stack);
LineSpec exact_line(double pt);
LineSpec multiple_line(double multiple);

DesignSpec legal_document_profile_styles(DocumentKind kind);
// The document kind a "legal:<kind>" template id names, or the message that
// says what is wrong with it.
std::expected<DocumentKind, std::string> parse_document_style_id(std::string_view template_id);
std::expected<DesignSpec, std::string> apply_common_structure(DesignSpec design, const LayoutRequest& request);
DesignSpec family_document_spec(LayoutFamily family);
// The contract design the template id T6 names.
DesignSpec plain_contract_design();

}  // namespace qm::export_design
