/*
 * Runs the commands that exclude a case material, take an exclusion back, list the exclusions and
 * ask for a forced re-recognition against a test database, and judges them by the JSON they
 * answer, the rows they leave and the lines they log. The document tests share one fixture that
 * seeds documents, observations and coverage units with plain SQL, and the undo and re-recognition
 * fixtures build on it. The pre-link tests use a sealed inventory over real files instead, because
 * that command also looks at the file on disk. Most tests follow one path: seed a state, call the
 * command, then read the tables again, so that a refusal is also checked for what it left
 * unwritten.
 */
#include "case/material_actions/exclusion_commands.h"
#include "case/material_actions/exclusion_undo.h"
#include "case/material_actions/reocr_request.h"
#include "case/ocr/reocr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "case/analysis_jobs/job_claim_test_support.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/db/db_test_support.h"
#include "case/materials/coverage_units.h"
#include "case/materials/inventory_test_support.h"
#include "case/materials/prelink_observation.h"

namespace qm::material_actions {
namespace {

using analysis_jobs::AnalysisJob;
using analysis_jobs::AnalysisJobState;

// Matches by substring, so an expectation can name the telling part of a line and ignore whatever
// the logger puts around it.
bool logged(const std::string& text) {
    for (const auto& l : base::recent_log_lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Decoding is strict in both directions: a missing key and a surplus key are both refused. The
// messages are compared whole, so a change of wording in the decoder fails here.
TEST(ExclusionTargetInput, OnlyADocumentIsAccepted) {
    auto ok = core::decode_json<MaterialExclusionTargetInput>(
        core::Json::parse(R"({"documentLinkId": "link-1", "kind": "document"})"));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->document_link_id, "link-1");

    // Pairs of input and exact refusal. The folder case also lacks `documentLinkId`, yet the
    // answer names the variant, which shows the order of the checks. In the fourth case the
    // required key is present and the surplus one alone causes the refusal.
    const std::pair<const char*, const char*> refusals[] = {
        {R"({"documentLinkId": "x"})", "missing field `kind`"},
        {R"({"kind": 1, "documentLinkId": "x"})", "invalid type: integer `1`, expected variant identifier"},
        // The tag is judged before the other keys.
        {R"({"kind": "folder", "relativePath": "a"})", "unknown variant `folder`, expected `document`"},
        {R"({"kind": "document", "documentLinkId": "x", "relativePath": "a"})",
         "unknown field `relativePath`, expected `documentLinkId`"},
        {R"({"kind": "document"})", "missing field `documentLinkId`"},
    };
    for (const auto& [json, text] : refusals) {
        auto r = core::decode_json<MaterialExclusionTargetInput>(core::Json::parse(json));
        ASSERT_FALSE(r) << json;
        EXPECT_EQ(r.error().message, text) << json;
    }
}

// A case with jobs of its root (scan generation 1), documents with a source
// view each, and the host scope of that data space.
class ExcludeCaseMaterial : public analysis_jobs::test_support::JobControlTest {
protected:
    // The two ids a test needs later: `link` names the document to the commands, `view` ties a
    // coverage unit to it.
    struct Document {
        std::string link, view;
    };

    // Seeds a document with its link, a verified content version and a candidate source view. An
    // empty `case_file` means the fixture's own case. `generation` goes into the observation; a
    // number above the existing ones makes the root's earlier scans out of date, which one test
    // uses on purpose.
    Document add_document(const std::string& path, const std::string& case_file = "", int generation = 1) {
        const std::string owner = case_file.empty() ? case_id : case_file;
        Document d{core::new_uuid_v4(), core::new_uuid_v4()};
        // The hash is taken from the fresh document id, so two seeded documents do not share a
        // content hash.
        const std::string doc = core::new_uuid_v4(), version = core::new_uuid_v4(), sha = core::sha256_hex(doc);
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        exec("INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at) VALUES ('" +
             doc + "', '" + space + "', '" + sha + "', '" + sha + "', " + t + ");"
             "INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
             "file_identity, linked_at) VALUES ('" + d.link + "', '" + space + "', '" + doc + "', '" + owner +
             "', '/m/" + path + "', '/m/" + path + "', 'linux:1:" + d.link + "', " + t + ");"
             "INSERT INTO document_content_versions (id, data_space_id, document_id, document_link_id, source_sha256, "
             "byte_size, stable_read_at, verification_state, created_at) VALUES ('" + version + "', '" + space +
             "', '" + doc + "', '" + d.link + "', '" + sha + "', 5, " + t + ", 'verified', " + t + ");"
             "INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, state, markdown_ref, "
             "quality_state, revision, created_at) VALUES ('" + d.view + "', '" + space + "', '" + d.link + "', '" +
             version + "', 'candidate', 'v.md', 'pending', 0, " + t + ")");
        // The observation is tied to the fixture's root, which belongs to the fixture's case, so a
        // document of another case gets none.
        if (owner == case_id)
            exec("INSERT INTO material_observations (id, data_space_id, material_root_id, document_link_id, "
                 "scan_generation, relative_path, file_name, file_identity, byte_size, access_state, observed_at) "
                 "VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + root + "', '" + d.link + "', " +
                 std::to_string(generation) + ", '" + path + "', 'f', 'linux:1:" + d.link + "', 5, 'accessible', " +
                 t + ")");
        return d;
    }
    // Seeds a required coverage unit of a job. Without a view the column is NULL and the unit can
    // be tied to a material by its `unit_ref` alone, as for a file that has no document yet.
    // `rule_processed` is not set here; the tests read it back as 0.
    void unit(const std::string& job, const std::optional<std::string>& view, const std::string& unit_ref,
              const std::string& state = "failed") {
        exec("INSERT INTO coverage_items (id, data_space_id, analysis_job_id, source_view_id, unit_ref, coverage_kind, "
             "state, required, reason_code, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" +
             job + "', " + (view ? "'" + *view + "'" : "NULL") + ", '" + unit_ref + "', 'source_view', '" + state +
             "', 1, 'provider_timeout', '2026-01-01T00:00:00+00:00')");
    }
    // Stores the fixed name 'f' whatever the path is, so a test that needs the name and the path
    // to agree must use `named_prelink_observation`.
    void prelink_observation(const std::string& path, int generation = 1) {
        exec("INSERT INTO prelink_material_observations (id, data_space_id, material_root_id, source_ref, "
             "scan_generation, relative_path, file_name, file_identity, source_sha256, byte_size, access_state, "
             "observed_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + root + "', 'source:" +
             core::new_uuid_v4() + "', " + std::to_string(generation) + ", '" + path + "', 'f', 'linux:1:2', '" +
             std::string(64, 'a') + "', 1, 'accessible', '2026-01-01T00:00:00+00:00')");
    }
    // Both callbacks always succeed, and the second ignores its argument, so a refusal seen in
    // these tests does not come from resolving the data space or the principal.
    HostScope scope() {
        return HostScope{[this]() -> std::expected<std::string, std::string> { return space; },
                         [this](std::string_view) -> std::expected<std::string, std::string> { return principal; }};
    }
    // An empty `submit` leaves the command on its usual road to the control ledger. The fixture's
    // clock is passed on, so a test can set the time between two exclusions.
    std::expected<core::Json, std::string> exclude(const std::string& link,
                                                   const std::optional<std::string>& reason = std::nullopt,
                                                   const ControlSubmitter& submit = {}) {
        return exclude_case_material(database().pool(), scope(), case_id, MaterialExclusionTargetInput{link}, reason,
                                     submit, clock);
    }
    // Counts rows in any state, so a suggestion counts as well as an active exclusion.
    std::string exclusions_of(const std::string& link) {
        return scalar("SELECT COUNT(*) FROM material_exclusions WHERE document_link_id = '" + link + "'");
    }
    // Counts by the request id's prefix, which keeps the resumes asked for by an exclusion apart
    // from those asked for by an undo.
    std::string resume_controls(const std::string& job) {
        return scalar("SELECT COUNT(*) FROM analysis_job_control_operations WHERE analysis_job_id = '" + job +
                      "' AND action = 'resume' AND request_id LIKE 'material-exclusion-resume:%'");
    }
    // Joins state, required, rule_processed and reason into one string, for example
    // "failed/1/0/provider_timeout". The COALESCE is needed because in SQL a NULL reason would
    // make the whole concatenation NULL; with it, a cleared reason reads as an empty last part, as
    // in "pending/1/0/".
    std::string coverage_of(const std::string& job, const std::string& unit_ref) {
        return scalar("SELECT state || '/' || required || '/' || rule_processed || '/' || COALESCE(reason_code, '') "
                      "FROM coverage_items WHERE analysis_job_id = '" + job + "' AND unit_ref = '" + unit_ref + "'");
    }
};

// An absent, an empty and a blank reason all become `user_excluded`; any other text keeps its
// wording and loses the blanks around it.
TEST_F(ExcludeCaseMaterial, ReasonCodeDefaultsAndIsStoredTrimmed) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "user_excluded"}, {"", "user_excluded"}, {" \t ", "user_excluded"}, {"  重复材料 ", "重复材料"}};
    for (const auto& [given, stored] : cases) {
        // Every round needs a new document, since a second active exclusion of the same one would
        // be refused.
        const Document d = add_document("证据/" + core::new_uuid_v4() + ".pdf");
        auto view = exclude(d.link, given);
        ASSERT_TRUE(view) << view.error();
        EXPECT_EQ((*view)["reasonCode"], stored);
        EXPECT_EQ((*view)["targetKind"], "document");
        EXPECT_EQ((*view)["documentLinkId"], d.link);
        EXPECT_EQ((*view)["source"], "user");
        EXPECT_EQ((*view)["state"], "active");
        // Reads the row as well as the answer, so a reason trimmed only in the view would be
        // caught.
        EXPECT_EQ(scalar("SELECT reason_code || '/' || created_by_principal_id FROM material_exclusions WHERE id = '" +
                         (*view)["id"].get<std::string>() + "'"),
                  stored + "/" + principal);
    }
}

// A link of another case and a link that was cut get the same text, so the caller cannot tell from
// the answer which of the two applied.
TEST_F(ExcludeCaseMaterial, DocumentOfAnotherCaseOrUnlinkedIsRefusedAndNothingWritten) {
    const std::string other_case = "case-" + core::new_uuid_v4();
    exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
         "created_by_principal_id, created_at, updated_at) VALUES ('" + other_case + "', '" + space +
         "', '另一案件', 'litigation', 'litigation', 'civil_commercial', '" + principal +
         "', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    // This link is live and its case exists, so belonging to another case is the one thing that
    // can refuse it.
    const Document foreign = add_document("a.pdf", other_case);
    const Document unlinked = add_document("b.pdf");
    exec("UPDATE document_links SET unlinked_at = '2026-01-02T00:00:00+00:00' WHERE id = '" + unlinked.link + "'");
    for (const auto& link : {foreign.link, unlinked.link}) {
        auto r = exclude(link);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "document_link 不属于当前活动案件或已经失联");
        EXPECT_EQ(exclusions_of(link), "0");
    }
    EXPECT_TRUE(logged("[material_actions] command=exclude_case_material failed: "
                       "document_link 不属于当前活动案件或已经失联"));
}

// Uniqueness holds among active exclusions: a row in state `suggested` for the same document does
// not stand in the way of the user's own.
TEST_F(ExcludeCaseMaterial, SecondActiveExclusionFailsButASuggestionDoesNotBlock) {
    const Document suggested = add_document("a.pdf");
    exec("INSERT INTO material_exclusions (id, data_space_id, material_root_id, target_kind, document_link_id, "
         "recursive, source, state, reason_code, created_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" +
         space + "', '" + root + "', 'document', '" + suggested.link + "', 0, 'ai_suggest', 'suggested', "
         "'duplicate', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    ASSERT_TRUE(exclude(suggested.link));

    auto again = exclude(suggested.link);
    ASSERT_FALSE(again);
    // The inner part of the text comes from the database engine, so the test fixes the command's
    // own prefix and then looks for the constraint message anywhere after it.
    EXPECT_TRUE(again.error().starts_with("创建材料排除失败:材料管道数据库失败：")) << again.error();
    EXPECT_NE(again.error().find("UNIQUE constraint failed"), std::string::npos) << again.error();
    // The two rows are the seeded suggestion and the first exclusion; the refused attempt left
    // none behind.
    EXPECT_EQ(exclusions_of(suggested.link), "2");
}

// The exclusion itself succeeds, but the job belongs to generation 1 while the root has reached
// generation 2. Its unit therefore stays as it was, and with no coverage changed no resume is
// asked for, although the job ended as partial.
TEST_F(ExcludeCaseMaterial, NoCoverageChangeSubmitsNoResume) {
    const Document d = add_document("a.pdf");
    const AnalysisJob older = ended_job(AnalysisJobState::partial);
    unit(older.id, d.view, "unit:a");
    add_document("b.pdf", "", 2);  // the root has moved on: the job's generation is no longer current

    auto r = exclude(d.link);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(coverage_of(older.id, "unit:a"), "failed/1/0/provider_timeout");
    EXPECT_EQ(resume_controls(older.id), "0");
}

// Follows both ways in which a unit can belong to the document: through its source view and
// through the pre-link reference of the same path. Once any coverage has changed, the resume goes
// to the ended jobs of the generation, not just to those whose units were touched.
TEST_F(ExcludeCaseMaterial, CoverageChangeResumesEveryPartialOrFailedJobOfTheGeneration) {
    const Document d = add_document("证据/合同.pdf");
    prelink_observation("证据/合同.pdf");
    const AnalysisJob partial = ended_job(AnalysisJobState::partial);
    const AnalysisJob failed = ended_job(AnalysisJobState::failed);  // its failures concern other materials
    const std::string queued = new_job();
    unit(partial.id, d.view, "unit:a");
    // This unit has no source view. It is found because its reference is built from the same
    // relative path as the document's observation.
    unit(queued, std::nullopt, materials::prelink_unit_ref("证据/合同.pdf"));
    unit(failed.id, std::nullopt, "unit:other");

    auto r = exclude(d.link);
    ASSERT_TRUE(r) << r.error();
    // The reason written into the coverage carries the id of the exclusion, so a settled unit can
    // be traced back to the exclusion that settled it.
    const std::string reason = "excluded:user:" + (*r)["id"].get<std::string>();
    // Read as: state excluded, no longer required, processed by rule, with the reason naming the
    // exclusion.
    EXPECT_EQ(coverage_of(partial.id, "unit:a"), "excluded/0/1/" + reason);
    EXPECT_EQ(coverage_of(queued, materials::prelink_unit_ref("证据/合同.pdf")), "excluded/0/1/" + reason);
    // The failed job's own unit concerns another material and is left alone, yet the job is asked
    // to resume below.
    EXPECT_EQ(coverage_of(failed.id, "unit:other"), "failed/1/0/provider_timeout");
    EXPECT_EQ(resume_controls(partial.id), "1");
    EXPECT_EQ(resume_controls(failed.id), "1");
    // The queued job had its coverage changed too, but it has not ended, so there is nothing to
    // resume.
    EXPECT_EQ(resume_controls(queued), "0");
}

// The resumes are submitted after the exclusion is committed, so a conflict there costs one resume
// and neither undoes the exclusion nor takes the other job's resume away.
TEST_F(ExcludeCaseMaterial, JobWhoseRevisionMovedIsSkippedAndTheExclusionStays) {
    const Document d = add_document("a.pdf");
    const AnalysisJob moved = ended_job(AnalysisJobState::partial);
    const AnalysisJob kept = ended_job(AnalysisJobState::failed);
    unit(moved.id, d.view, "unit:a");

    // Between the commit and the submit, another writer moves the first job.
    auto submit = [&](const analysis_jobs::AnalysisJobControlInput& in) {
        // The revision is raised at the last moment, after the command has built its input, so the
        // input carries a revision that is already out of date.
        if (in.analysis_job_id == moved.id)
            exec("UPDATE analysis_jobs SET revision = revision + 1 WHERE id = '" + moved.id + "'");
        // Hands over to the real ledger, so the conflict and the accepted resume are both its own
        // judgement and not a staged answer.
        return analysis_jobs::submit_analysis_job_control_operation(database().pool(), in, clock);
    };
    auto r = exclude(d.link, std::nullopt, submit);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(logged("[material-exclusion] terminal resume intent skipped: RevisionConflict"));
    EXPECT_EQ(resume_controls(moved.id), "0");
    EXPECT_EQ(resume_controls(kept.id), "1");
    EXPECT_EQ(scalar("SELECT state FROM material_exclusions WHERE id = '" + (*r)["id"].get<std::string>() + "'"),
              "active");
}

// A sealed, complete inventory of real files under the case's folder, with
// their pre-link observations.
class ExcludePrelinkMaterial : public materials::testing::InventoryScanFixture {
protected:
    // The base fixture must run first, because the root updated below is its row. The steps then
    // go from the folder to the files to the sealed revision, and end by collecting the references
    // that the tests pass in.
    void SetUp() override {
        InventoryScanFixture::SetUp();
        // Resolves symbolic links in the temporary directory's own path, so the root is stored in
        // its canonical form and a link higher up cannot be mistaken for one inside the case's
        // folder.
        folder = std::filesystem::canonical(dir.path());
        exec("UPDATE material_roots SET canonical_path = '" + folder.string() + "' WHERE id = '" + root + "'");
        auto in = input("scan-" + core::new_uuid_v4());
        in.items = {item("一审/起诉状.pdf", "complaint"), item("证据/流水.xlsx", "statement")};
        // The files must really exist, since the command inspects the path on disk before it
        // excludes.
        for (const auto& i : in.items) qm::testing::write_file(folder / i.native_path.native_bytes, "x");
        // The revision and its pre-link observations are written in one transaction and must be
        // committed here; otherwise the command, which works through the pool, would not see them.
        auto txn = db::begin_immediate_transaction(database());
        ASSERT_TRUE(txn);
        auto sealed = materials::seal_inventory_revision(txn->conn(), in);
        ASSERT_TRUE(sealed) << sealed.error().text();
        ASSERT_TRUE(materials::record_prelink_material_observation(txn->conn(), *sealed));
        ASSERT_TRUE(txn->commit());
        // The references are known only after sealing, so they are kept by display path.
        for (const auto& i : sealed->items) refs[i.display_relative_path] = i.inventory_ref;
    }
    HostScope scope() {
        return HostScope{[this]() -> std::expected<std::string, std::string> { return space; },
                         [this](std::string_view) -> std::expected<std::string, std::string> { return principal; }};
    }
    // An empty `case_file` means the fixture's case. No reason is given, so a successful exclusion
    // carries the default one.
    std::expected<core::Json, std::string> exclude(const std::string& ref, const std::string& case_file = "") {
        return exclude_prelink_case_material(database().pool(), scope(), case_file.empty() ? case_id : case_file, ref,
                                             std::nullopt);
    }
    qm::testing::TempDir dir;
    std::filesystem::path folder;
    // Reading a path that was not sealed yields an empty reference, which the command refuses as
    // an invalid identifier; a mistyped path in a test shows up that way.
    std::map<std::string, std::string> refs;
};

// Blanks around the reference are ignored. The answer has the same form as an entry of the
// exclusion list, with `prelink_source` as its kind and the relative path in place of a document
// link.
TEST_F(ExcludePrelinkMaterial, ExcludesTheSourceAndAnswersItsListedForm) {
    auto r = exclude("  " + refs["证据/流水.xlsx"] + " ");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["targetKind"], "prelink_source");
    EXPECT_EQ((*r)["relativePath"], "证据/流水.xlsx");
    EXPECT_EQ((*r)["reasonCode"], "user_excluded");
    EXPECT_EQ((*r)["state"], "active");
    EXPECT_EQ((*r)["materialRootId"], root);
    EXPECT_EQ(count("SELECT COUNT(*) FROM prelink_material_exclusions WHERE id = '" + (*r)["id"].get<std::string>() +
                    "' AND created_by_principal_id = '" + principal + "' AND source = 'user'"),
              1);

    // A repeated pre-link exclusion gets a text of its own, unlike a repeated document exclusion,
    // where the database's constraint message comes through.
    auto again = exclude(refs["证据/流水.xlsx"]);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "这份材料已经在排除中，请刷新页面");
    EXPECT_TRUE(logged("[material_actions] command=exclude_prelink_case_material failed: 这份材料已经在排除中，请刷新页面"));
}

TEST_F(ExcludePrelinkMaterial, InventoryRefSyntaxIsCheckedBeforeAnyRead) {
    // The case does not exist: a refusal other than the root's shows that
    // nothing was read yet.
    const std::string missing_case = "case-" + core::new_uuid_v4();
    // The prefix is 14 characters long, so 242 more make 256, which passes, and 243 make 257,
    // which is refused. The characters `_` and `%` are refused because LIKE reads them as
    // wildcards. The last two entries pass the syntax and fail at the case's root, which marks
    // where reading begins.
    const std::pair<std::string, std::string> cases[] = {
        {"", "材料标识无效"},
        {"inventory-re:" + std::string(10, 'a'), "材料标识无效"},
        {"inventory-ref:" + std::string(243, 'a'), "材料标识无效"},
        {"inventory-ref:a_b", "材料标识禁止 SQL LIKE 通配符"},
        {"inventory-ref:a%b", "材料标识禁止 SQL LIKE 通配符"},
        {"inventory-ref:", "活动案件在当前 DataSpace 没有已确认的材料根"},
        {"inventory-ref:" + std::string(242, 'a'), "活动案件在当前 DataSpace 没有已确认的材料根"},
    };
    for (const auto& [ref, text] : cases) {
        auto r = exclude(ref, missing_case);
        ASSERT_FALSE(r) << ref;
        EXPECT_EQ(r.error(), text) << ref;
    }
    // With the case in place the bare prefix passes the syntax and misses the item.
    auto bare = exclude("inventory-ref:");
    // The text now speaks of a changed inventory, because the root was found and the reference
    // matched no item in it.
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error(), "材料库存已变化，请刷新后重试");
}

// Once the same path has been observed as a linked document, the pre-link road is closed and the
// page must be reloaded, so that the exclusion is made on the document instead.
TEST_F(ExcludePrelinkMaterial, ABuiltDocumentIsRefused) {
    const std::string doc = core::new_uuid_v4(), link = core::new_uuid_v4();
    const std::string t = "'2026-01-01T00:00:00+00:00'";
    // What ties this document to the inventory item is the observation under the same root and
    // scan generation with the item's relative path.
    exec("INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at) VALUES ('" + doc +
         "', '" + space + "', '" + std::string(64, 'e') + "', '" + std::string(64, 'e') + "', " + t + ");"
         "INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
         "file_identity, linked_at) VALUES ('" + link + "', '" + space + "', '" + doc + "', '" + case_id +
         "', 'p', 'p', 'linux:1:9', " + t + ");"
         "INSERT INTO material_observations (id, data_space_id, material_root_id, document_link_id, scan_generation, "
         "relative_path, file_name, file_identity, byte_size, access_state, observed_at) VALUES ('" +
         core::new_uuid_v4() + "', '" + space + "', '" + root + "', '" + link + "', 1, '一审/起诉状.pdf', 'f', "
         "'linux:1:9', 5, 'accessible', " + t + ")");
    auto r = exclude(refs["一审/起诉状.pdf"]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "这份材料已经建档，请刷新页面后再排除");
    EXPECT_EQ(count("SELECT COUNT(*) FROM prelink_material_exclusions WHERE material_root_id = '" + root + "'"), 0);
}

// The item was sealed as an ordinary file and is swapped afterwards, so the check has to look at
// the disk at the time of the command, not at what the inventory recorded.
TEST_F(ExcludePrelinkMaterial, AFileReplacedByALinkIsRefused) {
    // The file must go first, since a symbolic link cannot be created at a path that exists. The
    // link points to another file inside the case's folder and is refused all the same: being a
    // link is enough, wherever it leads.
    std::filesystem::remove(folder / "证据/流水.xlsx");
    std::filesystem::create_symlink(folder / "一审/起诉状.pdf", folder / "证据/流水.xlsx");
    auto r = exclude(refs["证据/流水.xlsx"]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "材料是符号链接，拒绝排除（防止越出案件材料文件夹）");
}

// Taking an exclusion back gives the analysis of the current generation
// exactly what that exclusion had taken away.
class UndoMaterialExclusion : public ExcludeCaseMaterial {
protected:
    // `revision` is the one the caller believes to be current. A fresh exclusion has revision 0.
    std::expected<core::Json, std::string> undo(const std::string& id, int64_t revision) {
        return revoke_material_exclusion(
            database().pool(), space, [this]() -> std::expected<std::string, std::string> { return principal; }, id,
            revision, clock);
    }
    // The source view's binding at the document's observed path.
    void bind(const Document& d) {
        // Copies root, path and time from the document's observation, so it needs a document
        // seeded for the fixture's case; without an observation the SELECT is empty and nothing is
        // inserted.
        exec("INSERT INTO source_view_source_bindings (source_view_id, data_space_id, material_root_id, "
             "material_observation_id, source_ref, relative_path, created_at) SELECT '" + d.view + "', '" + space +
             "', '" + root + "', id, 'material_observation:' || id, relative_path, observed_at "
             "FROM material_observations WHERE document_link_id = '" + d.link + "'");
    }
    // Stores the last part of the path as the name: "证据/合同.pdf" gives "合同.pdf". For a path without
    // a slash `rfind` answers npos, and adding 1 wraps to 0, so the whole path is taken.
    void named_prelink_observation(const std::string& path) {
        exec("INSERT INTO prelink_material_observations (id, data_space_id, material_root_id, source_ref, "
             "scan_generation, relative_path, file_name, file_identity, source_sha256, byte_size, access_state, "
             "observed_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + root + "', 'source:" +
             core::new_uuid_v4() + "', 1, '" + path + "', '" + path.substr(path.rfind('/') + 1) +
             "', 'linux:1:2', '" + std::string(64, 'a') + "', 1, 'accessible', '2026-01-01T00:00:00+00:00')");
    }
    // Counts the resumes an undo asks for, which carry a request id prefix different from that of
    // an exclusion's resumes.
    std::string requeue_resumes(const std::string& job) {
        return scalar("SELECT COUNT(*) FROM analysis_job_control_operations WHERE analysis_job_id = '" + job +
                      "' AND action = 'resume' AND request_id LIKE 'material-requeue-resume:%'");
    }
};

// Sets up the same two kinds of units as the exclusion test, one by source view and one by
// pre-link reference, to show that the undo finds both again.
TEST_F(UndoMaterialExclusion, RestoresCoverageCompletesTheEventAndResumesEndedJobs) {
    const Document d = add_document("证据/合同.pdf");
    bind(d);
    named_prelink_observation("证据/合同.pdf");
    const AnalysisJob partial = ended_job(AnalysisJobState::partial);
    const AnalysisJob failed = ended_job(AnalysisJobState::failed);
    const std::string queued = new_job();
    unit(partial.id, d.view, "unit:a");
    unit(queued, std::nullopt, materials::prelink_unit_ref("证据/合同.pdf"));
    // Kept for comparison at the end: the undo must work on the existing inventory and add no
    // items to it.
    const std::string items_before = scalar("SELECT COUNT(*) FROM material_inventory_items");

    auto excluded = exclude(d.link);
    ASSERT_TRUE(excluded) << excluded.error();
    const std::string id = (*excluded)["id"];
    auto undone = undo(id, 0);
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ((*undone)["state"], "revoked");
    EXPECT_EQ((*undone)["revision"], 1);
    // The unit does not return to its earlier `failed` state with `provider_timeout`. It becomes
    // pending and required again with the reason cleared, so that the analysis has to do it anew.
    EXPECT_EQ(coverage_of(partial.id, "unit:a"), "pending/1/0/");
    EXPECT_EQ(coverage_of(queued, materials::prelink_unit_ref("证据/合同.pdf")), "pending/1/0/");
    // The joined list also proves the count: two completed events would read "completed,completed"
    // and fail.
    EXPECT_EQ(scalar("SELECT group_concat(queue_state) FROM material_requeue_events WHERE exclusion_id = '" + id + "'"),
              "completed");
    // As with the exclusion, the ended jobs are asked to resume and the queued one is not.
    EXPECT_EQ(requeue_resumes(partial.id), "1");
    EXPECT_EQ(requeue_resumes(failed.id), "1");
    EXPECT_EQ(requeue_resumes(queued), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM material_inventory_items"), items_before);

    // A second undo changes nothing and says why.
    const std::pair<int64_t, std::string> again[] = {
        {1, "撤销材料排除失败:AnalysisJob 状态转换非法"},
        {0, "撤销材料排除失败:AnalysisJob CAS 冲突：expected=0, actual=1"},
    };
    // Revision 1 is current, so the refusal is about the state, which is already revoked. Revision
    // 0 is out of date and is answered with the conflict even though the state is wrong as well,
    // so the revision is judged first.
    for (const auto& [revision, text] : again) {
        auto r = undo(id, revision);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), text);
    }
    // Still the one resume from the first undo; the refused attempts asked for none.
    EXPECT_EQ(requeue_resumes(partial.id), "1");
}

// Undoing one exclusion must not free a unit that another active exclusion still covers.
TEST_F(UndoMaterialExclusion, AFolderExclusionThatStillCoversKeepsTheItemExcludedInItsName) {
    const Document d = add_document("证据/合同.pdf");
    const AnalysisJob partial = ended_job(AnalysisJobState::partial);
    unit(partial.id, d.view, "unit:a");
    auto excluded = exclude(d.link);
    ASSERT_TRUE(excluded) << excluded.error();
    // The source view is bound at its path, inside a folder excluded later.
    bind(d);
    const std::string folder = core::new_uuid_v4();
    // Written directly, since the command accepts documents alone. The folder is recursive and the
    // document's path "证据/合同.pdf" lies under it.
    exec("INSERT INTO material_exclusions (id, data_space_id, material_root_id, target_kind, relative_path, recursive, "
         "source, state, reason_code, created_by_principal_id, created_at, updated_at) VALUES ('" + folder + "', '" +
         space + "', '" + root + "', 'folder', '证据', 1, 'user', 'active', 'user_excluded', '" + principal +
         "', '2026-01-05T00:00:00+00:00', '2026-01-05T00:00:00+00:00')");
    auto undone = undo((*excluded)["id"], 0);
    ASSERT_TRUE(undone) << undone.error();
    // The unit stays excluded, but its reason now carries the folder exclusion's id, so a later
    // undo of the folder can recognise it. As nothing became pending, no resume follows.
    EXPECT_EQ(coverage_of(partial.id, "unit:a"), "excluded/0/1/excluded:user:" + folder);
    EXPECT_EQ(requeue_resumes(partial.id), "0");
}

// The exclusion is made while the case is active and the case is archived afterwards, so the undo
// has to check the case again and cannot rely on the exclusion having been valid.
TEST_F(UndoMaterialExclusion, AnExclusionOfAnArchivedCaseIsRefusedBeforeAnyWrite) {
    const Document d = add_document("a.pdf");
    auto excluded = exclude(d.link);
    ASSERT_TRUE(excluded) << excluded.error();
    exec("UPDATE case_files SET archived_at = '2026-02-01T00:00:00+00:00' WHERE id = '" + case_id + "'");
    auto r = undo((*excluded)["id"], 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "材料排除不属于当前 DataSpace 的活动案件");
    EXPECT_EQ(scalar("SELECT state FROM material_exclusions WHERE id = '" + (*excluded)["id"].get<std::string>() + "'"),
              "active");
}

TEST_F(UndoMaterialExclusion, TheListingShowsEveryStateNewestFirst) {
    const Document a = add_document("a.pdf"), b = add_document("b.pdf");
    auto first = exclude(a.link);
    ASSERT_TRUE(first);
    // Moves the time so that the two exclusions are made at different moments; with equal times
    // the expected order would not be settled.
    clock.advance(std::chrono::seconds(5));
    auto second = exclude(b.link);
    ASSERT_TRUE(second);
    ASSERT_TRUE(undo((*first)["id"], 0));
    auto listed = load_case_material_exclusions(database().pool(), space, case_id);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0]["id"], (*second)["id"]);
    // The revoked exclusion stays in the list and is shown with its state instead of being
    // dropped.
    EXPECT_EQ((*listed)[1]["state"], "revoked");
    // Null and not false: for a document the question of recursion does not arise.
    EXPECT_TRUE((*listed)[1]["recursive"].is_null());
    exec("UPDATE case_files SET archived_at = '2026-02-01T00:00:00+00:00' WHERE id = '" + case_id + "'");
    EXPECT_EQ(load_case_material_exclusions(database().pool(), space, case_id).error(),
              "活动案件在当前 DataSpace 没有已确认的材料根");
}

// Here the requeue event remains `queued`, whereas undoing a document's exclusion completes it
// within the same call.
TEST_F(ExcludePrelinkMaterial, UndoRevokesOnceAndLeavesTheEventQueued) {
    auto r = exclude(refs["证据/流水.xlsx"]);
    ASSERT_TRUE(r) << r.error();
    const std::string id = (*r)["id"];
    auto resolver = [this]() -> std::expected<std::string, std::string> { return principal; };
    auto undone = undo_prelink_material_exclusion(database().pool(), space, resolver, case_id, id, 0);
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ((*undone)["state"], "revoked");
    EXPECT_EQ((*undone)["targetKind"], "prelink_source");
    EXPECT_EQ(count("SELECT COUNT(*) FROM material_requeue_events WHERE exclusion_id = '" + id +
                    "' AND queue_state = 'queued' AND target_kind = 'prelink_source'"),
              1);
    // Both the revision and the state are wrong by now. This road answers one text for either
    // cause, where the document's undo tells them apart.
    auto again = undo_prelink_material_exclusion(database().pool(), space, resolver, case_id, id, 0);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "撤销材料排除失败:SourceView candidate 无效: pre-link 排除撤销 CAS/状态不匹配");
    auto listed = load_case_material_exclusions(database().pool(), space, case_id);
    ASSERT_TRUE(listed) << listed.error();
    // The undo changes the existing row, so the list holds one entry, not a second one for the
    // revocation.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["relativePath"], "证据/流水.xlsx");
}

// Forced re-recognition is a mark: one open request per material, an
// abandoned claim replaced, and nothing written for a material outside the case.
class RequestMaterialReocr : public ExcludeCaseMaterial {
protected:
    std::expected<core::Json, std::string> request(const std::string& link) {
        return request_case_material_reocr(database().pool(), space, case_id, link, clock);
    }
    // Puts a request into the claimed state without the recognition stage. The time is free text,
    // so a test can also store one that cannot be parsed.
    void claim(const std::string& id, const std::string& claimed_at) {
        exec("UPDATE material_reocr_requests SET state = 'claimed', claimed_at = '" + claimed_at + "' WHERE id = '" +
             id + "'");
    }
    // Counts back from the fixture's clock, which `request` also hands to the command, so the ages
    // are exact and the limit can be tested to the second.
    std::string ago(int seconds) {
        return core::format_rfc3339(clock.now() - std::chrono::seconds(seconds));
    }
};

// An open request is answered again by its id instead of being doubled. A claim blocks a new
// request while it is recent; after that it counts as abandoned.
TEST_F(RequestMaterialReocr, OneOpenRequestPerMaterialAndAbandonedClaimsAreReplaced) {
    const Document d = add_document("证据/借条.pdf");
    auto first = request(d.link);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["status"], "queued");
    EXPECT_EQ((*first)["message"], "已标记强制重新识别，本轮分析会只重跑这一份材料。");
    const std::string id = (*first)["requestId"];
    auto second = request(d.link);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["status"], "already_queued");
    EXPECT_EQ((*second)["requestId"], id);

    struct Case {
        std::string claimed_at;
        std::string status;
    };
    // The limit is 1200 seconds and belongs to the claim: at 1200 it is still in flight, at 1201
    // it is replaced. A time that cannot be parsed counts as abandoned, since otherwise such a
    // claim would block the material for good.
    const Case cases[] = {{ago(600), "in_flight"}, {ago(1200), "in_flight"}, {ago(1201), "queued"},
                          {"不是时间", "queued"}};
    // Holds the id of the request that is open at the moment. The first two rounds leave it as it
    // is; the last two each replace it, so the fourth round claims the request that the third one
    // queued.
    std::string open = id;
    for (const auto& k : cases) {
        claim(open, k.claimed_at);
        auto r = request(d.link);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["status"], k.status) << k.claimed_at;
        if (k.status == "in_flight") {
            EXPECT_EQ((*r)["requestId"], open);
            continue;
        }
        EXPECT_NE((*r)["requestId"], open);
        // The replaced request is closed as failed with a reason, not deleted, so the material
        // keeps one open request and a trace of the interrupted round.
        EXPECT_EQ(scalar("SELECT state || '/' || failure_reason FROM material_reocr_requests WHERE id = '" + open + "'"),
                  "failed/上一轮重新识别未收口（可能是应用被关闭），已重新排队");
        open = (*r)["requestId"];
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM material_reocr_requests WHERE document_link_id = '" + d.link +
                     "' AND state IN ('queued', 'claimed')"),
              "1");
    // The recognition stage claims the queued request and settles it.
    claim(open, core::now_rfc3339(clock));
    auto txn = db::begin_immediate_transaction(database().pool());
    ASSERT_TRUE(txn);
    // Settling moves the claimed request out of the open states.
    ASSERT_TRUE(ocr::settle_reocr_request(txn->conn(), open, space, "consumed", std::nullopt));
    ASSERT_TRUE(txn->commit());
    auto again = request(d.link);
    ASSERT_TRUE(again);
    // A settled request does not count as open, so the material can be marked again at once.
    EXPECT_EQ((*again)["status"], "queued");
}

// A cut link, an unknown id and a live link in an archived case all receive the same answer.
TEST_F(RequestMaterialReocr, AMaterialOutsideTheCaseIsRefusedWithoutARow) {
    const Document unlinked = add_document("a.pdf"), archived = add_document("b.pdf");
    exec("UPDATE document_links SET unlinked_at = '2026-01-02T00:00:00+00:00' WHERE id = '" + unlinked.link + "'");
    for (const std::string& link : {unlinked.link, std::string("no-such-link")}) {
        auto r = request(link);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "这份材料不属于当前案件，或已不可用");
    }
    exec("UPDATE case_files SET archived_at = '2026-02-01T00:00:00+00:00' WHERE id = '" + case_id + "'");
    EXPECT_EQ(request(archived.link).error(), "这份材料不属于当前案件，或已不可用");
    // Counted over the whole data space, so a row written under a wrong link would be noticed too.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM material_reocr_requests WHERE data_space_id = '" + space + "'"), "0");
    // This command logs in a key and value form of its own, with a stable reason code; the link id
    // in the expected text ties the line to this very request.
    EXPECT_TRUE(logged("action=force_reocr link=" + archived.link + " outcome=error reason_code=material_not_in_case"));
}

}  // namespace
}  // namespace qm::material_actions
