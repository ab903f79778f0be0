// What the case says before the scouting searches: its cause and court
// (from the active case projection, else the overview's case elements), the
// party agents of the overview, and the law firm named in a free text. A
// failed read never stops the scouting: the value is unknown and a note
// says why.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "case/case_domain/projection.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "enforcement/opposing_lawyer/lawyer_power.h"

namespace qm::opposing_lawyer {

struct OverviewRow {
    std::string table_name, logical_key;
    Json payload;
};

struct ScoutContextRead {
    ScoutCaseContext context;
    std::vector<OverviewRow> rows;
    std::vector<std::string> notes;  // failed reads, projection first
};
ScoutContextRead read_scout_case_context(const db::V5Database& database, std::string_view data_space_id,
                                         std::string_view case_id);
// Nothing could be read (no connection): unknown cause and court, no rows,
// and both notes carrying the reason.
ScoutContextRead unread_scout_case_context(std::string_view reason);
// The cause and court: the projection's confirmed `case.cause` and
// `case.authority`, else the first case-elements row's `cause` and
// `authority` (a non-blank text, or a number in decimal).
ScoutCaseContext scout_case_context_of(const case_domain::CaseProjection* projection,
                                       const std::vector<OverviewRow>& rows);

struct PartyContact {
    std::string name, role, address, aliases;
    std::optional<bool> is_our_side;  // none: unknown
};
std::vector<PartyContact> party_contacts_from_rows(const std::vector<OverviewRow>& rows);
// Agents of the other side (side known to be theirs, role naming 代理人).
std::vector<PartyContact> opposing_agents(const std::vector<PartyContact>& contacts);
// Agents of our side.
std::vector<PartyContact> own_agents(const std::vector<PartyContact>& contacts);

struct AgentChoice {
    std::string name;
    std::optional<std::string> firm;
};
// One per distinct name, the first contact of a name giving its firm.
std::vector<AgentChoice> distinct_opposing_agents(const std::vector<PartyContact>& agents);

// The firm in the address, else in the aliases.
std::optional<std::string> law_firm_of_contact(const PartyContact& contact);
// The run of text before the first 律师事务所 back to a separator, with
// at least one character before the five of 律师事务所.
std::optional<std::string> law_firm_from_text(std::string_view text);

}  // namespace qm::opposing_lawyer
