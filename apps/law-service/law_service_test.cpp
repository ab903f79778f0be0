#include "law_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "closed_port_test_support.h"
#include "fakes/test_ca.h"
#include "loopback_http_server.h"

namespace qm::law_service {
namespace {

namespace fs = std::filesystem;
using core::Json;

// State flows one way: SetUp() prepares the file and token, start() or the test itself fills
// service_ and thread_, and TearDown() undoes both. The thread holds a bare pointer to the
// service, so service_ must not be replaced or reset while the thread runs.
class LawServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qm-law-service-" + core::new_uuid_v4());
        fs::create_directories(dir_);
        served_ = (dir_ / "law_data.db").string();
        // A copy rather than the sample itself, because a test deletes the served file while the
        // service is running.
        fs::copy_file(QM_LAW_SAMPLE_DB, served_);
        token_ = new_service_token();
    }
    // The order matters: run() returns only after stop(), so joining first would hang, and the
    // directory goes last, once no request can be using the database. The two checks cover tests
    // that never started a service.
    void TearDown() override {
        if (service_) service_->stop();
        if (thread_.joinable()) thread_.join();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Without an argument the service has no companion port and semantic search is not offered.
    // The service is given only the digest of token_; the token itself stays in the fixture for
    // the requests.
    void start(std::optional<std::uint16_t> semantic_port = std::nullopt) {
        LawServiceOptions o;
        o.db_path = served_;
        o.semantic_port = semantic_port;
        o.token_digests = {core::sha256_hex(token_)};
        auto bound = LawService::bind(o);
        ASSERT_TRUE(bound.has_value()) << bound.error();
        service_ = std::move(*bound);
        thread_ = std::thread([s = service_.get()] { s->run(); });
        // The port is known once bind() has succeeded, but requests are answered only when run()
        // is under way on its thread. Whatever status comes back ends the wait; with no answer it
        // gives up after 2000 tries, one millisecond apart.
        for (int i = 0; i < 2000 && !client().Get("/health"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    httplib::Client client() { return httplib::Client("127.0.0.1", service_->port()); }
    // Answers the status and the parsed body. Status 0 means that no HTTP response arrived; a body
    // that is not JSON gives a null Json beside the real status. An empty token leaves the
    // Authorization header out altogether, which is how the tests ask anonymously.
    std::pair<int, Json> post(const std::string& path, const Json& body, const std::string& token) {
        auto c = client();
        httplib::Headers h;
        if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
        auto r = c.Post(path, h, core::to_json_text(body), "application/json");
        if (!r) return {0, Json()};
        auto parsed = core::parse_json(r->body);
        return {r->status, parsed ? *parsed : Json()};
    }

    fs::path dir_;
    std::string served_;
    std::string token_;
    std::unique_ptr<LawService> service_;
    std::thread thread_;
};

TEST_F(LawServiceTest, TokensAreCheckedAgainstTheirDigestsAndSemanticSearchIsNotOffered) {
    ASSERT_TRUE(token_.starts_with("qmk_"));
    // Four characters of prefix and 64 hex digits make 68.
    EXPECT_EQ(token_.size(), 68u);
    start();
    const Json exists{{"law_name", "中华人民共和国民法典"}};
    auto [status, body] = post("/v1/law/law_exists", exists, token_);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, (Json{{"result", true}, {"corpus_version", "sample-2026.1"}}));
    // In turn: no header, a token of the right shape that was never issued, the right digits
    // without their prefix, and the stored digest itself. The last shows that reading the token
    // file is not enough to sign in.
    for (const std::string& wrong : {std::string(), std::string("qmk_") + std::string(64, '0'), token_.substr(4),
                                     core::sha256_hex(token_)}) {
        auto [s, b] = post("/v1/law/law_exists", exists, wrong);
        EXPECT_EQ(s, 401) << wrong;
        EXPECT_EQ(b["error"]["code"], "unauthorized");
    }
    auto [s, b] = post("/v1/law/semantic/search", Json{{"query", "违约金过高"}}, token_);
    EXPECT_EQ(s, 503);
    EXPECT_EQ(b["error"]["code"], "semantic_unavailable");
    auto [bad, bad_body] = post("/v1/law/article_identities", Json{{"law_name", "民法典"}, {"article_number", "x"}}, token_);
    EXPECT_EQ(bad, 400);
    EXPECT_EQ(bad_body["error"]["code"], "invalid_input");
}

TEST_F(LawServiceTest, SemanticSearchAsksTheCompanionAndResolvesItsProposalsByIdentity) {
    qm::testing::LoopbackHttpServer<> companion;
    std::string asked_q, asked_k;
    int status_to_send = 200;
    // The handler captures by reference, so the test reads what the service asked for and changes
    // status_to_send between requests. It ignores k and sends the same six entries every time.
    companion.server().Get("/search", [&](const httplib::Request& req, httplib::Response& res) {
        asked_q = req.get_param_value("q");
        asked_k = req.get_param_value("k");
        res.status = status_to_send;
        res.set_content(core::to_json_text(Json{
                            {"model", "lsa-zh"},
                            {"items", Json::array({Json{{"law_name", "中华人民共和国民法典"}, {"article_number", "第五百八十五条"},
                                                        {"article_suffix", ""}, {"effective_date", "2021-01-01"}, {"score", 0.9}},
                                                   Json{{"law_name", "中华人民共和国民法典"}, {"article_number", "第九千条"},
                                                        {"article_suffix", ""}, {"effective_date", "2021-01-01"}, {"score", 0.8}},
                                                   Json{{"law_name", "中华人民共和国公司法"}, {"article_number", "第三条"},
                                                        {"effective_date", "2018-10-26"}, {"score", 0.7}},
                                                   Json{{"law_name", "中华人民共和国公司法"}, {"article_number", "第三条"},
                                                        {"article_suffix", nullptr}, {"effective_date", "2024-07-01"}, {"score", 0.6}},
                                                   Json{{"law_name", "中华人民共和国公司法"}, {"article_number", "不是条号"}, {"score", 0.5}},
                                                   "not an item"})}}),
                        "application/json");
    });
    companion.start();
    start(static_cast<std::uint16_t>(companion.port()));
    // The query reaches the companion with its outer spaces removed, and a limit of 80 is lowered
    // to 50.
    auto [status, body] = post("/v1/law/semantic/search", Json{{"query", "  违约金太高了 "}, {"limit", 80}}, token_);
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(asked_q, "违约金太高了");
    EXPECT_EQ(asked_k, "50");
    EXPECT_EQ(body["corpus_version"], "sample-2026.1");
    const Json& items = body["result"]["items"];
    ASSERT_EQ(items.size(), 2u) << body.dump();
    // In the companion's order, as this file holds them; the repealed 2018
    // version, the missing article and the unreadable number are not here.
    EXPECT_EQ(items[0]["law_name"], "中华人民共和国民法典");
    EXPECT_EQ(items[0]["article_number"], "第五百八十五条");
    // This proposal carried a null article_suffix and the first one an empty string; both resolve.
    EXPECT_EQ(items[1]["law_name"], "中华人民共和国公司法");
    EXPECT_EQ(items[1]["effective_date"], "2024-07-01");
    // Of the six entries two resolve and three are counted here, so one entry appears in neither
    // figure.
    EXPECT_EQ(body["result"]["unresolved"], 3);

    // A limit of 0 is raised to 1. The companion still sends six entries, two of which would
    // resolve, so the single item shows that the service cuts the list itself.
    auto [s0, b0] = post("/v1/law/semantic/search", Json{{"query", "违约金"}, {"limit", 0}}, token_);
    EXPECT_EQ(s0, 200);
    EXPECT_EQ(asked_k, "1");
    EXPECT_EQ(b0["result"]["items"].size(), 1u);
    // Only spaces are left after trimming to nothing, which is invalid input and not an empty
    // result.
    auto [blank, blank_body] = post("/v1/law/semantic/search", Json{{"query", "  "}}, token_);
    EXPECT_EQ(blank, 400);
    EXPECT_EQ(blank_body["error"]["code"], "invalid_input");
    auto [unauthorised, u_body] = post("/v1/law/semantic/search", Json{{"query", "违约金"}}, "");
    EXPECT_EQ(unauthorised, 401);

    struct Case {
        int companion_status;
        int status;
        const char* code;
    };
    // A companion that says 503 is passed on as unavailable, while its 500 becomes a 502. The body
    // is the same good list in both cases, so the status alone decides.
    for (const Case c : {Case{503, 503, "semantic_unavailable"}, Case{500, 502, "semantic_failed"}}) {
        status_to_send = c.companion_status;
        auto [s, b] = post("/v1/law/semantic/search", Json{{"query", "违约金"}}, token_);
        EXPECT_EQ(s, c.status) << c.companion_status;
        EXPECT_EQ(b["error"]["code"], c.code);
    }
}

TEST_F(LawServiceTest, SemanticSearchWithTheCompanionDownIsUnavailable) {
    qm::testing::ClosedPort closed;
    // The service starts although the companion cannot be reached; the failure shows only when a
    // search is made, with the same code as when no companion is configured.
    start(closed.port());
    auto [status, body] = post("/v1/law/semantic/search", Json{{"query", "违约金"}}, token_);
    EXPECT_EQ(status, 503);
    EXPECT_EQ(body["error"]["code"], "semantic_unavailable");
}

// One bad item does not fail the batch: the response is 200 and each result carries its own ok
// flag, with a value or an error, in the order of the request.
TEST_F(LawServiceTest, BatchesAnswerEveryItemAndAMissingFileIsNotReady) {
    start();
    auto [status, body] = post("/v1/law/batch/get_articles",
                               Json{{"items", Json::array({Json{{"law_name", "中华人民共和国民法典"},
                                                                {"article_number", "第五百八十五条"},
                                                                {"include_history", false},
                                                                {"as_of_date", nullptr}},
                                                           Json{{"law_name", "中华人民共和国民法典"},
                                                                {"article_number", "不是条号"}}})}},
                               token_);
    ASSERT_EQ(status, 200);
    ASSERT_EQ(body["result"]["results"].size(), 2u);
    EXPECT_EQ(body["result"]["results"][0]["ok"], true);
    EXPECT_EQ(body["result"]["results"][0]["value"]["found"], true);
    EXPECT_EQ(body["result"]["results"][1]["ok"], false);
    EXPECT_EQ(body["result"]["results"][1]["error"]["code"], "invalid_input");

    // On POSIX a handle that was already open would go on reading the removed file, so the answers
    // below depend on the path being opened anew. Health still responds, with ready false and a
    // null version, and a signed-in lookup gets 503.
    fs::remove(served_);
    auto health = client().Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(*core::parse_json(health->body), (Json{{"protocol", 1}, {"ready", false}, {"corpus_version", nullptr}}));
    auto [gone, gone_body] = post("/v1/law/law_exists", Json{{"law_name", "x"}}, token_);
    EXPECT_EQ(gone, 503);
    EXPECT_EQ(gone_body["error"]["code"], "law_db_unavailable");
}

// Does its own binding and waiting instead of calling start(), whose polling client speaks plain
// http. No token digests are set: bind() accepts that, and /health answers without a token.
TEST_F(LawServiceTest, WithACertificateItSpeaksHttps) {
    qm::testing::TestCertificateAuthority ca({"localhost"});
    ASSERT_TRUE(ca.ok());
    LawServiceOptions o;
    o.db_path = served_;
    o.cert_file = ca.cert_file();
    o.key_file = ca.key_file();
    auto bound = LawService::bind(o);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    service_ = std::move(*bound);
    thread_ = std::thread([s = service_.get()] { s->run(); });
    // The client connects by name because the certificate was requested for "localhost" and
    // verification is on; a handshake that fails verification would leave body empty and fail the
    // test after the loop.
    httplib::SSLClient c("localhost", service_->port());
    c.set_ca_cert_path(ca.ca_file().c_str());
    c.enable_server_certificate_verification(true);
    std::optional<std::string> body;
    for (int i = 0; i < 2000 && !body; ++i) {
        if (auto r = c.Get("/health")) {
            body = r->body;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*core::parse_json(*body))["ready"], true);

    // The options were passed by copy, so o still names the good certificate, and only the key
    // path is now wrong.
    o.key_file = (dir_ / "missing.key").string();
    EXPECT_EQ(LawService::bind(o).error(), "证书或私钥读不出来");
}

TEST_F(LawServiceTest, PlainHttpIsOnlyServedOnThisMachineOrTheLocalNetwork) {
    // Without a certificate the service would speak http. Refused are the address that means every
    // interface, a public address, and host names; even "localhost" is turned down, since an IP is
    // required.
    for (const char* host : {"0.0.0.0", "8.8.8.8", "localhost", "nas.example.com"}) {
        LawServiceOptions o;
        o.db_path = served_;
        o.host = host;
        auto bound = LawService::bind(o);
        ASSERT_FALSE(bound.has_value()) << host;
        EXPECT_TRUE(bound.error().starts_with("http 只能在本机或内网 IP 上提供")) << bound.error();
    }
    // The token file holds digests, never tokens.
    const auto file = dir_ / "tokens.txt";
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read back. The comment and blank line are skipped, leaving one digest.
    std::ofstream(file) << "# the office NAS\n" << core::sha256_hex(token_) << "\n\n";
    EXPECT_EQ(read_token_digests(file.string()), (std::vector<std::string>{core::sha256_hex(token_)}));
    std::ofstream(file) << token_ << "\n";
    // A line that is not a digest makes the whole read fail; it is not skipped as a comment would
    // be.
    EXPECT_FALSE(read_token_digests(file.string()).has_value());
}

// Sends the head of a POST that announces `length` body bytes and none of
// them, and answers what the service says (empty when it says nothing).
std::string announce_body(int port, std::size_t length, const std::string& token) {
    // A raw socket, because an ordinary HTTP client would go on to send the body it announced. If
    // the socket or connection fails, the answer stays empty and the caller's check on the status
    // line fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    timeval wait{20, 0};  // only a service that waits for the body gets here
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
        std::string head = "POST /v1/law/law_exists HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
        if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
        head += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        char buf[4096];
        // The error body is an object inside an object, so "}}" marks its end and the loop need
        // not wait for the connection to close. A close, an error or the receive timeout ends it
        // too.
        while (answer.find("}}") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// A body of 200 MB is refused from its head alone: without the token as
// unauthorized, with it as too large; the service reads none of it.
TEST_F(LawServiceTest, AHugeBodyIsRefusedBeforeItIsRead) {
    start();
    // 200 shifted left by 20 is 209,715,200 bytes.
    const std::size_t huge = 200u << 20;
    // The same size gets 401 here and 413 with the token, so the token is judged before the
    // length.
    const std::string anonymous = announce_body(service_->port(), huge, "");
    EXPECT_TRUE(anonymous.starts_with("HTTP/1.1 401")) << anonymous;
    EXPECT_NE(anonymous.find(R"("code":"unauthorized")"), std::string::npos) << anonymous;
    const std::string signed_in = announce_body(service_->port(), huge, token_);
    EXPECT_TRUE(signed_in.starts_with("HTTP/1.1 413")) << signed_in;
    EXPECT_NE(signed_in.find(R"("code":"too_large")"), std::string::npos) << signed_in;
    // A request of ordinary size still passes.
    auto [status, body] = post("/v1/law/law_exists", Json{{"law_name", "中华人民共和国民法典"}}, token_);
    EXPECT_EQ(status, 200);
}

TEST(LawServiceProgram, APortThatIsNotOneIsRefusedWithAMessage) {
    // Not a number, above 65535, below 0, digits with a trailing letter, and nothing at all.
    for (const char* port : {"abc", "70000", "-1", "8080x", ""}) {
        // The single quotes keep the empty port as an argument of its own, and 2>&1 brings error
        // output into the pipe. Neither path exists, yet the complaint must be about the port.
        const std::string command = std::string(QM_LAW_SERVICE_EXE) + " --db /nonexistent/law_data.db --tokens " +
                                    "/nonexistent/tokens.txt --port '" + port + "' 2>&1";
        FILE* out = ::popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string text;
        char buf[512];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
        // pclose() returns a wait status, not the exit code, so a normal exit is checked before
        // the code is taken out. A program the shell cannot find would give 127, which is not
        // mistaken for the expected 2.
        const int status = ::pclose(out);
        ASSERT_TRUE(WIFEXITED(status)) << port;
        EXPECT_EQ(WEXITSTATUS(status), 2) << port;
        EXPECT_NE(text.find("--port 须是 0 到 65535 之间的端口号"), std::string::npos) << port << ": " << text;
    }
}

}  // namespace
}  // namespace qm::law_service
