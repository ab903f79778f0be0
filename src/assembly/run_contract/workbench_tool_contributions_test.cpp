// The contributions of the practice areas to a case run's tool list: each
// place gives what was registered for it, a place registered again gives
// the new contribution, and a place nothing was registered for gives none;
// a list asked for before any is installed says so in the log.
#include "assembly/run_contract/workbench_tool_contributions.h"

#include <gtest/gtest.h>

#include "agent/agent_tools/catalog.h"
#include "foundation/base/diagnostic_log.h"

namespace qm::run_contract {
namespace {

// A contribution of the `ask_user` tool `count` times.
CaseToolContribution asking(int count) {
    return [count](const CaseToolContext&) {
        host_tools::ToolSet tools;
        for (int i = 0; i < count; ++i) tools.push_back(agent_tools::ask_user_tool());
        return tools;
    };
}

TEST(WorkbenchToolContributions, EachPlaceGivesItsLatestContribution) {
    CaseWorkbenchToolInput input;
    const CaseToolContext context{input, "workspace", nullptr, nullptr, std::nullopt, {}};
    WorkbenchToolContributions contributions;
    contributions.add(CaseToolPlace::courier, asking(2));
    contributions.add(CaseToolPlace::judge_appeals, asking(1));
    contributions.add(CaseToolPlace::judge_appeals, asking(3));
    contributions.add(CaseToolPlace::opposing_lawyer, CaseToolContribution{});
    struct Case {
        CaseToolPlace place;
        size_t tools;
    };
    for (const auto& c : {Case{CaseToolPlace::courier, 2}, Case{CaseToolPlace::judge_appeals, 3},
                          Case{CaseToolPlace::court_delivery, 0}, Case{CaseToolPlace::opposing_lawyer, 0}}) {
        const auto tools = contributions.case_tools(c.place, context);
        EXPECT_EQ(tools.size(), c.tools) << static_cast<int>(c.place);
        for (const auto& tool : tools) EXPECT_EQ(tool->name(), "ask_user");
    }
}

size_t lines_saying(std::string_view text) {
    size_t count = 0;
    for (const auto& line : base::recent_log_lines())
        if (line.find(text) != std::string::npos) ++count;
    return count;
}

// Other tests of this program install the program's contributions; this one
// takes them away for its own asking and puts them back.
TEST(WorkbenchToolContributions, AskingBeforeAnyIsInstalledIsLogged) {
    const auto before = installed_workbench_tool_contributions();
    auto registered = std::make_shared<WorkbenchToolContributions>();
    registered->add(CaseToolPlace::courier, asking(1));
    install_workbench_tool_contributions(registered);
    const size_t logged = lines_saying(kNoToolContributionsInstalled);
    EXPECT_EQ(installed_workbench_tool_contributions(), registered);
    EXPECT_EQ(lines_saying(kNoToolContributionsInstalled), logged);

    install_workbench_tool_contributions(nullptr);
    const auto empty = installed_workbench_tool_contributions();
    EXPECT_EQ(lines_saying(kNoToolContributionsInstalled), logged + 1);
    CaseWorkbenchToolInput input;
    const CaseToolContext context{input, "workspace", nullptr, nullptr, std::nullopt, {}};
    EXPECT_TRUE(empty->case_tools(CaseToolPlace::courier, context).empty());
    // The empty set stands in from then on: the log says it once.
    EXPECT_EQ(installed_workbench_tool_contributions(), empty);
    EXPECT_EQ(lines_saying(kNoToolContributionsInstalled), logged + 1);
    install_workbench_tool_contributions(before);
}

}  // namespace
}  // namespace qm::run_contract
