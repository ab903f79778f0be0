// The quick actions a workspace offers, read from the rows as they are: each
// case of the table starts from a fresh data space with one case and its
// workspace, changes one thing and expects the offered names.
#include "workbench_messages/quick_action_commands.h"

#include <gtest/gtest.h>

#include <functional>

#include "materials/source_view_test_support.h"
#include "workbench_messages/input_records.h"
#include "workbench_messages/quick_actions.h"

namespace qm::workbench_messages {
namespace {

// Adds a workspace to the case that the base fixture sets up, along with helpers that alter the
// stored rows and read back the offered names.
class QuickActionList : public materials::testing::SourceViewFixture {
protected:
    std::string workspace;
    // The SQL quotes are included, so the value is joined into statements without adding any.
    const std::string t = "'2026-03-01T08:00:00+00:00'";

    // Runs the base set-up again by hand, so a single test can start over several times. The
    // workspace row sets no archived_at and no workspace_purpose, which leaves both to the schema.
    void fresh() {
        SourceViewFixture::SetUp();
        workspace = core::new_uuid_v4();
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
             "updated_at) VALUES ('" + workspace + "', '" + space + "', 'case', '" + case_id + "', '案件台', 1, " + t +
             ", " + t + ")");
    }
    // Matter and scenario are quoted here, but the classification is inserted as raw SQL. Callers
    // pass either "'criminal'" with its own quotes or "NULL", which is how an unclassified case is
    // made.
    void set_case(const std::string& matter, const std::string& scenario, const std::string& classification) {
        db::testing::exec_unguarded(database(), "case_files",
                                    "UPDATE case_files SET matter_kind = '" + matter + "', scenario = '" + scenario +
                                        "', primary_classification = " + classification + " WHERE id = '" + case_id + "'");
    }
    // A conversation becomes a hearing assistant's through a hearing_sessions row that names it;
    // its own row is the same either way. The sequence number is fixed at 1, so a second hearing
    // for the same case would repeat it.
    std::string add_conversation(bool hearing) {
        const std::string c = core::new_uuid_v4();
        exec("INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
             "VALUES ('" + c + "', '" + space + "', '" + workspace + "', '新对话', " + t + ", " + t + ")");
        if (hearing)
            exec("INSERT INTO hearing_sessions (id, data_space_id, case_id, seq, title, our_side, "
                 "assistant_conversation_id, started_at, created_at, updated_at) VALUES ('" + core::new_uuid_v4() +
                 "', '" + space + "', '" + case_id + "', 1, '第一次开庭', 'plaintiff', '" + c + "', " + t + ", " + t +
                 ", " + t + ")");
        return c;
    }
    // A failed read is recorded as a test failure and then yields an empty list. A test that
    // expects no names therefore cannot pass because of an error.
    std::vector<std::string> names(std::optional<CaseDetailPageContext> page = std::nullopt,
                                   const std::optional<std::string>& conversation = std::nullopt) {
        auto offered = list_workbench_quick_actions(database(), space, workspace, page, conversation);
        EXPECT_TRUE(offered) << (offered ? "" : offered.error());
        std::vector<std::string> out;
        if (offered)
            for (const auto& a : *offered) out.push_back(a.name);
        return out;
    }
    // What the back end's own rules allow, in catalogue order.
    static std::vector<std::string> allowed(int scenario, std::optional<MatterKind> kind) {
        // Built from the rule functions alone, without the database, so comparing it with the
        // listing shows that the stored rows were turned into the right scenario and kind.
        std::vector<std::string> out;
        for (auto a : all_quick_actions())
            if (quick_action_sent_blank(a) && quick_action_allowed_in_scenario(scenario, kind, a))
                out.emplace_back(quick_action_key(a));
        return out;
    }
    static bool has(const std::vector<std::string>& list, std::string_view name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    }
};

TEST_F(QuickActionList, OffersWhatTheCaseAllowsInCatalogueOrder) {
    fresh();
    const auto civil = names();
    // Relies on the base fixture's case being a civil litigation one; set_case has not been called
    // yet.
    EXPECT_EQ(civil, allowed(kScenarioLitigation, MatterKind::civil_commercial));
    // Stops the test before front() is called on a list that might be empty.
    ASSERT_GE(civil.size(), 3u);
    EXPECT_EQ(civil.front(), "compile_legal_basis");
    EXPECT_TRUE(has(civil, "judge_reference"));
    EXPECT_TRUE(has(civil, "hearing_law_lookup"));
    EXPECT_FALSE(has(civil, "criminal_defense_brief"));
    EXPECT_FALSE(has(civil, "diligence_checklist_review"));
    // Asked again directly because names() drops the labels.
    auto offered = list_workbench_quick_actions(database(), space, workspace, std::nullopt, std::nullopt);
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->front().label, "法律依据");

    // The criminal case offers its own actions, never the lifecycle review
    // that no blank message may carry.
    set_case("litigation", "criminal", "'criminal'");
    const auto criminal = names();
    EXPECT_EQ(criminal, allowed(kScenarioCriminal, MatterKind::criminal));
    EXPECT_TRUE(has(criminal, "criminal_defense_brief"));
    EXPECT_TRUE(has(criminal, "process_court_delivery"));
    EXPECT_FALSE(has(criminal, "criminal_case_review"));
    EXPECT_FALSE(has(criminal, "compile_legal_basis"));
    EXPECT_FALSE(has(criminal, "hearing_law_lookup"));
}

TEST_F(QuickActionList, OffersNothingWhereNoQuickActionCanBeSent) {
    // The lambdas capture the fixture by reference. Some change stored rows; others replace
    // `workspace` or `space`, which changes what names() asks for while the rows stay as they
    // were.
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"consultation case", [&] { set_case("consultation", "consultation", "NULL"); }},
        {"diligence case", [&] { set_case("diligence", "diligence", "NULL"); }},
        {"trashed case",
         [&] {
             db::testing::exec_unguarded(database(), "case_files",
                                         "UPDATE case_files SET archived_at = " + t + " WHERE id = '" + case_id + "'");
         }},
        {"archived workspace",
         [&] { exec("UPDATE workbench_workspaces SET archived_at = " + t + " WHERE id = '" + workspace + "'"); }},
        {"standalone workspace",
         [&] {
             // The case workspace made by fresh() still exists; only the id that is asked for
             // moves to the new row, which has no case.
             workspace = core::new_uuid_v4();
             exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, revision, created_at, "
                  "updated_at) VALUES ('" + workspace + "', '" + space + "', 'standalone', '自由台', 1, " + t + ", " + t +
                  ")");
         }},
        {"workspace of another data space", [&] { space = core::new_uuid_v4(); }},
        {"no such workspace", [&] { workspace = core::new_uuid_v4(); }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        // Set up anew before each change, so that an archived case or a replaced id does not carry
        // over and make a later entry pass for the wrong reason.
        fresh();
        change();
        EXPECT_EQ(names(), std::vector<std::string>{});
    }
}

TEST_F(QuickActionList, PageAndConversationNarrowTheOffer) {
    fresh();
    // A case page keeps the offer; a diligence page belongs to no case.
    EXPECT_EQ(names(CaseDetailPageContext::materials), names());
    // The page does not stop the listing early; it goes into the rule check for each action, and
    // here every one is refused.
    EXPECT_EQ(names(CaseDetailPageContext::diligence_materials), std::vector<std::string>{});

    // With no conversation named, the civil case offers hearing_law_lookup as well; naming an
    // ordinary conversation removes it and keeps the general actions.
    const auto ordinary = names(std::nullopt, add_conversation(false));
    EXPECT_FALSE(has(ordinary, "hearing_law_lookup"));
    EXPECT_TRUE(has(ordinary, "deep_analysis"));
    // The whole list is compared, in catalogue order, so this also proves that a hearing
    // conversation offers no ordinary action such as deep_analysis.
    const std::vector<std::string> hearing = {"hearing_locate_material", "hearing_prep_pack_lookup", "hearing_law_lookup",
                                              "hearing_counter_new_point", "hearing_find_cases"};
    EXPECT_EQ(names(std::nullopt, add_conversation(true)), hearing);
}

}  // namespace
}  // namespace qm::workbench_messages
