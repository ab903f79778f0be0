/*
 * Runs courier queries against a fake provider and a test credential vault, checking both the
 * answer and the state the key is left in. The fixture points both provider bases at one fake, so
 * a test stores a key, may script an answer, queries, and then reads the key state and the
 * recorded requests. The later tests need neither vault nor fake provider: they feed parsed JSON
 * or fixed texts straight to the classifiers, extractors and error mapping.
 */
#include "enforcement/express/provider.h"

#include <gtest/gtest.h>

#include "foundation/credentials/credential_service_test_support.h"
#include "foundation/credentials/credential_sources.h"
#include "enforcement/express/errors.h"
#include "fakes/fake_courier.h"

namespace qm::express {
namespace {
namespace cr = qm::credentials;
using qm::testing::FakeCourier;

class CourierProvider : public cr::testing::CredentialServiceTest {
protected:
    // Dereferences broker, so a test asserts broker before calling this. The cell's lambda hands
    // out its own copy of the broker, yet key changes made through it show up in state_of, which
    // reads through the fixture.
    CourierProviderServices services() {
        CourierProviderServices s;
        s.kuaidi100_base = fake.base();
        s.juhe_base = fake.base();
        s.broker_cell = std::make_shared<cr::CredentialBrokerCell>(
            [b = *broker]() -> cr::CredentialResult<cr::CredentialBroker> { return b; });
        return s;
    }
    cr::CredentialState state_of(const cr::CredentialMetadata& m) { return get(m.handle)->state; }

    // One fake plays both providers. Its customer CUST1 equals the one in the kuaidi settings
    // below, so a rejected signature in these tests comes from the stored key and not from the
    // customer.
    FakeCourier fake{"CUST1", "kuaidi-key", "juhe-key"};
    CourierServiceSettings kuaidi{false, "CUST1"};
    CourierServiceSettings juhe{true, ""};
};

TEST_F(CourierProvider, Kuaidi100VerifiesAnUnverifiedKeyByItsFirstQuery) {
    ASSERT_TRUE(broker);
    const auto key = save("connector.kuaidi100", "kuaidi-key", /*valid=*/false);
    fake.kuaidi_answer("SF1234567890", R"({"result":true,"state":"0","data":[{"ftime":"2024-05-01 10:00:00","context":"运输中"}]})");
    // The number goes in with spaces around it while the answer is scripted under the bare number,
    // so the query succeeds only if it is trimmed before sending.
    auto r = query_courier_provider(kuaidi, "shunfeng", " SF1234567890 ", "1234", services());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->tracking_number, "SF1234567890");
    EXPECT_EQ(r->state_text, "在途");
    ASSERT_EQ(r->nodes.size(), 1u);
    EXPECT_EQ(state_of(key), cr::CredentialState::valid);
    const auto sent = fake.requests().back().form;
    // Compared as exact text because the signature is computed over this very string: a different
    // member order or added whitespace would change the sign value.
    EXPECT_EQ(sent.at("param"), R"({"com":"shunfeng","num":"SF1234567890","phone":"1234","resultv2":"4"})");
    EXPECT_EQ(sent.at("sign"), FakeCourier::md5_upper(sent.at("param") + "kuaidi-key" + "CUST1"));

    // Valid now: the ordinary path, which reports the provider's own refusal text.
    auto missing = query_courier_provider(kuaidi, "shunfeng", "SF000000", "1234", services());
    EXPECT_EQ(missing.error(), "快递100: 查询无结果");
}

TEST_F(CourierProvider, Kuaidi100WrongKeyIsRevoked) {
    ASSERT_TRUE(broker);
    const auto key = save("connector.kuaidi100", "wrong", false);
    auto r = query_courier_provider(kuaidi, "ems", "E1234", "", services());
    EXPECT_EQ(r.error(), "credential_activation_rejected:kuaidi_signature_rejected");
    EXPECT_EQ(state_of(key), cr::CredentialState::revoked);
    // The second call must be stopped by the revoked state left by the first. The error changes to
    // credential_not_ready and the request count stays at 1, so no further request reaches the
    // provider.
    auto again = query_courier_provider(kuaidi, "ems", "E1234", "", services());
    EXPECT_TRUE(again.error().starts_with("credential_not_ready: ")) << again.error();
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(CourierProvider, JuheKeyRefusedIsRevokedAndNotFoundLeavesItUnverified) {
    ASSERT_TRUE(broker);
    const auto wrong = save("connector.juhe_express", "nope", false);
    auto r = query_courier_provider(juhe, "ems", "E1234", "", services());
    EXPECT_EQ(r.error(), "credential_activation_rejected:juhe_key_rejected");
    // The full failure text, including the provider's detail after the colon, maps to one reason
    // code that does not name the provider.
    EXPECT_EQ(map_courier_error(r.error()).reason_code, "courier_credential_rejected");
    EXPECT_EQ(state_of(wrong), cr::CredentialState::revoked);
}

TEST_F(CourierProvider, JuheVerificationNotFoundAndOrdinaryAnswers) {
    ASSERT_TRUE(broker);
    const auto key = save("connector.juhe_express", "juhe-key", false);
    auto r = query_courier_provider(juhe, "ems", "E1234", "", services());
    // Nothing is scripted for E1234 yet, so the fake reports not found. That says nothing about
    // the key, which stays unverified, and the next query can still validate it.
    EXPECT_EQ(r.error(), "courier_not_found");
    EXPECT_EQ(state_of(key), cr::CredentialState::unverified);
    // The status is padded with spaces and the list runs oldest first. The result must still read
    // 在途 and start with the later node, 运输 of 2 May.
    fake.juhe_answer("E1234", R"({"resultcode":"200","error_code":0,"result":{"status_detail":" IN_TRANSIT ","list":[)"
                              R"({"datetime":"2024-05-01 10:00:00","remark":"揽收"},{"datetime":"2024-05-02 10:00:00","remark":"运输"}]}})");
    auto ok = query_courier_provider(juhe, "ems", "E1234", "", services());
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(state_of(key), cr::CredentialState::valid);
    EXPECT_EQ(ok->state_text, "在途");
    EXPECT_EQ(ok->nodes.front().context, "运输");
    EXPECT_EQ(fake.requests().back().form.at("com"), "ems");
    // An empty phone leaves the receiverPhone field out of the form altogether instead of sending
    // it blank.
    EXPECT_EQ(fake.requests().back().form.count("receiverPhone"), 0u);
}

TEST_F(CourierProvider, RefusalsBeforeAnyRequest) {
    // Both keys are stored first, so none of the refusals below can be caused by a missing key.
    ASSERT_TRUE(broker);
    save("connector.kuaidi100", "kuaidi-key");
    save("connector.juhe_express", "juhe-key");
    // A customer made only of spaces counts as not configured.
    EXPECT_EQ(query_courier_provider({false, "  "}, "ems", "E1234", "", services()).error(),
              "未配置快递100 customer / key,请到设置里填写(申请见 api.kuaidi100.com)");
    EXPECT_EQ(query_courier_provider(kuaidi, "ems", "   ", "", services()).error(), "运单号不能为空");
    EXPECT_EQ(query_courier_provider(juhe, "SF", "E1234", "", services()).error(), "courier_carrier_unsupported");
    EXPECT_EQ(query_courier_provider(juhe, "顺丰", "E1234", "", services()).error(), "courier_carrier_unsupported");
    // Checked once at the end, this covers the four queries above: each was refused without a
    // request going out.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CourierProvider, MissingKeyTexts) {
    ASSERT_TRUE(broker);
    // The kuaidi settings carry a customer, so the query gets past that check and fails at the
    // vault. The connector name after the colon matters, since courier_tool_error picks its
    // sentence by it.
    EXPECT_EQ(query_courier_provider(kuaidi, "ems", "E1234", "", services()).error(),
              "credential_missing: connector.kuaidi100");
    EXPECT_EQ(query_courier_provider(juhe, "ems", "E1234", "", services()).error(),
              "credential_missing: connector.juhe_express");
}

TEST(CourierClassify, JuheTable) {
    using K = ProviderOutcome::Kind;
    struct Case {
        int status;
        const char* body;
        K kind;
        const char* code;
    };
    // The error code may come as padded text (" 204304 "), a float (0.0) or signed text
    // ("+10012"). Success needs more than a zero code: the second row has resultcode 200 and
    // passes, the third lacks it and is unknown. A 502 status outweighs a zero code in the body,
    // and a body that is an array is still classified. Only 10009 is a rejection here; quota and
    // phone problems are Other, so they do not condemn the key.
    const Case cases[] = {
        {200, R"({"error_code":" 204304 "})", K::Other, "courier_not_found"},
        {200, R"({"error_code":0.0,"resultcode":"200","result":{}})", K::Success, ""},
        {200, R"({"error_code":0.0,"result":{}})", K::Other, "juhe_business_response_unknown"},
        {502, R"({"error_code":0,"result":{}})", K::Other, "juhe_server_error"},
        {200, R"({"error_code":999,"resultcode":"200","result":{}})", K::Other, "juhe_business_response_unknown"},
        {404, R"([])", K::Other, "juhe_client_response_unknown"},
        {200, R"({"error_code":"+10012"})", K::Other, "courier_quota_exhausted"},
        {200, R"({"error_code":10009})", K::Rejected, "juhe_key_rejected"},
        {200, R"({"error_code":204305})", K::Other, "courier_phone_mismatch"},
    };
    for (const auto& c : cases) {
        const auto o = classify_juhe_response(c.status, core::Json::parse(c.body));
        EXPECT_EQ(o.kind, c.kind) << c.body;
        // The code is compared only for failures; a success row's empty code is a filler.
        if (c.kind != K::Success) EXPECT_EQ(o.code, c.code) << c.body;
    }
    // The message alone is enough for a rejection, with no result or state member present. A bare
    // result of false, as in the next check, gives the unknown-response code instead.
    EXPECT_EQ(classify_kuaidi100_verification(200, core::Json::parse(R"({"message":"Signature ERROR"})")).kind, K::Rejected);
    EXPECT_EQ(classify_kuaidi100_verification(200, core::Json::parse(R"({"result":false})")).code,
              "kuaidi_business_response_unknown");
    EXPECT_EQ(classify_kuaidi100_verification(200, core::Json::parse(R"({"result":true})")).kind, K::Success);
}

TEST(CourierClassify, NodesAndResults) {
    // A null ftime still counts as present and gives an empty time, without falling back to "t1";
    // only a missing ftime lets time be used. The number 3 is not an object but still yields an
    // empty node, so the count stays 3.
    const auto nodes = extract_kuaidi100_nodes(core::Json::parse(R"([{"ftime":null,"time":"t1","context":"a"},{"time":"t2","context":"b"},3])"));
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].time, "");
    EXPECT_EQ(nodes[1].time, "t2");
    EXPECT_EQ(nodes[2].context, "");
    const auto arr = kuaidi100_verification_result(core::Json::parse("[]"), "ems", "E1");
    EXPECT_EQ(arr.state, "");
    EXPECT_EQ(arr.state_text, "未知");
    // An unrecognised status falls back to state "0" but keeps the text 未知. The first Kuaidi100
    // test shows "0" together with 在途, so the state alone does not tell the two apart.
    const auto unknown = juhe_query_result(core::Json::parse(R"({"result":{"status_detail":"奇怪"}})"), "ems", "E1");
    EXPECT_EQ(unknown.state, "0");
    EXPECT_EQ(unknown.state_text, "未知");
    EXPECT_EQ(build_kuaidi100_param("shunfeng", " SF1234567890 ", "  "),
              R"({"com":"shunfeng","num":"SF1234567890","resultv2":"4"})");
    EXPECT_EQ(kuaidi100_sign("p", "k", "c").size(), 32u);
    // Fixes the order of the signed parts: param, then key, then customer, hashed as "pkc".
    EXPECT_EQ(kuaidi100_sign("p", "k", "c"), FakeCourier::md5_upper("pkc"));
}

TEST(CourierToolErrors, Table) {
    EXPECT_EQ(courier_tool_error("courier_digest_key_unavailable").code, "courier_security_unavailable");
    EXPECT_EQ(courier_tool_error("credential_missing: connector.juhe_express").message,
              "聚合数据 Key 尚未配置，请到设置 → 外部服务配置");
    EXPECT_EQ(courier_tool_error("credential_missing: connector.kuaidi100").message,
              "快递100 key 尚未配置，请到设置 → 外部服务配置");
    EXPECT_EQ(courier_tool_error("courier_scope_not_found").message, "当前案件作用域已失效，未执行快递操作");
    // The provider's name in front of the code must not hide it: the text still maps to the public
    // service-unavailable code.
    EXPECT_EQ(courier_tool_error("聚合数据: juhe_server_error").code, "courier_service_unavailable");
    EXPECT_TRUE(is_courier_error_code("courier_carrier_unsupported"));
    // The scope code has its own sentence in courier_tool_error, yet is not counted as a courier
    // error code here.
    EXPECT_FALSE(is_courier_error_code("courier_scope_not_found"));
}

}  // namespace
}  // namespace qm::express
