// A source view produced from real files through the extraction ports.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "case/extraction/extraction.h"
#include "case/extraction/extraction_test_support.h"
#include "case/materials/source_view_production.h"
#include "case/materials/source_view_test_support.h"
#include "documents/pdf/pdf_test_support.h"

namespace qm::extraction {
namespace {
namespace fs = std::filesystem;
using materials::DirectExtractionOutcome;

// Binary mode keeps the bytes, and so their hash and size, as they are on disk. An unreadable file
// gives an empty string, not an error.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Wires the real extraction services into a production request, next to an OCR port that grants no
// recognition and an artifact store that is always empty, so the tests exercise direct extraction
// from files.
class SourceViewFromFiles : public materials::testing::SourceViewFixture {
protected:
    db::testing::TempDir files;
    materials::GateExtractionPort port{make_extraction_gate_services()};
    materials::RefusingOcrPort refusing;

    struct Fake final : materials::OcrArtifactStore {
        std::expected<std::optional<materials::VerifiedOcrArtifact>, std::string> load_verified_ocr_artifact(
            std::string_view, const materials::OcrExecutionIdentity&) override {
            // An empty optional reports a plain miss, where an error string would report a failed
            // lookup.
            return std::nullopt;
        }
        std::expected<std::string, std::string> store_ocr_artifact(const materials::MaterializedContentVersion&,
                                                                    const materials::OcrExecutionResult&) override {
            // Storing is refused, so no recognition result can be kept from one call to the next.
            return std::unexpected(std::string("not here"));
        }
    } artifacts;

    // Registers the file as material, then asks for its view. Identity, material and content
    // version have to describe the same bytes, so the hash and ids come from m and the size from
    // the bytes just read. The file must be written before the call.
    std::expected<materials::SourceViewCandidate, materials::SourceViewBuildError> produce(const fs::path& file,
                                                                                         const std::string& rel) {
        const std::string bytes = read_all(file);
        Material m = add_material(rel, bytes, "text", 1, file.string(), file.filename().string());
        materials::ProductionRequest r;
        r.identity = materials::trusted_direct_identity(m.source_sha256);
        // The request borrows the pool, ports and store by address; they belong to the fixture and
        // outlive this call.
        r.pool = &pool();
        r.source_views_dir = files.path() / "source-views";
        r.material_observation_id = m.observation_id;
        r.extraction = &port;
        r.ocr = &refusing;
        r.artifacts = &artifacts;
        r.content_version = {m.version_id, space, m.document_id, m.link_id, m.source_sha256, "verified",
                             static_cast<int64_t>(bytes.size())};
        return materials::produce_source_view_candidate(r);
    }
};

TEST_F(SourceViewFromFiles, WordDocumentBecomesATrustedView) {
    std::string body;
    for (int i = 0; i < 3; ++i)
        body += testing::paragraph("原告张三诉称，被告李四于二〇二三年向其借款人民币十万元，至今未还。");
    const fs::path file = files.path() / "起诉状.docx";
    ASSERT_TRUE(core::atomic_replace_file(file, testing::docx(body)));
    auto c = produce(file, "卷/起诉状.docx");
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->origin, materials::ProvenanceOrigin::trusted_direct);
    EXPECT_EQ(c->extraction_backend, "docx-native");
    // The candidate carries a path, not the text, so the extracted content is read back from that
    // file and searched for a phrase from the body.
    EXPECT_NE(core::read_file(c->content_path)->find("被告李四"), std::string::npos);
}

TEST_F(SourceViewFromFiles, TextPdfBecomesATrustedView) {
    std::string lines;
    for (int i = 0; i < 8; ++i) lines += (i ? "\n" : "") + std::string("本院认为，被告应当按照合同约定向原告支付货款及逾期付款利息。");
    const fs::path file = files.path() / "判决书.pdf";
    // Two pages with the same lines: the second one is needed for the page 2 marker checked below.
    ASSERT_TRUE(pdf::testing::write_test_pdf(file, {{595, 842, lines}, {595, 842, lines}}));
    auto c = produce(file, "卷/判决书.pdf");
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->extraction_backend, "pdf-inspector");
    const std::string text = *core::read_file(c->content_path);
    EXPECT_NE(text.find("--- 第 2 页 ---"), std::string::npos);
    EXPECT_NE(text.find("逾期付款利息"), std::string::npos);
}

TEST_F(SourceViewFromFiles, ScannedPdfIsSentToRecognition) {
    const fs::path file = files.path() / "扫描.pdf";
    // The page is written with an empty text, so direct extraction has no words to return.
    ASSERT_TRUE(pdf::testing::write_test_pdf(file, {{595, 842, "", false, 1.0}}));
    auto c = produce(file, "卷/扫描.pdf");
    // No recognition is granted here: the refusal names the OCR branch.
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().text().find("OCR"), std::string::npos) << c.error().text();
}

}  // namespace
}  // namespace qm::extraction
