/*
 * Checks the reading of replies from JSON text to typed result, with no service running. Small
 * lambdas fix the result type so that each case is one line of JSON. The cases go from the
 * envelope to single records, then to batch items, and end with the comparison of corpus versions.
 * Accepted and refused forms often stand side by side and differ in one detail, which is the rule
 * being tested.
 */
#include "law/law_db/replies.h"

#include <gtest/gtest.h>

#include "law/law_db/lookups.h"

namespace qm::law_db {
namespace {

TEST(LawServiceReplies, TheEnvelopeAroundAResult) {
    auto count = [](std::string_view body) { return read_law_service_envelope<std::int64_t>(body); };
    EXPECT_EQ(count(R"({"result": 12})")->result, 12);
    EXPECT_FALSE(count(R"({"result": 12})")->corpus_version.has_value());
    EXPECT_EQ(count(R"({"result": 12, "corpus_version": "r5", "extra": {"a": [1]}})")->corpus_version, "r5");
    EXPECT_EQ(count(R"({"corpus_version": null, "result": -3})")->result, -3);
    // The largest 64-bit signed value is read exactly. One more, in the list below, must be
    // refused and not wrapped or rounded.
    EXPECT_EQ(count(R"({"result": 9223372036854775807})")->result, 9223372036854775807);
    EXPECT_EQ(count(R"([null, 4])")->result, 4);
    // Refused for different reasons: numbers that are not written as integers (1e3 too, though it
    // equals 1000) or do not fit, a repeated key, a version that is not text, arrays of the wrong
    // length, a blank body, content after the value, a top level that is neither object nor array,
    // and a missing result.
    for (const char* bad : {R"({"result": 1.5})", R"({"result": 1e3})", R"({"result": 9223372036854775808})",
                            R"({"result": 1, "result": 2})", R"({"corpus_version": 5, "result": 1})", R"([null])",
                            R"([null, 1, 2])", "   ", R"({"result": 1} {})", R"({"result": 1} x)", R"("text")",
                            R"({"corpus_version": "r5"})"}) {
        EXPECT_FALSE(count(bad).has_value()) << bad;
    }
    EXPECT_TRUE(count("{\"result\": 1}  \n").has_value());

    // The same omissions with an optional result type: a missing key and a null both read as none,
    // but the array form still needs its two values.
    auto nearest = [](std::string_view body) { return read_law_service_envelope<std::optional<ArticleIdentity>>(body); };
    EXPECT_FALSE(nearest(R"({"corpus_version": "r5"})")->result.has_value());
    EXPECT_FALSE(nearest(R"({"result": null})")->result.has_value());
    EXPECT_FALSE(nearest(R"(["r5"])").has_value());
    EXPECT_EQ(nearest(R"(["r5", null])")->corpus_version, "r5");
    EXPECT_FALSE(read_law_service_envelope<bool>(R"({"result": null})").has_value());
    EXPECT_TRUE(read_law_service_envelope<bool>(R"([null, true])")->result);
}

TEST(LawServiceReplies, RecordsReadByTheirRules) {
    // Ends with a `score`, which ArticleRecord does not declare, so reading it also shows that
    // unknown keys are skipped.
    const std::string record =
        R"({"law_name":"某法","law_type":null,"article_number":"第一条","article_suffix":"","chapter":null,"content":"正文",)"
        R"("publish_date":null,"effective_date":"2020-01-01","status":"effective","status_label":"现行有效",)"
        R"("usable_as_current_authority":true,"repeal_date":null,"repeal_reason":null,"replaced_by":null,"warning":null,"score":3})";
    auto lookup = read_law_service_envelope<ArticleLookup>(R"({"result":{"found":true,"article":)" + record +
                                                           R"(,"other_versions":[]}})");
    ASSERT_TRUE(lookup.has_value()) << lookup.error();
    EXPECT_EQ(lookup->result.article->law_name, "某法");
    EXPECT_EQ(lookup->result.article->id, 0);
    // The missing `other_versions` is the cause of the refusal, not the null article.
    EXPECT_FALSE(read_law_service_envelope<ArticleLookup>(R"({"result":{"found":false,"article":null}})").has_value());

    // Leaves out `missing_numbers` and `note` of the batch, and `article`, `note` and
    // `requested_article` of its one item.
    auto batch = read_law_service_envelope<BatchLookup>(R"({"result":{"articles":[{"found":false,"other_versions":[]}]}})");
    ASSERT_TRUE(batch.has_value()) << batch.error();
    EXPECT_TRUE(batch->result.missing_numbers.empty());
    EXPECT_FALSE(read_law_service_envelope<BatchLookup>(R"({"result":{"articles":[],"missing_numbers":[3.5]}})").has_value());
    // Four is the number of the lookup's own keys: found, article, other_versions and note. The
    // absent `requested_article` adds none.
    EXPECT_EQ(batch_lookup_json(batch->result)["articles"][0].size(), 4u);

    EXPECT_TRUE(read_law_service_envelope<std::vector<LawArticleIndexEntry>>(
                    R"({"result":[[1, 2, "第二条", "", null, null, "effective", null]]})")
                    .has_value());
    // The row accepted above without its last null: seven values in place of eight.
    EXPECT_FALSE(read_law_service_envelope<std::vector<LawArticleIndexEntry>>(
                     R"({"result":[[1, 2, "第二条", "", null, null, "effective"]]})")
                     .has_value());
    EXPECT_FALSE(read_law_service_envelope<std::vector<LawVersionEntry>>(
                     R"({"result":[{"status":"effective","status":"effective"}]})")
                     .has_value());

    EXPECT_EQ(read_law_service_envelope<KeywordSearchOutcome>(R"({"result":{"hits":[],"level":"FTS","hidden_non_current":0}})")
                  .error(),
              "未知的检索层：FTS");
    EXPECT_FALSE(read_law_service_envelope<KeywordSearchOutcome>(R"({"result":{"hits":[],"level":"fts","hidden_non_current":-1}})")
                     .has_value());
}

TEST(LawServiceReplies, BatchItemsCarryAnAnswerOrAnError) {
    using Batch = BatchResults<std::vector<ArticleIdentity>>;
    // The joined text lives until the call returns, which is long enough, since the result holds
    // its own strings.
    auto read = [](std::string_view items) { return read_law_service_envelope<Batch>(std::string(R"({"result":{"results":)") + std::string(items) + "}}"); };
    EXPECT_TRUE(read("[]")->result.results.empty());
    // Both items carry a value and an error, in different key order, so only `ok` can decide which
    // one is kept.
    auto mixed = read(R"([{"ok":true,"value":[],"error":{"code":"x","message":"y"}},{"ok":false,"error":{"code":"busy","message":"忙"},"value":[]}])");
    ASSERT_TRUE(mixed.has_value()) << mixed.error();
    EXPECT_TRUE(std::holds_alternative<std::vector<ArticleIdentity>>(mixed->result.results[0]));
    EXPECT_EQ(std::get<WireError>(mixed->result.results[1]).code, "busy");
    EXPECT_FALSE(read(R"([{"ok":true,"value":null}])").has_value());
    EXPECT_NE(read(R"([{"ok":false,"error":null}])").error().find("批量项缺少 error"), std::string::npos);
    EXPECT_NE(read(R"([{"ok":false,"value":[]}])").error().find("批量项缺少 error"), std::string::npos);
    EXPECT_NE(read(R"([[true]])").error().find("批量项缺少 value"), std::string::npos);
    // The error is there but lacks its `message`, so it fails by the rules of WireError and not as
    // a missing error.
    EXPECT_FALSE(read(R"([{"ok":false,"error":{"code":"x"}}])").has_value());
}

TEST(LawServiceReplies, TheCorpusMustStayTheOnePinned) {
    EXPECT_TRUE(ensure_corpus_unchanged("r5", "r5").has_value());
    EXPECT_TRUE(ensure_corpus_unchanged(std::nullopt, std::nullopt).has_value());
    // A trailing space is enough to count as a change, and so is a version present on one side
    // only, in either direction.
    for (auto [pinned, reported] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {"r5", "r5 "}, {"r5", std::nullopt}, {std::nullopt, "r1"}}) {
        auto r = ensure_corpus_unchanged(pinned, reported);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, "corpus_changed");
        EXPECT_EQ(r.error().message(), "NAS 法条库已更新，请重试");
    }
}

}  // namespace
}  // namespace qm::law_db
