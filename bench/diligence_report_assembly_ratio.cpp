// Assembling a due-diligence report of 84 written sections (one fact draft
// of about 20 KB on every writable node of the built-in template) through
// `assemble_diligence_report`, against a bare program doing the least the
// same work needs on its own SQLite connection to the same file: reading
// the 84 bodies in section order, joining them, and inserting one version
// row into a table of its own. The project is created as the program
// creates it; its drafts are put in with the tables' guards set aside for
// the load. One run of each side, the bare one first.
// Goal: at most 2x.
// Usage: qm_diligence_report_assembly_ratio
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bare_sqlite.h"
#include "bench_support.h"
#include "diligence_project_seed.h"
#include "desks/diligence_agent/report.h"
#include "desks/diligence_agent/report_assembly.h"
#include "workspace/workbench/documents.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBodyBytes = 20 * 1024;

using bench::run_sql;

struct Seeded : bench::DiligenceBenchProject {
    std::size_t sections = 0;
};

// About 20 KB of Chinese text with a table row now and then.
std::string body_of(std::size_t n) {
    std::string body;
    while (body.size() < kBodyBytes)
        body += "第" + std::to_string(n) + "节：目标公司于 2019 年设立，注册资本 1000 万元，股东两名。| 项目 | 内容 |\n";
    return body;
}

Seeded seed() {
    Seeded s;
    bench::open_diligence_bench_project(s, "diligence-report");
    auto tpl = diligence_agent::builtin_report_template();
    if (!tpl) die("no built-in template");
    const auto nodes = diligence_agent::writable_report_nodes(*tpl);
    s.sections = nodes.size();

    std::vector<std::string> documents;
    {
        auto txn = db::begin_immediate_transaction(s.database->pool());
        if (!txn) die(txn.error().text());
        for (const auto* node : nodes) {
            auto d = workbench::create_workbench_document(
                txn->conn(), {s.space, s.workspace, node->title + " · 事实稿", s.principal});
            if (!d) die(d.error().text());
            documents.push_back(d->id);
        }
        if (!txn->commit()) die("commit failed");
    }
    auto conn = s.database->acquire();
    if (!conn) die(conn.error().text());
    auto& c = conn->get();
    bench::load_without_guards(c, [&] {
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            auto st = c.prepare_uncached("UPDATE workbench_documents SET current_body = ?1 WHERE id = ?2");
            if (!st || !st->bind(1, body_of(i)) || !st->bind(2, documents[i]) || !st->step()) die("body load failed");
            run_sql(c, "INSERT INTO diligence_section_draft (case_id, data_space_id, node_key, kind, template_key, "
                       "template_version, document_id, document_revision, title, created_at, updated_at) VALUES ('" +
                           s.project + "', '" + s.space + "', '" + nodes[i]->key + "', 'fact', '" + tpl->template_key +
                           "', 1, '" + documents[i] + "', 1, '稿', " + t + ", " + t + ")");
        }
    });
    run_sql(c, "CREATE TABLE bare_report_versions (id INTEGER PRIMARY KEY, document_id TEXT NOT NULL, body TEXT NOT NULL)");
    run_sql(c, "PRAGMA wal_checkpoint(TRUNCATE)");
    return s;
}

double bare_once(const Seeded& s, std::size_t& bytes) {
    sqlite3* db = bench::open_bare_connection(s.paths.database_path.string(), SQLITE_OPEN_READWRITE);
    const auto t = Clock::now();
    sqlite3_stmt* read = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT document.current_body FROM diligence_section_draft draft JOIN workbench_documents "
                           "document ON document.id = draft.document_id WHERE draft.data_space_id = ?1 AND "
                           "draft.case_id = ?2 ORDER BY draft.node_key",
                           -1, &read, nullptr) != SQLITE_OK)
        die(sqlite3_errmsg(db));
    sqlite3_bind_text(read, 1, s.space.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(read, 2, s.project.c_str(), -1, SQLITE_STATIC);
    std::string report;
    while (sqlite3_step(read) == SQLITE_ROW) {
        report.append(reinterpret_cast<const char*>(sqlite3_column_text(read, 0)),
                      static_cast<std::size_t>(sqlite3_column_bytes(read, 0)));
        report += "\n\n";
    }
    sqlite3_finalize(read);
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO bare_report_versions (document_id, body) VALUES (?1, ?2)", -1, &insert,
                           nullptr) != SQLITE_OK)
        die(sqlite3_errmsg(db));
    sqlite3_bind_text(insert, 1, s.project.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, report.c_str(), static_cast<int>(report.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_finalize(insert);
    const double ms = ms_since(t);
    sqlite3_close(db);
    bytes = report.size();
    return ms;
}

double ours_once(const Seeded& s) {
    const auto t = Clock::now();
    auto assembled = diligence_agent::assemble_diligence_report(*s.database, nullptr, s.space, s.project);
    const double ms = ms_since(t);
    if (!assembled) die("the assembly failed: " + assembled.error());
    if (assembled->value("missingFactCount", -1) != 0) die("sections left missing: " + assembled->dump());
    return ms;
}

}  // namespace
}  // namespace qm

int main() {
    auto seeded = qm::seed();
    std::size_t bytes = 0;
    const double bare = qm::bare_once(seeded, bytes);
    const double ours = qm::ours_once(seeded);
    std::printf("sections %zu, joined bytes %zu\nbare %.2f ms, ours %.2f ms, ratio %.2fx (goal <= 2x)\n",
                seeded.sections, bytes, bare, ours, ours / bare);
    std::error_code ec;
    fs::remove_all(seeded.home, ec);
    return 0;
}
