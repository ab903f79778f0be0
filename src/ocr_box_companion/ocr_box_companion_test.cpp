#include "ocr_box_companion/ocr_box_companion.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

namespace qm::ocr_box_companion {
namespace {

bool port_is_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}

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
            if (const int p = port(pick); port_is_free(p)) return p;
    }
    ADD_FAILURE() << "no free port below " << low;
    return 0;
}

CompanionOptions box_on(int port, std::vector<std::string>* log) {
    CompanionOptions o;
    o.program = QM_OCR_BOX_PROGRAM;
    o.base_url = "http://127.0.0.1:" + std::to_string(port);
    o.args = {"--listen", "127.0.0.1:" + std::to_string(port), "--workers", "1"};
    o.log = [log](std::string_view line) { log->emplace_back(line); };
    return o;
}

TEST(CompanionEndpoint, OnlyTheBoxesOwnLoopbackAddress) {
    for (const char* yes : {"http://127.0.0.1:8893", " http://127.0.0.1:8893/ "})
        EXPECT_TRUE(is_companion_endpoint(yes)) << yes;
    for (const char* no : {"http://127.0.0.1:8894", "http://localhost:8893", "https://127.0.0.1:8893",
                           "http://192.168.1.20:8893", "http://127.0.0.1:8893/ocr", ""})
        EXPECT_FALSE(is_companion_endpoint(no)) << no;
    EXPECT_FALSE(is_companion_endpoint(std::nullopt));
}

// Something else on the address: nothing is started and no file may go there.
TEST(Companion, ForeignServiceIsNeverTakenForOurs) {
    httplib::Server other;
    other.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"service":"someone-else","status":"ok"})", "application/json");
    });
    const int port = other.bind_to_any_port("127.0.0.1");
    std::thread t([&] { other.listen_after_bind(); });
    std::vector<std::string> log;
    OcrBoxCompanion companion(box_on(port, &log));
    EXPECT_EQ(probe_box("http://127.0.0.1:" + std::to_string(port), std::chrono::milliseconds(2000)),
              BoxProbe::Foreign);
    auto started = companion.start_if_absent();
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find("不是本机识别盒"), std::string::npos);
    EXPECT_FALSE(companion.started_by_us());
    auto upload = companion.check_before_upload("http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_FALSE(upload);
    EXPECT_NE(upload.error().find("文件没有发送"), std::string::npos);
    // Another address is not this check's business.
    EXPECT_TRUE(companion.check_before_upload("http://192.168.1.20:8893"));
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
    EXPECT_TRUE(companion.check_before_upload(base));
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
    auto after = companion.check_before_upload("http://127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(after);

    OcrBoxCompanion fresh(box_on(port, &log));
    auto checked = fresh.check_before_upload("http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_TRUE(fresh.started_by_us());
}

}  // namespace
}  // namespace qm::ocr_box_companion
