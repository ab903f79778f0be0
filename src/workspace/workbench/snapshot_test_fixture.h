// The snapshot tests' fixture: the workbench fixture with a data home of its
// own, and rows the snapshot reads that other subsystems write (artifacts,
// attachments, hearings, installed skills).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/core/ids.h"
#include "foundation/db/db_test_support.h"
#include "workspace/workbench/artifact_commands.h"
#include "workspace/workbench/artifact_content.h"
#include "workspace/workbench/artifact_versions.h"
#include "workspace/workbench/snapshot.h"
#include "workspace/workbench/snapshot_test_support.h"
#include "workspace/workbench/workbench_test_fixture.h"

namespace qm::workbench::testing {

// Seeds rows straight into the test database and reads them back through
// load_workbench_shell_snapshot, so a test arranges its state with the helpers and then asserts on
// one returned value. SetUp has to run first, because the helpers lean on the command table, the
// layout and the ids it prepares. The artifact, attachment and hearing helpers return the id they
// made, for use in later calls. Where a helper takes no time from the caller it stamps kT, which
// keeps orderings by time predictable. Two static helpers unpack command answers into text or
// JSON.
class SnapshotFixture : public WorkbenchCommandsFixture {
protected:
    void SetUp() override {
        WorkbenchCommandsFixture::SetUp();
        register_workbench_artifact_commands(table);
        paths = db::testing::fresh_layout(dir);
        std::filesystem::create_directories(paths.artifacts_dir);
        // The command state gets its own copy of the paths, so this has to follow the layout call,
        // and a later change to `paths` would not reach the commands.
        state.manage(std::make_shared<base::V5Paths>(paths));
    }
    db::Pool& pool() { return database().pool(); }
    std::expected<WorkbenchShellSnapshot, std::string> snapshot(const std::string& workspace,
                                                                std::optional<std::string> item = std::nullopt,
                                                                std::optional<std::string> hearing = std::nullopt) {
        // The loader takes the hearing before the item, the reverse of this helper's own parameter
        // order. Both are optional strings, so swapping them would still compile.
        return load_workbench_shell_snapshot(pool(), space, workspace, hearing, item);
    }
    TurnSeeder seeder() { return TurnSeeder(database(), space, principal); }

    std::string artifact_with_body(const std::string& workspace, const std::string& body, const std::string& at = kT) {
        const std::string id = core::new_uuid_v4();
        // Only updated_at takes the caller's time; created_at stays at kT, so artifacts made with
        // different times differ in their last change alone.
        exec("INSERT INTO workbench_artifacts (id, data_space_id, workspace_id, kind, title, created_at, updated_at) "
             "VALUES (" + q(id) + ", " + q(space) + ", " + q(workspace) + ", 'report', '风险报告', " + q(kT) + ", " +
             q(at) + ")");
        // The locator, hash and size returned here go unchanged into the version row below, so
        // that row describes exactly the bytes just written.
        auto c = write_managed_artifact_content(paths, id, body).value();
        auto txn = db::begin_immediate_transaction(pool());
        EXPECT_TRUE(txn);
        EXPECT_TRUE(append_workbench_artifact_version(txn->conn(), space, id, principal, c.content_locator,
                                                      c.content_sha256, c.byte_size, std::nullopt));
        EXPECT_TRUE(txn->commit());
        // The version append moves updated_at; put it where the test wants it.
        exec("UPDATE workbench_artifacts SET updated_at = " + q(at) + " WHERE id = " + q(id));
        return id;
    }
    void set_document(const std::string& id, const std::string& body, const std::string& at) {
        // Overwrites the body in place and adds no version. An id that matches no document changes
        // no row, and SQL does not count that as an error.
        exec("UPDATE workbench_documents SET current_body = " + q(body) + ", updated_at = " + q(at) + " WHERE id = " +
             q(id));
    }

    // An attachment row of the workspace as the attachment intake leaves it.
    struct Attachment {
        // The defaults describe a readable, fully extracted file picked by the user, so a test
        // sets only the members it is about.
        std::string filename = "合同.pdf", display_name = "合同.pdf";
        std::string access_state = "accessible", extraction_status = "ready";
        std::optional<std::string> last_error;
        std::string origin_kind = "user_selected";
        std::optional<std::string> managed_case_id, managed_principal_id;
        std::string created_at = kT;
        std::string canonical_path;  // a path of its own when empty
    };
    std::string attachment(const std::string& workspace, const Attachment& a) {
        const std::string id = core::new_uuid_v4();
        // Decides whether the row carries derived text: "ready" fills both the reference and its
        // hash, while any other status leaves both NULL.
        const bool ready = a.extraction_status == "ready";
        // An absent optional becomes SQL NULL, whereas a present but empty string is written as
        // ''.
        auto opt = [](const std::optional<std::string>& v) { return v ? q(*v) : std::string("NULL"); };
        // Putting the new id in the default path keeps two attachments from sharing one. The same
        // value serves as source_path and canonical_path, and no file is created there.
        const std::string path = a.canonical_path.empty() ? "/nowhere/" + id + ".pdf" : a.canonical_path;
        // Court deliveries come in through their own guarded intake.
        db::testing::exec_unguarded(database(), "workspace_attachments", "INSERT INTO workspace_attachments (id, data_space_id, workspace_id, filename, display_name, source_path, "
             "canonical_path, file_identity, source_sha256, byte_size, access_state, extraction_status, "
             "derived_text_ref, derived_text_sha256, last_error, created_at, updated_at, origin_kind, managed_case_id, "
             "managed_principal_id) VALUES (" + q(id) + ", " + q(space) + ", " + q(workspace) + ", " + q(a.filename) +
             ", " + q(a.display_name) + ", " + q(path) + ", " + q(path) + ", 'linux:1:" + id +
             "', " + q(std::string(64, 'd')) + ", 10, " + q(a.access_state) + ", " + q(a.extraction_status) + ", " +
             (ready ? q("derived/" + id) : "NULL") + ", " + (ready ? q(std::string(64, 'e')) : "NULL") + ", " +
             opt(a.last_error) + ", " + q(a.created_at) + ", " + q(a.created_at) + ", " + q(a.origin_kind) + ", " +
             opt(a.managed_case_id) + ", " + opt(a.managed_principal_id) + ")");
        return id;
    }

    // A hearing of the case whose assistant conversation is `conversation`.
    std::string hearing(const std::string& case_id, const std::string& conversation, bool deleted = false) {
        const std::string id = core::new_uuid_v4();
        // The sequence number is raised before use, so a test's first hearing gets 1 and the next
        // 2, even when they belong to different cases. A deleted hearing is the same row with
        // deleted_at set.
        exec("INSERT INTO hearing_sessions (id, data_space_id, case_id, seq, title, our_side, assistant_conversation_id, "
             "started_at, created_at, updated_at, deleted_at) VALUES (" + q(id) + ", " + q(space) + ", " + q(case_id) +
             ", " + std::to_string(++hearing_seq_) + ", '开庭', 'plaintiff', " + q(conversation) + ", " + q(kT) + ", " + q(kT) + ", " + q(kT) + ", " +
             (deleted ? q(kT) : std::string("NULL")) + ")");
        return id;
    }

    // An installed instruction skill of the data space.
    void install_skill(const std::string& name) {
        // Both ids are made up front because the rows name each other: the skill points to its
        // current revision and the revision to its skill, so whichever is inserted first refers to
        // a row not there yet.
        const std::string skill = core::new_uuid_v4(), revision = core::new_uuid_v4();
        db::testing::exec_unguarded(
            database(), "",
            "INSERT INTO skills (id, data_space_id, name, source_kind, removable, current_revision_id, "
            "lifecycle_state, enabled, created_at, updated_at) VALUES (" + q(skill) + ", " + q(space) + ", " + q(name) +
                ", 'built_in', 0, " + q(revision) + ", 'installed', 1, " + q(kT) + ", " + q(kT) +
                "); INSERT INTO skill_revisions (id, skill_id, data_space_id, source_kind, immutable_revision, "
                "content_kind, content_sha256, content_root, installed_at) VALUES (" + q(revision) + ", " + q(skill) +
                ", " + q(space) + ", 'built_in', 'r1', 'instruction', " + q(std::string(64, 'f')) + ", 'root', " +
                q(kT) + ")",
            true);
    }

    // The text a command refused with.
    static std::string error_of(const commands::CommandAnswer& answer) {
        EXPECT_FALSE(answer.ok());
        // A refusal's body is itself a JSON string, so it is parsed to strip the quotes and
        // escapes; a body holding another JSON type would throw here.
        return core::Json::parse(answer.body()).get<std::string>();
    }
    // The JSON a command answered, whether as a value or as text.
    static core::Json json_of(const commands::CommandAnswer& answer) {
        EXPECT_TRUE(answer.ok()) << answer.body();
        // The expectation above does not stop the test, so a refused command yields a null JSON
        // here instead of having its error text taken for the answer.
        if (!answer.ok()) return core::Json();
        // The structured value wins when there is one; a missing or null value falls back to
        // parsing the text body.
        return answer.json() && !answer.json()->is_null() ? *answer.json() : core::Json::parse(answer.body());
    }

    qm::testing::TempDir dir;
    base::V5Paths paths;

private:
    int hearing_seq_ = 0;
};

}  // namespace qm::workbench::testing
