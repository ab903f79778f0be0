// The four per-installation switches of the team-collaboration features.
#pragma once

#include <expected>
#include <string>

#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

struct CollaborationSettings {
    bool project_libraries_enabled = true;
    bool team_members_enabled = true;
    bool team_transfer_enabled = true;
    bool material_inbox_enabled = false;
    bool operator==(const CollaborationSettings&) const = default;
};

// The installation's row, or the defaults above when it has none; a failed
// read is logged and answers "无法读取协作功能设置。".
std::expected<CollaborationSettings, std::string> load_bankruptcy_collaboration_settings(
    db::Pool& pool, const std::string& installation_id);

// Stores all four switches of the installation in one statement; a failure
// is logged and answers "无法保存协作功能设置。".
std::expected<void, std::string> save_bankruptcy_collaboration_settings(db::Pool& pool,
                                                                       const std::string& installation_id,
                                                                       const CollaborationSettings& settings);

// The access steps of the guarded features: a load failure answers its
// text, a switch that is off answers the feature's refusal.
std::expected<void, std::string> require_team_transfer_enabled(db::Pool& pool, const std::string& installation_id);
std::expected<void, std::string> require_material_inbox_enabled(db::Pool& pool, const std::string& installation_id);
// The team-members switch at the start of a member command, and again
// before that command answers or writes.
std::expected<void, std::string> require_team_members_enabled(db::Pool& pool, const std::string& installation_id);
std::expected<void, std::string> recheck_team_members_enabled(db::Pool& pool, const std::string& installation_id);

}  // namespace qm::bankruptcy

template <>
struct qm::core::JsonRecord<qm::bankruptcy::CollaborationSettings> {
    static constexpr std::string_view name = "CollaborationSettings";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::CollaborationSettings::project_libraries_enabled>("projectLibrariesEnabled"),
        json_field<&qm::bankruptcy::CollaborationSettings::team_members_enabled>("teamMembersEnabled"),
        json_field<&qm::bankruptcy::CollaborationSettings::team_transfer_enabled>("teamTransferEnabled"),
        json_field<&qm::bankruptcy::CollaborationSettings::material_inbox_enabled>("materialInboxEnabled"),
    };
};
