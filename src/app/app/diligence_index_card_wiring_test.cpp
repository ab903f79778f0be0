// The index-card enrichment as the program composes it: the recognised
// text read from the data folder, one chat completion through the model
// gateway on the material-processing model (the fake provider on
// 127.0.0.1), and the reply or the failure written into the card.
#include "app/app/diligence_index_card_wiring.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/core/ids.h"
#include "fs_test_support.h"
#include "models/llm_gateway/gateway_test_support.h"
#include "models/promptvault/promptvault.h"
#include "foundation/settings/v5_settings.h"

namespace qm::app {
namespace {

using qm::testing::FakeAnswer;

class DiligenceCardGatewayTest : public llm_gateway::testing::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        auto v5 = settings::load_or_create_v5_settings(paths, base::AppVariant::Stable);
        ASSERT_TRUE(v5);
        // The provider the lawyer chose, reached at the fake.
        v5->service_endpoints.emplace().deepseek_base_url = fake.base_url();
        if (!v5->migrated) v5->migrated.emplace();
        v5->migrated->ai.pi_provider_id = "deepseek";
        v5->migrated->ai.pi_model_id = "deepseek-chat";
        ASSERT_TRUE(settings::update_v5_settings(paths, base::AppVariant::Stable, *v5));
        // The card's recognised text under the data folder's source views.
        view_ref = "views/" + core::new_uuid_v4() + ".md";
        std::filesystem::create_directories(paths.source_views_dir / "views");
        qm::testing::write_file(paths.source_views_dir / view_ref, "--- 第 1 页 ---\n营业执照：甲公司，注册资本一千万元。");
    }

    // A rule-based card of its own (the project and its material rows are
    // not what this test is about).
    analysis_worker::IndexCardToEnrich add_card() {
        analysis_worker::IndexCardToEnrich card;
        card.card_id = core::new_uuid_v4();
        card.data_space_id = std::string(llm_gateway::testing::kDataSpace);
        card.markdown_ref = view_ref;
        card.relative_path = "证照/营业执照.pdf";
        card.page_count = 1;
        db::testing::exec_unguarded(
            database(), "diligence_material_index",
            "INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, source_view_id, "
            "source_view_revision, summary, status, created_at, updated_at, model_version) VALUES ('" + card.card_id +
                "', '" + card.data_space_id + "', '" + core::new_uuid_v4() + "', '" + core::new_uuid_v4() + "', '" +
                core::new_uuid_v4() +
                "', 1, '营业执照.pdf：营业执照', 'ok', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', "
                "'deterministic-material-index-v1')");
        return card;
    }
    void enrich(const analysis_worker::IndexCardToEnrich& card) {
        auto port = make_diligence_index_card_port(paths);
        auto done = port->enrich_diligence_index_card(database().pool(), card);
        ASSERT_TRUE(done) << done.error().text();
    }
    std::string row(const std::string& id) {
        auto conn = database().acquire();
        auto st = conn.value()->prepare_uncached(
            "SELECT coalesce(model_version, '') || '|' || coalesce(subject, '') || '|' || coalesce(importance, '') || "
            "'|' || coalesce(enrichment_error, '') || '|' || summary FROM diligence_material_index WHERE id = '" + id + "'");
        EXPECT_TRUE(st);
        auto step = st->step();
        return step && *step ? st->column_text(0) : "";
    }

    std::string view_ref;
};

TEST_F(DiligenceCardGatewayTest, TheModelsFencedReplyFillsTheCardThroughTheGateway) {
    store_model_key("deepseek", "sk-card");
    fake.script(FakeAnswer::say({"```json\n{\"subject\":\"甲公司\",\"material_type\":\"corp_basic\",",
                                 "\"summary\":\"甲公司营业执照\",\"importance\":\"高\",\"confidence\":0.8}\n```"}));
    const auto card = add_card();
    enrich(card);
    EXPECT_EQ(row(card.card_id), "diligence-index-card-v1|甲公司|high||甲公司营业执照");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].authorization, "Bearer sk-card");
    const auto& messages = requests[0].body["messages"];
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["role"], "system");
    EXPECT_EQ(messages[0]["content"], std::string(promptvault::prompt_by_id("diligence/index_card_system")));
    EXPECT_EQ(messages[1]["role"], "user");
    EXPECT_EQ(messages[1]["content"],
              "文件相对路径：证照/营业执照.pdf\n输入形态：sampled_text\n\n材料正文：\n--- 第 1 页 ---\n营业执照：甲公司，"
              "注册资本一千万元。");
}

// A reply that does not read as the card's JSON counts as a transient
// failure until the third, which ends for good; the rule-based card stays
// as it was.
TEST_F(DiligenceCardGatewayTest, RepeatedUnreadableRepliesEndInAPermanentFailure) {
    store_model_key("deepseek", "sk-card");
    const auto card = add_card();
    const char* expected[] = {"[transient:1] ", "[transient:2] ", "[permanent] 解析失败超过 3 次："};
    for (const char* tag : expected) {
        fake.script(FakeAnswer::say({"```json\n{\"subject\": 甲公司}\n```"}));
        enrich(card);
        const std::string stored = row(card.card_id);
        EXPECT_TRUE(stored.starts_with(std::string("deterministic-material-index-v1|||") + tag)) << stored;
        EXPECT_TRUE(stored.ends_with("; raw = ```json\n{\"subject\": 甲公司}\n```|营业执照.pdf：营业执照")) << stored;
    }
    EXPECT_EQ(fake.requests().size(), 3u);
}

// Without a verified key of the material-processing model nothing is sent:
// the card records why, as a failure worth retrying once the key is set.
TEST_F(DiligenceCardGatewayTest, WithoutAModelCredentialNothingIsSentAndTheCardSaysWhy) {
    const auto card = add_card();
    enrich(card);
    EXPECT_EQ(row(card.card_id),
              "deterministic-material-index-v1|||[transient:1] 材料处理模型凭据缺失或尚未完成 Pi 真实验证。"
              "请前往「设置 → AI」填写并验证后重试。|营业执照.pdf：营业执照");
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace qm::app
