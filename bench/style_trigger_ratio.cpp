// A document save with the writing-style trigger evaluation that follows it
// (the editor's road: the governed save, then the evidence count over the
// data space's 2,000 saved documents, the profile's progress and the queue
// decision) against the bare minimum of the same change: the version INSERT
// and the document UPDATE of the same body in one "BEGIN IMMEDIATE"
// transaction, on a second document in a data space of its own. The sides
// alternate which goes first, each on an emptied WAL; the figures are
// medians of the rounds after one warm-up round.
// Goal: the save with the trigger at most 1.3× the baseline.
// Usage: qm_style_trigger_ratio [rounds [kibibytes [documents]]]   (default 25, 256, 2000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "workspace/assistant_style_profile/learning_trigger.h"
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
using bench::ms_since;
using Clock = std::chrono::steady_clock;

const std::string kT = "2026-01-01T00:00:00+00:00";

struct Seeded : bench::BenchHome {
    std::string space, principal, workspace, saved, bare, bare_principal;
    int64_t saved_revision = 1, bare_revision = 1, bare_version = 0;
};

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

Seeded seed(int documents) {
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
    {
        auto d = workbench::create_workbench_document(txn->conn(), {s.space, s.workspace, "起诉状", s.principal});
        if (!d) die(d.error().text());
        s.saved = d->id;
    }
    // The bare side writes in a data space of its own, so that its versions
    // are not among the other side's writing-style evidence.
    {
        const std::string space = core::new_uuid_v4(), principal = core::new_uuid_v4();
        if (!txn->conn().exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', '" +
                              kT + "'); INSERT INTO execution_principals (id, data_space_id, kind, installation_id, "
                              "created_at) VALUES ('" + principal + "', '" + space + "', 'local_user', '" +
                              core::new_uuid_v4() + "', '" + kT + "')"))
            die("cannot seed the bare data space");
        auto bare_ws = workbench::create_workbench_workspace(txn->conn(), "工作台", space, principal,
                                                             workbench::WorkspaceScope::standalone());
        if (!bare_ws) die(bare_ws.error().text());
        auto d = workbench::create_workbench_document(txn->conn(), {space, bare_ws->id, "起诉状", principal});
        if (!d) die(d.error().text());
        s.bare = d->id;
        s.bare_principal = principal;
    }
    // The lawyer's earlier work: documents with one saved version each.
    for (int i = 0; i < documents; ++i) {
        auto d = workbench::create_workbench_document(txn->conn(), {s.space, s.workspace, "旧文稿", s.principal});
        if (!d) die(d.error().text());
        const std::string body = body_of(-i, 2048);
        if (!txn->conn().execute("INSERT INTO workbench_document_versions (document_id, version, body, "
                                 "author_principal_id, created_at) VALUES (?, 1, ?, ?, ?)",
                                 d->id, body, s.principal, kT))
            die("cannot seed a version");
        if (!txn->conn().execute("UPDATE workbench_documents SET current_version = 1, current_body = ?, revision = "
                                 "revision + 1 WHERE id = ?",
                                 body, d->id))
            die("cannot seed a document");
    }
    if (!txn->commit()) die("cannot commit the seed");
    return s;
}

void empty_wal(Seeded& s) {
    auto conn = s.database->acquire();
    if (!conn || !conn->get().exec("PRAGMA wal_checkpoint(TRUNCATE)")) die("cannot checkpoint the WAL");
}

double saved_once(Seeded& s, const std::string& body, int round) {
    const std::string request = "bench-" + std::to_string(round);
    workbench::DocumentSaveRequest r{s.space, s.workspace, s.saved, request, body, 1, s.saved_revision};
    const auto t = Clock::now();
    auto outcome = workbench::save_artifact_document_version(s.database->pool(), nullptr, r);
    const double ms = ms_since(t);
    if (!outcome || outcome->kind != workbench::SaveWorkbenchDocumentVersionOutcome::Kind::Saved)
        die("the save did not save");
    s.saved_revision = outcome->revision;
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
                             s.bare, version, body, s.bare_principal, now))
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
    const std::size_t kib = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 256;
    const int documents = argc > 3 ? std::max(0, std::atoi(argv[3])) : 2000;
    auto seeded = qm::seed(documents);
    // The profile exists and has learned once, as it has for a lawyer who
    // has worked with the program for a while.
    if (!qm::assistant_style_profile::trigger_style_learning(seeded.database->pool(), seeded.space,
                                                             qm::assistant_style_profile::StyleLearningTrigger::saved_documents))
        qm::bench::die("the first evaluation failed");
    {
        auto conn = seeded.database->acquire();
        if (!conn || !conn->get().execute("UPDATE assistant_style_profiles SET last_learned_at = ?1, "
                                          "last_document_checkpoint = ?2 WHERE data_space_id = ?3",
                                          qm::kT, static_cast<int64_t>(documents + 2), seeded.space))
            qm::bench::die("cannot mark the profile learned");
    }
    std::vector<double> saved, bare;
    for (int i = 0; i <= rounds; ++i) {
        const std::string body = qm::body_of(i, kib << 10);
        double g = 0, b = 0;
        for (int side = 0; side < 2; ++side) {
            qm::empty_wal(seeded);
            if ((side == 0) == (i % 2 == 0))
                g = qm::saved_once(seeded, body, i);
            else
                b = qm::bare_once(seeded, body);
        }
        if (i == 0) continue;  // warm-up
        saved.push_back(g);
        bare.push_back(b);
    }
    // The evaluation alone, once more on the same evidence, to show its share.
    const auto t = std::chrono::steady_clock::now();
    (void)qm::assistant_style_profile::trigger_style_learning(seeded.database->pool(), seeded.space,
                                                              qm::assistant_style_profile::StyleLearningTrigger::saved_documents);
    const double alone = qm::bench::ms_since(t);
    const double g = qm::bench::median(saved), b = qm::bench::median(bare);
    std::printf("save with the style trigger among %d documents, %zu KiB: %.2f ms (median of %d)\n", documents, kib, g,
                rounds);
    std::printf("bare version INSERT+UPDATE in one immediate transaction: %.2f ms (median of %d)\n", b, rounds);
    std::printf("ratio %.2f (goal <= 1.3)\n", g / b);
    std::printf("the trigger evaluation alone: %.2f ms\n", alone);
    std::error_code ec;
    seeded.database.reset();
    fs::remove_all(seeded.home, ec);
    return 0;
}
