// The knowledge base's legal-data lookups in the program: they see what the
// road keeps (its memory, the knowledge base's raw/yuandian-cache) with the
// day each answer was kept.
#include "app/app/kb_legal_data_wiring.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "models/connectors/registry.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "law/local_kb/cache.h"
#include "fs_test_support.h"
#include "law/yuandian/yuandian.h"

namespace qm::app {
namespace {

// Writes one answer through the road's own write-back and reads it through the gateway, so both
// sides must agree on the folder and on the key made from tool name and arguments.
TEST(KbLegalDataWiring, StoredAnswersAndTheirDatesComeFromTheRoad) {
    qm::testing::TempDir home;
    const auto kb = home.path() / "kb";
    std::filesystem::create_directories(kb);
    auto registry = std::make_shared<connectors::ConnectorRegistry>();
    ASSERT_TRUE(connectors::register_connector_manifest(*registry, yuandian::yuandian_connector_manifest(), true));
    connector_road::LegalDataFamilyOptions options;
    options.registry = registry;
    options.kb_root = [kb]() -> std::optional<std::filesystem::path> { return kb; };
    auto road = std::make_shared<connector_road::ConnectorRoadHost>();
    road->legal_data = std::make_shared<connector_road::LegalDataFamily>(options);
    road->services = std::make_shared<connector_road::RoadServices>();

    // An article kept by an earlier session.
    const core::Json article{{"fgmc", "中华人民共和国民法典"}, {"ftnum", "第五百八十五条"}};
    const core::Json answer{{"code", 200},
                            {"data",
                             {{"fgmc", "中华人民共和国民法典"}, {"ftnum", "第五百八十五条"}, {"sxx", "现行有效"},
                              {"content", "当事人可以约定一方违约时应当根据违约情况向对方支付一定数额的违约金。"}}}};
    connector_road::write_back_legal_data_answer(kb, "get_law_article", article, answer);
    const auto layout = local_kb::cache_layout_for_root(kb);
    const std::string key = *connector_road::compute_response_key("get_law_article", article);
    const auto index = local_kb::load_yuandian_cache_index(layout);
    // Confirms that the entry reached the index before the gateway is asked, so that a later miss
    // points to the lookup and not to the write.
    ASSERT_TRUE(index && index->contains(key));

    auto out = make_kb_legal_data_road(db::testing::shared_business_database(), road);
    ASSERT_TRUE(out.gateway);
    auto stored = out.gateway->stored_answer("get_law_article", "rh_ft_detail", article);
    ASSERT_TRUE(stored);
    // Compares one field, not the whole JSON, because the gateway returns the result of the
    // validity context instead of the raw response.
    EXPECT_EQ((*stored)["data"]["content"], answer["data"]["content"]);
    // The first ten characters of cached_at are its date part in the form YYYY-MM-DD, the same
    // form the gateway's date must have.
    EXPECT_EQ(out.gateway->stored_answer_date("get_law_article", "rh_ft_detail", article),
              index->at(key).cached_at.substr(0, 10));

    // Something never fetched has neither.
    const core::Json other{{"fgmc", "中华人民共和国公司法"}, {"ftnum", "第一条"}};
    // The tool is the same and the arguments differ, so no kept answer matches; both methods must
    // report that as an empty optional.
    EXPECT_FALSE(out.gateway->stored_answer("get_law_article", "rh_ft_detail", other));
    EXPECT_FALSE(out.gateway->stored_answer_date("get_law_article", "rh_ft_detail", other));
}

}  // namespace
}  // namespace qm::app
