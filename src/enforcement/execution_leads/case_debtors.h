// The debtors of an enforcement case (the parties against whom enforcement
// runs), each with a stable identity key, a kind (enterprise, natural person
// or unknown) and the lawyer's identity decision laid over it. They seed lead
// research, the award lookup and the debtors' coverage in the workspace.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/database.h"
#include "enforcement/execution_leads/lead_decisions.h"

namespace qm::execution_leads {

struct CaseDebtor {
    std::string identity_key, display_name;
    std::optional<std::string> entity_kind;  // a procedure party's entity kind
    std::optional<std::string> id_no;        // a party contact's number
};

// The confirmed (or locked) "被执行人" procedure parties; only when there is
// none, the debtors among the party contacts of the case's readable overview.
std::expected<std::vector<CaseDebtor>, ExecutionLeadError> load_case_debtors(const db::V5Database& database,
                                                                            std::string_view data_space_id,
                                                                            std::string_view case_file_id);

// "case-party-name:" + the SHA-256 (hex) of the trimmed name.
std::string case_party_name_key(std::string_view trimmed_name);

enum class SubjectKind { enterprise, natural_person, unknown };
std::string_view subject_kind_text(SubjectKind kind);
enum class CredentialKind { personal_id, credit_code, unrecognised };
CredentialKind classify_credential_number(std::string_view text);
SubjectKind classify_party_name(std::string_view name);
SubjectKind classify_subject_kind(const std::optional<std::string>& entity_kind, const std::optional<std::string>& id_no,
                                  std::string_view name);
// 18 bytes of capital letters and digits.
bool looks_like_credit_code(std::string_view text);

struct LeadRootSubjectSeed {
    std::string identity_key, display_name;
    SubjectKind kind = SubjectKind::unknown;
    std::string identity_state;  // "pending", "confirmed" or "manual_required"
    std::optional<std::string> external_entity_id;
};
// None when the lawyer chose to skip the debtor.
std::optional<LeadRootSubjectSeed> seed_lead_root_subject(std::string_view identity_key, std::string_view display_name,
                                                          SubjectKind kind, const LeadIdentityOverride* decision);

// The case's debtors as lead subjects, the lawyer's decisions applied
// (skipped debtors left out), in debtor order.
std::expected<std::vector<LeadRootSubjectSeed>, ExecutionLeadError> list_execution_debtor_subjects(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_file_id);

struct EnterpriseDebtor {
    std::string identity_key, display_name;
    std::optional<std::string> credit_code;
};
struct EnterpriseDebtors {
    std::vector<EnterpriseDebtor> debtors;
    size_t left_aside = 0;  // debtors that are not enterprises
};
std::expected<EnterpriseDebtors, ExecutionLeadError> load_enterprise_debtors(const db::V5Database& database,
                                                                            std::string_view data_space_id,
                                                                            std::string_view case_file_id);

}  // namespace qm::execution_leads
