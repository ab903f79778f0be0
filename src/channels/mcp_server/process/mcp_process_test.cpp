// The MCP server as an agent meets it: the real program started with
// "--mcp" (or "--mcp-call") on a data home of the test's own, spoken to
// line by line over its standard input and output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <map>
#include <set>
#include <sstream>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "foundation/db/business_db_test_support.h"
#include "fs_test_support.h"
#include "channels/mcp_server/bridge.h"
#include "channels/mcp_server/bridge_host.h"
#include "assembly/run_contract/case_block_test_support.h"

// POSIX leaves this declaration to the program; the constructor below copies the environment from
// it.
extern char** environ;

namespace qm::mcp_server {
namespace {

namespace fs = std::filesystem;
using core::Json;

// One run of the program with pipes on its three standard streams.
class Program {
public:
    // Close-on-exec keeps the surplus pipe ends out of the started program, while dup2 clears the
    // flag on the three standard descriptors. If the child kept the write end of its own input,
    // close_input() would never reach it as end of input.
    Program(const std::vector<std::string>& args, const fs::path& home) {
        int in[2], out[2], err[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        // The variables that lead to a user's folders are dropped before new ones are added, since
        // a duplicate name would leave it open which value counts. XDG_DOCUMENTS_DIR is dropped
        // without a replacement.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view v(*e);
            if (v.starts_with("XDG_DATA_HOME=") || v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME=") ||
                v.starts_with("XDG_DOCUMENTS_DIR="))
                continue;
            env.emplace_back(v);
        }
        env.push_back("XDG_DATA_HOME=" + home.string());
        env.push_back("HOME=" + home.string());
        env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
        // These arrays borrow the bytes of `program`, `owned` and `env`, so none of those may
        // change once the pointers are taken. All of it is built before the fork, which leaves the
        // child nothing but system calls up to execve.
        std::vector<char*> argv, envp;
        std::string program = QM_QUILLMARK_BIN;
        argv.push_back(program.data());
        std::vector<std::string> owned = args;
        for (auto& a : owned) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        // The child either becomes the program or leaves with 127, so a binary that cannot be
        // started shows up as that code in wait(). _exit keeps the child from running the test
        // process's exit handlers.
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The test keeps the opposite end of each pipe. Closing the child's ends above is what
        // lets reads of out_ and err_ come to an end when the program exits.
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    // A program that was not reaped is killed here, so a failed assertion leaves no process
    // behind. Once waited_ is set, the process number may belong to another process and must not
    // be signalled.
    ~Program() {
        close_input();
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // One blocking write for the whole line. A line larger than the pipe's buffer goes through
    // only while the program keeps reading, so this can wait on the program.
    void send(const std::string& line) {
        const std::string bytes = line + "\n";
        ASSERT_EQ(::write(in_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The next response line, without its LF; empty at the end of output.
    std::string read_line() {
        // One read may bring several lines or part of one. What follows the first LF stays in
        // buffered_ for the next call, so the buffer is searched before the pipe is read.
        for (;;) {
            if (auto lf = buffered_.find('\n'); lf != std::string::npos) {
                std::string line = buffered_.substr(0, lf);
                buffered_.erase(0, lf + 1);
                return line;
            }
            // A safety net against a hung program, not a measurement.
            pollfd p{out_, POLLIN, 0};
            // Two minutes without a byte, or a poll error, is recorded as a failure and gives an
            // empty line, so the caller's comparison fails too instead of hanging.
            if (::poll(&p, 1, 120'000) <= 0) {
                ADD_FAILURE() << "no answer from the program";
                return {};
            }
            char chunk[65536];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            // At the end of output an unfinished line is not returned as a line; it stays in
            // buffered_, where rest_of_output() still finds it.
            if (n <= 0) return {};
            buffered_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Pairs one line sent with one line read. It fits only input that is answered exactly once:
    // after a notification it would wait for a line that does not come, and an unread earlier
    // answer would be taken for this one.
    Json request(const std::string& line) {
        send(line);
        auto parsed = core::parse_json(read_line());
        EXPECT_TRUE(parsed) << line;
        return parsed ? *parsed : Json();
    }
    // The text and error flag of one tools/call.
    std::pair<std::string, bool> call(const std::string& tool, const Json& arguments) {
        // The counter starts at 100, so the first id is 101, clear of the small ids the raw-line
        // test writes by hand. The answer's id is not compared here.
        const Json answer = request(core::to_json_text(
            Json{{"jsonrpc", "2.0"}, {"id", ++next_id_}, {"method", "tools/call"},
                 {"params", Json{{"name", tool}, {"arguments", arguments}}}}));
        // A tool that fails still answers with a result whose isError is true. An answer without a
        // result is a protocol error, which callers of this helper do not expect, so it fails the
        // test.
        if (!answer.contains("result")) {
            ADD_FAILURE() << answer.dump();
            return {"", true};
        }
        return {answer["result"]["content"][0]["text"].get<std::string>(), answer["result"]["isError"].get<bool>()};
    }
    // Ends the program's input, which is the normal way to end a session. The -1 makes a second
    // call harmless, and the destructor relies on that.
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    void close_output() {
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }
    // SIGKILL, and the reaping of the process.
    void kill_now() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Tells the destructor that the process is gone and reaped.
        waited_ = true;
    }
    // Waits without a time limit, so the program must have a reason to end: its input closed, its
    // output broken or its one call done. Death by a signal gives -1, which no exit code can
    // equal.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Reads until the program's end of the pipe is closed, in practice until it exits. Bytes
    // written before the exit stay readable after wait().
    std::string standard_error() {
        std::string all;
        char chunk[65536];
        for (ssize_t n; (n = ::read(err_, chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<size_t>(n));
        return all;
    }
    // Begins with what read_line() had already taken from the pipe; starting from the pipe alone
    // would lose those bytes. Like standard_error(), it returns only when the program closes its
    // end.
    std::string rest_of_output() {
        std::string all = buffered_;
        char chunk[65536];
        for (ssize_t n; (n = ::read(out_, chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<size_t>(n));
        return all;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool waited_ = false;
    std::string buffered_;
    int next_id_ = 100;
};

// Binary mode keeps the bytes as they are, which the hash and size checks need. A missing file
// reads as empty text, so callers see a failed comparison, not an exception.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A data home of the test's own; the switches on.
class McpHome : public ::testing::Test {
protected:
    // The order of these members matters: `home` is computed from home_dir and `data` from `home`,
    // and members are initialised in the order they are declared.
    qm::testing::TempDir home_dir;
    fs::path home = fs::canonical(home_dir.path());
    // The paths the started program works out for itself from XDG_DATA_HOME. Settings and logs
    // meet there, so this has to follow the same variant and folder name.
    base::V5Paths data = base::build_v5_paths(
        home / std::string(base::app_variant_data_folder_name(base::AppVariant::Stable)) / "data", base::AppVariant::Stable);

    // Writes the read switch alone. The write switch is then absent from the file, which counts as
    // off.
    void switches(bool read) {
        qm::testing::write_file(data.app_root / "settings.json",
                                std::string("{\"mcp_case_data_enabled\": ") + (read ? "true" : "false") + "}");
    }
    // Returned straight from the constructor call, so the object is built in the caller's variable
    // and no copy exists. A copy would close the same descriptors and kill the same process a
    // second time.
    Program mcp() { return Program({"--mcp"}, home); }
};

TEST_F(McpHome, RawLinesAreAnsweredAsTheProtocolSays) {
    Program p = mcp();
    // Silence cannot be read from a pipe without waiting, so a ping follows each line that should
    // go unanswered. Had the line been answered, that answer would come out ahead of the pong.
    const std::string ping = R"({"jsonrpc":"2.0","id":"mark","method":"ping"})";
    const std::string pong = R"({"id":"mark","jsonrpc":"2.0","result":{}})";
    struct Case {
        std::string line, answer;  // empty answer: nothing, the next ping answers first
    };
    // The batch row holds three messages but gets two answers, because the notification in the
    // middle has no id. The tools/call row without an id is silent for the same reason. Whole
    // lines can be compared because keys are written in sorted order.
    const std::vector<Case> cases = {
        {"", ""},
        {"    ", ""},
        {"{", R"({"error":{"code":-32700,"message":"无法解析 JSON（Parse error）"},"id":null,"jsonrpc":"2.0"})"},
        {"[]", R"({"error":{"code":-32600,"message":"空的批量请求"},"id":null,"jsonrpc":"2.0"})"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
         R"([{"id":1,"jsonrpc":"2.0","result":{}},{"id":2,"jsonrpc":"2.0","result":{}}])"},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_cases"}})", ""},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"List_cases"}})",
         R"({"error":{"code":-32602,"message":"未知工具：List_cases"},"id":3,"jsonrpc":"2.0"})"},
        {"{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}\r", ""},
    };
    for (const auto& c : cases) {
        p.send(c.line);
        // The initialize row has an empty answer in the table but does get one; it goes to the
        // last branch, where just the protocol version is compared.
        if (c.answer.empty() && c.line.find("initialize") == std::string::npos) {
            p.send(ping);
            EXPECT_EQ(p.read_line(), pong) << c.line;
        } else if (!c.answer.empty()) {
            EXPECT_EQ(p.read_line(), c.answer) << c.line;
        } else {
            auto init = core::parse_json(p.read_line());
            ASSERT_TRUE(init);
            EXPECT_EQ((*init)["result"]["protocolVersion"], "2025-06-18");
        }
    }
    // A line past 1 MiB is answered as too long, unread, and the next is served.
    p.send(std::string(1'048'577, '['));
    EXPECT_EQ(p.read_line(), R"({"error":{"code":-32600,"message":"请求超过了单行 1 MiB 的上限"},"id":null,"jsonrpc":"2.0"})");
    // The ping at the end of this line is valid, but 3 MiB of spaces come before it, so the limit
    // counts leading blanks as well. One error and then the pong of the next line show that the
    // rest of the long line is thrown away, not served as a line of its own.
    p.send(std::string(3u << 20, ' ') + ping);
    EXPECT_EQ(p.read_line(), R"({"error":{"code":-32600,"message":"请求超过了单行 1 MiB 的上限"},"id":null,"jsonrpc":"2.0"})");
    p.send(ping);
    EXPECT_EQ(p.read_line(), pong);
    p.close_input();
    // Anything left here would be an answer that some line above should not have had.
    EXPECT_EQ(p.rest_of_output(), "");
    EXPECT_EQ(p.wait(), 0);
}

TEST_F(McpHome, ABrokenOutputEndsTheSessionWithExitCodeOne) {
    Program p = mcp();
    // Closed before the request is sent, so the answer has no reader. Input stays open, which
    // rules out the end of input as the reason for the exit.
    p.close_output();
    p.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    // The code 1 also shows that the program outlived the failed write: death by SIGPIPE would
    // come back from wait() as -1.
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(p.standard_error().find("[mcp] 会话异常结束："), std::string::npos);
}

TEST_F(McpHome, TheReadSwitchIsReadAtEveryCall) {
    Program p = mcp();
    auto off = p.call("list_cases", Json::object());
    EXPECT_TRUE(off.second);
    EXPECT_TRUE(off.first.starts_with("外部 Agent 读取案件数据的开关还没打开。")) << off.first;
    // The file changes under the running process. The next call gets past the switch and stops at
    // the missing database instead.
    switches(true);
    auto fresh = p.call("list_cases", Json::object());
    EXPECT_EQ(fresh.first, "本机还没有卷宗台数据。请先打开一次卷宗台并导入案件。");
    // There is still no database, yet the answer is about the argument: unknown arguments are
    // turned down before the data is looked for.
    auto extra = p.call("list_cases", Json{{"case_id", "x"}});
    EXPECT_EQ(extra.first, "list_cases 不接受参数：case_id。本工具接受的参数：include_ended。");
    // The read switch is on by now, so this shows that it does not open the write tools.
    auto write = p.call("attach_case_file", Json{{"case_id", "c"}, {"source_path", "/x"}});
    EXPECT_EQ(write.first, "“允许外部 Agent 通过 MCP 写入案件”未开启，请到卷宗台 设置 → 数据 里打开");
}

// The program's end of the channel on this data home, in a process of its
// own that stands for the program: started, killed, started again.
pid_t start_channel(const base::V5Paths& data) {
    // Forks without exec, so the child is a copy of the test process and must not return into the
    // test framework. It leaves through _exit, with 3 or 4 for the step that failed, or pauses
    // until the test kills it.
    const pid_t child = ::fork();
    if (child == 0) {
        qm::testing::TempDir own;
        auto opened = db::testing::copy_business_database(db::testing::fresh_layout(own));
        if (!opened) ::_exit(3);
        BridgeHostServices services;
        // The paths are what ties the channel to the server under test. The database next to it is
        // a fresh one of the child's own, not one in the data home.
        services.paths = data;
        services.database = std::make_shared<db::V5Database>(std::move(*opened));
        services.read_enabled = [] { return true; };
        services.write_enabled = [] { return true; };
        if (!open_mcp_bridge_host(std::move(services))) ::_exit(4);
        for (;;) ::pause();
    }
    return child;
}

bool channel_answers(const base::V5Paths& data) {
    // Up to 200 tries with 50 ms between them, about ten seconds of waiting on top of the time the
    // calls take. A new caller is made for each try, so nothing carries over from a failed one.
    for (int i = 0; i < 200; ++i) {
        if (make_app_bridge_caller(data)("ping", nullptr, std::chrono::seconds(5))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST_F(McpHome, TheSameServerWritesAgainOnceTheProgramIsBack) {
    qm::testing::write_file(data.app_root / "settings.json",
                            "{\"mcp_case_data_enabled\": true, \"mcp_case_data_write_enabled\": true}");
    Program p = mcp();
    pid_t program = start_channel(data);
    ASSERT_GT(program, 0);
    // Without this wait the call below could come before the channel is open and be answered as if
    // nothing were running.
    ASSERT_TRUE(channel_answers(data));
    // The test does not need the analysis to succeed. An error that carries a reason code is
    // enough to tell an answer from across the channel from the "not running" text expected later.
    auto first = p.call("analyze_case", Json{{"case_id", "c"}});
    EXPECT_TRUE(first.second);
    EXPECT_NE(first.first.find("（原因码："), std::string::npos) << first.first;

    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    // SIGKILL gave the other end no chance to tidy up, so whatever it left on disk must not pass
    // for a running program.
    auto closed = p.call("analyze_case", Json{{"case_id", "c"}});
    EXPECT_TRUE(closed.second);
    EXPECT_EQ(closed.first, "卷宗台没有在运行。写入类操作要先打开卷宗台，由卷台代为处理。");
    // The server's log lines are written by its own writer: the line may
    // land a moment after the answer.
    std::string log;
    // Waits up to about five seconds. The text is rebuilt from all log files in each round, and
    // the error code lets a log folder that does not exist yet count as empty.
    for (int i = 0; i < 100; ++i) {
        log.clear();
        std::error_code ec;
        for (const auto& f : fs::recursive_directory_iterator(data.logs_dir(), ec))
            if (f.is_regular_file()) log += read_text(f.path());
        if (log.find("[mcp] tool=analyze_case bridge call failed: NotRunning") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(log.find("[mcp] tool=analyze_case bridge call failed: NotRunning"), std::string::npos) << log;

    program = start_channel(data);
    ASSERT_GT(program, 0);
    ASSERT_TRUE(channel_answers(data));
    auto again = p.call("analyze_case", Json{{"case_id", "c"}});
    EXPECT_TRUE(again.second);
    // The same server process reached the new channel, so the failed call in between left nothing
    // behind that blocks later ones. Equal texts show the full way across was taken again.
    EXPECT_EQ(again.first, first.first);
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
}

TEST_F(McpHome, TheOneShotCallExitsWithItsCodes) {
    switches(true);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;  // pieces
    };
    // An unusable command line gives 2 and writes to standard error. The last row is a proper call
    // whose tool fails, so it gives 1 and its text goes to standard output.
    const std::vector<Case> cases = {
        {{"--mcp-call"}, 2, "", "用法：<程序> --mcp-call <工具名>"},
        {{"--mcp-call", "  "}, 2, "", "用法："},
        {{"--mcp-call", "list_cases", "[1,2]"}, 2, "", "参数必须是一个 JSON 对象"},
        {{"--mcp-call", "get_case_brief", "{\"case_id\":"}, 2, "", "参数不是合法的 JSON："},
        {{"--mcp-call", "list_cases", "{}", "x"}, 2, "", "参数太多。"},
        {{"--mcp-call", "LIST_CASES"}, 2, "", "未知工具：LIST_CASES。可用工具：list_cases、get_case_brief"},
        {{"--mcp-call", "list_cases"}, 1, "本机还没有卷宗台数据。", ""},
    };
    for (const auto& c : cases) {
        Program p(c.args, home);
        // No row passes "-", so none needs input. Both outputs are then read to their end before
        // the exit code is collected.
        p.close_input();
        const std::string out = p.rest_of_output();
        const std::string err = p.standard_error();
        EXPECT_EQ(p.wait(), c.code) << c.args.back();
        // The two columns are not treated alike: an empty `out` demands that nothing was printed,
        // while an empty `err` is found in any text and so checks nothing.
        if (c.out.empty()) EXPECT_EQ(out, "") << c.args.back();
        else EXPECT_NE(out.find(c.out), std::string::npos) << out;
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
}

// The running program rotates its log; an MCP process beside it only
// appends its lines, even to a log past the rotation size.
TEST_F(McpHome, TheLogIsOnlyAppendedToEvenPastItsRotationSize) {
    qm::testing::write_file(data.app_root / "settings.json",
                            "{\"mcp_case_data_enabled\": true, \"mcp_case_data_write_enabled\": true}");
    const std::string name(base::kDiagnosticLogFileName);
    const fs::path log = data.logs_dir() / name;
    fs::create_directories(log.parent_path());
    std::ofstream(log, std::ios::binary).close();
    // One byte past the rotation size, made by growing an empty file, so it reads as zero bytes. A
    // process that rotated its log would move this file to the ".1" name checked below.
    fs::resize_file(log, base::kDiagnosticLogRotateBytes + 1);
    Program p({"--mcp-call", "analyze_case", R"({"case_id":"c"})"}, home);
    p.close_input();
    EXPECT_EQ(p.rest_of_output(), "卷宗台没有在运行。写入类操作要先打开卷宗台，由卷台代为处理。\n");
    EXPECT_EQ(p.wait(), 1);
    EXPECT_FALSE(fs::exists(log.parent_path() / (name + ".1")));
    const std::string text = read_text(log);
    // The search starts at the old size, so the line counts only if it was added behind the
    // existing bytes. Had the file been cut short, the start would lie past its end and nothing
    // would be found.
    EXPECT_NE(text.find("[mcp] tool=analyze_case bridge call failed: NotRunning", base::kDiagnosticLogRotateBytes),
              std::string::npos);
}

// A case with recognised materials and a workspace document in the
// program's database of the data home.
class McpCaseHome : public run_contract::testing::CaseContextFixture {
protected:
    qm::testing::TempDir home_dir;
    fs::path home = fs::canonical(home_dir.path());
    // Where the started program looks for its data. The fixture's own database lives elsewhere and
    // reaches this place through publish().
    base::V5Paths data = base::build_v5_paths(
        home / std::string(base::app_variant_data_folder_name(base::AppVariant::Stable)) / "data", base::AppVariant::Stable);
    std::map<std::string, std::string> doc_ids;  // by relative path
    std::string document_id;

    void SetUp() override {
        CaseContextFixture::SetUp();
        // The recognised texts land where the program looks for them.
        paths.source_views_dir = data.source_views_dir;
        fs::create_directories(paths.source_views_dir);
        qm::testing::write_file(data.app_root / "settings.json", "{\"mcp_case_data_enabled\": true}");
        exec("UPDATE case_files SET title = '张三诉李四借款纠纷' WHERE id = " + q(case_id));
        exec("INSERT INTO case_domain_revisions (data_space_id, case_file_id, current_revision, updated_at) VALUES (" +
             q(space) + ", " + q(case_id) + ", 1, " + q(kT) + ")");
    }

    // A workspace document with its one recorded version.
    std::string versioned_document(const std::string& workspace_id, const std::string& title, const std::string& body) {
        // The document and its version are separate rows. The version repeats the body as version
        // 1, which gives overview_report() a recorded version to point at.
        const std::string id = document(workspace_id, title, body);
        unguarded("workbench_document_versions",
                  "INSERT INTO workbench_document_versions (document_id, version, body, author_principal_id, created_at) "
                  "VALUES (" + q(id) + ", 1, " + q(body) + ", " + q(principal) + ", " + q(kT) + ")");
        return id;
    }
    // The case's overview report over a document of `body`, at version 1.
    void overview_report(const std::string& workspace_id, const std::string& body) {
        // The order is fixed: the document comes first, then the head that refers to it, and then
        // the head's id is read back for the version row. The stored hash is taken from the real
        // body, so the two agree.
        const std::string report = versioned_document(workspace_id, "案件总览", body);
        overview_head(workspace_id, report, 1);
        const std::string head = text("SELECT id FROM case_overview_report_heads WHERE document_id = " + q(report));
        unguarded("case_overview_report_versions",
                  "INSERT INTO case_overview_report_versions (id, data_space_id, case_file_id, report_head_id, "
                  "report_version, origin_kind, catalog_id, catalog_manifest_sha256, workbench_document_id, "
                  "workbench_document_version, body_sha256, analysis_job_id, writer_run_id, writer_session_id, "
                  "created_at) VALUES (" + q(core::new_uuid_v4()) + ", " + q(space) + ", " + q(case_id) + ", " + q(head) +
                      ", 1, 'generated', 'catalog-1', " + q(std::string(64, 'c')) + ", " + q(report) + ", 1, " +
                      q(core::sha256_hex(body)) + ", 'job-1', 'run', 'session', " + q(kT) + ")");
    }

    void add_materials() {
        // Each clause has 7 characters besides its number, so 4000 of them come to 28,000 plus
        // 14,890 digits, 42,890 in all. That is more than one read returns, which both the reading
        // and the export tests depend on.
        std::string long_text;
        for (int i = 0; i < 4000; ++i) long_text += "借款合同第" + std::to_string(i) + "条。";
        // This path and the next differ in letter case alone. They are two files here, but their
        // names collide in an export, which compares in lower case.
        doc_ids["A/合同.pdf"] = material("A/合同.pdf", long_text);
        doc_ids["a/合同.PDF"] = material("a/合同.PDF", "另一份合同");
        doc_ids["证人证言.txt"] = material("证人证言.txt", "证人王五陈述：亲眼看见原告把现金交给被告。");
        const std::string ws = workspace();
        // The id of the first document is kept for the tests. The second has the same title, so
        // the export has to number one of them.
        document_id = versioned_document(ws, "代理词", "# 代理词\n正文");
        versioned_document(ws, "代理词", "第二份同名文稿");
    }

    // The database as it stands, copied whole into the data home.
    void publish() {
        fs::create_directories(data.v5_dir);
        std::error_code ec;
        // VACUUM INTO does not write over a database that is already there, so an earlier copy
        // goes first. The error code covers the usual case of no such file.
        fs::remove(data.database_path, ec);
        // A snapshot: rows added to the fixture after this call are unknown to the program. Tests
        // therefore prepare their data first and publish last.
        exec("VACUUM INTO " + q(data.database_path.string()));
    }
    Program mcp() { return Program({"--mcp"}, home); }
};

TEST_F(McpCaseHome, AFreshHomeAnswersLaterWithoutARestart) {
    Program p = mcp();
    EXPECT_EQ(p.call("list_cases", Json::object()).first, "本机还没有卷宗台数据。请先打开一次卷宗台并导入案件。");
    // The database appears while the server is running, so the missing-data answer just before
    // must not have been remembered.
    publish();
    auto listed = p.call("list_cases", Json::object());
    ASSERT_FALSE(listed.second) << listed.first;
    auto list = core::parse_json(listed.first);
    ASSERT_TRUE(list) << listed.first;
    ASSERT_EQ((*list)["total"], 1);
    EXPECT_EQ((*list)["cases"][0]["case_id"], case_id);
    EXPECT_NE(listed.first.find("\n  \"cases\": ["), std::string::npos);  // pretty, sorted
}

TEST_F(McpCaseHome, AnOlderLedgerIsRefused) {
    publish();
    {
        // The block closes the pool before the program opens the same file.
        auto opened = db::testing::open_test_pool(data.database_path);
        ASSERT_TRUE(opened);
        // Marks the newest migration as not done. The tables stay as they are, so the refusal must
        // come from the migration record.
        db::testing::exec_on(*opened, "UPDATE _schema_migrations SET success = 0 WHERE version = "
                                      "(SELECT MAX(version) FROM _schema_migrations)");
    }
    Program p = mcp();
    EXPECT_EQ(p.call("get_import_status", Json{{"case_id", case_id}}).first,
              "卷宗台的数据还停在旧版本。请先打开一次卷宗台，等它完成升级，再重试。");
}

TEST_F(McpCaseHome, TheReadToolsReadTheCase) {
    add_materials();
    const std::string ws = text("SELECT workspace_id FROM workbench_documents WHERE id = " + q(document_id));
    // One character over the 8000 that the brief returns, the smallest body that has to be cut.
    // The total below still reports 8001.
    overview_report(ws, std::string(8001, 'x'));
    const std::string job = analysis_job("failed");
    publish();
    Program p = mcp();

    auto brief = p.call("get_case_brief", Json{{"case_id", case_id}});
    ASSERT_FALSE(brief.second) << brief.first;
    auto b = core::parse_json(brief.first);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)["title"], "张三诉李四借款纠纷");
    EXPECT_EQ(core::count_scalars((*b)["overview"]["body"].get<std::string>()), 8000u) << brief.first.substr(0, 400);
    EXPECT_EQ((*b)["overview"]["truncated"], true);
    EXPECT_EQ((*b)["overview"]["total_chars"], 8001);
    EXPECT_TRUE((*b)["note"].get<std::string>().starts_with("material_root_path 是本案原件文件夹的绝对路径，仅供你了解原件在哪。"));
    // An id of blanks counts as missing.
    EXPECT_EQ(p.call("get_case_brief", Json{{"case_id", "  "}}).first, "get_case_brief 失败：case_id 必填");

    auto docs = p.call("list_case_docs", Json{{"case_id", case_id}});
    ASSERT_FALSE(docs.second) << docs.first;
    EXPECT_NE(docs.first.find("\"relative_path\": \"证人证言.txt\""), std::string::npos) << docs.first;

    // Asks for 50,000 characters. The request is cut to the 30,000 limit instead of being refused,
    // and has_more tells the agent to read on.
    auto read = p.call("read_case_doc", Json{{"case_id", case_id}, {"doc_id", doc_ids["A/合同.pdf"]}, {"length", 50000}});
    ASSERT_FALSE(read.second) << read.first;
    EXPECT_EQ(read.first.find('\n'), std::string::npos);  // written back on one line
    auto r = core::parse_json(read.first);
    ASSERT_TRUE(r);
    EXPECT_LE(core::count_scalars((*r)["content"].get<std::string>()), 30000u);
    EXPECT_EQ((*r)["has_more"], true);
    // A field for internal use must not reach the outside agent.
    EXPECT_FALSE(r->contains("_host_read_ordinal"));

    auto found = p.call("find_in_case_doc", Json{{"case_id", case_id}, {"doc_id", doc_ids["证人证言.txt"]}, {"query", "王五"}});
    ASSERT_FALSE(found.second) << found.first;
    EXPECT_NE(found.first.find("\"total_match_count\":1"), std::string::npos) << found.first;

    auto invalid = p.call("read_case_doc", Json{{"case_id", case_id}, {"doc_id", "no-such-document"}});
    EXPECT_TRUE(invalid.second) << invalid.first;

    auto ws_docs = p.call("list_case_workspace_docs", Json{{"case_id", case_id}});
    ASSERT_FALSE(ws_docs.second) << ws_docs.first;
    auto w = core::parse_json(ws_docs.first);
    ASSERT_TRUE(w);
    // The two documents of the same title and the overview report, which is a workspace document
    // as well.
    EXPECT_EQ((*w)["total"], 3);
    EXPECT_TRUE((*w)["note"].get<std::string>().starts_with("工作区文稿正文用 read_case_workspace_doc 读取"));

    // A negative offset reads from the start and an overlong length is no error, so the whole body
    // comes back.
    auto ws_doc = p.call("read_case_workspace_doc",
                         Json{{"case_id", case_id}, {"document_id", document_id}, {"offset", -5}, {"length", 50000}});
    ASSERT_FALSE(ws_doc.second) << ws_doc.first;
    auto d = core::parse_json(ws_doc.first);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["content"], "# 代理词\n正文");
    EXPECT_EQ((*d)["has_more"], false);
    EXPECT_TRUE(d->contains("editable"));
    // An id shaped like a path is refused with a hint where valid ids come from, instead of being
    // looked up.
    auto path_id = p.call("read_case_workspace_doc", Json{{"case_id", case_id}, {"document_id", "../x"}});
    EXPECT_EQ(path_id.first, "read_case_workspace_doc 失败：document_id 必须是 list_case_workspace_docs 返回的文稿 id");

    auto status = p.call("get_import_status", Json{{"case_id", case_id}});
    ASSERT_FALSE(status.second) << status.first;
    auto s = core::parse_json(status.first);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["job_count"], 1);
    EXPECT_EQ((*s)["latest_job"]["job_id"], job);
    EXPECT_TRUE((*s)["note"].get<std::string>().starts_with("只读进度，不会触发识别"));

    auto other = p.call("get_import_status", Json{{"case_id", "no-such-case"}});
    EXPECT_TRUE(other.second);
    EXPECT_TRUE(other.first.starts_with("get_import_status 失败：")) << other.first;
    // The text underneath may name a tool that this server does not offer; an agent following it
    // would get nowhere.
    EXPECT_EQ(other.first.find("list_my_cases"), std::string::npos) << other.first;
}

TEST_F(McpCaseHome, ACaseWithoutJobsAndOtherKindsOfCase) {
    const std::string consultation = another_case("consultation");
    publish();
    Program p = mcp();
    auto status = core::parse_json(p.call("get_import_status", Json{{"case_id", case_id}}).first);
    ASSERT_TRUE(status);
    // No jobs is a valid state, not an error: an empty list, a count of zero and a null latest
    // job.
    EXPECT_EQ((*status)["jobs"], Json::array());
    EXPECT_EQ((*status)["job_count"], 0);
    EXPECT_TRUE((*status)["latest_job"].is_null());
    // Only the JSON value true lists ended cases too.
    auto listed = core::parse_json(p.call("list_cases", Json{{"include_ended", "true"}}).first);
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["includes_ended"], false);
    // The case reads name their own tool; the agent sees this catalog's name.
    auto brief = p.call("get_case_brief", Json{{"case_id", consultation}});
    EXPECT_TRUE(brief.second);
    EXPECT_EQ(brief.first,
              "get_case_brief 失败：该案件不是诉讼 / 执行案件（可能是尽调或接谈），本工具暂不支持；请用 list_cases 列出的 case_id");
}

// The copy folders made under `base`.
std::vector<fs::path> folders_in(const fs::path& base) {
    std::vector<fs::path> out;
    // A folder that is missing or unreadable gives an empty list. Sorting makes the result
    // independent of the order the file system reports.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base, ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(McpCaseHome, ExportRefusesTargetsInTheDataRootOrTheOriginalsBeforeMakingAnything) {
    add_materials();
    publish();
    Program p = mcp();
    const std::string in_data = "export_case_copy 失败：目标位置在卷宗台自己的数据目录里，不能把副本放在这里。请换一个普通文件夹。";
    const std::string overlap =
        "export_case_copy 失败：目标位置与某个案件的原件文件夹重叠，不能把副本放进用户的原件里。请换一个别处的文件夹。";
    const fs::path originals = files / "case";
    // The targets cover the data folders, the registered originals folder itself and a folder
    // inside it.
    for (const auto& [target, refusal] : std::vector<std::pair<fs::path, std::string>>{
             {data.v5_dir, in_data}, {data.app_root, in_data}, {originals, overlap}, {originals / "A", overlap}}) {
        auto out = p.call("export_case_copy", Json{{"case_id", case_id}, {"target_dir", target.string()}});
        EXPECT_EQ(out.first, refusal) << target;
        // The targets already have content of their own, so the check looks for the case title a
        // copy folder would begin with, not for an empty folder.
        for (const auto& entry : folders_in(target))
            EXPECT_FALSE(entry.filename().string().starts_with("张三诉李四借款纠纷")) << entry;
    }
}

TEST_F(McpCaseHome, ExportWritesACheckedCopyAndNeverReusesAFolder) {
    add_materials();
    // An original that is a link is left out; a lock file of Word silently.
    fs::create_symlink(files / "case" / "证人证言.txt", files / "case" / "链接.txt");
    // Word puts such a file beside an open document. It is no original, so it must be missing from
    // the copy.
    qm::testing::write_file(files / "case" / "~$草稿.docx", "lock");
    publish();
    qm::testing::TempDir target_dir;
    const fs::path target = fs::canonical(target_dir.path());
    Program p = mcp();
    auto first = p.call("export_case_copy",
                        Json{{"case_id", case_id}, {"target_dir", target.string()}, {"include_originals", true}});
    ASSERT_FALSE(first.second) << first.first;
    auto second = p.call("export_case_copy", Json{{"case_id", case_id}, {"target_dir", target.string()}});
    ASSERT_FALSE(second.second) << second.first;
    auto r1 = core::parse_json(first.first), r2 = core::parse_json(second.first);
    ASSERT_TRUE(r1 && r2);
    const fs::path dir1 = (*r1)["export_dir"].get<std::string>(), dir2 = (*r2)["export_dir"].get<std::string>();
    EXPECT_EQ(dir1.parent_path(), target);
    EXPECT_TRUE(dir1.filename().string().starts_with("张三诉李四借款纠纷-QM-")) << dir1;
    // The names end in the minute. Both exports in one minute give dir2 the whole name of dir1
    // plus "-2", and the comparison holds. If the minute turned in between, the names differ by
    // themselves and the check is skipped.
    if (dir1.filename().string().ends_with(dir2.filename().string().substr(0, dir1.filename().string().size())))
        EXPECT_EQ(dir2.filename().string(), dir1.filename().string() + "-2");

    // Both materials with the same name in letter case survive.
    EXPECT_TRUE(fs::exists(dir1 / "识别稿" / "A" / "合同.pdf.md"));
    EXPECT_TRUE(fs::exists(dir1 / "识别稿" / "a" / "合同.PDF-2.md"));
    EXPECT_TRUE(fs::exists(dir1 / "工作区文稿" / "代理词.md"));
    EXPECT_TRUE(fs::exists(dir1 / "工作区文稿" / "代理词-2.md"));
    // Compared as a set, since it is not fixed which of the two documents gets the plain name.
    // What matters is that neither overwrote the other.
    EXPECT_EQ((std::set<std::string>{read_text(dir1 / "工作区文稿" / "代理词.md"), read_text(dir1 / "工作区文稿" / "代理词-2.md")}),
              (std::set<std::string>{"# 代理词\n正文", "第二份同名文稿"}));
    EXPECT_FALSE(fs::exists(dir1 / "原件" / "链接.txt"));
    EXPECT_FALSE(fs::exists(dir1 / "原件" / "~$草稿.docx"));
    EXPECT_TRUE(fs::exists(dir1 / "原件" / "证人证言.txt"));
    EXPECT_FALSE(fs::exists(dir2 / "原件"));
    // The long material is read whole, slice after slice.
    const std::string long_text = read_text(dir1 / "识别稿" / "A" / "合同.pdf.md");
    // At 42,890 characters this text takes more than one read, so finding both the first and the
    // last clause shows that the export did not stop after the first slice.
    EXPECT_TRUE(long_text.starts_with("借款合同第0条。"));
    EXPECT_TRUE(long_text.ends_with("借款合同第3999条。"));

    auto manifest = core::parse_json(read_text(dir1 / "manifest.json"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ((*manifest)["source_untouched"], true);
    EXPECT_EQ((*manifest)["includes_originals"], true);
    EXPECT_EQ((*manifest)["version"], 1);
    EXPECT_EQ((*manifest)["case_id"], case_id);
    std::uint64_t total = 0;
    for (const Json& f : (*manifest)["files"]) {
        // Hash and size are worked out again from the files on disk, so the manifest is held
        // against what was really written.
        const std::string bytes = read_text(dir1 / fs::path(f["rel_path"].get<std::string>()));
        EXPECT_EQ(f["sha256"], core::sha256_hex(bytes)) << f["rel_path"];
        EXPECT_EQ(f["size"], bytes.size());
        total += bytes.size();
    }
    // The manifest cannot list its own hash, so it is missing from its file list, but its bytes do
    // count in the reported total.
    total += read_text(dir1 / "manifest.json").size();
    EXPECT_EQ((*r1)["total_bytes"], total);
    // A link left out must be named in the result with its reason, so that the user learns the
    // copy lacks it.
    bool link_skipped = false;
    for (const Json& s : (*r1)["skipped"])
        link_skipped |= s["item"] == "原件 链接.txt" && s["reason"] == "符号链接，未复制";
    EXPECT_TRUE(link_skipped) << first.first;
    auto m2 = core::parse_json(read_text(dir2 / "manifest.json"));
    ASSERT_TRUE(m2);
    EXPECT_EQ((*m2)["includes_originals"], false);
    EXPECT_EQ((*m2)["source_untouched"], true);
    EXPECT_NE(read_text(dir1 / "README.md").find("# 张三诉李四借款纠纷 的副本"), std::string::npos);
}

// A copy the process was killed in the middle of has no manifest.json, and
// its folder is never taken again.
TEST_F(McpCaseHome, AKilledExportLeavesNoManifestAndTheNextTakesTheNextName) {
    add_materials();
    {
        const fs::path big = files / "case" / "录像.mp4";
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // 512 MiB without using the disk space. Copying it takes long enough for the kill to come
        // before the manifest is written.
        ASSERT_EQ(::ftruncate(fd, 512LL << 20), 0);
        ::close(fd);
    }
    publish();
    qm::testing::TempDir target_dir;
    const fs::path target = fs::canonical(target_dir.path());
    std::vector<fs::path> made;
    {
        Program p = mcp();
        // Sent without reading an answer: waiting for one would let the export finish first.
        p.send(core::to_json_text(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                       {"params", Json{{"name", "export_case_copy"},
                                                       {"arguments", Json{{"case_id", case_id},
                                                                          {"target_dir", target.string()},
                                                                          {"include_originals", true}}}}}}));
        // Killed the moment its folder shows.
        for (int i = 0; i < 60'000 && made.empty(); ++i) {
            // Looks about once a millisecond, for a minute or more at most, so that the kill
            // follows closely on the creation of the folder.
            made = folders_in(target);
            if (made.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        p.kill_now();
    }
    ASSERT_EQ(made.size(), 1U);
    EXPECT_FALSE(fs::exists(made[0] / "manifest.json"));
    Program again = mcp();
    // Leaves the originals out this time, so the large file does not slow down the second copy.
    auto out = again.call("export_case_copy", Json{{"case_id", case_id}, {"target_dir", target.string()}});
    ASSERT_FALSE(out.second) << out.first;
    const fs::path second = (*core::parse_json(out.first))["export_dir"].get<std::string>();
    EXPECT_NE(second, made[0]);
    // Within the same minute the name is the first one's with "-2".
    if (second.filename().string().starts_with(made[0].filename().string()))
        EXPECT_EQ(second.filename().string(), made[0].filename().string() + "-2");
    EXPECT_TRUE(fs::exists(second / "manifest.json"));
}

TEST_F(McpCaseHome, OversizedOriginalsAreRefusedBeforeAnyFolder) {
    add_materials();
    {
        // Sparse: one byte more than the limit, without the disk space.
        const fs::path big = files / "case" / "录像.mp4";
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // The text below counts four files, the three materials and this one. The extra byte
        // vanishes in rounding, which is why size and limit both read 2.0 GB there.
        ASSERT_EQ(::ftruncate(fd, 2'147'483'648LL + 1), 0);
        ::close(fd);
    }
    publish();
    qm::testing::TempDir target_dir;
    const fs::path target = fs::canonical(target_dir.path());
    Program p = mcp();
    auto out = p.call("export_case_copy",
                      Json{{"case_id", case_id}, {"target_dir", target.string()}, {"include_originals", true}});
    EXPECT_TRUE(out.second);
    EXPECT_TRUE(out.first.starts_with("export_case_copy 失败：原件文件夹共 4 个文件、约 2.0 GB，超过带原件导出的上限 2.0 GB，已拒绝，没有建任何目录。"))
        << out.first;
    // The sizes are added up before the copy folder is created, so a refusal leaves the target as
    // it was.
    EXPECT_TRUE(folders_in(target).empty());
}

}  // namespace
}  // namespace qm::mcp_server
