/*
 * Reduces a typed address to a loopback port, sends requests to the semantic search service there
 * and decodes its JSON answers into typed values. A body fetched by `get_semantic_body` is what
 * the parse functions take; both requests go through `send_semantic`, which turns transport
 * failures and bad statuses into a `LawSemanticError`. The parsers are strict about the top-level
 * shape, where a mismatch fails the whole answer, and lenient about list elements, where a bad one
 * is skipped. The only shared state is the HTTP client, built once under a once-flag.
 */
#include "law/law_semantic/client.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json.h"
#include "foundation/core/json_member.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_service_url.h"

namespace qm::law_semantic {

// ---------------------------------------------------------------- the address

namespace {

bool is_quote(char c) { return c == '"' || c == '\''; }

}  // namespace

std::expected<std::uint16_t, std::string> parse_local_semantic_endpoint(std::string_view address) {
    std::string_view s = core::trim(address);
    while (!s.empty() && is_quote(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_quote(s.back())) s.remove_suffix(1);
    // Blanks inside the quotes, as in " 8011 ", come to light only once the quotes are gone.
    s = core::trim(s);
    if (s.size() >= 7 && s.starts_with("http://")) s.remove_prefix(7);
    // Removes one slash only: "8011//" keeps a slash and fails the digit check.
    if (s.ends_with('/')) s.remove_suffix(1);
    if (s.starts_with("127.0.0.1:")) s.remove_prefix(10);
    const auto refuse = [] { return std::unexpected(std::string(kSemanticEndpointRefusal)); };
    // Five digits keep the value at 99999 or less, so the sum below cannot overflow. Leading zeros
    // count towards the length: "00080" gives 80, "000080" is refused.
    if (s.empty() || s.size() > 5) return refuse();
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return refuse();
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Catches 0 and the five-digit numbers from 65536 up, which the narrowing cast would otherwise
    // wrap.
    if (value < 1 || value > 65535) return refuse();
    return static_cast<std::uint16_t>(value);
}

std::string local_semantic_base_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// ---------------------------------------------------------------- errors

std::string LawSemanticError::text() const {
    switch (kind) {
        case LawSemanticErrorKind::timeout: return "本机语义检索服务响应超时";
        case LawSemanticErrorKind::unreachable: return "连不上本机语义检索服务";
        case LawSemanticErrorKind::bad_status: return fmt::format("本机语义检索服务返回异常状态 {}", status);
        case LawSemanticErrorKind::index_not_ready: return "本机语义检索服务的索引还没建完";
        case LawSemanticErrorKind::too_large: return "本机语义检索服务返回的内容过大，已丢弃";
        case LawSemanticErrorKind::unreadable: return "本机语义检索服务返回的内容无法识别";
        case LawSemanticErrorKind::refused: return refusal;
    }
    // Reached only with a value outside the enum, since each kind returns above.
    return {};
}

LawSemanticError law_semantic_error_from_transport(const core::HttpError& error) {
    // The order decides when an error fits several kinds: a time-out wins over an over-long body,
    // and that over a body or decoding failure.
    if (error.is_timeout()) return LawSemanticError::of(LawSemanticErrorKind::timeout);
    if (error.too_large) return LawSemanticError::of(LawSemanticErrorKind::too_large);
    if (error.kind == core::HttpErrorKind::Body || error.kind == core::HttpErrorKind::Decode)
        return LawSemanticError::of(LawSemanticErrorKind::unreadable);
    return LawSemanticError::of(LawSemanticErrorKind::unreachable);
}

// Logs the operation and the message of the kind only; the URL and the transport's own details do
// not get into the line.
void log_law_semantic_failure(std::string_view operation, const LawSemanticError& error) {
    base::append_diagnostic_log_line(fmt::format("[law-semantic] {}失败：{}", operation, error.text()));
}

// ---------------------------------------------------------------- the client

const core::HttpClient* local_semantic_http_client() {
    static std::once_flag once;
    static std::optional<core::HttpClient> client;
    std::call_once(once, [] {
        core::HttpClientBuilder builder;
        // Without the first two settings a proxy or a redirect could carry the user's query away
        // from the loopback host.
        builder.no_proxy().redirect(core::RedirectPolicy::none()).max_response_bytes(kSemanticMaxBodyBytes);
        // A failed build leaves `client` empty, and the lambda still returns normally, so
        // `call_once` does not try again.
        if (auto built = builder.build()) client = std::move(*built);
    });
    // Points into a static object: callers share it and must not delete it.
    return client ? &*client : nullptr;
}

namespace {

std::expected<core::HttpResponse, LawSemanticError> send_semantic(const core::HttpRequest& request) {
    const core::HttpClient* client = local_semantic_http_client();
    // A client that could not be built looks to the caller like a service that is down.
    if (!client) return std::unexpected(LawSemanticError::of(LawSemanticErrorKind::unreachable));
    // The token is created here and handed to nobody else, so the exchange ends by answer, failure
    // or the request's own timeout.
    auto response = client->send(request, core::CancelToken{});
    if (!response) return std::unexpected(law_semantic_error_from_transport(response.error()));
    // Must stand before the range check, which would report it as an ordinary bad status 503.
    if (response->status == 503) return std::unexpected(LawSemanticError::of(LawSemanticErrorKind::index_not_ready));
    if (response->status < 200 || response->status > 299)
        return std::unexpected(LawSemanticError::bad_status_of(response->status));
    return std::move(*response);
}

}  // namespace

std::expected<std::string, LawSemanticError> get_semantic_body(const std::string& url,
                                                               std::chrono::milliseconds timeout) {
    core::HttpRequest request = core::HttpRequest::get(url);
    request.timeout = timeout;
    auto response = QM_TRY(send_semantic(request));
    // The client was built with the same limit; this checks the body as it was handed over. A body
    // of exactly the limit passes.
    if (response.body.size() > kSemanticMaxBodyBytes)
        return std::unexpected(LawSemanticError::of(LawSemanticErrorKind::too_large));
    return std::move(response.body);
}

std::expected<void, LawSemanticError> post_kb_refresh(std::uint16_t port) {
    core::HttpRequest request = core::HttpRequest::make("POST", local_semantic_base_url(port) + "/kb/refresh");
    request.header("X-Law-Semantic", "notify");
    request.timeout = kSemanticRefreshTimeout;
    // The response is dropped unread; QM_TRY only passes an error up.
    QM_TRY(send_semantic(request));
    return {};
}

// Expects a `url` without a query part, since the "?" is added unconditionally. Encoding keeps the
// query in one parameter: "a&b" with k 5 gives "?q=a%26b&k=5".
std::string semantic_search_url(const std::string& url, std::string_view query, unsigned k) {
    return url + "?" + credentials::form_encode_pairs({{"q", std::string(query)}, {"k", std::to_string(k)}});
}

// ---------------------------------------------------------------- decoding

namespace detail {

// Cuts an over-long value to 64 scalars where `take_clean_text` would refuse it, so a long model
// or version name does not spoil an answer.
std::optional<std::string> take_trimmed_text(const core::Json& object, std::string_view key) {
    const auto trimmed = core::json_trimmed_text_member(object, key);
    if (!trimmed) return std::nullopt;
    return std::string(core::prefix_scalars(*trimmed, 64));
}

// Accepts 1 to `max_chars` scalars without control characters, line breaks and tabs included. The
// limit counts scalars, not bytes: 第五百八十五条 counts as 7 although it takes 21 bytes.
bool is_clean_text(std::string_view text, std::size_t max_chars) {
    if (text.empty()) return false;
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        const char32_t c = step.scalar;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
        if (++count > max_chars) return false;
        // A step of length 0 would keep the loop on the same byte for ever, so at least one byte
        // is passed.
        pos += step.length > 0 ? step.length : 1;
    }
    return true;
}

std::optional<std::string> clean_text_of(const core::Json& value, std::size_t max_chars) {
    if (!value.is_string()) return std::nullopt;
    // Trimming comes before the check, so outer blanks neither count towards the limit nor fail as
    // control characters. A blank string ends up empty and is refused.
    const std::string_view trimmed = core::trim_unicode_whitespace(value.get_ref<const std::string&>());
    if (!is_clean_text(trimmed, max_chars)) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> take_clean_text(const core::Json& object, std::string_view key, std::size_t max_chars) {
    const core::Json* member = core::json_member(object, key);
    if (member == nullptr) return std::nullopt;
    return clean_text_of(*member, max_chars);
}

// Takes whole numbers from 0 up; -1, 3.0 and "3" all give none. `object` must be a JSON object.
std::optional<std::uint64_t> take_count(const core::Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        // Without this test the cast would turn -1 into 18446744073709551615.
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

std::optional<bool> take_bool(const core::Json& object, std::string_view key) {
    auto it = object.find(key);
    // Only true and false count; 1 or "true" gives none, which differs from false for the caller.
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<double> take_score(const core::Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    // NaN compares false with everything and would break the ordering that the score sort relies
    // on.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// Absent, null or blank: empty; otherwise clean text of at most `max_chars`,
// or nothing when it is not.
std::optional<std::optional<std::string>> take_optional_clean(const core::Json& object, std::string_view key,
                                                              std::size_t max_chars) {
    const core::Json* member = core::json_member(object, key, core::JsonNull::absent);
    // The outer optional says whether the member is acceptable, the inner one whether it has a
    // value. A missing date gives an empty inner value and the hit stays; a date sent as a number
    // gives an empty outer one and the hit is dropped.
    if (member == nullptr) return std::optional<std::string>{};
    if (member->is_string() && core::is_blank(member->get_ref<const std::string&>())) return std::optional<std::string>{};
    auto clean = clean_text_of(*member, max_chars);
    if (!clean) return std::nullopt;
    return std::optional<std::string>(std::move(*clean));
}

}  // namespace detail

namespace {

using namespace detail;

LawSemanticError unreadable() { return LawSemanticError::of(LawSemanticErrorKind::unreadable); }

std::expected<core::Json, LawSemanticError> parse_object(std::string_view body) {
    auto json = core::parse_json(body);
    // An array or a bare value at the top is refused too, so callers can look up members straight
    // away.
    if (!json || !json->is_object()) return std::unexpected(unreadable());
    return std::move(*json);
}

// The result points into `top`, which therefore has to outlive it; the callers keep it in a local
// for that reason.
const core::Json* items_of(const core::Json& top) {
    auto it = top.find("items");
    if (it == top.end() || !it->is_array()) return nullptr;
    return &*it;
}

// Takes either letter case; the caller lowers it before storing.
bool is_hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

std::expected<SemanticHealth, LawSemanticError> parse_semantic_health(std::string_view body) {
    const core::Json top = QM_TRY(parse_object(body));
    SemanticHealth h;
    auto model = take_trimmed_text(top, "model");
    auto ready = take_bool(top, "ready");
    // Only these two are required. The fields below stay empty when missing or of the wrong type,
    // and the answer still counts.
    if (!model || !ready) return std::unexpected(unreadable());
    h.model = std::move(*model);
    h.ready = *ready;
    h.dim = take_count(top, "dim");
    h.articles = take_count(top, "articles");
    h.segments = take_count(top, "segments");
    h.index_corpus_version = take_trimmed_text(top, "index_corpus_version");
    h.law_db_corpus_version = take_trimmed_text(top, "law_db_corpus_version");
    h.corpus_match = take_bool(top, "corpus_match");
    h.version = take_trimmed_text(top, "version");
    // The block is kept only with both its root hash and its ready flag; otherwise `kb` stays
    // empty without failing the health answer. Its counts fall back to 0, so inside `kb` a missing
    // count cannot be told from a real zero, unlike the optional counts above.
    if (auto kb = top.find("kb"); kb != top.end() && kb->is_object()) {
        auto root = take_clean_text(*kb, "root_hash", 40);
        auto kb_ready = take_bool(*kb, "ready");
        if (root && kb_ready) {
            SemanticKbHealth k;
            k.root_hash = std::move(*root);
            k.ready = *kb_ready;
            k.indexing = take_bool(*kb, "indexing").value_or(false);
            k.files = take_count(*kb, "files").value_or(0);
            k.segments = take_count(*kb, "segments").value_or(0);
            h.kb = std::move(k);
        }
    }
    return h;
}

std::expected<LawSemanticAnswer, LawSemanticError> parse_law_search_items(std::string_view body, std::size_t limit) {
    const core::Json top = QM_TRY(parse_object(body));
    const core::Json* items = items_of(top);
    if (!items) return std::unexpected(unreadable());
    LawSemanticAnswer answer;
    for (const auto& item : *items) {
        // Counts accepted hits, so skipped elements use up no place: with limit 2, a good, a bad
        // and two good elements give the first and the third. Limit 0 gives no hits.
        if (answer.hits.size() >= limit) break;
        if (!item.is_object()) continue;
        auto name = take_clean_text(item, "law_name", 200);
        auto number = take_clean_text(item, "article_number", 40);
        auto score = take_score(item, "score");
        if (!name || !number || !score) continue;
        auto suffix = take_optional_clean(item, "article_suffix", 20);
        auto date = take_optional_clean(item, "effective_date", 20);
        // Both fields may be absent, but a malformed one drops the hit rather than passing it on
        // without that field.
        if (!suffix || !date) continue;
        answer.hits.push_back(LawSemanticHit{std::move(*name), std::move(*number), suffix->value_or(std::string()),
                                             std::move(*date), *score});
    }
    answer.model = take_trimmed_text(top, "model");
    return answer;
}

std::expected<std::vector<KbSemanticHit>, LawSemanticError> parse_kb_search_items(std::string_view body,
                                                                                  std::size_t limit) {
    const core::Json top = QM_TRY(parse_object(body));
    const core::Json* items = items_of(top);
    if (!items) return std::unexpected(unreadable());
    std::vector<KbSemanticHit> hits;
    // Does not stop at `limit` as the law search does: the best score may stand last, so every
    // element is read before sorting.
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        auto path = take_clean_text(item, "path", 1024);
        auto hash_it = item.find("file_hash");
        if (!path || hash_it == item.end() || !hash_it->is_string()) continue;
        const std::string_view hash = core::trim_unicode_whitespace(hash_it->get_ref<const std::string&>());
        if (!is_hex64(hash)) continue;
        auto start = take_count(item, "start");
        auto end = take_count(item, "end");
        auto score = take_score(item, "score");
        // The range must hold something: start 10 with end 10 is skipped, as is a reversed one.
        if (!start || !end || !score || *start >= *end) continue;
        KbSemanticHit hit;
        hit.score = *score;
        hit.path = std::move(*path);
        // Brings "a\b.txt" and "a/b.txt" to the same spelling, so paths can be compared as
        // strings.
        std::replace(hit.path.begin(), hit.path.end(), '\\', '/');
        hit.file_hash = core::ascii_lower(hash);
        hit.start = *start;
        hit.end = *end;
        hits.push_back(std::move(hit));
    }
    // Equal scores keep the service's order. Scores 0.4, 0.9, 0.9 with limit 2 leave the second
    // and third elements, in that order.
    std::stable_sort(hits.begin(), hits.end(), [](const KbSemanticHit& a, const KbSemanticHit& b) {
        return a.score > b.score;
    });
    // Cuts only after sorting, and only when there are too many; an unconditional resize would pad
    // a short list with empty hits.
    if (hits.size() > limit) hits.resize(limit);
    return hits;
}

}  // namespace qm::law_semantic
