/*
 * Pins the workspace connector's manifest and schemas to literal values, so a change to either has
 * to be repeated here. One group of tests builds a manifest and looks into its tools by position
 * or name; another compares it with the free schema functions, which must give the same values.
 * Small builders then make valid submissions, and a table of altered copies is run through the
 * schema walk for the exact violation text. The last test registers the manifest in fresh
 * registries, where the trust flag and earlier registrations decide the outcome. No state is
 * shared between tests.
 */
#include <gtest/gtest.h>

#include <set>

#include "models/connector_calls/input_validation.h"
#include "models/connectors/registry.h"
#include "models/connectors/repaired_arguments.h"
#include "models/connectors/tool_schema.h"
#include "models/connectors/workspace_connector.h"
#include "foundation/core/json.h"
#include "foundation/core/json_text.h"

namespace qm::connectors {
namespace {

// Returns a reference into the manifest's own tool list, so the manifest must outlive the result;
// the tests keep it in a local for that reason. The search is linear and yields the first match.
const ConnectorTool& tool_named(const ConnectorManifest& m, std::string_view name) {
    for (const auto& t : m.tools)
        if (t.tool_id.str() == name) return t;
    // Throwing fails the running test with the missing name, where returning some default tool
    // would let later checks compare the wrong schema.
    throw std::runtime_error("no tool " + std::string(name));
}

// Checks what the tools have in common in one loop, then the effect bits that differ by tool.
// Adding, removing or reordering a tool breaks the count or the positions below.
TEST(WorkspaceConnector, HoldsItsThirtyFiveToolsWithTheContractEffects) {
    const ConnectorManifest m = workspace_connector_manifest();
    EXPECT_EQ(m.connector_id.str(), "builtin.workspace");
    EXPECT_EQ(m.display_name, "派生工作区文件");
    EXPECT_EQ(m.version.text, "1.0.0");
    EXPECT_TRUE(m.credential_requirements.empty());
    EXPECT_FALSE(m.health_check_tool);
    // An assertion, not an expectation, because the fixed indexes below would read past the end of
    // a shorter list.
    ASSERT_EQ(m.tools.size(), 35u);
    EXPECT_EQ(m.tools.front().tool_id.str(), "list_installed_skills");
    // Indexes count from zero, so 13 is tool 14, the first of the case material group, and 28 is
    // tool 29, the first of the analysis and submission group. These two lines catch a tool
    // slipping from one group into another.
    EXPECT_EQ(m.tools[13].tool_id.str(), "list_case_docs");
    EXPECT_EQ(m.tools[28].tool_id.str(), "write_material_map");
    EXPECT_EQ(m.tools.back().tool_id.str(), "submit_timeline_items");

    std::set<std::string> names, managed, derived;
    for (const auto& t : m.tools) {
        SCOPED_TRACE(t.tool_id.str());
        // The insert reports false for a name already in the set, which makes this the check that
        // tool ids are unique within the connector.
        EXPECT_TRUE(names.insert(t.tool_id.str()).second);
        EXPECT_EQ(t.version.text, "1.0.0");
        EXPECT_FALSE(t.interactive_automation);
        EXPECT_EQ(t.tool_call_mode, 1);
        // Stops here if there is no cost model, since the next two lines dereference it.
        ASSERT_TRUE(t.cost_model);
        EXPECT_EQ(t.cost_model->metering_kind, MeteringKind::free);
        // The expression is true as soon as one of the three is set, so a free tool has to leave
        // them all empty.
        EXPECT_FALSE(t.cost_model->unit || t.cost_model->estimator_id || t.cost_model->usage_field);
        EXPECT_EQ(t.output_schema, summary_output_schema());
        EXPECT_FALSE(has_effect(t.effects, effect::paid_usage | effect::uses_credential | effect::interactive_automation |
                                               effect::refused_0080 | effect::refused_0100));
        EXPECT_TRUE(check_tool_schema(t.input_schema, SchemaMode::input)) << t.tool_id.str();
        if (has_effect(t.effects, effect::managed_local_write)) managed.insert(t.tool_id.str());
        if (has_effect(t.effects, effect::derived_write)) derived.insert(t.tool_id.str());
    }
    // Compared as a whole set, so a further tool gaining this effect fails just as one losing it
    // does. For derived writes only the number of tools is pinned.
    EXPECT_EQ(managed, (std::set<std::string>{"propose_skill_candidate", "write_case_sticky_note"}));
    EXPECT_EQ(derived.size(), 14u);
    // The grants of the analysis runs compare these exactly.
    for (auto name : {"list_case_docs", "read_case_doc", "find_in_document", "read_previous_case_overview_report",
                      "read_case_overview_change_set"})
        EXPECT_EQ(tool_named(m, name).effects, 3) << name;
    // The masks are compared as whole numbers, so one extra bit fails. 18 is 16 + 2, while
    // write_case_overview_projection below carries 16 alone: the two projection tools are not
    // interchangeable where effects are matched exactly.
    EXPECT_EQ(tool_named(m, "write_case_overview_report").effects, 18);
    EXPECT_EQ(tool_named(m, "submit_case_overview_projection").effects, 18);
    EXPECT_EQ(tool_named(m, "read_case_overview_report").effects, 1);
    EXPECT_EQ(tool_named(m, "write_case_overview_projection").effects, 16);
    // 1025 is 1024 + 1; the plain read above has just the 1.
    EXPECT_EQ(tool_named(m, "propose_skill_candidate").effects, 1025);
    // A fresh, equal value every time.
    EXPECT_EQ(workspace_connector_manifest().tools[23].input_schema, m.tools[23].input_schema);
}

// Samples the parts of the schemas that are easy to change by accident: required lists, patterns,
// limits and the field names of nested rows. Required lists are JSON arrays, so their order counts
// in the comparison.
TEST(WorkspaceConnector, SchemasKeepTheirDeclaredShapes) {
    const ConnectorManifest m = workspace_connector_manifest();
    // No "properties" at all, unlike the empty-object schema.
    EXPECT_EQ(core::to_json_text(tool_named(m, "list_case_docs").input_schema),
              R"({"type":"object","additionalProperties":false})");
    EXPECT_EQ(tool_named(m, "read_case_sticky_note").input_schema, empty_object_schema());
    EXPECT_EQ(tool_named(m, "create_workspace_file").input_schema["required"], Json::array({"title", "markdown"}));
    // A reference into m, like the ones below it; nothing is copied, and m has to stay alive and
    // unchanged while they are in use.
    const Json& units = tool_named(m, "read_case_source_units").input_schema["properties"];
    EXPECT_EQ(units["unit_refs"]["maxItems"], 16);
    EXPECT_EQ(units["unit_refs"]["items"]["pattern"], "^case-unit:[A-Za-z0-9_-]{16,128}$");
    const Json& staging = tool_named(m, "write_material_analysis_staging").input_schema["properties"]["analysis_payload"];
    EXPECT_EQ(staging["required"], Json::array({"summary", "evidence_candidates"}));
    // After C++ unescaping the class excludes slash and backslash, and the page number may not
    // start with zero: page:a:12 matches, page:a:0 and page:a/b:1 do not.
    EXPECT_EQ(staging["properties"]["evidence_candidates"]["items"]["properties"]["page_ref"]["pattern"],
              "^page:[^/\\\\]+:[1-9][0-9]*$");
    const Json& patch = tool_named(m, "write_case_domain_patch_proposal").input_schema["properties"]["patch_payload"];
    EXPECT_EQ(patch["properties"]["evidence_refs"]["items"]["pattern"], "^evidence:[^/\\\\]+$");
    EXPECT_EQ(patch["properties"]["schedule_event_candidates"]["items"]["properties"]["payload"]["properties"]["temporal"]
                   ["required"],
              Json::array({"temporalPrecision"}));
    // The timeline rows of this tool use description as their text field, and the second check
    // keeps note from being added beside it.
    const Json& timeline = tool_named(m, "write_case_overview_projection").input_schema["properties"]["case_timeline"];
    EXPECT_TRUE(timeline["items"]["properties"].contains("description"));
    EXPECT_FALSE(timeline["items"]["properties"].contains("note"));
}

// Guards against the manifest and the host tools drifting apart: the schema listed under each
// submission's tool name must equal the one its free function builds.
TEST(WorkspaceConnector, TheFourSubmissionsAreOneDefinition) {
    const ConnectorManifest m = workspace_connector_manifest();
    EXPECT_EQ(tool_named(m, "submit_case_overview_projection").input_schema, case_overview_projection_input_schema());
    EXPECT_EQ(tool_named(m, "submit_timeline_items").input_schema, timeline_items_input_schema());
    EXPECT_EQ(tool_named(m, "submit_timeline_parts").input_schema, timeline_parts_input_schema());
    EXPECT_EQ(tool_named(m, "submit_timeline_verdicts").input_schema, timeline_verdicts_input_schema());
    EXPECT_EQ(tool_named(m, "submit_timeline_parts").description, timeline_parts_tool_description());
    for (const Json& s : {case_overview_projection_input_schema(), timeline_items_input_schema(),
                          timeline_parts_input_schema(), timeline_verdicts_input_schema()}) {
        EXPECT_TRUE(check_tool_schema(s, SchemaMode::input));
        // Written out, every object's keys come in byte order.
        EXPECT_EQ(core::to_json_text(s), core::to_json_text(core::with_sorted_keys(s)));
    }
    // Six keys are required. zero_reason is the seventh key the schema knows and stays optional,
    // as the table of cases further down shows.
    const Json projection = case_overview_projection_input_schema();
    EXPECT_EQ(projection["required"], Json::array({"party_contacts", "fee_records", "case_timeline", "case_elements",
                                                   "material_catalog", "exclusion_suggestions"}));
    EXPECT_EQ(projection["properties"]["case_elements"]["properties"].size(), 16u);
    EXPECT_EQ(projection["properties"]["material_catalog"]["maxItems"], 1536);
    EXPECT_EQ(timeline_parts_input_schema()["properties"]["parts"]["maxItems"], 8);
    EXPECT_EQ(timeline_verdicts_input_schema()["properties"]["verdicts"]["maxItems"], 4096);
    EXPECT_EQ(timeline_items_input_schema()["required"], Json::array({"items"}));
}

// The smallest projection the schema accepts: the six required keys, each empty. An empty
// case_elements object passes because none of its sixteen keys is required. The cases copy this
// and change one thing.
core::Json projection_submission() {
    return core::Json{{"party_contacts", core::Json::array()},     {"fee_records", core::Json::array()},
                      {"case_timeline", core::Json::array()},      {"case_elements", core::Json::object()},
                      {"material_catalog", core::Json::array()},   {"exclusion_suggestions", core::Json::array()}};
}

// A valid timeline item; the cases remove its head or overfill its src_sids.
core::Json timeline_item() {
    return core::Json{{"id", "item-1"}, {"src_sids", core::Json::array({1, 2})}, {"head", "原告起诉"}};
}

// Takes the id as JSON rather than as an integer so that a case can pass text and reach the type
// violation.
core::Json timeline_part(core::Json id) {
    return core::Json{{"id", std::move(id)}, {"name", "起诉"}, {"sids", core::Json::array({1})}, {"first", "甲"},
                      {"last", "乙"}};
}

// Builds n verdicts numbered from 0, for testing the row limits on both sides. The empty why is
// deliberate input: the schema takes it as it is.
core::Json verdicts(size_t n) {
    core::Json list = core::Json::array();
    for (size_t i = 0; i < n; ++i) list.push_back(core::Json{{"i", i}, {"is_event", false}, {"why", ""}});
    return core::Json{{"verdicts", std::move(list)}};
}

// The four submissions' schemas as the connector validator's schema walk
// reads them: what satisfies each and the first violation of what does not.
TEST(WorkspaceConnector, TheSubmissionsSchemasAcceptAndRefuseAsDeclared) {
    // One row of the table: arguments to hold against a schema, and the full message expected from
    // the walk.
    struct Case {
        std::string name;
        core::Json schema, arguments;
        std::optional<std::string> violation;  // none: satisfies the schema
    };
    // Each invalid value below is a valid one with a single defect. With two defects the expected
    // message would depend on the order in which the walk visits the fields.
    core::Json no_elements = projection_submission();
    no_elements.erase("case_elements");
    core::Json empty_file_name = projection_submission();
    empty_file_name["material_catalog"].push_back(core::Json{{"file_name", ""}});
    core::Json extra_root = projection_submission();
    extra_root["notes"] = "x";
    core::Json with_reason = projection_submission();
    with_reason["zero_reason"] = "材料里没有费用记录";
    core::Json headless = timeline_item();
    headless.erase("head");
    core::Json crowded = timeline_item();
    crowded["src_sids"] = core::Json::array();
    // 0 to 64 makes 65 entries, enough to exceed the limit on source sentences.
    for (int i = 0; i < 65; ++i) crowded["src_sids"].push_back(i);
    core::Json nine_parts = core::Json{{"parts", core::Json::array()}};
    // Nine parts against a limit of eight; each has a numeric id, so the row count is the only
    // thing wrong.
    for (int i = 0; i < 9; ++i) nine_parts["parts"].push_back(timeline_part(i));

    const std::vector<Case> cases = {
        {"a projection without zero_reason", case_overview_projection_input_schema(), projection_submission(),
         std::nullopt},
        {"a projection with zero_reason", case_overview_projection_input_schema(), with_reason, std::nullopt},
        {"a projection without case_elements", case_overview_projection_input_schema(), no_elements,
         "$ is missing a required field"},
        {"a catalog row with an empty file name", case_overview_projection_input_schema(), empty_file_name,
         "$/material_catalog/0/file_name violates string length"},
        {"a key outside the seven", case_overview_projection_input_schema(), extra_root,
         "$ contains an undeclared field"},
        {"items without a title", timeline_items_input_schema(),
         core::Json{{"items", core::Json::array({timeline_item()})}}, std::nullopt},
        {"an item without head", timeline_items_input_schema(), core::Json{{"items", core::Json::array({headless})}},
         "$/items/0 is missing a required field"},
        {"an item with 65 source sentences", timeline_items_input_schema(),
         core::Json{{"items", core::Json::array({crowded})}}, "$/items/0/src_sids exceeds maxItems"},
        {"eight parts", timeline_parts_input_schema(), core::Json{{"parts", core::Json::array({timeline_part(1)})}},
         std::nullopt},
        {"nine parts", timeline_parts_input_schema(), nine_parts, "$/parts exceeds maxItems"},
        {"a part whose id is text", timeline_parts_input_schema(),
         core::Json{{"parts", core::Json::array({timeline_part("1")})}}, "$/parts/0/id has the wrong JSON type"},
        {"4096 verdicts", timeline_verdicts_input_schema(), verdicts(4096), std::nullopt},
        {"4097 verdicts", timeline_verdicts_input_schema(), verdicts(4097), "$/verdicts exceeds maxItems"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls the schema walk directly, without the general input bounds, which is why 4096
        // verdicts can pass here. Paths in the messages start from the "$" given as root and add
        // keys and array indexes, as in $/items/0/src_sids.
        const auto violation = connector_calls::check_value_against_schema(c.schema, c.arguments, "$", std::nullopt);
        if (!c.violation) {
            // The streamed text is evaluated only when the expectation fails, so the empty
            // optional is not dereferenced on success.
            EXPECT_FALSE(violation) << violation->code << ": " << violation->message;
            continue;
        }
        ASSERT_TRUE(violation);
        EXPECT_EQ(violation->code, "input_schema_violation");
        EXPECT_EQ(violation->message, *c.violation);
    }

    // The whole validator bounds the input before the schema is read: a
    // submission of more than 256 rows is refused whatever its schema allows.
    const ToolInputValidator validate = connector_tool_input_validator();
    // 256 rows pass and 257 do not, although this schema's own maxItems is 4096. The code differs
    // from input_schema_violation, which tells the two kinds of refusal apart.
    EXPECT_FALSE(validate(timeline_verdicts_input_schema(), verdicts(256)));
    EXPECT_EQ(validate(timeline_verdicts_input_schema(), verdicts(257))->code, "input_array_too_large");
    EXPECT_FALSE(validate(case_overview_projection_input_schema(), projection_submission()));
}

// The last argument of the registration call is the trust flag. The same manifest is refused or
// accepted on that flag alone.
TEST(WorkspaceConnector, RegistersOnlyAsATrustedBuiltIn) {
    ConnectorRegistry untrusted;
    auto refused = register_connector_manifest(untrusted, workspace_connector_manifest(), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "managed_local_write_requires_trusted_builtin");
    // The message gives connector id and tool id joined by a slash, and names one tool even though
    // the manifest has two with this effect.
    EXPECT_EQ(refused.error().message, "builtin.workspace/propose_skill_candidate");

    // A separate registry, so the outcome cannot depend on the refused attempt above.
    ConnectorRegistry trusted;
    ASSERT_TRUE(register_connector_manifest(trusted, workspace_connector_manifest(), true));
    // Registering is not idempotent: an equal manifest under an id already present is an error,
    // not a silent success.
    auto twice = register_connector_manifest(trusted, workspace_connector_manifest(), true);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().code, "duplicate_connector_id");
}

}  // namespace
}  // namespace qm::connectors
