/*
 * Sends payloads through call_command and compares the answers, mostly by exact body or error
 * text. The base fixture holds a table with the shell's and the settings module's commands and a
 * managed state that starts empty; the derived one adds a folder under HOME and helpers that
 * write, grant and read files. Grants, log and cancel signal are shared by the whole process, so
 * the tests clear the grants, count log lines before and after, and compare tickets of the signal.
 */
#include "app/shell/shell_commands.h"

#include "foundation/core/encoding.h"
#include "foundation/core/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/path_grants.h"
#include "foundation/credentials/service_commands.h"
#include "foundation/settings/commands.h"

namespace qm::shell {

using core::Json;

using credentials::SignInCancelSignal;
using credentials::dingtalk_minutes_cancel_signal;

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::SyncCommandQueue;
using commands::CommandTable;
using commands::call_command;
using commands::path_grants;

namespace {

class ShellCommandsTest : public ::testing::Test {
protected:
    ShellCommandsTest() {
        register_shell_commands(table_);
        // The page's start-up stage report is read by the settings module.
        settings::register_settings_commands(table_);
    }

    // Runs one command by name against this fixture's table and state. Without a payload argument
    // it sends a default-constructed one, which is enough for commands that read no argument.
    CommandAnswer call(std::string name, CommandPayload payload = {}) {
        return call_command(table_, state_, CommandRequest{std::move(name), std::move(payload), {}});
    }
    // Counts lines, not occurrences: a line holding the text twice adds one.
    static std::size_t log_lines_containing(std::string_view text) {
        const auto lines = base::recent_log_lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }

    // The table is given a pointer to the queue, so the queue is declared first: members are built
    // in this order and destroyed in reverse, which lets the queue outlive the table.
    SyncCommandQueue queue_{"qm-test-ipc"};
    CommandTable table_{&queue_};
    ManagedState state_;
};

TEST_F(ShellCommandsTest, ReportUiStageLogsTheStageOrRefusesWithoutIt) {
    // The log is process-wide: count what these calls add.
    const std::size_t stages_before = log_lines_containing("ui_stage=");
    // The refused call is held against every ui_stage line, the accepted one against its own stage
    // only. The text stops at "elapsed_ms=" because the number after it varies.
    const std::size_t mounted_before = log_lines_containing("[startup] ui_stage=shell-mounted elapsed_ms=");
    const CommandAnswer missing = call("report_ui_stage", CommandPayload::json(Json::object()));
    // error() is null for an answer that succeeded, so this must stop the test before the pointer
    // is used below.
    ASSERT_NE(missing.error(), nullptr);
    EXPECT_EQ(missing.error()->text(),
              "invalid args `stage` for command `report_ui_stage`: command report_ui_stage missing required key "
              "stage");
    EXPECT_EQ(log_lines_containing("ui_stage="), stages_before) << "a refused call writes no line";

    const CommandAnswer ok = call("report_ui_stage", CommandPayload::json(Json{{"stage", "shell-mounted"}}));
    EXPECT_EQ(ok.body(), "null");
    EXPECT_EQ(log_lines_containing("[startup] ui_stage=shell-mounted elapsed_ms="), mounted_before + 1);
}

TEST_F(ShellCommandsTest, ReportUiFirstPaintIgnoresItsPayload) {
    const std::size_t before = log_lines_containing("[startup] ui_first_paint elapsed_ms=");
    // Raw bytes, an array and an object with a number: each must answer null and add one log line,
    // hence before + 3.
    for (auto payload : {CommandPayload::bytes("\x01\x02"), CommandPayload::json(Json::array({1})),
                         CommandPayload::json(Json{{"stage", 1}})}) {
        EXPECT_EQ(call("report_ui_first_paint", payload).body(), "null");
    }
    EXPECT_EQ(log_lines_containing("[startup] ui_first_paint elapsed_ms="), before + 3);
}

TEST_F(ShellCommandsTest, OpeningRefusesMissingPathsAndNonWebUrlsBeforeAskingTheDesktop) {
    struct Case {
        const char* command;
        const char* key;
        std::string value;
        std::string error;
    };
    const std::string missing = "/nonexistent/卷宗/材料.pdf";
    // Values are neither trimmed nor lowercased before the check, and the error repeats them as
    // sent, which is why the last text has two spaces after its colon.
    const Case cases[] = {
        {"reveal_in_finder", "path", missing, "路径不存在: " + missing},
        {"reveal_in_finder", "path", "", "路径不存在: "},
        {"open_in_default_app", "path", missing, "文件不存在: " + missing},
        {"open_url", "url", "ftp://example.com/a", "不是合法 http(s) URL: ftp://example.com/a"},
        {"open_url", "url", "HTTPS://example.com", "不是合法 http(s) URL: HTTPS://example.com"},
        {"open_url", "url", "example.com", "不是合法 http(s) URL: example.com"},
        {"open_url", "url", " https://example.com", "不是合法 http(s) URL:  https://example.com"},
    };
    for (const Case& c : cases) {
        const CommandAnswer answer = call(c.command, CommandPayload::json(Json{{c.key, c.value}}));
        ASSERT_NE(answer.error(), nullptr) << c.command << " " << c.value;
        // The exact text shows which step refused: a failure in the desktop call would start with
        // other words, such as 无法打开.
        EXPECT_EQ(answer.error()->text(), c.error);
    }
}

TEST_F(ShellCommandsTest, GetAppVariantInfoDescribesTheBuiltVariant) {
    // Compared as text, so the order of the keys counts too: they must come out as the handler
    // sets them.
    EXPECT_EQ(call("get_app_variant_info").body(),
              R"({"variant":"stable","productName":"卷宗台","webviewNamespace":"quillmark.v5"})");
}

class DroppedFileTest : public ShellCommandsTest {
protected:
    // Needs HOME to be set. The "dropped" folder below it is deleted and made anew for each test,
    // so no file of an earlier test or run is left to be found.
    DroppedFileTest() : dir_(std::filesystem::path(std::getenv("HOME")) / "dropped") {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        path_grants().clear();
    }
    // Grants outlive the fixture, so they are cleared here as well as in the constructor and no
    // later test inherits one.
    ~DroppedFileTest() override { path_grants().clear(); }
    // Written and dropped on the window.
    std::string write(const std::string& name, const std::string& bytes) {
        const auto p = dir_ / name;
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before anyone reads it.
        std::ofstream(p, std::ios::binary) << bytes;
        path_grants().grant_read(p);
        return p.string();
    }
    // Sends the text form; tests of the byte form build their own payload.
    CommandAnswer read(const std::string& path) {
        return call("word_batch_read_dropped_file", CommandPayload::json(Json{{"path", path}}));
    }
    std::filesystem::path dir_;
};

TEST_F(DroppedFileTest, AcceptedFilesAnswerTheirBytesUnchanged) {
    // The length of 6 keeps the NUL, where a plain C string would end. With \xff, which never
    // occurs in UTF-8, it shows that content is not treated as text; the upper-case extension
    // tests the lowering of letters.
    const std::string bytes("PK\x03\x04\x00\xff", 6);
    const CommandAnswer answer = read(write("起诉状.DOCX", bytes));
    EXPECT_EQ(answer.kind(), CommandAnswer::Kind::Bytes);
    EXPECT_EQ(answer.body(), bytes);
}

TEST_F(DroppedFileTest, RefusalsNameTheFile) {
    const std::string notes = write("notes.txt", "x");
    // A directory with an accepted extension and a grant gets past both of those checks, so only
    // the file type can refuse it.
    std::filesystem::create_directories(dir_ / "卷宗.pdf");
    path_grants().grant_read(dir_ / "卷宗.pdf");
    // Granted although it does not exist, so that the call gets as far as stat; without the grant
    // the answer would be the not-dropped text.
    const std::string missing = (dir_ / "missing.pdf").string();
    path_grants().grant_read(missing);
    struct Case {
        std::string path;
        std::string text;
    };
    // The first three stop at the name check, granted or not: notes.txt has a grant, the other two
    // have none. ".pdf" fails because a leading dot alone does not begin an extension.
    const std::vector<Case> cases = {
        {notes, "不支持拖入「notes.txt」：只接受 .docx / .xlsx / .xls / .csv / .pdf / 图片"},
        {"relative/a.pdf", "不支持拖入「a.pdf」：只接受 .docx / .xlsx / .xls / .csv / .pdf / 图片"},
        {(dir_ / ".pdf").string(), "不支持拖入「.pdf」：只接受 .docx / .xlsx / .xls / .csv / .pdf / 图片"},
        {(dir_ / "卷宗.pdf").string(), "「卷宗.pdf」不是文件"},
        {missing, "无法读取拖入文件：missing.pdf（NotFound os 2）"},
    };
    for (const auto& c : cases) {
        const CommandAnswer answer = read(c.path);
        ASSERT_NE(answer.error(), nullptr) << c.path;
        EXPECT_EQ(answer.error()->text(), c.text);
    }
    EXPECT_EQ(call("word_batch_read_dropped_file", CommandPayload::json(Json::object())).error()->text(),
              "invalid args `path` for command `word_batch_read_dropped_file`: command word_batch_read_dropped_file "
              "missing required key path");
}

// A name that is not UTF-8 reaches the file only through the byte form the
// drop event carries; the text form of the same name does not.
TEST_F(DroppedFileTest, TheByteFormReadsAFileWhoseNameIsNotUtf8) {
    // Four bytes and ".pdf" make the 8. \xb8 cannot begin a UTF-8 character, so the name is
    // invalid from its first byte.
    const std::string name("\xb8\xe6\xd7\xb4.pdf", 8);  // GBK bytes of 告状
    const std::string path = write(name, "%PDF-1.7");
    const auto native = [](const std::string& bytes) {
        return Json{{"codec", "unix_bytes"}, {"bytes", core::base64_encode(bytes)}};
    };
    const CommandAnswer by_bytes =
        call("word_batch_read_dropped_file", CommandPayload::json(Json{{"path", native(path)}}));
    ASSERT_EQ(by_bytes.kind(), CommandAnswer::Kind::Bytes) << by_bytes.body();
    EXPECT_EQ(by_bytes.body(), "%PDF-1.7");
    EXPECT_FALSE(read(core::to_valid_utf8_lossy(path)).ok()) << "the replaced text names another file";

    // The byte form is held to the same grant as the text form.
    const std::string undropped = (dir_ / "未拖入.pdf").string();
    // Written directly instead of through write(), which would grant it.
    std::ofstream(undropped) << "x";
    EXPECT_EQ(call("word_batch_read_dropped_file", CommandPayload::json(Json{{"path", native(undropped)}}))
                  .error()
                  ->text(),
              "「未拖入.pdf」不是拖入窗口的文件，不能读取");

    const std::string prefix = "invalid args `path` for command `word_batch_read_dropped_file`: ";
    // The unknown codec is refused before its bytes are decoded: "AA==" is a single NUL and would
    // otherwise give the last reason. In the last case the length of 8 keeps the NUL inside the
    // path.
    const std::vector<std::pair<Json, std::string>> refused = {
        {Json{{"codec", "windows_utf16le"}, {"bytes", "AA=="}}, "unknown variant `windows_utf16le`, expected `unix_bytes`"},
        {Json{{"bytes", core::base64_encode(path)}}, "missing field `codec`"},
        {Json{{"codec", "unix_bytes"}}, "missing field `bytes`"},
        {Json{{"codec", "unix_bytes"}, {"bytes", core::base64_encode(std::string("/a\0b.pdf", 8))}}, "path contains NUL"},
    };
    for (const auto& [value, reason] : refused) {
        const CommandAnswer a = call("word_batch_read_dropped_file", CommandPayload::json(Json{{"path", value}}));
        ASSERT_NE(a.error(), nullptr) << value.dump();
        EXPECT_EQ(a.error()->text(), prefix + reason);
    }
    // "!" is not a Base64 character. The reason comes from the decoder's own error text, so only
    // the prefix is compared.
    const CommandAnswer bad = call("word_batch_read_dropped_file",
                                   CommandPayload::json(Json{{"path", Json{{"codec", "unix_bytes"}, {"bytes", "!!"}}}}));
    ASSERT_NE(bad.error(), nullptr);
    EXPECT_TRUE(bad.error()->text().starts_with(prefix)) << bad.error()->text();
}

TEST_F(DroppedFileTest, TwentyMebibytesIsTheLimit) {
    const auto at_limit = dir_ / "limit.pdf";
    const auto over = dir_ / "over.pdf";
    std::ofstream(at_limit).close();
    std::ofstream(over).close();
    path_grants().grant_read(at_limit);
    path_grants().grant_read(over);
    // resize_file fills the empty files with zero bytes, which saves writing 20 MiB through a
    // stream. One ends exactly at the limit and passes, the other is a single byte over and is
    // refused.
    std::filesystem::resize_file(at_limit, 20'971'520);
    std::filesystem::resize_file(over, 20'971'521);
    const CommandAnswer ok = read(at_limit.string());
    ASSERT_EQ(ok.kind(), CommandAnswer::Kind::Bytes);
    EXPECT_EQ(ok.raw_bytes()->size(), 20'971'520u);
    EXPECT_EQ(read(over.string()).error()->text(), "「over.pdf」超过 20MB 上限");
}

TEST_F(DroppedFileTest, OnlyDroppedFilesAreRead) {
    const auto secret = dir_ / "secret.pdf";
    // Has an accepted name and exists, so the missing grant is the only ground for refusal.
    std::ofstream(secret) << "private";
    EXPECT_EQ(read(secret.string()).error()->text(), "「secret.pdf」不是拖入窗口的文件，不能读取");
    // A path that does not exist answers the same, so nothing can be learnt
    // about the disk by asking.
    EXPECT_EQ(read((dir_ / "nothing.pdf").string()).error()->text(), "「nothing.pdf」不是拖入窗口的文件，不能读取");
    const std::string dropped = write("dropped.pdf", "ok");
    EXPECT_EQ(read(dropped).body(), "ok");
    EXPECT_EQ(read(dropped).body(), "ok") << "a dropped file may be read again";
    // The same file by a detour through a folder x that was never made; spelling the path
    // differently does not get round the missing grant.
    EXPECT_EQ(read((dir_ / "x" / ".." / "secret.pdf").string()).error()->text(),
              "「secret.pdf」不是拖入窗口的文件，不能读取");
}

TEST_F(ShellCommandsTest, SmallAnswersOfTheShell) {
    EXPECT_EQ(call("app_version").body(), "\"0.5.43\"");
    EXPECT_EQ(call("public_db_available_v5").body(), "false") << "no directory backend registered";
    struct Configured : PublicDirectoryBackend {
        bool configured() const override { return true; }
    };
    // Registered under the base type, since that is the type the handler asks the managed state
    // for. The state goes along with each call, so the next one already sees it.
    state_.manage<PublicDirectoryBackend>(std::make_shared<Configured>());
    EXPECT_EQ(call("public_db_available_v5").body(), "true");
}

TEST_F(ShellCommandsTest, DingtalkCancelWakesOnlySignInsAlreadyWaiting) {
    SignInCancelSignal& signal = dingtalk_minutes_cancel_signal();
    // A ticket marks a moment on the signal, and cancelled_since tells whether a cancel came after
    // it. The ticket taken before the command sees the cancel, the one taken after does not;
    // cancels from before the first ticket do not disturb the test.
    const auto waiting = signal.ticket();
    EXPECT_EQ(call("dingtalk_minutes_cancel_login").body(), "null");
    EXPECT_TRUE(signal.cancelled_since(waiting));
    const auto later = signal.ticket();
    EXPECT_FALSE(signal.cancelled_since(later)) << "no cancel is kept for a later sign-in";
}

}  // namespace
}  // namespace qm::shell
