// Two lawyers' installations against the real server on 127.0.0.1, through
// the shipped command-line tool.
#include <gtest/gtest.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "foundation/base/log_test_support.h"
#include "foundation/commands/event_hub.h"
#include "channels/firm_collab/files.h"
#include "channels/firm_collab/paths.h"
#include "channels/firm_collab/firm_collab_test_support.h"
#include "channels/firm_collab/projects.h"
#include "loopback_http_server.h"
#include "process_test_support.h"

namespace qm::firm_collab::testing {
namespace {

// Events of one name while the object lives.
class EventRecorder {
public:
    explicit EventRecorder(std::string name) : name_(std::move(name)) {
        id_ = commands::event_hub().subscribe([this](const std::string& n, const core::Json& payload) {
            if (n != name_) return;
            std::lock_guard guard(mu_);
            seen_.push_back(payload);
        });
    }
    ~EventRecorder() { commands::event_hub().unsubscribe(id_); }
    std::vector<core::Json> seen() {
        std::lock_guard guard(mu_);
        return seen_;
    }

private:
    std::string name_;
    std::uint64_t id_ = 0;
    std::mutex mu_;
    std::vector<core::Json> seen_;
};

class FirmCollabRoad : public FirmCollabRoadTest {
protected:
    // A and B signed in; A invited B to its case; B bound its own case.
    void bind_pair() {
        ASSERT_TRUE(a.login(server.invite("a", "律师A")).has_value());
        ASSERT_TRUE(b.login(server.invite("b", "律师B")).has_value());
        a.use();
        auto invited = firm_collab_invite_to_case(a.case_id, "张三诉李四", {"b"});
        ASSERT_TRUE(invited.has_value()) << invited.error().message;
        project_id = (*invited)["binding"]["projectId"].get<std::int64_t>();
        a_shared = (*invited)["binding"]["folder"].get<std::string>();
        b.use();
        auto bound = firm_collab_bind_case(project_id, b.case_id);
        ASSERT_TRUE(bound.has_value()) << bound.error().message;
        b_shared = (*bound)["folder"].get<std::string>();
    }

    FirmPendingEntry send_entry(std::vector<FirmPendingAttachment> attachments, std::string session = "s-1") {
        FirmPendingEntry e;
        e.item.session_id = std::move(session);
        e.item.case_id = a.case_id;
        e.item.project_name = "张三诉李四";
        e.item.kind = "send";
        e.item.recipients = {FirmUser{"b", "律师B"}};
        e.item.want = "look";
        e.item.body = "请看一下附件";
        e.item.attachments = std::move(attachments);
        e.shared_folder = a_shared.string();
        e.login = "a";
        e.server = server.url();
        e.project_id = project_id;
        return e;
    }

    FirmPendingAttachment outside_file(const std::string& name, const std::string& bytes) {
        const fs::path p = a.dir.path() / "drafts" / name;
        write(p, bytes);
        auto d = file_sha256_and_size(p);
        return FirmPendingAttachment{p.string(), name, d->size, d->sha256, true};
    }

    std::size_t b_inbox_size() {
        b.use();
        auto inbox = firm_collab_inbox(true);
        EXPECT_TRUE(inbox.has_value());
        return inbox ? inbox->size() : 0;
    }

    // A test's own clock outlives the test body: the poller's thread may
    // still read the time until the fixture puts the system clock back.
    core::ManualClock clock;
    CollabServer server;
    Lawyer a{"张三诉李四"};
    Lawyer b{"李四案"};
    std::int64_t project_id = 0;
    fs::path a_shared, b_shared;
};

TEST_F(FirmCollabRoad, LoginKeepsTheTokenOutOfRepliesAndFiles) {
    const std::string login_string = server.invite("a", "律师A");
    const std::string code = login_string.substr(login_string.rfind('#') + 1);
    auto view = a.login(login_string);
    ASSERT_TRUE(view.has_value()) << view.error().message;
    EXPECT_EQ((*view)["loggedIn"], true);
    EXPECT_EQ((*view)["display"], "律师A");
    EXPECT_EQ((*view)["server"], server.url());
    EXPECT_FALSE(view->dump().find("token") != std::string::npos);
    EXPECT_FALSE(fs::exists(a.home() / "config.json"));
    EXPECT_TRUE(fs::exists(a.home() / "ever-used"));
    const std::string account = read(a.home() / "account.json");
    EXPECT_EQ(account.find("token"), std::string::npos);
    // The code is single-use; the refusal never repeats it.
    auto again = a.login(login_string);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, "firm_collab_invalid_invitation");
    EXPECT_EQ(again.error().message.find(code), std::string::npos);
    for (const auto& line : base::recent_log_lines()) EXPECT_EQ(line.find(code), std::string::npos) << line;
    // The server keeps digests of codes and tokens, never the texts.
    std::string stored;
    for (const char* name : {"collab.db", "collab.db-wal"}) stored += read(server.data_dir() / name);
    EXPECT_EQ(stored.find(code), std::string::npos);

    // A marker that cannot be written leaves one log line; the login still finishes.
    fs::create_directories(b.home() / "ever-used");
    const base::testing::LogMark mark;
    auto b_view = b.login(server.invite("b", "律师B"));
    ASSERT_TRUE(b_view.has_value()) << b_view.error().message;
    EXPECT_EQ((*b_view)["loggedIn"], true);
    const auto failed = mark.lines_with("[firm-collab] used marker write failed: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].find(b.home().string()), std::string::npos) << failed[0];
}

// One raw exchange with the server: `head` and then `body_bytes` bytes of
// `fill` as far as the server reads them; the status line of its answer.
std::string raw_status(int port, const std::string& head, std::size_t body_bytes, char fill) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "connect failed";
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string chunk(64 * 1024, fill);
    for (std::size_t sent = 0; sent < body_bytes;) {
        const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), body_bytes - sent), MSG_NOSIGNAL);
        if (n <= 0) break;  // the server stopped reading
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[4096];
    for (ssize_t n; answer.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

std::uint64_t peak_rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    return 0;
}

// Bodies are measured from the head before they are read: a large sign-in
// is refused unread and the server's memory stays where it was; a large
// upload is for signed-in callers only; nesting is bounded.
TEST(FirmCollabServer, BodiesAreLimitedBeforeTheyAreRead) {
    CollabServer server{true};
    const std::uint64_t before = peak_rss_kib(server.pid());
    ASSERT_GT(before, 0u);
    const auto post = [](const std::string& path, std::size_t length, const std::string& more = "") {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + more +
               "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    // The answer comes from the head alone; a client that sends the body
    // anyway finds the connection closed and nothing of it read.
    const std::size_t ten_mib = 10u << 20;
    EXPECT_EQ(raw_status(server.port(), post("/api/login", ten_mib), 0, '['), "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(raw_status(server.port(), post("/api/projects", 2u << 20), 0, '['), "HTTP/1.1 413 Payload Too Large");
    for (int i = 0; i < 4; ++i) (void)raw_status(server.port(), post("/api/login", ten_mib), ten_mib, '[');
    EXPECT_EQ(raw_status(server.port(),
                         "PUT /api/projects/1/content?path=a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n",
                         0, 'x'),
              "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(raw_status(server.port(), post("/api/login", 0, "Transfer-Encoding: chunked\r\n"), 0, 'x'),
              "HTTP/1.1 411 Length Required");
    // Deep nesting within the limit is refused as a bad request.
    EXPECT_EQ(raw_status(server.port(), post("/api/login", 8000), 8000, '['), "HTTP/1.1 400 Bad Request");
    // A small sign-in is still read and answered.
    const std::string bad_code = R"({"code":"不存在","device":"d"})";
    const std::string answered = raw_status(server.port(), post("/api/login", bad_code.size()) + bad_code, 0, 'x');
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 4")) << answered;
    EXPECT_NE(answered, "HTTP/1.1 413 Payload Too Large");
    EXPECT_LT(peak_rss_kib(server.pid()), before + 8 * 1024) << "peak before " << before << " KiB";
}

// A body that does not say its length would be read until the client
// closes: it is refused from the head, on the sign-in and on every other
// route, and sending it anyway costs the server nothing.
TEST(FirmCollabServer, ABodyWithoutALengthIsRefusedUnread) {
    CollabServer server{true};
    const std::uint64_t before = peak_rss_kib(server.pid());
    ASSERT_GT(before, 0u);
    const auto no_length = [](const std::string& method, const std::string& path) {
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n\r\n";
    };
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/login"}, {"POST", "/api/projects"}, {"PUT", "/api/projects/1/content?path=a.txt"}})
        EXPECT_EQ(raw_status(server.port(), no_length(method, path), 0, '['), "HTTP/1.1 411 Length Required")
            << method << " " << path;
    const std::size_t big = 300u << 20;
    (void)raw_status(server.port(), no_length("POST", "/api/login"), big, ' ');
    (void)raw_status(server.port(), no_length("POST", "/api/login"), 50u << 20, '[');
    // A body the route would take is not read before the caller is known.
    EXPECT_EQ(raw_status(server.port(),
                         "POST /api/projects HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", 0, '['),
              "HTTP/1.1 401 Unauthorized");
    EXPECT_LT(peak_rss_kib(server.pid()), before + 8 * 1024) << "peak before " << before << " KiB";
    // A request with no body needs no length.
    EXPECT_EQ(raw_status(server.port(), "GET /api/users HTTP/1.1\r\nHost: x\r\n\r\n", 0, 'x'),
              "HTTP/1.1 401 Unauthorized");
}

// A connection from `source` (a loopback address of its own) to the
// server that sends `start` and then nothing: by default the start of a
// request head. -1 when the connection could not be made.
int idle_connection(int port, const char* source,
                    const std::string& start = "POST /api/login HTTP/1.1\r\nHost: x\r\n") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    return fd;
}

// Hundreds of idle connections from one host hold only a few of the
// server's places; the rest are let go at once, and a colleague's sign-in
// from another address is answered while they hang. On plain http the
// ones past the cap are told the server is busy.
TEST_F(FirmCollabRoad, IdleConnectionsDoNotKeepASignInWaiting) {
    std::vector<int> idle;
    for (int i = 0; i < 400; ++i) {
        const int fd = idle_connection(server.port(), "127.0.0.2");
        if (fd >= 0) idle.push_back(fd);
    }
    ASSERT_GT(idle.size(), 300u);
    // The last of them is past the address's cap: it is closed at once.
    char buf[512];
    const ssize_t n = ::recv(idle.back(), buf, sizeof buf, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::strerror(errno);

    auto view = a.login(server.invite("a", "律师A"));
    ASSERT_TRUE(view.has_value()) << view.error().message;
    EXPECT_EQ((*view)["loggedIn"], true);
    for (const int fd : idle) ::close(fd);
}

// Two hosts each bring a whole sign-in head and then hold its body back,
// as many connections as they are let in: they take no more than their
// share of the workers, so a colleague's sign-in is answered while they
// hang, and each of them is ended well before its reads would time out.
// In clear, so the slow hosts need no TLS of their own.
TEST_F(FirmCollabRoad, SlowBodiesDoNotKeepASignInWaiting) {
    CollabServer plain{true};
    const std::string head = "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: 8000\r\n\r\n[";
    std::vector<int> slow;
    for (const char* source : {"127.0.0.5", "127.0.0.6"})
        for (int i = 0; i < 8; ++i)
            if (const int fd = idle_connection(plain.port(), source, head); fd >= 0) slow.push_back(fd);
    ASSERT_EQ(slow.size(), 16u);
    // Time for the workers to take them up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto view = a.login(plain.invite("a", "律师A"));
    ASSERT_TRUE(view.has_value()) << view.error().message;
    EXPECT_EQ((*view)["loggedIn"], true);

    // Reads time out after 30 s; the body's own deadline comes far sooner.
    timeval tv{20, 0};
    ::setsockopt(slow.front(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    const ssize_t n = ::recv(slow.front(), buf, sizeof buf, 0);
    EXPECT_TRUE(n >= 0 || errno == ECONNRESET) << std::strerror(errno);
    for (const int fd : slow) ::close(fd);
}

TEST(FirmCollabServer, ConnectionsPastTheCapAreToldTheServerIsBusy) {
    CollabServer server{true};
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i)
        if (const int fd = idle_connection(server.port(), "127.0.0.3"); fd >= 0) idle.push_back(fd);
    ASSERT_EQ(idle.size(), 40u);
    std::string answer;
    char buf[512];
    for (ssize_t n; (n = ::recv(idle.back(), buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
    EXPECT_NE(answer.find("服务器连接已满"), std::string::npos) << answer;
    for (const int fd : idle) ::close(fd);
}

TEST(FirmCollabServer, PlainHttpOnlyOnPrivateAddresses) {
    qm::testing::TempDir dir;
    for (const char* listen : {"8.8.8.8:0", "0.0.0.0:0"}) {
        core::ProcessSpec spec;
        spec.program = server_program();
        spec.args = {"serve", "--data", (dir.path() / "data").string(), "--listen", listen, "--plain", "on"};
        auto out = core::run_process(spec);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->status.code, 2) << listen;
        EXPECT_NE(out->stderr_data.find("明文 http 只能开在本机、所内网或 Tailscale 地址上"), std::string::npos);
    }
}

// One collaboration call of `lawyer`'s installation: the list of colleagues.
Result<core::Json> list_users(Lawyer& lawyer) {
    lawyer.use();
    auto context = load_firm_collab_context(true);
    if (!context) return std::unexpected(context.error());
    return run_collab_checked(*context, std::chrono::seconds(30), {}, {"users"}, lawyer.home());
}

std::string known_fingerprint(const Lawyer& lawyer, const std::string& server) {
    std::ifstream in(lawyer.home() / "known-servers.json");
    const auto all = core::Json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    return all.is_object() && all.contains(server) ? all[server].get<std::string>() : "";
}

// The certificate's SHA-256 as the openssl tool gives it, lower-case hex.
std::string certificate_fingerprint(const fs::path& cert) {
    core::ProcessSpec spec;
    spec.program = "/usr/bin/openssl";
    spec.args = {"x509", "-in", cert.string(), "-noout", "-fingerprint", "-sha256"};
    auto out = core::run_process(spec);
    if (!out || !out->success()) return "?";
    std::string hex;
    const std::string text = out->stdout_data.substr(out->stdout_data.find('=') + 1);
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
    return hex;
}

// The firm link is https with the certificate the server made for itself:
// the first sign-in remembers it, an http address is taken as https, a
// server that shows another certificate later or answers in clear is
// refused, and a token the server revokes no longer works.
TEST_F(FirmCollabRoad, TheFirmLinkKeepsTheCertificateFirstSeen) {
    ASSERT_TRUE(server.url().starts_with("https://127.0.0.1:")) << server.url();
    const fs::path cert = server.data_dir() / "tls" / "cert.pem";
    ASSERT_TRUE(fs::exists(cert));
    EXPECT_EQ(fs::status(server.data_dir() / "tls" / "key.pem").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string first = certificate_fingerprint(cert);
    ASSERT_EQ(first.size(), 64u);

    // The login string keeps its form; its http address is taken as https.
    const std::string invitation = server.invite("a", "律师A");
    const std::string http_string = "http://" + invitation.substr(std::string_view("https://").size());
    auto view = a.login(http_string);
    ASSERT_TRUE(view.has_value()) << view.error().message;
    EXPECT_EQ((*view)["server"], server.url());
    EXPECT_EQ(known_fingerprint(a, server.url()), first);
    ASSERT_TRUE(list_users(a).has_value());

    // The same server, restarted, keeps its certificate.
    server.restart();
    ASSERT_TRUE(list_users(a).has_value());
    EXPECT_EQ(certificate_fingerprint(cert), first);

    // Another certificate on the same address is refused, for calls and sign-ins.
    server.stop();
    fs::remove_all(server.data_dir() / "tls");
    server.restart();
    ASSERT_NE(certificate_fingerprint(cert), first);
    auto changed = list_users(a);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().code, "firm_collab_certificate_changed") << changed.error().message;
    auto again = a.login(server.invite("a", "律师A"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, "firm_collab_certificate_changed") << again.error().message;
    EXPECT_EQ(known_fingerprint(a, server.url()), first);

    // A new installation takes the new certificate; the server can take
    // that login back.
    auto b_view = b.login(server.invite("b", "律师B"));
    ASSERT_TRUE(b_view.has_value()) << b_view.error().message;
    ASSERT_TRUE(list_users(b).has_value());
    core::ProcessSpec revoke;
    revoke.program = server_program();
    revoke.args = {"revoke", "b", "--data", server.data_dir().string()};
    auto revoked = core::run_process(revoke);
    ASSERT_TRUE(revoked && revoked->success());
    EXPECT_NE(revoked->stdout_data.find("已收回 1 个设备的登录"), std::string::npos) << revoked->stdout_data;
    auto after = list_users(b);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().code, "firm_collab_not_logged_in");
}

// An http address is taken in clear only from a server that does not speak
// https and was never seen speaking it; plain http off the private ranges
// is refused before anything is sent.
TEST_F(FirmCollabRoad, PlainHttpOnlyWhereHttpsIsNotOffered) {
    CollabServer plain{true};
    ASSERT_TRUE(plain.url().starts_with("http://")) << plain.url();
    auto view = a.login(plain.invite("a", "律师A"));
    ASSERT_TRUE(view.has_value()) << view.error().message;
    EXPECT_EQ((*view)["server"], plain.url());
    ASSERT_TRUE(list_users(a).has_value());

    // Once met over https, the address is not taken in clear again.
    auto secure = b.login(server.invite("b", "律师B"));
    ASSERT_TRUE(secure.has_value()) << secure.error().message;
    const int port = server.port();
    server.stop();
    // A server in clear on that address, with a valid invitation of its own.
    CollabServer impostor{true};
    impostor.stop();
    impostor.start(port);
    const std::string code = impostor.invite("b", "律师B");
    auto refused = b.login("http://127.0.0.1:" + std::to_string(port) + code.substr(code.rfind('#')));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "firm_collab_certificate_changed") << refused.error().message;

    for (const char* address : {"http://8.8.8.8:8765#abc", "http://collab.example.com#abc"}) {
        auto outside = a.login(address);
        ASSERT_FALSE(outside.has_value()) << address;
        EXPECT_EQ(outside.error().code, "firm_collab_insecure_server") << address;
    }
}

TEST_F(FirmCollabRoad, InvitationReachesTheColleagueAndRefusalsComeFirst) {
    ASSERT_TRUE(a.login(server.invite("a", "律师A")).has_value());
    ASSERT_TRUE(b.login(server.invite("b", "律师B")).has_value());
    a.use();
    auto invited = firm_collab_invite_to_case(a.case_id, "张三诉李四", {"b", "b"});
    ASSERT_TRUE(invited.has_value()) << invited.error().message;
    EXPECT_EQ((*invited)["binding"]["relFolder"], "所内协同/张三诉李四");
    EXPECT_EQ((*invited)["binding"]["caseTitle"], "张三诉李四");
    EXPECT_TRUE(fs::is_directory(a.case_folder / "所内协同" / "张三诉李四"));
    EXPECT_EQ((*invited)["added"], Json::array({"b"}));
    ASSERT_EQ((*invited)["members"].size(), 2u);
    // A second invitation finds the binding and passes over a member.
    auto again = firm_collab_invite_to_case(a.case_id, "", {"b"});
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ((*again)["added"], Json::array());

    b.use();
    EventRecorder unread("firm-collab://unread");
    notifications.clear();
    poll_firm_collab_once();
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].first, "系统消息 · 张三诉李四");
    EXPECT_EQ(notifications[0].second, "你被加入了一个协同项目");
    ASSERT_FALSE(unread.seen().empty());
    EXPECT_EQ(unread.seen().back()["unread"], 1);
    // Nothing new the second time.
    poll_firm_collab_once();
    EXPECT_EQ(notifications.size(), 1u);

    const std::int64_t project = (*invited)["binding"]["projectId"];
    auto bound = firm_collab_bind_case(project, b.case_id);
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    EXPECT_EQ((*bound)["relFolder"], "所内协同/张三诉李四");
    EXPECT_EQ(poll_status_snapshot().by_case.at(b.case_id), 1u);
    auto listed = firm_collab_bindings();
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 1u);

    write(b.case_folder / "所内协同" / "张三诉李四" / "合同.docm", "x");
    EXPECT_EQ(firm_collab_open_file(b.case_id, "合同.docm").error().code, "firm_collab_file_type_not_allowed");
    EXPECT_EQ(firm_collab_open_file(b.case_id, "合同.pdf").error().code, "firm_collab_file_not_found");
    auto up = firm_collab_pull(b.case_id, std::string("../x"), false);
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error().code, "firm_collab_invalid_path");
    EXPECT_EQ(up.error().message, "路径「../x」不合规：不能有 . 或 ..");
    std::vector<std::int64_t> ids(501, 1);
    EXPECT_EQ(firm_collab_mark_read(ids).error().message, "留言编号不对");
    auto marked = firm_collab_mark_read({1, 2, 3});
    ASSERT_TRUE(marked.has_value()) << marked.error().message;
    EXPECT_EQ((*marked)["marked"], 1);
    EXPECT_EQ(poll_status_snapshot().unread, 0u);
}

// A page that cannot take an event must not pass unnoticed: both events of
// the road log the listener's failure and still reach the other listeners.
TEST_F(FirmCollabRoadTest, FailedEmitsAreLoggedAndTheOthersStillHear) {
    EventRecorder pending("firm-collab://pending"), unread("firm-collab://unread");
    const std::uint64_t broken = commands::event_hub().subscribe(
        [](const std::string&, const core::Json&) { throw std::runtime_error("页面已关闭"); });
    const base::testing::LogMark mark;
    emit_pending_changed();
    FirmPollStatus status;
    status.state = "ok";
    status.unread = 3;
    status.newest_id = 12;
    store_poll_status(status);
    commands::event_hub().unsubscribe(broken);
    const auto lines = mark.lines();
    auto has = [&](std::string_view text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("[firm-collab] emit pending failed: 页面已关闭"));
    EXPECT_TRUE(has("[firm-collab] emit unread failed: 页面已关闭"));
    EXPECT_EQ(pending.seen().size(), 1u);
    ASSERT_EQ(unread.seen().size(), 1u);
    EXPECT_EQ(unread.seen()[0]["unread"], 3);
}

TEST_F(FirmCollabRoad, ConfirmedSendReachesTheColleagueAndPullWritesIt) {
    bind_pair();
    a.use();
    auto added = add_pending_item(send_entry({outside_file("代理意见.docx", "第一稿")}));
    ASSERT_TRUE(added.has_value()) << added.error().message;
    ASSERT_EQ(list_pending_items(std::nullopt).size(), 1u);
    EXPECT_EQ(b_inbox_size(), 1u);  // the invitation only
    a.use();
    auto confirmed = confirm_pending_item(added->first.id);
    ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message;
    EXPECT_TRUE(confirmed->summary.starts_with("已发给 律师B（留言 #")) << confirmed->summary;
    EXPECT_TRUE(confirmed->summary.ends_with("，附 1 个文件）")) << confirmed->summary;
    EXPECT_TRUE(confirmed->warnings.empty());
    EXPECT_TRUE(fs::exists(a_shared / "代理意见.docx"));
    EXPECT_TRUE(logged("[firm-collab] audit action=send project=" + std::to_string(project_id) + " path=代理意见.docx"));
    const auto notes = take_pending_notes("s-1");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].starts_with("你提交的给 律师B 的留言：主人已点发送。已发给")) << notes[0];

    b.use();
    auto inbox = firm_collab_inbox(false);
    ASSERT_TRUE(inbox.has_value());
    ASSERT_EQ(inbox->size(), 2u);
    EXPECT_EQ(inbox->back()["body"], "请看一下附件");
    EXPECT_EQ(inbox->back()["viaAgent"], true);
    EXPECT_EQ(inbox->back()["want"], "look");
    auto files = firm_collab_files(b.case_id);
    ASSERT_TRUE(files.has_value()) << files.error().message;
    ASSERT_EQ((*files)["files"].size(), 1u);
    EXPECT_EQ((*files)["files"][0]["localState"], "remote_only");
    auto pulled = firm_collab_pull(b.case_id, std::string("   "), false);
    ASSERT_TRUE(pulled.has_value()) << pulled.error().message;
    EXPECT_EQ((*pulled)["updated"][0]["result"], "written");
    EXPECT_EQ(read(b_shared / "代理意见.docx"), "第一稿");
    EXPECT_EQ((*firm_collab_files(b.case_id))["files"][0]["localState"], "same");

    // Opening goes to the desktop's program with the file's canonical path.
    std::vector<fs::path> opened;
    set_firm_collab_opener([&](const fs::path& p) -> std::expected<void, std::string> {
        opened.push_back(p);
        return {};
    });
    ASSERT_TRUE(firm_collab_open_file(b.case_id, "代理意见.docx").has_value());
    EXPECT_EQ(opened, std::vector<fs::path>{fs::canonical(b_shared / "代理意见.docx")});
    set_firm_collab_opener([](const fs::path&) -> std::expected<void, std::string> { return std::unexpected(std::string("无默认程序")); });
    auto refused = firm_collab_open_file(b.case_id, "代理意见.docx");
    set_firm_collab_opener({});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "firm_collab_open_failed");
    EXPECT_EQ(refused.error().message, "无法用本机程序打开这个文件：无默认程序");
    EXPECT_EQ(firm_collab_availability(), Json::parse(R"({"enabled":true,"platformSupported":true})"));
}

// A tool in the shipped tool's place may answer a send without an upload entry
// for a file; the server's copy of that file is still checked.
TEST_F(FirmCollabRoad, ASendWithoutAnUploadEntryStillChecksTheServerCopy) {
    bind_pair();
    a.use();
    write(a_shared / "证据.pdf", "本机原件");
    auto d = file_sha256_and_size(a_shared / "证据.pdf");
    ASSERT_TRUE(d.has_value());
    auto added = add_pending_item(send_entry({FirmPendingAttachment{(a_shared / "证据.pdf").string(), "证据.pdf",
                                                                    d->size, d->sha256, false}}));
    ASSERT_TRUE(added.has_value()) << added.error().message;
    const qm::testing::TempDir stand_in;
    const fs::path tool = stand_in.path() / "firm-collab" / "collab";
    write(tool,
          "#!/bin/sh\n"
          "for w in \"$@\"; do\n"
          "  case \"$w\" in\n"
          "    send) echo '{\"ok\":true,\"message\":{\"id\":41}}'; exit 0;;\n"
          "    history) echo '{\"ok\":true,\"path\":\"证据.pdf\",\"versions\":[{\"version\":1,\"sha256\":\"" +
              std::string(64, '0') + "\"}]}'; exit 0;;\n"
          "  esac\n"
          "done\n"
          "exit 2\n");
    fs::permissions(tool, fs::perms::owner_all);
    firm_collab_environment().resource_dir = stand_in.path();
    auto confirmed = confirm_pending_item(added->first.id);
    ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message;
    EXPECT_EQ(confirmed->summary, "已发给 律师B（留言 #41，附 1 个文件）");
    EXPECT_EQ(confirmed->warnings,
              std::vector<std::string>{"注意：服务器上「证据.pdf」的内容和你确认的不一致，请重新核对后再通知对方"});
}

TEST_F(FirmCollabRoad, ChangedAttachmentIsNotSentAndEveryEndLeavesANote) {
    bind_pair();
    a.use();
    auto attachment = outside_file("证据目录.docx", "原稿");
    auto added = add_pending_item(send_entry({attachment}));
    ASSERT_TRUE(added.has_value());
    write(attachment.source_path, "改过的稿");
    auto confirmed = confirm_pending_item(added->first.id);
    ASSERT_FALSE(confirmed.has_value());
    EXPECT_EQ(confirmed.error().code, "firm_collab_pending_changed");
    EXPECT_EQ(confirmed.error().message, "附件在你确认之前被改动了，为安全起见没有发出。请让 Agent 重新提交");
    EXPECT_FALSE(fs::exists(a_shared / "证据目录.docx"));
    EXPECT_EQ(b_inbox_size(), 1u);
    a.use();
    EXPECT_EQ(confirm_pending_item(added->first.id).error().code, "firm_collab_pending_not_found");

    auto cancelled = add_pending_item(send_entry({}));
    ASSERT_TRUE(cancelled.has_value());
    ASSERT_TRUE(cancel_pending_item(cancelled->first.id).has_value());

    firm_collab_environment().clock = &clock;
    auto expiring = add_pending_item(send_entry({}));
    ASSERT_TRUE(expiring.has_value());
    clock.advance(std::chrono::seconds(599));
    EXPECT_EQ(list_pending_items(std::string("s-1")).size(), 1u);
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(list_pending_items(std::nullopt).empty());
    const auto notes = take_pending_notes("s-1");
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].rfind("你提交的给 律师B 的留言：主人点了发送，但没有发出：附件在你确认之前被改动了", 0), 0u) << notes[0];
    EXPECT_EQ(notes[1], "你提交的给 律师B 的留言：主人在卷宗台里点了「取消」，没有发出");
    EXPECT_EQ(notes[2], "你提交的给 律师B 的留言：主人在有效期内没有点发送，已过期作废，没有发出");
    EXPECT_TRUE(take_pending_notes("s-1").empty());

    for (std::size_t i = 0; i < kPendingLimit; ++i) ASSERT_TRUE(add_pending_item(send_entry({})).has_value()) << i;
    auto full = add_pending_item(send_entry({}));
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().code, "firm_collab_pending_full");
    clock.advance(std::chrono::seconds(600));
    EXPECT_TRUE(add_pending_item(send_entry({})).has_value());
}

TEST_F(FirmCollabRoad, ConfirmedRevisionBecomesTheNextVersionAndTheDraftIsFiled) {
    bind_pair();
    a.use();
    ASSERT_TRUE(confirm_pending_item(add_pending_item(send_entry({outside_file("答辩状.docx", "v1")}))->first.id));
    write(a_shared / "答辩状-修订.docx", "v2 修订");
    auto digest = file_sha256_and_size(a_shared / "答辩状-修订.docx");
    FirmPendingEntry e = send_entry({});
    e.item.kind = "push_revision";
    e.item.body = "改好了";
    e.item.revision = FirmPendingRevision{(a_shared / "答辩状-修订.docx").string(), "答辩状.docx", "第二版", digest->size,
                                          digest->sha256, {}};
    auto added = add_pending_item(e);
    ASSERT_TRUE(added.has_value());
    // A newer draft of the same file replaces the queued one.
    auto newer = add_pending_item(e);
    ASSERT_TRUE(newer.has_value());
    EXPECT_EQ(newer->second, 1u);
    auto confirmed = confirm_pending_item(newer->first.id);
    ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message;
    EXPECT_EQ(confirmed->summary,
              "修订稿已上传为「答辩状.docx」第 2 版；修订稿副本已收进「产出/过程稿/答辩状-修订.docx」，已通知 律师B");
    EXPECT_TRUE(confirmed->warnings.empty()) << confirmed->warnings.front();
    EXPECT_EQ(read(a_shared / "答辩状.docx"), "v2 修订");
    EXPECT_FALSE(fs::exists(a_shared / "答辩状-修订.docx"));
    EXPECT_EQ(read(a.case_folder / "产出" / "过程稿" / "答辩状-修订.docx"), "v2 修订");

    b.use();
    ASSERT_TRUE(firm_collab_pull(b.case_id, std::nullopt, true).has_value());
    EXPECT_EQ(read(b_shared / "答辩状.docx"), "v2 修订");

    // A local edit after the last synchronisation is never overwritten.
    a.use();
    write(a_shared / "答辩状.docx", "本机又改了");
    write(a_shared / "答辩状-三稿.docx", "v3");
    auto d3 = file_sha256_and_size(a_shared / "答辩状-三稿.docx");
    e.item.revision = FirmPendingRevision{(a_shared / "答辩状-三稿.docx").string(), "答辩状.docx", "", d3->size,
                                          d3->sha256, {}};
    auto refused = confirm_pending_item(add_pending_item(e)->first.id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "firm_collab_target_changed");
    EXPECT_EQ(read(a_shared / "答辩状.docx"), "本机又改了");
}

TEST_F(FirmCollabRoad, PollerBacksOffWhileTheServerIsAway) {
    ASSERT_TRUE(a.login(server.invite("a", "律师A")).has_value());
    a.use();
    server.stop();
    std::vector<std::chrono::seconds> waits;
    std::vector<FirmPollStatus> seen;
    run_firm_collab_poller([&](std::chrono::seconds d) {
        waits.push_back(d);
        seen.push_back(poll_status_snapshot());
        if (waits.size() == 6) server.restart();
        return waits.size() < 7;
    });
    using std::chrono::minutes;
    using std::chrono::seconds;
    EXPECT_EQ(waits, (std::vector<seconds>{seconds(5), minutes(2), minutes(4), minutes(8), minutes(15), minutes(15),
                                           seconds(120)}));
    EXPECT_EQ(seen[1].state, "offline");
    EXPECT_EQ(seen[1].message, "连不上协同服务器，稍后自动重试");
    EXPECT_EQ(seen[6].state, "ok");
    EXPECT_FALSE(seen[6].message.has_value());
}

// ---------------------------------------------------------------- runs that end badly

CollabCliRequest login_run(const Lawyer& who, const std::string& server_url, std::vector<std::string> words,
                           std::vector<std::string> options = {}) {
    CollabCliRequest r;
    r.mode = CollabCliMode::WithLogin;
    r.config = CliConfig{server_url, "tok", "b", "律师B", 1, "卷宗台（Linux）"};
    r.program = tool_program();
    r.home = who.home();
    r.cwd = who.dir.path();
    r.args = collab_cli_args(options, words);
    return r;
}

// Whether a process with this home in its environment still runs.
bool tool_running_for(const fs::path& home) {
    const std::string needle = "COLLAB_HOME=" + home.string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        std::string env((std::istreambuf_iterator<char>(in)), {});
        if (env.find(needle + '\0') != std::string::npos) return true;
    }
    return false;
}

TEST_F(FirmCollabRoad, StalledServerTimesOutAndLeavesNoLoginFile) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    qm::testing::LoopbackHttpServer<> stalled;
    stalled->Get("/api/users", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        res.set_content("{}", "application/json");
    });
    stalled.start();
    firm_collab_environment().limit_override = std::chrono::milliseconds(300);
    auto ran = run_collab_cli(login_run(b, stalled.url(), {"users"}));
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().code, "firm_collab_timeout");
    EXPECT_EQ(ran.error().message, "协同命令行超过 60 秒没有结束，已中止");
    EXPECT_FALSE(fs::exists(b.home() / "config.json"));
    EXPECT_FALSE(tool_running_for(b.home()));
}

TEST_F(FirmCollabRoad, ServerGoneDuringPullLeavesNoPartialFile) {
    const std::string bytes(1 << 20, 'x');
    qm::testing::LoopbackHttpServer<> flaky;
    flaky->Get("/api/projects", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok":true,"projects":[{"id":1,"name":"P","role":"owner","owner":{"login":"b"}}]})",
                        "application/json");
    });
    flaky->Get("/api/projects/1/files", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok":true,"files":[{"path":"大文件.pdf","version":1,"sha256":")" + core::sha256_hex(bytes) +
                            R"(","size":1048576}]})",
                        "application/json");
    });
    flaky->Get("/api/projects/1/content", [&](const httplib::Request&, httplib::Response& res) {
        // Half the bytes, then the connection goes, as when the server is killed.
        res.set_content_provider(bytes.size(), "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset >= bytes.size() / 2) return false;
                                     return sink.write(bytes.data(), bytes.size() / 2);
                                 });
    });
    flaky.start();
    const fs::path folder = b.case_folder / "所内协同" / "P";
    fs::create_directories(folder);
    auto bound = run_collab_cli(login_run(b, flaky.url(), {"bind", "1"}, {"--dir", folder.string()}));
    ASSERT_TRUE(bound && envelope_ok(bound->reply, bound->exit_code));
    auto pulled = run_collab_cli(login_run(b, flaky.url(), {"pull"}, {"--dir", folder.string()}));
    ASSERT_TRUE(pulled.has_value());
    EXPECT_EQ(envelope_error(pulled->reply, pulled->exit_code).code, "firm_collab_network");
    EXPECT_TRUE(fs::is_empty(folder)) << fs::directory_iterator(folder)->path();
    EXPECT_FALSE(fs::exists(b.home() / "config.json"));
}

// A server whose file list names places outside the folder: the tool writes
// only what lies inside, and names each refused entry in its answer.
TEST_F(FirmCollabRoad, AServerListOutsideTheFolderWritesNothingThere) {
    const std::string bytes = "服务器的内容";
    const fs::path outside = b.dir.path() / "outside";
    fs::create_directories(outside);
    const fs::path folder = b.case_folder / "所内协同" / "P";
    fs::create_directories(folder);
    // A link inside the folder that leads out of it.
    fs::create_directory_symlink(outside, folder / "链接");
    const std::string absolute = (outside / "abs.txt").string();
    const std::vector<std::string> hostile = {"../../../../x.txt", "../escape.txt", absolute, "链接/through.txt",
                                              "子目录/../../up.txt"};
    qm::testing::LoopbackHttpServer<> evil;
    evil->Get("/api/projects", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok":true,"projects":[{"id":1,"name":"P","role":"owner","owner":{"login":"b"}}]})",
                        "application/json");
    });
    evil->Get("/api/projects/1/files", [&](const httplib::Request&, httplib::Response& res) {
        core::Json files = core::Json::array();
        for (const std::string& p : hostile)
            files.push_back(core::Json{{"path", p}, {"version", 1}, {"sha256", core::sha256_hex(bytes)}, {"size", bytes.size()}});
        files.push_back(core::Json{{"path", "正常/文件.txt"}, {"version", 1}, {"sha256", core::sha256_hex(bytes)},
                                   {"size", bytes.size()}});
        res.set_content(core::to_json_text(core::Json{{"ok", true}, {"files", files}}), "application/json");
    });
    evil->Get("/api/projects/1/content", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(bytes, "application/octet-stream");
    });
    evil.start();
    auto bound = run_collab_cli(login_run(b, evil.url(), {"bind", "1"}, {"--dir", folder.string()}));
    ASSERT_TRUE(bound && envelope_ok(bound->reply, bound->exit_code));
    auto pulled = run_collab_cli(login_run(b, evil.url(), {"pull"}, {"--dir", folder.string()}));
    ASSERT_TRUE(pulled.has_value());
    ASSERT_TRUE(envelope_ok(pulled->reply, pulled->exit_code)) << pulled->exit_code;
    // Only the plain entry is written; nothing reaches the folders above or the link's target.
    EXPECT_TRUE(fs::is_regular_file(folder / "正常" / "文件.txt"));
    EXPECT_TRUE(fs::is_empty(outside));
    for (const fs::path& up : {folder.parent_path(), folder.parent_path().parent_path(), b.case_folder.parent_path()}) {
        EXPECT_FALSE(fs::exists(up / "x.txt")) << up;
        EXPECT_FALSE(fs::exists(up / "escape.txt")) << up;
        EXPECT_FALSE(fs::exists(up / "up.txt")) << up;
    }
    ASSERT_TRUE(pulled->reply.has_value());
    std::set<std::string> refused;
    for (const auto& r : (*pulled->reply)["results"])
        if (r.value("result", "") == "refused") refused.insert(r.value("path", ""));
    EXPECT_EQ(refused, std::set<std::string>(hostile.begin(), hostile.end())) << core::to_json_text(*pulled->reply);
}

// The child half of the kill test: it runs the tool with the login and is
// killed by it while the run lasts, or loads the road once as a new start.
TEST(FirmCollabKilledRun, Child) {
    const char* step = std::getenv("QM_FIRM_COLLAB_KILL_STEP");
    if (!step) GTEST_SKIP() << "run by FirmCollabKilledRun.LoginFileIsGoneAfterTheNextStart";
    const char* home = std::getenv("QM_FIRM_COLLAB_KILL_HOME");
    ASSERT_NE(home, nullptr);
    firm_collab_environment().home = fs::path(home);
    firm_collab_environment().resource_dir = tool_program().parent_path().parent_path();
    if (std::string_view(step) == "run") {
        CollabCliRequest r;
        r.mode = CollabCliMode::WithLogin;
        r.config = CliConfig{"http://127.0.0.1:1", "tok", "a", "A", 1, "d"};
        r.program = fs::path(home) / "killer.sh";
        r.home = home;
        r.cwd = home;
        (void)run_collab_cli(r);
        ADD_FAILURE() << "the run should have been killed";
    } else {
        ASSERT_TRUE(load_firm_collab_context(false).has_value());
    }
}

TEST(FirmCollabKilledRun, LoginFileIsGoneAfterTheNextStart) {
    qm::testing::TempDir home;
    {
        std::ofstream script(home.path() / "killer.sh");
        script << "#!/bin/sh\nkill -9 $PPID\n";
    }
    fs::permissions(home.path() / "killer.sh", fs::perms::owner_all);
    const std::string test = "FirmCollabKilledRun.Child";
    setenv("QM_FIRM_COLLAB_KILL_HOME", home.path().c_str(), 1);
    const int killed = qm::testing::run_this_program_as(test, "QM_FIRM_COLLAB_KILL_STEP", "run");
    EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
    EXPECT_TRUE(fs::exists(home.path() / "config.json"));
    const int next = qm::testing::run_this_program_as(test, "QM_FIRM_COLLAB_KILL_STEP", "start");
    unsetenv("QM_FIRM_COLLAB_KILL_HOME");
    EXPECT_TRUE(WIFEXITED(next) && WEXITSTATUS(next) == 0) << next;
    EXPECT_FALSE(fs::exists(home.path() / "config.json"));
}

}  // namespace
}  // namespace qm::firm_collab::testing
