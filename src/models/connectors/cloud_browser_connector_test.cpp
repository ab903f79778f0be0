/*
 * Checks the cloud browser manifest from the outside, by registering it and by running sample
 * values through its schemas. The first test covers identity, effects and the registry's refusals,
 * the second what the schemas accept and reject.
 */
#include "models/connectors/cloud_browser_connector.h"

#include <gtest/gtest.h>

#include "models/connector_calls/input_validation.h"
#include "models/connectors/registry.h"
#include "models/connectors/tool_schema.h"

namespace qm::connectors {
namespace {

// Gives the violation code, or nullopt when the value fits. EXPECT_FALSE on the result thus means
// "accepted" and EXPECT_TRUE means "rejected".
std::optional<std::string> violation(const Json& schema, const Json& value) {
    auto v = connector_calls::validate_connector_tool_input(
        schema, value, [](const Json& s) { return check_tool_schema(s, SchemaMode::input); });
    if (!v) return std::nullopt;
    return v->code;
}

TEST(CloudBrowserManifest, RegistersOnceWithItsTwoTools) {
    ConnectorRegistry registry;
    ASSERT_TRUE(register_connector_manifest(registry, build_cloud_browser_manifest(), true));
    auto again = register_connector_manifest(registry, build_cloud_browser_manifest(), true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "duplicate_connector_id");
    const auto m = build_cloud_browser_manifest();
    ASSERT_EQ(m.tools.size(), 2u);
    EXPECT_EQ(m.tools[0].tool_id.str(), "cloud_browser_quick_action");
    EXPECT_EQ(m.tools[0].effects, 0x060C);
    EXPECT_EQ(m.tools[1].effects, 0x0E0C);
    EXPECT_TRUE(m.tools[1].interactive_automation);
    EXPECT_EQ(m.credential_requirements.at(0).slot_id, "browser.cloudflare");

    // Clears the effect bit but leaves the tool's flag true. A fresh registry is used so that the
    // refusal comes from this mismatch and not from the duplicate id.
    auto broken = build_cloud_browser_manifest();
    broken.tools[1].effects &= ~effect::interactive_automation;
    ConnectorRegistry other;
    auto refused = register_connector_manifest(other, broken, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "interactive_automation_effect_mismatch");
}

TEST(CloudBrowserManifest, SchemasBoundTheInputs) {
    const auto m = build_cloud_browser_manifest();
    const Json& quick = m.tools[0].input_schema;
    const Json& session = m.tools[1].input_schema;
    EXPECT_FALSE(violation(quick, Json{{"url", "https://a.example/"}, {"action", "pdf"}}));
    EXPECT_TRUE(violation(quick, Json{{"url", "https://a.example/"}, {"action", "scrape"}}));
    EXPECT_FALSE(violation(session, Json{{"operations", Json::array()}}));  // the adapter refuses it
    EXPECT_TRUE(violation(session, Json{{"operations", Json::array({{{"action", "select"}}})}}));
    // The empty "content" is allowed, since that field has no minimum length; the undeclared
    // "extra" key is what breaks the schema.
    EXPECT_TRUE(violation(cloud_browser_output_schema(), Json{{"content", ""}, {"extra", 1}}));
}

}  // namespace
}  // namespace qm::connectors
