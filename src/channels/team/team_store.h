// The LAN team's durable side: key material in the credential vault (the
// tables keep only handles and revisions), the replay guard and outbound
// numbering of the team channel, this installation's membership, join
// tickets, presence, teammates' addresses, the channel's runtime state, and
// the purge that leaves a team. Every call reads the database afresh; the
// store keeps no cache and no lock of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/credentials/credential_broker.h"
#include "foundation/db/database.h"

namespace qm::collaboration::team {

inline constexpr std::string_view kIdentityKeyKind = "premium.team.identity-key";
inline constexpr std::string_view kGroupKeyKind = "premium.team.group-key";
inline constexpr std::string_view kPairwiseKeyKind = "premium.team.pairwise-key";
inline constexpr std::string_view kJoinTicketKind = "premium.team.join-ticket";

inline constexpr std::int64_t kTeamSeqWindow = 1'048'576;
inline constexpr std::string_view kReplayRefused = "团队通道拒绝重放或过期序号";

// A refusal the team server answers with an HTTP status.
struct TeamRefusal {
    int status = 403;
    std::string text;
};

// --- credential vault ---

struct TeamSecretRef {
    std::string handle;  // lower-case hyphenated UUID
    std::int64_t revision = 0;
    bool operator==(const TeamSecretRef&) const = default;
};

std::expected<TeamSecretRef, std::string> store_team_secret(const credentials::CredentialBroker& broker,
                                                            std::string_view team_id, std::string_view handle_kind,
                                                            std::string_view secret, credentials::CredentialKind kind,
                                                            std::optional<core::SystemTime> expires_at = std::nullopt);
// One lease, consumed at once.
std::expected<std::string, std::string> load_team_secret(const credentials::CredentialBroker& broker,
                                                         std::string_view handle, std::int64_t revision,
                                                         std::string_view handle_kind);
// Never fails: a malformed handle or a gone entry is nothing to remove.
void delete_team_secret(const credentials::CredentialBroker& broker, std::string_view handle, std::int64_t revision);

// Held shared by every step that stores a group or pairwise key and then
// records the row that refers to it, and exclusively by the sweep below, so
// that the sweep never takes a key whose row is still to come.
std::shared_mutex& team_key_refs_lock();

// Revokes the team's group and pairwise keys that neither its membership nor
// a pairwise row refers to: what a crash leaves between storing a new key
// and committing its row, or between the commit and the removal of the key
// it replaced. Identity keys and join tickets are left alone (a ticket's
// entry expires with the ticket), and so is every other team's key space.
// Takes the lock above itself; answers how many it revoked.
std::expected<std::uint32_t, std::string> revoke_unreferenced_team_keys(const db::V5Database& database,
                                                                        const credentials::CredentialBroker& broker,
                                                                        std::string_view team_id);

struct PairwiseKeyRef {
    std::string peer_device_id;
    std::string handle;
    std::int64_t revision = 0;
};
std::expected<std::optional<TeamSecretRef>, std::string> load_team_pairwise_key_ref(const db::V5Database& database,
                                                                                    std::string_view team_id,
                                                                                    std::string_view peer_device_id);
std::expected<std::vector<PairwiseKeyRef>, std::string> list_team_pairwise_key_refs(const db::V5Database& database,
                                                                                   std::string_view team_id);
// Writes the new reference, then removes the vault entry of a replaced one
// (never the other way round: a crash in between orphans the old entry, it
// never leaves a reference to a removed secret).
std::expected<void, std::string> save_team_pairwise_key_ref(const db::V5Database& database,
                                                            const credentials::CredentialBroker& broker,
                                                            std::string_view team_id, std::string_view peer_device_id,
                                                            const TeamSecretRef& ref);

// --- sequence numbers ---

// "p:" + peer device id, or "g:" + group epoch.
std::string pairwise_key_domain(std::string_view peer_device_id);
std::string group_key_domain(std::int64_t group_epoch);

// Decides and records in one conditional statement: accepted only above the
// last number accepted from that sender in that key domain and at most the
// window above it.
std::expected<void, TeamRefusal> accept_team_inbound_seq(const db::V5Database& database, std::string_view team_id,
                                                         std::string_view sender_device_id,
                                                         std::string_view key_domain, std::int64_t seq);
std::expected<std::uint64_t, std::string> next_team_outbound_seq(const db::V5Database& database,
                                                                 std::string_view team_id,
                                                                 std::string_view key_domain);
std::expected<void, std::string> clear_team_key_domain_seqs(db::Connection& conn, std::string_view team_id,
                                                            std::string_view key_domain);
std::expected<void, std::string> clear_team_key_domain_seqs(const db::V5Database& database, std::string_view team_id,
                                                            std::string_view key_domain);
// Removes every pairwise reference of the team and the counters of their
// key domains (the vault entries are the caller's to revoke).
std::expected<void, std::string> invalidate_team_pairwise_keys(const db::V5Database& database,
                                                               std::string_view team_id);

// --- membership ---

enum class TeamRole { leader, member };
std::expected<TeamRole, std::string> parse_team_role(std::string_view text);
std::string_view team_role_name(TeamRole role);

struct TeamMembership {
    std::string team_id;
    std::string team_name;
    std::string local_member_id;
    std::string local_device_id;
    TeamRole role = TeamRole::member;
    std::string display_name;
    std::string color;
    std::string leader_pubkey_hex;
    std::string identity_handle;
    std::int64_t identity_revision = 1;
    std::string identity_pubkey_hex;
    std::string group_key_handle;
    std::int64_t group_key_revision = 1;
    std::int64_t group_epoch = 1;
    std::string lifecycle_state = "active";
    bool operator==(const TeamMembership&) const = default;
};

// The current membership: "active" or "leave_pending", the newest by
// updated_at; none when this installation is in no team.
std::expected<std::optional<TeamMembership>, std::string> load_team_membership(const db::V5Database& database);
std::expected<std::optional<TeamMembership>, std::string> load_team_membership(db::Connection& conn);
std::expected<void, std::string> save_team_membership(db::Connection& conn, const TeamMembership& membership);
std::expected<void, std::string> save_team_membership(const db::V5Database& database,
                                                      const TeamMembership& membership);
std::expected<void, std::string> save_team_device_identity(const db::V5Database& database,
                                                           std::string_view device_id,
                                                           std::string_view identity_pubkey_hex,
                                                           const TeamSecretRef& identity);

// --- join tickets ---

struct JoinTicketRow {
    std::string ticket_id;
    std::string team_id;
    TeamSecretRef secret;
    std::string secret_fingerprint;
    std::string expires_at;
};
std::expected<void, std::string> insert_join_ticket(const db::V5Database& database, const JoinTicketRow& row);

struct TicketFailureCount {
    std::int64_t failed_attempts = 0;
    std::string ticket_state;
};
// One statement on a pending ticket: one more failed attempt, revoked at
// the limit.
std::expected<TicketFailureCount, std::string> record_join_ticket_failure(const db::V5Database& database,
                                                                          std::string_view ticket_id,
                                                                          std::int64_t limit);
std::expected<void, std::string> consume_join_ticket(db::Connection& conn, std::string_view ticket_id);

struct StoredJoinTicket {
    std::string ticket_id;
    TeamSecretRef secret;
    std::string expires_at;
    std::int64_t failed_attempts = 0;
    std::string ticket_state;
};
// The newest ticket of the team with that secret fingerprint; a database
// failure is the bare error text.
std::expected<std::optional<StoredJoinTicket>, std::string> find_join_ticket(const db::V5Database& database,
                                                                            std::string_view team_id,
                                                                            std::string_view secret_fingerprint);

// --- presence, addresses, runtime state ---

std::expected<void, std::string> touch_team_presence(const db::V5Database& database, std::string_view team_id,
                                                     std::string_view member_id, std::string_view device_id,
                                                     std::string_view last_seen_at);
struct TeamPeerEndpoint {
    std::string device_id;
    std::string ip;
    std::uint16_t port = 0;
    bool operator==(const TeamPeerEndpoint&) const = default;
};
std::expected<std::vector<TeamPeerEndpoint>, std::string> list_team_peer_endpoints(const db::V5Database& database,
                                                                                  std::string_view team_id);
std::expected<void, std::string> save_team_peer_endpoint(const db::V5Database& database, std::string_view team_id,
                                                         std::string_view device_id, std::string_view ip,
                                                         std::uint16_t port);
std::expected<void, std::string> record_team_runtime_error(const db::V5Database& database, std::string_view team_id,
                                                           std::string_view kind,
                                                           const std::optional<std::string>& message);
// The port recorded for the team's listener, so that a restart can bind it
// again. The recorded runtime issue stays: only a start that went all the
// way (listening and announced) clears it, with clear_team_runtime_error.
std::expected<void, std::string> record_team_listen_port(const db::V5Database& database, std::string_view team_id,
                                                         std::uint16_t port);
std::expected<void, std::string> clear_team_runtime_error(const db::V5Database& database, std::string_view team_id);
std::expected<std::optional<std::uint16_t>, std::string> load_team_listen_port(const db::V5Database& database,
                                                                               std::string_view team_id);

// Deletes the team's rows from every team table (the device identity
// stays), on the caller's connection; the membership row goes last.
std::expected<void, std::string> purge_team_local_state(db::Connection& conn, std::string_view team_id);
// The same in one write transaction of its own: all of it or nothing.
std::expected<void, std::string> purge_team_local_state(const db::V5Database& database, std::string_view team_id);

}  // namespace qm::collaboration::team
