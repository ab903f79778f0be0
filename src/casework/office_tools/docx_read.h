// The `docx_read` arm: a Word file of the lawyer's read as numbered
// paragraphs ("[#n]", tables, headers and footers included), the numbers
// docx_revise takes.
#pragma once

#include "foundation/core/json.h"
#include "models/host_tools/tool_arm.h"

namespace qm::office_tools {

// From `start`, at most `limit` paragraphs; a failure is "docx_read 失败：{error}".
independent_pi::IndependentToolOutcome docx_read_arm(const core::Json& args,
                                                     const independent_pi::IndependentToolContext& context);

}  // namespace qm::office_tools
