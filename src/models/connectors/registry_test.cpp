/*
 * Tests the registry, the identifier rules, the builders that throw and the schema subset. Small
 * helpers build a manifest that is valid by default, and each refusal case then spoils it in one
 * chosen way. Expected codes and messages are compared as exact text, so a reworded message or a
 * changed order of checks shows up here. One test uses the real built-in manifests; the others
 * build their own data.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "models/connectors/registry.h"
#include "models/connectors/local_knowledge_connector.h"
#include "models/connectors/tool_schema.h"
#include "models/connectors/workspace_connector.h"

namespace qm::connectors {
namespace {

// The interactive flag is derived from the effects, so the two agree unless a test changes one of
// them afterwards. This lets a case pass an effect value alone and still get beyond the mismatch
// check.
ConnectorTool free_tool(std::string_view id, ToolEffects effects = effect::read_host_data) {
    BuiltinToolDescriptor d;
    d.input_schema = empty_object_schema();
    d.tool_id = id;
    d.display_name = "读取";
    d.description = "读取一项数据。";
    d.effects = effects;
    d.interactive_automation = has_effect(effects, effect::interactive_automation);
    return build_summary_output_tool(d);
}

ConnectorManifest manifest_of(std::string_view id, std::vector<ConnectorTool> tools) {
    return build_builtin_connector_manifest(id, "测试连接器", std::move(tools), {}, std::nullopt);
}

// Both texts are optional so that a case can leave one out or make it blank; the rest of the model
// is the same for every caller.
CostModel discrete_credit(std::optional<std::string> unit, std::optional<std::string> usage) {
    CostModel m;
    m.unit = std::move(unit);
    // The result of parse is dereferenced without a test, so the text must be a valid id.
    m.estimator_id = *CostEstimatorId::parse("yuandian_catalog_price");
    m.usage_field = std::move(usage);
    m.credit_setting_a = m.credit_setting_b = 2;
    m.metering_kind = MeteringKind::discrete_credit;
    return m;
}

// `build` is a function, so a manifest is made only when its case runs, inside the trace that
// names the case.
struct BadManifest {
    std::string name;
    std::function<ConnectorManifest()> build;
    bool trusted;
    std::string code, message;
};

// The table follows the order of the checks in register_connector_manifest and check_tool, and
// each case is meant to pass all checks before its own. A new check placed earlier may therefore
// change the expected code of later cases. The duplicate connector id is missing here because it
// needs a registry that already holds an entry; the next test covers it.
TEST(ConnectorRegistry, RefusesBadManifestsWithTheFirstFailingCheck) {
    const std::vector<BadManifest> cases = {
        {"blank display name",
         [] {
             auto m = manifest_of("builtin.a", {free_tool("t")});
             m.display_name = "   ";
             return m;
         },
         true, "invalid_manifest", "connector display_name is empty"},
        {"no tools", [] { return manifest_of("builtin.a", {}); }, true, "invalid_manifest", "connector has no tools"},
        {"duplicate tool beats its own later faults",
         [] {
             auto second = free_tool("t");
             // The second tool has two faults, a repeated id and a blank description. The id is
             // tested before check_tool runs, so duplicate_tool_id is reported and not
             // invalid_manifest.
             second.description = " ";
             auto m = manifest_of("builtin.a", {free_tool("t"), second});
             return m;
         },
         true, "duplicate_tool_id", "t"},
        {"blank description",
         [] {
             auto t = free_tool("t");
             // U+3000 is the full-width space of Chinese text. It must count as blank, so a test
             // for ASCII spaces alone would let this description through.
             t.description = "\u3000";
             return manifest_of("builtin.a", {t});
         },
         true, "invalid_manifest", "tool t lacks display metadata"},
        {"open input schema",
         [] {
             auto t = free_tool("t");
             // The schema differs from a valid one only in having no additionalProperties. The
             // expected message starts with the code because check_schema puts it there.
             t.input_schema = Json{{"type", "object"}, {"properties", Json::object()}};
             return manifest_of("builtin.a", {t});
         },
         true, "open_input_schema_forbidden", "open_input_schema_forbidden: $ must set additionalProperties=false"},
        {"output schema outside the subset",
         [] {
             auto t = free_tool("t");
             // The input schema is left valid, since it is checked before the output schema and
             // would otherwise hide this fault.
             t.output_schema = Json{{"type", "object"}, {"oneOf", Json::array()}};
             return manifest_of("builtin.a", {t});
         },
         true, "unsupported_schema_keyword", "unsupported_schema_keyword: $/oneOf is outside the frozen schema subset"},
        {"interactive bit without the flag, before any allowlist",
         [] {
             auto t = free_tool("cloud_browser_quick_action", 0x0E0C);
             // The flag is cleared after building, while the effects keep the interactive bit. The
             // connector builtin.x is on no allowlist either, so the expected code shows that the
             // mismatch is found before a list is consulted.
             t.interactive_automation = false;
             return manifest_of("builtin.x", {t});
         },
         true, "interactive_automation_effect_mismatch", "builtin.x/cloud_browser_quick_action"},
        {"refused effect bit", [] { return manifest_of("builtin.a", {free_tool("t", 0x0081)}); }, true,
         "unsupported_builtin_effect", "t"},
        {"interactive automation untrusted",
         [] {
             // The connector and tool are the one allowlisted interactive pair, so the missing
             // trust is the only reason for the refusal.
             auto t = free_tool("cloud_browser_session", 0x0E0C);
             t.cost_model = usage_estimate_cost_model("cloudflare_browser_session_usage");
             return manifest_of("builtin.cloudflare-browser-run", {t});
         },
         false, "interactive_automation_requires_trusted_builtin", "builtin.cloudflare-browser-run/cloud_browser_session"},
        {"interactive quick action is not allowlisted although it may write",
         [] {
             // This pair is on the list for managed local writes but not on the one for
             // interactive automation. It shows that a place on one list does not count for the
             // other.
             auto t = free_tool("cloud_browser_quick_action", 0x0E0C);
             t.cost_model = usage_estimate_cost_model("cloudflare_browser_quick_action_usage");
             return manifest_of("builtin.cloudflare-browser-run", {t});
         },
         true, "interactive_automation_not_allowlisted", "builtin.cloudflare-browser-run/cloud_browser_quick_action"},
        {"managed write untrusted", [] { return manifest_of("builtin.workspace", {free_tool("propose_skill_candidate", 1025)}); },
         false, "managed_local_write_requires_trusted_builtin", "builtin.workspace/propose_skill_candidate"},
        {"managed write outside the allowlist", [] { return manifest_of("builtin.workspace", {free_tool("read_case_doc", 1025)}); },
         true, "managed_local_write_not_allowlisted", "builtin.workspace/read_case_doc"},
        {"paid without a cost model",
         [] {
             // 0x020C is the 0x0204 of the free web research tools plus 0x0008, which makes the
             // tool a paid one. Clearing the model then leaves nothing to say how usage is
             // metered.
             auto t = free_tool("search_laws", 0x020C);
             t.cost_model.reset();
             return manifest_of("builtin.yuandian", {t});
         },
         true, "paid_cost_model_required", "search_laws"},
        {"paid with a free model",
         [] {
             auto t = free_tool("search_laws", 0x020C);
             // A model is present here, so the first cost check passes and the second refuses its
             // free kind.
             t.cost_model = free_cost_model();
             return manifest_of("builtin.yuandian", {t});
         },
         true,
         "paid_cost_model_mismatch", "search_laws"},
        {"discrete credit with a blank unit",
         [] {
             auto t = free_tool("search_laws", 0x020C);
             // The unit is two spaces and the usage field is good, so only the blank unit can
             // cause the refusal.
             t.cost_model = discrete_credit("  ", "yuandian_credits_used");
             return manifest_of("builtin.yuandian", {t});
         },
         true, "discrete_credit_contract_required", "search_laws"},
        {"free tool with a usage estimate",
         [] {
             auto t = free_tool("exa_search", 0x0204);
             // 0x0204 lacks the paid bit, so this is the reverse mismatch: a model that meters
             // usage on a tool that declares none.
             t.cost_model = usage_estimate_cost_model("cloudflare_browser_session_usage");
             return manifest_of("builtin.exa", {t});
         },
         true, "cost_model_effect_mismatch", "exa_search"},
        {"health check names another connector's tool",
         [] {
             auto m = manifest_of("builtin.a", {free_tool("t")});
             // The id is well formed but belongs to no tool in this manifest, whose only tool is
             // "t". This check runs after all tools have passed.
             m.health_check_tool = *ToolId::parse("search_laws");
             return m;
         },
         true, "health_check_tool_not_found", "search_laws"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new registry, so no case can fail as a duplicate of an earlier one, and
        // the emptiness check below speaks for this case alone.
        ConnectorRegistry registry;
        auto registered = register_connector_manifest(registry, c.build(), c.trusted);
        // An ASSERT is needed here because reading error() from a successful result is undefined.
        ASSERT_FALSE(registered.has_value());
        EXPECT_EQ(registered.error().code, c.code);
        EXPECT_EQ(registered.error().message, c.message);
        EXPECT_TRUE(registry.manifests.empty()) << "a refused manifest leaves nothing behind";
    }
}

TEST(ConnectorRegistry, AdmitsPaidAndBrowserToolsWithTheirDeclarations) {
    ConnectorRegistry registry;
    auto paid = free_tool("search_laws", 0x020C);
    // With a unit and a usage field both given, the credit model meets the contract that the
    // refusal table breaks.
    paid.cost_model = discrete_credit("yuandian_credit", "yuandian_credits_used");
    ASSERT_TRUE(register_connector_manifest(registry, manifest_of("builtin.yuandian", {paid}), true));
    // 0x060C is 0x0E0C without 0x0800. The tool is then not interactive, so its place on the write
    // list is enough, and the same tool id that was refused above is admitted.
    auto quick = free_tool("cloud_browser_quick_action", 0x060C);
    quick.cost_model = usage_estimate_cost_model("cloudflare_browser_quick_action_usage");
    // 0x0E0C declares both interactive automation and a managed write, so this tool has to pass
    // both allowlists.
    auto session = free_tool("cloud_browser_session", 0x0E0C);
    session.cost_model = usage_estimate_cost_model("cloudflare_browser_session_usage");
    auto browser = manifest_of("builtin.cloudflare-browser-run", {quick, session});
    // The health check names the second tool, which shows that the whole tool list is searched and
    // not just its first entry.
    browser.health_check_tool = *ToolId::parse("cloud_browser_session");
    ASSERT_TRUE(register_connector_manifest(registry, browser, true));

    // The same id again is refused and the first stays.
    auto again = register_connector_manifest(registry, manifest_of("builtin.yuandian", {free_tool("other")}), true);
    // The refused manifest carries a different tool, "other". The two lookups that follow can then
    // tell whether the first manifest was kept, replaced or merged.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "duplicate_connector_id");
    EXPECT_EQ(again.error().message, "builtin.yuandian");
    auto kept = find_connector_tool(registry, "builtin.yuandian", "search_laws");
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)->effects, 0x020C);

    // The connector exists but the tool does not, so the message holds the tool id. For an unknown
    // connector it holds the connector id.
    auto missing = find_connector_tool(registry, "builtin.yuandian", "other");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "tool_not_found");
    EXPECT_EQ(missing.error().message, "other");
    auto unknown = find_connector(registry, "builtin.qcc");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, "connector_not_found");
    EXPECT_EQ(unknown.error().message, "builtin.qcc");
    // Ordered by the id's bytes.
    EXPECT_EQ(registry.manifests.begin()->first, "builtin.cloudflare-browser-run");
}

// The accepted and refused texts mark the edges of the rule: 128 characters pass and 129 do not,
// while an empty text, a space and a slash are refused. The refused text is repeated unchanged in
// the message, including a leading space.
TEST(ConnectorIdentifiers, FollowTheByteRule) {
    EXPECT_TRUE(parse_connector_id("builtin.qcc"));
    EXPECT_TRUE(parse_connector_id("q"));
    EXPECT_TRUE(ToolId::parse(std::string(128, 'a')));
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"", "invalid ConnectorId: "},
        {" builtin.qcc", "invalid ConnectorId:  builtin.qcc"},
        {"builtin/qcc", "invalid ConnectorId: builtin/qcc"},
        {std::string(129, 'a'), "invalid ConnectorId: " + std::string(129, 'a')},
    };
    for (const auto& [text, message] : bad) {
        auto parsed = parse_connector_id(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().code, "invalid_identifier");
        EXPECT_EQ(parsed.error().message, message);
    }
    // The message names the kind of id that failed, so the three id types can be told apart
    // although they are refused in the same way.
    auto tool = ToolId::parse("a b");
    ASSERT_FALSE(tool);
    EXPECT_EQ(tool.error().message, "invalid ToolId: a b");
    auto estimator = CostEstimatorId::parse("");
    ASSERT_FALSE(estimator);
    EXPECT_EQ(estimator.error().message, "invalid CostEstimatorId: ");
    // A version of two parts is refused, and under a code of its own, not the one shared by the
    // ids.
    EXPECT_FALSE(parse_tool_version("1.0"));
    EXPECT_EQ(parse_tool_version("1.0").error().code, "invalid_semver");
}

// The builders take constants of the program, so they throw on a malformed one and return no error
// value. register_builtin_connectors relies on this being an exception that it can catch.
TEST(ConnectorConstruction, AWrongConstantEndsOnlyTheBuildingTask) {
    EXPECT_THROW(build_builtin_connector_manifest("bad id", "x", {}, {}, std::nullopt), std::runtime_error);
    EXPECT_THROW(usage_estimate_cost_model("bad/estimator"), std::runtime_error);
    BuiltinToolDescriptor d;
    d.tool_id = "bad tool";
    EXPECT_THROW(build_builtin_tool(d, summary_output_schema()), std::runtime_error);
}

// Runs the composition used at start-up. A built-in manifest that no longer passes validation
// fails at the first assertion, with its code and message printed.
TEST(ConnectorRegistry, StartUpRegistersTheBuiltInManifests) {
    auto registration = register_builtin_connectors();
    ASSERT_TRUE(registration) << registration.error();
    ASSERT_TRUE(registration->registry);
    EXPECT_TRUE(find_connector(*registration->registry, kWorkspaceConnectorId));
    auto local_kb = find_connector(*registration->registry, kLocalKnowledgeConnectorId);
    ASSERT_TRUE(local_kb);
    EXPECT_EQ((*local_kb)->display_name, "本地法律知识库");
    EXPECT_TRUE((*local_kb)->credential_requirements.empty());
    std::vector<std::string> ids;
    for (const auto& tool : (*local_kb)->tools) {
        ids.push_back(tool.tool_id.str());
        // The id has just been added, so ids.size() is the tool's position counted from one. Tools
        // one to three must only read host data and the later six must only write local knowledge.
        // Moving a tool across that border, or giving it a second effect, fails here.
        EXPECT_EQ(tool.effects, ids.size() <= 3 ? effect::read_host_data : effect::local_knowledge_write) << ids.back();
        EXPECT_EQ(tool.cost_model->metering_kind, MeteringKind::free);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"search_local_kb", "read_kb_file", "get_local_kb_guide",
                                             "save_local_kb_material", "write_kb_file", "move_kb_file",
                                             "delete_kb_file", "promote_kb_wiki", "save_company_report"}));
}

// `code` and `message` are those of check_tool_schema itself, without the code prefix that
// registration adds to the message.
struct SchemaCase {
    Json schema;
    SchemaMode mode;
    std::string code, message;  // empty: passes
};

// Calls the schema check directly, so each fault is reported with the path of its node: $ is the
// root and $/properties/x is a property named x.
TEST(ToolSchemaSubset, ChecksEveryNodeAgainstTheFrozenSubset) {
    const Json closed = empty_object_schema();
    // Differs from the closed schema by having no additionalProperties. It is accepted as output
    // and refused as input, the one difference between the modes that the table shows.
    const Json open{{"type", "object"}, {"properties", Json::object()}};
    // Puts a node inside a closed parent. The root is then valid, and the reported fault must come
    // from the check of the nested node.
    const auto with_prop = [](Json prop) {
        Json s = empty_object_schema();
        s["properties"]["x"] = std::move(prop);
        return s;
    };
    // Many rows come in near pairs that show where a rule begins. A minimum of 0 passes but the
    // text "0" does not, and a maxLength is refused both as -1 and as 1.5. A required field "a"
    // gives one message when no properties are declared and another when they are declared but
    // empty.
    const std::vector<SchemaCase> cases = {
        {closed, SchemaMode::input, "", ""},
        {closed, SchemaMode::output, "", ""},
        {open, SchemaMode::output, "", ""},
        {open, SchemaMode::input, "open_input_schema_forbidden", "$ must set additionalProperties=false"},
        {with_prop(open), SchemaMode::input, "open_input_schema_forbidden", "$/properties/x must set additionalProperties=false"},
        {with_prop(Json{{"description", "说明"}}), SchemaMode::input, "invalid_tool_schema",
         "$/properties/x must declare type or a supported composition"},
        {with_prop(Json{{"type", "string"}, {"minItems", 1}}), SchemaMode::input, "unsupported_schema_keyword",
         "$/properties/x/minItems is outside the frozen schema subset"},
        {with_prop(Json{{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", 5}}), SchemaMode::input, "", ""},
        {with_prop(Json{{"type", "array"}}), SchemaMode::input, "invalid_tool_schema", "$/properties/x/items is required for arrays"},
        {with_prop(Json{{"type", "string"}, {"items", {{"type", "string"}}}}), SchemaMode::input, "invalid_tool_schema",
         "$/properties/x uses items without type=array"},
        {with_prop(Json{{"type", "string"}, {"required", Json::array()}}), SchemaMode::input, "invalid_tool_schema",
         "$/properties/x uses object keywords without type=object"},
        {with_prop(Json{{"type", Json::array({"string", "null"})}}), SchemaMode::input, "invalid_tool_schema",
         "$/properties/x/type must be a string"},
        {with_prop(Json{{"type", "date"}}), SchemaMode::input, "invalid_tool_schema", "$/properties/x/type has unsupported value date"},
        {with_prop(Json{{"type", "integer"}, {"minimum", 0}}), SchemaMode::input, "", ""},
        {with_prop(Json{{"type", "integer"}, {"minimum", "0"}}), SchemaMode::input, "invalid_tool_schema",
         "$/properties/x/minimum must be a number"},
        {with_prop(Json{{"type", "string"}, {"maxLength", -1}}), SchemaMode::input, "invalid_tool_schema",
         "$/properties/x/maxLength must be a non-negative integer"},
        {with_prop(Json{{"type", "string"}, {"maxLength", 1.5}}), SchemaMode::input, "invalid_tool_schema",
         "$/properties/x/maxLength must be a non-negative integer"},
        {with_prop(Json{{"type", "string"}, {"pattern", 1}}), SchemaMode::input, "invalid_tool_schema",
         "$/properties/x/pattern must be a string"},
        {with_prop(Json{{"type", "string"}, {"enum", Json::array()}}), SchemaMode::input, "invalid_tool_schema",
         "$/properties/x/enum must be a non-empty array"},
        {with_prop(Json{{"type", "string"}, {"enum", Json::array({"x"})}}), SchemaMode::input, "", ""},
        {Json{{"type", "object"}, {"required", Json::array({"a"})}, {"additionalProperties", false}}, SchemaMode::input,
         "invalid_tool_schema", "$/required needs declared properties"},
        {Json{{"type", "object"}, {"properties", Json::object()}, {"required", Json::array({"a"})}, {"additionalProperties", false}},
         SchemaMode::input, "invalid_tool_schema", "$/required field a is undeclared"},
        {Json{{"type", "object"}, {"additionalProperties", Json::object()}}, SchemaMode::output, "invalid_tool_schema",
         "$/additionalProperties must be a boolean"},
        {Json{{"type", "array"}, {"items", {{"type", "string"}}}}, SchemaMode::output, "invalid_tool_schema",
         "schema root type must be object"},
        {Json("object"), SchemaMode::output, "invalid_tool_schema", "schema root type must be object"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The rows have no names, so the index, counted from zero, is what identifies a failing
        // one.
        SCOPED_TRACE(i);
        auto checked = check_tool_schema(cases[i].schema, cases[i].mode);
        if (cases[i].code.empty()) {
            EXPECT_TRUE(checked) << checked.error().message;
            // A row that should pass has no error to read, so the checks below must be skipped.
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().code, cases[i].code);
        EXPECT_EQ(checked.error().message, cases[i].message);
    }
}

}  // namespace
}  // namespace qm::connectors
