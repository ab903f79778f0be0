// The tool lists of a case-bound and a standalone run, in their order, for
// each scenario; the workspace checks that refuse them.
#include "assembly/run_contract/workbench_tool_lists.h"
#include "desks/diligence_agent/section_extract.h"

#include <gtest/gtest.h>

#include <tuple>

#include "tools/connector_road/assembly.h"
#include "foundation/core/ids.h"
#include "casework/appeal_deadline/appeal_deadline.h"
#include "enforcement/opposing_lawyer/scout_tool.h"
#include "law/law_db/location.h"
#include "foundation/settings/v5_settings.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fs_test_support.h"
#include "assembly/run_contract/run_contract_test_support.h"
#include "desks/practice_tools/practice_tools_test_support.h"

namespace qm::run_contract {
namespace {

// The lists of this program's runs carry the practice areas' tools.
const bool practice_tools_installed = practice_tools::testing::install_practice_tools();

using testing::names_of;
using Names = std::vector<std::string>;
using Scenario = promptvault::WorkbenchScenario;

// One fixed time for the rows these tests insert. Created, updated and archived times are
// therefore equal, so a row counts as archived because archived_at is set, not because of a later
// time.
constexpr const char* kAt = "2026-01-01T00:00:00+00:00";

// Fixture for the list builders. SetUp gives a test its own data space and principal, the add
// helpers put cases and workspaces into that space, and case_names and standalone_names run a
// builder over them and reduce the result to tool names. Tests that need a scope, a road or a
// model start from case_input and set it before building.
class WorkbenchToolLists : public ::testing::Test {
protected:
    // The layout in paths lies inside this folder, so the folder is declared first and is
    // destroyed after it.
    qm::testing::TempDir files;
    base::V5Paths paths;
    // The database comes from a shared accessor and not from the fixture. New ids for each test
    // keep its rows apart from rows that other tests have left there.
    std::string space = core::new_uuid_v4(), principal = core::new_uuid_v4();
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    // Takes whole SQL text, which may hold several statements, as in SetUp. Values are joined in
    // without escaping, so they must not contain a single quote; the ids and literals used here do
    // not.
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }

    // The space is inserted before the principal because the principal's row names it, and the
    // cases added later name both.
    void SetUp() override {
        paths = db::testing::fresh_layout(files);
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', '" + kAt + "');" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', '" + kAt + "')");
    }
    // Without a case id the column is NULL, which is how a standalone workspace is stored. The
    // scope kind is not checked against the case id, so the caller has to pass a pair that fits.
    std::string add_workspace(const std::string& scope_kind, const std::optional<std::string>& case_id,
                              bool archived = false) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, archived_at, created_at, "
             "updated_at) VALUES ('" + id + "', '" + space + "', '" + scope_kind + "', " +
             (case_id ? "'" + *case_id + "'" : std::string("NULL")) + ", '工作台', " +
             (archived ? "'" + std::string(kAt) + "'" : std::string("NULL")) + ", '" + kAt + "', '" + kAt + "')");
        return id;
    }
    // A case of the data space with `workspaces` active case workspaces.
    // An empty classification is stored as none.
    std::string add_case(const std::string& classification, const std::string& matter_kind,
                         const std::string& scenario, int workspaces = 1, bool archived = false) {
        // The id is made here and returned, so a test can add more rows for the same case, such as
        // procedures or a focus event.
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO case_files (id, data_space_id, title, primary_classification, created_by_principal_id, "
             "archived_at, created_at, updated_at, matter_kind, scenario) VALUES ('" + id + "', '" + space +
             "', '案件', " + (classification.empty() ? std::string("NULL") : "'" + classification + "'") + ", '" +
             principal + "', " +
             (archived ? "'" + std::string(kAt) + "'" : std::string("NULL")) + ", '" + kAt + "', '" + kAt + "', '" +
             matter_kind + "', '" + scenario + "')");
        // These workspaces stay active even when the case itself is archived. That lets a test
        // show a refusal that comes from the case alone. A count of 0 or 2 makes the case break
        // the rule of exactly one active workspace.
        for (int i = 0; i < workspaces; ++i) add_workspace("case", id);
        return id;
    }
    // Default settings and no road: loaded points to an object, not to null, but carries no
    // knowledge base folder. Tests that need a folder or a road replace these fields on the
    // finished input.
    WorkbenchConnectorEnv connectors() {
        WorkbenchConnectorEnv c;
        c.loaded = std::make_shared<const settings::V5Settings>();
        return c;
    }
    // The tool input of a case of this data space, without connectors.
    CaseWorkbenchToolInput case_input(const std::string& case_id) {
        CaseWorkbenchToolInput in;
        // The input holds the database by shared pointer, so the shared handle is copied into one.
        // Rows written through exec are visible to the builder through that copy.
        in.database = std::make_shared<const db::V5Database>(database());
        in.paths = paths;
        in.data_space_id = space;
        in.case_file_id = case_id;
        // The scope and the extraction model are not set here. A list built from this input as it
        // stands is therefore that of a run without a scope.
        in.connectors = connectors();
        return in;
    }
    // A refusal is passed on with its text unchanged, so the tests can compare the exact message.
    // On success the order of the tools is kept in the names.
    std::expected<Names, std::string> case_names(const std::string& case_id) {
        auto tools = build_case_workbench_tools(case_input(case_id));
        if (!tools) return std::unexpected(tools.error());
        return names_of(*tools);
    }
    // The standalone counterpart of case_names. It takes a workspace id instead of a case id and
    // sets no scope, and it passes the builder's refusal on in the same way.
    std::expected<Names, std::string> standalone_names(const std::string& workspace_id) {
        StandaloneWorkbenchToolInput in;
        in.database = std::make_shared<const db::V5Database>(database());
        in.paths = paths;
        in.data_space_id = space;
        in.workspace_id = workspace_id;
        in.connectors = connectors();
        auto tools = build_standalone_workbench_tools(in);
        if (!tools) return std::unexpected(tools.error());
        return names_of(*tools);
    }
};

// The tools every list shares, from the workspace documents to the sticky note.
const Names kWorkspaceFamily = {"list_artifacts",  "read_artifact",        "save_artifact",
                                "edit_artifact",   "ask_user",             "update_task_plan",
                                "search_local_kb", "read_kb_file",         "get_local_kb_guide",   "read_case_sticky_note",
                                "write_case_sticky_note"};
// Kept apart from the workspace family because their place varies: they close the case list of a
// run without a scope, but come before the scope-bound families when there is one.
const Names kWebTools = {"web_search", "web_fetch"};

// Joins the parts in the order given and drops no duplicates. Compared with a built list, the
// result therefore catches a tool that is missing, moved or listed twice.
Names join(std::initializer_list<Names> parts) {
    Names out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Covers case runs without a tool scope. For the litigation row the parts add up to 3 + 2 + 11 + 3
// + 2 + 1 + 1 + 2 + 3 + 2 = 30 names, and the comparison is exact, so adding a tool to the builder
// means placing it here too.
TEST_F(WorkbenchToolLists, EachCaseScenarioGetsItsListInOrder) {
    // The document tools are split in two because a consultation puts its attachment readers
    // between them. In the other three lists the two halves are adjacent.
    const Names documents = {"list_case_docs", "read_case_doc", "find_in_document"};
    const Names actions = {"annotate_case_doc_visually", "request_case_doc_reocr"};
    // Of the four scenarios below, the consultation is the one that lists these.
    const Names attachments = {"list_workspace_attachments", "read_workspace_attachment"};
    // Only a case run gets the minutes import and a second model to review its drafts.
    const Names review = {"list_dingtalk_minutes", "import_dingtalk_minute", "adversarial_review"};
    // One row of the table. The name appears in failure messages and does not affect the list; an
    // empty classification reaches the database as NULL.
    struct Case {
        std::string name, classification, matter_kind, scenario;
        Names expected;
    };
    // Without a scope, the appeal deadline (when the case has one), the
    // criminal writes of a criminal case, the element-document pair, the
    // judge appeals and the opposing lawyer of a litigation case stand before
    // the connector and web tools; a scenario whose tools are its own list
    // removes the pair later.
    const Names elements = {"list_element_templates", "generate_element_document"};
    // Expected in the criminal row alone, between the courier tools and the element-document pair,
    // where a litigation case has its court delivery and appeal tools.
    const Names criminal = {"record_criminal_stage", "record_custody_measure", "record_custody_deadline"};
    const Names courier = {"query_and_track_courier", "get_case_courier_tracks"};
    // Court deliveries are taken in only by litigation and enforcement cases.
    const Names court = {"inspect_court_delivery"};
    // The enforcement row has its award lookup straight after the review tools, ahead of the
    // courier tools. The person lookup appears in three rows and is absent from the criminal one.
    const std::vector<Case> cases = {
        {"litigation", "civil_commercial", "litigation", "litigation",
         join({documents, actions, kWorkspaceFamily, review, courier, court, {"record_appeal_deadline"}, elements,
               {"trace_judge_appeals", "scout_opposing_lawyer", "enforcement_person_lookup"}, kWebTools})},
        {"criminal", "criminal", "litigation", "criminal",
         join({documents, actions, kWorkspaceFamily, review, courier, criminal, elements, kWebTools})},
        {"enforcement", "enforcement", "litigation", "enforcement",
         join({documents, actions, kWorkspaceFamily, review, {"lookup_execution_award"}, courier, court, elements,
               {"enforcement_person_lookup"}, kWebTools})},
        {"consultation", "", "consultation", "consultation",
         join({documents, attachments, actions, kWorkspaceFamily, review, courier, elements, {"enforcement_person_lookup"},
               kWebTools})},
    };
    // Each row makes a case with one active workspace of its own, so the cases do not disturb each
    // other's workspace check. The assertion stops at a refusal, because the names are read on the
    // next line.
    for (const auto& c : cases) {
        auto names = case_names(add_case(c.classification, c.matter_kind, c.scenario));
        ASSERT_TRUE(names) << c.name << ": " << names.error();
        EXPECT_EQ(*names, c.expected) << c.name;
    }
}

// With the run's case scope the scope-bound families, in the same order,
// follow the connector and web tools; a lead-research run ends with its
// lead research; a scope without a case has none of those families.
TEST_F(WorkbenchToolLists, AScopedCaseRunGetsItsListInOrder) {
    // The part shared by the rows below: 5 document tools, the 11 of the workspace family and 3
    // review tools, 19 in all. The first three are the document readers, and the consultation row
    // relies on that position.
    const Names head = join({{"list_case_docs", "read_case_doc", "find_in_document", "annotate_case_doc_visually",
                              "request_case_doc_reocr"},
                             kWorkspaceFamily,
                             {"list_dingtalk_minutes", "import_dingtalk_minute", "adversarial_review"}});
    const Names attachments = {"list_workspace_attachments", "read_workspace_attachment"};
    const Names courier = {"query_and_track_courier", "get_case_courier_tracks"};
    const Names elements = {"list_element_templates", "generate_element_document"};
    const Names criminal = {"record_criminal_stage", "record_custody_measure", "record_custody_deadline"};
    // The two flags describe the run rather than the case: with_case chooses the kind of scope,
    // and lead_research sets the governed action on it.
    struct Case {
        std::string name, classification, matter_kind, scenario;
        bool lead_research = false, with_case = true;
        Names expected;
    };
    // The litigation row holds the same 30 names as without a scope, in another order: the web
    // tools move up to directly follow the review tools. The consultation row cuts the head after
    // 3 names to insert the attachment readers. The last row is a litigation case too, yet its
    // scope names no case, so it ends after 19 + 2 = 21 names and loses even the courier and
    // element tools.
    const std::vector<Case> cases = {
        {"litigation", "civil_commercial", "litigation", "litigation", false, true,
         join({head, kWebTools, courier, {"inspect_court_delivery", "record_appeal_deadline"}, elements,
               {"trace_judge_appeals", "scout_opposing_lawyer", "enforcement_person_lookup"}})},
        {"criminal", "criminal", "litigation", "criminal", false, true,
         join({head, kWebTools, courier, criminal, elements})},
        {"enforcement with lead research", "enforcement", "litigation", "enforcement", true, true,
         join({Names(head.begin(), head.end()), {"lookup_execution_award"}, kWebTools, courier,
               {"inspect_court_delivery"}, elements, {"enforcement_person_lookup", "run_execution_lead_research"}})},
        {"consultation", "", "consultation", "consultation", false, true,
         join({Names(head.begin(), head.begin() + 3), attachments, Names(head.begin() + 3, head.end()), kWebTools,
               courier, elements, {"enforcement_person_lookup"}})},
        {"litigation without a case scope", "civil_commercial", "litigation", "litigation", false, false,
         join({head, kWebTools})},
    };
    for (const auto& c : cases) {
        CaseWorkbenchToolInput in = case_input(add_case(c.classification, c.matter_kind, c.scenario));
        // A scope identifies the run and the session it belongs to. New ids per row keep the runs
        // distinct.
        HostToolScope scope;
        scope.run_id = core::new_uuid_v4();
        scope.session_id = core::new_uuid_v4();
        scope.paths = paths;
        // The scope names the same case as the input. The other kind still carries the data space
        // and the principal, so the missing case is the difference that the last row shows.
        if (c.with_case) scope.kind = HostToolCaseScope{space, principal, in.case_file_id};
        else scope.kind = HostToolScopeWithoutCase{space, principal};
        // The lead research tool depends on this action as well as on the case: an enforcement
        // case alone does not list it, as the unscoped table shows. It then stands last.
        if (c.lead_research)
            scope.governed_action = workbench_messages::WorkbenchGovernedAction::execution_lead_research_start;
        in.scope = scope;
        auto tools = build_case_workbench_tools(in);
        ASSERT_TRUE(tools) << c.name << ": " << tools.error();
        EXPECT_EQ(names_of(*tools), c.expected) << c.name;
    }
}

// A diligence project's run has the ten diligence tools right after the
// material reads, in catalog order; the table extraction is not built yet.
TEST_F(WorkbenchToolLists, ADiligenceRunTakesItsTenToolsAfterTheMaterialReads) {
    // The order is part of the expectation, since the slice below is compared name by name. The
    // table extraction is listed although case_input hands over no extraction model.
    const Names ten = {"search_case_docs",           "read_diligence_section_template",
                       "extract_diligence_section_table", "save_diligence_section_draft",
                       "propose_diligence_profile",  "request_manual_lookup",
                       "read_diligence_playbook",    "append_diligence_playbook_rule",
                       "get_diligence_checklist_status", "propose_diligence_round_resolution"};
    auto names = case_names(add_case("", "diligence", "diligence"));
    ASSERT_TRUE(names) << names.error();
    // Finds where the block starts and then compares a slice, so the tools that follow the ten are
    // left open. A tool inserted among the ten shifts the slice and fails the comparison.
    const auto first = std::find(names->begin(), names->end(), ten.front());
    ASSERT_NE(first, names->end());
    // Must stay ahead of the slice: moving the iterator ten places in a shorter list would pass
    // its end.
    ASSERT_GE(names->end() - first, static_cast<std::ptrdiff_t>(ten.size()));
    EXPECT_EQ(Names(first, first + static_cast<std::ptrdiff_t>(ten.size())), ten);
    // The part before the block has to be exactly the three readers, which also shows that no
    // attachment readers or drawing tools slip in ahead of it.
    EXPECT_EQ(Names(names->begin(), first), (Names{"list_case_docs", "read_case_doc", "find_in_document"}));
    // The counter-check: a litigation case in the same data space does not get the diligence
    // tools, tested by one of the ten.
    auto litigation = case_names(add_case("civil_commercial", "litigation", "litigation"));
    ASSERT_TRUE(litigation) << litigation.error();
    EXPECT_EQ(std::find(litigation->begin(), litigation->end(), "propose_diligence_profile"), litigation->end());
}

// The table extraction of a diligence run is the tool itself, bound to the
// run's project: with nothing indexed it answers with the filters it used.
TEST_F(WorkbenchToolLists, ADiligenceRunsTableExtractionReadsItsOwnProject) {
    // A model that answers with a failure of its own. The message expected below differs from that
    // failure, so the answer comes from the tool and not from the model.
    struct Unused final : diligence_agent::SectionExtractModel {
        std::expected<std::string, std::string> complete(const base::V5Paths&, std::string_view,
                                                         std::string_view) const override {
            return std::unexpected(std::string("not asked"));
        }
    };
    // The new case has no documents, so no indexed material can match the filters.
    CaseWorkbenchToolInput in = case_input(add_case("", "diligence", "diligence"));
    in.section_extract_model = std::make_shared<Unused>();
    auto tools = build_case_workbench_tools(in);
    ASSERT_TRUE(tools) << tools.error();
    const auto tool = std::find_if(tools->begin(), tools->end(),
                                   [](const auto& t) { return t->name() == "extract_diligence_section_table"; });
    // Guards the dereferences that follow, as a missing tool would leave the iterator at the end.
    ASSERT_NE(tool, tools->end());
    // The tool declares itself as writing, whatever a single call comes to; this call ends without
    // a result.
    EXPECT_TRUE((*tool)->mutates());
    // The context is left empty, without a database or a case. What the call needs to find the
    // project must therefore come from the tool itself, as bound when the list was built.
    host_tools::ToolCallContext ctx;
    auto answered =
        (*tool)->call(core::Json{{"node_key", "incorporation.s02"}, {"material_type", "corp_basic"}}, ctx);
    // Finding nothing counts as an error of the arguments, even though the text carries status=ok.
    // The text repeats the material_type filter and leaves out the node_key that was passed along
    // with it.
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().kind, host_tools::HostToolError::Kind::InvalidArguments);
    EXPECT_EQ(answered.error().message,
              "没有符合条件的已索引材料（status=ok）。筛选：material_type=corp_basic。请换筛选条件或先完成材料索引。");
}

// A standalone workspace has no case, so the document and case tools are absent and the attachment
// readers open the list. The drafting list has 2 + 11 + 1 + 2 + 1 = 17 names and the research list
// 15, as it lacks the Word export and the person lookup.
TEST_F(WorkbenchToolLists, StandaloneDraftingAndResearchRunsGetTheirLists) {
    const Names attachments = {"list_workspace_attachments", "read_workspace_attachment"};
    // No kind is stored for this workspace, and it gets the drafting list: drafting is what a
    // standalone workspace is unless a row says otherwise.
    const std::string drafting = add_workspace("standalone", std::nullopt);
    auto names = standalone_names(drafting);
    ASSERT_TRUE(names) << names.error();
    // A writing-materials workspace also looks up persons; a research one does not.
    EXPECT_EQ(*names, join({attachments, kWorkspaceFamily, {"drafting_export_word"}, kWebTools, {"enforcement_person_lookup"}}));

    const std::string research = add_workspace("standalone", std::nullopt);
    // This row is the difference between the two workspaces. It has to be written before the list
    // is built, because the builder looks the kind up at that moment.
    exec("INSERT INTO workbench_workspace_kinds (data_space_id, workspace_id, kind, created_at) VALUES ('" + space +
         "', '" + research + "', 'research', '" + kAt + "')");
    names = standalone_names(research);
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, join({attachments, kWorkspaceFamily, kWebTools}));
}

// The folder must be configured and must exist. The first half uses a real temporary folder, the
// second a path inside it that was not created.
TEST_F(WorkbenchToolLists, AKnowledgeBaseFolderAddsItsWritingToolsBeforeTheWebTools) {
    qm::testing::TempDir kb;
    auto v5 = std::make_shared<settings::V5Settings>();
    // The migrated settings are optional and empty by default, so they have to be created before
    // the folder can be set in them.
    v5->migrated.emplace();
    v5->migrated->knowledge.local_kb_root = kb.path().string();
    CaseWorkbenchToolInput in = case_input(add_case("civil_commercial", "litigation", "litigation"));
    in.connectors.loaded = v5;
    auto tools = build_case_workbench_tools(in);
    ASSERT_TRUE(tools) << tools.error();
    Names names = names_of(*tools);
    // The two names mark the ends of the stretch under test: the last tool of the workspace family
    // and the first web tool. Both are checked before the range is cut, since a missing one would
    // make it invalid.
    const auto notes = std::find(names.begin(), names.end(), "write_case_sticky_note");
    const auto search = std::find(names.begin(), names.end(), "web_search");
    ASSERT_NE(notes, names.end());
    ASSERT_NE(search, names.end());
    const Names between(notes + 1, search);
    // Index 12 is the highest one read below, so 13 names are needed. Without a folder a
    // litigation case has 12 names here: 3 review, 2 courier, 1 court delivery, 1 appeal, 2
    // element and 3 lookup tools.
    ASSERT_GE(between.size(), 13u);
    EXPECT_EQ(between[0], "list_dingtalk_minutes");
    EXPECT_EQ(between[1], "import_dingtalk_minute");
    EXPECT_EQ(between[2], "adversarial_review");
    EXPECT_EQ(between[3], "query_and_track_courier");
    EXPECT_EQ(between[4], "get_case_courier_tracks");
    EXPECT_EQ(between[5], "inspect_court_delivery");
    EXPECT_EQ(between[6], "record_appeal_deadline");
    // Indexes 7 and 8 are passed over here; they belong to the element-document pair, whose place
    // the scenario table checks.
    EXPECT_EQ(between[9], "trace_judge_appeals");
    EXPECT_EQ(between[10], "scout_opposing_lawyer");
    EXPECT_EQ(between[11], "enforcement_person_lookup");
    // The first name after the usual 12, so the writing tools start directly behind the person
    // lookup.
    EXPECT_EQ(between[12], "save_local_kb_material");
    EXPECT_NE(std::find(between.begin(), between.end(), "save_company_report"), between.end());

    // A root that is no folder gives no writing tools; the readers stay.
    v5 = std::make_shared<settings::V5Settings>(*v5);
    // The settings were copied first, so this changes the copy and leaves alone the object that
    // the earlier list was built from.
    v5->migrated->knowledge.local_kb_root = (kb.path() / "missing").string();
    in.connectors.loaded = v5;
    tools = build_case_workbench_tools(in);
    ASSERT_TRUE(tools) << tools.error();
    names = names_of(*tools);
    // Counts are used here instead of positions: one writing tool stands for the group that
    // disappears, while the three readers must still be there exactly once.
    EXPECT_EQ(std::count(names.begin(), names.end(), "save_local_kb_material"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "search_local_kb"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "read_kb_file"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "get_local_kb_guide"), 1);
}

// With the connector road, a run with a tool scope writes the knowledge base
// through the road's tools (one of each name); a run without one keeps the
// knowledge base's own tools.
TEST_F(WorkbenchToolLists, TheKnowledgeBaseWritesOfAScopedRunAreTheRoadsTools) {
    qm::testing::TempDir kb;
    auto v5 = std::make_shared<settings::V5Settings>();
    v5->migrated.emplace();
    v5->migrated->knowledge.local_kb_root = kb.path().string();
    connector_road::ConnectorRoadHostOptions road;
    // The road works on the same database as the list, so both see the case created below.
    road.database = database();
    auto host = connector_road::make_connector_road_host(std::move(road));
    ASSERT_TRUE(host) << host.error().message;
    CaseWorkbenchToolInput in = case_input(add_case("civil_commercial", "litigation", "litigation"));
    in.connectors.loaded = v5;
    in.connectors.road = *host;
    // The six writing tools that exist in two forms, under the same names. The name cannot tell
    // which form is listed, so the test looks at the type.
    const Names writes = {"save_local_kb_material", "write_kb_file",   "move_kb_file",
                          "delete_kb_file",         "promote_kb_wiki", "save_company_report"};
    // Both rounds use the same input, road and folder, so the scope alone decides which form is
    // listed.
    for (const bool scoped : {true, false}) {
        SCOPED_TRACE(scoped ? "scoped" : "no scope");
        // Clears what the round before has set; the round without a scope depends on it.
        in.scope.reset();
        if (scoped) {
            HostToolScope scope;
            scope.run_id = core::new_uuid_v4();
            scope.request_id = "req-1";
            scope.session_id = core::new_uuid_v4();
            scope.paths = paths;
            scope.kind = HostToolCaseScope{space, principal, in.case_file_id};
            in.scope = scope;
        }
        auto tools = build_case_workbench_tools(in);
        ASSERT_TRUE(tools) << tools.error();
        const Names names = names_of(*tools);
        for (const auto& w : writes) {
            // Exactly one, so the road's tool replaces the knowledge base's own and does not join
            // it. The check also has to come first because a missing tool would cast to null below
            // and satisfy the round without a scope.
            ASSERT_EQ(std::count(names.begin(), names.end(), w), 1) << w;
            const auto* tool = host_tools::find_tool_by_name(*tools, w);
            EXPECT_EQ(dynamic_cast<const connector_road::ConnectorHostTool*>(tool) != nullptr, scoped) << w;
        }
    }
}

// A case run needs a case that is not archived and has exactly one active case workspace. A
// standalone run needs an active workspace of the standalone kind in the data space.
TEST_F(WorkbenchToolLists, ACaseWithoutOneActiveWorkspaceOrAGoneStandaloneWorkspaceIsRefused) {
    struct Case {
        std::string name;
        int workspaces;
        bool archived;
        std::string text;
    };
    // Two texts for two checks: a wrong number of workspaces gives the first, an unusable case the
    // second. The archived row keeps one active workspace, so its refusal cannot come from the
    // count.
    const std::vector<Case> cases = {
        {"two case workspaces", 2, false, "resume V5 案件 scope 已失效或活动工作台不唯一"},
        {"no case workspace", 0, false, "resume V5 案件 scope 已失效或活动工作台不唯一"},
        {"archived case", 1, true, "workbench_scenario_scope_rejected"},
    };
    for (const auto& c : cases) {
        auto got = case_names(add_case("civil_commercial", "litigation", "litigation", c.workspaces, c.archived));
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.text) << c.name;
    }
    // An id without a row is refused with the same text as an archived case, so the caller cannot
    // tell the two apart.
    EXPECT_EQ(case_names(core::new_uuid_v4()).error(), "workbench_scenario_scope_rejected");

    const std::string archived = add_workspace("standalone", std::nullopt, true);
    // The case is created with 0 workspaces, so this one is its single active workspace and would
    // suit a case run. It is refused here for its kind.
    const std::string case_bound = add_workspace("case", add_case("civil_commercial", "litigation", "litigation", 0));
    for (const std::string& id : {archived, case_bound, core::new_uuid_v4()})
        EXPECT_EQ(standalone_names(id).error(), "standalone 工作区已失效") << id;
}

// Checks the removal rule by itself, without a database case. The lists above show its effect;
// this table names what is taken out for a scenario and an appeal answer.
TEST_F(WorkbenchToolLists, WhatEachScenarioTakesOut) {
    using Set = std::set<std::string>;
    const Set criminal_writes = {"record_criminal_stage", "record_custody_measure", "record_custody_deadline"};
    const Set litigation_only = {"trace_judge_appeals", "scout_opposing_lawyer"};
    // Unites the groups of a row. A name given twice counts once, which does not matter for a
    // comparison of sets.
    auto join_sets = [](std::initializer_list<Set> sets) {
        Set out;
        for (const auto& s : sets) out.insert(s.begin(), s.end());
        return out;
    };
    // The appeal flag is the answer on whether the case supports an appeal deadline, passed in
    // directly instead of being looked up.
    struct Case {
        std::string name;
        Scenario scenario;
        bool appeal;
        Set removed;
    };
    // In these rows the appeal tool is removed exactly when the flag is false; the diligence row,
    // with the flag true, keeps it. The award lookup stays for enforcement alone, and the person
    // lookup goes for criminal alone. A consultation loses 3 + 2 + 3 = 8 tools, a criminal case 2
    // + 4 = 6.
    const std::vector<Case> cases = {
        {"litigation, appeal allowed", Scenario::litigation, true, join_sets({criminal_writes, {"lookup_execution_award"}})},
        {"litigation, no appeal", Scenario::litigation, false,
         join_sets({criminal_writes, {"lookup_execution_award", "record_appeal_deadline"}})},
        {"criminal", Scenario::criminal, false,
         join_sets({litigation_only, {"enforcement_person_lookup", "lookup_execution_award", "record_appeal_deadline",
                                      "inspect_court_delivery"}})},
        {"enforcement", Scenario::enforcement, false, join_sets({criminal_writes, litigation_only, {"record_appeal_deadline"}})},
        {"diligence", Scenario::diligence, true,
         join_sets({criminal_writes, litigation_only, {"lookup_execution_award", "inspect_court_delivery"}})},
        {"consultation", Scenario::consultation, false,
         join_sets({criminal_writes, litigation_only,
                    {"lookup_execution_award", "record_appeal_deadline", "inspect_court_delivery"}})},
    };
    for (const auto& c : cases) {
        // Compared as sets, so neither the order of the removed names nor a repeated one is part
        // of the rule.
        const auto removed = case_scenario_tools_removed(c.scenario, c.appeal);
        EXPECT_EQ(Set(removed.begin(), removed.end()), c.removed) << c.name;
    }
}

TEST_F(WorkbenchToolLists, AppealSupportFollowsTheCasesFocusedProcedure) {
    // A failed lookup comes back as false and would satisfy the negative checks below, so the
    // expectation inside the lambda reports it on its own.
    auto supported = [&](const std::string& case_id) {
        auto conn = database().acquire();
        auto answer = appeal_deadline::case_supports_appeal_deadline(conn->get(), space, case_id);
        EXPECT_TRUE(answer) << (answer ? "" : answer.error().text());
        return answer && *answer;
    };
    // Neither case has a procedure yet, so the answer here follows from the classification.
    EXPECT_TRUE(supported(add_case("civil_commercial", "litigation", "litigation")));
    EXPECT_FALSE(supported(add_case("administrative", "litigation", "litigation")));

    // A case whose focus moved to an active second instance loses it.
    const std::string appealed = add_case("civil_commercial", "litigation", "litigation");
    // The procedures and the focus event both refer to this one operation, so its row is inserted
    // first.
    const std::string op = core::new_uuid_v4(), second = core::new_uuid_v4(), first = core::new_uuid_v4();
    exec("INSERT INTO domain_operations (id, data_space_id, case_file_id, base_revision, result_revision, "
         "operation_kind, principal_id, created_at) VALUES ('" + op + "', '" + space + "', '" + appealed +
         "', 0, 1, 'test', '" + principal + "', '" + kAt + "')");
    // The two procedures differ in id, type and sequence. Both are in progress and neither is
    // flagged as current, so nothing in the rows themselves puts the second instance in focus.
    for (const auto& [id, type, seq] : {std::tuple{first, "trial_first", 1}, std::tuple{second, "trial_second", 2}})
        exec("INSERT INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, sequence, "
             "legacy_is_current, lifecycle_state, work_attribution, assertion_status, origin, user_locked, "
             "created_operation_id, created_at, updated_at) VALUES ('" + id + "', '" + space + "', '" + appealed +
             "', '" + type + "', 'civil', " + std::to_string(seq) + ", 0, 'in_progress', 'firm_handled', 'confirmed', "
             "'manual', 0, '" + op + "', '" + kAt + "', '" + kAt + "')");
    // An active second instance alone changes nothing, although it has the higher sequence; it
    // takes the focus event that follows.
    EXPECT_TRUE(supported(appealed));
    exec("INSERT INTO case_focus_events (id, data_space_id, case_file_id, procedure_id, operation_id, result_revision, "
         "created_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + appealed + "', '" + second +
         "', '" + op + "', 1, '" + kAt + "')");
    EXPECT_FALSE(supported(appealed));
}

// The law tools come with the law source choice of the moment the list is
// built: a resumed run whose lawyer has chosen a library since gets them.
TEST_F(WorkbenchToolLists, TheLawToolsFollowTheChoiceOfTheMomentTheListIsBuilt) {
    // Saving the library path takes no layout argument, so the data folder is redirected for this
    // test. The choice then lands in the temporary folder and not in the settings of whoever runs
    // the test.
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", files.path().string()};
    ASSERT_TRUE(settings::load_or_create_v5_settings(paths, base::AppVariant::Stable));
    const std::string id = add_workspace("standalone", std::nullopt);
    // Built before a library is chosen. The same workspace is listed again below, so the saved
    // choice is what differs between the two lists.
    auto before = standalone_names(id);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(std::count(before->begin(), before->end(), "law_db_get_article"), 0);

    const auto library = files.path() / "law_data.db";
    // A copy is registered, so the sample database itself is not opened as the chosen library.
    std::filesystem::copy_file(QM_LAW_SAMPLE_DB, library);
    ASSERT_TRUE(law_db::save_law_db_path_setting(library.string()));
    auto after = standalone_names(id);
    ASSERT_TRUE(after) << after.error();
    const Names law = {"law_db_get_article", "law_db_search", "law_db_verify", "law_db_get_articles"};
    // Stepping back four places from the end needs at least four names.
    ASSERT_GE(after->size(), law.size());
    EXPECT_EQ(Names(after->end() - law.size(), after->end()), law) << "last, after the web tools";
}

// A run scoped to a case gets the appeal-deadline tool bound to that case; a
// scope without a case gets none.
TEST_F(WorkbenchToolLists, TheAppealDeadlineToolOfAScopedRunIsBoundToTheScopesCase) {
    CaseWorkbenchToolInput in = case_input(add_case("civil_commercial", "litigation", "litigation"));
    HostToolScope scope;
    scope.run_id = core::new_uuid_v4();
    scope.paths = paths;
    scope.kind = HostToolCaseScope{space, principal, in.case_file_id};
    in.scope = scope;
    auto tools = build_case_workbench_tools(in);
    ASSERT_TRUE(tools) << tools.error();
    // The cast gives null both for a missing tool and for one of another type, so the check below
    // covers the two cases together.
    const auto* tool = dynamic_cast<const appeal_deadline::RecordAppealDeadlineTool*>(
        host_tools::find_tool_by_name(*tools, "record_appeal_deadline"));
    ASSERT_NE(tool, nullptr);
    ASSERT_TRUE(tool->binding());
    // Both ids are compared, as a case is looked up within its data space.
    EXPECT_EQ(tool->binding()->data_space_id, space);
    EXPECT_EQ(tool->binding()->case_id, in.case_file_id);

    // The input still names the litigation case that had the tool a moment ago. Changing the kind
    // of the scope is enough to lose it, so the tool depends on the scope and not just on the
    // case.
    in.scope->kind = HostToolScopeWithoutCase{space, principal};
    tools = build_case_workbench_tools(in);
    ASSERT_TRUE(tools) << tools.error();
    EXPECT_EQ(host_tools::find_tool_by_name(*tools, "record_appeal_deadline"), nullptr);
}

// The opposing lawyer's scouting of a litigation run: unbound without a
// scope (it refuses every call), bound to the scope's case and last in the
// list with a case scope, absent with a scope of another kind and in the
// lists of the other scenarios.
TEST_F(WorkbenchToolLists, TheScoutingToolFollowsTheScopeAndTheScenario) {
    CaseWorkbenchToolInput in = case_input(add_case("civil_commercial", "litigation", "litigation"));
    // The context carries a database and the right case, so the refusal below can come from
    // nothing but the missing binding.
    host_tools::ToolCallContext context;
    context.database = in.database;
    context.case_id = in.case_file_id;

    auto tools = build_case_workbench_tools(in);
    ASSERT_TRUE(tools) << tools.error();
    const auto* unbound = dynamic_cast<const opposing_lawyer::ScoutOpposingLawyerTool*>(
        host_tools::find_tool_by_name(*tools, "scout_opposing_lawyer"));
    ASSERT_NE(unbound, nullptr);
    EXPECT_FALSE(unbound->binding());
    // The arguments are empty and the lawyer's name is missing, yet the text speaks of the
    // binding: that check comes before the arguments are looked at.
    EXPECT_EQ(unbound->call(core::Json::object(), context).error().text(),
              "内部错误:对方律师战力尚未绑定当前 Host run，拒绝执行");

    HostToolScope scope;
    scope.run_id = core::new_uuid_v4();
    scope.paths = paths;
    scope.kind = HostToolCaseScope{space, principal, in.case_file_id};
    in.scope = scope;
    tools = build_case_workbench_tools(in);
    ASSERT_TRUE(tools) << tools.error();
    const Names names = names_of(*tools);
    // The size is unsigned, so subtracting 2 from a shorter length would wrap round to a huge
    // index.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "scout_opposing_lawyer");
    EXPECT_EQ(names.back(), "enforcement_person_lookup");
    // The person lookup is bound to the run's case too.
    host_tools::ToolCallContext elsewhere;
    elsewhere.case_id = "another-case";
    // The people argument is filled in, so the refusal comes from the case that does not match and
    // not from the arguments.
    EXPECT_EQ(host_tools::find_tool_by_name(*tools, "enforcement_person_lookup")
                  ->call(core::Json{{"people", {{{"name", "张三"}}}}}, elsewhere)
                  .error()
                  .text(),
              "内部错误:执行信息核查案件与当前 Host run 不一致");
    EXPECT_EQ(std::count(names.begin(), names.end(), "scout_opposing_lawyer"), 1);
    const auto* bound = dynamic_cast<const opposing_lawyer::ScoutOpposingLawyerTool*>(
        host_tools::find_tool_by_name(*tools, "scout_opposing_lawyer"));
    ASSERT_NE(bound, nullptr);
    ASSERT_TRUE(bound->binding());
    EXPECT_EQ(bound->binding()->data_space_id, space);
    EXPECT_EQ(bound->binding()->case_id, in.case_file_id);
    // A case other than the bound one. The arguments are still empty, so this check too comes
    // ahead of theirs.
    context.case_id = core::new_uuid_v4();
    EXPECT_EQ(bound->call(core::Json::object(), context).error().text(),
              "内部错误:对方律师战力的案件与当前 Host run 不一致");
    // Without the connector road the run has no legal-data search to use.
    context.case_id = in.case_file_id;
    // With the right case and a name the call passes the earlier checks and stops at the search it
    // depends on, which shows how far it gets.
    EXPECT_EQ(bound->call(core::Json::parse(R"({"lawyer_name":"王律师"})"), context).error().text(),
              "内部错误:judge reference capability is not registered");

    in.scope->kind = HostToolScopeWithoutCase{space, principal};
    tools = build_case_workbench_tools(in);
    ASSERT_TRUE(tools) << tools.error();
    EXPECT_EQ(host_tools::find_tool_by_name(*tools, "scout_opposing_lawyer"), nullptr);

    // Puts the case scope back, because the loop copies it and then reads it as a case scope;
    // std::get throws if the variant holds the other kind.
    in.scope->kind = HostToolCaseScope{space, principal, in.case_file_id};
    for (const auto& [classification, scenario] :
         {std::pair{"criminal", "criminal"}, std::pair{"enforcement", "enforcement"}}) {
        CaseWorkbenchToolInput other = case_input(add_case(classification, "litigation", scenario));
        other.scope = in.scope;
        // The copied scope still names the litigation case. It is pointed at the new case so that
        // the tool's absence comes from the scenario and not from a mismatch of cases.
        std::get<HostToolCaseScope>(other.scope->kind).case_file_id = other.case_file_id;
        auto listed = build_case_workbench_tools(other);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(host_tools::find_tool_by_name(*listed, "scout_opposing_lawyer"), nullptr) << scenario;
    }
}

}  // namespace
}  // namespace qm::run_contract
