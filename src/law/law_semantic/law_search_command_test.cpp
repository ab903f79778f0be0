/*
 * Calls the semantic search command through the command table, as the front end would, with fakes
 * standing in for the local semantic service and the remote law service. Local tests pair a copy
 * of the sample law file with scripted candidates, so what resolves depends on the identities in
 * that file. Remote tests script a whole answer or start a law service over a sample copy. Between
 * them they pin the notices, the split between rejection and `unavailable`, and which service is
 * asked.
 */
#include "law/law_semantic/law_search_command.h"

#include <gtest/gtest.h>

#include "fakes/fake_law_semantic.h"
#include "fakes/fake_law_service.h"
#include "law/law_db/replies.h"
#include "law/law_semantic/health.h"
#include "law/law_source/law_source_test_support.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"

namespace qm::law_semantic {
namespace {

using core::Json;
using qm::testing::FakeLawSemantic;

// One candidate in the shape of the service's /search items. The suffix is a field of its own and
// is empty for a plain article.
Json proposal(const std::string& law, const std::string& number, const std::string& suffix, const std::string& date,
              double score) {
    return Json{{"law_name", law}, {"article_number", number}, {"article_suffix", suffix}, {"effective_date", date},
                {"score", score}};
}

class SemanticLawSearchTest : public law_source::testing::LawSourceTest {
protected:
    // The command has to be in the table before any call, and a health answer remembered from
    // another test must not decide this one.
    void SetUp() override {
        LawSourceTest::SetUp();
        register_law_semantic_search_commands(table);
        clear_semantic_health_cache();
    }
    void set_addr(const std::optional<std::string>& addr) {
        const auto paths = v5_paths();
        auto doc = settings::load_v5_settings(paths, paths.variant);
        ASSERT_TRUE(doc.has_value());
        settings::ensure_migrated(*doc).knowledge.law_semantic_addr = addr;
        ASSERT_TRUE(settings::update_v5_settings(paths, paths.variant, *doc).has_value());
    }
    // Both halves of the local path: the law file that resolves identities and the address of the
    // service that proposes them.
    void use_local_file_and_companion() {
        ok(call("save_v5_law_db_path", {{"path", sample_copy()}}));
        set_addr(std::to_string(companion.port()));
    }
    // The scripted answer stays until it is replaced and ignores the query, so each later search
    // in the test gets the same candidates.
    void propose(std::vector<Json> items) {
        companion.set("/search", {200, Json{{"items", std::move(items)}, {"model", "lsa-zh"}}.dump()});
    }
    // A null `filters` is left out of the arguments altogether, so these calls also cover the
    // absent argument.
    Json search(const std::string& query, Json filters = nullptr) {
        Json args{{"query", query}};
        if (!filters.is_null()) args["filters"] = std::move(filters);
        return ok(call("search_v5_law_semantic", std::move(args)));
    }
    // Joins number and suffix, so 第一百三十三条 with 之一 reads 第一百三十三条之一.
    static std::vector<std::string> numbers(const Json& reply) {
        std::vector<std::string> out;
        for (const auto& item : reply["items"])
            out.push_back(item["article_number"].get<std::string>() + item["article_suffix"].get<std::string>());
        return out;
    }
    FakeLawSemantic companion;
};

TEST_F(SemanticLawSearchTest, LocalProposalsAreLookedUpInTheServicesOrder) {
    use_local_file_and_companion();
    // The first two identities exist in the sample file and the third does not, which gives two
    // items and one unresolved.
    propose({proposal("中华人民共和国刑法", "第一百三十三条", "之一", "2024-03-01", 0.9),
             proposal("中华人民共和国民法典", "第五百八十五条", "", "2021-01-01", 0.8),
             proposal("中华人民共和国民法典", "第九百九十九条", "", "2021-01-01", 0.7)});
    Json reply = search("  酒后驾车出了事故怎么办  ");
    EXPECT_EQ(numbers(reply), (std::vector<std::string>{"第一百三十三条之一", "第五百八十五条"}));
    EXPECT_EQ(reply["unresolved"], 1);
    EXPECT_EQ(reply["notice"], "1 条候选在本机法条库按身份取不到（索引可能已过期），已丢弃。");
    EXPECT_TRUE(reply["unavailable"].is_null());
    // Compares the keys as a sequence, so their order in the reply is fixed as well as their
    // names.
    EXPECT_EQ(std::vector<std::string>({"items", "unresolved", "notice", "unavailable"}),
              [&] {
                  std::vector<std::string> keys;
                  for (const auto& [k, v] : reply.items()) keys.push_back(k);
                  return keys;
              }());
    auto seen = companion.last("/search");
    ASSERT_TRUE(seen);
    // The blanks around the query are gone by the time it reaches the service.
    EXPECT_EQ(seen->q, "酒后驾车出了事故怎么办");
    // No limit was given, so the default of 20 is sent.
    EXPECT_EQ(seen->k, "20");
}

TEST_F(SemanticLawSearchTest, TheLimitReachesTheServiceClamped) {
    use_local_file_and_companion();
    // 0 is raised to 1, 500 is lowered to 50, and 7 lies within the range and passes unchanged.
    for (const auto& [limit, k] : std::vector<std::pair<int, std::string>>{{0, "1"}, {500, "50"}, {7, "7"}}) {
        search("违约金", Json{{"limit", limit}});
        EXPECT_EQ(companion.last("/search")->k, k) << limit;
    }
}

TEST_F(SemanticLawSearchTest, LocalRegulationsAreNotCoveredAndEmptyIsNotSilence) {
    use_local_file_and_companion();
    propose({proposal("北京市物业管理条例", "第一条", "", "2020-05-01", 0.5)});
    // The coverage notice depends on the filter alone, so it appears even though an item was
    // found.
    Json found = search("物业费", Json{{"law_types", {"local_regulation"}}});
    EXPECT_EQ(found["items"].size(), 1u);
    EXPECT_EQ(found["notice"], "按意思检索不覆盖地方性法规。");

    propose({});
    // The same filter with no candidates joins both notices with a space; without the filter,
    // below, only the second remains.
    Json empty = search("物业费", Json{{"law_types", {"local_regulation"}}});
    EXPECT_EQ(empty["notice"],
              "按意思检索不覆盖地方性法规。 按意思检索没有返回候选；这不代表法律上没有规定，可换一种问法或用关键词检索。");
    EXPECT_EQ(search("物业费")["notice"],
              "按意思检索没有返回候选；这不代表法律上没有规定，可换一种问法或用关键词检索。");
}

TEST_F(SemanticLawSearchTest, WhatCannotRunIsUnavailableWithItsText) {
    ok(call("save_v5_law_db_path", {{"path", sample_copy()}}));
    // An empty query is answered before anything else is asked.
    Json blank = search(" \u3000 ");
    EXPECT_EQ(blank["notice"], "请输入要查的内容。");
    EXPECT_TRUE(blank["unavailable"].is_null());

    // An empty `log` means that no log line is checked for that case.
    struct Case {
        std::optional<std::string> addr;
        std::string query;
        std::string unavailable;
        std::string log;
    };
    // Starting a fake and stopping it gives a port number that nothing listens on any more, so the
    // connection is refused.
    FakeLawSemantic stopped;
    const std::string stopped_port = std::to_string(stopped.port());
    stopped.stop();
    std::string long_query;
    // 301 characters, one more than the local service's limit of 300.
    for (int i = 0; i < 301; ++i) long_query += "法";
    const Case cases[] = {
        {std::nullopt, "违约金", "本机语义检索服务未配置（在设置里填服务地址后可启用）。", ""},
        {"localhost:8011", "违约金", "只接受本机地址：写 127.0.0.1:端口，或只写端口", ""},
        {stopped_port, "违约金", "连不上本机语义检索服务", "[law-semantic] 检索失败：连不上本机语义检索服务"},
        {std::to_string(companion.port()), long_query, "query 过长（最多 300 字）",
         "[law-semantic] 检索失败：query 过长（最多 300 字）"},
    };
    for (const auto& c : cases) {
        set_addr(c.addr);
        // Log lines add up over the run, so each case expects one more than before and not a fixed
        // number.
        const auto before = c.log.empty() ? 0 : count_lines(c.log);
        Json reply = search(c.query);
        EXPECT_EQ(reply["unavailable"], c.unavailable) << c.unavailable;
        EXPECT_TRUE(reply["items"].empty());
        EXPECT_TRUE(reply["notice"].is_null());
        if (!c.log.empty()) EXPECT_EQ(count_lines(c.log), before + 1) << c.log;
    }
    // The overlong query had the working fake's address, so zero hits show that it was refused
    // before a request was sent.
    EXPECT_EQ(companion.hits("/search"), 0);

    // A 503 from the search itself has its own text, which says that the index is still being
    // built.
    companion.set("/search", {503, ""});
    set_addr(std::to_string(companion.port()));
    EXPECT_EQ(search("违约金")["unavailable"], "本机语义检索服务的索引还没建完");
}

TEST_F(SemanticLawSearchTest, RejectionsOfTheSource) {
    // With a usable address stored, the missing law file is what rejects the call.
    set_addr(std::to_string(companion.port()));
    EXPECT_EQ(error_text(call("search_v5_law_semantic", {{"query", "违约金"}})),
              "本机法条库未配置：请先在设置里选择 law_data.db。");
    ok(call("save_v5_law_source", {{"source", "off"}}));
    EXPECT_EQ(error_text(call("search_v5_law_semantic", {{"query", "违约金"}})),
              "已选不用法条库：要查法条，请到「设置 → 数据」改选本机法条库或 NAS 法条服务。");
    EXPECT_FALSE(call("search_v5_law_semantic", {{"query", "x"}, {"filters", {{"law_types", {"nope"}}}}}).ok());
}

TEST_F(SemanticLawSearchTest, TheNasServiceSearchesItself) {
    qm::testing::FakeLawService nas;
    law_db::SemanticResult result;
    law_db::SearchHit hit;
    hit.law_name = "中华人民共和国民法典";
    hit.law_type = "法律";
    hit.article_number = "第五百八十五条";
    hit.content = "当事人可以约定一方违约时应当根据违约情况向对方支付一定数额的违约金。";
    hit.status = "effective";
    hit.status_label = "现行有效";
    hit.effective_date = "2021-01-01";
    result.items = {hit};
    // Reported by the remote service itself and passed on unchanged; it leads to the notice that
    // names the NAS library.
    result.unresolved = 2;
    nas.set("/v1/law/semantic/search",
            {200, Json{{"result", law_db::law_service_result_json(result)}, {"corpus_version", "v1"}}.dump(), {}});
    ok(call("save_v5_law_nas_token", {{"token", law_source::testing::kServiceToken}}));
    ok(call("save_v5_law_source", {{"source", "nas"}, {"nasUrl", nas.base_url()}}));
    std::string long_query;
    // The same length that the local path refuses: here the query is shortened, and the search
    // succeeds.
    for (int i = 0; i < 301; ++i) long_query += "约";
    Json reply = search(long_query);
    EXPECT_EQ(numbers(reply), std::vector<std::string>{"第五百八十五条"});
    EXPECT_EQ(reply["unresolved"], 2);
    EXPECT_EQ(reply["notice"], "2 条候选在 NAS 法条库按身份取不到（索引可能已过期），已丢弃。");
    // The remote service does its own search, so the local one is not asked.
    EXPECT_EQ(companion.hits("/search"), 0);

    // An error body with a code turns into an `unavailable` text instead of failing the command.
    nas.set("/v1/law/semantic/search", {503, R"({"error":{"code":"semantic_unavailable","message":"语义检索尚未启用"}})", {}});
    Json off = search("违约金");
    EXPECT_TRUE(off["unavailable"].is_string());
    EXPECT_TRUE(off["items"].empty());
}

TEST_F(SemanticLawSearchTest, OurLawServiceWithoutSemanticIsUnavailable) {
    // This time a law service runs over a copy of the sample file, so its own refusal is tested
    // and not a scripted one.
    start_service(sample_copy("served.db"), law_source::testing::kServiceToken);
    ok(call("save_v5_law_nas_token", {{"token", law_source::testing::kServiceToken}}));
    ok(call("save_v5_law_source", {{"source", "nas"}, {"nasUrl", service_url()}}));
    Json reply = search("违约金");
    EXPECT_TRUE(reply["unavailable"].is_string()) << reply.dump();
    // Looks for the sentence inside the text, leaving the wording around it open.
    EXPECT_NE(reply["unavailable"].get<std::string>().find("语义检索尚未启用"), std::string::npos) << reply.dump();
}

}  // namespace
}  // namespace qm::law_semantic
