#include "base/diagnostic_log.h"

#include <cstdio>
#include <string>

namespace qm::base {

// Placeholder until the log writer lands: echo to standard error.
void append_diagnostic_log_line(std::string message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}

}  // namespace qm::base
