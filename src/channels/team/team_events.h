// The team event log: one-line records of what a member did on a team
// project, numbered per (team, member, device), chained per project when
// signed with the device's identity key, and bounded per device and project.
// Here: the vocabulary, the wire record and its signed bytes, the local
// append, the trim, the rejection bookkeeping and the project listing. The
// rows hold only identifiers, a short summary and optional fingerprints.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/time.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/db/database.h"

namespace qm::collaboration::team {

// --- vocabulary ---

// The event types this installation writes; an event type's code is its
// position here.
inline constexpr std::array<std::string_view, 23> kTeamEventTypes{
    "checklist_sent",           "match_confirmed",          "match_rejected",
    "round_resolved",           "artifact_saved",           "artifact_version_shared",
    "plan_node_completed",      "plan_item_checked",        "index_card_corrected",
    "project_member_added",     "project_member_removed",   "project_owner_transferred",
    "artifact_review_approved", "artifact_review_rejected", "project_review_mode_set",
    "task_created",             "task_assigned",            "task_claimed",
    "task_submitted",           "task_completed",           "task_reopened",
    "task_due_set",             "task_deleted",
};
inline constexpr std::array<std::string_view, 9> kTeamObjectKinds{
    "checklist_item", "material", "artifact", "plan_node", "plan_item", "round", "project_member", "review_mode", "task",
};
// The placeholder type and kind of a refused position of a peer's numbering.
inline constexpr std::string_view kCursorSkip = "cursor_skip";

// Exact, case-sensitive.
std::optional<std::size_t> team_event_type_code(std::string_view type);
// A known type, or any 1 to 48 bytes of a-z and '_' (no trimming);
// otherwise "团队事件类型无效".
std::expected<std::string, std::string> validate_team_event_type(std::string_view type);
// Trimmed, 1 to 32 bytes of a-z and '_'; otherwise "团队事件对象类型无效".
std::expected<std::string, std::string> validate_team_event_object_kind(std::string_view kind);
// At most 64 bytes, not blank, an RFC 3339 date-time; the trimmed text, or
// "团队事件时间无效".
std::expected<std::string, std::string> validate_team_event_time(std::string_view text);
bool is_task_event_type(std::string_view type);
bool is_review_event_type(std::string_view type);

// "key|os=N": the object key of an event made under owner version N.
std::string owner_sequenced_key(std::string_view key, std::int64_t owner_seq);
// Split at the last "|os="; a key without a valid marker reads as the whole
// text under owner version 1.
std::pair<std::string, std::int64_t> split_owner_sequenced_key(std::string_view key);

// A project event as the replays read it back.
struct ReplayedTeamEvent {
    std::string member_id;
    std::string device_id;
    std::int64_t device_seq = 0;
    std::string event_type;
    std::string object_key;
};
// The events made under the project's current owner version, each with the
// key part of its object key (the rest dropped).
std::vector<std::pair<ReplayedTeamEvent, std::string>> keep_current_owner_events(
    const std::vector<ReplayedTeamEvent>& rows, std::int64_t current_owner_seq);
// The member-list replay: current owner version only, then by author
// device, device sequence and author member (byte order).
std::vector<std::pair<ReplayedTeamEvent, std::string>> order_replayed_member_events(
    const std::vector<ReplayedTeamEvent>& rows, std::int64_t current_owner_seq);

// None for an absent or blank text; the trimmed text (case kept) for 64 hex
// digits; otherwise "材料指纹无效".
std::expected<std::optional<std::string>, std::string> validate_event_material_sha256(
    std::optional<std::string_view> text);

// --- wire record and signatures ---

struct WireTeamEvent {
    std::string team_project_id;
    std::string member_id;
    std::string device_id;
    std::int64_t device_seq = 0;
    std::string event_type;
    std::string object_kind;
    std::string object_key;
    std::string summary;
    std::string occurred_at;
    std::optional<std::string> signature_hex;
    std::optional<std::string> material_sha256;
    std::optional<std::int64_t> prev_project_seq;
    // A review-mode event's mode before it on the author's computer, and its
    // own signature (below); absent on every other event and from
    // installations that do not write it.
    std::optional<std::string> previous_review_mode = std::nullopt;
    std::optional<std::string> previous_review_mode_signature_hex = std::nullopt;
    bool operator==(const WireTeamEvent&) const = default;
};

struct EventCursor {
    std::string member_id;
    std::string device_id;
    std::int64_t device_seq = 0;
    bool operator==(const EventCursor&) const = default;
};

std::string write_wire_team_event(const WireTeamEvent& event);
std::expected<WireTeamEvent, std::string> read_wire_team_event(std::string_view json);
std::expected<EventCursor, std::string> read_event_cursor(std::string_view json);
// {"events":[...],"hasMore":b}
std::string team_events_batch_json(const std::vector<WireTeamEvent>& events, bool has_more);

// The bytes an author device signs: the chained form when the event names
// its predecessor, the first form otherwise; "团队认证字段过长" for a field
// of 2^32 bytes or more.
std::expected<std::string, std::string> team_event_signing_bytes(std::string_view team_id, const WireTeamEvent& event);
// 128 lower-case hex digits.
std::expected<std::string, std::string> sign_team_event(std::string_view identity_pkcs8, std::string_view team_id,
                                                        const WireTeamEvent& event);
// Over the record exactly as received: "事件签名缺失", "事件签名无效",
// "事件设备公钥无效" or "团队认证字段过长".
std::expected<void, std::string> verify_team_event_signature(std::string_view device_pubkey_hex,
                                                             std::string_view team_id, const WireTeamEvent& event);

// The previous review mode is signed on its own, over the event's signed
// bytes and the mode, so that an installation that knows nothing of it
// still checks the event's signature as it always did. The bytes fail as
// the event's do.
std::expected<std::string, std::string> previous_review_mode_signing_bytes(std::string_view team_id,
                                                                           const WireTeamEvent& event);
// Both signatures for an event that carries a previous mode (only the
// event's when it carries none).
std::expected<void, std::string> sign_team_event_fields(std::string_view identity_pkcs8, std::string_view team_id,
                                                        WireTeamEvent& event);
// The carried previous mode of an event whose own signature was checked:
// the mode when it is a review-mode event's, a mode word, and its signature
// holds (or the event is unsigned and came from its author); none
// otherwise, and the event is then taken as one without it.
std::optional<std::string> verified_previous_review_mode(std::string_view device_pubkey_hex,
                                                         std::string_view team_id, const WireTeamEvent& event);

// Rows ordered by author member, device and sequence, taken one per device
// in turn, at most `limit`.
template <class Row>
std::vector<Row> interleave_event_streams(const std::vector<Row>& rows, std::size_t limit) {
    std::vector<std::vector<const Row*>> streams;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i == 0 || rows[i].member_id != rows[i - 1].member_id || rows[i].device_id != rows[i - 1].device_id)
            streams.emplace_back();
        streams.back().push_back(&rows[i]);
    }
    std::vector<Row> out;
    std::vector<std::size_t> next(streams.size(), 0);
    bool took = true;
    while (out.size() < limit && took) {
        took = false;
        for (std::size_t s = 0; s < streams.size() && out.size() < limit; ++s) {
            if (next[s] >= streams[s].size()) continue;
            out.push_back(*streams[s][next[s]++]);
            took = true;
        }
    }
    return out;
}

// An unsigned event's time as stored: in UTC, and never more than 300 s
// after it was received; "团队事件时间无效" for a text that is no time.
std::expected<std::string, std::string> normalize_unsigned_event_time(std::string_view text, core::SystemTime received);

// The process's memory of rejected events, kept per team: the last 4096
// keys of all teams together (the oldest leaves first); true when the key
// is new for that team (and now remembered).
bool note_rejected_team_event(std::string_view team_id, std::string_view team_project_id,
                              std::string_view member_id, std::string_view device_id, std::int64_t device_seq);
// Forgets what the event log keeps in memory for one team (its rejected
// events' keys). Never fails; a team without an entry is left as it is.
void remove_team_event_registry_entry(std::string_view team_id);

// --- signer registry ---

// What signs local events for one business database: the identity key's
// vault entry and the broker that leases it.
struct LocalTeamSigner {
    std::string identity_handle;
    std::int64_t identity_revision = 1;
    std::shared_ptr<const credentials::CredentialBroker> broker;
};
// Keyed by the database's main file path, byte for byte.
void register_local_team_signer(const std::string& database_file, LocalTeamSigner signer);
void unregister_local_team_signer(const std::string& database_file);
// The pool's main database file; empty when it cannot be read.
std::string read_main_database_file(db::Pool& pool);

// Key bytes wiped when they go out of scope, on every path.
struct WipedTeamKey {
    std::string bytes;
    WipedTeamKey() = default;
    explicit WipedTeamKey(std::string b) : bytes(std::move(b)) {}
    WipedTeamKey(const WipedTeamKey&) = delete;
    WipedTeamKey& operator=(const WipedTeamKey&) = delete;
    WipedTeamKey(WipedTeamKey&& o) noexcept : bytes(std::move(o.bytes)) { o.bytes.clear(); }
    ~WipedTeamKey();
};
// This database's identity key through its registered signer: none when
// the pool has no main file, no signer is registered for it or the vault
// holds an empty secret; the vault's failure text when the lease fails.
std::expected<std::optional<WipedTeamKey>, std::string> lease_local_team_identity_key(db::Pool& pool);

// --- local append ---

struct NewLocalTeamEvent {
    std::string team_id;
    std::string team_project_id;
    std::string member_id;
    std::string device_id;
    std::string event_type;
    std::string object_kind;
    std::string object_key;
    std::string summary;
    std::string occurred_at;
    std::optional<std::string> material_sha256;
    // For a review-mode event: the mode it replaces here.
    std::optional<std::string> previous_review_mode = std::nullopt;
};
// Committed when it returns; signed when this database has a signer whose
// key can be leased, else stored unsigned with a log line.
std::expected<void, std::string> append_local_team_event(db::Pool& pool, const NewLocalTeamEvent& event);
// The caller's writes and the events they announce in one transaction
// under the append lock: `writes` runs on the transaction's connection and
// returns the events; either everything is stored or nothing (an error of
// `writes` or of an event leaves no trace). The events are signed as one
// append's are; old events are trimmed after the commit.
using TeamEventWrites =
    std::function<std::expected<std::vector<NewLocalTeamEvent>, std::string>(db::Connection& conn)>;
std::expected<void, std::string> append_local_team_events_with(db::Pool& pool, const TeamEventWrites& writes);

// An event about a local case, for the team project linked to it; nothing
// when the case is not linked or this installation is no active member.
struct CaseTeamEvent {
    std::string local_case_id;
    std::string event_type;
    std::string object_kind;
    std::string object_key;
    std::string summary;
    std::optional<std::string> material_sha256;
};
std::expected<void, std::string> append_team_event_for_case(db::Pool& pool, const CaseTeamEvent& event);

// The team project linked to a local case in a team.
struct TeamProjectLink {
    std::string team_project_id;
    std::string display_name;
};
std::expected<std::optional<TeamProjectLink>, std::string> load_team_project_link_for_case(
    db::Connection& conn, std::string_view team_id, std::string_view local_case_id);

// Keeps the 5000 highest numbers of one device in one project among the
// events that can go; the membership events (members added or removed,
// owners handed on) are never trimmed, for the project's list is built
// again from them. Failures are logged only.
void trim_team_events(db::Pool& pool, std::string_view team_id, std::string_view team_project_id,
                      std::string_view member_id, std::string_view device_id);

// --- rejections ---

std::expected<void, std::string> record_rejected(db::Pool& pool, std::string_view team_id,
                                                 std::string_view team_project_id);
// How many of the project's events this installation has refused so far.
std::expected<std::int64_t, std::string> load_rejected_count(db::Connection& conn, std::string_view team_id,
                                                             std::string_view team_project_id);
// Counts the rejection once per process and key; hands the reason back.
std::string reject_team_event(std::string reason, db::Pool& pool, std::string_view team_id,
                              const WireTeamEvent& event);
// Fills a refused position so that pulls move past it; hands the reason back.
std::string record_cursor_skip(std::string reason, std::optional<std::int64_t> prev_project_seq, db::Pool& pool,
                               std::string_view team_id, std::string_view team_project_id,
                               std::string_view member_id, std::string_view device_id, std::int64_t device_seq);

std::expected<void, std::string> mark_team_event_unaligned(db::Connection& conn, std::string_view team_id,
                                                           std::string_view member_id, std::string_view device_id,
                                                           std::int64_t device_seq);

// --- listing ---

struct TeamEventRow {
    std::string team_id;
    std::string team_project_id;
    std::string member_id;
    std::string device_id;
    std::int64_t device_seq = 0;
    std::string event_type;
    std::string object_kind;
    std::string object_key;
    std::string summary;
    std::string occurred_at;
    std::string received_at;
    std::string origin;
    std::optional<std::int64_t> aligned;
    std::optional<std::string> signature_hex;
    std::optional<std::string> material_sha256;
};
inline constexpr std::size_t kTeamEventListLimit = 400;
inline constexpr std::int64_t kTeamEventsKeptPerDevice = 5000;
// Newest first by the time this computer can vouch for (a peer's time never
// after its receipt; instants when both parse, else the texts), then by the
// higher number; stable.
void sort_team_events_newest_first(std::vector<TeamEventRow>& events);
// Newest first by the time this computer can vouch for (a peer's time never
// after its receipt), then by higher number; cursor skips left out.
std::expected<std::vector<TeamEventRow>, std::string> list_team_events(db::Pool& pool, std::string_view team_id,
                                                                       std::string_view team_project_id);

}  // namespace qm::collaboration::team
