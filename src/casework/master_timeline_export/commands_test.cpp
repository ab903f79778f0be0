/*
 * Tests both export commands from the saved workspace to the file on disk, and the PDF renderer on
 * its own. The fixture saves a case with timeline views, grants a save path and runs a command;
 * the tests then read the result back with pdfinfo, pdftotext, the docx extractor and, where
 * installed, LibreOffice. Two tests need a process that dies or has no write permission, so they
 * start this binary again with a filter for the child test and pass its orders through environment
 * variables. Argument helpers also grant the path they are given, so a test of a missing grant has
 * to take it back first.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "case/case_records/case_records_test_support.h"
#include "documents/charts/charts.h"
#include "case/case_visual_workspace/case_visual_workspace.h"
#include "foundation/commands/path_grants.h"
#include "foundation/core/encoding.h"
#include "foundation/core/fs.h"
#include "foundation/core/process.h"
#include "foundation/db/db_test_support.h"
#include "documents/export_pdf/typst_compile.h"
#include "case/extraction/extraction.h"
#include "casework/master_timeline_export/master_timeline_export.h"
#include "documents/timeline_chart/dispatch.h"
#include "documents/timeline_chart/timeline_chart.h"

namespace qm::master_timeline_export {
namespace {

using core::Json;

// Holds the database path and doubles as the switch: the child test returns at once when it is
// unset, as in a normal run.
constexpr const char* kChildDbEnv = "QM_MTL_EXPORT_CHILD_DB";
constexpr const char* kChildArgsEnv = "QM_MTL_EXPORT_CHILD_ARGS";  // mode,space,case,view,path

// Ends in the "==" padding that the export's decoder insists on.
constexpr const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
// Wider than high, so it prints on a landscape page. The label in the text element is looked for
// in the PDF's text, and one test replaces the width and height attributes as a single string, so
// keep them adjacent and in this order.
constexpr const char* kSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="400" height="200" viewBox="0 0 400 200">)"
    R"(<rect x="10" y="10" width="380" height="180" fill="#ffffff" stroke="#111111"/>)"
    R"(<text x="20" y="100" font-size="24" font-family="Noto Sans CJK SC">图上标签</text></svg>)";

// In a child started by the tests: a Word export that dies once the new
// document is whole in its temporary file ("kill"), or one run as an
// ordinary user ("nobody") that answers through its exit code. Elsewhere it
// does nothing.
TEST(MasterTimelineExportChild, RunsOnlyInAChild) {
    const char* db_path = std::getenv(kChildDbEnv);
    if (!db_path) return;
    auto pool = db::testing::open_test_pool(db_path);
    // Each way out has its own code, so the status printed by the parent tells what happened: 3 no
    // database, 5 privileges not dropped, 7 a wrong answer to the export, 4 the end reached in
    // another mode. The parent's own 6 means the exec failed. _Exit leaves without running the
    // fixture or gtest teardown.
    if (!pool) std::_Exit(3);
    std::vector<std::string> a;
    const std::string args = std::getenv(kChildArgsEnv);
    // Splits at every comma without any escaping, and the path is read from a[4] alone, so no
    // field may contain a comma. "kill,s,c,mt,/x/a.docx" gives five parts.
    for (size_t pos = 0;;) {
        const size_t comma = args.find(',', pos);
        a.push_back(args.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    // The exec replaced the parent's memory, so the child grants the path for itself.
    commands::path_grants().grant_save(a[4]);
    // Stays empty in "nobody" mode, where the export is meant to fail by itself.
    BeforeReplace hook;
    // SIGKILL cannot be caught, so nothing in the process gets to tidy up the temporary file or
    // finish the replacement.
    if (a[0] == "kill") hook = [] { ::raise(SIGKILL); };
    // The group goes first, because after setuid the process no longer has the right to change it.
    // The database was opened above, while the process still had its original rights.
    if (a[0] == "nobody" && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(5);
    auto written = export_master_timeline_docx(pool->pool(), a[1], {a[2], a[3], kPngBase64, a[4]}, hook);
    if (!written) std::fprintf(stderr, "child export: %s\n", written.error().c_str());
    // Only a refused write counts as success. An export that went through, or one that failed for
    // another reason, ends with 7.
    if (a[0] == "nobody") std::_Exit(!written && written.error().starts_with("visual_export_write_failed: ") ? 0 : 7);
    // Reached in "kill" mode only when the hook did not end the process; the parent then sees a
    // normal exit where it expects a signal.
    std::_Exit(4);
}

// Runs a program and returns its standard output. A failure to start or a bad exit comes back as
// text beginning "<failed: ", which makes comparisons fail with the reason visible and lets a
// caller probe whether a program is installed.
std::string run_text(std::string program, std::vector<std::string> args) {
    core::ProcessSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    auto out = core::run_process(spec);
    if (!out || !out->success()) return "<failed: " + (out ? out->stderr_data : out.error().text()) + ">";
    return out->stdout_data;
}

// Works byte by byte, which is harmless to Chinese text: no byte of a multi-byte UTF-8 character
// equals a space, newline or tab.
std::string without_blanks(std::string text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\t'; });
    return text;
}

// One field of pdfinfo's report, trimmed.
std::string pdf_info(const std::filesystem::path& pdf, const std::string& key) {
    const std::string info = run_text("pdfinfo", {pdf.string()});
    // The key must stand at the start of a line and be followed by a colon, so the same word
    // inside another value is not taken for it. The report's very first line has no newline before
    // it and is tested separately.
    const size_t at = info.find("\n" + key + ":");
    if (at == std::string::npos && !info.starts_with(key + ":")) return "<no " + key + ">";
    // With the key on the first line the search for the colon starts at 0, otherwise at the
    // newline before the key.
    const size_t start = info.find(':', at == std::string::npos ? 0 : at) + 1;
    std::string value = info.substr(start, info.find('\n', start) - start);
    // "Pages:   2" leaves "   2" after the colon and "2" here. A value of blanks alone becomes
    // empty, since the search then returns npos and everything is erased.
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

// Saves workspaces through the real save command and not by writing rows, so the exports read what
// the program itself would have stored.
class MasterTimelineExport : public case_records::testing::CaseRecordsFixture {
protected:
    // Both sets of commands go into the same table: case_with needs the save command and the tests
    // need the exports.
    void SetUp() override {
        CaseRecordsFixture::SetUp();
        case_visual_workspace::register_case_visual_workspace_commands(table_);
        register_master_timeline_export_commands(table_);
    }
    // The head has blanks around 2024 on purpose. The tests look for it as 签订2024年合同, in the Word
    // text even without stripping blanks first.
    static Json event(const std::string& id, const std::string& date, Json source) {
        return Json{{"id", id},
                    {"head", "签订 2024 年合同"},
                    {"body", "双方签订买卖合同"},
                    {"time", {{"certainty", "exact"}, {"date", date}, {"raw", date}}},
                    {"source", std::move(source)}};
    }
    // Two dated events and two omissions that land in different parts of the review. The first has
    // no date and is expected under 未能确定时间的事项 with its source file; the second belongs to the
    // drawn event e1 and is expected under 未上图的原文 with its category 金额 and the words 付定金5万元.
    static Json timeline_map() {
        return Json{
            {"schema_version", 2},
            {"title_text", "买卖合同纠纷时间轴"},
            {"layout", "numbered_point_timeline"},
            {"events", Json::array({event("e1", "2021/3/5",
                                          {{"file", "起诉状.pdf"}, {"at", "第2页"}, {"quote", "双方签订买卖合同"}}),
                                    event("e2", "2021/4/1", {{"file", "合同.pdf"}, {"at", "第1页"}, {"quote", "合同"}})})},
            {"review",
             {{"omissions",
               Json::array({Json{{"id", "句4"}, {"kind", "undated"}, {"sourceFile", "答辩状.pdf"}, {"sourceLocator", "句4"},
                                 {"shown", ""}, {"source", "某日口头催告"}, {"omitted", Json::array({"某日口头催告"})},
                                 {"hits", Json::array()}, {"aligned", false}},
                            Json{{"id", "e1"}, {"shown", "签约"}, {"source", "签约并付定金5万元"},
                                 {"omitted", Json::array({"付定金5万元"})},
                                 {"hits", Json::array({Json{{"category", "金额"}, {"word", "5万元"}}})},
                                 {"aligned", true}}})}}}};
    }
    // The view's title differs from the map's title_text, which lets a test tell which of the two
    // ends up in the document.
    static Json view(std::string id, std::string kind, std::string origin, Json map, std::string title = "买卖合同时间轴") {
        return Json{{"id", std::move(id)}, {"kind", std::move(kind)}, {"title", std::move(title)},
                    {"renderer", "vtl-svg"}, {"map", std::move(map)}, {"emphasisSource", "none"},
                    {"origin", std::move(origin)}, {"createdAt", "2026-03-01T08:00:00+00:00"}};
    }
    // Adds a case, saves the views as its workspace and returns the case id. Each call makes a new
    // case.
    std::string case_with(Json views) {
        const std::string c = add_case("甲诉乙");
        ok("save_case_visual_workspace_v5",
           Json{{"input",
                 Json{{"caseFileId", c},
                      {"workspace", Json{{"schemaVersion", 1}, {"visualMode", "松烟风"}, {"views", std::move(views)}}}}}});
        return c;
    }
    // "mt" is the view that can be exported. "tree" sits beside it so that a view that exists but
    // has the wrong kind can be asked for.
    std::string timeline_case() {
        return case_with(Json::array({view("mt", "master_timeline", "master_timeline_pipeline", timeline_map()),
                                      view("tree", "relation_tree", "assistant", Json{{"nodes", Json::array()}})}));
    }
    // The arguments of an export to a place the save dialog answered.
    static Json pdf_args(const std::string& c, const std::string& v, const std::string& svg, const std::string& path) {
        // Building the arguments has a side effect: the path is granted as if the save dialog had
        // answered it. A refusal in a test that uses this helper therefore has another cause than
        // a missing grant, unless the grant is void or was taken back.
        commands::path_grants().grant_save(path);
        return Json{{"caseFileId", c}, {"viewId", v}, {"svg", svg}, {"savePath", path}};
    }
    static Json docx_args(const std::string& c, const std::string& v, const std::string& png, const std::string& path) {
        commands::path_grants().grant_save(path);
        return Json{{"caseFileId", c}, {"viewId", v}, {"pngBase64", png}, {"savePath", path}};
    }
    // A file that cannot be read gives "<missing>", so a comparison fails with a readable value
    // and does not end the test.
    std::string file(const std::filesystem::path& p) { return core::read_file(p).value_or("<missing>"); }
};

TEST_F(MasterTimelineExport, RefusalsNameWhatIsWrong) {
    const std::string c = timeline_case();
    const std::string bare = add_case("丙案");
    // The folder "out" is left uncreated, so that the last check can show that a refusal does not
    // make it.
    const std::string out = (dir_.path() / "out" / "图.pdf").string();
    const std::string docx = (dir_.path() / "out" / "图.docx").string();
    struct Case {
        const char* what;
        std::string command;
        Json args;
        std::string error;
    };
    // "MT" shows that view ids are matched by case. The 1155.5 by 785 canvas is wider than high,
    // hence landscape: its width is shown as 1156, which is 86 over 1070, and 785 is 59 over 726.
    // The 800 by 800 canvas counts as portrait, so only its width is over, by 100 against 700,
    // while 800 is within 1096. The last row is valid base64, so it passes the decoder and is
    // refused for its content when the Word file is built.
    const std::vector<Case> cases = {
        {"a case without a workspace", "export_master_timeline_pdf_v5", pdf_args(bare, "mt", kSvg, out),
         "visual_workspace_scope_not_found"},
        {"no such view", "export_master_timeline_pdf_v5", pdf_args(c, "MT", kSvg, out), "visual_workspace_view_not_found"},
        {"another kind of view", "export_master_timeline_pdf_v5", pdf_args(c, "tree", kSvg, out),
         "visual_workspace_invalid_master_timeline"},
        {"a blank picture", "export_master_timeline_pdf_v5", pdf_args(c, "mt", " \n\t", out), "visual_export_empty_content"},
        {"a picture without a size", "export_master_timeline_pdf_v5",
         pdf_args(c, "mt", R"(<svg height="200" width="300"></svg>)", out), "无法从图形读出画布尺寸"},
        {"a width in percent", "export_master_timeline_pdf_v5",
         pdf_args(c, "mt", R"(<svg width="100%" height="300"></svg>)", out), "无法从图形读出画布尺寸"},
        {"a landscape canvas half a pixel too wide", "export_master_timeline_pdf_v5",
         pdf_args(c, "mt", R"(<svg width="1155.5" height="785"></svg>)", out),
         "A4 横版（页边距 上下 1.27 厘米、左右 1.27 厘米）的画布预算是 1070x726px，本图 宽 1156px 超出 86px，高 785px 超出 "
         "59px。再宽或再高，打印时整张图会被缩小，图上最小的字将跌破 8pt。"},
        {"a square canvas is portrait", "export_master_timeline_pdf_v5",
         pdf_args(c, "mt", R"(<svg width="800" height="800"></svg>)", out),
         "A4 竖版（页边距 上下 1.27 厘米、左右 1.27 厘米）的画布预算是 700x1096px，本图 宽 800px 超出 100px。再宽或再高，"
         "打印时整张图会被缩小，图上最小的字将跌破 8pt。"},
        {"a Word export of another view", "export_master_timeline_docx_v5", docx_args(c, "tree", kPngBase64, docx),
         "visual_workspace_invalid_master_timeline"},
        {"an empty picture", "export_master_timeline_docx_v5", docx_args(c, "mt", "", docx), "visual_export_empty_content"},
        {"three characters without padding", "export_master_timeline_docx_v5", docx_args(c, "mt", "iVB", docx),
         "visual_export_invalid_content"},
        {"the URL alphabet", "export_master_timeline_docx_v5", docx_args(c, "mt", "iVB_", docx),
         "visual_export_invalid_content"},
        {"bytes that are no PNG", "export_master_timeline_docx_v5",
         docx_args(c, "mt", core::base64_encode("GIF89a, not a PNG at all"), docx), "visual_export_invalid_png"},
    };
    // EXPECT and not ASSERT, so that one wrong message does not hide the rows after it; `what`
    // names the row.
    for (const Case& k : cases) EXPECT_EQ(refusal(k.command, k.args), k.error) << k.what;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out")) << "a refused export created its folder";
}

TEST_F(MasterTimelineExport, ThePdfCarriesTheIndexAndTheReview) {
    const std::string c = timeline_case();
    // One unit beyond the landscape page still prints.
    std::string svg = kSvg;
    // 24 is the length of the replaced text: 11 for the width, a blank, and 12 for the height. The
    // viewBox keeps its 400 by 200. At 1155 wide the canvas is accepted, while the refusal table
    // above has 1155.5 turned down at the same height.
    svg.replace(svg.find("width=\"400\" height=\"200\""), 24, "width=\"1155\" height=\"785\"");
    const std::filesystem::path target = dir_.path() / "新目录" / "案情时间轴.PDF";
    // The folder has to exist before pdf_args grants a path in it, because a grant in a missing
    // folder is void.
    std::filesystem::create_directories(target.parent_path());
    const Json written = ok("export_master_timeline_pdf_v5", pdf_args(c, "mt", svg, target.string()));
    // The extension is written in lower case whatever the chosen name had, so the answer must be
    // the path really written and not the one asked for.
    const std::filesystem::path expected = dir_.path() / "新目录" / "案情时间轴.pdf";
    ASSERT_EQ(written, expected.string());
    ASSERT_EQ(file(expected).substr(0, 5), "%PDF-");
    // The chart's own lettering comes first, then the index. The typesetter
    // spaces Chinese from Latin letters and digits; the words are compared
    // without blanks.
    const std::string text = without_blanks(run_text("pdftotext", {expected.string(), "-"}));
    // The first entry comes from the SVG, the rest from the map. They cover the index with its
    // headings, both source files and both parts of the review.
    for (const char* want : {"图上标签", "溯源索引", "本表说明图上各元素分别出自材料何处", "图上编号", "原文摘录", "签订2024年合同",
                             "起诉状.pdf", "第2页", "双方签订买卖合同", "合同.pdf", "未能确定时间的事项",
                             "句4：某日口头催告／【来源】答辩状.pdf·句4", "未上图的原文", "金额付定金5万元"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
    // One page for the picture and one for the index with the review.
    EXPECT_EQ(pdf_info(expected, "Pages"), "2");
    // The title of the view, not the map's title_text 买卖合同纠纷时间轴.
    EXPECT_EQ(pdf_info(expected, "Title"), "买卖合同时间轴");
    EXPECT_EQ(pdf_info(expected, "Page size"), "841.89 x 595.276 pts (A4)");
}

// The number drawn on each card of a numbered chart, by the card's id: the
// text set in the circle that follows the node.
std::map<std::string, std::string> drawn_numbers(const std::string& svg) {
    std::map<std::string, std::string> numbers;
    const std::string node = "<circle data-role=\"node\" data-id=\"";
    // Steps from one node circle to the next. For a circle with data-id="2" followed by a text
    // element containing 1, the id runs up to the closing quote, the number from the end of the
    // text tag to the next "<", and the result is numbers["2"] = "1".
    for (std::size_t at = svg.find(node); at != std::string::npos; at = svg.find(node, at + 1)) {
        const std::size_t id_end = svg.find('"', at + node.size());
        const std::size_t text = svg.find("<text", id_end);
        const std::size_t open = svg.find('>', text) + 1;
        numbers[svg.substr(at + node.size(), id_end - at - node.size())] = svg.substr(open, svg.find('<', open) - open);
    }
    return numbers;
}

TEST_F(MasterTimelineExport, EveryListNumbersAnItemByTheNumberOnItsCard) {
    // The model's ids run in the order it read the material; the chart draws
    // the dated events by date and the undated one last.
    auto card = [](const std::string& id, const std::string& head, Json time, const std::string& quote) {
        // The page in the source repeats the model's id, so 第1页 belongs to the card drawn as
        // number 3. Ids and drawn numbers are thus easy to tell apart in a failure.
        return Json{{"id", id}, {"head", head}, {"time", std::move(time)},
                    {"source", {{"file", "起诉状.pdf"}, {"at", "第" + id + "页"}, {"quote", quote}}}};
    };
    // Card 1 has no date, cards 2 and 3 are dated 2021 and 2022. Drawn order is therefore 2, 3, 1,
    // so that numbering by id or by place in the array would give a different result. The omission
    // points at id "1" and has to appear under number 3.
    const Json map{
        {"schema_version", 2},
        {"title_text", "民间借贷纠纷时间轴"},
        {"layout", "numbered_point_timeline"},
        {"events", Json::array({card("1", "原告张伟出借款项", {{"certainty", "order"}, {"raw", "后来"}}, "原告张伟向被告出借款项"),
                                card("2", "签订借款合同", {{"certainty", "exact"}, {"date", "2021/3/5"}, {"raw", "2021年3月5日"}}, "双方签订借款合同"),
                                card("3", "被告逾期未还", {{"certainty", "exact"}, {"date", "2022/3/5"}, {"raw", "2022年3月5日"}}, "被告逾期未还")})},
        {"review",
         {{"omissions", Json::array({Json{{"id", "1"}, {"shown", "原告张伟出借款项"}, {"source", "原告张伟出借款项五十万元"},
                                          {"omitted", Json::array({"五十万元"})},
                                          {"hits", Json::array({Json{{"category", "金额"}, {"word", "五十万元"}}})},
                                          {"aligned", true}}})}}}};
    const auto chart = timeline_chart::render_timeline_chart(map);
    // Rendering can fail in two ways: no result at all, or a result whose ok is false with its own
    // error. Both are tested, and the message picks the one that applies.
    ASSERT_TRUE(chart && chart->ok) << (chart ? chart->error.value_or("") : chart.error());
    const auto drawn = drawn_numbers(chart->svg);
    // Settles what the picture shows before any list is compared with it: id 1 carries number 3,
    // id 2 number 1 and id 3 number 2.
    ASSERT_EQ(drawn, (std::map<std::string, std::string>{{"1", "3"}, {"2", "1"}, {"3", "2"}})) << chart->svg;

    const std::string c = case_with(Json::array({view("mt", "master_timeline", "master_timeline_pipeline", map)}));
    const std::filesystem::path pdf = dir_.path() / "借款.pdf";
    ASSERT_EQ(ok("export_master_timeline_pdf_v5", pdf_args(c, "mt", chart->svg, pdf.string())), pdf.string());
    // Row N of the index, as printed, describes card N, in the card's order.
    const std::string index = run_text("pdftotext", {"-f", "2", "-layout", pdf.string(), "-"});
    std::vector<std::pair<std::string, std::string>> rows;
    std::istringstream lines(index);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string number, head;
        // Keeps a line when its second word starts like one of the three heads. Column headings
        // and wrapped lines fall out this way, and a second word that contains the source file's
        // name is skipped as well.
        if (words >> number >> head && head.find("起诉状") == std::string::npos &&
            (head.starts_with("原告") || head.starts_with("签订") || head.starts_with("被告"))) {
            rows.emplace_back(number, head);
        }
    }
    // Compared as a list, so the order of the rows is checked along with their numbers.
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{
                        {"1", "签订借款合同"}, {"2", "被告逾期未还"}, {"3", "原告张伟出借款项"}})) << index;
    // The review names the undrawn sentence of card 3 by that number.
    const std::string review = index.substr(index.find("未上图的原文"));
    EXPECT_NE(without_blanks(review).find("3金额五十万元"), std::string::npos) << review;

    // The Word copy lists the same rows.
    const std::filesystem::path docx = dir_.path() / "借款.docx";
    // The picture given here is the small fixed PNG and not the chart, so the numbers in the Word
    // text must have been worked out from the map.
    ASSERT_EQ(ok("export_master_timeline_docx_v5", docx_args(c, "mt", kPngBase64, docx.string())), docx.string());
    auto read = extraction::extract_docx_text(docx);
    ASSERT_TRUE(read) << read.error();
    const std::string text = without_blanks(read->full_text);
    // With the blanks gone, number and head of a row stand directly together, so a row with the
    // wrong number does not match.
    for (const char* want : {"1签订借款合同", "2被告逾期未还", "3原告张伟出借款项", "3金额五十万元"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << read->full_text;
    }
}

TEST_F(MasterTimelineExport, AMapWithoutElementsGivesOnlyThePicture) {
    // There are no events but one undated omission, which shows that the PDF leaves out the review
    // too when there is nothing to index, while the Word file keeps it.
    const Json map{{"schema_version", 2}, {"title_text", "空"}, {"layout", "numbered_point_timeline"},
                   {"events", Json::array()},
                   {"review", {{"omissions", Json::array({Json{{"id", "句1"}, {"kind", "undated"}, {"shown", ""},
                                                               {"source", "某日"}, {"omitted", Json::array({"某日"})},
                                                               {"hits", Json::array()}, {"aligned", false}}})}}}};
    const std::string c = case_with(Json::array({view("mt", "master_timeline", "master_timeline_pipeline", map)}));
    const std::filesystem::path pdf = dir_.path() / "空.pdf";
    ASSERT_EQ(ok("export_master_timeline_pdf_v5", pdf_args(c, "mt", kSvg, pdf.string())), pdf.string());
    // Only the picture's page; the check on the text below confirms that the review was not
    // squeezed onto it.
    EXPECT_EQ(pdf_info(pdf, "Pages"), "1");
    EXPECT_EQ(pdf_info(pdf, "Page size"), "841.89 x 595.276 pts (A4)");
    EXPECT_EQ(run_text("pdftotext", {pdf.string(), "-"}).find("未能确定时间的事项"), std::string::npos);

    // The Word file of the same view keeps the empty index and the review.
    const std::filesystem::path docx = dir_.path() / "空.docx";
    ASSERT_EQ(ok("export_master_timeline_docx_v5", docx_args(c, "mt", kPngBase64, docx.string())), docx.string());
    auto read = extraction::extract_docx_text(docx);
    ASSERT_TRUE(read) << read.error();
    // The heading is the view's title followed by ・溯源索引, and it is there even with no rows beneath
    // it.
    EXPECT_NE(read->full_text.find("买卖合同时间轴・溯源索引"), std::string::npos) << read->full_text;
    EXPECT_NE(read->full_text.find("原文摘录"), std::string::npos);
    EXPECT_NE(read->full_text.find("未能确定时间的事项"), std::string::npos);
}

// Calls the renderer directly with a blank title, so neither a database nor a saved view is
// needed.
TEST(MasterTimelinePdfTitle, ABlankTitleIsPrintedAsTimeline) {
    qm::testing::TempDir dir;
    // A square canvas prints on a portrait page.
    const std::string square = R"(<svg xmlns="http://www.w3.org/2000/svg" width="300" height="300"></svg>)";
    // One source row is enough to bring on the index page, which is why two pages are expected
    // below. The empty last argument means there is nothing for the review.
    auto pdf = render_master_timeline_pdf(export_pdf::shared_typst_engine(), " \t ", square,
                                          {{"e1", "甲", "材料", "", ""}}, {});
    ASSERT_TRUE(pdf) << pdf.error();
    // pdfinfo reads a file, so the rendered bytes are first put on disk.
    ASSERT_TRUE(core::atomic_replace_file(dir / "t.pdf", *pdf));
    EXPECT_EQ(pdf_info(dir / "t.pdf", "Title"), "时间轴");
    EXPECT_EQ(pdf_info(dir / "t.pdf", "Pages"), "2");
    EXPECT_EQ(pdf_info(dir / "t.pdf", "Page size"), "595.276 x 841.89 pts (A4)");
}

TEST(MasterTimelinePdfDotted, TheDottedLooksBlankBandStillFitsThePage) {
    // The dotted look adds a blank band of 60 above the chart. The tallest
    // dated chart (six-line cards above and below the axis) stays a landscape
    // page, and a vertical chart of one page a portrait one.
    const auto exact = [](int day, const std::string& band) {
        std::string text;
        for (int i = 0; i < 84; ++i) text += "款";
        const std::string date = "2024/3/" + std::to_string(day);
        return Json{{"id", "e" + std::to_string(day)}, {"head", "付款"}, {"text", text}, {"band", band},
                    {"time", {{"certainty", "exact"}, {"date", date}, {"date_text", date}}}};
    };
    Json dated = Json::array();
    for (int day : {1, 7, 13, 19, 25}) dated.push_back(exact(day, day % 2 ? "up" : "down"));
    // These have no date at all, only a relative certainty, and it is this that leads to the
    // vertical form expected below.
    Json undated = Json::array();
    for (int i = 1; i <= 24; ++i) {
        undated.push_back(Json{{"id", "v" + std::to_string(i)}, {"head", "第" + std::to_string(i) + "次协商未果双方各执一词"},
                               {"time", {{"certainty", "relative"}}}});
    }
    struct Case {
        Json map;
        std::string form, page_size;
    };
    // The form named by the chart and the orientation of the printed page must agree: 横向 with
    // landscape A4, 纵向 with portrait A4.
    const Case cases[] = {
        {Json{{"title_text", "付款经过"}, {"events", dated}}, "横向", "841.89 x 595.276 pts (A4)"},
        {Json{{"title_text", "协商经过"}, {"events", undated}}, "纵向", "595.276 x 841.89 pts (A4)"},
    };
    qm::testing::TempDir dir;
    for (const Case& c : cases) {
        const auto answer = charts::render_master_timeline(c.map, "点阵风", timeline_chart::timeline_render_steps());
        ASSERT_TRUE(answer) << answer.error();
        ASSERT_EQ((*answer)["form"], c.form) << answer->dump();
        // An answer with "pages" would be a chart split over several pages; this test is about
        // charts that stay whole.
        ASSERT_FALSE(answer->contains("pages")) << c.form;
        // Both row lists are empty, so no index page is added and the page count of 1 speaks for
        // the chart alone.
        auto pdf = render_master_timeline_pdf(export_pdf::shared_typst_engine(), "时间轴", (*answer)["svg"], {}, {});
        ASSERT_TRUE(pdf) << c.form << ": " << pdf.error();
        // Both cases write to the same name; the second replaces the first after it has been
        // checked.
        ASSERT_TRUE(core::atomic_replace_file(dir / "t.pdf", *pdf));
        EXPECT_EQ(pdf_info(dir / "t.pdf", "Pages"), "1") << c.form;
        EXPECT_EQ(pdf_info(dir / "t.pdf", "Page size"), c.page_size) << c.form;
    }
}

TEST_F(MasterTimelineExport, TheWordFileHoldsThePictureAndTheIndex) {
    const std::string c = timeline_case();
    const std::filesystem::path target = dir_.path() / "导出" / "图  表.docx";
    std::filesystem::create_directories(target.parent_path());
    // The two blanks in the chosen name are reduced to one, and the answer has to name the file as
    // written.
    const std::filesystem::path expected = dir_.path() / "导出" / "图 表.docx";
    ASSERT_EQ(ok("export_master_timeline_docx_v5", docx_args(c, "mt", kPngBase64, target.string())), expected.string());
    const std::string bytes = file(expected);
    auto read = extraction::extract_docx_package_bytes(bytes);
    ASSERT_TRUE(read) << read.error();
    // Exactly one image part: the picture is stored once and nothing else is embedded.
    EXPECT_EQ(read->image_parts, (std::vector<std::string>{"word/media/image1.png"}));
    // Searched in the text as extracted, with its blanks. That is why the source here reads
    // "答辩状.pdf · 句4", while the PDF test, which strips blanks, looks for it without them.
    for (const char* want : {"买卖合同时间轴・溯源索引", "签订2024年合同", "起诉状.pdf", "第2页", "「定位」为材料规范化后的句号",
                             "未能确定时间的事项", "某日口头催告／【来源】答辩状.pdf · 句4", "未上图的原文", "付定金5万元"}) {
        EXPECT_NE(read->full_text.find(want), std::string::npos) << want << "\n" << read->full_text;
    }

    // The checks above need no outside program and have already run. Only the second opinion from
    // LibreOffice is skipped when it cannot be started.
    if (run_text("soffice", {"--version"}).starts_with("<failed"))
        GTEST_SKIP() << "LibreOffice is not installed";
    // A profile of its own inside the test folder keeps this run apart from a LibreOffice the user
    // may have open and from that user's settings.
    const std::string converted =
        run_text("soffice", {"-env:UserInstallation=file://" + (dir_.path() / "profile").string(), "--headless",
                             "--convert-to", "txt:Text (encoded):UTF8", "--outdir", dir_.path().string(),
                             expected.string()});
    // LibreOffice names its output after the input, so 图 表.docx becomes 图 表.txt in the output
    // folder. If the conversion failed the text is empty, and the checks below print what the
    // program said.
    std::ifstream in(dir_.path() / "图 表.txt", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* want : {"买卖合同时间轴・溯源索引", "签订2024年合同", "起诉状.pdf", "未能确定时间的事项", "付定金5万元"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << converted << text;
    }
}

TEST_F(MasterTimelineExport, TheFileNameIsCleaned) {
    const std::string c = timeline_case();
    const std::filesystem::path dir = dir_.path() / "names";
    // Made in advance for the last name in the table, since a path in a missing folder would be
    // refused.
    std::filesystem::create_directories(dir / "多层" / "新目录");
    struct Name {
        std::string chosen, written;
    };
    // CON and LPT1 are reserved device names on Windows and give way to the fallback name 案情图表; a
    // colon becomes an underscore, and the extension is lowered. The slashes in the last name are
    // part of the path and stay.
    const std::vector<Name> names = {
        {"CON.docx", "案情图表.docx"},
        {"a:b.docx", "a_b.docx"},
        {"案情.DOCX", "案情.docx"},
        {"LPT1.docx", "案情图表.docx"},
        {"多层/新目录/图.docx", "多层/新目录/图.docx"},
    };
    for (const Name& n : names) {
        // CON.docx and LPT1.docx both end up as 案情图表.docx. Without the removal the second would
        // meet the file of the first and be refused, because a changed name may not replace an
        // existing file.
        std::filesystem::remove(dir / n.written);  // each name writes a new file
        EXPECT_EQ(ok("export_master_timeline_docx_v5", docx_args(c, "mt", kPngBase64, (dir / n.chosen).string())),
                  (dir / n.written).string())
            << n.chosen;
        // A docx is a zip archive, which begins with "PK".
        EXPECT_EQ(file(dir / n.written).substr(0, 2), "PK") << n.chosen;
    }
    // A cleaned name never replaces another existing file: the dialog
    // confirmed only the name it answered.
    EXPECT_EQ(refusal("export_master_timeline_docx_v5", docx_args(c, "mt", kPngBase64, (dir / "案情.DOCX").string())),
              "「" + (dir / "案情.docx").string() + "」不是在保存对话框里选定的位置，未写入");
    // An existing file is replaced.
    ASSERT_TRUE(core::atomic_replace_file(dir / "旧.pdf", "old"));
    EXPECT_EQ(ok("export_master_timeline_pdf_v5", pdf_args(c, "mt", kSvg, (dir / "旧.pdf").string())),
              (dir / "旧.pdf").string());
    EXPECT_EQ(file(dir / "旧.pdf").substr(0, 5), "%PDF-");
    // /proc/self exists, so the grant holds, but no file can be created in it. The failure
    // therefore comes from the write and not from the check of the grant.
    EXPECT_TRUE(refusal("export_master_timeline_pdf_v5", pdf_args(c, "mt", kSvg, "/proc/self/a.pdf"))
                    .starts_with("visual_export_write_failed: "));
}

TEST_F(MasterTimelineExport, OnlyWhereTheSaveDialogAnsweredIsWritten) {
    const std::string c = timeline_case();
    const std::filesystem::path notes = dir_.path() / "notes.txt";
    ASSERT_TRUE(core::atomic_replace_file(notes, "案情笔记"));
    ASSERT_TRUE(core::atomic_replace_file(dir_.path() / "plain", "x"));
    const auto refused = [](const std::string& p) { return "「" + p + "」不是在保存对话框里选定的位置，未写入"; };
    // Runs a command without a grant. The argument helpers grant the path as they build, so the
    // grant is used up here before the command is called.
    const auto ungranted = [&](const std::string& command, const std::string& path) {
        Json args = command == "export_master_timeline_pdf_v5" ? pdf_args(c, "mt", kSvg, path)
                                                              : docx_args(c, "mt", kPngBase64, path);
        commands::path_grants().consume_write(path);
        return refusal(command, args);
    };
    // An existing file, a new file, a file in a missing folder, relative paths with and without a
    // folder, an empty path, and a path beneath "plain", which is a file and not a folder. All
    // must give the same refusal, naming the path as it was given.
    const std::vector<std::string> paths = {notes.string(), (dir_.path() / "图.pdf").string(),
                                            (dir_.path() / "新目录" / "图.docx").string(), "图.pdf", "",
                                            "exports/图.docx", (dir_.path() / "plain" / "a.docx").string()};
    for (const char* command : {"export_master_timeline_pdf_v5", "export_master_timeline_docx_v5"})
        for (const std::string& p : paths) EXPECT_EQ(ungranted(command, p), refused(p)) << command << " " << p;
    // A refusal must leave no trace: the notes keep their text, and neither files nor folders have
    // appeared, including in the working directory that the relative paths would start from.
    EXPECT_EQ(file(notes), "案情笔记");
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "图.pdf"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "新目录"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "exports"));
    // A folder the dialog cannot answer is never made: a grant there is void.
    EXPECT_EQ(refusal("export_master_timeline_docx_v5",
                      docx_args(c, "mt", kPngBase64, (dir_.path() / "新目录" / "图.docx").string())),
              refused((dir_.path() / "新目录" / "图.docx").string()));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "新目录"));
    // A granted path is written once; the grant is then used up.
    const std::filesystem::path chosen = dir_.path() / "图.pdf";
    EXPECT_EQ(ok("export_master_timeline_pdf_v5", pdf_args(c, "mt", kSvg, chosen.string())), chosen.string());
    EXPECT_EQ(file(chosen).substr(0, 5), "%PDF-");
    // Different content is put in place first, so that a second export over it would show.
    ASSERT_TRUE(core::atomic_replace_file(chosen, "kept"));
    EXPECT_EQ(ungranted("export_master_timeline_pdf_v5", chosen.string()), refused(chosen.string()));
    EXPECT_EQ(file(chosen), "kept");
}

TEST_F(MasterTimelineExport, AFailedWriteLeavesTheOldFile) {
    const std::string c = timeline_case();
    // A folder an ordinary user can reach but not write.
    std::string made = "/tmp/qm-mtl-locked-XXXXXX";
    // mkdtemp fills in the X's in the string itself, so `made` holds the real path afterwards. It
    // creates the folder for its owner alone, and the mode is opened up below so that the child
    // can get through to "locked" after changing user.
    ASSERT_NE(::mkdtemp(made.data()), nullptr);
    const std::filesystem::path base = made;
    ::chmod(base.c_str(), 0755);
    const std::filesystem::path dir = base / "locked";
    std::filesystem::create_directories(dir);
    const std::filesystem::path target = dir / "案情图表.docx";
    // Written before the folder loses its write permission. Replacing a file by rename needs that
    // permission on the folder, whatever the mode of the file itself.
    ASSERT_TRUE(core::atomic_replace_file(target, "old document", 0644));
    ::chmod(dir.c_str(), 0555);
    if (::geteuid() != 0) {
        EXPECT_TRUE(refusal("export_master_timeline_docx_v5", docx_args(c, "mt", kPngBase64, target.string()))
                        .starts_with("visual_export_write_failed: "));
    } else {
        // As root the folder's mode does not bind: the export runs as nobody.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv(kChildDbEnv, db_path_.c_str(), 1);
            ::setenv(kChildArgsEnv, ("nobody," + scope.data_space_id + "," + c + ",mt," + target.string()).c_str(), 1);
            ::execl("/proc/self/exe", "mtl-export-nobody", "--gtest_filter=MasterTimelineExportChild.*",
                    static_cast<char*>(nullptr));
            std::_Exit(6);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Code 0 means that the child saw the export fail with visual_export_write_failed; the
        // other codes are set out in the child test.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    // Checked for both branches: the failed export has neither emptied nor removed the document.
    EXPECT_EQ(file(target), "old document");
    ::chmod(dir.c_str(), 0755);
    // Runs after the folder is writable again, since its contents could not be removed otherwise.
    // The error code keeps a failed clean-up from throwing.
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
}

TEST_F(MasterTimelineExport, AnExportKilledBeforeItsRenameLeavesTheOldFile) {
    const std::string c = timeline_case();
    const std::filesystem::path target = dir_.path() / "案情图表.docx";
    // Known content in place first, so that a partial or early replacement would be seen.
    ASSERT_TRUE(core::atomic_replace_file(target, "old document"));
    // Uses a process of its own because the hook kills whatever runs the export, and that must not
    // be the test itself.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(kChildDbEnv, db_path_.c_str(), 1);
        ::setenv(kChildArgsEnv, ("kill," + scope.data_space_id + "," + c + ",mt," + target.string()).c_str(), 1);
        ::execl("/proc/self/exe", "mtl-export-kill", "--gtest_filter=MasterTimelineExportChild.*",
                static_cast<char*>(nullptr));
        std::_Exit(6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An ASSERT, because the checks below mean something only if the writer really died in the
    // hook. A normal exit with 4 would mean that the export ended without reaching it.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // The new document was complete in its temporary file, yet the target still has the old
    // content, so it is touched by the final replacement alone.
    EXPECT_EQ(file(target), "old document");

    // The next export replaces it whole and clears what the dead writer left.
    reopen();
    EXPECT_EQ(ok("export_master_timeline_docx_v5", docx_args(c, "mt", kPngBase64, target.string())), target.string());
    EXPECT_EQ(file(target).substr(0, 2), "PK");
    // Goes through the whole folder, since the file left by the killed process has a name that the
    // test does not know.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        EXPECT_FALSE(core::is_atomic_write_temp_name(entry.path().filename().string())) << entry.path();
    }
}

}  // namespace
}  // namespace qm::master_timeline_export
