/*
 * Runs materialize_recognized_material against the fixture's database and files in a temporary
 * directory, with fakes for linking, extraction, kept OCR texts and the analysis side. The fixture
 * hands these fakes to one pipeline manager by pointer, so a test steers a run by changing a
 * fake's fields between calls. Each run is judged by its outcome variant and by the rows, and in
 * places the view folders, it leaves behind. Rows stay from one call to the next within a test, so
 * the order of calls matters wherever counts are compared.
 */
#include "case/materials/materialisation.h"

#include <gtest/gtest.h>

#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "case/materials/source_view_test_support.h"

namespace qm::materials {
namespace {
namespace fs = std::filesystem;
using Kind = DirectExtractionOutcome::Kind;

// Links by canonical path; reuses the live link of the same path.
class FakeLinks final : public DocumentLinkService {
public:
    bool archived = false;
    std::expected<std::string, LinkFailure> link_document_to_case_path(db::Connection& txn, std::string_view document_id,
                                                                       std::string_view ds, std::string_view case_id,
                                                                       const fs::path& path) override {
        // Refuses before any statement runs. The flag, not this text, decides the outcome: the
        // test expects the bare "owner_case_archived".
        if (archived) return std::unexpected(LinkFailure{true, "案件已归档"});
        // The document is part of the lookup, so a path whose content now belongs to another
        // document does not get the old link back.
        auto find = txn.prepare("SELECT id FROM document_links WHERE data_space_id = ?1 AND case_file_id = ?2 "
                                "AND canonical_path = ?3 AND document_id = ?4 AND unlinked_at IS NULL");
        (void)find->bind(1, ds);
        (void)find->bind(2, case_id);
        (void)find->bind(3, path.string());
        (void)find->bind(4, document_id);
        // A failed step and an empty result both fall through to the insert, which then reports an
        // error of its own if it has one.
        if (auto row = find->step(); row && *row) return find->column_text(0);
        // Ends the lookup before the same connection writes.
        find->reset();
        const std::string id = core::new_uuid_v4();
        // The path fills both source_path and canonical_path through ?5, which is what lets the
        // next lookup find this row. The file identity is built from the path too, so two copies
        // of the same bytes count as two files.
        auto ok = txn.execute("INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, "
                              "canonical_path, file_identity, linked_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7)",
                              id, ds, document_id, case_id, path.string(), "linux:test:" + path.string(),
                              core::now_rfc3339());
        if (!ok) return std::unexpected(LinkFailure{false, "DocumentLink 数据库失败: " + ok.error().text()});
        return id;
    }
};

// Never opens the file: the test sets the outcome, so the extracted text is independent of the
// bytes on disk.
class FixedPort final : public MaterialExtractionPort {
public:
    DirectExtractionOutcome outcome = DirectExtractionOutcome::direct("合同正文", "docx-native", "ready");
    DirectExtractionOutcome read_material_text(const fs::path& p, std::string_view n) const override {
        // Both entry points give the same outcome, whichever one the pipeline calls.
        return read_material_text_with_options(p, n, 0);
    }
    DirectExtractionOutcome read_material_text_with_options(const fs::path&, std::string_view, uint32_t) const override {
        return outcome;
    }
};

class NoArtifacts final : public OcrArtifactStore {
public:
    std::expected<std::optional<VerifiedOcrArtifact>, std::string> load_verified_ocr_artifact(
        std::string_view, const OcrExecutionIdentity&) override {
        // A successful load that found nothing, as opposed to a load that failed.
        return std::optional<VerifiedOcrArtifact>();
    }
    std::expected<std::string, std::string> store_ocr_artifact(const MaterializedContentVersion&,
                                                                const OcrExecutionResult&) override {
        // Storing fails with a text of its own, so a test can tell this refusal from one made
        // elsewhere in the pipeline.
        return std::unexpected(std::string("OCR artifact 正文 hash 复验失败"));
    }
};

class Materialisation : public testing::SourceViewFixture {
protected:
    db::testing::TempDir files;
    FakeLinks links;
    NoArtifacts artifacts;
    // Held by its concrete type so that tests can still change the outcome after the pipeline has
    // taken it as a const port.
    std::shared_ptr<FixedPort> port = std::make_shared<FixedPort>();
    // Holds raw pointers to the links and artifacts declared above it; members are destroyed in
    // reverse order, so they outlive it.
    MaterialPipelineManager pipeline;
    fs::path file;
    std::string bytes;

    // The base set-up comes first because the pool is taken from it. The recognition, vision_pages
    // and analysis pointers keep their null defaults, so a test that needs one must set it.
    void SetUp() override {
        SourceViewFixture::SetUp();
        pipeline.pool = &pool();
        pipeline.data_root = files.path();
        pipeline.source_views_dir = files.path() / "source-views";
        pipeline.extraction = port;
        pipeline.links = &links;
        pipeline.artifacts = &artifacts;
        // A fresh id in the content gives each test its own digest, and with it its own document
        // identity.
        bytes = "docx " + core::new_uuid_v4();
        file = files.path() / "合同.docx";
        ASSERT_TRUE(core::atomic_replace_file(file, bytes));
    }

    // Digest and size are computed from `bytes` at the time of the call, so a test that switches
    // to another file must set `file` and `bytes` first. Without an OCR result or a direct read,
    // the text comes from the port.
    MaterializationRequest request(int generation = 1) {
        MaterializationRequest r;
        r.material_path = file;
        r.recognised_text = "合同正文";
        r.pipeline = &pipeline;
        r.context = {space, case_id, root_id, generation, "job"};
        r.item = {"卷/合同.docx", "合同.docx", core::sha256_hex(bytes), static_cast<int64_t>(bytes.size()), std::nullopt,
                  std::nullopt};
        return r;
    }
    // Counts within the fixture's data space only; the table must have a data_space_id column.
    int64_t count(const std::string& table) {
        return scalar("SELECT count(*) FROM " + table + " WHERE data_space_id = '" + space + "'");
    }
};

TEST_F(Materialisation, ActivatesAndReusesEverythingForAnUnchangedFile) {
    auto first = materialize_recognized_material(request());
    auto* activated = std::get_if<MaterializationOutcome::Activated>(&first.value);
    ASSERT_TRUE(activated) << std::get<MaterializationOutcome::Failed>(first.value).error.text();
    EXPECT_EQ(text("SELECT state FROM source_views WHERE id = '" + activated->source_view_id + "'"), "active");
    // Same path, digest and generation: the second run must come back with the view of the first
    // and add no row.
    auto again = materialize_recognized_material(request());
    auto* reused = std::get_if<MaterializationOutcome::Activated>(&again.value);
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->source_view_id, activated->source_view_id);
    EXPECT_EQ(count("documents"), 1);
    EXPECT_EQ(count("document_content_versions"), 1);
    EXPECT_EQ(count("material_observations"), 1);
    EXPECT_EQ(count("source_views"), 1);
    // A new inventory generation adds only an observation.
    auto next = materialize_recognized_material(request(2));
    // Two observations, one for each generation, over a single content version.
    ASSERT_TRUE(std::holds_alternative<MaterializationOutcome::Activated>(next.value));
    EXPECT_EQ(count("material_observations"), 2);
    EXPECT_EQ(count("document_content_versions"), 1);
}

TEST_F(Materialisation, IdenticalMaterialsShareOneDocument) {
    ASSERT_TRUE(std::holds_alternative<MaterializationOutcome::Activated>(materialize_recognized_material(request()).value));
    const fs::path copy = files.path() / "副本.docx";
    ASSERT_TRUE(core::atomic_replace_file(copy, bytes));
    auto r = request();
    // Digest and size stay as request() set them, which is right because the copy has the same
    // bytes; only the place and the name differ.
    r.material_path = copy;
    r.item.relative_path = "卷/副本.docx";
    r.item.file_name = "副本.docx";
    auto second = materialize_recognized_material(r);
    ASSERT_TRUE(std::holds_alternative<MaterializationOutcome::Activated>(second.value))
        << std::get<MaterializationOutcome::Failed>(second.value).error.text();
    // The document follows the content, while links, versions and observations follow the place:
    // one digest at two paths gives 1 document and 2 of each of the others.
    EXPECT_EQ(count("documents"), 1);
    EXPECT_EQ(count("document_links"), 2);
    EXPECT_EQ(count("document_content_versions"), 2);
    EXPECT_EQ(count("material_observations"), 2);
}

TEST_F(Materialisation, FailuresAndOutcomes) {
    // Folds the four alternatives into one string, so that each step below compares a single
    // value.
    auto text_of = [](const MaterializationOutcome& o) {
        if (auto* f = std::get_if<MaterializationOutcome::Failed>(&o.value)) return f->error.text();
        if (auto* i = std::get_if<MaterializationOutcome::Ignored>(&o.value)) return "ignored:" + i->reason;
        if (std::holds_alternative<MaterializationOutcome::Excluded>(o.value)) return std::string("excluded");
        return std::string("activated");
    };
    auto bad = request();
    // The right length but upper case, which the lower-case rule for hashes refuses.
    bad.item.source_sha256 = std::string(64, 'A');
    EXPECT_EQ(text_of(materialize_recognized_material(bad)),
              "初次分析来源准备失败：Document ContentIdentity 必须由两个小写 SHA-256 hash 组成");
    // Holds only because this is the first call of the test; later calls may leave a document
    // behind.
    EXPECT_EQ(count("documents"), 0);

    auto negative = request();
    negative.item.byte_size = -1;
    // The schema refuses a negative size in the first transaction already.
    EXPECT_TRUE(text_of(materialize_recognized_material(negative)).starts_with("初次分析数据库失败："));

    links.archived = true;
    EXPECT_EQ(text_of(materialize_recognized_material(request())), "owner_case_archived");
    // Switched back at once, or the following calls would stop at the link as well.
    links.archived = false;

    // Too little text is not a failure: the material is ignored and the port's reason is passed on
    // unchanged.
    port->outcome = DirectExtractionOutcome::of(Kind::TooShort, "direct_text_too_short");
    EXPECT_EQ(text_of(materialize_recognized_material(request())), "ignored:direct_text_too_short");
    // The port asks for recognition, no kept artifact is found and the request brings no OCR
    // result, so the run fails. The port's reason "x" does not appear in the failure.
    port->outcome = DirectExtractionOutcome::of(Kind::NeedsRecognition, "x");
    EXPECT_EQ(text_of(materialize_recognized_material(request())), "初次分析来源准备失败：OCR 执行缺少 Host grant");

    auto ocr = request();
    ocr.ocr_result = OcrExecutionResult{};
    // Actual and expected identity are made equal and the state says verified, so the refusal can
    // come only from the text hash.
    ocr.ocr_result->identity = ocr.ocr_result->expected_identity = trusted_direct_identity(ocr.item.source_sha256);
    ocr.ocr_result->text = "t";
    ocr.ocr_result->text_sha256 = std::string(64, '0');
    ocr.ocr_result->verification_state = "verified";
    EXPECT_EQ(text_of(materialize_recognized_material(ocr)), "初次分析来源准备失败：OCR execution result 未通过正文 hash 复验");

    // Readable text again, so that the exclusion alone decides the outcome. The folder rule covers
    // the inventory path 卷/合同.docx, not the place on disk.
    port->outcome = DirectExtractionOutcome::direct("合同正文", "docx-native", "ready");
    add_exclusion("folder", "卷");
    EXPECT_EQ(text_of(materialize_recognized_material(request())), "excluded");
}

// An OCR text read before is taken up again: its view reads as covering the
// page in part when the pipeline's coverage rule says so.
class OneArtifact final : public OcrArtifactStore {
public:
    std::function<void()> on_load;  // records the artifact's row
    std::expected<std::optional<VerifiedOcrArtifact>, std::string> load_verified_ocr_artifact(
        std::string_view, const OcrExecutionIdentity&) override {
        // Runs while the pipeline is loading, when the content version's row already exists for
        // the artifact's row to refer to.
        if (on_load) on_load();
        return VerifiedOcrArtifact{"artifact-1", "local-box", "chi_sim", "【待核对】今借到王五人民币贰拾万元整", std::string(64, '0')};
    }
    std::expected<std::string, std::string> store_ocr_artifact(const MaterializedContentVersion&,
                                                                const OcrExecutionResult&) override {
        // A text taken up again must not be stored again; if it were, this error would surface in
        // the run.
        return std::unexpected(std::string("不应再存"));
    }
};

TEST_F(Materialisation, AReusedOcrTextIsJudgedByTheCoverageRule) {
    OneArtifact reused;
    pipeline.artifacts = &reused;
    const std::string sha = request().item.source_sha256;
    // The insert selects from the version row that the run itself has written; with no such row it
    // would insert nothing. The id matches the artifact returned by the load.
    reused.on_load = [&] {
        exec("INSERT INTO ocr_artifacts (id, data_space_id, content_version_id, source_sha256, engine_id, model_id, "
             "config_sha256, schema_version, text_sha256, text_ref, verification_state, created_at) "
             "SELECT 'artifact-1', data_space_id, id, source_sha256, 'local-box', 'chi_sim', '" + std::string(64, 'c') +
             "', 1, '" + std::string(64, '0') + "', 'ocr/artifact-1.md', 'verified', '2026-01-01T00:00:00Z' "
             "FROM document_content_versions WHERE source_sha256 = '" + sha + "'");
    };
    // The kept text begins with the mark, so find gives 0 rather than npos and the rule answers
    // "partial".
    pipeline.ocr_text_coverage_state = [](std::string_view text) {
        return std::string(text.find("【待核对】") != std::string_view::npos ? "partial" : "verified");
    };
    // Asking for recognition is what leads the run to the artifact store.
    port->outcome = DirectExtractionOutcome::of(Kind::NeedsRecognition, "scan");
    auto done = materialize_recognized_material(request());
    auto* activated = std::get_if<MaterializationOutcome::Activated>(&done.value);
    // ADD_FAILURE does not end the test, so the reason is printed before the assertion below stops
    // it.
    if (auto* f = std::get_if<MaterializationOutcome::Failed>(&done.value)) ADD_FAILURE() << f->error.text();
    ASSERT_NE(activated, nullptr);
    EXPECT_EQ(text("SELECT quality_state FROM source_views WHERE id = '" + activated->source_view_id + "'"), "partial");
}

// The analysis side of a run: the copy written on the materialisation's
// transaction, failing there after a write of its own, or only after the
// commit.
class CopyingAnalysis final : public AnalysisServices {
public:
    enum class Mode { InTransaction, Failing, AfterCommit };
    Mode mode = Mode::InTransaction;
    std::vector<std::string> seen;  // "txn:<view state there>" or "after"

    std::expected<bool, InitialAnalysisError> analysis_job_cancel_requested(std::string_view) override { return false; }
    std::expected<void, InitialAnalysisError> ensure_material_workspace_document(std::string_view, std::string_view,
                                                                                 std::string_view,
                                                                                 std::string_view) override {
        seen.push_back("after");
        return {};
    }
    std::optional<std::expected<void, InitialAnalysisError>> write_material_workspace_document(
        db::Connection& txn, std::string_view view_id, std::string_view, std::string_view, std::string_view) override {
        // An empty optional tells the caller to make the copy after its commit instead.
        if (mode == Mode::AfterCommit) return std::nullopt;
        // Read on the caller's own connection, so the view's state is seen before it is committed;
        // "txn:active" shows that activation came before the copy.
        auto st = txn.prepare("SELECT state FROM source_views WHERE id = ?");
        (void)st->bind(1, view_id);
        seen.push_back("txn:" + (st->step().value_or(false) ? st->column_text(0) : std::string("none")));
        // Overwriting the result destroys the statement, so the read is finished before the update
        // below.
        st = std::unexpected(db::DbError::other("done"));
        // Spelled out because a bare {} would be an empty optional, which means "not supported"
        // rather than "written".
        if (mode == Mode::InTransaction) return std::expected<void, InitialAnalysisError>();
        // A write the failure must take back with it.
        (void)txn.execute("UPDATE source_views SET quality_state = 'partial' WHERE id = ?", std::string(view_id));
        return std::expected<void, InitialAnalysisError>(std::unexpected(InitialAnalysisError::source("副本写入失败")));
    }
};

// A text read just before: the rows, the view and the copy are written
// together, and a later phase's failure keeps what came before it.
TEST_F(Materialisation, ATextReadBeforeKeepsWhatEachPhaseWroteWhenALaterOneFails) {
    using Mode = CopyingAnalysis::Mode;
    // One run: how the analysis side behaves, what is disturbed beforehand, and the outcome, copy
    // calls and active views expected for that run's digest.
    struct Case {
        const char* name;
        Mode mode;
        bool excluded;
        bool file_changed;
        std::string outcome;
        std::vector<std::string> seen;
        int64_t active_views;
    };
    const std::vector<Case> cases = {
        {"all written together", Mode::InTransaction, false, false, "activated", {"txn:active"}, 1},
        {"copy only after the commit", Mode::AfterCommit, false, false, "activated", {"after"}, 1},
        {"copy fails: the view stays", Mode::Failing, false, false, "初次分析来源准备失败：副本写入失败",
         {"txn:active"}, 1},
        {"file changed since the read", Mode::InTransaction, false, true,
         "初次分析来源准备失败：SourceView candidate 无效: 构建后来源内容已变化，拒绝激活", {}, 0},
        {"excluded: the rows stay", Mode::InTransaction, true, false, "excluded", {}, 0},  // last: it stays
    };
    // All cases share one database, so each uses its own file and digest, and totals are compared
    // as differences.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case so that `seen` starts empty; the pipeline's pointer is renewed with
        // it.
        CopyingAnalysis analysis;
        analysis.mode = c.mode;
        pipeline.analysis = &analysis;
        // A file of its own: a path is one link.
        const std::string name = std::string(c.name) + ".docx";
        file = files.path() / name;
        bytes = "docx " + core::new_uuid_v4();
        ASSERT_TRUE(core::atomic_replace_file(file, bytes));
        auto r = request();
        r.item.relative_path = "卷/" + name;
        r.item.file_name = name;
        // The text differs from the port's and is unique to the case. Supplying it as already read
        // takes the path where rows, view and copy are written together.
        r.direct_read = DirectExtractionOutcome::direct("合同正文 " + bytes, "docx-native", "ready");
        r.recognised_text = r.direct_read->text;
        if (c.excluded) add_exclusion("folder", "卷");
        if (c.file_changed) {
            // Changed on disk only: the request keeps the old digest and size, so the mismatch
            // shows when the built view is about to be activated.
            ASSERT_TRUE(core::atomic_replace_file(file, "changed"));
        }
        const int64_t documents_before = count("documents");
        auto done = materialize_recognized_material(r);
        std::string outcome = "activated";
        std::optional<std::string> view_id;
        if (auto* f = std::get_if<MaterializationOutcome::Failed>(&done.value)) outcome = f->error.text();
        if (std::holds_alternative<MaterializationOutcome::Excluded>(done.value)) outcome = "excluded";
        if (auto* a = std::get_if<MaterializationOutcome::Activated>(&done.value)) view_id = a->source_view_id;
        EXPECT_EQ(outcome, c.outcome);
        // Empty for the changed and the excluded file: without an active view no copy is
        // attempted.
        EXPECT_EQ(analysis.seen, c.seen);
        // The material's rows are kept whatever came after them.
        EXPECT_EQ(count("documents"), documents_before + 1);
        // Found by digest, which is unique to the case, so views from earlier cases are not
        // counted.
        const std::string views = "SELECT count(*) FROM source_views v JOIN document_content_versions cv ON cv.id = "
                                  "v.content_version_id WHERE v.state = 'active' AND cv.source_sha256 = '" +
                                  r.item.source_sha256 + "'";
        EXPECT_EQ(scalar(views), c.active_views);
        // The fake set "partial" before it failed. Finding "verified" shows that its write was
        // undone while the view activated before it was kept.
        if (c.mode == Mode::Failing) {
            EXPECT_EQ(text("SELECT v.quality_state FROM source_views v JOIN document_content_versions cv ON cv.id = "
                           "v.content_version_id WHERE cv.source_sha256 = '" + r.item.source_sha256 + "'"),
                      "verified");
        }
        // A view's folder is there exactly when the view is.
        std::size_t folders = 0;
        // Adding the bool counts 1 for each directory. Both totals run over the cases so far, so a
        // folder left behind by a failed run would show here.
        for (const auto& e : fs::directory_iterator(pipeline.source_views_dir)) folders += e.is_directory();
        EXPECT_EQ(static_cast<int64_t>(folders), count("source_views"));
        if (view_id) {
            EXPECT_TRUE(fs::exists(pipeline.source_views_dir / *view_id / "content.md"));
        }
    }
    // The last case's analysis object is gone with the loop, so the pipeline must not keep its
    // address.
    pipeline.analysis = nullptr;
}

}  // namespace
}  // namespace qm::materials
