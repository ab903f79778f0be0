/*
 * Checks the routing tables, the connector manifest, the authorization header and the handling of
 * failed calls, without contacting the service. Most tests run a table of inputs through one
 * function and print the failing input with the mismatch. Several expectations rest on the order
 * of the dataset lists and of QccErrorKind, so reordering either breaks tests as well as code.
 */
#include "tools/company_data/enterprise_routing.h"

#include <gtest/gtest.h>

#include "tools/company_data/qcc_client.h"
#include "models/connector_calls/input_validation.h"
#include "models/connectors/registry.h"
#include "models/connectors/tool_schema.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_text.h"
#include "law/yuandian/yuandian.h"

namespace qm::company_data {
namespace {

// Unwraps the parse result directly, so the literals passed in have to be valid JSON.
Json j(std::string_view text) { return core::parse_json(text).value(); }

// Each result is flattened into one string, so a single comparison covers the route or refusal
// with all its parts. The rows also fix the precedence rules: tyshxydm beats name for patent, and
// a string page "2" does not stop a shareholders call.
TEST(EnterpriseRouting, RoutesEachToolAndDatasetAsTheTablesSay) {
    struct Case {
        const char* tool;
        const char* args;
        // "server/tool/key/only" for a route, "yuandian:reason" or "unavailable:reason"
        const char* expected;
    } cases[] = {
        {"enterprise_search", R"({"name":" 甲公司 "})", "company/get_company_by_query/甲公司/0"},
        {"enterprise_search", R"({"name":"甲公司","mode":"Profile"})", "company/get_company_by_query/甲公司/0"},
        {"enterprise_search", R"({"name":"甲公司","mode":" profile "})", "company/get_company_registration_info/甲公司/0"},
        {"enterprise_search", R"({"name":"   "})", "yuandian:no_anchor"},
        {"enterprise_search", R"({})", "yuandian:no_anchor"},
        {"enterprise_dataset", R"({"dataset":"shareholders","id":"E1"})", "unavailable:yuandian_id_only"},
        {"enterprise_dataset", R"({"dataset":"shareholders"})", "unavailable:no_anchor"},
        {"enterprise_dataset", R"({"dataset":"shareholders","name":"甲公司","page":2})", "unavailable:page_beyond_first"},
        {"enterprise_dataset", R"({"dataset":"shareholders","name":"甲公司","page":"2"})",
         "company/get_shareholder_info/甲公司/1"},
        {"enterprise_dataset", R"({"dataset":"change_info","tyshxydm":"91310000MA1FL4XX3X","page":3})",
         "yuandian:page_beyond_first"},
        {"enterprise_dataset", R"({"dataset":"change_info","tyshxydm":"91310000MA1FL4XX3X"})",
         "company/get_change_records/91310000MA1FL4XX3X/0"},
        {"enterprise_dataset", R"({"dataset":"patent","name":"甲公司","tyshxydm":"91310000MA1FL4XX3X"})",
         "ipr/get_patent_info/91310000MA1FL4XX3X/0"},
        {"enterprise_dataset", R"({"dataset":"punishment","id":"E1"})", "yuandian:yuandian_id_only"},
        {"enterprise_dataset", R"({"dataset":"punishment"})", "yuandian:no_anchor"},
        {"enterprise_dataset", R"({"dataset":"writ_agg","name":"甲公司"})", "yuandian:no_qcc_mapping"},
        {"enterprise_dataset", R"({"name":"甲公司"})", "yuandian:no_qcc_mapping"},
        {"enterprise_dataset", R"({"dataset":"Shareholders","name":"甲公司"})", "yuandian:no_qcc_mapping"},
        {"search_laws", R"({"keyword":"合同"})", "yuandian:not_enterprise_tool"},
    };
    for (const auto& c : cases) {
        auto routed = route_enterprise_tool(c.tool, j(c.args));
        std::string got;
        // The last part is 1 only for a dataset from the exclusive table, so shareholders ends in
        // "/1" and change_info in "/0".
        if (auto* r = std::get_if<EnterpriseRoute>(&routed))
            got = r->server + "/" + r->tool + "/" + r->search_key + "/" + (r->qcc_only ? "1" : "0");
        else {
            const auto& refusal = std::get<EnterpriseRouteRefusal>(routed);
            got = std::string(refusal.route == RefusalRoute::yuandian ? "yuandian:" : "unavailable:") + refusal.reason;
        }
        EXPECT_EQ(got, c.expected) << c.tool << " " << c.args;
    }
}

// Ties the two tables here to the legal-data connector's enumeration, which the tool schema and
// the routing must agree on.
TEST(EnterpriseRouting, DatasetTablesAndEnumeration) {
    EXPECT_EQ(qcc_exclusive_datasets().size(), 24u);
    EXPECT_EQ(qcc_dataset_aliases().size(), 23u);
    const auto names = yuandian::enterprise_dataset_names();
    // The 48 names are 24 legal-data datasets, at indexes 0 to 23, followed by the 24 exclusive
    // ones. Asserted, not just expected, because the fixed indexes below would run past a shorter
    // list.
    ASSERT_EQ(names.size(), 48u);
    EXPECT_EQ(names.front(), "base_info");
    // This is the legal-data dataset without an alias, which is why there are 23 aliases for 24
    // names; routing it gives no_qcc_mapping.
    EXPECT_EQ(names[18], "writ_agg");
    EXPECT_EQ(names[24], "shareholders");
    EXPECT_EQ(names.back(), "news_sentiment");
    // Every alias is a legal-data dataset; no dataset is in both tables.
    for (const auto& alias : qcc_dataset_aliases()) {
        // The search stops at index 24, so an alias that matched only an exclusive name would fail
        // here.
        EXPECT_NE(std::find(names.begin(), names.begin() + 24, alias.dataset), names.begin() + 24) << alias.dataset;
        EXPECT_EQ(find_qcc_exclusive_dataset(alias.dataset), nullptr) << alias.dataset;
        EXPECT_NE(yuandian::find_enterprise_dataset(alias.dataset), nullptr) << alias.dataset;
    }
    // The company-data-only dimensions are the legal-data connector's list, in its order.
    ASSERT_EQ(yuandian::qichacha_only_datasets().size(), qcc_exclusive_datasets().size());
    // Compares by position, so a row moved in just one of the lists fails even if both hold the
    // same names. The size assertion above keeps the indexing in range.
    for (size_t i = 0; i < qcc_exclusive_datasets().size(); ++i) {
        EXPECT_EQ(yuandian::qichacha_only_datasets()[i].dataset, qcc_exclusive_datasets()[i].dataset);
        EXPECT_EQ(yuandian::qichacha_only_datasets()[i].label, qcc_exclusive_datasets()[i].label);
    }
}

// Registers the manifest as a connector and then validates arguments against the schema found
// through the registry, so the lookup by connector and tool id is covered too.
TEST(EnterpriseRouting, ManifestRegistersAndItsSchemasCheckArguments) {
    connectors::ConnectorRegistry registry;
    auto registered = connectors::register_connector_manifest(registry, qcc_builtin_connector_manifest(), true);
    // The lookup below needs a registered connector, so the test stops here and prints the
    // registration error.
    ASSERT_TRUE(registered.has_value()) << registered.error().code << ": " << registered.error().message;
    auto tool = connectors::find_connector_tool(registry, "builtin.qcc", "enterprise_dataset");
    ASSERT_TRUE(tool.has_value());
    // The validator returns a value only when it rejects the input; no value is turned into "ok"
    // so that both outcomes fit one table.
    auto check = [&](const Json& schema, std::string_view args) {
        auto v = connector_calls::validate_connector_tool_input(schema, j(args), {});
        return v ? v->code : std::string("ok");
    };
    // The limits are probed from outside and at the edge: tyshxydm values of 17 and 19 characters
    // fail, year 1899 fails and 2100 passes. The row with page 9 and no company passes as well,
    // because the schema leaves the page limit and the missing anchor to route_enterprise_tool.
    struct Case {
        const char* args;
        const char* code;
    } dataset_cases[] = {
        {R"({"dataset":"shareholders","name":"甲公司"})", "ok"},
        {R"({"dataset":"no_such","name":"甲公司"})", "input_schema_violation"},
        {R"({"dataset":"base_info","tyshxydm":"12345678901234567"})", "input_schema_violation"},
        {R"({"dataset":"base_info","tyshxydm":"1234567890123456789"})", "input_schema_violation"},
        {R"({"dataset":"base_info","year":1899})", "input_schema_violation"},
        {R"({"dataset":"base_info","year":2100,"page":9})", "ok"},
        {R"({"name":"甲公司"})", "input_schema_violation"},
    };
    for (const auto& c : dataset_cases) EXPECT_EQ(check((*tool)->input_schema, c.args), c.code) << c.args;
    // The search schema is taken straight from yuandian, the same source the manifest uses. A
    // top_k of 50 is accepted and 51 is not, and the name is required.
    const Json search = yuandian::enterprise_search_schema();
    EXPECT_EQ(check(search, R"({"name":"甲","top_k":50,"mode":"profile"})"), "ok");
    EXPECT_EQ(check(search, R"({"name":"甲","top_k":51})"), "input_schema_violation");
    EXPECT_EQ(check(search, R"({"top_k":5})"), "input_schema_violation");
}

// The rows separate a pasted scheme from a key that merely starts with the same letters. A tab
// after "bEaReR" counts as a separator, whereas "Bearerabc" and a lone "Bearer" are sent as keys
// behind a new scheme.
TEST(EnterpriseRouting, AuthorizationHeaderSendsTheSchemeOnce) {
    struct Case {
        const char* key;
        const char* header;
    } cases[] = {
        {"  Bearer   abc ", "Bearer abc"},
        {"Bearerabc", "Bearer Bearerabc"},
        {"bEaReR\ttok", "Bearer tok"},
        {"Bearer", "Bearer Bearer"},
        {" plain-key ", "Bearer plain-key"},
    };
    for (const auto& c : cases) {
        // A new map for each row, so a header left by an earlier row cannot make a later one pass.
        mcp_client::McpHeaders headers;
        qcc_authorization_header(headers, c.key);
        EXPECT_EQ(headers["Authorization"], c.header) << c.key;
    }
}

// Covers the order of evidence as well as the kinds. A 429 is rate_limited with an empty body but
// server_not_enabled when the body carries 300012, and a 400 turns from rejected into
// credits_exhausted when its text speaks of the balance. For JSON-RPC errors, a known code is
// enough with the text "x", and a telling text is enough without a code.
TEST(EnterpriseRouting, McpFailuresAreSortedIntoTheNineKinds) {
    using E = mcp_client::McpCallError;
    struct Case {
        E error;
        QccErrorKind kind;
    } cases[] = {
        {{E::HttpStatus{401, ""}}, QccErrorKind::auth_failed},
        {{E::HttpStatus{403, ""}}, QccErrorKind::auth_failed},
        {{E::HttpStatus{402, ""}}, QccErrorKind::credits_exhausted},
        {{E::HttpStatus{429, ""}}, QccErrorKind::rate_limited},
        {{E::HttpStatus{429, R"({"code":300012})"}}, QccErrorKind::server_not_enabled},
        {{E::HttpStatus{503, ""}}, QccErrorKind::server_error},
        {{E::HttpStatus{400, "bad"}}, QccErrorKind::rejected},
        {{E::HttpStatus{400, "余额不足"}}, QccErrorKind::credits_exhausted},
        {{E::JsonRpcError{200001, "x"}}, QccErrorKind::auth_failed},
        {{E::JsonRpcError{std::nullopt, "身份凭证无效"}}, QccErrorKind::auth_failed},
        {{E::JsonRpcError{300500, "x"}}, QccErrorKind::credits_exhausted},
        {{E::JsonRpcError{-32000, "Monthly QUOTA reached"}}, QccErrorKind::credits_exhausted},
        {{E::JsonRpcError{-32601, "no such tool"}}, QccErrorKind::rejected},
        {{E::TransportError{"reset"}}, QccErrorKind::network},
        {{E::DeadlinePassed{}}, QccErrorKind::timeout},
        {{E::BadReply{"x"}}, QccErrorKind::invalid_response},
    };
    // Comparing names instead of enumerators makes a failure print readable words, not small
    // integers.
    for (const auto& c : cases)
        EXPECT_EQ(qcc_error_kind_name(classify_mcp_call_error(c.error)), qcc_error_kind_name(c.kind)) << c.error.text();
}

// A code may be a number or a string with a sign and outer spaces, so " -42 " gives -42 and "+7"
// gives 7. Fractions, trailing letters, a value beyond 64 bits and anything but an object give no
// code.
TEST(EnterpriseRouting, ErrorCodesOfTheServiceText) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> code;
    } cases[] = {
        {R"({"code":200001})", 200001},
        {R"( {"error_code":" -42 "} )", -42},
        {R"({"errorCode":"+7"})", 7},
        {R"({"code":"12a","error_code":5})", std::nullopt},  // the first present member decides
        {R"({"code":1.5})", std::nullopt},
        {R"({"code":"99999999999999999999"})", std::nullopt},
        {R"([1])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(qcc_error_code_of(c.text), c.code) << c.text;
}

// The message contains the key on purpose, so the test shows both that the key is gone and that
// the marker took its place.
TEST(EnterpriseRouting, CallErrorsAreLoggedWithoutTheKeyAndRedacted) {
    auto error = new_qcc_call_error(QccErrorKind::credits_exhausted, 402, "HTTP 402: key sk-live-123 over", "sk-live-123",
                                    "company", "get_company_by_query");
    EXPECT_EQ(error.message.find("sk-live-123"), std::string::npos);
    EXPECT_NE(error.message.find("[REDACTED]"), std::string::npos);
    bool logged = false;
    // The log may hold lines from other tests in the same process, so every line is searched for
    // this one, not just the last.
    for (const auto& line : base::recent_log_lines())
        logged |= line.find("[qcc] call_failed server=company tool=get_company_by_query kind=credits_exhausted code=402") !=
                  std::string::npos;
    EXPECT_TRUE(logged);
    // A passed deadline carries neither a status nor an RPC code, so the record must keep its code
    // empty instead of using zero.
    auto timeout = qcc_call_error_from_mcp({mcp_client::McpCallError::DeadlinePassed{}}, "k", "risk", "get_x");
    EXPECT_EQ(timeout.kind, QccErrorKind::timeout);
    EXPECT_FALSE(timeout.code.has_value());
}

// With a code the sentence shows it in brackets, and without one the brackets vanish too. Network
// and timeout share one sentence.
TEST(EnterpriseRouting, VerificationMessages) {
    // At 500 characters this is longer than the 200 the sentence keeps, so the last row proves the
    // cut.
    const std::string long_message(500, 'x');
    struct Case {
        QccCallError error;
        std::string text;
    } cases[] = {
        {{QccErrorKind::auth_failed, 401, ""}, "企查查 API Key 无效或已失效（401），请检查后重新填写"},
        {{QccErrorKind::network, std::nullopt, ""}, "连不上企查查，请检查网络后重试"},
        {{QccErrorKind::timeout, std::nullopt, ""}, "连不上企查查，请检查网络后重试"},
        {{QccErrorKind::rejected, 500, long_message}, "企查查验证失败（500）：" + std::string(200, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(qcc_verification_message(c.error), c.text);
}

// Walks through the kinds by number, so a new enumerator is covered as soon as the count is
// raised.
TEST(EnterpriseRouting, ConnectorOutcomeOfEachKind) {
    for (int i = 0; i < kQccErrorKindCount; ++i) {
        const auto kind = static_cast<QccErrorKind>(i);
        auto outcome = qcc_connector_error(kind);
        auto* failure = std::get_if<connectors::AdapterFailure>(&outcome);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->code, qcc_error_code(kind));
        // Values 3 to 6 are rate_limited, server_error, network and timeout, the same four that
        // qcc_error_retryable accepts. Moving an enumerator across this range would break the
        // check.
        EXPECT_EQ(failure->retryable, i >= 3 && i <= 6) << failure->code;
        EXPECT_EQ(failure->form == connectors::AdapterFailure::Form::rate_limited, kind == QccErrorKind::rate_limited);
        // Each code must lead back to the kind it came from, which fails if two kinds ever share a
        // code.
        EXPECT_EQ(qcc_failure_class_from_code(failure->code), kind);
    }
    // Codes are matched with their case, so the upper-case spelling of a known code finds nothing.
    EXPECT_FALSE(qcc_failure_class_from_code("QCC_TIMEOUT").has_value());
}

}  // namespace
}  // namespace qm::company_data
