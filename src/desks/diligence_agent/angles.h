// The lawyer's evaluation angle per writable report section of a diligence
// project: what the legal evaluation of that section is to weigh.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::db {
class V5Database;
}

namespace qm::diligence_agent {

struct SectionAngle {
    std::string node_key, angle_text, source, given_at;
};
core::Json section_angle_json(const SectionAngle& angle);

// With a text: the lawyer's angle; without: the project's review focus is
// taken over. The failure is the sentence the lawyer sees.
std::expected<SectionAngle, std::string> save_section_angle(const db::V5Database& database,
                                                            std::string_view project_id, std::string_view node_key,
                                                            const std::optional<std::string>& angle_text);
std::expected<void, std::string> clear_section_angle(const db::V5Database& database, std::string_view project_id,
                                                     std::string_view node_key);
// The id, kind and title of each item the project's workbench lists, in
// its order; refusals and failures are the angles' sentences.
std::expected<core::Json, std::string> list_diligence_project_items(const db::V5Database& database,
                                                                    std::string_view project_id);
std::expected<std::vector<SectionAngle>, std::string> list_section_angles(const db::V5Database& database,
                                                                          std::string_view project_id);

}  // namespace qm::diligence_agent

namespace qm::commands {
class CommandTable;
}
namespace qm::diligence_agent {
// `list_diligence_section_angles_v5` ({caseId}), `set_diligence_section_angle_v5`
// ({caseId, nodeKey, angleText}), `use_review_focus_as_section_angle_v5` and
// `clear_diligence_section_angle_v5` ({caseId, nodeKey}); each write sends
// "diligence-project-changed".
void register_diligence_angle_commands(commands::CommandTable& table);
}  // namespace qm::diligence_agent
