/*
 * Runs a real loopback server for each test and checks it from outside over TCP. The fixture
 * registers a few small commands, starts the server in a temporary folder and takes the token from
 * the runtime file, as a real client would. Well-formed requests go through an HTTP client; slow,
 * unfinished or doubled ones are written byte by byte on a plain socket. Streams and blocking
 * commands run on threads of their own, so these tests first wait for a sign that the server has
 * reached the wanted state (a listener count, a one-shot) before they act on it.
 */
#include "app/shell/loopback_ipc.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/fs.h"
#include "foundation/core/json.h"
#include "foundation/core/sync.h"
#include "foundation/core/worker_pool.h"
#include "fs_test_support.h"
#include "foundation/commands/event_hub.h"
#include "app/shell/ipc_protocol.h"
#include "app/shell/web_assets.h"

namespace qm::shell {

using core::Json;

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandCall;
using commands::SyncCommandQueue;
using commands::CommandTable;
using commands::EventHub;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A connection driven byte by byte, for clients that misbehave.
class RawConnection {
public:
    // A failed socket or connect does not throw; it leaves connected() false, which the tests
    // assert before they send. Port and address must be in network byte order, hence htons and
    // htonl.
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns its descriptor; a copy would close the same number twice, and by then it
    // could belong to another connection.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    // True only when the kernel took the whole of `bytes`; a partial write counts as failure.
    // MSG_NOSIGNAL makes a write to a connection the server has ended return an error instead of
    // raising SIGPIPE, which would kill the test program.
    bool send(std::string_view bytes) const {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads what arrives until the server ends the connection (true) or
    // `wait` has passed (false).
    bool ended_within(std::chrono::milliseconds wait, std::string* got = nullptr) const {
        // The end time is fixed once, so data that keeps arriving cannot stretch the wait beyond
        // `wait`.
        const auto until = std::chrono::steady_clock::now() + wait;
        char buf[4096];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            // A poll that timed out or was interrupted goes round again; the check of `left` above
            // is what ends the wait with false.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero is an orderly close, a negative result an error such as a reset; both count as
            // the server ending the connection.
            if (n <= 0) return true;
            if (got) got->append(buf, static_cast<std::size_t>(n));
        }
    }
    // One response's head and body (by its Content-Length).
    std::string read_response() const {
        // Reading one byte at a time stops exactly at the end of this response. Larger reads could
        // swallow the start of the next one, which later calls on the same connection still have
        // to see.
        std::string in;
        char c;
        while (in.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) in.push_back(c);
        const auto at = in.find("Content-Length: ");
        // "Content-Length: " is 16 characters, and stoul stops at the carriage return after the
        // digits: "Content-Length: 42\r\n" gives 42. Without the header the body is taken as
        // empty. The name is matched with exactly this spelling.
        std::size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
        while (length > 0 && ::recv(fd_, &c, 1, 0) == 1) {
            in.push_back(c);
            --length;
        }
        return in;
    }

private:
    int fd_;
    bool connected_ = false;
};

// Member order matters here: the table is given the addresses of the queue and the pool, and the
// server those of the table, the state and the hub. Members are destroyed in reverse, so what is
// pointed to outlives what points to it.
class LoopbackIpcTest : public ::testing::Test {
protected:
    testing::TempDir dir_;
    SyncCommandQueue queue_{"qm-test-ipc"};
    core::WorkerPool pool_{core::WorkerPoolOptions{.name = "qm-test-pool", .core_threads = 2}};
    CommandTable table_{&queue_, &pool_};
    ManagedState state_;
    EventHub hub_;
    core::OneShot<bool> release_;  // lets the blocking command end
    core::OneShot<bool> entered_;  // the blocking command has started
    std::unique_ptr<LoopbackIpcServer> server_;
    std::string token_;

    // Neither level exists in a new temporary folder, so starting the server also has to create
    // them.
    fs::path runtime_dir() const { return dir_.path() / "v5" / "runtime"; }

    void SetUp() override {
        table_.add_async("echo_text_async", [](CommandCall& call) -> CommandAnswer {
            return Json(QM_TRY(call.arg<std::string>("text")));
        });
        // Reversing the bytes shows that the command received the body and that its own answer
        // came back, which a plain echo could not tell apart. A body that did not arrive as bytes
        // gives a null pointer and a failure.
        table_.add_sync("reverse_bytes", [](CommandCall& call) -> CommandAnswer {
            const std::string* body = call.body_bytes();
            if (body == nullptr) return CommandAnswer::failure("需要字节");
            return CommandAnswer::bytes(std::string(body->rbegin(), body->rend()));
        });
        table_.add_sync("list_headers", [](CommandCall& call) -> CommandAnswer {
            Json out = Json::object();
            for (const auto& [k, v] : call.headers()) out[k] = v;
            return out;
        });
        // Answers with the length alone, so the body limit can be tested without sending the large
        // body back. A body that is not bytes counts as 0.
        table_.add_sync("body_size", [](CommandCall& call) -> CommandAnswer {
            const std::string* body = call.body_bytes();
            return Json(body ? body->size() : 0);
        });
        // Signals entered_ first, then blocks until release_ is set, the call is cancelled or 20 s
        // have passed. The outcome of the wait is dropped, so the command answers "released" in
        // all three cases.
        table_.add_async("wait_for_release", [this](CommandCall& call) -> CommandAnswer {
            entered_.set(true);
            (void)release_.wait(call.cancel_token(), std::chrono::steady_clock::now() + 20s);
            return Json("released");
        });
        // The fields are filled by position: table, state, runtime folder, hub. The deadlines and
        // the limit on connections without the token keep their defaults of 10 s, 60 s and 8.
        auto started = start_loopback_ipc({&table_, &state_, runtime_dir(), &hub_});
        ASSERT_TRUE(started.has_value()) << started.error();
        server_ = std::move(*started);
        // The token is read back from the file the server wrote, which also checks that port and
        // url in it agree with the running server.
        const auto info = core::read_file(server_->info_path());
        ASSERT_TRUE(info.has_value());
        const auto json = core::parse_json(*info);
        ASSERT_TRUE(json.has_value());
        token_ = (*json)["token"].get<std::string>();
        EXPECT_EQ((*json)["port"].get<int>(), server_->port());
        EXPECT_EQ((*json)["url"].get<std::string>(), "http://127.0.0.1:" + std::to_string(server_->port()) + "/");
    }
    void TearDown() override {
        // Released before the stop, so a command still blocked in wait_for_release can end now
        // instead of holding its thread for up to 20 s. A test may have stopped the server
        // already; a second stop does nothing.
        release_.set(true);
        if (server_) server_->stop();
    }

    // A second server with its own options; its token in `token`.
    std::unique_ptr<LoopbackIpcServer> start_with(LoopbackIpcOptions options, std::string& token) {
        // These four fields are overwritten whatever the caller put there; what a test chooses
        // through `options` is the deadlines and the connection limit.
        options.table = &table_;
        options.state = &state_;
        // A folder apart from that of server_, because both servers write a file of the same name.
        // Two servers from this helper in one test would share that file.
        options.runtime_dir = other_.path() / "runtime";
        options.events = &hub_;
        auto started = start_loopback_ipc(options);
        EXPECT_TRUE(started.has_value()) << started.error();
        if (!started) return nullptr;
        token = (*core::parse_json(*core::read_file((*started)->info_path())))["token"].get<std::string>();
        return std::move(*started);
    }
    testing::TempDir other_;

    // Each call builds a new client with a connection of its own, so a connection the server ended
    // after a refusal does not affect the next request. The read timeout of 20 s keeps a missing
    // answer from hanging the test.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", server_->port());
        c.set_read_timeout(20, 0);
        return c;
    }
    httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }
    httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers,
                         const char* type = "application/json") const {
        auto c = client();
        return c.Post(path.c_str(), headers, body, type);
    }
};

TEST_F(LoopbackIpcTest, TheRuntimeFileIsOwnerOnlyAndGoneAfterStop) {
    EXPECT_EQ(token_.size(), 64u);
    EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The mask 07777 keeps the permission bits together with set-uid, set-gid and sticky, so none
    // of those may be set either.
    EXPECT_EQ(testing::mode_of(server_->info_path()) & 07777, 0600u);
    EXPECT_EQ(testing::mode_of(runtime_dir()) & 07777, 0700u);
    // A copy, since the path is needed after the stop, to see that the file has gone.
    const fs::path info = server_->info_path();
    server_->stop();
    server_->stop();  // idempotent
    EXPECT_FALSE(fs::exists(info));
    auto c = client();
    c.set_connection_timeout(1, 0);
    EXPECT_FALSE(c.Get("/")) << "nothing listens after stop";
}

TEST_F(LoopbackIpcTest, EachRunHasItsOwnToken) {
    testing::TempDir other;
    // The second server needs its own folder while the first is running; in the same one, their
    // runtime files would collide. It shares the table, the state and the hub, so the token and
    // the port are what tells the two apart.
    auto second = start_loopback_ipc({&table_, &state_, other.path() / "runtime", &hub_});
    ASSERT_TRUE(second.has_value()) << second.error();
    const auto info = core::parse_json(*core::read_file((*second)->info_path()));
    EXPECT_NE((*info)["token"].get<std::string>(), token_);
    EXPECT_NE((*second)->port(), server_->port());
}

TEST_F(LoopbackIpcTest, CommandsNeedTheTokenInTheHeaderOnly) {
    struct Case {
        std::string name;
        std::string path;
        httplib::Headers headers;
        int status;
    };
    // Same length as the real token and sure to differ in its first character: a token starting
    // with 'a' gives a row of 'b', any other a row of 'a'. The refusal therefore cannot rest on
    // the length alone; the prefix case below, with 63 of 64 characters, covers that.
    const std::string wrong(token_.size(), token_[0] == 'a' ? 'b' : 'a');
    const Case cases[] = {
        {"no token", "/ipc/echo_text_async", {}, 401},
        {"wrong token", "/ipc/echo_text_async", {{"Authorization", "Bearer " + wrong}}, 401},
        {"token prefix", "/ipc/echo_text_async", {{"Authorization", "Bearer " + token_.substr(0, 63)}}, 401},
        {"other scheme", "/ipc/echo_text_async", {{"Authorization", "Basic " + token_}}, 401},
        {"token in the URL", "/ipc/echo_text_async?token=" + token_, {}, 400},
        {"URL token beside the header", "/ipc/echo_text_async?token=" + token_, auth(), 400},
        {"right token", "/ipc/echo_text_async", auth(), 200},
        {"scheme in lower case", "/ipc/echo_text_async", {{"Authorization", "bearer " + token_}}, 200},
    };
    // A token in the URL is a 400 even beside a valid header, while a missing or wrong one is a
    // 401. The scheme name is compared without regard to case, as HTTP requires.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post(c.path, R"({"text":"到了"})", c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(r->body, R"("到了")");
        } else {
            // The command echoes its text, so finding the text in the answer would mean that it
            // ran.
            EXPECT_EQ(r->body.find("到了"), std::string::npos) << "the command must not have run";
        }
        if (c.status == 401) EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
    }
    // The event stream is guarded the same way.
    auto c = client();
    auto r = c.Get("/ipc-events");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    r = c.Get(("/ipc-events?token=" + token_).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
}

TEST_F(LoopbackIpcTest, TheHostMustBeTheLoopbackAddress) {
    const std::string port = std::to_string(server_->port());
    // Name and port must both match: a missing port, another port, or the address as a mere part
    // of a longer name is refused. The name is matched without regard to case.
    const std::pair<std::string, int> cases[] = {
        {"127.0.0.1:" + port, 200},    {"localhost:" + port, 200},       {"LocalHost:" + port, 200},
        {"evil.example:" + port, 403}, {"127.0.0.1", 403},              {"localhost:1", 403},
        {"127.0.0.1.evil.example:" + port, 403}, {"x127.0.0.1:" + port, 403}, {"[::1]:" + port, 403},
    };
    for (const auto& [host, status] : cases) {
        SCOPED_TRACE(host);
        auto c = client();
        // The asset request carries no token and the command a valid one, yet both get the same
        // status. So the Host rule covers assets too, and a right token does not make up for a
        // wrong Host.
        auto asset = c.Get("/", {{"Host", host}});
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->status, status);
        auto headers = auth();
        headers.emplace("Host", host);
        auto command = post("/ipc/echo_text_async", R"({"text":"x"})", headers);
        ASSERT_TRUE(command);
        EXPECT_EQ(command->status, status);
    }
}

TEST_F(LoopbackIpcTest, RefusalsCarryTheShellTexts) {
    auto r = post("/ipc/no_such_command_v5", "{}", auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->body, R"("Command no_such_command_v5 not found")");

    // The number 7 is not a string, so reading the argument fails inside the command. Only the
    // start of the text is compared; the reason after the colon is left open.
    r = post("/ipc/echo_text_async", R"({"text":7})", auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(r->body.starts_with(R"("invalid args `text` for command `echo_text_async`: )")) << r->body;

    auto c = client();
    // The token is right here, so the 405 is about the method: commands are taken by POST.
    auto get = c.Get("/ipc/echo_text_async", auth());
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
}

TEST_F(LoopbackIpcTest, BytesAndHeadersPassThrough) {
    // The length 8 is given explicitly because the data starts with a zero byte, at which a plain
    // C string would end. Zero and non-text bytes must survive in both directions.
    std::string bytes("\x00\x01\xfe\xffPK\x03\x04", 8);
    auto r = post("/ipc/reverse_bytes", bytes, auth(), "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r->body, std::string(bytes.rbegin(), bytes.rend()));

    auto headers = auth();
    headers.emplace("x-save-path", "L2hvbWUv5paH5Lu2LmRvY3g=");
    r = post("/ipc/list_headers", "{}", headers);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const auto seen = core::parse_json(r->body);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->value("x-save-path", ""), "L2hvbWUv5paH5Lu2LmRvY3g=");
    EXPECT_FALSE(seen->contains("Authorization")) << "the token is not handed to commands";
}

TEST_F(LoopbackIpcTest, AnswersAreSentUncompressedWhateverTheBrowserAccepts) {
    auto c = client();
    // Keeps the client from unpacking the body, so the test sees the bytes as they were sent.
    c.set_decompress(false);
    auto headers = auth();
    headers.emplace("Accept-Encoding", "gzip, deflate, br");
    // Long and repetitive on purpose: a server that compressed answers at all would have good
    // reason to do it here.
    const std::string text(200'000, 'a');
    auto r = c.Post("/ipc/echo_text_async", headers, R"({"text":")" + text + R"("})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->has_header("Content-Encoding"));
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->body, "\"" + text + "\"");
}

TEST_F(LoopbackIpcTest, AssetsAreServedWithTheirTypeAndPolicyWithoutAToken) {
    auto c = client();
    auto r = c.Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), std::string(content_security_policy()));
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(r->body.find("卷宗台"), std::string::npos);
    r = c.Get("/pdfjs/pdf.worker.min.mjs");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    r = c.Get("/nothing-here.js");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
}

TEST_F(LoopbackIpcTest, AssetsGoOutAsStoredOrPlainNeverRecompressed) {
    // The expected bytes come from the asset store itself, so the gzip cases show that the stored
    // compressed form is sent byte for byte.
    const auto stored = find_web_asset("/");
    ASSERT_TRUE(stored.has_value());
    // Gzip is used when it is named in any letter case, with a non-zero weight, or covered by "*".
    // The weight q=0 means "not acceptable", so "br, gzip;q=0" gets the plain body.
    const struct {
        const char* accept;
        bool gzip;
    } cases[] = {
        {"gzip, deflate, br", true}, {"br", false},         {"br, gzip;q=0", false}, {"*", true},
        {"", false},                 {"deflate, GZIP", true}, {"gzip; q=0.5", true},
    };
    for (const auto& k : cases) {
        auto c = client();
        c.set_decompress(false);
        httplib::Headers headers;
        if (*k.accept) headers.emplace("Accept-Encoding", k.accept);
        auto r = c.Get("/", headers);
        ASSERT_TRUE(r) << k.accept;
        EXPECT_EQ(r->status, 200) << k.accept;
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8") << k.accept;
        EXPECT_EQ(r->get_header_value("Content-Security-Policy"), std::string(content_security_policy()));
        if (k.gzip) {
            EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip") << k.accept;
            EXPECT_EQ(r->body, std::string(stored->gzip)) << k.accept;
        } else {
            EXPECT_FALSE(r->has_header("Content-Encoding")) << k.accept;
            EXPECT_EQ(r->body, stored->body) << k.accept;
        }
    }
}

TEST_F(LoopbackIpcTest, EventsArriveAsJsonLinesInOrder) {
    // Guards `received`, which the reader thread fills and the test thread compares at the end.
    std::mutex mu;
    std::string received;
    std::promise<void> headers_seen;
    std::promise<void> all_seen;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        auto c = client();
        c.Get(
            "/ipc-events", auth(),
            [&](const httplib::Response& res) {
                EXPECT_EQ(res.status, 200);
                EXPECT_TRUE(res.get_header_value("Content-Type").starts_with("application/x-ndjson"));
                headers_seen.set_value();
                return true;
            },
            [&](const char* data, std::size_t len) {
                std::lock_guard lock(mu);
                received.append(data, len);
                // Chunks need not match lines, so newlines are counted over everything received so
                // far. `done` keeps the promise from being set twice, which would throw. Returning
                // false cancels the request; without that the stream would stay open and the join
                // below would not return.
                if (!done && std::count(received.begin(), received.end(), '\n') >= 3) {
                    done = true;
                    all_seen.set_value();
                    return false;
                }
                return true;
            });
    });
    // Events are emitted only after the response head has reached the client, so the stream is
    // open before the first of them.
    ASSERT_EQ(headers_seen.get_future().wait_for(20s), std::future_status::ready);
    hub_.emit("sticky-note-updated", Json{{"scope", "general"}});
    hub_.emit("updater://predownload-progress", Json{{"downloaded", 10}, {"total", nullptr}});
    hub_.emit("quillmark://drag-drop", Json{{"paths", {"/tmp/甲.docx"}}});
    ASSERT_EQ(all_seen.get_future().wait_for(20s), std::future_status::ready);
    reader.join();
    std::lock_guard lock(mu);
    EXPECT_EQ(received,
              "{\"event\":\"sticky-note-updated\",\"payload\":{\"scope\":\"general\"}}\n"
              "{\"event\":\"updater://predownload-progress\",\"payload\":{\"downloaded\":10,\"total\":null}}\n"
              "{\"event\":\"quillmark://drag-drop\",\"payload\":{\"paths\":[\"/tmp/甲.docx\"]}}\n");
}

// Waits (bounded) until the hub has `n` listeners.
bool wait_for_listeners(const EventHub& hub, std::size_t n) {
    // Polls every millisecond, up to 20000 times, so it gives up after 20 s or a little more. The
    // count must equal `n`; a higher one does not do.
    for (int i = 0; i < 20000; ++i) {
        if (hub.listener_count() == n) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST_F(LoopbackIpcTest, ANewStreamBeyondTheLimitEndsTheOldest) {
    std::vector<std::future<void>> ended;
    std::vector<std::thread> readers;
    // Nine streams against a limit of eight. The expected count grows with each: i = 0 waits for
    // 1, i = 7 for 8, and i = 8 again for 8, because the ninth takes the place of the first.
    for (int i = 0; i < 9; ++i) {
        auto promise = std::make_shared<std::promise<void>>();
        ended.push_back(promise->get_future());
        readers.emplace_back([this, promise] {
            auto c = client();
            c.Get("/ipc-events", auth(), [](const char*, std::size_t) { return true; });
            promise->set_value();
        });
        // One at a time, so "oldest" is the first.
        ASSERT_TRUE(wait_for_listeners(hub_, std::min(i + 1, 8))) << i;
    }
    // The count may still be 8 from before the ninth stream arrived, so the wait above does not
    // prove the exchange. The end of the first stream does.
    EXPECT_EQ(ended[0].wait_for(20s), std::future_status::ready) << "the oldest stream was ended";
    EXPECT_TRUE(wait_for_listeners(hub_, 8));
    for (std::size_t i = 1; i < ended.size(); ++i) {
        // A wait of zero just asks whether the stream has ended; the other eight must still be
        // open.
        EXPECT_EQ(ended[i].wait_for(0s), std::future_status::timeout) << i;
    }
    // Ends the remaining streams. Their receivers always ask for more, so the joins below depend
    // on this stop.
    server_->stop();
    for (auto& t : readers) t.join();
}

TEST_F(LoopbackIpcTest, StopEndsOpenStreamsAndWaitingCommands) {
    std::promise<int> stream_status;
    std::thread reader([&] {
        auto c = client();
        auto r = c.Get("/ipc-events", auth(), [](const char*, std::size_t) { return true; });
        stream_status.set_value(r ? r->status : -1);
    });
    std::promise<int> command_status;
    std::thread caller([&] {
        auto r = post("/ipc/wait_for_release", "{}", auth());
        command_status.set_value(r ? r->status : -1);
    });
    // Both are inside the server once the hub has the stream's listener and
    // the command runs.
    ASSERT_TRUE(entered_.wait(core::CancelToken::never(), std::chrono::steady_clock::now() + 20s).has_value());
    ASSERT_TRUE(wait_for_listeners(hub_, 1));

    const auto before = std::chrono::steady_clock::now();
    server_->stop();
    // release_ is not set until TearDown, so the command could block for its full 20 s. A stop
    // within 10 s shows that this time was not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    auto command = command_status.get_future();
    ASSERT_EQ(command.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(command.get(), 503);
    ASSERT_EQ(stream_status.get_future().wait_for(20s), std::future_status::ready);
    reader.join();
    caller.join();
    EXPECT_EQ(hub_.listener_count(), 0u) << "the stream's listener leaves with it";
}

// Forty clients that trickle a header line now and then hold no more than
// the few connections allowed without the token: a command from the page is
// answered at once, long before their deadlines would free the workers.
TEST_F(LoopbackIpcTest, SlowClientsDoNotDelayATokenedCommand) {
    std::string token;
    LoopbackIpcOptions options;
    // Long enough that the deadlines cannot explain a fast answer: the slow clients are about half
    // a second old when the command is sent, so their 6 s end well after the 4 s allowed below.
    // The limit on connections without the token stays at 8, far below the 40 opened.
    options.head_deadline = 6s;
    options.body_deadline = 6s;
    auto server = start_with(options, token);
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<RawConnection>(server->port()));
        ASSERT_TRUE(slow.back()->connected());
        slow.back()->send("POST /ipc/echo_text_async HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                          "\r\n");
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            // The result is ignored because the server ends most of these connections early. The
            // vector is not changed while this thread runs, so it needs no lock.
            for (auto& c : slow) c->send("X-Slow: 1\r\n");
            std::this_thread::sleep_for(300ms);
        }
    });
    std::this_thread::sleep_for(500ms);  // they all reach the server first

    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(20, 0);
    const auto start = std::chrono::steady_clock::now();
    auto r = c.Post("/ipc/echo_text_async", {{"Authorization", "Bearer " + token}}, R"({"text":"准时"})",
                    "application/json");
    const auto took = std::chrono::steady_clock::now() - start;
    // The thread is stopped and joined before the assertions, since a failing ASSERT returns from
    // the test at once and a thread still joinable would then terminate the program.
    done = true;
    trickle.join();
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->body, R"("准时")");
    EXPECT_LT(took, 4s) << "the command waited for the slow clients";
}

// A request must be whole within its deadlines, however steadily its bytes
// trickle in: the head within the head deadline, the body within the body
// deadline after it.
TEST_F(LoopbackIpcTest, AWholeRequestHasADeadlineNotOnlyEachRead) {
    std::string token;
    LoopbackIpcOptions options;
    options.head_deadline = 600ms;
    options.body_deadline = 600ms;
    auto server = start_with(options, token);
    ASSERT_TRUE(server);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
    struct Case {
        const char* name;
        std::string start;
        std::string drip;
    };
    // Neither request can ever become whole: the first adds header lines but no blank line, the
    // second announces 1000 body bytes and gets at most 60. The second carries the token, so it
    // passes the gate and it is the body that is waited for.
    const Case cases[] = {
        {"head", "POST /ipc/body_size HTTP/1.1\r\n" + host, "X-Slow: 1\r\n"},
        {"body",
         "POST /ipc/body_size HTTP/1.1\r\n" + host + "Authorization: Bearer " + token +
             "\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000\r\n\r\n",
         "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection conn(server->port());
        ASSERT_TRUE(conn.connected());
        ASSERT_TRUE(conn.send(c.start));
        bool ended = false;
        for (int i = 0; i < 60 && !ended; ++i) {  // 6 s of drips, one every 100 ms
            // A drip every 100 ms is well inside the 600 ms deadline, so a limit that started
            // afresh with each read would never fire. ended_within both sets the pace and notices
            // the end.
            conn.send(c.drip);
            ended = conn.ended_within(100ms);
        }
        EXPECT_TRUE(ended) << "the connection outlived its deadline";
    }
}

// One connection carries request after request (no close after the fifth).
TEST_F(LoopbackIpcTest, AConnectionIsKeptForManyRequests) {
    RawConnection conn(server_->port());
    ASSERT_TRUE(conn.connected());
    // The body {"text":1} is exactly 10 bytes, as announced. The number makes the command answer
    // 400, and such a refusal, coming from the command after the body was read, must leave the
    // connection open.
    const std::string request = "POST /ipc/echo_text_async HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(server_->port()) + "\r\nAuthorization: Bearer " + token_ +
                                "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"text\":1}";
    // Each response is read in full before the next request is sent, so twelve rounds need twelve
    // answers on the same connection.
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(conn.send(request)) << i;
        const std::string response = conn.read_response();
        ASSERT_TRUE(response.starts_with("HTTP/1.1 400")) << i << ": " << response;
        EXPECT_EQ(response.find("Connection: close"), std::string::npos) << i << ": " << response;
    }
}

// A request the gate refuses is answered before its body is read; the
// connection then ends, so the unread body is never parsed as the next
// request (which came back as an empty 400).
TEST_F(LoopbackIpcTest, ARefusedRequestEndsItsConnection) {
    const std::string host = "127.0.0.1:" + std::to_string(server_->port());
    const std::string body = "{\"text\":1}";
    const std::pair<const char*, std::string> refusals[] = {
        {"no token", "POST /ipc/echo_text_async HTTP/1.1\r\nHost: " + host + "\r\n"},
        {"wrong token", "POST /ipc/echo_text_async HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer x\r\n"},
        {"query", "POST /ipc/echo_text_async?a=1 HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token_ + "\r\n"},
        {"host", "POST /ipc/echo_text_async HTTP/1.1\r\nHost: example.com:" + std::to_string(server_->port()) + "\r\n"},
    };
    for (const auto& [label, head] : refusals) {
        SCOPED_TRACE(label);
        RawConnection conn(server_->port());
        ASSERT_TRUE(conn.connected());
        const std::string request = head + "Content-Type: application/json\r\nContent-Length: 10\r\n\r\n" + body;
        // Sent twice at once, as a browser reusing the connection would.
        ASSERT_TRUE(conn.send(request + request));
        const std::string response = conn.read_response();
        EXPECT_NE(response.find("Connection: close"), std::string::npos) << response;
        std::string rest;
        // `rest` holds only what follows the first response, which read_response consumed exactly.
        // The "query" refusal is itself a 400, so looking through the whole output would find a
        // match even when nothing went wrong.
        EXPECT_TRUE(conn.ended_within(5s, &rest));
        EXPECT_EQ(rest.find("HTTP/1.1 400"), std::string::npos) << rest;
    }
}

// The body limit: exactly the limit is read, one byte more is 413 with its
// reason, whether announced by its length or not.
TEST_F(LoopbackIpcTest, ABodyAboveTheLimitIsRefusedWith413) {
    // The body is made from the server's own constant, so the test follows the limit if it
    // changes.
    const std::string at_limit(kIpcMaxBodyBytes, 'z');
    auto ok = post("/ipc/body_size", at_limit, auth(), "application/octet-stream");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, std::to_string(kIpcMaxBodyBytes));

    auto over = post("/ipc/body_size", at_limit + "z", auth(), "application/octet-stream");
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413);
    EXPECT_EQ(over->body, core::to_json_text(Json(ipc_body_too_large_text())));

    // Chunked, with no length announced.
    auto c = client();
    std::size_t sent = 0;
    auto chunked = c.Post(
        "/ipc/body_size", auth(),
        [&](std::size_t, httplib::DataSink& sink) {
            // Pieces of at most 1 MiB that add up to the limit plus one byte; the last piece is
            // whatever is left. Once all is sent, n is 0 and done() closes the chunked body.
            const std::size_t n = std::min<std::size_t>(1 << 20, kIpcMaxBodyBytes + 1 - sent);
            if (n == 0) {
                sink.done();
                return true;
            }
            const std::string piece(n, 'y');
            sent += n;
            return sink.write(piece.data(), piece.size());
        },
        "application/octet-stream");
    ASSERT_TRUE(chunked) << httplib::to_string(chunked.error());
    EXPECT_EQ(chunked->status, 413);
}

}  // namespace
}  // namespace qm::shell
