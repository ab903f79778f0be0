// One device-sync round of 300 Markdown files (12 MB) between two
// computers on loopback, against the same work done bare: the SHA-256 of the
// files, one libsodium seal and open of those bytes, one loopback POST of
// them, and each file written with fsync and rename. One run each; the goal
// is a ratio of at most 2. A second baseline does the same and also flushes
// the folder after each rename, as a received file must be durable under its
// name before the round moves its cursor past it.
//
//   qm_device_sync_round_ratio
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "channels/collaboration/device_sync.h"
#include "channels/collaboration/device_sync_test_support.h"
#include "channels/lan/http_framing.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"

namespace cl = qm::collaboration;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 300;
// 12 MB in all: sealed and written as Base64 the exchange must still fit the
// 16 MiB bound on one device-sync message.
constexpr std::size_t kFileBytes = 12'000'000 / kFiles;

std::string body_of(int i) {
    std::string b = "# 文稿 " + std::to_string(i) + "\n";
    b.resize(kFileBytes, static_cast<char>('a' + i % 26));
    return b;
}

double bare_run(const std::filesystem::path& folder, bool flush_folder_per_file) {
    std::vector<std::string> bodies;
    for (int i = 0; i < kFiles; ++i) bodies.push_back(body_of(i));
    // The loopback peer: reads one request and answers it.
    const int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread peer([listen_fd] {
        const int c = ::accept(listen_fd, nullptr, nullptr);
        cl::lan::RequestLimits limits;
        limits.max_body_bytes = 64u << 20;
        auto r = cl::lan::read_one_request(c, limits);
        (void)cl::lan::write_response(c, 200, "{}", Clock::now() + std::chrono::seconds(30));
        ::close(c);
    });
    const auto start = Clock::now();
    std::string all;
    for (const auto& b : bodies) {
        (void)qm::core::sha256_hex(b);
        all += b;
    }
    unsigned char key[32], nonce[24];
    randombytes_buf(key, sizeof key);
    randombytes_buf(nonce, sizeof nonce);
    std::string sealed(all.size() + 16, '\0');
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data()), &n,
                                               reinterpret_cast<const unsigned char*>(all.data()), all.size(), nullptr,
                                               0, nullptr, nonce, key);
    std::string opened(all.size(), '\0');
    crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(opened.data()), &n, nullptr,
                                               reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
                                               nullptr, 0, nonce, key);
    (void)cl::lan::post_json("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", sealed,
                             std::chrono::seconds(5), std::chrono::seconds(60));
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kFiles; ++i) {
        const auto target = folder / ("f" + std::to_string(i) + ".md");
        const auto tmp = folder / (".t" + std::to_string(i));
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        (void)!::write(fd, bodies[i].data(), bodies[i].size());
        ::fsync(fd);
        ::close(fd);
        ::rename(tmp.c_str(), target.c_str());
        if (flush_folder_per_file) {
            const int each = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::fsync(each);
            ::close(each);
        }
    }
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    peer.join();
    ::close(listen_fd);
    return seconds;
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 2;
    auto net = std::make_shared<cl::testing::FakeMdnsNetwork>();
    double round = 0;
    {
        cl::testing::Computer a{net};
        cl::testing::Computer b{net};
        if (!cl::device_sync_create(*a.runtime)) return 2;
        auto window = cl::device_sync_open_pairing(*a.runtime);
        if (!window) return 2;
        const std::string code = (*qm::core::parse_json(*window))["oneTimeCode"].get<std::string>();
        if (!cl::device_sync_join(*b.runtime, a.id, code)) return 2;
        for (int i = 0; i < kFiles; ++i) a.write_note("notes/f" + std::to_string(i) + ".md", body_of(i));
        const auto start = Clock::now();
        auto synced = cl::device_sync_sync_now(*b.runtime);
        round = std::chrono::duration<double>(Clock::now() - start).count();
        if (!synced) {
            std::fprintf(stderr, "round failed: %s\n", synced.error().c_str());
            return 2;
        }
    }
    qm::testing::TempDir dir;
    const double bare = bare_run(dir.path() / "bare", false);
    const double fair = bare_run(dir.path() / "fair", true);
    // The round includes the 1.8 s LAN browse, which the fake answers at once.
    std::printf("device-sync round of %d files: %.3f s; bare: %.3f s; ratio %.2f (goal <= 2)\n", kFiles, round, bare,
                round / bare);
    std::printf("same with the folder flushed after each file: %.3f s; ratio %.2f (goal <= 2)\n", fair, round / fair);
    return 0;
}
