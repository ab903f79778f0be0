// The due-diligence desk's choice of turns and its note of a one-section task.
#include "desks/diligence_desk/diligence_desk.h"

#include <gtest/gtest.h>

#include "desks/diligence_desk/diligence_layers.h"

namespace qm::diligence_desk {
namespace {

namespace rc = run_contract;
namespace wm = workbench_messages;
using S = promptvault::WorkbenchScenario;

// A desk that does not want a turn is no error: take_turn still succeeds, which the ASSERT checks,
// and hands back a null part. The row without a scenario is refused in the same way as one of
// another scenario.
TEST(DiligenceDesk, TakesTheTurnsOfTheDiligenceScenarioOnly) {
    rc::DeskProviders desks;
    register_diligence_desk(desks);
    struct Row {
        std::optional<S> scenario;
        bool taken;
    };
    for (const Row& row : {Row{S::diligence, true}, Row{S::litigation, false}, Row{S::enforcement, false},
                           Row{std::nullopt, false}}) {
        wm::WorkbenchTurnRequest turn;
        auto part = desks.take_turn({nullptr, &turn, std::nullopt, row.scenario});
        ASSERT_TRUE(part) << part.error();
        // The row without a scenario is printed as -1 on failure.
        EXPECT_EQ(*part != nullptr, row.taken) << (row.scenario ? static_cast<int>(*row.scenario) : -1);
        // Its turns read the document they edit, and keep their tools.
        if (*part) {
            EXPECT_TRUE((*part)->reads_editing_document());
            EXPECT_FALSE((*part)->tool_surface(std::nullopt));
            EXPECT_FALSE((*part)->required_final_tool());
        }
    }
}

TEST(DiligenceDesk, NotesAOneSectionTaskOnAnyTurn) {
    rc::DeskProviders desks;
    register_diligence_desk(desks);
    wm::WorkbenchTurnRequest turn;
    // No take_turn comes first and the request names no scenario, so the note hangs on the section
    // task alone.
    EXPECT_FALSE(desks.turn_note(turn));
    wm::DiligenceSectionTaskInput task;
    task.node_key = "equity";
    turn.diligence_section_task = task;
    // The task's kind keeps its default; both sides are built from the same task, so the
    // comparison holds for either kind.
    EXPECT_EQ(desks.turn_note(turn), diligence_section_task_note(task));
}

TEST(DiligenceDesk, TheAngleGateHoldsTheEvaluationWritingToolsUntilTheAngleIsGiven) {
    using Kind = output_gates::DiligenceEvalGateDecision::Kind;
    // The vectors are compared element by element, so tools_held_by must return the names in this
    // order as well.
    const std::vector<std::string> writing = {"save_artifact", "edit_artifact", "extract_diligence_section_table",
                                              "save_diligence_section_draft"};
    struct Row {
        Kind kind;
        std::vector<std::string> held;
    };
    // Only angle_given frees the tools. A declined evaluation holds all four, just like one still
    // waiting for its angle.
    for (const Row& row : {Row{Kind::need_angle, writing}, Row{Kind::confirm_review_focus, writing},
                           Row{Kind::declined, writing}, Row{Kind::angle_given, {}}}) {
        output_gates::DiligenceEvalGateDecision gate;
        gate.kind = row.kind;
        EXPECT_EQ(tools_held_by(gate), row.held) << static_cast<int>(row.kind);
    }
    // Its governed actions add no tools.
    rc::DeskProviders desks;
    register_diligence_desk(desks);
    EXPECT_TRUE(desks.governed_tools().empty());
}

}  // namespace
}  // namespace qm::diligence_desk
