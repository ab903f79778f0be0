// The built-in report template and a project's report outline over it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <thread>

#include "foundation/commands/command_table.h"
#include "desks/diligence_agent/access.h"
#include "desks/diligence_agent/project_test_fixture.h"
#include "desks/diligence_agent/report.h"
#include "desks/diligence_agent/report_assembly.h"
#include "desks/diligence_agent/tools.h"
#include "foundation/db/db_test_support.h"

namespace qm::diligence_agent {
namespace {

using core::Json;

// Checks the built-in report template, the Markdown rendered from it, a project's outline and the
// assembly that saves the report as a workbench document. The plain tests work on values in
// memory, while those on ReportOutlineTest run against a project database and seed its rows with
// SQL. One of these starts this same binary again with the two variables below set, so that a
// static initializer assembles a report and kills the process midway. The parent test then checks
// what was left in the shared database file.
constexpr const char* kKillDbEnv = "QM_REPORT_KILL_DB";
// The space id fills the first 36 characters, one separator follows, and the project id starts at
// offset 37. Writer and reader of the variable must agree on these offsets.
constexpr const char* kKillArgsEnv = "QM_REPORT_KILL_ARGS";  // space,project

// In the child: one assembly on the named database by a process that does
// not survive past the commit of its document.
[[maybe_unused]] const bool report_kill_child_ran = [] {
    const char* db_path = std::getenv(kKillDbEnv);
    // A normal test run has no such variable, so the initializer returns here and main goes on as
    // usual.
    if (!db_path) return false;
    auto database = db::testing::open_test_pool(db_path);
    if (!database) std::_Exit(3);
    const char* kill_args = std::getenv(kKillArgsEnv);
    // 38 is the least length that holds a 36-character space id, the separator and one character
    // of a project id. Exit code 3 marks a child that could not be set up.
    if (!kill_args || std::string_view(kill_args).size() < 38) std::_Exit(3);
    const std::string args = kill_args;
    const std::string space = args.substr(0, 36), project = args.substr(37);
    ReportAssemblyHooks hooks;
    // SIGKILL cannot be caught, so no destructor or rollback code runs and the database keeps just
    // what was committed by then.
    hooks.after_document_commit = [] { ::raise(SIGKILL); };
    auto assembled = assemble_diligence_report(*database, nullptr, space, project, hooks);
    // Reaching this line means the hook did not kill the process. Codes 4 and 5 tell the parent
    // whether the assembly succeeded or failed, and _Exit keeps main and its tests from running in
    // the child.
    std::_Exit(assembled ? 4 : 5);
}();

// Loads the template on first use and hands out the same object afterwards, so pointers from
// find_report_node into it stay good across tests. A failed load is recorded in the test that
// called first, and later callers get an empty template.
const ReportTemplate& tpl() {
    static const ReportTemplate t = [] {
        auto loaded = builtin_report_template();
        EXPECT_TRUE(loaded);
        return loaded.value_or(ReportTemplate{});
    }();
    return t;
}

// Counts each node plus its whole subtree, so a node with two leaf children gives 3.
size_t count_nodes(const std::vector<ReportNode>& nodes) {
    size_t n = 0;
    for (const auto& node : nodes) n += 1 + count_nodes(node.children);
    return n;
}

TEST(ReportTemplate, TheBuiltInTreeHasItsNodesKeysAndHeadings) {
    EXPECT_EQ(tpl().template_key, "equity_investment_dd_report");
    EXPECT_EQ(tpl().template_version, 1);
    EXPECT_EQ(tpl().title, "股权投资类法律尽职调查报告（修订版）· 附核查逻辑");
    EXPECT_FALSE(tpl().legal_basis_verified);
    // Of the 110 nodes 84 can hold a draft and 26 cannot. The outline and assembly tests below
    // rest on the 84, the catalog tests on the 110.
    EXPECT_EQ(count_nodes(tpl().parts), 110u);
    const auto writable = writable_report_nodes(tpl());
    ASSERT_EQ(writable.size(), 84u);
    // The list runs in document order with a parent before its children. It ends at base_date
    // although legal_effect is a later part, because that part is not writable.
    EXPECT_EQ(writable.front()->key, "preamble");
    EXPECT_EQ(writable[1]->key, "preamble.definitions");
    EXPECT_EQ(writable.back()->key, "base_date");
    size_t full = 0;
    // Counts the nodes with exactly one line of each kind of guidance. Nodes with more lines fall
    // out, such as business.s02 with three basis lines or key_issues with three writing lines.
    for (const auto* n : writable)
        if (n->guidance.basis.size() == 1 && n->guidance.review.size() == 1 && n->guidance.writing.size() == 1) ++full;
    EXPECT_EQ(full, 73u);
    // The rows mix writable nodes with pure headings. A heading is the number and the title joined
    // without a space, and a node without a number, such as preamble.definitions, shows its title
    // alone.
    struct Row {
        std::string key;
        bool writable;
        std::string heading;
    } rows[] = {
        {"preamble.definitions", true, "释义"},
        {"key_issues", true, "第二部分主要法律问题"},
        {"base_date", true, "第四部分本报告的基准日"},
        {"body", false, "第三部分正文"},
        {"legal_effect", false, "第五部分特别事项说明和本报告的法律效力"},
        {"incorporation", false, "一、公司的设立与存续"},
        {"incorporation.s01", true, "（一）公司的基本情况"},
        {"incorporation.s01.i02.n01", true, "（1）股东【名称】"},
        {"assets.s02.i01", false, "1、商标"},
        {"business.s02", true, "（二）主要客户和供应商"},
    };
    for (const auto& row : rows) {
        const ReportNode* node = find_report_node(tpl(), row.key);
        // A fatal check, because the next lines dereference the node.
        ASSERT_TRUE(node) << row.key;
        EXPECT_EQ(report_node_is_writable(*node), row.writable) << row.key;
        EXPECT_EQ(report_node_heading(*node), row.heading) << row.key;
    }
    EXPECT_EQ(find_report_node(tpl(), "business.s02")->guidance.basis.size(), 3u);
    EXPECT_EQ(find_report_node(tpl(), "key_issues")->guidance.writing.size(), 3u);
    // Matches the nine glossary rows below. This check does not stop the test, so the loop over
    // the rows carries its own bound.
    EXPECT_EQ(find_report_node(tpl(), "preamble.definitions")->tables.front().size(), 9u);
    // The glossary: term, "指", meaning, one row each and no row of column names.
    const std::pair<std::string, std::string> glossary[] = {
        {"本所", "××律师事务所"},
        {"公司、被调查企业", "××公司"},
        {"委托人", "××公司（委托本所进行法律尽职调查的当事人）"},
        {"子公司", "××公司（如有）"},
        {"控股股东", "××（持有公司控股股东地位的主体，如有）"},
        {"实际控制人", "××（如可认定）"},
        {"《审计报告》", "××会计师事务所于×年×月×日出具的编号为×的关于公司的审计报告（如有）"},
        {"本报告", "本法律尽职调查报告"},
        {"基准日", "×年×月×日"},
    };
    const auto& terms = find_report_node(tpl(), "preamble.definitions")->tables.front();
    // Stops at the shorter of the two lists, so a template with missing rows gives failed checks
    // instead of a read past the end.
    for (size_t i = 0; i < std::size(glossary) && i < terms.size(); ++i)
        EXPECT_EQ(terms[i], (std::vector<std::string>{glossary[i].first, "指", glossary[i].second})) << i;
    EXPECT_EQ(find_report_node(tpl(), "legal_effect")->boilerplate.size(), 10u);
}

// The text between a node's heading line and the next heading.
std::string after_heading(const std::string& text, const std::string& heading_line) {
    // The newline in front ties the match to the start of a line, so "## X" is not found inside
    // "### X". The two behind it make sure the heading text is complete.
    const auto at = text.find("\n" + heading_line + "\n\n");
    if (at == std::string::npos) return "<no heading>";
    // The 3 covers the newline before the heading line and the two after it.
    const auto from = at + heading_line.size() + 3;
    const auto next = text.find("\n#", from);
    // The newline just before the next heading is kept, so a body followed by a heading still ends
    // in its full "\n\n". The last section runs to the end of the text.
    return text.substr(from, next == std::string::npos ? std::string::npos : next + 1 - from);
}

TEST(ReportText, WithoutDraftsEveryWritableNodeCarriesTheMarker) {
    // Both maps are empty, so neither a fact nor an evaluation can be found for any node.
    const std::string text = render_report_markdown(tpl(), "甲公司", "2026-08-13T02:05:00Z", {}, {});
    // The time is compared through format_assembled_at, as the printed text depends on the local
    // time zone of the machine.
    EXPECT_TRUE(text.starts_with("# 甲公司 · 法律尽职调查报告（汇编稿）\n\n> 汇编时间：" +
                                 format_assembled_at("2026-08-13T02:05:00Z") + "；依据内置模板《" + tpl().title +
                                 "》（版本 1）。\n> 本稿由各节事实稿"));
    EXPECT_NE(text.find("\n\n> 法律依据核验：模板引用的《操作指引》条文号尚未逐条核验（"), std::string::npos);
    const ReportNode& definitions = *find_report_node(tpl(), "preamble.definitions");
    struct Case {
        std::string heading_line, body;
    };
    // The number of marks follows the depth in the tree: a part has two, a chapter three, and the
    // shareholder item, four levels below its part, has six. The marker comes before the
    // boilerplate, and the table follows that.
    const std::vector<Case> cases = {
        {"## 第一部分前言", "> 本节底稿尚未撰写。\n\n"},
        {"### 释义", "> 本节底稿尚未撰写。\n\n" + definitions.boilerplate.front() + "\n\n| " +
                         escape_table_cell(definitions.tables[0][0][0]) + " |"},
        {"## 第三部分正文", ""},
        {"### 一、公司的设立与存续", ""},
        {"#### （一）公司的基本情况", "> 本节底稿尚未撰写。\n\n"},
        {"###### （1）股东【名称】", "> 本节底稿尚未撰写。\n\n"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(after_heading(text, c.heading_line).starts_with(c.body))
            << c.heading_line << ": " << after_heading(text, c.heading_line).substr(0, 200);
    // The closing part is its heading and its ten boilerplate paragraphs.
    const ReportNode* effect = find_report_node(tpl(), "legal_effect");
    ASSERT_TRUE(effect);
    std::string boilerplate;
    for (const auto& line : effect->boilerplate) boilerplate += line + "\n\n";
    // Cuts the section to the expected length first, so a difference shows up in the boilerplate
    // itself and not in what follows it.
    EXPECT_EQ(after_heading(text, "## 第五部分特别事项说明和本报告的法律效力").substr(0, boilerplate.size()),
              boilerplate);
    // With no drafts the first writable node in document order leads the list.
    EXPECT_EQ(missing_fact_headings(tpl(), {}).front(), "第一部分前言");
}

TEST(ReportText, DraftsEvaluationsAndTablesOfASmallTemplate) {
    // A hand-made template small enough to compare the whole output, with one node for each edge
    // case of drafts, tables and blank text.
    ReportTemplate small;
    small.title = "小模板";
    small.template_version = 3;
    small.legal_basis_verified = true;
    // The blank second line is dropped. The third keeps its leading space, since cover lines are
    // tested for blankness but not trimmed on output.
    small.cover = {"致：某投资人", "  ", " 日期："};
    ReportNode item{"deep", "item", "（1）", "深处", {{}, {"看"}, {}}, {}, {}, {}};
    // The first row sets a width of two. The second row loses its third cell and has its pipe and
    // newline escaped, and the third row is padded with an empty cell.
    ReportNode leaf{"leaf", "section", "（一）", "一节", {}, {}, {{{"名称", "值"}, {"a|b", "x\ny", "多余"}, {"短"}}}, {}};
    // Its table has no header cells to set a width, so nothing is rendered for it.
    ReportNode lost{"lost", "section", "", "丢失", {}, {}, {{{}}}, {}};
    ReportNode blank{"blank", "section", "", "空白", {}, {}, {}, {}};
    ReportNode chapter{"ch", "chapter", "一、", "章", {}, {" 固定语 ", " "}, {}, {leaf, lost, blank}};
    // Six levels down an item's evaluation heading stays at six marks.
    ReportNode* at = &chapter.children[0];
    // Builds the chain leaf, deep0, deep1, deep2. The pointer stays good because each push goes
    // into the children of the newest node and not into the vector that holds it. With the chapter
    // at depth 2, deep2 lands at 6 and its evaluation heading would be at 7.
    for (int i = 0; i < 3; ++i) {
        at->children.push_back(item);
        at = &at->children.back();
        at->key += std::to_string(i);
    }
    // Copies the chapter, so the chain must be complete before this line.
    small.parts = {chapter};
    // Builds one index entry, keyed by node key and kind, whose row points to a document id.
    const auto row = [](std::string key, std::string kind, std::string doc) {
        return std::pair{std::pair{key, kind}, SectionDraftRow{key, kind, doc, 1, "t", "u", std::nullopt, std::nullopt}};
    };
    // Both drafts of "lost" name a document that has no entry in the bodies, while the fact of
    // "blank" has a body made of whitespace.
    const SectionDraftIndex drafts = {row("leaf", "fact", "d1"),       row("leaf", "evaluation", "d2"),
                                      row("lost", "fact", "gone"),     row("lost", "evaluation", "gone"),
                                      row("blank", "fact", "d3"),      row("deep2", "evaluation", "d4")};
    const DraftBodies bodies = {{"d1", "\n 事实正文 \n"}, {"d2", "评价正文"}, {"d3", "  \n"}, {"d4", "深处评价"}};
    // "lost" gets the marker and no evaluation heading, since a row without a body counts as no
    // draft here. "blank" does have a body, so it gets no marker: trimmed to nothing, it leaves
    // four newlines after its heading. The unreadable time is printed as given.
    EXPECT_EQ(render_report_markdown(small, "乙", "not a time", drafts, bodies),
              "# 乙 · 法律尽职调查报告（汇编稿）\n\n"
              "> 汇编时间：not a time；依据内置模板《小模板》（版本 3）。\n"
              "> 本稿由各节事实稿 / 法律评价按模板顺序汇编而成。标注「本节底稿尚未撰写」的节，表示律师还没有写过该节；"
              "不是结论，也不代表材料里没有。\n\n"
              "致：某投资人  \n 日期：  \n\n"
              "## 一、章\n\n固定语\n\n"
              "### （一）一节\n\n事实正文\n\n#### 法律评价\n\n评价正文\n\n"
              "| 名称 | 值 |\n| --- | --- |\n| a\\|b | x y |\n| 短 |  |\n\n"
              "#### （1）深处\n\n> 本节底稿尚未撰写。\n\n"
              "##### （1）深处\n\n> 本节底稿尚未撰写。\n\n"
              "###### （1）深处\n\n> 本节底稿尚未撰写。\n\n###### 法律评价\n\n深处评价\n\n"
              "### 丢失\n\n> 本节底稿尚未撰写。\n\n"
              "### 空白\n\n\n\n");
    // The headings without a fact draft look at the index only.
    EXPECT_EQ(missing_fact_headings(small, drafts),
              (std::vector<std::string>{"（1）深处", "（1）深处", "（1）深处"}));
}

TEST(ReportText, AssemblyTimesAndTableCells) {
    // Whitespace around the time is ignored, and "Z" and "+00:00" name the same instant.
    EXPECT_EQ(format_assembled_at(" 2026-08-13T02:05:09Z "),
              format_assembled_at("2026-08-13T02:05:09+00:00"));
    // Checks the length alone, because the hour and even the day shift with the local time zone.
    EXPECT_EQ(format_assembled_at("2026-08-13T02:05:09Z").size(), 16u);
    // Text that cannot be parsed comes back unchanged, its outer spaces included.
    EXPECT_EQ(format_assembled_at(" 昨天 "), " 昨天 ");
    // A newline becomes one space while the carriage return stays, so "c\r\n" ends as "c\r" and a
    // space.
    EXPECT_EQ(escape_table_cell("a|b\nc\r\n"), "a\\|b c\r ");
}

TEST(ReportTemplate, SectionKeysResolveOnlyToWritableNodes) {
    // The pair holds the bare title first and the heading with its number second.
    auto ok = load_diligence_report_template("incorporation.s01");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->first, "公司的基本情况");
    EXPECT_EQ(ok->second, "（一）公司的基本情况");
    // The key is compared as given: one leading space makes it unknown. The section tool tested
    // further down does trim its key.
    EXPECT_EQ(load_diligence_report_template(" incorporation.s01").error(), "未知章节 key「 incorporation.s01」");
    EXPECT_EQ(load_diligence_report_template("assets.s02.i01").error(), "章节「assets.s02.i01」不是可写底稿的节");
    EXPECT_EQ(section_draft_title("incorporation.s01", "fact"), "公司的基本情况 · 事实稿");
    EXPECT_EQ(section_draft_title("incorporation.s01", "evaluation"), "公司的基本情况 · 法律评价");
    EXPECT_EQ(section_draft_title("incorporation.s01", "Fact").error(), "稿件类型必须是 fact 或 evaluation");
    // Both arguments are wrong here, which fixes the order of the checks: the key is looked up
    // before the kind is judged.
    EXPECT_EQ(section_draft_title("nowhere", "Fact").error(), "未知章节 key「nowhere」");
}

TEST(ReportTemplate, UnverifiedCitationsAreMasked) {
    // A bracket that holds a citation is replaced whole, a bare article reference is replaced in
    // place, and a bracket without a citation stays. Without a closing bracket only the article
    // part is masked, so the text before it remains.
    const auto masked = mask_unverified_legal_basis(
        {"（《操作指引》第八十八条）", "依照第九十一条处理", "保留（其他说明）不动", "缺右括号（《操作指引》第十三条",
         find_report_node(tpl(), "preamble")->guidance.writing.front()});
    EXPECT_EQ(masked[0], "（依据待核验）");
    EXPECT_EQ(masked[1], "依照（依据待核验）处理");
    EXPECT_EQ(masked[2], "保留（其他说明）不动");
    EXPECT_EQ(masked[3], "缺右括号（《操作指引》（依据待核验）");
    EXPECT_EQ(masked[4], "前言说明本次尽职调查的委托、范围、方法、假设与限制（依据待核验）");
}

TEST(ReportTemplate, ABrokenTemplateIsRejectedWhole) {
    // Ends right after "parts":, so that each case can append its own array and the closing brace.
    const std::string head =
        R"({"template_key":"k","template_version":1,"title":"t","note":"","source":{"origin":"","received_at":"",)"
        R"("original_file":"","author_note":"","legal_basis_verified":false,"legal_basis_note":""},"cover":[],"parts":)";
    // The smallest accepted tree. It shows that the head is valid, so a rejection below comes from
    // the parts that were added.
    EXPECT_TRUE(parse_report_template(head + R"([{"key":"a","level":"part","number":"","title":"甲"}]})"));
    // In order: a repeated key, a table without rows, a blank guidance line, an unknown field, a
    // blank key and an empty list of parts.
    for (const std::string parts : {
             R"([{"key":"a","level":"part","number":"","title":"甲"},{"key":"a","level":"part","number":"","title":"乙"}])",
             R"([{"key":"a","level":"part","number":"","title":"甲","tables":[{"rows":[]}]}])",
             R"([{"key":"a","level":"part","number":"","title":"甲","guidance":{"writing":["  "]}}])",
             R"([{"key":"a","level":"part","number":"","title":"甲","extra":1}])",
             R"([{"key":" ","level":"part","number":"","title":"甲"}])",
             R"([])"})
        EXPECT_FALSE(parse_report_template(head + parts + "}")) << parts;
    // A complete, valid document followed by more text is rejected as well.
    EXPECT_FALSE(parse_report_template(head + R"([{"key":"a","level":"part","number":"","title":"甲"}]} x)"));
}

// A project with a target name and a current revision on top of the base fixture, plus helpers to
// add a draft and to find a node in an outline.
class ReportOutlineTest : public testing::DiligenceProjectFixture {
protected:
    // The base goes first because the inserts write into the database it provides. The target name
    // set here is the one the assembled titles must show.
    void SetUp() override {
        DiligenceProjectFixture::SetUp();
        exec("INSERT INTO diligence_profile (case_id, data_space_id, target_name, created_at, updated_at) VALUES (" +
             q(case_id) + ", " + q(space) + ", '星河科技有限公司', " + q(kT) + ", " + q(kT) + ")");
        // OR IGNORE leaves a revision row that already exists as it is.
        exec("INSERT OR IGNORE INTO case_domain_revisions (case_file_id, data_space_id, current_revision, updated_at) "
             "VALUES (" + q(case_id) + ", " + q(space) + ", 1, " + q(kT) + ")");
    }
    // Creates a workbench document and the draft row that points to it, and returns the document
    // id so that a test can archive it. Evaluation drafts also carry the lawyer's angle; fact
    // drafts leave both angle columns NULL.
    std::string draft(const std::string& node_key, const std::string& kind) {
        auto txn = db::begin_immediate_transaction(pool());
        EXPECT_TRUE(txn);
        auto d = workbench::create_workbench_document(txn->conn(), {space, workspace, node_key + kind, principal});
        EXPECT_TRUE(d) << d.error().text();
        // The document is committed before the draft row that names its id is inserted.
        EXPECT_TRUE(txn->commit());
        exec("INSERT INTO diligence_section_draft (case_id, data_space_id, node_key, kind, template_key, "
             "template_version, document_id, document_revision, title, created_at, updated_at, angle_text, "
             "angle_given_at) VALUES (" + q(case_id) + ", " + q(space) + ", " + q(node_key) + ", " + q(kind) +
             ", 'equity_investment_dd_report', 1, " + q(d->id) + ", 1, '稿', " + q(kT) + ", " + q(kT) + ", " +
             (kind == "evaluation" ? "'看担保'" : "NULL") + ", " + (kind == "evaluation" ? q(kT) : "NULL") + ")");
        return d->id;
    }
    // Searches depth first, a node before its children, and returns null when no key matches. The
    // pointer leads into the JSON passed in, so the outline must outlive it. Each visited node is
    // expected to carry "key" and "children".
    static const Json* node_of(const Json& nodes, const std::string& key) {
        for (const auto& n : nodes) {
            if (n["key"] == key) return &n;
            if (const auto* found = node_of(n["children"], key)) return found;
        }
        return nullptr;
    }
};

TEST_F(ReportOutlineTest, WithoutDraftsEverySectionIsMissing) {
    auto outline = build_report_outline(database(), space, case_id);
    ASSERT_TRUE(outline) << report_error_text(outline.error());
    // Facts and evaluations are counted apart, each against the 84 writable nodes.
    EXPECT_EQ((*outline)["stats"], (Json{{"sectionCount", 84}, {"factDraftCount", 0}, {"evaluationDraftCount", 0},
                                         {"missingFactCount", 84}, {"missingEvaluationCount", 84}}));
    EXPECT_TRUE((*outline)["assembled"].is_null());
    EXPECT_EQ((*outline)["parts"].size(), 5u);
    const Json* definitions = node_of((*outline)["parts"], "preamble.definitions");
    ASSERT_TRUE(definitions);
    EXPECT_EQ((*definitions)["number"], "");
    EXPECT_TRUE((*definitions)["factDraft"].is_null());
    EXPECT_EQ((*node_of((*outline)["parts"], "body"))["writable"], false);
}

TEST_F(ReportOutlineTest, DraftsShowOnTheirNodesAndArchivedOnesCountAsMissing) {
    draft("incorporation.s01", "fact");
    draft("incorporation.s01", "evaluation");
    const std::string archived = draft("governance.s01", "fact");
    draft("assets.s02.i01", "fact");  // not a section: shown, not counted
    // Archives the document and leaves its draft row in place, so the outline has to look at the
    // document's state as well.
    exec("UPDATE workbench_documents SET archived_at = " + q(kT) + " WHERE id = " + q(archived));
    auto outline = build_report_outline(database(), space, case_id);
    ASSERT_TRUE(outline);
    // Three fact drafts exist but one counts: the one for governance.s01 is archived and
    // assets.s02.i01 is not writable. That leaves 84 - 1 = 83 missing.
    EXPECT_EQ((*outline)["stats"]["factDraftCount"], 1);
    EXPECT_EQ((*outline)["stats"]["evaluationDraftCount"], 1);
    EXPECT_EQ((*outline)["stats"]["missingFactCount"], 83);
    const Json* s01 = node_of((*outline)["parts"], "incorporation.s01");
    EXPECT_EQ((*s01)["evaluationDraft"]["angleText"], "看担保");
    EXPECT_TRUE((*s01)["factDraft"]["angleText"].is_null());
    EXPECT_TRUE((*node_of((*outline)["parts"], "governance.s01"))["factDraft"].is_null());
    EXPECT_FALSE((*node_of((*outline)["parts"], "assets.s02.i01"))["factDraft"].is_null());
}

TEST_F(ReportOutlineTest, TheCommandRefusesABadProjectId) {
    commands::CommandTable table;
    commands::ManagedState state;
    register_diligence_agent_commands(table);
    // The shared pointer is built with an empty owner, so it refers to the fixture's database
    // without ever deleting it.
    state.manage(std::shared_ptr<db::V5Database>(std::shared_ptr<void>(), &database()));
    // Goes through the command table by name, so the registration and the reading of the payload
    // are covered too.
    const auto call = [&](const std::string& id) {
        commands::CommandRequest request{"get_diligence_report_outline_v5",
                                         commands::CommandPayload::json({{"projectId", id}}), {}};
        return commands::call_command(table, state, std::move(request));
    };
    // A failed command answers with a JSON string, which is parsed to get the bare code.
    const auto error = [&](const std::string& id) {
        auto answer = call(id);
        EXPECT_FALSE(answer.ok());
        return answer.ok() ? std::string() : Json::parse(answer.body()).get<std::string>();
    };
    // The id is not trimmed: a valid id with a space in front is bad input, whereas a well-formed
    // id of no project is reported as not found.
    EXPECT_EQ(error(" " + case_id), "diligence_report_invalid_input");
    EXPECT_EQ(error(""), "diligence_report_invalid_input");
    EXPECT_EQ(error(core::new_uuid_v4()), "diligence_report_not_found");
    auto ok = call(case_id);
    ASSERT_TRUE(ok.ok()) << ok.body();
}

TEST_F(ReportOutlineTest, AssemblyKeepsOneDocumentPerProject) {
    const std::string title = "星河科技有限公司 · 尽职调查报告（汇编稿）";
    // On failure the error is recorded and a null JSON value is returned, so the checks that
    // follow fail as well.
    const auto assemble = [&] {
        auto r = assemble_diligence_report(database(), nullptr, space, case_id);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r.value_or(Json());
    };
    // Reads the project's record as "document:revision", to be compared with what the assembly
    // answered.
    const auto recorded = [&] {
        return text("SELECT document_id || ':' || document_revision FROM diligence_report_document WHERE case_id = " +
                      q(case_id));
    };
    const Json first = assemble();
    EXPECT_EQ(first["title"], title);
    EXPECT_EQ(first["missingFactCount"], 84);
    EXPECT_EQ(first["sectionCount"], 84);
    EXPECT_EQ(first["notice"], "汇编完成，但还有 84 节没有事实稿；汇编稿里已逐节标出「本节底稿尚未撰写」。");
    EXPECT_EQ(first["missingSectionTitles"][0], "第一部分前言");
    const std::string doc = first["documentId"];
    EXPECT_EQ(recorded(), doc + ":" + std::to_string(first["documentRevision"].get<std::int64_t>()));
    EXPECT_TRUE(text("SELECT current_body FROM workbench_documents WHERE id = " + q(doc))
                    .starts_with("# 星河科技有限公司 · 法律尽职调查报告（汇编稿）\n\n"));

    // Again, after the lawyer renamed it: a new version of the same document
    // under the lawyer's title.
    exec("UPDATE workbench_documents SET title = '我的汇编稿' WHERE id = " + q(doc));
    // The id must stay and the revision must grow, which shows that the text was saved into the
    // existing document.
    const Json again = assemble();
    EXPECT_EQ(again["documentId"], doc);
    EXPECT_GT(again["documentRevision"].get<std::int64_t>(), first["documentRevision"].get<std::int64_t>());
    // The answer still carries the default title, while the stored title stays the lawyer's.
    EXPECT_EQ(again["title"], title);
    EXPECT_EQ(text("SELECT title FROM workbench_documents WHERE id = " + q(doc)), "我的汇编稿");
    EXPECT_EQ(recorded(), doc + ":" + std::to_string(again["documentRevision"].get<std::int64_t>()));

    // A written fact counts; the archived document is replaced by a new one.
    draft("incorporation.s01", "fact");
    // From here the recorded document is archived, so the next assembly may not write into it.
    exec("UPDATE workbench_documents SET archived_at = " + q(kT) + " WHERE id = " + q(doc));
    const Json fresh = assemble();
    EXPECT_NE(fresh["documentId"], doc);
    // One fact has been drafted since the first assembly, so 84 - 1 = 83 are left.
    EXPECT_EQ(fresh["missingFactCount"], 83);
    EXPECT_EQ(recorded(), fresh["documentId"].get<std::string>() + ":" +
                              std::to_string(fresh["documentRevision"].get<std::int64_t>()));
}

TEST_F(ReportOutlineTest, AnUnknownProjectAssemblesNothing) {
    const std::string unknown = core::new_uuid_v4();
    auto r = assemble_diligence_report(database(), nullptr, space, unknown);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "diligence_report_not_found");
    // The refusal must come before a document is created, or an empty one would be left in the
    // space.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workbench_documents WHERE data_space_id = " + q(space)), 0);
}

// An assembly whose save was refused, or whose process died after its
// document was recorded, shows no report; the next one fills that document.
TEST_F(ReportOutlineTest, AnAssemblyCutOffBeforeItsSaveShowsNoReportAndTheNextFillsIt) {
    // The child process opens the database by path, so the path is asked from the open connection.
    const std::string db_path = text("SELECT file FROM pragma_database_list WHERE name = 'main'");
    // Lists the unarchived documents as "id:version". With no rows group_concat gives NULL, which
    // COALESCE turns into empty text.
    const auto live_reports = [&] {
        return text("SELECT COALESCE(group_concat(id || ':' || current_version, '|'), '') FROM workbench_documents "
                    "WHERE workspace_id = " + q(workspace) + " AND archived_at IS NULL");
    };
    // The trigger fires on an update of the body and not on an insert, so the document row can be
    // created and its save then fails. It must be dropped again, or the next assembly would be
    // refused too.
    const auto refused_save = [&] {
        exec("CREATE TRIGGER refuse_save BEFORE UPDATE OF current_body ON workbench_documents "
             "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
        auto r = assemble_diligence_report(database(), nullptr, space, case_id);
        EXPECT_FALSE(r);
        exec("DROP TRIGGER refuse_save");
    };
    const auto killed = [&] {
        // The forked child goes straight to exec, because an SQLite connection must not be used
        // across a fork. The new process opens its own.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv(kKillDbEnv, db_path.c_str(), 1);
            ::setenv(kKillArgsEnv, (space + "," + case_id).c_str(), 1);
            ::execl("/proc/self/exe", "report-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
            // Reached when exec fails. _Exit ends the copy without running the parent's cleanup or
            // the remaining tests.
            std::_Exit(6);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The child must have died by the signal. An ordinary exit fails here and prints the raw
        // status, for example 768 for code 3, as the code sits in the second byte (3 * 256).
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    };
    struct Case {
        const char* name;
        std::function<void()> cut_off;
    } cases[] = {{"refused save", refused_save}, {"killed process", killed}};
    // The second case archives the document that the first one filled, so it starts with a new
    // document of its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a live report.
        exec("UPDATE workbench_documents SET archived_at = " + q(kT) + " WHERE workspace_id = " + q(workspace) +
             " AND archived_at IS NULL");
        c.cut_off();
        // A fatal assertion inside a lambda leaves just that lambda, so the test has to check for
        // it before going on.
        if (HasFatalFailure()) return;
        const std::string left = text("SELECT document_id FROM diligence_report_document WHERE case_id = " + q(case_id));
        // Version 0 is a document that was created and recorded but has no saved body yet.
        EXPECT_EQ(live_reports(), left + ":0");
        auto outline = build_report_outline(database(), space, case_id);
        ASSERT_TRUE(outline);
        // The record exists, yet the outline must not offer an empty document as a finished
        // report.
        EXPECT_TRUE((*outline)["assembled"].is_null()) << (*outline)["assembled"].dump();

        auto next = assemble_diligence_report(database(), nullptr, space, case_id);
        ASSERT_TRUE(next) << next.error();
        // The next run takes over the recorded document. Its version goes from 0 to 1 and it stays
        // the one live document.
        EXPECT_EQ((*next)["documentId"], left);
        EXPECT_EQ(live_reports(), left + ":1");
        outline = build_report_outline(database(), space, case_id);
        ASSERT_TRUE(outline);
        EXPECT_EQ((*outline)["assembled"]["documentId"], left);
        EXPECT_EQ((*outline)["assembled"]["documentRevision"], (*next)["documentRevision"]);
    }
}

// Two assemblies at once share the one document the project records.
TEST_F(ReportOutlineTest, TwoAssembliesAtOnceMakeOneDocument) {
    // Both slots start as errors, because each needs a value before its assembly has run.
    std::array<std::expected<Json, std::string>, 2> results{std::unexpected(""), std::unexpected("")};
    {
        // Each thread writes its own slot, so no lock is needed, and the join comes before either
        // result is read.
        std::thread other([&] { results[1] = assemble_diligence_report(database(), nullptr, space, case_id); });
        results[0] = assemble_diligence_report(database(), nullptr, space, case_id);
        other.join();
    }
    // One of the two may lose the race and fail. What counts is that at least one succeeds and
    // that a success names the recorded document.
    ASSERT_TRUE(results[0] || results[1]);
    const std::string recorded =
        text("SELECT document_id FROM diligence_report_document WHERE case_id = " + q(case_id));
    for (const auto& r : results)
        if (r) EXPECT_EQ((*r)["documentId"], recorded);
    // Archived documents are counted too, so a second document cannot hide behind an archive mark.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workbench_documents WHERE data_space_id = " + q(space)), 1);
}

TEST(SectionTemplate, WithoutAKeyEveryNodeIsListedWithinTheBound) {
    auto catalog = read_section_template_json(std::nullopt);
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_EQ((*catalog)["sections"].size(), 110u);
    EXPECT_EQ((*catalog)["truncated"], false);
    EXPECT_EQ((*catalog)["legal_basis_verified"], false);
    // Catalog entries carry key, level, number and title and no guidance, which keeps the list of
    // 110 short.
    EXPECT_EQ((*catalog)["sections"][0], (Json{{"key", "preamble"}, {"level", "part"}, {"number", "第一部分"}, {"title", "前言"}}));
    EXPECT_FALSE((*catalog)["sections"][0].contains("review"));
    // A key of blanks is treated like no key at all.
    EXPECT_EQ(read_section_template_json("  "), catalog);
}

TEST(SectionTemplate, ASectionShowsItsMaskedRulesAndTableFieldsButNoBasis) {
    auto view = read_section_template_json("incorporation.s01.i01");
    ASSERT_TRUE(view) << view.error();
    // The basis lines are left out of the view, since the template's citations are marked as
    // unverified.
    EXPECT_FALSE(view->contains("basis"));
    EXPECT_EQ((*view)["review"].size(), 1u);
    // Labels keep their inner spacing; the spaces within the word are part of the template text.
    EXPECT_EQ((*view)["table_fields"][0][0], "名    称");
    EXPECT_EQ((*view)["table_fields"][0].size(), 10u);
    auto history = read_section_template_json("incorporation.s02");
    ASSERT_TRUE(history);
    // This table has column names in its first row, so the fields are that row and not the first
    // column.
    EXPECT_EQ((*history)["table_fields"][0], (Json{"变更日期", "变更项目", "变更前", "变更后"}));
    auto key_issues = read_section_template_json("key_issues");
    ASSERT_TRUE(key_issues);
    EXPECT_FALSE(key_issues->contains("review"));
    for (const auto& line : (*key_issues)["writing"]) {
        // The lines are shown with the citation masked, so the name of the guide must be gone and
        // the placeholder present.
        EXPECT_EQ(line.get<std::string>().find("操作指引"), std::string::npos);
        EXPECT_NE(line.get<std::string>().find("（依据待核验）"), std::string::npos);
    }
    // A node that cannot hold a draft can still be read. Fields with nothing to show are left out,
    // not sent empty.
    EXPECT_FALSE(read_section_template_json("body")->contains("table_fields"));
}

TEST(SectionTemplate, AnUnknownKeySuggestsFiveNearKeys) {
    // The request and "incorporation.s01.i01" share the 19 characters of "incorporation.s01.i",
    // while "incorporation.s01" has 17 and is wholly contained in the request.
    auto missing = read_section_template_json("incorporation.s01.i9");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              // All score 76 (19 shared characters, or 17 and the key inside the request); ties go by key.
              "未知章节 key「incorporation.s01.i9」。相近 key：incorporation.s01、incorporation.s01.i01、"
              "incorporation.s01.i02、incorporation.s01.i02.n01、incorporation.s01.i02.n02。请用目录返回的 key 重试。");
    // With nothing near, the answer still offers five keys. They are not in alphabetical order,
    // unlike the tied keys above.
    auto nothing_near = read_section_template_json("zzz");
    ASSERT_FALSE(nothing_near);
    EXPECT_NE(nothing_near.error().find("相近 key：preamble、preamble.definitions、preamble.method_limits、"
                                        "preamble.assumptions、key_issues。"),
              std::string::npos);
}

TEST(SectionTemplate, TableFieldsReadLabelsOrTheHeaderRow) {
    ReportNode node;
    // The first table has an empty second column, so its first column gives the labels, trimmed
    // and without the blank one. The second and third give their first row. The last is empty and
    // yields an empty list, which keeps the results in step with the tables.
    node.tables = {{{"名称", ""}, {" 住所 ", ""}, {"  ", ""}}, {{"甲", "乙"}, {"丙", "丁"}}, {{"a", "b", "c"}}, {}};
    EXPECT_EQ(node_table_fields(node),
              (std::vector<std::vector<std::string>>{{"名称", "住所"}, {"甲", "乙"}, {"a", "b", "c"}, {}}));
}

TEST_F(ReportOutlineTest, TheSectionToolAddsTheLawyersAngle) {
    // The tool trims the key. Without a stored angle the field is present and null, so a caller
    // can tell "none given" from the catalog, which lacks the field.
    auto none = run_diligence_tool(database(), space, case_id, "read_diligence_section_template",
                                   {{"node_key", " incorporation.s04 "}});
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE((*none)["lawyer_angle"].is_null());
    exec("INSERT INTO diligence_section_angles (case_id, data_space_id, node_key, angle_text, source, given_at) VALUES (" +
         q(case_id) + ", " + q(space) + ", 'incorporation.s04', '重点看出资瑕疵', 'lawyer', " + q(kT) + ")");
    auto given = run_diligence_tool(database(), space, case_id, "read_diligence_section_template",
                                    {{"node_key", "incorporation.s04"}});
    ASSERT_TRUE(given);
    EXPECT_EQ((*given)["lawyer_angle"], (Json{{"text", "重点看出资瑕疵"}, {"source", "lawyer"}, {"given_at", kT}}));
    // No arguments means the catalog. An angle belongs to one section, so none is shown here.
    auto catalog = run_diligence_tool(database(), space, case_id, "read_diligence_section_template", Json::object());
    ASSERT_TRUE(catalog);
    EXPECT_FALSE(catalog->contains("lawyer_angle"));
    EXPECT_EQ((*catalog)["sections"].size(), 110u);
    // An explicit null is refused and not taken as a missing key. The long key has 128 + 1 = 129
    // characters, one over the limit. A case id is refused even when it names the bound project
    // itself.
    struct Row {
        Json args;
        std::string message;
    } rows[] = {
        {{{"node_key", 3}}, "node_key 必须是字符串"},
        {{{"node_key", nullptr}}, "node_key 必须是字符串"},
        {{{"node_key", std::string(128, 'k') + "案"}}, "node_key 最长 128 字"},
        {{{"node_key", "incorporation.s01.i9"}}, "未知章节 key「incorporation.s01.i9」。"},
        {{{"node_key", "a"}, {"case_id", case_id}}, "尽调工具已绑定当前项目，不接受另传案件。"},
    };
    for (const auto& row : rows) {
        auto r = run_diligence_tool(database(), space, case_id, "read_diligence_section_template", row.args);
        ASSERT_FALSE(r) << row.args.dump();
        // Compares the start only, as the unknown-key message goes on with suggestions.
        EXPECT_TRUE(r.error().text().starts_with(row.message)) << r.error();
    }
}

}  // namespace
}  // namespace qm::diligence_agent
