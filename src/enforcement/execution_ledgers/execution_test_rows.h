// Rows of a case's execution work as the report runs, the pages and the
// execution workspace leave them, written straight into the test's own
// business database (guards and foreign keys set aside, as those writers
// hold them themselves).
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/business_db_test_support.h"
#include "foundation/db/host_scope.h"

namespace qm::execution_ledgers::testing {

// Builds an SQL text literal: wrapped in single quotes, with each quote inside doubled, so `it's`
// becomes `'it''s'`. The inserts below paste values into the statement text instead of binding
// them, so a text argument has to pass through here or it would end the literal early.
inline std::string q(std::string_view s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}
// Needed for overload choice: a std::string converts equally well to a string_view and to an
// optional, so without this exact match the call would be ambiguous.
inline std::string q(const std::string& s) { return q(std::string_view(s)); }
// The same for literals and C strings. `s` must not be null, as the string_view made from it
// measures its length.
inline std::string q(const char* s) { return q(std::string_view(s)); }
// An empty optional becomes the bare keyword NULL, while an empty string becomes `''`, so a test
// can write either and the column keeps them apart.
inline std::string q(const std::optional<std::string>& s) { return s ? q(std::string_view(*s)) : std::string("NULL"); }

// One database of its own per instance: a table's rows never meet.
struct ExecutionRows {
    // Declared ahead of `db` on purpose: members are initialized in this order, and open() needs
    // the directory. Destruction runs in reverse, so the database object goes before its
    // directory.
    std::unique_ptr<qm::testing::TempDir> dir = std::make_unique<qm::testing::TempDir>();
    db::V5Database db = open();
    std::string space, case_id = "case-1", workspace = "ws-1";

    // Runs as the initializer of `db`, when `dir` is the only member already set; it must not read
    // `space`, `case_id` or `workspace`.
    db::V5Database open() {
        auto opened = db::testing::copy_business_database(db::testing::fresh_layout(*dir));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
        return std::move(*opened);
    }

    // The order matters: the data space row goes in first so that the resolver can find one, and
    // the principal, case and workspace rows then carry the id it returned. OR IGNORE lets the
    // seed rows coexist with the same rows in the copied database.
    ExecutionRows() {
        exec("data_spaces", "INSERT OR IGNORE INTO data_spaces (id, kind, created_at) VALUES ('space-1', 'personal', 'a')");
        auto resolved = db::resolve_host_data_space(db.pool());
        EXPECT_TRUE(resolved) << resolved.error();
        // Later rows take the resolved id, not the literal 'space-1'. If resolving fails, the test
        // is already marked failed and goes on with an empty id.
        space = resolved.value_or("");
        exec("execution_principals",
             "INSERT OR IGNORE INTO execution_principals (id, data_space_id, kind, installation_id, created_at) "
             "VALUES ('p', " + q(space) + ", 'local_user', 'i', 'a')");
        add_case(case_id);
        add_workspace(workspace, case_id);
    }

    // All row writers below end here. `table` names the table that `sql` changes, so a method that
    // touches two tables calls this twice.
    void exec(const std::string& table, const std::string& sql) { db::testing::exec_unguarded(db, table, sql, true); }

    // Times such as 'a' and 'z' are plain text, not dates. Where order matters to a test, the
    // method takes the time as an argument, and text comparison puts 'a' before 'b'.
    void add_case(const std::string& id, std::string_view matter = "litigation", std::string_view scenario = "enforcement") {
        exec("case_files",
             fmt::format("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
                         "created_by_principal_id, created_at, updated_at) VALUES ({}, {}, '张三申请执行李四', {}, {}, "
                         "'enforcement', 'p', 'a', 'a')",
                         q(id), q(space), q(matter), q(scenario)));
    }
    // `archived` picks a ready piece of SQL, which is why 'z' brings its own quotes and NULL has
    // none; passing either through q would quote it again.
    void add_workspace(const std::string& id, const std::string& case_of, bool archived = false) {
        exec("workbench_workspaces",
             fmt::format("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, "
                         "archived_at, created_at, updated_at) VALUES ({}, {}, 'case', {}, '工作台', 3, {}, 'a', 'a')",
                         q(id), q(space), q(case_of), archived ? "'z'" : "NULL"));
    }
    // A document of the workspace (the case's own unless named).
    void document(const std::string& id, std::string_view title = "执行工作报告",
                  std::optional<std::string> in_workspace = std::nullopt, std::string_view updated_at = "a") {
        // Starts at version 0 with an empty body and no version row; version() moves it on. The
        // default workspace is read from the member at call time, so reassigning `workspace`
        // redirects later calls.
        exec("workbench_documents",
             fmt::format("INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_version, "
                         "current_body, revision, created_at, updated_at) VALUES ({}, {}, {}, {}, 0, '', 1, 'a', {})",
                         q(id), q(space), q(in_workspace.value_or(workspace)), q(title), q(updated_at)));
    }
    // A version of the document; `run` none: the lawyer saved it alone. It
    // becomes the document's current version and body.
    void version(const std::string& document_id, int version, std::string_view body, std::optional<std::string> run,
                 std::string_view created_at) {
        // Run and session are set together or are both NULL. The session id is made from the
        // run's: run "r1" gives "session-of-r1", and no session row is added for it.
        exec("workbench_document_versions",
             fmt::format("INSERT INTO workbench_document_versions (document_id, version, body, author_principal_id, "
                         "source_run_id, source_session_id, created_at) VALUES ({}, {}, {}, 'p', {}, {}, {})",
                         q(document_id), version, q(body), q(run), run ? q("session-of-" + *run) : "NULL",
                         q(created_at)));
        // The latest call wins, not the highest number: saving version 2 and then 1 leaves 1
        // current. Each call adds one to the revision, so a new document with two versions stands
        // at 3. Call document() first, since without its row this update matches nothing while the
        // version row stays.
        exec("workbench_documents", fmt::format("UPDATE workbench_documents SET current_version = {}, current_body = {}, "
                                                "revision = revision + 1 WHERE id = {}",
                                                version, q(body), q(document_id)));
    }
    // Sets the archive time alone; versions, receipts, revision and updated_at stay as they were.
    void archive_document(const std::string& id) {
        exec("workbench_documents", "UPDATE workbench_documents SET archived_at = 'z' WHERE id = " + q(id));
    }
    // A receipt of the report save, in the document's workspace unless named.
    void receipt(const std::string& document_id, int version, std::string_view board_expected,
                 std::optional<std::string> in_workspace = std::nullopt) {
        // `board_expected` is pasted as raw JSON: "true" adds `,"boardProjectionExpected":true`,
        // and an empty text leaves the key out altogether. The ids are not JSON-escaped, so keep
        // quotes and backslashes out of them. The case is the struct's `case_id` even when another
        // workspace is named.
        receipt_detail(document_id,
                       fmt::format(R"({{"schema":"execution_report_receipt/v1","kind":"execution_report",)"
                                   R"("caseFileId":"{}","documentId":"{}","documentVersion":{}{}}})",
                                   case_id, document_id, version,
                                   board_expected.empty() ? "" : ",\"boardProjectionExpected\":" + std::string(board_expected)),
                       in_workspace);
    }
    // Stores `detail` word for word, quoted for SQL but not checked as JSON, so a test can write
    // receipts of another shape or broken ones.
    void receipt_detail(const std::string& document_id, const std::string& detail,
                        std::optional<std::string> in_workspace = std::nullopt) {
        exec("workbench_audit_events",
             fmt::format("INSERT INTO workbench_audit_events (data_space_id, workspace_id, subject_kind, subject_id, "
                         "action, detail_json, principal_id, occurred_at) VALUES ({}, {}, 'document', {}, "
                         "'execution_report_receipt', {}, 'p', 'a')",
                         q(space), q(in_workspace.value_or(workspace)), q(document_id), q(detail)));
    }
    // Neither the document nor its version is looked up, so a projection can name one that has no
    // row. `payload` is stored as given.
    void projection(const std::string& id, const std::string& document_id, int version, std::string_view payload,
                    std::string_view created_at) {
        exec("execution_board_projections",
             fmt::format("INSERT INTO execution_board_projections (id, data_space_id, case_file_id, document_id, "
                         "document_version, payload_json, created_at) VALUES ({}, {}, {}, {}, {}, {}, {})",
                         q(id), q(space), q(case_id), q(document_id), version, q(payload), q(created_at)));
    }
    // A conversation of the workspace (the case's own unless named).
    void conversation(const std::string& id, std::string_view updated_at, std::string_view purpose = "user",
                      std::optional<std::string> in_workspace = std::nullopt) {
        exec("workbench_conversations",
             fmt::format("INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, purpose, "
                         "created_at, updated_at) VALUES ({}, {}, {}, '新对话 1', {}, 'a', {})",
                         q(id), q(space), q(in_workspace.value_or(workspace)), q(purpose), q(updated_at)));
    }
    // Writes two rows, the session and its attachment to the conversation, both naming the same
    // pair of ids.
    void session(const std::string& conversation_id, const std::string& id, int attach_order,
                 std::string_view state = "active", int revision = 4) {
        exec("agent_sessions",
             fmt::format("INSERT INTO agent_sessions (id, data_space_id, conversation_id, state, revision, created_at, "
                         "updated_at) VALUES ({}, {}, {}, {}, {}, 'a', 'a')",
                         q(id), q(space), q(conversation_id), q(state), revision));
        // `attach_order` is the caller's to keep distinct and rising when a conversation gets
        // several sessions; nothing here counts them.
        exec("workbench_conversation_sessions",
             fmt::format("INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, "
                         "attached_at) VALUES ({}, {}, {}, 'a')",
                         q(conversation_id), q(id), attach_order));
    }
    // The session's run of `epoch`; `state` none: no run row for the epoch.
    void run(const std::string& session_id, int epoch, std::optional<std::string> state) {
        // Session "s1" and epoch 2 give "s1-run-2". A version saved with that run id still records
        // "session-of-s1-run-2" as its session, not "s1".
        const std::string run_id = session_id + "-run-" + std::to_string(epoch);
        // Without a state the epoch row below still names this run id, leaving an epoch whose run
        // is absent. The doubled braces are fmt's escape and reach the table as `{}`.
        if (state)
            exec("agent_runs", fmt::format("INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, "
                                           "capability_snapshot_id, envelope_json, state, created_at, updated_at) "
                                           "VALUES ({}, {}, 'p', {}, 'cap', '{{}}', {}, 'a', 'a')",
                                           q(run_id), q(space), q(session_id), q(*state)));
        // The two fingerprints are fixed fillers of different letters, so they tell the columns
        // apart but never one epoch from another.
        exec("agent_run_epochs",
             fmt::format("INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, session_protocol_version, "
                         "capability_snapshot_id, runtime_provenance_id, starting_session_revision, scope_revision, "
                         "workspace_fingerprint, source_fingerprint, created_at) VALUES ({}, {}, {}, 4, 'cap', 'prov', "
                         "0, 0, {}, {}, 'a')",
                         q(run_id), q(session_id), epoch, q(std::string(64, 'a')), q(std::string(64, 'b'))));
    }
    // The id comes from the conversation, "c1" giving "hearing-c1", so call this once per
    // conversation. The conversation's own row is not added.
    void hearing(const std::string& assistant_conversation_id) {
        exec("hearing_sessions",
             fmt::format("INSERT INTO hearing_sessions (id, data_space_id, case_id, seq, title, our_side, "
                         "assistant_conversation_id, started_at, created_at, updated_at) VALUES ({}, {}, {}, 1, '庭审', "
                         "'plaintiff', {}, 'a', 'a', 'a')",
                         q("hearing-" + assistant_conversation_id), q(space), q(case_id), q(assistant_conversation_id)));
    }
    // The id depends on the document alone: "d1" gives "row-d1" for any version, so a second call
    // for the same document repeats the id.
    void section_row(const std::string& document_id, int version) {
        exec("execution_report_section_rows",
             fmt::format("INSERT INTO execution_report_section_rows (id, data_space_id, case_file_id, document_id, "
                         "document_version, section, ordinal, payload_json, created_at) VALUES ({}, {}, {}, {}, {}, "
                         "'progress', 0, '{{}}', 'a')",
                         q("row-" + document_id), q(space), q(case_id), q(document_id), version));
    }
};

}  // namespace qm::execution_ledgers::testing
