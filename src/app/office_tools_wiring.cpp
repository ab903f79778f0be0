#include "app/office_tools_wiring.h"

#include "independent_pi/host_dispatch.h"
#include "office_tools/docx_revise.h"
#include "office_tools/template_tools.h"
#include "office_tools/xlsx_write.h"

namespace qm::app {

void register_office_tool_arms(independent_pi::IndependentToolArms& arms) {
    independent_pi::register_independent_tool_arm(arms, "docx_revise", office_tools::docx_revise_arm);
    independent_pi::register_independent_tool_arm(
        arms, "inspect_word_template",
        [](const core::Json& args, const independent_pi::IndependentToolContext&) {
            return office_tools::inspect_word_template(args);
        });
    independent_pi::register_independent_tool_arm(arms, "fill_word_template", office_tools::run_fill_word_template);
    independent_pi::register_independent_tool_arm(arms, "xlsx_write", office_tools::xlsx_write);
}

}  // namespace qm::app
