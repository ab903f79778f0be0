/*
 * Checks four areas: building a request from tool arguments, reading envelopes, headers and error
 * codes, sending with the retry rule, and the connector manifest. The first two tests touch no
 * network; they run tables of inputs through the functions and compare the resulting text or code.
 * The send test talks to a fake service that plays scripted replies and counts requests by path.
 * Its scenes share one fake and one wait counter, so later expected counts include the earlier
 * scenes and the order matters.
 */
#include "law/yuandian/yuandian.h"

#include <gtest/gtest.h>

#include "models/connectors/registry.h"
#include "foundation/core/json_text.h"
#include "fakes/fake_yuandian.h"

namespace qm::yuandian {
namespace {

// Folds success and failure into one string, so a table row can expect either a body or "error:"
// followed by the display text. The canonical form gives a fixed key order to compare against.
std::string body_of(std::string_view tool, const Json& args) {
    auto r = build_yuandian_request(tool, args);
    return r ? core::canonical_json_text(r->body) : "error:" + r.error().display();
}

TEST(YuandianRequests, BodiesQueriesAndCacheKeys) {
    struct Case {
        std::string tool;
        Json args;
        std::string body;
    };
    // "  广东省 " is trimmed and loses its suffix to become "广东", while "省市" loses everything and is
    // still sent as an empty "dy". A top_k of -1, 3.5 or 4294967296 (one above the 32-bit unsigned
    // maximum) is left out rather than clamped or refused. A filter list keeps only its text
    // items, and a filter with nothing left disappears from the body. The error for "unknown "
    // keeps the trailing space, so it shows the name as written.
    const std::vector<Case> cases{
        {"search_laws", Json::object(), R"({"keyword":""})"},
        {"search_regulations", Json::object(), "{}"},
        {"search_laws", {{"keyword", "k"}, {"dy", "  广东省 "}}, R"({"dy":"广东","keyword":"k"})"},
        {"search_laws", {{"keyword", "k"}, {"dy", "北京市"}}, R"({"dy":"北京","keyword":"k"})"},
        {"search_laws", {{"keyword", "k"}, {"dy", "省市"}}, R"({"dy":"","keyword":"k"})"},
        {"search_laws", {{"keyword", "k"}, {"search_mode", "and"}}, R"({"keyword":"k","search_mode":"AND"})"},
        {"search_laws", {{"keyword", "k"}, {"top_k", -1}}, R"({"keyword":"k"})"},
        {"search_laws", {{"keyword", "k"}, {"top_k", 3.5}}, R"({"keyword":"k"})"},
        {"search_laws", {{"keyword", "k"}, {"top_k", 4294967296ll}}, R"({"keyword":"k"})"},
        {"law_vector_search", {{"query", "q"}, {"fatiao_filter", {{"sxx", Json::array()}}}},
         R"({"query":"q","return_num":45,"rewrite_flag":true})"},
        {"law_vector_search", {{"query", "q"}, {"fatiao_filter", {{"sxx", Json::array({1, "现行有效"})}}}},
         R"({"fatiao_filter":{"sxx":["现行有效"]},"query":"q","return_num":45,"rewrite_flag":true})"},
        {"nope", Json::object(), "error:元典响应解析失败:unsupported_connector_tool:nope"},
        {"enterprise_dataset", {{"dataset", "unknown "}}, "error:元典响应解析失败:unsupported_enterprise_dataset:unknown "},
        {"enterprise_dataset", {{"dataset", "annual_report"}}, "error:元典响应解析失败:annual_report 需要 year 参数"},
    };
    for (const auto& c : cases) EXPECT_EQ(body_of(c.tool, c.args), c.body) << c.tool << " " << c.args.dump();

    // The dataset name is accepted with spaces around it, and page 0 is raised to 1. This tool
    // goes out as a GET, so its values travel in the query as text.
    auto page = build_yuandian_request("enterprise_dataset", {{"dataset", " change_info "}, {"page", 0}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->method, "GET");
    EXPECT_EQ(page->query.back(), (std::pair<std::string, std::string>{"pageNo", "1"}));
    // Here an unusable top_k becomes the default 10, unlike search_laws above, where the field is
    // dropped.
    auto search = build_yuandian_request("enterprise_search", {{"name", "甲公司"}, {"top_k", -1}});
    ASSERT_TRUE(search);
    EXPECT_EQ(search->query.back(), (std::pair<std::string, std::string>{"top_k", "10"}));

    // The identity keeps what was written; two estimates of one article read.
    EXPECT_EQ(core::canonical_json_text(yuandian_cache_key("search_laws", {{"keyword", "k"}, {"search_mode", "and"}})->second),
              R"({"keyword":"k","search_mode":"and"})");
    // Without any identifier the identity still has a key, the placeholder "-", instead of
    // failing.
    EXPECT_EQ(yuandian_cache_key("get_law_article", Json::object())->second["key"], "-");
    // Only the params are compared: an article named by fgid and a regulation detail named by id
    // come to the same ones.
    EXPECT_EQ(yuandian_cache_key("get_law_article", {{"fgid", "F1"}})->second,
              yuandian_cache_key("get_regulation_detail", {{"id", "F1"}})->second);
    // The same empty arguments cost 5 by tool name but 1 in the built request, so the two figures
    // are not interchangeable.
    EXPECT_EQ(estimated_tool_credits("get_law_article", Json::object()), 5u);
    EXPECT_EQ(build_yuandian_request("get_law_article", Json::object())->estimated_credits, 1u);
    EXPECT_EQ(estimated_tool_credits("enterprise_dataset", {{"dataset", "shareholders"}}), 0u);
    EXPECT_EQ(estimated_tool_credits("search_securities_laws", Json::object()), 15u);
}

TEST(YuandianResponses, EnvelopesHeadersAndCodes) {
    struct Envelope {
        Json body;
        std::string expect;  // "data" or the error's text
    };
    // A code may be a number or numeric text, and both 200 and 201 mean success, as does a missing
    // code. Code 0 is an error. A "message" that is present but null hides "msg", so the fallback
    // text appears and not "x". "+" and 1.5 do not read as integer codes, and the body is handed
    // back as data.
    const std::vector<Envelope> envelopes{
        {{{"code", "200"}}, "data"},
        {{{"code", 201}}, "data"},
        {{{"msg", "x"}}, "data"},
        {{{"code", 0}}, "元典业务错误 code=0:未提供错误信息"},
        {{{"code", 4001}}, "元典业务错误 code=4001:未提供错误信息"},
        {{{"code", 500}, {"message", nullptr}, {"msg", "x"}}, "元典业务错误 code=500:未提供错误信息"},
        {{{"code", "+"}}, "data"},
        {{{"code", 1.5}}, "data"},
    };
    for (const auto& e : envelopes) {
        auto r = yuandian_business_error(e.body);
        EXPECT_EQ(r ? std::string("data") : r.error().display(), e.expect) << e.body.dump();
    }
    // A leading plus is accepted; a minus, a trailing space or an empty value yields no figure
    // instead of zero.
    EXPECT_EQ(parse_credits_header("+7"), 7u);
    EXPECT_EQ(parse_credits_header("-7"), std::nullopt);
    EXPECT_EQ(parse_credits_header("7 "), std::nullopt);
    EXPECT_EQ(parse_credits_header(""), std::nullopt);

    struct Coded {
        YuandianError error;
        std::optional<std::string> code;
    };
    // Status 403 and business code 401 are ambiguous, so the text decides: a VIP message, a key
    // message and a credits message each get their own code, and other wording falls back. A
    // failed vector search takes its code from the inner error: business code 500 is written into
    // the name, while a 503 status gives a fixed one.
    const std::vector<Coded> codes{
        {YuandianError::bad_status(401, ""), "yuandian_unauthorized"},
        {YuandianError::bad_status(403, "VIP 权限不足"), "yuandian_vip_required"},
        {YuandianError::bad_status(403, "forbidden"), "yuandian_unauthorized"},
        {YuandianError::bad_status(429, ""), "yuandian_rate_limited"},
        {YuandianError::bad_status(503, ""), "yuandian_provider_failed"},
        {YuandianError::business(401, "API Key 无效"), "yuandian_unauthorized"},
        {YuandianError::business(401, "积分余额不足"), "yuandian_credits_exhausted"},
        {YuandianError::business(401, "其他"), "yuandian_provider_failed"},
        {YuandianError::parse("x"), "yuandian_provider_failed"},
        {YuandianError::wrap(YuandianError::Kind::SemanticUnavailable, YuandianError::business(500, "")),
         "yuandian_semantic_business_500_after_retry"},
        {YuandianError::wrap(YuandianError::Kind::SemanticUnavailable, YuandianError::bad_status(503, "")),
         "yuandian_semantic_search_unavailable_after_retry"},
        {YuandianError::missing_key(), "yuandian_credential_failed"},
        {YuandianError::network("reset", true), std::nullopt},
    };
    for (const auto& c : codes) {
        auto code = yuandian_error_code(c.error);
        // The code is unwrapped to an optional string so that the network row can expect no code
        // at all.
        EXPECT_EQ(code ? std::optional<std::string>(code->code) : std::nullopt, c.code) << c.error.display();
    }
    EXPECT_EQ(yuandian_key_fingerprint("key-a").size(), 16u);
    EXPECT_NE(yuandian_key_fingerprint("key-a"), yuandian_key_fingerprint("key-b"));
}

TEST(YuandianSend, OnlyAVectorSearchThatNeverReachedTheServiceOr5xxIsRetried) {
    qm::testing::FakeYuandian fake;
    fake.add_key("k-send-01");
    int waits = 0;
    auto transport = make_yuandian_transport(fake.url(), std::nullopt);
    ASSERT_TRUE(transport);
    // Captures the counter by reference, so it counts the waits before a retry without the test
    // sleeping.
    transport->wait = [&](std::chrono::milliseconds) { ++waits; };
    // The built request is dereferenced unchecked, so pass only arguments that are known to build.
    // The key must be the one added to the fake above.
    auto send = [&](std::string_view tool, const Json& args) {
        return send_yuandian_request(*transport, *build_yuandian_request(tool, args), "k-send-01",
                                     core::CancelToken::never());
    };
    using S = qm::testing::FakeYuandian::Scripted;
    // 503 on a keyword search: no retry.
    fake.script("/rh_ft_search", S::status_only(503));
    auto a = send("search_laws", {{"keyword", "x"}});
    ASSERT_FALSE(a);
    EXPECT_EQ(yuandian_error_code(a.error())->code, "yuandian_provider_failed");
    // A single request on the path shows that the 503 was returned as it came.
    EXPECT_EQ(fake.count("/rh_ft_search"), 1u);
    // 503 then success on the semantic search: one retry, the answer.
    fake.script("/law_vector_search", S::status_only(503));
    auto b = send("law_vector_search", {{"query", "q"}});
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(b->credits_used, 15u);
    EXPECT_TRUE(b->request_id);
    EXPECT_EQ(waits, 1);
    // A reset after the request arrived: outcome uncertain, no retry.
    fake.script("/law_vector_search", S::reset_after_request());
    auto c = send("law_vector_search", {{"query", "q2"}});
    ASSERT_FALSE(c);
    EXPECT_TRUE(is_outcome_uncertain(c.error()));
    // Two requests from the 503 scene plus this one make three; a retry here would make four and
    // raise the waits to 2.
    EXPECT_EQ(fake.count("/law_vector_search"), 3u);
    EXPECT_EQ(waits, 1);
    // A receipt id outside the identifier rule.
    fake.script("/rh_ft_search", S::raw_body(R"({"code":200,"receipt_id":"has space","data":[]})"));
    // The envelope's code 200 passes as success, yet the space in receipt_id rejects the whole
    // answer, with a bare text as the error.
    auto d = send("search_laws", {{"keyword", "r"}});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().display(), "invalid_provider_result_field");
}

TEST(YuandianManifest, RegistersWithSixteenToolsAndTheirEffects) {
    connectors::ConnectorRegistry registry;
    ASSERT_TRUE(connectors::register_connector_manifest(registry, yuandian_connector_manifest(), true));
    const auto m = yuandian_connector_manifest();
    ASSERT_EQ(m.tools.size(), 16u);
    EXPECT_EQ(m.tools.back().tool_id.str(), "get_user_balance");
    // Stops one short because the last tool, the balance query, has its own mask: 0x0204 lacks the
    // 0x0008 bit that the others carry.
    for (std::size_t i = 0; i + 1 < m.tools.size(); ++i) EXPECT_EQ(m.tools[i].effects, 0x020C) << i;
    EXPECT_EQ(m.tools.back().effects, 0x0204);
    // Picked by position, so inserting or moving a tool before the eleventh breaks these checks.
    const auto& dataset = m.tools[10];
    EXPECT_TRUE(dataset.description.ends_with("news_sentiment 新闻舆情。"));
    EXPECT_EQ(dataset.output_schema["required"], Json::array({"content", "yuandian_credits_used", "kb_hit"}));
    // The registry already holds this manifest, so registering it again must be refused.
    EXPECT_FALSE(connectors::register_connector_manifest(registry, yuandian_connector_manifest(), true));
}

}  // namespace
}  // namespace qm::yuandian
