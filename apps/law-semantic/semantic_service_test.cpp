// The service over 127.0.0.1: its answers while indexing and after, the
// searches, the knowledge-base passages, the refresh, what it refuses, and
// the program's exit codes.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kb_index.h"
#include "law_index.h"
#include "semantic_service.h"

#include <httplib.h>

#include <future>
#include <thread>

#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "fs_test_support.h"
#include "law_db_builder.h"
#include "law_service.h"
#include "law/local_kb/layout.h"

namespace qm::law_semantic_service {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Creates the parent folders first, so tests can name nested paths directly. Binary mode keeps the
// bytes equal to `text`, which the byte-offset checks depend on, and the temporary stream is
// flushed and closed when the statement ends, before anyone reads the file.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Returns the bytes unchanged, so sizes, offsets and digests can be compared with what the service
// reports. A file that can't be opened gives an empty string rather than an error.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own temporary folder with a service home, a law file and a knowledge base. A
// test calls start(), waits with wait_ready(), and only then expects full answers; run() blocks,
// so it lives on thread_ while the test sends real HTTP requests.
class ServiceTest : public ::testing::Test {
protected:
    // Lays out the knowledge base whose counts the tests rely on: three Markdown files are
    // indexed. Each short file yields one passage and the long one yields two, so four in all.
    void SetUp() override {
        fs::create_directories(home() / kMethodRelativePath);
        for (const char* f : {"config.json", "stopwords.txt"}) fs::copy_file(fs::path(QM_LSA_METHOD_DIR) / f, home() / kMethodRelativePath / f);
        law_db_ = dir_ / "law_data.db";
        // The sample is copied rather than used in place because some tests rename another file
        // over it or delete it.
        fs::copy_file(QM_LAW_SAMPLE_DB, law_db_);
        write(kb() / "合同/违约金.md", "# 违约金\n\n约定的违约金过分高于损失时，可以请求法院适当减少。\n\n另一段：借款到期不还的处理。\n");
        write(kb() / "劳动/未签合同.md", "用人单位超过一个月没有和劳动者签书面劳动合同，要每月付两倍工资。\n");
        std::string first, second;
        // Each sentence is 28 characters of 3 bytes, so twelve repeats make 1008 bytes. That makes
        // the paragraph long enough to be a passage of its own, unlike the short paragraphs of the
        // first file, which are joined.
        for (int i = 0; i < 12; ++i) first += "当事人一方不履行合同义务的，应当承担继续履行等违约责任。";
        for (int i = 0; i < 3; ++i) second += "自然人从出生时起到死亡时止，具有民事权利能力。";
        long_first_ = first;
        long_second_ = second;
        write(kb() / "长文.md", first + "\n\n" + second + "\n");
        // This file and the next are full of the query term but must stay out of the index: one
        // sits in node_modules, the other isn't Markdown. If either were read, the file count of 3
        // and the path checks would fail.
        write(kb() / "node_modules/忽略.md", "违约金 违约金 违约金\n");
        write(kb() / "草稿.txt", "违约金\n");
    }
    // Runs also when an ASSERT ended the test early. Without the join in stop(), destroying a
    // thread_ that is still joinable would terminate the whole test program.
    void TearDown() override {
        stop();
    }
    fs::path home() const { return dir_ / "home"; }
    fs::path kb() const { return dir_ / "知识库"; }

    // The port stays 0, so the system picks a free one and tests can run side by side. The hook is
    // passed on as before_indexing, which lets a test hold the indexing thread.
    void start(bool with_kb = true, std::function<void()> hook = {}) {
        ServeOptions o;
        o.law_db = law_db_;
        o.home = home();
        if (with_kb) o.kb_root = kb();
        o.before_indexing = std::move(hook);
        auto opened = SemanticService::open(std::move(o));
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        service_ = std::move(*opened);
        thread_ = std::thread([this] { exit_code_ = service_->run(); });
    }
    // The order matters: run() must be told to return, then its thread joined, and only then the
    // service destroyed, because the thread still uses it. The checks make a second call harmless,
    // which happens when a test stops the service itself and TearDown follows.
    void stop() {
        if (service_) service_->stop();
        if (thread_.joinable()) thread_.join();
        service_.reset();
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", service_->port());
        c.set_connection_timeout(5);
        c.set_read_timeout(10);
        return c;
    }
    // No answer at all is reported as status 0 with a null body, so a failed connection shows up
    // as a wrong status in the caller's check. A body that isn't JSON also becomes null, with its
    // real status kept.
    std::pair<int, Json> get(const std::string& path, const httplib::Params& params = {}) {
        auto r = client().Get(path, params, httplib::Headers{});
        if (!r) return {0, Json()};
        auto parsed = core::parse_json(r->body);
        return {r->status, parsed ? *parsed : Json()};
    }

    // Declared first and so destroyed last: the folder outlives the service and thread that work
    // in it.
    qm::testing::TempDir dir_;
    std::string long_first_, long_second_;
    fs::path law_db_;
    std::unique_ptr<SemanticService> service_;
    std::thread thread_;
    int exit_code_ = -1;
};

// The indexing thread is held by the hook, so the 503 answers are checked at a known point instead
// of in a race with a quick index build. After the release the same service must become ready by
// itself.
TEST_F(ServiceTest, AnswersUnavailableWhileIndexingThenReportsTheMethodAndItsIndexes) {
    std::promise<void> release;
    // The hook is stored in a std::function, which needs a copyable callable. A shared_future can
    // be copied into the lambda; a plain future can't.
    std::shared_future<void> released = release.get_future().share();
    start(true, [released] { released.wait(); });
    for (const char* path : {"/health", "/search", "/kb/search"}) {
        auto [status, body] = get(path, {{"q", "违约金"}});
        EXPECT_EQ(status, 503) << path;
    }
    release.set_value();
    ASSERT_TRUE(service_->wait_ready(std::chrono::seconds(30)));
    auto [status, health] = get("/health");
    ASSERT_EQ(status, 200);
    EXPECT_EQ(health["model"], kMethodName);
    EXPECT_EQ(health["ready"], true);
    EXPECT_EQ(health["version"], "0.2.0");
    EXPECT_GT(health["dim"].get<int>(), 0);
    EXPECT_EQ(health["articles"], 22);
    EXPECT_EQ(health["index_corpus_version"], "sample-2026.1");
    EXPECT_EQ(health["law_db_corpus_version"], "sample-2026.1");
    EXPECT_EQ(health["corpus_match"], true);
    // The whole object is compared, so an added or missing member fails as well as a wrong value.
    // The 4 segments are one for each short file plus two for the long one.
    EXPECT_EQ(health["kb"], (Json{{"root_hash", local_kb::kb_root_hash(kb())},
                                  {"ready", true},
                                  {"indexing", false},
                                  {"files", 3},
                                  {"segments", 4}}));
    // The index files stay in the folder for the next start.
    EXPECT_TRUE(fs::is_regular_file(home() / "data/semantic-lsa-zh.db"));
    // The file name carries the hash of the root folder, so another knowledge-base root gets
    // another index file.
    EXPECT_TRUE(fs::is_regular_file(home() / ("data/kb-semantic-" + local_kb::kb_root_hash(kb()) + ".db")));
}

// The question uses everyday words that differ from the statute's own, and has blanks around it
// that must not disturb the search. Starting without a knowledge base also lets the end of the
// test check the 404 for passages.
TEST_F(ServiceTest, SearchRanksArticlesByMeaningWithinTheLimit) {
    start(false);
    ASSERT_TRUE(service_->wait_ready(std::chrono::seconds(30)));
    auto [status, body] = get("/search", {{"q", "  公司没跟员工签书面劳动合同，要赔双倍工资吗 "}, {"k", "3"}});
    ASSERT_EQ(status, 200);
    EXPECT_EQ(body["model"], kMethodName);
    ASSERT_EQ(body["items"].size(), 3u);
    EXPECT_EQ(body["items"][0]["law_name"], "中华人民共和国劳动合同法");
    bool found = false;
    // The expected article need only be among the three results, not the first. The exact order
    // within one law is left open, while the law of the top hit was checked above.
    for (const Json& item : body["items"]) {
        if (item["article_number"] != "第八十二条") continue;
        found = true;
        EXPECT_EQ(item["law_name"], "中华人民共和国劳动合同法");
        EXPECT_EQ(item["article_suffix"], "");
        EXPECT_EQ(item["effective_date"], "2013-07-01");
    }
    EXPECT_TRUE(found) << body.dump();
    // Compares each score with the one before it, so equal scores are allowed but a rising one
    // fails.
    for (std::size_t i = 1; i < body["items"].size(); ++i)
        EXPECT_LE(body["items"][i]["score"].get<double>(), body["items"][i - 1]["score"].get<double>());

    struct Case {
        httplib::Params params;
        int status;
        std::size_t at_most;
    };
    // Out-of-range counts are pulled into 1 to 50 and still succeed: k=0 gives exactly one item
    // here, since the loop also asks for at least one. A blank or missing question, a negative
    // count and trailing characters such as 3x are errors instead, with at_most unused.
    const Case cases[] = {
        {{{"q", "违约金"}, {"k", "0"}}, 200, 1},
        {{{"q", "违约金"}, {"k", "80"}}, 200, 50},
        {{{"q", "违约金"}}, 200, 10},
        {{{"q", "   "}, {"k", "3"}}, 400, 0},
        {{{"k", "3"}}, 400, 0},
        {{{"q", "违约金"}, {"k", "-1"}}, 400, 0},
        {{{"q", "违约金"}, {"k", "3x"}}, 400, 0},
    };
    for (const auto& c : cases) {
        auto [s, b] = get("/search", c.params);
        EXPECT_EQ(s, c.status);
        if (s == 200) {
            EXPECT_LE(b["items"].size(), c.at_most);
            EXPECT_GE(b["items"].size(), 1u);
        } else {
            EXPECT_EQ(b["error"]["code"], "invalid_input");
        }
    }
    // Without a knowledge base the passages are not offered.
    EXPECT_EQ(get("/kb/search", {{"q", "违约金"}}).first, 404);
}

// Checks each passage the way a client would: read the file again, compare the digest of the whole
// file, then cut the text at the given offsets. The question shares few exact phrases with the
// passage it should find.
TEST_F(ServiceTest, PassagesCarryOffsetsAndDigestsThatCheckAgainstTheFiles) {
    start();
    ASSERT_TRUE(service_->wait_ready(std::chrono::seconds(30)));
    auto [status, body] = get("/kb/search", {{"q", "违约金约定得太高能不能让法院减少"}, {"k", "10"}});
    ASSERT_EQ(status, 200);
    ASSERT_FALSE(body["items"].empty());
    EXPECT_EQ(body["items"][0]["path"], "合同/违约金.md");
    for (const Json& item : body["items"]) {
        const std::string path = item["path"];
        EXPECT_FALSE(path.starts_with("node_modules")) << path;
        EXPECT_TRUE(path.ends_with(".md")) << path;
        const std::string text = read(kb() / path);
        EXPECT_EQ(item["file_hash"], core::sha256_hex(text));
        // Offsets count bytes, not characters, and the end is exclusive, so end - start is the
        // length. The asserts come before substr because a start beyond the text would throw.
        const auto start = item["start"].get<std::uint64_t>(), end = item["end"].get<std::uint64_t>();
        ASSERT_LT(start, end);
        ASSERT_LE(end, text.size());
        const std::string passage = text.substr(start, end - start);
        if (path == "长文.md") {
            EXPECT_TRUE(passage == long_first_ || passage == long_second_) << passage;
            // Ties position to content: a passage at offset 0 must be the first paragraph, and one
            // elsewhere must not be.
            EXPECT_EQ(start == 0, passage == long_first_);
        }
    }
    // Short paragraphs of a file are one passage.
    const Json& best = body["items"][0];
    const std::string text = read(kb() / "合同/违约金.md");
    EXPECT_EQ(best["start"], 0);
    // The passage runs from the heading to the last full stop, with the blank lines between
    // paragraphs kept and the file's final newline left out.
    EXPECT_EQ(text.substr(0, best["end"].get<std::size_t>()),
              "# 违约金\n\n约定的违约金过分高于损失时，可以请求法院适当减少。\n\n另一段：借款到期不还的处理。");
    // The second paragraph of the long file is found by its own meaning.
    auto [s2, ability] = get("/kb/search", {{"q", "人的民事权利能力从什么时候开始"}, {"k", "1"}});
    ASSERT_EQ(ability["items"].size(), 1u);
    EXPECT_EQ(ability["items"][0]["path"], "长文.md");
    // The first paragraph has 1008 bytes and the blank line adds two newlines, so the second
    // starts at 1010. It is three repeats of 69 bytes, 207 in all, and so ends at 1217, just
    // before the final newline.
    EXPECT_EQ(ability["items"][0]["start"], long_first_.size() + 2);
    EXPECT_EQ(ability["items"][0]["end"], long_first_.size() + 2 + long_second_.size());
}

TEST_F(ServiceTest, RefreshNeedsTheNotifyHeaderAndThenReadsTheKnowledgeBaseAgain) {
    start();
    ASSERT_TRUE(service_->wait_ready(std::chrono::seconds(30)));
    write(kb() / "新增/平等.md", "自然人的民事权利能力一律平等，法人也是民事主体。\n");
    // One request lacks the header and the other has it with a wrong value; both must be refused,
    // since the value counts as well as the name.
    for (const httplib::Headers& h : {httplib::Headers{}, httplib::Headers{{"X-Law-Semantic", "refresh"}}}) {
        auto r = client().Post("/kb/refresh", h, "", "text/plain");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
    }
    // Waiting again before counting gives a wrongly started re-read time to finish. The count must
    // still be 3 although the new file is already on disk.
    ASSERT_TRUE(service_->wait_ready(std::chrono::seconds(30)));
    EXPECT_EQ(get("/health").second["kb"]["files"], 3);
    auto r = client().Post("/kb/refresh", httplib::Headers{{"X-Law-Semantic", "notify"}}, "", "text/plain");
    ASSERT_TRUE(r);
    // 202 means accepted, not done: the re-read goes on in the background, so the test has to wait
    // before it looks for the fourth file.
    EXPECT_EQ(r->status, 202);
    ASSERT_TRUE(service_->wait_ready(std::chrono::seconds(30)));
    EXPECT_EQ(get("/health").second["kb"]["files"], 4);
    auto [status, body] = get("/kb/search", {{"q", "民事权利能力是不是人人平等"}, {"k", "1"}});
    ASSERT_EQ(status, 200);
    ASSERT_EQ(body["items"].size(), 1u);
    EXPECT_EQ(body["items"][0]["path"], "新增/平等.md");
}

TEST_F(ServiceTest, RefusesOtherHostsAndSendsNoCorsHeaders) {
    start();
    ASSERT_TRUE(service_->wait_ready(std::chrono::seconds(30)));
    auto c = client();
    const std::string port = std::to_string(service_->port());
    // Three near misses: a foreign name, a foreign name that merely begins with the loopback
    // address, which a prefix comparison would let through, and the right address with the wrong
    // port.
    for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "127.0.0.1.evil.example:" + port, "127.0.0.1:1"}) {
        auto r = c.Get("/health", httplib::Headers{{"Host", host}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << host;
    }
    auto local = c.Get("/health", httplib::Headers{{"Host", "localhost:" + port}});
    ASSERT_TRUE(local);
    EXPECT_EQ(local->status, 200);
    const httplib::Headers origin{{"Origin", "https://evil.example"}};
    std::vector<httplib::Result> answers;
    answers.push_back(c.Get("/health", origin));
    answers.push_back(c.Get("/search?q=%E8%BF%9D%E7%BA%A6%E9%87%91", origin));
    answers.push_back(c.Get("/kb/search?q=%E8%BF%9D%E7%BA%A6%E9%87%91", origin));
    answers.push_back(c.Post("/kb/refresh", origin, "", "text/plain"));
    // This is the preflight a browser sends before a cross-origin POST with a custom header. With
    // no Access-Control headers in the answer, the browser doesn't send the real request.
    answers.push_back(c.Options("/kb/refresh", httplib::Headers{{"Origin", "https://evil.example"},
                                                                {"Access-Control-Request-Method", "POST"},
                                                                {"Access-Control-Request-Headers", "x-law-semantic"}}));
    for (auto& r : answers) {
        ASSERT_TRUE(r);
        for (const auto& [name, value] : r->headers) EXPECT_FALSE(name.starts_with("Access-Control")) << name;
    }
    // Index 3 is the refresh sent with an Origin but without the notify header, so it is refused
    // like a request from a web page.
    EXPECT_EQ(answers[3]->status, 403);
}

// flock locks belong to the open file description, so a lock held through this descriptor
// conflicts with the service's own open of the file even inside one process. The refusal is
// checked twice, through open() and through the program's exit code.
TEST_F(ServiceTest, AFolderServedByAnotherProcessIsRefusedWithItsExitCode) {
    const int fd = ::open((home() / "serve.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ServeOptions o;
    o.law_db = law_db_;
    o.home = home();
    auto opened = SemanticService::open(o);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().exit_code, kExitFolderBusy);
    EXPECT_EQ(opened.error().message, "这个服务目录正被另一个服务进程使用，先把它停掉");
    // The paths are quoted because the command goes through a shell. The busy code is expected
    // whatever would become of port 1, so the lock must be refused before the port is tried.
    const std::string serve = std::string("'") + QM_LAW_SEMANTIC_PROGRAM + "' serve --law-db '" + law_db_.string() +
                              "' --model small --port 1 --home '" + home().string() + "' >/dev/null 2>&1";
    const int held = std::system(serve.c_str());
    ASSERT_TRUE(WIFEXITED(held));
    EXPECT_EQ(WEXITSTATUS(held), kExitFolderBusy);
    ::close(fd);
    // Once released, the folder serves again (the lock is not left behind).
    auto again = SemanticService::open(o);
    // This service is opened and destroyed without run(), so its destructor must also cope with
    // one that was never started.
    EXPECT_TRUE(again.has_value());
}

// A port nobody listens on right now.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, which makes bind pick an unused port; getsockname then fills in the
    // choice, in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST_F(ServiceTest, TheProgramServesTheFolderAndStopsCleanlyOnTerm) {
    const std::uint16_t port = free_port();
    const std::string port_text = std::to_string(port);
    std::vector<std::string> args{QM_LAW_SEMANTIC_PROGRAM, "serve", "--law-db", law_db_.string(), "--model", "small",
                                  "--port", port_text, "--home", home().string(), "--kb-root", kb().string()};
    // argv points into the strings of args, so args must stay alive and unchanged until the spawn.
    // The closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is opened on the log first and standard error then duplicated from it. In
    // the reverse order errors would go to the test's own output instead of the log.
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "serve.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    httplib::Client c("127.0.0.1", port);
    Json health;
    // Polls for at least 15 seconds in the worst case (3000 waits of 5 ms). Status 200 alone isn't
    // enough, because the law index can be ready before the knowledge base, so the body is checked
    // too.
    for (int i = 0; i < 3000; ++i) {
        if (auto r = c.Get("/health"); r && r->status == 200) {
            health = *core::parse_json(r->body);
            if (health["kb"]["ready"] == true) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(health["model"], kMethodName);
    EXPECT_EQ(health["kb"]["ready"], true);
    auto r = c.Get("/search", httplib::Params{{"q", "违约金过高请求减少"}, {"k", "1"}}, httplib::Headers{});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A program killed by the signal's default action wouldn't count as exited. This therefore
    // shows that the program handles SIGTERM and returns through its normal end; the log is
    // printed if it didn't.
    ASSERT_TRUE(WIFEXITED(status)) << read(dir_ / "serve.log");
    EXPECT_EQ(WEXITSTATUS(status), kExitOk);
    EXPECT_NE(read(dir_ / "serve.log").find("法条索引"), std::string::npos);
}

// When both sockets set SO_REUSEPORT, Linux can let two listeners of one user share a port and
// split the connections between them. The service must report failure here rather than join in,
// although the other side permits it.
TEST_F(ServiceTest, APortAnotherProcessListensOnIsNotShared) {
    // A listener that allows port sharing, as the HTTP library makes them.
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(other, 16), 0);
    ::getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    ServeOptions o;
    o.law_db = law_db_;
    o.home = home();
    o.port = static_cast<std::uint16_t>(port);
    auto opened = SemanticService::open(o);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().exit_code, kExitFailure);
    EXPECT_EQ(opened.error().message, "端口 " + std::to_string(port) + " 监听不了（可能已被占用）");
    ::close(other);
}

TEST(SemanticProgram, AnswersItsVersionAndRefusesBadCommandLines) {
    const std::string program = std::string("'") + QM_LAW_SEMANTIC_PROGRAM + "'";
    FILE* pipe = ::popen((program + " --version").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[128] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
    const int status = ::pclose(pipe);
    EXPECT_EQ(std::string(buf, n), "law-semantic 0.2.0\n");
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // In turn: no command, no arguments, a missing port, port 0, an unknown model, an unknown
    // option and an unknown command. Each must end with the usage code before any service work.
    for (const std::string args : std::vector<std::string>{"", "serve", "serve --law-db x --home y --model small", "serve --law-db x --home y --port 0",
                                   "serve --law-db x --home y --port 8011 --model large", "serve --law-db x --home y --port 8011 --bogus 1",
                                   "index --law-db x --home y"}) {
        const int code = std::system((program + " " + args + " >/dev/null 2>&1").c_str());
        ASSERT_TRUE(WIFEXITED(code)) << args;
        EXPECT_EQ(WEXITSTATUS(code), kExitUsage) << args;
    }
    qm::testing::TempDir dir;
    // This command line is well formed but names a law file that doesn't exist, so the code is
    // that of a failure, not of wrong usage.
    const int missing = std::system((program + " serve --law-db '" + (dir / "none.db").string() + "' --model small --port 8011 --home '" +
                                     dir.path().string() + "' >/dev/null 2>&1")
                                        .c_str());
    EXPECT_EQ(WEXITSTATUS(missing), kExitFailure);
}

// Replaces the law file under a running service. The health answer must tell the version on disk
// apart from the version indexed, and the old index has to serve until the new one is finished.
TEST_F(ServiceTest, AReplacedLawFileIsIndexedAgainWhileTheOldIndexAnswers) {
    start();
    ASSERT_TRUE(service_->wait_ready(std::chrono::seconds(30)));
    const std::string basis = get("/health").second["kb"]["root_hash"];
    law_builder::StatuteVersion v;
    v.law_name = "新的法";
    v.law_type = "法律";
    v.status = "现行有效";
    law_builder::StatuteArticle a;
    a.number = "第一条";
    a.number_num = 1;
    a.content = "自然人的民事权利能力一律平等。";
    v.articles.push_back(a);
    const fs::path replacement = dir_ / "next.db";
    ASSERT_TRUE(law_builder::write_law_db(replacement, {"other-2", "", ""}, {v}).has_value());
    // The new file is written aside and then renamed over the old one within the same folder. The
    // rename is a single step, so the service can't see a half-written law file.
    fs::rename(replacement, law_db_);
    auto [status, health] = get("/health");
    EXPECT_EQ(status, 200);  // the old index still answers meanwhile
    EXPECT_EQ(health["law_db_corpus_version"], "other-2");
    ASSERT_TRUE(service_->wait_ready(std::chrono::seconds(30)));
    auto [s2, after] = get("/health");
    EXPECT_EQ(after["index_corpus_version"], "other-2");
    EXPECT_EQ(after["corpus_match"], true);
    EXPECT_EQ(after["articles"], 1);
    EXPECT_EQ(after["kb"]["ready"], true);
    // The hash describes the knowledge-base root, which didn't change, so it stays the same
    // although the passages were indexed again.
    EXPECT_EQ(after["kb"]["root_hash"], basis);
    auto [s3, found] = get("/search", {{"q", "民事权利能力平等"}});
    ASSERT_EQ(found["items"].size(), 1u);
    EXPECT_EQ(found["items"][0]["law_name"], "新的法");
    // The passages were projected again in the new basis.
    auto [s4, passages] = get("/kb/search", {{"q", "民事权利能力"}, {"k", "1"}});
    ASSERT_EQ(s4, 200);
    EXPECT_EQ(passages["items"].size(), 1u);
}

TEST_F(ServiceTest, TheOfficeLawServiceAnswersSemanticSearchesThroughIt) {
    start(false);
    ASSERT_TRUE(service_->wait_ready(std::chrono::seconds(30)));
    law_service::LawServiceOptions o;
    o.db_path = law_db_.string();
    // The service gets only the digest of the token; the token itself travels in the Authorization
    // header.
    const std::string token = law_service::new_service_token();
    o.token_digests = {core::sha256_hex(token)};
    o.semantic_port = service_->port();
    auto bound = law_service::LawService::bind(o);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    std::thread serving([s = bound->get()] { s->run(); });
    httplib::Client c("127.0.0.1", (*bound)->port());
    for (int i = 0; i < 2000 && !c.Get("/health"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto r = c.Post("/v1/law/semantic/search", httplib::Headers{{"Authorization", "Bearer " + token}},
               core::to_json_text(Json{{"query", "约定的违约金比实际损失高太多，能请求减少吗"}, {"limit", 3}}), "application/json");
    (*bound)->stop();
    serving.join();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto body = core::parse_json(r->body);
    ASSERT_TRUE(body.has_value());
    const Json& items = (*body)["result"]["items"];
    ASSERT_EQ(items.size(), 3u);
    // Both services read the same law file, so each article proposed by the one must be found by
    // the other.
    EXPECT_EQ((*body)["result"]["unresolved"], 0);
    bool found = false;
    for (const Json& item : items) found |= item["article_number"] == "第五百八十五条" && item["law_name"] == "中华人民共和国民法典";
    EXPECT_TRUE(found) << r->body;
}

TEST_F(ServiceTest, ASavedIndexIsReusedAndAnotherLawFileIsIndexedAfresh) {
    start(false);
    ASSERT_TRUE(service_->wait_ready(std::chrono::seconds(30)));
    // The service is stopped before its index is read, so nothing is still writing the file and
    // the folder lock is free for the next start.
    stop();
    const auto first = read_index_facts(home() / kIndexRelativePath);
    ASSERT_TRUE(first.has_value());
    const std::string basis = load_law_index(home() / kIndexRelativePath)->basis_id;
    start(false);
    ASSERT_TRUE(service_->wait_ready(std::chrono::seconds(30)));
    stop();
    // The same basis_id after a second start shows that the saved index was kept. The law file
    // below is changed while no service runs, so the difference has to be noticed at start.
    EXPECT_EQ(load_law_index(home() / kIndexRelativePath)->basis_id, basis);

    law_builder::StatuteVersion v;
    v.law_name = "另一部法";
    v.law_type = "法律";
    v.status = "现行有效";
    law_builder::StatuteArticle a;
    a.number = "第一条";
    a.number_num = 1;
    a.content = "借款人应当按照约定的期限返还借款。";
    v.articles.push_back(a);
    fs::remove(law_db_);
    ASSERT_TRUE(law_builder::write_law_db(law_db_, {"other-1", "", ""}, {v}).has_value());
    start(false);
    ASSERT_TRUE(service_->wait_ready(std::chrono::seconds(30)));
    auto [status, health] = get("/health");
    EXPECT_EQ(health["index_corpus_version"], "other-1");
    EXPECT_EQ(health["articles"], 1);
    auto [s, body] = get("/search", {{"q", "借款返还"}});
    ASSERT_EQ(body["items"].size(), 1u);
    EXPECT_EQ(body["items"][0]["law_name"], "另一部法");
}

}  // namespace
}  // namespace qm::law_semantic_service
