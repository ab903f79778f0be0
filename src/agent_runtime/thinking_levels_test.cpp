/*
 * Checks how a model's thinking level is chosen, from the levels a model offers to the one a
 * request ends up with. The first test covers built-in providers through a table of requests, the
 * second the reading of an endpoint's declared effort words, and the third the user's own
 * endpoint. The tests work on settings built in memory, and the third changes one settings object
 * step by step, so the order of its checks matters.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent_runtime/agent_runtime.h"

namespace qm::agent_runtime {
namespace {

namespace ap = agent_protocol;
namespace st = settings;
using Kind = ThinkingLevelRequest::Kind;
using Levels = std::vector<std::string>;

// An empty `levels` on a reasoning model stands for the default levels, which the cases below rely
// on. The default id "m" is the key under which a case stores its level.
ap::PiModelSummary model(bool reasoning, Levels levels, std::string id = "m") {
    ap::PiModelSummary m;
    m.id = std::move(id);
    m.reasoning = reasoning;
    m.thinking_levels = std::move(levels);
    return m;
}

TEST(ThinkingLevels, ClampLowestAndConfigured) {
    struct Case {
        std::string name;
        ap::PiModelSummary model;
        ThinkingLevelRequest request;
        std::string stored;  // "" : nothing stored
        std::string want;
    };
    // A level the model lacks moves to one it has: "low" becomes "high" when only that is offered,
    // "medium" goes up to "high" between "high" and "max", and "xhigh" comes down to "high" on the
    // defaults. Unknown words give "low", not the default "medium".
    const std::vector<Case> cases = {
        {"xhigh on defaults", model(true, {}), {Kind::Explicit, "xhigh"}, "", "high"},
        {"max on defaults", model(true, {}), {Kind::Explicit, "max"}, "", "high"},
        {"minimal on defaults", model(true, {}), {Kind::Explicit, "minimal"}, "", "minimal"},
        {"lowest on defaults", model(true, {}), {Kind::Lowest, ""}, "", "off"},
        {"no reasoning", model(false, {}), {Kind::Explicit, "high"}, "", "off"},
        {"no reasoning configured", model(false, {}), {Kind::Configured, ""}, "", "off"},
        {"stored unknown word", model(true, {}), {Kind::Configured, ""}, "ultra", "low"},
        {"stored kept", model(true, {}), {Kind::Configured, ""}, "minimal", "minimal"},
        {"nothing stored", model(true, {}), {Kind::Configured, ""}, "", "medium"},
        {"only high", model(true, {"high"}), {Kind::Explicit, "low"}, "", "high"},
        {"high and max", model(true, {"high", "max"}), {Kind::Explicit, "medium"}, "", "high"},
        {"low and high, unknown", model(true, {"low", "high"}), {Kind::Explicit, "turbo"}, "", "low"},
        {"only auto", model(true, {"auto"}), {Kind::Explicit, "high"}, "", "auto"},
        {"only auto, lowest", model(true, {"auto"}), {Kind::Lowest, ""}, "", "off"},
    };
    for (const auto& c : cases) {
        st::Settings s;
        // The settings are new for each case, and an empty `stored` adds no entry, so no level
        // leaks from one case into the next.
        if (!c.stored.empty()) s.pi_model_thinking_levels["deepseek"][c.model.id] = c.stored;
        EXPECT_EQ(effective_thinking_level(c.request, s, "deepseek", c.model), c.want) << c.name;
    }
    // A retired DeepSeek id finds the level stored under the current one.
    st::Settings s;
    s.pi_model_thinking_levels["deepseek"]["deepseek-v4-flash"] = "high";
    // The table above expects "medium" when nothing is stored, so "high" shows that the entry
    // under the other id was found.
    EXPECT_EQ(configured_thinking_level(s, "deepseek", model(true, {}, "deepseek-flash")), "high");
}

TEST(ThinkingLevels, FromWhatTheEndpointDeclares) {
    // Covers four rules at once: case is ignored, "none" is read as "off", the repeated "high" and
    // the unknown "quantum" drop out, and the result runs from lowest to highest.
    EXPECT_EQ(normalize_thinking_levels({"HIGH", "low", "none", "high", "quantum"}), (Levels{"off", "low", "high"}));
    st::BoxProfile yes;
    yes.reasoning = true;
    // A lone "minimal" is not taken as the list of levels; the four defaults are expected in its
    // place.
    yes.thinking.effort_values = {"minimal"};
    EXPECT_EQ(thinking_levels_from_capability(yes), (ModelThinkingLevels{{"off", "low", "medium", "high"}, true, false}));
    st::BoxProfile unknown_words;
    // `reasoning` is not set here, yet words that are all unknown still lead to the same defaults
    // as above.
    unknown_words.thinking.effort_values = {"quantum", "warp"};
    EXPECT_EQ(thinking_levels_from_capability(unknown_words),
              (ModelThinkingLevels{{"off", "low", "medium", "high"}, true, false}));
    st::BoxProfile declared;
    // Given in the wrong order on purpose: known words are kept as the model's own levels, but
    // sorted.
    declared.thinking.effort_values = {"high", "low"};
    EXPECT_EQ(thinking_levels_from_capability(declared), (ModelThinkingLevels{{"low", "high"}, true, true}));
    EXPECT_EQ(thinking_levels_from_capability(st::BoxProfile{}), (ModelThinkingLevels{{}, false, true}));
}

TEST(ThinkingLevels, TheCustomProvidersLevels) {
    st::Settings s;
    s.cloud_llm_backend = "custom";
    st::AgentModelEntry undeclared;
    undeclared.id = "box-a";
    // The spaces around the name are deliberate, as the catalog check further down expects it
    // trimmed.
    undeclared.name = " 盒子 A ";
    undeclared.thinking_levels = {"low", "high"};
    st::AgentModelEntry plain;
    plain.id = "box-b";
    // Explicitly false, unlike "box-a", which leaves `reasoning` unset and counts as reasoning
    // through its levels.
    plain.reasoning = false;
    s.custom_llm_models = {undeclared, plain};
    EXPECT_EQ(custom_model_thinking_levels(s, "custom", "box-a"),
              (CustomModelThinkingLevels{{"low", "high"}, true, false, true}));
    EXPECT_EQ(custom_model_thinking_levels(s, "custom", "box-b"), (CustomModelThinkingLevels{{}, false, true, false}));
    // Neither "my-reasoner" nor "llama" is among the stored models, so the id alone makes the
    // difference: the first gets the default levels, the second none.
    EXPECT_EQ(custom_model_thinking_levels(s, "custom", "my-reasoner"),
              (CustomModelThinkingLevels{{"off", "low", "medium", "high"}, true, false, true}));
    EXPECT_EQ(custom_model_thinking_levels(s, "custom", "llama"), (CustomModelThinkingLevels{{}, false, true, true}));

    // A stored custom-profile level counts only for automatic levels, and
    // never when it is "off".
    s.pi_model_thinking_levels["quillmark-custom:default"]["box-a"] = "high";
    EXPECT_EQ(custom_profile_thinking_level(s, {Kind::Configured, ""}, "box-a"), "high");
    EXPECT_FALSE(custom_profile_thinking_level(s, {Kind::Explicit, "low"}, "box-a"));
    s.pi_model_thinking_levels["quillmark-custom:default"]["box-a"] = "off";
    EXPECT_FALSE(custom_profile_thinking_level(s, {Kind::Configured, ""}, "box-a"));
    // The plain read still returns the "off" that the check above treats as no level, and it trims
    // the id it is given.
    EXPECT_EQ(stored_custom_profile_thinking_level(s, "default", " box-a "), "off");

    // A non-reasoning custom model sends no level.
    EXPECT_FALSE(custom_model_thinking_level(s, model(false, {}, "box-b"), {Kind::Configured, ""}));
    EXPECT_EQ(custom_model_thinking_level(s, model(true, {}, "llama"), {Kind::Explicit, "xhigh"}), "high");

    // The custom provider joins the catalog once, with its entry's name.
    s.custom_llm_model = " box-a ";
    // The second call receives a catalog that already holds the provider and must not add it
    // again. Of the two stored models only the selected "box-a" is listed, found although the
    // setting has spaces around it.
    auto catalog = append_custom_provider_to_catalog(append_custom_provider_to_catalog({}, s), s);
    ASSERT_EQ(catalog.size(), 1U);
    EXPECT_EQ(catalog[0].id, "quillmark-custom");
    EXPECT_EQ(catalog[0].name, "自定义（OpenAI 兼容）");
    ASSERT_EQ(catalog[0].models.size(), 1U);
    EXPECT_EQ(catalog[0].models[0].name, "盒子 A");
    EXPECT_EQ(catalog[0].models[0].thinking_levels, (Levels{"low", "high"}));

    s.pi_provider_id = "quillmark-custom";
    EXPECT_TRUE(uses_custom_llm_profile_model(s));
    // Naming a model turns the answer to false, even though it is the same model the profile has
    // selected.
    s.pi_model_id = "box-a";
    EXPECT_FALSE(uses_custom_llm_profile_model(s));
}

}  // namespace
}  // namespace qm::agent_runtime
