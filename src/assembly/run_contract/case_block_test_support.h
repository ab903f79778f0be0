// A case the way the turn's readers find it, in the test's own business
// database: the civil case of the source-view fixture with its material
// root in a real folder, materials recognised into active source views and
// sealed into the inventory, and helpers for the rows other subsystems
// write (facts, the focus and its procedure, the overview report, the
// analysis job and its coverage, workspaces and their documents).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/base/paths.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "fs_test_support.h"
#include "case/materials/coverage_units.h"
#include "case/materials/source_view_test_support.h"
#include "workspace/workbench/records.h"
#include "workspace/workbench/workspaces.h"

namespace qm::run_contract::testing {

// Seeds one case for the loader and the history reader. The data space, the case, the principal
// and the material root come from the base fixture; the helpers fill in these ids, so a test
// passes only what it varies. Helpers build on each other through returned ids: material() gives
// the link that coverage() takes, procedure() the id for focus(), workspace() the one for
// document(), and document() the one for overview_head(). Most timestamps default to kT, so a test
// that depends on order must pass its own times or revisions.
class CaseContextFixture : public materials::testing::SourceViewFixture {
protected:
    void SetUp() override {
        SourceViewFixture::SetUp();
        // canonical() resolves symbolic links and needs an existing folder. A temporary folder may
        // be reached through a link, and the resolved path gives the helpers one spelling of it.
        files = std::filesystem::canonical(dir.path());
        // Has to be set before the first material() call, which hands this folder on for the
        // recognised text.
        paths.source_views_dir = files / "source-views";
        std::filesystem::create_directories(paths.source_views_dir);
    }

    // Adds the quotation marks and nothing else, so the texts given to the helpers must hold no
    // single quote. JSON strings with double quotes pass through unchanged.
    static std::string q(const std::string& s) { return "'" + s + "'"; }
    // An absent value becomes the bare word NULL, while an empty string stays an empty text; the
    // readers under test can tell the two apart.
    static std::string q_or_null(const std::optional<std::string>& s) { return s ? q(*s) : "NULL"; }
    // The table passed is the one the statement inserts into. It serves the rows whose tables
    // belong to other subsystems; rows that need no such treatment go through exec.
    void unguarded(const std::string& table, const std::string& sql) {
        db::testing::exec_unguarded(database(), table, sql);
    }

    // A recognised material at `relative_path`; its document link id.
    std::string material(const std::string& relative_path, const std::string& text = "识别稿正文") {
        // In this method `text` is the parameter and hides the base's query helper of that name,
        // which the methods below call.
        return add_readable_view(paths.source_views_dir, files, relative_path, text);
    }
    // The active source view of a material, and the coverage key of it.
    std::string source_view_of(const std::string& link_id) {
        // The state filter picks the view in force, so pages and coverage written through this id
        // belong to the view that is active at the time of the call.
        return text("SELECT id FROM source_views WHERE document_link_id = " + q(link_id) + " AND state = 'active'");
    }
    // Builds the key from the stored rows and lets the product's own coverage_unit_ref turn it
    // into text, so the reference has the form the real code gives it. The material must already
    // have an active view.
    std::string unit_ref_of(const std::string& link_id, const std::string& kind = "source_view") {
        const std::string view = source_view_of(link_id);
        materials::CoverageKey key;
        // The source view names only its content version; the document behind it is reached
        // through that version.
        key.document_id = text(
            "SELECT v.document_id FROM source_views s JOIN document_content_versions v ON v.id = "
            "s.content_version_id WHERE s.id = " +
            q(view));
        key.content_version = text("SELECT content_version_id FROM source_views WHERE id = " + q(view));
        key.source_view_revision = scalar("SELECT revision FROM source_views WHERE id = " + q(view));
        // Only "text" selects the text dimension; any other kind falls back to source_view. The
        // dimension is part of the key, which lets one view carry two coverage items with
        // different references.
        key.analysis_dimension = kind == "text" ? materials::CoverageKind::text : materials::CoverageKind::source_view;
        return materials::coverage_unit_ref(key);
    }

    // A workspace of the case (or, with `standalone`, one without a case).
    std::string workspace(bool standalone = false) {
        // An immediate transaction takes SQLite's write lock at the start instead of at the first
        // write. The workspace is made by the product's own function, not by a hand-written row.
        auto txn = db::begin_immediate_transaction(pool());
        EXPECT_TRUE(txn);
        auto w = workbench::create_workbench_workspace(
            txn->conn(), "工作台", space, principal,
            standalone ? workbench::WorkspaceScope::standalone() : workbench::WorkspaceScope::for_case(case_id));
        EXPECT_TRUE(w) << w.error().text();
        // Without the commit the new workspace would be rolled back and the rows that refer to its
        // id would point at nothing.
        EXPECT_TRUE(txn->commit());
        // When the creation failed the test is already marked as failed, and the empty id only
        // lets it run on.
        return w ? w->id : std::string();
    }
    // Only updated_at can be varied; created_at stays kT, so tests about the newest document work
    // through that one column.
    std::string document(const std::string& workspace_id, const std::string& title, const std::string& body = "正文",
                         const std::string& updated_at = kT, bool archived = false) {
        const std::string id = core::new_uuid_v4();
        // The version is 1 and the revision 3, so a reader that took one for the other would show
        // a wrong number.
        unguarded("workbench_documents",
                  "INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_version, "
                  "current_body, revision, archived_at, created_at, updated_at) VALUES (" +
                      q(id) + ", " + q(space) + ", " + q(workspace_id) + ", " + q(title) + ", 1, " + q(body) + ", 3, " +
                      (archived ? q(kT) : "NULL") + ", " + q(kT) + ", " + q(updated_at) + ")");
        return id;
    }

    // The overview report of the case at `version` over document `document_id`.
    void overview_head(const std::string& workspace_id, const std::string& document_id, int version,
                       const std::string& freshness = "current",
                       const std::optional<std::string>& stale_reason = std::nullopt,
                       const std::optional<std::string>& of_case = std::nullopt) {
        // Version 0 stands for a head without a report: the state is then "empty" whatever
        // freshness says, and both catalogue columns are NULL. From version 1 on, the given
        // freshness is stored together with a catalogue id and its hash.
        const bool empty = version == 0;
        unguarded("case_overview_report_heads",
                  "INSERT INTO case_overview_report_heads (id, data_space_id, case_file_id, workspace_id, document_id, "
                  "current_report_version, freshness_state, current_catalog_id, current_catalog_manifest_sha256, "
                  "stale_reason, stale_at, created_at, updated_at) VALUES (" +
                      q(core::new_uuid_v4()) + ", " + q(space) + ", " + q(of_case.value_or(case_id)) + ", " +
                      q(workspace_id) + ", " + q(document_id) + ", " + std::to_string(version) + ", " +
                      q(empty ? "empty" : freshness) + ", " +
                      (empty ? "NULL, NULL" : "'catalog-1', " + q(std::string(64, 'c'))) + ", " +
                      q_or_null(stale_reason) + ", " + (freshness == "stale" ? q(kT) : "NULL") + ", " + q(kT) + ", " +
                      q(kT) + ")");
    }

    // A fact of the case; with `state`, its latest object status.
    void fact(const std::string& subject, const std::string& value, const std::string& created_at,
              const std::string& status = "confirmed", const std::optional<std::string>& state = std::nullopt) {
        const std::string id = core::new_uuid_v4();
        // The value goes in as raw JSON text, so a string needs its own double quotes. The
        // predicate is the same for each fact, and the subject tells them apart.
        unguarded("fact_assertions",
                  "INSERT INTO fact_assertions (id, data_space_id, case_file_id, subject, predicate, value_json, "
                  "assertion_status, origin, created_operation_id, created_at) VALUES (" +
                      q(id) + ", " + q(space) + ", " + q(case_id) + ", " + q(subject) + ", '金额', " + q(value) + ", " +
                      q(status) + ", 'analysis', 'op-1', " + q(created_at) + ")");
        // Without a state no status event is written at all, and such a confirmed fact is still
        // listed.
        if (state) {
            // Writes "active" at revision 1 and the wanted state at revision 2, both at the same
            // time. A reader that took the first event, or went by time alone, could mistake a
            // retracted fact for an active one.
            for (int revision = 1; revision <= 2; ++revision)
                unguarded("domain_object_status_events",
                          "INSERT INTO domain_object_status_events (id, data_space_id, case_file_id, object_type, "
                          "object_id, state, operation_id, result_revision, created_at) VALUES (" +
                              q(core::new_uuid_v4()) + ", " + q(space) + ", " + q(case_id) + ", 'fact_assertion', " +
                              q(id) + ", " + q(revision == 1 ? "active" : *state) + ", 'op-1', " +
                              std::to_string(revision) + ", " + q(kT) + ")");
        }
    }

    // A first-instance procedure of the case; its id.
    std::string procedure(const std::optional<std::string>& case_number) {
        const std::string id = core::new_uuid_v4();
        // Writing the row does not make the procedure current, even with legacy_is_current set to
        // 1; that takes a focus() call with the returned id.
        unguarded("procedures",
                  "INSERT INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, sequence, "
                  "case_number_raw, legacy_is_current, lifecycle_state, work_attribution, assertion_status, origin, "
                  "user_locked, created_operation_id, created_at, updated_at) VALUES (" +
                      q(id) + ", " + q(space) + ", " + q(case_id) + ", 'trial_first', 'civil', 1, " +
                      q_or_null(case_number) + ", 1, 'in_progress', 'firm_handled', 'confirmed', 'user', 0, 'op-1', " +
                      q(kT) + ", " + q(kT) + ")");
        return id;
    }
    // Adds an event and leaves the earlier ones in place. Every event has the same time, so a test
    // that moves the focus must pass a higher revision each time. Without a procedure id the event
    // says that none is current.
    void focus(const std::optional<std::string>& procedure_id, int revision = 1) {
        unguarded("case_focus_events",
                  "INSERT INTO case_focus_events (id, data_space_id, case_file_id, procedure_id, operation_id, "
                  "result_revision, created_at) VALUES (" +
                      q(core::new_uuid_v4()) + ", " + q(space) + ", " + q(case_id) + ", " + q_or_null(procedure_id) +
                      ", 'op-1', " + std::to_string(revision) + ", " + q(kT) + ")");
    }

    // Another case of the data space (a litigation case unless told); its id.
    std::string another_case(const std::string& scenario = "litigation", bool archived = false) {
        const std::string id = core::new_uuid_v4();
        // Only consultation and diligence are matter kinds of their own. For "criminal" the matter
        // is litigation, and the scenario and the classification say criminal.
        const std::string matter = scenario == "consultation" || scenario == "diligence" ? scenario : "litigation";
        // Three scenarios have a classification; the rest, consultation among them, store NULL,
        // which the loader shows as 未分类.
        const std::string classification = scenario == "litigation"    ? q("civil_commercial")
                                           : scenario == "criminal"    ? q("criminal")
                                           : scenario == "enforcement" ? q("enforcement")
                                                                       : "NULL";
        exec(
            "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
            "created_by_principal_id, archived_at, created_at, updated_at) VALUES (" +
            q(id) + ", " + q(space) + ", '另一案件', " + q(matter) + ", " + q(scenario) + ", " + classification + ", " +
            q(principal) + ", " + (archived ? q(kT) : "NULL") + ", " + q(kT) + ", " + q(kT) + ")");
        return id;
    }

    // `count` stored messages of `bytes` ASCII bytes each in run epoch
    // `epoch` of the session, user and assistant in turn, under `label`.
    void messages(const std::string& session, int epoch, int count, std::size_t bytes,
                  const std::optional<std::string>& label = "general", const std::string& first_role = "user") {
        // The two roles take turns by revision: odd ones get first_role and even ones the other.
        const std::string other = first_role == "user" ? "assistant" : "user";
        // The recursive query counts i from 1 to count; its first row comes without a test, so
        // count must be at least 1. The content is made inside SQLite: hex of n zero bytes is 2n
        // zeros, and each pair becomes one x, so 3 bytes give "000000" and then "xxx".
        unguarded("agent_session_messages",
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
                      ") INSERT INTO agent_session_messages (session_id, run_epoch, revision, protocol_base_revision, "
                      "event_id, role, content, created_at) SELECT " +
                      q(session) + ", " + std::to_string(epoch) +
                      ", i, i - 1, 'event-' || i, CASE WHEN i % 2 = 1 THEN " + q(first_role) + " ELSE " + q(other) +
                      " END, replace(hex(zeroblob(" + std::to_string(bytes) + ")), '00', 'x'), " + q(kT) + " FROM n");
        // Passing nullopt leaves the epoch without a label row, which is not the same as a label
        // with empty text.
        if (label)
            exec(
                "INSERT INTO agent_run_page_labels (session_id, run_epoch, run_id, history_label, created_at) VALUES "
                "(" +
                q(session) + ", " + std::to_string(epoch) + ", " + q(core::new_uuid_v4()) + ", " + q(*label) + ", " +
                q(kT) + ")");
    }
    // One stored message of the given text.
    void message(const std::string& session, int epoch, int revision, const std::string& role,
                 const std::string& content) {
        // The base revision is the one before, so a session's messages should be numbered from 1
        // without gaps. No label row is written here, unlike in messages().
        unguarded("agent_session_messages",
                  "INSERT INTO agent_session_messages (session_id, run_epoch, revision, protocol_base_revision, "
                  "event_id, role, content, created_at) VALUES (" +
                      q(session) + ", " + std::to_string(epoch) + ", " + std::to_string(revision) + ", " +
                      std::to_string(revision - 1) + ", " + q(core::new_uuid_v4()) + ", " + q(role) + ", " +
                      q(content) + ", " + q(kT) + ")");
    }

    // The case's analysis job in `state`; its id.
    std::string analysis_job(const std::string& state, const std::string& updated_at = kT) {
        const std::string id = core::new_uuid_v4();
        // These four states are final and get a terminal_at; a partial result counts as final too.
        // Others, such as queued, keep it NULL.
        const bool terminal = state == "partial" || state == "succeeded" || state == "failed" || state == "cancelled";
        unguarded(
            "analysis_jobs",
            "INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, "
            "scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, state, created_at, updated_at, "
            "terminal_at) VALUES (" +
                q(id) + ", " + q(space) + ", 'task-1', 'case_file', " + q(case_id) + ", " + q(root_id) +
                ", 1, 'initial_analysis', 'skills-1', '[]', " + q(state) + ", " + q(kT) + ", " + q(updated_at) + ", " +
                (terminal ? q(kT) : "NULL") + ")");
        return id;
    }
    // One coverage item of the job; on a material's source view when given.
    void coverage(const std::string& job, const std::string& state, const std::optional<std::string>& reason,
                  const std::optional<std::string>& link_id = std::nullopt, const std::string& kind = "source_view") {
        // Without a material the reference is a unique text that no coverage key produces, and
        // source_view_id is NULL. Several such items can stand in one job without sharing a
        // reference, but a failed one among them makes the summary unreadable.
        const std::string unit = link_id ? unit_ref_of(*link_id, kind) : "inventory-free-" + core::new_uuid_v4();
        unguarded("coverage_items",
                  "INSERT INTO coverage_items (id, data_space_id, analysis_job_id, source_view_id, unit_ref, "
                  "coverage_kind, state, required, reason_code, updated_at) VALUES (" +
                      q(core::new_uuid_v4()) + ", " + q(space) + ", " + q(job) + ", " +
                      (link_id ? q(source_view_of(*link_id)) : "NULL") + ", " + q(unit) + ", " + q(kind) + ", " +
                      q(state) + ", 1, " + q_or_null(reason) + ", " + q(kT) + ")");
    }

    // Exists before SetUp runs, which reads its path.
    qm::testing::TempDir dir;
    std::filesystem::path files;  // the folder's canonical path
    // SetUp fills in source_views_dir only; the other paths keep their defaults.
    base::V5Paths paths;
};

}  // namespace qm::run_contract::testing
