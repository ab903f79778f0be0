#include "materials/materialisation.h"

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/hash.h"
#include "materials/source_view_test_support.h"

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
        if (archived) return std::unexpected(LinkFailure{true, "案件已归档"});
        auto find = txn.prepare("SELECT id FROM document_links WHERE data_space_id = ?1 AND case_file_id = ?2 "
                                "AND canonical_path = ?3 AND document_id = ?4 AND unlinked_at IS NULL");
        (void)find->bind(1, ds);
        (void)find->bind(2, case_id);
        (void)find->bind(3, path.string());
        (void)find->bind(4, document_id);
        if (auto row = find->step(); row && *row) return find->column_text(0);
        find->reset();
        const std::string id = core::new_uuid_v4();
        auto ok = txn.execute("INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, "
                              "canonical_path, file_identity, linked_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7)",
                              id, ds, document_id, case_id, path.string(), "linux:test:" + path.string(),
                              core::now_rfc3339());
        if (!ok) return std::unexpected(LinkFailure{false, "DocumentLink 数据库失败: " + ok.error().text()});
        return id;
    }
};

class FixedPort final : public MaterialExtractionPort {
public:
    DirectExtractionOutcome outcome = DirectExtractionOutcome::direct("合同正文", "docx-native", "ready");
    DirectExtractionOutcome read_material_text(const fs::path& p, std::string_view n) const override {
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
        return std::optional<VerifiedOcrArtifact>();
    }
    std::expected<std::string, std::string> store_ocr_artifact(const MaterializedContentVersion&,
                                                                const OcrExecutionResult&) override {
        return std::unexpected(std::string("OCR artifact 正文 hash 复验失败"));
    }
};

class Materialisation : public testing::SourceViewFixture {
protected:
    db::testing::TempDir files;
    FakeLinks links;
    NoArtifacts artifacts;
    std::shared_ptr<FixedPort> port = std::make_shared<FixedPort>();
    MaterialPipelineManager pipeline;
    fs::path file;
    std::string bytes;

    void SetUp() override {
        SourceViewFixture::SetUp();
        pipeline.pool = &pool();
        pipeline.data_root = files.path();
        pipeline.source_views_dir = files.path() / "source-views";
        pipeline.extraction = port;
        pipeline.links = &links;
        pipeline.artifacts = &artifacts;
        bytes = "docx " + core::new_uuid_v4();
        file = files.path() / "合同.docx";
        ASSERT_TRUE(core::atomic_replace_file(file, bytes));
    }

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
    int64_t count(const std::string& table) {
        return scalar("SELECT count(*) FROM " + table + " WHERE data_space_id = '" + space + "'");
    }
};

TEST_F(Materialisation, ActivatesAndReusesEverythingForAnUnchangedFile) {
    auto first = materialize_recognized_material(request());
    auto* activated = std::get_if<MaterializationOutcome::Activated>(&first.value);
    ASSERT_TRUE(activated) << std::get<MaterializationOutcome::Failed>(first.value).error.text();
    EXPECT_EQ(text("SELECT state FROM source_views WHERE id = '" + activated->source_view_id + "'"), "active");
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
    ASSERT_TRUE(std::holds_alternative<MaterializationOutcome::Activated>(next.value));
    EXPECT_EQ(count("material_observations"), 2);
    EXPECT_EQ(count("document_content_versions"), 1);
}

TEST_F(Materialisation, IdenticalMaterialsShareOneDocument) {
    ASSERT_TRUE(std::holds_alternative<MaterializationOutcome::Activated>(materialize_recognized_material(request()).value));
    const fs::path copy = files.path() / "副本.docx";
    ASSERT_TRUE(core::atomic_replace_file(copy, bytes));
    auto r = request();
    r.material_path = copy;
    r.item.relative_path = "卷/副本.docx";
    r.item.file_name = "副本.docx";
    auto second = materialize_recognized_material(r);
    ASSERT_TRUE(std::holds_alternative<MaterializationOutcome::Activated>(second.value))
        << std::get<MaterializationOutcome::Failed>(second.value).error.text();
    EXPECT_EQ(count("documents"), 1);
    EXPECT_EQ(count("document_links"), 2);
    EXPECT_EQ(count("document_content_versions"), 2);
    EXPECT_EQ(count("material_observations"), 2);
}

TEST_F(Materialisation, FailuresAndOutcomes) {
    auto text_of = [](const MaterializationOutcome& o) {
        if (auto* f = std::get_if<MaterializationOutcome::Failed>(&o.value)) return f->error.text();
        if (auto* i = std::get_if<MaterializationOutcome::Ignored>(&o.value)) return "ignored:" + i->reason;
        if (std::holds_alternative<MaterializationOutcome::Excluded>(o.value)) return std::string("excluded");
        return std::string("activated");
    };
    auto bad = request();
    bad.item.source_sha256 = std::string(64, 'A');
    EXPECT_EQ(text_of(materialize_recognized_material(bad)),
              "初次分析来源准备失败：Document ContentIdentity 必须由两个小写 SHA-256 hash 组成");
    EXPECT_EQ(count("documents"), 0);

    auto negative = request();
    negative.item.byte_size = -1;
    // The schema refuses a negative size in the first transaction already.
    EXPECT_TRUE(text_of(materialize_recognized_material(negative)).starts_with("初次分析数据库失败："));

    links.archived = true;
    EXPECT_EQ(text_of(materialize_recognized_material(request())), "owner_case_archived");
    links.archived = false;

    port->outcome = DirectExtractionOutcome::of(Kind::TooShort, "direct_text_too_short");
    EXPECT_EQ(text_of(materialize_recognized_material(request())), "ignored:direct_text_too_short");
    port->outcome = DirectExtractionOutcome::of(Kind::NeedsRecognition, "x");
    EXPECT_EQ(text_of(materialize_recognized_material(request())), "初次分析来源准备失败：OCR 执行缺少 Host grant");

    auto ocr = request();
    ocr.ocr_result = OcrExecutionResult{};
    ocr.ocr_result->identity = ocr.ocr_result->expected_identity = trusted_direct_identity(ocr.item.source_sha256);
    ocr.ocr_result->text = "t";
    ocr.ocr_result->text_sha256 = std::string(64, '0');
    ocr.ocr_result->verification_state = "verified";
    EXPECT_EQ(text_of(materialize_recognized_material(ocr)), "初次分析来源准备失败：OCR execution result 未通过正文 hash 复验");

    port->outcome = DirectExtractionOutcome::direct("合同正文", "docx-native", "ready");
    add_exclusion("folder", "卷");
    EXPECT_EQ(text_of(materialize_recognized_material(request())), "excluded");
}

}  // namespace
}  // namespace qm::materials
