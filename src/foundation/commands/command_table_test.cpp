/*
 * Checks command registration, routing and answering end to end: tests add handlers to a table,
 * send requests by name and compare the answers' exact text. Most go through the fixture's call(),
 * which hands back the finished answer; the tests about order, threads and reentrancy use
 * route_command with a reply callback, because they care when and how often an answer comes.
 * Handlers read arguments through QM_TRY, so a value that fails to decode ends the handler early
 * with an error answer. Fixture tests share no queue, pool, table or state, but the panic hook and
 * its log are process-wide and have to be reset by the test that uses them.
 */
#include "foundation/commands/command_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/core/error.h"
#include "foundation/core/panic.h"
#include "foundation/core/sync.h"
#include "foundation/core/worker_pool.h"

namespace qm::commands {
namespace {

using namespace std::chrono_literals;

// Generous: only reached when something hangs.
core::Deadline soon() { return std::chrono::steady_clock::now() + 20s; }

// The member order matters: the table is given pointers to the queue and the pool, so both must be
// built before it and, as members are destroyed in reverse, outlive it. GoogleTest builds a new
// fixture for each test, so a name registered in one test is free again in the next.
class CommandTableTest : public ::testing::Test {
protected:
    SyncCommandQueue queue_{"qm-test-ipc"};
    core::WorkerPool pool_{core::WorkerPoolOptions{.name = "qm-test-pool", .core_threads = 2}};
    CommandTable table_{&queue_, &pool_};
    ManagedState state_;

    // Returns the answer itself whatever the command's mode, so a test needs no callback. With the
    // payload left out, an argument lookup fails as a missing key, which the test of command lists
    // relies on.
    CommandAnswer call(std::string name, CommandPayload payload = {}, CommandHeaders headers = {}) {
        return call_command(table_, state_, CommandRequest{std::move(name), std::move(payload), std::move(headers)});
    }
    // Uses EXPECT because a GoogleTest ASSERT can't be used in a function that returns a value.
    // After a parse failure the test goes on with a default payload, already marked as failed.
    static CommandPayload json(std::string_view text) {
        auto p = CommandPayload::from_json_text(text);
        EXPECT_TRUE(p.has_value()) << text;
        return p ? std::move(*p) : CommandPayload{};
    }
};

TEST_F(CommandTableTest, NamesAreMatchedExactlyAndUnknownOnesAreRefusedAsSent) {
    table_.add_sync("open_url", [](CommandCall&) -> CommandAnswer { return Json("opened"); });
    EXPECT_EQ(call("open_url").body(), "\"opened\"");

    // Near misses in letter case, outer spaces and punctuation, then an empty and a long name.
    // Lookup must neither trim nor fold case, or one of the first five would reach the handler.
    const std::vector<std::string> refused = {
        "Open_url", "open_url ", "open-url", " open_url", "OPEN_URL", "", std::string(44, 'a'),
    };
    for (const auto& name : refused) {
        // On refusal the caller does the answering, so a reply from the router as well would
        // answer the same call twice.
        CommandReply reply = [](CommandAnswer) { ADD_FAILURE() << "an unknown name must not be answered"; };
        CommandRequest request{name, {}, {}};
        // std::move only offers the request. Reading request.name afterwards is meaningful because
        // a refusing route_command must not have taken its contents.
        EXPECT_FALSE(route_command(table_, state_, std::move(request), reply, core::CancelToken::never()));
        EXPECT_EQ(request.name, name) << "a refused call is left to the caller";
        const CommandAnswer answer = call(name);
        ASSERT_NE(answer.error(), nullptr);
        EXPECT_EQ(answer.error()->text(), "Command " + name + " not found");
        // An error without a code travels as a JSON string, so the body is the same text with
        // quotes and escapes added.
        EXPECT_EQ(answer.body(), core::to_json_text(Json("Command " + name + " not found")));
    }
}

TEST_F(CommandTableTest, ArgumentsAreDecodedByKeyWithTheShellsRefusalTexts) {
    table_.add_async("demo_command", [](CommandCall& c) -> CommandAnswer {
        auto id = QM_TRY(c.arg<std::string>("caseFileId"));
        // An absent key and an explicit null both give an empty optional here; a value of the
        // wrong type is still an error, as the last case shows.
        auto limit = QM_TRY(c.opt_arg<std::int64_t>("limit"));
        return Json{{"id", id}, {"limit", limit ? Json(*limit) : Json(nullptr)}};
    });
    // Shared by the refusals of the required key. The last case spells out its own prefix because
    // there the failing argument is `limit`.
    const std::string pre = "invalid args `caseFileId` for command `demo_command`: ";
    struct Case {
        CommandPayload payload;
        // For a case with ok false this holds the bare error text, compared with error()->text(),
        // so those rows carry no JSON quotes.
        std::string body;  // the JSON text of the answer
        bool ok;
    };
    // An array or a bare string has no keys, so it is refused with the same text as an empty
    // object. A null for the required key is a type error and not a missing key, a key differing
    // only in case does not match, and unknown keys are ignored.
    const std::vector<Case> cases = {
        {json(R"({"caseFileId":"c1"})"), R"({"id":"c1","limit":null})", true},
        {json(R"({"caseFileId":"c1","limit":3,"unknown":true})"), R"({"id":"c1","limit":3})", true},
        {json(R"({"caseFileId":"c1","limit":null})"), R"({"id":"c1","limit":null})", true},
        {json(R"({})"), pre + "command demo_command missing required key caseFileId", false},
        {json(R"({"casefileid":"c1"})"), pre + "command demo_command missing required key caseFileId", false},
        {json(R"(["c1"])"), pre + "command demo_command missing required key caseFileId", false},
        {json(R"("c1")"), pre + "command demo_command missing required key caseFileId", false},
        {json(R"({"caseFileId":5})"), pre + "invalid type: integer `5`, expected a string", false},
        {json(R"({"caseFileId":null})"), pre + "invalid type: null, expected a string", false},
        {CommandPayload::bytes("raw"),
         pre + "command demo_command expected a value for key caseFileId but the IPC call used a bytes payload",
         false},
        {json(R"({"caseFileId":"c1","limit":"x"})"),
         "invalid args `limit` for command `demo_command`: invalid type: string \"x\", expected i64", false},
    };
    for (const auto& c : cases) {
        const CommandAnswer answer = call("demo_command", c.payload);
        EXPECT_EQ(answer.ok(), c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(answer.body(), c.body);
        } else {
            // Has to be an ASSERT: the next line dereferences the pointer, which is null when the
            // answer is not an error.
            ASSERT_NE(answer.error(), nullptr);
            EXPECT_EQ(answer.error()->text(), c.body);
        }
    }
}

TEST(CommandPayloadTest, ARepeatedKeyIsNamedWholeAndTheLastValueKept) {
    const struct {
        std::string text;
        std::optional<std::string> repeated;
    } cases[] = {
        {R"({"a":1,"a":2})", "a"},
        {R"({"a`b":1,"a`b":2})", "a`b"},  // a backtick inside the key does not cut it
        {R"({"x":{"k":1,"k\u0032":0,"k2":2}})", "k2"},
        {R"({"duplicate key `a`":1})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = CommandPayload::from_json_text(c.text);
        ASSERT_TRUE(p.has_value()) << c.text;
        EXPECT_EQ(p->repeated_key, c.repeated) << c.text;
    }
    auto p = CommandPayload::from_json_text(R"({"a`b":1,"a`b":2})");
    ASSERT_TRUE(p.has_value());
    // The object keeps one entry, and the later 2 has replaced the 1.
    EXPECT_EQ(core::to_json_text(std::get<Json>(p->value)), R"({"a`b":2})");
    // A repeat seen before the text breaks off does not turn a parse failure into a payload.
    EXPECT_FALSE(CommandPayload::from_json_text(R"({"a":1,"a":)"));
}

TEST_F(CommandTableTest, AnUnnamedArgumentIsRefusedUnlessOptional) {
    // The request does carry a value under the empty key, yet the lookup refuses before using it:
    // an argument without a name can't be required.
    table_.add_sync("unnamed_required", [](CommandCall& c) -> CommandAnswer {
        return Json(QM_TRY(c.arg<std::string>("")));
    });
    // The optional form reports nothing found instead of an error, so the answer is false although
    // "x" was sent.
    table_.add_sync("unnamed_optional", [](CommandCall& c) -> CommandAnswer {
        return Json(QM_TRY(c.opt_arg<std::string>("")).has_value());
    });
    EXPECT_EQ(call("unnamed_required", json(R"({"":"x"})")).error()->text(),
              "invalid args `` for command `unnamed_required`: command unnamed_required has an argument with no "
              "name with a non-optional value");
    EXPECT_EQ(call("unnamed_optional", json(R"({"":"x"})")).body(), "false");
}

TEST_F(CommandTableTest, AnswersAreJsonNullBytesTextsOrCodedErrors) {
    // The length is given because the first byte is zero; built from the pointer alone, the string
    // would end there and be empty. The six bytes are three escapes and `png`.
    const std::string binary("\x00\xff\x01png", 6);
    // The keys are deliberately out of alphabetical order: the expected body has b first, so
    // objects are written in insertion order.
    table_.add_sync("answer_json", [](CommandCall&) -> CommandAnswer { return Json{{"b", 2}, {"a", 1}}; });
    table_.add_sync("answer_nothing", [](CommandCall&) -> CommandAnswer { return CommandAnswer::null(); });
    table_.add_async("answer_bytes", [&](CommandCall&) -> CommandAnswer { return CommandAnswer::bytes(binary); });
    table_.add_async("answer_written_json", [](CommandCall&) -> CommandAnswer {
        return CommandAnswer::json_text(R"({"b":2,"a":"借条"})");
    });
    table_.add_async("answer_text_error", [](CommandCall&) -> CommandAnswer {
        // QM_TRY leaves the handler with the error turned into a CommandAnswer, so the Json around
        // it is never built.
        std::expected<int, core::TextError> failed = std::unexpected(core::TextError{"案件不存在"});
        return Json(QM_TRY(failed));
    });
    table_.add_async("answer_coded_error", [](CommandCall&) -> CommandAnswer {
        std::expected<int, base::CodedError> failed =
            std::unexpected(base::new_coded_error("corpus_changed", "材料已变化，请刷新"));
        return Json(QM_TRY(failed));
    });

    EXPECT_EQ(call("answer_json").body(), R"({"b":2,"a":1})");
    const CommandAnswer nothing = call("answer_nothing");
    EXPECT_EQ(nothing.kind(), CommandAnswer::Kind::Json);
    EXPECT_EQ(nothing.body(), "null");

    const CommandAnswer bytes = call("answer_bytes");
    EXPECT_EQ(bytes.kind(), CommandAnswer::Kind::Bytes);
    EXPECT_EQ(bytes.body(), binary);

    const CommandAnswer written = call("answer_written_json");
    EXPECT_EQ(written.kind(), CommandAnswer::Kind::Json);
    // Text that a handler has already written is of kind Json but is not parsed: json() has no
    // value to point to, and body() returns the text unchanged.
    EXPECT_EQ(written.json(), nullptr);
    EXPECT_EQ(written.raw_bytes(), nullptr);
    EXPECT_EQ(written.body(), R"({"b":2,"a":"借条"})");

    const CommandAnswer text = call("answer_text_error");
    EXPECT_EQ(text.kind(), CommandAnswer::Kind::Error);
    EXPECT_EQ(text.body(), "\"案件不存在\"");

    const CommandAnswer coded = call("answer_coded_error");
    ASSERT_NE(coded.error(), nullptr);
    EXPECT_TRUE(coded.error()->is_coded());
    // text() gives the message alone; the code shows up in the body, which is an object and not a
    // plain string.
    EXPECT_EQ(coded.error()->text(), "材料已变化，请刷新");
    EXPECT_EQ(coded.body(), R"({"code":"corpus_changed","message":"材料已变化，请刷新"})");
}

TEST_F(CommandTableTest, AListOfCommandsIsAddedInItsModeAndAnOutcomeAnswersItsValueOrItsFailure) {
    using Outcome = std::expected<int, CommandError>;
    // One computation feeds both sync handlers, so they differ only in how they write the result.
    // The handlers hold it by reference and may run only while this test body does.
    const auto outcome = [](CommandCall& c) -> Outcome {
        const int n = QM_TRY(c.arg<int>("n"));
        if (n < 0) return std::unexpected(CommandError(std::string("数量不能为负")));
        return n;
    };
    table_.add_all(CommandMode::Sync,
                   {
                       {"count_as_json", [&](CommandCall& c) {
                            // The lambda sees a plain int because it runs only for a value; a
                            // failure bypasses it and becomes the error answer.
                            return CommandAnswer::json_of(outcome(c), [](int n) { return Json{{"count", n}}; });
                        }},
                       {"count_as_text", [&](CommandCall& c) {
                            return CommandAnswer::text_of(outcome(c), [](int n) { return "[" + std::to_string(n) + "]"; });
                        }},
                   });
    table_.add_all(CommandMode::Async, {
                                           {"coded_outcome", [](CommandCall&) {
                                                std::expected<int, base::CodedError> failed = std::unexpected(
                                                    base::new_coded_error("corpus_changed", "材料已变化，请刷新"));
                                                return CommandAnswer::json_of(failed, [](int n) { return Json(n); });
                                            }},
                                           {"count_as_json", [](CommandCall&) { return CommandAnswer(Json(0)); }},
                                       });

    ASSERT_NE(table_.find("count_as_json"), nullptr);
    // The second list offers this name again as async with a constant 0. The mode here and the
    // count of 3 below show that the later entry replaced nothing.
    EXPECT_EQ(table_.find("count_as_json")->mode, CommandMode::Sync);
    EXPECT_EQ(table_.find("coded_outcome")->mode, CommandMode::Async);
    EXPECT_EQ(table_.conflicts(), std::vector<std::string>{"count_as_json"}) << "the first line of a name is kept";

    EXPECT_EQ(call("count_as_json", json(R"({"n":3})")).body(), R"({"count":3})");
    const CommandAnswer text = call("count_as_text", json(R"({"n":3})"));
    EXPECT_EQ(text.json(), nullptr) << "a written text is answered as it stands";
    EXPECT_EQ(text.body(), "[3]");
    // Both ways of writing a result must pass failures through alike, whether the handler returned
    // the error itself (n is -1) or the argument never decoded (no payload).
    for (const char* name : {"count_as_json", "count_as_text"}) {
        const CommandAnswer refused = call(name, json(R"({"n":-1})"));
        ASSERT_NE(refused.error(), nullptr) << name;
        EXPECT_EQ(refused.body(), "\"数量不能为负\"") << name;
        const CommandAnswer missing = call(name);
        ASSERT_NE(missing.error(), nullptr) << name;
        EXPECT_EQ(missing.error()->text(),
                  invalid_args_text("n", name, missing_key_text(name, "n")));
    }
    const CommandAnswer coded = call("coded_outcome");
    ASSERT_NE(coded.error(), nullptr);
    EXPECT_EQ(coded.body(), R"({"code":"corpus_changed","message":"材料已变化，请刷新"})");
}

TEST_F(CommandTableTest, HandlersSeeTheRawBodyHeadersAndManagedState) {
    struct Settings {
        std::string root;
    };
    // manage() takes no name, so an instance is identified by its type, and a second Settings is
    // turned down even though its content differs.
    EXPECT_TRUE(state_.manage(std::make_shared<Settings>(Settings{"/data"})));
    EXPECT_FALSE(state_.manage(std::make_shared<Settings>(Settings{"/other"}))) << "the first instance stays";

    table_.add_sync("save_with_header", [](CommandCall& c) -> CommandAnswer {
        // The type selects the instance; the string only names the parameter in the refusal, as
        // `counter` does below.
        Settings* s = QM_TRY(c.state<Settings>("settings"));
        // Null when the call has no bytes body, hence the check before size() is used.
        const std::string* body = c.body_bytes();
        return Json{{"root", s->root},
                    {"path", std::string(c.header("x-save-path").value_or("-"))},
                    {"size", body != nullptr ? body->size() : 0}};
    });
    table_.add_sync("needs_missing_state", [](CommandCall& c) -> CommandAnswer {
        // The value is not needed: the line is there so that a state nobody registered ends the
        // handler with an error answer.
        QM_TRY(c.state<int>("counter"));
        return CommandAnswer::null();
    });

    // The header is sent as X-Save-Path and read as x-save-path, so header names match across
    // letter case, unlike command names and argument keys. The body is four bytes, which gives
    // size 4.
    EXPECT_EQ(call("save_with_header", CommandPayload::bytes("PK\x03\x04"), {{"X-Save-Path", "/tmp/a.docx"}}).body(),
              R"({"root":"/data","path":"/tmp/a.docx","size":4})");
    EXPECT_EQ(call("needs_missing_state").error()->text(), "命令 needs_missing_state 的参数 `counter` 需要的托管状态尚未注册");
}

TEST_F(CommandTableTest, SyncCommandsRunInSubmissionOrderOnOneThread) {
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    // Records the argument and the running thread under one lock, so the two vectors stay the same
    // length. The push comes before the return, so every answered call is already in the record.
    table_.add_sync("record_order", [&](CommandCall& c) -> CommandAnswer {
        const int n = QM_TRY(c.arg<int>("n"));
        std::lock_guard g(mu);
        order.push_back(n);
        threads.push_back(std::this_thread::get_id());
        return Json(n);
    });

    constexpr int kCalls = 200;
    std::atomic<int> answered{0};
    core::OneShot<bool> all_answered;
    for (int i = 0; i < kCalls; ++i) {
        CommandReply reply = [&](CommandAnswer a) {
            EXPECT_TRUE(a.ok());
            // fetch_add returns the value before the addition, so only the reply that finds 199
            // gets 200 and sets the one-shot; it is set exactly once.
            if (answered.fetch_add(1) + 1 == kCalls) all_answered.set(true);
        };
        ASSERT_TRUE(route_command(table_, state_, CommandRequest{"record_order", json("{\"n\":" + std::to_string(i) + "}"), {}}, reply));
    }
    // The replies and the handler refer to locals of this test, so it has to wait for the last
    // answer before it reads the results and returns.
    ASSERT_TRUE(all_answered.wait(core::CancelToken::never(), soon()).has_value());

    std::lock_guard g(mu);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(order[i], i);
    for (const auto& t : threads) EXPECT_EQ(t, threads.front());
    // Rules out a route_command that runs the handler inline on the caller, which would satisfy
    // the order and single-thread checks as well.
    EXPECT_NE(threads.front(), std::this_thread::get_id()) << "not on the delivering thread";
}

TEST_F(CommandTableTest, ASyncCallFromTheIpcThreadIsAnsweredBeforeRouteReturns) {
    table_.add_sync("inner_command", [](CommandCall&) -> CommandAnswer { return Json("inner"); });
    // This handler occupies the one thread that runs sync commands. If the inner call were queued,
    // it would wait behind its own caller, so it has to run in place.
    table_.add_sync("outer_command", [&](CommandCall&) -> CommandAnswer {
        std::optional<std::string> got;
        // Writes to a local of the handler, which works because the reply has been called by the
        // time route_command returns.
        CommandReply reply = [&](CommandAnswer a) { got = a.body(); };
        const bool taken = route_command(table_, state_, CommandRequest{"inner_command", {}, {}}, reply);
        return Json{{"taken", taken}, {"answered", got.has_value()}, {"body", got.value_or("")}};
    });
    // The inner body is already JSON text; placed in the outer object as a string it is encoded
    // again, hence the escaped quotes.
    EXPECT_EQ(call("outer_command").body(), R"({"taken":true,"answered":true,"body":"\"inner\""})");
}

TEST_F(CommandTableTest, AnAsyncCommandDoesNotHoldUpTheSyncQueue) {
    core::OneShot<bool> released;
    // Answers true only if it was released. If the sync queue were held up by this command, the
    // wait would run to its deadline and the answer would be false.
    table_.add_async("slow_async", [&](CommandCall&) -> CommandAnswer {
        auto r = released.wait(core::CancelToken::never(), soon());
        return Json(r.has_value());
    });
    table_.add_sync("release_async", [&](CommandCall&) -> CommandAnswer {
        released.set(true);
        return Json("released");
    });

    core::OneShot<std::string> async_answer;
    CommandReply reply = [&](CommandAnswer a) { async_answer.set(a.body()); };
    ASSERT_TRUE(route_command(table_, state_, CommandRequest{"slow_async", {}, {}}, reply));
    // This can't race: the handler is blocked until release_async runs, and that has not been sent
    // yet.
    EXPECT_FALSE(async_answer.is_set()) << "an asynchronous call answers later";

    // The sync command runs while the async one is still waiting.
    EXPECT_EQ(call("release_async").body(), "\"released\"");
    auto got = async_answer.wait(core::CancelToken::never(), soon());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "true");
}

TEST_F(CommandTableTest, AnAsyncArgumentErrorArrivesThroughTheReplyLater) {
    table_.add_async("async_with_arg", [](CommandCall& c) -> CommandAnswer {
        return Json(QM_TRY(c.arg<std::string>("path")));
    });
    std::atomic<int> replies{0};
    core::OneShot<std::string> answer;
    CommandReply reply = [&](CommandAnswer a) {
        // Counted before the answer is set, so the test thread, woken by the answer, already sees
        // this reply in the count.
        replies.fetch_add(1);
        answer.set(a.body());
    };
    // Being taken depends on the name alone. The missing `path` is noticed only when the handler
    // runs, so the call is accepted and its error comes through the reply.
    EXPECT_TRUE(route_command(table_, state_, CommandRequest{"async_with_arg", json("{}"), {}}, reply));
    auto got = answer.wait(core::CancelToken::never(), soon());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, core::to_json_text(Json("invalid args `path` for command `async_with_arg`: command "
                                            "async_with_arg missing required key path")));
    EXPECT_EQ(replies.load(), 1);
}

TEST_F(CommandTableTest, BackToBackAsyncCallsEachAnswerOnce) {
    std::atomic<int> runs{0};
    table_.add_async("count_runs", [&](CommandCall&) -> CommandAnswer { return Json(runs.fetch_add(1)); });
    std::atomic<int> replies{0};
    core::OneShot<bool> both;
    // The second call goes out without waiting for the first. Two identical requests must not be
    // merged into one run or share one reply.
    for (int i = 0; i < 2; ++i) {
        CommandReply reply = [&](CommandAnswer a) {
            EXPECT_TRUE(a.ok());
            if (replies.fetch_add(1) + 1 == 2) both.set(true);
        };
        ASSERT_TRUE(route_command(table_, state_, CommandRequest{"count_runs", {}, {}}, reply));
    }
    ASSERT_TRUE(both.wait(core::CancelToken::never(), soon()).has_value());
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(replies.load(), 2);
}

// The hook is a plain function pointer and can't capture, so its log has to be global. The lock is
// needed because panics are reported from the queue's and the pool's threads.
std::mutex g_panic_mu;
std::vector<std::string> g_panics;
void capture_panic(std::string_view message, const char*, unsigned) {
    std::lock_guard g(g_panic_mu);
    g_panics.emplace_back(message);
}

TEST_F(CommandTableTest, AThrowingHandlerIsAnsweredAsAnErrorAndRecordedAsAPanic) {
    {
        std::lock_guard g(g_panic_mu);
        // Drops what an earlier run in the same process left behind, for example with GoogleTest's
        // repeat option.
        g_panics.clear();
    }
    core::set_panic_hook(&capture_panic);
    table_.add_sync("throws_sync", [](CommandCall&) -> CommandAnswer { throw std::runtime_error("sync boom"); });
    table_.add_async("throws_async", [](CommandCall&) -> CommandAnswer { throw std::runtime_error("async boom"); });
    table_.add_sync("still_fine", [](CommandCall&) -> CommandAnswer { return Json("fine"); });

    const CommandAnswer s = call("throws_sync");
    // Sent only after the first answer is back, which fixes the order of the two entries in the
    // panic log.
    const CommandAnswer a = call("throws_async");
    // Restored before the first ASSERT, since a failing one returns from the test at once and
    // would leave the hook in place for later tests.
    core::set_panic_hook(nullptr);

    ASSERT_NE(s.error(), nullptr);
    EXPECT_EQ(s.error()->text(), "命令 throws_sync 执行时发生内部错误：sync boom");
    ASSERT_NE(a.error(), nullptr);
    EXPECT_EQ(a.error()->text(), "命令 throws_async 执行时发生内部错误：async boom");
    {
        std::lock_guard g(g_panic_mu);
        EXPECT_EQ(g_panics, (std::vector<std::string>{"sync boom", "async boom"}));
    }
    // The IPC thread and the pool survive.
    EXPECT_EQ(call("still_fine").body(), "\"fine\"");
    // Throws again with the hook removed: the error answer depends neither on the hook nor on this
    // being the first failure.
    EXPECT_EQ(call("throws_sync").kind(), CommandAnswer::Kind::Error);
}

TEST_F(CommandTableTest, ARepeatedRegistrationKeepsTheFirstAndIsRecorded) {
    EXPECT_TRUE(table_.add_sync("twice_named", [](CommandCall&) -> CommandAnswer { return Json(1); }));
    // Sync and async commands share one set of names, so a different mode does not make a name
    // free.
    EXPECT_FALSE(table_.add_async("twice_named", [](CommandCall&) -> CommandAnswer { return Json(2); }));
    EXPECT_EQ(table_.find("twice_named")->mode, CommandMode::Sync);
    EXPECT_EQ(call("twice_named").body(), "1");
    // The refused second line is recorded by name, which lets a clash be found after registration
    // even if the false result was ignored.
    EXPECT_EQ(table_.conflicts(), std::vector<std::string>{"twice_named"});
}

}  // namespace
}  // namespace qm::commands
