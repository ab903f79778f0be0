/*
 * Checks the Markdown-to-PDF path at two levels. The plain tests feed small inputs to the text,
 * Markdown, font and path helpers and compare the results exactly or by a piece they must contain.
 * The TypesetTest cases run a real TypstEngine, save the bytes it returns in a temporary directory
 * and read them back with poppler-utils, so they judge what a reader of the PDF would get. They
 * need those tools and the Noto CJK and DejaVu fonts on the machine.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <ctime>
#include <thread>

#include "foundation/core/encoding.h"
#include "foundation/core/utf8.h"
#include "foundation/core/process.h"
#include "documents/export_pdf/cjk_markdown.h"
#include "documents/export_pdf/font_library.h"
#include "documents/export_pdf/markdown_pdf.h"
#include "documents/export_pdf/pdf_words_test_support.h"
#include "documents/export_pdf/typst_compile.h"
#include "documents/export_pdf/typst_text.h"

namespace qm::export_pdf {
namespace {

namespace fs = std::filesystem;

// U+E000 in its three UTF-8 bytes, the mark prepare_cjk_markdown inserts. Written as bytes because
// the character has no visible form in an editor.
const std::string kMark = "\xEE\x80\x80";

// A marker counts only at the start of a line, after optional blanks, and only when a blank or the
// line's end follows it. So "12. 丁" becomes "12\. 丁", while "1.5 倍" and "-1 度" pass unchanged.
// Over-escaping fails here just as a missing escape does.
TEST(TypstText, EscapesEveryMarkupCharacterOfRunningText) {
    const std::pair<std::string, std::string> cases[] = {
        {"甲方//乙方 后面", "甲方\\/\\/乙方 后面"},
        {"约~100", "约\\~100"},
        {"= 合计", "\\= 合计"},
        {"a = b\n= c", "a = b\n\\= c"},
        {"#$*<>@[\\]_`", "\\#\\$\\*\\<\\>\\@\\[\\\\\\]\\_\\`"},
        {"他说\"好\"", "他说\"好\""},
        // A line's list, numbered-item and heading markers stay text, after
        // an indent too; the same characters elsewhere are left alone.
        {"- 不是列表", "\\- 不是列表"},
        {"甲\n+ 乙\n  - 丙\n12. 丁\n\t= 戊", "甲\n\\+ 乙\n  \\- 丙\n12\\. 丁\n\t\\= 戊"},
        {"-1 度\n+86 电话\n1.5 倍\n2024.1 月", "-1 度\n+86 电话\n1.5 倍\n2024.1 月"},
        {"甲 - 乙 + 丙 1. 丁", "甲 - 乙 + 丙 1. 丁"},
        {"-\n1.", "\\-\n1\\."},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escape_typst_text(in), out) << in;
}

TEST(TypstText, StringLiteralsAndFontTuples) {
    EXPECT_EQ(typst_string_literal(""), "\"\"");
    EXPECT_EQ(typst_string_literal("a\t\"b\"\\\n\r\x1b\xC2\x85"), "\"a\\t\\\"b\\\"\\\\\\n\\r\\u{1b}\\u{85}\"");
    EXPECT_EQ(typst_font_tuple({}), "()");
    EXPECT_EQ(typst_font_tuple({"宋体"}), "(\"宋体\")");
    EXPECT_EQ(typst_font_tuple({"A", "B"}), "(\"A\", \"B\")");
}

// Each limit is tested on both sides. Code may be 88 columns wide with a Chinese character
// counting as two, so 44 of them (88) stay upright and 45 (90) turn the page. Seven table columns
// turn it and six do not, but three columns with cells of 30, 30 and 10 letters do. A single long
// Chinese cell does not, as it can wrap.
TEST(PlainPdf, PageTurnsLandscapeOnlyForWideCodeOrTables) {
    auto code = [](std::string line) { return "```\n" + line + "\n```\n"; };
    std::string cjk44, cjk45;
    for (int i = 0; i < 44; ++i) cjk44 += "中";
    cjk45 = cjk44 + "中";
    const std::pair<std::string, bool> cases[] = {
        {code(std::string(88, 'x')), false},
        {code(std::string(89, 'x')), true},
        {code(cjk44), false},
        {code(cjk45), true},
        {"|a|b|c|d|e|f|g|\n|-|-|-|-|-|-|-|\n|1|2|3|4|5|6|7|\n", true},
        {"|a|b|c|d|e|f|\n|-|-|-|-|-|-|\n|1|2|3|4|5|6|\n", false},
        {"|a|b|c|\n|-|-|-|\n|" + std::string(30, 'x') + "|" + std::string(30, 'y') + "|" + std::string(10, 'z') +
             "|\n",
         true},
        {"|甲|\n|-|\n|中文没有空格的长长长长长长长长长长长长长长文字|\n", false},
    };
    for (const auto& [md, landscape] : cases) EXPECT_EQ(needs_landscape_page(md), landscape) << md;
}

// Each case looks for a piece of the body, so text around it may change without breaking the test.
// A line break inside a Chinese paragraph vanishes instead of becoming a space, a <br> tag is
// printed as literal text, and an image is replaced by its description and title. The code block
// case has CRLF before the closing fence, and neither character may reach the literal.
TEST(PlainPdf, BodyConvertsEachConstruct) {
    const std::pair<std::string, std::string> cases[] = {
        {"一行\n二行", "一行二行"},
        {"一行  \n二行", "一行#linebreak()二行"},
        {"5. 甲\n6. 乙", "#enum(\n  [甲],\n  [乙],\n)"},
        {"- [x] 完成\n- [ ] 未完", "#list(\n  [☑ 完成],\n  [☐ 未完],\n)"},
        {"<mark class=\"hl-pink\">重点</mark>", "#highlight(fill: rgb(\"#fbcfe8\"))[重点]"},
        {"<mark>重点</mark>", "#highlight(fill: rgb(\"#fef08a\"))[重点]"},
        {"<u>词</u>", "#underline[词]"},
        {"a<br>b", "a\\<br\\>b"},
        {"![说明](x.png)", "（图）说明"},
        {"![说明](x.png \"标题\")", "（图：标题）说明"},
        {"`a\"\tb`", "#raw(\"a\\\"\\tb\")"},
        {"**“合同”**约定", "#strong[“合同”]约定"},
        {"```json strict\n{}\r\n```", "lang: \"json strict\", \"{}\")"},
        {"|甲|乙|\n|-|-|\n", "  table.header([甲], [乙], ),\n)"},
    };
    for (const auto& [md, piece] : cases) {
        const std::string body = markdown_to_typst_body(md);
        EXPECT_NE(body.find(piece), std::string::npos) << md << "\n--- got ---\n" << body;
    }
    // An opening tag without its end keeps its text.
    EXPECT_NE(markdown_to_typst_body("<u>未闭合").find("未闭合"), std::string::npos);
}

TEST(CjkMarkdown, MarksRunsNextToChinesePunctuationOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"**“合同”**约定", "**" + kMark + "“合同”" + kMark + "**约定"},
        {"这是**「重点」**内容", "这是**" + kMark + "「重点」" + kMark + "**内容"},
        {"**重点**", "**重点**"},
        {"__“合同”__", "__“合同”__"},
        {"```\n**“x”**\n```", "```\n**“x”**\n```"},
        {"`**“x”**`", "`**“x”**`"},
        {"[**“链接”**](a/*b*)", "[**" + kMark + "“链接”" + kMark + "**](a/*b*)"},
        {"<h2>**“标题”**</h2>", "<h2>**“标题”**</h2>"},
        {"末尾\n", "末尾\n"},
        {"甲] 乙 < 丙 **“x”** 丁]", "甲] 乙 < 丙 **" + kMark + "“x”" + kMark + "** 丁]"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(prepare_cjk_markdown(in), out) << in;
}

// No candidates and a candidate that does not exist both end in refusal. The last check shows the
// rule for spelling: order comes from the preferred list, spelling from the available one, and the
// first match wins, so "SimHei" yields "simhei" and the later "SimHei" is not added.
TEST(FontLibrary, RefusesAMachineWithoutChineseFaces) {
    auto none = load_plain_font_library({});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), kNoChineseFontText);
    EXPECT_FALSE(load_plain_font_library({"/nonexistent/simhei.ttf"}));
    EXPECT_TRUE(has_cjk_family_name({"方正小标宋简体"}));
    EXPECT_FALSE(has_cjk_family_name({"Times New Roman"}));
    EXPECT_EQ(select_preferred_families({"simhei", "Arial", "SimHei"}, {"SimHei", "Arial"}),
              (std::vector<std::string>{"simhei", "Arial"}));
}

// Runs against the fonts installed on the machine, so it fails where Debian's Noto CJK files are
// absent from the candidate paths.
TEST(FontLibrary, FindsDebiansNotoCjk) {
    auto lib = load_plain_font_library(plain_font_candidates());
    ASSERT_TRUE(lib) << lib.error();
    const auto families = plain_font_families(*lib);
    EXPECT_NE(std::find(families.begin(), families.end(), "Noto Serif CJK SC"), families.end());
    EXPECT_NE(std::find(families.begin(), families.end(), "Noto Sans CJK SC"), families.end());
}

// Several messages are joined with a full-width semicolon, and an empty message drops the colon as
// well. A relative path is anchored at the virtual root, while one that climbs above the root is
// refused with the path quoted as given.
TEST(TypstCompile, DiagnosticsAndVirtualPaths) {
    EXPECT_EQ(typst_diagnostics_message({"A", "B"}), "PDF 排版失败:A；B");
    EXPECT_EQ(typst_diagnostics_message({""}), "PDF 排版失败");
    EXPECT_EQ(*typst_file_id("img/1.png"), "/img/1.png");
    EXPECT_EQ(typst_file_id("/../etc/passwd").error(), "无效的 Typst 虚拟路径: /../etc/passwd");
}

// The tools of poppler-utils read the PDFs back.
std::string run_tool(const std::string& tool, const fs::path& file) {
    core::ProcessSpec spec;
    spec.program = tool;
    spec.args = {file.string()};
    // Without "-" pdftotext writes a .txt file beside the PDF and prints nothing; the other tools
    // used here print to standard output anyway.
    if (tool == "pdftotext") spec.args.push_back("-");
    auto out = core::run_process(spec);
    return out ? out->stdout_data : std::string();
}

// Gives each typesetting test its own directory, created before the body runs and removed with its
// contents afterwards.
class TypesetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep test processes running at the same time out of
        // each other's files.
        dir_ = fs::temp_directory_path() / ("qm-export-pdf-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a directory left by an interrupted run could have the same
        // name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path save(const std::string& bytes, const std::string& name = "out.pdf") {
        // The stream is a temporary that closes at the end of this statement, so the bytes are on
        // file before a tool opens the path. A second save under the default name replaces the
        // first.
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return dir_ / name;
    }
    fs::path dir_;
};

// The seven-column table and the 89-letter code line would each turn the page landscape. The body
// also holds //, ~ and a leading =, which Typst would read as markup if they were not escaped; the
// extracted text must show them as typed.
TEST_F(TypesetTest, PlainPdfPrintsEveryTextWithEmbeddedChineseFaces) {
    TypstEngine engine;
    const std::string md =
        "# 起诉状\n\n## 一、事实\n\n甲方//乙方 后面\n\n约~100\n\n= 合计\n\n- [x] 已立案\n- [ ] 待开庭\n\n"
        "|列一|列二|列三|列四|列五|列六|列七|\n|-|-|-|-|-|-|-|\n|一|二|三|四|五|六|七|\n\n```\n" +
        std::string(89, 'c') + "\n```\n";
    auto pdf = export_markdown_pdf(engine, "  民事起诉状  ", md);
    ASSERT_TRUE(pdf) << pdf.error();
    const auto file = save(*pdf);
    const std::string info = run_tool("pdfinfo", file);
    EXPECT_NE(info.find("Producer:        QuillMark"), std::string::npos) << info;
    EXPECT_NE(info.find("841.89 x 595.276 pts (A4)"), std::string::npos) << info;  // A4 turned landscape
    const std::string text = run_tool("pdftotext", file);
    // The code line is looked for by nine letters only, so the check holds even if the long line
    // is wrapped.
    for (const char* piece : {"民事起诉状", "一、事实", "甲方//乙方 后面", "约~100", "= 合计", "☑", "已立案",
                              "列七", "七", "ccccccccc"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    EXPECT_NE(run_tool("pdffonts", file).find("NotoSerifCJK"), std::string::npos);
}

// An 18-digit identity number in a narrow last column breaks inside its
// column, and the table keeps to the text width.
TEST_F(TypesetTest, LongNumbersInTableCellsStayInsideTheirColumn) {
    TypstEngine engine;
    const std::string id = "110101199001011234";
    auto pdf = export_markdown_pdf(engine, "名单", "|甲|乙|丙|丁|戊|身份证号码|\n|-|-|-|-|-|-|\n|一|二|三|四|五|" + id + "|\n");
    ASSERT_TRUE(pdf) << pdf.error();
    const auto file = save(*pdf);
    EXPECT_NE(run_tool("pdfinfo", file).find("595.276 x 841.89 pts (A4)"), std::string::npos);
    // A4 upright with 25.4 mm margins: six columns of equal width.
    const double left = 72, right = 595.276 - 72, column = (right - left) / 6;
    // The margins of 25.4 mm are 72 pt, which leaves 451.276 pt of text width and about 75.2 pt a
    // column. The sixth column therefore starts near 448.1 pt.
    std::string digits;
    size_t lines = 0;
    for (const auto& w : export_pdf::testing::pdf_page_words(file)) {
        EXPECT_LE(w.x_max, right + 0.5) << w.text;
        // The page also holds the title, headings and Chinese cells; only words made wholly of
        // digits are pieces of the number.
        if (w.text.find_first_not_of("0123456789") != std::string::npos) continue;
        EXPECT_GE(w.x_min, left + 5 * column - 0.5) << w.text;
        digits += w.text;
        ++lines;
    }
    // The pieces joined in reading order must give the number back complete, and there must be at
    // least two of them, or it did not break at all.
    EXPECT_EQ(digits, id);
    EXPECT_GE(lines, 2u);
}

// The symbols the program writes itself are drawn by an embedded face and
// read back as written; a Markdown list stays a list, and body text whose
// lines start like list or heading markup prints as written.
TEST_F(TypesetTest, PrintedSymbolsAndMarkerLikeLinesReadBackAsWritten) {
    TypstEngine engine;
    // In Markdown a backslash at a line's end is a hard break, and "\-" is a literal hyphen. The
    // hyphen then starts a line of the Typst source too, where it must be escaped again or it
    // would turn into a list.
    const std::string md = "- [ ] 待开庭\n- [x] 已立案\n\n✓ 已核对\n\n- 第一项\n- 第二项\n\n"
                           "甲方陈述：\\\n\\- 不是列表\\\n\\+ 也不是\n";
    auto pdf = export_markdown_pdf(engine, "清单", md);
    ASSERT_TRUE(pdf) << pdf.error();
    const auto file = save(*pdf);
    const std::string text = run_tool("pdftotext", file);
    for (const char* piece : {"☐ 待开庭", "☑ 已立案", "✓ 已核对", "- 不是列表", "+ 也不是"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    // The written list keeps its bullets; no bullet stands before the text
    // lines.
    EXPECT_NE(text.find("• 第一项"), std::string::npos) << text;
    EXPECT_EQ(text.find("• 不是列表"), std::string::npos) << text;
    EXPECT_EQ(text.find("• 也不是"), std::string::npos) << text;
    EXPECT_NE(run_tool("pdffonts", file).find("DejaVuSans"), std::string::npos) << run_tool("pdffonts", file);
    // What the reader sees: the page rendered, the box drawn as a glyph of
    // the embedded face (not a missing-glyph box, which pdftotext would not
    // give back as U+2610).
    core::ProcessSpec render{.program = "pdftoppm", .args = {"-r", "50", "-png", "-f", "1", "-l", "1", file.string(),
                                                             (dir_ / "page").string()}};
    auto rendered = core::run_process(render);
    ASSERT_TRUE(rendered && rendered->success());
    // pdftoppm adds the page number to the prefix it was given, so "page" becomes page-1.png.
    EXPECT_TRUE(fs::exists(dir_ / "page-1.png"));
}

// A title of spaces and U+3000 counts as blank and is replaced by a default title, whereas a blank
// body is an error and yields no PDF.
TEST_F(TypesetTest, BlankTitleAndBody) {
    TypstEngine engine;
    auto pdf = export_markdown_pdf(engine, " \u3000 ", "正文");
    ASSERT_TRUE(pdf) << pdf.error();
    EXPECT_NE(run_tool("pdftotext", save(*pdf)).find("未命名文稿"), std::string::npos);
    EXPECT_EQ(export_markdown_pdf(engine, "题", " \n\t ").error(), "没有可导出的正文");
    EXPECT_NE(run_tool("pdfinfo", save(*pdf)).find("595.276 x 841.89 pts (A4)"), std::string::npos);
}

TEST_F(TypesetTest, NoChineseFontRefusesBeforeCompiling) {
    TypstEngine::Options options;
    options.font_candidates = {};
    TypstEngine engine(options);
    EXPECT_EQ(export_markdown_pdf(engine, "题", "正文").error(), kNoChineseFontText);
    // Design faces that look Chinese still typeset alone.
    CompileExtras extras;
    // The Chinese check goes by the family names declared here, not by the file. The same file
    // passes under a Chinese name and is refused below under "Times New Roman".
    extras.fonts.push_back({"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", {"方正小标宋简体"}});
    EXPECT_TRUE(engine.compile("#set text(font: \"Noto Sans CJK SC\")\n中文", extras));
    extras.fonts.front().families = {"Times New Roman"};
    EXPECT_EQ(engine.compile("中文", extras).error(), kNoChineseFontText);
}

TEST_F(TypesetTest, CompileErrorsAndFiles) {
    TypstEngine engine;
    auto bad = engine.compile("#let x = ");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("PDF 排版失败:")) << bad.error();
    auto include = engine.compile("#include \"other.typ\"");
    ASSERT_FALSE(include);
    EXPECT_NE(include.error().find("not found"), std::string::npos) << include.error();
    // A 1×1 PNG loads under its virtual path.
    const std::string png = *core::base64_decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
    EXPECT_TRUE(engine.compile("#image(\"/img/1.png\", width: 1cm)", {{}, {{"/img/1.png", png}}}));
    // The same bytes are supplied, but under another path: a file is found by its virtual path
    // alone.
    EXPECT_FALSE(engine.compile("#image(\"/img/2.png\", width: 1cm)", {{}, {{"/img/1.png", png}}}));
}

TEST_F(TypesetTest, AKilledCompanionFailsThatCompileAndRestarts) {
    TypstEngine engine;
    // The first compile brings the companion process up, so there is a process id to read and
    // kill.
    ASSERT_TRUE(engine.compile("热身"));
    const auto pid = engine.companion_pid();
    ASSERT_TRUE(pid);
    std::expected<std::string, std::string> during;
    // Sixteen million empty iterations keep the companion busy, so the kill arrives while this
    // compile is still waiting for its answer.
    std::thread compile([&] { during = engine.compile("#for i in range(4000) { for j in range(4000) { } }\n甲"); });
    ::kill(*pid, SIGKILL);
    // The thread writes to during without a lock, so it may be read only after the join.
    compile.join();
    ASSERT_FALSE(during);
    EXPECT_TRUE(during.error().starts_with("PDF 排版失败:排版进程意外退出（signal 9）")) << during.error();
    auto after = engine.compile("再来");
    EXPECT_TRUE(after) << after.error();
    EXPECT_NE(engine.companion_pid(), pid);
}


std::string utc8_date_now() {
    // Shifting the clock by eight hours and formatting it as UTC gives the date at UTC+8 whatever
    // the machine's own zone: 17:00 UTC on 31 December becomes 01:00 on 1 January.
    const std::time_t now = std::time(nullptr) + 8 * 3600;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

std::string today_in(const std::string& zone, const fs::path& dir) {
    TypstEngine::Options options;
    // An empty zone leaves the engine's default in place. In Etc names the sign is reversed:
    // Etc/GMT+12 is twelve hours behind UTC and Etc/GMT-14 fourteen ahead.
    if (!zone.empty()) options.time_zone = zone;
    TypstEngine engine(options);
    auto pdf = engine.compile("#datetime.today().display()");
    // The error text is returned in place of a date, so a failed compile shows up in the caller's
    // message.
    if (!pdf) return pdf.error();
    // Zone names such as Etc/GMT+12 contain a slash, which would be taken for a directory; the
    // hash gives a plain file name.
    const fs::path file = dir / ("today-" + std::to_string(std::hash<std::string>{}(zone)) + ".pdf");
    std::ofstream(file, std::ios::binary) << *pdf;
    return std::string(core::trim_unicode_whitespace(run_tool("pdftotext", file)));
}

TEST_F(TypesetTest, TodayIsTheDateAtUtcPlusEight) {
    // The date is taken before and after the compile, since midnight may pass in between; either
    // one is then correct.
    const std::string before = utc8_date_now();
    const std::string today = today_in("", dir_);
    const std::string after = utc8_date_now();
    EXPECT_TRUE(today == before || today == after) << today;
    // Zones 26 hours apart never share a calendar date, so the zone given is
    // the one the compiler reads.
    EXPECT_NE(today_in("Etc/GMT+12", dir_), today_in("Etc/GMT-14", dir_));
}

}  // namespace
}  // namespace qm::export_pdf
