/*
 * Builds the in-memory deadline records in three steps: a rule, a deadline that may carry the
 * rule, and the deadline's binding to a custody measure. The rule and the binding refuse bad input
 * with an error, whereas a deadline is built regardless and merely loses its formal standing. That
 * standing then feeds the binding's status, so a weak procedure, fact or rule ends as a candidate
 * binding and not as a failure.
 */
#include "casework/criminal_stages/deadline_records.h"

#include <algorithm>

#include "foundation/core/utf8.h"

namespace qm::criminal_stages {

namespace {

namespace cd = case_domain;

bool blank(std::string_view text) { return core::is_blank(text); }

// Ids are refused, not repaired: " m-1" trims to "m-1", differs from its input and so counts as
// padded.
bool padded_or_empty(std::string_view id) { return id.empty() || core::trim_unicode_whitespace(id) != id; }

// The emptiness test matters because all_of is true for an empty list, which would let a rule or
// deadline stand on no facts.
bool all_confirmed(const std::vector<cd::FactAssertionRecord>& facts) {
    return !facts.empty() && std::all_of(facts.begin(), facts.end(), [](const cd::FactAssertionRecord& f) {
               return f.assertion_status == cd::AssertionStatus::confirmed;
           });
}

// The comparison depends on order: the same facts listed in another order do not match. Passing
// both end iterators makes lists of different length unequal instead of reading past the shorter
// one.
bool same_facts(const std::vector<cd::FactAssertionRecord>& a, const std::vector<cd::FactAssertionRecord>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.id == y.id && x.data_space_id == y.data_space_id && x.case_file_id == y.case_file_id &&
               x.assertion_status == y.assertion_status;
    });
}

}  // namespace

std::string_view formal_deadline_rule_error_text(FormalDeadlineRuleError e) {
    switch (e) {
        case FormalDeadlineRuleError::MissingVersions: return "正式期限规则必须有明确的规则版本、日历版本与时区";
        case FormalDeadlineRuleError::UnconfirmedFacts: return "正式期限规则只能使用已确认事实";
    }
    // Reached only for a value outside the enumerators; it keeps a defined return on that path.
    return "正式期限规则只能使用已确认事实";
}

// Versions and zone are tested before facts, so input that fails both reports MissingVersions. The
// due time is taken as given.
std::expected<FormalDeadlineRule, FormalDeadlineRuleError> FormalDeadlineRule::build(
    std::string rule_version, std::string calendar_version, core::SystemTime due_at, std::string timezone,
    std::vector<cd::FactAssertionRecord> facts) {
    if (blank(rule_version) || blank(calendar_version) || blank(timezone))
        return std::unexpected(FormalDeadlineRuleError::MissingVersions);
    if (!all_confirmed(facts)) return std::unexpected(FormalDeadlineRuleError::UnconfirmedFacts);
    FormalDeadlineRule rule;
    rule.rule_version_ = std::move(rule_version);
    rule.calendar_version_ = std::move(calendar_version);
    rule.due_at_ = due_at;
    rule.timezone_ = std::move(timezone);
    rule.facts_ = std::move(facts);
    return rule;
}

Deadline Deadline::build(std::string id, const cd::ProcedureRecord& procedure, std::vector<cd::FactAssertionRecord> facts,
                         std::optional<FormalDeadlineRule> rule, std::string title, int64_t source_revision) {
    Deadline d;
    d.id_ = std::move(id);
    d.data_space_id_ = procedure.data_space_id;
    d.case_file_id_ = procedure.case_file_id;
    d.procedure_id_ = procedure.id;
    // Must be worked out before the facts are moved into the result below. One fact from another
    // data space or case is enough to make it false.
    const bool facts_hold =
        all_confirmed(facts) && std::all_of(facts.begin(), facts.end(), [&](const cd::FactAssertionRecord& f) {
            return f.data_space_id == procedure.data_space_id && f.case_file_id == procedure.case_file_id;
        });
    // The rule's presence is tested first, so the short circuit protects the later reads through
    // it. A revision of 0 or less also prevents formal standing.
    d.formal_ = rule && procedure.assertion_status == cd::AssertionStatus::confirmed && facts_hold &&
                !blank(rule->rule_version()) && !blank(rule->calendar_version()) && !blank(rule->timezone()) &&
                source_revision > 0 && same_facts(rule->facts(), facts);
    // An unmet condition leaves the stored rule empty, and the due time held in that rule goes
    // with it.
    if (d.formal_) d.rule_ = std::move(rule);
    d.facts_ = std::move(facts);
    d.title_ = std::move(title);
    d.source_revision_ = source_revision;
    return d;
}

std::expected<CustodyDeadlineFact, cd::CriminalDomainError> CustodyDeadlineFact::build(
    std::string binding_id, std::string custody_measure_id, Deadline deadline, cd::CriminalRecordBinding provenance) {
    if (padded_or_empty(binding_id) || padded_or_empty(custody_measure_id))
        return std::unexpected(cd::CriminalDomainError::InvalidStableId);
    const auto& facts = deadline.facts();
    // The fact named by the provenance must be among those the deadline rests on; sharing a case
    // and procedure is not enough.
    const bool has_fact = std::any_of(facts.begin(), facts.end(), [&](const cd::FactAssertionRecord& f) {
        return f.id == provenance.fact_assertion_id;
    });
    if (deadline.data_space_id() != provenance.data_space_id || deadline.case_file_id() != provenance.case_file_id ||
        deadline.procedure_id() != provenance.procedure_id || !has_fact)
        return std::unexpected(cd::CriminalDomainError::DeadlineBindingMismatch);
    // Missing confirmation on either side lowers the status to candidate and is not an error.
    const auto status = provenance.assertion_status == cd::AssertionStatus::confirmed && deadline.formal()
                            ? cd::AssertionStatus::confirmed
                            : cd::AssertionStatus::candidate;
    return CustodyDeadlineFact(std::move(binding_id), std::move(custody_measure_id), std::move(deadline),
                               std::move(provenance), status);
}

}  // namespace qm::criminal_stages
