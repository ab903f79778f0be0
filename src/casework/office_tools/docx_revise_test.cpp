/*
 * Drives the docx revision end to end against real files in a temporary work folder and real rows
 * in the test database, then reads the written packages back to see what changed. The fixture
 * builds a session whose context points at both; a test puts a draft down, binds it if it is to be
 * protected, revises it and compares the answer text, the files and the row state. Binding has to
 * come after the draft is written, because it records the hash of the bytes on disk. One test runs
 * this same binary again as a child that kills itself halfway, which is handled by a static
 * initializer before any test starts. The naming helpers and the session lock are checked on their
 * own, without the fixture.
 */
#include "casework/office_tools/docx_revise.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "casework/contract_review/contract_fixture_test_support.h"
#include "foundation/core/hash.h"
#include "foundation/db/database.h"
#include "casework/independent_pi/test_fixture.h"
#include "casework/office_tools/output_files.h"
#include "documents/word_review/annotations.h"
#include "documents/word_review/word_review_test_support.h"

namespace qm::office_tools {
namespace {

namespace fs = std::filesystem;
namespace wt = word_review::testing;
using independent_pi::IndependentToolContext;

// Read in binary so that hashes and comparisons see the exact bytes. A file that cannot be opened
// gives an empty string, not an error.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A small package of our own with the parts Word needs to take comments.
std::string draft_docx(const std::vector<std::string>& paragraphs) {
    // Each string becomes one paragraph, so its position in the vector is the paragraph_index an
    // edit has to name.
    std::string body;
    for (const auto& p : paragraphs) body += wt::p(p);
    return wt::docx(body, {{"[Content_Types].xml",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/"
                            "package/2006/content-types\"><Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                            "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
                            "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"}});
}

constexpr const char* kKillEnv = "QM_DOCX_REVISE_KILL";

// Shared by the child and the parent, so the revision tried after the crash is the same one that
// was interrupted. It needs 代理 in the first paragraph of whatever document it is given.
core::Json kill_replace(const std::string& path) {
    return {{"path", path},
            {"edits", core::Json::array({{{"paragraph_index", 0}, {"anchor_text", "代理"}, {"replacement", "辩护"}}})}};
}

// In the child: a protected revision that dies once its output is written,
// before its row is confirmed. The variable holds the database file, the
// folder, the session, the data space and the draft, a line each.
[[maybe_unused]] const bool kill_child_ran = [] {
    // This runs while the program's globals are initialized, before main. In an ordinary test run
    // the variable is unset and the initializer returns at once; in the child it never returns, so
    // no test is run there.
    const char* given = std::getenv(kKillEnv);
    if (!given) return false;
    std::istringstream in(given);
    std::string database_path, folder, session, space, draft;
    // The order of these reads must match the order in which the parent joins the values. One
    // value a line lets paths hold spaces, but not line breaks.
    std::getline(in, database_path);
    std::getline(in, folder);
    std::getline(in, session);
    std::getline(in, space);
    std::getline(in, draft);
    // The child opens its own connection to the parent's database file, so the row it reserves is
    // still there for the parent to read after the child is dead.
    auto pool = db::open_business_pool(db::business_connect_options(database_path));
    if (!pool) std::_Exit(3);
    commands::ManagedState state;
    IndependentToolContext context;
    context.application = &state;
    context.database = std::make_shared<db::V5Database>(std::move(*pool));
    context.cwd = folder;
    context.session_id = session;
    context.data_space_id = space;
    DocxReviseHooks hooks;
    // SIGKILL cannot be caught, so no destructor, rollback or cleanup of this process runs after
    // the output is written. That is the state a real crash leaves.
    hooks.before_confirm = [] { ::raise(SIGKILL); };
    const auto done = run_docx_revise(kill_replace(draft), context, {}, hooks);
    // Reached only if the hook did not kill the process: 4 means the revision finished, 5 that it
    // was refused. With 3 for a database that would not open and 6 for a failed exec, the parent's
    // failure message tells the cases apart.
    std::_Exit(done ? 4 : 5);
}();

class DocxReviseTest : public independent_pi::testing::IndependentPiFixture {
protected:
    void SetUp() override {
        IndependentPiFixture::SetUp();
        // Bindings are matched by canonical path, so the folder is resolved first. Were the
        // temporary folder reached through a link, the registered paths would otherwise differ
        // from the ones the revision looks up.
        work = fs::canonical(base / "work");
        session = insert_session(work);
        context.application = &state;
        // An aliasing pointer with an empty owner: it points at the fixture's database but does
        // not own it, so dropping the context never deletes it. The fixture must outlive the
        // context.
        context.database = std::shared_ptr<db::V5Database>(std::shared_ptr<void>(), &database());
        context.cwd = work;
        context.session_id = session;
        context.data_space_id = space;
    }
    fs::path put(const std::string& name, const std::string& bytes) {
        const fs::path path = work / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Registers the path with the hash of its present bytes, so a later put on the same path makes
    // the binding stale. The assertion here leaves only this helper; the calling test would go on.
    void bind(const fs::path& path) {
        ASSERT_TRUE(independent_pi::register_review_bindings(database(), session, space,
                                                             {{path.string(), core::sha256_hex(read_all(path))}}));
    }
    // Calls the revision directly, without the session lock that the arm takes, so it suits tests
    // that make one call at a time.
    std::expected<std::string, std::string> revise(core::Json args) { return run_docx_revise(args, context); }
    static core::Json replace(const fs::path& path, std::string anchor, std::string replacement, size_t index = 0) {
        return {{"path", path.string()},
                {"edits", core::Json::array({{{"paragraph_index", index}, {"anchor_text", anchor}, {"replacement", replacement}}})}};
    }
    std::string state_of(const fs::path& path) {
        // The inner coalesce turns a missing row into 'none', so an unprotected file can be told
        // from one whose row is pending or ready.
        return text("SELECT coalesce((SELECT state FROM independent_pi_review_bindings WHERE session_id = " + q(session) +
                    " AND path = " + q(path.string()) + "), 'none')")
            .value_or("none");
    }
    // Looks at this folder only, not at subfolders. Names starting with a dot are counted too, so
    // a leftover temporary file would show up in the total.
    size_t files_in(const fs::path& folder) {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(folder)) n += e.is_regular_file();
        return n;
    }

    fs::path work;
    std::string session;
    IndependentToolContext context;
};

TEST_F(DocxReviseTest, ABoundDraftIsRevisedIntoAProtectedCopy) {
    const fs::path draft = put("起诉状.docx", draft_docx({"原告张三", "被告应支付货款十万元。"}));
    const std::string before = read_all(draft);
    bind(draft);
    auto answer = revise(replace(draft, "十万元", "十二万元", 1));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->starts_with("已生成「起诉状（修订版）.docx」，原文件未改动。\n"
                                    "本会话的 docx_revise 已保护该稿的文件版本；其他文件写入工具不受此保护。\n"
                                    "行内修订 1 处，批注 0 处。"))
        << *answer;
    EXPECT_EQ(read_all(draft), before);
    const fs::path output = work / "起诉状（修订版）.docx";
    EXPECT_EQ(state_of(output), "ready");
    // The output's row names the draft it was made from, next to its own state.
    EXPECT_EQ(text("SELECT parent_path FROM independent_pi_review_bindings WHERE path = " + q(output.string())),
              draft.string());
    auto marks = word_review::read_docx_annotations(read_all(output));
    ASSERT_TRUE(marks) << marks.error();
    // Only what differs is revised: the shared "十" and "万元" stay as they were.
    ASSERT_EQ(marks->revisions.size(), 1u);
    EXPECT_EQ(marks->revisions[0].kind + marks->revisions[0].new_text, "insertion二");
    EXPECT_EQ(marks->revisions[0].author, "AI 助手");

    // The output is checked against exactly the bytes that were written.
    auto again = revise(replace(output, "原告", "上诉人", 0));
    // The output can be revised in turn because its own row is ready. The new name is 修订版 2 and
    // not a second （修订版） after the first, since the old label is stripped before the number is
    // chosen.
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->starts_with("已生成「起诉状（修订版 2）.docx」")) << *again;
    // Writing over a protected output behind the tool's back leaves the row with the old hash, so
    // the next revision of it is refused.
    put("起诉状（修订版 2）.docx", draft_docx({"被改过"}));
    EXPECT_EQ(revise(replace(work / "起诉状（修订版 2）.docx", "被改过", "x")).error(),
              "文件已变化，请刷新文档后重新引用并发送。");
}

TEST_F(DocxReviseTest, AChangedOrRespelledDraftIsRefusedAndNothingIsWritten) {
    const fs::path draft = put("案卷/代理词.docx", draft_docx({"代理意见如下"}));
    bind(draft);
    // The link leads to the bound draft and its bytes match, yet this spelling is refused: what
    // counts is the registered path, not the file it reaches.
    fs::create_symlink(draft, work / "link.docx");
    EXPECT_EQ(revise(replace(work / "link.docx", "代理", "辩护")).error(),
              "审阅会话只接受已登记的规范路径；请重新引用文件并发送，或新建会话。");
    // One added full stop is enough to change the hash. The count of 1 below shows that neither
    // refusal left an output beside the draft.
    put("案卷/代理词.docx", draft_docx({"代理意见如下。"}));
    EXPECT_EQ(revise(replace(draft, "代理", "辩护")).error(), "文件已变化，请刷新文档后重新引用并发送。");
    EXPECT_EQ(files_in(work / "案卷"), 1u);
    // An output whose protection was left unfinished stays blocked.
    const fs::path left = put("案卷/代理词（修订版）.docx", draft_docx({"代理意见如下"}));
    // Reserved and never confirmed, so the row stays pending. The hash "h" does not match the file
    // either, and the answer still speaks of the unfinished registration: the state is judged
    // before the bytes.
    ASSERT_TRUE(independent_pi::reserve_review_output(database(), session, space, left.string(), "h", draft.string()));
    EXPECT_EQ(revise(replace(left, "代理", "辩护")).error(), "该修订稿的登记未完成，请新建会话并核对文件。");
}

TEST_F(DocxReviseTest, ArgumentsAndEditsAreCheckedBeforeAnythingIsWritten) {
    const fs::path draft = put("a.docx", draft_docx({"甲方", "乙方"}));
    core::Json many = core::Json::array();
    // One more than the limit of 50. Each entry is valid by itself, so the count alone can cause
    // the refusal.
    for (int i = 0; i < 51; ++i) many.push_back({{"paragraph_index", 0}, {"replacement", "x"}});
    struct Case {
        core::Json args;
        std::string text;
    };
    // The rows also fix the order of the checks. a.doc does not exist but is refused for its
    // extension, so the extension comes before existence; the rows with a bad author,
    // track_changes or output_path carry no edits at all, so those come before the edits. Edits
    // are numbered from 1 in the answers: the bad second entry is 第 2 条.
    const std::vector<Case> cases = {
        {{{"path", "  "}}, "path 必填"},
        // A relative path is read from the working folder, as every tool reads one.
        {{{"path", "b.docx"}}, "文件不存在或不可读"},
        {{{"path", "a.doc"}}, "只支持 .docx 文件（.doc 请先用 read_document 读取内容）"},
        {{{"path", (work / "a.doc").string()}}, "只支持 .docx 文件（.doc 请先用 read_document 读取内容）"},
        {{{"path", (work / "b.docx").string()}}, "文件不存在或不可读"},
        {{{"path", draft.string()}, {"author", std::string(41 * 3, 'a').substr(0, 41)}}, "author 不能超过 40 字"},
        {{{"path", draft.string()}, {"track_changes", "yes"}}, "track_changes 必须是布尔值"},
        {{{"path", draft.string()}, {"output_path", 5}}, "output_path 必须是字符串"},
        {{{"path", draft.string()}, {"edits", core::Json::object()}}, "edits 必填"},
        {{{"path", draft.string()}, {"edits", core::Json::array()}}, "edits 需要 1 到 50 条"},
        {{{"path", draft.string()}, {"edits", many}}, "edits 需要 1 到 50 条"},
        {{{"path", draft.string()}, {"edits", {{{"paragraph_index", 0}}, "x"}}}, "第 2 条缺少 paragraph_index"},
        {{{"path", draft.string()}, {"edits", {{{"paragraph_index", 0}, {"part", 3}}}}}, "第 1 条的 part 必须是字符串"},
        {{{"path", draft.string()}, {"edits", {{{"paragraph_index", 0}}}}}, "第 1 条既没有替换文字、批注也没有脚注"},
        {{{"path", draft.string()}, {"edits", {{{"cell_label", "金额"}}}}},
         "第 1 条用了 cell_label，必须给 replacement（要填进右格的文字）"},
        {{{"path", draft.string()}, {"edits", {{{"paragraph_index", 0}, {"replacement", "x"}}}}, {"old_terms", "甲"}},
         "old_terms 必须是字符串数组"},
    };
    for (const auto& c : cases) EXPECT_EQ(revise(c.args).error(), c.text) << c.args.dump();
    // Exactly 40 characters of author are taken.
    core::Json forty = replace(draft, "甲方", "丙方");
    forty["author"] = std::string(40, 'a');
    // A blank output_path and a null track_changes are accepted here, unlike the number and the
    // string refused above.
    forty["output_path"] = "   ";
    forty["track_changes"] = nullptr;
    auto taken = revise(forty);
    EXPECT_TRUE(taken) << taken.error();

    // Words that cannot be placed become a comment on the paragraph in a
    // tracked revision; in a clean draft they are skipped.
    auto degraded = revise(replace(draft, "不存在的字", "x"));
    ASSERT_TRUE(degraded) << degraded.error();
    EXPECT_NE(degraded->find("降级：第 1 条：原文片段未能在该段精确定位，或覆盖到复杂格式，已改为整段批注"), std::string::npos)
        << *degraded;
    // Counted after the two revisions above have written their outputs, so the comparison below
    // measures the refused call alone.
    const size_t before = files_in(work);
    core::Json untracked = replace(draft, "不存在的字", "x");
    // Skipping the only edit leaves nothing to apply, and the whole call is then refused instead
    // of writing an unchanged copy.
    untracked["track_changes"] = false;
    auto refused = revise(untracked);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("没有可应用的修改。第 1 条：原文片段未能在该段精确定位")) << refused.error();
    EXPECT_EQ(files_in(work), before);
}

TEST_F(DocxReviseTest, AnUnprotectedOutputTakesTheNextFreeName) {
    const fs::path draft = put("a.docx", draft_docx({"甲方", "乙方"}));
    core::Json args = replace(draft, "甲方", "丙方");
    // A relative output path is read from the work folder. The draft is not bound, so the answer
    // has no sentence about protection and no row is made for the output.
    args["output_path"] = "out.docx";
    args["track_changes"] = false;
    auto first = revise(args);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->starts_with("已生成「out.docx」，原文件未改动。\n不留痕：直接替换 1 处，批注 0 处。")) << *first;
    // The same arguments again: out.docx is taken now, so the second copy becomes out（2）.docx and
    // the first is not overwritten. With the draft that makes the three files counted below.
    auto second = revise(args);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->starts_with("已生成「out（2）.docx」")) << *second;
    // No hidden file is left beside them.
    EXPECT_EQ(files_in(work), 3u);
    EXPECT_EQ(state_of(work / "out.docx"), "none");
    // Resolves to the parent of the work folder, so it is refused although the extension is right.
    args["output_path"] = "../elsewhere.docx";
    EXPECT_EQ(revise(args).error(), "只能写入本会话工作目录内的文件");
    args["output_path"] = "x.txt";
    EXPECT_EQ(revise(args).error(), "只支持 .docx 文件");
}

TEST_F(DocxReviseTest, CommentsFootnotesAndTheResidueLine) {
    const fs::path draft = put("a.docx", draft_docx({"本案原告李四", "李四诉称"}));
    // The first edit counts once as a replacement and once as a comment. The second gives no
    // anchor_text, so its footnote goes to the end of the paragraph and is reported as a fallback.
    core::Json args = {{"path", draft.string()},
                       {"old_terms", {"李四", " "}},
                       {"track_changes", false},
                       {"edits", core::Json::array({{{"paragraph_index", 0}, {"anchor_text", "李四"}, {"replacement", "王五"},
                                                     {"comment", "换了当事人"}},
                                                    {{"paragraph_index", 1}, {"footnote", "见起诉状"}}})}};
    auto answer = revise(args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_NE(answer->find("不留痕：直接替换 1 处，批注 1 处，脚注 1 处。"), std::string::npos) << *answer;
    EXPECT_NE(answer->find("降级：第 2 条：未提供原文片段，脚注挂在段末"), std::string::npos) << *answer;
    // The residue is counted in the new text, after the edits: paragraph 0 lost its 李四, paragraph
    // 1 still has one. The paragraph number in this line counts from 0, as paragraph_index does,
    // while the edits are numbered from 1.
    EXPECT_NE(answer->find("残留检查：新稿里还有 1 处旧字没换掉——「李四」1 处（第 1 段）。"), std::string::npos) << *answer;
    auto marks = word_review::read_docx_annotations(read_all(work / "a（新稿）.docx"));
    ASSERT_TRUE(marks) << marks.error();
    ASSERT_EQ(marks->comments.size(), 1u);
    // The comment sits on the new words, because the old ones no longer exist in a clean draft.
    EXPECT_EQ(marks->comments[0].original_text, "王五");
    EXPECT_EQ(marks->body_paragraphs[0], "本案原告王五");
}

TEST_F(DocxReviseTest, ACellLabelFillsTheEmptyCellToItsRight) {
    // One row with a label cell and a cell holding only an empty paragraph. Cell paragraphs are
    // listed in document order with the rest of the body, so the filled cell comes third when the
    // draft is read back.
    const std::string table = "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>标的额</w:t></w:r></w:p></w:tc><w:tc><w:p/></w:tc></w:tr></w:tbl>";
    const fs::path draft = put("收案表.docx", wt::docx(wt::p("收案登记") + table,
                                                       {{"[Content_Types].xml", "<Types></Types>"}}));
    // No paragraph_index is given: the label finds the place. The spaces around it are ignored in
    // the match.
    core::Json args = {{"path", draft.string()},
                       {"track_changes", false},
                       {"edits", {{{"cell_label", " 标的额 "}, {"replacement", "10 万元"}}}}};
    auto answer = revise(args);
    ASSERT_TRUE(answer) << answer.error();
    auto marks = word_review::read_docx_annotations(read_all(work / "收案表（新稿）.docx"));
    ASSERT_TRUE(marks) << marks.error();
    EXPECT_EQ(marks->body_paragraphs, (std::vector<std::string>{"收案登记", "标的额", "10 万元"}));
    args["edits"][0]["cell_label"] = "不存在的格";
    EXPECT_TRUE(revise(args).error().starts_with("第 1 条：")) << revise(args).error();
    // The label is put back to one that exists, so the refusal below can only come from the part.
    args["edits"][0]["cell_label"] = "标的额";
    args["edits"][0]["part"] = "header1";
    EXPECT_EQ(revise(args).error(), "第 1 条：cell_label 只用于正文表格");
}

// Revisions of one session run one after the other: four at once give four
// protected outputs under four names, each confirmed.
TEST_F(DocxReviseTest, OneSessionsRevisionsNeverOverlap) {
    const fs::path draft = put("合同.docx", draft_docx({"甲方应付款"}));
    bind(draft);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own slot and the vector never moves
    // under them.
    std::vector<independent_pi::IndependentToolOutcome> outcomes(4);
    for (size_t i = 0; i < outcomes.size(); ++i)
        threads.emplace_back([&, i] { outcomes[i] = docx_revise_arm(replace(draft, "甲方", "乙方"), context); });
    for (auto& t : threads) t.join();
    std::set<std::string> firsts;
    for (const auto& o : outcomes) {
        EXPECT_FALSE(o.is_error) << o.text;
        // The first line of an answer names its output, so four distinct first lines mean that no
        // two calls took the same name.
        firsts.insert(o.text.substr(0, o.text.find('\n')));
    }
    EXPECT_EQ(firsts.size(), 4u);
    // Four outputs and the draft itself, whose own row is ready too.
    EXPECT_EQ(number("SELECT count(*) FROM independent_pi_review_bindings WHERE state = 'ready' AND session_id = " + q(session)), 5);
    EXPECT_EQ(docx_revise_arm({{"path", "x"}}, context).text,
              "docx_revise 失败：只支持 .docx 文件（.doc 请先用 read_document 读取内容）");
}

TEST(OutputNames, NumberedNamesAndStems) {
    // The second argument counts the names already tried: 0 keeps the name as it is, and n gives
    // the number n + 1, so 1 gives （2） and 199 gives （200）. The number goes before the extension,
    // or at the end if there is none.
    EXPECT_EQ(next_free_name("/w/out.docx", 0), fs::path("/w/out.docx"));
    EXPECT_EQ(next_free_name("/w/out.docx", 1), fs::path("/w/out（2）.docx"));
    EXPECT_EQ(next_free_name("/w/out.docx", 199), fs::path("/w/out（200）.docx"));
    EXPECT_EQ(next_free_name("/w/README", 1), fs::path("/w/README（2）"));
    struct Case {
        std::string stem, label, out;
    };
    // Suffixes are stripped until none is left, in full-width or plain brackets, with or without a
    // space before the digits. Another label or a number not in digits stays, and a stem that is
    // nothing but the label comes back empty.
    const std::vector<Case> strips = {
        {"起诉状（修订版）", "修订版", "起诉状"},   {"起诉状（修订版 2）（修订版 3）", "修订版", "起诉状"},
        {"起诉状(修订版12)", "修订版", "起诉状"},  {"起诉状（新稿）", "修订版", "起诉状（新稿）"},
        {"起诉状（修订版 二）", "修订版", "起诉状（修订版 二）"}, {"（修订版）", "修订版", ""},
    };
    for (const auto& c : strips) EXPECT_EQ(strip_label_suffixes(c.stem, c.label), c.out) << c.stem;
    // Leading and trailing spaces and dots are dropped, and each of / : * ? inside becomes an
    // underscore. A stem with nothing left falls back to 文档, and a long one is cut to 80
    // characters.
    EXPECT_EQ(clean_file_stem(" .a/b:c*?. "), "a_b_c__");
    EXPECT_EQ(clean_file_stem("..."), "文档");
    EXPECT_EQ(core::count_scalars(clean_file_stem(std::string(100 * 3, 'x'))), 80u);
    EXPECT_EQ(display_relative_path("/nowhere/a/b.docx", "/nowhere/a"), "b.docx");
    EXPECT_EQ(session_lock_for("s", "1").get(), session_lock_for("s", "1").get());
    // Kept in a variable so that this mutex is alive while the addresses are compared; a freed one
    // could pass its address on to the next and look equal.
    const auto other = session_lock_for("s", "2");
    EXPECT_NE(session_lock_for("s", "1").get(), other.get());
}

// A draft LibreOffice wrote, revised with tracked changes: LibreOffice reads
// the deletion, the insertion and the comment back.
TEST_F(DocxReviseTest, LibreOfficeReadsTheRevisionBack) {
    if (!contract_review::testing::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
    qm::testing::TempDir dir;
    const auto made = contract_review::testing::make_docx(
        dir, "答辩状", contract_review::testing::odf_paragraph("答辩人：某某公司") +
                           contract_review::testing::odf_paragraph("请求驳回原告全部诉讼请求。"));
    // The draft is copied into the session's work folder, where its output will appear.
    // LibreOffice's own files stay in the separate temporary folder.
    const fs::path draft = work / "答辩状.docx";
    fs::copy_file(made, draft);
    bind(draft);
    // 全部 and 部分 share no character at the start or at the end, so the change needs both a deletion
    // and an insertion. A pair such as 十万元 and 十二万元 would give an insertion alone.
    core::Json args = replace(draft, "全部", "部分", 1);
    args["edits"][0]["comment"] = "请核对请求范围";
    auto answer = revise(args);
    ASSERT_TRUE(answer) << answer.error();
    // Flat ODF is one plain XML file, so the change marks and the comment can be found by
    // searching its text without unpacking anything.
    const auto flat = contract_review::testing::soffice_convert(dir, work / "答辩状（修订版）.docx", "fodt", "fodt");
    const std::string text = read_all(flat);
    EXPECT_NE(text.find("<text:deletion>"), std::string::npos);
    EXPECT_NE(text.find("<text:insertion>"), std::string::npos);
    EXPECT_NE(text.find("请核对请求范围"), std::string::npos);
}

TEST_F(DocxReviseTest, ARevisionKilledBeforeItsConfirmLeavesItsOutputBlocked) {
    const fs::path draft = put("代理词.docx", draft_docx({"代理意见如下。"}));
    bind(draft);
    // SQLite reports an empty file name for a database held in memory. The child could not open
    // such a one, hence the check that follows.
    const std::string database_path = text("SELECT file FROM pragma_database_list WHERE name = 'main'").value_or("");
    ASSERT_FALSE(database_path.empty());
    const std::string given = database_path + "\n" + work.string() + "\n" + session + "\n" + space + "\n" + draft.string();
    // The child replaces itself with a fresh run of this binary at once, because an SQLite
    // connection must not be carried across a fork. The variable set before the exec makes the
    // static initializer take over; --gtest_list_tests means that, should it not, the run would
    // list the tests and not fork again.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(kKillEnv, given.c_str(), 1);
        ::execl("/proc/self/exe", "docx-revise-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
        std::_Exit(6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Death by SIGKILL is the one accepted ending. A normal exit, whatever its code, means that
    // the crash point was not reached.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const fs::path output = work / "代理词（修订版）.docx";
    // The file is complete on disk while its row is still pending, so its presence alone does not
    // make it a finished revision.
    ASSERT_TRUE(fs::exists(output));
    EXPECT_EQ(state_of(output), "pending");
    EXPECT_EQ(revise(kill_replace(output.string())).error(), "该修订稿的登记未完成，请新建会话并核对文件。");
    // The draft itself can still be revised; its next output takes the next name.
    auto again = revise(kill_replace(draft.string()));
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->starts_with("已生成「代理词（修订版 2）.docx」")) << *again;
}

}  // namespace
}  // namespace qm::office_tools
