// Who an enforcement person lookup may query: the credential checks of
// resident identity numbers and unified social credit codes, their masked
// display form, the enterprise name normal form, the resolution of the
// lawyer's `people` entries into lookup subjects (taking a missing credential
// from the case's candidate list), the engine's person item and the court
// back-fill of one person's rows. Pure computation: no database, no files.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::enforcement_lookup {

using core::Json;

// The resident identity number of GB 11643 (18 characters, birth date in
// range, the check character; a lower-case x taken as X).
bool is_valid_resident_id_number(std::string_view text);
// GB 32100 check of a unified social credit code after trimming and
// upper-casing.
bool is_valid_unified_social_credit_code(std::string_view text);
// The credential check by kind; an enterprise code that is also a valid
// resident identity number is refused.
bool is_valid_lookup_credential(bool is_enterprise, std::string_view text);
// First 6, one "*" per hidden character, last 4; at most ten characters are
// all stars.
std::string mask_id_number(std::string_view text);
// ASCII letters upper-cased, the rest unchanged.
std::string ascii_upper(std::string_view text);

enum class LookupSubjectStatus { usable, id_required, id_ambiguous };
// "queried", "id_required", "id_ambiguous".
std::string_view lookup_subject_status_word(LookupSubjectStatus status);

LookupSubjectStatus lookup_credential_status(bool is_enterprise, const std::optional<std::string>& given,
                                             const std::vector<std::string>& candidate_credentials);

// Whitespace removed, 有限责任公司 ending written 有限公司, upper-cased.
std::string normalize_enterprise_name(std::string_view name);
// The snapshot key: the normal form for enterprises, the trimmed name else.
std::string lookup_person_key(bool is_enterprise, std::string_view name);

// One opposing-side party of the case (the candidate list).
struct LookupCandidate {
    std::string name;
    std::string role;
    std::vector<std::string> credentials;  // raw, trimmed, distinct
    std::optional<std::string> id_card_masked;
    std::optional<std::string> org_code_masked;
    bool legal_representative = false;
    bool is_enterprise = false;
    bool has_valid_credential = false;
};
bool candidate_name_matches(const LookupCandidate& candidate, std::string_view name);

// One `people` entry of the tool's arguments.
struct EnforcementLookupPerson {
    std::string name;
    std::optional<std::string> subject_kind;
    std::optional<std::string> id_card;
    std::optional<std::string> org_code;
};

// The kind and the chosen credential of a person, or the subject-kind error.
struct CredentialChoice {
    bool is_enterprise = false;
    std::optional<std::string> credential;  // trimmed, not upper-cased
};
std::expected<CredentialChoice, std::string> choose_lookup_credential(const EnforcementLookupPerson& person);

struct LookupSubject {
    std::string ref;   // "p1".."p3"
    std::string name;  // trimmed; the candidate's name when one was consulted
    std::optional<std::string> credential;  // upper-cased, only when usable
    bool is_enterprise = false;
    LookupSubjectStatus status = LookupSubjectStatus::id_required;
    bool runnable() const { return status == LookupSubjectStatus::usable; }
};

// One subject per entry, in order; the error text of the first bad entry.
std::expected<std::vector<LookupSubject>, std::string> resolve_lookup_subjects(
    const std::vector<EnforcementLookupPerson>& people, const std::vector<LookupCandidate>& candidates);

// {ref, name, subjectKind, credential} for the engine request.
Json engine_person_item(const LookupSubject& subject);

// One result line of a page.
struct LookupRow {
    std::optional<std::string> case_no, filed_at, court;
};
// One page of one person.
struct LookupPageResult {
    std::string page;
    std::string status;
    std::vector<LookupRow> rows;
    std::uint64_t total = 0;
    bool truncated = false;
};
// Rows without a court take the court of the same case number (ignoring
// whitespace) seen first among this person's pages.
void backfill_row_courts(std::vector<LookupPageResult>& pages);

// The category codes in their fixed order.
inline constexpr std::string_view kLookupCategories[] = {"shixin", "xgl", "zhcx"};
// Labels of page statuses and categories; exact match, never fail.
std::string_view lookup_status_label(std::string_view code);
std::string_view lookup_category_label(std::string_view code);
// The home address of the national enforcement information site.
inline constexpr std::string_view kEnforcementSiteHome = "https://zxgk.court.gov.cn/";
// The sentence that sends the lawyer to the site by hand.
inline constexpr std::string_view kManualFallback =
    "如需人工复核，请用同一名称和证件号码到中国执行信息公开网（https://zxgk.court.gov.cn/）自行查询。";

}  // namespace qm::enforcement_lookup
