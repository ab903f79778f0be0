// 重新分析 and 继续分析 of a case: the rescan before the click takes effect,
// then the decision whether an active analysis job stands for the request,
// the import's first analysis job is still owed, or a new job is queued; and
// the resume of a stopped job, which restarts as a re-analysis when the AI
// configuration frozen for the job no longer matches the current one. The
// functions are declared in case_import.h, where other modules reach them;
// here only the commands.
#pragma once

#include "workspace/case_import/case_import.h"

namespace qm::case_import {

void register_reanalysis_commands(commands::CommandTable& table);

}  // namespace qm::case_import
