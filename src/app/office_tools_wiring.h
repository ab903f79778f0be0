// The independent agent's office writers joined to its host-tool arms.
#pragma once

namespace qm::independent_pi {
class IndependentToolArms;
}

namespace qm::app {

// Registers the Word revision (`docx_revise`, under the session's lock) and
// the two template tools (`inspect_word_template`, `fill_word_template`) and
// the spreadsheet writer (`xlsx_write`).
void register_office_tool_arms(independent_pi::IndependentToolArms& arms);

}  // namespace qm::app
