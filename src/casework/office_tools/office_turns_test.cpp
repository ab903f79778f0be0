// The office writers called by the model in real turns: our runtime process
// against the fake model, the arms offered as the program offers them. The
// model's next request carries each tool's answer, and the file is in the
// session's folder.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "casework/independent_pi/host_dispatch.h"
#include "casework/independent_pi/turn_fixture.h"
#include "casework/office_tools/antu_diagram.h"
#include "casework/office_tools/docx_revise.h"
#include "casework/office_tools/docx_write.h"
#include "casework/office_tools/export_document.h"
#include "casework/office_tools/legal_period.h"
#include "casework/office_tools/print_html_pdf.h"
#include "casework/office_tools/template_tools.h"
#include "casework/office_tools/tool_definitions.h"
#include "casework/office_tools/xlsx_write.h"
#include "documents/word_review/word_review_test_support.h"

namespace qm::office_tools {
namespace {

namespace fs = std::filesystem;
using qm::testing::FakeAnswer;

// Fixture for turns in which a scripted model calls the office tools through the real dispatch.
// The arms capture the fixture itself, so `antu` and `print` are read at the moment of a call and
// a test may still alter them after SetUp.
class OfficeTurnTest : public independent_pi::testing::TurnFixture {
protected:
    void SetUp() override {
        TurnFixture::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone. Without this check
        // the lines below would go on with a half-built fixture and a `base` that may not be set.
        if (HasFatalFailure()) return;
        antu.resource_dir = base / "res";
        fs::create_directories(base / "res" / "antu");
        // The diagram arm is pointed at a resource folder of its own under `base`. This copy
        // throws if the source page is missing, which fails the test before any turn starts.
        fs::copy_file(QM_ANTU_VIEWER_SOURCE, base / "res" / "antu" / "viewer.html");
        auto arms = std::make_shared<independent_pi::IndependentToolArms>();
        // ASSERT_TRUE leaves just this lambda, so after a failed add the remaining arms are still
        // registered and the failure names the tool concerned.
        const auto add = [&](std::string_view name, independent_pi::IndependentToolArm arm) {
            ASSERT_TRUE(arms->add(name, std::move(arm), office_tool_definition(name))) << name;
        };
        using independent_pi::IndependentToolContext;
        add("docx_write", [](const core::Json& a, const IndependentToolContext& c) { return docx_write(a, c); });
        add("xlsx_write", [](const core::Json& a, const IndependentToolContext& c) { return xlsx_write(a, c); });
        add("fill_word_template", run_fill_word_template);
        add("export_document", [](const core::Json& a, const IndependentToolContext& c) { return export_document(a, c); });
        add("docx_revise", docx_revise_arm);
        add("render_antu_diagram",
            [this](const core::Json& a, const IndependentToolContext& c) { return render_antu_diagram(a, c, antu); });
        add("print_html_pdf", [this](const core::Json& a, const IndependentToolContext& c) {
            return print_html_pdf(a, c, print);
        });
        add("legal_period_deadline", [](const core::Json& a, const IndependentToolContext&) { return legal_period_deadline(a); });
        // The tools are handed to the dispatch once the arm table is complete. The print flag set
        // below still takes effect, because the arm reads `print` when it is called.
        state.manage(independent_pi::make_independent_host_tools(arms, &state));
        // Chromium refuses to start as root without this; the program itself never passes it.
        if (::geteuid() == 0) print.extra_args = {"--no-sandbox"};
    }
    // One turn of a new session in `folder` (below the working folder) in
    // which the model makes the given calls one after another; answers the
    // text each call's answer reached the model with.
    std::vector<std::string> turn(const fs::path& folder, const std::vector<std::pair<std::string, core::Json>>& calls) {
        fs::create_directories(folder);
        // The fake model keeps the requests of the whole test, so the count taken here separates
        // this turn's requests from those of earlier turns.
        const std::size_t before = model.requests().size();
        // The script holds one model answer per call and then a plain text that ends the turn. Two
        // calls therefore lead to three requests: the opening one and one after each tool answer.
        for (std::size_t i = 0; i < calls.size(); ++i)
            model.script(FakeAnswer::call("call-" + std::to_string(i + 1), calls[i].first, calls[i].second.dump()));
        model.script(FakeAnswer::say({"好了。"}));
        const std::string session = insert_session(folder);
        EXPECT_FALSE(send(session, "请办一下").starts_with("refused:"));
        // The request list is read after the turn has reported its end and the session is idle;
        // read earlier, it could lack the last tool answers.
        EXPECT_TRUE(wait_event(session, "done"));
        EXPECT_TRUE(wait_idle(session));
        const auto requests = model.requests();
        std::vector<std::string> seen;
        // The request at index `before` opens the turn and holds no tool answer yet, so collecting
        // starts one later and seen[0] is the request that follows the first call. The body is
        // dumped as JSON, where quotes, backslashes and line breaks are escaped, so a text
        // searched for here should contain none of them.
        for (std::size_t i = before + 1; i < requests.size(); ++i) seen.push_back(requests[i].body.dump());
        return seen;
    }
    // Creates missing parent folders and replaces an existing file. The stream is a temporary that
    // closes at the end of its statement, so the bytes are in the file before the path is
    // returned.
    fs::path put(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    AntuDiagramOptions antu;
    PrintOptions print;
};

TEST_F(OfficeTurnTest, EachWriterAnswersTheModelInATurnAndLeavesItsFile) {
    const fs::path work = fs::canonical(base / "work");
    const std::string paragraphs = "<w:p><w:r><w:t>民事起诉状</w:t></w:r></w:p><w:p><w:r><w:t>原告：（待填）</w:t></w:r></w:p><w:sectPr/>";
    // One row of the table below: a session of its own, in a folder named after the label. A null
    // `prepare` means the tool needs no input file.
    struct Case {
        std::string label;  // the tool, and the session's folder
        std::function<void(const fs::path&)> prepare;
        std::vector<std::pair<std::string, core::Json>> calls;
        std::vector<std::string> answers;  // a part of each call's answer, in order
        std::vector<std::string> files;    // below the session folder afterwards
    };
    core::Json fact = {{"type", "fact"}, {"events", core::Json::array()}};
    // The event text carries a closing script tag on purpose; the check at the end of the test
    // looks for its escaped form in the page.
    fact["events"].push_back({{"date", "2024-03-01"}, {"text", "备注</script>"}});
    // The folder passed here has to equal the row's label, since the session is opened in `work /
    // label` and the tools get absolute paths.
    const auto in = [&](const std::string& folder, const std::string& name) { return (work / folder / name).string(); };
    // Some expected values are worked out from the input. The sheet has its title in row 1 and
    // headings in row 2, so 1.5 stands in B3 and B3*2 gives 3. Writing out.docx twice gives the
    // second file the number 2. The second template call expects 被告 where paragraph 1 says 原告, so
    // it is refused as a whole. One day from 2025-09-30 falls on 1 October, inside the public
    // holiday that runs to 8 October, so the deadline moves to the 9th.
    const std::vector<Case> cases = {
        {"docx_write",
         nullptr,
         {{"docx_write", {{"path", in("docx_write", "out.docx")}, {"title", "关于某某事项的律师函"}, {"markdown", "正文"}}},
          {"docx_write", {{"path", in("docx_write", "out.docx")}, {"title", "关于某某事项的律师函"}, {"markdown", "正文"}}},
          {"docx_write", {{"path", in("docx_write", "b.docx")}, {"family", "court"}, {"document_type", "contract"}, {"markdown", "x"}}}},
         {"已生成「out.docx」", "文种「律师函」（lawyer_letter），Host 确定排版", "已生成「out（2）.docx」",
          "family 与 document_type 不能同时使用"},
         {"out.docx", "out（2）.docx"}},
        {"xlsx_write",
         nullptr,
         {{"xlsx_write",
           {{"path", in("xlsx_write", "台账.xlsx")},
            {"sheets", {{{"name", "利息"}, {"title", "利息计算表"}, {"columns", {"项目", "本金", "倍数", "结果"}}, {"rows", {{"甲", 1.5, 2, {{"formula", "B3*2"}}}}}}}}}},
          {"xlsx_write", {{"path", in("xlsx_write", "坏.xlsx")}, {"sheets", {{{"name", "一"}, {"columns", {"a"}}, {"rows", {{{{"formula", "Sheet1!A1"}}}}}}}}}}},
         {"「利息」D3 = B3*2 → 3", "公式只能引用本工作表的单元格，不支持跨表引用（如 Sheet1!A1）"},
         {"台账.xlsx"}},
        {"fill_word_template",
         [&](const fs::path& folder) { put(folder / "模板.docx", word_review::testing::docx(paragraphs)); },
         {{"fill_word_template",
           {{"template", in("fill_word_template", "模板.docx")},
            {"path", in("fill_word_template", "起诉状.docx")},
            {"body", {{{"from", 0}}, {{"from", 1}, {"expect", "原告"}, {"text", "原告：王五公司"}}}}}},
          {"fill_word_template",
           {{"template", in("fill_word_template", "模板.docx")}, {"path", in("fill_word_template", "错.docx")}, {"body", {{{"from", 1}, {"expect", "被告"}}}}}}},
         {"已按模板生成「起诉状.docx」（相对会话目录）", "与 expect 不符；已整单拒绝，没有写文件。"},
         {"模板.docx", "起诉状.docx"}},
        {"export_document",
         nullptr,
         {{"export_document", {{"path", in("export_document", "页.html")}, {"markdown", "## 一、事实\n\n正文。"}}},
          {"export_document", {{"path", in("export_document", "合同.pdf")}, {"markdown", "正文"}, {"template", "design:t6"}}}},
         {"已生成「页.html」（相对会话目录），排版：软件内置默认排版。", "合同版式目前只出 Word"},
         {"页.html"}},
        {"docx_revise",
         [&](const fs::path& folder) {
             // The draft is valid, so the refusal comes from the empty `edits` list, and the file
             // check afterwards shows that the draft is still in place.
             put(folder / "草稿.docx", word_review::testing::docx("<w:p><w:r><w:t>甲方：张三</w:t></w:r></w:p><w:sectPr/>"));
         },
         {{"docx_revise", {{"path", in("docx_revise", "草稿.docx")}, {"edits", core::Json::array()}}}},
         {"edits 需要 1 到 50 条"},
         {"草稿.docx"}},
        {"render_antu_diagram",
         nullptr,
         {{"render_antu_diagram", {{"file_name", "经过"}, {"spec", fact}}}},
         {"产出/案情图/经过.html"},
         {"产出/案情图/经过.html", "产出/案情图/经过.json"}},
        {"legal_period_deadline",
         nullptr,
         {{"legal_period_deadline", {{"start_date", "2025-09-30"}, {"unit", "day"}, {"length", 1}}}},
         {"2025-10-09"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path folder = work / c.label;
        fs::create_directories(folder);
        if (c.prepare) c.prepare(folder);
        const auto seen = turn(folder, c.calls);
        // Part i is looked for from request i onwards, capped at the last one. docx_write has
        // three requests and four parts, so the fourth part starts at index 2. With no requests at
        // all, `size() - 1` wraps to a huge number, the search loop does not run and the part is
        // reported as not found.
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            // Answers after the first one of a call follow it in the same request.
            const std::size_t request = std::min(i, seen.size() - 1);
            bool found = false;
            // Later requests count as well, because they still carry the earlier answers:
            // out（2）.docx is answered by the second call but is searched for from the third
            // request on.
            for (std::size_t r = request; r < seen.size() && !found; ++r) found = seen[r].find(c.answers[i]) != std::string::npos;
            EXPECT_TRUE(found) << c.answers[i] << "\n" << (seen.empty() ? "" : seen.back().substr(0, 4000));
        }
        for (const auto& file : c.files) EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
    }
    // The diagram's page holds the data with "</script>" made harmless.
    std::ifstream page(work / "render_antu_diagram" / "产出" / "案情图" / "经过.html", std::ios::binary);
    const std::string html{std::istreambuf_iterator<char>(page), {}};
    // The C++ literal stands for a backslash followed by u003c. In that form a JSON reader still
    // gets "<", while the HTML parser sees no closing tag that would end the script element early.
    EXPECT_NE(html.find("备注\\u003c/script>"), std::string::npos);
}

// A trial print in a turn: the model hears the page count, nothing is kept.
TEST_F(OfficeTurnTest, ATrialPrintInATurnGivesItsPages) {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no Chromium on this machine";
    const fs::path folder = fs::canonical(base / "work") / "打印";
    std::string pages;
    // Every block asks for a page break after itself, so three blocks are expected to give three
    // pages; the break after the last one must not count as a fourth.
    for (int i = 1; i <= 3; ++i) pages += "<div style=\"page-break-after:always\">第" + std::to_string(i) + "页</div>";
    put(folder / "函.html", "<!doctype html><meta charset=\"utf-8\"><body>" + pages + "</body>");
    // The call names just the HTML page and no output path, which makes it a trial print.
    const auto seen = turn(folder, {{"print_html_pdf", {{"html_path", (folder / "函.html").string()}}}});
    // Stops the test here when the turn gave no request, since the next line reads seen[0].
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen[0].find("试印完成，共 3 页（未保存到文件夹）。"), std::string::npos) << seen[0].substr(0, 4000);
    EXPECT_FALSE(fs::exists(folder / "函.pdf"));
}

}  // namespace
}  // namespace qm::office_tools
