/*
 * Looks up court hosts and sends single HTTPS requests through libcurl, with address tests a
 * caller can apply between the two steps. resolve answers from the override map or from a lookup
 * with a deadline; send then connects to the address named in the request and takes that address
 * as given. While curl_easy_perform runs, on_header collects the head in a Transfer and on_write
 * passes it to the sink once, ahead of the first chunk. A response without a body never reaches
 * on_write, so send delivers that head itself.
 */
#include "enforcement/court_sms/transport.h"

#include <curl/curl.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tools/cloud_browser/url_policy.h"
#include "foundation/core/http.h"
#include "foundation/core/trim.h"

namespace qm::court_sms {

const std::string* CourtResponseHead::header(std::string_view name) const {
    const std::string* found = nullptr;
    for (const auto& [k, v] : headers)
        if (k == name) found = &v;  // a repeated header: the last one counts
    return found;
}

bool is_public_address(std::string_view address) {
    auto ip = cloud_browser::parse_ip_address(address);
    return ip && cloud_browser::all_addresses_public({*ip});
}

bool all_addresses_public(const std::vector<std::string>& addresses) {
    // Without this test an empty list would fall through the loop and count as all public.
    if (addresses.empty()) return false;
    for (const auto& a : addresses)
        if (!is_public_address(a)) return false;
    return true;
}

bool is_benchmarking_range_address(std::string_view address) {
    auto ip = cloud_browser::parse_ip_address(address);
    if (!ip) return false;
    const auto& b = ip->bytes;
    if (!ip->v6) return b[0] == 198 && (b[1] & 0xFE) == 18;
    // The IPv4-mapped form is ten zero bytes, FF FF, then the four IPv4 bytes, so the pair tested
    // above sits at 12 and 13 here.
    for (int i = 0; i < 10; ++i)
        if (b[i] != 0) return false;
    return b[10] == 0xFF && b[11] == 0xFF && b[12] == 198 && (b[13] & 0xFE) == 18;
}

namespace {

std::string lookup(const std::vector<std::pair<std::string, std::string>>& map, std::string_view key) {
    for (const auto& [k, v] : map)
        if (k == key) return v;
    return {};
}

// "host:port" with IPv6 in brackets, as curl's CONNECT_TO and the connect map write it.
std::string socket_text(const std::string& address, std::uint16_t port) {
    // A leading bracket means the text is already in its final form, so "[::1]" is not wrapped
    // twice; "::1" with port 443 becomes "[::1]:443".
    const bool v6 = address.find(':') != std::string::npos && address.front() != '[';
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// State of one send, shared by both curl callbacks and kept on send's stack until the transfer
// returns. head_sent keeps the sink from getting the head twice.
struct Transfer {
    CourtBodySink* sink = nullptr;
    CourtResponseHead head;
    bool head_sent = false;
    bool stopped = false;
    std::string pending_status_line;
};

// Called by curl for each header line, which is not null-terminated. The return value has to be
// the full byte count, since curl aborts the transfer on any other number.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line (after an interim 1xx answer) starts the head afresh.
        t->head = {};
        const auto sp = line.find(' ');
        // "HTTP/1.1 404 Not Found" gives the three characters 404. They are copied because atoi
        // needs a terminator; text that is not a number gives 0.
        if (sp != std::string_view::npos) t->head.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        return size * n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        // Lower-casing here is what lets header() compare names exactly. The cast is needed
        // because tolower is undefined for negative char values.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string_view value = core::trim(line.substr(colon + 1), core::is_space_or_tab);
        // A value that is not visible ASCII (or tabs) is left out.
        bool visible = true;
        // One byte outside the range drops the whole header, not just that byte.
        for (unsigned char c : value) visible = visible && (c == '\t' || (c >= 0x20 && c < 0x7F));
        if (visible) t->head.headers.emplace_back(std::move(name), std::string(value));
    }
    return size * n;
}

bool deliver_head(Transfer* t, CURL* easy) {
    if (t->head_sent) return true;
    t->head_sent = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    // curl's own code wins over the parsed one, which stays only when curl reports none.
    if (code > 0) t->head.status = static_cast<int>(code);
    if (!t->sink->head(t->head)) {
        t->stopped = true;
        return false;
    }
    return true;
}

struct WriteCtx {
    Transfer* t;
    CURL* easy;
};

// Returning 0 for a chunk makes curl fail with a write error; `stopped` lets send tell the sink's
// choice from a real failure.
std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* w = static_cast<WriteCtx*>(user);
    if (!deliver_head(w->t, w->easy)) return 0;
    if (!w->t->sink->chunk(std::string_view(data, size * n))) {
        w->t->stopped = true;
        return 0;
    }
    return size * n;
}

// The system's name lookup has no time limit of its own (with no network it
// may wait for every configured server in turn), so it runs on a thread of
// its own and is given up on after `limit`.
std::expected<std::optional<std::vector<std::string>>, CourtDeliveryReason> lookup_within(
    std::function<std::optional<std::vector<std::string>>(const std::string&, std::uint16_t)> resolver,
    const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
    // Owned jointly by the caller and the thread, because after a time-out the thread still writes
    // here when the caller's frame is gone. Whatever the resolver refers to must likewise outlive
    // the wait.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::optional<std::vector<std::string>> addresses;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, resolver = std::move(resolver), host, port] {
        // The lookup runs before the lock is taken: wait_for must regain the mutex to return, so a
        // lock held during the lookup would defeat the limit.
        auto got = resolver ? resolver(host, port) : core::resolve_host_addresses(host, port);
        std::lock_guard lock(shared->mutex);
        shared->addresses = std::move(got);
        shared->finished = true;
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    // The predicate covers a result that came before the wait began, as well as spurious wake-ups.
    if (!shared->done.wait_for(lock, limit, [&] { return shared->finished; }))
        return std::unexpected(CourtDeliveryReason::request_timed_out);
    return std::move(shared->addresses);
}

class DefaultCourtTransport final : public CourtTransport {
public:
    explicit DefaultCourtTransport(CourtNetworkOverrides o) : o_(std::move(o)) {
        static std::once_flag once;
        // curl needs its global set-up before the first handle, and one run serves all transports
        // in the process.
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    std::expected<std::vector<std::string>, CourtDeliveryReason> resolve(const std::string& host,
                                                                         std::uint16_t port) override {
        // Several entries for one host all count, so a name can be given more than one address.
        std::vector<std::string> fixed;
        for (const auto& [k, v] : o_.resolve_map)
            if (k == host) fixed.push_back(v);
        if (!fixed.empty()) return fixed;
        auto got = bounded_lookup(host, port);
        // The outer layer fails when the deadline passes, the inner optional when the lookup
        // itself gave no answer.
        if (!got) return std::unexpected(got.error());
        if (!*got || (*got)->empty()) return std::unexpected(CourtDeliveryReason::transport_unavailable);
        return **got;
    }

    std::expected<CourtSendResult, CourtDeliveryReason> send(const CourtRequest& request, CourtBodySink& sink) override {
        auto shape = core::parse_url_shape(request.url);
        if (!shape || shape->host.empty()) return std::unexpected(CourtDeliveryReason::unsafe_network_target);
        std::string target = socket_text(request.address, request.port);
        // Keys are compared as socket_text writes them, so an IPv6 key needs its brackets.
        if (auto mapped = lookup(o_.connect_map, target); !mapped.empty()) target = mapped;
        // CONNECT_TO pins the socket while the URL's host name stays the TLS name.
        const std::string connect_to = shape->host + ":" + std::to_string(request.port) + ":" + target;

        CURL* easy = curl_easy_init();
        if (!easy) return std::unexpected(CourtDeliveryReason::transport_unavailable);
        // curl applies the entry only when host and port both equal those of the URL, so
        // request.port has to be the URL's port.
        curl_slist* connect = curl_slist_append(nullptr, connect_to.c_str());
        curl_slist* headers = nullptr;
        for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
        // Nothing of curl's own beyond what the request names.
        headers = curl_slist_append(headers, "Accept:");
        // A name with nothing after its colon makes curl omit that header; otherwise a large POST
        // could wait for a 100 answer first.
        headers = curl_slist_append(headers, "Expect:");

        Transfer t;
        t.sink = &sink;
        WriteCtx w{&t, easy};
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        // curl would otherwise take a proxy from the environment; the star exempts every host.
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
        // Covers the whole transfer, connecting and body included. To curl, 0 means no limit.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 requires the certificate to name the URL's host, whichever address the
        // socket goes to.
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!o_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, o_.ca_file.c_str());
        if (request.method == "POST") {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            // curl keeps this pointer without copying, so the body must live until the transfer
            // ends. The separate size allows zero bytes in it.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        } else {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &w);
        const CURLcode code = curl_easy_perform(easy);
        bool head_ok = true;
        if (code == CURLE_OK) head_ok = deliver_head(&t, easy);  // a response without a body
        curl_easy_cleanup(easy);
        // The handle refers to both lists without copying them, so they are freed after it.
        curl_slist_free_all(connect);
        curl_slist_free_all(headers);
        // Tested before the curl code, because a stop by the sink also shows up there as an error.
        if (t.stopped || !head_ok) return CourtSendResult{std::move(t.head), true};
        if (code == CURLE_OPERATION_TIMEDOUT) return std::unexpected(CourtDeliveryReason::request_timed_out);
        if (code != CURLE_OK) return std::unexpected(CourtDeliveryReason::transport_unavailable);
        return CourtSendResult{std::move(t.head), false};
    }

private:
    std::expected<std::optional<std::vector<std::string>>, CourtDeliveryReason> bounded_lookup(const std::string& host,
                                                                                            std::uint16_t port) {
        return lookup_within(o_.resolver, host, port, o_.resolve_timeout);
    }

    CourtNetworkOverrides o_;
};

}  // namespace

std::shared_ptr<CourtTransport> make_default_court_transport(CourtNetworkOverrides overrides) {
    return std::make_shared<DefaultCourtTransport>(std::move(overrides));
}

}  // namespace qm::court_sms
