// The independent agent's office writers joined to its host-tool arms.
#pragma once

namespace qm::independent_pi {
class IndependentToolArms;
}

namespace qm::app {

// Registers the Word revision arm (`docx_revise`) with the session's lock.
void register_office_tool_arms(independent_pi::IndependentToolArms& arms);

}  // namespace qm::app
