/*
 * Tests the channel host from its plain helpers up to real sockets. Token comparison and argument
 * decoding are called directly, and one test calls the dispatcher without a socket; the others
 * open a host on a temporary data folder and talk to it. Ordinary exchanges go through
 * make_app_bridge_caller, while malformed bytes, pauses, silent clients and early closes use raw
 * descriptors. The main fixture's switches are atomics that a test can flip while its host is
 * running. A second fixture at the end runs the document update against a prepared case.
 */
#include "channels/mcp_server/bridge_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/business_db_test_support.h"
#include "fs_test_support.h"
#include "assembly/run_contract/case_block_test_support.h"

namespace qm::mcp_server {
namespace {

namespace fs = std::filesystem;
using core::Json;
using K = BridgeCallError::Kind;

TEST(BridgeHostChecks, TokensCompareWholly) {
    EXPECT_TRUE(bridge_tokens_equal("abc", "abc"));
    EXPECT_FALSE(bridge_tokens_equal("abc", "abd"));
    // A shared prefix with unequal lengths, and an empty string against a non-empty one, exercise
    // the part of the loop where one side has run out of bytes.
    EXPECT_FALSE(bridge_tokens_equal("abc", "abcd"));
    EXPECT_FALSE(bridge_tokens_equal("", "a"));
}

// The error texts are compared word for word because they reach the client inside the bad_request
// answer.
TEST(BridgeHostChecks, WriteArgumentsDecodeIntoTheirRecords) {
    struct Case {
        std::string op;
        Json args;
        std::string error;  // empty: decoded
    };
    // Optional and numeric edges are in here: a null job_id passes because optional nulls are
    // dropped, 2.5 fails as a floating-point value, and 18446744073709551615 is an integer but
    // lies above INT64_MAX.
    const std::vector<Case> cases = {
        {"analyze_case", Json{{"case_id", "c"}}, ""},
        {"analyze_case", Json::object(), "missing field `case_id`"},
        {"analyze_case", Json{{"case_id", "c"}, {"x", 1}}, "unknown field `x`, expected one of `case_id`"},
        {"analyze_case", Json{{"case_id", 3}}, "invalid type: integer `3`, expected a string"},
        {"import_case", Json{{"source_path", "/a"}, {"classification", "criminal"}}, ""},
        {"retry_analysis", Json{{"case_id", "c"}, {"job_id", nullptr}}, ""},
        {"update_case_workspace_doc",
         Json{{"case_id", "c"}, {"document_id", "d"}, {"expected_revision", 2.5}, {"body", "b"}},
         "invalid type: floating point `2.5`, expected i64"},
        {"update_case_workspace_doc",
         Json{{"case_id", "c"}, {"document_id", "d"}, {"expected_revision", 18446744073709551615ULL}, {"body", "b"}},
         "invalid type: integer `18446744073709551615`, expected i64"},
        {"attach_case_file", Json::array(), "invalid type: sequence, expected a map"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_bridge_params(c.op, c.args);
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a decoded value.
        if (c.error.empty()) EXPECT_TRUE(decoded) << c.args.dump() << " " << decoded.error();
        else EXPECT_EQ(decoded.error(), c.error) << c.args.dump();
    }
}

// A host on a data folder of the test's own, with one data space, and the
// client of the MCP process beside it.
class BridgeHostTest : public ::testing::Test {
protected:
    // Declared before paths, which is built from it; members are initialised in declaration order.
    qm::testing::TempDir dir;
    base::V5Paths paths = db::testing::fresh_layout(dir);
    std::shared_ptr<db::V5Database> database;
    // Atomic because pool threads read the switches while the test changes them. Writes start
    // switched off, so a test that needs them has to turn them on.
    std::atomic<bool> read{true}, write{false};
    // Filled from pool threads as requests are dispatched, so it is touched only under mu.
    std::vector<std::string> counted;
    std::mutex mu;

    void SetUp() override {
        auto opened = db::testing::copy_business_database(paths);
        ASSERT_TRUE(opened) << opened.error().text();
        database = std::make_shared<db::V5Database>(std::move(*opened));
        // Gives the dispatcher a data space to resolve; that lookup comes before the body of each
        // write operation.
        db::testing::exec_on(*database, "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + core::new_uuid_v4() +
                                            "', 'personal', '2026-01-01T00:00:00+00:00')");
    }
    // Leaves the import side, the event hub and the folder callbacks unset. A test that needs the
    // analysis side adds it to the returned copy before opening the host.
    BridgeHostServices services() {
        BridgeHostServices s;
        s.paths = paths;
        s.database = database;
        s.read_enabled = [this] { return read.load(); };
        s.write_enabled = [this] { return write.load(); };
        s.count_feature = [this](std::string_view key) {
            std::lock_guard lock(mu);
            counted.emplace_back(key);
        };
        return s;
    }
    // Reads the file on each call, so a host must have been opened on these paths first.
    std::string token() { return std::string(core::trim_unicode_whitespace(*core::read_file(mcp_bridge_token_path(paths)))); }
    // Goes through the client half of the channel, so tests see a decoded result or a structured
    // error instead of the answer line.
    std::expected<Json, BridgeCallError> call(const std::string& op, const Json& args) {
        return make_app_bridge_caller(paths)(op, args, std::chrono::seconds(30));
    }
    // One raw exchange: the bytes sent, the half-close, the answer line.
    std::string raw(const std::string& bytes) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = mcp_bridge_socket_path(paths).string();
        // The client uses the socket's full path, so the temporary folder has to be short enough
        // for sun_path; the host avoids that limit by binding through /proc.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        std::string_view rest = bytes;
        while (!rest.empty()) {
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            // Not an assertion: a host that refuses an over-long line may close before it has
            // taken all the bytes.
            if (n <= 0) break;
            rest.remove_prefix(static_cast<size_t>(n));
        }
        ::shutdown(fd, SHUT_WR);
        // The half-close above lets the host see the end of a request that has no newline, so it
        // answers "incomplete" at once instead of sitting out its request wait. The 60 seconds
        // here exceed the host's default wait of 30.
        auto line = read_bridge_line(fd, std::chrono::steady_clock::now() + std::chrono::seconds(60));
        ::close(fd);
        // This text equals no expected answer, so a missing line shows up plainly in the failed
        // comparison.
        return line ? *line : std::string("<no line>");
    }
};

// One host serves the whole test, so the counted keys add up from the first ping to the last
// write.
TEST_F(BridgeHostTest, AnswersTheClientAndChecksEveryRequest) {
    auto host = open_mcp_bridge_host(services());
    ASSERT_TRUE(host) << host.error();
    const std::string t = token();
    // 32 random bytes written as hexadecimal.
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(qm::testing::mode_of(mcp_bridge_token_path(paths)), 0600u);
    EXPECT_EQ(qm::testing::mode_of(mcp_bridge_run_dir(paths)), 0700u);
    EXPECT_EQ(qm::testing::mode_of(mcp_bridge_socket_path(paths)), 0600u);

    // Writes are still switched off and the arguments are null; a ping depends on neither.
    EXPECT_EQ(*call("ping", nullptr), (Json{{"pong", true}}));
    EXPECT_EQ(*call("usage_ping", Json{{"tool", "export_case_copy"}}), (Json{{"ok", true}}));
    EXPECT_EQ(*call("usage_ping", Json{{"tool", "list_cases"}}), (Json{{"ok", true}}));
    // Acknowledged like the others but left out of the counts checked below, since a write tool is
    // counted when it is dispatched.
    EXPECT_EQ(*call("usage_ping", Json{{"tool", "attach_case_file"}}), (Json{{"ok", true}}));

    auto disabled = call("analyze_case", Json{{"case_id", "c"}});
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error().kind, K::Remote);
    EXPECT_EQ(disabled.error().code, "write_disabled");
    // Flipped while the host is running; the next call already sees it.
    write = true;
    auto bad = call("analyze_case", Json{{"case_id", 3}});
    EXPECT_EQ(bad.error().code, "bad_request");
    EXPECT_EQ(bad.error().message, "analyze_case 参数不对：invalid type: integer `3`, expected a string");
    auto unknown = call("drop_case", Json::object());
    EXPECT_EQ(unknown.error().code, "unknown_op");
    EXPECT_EQ(unknown.error().message, "本机通道不认识 op：drop_case");
    {
        std::lock_guard lock(mu);
        // The analyze key appears once: the call refused by the switch was not counted, while the
        // one with the wrong argument type was. The unknown operation left nothing.
        EXPECT_EQ(counted, (std::vector<std::string>{"action:mcp_export_copy", "action:mcp_read", "action:mcp_analyze_case"}));
    }

    struct Case {
        std::string bytes, answer;
    };
    std::string other = t;
    // Keeps the length and changes a single digit, so only the byte comparison can tell the tokens
    // apart. Another row appends an x to cover the length difference.
    other[10] = other[10] == 'a' ? 'b' : 'a';
    const std::string at_limit = R"({"v":1,"token":")" + t + R"(","op":"ping","args":")";
    // The 2 stands for the closing quote and brace. The request then fills the limit exactly
    // without its newline, and one more x takes it over.
    const std::string filler(kBridgeLineLimit - at_limit.size() - 2, 'x');
    // The first row has both a foreign version and a wrong token, which pins the version check as
    // the earlier one. The row without a newline is refused although its JSON is complete.
    const std::vector<Case> cases = {
        {R"({"v":2,"token":"wrong","op":"ping"})" "\n",
         R"({"ok":false,"code":"unsupported_version","error":"本机通道协议版本不一致，请把卷宗台和外部 Agent 接入的程序更新到同一版本"})"},
        {R"({"v":1,"token":")" + other + R"(","op":"ping"})" "\n",
         R"({"ok":false,"code":"unauthorized","error":"与卷宗台的本机连接校验失败，请重启卷宗台后重试"})"},
        {R"({"v":1,"token":")" + t + R"(x","op":"ping"})" "\n",
         R"({"ok":false,"code":"unauthorized","error":"与卷宗台的本机连接校验失败，请重启卷宗台后重试"})"},
        {R"({"v":1,"token":")" + t + R"(","op":"ping"})", R"({"ok":false,"code":"bad_request","error":"请求不完整"})"},
        {"not json\n", R"({"ok":false,"code":"bad_request","error":"请求不是合法的 JSON 报文"})"},
        {at_limit + filler + "\"}\n", R"({"ok":true,"result":{"pong":true}})"},
        {at_limit + filler + "x\"}\n", R"({"ok":false,"code":"bad_request","error":"请求超过了单行 1 MiB 的上限"})"},
    };
    // Checks the filler arithmetic itself, so that the two boundary rows stay exactly at the limit
    // and one byte above it.
    ASSERT_EQ((at_limit + filler + "\"}").size(), kBridgeLineLimit);
    // Only the start of the request goes into the failure message, because the boundary rows are
    // as long as the line limit.
    for (const auto& c : cases) EXPECT_EQ(raw(c.bytes), c.answer) << c.bytes.substr(0, 80);
}

// Both hosts live in this one process. The second is still refused because its own open of the
// lock file gets a separate file description, and the two locks conflict.
TEST_F(BridgeHostTest, ASecondProgramLeavesTheFirstChannelAlone) {
    auto first = open_mcp_bridge_host(services());
    ASSERT_TRUE(first) << first.error();
    const std::string t = token();
    auto second = open_mcp_bridge_host(services());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().starts_with("无法创建命名管道：")) << second.error();
    // The second attempt drew a token of its own but returned before writing it, so clients of the
    // first host keep working.
    EXPECT_EQ(token(), t);
    EXPECT_EQ(*call("ping", nullptr), (Json{{"pong", true}}));
}

// Returns a descriptor the caller must close, or -1. Success means only that the kernel queued the
// connection; the host may not have accepted it yet.
int connect_to(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the host closes the connection without a byte of answer (a
// reset when it closed with the request still unread).
bool closed_unanswered(int fd) {
    pollfd p{fd, POLLIN, 0};
    // The 20 seconds stay below the default request wait of 30, so a client that was admitted and
    // left waiting times out here and is not mistaken for one that was turned away.
    if (::poll(&p, 1, 20'000) <= 0) return false;
    char c = 0;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    // Receiving a byte makes n equal 1 and the result false, so even an error answer counts as
    // answered.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST_F(BridgeHostTest, TheSeventeenthClientIsClosedAndLaterOnesAreServed) {
    auto host = open_mcp_bridge_host(services());
    ASSERT_TRUE(host) << host.error();
    std::vector<int> held;
    // These clients send nothing, so each one sits in the host's request wait and keeps its
    // permit.
    for (int i = 0; i < 16; ++i) {
        held.push_back(connect_to(mcp_bridge_socket_path(paths)));
        ASSERT_GE(held.back(), 0);
    }
    // The connect itself succeeds because the listen queue has room; the refusal shows only as a
    // close. Connections are accepted in the order they were made, so this one meets a full count.
    const int seventeenth = connect_to(mcp_bridge_socket_path(paths));
    ASSERT_GE(seventeenth, 0);
    EXPECT_TRUE(closed_unanswered(seventeenth));
    ::close(seventeenth);
    // The host sees the end of each connection, answers the incomplete request and gives the
    // permit back.
    for (const int fd : held) ::close(fd);
    // The permits come back as the held connections end.
    std::expected<Json, BridgeCallError> pong = std::unexpected(BridgeCallError{});
    // The permits return on pool threads at their own pace, so an early ping may still be turned
    // away. Up to 100 tries with pauses of 50 ms allow for that.
    for (int i = 0; i < 100 && !pong; ++i) {
        pong = call("ping", nullptr);
        if (!pong) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(pong) << pong.error().debug_form();
    EXPECT_EQ(*pong, (Json{{"pong", true}}));
}

// Connections that never send a request give their permits back when the
// request wait is over (shortened here), and the next client is served.
TEST_F(BridgeHostTest, IdleConnectionsDoNotHoldThePermits) {
    BridgeHostServices s = services();
    // Short enough that all sixteen waits run out while the ping loop below is still retrying.
    s.request_wait = std::chrono::milliseconds(300);
    auto host = open_mcp_bridge_host(std::move(s));
    ASSERT_TRUE(host) << host.error();
    std::vector<int> held;
    for (int i = 0; i < 16; ++i) {
        held.push_back(connect_to(mcp_bridge_socket_path(paths)));
        ASSERT_GE(held.back(), 0);
    }
    std::expected<Json, BridgeCallError> pong = std::unexpected(BridgeCallError{});
    const auto started = std::chrono::steady_clock::now();
    // The held connections stay open during the loop, so a ping can get through only once the host
    // itself has let some of them go.
    for (int i = 0; i < 200 && !pong; ++i) {
        pong = call("ping", nullptr);
        if (!pong) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(pong) << pong.error().debug_form();
    // Below the default wait of 30 seconds, so permits freed by the default instead of the
    // shortened wait would fail this check.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // Each idle client was told why it was let go.
    auto told = read_bridge_line(held[0], std::chrono::steady_clock::now() + std::chrono::seconds(5));
    // The host may already have closed its end; the line it sent before that stays in the receive
    // buffer and can still be read.
    ASSERT_TRUE(told);
    EXPECT_NE(told->find("等待请求超时"), std::string::npos) << *told;
    for (const int fd : held) ::close(fd);
}

// A client that pauses before its request is still answered: the whole
// request wait counts, not a shorter one for the first byte.
TEST_F(BridgeHostTest, AClientThatPausesBeforeItsRequestIsAnswered) {
    auto host = open_mcp_bridge_host(services());
    ASSERT_TRUE(host) << host.error();
    const int fd = connect_to(mcp_bridge_socket_path(paths));
    ASSERT_GE(fd, 0);
    // Longer than a brief first-byte limit would allow, yet far inside the default request wait of
    // 30 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const std::string line = R"({"v":1,"token":")" + token() + R"(","op":"ping"})" "\n";
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    auto answer = read_bridge_line(fd, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    ::close(fd);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("pong"), std::string::npos) << *answer;
    // A timeout answer would also be a complete line, so its text is ruled out explicitly.
    EXPECT_EQ(answer->find("等待请求超时"), std::string::npos) << *answer;
}

// A process of another user is closed unanswered, even past the run folder's
// and the socket's modes (opened up here so that it can connect at all).
TEST_F(BridgeHostTest, AClientOfAnotherUserIsClosedUnanswered) {
    // Only a privileged process can switch the child to another user id.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    auto host = open_mcp_bridge_host(services());
    ASSERT_TRUE(host) << host.error();
    // The request and the path are built before the fork: the child has only the forking thread,
    // and a lock another thread held at that moment, such as the allocator's, would never be
    // released in it.
    const std::string line = R"({"v":1,"token":")" + token() + R"(","op":"ping"})" "\n";
    ASSERT_EQ(::chmod(mcp_bridge_run_dir(paths).c_str(), 0755), 0);
    ASSERT_EQ(::chmod(mcp_bridge_socket_path(paths).c_str(), 0666), 0);
    // The folders above are reached through a descriptor opened before the
    // change of user, so only the socket's own mode counts.
    const int run = ::open(mcp_bridge_run_dir(paths).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(run, 0);
    const fs::path via = "/proc/self/fd/" + std::to_string(run) + "/" + mcp_bridge_socket_path(paths).filename().string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The groups go first, because after giving up the root user id the process may no longer
        // change them. The child leaves through _exit so that it does not run the test's cleanup a
        // second time.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        const int fd = connect_to(via);
        if (fd < 0) ::_exit(2);
        (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        ::_exit(closed_unanswered(fd) ? 0 : 1);
    }
    ::close(run);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no meaningful exit status, so a normal exit is established
    // before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not connect, 1: answered, 3: could not change user";
    // The program's own user is still answered.
    EXPECT_EQ(*call("ping", nullptr), (Json{{"pong", true}}));
}

// An import the agent stopped waiting for still registers its case and
// leaves its audit row: the program finishes what it took on.
TEST_F(BridgeHostTest, AnImportWhoseClientLeftIsStillRegisteredAndAudited) {
    // Adds a local user principal to the data space that SetUp created; the SELECT supplies that
    // space's id.
    db::testing::exec_on(*database, "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, "
                                    "created_at) SELECT '" + core::new_uuid_v4() + "', id, 'local_user', '" +
                                    core::new_uuid_v4() + "', '2026-01-01T00:00:00+00:00' FROM data_spaces");
    write = true;
    BridgeHostServices with_import = services();
    // A CaseImportServices holding nothing but a database is enough to get past the dispatcher's
    // check for the analysis side.
    with_import.case_import = std::make_shared<case_import::CaseImportServices>();
    with_import.case_import->database = database;
    auto host = open_mcp_bridge_host(std::move(with_import));
    ASSERT_TRUE(host) << host.error();
    // Resolved first, so the path sent to the host contains no symlink from the temporary folder's
    // own location.
    const fs::path folder = fs::canonical(dir.path()) / "cases" / "王五案";
    qm::testing::write_file(folder / "判决书.txt", "王五与赵六买卖合同纠纷一审判决书，判决被告支付货款五万元。");
    const Json request{{"v", 1}, {"token", token()}, {"op", "import_case"},
                       {"args", Json{{"source_path", folder.string()}, {"classification", "civil_commercial"}}}};
    const int fd = connect_to(mcp_bridge_socket_path(paths));
    ASSERT_GE(fd, 0);
    const std::string line = request.dump() + "\n";
    // The whole line must be sent before the close; a partial one would be answered as incomplete
    // and nothing would be imported. Bytes already sent stay readable for the host after the
    // client has gone.
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    ::close(fd);
    // Gives -1 when the statement cannot be prepared or yields no row. That is below 1, so the
    // wait goes on, and it can never match an expected count.
    auto count = [&](const std::string& sql) {
        auto conn = database->acquire();
        auto st = conn.value()->prepare_uncached(sql);
        return st && st->step().value_or(false) ? st->column_int64(0) : -1;
    };
    // Waits up to about 30 seconds, 600 rounds of 50 ms, for an audit row of whatever outcome. A
    // refused import thus ends the wait early and fails the next check instead of using up the
    // time.
    for (int i = 0; i < 600 && count("SELECT count(*) FROM mcp_write_audit_events WHERE op = 'import_case'") < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(count("SELECT count(*) FROM mcp_write_audit_events WHERE op = 'import_case' AND outcome = 'succeeded'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM case_files"), 1);
}

// A host built without the program's analysis side refuses the operations
// that need it before running them; the others go on to their bodies.
TEST_F(BridgeHostTest, WritesThatNeedTheAnalysisSideAreRefusedWithoutIt) {
    write = true;
    const std::string refusal = "这个卷宗台进程没有接入分析运行时（仅测试 / 嵌入形态会这样）";
    // The arguments are well formed, so the argument check cannot be what refuses these calls.
    const std::pair<std::string, Json> needing[] = {
        {"import_case", Json{{"source_path", "/nowhere"}, {"classification", "civil_commercial"}}},
        {"analyze_case", Json{{"case_id", "c"}}},
        {"retry_analysis", Json{{"case_id", "c"}}},
    };
    for (const auto& [op, args] : needing) {
        const BridgeResponse r = dispatch_bridge_op(services(), op, args);
        EXPECT_FALSE(r.ok) << op;
        EXPECT_EQ(r.code, std::optional<std::string>("internal")) << op;
        EXPECT_EQ(r.error, std::optional<std::string>(refusal)) << op;
    }
    // Neither the case nor the file exists, so these may well fail; the test only requires that
    // the failure is a different one.
    const std::pair<std::string, Json> not_needing[] = {
        {"attach_case_file", Json{{"case_id", "c"}, {"source_path", "/nowhere/a.pdf"}}},
        {"update_case_workspace_doc",
         Json{{"case_id", "c"}, {"document_id", "d"}, {"expected_revision", 1}, {"body", "b"}}},
    };
    for (const auto& [op, args] : not_needing) {
        const BridgeResponse r = dispatch_bridge_op(services(), op, args);
        EXPECT_NE(r.error, std::optional<std::string>(refusal)) << op;
    }
    // With the import side the refusal is gone.
    BridgeHostServices with_import = services();
    with_import.case_import = std::make_shared<case_import::CaseImportServices>();
    with_import.case_import->database = database;
    // The case is unknown here too, so only the refusal text is excluded, not an error as such.
    EXPECT_NE(dispatch_bridge_op(with_import, "analyze_case", Json{{"case_id", "c"}}).error,
              std::optional<std::string>(refusal));
}

// A client that never reads its answer does not hold the connection: the
// host stops writing when the write wait is over and lets it go.
TEST_F(BridgeHostTest, AnAnswerNobodyReadsIsGivenUpAfterTheWriteWait) {
    BridgeHostServices s = services();
    s.answer_write_wait = std::chrono::milliseconds(200);
    auto host = open_mcp_bridge_host(std::move(s));
    ASSERT_TRUE(host) << host.error();
    // An unknown op is answered with its name: far more than a socket holds.
    const std::string op(900'000, 'x');
    const std::string line = Json{{"v", 1}, {"token", token()}, {"op", op}}.dump() + "\n";
    const int fd = connect_to(mcp_bridge_socket_path(paths));
    ASSERT_GE(fd, 0);
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        // Unlike in raw(), a failed send is an error here: the host has to take the whole request
        // before it can produce the long answer.
        ASSERT_GT(n, 0) << std::strerror(errno);
        rest.remove_prefix(static_cast<size_t>(n));
    }
    // Not read until well past the wait; then only what was written before it.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string got;
    char buffer[65536];
    // Drains what was buffered until the host's close shows up as 0.
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_GT(got.size(), 0u);
    // The answer repeats the name in full, so fewer bytes than the name alone prove that it was
    // cut. The newline is sent last, so its absence shows the same.
    EXPECT_LT(got.size(), op.size());
    EXPECT_EQ(got.find('\n'), std::string::npos);
    // Giving up on one client must not stop the host from serving the next.
    EXPECT_EQ(*call("ping", nullptr), (Json{{"pong", true}}));
}

TEST_F(BridgeHostTest, ARunFolderThatIsALinkIsRefused) {
    qm::testing::TempDir elsewhere;
    // The parent has to exist to hold the link, while the run folder itself must not, since the
    // link takes its name.
    fs::create_directories(paths.v5_dir);
    fs::create_directory_symlink(elsewhere.path(), mcp_bridge_run_dir(paths));
    auto host = open_mcp_bridge_host(services());
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error(), "run 目录不是普通目录，已拒绝使用");
    // The refusal comes before the lock, socket and token steps, so nothing is written through the
    // link.
    EXPECT_FALSE(fs::exists(elsewhere.path() / "mcp-bridge.token"));
}

}  // namespace
}  // namespace qm::mcp_server

namespace qm::mcp_server {
namespace {

// The workspace document update through the channel, on a case of the
// test's own database.
class BridgeHostUpdate : public run_contract::testing::CaseContextFixture {
protected:
    qm::testing::TempDir home;
    // Serves the channel's own files; the database comes from the base fixture, not from this
    // layout.
    base::V5Paths paths = db::testing::fresh_layout(home);

    BridgeHostServices services() {
        BridgeHostServices s;
        s.paths = paths;
        // The test reads back through the fixture what the host has saved, so this object and the
        // fixture's queries must reach the same data.
        s.database = std::make_shared<db::V5Database>(database());
        s.read_enabled = [] { return true; };
        s.write_enabled = [] { return true; };
        return s;
    }
    std::expected<Json, BridgeCallError> call(const std::string& op, const Json& args) {
        return make_app_bridge_caller(paths)(op, args, std::chrono::seconds(60));
    }
};

TEST_F(BridgeHostUpdate, SavesWithTheRevisionAndAuditsTheRefusalOfAStaleOne) {
    const std::string ws = workspace();
    const std::string doc = document(ws, "代理词", "# 代理词\n初稿");
    // Stores version 1 with the same text the document was created with, so the history and the
    // current body agree before the first save.
    unguarded("workbench_document_versions",
              "INSERT INTO workbench_document_versions (document_id, version, body, author_principal_id, created_at) "
              "VALUES (" + q(doc) + ", 1, '# 代理词\n初稿', " + q(principal) + ", " + q(kT) + ")");
    auto host = open_mcp_bridge_host(services());
    ASSERT_TRUE(host) << host.error();
    // The same arguments are sent twice. The first save matches revision 3 and moves the document
    // past it, which makes the repeat stale.
    const Json args{{"case_id", case_id}, {"document_id", doc}, {"expected_revision", 3}, {"body", "# 代理词\n二稿"}};
    auto saved = call("update_case_workspace_doc", args);
    ASSERT_TRUE(saved) << saved.error().debug_form();
    EXPECT_EQ((*saved)["saved"], true) << saved->dump();
    EXPECT_EQ(text("SELECT current_body FROM workbench_documents WHERE id = " + q(doc)), "# 代理词\n二稿");
    auto stale = call("update_case_workspace_doc", args);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, BridgeCallError::Kind::Remote);
    // The dispatcher passes the update's own error code through unchanged, so the client can tell
    // a conflict from other failures.
    EXPECT_EQ(stale.error().code, "revision_conflict") << stale.error().message;
    EXPECT_EQ(text("SELECT current_body FROM workbench_documents WHERE id = " + q(doc)), "# 代理词\n二稿");
    // One audit row for the save, one for the refusal.
    EXPECT_EQ(scalar("SELECT count(*) FROM mcp_write_audit_events WHERE case_file_id = " + q(case_id) +
                     " AND op = 'update_case_workspace_doc'"),
              2);
    // Sorting by outcome makes the joined text independent of insertion order, as "refused" comes
    // before "succeeded". The dash replaces the null reason of the successful save, since joining
    // a null would drop the row from the result.
    EXPECT_EQ(text("SELECT group_concat(outcome || ':' || coalesce(reason_code, '-'), ',') FROM (SELECT * FROM "
                   "mcp_write_audit_events WHERE case_file_id = " + q(case_id) + " ORDER BY outcome)"),
              "refused:revision_conflict,succeeded:-");
}

}  // namespace
}  // namespace qm::mcp_server
