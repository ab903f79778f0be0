// The text rules of the collaboration road, one table each.
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/credentials/firm_collab_signin.h"
#include "channels/firm_collab/account.h"
#include "channels/firm_collab/binding.h"
#include "channels/firm_collab/cli.h"
#include "channels/firm_collab/files.h"
#include "channels/firm_collab/messages.h"
#include "channels/firm_collab/paths.h"
#include "channels/firm_collab/poller.h"
#include "fs_test_support.h"

namespace qm::firm_collab {
namespace {

namespace fs = std::filesystem;

TEST(FirmCollabRules, LoginStringsAreRefusedWithTheirCodes) {
    struct Case {
        std::string text;
        std::string code;
        std::string message;  // empty: not compared
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8765", "firm_collab_invalid_login_string", "登录串要写成「服务器地址#邀请码」，中间用一个 # 连起来"},
        {"http://8.8.8.8#x", "firm_collab_insecure_server", "明文 http 只能连本机、所内网或 Tailscale 地址；其他地址请使用 https"},
        {"http://127.0.0.1#ab cd", "firm_collab_invalid_login_string", "登录串里的邀请码格式不对"},
        {"http://127.0.0.1#ab\ncd", "firm_collab_invalid_login_string", "登录串里的邀请码格式不对"},
        {"http://127.0.0.1#ab\u00a0cd", "firm_collab_invalid_login_string", "登录串里的邀请码格式不对"},
        {"http://127.0.0.1#" + std::string(201, 'a'), "firm_collab_invalid_login_string", "登录串里的邀请码格式不对"},
        {"http://127.0.0.1#", "firm_collab_invalid_login_string", "登录串里没有邀请码"},
        {"#abc", "firm_collab_invalid_login_string", "登录串里没有服务器地址"},
        {"http://a#b#c", "firm_collab_invalid_server", "服务器地址里不能带问号或井号后面的内容"},
    };
    for (const auto& c : cases) {
        auto parsed = credentials::parse_firm_collab_login_string(c.text);
        // ASSERT rather than EXPECT, because the next lines read error(), which has no meaning on
        // a result that holds a value.
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error().code, c.code) << c.text;
        if (!c.message.empty()) EXPECT_EQ(parsed.error().message, c.message) << c.text;
    }
    // 200 characters is the longest invite code accepted here, one less than the refused row of
    // 201. Leading spaces are tolerated.
    auto ok = credentials::parse_firm_collab_login_string("  http://192.168.1.5:8765/api/#" + std::string(200, 'a'));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->first, "http://192.168.1.5:8765");
}

TEST(FirmCollabRules, TerminalControlsAreCleaned) {
    // Some literals are split, as in "\x07" "b", because a hex escape takes every hex digit after
    // it and would swallow the b. Title sequences may end with BEL or with ESC and a backslash. An
    // ESC followed by anything else also ends the title, and only that ESC is lost: "t\x1bxb"
    // leaves "xb". Tab and newline survive, while carriage return, DEL and the two-byte control
    // U+0085 do not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x1b[31m红\x1b[0m\r\tx", "红\tx"},
        {"a\x1b]0;title\x07" "b", "ab"},
        {"a\x1b]0;t\x1b\\b", "ab"},
        {"a\x1b]0;t\x1bxb", "axb"},
        {"a\x1b" "b", "ab"},
        {"end\x1b", "end"},
        {"c1\xc2\x85here\x7f", "c1here"},
        {"line\nnext", "line\nnext"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(credentials::strip_terminal_controls(in), out) << in;
}

TEST(FirmCollabRules, RelativePathRules) {
    // Several rows break two rules at once, so the expected reason also fixes the order of the
    // checks. "a/" has an empty last segment but must report the trailing slash, and 1025 letters
    // also exceed the limit for one name but must report the total length. The .git rule ignores
    // case.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", "为空"},
        {"a\\b", "不能有反斜杠"},
        {"a\tb", "有控制字符"},
        {"x\xc2\x85y", "有控制字符"},
        {"/a.docx", "不能以 / 开头"},
        {"a/", "不能以 / 结尾"},
        {std::string(1025, 'a'), "太长"},
        {"a//b.docx", "有空的一段"},
        {"../x", "不能有 . 或 .."},
        {".GIT/config", "不能碰 .git"},
        {std::string(256, 'a'), "文件名太长"},
    };
    for (const auto& [path, reason] : refused) {
        auto r = validate_relative_path(path);
        ASSERT_FALSE(r.has_value()) << path;
        EXPECT_EQ(r.error().code, "firm_collab_invalid_path");
        // The message repeats the path exactly as given, control characters included, so callers
        // can match it to their input.
        EXPECT_EQ(r.error().message, "路径「" + path + "」不合规：" + reason);
    }
    // These sit just inside the limits. "..." is allowed since just "." and ".." are special, and
    // ".gitignore" and ".github" pass because the .git rule compares a whole segment. A no-break
    // space is not counted as a control character.
    for (const std::string& ok : std::vector<std::string>{"a/b.docx", "...", ".gitignore", "docs/.github/x", std::string(255, 'a'),
                           [] {
                               // 204 bytes plus four times 205 (a slash and 204 letters) gives
                               // exactly 1024, with each segment well under the 255 limit for one
                               // name.
                               std::string p(204, 'b');
                               for (int i = 0; i < 4; ++i) p += "/" + std::string(204, 'c');
                               return p;  // 1024 bytes
                           }(), std::string("x\xc2\xa0y")}) {
        // A refusal turns into "" here, which matches no entry in the list, so one comparison
        // covers both success and an unchanged path.
        EXPECT_EQ(validate_relative_path(ok).value_or(""), ok);
    }
}

TEST(FirmCollabRules, ProjectFolderNames) {
    // A name with nothing left after trimming dots and spaces falls back to 项目 and the id, so the
    // folder name is never empty in those rows. Windows device names get a leading underscore in
    // any case and with any extension, but COM0 and LPT10 are not reserved. The long row shows
    // that trimming follows the cut: 80 characters would end in the dot, so 79 remain.
    const std::vector<std::tuple<std::string, std::int64_t, std::string>> cases = {
        {"张三/李四:案?", 1, "张三_李四_案_"},
        {"....", 7, "项目7"},
        {"   ", 8, "项目8"},
        {"con", 1, "_con"},
        {"COM3.x", 1, "_COM3.x"},
        {"COM0", 1, "COM0"},
        {"LPT10", 1, "LPT10"},
        {std::string(79, 'a') + "." + std::string(20, 'b'), 1, std::string(79, 'a')},
        {".隐藏", 1, "隐藏"},
    };
    for (const auto& [name, id, folder] : cases) EXPECT_EQ(project_folder_name(name, id), folder) << name;
    // Splitting happens at the last dot. A name whose sole dot comes first or last has no
    // extension.
    EXPECT_EQ(split_extension("a.b.docx"), (std::pair<std::string, std::string>{"a.b", "docx"}));
    EXPECT_EQ(split_extension(".gitignore").second, "");
    EXPECT_EQ(split_extension("notes.").second, "");
}

TEST(FirmCollabRules, FolderRecordsAreListedByFolderText) {
    qm::testing::TempDir home;
    const fs::path folders = home.path() / "folders";
    // A directory with a matching name, to prove that the listing does not take it for a record.
    fs::create_directories(folders / "y.json");
    auto record = [](const std::string& folder, std::int64_t id) {
        return R"({"folder":")" + folder + R"(","project":{"id":)" + std::to_string(id) +
               R"(,"name":"p"},"server":"s","login":"l","files":{"a.docx":{"version":1}}})";
    };
    // Each temporary stream closes at the end of its statement, so the contents are on disk before
    // the listing reads them. File names are deliberately out of step with the folder texts, so
    // sorting by file name would fail.
    std::ofstream(folders / "b.json") << record("a:/x", 1);
    std::ofstream(folders / "a.json") << record("Z:/x", 2);
    std::ofstream(folders / "c.json") << record("D:/a/b", 3);
    std::ofstream(folders / "d.json") << record("D:/a", 4);
    // Just the exact lower-case ending .json counts. This record, the .bak, the one without a
    // project and the one with trailing text all have folders starting with "A:/", so if one
    // slipped through it would come first.
    std::ofstream(folders / "x.JSON") << record("A:/upper", 5);
    std::ofstream(folders / "x.json.bak") << record("A:/bak", 6);
    std::ofstream(folders / "noproject.json") << R"({"folder":"A:/np","server":"s","login":"l","files":{}})";
    std::ofstream(folders / "trailing.json") << record("A:/t", 7) + " x";
    // Server, login and files may be missing. Such a record is still listed, with those fields
    // empty.
    std::ofstream(folders / "bare.json") << R"({"folder":"B:/bare","project":{"id":9,"name":"n"}})";
    const auto records = list_firm_collab_folder_records(home.path());
    std::vector<std::string> order;
    for (const auto& r : records) order.push_back(r.folder);
    // Comparison is by plain character value, so upper case precedes lower case and "a:/x" comes
    // last. "D:/a" comes before "D:/a/b" because it is a prefix of it.
    EXPECT_EQ(order, (std::vector<std::string>{"B:/bare", "D:/a", "D:/a/b", "Z:/x", "a:/x"}));
    EXPECT_EQ(records[0].server, "");
    // The list holds the keys of the "files" object; the versions stored beside them are not part
    // of it.
    EXPECT_EQ(records[3].files, std::vector<std::string>{"a.docx"});
    EXPECT_TRUE(list_firm_collab_folder_records(home.path() / "missing").empty());
}

TEST(FirmCollabRules, RevisedCopiesAreFiledUnderDraftsWithoutOverwriting) {
    qm::testing::TempDir root;
    const fs::path project = root.path() / "案件" / "所内协同" / "张三诉李四";
    const fs::path drafts = root.path() / "案件" / "产出" / "过程稿";
    fs::create_directories(project);
    // Binary mode keeps the bytes identical on Windows, and the temporary stream closes at once so
    // the file can be moved right after.
    auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; };
    auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    FolderRecord record;
    // Tracked files are named relative to the project folder, which is how the tool's own files
    // are told apart from revised copies.
    record.folder = project.string();
    record.files = {"答辩状.docx"};
    // Where the copy went: none when it stayed, "!" and the text for an error.
    auto tuck = [&](const fs::path& folder, const fs::path& copy) -> std::string {
        auto done = tuck_revised_copy(folder, copy, record);
        if (!done) return "!" + done.error();
        return done->value_or("");
    };

    // A file the tool tracks stays where it is.
    write(project / "答辩状.docx", "shared");
    EXPECT_EQ(tuck(project, project / "答辩状.docx"), "");
    EXPECT_TRUE(fs::exists(project / "答辩状.docx"));
    // Nothing is created for a tracked file, not even the empty output folder.
    EXPECT_FALSE(fs::exists(root.path() / "案件" / "产出"));

    // The first copy takes its own name, the next one the numbered name; nothing is replaced.
    write(project / "答辩状-修订.docx", "first");
    // Neither 产出 nor 过程稿 exists yet, so the call has to create both. The returned path is relative
    // to the case folder, two levels above the project, and uses forward slashes.
    EXPECT_EQ(tuck(project, project / "答辩状-修订.docx"), "产出/过程稿/答辩状-修订.docx");
    write(project / "答辩状-修订.docx", "second");
    EXPECT_EQ(tuck(project, project / "答辩状-修订.docx"), "产出/过程稿/答辩状-修订（2）.docx");
    EXPECT_EQ(read(drafts / "答辩状-修订.docx"), "first");
    EXPECT_EQ(read(drafts / "答辩状-修订（2）.docx"), "second");
    // The copy is moved, not duplicated, which is why the test must write it again for each round.
    EXPECT_FALSE(fs::exists(project / "答辩状-修订.docx"));

    // All fifty names taken: the copy stays in the project folder.
    for (int n = 3; n <= 50; ++n) write(drafts / ("答辩状-修订（" + std::to_string(n) + "）.docx"), "old");
    // The plain name plus numbers 2 to 50 make up the fifty. The first two were filled by the
    // earlier calls, so the loop starts at 3.
    write(project / "答辩状-修订.docx", "third");
    EXPECT_EQ(tuck(project, project / "答辩状-修订.docx"), "!过程稿里重名太多");
    EXPECT_EQ(read(project / "答辩状-修订.docx"), "third");
    EXPECT_EQ(read(drafts / "答辩状-修订（50）.docx"), "old");

    // A plain file where the drafts folder belongs is refused, not replaced.
    qm::testing::TempDir other;
    const fs::path project2 = other.path() / "所内协同" / "p";
    fs::create_directories(project2);
    write(other.path() / "产出", "not a folder");
    write(project2 / "稿.docx", "x");
    EXPECT_EQ(tuck(project2, project2 / "稿.docx"), "!「产出」不是普通文件夹");
    EXPECT_TRUE(fs::exists(project2 / "稿.docx"));

    // A project folder that is not inside 所内协同 is refused.
    const fs::path stray = other.path() / "别处" / "p";
    fs::create_directories(stray);
    write(stray / "稿.docx", "x");
    // 产出 is still a plain file beside this folder, so getting this message shows that the parent
    // folder's name is checked before the drafts path.
    EXPECT_EQ(tuck(stray, stray / "稿.docx"), "!协同子目录不在「所内协同」下");
}

TEST(FirmCollabRules, ReplyEnvelopes) {
    struct Case {
        std::optional<Json> reply;
        int exit;
        std::string code;
        std::string message;
    };
    // Exit codes 3, 4 and 5 decide the error code even when the reply names its own; with exit 0
    // the reply's code is used behind the firm_collab_ prefix. A message that is empty once
    // terminal controls are removed gives way to the hint, and when both have text the hint
    // follows in brackets.
    const std::vector<Case> cases = {
        {Json::parse(R"({"ok":false,"error":{"code":"bad_input","message":"不行"}})"), 0, "firm_collab_bad_input", "不行"},
        {Json::parse(R"({"ok":false,"error":{"code":"bad_input","message":"不行"}})"), 3, "firm_collab_not_logged_in", "不行"},
        {Json::parse(R"({"ok":false,"error":{"message":"\u001b[1m","hint":"重试"}})"), 1, "firm_collab_cli_failed", "重试"},
        {Json::parse(R"({"ok":false,"error":{"message":"坏了","hint":"重试"}})"), 5, "firm_collab_server_error", "坏了（重试）"},
        {std::nullopt, 2, "firm_collab_cli_failed", "协同命令行没有返回可读结果（退出码 2）"},
        {Json::parse(R"({"ok":true})"), 4, "firm_collab_network", "协同命令行没有返回可读结果（退出码 4）"},
    };
    for (const auto& c : cases) {
        // Success needs both signs: the last row says ok but exits with 4, and still counts as a
        // failure.
        EXPECT_FALSE(envelope_ok(c.reply, c.exit));
        const CodedError e = envelope_error(c.reply, c.exit);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.message);
    }
    EXPECT_TRUE(envelope_ok(Json::parse(R"({"ok":true})"), 0));
    // Entries that are not strings are skipped, and the rest are cleaned of terminal controls.
    EXPECT_EQ(envelope_warnings(Json::parse(R"({"warnings":["a\u001b[0m",3,"b"]})")),
              (std::vector<std::string>{"a", "b"}));
}

TEST(FirmCollabRules, StatusAndPullRepliesAreRead) {
    const Json status = Json::parse(R"({"files":[
        {"path":"a.docx","state":"server_only","server_version":7},
        {"path":"b.docx","state":"local_modified","local_version":3,"updated_at":"",
         "lock":{"login":"z","display":"张"}},
        {"path":"c.docx","state":"odd"}],
      "untracked":["n.txt",5],
      "sides":[{"path":"a（服务器第2版）.docx","of":"a.docx","version":2}]})");
    const Json view = read_status_reply(status);
    // Three files plus one untracked name; the number 5 in "untracked" is dropped. ASSERT guards
    // the indexing up to 3 below.
    ASSERT_EQ(view["files"].size(), 4u);
    EXPECT_EQ(view["files"][0]["localState"], "remote_only");
    // The version comes from whichever side supplies one: the server's 7 here, the local 3 for the
    // next file. Without either, the key is left out instead of being set to zero.
    EXPECT_EQ(view["files"][0]["version"], 7);
    EXPECT_EQ(view["files"][1]["localState"], "local_changed");
    EXPECT_EQ(view["files"][1]["version"], 3);
    EXPECT_FALSE(view["files"][1].contains("updatedAt"));
    EXPECT_EQ(view["files"][1]["lock"]["expiresAt"], "");
    // An unknown state is read as "same", whereas the label function has its own fallback text for
    // a state it does not know.
    EXPECT_EQ(view["files"][2]["localState"], "same");
    EXPECT_FALSE(view["files"][2].contains("version"));
    EXPECT_EQ(view["files"][3], Json::parse(R"({"path":"n.txt","localState":"local_only"})"));
    EXPECT_EQ(view["sides"][0]["of"], "a.docx");
    EXPECT_EQ(file_state_label("remote_newer"), "服务器有更新，本机还没拉取");
    EXPECT_EQ(file_state_label("odd"), "状态未知");

    const Json pulled = read_pull_results(Json::parse(R"({"ok":true,"results":[
        {"path":"a","version":2,"result":"updated","from":1},
        {"path":"b","result":"unchanged"},
        {"path":"c","version":3,"result":"saved_aside"}],"warnings":["w"]})"));
    // Comparing the dumped text fixes the exact set of keys. Updated entries keep "from" and
    // "result", while entries saved aside lose "result" and gain an empty side_path when none was
    // sent.
    EXPECT_EQ(pulled["updated"].dump(), R"([{"from":1,"path":"a","result":"updated","version":2}])");
    EXPECT_EQ(pulled["saved_aside"].dump(), R"([{"path":"c","side_path":"","version":3}])");
    EXPECT_EQ(pulled["warnings"], Json::array({"w"}));
}

TEST(FirmCollabRules, InboxEntriesAreReadOrDropped) {
    const Json reply = Json::parse(R"({"messages":[
        {"id":1,"project":{"id":5,"name":"P"},"kind":"system","sender":{"login":"x","display":"X"},"body":"b","files":[]},
        {"id":12.5,"project":{"id":5}},
        {"id":2,"project":{"id":5,"name":"P"},"kind":"notice","want":"review","sender":{"login":"a","display":"A"},
         "files":[{"path":"f.docx"}]},
        "text",
        {"id":3,"project":"p"}]})");
    const auto messages = read_messages(reply);
    // Two of five entries survive. The fractional id, the bare string and the project given as
    // text are each dropped without failing the whole reply.
    ASSERT_EQ(messages.size(), 2u);
    // A system message loses its sender even though the reply supplied one.
    EXPECT_FALSE(messages[0].sender.has_value());
    // Unknown values are softened, not refused: kind "notice" becomes "user", want "review"
    // becomes absent, and a file without a version gets 0.
    EXPECT_EQ(messages[1].kind, "user");
    EXPECT_FALSE(messages[1].want.has_value());
    EXPECT_EQ(message_json(messages[1])["files"], Json::parse(R"([{"path":"f.docx","version":0}])"));
}

TEST(FirmCollabRules, NotificationTexts) {
    FirmMessage system;
    system.id = 4;
    system.project_id = 9;
    system.project_name = "张三诉李四";
    system.kind = "system";
    // With no binding, the title falls back to the project's own name.
    auto one = unread_notification_text({system}, {});
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->title, "系统消息 · 张三诉李四");
    EXPECT_EQ(one->body, "你被加入了一个协同项目");
    CaseBinding bound;
    bound.case_id = "c1";
    bound.case_title = "本案";
    bound.project_id = 9;
    FirmMessage user = system;
    user.id = 7;
    user.kind = "user";
    // A blank display name makes the text fall back to the login, hence "li" in the body below.
    user.sender = FirmUser{"li", "   "};
    auto many = unread_notification_text({user, system}, {bound});
    ASSERT_TRUE(many.has_value());
    EXPECT_EQ(many->title, "2 条新留言");
    // Project 9 is bound to case c1, so the case title replaces the project name.
    EXPECT_EQ(many->body, "最新：li · 本案");
    // The input is 25 letters and a space, cut to 20 letters plus an ellipsis. The next check
    // shows that runs of white space, newlines included, shrink to one space.
    EXPECT_EQ(notification_preview(std::string(25 * 3, 'a').substr(0, 25) + " "), std::string(20, 'a') + "…");
    EXPECT_EQ(notification_preview("  a \n  b  "), "a b");
    // System messages count as unread too, so both messages fall under c1.
    EXPECT_EQ(count_unread_by_case({user, system}, {bound}), (std::map<std::string, std::uint32_t>{{"c1", 2}}));
}

TEST(FirmCollabRules, InputTextsAndDisplayNames) {
    EXPECT_EQ(check_display_name(std::string(40, 'a')).value_or(""), std::string(40, 'a'));
    EXPECT_EQ(check_display_name(std::string(41, 'a')).error().message, "显示名太长了");
    EXPECT_EQ(check_display_name("   ").error().message, "请填写显示名");
    for (const char* bad : {"-x", "a/b", "a\\b"}) {
        EXPECT_EQ(check_display_name(bad).error().message, "显示名不能以 - 开头，也不能含 / 或 \\") << bad;
    }
    // An absent first argument is refused even when the second is true. Once it has a value, one
    // true argument of the two is enough to pass.
    EXPECT_EQ(firm_collab_gate(std::nullopt, true).error().code, "firm_collab_disabled");
    EXPECT_EQ(firm_collab_gate(false, false).error().code, "firm_collab_unsupported_platform");
    EXPECT_TRUE(firm_collab_gate(false, true).has_value());
    EXPECT_TRUE(firm_collab_gate(true, false).has_value());
}

}  // namespace
}  // namespace qm::firm_collab
