// Quick research on the sample law file with the real semantic service
// (started on the test's own copy, and stopped), with a scripted semantic
// service for weak similarity, and over a NAS law service that is down or
// times out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "foundation/commands/command_table.h"
#include "fakes/fake_law_semantic.h"
#include "fakes/fake_law_service.h"
#include "law/law_db/reader.h"
#include "law/law_db/replies.h"
#include "tools/law_db_tools/law_quick.h"
#include "law/law_source/law_source_test_support.h"
#include "law/law_source/operations.h"
#include "law/law_source/source.h"
#include "tools/legal_research/commands.h"
#include "tools/legal_research/quick_research.h"

// POSIX leaves the declaration of environ to the program. It is handed to posix_spawn below so
// that the semantic service starts with the test's own environment.
extern char** environ;

namespace qm::legal_research {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Finds a TCP port by binding to port 0 on the loopback address, which makes the kernel choose a
// free one, and reading the choice back with getsockname. The socket is closed before the return
// because the service has to bind the same number itself.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation matters here: sin_port stays 0, and that is what asks the kernel to pick
    // the port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname reads this as the buffer size and writes the real length back, so it must hold
    // the size before the call.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // The kernel stores the port in network byte order, while the command line and the client
    // address need the host's order.
    return ntohs(a.sin_port);
}

// The real semantic service over a copy of the sample law file.
class SemanticService {
public:
    // Lays out a private home directory with the two model files, copies the law file and starts
    // the service on both. It returns as soon as the process exists, not when it is listening, so
    // a test must wait on ready() before its first search.
    explicit SemanticService(const fs::path& work) {
        const fs::path home = work / "semantic-home";
        fs::create_directories(home / "models/lsa-zh");
        fs::create_directories(work / "kb");
        for (const char* f : {"config.json", "stopwords.txt"})
            fs::copy_file(fs::path(QM_LSA_METHOD_DIR) / f, home / "models/lsa-zh" / f);
        fs::copy_file(QM_LAW_SAMPLE_DB, work / "semantic.db");
        port_ = free_port();
        // Owns the text of the arguments. The argv array below only points into these strings, so
        // args must stay alive and unchanged until posix_spawn has returned.
        std::vector<std::string> args{QM_LAW_SEMANTIC_PROGRAM, "serve", "--law-db", (work / "semantic.db").string(),
                                      "--model", "small", "--port", std::to_string(port_), "--home", home.string(),
                                      "--kb-root", (work / "kb").string()};
        log_ = work / "serve.log";
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        // The argument array must end in a null pointer, since posix_spawn gets no count.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output goes to the log file, emptied first by O_TRUNC. Actions run
        // in the order added, so descriptor 1 must already be the log when the next one copies it
        // to 2; swapped, error output would still go to the test's own stream.
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // An EXPECT is used because the ASSERT macros return from the function, which a
        // constructor does not allow. posix_spawn takes argv[0] as a path and does not search
        // PATH.
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    // Ends the child even when an ASSERT leaves the test early. After an explicit stop() this
    // second call does nothing.
    ~SemanticService() { stop(); }
    // Sends SIGTERM and then blocks until the child has exited. The wait reaps the process and
    // also means that it no longer holds its port when stop() returns, which the stopped-service
    // half of the first test depends on.
    void stop() {
        // Covers a service already stopped. Without it kill would get pid 0, which signals the
        // whole process group, the test included.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }
    // Polls /health until it answers 200 with a JSON object whose "ready" is true. With 6000 tries
    // and 10 ms between them it gives up after at least 60 seconds, plus the time spent in the
    // requests. An answer with ready false counts as not yet and is asked again.
    bool ready() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(std::chrono::milliseconds(200));
        for (int i = 0; i < 6000; ++i) {
            if (auto r = c.Get("/health"); r && r->status == 200) {
                // The last argument turns parse exceptions off. A broken body gives a discarded
                // value, which is not an object, so it only leads to another try.
                auto health = Json::parse(r->body, nullptr, false);
                if (health.is_object() && health.value("ready", false)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Still gives the same address after stop(), so a test can aim research at a service that is
    // no longer there.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The child's whole output so far, used as the failure message when the service never becomes
    // ready. A file that cannot be opened gives an empty string.
    std::string log() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    int port_ = 0;
    // Zero means that there is no child to stop or wait for.
    pid_t pid_ = 0;
    fs::path log_;
};

// Shared set-up for the tests: a literal stage wired to the real law lookups, a writable copy of
// the sample law file, and two builders of research inputs, one for a local file and one for a NAS
// address.
class QuickResearchTest : public law_source::testing::LawSourceTest {
protected:
    void SetUp() override {
        LawSourceTest::SetUp();
        // Wraps the real lookup to note each term before passing it on, so tests can check which
        // terms reached the literal stage and in what order. The term is copied because a
        // string_view may not outlive the call. The lambda holds this, so it is valid only as long
        // as the fixture.
        literal_.quick_lookup = [this](law_source::LawSource& s, std::string_view term, const ResearchFilters& f) {
            asked_.emplace_back(term);
            return law_db_tools::quick_law_lookup(s, term, {f.limit, f.only_current, f.law_types});
        };
        literal_.listed_articles = law_db_tools::lookup_listed_articles;
        literal_.looks_like_law_name = law_db_tools::looks_like_law_name;
        // Each test gets its own copy, so the UPDATE statements in one test cannot change what
        // another finds.
        local_path_ = sample_copy("research.db");
    }
    // Inputs for research on the local copy. Passing nullopt stands for a semantic service that
    // was never configured, which is reported differently from an address where nobody answers.
    QuickResearchInputs local(std::optional<std::string> address) {
        QuickResearchInputs in;
        // Only the address of the fixture's member is stored, so the inputs must not outlive the
        // test.
        in.literal = &literal_;
        in.semantic_address = std::move(address);
        // The file is opened when research asks for it, not here, so changes made with exec_on
        // before the research call are seen.
        in.open = [this]() -> law_source::LawSourceOpen {
            return law_source::SourceReady{law_source::LawSource{std::move(*law_db::open_law_db(local_path_))}};
        };
        return in;
    }
    // Inputs for research through a NAS service. No semantic address is set. The url is captured
    // by value because the lambda runs after this function has returned.
    QuickResearchInputs nas(const std::string& url) {
        QuickResearchInputs in;
        in.literal = &literal_;
        in.open = [url]() -> law_source::LawSourceOpen {
            auto address = law_source::parse_nas_address(url);
            auto client = law_source::connect_nas_law_client(*address, law_source::kLawSourceClientOptions,
                                                             law_source::fixed_nas_token(law_source::testing::kServiceToken));
            // A failed connection is handed on as a kind of source, not as a test failure, so
            // research itself has to turn it into an answer.
            if (!client) return law_source::SourceNasUnavailable{client.error().message()};
            return law_source::SourceReady{law_source::LawSource{std::move(*client)}};
        };
        return in;
    }
    // Runs research that is expected to succeed. An error is recorded as a failure with its text
    // and gives a null Json. Tests that expect a refusal call quick_research directly.
    Json research(const QuickResearchInputs& in, const std::vector<std::string>& terms, ResearchFilters f = {}) {
        auto r = quick_research(in, terms, f);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        return r ? *r : Json();
    }
    // Joins law name and article number for each item in list order, so one comparison checks both
    // the content and the order.
    static std::vector<std::string> articles(const Json& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i["law_name"].get<std::string>() + i["article_number"].get<std::string>());
        return out;
    }

    QuickResearchLiteral literal_;
    // Grows over all research calls of a test. A test that checks a later call on its own has to
    // clear it first.
    std::vector<std::string> asked_;
    std::string local_path_;
};

TEST_F(QuickResearchTest, WithTheSemanticServiceTheStagesFuseAndTheCompanionStoppedIsNamed) {
    SemanticService service(base_);
    ASSERT_TRUE(service.ready()) << service.log();

    // The second term differs from the first only by a trailing space, so three inputs should lead
    // to two lookups. The check on asked_ below proves it.
    const Json r = research(local(service.address()), {"违约金过高", "违约金过高 ", "违约责任"});
    ASSERT_EQ(r["kind"], "list") << r.dump();
    // Compares the whole object, so an extra key such as "unavailable" would fail here too.
    EXPECT_EQ(r["semantic"], (Json{{"unresolved", 0}, {"timedOut", false}})) << r.dump();
    // Both must turn up somewhere in the list: an article found by both stages, and one that only
    // the search by meaning found. The second shows that the service adds articles and does not
    // merely confirm literal ones.
    bool both = false, semantic = false;
    for (const auto& item : r["items"]) {
        both = both || item["matchedBy"] == Json::array({"literal", "semantic"});
        semantic = semantic || item["matchedBy"] == Json::array({"semantic"});
        EXPECT_TRUE(item.contains("flag"));
    }
    EXPECT_TRUE(both) << r.dump();
    EXPECT_FALSE(r["weak"].get<bool>());
    // The first entry was found both ways.
    EXPECT_EQ(r["items"][0]["matchedBy"], Json::array({"literal", "semantic"})) << r.dump();
    EXPECT_EQ(asked_, (std::vector<std::string>{"违约金过高", "违约责任"}));

    service.stop();
    // Same address, but the process has gone. The literal hits must still come back, with the
    // failure reported only inside "semantic".
    const Json down = research(local(service.address()), {"违约金过高"});
    ASSERT_EQ(down["kind"], "list") << down.dump();
    EXPECT_EQ(down["semantic"]["unavailable"], "连不上本机语义检索服务");
    EXPECT_EQ(down["semantic"]["unavailableCode"], "semantic_not_running");
    for (const auto& item : down["items"]) EXPECT_EQ(item["matchedBy"], Json::array({"literal"}));
    EXPECT_FALSE(down["items"].empty());
}

TEST_F(QuickResearchTest, KindsOfTheLiteralStage) {
    // No semantic address here, so the answers below come from the literal stage alone.
    const auto in = local(std::nullopt);
    // A citation as third term opens the article.
    const Json direct = research(in, {"违约金过高", "合同解除", "民法典第585条"});
    ASSERT_EQ(direct["kind"], "direct") << direct.dump();
    // The term used Arabic digits, 585, while the article is stored under Chinese numerals, so
    // this also checks the conversion.
    EXPECT_EQ(direct["view"]["article_number"], "第五百八十五条");
    EXPECT_FALSE(direct.contains("notice"));

    // Five distinct terms: the fifth is never asked; a repeat is asked once.
    asked_.clear();
    const Json five = research(in, {"违约金", "违约金", "赔偿损失", "违约责任", "企业法人", "劳动合同"});
    // Six inputs hold five distinct terms. The repeat of the first takes no place among the four,
    // so the fourth lookup is 企业法人 and 劳动合同 is left out.
    EXPECT_EQ(asked_, (std::vector<std::string>{"违约金", "赔偿损失", "违约责任", "企业法人"}));
    EXPECT_EQ(five["kind"], "list");
    // A service that was never configured gets a message but no code, unlike the stopped one in
    // the test above.
    EXPECT_EQ(five["semantic"]["unavailable"], "本机语义检索服务未配置（在设置里填服务地址后可启用）。");
    EXPECT_FALSE(five["semantic"].contains("unavailableCode"));

    // The second term is an ideographic space, which must count as blank just like an ASCII one.
    // The whole answer is compared, so even the notice for blank input has to carry the usual
    // keys.
    const Json blank = research(in, {" ", "\u3000"});
    EXPECT_EQ(blank, (Json{{"kind", "notice"}, {"notice", "请输入要查的内容。"}, {"items", Json::array()},
                           {"hiddenNonCurrent", 0}, {"weak", false}, {"semantic", {{"unresolved", 0}, {"timedOut", false}}}}));

    // A law name without an article number leads to a choice of laws instead of a list of
    // articles.
    const Json candidates = research(in, {"公司法"});
    EXPECT_EQ(candidates["kind"], "candidates") << candidates.dump();
    EXPECT_FALSE(candidates["candidates"].empty());

    const Json listed = research(in, {"民法典第577条、第584条"});
    ASSERT_EQ(listed["kind"], "list") << listed.dump();
    // One term with two citations gives two items, in the order they were cited.
    EXPECT_EQ(articles(listed["items"]),
              (std::vector<std::string>{"中华人民共和国民法典第五百七十七条", "中华人民共和国民法典第五百八十四条"}));

    const Json none = research(in, {"完全不会出现的词语组合"});
    EXPECT_EQ(none["kind"], "notice") << none.dump();

    // A one-character term is refused by the keyword search.
    auto refused = quick_research(in, {"债"}, {});
    // The refusal comes back as an error of the whole call, not as an answer of kind "notice".
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "检索词至少 2 个字（建议用法规名、条号或 3 字以上的短语）");
}

TEST_F(QuickResearchTest, AVersionAReplacedOneIsFlaggedAmendedAndTheLimitCuts) {
    // The search by meaning proposes the 2018 text that the 2024 one replaced,
    // still marked in force in this copy: its later version makes it amended.
    exec_on(local_path_, "UPDATE law_articles SET status = 'effective', repeal_date = NULL, replaced_by = NULL WHERE law_name = '中华人民共和国公司法' AND "
                         "article_number = '第三条' AND effective_date = '2018-10-26'");
    // The version table is changed as well as the article row, so that both tables agree that the
    // 2018 text is in force.
    exec_on(local_path_, "UPDATE law_versions SET status = 'effective' WHERE law_name = '中华人民共和国公司法' AND "
                         "effective_date = '2018-10-26'");
    qm::testing::FakeLawSemantic fake;
    // The scripted service returns a single hit, the 2018 text of article 3.
    fake.set("/search", {200, Json{{"items", Json::array({Json{{"law_name", "中华人民共和国公司法"},
                                                               {"article_number", "第三条"},
                                                               {"article_suffix", ""},
                                                               {"effective_date", "2018-10-26"},
                                                               {"score", 0.8}}})},
                                   {"model", "lsa-zh"}}
                                 .dump()});
    ResearchFilters all;
    // Versions that are not current must be let through, or the 2018 text could not be in the list
    // to be checked.
    all.only_current = false;
    const Json r = research(local("127.0.0.1:" + std::to_string(fake.port())), {"企业法人"}, all);
    ASSERT_EQ(r["kind"], "list") << r.dump();
    // The key includes the effective date because the list holds two versions of the same article,
    // which would otherwise overwrite each other.
    std::map<std::string, std::string> flags;
    for (const auto& i : r["items"])
        flags[i["law_name"].get<std::string>() + i["article_number"].get<std::string>() +
              i["effective_date"].get<std::string>()] = i["flag"].get<std::string>();
    EXPECT_EQ(flags["中华人民共和国公司法第三条2018-10-26"], "amended") << r.dump();
    EXPECT_EQ(flags["中华人民共和国公司法第三条2024-07-01"], "current") << r.dump();

    // A limit of 0 is raised to 1 and does not mean an empty list.
    ResearchFilters one;
    one.limit = 0;
    EXPECT_EQ(research(local(std::nullopt), {"违约"}, one)["items"].size(), 1u);

    ResearchFilters regional;
    regional.law_types = {law_db::LawTypeFilter::local_regulation};
    const Json local_only = research(local(std::nullopt), {"物业管理"}, regional);
    // When only local regulations are asked for, the notice must open by saying that the search by
    // meaning does not cover them.
    EXPECT_TRUE(local_only.value("notice", "").starts_with("按意思检索不覆盖地方性法规。")) << local_only.dump();
}

TEST_F(QuickResearchTest, OnlyWeakSemanticHitsAreMarkedWeak) {
    qm::testing::FakeLawSemantic fake;
    // Builds a reply with one hit where only the score varies, so a change in "weak" between the
    // calls comes from the score alone.
    const auto hits = [](double score) {
        return Json{{"items", Json::array({Json{{"law_name", "中华人民共和国民法典"},
                                                {"article_number", "第五百八十五条"},
                                                {"article_suffix", ""},
                                                {"effective_date", "2021-01-01"},
                                                {"score", score}}})},
                    {"model", "lsa-zh"}}
            .dump();
    };
    const std::string address = "127.0.0.1:" + std::to_string(fake.port());
    // The term occurs nowhere in the sample, so this one hit at 0.42 makes up the whole answer and
    // marks it weak. The same hit at 0.61 below does not.
    fake.set("/search", {200, hits(0.42)});
    const Json weak = research(local(address), {"完全不会出现的词语组合"});
    ASSERT_EQ(weak["kind"], "list") << weak.dump();
    EXPECT_TRUE(weak["weak"].get<bool>());
    EXPECT_EQ(weak["items"][0]["matchedBy"], Json::array({"semantic"}));
    EXPECT_EQ(weak["items"][0]["flag"], "current");

    fake.set("/search", {200, hits(0.61)});
    EXPECT_FALSE(research(local(address), {"完全不会出现的词语组合"})["weak"].get<bool>());
    // With one literal hit the answer is not weak.
    fake.set("/search", {200, hits(0.42)});
    EXPECT_FALSE(research(local(address), {"违约金过高"})["weak"].get<bool>());
}

TEST_F(QuickResearchTest, ANasServiceDownOrTimingOut) {
    qm::testing::FakeLawService fake;
    // Kept as a string because it is used again after the fake has stopped.
    const std::string url = fake.base_url();
    // Terms after two that timed out are never requested, and the notice names them all.
    fake.set("/v1/law/law_name_candidates",
             {200, Json{{"result", law_db::law_service_result_json(std::vector<law_db::LawNameCandidate>{
                                       {"中华人民共和国民法典", "法律", "2021-01-01", "effective", "现行有效"}})},
                        {"corpus_version", "v1"}}
                       .dump(), {}});
    // With this answer no term counts as the exact name of a law, so the terms go on to the
    // keyword search, which is scripted to time out.
    fake.set("/v1/law/law_exists", {200, R"({"result":false,"corpus_version":"v1"})", {}});
    fake.set("/v1/law/search_capped", {504, R"({"error":{"code":"timeout","message":"slow"}})", {}});
    fake.set("/v1/law/semantic/search", {200, R"({"result":{"items":[],"unresolved":0},"corpus_version":"v1"})", {}});
    const std::string skipped = "[research-quick] 字面阶段没查完：错误类别 timeout，跳过 2 个检索词，未请求 2 个";
    // The log may already hold such lines, so the test compares counts before and after instead of
    // expecting exactly one.
    const std::size_t before = count_lines(skipped);
    const Json slow = research(nas(url), {"合同", "违约金过高", "定金罚则", "解除合同"});
    // Though the keyword search timed out, the law name candidates had arrived and are still
    // offered, with the gaps named in the notice.
    ASSERT_EQ(slow["kind"], "candidates") << slow.dump();
    // Four terms were given. The first two timed out and the last two were never looked up, which
    // matches the 2 and 2 in the log line.
    EXPECT_EQ(asked_, (std::vector<std::string>{"合同", "违约金过高"}));
    EXPECT_NE(slow["notice"].get<std::string>().find(
                  "你的原话没查完（查询超时或服务繁忙）：『合同』『违约金过高』『定金罚则』『解除合同』，结果可能不全，可换个更具体的说法再查。"),
              std::string::npos)
        << slow.dump();
    EXPECT_EQ(count_lines(skipped), before + 1);

    fake.stop();
    // Forgets the failures noted during the timed-out run, so the next answer reflects the stopped
    // service and not the earlier time-outs.
    law_source::clear_all_nas_failures();
    const Json down = research(nas(url), {"违约金过高"});
    ASSERT_EQ(down["kind"], "unavailable") << down.dump();
    EXPECT_FALSE(down["notice"].get<std::string>().empty());
    // Both stages depend on the same NAS, so the semantic part repeats the notice word for word.
    EXPECT_EQ(down["semantic"]["unavailable"], down["notice"]);
}

// The NAS's semantic stage asks every term at once in one batch: each
// term's request goes out and hits outside the filters are dropped; past
// its deadline the batch answers nothing but the time-out.
TEST_F(QuickResearchTest, TheNasSemanticBatchAsksEveryTermAtOnce) {
    qm::testing::FakeLawService fake;
    // Connects anew on each call and hands over a source that owns its client.
    auto source = [&]() {
        auto address = law_source::parse_nas_address(fake.base_url());
        auto client = law_source::connect_nas_law_client(*address, law_source::kLawSourceClientOptions,
                                                         law_source::fixed_nas_token(law_source::testing::kServiceToken));
        EXPECT_TRUE(client) << client.error().message();
        return law_source::LawSource{std::move(*client)};
    };
    law_db::SemanticResult result;
    law_db::SearchHit current;
    current.law_name = "中华人民共和国民法典";
    current.article_number = "第五百八十五条";
    current.content = "当事人可以约定一方违约时应当根据违约情况向对方支付一定数额的违约金。";
    current.status = "effective";
    current.status_label = "现行有效";
    current.usable_as_current_authority = true;
    current.law_type = "law";
    current.score = 0.8;
    // Starts as a copy of the current hit, score included, and differs only in its identity and
    // status. Its absence from the results is therefore due to the status and not to the ranking.
    law_db::SearchHit repealed = current;
    repealed.law_name = "中华人民共和国合同法";
    repealed.article_number = "第一百一十四条";
    repealed.status = "repealed";
    repealed.status_label = "已废止";
    repealed.usable_as_current_authority = false;
    result.items = {current, repealed};
    result.unresolved = 1;
    fake.set("/v1/law/semantic/search",
             {200, Json{{"result", law_db::law_service_result_json(result)}, {"corpus_version", "v1"}}.dump(), {}});

    const std::vector<std::string> terms = {"违约金过高", "定金罚则", "解除合同"};
    auto open = source();
    // The deadline is 30 seconds away, far enough not to affect this first batch.
    auto batch = law_source::semantic_search_each(open, terms, {}, true, 30,
                                                  std::chrono::steady_clock::now() + std::chrono::seconds(30));
    EXPECT_FALSE(batch.timed_out);
    ASSERT_EQ(batch.terms.size(), 3u);
    // Three terms mean three requests; they are not merged into one.
    EXPECT_EQ(fake.hits("/v1/law/semantic/search"), 3);
    for (const auto& t : batch.terms) {
        ASSERT_TRUE(t);
        ASSERT_EQ(t->items.size(), 1u);  // the repealed article is not current
        EXPECT_EQ(t->items[0].law_name, "中华人民共和国民法典");
        // The service's unresolved count is passed on as it came. The repealed hit dropped by the
        // filter is not added to it.
        EXPECT_EQ(t->unresolved, 1u);
    }

    // A deadline already passed: nothing but the time-out.
    auto late = law_source::semantic_search_each(open, terms, {}, true, 30, std::chrono::steady_clock::now());
    EXPECT_TRUE(late.timed_out);
    // The list is empty, not three empty entries, so a caller must look at timed_out before
    // reading results by term.
    EXPECT_TRUE(late.terms.empty());

}

// The version look-up on the NAS failing in its ways: the service's own
// code gives "unverified" silently, an invalid input the stored status, a
// time-out or another failure "unverified" with one "（NAS）" line per item.
TEST_F(QuickResearchTest, ANasVersionLookUpThatFailsFlagsByItsKind) {
    qm::testing::FakeLawService fake;
    auto address = law_source::parse_nas_address(fake.base_url());
    auto client = law_source::connect_nas_law_client(*address, law_source::kLawSourceClientOptions,
                                                     law_source::fixed_nas_token(law_source::testing::kServiceToken));
    ASSERT_TRUE(client) << client.error().message();
    law_source::LawSource source{std::move(*client)};
    // The reader works on this source, so the source is declared first and outlives it.
    law_source::LawSourceReader reader(source);
    // One article in force and one repealed, so that falling back on the stored status gives two
    // different flags, "current" and "repealed".
    const std::vector<law_db::ArticleFlagInput> items = {{"第五百八十五条", "effective", "2021-01-01"},
                                                         {"第一百一十四条", "repealed", std::nullopt}};
    // The first result is fine and the second carries the error. The cases built on it expect
    // "unverified" for both, so one failed entry spoils the whole batch.
    const std::string item_error = R"({"result":{"results":[{"ok":true,"value":[]},{"ok":false,"error":{"code":"CODE","message":"x"}}]},"corpus_version":"v1"})";
    auto with_code = [&](const std::string& code) {
        std::string body = item_error;
        // The search is case-sensitive, so it skips the lower-case key "code" and replaces the
        // four letters of the CODE marker.
        body.replace(body.find("CODE"), 4, code);
        return body;
    };
    struct Case {
        const char* what;
        qm::testing::FakeLawService::Reply reply;
        std::vector<std::string> flags;
        const char* line;  // logged once per item, or none
    };
    // Failures arrive at three levels: an error inside a 200 reply, an error status for the whole
    // request, and a reply with one result for two articles.
    const Case cases[] = {
        {"time-out", {200, with_code("timeout"), {}}, {"unverified", "unverified"}, "[research-quick] 取条文版本失败（NAS）：timeout"},
        {"service code", {429, R"({"error":{"code":"busy","message":"x"}})", {}}, {"unverified", "unverified"}, nullptr},
        {"invalid input", {400, R"({"error":{"code":"invalid_input","message":"条号无法解析"}})", {}}, {"current", "repealed"}, nullptr},
        {"wrong count", {200, R"({"result":{"results":[{"ok":true,"value":[]}]},"corpus_version":"v1"})", {}},
         {"unverified", "unverified"}, nullptr},
        {"query failed", {200, with_code("query_failed"), {}}, {"unverified", "unverified"}, "[research-quick] 取条文版本失败（NAS）：local"},
    };
    for (const auto& c : cases) {
        fake.set("/v1/law/batch/article_identities", c.reply);
        // Without this, a failure remembered from one case could decide the result of the next.
        law_source::clear_all_nas_failures();
        // Counts lines by their common prefix, so a silent case fails on a log line of whatever
        // error kind.
        const std::size_t nas_lines = count_lines("[research-quick] 取条文版本失败（NAS）：");
        const std::size_t line_before = c.line ? count_lines(c.line) : 0;
        EXPECT_EQ(law_db::fetch_article_flags(reader, "中华人民共和国民法典", items), c.flags) << c.what;
        // There are two items, so a logged failure adds two lines.
        if (c.line) EXPECT_EQ(count_lines(c.line), line_before + 2) << c.what;
        else EXPECT_EQ(count_lines("[research-quick] 取条文版本失败（NAS）："), nas_lines) << c.what;
    }
}

TEST_F(QuickResearchTest, TheCommandAnswersUnconfiguredAndOff) {
    commands::CommandTable commands;
    register_legal_research_commands(commands);
    commands::ManagedState managed;
    // The command finds the literal stage through the managed state. This is a copy, but its
    // lookup lambda still points to the fixture.
    managed.manage(std::make_shared<QuickResearchLiteral>(literal_));
    // Sends the same request each time, so the two answers can differ only through the saved
    // setting.
    const auto call = [&] {
        return commands::call_command(
            commands, managed,
            commands::CommandRequest{"search_v5_research_laws",
                                     commands::CommandPayload::json(Json{{"terms", Json::array({"违约金"})}}), {}});
    };
    auto answer = call();
    ASSERT_TRUE(answer.json()) << (answer.error() ? answer.error()->text() : "");
    EXPECT_EQ((*answer.json())["kind"], "unconfigured");
    // The commands and the managed state are reused afterwards, so the second answer shows that
    // the setting is read per call and not once at registration.
    ASSERT_TRUE(law_source::save_law_source("off", std::nullopt).has_value());
    answer = call();
    ASSERT_TRUE(answer.json()) << (answer.error() ? answer.error()->text() : "");
    EXPECT_EQ((*answer.json())["kind"], "off");
}

}  // namespace
}  // namespace qm::legal_research
