// Points between the steps of an import where a crash test stops the
// process. Compiled in only where QM_CASE_IMPORT_TEST_SEAMS is defined (the
// crash test's own build of this module); elsewhere they are nothing.
#pragma once

#ifdef QM_CASE_IMPORT_TEST_SEAMS
#include <string_view>

namespace qm::case_import::seams {
// Kills the process with SIGKILL when QM_CASE_IMPORT_KILL_AT names `point`.
void reach(std::string_view point);
}  // namespace qm::case_import::seams

#define QM_IMPORT_SEAM(point) ::qm::case_import::seams::reach(point)
#else
#define QM_IMPORT_SEAM(point) ((void)0)
#endif
