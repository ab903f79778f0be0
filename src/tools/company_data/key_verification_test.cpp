/*
 * Runs verify_qcc_key against a fake service and checks the findings, the request that was sent
 * and the exact sentence for each kind of failure.
 */
#include "tools/company_data/key_verification.h"

#include <gtest/gtest.h>

#include "fakes/fake_qcc.h"

namespace qm::company_data {
namespace {

using qm::testing::FakeQcc;

TEST(KeyVerification, CompanyDataKeyIsProvedByTheToolListing) {
    FakeQcc fake;
    auto ok = verify_qcc_key(fake.endpoint(), "good-key");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ((*ok)["provider"], "qcc");
    EXPECT_EQ((*ok)["tool_count"], 3);
    ASSERT_EQ(fake.seen().size(), 1u);
    EXPECT_EQ(fake.seen()[0].server, "company");
    EXPECT_EQ(fake.seen()[0].method, "tools/list");
    EXPECT_EQ(fake.seen()[0].authorization, "Bearer good-key");

    // The 500 body echoes the key, so its expected text shows the redaction as well as the status.
    struct Case {
        FakeQcc::Behaviour behaviour;
        const char* text;
    } cases[] = {
        {FakeQcc::http_status(401), "企查查 API Key 无效或已失效（401），请检查后重新填写"},
        {FakeQcc::http_status(500, "bad-key-123 broke"), "企查查验证失败（500）：HTTP 500: [REDACTED] broke"},
        {[](const qm::testing::QccSeen& seen) {
             // The id is echoed to keep the JSON-RPC answer well formed; just the missing tools
             // array makes it fail.
             nlohmann::json body = {{"jsonrpc", "2.0"}, {"id", seen.request["id"]}, {"result", {{"x", 1}}}};
             return qm::testing::QccReply{200, body.dump()};
         },
         "企查查验证失败：tools/list 回包里没有 tools 数组"},
    };
    // The same key gets a new behaviour before each call, so one fake serves the whole table.
    for (const auto& c : cases) {
        fake.on_key("bad-key-123", c.behaviour);
        auto failed = verify_qcc_key(fake.endpoint(), "bad-key-123");
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), c.text);
    }
    // A closed port: the network sentence.
    auto down = verify_qcc_key("http://127.0.0.1:1/mcp", "k");
    ASSERT_FALSE(down.has_value());
    EXPECT_EQ(down.error(), "连不上企查查，请检查网络后重试");
}

}  // namespace
}  // namespace qm::company_data
