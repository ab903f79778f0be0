/*
 * Runs the compensation of a blank document against a real database and checks three traces of it:
 * the state of the document row, the number of archive audit events and the log lines that name
 * the document. The fixture commits a workspace before each test, and the tests then prepare a
 * document that can be deleted, can only be archived, or can be neither. Since the compensated
 * function returns nothing, the log is the one place where the tests can read its failure code.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/db/db_test_support.h"
#include "workspace/workbench/compensation.h"
#include "workspace/workbench/workbench_test_fixture.h"

namespace qm::workbench {
namespace {

// The last lines of the process's log that name `document_id`.
std::vector<std::string> lines_naming(const std::string& document_id) {
    // The log belongs to the process and may hold lines of other tests, so lines are picked by
    // document id; a new document per test keeps the results apart.
    std::vector<std::string> out;
    for (const auto& line : base::recent_log_lines())
        if (line.find("document_id=" + document_id) != std::string::npos) out.push_back(line);
    return out;
}

class BlankDocumentCompensationTest : public testing::WorkbenchFixture {
protected:
    void SetUp() override {
        WorkbenchFixture::SetUp();
        workspace = committed_workspace();
    }
    // An empty `ds` stands for the fixture's own data space, so a test can pass a malformed one
    // without repeating the usual one.
    void compensate(const std::string& doc, int64_t expected = 1, const std::string& ds = {}) {
        compensate_blank_artifact_document(database().pool(), ds.empty() ? space : ds, doc, "save_failed", expected);
    }
    std::string row_state(const std::string& doc) {
        // A deleted row and one that never existed both read "gone"; otherwise the text joins
        // revision and state, as in "2 archived".
        if (count("SELECT count(*) FROM workbench_documents WHERE id = " + q(doc)) == 0) return "gone";
        return text("SELECT revision || (CASE WHEN archived_at IS NULL THEN ' live' ELSE ' archived' END) "
                    "FROM workbench_documents WHERE id = " + q(doc));
    }
    int64_t archive_events(const std::string& doc) {
        return count("SELECT count(*) FROM workbench_audit_events WHERE subject_id = " + q(doc) +
                     " AND action = 'archived'");
    }
    std::string failure_line(const std::string& doc, const std::string& code) {
        return "[artifact-save] blank document compensation failed reason=save_failed document_id=" + doc +
               " compensation=" + code;
    }
    static bool holds(const std::vector<std::string>& lines, const std::string& needle) {
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    void refer_from_recognition_draft(const std::string& doc) {
        // Only document_id matters to the compensation: its delete looks for that id in this
        // table, and the job and view values are mere fillers.
        db::testing::exec_unguarded(
            database(), "",
            "INSERT INTO material_workspace_documents (data_space_id, analysis_job_id, source_view_id, document_id, "
            "source_sha256, created_at, updated_at) VALUES (" + q(space) + ", 'job', 'view', " + q(doc) + ", 'sha', " +
                q(testing::kT) + ", " + q(testing::kT) + ")");
    }
    std::string workspace;
};

TEST_F(BlankDocumentCompensationTest, AnUntouchedDocumentIsDeletedWithoutATrace) {
    const std::string doc = committed_document(workspace);
    compensate(doc);
    EXPECT_EQ(row_state(doc), "gone");
    // No archive event shows that the row went by the delete and not by way of the archive.
    EXPECT_EQ(archive_events(doc), 0);
    EXPECT_TRUE(lines_naming(doc).empty());
}

TEST_F(BlankDocumentCompensationTest, AReferredDocumentIsArchivedInstead) {
    const std::string doc = committed_document(workspace);
    refer_from_recognition_draft(doc);
    compensate(doc);
    // Archiving raises the revision from 1 to 2, and the audit event carries the new number.
    EXPECT_EQ(row_state(doc), "2 archived");
    EXPECT_EQ(text("SELECT detail_json FROM workbench_audit_events WHERE subject_id = " + q(doc) +
                   " AND action = 'archived'"),
              "{\"revision\":2}");
    // The delete matched no row but did not fail, so even the line about a rejected hard delete is
    // absent.
    EXPECT_TRUE(lines_naming(doc).empty());
}

TEST_F(BlankDocumentCompensationTest, ADeleteTheDatabaseRefusesIsLoggedAndTheDocumentArchived) {
    const std::string doc = committed_document(workspace);
    // RAISE(ABORT) undoes the delete statement but leaves the transaction open, which is what lets
    // the archive follow in the same one.
    exec("CREATE TRIGGER test_keep_documents BEFORE DELETE ON workbench_documents BEGIN "
         "SELECT RAISE(ABORT, 'documents are kept'); END");
    compensate(doc);
    EXPECT_EQ(row_state(doc), "2 archived");
    EXPECT_EQ(archive_events(doc), 1);
    const auto lines = lines_naming(doc);
    // Exactly one line: the rejected delete is reported, and since the archive succeeded no
    // failure line comes after it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(holds(lines, "[artifact-save] blank document hard delete rejected reason=hard_delete_rejected "
                             "document_id=" + doc));
}

TEST_F(BlankDocumentCompensationTest, WhatCannotBeDeletedOrArchivedIsLeftAsItWasAndLogged) {
    // A first version arrived after all: the compensation holds revision 1,
    // the document is at 2.
    const std::string saved = committed_document(workspace);
    {
        // The inner scope ends this transaction before the compensation opens its own on the same
        // thread. The save takes the document from revision 1 to 2.
        auto txn = db::begin_immediate_transaction(database().pool());
        ASSERT_TRUE(txn);
        ASSERT_TRUE(save_workbench_document_version(txn->conn(), {space, saved, 1, "正文", principal, {}, {}}));
        ASSERT_TRUE(txn->commit());
    }
    // A versioned document whose workspace row has gone.
    const std::string other_workspace = committed_workspace();
    const std::string orphan = committed_document(other_workspace);
    // The version row blocks the delete, which does not look at the workspace; without it the
    // orphan would simply be deleted. The insert leaves the document at revision 1, so the archive
    // step gets as far as the missing workspace.
    exec("INSERT INTO workbench_document_versions (document_id, version, body, author_principal_id, created_at) "
         "VALUES (" + q(orphan) + ", 1, '正文', " + q(principal) + ", " + q(testing::kT) + ")");
    db::testing::exec_unguarded(database(), "workbench_workspaces",
                                "DELETE FROM workbench_workspaces WHERE id = " + q(other_workspace));
    const std::string blank = committed_document(workspace);
    const std::string unknown = core::new_uuid_v4();

    struct Case {
        const char* name;
        std::string doc;
        int64_t expected;
        std::string ds;
        std::string state_after;
        std::string code;
    };
    // The blank document serves two cases, which works because neither changes it. The malformed
    // ids stop before the transaction; the other rows get through to the archive step and fail
    // there.
    const Case cases[] = {
        {"revision moved", saved, 1, space, "2 live", "revision_conflict"},
        {"held at another revision", blank, 2, space, "1 live", "revision_conflict"},
        {"no such document", unknown, 1, space, "gone", "not_found"},
        {"workspace row missing", orphan, 1, space, "1 live", "corrupt"},
        {"data space not an id", blank, 1, "not-a-uuid", "1 live", "data_space_id"},
        {"document not an id", "文稿", 1, space, "gone", "document_id"},
    };
    for (const auto& c : cases) {
        compensate(c.doc, c.expected, c.ds);
        EXPECT_EQ(row_state(c.doc), c.state_after) << c.name;
        EXPECT_EQ(archive_events(c.doc), 0) << c.name;
        // A search and not a count, because the log keeps the line of the earlier case that used
        // the same document.
        EXPECT_TRUE(holds(lines_naming(c.doc), failure_line(c.doc, c.code))) << c.name;
    }
}

TEST_F(BlankDocumentCompensationTest, AnArchivedDocumentCountsAsDone) {
    const std::string doc = committed_document(workspace);
    // Sets the mark directly and leaves the revision at 1, so "1 archived" below proves that the
    // compensation did not archive a second time.
    exec("UPDATE workbench_documents SET archived_at = " + q(testing::kT) + " WHERE id = " + q(doc));
    refer_from_recognition_draft(doc);
    compensate(doc);
    EXPECT_EQ(row_state(doc), "1 archived");
    EXPECT_EQ(archive_events(doc), 0);
    EXPECT_TRUE(lines_naming(doc).empty());
}

TEST_F(BlankDocumentCompensationTest, TwoPrincipalsInTheDataSpaceChangeNothing) {
    const std::string doc = committed_document(workspace);
    exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
         q(core::new_uuid_v4()) + ", " + q(space) + ", 'local_user', " + q(core::new_uuid_v4()) + ", " +
         q(testing::kT) + ")");
    // The document is untouched and would be deleted if the data space had one principal; the
    // count is checked before the delete is tried.
    compensate(doc);
    EXPECT_EQ(row_state(doc), "1 live");
    EXPECT_TRUE(holds(lines_naming(doc), failure_line(doc, "principal_not_unique")));
}

}  // namespace
}  // namespace qm::workbench
