// The direct route's output limit and temperature come from the model's own
// entry in the settings.
#include <gtest/gtest.h>

#include "runs/live_session/run_request.h"

namespace qm::live_session {
namespace {

// Checks that a turn's limits come from the settings entry whose id matches the model, that
// temperatures are clamped to 0 to 2 and kept as whole thousandths, and that defaults fill the
// gaps.
TEST(DirectChatLimits, TemperatureIsClampedAndKeptInThousandths) {
    struct Case {
        float temperature;
        std::uint16_t milli;
    };
    // The last two rows round up at the half: 0.5 gives 1 and 1234.5 gives 1235, where truncation
    // would give 0 and 1234.
    const std::vector<Case> cases = {{0.7F, 700}, {2.5F, 2000}, {-1.0F, 0}, {0.0F, 0}, {2.0F, 2000}, {0.0005F, 1},
                                     {1.2345F, 1235}};
    for (const auto& c : cases) EXPECT_EQ(temperature_thousandths(c.temperature), c.milli) << c.temperature;
}

TEST(DirectChatLimits, TheModelsEntryGivesThemAndAnUnknownModelKeepsTheDefaults) {
    settings::Settings s;
    settings::AgentModelEntry box;
    box.id = "box-model";
    box.max_output_tokens = 4096;
    box.temperature = 0.7F;
    settings::AgentModelEntry bare;
    bare.id = "bare-model";
    bare.max_output_tokens = 0;  // nothing known
    s.custom_llm_models = {box, bare};

    const auto limits = direct_chat_limits(s, " box-model ");
    EXPECT_EQ(limits.max_tokens, 4096u);
    EXPECT_EQ(limits.temperature_milli, 700);
    // A limit of 0 counts as not given, so the bare entry ends with the same defaults as a model
    // without an entry.
    for (const char* model : {"bare-model", "other-model"}) {
        const auto fallback = direct_chat_limits(s, model);
        EXPECT_EQ(fallback.max_tokens, 8192u) << model;
        EXPECT_EQ(fallback.temperature_milli, 300) << model;
    }
}

}  // namespace
}  // namespace qm::live_session
