/*
 * Checks the capability probe at three levels: the judgments on status and body text, the JSON
 * bodies it sends, and a whole probe run against a fake chat endpoint. A run gets its answers from
 * FakeChatCompletions, and the test then compares both the returned report and the requests the
 * fake recorded. A new fake is built for each run, so request counts start from zero and no
 * scripted answer leaks into the next case.
 */
#include "foundation/credentials/compat_probe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/chat_completions_fake.h"

namespace qm::credentials {
namespace {

using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;
using ::qm::testing::FakeProbe;

// The first entry carries a context length and the second does not. The later checks expect 32768
// for box-model and still expect box-small to be listed.
constexpr const char* kModels =
    R"({"object":"list","data":[{"id":"box-model","max_model_len":32768},{"id":"box-small"}]})";

// Covers the judgments that work on text alone, without an endpoint.
TEST(CompatProbe, UsageAndStreamJudgments) {
    struct Usage {
        std::string text;
        bool reports;
    };
    // One integer token count is enough, and its sign does not matter: -2 counts, while 1.5 and
    // the string "9" do not. The upper bound is that of a signed 64-bit integer, so
    // 9223372036854775807 is accepted and one more is refused. The usage object must sit in a
    // top-level object; the same object inside an array does not count.
    for (const Usage& c : std::vector<Usage>{
             {R"({"usage":{"prompt_tokens":3}})", true},
             {R"({"usage":{"completion_tokens":-2}})", true},
             {R"({"usage":{"prompt_tokens":1.5,"total_tokens":"9"}})", false},
             {R"({"usage":{"total_tokens":9223372036854775808}})", false},
             {R"({"usage":{"total_tokens":9223372036854775807}})", true},
             {R"({"usage":null})", false},
             {R"([{"usage":{"prompt_tokens":3}}])", false},
             {"not json", false},
         })
        EXPECT_EQ(body_reports_usage(c.text), c.reports) << c.text;

    // Usage arrives in an event of its own with an empty choices array, after the content and
    // before [DONE], so a judgment that stopped at the first event would miss it.
    const std::string usage_last =
        "data: {\"choices\":[{\"delta\":{\"content\":\"p\"}}]}\n\n"
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n\n"
        "data: [DONE]\n\n";
    const std::string no_usage = "data: {\"choices\":[{\"delta\":{\"content\":\"p\"}}]}\n\ndata: [DONE]\n";
    struct Stream {
        int status;
        std::string body;
        bool passed;
    };
    // Usage alone is not enough: the same stream that passes with 200 fails with 500. A plain JSON
    // object passes if it has usage, and the last row shows that a stream with only [DONE] and a
    // cut-off data line is simply a failure.
    for (const Stream& c : std::vector<Stream>{
             {200, usage_last, true},
             {200, no_usage, false},
             {200, R"({"id":"x","usage":{"prompt_tokens":3}})", true},  // `stream` ignored
             {500, usage_last, false},
             {200, "data:[DONE]\ndata:", false},
         })
        EXPECT_EQ(stream_usage_probe_passed(c.status, c.body), c.passed) << c.status << " " << c.body;

    // With status 200, a JSON object passes the tools judgment even if it holds an error, whereas
    // an HTML page does not. With 404, even a JSON object fails.
    EXPECT_TRUE(tools_probe_passed(200, R"({"error":{"message":"no tools"}})"));
    EXPECT_FALSE(tools_probe_passed(200, "<html>ok</html>"));
    EXPECT_FALSE(tools_probe_passed(404, "{}"));
}

// Each row scripts the fake endpoint and says which flags the probe reports.
TEST(CompatProbe, FlagsFollowTheScriptedAnswers) {
    FakeAnswer no_usage = FakeAnswer::say({"pong"});
    no_usage.usage = false;
    FakeAnswer ignored_stream = FakeAnswer::raw(200, R"({"id":"x","choices":[],"usage":{"prompt_tokens":3}})");
    // An empty optional leaves the fake's own answer to that probe in place, so each row overrides
    // at most one probe. list_read tells which set of model list expectations applies.
    struct Case {
        const char* name;
        std::optional<FakeAnswer> tools, strict, usage;
        int models_status;
        bool supports_tools, supports_strict, supports_usage, list_read;
    };
    // Each failing row turns off just one flag, which shows that the probes are judged
    // independently. The 401 row goes further: a refused model list leaves all three capability
    // flags true.
    const std::vector<Case> cases = {
        {"everything answered", std::nullopt, std::nullopt, std::nullopt, 200, true, true, true, true},
        {"tools answered with a page", FakeAnswer::raw(200, "<html>ok</html>"), std::nullopt, std::nullopt, 200, false,
         true, true, true},
        {"tools answered with an error object", FakeAnswer::raw(200, R"({"error":"no"})"), std::nullopt, std::nullopt,
         200, true, true, true, true},
        {"response_format refused", std::nullopt, FakeAnswer::error(400, "invalid_request"), std::nullopt, 200, true,
         false, true, true},
        {"a stream without usage", std::nullopt, std::nullopt, no_usage, 200, true, true, false, true},
        {"stream ignored, usage in the object", std::nullopt, std::nullopt, ignored_stream, 200, true, true, true,
         true},
        {"model list refused", std::nullopt, std::nullopt, std::nullopt, 401, true, true, true, false},
    };
    for (const Case& c : cases) {
        FakeChatCompletions fake;
        fake.set_models_body(kModels, c.models_status);
        if (c.tools) fake.set_probe_answer(FakeProbe::tools, *c.tools);
        if (c.strict) fake.set_probe_answer(FakeProbe::strict_schema, *c.strict);
        if (c.usage) fake.set_probe_answer(FakeProbe::stream_usage, *c.usage);
        // The blanks around the key are deliberate; the Authorization check below expects them to
        // be gone.
        const CompatCapabilityReport r = probe_openai_compat_capabilities(" sk-probe ", fake.base_url(), "box-model");
        EXPECT_EQ(r.supports_tools, c.supports_tools) << c.name;
        EXPECT_EQ(r.supports_strict_schema, c.supports_strict) << c.name;
        EXPECT_EQ(r.supports_stream_usage, c.supports_usage) << c.name;
        // Holds in every row, including those with a refused probe or a refused model list:
        // reached is about getting answers, not about liking them.
        EXPECT_TRUE(r.reached) << c.name;
        EXPECT_FALSE(r.capabilities_probed_at.empty()) << c.name;
        // The timestamp must carry the numeric UTC offset; a trailing "Z" would fail here.
        EXPECT_TRUE(r.capabilities_probed_at.ends_with("+00:00")) << r.capabilities_probed_at;
        if (c.list_read) {
            EXPECT_EQ(r.context_window, std::optional<std::uint64_t>(32768)) << c.name;
            EXPECT_EQ(r.served_model_id, std::optional<std::string>("box-model")) << c.name;
            EXPECT_TRUE(r.box_profile) << c.name;
            // An ASSERT, because the next line indexes the second element.
            ASSERT_EQ(r.models.size(), 2u) << c.name;
            EXPECT_EQ(r.models[1].id, "box-small");
        } else {
            // These four fields are expected to stay empty or false together when the list is
            // refused.
            EXPECT_FALSE(r.context_window) << c.name;
            EXPECT_FALSE(r.box_profile) << c.name;
            EXPECT_FALSE(r.served_model_id) << c.name;
            EXPECT_TRUE(r.models.empty()) << c.name;
        }

        // Three probes in order, each once, with the trimmed key; one list read.
        const auto probes = fake.probe_requests();
        // Stops the test before the indexing below if a probe is absent.
        ASSERT_EQ(probes.size(), 3u) << c.name;
        EXPECT_EQ(probes[0].first, FakeProbe::tools);
        EXPECT_EQ(probes[1].first, FakeProbe::strict_schema);
        EXPECT_EQ(probes[2].first, FakeProbe::stream_usage);
        for (const auto& [probe, request] : probes) {
            EXPECT_EQ(request.authorization, "Bearer sk-probe") << c.name;
            EXPECT_EQ(request.body["model"], "box-model");
            // 16 is the upper limit across the probes; the streaming one asks for 8.
            EXPECT_LE(request.body["max_tokens"].get<int>(), 16);
        }
        EXPECT_EQ(fake.model_list_requests().size(), 1u) << c.name;
        EXPECT_TRUE(fake.requests().empty()) << "probes are not the script's";
    }
}

// Pins the request bodies, then the rules for keys and endpoints that lead to no header or to no
// request at all.
TEST(CompatProbe, TheBodiesAndTheKeyRule) {
    const core::Json tools = compat_tools_probe_body("m");
    // The comparison is on dumped text, so key order counts too: model must come before messages,
    // which sorted keys would not give.
    EXPECT_EQ(tools.dump(),
              R"({"model":"m","messages":[{"role":"user","content":"ping"}],"max_tokens":16,"stream":false,)"
              R"("tool_choice":"auto","tools":[{"type":"function","function":{"name":"quillmark_capability_ping",)"
              R"("description":"capability probe","parameters":{"type":"object","properties":{},)"
              R"("additionalProperties":false}}}]})");
    EXPECT_EQ(compat_strict_schema_probe_body("m")["response_format"].dump(),
              R"({"type":"json_schema","json_schema":{"name":"quillmark_capability_probe","strict":true,)"
              R"("schema":{"type":"object","properties":{"ok":{"type":"boolean"}},"required":["ok"],)"
              R"("additionalProperties":false}}})");
    const core::Json usage = compat_stream_usage_probe_body("m");
    EXPECT_EQ(usage["max_tokens"], 8);
    EXPECT_EQ(usage["stream"], true);
    EXPECT_EQ(usage["stream_options"].dump(), R"({"include_usage":true})");

    // The local runtime's marker and an empty key send no Authorization.
    for (const std::string key : {std::string(kLocalRuntimeKeyMarker), std::string("  ")}) {
        FakeChatCompletions fake;
        fake.set_models_body(kModels);
        (void)probe_openai_compat_capabilities(key, fake.base_url() + "/chat/completions/", "box-model");
        // The endpoint was given with the path /chat/completions/ and a trailing slash. Three
        // recorded probes and one list read show that this form reaches the same routes as the
        // bare base URL.
        const auto probes = fake.probe_requests();
        ASSERT_EQ(probes.size(), 3u);
        for (const auto& p : probes) EXPECT_FALSE(p.second.has_authorization) << key;
        ASSERT_EQ(fake.model_list_requests().size(), 1u);
        EXPECT_FALSE(fake.model_list_requests()[0].has_authorization) << key;
    }

    // An endpoint of only spaces sends nothing and reports nothing.
    const CompatCapabilityReport none = probe_openai_compat_capabilities("sk", "   ", "m");
    EXPECT_FALSE(none.reached || none.supports_tools || none.supports_strict_schema || none.supports_stream_usage);
    EXPECT_FALSE(none.context_window || none.box_profile || none.served_model_id);
    EXPECT_TRUE(none.models.empty());
    // The single-request function refuses a blank endpoint as well, so its result is empty rather
    // than an answer with an error status.
    EXPECT_FALSE(post_compat_probe("sk", "  ", compat_tools_probe_body("m")));
}

}  // namespace
}  // namespace qm::credentials
