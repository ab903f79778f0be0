/*
 * Checks the custom provider's model object, catalog entry, budgets and image support, along with
 * the probe's status messages and storage. Most tests pass settings built in memory to the
 * functions and compare results, often from a table of cases. custom_settings stores a profile as
 * probe text, so parsing and endpoint matching run in those tests too. The last test instead works
 * on settings files in a fresh data home, where settings must be saved before a probe result can
 * be matched to the active model.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent_runtime/agent_runtime.h"
#include "agent/agent_runtime/custom_model.h"
#include "agent/agent_runtime/custom_probe.h"
#include "foundation/base/paths.h"
#include "data_home_test_support.h"
#include "foundation/settings/box_profile.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"

namespace qm::agent_runtime {
namespace {

namespace st = settings;

// Used both as the stored endpoint and as the probed one. A test that changes just one of them
// takes the profile out of force.
constexpr std::string_view kEndpoint = "http://10.0.0.5:8000/v1";

// Settings of the custom backend at kEndpoint, with `profile` (a BoxProfile
// object) probed there when given.
st::Settings custom_settings(const std::optional<Json>& profile = std::nullopt) {
    st::Settings s;
    s.cloud_llm_backend = "custom";
    s.pi_provider_id = std::string(st::kCustomProviderId);
    s.custom_llm_endpoint = std::string(kEndpoint);
    s.custom_llm_model = "box-model";
    if (profile) {
        Json p = *profile;
        // Added here so that the cases list only the profile members they are about.
        p["schema_version"] = 1;
        // The settings field holds text, so the object is dumped; resolve_custom_llm_profile
        // parses it again on use.
        s.custom_llm_box_profile = Json{{"profile", p}, {"probed_endpoint", kEndpoint}, {"probed_model_id", "box-model"}}.dump();
    }
    return s;
}

// auth_header keeps its default of true and frozen_input stays empty, so image support is worked
// out unless a test sets it.
CustomModelRequest budget(std::uint32_t max_tokens, std::uint64_t window) {
    CustomModelRequest r;
    r.max_tokens = max_tokens;
    r.temperature = 0.3F;
    r.context_window = window;
    return r;
}

TEST(CustomModelObject, BaseAddressOutputCapAndRefusals) {
    struct Case {
        std::string endpoint;
        std::uint32_t max_tokens;
        std::uint64_t window;
        std::optional<std::vector<std::string>> frozen;
        std::string want_base;  // or the refusal
        // Left at 0, it marks a case that must be refused, and want_base then holds the expected
        // error text.
        std::uint32_t want_max = 0;
    };
    // The fourth case asks for 20,000 output tokens in a window of 16,000 and gets half the
    // window, 8,000. 4,294,967,296 is the first window too large for 32 bits. The last endpoint is
    // empty once trimmed and stripped of its suffix.
    const std::vector<Case> cases = {
        {"https://llm.example.com/v1/chat/completions/", 4096, 131072, {}, "https://llm.example.com/v1", 4096},
        {"https://api.deepseek.com/v1/chat/completions/", 4096, 131072, {}, "https://api.deepseek.com/beta", 4096},
        {"https://llm.example.com/beta/chat/completions", 4096, 131072, {}, "https://llm.example.com/beta", 4096},
        {" http://127.0.0.1:8000/v1/// ", 20000, 16000, {}, "http://127.0.0.1:8000/v1", 8000},
        {"http://127.0.0.1:8000/v1", 100, 131072, std::vector<std::string>{"image", "text"},
         "Ru Zezaduv 冻结 input modalities 无效"},
        {"http://127.0.0.1:8000/v1", 100, 4294967296ULL, {}, "Ru Zezaduv context window 超出协议上限"},
        {"http://127.0.0.1:8000/v1", 100, 0, {}, "Ru Zezaduv context window 无法容纳输出预算"},
        {"  /chat/completions ", 100, 1000, {}, "Ru Zezaduv 的模型 endpoint 为空"},
    };
    for (const auto& c : cases) {
        auto req = budget(c.max_tokens, c.window);
        req.frozen_input = c.frozen;
        // No settings are passed, so no probe or profile takes part and the results rest on the
        // connection and the request alone.
        auto built = build_custom_model_object({c.endpoint, "plain-model"}, req, std::nullopt);
        if (c.want_max == 0) {
            ASSERT_FALSE(built) << c.endpoint;
            EXPECT_EQ(built.error(), c.want_base);
            // A refused result holds no model, so the checks below must not dereference it.
            continue;
        }
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->provider_id, "quillmark-custom");
        EXPECT_FALSE(built->thinking_level);
        EXPECT_EQ(built->quillmark_custom->base_url, c.want_base) << c.endpoint;
        EXPECT_EQ(built->quillmark_custom->max_tokens, c.want_max) << c.endpoint;
    }
}

TEST(CustomModelObject, CompatFollowsTheVendorTheProbeAndTheProfile) {
    // Not reasoning: exactly the four base members.
    auto plain = build_custom_model_object({"https://llm.example.com/v1", "plain-model"}, budget(100, 1000), std::nullopt);
    ASSERT_TRUE(plain);
    // The whole object is compared, so an extra key such as thinkingFormat would fail the test as
    // well.
    EXPECT_EQ(plain->quillmark_custom->compat.value,
              (Json{{"maxTokensField", "max_tokens"},
                    {"supportsUsageInStreaming", true},
                    {"requiresReasoningContentOnAssistantMessages", false},
                    {"supportsDeveloperRole", false}}));
    // Without a frozen list, settings or profile nothing answers the image question, so input
    // stays unset rather than becoming ["text"].
    EXPECT_FALSE(plain->quillmark_custom->input);
    EXPECT_FALSE(plain->quillmark_custom->compaction);

    // MiniMax names its output cap differently; a probe that saw no usage
    // in the stream switches it off for an open endpoint.
    auto minimax = build_custom_model_object({"https://api.minimax.example/v1", "abab"}, budget(100, 1000), std::nullopt);
    ASSERT_TRUE(minimax);
    EXPECT_EQ(minimax->quillmark_custom->compat.value["maxTokensField"], "max_completion_tokens");
    EXPECT_EQ(minimax->quillmark_custom->compat.value["requiresReasoningContentOnAssistantMessages"], true);

    auto probed = custom_settings();
    // The false flag on the next line counts only because this time is not blank.
    probed.custom_llm_capabilities_probed_at = "2026-12-01T00:00:00+00:00";
    probed.custom_llm_supports_stream_usage = false;
    auto open = build_custom_model_object({std::string(kEndpoint), "box-model"}, budget(100, 1000), probed);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->quillmark_custom->compat.value["supportsUsageInStreaming"], false);
    // A blank time means no probe took place. The stored flag is still false, yet the result goes
    // back to true.
    probed.custom_llm_capabilities_probed_at = "  ";
    open = build_custom_model_object({std::string(kEndpoint), "box-model"}, budget(100, 1000), probed);
    EXPECT_EQ(open->quillmark_custom->compat.value["supportsUsageInStreaming"], true);

    // A declared profile with levels, a developer role, compaction and a
    // replay field.
    const auto s = custom_settings(Json{{"context_window", 131072},
                                        {"max_output_tokens", 8192},
                                        {"roles", {{"developer", true}}},
                                        {"compaction", {{"reserve_tokens", 4096}, {"keep_recent_tokens", 2048}}},
                                        {"thinking",
                                         {{"levels", {{"low", {{"enable_thinking", true}}}, {"off", {{"enable_thinking", false}}}}},
                                          {"default_level", "low"},
                                          {"replay_field", "reasoning_content"}}},
                                        {"input_modalities", {"text", "image"}}});
    // The request names the full chat path while the probe was stored without it, so this also
    // shows that the two forms count as the same endpoint.
    auto rich = build_custom_model_object({std::string(kEndpoint) + "/chat/completions", "box-model"},
                                          budget(20000, 131072), s);
    ASSERT_TRUE(rich) << rich.error();
    const auto& c = *rich->quillmark_custom;
    // The levels decide this, since "box-model" contains none of the words that suggest reasoning.
    EXPECT_TRUE(c.reasoning);
    // 20,000 was requested; the profile lowers it to 8,192, which fits the window of 131,072.
    EXPECT_EQ(c.max_tokens, 8192U);
    EXPECT_EQ(c.compat.value["supportsDeveloperRole"], true);
    EXPECT_EQ(c.compat.value["thinkingFormat"], "chat-template");
    EXPECT_EQ(c.compat.value["requiresReasoningContentOnAssistantMessages"], true);
    // No level is requested, so the profile's default_level "low" picks the arguments, not the
    // "off" entry.
    EXPECT_EQ(c.compat.value["chatTemplateKwargs"], (Json{{"enable_thinking", true}}));
    // The key is written only for a derived profile, and this one is declared.
    EXPECT_FALSE(c.compat.value.contains("supportsReasoningEffort"));
    // Both token counts are non-zero and the reserve of 4,096 is below the profile's window of
    // 131,072, so the settings are kept.
    ASSERT_TRUE(c.compaction);
    EXPECT_EQ(c.compaction->reserve_tokens, 4096U);
    EXPECT_EQ(c.thinking_replay_field, "reasoning_content");
    EXPECT_EQ(c.input, (std::vector<std::string>{"text", "image"}));
}

TEST(CustomModelDescriptor, CatalogEntryByProfile) {
    // Without settings: the model id decides.
    auto bare = build_runtime_model_descriptor("qwen3-32b", std::nullopt);
    // "qwen" in the id is enough. With no profile to name levels, the four default ones are
    // listed.
    EXPECT_TRUE(bare.reasoning);
    EXPECT_EQ(bare.thinking_levels, (std::vector<std::string>{"off", "low", "medium", "high"}));
    EXPECT_EQ(bare.context_window, 131072U);
    EXPECT_EQ(bare.max_tokens, 16384U);
    EXPECT_EQ(bare.api, "openai-completions");
    auto none = build_runtime_model_descriptor("llama-3", std::nullopt);
    EXPECT_FALSE(none.reasoning);
    EXPECT_TRUE(none.thinking_levels.empty());

    // A derived profile is capped at a million tokens.
    auto derived = build_runtime_model_descriptor(
        "box-model", custom_settings(Json{{"context_window", 2000000}, {"derived", true}}));
    // The stated 2,000,000 exceeds the limit for derived profiles.
    EXPECT_EQ(derived.context_window, 1000000U);
    // The recommended window wins when smaller; a declared profile
    // without levels does not reason.
    auto declared = build_runtime_model_descriptor(
        "box-model-thinking", custom_settings(Json{{"context_window", 65536}, {"recommended_client_window", 32768}}));
    EXPECT_EQ(declared.context_window, 32768U);
    // The id contains "thinking", but a declared profile without levels settles the matter before
    // the id is looked at.
    EXPECT_FALSE(declared.reasoning);
    // No profile: the setting's window, then the default.
    auto plain = custom_settings();
    // With no profile in force the figure comes through context_window_limit, which uses the
    // setting whole and not the three-quarter share of the input budget.
    plain.custom_llm_context_window = 48000;
    EXPECT_EQ(build_runtime_model_descriptor("m", plain).context_window, 48000U);
}

TEST(CustomModelSettings, EffectiveValuesByLevel) {
    struct Case {
        std::string name;
        st::Settings settings;
        std::uint64_t budget;
        TokenBudgetSource source;
        std::uint64_t window;
    };
    // Starts from settings without a profile, so a case shows the window setting, or its absence,
    // at work.
    auto with_window = [](std::optional<std::uint32_t> w, std::string backend) {
        st::Settings s = custom_settings();
        s.cloud_llm_backend = std::move(backend);
        s.custom_llm_context_window = w;
        return s;
    };
    // Budget and window can come from different levels. With a ratio of 1.5 the budget skips the
    // profile and ends at 120,000, while the window still comes from the profile. With no window
    // set, the custom backend has its own budget of 120,000 but takes the caller's window. The
    // setting of 131,072 gives a budget of 98,304, and "Custom" with a capital does not select the
    // custom backend.
    const std::vector<Case> cases = {
        {"derived profile", custom_settings(Json{{"context_window", 2000000}, {"derived", true}}), 200000,
         TokenBudgetSource::Profile, 1000000},
        {"declared profile", custom_settings(Json{{"context_window", 2000000}}), 2000000, TokenBudgetSource::Profile,
         2000000},
        {"ratio", custom_settings(Json{{"context_window", 100000}, {"usable_context_ratio", 0.5}}), 50000,
         TokenBudgetSource::Profile, 100000},
        {"ratio out of range", custom_settings(Json{{"context_window", 100000}, {"usable_context_ratio", 1.5}}), 120000,
         TokenBudgetSource::Default, 100000},
        {"setting", with_window(131072, " reradivi "), 98304, TokenBudgetSource::Setting, 131072},
        {"custom default", with_window(std::nullopt, "custom"), 120000, TokenBudgetSource::Default, 7777},
        {"other backend", with_window(131072, "Custom"), 7777, TokenBudgetSource::Default, 7777},
    };
    for (const auto& c : cases) {
        // 7777 matches no other figure in the table, so finding it in a result shows that the
        // caller's default was used.
        const auto b = input_token_budget(c.settings, 7777);
        EXPECT_EQ(b.tokens, c.budget) << c.name;
        EXPECT_EQ(b.source, c.source) << c.name;
        EXPECT_EQ(context_window_limit(c.settings, 7777), c.window) << c.name;
    }

    // Images: a declared profile decides over the setting, a derived one
    // yields to it.
    struct Images {
        std::optional<Json> modalities;
        bool derived;
        std::optional<std::vector<std::string>> setting;
        bool want;
    };
    // Json{"text"} in braces builds an array of one string. In the last row the setting has its
    // kinds in the wrong order and so counts as Unset; the derived profile is silent too, and
    // images are refused.
    const std::vector<Images> images = {
        {Json{"text"}, false, std::vector<std::string>{"text", "image"}, false},
        {std::nullopt, false, std::vector<std::string>{"text", "image"}, true},
        {Json{"text", "image"}, true, std::vector<std::string>{"text"}, false},
        {Json{"text", "image"}, true, std::nullopt, true},
        {std::nullopt, true, std::vector<std::string>{"image", "text"}, false},
    };
    for (const auto& c : images) {
        Json p = {{"derived", c.derived}};
        // Left out rather than set to null when the case has no list, so that the profile says
        // nothing about images.
        if (c.modalities) p["input_modalities"] = *c.modalities;
        auto s = custom_settings(p);
        s.custom_llm_input_modalities = c.setting;
        EXPECT_EQ(custom_llm_accepts_images(s), c.want) << p.dump();
    }
    // Where nothing says, image input stays undecided; a run's preparation
    // freezes that as its own state.
    EXPECT_EQ(custom_llm_image_support(custom_settings()), ImageSupport::Unset);
    // A derived profile that lists no input kinds leaves the question as open as having no
    // profile.
    EXPECT_EQ(custom_llm_image_support(custom_settings(Json{{"derived", true}})), ImageSupport::Unset);
    EXPECT_EQ(custom_llm_image_support(custom_settings(Json{{"input_modalities", Json{"text"}}})), ImageSupport::No);

    // A probe of another endpoint is not in force.
    auto moved = custom_settings(Json{{"context_window", 50000}});
    // Only the stored endpoint moves; the probe text still names kEndpoint, so the two no longer
    // match.
    moved.custom_llm_endpoint = "http://10.0.0.6:8000/v1";
    EXPECT_FALSE(active_custom_llm_profile(moved));
}

TEST(CustomEndpointProbe, StatusesAndWarnings) {
    struct Case {
        int status;
        std::string body;
        bool ok, listing;
        std::string failure;
    };
    const std::string long_body(500, 'x');
    // 404 and 405 count as reached but without a model listing, whereas 401, 403, 429, 402 and 500
    // are failures. A failure with no message of its own shows the status and the body, cut to 200
    // characters: the 500 x's come back as 200.
    const std::vector<Case> cases = {
        {204, "", true, true, ""},
        {404, "", true, false, ""},
        {405, "", true, false, ""},
        {401, "", false, false, "API Key 无效或已过期"},
        {403, "", false, false, "API Key 无效或已过期"},
        {429, "", false, false, "LLM Provider 拒绝 HTTP 429/rate_limit（可重试）"},
        {402, "pay", false, false, "HTTP 402 · pay"},
        {500, long_body, false, false, "HTTP 500 · " + std::string(200, 'x')},
    };
    for (const auto& c : cases) {
        const auto s = classify_probe_status(c.status, c.body);
        EXPECT_EQ(s.ok, c.ok) << c.status;
        EXPECT_EQ(s.listing_available, c.listing) << c.status;
        EXPECT_EQ(s.failure, c.failure) << c.status;
    }
    // The local network hint is expected for a plain http address and not for https. Only its
    // beginning is checked here, while the https message is compared in full.
    EXPECT_TRUE(describe_request_error("http://192.168.1.9:8000/v1", "refused").starts_with("网络错误: refused 若地址是局域网 IP"));
    EXPECT_EQ(describe_request_error("https://192.168.1.9:8000/v1", "refused"), "网络错误: refused");
    // The warning appears only when the first argument is true and the second false; the other two
    // combinations tried give none.
    EXPECT_FALSE(tool_capability_warning(true, true, "m"));
    EXPECT_FALSE(tool_capability_warning(false, false, "m"));
    EXPECT_EQ(*tool_capability_warning(true, false, "m"),
              "已连通，但这次没探测到工具调用能力。案件分析依赖该能力，用模型 m 跑可能会失败或效果不佳；仍可以直接试，失败时会给出模型的原始报错。");
}

TEST(CustomModelReasoning, ModelIdsAndProfiles) {
    // The mixed-case ids check that case is ignored, and "deepseek-chat" that the vendor's name
    // alone is not enough.
    const std::vector<std::pair<std::string, bool>> ids = {
        {"GLM-4.6", true},       {"my-Thinking-model", true}, {"o-reasoner", true}, {"gpt-pro", true},
        {"gemini-2-pro", true},  {"Qwen2.5", true},           {"x-flash-next", true}, {"deepseek-flash", true},
        {"deepseek-v4-flash", true}, {"deepseek-chat", false}, {"llama", false},
    };
    for (const auto& [id, want] : ids) EXPECT_EQ(model_id_suggests_reasoning(id), want) << id;

    // A default profile is not derived, so it counts as declared, and without levels it overrules
    // the id "qwen".
    st::BoxProfile declared;
    EXPECT_FALSE(decide_model_reasoning(declared, "qwen"));
    // Having a level is what counts; its empty arguments do not matter.
    declared.thinking.levels["low"] = "{}";
    EXPECT_TRUE(decide_model_reasoning(declared, "llama"));
    st::BoxProfile derived;
    derived.derived = true;
    EXPECT_TRUE(decide_model_reasoning(derived, "qwen"));
    // The derived profile's own flag now overrules the id, which decided while the flag was unset.
    derived.reasoning = false;
    EXPECT_FALSE(decide_model_reasoning(derived, "qwen"));
    EXPECT_TRUE(decide_model_reasoning(std::nullopt, "qwen"));
}

// A probe of what is active is stored in both settings files, so that a run
// built from the settings document knows the endpoint's abilities; a probe
// of another model is not stored.
class ProbeStore : public qm::testing::FreshDataHomeTest {};

TEST_F(ProbeStore, AProbeOfTheActiveModelReachesTheSettingsDocument) {
    auto paths = base::resolve_v5_paths();
    ASSERT_TRUE(paths.has_value());
    ASSERT_TRUE(st::load_or_create_v5_settings(*paths, base::AppVariant::Stable).has_value());
    {
        // The write lock covers just this save: the guard goes out of scope before the probe
        // result is persisted below.
        auto guard = st::lock_settings_write();
        ASSERT_TRUE(guard.has_value());
        ASSERT_TRUE(st::save_typed_v5_settings(custom_settings(), true, true).has_value());
    }
    CustomProbeResult probe;
    probe.profile_id = "default";
    probe.endpoint = std::string(kEndpoint);
    // Differs from the stored "box-model", so the first attempt must leave the settings untouched.
    probe.model_id = "other-model";
    // supports_strict_schema is not among these; it keeps its default and is expected to be stored
    // as false below.
    probe.reached = probe.supports_tools = probe.supports_stream_usage = true;
    probe.context_window = 32768;
    probe.probed_at = "2026-12-01T00:00:00Z";
    // A probe that does not match the active model is reported as success, so a caller cannot tell
    // from the result whether anything was stored.
    ASSERT_TRUE(persist_custom_probe_result(probe).has_value());
    auto doc = st::load_v5_settings(*paths, base::AppVariant::Stable);
    ASSERT_TRUE(doc && doc->migrated);
    // Unset, not false: a stored false would mean that a probe had found no tool support.
    EXPECT_FALSE(doc->migrated->ai.custom_llm_supports_tools.has_value());

    // The spaces around the id must not keep it from matching the active model.
    probe.model_id = " box-model ";
    ASSERT_TRUE(persist_custom_probe_result(probe).has_value());
    // Loaded again because the earlier document was read before this write.
    doc = st::load_v5_settings(*paths, base::AppVariant::Stable);
    ASSERT_TRUE(doc && doc->migrated);
    const auto& ai = doc->migrated->ai;
    EXPECT_EQ(ai.custom_llm_supports_tools, true);
    EXPECT_EQ(ai.custom_llm_supports_strict_schema, false);
    EXPECT_EQ(ai.custom_llm_context_window, 32768u);
    EXPECT_EQ(ai.custom_llm_capabilities_probed_at, "2026-12-01T00:00:00Z");
    // The second settings file is read separately, since a write that reached only the document
    // would pass the checks above.
    auto flat = st::read_settings_file();
    ASSERT_TRUE(flat.has_value());
    EXPECT_EQ(flat->custom_llm_supports_tools, true);
    EXPECT_EQ(flat->custom_llm_context_window, 32768u);
}

}  // namespace
}  // namespace qm::agent_runtime
