/*
 * Checks how the gate rules on a material's directly extracted text: usable as it is, too short,
 * to be recognized instead, skipped, or an error. The fixture puts a file of a chosen size into a
 * temporary directory, registers the extractor's answer under that file's name and runs
 * decide_direct_extraction with the two fakes as services. Because the extractor fake answers by
 * name, the bytes in such a file hardly matter, while its size does: the PDF rules weigh bytes per
 * page. Later tests call the text helpers, the option packing, the port and the prefix reader
 * directly, and the prefix reader works on real file contents.
 */
#include "case/materials/extraction_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "foundation/db/db_test_support.h"

namespace qm::materials {
namespace {
namespace fs = std::filesystem;
using Kind = DirectExtractionOutcome::Kind;

// Answers what a test sets for each file name; counts its calls.
class FakeExtractor final : public DirectTextExtractor {
public:
    std::map<std::string, std::expected<ExtractedText, std::string>> answers;
    // Mutable because the interface's method is const. A test reads it to prove that a decision
    // fell before extraction.
    mutable std::atomic<int> calls{0};
    std::expected<ExtractedText, std::string> extract_material_text(const fs::path& path,
                                                                    MaterialFormatClass) const override {
        ++calls;
        // Looked up by bare file name, so a test needs no knowledge of the temporary directory's
        // path.
        auto it = answers.find(path.filename().string());
        // A name nobody registered comes back as an extraction error, so a forgotten answer cannot
        // pass for usable text.
        if (it == answers.end()) return std::unexpected(std::string("no answer"));
        return it->second;
    }
};

class FakeScan final : public PdfScanAnalyzer {
public:
    // Total pages, then scanned pages. The default is a full scan, one page of one, so a test that
    // wants no scan evidence has to replace it.
    std::expected<PdfScanPages, std::string> answer = PdfScanPages{1, 1};
    // While set, the analysis waits (the probe thread holds the analyzer, so
    // this outlives an abandoned wait).
    mutable std::atomic<bool> blocked{false};
    std::expected<PdfScanPages, std::string> analyze_pdf_scan_pages(const fs::path&) const override {
        while (blocked.load()) std::this_thread::yield();
        return answer;
    }
};

// The framework builds a new fixture for each test, so answers, the call count and the scan result
// do not carry over from one test to the next.
class ExtractionGate : public ::testing::Test {
protected:
    db::testing::TempDir dir;
    std::shared_ptr<FakeExtractor> extractor = std::make_shared<FakeExtractor>();
    std::shared_ptr<FakeScan> scan = std::make_shared<FakeScan>();

    // Two seconds is ample for a fake that answers at once; the timeout test shortens the limit in
    // its own copy.
    ExtractionGateServices services() const { return {extractor, scan, std::chrono::milliseconds(2000)}; }
    // Creates the file with one byte and then sets its length, which pads with zero bytes. That
    // makes sizes of hundreds of megabytes possible without writing them from here.
    fs::path file(const std::string& name, uint64_t size = 10) {
        fs::path p = dir.path() / name;
        EXPECT_TRUE(core::atomic_replace_file(p, "x"));
        fs::resize_file(p, size);
        return p;
    }
    DirectExtractionOutcome run(const std::string& name, std::string text, std::string backend = "read_direct",
                                uint64_t size = 10, std::optional<uint32_t> pages = std::nullopt,
                                ExtractionGateOptions options = {}) {
        // Replaces an earlier answer for the same name, so a loop may run one name through many
        // cases.
        extractor->answers[name] = ExtractedText{std::move(text), std::move(backend), pages};
        return decide_direct_extraction(services(), file(name, size), name, options);
    }
};

// Pins both sides of each limit, counted after trimming: 10 characters are too short and 11 pass
// for review, 299 still need review and 300 are ready. With short text allowed, one character is
// enough, but none at all goes to recognition.
TEST_F(ExtractionGate, PlainTextThresholds) {
    struct Case {
        size_t chars;
        bool allow_short;
        Kind kind;
        std::string quality;
    };
    const Case cases[] = {
        {10, false, Kind::TooShort, ""},      {11, false, Kind::DirectText, "review"},
        {299, false, Kind::DirectText, "review"}, {300, false, Kind::DirectText, "ready"},
        {1, true, Kind::DirectText, "review"},  {0, true, Kind::NeedsRecognition, ""},
    };
    for (const auto& c : cases) {
        std::string text = "  \n";
        // This character takes three bytes in UTF-8, so ten of them are 30 bytes. The case of 10
        // would not be too short if bytes were counted.
        for (size_t i = 0; i < c.chars; ++i) text += "字";
        text += "\n\n";
        // The options are, in order: allow short plain text, send audio to recognition, and the
        // direct text mode.
        auto out = run("a.txt", text, "read_direct", 10, std::nullopt, {c.allow_short, false, 1});
        EXPECT_EQ(out.kind, c.kind) << c.chars;
        if (c.kind == Kind::DirectText) {
            EXPECT_EQ(out.quality_state, c.quality) << c.chars;
            EXPECT_EQ(out.text, text);  // untrimmed, as extracted
        }
        if (c.kind == Kind::TooShort) {
            EXPECT_EQ(out.text, "direct_text_too_short");
        }
    }
    EXPECT_EQ(run("a.txt", "", "read_direct", 10, std::nullopt, {true, false, 1}).text, "原生抽取文字太少(0 字符)");
}

// Covers the outcomes that need no extracted text: audio, an unknown extension, a PDF forced to
// recognition and a missing file.
TEST_F(ExtractionGate, KindsBeforeExtraction) {
    auto audio = decide_direct_extraction(services(), file("a.mp3"), "a.mp3", {});
    EXPECT_EQ(audio.kind, Kind::Skipped);
    EXPECT_EQ(audio.text, "audio_transcription_pending");
    EXPECT_EQ(decide_direct_extraction(services(), file("a.mp3"), "a.mp3", {false, true, 1}).kind,
              Kind::NeedsRecognition);
    auto other = decide_direct_extraction(services(), file("a.xyz"), "a.xyz", {});
    EXPECT_EQ(other.kind, Kind::Skipped);
    EXPECT_EQ(other.text, "不支持的材料格式: a.xyz");
    // Mode 3 forces a PDF to recognition. No answer is registered for a.pdf, so reaching the
    // extractor would also give another result.
    auto forced = decide_direct_extraction(services(), file("a.pdf"), "a.pdf", {false, false, 3});
    EXPECT_EQ(forced.text, "direct_text_layer_suspect:user_forced_reocr");
    EXPECT_EQ(extractor->calls.load(), 0);  // the PDF was never opened
    // The forced mode does not touch plain text. This has to come after the call count check,
    // because run() does reach the extractor.
    EXPECT_EQ(run("b.txt", std::string(400, 'a'), "read_direct", 10, std::nullopt, {false, false, 3}).kind,
              Kind::DirectText);
    auto missing = decide_direct_extraction(services(), dir.path() / "none.txt", "none.txt", {});
    EXPECT_EQ(missing.kind, Kind::Error);
    // Compares just the start of the message; what follows may depend on the temporary directory.
    EXPECT_TRUE(missing.text.starts_with("材料不存在或不是文件: "));
}

TEST_F(ExtractionGate, ExtractorCodesAndStructuredKinds) {
    // The same code from the extractor gives a DOCX its own reason, about a document made of
    // images, and a PDF the general one.
    extractor->answers["w.docx"] = std::unexpected(std::string("__NEEDS_OCR__"));
    extractor->answers["p.pdf"] = std::unexpected(std::string("__NEEDS_OCR__"));
    // Unlike the recognition code, this one is passed on unchanged as the reason for skipping.
    extractor->answers["t.csv"] = std::unexpected(std::string("csv_encoding_unsupported"));
    EXPECT_EQ(decide_direct_extraction(services(), file("w.docx"), "w.docx", {}).text,
              "纯图片 DOCX（正文几乎无文字、含嵌入图片），转 OCR 识别");
    EXPECT_EQ(decide_direct_extraction(services(), file("p.pdf"), "p.pdf", {}).text, "原生抽取不可用或正文质量不足");
    auto csv = decide_direct_extraction(services(), file("t.csv"), "t.csv", {});
    EXPECT_EQ(csv.kind, Kind::Skipped);
    EXPECT_EQ(csv.text, "csv_encoding_unsupported");
    // A blank CSV is too short, yet a single character is already ready: the limits of 11 and 300
    // characters do not apply to this format.
    EXPECT_EQ(run("e.csv", " \n ", "csv_direct").kind, Kind::TooShort);
    EXPECT_EQ(run("e.csv", "x", "csv_direct").quality_state, "ready");
    // The note about a partial read is recognized even with blanks and CRLF around it, and it
    // lowers the quality to partial.
    EXPECT_EQ(run("s.xlsx", "a\r\n  〔只读到前 5000 个单元格〕 \r\n", "xlsx-native").quality_state, "partial");
    // A plain text too large to read whole was read in part.
    const std::string body(400, 'a');
    // The 400 letters alone rate as ready, as the last check of this test shows, so the partial
    // state comes from the appended note.
    EXPECT_EQ(run("big.txt", body + "\n\n" + direct_text_cut_note(209'715'200, 400) + "\n", "read_direct").quality_state,
              "partial");
    EXPECT_EQ(run("whole.txt", body, "read_direct").quality_state, "ready");
}

// The same 200 characters are judged by weight: 120000 bytes over 3 pages is 40000 a page and
// passes, 600000 over 3 is 200000 a page and goes to recognition.
TEST_F(ExtractionGate, PdfBytesPerPageDecidesShortTextLayers) {
    const std::string text(200, 'a');
    auto light = run("l.pdf", text, "pdftotext", 120000, 3);
    EXPECT_EQ(light.kind, Kind::DirectText);
    EXPECT_EQ(light.quality_state, "ready");
    auto heavy = run("h.pdf", text, "pdftotext", 600000, 3);
    EXPECT_EQ(heavy.kind, Kind::NeedsRecognition);
    EXPECT_EQ(heavy.text, "原生抽取质量需复核，转入已验证 OCR 复用/受管 OCR");
    // Text drawn with the file's own fonts stays, however heavy the file.
    extractor->answers["d.pdf"] = ExtractedText{"--- 第 1 页 ---\n\n（2024）京0105民初12345号", "pdf-inspector", 1, true};
    // Replaces the default of one scanned page with none out of one.
    scan->answer = PdfScanPages{1, 0};
    auto drawn = decide_direct_extraction(services(), file("d.pdf", 600000), "d.pdf", {});
    EXPECT_EQ(drawn.kind, Kind::DirectText);
    EXPECT_EQ(drawn.quality_state, "ready");
}

TEST_F(ExtractionGate, ScanSuspectTextFollowsMode) {
    // 300 letters clear the length limit and 1000 bytes for one page is light, so the three box
    // characters are what raises suspicion.
    const std::string text = std::string(300, 'a') + "□□□";
    struct Case {
        uint8_t mode;
        Kind kind;
        std::string detail;
    };
    const Case cases[] = {{1, Kind::NeedsRecognition, "direct_text_layer_suspect:suspect_box_or_replacement"},
                          {0, Kind::DirectText, "suspect"},
                          {2, Kind::DirectText, "ready"}};
    for (const auto& c : cases) {
        auto out = run("s.pdf", text, "pdftotext", 1000, 1, {false, false, c.mode});
        EXPECT_EQ(out.kind, c.kind);
        // For text that is kept, the detail column holds the quality state; otherwise it holds the
        // reason for recognition.
        EXPECT_EQ(c.kind == Kind::DirectText ? out.quality_state : out.text, c.detail);
    }
    scan->answer = PdfScanPages{4, 1};  // a quarter of the pages scanned: no evidence
    auto clean = run("s.pdf", text, "pdftotext", 1000, 1);
    EXPECT_EQ(clean.kind, Kind::DirectText);
    EXPECT_EQ(clean.quality_state, "ready");
}

TEST_F(ExtractionGate, ProbeFailuresCountAsNoEvidenceAndAreLogged) {
    const std::string text = std::string(300, 'a') + "女口";
    // The size is one byte over 512 MiB, which the probe refuses as too large. Spread over 10000
    // pages it is about 53687 bytes a page, so the weight rule stays out of the result.
    auto big = run("big.pdf", text, "pdftotext", 536870913, 10000);
    EXPECT_EQ(big.kind, Kind::DirectText);
    EXPECT_EQ(big.quality_state, "ready");

    // Must be set before the call, so that the analysis cannot finish within the 20 ms allowed
    // below.
    scan->blocked = true;
    auto services_short = services();
    services_short.probe_timeout = std::chrono::milliseconds(20);
    extractor->answers["slow.pdf"] = ExtractedText{text, "pdftotext", 1};
    auto slow = decide_direct_extraction(services_short, file("slow.pdf", 1000), "slow.pdf", {});
    // Lets the abandoned probe thread leave its loop; otherwise it would go on spinning after the
    // test.
    scan->blocked = false;
    EXPECT_EQ(slow.kind, Kind::DirectText);
    bool too_large = false, timeout = false;
    // The two messages may stand anywhere among the recent lines, so a flag stays set once its
    // line is found.
    for (const auto& line : base::recent_log_lines()) {
        too_large = too_large || line.find("[pdf-scan-evidence] 无法判定,按没有扫描证据处理 reason=file_too_large") != std::string::npos;
        timeout = timeout || line.find("reason=timeout") != std::string::npos;
    }
    EXPECT_TRUE(too_large);
    EXPECT_TRUE(timeout);
}

TEST(ExtractionGateText, SummaryReviewAndReasons) {
    // Blanks around the text are not counted, and text without a page marker counts as one page.
    EXPECT_EQ(extraction_quality_summary("read_direct", " 甲乙 "), "quality:backend=read_direct;chars=2;pages=1;flags=short_text_review");
    // Two page markers give pages=2, and the watermark line gives the flag. The 400 letters keep
    // the short text flag away.
    const std::string wm = std::string(400, 'a') + "\n---以下为去水印过滤掉的行\n--- 第 1 页 ---\n--- 第 2 页 ---";
    EXPECT_EQ(extraction_quality_summary("ppocrv6", wm),
              fmt::format("quality:backend=ppocrv6;chars={};pages=2;flags=watermark_filtered_review",
                          core::count_scalars(core::trim_unicode_whitespace(wm))));
    // With the third argument true, short text needs review from 100000 bytes per page on, and
    // 99999 is still fine. With it false, short text needs review at any weight, even 0.
    EXPECT_FALSE(direct_text_needs_review("pdftotext", "short", true, 99999));
    EXPECT_TRUE(direct_text_needs_review("pdftotext", "short", true, 100000));
    EXPECT_TRUE(direct_text_needs_review("pdftotext", "short", false, 0));
    EXPECT_TRUE(scan_suspect_reasons("123456789", 1, 1 << 20, true).empty());
    // Comparing vectors also fixes the order of the reasons. The same text without scan evidence,
    // the last argument, gives none.
    EXPECT_EQ(scan_suspect_reasons("男囗0123456789", 0, 100000, true),
              (std::vector<std::string>{"suspect_scan_ocr_overlay", "suspect_checkbox_ocr"}));
    EXPECT_TRUE(scan_suspect_reasons("男囗0123456789", 0, 100000, false).empty());
}

TEST(ExtractionGateOptionsWord, PacksBitsZeroEightAndSixteen) {
    // One lands in bit 0 for short text, one in bit 8 for audio, and the mode 3 starts at bit 16,
    // which makes 0x030101.
    EXPECT_EQ(pack_extraction_options({true, true, 3}), 0x030101u);
    auto o = unpack_extraction_options(0x020100u);
    EXPECT_FALSE(o.allow_short_plain_text);
    EXPECT_TRUE(o.audio_to_recognition);
    EXPECT_EQ(o.direct_text_mode, 2);
}

TEST_F(ExtractionGate, PortDefaultSendsScanOverlayToRecognition) {
    // Built without options, so the checks below show the port's defaults: a suspect PDF goes to
    // recognition, audio is skipped.
    GateExtractionPort port(services());
    extractor->answers["o.pdf"] = ExtractedText{std::string(300, 'a'), "pdftotext", 1};
    // 100000 bytes for its one page is the overlay sign.
    auto out = port.read_material_text(file("o.pdf", 150000), "o.pdf");
    EXPECT_EQ(out.kind, Kind::NeedsRecognition);
    EXPECT_EQ(out.text, "direct_text_layer_suspect:suspect_scan_ocr_overlay");
    EXPECT_EQ(port.read_material_text(file("a.mp3"), "a.mp3").kind, Kind::Skipped);
}

TEST_F(ExtractionGate, TooShortReasonReadsABoundedPrefix) {
    // Writes the exact bytes. The fixture's file() would pad or cut them to a size, and here the
    // content is what is measured.
    auto write = [&](const std::string& name, const std::string& bytes) {
        fs::path p = dir.path() / name;
        EXPECT_TRUE(core::atomic_replace_file(p, bytes));
        return p;
    };
    EXPECT_EQ(direct_text_too_short_reason(write("s.txt", "  short \n"), "s.txt"), "direct_text_too_short");
    EXPECT_EQ(direct_text_too_short_reason(write("l.txt", "long enough text"), "l.txt"), std::nullopt);
    // A PDF gets no verdict from this check, even with a single byte in it.
    EXPECT_EQ(direct_text_too_short_reason(write("s.pdf", "x"), "s.pdf"), std::nullopt);
    // Ten characters after trimming are too short, eleven are not; blanks
    // inside count, blanks around (also U+3000) do not, and each invalid
    // byte counts as one character.
    const struct {
        std::string bytes;
        bool too_short;
    } edges[] = {
        {"\u3000 0123456789 \n\t", true},
        {"01234567890", false},
        {"01234 6789", true},
        {"01234  6789", false},
        {"案件材料说明一二三四", true},
        {"案件材料说明一二三四五", false},
        {"\xff\xfe\xff\xfe\xff\xfe\xff\xfe\xff\xfe", true},
        {"\xff\xfe\xff\xfe\xff\xfe\xff\xfe\xff\xfe\xff", false},
        {"\u3000\u3000\n", true},
    };
    for (const auto& e : edges) {
        EXPECT_EQ(direct_text_too_short_reason(write("e.txt", e.bytes), "e.txt").has_value(), e.too_short) << e.bytes;
    }
    // A large file is not read whole: its start already decides.
    EXPECT_EQ(direct_text_too_short_reason(write("big.txt", std::string(1 << 20, ' ') + "x"), "big.txt"), std::nullopt);
}

}  // namespace
}  // namespace qm::materials
