/*
 * Checks identifiers and versions, and assembles the tools and manifests of built-in connectors.
 * The parse functions return a CodedError for bad text, while the builders treat the same failure
 * as a wrong program constant and throw through static_fault. A free tool starts as a descriptor,
 * gains the common output schema, and becomes a ConnectorTool once its id is parsed and its
 * version stamped. Finished tools are then moved into a manifest. The remaining helpers supply the
 * schemas, cost models and credential requirements that go into these records.
 */
#include "models/connectors/manifest.h"

#include <fmt/format.h>

#include "foundation/core/panic.h"

namespace qm::connectors {

// Length is counted in bytes: 128 pass, 129 do not. The explicit ranges keep the result
// independent of the locale, and each byte of a non-ASCII UTF-8 character falls outside them.
// "search_local_kb" passes, "a b" fails on the space.
bool is_valid_identifier_text(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (unsigned char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The private constructor is reached only after the check, so a parsed value always satisfies the
// rule. The tag supplies the type name in the message: "a b" as a ToolId gives "invalid ToolId: a
// b".
template <typename Tag>
std::expected<Identifier<Tag>, CodedError> Identifier<Tag>::parse(std::string_view text) {
    if (!is_valid_identifier_text(text))
        return std::unexpected(base::new_coded_error_owned("invalid_identifier", fmt::format("invalid {}: {}", Tag::kName, text)));
    return Identifier(std::string(text));
}

// parse is defined in this source file, not in the header, so each tag needs an instantiation
// here; without one, other sources that call parse for that tag fail to link.
template class Identifier<ConnectorIdTag>;
template class Identifier<ToolIdTag>;
template class Identifier<CostEstimatorIdTag>;

std::expected<ConnectorId, CodedError> parse_connector_id(std::string_view text) { return ConnectorId::parse(text); }

// The error message is built from the input text. On success the original spelling is kept beside
// the parsed form.
std::expected<ToolVersion, CodedError> parse_tool_version(std::string_view text) {
    auto parsed = core::parse_semver(text);
    if (!parsed) return std::unexpected(base::new_coded_error_owned("invalid_semver", fmt::format("invalid semantic version: {}", text)));
    return ToolVersion{std::move(*parsed), std::string(text)};
}

namespace {

// A wrong constant of the program: ends the task that builds the manifest.
[[noreturn]] void static_fault(const char* what) { throw core::LocatedError(what); }

// Built-in connectors and tools share this version. The literal goes through the normal parser so
// that text and parsed value agree; fault tells which of the two was being built.
ToolVersion builtin_version(const char* fault) {
    auto v = parse_tool_version("1.0.0");
    if (!v) static_fault(fault);
    return std::move(*v);
}

}  // namespace

// The connector id is checked before anything is moved into the manifest, and tools keep the
// caller's order.
ConnectorManifest build_builtin_connector_manifest(std::string_view connector_id, std::string_view display_name,
                                                   std::vector<ConnectorTool> tools,
                                                   std::vector<CredentialRequirement> credential_requirements,
                                                   std::optional<std::string_view> health_check_tool) {
    auto id = ConnectorId::parse(connector_id);
    if (!id) static_fault("static connector id");
    ConnectorManifest m;
    m.connector_id = std::move(*id);
    m.display_name = std::string(display_name);
    m.tools = std::move(tools);
    m.credential_requirements = std::move(credential_requirements);
    if (health_check_tool) {
        // The name is checked only as an identifier, not looked up in the tools, so the caller
        // must keep the two in agreement.
        auto tool = ToolId::parse(*health_check_tool);
        if (!tool) static_fault("static tool id");
        m.health_check_tool = std::move(*tool);
    }
    m.version = builtin_version("static connector version");
    return m;
}

// The descriptor holds string views, which need to stay valid only during this call because the
// texts are copied into the tool.
ConnectorTool build_builtin_tool(const BuiltinToolDescriptor& d, Json output_schema) {
    auto id = ToolId::parse(d.tool_id);
    if (!id) static_fault("static tool id");
    ConnectorTool t;
    t.tool_id = std::move(*id);
    t.display_name = std::string(d.display_name);
    t.description = std::string(d.description);
    t.cost_model = d.cost_model;
    t.input_schema = d.input_schema;
    t.output_schema = std::move(output_schema);
    t.version = builtin_version("static tool version");
    t.effects = d.effects;
    // Copied as a field of its own, not derived from the effect bit of the same name; a caller
    // that wants both sets both.
    t.interactive_automation = d.interactive_automation;
    t.tool_call_mode = 1;
    return t;
}

// All three fields are required, so even a free tool has to report its credits, for example
// {"content": "x", "yuandian_credits_used": 0, "kb_hit": true}.
Json summary_output_schema() {
    Json props = Json::object();
    props["content"] = Json{{"type", "string"}};
    props["yuandian_credits_used"] = Json{{"type", "integer"}, {"minimum", 0}};
    props["kb_hit"] = Json{{"type", "boolean"}};
    Json s = Json::object();
    s["type"] = "object";
    s["properties"] = std::move(props);
    s["required"] = Json::array({"content", "yuandian_credits_used", "kb_hit"});
    s["additionalProperties"] = false;
    return s;
}

ConnectorTool build_summary_output_tool(const BuiltinToolDescriptor& descriptor) {
    return build_builtin_tool(descriptor, summary_output_schema());
}

ConnectorTool build_free_summary_tool(std::string_view tool_id, std::string_view display_name,
                                      std::string_view description, ToolEffects effects, Json input_schema) {
    BuiltinToolDescriptor d;
    // Sets the optional to a model of kind free, which is distinct from a tool that has no cost
    // model at all.
    d.cost_model = free_cost_model();
    d.input_schema = std::move(input_schema);
    d.tool_id = tool_id;
    d.display_name = display_name;
    d.description = description;
    d.effects = effects;
    return build_summary_output_tool(d);
}

Json empty_object_schema() {
    Json s = Json::object();
    s["type"] = "object";
    s["properties"] = Json::object();
    s["additionalProperties"] = false;
    return s;
}

// Names should be distinct: a repeated one yields a single property but appears twice in
// "required". An empty list gives an empty "required" array, where empty_object_schema leaves the
// key out.
Json required_strings_schema(const std::vector<std::string_view>& names) {
    Json props = Json::object();
    Json required = Json::array();
    for (auto name : names) {
        props[std::string(name)] = Json{{"type", "string"}, {"minLength", 1}};
        required.push_back(std::string(name));
    }
    Json s = Json::object();
    s["type"] = "object";
    s["properties"] = std::move(props);
    s["required"] = std::move(required);
    s["additionalProperties"] = false;
    return s;
}

// Relies on the member defaults: kind free, with no unit, estimator or usage field.
CostModel free_cost_model() { return CostModel{}; }

CostModel usage_estimate_cost_model(std::string_view estimator_id) {
    auto id = CostEstimatorId::parse(estimator_id);
    if (!id) static_fault("static estimator id");
    CostModel m;
    m.metering_kind = MeteringKind::usage_estimate;
    m.unit = "browser_millisecond";
    m.estimator_id = std::move(*id);
    return m;
}

// The initializer is positional: slot_id and secret_kind are both strings, so swapping those
// fields in the struct would still compile but exchange their values.
CredentialRequirement credential_requirement(std::string_view slot_id) {
    return CredentialRequirement{std::string(slot_id), "api_key", true};
}

}  // namespace qm::connectors
