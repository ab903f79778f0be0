/*
 * Checks the client side of the local semantic service, from the address a user types to the
 * decoded answer. The first half feeds literal text to the endpoint parser, the error type and the
 * JSON decoders, with no network involved. The SemanticRequests fixture then runs real HTTP
 * requests against a FakeLawSemantic on its own port, where a test scripts a path with set() or
 * hold(), sends the request and inspects what the fake saw. Failures are compared as
 * LawSemanticError values or kinds, so a change in how a status or a body is classified shows up
 * here.
 */
#include "law/law_semantic/client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "fakes/fake_law_semantic.h"

namespace qm::law_semantic {
namespace {

using testing::FakeLawSemantic;
using Kind = LawSemanticErrorKind;

TEST(SemanticEndpoint, AcceptsOnlyTheLoopbackPort) {
    struct Case {
        std::string_view text;
        std::optional<std::uint16_t> port;
    };
    // 65535 is the highest port taken and both 0 and 65536 fall outside the range. A second slash,
    // a path, a sign or an upper-case scheme is refused instead of being tidied, and so is 008011,
    // although its numeric value would be 8011.
    const Case cases[] = {
        {"8011", 8011},
        {"  \"127.0.0.1:8011\"  ", 8011},
        {"'8011'", 8011},
        {"8011/", 8011},
        {"http://127.0.0.1:8011/", 8011},
        {"127.0.0.1:65535", 65535},
        {"127.0.0.1:8011//", std::nullopt},
        {"HTTP://127.0.0.1:8011", std::nullopt},
        {"https://127.0.0.1:8011", std::nullopt},
        {"0", std::nullopt},
        {"65536", std::nullopt},
        {"localhost:8011", std::nullopt},
        {"192.168.1.2:8011", std::nullopt},
        {"127.0.0.1:8011/search", std::nullopt},
        {"+8011", std::nullopt},
        {"", std::nullopt},
        {"008011", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_local_semantic_endpoint(c.text);
        if (c.port) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, *c.port) << c.text;
        } else {
            // Each kind of refusal gives the same sentence, which prepare_enable() hands on
            // unchanged as the answer of its command.
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), "只接受本机地址：写 127.0.0.1:端口，或只写端口");
        }
    }
    EXPECT_EQ(local_semantic_base_url(8011), "http://127.0.0.1:8011");
}

TEST(SemanticErrors, CarryTheirMessages) {
    EXPECT_EQ(LawSemanticError::of(Kind::timeout).text(), "本机语义检索服务响应超时");
    EXPECT_EQ(LawSemanticError::of(Kind::unreachable).text(), "连不上本机语义检索服务");
    EXPECT_EQ(LawSemanticError::bad_status_of(404).text(), "本机语义检索服务返回异常状态 404");
    EXPECT_EQ(LawSemanticError::of(Kind::index_not_ready).text(), "本机语义检索服务的索引还没建完");
    EXPECT_EQ(LawSemanticError::of(Kind::too_large).text(), "本机语义检索服务返回的内容过大，已丢弃");
    EXPECT_EQ(LawSemanticError::of(Kind::unreadable).text(), "本机语义检索服务返回的内容无法识别");
    // A refusal keeps the wording it was given, with no prefix, unlike the fixed texts above.
    EXPECT_EQ(LawSemanticError::refused_with("query 不能为空").text(), "query 不能为空");
}

TEST(SemanticHealthDecoding, RequiresModelAndReadyAndReadsTheRest) {
    // A model of blanks counts as missing, and the string "true" is not taken for the boolean.
    EXPECT_EQ(parse_semantic_health(R"({"model":"   ","ready":true})").error().kind, Kind::unreadable);
    EXPECT_EQ(parse_semantic_health(R"({"model":"m","ready":"true"})").error().kind, Kind::unreadable);
    EXPECT_EQ(parse_semantic_health(R"([1])").error().kind, Kind::unreadable);
    EXPECT_EQ(parse_semantic_health("{").error().kind, Kind::unreadable);
    // The 200 nested arrays are closed correctly, so this is deep but well-formed JSON; it still
    // has to come back as an error value.
    EXPECT_EQ(parse_semantic_health(std::string(200, '[') + std::string(200, ']')).error().kind, Kind::unreadable);

    // Only model and ready can fail the whole answer. An optional count that is not a non-negative
    // integer is left absent, here dim (-1) and segments (1.5), while articles (12) is kept; the
    // unknown field extra is ignored.
    auto h = parse_semantic_health(R"({"model":" lsa ","ready":false,"dim":-1,"articles":12,"segments":1.5,
        "version":"0.2.0","corpus_match":true,"law_db_corpus_version":"v1","extra":1})");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->model, "lsa");
    EXPECT_FALSE(h->ready);
    EXPECT_FALSE(h->dim);
    EXPECT_EQ(h->articles, 12u);
    EXPECT_FALSE(h->segments);
    EXPECT_EQ(h->version, "0.2.0");
    EXPECT_EQ(h->corpus_match, true);
    EXPECT_EQ(h->law_db_corpus_version, "v1");
    EXPECT_FALSE(h->kb);

    // The model is cut to 64 characters (not bytes).
    std::string model;
    // The character takes three bytes in UTF-8, so a cut at 64 bytes would keep 21 of them and
    // split the 22nd. The expected result is 64 whole characters, which is 192 bytes.
    for (int i = 0; i < 100; ++i) model += "法";
    auto cut = parse_semantic_health(R"({"model":")" + model + R"(","ready":true})");
    ASSERT_TRUE(cut);
    std::string first64;
    for (int i = 0; i < 64; ++i) first64 += "法";
    EXPECT_EQ(cut->model, first64);
}

TEST(SemanticHealthDecoding, ABadKbSectionIsAbsentWhileTheRestStands) {
    const std::string hash41(41, 'a');
    // Four ways to spoil the section: no ready flag, a hash of 41 characters, a hash with a tab in
    // it (the raw string passes the JSON escape through), and a string in place of the object.
    for (const std::string& kb : std::vector<std::string>{R"({"root_hash":"abc"})", R"({"root_hash":")" + hash41 + R"(","ready":true})",
                                 R"({"root_hash":"a\tb","ready":true})", R"("ready")"}) {
        auto h = parse_semantic_health(R"({"model":"m","ready":true,"kb":)" + kb + "}");
        ASSERT_TRUE(h) << kb;
        EXPECT_FALSE(h->kb) << kb;
        EXPECT_TRUE(h->ready);
    }
    // Inside a usable section the lesser fields fall back instead of voiding it: an indexing that
    // is no boolean reads as false and a negative files as 0. At the top level a bad count is
    // absent instead.
    auto h = parse_semantic_health(R"({"model":"m","ready":true,"kb":{"root_hash":"0123456789abcdef","ready":true,"indexing":"x","files":-2}})");
    ASSERT_TRUE(h && h->kb);
    EXPECT_EQ(h->kb->root_hash, "0123456789abcdef");
    EXPECT_FALSE(h->kb->indexing);
    EXPECT_EQ(h->kb->files, 0u);
}

TEST(SemanticLawItems, SkipBadElementsAndKeepTheServiceOrder) {
    // Four of the eight elements survive: the first, fourth, sixth and eighth. The others fall to
    // a numeric suffix, a bare string, a score given as text and a control character in the date.
    // The last survivor has the highest score, 2, and still comes last, because law hits are not
    // sorted again.
    auto a = parse_law_search_items(R"({"model":"lsa","items":[
        {"law_name":"民法典","article_number":"第五百八十五条","score":0.9},
        {"law_name":"民法典","article_number":"第一条","article_suffix":5,"score":0.8},
        "not an object",
        {"law_name":"刑法","article_number":"第一百三十三条","article_suffix":"之一","effective_date":null,"score":0.7},
        {"law_name":"刑法","article_number":"第二条","score":"0.6"},
        {"law_name":"公司法","article_number":"第三条","effective_date":"2024-07-01","score":1e-3},
        {"law_name":"公司法","article_number":"第四条","effective_date":"2024-07-01\u0001","score":1},
        {"law_name":"合同法","article_number":"第五条","article_suffix":"  ","score":2}
    ]})", 10);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->model, "lsa");
    ASSERT_EQ(a->hits.size(), 4u);
    EXPECT_EQ(a->hits[0].article_number, "第五百八十五条");
    EXPECT_EQ(a->hits[1].article_suffix, "之一");
    EXPECT_FALSE(a->hits[1].effective_date);
    EXPECT_EQ(a->hits[2].effective_date, "2024-07-01");
    // A suffix of blanks is trimmed to nothing and the hit is kept.
    EXPECT_EQ(a->hits[3].article_suffix, "");

    // Scores rise from 0 to 9 here, so a limit of 3 that picked by score would return the last
    // elements; the first three are expected. The body also shows that a missing model does not
    // void the items.
    std::string ten = R"({"items":[)";
    for (int i = 0; i < 10; ++i)
        ten += (i ? "," : "") + std::string(R"({"law_name":"法)") + std::to_string(i) +
               R"(","article_number":"第一条","score":)" + std::to_string(i) + "}";
    ten += "]}";
    auto three = parse_law_search_items(ten, 3);
    ASSERT_TRUE(three);
    ASSERT_EQ(three->hits.size(), 3u);
    EXPECT_EQ(three->hits[0].law_name, "法0");
    EXPECT_EQ(three->hits[2].law_name, "法2");
    EXPECT_EQ(parse_law_search_items(R"({"items":{}})", 3).error().kind, Kind::unreadable);
}

// Unlike law hits, these are sorted by score before the limit applies.
TEST(SemanticKbItems, SortByScoreAndNormalisePathAndHash) {
    const std::string h64(64, 'A');
    std::string body = R"({"items":[)";
    // The JSON path holds one backslash after unescaping, which the decoder turns into a slash.
    // The scores run 0, 1, 2, 3 and repeat, which gives the ties that the order check needs.
    for (int i = 0; i < 10; ++i)
        body += (i ? "," : "") + std::string(R"({"path":"a\\b)") + std::to_string(i) + R"(.md","file_hash":")" + h64 +
                R"(","start":0,"end":5,"score":)" + std::to_string(i % 4) + "}";
    // Both extra items score 9 and would lead the list if kept. One has a hash of 63 digits, the
    // other an empty range, since start equals end.
    body += R"(,{"path":"bad","file_hash":")" + std::string(63, 'a') + R"(","start":0,"end":5,"score":9})";
    body += R"(,{"path":"same","file_hash":")" + h64 + R"(","start":5,"end":5,"score":9}]})";
    auto hits = parse_kb_search_items(body, 3);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 3u);
    // Scores 3 (items 3 and 7), then 2 (item 2): equal scores keep the service's order.
    EXPECT_EQ((*hits)[0].path, "a/b3.md");
    EXPECT_EQ((*hits)[1].path, "a/b7.md");
    EXPECT_EQ((*hits)[2].path, "a/b2.md");
    EXPECT_EQ((*hits)[0].file_hash, std::string(64, 'a'));
}

// Googletest builds a new fixture for each test, so scripted answers and hit counts do not carry
// over. The URL is built from the port the fake reports, not from a fixed one.
class SemanticRequests : public ::testing::Test {
protected:
    FakeLawSemantic fake;
    std::string url(const std::string& path) { return local_semantic_base_url(fake.port()) + path; }
};

TEST_F(SemanticRequests, StatusesBecomeErrors) {
    struct Case {
        int status;
        std::optional<LawSemanticError> error;
    };
    // 204 is a success like 200, and 503 alone is read as an index still being built; other
    // failures keep their number.
    const Case cases[] = {
        {200, std::nullopt},
        {204, std::nullopt},
        {503, LawSemanticError::of(Kind::index_not_ready)},
        {404, LawSemanticError::bad_status_of(404)},
        {500, LawSemanticError::bad_status_of(500)},
    };
    for (const auto& c : cases) {
        fake.set("/x", {c.status, "body"});
        auto got = get_semantic_body(url("/x"), kSemanticSearchTimeout);
        if (c.error) {
            ASSERT_FALSE(got) << c.status;
            EXPECT_EQ(got.error(), *c.error);
        } else {
            EXPECT_TRUE(got) << c.status;
        }
    }
    EXPECT_EQ(LawSemanticError::bad_status_of(404).text().substr(LawSemanticError::bad_status_of(404).text().size() - 3), "404");
}

TEST_F(SemanticRequests, RedirectsAreNotFollowed) {
    // Had the client followed the redirect, it would have returned the 200 from /y. The hit count
    // of 0 shows that the second path was not even asked.
    fake.set("/x", {301, "", {{"Location", "/y"}}});
    fake.set("/y", {200, "{}"});
    auto got = get_semantic_body(url("/x"), kSemanticSearchTimeout);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), LawSemanticError::bad_status_of(301));
    EXPECT_EQ(fake.hits("/y"), 0);
}

TEST_F(SemanticRequests, BodiesAreCappedAtTheLimit) {
    // The limit is inclusive: a body of exactly kSemanticMaxBodyBytes passes and one byte more is
    // an error, not a shortened body.
    fake.set("/exact", {200, std::string(kSemanticMaxBodyBytes, 'x')});
    fake.set("/over", {200, std::string(kSemanticMaxBodyBytes + 1, 'x')});
    auto exact = get_semantic_body(url("/exact"), kSemanticSearchTimeout);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), kSemanticMaxBodyBytes);
    auto over = get_semantic_body(url("/over"), kSemanticSearchTimeout);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, Kind::too_large);
}

TEST_F(SemanticRequests, SilentServiceTimesOutAndStoppedOneIsUnreachable) {
    fake.hold("/slow");
    auto slow = get_semantic_body(url("/slow"), std::chrono::milliseconds(200));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, Kind::timeout);

    // The address is taken while the fake still runs, since url() asks it for the port.
    const std::string gone = url("/health");
    fake.stop();
    auto down = get_semantic_body(gone, kSemanticHealthTimeout);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind, Kind::unreachable);
}

TEST_F(SemanticRequests, RefreshSendsTheNotifyHeaderAndNoBody) {
    ASSERT_TRUE(post_kb_refresh(static_cast<std::uint16_t>(fake.port())));
    auto seen = fake.last("/kb/refresh");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->notify_header, "notify");
    EXPECT_EQ(seen->body, "");
    EXPECT_FALSE(seen->has_cookie);
    EXPECT_FALSE(seen->has_authorization);
    // The POST maps its statuses as the GET does, so 503 again means the index is not ready.
    fake.set("/kb/refresh", {503, ""});
    EXPECT_EQ(post_kb_refresh(static_cast<std::uint16_t>(fake.port())).error().kind, Kind::index_not_ready);
}

TEST_F(SemanticRequests, QueryIsFormEncoded) {
    // The space becomes a plus sign, and the ampersand and equals sign inside the query are
    // escaped. Left bare, "&k=9" would reach the service as a second k beside the real k=5.
    EXPECT_EQ(semantic_search_url("http://127.0.0.1:1/search", "违约 金&k=9", 5),
              "http://127.0.0.1:1/search?q=%E8%BF%9D%E7%BA%A6+%E9%87%91%26k%3D9&k=5");
    // The same query makes the round trip, so the encoding is also checked by what the receiver
    // decodes.
    ASSERT_TRUE(get_semantic_body(semantic_search_url(url("/search"), "违约 金&k=9", 5), kSemanticSearchTimeout));
    auto seen = fake.last("/search");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->q, "违约 金&k=9");
    EXPECT_EQ(seen->k, "5");
}

TEST(SemanticLog, OneLineWithoutSpaceBeforeTheFailure) {
    log_law_semantic_failure("检索", LawSemanticError::of(Kind::unreachable));
    const auto lines = base::recent_log_lines();
    // The log is shared by the process and may hold lines of other tests, so the line is searched
    // for instead of being expected last.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("[law-semantic] 检索失败：连不上本机语义检索服务") != std::string::npos;
    }));
}

}  // namespace
}  // namespace qm::law_semantic
