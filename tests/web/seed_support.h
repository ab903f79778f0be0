// What the page tests' fixture programs share: the data home's business
// database, opened beside the program that made it, with its host scope.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/base/paths.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"

namespace qm::seed {

// Ends the fixture program with `message`, named after the program.
[[noreturn]] inline void die(const char* program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    std::exit(1);
}

struct SeedHome {
    base::V5Paths paths;
    db::V5Database database;
    std::string space, principal;
};

// The data home under `root`, or the program ends with the reason.
inline SeedHome open_seed_home(const char* program, const std::filesystem::path& root) {
    auto paths = base::build_v5_paths(root, base::AppVariant::Stable);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(paths.database_path, ec))
        die(program, "no database at " + paths.database_path.string());
    auto database = db::open_business_pool(db::business_connect_options(paths.database_path));
    if (!database) die(program, "cannot open the database: " + database.error().text());
    auto space = db::resolve_host_data_space(database->pool());
    if (!space) die(program, space.error());
    auto principal = db::resolve_host_principal(database->pool(), *space);
    if (!principal) die(program, principal.error());
    return SeedHome{std::move(paths), std::move(*database), std::move(*space), std::move(*principal)};
}

}  // namespace qm::seed
