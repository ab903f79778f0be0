#include "app/office_tools_wiring.h"

#include "independent_pi/host_dispatch.h"
#include "office_tools/docx_revise.h"

namespace qm::app {

void register_office_tool_arms(independent_pi::IndependentToolArms& arms) {
    independent_pi::register_independent_tool_arm(arms, "docx_revise", office_tools::docx_revise_arm);
}

}  // namespace qm::app
