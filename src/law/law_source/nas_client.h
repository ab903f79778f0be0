// The client of a NAS law service below the single operations: the limits
// it is built with, the bearer token, the scrubbing of address and token
// out of every text that leaves it, one request with a bounded answer, the
// mapping of every failure onto the engine's error, the corpus pin, and
// the health and info handshake that completes a client.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/http.h"
#include "foundation/core/json.h"
#include "law/law_db/connection.h"
#include "law/law_db/errors.h"
#include "law/law_db/replies.h"
#include "law/law_source/address.h"

namespace qm::law_source {

using law_db::LawDbError;

struct NasClientOptions {
    std::size_t max_response_bytes = 4 * 1024 * 1024;
    std::chrono::milliseconds request_timeout{12'000};
    std::chrono::milliseconds semantic_timeout{25'000};
    std::chrono::milliseconds connect_timeout{3'000};
};
// The limits of every client that opening the law source builds.
inline constexpr NasClientOptions kLawSourceClientOptions{};

// Gives the bearer token of every authorised request; shared by a client
// and its copies.
class NasTokenSource {
public:
    virtual ~NasTokenSource() = default;
    virtual std::optional<std::string> bearer_token() const = 0;
};
// Always the same token (read once from the vault per opening).
std::shared_ptr<const NasTokenSource> fixed_nas_token(std::string token);

// One client of one service. Copies share the HTTP client and the token source.
struct NasLawClient {
    NasAddress address;
    NasClientOptions options;
    core::HttpClient http;
    std::shared_ptr<const NasTokenSource> token_source;
    law_db::LawDbInfo info;
    std::optional<std::string> pinned_corpus_version;
};

// A client without handshake data: no redirects, the connect limit, our
// User-Agent, no proxy for http, the system trust store.
std::expected<NasLawClient, LawDbError> build_nas_law_client(const NasAddress& address, const NasClientOptions& options,
                                                             std::shared_ptr<const NasTokenSource> token_source);

// The token source's token; empty or blank counts as none; used unchanged.
std::optional<std::string> nas_bearer_token(const NasLawClient& client);
// base_url, host, host without brackets, host:port, the token; longest first.
std::vector<std::string> nas_redaction_terms(const NasLawClient& client, const std::optional<std::string>& token);
// Every term replaced by "<已隐去>" (ASCII case ignored); the first 300 characters.
std::string redact_nas_text(const std::vector<std::string>& terms, std::string_view text);

struct NasReply {
    int status = 0;
    std::string body;
};
// Sends and reads the whole answer within the client's size limit.
std::expected<NasReply, LawDbError> read_nas_response_body(const core::HttpRequest& request, const NasLawClient& client,
                                                           const std::vector<std::string>& terms);

LawDbError law_client_error_from_http(int status, std::string_view body, bool semantic,
                                      const std::vector<std::string>& terms);
// A request that got no answer: coded unreachable, timed_out when it ran
// out of time.
LawDbError law_client_error_from_transport(const core::HttpError& error, const std::vector<std::string>& terms);
// Coded unreachable "NAS 法条服务连不上：{detail}".
LawDbError nas_unreachable_error(std::string_view detail);
LawDbError law_client_error_from_wire(const law_db::WireError& error, const std::vector<std::string>& terms);
std::expected<void, LawDbError> ensure_nas_corpus_unchanged(const NasLawClient& client,
                                                            const std::optional<std::string>& reported);

// Builds the client and runs the handshake: GET /health without a token
// (protocol 1, ready), then the authorised `info`, whose corpus version
// the client pins.
std::expected<NasLawClient, LawDbError> connect_nas_law_client(const NasAddress& address,
                                                               const NasClientOptions& options,
                                                               std::shared_ptr<const NasTokenSource> token_source);

// One authorised POST of `body` to base_url + `path`, its envelope read for
// `T` and its corpus checked. Instantiated for the operations' result types.
template <class T>
std::expected<T, LawDbError> nas_request(const NasLawClient& client, std::string_view path, const core::Json& body,
                                         bool semantic = false);

// A batch operation: one result per item sent, each its value or its error.
template <class P>
using NasBatchItems = std::vector<std::expected<P, LawDbError>>;
template <class P>
std::expected<NasBatchItems<P>, LawDbError> nas_batch_request(const NasLawClient& client, std::string_view operation,
                                                              core::Json items);

}  // namespace qm::law_source
