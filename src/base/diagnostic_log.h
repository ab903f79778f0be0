// The one diagnostic log: logs/quillmark.log under the data root.
#pragma once

#include <string>

namespace qm::base {

// The shared log call: redacts, timestamps and writes one line.
void append_diagnostic_log_line(std::string message);

}  // namespace qm::base
