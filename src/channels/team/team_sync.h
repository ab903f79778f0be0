// The team's sync exchange: the checks every received message passes (kind
// allowed on its channel, sender's own member, device signature against the
// verified roster), what an accepted message does to this installation
// (rosters, presence, addresses, announced projects), the responder that
// answers a peer's sealed request in the same HTTP response, and the
// requesting side: one sealed exchange with a peer, a peer's whole sync
// (presence, announcements, event pulls), and a round over every peer
// under one deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channels/team/team_messages.h"
#include "channels/team/team_node.h"
#include "channels/team/team_roster.h"
#include "channels/team/team_store.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/db/database.h"

namespace qm::collaboration::team {

inline constexpr auto kTeamSyncRoundDeadline = std::chrono::seconds(6);
// The presence request and each announcement.
inline constexpr auto kTeamPresenceTimeLimit = std::chrono::seconds(2);
inline constexpr auto kTeamRekeyTimeLimit = std::chrono::seconds(5);

enum class TeamMessageChannel { sync_request, sync_response };

// The signed text of a kind whose text needs nothing but the message; none
// for pairwiseRekeyAccept (its text names the offer, checked by the offering
// side) and for the artifact kinds.
std::optional<std::string> team_message_digest(const TeamMessage& message);

std::expected<void, TeamRefusal> authorize_team_message(const TeamRoster& roster, const TeamEnvelope& envelope,
                                                        const TeamMessage& message, TeamMessageChannel channel,
                                                        std::int64_t group_epoch);

// The transport of a request: address "a.b.c.d:port", path, body, limit.
using PostTeamRequest = std::function<std::expected<TeamNodeReply, std::string>(
    std::string_view address, std::string_view path, std::string_view body, std::chrono::milliseconds limit)>;

struct TeamSyncDeps {
    db::V5Database database;
    std::shared_ptr<const credentials::CredentialBroker> broker;
    // How the responder reaches other devices when a received message makes
    // it send (a leave notice's key rotation); none for the default.
    PostTeamRequest post = {};
};

// This installation's entry of a newer roster carried into its membership:
// the role, display name and colour the leader signed. False, and nothing
// changed, when the roster no longer lists this member.
bool follow_own_roster_entry(TeamMembership& membership, const TeamRoster& roster);

// The roster in force after a received signed roster: a version not newer
// than the stored one changes nothing; a newer one must be signed by the
// pinned leader, name this team and keep its leader. Takes this member's
// role, name and colour from the new roster, or marks the membership
// "kicked" when the roster no longer lists it.
std::expected<TeamRoster, std::string> accept_team_roster(const db::V5Database& database,
                                                          const TeamMembership& membership,
                                                          const Ed25519SignedRoster& signed_roster);


// Held by every change of the leader's roster in this process, so that two
// changes never start from the same version.
std::mutex& team_roster_lock();

// The leader's new roster version with one member's new name and colour.
std::expected<void, std::string> update_roster_profile(const TeamSyncDeps& deps, const TeamMembership& membership,
                                                       std::string_view member_id, std::string_view display_name,
                                                       std::string_view color);

// What an accepted presence or announcement does here; `peer_ip` is given
// on the request channel only (the address teammates are reached at).
std::expected<void, std::string> dispatch_team_message(const TeamSyncDeps& deps, const TeamMembership& membership,
                                                       std::string_view sender_device_id, const TeamMessage& message,
                                                       TeamMessageChannel channel,
                                                       const std::optional<std::string>& peer_ip);

// The handler of POST "/v1/team/sync": `peer` is "a.b.c.d:port".
TeamRouteOutcome answer_team_sync_request(const TeamSyncDeps& deps, const std::string& peer,
                                          const std::string& body);

PostTeamRequest default_team_post();

// A refused request's text, cut like every team error text: the peer's own
// "error" text, else its answer as text (the status for an empty one).
std::string team_reply_error_text(const TeamNodeReply& reply);

struct TeamPeer {
    std::string device_id;
    std::string address;  // a.b.c.d:port
};

// The group and identity keys of one round, read from the vault once at
// its start and wiped when the round is over. An exchange given none reads
// the keys itself.
struct TeamRoundKeys {
    std::string group;
    std::string identity;
    TeamRoundKeys() = default;
    TeamRoundKeys(const TeamRoundKeys&) = delete;
    TeamRoundKeys& operator=(const TeamRoundKeys&) = delete;
    ~TeamRoundKeys();
};
// The vault's text when either key cannot be read.
std::expected<void, std::string> load_team_round_keys(const credentials::CredentialBroker& broker,
                                                      const TeamMembership& membership, TeamRoundKeys& into);

// One sealed and signed request to a peer; the reply as it came.
std::expected<TeamNodeReply, std::string> send_team_message(const TeamSyncDeps& deps,
                                                            const TeamMembership& membership, const TeamPeer& peer,
                                                            TeamMessage request, std::chrono::milliseconds limit,
                                                            const PostTeamRequest& post,
                                                            const TeamRoundKeys* keys = nullptr);

// One sealed request to a peer and its checked answer (the answer's kind
// is the caller's to check).
std::expected<TeamMessage, std::string> exchange_team_message(const TeamSyncDeps& deps,
                                                              const TeamMembership& membership, const TeamPeer& peer,
                                                              TeamMessage request, std::chrono::milliseconds limit,
                                                              const PostTeamRequest& post,
                                                              const TeamRoundKeys* keys = nullptr);
// The same, with what went wrong told apart: the reason for the log, whether
// a pull reports it (a peer's refusal or a reply that does not check out,
// not a transport failure, 429 or a 5xx), and the text of the plain form.
struct TeamExchangeFailure {
    std::string reason;
    bool reported = false;
    std::string text;
    int status = 0;  // the peer's refusal status; 0 when none came back
};
std::expected<TeamMessage, TeamExchangeFailure> exchange_team_message_classified(
    const TeamSyncDeps& deps, const TeamMembership& membership, const TeamPeer& peer, TeamMessage request,
    std::chrono::milliseconds limit, const PostTeamRequest& post, const TeamRoundKeys* keys = nullptr);

struct PeerSyncFailure {
    std::string team_project_id;
    std::string message;
};
struct PeerSyncOutcome {
    bool reached = false;
    // The peer refused the presence because this device is not in its
    // roster: this member was removed from the team.
    bool not_in_roster = false;
    // At most one per project: its artifact index pull failed.
    std::vector<PeerSyncFailure> failures;
};

// Presence (the answer applied), the announcements of the linked projects,
// then each linked project's events, never past the deadline. `seen_at` is
// the round's one presence time (empty: now).
PeerSyncOutcome sync_with_team_peer(const TeamSyncDeps& deps, const TeamMembership& membership, const TeamPeer& peer,
                                    std::chrono::steady_clock::time_point deadline, const PostTeamRequest& post,
                                    const TeamRoundKeys* keys = nullptr, std::string_view seen_at = {});

inline constexpr std::string_view kRosterUnreadable = "同步失败：读不到团队名册";

// Every device of every member of the verified roster, this one included;
// without a readable roster "同步失败：读不到团队名册" (a load error is
// logged first).
std::expected<std::set<std::string>, std::string> team_roster_device_ids(const db::V5Database& database,
                                                                         const TeamMembership& membership);

struct TeamSyncRoundOutcome {
    int reached = 0;
    int unreached = 0;
    // Peers that refused this device as no longer in their roster.
    int refused_as_removed = 0;
};

// A peer's refusal of a device its roster no longer lists.
inline constexpr std::string_view kSenderNotInRoster = "发件设备不在名册中";
// Whether a peer's answer is that refusal: 403 with those words, which is
// all the peer says of it; other 403s refuse for other reasons.
inline bool is_not_in_roster_refusal(int status, std::string_view text) {
    return status == 403 && text == kSenderNotInRoster;
}
inline constexpr std::string_view kRemovedFromTeam = "你已被移出团队，其他成员不再接受本设备的同步";
inline constexpr std::string_view kNoTeamDeviceToSync = "没有可同步的团队设备";
// What a round reached, as the sync answer and the page say it: "已同步 N
// 台设备，M 台未连上" (the second part only when M is not 0), the removal
// when the teammates refused this device as no longer in their roster and
// none was reached, or that there was no teammate device to sync with.
std::string team_sync_summary(const TeamSyncRoundOutcome& outcome);

// One round: this device's own presence recorded, then every teammate
// device of the roster with a usable address, all exchanged with at once
// under the round deadline; an exchange that has not reported by then
// counts as unreached. Each project link keeps the
// first artifact-index problem the peers reported in the round (or none).
// On the leader's computer then its pairwise stage and the rotations still
// owed.
std::expected<TeamSyncRoundOutcome, std::string> run_team_sync_round(const TeamSyncDeps& deps,
                                                                     const PostTeamRequest& post,
                                                                     std::chrono::steady_clock::duration deadline =
                                                                         kTeamSyncRoundDeadline);

// How a round starts the thread of one peer's exchange; empty (the
// default) is a plain std::thread. Tests put in one that fails.
using TeamExchangeThreadStarter = std::function<std::thread(std::function<void()>)>;
void set_team_exchange_thread_starter(TeamExchangeThreadStarter starter);

// The artifact-index problem of a team project in this process's latest
// round, as the board shows it; kept in memory only.
void set_team_project_sync_issue(std::string_view team_project_id, std::string_view message);
void clear_team_project_sync_issue(std::string_view team_project_id);
std::optional<std::string> index_sync_error_for_project(std::string_view team_project_id);

// The leader's pairwise stage: one offer to every roster device it holds no
// pairwise key with and can reach; a device that does not answer waits for
// a later round.
void establish_team_pairwise_keys(const TeamSyncDeps& deps, const TeamMembership& membership,
                                  const PostTeamRequest& post);

// At most one run of rounds at a time in this process, and no request lost
// while one runs: a waiting caller waits up to 8 s for the running one
// ("本轮未完成" after that), a caller that does not wait gets nothing run,
// and a resync asked for during a run makes it go round once more.
class TeamSyncTrigger {
public:
    static constexpr auto kWaitForRound = std::chrono::seconds(8);

    TeamSyncTrigger(TeamSyncDeps deps, PostTeamRequest post,
                    std::chrono::milliseconds wait_for_round = kWaitForRound)
        : deps_(std::move(deps)), post_(std::move(post)), wait_for_round_(wait_for_round) {}

    // None when `wait` is false and another run holds the slot.
    std::expected<std::optional<TeamSyncRoundOutcome>, std::string> run(bool wait);
    void request_resync() { resync_requested_.store(true); }
    std::optional<std::string> last_sync_at() const;
    // The teammate devices the last finished round could not reach.
    std::int64_t last_unreachable_count() const;
    // What the rounds reach the peers with, for the requests of commands.
    const TeamSyncDeps& deps() const { return deps_; }
    const PostTeamRequest& post() const { return post_; }

private:
    TeamSyncDeps deps_;
    PostTeamRequest post_;
    std::chrono::milliseconds wait_for_round_;
    std::timed_mutex slot_;
    std::atomic<bool> resync_requested_{false};
    mutable std::mutex last_mu_;
    std::optional<std::string> last_sync_at_;
    std::int64_t last_unreachable_ = 0;
};

}  // namespace qm::collaboration::team
