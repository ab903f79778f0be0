/*
 * Checks which model a picture is sent to, what the user reads when none can be asked, and what a
 * call sends and returns. The first test calls the free functions directly with tables of settings
 * and catalogs. The others build a port on a fixture that joins a fake chat server, a credential
 * store and chosen settings, script an answer, make the call, then compare the result, the
 * recorded request and the log line. Scripting comes before the call, and the request counts build
 * up within a test, so the order of the steps matters.
 */
#include "agent/vision_connector/recognition_port.h"

#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/credentials/credential_service_test_support.h"
#include "fakes/chat_completions_fake.h"

namespace qm::vision_connector {
namespace {

using qm::testing::FakeAnswer;

// Builds a catalog of one provider with one model. The default API name is the one the route table
// accepts for a current model; passing another, as the "another wire API" row does, leads to the
// fallback though the model reads images.
agent_runtime::Catalog catalog_of(std::string provider, std::string model, std::vector<std::string> input,
                                  std::string api = "openai-completions") {
    agent_protocol::PiModelSummary m;
    m.id = std::move(model);
    m.api = std::move(api);
    m.context_window = 128'000;
    m.input = std::move(input);
    agent_protocol::PiProviderSummary p;
    p.id = std::move(provider);
    p.models = {m};
    return {p};
}

// An absent provider or model stays unset in the settings. A text of one space is a separate case
// in the tables below: it has to count as no model at all.
settings::Settings chosen(std::optional<std::string> provider, std::optional<std::string> model) {
    settings::Settings s;
    s.pi_provider_id = std::move(provider);
    s.pi_model_id = std::move(model);
    return s;
}

TEST(VisionRoutes, TheChatModelWhenItReadsImagesElseTheFallback) {
    using R = VisionRoute;
    // A custom model's image ability comes from the settings and not from the catalog, which is
    // why the rows using these two settings pass no catalog and still get a definite route.
    settings::Settings custom_images = chosen("quillmark-custom", "qwen-vl");
    custom_images.custom_llm_input_modalities = std::vector<std::string>{"text", "image"};
    settings::Settings custom_text = chosen("quillmark-custom", "qwen");
    custom_text.custom_llm_input_modalities = std::vector<std::string>{"text"};
    const auto zai = catalog_of("zai", "glm-4.6v", {"text", "image"});
    const auto zai_text = catalog_of("zai", "glm-4.6v", {"text"});
    const auto other_api = catalog_of("zai", "glm-4.6v", {"text", "image"}, "anthropic-messages");
    const auto deepseek = catalog_of("deepseek", "deepseek-flash", {"text", "image"});
    struct Case {
        const char* name;
        settings::Settings settings;
        const agent_runtime::Catalog* catalog;
        VisionRoute want;
    };
    // A custom provider ends in its own model or in a refusal in these rows, while the other
    // providers drop to the fallback whenever something is missing. The last row expects an older
    // id to match the catalog's "deepseek-flash", whereas "glm-9", which has no such match, falls
    // back.
    const Case cases[] = {
        {"custom provider without a model", chosen("quillmark-custom", " "), &zai, R::CustomModelUnselected},
        {"no provider", chosen(std::nullopt, "glm-4.6v"), &zai, R::DeepSeekFallback},
        {"no model", chosen("zai", std::nullopt), &zai, R::DeepSeekFallback},
        {"custom model that reads images", custom_images, nullptr, R::Current},
        {"custom model that does not", custom_text, nullptr, R::CustomModelNoVision},
        {"catalog model with image input", chosen("zai", "glm-4.6v"), &zai, R::Current},
        {"catalog model without it", chosen("zai", "glm-4.6v"), &zai_text, R::DeepSeekFallback},
        {"another wire API", chosen("zai", "glm-4.6v"), &other_api, R::DeepSeekFallback},
        {"no catalog", chosen("zai", "glm-4.6v"), nullptr, R::DeepSeekFallback},
        {"a model the catalog does not list", chosen("zai", "glm-9"), &zai, R::DeepSeekFallback},
        {"an older DeepSeek id", chosen("deepseek", "deepseek-v4-flash-vision-exp"), &deepseek, R::Current},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_vision_route(c.settings, c.catalog), c.want) << c.name;

    struct Message {
        std::optional<std::string> model;
        bool invalid;
        const char* text;
    };
    // The text depends on two things: whether a model is chosen and whether the key is invalid or
    // missing. The third row's blank model has to read like no model, so it gets no sentence about
    // the current model, unlike the first row with the same flag.
    const Message messages[] = {
        {"glm-4.6", true, "当前模型不能识图，DeepSeek 视觉兜底的 Key 无效，请到「设置 → 必要设置」重新验证。"},
        {"glm-4.6", false, "当前所选模型不能识图，也没有可用的 DeepSeek 视觉兜底。请换一个带视觉的型号，或配置 DeepSeek。"},
        {" ", true, "识图用的 DeepSeek Key 无效，请到「设置 → 必要设置」重新验证。"},
        {std::nullopt, false,
         "还没有可用的识图模型。当前模型能看图就用它；不能看图时，请在「设置 → 必要设置」配好 DeepSeek Key。"},
    };
    for (const auto& m : messages)
        EXPECT_EQ(deepseek_fallback_unavailable_message(chosen("zai", m.model), m.invalid), m.text);
}

// The port over the fake model server, a credential store of the test's own
// home, and settings and catalog the test chooses.
class RecognitionPort : public credentials::testing::CredentialServiceTest {
protected:
    // The settings and the catalog are captured by value, so the port may outlive the arguments.
    // The address function captures the fixture itself, so a port must not outlive its test.
    AppRecognitionPort port(settings::Settings s, std::optional<agent_runtime::Catalog> catalog = std::nullopt) {
        RecognitionPortServices services;
        services.load_settings = [s]() -> std::expected<settings::Settings, std::string> { return s; };
        services.read_catalog = [catalog] { return catalog; };
        // Holds a copy of the fixture's broker, yet keys saved after the port is built must still
        // be found: the fallback test creates its port before the first save.
        services.broker = [b = *broker]() -> std::expected<std::shared_ptr<credentials::CredentialBroker>, std::string> {
            return std::make_shared<credentials::CredentialBroker>(b);
        };
        // Only the DeepSeek address is turned to the fake server. A test of another provider has
        // to bring its own address, as the custom model test does through its endpoint setting.
        services.service_bases = [this] {
            llm_gateway::LlmServiceBases bases;
            bases.deepseek = fake.base_url();
            return bases;
        };
        services.exchange.refresh_box_profile = false;
        return AppRecognitionPort(std::move(services));
    }
    // Queues one reply. The model's JSON object travels as a text inside the reply's message
    // content, so it is escaped by the dump and has to be parsed a second time by the reader.
    void answer(const std::string& object, std::string_view finish = "stop") {
        fake.script(FakeAnswer::raw(
            200, Json{{"choices", Json::array({Json{{"message", Json{{"role", "assistant"}, {"content", object}}},
                                                    {"finish_reason", finish}}})}}
                     .dump()));
    }
    qm::testing::FakeChatCompletions fake;
};

// Goes through the key's states in order on one port: missing, stored but invalid, then usable.
// Since the port keeps nothing between calls, each save shows its effect in the next call.
TEST_F(RecognitionPort, TheFallbackLeasesTheDeepSeekKeyAndLabelsItsModel) {
    auto p = port(chosen(std::nullopt, std::nullopt));
    const std::string picture = "\x89PNG fake";
    EXPECT_EQ(p.visual_annotate(picture, "image/png", "这是什么？").error(),
              "还没有可用的识图模型。当前模型能看图就用它；不能看图时，请在「设置 → 必要设置」配好 DeepSeek Key。");
    EXPECT_TRUE(logged("[material-recognition] action=visual_annotate vision_route=deepseek_fallback "
                       "reason_code=credential_not_configured"));
    save("pi.deepseek", "sk-old", /*valid=*/false, credentials::CredentialOwnerScope::provider("pi.deepseek"));
    EXPECT_EQ(p.visual_annotate(picture, "image/png", "这是什么？").error(),
              "识图用的 DeepSeek Key 无效，请到「设置 → 必要设置」重新验证。");
    // Both refusals so far must be made before anything is sent.
    EXPECT_TRUE(fake.requests().empty());

    save("pi.deepseek", "sk-deep", true, credentials::CredentialOwnerScope::provider("pi.deepseek"));
    answer(R"({"observations":["一个快递封套","上面印着寄件须知"],"uncertainties":["单号看不清"]})");
    auto seen = p.visual_annotate(picture, "image/png", "这是什么？");
    ASSERT_TRUE(seen) << seen.error();
    // Two observations and one uncertainty come back as three lines, the uncertainty last.
    EXPECT_EQ(seen->lines, (std::vector<std::string>{"一个快递封套", "上面印着寄件须知", "单号看不清"}));
    EXPECT_EQ(seen->model, "deepseek/deepseek-flash");
    ASSERT_EQ(fake.requests().size(), 1u);
    const auto sent = fake.requests()[0];
    EXPECT_EQ(sent.authorization, "Bearer sk-deep");
    EXPECT_EQ(sent.body["max_tokens"], 2048);
    EXPECT_EQ(sent.body["model"], "deepseek-flash");

    // The material pipeline's and the annotation steps' view of the same call.
    answer(R"({"observations":["一张收据"]})");
    auto observed = p.observe_image(picture, "image/jpeg", "这是什么？");
    ASSERT_TRUE(observed) << observed.error();
    EXPECT_EQ(observed->lines, std::vector<std::string>{"一张收据"});
    EXPECT_EQ(observed->model, "deepseek/deepseek-flash");

    // A refusal by the server, unlike the missing key above, happens after sending. It becomes
    // advice to the user, while the log keeps the error kind under the action name of the
    // annotation call, even when asked through observe_picture.
    fake.script(FakeAnswer::error(403, "no"));
    EXPECT_EQ(p.observe_picture(picture, "image/png", "这是什么？").error(),
              "识图服务的 Key 无效或无权访问，请到「设置 → AI」检查当前模型的 Key；若用的是 DeepSeek 兜底，到「设置 → "
              "必要设置」重新验证。");
    EXPECT_TRUE(logged("[material-recognition] action=visual_annotate reason_code=vision_failed kind=Unauthorized"));
}

TEST_F(RecognitionPort, TranscriptionIsStrictAndNamesItsModel) {
    save("pi.deepseek", "sk-deep", true, credentials::CredentialOwnerScope::provider("pi.deepseek"));
    auto p = port(chosen("deepseek", "deepseek-v4-flash"),
                  catalog_of("deepseek", "deepseek-flash", {"text", "image"}));
    // The second line holds a bar between spaces and must come back as one line, unsplit. The
    // uncertain mark goes to its own list and not to the lines, unlike in the annotation call.
    answer(R"({"visible_text":["第一行","第二 | 行"],"uncertainties":["□"]})");
    std::vector<std::string> told;
    // The callback receives views, so the names are copied into strings before they are compared
    // after the call.
    auto page = p.vision_transcribe_detailed("img", "image/png", "转写", [&](std::string_view provider, std::string_view model) {
        told = {std::string(provider), std::string(model)};
    });
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->lines, (std::vector<std::string>{"第一行", "第二 | 行"}));
    EXPECT_EQ(page->uncertain_words, std::vector<std::string>{"□"});
    // The older id is asked for, and named, as the model it now is.
    EXPECT_EQ(page->model, "deepseek/deepseek-flash");
    EXPECT_EQ(told, (std::vector<std::string>{"deepseek", "deepseek-flash"}));
    EXPECT_EQ(fake.requests().back().body["model"], "deepseek-flash");
    EXPECT_EQ(fake.requests().back().body["max_tokens"], 4096);
    EXPECT_TRUE(logged("[material-recognition] action=vision_transcribe vision_route=current provider=deepseek"));

    // The object is complete JSON, but the finish reason says the output was cut at its length
    // limit. It must be refused all the same, or half a page would pass for a whole one.
    answer(R"({"visible_text":["半截"]})", "length");
    EXPECT_EQ(p.vision_transcribe("img", "image/png", "转写").error(),
              "视觉服务输出未完成就被截断，本次未采用该结果，请再试一次。");
    EXPECT_TRUE(logged("[material-recognition] action=vision_transcribe reason_code=vision_failed kind=TruncatedResponse"));
}

TEST_F(RecognitionPort, ACustomModelOnThisComputerNeedsNoKeyElsewhereItDoes) {
    settings::Settings local = chosen("quillmark-custom", "qwen-vl");
    local.custom_llm_input_modalities = std::vector<std::string>{"text", "image"};
    // The endpoint is the fake server on this computer, and no key has been saved, so the request
    // has to go out without an authorization header.
    local.custom_llm_endpoint = fake.base_url();
    answer(R"({"observations":["手写便条"]})");
    auto seen = port(local).visual_annotate("img", "image/png", "这是什么？");
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(seen->model, "quillmark-custom/qwen-vl");
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_FALSE(fake.requests()[0].has_authorization);

    settings::Settings remote = local;
    // Only the endpoint differs from the local case. The name lies under the reserved test domain,
    // and the call must fail on the missing key before connecting, so the request count stays at
    // one.
    remote.custom_llm_endpoint = "https://models.example.test/v1";
    EXPECT_EQ(port(remote).visual_annotate("img", "image/png", "这是什么？").error(),
              "当前模型支持识图，但 Pi Provider「quillmark-custom」还没有可用的 API Key。");
    EXPECT_TRUE(logged("[material-recognition] action=visual_annotate vision_route=current "
                       "reason_code=provider_credential_unusable"));
    EXPECT_EQ(fake.requests().size(), 1u);

    settings::Settings unselected = chosen("quillmark-custom", std::nullopt);
    // A usable DeepSeek key is stored on purpose: an unselected custom model must be refused even
    // though the fallback could answer.
    save("pi.deepseek", "sk-deep", true, credentials::CredentialOwnerScope::provider("pi.deepseek"));
    EXPECT_EQ(port(unselected).visual_annotate("img", "image/png", "这是什么？").error(),
              "自定义服务商还没选型号，请到 设置 → AI 的「使用的模型」里选一个型号并验证连接");
    EXPECT_TRUE(logged("[material-recognition] action=visual_annotate vision_route=custom_model_unselected "
                       "reason_code=custom_model_unselected"));
}

}  // namespace
}  // namespace qm::vision_connector
