#include "casework/office_tools/tool_definitions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "casework/independent_pi/host_dispatch.h"
#include "casework/office_tools/docx_revise.h"

namespace qm::office_tools {
namespace {

// Each writer joins the arms under its catalog name with its own description,
// so a turn offers it to the model.
TEST(OfficeToolDefinitions, EveryWriterIsOffered) {
    independent_pi::IndependentToolArms arms;
    const std::vector<std::string> writers = {"docx_revise",     "inspect_word_template", "fill_word_template",
                                              "docx_write",      "xlsx_write",            "export_document",
                                              "print_html_pdf",  "render_antu_diagram",   "legal_period_deadline"};
    for (const std::string& name : writers) {
        auto definition = office_tool_definition(name);
        ASSERT_TRUE(definition) << name;
        EXPECT_EQ(definition->name, name);
        EXPECT_EQ(definition->parameters.value["type"], "object") << name;
        EXPECT_TRUE(arms.add(name, docx_revise_arm, definition)) << name;
    }
    // Exactly these, none added on the way and none lost.
    auto names = arms.names();
    std::sort(names.begin(), names.end());
    auto wanted = writers;
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(names, wanted);
    EXPECT_FALSE(office_tool_definition("read_document"));
    EXPECT_TRUE(office_tool_definition("inspect_word_template")->parameters.value["required"].empty());
}

}  // namespace
}  // namespace qm::office_tools
