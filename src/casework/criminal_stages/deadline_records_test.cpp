/*
 * Table-driven tests for the deadline rule, the deadline and its binding to a custody measure.
 * Small builders supply records that agree with each other on data space, case, procedure and
 * fact, so a table row need only name what it disturbs. Rows carry a label that is printed on
 * failure, since many cases share the same assertions.
 */
#include "casework/criminal_stages/deadline_records.h"

#include <gtest/gtest.h>

namespace qm::criminal_stages {
namespace {

namespace cd = case_domain;
using cd::AssertionStatus;

// The defaults place the fact in the same data space and case as the procedure and provenance
// builders below; changing one of them breaks the passing rows.
cd::FactAssertionRecord fact(std::string id, AssertionStatus status = AssertionStatus::confirmed,
                             std::string space = "ds-1", std::string case_id = "case-1") {
    cd::FactAssertionRecord f;
    f.id = std::move(id);
    f.data_space_id = std::move(space);
    f.case_file_id = std::move(case_id);
    f.assertion_status = status;
    return f;
}

cd::ProcedureRecord procedure(AssertionStatus status = AssertionStatus::confirmed) {
    cd::ProcedureRecord p;
    p.id = "proc-1";
    p.data_space_id = "ds-1";
    p.case_file_id = "case-1";
    p.domain = "criminal";
    p.assertion_status = status;
    return p;
}

// Names fa-1 as its fact, so a deadline paired with it must include a fact with that id to be
// accepted.
cd::CriminalRecordBinding provenance(AssertionStatus status = AssertionStatus::confirmed) {
    cd::CriminalRecordBinding b;
    b.data_space_id = "ds-1";
    b.case_file_id = "case-1";
    b.procedure_id = "proc-1";
    b.fact_assertion_id = "fa-1";
    b.assertion_status = status;
    return b;
}

// The calendar version is fixed and the due time is a default value, because neither is varied or
// checked by these tests.
std::expected<FormalDeadlineRule, FormalDeadlineRuleError> rule(std::vector<cd::FactAssertionRecord> facts,
                                                                std::string rule_version = "user_confirmed_due_date_v1",
                                                                std::string timezone = "Asia/Shanghai") {
    return FormalDeadlineRule::build(std::move(rule_version), "date_only_asia_shanghai_v1", core::SystemTime{},
                                     std::move(timezone), std::move(facts));
}

TEST(FormalDeadlineRule, RefusesBlankVersionsAndUnconfirmedFacts) {
    struct Case {
        const char* label;
        std::expected<FormalDeadlineRule, FormalDeadlineRuleError> built;
        const char* refusal;  // nullptr: built
    };
    // The blank version mixes an ASCII space with U+3000, the ideographic space, so a blank test
    // limited to ASCII whitespace would fail this row. The empty fact list shares its refusal text
    // with the candidate fact, as both return the same error.
    const Case cases[] = {
        {"complete", rule({fact("fa-1")}), nullptr},
        {"blank rule version", rule({fact("fa-1")}, " \u3000"), "正式期限规则必须有明确的规则版本、日历版本与时区"},
        {"empty zone", rule({fact("fa-1")}, "v1", ""), "正式期限规则必须有明确的规则版本、日历版本与时区"},
        {"no facts", rule({}), "正式期限规则只能使用已确认事实"},
        {"a candidate fact", rule({fact("fa-1"), fact("fa-2", AssertionStatus::candidate)}),
         "正式期限规则只能使用已确认事实"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.built.has_value(), c.refusal == nullptr) << c.label;
        // Reading error() is valid only when no value is held, so a rule that was built against
        // expectation is reported by the check above and skipped here.
        if (!c.built && c.refusal) {
            EXPECT_EQ(formal_deadline_rule_error_text(c.built.error()), c.refusal) << c.label;
        }
    }
}

TEST(Deadline, IsFormalOnlyWhenEverythingHolds) {
    struct Case {
        const char* label;
        cd::ProcedureRecord procedure;
        std::vector<cd::FactAssertionRecord> facts;
        std::optional<FormalDeadlineRule> rule;
        int64_t revision;
        bool formal;
    };
    // This rule rests on fa-1 alone and is copied into the rows, so a row's facts must equal that
    // single fact to match it.
    const auto good = *rule({fact("fa-1")});
    // Some rows break two conditions at once: a fact from another case fails the case check and
    // also no longer equals the rule's fact. The row with fa-2 isolates the comparison with the
    // rule's facts, since that fact is confirmed and in the right case. Revision 0 probes the edge
    // of the "greater than zero" rule.
    const std::vector<Case> cases = {
        {"all confirmed", procedure(), {fact("fa-1")}, good, 3, true},
        {"candidate procedure", procedure(AssertionStatus::candidate), {fact("fa-1")}, good, 3, false},
        {"no rule", procedure(), {fact("fa-1")}, std::nullopt, 3, false},
        {"no facts", procedure(), {}, good, 3, false},
        {"fact of another case", procedure(), {fact("fa-1", AssertionStatus::confirmed, "ds-1", "case-2")}, good, 3,
         false},
        {"fact of another data space", procedure(), {fact("fa-1", AssertionStatus::confirmed, "ds-2")}, good, 3, false},
        {"rule on other facts", procedure(), {fact("fa-2")}, good, 3, false},
        {"no revision", procedure(), {fact("fa-1")}, good, 0, false},
    };
    for (const auto& c : cases) {
        const Deadline d = Deadline::build("dl-1", c.procedure, c.facts, c.rule, "羁押期限", c.revision);
        EXPECT_EQ(d.formal(), c.formal) << c.label;
        EXPECT_EQ(d.rule().has_value(), c.formal) << c.label << ": a deadline that is not formal drops its rule";
        // The ids come from the procedure, so they must be filled in for the informal rows as
        // well.
        EXPECT_EQ(d.procedure_id(), "proc-1") << c.label;
        EXPECT_EQ(d.case_file_id(), "case-1") << c.label;
    }
}

TEST(CustodyDeadlineFact, ChecksIdsAndBindingAndTakesItsStatus) {
    // The two builders differ only in the rule: with the same facts, procedure and revision,
    // leaving it out is what makes the second deadline informal.
    const auto formal = [] { return Deadline::build("dl-1", procedure(), {fact("fa-1")}, *rule({fact("fa-1")}), "t", 3); };
    const auto informal = [] { return Deadline::build("dl-1", procedure(), {fact("fa-1")}, std::nullopt, "t", 3); };
    // Each altered binding departs from the default in one field, so a mismatch can be traced to
    // that field.
    cd::CriminalRecordBinding other_procedure = provenance();
    other_procedure.procedure_id = "proc-2";
    cd::CriminalRecordBinding other_fact = provenance();
    other_fact.fact_assertion_id = "fa-9";
    cd::CriminalRecordBinding other_case = provenance();
    other_case.case_file_id = "case-2";
    struct Case {
        const char* label;
        std::string binding_id, measure_id;
        Deadline deadline;
        cd::CriminalRecordBinding provenance;
        // Empty means the build should succeed. When it is set, the row's status is not read,
        // which is why those rows leave it as {}.
        std::optional<cd::CriminalDomainError> refusal;
        AssertionStatus status;
    };
    // The second and third rows each withdraw one of the two conditions for a confirmed binding: a
    // formal deadline and a confirmed provenance. Both must still build, with candidate status.
    const std::vector<Case> cases = {
        {"formal, confirmed", "b-1", "m-1", formal(), provenance(), std::nullopt, AssertionStatus::confirmed},
        {"not formal", "b-1", "m-1", informal(), provenance(), std::nullopt, AssertionStatus::candidate},
        {"candidate fact", "b-1", "m-1", formal(), provenance(AssertionStatus::candidate), std::nullopt,
         AssertionStatus::candidate},
        {"empty binding id", "", "m-1", formal(), provenance(), cd::CriminalDomainError::InvalidStableId, {}},
        {"padded measure id", "b-1", " m-1", formal(), provenance(), cd::CriminalDomainError::InvalidStableId, {}},
        {"other procedure", "b-1", "m-1", formal(), other_procedure, cd::CriminalDomainError::DeadlineBindingMismatch, {}},
        {"other fact", "b-1", "m-1", formal(), other_fact, cd::CriminalDomainError::DeadlineBindingMismatch, {}},
        {"other case", "b-1", "m-1", formal(), other_case, cd::CriminalDomainError::DeadlineBindingMismatch, {}},
    };
    for (const auto& c : cases) {
        const auto built = CustodyDeadlineFact::build(c.binding_id, c.measure_id, c.deadline, c.provenance);
        // An ASSERT is needed here, not an EXPECT: the branches below read either the error or the
        // value, and the wrong one must not be touched when the outcome differs from the row.
        ASSERT_EQ(built.has_value(), !c.refusal.has_value()) << c.label;
        if (c.refusal) {
            EXPECT_EQ(built.error(), *c.refusal) << c.label;
        } else {
            EXPECT_EQ(built->assertion_status(), c.status) << c.label;
        }
    }
    // Pins the exact message, so a change to its wording has to be made here too.
    EXPECT_EQ(cd::criminal_domain_error_text(cd::CriminalDomainError::DeadlineBindingMismatch),
              "刑事期限未绑定相同 Procedure 与 FactAssertion");
}

}  // namespace
}  // namespace qm::criminal_stages
