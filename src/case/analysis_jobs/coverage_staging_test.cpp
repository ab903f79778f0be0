// Coverage unit references, the coverage_items table and the guards of the
// case projection staging rows, against the migrated business database.
#include <gtest/gtest.h>

#include <string>

#include "case/analysis_jobs/job_claim.h"
#include "case/analysis_jobs/job_claim_checkpoint.h"
#include "case/analysis_jobs/job_claim_test_support.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "case/materials/coverage_units.h"

namespace qm::analysis_jobs {
namespace {

using materials::CoverageKey;
using materials::CoverageKind;
using namespace test_support;

// ---- references

TEST(CoverageUnitRefs, StableReferenceKeepsOnlySafeRefs) {
    // Refs of allowed characters and at most 512 bytes pass through unchanged; the others become
    // unit:coverage: plus the SHA-256 of the original, 14 + 64 = 78 characters. The two long refs
    // sit on either side of the limit: 5 bytes of prefix and 507 of body are kept, one byte more
    // is hashed.
    const std::string real = materials::coverage_unit_ref({"doc-1", "cv-1", 2, CoverageKind::text});
    const std::string longest = "unit:" + std::string(507, 'A');  // 512 bytes
    const std::pair<std::string, bool> cases[] = {
        {real, true},
        {longest, true},
        {"unit:a", true},
        {"unit:prelink:" + std::string(20, '_'), true},
        {longest + "A", false},  // 513 bytes
        {real + "=", false},
        {"unit:a+b", false},
        {"unit:a/b", false},
        {"unit:", false},
        {"units", false},
        {"", false},
    };
    for (const auto& [ref, kept] : cases) {
        const std::string expected = kept ? ref : "unit:coverage:" + core::sha256_hex(ref);
        EXPECT_EQ(stable_coverage_unit_ref(ref), expected) << ref;
    }
    // "unit:a" is safe, yet it is not a decodable coverage key.
    EXPECT_FALSE(materials::decode_coverage_unit_ref("unit:a"));
}

// The prefix passed in must bring its own colon. With "a" as the prefix, the rest of a:b is ":b",
// which is refused, and a ref equal to its prefix has no rest at all. At signs, dots, hyphens and
// underscores are accepted in the rest; blanks and Chinese text are not.
TEST(CoverageUnitRefs, SafePrefixedRefRules) {
    EXPECT_TRUE(is_safe_prefixed_ref("confirmation:abc@x.y-z_1", "confirmation:"));
    EXPECT_FALSE(is_safe_prefixed_ref("confirmation:", "confirmation:"));  // nothing after the prefix
    EXPECT_FALSE(is_safe_prefixed_ref("a:b", "a"));                        // second character ':'
    EXPECT_FALSE(is_safe_prefixed_ref("unit:证据", "unit:"));
    EXPECT_FALSE(is_safe_prefixed_ref("unit:a b", "unit:"));
    EXPECT_FALSE(is_safe_prefixed_ref("task:x", "unit:"));
}

TEST(CoverageUnitRefs, SourceRevisionRefHashesTheNulJoinedKey) {
    // The length is given because the bytes contain NULs, at which a plain C string would end. The
    // 3 stands in a literal of its own, since \03 would be read as one octal escape. The result is
    // d, NUL, v, NUL, 3: five bytes.
    const std::string joined("d\0v\0" "3", 5);
    const std::string expected = "source-revision:" + core::sha256_hex(joined);
    EXPECT_EQ(source_revision_ref({"d", "v", 3, CoverageKind::source_view}), expected);
    EXPECT_EQ(source_revision_ref({"d", "v", 3, CoverageKind::visual}), expected);  // the dimension is not part of it
    EXPECT_NE(source_revision_ref({"d", "v", 30, CoverageKind::source_view}), expected);
    // The separator keeps "dv" + "" apart from "d" + "v".
    EXPECT_NE(source_revision_ref({"dv", "", 3, CoverageKind::source_view}), expected);
}

// ---- schema

// A running job of the fixture's case with an active source view of that
// case bound to the job's root, and a second case with a view of its own.
class CoverageStagingTest : public JobStopTest {
protected:
    struct View {
        std::string id, version_id;
        int64_t revision = 1;
    };

    void SetUp() override {
        // Has to come first: space and principal, used in the rows below, are filled by the base
        // fixture.
        JobStopTest::SetUp();
        other_case = "case-" + core::new_uuid_v4();
        other_root = "root-" + core::new_uuid_v4();
        // The second case lives in the same data space, so a refusal of its views is about the
        // case and root, not about crossing spaces.
        exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES ('" + other_case + "', '" + space +
             "', '另一案件', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', '" + kT + "', '" +
             kT + "');"
             "INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
             "file_identity, confirmed_at, updated_at) VALUES ('" + other_root + "', '" + space + "', 'case', '" +
             other_case + "', '/o', '/o', 'linux:3:4', '" + kT + "', '" + kT + "')");
    }

    // A linked document of `case_file` with an active view at `revision`
    // bound to `root_id`.
    View add_view(const std::string& case_file, const std::string& root_id, int64_t revision = 1) {
        View v;
        v.id = "sv-" + core::new_uuid_v4();
        v.version_id = "cv-" + core::new_uuid_v4();
        v.revision = revision;
        const std::string doc = "doc-" + core::new_uuid_v4(), link = "dl-" + core::new_uuid_v4(),
                          observation = "obs-" + core::new_uuid_v4(), hash = core::sha256_hex(doc);
        const std::string path = "/m/" + doc + ".pdf";
        // Builds the whole chain in one go, each row after the ones it names: document, link to
        // the case, content version, observation under the root, active view, and last the binding
        // that ties view, root and observation together. The case comes in through the link and
        // the root through observation and binding, so callers pass a case with its own root.
        exec("INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at) VALUES ('" +
             doc + "', '" + space + "', '" + hash + "', '" + hash + "', '" + kT + "');"
             "INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
             "file_identity, linked_at) VALUES ('" + link + "', '" + space + "', '" + doc + "', '" + case_file +
             "', '" + path + "', '" + path + "', 'linux:file:" + link + "', '" + kT + "');"
             "INSERT INTO document_content_versions (id, data_space_id, document_id, document_link_id, source_sha256, "
             "byte_size, stable_read_at, verification_state, created_at) VALUES ('" + v.version_id + "', '" + space +
             "', '" + doc + "', '" + link + "', '" + hash + "', 5, '" + kT + "', 'verified', '" + kT + "');"
             "INSERT INTO material_observations (id, data_space_id, material_root_id, document_link_id, "
             "scan_generation, relative_path, file_name, file_identity, byte_size, access_state, observed_at) "
             "VALUES ('" + observation + "', '" + space + "', '" + root_id + "', '" + link + "', 1, '" + doc +
             ".pdf', 'f', 'linux:file:" + link + "', 5, 'accessible', '" + kT + "');"
             "INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, state, markdown_ref, "
             "quality_state, revision, created_at, activated_at) VALUES ('" + v.id + "', '" + space + "', '" + link +
             "', '" + v.version_id + "', 'active', 'views/" + v.id + ".md', 'verified', " +
             std::to_string(revision) + ", '" + kT + "', '" + kT + "');"
             "INSERT INTO source_view_source_bindings (source_view_id, data_space_id, material_root_id, "
             "material_observation_id, source_ref, relative_path, created_at) VALUES ('" + v.id + "', '" + space +
             "', '" + root_id + "', '" + observation + "', 'material_observation:" + observation + "', '" + doc +
             ".pdf', '" + kT + "')");
        return v;
    }

    // Runs one statement; "" on success, else the database's error text.
    std::string attempt(const std::string& sql) {
        // Each call takes a connection and opens no transaction, so a statement that succeeds
        // stays in force and later checks of the same test build on it. The error is handed back
        // instead of failing the test, since a refusal is often the expected result.
        auto conn = database().acquire();
        EXPECT_TRUE(conn);
        auto done = conn.value()->exec(sql);
        return done ? std::string() : done.error().text();
    }
    // A statement that went through gives an empty text, which contains none of the messages, so
    // this is false for an unexpected success too.
    static bool says(const std::string& error, const std::string& message) {
        return error.find(message) != std::string::npos;
    }

    std::string coverage_insert(const std::string& job, const std::string& unit_ref, const std::string& kind,
                                const std::string& source_view = "NULL", const std::string& state = "pending",
                                const std::string& verb = "INSERT") {
        // source_view is spliced in as raw SQL: the caller passes NULL or an id with its quotes.
        // The row id is fresh on each call, so a UNIQUE failure comes from job, unit and kind and
        // not from the id.
        return verb + " INTO coverage_items (id, data_space_id, analysis_job_id, source_view_id, unit_ref, "
                      "coverage_kind, state, required, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" +
               space + "', '" + job + "', " + source_view + ", '" + unit_ref + "', '" + kind + "', '" + state +
               "', 1, '" + kT + "')";
    }

    // A staging row of `job`: the fence revision as SQL, the state, and
    // optionally the full publication tuple of a domain operation.
    std::string staging_insert(const std::string& id, const std::string& job, const std::string& fence_revision,
                               const std::string& state = "pending", const std::string& operation = "") {
        const std::string validated = state == "validated" ? "'" + std::string(kT) + "'" : "NULL";
        // The publication tuple is all or nothing here: time, operation and revision 2, the result
        // revision that domain_operation() stores over base 1.
        const std::string tuple = operation.empty() ? "NULL, NULL, NULL" : "'" + std::string(kT) + "', '" + operation + "', 2";
        return "INSERT INTO case_projection_staging (id, data_space_id, analysis_job_id, base_domain_revision, "
               "projection_kind, projection_ref, projection_sha256, validation_state, validated_at, published_at, "
               "publication_operation_id, published_domain_revision, revision, created_at, updated_at, "
               "publication_fence_revision) VALUES ('" + id + "', '" + space + "', '" + job +
               "', 1, 'timeline_hearing_promote', 'projection:" + id + "', '" + std::string(64, 'a') + "', '" + state +
               "', " + validated + ", " + tuple + ", 0, '" + kT + "', '" + kT + "', " + fence_revision + ")";
    }
    // Names fence revision 0, so the job must still be running with its fence open and untouched
    // when this is called.
    std::string staged(const std::string& job, const std::string& state = "pending", const std::string& operation = "") {
        const std::string id = "st-" + core::new_uuid_v4();
        exec(staging_insert(id, job, "0", state, operation));
        return id;
    }
    // Goes from revision 1 to 2, the same pair staging_insert() writes as base and published
    // revision; keep the two in step.
    std::string domain_operation() {
        const std::string id = "op-" + core::new_uuid_v4();
        exec("INSERT INTO domain_operations (id, data_space_id, case_file_id, base_revision, result_revision, "
             "operation_kind, principal_id, created_at) VALUES ('" + id + "', '" + space + "', '" + case_id +
             "', 1, 2, 'domain_patch_committed', '" + principal + "', '" + kT + "')");
        return id;
    }
    // The revision is an argument apart from v.revision so that a test can bind one the view does
    // not have.
    std::string binding_insert(const std::string& staging_id, const View& v, int64_t revision) {
        return "INSERT INTO analysis_staging_source_bindings (staging_id, data_space_id, source_view_id, "
               "source_view_revision, content_version_id, created_at) VALUES ('" + staging_id + "', '" + space +
               "', '" + v.id + "', " + std::to_string(revision) + ", '" + v.version_id + "', '" + kT + "')";
    }
    std::string staging_row(const std::string& id) {
        // COALESCE is needed because joining a NULL with || makes the whole text NULL. With
        // revision and updated_at included, comparing two results also catches a write that left
        // the state as it was.
        return scalar("SELECT validation_state || '|' || COALESCE(validated_at, '-') || '|' || revision || '|' || "
                      "updated_at || '|' || COALESCE(published_at, '-') FROM case_projection_staging WHERE id = '" +
                      id + "'");
    }

    static constexpr const char* kT = "2026-01-01T00:00:00+00:00";
    std::string other_case, other_root;
};

TEST_F(CoverageStagingTest, CoverageKeysAndChecks) {
    const AnalysisJob job = running_job();
    EXPECT_EQ(attempt(coverage_insert(job.id, "unit:a", "text")), "");
    EXPECT_EQ(attempt(coverage_insert(job.id, "unit:a", "visual")), "");  // another kind of the same unit
    EXPECT_TRUE(says(attempt(coverage_insert(job.id, "unit:a", "text", "NULL", "failed")), "UNIQUE constraint failed"));
    // The writers insert with conflicts ignored: the first row stays as it was.
    EXPECT_EQ(attempt(coverage_insert(job.id, "unit:a", "text", "NULL", "failed", "INSERT OR IGNORE")), "");
    EXPECT_EQ(scalar("SELECT group_concat(coverage_kind || ':' || state, ',') FROM (SELECT coverage_kind, state FROM "
                     "coverage_items WHERE analysis_job_id = '" + job.id + "' ORDER BY coverage_kind)"),
              "text:pending,visual:pending");
    // The same unit of another job is a row of its own.
    const AnalysisJob second = running_job();
    EXPECT_EQ(attempt(coverage_insert(second.id, "unit:a", "text")), "");

    // One ref per refused shape: only blanks, an absolute path, a backslash, a drive letter and a
    // double dot. The last shows that two dots are refused even inside a name, not just as a path
    // segment of their own.
    for (const char* bad_ref : {"   ", "/etc/x", "unit:a\\b", "C:unit", "unit:a..b"}) {
        EXPECT_TRUE(says(attempt(coverage_insert(job.id, bad_ref, "text")), "CHECK constraint failed")) << bad_ref;
    }
    EXPECT_TRUE(says(attempt(coverage_insert(job.id, "unit:b", "audio")), "CHECK constraint failed"));
    EXPECT_TRUE(says(attempt(coverage_insert(job.id, "unit:b", "text", "NULL", "done")), "CHECK constraint failed"));
}

TEST_F(CoverageStagingTest, CoverageScopeGuardNeedsASourceViewOfTheJobsCase) {
    const AnalysisJob job = running_job();
    // Both views are active and bound to a root; they differ in the case they hang on, so the
    // foreign one fails on scope alone.
    const View own = add_view(case_id, root);
    const View foreign = add_view(other_case, other_root);
    const std::string refused = "coverage source view does not belong to analysis job";

    EXPECT_EQ(attempt(coverage_insert(job.id, "unit:own", "text", "'" + own.id + "'")), "");
    EXPECT_TRUE(says(attempt(coverage_insert(job.id, "unit:foreign", "text", "'" + foreign.id + "'")), refused));
    EXPECT_EQ(attempt(coverage_insert(job.id, "unit:prelink:YQ", "source_view")), "");  // a pre-link unit has none

    // Guarding inserts alone would let a row be moved out of scope afterwards, so updates are
    // checked too, both from a valid view and from no view at all.
    EXPECT_TRUE(says(attempt("UPDATE coverage_items SET source_view_id = '" + foreign.id + "' WHERE unit_ref = "
                             "'unit:own' AND analysis_job_id = '" + job.id + "'"),
                     refused));
    EXPECT_TRUE(says(attempt("UPDATE coverage_items SET source_view_id = '" + foreign.id + "' WHERE unit_ref = "
                             "'unit:prelink:YQ' AND analysis_job_id = '" + job.id + "'"),
                     refused));
    // State changes in place are not scope changes.
    EXPECT_EQ(attempt("UPDATE coverage_items SET state = 'completed' WHERE unit_ref = 'unit:own' AND "
                      "analysis_job_id = '" + job.id + "'"),
              "");
}

TEST_F(CoverageStagingTest, StagingInsertNeedsAnOpenFenceAtTheCurrentRevision) {
    const std::string refused = "projection staging requires an open publication fence";
    const AnalysisJob job = running_job();
    ASSERT_EQ(fence(job.id), "open:0");
    // In SQL a comparison with NULL is neither true nor false, so the missing revision gets a case
    // of its own beside the wrong one.
    EXPECT_TRUE(says(attempt(staging_insert("st-null", job.id, "NULL")), refused));
    EXPECT_TRUE(says(attempt(staging_insert("st-old", job.id, "1")), refused));
    const std::string queued = new_job();
    EXPECT_TRUE(says(attempt(staging_insert("st-queued", queued, "0")), refused));
    // The promotion's direct form: validated at once under the open fence.
    EXPECT_EQ(attempt(staging_insert("st-ok-" + job.id, job.id, "0", "validated")), "");

    const AnalysisJob cancelling = running_job();
    // Writes the request row directly and skips request_cancel(), so the row alone must be enough
    // to have staging at revision 0 refused.
    exec("INSERT INTO analysis_job_cancel_requests (id, data_space_id, analysis_job_id, expected_job_revision, "
         "requested_by_principal_id, reason_code, requested_at) VALUES ('" + core::new_uuid_v4() + "', '" + space +
         "', '" + cancelling.id + "', " + std::to_string(cancelling.revision) + ", '" + principal +
         "', 'user_requested', '" + kT + "')");
    EXPECT_TRUE(says(attempt(staging_insert("st-cancel-" + cancelling.id, cancelling.id, "0")), refused));
    const AnalysisJob fenced = running_job();
    request_cancel(fenced.id, fenced.revision);  // the fence moves to cancel_requested at revision 1
    // Names the fence's current revision 1, so the refusal comes from its cancel_requested state
    // and not from a stale number.
    EXPECT_TRUE(says(attempt(staging_insert("st-fenced-" + fenced.id, fenced.id, "1")), refused));
}

TEST_F(CoverageStagingTest, IdentityAndFenceBindingNeverChange) {
    const AnalysisJob job = running_job();
    const std::string id = staged(job.id);
    const std::string where = " WHERE id = '" + id + "'";
    // Each entry changes one identity column by itself, so a column dropped from the guard shows
    // up by name in the failure.
    const std::string changes[] = {"projection_sha256 = '" + std::string(64, 'b') + "'", "created_at = 'x'",
                                  "projection_ref = 'projection:other'", "base_domain_revision = 2",
                                   "projection_kind = 'timeline_preservation_promote'"};
    for (const std::string& set : changes) {
        EXPECT_TRUE(says(attempt("UPDATE case_projection_staging SET " + set + where),
                         "projection staging identity is immutable"))
            << set;
    }
    EXPECT_TRUE(says(attempt("UPDATE case_projection_staging SET publication_fence_revision = 1" + where),
                     "projection staging fence binding is immutable"));
    EXPECT_EQ(attempt("UPDATE case_projection_staging SET revision = revision + 1, updated_at = 'later'" + where), "");
}

TEST_F(CoverageStagingTest, ValidationNeedsASourceBinding) {
    const AnalysisJob job = running_job();
    const View view = add_view(case_id, root, 2);
    const std::string id = staged(job.id);
    const std::string validate = "UPDATE case_projection_staging SET validation_state = 'validated', validated_at = '" +
                                 std::string(kT) + "' WHERE id = '" + id + "'";
    // The same statement runs twice with only the binding added in between, which pins the first
    // refusal to the missing source.
    EXPECT_TRUE(says(attempt(validate), "projection staging validation fence/source binding mismatch"));
    EXPECT_EQ(attempt(binding_insert(id, view, 2)), "");
    EXPECT_EQ(attempt(validate), "");
    // Once the row is validated, its sources can be neither edited nor removed; otherwise it could
    // stay validated on sources other than the ones it was checked with.
    EXPECT_TRUE(says(attempt("UPDATE analysis_staging_source_bindings SET created_at = 'x' WHERE staging_id = '" + id +
                             "'"),
                     "staging source bindings are immutable"));
    EXPECT_TRUE(says(attempt("DELETE FROM analysis_staging_source_bindings WHERE staging_id = '" + id + "'"),
                     "analysis staging source bindings are append-only outside governed purge"));
}

TEST_F(CoverageStagingTest, SourceBindingMustBeLiveAndInScope) {
    const std::string refused = "staging source binding is stale or cross-scope";
    const AnalysisJob job = running_job();
    const View view = add_view(case_id, root, 2);
    const View foreign = add_view(other_case, other_root);
    const std::string id = staged(job.id);
    // Each refusal breaks one condition. Here the view is at 2 and the binding says 1; the next
    // uses the foreign view's correct revision 1, so only the scope is wrong; the third has a good
    // view but a staging row that is already published.
    EXPECT_TRUE(says(attempt(binding_insert(id, view, 1)), refused));  // not the view's revision
    EXPECT_TRUE(says(attempt(binding_insert(id, foreign, 1)), refused));
    EXPECT_TRUE(says(attempt(binding_insert(staged(job.id, "validated", domain_operation()), view, 2)), refused));

    const std::string live = staged(job.id);
    // The control: the same view and revision 2 are accepted for an unpublished row, so the
    // refusals above are not caused by the view itself.
    EXPECT_EQ(attempt(binding_insert(live, view, 2)), "");

    // The row_revision moves but the view's own revision stays 2, so the binding still names the
    // right number. The row in id has no binding yet, so the last refusal comes neither from a
    // stale revision nor from a duplicate, just from the retired state.
    exec("UPDATE source_views SET state = 'retired', retired_at = '" + std::string(kT) +
         "', row_revision = row_revision + 1 WHERE id = '" + view.id + "'");
    EXPECT_TRUE(says(attempt(binding_insert(id, view, 2)), refused));
}

TEST_F(CoverageStagingTest, PublicationTupleMovesAtOnceAndThenNeverAgain) {
    const AnalysisJob job = running_job();
    const std::string operation = domain_operation();
    const std::string open_row = staged(job.id, "validated");
    const std::string published = staged(job.id, "validated", operation);
    auto update = [&](const std::string& row, const std::string& set) {
        return attempt("UPDATE case_projection_staging SET " + set + " WHERE id = '" + row + "'");
    };
    const std::string partial = "projection publication tuple must change atomically";
    EXPECT_TRUE(says(update(open_row, "publication_operation_id = '" + operation + "'"), partial));
    EXPECT_TRUE(says(update(open_row, "published_domain_revision = 2"), partial));
    EXPECT_TRUE(says(update(open_row, "published_at = '" + std::string(kT) + "'"), partial));

    const std::string bound = "projection publication binding is immutable";
    // The next three leave the tuple whole, with all its columns set or all empty, and are refused
    // for changing a published row. Clearing just published_at breaks the tuple itself and so
    // reports the other message.
    EXPECT_TRUE(says(update(published, "published_domain_revision = 3"), bound));
    EXPECT_TRUE(says(update(published, "published_at = 'later'"), bound));
    EXPECT_TRUE(says(update(published, "published_at = NULL, publication_operation_id = NULL, "
                                       "published_domain_revision = NULL"),
                     bound));
    EXPECT_TRUE(says(update(published, "published_at = NULL"), partial));

    // A pending row cannot be published, whatever the tuple, and stays as it
    // was. Of the guards that refuse it, the governance guard fires first.
    const std::string pending = staged(job.id);
    // Taken before the attempt, so the comparison shows that the row was not touched, not even its
    // updated_at.
    const std::string before = staging_row(pending);
    EXPECT_TRUE(says(update(pending, "published_at = '" + std::string(kT) + "', publication_operation_id = '" +
                                         operation + "', published_domain_revision = 2"),
                     "projection publication governance mismatch"));
    EXPECT_EQ(staging_row(pending), before);
}

TEST_F(CoverageStagingTest, RejectionMovesOnlyUnpublishedLiveRows) {
    const AnalysisJob job = running_job();
    const AnalysisJob other = running_job();
    // Five rows, two of which may move: the pending one and the unpublished validated one. The
    // others each fail one condition: already rejected, already published, owned by another job.
    const std::string pending = staged(job.id);
    const std::string validated = staged(job.id, "validated");
    const std::string rejected = staged(job.id, "rejected");
    const std::string published = staged(job.id, "validated", domain_operation());
    const std::string other_job_row = staged(other.id);
    const std::string rejected_before = staging_row(rejected), published_before = staging_row(published),
                      other_before = staging_row(other_job_row);

    // Moves the clock on before the call. The expected stamp is read later from the same clock, so
    // updated_at has to come from the clock passed in.
    clock.advance(std::chrono::hours(24));
    // The function works on the caller's connection, so the test commits before reading the rows
    // back. An immediate transaction takes SQLite's write lock at the start, not at the first
    // write.
    auto txn = db::begin_immediate_transaction(database());
    ASSERT_TRUE(txn);
    auto moved = reject_pending_projection_staging(txn->conn(), job, clock);
    ASSERT_TRUE(moved) << moved.error().text();
    ASSERT_TRUE(txn->commit());
    EXPECT_EQ(*moved, 2);

    const std::string now = core::now_rfc3339(clock);
    // The validated row loses its validated_at as well, hence the dash in second place; the
    // revision goes from 0 to 1 in both.
    EXPECT_EQ(staging_row(pending), "rejected|-|1|" + now + "|-");
    EXPECT_EQ(staging_row(validated), "rejected|-|1|" + now + "|-");
    // An already rejected row is not stamped again: its revision and time stay as they were, so a
    // repeated call would find nothing left to move for this job.
    EXPECT_EQ(staging_row(rejected), rejected_before);
    EXPECT_EQ(staging_row(published), published_before);
    EXPECT_EQ(staging_row(other_job_row), other_before);
}

}  // namespace
}  // namespace qm::analysis_jobs
