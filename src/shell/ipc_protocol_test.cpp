/*
 * Sends requests through dispatch_ipc_request to a real command table and checks the status,
 * content type and body that come back. The fixture registers small commands that echo, add,
 * reverse, read a header, fail or answer nothing. Its dispatch helper waits for the response and
 * checks that the callback ran once.
 */
#include "shell/ipc_protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "core/worker_pool.h"

namespace qm::shell {

using core::Json;

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandCall;
using commands::SyncCommandQueue;
using commands::CommandTable;

namespace {

using namespace std::chrono_literals;

class IpcProtocolTest : public ::testing::Test {
protected:
    // The queue and the pool are declared before the table, which holds their addresses, so they
    // are built first and destroyed last.
    SyncCommandQueue queue_{"qm-test-ipc"};
    core::WorkerPool pool_{core::WorkerPoolOptions{.name = "qm-test-pool", .core_threads = 2}};
    CommandTable table_{&queue_, &pool_};
    ManagedState state_;

    void SetUp() override {
        table_.add_sync("echo_text_sync", [](CommandCall& call) -> CommandAnswer {
            // Without "text", QM_TRY returns the argument error as the command's answer.
            return Json(QM_TRY(call.arg<std::string>("text")));
        });
        table_.add_async("add_numbers_async", [](CommandCall& call) -> CommandAnswer {
            const auto a = QM_TRY(call.arg<int>("a"));
            const auto b = QM_TRY(call.arg<int>("b"));
            return Json(a + b);
        });
        table_.add_sync("reverse_bytes", [](CommandCall& call) -> CommandAnswer {
            // Null when the call came with JSON arguments, so the command can tell the two
            // payloads apart.
            const std::string* body = call.body_bytes();
            if (body == nullptr) return CommandAnswer::failure("需要字节");
            return CommandAnswer::bytes(std::string(body->rbegin(), body->rend()));
        });
        table_.add_sync("read_save_header", [](CommandCall& call) -> CommandAnswer {
            // Asked for in lower case while the test sends "X-Save-Path", so the lookup must
            // ignore case.
            auto h = call.header("x-save-path");
            return h ? Json(std::string(*h)) : Json(nullptr);
        });
        table_.add_sync("fail_coded", [](CommandCall&) -> CommandAnswer {
            return CommandAnswer::failure(base::CodedError{"kb_path_unsafe", "知识库路径不安全"});
        });
        table_.add_sync("answer_nothing", [](CommandCall&) -> CommandAnswer { return CommandAnswer::null(); });
    }

    IpcHttpResponse dispatch(IpcHttpRequest request) {
        std::promise<IpcHttpResponse> promise;
        auto future = promise.get_future();
        int calls = 0;
        dispatch_ipc_request(table_, state_, std::move(request), [&](IpcHttpResponse r) {
            // Counted before the promise is set, so the increment is visible to this thread once
            // the future is ready, even if the answer came from a worker.
            ++calls;
            promise.set_value(std::move(r));
        });
        // An asynchronous command may answer after the dispatch has returned, so the test waits
        // for it. For an answer given at once, the future is ready already.
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
        auto r = future.get();
        EXPECT_EQ(calls, 1);
        return r;
    }
    IpcHttpResponse json_call(std::string command, std::string body) {
        return dispatch(IpcHttpRequest{std::move(command), "application/json", std::move(body), {}});
    }
};

TEST_F(IpcProtocolTest, AnswersAndRefusalsTakeTheirStatusAndJsonBody) {
    struct Case {
        const char* command;
        const char* content_type;
        std::string body;
        int status;
        std::string answer;
    };
    // Covers an extra argument that is ignored, a content type with a parameter, empty and blank
    // bodies, a coded error sent as an object, and plain errors sent as strings. The last case
    // sends bytes to a command that needs a named argument.
    const Case cases[] = {
        {"echo_text_sync", "application/json", R"({"text":"你好","extra":1})", 200, R"("你好")"},
        {"echo_text_sync", "application/json; charset=UTF-8", R"({"text":"x"})", 200, R"("x")"},
        {"add_numbers_async", "application/json", R"({"a":2,"b":40})", 200, "42"},
        {"answer_nothing", "application/json", "", 200, "null"},
        {"answer_nothing", "", "  \n", 200, "null"},
        {"fail_coded", "application/json", "{}", 400, R"({"code":"kb_path_unsafe","message":"知识库路径不安全"})"},
        {"no_such_command", "application/json", "{}", 400, R"("Command no_such_command not found")"},
        {"echo_text_sync", "application/json", "{}", 400,
         R"("invalid args `text` for command `echo_text_sync`: command echo_text_sync missing required key text")"},
        {"add_numbers_async", "application/json", R"({"a":"2","b":1})", 400,
         R"("invalid args `a` for command `add_numbers_async`: invalid type: string \"2\", expected i32")"},
        {"echo_text_sync", "application/octet-stream", "raw", 400,
         R"("invalid args `text` for command `echo_text_sync`: command echo_text_sync expected a value for key text but the IPC call used a bytes payload")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.body);
        const auto r = dispatch(IpcHttpRequest{c.command, c.content_type, c.body, {}});
        EXPECT_EQ(r.status, c.status);
        // Successes and errors alike are JSON here, as no command in the table answers with bytes.
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, c.answer);
    }
}

TEST_F(IpcProtocolTest, ABodyThatIsNotJsonIsRefusedWithoutRunningTheCommand) {
    // The object is cut off after the colon, so parsing fails.
    const auto r = json_call("echo_text_sync", "{\"text\":");
    EXPECT_EQ(r.status, 400);
    // The error must itself be a JSON string. Only its start is compared, because the rest is the
    // parser's own wording.
    const auto text = core::parse_json(r.body);
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(text->is_string());
    EXPECT_TRUE(text->get<std::string>().starts_with("命令 echo_text_sync 的参数不是有效的 JSON：")) << r.body;
}

TEST_F(IpcProtocolTest, RawBytesTravelBothWaysUnchanged) {
    // The length is given because the text starts with a zero byte, where a C string would end.
    // The eight bytes also include one that is not valid UTF-8 and a line break.
    std::string bytes("\x00\xff\x01png\r\n", 8);
    // The mixed case of the type shows that it is compared without regard to case.
    const auto r = dispatch(IpcHttpRequest{"reverse_bytes", "Application/Octet-Stream", bytes, {}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/octet-stream");
    // The reversed order shows that the bytes passed through the command and were not just sent
    // back.
    EXPECT_EQ(r.body, std::string(bytes.rbegin(), bytes.rend()));
}

TEST_F(IpcProtocolTest, HeadersReachTheCommand) {
    // The value must come back exactly as sent; nothing on the way decodes it.
    const auto r = dispatch(IpcHttpRequest{"read_save_header", "application/octet-stream", "doc",
                                           {{"X-Save-Path", "L2hvbWUvYS5kb2N4"}}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"("L2hvbWUvYS5kb2N4")");
}

}  // namespace
}  // namespace qm::shell
