// The semantic law search service: one process per service folder (it holds
// an exclusive flock on serve.lock there while it serves), answering on
// 127.0.0.1 only:
//   GET  /health              the method, readiness and index facts (503 while the law index is built)
//   GET  /search?q=&k=        law articles by meaning, best first (k 1 to 50)
//   GET  /kb/search?q=&k=     knowledge-base passages with byte offsets and file digests
//   POST /kb/refresh          re-read the knowledge base; only with the header X-Law-Semantic: notify
// Requests whose Host is not this loopback address are refused, and no
// answer carries CORS headers, so web pages in a browser can neither read
// the answers nor trigger a refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm::law_semantic_service {

// Exit codes of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;     // the law file, the method files, the port or the index failed
inline constexpr int kExitUsage = 2;       // unknown command or missing argument
inline constexpr int kExitFolderBusy = 3;  // another service process holds serve.lock of the folder

inline constexpr std::string_view kNotifyHeader = "X-Law-Semantic";
inline constexpr std::string_view kNotifyValue = "notify";
inline constexpr std::size_t kMaxQueryBytes = 4096;

struct ServeOptions {
    std::filesystem::path law_db;
    std::filesystem::path home;
    std::uint16_t port = 0;  // 0: any free port (tests)
    std::optional<std::filesystem::path> kb_root;
    // Runs on the indexing thread before any index work (tests hold it to
    // see the service while it indexes).
    std::function<void()> before_indexing;
};

struct ServeFailure {
    int exit_code = kExitFailure;
    std::string message;
};

class SemanticService {
public:
    // Takes the folder's lock, reads the method files, checks the law file
    // and binds the port; indexing starts with run().
    static std::expected<std::unique_ptr<SemanticService>, ServeFailure> open(ServeOptions options);
    ~SemanticService();
    SemanticService(const SemanticService&) = delete;
    SemanticService& operator=(const SemanticService&) = delete;

    std::uint16_t port() const;
    // Serves until stop() or an indexing failure; the process's exit code.
    int run();
    void stop();
    // True once the law index (and the knowledge-base index, when a root
    // was given) serve; false when `limit` passes first.
    bool wait_ready(std::chrono::milliseconds limit);

private:
    struct Impl;
    explicit SemanticService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// `law-semantic build`: builds the law index of the folder without serving.
std::expected<std::string, std::string> build_index_command(const std::filesystem::path& law_db, const std::filesystem::path& home,
                                                            const std::optional<std::filesystem::path>& kb_root);

}  // namespace qm::law_semantic_service
