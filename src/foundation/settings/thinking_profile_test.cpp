/*
 * Feeds JSON text to read_thinking_profile_text and checks the record or the refusal that comes
 * back: an empty object, a full profile with a foreign key, and a table of bad inputs. The object
 * form read_thinking_profile is not called directly here.
 */
#include <gtest/gtest.h>

#include "foundation/settings/thinking_profile.h"

namespace qm::settings {
namespace {

using Json = nlohmann::ordered_json;

TEST(ThinkingProfile, EmptyObjectHasNothingButAnEmptyEffortList) {
    auto p = read_thinking_profile_text("{}");
    ASSERT_TRUE(p) << p.error();
    EXPECT_FALSE(p->format);
    EXPECT_FALSE(p->levels);
    EXPECT_FALSE(p->default_level);
    EXPECT_FALSE(p->response_field);
    EXPECT_FALSE(p->replay_field);
    EXPECT_TRUE(p->effort_values.empty());
}

TEST(ThinkingProfile, LevelsKeepTheirValuesAndOtherKeysAreSkipped) {
    auto p = read_thinking_profile_text(
        R"({"comment":"x","format":"effort","effort_values":["low","high"],)"
        R"("levels":{"low":{},"high":{"budget":4}},"default_level":"high",)"
        R"("response_field":"reasoning_content","replay_field":null})");
    ASSERT_TRUE(p) << p.error();
    // Has to hold before the next line dereferences `levels`. Json is the ordered kind, so that
    // comparison also requires "low" to come before "high", as in the input.
    ASSERT_TRUE(p->levels);
    EXPECT_EQ(*p->levels, Json::parse(R"({"low":{},"high":{"budget":4}})"));
    EXPECT_EQ(p->format, "effort");
    EXPECT_EQ(p->effort_values, (std::vector<std::string>{"low", "high"}));
    EXPECT_EQ(p->default_level, "high");
    EXPECT_EQ(p->response_field, "reasoning_content");
    // The input gives this key as null, which reads the same as leaving it out.
    EXPECT_FALSE(p->replay_field);
}

TEST(ThinkingProfile, RefusalsGiveNoRecord) {
    struct Case {
        const char* text;
        const char* error_part;
    } cases[] = {
        {R"({"levels":[]})", "\"levels\""},
        {R"({"format":"a","format":"b"})", "duplicate field `format`"},
        {R"({"effort_values":["low",1]})", "\"effort_values\""},
        {R"({"effort_values":"low"})", "\"effort_values\""},
        {R"({"default_level":3})", "\"default_level\""},
        {R"([])", "thinking profile object"},
        {R"({"format":)", "有效 JSON"},
    };
    for (const auto& c : cases) {
        auto p = read_thinking_profile_text(c.text);
        // Stops the test on an accepted input, because error() may only be called when there is no
        // value. The check below looks for a fragment, so the rest of the wording may change
        // freely.
        ASSERT_FALSE(p) << c.text;
        EXPECT_NE(p.error().find(c.error_part), std::string::npos) << c.text << " → " << p.error();
    }
    // A key of its own given twice is not the record's business.
    EXPECT_TRUE(read_thinking_profile_text(R"({"comment":1,"comment":2})"));
}

}  // namespace
}  // namespace qm::settings
