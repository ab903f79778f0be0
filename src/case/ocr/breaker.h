// The provider breaker: a keyed provider whose key was refused or whose
// quota ran out is held back for a while, then let through with one probe
// call; and which failures open it.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qm::ocr {

enum class OcrProvider : std::uint8_t { Mineru = 0, PaddleVl = 1, Ppocrv6 = 2, TextIn = 3, LocalBox = 4 };
std::string_view ocr_provider_name(OcrProvider p);
std::string_view ocr_provider_credential_key(OcrProvider p);

enum class OcrBreakerKind { Auth = 0, Quota = 1 };

struct OcrBreakerKey {
    std::string credential_handle;
    std::uint64_t credential_revision = 0;
    std::optional<std::string> credential_stamp;
    OcrProvider provider = OcrProvider::Mineru;
    auto operator<=>(const OcrBreakerKey&) const = default;
};

class OcrProviderBreaker;

// The one call let through an expired breaker. Dropped unresolved, it
// closes the breaker ("probe_inconclusive").
class OcrBreakerProbe {
public:
    OcrBreakerProbe(OcrProviderBreaker* breaker, OcrBreakerKey key) : breaker_(breaker), key_(std::move(key)) {}
    OcrBreakerProbe(OcrBreakerProbe&& o) noexcept : breaker_(std::exchange(o.breaker_, nullptr)), key_(o.key_) {}
    OcrBreakerProbe& operator=(OcrBreakerProbe&&) = delete;
    ~OcrBreakerProbe();
    void resolve() { breaker_ = nullptr; }
    const OcrBreakerKey& key() const { return key_; }

private:
    OcrProviderBreaker* breaker_;
    OcrBreakerKey key_;
};

struct OcrBreakerClosed {};
struct OcrBreakerOpen {
    std::string reason;
    OcrBreakerKind kind;
};
using OcrBreakerCheck = std::variant<OcrBreakerClosed, OcrBreakerOpen, OcrBreakerProbe>;

class OcrProviderBreaker {
public:
    OcrBreakerCheck check(const OcrBreakerKey& key, std::chrono::steady_clock::time_point now);
    // The entry of `key` while it still holds calls back (opened less than
    // 900 s ago, or its one probe call under way); it takes no probe.
    std::optional<OcrBreakerOpen> lookup(const OcrBreakerKey& key, std::chrono::steady_clock::time_point now);
    void open(const OcrBreakerKey& key, OcrBreakerKind kind, std::string_view reason,
              std::chrono::steady_clock::time_point now);
    void close(const OcrBreakerKey& key);
    void drop_probe(const OcrBreakerKey& key);

private:
    struct Entry {
        std::string reason;
        std::chrono::steady_clock::time_point opened_at;
        OcrBreakerKind kind;
        bool probing = false;
    };
    std::mutex mu_;
    std::map<OcrBreakerKey, Entry> entries_;
};

OcrProviderBreaker& ocr_provider_breaker();

// PaddleOCR quota texts, refused keys and MinerU balances, by engine.
std::string classify_ocr_provider_error(std::string_view engine, std::string_view message);
// The kind of breaker a keyed engine's failure opens, if any.
std::optional<OcrBreakerKind> ocr_failure_breaker_kind(std::string_view engine, std::string_view message);

}  // namespace qm::ocr
