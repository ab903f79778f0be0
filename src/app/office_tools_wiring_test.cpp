#include "app/office_tools_wiring.h"

#include <gtest/gtest.h>

#include "independent_pi/host_dispatch.h"

namespace qm::app {
namespace {

// The Word revision is offered to the agent once its arm is registered.
TEST(OfficeToolsWiring, TheRevisionArmJoinsTheCatalog) {
    independent_pi::IndependentToolArms arms;
    register_office_tool_arms(arms);
    ASSERT_NE(arms.find("docx_revise"), nullptr);
    const auto names = arms.names();
    for (const char* name : {"docx_revise", "inspect_word_template", "fill_word_template", "xlsx_write"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    // A refusal comes back flagged, in the arm's frame.
    independent_pi::IndependentToolContext context;
    const auto outcome = (*arms.find("docx_revise"))(core::Json::object(), context);
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(outcome.text, "docx_revise 失败：path 必填");
}

}  // namespace
}  // namespace qm::app
