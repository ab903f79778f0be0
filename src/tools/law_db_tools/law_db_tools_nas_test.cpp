/*
 * Runs the law-database tools against two openers, one over a local copy of the sample file and
 * one over a client connected to a service that serves its own copy, and expects equal answers
 * once the parts that name the source are taken out. The opener in LawDbToolEnv is what differs
 * between the two runs; arguments and tool functions are the same. A second test points the opener
 * at a fake service that refuses searches, and checks which wording the agent reads for a busy
 * service and for one that rejects the token.
 */
#include "foundation/core/utf8.h"
#include "tools/law_db_tools/law_db_tools.h"
#include "law/law_source/law_source_test_support.h"

namespace qm::law_db_tools {
namespace {

using core::Json;
using law_source::testing::kServiceToken;

// The tools answer alike over the file and over our NAS service on the same file.
class LawDbToolsNasTest : public law_source::testing::LawSourceTest {
protected:
    // The base SetUp has to run before the service is started and the samples are copied. The
    // service gets a copy under its own name, while local_path is a second copy that the local
    // opener reads.
    void SetUp() override {
        LawSourceTest::SetUp();
        start_service(sample_copy("served.db"), kServiceToken);
        local_path = sample_copy();
    }
    LawDbToolEnv env_for(bool nas) {
        LawDbToolEnv env;
        env.kind = nas ? law_tools::LawSourceKind::nas : law_tools::LawSourceKind::local_file;
        // The lambda runs when a tool opens its source, not here, so it reads local_path and
        // service_url() at that moment. It captures the fixture by pointer, so the env must not
        // outlive the test.
        env.open = [this, nas]() -> ToolResult<law_source::LawSource> {
            if (!nas) return law_source::LawSource{std::move(*law_db::open_law_db(local_path))};
            auto address = law_source::parse_nas_address(service_url());
            auto client = law_source::connect_nas_law_client(*address, law_source::kLawSourceClientOptions,
                                                             law_source::fixed_nas_token(kServiceToken));
            if (!client) return std::unexpected(law_source_tool_error(client.error()));
            return law_source::LawSource{std::move(*client)};
        };
        return env;
    }
    // The answer without what names the source; notes name it by its label.
    static std::string comparable(Json j) {
        // The batch tool puts a receipt on each article, so receipts are removed at both levels.
        // The _quillmark_cite links are left in, which means a link that differed between the two
        // sources would fail the comparison.
        j.erase("source");
        j.erase("_quillmark_cite_receipt");
        if (j.contains("articles") && j["articles"].is_array())
            for (auto& a : j["articles"]) a.erase("_quillmark_cite_receipt");
        return core::replace_every(j.dump(), "NAS 法条库", "本机法条库");
    }
    std::string local_path;
};

TEST_F(LawDbToolsNasTest, TheToolsAnswerAlikeOverTheNasService) {
    using Tool = ToolResult<ToolOutput> (*)(const LawDbToolEnv&, const Json&, const ToolCallContext&);
    // The calls cover a short name, a dated question, an article the law lacks, a list with one
    // absent article, a range, and a check in which one cited law is absent from the sample.
    const std::pair<Tool, Json> calls[] = {
        {law_db_get_article, {{"law_name", "民诉法"}, {"article_number", "第一百二十二条"}}},
        {law_db_get_article, {{"law_name", "民法典"}, {"article_number", 585}, {"as_of_date", "2022-01-01"}}},
        {law_db_get_article, {{"law_name", "劳动合同法"}, {"article_number", 100}}},
        {law_db_get_articles, {{"law_name", "民法典"}, {"articles", Json::array({585, "第五百七十七条", "第九百条"})}}},
        {law_db_get_articles, {{"law_name", "民法典"}, {"from", 577}, {"to", 585}}},
        {law_db_verify, {{"citations", Json::array({"《劳动合同法》第十条、第八十二条", "《消费者权益保护法》第五十五条"})}}},
    };
    for (const auto& [tool, args] : calls) {
        // env_for builds a new env, and with it a new receipt registry, so no call uses up
        // receipts of an earlier one and both sides start equal.
        auto local = tool(env_for(false), args, {});
        auto nas = tool(env_for(true), args, {});
        ASSERT_TRUE(local.has_value()) << args.dump() << local.error().text();
        ASSERT_TRUE(nas.has_value()) << args.dump() << nas.error().text();
        const Json l = Json::parse(local->content), n = Json::parse(nas->content);
        EXPECT_EQ(n["source"], "NAS 法条库");
        EXPECT_EQ(comparable(l), comparable(n)) << args.dump();
    }
    // Both ends count: 1 to 31 is 31 numbers, one over the limit of 30.
    auto range = law_db_get_articles(env_for(true), {{"law_name", "民法典"}, {"from", 1}, {"to", 31}}, {});
    ASSERT_FALSE(range.has_value());
    EXPECT_EQ(range.error().message, "区间共 31 个条号，超过单次 30 条的上限；请分段取（例：先取 1–30 条，再取下一段）");
}

}  // namespace
}  // namespace qm::law_db_tools

#include "fakes/fake_law_service.h"

namespace qm::law_db_tools {
namespace {

// A NAS service that is busy and then refuses: the agent reads the busy text
// and then the unavailable one, never a plain miss.
TEST(LawDbToolsNasFailures, BusyThenUnavailable) {
    // This state is cleared through free functions and does not belong to the env, so it is
    // emptied before the test and again at the end to keep one test's refusals out of another.
    law_source::clear_all_nas_failures();
    law_source::clear_nas_handshake_cache();
    qm::testing::FakeLawService fake;
    LawDbToolEnv env;
    env.kind = law_tools::LawSourceKind::nas;
    env.open = [&]() -> ToolResult<law_source::LawSource> {
        auto address = law_source::parse_nas_address(fake.base_url());
        auto client = law_source::connect_nas_law_client(*address, law_source::kLawSourceClientOptions,
                                                         law_source::fixed_nas_token(kServiceToken));
        if (!client) return std::unexpected(law_source_tool_error(client.error()));
        return law_source::LawSource{std::move(*client)};
    };
    // The code and message are pasted into the JSON text without escaping, so they must not
    // contain quotes or backslashes.
    const auto refuse = [&](int status, const std::string& code, const std::string& message) {
        fake.set("/v1/law/search",
                 {status, R"({"error":{"code":")" + code + R"(","message":")" + message + R"("}})", {}});
    };
    refuse(429, "too_many_concurrent", "同时检索的请求过多");
    auto busy = law_db_search(env, {{"query", "违约金"}}, {});
    ASSERT_FALSE(busy.has_value());
    EXPECT_TRUE(busy.error().message.starts_with("法条库这次检索超时或繁忙：")) << busy.error().message;

    // Setting the same path again replaces the 429 answer, so the second search meets the 401 and
    // gets the unavailable wording.
    refuse(401, "unauthorized", "令牌无效");
    auto down = law_db_search(env, {{"query", "违约金"}}, {});
    ASSERT_FALSE(down.has_value());
    EXPECT_TRUE(down.error().message.starts_with("NAS 法条库不可用：")) << down.error().message;
    law_source::clear_all_nas_failures();
    law_source::clear_nas_handshake_cache();
}

}  // namespace
}  // namespace qm::law_db_tools
