/*
 * Works out who the debtors of a case are, what kind each one is and how the lawyer's decision
 * changes that. Loading reads the procedure parties and turns to the overview's contacts only when
 * there are none. Classification goes from the stored entity kind to the number to the name, and
 * seed_lead_root_subject then lays the decision over the result. The two listing functions at the
 * end load decisions and debtors and join them by identity key, so a change to how keys are built
 * would detach the decisions stored under the old ones.
 */
#include "enforcement/execution_leads/case_debtors.h"

#include <array>
#include <set>

#include "case/case_detail/case_detail.h"
#include "case/case_domain/live_party.h"
#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "foundation/core/json_member.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::execution_leads {

namespace {

using Kind = ExecutionLeadError::Kind;
std::unexpected<ExecutionLeadError> fail(Kind kind) { return std::unexpected(ExecutionLeadError{kind}); }

// Decodes to code points so that the checks below can count and index characters, not bytes: a
// name of three Chinese characters is nine bytes but three entries here.
std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    for (auto it = core::Utf8Scalars(text).begin(); it != core::Utf8Scalars(text).end(); ++it)
        out.push_back(it->scalar);
    return out;
}
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
// The caller must have made sure that the range lies inside s and holds only digits, as neither is
// checked here.
int number(const std::vector<char32_t>& s, size_t from, size_t count) {
    int n = 0;
    for (size_t i = from; i < from + count; ++i) n = n * 10 + static_cast<int>(s[i] - '0');
    return n;
}
// Covers the block U+4E00 to U+9FFF only; a rare character from an extension block does not count.
bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// The overview projection the case's pages read: the newest usable one of
// the current head.
const std::string& readable_projection_sql() {
    // Version, catalog id and manifest hash must all match the head, so a projection built from an
    // earlier report or another catalog is not picked. The text is put together once, on first
    // use.
    static const std::string sql =
        "SELECT p.id FROM case_overview_host_projections p "
        "JOIN case_overview_report_heads h ON h.id = p.report_head_id "
        "AND h.data_space_id = p.data_space_id AND h.case_file_id = p.case_file_id "
        "AND h.current_report_version = p.report_version AND h.current_catalog_id = p.catalog_id "
        "AND h.current_catalog_manifest_sha256 = p.catalog_manifest_sha256 "
        "WHERE p.data_space_id = ?1 AND p.case_file_id = ?2 AND h.freshness_state = 'current' AND " +
        case_detail::usable_overview_projection_condition() +
        " ORDER BY p.report_version DESC, p.created_at DESC LIMIT 1";
    return sql;
}

}  // namespace

// The bytes are hashed as given, so the caller has to trim first: one trailing space would give
// another key, and a decision stored under the trimmed name would not be found.
std::string case_party_name_key(std::string_view trimmed_name) {
    return "case-party-name:" + core::sha256_hex(trimmed_name);
}

std::string_view subject_kind_text(SubjectKind kind) {
    switch (kind) {
        case SubjectKind::enterprise: return "enterprise";
        case SubjectKind::natural_person: return "natural_person";
        case SubjectKind::unknown: return "unknown";
    }
    return "unknown";
}

// Tests the shape only, not the check character. Lower-case letters fail, while a string of 18
// digits passes.
bool looks_like_credit_code(std::string_view text) {
    if (text.size() != 18) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// The personal patterns must be tried before the credit code, because an 18-digit personal number
// also has the shape of a credit code.
CredentialKind classify_credential_number(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    if (t.empty()) return CredentialKind::unrecognised;
    const auto s = scalars(t);
    // Does not look at the length itself; the size test to the left of each use keeps the index in
    // range.
    const auto all_digits = [&](size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (!is_digit(s[i])) return false;
        return true;
    };
    const auto date_ok = [&](int month, int day) { return month >= 1 && month <= 12 && day >= 1 && day <= 31; };
    // The birth date sits at index 6: 19900307 there gives year 1990, month 3, day 7 and passes.
    // With 19901307 the month is 13, so the number drops to the credit-code test below, which 18
    // digits satisfy.
    if (s.size() == 18 && all_digits(17)) {
        const char32_t last = s[17];
        const int year = number(s, 6, 4);
        if (s[0] >= '1' && s[0] <= '8' && (is_digit(last) || last == 'X' || last == 'x') && year >= 1900 &&
            year <= 2100 && date_ok(number(s, 10, 2), number(s, 12, 2)))
            return CredentialKind::personal_id;
    } else if (s.size() == 15 && all_digits(15)) {
        // This form has a two-digit year, so the month starts at index 8 and there is no year
        // range to test. A 15-character number that fails here ends as unrecognised, since a
        // credit code needs 18.
        if (s[0] >= '1' && s[0] <= '8' && date_ok(number(s, 8, 2), number(s, 10, 2)))
            return CredentialKind::personal_id;
    }
    return looks_like_credit_code(t) ? CredentialKind::credit_code : CredentialKind::unrecognised;
}

// The order of the tests decides the result: organisation words first, then the shape of a
// personal name, then single characters that hint at a business.
SubjectKind classify_party_name(std::string_view name) {
    const std::string_view t = core::trim_unicode_whitespace(name);
    if (t.empty()) return SubjectKind::unknown;
    // Words match anywhere in the name. The array size must equal the number of words: a spare
    // entry would be an empty view, which find() locates in every string, and each non-blank name
    // would become an enterprise.
    constexpr std::array<std::string_view, 14> kOrganisationWords = {
        "分公司", "公司", "有限", "集团", "合伙", "事务所", "中心", "协会", "学校", "医院", "银行", "合作社", "研究所",
        "工作室"};
    for (auto w : kOrganisationWords)
        if (t.find(w) != std::string_view::npos) return SubjectKind::enterprise;
    const auto s = scalars(t);
    bool all_cjk = true, cjk_or_dot = true, has_dot = false;
    for (char32_t c : s) {
        // Accepts both the bullet and the middle dot as the separator inside a transliterated
        // personal name.
        const bool dot = c == 0x2022 || c == 0x00B7;
        has_dot = has_dot || dot;
        all_cjk = all_cjk && is_cjk(c);
        cjk_or_dot = cjk_or_dot && (is_cjk(c) || dot);
    }
    if (s.size() >= 2 && s.size() <= 4 && all_cjk) return SubjectKind::natural_person;
    // Three characters, a dot and four more make 8 and count as a person. Without the has_dot
    // condition, a plain name of 5 to 15 Chinese characters would count too.
    if (s.size() >= 2 && s.size() <= 15 && has_dot && cjk_or_dot) return SubjectKind::natural_person;
    // These are 厂, 店, 部 and 社. As they come after the person tests, a name of two to four Chinese
    // characters that contains one is still a natural person, while one of five is an enterprise.
    for (char32_t c : s)
        if (c == 0x5382 || c == 0x5E97 || c == 0x90E8 || c == 0x793E) return SubjectKind::enterprise;
    return SubjectKind::unknown;
}

// An entity kind that is absent or has another value settles nothing and leaves the choice to the
// number, then to the name.
SubjectKind classify_subject_kind(const std::optional<std::string>& entity_kind, const std::optional<std::string>& id_no,
                                  std::string_view name) {
    if (entity_kind == "natural_person") return SubjectKind::natural_person;
    if (entity_kind == "legal_person") return SubjectKind::enterprise;
    if (id_no) {
        switch (classify_credential_number(*id_no)) {
            case CredentialKind::personal_id: return SubjectKind::natural_person;
            case CredentialKind::credit_code:
                // A company's number beside a name shaped like a person's is contradictory
                // evidence, so the kind stays unknown. A name that is itself unknown does not
                // contradict the number and gives enterprise.
                return classify_party_name(name) == SubjectKind::natural_person ? SubjectKind::unknown
                                                                                : SubjectKind::enterprise;
            case CredentialKind::unrecognised: break;
        }
    }
    return classify_party_name(name);
}

std::optional<LeadRootSubjectSeed> seed_lead_root_subject(std::string_view identity_key, std::string_view display_name,
                                                          SubjectKind kind, const LeadIdentityOverride* decision) {
    // The state starts as manual_required and stays so for natural persons and unknown kinds; only
    // the enterprise branches change it. A null decision means that the lawyer has not decided.
    LeadRootSubjectSeed seed{std::string(identity_key), std::string(display_name), kind, "manual_required", {}};
    if (decision) {
        if (decision->decision == "enterprise") {
            seed.kind = SubjectKind::enterprise;
            const std::string entity = core::trim_copy(decision->external_entity_id.value_or(""));
            const std::string name = core::trim_copy(decision->external_display_name.value_or(""));
            // An id of blanks trims to empty and leaves the subject pending. The name is handled
            // apart from the id, so a pending subject can still take the chosen name.
            seed.identity_state = entity.empty() ? "pending" : "confirmed";
            if (!entity.empty()) seed.external_entity_id = entity;
            if (!name.empty()) seed.display_name = name;
            return seed;
        }
        if (decision->decision == "natural_person") {
            seed.kind = SubjectKind::natural_person;
            return seed;
        }
        // Reached by any decision text other than the two above, so a new decision value would
        // drop the debtor until it gets its own branch.
        return std::nullopt;
    }
    if (kind == SubjectKind::enterprise) seed.identity_state = "pending";
    return seed;
}

std::expected<std::vector<CaseDebtor>, ExecutionLeadError> load_case_debtors(const db::V5Database& database,
                                                                            std::string_view data_space_id,
                                                                            std::string_view case_file_id) {
    auto conn = database.acquire();
    if (!conn) return fail(Kind::Persistence);
    std::vector<CaseDebtor> debtors;
    std::set<std::string> keys;
    auto parties = conn->get().query(
        "SELECT p.id, e.display_name, e.entity_kind FROM procedure_parties p JOIN party_entities e "
        "ON e.id = p.party_entity_id AND e.data_space_id = p.data_space_id AND e.case_file_id = p.case_file_id "
        "WHERE p.data_space_id = ? AND p.case_file_id = ? AND p.legal_role = '被执行人' "
        "AND (p.assertion_status = 'confirmed' OR p.user_locked = 1) AND " +
            case_domain::procedure_party_stands_sql("p") + " ORDER BY p.created_at, p.id",
        data_space_id, case_file_id);
    if (!parties) return fail(Kind::Persistence);
    bool any = false;
    for (;;) {
        auto row = parties->step();
        // The outer test catches a failed read, the inner one the end of the rows; mixing them up
        // would pass off a broken read as a shorter list.
        if (!row) return fail(Kind::Persistence);
        if (!*row) break;
        any = true;
        std::string key = "case-party:" + parties->column_text(0);
        if (!keys.insert(key).second) continue;
        // Parties carry no number here, so they are classified by entity kind and name alone.
        debtors.push_back({std::move(key), parties->column_text(1), parties->column_text(2), std::nullopt});
    }
    // The two sources are not merged: their keys have different prefixes, so a debtor found in
    // both would be listed twice and the key set would not notice.
    if (any) return debtors;
    auto projection = conn->get().query(readable_projection_sql(), data_space_id, case_file_id);
    if (!projection) return fail(Kind::Persistence);
    auto found = projection->step();
    if (!found) return fail(Kind::Persistence);
    // A case without a readable overview is no error; it yields an empty list.
    if (!*found) return debtors;
    const std::string projection_id = projection->column_text(0);
    auto contacts = conn->get().query(
        "SELECT payload_json FROM case_overview_host_projection_rows WHERE projection_id = ? AND data_space_id = ? "
        "AND table_name = 'party_contacts' AND status <> 'superseded' ORDER BY ordinal, row_id",
        projection_id, data_space_id);
    if (!contacts) return fail(Kind::Persistence);
    std::set<std::string> names;
    for (;;) {
        auto row = contacts->step();
        if (!row) return fail(Kind::Persistence);
        if (!*row) break;
        auto value = core::parse_json(contacts->column_text(0));
        // Text that does not parse fails the whole load as corrupt, while valid JSON that is not
        // an object is merely passed over.
        if (!value) return fail(Kind::Corrupt);
        if (!value->is_object()) continue;
        const std::string role = (*value).contains("role") && (*value)["role"].is_string()
                                     ? std::string(core::trim_unicode_whitespace((*value)["role"].get<std::string>()))
                                     : std::string();
        const auto name = core::json_trimmed_text_member(*value, "name");
        // The role is searched, not compared, so a contact with several roles in one text still
        // counts. A missing or non-string role became empty above and is left out here.
        if (!name || role.find("被执行人") == std::string::npos) continue;
        // The first row with a name wins, in ordinal order; the number on a later row with the
        // same name is dropped.
        if (!names.insert(*name).second) continue;
        std::string key = case_party_name_key(*name);
        if (!keys.insert(key).second) continue;
        debtors.push_back({std::move(key), *name, std::nullopt, core::json_trimmed_text_member(*value, "id_no")});
    }
    return debtors;
}

std::expected<std::vector<LeadRootSubjectSeed>, ExecutionLeadError> list_execution_debtor_subjects(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_file_id) {
    auto decisions = load_lead_subject_identity_overrides(database, data_space_id, case_file_id);
    if (!decisions) return std::unexpected(decisions.error());
    auto debtors = load_case_debtors(database, data_space_id, case_file_id);
    if (!debtors) return std::unexpected(debtors.error());
    std::vector<LeadRootSubjectSeed> subjects;
    for (const auto& d : *debtors) {
        const auto it = decisions->find(d.identity_key);
        auto seed = seed_lead_root_subject(d.identity_key, d.display_name,
                                           classify_subject_kind(d.entity_kind, d.id_no, d.display_name),
                                           it == decisions->end() ? nullptr : &it->second);
        // A skipped debtor has no seed and leaves no gap; unknown kinds and natural persons stay
        // in this list.
        if (seed) subjects.push_back(std::move(*seed));
    }
    return subjects;
}

std::expected<EnterpriseDebtors, ExecutionLeadError> load_enterprise_debtors(const db::V5Database& database,
                                                                            std::string_view data_space_id,
                                                                            std::string_view case_file_id) {
    auto decisions = load_lead_subject_identity_overrides(database, data_space_id, case_file_id);
    if (!decisions) return std::unexpected(decisions.error());
    auto debtors = load_case_debtors(database, data_space_id, case_file_id);
    if (!debtors) return std::unexpected(debtors.error());
    EnterpriseDebtors out;
    for (const auto& d : *debtors) {
        std::optional<std::string> credit_code;
        // The classifier trims its own view of the number, so the stored copy has to be trimmed
        // again to be the text that was judged.
        if (d.id_no && classify_credential_number(*d.id_no) == CredentialKind::credit_code)
            credit_code = std::string(core::trim_unicode_whitespace(*d.id_no));
        const auto it = decisions->find(d.identity_key);
        auto seed = seed_lead_root_subject(d.identity_key, d.display_name,
                                           classify_subject_kind(d.entity_kind, d.id_no, d.display_name),
                                           it == decisions->end() ? nullptr : &it->second);
        if (!seed) continue;
        // Tested after the decision is applied, so a debtor whose name looks like a person's is
        // included once the lawyer has decided on enterprise. Unknown kinds count as left aside;
        // skipped debtors appear in neither figure.
        if (seed->kind != SubjectKind::enterprise) {
            ++out.left_aside;
            continue;
        }
        // The name may be the one from the decision, while the key remains the debtor's own, so
        // results can still be matched to the case.
        out.debtors.push_back({d.identity_key, seed->display_name, credit_code});
    }
    return out;
}

}  // namespace qm::execution_leads
