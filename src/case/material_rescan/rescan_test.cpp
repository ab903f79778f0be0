/*
 * Exercises the rescan of a case's material folder end to end, with real files in a temporary
 * directory and rows in a shared business database. A fixture test edits the folder, calls
 * rescan(), then reads the returned outcome and what the database now holds: scans, change sets,
 * document links, exclusions or the head of an overview report. Scan generations count up from 1
 * per material root, so the order of edits and rescans within a test decides the expected numbers.
 * Rows stay behind after a test, and fresh ids for each set-up keep them apart. The plain tests
 * need no folder or database: they pin the manifest digests and the folding of pending changes.
 */
#include "case/material_rescan/material_rescan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <tuple>

#include "foundation/commands/command_table.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "fs_test_support.h"
#include "case/materials/candidate_text.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/source_view_activation.h"
#include "case/materials/rule_exclusions.h"

namespace qm::material_rescan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A data space with its principal and a case whose material root is a real
// temporary folder.
class RescanFixture : public ::testing::Test {
protected:
    // Also called by hand between table cases, so it must set each field anew. New ids give an
    // empty ledger in the shared database, which is why the first rescan after it is generation 1.
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/qm-rescan-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        folder = tmpl;
        space = core::new_uuid_v4();
        principal = core::new_uuid_v4();
        case_id = "case-" + core::new_uuid_v4();
        root = "root-" + core::new_uuid_v4();
        seed("litigation");
    }
    void TearDown() override {
        // The error_code overloads keep clean-up from throwing. The sibling ending in "-away" is
        // where one test parks the renamed folder and another keeps its source views, so it has to
        // go as well.
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::remove_all(folder.string() + "-away", ec);
    }
    // Inserts parents before children: data space, principal, case, then the material root that
    // names the case as its owner. The temporary folder is stored as both display and canonical
    // path, so that is the place a rescan of this case walks.
    void seed(const std::string& matter_kind) {
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + ");" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ");" +
             "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES ('" + case_id + "', '" + space + "', '测试案件', '" +
             matter_kind + "', 'litigation', 'civil_commercial', '" + principal + "', " + t + ", " + t + ");" +
             "INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
             "file_identity, confirmed_at, updated_at) VALUES ('" + root + "', '" + space + "', 'case', '" + case_id +
             "', '" + folder.string() + "', '" + folder.string() + "', 'linux:1:2', " + t + ", " + t + ")");
    }
    // Shared between tests and not emptied by TearDown, so a query that counts rows has to filter
    // on this fixture's root, space or link.
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }
    // Reads the first column of the first row, so it serves a count(*) as well as a plain integer
    // column. A query that yields no row fails the expectation.
    int64_t count(const std::string& sql) {
        auto conn = database().acquire();
        auto st = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(st && st->step().value_or(false)) << sql;
        return st->column_int64(0);
    }
    // Truncates an existing file and rewrites it in place, so the file keeps its inode and counts
    // as the same file with new bytes. A test that needs a new file identity has to remove the
    // file first or rename another one over it.
    void write(const std::string& rel, const std::string& text) {
        fs::create_directories((folder / rel).parent_path());
        std::ofstream(folder / rel, std::ios::binary | std::ios::trunc) << text;
    }
    // Long enough for the short-text rule to keep it.
    static std::string body(const std::string& tag) { return "本案材料正文，用于测试重新扫描的识别：" + tag; }

    // The default window of zero turns the throttle off, so consecutive calls each make a new
    // generation. On an error the failure is recorded and an empty outcome returned, which lets
    // the caller's remaining checks still run.
    CaseMaterialRescanOutcome rescan(std::chrono::milliseconds window = 0ms) {
        auto out = rescan_case_material_root(database(), space, case_id, window);
        EXPECT_TRUE(out) << (out ? "" : out.error());
        return out.value_or(CaseMaterialRescanOutcome{});
    }
    // Items of the change set of `generation`: kind|previous|path -> source_ref.
    std::multimap<std::string, std::string> items_of(int64_t generation) {
        auto conn = database().acquire();
        // A null path is shown as '-', so the key tells the kinds apart by shape: a move fills
        // both paths, a missing file just the previous one, an added file just the current one,
        // and an ambiguous item neither.
        auto st = conn.value()->prepare_uncached(
            "SELECT i.kind, coalesce(i.previous_relative_path, '-'), coalesce(i.relative_path, '-'), i.source_ref FROM "
            "case_material_change_items i JOIN case_material_change_sets s ON s.id = i.change_set_id WHERE "
            "s.material_root_id = ?1 AND s.scan_generation = ?2");
        (void)st->bind(1, root);
        (void)st->bind(2, generation);
        // A multimap, since items without paths share one key: two ambiguous files would both be
        // "ambiguous|-|-".
        std::multimap<std::string, std::string> out;
        while (st->step().value_or(false))
            out.emplace(st->column_text(0) + "|" + st->column_text(1) + "|" + st->column_text(2), st->column_text(3));
        return out;
    }
    // The source_ref of a path in the newest scan.
    std::string ref_of(const std::string& rel) {
        // Looks at the newest sealed scan, so the answer for a path changes with each rescan. A
        // reference needed after a move or deletion must be fetched beforehand.
        auto conn = database().acquire();
        auto loaded = materials::load_latest_sealed_inventory_scan(conn.value().get(), space, case_id);
        // Two conditions: the load succeeded, and it found a sealed scan.
        EXPECT_TRUE(loaded && *loaded);
        for (const auto& item : (*loaded)->revision.items)
            if (item.display_relative_path == rel) return item.source_ref.value_or("");
        // Empty both for a path the scan does not hold and for an item that carries no reference.
        return "";
    }

    // Inserts into a guarded table as the report writer would have left it.
    void exec_unguarded(const std::string& table, const std::string& sql) {
        db::testing::exec_unguarded(database(), table, sql);
    }
    // A current overview report written from `generation`: its job, catalog
    // of `entries` materials (one entry of `status`), version and head.
    void seed_report(int64_t generation, int64_t entries, const std::string& status = "ready") {
        // Written after that scan, so its change set is not pending.
        const std::string t = "'" + core::now_rfc3339() + "'", m = "'" + std::string(64, 'c') + "'";
        // Ids derived from the space allow one report per data space, which is what lets
        // head_state find the head by space alone.
        const std::string job = "job-" + space, cat = "cat-" + space, head = "head-" + space;
        // The job row is where `generation` is stored: it ties the report to the scan it was
        // written from. The version and the catalog both point at this job.
        exec_unguarded("analysis_jobs",
                       "INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, "
                       "material_root_id, scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, state, "
                       "revision, created_at, updated_at, terminal_at) VALUES ('" + job + "', '" + space + "', 'task', 'case_file', '" +
                           case_id + "', '" + root + "', " + std::to_string(generation) +
                           ", 'initial_case_analysis', 'skills', '{}', 'succeeded', 3, " + t + ", " + t + ", " + t + ")");
        // entry_count takes `entries` as given, whether or not entry rows exist. It should match
        // the number of files in the scan, as with 2 for a.txt and b.txt.
        exec_unguarded("case_overview_material_catalogs",
                       "INSERT INTO case_overview_material_catalogs (id, data_space_id, analysis_job_id, case_file_id, "
                       "material_root_id, catalog_revision, source_manifest_sha256, catalog_manifest_sha256, "
                       "entry_count, created_at) VALUES ('" + cat + "', '" + space + "', '" + job + "', '" + case_id +
                           "', '" + root + "', 1, '" + std::string(64, 'd') + "', " + m + ", " +
                           std::to_string(entries) + ", " + t + ")");
        // A ready report gets no entry row. Any other status adds one row at ordinal 0 that
        // carries it, and this is how a table case gives the report a material that was not
        // processed successfully.
        if (status != "ready")
            exec_unguarded("case_overview_material_catalog_entries",
                           "INSERT INTO case_overview_material_catalog_entries (catalog_id, data_space_id, "
                           "analysis_job_id, case_file_id, material_root_id, source_manifest_sha256, "
                           "catalog_manifest_sha256, ordinal, catalog_item_ref, file_name, material_type, "
                           "controlled_summary, processing_status, page_count, token_estimate, created_at) VALUES ('" +
                               cat + "', '" + space + "', '" + job + "', '" + case_id + "', '" + root + "', '" +
                               std::string(64, 'd') + "', " + m + ", 0, 'case-material:" + std::string(40, 'a') + "', 'a.txt', 'other', '摘要', '" + status +
                               "', 1, 10, " + t + ")");
        exec_unguarded("case_overview_report_versions",
                       "INSERT INTO case_overview_report_versions (id, data_space_id, case_file_id, report_head_id, "
                       "report_version, origin_kind, catalog_id, catalog_manifest_sha256, workbench_document_id, "
                       "workbench_document_version, body_sha256, analysis_job_id, writer_run_id, writer_session_id, "
                       "created_at) VALUES ('rv-" + space + "', '" + space + "', '" + case_id + "', '" + head +
                           "', 1, 'generated', '" + cat + "', " + m + ", 'doc', 1, " + m + ", '" + job +
                           "', 'run', 'ses', " + t + ")");
        // The head starts as 'current' at revision 1, so the revision read later shows how far
        // rescans have taken it: 1 is untouched, 2 is stale, 3 is restored.
        exec_unguarded("case_overview_report_heads",
                       "INSERT INTO case_overview_report_heads (id, data_space_id, case_file_id, workspace_id, "
                       "document_id, current_report_version, freshness_state, current_catalog_id, "
                       "current_catalog_manifest_sha256, projection_state, revision, created_at, updated_at) VALUES ('" +
                           head + "', '" + space + "', '" + case_id + "', 'ws', 'doc', 1, 'current', '" + cat + "', " +
                           m + ", 'not_projected', 1, " + t + ", " + t + ")");
    }
    // freshness|revision of the head, and the proofs of its receipts.
    std::string head_state() {
        // The receipts are ordered by the head revision they expected before being joined, so the
        // text is stable. A head without receipts ends in a bare bar, as in "stale|2|".
        auto conn = database().acquire();
        auto st = conn.value()->prepare_uncached(
            "SELECT h.freshness_state || '|' || h.revision || '|' || coalesce((SELECT group_concat(proof_version) FROM "
            "(SELECT proof_version FROM case_overview_material_equivalence_receipts r WHERE r.report_head_id = h.id "
            "ORDER BY r.expected_head_revision)), '') FROM case_overview_report_heads h WHERE h.data_space_id = ?1");
        (void)st->bind(1, space);
        // Empty when the space has no report head.
        return st->step().value_or(false) ? st->column_text(0) : "";
    }

    fs::path folder;
    std::string space, principal, case_id, root;
};

// What each change of the folder does to a report written from the first
// scan: a pure move or a return to the report's exact folder restores the
// head with its receipt, anything else leaves it stale.
TEST_F(RescanFixture, ReportHeadIsRestoredOnlyWhenTheFolderStillHoldsTheReportsMaterials) {
    // `status` goes to seed_report as the state of a catalog entry, and `want` is compared with
    // head_state after the last step.
    struct Case {
        std::string name;
        std::vector<std::function<void()>> steps;  // one rescan after each
        std::string status = "ready";
        std::string want;
    };
    // These helpers return closures that run later. They copy the path strings but read `folder`
    // through `this` when they run, which matters because the set-up for each case replaces the
    // folder after the table has been built.
    auto mv = [this](std::string from, std::string to) {
        return [=, this] {
            fs::create_directories((folder / to).parent_path());
            fs::rename(folder / from, folder / to);
        };
    };
    auto put = [this](std::string rel, std::string tag) { return [=, this] { write(rel, body(tag)); }; };
    auto rm = [this](std::string rel) { return [=, this] { fs::remove(folder / rel); }; };
    // Removes the file before writing it, since write() alone would reuse the existing one. The
    // bytes are fixed to those of a.txt, so this helper fits that file alone.
    auto touch = [this](std::string rel) {
        return [=, this] {
            const auto bytes = body("a");
            fs::remove(folder / rel);
            write(rel, bytes);  // a new file identity, the same bytes
        };
    };
    // In the delete-and-restore case the first rescan finds a.txt missing and makes the head stale
    // at revision 2; the second finds the same bytes at the same path and restores it at revision
    // 3 with a receipt. The same bytes under the name c.txt do not restore it, because the folder
    // then differs from the report's. A pure move reaches revision 3 in a single rescan, with a
    // different proof. A new identity with the same path and bytes leaves the head alone at
    // revision 1.
    const std::vector<Case> cases = {
        {"pure move", {mv("a.txt", "归档/a.txt")}, "ready", "current|3|path_only_move_v1"},
        {"rename", {mv("b.txt", "借条.txt")}, "ready", "current|3|path_only_move_v1"},
        {"new identity same bytes", {touch("a.txt")}, "ready", "current|1|"},
        {"deleted then restored", {rm("a.txt"), put("a.txt", "a")}, "ready",
         "current|3|live_complete_rescan_equivalence_v1"},
        {"changed in place", {put("a.txt", "改过")}, "ready", "stale|2|"},
        {"moved and changed", {rm("a.txt"), put("新/a.txt", "改过")}, "ready", "stale|2|"},
        {"deleted one, added the same bytes", {rm("a.txt"), put("c.txt", "a")}, "ready", "stale|2|"},
        {"added", {put("c.txt", "c")}, "ready", "stale|2|"},
        {"move with a failed catalog entry", {mv("a.txt", "归档/a.txt")}, "failed", "stale|2|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own folder and ids, otherwise the generation would not start at 1
        // and the report ids, which derive from the space, would repeat.
        TearDown();
        SetUp();
        write("a.txt", body("a"));
        write("b.txt", body("b"));
        // This scan must come before the report: seed_report names generation 1 as its source and
        // dates the report after it, so the two files first added here no longer count as pending.
        ASSERT_EQ(rescan().scan_generation, 1);
        seed_report(1, 2, c.status);
        CaseMaterialRescanOutcome last;
        for (const auto& step : c.steps) {
            step();
            // One rescan per step, so the intermediate state of the folder gets its own generation
            // and the outcome checked below is that of the last one.
            last = rescan();
        }
        EXPECT_EQ(head_state(), c.want);
        // A restored head means the report covers the folder again, so no change may still be
        // waiting for a new report.
        if (c.want.starts_with("current|3")) {
            EXPECT_EQ(std::tuple(last.pending_added_count, last.pending_modified_count, last.pending_missing_count),
                      std::tuple(0u, 0u, 0u));
        }
    }
}

TEST(ReportCurrencyManifests, PathOnlyDigestIgnoresPathsAndOrder) {
    const std::string d1(64, '1'), d2(64, '2');
    // Two materials share the digest d1, so the digest has to count repeats and not merely collect
    // distinct values.
    const std::vector<EquivalenceMaterial> a = {{"a.txt", d1, "accessible"}, {"b.txt", d2, "accessible"},
                                                {"c.txt", d1, "accessible"}};
    // The same contents under new paths and in another order: d1 twice and d2 once, as above.
    const std::vector<EquivalenceMaterial> moved = {{"x/c.txt", d1, "accessible"}, {"b2.txt", d2, "accessible"},
                                                    {"y.txt", d1, "accessible"}};
    EXPECT_EQ(path_only_material_manifest_sha256(a), path_only_material_manifest_sha256(moved));
    // The equivalence digest does include paths, so a move changes it. The pair of digests is what
    // separates a moved folder from an identical one.
    EXPECT_NE(equivalence_material_manifest_sha256(a), equivalence_material_manifest_sha256(moved));
    // Spells out the hashed bytes: a version label, a NUL byte, then compact JSON with one
    // [digest, access state, count] group per distinct pair. Here d1 has count 2 and d2 has count
    // 1. The NUL is added as a char because inside the literal it would end the string early. A
    // change to spacing, order or label changes the digest.
    std::string bytes = std::string("case-material-path-only-v1") + '\0' + "[[\"" + d1 + "\",\"accessible\",2],[\"" + d2 +
                        "\",\"accessible\",1]]";
    EXPECT_EQ(path_only_material_manifest_sha256(a), core::sha256_hex(bytes));
    // Same framing with its own label, but one object per material with the path in it, and keys
    // in exactly this order.
    bytes = std::string("case-material-equivalence-v1") + '\0' + "[{\"relative_path\":\"a.txt\",\"source_sha256\":\"" +
            d1 + "\",\"access_state\":\"accessible\"}]";
    EXPECT_EQ(equivalence_material_manifest_sha256({a[0]}), core::sha256_hex(bytes));
}

TEST(ChangeManifest, DigestIgnoresOrderAndCountsMovesTwice) {
    // An empty list hashes the two characters "[]", not an empty string. The rescan test looks up
    // the change set of an unchanged folder by this same digest.
    EXPECT_EQ(material_change_manifest_sha256({}), core::sha256_hex("[]"));
    // The fields in order are kind, reference, previous path, path, previous digest and digest. An
    // added item has neither a previous path nor a previous digest.
    const MaterialChangeItem a{"added", "source:b", std::nullopt, "x.pdf", std::nullopt, std::string(64, 'a')};
    const MaterialChangeItem m{"moved_modified", "source:a", "a.pdf", "b.pdf", std::string(64, 'a'),
                               std::string(64, 'b')};
    const MaterialChangeItem g{"ambiguous", "source:c", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(material_change_manifest_sha256({a, m, g}), material_change_manifest_sha256({g, m, a}));
    // Absent values are written as JSON null and their keys are kept, so the key order and the
    // nulls are part of the digest.
    EXPECT_EQ(material_change_manifest_sha256({a}),
              core::sha256_hex(R"([{"kind":"added","source_ref":"source:b","previous_relative_path":null,)"
                               R"("relative_path":"x.pdf","previous_source_sha256":null,"source_sha256":")" +
                               std::string(64, 'a') + "\"}]"));
    // Three items give four counts, since moved_modified adds one to modified and one to moved.
    // The sum of the counts can therefore exceed the number of items.
    const auto c = count_material_changes({a, m, g});
    EXPECT_EQ(std::tuple(c.added, c.modified, c.moved, c.missing, c.ambiguous), std::tuple(1u, 1u, 1u, 0u, 1u));
}

// The current path comes before the previous one here, the reverse of their order in
// MaterialChangeItem. Swapping them would compile without complaint, as both are optional strings.
PendingItem pi(std::string kind, std::string ref, std::optional<std::string> path = std::nullopt,
               std::optional<std::string> previous = std::nullopt) {
    return PendingItem{std::move(kind), std::move(ref), std::move(path), std::move(previous)};
}

TEST(PendingChanges, NetChangePerMaterial) {
    struct Case {
        const char* name;
        std::vector<PendingItem> items;
        uint64_t added, modified, missing;
    };
    // Items are listed oldest first and the order matters: for s1, added then missing cancels to
    // nothing, while missing then added yields one modified. In the last case the reference is
    // empty, so the added item is keyed by its path and the missing one by its previous path; both
    // are a.pdf, and they cancel as well.
    const Case cases[] = {
        {"added then deleted counts as nothing", {pi("added", "s1"), pi("missing", "s1")}, 0, 0, 0},
        {"deleted then restored counts as modified", {pi("missing", "s1"), pi("added", "s1")}, 0, 1, 0},
        {"added then moved stays added", {pi("added", "s1"), pi("moved", "s1")}, 1, 0, 0},
        {"moved then edited is modified", {pi("moved", "s1"), pi("modified", "s1")}, 0, 1, 0},
        {"edited then moved stays modified", {pi("moved_modified", "s1"), pi("moved", "s1")}, 0, 1, 0},
        {"a pure move is not counted", {pi("moved", "s1")}, 0, 0, 0},
        {"an empty reference is keyed by its path",
         {pi("added", "", std::string("a.pdf")), pi("missing", "", std::nullopt, std::string("a.pdf"))}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto p = fold_pending_changes(c.items);
        EXPECT_EQ(std::tuple(p.added, p.modified, p.missing), std::tuple(c.added, c.modified, c.missing)) << c.name;
    }
}

// Every kind of edit a lawyer (or an editor, or the file manager) makes to
// the folder between two rescans, and the change set that records it.
TEST_F(RescanFixture, RescanRecordsEveryKindOfChange) {
    // One file per kind of edit, plus one left alone. The name goes into the body, so no two files
    // have equal bytes and a move cannot be confused with another file of the same content.
    for (const char* name : {"keep.txt", "edit.txt", "saved.txt", "move.txt", "mc.txt", "gone.txt", "hl.txt"})
        write(name, body(name));
    const auto first = rescan();
    EXPECT_EQ(first.status, CaseMaterialRescanStatus::rescanned);
    EXPECT_EQ(first.scan_completeness, "complete");
    EXPECT_EQ(first.added_count, 7u);
    // The first scan has no earlier generation to compare with, so all seven files are additions.
    EXPECT_FALSE(first.baseline_generation);
    // Taken before the edits, because the next scan no longer lists the moved files under these
    // paths.
    const std::map<std::string, std::string> before = {
        {"saved.txt", ref_of("saved.txt")}, {"move.txt", ref_of("move.txt")},
        {"mc.txt", ref_of("mc.txt")},       {"gone.txt", ref_of("gone.txt")},
        {"hl.txt", ref_of("hl.txt")},       {"edit.txt", ref_of("edit.txt")}};

    // New files first, so no freed inode is handed out again during the test.
    write("new.txt", body("new"));
    fs::create_directories(folder / "子目录");
    // Saving by way of a temporary file, as many editors do: the rename below puts a different
    // inode at the old path. It must still count as a modification that keeps the old reference,
    // not as one file missing and another added.
    write("saved.txt.tmp", body("saved, second version"));
    write("edit.txt", body("edit, changed in place"));
    fs::rename(folder / "saved.txt.tmp", folder / "saved.txt");
    fs::rename(folder / "move.txt", folder / "子目录/moved.txt");
    // The rename keeps the inode and the append below changes the bytes, so one file is both moved
    // and modified.
    fs::rename(folder / "mc.txt", folder / "子目录/mc2.txt");
    std::ofstream(folder / "子目录/mc2.txt", std::ios::app) << "，追加一句";
    // Both links must be made while hl.txt still exists. Once it is removed, two new names point
    // at the one old file and neither is its plain successor, so the change is ambiguous.
    fs::create_hard_link(folder / "hl.txt", folder / "子目录/hl_a.txt");
    fs::create_hard_link(folder / "hl.txt", folder / "子目录/hl_b.txt");
    fs::remove(folder / "hl.txt");
    fs::remove(folder / "gone.txt");

    const auto second = rescan();
    EXPECT_EQ(second.status, CaseMaterialRescanStatus::rescanned);
    EXPECT_EQ(second.scan_generation, 2);
    EXPECT_EQ(second.baseline_generation, std::optional<int64_t>(1));
    // Added is new.txt; modified are edit.txt, saved.txt and mc.txt; moved are move.txt and
    // mc.txt; missing is gone.txt. The two hard links are not in the added count: they appear just
    // as the one ambiguous item.
    EXPECT_EQ(std::tuple(second.added_count, second.modified_count, second.moved_count, second.missing_count),
              std::tuple(1u, 3u, 2u, 1u));
    const auto items = items_of(2);
    // Apart from new.txt, each item carries the reference its file had in generation 1, which ties
    // the change to the known material.
    const std::multimap<std::string, std::string> expected = {
        {"added|-|new.txt", ref_of("new.txt")},
        {"modified|-|edit.txt", before.at("edit.txt")},
        {"modified|-|saved.txt", before.at("saved.txt")},
        {"moved|move.txt|子目录/moved.txt", before.at("move.txt")},
        {"moved_modified|mc.txt|子目录/mc2.txt", before.at("mc.txt")},
        {"missing|gone.txt|-", before.at("gone.txt")},
        {"ambiguous|-|-", before.at("hl.txt")},
    };
    EXPECT_EQ(items, expected);
    // The saved-over and moved files keep their references in the new generation.
    EXPECT_EQ(ref_of("saved.txt"), before.at("saved.txt"));
    EXPECT_EQ(ref_of("子目录/moved.txt"), before.at("move.txt"));
    EXPECT_EQ(count("SELECT ambiguous_count FROM case_material_change_sets WHERE scan_generation = 2 AND "
                    "material_root_id = '" + root + "'"),
              1);
    // A deleted file keeps a row in the new generation, marked missing and under its last known
    // path.
    EXPECT_EQ(count("SELECT count(*) FROM material_inventory_items i JOIN material_inventory_scans s ON s.id = "
                    "i.scan_id WHERE s.material_root_id = '" + root + "' AND s.scan_generation = 2 AND "
                    "i.access_state = 'missing' AND i.display_relative_path = 'gone.txt'"),
              1);

    // Nothing changed: a new generation with an empty change set.
    const auto third = rescan();
    EXPECT_EQ(third.status, CaseMaterialRescanStatus::unchanged);
    EXPECT_EQ(third.scan_generation, 3);
    // The unchanged scan still writes its change set, whose digest is that of the empty list.
    EXPECT_EQ(count("SELECT count(*) FROM case_material_change_sets WHERE scan_generation = 3 AND manifest_sha256 = '" +
                    core::sha256_hex("[]") + "' AND material_root_id = '" + root + "'"),
              1);

    // Within the window the last complete outcome answers, and nothing is written.
    write("later.txt", body("later"));
    // later.txt is already on disk, but the answer is the outcome of generation 3 and the scan
    // count stays at 3. The file is picked up by the next call with a zero window.
    const auto throttled = rescan(1h);
    EXPECT_EQ(throttled.status, CaseMaterialRescanStatus::throttled);
    EXPECT_EQ(throttled.inventory_scan_id, third.inventory_scan_id);
    EXPECT_EQ(count("SELECT count(*) FROM material_inventory_scans WHERE material_root_id = '" + root + "'"), 3);
    // A zero window always rescans.
    EXPECT_EQ(rescan().added_count, 1u);
    // The ledger is append-only.
    auto conn = database().acquire();
    // Without a WHERE clause this would touch the rows of other tests too, so it relies on being
    // refused as a whole.
    auto upd = conn.value()->exec("UPDATE case_material_change_sets SET added_count = 9");
    ASSERT_FALSE(upd);
    EXPECT_NE(upd.error().text().find("material change sets are append-only"), std::string::npos);
}

// A read material whose file is moved follows it: its document link points
// at the new place; a deleted one is recorded as missing against its link.
TEST_F(RescanFixture, LinksOfMovedMaterialsFollowThemAndMissingOnesAreRecorded) {
    write("a.txt", body("moved later"));
    write("g.txt", body("deleted later"));
    rescan();
    // Builds the rows of a material that has been read: document, link, content version and
    // observation, then an activated source view. It must run while the file is still at its first
    // path, because it uses the observation of generation 1 and the current reference.
    auto link_of = [&](const std::string& rel) {
        const std::string doc = core::new_uuid_v4(), link = core::new_uuid_v4(), version = core::new_uuid_v4(),
                          obs = core::new_uuid_v4();
        const std::string path = (folder / rel).string();
        // Has to be the digest of the bytes really on disk, so the tags repeat those passed to
        // write() above.
        const std::string sha = core::sha256_hex(body(rel == "a.txt" ? "moved later" : "deleted later"));
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        std::string prelink, identity;
        {
            auto conn = database().acquire();
            // Fetches the identity the scan recorded for this file. It is copied into the link and
            // its observation below, so both describe the same file the scan saw. The surrounding
            // block ends the use of this connection before the inserts and the transaction ask for
            // theirs.
            auto st = conn.value()->prepare_uncached(
                "SELECT id, file_identity FROM prelink_material_observations WHERE material_root_id = ?1 AND "
                "relative_path = ?2 AND scan_generation = 1");
            (void)st->bind(1, root);
            (void)st->bind(2, rel);
            EXPECT_TRUE(st->step().value_or(false)) << rel;
            prelink = st->column_text(0);
            identity = st->column_text(1);
        }
        exec("INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at) VALUES ('" +
             doc + "', '" + space + "', '" + sha + "', '" + std::string(64, 'b') + "', " + t + ");" +
             "INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
             "file_identity, linked_at) VALUES ('" + link + "', '" + space + "', '" + doc + "', '" + case_id + "', '" +
             path + "', '" + path + "', '" + identity + "', " + t + ");" +
             "INSERT INTO document_content_versions (id, data_space_id, document_id, document_link_id, source_sha256, "
             "byte_size, stable_read_at, verification_state, created_at) VALUES ('" + version + "', '" + space + "', '" +
             doc + "', '" + link + "', '" + sha + "', 5, " + t + ", 'verified', " + t + ");" +
             "INSERT INTO material_observations (id, data_space_id, material_root_id, document_link_id, scan_generation, "
             "relative_path, file_name, file_identity, byte_size, access_state, observed_at) VALUES ('" + obs + "', '" +
             space + "', '" + root + "', '" + link + "', 1, '" + rel + "', '" + rel + "', '" + identity +
             "', 5, 'accessible', " + t + ")");
        materials::CandidateInput in;
        in.text = "本案材料正文";
        // Lies beside the material folder and not in it, so the walk does not meet source views as
        // if they were materials.
        in.source_views_dir = folder.string() + "-away";
        in.quality_state = "verified";
        in.data_space_id = space;
        // This group and the binding below are filled by position, and most members are plain
        // strings, so a swapped pair would not be caught by the compiler.
        in.content_version = {doc, link, version, sha};
        in.binding = {root, obs, prelink, ref_of(rel), rel};
        in.extraction_backend = "read_direct";
        in.material_path = folder / rel;
        auto c = materials::prepare_source_view_candidate(std::move(in));
        EXPECT_TRUE(c) << (c ? "" : c.error());
        // The activation takes over an immediate transaction by move, so the caller has nothing
        // left to commit.
        auto v = materials::commit_source_view_activation(std::move(*db::begin_immediate_transaction(database().pool())),
                                                          std::move(*c));
        EXPECT_TRUE(v) << v.error().text();
        return link;
    };
    // Both links are made before either file is touched, so that one rescan sees a move and a
    // deletion of materials already read.
    const std::string moved_link = link_of("a.txt"), gone_link = link_of("g.txt");
    fs::create_directories(folder / "子目录");
    fs::rename(folder / "a.txt", folder / "子目录/a2.txt");
    fs::remove(folder / "g.txt");
    const auto out = rescan();
    EXPECT_EQ(std::tuple(out.moved_count, out.missing_count), std::tuple(1u, 1u));
    auto conn = database().acquire();
    auto st = conn.value()->prepare_uncached("SELECT canonical_path FROM document_links WHERE id = ?1");
    (void)st->bind(1, moved_link);
    ASSERT_TRUE(st->step().value_or(false));
    // The link row is the same one as before, found by its id; the rescan has rewritten its
    // canonical path to the new place.
    EXPECT_EQ(st->column_text(0), (folder / "子目录/a2.txt").string());
    // The deletion is recorded as a new observation in generation 2 against the old link, beside
    // the accessible one from generation 1.
    EXPECT_EQ(count("SELECT count(*) FROM material_observations WHERE document_link_id = '" + gone_link +
                    "' AND access_state = 'missing' AND scan_generation = 2"),
              1);
}

TEST_F(RescanFixture, TheCommandAnswersTheOutcomeAndThrottlesARepeat) {
    write("a.txt", body("a"));
    commands::CommandTable table;
    register_material_rescan_commands(table);
    commands::ManagedState state;
    // The command finds its database through the managed state, so this has to be registered
    // before the first call.
    state.manage(std::make_shared<db::V5Database>(database()));
    // The payload names the case and nothing else: neither a data space nor a window. The command
    // brings its own window, which is why the second call below is throttled.
    auto call = [&] {
        return commands::call_command(
            table, state,
            commands::CommandRequest{"rescan_case_material_root_v5",
                                     commands::CommandPayload::json({{"caseFileId", case_id}}), {}});
    };
    auto first = call();
    ASSERT_TRUE(first.ok()) << first.body();
    const auto& j = *first.json();
    std::vector<std::string> keys;
    // Collects the keys in the order the JSON object yields them, so this pins both the set of
    // keys and their order in the answer.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "inventoryScanId", "scanCompleteness", "scanGeneration",
                                              "addedCount", "missingCount", "modifiedCount", "movedCount",
                                              "pendingAddedCount", "pendingModifiedCount", "pendingMissingCount",
                                              "baselineGeneration", "legacyDeferredCount", "warningCodes"}));
    EXPECT_EQ(j["status"], "rescanned");
    EXPECT_EQ(j["pendingAddedCount"], 1);  // no overview report yet: every change set counts
    // The key is present with a null value on a first scan, not left out.
    EXPECT_EQ(j["baselineGeneration"], nullptr);
    auto second = call();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ((*second.json())["status"], "throttled");
    // The repeat answers with the first scan's id and the scan count stays at 1, so no second walk
    // was recorded.
    EXPECT_EQ((*second.json())["inventoryScanId"], j["inventoryScanId"]);
    EXPECT_EQ(count("SELECT count(*) FROM material_inventory_scans WHERE material_root_id = '" + root + "'"), 1);
}

// An incomplete walk proves nothing about the report, but the changes of
// earlier generations still wait for one and are counted as such.
TEST_F(RescanFixture, AnIncompleteWalkStillCountsTheChangesWaitingForAReport) {
    // A process with the superuser's override reads folders whatever their mode bits say, so
    // locking them would have no effect and the test would prove nothing.
    if (!qm::testing::drop_permission_override()) GTEST_SKIP() << "cannot give up the permission override";
    write("a.txt", body("a"));
    write("封存/b.txt", body("b"));
    const auto first = rescan();
    ASSERT_EQ(first.scan_completeness, "complete");
    EXPECT_EQ(first.pending_added_count, 2u);  // no overview report yet

    // `added` is what this one rescan reports, while the pending counts checked in the loop span
    // the earlier generations too.
    struct Step {
        std::function<void()> change;
        std::string completeness;
        uint64_t added;
    };
    // The steps build on each other, as the second removes the file the first one adds. Pending
    // additions go from 2 to 3 with c.txt and stay at 3 after the failed walk, which adds no
    // changes of its own.
    const Step steps[] = {
        // Something readable was seen: partial, and the new file counts too.
        {[&] { write("c.txt", body("c")); }, "partial", 1},
        // Nothing readable left: failed, and its missing files are not changes.
        {[&] { fs::remove(folder / "a.txt"), fs::remove(folder / "c.txt"); }, "failed", 0},
    };
    // More folders than the walk names: part of what it left out is unnamed,
    // so the walk is incomplete.
    for (int i = 0; i < 20; ++i) fs::create_directories(folder / "锁" / std::to_string(i));
    // Locks or opens the folder that holds b.txt together with the twenty others. It is undone
    // right after each rescan, so that the next step and the clean-up can enter them again.
    auto lock = [&](fs::perms p) {
        fs::permissions(folder / "封存", p);
        for (int i = 0; i < 20; ++i) fs::permissions(folder / "锁" / std::to_string(i), p);
    };
    for (const auto& step : steps) {
        step.change();
        lock(fs::perms::none);
        const auto out = rescan();
        lock(fs::perms::owner_all);
        EXPECT_EQ(out.scan_completeness, step.completeness);
        EXPECT_EQ(out.added_count, step.added) << step.completeness;
        // b.txt sits behind a locked folder and a.txt is deleted before the second walk, yet
        // pending missing stays 0: an incomplete walk is no proof that a file is gone.
        EXPECT_EQ(std::tuple(out.pending_added_count, out.pending_modified_count, out.pending_missing_count),
                  std::tuple(3u, 0u, 0u))
            << step.completeness;
    }
}

TEST_F(RescanFixture, AFolderThatCannotBeReadIsNamedAndTakenInOnceItCan) {
    if (!qm::testing::drop_permission_override()) GTEST_SKIP() << "cannot give up the permission override";
    write("a.txt", body("a"));
    write("锁定的文件夹/b.txt", body("b"));
    // Passing true removes all permission bits, and false gives the owner full access again.
    auto locked = [&](bool on) { fs::permissions(folder / "锁定的文件夹", on ? fs::perms::none : fs::perms::owner_all); };
    // One general code, then one that names the folder relative to the root after the colon.
    const std::vector<std::string> named{"source_scan_partial", "unreadable_directory:锁定的文件夹"};

    locked(true);
    const auto first = rescan(1h);
    // What can be read is a whole inventory; the folder is named.
    EXPECT_EQ(first.scan_completeness, "complete");
    EXPECT_EQ(first.added_count, 1u);
    EXPECT_EQ(first.warning_codes, named);
    // Not kept for the throttle: the next call looks at the folder again.
    const auto second = rescan(1h);
    // The window is an hour and the first call came just before, yet a new generation is made. An
    // outcome with an unreadable folder must not be answered from the cache, or opening the folder
    // would go unnoticed for that long.
    EXPECT_NE(second.status, CaseMaterialRescanStatus::throttled);
    EXPECT_EQ(second.scan_generation, first.scan_generation + 1);

    locked(false);
    const auto open = rescan(1h);
    EXPECT_NE(open.status, CaseMaterialRescanStatus::throttled);
    EXPECT_EQ(open.added_count, 1u);
    EXPECT_TRUE(open.warning_codes.empty()) << ::testing::PrintToString(open.warning_codes);
    // b.txt counts as added here, since no earlier scan could see it.
    EXPECT_EQ(items_of(open.scan_generation).count("added|-|锁定的文件夹/b.txt"), 1u);

    // Locked again: its file is not taken for missing.
    locked(true);
    const auto again = rescan();
    locked(false);
    EXPECT_EQ(again.scan_completeness, "complete");
    // The scan is complete although b.txt was not seen, so completeness alone does not prove a
    // file missing when a warning names its folder.
    EXPECT_EQ(again.missing_count, 0u);
    EXPECT_EQ(again.warning_codes, named);
}

TEST_F(RescanFixture, UnreachableFolderIsRecordedOnceThenRescannedWhenBack) {
    write("a.txt", body("a"));
    ASSERT_EQ(rescan().scan_generation, 1);
    const fs::path away = folder.string() + "-away";
    // Renaming the root keeps the inodes of the files in it, so a.txt is the same file when the
    // folder comes back.
    fs::rename(folder, away);
    // The hour-long window does not hide the loss of the folder: the call records a failed scan as
    // generation 2 and does not repeat the good outcome.
    const auto gone = rescan(1h);
    EXPECT_EQ(gone.status, CaseMaterialRescanStatus::rescanned);
    EXPECT_EQ(gone.scan_completeness, "failed");
    EXPECT_EQ(gone.warning_codes, std::vector<std::string>{"source_root_unavailable"});
    EXPECT_EQ(gone.baseline_generation, std::optional<int64_t>(1));
    // The folder is still away, so the failed scan already recorded is returned again. The count
    // stays at 2 however often a caller asks.
    const auto again = rescan(1h);
    EXPECT_EQ(again.inventory_scan_id, gone.inventory_scan_id);
    EXPECT_EQ(count("SELECT count(*) FROM material_inventory_scans WHERE material_root_id = '" + root + "'"), 2);
    fs::rename(away, folder);
    // Not throttled: the unreachable folder cleared the cache.
    const auto back = rescan(1h);
    EXPECT_EQ(back.status, CaseMaterialRescanStatus::unchanged);
    EXPECT_EQ(back.scan_generation, 3);
    // The baseline is generation 1, not the failed generation 2. Comparing with the failed scan
    // would say nothing about a.txt, while against generation 1 the folder is unchanged.
    EXPECT_EQ(back.baseline_generation, std::optional<int64_t>(1));
}

TEST_F(RescanFixture, ScopeRefusals) {
    EXPECT_EQ(rescan_case_material_root(database(), space, "case-unknown", 0ms).error(),
              "case_material_rescan_scope_not_found");
    exec("UPDATE case_files SET archived_at = '2026-02-01T00:00:00+00:00' WHERE id = '" + case_id + "'");
    // An archived case gives the same error as an unknown one, so a caller cannot tell the two
    // apart by the code.
    EXPECT_EQ(rescan_case_material_root(database(), space, case_id, 0ms).error(), "case_material_rescan_scope_not_found");
}

// The restore of a file the short-text rule kept out writes its override and
// rescans at once; that rescan hands the file to the walk as allowed.
TEST_F(RescanFixture, RestoredRuleExclusionIsRescannedAtOnce) {
    // Two characters are too few for the short-text rule, while a.txt is long enough to pass it.
    write("短.txt", "太短");
    write("a.txt", body("a"));
    rescan();
    std::string inventory_ref;
    {
        auto conn = database().acquire();
        auto loaded = materials::load_latest_sealed_inventory_scan(conn.value().get(), space, case_id);
        for (const auto& item : (*loaded)->revision.items)
            if (item.display_relative_path == "短.txt") {
                EXPECT_EQ(item.handling_state, materials::HandlingState::rule_excluded);
                // The restore call identifies the file by this inventory reference, not by its
                // path.
                inventory_ref = item.inventory_ref;
            }
    }
    ASSERT_FALSE(inventory_ref.empty());
    auto services = make_rescan_restore_services(database());
    auto restored = materials::restore_rule_excluded_inventory_item(database().pool(), space, case_id, inventory_ref,
                                                                    *services);
    ASSERT_TRUE(restored) << restored.error();
    // One scan from the explicit rescan and one from the restore itself, which runs its own
    // through the services passed in.
    EXPECT_EQ(count("SELECT count(*) FROM material_inventory_scans WHERE material_root_id = '" + root + "'"), 2);
    auto conn = database().acquire();
    auto loaded = materials::load_latest_sealed_inventory_scan(conn.value().get(), space, case_id);
    for (const auto& item : (*loaded)->revision.items)
        if (item.display_relative_path == "短.txt") {
            EXPECT_EQ(item.handling_state, materials::HandlingState::processable);
        }
}

// In a due-diligence case the folder 产出 directly under the root is agent
// output: the first rescan writes one active import-rule exclusion for it,
// the next finds it in force; once the lawyer lifts it, none is written again.
TEST_F(RescanFixture, ImportRuleFolderExclusionIsWrittenOnceAndHonoursTheLawyersUndo) {
    // The folder rule depends on the kind of matter, and seed() created a litigation case, so the
    // case is switched before the first rescan.
    exec("UPDATE case_files SET matter_kind = 'diligence', scenario = 'diligence', primary_classification = NULL "
         "WHERE id = '" + case_id + "'");
    write("产出/报告.txt", body("agent output"));
    write("a.txt", body("a"));
    // Narrow on purpose: source, path and state must all match. The other counts in this test take
    // any exclusion of the root, so a duplicate or a revoked row would show up there.
    const std::string active = "SELECT count(*) FROM material_exclusions WHERE material_root_id = '" + root +
                               "' AND source = 'import_rule' AND relative_path = '产出' AND state = 'active'";
    rescan();
    EXPECT_EQ(count(active), 1);
    rescan();
    EXPECT_EQ(count("SELECT count(*) FROM material_exclusions WHERE material_root_id = '" + root + "'"), 1);
    // Writes the state the lawyer's undo leaves behind: the row stays, revoked, with who and when,
    // and its revision goes up by one.
    exec("UPDATE material_exclusions SET state = 'revoked', revoked_by_principal_id = '" + principal +
         "', revoked_at = '2026-03-01T00:00:00+00:00', revision = revision + 1 WHERE material_root_id = '" + root + "'");
    rescan();
    // Still one row, now revoked. The revoked row is what keeps the rule from excluding the folder
    // again; deleting it would lose that memory.
    EXPECT_EQ(count("SELECT count(*) FROM material_exclusions WHERE material_root_id = '" + root + "'"), 1);
    EXPECT_EQ(count(active), 0);
    // The lifted folder reaches processing.
    auto conn = database().acquire();
    auto loaded = materials::load_latest_sealed_inventory_scan(conn.value().get(), space, case_id);
    // Without this flag the loop would pass even if the report file were absent from the scan.
    bool seen = false;
    for (const auto& item : (*loaded)->revision.items)
        if (item.display_relative_path == "产出/报告.txt") {
            seen = true;
            EXPECT_EQ(item.handling_state, materials::HandlingState::processable);
        }
    EXPECT_TRUE(seen);
}

TEST_F(RescanFixture, RevealShowsTheRootOrSaysWhyNot) {
    std::vector<fs::path> shown;
    // Records the path and opens nothing, so the test can see both which folder was asked for and
    // how often.
    FileManagerReveal reveal = [&](const fs::path& p) -> std::expected<void, std::string> {
        shown.push_back(p);
        return {};
    };
    ASSERT_TRUE(reveal_case_material_root(database(), case_id, reveal));
    EXPECT_EQ(shown, std::vector<fs::path>{folder});
    FileManagerReveal broken = [](const fs::path&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no file manager"));
    };
    // The file manager's own message is replaced by a fixed code, so callers can match on it.
    EXPECT_EQ(reveal_case_material_root(database(), case_id, broken).error(), "case_material_root_reveal_failed");
    EXPECT_EQ(reveal_case_material_root(database(), "case-unknown", reveal).error(),
              "case_material_rescan_scope_not_found");
    fs::remove_all(folder);
    // The missing folder is noticed before the callback is used. The count below is still 1, which
    // shows that neither this call nor the one with the unknown case reached it.
    EXPECT_EQ(reveal_case_material_root(database(), case_id, reveal).error(), "case_material_root_unavailable");
    EXPECT_EQ(shown.size(), 1u);
}

}  // namespace
}  // namespace qm::material_rescan
