// The AI lecture deck end to end against the fake model on 127.0.0.1 (the
// direct road through the gateway), and the script rules on their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/launcher.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/path_grants.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "models/llm_gateway/gateway_test_support.h"
#include "desks/decks/deck_refine.h"
#include "desks/decks/lecture_script.h"
#include "documents/export_design/identity.h"
#include "foundation/settings/v5_settings.h"

namespace qm::decks {
namespace {

namespace fs = std::filesystem;
using commands::CommandAnswer;
using commands::CommandPayload;
using commands::CommandRequest;
using qm::testing::FakeAnswer;
using Json = nlohmann::ordered_json;

// Cut into source units, this text gives seven, numbered from 1: the top heading, 事实, the payment
// paragraph, 争点, the two-item list, 结论 and the closing advice. The unit numbers in the scripted
// answers and several expected strings depend on this count, so a block added or removed here
// shifts them.
constexpr std::string_view kDocument =
    "# 货款纠纷汇报\n\n## 事实\n\n买方尚未支付货款 1,200,000 元。\n\n## 争点\n\n- 付款期限\n- 违约金\n\n## 结论\n\n建议起诉。\n";

// Builds a model answer of four slides that together use units 1 to 7 once each. The second slide
// claims 300 万元 in its title and in one point, a figure the document does not contain, to exercise
// the dropping of invented figures. `trailer` lands between the last slide and the closing
// bracket, so "," yields a JSON text with a trailing comma. Doubled braces are literal braces to
// fmt.
std::string script(std::string_view title, std::string_view trailer = "") {
    return fmt::format(
        R"({{"title":"{}","slides":[{{"kind":"cover","title":"货款纠纷汇报","units":[1]}},)"
        R"({{"kind":"content","title":"买方欠款 300 万元","units":[2,3],"note":{{"purpose":"讲清事实",)"
        R"("points":["买方尚未支付货款","欠款 300 万元"],"seconds":"约90秒"}}}},)"
        R"({{"kind":"content","title":"争点","units":[4,5]}},{{"kind":"content","title":"结论","units":[6,7]}}{}]}})",
        title, trailer);
}

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
// so a missing page shows up as a failed search for its expected text.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the export command against the base fixture's fake server, with a directory and a command
// table of its own for each test. SetUp leaves no model chosen; a test picks its road by calling
// one of the take_ helpers before exporting, and a test that calls none takes the road without a
// model.
class DeckRefineRoads : public llm_gateway::testing::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        // Launcher options are shared by the whole process, so the earlier ones are kept here
        // before being replaced and are put back in TearDown.
        saved_ = agent_runtime::launcher_options();
        agent_runtime::LauncherOptions o;
        o.resource_dir = fs::path(QM_RUNTIME_EXE).parent_path().parent_path();
        // The runtime is a separate program and learns the fake's address through its environment.
        // Retries are set to zero so that one scripted answer matches one request, which the
        // runtime test counts.
        o.runtime_env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", fake.base_url()},
                         {"QUILLMARK_RUNTIME_RETRY_DELAY_MS", "10"},
                         {"QUILLMARK_RUNTIME_MAX_RETRIES", "0"}};
        agent_runtime::set_launcher_options(o);
        // The catalog cache is emptied after the options change, so nothing cached under the
        // earlier options carries over. TearDown keeps the same order: options first, then the
        // cache.
        agent_runtime::reset_pi_catalog_cache_for_tests();
        dir_ = fs::temp_directory_path() / ("qm-deck-refine-" + core::new_uuid_v4());
        fs::create_directories(dir_);
        // The empty deleter makes this a borrowed pointer: the database belongs to the base
        // fixture, and a normal shared_ptr would delete it a second time.
        state.manage(std::shared_ptr<db::V5Database>(&database(), [](auto*) {}));
        // Checked before the next line dereferences it. The command state then gets its own copy
        // of the broker in a shared_ptr.
        ASSERT_TRUE(broker);
        state.manage(std::make_shared<credentials::CredentialBroker>(*broker));
        register_deck_refine_command(table);
    }
    void TearDown() override {
        fs::remove_all(dir_);
        agent_runtime::set_launcher_options(saved_);
        agent_runtime::reset_pi_catalog_cache_for_tests();
        GatewayTest::TearDown();
    }

    // DeepSeek at its own address with a verified key: only our runtime
    // answers, pointed at the fake.
    void take_runtime() {
        // Settings are loaded, changed and written back whole, because the export reads them from
        // `paths` and not from this object. ensure_migrated has to come before `migrated` is
        // dereferenced. The helper returns void because the ASSERT macros require it.
        auto v5 = settings::load_v5_settings(paths, base::AppVariant::Stable);
        ASSERT_TRUE(v5) << v5.error().text();
        settings::ensure_migrated(*v5);
        v5->migrated->ai.pi_provider_id = "deepseek";
        v5->migrated->ai.pi_model_id = "deepseek-reasoner";
        // With no endpoint override the provider keeps its own address, which is what separates
        // this road from take_direct; the key is stored with its last flag false for the same
        // reason.
        v5->service_endpoints.reset();
        ASSERT_TRUE(settings::update_v5_settings(paths, base::AppVariant::Stable, *v5));
        store_model_key("deepseek", "sk-deck-runtime-5d", true, false);
    }

    // DeepSeek at the fake, with an activated key: the direct road.
    void take_direct() {
        auto v5 = settings::load_v5_settings(paths, base::AppVariant::Stable);
        ASSERT_TRUE(v5) << v5.error().text();
        settings::ensure_migrated(*v5);
        v5->migrated->ai.pi_provider_id = "deepseek";
        v5->migrated->ai.pi_model_id = "deepseek-chat";
        // emplace discards any endpoints already saved and starts from defaults, so only this
        // address is overridden. A test may call the helper again, or overwrite the address
        // afterwards.
        v5->service_endpoints.emplace().deepseek_base_url = fake.base_url();
        ASSERT_TRUE(settings::update_v5_settings(paths, base::AppVariant::Stable, *v5));
        store_model_key("deepseek", "sk-deck-41a", true, true);
    }

    // The user's own model server on this machine (not DeepSeek): the
    // direct road with the loopback budget.
    void take_loopback_box() {
        // No key is stored for this road. The model name is not a DeepSeek one and the address is
        // loopback, and that pair selects the 90000 character budget.
        auto v5 = settings::load_v5_settings(paths, base::AppVariant::Stable);
        ASSERT_TRUE(v5) << v5.error().text();
        settings::ensure_migrated(*v5);
        auto& ai = v5->migrated->ai;
        ai.cloud_llm_backend = "custom";
        ai.pi_provider_id = std::string(settings::kCustomProviderId);
        ai.pi_model_id = "box-model";
        ai.custom_llm_endpoint = fake.base_url();
        ai.custom_llm_model = "box-model";
        v5->service_endpoints.reset();
        ASSERT_TRUE(settings::update_v5_settings(paths, base::AppVariant::Stable, *v5));
    }

    // Goes through the command table as a caller of the command would, so argument names, the path
    // grant and the JSON answer are covered too. Exporting again under the same name reuses the
    // path, as the table-driven tests do.
    CommandAnswer export_deck(std::string_view markdown, std::string_view title, const std::string& name) {
        const std::string path = (dir_ / name).string();
        // The grant must come before the call: the command refuses a path that was not granted and
        // writes nothing there.
        commands::path_grants().grant_save(path);
        Json args{{"markdown", markdown}, {"title", title}, {"outputPath", path}};
        return commands::call_command(table, state,
                                      CommandRequest{"export_workbench_deck_ai_v5", CommandPayload::json(args), {}});
    }

    // The log is shared by the process and holds lines from earlier tests and cases. A unique line
    // marks where the current one begins, so take the mark just before the export.
    static std::string mark() {
        std::string m = "[test-mark] " + core::new_uuid_v4();
        base::append_diagnostic_log_line(m);
        return m;
    }
    // Collects the deck lines logged after the mark. The mark is matched at the end of a line and
    // each result is cut from its tag onward, so whatever the log puts in front does not matter.
    // If the mark is not found the result is empty.
    static std::vector<std::string> deck_lines_after(const std::string& m) {
        std::vector<std::string> out;
        bool seen = false;
        for (auto& line : base::recent_log_lines()) {
            if (!seen) {
                seen = line.ends_with(m);
                continue;
            }
            const auto at = line.find("[deck-refine]");
            if (at != std::string::npos) out.push_back(line.substr(at));
        }
        return out;
    }

    fs::path dir_;
    commands::ManagedState state;
    commands::CommandTable table;

private:
    agent_runtime::LauncherOptions saved_;
};

TEST_F(DeckRefineRoads, WithoutAModelTheMechanicalDeckIsWritten) {
    const std::string m = mark();
    const CommandAnswer answer = export_deck(kDocument, "汇报", "机械.html");
    ASSERT_TRUE(answer.ok()) << answer.error()->text();
    const Json& j = *answer.json();
    EXPECT_EQ(j["mode"], "mechanical");
    EXPECT_EQ(j["fallbackReason"], "没有可用的 AI 模型，已按机械切页导出");
    EXPECT_EQ(j["paraphrasePages"], 0);
    EXPECT_EQ(j["path"], (dir_ / "机械.html").string());
    const std::string page = read(dir_ / "机械.html");
    // The counter printed on the page must agree with the page count in the answer.
    EXPECT_NE(page.find(fmt::format("<div class=\"pg\">1 / {}</div>", j["pages"].get<int>())), std::string::npos);
    const auto lines = deck_lines_after(m);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[deck-refine] outcome=fallback reason=no_channel input_chars=")) << lines[0];
    EXPECT_TRUE(fake.requests().empty());
    // Only where the user chose to save.
    Json args{{"markdown", kDocument}, {"title", "汇报"}, {"outputPath", (dir_ / "别处.html").string()}};
    // Same command and arguments in the same directory, but without grant_save for this name. The
    // refusal is an error, not a mechanical deck.
    const CommandAnswer refused = commands::call_command(
        table, state, CommandRequest{"export_workbench_deck_ai_v5", CommandPayload::json(args), {}});
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(fs::exists(dir_ / "别处.html"));
}

// The mechanical deck draws a relation diagram on a slide of its own, and
// the page holds none of its JSON.
TEST_F(DeckRefineRoads, TheMechanicalDeckDrawsTheDiagram) {
    const std::string markdown =
        "# 汇报\n\n## 关系\n\n如下。\n\n```quillmark-visual\n{\"layout\": \"legal_relation\", \"nodes\": [{\"id\": \"a\", "
        "\"label\": \"出借人张伟\"}, {\"id\": \"b\", \"label\": \"借款人李强\"}], \"relations\": [{\"from\": \"a\", \"to\": "
        "\"b\", \"label\": \"民间借贷\"}]}\n```\n\n结论。\n";
    const CommandAnswer answer = export_deck(markdown, "汇报", "图.html");
    ASSERT_TRUE(answer.ok()) << answer.error()->text();
    EXPECT_EQ((*answer.json())["mode"], "mechanical");
    const std::string page = read(dir_ / "图.html");
    const size_t slide = page.find("data-kind=\"figure\"");
    ASSERT_NE(slide, std::string::npos);
    // The drawing has to begin before the figure slide closes. If there is no drawing, find
    // returns npos, the largest size_t, and the comparison fails.
    EXPECT_LT(page.find("<img class=\"drawing\" alt=\"图\" src=\"data:image/svg+xml;base64,", slide), page.find("</section>", slide));
    // The drawing is embedded as base64, so neither the layout name nor the relation's label can
    // show as plain text through it; finding either would mean the fenced JSON had leaked into the
    // page.
    EXPECT_EQ(page.find("legal_relation"), std::string::npos);
    EXPECT_EQ(page.find("民间借贷"), std::string::npos);
}

TEST_F(DeckRefineRoads, AnAcceptedScriptCopiesTheUnitsAndDropsInventedFigures) {
    take_direct();
    fake.script(FakeAnswer::say({script("货款纠纷汇报")}));
    const std::string m = mark();
    const CommandAnswer answer = export_deck(kDocument, "汇报", "讲演.html");
    ASSERT_TRUE(answer.ok()) << answer.error()->text();
    const Json& j = *answer.json();
    // Comparing the whole object also proves that `fallbackReason` is absent on success. The JSON
    // type is ordered, so the order of the keys counts as well.
    EXPECT_EQ(j, (Json{{"path", (dir_ / "讲演.html").string()}, {"mode", "ai"}, {"pages", 4}, {"paraphrasePages", 0}}));
    const std::string page = read(dir_ / "讲演.html");
    const auto at = page.find("id=\"deck-data\">");
    ASSERT_NE(at, std::string::npos);
    // 15 is the length of `id="deck-data">`. The slice runs from just after that marker to the
    // next closing script tag and holds the deck's JSON.
    const Json deck =
        Json::parse(page.substr(at + 15, page.find("</script>", at) - at - 15))["deck"];
    const Json& facts = deck["slides"][1];
    // The model's title named 300 万元, which the source lacks, so the slide takes its heading from
    // unit 2 instead. The body is units 2 and 3 copied word for word, and of the two note points
    // only the one without the invented figure remains.
    EXPECT_EQ(facts["title"], "事实");
    EXPECT_EQ(facts["body"], "事实\n买方尚未支付货款 1,200,000 元。");
    EXPECT_EQ(facts["note"]["points"], Json::array({"买方尚未支付货款"}));
    // The script gave the string "约90秒"; the number is taken out of it.
    EXPECT_EQ(facts["note"]["seconds"], 90);
    EXPECT_EQ(deck["slides"][2]["bullets"], Json::array({"付款期限", "违约金"}));

    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 1u);
    const Json& body = sent[0].body;
    EXPECT_EQ(body["messages"][0]["content"], std::string(kDeckScriptSystemPrompt));
    const std::string user = body["messages"][1]["content"];
    // Pins the layout of the prompt: document title, unit count, page advice, then the numbered
    // units. The model answers with these numbers, so the numbering here must match the one used
    // when units are copied into slides.
    EXPECT_TRUE(user.starts_with("【文书标题】\n汇报\n\n【原文单元清单】共 7 个单元（页数建议 6–10，且不超过 14）\n[1] "
                                 "标题(第 1 级)：货款纠纷汇报\n"))
        << user;
    EXPECT_NE(user.find("[5] 列表：\n- 付款期限\n- 违约金\n"), std::string::npos) << user;
    EXPECT_EQ(body["response_format"]["type"], "json_object");
    const auto lines = deck_lines_after(m);
    ASSERT_EQ(lines.size(), 1u);
    // This prefix is fixed text that tells outcomes apart; the fields after it vary and are left
    // unchecked.
    EXPECT_TRUE(lines[0].starts_with("[deck-refine] outcome=ok retry=false pages=4 paraphrase=0 finish_reason=stop "))
        << lines[0];
    // No document text in the log.
    EXPECT_EQ(lines[0].find("买方"), std::string::npos);
}

TEST_F(DeckRefineRoads, UnusableAnswersFallBackWithTheirReason) {
    take_direct();
    // The script itself is complete and valid. Only the finish reason says it was cut, which shows
    // that this reason alone is enough to reject an answer.
    FakeAnswer cut = FakeAnswer::say({script("货款纠纷汇报")});
    cut.finish_reason = "length";
    const struct {
        const char* name;
        std::vector<FakeAnswer> answers;
        std::string reason;
        std::vector<std::string> lines;
    } cases[] = {
        {"no JSON twice",
         {FakeAnswer::say({"先看单元。</think>"}), FakeAnswer::say({"```json\n```"})},
         "模型没有返回讲稿 JSON，已按机械切页导出",
         {"[deck-refine] outcome=parse_error retry=false ", "[deck-refine] outcome=retry reason=parse_failed ",
          "[deck-refine] outcome=parse_error retry=true ", "[deck-refine] outcome=fallback reason=parse_failed_retry "}},
        {"cut at the limit", {cut}, "模型输出被截断，已按机械切页导出",
         {"[deck-refine] outcome=fallback reason=truncated retry=false budget="}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake keeps its requests across cases, so each case counts from here. An unreadable
        // answer earns one retry, making two requests; a truncated one falls back at once after a
        // single request.
        const size_t before = fake.requests().size();
        for (const auto& a : c.answers) fake.script(a);
        const std::string m = mark();
        const CommandAnswer answer = export_deck(kDocument, "汇报", "退回.html");
        ASSERT_TRUE(answer.ok()) << answer.error()->text();
        EXPECT_EQ((*answer.json())["mode"], "mechanical");
        EXPECT_EQ((*answer.json())["fallbackReason"], c.reason);
        const auto sent = fake.requests();
        ASSERT_EQ(sent.size(), before + c.answers.size());
        // The retry repeats the request with the parser's message added, so the model is told what
        // was wrong. That message appears here without the mechanical-deck ending the user sees.
        if (c.answers.size() == 2) {
            const std::string retry = sent.back().body["messages"][1]["content"];
            EXPECT_NE(retry.find("【上次输出无法使用的原因】\n模型没有返回讲稿 JSON\n\n请只输出修正后的完整 JSON 对象"),
                      std::string::npos)
                << retry;
        }
        const auto lines = deck_lines_after(m);
        ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
    }
}

TEST_F(DeckRefineRoads, ARepairedDirectScriptIsAcceptedAndABlankTitleTakesTheDocuments) {
    take_direct();
    // The trailing comma makes `...},]}`, which is not valid JSON until repaired; on the direct
    // road the repaired script is accepted. The title of two spaces counts as blank, so the page
    // takes the title passed to the export, not the heading inside the document.
    fake.script(FakeAnswer::say({script("  ", ",")}));
    const CommandAnswer answer = export_deck(kDocument, "我的汇报", "修补.html");
    ASSERT_TRUE(answer.ok()) << answer.error()->text();
    EXPECT_EQ((*answer.json())["mode"], "ai");
    EXPECT_NE(read(dir_ / "修补.html").find("<title>我的汇报</title>"), std::string::npos);
}

TEST_F(DeckRefineRoads, ARepairedScriptFromTheRuntimeIsCutMechanically) {
    take_runtime();
    // The same trailing comma as in the direct test, but over the runtime a repaired script is
    // taken as a sign of possible truncation and rejected. The single request below shows that no
    // retry follows.
    fake.script(FakeAnswer::say({script("货款纠纷汇报", ",")}));
    const std::string m = mark();
    const CommandAnswer answer = export_deck(kDocument, "汇报", "运行时.html");
    ASSERT_TRUE(answer.ok()) << answer.error()->text();
    EXPECT_EQ((*answer.json())["mode"], "mechanical");
    EXPECT_EQ((*answer.json())["fallbackReason"], "讲稿 JSON 经过修补，内容可能被截断，已按机械切页导出");
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].body["stream"], true);
    const auto lines = deck_lines_after(m);
    // Only the last deck line is checked, so other deck lines may come before the fallback on this
    // road.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(
        "[deck-refine] outcome=fallback reason=repaired_json via_pi=true stage=TrailingCommas retry=false "))
        << lines.back();
}

// A stop while the model is still thinking ends the export with no file,
// before the model answers and whether the stop came first or later.
TEST_F(DeckRefineRoads, AStoppedExportWritesNothing) {
    take_direct();
    for (const bool stop_first : {true, false}) {
        SCOPED_TRACE(stop_first ? "stopped before" : "stopped while waiting");
        FakeAnswer slow = FakeAnswer::say({script("货款纠纷汇报")});
        // The answer is held back for longer than the 60 second wait below, so the export cannot
        // finish normally before the stop arrives.
        slow.delay_head = std::chrono::seconds(120);
        fake.script(slow);
        const size_t before = fake.requests().size();
        TaskModelContext context;
        context.database = &database();
        context.broker = std::make_shared<credentials::CredentialBroker>(*broker);
        context.cancel = core::CancelToken();
        if (stop_first) context.cancel.cancel();
        const fs::path out = dir_ / (stop_first ? "先停.html" : "后停.html");
        commands::path_grants().grant_save(out.string());
        // The export runs on its own thread so this one can cancel it. The lambda holds `context`
        // and `out` by reference; both are declared earlier than the future, whose destructor
        // waits for the task, so they outlive it.
        auto result = std::async(std::launch::async, [&] {
            return export_workbench_deck_ai(kDocument, "汇报", out.string(), context, paths, base::AppVariant::Stable);
        });
        if (!stop_first) {
            // Waits until the request has reached the fake, so the cancel hits a call in flight
            // and does not turn into the stopped-before case.
            ASSERT_TRUE(fake.wait_for_requests(before + 1, std::chrono::seconds(60)));
            context.cancel.cancel();
        }
        const auto answer = result.get();
        ASSERT_FALSE(answer.has_value());
        // A cancel is returned as an error and does not end in the mechanical deck, since the user
        // no longer wants a file.
        EXPECT_EQ(answer.error(), "讲稿提炼已取消");
        EXPECT_FALSE(fs::exists(out));
    }
}

// The network hint follows a service that could not be reached, not a
// refusal it sent; with no road open the notice is the deck's own, once.
TEST_F(DeckRefineRoads, AnUnreachableServiceAddsTheNetworkHintARefusalDoesNot) {
    // Begins with a full stop because the hint is joined to the end of an error sentence, and
    // finishes with the fallback notice, which comes after the hint.
    constexpr std::string_view kHintEnd =
        "。若是局域网盒子，请检查本机防火墙是否放行这个地址和端口，或改用 Tailscale 地址，已按机械切页导出";
    const struct {
        const char* name;
        std::string endpoint;  // empty: the fake
        std::optional<FakeAnswer> answer;
        std::string_view starts;
        bool hint;
    } cases[] = {
        // First, while no model is set up.
        {"no road", "none", std::nullopt, "没有可用的 AI 模型，已按机械切页导出", false},
        {"refused key", "", FakeAnswer::error(401, "invalid_api_key"), "Auth: ", false},
        {"closed port", "http://127.0.0.1:9/v1", std::nullopt, "Network: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "none" is a marker, not an address: it leaves the settings untouched. An empty endpoint
        // keeps the fake's address from take_direct, and anything else replaces it. Settings
        // persist from one case to the next, so the case without a road must stay first.
        const bool no_road = c.endpoint == "none";
        if (!no_road) take_direct();
        if (!c.endpoint.empty() && !no_road) {
            auto v5 = settings::load_v5_settings(paths, base::AppVariant::Stable);
            ASSERT_TRUE(v5) << v5.error().text();
            v5->service_endpoints.emplace().deepseek_base_url = c.endpoint;
            ASSERT_TRUE(settings::update_v5_settings(paths, base::AppVariant::Stable, *v5));
        }
        if (c.answer) fake.script(*c.answer);
        TaskModelContext context;
        context.database = &database();
        context.broker = std::make_shared<credentials::CredentialBroker>(*broker);
        // Replaces the wait between retries with nothing, so the closed port case does not slow
        // the test.
        context.retry_sleep = [](std::chrono::milliseconds) {};
        const DeckRefineInput input{std::string(kDocument), "汇报", "单元清单", false};
        // Called directly and not through the command, to see the outcome's kind and full reason
        // before any page is written.
        const auto outcome = refine_deck_with_model(input, export_design::new_export_context("汇报"), context, paths,
                                                    base::AppVariant::Stable);
        EXPECT_EQ(outcome.kind, DeckRefineOutcome::Kind::mechanical);
        EXPECT_TRUE(outcome.reason.starts_with(c.starts)) << outcome.reason;
        // Comparing with the flag checks both directions: the hint must be there for the closed
        // port and must be missing for the 401 and for no road.
        EXPECT_EQ(outcome.reason.ends_with(kHintEnd), c.hint) << outcome.reason;
        EXPECT_TRUE(outcome.reason.ends_with("，已按机械切页导出")) << outcome.reason;
        // An exact match here proves the mechanical notice is not added a second time to a reason
        // that already carries it.
        if (no_road) EXPECT_EQ(outcome.reason, c.starts);
    }
}

TEST_F(DeckRefineRoads, AnOverlongDocumentNeverReachesTheModel) {
    const struct {
        const char* name;
        bool own_server;
        size_t budget;
    } roads[] = {{"DeepSeek", false, 650000}, {"own server on this machine", true, 90000}};
    for (const auto& r : roads) {
        SCOPED_TRACE(r.name);
        if (r.own_server) take_loopback_box();
        else take_direct();
        // The heading and its blank line are 6 characters, so the text is one over the budget: for
        // 90000 that is 6 + 89995 = 90001.
        const std::string text = "# 长文\n\n" + std::string(r.budget + 1 - 6, 'a');
        // The budget counts Unicode characters, not bytes. The two Chinese characters take three
        // bytes each, so the byte length is larger than this count.
        ASSERT_EQ(core::count_scalars(text), r.budget + 1);
        const std::string m = mark();
        const CommandAnswer answer = export_deck(text, "长文", "长.html");
        ASSERT_TRUE(answer.ok()) << answer.error()->text();
        EXPECT_EQ((*answer.json())["mode"], "mechanical");
        EXPECT_EQ((*answer.json())["fallbackReason"], "文稿太长，已按机械切页导出");
        EXPECT_TRUE(fs::exists(dir_ / "长.html"));
        // The length is checked before any request goes out, on both roads.
        EXPECT_TRUE(fake.requests().empty());
        const auto lines = deck_lines_after(m);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], fmt::format("[deck-refine] outcome=fallback reason=input_too_long input_chars={} budget={}",
                                        r.budget + 1, r.budget));
    }
}

// The DeepSeek model name outranks the address: with the endpoint still on loopback, the budget
// rises from 90000 to 650000 once the model is DeepSeek-V3. Another model at a remote address gets
// 220000.
TEST(DeckRefineRules, BudgetsNoticesAndHints) {
    llm_gateway::LlmProviderProfile p;
    p.endpoint = "http://127.0.0.1:9/v1";
    EXPECT_EQ(deck_input_budget(p), 90000u);
    p.model = "DeepSeek-V3";
    EXPECT_EQ(deck_input_budget(p), 650000u);
    p.model = "glm-4";
    p.endpoint = "https://open.example.com/v1";
    EXPECT_EQ(deck_input_budget(p), 220000u);
    EXPECT_EQ(mechanical_fallback_notice("讲稿提炼失败"), "讲稿提炼失败，已按机械切页导出");
    EXPECT_EQ(deck_error_message({RuntimeChatFailure::Kind::network_failed, std::nullopt}),
              "连不上模型服务，请检查网络后重试。若是局域网盒子，请检查本机防火墙是否放行这个地址和端口，或改用 Tailscale 地址");
    // Text that already speaks of local network permission gets no second hint, and blank text
    // becomes the hint alone, without a joining full stop.
    EXPECT_EQ(append_lan_hint("已提示本地网络权限", true), "已提示本地网络权限");
    EXPECT_EQ(append_lan_hint(" ", true), "若是局域网盒子，请检查本机防火墙是否放行这个地址和端口，或改用 Tailscale 地址");
    EXPECT_EQ(deck_error_message({RuntimeChatFailure::Kind::provider_rejected, 403}),
              "当前套餐鉴权失败，请到「设置 → AI」重新登录后再试");
    // An unset fallback reason is left out of the JSON and not written as null.
    EXPECT_EQ(deck_export_result_json({"/a.html", "ai", std::nullopt, 3, 0}).dump(),
              R"({"path":"/a.html","mode":"ai","pages":3,"paraphrasePages":0})");
}

// `seconds` is pasted in as raw JSON, so callers pass number text such as "60". Each slide uses
// unit 3, the payment paragraph, so the same unit may appear on several slides, and the deck title
// is left empty.
std::string slides_json(int count, const std::string& seconds) {
    std::string s = R"({"title":"","slides":[)";
    for (int i = 0; i < count; ++i)
        s += std::string(i ? "," : "") + R"({"kind":"content","units":[3],"note":{"seconds":)" + seconds + "}}";
    return s + "]}";
}

TEST(DeckRefineRules, ScriptRules) {
    const export_design::IdentityContext context;
    // Each row breaks one rule while keeping clear of the others. For example, 11 slides of 330
    // seconds stay within the 14 page limit but add up to 3630, over the 3600 limit. A slide of
    // unknown kind such as `chart` is dropped, not reported, so the error is the page count of 0.
    const struct {
        std::string output;
        std::string error;
    } failures[] = {
        {slides_json(15, "60"), "讲稿页数超过 14 页，实际 15 页"},
        {slides_json(11, "330"), "讲稿总计划时长 3630 秒过长（须小于 3600 秒）"},
        {slides_json(2, "60"), "可用页数不足 3 页（实际 2 页）"},
        {R"({"slides":[{"kind":"chart","units":[3]}]})", "可用页数不足 3 页（实际 0 页）"},
        {"```json\n  \n```", "模型没有返回讲稿 JSON"},
        {"好的，我来安排。", "讲稿 JSON 无法解析：工具参数不是合法 JSON，且无法保守修复"},
        {R"({"title":"a","title":"b","slides":[]})",
         "讲稿 JSON 结构无法识别：duplicate key `title` at line 1 column 20"},
        {R"({"slides":[{"kind":"content","units":3}]})", "讲稿 JSON 结构无法识别：slides[0]：字段 `units` 应为数组"},
        // A record of the wrong kind names the shape it should have.
        {"42", "讲稿 JSON 结构无法识别：应为 struct LooseDeck（对象或数组）"},
        {R"({"slides":[7]})", "讲稿 JSON 结构无法识别：slides[0]：应为 struct LooseSlide（对象或数组）"},
        {R"({"slides":[{"kind":"content","note":"快"}]})",
         "讲稿 JSON 结构无法识别：slides[0]：应为 struct LooseNote（对象或数组）"},
    };
    for (const auto& f : failures) {
        auto parsed = parse_lecture_script(f.output, kDocument, context);
        ASSERT_FALSE(parsed) << f.output;
        EXPECT_EQ(parsed.error(), f.error);
    }
    // Thinking, then a fenced object.
    auto fenced = parse_lecture_script("想一想</think>\n```json\n" + slides_json(3, "1000") + "\n```\n多余", kDocument, context);
    ASSERT_TRUE(fenced) << fenced.error();
    EXPECT_EQ(fenced->deck.slides[0].note.seconds, 600u);
    // The script's title is empty and the context carries none, so the deck takes the document's
    // top heading.
    EXPECT_EQ(fenced->deck.title, "货款纠纷汇报");
    EXPECT_EQ(fenced->deck.slides[0].body, "买方尚未支付货款 1,200,000 元。");

    // Strings give up the digits inside them, full-width ones included, and fractions are rounded,
    // so 4.6 becomes 5. A negative fraction ends at 0 while a negative integer gives no value.
    // 4294967296 is one past the largest 32-bit unsigned number and gives none either.
    const struct {
        Json value;
        std::optional<uint32_t> n;
    } numbers[] = {{"约90秒", 90u}, {2, 2u}, {1000, 1000u}, {-3.5, 0u}, {-3, std::nullopt}, {"第３段", 3u},
                   {4.6, 5u},     {"x", std::nullopt}, {4294967296LL, std::nullopt}};
    for (const auto& c : numbers) EXPECT_EQ(flexible_u32_value(c.value), c.n) << c.value.dump();

    // The vector counts from 0 while the prompt counts from 1, so index 4 is unit 5, the list. Its
    // text holds the items without their dashes, one to a line.
    const auto units = build_source_units(kDocument);
    ASSERT_EQ(units.units.size(), 7u);
    EXPECT_EQ(units.units[4].text, "付款期限\n违约金");
    // Braces inside a JSON string must not count towards nesting: the value `}{` would otherwise
    // end the object early. Text on both sides of the object is dropped.
    EXPECT_EQ(extract_json_object(R"(前 {"a":"}{","b":{"c":1}} 后)"), R"({"a":"}{","b":{"c":1}})");
}

}  // namespace
}  // namespace qm::decks
