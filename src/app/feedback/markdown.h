// The Markdown feedback report: one self-contained document rendered from a
// sanitised copy of the diagnostic bundle and the user's description, the
// text every copy of a report is made from (the uploaded row, the local
// copy, a follow-up's diagnostic file, the save-as-Markdown file).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/core/time.h"
#include "app/diagnostics/diagnostic_info.h"
#include "app/diagnostics/report_identifiers.h"

namespace qm::feedback {

std::string render_feedback_markdown(const diagnostics::DiagnosticInfo& info, std::string_view description,
                                     const core::Clock& clock = core::system_clock_instance());

// The text itself when it has at most `limit` characters; else its first
// (limit - note length) characters and the note.
std::string truncate_with_note(std::string_view text, std::size_t limit, std::string_view note);

using diagnostics::safe_identifier_or_reference;

}  // namespace qm::feedback
