// Starts the diligence agent session of a project in a data home of its own
// and kills itself with SIGKILL once the session row is written, before its
// binding and the commit.
//
//   diligence_start_probe <data home> <project id>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "foundation/base/paths.h"
#include "foundation/db/database.h"
#include "desks/diligence_agent/access.h"
#include "casework/independent_pi/runtime.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ::setenv("XDG_DATA_HOME", argv[1], 1);
    const auto root = std::filesystem::path(argv[1]) /
                      std::string(qm::base::app_variant_data_folder_name(qm::base::AppVariant::Stable)) / "data";
    const auto paths = qm::base::build_v5_paths(root, qm::base::AppVariant::Stable);
    auto database = qm::db::open_v5_pool(paths);
    if (!database) {
        std::fprintf(stderr, "%s\n", database.error().text().c_str());
        return 1;
    }
    qm::diligence_agent::set_session_created_hook_for_tests([] { ::kill(::getpid(), SIGKILL); });
    qm::independent_pi::IndependentPiRuntime runtime;
    auto started = qm::diligence_agent::start_diligence_session(*database, "inst", runtime, argv[2]);
    std::fprintf(stderr, "the start was not stopped after the session row: %s\n",
                 started ? "started" : started.error().message.c_str());
    return 1;
}
