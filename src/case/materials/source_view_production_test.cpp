/*
 * Drives produce_source_view_candidate against rows in the shared test database and a real file in
 * a temporary directory, with extraction, OCR and the artifact store replaced by scripted doubles.
 * SetUp stores a material whose hash matches the file's bytes; a test then alters a double, the
 * request, the file or a row and checks the candidate's fields or the exact refusal text.
 * request() hands out pointers to fixture members, so a double can still be changed after the
 * request is built. Fence rows, counted by SQL, show which steps ran to their end.
 */
#include "case/materials/source_view_production.h"

#include <gtest/gtest.h>

#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "case/materials/source_view_test_support.h"

namespace qm::materials {
namespace {
namespace fs = std::filesystem;
using Kind = DirectExtractionOutcome::Kind;

// Answers with whatever `outcome` holds and ignores the path and name, so the file's format plays
// no part. `during` runs before the answer is given, which lets a test change the database in the
// middle of a production.
class ScriptedPort final : public MaterialExtractionPort {
public:
    DirectExtractionOutcome outcome;
    std::function<void()> during;
    DirectExtractionOutcome read_material_text(const fs::path& p, std::string_view n) const override {
        return read_material_text_with_options(p, n, 0);
    }
    DirectExtractionOutcome read_material_text_with_options(const fs::path&, std::string_view, uint32_t) const override {
        if (during) during();
        return outcome;
    }
};

// A lookup returns `cached` whatever hash and identity is asked for; left empty, it reports a miss
// and not an error. Storing is refused until a test sets accept_store.
class FakeArtifacts final : public OcrArtifactStore {
public:
    std::optional<VerifiedOcrArtifact> cached;
    int stored = 0;
    std::expected<std::optional<VerifiedOcrArtifact>, std::string> load_verified_ocr_artifact(
        std::string_view, const OcrExecutionIdentity&) override {
        return cached;
    }
    std::expected<std::string, std::string> store_ocr_artifact(const MaterializedContentVersion&,
                                                                const OcrExecutionResult&) override {
        if (++stored > 0 && accept_store) return std::string("new-artifact");
        return std::unexpected(std::string("not here"));
    }
    bool accept_store = false;
};

class FakeOcr final : public OcrPort {
public:
    OcrExecutionResult result;
    int calls = 0;
    std::expected<OcrExecutionResult, std::string> run_ocr(const fs::path&, std::string_view, const OcrExecutionIdentity&,
                                                           const OcrExecutionGrant&, const core::CancelToken&) override {
        ++calls;
        return result;
    }
};

class SourceViewProduction : public testing::SourceViewFixture {
protected:
    db::testing::TempDir files;
    ScriptedPort port;
    FakeArtifacts artifacts;
    RefusingOcrPort refusing;
    Material m;
    fs::path file;

    void SetUp() override {
        SourceViewFixture::SetUp();
        const std::string bytes = "scan " + core::new_uuid_v4();
        file = files.path() / "材料.pdf";
        ASSERT_TRUE(core::atomic_replace_file(file, bytes));
        // The file lies directly in the temporary directory, but the material's relative path is
        // 卷/材料.pdf. The folder exclusions on 卷 in the tests below work on that relative path, not
        // on the place on disk.
        m = add_material("卷/材料.pdf", bytes, "text", 1, file.string());
        port.outcome = DirectExtractionOutcome::direct("直接抽取的正文<!-- x -->", "pdftotext", "ready");
    }

    // Sets neither a grant nor a direct_read; a test that wants OCR or an already read text adds
    // them. The result points into the fixture and must not outlive it.
    ProductionRequest request() {
        ProductionRequest r;
        r.identity = trusted_direct_identity(m.source_sha256);
        r.pool = &pool();
        r.source_views_dir = files.path() / "source-views";
        r.material_observation_id = m.observation_id;
        r.extraction = &port;
        r.ocr = &refusing;
        r.artifacts = &artifacts;
        // The 5 repeats the byte_size that add_material writes for the version row. It is not the
        // length of the file, which holds "scan " and a uuid.
        r.content_version = {m.version_id, space, m.document_id, m.link_id, m.source_sha256, "verified", 5};
        return r;
    }
    int64_t fences(const std::string& state) {
        return scalar("SELECT count(*) FROM material_processing_fences WHERE document_link_id = '" + m.link_id +
                      "' AND state = '" + state + "'");
    }
};

TEST_F(SourceViewProduction, DirectTextBecomesATrustedCandidate) {
    auto c = produce_source_view_candidate(request());
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->origin, ProvenanceOrigin::trusted_direct);
    EXPECT_EQ(c->extraction_backend, "pdftotext");
    // The port's "ready" comes out as "verified", whereas the "partial" of the next test passes
    // through unchanged.
    EXPECT_EQ(c->quality_state, "verified");
    EXPECT_EQ(c->binding.source_ref, "material_observation:" + m.observation_id);
    EXPECT_EQ(*core::read_file(c->content_path), "直接抽取的正文");
    EXPECT_EQ(fences("completed"), 1);
}

TEST_F(SourceViewProduction, ATextReadByTheCallerIsUsedWithoutReadingTheFileAgain) {
    port.during = [] { ADD_FAILURE() << "the file was read a second time"; };
    auto r = request();
    r.direct_read = DirectExtractionOutcome::direct("已读出的正文<!-- x -->", "docx", "partial");
    auto c = produce_source_view_candidate(r);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->origin, ProvenanceOrigin::trusted_direct);
    EXPECT_EQ(c->extraction_backend, "docx");
    EXPECT_EQ(c->quality_state, "partial");
    EXPECT_EQ(*core::read_file(c->content_path), "已读出的正文");
    // Counts the whole data space in whatever state: a text handed in by the caller must open no
    // fence at all.
    EXPECT_EQ(scalar("SELECT count(*) FROM material_processing_fences WHERE data_space_id = '" + space + "'"), 0);

    // An exclusion still ends it.
    add_exclusion("folder", "卷", "suggested");
    // The request is the one that just succeeded, so the refusal comes from the new row. A merely
    // suggested exclusion is enough, and the folder 卷 covers the file below it.
    auto excluded = produce_source_view_candidate(r);
    ASSERT_FALSE(excluded);
    EXPECT_TRUE(excluded.error().is_excluded());
}

TEST_F(SourceViewProduction, AReadThatIsNoTextLeavesTheFileToBeReadUnderAFence) {
    auto r = request();
    r.direct_read = DirectExtractionOutcome::of(Kind::NeedsRecognition, "原生抽取不可用或正文质量不足");
    auto c = produce_source_view_candidate(r);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->extraction_backend, "pdftotext");
    EXPECT_EQ(fences("completed"), 1);
}

// The steps build on one another: the NeedsRecognition outcome stays in force, and so does the
// cached artifact once set, which then satisfies production without a grant.
TEST_F(SourceViewProduction, OutcomesAndRefusals) {
    port.outcome = DirectExtractionOutcome::of(Kind::TooShort, "direct_text_too_short");
    EXPECT_EQ(produce_source_view_candidate(request()).error().text(), "材料已忽略: direct_text_too_short");
    port.outcome = DirectExtractionOutcome::of(Kind::NeedsRecognition, "原生抽取不可用或正文质量不足");
    EXPECT_EQ(produce_source_view_candidate(request()).error().text(), "OCR 执行缺少 Host grant");
    artifacts.cached = VerifiedOcrArtifact{"art", "ppocrv6", "v1", "识别稿", core::sha256_hex("识别稿")};
    auto reused = produce_source_view_candidate(request());
    ASSERT_TRUE(reused) << reused.error().text();
    EXPECT_EQ(reused->origin, ProvenanceOrigin::reused_ocr);
    EXPECT_EQ(reused->extraction_backend, "ppocrv6:v1");
    EXPECT_EQ(reused->ocr_artifact_id, "art");

    auto no_obs = request();
    no_obs.material_observation_id = " ";
    EXPECT_EQ(produce_source_view_candidate(no_obs).error().text(),
              "SourceView candidate 无效: SourceView 必须绑定 material observation");
    // Earlier steps left completed fences behind, hence a baseline instead of 0. The port double
    // does not open the file, so the refusal must come from checking the edited bytes against the
    // recorded hash.
    const int64_t before = fences("completed");
    ASSERT_TRUE(core::atomic_replace_file(file, "edited"));
    EXPECT_EQ(produce_source_view_candidate(request()).error().text(),
              "SourceView candidate 无效: 来源内容已变化，必须先创建新内容版本");
    EXPECT_EQ(fences("completed"), before);
}

// The exclusion appears while extraction is under way, so a check made beforehand cannot see it;
// production has to look again afterwards.
TEST_F(SourceViewProduction, ExclusionDuringExtractionEndsTheProduction) {
    port.during = [&] { add_exclusion("folder", "卷", "suggested"); };
    auto r = produce_source_view_candidate(request());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_excluded());
    EXPECT_EQ(fences("completed"), 1);
    // The directory may exist but must be empty. The exists() test comes first because opening an
    // iterator on a missing directory throws.
    EXPECT_FALSE(fs::exists(files.path() / "source-views") &&
                 fs::directory_iterator(files.path() / "source-views") != fs::directory_iterator());
}

TEST_F(SourceViewProduction, GrantedOcrRunsUnderASecondFence) {
    port.outcome = DirectExtractionOutcome::of(Kind::NeedsRecognition, "原生抽取不可用或正文质量不足");
    FakeOcr ocr;
    auto r = request();
    r.identity = {m.source_sha256, "ppocrv6", "v6", std::string(64, 'c'), 1};
    ocr.result.identity = r.identity;
    ocr.result.text = "OCR 正文";
    ocr.result.text_sha256 = core::sha256_hex("OCR 正文");
    ocr.result.verification_state = "verified";
    r.ocr = &ocr;
    r.grant = OcrExecutionGrant{"run", m.version_id, "ocr", core::system_clock_instance().now() + std::chrono::minutes(5)};
    artifacts.accept_store = true;
    // The callback's "partial" wins over the OCR result's own "verified", as the quality_state
    // below shows.
    r.ocr_text_coverage_state = [](std::string_view) { return std::string("partial"); };
    auto c = produce_source_view_candidate(r);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->origin, ProvenanceOrigin::new_ocr);
    EXPECT_EQ(c->extraction_backend, "ppocrv6:v6");
    EXPECT_EQ(c->ocr_artifact_id, "new-artifact");
    EXPECT_EQ(c->quality_state, "partial");
    EXPECT_EQ(scalar("SELECT count(*) FROM material_processing_fences WHERE document_link_id = '" + m.link_id +
                     "' AND operation = 'ocr' AND state = 'completed'"),
              1);
    // Well-formed as a hash, but not the hash of the text. `r` points at `ocr`, so the same
    // request sees the change.
    ocr.result.text_sha256 = std::string(64, '0');
    EXPECT_EQ(produce_source_view_candidate(r).error().text(), "OCR 执行失败: OCR execution result 未通过正文 hash 复验");
}

TEST_F(SourceViewProduction, UnlinkedLinkLosesTheBinding) {
    exec("UPDATE document_links SET unlinked_at = '" + std::string(kT) + "' WHERE id = '" + m.link_id + "'");
    EXPECT_EQ(produce_source_view_candidate(request()).error().text(),
              "SourceView candidate 无效: material observation 与当前内容身份不匹配");
}

TEST(SourceViewProductionChecks, OcrResultCompatibility) {
    OcrExecutionResult r;
    r.identity = trusted_direct_identity(std::string(64, 'a'));
    r.text = "t";
    r.text_sha256 = core::sha256_hex("t");
    r.verification_state = "verified";
    EXPECT_TRUE(check_ocr_result_compatibility(r, r.identity));
    auto other = r.identity;
    other.schema_version = 2;
    EXPECT_EQ(check_ocr_result_compatibility(r, other).error(), "OCR execution result compatibility 不匹配");
    r.text_sha256 = std::string(64, '0');
    EXPECT_EQ(check_ocr_result_compatibility(r, r.identity).error(), "OCR execution result 未通过正文 hash 复验");
    // The config hash is a constant of the direct route and does not depend on the source hash
    // passed in.
    EXPECT_EQ(trusted_direct_identity("x").config_sha256, core::sha256_hex("initial-analysis-trusted-direct-v1"));
    // The HTML comment and the img tag go, the text around them closes up to "abc", and <imgx>
    // stays because its name merely begins with img.
    EXPECT_EQ(strip_ocr_markup("a<!-- c -->b<img src=x>c<imgx>"), "abc<imgx>");
}

}  // namespace
}  // namespace qm::materials
