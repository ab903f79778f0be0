/*
 * Exercises the PDF module end to end with GoogleTest: judging pages as scans, telling shown text
 * from invisible layers, reading page text, exporting page ranges, trimming chunks and writing
 * outlines. Small PDFs are made in two ways: hand-written objects, where exact operators and
 * object numbers matter, and files drawn by write_test_pdf, where a realistic page is enough.
 * Hand-written bytes go straight to functions that take memory, or through write_all into the
 * fixture's directory for functions that take a path. Functions that change a file are checked by
 * opening the result again, with QPDF or with the module's own readers. Most groups are tables of
 * cases run by one loop.
 */
#include "documents/pdf/pdf.h"

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <zlib.h>

#include <fstream>
#include <set>
#include <sstream>

#include "fs_test_support.h"
#include "documents/pdf/pdf_test_support.h"

namespace qm::pdf {
namespace {
namespace fs = std::filesystem;
using testing::hand_written_pdf;
using testing::stream_object;
using testing::TestPdfPage;
using testing::write_test_pdf;

// Binary mode keeps line endings as they are, so two results can be compared byte for byte to
// prove that a file was left alone.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is closed when the function returns, so the bytes are on file before the caller opens
// the path. Empty input still creates the file, which is how empty.pdf comes about.
void write_all(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Produces a zlib stream, the format that /FlateDecode expects. compressBound gives the worst-case
// size for the buffer, compress then overwrites size with the real length, and the resize cuts off
// the unused tail, which would otherwise end up in the PDF stream.
std::string deflate(const std::string& data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size());
    out.resize(size);
    return out;
}

// One page of 100 x 100 points with the given content and resources.
std::string one_page(const std::string& content, const std::string& resources,
                     const std::vector<std::string>& more = {}, const std::string& page_extra = {},
                     const std::string& content_entries = {}) {
    // An object's number is its place in this list: 1 catalog, 2 page tree, 3 page, 4 content. The
    // references inside the strings rely on that order.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R /Resources " + resources + " " +
            page_extra + " >>",
        stream_object(content_entries, content),
    };
    // The caller's objects follow from number 5, so their order has to agree with the numbers used
    // in `resources`.
    objects.insert(objects.end(), more.begin(), more.end());
    return hand_written_pdf(objects);
}

// A picture XObject (object 5) whose data is never read.
const std::string kImage = stream_object("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                                         "/BitsPerComponent 8",
                                         "x");
// Holds only if kImage is the first extra object given to one_page, as that one gets number 5.
const std::string kImageResources = "<< /XObject << /Im1 5 0 R >> >>";

// Unwraps the result for use inside a comparison. A failure is recorded with its error text, and
// the 99s that come back match none of the expected values, so the caller's comparison fails too
// instead of reading a missing value.
ScanEvidence evidence(const std::string& pdf) {
    auto e = pdf_scan_evidence(pdf);
    EXPECT_TRUE(e) << e.error();
    return e.value_or(ScanEvidence{99, 99});
}

TEST(ScanEvidence, PictureCoverageOfHandWrittenPages) {
    // In `expected` the first number is the pages looked at and the second those counted as scans,
    // so {1, 0} is a page that was looked at but not taken for a scan.
    struct Case {
        const char* name;
        std::string pdf;
        ScanEvidence expected;
    };
    // A picture fills the unit square, so the cm matrix gives its size in points. On this page of
    // 10000 square points, 100 x 49 is 49 % and does not count, while 100 x 50 is exactly half and
    // does. Two strips of 100 x 25 count together as half. With the five-operand cm ignored, the
    // picture stays 1 x 1 point. The crop box of 100 x 50 is filled by a picture of that size.
    // Content that cannot be decoded or parsed to its end still counts as a page, but not as a
    // scan.
    const std::vector<Case> cases = {
        {"full-page picture", one_page("q 100 0 0 100 0 0 cm /Im1 Do Q", kImageResources, {kImage}), {1, 1}},
        {"49 %", one_page("q 100 0 0 49 0 0 cm /Im1 Do Q", kImageResources, {kImage}), {1, 0}},
        {"50 %", one_page("q 100 0 0 50 0 0 cm /Im1 Do Q", kImageResources, {kImage}), {1, 1}},
        {"two halves stacked on one half",
         one_page("q 100 0 0 25 0 0 cm /Im1 Do Q q 100 0 0 25 0 25 cm /Im1 Do Q", kImageResources, {kImage}),
         {1, 1}},
        {"placed beside the page", one_page("q 100 0 0 100 200 0 cm /Im1 Do Q", kImageResources, {kImage}), {1, 0}},
        {"inline picture scaled to the page",
         one_page("q 100 0 0 100 0 0 cm BI /W 1 /H 1 /CS /G /BPC 8 ID \x80 EI Q", "<< >>"), {1, 1}},
        {"flate content", one_page(deflate("q 100 0 0 100 0 0 cm /Im1 Do Q"), kImageResources, {kImage}, {},
                                   "/Filter /FlateDecode"),
         {1, 1}},
        {"content under another filter",
         one_page("q 100 0 0 100 0 0 cm /Im1 Do Q", kImageResources, {kImage}, {}, "/Filter /ASCIIHexDecode"),
         {1, 0}},
        {"flate with a predictor",
         one_page(deflate("q 100 0 0 100 0 0 cm /Im1 Do Q"), kImageResources, {kImage}, {},
                  "/Filter /FlateDecode /DecodeParms << /Predictor 12 >>"),
         {1, 0}},
        {"a crop box of zeros falls back to the media box",
         one_page("q 100 0 0 100 0 0 cm /Im1 Do Q", kImageResources, {kImage}, "/CropBox [0 0 0 0]"), {1, 1}},
        {"a crop box halves the page",
         one_page("q 100 0 0 50 0 0 cm /Im1 Do Q", kImageResources, {kImage}, "/CropBox [0 0 100 50]"), {1, 1}},
        {"unclosed string: nothing counted",
         one_page("q 100 0 0 100 0 0 cm /Im1 Do Q (open", kImageResources, {kImage}), {1, 0}},
        {"cm with five operands is ignored",
         one_page("q 100 0 0 100 0 cm /Im1 Do Q", kImageResources, {kImage}), {1, 0}},
        {"unknown name", one_page("q 100 0 0 100 0 0 cm /Im2 Do Q", kImageResources, {kImage}), {1, 0}},
    };
    for (const auto& c : cases) {
        // Every case shares one assertion line, so the name is what tells a failing case from the
        // others.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(evidence(c.pdf), c.expected);
    }
}

// A picture placed through `depth` nested forms: Fm1 is object 6, Fm2
// object 7 and so on, the last one placing the picture (object 5).
std::string nested_forms(int depth) {
    // The picture goes first to become object 5, which kImageResources refers to; form k then
    // becomes object 5 + k.
    std::vector<std::string> more = {kImage};
    for (int k = 1; k <= depth; ++k) {
        const bool last = k == depth;
        const std::string next = "/Fm" + std::to_string(k + 1);
        // The form after form k is object 6 + k. With depth 2, Fm1 is object 6 and names /Fm2 as 7
        // 0 R, and Fm2 is object 7 and names the picture.
        const std::string res = last ? kImageResources
                                     : "<< /XObject << " + next + " " + std::to_string(6 + k) + " 0 R >> >>";
        more.push_back(stream_object("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources " + res,
                                     last ? "/Im1 Do" : next + " Do"));
    }
    // The scaling is done once, on the page. The forms add no matrix of their own, so the picture
    // fills the page at whatever depth it sits, and only the depth can change the result.
    return one_page("q 100 0 0 100 0 0 cm /Fm1 Do Q", "<< /XObject << /Fm1 6 0 R >> >>", more);
}

// With one or two forms the picture is reached and the page counts as a scan. With three it lies
// below the last form that is entered, so the page looks as if it had no picture.
TEST(ScanEvidence, FormsAreFollowedTwoLevelsDeep) {
    EXPECT_EQ(evidence(nested_forms(1)), (ScanEvidence{1, 1}));
    EXPECT_EQ(evidence(nested_forms(2)), (ScanEvidence{1, 1}));
    EXPECT_EQ(evidence(nested_forms(3)), (ScanEvidence{1, 0}));
}

// The form is object 5 and its own resources name object 5 again. Following it without a limit
// would recurse forever, so getting an answer at all is half of what is checked; the other half is
// that no picture is found.
TEST(ScanEvidence, AFormThatPlacesItselfEnds) {
    const std::string pdf =
        one_page("/Fm1 Do", "<< /XObject << /Fm1 5 0 R >> >>",
                 {stream_object("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /Fm1 5 0 R "
                                ">> >>",
                                "/Fm1 Do")});
    EXPECT_EQ(evidence(pdf), (ScanEvidence{1, 0}));
}

TEST(ScanEvidence, OversizedContentIsNotMeasured) {
    std::string content = "q 100 0 0 100 0 0 cm /Im1 Do Q\n";
    // The picture is placed in the first line and the rest is blanks, so nothing but the length,
    // 10 bytes over 8 MiB, can keep this page from counting as a scan.
    content.resize(8 * 1024 * 1024 + 10, ' ');
    EXPECT_EQ(evidence(one_page(content, kImageResources, {kImage})), (ScanEvidence{1, 0}));
}

TEST(ScanEvidence, FailuresAndSampling) {
    EXPECT_EQ(pdf_scan_evidence("this is not a pdf").error(), "load_failed");
    EXPECT_EQ(pdf_scan_evidence(hand_written_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                                  "<< /Type /Pages /Kids [] /Count 0 >>"}))
                  .error(),
              "no_pages");
    // At most eight pages are sampled, spread evenly with the first and last included. The values
    // fit 1 + i * (n - 1) / 7 rounded down for i from 0 to 7: with n = 100 and i = 1 that is 1 +
    // 14 = 15. With n = 9 the last step jumps from 7 to 9, and a short document gives each page
    // once.
    EXPECT_EQ(scan_sample_pages(100), (std::vector<std::uint32_t>{1, 15, 29, 43, 57, 71, 85, 100}));
    EXPECT_EQ(scan_sample_pages(3), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(scan_sample_pages(9), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 9}));
    // The wanted page count is held between 1 and the real number of pages: 0 rises to 1 and 9
    // falls to 5.
    EXPECT_EQ(clamp_page_count(0, 5), 1u);
    EXPECT_EQ(clamp_page_count(9, 5), 5u);
    EXPECT_EQ(clamp_page_count(3, 5), 3u);
}

// Whether a page shows its text is read from the text render mode of the
// graphics state, which q and Q save and restore and a form inherits.
TEST(PageTextDrawing, VisibleTextIsToldFromAnInvisibleLayer) {
    // The numbers 5 and 6 fit the order {kImage, kFont} in which the loop below passes the extra
    // objects.
    const std::string font = "<< /Font << /F1 6 0 R >> /XObject << /Im1 5 0 R >> >>";
    const std::string kFont = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    struct Case {
        const char* name;
        std::string content;
        bool visible;
    };
    // Render mode 0 fills, 1 strokes, 3 draws nothing and 7 only adds to the clipping path, so 3
    // and 7 leave no visible text. One visible show operator is enough: in the stroked case (a) is
    // hidden but (b) is seen. A Tr without an operand changes nothing, so the 3 set before it
    // stays in force.
    const std::vector<Case> cases = {
        {"plain text", "BT /F1 12 Tf 10 10 Td (Page) Tj ET", true},
        {"text in an array", "BT /F1 12 Tf [(Pa) 20 (ge)] TJ ET", true},
        {"next-line show", "BT /F1 12 Tf 14 TL (Page) ' ET", true},
        {"invisible text", "BT 3 Tr /F1 12 Tf (Page) Tj ET", false},
        {"clip-only text", "BT 7 Tr /F1 12 Tf (Page) Tj ET", false},
        {"a scanner's page", "q 100 0 0 100 0 0 cm /Im1 Do Q BT 3 Tr /F1 12 Tf (Page) Tj [(P)] TJ ET", false},
        {"invisible mode undone by Q", "q 3 Tr Q BT /F1 12 Tf (Page) Tj ET", true},
        {"invisible mode set, then stroked text", "BT 3 Tr (a) Tj 1 Tr (b) Tj ET", true},
        {"a mode without its number", "BT 3 Tr Tr (Page) Tj ET", false},
        {"no text", "q 100 0 0 40 0 0 cm /Im1 Do Q", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = CoverageDocument::load_bytes(one_page(c.content, font, {kImage, kFont}));
        // Asserted rather than expected, because the next step uses the document, which does not
        // exist after a failed load.
        ASSERT_TRUE(doc) << doc.error();
        const PageCoverage page = doc->measure_page(1, {}, true);
        EXPECT_TRUE(page.measured);
        EXPECT_EQ(page.visible_text, c.visible);
    }
    // A form placed in the invisible mode draws invisibly.
    const std::string form = stream_object("/Type /XObject /Subtype /Form /BBox [0 0 100 100]", "BT (Page) Tj ET");
    // The form has no Tr of its own, so its text can only be hidden by the mode the page set
    // before Do. It is the sole extra object here and therefore number 5.
    auto doc = CoverageDocument::load_bytes(
        one_page("3 Tr /Fm1 Do", "<< /XObject << /Fm1 5 0 R >> >>", {form}));
    ASSERT_TRUE(doc);
    EXPECT_FALSE(doc->measure_page(1, {}, true).visible_text);
}

TEST(PageTextDrawing, OnlyAShownTextLayerStandsForItsPage) {
    // 25 characters, enough to pass the length condition, so the refused cases that use it fail
    // for another reason.
    const std::string enough = "原告张三与被告李四买卖合同纠纷一案，本院依法受理。";
    std::string garbled;
    // Thirty private-use characters are more than enough in length, which leaves the garbling as
    // the one reason to refuse them.
    for (int i = 0; i < 30; ++i) garbled += "\xee\x80\x81";
    struct Case {
        const char* name;
        PageCoverage coverage;
        std::string text;
        bool stands;
    };
    // The coverage values are: measured, share of the page under pictures, and visible text. A
    // picture over 0.3 of the page is accepted and one over all of it is not, because text over a
    // full-page picture may be mere recognition output.
    const std::vector<Case> cases = {
        {"a page of text", {true, 0.0, true}, enough, true},
        {"text beside a small picture", {true, 0.3, true}, enough, true},
        {"a scanned page with text over it", {true, 1.0, true}, enough, false},
        {"text that is not shown", {true, 0.0, false}, enough, false},
        {"too little text", {true, 0.0, true}, "第 3 页", false},
        {"garbled text", {true, 0.0, true}, garbled, false},
        {"a page that could not be measured", {false, 0.0, false}, enough, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(page_text_stands_for_page(c.coverage, c.text), c.stands);
    }
}

TEST(PageTextDrawing, DrawnTextIsTrustedWhateverItsLength) {
    std::string garbled;
    // Together with "ab" this makes seven characters, five of them private use. They are refused
    // although text_looks_garbled lets three private-use characters pass as too few to judge.
    for (int i = 0; i < 5; ++i) garbled += "\xee\x80\x81";
    struct Case {
        const char* name;
        PageCoverage coverage;
        std::string text;
        bool drawn;
    };
    // Unlike page_text_stands_for_page, this check has no minimum length: the three characters of
    // a page number pass here and are refused there. Text made of white space alone still counts
    // as none.
    const std::vector<Case> cases = {
        {"a short notice", {true, 0.0, true}, "（2024）京0105民初12345号", true},
        {"a page number only", {true, 0.2, true}, "第 3 页", true},
        {"a scan with its text over it", {true, 1.0, true}, "第 3 页", false},
        {"an invisible layer", {true, 0.0, false}, "第 3 页", false},
        {"short garbage", {true, 0.0, true}, garbled + "ab", false},
        {"no text", {true, 0.0, true}, " \n\f", false},
        {"not measured", {false, 0.0, false}, "第 3 页", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(page_text_is_drawn(c.coverage, c.text), c.drawn);
    }
}

TEST(LayoutSpacing, GapsBetweenHanAndDigitsAreJoined) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Blanks and tabs go only where a Han character stands on one side and a digit on the other,
    // in either order; full-width digits count as digits. A gap between two Han characters or two
    // digits stays, since joining "12 345" would make another number, and so do blanks at either
    // end of the string.
    const std::vector<Case> cases = {
        {"（2024）京 0105 民初 12345 号", "（2024）京0105民初12345号"},
        {"金额 100 元", "金额100元"},
        {"第  3\t页", "第3页"},
        {"共 １２ 页", "共１２页"},
        // Line ends, words and numbers keep their spaces.
        {"京\n0105 民初\n\n12345", "京\n0105民初\n\n12345"},
        {"Case 12 of 2024", "Case 12 of 2024"},
        {"原告 张三", "原告 张三"},
        {"12 345", "12 345"},
        {" 号 ", " 号 "},
    };
    for (const auto& c : cases) EXPECT_EQ(join_layout_spacing(c.in), c.out) << c.in;
}

// GoogleTest builds a new fixture object for each test, so every test has a TempDir of its own and
// names such as junk.pdf or chunk.pdf can be used again without clashing.
class PdfFiles : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
    // Uses EXPECT because GoogleTest's ASSERT macros work only in functions returning void. A
    // failed write is recorded, and the path is returned all the same.
    fs::path draw(const std::string& name, const std::vector<TestPdfPage>& pages) {
        const fs::path p = dir / name;
        EXPECT_TRUE(write_test_pdf(p, pages));
        return p;
    }
};

const std::string kChinese = "原告张三与被告李四买卖合同纠纷一案，本院于二〇二四年三月一日立案受理。";

TEST_F(PdfFiles, CairoScansAreMeasuredAsScans) {
    // The last value of a page is the share of it that a picture covers: 1.0 makes a full scan,
    // and 0 further down makes a blank page.
    const fs::path scan = draw("scan.pdf", {{595, 842, "", false, 1.0}, {595, 842, "", false, 1.0}});
    auto e = pdf_scan_evidence_of_file(scan);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(*e, (ScanEvidence{2, 2}));
    const fs::path text = draw("text.pdf", {{595, 842, kChinese}});
    EXPECT_EQ(pdf_scan_evidence_of_file(text).value(), (ScanEvidence{1, 0}));
}

TEST_F(PdfFiles, PageTextsAndMarkers) {
    const fs::path p = draw("three.pdf", {{595, 842, "First page text"}, {595, 842, ""}, {842, 595, kChinese}});
    auto texts = pdf_page_texts(p);
    ASSERT_TRUE(texts);
    ASSERT_EQ(texts->size(), 3u);
    EXPECT_NE((*texts)[0].find("First page text"), std::string::npos);
    // A page without text still has its entry, holding at most white space, so index i keeps
    // standing for page i + 1.
    EXPECT_EQ((*texts)[1].find_first_not_of(" \n\f\r"), std::string::npos);
    EXPECT_NE((*texts)[2].find("买卖合同纠纷"), std::string::npos);
    EXPECT_EQ(pdf_page_count(p).value(), 3);
    // The line end and form feed that close a page's text are stripped before joining. An empty
    // page keeps its marker, which leaves four line ends in a row: two after its own marker and
    // two before the next.
    const std::string md = join_pages_with_markers({"a\n\f", "", "c"});
    EXPECT_EQ(md, "--- 第 1 页 ---\n\na\n\n--- 第 2 页 ---\n\n\n\n--- 第 3 页 ---\n\nc");
}

TEST_F(PdfFiles, OpeningProblemsAreTold) {
    // The header is right but no objects follow, so recognising the first bytes is not enough to
    // call the file readable.
    write_all(dir / "junk.pdf", "%PDF-1.4\nnot really a pdf\n");
    EXPECT_EQ(check_pdf_opens(dir / "junk.pdf").error().kind, OpenFailure::unreadable);
    EXPECT_EQ(pdf_page_count(dir / "junk.pdf").error(), "PDF 打开失败:这份 PDF 已损坏或无法打开。");
    EXPECT_EQ(check_pdf_opens(dir / "missing.pdf").error().kind, OpenFailure::unreadable);

    const fs::path plain = draw("plain.pdf", {{595, 842, "secret"}});
    QPDF q;
    q.processFile(plain.c_str());
    const fs::path locked_path = dir / "locked.pdf";  // the writer keeps the name until it writes
    QPDFWriter w(q, locked_path.c_str());
    // The first password is the one needed to open the file. With an owner password alone the file
    // would open without asking, and the locked case would not arise. The encryption has to be set
    // before write().
    w.setR6EncryptionParameters("user-pass", "owner-pass", true, true, true, true, true, true, qpdf_r3p_full, true);
    w.write();
    auto locked = check_pdf_opens(dir / "locked.pdf");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind, OpenFailure::locked);
    EXPECT_EQ(locked.error().reason, "这份 PDF 设有打开密码，无法读取。");
}

TEST_F(PdfFiles, PageTextsTellOpeningProblems) {
    write_all(dir / "junk.pdf", "%PDF-1.4\nnot really a pdf\n");
    write_all(dir / "empty.pdf", "");
    const fs::path plain = draw("plain.pdf", {{595, 842, "secret"}});
    QPDF q;
    q.processFile(plain.c_str());
    const fs::path locked_path = dir / "locked.pdf";
    QPDFWriter w(q, locked_path.c_str());
    w.setR6EncryptionParameters("user-pass", "owner-pass", true, true, true, true, true, true, qpdf_r3p_full, true);
    w.write();
    const struct {
        const char* name;
        OpenFailure kind;
    } cases[] = {{"junk.pdf", OpenFailure::unreadable},
                 {"empty.pdf", OpenFailure::unreadable},
                 {"missing.pdf", OpenFailure::unreadable},
                 {"locked.pdf", OpenFailure::locked}};
    for (const auto& c : cases) {
        auto texts = pdf_page_texts(dir / c.name);
        // Stops at a file that opens unexpectedly, because error() below may be read only when
        // there is no value.
        ASSERT_FALSE(texts) << c.name;
        EXPECT_EQ(texts.error().kind, c.kind) << c.name;
        EXPECT_FALSE(inspect_pdf(dir / c.name)) << c.name;
    }
    // The plain file's text is still read after the others failed.
    auto texts = pdf_page_texts(plain);
    ASSERT_TRUE(texts);
    ASSERT_EQ(texts->size(), 1u);
    EXPECT_NE((*texts)[0].find("secret"), std::string::npos);
}

TEST_F(PdfFiles, InspectionClassifiesTextAndScannedPages) {
    // The sentence is doubled so that each text page has plenty of text and its class does not
    // hang on a length limit.
    const std::string body = kChinese + "\n" + kChinese;
    struct Case {
        const char* name;
        std::vector<TestPdfPage> pages;
        PdfClass kind;
        std::vector<std::uint32_t> needing;
    };
    // Pages needing OCR are numbered from 1. A blank page among text pages needs none and does not
    // make the document mixed, while a page with only a small photo is listed. The four characters
    // "p. 3" over a full-page picture do not stop the page from being a scan.
    const std::vector<Case> cases = {
        {"text", {{595, 842, body}, {595, 842, body}}, PdfClass::text_based, {}},
        {"scanned", {{595, 842, "", false, 1.0}, {595, 842, "", false, 1.0}}, PdfClass::scanned, {1, 2}},
        {"text on some pages only",
         {{595, 842, body}, {595, 842, "", false, 1.0}, {595, 842, body}},
         PdfClass::mixed,
         {2}},
        {"small photos without text", {{595, 842, "", false, 0.2}}, PdfClass::image_based, {1}},
        {"a blank page among text pages", {{595, 842, body}, {595, 842, "", false, 0}}, PdfClass::text_based, {}},
        {"a scan with a short stamp of text", {{595, 842, "p. 3", false, 1.0}}, PdfClass::scanned, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file takes the name of its case. The checks after the loop open text.pdf and
        // scanned.pdf again, so those two names cannot be changed here alone.
        const fs::path p = draw(std::string(c.name) + ".pdf", c.pages);
        auto got = inspect_pdf(p);
        ASSERT_TRUE(got) << got.error().reason;
        EXPECT_EQ(got->kind, c.kind);
        EXPECT_EQ(got->pages_needing_ocr, c.needing);
        EXPECT_EQ(got->page_count, c.pages.size());
        EXPECT_FALSE(got->garbage_text);
    }
    auto text = inspect_pdf(dir / "text.pdf");
    ASSERT_TRUE(text->markdown);
    // rfind with start position 0 can match only at the beginning, so 0 means that the markdown
    // starts with the first page's marker.
    EXPECT_EQ(text->markdown->rfind("--- 第 1 页 ---\n\n", 0), 0u);
    EXPECT_NE(text->markdown->find("--- 第 2 页 ---"), std::string::npos);
    // With no text to offer, a scanned document has no markdown at all rather than a row of empty
    // page markers.
    EXPECT_FALSE(inspect_pdf(dir / "scanned.pdf")->markdown);
}

TEST_F(PdfFiles, ShortDrawnTextAndInvisibleLayersAreTold) {
    auto notice = inspect_pdf(draw("notice.pdf", {{595, 842, "（2024）京0105民初12345号"}}));
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->text_drawn);
    EXPECT_TRUE(notice->pages[0].drawn);
    // Two characters on the first page are enough, and the blank page, having nothing to show,
    // does not turn the answer for the whole document to false.
    auto with_blank = inspect_pdf(draw("blank.pdf", {{595, 842, "传票"}, {595, 842, "", false, 0}}));
    ASSERT_TRUE(with_blank);
    EXPECT_TRUE(with_blank->text_drawn);
    auto scan = inspect_pdf(draw("stamp.pdf", {{595, 842, "p. 3", false, 1.0}}));
    ASSERT_TRUE(scan);
    EXPECT_FALSE(scan->text_drawn);

    // A scanner's page: its picture, and the recognised text laid invisibly over it.
    const std::string font = "<< /Font << /F1 6 0 R >> /XObject << /Im1 5 0 R >> >>";
    const std::string kFont = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    write_all(dir / "layer.pdf",
              one_page("q 100 0 0 100 0 0 cm /Im1 Do Q BT 3 Tr /F1 4 Tf 2 50 Td (The defendant shall pay the price.) Tj ET",
                       font, {kImage, kFont}));
    auto layer = inspect_pdf(dir / "layer.pdf");
    ASSERT_TRUE(layer) << layer.error().reason;
    // Extraction returns the invisible words like any others, so text being present says nothing
    // about its being shown; that is why `drawn` is asserted separately.
    EXPECT_NE(layer->pages[0].text.find("defendant"), std::string::npos);
    EXPECT_FALSE(layer->pages[0].drawn);
    EXPECT_FALSE(layer->text_drawn);
}

TEST(GarbageText, ReplacementPrivateUseAndControlsAreGarbage) {
    struct Case {
        std::string text;
        bool garbled;
    };
    const std::string pua = "\xee\x80\x81";  // U+E001
    std::string mostly_pua;
    for (int i = 0; i < 30; ++i) mostly_pua += pua + " ";
    std::string some_pua = kChinese;
    // Three bad characters behind a full sentence are a small share of the text and are tolerated,
    // while in mostly_pua they are all there is apart from blanks.
    for (int i = 0; i < 3; ++i) some_pua += pua;
    std::string controls;
    for (int i = 0; i < 25; ++i) controls += "\x01\x02";
    std::string replacement;
    // These three bytes are U+FFFD, the character decoders put in place of what they could not
    // read.
    for (int i = 0; i < 25; ++i) replacement += "\xef\xbf\xbd";
    std::string invalid;
    // The bytes FF and FE occur nowhere in valid UTF-8, so this string tests input that cannot be
    // decoded at all.
    for (int i = 0; i < 25; ++i) invalid += "\xff\xfe";
    const std::vector<Case> cases = {
        {kChinese, false},
        {"Plain English text of a contract, nothing wrong with it.", false},
        {mostly_pua, true},
        {some_pua, false},
        {controls, true},
        {replacement, true},
        {invalid, true},
        {pua + pua + pua, false},  // too short to judge
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(text_looks_garbled(c.text), c.garbled) << c.text;
}

TEST_F(PdfFiles, PageRangesBecomeFilesOfTheirOwn) {
    std::vector<TestPdfPage> pages;
    // Each page carries its own number, so the exported file shows which pages it got and in what
    // order.
    for (int i = 1; i <= 5; ++i) pages.push_back({595, 842, "Page number " + std::to_string(i)});
    const fs::path p = draw("five.pdf", pages);
    auto source = PageRangeSource::open(p);
    ASSERT_TRUE(source) << source.error().reason;
    EXPECT_EQ(source->page_count(), 5u);
    // Both ends are included and count from 1, so 2 to 3 gives two pages.
    auto bytes = source->export_pages(2, 3);
    ASSERT_TRUE(bytes) << bytes.error().reason;
    write_all(dir / "part.pdf", *bytes);
    auto texts = pdf_page_texts(dir / "part.pdf");
    ASSERT_TRUE(texts);
    ASSERT_EQ(texts->size(), 2u);
    EXPECT_NE((*texts)[0].find("Page number 2"), std::string::npos);
    EXPECT_NE((*texts)[1].find("Page number 3"), std::string::npos);
    EXPECT_EQ(object_page_count(dir / "part.pdf").value(), 2u);
    // A range that leaves the document is refused as a whole: 4 to 6 of five pages does not shrink
    // to 4 to 5, and there is no page 0.
    EXPECT_FALSE(source->export_pages(4, 6));
    EXPECT_FALSE(source->export_pages(0, 1));
    write_all(dir / "junk.pdf", "junk");
    EXPECT_EQ(PageRangeSource::open(dir / "junk.pdf").error().step, ExportStep::open);
}

// Fonts /F1 /F2 and pictures /Im1 /Im2 on one page; the content uses some.
std::string trimmed_case(const std::string& content, const std::string& font_names = "/F1 7 0 R /F2 8 0 R") {
    // The bulk sits in /Im2 alone, so a page that does not use it loses about 20000 bytes and the
    // gain in size is beyond doubt.
    const std::string big(20000, 'z');
    // The extra objects are 5 and 6 for the pictures, 7 for Helvetica and 8 for Courier.
    // `font_names` may rename the fonts but has to point at 7 and 8.
    return one_page(content,
                    "<< /Font << " + font_names + " >> /XObject << /Im1 5 0 R /Im2 6 0 R >> /ExtGState << /G1 << /CA "
                    "1 >> /G2 << /CA 0.5 >> >> >>",
                    {kImage,
                     stream_object("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                                   "/BitsPerComponent 8",
                                   big),
                     "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                     "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>"});
}

// The keys come back as a sorted set with their leading slash, so the order in which a dictionary
// was written does not affect a comparison.
std::set<std::string> keys_of(QPDFObjectHandle dict) { return dict.getKeys(); }

TEST_F(PdfFiles, TrimmingKeepsOnlyWhatThePageNames) {
    write_all(dir / "chunk.pdf", trimmed_case("BT /F1 12 Tf (x) Tj ET /G1 gs q 10 0 0 10 0 0 cm /Im1 Do Q"));
    auto sizes = trim_chunk_pdf(dir / "chunk.pdf");
    ASSERT_TRUE(sizes) << sizes.error();
    // `first` is the size before trimming and `second` the size after it.
    EXPECT_LT(sizes->second, sizes->first);
    EXPECT_EQ(fs::file_size(dir / "chunk.pdf"), sizes->second);
    EXPECT_FALSE(fs::exists(dir / "chunk.trim.tmp"));
    QPDF q;
    q.processFile((dir / "chunk.pdf").c_str());
    QPDFObjectHandle page = q.getAllPages()[0];
    QPDFObjectHandle res = page.getKey("/Resources");
    EXPECT_EQ(keys_of(res.getKey("/Font")), (std::set<std::string>{"/F1"}));
    EXPECT_EQ(keys_of(res.getKey("/XObject")), (std::set<std::string>{"/Im1"}));
    // Only fonts and XObjects are trimmed here. /G2 stays although the content selects /G1 alone.
    EXPECT_EQ(keys_of(res.getKey("/ExtGState")), (std::set<std::string>{"/G1", "/G2"}));
}

TEST_F(PdfFiles, TrimmingMatchesEscapedNames) {
    // In a PDF name #20 stands for a blank, so QPDF reports this key as "/My Font". The name in
    // the content has to be decoded likewise, or the font in use would be dropped as unnamed.
    write_all(dir / "chunk.pdf", trimmed_case("BT /My#20Font 12 Tf (x) Tj ET /Im2 Do", "/F1 7 0 R /My#20Font 8 0 R"));
    ASSERT_TRUE(trim_chunk_pdf(dir / "chunk.pdf"));
    QPDF q;
    q.processFile((dir / "chunk.pdf").c_str());
    QPDFObjectHandle page = q.getAllPages()[0];
    QPDFObjectHandle res = page.getKey("/Resources");
    EXPECT_EQ(keys_of(res.getKey("/Font")), (std::set<std::string>{"/My Font"}));
    EXPECT_EQ(keys_of(res.getKey("/XObject")), (std::set<std::string>{"/Im2"}));
}

TEST_F(PdfFiles, TrimmingOfInheritedResources) {
    const std::string big(20000, 'z');
    // Page 3 uses a form without resources of its own, so it is left alone
    // and the page-tree node keeps the resources it inherits.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /Resources << /XObject << /Im1 7 0 R /Im2 8 0 R /Fm1 9 0 R "
        ">> >> >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 5 0 R >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 6 0 R >>",
        stream_object("", "/Im1 Do"),
        stream_object("", "/Fm1 Do"),
        kImage,
        stream_object("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8",
                      big),
        stream_object("/Type /XObject /Subtype /Form /BBox [0 0 1 1]", "/Im2 Do"),
    };
    write_all(dir / "chunk.pdf", hand_written_pdf(objects));
    auto sizes = trim_chunk_pdf(dir / "chunk.pdf");
    ASSERT_TRUE(sizes) << sizes.error();
    QPDF q;
    q.processFile((dir / "chunk.pdf").c_str());
    std::vector<QPDFObjectHandle> pages = q.getAllPages();
    // The first page names /Im1 alone, so it gets a trimmed dictionary of its own in place of the
    // inherited one.
    EXPECT_EQ(keys_of(pages[0].getKey("/Resources").getKey("/XObject")), (std::set<std::string>{"/Im1"}));
    // A form without resources looks its names up in those of the page. /Im2 is named only inside
    // the form, so trimming by the page's own content would lose a picture that is drawn. This
    // page therefore goes on inheriting from its parent, which must keep the full dictionary.
    EXPECT_FALSE(pages[1].hasKey("/Resources"));
    EXPECT_TRUE(pages[1].getKey("/Parent").hasKey("/Resources"));
}

TEST_F(PdfFiles, TrimmingThatGainsNothingLeavesTheChunk) {
    // The single picture is in use, so there is nothing to drop and a rewrite could not pay off.
    write_all(dir / "chunk.pdf", one_page("/Im1 Do", kImageResources, {kImage}));
    const std::string before = read_all(dir / "chunk.pdf");
    auto sizes = trim_chunk_pdf(dir / "chunk.pdf");
    ASSERT_TRUE(sizes) << sizes.error();
    EXPECT_EQ(sizes->first, sizes->second);
    EXPECT_EQ(read_all(dir / "chunk.pdf"), before);
    EXPECT_FALSE(fs::exists(dir / "chunk.trim.tmp"));
}

TEST_F(PdfFiles, TrimmingRefusals) {
    EXPECT_TRUE(trim_chunk_pdf(dir / "missing.pdf").error().starts_with("读取块文件信息失败:"));
    write_all(dir / "junk.pdf", "junk");
    EXPECT_FALSE(trim_chunk_pdf(dir / "junk.pdf"));
    // A file that cannot be trimmed keeps its bytes, so the caller still has the untrimmed chunk
    // after a failure.
    EXPECT_EQ(read_all(dir / "junk.pdf"), "junk");
}

TEST_F(PdfFiles, OutlineIsWrittenAndReadBack) {
    std::vector<TestPdfPage> pages(6);
    const fs::path p = draw("volume.pdf", pages);
    // An entry holds its title, page counted from 1, a flag, three colour numbers and its
    // children. The second entry has children, so nesting is covered as well.
    const std::vector<OutlineEntry> outline = {
        {"封面", 1, true, 0.16, 0.23, 0.32, {}},
        {"证据", 2, true, 0.16, 0.23, 0.32,
         {{"合同", 2, false, 0.24, 0.31, 0.40, {}}, {"发票", 5, false, 0.24, 0.31, 0.40, {}}}},
    };
    auto written = write_pdf_outline(p, outline);
    ASSERT_TRUE(written) << written.error().reason;
    // Compares whole trees: titles outside ASCII, pages, flags, colours and nesting must all
    // survive being written into the file and read back.
    EXPECT_EQ(read_pdf_outline(p).value(), outline);
    EXPECT_TRUE(pdf_opens_with_outline(p).value());
    EXPECT_EQ(pdf_page_count(p).value(), 6);

    const std::string before = read_all(p);
    // Page 7 lies just past the six pages. The error gives the bare page number as its reason, and
    // the file, including the outline written above, stays byte for byte the same.
    auto out_of_range = write_pdf_outline(p, {{"尾", 7, true, 0, 0, 0, {}}});
    ASSERT_FALSE(out_of_range);
    EXPECT_EQ(out_of_range.error().step, OutlineStep::page_out_of_range);
    EXPECT_EQ(out_of_range.error().reason, "7");
    EXPECT_EQ(read_all(p), before);
}

}  // namespace
}  // namespace qm::pdf
