// Registers a local bankruptcy project's own Feishu Base for an account, as
// the Base's generation leaves it once ready.
//
//   seed_bankruptcy_project_base <data root> <project id> <account fingerprint> <base link>
#include <string>

#include "foundation/core/time.h"
#include "seed_support.h"

using namespace qm;

int main(int argc, char** argv) {
    if (argc != 5)
        seed::die("seed_bankruptcy_project_base",
                  "usage: seed_bankruptcy_project_base <data root> <project id> <account fingerprint> <base link>");
    const std::string link = argv[4];
    const auto at = link.rfind("/base/");
    if (at == std::string::npos) seed::die("seed_bankruptcy_project_base", "the link names no Base");
    auto home = seed::open_seed_home("seed_bankruptcy_project_base", argv[1]);
    auto conn = home.database.acquire();
    if (!conn) seed::die("seed_bankruptcy_project_base", conn.error().text());
    const std::string now = core::now_rfc3339();
    auto done = conn->get().execute(
        "INSERT INTO bankruptcy_project_bases (installation_id, project_id, account_fingerprint, base_token, base_url, "
        "stage, created_at, updated_at) SELECT installation_id, ?1, ?2, ?3, ?4, 'ready', ?5, ?5 FROM "
        "execution_principals WHERE id = ?6",
        std::string(argv[2]), std::string(argv[3]), link.substr(at + 6), link, now, home.principal);
    if (!done || *done != 1) seed::die("seed_bankruptcy_project_base", done ? "no local principal" : done.error().text());
    return 0;
}
