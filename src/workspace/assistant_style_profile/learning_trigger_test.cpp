/*
 * Checks how saved workbench documents and AI outputs turn into a data space's learning job, and
 * that the evidence counts kept by the database agree with the rows behind them. The tests write
 * rows with plain SQL into a shared business database, call trigger_style_learning, and read the
 * job and profile rows back as text joined with '|'. No learner runs here, so the running and
 * succeeded states are set by UPDATE statements. Isolation comes from a new data space per test,
 * and the helper queries filter on it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "workspace/assistant_style_profile/learning_trigger.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::assistant_style_profile {
namespace {

// Holds one personal data space with a workspace and a local user, the parent rows that the
// documents and versions written by the tests refer to.
class StyleLearningTriggerTest : public ::testing::Test {
protected:
    // The database is shared between tests, so fresh ids are what keep one test's documents out of
    // another test's counts. A fixed space id would let evidence pile up from test to test.
    void SetUp() override {
        space = core::new_uuid_v4();
        workspace = core::new_uuid_v4();
        const std::string principal = core::new_uuid_v4();
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(space) + ", 'personal', " + q(kT) + ");" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
             q(principal) + ", " + q(space) + ", 'local_user', " + q(core::new_uuid_v4()) + ", " + q(kT) + ");" +
             "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, revision, created_at, "
             "updated_at) VALUES (" + q(workspace) + ", " + q(space) + ", 'standalone', '工作台', 1, " + q(kT) + ", " +
             q(kT) + ")");
        this->principal = principal;
    }
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    static void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }
    // Quotes without escaping, so it must only get text that holds no single quote, such as ids,
    // timestamps and hex digests.
    static std::string q(const std::string& s) { return "'" + s + "'"; }
    // Returns the first column of the first row. A query that yields no row fails the expectation,
    // which is why queries for a row that may be absent wrap it in COALESCE(..., 'none').
    std::string text(const std::string& sql) {
        auto conn = database().acquire();
        auto st = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(st && st->step().value_or(false)) << sql;
        return st ? st->column_text(0) : std::string();
    }
    // A document whose current version `versions` was saved at `at`; the
    // last `from_runs` versions came from an AI run.
    std::string document(int versions = 1, int from_runs = 0, const std::string& at = kT) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_version, current_body, "
             "revision, created_at, updated_at) VALUES (" + q(id) + ", " + q(space) + ", " + q(workspace) + ", '文稿', " +
             std::to_string(versions) + ", 'v" + std::to_string(versions) + "', " + std::to_string(versions + 1) + ", " +
             q(at) + ", " + q(at) + ")");
        // Versions are numbered from 1 and the AI ones come last. With versions = 3 and from_runs
        // = 2 the test is v > 1, so versions 2 and 3 get a source_run_id and version 1 gets NULL.
        // A non-null source_run_id is what makes a version count as an adoption.
        for (int v = 1; v <= versions; ++v) {
            const bool run = v > versions - from_runs;
            exec("INSERT INTO workbench_document_versions (document_id, version, body, author_principal_id, "
                 "source_run_id, created_at) VALUES (" + q(id) + ", " + std::to_string(v) + ", 'v" + std::to_string(v) +
                 "', " + q(principal) + ", " + (run ? q("run-" + std::to_string(v)) : std::string("NULL")) + ", " + q(at) + ")");
        }
        return id;
    }
    // Reads as state|trigger|document_count|adoption_count|queued_trigger, with '-' when nothing
    // is parked. The first four describe the input the job was queued with, the last one the input
    // waiting behind it.
    std::string job() {
        return text("SELECT COALESCE((SELECT state || '|' || \"trigger\" || '|' || document_count || '|' || adoption_count "
                    "|| '|' || COALESCE(queued_trigger, '-') FROM assistant_style_profile_jobs WHERE data_space_id = " +
                    q(space) + "), 'none')");
    }
    std::string evidence_count() {
        return text("SELECT last_evidence_count FROM assistant_style_profiles WHERE data_space_id = " + q(space));
    }

    static constexpr const char* kT = "2026-01-01T00:00:00+00:00";
    std::string space, workspace, principal;
};

TEST_F(StyleLearningTriggerTest, QueuesOnceTwelveDocumentsAreSavedAndNotForRecognitionDrafts) {
    // Eleven plain documents and one more that is then linked to a material make twelve rows but
    // only eleven pieces of evidence, one short of kMinimumEvidenceCount.
    for (int i = 0; i < 11; ++i) document();
    const std::string draft = document();
    db::testing::exec_unguarded(database(), "",
                                "INSERT INTO material_workspace_documents (data_space_id, analysis_job_id, source_view_id, "
                                "document_id, source_sha256, created_at, updated_at) VALUES (" + q(space) + ", 'j', 's', " +
                                    q(draft) + ", " + q(std::string(64, 'c')) + ", " + q(kT) + ", " + q(kT) + ")");

    auto none = trigger_style_learning(database().pool(), space, StyleLearningTrigger::saved_documents);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
    // The count is recorded on the profile even when learning is not due, so the evidence total
    // stays current without a job row existing.
    EXPECT_EQ(evidence_count(), "11");
    EXPECT_EQ(job(), "none");
    EXPECT_EQ(text("SELECT observation_started_at || '|' || (SELECT count(*) FROM assistant_style_profile_dimensions "
                   "WHERE data_space_id = " + q(space) + " AND statement = '还在观察') FROM assistant_style_profiles WHERE "
                   "data_space_id = " + q(space)),
              "1970-01-01T00:00:00Z|5");

    // The twelfth counted document has two versions, the second from an AI run. It therefore adds
    // one document and one adoption, which gives the 12|1 in the job text below.
    document(2, 1);
    auto queued = trigger_style_learning(database().pool(), space, StyleLearningTrigger::accepted_outputs);
    ASSERT_TRUE(queued) << queued.error();
    ASSERT_TRUE(*queued);
    EXPECT_EQ((*queued)->state, "queued");
    EXPECT_EQ((*queued)->trigger, StyleLearningTrigger::accepted_outputs);
    EXPECT_EQ(job(), "queued|accepted_outputs|12|1|-");
    EXPECT_EQ(evidence_count(), "12");
    const std::string refs = text("SELECT evidence_refs_json FROM assistant_style_profile_jobs WHERE data_space_id = " + q(space));
    EXPECT_EQ(refs.substr(0, 14), "[{\"documentId\"");
    // The evidence refers to a document by the hash of its body, not by the text itself. The plain
    // documents here have the body 'v1', so that digest must appear among the references.
    EXPECT_NE(refs.find("\"bodySha256\":\"" + core::sha256_hex("v1") + "\""), std::string::npos);

    // The same input again leaves the row as it is.
    const std::string before = text("SELECT updated_at || input_signature FROM assistant_style_profile_jobs WHERE "
                                    "data_space_id = " + q(space));
    // The trigger differs from the one that queued the job, but the evidence is the same. The row
    // must keep its first trigger and its updated_at, so repeated evaluations of unchanged input
    // cause no writes to it.
    ASSERT_TRUE(trigger_style_learning(database().pool(), space, StyleLearningTrigger::saved_documents));
    EXPECT_EQ(text("SELECT updated_at || input_signature FROM assistant_style_profile_jobs WHERE data_space_id = " + q(space)),
              before);
    EXPECT_EQ(job(), "queued|accepted_outputs|12|1|-");
}

TEST_F(StyleLearningTriggerTest, ParksOnARunningJobAndRequeuesAFinishedOneOnlyWhenDue) {
    for (int i = 0; i < 12; ++i) document();
    ASSERT_TRUE(trigger_style_learning(database().pool(), space, StyleLearningTrigger::saved_documents));
    // Stands in for a learner that has claimed the job. From here on new input may not overwrite
    // the counts the running job was started with.
    exec("UPDATE assistant_style_profile_jobs SET state = 'running', active_worker_id = 'w' WHERE data_space_id = " + q(space));
    document();
    auto parked = trigger_style_learning(database().pool(), space, StyleLearningTrigger::saved_documents);
    ASSERT_TRUE(parked && *parked) << (parked ? "none" : parked.error());
    EXPECT_EQ((*parked)->queued_trigger, StyleLearningTrigger::saved_documents);
    // The counts stay at 12|0 although 13 documents exist now. The thirteenth shows up only
    // through queued_trigger, as parked input.
    EXPECT_EQ(job(), "running|saved_documents|12|0|saved_documents");

    // Learned at 13 documents: three more are not enough, four are.
    exec("UPDATE assistant_style_profile_jobs SET state = 'succeeded', active_worker_id = NULL, queued_trigger = NULL, "
         "queued_input_signature = NULL, queued_evidence_refs_json = NULL, queued_document_count = NULL, "
         "queued_adoption_count = NULL WHERE data_space_id = " + q(space) + ";" +
         "UPDATE assistant_style_profiles SET last_learned_at = " + q(kT) +
         ", last_document_checkpoint = 13 WHERE data_space_id = " + q(space));
    // Due is measured against the checkpoint: 13 + 3 = 16 documents, and 16 - 13 = 3 is below the
    // stride of 4. The finished job row must then stay as it was, with its old count of 12.
    for (int i = 0; i < 3; ++i) document();
    auto not_due = trigger_style_learning(database().pool(), space, StyleLearningTrigger::saved_documents);
    ASSERT_TRUE(not_due);
    EXPECT_FALSE(*not_due);
    EXPECT_EQ(job(), "succeeded|saved_documents|12|0|-");
    // The fourth new document makes 17 - 13 = 4, so the same row goes back to queued with the full
    // count of 17, not just the four new ones.
    document();
    auto due = trigger_style_learning(database().pool(), space, StyleLearningTrigger::saved_documents);
    ASSERT_TRUE(due && *due);
    EXPECT_EQ(job(), "queued|saved_documents|17|0|-");
}

// The counts the evaluation reads are kept by the database as rows change;
// after every step they must equal a count over the rows themselves.
TEST_F(StyleLearningTriggerTest, KeptCountsFollowEveryChangeOfTheRowsTheyCount) {
    // Reads the stored counts as documents|current|adoptions: documents with some version inside
    // the observation period, documents whose current version is inside it, and AI-made versions
    // inside it. 'none' means the space has no counts row.
    auto kept = [&] {
        return text("SELECT COALESCE((SELECT document_count || '|' || current_count || '|' || adoption_count FROM "
                    "assistant_style_evidence_counts "
                    "WHERE data_space_id = " + q(space) + "), 'none')");
    };
    // Recomputes the same three numbers from the documents and versions themselves, without
    // touching the stored counts, so a drift between the two shows up.
    auto counted = [&] {
        const std::string since =
            "(SELECT observation_started_at FROM assistant_style_profiles WHERE data_space_id = " + q(space) + ")";
        // A document counts as evidence while it is neither archived nor linked to a material.
        // This condition applies to all three numbers, adoptions included, so archiving a document
        // also takes its AI versions out.
        const std::string live = "d.data_space_id = " + q(space) +
                                 " AND d.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m "
                                 "WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id)";
        return text("SELECT (SELECT count(*) FROM workbench_documents d WHERE " + live +
                    " AND EXISTS (SELECT 1 FROM workbench_document_versions v WHERE v.document_id = d.id AND "
                    "v.created_at >= " + since + ")) || '|' || (SELECT count(*) FROM workbench_documents d WHERE " +
                    live + " AND EXISTS (SELECT 1 FROM workbench_document_versions v WHERE v.document_id = d.id AND "
                    "v.version = d.current_version AND v.created_at >= " + since + ")) || '|' || (SELECT count(*) FROM workbench_document_versions v JOIN "
                    "workbench_documents d ON d.id = v.document_id WHERE " + live +
                    " AND v.source_run_id IS NOT NULL AND v.created_at >= " + since + ")");
    };
    auto link = [&](const std::string& doc, const std::string& view) {
        db::testing::exec_unguarded(database(), "",
                                    "INSERT INTO material_workspace_documents (data_space_id, analysis_job_id, "
                                    "source_view_id, document_id, source_sha256, created_at, updated_at) VALUES (" +
                                        q(space) + ", 'j', " + q(view) + ", " + q(doc) + ", " + q(std::string(64, 'c')) +
                                        ", " + q(kT) + ", " + q(kT) + ")");
    };
    // A governed purge deletes the versions, then the document.
    auto purge = [&](const std::string& doc) {
        // The scope row has to be in place before the deletes and is taken away afterwards, so the
        // permission covers this one document and does not leak into later steps.
        db::testing::exec_unguarded(database(), "case_purge_workbench_scope",
                                    "INSERT INTO case_purge_workbench_scope (authorization_id, subject_kind, subject_id, "
                                    "data_space_id) VALUES ('purge', 'document', " + q(doc) + ", " + q(space) + ")");
        exec("DELETE FROM workbench_document_versions WHERE document_id = " + q(doc) +
             "; DELETE FROM workbench_documents WHERE id = " + q(doc));
        db::testing::exec_unguarded(database(), "case_purge_workbench_scope",
                                    "DELETE FROM case_purge_workbench_scope WHERE subject_id = " + q(doc));
    };
    // Adds the version first and then moves current_version to it, in one batch. A step that
    // passes an old timestamp thus creates a current version which lies before the observation
    // start.
    auto version = [&](const std::string& doc, int v, bool run, const std::string& at) {
        exec("INSERT INTO workbench_document_versions (document_id, version, body, author_principal_id, source_run_id, "
             "created_at) VALUES (" + q(doc) + ", " + std::to_string(v) + ", 'x', " + q(principal) + ", " +
             (run ? q("run") : std::string("NULL")) + ", " + q(at) + "); UPDATE workbench_documents SET current_version = " +
             std::to_string(v) + " WHERE id = " + q(doc));
    };

    const std::string before = document(1, 1);  // saved before the profile exists
    ASSERT_TRUE(ensure_style_profile(database().pool(), space, kObservationSinceEver));
    // Creating the profile must count what was saved earlier. The one existing document has a
    // single AI version, which gives 1 for each of the three numbers.
    EXPECT_EQ(kept(), "1|1|1");
    // Filled in by the steps that create the documents and used by later steps through reference
    // captures, so the order of the table matters.
    std::string a, b, c;
    const struct Step {
        const char* what;
        std::function<void()> run;
        const char* expected;
    } steps[] = {
        {"two AI outputs and a plain version", [&] { a = document(3, 2); }, "2|2|3"},
        {"a plain document", [&] { b = document(); }, "3|3|3"},
        {"one more AI output into an old document", [&] { version(before, 2, true, kT); }, "3|3|4"},
        {"archived", [&] { exec("UPDATE workbench_documents SET archived_at = " + q(kT) + " WHERE id = " + q(a)); }, "2|2|2"},
        {"renamed while archived", [&] { exec("UPDATE workbench_documents SET title = '新', archived_at = " + q(kT) +
                                             " WHERE id = " + q(a)); }, "2|2|2"},
        {"restored", [&] { exec("UPDATE workbench_documents SET archived_at = NULL WHERE id = " + q(a)); }, "3|3|4"},
        {"linked to a material's text", [&] { link(a, "view-a"); }, "2|2|2"},
        {"a version of a linked document", [&] { version(a, 4, true, kT); }, "2|2|2"},
        {"the link removed", [&] { exec("DELETE FROM material_workspace_documents WHERE document_id = " + q(a)); }, "3|3|5"},
        {"purged", [&] { purge(before); }, "2|2|3"},
        {"profile cleared", [&] { exec("UPDATE assistant_style_profiles SET observation_started_at = "
                                       "'2026-06-01T00:00:00+00:00' WHERE data_space_id = " + q(space)); }, "0|0|0"},
        {"a version older than the observation start", [&] { version(b, 2, true, kT); }, "0|0|0"},
        {"an AI output after it", [&] { version(b, 3, true, "2026-06-02T00:00:00+00:00"); }, "1|1|1"},
        {"a new document after it", [&] { c = document(2, 0, "2026-06-03T00:00:00+00:00"); }, "2|2|1"},
        {"a current version dated before the start (a clock set back)", [&] { version(b, 4, false, kT); }, "2|1|1"},
        {"an archived document purged", [&] {
             // Before this step the counts are 2|1|1. Archiving takes c out and leaves b, whose
             // current version 4 predates the start, hence 1|0|1. The purge of the archived
             // document must not subtract it a second time.
             exec("UPDATE workbench_documents SET archived_at = " + q(kT) + " WHERE id = " + q(c));
             purge(c);
         }, "1|0|1"},
    };
    for (const Step& step : steps) {
        step.run();
        // The literal pins the meaning of the step and the recount pins the agreement with the
        // rows. Checking both catches a case where the stored counts and the recount would go
        // wrong in the same way.
        EXPECT_EQ(kept(), step.expected) << step.what;
        EXPECT_EQ(kept(), counted()) << step.what;
    }

    // Deleting the profile takes its counts with it; a new profile counts afresh.
    exec("DELETE FROM assistant_style_profiles WHERE data_space_id = " + q(space));
    EXPECT_EQ(kept(), "none");
    ASSERT_TRUE(ensure_style_profile(database().pool(), space, "2026-06-01T00:00:00+00:00"));
    // Only b still has a version after the new start: version 3, an AI output from 2 June. Its
    // current version 4 is dated January, so the middle number is 0.
    EXPECT_EQ(kept(), "1|0|1");
}

TEST_F(StyleLearningTriggerTest, AFailingReadIsAMessageAndTheSignatureIsStable) {
    // The memories are read once learning is due.
    for (int i = 0; i < 12; ++i) document();
    // Makes the later read of the memories fail by taking away a column it needs, while the
    // evidence counting before it still works.
    exec("ALTER TABLE assistant_memories RENAME COLUMN updated_at TO changed_at");
    auto failed = trigger_style_learning(database().pool(), space, StyleLearningTrigger::saved_documents);
    // The column is restored before any assertion, because a failing ASSERT leaves the test at
    // once and would hand a broken schema to the other tests on the shared database.
    exec("ALTER TABLE assistant_memories RENAME COLUMN changed_at TO updated_at");
    EXPECT_EQ(job(), "none");
    ASSERT_FALSE(failed);
    // rfind with position 0 matches only at the start of the text, so this checks the prefix and
    // leaves the database's own detail open.
    EXPECT_EQ(failed.error().rfind("读取已确认记忆签名失败：", 0), 0u) << failed.error();

    const std::vector<StyleEvidenceRef> refs = {{"d1", 2, std::string(64, 'a')}};
    const std::string a = compute_style_input_signature(refs, "ctx", 3, 1);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a, compute_style_input_signature(refs, "ctx", 3, 1));
    // The adoption count is part of the input, so a new AI output changes the signature even when
    // the list of documents is the same.
    EXPECT_NE(a, compute_style_input_signature(refs, "ctx", 3, 2));
    // Pins the exact bytes that are hashed: a version tag, one NUL byte, then compact JSON with
    // its keys in alphabetical order. The NUL is appended as a char because inside the literal it
    // would end the string. A change in key order or spacing would change the signatures and make
    // stored input look new.
    EXPECT_EQ(core::sha256_hex(std::string("assistant-style-profile-input:v1") + '\0' +
                               "{\"adoptionCount\":1,\"contextSignature\":\"ctx\",\"documentCount\":3,\"documents\":"
                               "[{\"bodySha256\":\"" + std::string(64, 'a') + "\",\"documentId\":\"d1\",\"version\":2}]}"),
              a);
}

}  // namespace
}  // namespace qm::assistant_style_profile
