// Our NAS law service: the law service protocol over a law database file,
// answered by the same engine the program uses locally. The file is opened
// per request, so a replaced file is served (with its new corpus version)
// from the next request on. Bearer tokens "qmk_…" are checked against the
// SHA-256 digests in the token file; the tokens themselves are never kept.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::law_service {

struct LawServiceOptions {
    std::string db_path;
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    std::vector<std::string> token_digests;  // sha256 hex of the accepted tokens
    std::optional<std::string> cert_file;    // with key_file: https
    std::optional<std::string> key_file;
    // The port of our semantic service on this machine (127.0.0.1): semantic
    // searches ask it for proposals and resolve each one against the law
    // file by its identity. Without it semantic search is not offered.
    std::optional<std::uint16_t> semantic_port;
};

// Reads one digest per line; blank lines and lines beginning with # are skipped.
std::expected<std::vector<std::string>, std::string> read_token_digests(const std::string& path);
// A fresh "qmk_" token (64 lower-case hex digits from the secure random source).
std::string new_service_token();

class LawService {
public:
    // Refuses http on an address that is not on this machine or the local
    // network, and a TLS pair that cannot be loaded.
    static std::expected<std::unique_ptr<LawService>, std::string> bind(LawServiceOptions options);
    ~LawService();
    std::uint16_t port() const;
    void run();   // blocks until stop()
    void stop();

private:
    struct Impl;
    explicit LawService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::law_service
