// The conversation rebuilt from a session file, the markup clean-up of
// answers, and the preview commands, each over a test's own folder and data.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/core/json.h"
#include "foundation/core/json_text.h"
#include "casework/independent_pi/markup.h"
#include "casework/independent_pi/previews.h"
#include "casework/independent_pi/test_fixture.h"
#include "casework/independent_pi/transcript.h"
#include "models/host_tools/trial_print_pages.h"

namespace qm::independent_pi {
namespace {

using testing::kT;
namespace fs = std::filesystem;
using core::Json;

// Builds session files as text and checks what is read back from them. The small builders each
// give one finished JSON line, so a test writes a conversation by adding lines together. Those
// bytes go either straight to the artifact scanner or into the file that the fixture's session row
// points at, from which the transcript command answers. Failed questions and artifact history come
// from database rows instead, so a test sets those up separately. The preview tests at the end
// need no session file and work on real files in the session's folder.
std::string line(const Json& j) { return j.dump() + "\n"; }
std::string header(const fs::path& cwd) { return line({{"type", "session"}, {"id", "h"}, {"cwd", cwd.string()}}); }
std::string user(const std::string& id, const std::string& at, Json content) {
    return line({{"type", "message"}, {"id", id}, {"timestamp", at}, {"message", {{"role", "user"}, {"content", content}}}});
}
// The text block is written even when the text is empty, and the calls follow it in the same
// content array. Tests pass "toolUse" as the stop reason for a step that carries calls and "stop"
// for the answer that closes a turn. The timestamp is fixed at kT, so order among answers comes
// from their place in the file.
std::string assistant(const std::string& id, const std::string& text, const std::string& stop, Json calls = Json::array()) {
    Json content = Json::array({{{"type", "text"}, {"text", text}}});
    for (auto& c : calls) content.push_back(c);
    return line({{"type", "message"},
                 {"id", id},
                 {"timestamp", kT},
                 {"message", {{"role", "assistant"}, {"content", content}, {"stopReason", stop}}}});
}
// A content block and not a line of its own: it has to be handed to assistant(), which places it
// after the text. The id is what a later result line names to show which call it answers.
Json tool_call(const std::string& id, const std::string& name, const std::string& path) {
    return {{"type", "toolCall"}, {"id", id}, {"name", name}, {"arguments", {{"path", path}}}};
}
// Pairs with tool_call() through the call id, while the line's own id gets an "r-" prefix so that
// the two ids differ. The scanner tests depend on the text, since some tools name the file they
// wrote only there.
std::string result(const std::string& call_id, const std::string& name, bool is_error, const std::string& text = "ok") {
    return line({{"type", "message"},
                 {"id", "r-" + call_id},
                 {"timestamp", kT},
                 {"message",
                  {{"role", "toolResult"},
                   {"toolCallId", call_id},
                   {"toolName", name},
                   {"isError", is_error},
                   {"content", Json::array({{{"type", "text"}, {"text", text}}})}}}});
}

// Removing a block also tidies the blank lines it leaves: the four line feeds before the last word
// become two. Where nothing is removed, spaces and line feeds must survive, so the expected values
// differ in whitespace on purpose.
TEST(LeakedMarkup, BlocksAndTailsGoAndTextsWithoutMarkersStayByteForByte) {
    const std::string block = "<tool_call>read_file\n<arg_key>path</arg_key><arg_value>a.md</arg_value></tool_call>";
    EXPECT_EQ(strip_leaked_tool_call_markup("结论如下。" + block + "\n\n\n\n最后"), "结论如下。\n\n最后");
    EXPECT_EQ(strip_leaked_tool_call_markup("  前文 <｜tool▁calls▁begin｜><｜tool▁call▁begin｜>x"), "前文");
    EXPECT_EQ(strip_leaked_tool_call_markup("  没有标记\n\n\n"), "  没有标记\n\n\n");
    // A marker that no pattern matches leaves the text as it was.
    EXPECT_EQ(strip_leaked_tool_call_markup(" 说明 <tool_call> 这个标签 \n"), " 说明 <tool_call> 这个标签 \n");
    // A block that is never closed runs to the end of the text, and the space before it goes too.
    // The opening marker alone would not be enough, as the case above shows; here an argument key
    // follows it.
    EXPECT_EQ(strip_leaked_tool_call_markup("答 <tool_call>web_search <arg_key>q"), "答");
}

// Gives each test one session whose row names a session file in the test's own folder. Tests fill
// the file with write() and the table of failed questions with failed_send(), then read both back
// together through transcript().
class TranscriptTest : public testing::IndependentPiFixture {
protected:
    // The row is pointed at the file before any bytes exist, so a test has to call write() before
    // it can expect questions or answers. Setting the path here lets a test replace it later, as
    // the empty path test does.
    void SetUp() override {
        IndependentPiFixture::SetUp();
        cwd = base / "work";
        session = insert_session(cwd);
        file = base / "session.jsonl";
        exec("UPDATE independent_pi_sessions SET session_file = " + q(file.string()) + " WHERE id = " + q(session));
    }
    // Opening the stream truncates the file, so a second call replaces the conversation, which the
    // loops over cases rely on. The temporary stream closes at the end of the statement, so the
    // bytes are there for the next read. Binary mode keeps line feeds unchanged, which matters
    // where exact sizes are tested.
    void write(const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }
    // Inserts the row directly, so a test chooses the id and the time that decide its place in the
    // conversation. The failure reason is fixed, and the merge test compares against the same
    // words.
    void failed_send(const std::string& id, const std::string& at, const std::string& content, int images = 0) {
        exec("INSERT INTO independent_pi_failed_sends (id, session_id, data_space_id, request_id, content, image_count, "
             "failure_reason, created_at) VALUES (" + q(id) + ", " + q(session) + ", " + q(space) + ", 'req', " +
             q(content) + ", " + std::to_string(images) + ", '引擎没有启动', " + q(at) + ")");
    }
    // Reads through the registered command and not the parser alone, so the session lookup, the
    // file, the failed rows and the artifact history all take part. Nothing is kept between calls
    // here: a changed file or row shows in the next answer.
    Json transcript() { return json_of(call("independent_pi_read_transcript", {{"sessionId", session}})); }
    fs::path cwd, file;
    std::string session;
};

// Two writers must agree: one builds a JSON value, the other appends text directly. The entries
// cover no optional field set, all of them set, and nothing set at all, so a field added to one
// writer but not the other, or in another order, shows up once it is filled in here.
TEST(TranscriptEntryText, IsTheTextOfTheEntrysValueByteForByte) {
    TranscriptEntry bare;
    bare.role = "user";
    bare.content = "只有内容";
    TranscriptEntry full;
    full.entry_id = "e\"1";
    full.run_id = "r/1";
    // Citations are free JSON, so this one has keys out of alphabetical order, a null and a
    // fraction. The direct writer must print nested values exactly as the general one does.
    full.detail_citations = {Json{{"b", 1}, {"a", Json::array({"x", nullptr, 2.5})}}, Json("c")};
    full.artifacts = {{"/w/a.md", "write", "tool"}, {"/w/b\n.md", "edit", "history"}};
    full.artifact_history_warning = "会话过大，无法安全读取产出历史";
    full.role = "assistant";
    // Puts a tab, a control character, DEL, two bytes that are not valid UTF-8 and a slash into
    // one string. Escaping and the handling of bad bytes are where two separate writers would most
    // easily differ.
    full.content = std::string("答\t\u0001\x7f") + "\xff\xfe" + "</script>";
    full.images = {{"aGk=", "image/png"}};
    full.preview_images = {"/tmp/p1.png", "/tmp/p2.png"};
    // 4294967295 is the largest value of the 32-bit count; a writer that passed it through a
    // signed 32-bit number would print something else.
    full.failed_send = FailedSendView{"f1", "网络错误", 4294967295u};
    full.timestamp = kT;
    TranscriptEntry empty;
    for (const TranscriptEntry* e : {&bare, &full, &empty}) {
        // Starts with a bracket already in the string to show that the function appends and leaves
        // earlier text alone.
        std::string text = "[";
        append_transcript_entry_json(text, *e);
        EXPECT_EQ(text, "[" + core::to_json_text(transcript_entry_json(*e)));
    }
}

// The rows are inserted out of time order, so the order seen must come from sorting and merging.
// The answer a1 carries kT, and the expected place of f-b after it holds only while kT is not
// later than 10:59:59.999.
TEST_F(TranscriptTest, FailedSendsAreMergedByTimeAndEqualInstantsPutTheEntryFirst) {
    write(header(cwd) + user("u1", "2026-05-01T10:00:00.000Z", "第一问") + assistant("a1", "第一答", "stop") +
          user("u2", "2026-05-01T11:00:00.000Z", "第二问"));
    failed_send("f-b", "2026-05-01T10:59:59.999Z", "早一毫秒", 2);
    // A row goes in front of the first entry that is strictly later. The second question has this
    // same instant, so it is not later, and the row lands behind it at the end.
    failed_send("f-c", "2026-05-01T11:00:00.000Z", "同一时刻");
    // Written without milliseconds, unlike the times in the file, and still has to sort before the
    // first question at ten o'clock.
    failed_send("f-a", "2026-05-01T09:00:00Z", "最早");
    const Json entries = transcript();
    std::vector<std::string> contents;
    for (const auto& e : entries) contents.push_back(e["content"]);
    EXPECT_EQ(contents, (std::vector<std::string>{"最早", "第一问", "第一答", "早一毫秒", "第二问", "同一时刻"}));
    EXPECT_EQ(entries[3]["failedSend"], Json({{"id", "f-b"}, {"reason", "引擎没有启动"}, {"imageCount", 2}}));
    // A question that never reached the runtime has no line in the session file, and so no entry
    // id to give.
    EXPECT_FALSE(entries[3].contains("entryId"));
    EXPECT_EQ(entries[1]["entryId"], "u1");
}

// Both rows share one instant and f-2 is inserted first, so only the id can put f-1 in front. The
// empty path replaces the one from SetUp and must count as an empty conversation, not as an error.
TEST_F(TranscriptTest, AnEmptySessionFileShowsOnlyTheFailedSendsInOrder) {
    exec("UPDATE independent_pi_sessions SET session_file = '' WHERE id = " + q(session));
    failed_send("f-2", "2026-05-01T10:00:00Z", "二");
    failed_send("f-1", "2026-05-01T10:00:00Z", "一");
    const Json entries = transcript();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["failedSend"]["id"], "f-1");
    EXPECT_EQ(entries[1]["failedSend"]["id"], "f-2");
}

TEST_F(TranscriptTest, RemindersLeakedMarkupBadLinesAndImagesAreReadAsTheRulesSay) {
    // The text is empty, yet the question must stay because it still holds a picture. Of the three
    // pictures only the first has an acceptable type.
    const Json picture = Json::array({{{"type", "text"}, {"text", ""}},
                                      {{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}},
                                      {{"type", "image"}, {"data", "BBBB"}, {"mimeType", "image"}},
                                      {{"type", "image"}, {"data", "CCCC"}, {"mimeType", "text/plain"}}});
    // Only two entries may remain. The format reminder is dropped despite its leading spaces and
    // the user role, the broken and blank lines are skipped, a2 is nothing but markup and so
    // leaves no answer, and the half line at the end is ignored.
    write(header(cwd) + user("u0", kT, "  〔工具调用格式提醒〕请用正确格式调用工具") + "not json\r\n\n" +
          user("u1", kT, picture) + assistant("a1", "好的<tool_call>read <arg_key>p</arg_key></tool_call>", "stop") +
          assistant("a2", "<tool_call>read</tool_call>", "stop") + "{\"type\":\"message\",\"id\":\"half");
    const Json entries = transcript();
    ASSERT_EQ(entries.size(), 2u) << entries.dump();
    EXPECT_EQ(entries[0]["content"], "");
    // A picture type must be longer than "image" and begin with "image/".
    EXPECT_EQ(entries[0]["images"], Json::array({{{"dataBase64", "AAAA"}, {"mimeType", "image/png"}}}));
    EXPECT_EQ(entries[1]["content"], "好的");
    // Checks the key order as well as the key set: the value keeps keys as they were inserted, and
    // this order is not alphabetical. It also shows that the timestamp, kept for merging, does not
    // reach the answer.
    std::vector<std::string> keys;
    for (auto it = entries[0].begin(); it != entries[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"entryId", "role", "content", "images"}));
}

// Bare questions and answers are accepted, but tool results and system lines are still left out by
// role. The bare answer has no id, so its entry has no entryId, which the test prints as a dash.
TEST_F(TranscriptTest, ALineWithoutTheTypeWrapperIsReadAsTheMessageItself) {
    write(header(cwd) + line({{"id", "b1"}, {"timestamp", kT}, {"role", "user"}, {"content", "裸的问题"}}) +
          line({{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", "裸的回答"}}})}}) +
          line({{"role", "toolResult"}, {"toolCallId", "c1"}, {"content", "工具结果"}}) +
          line({{"role", "system"}, {"content", "系统提示"}}) +
          // A wrapped line whose message is not a message is not read as a bare one.
          line({{"type", "message"}, {"message", "x"}, {"role", "user"}, {"content", "不算"}}) +
          user("u2", kT, "包着的问题"));
    const Json entries = transcript();
    std::vector<std::string> seen;
    for (const auto& e : entries) seen.push_back(e.value("role", "") + ":" + e.value("content", "") + ":" + e.value("entryId", "-"));
    EXPECT_EQ(seen, (std::vector<std::string>{"user:裸的问题:b1", "assistant:裸的回答:-", "user:包着的问题:u2"}));
}

TEST_F(TranscriptTest, AWriteThatSucceededBeforeTheStopAnswerIsListedUnderThatAnswer) {
    struct Case {
        std::string name;
        std::string body;
        bool listed;
    };
    // A file is listed only when one call has one successful result inside the same turn and the
    // path lies in the working folder. In "call id twice" the id c1 is used again after its
    // result, so it no longer points to one call and the file is dropped even though the first
    // write succeeded. In "next turn" a new question stands between call and result.
    const std::vector<Case> cases = {
        {"success", assistant("a0", "", "toolUse", {tool_call("c1", "write", "out/意见.md")}) + result("c1", "write", false) +
                        assistant("a1", "写好了", "stop"),
         true},
        {"error", assistant("a0", "", "toolUse", {tool_call("c1", "write", "out/意见.md")}) + result("c1", "write", true) +
                      assistant("a1", "写好了", "stop"),
         false},
        {"call id twice", assistant("a0", "", "toolUse", {tool_call("c1", "write", "out/意见.md")}) +
                              result("c1", "write", false) +
                              assistant("a9", "", "toolUse", {tool_call("c1", "write", "out/意见.md")}) +
                              assistant("a1", "写好了", "stop"),
         false},
        {"next turn", assistant("a0", "", "toolUse", {tool_call("c1", "write", "out/意见.md")}) +
                          user("u2", kT, "下一问") + result("c1", "write", false) + assistant("a1", "写好了", "stop"),
         false},
        {"outside", assistant("a0", "", "toolUse", {tool_call("c1", "write", "/etc/x.md")}) + result("c1", "write", false) +
                        assistant("a1", "写好了", "stop"),
         false},
    };
    for (const auto& c : cases) {
        write(header(cwd) + user("u1", kT, "写一份意见") + c.body);
        const Json entries = transcript();
        const Json& last = entries.back();
        ASSERT_EQ(last["entryId"], "a1") << c.name;
        // The call gave a relative path, and the entry must show it joined to the working folder.
        if (c.listed)
            EXPECT_EQ(last["artifacts"],
                      Json::array({{{"path", (cwd / "out" / "意见.md").string()}, {"tool", "write"}, {"provenance", "tool"}}}))
                << c.name;
        else
            EXPECT_FALSE(last.contains("artifacts")) << c.name << last.dump();
    }
}

// The path comes from the result's text between the corner brackets, not from the call, whose
// in.docx is the input and must not be listed. The test never creates the folder, so paths are
// judged as written: a leading "./" or a ".." part is enough to refuse one.
TEST(ScanToolArtifacts, RevisedDraftsAreFoundRelativeOrAbsoluteInsideTheFolderOnly) {
    const fs::path cwd = "/srv/案卷";
    const auto scan = [&](const std::string& path) {
        const std::string bytes = assistant("a0", "", "toolUse", {tool_call("d1", "docx_revise", "in.docx")}) +
                                  result("d1", "docx_revise", false, "已生成「" + path + "」，原文件未改动。\n详情");
        return scan_session_tool_artifacts(bytes, cwd);
    };
    ASSERT_EQ(scan("修订/合同_修订.docx").size(), 1u);
    EXPECT_EQ(scan("修订/合同_修订.docx")[0].path, "/srv/案卷/修订/合同_修订.docx");
    ASSERT_EQ(scan("/srv/案卷/修订/合同_修订.docx").size(), 1u);
    EXPECT_EQ(scan("/srv/案卷/修订/合同_修订.docx")[0].path, "/srv/案卷/修订/合同_修订.docx");
    EXPECT_TRUE(scan("/srv/别处/合同.docx").empty());
    EXPECT_TRUE(scan("./合同.docx").empty());
    EXPECT_TRUE(scan("修订/../../合同.docx").empty());
}

// The call itself carries an empty path, so the report can be found only in the answer. Just the
// second line counts, a relative path is joined to the working folder, and a failed call gives
// nothing even when its text has the right form.
TEST(ScanToolArtifacts, AnAdversarialReviewsReportIsFoundFromTheLineItsAnswerNamesItOn) {
    const fs::path cwd = "/srv/案卷";
    struct Case {
        const char* name;
        std::string answer;
        bool is_error;
        std::optional<std::string> found;
    };
    const std::vector<Case> cases = {
        {"report", "审查模型：ds（深度求索）\n报告文件：产出/对抗审查/20270102-2005-对方律师.md\n审查方查阅材料 1 次\n\n意见",
         false, "/srv/案卷/产出/对抗审查/20270102-2005-对方律师.md"},
        {"no report line", "审查模型：ds\n审查方查阅材料 0 次\n\n意见", false, std::nullopt},
        // The reviewer's own words can hold the label; only the answer's second line counts.
        {"label in the opinion", "审查模型：ds\n审查方查阅材料 0 次\n\n报告文件：产出/假的.md\n", false, std::nullopt},
        {"explanation instead of a review", "还没有可用的审查模型：请用户先到「设置 → AI」配置好至少一个模型。", false, std::nullopt},
        {"failed call", "审查模型：ds\n报告文件：产出/对抗审查/a.md\n", true, std::nullopt},
        {"outside the folder", "审查模型：ds\n报告文件：../别处/a.md\n", false, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string bytes = assistant("a0", "", "toolUse", {tool_call("r1", "adversarial_review", "")}) +
                                  result("r1", "adversarial_review", c.is_error, c.answer);
        const auto found = scan_session_tool_artifacts(bytes, cwd);
        if (!c.found) {
            EXPECT_TRUE(found.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << c.name;
        EXPECT_EQ(found[0].path, *c.found) << c.name;
        EXPECT_EQ(found[0].tool, "adversarial_review") << c.name;
    }
}

// Takes text made by append_trial_print_pages and reads it back with trial_print_pages_of, so the
// two have to change together. The handmade answers then show where reading stops: the heading
// must fill its own line, and the first line that is not a page path ends the list.
TEST(TrialPrintPages, TheAnswersPathsAreReadBackUpToTheFirstLineOfAnotherShape) {
    const std::string run = "/tmp/quillmark-pdf-check/3f2c1d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
    std::string written = "试印完成，共 2 页（未保存到文件夹）。";
    append_trial_print_pages(written, {run + "/p-1.png", run + "/p-2.png"});
    const std::string heading(kTrialPrintPagesHeading);
    struct Case {
        std::string name, answer;
        std::vector<std::string> pages;
    };
    // Pages found before the stopping line are kept. With p-1, a blank line and p-2, only p-1
    // comes back; with p-1 and then p-13, again only p-1. A heading inside other text does not end
    // the search, so a later proper one still counts.
    const std::vector<Case> cases = {
        {"as written, then a note", written + "\n部分页面的预览图渲染失败。\n收尾", {run + "/p-1.png", run + "/p-2.png"}},
        {"as written, at the end", written, {run + "/p-1.png", run + "/p-2.png"}},
        {"no heading", "试印完成，共 1 页。\n" + run + "/p-1.png", {}},
        {"heading inside a line", "说明" + heading + "\n" + run + "/p-1.png", {}},
        {"a later heading on its own line", "说明" + heading + "\n" + heading + "\n" + run + "/p-1.png", {run + "/p-1.png"}},
        {"a relative path", heading + "\nquillmark-pdf-check/3f2c1d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f/p-1.png", {}},
        {"a path going up", heading + "\n" + run + "/../3f2c1d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f/p-1.png", {}},
        {"a thirteenth page", heading + "\n" + run + "/p-1.png\n" + run + "/p-13.png", {run + "/p-1.png"}},
        {"a leading zero", heading + "\n" + run + "/p-01.png", {}},
        {"a folder that is no id", heading + "\n/tmp/quillmark-pdf-check/run/p-1.png", {}},
        {"a blank line ends the list", heading + "\n" + run + "/p-1.png\n\n" + run + "/p-2.png", {run + "/p-1.png"}},
    };
    for (const auto& c : cases) EXPECT_EQ(trial_print_pages_of(c.answer), c.pages) << c.name;
}

TEST_F(TranscriptTest, ATrialPrintsPagesStillThereComeBackUnderTheAnswerOfItsTurn) {
    const fs::path run = base / "pdf-check" / "3f2c1d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
    fs::create_directories(run);
    // On disk p-1 and p-2 are files, p-4 is a folder of that name, and p-3 does not exist. The
    // cases use these differences to show that only pages still present as files are given back.
    for (const char* name : {"p-1.png", "p-2.png"}) std::ofstream(run / name) << "png";
    fs::create_directory(run / "p-4.png");
    // Makes the call line and the result line of one print, with the page list written by the same
    // function the real tool text uses. The error flag and tool name can be changed to show that
    // neither a failed print nor another tool's identical text is believed.
    const auto printed = [&](const std::string& call, std::vector<std::string> names, bool error = false,
                             const std::string& tool = "print_html_pdf") {
        std::vector<fs::path> images;
        for (const auto& n : names) images.push_back(run / n);
        std::string text = "试印完成，共 2 页（未保存到文件夹）。";
        append_trial_print_pages(text, images);
        return assistant("t-" + call, "", "toolUse", {tool_call(call, tool, "")}) + result(call, tool, error, text + "\n收尾");
    };
    const std::vector<std::string> both = {(run / "p-1.png").string(), (run / "p-2.png").string()};
    struct Case {
        std::string name, body, holder;  // holder: the entry that carries the pages, "" for none
        std::vector<std::string> pages;
    };
    // Of two prints in a turn the later replaces the earlier, so only p-2 remains. When the turn
    // has no final answer, the pages go to the last entry before the next question, here u1
    // itself, and not to the answer of the following turn.
    const std::vector<Case> cases = {
        {"answered", printed("c1", {"p-1.png", "p-2.png"}) + assistant("a1", "试印好了", "stop"), "a1", both},
        {"the later of two prints", printed("c1", {"p-1.png"}) + printed("c2", {"p-2.png"}) + assistant("a1", "好", "stop"),
         "a1", {both[1]}},
        {"pages cleared since", printed("c1", {"p-3.png"}) + assistant("a1", "好", "stop"), "", {}},
        {"a folder, not a file", printed("c1", {"p-4.png", "p-1.png"}) + assistant("a1", "好", "stop"), "a1", {both[0]}},
        {"a failed print", printed("c1", {"p-1.png"}, true) + assistant("a1", "好", "stop"), "", {}},
        {"another tool's answer", printed("c1", {"p-1.png"}, false, "bash") + assistant("a1", "好", "stop"), "", {}},
        {"a turn stopped before its answer", printed("c1", {"p-1.png", "p-2.png"}) + user("u2", kT, "下一问") +
                                                 assistant("a2", "答", "stop"),
         "u1", both},
        {"the last turn stopped", printed("c1", {"p-1.png", "p-2.png"}), "u1", both},
    };
    for (const auto& c : cases) {
        write(header(cwd) + user("u1", kT, "试印") + c.body);
        const Json entries = transcript();
        for (const auto& e : entries) {
            // An empty holder matches no entry, because all lines here have ids, so such a case
            // requires every entry to be without pages.
            if (e.value("entryId", "") == c.holder)
                EXPECT_EQ(e.value("previewImages", Json::array()), Json(c.pages)) << c.name;
            else
                EXPECT_FALSE(e.contains("previewImages")) << c.name << " " << e.dump();
        }
    }
}

// The bash call names no path, so its files can come only from the history table. Two requests
// claiming call c7 leave it unclear whose files they are, and neither is shown. Once one row is
// deleted the other appears, with its own provenance, without the session file being rewritten.
TEST_F(TranscriptTest, HistoryRowsOfOneCallUnderTwoRequestsAreIgnored) {
    write(header(cwd) + user("u1", kT, "问") + assistant("a0", "", "toolUse", {tool_call("c7", "bash", "")}) +
          result("c7", "bash", false) + assistant("a1", "答", "stop"));
    for (const std::string request : {"r1", "r2"})
        exec("INSERT INTO independent_pi_artifact_history (session_id, data_space_id, request_id, tool_call_id, tool, path, "
             "provenance, completed) VALUES (" + q(session) + ", " + q(space) + ", " + q(request) + ", 'c7', 'bash', " +
             q((cwd / request).string()) + ", 'scan', 1)");
    EXPECT_FALSE(transcript().back().contains("artifacts"));
    exec("DELETE FROM independent_pi_artifact_history WHERE request_id = 'r2'");
    EXPECT_EQ(transcript().back()["artifacts"],
              Json::array({{{"path", (cwd / "r1").string()}, {"tool", "bash"}, {"provenance", "scan"}}}));
}

TEST_F(TranscriptTest, ASessionFileAbove32MiBStillShowsItsEntriesWithAWarning) {
    std::string bytes = header(cwd) + user("u1", kT, "问") + assistant("a1", "答", "stop");
    // Pads with spaces to exactly 33,554,432 bytes; the line feed added next makes it one byte too
    // many. The padding forms one blank line, so it adds size without adding an entry. The limit
    // stops the artifact history only, not the conversation.
    bytes.resize(kArtifactSessionBytes + 1 - 1, ' ');
    bytes += "\n";
    ASSERT_EQ(bytes.size(), kArtifactSessionBytes + 1);
    write(bytes);
    const Json entries = transcript();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["artifactHistoryWarning"], "会话过大，无法安全读取产出历史");
    EXPECT_FALSE(entries[1].contains("artifactHistoryWarning"));
}

TEST_F(TranscriptTest, TheLineCountOfTheFileDecidesTheWarningWithALastLineWithoutFeedCounted) {
    struct Case {
        std::string name;
        std::size_t blank_lines;
        std::string tail;
        bool warned;
    };
    // The header, one question and one answer are three lines.
    const std::vector<Case> cases = {
        {"at the limit", kArtifactSessionLines - 3, "", false},
        {"one line over", kArtifactSessionLines - 2, "", true},
        {"an unfinished last line over", kArtifactSessionLines - 3, "{\"type\":", true},
    };
    for (const auto& c : cases) {
        write(header(cwd) + user("u1", kT, "问") + assistant("a1", "答", "stop") + std::string(c.blank_lines, '\n') +
              c.tail);
        const Json entries = transcript();
        ASSERT_EQ(entries.size(), 2u) << c.name;
        EXPECT_EQ(entries[0].contains("artifactHistoryWarning"), c.warned) << c.name;
    }
}

TEST_F(TranscriptTest, LongFilesAreReadWholeAcrossTheReadersPiecesAndOneBadByteHidesAll) {
    std::string bytes = header(cwd);
    std::vector<std::string> expected;
    // Runs past 3 MiB, with questions on even numbers and answers on odd ones. Each text holds its
    // own number, so a lost, repeated or swapped line shows in the comparison.
    for (int n = 0; bytes.size() < (3u << 20); ++n) {
        // Lengths that do not divide the reader's pieces, CJK text so a piece
        // also ends inside a character.
        const std::string text = "第" + std::to_string(n) + "问" + std::string(static_cast<std::size_t>(n % 977), 'x') + "答";
        bytes += n % 2 ? assistant("a" + std::to_string(n), text, "stop") : user("u" + std::to_string(n), kT, text);
        expected.push_back(text);
    }
    write(bytes);
    std::vector<std::string> contents;
    for (const auto& e : transcript()) contents.push_back(e["content"]);
    EXPECT_EQ(contents, expected);

    // Overwrites an ASCII letter with 0xFF, a byte that never occurs in UTF-8. The length and the
    // JSON punctuation stay as they were, so only the encoding is wrong, and the whole
    // conversation must come back empty, not just that line.
    const std::size_t middle = bytes.find("x答", bytes.size() / 2);
    ASSERT_NE(middle, std::string::npos);
    bytes[middle] = '\xff';
    write(bytes);
    EXPECT_TRUE(transcript().empty());
}

// The two refusals have different words: an id with no session is reported as not found, while a
// session that exists but is bound to a diligence project gets its own message.
TEST_F(TranscriptTest, ABoundOrUnknownSessionIsRefused) {
    EXPECT_EQ(error_of(call("independent_pi_read_transcript", {{"sessionId", core::new_uuid_v4()}})),
              "找不到这个独立 Pi 会话");
    bind_diligence(session);
    EXPECT_EQ(error_of(call("independent_pi_read_transcript", {{"sessionId", session}})),
              "暂时无法核对尽调项目的 Agent 会话，请稍后重试。");
}

class PreviewTest : public testing::IndependentPiFixture {
protected:
    void SetUp() override {
        IndependentPiFixture::SetUp();
        cwd = base / "work";
        session = insert_session(cwd);
    }
    Json check(const std::vector<std::string>& paths) {
        return call_check(paths);
    }
    // Expects the command to succeed and unwraps its answer; the test of the limit calls the
    // command directly because it needs the error.
    Json call_check(const std::vector<std::string>& paths) {
        return json_of(call("independent_pi_check_artifact_paths", {{"sessionId", session}, {"paths", paths}}));
    }
    fs::path cwd;
    std::string session;
};

TEST_F(PreviewTest, ArtifactPathsAreAvailableMissingOrUnavailable) {
    fs::create_directories(cwd / "out");
    std::ofstream(cwd / "out" / "a.md") << "x";
    fs::create_directories(base / "outside");
    std::ofstream(base / "outside" / "s.md") << "x";
    fs::create_directory_symlink(base / "outside", cwd / "外链");
    struct Case {
        std::string path, status;
    };
    // "Missing" is kept for acceptable paths with nothing there, even if the parent folder is
    // absent. Everything else is "unavailable": a ".." part although it would lead back to a real
    // file, a place outside the folder, a link that leaves it, a folder, and an empty path.
    const std::vector<Case> cases = {
        {"out/a.md", "available"},
        {(cwd / "out" / "a.md").string(), "available"},
        {"./out/a.md", "available"},
        {"out/../out/a.md", "unavailable"},
        {"out/b.md", "missing"},
        {"缺/b.md", "missing"},
        {(base / "outside" / "s.md").string(), "unavailable"},
        {"外链/s.md", "unavailable"},
        {"out", "unavailable"},
        {"", "unavailable"},
        {"./.", "unavailable"},
    };
    std::vector<std::string> paths;
    for (const auto& c : cases) paths.push_back(c.path);
    const Json answer = check(paths);
    ASSERT_EQ(answer.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(answer[i]["path"], cases[i].path);
        EXPECT_EQ(answer[i]["status"], cases[i].status) << cases[i].path;
    }
    // The same path a hundred times gets a hundred answers, so repeats are not merged and a caller
    // can match answers to paths by position.
    EXPECT_EQ(check(std::vector<std::string>(100, "out/a.md")).size(), 100u);
    EXPECT_EQ(error_of(call("independent_pi_check_artifact_paths",
                            {{"sessionId", session}, {"paths", std::vector<std::string>(101, "out/a.md")}})),
              "一次最多检查 100 个产出文件");
}

TEST_F(PreviewTest, TextPreviewsStopAt512KiBWithoutCuttingACharacter) {
    const auto preview = [&](const std::string& name) {
        return call("independent_pi_read_text_file", {{"sessionId", session}, {"path", name}});
    };
    write_file(cwd / "exact.txt", kTextPreviewBytes);
    auto exact = json_of(preview("exact.txt"));
    EXPECT_FALSE(exact["truncated"].get<bool>());
    EXPECT_EQ(exact["content"].get<std::string>().size(), kTextPreviewBytes);
    write_file(cwd / "more.txt", kTextPreviewBytes + 1);
    auto more = json_of(preview("more.txt"));
    EXPECT_TRUE(more["truncated"].get<bool>());
    EXPECT_EQ(more["content"].get<std::string>().size(), kTextPreviewBytes);

    std::string han;
    while (han.size() <= kTextPreviewBytes) han += "法";
    std::ofstream(cwd / "han.md", std::ios::binary) << han;
    auto cut = json_of(preview("han.md"));
    EXPECT_TRUE(cut["truncated"].get<bool>());
    // The character takes three bytes. 512 KiB is 524,288 bytes, which leaves 2 over when divided
    // by 3, so the text is cut at 524,286 and the started character is dropped whole.
    EXPECT_EQ(cut["content"].get<std::string>().size(), kTextPreviewBytes - kTextPreviewBytes % 3);

    // The length 4 is given because the string holds a zero byte, at which the plain constructor
    // would stop.
    std::ofstream(cwd / "bin.dat", std::ios::binary) << std::string("\xff\xfe\x00x", 4);
    EXPECT_EQ(error_of(preview("bin.dat")), "这不是文本文件，请在系统里打开查看");
    EXPECT_EQ(error_of(preview("../x.md")), "只能读取本会话工作目录内的文件");
}

TEST_F(PreviewTest, ModelPathsAreForgivenAndBareNamesAreSearchedByRank) {
    fs::create_directories(cwd / "notes");
    std::ofstream(cwd / "notes" / "x.md") << "正文";
    // Quotes, outer spaces, a leading "./" and the working folder's own name in front are all
    // accepted and lead to the same file.
    for (const std::string& written : {"notes/x.md", "\"./notes/x.md\"", " 'notes/x.md' ", "work/notes/x.md"}) {
        auto resolved = resolve_agent_path(fs::canonical(cwd), written);
        ASSERT_TRUE(resolved) << written << ": " << resolved.error();
        EXPECT_EQ(*resolved, fs::canonical(cwd / "notes" / "x.md")) << written;
    }
    for (const fs::path& folder : {cwd / "raw", cwd / "wiki", cwd / "wiki" / "sources" / "deep", cwd / ".git",
                                   cwd / "node_modules"})
        fs::create_directories(folder);
    std::ofstream(cwd / "raw" / "证据.md") << "1";
    std::ofstream(cwd / "wiki" / "证据.md") << "2";
    std::ofstream(cwd / "wiki" / "sources" / "deep" / "证据.md") << "3";
    std::ofstream(cwd / ".git" / "只在这里.md") << "4";
    std::ofstream(cwd / "node_modules" / "只在这里.md") << "5";
    // Three files share the name; the one under wiki/sources wins over wiki and raw although it
    // lies deepest, so the place decides and not the depth.
    auto found = resolve_agent_path(fs::canonical(cwd), "证据.md");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, fs::canonical(cwd / "wiki" / "sources" / "deep" / "证据.md"));
    // The name exists twice, but only under .git and node_modules, which the search does not
    // enter.
    EXPECT_FALSE(resolve_agent_path(fs::canonical(cwd), "只在这里.md"));
    std::ofstream(cwd / "raw" / "README") << "x";
    // The file is there in raw, yet a bare name without an extension is not found by searching.
    EXPECT_FALSE(resolve_agent_path(fs::canonical(cwd), "README"));
    // The exact form joins a relative path and tries nothing else.
    EXPECT_EQ(resolve_session_path(fs::canonical(cwd), "证据.md", true).error(), "文件不存在或不可读");
    EXPECT_EQ(resolve_session_path(fs::canonical(cwd), "a/../b", true).error(), "文件路径无效");
}

}  // namespace
}  // namespace qm::independent_pi
