// Converting an engaged consultation into a litigation case: an empty
// folder becomes the new case's material root, the consultation's
// attachments are copied into its "接谈材料" first, then one transaction
// writes the case, its workspace, the root, the copied minutes and the
// marker; the copies are removed when anything after them fails.
#pragma once

#include <filesystem>
#include <functional>

#include "desks/consultation/records.h"

namespace qm::consultation {

inline constexpr std::string_view kConsultationMaterialFolder = "接谈材料";

struct ConvertConsultationToCaseInput {
    std::string consultation_id, target_material_root, title, primary_classification;
};

// Seams for tests: after the copies and before the transaction; inside the
// transaction before its commit (an error there fails the conversion).
struct ConversionHooks {
    std::function<void()> after_copies;
    std::function<bool()> before_commit;
};

// {"status", "case_id", "case_title"}, or the conversion's error (already logged).
std::expected<Json, ConsultationError> convert_consultation_to_case(db::Pool& pool, std::string_view data_space_id,
                                                                    std::string_view principal_id,
                                                                    const ConvertConsultationToCaseInput& input,
                                                                    const ConversionHooks& hooks = {});

// The target folder rule: only .DS_Store, Thumbs.db and desktop.ini (any
// case) may be there; a subfolder or a link counts as content.
std::expected<void, ConsultationError> ensure_target_folder_empty(const std::filesystem::path& folder);

// Copies one attachment under `<target>/接谈材料`, named by
// safe_export_file_name with " (n)" on a clash; the created paths are
// appended to `created` (the folder once, when this made it).
std::expected<std::filesystem::path, ConsultationError> copy_attachment_into_case_folder(
    const std::filesystem::path& target, const std::filesystem::path& source, std::string_view file_name,
    std::vector<std::filesystem::path>& created);
void remove_created_paths(const std::vector<std::filesystem::path>& created);

}  // namespace qm::consultation
