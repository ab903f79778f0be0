// A team project's member list and owner chain as the team log makes them:
// member events apply under the owner version they name, owner transfers
// extend the chain (two claims on one number settle by device id, then
// device number, the same on every computer), and each new version replays
// what was waiting for it. Everything runs on the caller's connection.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "channels/team/team_projects.h"
#include "foundation/db/database.h"

namespace qm::collaboration::team {

// Roles follow the owner: every other "owner" row becomes "member", the
// owner's row becomes "owner", and an owner not on the list is added.
std::expected<void, std::string> set_team_project_owner_role(db::Connection& conn, std::string_view team_id,
                                                             std::string_view team_project_id,
                                                             std::string_view owner_member_id,
                                                             std::string_view added_by, std::string_view added_at);

// Stores owner version `owner_seq` (a number already taken fails on the
// primary key) and puts the roles in step with it.
struct OwnerTransferRecord {
    std::string from_member_id;
    std::string to_member_id;
    std::string source_device_id;
    std::int64_t source_device_seq = 1;
    std::int64_t owner_seq = 2;
};
std::expected<void, std::string> record_project_owner_transfer(db::Connection& conn, std::string_view team_id,
                                                               std::string_view team_project_id,
                                                               const OwnerTransferRecord& transfer);

// One "project_member_added" or "project_member_removed" made under owner
// version `owner_seq`; honoured only when its author was the owner then.
std::expected<void, std::string> apply_project_member_event(db::Connection& conn, std::string_view team_id,
                                                            const TeamProjectLinkRow& project,
                                                            std::string_view author_member_id,
                                                            std::string_view target_member_id,
                                                            std::int64_t owner_seq, std::string_view event_type);

// Every member event of the project made under `owner_seq`, by device id,
// device number, then author.
std::expected<void, std::string> replay_project_member_events(db::Connection& conn, std::string_view team_id,
                                                              const TeamProjectLinkRow& project,
                                                              std::int64_t owner_seq);

// The member list built again from the events alone: the creator as the
// first owner, then for each stored owner version its new owner and the
// member events made under it.
std::expected<void, std::string> rebuild_project_members(db::Connection& conn, std::string_view team_id,
                                                         const TeamProjectLinkRow& project);

// From owner version `owner_seq` on: its member, review and task events,
// then the transfer that wins the next number, as long as one does.
std::expected<void, std::string> replay_team_project_events(db::Connection& conn, std::string_view team_id,
                                                            const TeamProjectLinkRow& project,
                                                            std::int64_t owner_seq);

// A transfer event just stored: stale or losing claims are marked
// unaligned, the next number is recorded and replayed, a claim further
// ahead waits for the versions between.
struct OwnerTransferEvent {
    std::string author_member_id;
    std::string device_id;
    std::int64_t device_seq = 0;
    std::string new_owner_member_id;
    std::int64_t owner_seq = 1;
};
std::expected<void, std::string> apply_owner_transfer_event(db::Connection& conn, std::string_view team_id,
                                                            const TeamProjectLinkRow& project,
                                                            const OwnerTransferEvent& event);

}  // namespace qm::collaboration::team
