// The case import up to the sealed inventory against hashing the same tree
// with `find DIR -type f -print0 | xargs -0 -P"$(nproc)" openssl dgst -sha256`,
// in one run, warm page cache, median of interleaved pairs (import, baseline,
// import, ...). The folder is generated from a seed: about 40% PDFs, 30%
// images, 20% Office files and 10% other files in nested folders, sizes
// spread around the mean so that the whole tree has the given size.
// Every import registers the folder anew in a fresh data folder (made before
// the clock starts), without an agent runtime, so it ends at the sealed
// inventory.
// The fair baseline adds the rows the import may not leave out: after the
// same walk and parallel hashing, the inventory's rows (the sealed items and
// the pre-link observations, as the warm-up import wrote them) inserted bare
// into the same tables of a fresh business database (indexes and triggers
// included, the business database's pragmas and the page cache the
// import's scan works with) in one durable transaction.
// Goal: at least 0.8 of the fair baseline.
// Usage: qm_case_import_ratio [files [megabytes [pairs [seed]]]]
//        (default 10000 files, 2048 MB, 5 pairs, seed 19)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "bare_sqlite.h"
#include "bench_support.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "workspace/case_import/case_import.h"
#include "foundation/core/ids.h"
#include "foundation/db/database.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using qm::bench::median;
using qm::bench::ms_since;
using qm::bench::die;
using qm::bench::make_temp_dir;

using Clock = std::chrono::steady_clock;

struct Kind {
    const char* ext;
    std::string head;
    double share;
};

void generate(const fs::path& root, int files, uint64_t total_bytes, uint32_t seed) {
    const std::vector<Kind> kinds = {
        {".pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n", 0.40},
        {".jpg", std::string("\xFF\xD8\xFF\xE1\x00\x16" "Exif\x00\x00MM\x00\x2A\x00\x00\x00\x08", 22), 0.20},
        {".png", std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16), 0.10},
        {".docx", std::string("PK\x03\x04\x14\x00\x00\x00", 8), 0.10},
        {".xlsx", std::string("PK\x03\x04\x14\x00\x00\x00", 8), 0.07},
        {".doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), 0.03},
        {".txt", "案件材料说明：本文件为生成的测试材料。\n", 0.05},
        {".zip", std::string("PK\x03\x04", 4), 0.05},
    };
    std::mt19937_64 rng(seed);
    std::lognormal_distribution<double> spread(0.0, 0.9);
    std::vector<double> weights;
    for (int i = 0; i < files; ++i) weights.push_back(spread(rng));
    double sum = 0;
    for (double w : weights) sum += w;
    const char* folders[] = {"一审", "二审", "证据/书证", "证据/照片", "执行", "往来函件", "合同", "庭审笔录"};
    std::string buffer;
    for (int i = 0; i < files; ++i) {
        double pick = std::uniform_real_distribution<double>(0, 1)(rng);
        const Kind* kind = &kinds.back();
        for (const auto& k : kinds) {
            if (pick < k.share) {
                kind = &k;
                break;
            }
            pick -= k.share;
        }
        const uint64_t size = std::max<uint64_t>(static_cast<uint64_t>(total_bytes * weights[i] / sum), 64);
        const fs::path dir = root / folders[i % 8] / ("第" + std::to_string(i / 400 + 1) + "组");
        fs::create_directories(dir);
        buffer.assign(kind->head);
        buffer.resize(size);
        for (size_t b = kind->head.size(); b + 8 <= buffer.size(); b += 8) {
            const uint64_t r = rng();
            std::memcpy(buffer.data() + b, &r, 8);
        }
        std::ofstream(dir / ("材料" + std::to_string(i) + kind->ext), std::ios::binary).write(buffer.data(), buffer.size());
    }
}

// `keep`, when given, keeps the data folder and names its database there.
double run_import(const fs::path& folder, fs::path* keep = nullptr) {
    const fs::path home = make_temp_dir("db");
    const auto paths = base::build_v5_paths(
        home / std::string(base::app_variant_data_folder_name(base::AppVariant::Stable)) / "data", base::AppVariant::Stable);
    auto opened = db::open_v5_pool(paths);
    if (!opened) die(opened.error().text());
    auto database = std::make_shared<db::V5Database>(std::move(*opened));
    const std::string space = core::new_uuid_v4(), principal = core::new_uuid_v4();
    {
        auto conn = database->acquire();
        if (!conn) die(conn.error().text());
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        if (!conn->get().exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space +
                                       "', 'personal', " + t + "); INSERT INTO execution_principals (id, "
                                       "data_space_id, kind, installation_id, created_at) VALUES ('" + principal +
                                       "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ")"))
            die("cannot seed the data space");
    }
    auto unavailable = std::make_shared<const case_import::AnalysisAuthority>(
        case_import::AnalysisAuthority::unavailable("pi_runtime_missing"));
    const auto start = Clock::now();
    auto r = case_import::register_case_import(database, {}, space, principal, {folder.string(), "civil_commercial"},
                                               std::nullopt, unavailable);
    const double ms = ms_since(start);
    if (!r) die(std::string(r.error().code()));
    if (r->scan_completeness != "complete") die("the inventory is " + r->scan_completeness);
    static bool reported = false;
    if (!reported) {
        std::printf("inventory: observed %lld, processable %lld, excluded %lld, unsupported %lld, failed %lld\n",
                    (long long)r->observed_count, (long long)r->processable_count, (long long)r->excluded_count,
                    (long long)r->unsupported_count, (long long)r->failed_count);
        reported = true;
    }
    std::error_code ec;
    if (keep) *keep = paths.database_path;
    else fs::remove_all(home, ec);
    return ms;
}

// One table's rows as SQLite values, and the INSERT that writes them back.
struct SavedRows {
    std::string insert;
    std::vector<std::vector<sqlite3_value*>> rows;
    ~SavedRows() {
        for (auto& row : rows)
            for (auto* v : row) sqlite3_value_free(v);
    }
};

void save_rows(bench::BareSqlite& from, const std::string& table, SavedRows& out) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(from.handle(), ("SELECT * FROM " + table + " ORDER BY rowid").c_str(), -1, &stmt, nullptr) !=
        SQLITE_OK)
        die("cannot read " + table);
    const int n = sqlite3_column_count(stmt);
    std::string names, marks;
    for (int i = 0; i < n; ++i) {
        names += std::string(i ? ", " : "") + sqlite3_column_name(stmt, i);
        marks += i ? ", ?" : "?";
    }
    out.insert = "INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")";
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<sqlite3_value*> row;
        for (int i = 0; i < n; ++i) row.push_back(sqlite3_value_dup(sqlite3_column_value(stmt, i)));
        out.rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    if (out.rows.empty()) die("the import left no rows in " + table);
}

// The inventory of the warm-up import: its sealed items and pre-link rows.
struct Inventory {
    fs::path database;
    SavedRows items, prelink;
};

// A fresh business database holding the rows the inventory's rows point
// at (data space, principal, case, material root, the scan), made before
// any clock starts.
fs::path fresh_database_with_parents(const Inventory& inv) {
    const fs::path home = make_temp_dir("bare");
    const auto paths = base::build_v5_paths(
        home / std::string(base::app_variant_data_folder_name(base::AppVariant::Stable)) / "data", base::AppVariant::Stable);
    {
        auto opened = db::open_v5_pool(paths);
        if (!opened) die(opened.error().text());
    }
    bench::BareSqlite sql(paths.database_path.string());
    sql.exec("ATTACH DATABASE '" + inv.database.string() + "' AS src");
    sql.exec("BEGIN IMMEDIATE");
    for (const char* table : {"data_spaces", "execution_principals", "case_files", "material_roots",
                              "material_inventory_scans"})
        sql.exec(std::string("INSERT INTO main.") + table + " SELECT * FROM src." + table);
    sql.exec("COMMIT");
    sql.exec("DETACH DATABASE src");
    return paths.database_path;
}

void write_rows(bench::BareSqlite& sql, const SavedRows& saved) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(sql.handle(), saved.insert.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        die(std::string("cannot prepare: ") + sqlite3_errmsg(sql.handle()));
    for (const auto& row : saved.rows) {
        for (std::size_t i = 0; i < row.size(); ++i) sqlite3_bind_value(stmt, static_cast<int>(i + 1), row[i]);
        if (sqlite3_step(stmt) != SQLITE_DONE) die(std::string("bare insert: ") + sqlite3_errmsg(sql.handle()));
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
}

double run_baseline(const fs::path& folder) {
    const std::string cmd = "find '" + folder.string() +
                            "' -type f -print0 | xargs -0 -P\"$(nproc)\" openssl dgst -sha256 > /dev/null";
    const auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) die("the baseline failed");
    return ms_since(start);
}

// The walk and hashing, then the inventory's rows written bare in one
// durable transaction; returns the time of each.
std::pair<double, double> run_fair_baseline(const fs::path& folder, const Inventory& inv) {
    const fs::path database = fresh_database_with_parents(inv);
    bench::BareSqlite sql(database.string());
    // The page cache the import's scan transaction works with, so that the
    // bare writer does not spill pages the import keeps.
    sql.exec("PRAGMA cache_size = -262144");
    const double hash_ms = run_baseline(folder);
    const auto start = Clock::now();
    sql.exec("BEGIN IMMEDIATE");
    write_rows(sql, inv.items);
    write_rows(sql, inv.prelink);
    sql.exec("COMMIT");
    const double write_ms = ms_since(start);
    std::error_code ec;
    fs::remove_all(database.parent_path().parent_path().parent_path().parent_path(), ec);
    return {hash_ms, write_ms};
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const uint64_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2048;
    const int pairs = argc > 3 ? std::atoi(argv[3]) : 5;
    const uint32_t seed = argc > 4 ? static_cast<uint32_t>(std::atoi(argv[4])) : 19;
    const fs::path tree = qm::bench::make_temp_dir("tree") / "案件材料";
    std::printf("generating %d files, %llu MB, seed %u ...\n", files, (unsigned long long)megabytes, seed);
    qm::generate(tree, files, megabytes * 1024 * 1024, seed);
    // Warm the page cache with both readers once.
    qm::run_baseline(tree);
    qm::Inventory inventory;
    qm::run_import(tree, &inventory.database);
    {
        qm::bench::BareSqlite from(inventory.database.string());
        qm::save_rows(from, "material_inventory_items", inventory.items);
        qm::save_rows(from, "prelink_material_observations", inventory.prelink);
    }
    std::printf("inventory rows written by the fair baseline: %zu items, %zu pre-link observations\n",
                inventory.items.rows.size(), inventory.prelink.rows.size());
    std::vector<double> imports, baselines, fairs;
    for (int i = 0; i < pairs; ++i) {
        imports.push_back(qm::run_import(tree));
        baselines.push_back(qm::run_baseline(tree));
        const auto [hash_ms, write_ms] = qm::run_fair_baseline(tree, inventory);
        fairs.push_back(hash_ms + write_ms);
        std::printf("pair %d: import %.0f ms, baseline %.0f ms, fair baseline %.0f ms (hashing %.0f, rows %.0f)\n",
                    i + 1, imports.back(), baselines.back(), fairs.back(), hash_ms, write_ms);
    }
    const double import_ms = qm::median(imports), baseline_ms = qm::median(baselines), fair_ms = qm::median(fairs);
    std::printf("median import %.0f ms, median baseline %.0f ms, speed ratio (baseline time / import time) %.2f\n",
                import_ms, baseline_ms, baseline_ms / import_ms);
    std::printf("fair: median walk, hashing and the inventory rows written bare %.0f ms, speed ratio (its time / "
                "import time) %.2f (goal >= 0.80)\n",
                fair_ms, fair_ms / import_ms);
    std::error_code ec;
    fs::remove_all(tree.parent_path(), ec);
    fs::remove_all(inventory.database.parent_path().parent_path().parent_path().parent_path(), ec);
    return 0;
}
