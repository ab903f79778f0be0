// What the screens show of the collaboration tables, read-only: the
// management items that belong to the Base's projects and the submissions
// with the state their proof reached, for a joined Base or narrowed to the
// project Base of one local project. A result is kept as a display copy only
// while nothing changed under it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "projects/bankruptcy/collab_tables/management_items.h"
#include "projects/bankruptcy/submissions/submission_views.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

struct CollaborationSnapshot {
    bool configured = false;
    std::string account_fingerprint;
    std::optional<std::string> current_open_id;
    std::string read_at;
    std::vector<ManagementItemView> management_items;
    std::vector<SubmissionView> submissions;
};

struct TaskMirror {
    std::string local_task_id, remote_task_id;
    std::vector<std::string> owner_ids;
};
struct RemoteProjectRef {
    std::string base_token, project_id;
};
struct ProjectBaseCollaboration {
    CollaborationSnapshot snapshot;
    std::vector<TaskMirror> task_mirrors;
    std::vector<RemoteProjectRef> remote_projects;
};

// {"snapshot","taskMirrors"[,"remoteProjects"]}: owner ids and the project
// references are left out when empty.
core::Json project_base_collaboration_json(const ProjectBaseCollaboration& value);

std::expected<CollaborationSnapshot, std::string> get_collaboration(db::Pool& pool, const CliLocator& locate,
                                                                    const std::string& installation_id,
                                                                    const std::string& base_token);
std::expected<ProjectBaseCollaboration, std::string> project_base_collaboration(db::Pool& pool,
                                                                                const CliLocator& locate,
                                                                                const std::string& installation_id,
                                                                                const std::string& project_id);

// bankruptcy_get_collaboration and bankruptcy_project_base_collaboration.
void register_collaboration_read_commands(commands::CommandTable& table);

}  // namespace qm::bankruptcy

template <>
struct qm::core::JsonRecord<qm::bankruptcy::CollaborationSnapshot> {
    using T = qm::bankruptcy::CollaborationSnapshot;
    static constexpr std::string_view name = "CollaborationSnapshot";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::configured>("configured"),
        json_field<&T::account_fingerprint>("accountFingerprint"),
        json_field<&T::current_open_id>("currentOpenId"),
        json_field<&T::read_at>("readAt"),
        json_field<&T::management_items>("managementItems"),
        json_field<&T::submissions>("submissions"),
    };
};
