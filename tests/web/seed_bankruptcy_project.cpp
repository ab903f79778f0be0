// Links a case to a live project of the local bankruptcy workbench, as that
// workbench records one (nothing of the program makes such a project from
// the pages yet).
//
//   seed_bankruptcy_project <data root> <case id>
#include <string>

#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "seed_support.h"

using namespace qm;

int main(int argc, char** argv) {
    if (argc != 3) seed::die("seed_bankruptcy_project", "usage: seed_bankruptcy_project <data root> <case id>");
    auto home = seed::open_seed_home("seed_bankruptcy_project", argv[1]);
    auto conn = home.database.acquire();
    if (!conn) seed::die("seed_bankruptcy_project", conn.error().text());
    const std::string now = core::now_rfc3339();
    auto done = conn->get().execute(
        "INSERT INTO bankruptcy_local_projects (id, installation_id, name, case_id, created_at, updated_at) "
        "SELECT ?1, installation_id, '破产重整项目', ?2, ?3, ?3 FROM execution_principals WHERE id = ?4",
        core::new_uuid_v4(), std::string(argv[2]), now, home.principal);
    if (!done || *done != 1) seed::die("seed_bankruptcy_project", done ? "no local principal" : done.error().text());
    return 0;
}
