/*
 * Tests kb_law_lookup against a sample law database, a small knowledge base written to disk, and a
 * law service reached over loopback HTTP. The fixture prepares the files and offers openers for a
 * local source or a fixed outcome. The cases follow a citation from the law source to the
 * knowledge base, replace the source with each kind of absence, record what the fallback is told,
 * and break the service midway. For that last case FailingProxy sits in front of the service,
 * counting requests and failing them after a set number.
 */
#include "tools/legal_research/curation_law_lookup.h"

#include <httplib.h>

#include <filesystem>
#include <fstream>

#include "law/law_source/law_source_test_support.h"
#include "law/law_source/name_resolution.h"
#include "loopback_http_server.h"

namespace qm::legal_research {
namespace {

namespace fs = std::filesystem;
using law_db::LawArticleIdentityInput;
using law_source::LawSourceOpen;

// Holds article 第十条 only, while the card below holds 第十一条 only, so a row's label shows which of
// the two files answered.
const std::string kShanghai =
    "---\ntitle: 上海市住宅物业管理规定\nsxx: 现行有效\n---\n# 上海市住宅物业管理规定\n\n"
    "第十条 业主大会由物业管理区域内全体业主组成。\n";
const std::string kShanghaiCard =
    "# 上海市住宅物业管理规定\n\n第十一条 业主委员会由业主大会选举产生。\n";

// Passes requests on to the real law service and, once `fail_after`
// operation requests went through, answers every further one with HTTP 500.
class FailingProxy {
public:
    // One handler serves GET and POST. The counters have their initial values before this body
    // starts the server, so the first request already finds them set.
    FailingProxy(std::uint16_t upstream) : upstream_(upstream) {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            // Requests to /v1/law/info are not operations: they are neither counted nor failed, so
            // that endpoint keeps working after the limit is passed.
            const bool operation = req.path.starts_with("/v1/law/") && req.path != "/v1/law/info";
            // The count is raised before the comparison. With fail_after at 4, requests 1 to 4
            // pass and number 5 is the first to get HTTP 500; failed requests are counted too.
            if (operation && ++operations_ > fail_after_) {
                res.status = 500;
                res.set_content(R"({"error":{"code":"internal","message":"boom"}})", "application/json");
                return;
            }
            // A new client for each request, so concurrent handler calls share no connection.
            httplib::Client up("127.0.0.1", upstream_);
            httplib::Headers headers;
            // The token must be carried over by hand, since the forwarded request starts with
            // empty headers and the upstream service was started with one.
            if (req.has_header("Authorization")) headers.emplace("Authorization", req.get_header_value("Authorization"));
            auto r = req.method == "GET" ? up.Get(req.path, headers)
                                         : up.Post(req.path, headers, req.body, "application/json");
            // No answer from upstream becomes 502, which keeps it distinct from the deliberate
            // 500.
            if (!r) {
                res.status = 502;
                return;
            }
            res.status = r->status;
            res.set_content(r->body, "application/json");
        };
        server_->Get(R"(/.*)", handler);
        server_->Post(R"(/.*)", handler);
        server_.start();
    }
    // Stops the server while the counters its handler uses still exist.
    ~FailingProxy() { server_.stop(); }
    // Starts a new count and sets how many operations may pass from now on. Call it between
    // lookups, as the two values are stored one after the other.
    void reset(int fail_after) {
        operations_ = 0;
        fail_after_ = fail_after;
    }
    int operations() const { return operations_; }
    int port() const { return server_.port(); }

private:
    std::uint16_t upstream_;
    qm::testing::LoopbackHttpServer<> server_;
    std::atomic<int> operations_{0};
    // High enough that nothing fails until reset is called, which lets a first run measure the
    // normal number of requests.
    std::atomic<int> fail_after_{1 << 30};
};

class CurationLawLookupTest : public law_source::testing::LawSourceTest {
protected:
    void SetUp() override {
        LawSourceTest::SetUp();
        kb_ = base_ / "kb";
        // This file is expected to be read as a full text, which confirms a citation; the one
        // under wiki/cards is expected as a source card, which does not.
        write(kb_ / "[元典法规] 上海市住宅物业管理规定_sh1.md", kShanghai);
        write(kb_ / "wiki" / "cards" / "上海物业.md", kShanghaiCard);
        // Maps an abbreviation to a law marked as repealed, so that citing 旧合同法 leads to a name
        // that needs confirming.
        write(kb_ / "wiki" / "glossary" / "法规简称.md", "旧合同法 => 中华人民共和国合同法 ## 已废止\n");
        db_ = sample_copy();
    }
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // Copies the path into the function, so it does not refer back to the fixture, and opens the
    // database anew on each call.
    std::function<LawSourceOpen()> local() const {
        return [db = db_] { return law_source::open_law_source(law_source::LocalChoice{db}); };
    }
    // The shared pointer keeps the function copyable, as std::function requires, even though the
    // outcome is moved. The first call moves it out, so each function made here serves a single
    // lookup.
    static std::function<LawSourceOpen()> fixed(LawSourceOpen outcome) {
        return [o = std::make_shared<LawSourceOpen>(std::move(outcome))] { return std::move(*o); };
    }
    fs::path kb_;
    std::string db_;
};

// Builds a citation without a suffix. An empty date becomes no date at all, which leaves the
// citation unpinned.
LawArticleIdentityInput cite(std::string law, std::string number, std::string date = "") {
    return {std::move(law), std::move(number), "", date.empty() ? std::nullopt : std::optional<std::string>(date)};
}

// One call covers five different outcomes in order: confirmed by the source, confirmed by a full
// text, found on a card only, found nowhere, and a name to confirm. No fallback is given, so the
// unsettled ones go to the knowledge base.
TEST_F(CurationLawLookupTest, TheLawSourceThenTheKnowledgeBase) {
    auto rows = kb_law_lookup(kb_.string(),
                              {cite("民法典", "第五百八十五条"), cite("上海市住宅物业管理规定", "第十条"),
                               cite("上海市住宅物业管理规定", "第十一条"), cite("民法典", "第九千条"),
                               cite("旧合同法", "第一百零七条")},
                              local());
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_TRUE(rows[0].confirmed);
    EXPECT_EQ(rows[0].layer, KbLawLookupLayer::LawSource);
    // The citation said 民法典; the row carries the full name from the library.
    EXPECT_EQ(rows[0].identity.law_name, "中华人民共和国民法典");
    EXPECT_EQ(rows[0].source_label, "本机法条库");
    EXPECT_EQ(rows[0].note, std::nullopt);

    EXPECT_TRUE(rows[1].confirmed);
    EXPECT_EQ(rows[1].layer, KbLawLookupLayer::LocalKb);
    EXPECT_EQ(rows[1].source_label, "本机知识库（法规全文）");
    EXPECT_EQ(rows[1].returned_law_name, "上海市住宅物业管理规定");
    EXPECT_EQ(rows[1].identity.law_name, "上海市住宅物业管理规定");
    EXPECT_EQ(rows[1].note, std::nullopt);

    // A source card holds the text but does not confirm it.
    EXPECT_FALSE(rows[2].confirmed);
    EXPECT_EQ(rows[2].layer, std::nullopt);
    EXPECT_EQ(rows[2].source_label, "本机知识库（来源卡）");
    EXPECT_EQ(rows[2].note, "本机法条库没有；本机知识库（来源卡）里有这一条，待核；元典未查");

    EXPECT_FALSE(rows[3].confirmed);
    // The law is in the library but article 第九千条 is not, and the note joins the answers of both
    // layers.
    EXPECT_EQ(rows[3].note, "本机法条库没有；本机知识库没有；元典未查");

    // A name to confirm (through the base's own abbreviation table): the
    // reason's sentence, and the knowledge base is not asked.
    EXPECT_EQ(rows[4].note,
              "法名待确认：" + std::string(law_source::name_choice_sentence(law_source::NameChoiceReason::not_current)));
    EXPECT_EQ(rows[4].source_label, std::nullopt);
    EXPECT_EQ(rows[4].identity.law_name, "旧合同法");
}

TEST_F(CurationLawLookupTest, WithoutALawSource) {
    // Taken before the loop because the check below compares against it, whatever the log already
    // contained.
    const auto before = count_lines("[kb_curate] law_db_open_failed");
    struct Case {
        std::function<LawSourceOpen()> open;
        std::string lead;
    };
    for (const auto& c : std::vector<Case>{
             {fixed(law_source::SourceOff{}), "已选不用法条库"},
             {fixed(law_source::SourceNotConfigured{}), "法条库未配置"},
             {[] { return law_source::open_law_source(law_source::LocalChoice{"/nonexistent/law_data.db"}); },
              "法条库未配置"},
             {fixed(law_source::SourceNasUnavailable{"NAS 法条服务连不上：x"}), "NAS 法条服务不可用，未核对：NAS 法条服务连不上：x"}}) {
        // The first citation is in the knowledge base and the second is not, so each case shows
        // both that the base still confirms without a source and how the note begins.
        auto rows = kb_law_lookup(kb_.string(), {cite("上海市住宅物业管理规定", "第十条"), cite("民法典", "第一条")}, c.open);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].layer, KbLawLookupLayer::LocalKb) << c.lead;
        EXPECT_EQ(rows[1].note, c.lead + "；本机知识库没有；元典未查");
    }
    // Of the four cases only the database path that does not exist counts as a local failure, so
    // exactly one line is added.
    EXPECT_EQ(count_lines("[kb_curate] law_db_open_failed"), before + 1);

    int opened = 0;
    EXPECT_TRUE(kb_law_lookup(kb_.string(), {}, [&] {
                    ++opened;
                    return LawSourceOpen(law_source::SourceOff{});
                }).empty());
    // An empty citation list returns before the opener is ever called.
    EXPECT_EQ(opened, 0);
}

// What the hand-over is told about the name it asks under: a law missing
// from the library asked under the same name does not differ, while an
// article missing from a law the library holds always does (the service's
// answer must then name that very law).
TEST_F(CurationLawLookupTest, TheHandOverKnowsWhenTheNameItAsksDiffers) {
    std::vector<std::pair<std::string, bool>> asked;
    // Records what it is told and returns an unconfirmed row, so the test sees the hand-over
    // itself and not a lookup result.
    auto fallback = [&](const KbLawFallbackAsk& ask) {
        asked.emplace_back(ask.law_name, ask.name_differs);
        return KbLawLookupRow{ask.citation, ask.base_note, std::nullopt, std::nullopt, false, std::nullopt};
    };
    auto rows = kb_law_lookup(kb_.string(), {cite("某某省不存在的条例", "第一条"), cite("民法典", "第九千条")}, local(),
                              fallback);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], std::make_pair(std::string("某某省不存在的条例"), false));
    // Asked under the library's full name, not the short one in the citation.
    EXPECT_EQ(asked[1].first, "中华人民共和国民法典");
    EXPECT_TRUE(asked[1].second);
}

// The limit is measured, not written as a number: the first two citations run once unhindered, and
// their request count becomes the point of failure for the full run.
TEST_F(CurationLawLookupTest, TheServiceFailingAtTheThirdOfFiveStandsForTheRest) {
    start_service(sample_copy("served.db"), law_source::testing::kServiceToken);
    ok(call("save_v5_law_nas_token", {{"token", law_source::testing::kServiceToken}}));
    FailingProxy proxy(service->port());
    auto address = law_source::parse_nas_address("http://127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_TRUE(address.has_value());
    auto nas = [&] { return law_source::open_law_source(law_source::NasChoice{*address}); };
    const std::vector<LawArticleIdentityInput> citations = {cite("民法典", "第五百八十五条"), cite("民法典", "第一条"),
                                                            cite("民法典", "第三条"), cite("民法典", "第五百八十六条"),
                                                            cite("民法典", "第七条")};
    // The requests of the first two citations, counted on a run that does not fail.
    auto first_two = kb_law_lookup(kb_.string(), {citations[0], citations[1]}, nas);
    // Both must be confirmed, or the count would not stand for two complete lookups.
    ASSERT_TRUE(first_two[0].confirmed && first_two[1].confirmed);
    const int per_two = proxy.operations();
    // A count of zero would make the very first operation fail and move the break to the first
    // citation.
    ASSERT_GT(per_two, 0);

    // Sets the count back to zero as well. The second run opens the source again just as the first
    // did, so operations made while opening weigh the same in both.
    proxy.reset(per_two);
    auto rows = kb_law_lookup(kb_.string(), citations, nas);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_TRUE(rows[0].confirmed);
    EXPECT_EQ(rows[0].source_label, "NAS 法条库");
    EXPECT_TRUE(rows[1].confirmed);
    const std::string standing = "NAS 法条服务不可用，未核对：NAS 法条服务内部错误（HTTP 500）";
    // The third citation meets the failure itself; the fourth and fifth only repeat its message.
    // All three still go through the knowledge base, which lacks these articles.
    for (std::size_t i = 2; i < 5; ++i) {
        ASSERT_TRUE(rows[i].note.has_value()) << i;
        EXPECT_EQ(*rows[i].note, standing + "；本机知识库没有；元典未查");
        EXPECT_FALSE(rows[i].confirmed);
    }
    // If two citations took 4 operations, the total here is 5: the failed one is the last, which
    // proves that the remaining citations sent none.
    EXPECT_EQ(proxy.operations(), per_two + 1);
}

}  // namespace
}  // namespace qm::legal_research
