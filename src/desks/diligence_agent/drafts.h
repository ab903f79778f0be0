// A section draft of the diligence report: an ordinary workbench document of
// the project's workspace, one per section and kind, bound to the report
// structure; every save is a new version of the same document.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm::db {
class V5Database;
}

namespace qm::diligence_agent {

struct SectionDraftSave {
    std::string data_space_id, project_id, workspace_id, node_key, kind, title, body;
    std::optional<std::string> angle_text, angle_given_at;
};
struct SavedSectionDraft {
    std::string document_id;
    std::int64_t revision = 0;
};
// The failure is the sentence the caller shows.
std::expected<SavedSectionDraft, std::string> store_diligence_section_draft(const db::V5Database& database,
                                                                            const SectionDraftSave& save);

}  // namespace qm::diligence_agent
