// Taking a peer's team events into the local log: who may have written
// them (roster, signatures, relays only of signed events in chain order),
// what was seen already, the shape checks that fill a refused position,
// and whether the event's object exists in the linked local case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/team/team_events.h"
#include "foundation/db/database.h"

namespace qm::collaboration::team {

// What the ingest needs of the team's verified roster: its team and, per
// member, the devices with their Ed25519 public keys (hexadecimal).
struct TeamRosterDeviceKey {
    std::string device_id;
    std::string public_key_hex;
};
struct TeamRosterMemberKeys {
    std::string member_id;
    std::vector<TeamRosterDeviceKey> devices;
};
struct TeamRosterKeys {
    std::string team_id;
    std::vector<TeamRosterMemberKeys> members;
};

struct TeamEventIngestOutcome {
    enum class Kind { accepted, duplicate, deferred_gap, rejected };
    Kind kind = Kind::accepted;
    std::string reason;  // the refusal, for `rejected`
    bool operator==(const TeamEventIngestOutcome&) const = default;
};

// One event of a pulled batch, from the peer whose device is `sender`.
// Statements run one at a time on the pool; errors are database failures
// of the ingest's own reads and insert.
std::expected<TeamEventIngestOutcome, std::string> ingest_remote_team_event(
    db::Pool& pool, const TeamRosterKeys& roster, std::string_view sender_device_id, const WireTeamEvent& event,
    const std::optional<std::string>& linked_case_id);

// Whether the object an event names exists in the local case; a lookup
// that fails is logged and answers false.
bool is_team_event_object_aligned(db::Pool& pool, std::string_view local_case_id, std::string_view object_kind,
                                  std::string_view object_key);

}  // namespace qm::collaboration::team
