// The volume catalogs: the fixed, ordered categories a lawyer's archive
// volume is bound in, one catalog per kind of matter, and which kind a case
// is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::archive {

enum class ArchiveKind { litigation, criminal, non_litigation };
// Generated categories are the pack run's own pages; required ones need a
// unit or a reason why the material is missing.
enum class CatalogNeed { generated, required, recommended };

struct CatalogItem {
    std::string code;
    std::string name;
    CatalogNeed need = CatalogNeed::recommended;
    std::vector<std::string> keywords;
};

std::string_view archive_kind_json(ArchiveKind kind);
// The kind of its JSON text; none for any other text.
std::optional<ArchiveKind> archive_kind_from_json(std::string_view text);
std::string_view catalog_need_json(CatalogNeed need);
// {"code", "name", "need", "keywords"}.
core::Json catalog_item_json(const CatalogItem& item);

// Criminal when the lower-cased type holds 刑 or "criminal"; else
// non-litigation for 非诉, 顾问, "non", "consult", "counsel"; else litigation.
ArchiveKind archive_kind_of_case_type(std::string_view case_type);
// In binding order.
std::vector<CatalogItem> archive_volume_catalog(ArchiveKind kind);
// Whether a case type text (a classification code or its display name)
// names enforcement work.
bool is_enforcement_case_type(std::string_view case_type);
// The catalog as the case's own kind of work reads it: an enforcement case
// binds the litigation catalog, its pleadings, court notices and judgments
// named and hinted for enforcement (same codes and needs).
std::vector<CatalogItem> archive_volume_catalog_for_case(ArchiveKind kind, std::string_view case_type);
// Whether the code is a generated category in any catalog.
bool is_generated_category_code(std::string_view code);
// Not unclassified, not exclude, not generated anywhere.
bool is_memorable_category_code(std::string_view code);

// The weight of a code in the volume's default order.
std::uint32_t category_order_weight(std::string_view code);
// The number after the last "_", or the largest value when there is none.
std::uint32_t category_code_number(std::string_view code);

// The fourteen picture and document extensions (already lower-cased) a
// material may have.
bool is_archive_material_extension(std::string_view ext);
// A picture among those (png, jpg, jpeg, tif, tiff, webp, bmp, gif, heic, heif).
bool is_picture_extension(std::string_view ext);

}  // namespace qm::archive
