/*
 * Drives the article fallback with a stub finder and no service port. The stub knows one article
 * of one law, so the first call must end in the knowledge base and cost nothing, and the second
 * must report that no paid channel is left.
 */
#include <gtest/gtest.h>

#include "tools/law_db_tools/yuandian_fallback.h"

// The fallback over the program's legal-data port is tested with the
// connector road (src/tools/connector_road/fallback_port_test.cpp); here only
// what needs no port.
namespace qm::law_db_tools {
namespace {

using core::Json;

TEST(YuandianFallback, TheKnowledgeBaseComesFirstAndNeedsNoChannel) {
    host_tools::ToolCallContext context;
    // The stub matches the last name it is given, so a hit needs the bare title, without 《》, to
    // close the list of names tried.
    YuandianFallbackHandle local_only(nullptr, [](const std::vector<std::string>& names, std::string_view label) -> LocalArticleLookup {
        if (label != "第五十五条" || names.back() != "消费者权益保护法") return LocalArticleNotFound{};
        return LocalArticleHit{"经营者提供商品或者服务有欺诈行为的……", "法规/消费者权益保护法.md", "中华人民共和国消费者权益保护法",
                               std::nullopt, LocalSourceKind::law_full_text};
    });
    // The caller writes "55" while the stub compares with 第五十五条: the label is put into Chinese
    // numerals before the finder sees it.
    const auto hit = yuandian_article_fallback(local_only, context, "《消费者权益保护法》", "55", false);
    EXPECT_EQ(hit.entry["status"], "fetched");
    EXPECT_EQ(hit.entry["layer"], "本机知识库");
    EXPECT_EQ(hit.entry["source_kind"], "法规全文");
    EXPECT_EQ(hit.entry["searched"], Json::array({"法条库", "本机知识库"}));
    EXPECT_TRUE(hit.entry.contains("validity_note"));
    EXPECT_EQ(hit.credits, 0u);

    // With a null port a local miss ends as "unavailable" plus a reason, not as an error.
    const auto miss = yuandian_article_fallback(local_only, context, "消费者权益保护法", "56", false);
    EXPECT_EQ(miss.entry["status"], "unavailable");
    EXPECT_EQ(miss.entry["reason"], "本轮没有可用的元典通道，未转元典。");
}

}  // namespace
}  // namespace qm::law_db_tools
