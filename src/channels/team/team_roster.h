// The team's signed roster: who the members are, which devices they use and
// which public key checks each device's signatures. Only the leader signs a
// roster; every device keeps the versions it accepted and trusts one only
// after its signature checks out under the leader key pinned at join. The
// verified roster is the one source of member and device keys for the rest
// of the team layer (inbound messages, events, projects).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/team/team_ingest.h"
#include "channels/team/team_records.h"
#include "channels/team/team_store.h"
#include "foundation/db/database.h"

namespace qm::collaboration::team {

// A new team's first roster is written with this version; rosters below it
// cannot be signed with Ed25519.
inline constexpr std::uint16_t kTeamRosterProtocolVersion = 2;

inline constexpr std::string_view kRosterNotPinnedLeader = "团队名册不是当前钉住的团队长签发";

enum class TeamRosterRole { leader, member };

struct TeamRosterDevice {
    std::string device_id;
    std::string device_pubkey;  // 64 hex digits
    std::string added_at;
    bool operator==(const TeamRosterDevice&) const = default;
};

struct TeamRosterMember {
    std::string member_id;
    std::string display_name;
    TeamRosterRole role = TeamRosterRole::member;
    std::string color;
    std::vector<TeamRosterDevice> devices;
    std::optional<std::vector<std::string>> visible_member_ids;
    std::vector<std::string> note_target_member_ids;
    bool operator==(const TeamRosterMember&) const = default;
};

struct TeamRoster {
    std::uint16_t protocol_version = 1;
    std::string team_id;
    std::string team_name;
    std::uint64_t seq = 0;
    std::string leader_pubkey;
    std::vector<TeamRosterMember> members;
    std::string updated_at;
    bool operator==(const TeamRoster&) const = default;
};

// Compact JSON, keys in declaration order (visibleMemberIds as null when
// absent).
std::string write_team_roster(const TeamRoster& roster);
// Unknown and repeated keys are refused at every level; the reader's own
// text names the fault.
std::expected<TeamRoster, std::string> read_team_roster(std::string_view json);

std::expected<Ed25519SignedRoster, std::string> sign_team_roster(const TeamRoster& roster,
                                                                 std::string_view identity_pkcs8,
                                                                 std::string_view signer_pubkey_hex);
// Checks the signature over the exact text of rosterJson under the pinned
// key, and only then decodes it.
std::expected<TeamRoster, std::string> verify_team_roster(const Ed25519SignedRoster& signed_roster,
                                                          std::string_view pinned_leader_pubkey_hex);

const TeamRosterMember* find_roster_member(const TeamRoster& roster, std::string_view member_id);
const TeamRosterMember* find_roster_member_by_device(const TeamRoster& roster, std::string_view device_id);
const TeamRosterDevice* find_team_member_device(const TeamRoster& roster, std::string_view device_id);
// The first member whose role is leader.
const TeamRosterMember* team_roster_leader(const TeamRoster& roster);
bool is_team_leader_device(const TeamRoster& roster, std::string_view device_id);

std::expected<std::string, std::string> validate_team_name(std::string_view text);
std::expected<std::string, std::string> validate_display_name(std::string_view text);
std::expected<std::string, std::string> normalize_team_color(std::string_view text);

// The received message's signature, checked with the sender device's key
// from the roster over the envelope's routing fields. Every refusal is 403.
std::expected<void, TeamRefusal> verify_inbound_device_signature(const TeamRoster& roster,
                                                                 const TeamEnvelope& envelope,
                                                                 std::uint64_t group_epoch, std::string_view kind,
                                                                 std::string_view signed_text,
                                                                 std::string_view signature_hex);

// The member and device keys the event ingest and pulls check against.
TeamRosterKeys team_roster_keys(const TeamRoster& roster);

// --- stored versions ---

// True when the version was added; false when a version at least as new is
// stored already (not a failure).
std::expected<bool, std::string> append_team_roster_version(db::Connection& conn,
                                                            const Ed25519SignedRoster& signed_roster,
                                                            std::string_view pinned_leader_pubkey_hex);
std::expected<bool, std::string> append_team_roster_version(const db::V5Database& database,
                                                            const Ed25519SignedRoster& signed_roster,
                                                            std::string_view pinned_leader_pubkey_hex);
std::expected<std::optional<Ed25519SignedRoster>, std::string> load_latest_team_roster(db::Connection& conn,
                                                                                      std::string_view team_id);
std::expected<std::optional<Ed25519SignedRoster>, std::string> load_latest_team_roster(
    const db::V5Database& database, std::string_view team_id);
// The newest stored version, verified again under the pinned leader key of
// the membership (a row changed behind the store's back is refused).
std::expected<std::optional<TeamRoster>, std::string> load_verified_team_roster(db::Connection& conn,
                                                                               std::string_view team_id,
                                                                               std::string_view leader_pubkey_hex);
std::expected<std::optional<TeamRoster>, std::string> load_verified_team_roster(
    const db::V5Database& database, std::string_view team_id, std::string_view leader_pubkey_hex);
std::expected<std::optional<TeamRoster>, std::string> load_verified_team_roster(const db::V5Database& database,
                                                                               const TeamMembership& membership);

// --- rotations still to deliver ---

struct PendingRotation {
    std::string target_device_id;
    std::uint64_t roster_seq = 0;
    bool operator==(const PendingRotation&) const = default;
};

// A repeated (device, roster version) is ignored.
std::expected<void, std::string> record_team_pending_rotation(db::Connection& conn, std::string_view team_id,
                                                              std::string_view target_device_id,
                                                              std::uint64_t roster_seq);
std::expected<std::vector<PendingRotation>, std::string> load_team_pending_rotation(const db::V5Database& database,
                                                                                    std::string_view team_id);
std::expected<void, std::string> clear_team_pending_rotation(const db::V5Database& database,
                                                             std::string_view team_id,
                                                             std::string_view target_device_id);

}  // namespace qm::collaboration::team
