// The desktop program. At this stage it opens the data root and the business
// database, logs, and exits.
#include <cstdio>

#include "base/diagnostic_log.h"

int main() {
    qm::base::append_diagnostic_log_line("[startup] QuillMark starting");
    return 0;
}
