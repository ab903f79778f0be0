// The client side of the local semantic law search service: the service
// address reduced to a port on 127.0.0.1, the one shared HTTP client, the
// requests the program makes, how their outcomes become a LawSemanticError,
// the decoders of the answers and the log line of a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/http.h"

namespace qm::law_semantic {

// The largest answer body read from the service.
inline constexpr std::size_t kSemanticMaxBodyBytes = 262'144;
inline constexpr std::chrono::milliseconds kSemanticHealthTimeout{300};
inline constexpr std::chrono::milliseconds kSemanticRefreshTimeout{500};
inline constexpr std::chrono::milliseconds kSemanticSearchTimeout{3'000};

inline constexpr std::string_view kSemanticEndpointRefusal = "只接受本机地址：写 127.0.0.1:端口，或只写端口";

// ---------------------------------------------------------------- the address

// 8011, "127.0.0.1:8011", "http://127.0.0.1:8011/" and the like give the
// port; any other host, scheme or form is refused with kSemanticEndpointRefusal.
std::expected<std::uint16_t, std::string> parse_local_semantic_endpoint(std::string_view address);
// "http://127.0.0.1:" followed by the port; the host is always the loopback one.
std::string local_semantic_base_url(std::uint16_t port);

// ---------------------------------------------------------------- errors

enum class LawSemanticErrorKind { timeout, unreachable, bad_status, index_not_ready, too_large, unreadable, refused };

// The failure of one exchange with the service.
struct LawSemanticError {
    LawSemanticErrorKind kind = LawSemanticErrorKind::unreachable;
    int status = 0;          // for bad_status
    std::string refusal;     // for refused

    static LawSemanticError of(LawSemanticErrorKind k) { return LawSemanticError{k, 0, {}}; }
    static LawSemanticError bad_status_of(int code) { return LawSemanticError{LawSemanticErrorKind::bad_status, code, {}}; }
    static LawSemanticError refused_with(std::string text) {
        return LawSemanticError{LawSemanticErrorKind::refused, 0, std::move(text)};
    }
    // The fixed Chinese message of the kind (a refusal's own text).
    std::string text() const;
    bool operator==(const LawSemanticError&) const = default;
};

// A time-out anywhere gives timeout; a failure while receiving or decoding
// the body unreadable; an over-long body too_large; anything else unreachable.
LawSemanticError law_semantic_error_from_transport(const core::HttpError& error);

// "[law-semantic] {operation}失败：{message}" to the diagnostic log.
void log_law_semantic_failure(std::string_view operation, const LawSemanticError& error);

// ---------------------------------------------------------------- the client

// The process-wide client: no redirects, no proxy of any kind, a fresh
// connection per request. Built once on first use; when building failed,
// none for the rest of the process.
const core::HttpClient* local_semantic_http_client();

// One GET within `timeout` (body included): 503 is index_not_ready, any
// other status outside 2xx bad_status, a body over kSemanticMaxBodyBytes too_large.
std::expected<std::string, LawSemanticError> get_semantic_body(const std::string& url,
                                                               std::chrono::milliseconds timeout);

// base + "/kb/refresh" by POST with `X-Law-Semantic: notify` and no body,
// within 500 ms; only the status counts.
std::expected<void, LawSemanticError> post_kb_refresh(std::uint16_t port);

// `url` followed by "?q=…&k=…" in the form encoding of URL queries.
std::string semantic_search_url(const std::string& url, std::string_view query, unsigned k);

// ---------------------------------------------------------------- answers

struct SemanticKbHealth {
    std::string root_hash;
    bool ready = false;
    bool indexing = false;
    std::uint64_t files = 0;
    std::uint64_t segments = 0;
    bool operator==(const SemanticKbHealth&) const = default;
};

struct SemanticHealth {
    std::string model;
    bool ready = false;
    std::optional<std::uint64_t> dim;
    std::optional<std::uint64_t> articles;
    std::optional<std::uint64_t> segments;
    std::optional<std::string> index_corpus_version;
    std::optional<std::string> law_db_corpus_version;
    std::optional<bool> corpus_match;
    std::optional<std::string> version;
    std::optional<SemanticKbHealth> kb;
    bool operator==(const SemanticHealth&) const = default;
};

struct LawSemanticHit {
    std::string law_name;
    std::string article_number;
    std::string article_suffix;  // empty when the service gives none
    std::optional<std::string> effective_date;
    double score = 0;
    bool operator==(const LawSemanticHit&) const = default;
};

struct LawSemanticAnswer {
    std::vector<LawSemanticHit> hits;  // the service's order
    std::optional<std::string> model;
};

struct KbSemanticHit {
    double score = 0;
    std::string path;       // "/" as separator
    std::string file_hash;  // 64 lower-case hex digits
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const KbSemanticHit&) const = default;
};

std::expected<SemanticHealth, LawSemanticError> parse_semantic_health(std::string_view body);
// At most `limit` hits, in the service's order; bad elements are skipped.
std::expected<LawSemanticAnswer, LawSemanticError> parse_law_search_items(std::string_view body, std::size_t limit);
// The `limit` best hits, highest score first (stable); bad elements are skipped.
std::expected<std::vector<KbSemanticHit>, LawSemanticError> parse_kb_search_items(std::string_view body,
                                                                                  std::size_t limit);

}  // namespace qm::law_semantic
