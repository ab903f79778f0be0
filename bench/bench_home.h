// A home of its own for a benchmark that works on the business database: a
// new folder under the temporary folder with the stable variant's data
// folder in it, and the database opened there as the program opens it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "base/paths.h"
#include "base/variant.h"
#include "bench_support.h"
#include "db/database.h"

namespace qm::bench {

struct BenchHome {
    std::filesystem::path home;
    base::V5Paths paths;
    std::shared_ptr<db::V5Database> database;
};

// Fills `h` (a benchmark's seeded state derives from it); `tag` names the
// temporary folder.
inline void open_bench_home(BenchHome& h, const char* tag = "home") {
    h.home = make_temp_dir(tag);
    h.paths = base::build_v5_paths(
        h.home / std::string(base::app_variant_data_folder_name(base::AppVariant::Stable)) / "data",
        base::AppVariant::Stable);
    auto opened = db::open_v5_pool(h.paths);
    if (!opened) die(opened.error().text());
    h.database = std::make_shared<db::V5Database>(std::move(*opened));
}

}  // namespace qm::bench
