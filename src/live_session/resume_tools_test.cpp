// The host tools a resumed case run gets back: the scenario's removals and
// the checks on the case and its workspace.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "core/ids.h"
#include "db/business_db_test_support.h"
#include "db/db_test_support.h"
#include "live_session/live_session.h"
#include "live_session/resume.h"

namespace qm::live_session {
namespace {

// Needs no database: the removals follow from the scenario number and the appeal flag alone.
TEST(ResumeCaseTools, WhatEachScenarioTakesOut) {
    using Set = std::set<std::string>;
    // Taken out of every scenario but the criminal one.
    const Set criminal_writes = {"record_criminal_stage", "record_custody_measure", "record_custody_deadline"};
    // Kept in scenario 0 and taken out of the other four.
    const Set litigation_only = {"trace_judge_appeals", "scout_opposing_lawyer"};
    // Union of the sets, so a row can name whole groups beside its single tools.
    auto join = [](std::initializer_list<Set> sets) {
        Set out;
        for (const auto& s : sets) out.insert(s.begin(), s.end());
        return out;
    };
    struct Case {
        std::string name;
        std::uint8_t scenario;
        bool appeal;
        Set removed;
    };
    // The criminal row is the one without criminal_writes, and it loses enforcement_person_lookup
    // instead. The diligence row passes true for the appeal and keeps record_appeal_deadline,
    // since the function itself does not tie that tool to a scenario. Enforcement alone keeps
    // lookup_execution_award.
    const std::vector<Case> cases = {
        {"litigation, appeal allowed", 0, true, join({criminal_writes, {"lookup_execution_award"}})},
        {"litigation, no appeal", 0, false, join({criminal_writes, {"lookup_execution_award", "record_appeal_deadline"}})},
        {"criminal", 1, false,
         join({litigation_only, {"enforcement_person_lookup", "lookup_execution_award", "record_appeal_deadline"}})},
        {"enforcement", 2, false, join({criminal_writes, litigation_only, {"record_appeal_deadline"}})},
        {"diligence", 3, true, join({criminal_writes, litigation_only, {"lookup_execution_award"}})},
        {"consultation", 4, false,
         join({criminal_writes, litigation_only, {"lookup_execution_award", "record_appeal_deadline"}})},
    };
    // Whole sets are compared, so a tool removed by mistake fails the row just as a missing one
    // does.
    for (const auto& c : cases) EXPECT_EQ(resume_case_tools_removed(c.scenario, c.appeal), c.removed) << c.name;
}

// Builds tool sets from real rows. The database is shared, so a test works in a data space of its
// own with fresh ids, and the rows of other tests stay out of its queries.
class ResumeCaseToolSet : public ::testing::Test {
protected:
    std::string space = core::new_uuid_v4(), principal = core::new_uuid_v4();
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }

    // The data space and the principal go in first because the cases and operations added later
    // refer to both.
    void SetUp() override {
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', '" + kAt + "');" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', '" + kAt + "')");
    }
    // A case of the data space; `workspaces` active case workspaces on it.
    std::string add_case(const std::string& classification, const std::string& matter_kind,
                         const std::string& scenario, int workspaces, bool archived = false) {
        const std::string id = core::new_uuid_v4();
        // An archived case gets a time in archived_at and an active one gets NULL, which both the
        // appeal query and the workspace query ask for.
        exec("INSERT INTO case_files (id, data_space_id, title, primary_classification, created_by_principal_id, "
             "archived_at, created_at, updated_at, matter_kind, scenario) VALUES ('" + id + "', '" + space +
             "', '案件', '" + classification + "', '" + principal + "', " + (archived ? "'" + std::string(kAt) + "'" : std::string("NULL")) +
             ", '" + kAt + "', '" + kAt + "', '" + matter_kind + "', '" + scenario + "')");
        // The scope kind 'case' and the case id are what the workspace lookup selects by. An
        // archived case gets its workspaces too, so its refusal does not come from lacking one.
        for (int i = 0; i < workspaces; ++i)
            exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, created_at, "
                 "updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'case', '" + id + "', '案件台', '" +
                 kAt + "', '" + kAt + "')");
        return id;
    }
    // Gives the names in the order the run would get its tools, or passes the refusal on
    // unchanged. The tools are built but not run, so default paths are enough.
    LiveResult<std::vector<std::string>> names(const std::string& case_id) {
        base::V5Paths paths;
        auto set = build_resume_case_tool_set({database(), paths, space, case_id});
        if (!set) return std::unexpected(set.error());
        std::vector<std::string> out;
        for (const auto& t : *set) out.push_back(t->name());
        return out;
    }
    static bool has(const std::vector<std::string>& names, std::string_view name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    // All rows share this one time, so nothing in these tests depends on the clock.
    static constexpr const char* kAt = "2026-01-01T00:00:00+00:00";
};

TEST_F(ResumeCaseToolSet, TheScenarioDecidesWhichToolsTheRunGetsBack) {
    // A first-instance civil case without any procedure may record its appeal deadline.
    auto civil = names(add_case("civil_commercial", "litigation", "litigation", 1));
    ASSERT_TRUE(civil) << civil.error().text();
    // Stops here if the list is too short, since the next check reads the first three names.
    ASSERT_GE(civil->size(), 3U);
    EXPECT_EQ(std::vector<std::string>(civil->begin(), civil->begin() + 3),
              (std::vector<std::string>{"list_case_docs", "read_case_doc", "find_in_document"}));
    // Without a focus event the query's focus test falls back to 1, and a case with no procedures
    // passes the procedure test.
    EXPECT_TRUE(has(*civil, "record_appeal_deadline"));
    EXPECT_TRUE(has(*civil, "trace_judge_appeals"));
    EXPECT_FALSE(has(*civil, "record_criminal_stage"));
    // Removed here because the scenario is not enforcement.
    EXPECT_FALSE(has(*civil, "lookup_execution_award"));
    EXPECT_FALSE(has(*civil, "search_case_docs"));  // diligence only
    const auto annotate = std::find(civil->begin(), civil->end(), "annotate_case_doc_visually");
    const auto reocr = std::find(civil->begin(), civil->end(), "request_case_doc_reocr");
    // The names come back in the order of family_order, not in the order in which the tools were
    // gathered.
    EXPECT_TRUE(annotate < reocr);

    // The same case once its focus moved to an active second instance loses it.
    const std::string appealed = add_case("civil_commercial", "litigation", "litigation", 1);
    const std::string op = core::new_uuid_v4(), second = core::new_uuid_v4(), first = core::new_uuid_v4();
    // The procedures and the focus event below name this operation, so it is written before them.
    exec("INSERT INTO domain_operations (id, data_space_id, case_file_id, base_revision, result_revision, "
         "operation_kind, principal_id, created_at) VALUES ('" + op + "', '" + space + "', '" + appealed +
         "', 0, 1, 'test', '" + principal + "', '" + kAt + "')");
    // Adds a first instance and a second instance. Neither gets a status event, so the query takes
    // the state of both as active.
    for (const auto& [id, type, seq] : {std::tuple{first, "trial_first", 1}, std::tuple{second, "trial_second", 2}})
        exec("INSERT INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, sequence, "
             "legacy_is_current, lifecycle_state, work_attribution, assertion_status, origin, user_locked, "
             "created_operation_id, created_at, updated_at) VALUES ('" + id + "', '" + space + "', '" + appealed +
             "', '" + type + "', 'civil', " + std::to_string(seq) + ", 0, 'in_progress', 'firm_handled', 'confirmed', "
             "'manual', 0, '" + op + "', '" + kAt + "', '" + kAt + "')");
    // Two procedures alone change nothing: there is still no focus event, and the active civil
    // first instance meets the other condition.
    auto before_focus = names(appealed);
    ASSERT_TRUE(before_focus) << before_focus.error().text();
    EXPECT_TRUE(has(*before_focus, "record_appeal_deadline"));
    // The focus now rests on 'trial_second', for which the query's CASE gives 0. The first
    // instance stays active, so the focus alone takes the tool away.
    exec("INSERT INTO case_focus_events (id, data_space_id, case_file_id, procedure_id, operation_id, result_revision, "
         "created_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + appealed + "', '" + second +
         "', '" + op + "', 1, '" + kAt + "')");
    auto after_focus = names(appealed);
    ASSERT_TRUE(after_focus) << after_focus.error().text();
    EXPECT_FALSE(has(*after_focus, "record_appeal_deadline"));

    // Its classification is not 'civil_commercial', so the appeal query answers 0 whatever the
    // procedures are.
    auto criminal = names(add_case("criminal", "litigation", "criminal", 1));
    ASSERT_TRUE(criminal) << criminal.error().text();
    EXPECT_TRUE(has(*criminal, "record_criminal_stage"));
    // The criminal scenario is the one that loses this tool; the enforcement case below keeps it.
    EXPECT_FALSE(has(*criminal, "enforcement_person_lookup"));
    EXPECT_FALSE(has(*criminal, "record_appeal_deadline"));
    EXPECT_FALSE(has(*criminal, "trace_judge_appeals"));

    auto enforcement = names(add_case("enforcement", "litigation", "enforcement", 1));
    ASSERT_TRUE(enforcement) << enforcement.error().text();
    // Shows that the tool exists in the pool, so its absence from the civil case above comes from
    // the removal.
    EXPECT_TRUE(has(*enforcement, "lookup_execution_award"));
    EXPECT_TRUE(has(*enforcement, "enforcement_person_lookup"));
    EXPECT_FALSE(has(*enforcement, "trace_judge_appeals"));
    EXPECT_FALSE(has(*enforcement, "scout_opposing_lawyer"));
}

TEST_F(ResumeCaseToolSet, ACaseNoLongerActiveOrWithoutOneCaseWorkspaceIsRefused) {
    struct Case {
        std::string name;
        int workspaces;
        bool archived;
        std::string text;
    };
    // Two different checks refuse. The archived case already fails while its scenario is loaded,
    // before the workspaces are counted, so its text differs from that of the first two rows,
    // which pass that step and then have 2 or 0 workspaces instead of 1.
    const std::vector<Case> cases = {
        {"two case workspaces", 2, false, "invalid session input: resume V5 案件 scope 已失效或活动工作台不唯一"},
        {"no case workspace", 0, false, "invalid session input: resume V5 案件 scope 已失效或活动工作台不唯一"},
        {"archived case", 1, true, "invalid session input: workbench_scenario_scope_rejected"},
    };
    for (const auto& c : cases) {
        // Classification and scenario stay the same throughout, so the workspace count and the
        // archived flag alone decide the answer.
        auto got = names(add_case("civil_commercial", "litigation", "litigation", c.workspaces, c.archived));
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().text(), c.text) << c.name;
    }
    // An id without any case row gets the same text as an archived case. The appeal query before
    // it does not fail, since EXISTS answers 0 for a case it cannot find.
    auto missing = names(core::new_uuid_v4());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "invalid session input: workbench_scenario_scope_rejected");
}

}  // namespace
}  // namespace qm::live_session
