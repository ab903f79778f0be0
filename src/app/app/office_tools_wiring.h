// The independent agent's office writers joined to its host-tool arms.
#pragma once

namespace qm::independent_pi {
class IndependentToolArms;
}

namespace qm::app {

// Registers the office tools of the agent: the Word revision (`docx_revise`,
// under the session's lock), the two template tools
// (`inspect_word_template`, `fill_word_template`), the writers (`docx_write`,
// `xlsx_write`, `export_document`, `print_html_pdf`), the case diagram
// (`render_antu_diagram`) and the legal period (`legal_period_deadline`);
// with them the two readers `docx_read` and `read_document`.
void register_office_tool_arms(independent_pi::IndependentToolArms& arms);

}  // namespace qm::app
