/*
 * Checks command dispatch from request to response, and the body chunk reader with its permits.
 * The fixture fills a command table with small sync and async commands; its dispatch() sends one
 * request and blocks until the response arrives, so tests read like plain calls. The large-body
 * permits belong to the whole process, not to a fixture, so a test must give back what it takes;
 * its local requests do that when they go out of scope.
 */
#include "app/shell/ipc_protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "foundation/core/worker_pool.h"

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
    // Declared before the table, which keeps pointers to the queue and the pool: members are
    // destroyed in reverse order, so both outlive it.
    SyncCommandQueue queue_{"qm-test-ipc"};
    core::WorkerPool pool_{core::WorkerPoolOptions{.name = "qm-test-pool", .core_threads = 2}};
    CommandTable table_{&queue_, &pool_};
    ManagedState state_;

    void SetUp() override {
        table_.add_sync("echo_text_sync", [](CommandCall& call) -> CommandAnswer {
            // QM_TRY leaves the handler with the argument's error as its answer; the "invalid
            // args" texts expected below come from there.
            return Json(QM_TRY(call.arg<std::string>("text")));
        });
        table_.add_async("add_numbers_async", [](CommandCall& call) -> CommandAnswer {
            const auto a = QM_TRY(call.arg<int>("a"));
            const auto b = QM_TRY(call.arg<int>("b"));
            return Json(a + b);
        });
        table_.add_sync("reverse_bytes", [](CommandCall& call) -> CommandAnswer {
            const std::string* body = call.body_bytes();
            if (body == nullptr) return CommandAnswer::failure("需要字节");
            return CommandAnswer::bytes(std::string(body->rbegin(), body->rend()));
        });
        table_.add_sync("read_save_header", [](CommandCall& call) -> CommandAnswer {
            auto h = call.header("x-save-path");
            // A missing header is answered with JSON null, not with an error.
            return h ? Json(std::string(*h)) : Json(nullptr);
        });
        table_.add_sync("fail_coded", [](CommandCall&) -> CommandAnswer {
            // A coded error is expected on the wire as an object with code and message, where a
            // plain refusal is a JSON string.
            return CommandAnswer::failure(base::CodedError{"kb_path_unsafe", "知识库路径不安全"});
        });
        table_.add_sync("answer_nothing", [](CommandCall&) -> CommandAnswer { return CommandAnswer::null(); });
        // Stands in for a command that uploads a file: says how the bytes came.
        table_.add_sync("spreadsheet_preview_from_bytes_v5", [](CommandCall& call) -> CommandAnswer {
            Json out = Json::object();
            out["filename"] = QM_TRY(call.arg<std::string>("filename"));
            // The two branches fill different fields, so a test can tell which way the bytes came.
            if (const std::string* body = call.body_bytes()) {
                out["raw"] = *body;
            } else {
                const Json bytes = QM_TRY(call.arg<Json>("bytes"));
                // True only when the reader turned the array into bytes; a plain JSON array would
                // report false with the same size.
                out["binary"] = bytes.is_binary();
                out["size"] = bytes.is_binary() ? bytes.get_binary().size() : bytes.size();
            }
            return out;
        });
    }

    IpcHttpResponse dispatch(IpcHttpRequest request) {
        std::promise<IpcHttpResponse> promise;
        auto future = promise.get_future();
        int calls = 0;
        // The callback refers to this function's locals, so the function must not return before
        // the answer has come.
        dispatch_ipc_request(table_, state_, std::move(request), [&](IpcHttpResponse r) {
            ++calls;
            promise.set_value(std::move(r));
        });
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function
        // returns a response.
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
        auto r = future.get();
        // The count is raised before set_value, so after get() it is visible here even when a
        // worker thread answered.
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
    // Answers are compared as exact JSON text, so a string's quotes belong to the body. The
    // `extra` key shows that unknown arguments are ignored, and the bodies "" and "  \n" both
    // count as a call without arguments.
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
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, c.answer);
    }
}

TEST_F(IpcProtocolTest, ABodyThatIsNotJsonIsRefusedWithoutRunningTheCommand) {
    // The object stops after the colon, so parsing fails at the end of the text.
    const auto r = json_call("echo_text_sync", "{\"text\":");
    EXPECT_EQ(r.status, 400);
    const auto text = core::parse_json(r.body);
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(text->is_string());
    // Just the start is compared, since the parser's own wording follows it.
    EXPECT_TRUE(text->get<std::string>().starts_with("命令 echo_text_sync 的参数不是有效的 JSON：")) << r.body;
}

TEST_F(IpcProtocolTest, RawBytesTravelBothWaysUnchanged) {
    // The length is given because the first byte is NUL, which would end a C string: three raw
    // bytes, "png" and CR LF make 8.
    std::string bytes("\x00\xff\x01png\r\n", 8);
    // The mixed-case type must still select the raw payload, as media types are compared in lower
    // case.
    const auto r = dispatch(IpcHttpRequest{"reverse_bytes", "Application/Octet-Stream", bytes, {}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/octet-stream");
    EXPECT_EQ(r.body, std::string(bytes.rbegin(), bytes.rend()));
}

TEST_F(IpcProtocolTest, HeadersReachTheCommand) {
    // The value is expected back exactly as sent: dispatch hands headers on without decoding them.
    const auto r = dispatch(IpcHttpRequest{"read_save_header", "application/octet-stream", "doc",
                                           {{"X-Save-Path", "L2hvbWUvYS5kb2N4"}}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"("L2hvbWUvYS5kb2N4")");
}

// A command that uploads a file takes it as the raw body with its other
// arguments in a header, or as an array of byte values read straight into
// bytes; other commands keep the plain reading.
TEST_F(IpcProtocolTest, FileCommandsTakeRawBodiesAndByteArrays) {
    const std::string command = "spreadsheet_preview_from_bytes_v5";
    auto raw = dispatch(IpcHttpRequest{command, "application/octet-stream", std::string("PK\x03\x04", 4),
                                       {{"X-IPC-Args", R"({"filename":"\u8868.xlsx"})"}}});
    EXPECT_EQ(raw.status, 200) << raw.body;
    EXPECT_EQ(core::parse_json(raw.body).value(), (Json{{"filename", "表.xlsx"}, {"raw", std::string("PK\x03\x04", 4)}}));

    // Five values, up to the largest a byte can hold, must arrive as five bytes.
    auto array = json_call(command, R"({"filename":"a.xlsx","bytes":[80,75,3,4,255]})");
    EXPECT_EQ(array.status, 200) << array.body;
    EXPECT_EQ(core::parse_json(array.body).value(), (Json{{"filename", "a.xlsx"}, {"binary", true}, {"size", 5}}));

    struct Case {
        commands::CommandHeaders headers;
        std::string starts;
    };
    // Without the header the call reaches the command, which misses its filename; the other two
    // rows are refused by dispatch before the command runs.
    const Case refused[] = {
        {{}, "invalid args `filename` for command `spreadsheet_preview_from_bytes_v5`: command "
             "spreadsheet_preview_from_bytes_v5 expected a value for key filename but the IPC call used a bytes payload"},
        {{{"x-ipc-args", "{\"filename\":"}}, "命令 spreadsheet_preview_from_bytes_v5 的参数不是有效的 JSON："},
        {{{"x-ipc-args", "[1]"}}, "命令 spreadsheet_preview_from_bytes_v5 的 x-ipc-args 必须是 JSON 对象"},
    };
    for (const auto& c : refused) {
        const auto r = dispatch(IpcHttpRequest{command, "application/octet-stream", "x", c.headers});
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(core::parse_json(r.body).value().get<std::string>().starts_with(c.starts)) << r.body;
    }
    // A command that carries no file ignores the header.
    const auto other = dispatch(IpcHttpRequest{"echo_text_sync", "application/octet-stream", "x",
                                               {{"x-ipc-args", R"({"text":"t"})"}}});
    // The header offers a valid `text`, yet the call fails, because echo_text_sync is not in the
    // list of byte commands.
    EXPECT_EQ(other.status, 400);
}

// Both transports hold bodies to one limit, and at most two large bodies are
// held at once; a third waits until one is answered.
TEST(IpcBodyChunks, OneLimitAndTwoLargeBodiesAtOnce) {
    IpcHttpRequest small;
    // Exactly 8 MiB is not yet large: the permit is needed from one byte more.
    EXPECT_EQ(add_ipc_body_chunk(small, std::string(kIpcLargeBodyBytes, 'a')), IpcBodyStep::Taken);
    EXPECT_FALSE(small.large_body) << "up to the large size, no permit is needed";

    IpcHttpRequest over;
    // A quarter of the limit is 24 MiB, so the first chunk already takes a permit and the fourth
    // brings the body to exactly 96 MiB.
    const std::string chunk(kIpcMaxBodyBytes / 4, 'b');
    for (int i = 0; i < 4; ++i) ASSERT_EQ(add_ipc_body_chunk(over, chunk), IpcBodyStep::Taken);
    EXPECT_EQ(over.body.size(), kIpcMaxBodyBytes) << "exactly the limit is accepted";
    EXPECT_EQ(add_ipc_body_chunk(over, "c"), IpcBodyStep::TooLarge);

    // `over` still holds one of the two permits here, so `second` gets the last one and `third`
    // must wait.
    IpcHttpRequest second, third;
    const std::string large(kIpcLargeBodyBytes + 1, 'd');
    EXPECT_EQ(add_ipc_body_chunk(second, large), IpcBodyStep::Taken);
    EXPECT_EQ(add_ipc_body_chunk(third, large), IpcBodyStep::NeedPermit);
    EXPECT_TRUE(third.body.empty()) << "nothing taken while it waits";
    over = IpcHttpRequest{};  // answered: its permit goes
    // The same chunk is offered again whole, as NeedPermit took no part of it.
    EXPECT_EQ(add_ipc_body_chunk(third, large), IpcBodyStep::Taken);
    EXPECT_EQ(third.body.size(), large.size());
}

// A dispatched call holds its large body's permit until it is answered.
TEST_F(IpcProtocolTest, ALargeBodysPermitIsHeldUntilTheAnswer) {
    // Later counts are compared with this one rather than with a fixed number.
    const std::size_t before = ipc_large_body_slots().available();
    // The body starts empty and is filled through add_ipc_body_chunk, since that is what attaches
    // the permit.
    IpcHttpRequest request{"reverse_bytes", "application/octet-stream", {}, {}};
    ASSERT_EQ(add_ipc_body_chunk(request, std::string(kIpcLargeBodyBytes + 1, 'e')), IpcBodyStep::Taken);
    EXPECT_EQ(ipc_large_body_slots().available(), before - 1);
    // Moved, not copied: a copy left in this test would share the permit and keep it taken after
    // the answer.
    const auto r = dispatch(std::move(request));
    EXPECT_EQ(r.status, 200);
    // Can be checked at once, because dispatch returns the permit before it runs the callback that
    // wakes this thread.
    EXPECT_EQ(ipc_large_body_slots().available(), before);
}

}  // namespace
}  // namespace qm::shell
