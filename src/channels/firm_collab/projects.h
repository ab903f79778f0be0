// The account's commands over the tool: account view and rename, messages,
// read marks and users, projects, members and the invitation to a case.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "channels/firm_collab/binding.h"
#include "channels/firm_collab/messages.h"

namespace qm::firm_collab {

Json firm_collab_availability();
Result<Json> firm_collab_get_account();
Result<Json> firm_collab_rename(std::string_view display);
Result<Json> firm_collab_poll_now();

Result<Json> firm_collab_bindings();
Result<Json> firm_collab_case_binding(std::string_view case_id);
// The reply is the binding itself, with "folder" and "relFolder" at the top level, while the
// invitation nests it under "binding". The case's unread count is up to date on return, without
// another poll.
Result<Json> firm_collab_bind_case(std::int64_t project_id, std::string_view case_id);
Result<void> firm_collab_leave_case(std::string_view case_id);

// The newest message comes last in the array.
Result<Json> firm_collab_inbox(bool all);
// A list of 501 ids is refused whole, even if they repeat one id. "marked" can be lower than the
// number of ids passed: {1, 2, 3} with one unread message gives 1.
Result<Json> firm_collab_mark_read(const std::vector<std::int64_t>& ids);
Result<Json> firm_collab_users();

struct FirmProject {
    std::int64_t id = 0;
    std::string name;
    std::string role;
    FirmUser owner;
};
std::vector<FirmProject> read_projects_reply(const Json& reply);
Json project_json(const FirmProject& project);
Result<std::vector<std::string>> check_invite_logins(const std::vector<std::string>& logins);
std::optional<std::int64_t> find_reusable_project(const std::vector<FirmProject>& projects, std::string_view own_login,
                                                  std::string_view name, const std::vector<std::int64_t>& bound_ids);

Result<Json> firm_collab_create_project(std::string_view name);
Result<Json> firm_collab_projects();
Result<Json> firm_collab_members(std::int64_t project_id);
Result<void> firm_collab_add_member(std::int64_t project_id, std::string_view login);
Result<void> firm_collab_decline(std::int64_t project_id);
// Repeated logins count once: {"b", "b"} yields "added" ["b"]. On a case already bound, an empty
// project name is accepted, and existing members are passed over, leaving "added" empty.
Result<Json> firm_collab_invite_to_case(std::string_view case_id, std::string_view project_name,
                                        const std::vector<std::string>& logins);

}  // namespace qm::firm_collab
