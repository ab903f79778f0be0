/*
 * Builds the HTTP client for a NAS law service and carries out typed requests against it.
 * Connecting reads /health without a token, checks protocol and readiness, then fetches the corpus
 * facts with the token and pins the corpus version. Later requests share one path: token,
 * redaction terms, POST, status check, envelope decoding, then a comparison with the pin. Failures
 * from the transport, the HTTP status or a single batch entry become LawDbError values, and
 * outside text put into their messages has the address and token blanked out first. The public
 * request templates are instantiated at the end for a fixed set of result types.
 */
#include "law/law_source/nas_client.h"

#include <algorithm>

#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"
#include "law/law_db/lookups.h"
#include "law/law_db/reader.h"
#include "law/law_db/search.h"

namespace qm::law_source {

// The answer of /health. The pin is taken from the info envelope later, not from the
// corpus_version here.
struct NasHealth {
    std::uint32_t protocol = 0;
    bool ready = false;
    std::optional<std::string> corpus_version;
};
struct NasWireError {
    std::string code;
    std::string message;
};
// The error shape the service sends: {"error":{"code":"...","message":"..."}}.
struct NasErrorBody {
    NasWireError error;
};

}  // namespace qm::law_source

namespace qm::core {

// These records tie JSON keys to members for the decoder, so a key renamed here must match what
// the service sends.
template <>
struct JsonRecord<law_source::NasHealth> {
    static constexpr std::string_view name = "Health";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&law_source::NasHealth::protocol>("protocol"),
        json_field<&law_source::NasHealth::ready>("ready"),
        json_field<&law_source::NasHealth::corpus_version>("corpus_version"),
    };
};
template <>
struct JsonRecord<law_source::NasWireError> {
    static constexpr std::string_view name = "WireError";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&law_source::NasWireError::code>("code"),
        json_field<&law_source::NasWireError::message>("message"),
    };
};
template <>
struct JsonRecord<law_source::NasErrorBody> {
    static constexpr std::string_view name = "ErrorBody";
    static constexpr JsonFieldInfo fields[] = {json_field<&law_source::NasErrorBody::error>("error")};
};

}  // namespace qm::core

namespace qm::law_source {

namespace {

constexpr std::string_view kUserAgent = "quillmark-knowledge-client/0.1.0";
// Compared for equality during the handshake, so a service with a newer protocol is refused just
// like an older one.
constexpr std::uint32_t kProtocol = 1;

// A token source that hands out the same string for its whole life, for callers that already hold
// the token.
class FixedToken final : public NasTokenSource {
public:
    explicit FixedToken(std::string token) : token_(std::move(token)) {}
    std::optional<std::string> bearer_token() const override { return token_; }

private:
    std::string token_;
};

LawDbError coded(std::string_view code, std::string message) {
    return LawDbError::coded(std::string(code), std::move(message));
}

// Folds A to Z only. Bytes of multi-byte UTF-8 characters must match exactly, and the result does
// not depend on the locale.
bool ascii_iequal(char a, char b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
}

// Accepts tab and bytes from 0x20 up except 0x7f. Carriage return and line feed are refused, so a
// token cannot split the Authorization header; bytes above 0x7f pass.
bool valid_header_value(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

// Counts Unicode scalars, not bytes, so a cut never lands inside a Chinese character.
std::string take_chars(std::string_view text, std::size_t n) { return std::string(core::prefix_scalars(text, n)); }

// Gives none when the body is not the service's error shape, for example a proxy's HTML page, and
// then leaves *message untouched.
std::optional<std::string> wire_code(std::string_view body, std::string* message) {
    auto parsed = core::decode_json_text<NasErrorBody>(body);
    if (!parsed) return std::nullopt;
    if (message) *message = parsed->error.message;
    return parsed->error.code;
}

LawDbError bad_response() { return coded("bad_response", "NAS 返回的内容读不懂（服务版本可能与卷宗台不匹配）"); }

// Keeps the terms beside the request they belong to, so errors about it are redacted with the very
// token it was sent with.
struct Prepared {
    std::vector<std::string> terms;
    core::HttpRequest request;
};

// The token, the terms and the request of one authorised POST.
std::expected<Prepared, LawDbError> authorised_post(const NasLawClient& client, std::string_view path,
                                                    const core::Json& body, bool semantic) {
    // The token is asked for again on each request, so a source whose token changes takes effect
    // without a new client.
    const auto token = nas_bearer_token(client);
    if (!token) return std::unexpected(coded("unauthorized", "尚未设置 NAS 令牌"));
    Prepared p;
    p.terms = nas_redaction_terms(client, token);
    // A malformed token is reported here as unauthorized, before a request is built from it.
    if (!valid_header_value(*token)) return std::unexpected(coded("unauthorized", "NAS 令牌的格式不正确"));
    p.request = core::HttpRequest::make("POST", client.address.base_url + std::string(path), core::to_json_text(body));
    p.request.header("Authorization", "Bearer " + *token).header("Content-Type", "application/json");
    p.request.timeout = semantic ? client.options.semantic_timeout : client.options.request_timeout;
    return p;
}

// The answer of one authorised POST: status checked, body read as the
// envelope of `T`, the corpus checked.
template <class T>
std::expected<T, LawDbError> exchange(const NasLawClient& client, std::string_view path, const core::Json& body,
                                      bool semantic, std::vector<std::string>* terms_out = nullptr) {
    auto prepared = QM_TRY(authorised_post(client, path, body, semantic));
    // Filled before sending. The batch path needs the terms after a successful answer, to redact
    // messages of single entries.
    if (terms_out) *terms_out = prepared.terms;
    const auto reply = QM_TRY(read_nas_response_body(prepared.request, client, prepared.terms));
    // The status is judged before decoding, because an error body is not an envelope and would
    // otherwise be reported as bad_response.
    if (reply.status < 200 || reply.status > 299) {
        return std::unexpected(law_client_error_from_http(reply.status, reply.body, semantic, prepared.terms));
    }
    auto envelope = law_db::read_law_service_envelope<T>(reply.body);
    if (!envelope) return std::unexpected(bad_response());
    // The result is handed out only after this check, so rows from a corpus that changed since the
    // handshake are not mixed with earlier ones.
    QM_TRY(ensure_nas_corpus_unchanged(client, envelope->corpus_version));
    return std::move(envelope->result);
}

}  // namespace

std::shared_ptr<const NasTokenSource> fixed_nas_token(std::string token) {
    return std::make_shared<FixedToken>(std::move(token));
}

// Makes the client without contacting the service. Its corpus facts and pin stay empty until
// connect_nas_law_client fills them.
std::expected<NasLawClient, LawDbError> build_nas_law_client(const NasAddress& address, const NasClientOptions& options,
                                                             std::shared_ptr<const NasTokenSource> token_source) {
    core::HttpClientBuilder builder;
    // Redirects are not followed, so the token goes to the configured address alone. A 3xx status
    // comes back as an ordinary reply and is reported as redirected.
    builder.redirect(core::RedirectPolicy::none())
        .connect_timeout(options.connect_timeout)
        .user_agent(std::string(kUserAgent))
        .max_response_bytes(options.max_response_bytes);
    // Plain http addresses bypass any configured proxy; https ones keep the client's default proxy
    // handling.
    if (!address.https) builder.no_proxy();
    auto http = builder.build();
    if (!http) return std::unexpected(coded("request_failed", "无法初始化与 NAS 法条服务的加密连接"));
    return NasLawClient{address, options, std::move(*http), std::move(token_source), {}, std::nullopt};
}

// A missing source, a missing token and a blank one all give none, so callers have one case to
// test. A token with other characters is returned as it is, without trimming.
std::optional<std::string> nas_bearer_token(const NasLawClient& client) {
    if (!client.token_source) return std::nullopt;
    auto token = client.token_source->bearer_token();
    if (!token || core::is_blank(*token)) return std::nullopt;
    return token;
}

// Collects the strings that must not appear in messages: base URL, host, host without brackets,
// host with port, and the token if there is one. For a host [::1] the bare form is ::1, since
// error texts may use either.
std::vector<std::string> nas_redaction_terms(const NasLawClient& client, const std::optional<std::string>& token) {
    const auto& a = client.address;
    std::vector<std::string> terms{a.base_url, a.host};
    std::string bare = a.host;
    while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.erase(bare.begin());
    while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.pop_back();
    terms.push_back(bare);
    if (a.port) terms.push_back(a.host + ":" + std::to_string(*a.port));
    if (token) terms.push_back(*token);
    // An empty term would match at every position in redact_nas_text and move the index by zero,
    // so that loop would never end.
    std::erase_if(terms, [](const std::string& t) { return t.empty(); });
    std::stable_sort(terms.begin(), terms.end(),
                     [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
    return terms;
}

// Makes one pass per term, each over the result of the last, ignoring ASCII case. The terms must
// be non-empty and should come longest first, as nas_redaction_terms returns them.
std::string redact_nas_text(const std::vector<std::string>& terms, std::string_view text) {
    std::string current(text);
    for (const auto& term : terms) {
        std::string next;
        std::size_t i = 0;
        while (i < current.size()) {
            // The length test comes first, because std::equal reads term.size() bytes from
            // position i and would otherwise run past the end.
            if (current.size() - i >= term.size() &&
                std::equal(term.begin(), term.end(), current.begin() + static_cast<std::ptrdiff_t>(i), ascii_iequal)) {
                next += "<已隐去>";
                i += term.size();
            } else {
                next += current[i++];
            }
        }
        current = std::move(next);
    }
    // The text is cut after redaction. Cutting first could leave the front part of a token or
    // address that no longer matches its term.
    return take_chars(core::to_valid_utf8_lossy(current), 300);
}

// Returns a reply for whatever HTTP status arrives; only transport failures and oversized bodies
// are errors here. Callers must check the status themselves.
std::expected<NasReply, LawDbError> read_nas_response_body(const core::HttpRequest& request, const NasLawClient& client,
                                                           const std::vector<std::string>& terms) {
    auto response = client.http.send(request, core::CancelToken());
    if (!response) return std::unexpected(law_client_error_from_transport(response.error(), terms));
    if (response->body.size() > client.options.max_response_bytes) {
        return std::unexpected(coded("response_too_large", "NAS 响应过大，请缩小查询范围"));
    }
    return NasReply{response->status, std::move(response->body)};
}

// Used for transport failures and for gateway statuses alike, so both carry the code unreachable.
LawDbError nas_unreachable_error(std::string_view detail) {
    return coded("unreachable", "NAS 法条服务连不上：" + std::string(detail));
}

// Chooses the error by status first and by the service's own code second. A 503 with code
// law_db_unavailable keeps that code, while a 503 with an HTML body is taken as a gateway answer
// and becomes unreachable. The semantic flag changes only the wording for a busy service and a
// timeout.
LawDbError law_client_error_from_http(int status, std::string_view body, bool semantic,
                                      const std::vector<std::string>& terms) {
    std::string message;
    const auto code = wire_code(body, &message);
    // A body in another shape matches none of the codes below, so its status falls to the general
    // answer of its case.
    const std::string c = code.value_or("");
    const auto internal = [&] { return coded("internal", fmt::format("NAS 法条服务内部错误（HTTP {}）", status)); };
    const auto gateway = [&] { return nas_unreachable_error(fmt::format("网关返回 HTTP {}", status)); };
    const auto unexpected_status = [&] {
        return coded("http_error", fmt::format("NAS 法条服务返回了意外的状态（HTTP {}）", status));
    };
    if (status >= 300 && status <= 399) {
        return coded("redirected", "NAS 地址发生了跳转，卷宗台不会跟随跳转；请把地址改成最终的 https:// 地址");
    }
    switch (status) {
        case 400:
            if (c == "param_limit" || c == "invalid_input") {
                // This message comes from the service and is shown to the user, so it is redacted.
                // If nothing is left, a fixed sentence stands in for it.
                std::string m = redact_nas_text(terms, message);
                return LawDbError::invalid_input(m.empty() ? std::string("参数不合法") : m);
            }
            return coded("bad_request", "NAS 法条服务无法理解卷宗台的请求（服务版本可能与卷宗台不匹配）");
        case 401: return coded("unauthorized", "NAS 令牌无效或已吊销");
        case 404:
        case 405: return coded("not_found", "NAS 法条服务没有这个接口（服务版本可能与卷宗台不匹配）");
        case 409:
            if (c == "corpus_changed") return coded("corpus_changed", "NAS 法条库已更新，请重试");
            // A conflict other than a changed corpus has no special meaning here and is reported
            // with its status number.
            return unexpected_status();
        case 413: return coded("too_large", "卷宗台发出的请求超过了 NAS 允许的大小");
        case 429:
            if (c == "rate_limited") return coded("rate_limited", "NAS 请求过于频繁，请稍后再试");
            if (c == "banned") {
                return coded("banned", "NAS 令牌无效或已吊销（这台电脑的来源地址已被暂时封禁，请稍后再试）");
            }
            if (c == "too_many_concurrent") return coded("too_many_concurrent", "NAS 正在处理其它请求，请稍后再试");
            // Reached by a 429 with an unknown code or with no readable body.
            return coded("busy", semantic ? "NAS 语义检索繁忙，请稍后再试" : "NAS 法条服务繁忙，请稍后再试");
        case 500:
            if (c == "response_too_large") return coded("response_too_large", "NAS 返回的结果过大，请缩小查询范围");
            if (c == "query_failed") return coded("query_failed", "NAS 法条库查询失败");
            if (c == "semantic_failed") return coded("semantic_failed", "NAS 语义检索失败");
            return internal();
        case 502: return gateway();
        case 503:
            // The code is passed on unchanged because callers branch on it: check_law_nas turns
            // semantic_unavailable into not_ready.
            if (c == "semantic_unavailable" || c == "law_db_unavailable") {
                return coded(c, "NAS " + redact_nas_text(terms, message));
            }
            return gateway();
        case 504:
            // The timeout code shows that the service itself gave up on the query. A 504 without
            // it is taken as coming from a gateway in between.
            if (c == "timeout") {
                return coded("timeout", semantic ? "NAS 语义检索超时，请稍后再试" : "NAS 查询超时，可稍后再试或换个更具体的说法");
            }
            return gateway();
        default: break;
    }
    // 500, 502, 503 and 504 have returned in the switch, so this takes the other server errors
    // from 501 to 599. A status such as 418 falls through to http_error.
    if (status == 501 || (status >= 505 && status <= 599)) return internal();
    return unexpected_status();
}

// Covers requests that ended without a usable HTTP reply. Builder errors and oversized answers are
// told apart first, as neither means that the service is unreachable.
LawDbError law_client_error_from_transport(const core::HttpError& error, const std::vector<std::string>& terms) {
    if (error.kind == core::HttpErrorKind::Builder) {
        return coded("request_failed", "卷宗台无法构造对 NAS 法条服务的请求（地址或令牌的格式不对）");
    }
    if (error.too_large) return coded("response_too_large", "NAS 响应过大，请缩小查询范围");
    std::string top = error.message();
    if (!error.url.empty()) {
        // The full request URL includes the path, which the redaction terms do not cover, so it is
        // removed here. The search restarts after each removal until no copy is left; the
        // non-empty test keeps the loop finite.
        for (auto at = top.find(error.url); at != std::string::npos; at = top.find(error.url)) top.erase(at, error.url.size());
    }
    std::string detail = top;
    // The causes are joined to the top message, so the text reads from the general failure to the
    // specific one.
    for (const auto& source : error.sources) detail += "：" + source;
    const std::string label = error.is_timeout() ? "请求超时" : error.is_connect() ? "无法建立连接" : "请求失败";
    // Redaction runs over the joined text, causes included, and the shorter limit of 160
    // characters is applied afterwards.
    detail = take_chars(redact_nas_text(terms, detail), 160);
    LawDbError out = nas_unreachable_error(label + "（" + detail + "）");
    // The code stays unreachable for timeouts too, so this flag is how a caller tells them apart.
    out.timed_out = error.is_timeout();
    return out;
}

// Translates the error of one batch entry, which arrives inside a successful HTTP answer and so
// has no status of its own. Known codes get fixed wording or the matching error kind; an unknown
// code is kept with its redacted message.
LawDbError law_client_error_from_wire(const law_db::WireError& error, const std::vector<std::string>& terms) {
    const std::string message = redact_nas_text(terms, error.message);
    if (error.code == "busy") return coded("busy", "NAS 法条服务繁忙，请稍后再试");
    if (error.code == "timeout") return LawDbError::query_timeout();
    if (error.code == "query_failed") return LawDbError::query_failed("NAS 法条库未能完成这一项查询");
    if (error.code == "param_limit" || error.code == "invalid_input") return LawDbError::invalid_input(message);
    return coded(error.code, message);
}

// Compares a reply's corpus version with the one pinned at the handshake; the rule itself is
// shared with the law database layer.
std::expected<void, LawDbError> ensure_nas_corpus_unchanged(const NasLawClient& client,
                                                            const std::optional<std::string>& reported) {
    return law_db::ensure_corpus_unchanged(client.pinned_corpus_version, reported);
}

// The steps run in a fixed order and the first failure ends them, so a returned client has passed
// the health check and holds facts and a pin.
std::expected<NasLawClient, LawDbError> connect_nas_law_client(const NasAddress& address,
                                                               const NasClientOptions& options,
                                                               std::shared_ptr<const NasTokenSource> token_source) {
    auto client = QM_TRY(build_nas_law_client(address, options, std::move(token_source)));
    // The health request carries no Authorization header, so its terms need only the address. An
    // unreachable service is thus found before the token is sent.
    const auto terms = nas_redaction_terms(client, std::nullopt);
    auto health_request = core::HttpRequest::get(client.address.base_url + "/health");
    health_request.timeout = options.request_timeout;
    const auto reply = QM_TRY(read_nas_response_body(health_request, client, terms));
    if (reply.status < 200 || reply.status > 299) {
        return std::unexpected(law_client_error_from_http(reply.status, reply.body, false, terms));
    }
    auto health = core::decode_json_text<NasHealth>(reply.body);
    if (!health) return std::unexpected(coded("bad_response", "这个地址不像是卷宗台的 NAS 法条服务（/health 的回执读不懂）"));
    // Checked before readiness, so a service with another protocol is reported as a mismatch even
    // when it is also not ready.
    if (health->protocol != kProtocol) {
        return std::unexpected(coded("protocol_mismatch", fmt::format("NAS 服务版本与卷宗台不匹配：服务 {}，卷宗台 {}",
                                                                      health->protocol, kProtocol)));
    }
    if (!health->ready) {
        return std::unexpected(coded("not_ready",
                                     "NAS 法条服务在线，但法条库还没就绪（服务端找不到或打不开法条库文件，或法条库正在更新）"));
    }
    // The info answer sets the pin, so it is read without the corpus check.
    auto prepared = QM_TRY(authorised_post(client, "/v1/law/info", core::Json::object(), false));
    const auto info_reply = QM_TRY(read_nas_response_body(prepared.request, client, prepared.terms));
    if (info_reply.status < 200 || info_reply.status > 299) {
        return std::unexpected(law_client_error_from_http(info_reply.status, info_reply.body, false, prepared.terms));
    }
    auto envelope = law_db::read_law_service_envelope<law_db::LawDbInfo>(info_reply.body);
    if (!envelope) return std::unexpected(bad_response());
    client.info = std::move(envelope->result);
    // The pin comes from the envelope around the facts, the same place exchange() reads the
    // version of later replies.
    client.pinned_corpus_version = std::move(envelope->corpus_version);
    return client;
}

// Defined in this source file, so other files can use only the types instantiated at the end. A
// new result type needs its own line there, or linking fails.
template <class T>
std::expected<T, LawDbError> nas_request(const NasLawClient& client, std::string_view path, const core::Json& body,
                                         bool semantic) {
    return exchange<T>(client, path, body, semantic);
}

// Sends many items in one POST and returns one outcome per item, in the order received. The outer
// error means that the whole request failed; an inner one concerns a single item.
template <class P>
std::expected<NasBatchItems<P>, LawDbError> nas_batch_request(const NasLawClient& client, std::string_view operation,
                                                              core::Json items) {
    // The count is taken before items is moved into the request body below.
    const std::size_t sent = items.size();
    std::vector<std::string> terms;
    auto results = QM_TRY(exchange<law_db::BatchResults<P>>(client, "/v1/law/batch/" + std::string(operation),
                                                            core::Json{{"items", std::move(items)}}, false, &terms));
    // Callers match results to items by position, so a reply of another length cannot be assigned:
    // with 5 items sent and 4 results back, the whole batch is refused.
    if (results.results.size() != sent) {
        return std::unexpected(coded("bad_response", "NAS 返回的批量结果与请求的项数不一致（服务版本可能与卷宗台不匹配）"));
    }
    NasBatchItems<P> out;
    for (auto& entry : results.results) {
        if (auto* value = std::get_if<P>(&entry)) {
            out.emplace_back(std::move(*value));
        } else {
            // A failed entry is stored in its own slot and leaves its neighbours' results in
            // place.
            out.emplace_back(std::unexpected(law_client_error_from_wire(std::get<law_db::WireError>(entry), terms)));
        }
    }
    return out;
}

// Explicit instantiations of nas_request, one per result type. The deduced template argument is
// the type inside std::expected.
template std::expected<bool, LawDbError> nas_request(const NasLawClient&, std::string_view, const core::Json&, bool);
template std::expected<std::int64_t, LawDbError> nas_request(const NasLawClient&, std::string_view, const core::Json&,
                                                             bool);
template std::expected<std::vector<law_db::LawNameCandidate>, LawDbError> nas_request(const NasLawClient&,
                                                                                     std::string_view,
                                                                                     const core::Json&, bool);
template std::expected<std::vector<law_db::LawVersionEntry>, LawDbError> nas_request(const NasLawClient&,
                                                                                    std::string_view,
                                                                                    const core::Json&, bool);
template std::expected<std::vector<law_db::LawArticleIndexEntry>, LawDbError> nas_request(const NasLawClient&,
                                                                                         std::string_view,
                                                                                         const core::Json&, bool);
template std::expected<std::vector<law_db::ArticleContent>, LawDbError> nas_request(const NasLawClient&,
                                                                                   std::string_view,
                                                                                   const core::Json&, bool);
template std::expected<std::vector<law_db::ArticleIdentity>, LawDbError> nas_request(const NasLawClient&,
                                                                                    std::string_view,
                                                                                    const core::Json&, bool);
template std::expected<law_db::WithinResult, LawDbError> nas_request(const NasLawClient&, std::string_view,
                                                                     const core::Json&, bool);
template std::expected<law_db::MentionOutcome, LawDbError> nas_request(const NasLawClient&, std::string_view,
                                                                       const core::Json&, bool);
template std::expected<law_db::KeywordSearchOutcome, LawDbError> nas_request(const NasLawClient&, std::string_view,
                                                                             const core::Json&, bool);
template std::expected<law_db::VerifyReport, LawDbError> nas_request(const NasLawClient&, std::string_view,
                                                                     const core::Json&, bool);
template std::expected<std::optional<law_db::ArticleIdentity>, LawDbError> nas_request(const NasLawClient&,
                                                                                      std::string_view,
                                                                                      const core::Json&, bool);
template std::expected<law_db::ArticleView, LawDbError> nas_request(const NasLawClient&, std::string_view,
                                                                    const core::Json&, bool);
template std::expected<std::optional<law_db::SearchHit>, LawDbError> nas_request(const NasLawClient&, std::string_view,
                                                                                const core::Json&, bool);
template std::expected<law_db::SemanticResult, LawDbError> nas_request(const NasLawClient&, std::string_view,
                                                                       const core::Json&, bool);
template std::expected<law_db::ArticleLookup, LawDbError> nas_request(const NasLawClient&, std::string_view,
                                                                      const core::Json&, bool);
template std::expected<law_db::BatchLookup, LawDbError> nas_request(const NasLawClient&, std::string_view,
                                                                    const core::Json&, bool);
// Batch requests exist for two payloads: lists of article identities and article lookups.
template std::expected<NasBatchItems<std::vector<law_db::ArticleIdentity>>, LawDbError> nas_batch_request(
    const NasLawClient&, std::string_view, core::Json);
template std::expected<NasBatchItems<law_db::ArticleLookup>, LawDbError> nas_batch_request(const NasLawClient&,
                                                                                          std::string_view, core::Json);

}  // namespace qm::law_source
