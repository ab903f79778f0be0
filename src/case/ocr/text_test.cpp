/*
 * Runs the text clean-up functions and the OCR route decision on literal inputs and compares the
 * results with exact strings, engine lists, flags and scores. Most tests walk a small table of
 * cases, so a new rule usually means a new row. The watermark tests build a long numbered text and
 * plant marks on chosen lines, because position and spacing decide what is removed. Inputs that
 * must come back unchanged stand beside those that are rewritten, and they mark the thresholds of
 * the rules.
 */
#include <gtest/gtest.h>

#include <map>

#include "case/ocr/route_decision.h"
#include "case/ocr/text_cleanup.h"

namespace qm::ocr {
namespace {

// One input and its expected output. Both are NUL-terminated, so a case cannot hold an embedded
// NUL.
struct Case {
    const char* in;
    const char* out;
};

TEST(SanitizeOcrMarkdown, RewritesPicturesFormulasAndTags) {
    // Several rows are pairs that show where a rule stops. The tag name matches in either case,
    // but "SEAL.png" does not count as a seal picture while "seal_01.png" does. A dollar pair
    // around a formula is dropped, yet "$100$" keeps its dollars as a price. "\begin{cases}" goes,
    // whereas "\begin{Matrix}" with a capital stays.
    const Case cases[] = {
        {"普通文本 without markup", "普通文本 without markup"},
        {"<!-- a -->中<!-- b\nc -->文", "中文"},
        {"x <img src=\"seal_01.png\"/> y", "x [图:印章] y"},
        {"x <IMG SRC=\"SEAL.png\"> y", "x [图] y"},
        {"<img alt=\"a\">", "[图]"},
        {"![章](images/seal-2.jpg) ![](p1.png)", "[图:印章] [图]"},
        {"<!-- <img src=\"seal.png\"> -->", ""},
        {"$x^2$", "x^2"},
        {"$\\frac{1}{2}$", "1/2"},
        {"$90^{\\circ}$", "90°"},
        {"$a \\times b$", "a × b"},
        {"$x^{ 2 }$", "x^2"},
        {"价格 $100$ 元", "价格 $100$ 元"},
        {"\\textbf{\\underline{A}}", "A"},
        {"\\begin{cases} a \\end{cases}", " a "},
        {"\\begin{Matrix}", "\\begin{Matrix}"},
        {"a<br>b<BR/>c", "a\nb\nc"},
        {"<div class=\"x\">词</div><span>语</span>", "词语"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_ocr_markdown(c.in), c.out) << c.in;
}

TEST(SanitizeOcrMarkdown, LongFormulasAndDeepNestingStayBounded) {
    // The formula holds 202 characters between its dollars and carries a "^" that would mark it as
    // one; at this length it must come back untouched.
    const std::string long_formula = "$" + std::string(201, 'x') + "^$";
    EXPECT_EQ(sanitize_ocr_markdown(long_formula), long_formula);
    // Five nested commands: four passes undo four of them.
    EXPECT_EQ(clean_ocr_latex("\\text{\\text{\\text{\\text{\\text{A}}}}}"), "\\text{A}");
}

TEST(JoinPageTexts, MarksEveryPageFromTheSecondOn) {
    EXPECT_EQ(join_page_texts({}), "");
    EXPECT_EQ(join_page_texts({"只有一页"}), "只有一页");
    EXPECT_EQ(join_page_texts({"A", "B"}), "--- 第 1 页 ---\n\nA\n\n--- 第 2 页 ---\n\nB");
    // An empty page keeps its number and heading, so page 3 is still called 3. The four line
    // breaks in a row are the two after the heading and the two before the next one, with nothing
    // between.
    EXPECT_EQ(join_page_texts({"A", "", "C"}), "--- 第 1 页 ---\n\nA\n\n--- 第 2 页 ---\n\n\n\n--- 第 3 页 ---\n\nC");
}

TEST(CompactHtmlTables, ConvertsAndDropsEmptyCells) {
    struct T {
        const char* in;
        const char* out;
        // Expected to be true only where an empty row or column was dropped; conversion to pipes
        // alone does not set it.
        bool changed;
    };
    // A row shorter than the others is padded, so "c" alone under "a | b" becomes "| c |  |"
    // without counting as a change. A pipe inside a cell turns into the full-width "｜", since a
    // plain one would start a new column. An unclosed table is left as it stands.
    const T cases[] = {
        {"前文<table><tr><th>姓名</th><th></th></tr><tr><td>张三</td><td>&nbsp;</td></tr></table>后文",
         "前文\n| 姓名 |\n| --- |\n| 张三 |\n后文", true},
        {"前<table><tr><td> </td></tr><tr><td></td></tr></table>后", "前后", true},
        {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>",
         "| a | b |\n| --- | --- |\n| c | d |\n", false},
        {"<table><tr><td>a|b</td><td>A &amp; B</td><td>&AMP;</td><td>AT&T</td></tr></table>",
         "| a｜b | A & B | & | AT&T |\n| --- | --- | --- | --- |\n", false},
        {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "| a | b |\n| --- | --- |\n| c |  |\n",
         false},
        {"<table><tr><td/><td>x</td><td /></tr></table>", "| x |\n| --- |\n", true},
        {"没有表格 <tablex>", "没有表格 <tablex>", false},
        {"<table><tr><td>未闭合", "<table><tr><td>未闭合", false},
    };
    for (const auto& c : cases) {
        auto r = compact_html_tables(c.in);
        EXPECT_EQ(r.text, c.out) << c.in;
        EXPECT_EQ(r.changed, c.changed) << c.in;
    }
    // The second argument is the nesting depth already reached. At 9 a table that would convert at
    // depth 0 is returned as it is, which fits the nine convertible levels, depths 0 to 8, in the
    // nesting test.
    EXPECT_EQ(compact_html_tables("<table><tr><td>x</td></tr></table>", 9).text, "<table><tr><td>x</td></tr></table>");
}

TEST(CompactHtmlTables, NestedTablesFlattenIntoTheOuterCell) {
    auto r = compact_html_tables("<table><tr><td><table><tr><td>内</td><td>层</td></tr></table></td></tr></table>");
    // The inner table is converted first; its pipes then become full-width and its line breaks
    // become spaces, so the whole of it fits in one cell of the outer row.
    EXPECT_EQ(r.text, "| ｜ 内 ｜ 层 ｜ ｜ --- ｜ --- ｜ |\n| --- |\n");
    EXPECT_FALSE(r.changed);

    // Wraps "x" in one more table per level, so nest(2) is a table whose only cell holds a table
    // whose only cell holds "x".
    auto nest = [](int levels) {
        std::string s = "x";
        for (int i = 0; i < levels; ++i) s = "<table><tr><td>" + s + "</td></tr></table>";
        return s;
    };
    // Nine levels convert all the way down: no tag survives. Ten leave the
    // innermost unconverted, and its tags go with the cell text.
    EXPECT_EQ(compact_html_tables(nest(9)).text.find('<'), std::string::npos);
    EXPECT_EQ(compact_html_tables(nest(10)).text.find('<'), std::string::npos);
}

TEST(AssessOcrTextQuality, FlagsSparseEmptyAndThinPages) {
    auto empty = assess_ocr_text_quality("");
    EXPECT_EQ(empty.flags, "sparse_page|empty_page");
    // The empty text does not score 0: with both flags raised it is still expected to give 200.
    EXPECT_EQ(empty.score, 200);
    EXPECT_TRUE(empty.flagged);

    const std::string page800(800, 'a');
    // Ten characters between two pages of 800 make the middle page thin, while the text as a whole
    // is long enough not to be called sparse.
    const std::string thin = "--- 第 1 页 ---\n" + page800 + "\n--- 第 2 页 ---\n" + std::string(10, 'b') +
                             "\n--- 第 3 页 ---\n" + page800;
    EXPECT_EQ(assess_ocr_text_quality(thin).flags, "thin_page");

    // Page 1 has a heading and no text. It must raise only the flag for an empty page, not the one
    // for a thin page as well.
    const std::string with_empty = "--- 第 1 页 ---\n\n--- 第 2 页 ---\n" + std::string(900, 'c');
    EXPECT_EQ(assess_ocr_text_quality(with_empty).flags, "empty_page");

    auto good = assess_ocr_text_quality(std::string(1000, 'z'));
    EXPECT_EQ(good.flags, "none");
    EXPECT_FALSE(good.flagged);
    // The bonus is computed in integers: 1000 * 6554 / 65536 is 100 after truncation, so the
    // expected score is 1100. The factor is close to one tenth.
    EXPECT_EQ(good.score, 1000 + 1000 * 6554 / 65536);
}

TEST(AssessOcrTextQuality, MisalignedTablesAndGarbledText) {
    // The heading has three cells; one body row matches it and two have a single cell. The search
    // looks for this flag alone, so other flags may be raised beside it.
    std::string rows = "| a | b | c |\n|---|---|---|\n| a | b | c |\n| a |\n| a |\n";
    rows += std::string(200, 'x');
    EXPECT_NE(assess_ocr_text_quality(rows).flags.find("table_misaligned"), std::string::npos);
    std::string garbled = std::string(100, 'a');
    // Adds ten U+FFFD replacement characters, three bytes each in UTF-8, to 100 letters: 10 of 110
    // characters, or about 9 percent.
    for (int i = 0; i < 10; ++i) garbled += "\xEF\xBF\xBD";
    EXPECT_NE(assess_ocr_text_quality(garbled).flags.find("garbled"), std::string::npos);
}

}  // namespace
}  // namespace qm::ocr

namespace qm::ocr {
namespace {

// A refusal gives an empty list, so comparing it with an expected list fails as an ordinary test
// failure instead of throwing.
std::vector<std::uint8_t> engines_of(const OcrRouteDecision& d) {
    if (auto* e = std::get_if<OcrEngines>(&d)) return e->codes;
    return {};
}

TEST(DecideOcrRoute, TheListsOfTheRules) {
    // The flags say which engines are set up, one bit each. In the expected lists 0 is TextIn, 1
    // PaddleOCR-VL, 2 PP-OCRv6, 3 MinerU and 4 the local box, in the order they are tried.
    const std::uint32_t both = 1u | (1u << 8), mineru = 1u << 8, local = 1u << 16;
    auto yes = [] { return true; };
    auto no = [] { return false; };
    auto pdf150 = build_ocr_route_inputs("卷宗.pdf", 2'000'000, 0, "卷宗.pdf", false);
    // Set by hand, as the builder is given no page count. It takes code 1 out of the list and
    // leaves MinerU and TextIn.
    pdf150.over_paddle_page_limit = true;
    EXPECT_EQ(engines_of(decide_ocr_route(OcrMaterialKind::Other, pdf150, both)), (std::vector<std::uint8_t>{3, 0}));

    auto licence = build_ocr_route_inputs("营业执照.jpg", 2'000'000, 0, "营业执照.jpg", false);
    // The day's TextIn pages move code 0 through the list for the same file: first at 100 pages,
    // second behind MinerU at 900, and gone at 1001, where the lane reports its daily limit.
    licence.textin_pages_today = 100;
    EXPECT_EQ(engines_of(decide_ocr_route(OcrMaterialKind::Other, licence, both, yes, yes)),
              (std::vector<std::uint8_t>{0, 3, 1}));
    licence.textin_pages_today = 900;
    EXPECT_EQ(engines_of(decide_ocr_route(OcrMaterialKind::Other, licence, both, yes, yes)),
              (std::vector<std::uint8_t>{3, 0, 1}));
    licence.textin_pages_today = 1001;
    EXPECT_EQ(engines_of(decide_ocr_route(OcrMaterialKind::Other, licence, both, yes, yes)),
              (std::vector<std::uint8_t>{3, 1}));
    EXPECT_EQ(textin_lane_state(licence), TextInLaneState::DailyLimitReached);

    // The word for watermark in the file name is enough to put code 2 in front, and the MinerU
    // rule must stay off for it.
    auto watermark = build_ocr_route_inputs("水印合同.pdf", 2'000'000, 0, "水印合同.pdf", false);
    EXPECT_TRUE(watermark.watermark_rule);
    EXPECT_FALSE(watermark.mineru_rule);
    EXPECT_EQ(engines_of(decide_ocr_route(OcrMaterialKind::Other, watermark, both)), (std::vector<std::uint8_t>{2, 3, 0}));

    // Here the watermark run is asked for explicitly, but only the MinerU bit is set. The answer
    // is a refusal that names the needed credential, not a fallback to MinerU.
    auto requested = build_ocr_route_inputs("a.pdf", 100, 0, "a.pdf 去水印重识别", true);
    EXPECT_TRUE(std::get<OcrRefused>(decide_ocr_route(OcrMaterialKind::Other, requested, mineru)).message.starts_with(
        "「去水印重识别」需要 PaddleOCR（PP-OCRv6）凭据"));

    auto office = build_ocr_route_inputs("a.pptx", 100, 0, "a.pptx", false);
    EXPECT_EQ(engines_of(decide_ocr_route(OcrMaterialKind::Office, office, mineru)), (std::vector<std::uint8_t>{3}));
    // The local box reads no Office document: it is never asked, MinerU is
    // when it can be.
    EXPECT_EQ(std::get<OcrRefused>(decide_ocr_route(OcrMaterialKind::Office, office, local)).message,
              kLocalBoxOfficeRefusal);
    EXPECT_EQ(engines_of(decide_ocr_route(OcrMaterialKind::Office, office, local | mineru)), (std::vector<std::uint8_t>{3}));
    // Same inputs and flags as the line above; only the kind differs. The kind passed in decides
    // whether the local box may be used, not the ".pptx" ending.
    EXPECT_EQ(engines_of(decide_ocr_route(OcrMaterialKind::Other, office, local | mineru)), (std::vector<std::uint8_t>{4}));

    auto big_scan = build_ocr_route_inputs("scan.tif", 30'000'000, 0, "scan.tif", false);
    EXPECT_EQ(std::get<OcrRefused>(decide_ocr_route(OcrMaterialKind::Other, big_scan, 0)).message,
              "云端模式缺 OCR token，请在「设置 → 必要设置 → OCR 识别」配置 PaddleOCR 或 MinerU key");
    auto used_up = build_ocr_route_inputs("a.pdf", 100, 0, "a.pdf", false);
    used_up.textin_pages_today = 1200;
    EXPECT_NE(std::get<OcrRefused>(decide_ocr_route(OcrMaterialKind::Other, used_up, 0)).message.find("填入 MinerU 或 PaddleOCR key"),
              std::string::npos);
    EXPECT_TRUE(prefer_mineru(2, no, no));
    EXPECT_FALSE(prefer_mineru(2, no, yes));
}

TEST(DecideOcrRoute, OnlyTheLocalBoxOfficeRefusalIsAnUnreadableFormat) {
    const std::uint32_t mineru = 1u << 8, local = 1u << 16;
    // Built outside the table because the page count has to be set after the builder has run.
    auto used_up = build_ocr_route_inputs("a.pdf", 100, 0, "a.pdf", false);
    used_up.textin_pages_today = 1200;
    struct Case {
        const char* what;
        OcrMaterialKind kind;
        OcrRouteInputs inputs;
        std::uint32_t flags;
        OcrRefusalReason reason;
    };
    const Case cases[] = {
        {"office, local box only", OcrMaterialKind::Office, build_ocr_route_inputs("a.pptx", 100, 0, "a.pptx", false), local,
         OcrRefusalReason::FormatUnreadable},
        {"office, no engine", OcrMaterialKind::Office, build_ocr_route_inputs("a.pptx", 100, 0, "a.pptx", false), 0,
         OcrRefusalReason::NeedsSetup},
        {"watermark run without paddle", OcrMaterialKind::Other,
         build_ocr_route_inputs("a.pdf", 100, 0, "a.pdf 去水印重识别", true), mineru, OcrRefusalReason::NeedsSetup},
        {"cloud mode without a token", OcrMaterialKind::Other,
         build_ocr_route_inputs("scan.tif", 30'000'000, 0, "scan.tif", false), 0, OcrRefusalReason::NeedsSetup},
        {"textin used up", OcrMaterialKind::Other, used_up, 0, OcrRefusalReason::NeedsSetup},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto decision = decide_ocr_route(c.kind, c.inputs, c.flags);
        // Must be an ASSERT: std::get on the next line would throw if the decision were a list of
        // engines.
        ASSERT_TRUE(std::holds_alternative<OcrRefused>(decision));
        const auto& refused = std::get<OcrRefused>(decision);
        EXPECT_EQ(refused.reason, c.reason);
        // Holds in both directions: the refusal about the local box carries the format reason, and
        // each other refusal in the table carries the setup reason with a different message.
        EXPECT_EQ(refused.message == kLocalBoxOfficeRefusal, c.reason == OcrRefusalReason::FormatUnreadable);
    }
}

TEST(InvalidPdfRefusal, LooksForTheMarkerInTheFirstKilobyte) {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the six X characters
    // in place.
    char tmpl[] = "/tmp/qm-pdfcheck-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    auto write = [&](const char* name, const std::string& bytes) {
        std::FILE* f = std::fopen((dir / name).c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return dir / name;
    };
    // The marker need not open the file: after 500 spaces it still lies within the first 1024
    // bytes. The next two calls show that ".PDF" is checked like ".pdf", and that a ".txt" file is
    // not checked at all.
    EXPECT_FALSE(invalid_pdf_refusal(write("scan.pdf", std::string(500, ' ') + "%PDF-1.7")));
    EXPECT_TRUE(invalid_pdf_refusal(write("short.PDF", "abc")));
    EXPECT_FALSE(invalid_pdf_refusal(write("scan.txt", "abc")));
    std::filesystem::remove_all(dir);
}

TEST(OcrChainTimeouts, TextInAlwaysShortTheLastPositionLongest) {
    struct Case {
        std::vector<std::uint8_t> codes;
        std::vector<std::uint64_t> seconds;
    };
    // TextIn gets 120 seconds wherever it stands, another engine 300, or 900 when it is last. In
    // {1, 3, 0} the last place belongs to TextIn, so no engine gets 900; in {0, 4, 1} code 1 does.
    const Case cases[] = {
        {{3}, {900}},
        {{0}, {120}},
        {{1, 3, 0}, {300, 300, 120}},
        {{0, 4, 1}, {120, 300, 900}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ocr_chain_timeouts(c.codes), c.seconds) << c.codes.size();
}

}  // namespace
}  // namespace qm::ocr

namespace qm::ocr {
namespace {

// Builds `lines` lines, each ended by a line break. The filler carries its line number, so no two
// filler lines are equal and only the lines given in `at` can count as repeated.
std::string numbered_text(int lines, std::map<int, std::string> at) {
    std::string out;
    for (int i = 0; i < lines; ++i) {
        auto it = at.find(i);
        out += (it != at.end() ? it->second : "正文第" + std::to_string(i) + "行内容写在这里。") + "\n";
    }
    return out;
}

TEST(RemoveRepeatedWatermarks, KeepsTheFirstAndNotesTheRest) {
    std::map<int, std::string> marks;
    // Six marks spread from the first line to the last. One stays and five go, which is the ×5 in
    // the note.
    for (int i : {0, 8, 16, 24, 32, 39}) marks[i] = "仅供查询使用";
    const std::string text = numbered_text(40, marks);
    const std::string out = remove_repeated_watermarks(text);
    EXPECT_TRUE(out.starts_with("仅供查询使用\n〔已去除重复水印「仅供查询使用」×5〕\n正文第1行")) << out;
    // Byte 5 lies inside the kept first mark, so the search skips it; the next hit has to be the
    // one quoted in the note.
    EXPECT_EQ(out.find("仅供查询使用", 5), out.find("仅供查询使用」×5"));
    EXPECT_TRUE(out.ends_with("\n"));

    std::map<int, std::string> early;
    for (int i = 0; i < 6; ++i) early[i] = "仅供查询使用";
    const std::string bunched = numbered_text(40, early);
    EXPECT_EQ(remove_repeated_watermarks(bunched), bunched);
    std::map<int, std::string> five;
    for (int i : {0, 10, 20, 30, 39}) five[i] = "仅供查询使用";
    EXPECT_EQ(remove_repeated_watermarks(numbered_text(40, five)), numbered_text(40, five));
    // Spread exactly like the removed watermark, but this is the name on an authority's seal,
    // which is content and must survive. The page headings below are kept in the same way.
    std::map<int, std::string> seal;
    for (int i : {0, 8, 16, 24, 32, 39}) seal[i] = "市场监督管理局专用章";
    EXPECT_EQ(remove_repeated_watermarks(numbered_text(40, seal)), numbered_text(40, seal));
    std::map<int, std::string> markers;
    for (int i : {0, 8, 16, 24, 32, 39}) markers[i] = "--- 第 12 页 ---";
    EXPECT_EQ(remove_repeated_watermarks(numbered_text(40, markers)), numbered_text(40, markers));
}

TEST(RemoveRepeatedWatermarks, CompanyNamesGoOnlyNearAKeywordAndNotAfterALabel) {
    std::map<int, std::string> at;
    for (int i : {0, 8, 16, 24, 32, 39}) at[i] = "仅供查询使用";
    for (int i : {1, 9, 17, 20, 25, 34}) at[i] = "某某建设工程有限公司";
    at[33] = "名称：";
    const std::string out = remove_repeated_watermarks(numbered_text(40, at));
    EXPECT_NE(out.find("某某建设工程有限公司\n〔已去除重复水印「某某建设工程有限公司」×3〕"), std::string::npos) << out;
    std::size_t kept = 0;
    // The line break is part of the search text so that the name quoted in the note, which is
    // followed by a bracket, is not counted.
    for (std::size_t p = out.find("某某建设工程有限公司\n"); p != std::string::npos; p = out.find("某某建设工程有限公司\n", p + 1))
        ++kept;
    EXPECT_EQ(kept, 3u);  // the first, the one far from any keyword line, the one after "名称："
    EXPECT_NE(out.find("名称：\n某某建设工程有限公司\n"), std::string::npos);
}

TEST(RemoveRepeatedWatermarks, RepeatedUnitsInsideLines) {
    // The unit of four characters stands three times in the line. Each run gives way to one space
    // and each line gets its own ×3 note, but only once three such lines exist; two are left
    // alone.
    const std::string line = "甲方查询专用查询专用查询专用乙方";
    EXPECT_EQ(remove_repeated_watermarks(line + "\n" + line + "\n" + line),
              "甲方 乙方\n〔已去除重复水印「查询专用」×3〕\n甲方 乙方\n〔已去除重复水印「查询专用」×3〕\n甲方 乙方\n"
              "〔已去除重复水印「查询专用」×3〕");
    EXPECT_EQ(remove_repeated_watermarks(line + "\n" + line), line + "\n" + line);
    // With nothing to remove, the text returns byte for byte, its CRLF line ends included.
    const std::string crlf = "a\r\nb\r\n";
    EXPECT_EQ(remove_repeated_watermarks(crlf), crlf);
}

TEST(OcrLineRules, StampsProtectedLinesAndCodes) {
    // A stamp needs a time set apart from the date, or a query label in front of it. A bare date,
    // or a date and time run together, may be content.
    EXPECT_TRUE(is_query_stamp_line("2024-05-01 10:20:30"));
    EXPECT_TRUE(is_query_stamp_line("2024/5/1 9:05"));
    EXPECT_FALSE(is_query_stamp_line("2024-05-01"));
    EXPECT_FALSE(is_query_stamp_line("2024-05-0110:20"));
    EXPECT_TRUE(is_query_stamp_line("查询时间：2024-05-01"));
    for (const char* p : {"", "| a |", "<b>x</b>", "--- 第 12 页 ---", "---", "# 标题", "〔注〕", "[OCR 疑似重复输出:x"})
        EXPECT_TRUE(is_protected_ocr_line(p)) << p;
    // Looks like a page heading, but page numbers start at 1, so 0 and -1 give no protection.
    for (const char* p : {"--- 第 0 页 ---", "--- 第 -1 页 ---", "普通一行"}) EXPECT_FALSE(is_protected_ocr_line(p)) << p;
    EXPECT_TRUE(ends_with_field_label("法定代表人:"));
    EXPECT_TRUE(ends_with_field_label("名称： "));
    EXPECT_FALSE(ends_with_field_label("某某公司"));
    // Valid as written. The next three each break one rule: 17 characters instead of 18, a last
    // character that no longer matches the check over the rest, and a lower-case letter.
    EXPECT_TRUE(is_valid_unified_social_credit_code("91350100M000100Y43"));
    EXPECT_FALSE(is_valid_unified_social_credit_code("91350100M000100Y4"));
    EXPECT_FALSE(is_valid_unified_social_credit_code("91350100M000100Y44"));
    EXPECT_FALSE(is_valid_unified_social_credit_code("91350100m000100Y43"));
}

TEST(FoldRepeatedTokens, FoldsLongRunsOfShortTokens) {
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "的 ";
    // Three tokens stay as a sample, and the note gives the full run of 40, those three included.
    EXPECT_EQ(fold_repeated_tokens(forty), "的 的 的 [OCR 疑似重复输出:「的」已折叠 40 次]");
    std::string short_run;
    // One token short of 30, with double spaces so that any rebuilding of the line from its tokens
    // would show.
    for (int i = 0; i < 29; ++i) short_run += "的  ";
    EXPECT_EQ(fold_repeated_tokens(short_run), short_run);
    std::string long_tokens;
    // Long enough as a run, but a token of five characters is no longer short and may be real
    // wording.
    for (int i = 0; i < 40; ++i) long_tokens += "五个字的词 ";
    EXPECT_EQ(fold_repeated_tokens(long_tokens), long_tokens);
}

}  // namespace
}  // namespace qm::ocr
