/*
 * Builds the manifest through which the cloud browser's two tools are registered, together with
 * the JSON schemas that bound their input and output. Small helpers write the repeated schema
 * parts, and build_cloud_browser_manifest fills one descriptor per tool, turns each into a
 * ConnectorTool with the shared output schema, and joins both under a single credential slot.
 * Nothing here opens a page or keeps state, so each call yields an equal, independent description.
 */
#include "models/connectors/cloud_browser_connector.h"

namespace qm::connectors {

namespace {

Json strings(std::initializer_list<std::string_view> values) {
    Json out = Json::array();
    for (auto v : values) out.push_back(std::string(v));
    return out;
}

// A max_length of zero or less leaves "maxLength" out, so the string then has a lower bound only.
Json text(int min_length, int max_length) {
    Json s{{"type", "string"}, {"minLength", min_length}};
    if (max_length > 0) s["maxLength"] = max_length;
    return s;
}

// Setting additionalProperties to false makes a misspelt or unknown key a violation instead of
// something silently ignored. A new field must therefore be added to the properties before a
// caller may send it.
Json closed(Json properties, std::initializer_list<std::string_view> required) {
    return Json{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", strings(required)},
                {"additionalProperties", false}};
}

// The bits add up to 0x060C for the quick action, and interactive_automation raises that to 0x0E0C
// for the session. The manifest test pins both numbers.
constexpr ToolEffects kQuickEffects =
    effect::network_egress | effect::paid_usage | effect::uses_credential | effect::managed_local_write;
constexpr ToolEffects kSessionEffects = kQuickEffects | effect::interactive_automation;

}  // namespace

Json cloud_browser_output_schema() {
    Json p = Json::object();
    p["content"] = Json{{"type", "string"}};
    p["artifact_ref"] = text(1, 256);
    p["mime_type"] = Json{{"type", "string"},
                          {"enum", strings({"text/plain", "text/html", "text/html; charset=utf-8", "text/markdown",
                                            "text/markdown; charset=utf-8", "application/pdf", "image/png", "image/jpeg",
                                            "application/json"})}};
    p["session_handle"] = text(1, 160);
    p["observation_id"] = text(1, 160);
    p["usage_ms"] = Json{{"type", "integer"}, {"minimum", 0}};
    p["done"] = Json{{"type", "boolean"}};
    return closed(std::move(p), {"content"});
}

ConnectorManifest build_cloud_browser_manifest() {
    Json quick = Json::object();
    quick["url"] = text(8, 2048);
    quick["action"] = Json{{"type", "string"},
                           {"enum", strings({"screenshot", "content", "pdf", "markdown", "snapshot",
                                             "accessibility_tree", "links"})}};
    quick["wait_until"] = Json{{"type", "string"}, {"enum", strings({"load", "dom_content_loaded"})}};
    quick["timeout_ms"] = Json{{"type", "integer"}, {"minimum", 1000}, {"maximum", 30000}};
    quick["full_page"] = Json{{"type", "boolean"}};
    BuiltinToolDescriptor q;
    q.cost_model = usage_estimate_cost_model("cloudflare_browser_quick_action_usage");
    q.input_schema = closed(std::move(quick), {"url", "action"});
    q.tool_id = kCloudBrowserQuickTool;
    q.display_name = "云浏览器快速操作";
    q.description = "使用 Cloudflare Kitesurf 在云端临时打开公开网页，读取内容或生成截图等核查产物。";
    q.effects = kQuickEffects;
    q.interactive_automation = false;
    ConnectorTool quick_tool = build_builtin_tool(q, cloud_browser_output_schema());

    Json op = Json::object();
    op["action"] = Json{{"type", "string"},
                        {"enum", strings({"open", "navigate", "observe", "click", "type", "scroll", "wait", "back",
                                          "forward", "reload", "screenshot", "close"})}};
    op["url"] = text(8, 2048);
    op["ref"] = text(1, 128);
    op["text"] = Json{{"type", "string"}, {"maxLength", 2000}};
    op["direction"] = Json{{"type", "string"}, {"enum", strings({"up", "down"})}};
    op["amount"] = Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 3}};
    op["wait_ms"] = Json{{"type", "integer"}, {"minimum", 100}, {"maximum", 5000}};
    op["full_page"] = Json{{"type", "boolean"}};
    Json session = Json::object();
    session["session_handle"] = text(1, 160);
    // Only "action" is required in an operation, because fields such as "url" or "amount" serve
    // some actions and not others. There is no minItems, so an empty list passes the schema, while
    // a seventh operation breaks it.
    session["operations"] = Json{{"type", "array"}, {"maxItems", 6}, {"items", closed(std::move(op), {"action"})}};
    BuiltinToolDescriptor s;
    s.cost_model = usage_estimate_cost_model("cloudflare_browser_session_usage");
    s.input_schema = closed(std::move(session), {"operations"});
    s.tool_id = kCloudBrowserSessionTool;
    s.display_name = "云浏览器交互会话";
    s.description = "在受限、短时的 Cloudflare 云端浏览器会话中观察页面，并按语义引用执行同域只读导航、搜索条件赋值、翻页和截图。";
    s.effects = kSessionEffects;
    // This flag must agree with the interactive_automation bit in the effects: registration
    // refuses a tool where the two differ, so change them together.
    s.interactive_automation = true;
    ConnectorTool session_tool = build_builtin_tool(s, cloud_browser_output_schema());

    // The order is visible to callers that index the list: the quick action is tool 0 and the
    // session tool 1.
    std::vector<ConnectorTool> tools;
    tools.push_back(std::move(quick_tool));
    tools.push_back(std::move(session_tool));
    return build_builtin_connector_manifest(kCloudBrowserConnectorId, "Cloudflare 云浏览器", std::move(tools),
                                            {credential_requirement(kCloudBrowserCredentialSlot)}, std::nullopt);
}

}  // namespace qm::connectors
