// A workspace with one document, the events the saves send, and seeds for
// what the saves read: a case overview report chain, and a finished run of
// a conversation with its answer.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/commands/event_hub.h"
#include "foundation/core/hash.h"
#include "foundation/db/business_db_test_support.h"
#include "workspace/workbench/saves.h"
#include "workspace/workbench/workbench_test_fixture.h"

namespace qm::workbench::testing {

// Gives save tests a committed workspace and document, a recorder for hub events, and short text
// views of database state that a test can compare in one line. SetUp creates the rows and
// subscribes the recorder; save() then sends a request through the same hub, so its events land in
// the shared list that events_text() drains. state() and report_chain() read back what the saves
// wrote. seed_overview_report() must run before report_chain(), because it sets the head id that
// the chain query looks up.
class SavesFixture : public WorkbenchFixture {
protected:
    void SetUp() override {
        // The base setup comes first because the two committed rows below are written to the
        // database it provides.
        WorkbenchFixture::SetUp();
        workspace = committed_workspace();
        doc = committed_document(workspace);
        hub.subscribe([this](const std::string& name, const core::Json& payload) {
            // The mutex covers the handler and events_text(), so an event delivered on another
            // thread cannot touch the vector while a test reads it.
            std::lock_guard lock(mu);
            EXPECT_EQ(name, "workbench-event");
            // Optional keys are appended in a fixed order whatever the payload's own order. A
            // payload with kind "k", a null caseFileId and workspaceId "w1" becomes "k case=null
            // workspace=w1"; a missing kind shows as "?".
            std::string line = payload.value("kind", "?");
            // An absent caseFileId adds nothing, while a null one is written as "null", so a test
            // can tell the two apart. The workspaceId and scope below have no null case and must
            // be strings when present.
            if (payload.contains("caseFileId"))
                line += " case=" + (payload["caseFileId"].is_null() ? std::string("null") : payload["caseFileId"].get<std::string>());
            if (payload.contains("workspaceId")) line += " workspace=" + payload["workspaceId"].get<std::string>();
            if (payload.contains("scope")) line += " scope=" + payload["scope"].get<std::string>();
            events.push_back(line);
        });
    }

    // The lawyer's save through the road every feature takes.
    std::expected<SaveWorkbenchDocumentVersionOutcome, std::string> save(const std::string& body, int64_t ws_revision,
                                                                         int64_t doc_revision,
                                                                         const std::string& request_id,
                                                                         std::string document = {},
                                                                         std::string in_workspace = {}) {
        // An empty document or workspace argument selects the one from SetUp, so an empty id
        // cannot be sent through this helper. Both expected revisions are passed on unchanged,
        // which lets a test send a stale one on purpose.
        DocumentSaveRequest r;
        if (document.empty()) document = doc;
        if (in_workspace.empty()) in_workspace = workspace;
        r.data_space_id = space;
        r.workspace_id = in_workspace;
        r.document_id = document;
        r.request_id = request_id;
        r.body = body;
        r.expected_workspace_revision = ws_revision;
        r.expected_revision = doc_revision;
        return save_artifact_document_version(database().pool(), &hub, r);
    }
    // Folds success and failure into one string, so a test compares a single value and a failed
    // save shows its error text in the mismatch.
    static std::string kind_of(const std::expected<SaveWorkbenchDocumentVersionOutcome, std::string>& r) {
        return r ? std::string(save_outcome_kind_text(r->kind)) : "error: " + r.error();
    }

    // The document's row and the rows the saves write for it.
    std::string state(std::string document = {}) {
        if (document.empty()) document = doc;
        const std::string d = q(document);
        // Eight fields joined by "|": current version, revision, body, then the row counts of
        // versions, save operations, conflict candidates, stale saves and conflict resolutions. A
        // document at version 1 and revision 2 with body "x", one version and one save operation
        // reads "1|2|x|1|1|0|0|0". In SQLite a NULL operand makes the whole concatenation NULL.
        return text("SELECT current_version || '|' || revision || '|' || current_body || '|' || (SELECT count(*) FROM "
                    "workbench_document_versions WHERE document_id = " + d + ") || '|' || (SELECT count(*) FROM "
                    "workbench_document_save_operations WHERE document_id = " + d + ") || '|' || (SELECT count(*) FROM "
                    "workbench_document_conflict_candidates WHERE document_id = " + d + ") || '|' || (SELECT count(*) "
                    "FROM workbench_document_stale_save_operations WHERE document_id = " + d + ") || '|' || (SELECT "
                    "count(*) FROM workbench_document_conflict_resolutions WHERE document_id = " + d + ") FROM "
                    "workbench_documents WHERE id = " + d);
    }
    // Reading also clears the list, so each call returns what arrived since the previous one, and
    // an empty string when nothing did. Call it once before the step under test to drop earlier
    // events.
    std::string events_text() {
        std::lock_guard lock(mu);
        std::string out;
        for (const auto& e : events) out += (out.empty() ? "" : " | ") + e;
        events.clear();
        return out;
    }
    // Moves the revision with plain SQL, outside the save path and without using the hub, so a
    // revision the test read earlier becomes stale and no event is recorded.
    void bump_workspace_revision(const std::string& ws) {
        exec("UPDATE workbench_workspaces SET revision = revision + 1 WHERE id = " + q(ws));
    }
    // The file path SQLite reports for the main schema, for a test that needs to open the same
    // database separately.
    std::string db_path() { return text("SELECT file FROM pragma_database_list WHERE name = 'main'"); }

    // A published overview report of `case_id` at report version 1 bound to
    // `document` (whose version 1 is the generated text); `projected` gives
    // the head a projection. `version` 0 leaves the head without one.
    void seed_overview_report(const std::string& case_id, const std::string& ws, const std::string& document,
                              bool projected = false, int version = 1) {
        // The document must still be at revision 1, since the save below expects that. An ASSERT
        // failure returns from this helper alone, so the calling test runs on unless it checks for
        // fatal failures. The commit precedes the raw inserts because those go through the
        // database handle and not through this transaction.
        auto txn = db::begin_immediate_transaction(database().pool());
        ASSERT_TRUE(txn);
        SaveWorkbenchDocumentVersionInput first;
        first.data_space_id = space;
        first.document_id = document;
        first.expected_revision = 1;
        // This exact text is hashed again for body_sha256 further down; change both together or
        // the report version no longer matches its document body.
        first.body = "# 案件总览\n初版";
        first.author_principal_id = principal;
        ASSERT_TRUE(save_workbench_document_version(txn->conn(), first));
        ASSERT_TRUE(txn->commit());
        // Ids are derived from case_id, so different cases get different rows. The two members
        // keep the unquoted ids of the latest seeding, and report_chain() follows that head.
        head = "head-" + case_id;
        report_version_1 = "rv1-" + case_id;
        // These values are already quoted by q() and are joined into the SQL as they are; quoting
        // them again would break the statements.
        const std::string t = q(kT), job = q("job-" + case_id), cat = q("cat-" + case_id), rv = q(report_version_1);
        // Each is 64 characters, the length of a SHA-256 in hex. The same manifest value goes into
        // the catalog, its entry, the report version, the coverage and the head, which ties those
        // rows to one catalog.
        const std::string manifest = q(std::string(64, 'b')), source = q(std::string(64, 'a'));
        // Used both as the catalog entry's reference and in the coverage's deep list, so the
        // coverage names an entry that exists in the catalog.
        const std::string item = "case-material:" + std::string(32, 'm');
        auto unguarded = [&](const std::string& table, const std::string& sql) {
            db::testing::exec_unguarded(database(), table, sql);
        };
        // The rows are written from the job down to the catalog, its entry, the report version,
        // its coverage and finally the head. The job is already succeeded and has its terminal
        // time set, as a finished analysis would.
        unguarded("analysis_jobs",
                  "INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, "
                  "scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, state, created_at, updated_at, "
                  "terminal_at) VALUES (" + job + ", " + q(space) + ", 'task', 'case_file', " + q(case_id) +
                      ", 'root', 1, '分析', 'skills', '[]', 'succeeded', " + t + ", " + t + ", " + t + ")");
        // The entry_count of 1 has to agree with the single entry inserted next; adding another
        // entry means raising it too.
        unguarded("case_overview_material_catalogs",
                  "INSERT INTO case_overview_material_catalogs (id, data_space_id, analysis_job_id, case_file_id, "
                  "material_root_id, catalog_revision, source_manifest_sha256, catalog_manifest_sha256, entry_count, "
                  "created_at) VALUES (" + cat + ", " + q(space) + ", " + job + ", " + q(case_id) + ", 'root', 1, " +
                      source + ", " + manifest + ", 1, " + t + ")");
        unguarded("case_overview_material_catalog_entries",
                  "INSERT INTO case_overview_material_catalog_entries (catalog_id, data_space_id, analysis_job_id, "
                  "case_file_id, material_root_id, source_manifest_sha256, catalog_manifest_sha256, ordinal, "
                  "catalog_item_ref, source_ref, source_view_id, source_view_revision, content_version_id, file_name, "
                  "material_type, controlled_summary, processing_status, page_count, token_estimate, created_at) VALUES "
                  "(" + cat + ", " + q(space) + ", " + job + ", " + q(case_id) + ", 'root', " + source + ", " + manifest +
                      ", 0, " + q(item) + ", " + q("case-source:" + std::string(32, 's')) +
                      ", 'sv', 1, 'cv', '借条.pdf', 'evidence', '借条', 'ready', 1, 10, " + t + ")");
        // Any positive version writes one row numbered 1, while the head stores the number it was
        // given, so 0 and 1 are the values that keep head and chain in step. With 0 there is no
        // version row, so `projected` should stay false: it would make the head point at a missing
        // row.
        if (version > 0) {
            unguarded("case_overview_report_versions",
                      "INSERT INTO case_overview_report_versions (id, data_space_id, case_file_id, report_head_id, "
                      "report_version, origin_kind, catalog_id, catalog_manifest_sha256, workbench_document_id, "
                      "workbench_document_version, body_sha256, analysis_job_id, writer_run_id, writer_session_id, "
                      "created_at) VALUES (" + rv + ", " + q(space) + ", " + q(case_id) + ", " + q(head) +
                          ", 1, 'generated', " + cat + ", " + manifest + ", " + q(document) + ", 1, " +
                          q(core::sha256_hex("# 案件总览\n初版")) + ", " + job + ", 'run', 'session', " + t + ")");
            // The counts mirror the JSON lists: one deep reference gives 1, and the three empty
            // lists give 0. The 1234 input tokens reappear in report_chain(), where a test can see
            // whether a later version carried them over.
            unguarded("case_overview_report_read_coverages",
                      "INSERT INTO case_overview_report_read_coverages (report_version_id, data_space_id, case_file_id, "
                      "catalog_id, catalog_manifest_sha256, deep_item_refs_json, summary_item_refs_json, "
                      "unread_item_refs_json, failed_item_refs_json, deep_count, summary_count, unread_count, "
                      "failed_count, cumulative_input_tokens, created_at) VALUES (" + rv + ", " + q(space) + ", " +
                          q(case_id) + ", " + cat + ", " + manifest + ", '[\"" + item +
                          "\"]', '[]', '[]', '[]', 1, 0, 0, 0, 1234, " + t + ")");
        }
        // Each conditional must yield as many values as the columns it fills. Version 1 gives
        // 'current' with the catalog id and manifest, version 0 gives 'empty' and two NULLs; the
        // projection part gives a state and a version id or NULL.
        unguarded("case_overview_report_heads",
                  "INSERT INTO case_overview_report_heads (id, data_space_id, case_file_id, workspace_id, document_id, "
                  "current_report_version, freshness_state, current_catalog_id, current_catalog_manifest_sha256, "
                  "projection_state, projected_report_version_id, revision, created_at, updated_at) VALUES (" + q(head) +
                      ", " + q(space) + ", " + q(case_id) + ", " + q(ws) + ", " + q(document) + ", " +
                      std::to_string(version) + ", " + (version > 0 ? "'current', " + cat + ", " + manifest : "'empty', NULL, NULL") +
                      ", " + (projected ? "'current', " + rv : std::string("'not_projected', NULL")) + ", 1, " + t + ", " +
                      t + ")");
    }
    // The report versions of the head: "version origin document-version
    // coverage-tokens" per line, and the head's own state.
    std::string report_chain() {
        // The line also holds the writer run and the deep references. A seed at version 1 without
        // projection reads "1 generated 1 run", the reference list, "1234", then " || head 1
        // current not_projected rev 1". COALESCE is needed because a NULL run would blank the
        // whole line and group_concat would skip it. The inner join leaves out a version that has
        // no coverage row.
        return text("SELECT group_concat(v.report_version || ' ' || v.origin_kind || ' ' || v.workbench_document_version "
                    "|| ' ' || COALESCE(v.writer_run_id, '-') || ' ' || c.deep_item_refs_json || ' ' || "
                    "c.cumulative_input_tokens, '; ') FROM (SELECT * FROM case_overview_report_versions WHERE "
                    "report_head_id = " + q(head) + " ORDER BY report_version) v JOIN "
                    "case_overview_report_read_coverages c ON c.report_version_id = v.id") +
               " || head " +
               text("SELECT current_report_version || ' ' || freshness_state || ' ' || projection_state || ' rev ' || "
                    "revision FROM case_overview_report_heads WHERE id = " + q(head));
    }

    commands::EventHub hub;
    // Guards `events`; take it for any new access to that list.
    std::mutex mu;
    std::vector<std::string> events;
    // SetUp fills the first two; the last two stay empty until seed_overview_report() runs.
    std::string workspace, doc, head, report_version_1;
};

}  // namespace qm::workbench::testing
