/*
 * Asks the same law questions of a local file and of a NAS service and checks that the two cannot
 * be told apart by their answers. The fixture opens either kind of source, runs one fixed list of
 * questions over it and turns each answer or error into JSON, so the two lists can be compared
 * entry by entry. The remaining tests take what that comparison leaves out: error codes, a read
 * that stalls, article texts that do not parse, semantic batches, and the rewording of citations
 * around a verify request. Sources opened from a file are closed at the end of their test.
 */
#include "law/law_source/operations.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>

#include "law/law_db/location.h"
#include "law/law_db/replies.h"
#include "law/law_db/stalling_vfs_test_support.h"
#include "law/law_source/law_source_test_support.h"
#include "loopback_http_server.h"

namespace qm::law_source {
namespace {

using testing::kServiceToken;
using testing::LawSourceTest;
using core::Json;

// Each helper works on its own sample copy, so the local and the served library hold the same data
// in separate files.
class LawSourceOperationsTest : public LawSourceTest {
protected:
    LawSource open_local() {
        auto db = law_db::open_law_file(sample_copy());
        // The ASSERT macros return without a value, so helpers that return something have to use
        // EXPECT.
        EXPECT_TRUE(db.has_value());
        return LawSource{std::move(*db)};
    }
    LawSource open_nas() {
        // The service has to be running before its address is asked for and the client connects.
        // Service and client are given the same token.
        start_service(sample_copy("served.db"), kServiceToken);
        auto address = parse_nas_address(service_url());
        auto client = connect_nas_law_client(*address, kLawSourceClientOptions, fixed_nas_token(kServiceToken));
        EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message());
        return LawSource{std::move(*client)};
    }
    template <class T>
    static Json as_json(const std::expected<T, LawDbError>& r) {
        // An error is reduced to its message, so the comparison of the two sources covers the
        // wording but not the code or the kind.
        if (!r) return Json{{"error", r.error().message()}};
        return law_db::law_service_result_json(*r);
    }
    // Every operation's answer over one source, errors as their messages.
    std::vector<Json> answers(LawSource& s) {
        // The position of each answer matters, because the test below picks them by index: 4 is
        // the one-character search, 6 the three citations, 7 the empty citation list, and 8 to 10
        // the three article requests.
        law_db::LawSearchOptions in_law;
        in_law.law_name = "民法典";
        std::vector<Json> out;
        out.push_back(as_json(article_count(s, "中华人民共和国民法典")));
        out.push_back(as_json(nearest_article(s, "中华人民共和国民法典", "第五百八十六条")));
        out.push_back(as_json(get_by_identity(s, {"中华人民共和国民法典", "第五百八十五条", "", std::nullopt})));
        out.push_back(as_json(search(s, "违约金", {})));
        out.push_back(as_json(search(s, "金", {})));
        out.push_back(as_json(search_capped(s, "违约", in_law, 5)));
        out.push_back(as_json(verify(s, {"民法典第五百八十五条", "合同法第一百一十四条", "民诉法第一百二十二条"})));
        out.push_back(as_json(verify(s, {})));
        auto batch = get_articles(s, {{"民法典", "第五百八十五条", std::nullopt, false},
                                      {"民法典", "第几条", std::nullopt, false},
                                      {"公司法", "第三条", std::string("2020-01-01"), false}});
        // A failure of the whole call takes one entry, while a success takes one per request. The
        // second request's unparsable article is an item's own error and leaves its neighbours
        // answered.
        if (!batch) {
            out.push_back(Json{{"error", batch.error().message()}});
        } else {
            for (const auto& item : *batch) out.push_back(as_json(item));
        }
        return out;
    }
};

TEST_F(LawSourceOperationsTest, BothSourcesAnswerTheSameRecordsAndErrors) {
    LawSource local = open_local();
    const auto from_file = answers(local);
    close_law_source(std::move(local));
    // These fixed values pin the local answers first, so that the comparison further down cannot
    // pass on two lists that are wrong in the same way.
    EXPECT_EQ(from_file[0], 9);
    EXPECT_EQ(from_file[4], (Json{{"error", "检索词至少 2 个字（建议用法规名、条号或 3 字以上的短语）"}}));
    EXPECT_EQ(from_file[7], (Json{{"error", "citations 不能为空"}}));
    EXPECT_EQ(from_file[9], (Json{{"error", "条号无法解析（例：第八十二条 / 82）"}}));
    // Both short law names must come back as the caller wrote them, although the NAS is sent the
    // full names.
    EXPECT_EQ(from_file[6]["results"][1]["source_citation"], "合同法第一百一十四条");
    EXPECT_EQ(from_file[6]["results"][2]["source_citation"], "民诉法第一百二十二条");
    // The request was dated 2020-01-01, so the version in force since 2018-10-26 is the one read.
    EXPECT_EQ(from_file[10]["article"]["effective_date"], "2018-10-26");

    LawSource nas = open_nas();
    const auto from_nas = answers(nas);
    close_law_source(std::move(nas));
    // The sizes are asserted first because the loop indexes both lists by the length of the local
    // one.
    ASSERT_EQ(from_nas.size(), from_file.size());
    for (std::size_t i = 0; i < from_file.size(); ++i) EXPECT_EQ(from_nas[i], from_file[i]) << i;
}

// A dated request for an article with no version on that day fails the
// local call with its own code beside the sentence; a dated article that
// has one is read.
TEST_F(LawSourceOperationsTest, ADatedMissOnTheFileCarriesItsCode) {
    LawSource local = open_local();
    const struct {
        const char* article;
        const char* as_of;
        bool found;
    } cases[] = {
        {"第三条", "2020-01-01", true},
        {"第三条", "1990-01-01", false},
        {"第九千条", "2020-01-01", false},
    };
    // The second case has the article but no version as early as 1990, the third has no such
    // article at all. Both end in the same error.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.article) + " " + c.as_of);
        auto got = get_articles(local, {{"公司法", c.article, std::string(c.as_of), false}});
        if (c.found) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            continue;
        }
        // The call as a whole fails here, not just the item: only invalid input is kept as an
        // item's own result.
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(law_db::is_no_dated_version(got.error()));
        EXPECT_EQ(got.error().message(), "查询失败：按日期取版本没有返回结果");
    }
    // The same words without the code are any other failed query.
    EXPECT_FALSE(law_db::is_no_dated_version(LawDbError::query_failed("按日期取版本没有返回结果")));
    close_law_source(std::move(local));
}

// A law question over a file whose mount stops answering mid-read: the
// operation answers the timeout text once the read's timer runs out.
TEST_F(LawSourceOperationsTest, AQuestionOverAStalledFileAnswersTheTimeout) {
    // Declared before the source, so the mount is still there when the source is destroyed.
    law_db::testing::StalledMountScope mount;
    law_db::LawDbOptions options;
    options.read_timer = std::chrono::milliseconds(500);
    auto db = law_db::open_law_file(sample_copy(), options);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    LawSource source{std::move(*db)};
    // Stalling starts only after the file is open, since opening has to read it too. Both
    // questions below then meet the stall, each limited by the 500 ms read timer.
    mount->stall_reads(true);
    auto count = article_count(source, "中华人民共和国民法典");
    auto article = get_articles(source, {{"中华人民共和国民法典", "第五百八十五条", std::nullopt, false}});
    // Released before the assertions, because a failing ASSERT leaves the test at once and would
    // skip this line.
    mount->release();
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().message(), "查询超时");
    ASSERT_FALSE(article.has_value());
    EXPECT_EQ(article.error().message(), "查询超时");
    mount->wait_idle();
    close_law_source(std::move(source));
}

// The versions one article text names: an article text that does not
// parse is refused as such, never answered as an article the law lacks.
TEST_F(LawSourceOperationsTest, AnArticlesIdentitiesNeedATextThatParses) {
    LawSource local = open_local();
    // These texts name no usable article number: 第零条 has the number zero and 条 has none.
    for (const char* text : {"第零条", "条", ""}) {
        auto refused = article_identities(local, "中华人民共和国民法典", text);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().kind, LawDbError::Kind::InvalidInput) << text;
        EXPECT_EQ(refused.error().message(), "条号无法解析（例：第八十二条）") << text;
    }
    auto held = article_identities(local, "中华人民共和国民法典", "第五百八十五条");
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_FALSE(held->empty());
    // 第四条 parses, so its absence from the law is a successful answer with an empty list.
    auto absent = article_identities(local, "中华人民共和国民法典", "第四条");
    ASSERT_TRUE(absent) << absent.error().message();
    EXPECT_TRUE(absent->empty());
    close_law_source(std::move(local));
}

// On the local file each term of a semantic batch answers on its own that
// the search by meaning is the NAS's; nothing is sent and nothing noted.
TEST_F(LawSourceOperationsTest, ASemanticBatchOnTheLocalFileAnswersEachTermItself) {
    LawSource local = open_local();
    auto batch = semantic_search_each(local, {"违约金过高", "定金罚则"}, {}, true, 5,
                                      std::chrono::steady_clock::now() + std::chrono::seconds(5));
    // The batch itself reports no trouble; the refusal sits in each term's own result.
    EXPECT_FALSE(batch.timed_out);
    ASSERT_EQ(batch.terms.size(), 2u);
    for (const auto& term : batch.terms) {
        ASSERT_FALSE(term);
        EXPECT_EQ(term.error().code, "semantic_not_on_local");
        EXPECT_EQ(term.error().message(), "本机法条来源没有 NAS 语义检索");
    }
    close_law_source(std::move(local));
}

// Three terms of a semantic batch: never a third request while the first
// two are open, and the answers in term order although the first one is
// the last to come back.
TEST_F(LawSourceOperationsTest, ASemanticBatchKeepsTwoRequestsInFlightAndAnswersInOrder) {
    // The handlers run on the server's threads and share these with the test, so the mutex guards
    // every access. They are declared before the server, which is therefore destroyed first and
    // cannot outlive what its handlers refer to.
    std::mutex mutex;
    std::condition_variable changed;
    int in_flight = 0, most = 0;
    bool third_arrived = false;
    qm::testing::LoopbackHttpServer<> nas;
    // The connection is answered by these two handlers, and they and the search handler all report
    // corpus version v1.
    nas->Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"protocol":1,"ready":true,"corpus_version":"v1"})", "application/json");
    });
    nas->Post("/v1/law/info", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"result":{"schema_version":3,"corpus_version":"v1"},"corpus_version":"v1"})",
                        "application/json");
    });
    nas->Post("/v1/law/semantic/search", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string query = core::parse_json(req.body).value()["query"];
        {
            std::unique_lock lock(mutex);
            // Counts this request in and keeps the peak. With the first term held, the count goes
            // 1, 2, back to 1 when the second leaves, and 2 again for the third; a third request
            // sent too early would make it 3.
            most = std::max(most, ++in_flight);
            if (query == "第三问") third_arrived = true;
            changed.notify_all();
            // The first term is held until the third has been asked.
            if (query == "第一问") changed.wait_for(lock, std::chrono::seconds(30), [&] { return third_arrived; });
            // Counted out before the response is sent. Otherwise the client could have its answer
            // and send the next request while this one still counted, and the peak would read 3
            // wrongly.
            --in_flight;
        }
        law_db::SemanticResult result;
        law_db::SearchHit hit;
        // The query travels back as the law name, which lets the test tell which term each answer
        // belongs to.
        hit.law_name = query;
        hit.article_number = "第一条";
        hit.content = "内容";
        hit.status = "effective";
        hit.usable_as_current_authority = true;
        hit.law_type = "law";
        result.items = {hit};
        res.set_content(Json{{"result", law_db::law_service_result_json(result)}, {"corpus_version", "v1"}}.dump(),
                        "application/json");
    });
    nas.start();
    auto address = parse_nas_address(nas.url());
    ASSERT_TRUE(address.has_value());
    auto client = connect_nas_law_client(*address, kLawSourceClientOptions, fixed_nas_token(kServiceToken));
    ASSERT_TRUE(client.has_value()) << client.error().message();
    LawSource source{std::move(*client)};
    auto batch = semantic_search_each(source, {"第一问", "第二问", "第三问"}, {}, false, 5,
                                      std::chrono::steady_clock::now() + std::chrono::seconds(60));
    ASSERT_FALSE(batch.timed_out);
    ASSERT_EQ(batch.terms.size(), 3u);
    const char* expected[] = {"第一问", "第二问", "第三问"};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(batch.terms[i].has_value()) << i;
        ASSERT_EQ(batch.terms[i]->items.size(), 1u);
        EXPECT_EQ(batch.terms[i]->items[0].law_name, expected[i]);
    }
    // The peak is read under the same mutex the handlers write it under.
    std::lock_guard lock(mutex);
    EXPECT_EQ(most, 2);
}

// Pure text functions, tested without a source.
TEST(VerifyWording, ShortNamesAreSentInFullAndComeBackAsWritten) {
    EXPECT_EQ(expand_citation_abbreviation("民诉法第一百二十二条"), "民事诉讼法第一百二十二条");
    EXPECT_EQ(expand_citation_abbreviation("没有引文"), "没有引文");
    std::vector<law_db::CitationVerdict> rows(1);
    rows[0].source_citation = "民事诉讼法第一百二十二条";
    // One row for one text, so the row takes the caller's wording, without the blanks around it.
    restore_verify_citations(rows, {" 民诉法第一百二十二条 "}, {"民事诉讼法第一百二十二条"});
    EXPECT_EQ(rows[0].source_citation, "民诉法第一百二十二条");
    // Split otherwise than counted: the rows stay as the service wrote them.
    rows.push_back(rows[0]);
    // Two rows now stand against one text, so neither can be paired with the caller's wording.
    rows[0].source_citation = rows[1].source_citation = "民事诉讼法第一百二十二条";
    restore_verify_citations(rows, {"民诉法第一百二十二条"}, {"民事诉讼法第一百二十二条"});
    EXPECT_EQ(rows[0].source_citation, "民事诉讼法第一百二十二条");
}

}  // namespace
}  // namespace qm::law_source
