// Decisions every designed writer takes alike: which pictures a document
// needs and where their bytes come from, whether the firm logo is usable,
// the risk column of a table, the callout kind of a quote label, whether a
// document gets a table of contents, and the memo footer's left text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/export_design/design_family.h"
#include "documents/export_design/document_ir.h"
#include "documents/export_design/identity.h"

namespace qm::export_design {

// The picture name that stands for the firm logo of the export identity.
inline constexpr std::string_view kIdentityLogoImage = "export-identity-logo";

std::vector<std::string> collect_image_sources(const IrBlocks& blocks);
std::vector<std::string> document_image_names(const IdentityContext& context, const IrBlocks& blocks);
std::optional<std::string> resolve_image_bytes(const IdentityContext& context, std::string_view source);
std::optional<std::string> identity_logo_png(const IdentityContext& context);
std::optional<size_t> find_risk_column(const std::vector<std::string>& header);
// "summary", "finding", "issue", "risk" or "quote".
std::string callout_kind_of_label(std::string_view label);
bool wants_table_of_contents(const DesignSpec& design, const IrBlocks& blocks);
std::string memo_footer_left_text(const IdentityContext& context, std::string_view default_left);

}  // namespace qm::export_design
