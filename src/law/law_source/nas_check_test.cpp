/*
 * Tests the coverage line and the address check against a fake law service, with one case run
 * against the project's own service. The checks go through the command layer, so argument reading,
 * token storage, the saved source, the handshake and the report are exercised together. A case
 * saves a token first unless the missing token is its subject, and then replaces the fake's
 * answers for the paths it cares about.
 */
#include "law/law_source/nas_check.h"

#include <gtest/gtest.h>

#include "fakes/fake_law_service.h"
#include "law/law_source/law_source_test_support.h"

namespace qm::law_source {
namespace {

using core::Json;
using testing::kServiceToken;

// 地方性法规 with 7 comes before 未标类型 with 9 because a listed type outranks an unlisted one whatever
// the counts. The two unlisted types with 5 are ordered by their UTF-8 bytes: 乙 starts with E4 and
// 部 with E9.
TEST(LawDbCoverage, FixedOrderThenCountThenBytes) {
    law_db::LawDbInfo info;
    EXPECT_EQ(format_law_db_coverage(info), std::nullopt);
    info.coverage = std::vector<law_db::CoverageEntry>{};
    EXPECT_EQ(format_law_db_coverage(info), std::nullopt);
    info.coverage = std::vector<law_db::CoverageEntry>{
        {"部门规章", 5}, {"法律", 300}, {"未标类型", 9}, {"宪法", 1}, {"地方性法规", 7}, {"乙类", 5}};
    EXPECT_EQ(format_law_db_coverage(info), "宪法 1、法律 300、地方性法规 7、未标类型 9、乙类 5、部门规章 5");
}

// SetUp gives the info and semantic paths good answers, so a test overrides just the path it wants
// to fail. The coverage is listed with 法律 first, which makes the expected report prove the
// sorting.
class NasCheckTest : public testing::LawSourceTest {
protected:
    void SetUp() override {
        LawSourceTest::SetUp();
        fake.set("/v1/law/info", {200, R"({"result":{"schema_version":3,"corpus_version":"v1","data_cutoff":"2024-06-30",
            "snapshot_date":"2024-07-01","coverage":[{"law_type":"法律","count":300},{"law_type":"宪法","count":1}]},
            "corpus_version":"v1"})", {}});
        fake.set("/v1/law/semantic/search", {200, R"({"result":{"items":[],"unresolved":0},"corpus_version":"v1"})", {}});
    }
    void save_token() { ok(call("save_v5_law_nas_token", {{"token", kServiceToken}})); }
    commands::CommandAnswer check(Json args = Json::object()) { return call("check_v5_law_nas", std::move(args)); }
    qm::testing::FakeLawService fake;
};

TEST_F(NasCheckTest, ReportsTheCorpusAndAReadySearch) {
    save_token();
    // The saved choice plays no part: the typed address is checked.
    Json report = ok(check({{"nasUrl", "  " + fake.base_url() + "  "}}));
    EXPECT_EQ(report.dump(), Json({{"protocol", 1},
                                   {"corpus_version", "v1"},
                                   {"data_cutoff", "2024-06-30"},
                                   {"snapshot_date", "2024-07-01"},
                                   {"coverage", "宪法 1、法律 300"},
                                   {"semantic", "ready"},
                                   {"semantic_detail", nullptr}})
                                 .dump());
    EXPECT_EQ(fake.last_authorization(), "Bearer " + kServiceToken);
}

// The check itself succeeds in all three cases, which is why ok() wraps the call. The 200 case has
// a body that does not decode as a result, so it ends as unknown like the 500.
TEST_F(NasCheckTest, TheProbeOutcomeNamesTheSemanticState) {
    save_token();
    struct Case {
        int status;
        std::string body;
        std::string semantic;
    };
    const Case cases[] = {
        {503, R"({"error":{"code":"semantic_unavailable","message":"语义检索尚未启用"}})", "not_ready"},
        {200, R"({"result":{"items":"x"}})", "unknown"},
        {500, R"({"error":{"code":"internal","message":"boom"}})", "unknown"},
    };
    for (const auto& c : cases) {
        fake.set("/v1/law/semantic/search", {c.status, c.body, {}});
        Json report = ok(check({{"nasUrl", fake.base_url()}}));
        EXPECT_EQ(report["semantic"], c.semantic) << c.body;
        EXPECT_TRUE(report["semantic_detail"].is_string()) << c.body;
    }
}

TEST_F(NasCheckTest, ASavedAddressIsUsedWhenNoneIsTyped) {
    save_token();
    // Nothing is saved yet, so a blank typed address leaves no address to check.
    EXPECT_EQ(error_text(check({{"nasUrl", "   "}})), "请填写 NAS 法条服务的地址");
    ok(call("save_v5_law_source", {{"source", "nas"}, {"nasUrl", fake.base_url()}}));
    // Saving again with the source off shows that the check needs a saved address, not a selected
    // NAS source.
    ok(call("save_v5_law_source", {{"source", "off"}, {"nasUrl", fake.base_url()}}));
    EXPECT_EQ(ok(check({{"nasUrl", nullptr}}))["semantic"], "ready");
}

TEST_F(NasCheckTest, NoTokenIsRefusedBeforeAnyRequest) {
    // The log may already hold such lines, so the test compares the count before and after.
    const auto before = count_lines("[law-source] nas check: token unavailable (unauthorized)");
    EXPECT_EQ(error_text(check({{"nasUrl", fake.base_url()}})), "尚未设置 NAS 令牌：请在设置里填写");
    EXPECT_EQ(count_lines("[law-source] nas check: token unavailable (unauthorized)"), before + 1);
    // No hit on /health shows that the token is leased before the handshake starts.
    EXPECT_EQ(fake.hits("/health"), 0);
}

TEST_F(NasCheckTest, AnotherProtocolIsAMismatch) {
    save_token();
    fake.set("/health", {200, R"({"protocol":2,"ready":true})", {}});
    const auto before = count_lines("[law-source] nas check failed: protocol_mismatch");
    EXPECT_EQ(error_text(check({{"nasUrl", fake.base_url()}})), "NAS 服务版本与卷宗台不匹配：服务 2，卷宗台 1");
    EXPECT_EQ(count_lines("[law-source] nas check failed: protocol_mismatch"), before + 1);
}

TEST_F(NasCheckTest, OnlyAPassingCheckLiftsTheCoolDown) {
    save_token();
    const std::string key = fake.base_url();
    // Three recorded failures are enough to start the cool-down that the rest of the test watches.
    for (int i = 0; i < 3; ++i) record_nas_unreachable(key);
    ASSERT_TRUE(nas_cooldown_remaining(key));
    // The 500 makes the handshake fail, so the check returns before it reaches the call that
    // forgets failures.
    fake.set("/health", {500, "{}", {}});
    EXPECT_FALSE(check({{"nasUrl", key}}).ok());
    EXPECT_TRUE(nas_cooldown_remaining(key));
    fake.set("/health", {200, R"({"protocol":1,"ready":true,"corpus_version":"v1"})", {}});
    ok(check({{"nasUrl", key}}));
    EXPECT_FALSE(nas_cooldown_remaining(key));
}

TEST_F(NasCheckTest, OurLawServiceReportsItsFileAndNoSemanticSearch) {
    save_token();
    start_service(sample_copy(), kServiceToken);
    Json report = ok(check({{"nasUrl", service_url()}}));
    EXPECT_EQ(report["semantic"], "not_ready");
    ASSERT_TRUE(report["coverage"].is_string());
    // The sample's coverage must start with one of the two highest ranked types; the counts are
    // left open.
    EXPECT_TRUE(report["coverage"].get<std::string>().starts_with("宪法 ") ||
                report["coverage"].get<std::string>().starts_with("法律 "));
}

}  // namespace
}  // namespace qm::law_source
