/*
 * Exercises the model-list code from the raw answer body to the saved settings. The parser tests
 * hand JSON text straight to parse_model_list and compare the entries, with no server or settings
 * involved. The refresh tests save settings to disk, run the whole refresh against a fake HTTP
 * server where each path gives one kind of answer, then read the report per channel and, in one
 * case, the stored list. The write-back tests start from ready-made lists: one merges in memory,
 * and the other kills a child process that saves in a loop and then reads the settings again.
 */
#include "foundation/credentials/model_catalog_refresh.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "foundation/core/fs.h"
#include "foundation/core/json.h"
#include "foundation/credentials/credential_service_test_support.h"

namespace qm::credentials {
namespace {

using testing::CredentialServiceTest;
using testing::FakeServer;

// Keeps the order and any repeats, so one comparison checks which models were kept, in what order,
// and that none came twice.
std::vector<std::string> ids(const std::vector<settings::AgentModelEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
}

TEST(ModelListParser, KeepsChatModelsOnceEach) {
    struct Case {
        std::string body;
        std::vector<std::string> kept;
    };
    // In the first row the second "a" goes as a repeat and " " as blank. In the fourth, "
    // EMBEDDING " is recognised despite its capitals and spaces, "voice-tts" goes by its id alone,
    // and "w" by the modalities nested under "architecture"; "Text" counts as text, so "chat"
    // stays. In the fifth, a numeric id is passed over, and "models" is not read because "data" is
    // there.
    const Case cases[] = {
        {R"({"data":[{"id":"a"},{"id":"a"},{"id":" "}]})", {"a"}},
        {R"({"models":["m1","text-embedding-x"]})", {"m1", "text-embedding-x"}},  // strings are not filtered
        {R"({"data":[{"id":"text-embedding-x"}]})", {}},
        {R"({"data":[{"id":"e1","type":" EMBEDDING "},{"id":"a1","output_modalities":["audio"]},{"id":"tts-1"},)"
         R"({"id":"voice-tts"},{"id":"chat","output_modalities":["Text"]},{"id":"w","architecture":{"output_modalities":["image"]}}]})",
         {"chat"}},
        {R"({"data":[{"name":"no id"},{"id":7},{"id":"ok"}],"models":[{"id":"ignored"}]})", {"ok"}},
        {"[]", {}},
        {"{}", {}},
        {"not json", {}},
    };
    // The body is streamed into the failure message because the rows share this one line, which
    // alone would not tell which of them failed.
    for (const auto& c : cases) EXPECT_EQ(ids(parse_model_list(c.body, "http://h/v1")), c.kept) << c.body;
    // These bodies all parse to no entries, so the entry count cannot tell an empty list from
    // something that is no list. The classifier looks at the shape: a bare top-level array is not
    // accepted, an object with an empty "data" or "models" array is.
    EXPECT_FALSE(classify_empty_model_list("[]"));
    EXPECT_FALSE(classify_empty_model_list("{}"));
    EXPECT_TRUE(classify_empty_model_list(R"({"data":[]})"));
    EXPECT_TRUE(classify_empty_model_list(R"({"models":[]})"));
}

TEST(ModelListParser, StopsAfterTwoHundredEntries) {
    // The ids run from m0 to m249, all distinct, so only the cap can shorten the list. Ending on
    // m199 shows that the first 200 are kept and the rest cut off.
    core::Json body = {{"data", core::Json::array()}};
    for (int i = 0; i < 250; ++i) body["data"].push_back({{"id", "m" + std::to_string(i)}});
    auto entries = parse_model_list(body.dump(), "http://h/v1");
    ASSERT_EQ(entries.size(), 200u);
    EXPECT_EQ(entries.back().id, "m199");
}

TEST(ModelListParser, MetadataFillsTheEntry) {
    const std::string body = R"({"data":[
        {"id":"small","context_length":512},
        {"id":"huge","context_length":2000000,"supports_reasoning":true,"name":" Huge "},
        {"id":"vision","input_modalities":["Text","IMAGE"],"max_tokens":4096,"supports_tool_call":true},
        {"id":"onlyimage","input_modalities":["image"]},
        {"id":"mixed","input_modalities":[1,"text"]},
        {"id":"plain","loaded":false}
    ]})";
    // The endpoint is given with a trailing slash, and probed_endpoint is expected without it
    // further down.
    auto entries = parse_model_list(body, "http://h/v1/");
    // The checks below index by position, as entries keep the order of the body. ASSERT rather
    // than EXPECT ends the test here if one is absent, before an index runs past the end.
    ASSERT_EQ(entries.size(), 6u);
    const auto& small = entries[0];
    EXPECT_EQ(small.context_window, std::nullopt);  // below 1,024
    EXPECT_FALSE(small.derived);
    const auto& huge = entries[1];
    // A context length of 2,000,000 is capped at 1,000,000 for use, while raw_context_window keeps
    // the number the endpoint gave.
    EXPECT_TRUE(huge.derived);
    EXPECT_EQ(huge.context_window, 1'000'000u);
    EXPECT_EQ(huge.raw_context_window, 2'000'000u);
    EXPECT_EQ(huge.reasoning, true);
    // The body says only that reasoning is supported and names no levels. The four levels are
    // therefore filled in by the parser, and thinking_levels_declared stays false to mark that.
    EXPECT_EQ(huge.thinking_levels, (std::vector<std::string>{"off", "low", "medium", "high"}));
    EXPECT_FALSE(huge.thinking_levels_declared);
    EXPECT_EQ(huge.name, "Huge");
    // A derived description is stored as JSON text, together with the endpoint and model id it was
    // made for.
    ASSERT_TRUE(huge.box_profile.has_value());
    const core::Json probe = core::Json::parse(*huge.box_profile);
    EXPECT_EQ(probe["probed_endpoint"], "http://h/v1");
    EXPECT_EQ(probe["probed_model_id"], "huge");
    EXPECT_EQ(probe["profile"]["engine"], "openai-compatible-metadata");
    const auto& vision = entries[2];
    // Modalities come out in lower case and in the order given.
    EXPECT_EQ(vision.input_modalities, (std::vector<std::string>{"text", "image"}));
    EXPECT_EQ(vision.max_output_tokens, 4096u);
    EXPECT_EQ(vision.supports_tools, true);
    // A modality list is taken whole or not at all: one without "text" is dropped, and so is one
    // with a non-string element, even though "text" stands beside it.
    EXPECT_TRUE(entries[3].input_modalities.empty());
    EXPECT_TRUE(entries[4].input_modalities.empty());
    EXPECT_EQ(entries[5].loaded, false);
    // A property the body leaves out stays nullopt, which is different from a stated false such as
    // "loaded" above.
    EXPECT_EQ(entries[5].reasoning, std::nullopt);
}

// A box_profile inside the element supplies the entry's metadata directly, so the result is not
// marked as derived, unlike "huge" in the test above.
TEST(ModelListParser, BoxProfileOfTheSameIdWins) {
    const std::string body = R"({"data":[{"id":"box-model","box_profile":{"schema_version":1,"display_name":"盒子",
        "context_window":65536,"recommended_client_window":32768,"thinking":{"levels":{"low":{},"high":{}}},
        "tool_calling":{"supported":true,"verified":false},"sampling":{"temperature":0.6}}}]})";
    auto entries = parse_model_list(body, "http://box.local/v1");
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.display_name, std::optional<std::string>("盒子"));
    // The recommended client window of 32,768 becomes the working window, and the full 65,536 is
    // kept as the raw one.
    EXPECT_EQ(e.context_window, 32768u);
    EXPECT_EQ(e.raw_context_window, 65536u);
    // The levels are the keys of "thinking.levels" in document order; sorted keys would put "high"
    // first. They are stated by the endpoint, so they count as declared.
    EXPECT_EQ(e.thinking_levels, (std::vector<std::string>{"low", "high"}));
    EXPECT_TRUE(e.thinking_levels_declared);
    EXPECT_EQ(e.supports_tools, true);
    // Supported but not verified: the two flags are separate optionals, and this false was stated,
    // not assumed.
    EXPECT_EQ(e.tools_verified, false);
    ASSERT_TRUE(e.temperature.has_value());
    EXPECT_FLOAT_EQ(*e.temperature, 0.6f);
    EXPECT_FALSE(e.derived);
}

TEST(ModelListEndpoints, AbsentAndEmptyEndpointsAreTheSame) {
    // The trailing slash and the "/chat/completions" suffix both fall away in the normal form, so
    // each side becomes the same base address. A different version segment, as in the last line,
    // still makes a different endpoint.
    EXPECT_TRUE(same_openai_compat_endpoint(std::string("https://a/v1/"), std::string("https://a/v1/chat/completions")));
    EXPECT_TRUE(same_openai_compat_endpoint(std::nullopt, std::string("")));
    EXPECT_FALSE(same_openai_compat_endpoint(std::string("https://a/v1"), std::string("https://a/v2")));
}

TEST(ModelListTexts, VerificationAndRefreshWordings) {
    ModelListError http = ModelListError::of(ModelListError::Kind::Http);
    http.status = 405;
    // A blank excerpt adds nothing to the text, and 405 has a wording of its own that points to
    // adding models by hand.
    http.body_excerpt = "  ";
    EXPECT_EQ(model_list_failure_text(http), "服务商返回 HTTP 405：这个地址下没有型号清单接口，可在「使用的模型」里手动添加型号。");
    http.status = 500;
    http.body_excerpt = " oops ";
    EXPECT_EQ(model_list_failure_text(http), "服务商返回 HTTP 500，请检查接口地址是否写对（一般以 /v1 结尾）。回包开头：oops");
    EXPECT_EQ(model_list_failure_class(http), "http_500");
    // The refresh text shows the excerpt as it came, hence the two spaces after the dot, whereas
    // the verification text above trims it to "oops".
    EXPECT_EQ(model_list_refresh_text(http), "HTTP 500 ·  oops ");
    ModelListError net = ModelListError::of(ModelListError::Kind::Network);
    net.network_kind = "timeout";
    net.detail = "网络错误: boom";
    // The 12 seconds in this sentence match the default timeout of 12,000 ms in
    // ModelListRequestOptions; the error itself carries no duration.
    EXPECT_EQ(model_list_failure_text(net), "连接超时，服务商 12 秒内没有回应（网络错误: boom）。");
    // An unknown network kind gets the general sentence but still shows up in the failure class.
    // With local_network set, the hint follows the sentence.
    net.network_kind = "weird";
    net.local_network = true;
    EXPECT_TRUE(model_list_failure_text(net).starts_with("网络请求失败（网络错误: boom）。若地址是局域网 IP"));
    EXPECT_EQ(model_list_failure_class(net), "network_weird");
}

// Gives each test a running fake server with three fixed answers: a list of two models, a bare
// 401, and a 500.
class ModelCatalogRefreshTest : public CredentialServiceTest {
protected:
    void SetUp() override {
        CredentialServiceTest::SetUp();
        // The handler notes the Authorization header, so a test can see which key was sent once
        // the refresh has returned.
        fake.server().Get("/ok/v1/models", [this](const httplib::Request& req, httplib::Response& res) {
            last_auth = req.get_header_value("Authorization");
            res.set_content(R"({"data":[{"id":"m-1"},{"id":"m-2"}]})", "application/json");
        });
        fake.server().Get("/locked/v1/models", [](const httplib::Request&, httplib::Response& res) {
            res.status = 401;
        });
        fake.server().Get("/odd/v1/models", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            // The body carries the very words of the key advice, so a check that searched the text
            // instead of the status would be misled.
            res.set_content("401/403", "text/plain");
        });
        fake.start();
    }
    FakeServer fake;
    std::string last_auth;
};

TEST_F(ModelCatalogRefreshTest, RefreshesEligibleProfilesAndStoresTheirLists) {
    auto s = settings::read_settings_file();
    ASSERT_TRUE(s.has_value());
    s->cloud_llm_backend = "custom";
    s->custom_llm_endpoint = fake.url() + "/ok/v1";
    settings::CustomLlmProfile locked;
    locked.id = "p2";
    locked.name = "锁住的";
    locked.endpoint = fake.url() + "/locked/v1";
    // The verification time alone makes p2 eligible, as it has no models yet. p3 has neither a
    // time nor a list and is left out, although its endpoint would answer.
    locked.verified_at = "2026-01-01T00:00:00+00:00";
    settings::CustomLlmProfile skipped;
    skipped.id = "p3";
    skipped.name = "没验证过";
    skipped.endpoint = fake.url() + "/ok/v1";
    s->custom_llm_saved = {locked, skipped};
    ASSERT_TRUE(settings::save_settings_file(*s).has_value());

    // Only the default profile gets a key. A refused lease does not stop the request: p2 is still
    // asked, and its 401 is what the report shows.
    CustomModelSecretLease lease = [](std::string_view id) -> std::expected<std::string, std::string> {
        if (id == "default") return std::string("sk-default");
        return std::unexpected(std::string("credential_missing"));
    };
    auto result = refresh_agent_model_directory(lease);
    ASSERT_TRUE(result.has_value()) << result.error();
    const core::Json& channels = (*result)["channels"];
    ASSERT_EQ(channels.size(), 2u);  // the unverified, listless profile is skipped
    EXPECT_EQ(channels[0]["profile_id"], "default");
    EXPECT_EQ(channels[0]["ok"], true);
    EXPECT_EQ(channels[0]["message"], "已更新，共 2 个模型");
    EXPECT_EQ(last_auth, "Bearer sk-default");
    EXPECT_EQ(channels[1]["profile_id"], "p2");
    EXPECT_EQ(channels[1]["ok"], false);
    EXPECT_EQ(channels[1]["model_count"], 0);
    // Two texts joined: the one for an unauthorized answer, then the advice for a profile without
    // a usable key.
    EXPECT_EQ(channels[1]["message"],
              "接口要求 API Key（401/403）。填好 Key 后会自动列出型号。这条还没有已验证的密钥，请先到「设置 → AI」给它填密钥并验证一次。");
    EXPECT_TRUE(logged("[agent-models] refresh_lease_unavailable error_type="));

    // Read from disk again, because the refresh saves its own copy of the settings and `s` still
    // holds the state from before.
    auto after = settings::read_settings_file();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(ids(after->custom_llm_models), (std::vector<std::string>{"m-1", "m-2"}));
}

// The advice to add a key follows the service's refusal of the call, not
// a body that happens to say 401/403.
TEST_F(ModelCatalogRefreshTest, TheKeyAdviceFollowsARefusalNotItsWords) {
    auto s = settings::read_settings_file();
    ASSERT_TRUE(s.has_value());
    s->cloud_llm_backend = "custom";
    s->custom_llm_endpoint = fake.url() + "/odd/v1";
    settings::CustomLlmProfile locked;
    locked.id = "p2";
    locked.name = "锁住的";
    locked.endpoint = fake.url() + "/locked/v1";
    locked.verified_at = "2026-01-01T00:00:00+00:00";
    s->custom_llm_saved = {locked};
    ASSERT_TRUE(settings::save_settings_file(*s).has_value());
    // No profile gets a key here, so the two channels differ only in the server's answer: the 500
    // is reported plainly, and only the 401 brings the advice.
    CustomModelSecretLease lease = [](std::string_view) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("credential_missing"));
    };
    auto result = refresh_agent_model_directory(lease);
    ASSERT_TRUE(result.has_value()) << result.error();
    const core::Json& channels = (*result)["channels"];
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0]["profile_id"], "default");
    EXPECT_EQ(channels[0]["message"], "HTTP 500 · 401/403");
    EXPECT_EQ(channels[1]["profile_id"], "p2");
    EXPECT_EQ(channels[1]["message"],
              "接口要求 API Key（401/403）。填好 Key 后会自动列出型号。这条还没有已验证的密钥，请先到「设置 → AI」给它填密钥并验证一次。");
}

// The counterpart of ids: each entry has an id and defaults otherwise. Inside, the parameter hides
// the function of the same name.
std::vector<settings::AgentModelEntry> entries(std::initializer_list<const char*> ids) {
    std::vector<settings::AgentModelEntry> out;
    for (const char* id : ids) {
        settings::AgentModelEntry e;
        e.id = id;
        out.push_back(std::move(e));
    }
    return out;
}

TEST(ModelDirectoryWriteBack, ListsLandOnlyWhereTheEndpointStillIs) {
    settings::Settings s;
    s.custom_llm_endpoint = "https://relay.example.com";
    s.custom_llm_models = entries({"old"});
    settings::CustomLlmProfile p2;
    p2.id = "p2";
    p2.endpoint = "https://box.example.com/v1";
    p2.models = entries({"old-2"});
    // The copy shares both id and endpoint with p2, so only its later place in the list can keep
    // it from being updated.
    settings::CustomLlmProfile dup = p2;
    dup.endpoint = "https://box.example.com/v1";
    dup.models = entries({"dup"});
    s.custom_llm_saved = {p2, dup};
    s.agent_model_hidden = {"hidden-1"};

    // The first item matches once both addresses are normalised, the second names a host the
    // profile no longer uses, and the third an id that no profile has.
    merge_refreshed_models(s, {
        {"default", "https://relay.example.com/v1/chat/completions", false, entries({"new"})},
        {"p2", "https://other.example.com/v1", false, entries({"moved"})},
        {"p9", "https://relay.example.com", false, entries({"nobody"})},
    });
    EXPECT_EQ(ids(s.custom_llm_models), (std::vector<std::string>{"new"})) << "same endpoint, written differently";
    EXPECT_EQ(ids(s.custom_llm_saved[0].models), (std::vector<std::string>{"old-2"})) << "another host";
    EXPECT_TRUE(s.agent_model_hidden.empty());

    // The default profile gets a failed answer and then a successful but empty one; "new" has to
    // survive both.
    merge_refreshed_models(s, {{"p2", "https://box.example.com/v1/", false, entries({"fresh"})},
                               {"default", "https://relay.example.com", true, {}},
                               {"default", "https://relay.example.com", false, {}}});
    EXPECT_EQ(ids(s.custom_llm_saved[0].models), (std::vector<std::string>{"fresh"}));
    EXPECT_EQ(ids(s.custom_llm_saved[1].models), (std::vector<std::string>{"dup"})) << "only the first of an id";
    EXPECT_EQ(ids(s.custom_llm_models), (std::vector<std::string>{"new"})) << "failed or empty answers erase nothing";
}

TEST_F(CredentialServiceTest, AKilledWriteBackLeavesAWholeSettingsFile) {
    auto s = settings::read_settings_file();
    ASSERT_TRUE(s.has_value());
    s->custom_llm_endpoint = "https://relay.example.com/v1";
    ASSERT_TRUE(settings::save_settings_file(*s).has_value());
    const auto path = settings::settings_file_path();
    ASSERT_TRUE(path.has_value());
    std::vector<settings::AgentModelEntry> many;
    // Thousands of entries make each save long enough for a kill to have a chance of landing
    // inside one.
    for (int i = 0; i < 3000; ++i) {
        settings::AgentModelEntry e;
        e.id = "model-" + std::to_string(i);
        many.push_back(std::move(e));
    }
    for (int round = 0; round < 3; ++round) {
        const auto before = core::read_file(*path);
        ASSERT_TRUE(before.has_value());
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child has no exit of its own and ends only by the signal below. Changing the
            // first id on each pass makes every save differ from the last, which the parent relies
            // on to notice that writing has begun.
            for (int i = 0;; ++i) {
                many[0].id = "round-" + std::to_string(round) + "-" + std::to_string(i);
                (void)apply_model_directory_refresh({{"default", "https://relay.example.com/v1", false, many}});
            }
        }
        // Killed as soon as the first new file is in place, mid-way through a later one.
        for (;;) {
            auto now = core::read_file(*path);
            // A failed read is passed over and tried again; only a successful read with new
            // content ends the wait.
            if (now && *now != *before) break;
            std::this_thread::yield();
        }
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        // Waiting for the child makes sure it is gone before the file is read, so the check sees
        // what the kill left behind.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        auto after = settings::read_settings_file();
        ASSERT_TRUE(after.has_value()) << after.error();
        // The full count proves that the file is not merely readable but holds a complete list.
        ASSERT_EQ(after->custom_llm_models.size(), many.size());
    }
}

}  // namespace
}  // namespace qm::credentials
