// The knowledge base's search box: the literal ranking over the document
// cache (its query forms, scores, size bound and rebuilds), the fusion and
// order of two ranked lists, and the command against the real semantic
// service started on a base of the test's own, stopped, and stalled.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <httplib.h>

#include "closed_port_test_support.h"
#include "foundation/core/json.h"
#include "law/law_semantic/law_semantic.h"
#include "law/local_kb/hit_fusion.h"
#include "law/local_kb/local_kb_test_support.h"
#include "law/local_kb/quick_cache.h"
#include "law/local_kb/quick_search.h"

// POSIX leaves this declaration to the program; it passes the test's environment on to the spawned
// service.
extern char** environ;

namespace qm::local_kb {
namespace {

namespace fs = std::filesystem;
using core::Json;
using Clock = std::chrono::steady_clock;

// Whole seconds are set for both times, and a link would be stamped itself, not its target.
void set_mtime(const fs::path& p, std::int64_t secs) {
    const struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// An old file: settled, so the cache may keep it.
void put(const fs::path& root, const std::string& rel, const std::string& text, std::int64_t mtime = 1'700'000'000) {
    qm::testing::write_file(root / rel, text);
    // The time is set after the write, which would otherwise leave the current time on the file.
    // With the shared default, two writes of the same path differ for the cache by size alone.
    set_mtime(root / rel, mtime);
}

// The order is kept, so a test can check the ranking as well as the set.
std::vector<std::string> paths_of(const Json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["relativePath"].get<std::string>());
    return out;
}

// ---------------------------------------------------------------- fusion

struct Named {
    std::string key;
    // Equality looks at the key alone, so the excerpt reveals which of two equal hits kept its
    // fields.
    std::string excerpt;
};

// Fuses the hits in the given sequence and returns the keys in final order; the rank is written
// into the excerpt as well, as in "b11@1".
std::vector<std::string> order_keys(const std::vector<std::tuple<std::string, std::uint64_t, ResearchMatchSource>>& hits,
                                    bool sentence_like) {
    FusedResearchList<Named> list;
    for (const auto& [key, rank, source] : hits)
        fuse_research_hit(list, Named{key, key + "@" + std::to_string(rank)}, rank, source,
                          [](const Named& a, const Named& b) { return a.key == b.key; });
    std::vector<std::string> out;
    for (std::size_t i : order_fused_hits(list, sentence_like)) out.push_back(list[i].hit.key);
    return out;
}

TEST(HitFusion, BothWaysFirstThenTheTwoSingleGroupsInTurn) {
    constexpr auto L = ResearchMatchSource::literal;
    constexpr auto S = ResearchMatchSource::semantic;
    // 1+1 beats 1+1/2; two literal lists at ranks 2 and 3 beat one rank 1.
    EXPECT_EQ(order_keys({{"b12", 1, L}, {"b11", 2, L}, {"b12", 2, S}, {"b11", 1, S}, {"b11", 1, L}}, false),
              (std::vector<std::string>{"b11", "b12"}));
    // Contributions add up as 1 / (60 + rank): ranks 2 and 3 give about 0.0161 + 0.0159 = 0.0320,
    // against 0.0164 for a single rank 1.
    EXPECT_EQ(order_keys({{"one", 1, L}, {"twice", 2, L}, {"twice", 3, L}}, false),
              (std::vector<std::string>{"twice", "one"}));
    // No key here is found both ways, and A1 and B1 each lead their own list, so the flag decides
    // which group starts. The groups then take turns until the semantic one runs out, and the
    // remaining literal keys follow.
    const std::vector<std::tuple<std::string, std::uint64_t, ResearchMatchSource>> mixed = {
        {"A1", 1, L}, {"A2", 2, L}, {"A3", 3, L}, {"B1", 1, S}};
    EXPECT_EQ(order_keys(mixed, true), (std::vector<std::string>{"B1", "A1", "A2", "A3"}));
    EXPECT_EQ(order_keys(mixed, false), (std::vector<std::string>{"A1", "B1", "A2", "A3"}));

    // A later duplicate leaves the first hit's fields.
    FusedResearchList<Named> list;
    auto same = [](const Named& a, const Named& b) { return a.key == b.key; };
    // The better rank comes second on purpose: the kept fields depend on arrival, not on rank.
    fuse_research_hit(list, Named{"x", "first"}, 3, L, same);
    fuse_research_hit(list, Named{"x", "second"}, 1, S, same);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].hit.excerpt, "first");
    EXPECT_EQ(list[0].matched_by(), (std::vector<std::string>{"literal", "semantic"}));
    // The literal score is 1 / (60 + 3) and takes nothing from the semantic hit at rank 1.
    EXPECT_DOUBLE_EQ(list[0].literal_score, 1.0 / 63);
}

TEST(HitFusion, RankOrderAndQuestionShape) {
    // The first two values are ranks and the last two are scores. a and b tie at 1/1 + 1/2 = 1.5,
    // and their score sums of 0.6 and 0.3 decide. c and its rival tie on both, at 1.5 and 0.6, so
    // the rank in the first stage decides. A negative result puts the left side first.
    const RankedPositions a{1, 2, 0.5, 0.1}, b{2, 1, 0.2, 0.1}, c{1, 2, 0.2, 0.4};
    EXPECT_TRUE(fused_rank_order(a, b) < 0);  // equal fused 1.5, larger score sum
    EXPECT_TRUE(fused_rank_order(c, RankedPositions{2, 1, 0.4, 0.2}) < 0);  // first stage 1 first
    EXPECT_TRUE(fused_rank_order(RankedPositions{1, std::nullopt, 0, 0}, RankedPositions{2, 2, 9, 9}) < 0);
    // Nine characters without a question word are not a question and ten are, so the length is
    // counted in characters, not bytes. Short texts count when they ask, as with 能否, 吗 or 有没有. The
    // command tests below rely on the first two rows.
    for (const auto& [text, like] : std::vector<std::pair<std::string, bool>>{
             {"合同解除的条件", false}, {"能否解除合同", true}, {"违约金吗", true}, {"一二三四五六七八九", false},
             {"一二三四五六七八九十", true}, {"", false}, {"有没有", true}})
        EXPECT_EQ(is_sentence_like_query(text), like) << text;
}

// ---------------------------------------------------------------- the cache

class QuickCacheTest : public ::testing::Test {
protected:
    // The cache is reached through free functions and outlives a fixture, so it is cleared before
    // and after each test; otherwise the counts checked below would carry over.
    void SetUp() override {
        reset_kb_quick_cache();
        root_ = home_.path() / "kb";
        fs::create_directories(root_ / "wiki/topics");
    }
    void TearDown() override { reset_kb_quick_cache(); }
    qm::testing::TempDir home_;
    fs::path root_;
};

TEST_F(QuickCacheTest, LawNameAndArticleFormsRankTheArticleFirst) {
    // The query writes the article number in digits, while this text spells it in Chinese
    // numerals. It has to match all the same and beat the note that contains the digits.
    put(root_, "wiki/topics/民法典侵权.md", "# 民法典侵权编\n\n第一千一百六十五条 行为人因过错侵害他人民事权益造成损害的，应当承担侵权责任。\n");
    put(root_, "raw/notes/笔记.md", "# 随手记\n\n民法典 1165 相关的笔记。\n");
    put(root_, "raw/notes/无关.md", "# 无关\n\n别的内容。\n");
    auto hits = search_kb_quick_cache(root_, "民法典第1165条", 10);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].relative_path, "wiki/topics/民法典侵权.md");
    EXPECT_EQ((*hits)[0].scope, "Topics");
    EXPECT_EQ((*hits)[0].doc_type, "topic");
    EXPECT_DOUBLE_EQ((*hits)[0].relevance, 1.0);
    EXPECT_GT((*hits)[0].score, (*hits)[1].score);
    EXPECT_NE((*hits)[0].snippet.find("第一千一百六十五条"), std::string::npos);
    // Only 的 makes no term; a blank query nothing.
    EXPECT_TRUE(search_kb_quick_cache(root_, "的", 10)->empty());
    EXPECT_TRUE(search_kb_quick_cache(root_, "  ", 10)->empty());
    // A root that does not exist gives no value at all, unlike the blank query above, which ran
    // and found nothing.
    EXPECT_FALSE(search_kb_quick_cache(home_.path() / "none", "民法典", 10).has_value());
}

// The research start's paths: a search that found nothing is an empty set,
// one that could not run is none (the plain form gives an empty set for both).
TEST_F(QuickCacheTest, PathsMatchingTermsTellAFailedSearchFromNoHits) {
    put(root_, "wiki/topics/违约金.md", "# 违约金\n\n违约金过高的，当事人可以请求人民法院予以适当减少。\n");
    const std::vector<std::string> terms = {"违约金", "过高"};
    EXPECT_EQ(kb_paths_matching_terms_if_searched(root_, terms), (std::set<std::string>{"wiki/topics/违约金.md"}));
    EXPECT_EQ(kb_paths_matching_terms_if_searched(root_, {"定金罚则"}), std::set<std::string>{});
    // Blank terms count as a search that found nothing, not as one that failed.
    EXPECT_EQ(kb_paths_matching_terms_if_searched(root_, {" ", ""}), std::set<std::string>{});
    EXPECT_EQ(kb_paths_matching_terms_if_searched(home_.path() / "none", terms), std::nullopt);
    EXPECT_EQ(kb_paths_matching_terms(home_.path() / "none", terms), std::set<std::string>{});
}

TEST_F(QuickCacheTest, SettledDocumentsAreReusedAndChangedOrFreshOnesRebuilt) {
    put(root_, "raw/notes/a.md", "# 甲\n\n违约金约定。\n");
    put(root_, "raw/notes/b.md", "# 乙\n\n违约金过高。\n");
    put(root_, "raw/notes/c.txt", "违约金 text\n");
    put(root_, "raw/notes/d.pdf", "违约金\n");
    put(root_, "raw/companies/e.md", "违约金\n");  // not a searched folder
    fs::create_directories(home_.path() / "out");
    put(home_.path(), "out/linked.md", "违约金\n");
    fs::create_symlink(home_.path() / "out/linked.md", root_ / "raw/notes/link.md");
    // The hits are a.md, b.md and c.txt. The PDF has the wrong extension, raw/companies is not
    // searched, and the link is left out although its target matches.
    ASSERT_EQ(search_kb_quick_cache(root_, "违约金", 10)->size(), 3u);
    EXPECT_EQ(kb_quick_cache_stats().built, 3u);
    ASSERT_EQ(search_kb_quick_cache(root_, "违约金", 10)->size(), 3u);
    // The second search finds the same three files without building any of them again.
    EXPECT_EQ(kb_quick_cache_stats().built, 3u);

    // A changed size is rebuilt; a file written just now (whole-second
    // time) is rebuilt on every search until it settles.
    put(root_, "raw/notes/a.md", "# 甲\n\n违约金约定，另有定金。\n");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // b.md keeps its text; its time alone makes it look unsettled.
    set_mtime(root_ / "raw/notes/b.md", now);
    search_kb_quick_cache(root_, "违约金", 10);
    // Both a.md, by its new size, and b.md, by its fresh time, are rebuilt: 3 + 2 = 5.
    EXPECT_EQ(kb_quick_cache_stats().built, 5u);
    search_kb_quick_cache(root_, "违约金", 10);
    // a.md has settled again, so b.md alone is rebuilt, giving 6.
    EXPECT_EQ(kb_quick_cache_stats().built, 6u);
    fs::remove(root_ / "raw/notes/c.txt");
    EXPECT_EQ(search_kb_quick_cache(root_, "违约金", 10)->size(), 2u);
    // The deleted file leaves the cache too, not just the hits.
    EXPECT_EQ(kb_quick_cache_stats().documents, 2u);
}

TEST_F(QuickCacheTest, SizeLimitsRepealedTextsAndTheBudget) {
    const std::string head = "# 大\n\n违约金";
    // Subtracting the head makes this file exactly the largest allowed size, and the next one is a
    // single byte over. Both contain the term, so size alone explains why one of them is missing.
    put(root_, "raw/notes/exact.md", head + std::string(kKbMaxFileBytes - head.size(), 'x'));
    put(root_, "raw/notes/over.md", head + std::string(kKbMaxFileBytes - head.size() + 1, 'x'));
    // The bytes FF and FE cannot occur in UTF-8, so the whole file is left out although the term
    // precedes them.
    put(root_, "raw/notes/bad.md", "违约金 \xff\xfe\n");
    put(root_, "raw/notes/repealed.md", "---\n时效性: 已废止\n---\n# 旧法\n违约金\n");
    // The marker keeps a repealed text in the search, here in upper case, but its hit must carry
    // the non-current flag and label.
    put(root_, "raw/notes/kept.md", "---\n时效性: 已废止\nhistorical_research_only: TRUE\n---\n# 旧法研究\n违约金\n");
    auto hits = search_kb_quick_cache(root_, "违约金", 10);
    ASSERT_TRUE(hits.has_value());
    std::set<std::string> found;
    for (const auto& h : *hits) found.insert(h.relative_path);
    EXPECT_EQ(found, (std::set<std::string>{"raw/notes/exact.md", "raw/notes/kept.md"}));
    for (const auto& h : *hits)
        if (h.relative_path == "raw/notes/kept.md") {
            EXPECT_TRUE(h.non_current);
            EXPECT_EQ(h.validity, "非现行（已失效或废止，历史版本）");
        }

    // Over the budget the same search runs uncached, with the same hits.
    reset_kb_quick_cache(1'000);
    auto uncached = search_kb_quick_cache(root_, "违约金", 10);
    ASSERT_TRUE(uncached.has_value());
    std::set<std::string> again;
    for (const auto& h : *uncached) again.insert(h.relative_path);
    EXPECT_EQ(again, found);
    // The hits were the same, yet no document was kept: exceeding the budget costs speed, not
    // results.
    EXPECT_TRUE(kb_quick_cache_stats().over_budget);
    EXPECT_EQ(kb_quick_cache_stats().documents, 0u);
}

TEST_F(QuickCacheTest, RefreshReusesKeepsOneRootAndRemembersARefusal) {
    put(root_, "wiki/topics/a.md", "# 甲\n\n违约金。\n");
    put(root_, "wiki/topics/b.md", "# Big\n\nABC\n");
    put(root_, "raw/notes/repealed.md", "---\n时效性: 已废止\n---\n# 旧法\n违约金\n");
    // The cache functions are called directly here, so the test resolves the root itself and uses
    // the same form for listing and refreshing.
    const fs::path root = fs::canonical(root_);
    const auto files = list_kb_quick_files(root);
    // The listing still includes the repealed file; it is the refresh that leaves it out, hence
    // two documents below.
    ASSERT_EQ(files.size(), 3u);
    auto first = refresh_kb_quick_cache(root, files);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->size(), 2u);
    // Weight: path, title and text with their lower-cased forms; a text that
    // lower-casing leaves alone has no second copy.
    const std::uint64_t a = 2 * std::string("wiki/topics/a.md").size() + 2 * std::string("甲").size() +
                            std::string("# 甲\n\n违约金。\n").size();
    // In bytes, a is 2 * 16 + 2 * 3 + 20 = 58, with the text counted once. b contains capitals, so
    // its text counts twice: 2 * 16 + 2 * 3 + 2 * 11 = 60. The total is 118.
    const std::uint64_t b = 2 * std::string("wiki/topics/b.md").size() + 2 * std::string("Big").size() +
                            2 * std::string("# Big\n\nABC\n").size();
    EXPECT_EQ(kb_quick_cache_stats().cost, a + b);
    const auto built = kb_quick_cache_stats().built;

    // The same list again: the very same documents, nothing parsed; the
    // repealed text stays out even once it reads differently with the
    // same size and time.
    put(root_, "raw/notes/repealed.md", "---\n时效性: 现行有效\n# 新法\n违约金\n");
    // The list is passed again as it was, so the sizes and times recorded in it, not the file on
    // disk, decide what is parsed.
    auto second = refresh_kb_quick_cache(root, files);
    ASSERT_TRUE(second.has_value());
    // The collections hold pointers, so equality here means the same objects, not merely equal
    // contents.
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(kb_quick_cache_stats().built, built);

    // Another root empties the cache first.
    const fs::path other = home_.path() / "kb2";
    put(other, "raw/notes/c.md", "# 丙\n\n定金。\n");
    auto elsewhere = refresh_kb_quick_cache(fs::canonical(other), list_kb_quick_files(fs::canonical(other)));
    ASSERT_TRUE(elsewhere.has_value());
    ASSERT_EQ(elsewhere->size(), 1u);
    EXPECT_EQ(kb_quick_cache_stats().documents, 1u);
    // The build count starts over with the new root as well.
    EXPECT_EQ(kb_quick_cache_stats().built, 1u);

    // A list whose documents outweigh the budget once parsed is refused,
    // and refused again without parsing while its count and size stay.
    const std::string heavy = "# " + std::string(600, 'A') + "\n";
    put(root_, "wiki/topics/heavy.md", heavy);
    const std::vector<KbQuickFile> one = {{root / "wiki/topics/heavy.md", heavy.size(), 1'700'000'000'000'000'000,
                                           KbSearchScope::Topics}};
    // The file has 603 bytes, so the budget is 2 * 603 + 1124 = 2330. Parsed, it weighs 2 * 20 for
    // the path, 2 * 600 for the title and 2 * 603 for the text, 2446 in all, because the capitals
    // force second copies. The long title is what tips it over.
    reset_kb_quick_cache(2 * heavy.size() + 1024 + 100);
    EXPECT_FALSE(refresh_kb_quick_cache(root, one).has_value());
    EXPECT_TRUE(kb_quick_cache_stats().over_budget);
    put(root_, "wiki/topics/heavy.md", "# a\n");  // would fit now, but the list is unchanged
    EXPECT_FALSE(refresh_kb_quick_cache(root, one).has_value());
    // Refused documents do not count as built.
    EXPECT_EQ(kb_quick_cache_stats().built, 0u);
    std::vector<KbQuickFile> changed = one;
    // Four bytes is the real length of the new text. Changing the listed size makes it a different
    // list, which lifts the remembered refusal.
    changed[0].size = 4;
    auto taken = refresh_kb_quick_cache(root, changed);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->size(), 1u);
    EXPECT_FALSE(kb_quick_cache_stats().over_budget);
}

// ---------------------------------------------------------------- the command

// A port on 127.0.0.1 that takes connections and never answers.
class StalledListener {
public:
    StalledListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // The port stays 0, so the system picks a free one, which getsockname reads back below.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // The system completes connections into this backlog although nothing calls accept. A
        // client therefore connects at once and then waits for an answer, unlike with a closed
        // port, where it is refused.
        EXPECT_EQ(::listen(fd_, 64), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~StalledListener() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// The real semantic service over the sample law file, indexing `kb`.
class SemanticService {
public:
    // The service gets its own home, model files and law database under the work folder, so a run
    // cannot alter the originals.
    SemanticService(const fs::path& work, const fs::path& kb) {
        const fs::path home = work / "semantic-home";
        fs::create_directories(home / "models/lsa-zh");
        for (const char* f : {"config.json", "stopwords.txt"})
            fs::copy_file(fs::path(QM_LSA_METHOD_DIR) / f, home / "models/lsa-zh" / f);
        fs::copy_file(QM_LAW_SAMPLE_DB, work / "law_data.db");
        const StalledListener probe;  // a free port, released at once
        port_ = probe.port();
        // The first entry doubles as the program to run and must be a full path, because
        // posix_spawn does not search PATH.
        std::vector<std::string> args{QM_LAW_SEMANTIC_PROGRAM, "serve", "--law-db", (work / "law_data.db").string(),
                                      "--model", "small", "--port", std::to_string(port_), "--home", home.string(),
                                      "--kb-root", kb.string()};
        log_ = work / "serve.log";
        start(args);
    }
    ~SemanticService() { stop(); }
    void stop() {
        // This makes a second call harmless, as when the destructor follows an explicit stop. It
        // also matters for kill itself: a pid of 0 would signal the test's whole process group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }
    // Waits until its knowledge-base index is ready.
    bool ready() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(std::chrono::milliseconds(200));
        // 6000 rounds with a 10 ms pause allow at least a minute for starting and indexing.
        for (int i = 0; i < 6000; ++i) {
            // Until the service listens, the request yields no response at all, so the result is
            // tested before its status is read.
            if (auto r = c.Get("/health"); r && r->status == 200) {
                // With exceptions turned off, a malformed body gives a discarded value, which is
                // not an object, and the loop tries again.
                auto health = Json::parse(r->body, nullptr, false);
                if (health.is_object() && health["kb"].is_object() && health["kb"]["ready"] == true) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    int port() const { return port_; }
    std::string log() const { return testing::read_all(log_); }

private:
    // argv points into the strings of `args`, which must stay unchanged until the spawn is done;
    // the list ends with a null pointer, as the call requires.
    void start(std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output is opened on the log first and standard error is then copied from it. In
        // the opposite order errors would still go to the test's own output.
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    int port_ = 0;
    pid_t pid_ = 0;
    fs::path log_;
};

const std::string kArticle =
    "---\nmaterial_kind: web_article\nwiki_status: carded\n---\n# 违约金调整的裁判观点\n\n"
    "约定的违约金过分高于造成的损失的，当事人可以请求人民法院予以适当减少。合同解除后违约金条款仍然有效。\n";
// source_path has to equal the path the fixture gives the article, character for character; that
// match is what folds the article under this card.
const std::string kCard =
    "---\nsource_path: raw/notes/[参考文章]违约金调整.md\n---\n# 违约金调整卡片\n\n- **要点** 违约金过高可以请求减少，合同解除不影响违约金条款。\n";

class QuickSearchCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_kb_quick_cache();
        root_ = home_.path() / "kb";
        for (const char* d : {"wiki/topics", "wiki/sources", "raw/notes", "raw/yuandian-cache"}) fs::create_directories(root_ / d);
        // Found both ways: the article and the card made from it.
        put(root_, "raw/notes/[参考文章]违约金调整.md", kArticle);
        put(root_, "wiki/sources/违约金调整卡片.md", kCard);
        // Literal only: the service indexes Markdown alone.
        put(root_, "raw/notes/[参考文章]合同解除通知.txt",
            "material_kind: web_article\n合同解除的通知到达对方时合同解除，解除合同的条件以约定为准，违约金另计。\n");
        // Semantic only: a folder the literal search does not cover.
        put(root_, "raw/companies/[参考文章]解除合同的条件.md",
            "# 解除合同的条件\n\n当事人一方迟延履行主要债务，经催告后在合理期限内仍未履行，对方可以解除合同，并请求支付违约金。\n");
        // The command finds its base and its service address through the test's settings, not
        // through arguments, so both have to be configured before a search.
        testing::configure_kb_root(root_.string());
        table_ = std::make_unique<commands::CommandTable>();
        register_local_kb_commands(*table_);
        // The command takes the semantic search from the managed state, so this line connects the
        // tests to the real client.
        state_.manage(std::make_shared<KbQuickSemantic>(KbQuickSemantic{law_semantic::search_kb_quick_semantic}));
    }
    void TearDown() override { reset_kb_quick_cache(); }

    // The address is saved to the settings, so it applies from the next search until it is
    // changed.
    void set_address(const std::optional<std::string>& address) {
        const auto paths = testing::test_paths();
        auto doc = settings::load_or_create_v5_settings(paths, base::AppVariant::Stable);
        ASSERT_TRUE(doc.has_value());
        settings::ensure_migrated(*doc).knowledge.law_semantic_addr = address;
        ASSERT_TRUE(settings::update_v5_settings(paths, base::AppVariant::Stable, *doc).has_value());
    }
    // Goes through the command table, so decoding the options and writing the JSON are tested too.
    // A failed command records a test failure and returns null.
    Json search(const std::vector<std::string>& terms, Json options = Json::object()) {
        auto answer = commands::call_command(
            *table_, state_,
            commands::CommandRequest{"search_v5_kb_quick",
                                     commands::CommandPayload::json(Json{{"terms", terms}, {"options", options}}), {}});
        EXPECT_TRUE(answer.json() != nullptr) << (answer.error() ? answer.error()->text() : "");
        return answer.json() ? *answer.json() : Json();
    }

    qm::testing::TempDir home_;
    fs::path root_;
    std::unique_ptr<commands::CommandTable> table_;
    commands::ManagedState state_;
};

const std::string kCardPath = "wiki/sources/违约金调整卡片.md";
const std::string kTxtPath = "raw/notes/[参考文章]合同解除通知.txt";
const std::string kCompanyPath = "raw/companies/[参考文章]解除合同的条件.md";

TEST_F(QuickSearchCommandTest, WithTheSemanticServiceBothWaysFirstQuestionsLeadWithMeaningOriginalsFolded) {
    SemanticService service(home_.path(), root_);
    // Until the index is ready the semantic half has nothing to give, and the order checked below
    // would not hold.
    ASSERT_TRUE(service.ready()) << service.log();
    set_address("127.0.0.1:" + std::to_string(service.port()));

    const Json plain = search({"合同解除的条件"});
    ASSERT_TRUE(plain["configured"].get<bool>());
    // Comparing the whole object also proves that neither reason key is present.
    EXPECT_EQ(plain["semantic"], (Json{{"timedOut", false}, {"dropped", 0}})) << plain.dump();
    const auto order = paths_of(plain["items"]);
    // The card (its article folded under it) was found both ways and leads;
    // a plain first term lets the literal-only entry come next.
    ASSERT_EQ(order, (std::vector<std::string>{kCardPath, kTxtPath, kCompanyPath})) << plain.dump();
    EXPECT_EQ(plain["items"][0]["matchedBy"], (Json{"literal", "semantic"}));
    EXPECT_EQ(plain["items"][0]["foldedOriginals"][0]["relativePath"], "raw/notes/[参考文章]违约金调整.md");
    EXPECT_EQ(plain["items"][0]["foldedOriginals"].size(), 1u);
    EXPECT_EQ(plain["items"][1]["matchedBy"], (Json{"literal"}));
    EXPECT_EQ(plain["items"][2]["matchedBy"], (Json{"semantic"}));
    // The locate line is the first non-blank line of the passage, here the heading with its mark.
    EXPECT_EQ(plain["items"][2]["locate"], "# 解除合同的条件");

    // A question lets the semantic-only entries lead the single-source ones.
    const Json question = search({"能否解除合同"});
    // Entries found both ways come before the rest whatever the question, so just the
    // single-source ones show which group starts.
    std::vector<std::string> singles;
    for (const auto& item : question["items"])
        if (item["matchedBy"].size() == 1) singles.push_back(item["matchedBy"][0].get<std::string>());
    ASSERT_GE(singles.size(), 2u) << question.dump();
    EXPECT_EQ(singles[0], "semantic");
    EXPECT_EQ(singles[1], "literal");
    // The company file lies outside the literal search, so its first place comes from its meaning
    // alone.
    EXPECT_EQ(paths_of(question["items"])[0], kCompanyPath) << question.dump();

    // A file changed after indexing is dropped and counted.
    put(root_, kCompanyPath, "# 解除合同的条件\n\n改过了：可以解除合同。\n");
    const Json changed = search({"能否解除合同"});
    // The new text no longer has the hash the service recorded. There is one term, and a file
    // counts once per term, so the number is 1 however many passages matched.
    EXPECT_EQ(changed["semantic"]["dropped"], 1) << changed.dump();
    for (const auto& path : paths_of(changed["items"])) EXPECT_NE(path, kCompanyPath);

    // literalOnly asks no service and counts every hit relevant.
    const Json literal = search({"违约金"}, Json{{"literalOnly", true}, {"limit", 1}});
    // The service is still running and configured here, so a status without a reason shows that it
    // was not asked, not that it was missing.
    EXPECT_EQ(literal["semantic"], (Json{{"timedOut", false}, {"dropped", 0}}));
    ASSERT_EQ(literal["items"].size(), 1u);
    EXPECT_EQ(literal["items"][0]["matchedBy"], (Json{"literal"}));
}

TEST_F(QuickSearchCommandTest, AStoppedOrStalledServiceLeavesTheLiteralHits) {
    {
        const qm::testing::ClosedPort closed;
        set_address("127.0.0.1:" + std::to_string(closed.port()));
        const Json r = search({"合同解除的条件"});
        EXPECT_EQ(r["semantic"]["unavailable"], "本机语义检索服务没开");
        EXPECT_EQ(r["semantic"]["unavailableCode"], "semantic_not_running");
        EXPECT_EQ(r["semantic"]["timedOut"], false);
        // The company file is missing because nothing but the semantic half can reach it; the card
        // and the text file remain.
        EXPECT_EQ(paths_of(r["items"]), (std::vector<std::string>{kCardPath, kTxtPath})) << r.dump();
    }
    {
        const StalledListener stalled;
        // The port alone is an accepted form of the address.
        set_address(std::to_string(stalled.port()));
        const auto start = Clock::now();
        const Json r = search({"合同解除的条件"});
        // The semantic stage may take 1.5 s, which leaves half a second for everything else. The
        // literal half runs alongside it and should add little.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(r["semantic"], (Json{{"timedOut", true}, {"dropped", 0}})) << r.dump();
        EXPECT_EQ(r["items"].size(), 2u);
    }
    {
        set_address("10.0.0.1:8011");
        // An address on another machine is refused with its own message, and that reason reaches
        // the answer unchanged.
        EXPECT_EQ(search({"违约金"})["semantic"]["unavailable"], "只接受本机地址：写 127.0.0.1:端口，或只写端口");
        set_address(std::nullopt);
        // Even without any term the answer names the missing setting, since the address is checked
        // before the terms matter.
        const Json r = search({});
        EXPECT_EQ(r["semantic"]["unavailable"], std::string(kKbSemanticUnconfigured));
        EXPECT_TRUE(r["items"].empty());
    }
}

TEST_F(QuickSearchCommandTest, LimitsLowRelevanceAndNoBase) {
    // Without a service no entry can be found both ways, which would clear its low-relevance mark,
    // so the marks below reflect the literal score alone.
    set_address(std::nullopt);
    // Three-term query: a note matching one short term only is low relevance.
    put(root_, "raw/notes/[参考文章]定金.md", "# 杂记\n\n定金的问题。\n");
    const Json held = search({"违约金 减少 定金"});
    // The default covers items whose JSON leaves the key out.
    for (const auto& item : held["items"]) EXPECT_FALSE(item.value("lowRelevance", false)) << item.dump();
    const std::uint64_t omitted = held["lowRelevanceOmitted"].get<std::uint64_t>();
    const Json shown = search({"违约金 减少 定金"}, Json{{"includeLowRelevance", true}});
    std::uint64_t low = 0;
    for (const auto& item : shown["items"]) low += item.value("lowRelevance", false) ? 1 : 0;
    // What the first answer held back must come back marked in the second. The two counts can
    // agree because there are fewer weak entries here than the cap of 20.
    EXPECT_EQ(low, omitted);
    EXPECT_EQ(shown["lowRelevanceOmitted"], 0);

    // A limit of 0 is treated as 1, so one item comes back rather than none.
    EXPECT_EQ(search({"违约金"}, Json{{"limit", 0}})["items"].size(), 1u);
    // 500 is cut to 100, but the base has just two entries to show: the card, with its article
    // folded under it, and the text file.
    EXPECT_EQ(search({"违约金"}, Json{{"limit", 500}})["items"].size(), 2u);
    // A negative limit fails the command as a whole instead of falling back to the default.
    auto bad = commands::call_command(
        *table_, state_,
        commands::CommandRequest{"search_v5_kb_quick",
                                 commands::CommandPayload::json(Json{{"terms", {"x"}}, {"options", {{"limit", -1}}}}), {}});
    EXPECT_TRUE(bad.error() != nullptr);

    testing::configure_kb_root(std::nullopt);
    const Json none = search({"违约金"});
    // Without a base the search returns before either half runs, so no reason is given for the
    // missing semantic hits although no address is set.
    EXPECT_EQ(none, (Json{{"configured", false}, {"items", Json::array()}, {"semantic", {{"timedOut", false}, {"dropped", 0}}},
                          {"lowRelevanceOmitted", 0}}));
}

}  // namespace
}  // namespace qm::local_kb
