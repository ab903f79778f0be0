// The archive volume's checks that stand on their own: the readiness
// findings of a closing request (summary texts, closing date, required
// materials) and the filter of the AI sorting's manual placements, plus the
// bounds of the draft volume that the page may read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casework/archive/archive_catalog.h"

namespace qm::archive {

// A volume unit with the catalog item it is assigned to.
struct ArchiveVolumeUnit {
    std::string catalog_item_id;
    std::vector<std::string> member_ids;
};

// "结案日期还没填，或不是有效日期。", then for 争点评价 and 经验教训 a blank
// text or one still holding "〔待确认〕".
std::vector<std::string> archive_summary_findings(std::string_view closed_on, std::string_view dispute_evaluation,
                                                  std::string_view lessons_learned);

// Every item the catalog marks as required that no assigned code covers and no non-blank
// reason excuses: "<name>：材料缺失，请补充材料或填写缺失原因。". Empty codes,
// "unclassified" and "exclude" cover nothing.
std::vector<std::string> archive_missing_material_findings(const std::vector<CatalogItem>& catalog,
                                                           const std::vector<std::string>& assigned_item_ids,
                                                           const std::map<std::string, std::string>& reasons);
std::vector<std::string> archive_missing_material_findings(const std::vector<CatalogItem>& catalog,
                                                           const std::vector<ArchiveVolumeUnit>& units,
                                                           const std::map<std::string, std::string>& reasons);

// A placement of the AI sorting of materials.
struct ArchivePlacementRecord {
    std::vector<std::string> material_ids;
    bool material_flagged = false;  // the flag of the sorting's material record
    std::optional<std::string> first_source;
    std::optional<std::string> second_source;
};
// One clear material placed by hand (or remembered by path or unit) that
// exactly one unit holds.
bool is_unique_manual_placement(const std::vector<ArchiveVolumeUnit>& units, const ArchivePlacementRecord& record);

// The draft volume as the page reads it: 1 byte to 256 MiB.
inline constexpr std::uint64_t kMaxDraftVolumeBytes = 268'435'456;
// "整卷预览已失效" (no metadata), "草稿整卷超出可预览范围，请重新预览",
// "读取整卷预览失败".
std::expected<std::string, std::string> read_draft_volume_file(const std::filesystem::path& path);

}  // namespace qm::archive
