#include "case/ocr_box_companion/ocr_box_companion.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <fstream>
#include <random>
#include <thread>

#include "foundation/core/cancel.h"
#include "foundation/core/http.h"
#include "foundation/core/process.h"
#include "fs_test_support.h"

extern char** environ;

namespace qm::ocr_box_companion {
namespace {

// A free port for the box, which binds it itself a moment later. It is taken
// below the range the kernel hands out for port 0 and outgoing connections,
// so that the servers and clients of other tests running at the same time
// cannot land on it in between.
int free_port() {
    int low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
    const int first = 20000;
    if (low - first > 100) {
        std::mt19937 pick(std::random_device{}());
        std::uniform_int_distribution<int> port(first, low - 1);
        for (int tries = 0; tries < 200; ++tries)
            if (const int p = port(pick); loopback_port_is_free(p)) return p;
    }
    ADD_FAILURE() << "no free port below " << low;
    return 0;
}

CompanionOptions box_on(int port, std::vector<std::string>* log) {
    CompanionOptions o;
    o.program = QM_OCR_BOX_PROGRAM;
    o.base_url = "http://127.0.0.1:" + std::to_string(port);
    o.args = {"--workers", "1"};
    if (log) o.log = [log](std::string_view line) { log->emplace_back(line); };
    return o;
}

// A log that the box's lines reach from the companion's thread.
class SharedLog {
public:
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        };
    }
    bool has(std::string_view text) const {
        std::lock_guard lock(mu_);
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// Waits for the process to end, through a process handle (it need not be
// our child); false when it is still running at the deadline.
bool ends_within(int pid, std::chrono::seconds limit) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
    if (ready == 0) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);  // leave nothing behind
    ::close(fd);
    return ready > 0;
}

// A one-page PDF with nothing on its page.
std::string blank_pdf() {
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
    };
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 4\n0000000000 65535 f \n";
    for (const std::size_t o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    out += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

TEST(CompanionEndpoint, OnlyTheBoxesOwnLoopbackAddress) {
    qm::testing::ScopedEnv port(kCompanionPortVariable.data(), std::nullopt);
    for (const char* yes : {"http://127.0.0.1:8893", " http://127.0.0.1:8893/ "})
        EXPECT_TRUE(is_companion_endpoint(yes)) << yes;
    for (const char* no : {"http://127.0.0.1:8894", "http://localhost:8893", "https://127.0.0.1:8893",
                           "http://192.168.1.20:8893", "http://127.0.0.1:8893/ocr", ""})
        EXPECT_FALSE(is_companion_endpoint(no)) << no;
    EXPECT_FALSE(is_companion_endpoint(std::nullopt));
}

// A program given a port of its own starts its box there and takes only
// that address for the box's; a value that is no port leaves the default.
TEST(CompanionEndpoint, APortOfItsOwnFromTheEnvironment) {
    {
        qm::testing::ScopedEnv port(kCompanionPortVariable.data(), "18893");
        EXPECT_EQ(companion_port(), 18893);
        EXPECT_EQ(companion_endpoint(), "http://127.0.0.1:18893");
        EXPECT_TRUE(is_companion_endpoint("http://127.0.0.1:18893/"));
        EXPECT_FALSE(is_companion_endpoint("http://127.0.0.1:8893"));
        const CompanionOptions options;
        EXPECT_EQ(options.base_url, "http://127.0.0.1:18893");
        EXPECT_TRUE(options.args.empty());
    }
    for (const char* no : {"", "0", "65536", "88 93", "-1", "8893x"}) {
        qm::testing::ScopedEnv port(kCompanionPortVariable.data(), std::string(no));
        EXPECT_EQ(companion_port(), 8893) << no;
    }
}

// Another program listening on the address, answering /health like our box:
// it is asked nothing, and our own box starts on a free port, proves that it
// holds the secret it was handed, and checks it on every request.
TEST(Companion, AProgramOnTheAddressIsAskedNothingAndOurBoxStartsElsewhere) {
    httplib::Server other;
    std::atomic<int> asked{0};
    other.set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
        ++asked;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    other.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"service":"quillmark-ocr-box","status":"ok","proof":"00"})", "application/json");
    });
    const int port = other.bind_to_any_port("127.0.0.1");
    std::thread t([&] { other.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::vector<std::string> log;
    OcrBoxCompanion companion(box_on(port, &log));
    // A check that starts nothing finds no box of ours yet.
    auto unstarted = companion.route_request(base + "/health", false);
    ASSERT_FALSE(unstarted);
    EXPECT_EQ(unstarted.error(), "本机识别盒尚未运行，第一次识别材料时会自动启动");
    EXPECT_FALSE(companion.started_by_us());
    auto route = companion.route_request(base + "/ocr");
    ASSERT_TRUE(route) << route.error();
    ASSERT_TRUE(*route);
    const std::string own = companion.own_base_url();
    EXPECT_NE(own, base);
    EXPECT_EQ((*route)->url, own + "/ocr");
    EXPECT_EQ((*route)->key.size(), 64u);
    EXPECT_TRUE(companion.started_by_us());
    EXPECT_EQ(asked.load(), 0);
    // A second request reuses the box, and still asks the other program nothing.
    auto again = companion.route_request(base + "/ocr");
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->url, own + "/ocr");
    auto checked = companion.route_request(base + "/health", false);
    ASSERT_TRUE(checked && *checked);
    EXPECT_EQ((*checked)->url, own + "/health");
    EXPECT_EQ(asked.load(), 0);
    // Another address is the lawyer's choice, not this check's business.
    auto elsewhere = companion.route_request("http://192.168.1.20:8893/ocr");
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(*elsewhere);

    // Our box proves it holds its key, and no other key.
    EXPECT_TRUE(proves_ours(own, (*route)->key, std::chrono::milliseconds(2000)));
    EXPECT_FALSE(proves_ours(own, std::string(64, 'a'), std::chrono::milliseconds(2000)));
    // Every request but the health check needs the key.
    const auto own_port = core::parse_url_shape(own)->port;
    ASSERT_TRUE(own_port);
    httplib::Client client("127.0.0.1", *own_port);
    client.set_read_timeout(120, 0);
    httplib::MultipartFormDataItems items{{"file", blank_pdf(), "blank.pdf", "application/pdf"}};
    auto refused = client.Post("/ocr", items);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    auto wrong = client.Post("/ocr", httplib::Headers{{"Authorization", "Bearer " + std::string(64, 'a')}}, items);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    auto served = client.Post("/ocr", httplib::Headers{{"Authorization", "Bearer " + (*route)->key}}, items);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200) << served->body;
    EXPECT_EQ(asked.load(), 0);

    // A program that passes the question on to our box gets back a proof
    // for our box's port, which is not its own.
    httplib::Server relay;
    relay.Get("/health", [&](const httplib::Request& req, httplib::Response& res) {
        httplib::Client to_box("127.0.0.1", *own_port);
        auto a = to_box.Get("/health", httplib::Headers{{std::string(kChallengeHeader),
                                                          req.get_header_value(std::string(kChallengeHeader))}});
        if (a) res.set_content(a->body, "application/json");
    });
    const int relay_port = relay.bind_to_any_port("127.0.0.1");
    std::thread r([&] { relay.listen_after_bind(); });
    EXPECT_FALSE(proves_ours("http://127.0.0.1:" + std::to_string(relay_port), (*route)->key,
                             std::chrono::milliseconds(5000)));
    relay.stop();
    r.join();
    companion.stop();
    other.stop();
    t.join();
}

TEST(Companion, StartsTheBoxWhenNothingAnswersAndStopsIt) {
    const int port = free_port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(probe_box(base, std::chrono::milliseconds(1000)), BoxProbe::Nothing);
    std::vector<std::string> log;
    OcrBoxCompanion companion(box_on(port, &log));
    auto started = companion.start_if_absent();
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(companion.started_by_us());
    EXPECT_EQ(probe_box(base, std::chrono::milliseconds(2000)), BoxProbe::Ours);
    // A second start finds it running and starts no other.
    EXPECT_TRUE(companion.start_if_absent());
    // The address was free: the box listens on it.
    auto route = companion.route_request(base + "/ocr");
    ASSERT_TRUE(route && *route);
    EXPECT_EQ((*route)->url, base + "/ocr");
    companion.stop();
    EXPECT_FALSE(companion.started_by_us());
    EXPECT_EQ(probe_box(base, std::chrono::milliseconds(1000)), BoxProbe::Nothing);
    bool box_lines = false;
    for (const auto& line : log) box_lines |= line.find("[ocr-box] listening") != std::string::npos;
    EXPECT_TRUE(box_lines);
}

TEST(Companion, CheckBeforeUploadRestartsABoxThatWentAway) {
    const int port = free_port();
    std::vector<std::string> log;
    OcrBoxCompanion companion(box_on(port, &log));
    ASSERT_TRUE(companion.start_if_absent());
    companion.stop();
    // stop() ends the companion for good: the program is shutting down.
    auto after = companion.route_request("http://127.0.0.1:" + std::to_string(port) + "/ocr");
    EXPECT_FALSE(after);

    OcrBoxCompanion fresh(box_on(port, &log));
    auto checked = fresh.route_request("http://127.0.0.1:" + std::to_string(port) + "/ocr");
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_TRUE(*checked);
    EXPECT_TRUE(fresh.started_by_us());
}

// A program that started the box is killed outright: nothing of it runs
// to stop the box, which ends by itself and frees its address.
TEST(CompanionLifetime, TheBoxEndsWhenItsProgramIsKilled) {
    const int port = free_port();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string helper = QM_OCR_BOX_COMPANION_PARENT, box_program = QM_OCR_BOX_PROGRAM, port_text = std::to_string(port);
    char* argv[] = {helper.data(), box_program.data(), port_text.data(), nullptr};
    pid_t program = 0;
    ASSERT_EQ(::posix_spawn(&program, helper.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string said;
    char buf[4096];
    while (said.find("ready\n") == std::string::npos && said.find("failed\n") == std::string::npos) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, static_cast<std::size_t>(n));
    }
    const auto at = said.find("companion started pid=");
    ASSERT_NE(at, std::string::npos) << said;
    const int box = std::atoi(said.c_str() + at + std::strlen("companion started pid="));
    ASSERT_NE(said.find("ready\n"), std::string::npos) << said;
    const std::string base = "http://127.0.0.1:" + port_text;
    EXPECT_EQ(probe_box(base, std::chrono::milliseconds(2000)), BoxProbe::Ours);

    ::kill(program, SIGKILL);
    int status = 0;
    ::waitpid(program, &status, 0);
    ::close(out[0]);
    EXPECT_TRUE(ends_within(box, std::chrono::seconds(60))) << "the box outlived its program";
    EXPECT_EQ(probe_box(base, std::chrono::milliseconds(1000)), BoxProbe::Nothing);
}

// The program starts the box from a thread that ends once it answers; the
// box keeps running after that thread has gone, until the shutdown.
TEST(CompanionLifetime, TheBoxOutlivesTheThreadThatStartedIt) {
    const int port = free_port();
    SharedLog log;
    CompanionOptions o = box_on(port, nullptr);
    o.log = log.sink();
    OcrBoxCompanion companion(std::move(o));
    std::expected<void, std::string> started;
    std::thread([&] { started = companion.start_if_absent(); }).join();
    ASSERT_TRUE(started) << started.error();
    // A page recognised after the thread has ended: the box still serves.
    auto route = companion.route_request("http://127.0.0.1:" + std::to_string(port) + "/ocr");
    ASSERT_TRUE(route && *route);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120, 0);
    httplib::MultipartFormDataItems items{{"file", blank_pdf(), "blank.pdf", "application/pdf"}};
    auto answer = client.Post("/ocr", httplib::Headers{{"Authorization", "Bearer " + (*route)->key}}, items);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_TRUE(companion.started_by_us());
    EXPECT_FALSE(log.has("[ocr-box] stopping"));
    companion.stop();
    EXPECT_TRUE(log.has("[ocr-box] stopping"));
    EXPECT_EQ(probe_box("http://127.0.0.1:" + std::to_string(port), std::chrono::milliseconds(1000)),
              BoxProbe::Nothing);
}

TEST(OrphanedBox, TheProgramHasEndedWhenTheBoxLostItsParent) {
    struct Case {
        const char* name;
        BoxProcess box;
        bool ended;
    };
    const std::vector<Case> cases = {
        {"told its program, which is still its parent", {10, 500, "quillmark", 500}, false},
        {"told its program, now taken in by the system", {10, 1, "init", 500}, true},
        {"told its program, now taken in by the session", {10, 900, "systemd", 500}, true},
        {"not told, taken in by the system", {10, 1, "init", std::nullopt}, true},
        {"not told, taken in by the session's service manager", {10, 900, "systemd", std::nullopt}, true},
        {"not told, started by hand from a shell", {10, 700, "bash", std::nullopt}, false},
        {"not told, started by a program still running", {10, 500, "quillmark", std::nullopt}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(owner_has_ended(c.box), c.ended) << c.name;
}

// The box on a port is found through the kernel's socket table, with its
// parent and the program it was told; other listeners are not boxes.
TEST(OrphanedBox, TheBoxListeningOnAPortIsFound) {
    const int port = free_port();
    EXPECT_FALSE(box_listening_on(port));
    core::ProcessSpec spec;
    spec.program = QM_OCR_BOX_PROGRAM;
    spec.args = {"--listen", "127.0.0.1:" + std::to_string(port), "--workers", "1", "--parent-pid",
                 std::to_string(::getpid())};
    std::promise<void> listening;
    std::once_flag once;
    core::ChildProcess::Options copt;
    copt.on_stderr_line = [&](std::string_view line) {
        if (line.find("[ocr-box] listening") != std::string_view::npos) std::call_once(once, [&] { listening.set_value(); });
    };
    auto child = core::ChildProcess::spawn(spec, copt);
    ASSERT_TRUE(child) << child.error().text();
    const int pid = child->pid();
    // Its stderr is served while it is waited for.
    std::promise<bool> ended;
    std::thread waiter([&] { ended.set_value(child->wait(core::CancelToken::never()).has_value()); });
    auto box_ended = ended.get_future();
    struct Reap {
        std::thread& t;
        int pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            t.join();
        }
    } reap{waiter, pid};
    ASSERT_EQ(listening.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto found = box_listening_on(port);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pid, pid);
    EXPECT_EQ(found->parent, ::getpid());
    EXPECT_EQ(found->owner, ::getpid());
    EXPECT_FALSE(owner_has_ended(*found));

    // A box whose program is alive is left alone by another companion,
    // which starts its own elsewhere: the box was not started with its key.
    std::vector<std::string> log;
    OcrBoxCompanion other(box_on(port, &log));
    EXPECT_TRUE(other.start_if_absent());
    EXPECT_TRUE(other.started_by_us());
    EXPECT_NE(other.own_base_url(), base);
    other.stop();
    EXPECT_EQ(probe_box(base, std::chrono::milliseconds(2000)), BoxProbe::Ours);
    EXPECT_EQ(box_listening_on(port)->pid, pid);
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(box_ended.get());

    httplib::Server not_a_box;
    const int other_port = not_a_box.bind_to_any_port("127.0.0.1");
    EXPECT_FALSE(box_listening_on(other_port));
}

}  // namespace
}  // namespace qm::ocr_box_companion
