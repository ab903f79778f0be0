// Points between the steps of an import where a crash test stops the
// process, or holds one step while another thread takes the next. Compiled
// in only where QM_CASE_IMPORT_TEST_SEAMS is defined (the crash test's own
// build of this module); elsewhere they are nothing.
#pragma once

#ifdef QM_CASE_IMPORT_TEST_SEAMS
#include <functional>
#include <string_view>

namespace qm::case_import::seams {
// Kills the process with SIGKILL when QM_CASE_IMPORT_KILL_AT names `point`;
// otherwise calls the hook, if one is set, on the reaching thread.
void reach(std::string_view point);
// Sets (or, with an empty function, clears) the hook.
void set_hook(std::function<void(std::string_view)> hook);
}  // namespace qm::case_import::seams

#define QM_IMPORT_SEAM(point) ::qm::case_import::seams::reach(point)
#else
#define QM_IMPORT_SEAM(point) ((void)0)
#endif
