// Stores the old single-Base connection of the bankruptcy workbench, as
// earlier versions of the program kept it (nothing writes one any more).
//
//   seed_bankruptcy_legacy <data root> <connection json>
#include <string>

#include "foundation/core/time.h"
#include "seed_support.h"

using namespace qm;

int main(int argc, char** argv) {
    if (argc != 3) seed::die("seed_bankruptcy_legacy", "usage: seed_bankruptcy_legacy <data root> <connection json>");
    auto home = seed::open_seed_home("seed_bankruptcy_legacy", argv[1]);
    auto conn = home.database.acquire();
    if (!conn) seed::die("seed_bankruptcy_legacy", conn.error().text());
    auto done = conn->get().execute(
        "INSERT INTO bankruptcy_connections (installation_id, config_json, updated_at) "
        "SELECT installation_id, ?1, ?2 FROM execution_principals WHERE id = ?3",
        std::string(argv[2]), core::now_rfc3339(), home.principal);
    if (!done || *done != 1) seed::die("seed_bankruptcy_legacy", done ? "no local principal" : done.error().text());
    return 0;
}
