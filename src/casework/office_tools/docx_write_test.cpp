/*
 * Drives docx_write inside a fixture that supplies a working folder, a database and a data space,
 * and checks the answer text as well as the files left on disk. The tests first read parts of the
 * .docx package directly; where LibreOffice is installed, several go on to convert the files and
 * inspect the result, and otherwise skip that last step. The crash test runs this same binary
 * again as a child, which a namespace-scope initializer recognises by an environment variable and
 * which performs its write before main. Expected answers are compared literally, so a change of
 * wording in the tool has to be repeated here.
 */
#include "casework/office_tools/docx_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "casework/contract_review/contract_fixture_test_support.h"
#include "foundation/core/process.h"
#include "documents/docx_package/docx_package.h"
#include "foundation/core/time.h"
#include "documents/export/export.h"
#include "documents/export_templates/profile.h"
#include "documents/export_templates/store.h"
#include "casework/independent_pi/test_fixture.h"

namespace qm::office_tools {
namespace {

namespace fs = std::filesystem;
namespace ct = contract_review::testing;

// Acts as switch and argument at once: its presence makes a process the child, and its value is
// the folder to write in. The last test sets it just before exec.
constexpr const char* kKillFolderEnv = "QM_DOCX_WRITE_KILL_FOLDER";

// In the child: a write that dies once its hidden copy is whole.
[[maybe_unused]] const bool kill_child_ran = [] {
    // Runs during static initialisation, ahead of main and of GoogleTest. In an ordinary run the
    // variable is unset and the lambda returns at once. The variable's name is constexpr, so it is
    // ready however early this runs.
    const char* folder = std::getenv(kKillFolderEnv);
    if (!folder) return false;
    independent_pi::IndependentToolContext context;
    context.cwd = folder;
    DocxWriteHooks hooks;
    // SIGKILL cannot be caught, so no destructor or cleanup code gets to run, just as when a
    // process is killed from outside.
    hooks.before_link = [] { ::raise(SIGKILL); };
    const auto done = docx_write({{"path", (fs::path(folder) / "函.docx").string()}, {"markdown", "正文"}}, context, hooks);
    // Reached when the hook did not end the process: 5 stands for a refused write, 4 for one that
    // went through. _Exit keeps the child from going on into main, and the parent, which expects a
    // signal, fails on either code.
    std::_Exit(done.is_error ? 5 : 4);
}();

// The names of the regular files in `folder`, in name order.
std::set<std::string> regular_files(const fs::path& folder) {
    std::set<std::string> out;
    // Does not descend into subfolders, so files written to "产出" are not seen. Hidden files are
    // listed too, which lets a leftover temporary copy show up in a comparison.
    for (const auto& e : fs::directory_iterator(folder))
        if (e.is_regular_file()) out.insert(e.path().filename().string());
    return out;
}

// Holds the session context the tests hand to docx_write, along with helpers to write a document
// and to store a learned template. GoogleTest builds a new fixture for each test, so learned_ids
// starts empty every time.
class DocxWriteTest : public independent_pi::testing::IndependentPiFixture {
protected:
    void SetUp() override {
        // The base fixture goes first: database() and space are used below, and fs::canonical
        // throws if the work folder does not exist yet.
        IndependentPiFixture::SetUp();
        work = fs::canonical(base / "work");
        context.cwd = work;
        // The aliasing constructor with an empty owner gives a shared_ptr that points at the
        // fixture's database without owning it, so dropping the context does not delete the
        // database.
        context.database = std::shared_ptr<db::V5Database>(std::shared_ptr<void>(), &database());
        context.data_space_id = space;
    }
    // A file name in the working folder as the writers take it.
    std::string at(const fs::path& name) const { return (work / name).string(); }
    // Keys in extra are laid over the defaults, so a test may replace even the markdown. The path
    // is appended to the work folder, but an absolute path replaces it, since that is how
    // operator/ treats one. Without a title the tool falls back to "文书", whose ending names no
    // document type.
    independent_pi::IndependentToolOutcome write(core::Json extra, const fs::path& path = "文书.docx") {
        core::Json args = {{"path", at(path)}, {"markdown", "# 标题\n\n## 一、事实\n\n正文第一段。\n"}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        return docx_write(args, context);
    }
    // The parameter at hides the member function of that name. It must be a valid RFC 3339 time,
    // because the parse result is dereferenced directly; it sets the clock the template is saved
    // under, which gives the tests control over the newest-first order.
    void learn(const std::string& name, const std::string& at) {
        core::ManualClock clock(*core::parse_rfc3339(at));
        auto profile = export_templates::stored_profile_from_template(*exports::find_word_template("legal_presentation"));
        auto saved = export_templates::save_export_template(database(), space, name, std::nullopt, profile, std::nullopt, clock);
        // ASSERT_TRUE may only be used in a function returning void, so the new id is left in
        // learned_ids for the tests instead of being returned.
        ASSERT_TRUE(saved) << saved.error();
        learned_ids.push_back(saved->id);
    }
    fs::path work;
    independent_pi::IndependentToolContext context;
    std::vector<std::string> learned_ids;
};

// Fixed end of a successful answer, repeated from docx_write. Tests match it with ends_with, so
// text added after the layout sentence makes them fail.
const std::string kAfter = "。\n如需沿用某份旧文书的排版，请改用 docx_revise 的不留痕模式（track_changes:false）。";
const std::string kToc = "；目录列出实际标题，页码需在 Word/WPS 更新域；尚未经 Word/WPS 核验";

TEST_F(DocxWriteTest, TheLayoutFollowsTheArgumentsOrTheTitle) {
    struct Case {
        core::Json extra;
        std::string layout;
    };
    // Covers the precedence in choose_layout: type from the title, built-in report, composed
    // layouts on a family or on a type, an explicit type, and templates. The case of "默认" with
    // "complaint" shows the template winning over the type, and " court " shows that enum values
    // are trimmed.
    const std::vector<Case> cases = {
        {{{"title", "关于某某事项的律师函"}}, "文种「律师函」（lawyer_letter），Host 确定排版"},
        {{{"title", "工作记录"}}, "软件内置报告排版"},
        {{{"title", "股权转让协议书"}}, "文种「协议」（agreement），Host 确定排版"},
        {{{"title", "工作记录"}, {"structure", "cover_toc"}},
         "共性骨架「分析报告」（analysis），结构 cover_toc，方向 portrait，Host 确定排版" + kToc},
        {{{"title", "某公司法律尽职调查报告"}, {"orientation", "landscape"}},
         "文种「尽调报告」（due_diligence），结构 cover，方向 landscape，Host 确定排版"},
        {{{"family", " court "}, {"structure", "plain"}}, "共性骨架「法院提交材料」（court），结构 plain，方向 portrait，Host 确定排版"},
        {{{"document_type", "complaint"}}, "文种「起诉状」（complaint），Host 确定排版"},
        {{{"template", "默认"}, {"document_type", "complaint"}}, "软件内置报告排版"},
        {{{"template", "default"}, {"title", "律师函"}}, "软件内置报告排版"},
        {{{"template", "DESIGN:T6"}}, "导出模板「合同」"},
        {{{"template", "合同"}}, "导出模板「合同」"},
    };
    for (const auto& c : cases) {
        const auto done = write(c.extra);
        EXPECT_FALSE(done.is_error) << c.extra.dump() << done.text;
        // Just the end of the answer is compared, because the cases all ask for "文书.docx" and the
        // later ones are therefore written under numbered names.
        EXPECT_TRUE(done.text.ends_with("（相对会话目录），排版：" + c.layout + kAfter)) << c.extra.dump() << "\n" << done.text;
    }
    // The alias and the prefixed id pick the same built-in design.
    const auto by_id = write({{"template", "DESIGN:T2"}}), by_name = write({{"template", "意见书"}});
    ASSERT_FALSE(by_id.is_error) << by_id.text;
    // Compared from "排版：" onward, since the file names before it differ between the two writes.
    EXPECT_EQ(by_id.text.substr(by_id.text.find("排版：")), by_name.text.substr(by_name.text.find("排版：")));
    EXPECT_NE(by_id.text.find("排版：导出模板「"), std::string::npos) << by_id.text;
}

TEST_F(DocxWriteTest, EveryArgumentIsCheckedBeforeAnythingIsWritten) {
    // Exactly the limit of 200000, so one more character is refused in the cases while the string
    // itself is accepted at the end of the test.
    const std::string longest(200000, 'a');
    struct Case {
        core::Json args;
        std::string text;
    };
    const core::Json md = "正文";
    // Each case breaks one rule and keeps its other arguments valid, because the tool reports the
    // first failure alone. The "t7" case gets through argument checking and is refused later, when
    // the template is looked up.
    const std::vector<Case> cases = {
        {{{"markdown", md}}, "path 必填"},
        {{{"path", at("a.docx")}, {"markdown", " \n "}}, "markdown 必填"},
        {{{"path", at("a.docx")}, {"markdown", longest + "a"}}, "markdown 过长，上限 200000 字；请拆成几份文档"},
        {{{"path", at("a.doc")}, {"markdown", md}}, "只支持 .docx 文件"},
        {{{"path", "../a.docx"}, {"markdown", md}}, "只能写入本会话工作目录内的文件"},
        {{{"path", at("a.docx")}, {"markdown", md}, {"title", std::string(201, 'x')}}, "title 不能超过 200 字"},
        {{{"path", at("a.docx")}, {"markdown", md}, {"template", " "}}, "template 必须是非空字符串；省略时才自动选择排版"},
        {{{"path", at("a.docx")}, {"markdown", md}, {"template", nullptr}}, "template 必须是非空字符串；省略时才自动选择排版"},
        {{{"path", at("a.docx")}, {"markdown", md}, {"document_type", 3}}, "document_type 必须是六种文种之一的字符串"},
        {{{"path", at("a.docx")}, {"markdown", md}, {"document_type", "memo"}},
         "未知 document_type「memo」；可选 contract / agreement / lawyer_letter / due_diligence / application / complaint"},
        {{{"path", at("a.docx")}, {"markdown", md}, {"family", ""}}, "family 必须是合法枚举的非空字符串"},
        {{{"path", at("a.docx")}, {"markdown", md}, {"family", "legal"}}, "未知 family「legal」；可选 court / analysis / business"},
        {{{"path", at("a.docx")}, {"markdown", md}, {"structure", "toc"}}, "未知 structure「toc」；可选 plain / cover / cover_toc"},
        {{{"path", at("a.docx")}, {"markdown", md}, {"orientation", 1}}, "orientation 必须是合法枚举的非空字符串"},
        {{{"path", at("a.docx")}, {"markdown", md}, {"orientation", "wide"}}, "未知 orientation「wide」；可选 portrait / landscape"},
        {{{"path", at("a.docx")}, {"markdown", md}, {"family", "court"}, {"document_type", "complaint"}},
         "family 与 document_type 不能同时使用"},
        {{{"path", at("a.docx")}, {"markdown", md}, {"template", "t1"}, {"orientation", "landscape"}},
         "template 不能与 family / structure / orientation 混用；请保留一种排版选择"},
        {{{"path", at("a.docx")}, {"markdown", md}, {"author", std::string(65, 'x')}}, "author 不能超过 64 字"},
        {{{"path", at("a.docx")}, {"markdown", md}, {"template", "t7"}},
         "没有模板「t7」；可选 t1（法院）、t2（意见书）、t3（备忘录）、t4（报告）、t5（内部）、t6（合同），不填则用默认报告排版"},
    };
    // The dump is cut to 200 bytes so that a failure of the oversized markdown case does not flood
    // the output.
    for (const auto& c : cases) EXPECT_EQ(docx_write(c.args, context).text, "docx_write 失败：" + c.text) << c.args.dump().substr(0, 200);
    // Has to stand before the successful writes below, which put files into the same folder.
    EXPECT_TRUE(regular_files(work).empty());
    // The limits themselves pass.
    EXPECT_FALSE(docx_write({{"path", at("长.docx")}, {"markdown", longest}, {"author", std::string(64, 'x')}}, context).is_error);
    // A blank author is no error; it falls back to the default name.
    EXPECT_FALSE(write({{"author", " "}}).is_error);
}

// A relative path is joined to the session's working folder, by the rule
// every tool of the session follows.
TEST_F(DocxWriteTest, ARelativePathIsWrittenInTheWorkingFolder) {
    // The test does not make the folder "产出" itself, so this also relies on the tool creating the
    // target's parent folder.
    const auto done = docx_write({{"path", "产出/函.docx"}, {"markdown", "正文"}}, context);
    ASSERT_FALSE(done.is_error) << done.text;
    EXPECT_TRUE(fs::is_regular_file(work / "产出" / "函.docx"));
    EXPECT_NE(done.text.find("产出/函.docx"), std::string::npos) << done.text;
}

TEST_F(DocxWriteTest, LearnedTemplatesAreFoundByIdOrNameAndListedWhenNothingMatches) {
    // A is saved a day before B, so the refusal below lists them newest first, as "B、A".
    learn("A", "2026-03-01T00:00:00Z");
    learn("B", "2026-03-02T00:00:00Z");
    EXPECT_EQ(write({{"template", "律所"}}).text,
              "docx_write 失败：没有模板「律所」；可选 t1（法院）、t2（意见书）、t3（备忘录）、t4（报告）、t5（内部）、t6（合同），"
              "不填则用默认报告排版；你自学的模板：B、A");
    // Stored ids have the form "custom:<id>". Cutting after the colon gives the bare form, which
    // the lookup matches by putting the prefix back on.
    const std::string bare_a = learned_ids[0].substr(learned_ids[0].find(':') + 1);
    for (const std::string& ref : {std::string("A"), learned_ids[0], bare_a}) {
        const auto done = write({{"template", ref}});
        EXPECT_TRUE(done.text.ends_with("排版：自定义模板「A」" + kAfter)) << ref << done.text;
    }
}

TEST_F(DocxWriteTest, ATakenNameGetsTheNextFreeOneAndTheDocumentReadsBack) {
    // Both writes ask for the same name. The second must leave the first file in place and report
    // the numbered name it really got.
    const auto first = write({{"title", "关于某某事项的律师函"}}, "out.docx");
    const auto second = write({{"title", "关于某某事项的律师函"}}, "out.docx");
    EXPECT_TRUE(first.text.starts_with("已生成「out.docx」")) << first.text;
    EXPECT_TRUE(second.text.starts_with("已生成「out（2）.docx」")) << second.text;
    // An absolute path inside the work folder is accepted, its missing folders are created, and
    // the upper-case extension passes the check and is kept in the name.
    EXPECT_TRUE(write({}, work / "产出" / "新" / "x.DOCX").text.starts_with("已生成「产出/新/x.DOCX」"));
    // A temporary copy left behind by publishing would appear here as a third name. "x.DOCX" is
    // absent because it lies in a subfolder.
    EXPECT_EQ(regular_files(work), (std::set<std::string>{"out.docx", "out（2）.docx"}));
    // The checks above have already run when this skips; what is left out is reading the text back
    // through LibreOffice.
    if (!ct::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
    qm::testing::TempDir dir;
    std::ifstream in(ct::soffice_convert(dir, work / "out.docx", "txt:Text (encoded):UTF8", "txt"));
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("正文第一段。"), std::string::npos) << text;
}

// Word shows who wrote the file and when: the author given or the default,
// and the time of the write, whichever writer made the package.
TEST_F(DocxWriteTest, TheFileRecordsItsAuthorAndCreationTime) {
    learn("A", "2026-03-01T00:00:00Z");
    // Creator is given as it stands in the XML, so "<A&B>" is expected in escaped form. Between
    // them the cases go through the built-in report, a document type, a built-in design and a
    // learned template, which do not share one writer call.
    struct Case {
        core::Json extra;
        std::string creator;
    } cases[] = {
        {{{"title", "工作记录"}}, "卷宗台 Agent"},
        {{{"title", "工作记录"}, {"author", "  "}}, "卷宗台 Agent"},
        {{{"title", "关于某某事项的律师函"}, {"author", "张律师 <A&B>"}}, "张律师 &lt;A&amp;B&gt;"},
        {{{"template", "t1"}, {"author", "李四"}}, "李四"},
        {{{"template", "A"}, {"author", "王五"}}, "王五"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "属性" + std::to_string(++n) + ".docx";
        // The file records whole seconds, so the lower bound is rounded down: a write begun at
        // 12:00:00.700 is stored as 12:00:00 and would otherwise seem to precede its own start.
        const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        const auto done = write(c.extra, name);
        const auto after = std::chrono::system_clock::now();
        ASSERT_FALSE(done.is_error) << c.extra.dump() << done.text;
        std::ifstream in(work / name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        auto core_part = exports::read_docx_part(bytes, "docProps/core.xml");
        ASSERT_TRUE(core_part) << c.extra.dump() << core_part.error();
        EXPECT_NE(core_part->find("<dc:creator>" + c.creator + "</dc:creator>"), std::string::npos) << *core_part;
        const std::string open = R"(<dcterms:created xsi:type="dcterms:W3CDTF">)";
        const auto at = core_part->find(open);
        ASSERT_NE(at, std::string::npos) << *core_part;
        // A time such as 2026-03-01T00:00:00Z is 20 characters long, so finding the Z at the end
        // confirms both whole seconds and UTC.
        const std::string created = core_part->substr(at + open.size(), 20);
        EXPECT_TRUE(created.ends_with("Z")) << created;
        const auto when = core::parse_rfc3339(created);
        ASSERT_TRUE(when) << created;
        EXPECT_TRUE(*when >= before && *when <= after) << created;
        // Under the packaging rules of Office files a part needs a declared content type and a
        // relationship leading to it; the presence of core.xml alone would not make a reader pick
        // it up.
        auto types = exports::read_docx_part(bytes, "[Content_Types].xml");
        auto rels = exports::read_docx_part(bytes, "_rels/.rels");
        ASSERT_TRUE(types && rels);
        EXPECT_NE(types->find(R"(PartName="/docProps/core.xml")"), std::string::npos) << *types;
        EXPECT_NE(rels->find(R"(Target="docProps/core.xml")"), std::string::npos) << *rels;
    }
    if (!ct::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
    qm::testing::TempDir dir;
    // "属性3.docx" comes from the third case, the one whose author contains markup characters.
    // Reordering the cases means changing this name.
    std::ifstream in(ct::soffice_convert(dir, work / "属性3.docx", "fodt", "fodt"));
    const std::string flat((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(flat.find("<meta:initial-creator>张律师 &lt;A&amp;B&gt;</meta:initial-creator>"), std::string::npos) << flat.substr(0, 2000);
    EXPECT_NE(flat.find("<meta:creation-date>"), std::string::npos);
}

// The agent's review marks become tracked changes and comments under the
// call's author in every layout the tool offers, never literal text; a
// comment in a heading the layout takes for the title or the cover leaves
// the package whole. LibreOffice shows the changes and the comment.
TEST_F(DocxWriteTest, ReviewMarksBecomeTrackedChangesAndCommentsInEveryLayout) {
    learn("A", "2026-03-01T00:00:00Z");
    // Holds one insertion, one deletion and one replacement, plus a comment in the heading and
    // another in the paragraph. The heading matters because a layout may take it for the title or
    // the cover.
    const std::string marked =
        "# 律师函{>>标题批注<<}\n\n## 一、事实\n\n逾期{++新增++}利息{--删除--}按{~~旧~>新~~}标准计算。{>>批注<<}\n";
    struct Case {
        core::Json extra;
        std::string author;
    } cases[] = {
        {{{"title", "工作记录"}}, "卷宗台 Agent"},
        {{{"title", "关于某某事项的律师函"}, {"author", "张律师 <A&B>"}}, "张律师 &lt;A&amp;B&gt;"},
        {{{"template", "t1"}}, "卷宗台 Agent"},
        {{{"template", "A"}, {"author", "王五"}}, "王五"},
        {{{"family", "court"}, {"structure", "cover_toc"}}, "卷宗台 Agent"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "审阅" + std::to_string(++n) + ".docx";
        core::Json extra = c.extra;
        extra["markdown"] = marked;
        const auto done = write(extra, name);
        ASSERT_FALSE(done.is_error) << c.extra.dump() << done.text;
        std::ifstream in(work / name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // A missing part turns into an empty string, so it shows up as a failed count or search
        // below instead of stopping on a bad dereference.
        const std::string document = exports::read_docx_part(bytes, "word/document.xml").value_or("");
        // Callers pass tags with their trailing space: "<w:del" alone would also count
        // <w:delText>, and "<w:ins" would count elements such as <w:insideH>.
        const auto count = [&](std::string_view what) {
            std::size_t k = 0;
            for (auto at = document.find(what); at != std::string::npos; at = document.find(what, at + 1)) ++k;
            return k;
        };
        // Two of each, because the replacement is written as a deletion of 旧 together with an
        // insertion of 新, next to the plain insertion and the plain deletion.
        EXPECT_EQ(count("<w:ins "), 2u) << c.extra.dump();
        EXPECT_EQ(count("<w:del "), 2u) << c.extra.dump();
        EXPECT_NE(document.find(R"(w:author=")" + c.author + R"(")"), std::string::npos) << c.extra.dump();
        // The marks are searched for as XML would hold them, with > written as &gt;, so that a
        // literal comment opener or replacement arrow is really found if it is there.
        for (const char* literal : {"{++", "{--", "{~~", "{&gt;&gt;", "~&gt;"})
            EXPECT_EQ(document.find(literal), std::string::npos) << c.extra.dump() << literal;
        const std::string comments = exports::read_docx_part(bytes, "word/comments.xml").value_or("");
        EXPECT_NE(comments.find(">批注<"), std::string::npos) << c.extra.dump() << comments;
        // Compares the two counts instead of fixing a number, because layouts may treat the
        // heading's comment differently. What has to hold is that comment references and range
        // starts balance.
        EXPECT_EQ(count("<w:commentReference "), count("<w:commentRangeStart ")) << c.extra.dump();
    }
    if (!ct::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
    // The files were numbered from 1 to n in the loop above, so this goes through the same
    // documents in the same order.
    for (int k = 1; k <= n; ++k) {
        qm::testing::TempDir dir;
        std::ifstream in(ct::soffice_convert(dir, work / ("审阅" + std::to_string(k) + ".docx"), "fodt", "fodt"));
        const std::string flat((std::istreambuf_iterator<char>(in)), {});
        const auto count = [&](std::string_view what) {
            std::size_t m = 0;
            for (auto at = flat.find(what); at != std::string::npos; at = flat.find(what, at + 1)) ++m;
            return m;
        };
        EXPECT_EQ(count("<text:insertion>"), 2u) << k;
        EXPECT_EQ(count("<text:deletion>"), 2u) << k;
        EXPECT_NE(flat.find("<text:p>批注</text:p>"), std::string::npos) << k;
        EXPECT_EQ(flat.find("{++"), std::string::npos) << k;
    }
}

// A document with a relation diagram: every layout the tool writes draws
// the diagram as a picture where its block stood, and neither the package
// nor the pages LibreOffice makes of it hold a line of the map's source.
TEST_F(DocxWriteTest, EveryLayoutDrawsTheRelationDiagram) {
    learn("A", "2026-03-01T00:00:00Z");
    // The sentences before and after the fenced block serve as landmarks: the picture has to
    // appear between "关系如下" and "借款成立".
    const std::string markdown =
        "# 案件分析\n\n一、当事人之间的关系如下。\n\n```quillmark-visual\n"
        "{\"layout\": \"legal_relation\", \"title\": \"借款担保关系\",\n"
        " \"nodes\": [{\"id\": \"lender\", \"label\": \"出借人张伟\"}, {\"id\": \"borrower\", \"label\": \"借款人李强\"}],\n"
        " \"relations\": [{\"from\": \"lender\", \"to\": \"borrower\", \"label\": \"民间借贷\"}]}\n```\n\n"
        "二、结论：借款成立。\n";
    // The built-in report, a learned template, a built-in design, a document
    // type and a composed layout.
    const std::vector<core::Json> layouts = {
        {{"title", "工作记录"}},
        {{"template", "A"}},
        {{"template", "t2"}},
        {{"title", "关于借款事项的律师函"}},
        {{"family", "court"}, {"structure", "cover"}},
    };
    std::vector<fs::path> words;
    for (const core::Json& layout : layouts) {
        // Numbered from the files collected so far, which gives "图1.docx" to "图5.docx". A failed
        // assertion ends the test, so words[k] belongs to layouts[k] when the conversion loop is
        // reached.
        const fs::path name = "图" + std::to_string(words.size() + 1) + ".docx";
        core::Json extra = layout;
        extra["markdown"] = markdown;
        const auto done = write(extra, name);
        ASSERT_FALSE(done.is_error) << layout.dump() << done.text;
        std::ifstream in(work / name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        const std::string document = exports::read_docx_part(bytes, "word/document.xml").value_or("");
        const size_t picture = document.find("<pic:pic");
        ASSERT_NE(picture, std::string::npos) << layout.dump();
        // Searching on from just past the first picture proves there is exactly one, so a diagram
        // drawn twice fails here.
        EXPECT_EQ(document.find("<pic:pic", picture + 1), std::string::npos) << layout.dump() << ": one drawing";
        EXPECT_TRUE(document.find("关系如下") < picture && picture < document.find("借款成立")) << layout.dump();
        // These strings occur in the diagram's block and nowhere else in the Markdown, so finding
        // one means source text has leaked into the document body.
        for (std::string_view source : {"legal_relation", "民间借贷", "quillmark-visual", "borrower"})
            EXPECT_EQ(document.find(source), std::string::npos) << layout.dump() << " holds " << source;
        // The picture's relationship leads to a PNG in the package.
        const std::string rels = exports::read_docx_part(bytes, "word/_rels/document.xml.rels").value_or("");
        const size_t embed = document.find("r:embed=\"", picture);
        ASSERT_NE(embed, std::string::npos) << layout.dump();
        // r:embed=" is 9 characters long; the id runs from there to the next quotation mark.
        const std::string rel_id = document.substr(embed + 9, document.find('"', embed + 9) - embed - 9);
        const size_t rel = rels.find("Id=\"" + rel_id + "\"");
        ASSERT_NE(rel, std::string::npos) << layout.dump() << rels;
        // Goes back to the opening bracket of the same relationship element first, because Target
        // may stand before or after Id. The 8 below is the length of Target=".
        const size_t target = rels.find("Target=\"", rels.rfind('<', rel));
        const std::string media = rels.substr(target + 8, rels.find('"', target + 8) - target - 8);
        EXPECT_TRUE(media.starts_with("media/") && media.ends_with(".png")) << layout.dump() << media;
        auto package = docx_package::open_docx_package(bytes);
        ASSERT_TRUE(package) << layout.dump() << package.error();
        // Relationship targets of the main document are relative to the word folder, while part
        // names count from the package root, hence the added "word/".
        const auto part = std::ranges::find(package->parts, "word/" + media, &docx_package::DocxPart::name);
        ASSERT_NE(part, package->parts.end()) << layout.dump() << media;
        // A PNG file begins with byte 0x89 followed by the letters PNG. The hex escape ends after
        // 89 because P is not a hex digit.
        EXPECT_TRUE(part->bytes.starts_with("\x89PNG")) << layout.dump();
        words.push_back(work / name);
    }

    // As a reader opens the files: one picture on the pages, the text around
    // it, no line of the source.
    if (!ct::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
    qm::testing::TempDir dir;
    // A program that cannot be run yields an empty string, so its absence appears below as a
    // missing PDF or missing text.
    const auto run = [](const std::string& program, const std::vector<std::string>& args) {
        auto done = core::run_process(
            core::ProcessSpec{.program = program, .args = args, .timeout = std::chrono::milliseconds(300'000)});
        return done ? done->stdout_data : std::string();
    };
    // A profile folder of its own keeps this soffice run apart from the user's settings and from a
    // LibreOffice that is already open.
    std::vector<std::string> args = {"-env:UserInstallation=file://" + (dir / "profile").string(), "--headless",
                                     "--convert-to", "pdf", "--outdir", (dir / "lo").string()};
    // The documents are converted in a single start of soffice, which saves launching it once per
    // file.
    for (const fs::path& docx : words) args.push_back(docx.string());
    run("soffice", args);
    for (size_t k = 0; k < words.size(); ++k) {
        const fs::path pdf = dir / "lo" / (words[k].stem().string() + ".pdf");
        ASSERT_TRUE(fs::exists(pdf)) << layouts[k].dump();
        std::istringstream listed(run("pdfimages", {"-list", pdf.string()}));
        std::string line;
        size_t images = 0;
        // pdfimages -list prints two header lines before its table, hence i >= 2. The third column
        // is the type, and counting just "image" leaves out the soft mask that a picture with
        // transparency brings as a row of its own.
        for (int i = 0; std::getline(listed, line); ++i) {
            std::istringstream columns(line);
            std::string page, number, type;
            if (i >= 2 && columns >> page >> number >> type && type == "image") ++images;
        }
        EXPECT_EQ(images, 1u) << layouts[k].dump();
        std::string text = run("pdftotext", {pdf.string(), "-"});
        // pdftotext may put spaces between Chinese characters, which would break up the phrases
        // searched for below.
        std::erase(text, ' ');
        EXPECT_NE(text.find("借款成立"), std::string::npos) << layouts[k].dump() << text;
        for (std::string_view source : {"legal_relation", "民间借贷", "borrower"})
            EXPECT_EQ(text.find(source), std::string::npos) << layouts[k].dump() << " prints " << source;
    }
}

// Shows that a write killed after its hidden copy is complete, but before the link to the final
// name, neither leaves a file under that name nor blocks a later write.
TEST_F(DocxWriteTest, AWriteKilledBeforeItsNameLeavesNoFileUnderIt) {
    const pid_t pid = ::fork();
    // The child replaces itself with this same binary through /proc/self/exe, and the initializer
    // at the top does the write while the new process starts up. Should that initializer let it
    // pass, --gtest_list_tests makes it list the tests instead of running them again.
    if (pid == 0) {
        ::setenv(kKillFolderEnv, work.c_str(), 1);
        ::execl("/proc/self/exe", "docx-write-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
        // Reached only when exec fails, since a successful exec does not return.
        std::_Exit(6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child must have died by the signal. An ordinary exit, such as 4, 5 or 6, means the hook
    // was not reached or did not kill it, and the raw status is printed.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_FALSE(fs::exists(work / "函.docx"));
    const auto again = docx_write({{"path", at("函.docx")}, {"markdown", "正文"}}, context);
    // The plain name without "（2）" shows that the killed write had not claimed it.
    EXPECT_TRUE(again.text.starts_with("已生成「函.docx」")) << again.text;
}

}  // namespace
}  // namespace qm::office_tools
