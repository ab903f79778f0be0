// The payload of every sealed team-channel envelope: one message tagged by
// "kind" (thirteen kinds: presence, profile, leave, rotation, rekey offer and
// accept, project announcements, event and artifact pulls and their answers).
// Written compactly with "kind" first and every field; read with "kind" at
// any position, unknown keys skipped, a repeated key or a missing one
// refused (three presence fields have defaults). The signed text of each
// kind is here too, so sender and receiver build it the same way.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channels/team/team_events.h"
#include "channels/team/team_records.h"

namespace qm::collaboration::team {

struct ArtifactVersionHeader {
    std::string team_project_id;
    std::string team_artifact_id;
    std::string version_sha256;
    std::optional<std::string> parent_sha256;  // left out when absent
    std::string title;
    std::string kind;
    std::int64_t byte_size = 0;
    std::string author_member_id;
    std::string author_device_id;
    std::string authored_at;
    std::string signature_hex;
    std::int64_t artifact_seq = 0;
    std::int64_t prev_artifact_seq = 0;
    bool operator==(const ArtifactVersionHeader&) const = default;
};

struct ArtifactIndexCursor {
    std::string author_member_id;
    std::string author_device_id;
    std::int64_t artifact_seq = 0;
    bool operator==(const ArtifactIndexCursor&) const = default;
};

struct RosterPresence {
    std::optional<Ed25519SignedRoster> signed_roster;
    std::string member_id;
    std::string last_seen_at;
    std::uint16_t listen_port = 0;
    std::string signature_hex;
    bool operator==(const RosterPresence&) const = default;
};
struct ProfilePatch {
    std::string member_id;
    std::string display_name;
    std::string color;
    std::string signature_hex;
    bool operator==(const ProfilePatch&) const = default;
};
struct LeaveNotice {
    std::string member_id;
    std::string signature_hex;
    bool operator==(const LeaveNotice&) const = default;
};
struct Rotation {
    std::string group_key_b64;
    Ed25519SignedRoster signed_roster;
    std::int64_t group_epoch = 0;
    std::string signature_hex;
    bool operator==(const Rotation&) const = default;
};
struct PairwiseRekeyOffer {
    std::string eph_x25519_pub_b64;
    std::string signature_hex;
    bool operator==(const PairwiseRekeyOffer&) const = default;
};
struct PairwiseRekeyAccept {
    std::string eph_x25519_pub_b64;
    std::string signature_hex;
    bool operator==(const PairwiseRekeyAccept&) const = default;
};
struct ProjectAnnounce {
    std::string team_project_id;
    std::string display_name;
    std::string signature_hex;
    bool operator==(const ProjectAnnounce&) const = default;
};
struct EventsPull {
    std::string team_project_id;
    std::vector<EventCursor> after;
    std::string signature_hex;
    bool operator==(const EventsPull&) const = default;
};
struct EventsBatch {
    std::vector<WireTeamEvent> events;
    bool has_more = false;
    std::string signature_hex;
    bool operator==(const EventsBatch&) const = default;
};
struct ArtifactIndexPull {
    std::string team_project_id;
    std::vector<ArtifactIndexCursor> after;
    std::string signature_hex;
    bool operator==(const ArtifactIndexPull&) const = default;
};
struct ArtifactIndex {
    std::string team_project_id;
    std::vector<ArtifactVersionHeader> headers;
    bool has_more = false;
    std::string signature_hex;
    bool operator==(const ArtifactIndex&) const = default;
};
struct ArtifactBodyPull {
    std::string team_project_id;
    std::string team_artifact_id;
    std::string version_sha256;
    std::string author_member_id;
    std::string author_device_id;
    std::string signature_hex;
    bool operator==(const ArtifactBodyPull&) const = default;
};
struct ArtifactBody {
    ArtifactVersionHeader header;
    std::string body;
    std::string signature_hex;
    bool operator==(const ArtifactBody&) const = default;
};

using TeamMessage = std::variant<RosterPresence, ProfilePatch, LeaveNotice, Rotation, PairwiseRekeyOffer,
                                 PairwiseRekeyAccept, ProjectAnnounce, EventsPull, EventsBatch, ArtifactIndexPull,
                                 ArtifactIndex, ArtifactBodyPull, ArtifactBody>;

// The tag text of the message's kind ("rosterPresence", ...).
std::string_view team_message_kind(const TeamMessage& message);
const std::string& team_message_signature(const TeamMessage& message);
std::string& team_message_signature(TeamMessage& message);

std::string encode_team_message(const TeamMessage& message);
// One header as compact JSON, keys in declaration order.
std::string write_artifact_version_header(const ArtifactVersionHeader& header);
// The reader's own description of a fault; callers put their own text in
// its place.
std::expected<TeamMessage, std::string> decode_team_message(std::string_view json);

// The signed texts the kinds carry whose form this channel owns.
std::string presence_digest(std::string_view member_id, std::string_view last_seen_at, std::uint16_t listen_port);
std::string rekey_accept_digest(std::string_view accept_key_b64, std::string_view offer_key_b64);
std::string project_announce_digest(std::string_view team_project_id, std::string_view display_name);

}  // namespace qm::collaboration::team
