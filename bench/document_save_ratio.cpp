// A 1 MiB save of a workbench document through the governed save (request
// checks, hash, replay look-ups, workspace fence and scope re-check, the
// version, its audit event, the success ledger, the supersede query)
// against the bare minimum of the same change: one "BEGIN IMMEDIATE"
// transaction with the version INSERT and the document UPDATE, on a second
// document of the same workspace. Every round saves a new body on both; the
// figures are medians of interleaved rounds after one warm-up round each.
// The whole road the editor's command takes (the save, the pages' notice
// and the writing-style trigger) is shown beside them, on a third document,
// so that the governed and the bare document hold the same bodies and every
// round makes the same change on both.
// The two sides alternate which goes first, and each timed save starts on
// an emptied WAL (an untimed checkpoint before it). A 1 MiB save writes about half of SQLite's automatic checkpoint
// threshold, so otherwise every second commit copies the WAL into the
// database, and with three saves a round that copy fell on the same side in
// most rounds: the medians compared a checkpoint with none.
// Goal: the save at most 1.5× the baseline.
// Usage: qm_document_save_ratio [rounds [kibibytes]]   (default 25, 1024)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_home.h"
#include "bench_support.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/saves.h"
#include "workspace/workbench/workspaces.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::make_temp_dir;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

const std::string kT = "2026-01-01T00:00:00+00:00";

struct Seeded : bench::BenchHome {
    std::string space, principal, workspace, governed, bare, editor;
    int64_t governed_revision = 1, bare_revision = 1, bare_version = 0, editor_revision = 1;
};

Seeded seed() {
    Seeded s;
    bench::open_bench_home(s);
    s.space = core::new_uuid_v4();
    s.principal = core::new_uuid_v4();
    {
        auto conn = s.database->acquire();
        if (!conn || !conn->get().exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + s.space +
                                       "', 'personal', '" + kT + "'); INSERT INTO execution_principals (id, "
                                       "data_space_id, kind, installation_id, created_at) VALUES ('" + s.principal +
                                       "', '" + s.space + "', 'local_user', '" + core::new_uuid_v4() + "', '" + kT + "')"))
            die("cannot seed the data space");
    }
    auto txn = db::begin_immediate_transaction(s.database->pool());
    if (!txn) die(txn.error().text());
    auto ws = workbench::create_workbench_workspace(txn->conn(), "工作台", s.space, s.principal,
                                                    workbench::WorkspaceScope::standalone());
    if (!ws) die(ws.error().text());
    s.workspace = ws->id;
    for (std::string* id : {&s.governed, &s.bare, &s.editor}) {
        auto d = workbench::create_workbench_document(txn->conn(), {s.space, s.workspace, "起诉状", s.principal});
        if (!d) die(d.error().text());
        *id = d->id;
    }
    if (!txn->commit()) die("cannot commit the seed");
    return s;
}

// A body of about `bytes`, different in every round.
std::string body_of(int round, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 128);
    char line[128];
    for (int n = 0; out.size() < bytes; ++n) {
        const int len = std::snprintf(line, sizeof line, "第%d稿第%d段：原告诉称，被告借款十万元至今未还。\n", round, n);
        out.append(line, static_cast<std::size_t>(len));
    }
    out.resize(bytes);
    return out;
}

void empty_wal(Seeded& s) {
    auto conn = s.database->acquire();
    if (!conn || !conn->get().exec("PRAGMA wal_checkpoint(TRUNCATE)")) die("cannot checkpoint the WAL");
}

double governed_once(Seeded& s, const std::string& body, int round) {
    const std::string request = "bench-" + std::to_string(round);
    workbench::DocumentSaveRequest r{s.space, s.workspace, s.governed, request, body, 1, s.governed_revision};
    const auto t = Clock::now();
    auto outcome = workbench::commit_workbench_document_save(s.database->pool(), r);
    const double ms = ms_since(t);
    if (!outcome || outcome->kind != workbench::SaveWorkbenchDocumentVersionOutcome::Kind::Saved)
        die("the governed save did not save: " + (outcome ? std::string("refused") : outcome.error()));
    s.governed_revision = outcome->revision;
    return ms;
}

double editor_road_once(Seeded& s, const std::string& body, int round) {
    const std::string request = "bench-editor-" + std::to_string(round);
    workbench::DocumentSaveRequest r{s.space, s.workspace, s.editor, request, body, 1, s.editor_revision};
    const auto t = Clock::now();
    auto outcome = workbench::save_artifact_document_version(s.database->pool(), nullptr, r);
    const double ms = ms_since(t);
    if (!outcome || outcome->kind != workbench::SaveWorkbenchDocumentVersionOutcome::Kind::Saved)
        die("the editor's save did not save");
    s.editor_revision = outcome->revision;
    return ms;
}

double bare_once(Seeded& s, const std::string& body) {
    const auto t = Clock::now();
    auto txn = db::begin_immediate_transaction(s.database->pool());
    if (!txn) die(txn.error().text());
    const int64_t version = s.bare_version + 1;
    const std::string now = core::now_rfc3339();
    if (!txn->conn().execute("INSERT INTO workbench_document_versions (document_id, version, body, author_principal_id, "
                             "source_run_id, source_session_id, created_at) VALUES (?, ?, ?, ?, NULL, NULL, ?)",
                             s.bare, version, body, s.principal, now))
        die("bare insert failed");
    auto changed = txn->conn().execute("UPDATE workbench_documents SET current_body = ?, current_version = ?, revision = "
                                       "revision + 1, updated_at = ? WHERE id = ? AND revision = ?",
                                       body, version, now, s.bare, s.bare_revision);
    if (!changed || *changed != 1) die("bare update failed");
    if (!txn->commit()) die("bare commit failed");
    const double ms = ms_since(t);
    s.bare_version = version;
    ++s.bare_revision;
    return ms;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 25;
    const std::size_t kib = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 1024;
    auto seeded = qm::seed();
    std::vector<double> governed, bare, editor;
    for (int i = 0; i <= rounds; ++i) {
        const std::string body = qm::body_of(i, kib << 10);
        // The side that follows the editor's road finds the heap that road
        // left (its reads of whole bodies) and pays more for its first
        // large record; the sides take turns at it.
        double g = 0, b = 0;
        for (int side = 0; side < 2; ++side) {
            qm::empty_wal(seeded);
            if ((side == 0) == (i % 2 == 0))
                g = qm::governed_once(seeded, body, i);
            else
                b = qm::bare_once(seeded, body);
        }
        qm::empty_wal(seeded);
        const double e = qm::editor_road_once(seeded, body + "。", i);
        if (i == 0) continue;  // warm-up
        governed.push_back(g);
        bare.push_back(b);
        editor.push_back(e);
    }
    const double g = qm::bench::median(governed), b = qm::bench::median(bare), e = qm::bench::median(editor);
    std::printf("governed save of %zu KiB: %.2f ms (median of %d)\n", kib, g, rounds);
    std::printf("bare INSERT+UPDATE in one immediate transaction: %.2f ms (median of %d)\n", b, rounds);
    std::printf("ratio %.2f (goal <= 1.5)\n", g / b);
    std::printf("the editor's whole road (save, notice, style trigger): %.2f ms, %.2f x the bare change\n", e, e / b);
    std::error_code ec;
    seeded.database.reset();
    fs::remove_all(seeded.home, ec);
    return 0;
}
