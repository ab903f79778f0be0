// The execution pages as a desk over seeded rows: which turns it takes, its
// gates coming through as refusals, the tools it binds to the prepared run,
// and which runs must end by saving their report.
#include "enforcement/execution_report/execution_desk.h"

#include <gtest/gtest.h>

#include "enforcement/execution_ledgers/execution_test_rows.h"
#include "enforcement/execution_leads/lead_tool.h"

namespace qm::execution_report {
namespace {

namespace rc = run_contract;
namespace wm = workbench_messages;
using execution_ledgers::testing::ExecutionRows;
using P = CaseDetailPageContext;
using K = ExecutionReportGenerationKind;

const std::string kReport = "11111111-1111-4111-8111-111111111111";

// One seeded case with a turn that already names its data space, workspace and case. Tests change
// the turn's fields between calls to take(), so a single case can serve several turns.
struct DeskCase {
    ExecutionRows rows;
    // Built from rows.db, so rows must stay declared above it: members are initialised in the
    // order of declaration.
    std::shared_ptr<const db::V5Database> database = std::make_shared<const db::V5Database>(rows.db);
    wm::WorkbenchTurnRequest turn;

    DeskCase() {
        turn.data_space_id = rows.space;
        turn.workspace_id = rows.workspace;
        turn.case_id = rows.case_id;
    }
    std::expected<std::unique_ptr<rc::DeskTurn>, std::string> take(
        const rc::DeskProviders& desks, std::optional<wm::ExecutionReportVersion> refill = std::nullopt) const {
        // Passes the address of the member turn, so each call sees the fields as they stand at
        // that moment.
        return desks.take_turn({database, &turn, std::move(refill)});
    }
};

// Goes through the provider registry and not the desk itself, so the tests also cover
// registration. By default there are no host ports.
rc::DeskProviders registered(ExecutionWorkspacePorts ports = {}) {
    rc::DeskProviders desks;
    register_execution_desk(desks, std::move(ports));
    return desks;
}

// Covers the three results of taking a turn: accepted, not for this desk, and refused with the
// gate's text.
TEST(ExecutionDesk, TakesTheTurnsOfTheExecutionPagesOnlyAndItsGatesRefuse) {
    struct Row {
        const char* name;
        std::optional<P> page;
        std::optional<K> kind;
        bool with_case;
        const char* outcome;  // "taken", "none" or the refusal
    };
    // The overview page appears twice. Without a report kind the turn is simply not taken; with
    // one it is refused, because the report gate answers before the page is passed over.
    const Row rows[] = {
        {"no page", std::nullopt, std::nullopt, true, "none"},
        {"an ordinary page", P::overview, std::nullopt, true, "none"},
        {"the leads page", P::execution_leads, std::nullopt, true, "taken"},
        {"a report run", P::execution_report, K::execution_report, true, "taken"},
        {"a report kind off the pages", P::overview, K::execution_report, true, "执行报告缺少受控 execution page context"},
        {"an execution page without a case", P::execution_progress, std::nullopt, false, "执行工作台缺少案件身份"},
    };
    // No host ports are set, yet the report run is taken, so a missing workspace loader does not
    // refuse a turn.
    const auto desks = registered();
    for (const Row& row : rows) {
        DeskCase c;
        c.turn.page_context = row.page;
        c.turn.execution_report_kind = row.kind;
        if (!row.with_case) c.turn.case_id.reset();
        auto part = c.take(desks);
        // Folds the result into one text: the error if refused, otherwise whether the pointer is
        // set. The error has to be tested first, since reading the pointer needs a result that
        // holds a value.
        const std::string outcome = !part ? part.error() : *part ? "taken" : "none";
        EXPECT_EQ(outcome, row.outcome) << row.name;
    }
}

// Takes three turns on the same page, a report run, a board refill and a plain turn, and compares
// what the tools receive and whether a save is required at the end.
TEST(ExecutionDesk, BindsItsToolsToThePreparedRunAndAReportRunMustSaveUnlessItRefillsTheBoard) {
    std::vector<ExecutionTabToolsTurn> seen;
    ExecutionWorkspacePorts ports;
    ports.load_context = [](std::string_view, std::string_view, std::string_view) -> std::expected<core::Json, std::string> {
        return core::Json{{"frozen", true}};
    };
    // Stores a copy of each binding instead of adding real tools. It refers to seen, which is
    // declared first and so outlives the desk that holds this function.
    ports.tab_tools = [&seen](host_tools::ToolSet&, const ExecutionTabToolsTurn& turn) -> std::expected<void, std::string> {
        seen.push_back(turn);
        return {};
    };
    const auto desks = registered(std::move(ports));

    DeskCase c;
    c.rows.document(kReport, "执行工作报告");
    // The refill further down names version 1, and a refill of a version that does not exist would
    // be refused by the gates.
    c.rows.version(kReport, 1, "报告正文", "run-1", "2026-01-01");
    c.turn.page_context = P::execution_report;
    c.turn.execution_report_kind = K::execution_report;
    auto part = c.take(desks);
    ASSERT_TRUE(part && *part) << (part ? "none" : part.error());
    host_tools::ToolSet tools;
    // The trailing call matters: tool_surface() only prepares the binding, and the host port is
    // reached when the returned function runs on the tool set.
    ASSERT_TRUE((*part)->tool_surface(std::nullopt)(tools));
    ASSERT_TRUE((*part)->tool_surface(rc::DeskRunIds{"run-9", "session-9"})(tools));
    ASSERT_EQ(seen.size(), 2u);
    // The first binding was made before the run had ids and must not have received any; only the
    // second carries them.
    EXPECT_FALSE(seen[0].run_id);
    EXPECT_EQ(seen[1].run_id, "run-9");
    EXPECT_EQ(seen[1].session_id, "session-9");
    // This JSON was loaded when the turn was taken, kept in its context, and handed on unchanged
    // to the tools.
    EXPECT_EQ(seen[1].report_input, (core::Json{{"frozen", true}}));
    const auto required = (*part)->required_final_tool();
    ASSERT_TRUE(required);
    EXPECT_EQ(required->tool_name, kExecutionReportSaveTool);
    EXPECT_EQ(required->nudge_message, kExecutionReportSaveNudge);

    // A board refill of that version carries the version to its tools and
    // is not held to saving a report.
    auto refill = c.take(desks, wm::ExecutionReportVersion{kReport, 1});
    ASSERT_TRUE(refill && *refill) << (refill ? "none" : refill.error());
    // The report kind is still set on this turn, so it is the refill source alone that lifts the
    // duty to save.
    EXPECT_FALSE((*refill)->required_final_tool());
    ASSERT_TRUE((*refill)->tool_surface(std::nullopt)(tools));
    EXPECT_EQ(seen.back().board_refill, (wm::ExecutionReportVersion{kReport, 1}));

    // A turn on the page without a report kind is no report run.
    c.turn.execution_report_kind.reset();
    auto plain = c.take(desks);
    ASSERT_TRUE(plain && *plain);
    EXPECT_FALSE((*plain)->required_final_tool());
}

// The lawyer's start and continue of the lead research add its tool, bound
// to the action; the person lookup adds none.
TEST(ExecutionDesk, TheLeadResearchActionsAddTheLeadTool) {
    using A = wm::WorkbenchGovernedAction;
    using LA = execution_leads::LeadToolAction;
    const rc::DeskProviders desks = registered();
    // The tool's name is spelled out instead of using the constant, so a renamed constant shows up
    // here; the prompts of the governed actions call the tool by this very name.
    const std::vector<std::string> lead = {"run_execution_lead_research"};
    struct Case {
        A action;
        std::vector<std::string> tools;
        std::optional<LA> bound;
    };
    // The continue action maps to LA::resume, so the two enums do not share their names. The
    // lookup row expects both an empty tool list and no mapping, which is the condition the desk
    // itself tests.
    for (const Case& c : {Case{A::execution_lead_research_start, lead, LA::start},
                          Case{A::execution_lead_research_continue, lead, LA::resume},
                          Case{A::enforcement_person_lookup_start, {}, std::nullopt}}) {
        EXPECT_EQ(desks.governed_action_tools(c.action), c.tools) << wm::enum_name(c.action);
        EXPECT_EQ(execution_leads::lead_tool_action_of(c.action), c.bound) << wm::enum_name(c.action);
    }
    // Two actions use the tool, but the full list names it once.
    EXPECT_EQ(desks.governed_tools(), lead);
}

}  // namespace
}  // namespace qm::execution_report
