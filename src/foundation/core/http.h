// Outbound HTTP. Every client starts from one of two builders, so proxy
// handling is the same everywhere; requests carry per-phase deadlines, a
// response size cap and a cancellation token; failed requests are classified
// for the log without quoting their URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/core/error.h"

namespace qm::core {

// ---------------------------------------------------------------- local hosts

// "localhost", 10/8, 127/8, 172.16/12, 192.168/16, 100.64/10, ::1, fc00::/7
// (brackets around the text are ignored). Names are never resolved.
bool is_local_network_host(std::string_view host);
// The host of the trimmed URL is local; false when it does not parse or has no host.
bool url_host_is_local_network(std::string_view url);

// ---------------------------------------------------------------- URLs

// What address checks look at in an absolute URL, parsed by the same WHATWG
// rules the client sends requests by: the scheme (lower case), the host
// (ASCII domain, dotted IPv4 or [IPv6]; empty when none), whether a user
// name or password, a query or a fragment is there (an empty "?" or "#"
// counts), the port the client connects to (the one written, else the
// scheme's default; none when neither), and the path with "." and ".."
// segments (also written "%2e") resolved and, in http(s), ws(s), ftp and file
// addresses, "\" read as "/": "/" at the least there, as written when it is
// opaque ("mailto:" and the like).
struct UrlShape {
    std::string scheme;
    std::string host;
    bool has_userinfo = false;
    bool has_query = false;
    bool has_fragment = false;
    std::optional<std::uint16_t> port;
    std::string path;
};
// Nothing when the trimmed text is no absolute URL.
std::optional<UrlShape> parse_url_shape(std::string_view url);

// The absolute URL that `reference` names when read against the absolute
// `base` (an absolute reference stands as it is), or none when either
// cannot be parsed.
std::optional<std::string> resolve_url_reference(std::string_view base, std::string_view reference);

// ---------------------------------------------------------------- name resolution

// The addresses the system resolver gives for a host and port, as numeric
// texts in the resolver's order; none when the name cannot be resolved.
// Blocking: call it from a pool thread.
std::optional<std::vector<std::string>> resolve_host_addresses(const std::string& host, std::uint16_t port);

// ---------------------------------------------------------------- the proxy

// The user's proxy address: absent or blank is valid and means no proxy.
std::expected<void, TextError> validate_network_proxy_url(std::optional<std::string_view> text);

// A proxy used for every request of a client, whatever the scheme.
struct NetworkProxy {
    std::string url;
};

// The proxy that `network_proxy_url` names, or nothing when it is absent,
// blank, invalid, or refused by the HTTP client.
std::optional<NetworkProxy> parse_network_proxy(std::optional<std::string_view> text);
// `network_proxy_url` as the settings hold it; nullopt when the settings
// could not be loaded.
bool network_proxy_is_usable(std::optional<std::string_view> network_proxy_url);

// ---------------------------------------------------------------- errors

// The client's own classification of a failure.
struct HttpErrorFlags {
    bool timeout = false;
    bool connect = false;
    bool status = false;
    bool body = false;
    bool decode = false;
    bool request = false;
    bool builder = false;
    friend bool operator==(const HttpErrorFlags&, const HttpErrorFlags&) = default;
};

// One error of a chain as the diagnostics see it: its display text, and what
// it is when it is an I/O error or an error of the HTTP client.
struct ErrorChainLink {
    std::string text;
    std::optional<IoError> io;
    std::optional<HttpErrorFlags> http;
};
// The error itself first, then its source, the source's source, ...
using ErrorChain = std::vector<ErrorChainLink>;

enum class HttpErrorKind { Builder, Request, Redirect, Status, Body, Decode, Cancelled };

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Request;
    bool timed_out = false;
    bool connect_failed = false;
    bool too_large = false;            // the body went past the client's cap
    std::string url;                   // without user name or password; empty when unknown
    std::optional<int> status;         // for Status errors
    std::vector<std::string> sources;  // the causes' texts, outermost first
    std::optional<IoError> io;         // the I/O error at the bottom of the chain
    int curl_code = 0;                 // the CURLcode behind it, 0 when none

    bool is_timeout() const { return timed_out; }
    bool is_connect() const { return connect_failed; }
    bool is_cancelled() const { return kind == HttpErrorKind::Cancelled; }
    HttpErrorFlags flags() const;
    // The top-level message: "error sending request for url (…)" and the like.
    std::string message() const;
    // The message followed by ": " and each cause.
    std::string text() const;
    ErrorChain chain() const;
};

HttpErrorFlags http_error_flags(const HttpError& error);

// "timeout", "dns", "tls", "proxy", "connect", "connection_reset", "status",
// "body", "decode", "request", "builder" or "other".
std::string_view http_error_kind(const ErrorChain& chain);
std::string_view http_error_kind(const HttpError& error);
std::string_view classify_network_error_text(const ErrorChain& chain, const HttpErrorFlags& flags);
// "kind=… io=… os=… chain=N" and " elapsed_ms=M" when an elapsed time is given.
std::string describe_http_error(const ErrorChain& chain,
                                std::optional<std::chrono::nanoseconds> elapsed = std::nullopt);
std::string describe_http_error(const HttpError& error,
                                std::optional<std::chrono::nanoseconds> elapsed = std::nullopt);

// ---------------------------------------------------------------- requests

// Names compare as given; the client stores response names in lower case.
using HttpHeaders = std::multimap<std::string, std::string, std::less<>>;

// A request body streamed from a source whose length is known beforehand:
// it is sent with that Content-Length and never held whole in memory.
// `read` fills up to `n` bytes and answers how many it wrote (0 only once
// the source is exhausted), or nothing when the source cannot be read.
struct HttpBodySource {
    std::uint64_t length = 0;
    std::function<std::optional<std::size_t>(char* buffer, std::size_t n)> read;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // over the client's defaults
    std::string body;
    // When set, the body is streamed from it instead of `body`; a redirect
    // of such a request is not followed (the body cannot be sent twice).
    std::shared_ptr<HttpBodySource> body_source;
    // Replaces the client's whole-request deadline for this request.
    std::optional<std::chrono::milliseconds> timeout;
    // Called for every piece of a 2xx response's body as it arrives, with
    // that response's headers (for progress reports); the body is still collected.
    std::function<void(std::string_view chunk, const HttpHeaders& headers)> on_body_chunk;
    // False: a 2xx body goes only to `on_body_chunk` and is not collected
    // (a large download written to disk as it arrives).
    bool keep_body = true;
    // Called when the head of a response (its status line and headers, not
    // an interim 1xx one) has fully arrived, before any of its body.
    std::function<void(int status, const HttpHeaders& headers)> on_response_head;

    static HttpRequest get(std::string url) { return make("GET", std::move(url)); }
    static HttpRequest make(std::string method, std::string url, std::string body = {}) {
        HttpRequest r;
        r.method = std::move(method);
        r.url = std::move(url);
        r.body = std::move(body);
        return r;
    }
    HttpRequest& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;  // lower-case names, values trimmed, arrival order per name
    std::string body;
    std::string url;      // the final URL, after redirects
    std::optional<std::string> header(std::string_view lower_case_name) const;
};

// "404 Not Found": the code and its reason phrase.
std::string status_with_reason(int status);

// A Status error for a 4xx or 5xx response.
std::expected<void, HttpError> error_for_status(const HttpResponse& response);

// Which redirects a client follows. A redirect that is not followed comes
// back as the 3xx response; going past `max` redirects is an error.
// Authorization, Proxy-Authorization and Cookie never go to another origin
// (scheme, host and port).
struct RedirectPolicy {
    enum class Mode { None, Limited, SameOrigin };
    Mode mode = Mode::Limited;
    int max = 10;
    static RedirectPolicy none() { return {Mode::None, 0}; }
    static RedirectPolicy limited(int max) { return {Mode::Limited, max}; }
    static RedirectPolicy same_origin(int max = 10) { return {Mode::SameOrigin, max}; }
};

enum class ProxyMode {
    System,    // the proxy environment variables, by libcurl's rules
    Off,       // neither a configured nor a system proxy
    Explicit,  // `proxy_url` for every request; NO_PROXY does not apply
};

inline constexpr std::uint64_t kDefaultMaxResponseBytes = 64ull * 1024 * 1024;

struct HttpClientOptions {
    ProxyMode proxy_mode = ProxyMode::System;
    std::string proxy_url;
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> timeout;       // whole request, redirects included
    std::optional<std::chrono::milliseconds> read_timeout;  // longest pause without bytes
    std::string user_agent;                                 // empty: no User-Agent
    std::vector<std::pair<std::string, std::string>> default_headers;
    RedirectPolicy redirect;
    std::uint64_t max_response_bytes = kDefaultMaxResponseBytes;
    // A PEM file of trusted roots in place of the system store; empty: the system store.
    std::string ca_file;
    // Fixed name resolutions, "host:port:address" (tests point a named host at 127.0.0.1).
    std::vector<std::string> resolve;
    // Every connection over IPv4: names resolve to IPv4 addresses only, and
    // an IPv6 address is never connected to.
    bool ipv4_only = false;
};

// An open connection kept between the requests of one caller's series (a
// run of many calls to one service), which opts in to it by passing it to
// `HttpClient::send`; every other request has a connection of its own. A
// request reuses the kept connection only when it goes to the same scheme,
// host, port, proxy and TLS settings, and the connection is still open.
// When a kept connection turns out to be closed, the request goes once more
// on a fresh one only if none of its bytes were written or it is safe to
// send twice (GET, HEAD, OPTIONS without a streamed body); a request the
// server may have received is never sent again. One request at a time: a
// request sent while another is running on it gets a connection of its own.
class HttpKeptConnection {
 public:
    HttpKeptConnection();
    ~HttpKeptConnection();
    HttpKeptConnection(const HttpKeptConnection&) = delete;
    HttpKeptConnection& operator=(const HttpKeptConnection&) = delete;

    // How many requests found the kept connection open and went on it.
    std::uint64_t reused() const;

    struct State;

 private:
    friend class HttpClient;
    std::unique_ptr<State> state_;
};

// Copies share one immutable configuration; safe to use from any thread.
class HttpClient {
 public:
    // Blocks until the response is complete, the request fails, a deadline
    // passes or `cancel` is cancelled (which stops the transfer at once).
    std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                                const CancelToken& cancel) const;
    // The same on `kept`'s connection, which stays open for the next request.
    std::expected<HttpResponse, HttpError> send(const HttpRequest& request, const CancelToken& cancel,
                                                HttpKeptConnection& kept) const;
    const HttpClientOptions& options() const { return *options_; }

 private:
    friend class HttpClientBuilder;
    explicit HttpClient(std::shared_ptr<const HttpClientOptions> o) : options_(std::move(o)) {}
    std::expected<HttpResponse, HttpError> send_on(const HttpRequest& request, const CancelToken& cancel,
                                                   HttpKeptConnection::State* kept) const;
    std::shared_ptr<const HttpClientOptions> options_;
};

class HttpClientBuilder {
 public:
    HttpClientBuilder& connect_timeout(std::chrono::milliseconds d);
    HttpClientBuilder& timeout(std::chrono::milliseconds d);
    HttpClientBuilder& read_timeout(std::chrono::milliseconds d);
    HttpClientBuilder& user_agent(std::string ua);
    HttpClientBuilder& default_header(std::string name, std::string value);
    HttpClientBuilder& redirect(RedirectPolicy policy);
    HttpClientBuilder& max_response_bytes(std::uint64_t cap);
    HttpClientBuilder& ca_file(std::string pem_path);
    // Connects to `address` whenever a request names `host` on `port`.
    HttpClientBuilder& resolve(std::string host, std::uint16_t port, std::string address);
    HttpClientBuilder& ipv4_only();
    HttpClientBuilder& proxy(NetworkProxy proxy);
    HttpClientBuilder& no_proxy();
    const HttpClientOptions& options() const { return options_; }
    // Fails (a Builder error) on a header that cannot be sent.
    std::expected<HttpClient, HttpError> build() const;

 private:
    HttpClientOptions options_;
};

// The client defaults; no proxy at all when the URL's host is on the local network.
HttpClientBuilder http_client_builder_for_url(std::string_view url);

// Does the HTTP library's one-time start-up now (it reads the system's TLS
// configuration), so that a first request made later does not wait for it.
// Any thread may call it, any number of times.
void prepare_http_client_library();

// A 5 s connect deadline and, when `network_proxy_url` is usable, that proxy
// for every request. `network_proxy_url` is the setting as loaded (nullopt
// when the settings could not be loaded); a bad value never stops a request.
HttpClientBuilder http_client_builder_with_proxy(std::optional<std::string_view> network_proxy_url);

}  // namespace qm::core
