// A home of its own for a benchmark that works on the business database: a
// new folder under the temporary folder with the stable variant's data
// folder in it, and the database opened there as the program opens it; and
// a bulk load into it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "bench_support.h"
#include "foundation/db/database.h"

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

inline void run_sql(db::Connection& c, const std::string& sql) {
    if (auto r = c.exec(sql); !r) die(r.error().text() + " in: " + sql.substr(0, 160));
}

// A bulk load with the tables' guards set aside (their checks are not what
// is measured): `load` runs in one transaction on `c` with every trigger
// dropped and the foreign keys off; both are put back after it.
inline void load_without_guards(db::Connection& c, const std::function<void()>& load) {
    std::vector<std::string> names, triggers;
    {
        auto st = c.prepare_uncached("SELECT name, sql FROM sqlite_master WHERE type = 'trigger'");
        if (!st) die(st.error().text());
        while (st->step().value_or(false)) {
            names.push_back(st->column_text(0));
            triggers.push_back(st->column_text(1));
        }
    }
    for (const auto& n : names) run_sql(c, "DROP TRIGGER " + n);
    run_sql(c, "PRAGMA foreign_keys = OFF");
    run_sql(c, "BEGIN IMMEDIATE");
    load();
    run_sql(c, "COMMIT");
    run_sql(c, "PRAGMA foreign_keys = ON");
    for (const auto& sql : triggers) run_sql(c, sql);
}

}  // namespace qm::bench
