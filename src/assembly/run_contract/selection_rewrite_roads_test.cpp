// The rewrite command end to end against the fake model on 127.0.0.1: the
// direct road through the gateway, and the runtime road through our real
// runtime process.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/launcher.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "models/llm_gateway/gateway_test_support.h"
#include "assembly/run_contract/selection_rewrite.h"
#include "foundation/settings/v5_settings.h"

namespace qm::run_contract {
namespace {

using commands::CommandAnswer;
using commands::CommandPayload;
using commands::CommandRequest;
using qm::testing::FakeAnswer;
using Json = nlohmann::ordered_json;

// Twelve characters and 36 bytes in UTF-8; the log checks below expect selection_chars=12, so the
// figures in the log count characters and not bytes. Changing this text or the instruction, which
// has five characters, means changing those figures too.
constexpr std::string_view kSelection = "乙方应于合同签订后付款。";
constexpr std::string_view kInstruction = "写得更正式";
constexpr std::string_view kAnswer = "乙方应当自本合同签订之日起支付价款。";

enum class Road { Direct, Runtime };

// Test fixture that runs the rewrite command through the command table and reads back three
// things: the command's answer, the log lines written since a mark, and the requests the fake
// model received. Each test picks its settings with take or configure before it calls rewrite.
class RewriteRoads : public llm_gateway::testing::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        // The launcher options are replaced for the whole process, so the old ones are kept here
        // and put back in TearDown; otherwise later tests would start the runtime against this
        // fixture's fake.
        saved_ = agent_runtime::launcher_options();
        agent_runtime::LauncherOptions o;
        // Two levels above the executable: a path such as res/bin/runtime gives res.
        o.resource_dir = std::filesystem::path(QM_RUNTIME_EXE).parent_path().parent_path();
        // The runtime is a process of its own, so it learns the fake's address through its
        // environment. Retries are set to 0 because the tests count one request for each rewrite,
        // and a repeated call would upset that count.
        o.runtime_env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", fake.base_url()},
                         {"QUILLMARK_RUNTIME_RETRY_DELAY_MS", "10"},
                         {"QUILLMARK_RUNTIME_MAX_RETRIES", "0"}};
        agent_runtime::set_launcher_options(o);
        // The catalogue cache is dropped after the options change, so that nothing cached under
        // the earlier options is used here; TearDown does the same after restoring them.
        agent_runtime::reset_pi_catalog_cache_for_tests();
        // The fixture keeps ownership of the database. The empty deleter lets the state hold a
        // shared pointer to it without destroying it a second time.
        state.manage(std::shared_ptr<db::V5Database>(&database(), [](auto*) {}));
        // Must come before the next line, which dereferences the broker to copy it.
        ASSERT_TRUE(broker);
        state.manage(std::make_shared<credentials::CredentialBroker>(*broker));
        register_selection_rewrite_command(table);
    }
    void TearDown() override {
        agent_runtime::set_launcher_options(saved_);
        agent_runtime::reset_pi_catalog_cache_for_tests();
        GatewayTest::TearDown();
    }

    // Loads the stored settings, applies the edit and writes them back, so that the command later
    // reads them from storage as it would in use. A failed ASSERT returns only from this helper;
    // the calling test goes on.
    void configure(const std::function<void(settings::V5Settings&)>& edit) {
        auto v5 = settings::load_v5_settings(paths, base::AppVariant::Stable);
        ASSERT_TRUE(v5) << v5.error().text();
        // The edits reach through v5.migrated without checking it, so the migration has to run
        // before them.
        settings::ensure_migrated(*v5);
        edit(*v5);
        auto written = settings::update_v5_settings(paths, base::AppVariant::Stable, *v5);
        ASSERT_TRUE(written) << written.error().text();
    }

    // The direct road: DeepSeek at the fake, with an activated key. The
    // runtime road: DeepSeek at its own address (not local, not activated),
    // with a verified key, so only the runtime can answer; the runtime is
    // pointed at the fake.
    void take(Road road) {
        configure([&](settings::V5Settings& v5) {
            auto& ai = v5.migrated->ai;
            ai.pi_provider_id = "deepseek";
            if (road == Road::Direct) {
                ai.pi_model_id = "deepseek-chat";
                // Starts from a fresh set of endpoints, so only the DeepSeek address differs from
                // the defaults. The other branch clears the whole set, which takes the fake's
                // address away from the direct road.
                v5.service_endpoints.emplace().deepseek_base_url = fake.base_url();
            } else {
                ai.pi_model_id = "deepseek-reasoner";
                v5.service_endpoints.reset();
                // A deliberate user choice that the rewrite has to ignore in its request and leave
                // untouched in the stored settings; both are checked in
                // expect_rewrites_and_judgements.
                ai.pi_model_thinking_levels["deepseek"]["deepseek-reasoner"] = "high";
            }
        });
        store_model_key("deepseek", key(road), true, road == Road::Direct);
    }
    // The keys differ so that the Authorization header seen by the fake shows which road's key was
    // used.
    static std::string key(Road road) { return road == Road::Direct ? "sk-direct-3e9" : "sk-runtime-7c1"; }

    CommandAnswer rewrite(std::string_view selection, std::string_view instruction,
                          std::optional<std::string> focus = std::nullopt) {
        Json args{{"selectionMarkdown", selection},
                  {"contextBefore", "第一条 上文。"},
                  {"contextAfter", "第三条 下文。"},
                  {"instruction", instruction}};
        // Without a focus the field is left out of the JSON altogether instead of being sent as
        // null or as an empty string.
        if (focus) args["focusText"] = *focus;
        return commands::call_command(table, state,
                                      CommandRequest{"rewrite_workbench_selection_v5", CommandPayload::json(args), {}});
    }

    // A line of its own, so that a call's lines are the ones after it.
    static std::string mark() {
        std::string m = "[test-mark] " + core::new_uuid_v4();
        base::append_diagnostic_log_line(m);
        return m;
    }
    // Returns the lines that follow the mark, without the mark itself. The comparison uses the end
    // of the line, so anything the log puts in front of the text does not matter. If the mark is
    // not found the result is empty.
    static std::vector<std::string> lines_after(const std::string& m) {
        std::vector<std::string> out;
        bool seen = false;
        for (auto& line : base::recent_log_lines()) {
            if (seen) out.push_back(std::move(line));
            else seen = line.ends_with(m);
        }
        return out;
    }
    // Cuts off whatever precedes the tag, so the callers can compare from the start of the string.
    static std::vector<std::string> tagged(const std::vector<std::string>& lines) {
        std::vector<std::string> out;
        for (const auto& l : lines) {
            const auto at = l.find("[selection-rewrite]");
            if (at != std::string::npos) out.push_back(l.substr(at));
        }
        return out;
    }

    void expect_rewrites_and_judgements(Road road);

    commands::ManagedState state;
    commands::CommandTable table;

private:
    agent_runtime::LauncherOptions saved_;
};

// Runs the same four model answers over either road. Each round scripts the fake, sets a mark,
// calls the command, and then checks the answer, the single tagged log line and the request that
// was sent. What differs between the roads is the key and a few fields of the request body.
void RewriteRoads::expect_rewrites_and_judgements(Road road) {
    take(road);
    const std::string budget = "budget=384000";
    struct Case {
        const char* name;
        FakeAnswer answer;
        std::string replacement;  // empty: refused with `error`
        std::string error;
        std::string line_start;   // of the one tagged line
        std::string finish;
    };
    // A usable beginning that stopped at the output limit. The partial text must not reach the
    // user, so the case expects a refusal and no replacement.
    FakeAnswer cut = FakeAnswer::say({"乙方应当自本合同"});
    cut.finish_reason = "length";
    // Only reasoning and no reply text. The finish reason is still an ordinary stop, so this case
    // has to be told apart by the missing text.
    FakeAnswer thoughts;
    thoughts.reasoning = {"先想想", "措辞"};
    const std::string fenced = "```markdown\n" + std::string(kAnswer) + "\n```";
    const Case cases[] = {
        {"a rewrite", FakeAnswer::say({"乙方应当自本合同", "签订之日起支付价款。"}), std::string(kAnswer), "",
         "[selection-rewrite] outcome=ok ", "stop"},
        {"a fenced answer", FakeAnswer::say({fenced}), std::string(kAnswer), "", "[selection-rewrite] outcome=ok ",
         "stop"},
        {"cut at the limit", cut, "", "改写没写完（输出达到模型上限），已丢弃，请重试",
         "[selection-rewrite] outcome=rejected reason=truncated ", "length"},
        {"thoughts only", thoughts, "", "模型只返回了思考、没有返回改写正文，请重试",
         "[selection-rewrite] outcome=rejected reason=reasoning_only ", "stop"},
    };
    // The requests are counted from here, so anything the fake received earlier does not shift the
    // sums: after case i there must be before + i + 1.
    const std::size_t before = fake.requests().size();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        fake.script(c.answer);
        const std::string m = mark();
        const CommandAnswer answer = rewrite(kSelection, kInstruction, "付款");
        if (c.replacement.empty()) {
            ASSERT_FALSE(answer.ok());
            EXPECT_EQ(answer.error()->text(), c.error);
        } else {
            ASSERT_TRUE(answer.ok()) << answer.error()->text();
            EXPECT_EQ(*answer.json(), (Json{{"replacementMarkdown", c.replacement}}));
        }

        const auto lines = lines_after(m);
        const auto mine = tagged(lines);
        ASSERT_EQ(mine.size(), 1u) << ::testing::PrintToString(lines);
        // For the first case the line has to begin with "[selection-rewrite] outcome=ok
        // budget=384000 finish_reason=stop ". The closing space makes the finish reason match as a
        // whole word.
        EXPECT_TRUE(mine[0].starts_with(c.line_start + budget + " finish_reason=" + c.finish + " ")) << mine[0];
        EXPECT_NE(mine[0].find(" capability=DeepSeek selection_chars=12 instruction_chars=5 output_chars="),
                  std::string::npos)
            << mine[0];
        EXPECT_NE(mine[0].find(" elapsed_ms="), std::string::npos) << mine[0];
        // Counts only: no passage, instruction, answer or key in any line.
        const std::string road_key = key(road);
        // Looks at all lines since the mark and not only the tagged ones, so a leak from another
        // part of the program fails as well. The first half of the answer stands in the list
        // because it occurs in both the full and the cut reply.
        for (const auto& l : lines) {
            for (std::string_view secret : {kSelection, kInstruction, std::string_view("乙方应当自本合同"),
                                            std::string_view("先想想"), std::string_view(road_key)})
                EXPECT_EQ(l.find(secret), std::string::npos) << l;
        }

        // What the model was sent.
        const auto sent = fake.requests();
        // Exactly one new request for each call. As an ASSERT it also guards the back() below
        // against an empty list.
        ASSERT_EQ(sent.size(), before + i + 1);
        const Json& body = sent.back().body;
        EXPECT_EQ(sent.back().authorization, "Bearer " + key(road));
        ASSERT_EQ(body["messages"].size(), 2u);
        EXPECT_EQ(body["messages"][0]["role"], "system");
        EXPECT_EQ(body["messages"][0]["content"], std::string(kSelectionRewriteSystemPrompt));
        EXPECT_EQ(body["messages"][1]["role"], "user");
        const std::string user = body["messages"][1]["content"];
        // Only the beginning is compared, up to the focus "付款"; the context that follows is
        // covered by the prompt's own test.
        EXPECT_TRUE(user.starts_with("【需要改写的这一段（Markdown）】\n" + std::string(kSelection) +
                                     "\n\n【改写要求】\n" + std::string(kInstruction) + "\n\n【用户划中的部分】\n付款"))
            << user;
        EXPECT_FALSE(body.contains("response_format"));
        if (road == Road::Runtime) {
            // One turn of the runtime: temperature 0 and no thinking,
            // whatever the user chose for the model.
            EXPECT_EQ(body["stream"], true);
            EXPECT_EQ(body["temperature"], 0.0);
            EXPECT_FALSE(body.contains("reasoning_effort")) << body.dump();
        } else {
            EXPECT_EQ(body["stream"], false);
        }
    }
    if (road == Road::Runtime) {
        // The settings copy with thinking off was never written back.
        auto v5 = settings::load_v5_settings(paths, base::AppVariant::Stable);
        ASSERT_TRUE(v5);
        EXPECT_EQ(v5->migrated->ai.pi_model_thinking_levels["deepseek"]["deepseek-reasoner"], "high");
    }

    // Refused before any model is asked.
    const std::string m = mark();
    // One character over the limit of 4000. The request count must stay at before + 4, and the
    // whole log line is compared, so it may carry no budget, finish reason or elapsed time.
    const CommandAnswer too_long = rewrite(std::string(4001, 'a'), kInstruction);
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error()->text(), "选段最多 4000 字，请缩短后再试");
    EXPECT_EQ(fake.requests().size(), before + std::size(cases));
    EXPECT_EQ(tagged(lines_after(m)),
              std::vector<std::string>{"[selection-rewrite] outcome=invalid reason=invalid_input "
                                       "selection_chars=4001 instruction_chars=5"});
}

TEST_F(RewriteRoads, TheDirectRoadRewritesAndJudgesTheAnswer) { expect_rewrites_and_judgements(Road::Direct); }

TEST_F(RewriteRoads, TheRuntimeRoadRewritesAndJudgesTheAnswer) { expect_rewrites_and_judgements(Road::Runtime); }

// One failed exchange: its answer and its tagged lines (without figures).
void expect_failure(const CommandAnswer& answer, std::string_view error,
                    const std::vector<std::string>& mine, const std::vector<std::string>& starts) {
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error()->text().starts_with(error)) << answer.error()->text();
    ASSERT_EQ(mine.size(), starts.size()) << ::testing::PrintToString(mine);
    for (std::size_t i = 0; i < mine.size(); ++i) EXPECT_TRUE(mine[i].starts_with(starts[i])) << mine[i];
    // The counts and the elapsed time are expected on the last tagged line. Reading back() relies
    // on callers passing at least one expected start, since the sizes were compared above.
    EXPECT_NE(mine.back().find("selection_chars=12 instruction_chars=5 elapsed_ms="), std::string::npos);
}

// On the direct road the user sees the gateway's own error text, which for a 401 begins with
// "Auth: ", and the log holds a single line.
TEST_F(RewriteRoads, ADirectFailureIsTheGatewaysKindAndDetail) {
    take(Road::Direct);
    fake.script(FakeAnswer::error(401, "invalid_api_key"));
    const std::string m = mark();
    const CommandAnswer answer = rewrite(kSelection, kInstruction);
    expect_failure(answer, "Auth: ", tagged(lines_after(m)), {"[selection-rewrite] outcome=upstream_error "});
}

// The same 401 on the runtime road gives a sentence written for the user and two log lines: first
// the runtime's failure type, then the general outcome.
TEST_F(RewriteRoads, ARuntimeFailureIsTheRewritesSentenceForItsKind) {
    take(Road::Runtime);
    fake.script(FakeAnswer::error(401, "invalid_api_key"));
    const std::string m = mark();
    const CommandAnswer answer = rewrite(kSelection, kInstruction);
    expect_failure(answer, "当前套餐鉴权失败，请到「设置 → AI」重新登录后再试。", tagged(lines_after(m)),
                   {"[selection-rewrite] outcome=pi_error type=provider_rejected",
                    "[selection-rewrite] outcome=upstream_error "});

    // Without the business database the runtime road is refused at once.
    auto layout = settings::resolve_typed_v5_layout();
    ASSERT_TRUE(layout) << layout.error();
    // Only the broker is filled in; the database stays unset, and that alone must bring the
    // refusal. The function is called directly because the command would use the fixture's managed
    // state, which has a database.
    TaskModelContext without_database;
    without_database.broker = std::make_shared<credentials::CredentialBroker>(*broker);
    SelectionRewriteInput input;
    input.selection_markdown = kSelection;
    input.instruction = kInstruction;
    const std::size_t asked = fake.requests().size();
    auto refused = rewrite_workbench_selection(input, without_database, layout->paths, layout->variant);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "选中改写无法使用当前套餐模型，请重启软件后重试。");
    EXPECT_EQ(fake.requests().size(), asked);
}

// Three ways to have no usable model: nothing chosen, a provider that works with an API key but
// has none stored by this test, and a plan without a verified login. Each has its own sentence,
// and none may send a request.
TEST_F(RewriteRoads, WithNeitherRoadOpenTheUserIsToldWhatToSetUp) {
    struct Case {
        settings::OptText provider, model;
        std::string error;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "还没有可用的模型。请到「设置 → AI」选择并验证一个模型后再试选中改写。"},
        {"deepseek", "deepseek-chat",
         "当前模型还不能用于选中改写。请到「设置 → AI」选择并完成验证后再试（API Key 或扫码登录均可）。"},
        {"some-plan", "m1", "当前套餐还没完成登录验证，请到「设置 → AI」扫码登录后再试选中改写。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider.value_or("none"));
        configure([&](settings::V5Settings& v5) {
            v5.migrated->ai.pi_provider_id = c.provider;
            v5.migrated->ai.pi_model_id = c.model;
        });
        const std::string m = mark();
        const CommandAnswer answer = rewrite(kSelection, kInstruction);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error()->text(), c.error);
        const auto mine = tagged(lines_after(m));
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_TRUE(mine[0].starts_with("[selection-rewrite] outcome=upstream_error selection_chars=12")) << mine[0];
    }
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace qm::run_contract
