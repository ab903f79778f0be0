// The people of a bankruptcy project: the contact directory of its team Base
// (identities verified in the Feishu organisation and bound by the lawyer).
// A bound contact is not a member of the Base; access comes only from an
// invitation. Every command opens with the access step and re-checks it
// before it answers or writes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "foundation/feishu_base/feishu_identity.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/core/record_people.h"
#include "projects/bankruptcy/sources/sources.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

struct ProjectContact {
    std::string open_id;
    std::string name;
    std::optional<std::string> email;
    std::optional<std::string> department;
    bool is_cross_tenant = false;
    bool is_self = false;
    bool operator==(const ProjectContact&) const = default;
};

struct ContactPage {
    std::vector<ProjectContact> contacts;
    bool has_more = false;
};

struct TeamMembersAccess {
    BaseTarget target;
    FeishuCliContext context;  // scoped to the project's Base
};

// 3 to 256 characters, "ou_" first, ASCII letters, digits, "_" and "-".
bool is_valid_open_id(std::string_view text);
core::Json project_contact_json(const ProjectContact& contact);
ProjectContact self_contact(const CurrentFeishuUser& user);
// The strict reading of a contact answer: one bad user refuses it whole.
std::expected<ContactPage, std::string> parse_contact_page(const core::Json& answer);
// A failed directory query as the lawyer reads it (logged with its detail).
std::string contact_directory_error_message(const FeishuCliError& error);

std::expected<TeamMembersAccess, std::string> require_team_members_access(db::Pool& pool, const CliLocator& locate,
                                                                          const std::string& installation_id,
                                                                          const std::string& project_id);
std::expected<CurrentFeishuUser, std::string> recheck_team_members_access(db::Pool& pool, const CliLocator& locate,
                                                                          const std::string& installation_id,
                                                                          const std::string& project_id,
                                                                          const TeamMembersAccess& access);
// One identity checked against the directory (the user's own needs none).
std::expected<ProjectContact, std::string> verify_selected_contact(const FeishuCliContext& context,
                                                                   const std::string& open_id);

// The lenient reading: a user that fails alone is left out.
std::expected<ContactPage, std::string> parse_contact_page_lenient(const core::Json& answer);

// Many identities in one directory query: the signed-in user, and the page
// of the others or the text of why the query failed.
struct ContactBatch {
    CurrentFeishuUser user;
    std::expected<ContactPage, std::string> page;
};
std::expected<ContactBatch, std::string> lookup_contacts_batch(const FeishuCliContext& context,
                                                               const std::vector<std::string>& open_ids);
// One identity out of a batch; one not in the page is verified on its own.
std::expected<ProjectContact, std::string> resolve_contact_from_batch(
    const FeishuCliContext& context, const std::expected<ContactBatch, std::string>& batch,
    const std::string& open_id);

// The three directory commands' bodies.
std::expected<core::Json, std::string> team_members_search(db::Pool& pool, const CliLocator& locate,
                                                           const std::string& installation_id,
                                                           const std::string& project_id, const std::string& query);
std::expected<core::Json, std::string> team_members_bind(db::Pool& pool, const CliLocator& locate,
                                                         const std::string& installation_id,
                                                         const std::string& project_id, const std::string& open_id,
                                                         const std::string& confirmed_name);
std::expected<core::Json, std::string> team_members_list(db::Pool& pool, const CliLocator& locate,
                                                         const std::string& installation_id,
                                                         const std::string& project_id);

// The confirmed people of one local record at its revision, and their save:
// each reference verified in the directory under exactly its name and bound
// to the project (or the signed-in user), the record unchanged meanwhile.
std::expected<core::Json, std::string> team_members_record_people(db::Pool& pool, const CliLocator& locate,
                                                                  const std::string& installation_id,
                                                                  const RecordRef& record);
std::expected<core::Json, std::string> team_members_save_people(db::Pool& pool, const CliLocator& locate,
                                                                const std::string& installation_id,
                                                                const RecordRef& record,
                                                                const std::vector<PersonRef>& refs);

}  // namespace qm::bankruptcy
