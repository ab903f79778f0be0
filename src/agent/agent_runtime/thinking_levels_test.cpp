/*
 * Checks how a requested, stored or declared thinking level becomes the level used for a model.
 * The first two tests set the general rule beside that of the direct route. The next two turn what
 * an endpoint or a custom model entry declares into level lists, and look up levels stored for the
 * custom profile. The last builds the whole option list from a catalog and settings, so the
 * earlier rules meet there. Each test fills its own Settings in memory, keyed by provider id and
 * then model id.
 */
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/direct_turn.h"
#include "agent/agent_runtime/thinking_levels.h"

namespace qm::agent_runtime {
namespace {

namespace ap = agent_protocol;
namespace st = settings;
using Kind = ThinkingLevelRequest::Kind;
using Levels = std::vector<std::string>;

// An empty levels list stands for a model that declares none. The cases below show such a model
// getting a default list when reasoning is true and just "off" when it is false.
ap::PiModelSummary model(bool reasoning, Levels levels, std::string id = "m") {
    ap::PiModelSummary m;
    m.id = std::move(id);
    m.reasoning = reasoning;
    m.thinking_levels = std::move(levels);
    return m;
}

// A request off the list moves to a level that is on it. Above the top it comes down, as "max"
// becomes "high" on the defaults; below the bottom it goes up, as "low" becomes "high" when "high"
// is the sole level. An unknown word lands on "low" in both cases here, and a missing stored level
// starts from "medium".
TEST(ThinkingLevels, ClampLowestAndConfigured) {
    struct Case {
        std::string name;
        ap::PiModelSummary model;
        // The second member is the level word and matters for Explicit; the Lowest and Configured
        // cases leave it empty.
        ThinkingLevelRequest request;
        std::string stored;  // "" : nothing stored
        std::string want;
    };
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
        // Keyed by the case's own model id, "m" by default, since the lookup goes by provider and
        // then model.
        if (!c.stored.empty()) s.pi_model_thinking_levels["deepseek"][c.model.id] = c.stored;
        EXPECT_EQ(effective_thinking_level(c.request, s, "deepseek", c.model), c.want) << c.name;
    }
    // A retired DeepSeek id finds the level stored under the current one.
    st::Settings s;
    s.pi_model_thinking_levels["deepseek"]["deepseek-v4-flash"] = "high";
    EXPECT_EQ(configured_thinking_level(s, "deepseek", model(true, {}, "deepseek-flash")), "high");
}

// Unlike effective_thinking_level, which answers "off" for a model without reasoning, this rule
// answers with no level at all, even when one is stored. With nothing stored it starts from
// "medium"; on a list of "off" and "high" that becomes "high", so thinking is not switched off by
// the adjustment.
TEST(ThinkingLevels, TheDirectRoutesOwnRule) {
    struct Case {
        std::string name;
        ap::PiModelSummary model;
        // Empty means nothing is stored here, and in want it means no level is expected.
        std::optional<std::string> stored;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"reasoning, nothing stored", model(true, {}), std::nullopt, "medium"},
        {"reasoning, only off and high", model(true, {"off", "high"}), std::nullopt, "high"},
        {"reasoning, stored kept", model(true, {}), "minimal", "minimal"},
        {"reasoning, stored brought onto the levels", model(true, {"low", "high"}), "xhigh", "high"},
        {"no reasoning, a level stored", model(false, {}), "high", std::nullopt},
        {"no reasoning, nothing stored", model(false, {}), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(direct_route_thinking_level(c.model, c.stored), c.want) << c.name;
}

TEST(ThinkingLevels, FromWhatTheEndpointDeclares) {
    // Five words become three: "HIGH" and "high" merge after case folding, "none" is read as
    // "off", "quantum" is dropped, and the result runs from weakest to strongest instead of in
    // input order.
    EXPECT_EQ(normalize_thinking_levels({"HIGH", "low", "none", "high", "quantum"}), (Levels{"off", "low", "high"}));
    st::BoxProfile yes;
    yes.reasoning = true;
    // A lone "minimal" is not taken over as the list. The profile still counts as reasoning and
    // gets the four default levels, with the last flag false to tell them from declared ones.
    yes.thinking.effort_values = {"minimal"};
    EXPECT_EQ(thinking_levels_from_capability(yes), (ModelThinkingLevels{{"off", "low", "medium", "high"}, true, false}));
    st::BoxProfile unknown_words;
    // No reasoning flag is set here, yet the mere presence of effort values, even unreadable ones,
    // yields the default list.
    unknown_words.thinking.effort_values = {"quantum", "warp"};
    EXPECT_EQ(thinking_levels_from_capability(unknown_words),
              (ModelThinkingLevels{{"off", "low", "medium", "high"}, true, false}));
    st::BoxProfile declared;
    // Known words are kept as declared and sorted, so high, low comes back as low, high, and the
    // last flag is now true.
    declared.thinking.effort_values = {"high", "low"};
    EXPECT_EQ(thinking_levels_from_capability(declared), (ModelThinkingLevels{{"low", "high"}, true, true}));
    // A blank profile gives an empty list and no reasoning, in contrast to the unknown words
    // above, which give the defaults.
    EXPECT_EQ(thinking_levels_from_capability(st::BoxProfile{}), (ModelThinkingLevels{{}, false, true}));
}

// Covers the custom provider from its entries to the catalog. The steps share one Settings object
// and build on each other, so moving a stored level or a model choice changes what later checks
// see.
TEST(ThinkingLevels, TheCustomProvidersLevels) {
    st::Settings s;
    s.cloud_llm_backend = "custom";
    st::AgentModelEntry undeclared;
    undeclared.id = "box-a";
    undeclared.name = " 盒子 A ";
    // Levels are listed but reasoning is left unset, and the lookup below still reports the model
    // as reasoning.
    undeclared.thinking_levels = {"low", "high"};
    st::AgentModelEntry plain;
    plain.id = "box-b";
    // An explicit false differs from having no entry: box-b and the unlisted "llama" both get an
    // empty list, but the last flag is false for box-b and true for "llama".
    plain.reasoning = false;
    s.custom_llm_models = {undeclared, plain};
    EXPECT_EQ(custom_model_thinking_levels(s, "custom", "box-a"),
              (CustomModelThinkingLevels{{"low", "high"}, true, false, true}));
    EXPECT_EQ(custom_model_thinking_levels(s, "custom", "box-b"), (CustomModelThinkingLevels{{}, false, true, false}));
    // Neither this id nor "llama" has an entry, so the id alone decides: "my-reasoner" gets the
    // default levels and "llama" gets none.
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
    // The raw lookup still returns the "off" that the call before it refused, and it trims the
    // spaces around the model id.
    EXPECT_EQ(stored_custom_profile_thinking_level(s, "default", " box-a "), "off");

    // A non-reasoning custom model sends no level.
    EXPECT_FALSE(custom_model_thinking_level(s, model(false, {}, "box-b"), {Kind::Configured, ""}));
    // The reasoning flag of the summary passed in counts here. The id "llama" alone gave no levels
    // above, yet "xhigh" now comes down to "high".
    EXPECT_EQ(custom_model_thinking_level(s, model(true, {}, "llama"), {Kind::Explicit, "xhigh"}), "high");

    // The custom provider joins the catalog once, with its entry's name.
    s.custom_llm_model = " box-a ";
    // The inner call adds the provider to an empty catalog and the outer call gets that result
    // back, so a second entry would show up in the size check.
    auto catalog = append_custom_provider_to_catalog(append_custom_provider_to_catalog({}, s), s);
    ASSERT_EQ(catalog.size(), 1U);
    EXPECT_EQ(catalog[0].id, "quillmark-custom");
    EXPECT_EQ(catalog[0].name, "自定义（OpenAI 兼容）");
    // Settings list box-a and box-b, but just the selected custom_llm_model joins, matched after
    // trimming its spaces.
    ASSERT_EQ(catalog[0].models.size(), 1U);
    EXPECT_EQ(catalog[0].models[0].name, "盒子 A");
    EXPECT_EQ(catalog[0].models[0].thinking_levels, (Levels{"low", "high"}));

    s.pi_provider_id = "quillmark-custom";
    EXPECT_TRUE(uses_custom_llm_profile_model(s));
    // Naming a model id ends the use of the profile's own model, although the provider stays the
    // same.
    s.pi_model_id = "box-a";
    EXPECT_FALSE(uses_custom_llm_profile_model(s));
}

TEST(AgentModelOptions, CatalogAndCustomProfileOptions) {
    using Catalog = std::vector<st::CatalogProvider>;
    // The entries probe the filter. "kimi" is not in the included set and drops out.
    // "quillmark-custom" and the id with a colon are included yet still left out, because custom
    // options come from settings. The id with a dot is an ordinary provider and stays.
    const Catalog catalog = {
        {"deepseek", "DeepSeek", {{"chat", "Chat", false, {}}, {"reasoner", "R", true, {}}}},
        {"glm", "GLM", {{"glm-4", "GLM-4", true, {"low", "high"}}}},
        {"quillmark-custom", "in catalog", {{"x", "x", false, {}}}},
        {"quillmark-custom:abc", "in catalog", {{"y", "y", false, {}}}},
        {"quillmark-custom.dot", "Dot", {{"z", "Z", false, {}}}},
        {"kimi", "Kimi", {{"k2", "K2", false, {}}}},
    };
    const std::set<std::string> included = {"deepseek", "glm", "quillmark-custom", "quillmark-custom:abc",
                                            "quillmark-custom.dot"};

    st::Settings s;
    s.cloud_llm_backend = "custom";
    s.custom_llm_endpoint = "http://127.0.0.1:8000/v1";
    s.custom_llm_model = " auto-levels ";  // already listed: offered once
    st::AgentModelEntry auto_levels;
    auto_levels.id = "auto-levels";
    auto_levels.name = " 自动档 ";
    auto_levels.thinking_levels = {"low", "high"};
    st::AgentModelEntry boxed;
    boxed.id = "boxed";
    st::BoxProfile profile;
    profile.reasoning = true;
    // The probe declares "high" alone, which decides the effective level of this entry further
    // down.
    profile.thinking.levels = {{"high", "{\"effort\":\"high\"}"}};
    boxed.box_profile = st::box_profile_probe_to_json(profile, "http://127.0.0.1:8000/v1", "boxed");
    st::AgentModelEntry reasoner;
    reasoner.id = "my-reasoner";
    s.custom_llm_models = {auto_levels, boxed, reasoner};
    st::CustomLlmProfile blank;
    blank.id = "bbbb2222";
    blank.name = "空";
    // An endpoint of spaces counts as blank, so this profile's model "never" must not appear among
    // the options.
    blank.endpoint = "  ";
    blank.model = "never";
    s.custom_llm_saved = {blank};
    s.pi_model_thinking_levels["quillmark-custom:default"]["auto-levels"] = "high";
    // Stored under the bare provider id, not the one with the profile suffix. The boxed option
    // still finds it, and "low" moves up to "high", the one level its probe declares.
    s.pi_model_thinking_levels["quillmark-custom"]["boxed"] = "low";

    const auto options = build_agent_model_options(catalog, included, {"default"}, s);
    // Rows are compared by position, so their order is part of the expectation: catalog options
    // first, in catalog order, then the custom profile's models in settings order.
    struct Want {
        std::string ui_provider, model_id, model_name;
        bool reasoning;
        Levels levels;
        bool declared, automatic;
        std::optional<std::string> effective;
    };
    const Levels catalog_default = {"off", "minimal", "low", "medium", "high"};
    const Levels custom_default = {"off", "low", "medium", "high"};
    const std::vector<Want> wants = {
        {"deepseek", "chat", "Chat", false, {}, true, false, std::nullopt},
        {"deepseek", "reasoner", "R", true, catalog_default, false, false, "medium"},
        // Nothing stored: "medium" is brought down onto the declared levels.
        {"glm", "glm-4", "GLM-4", true, {"low", "high"}, true, false, "low"},
        {"quillmark-custom.dot", "z", "Z", false, {}, true, false, std::nullopt},
        // Undeclared levels of an entry are automatic: the custom default list
        // and the level stored for the profile.
        {"quillmark-custom:default", "auto-levels", "自动档", true, custom_default, false, true, "high"},
        // The entry's own probe declares thinking control: the stored level
        // goes through it.
        {"quillmark-custom:default", "boxed", "boxed", true, custom_default, false, false, "high"},
        {"quillmark-custom:default", "my-reasoner", "my-reasoner", true, custom_default, false, true, std::nullopt},
    };
    // Must be an ASSERT, since the loop indexes options by the length of wants: four catalog rows
    // and three custom ones.
    ASSERT_EQ(options.size(), wants.size());
    for (std::size_t i = 0; i < wants.size(); ++i) {
        const auto& o = options[i];
        const auto& w = wants[i];
        SCOPED_TRACE(w.ui_provider + " " + w.model_id);
        EXPECT_EQ(o.ui_provider_id, w.ui_provider);
        EXPECT_EQ(o.model_id, w.model_id);
        EXPECT_EQ(o.model_name, w.model_name);
        EXPECT_EQ(o.reasoning, w.reasoning);
        EXPECT_EQ(o.thinking_levels, w.levels);
        EXPECT_EQ(o.thinking_levels_declared, w.declared);
        EXPECT_EQ(o.thinking_levels_auto, w.automatic);
        EXPECT_EQ(o.effective_thinking_level, w.effective);
        EXPECT_TRUE(o.configured);
        // The colon matters: without it "quillmark-custom.dot" would be taken for a custom profile
        // and expected to have a profile id.
        const bool custom = w.ui_provider.starts_with("quillmark-custom:");
        EXPECT_EQ(o.host_provider_id, custom ? "quillmark-custom" : w.ui_provider);
        EXPECT_EQ(o.custom_profile_id, custom ? std::optional<std::string>("default") : std::nullopt);
    }

    // A profile not among the configured ones is still offered, marked so.
    const auto unconfigured = build_agent_model_options({}, {}, {}, s);
    ASSERT_EQ(unconfigured.size(), 3U);
    EXPECT_FALSE(unconfigured[0].configured);
    EXPECT_EQ(unconfigured[0].provider_name, st::custom_llm_active_name_or_default(s));
}

}  // namespace
}  // namespace qm::agent_runtime
