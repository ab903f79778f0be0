/*
 * Pins the order in which the custom model is chosen and the conditions under which a stored
 * profile is used. Both tests change one setting at a time, so each expectation points to a single
 * rule.
 */
#include "models/agent_models/custom_model_selection.h"

#include <gtest/gtest.h>

namespace qm::agent_models {
namespace {

namespace st = qm::settings;

TEST(CustomModelSelection, EffectiveCustomModelIdPrefersTheCustomModel) {
    st::Settings s;
    s.custom_llm_model = "  qwen3-32b ";
    s.pi_model_id = "other";
    EXPECT_EQ(effective_custom_model_id(s, "custom"), "qwen3-32b");
    EXPECT_EQ(effective_custom_model_id(s, "deepseek"), "");
    // Spaces alone must count as empty, or the fallback would never be reached.
    s.custom_llm_model = "   ";
    EXPECT_EQ(effective_custom_model_id(s, "custom"), "other") << "blank custom model falls back";
    s.pi_model_id = " glm-4 ";
    EXPECT_EQ(effective_custom_model_id(s, "custom"), "glm-4");
    s.pi_model_id.reset();
    EXPECT_EQ(effective_custom_model_id(s, "custom"), "");
}

TEST(CustomModelSelection, TheStoredProfileCountsOnlyForItsEndpointAndModel) {
    st::BoxProfile profile;
    profile.context_window = 131072;
    st::Settings s;
    s.cloud_llm_backend = "custom";
    s.custom_llm_endpoint = "http://192.168.1.20:8000/v1/";
    // Stored without the endpoint's slash and with spaces around the model, so the lookup below
    // succeeds only if both are normalised.
    s.custom_llm_box_profile = st::box_profile_probe_to_json(profile, "http://192.168.1.20:8000/v1", " qwen3 ");

    const auto found = custom_profile_for_selection(s, "qwen3");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->context_window, 131072u);
    EXPECT_FALSE(custom_profile_for_selection(s, "llama"));

    st::Settings moved = s;
    moved.custom_llm_endpoint = "http://192.168.1.21:8000/v1";
    EXPECT_FALSE(custom_profile_for_selection(moved, "qwen3")) << "probed at another endpoint";

    st::Settings other = s;
    // The backend is still custom here; an explicit provider id takes precedence over it.
    other.pi_provider_id = "deepseek";
    EXPECT_FALSE(custom_profile_for_selection(other, "qwen3")) << "the agent uses another provider";

    st::Settings off = s;
    off.cloud_llm_backend = "deepseek";
    // With no provider id set and another backend, the provider is empty, which does not count as
    // the custom one.
    EXPECT_EQ(effective_pi_provider_id(off), "");
    EXPECT_EQ(effective_pi_provider_id(s), "quillmark-custom");
    EXPECT_FALSE(custom_profile_for_selection(off, "qwen3"));
}

}  // namespace
}  // namespace qm::agent_models
