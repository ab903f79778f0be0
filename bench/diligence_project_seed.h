// A benchmark's due-diligence project: a home of its own with the host's
// identity and the project created as the program creates it, its
// materials folder "dataroom" in the home.
#pragma once

#include <filesystem>
#include <string>

#include "bench_home.h"
#include "bench_support.h"
#include "foundation/core/ids.h"
#include "foundation/db/host_scope.h"
#include "foundation/db/local_identity.h"
#include "workspace/diligence_projects/diligence_projects.h"

namespace qm::bench {

struct DiligenceBenchProject : BenchHome {
    std::string space, principal, project, workspace;
};

// Fills `s`; `tag` names the temporary folder.
inline void open_diligence_bench_project(DiligenceBenchProject& s, const char* tag) {
    open_bench_home(s, tag);
    if (!db::ensure_local_identity(s.database->pool(), core::new_uuid_v4())) die("no local identity");
    s.space = db::resolve_host_data_space(s.database->pool()).value();
    s.principal = db::resolve_host_principal(s.database->pool(), s.space).value();
    const std::filesystem::path folder = s.home / "dataroom";
    std::filesystem::create_directories(folder);
    auto view = diligence_projects::create_diligence_project(*s.database, s.space, s.principal,
                                                             {"甲公司", folder.string(), "股权收购", {}});
    if (!view) die(std::string("creation failed: ") + std::string(diligence_projects::diligence_error_code(view.error())));
    s.project = view->project_id;
    s.workspace = view->workspace_id;
}

}  // namespace qm::bench
