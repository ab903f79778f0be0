// The prefill values of the archive forms: what the reviewed case data and
// the rows of the case overview say of the parties, their contacts, the
// lawyer's work dates and fees, the case numbers and courts per procedure
// and the result. Every value is a proposal the lawyer reviews; where the
// sources disagree the field stays empty and a note under a "__" key (or in
// "_archive_notes") says why.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "casework/archive/archive_procedures.h"
#include "case/case_domain/projection.h"
#include "foundation/core/json.h"

namespace qm::archive {

using FieldMap = std::map<std::string, std::string>;

// One row of the overview's projection: its table and payload.
struct OverviewRow {
    std::string table;
    core::Json payload;
};
using OverviewRows = std::vector<OverviewRow>;

// One of our lawyers: the name and the representation text that goes with
// a confirmed party (such as the lawyer's firm).
struct ArchiveLawyer {
    std::string name;
    std::optional<std::string> representation;
};

// --- readers ---------------------------------------------------------------

// A member of the first `case_elements` row: a trimmed non-blank string or a
// number in decimal form; anything else none.
std::optional<std::string> case_element_text(const OverviewRows& rows, std::string_view key);
// A scalar field of the reviewed case data, by the same rule; the first
// treats a field still awaiting review as absent.
std::optional<std::string> case_field_text(const case_domain::CaseProjection* projection, std::string_view path);
std::optional<std::string> case_field_text_any(const case_domain::CaseProjection* projection, std::string_view path);

// The trimmed string member, empty when missing or not a string.
std::string json_text_field(const core::Json& payload, std::string_view key);
// `is_our_side` as a boolean or as the text "true"/"false" in any case.
std::optional<bool> contact_our_side_flag(const core::Json& contact);

// --- small joins -----------------------------------------------------------

// The accumulated text, "；" when it was not empty, and the further text.
std::string append_with_semicolon(std::string_view accumulated, std::string_view further);
// A party name without its trailing bracketed role; none when that leaves nothing.
std::optional<std::string> cleaned_party_name(std::string_view name);
// Whether a piece of the list (split at "；", ";", "、") equals the item.
bool list_text_contains_item(std::string_view list, std::string_view item);
// Stores the one distinct candidate unless the key already has a value.
void set_if_single_candidate(FieldMap& map, const std::string& key, const std::vector<std::string>& candidates);
// Copies the source's entries; an empty source value never replaces one.
void overlay_nonempty_fields(FieldMap& target, const FieldMap& source);
// Stores the Markdown text as plain text when anything is left of it.
void insert_plain_text_field(FieldMap& map, const std::string& key, std::string_view text);

// --- overview rows ---------------------------------------------------------

// Whether a timeline event stands for the work-date field (never a plan or
// a cancellation).
bool timeline_event_matches_field(std::string_view key, std::string_view event);

enum class FeeClass { invoice, fee_paid, fee_advance, fee_method, fee_due };
// The lawyer's fee rows only: court costs and damages have no class.
std::optional<FeeClass> classify_fee_record(std::string_view item, std::string_view note);

// Whether a contact is one of the side's parties (never an agent or lawyer).
bool contact_is_side_party(const core::Json& contact, std::string_view side_names, std::optional<bool> side);
// The side's phone, contact person, legal representative and agent.
void apply_party_contact_fields(FieldMap& map, const OverviewRows& rows, bool our_side, std::string_view side_names);
// The contacts' judges and our agents per instance, as the JSON text kept
// under "__procedure_contacts"; none when there are none.
std::optional<std::string> procedure_contacts_json(const OverviewRows& rows);

// Our lawyers named in the overview, in row order.
std::vector<ArchiveLawyer> our_lawyers_from_contacts(const OverviewRows& rows);
// The confirmed lawyers when there are any; else the overview's, one per name.
std::vector<ArchiveLawyer> choose_lawyer_list(const std::vector<ArchiveLawyer>& confirmed,
                                              const std::vector<ArchiveLawyer>& fallback);
// Our law firm among the overview's contacts: none, one, or several.
struct OverviewLawFirm {
    std::vector<std::string> names;  // distinct
};
OverviewLawFirm our_law_firm_from_contacts(const OverviewRows& rows);

// First-match lookups over the overview rows. The date of the first
// timeline event that stands for the field and carries a valid date; an
// event for `received_on` or `entrusted_on` sets the caller's mark even
// when its date is unusable.
std::optional<std::string> timeline_field_date(const OverviewRows& rows, std::string_view key, bool& received_seen,
                                               bool& entrusted_seen);
// The address of the first contact of the side (`client…` keys are our
// side) whose name is one of the names.
std::optional<std::string> party_address_by_side(const OverviewRows& rows, std::string_view role_key,
                                                 std::string_view names);
// The trimmed address of the first contact the caller's party test takes.
std::optional<std::string> party_address_for_names(const OverviewRows& rows,
                                                   const std::function<bool(const core::Json&)>& is_party);

// The fields that come from the overview rows alone: timeline, work dates,
// addresses, fees, contacts of both sides and the procedure contacts.
FieldMap overview_projection_fields(const OverviewRows& rows, std::string_view client, std::string_view opponent);

// --- procedures ------------------------------------------------------------

// "label：value" lines, each value once.
std::string format_labeled_lines(const std::vector<std::pair<std::string, std::string>>& lines);
// Sets `stage` to the chosen label; a label of another instance than the
// overview's stage, and the earlier note, go to "__stage_source".
void apply_stage_choice(FieldMap& map, std::string_view chosen, std::string_view earlier_note);

// --- the derivation --------------------------------------------------------

struct DerivedCaseFields {
    std::string cause, parties, client, opponent, our_side, claim_amount, case_status, handling_judge;
    FieldMap fields;
};
// `records` are the settled procedures, `stage` the label of the chosen one.
DerivedCaseFields derive_archive_form_fields(const case_domain::CaseProjection* projection, const OverviewRows& rows,
                                             std::string_view stage, const std::vector<ProcedureRecord>& records,
                                             std::string_view lawyers, std::string_view classification,
                                             std::string_view title);

}  // namespace qm::archive
