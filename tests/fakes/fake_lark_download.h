// The release download of the Feishu command-line tool, on HTTPS at
// 127.0.0.1 under the name "localhost" (a certificate authority of its
// own): each path answers as scripted — an archive, a status, a redirect or
// a declared length without the body.
#pragma once

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/test_ca.h"
#include "support/loopback_http_server.h"

namespace qm::testing {

// A ustar archive built by hand, so that each test can break one rule.
struct TarEntry {
    std::string name;
    std::string data;
    char type = '0';
    std::string size_field;  // replaces the written size when set
};

// Builds the archive in memory: each entry becomes a 512-byte header, its data and zero padding,
// then come `end_blocks` zero blocks and `trailer` exactly as given. The format ends an archive
// with two zero blocks, so passing 0 or 1 makes one that stops early, and `trailer` puts bytes
// after the end.
inline std::string tar_bytes(const std::vector<TarEntry>& entries, std::size_t end_blocks = 2,
                             std::string trailer = {}) {
    std::string out;
    for (const auto& e : entries) {
        char h[512];
        std::memset(h, 0, sizeof h);
        // A name longer than 100 bytes is cut to the field. The earlier memset supplies the
        // terminating NUL for shorter names, and one of exactly 100 bytes has none.
        std::memcpy(h, e.name.data(), std::min<std::size_t>(e.name.size(), 100));
        std::memcpy(h + 100, "0000755", 7);
        std::memcpy(h + 108, "0000000", 7);
        std::memcpy(h + 116, "0000000", 7);
        char size[13];
        // Eleven octal digits and a NUL fill the 12-byte size field: 1000 bytes of data are
        // written as "00000001750".
        std::snprintf(size, sizeof size, "%011llo", static_cast<unsigned long long>(e.data.size()));
        // An override changes only what the header claims. The data and padding below still follow
        // the real size, so a test can make the two disagree.
        const std::string size_text = e.size_field.empty() ? std::string(size) : e.size_field;
        std::memcpy(h + 124, size_text.data(), std::min<std::size_t>(size_text.size(), 12));
        std::memcpy(h + 136, "00000000000", 11);
        h[156] = e.type;
        std::memcpy(h + 257, "ustar", 6);
        std::memcpy(h + 263, "00", 2);
        // The checksum is taken with its own field filled with spaces, so this must come after the
        // other fields are written and before the sum.
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        // Bytes are summed as unsigned, so a UTF-8 byte in a name adds 128 to 255 instead of a
        // negative number.
        for (unsigned char c : std::string_view(h, 512)) sum += c;
        // Writes six digits and a NUL, and leaves the last of the eight spaces in place. The
        // largest possible sum, 512 * 255 = 130560, still fits in six octal digits.
        std::snprintf(h + 148, 8, "%06o", sum);
        out.append(h, 512);
        out += e.data;
        // Pads to the next 512-byte boundary: 1000 bytes get 24 zeros. The outer modulo keeps
        // empty data, or data of exactly 512 bytes, from gaining a whole extra block.
        out.append((512 - e.data.size() % 512) % 512, '\0');
    }
    out.append(512 * end_blocks, '\0');
    return out + trailer;
}

// The bytes in a gzip wrapper; empty when zlib fails.
inline std::string gzip_bytes(const std::string& bytes) {
    z_stream z{};
    // 31 is the largest window, 15, plus the 16 that makes zlib write a gzip header and trailer
    // instead of its own.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // The buffer is sized from zlib's upper bound so that a single deflate call with Z_FINISH can
    // complete the stream.
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    // Only Z_STREAM_END says that the stream and its trailer are complete, so a partial result is
    // dropped instead of returned.
    return rc == Z_STREAM_END ? out : std::string();
}

// Serves scripted release downloads over TLS. A test stores a Route per path with route(), points
// the client at base() with ca_file() as its trust root, and reads hits() afterwards. Server
// threads and the test share the two maps under `mu_`. Check ready() first, since the certificate
// files come from `ca_`.
class FakeLarkDownload {
public:
    // The handlers read the members below; the server stops before they go.
    ~FakeLarkDownload() { server_.stop(); }
    // `declared` takes precedence over `body`; `status` and `location` apply in both cases.
    struct Route {
        int status = 200;
        std::string body;
        std::string location;                  // a redirect's target
        std::optional<std::uint64_t> declared;  // a length sent without its body
    };

    // The pre-routing handler answers each request itself and returns Handled, so no per-path
    // handlers are registered and routes can be added or replaced while the server runs.
    FakeLarkDownload() : ca_({"localhost"}), server_(ca_.cert_file().c_str(), ca_.key_file().c_str()) {
        server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            Route route;
            {
                std::lock_guard lk(mu_);
                // Counted before the lookup, so requests to a path without a route, answered 404,
                // show up in hits() too.
                ++hits_[req.path];
                auto it = routes_.find(req.path);
                if (it == routes_.end()) {
                    res.status = 404;
                    return httplib::Server::HandlerResponse::Handled;
                }
                // The route is copied so that the response is built without the lock, and a
                // route() call in the meantime cannot change it halfway.
                route = it->second;
            }
            res.status = route.status;
            if (!route.location.empty()) res.set_header("Location", route.location);
            if (route.declared) {
                const std::uint64_t length = *route.declared;
                res.set_content_provider(static_cast<std::size_t>(length), "application/octet-stream",
                                         [length](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             static const std::string zeros(65536, '\0');
                                             // Zeros are produced piece by piece, so a huge
                                             // declared length needs no memory of that size. With
                                             // length 100000 the first call writes 65536 bytes and
                                             // the next, at offset 65536, the remaining 34464.
                                             const std::size_t n = static_cast<std::size_t>(
                                                 std::min<std::uint64_t>(zeros.size(), length - offset));
                                             return sink.write(zeros.data(), n);
                                         });
            } else {
                res.set_content(route.body, "application/octet-stream");
            }
            return httplib::Server::HandlerResponse::Handled;
        });
        server_.start();
    }

    bool ready() const { return ca_.ok(); }
    std::string ca_file() const { return ca_.ca_file(); }
    std::uint16_t port() const { return static_cast<std::uint16_t>(server_.port()); }
    std::string base() const { return "https://localhost:" + std::to_string(port()); }

    void route(const std::string& path, Route r) {
        std::lock_guard lk(mu_);
        routes_[path] = std::move(r);
    }
    int hits(const std::string& path) const {
        std::lock_guard lk(mu_);
        auto it = hits_.find(path);
        // A lookup with find leaves the map unchanged, so asking about a path never requested
        // gives 0 and adds no entry.
        return it == hits_.end() ? 0 : it->second;
    }

private:
    // Must stay declared before `server_`, whose constructor reads the certificate and key paths
    // from it.
    TestCertificateAuthority ca_;
    LoopbackHttpServer<httplib::SSLServer> server_;
    mutable std::mutex mu_;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> hits_;
};

}  // namespace qm::testing
