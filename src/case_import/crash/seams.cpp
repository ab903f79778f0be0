/*
 * Compares the reached point with an environment variable read afresh each time; on an exact match
 * SIGKILL ends the process, so no destructor or exit handler runs.
 */
#include <signal.h>

#include <cstdlib>

#include "case_import/import_seams.h"

namespace qm::case_import::seams {

void reach(std::string_view point) {
    const char* at = std::getenv("QM_CASE_IMPORT_KILL_AT");
    if (at && point == at) ::raise(SIGKILL);
}

}  // namespace qm::case_import::seams
