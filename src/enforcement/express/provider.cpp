/*
 * Asks Kuaidi100 or Juhe for the track of one parcel and brings either answer into a
 * CourierQueryResult. query_courier_provider looks up the stored credential first: an unverified
 * key takes a verify function, where the provider's answer also settles the key's state, and
 * otherwise an ordinary function only queries. Both ways check the input, lease the key for one
 * use, send a form request and judge the reply. Failures are texts, partly fixed codes and partly
 * readable sentences, and courier_tool_error maps them to a reason code and a message for the
 * user.
 */
#include "enforcement/express/provider.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "foundation/core/http.h"
#include "foundation/core/utf8.h"
#include "foundation/core/json_member.h"
#include "foundation/core/trim.h"
#include "foundation/credentials/credential_sources.h"
#include "enforcement/express/carriers.h"
#include "foundation/settings/v5_settings.h"

namespace qm::express {
namespace cr = qm::credentials;
namespace {

using Result = std::expected<CourierQueryResult, std::string>;

// These ids select the stored credential and also appear in failure texts; courier_tool_error
// looks for "juhe" in them to choose its sentence.
constexpr std::string_view kKuaidiId = "connector.kuaidi100";
constexpr std::string_view kJuheId = "connector.juhe_express";

// A verification that ended before the provider judged the key is a plain text.
struct Verification {
    // Exactly one of the three members is set. finish_credential_verification tests result, then
    // failure, and then dereferences outcome without a test, so a new return path must keep this.
    std::optional<CourierQueryResult> result;
    // Also set after the provider has judged, when the verdict could not be written.
    std::optional<std::string> failure;
    // Holds only Rejected or Other; a success is handed over as `result`.
    std::optional<ProviderOutcome> outcome;
};

// OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop. clear() alone would
// only set the length to zero and leave the key in memory.
void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// Encodes byte by byte, so a UTF-8 character becomes several escapes. The value "a b&c=1" turns
// into "a+b%26c%3D1"; left unescaped, its '&' and '=' would be read as field borders.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out += '&';
        for (const std::string* part : {&k, &v}) {
            // Must be unsigned: std::isalnum is undefined for negative values other than EOF, and
            // c >> 4 has to stay within 0 to 15 to index kHex.
            for (unsigned char c : *part) {
                if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') out += static_cast<char>(c);
                else if (c == ' ') out += '+';
                else {
                    out += '%';
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                }
            }
            // Comparing addresses tells the key from the value, so '=' follows the key even when
            // both hold the same text.
            if (part == &k) out += '=';
        }
    }
    return out;
}

struct Sent {
    int status = 0;
    std::string body;
};

// Returns the status unjudged, for classify_juhe_response to weigh together with the body. The
// error keeps its kind, by which callers tell a reply that could not be read from a request that
// failed.
std::expected<Sent, core::HttpError> post_form(const std::string& url, const std::string& body) {
    auto client = core::http_client_builder_for_url(url).timeout(std::chrono::seconds(30)).build();
    if (!client) return std::unexpected(client.error());
    auto req = core::HttpRequest::make("POST", url, body);
    req.header("Content-Type", "application/x-www-form-urlencoded");
    auto r = client->send(req, core::CancelToken::never());
    if (!r) return std::unexpected(r.error());
    return Sent{r->status, std::move(r->body)};
}

// Uses the lease once: the key as UTF-8 text, handed to `use`, then wiped.
template <class F>
std::expected<std::string, std::string> with_key(cr::IssuedSecretLease& issued, F&& use) {
    // The callback is the only place where the key exists as a string, and both ways out of it
    // wipe that string.
    auto used = cr::consume_secret_lease(
        issued.lease, issued.binding, [&](std::span<const std::uint8_t> bytes) -> std::expected<std::string, std::string> {
            std::string key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (!core::is_valid_utf8(key)) {
                wipe(key);
                return std::unexpected(std::string("credential material 不是有效 UTF-8"));
            }
            // What `use` returns outlives the key. A signature is only a digest, but the Juhe form
            // body contains the key itself, so its callers wipe it after sending.
            std::string out = use(key);
            wipe(key);
            return out;
        });
    if (!used) return std::unexpected(used.error().text());
    return *used;
}

std::string developer_host_note() {
    return "未配置快递100 customer / key,请到设置里填写(申请见 " + std::string(kKuaidi100DeveloperHost) + ")";
}

// Leaves the state as the provider sent it. Reconciling it with the nodes is a separate step,
// which ordinary_kuaidi100 takes after this call.
CourierQueryResult kuaidi_result_of(const core::Json& json, std::string_view carrier, std::string_view number) {
    CourierQueryResult r;
    r.carrier = std::string(carrier);
    r.tracking_number = core::trim_copy(number);
    r.state = core::json_text_member_or(json, "state");
    // A reply whose data is missing or not an array gives a result with no nodes, not an error.
    if (json.is_object())
        if (auto d = json.find("data"); d != json.end() && d->is_array()) r.nodes = extract_kuaidi100_nodes(*d);
    r.state_text = courier_state_label(r.state);
    return r;
}

Result ordinary_kuaidi100(const CourierServiceSettings& s, const cr::CredentialSource& source, std::string_view carrier,
                          std::string_view number, std::string_view phone, const CourierProviderServices& services) {
    // The checks that need no key come first, so no lease is taken for a request that could not be
    // sent.
    if (core::is_blank(s.kuaidi100_customer)) return std::unexpected(developer_host_note());
    if (core::is_blank(number)) return std::unexpected(std::string("运单号不能为空"));
    // The signature is computed over this exact text and the same string is posted. Building it
    // again in any other form would make the signature not match.
    const std::string param = build_kuaidi100_param(carrier, number, phone);
    auto issued = cr::lease_source_secret(source);
    if (!issued) return std::unexpected(issued.error());
    auto sign = with_key(*issued, [&](const std::string& key) { return kuaidi100_sign(param, key, s.kuaidi100_customer); });
    if (!sign) return std::unexpected(sign.error());
    const std::string url = services.kuaidi100_base + "/poll/query.do";
    auto client = core::http_client_builder_for_url(url).timeout(std::chrono::seconds(30)).build();
    if (!client) return std::unexpected("构造 HTTP 客户端失败: " + client.error().text());
    auto req = core::HttpRequest::make("POST", url,
                                       form_encode({{"customer", s.kuaidi100_customer}, {"sign", *sign}, {"param", param}}));
    req.header("Content-Type", "application/x-www-form-urlencoded");
    auto sent = client->send(req, core::CancelToken::never());
    if (!sent) {
        // Body means that the reply could not be read; other kinds are reported as a failed
        // request.
        if (sent.error().kind == core::HttpErrorKind::Body) return std::unexpected("读取快递100响应失败: " + sent.error().text());
        return std::unexpected("请求快递100失败: " + sent.error().text());
    }
    // Invalid bytes are replaced rather than refused, so such a reply can still be parsed, and the
    // 200 scalars quoted in the error are valid UTF-8.
    const std::string text = core::to_valid_utf8_lossy(sent->body);
    auto json = core::parse_json(text);
    if (!json)
        return std::unexpected("快递100响应非 JSON: " + json.error().text() + " · " +
                               std::string(core::prefix_scalars(text, 200)));
    // Only an explicit boolean false is a refusal. A reply without `result` goes on as a track,
    // and the HTTP status is not looked at here.
    if (json->is_object())
        if (auto r = json->find("result"); r != json->end() && r->is_boolean() && !r->get<bool>()) {
            // The provider's own sentence is passed on behind a prefix. courier_tool_error has no
            // row for such texts and reports them as courier_service_unavailable.
            auto m = json->find("message");
            return std::unexpected("快递100: " + (m != json->end() && m->is_string() ? m->get<std::string>()
                                                                                    : std::string("查询失败")));
        }
    CourierQueryResult result = kuaidi_result_of(*json, carrier, number);
    // Done last, as it needs the state, its text and the nodes together.
    reconcile_query_result_state(result);
    return result;
}

Result ordinary_juhe(const cr::CredentialSource& source, std::string_view carrier, std::string_view number,
                     std::string_view phone, const CourierProviderServices& services) {
    if (core::is_blank(number)) return std::unexpected(std::string("运单号不能为空"));
    // Refused before the lease, since the request needs Juhe's own code for the carrier.
    if (!juhe_carrier_code(carrier)) return std::unexpected(std::string("courier_carrier_unsupported"));
    auto issued = cr::lease_source_secret(source);
    if (!issued) return std::unexpected(issued.error());
    auto body = with_key(*issued, [&](const std::string& key) { return form_encode(build_juhe_params(key, carrier, number, phone)); });
    if (!body) return std::unexpected(body.error());
    auto sent = post_form(services.juhe_base + "/exp/index", *body);
    // Wiped before `sent` is examined, so the error return below leaves no key in this string
    // either.
    wipe(*body);
    if (!sent) {
        return std::unexpected(std::string(sent.error().kind == core::HttpErrorKind::Body ? "聚合数据响应非 JSON"
                                                                                          : "请求聚合数据失败"));
    }
    auto json = core::parse_json(sent->body);
    if (!json) return std::unexpected(std::string("聚合数据响应非 JSON"));
    const ProviderOutcome o = classify_juhe_response(sent->status, *json);
    // A key refused on the ordinary path only ends the query. The stored state is changed nowhere
    // but in write_verdict, which the verify functions call.
    if (o.kind == ProviderOutcome::Kind::Rejected) return std::unexpected("credential_not_ready: " + std::string(kJuheId));
    // Codes known to is_courier_error_code go out bare, so that courier_tool_error finds them by
    // exact match. "courier_quota_exhausted" stays as it is, while "juhe_server_error" gets the
    // prefix.
    if (o.kind == ProviderOutcome::Kind::Other)
        return std::unexpected(is_courier_error_code(o.code) ? o.code : "聚合数据: " + o.code);
    return juhe_query_result(*json, carrier, number);
}

// Marks the leased credential valid or revoked, guarded by its handle and revision.
std::optional<std::string> write_verdict(const cr::CredentialSource& source, const cr::CredentialMetadata& m, bool valid) {
    // Returns nullopt on success and a failure text otherwise, the reverse of the expected-style
    // results around it.
    auto broker = cr::open_source_credential_broker(source);
    if (!broker) return broker.error();
    // `m` was looked up before the request went out, so the verdict names the revision of the key
    // that was looked up then.
    auto written = valid ? (*broker)->confirm_unverified_credential(m.handle, m.revision)
                         : (*broker)->reject_unverified_credential(m.handle, m.revision);
    if (!written) return std::string("credential_activation_writeback_failed");
    return std::nullopt;
}

// Queries with a key not yet verified and lets the answer decide its state. A success confirms the
// key, a signature refusal rejects it, and an outcome of kind Other leaves it unverified for a
// later query to try again.
Verification verify_kuaidi100(const CourierServiceSettings& s, const cr::CredentialSource& source,
                              std::string_view carrier, std::string_view number, std::string_view phone,
                              const CourierProviderServices& services) {
    if (core::is_blank(s.kuaidi100_customer)) return {std::nullopt, "快递100 customer 不能为空", std::nullopt};
    if (core::is_blank(number)) return {std::nullopt, "运单号不能为空", std::nullopt};
    // Looked up here although query_courier_provider has done so too, because the lease and the
    // verdict both need this metadata.
    auto looked = cr::lookup_source_credential(source);
    if (!looked) return {std::nullopt, looked.error(), std::nullopt};
    // The id is part of the text, and courier_tool_error matches the start up to the colon.
    if (!*looked) return {std::nullopt, "credential_missing: " + std::string(kKuaidiId), std::nullopt};
    auto issued = cr::issue_verification_secret_lease(source, **looked);
    if (!issued) return {std::nullopt, issued.error(), std::nullopt};
    const std::string param = build_kuaidi100_param(carrier, number, phone);
    auto sign = with_key(*issued, [&](const std::string& key) { return kuaidi100_sign(param, key, s.kuaidi100_customer); });
    if (!sign) return {std::nullopt, sign.error(), std::nullopt};
    const std::string url = services.kuaidi100_base + "/poll/query.do";
    auto client = core::http_client_builder_for_url(url).timeout(std::chrono::seconds(30)).build();
    if (!client) return {std::nullopt, "构造快递100 HTTP 客户端失败", std::nullopt};
    auto req = core::HttpRequest::make("POST", url,
                                       form_encode({{"customer", s.kuaidi100_customer}, {"sign", *sign}, {"param", param}}));
    req.header("Content-Type", "application/x-www-form-urlencoded");
    auto sent = client->send(req, core::CancelToken::never());
    if (!sent) {
        // A network failure says nothing about the key, so it becomes an outcome of kind Other and
        // no verdict is written.
        const bool body = sent.error().kind == core::HttpErrorKind::Body;
        return {std::nullopt, std::nullopt,
                ProviderOutcome{ProviderOutcome::Kind::Other, body ? "kuaidi_response_not_json" : "kuaidi_network_error"}};
    }
    // Stricter than the ordinary path: a reply with invalid UTF-8 counts as not JSON instead of
    // being repaired, so no verdict rests on altered text.
    auto json = core::is_valid_utf8(sent->body) ? core::parse_json(sent->body)
                                                : std::expected<core::Json, core::JsonError>(std::unexpected(core::JsonError{}));
    if (!json) return {std::nullopt, std::nullopt, ProviderOutcome{ProviderOutcome::Kind::Other, "kuaidi_response_not_json"}};
    ProviderOutcome o = classify_kuaidi100_verification(sent->status, *json);
    // Must come before write_verdict, which knows only valid and rejected; an unclear answer would
    // otherwise be written as a rejection.
    if (o.kind == ProviderOutcome::Kind::Other) return {std::nullopt, std::nullopt, o};
    // Written before the track is handed out. If the write fails, the track is dropped and the
    // caller gets the failure, so a success from here implies a confirmed key.
    if (auto failed = write_verdict(source, **looked, o.kind == ProviderOutcome::Kind::Success))
        return {std::nullopt, *failed, std::nullopt};
    if (o.kind == ProviderOutcome::Kind::Rejected) return {std::nullopt, std::nullopt, o};
    return {kuaidi100_verification_result(*json, carrier, number), std::nullopt, std::nullopt};
}

// Follows the steps of verify_kuaidi100, but reads the reply through classify_juhe_response, which
// knows the provider's numbered errors.
Verification verify_juhe(const cr::CredentialSource& source, std::string_view carrier, std::string_view number,
                         std::string_view phone, const CourierProviderServices& services) {
    if (core::is_blank(number)) return {std::nullopt, "运单号不能为空", std::nullopt};
    // Given as an outcome rather than a failure; finish_credential_verification passes this code
    // on unchanged, and no key is leased.
    if (!juhe_carrier_code(carrier))
        return {std::nullopt, std::nullopt, ProviderOutcome{ProviderOutcome::Kind::Other, "courier_carrier_unsupported"}};
    auto looked = cr::lookup_source_credential(source);
    if (!looked) return {std::nullopt, looked.error(), std::nullopt};
    if (!*looked) return {std::nullopt, "credential_missing: " + std::string(kJuheId), std::nullopt};
    auto issued = cr::issue_verification_secret_lease(source, **looked);
    if (!issued) return {std::nullopt, issued.error(), std::nullopt};
    auto body = with_key(*issued, [&](const std::string& key) { return form_encode(build_juhe_params(key, carrier, number, phone)); });
    if (!body) return {std::nullopt, body.error(), std::nullopt};
    auto sent = post_form(services.juhe_base + "/exp/index", *body);
    // The form body holds the key, so it is wiped whether or not the request succeeded.
    wipe(*body);
    if (!sent) {
        const bool not_json = sent.error().kind == core::HttpErrorKind::Body;
        return {std::nullopt, std::nullopt,
                ProviderOutcome{ProviderOutcome::Kind::Other, not_json ? "juhe_response_not_json" : "juhe_network_error"}};
    }
    auto json = core::parse_json(sent->body);
    if (!json) return {std::nullopt, std::nullopt, ProviderOutcome{ProviderOutcome::Kind::Other, "juhe_response_not_json"}};
    ProviderOutcome o = classify_juhe_response(sent->status, *json);
    // An exhausted quota or an unknown parcel does not settle the key. With error_code 10012 the
    // caller gets courier_quota_exhausted and the key stays unverified.
    if (o.kind == ProviderOutcome::Kind::Other) return {std::nullopt, std::nullopt, o};
    // Only Success and Rejected get this far, so the flag is true for the first and false for the
    // second.
    if (auto failed = write_verdict(source, **looked, o.kind == ProviderOutcome::Kind::Success))
        return {std::nullopt, *failed, std::nullopt};
    if (o.kind == ProviderOutcome::Kind::Rejected) return {std::nullopt, std::nullopt, o};
    return {juhe_query_result(*json, carrier, number), std::nullopt, std::nullopt};
}

// Brings the three cases of a verification into the same result type as the ordinary path, so that
// query_courier_provider can return either.
Result finish_credential_verification(Verification v) {
    if (v.result) return std::move(*v.result);
    if (v.failure) return std::unexpected(std::move(*v.failure));
    const ProviderOutcome& o = *v.outcome;
    // The prefix ends in a colon, which courier_tool_error matches. A refused Juhe key gives
    // "credential_activation_rejected:juhe_key_rejected".
    if (o.kind == ProviderOutcome::Kind::Rejected) return std::unexpected("credential_activation_rejected:" + o.code);
    // Failures about the parcel or the account keep their own code, so the user is told of those
    // and not of an unverified key.
    if (is_courier_error_code(o.code)) return std::unexpected(o.code);
    return std::unexpected("credential_activation_inconclusive:" + o.code);
}

// Takes the code as a JSON integer or as decimal text: " 10012 " gives 10012 and "-5" gives -5,
// while "+", "1.5" and "" give nothing. With nothing read, classify_juhe_response falls back to
// resultcode.
std::optional<std::int64_t> read_error_code(const core::Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
        return std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    std::string t = core::trim_copy(v.get<std::string>());
    std::size_t pos = 0;
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        pos = 1;
    }
    if (pos >= t.size()) return std::nullopt;
    // Wider than the result, so the value can be tested after each digit without overflowing,
    // however long the text is.
    __int128 value = 0;
    for (; pos < t.size(); ++pos) {
        if (t[pos] < '0' || t[pos] > '9') return std::nullopt;
        value = value * 10 + (t[pos] - '0');
        // One more than INT64_MAX is let through because the sign is applied later:
        // "-9223372036854775808" is a legal value. The same digits without the minus are refused
        // by the range check after the loop.
        if (value > static_cast<__int128>(INT64_MAX) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT64_MAX || value < INT64_MIN) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// Names an answer that could not be classified by its status alone. With prefix "juhe", 503 gives
// juhe_server_error, 404 gives juhe_client_response_unknown, and 200 or 302 gives
// juhe_business_response_unknown.
std::string by_status(std::string_view prefix, int status) {
    if (status >= 500 && status <= 599) return std::string(prefix) + "_server_error";
    if (status >= 400 && status <= 499) return std::string(prefix) + "_client_response_unknown";
    return std::string(prefix) + "_business_response_unknown";
}

}  // namespace

// With null settings the bases keep the struct's own defaults. Trailing slashes are then removed,
// several if need be, because the request paths appended later begin with one.
CourierProviderServices courier_provider_services(const settings::V5Settings* s) {
    CourierProviderServices out;
    if (s) {
        out.kuaidi100_base = settings::endpoint_or(*s, &settings::V5ServiceEndpoints::kuaidi100_base_url, kKuaidi100Base);
        out.juhe_base = settings::endpoint_or(*s, &settings::V5ServiceEndpoints::juhe_base_url, kJuheBase);
    }
    while (!out.kuaidi100_base.empty() && out.kuaidi100_base.back() == '/') out.kuaidi100_base.pop_back();
    while (!out.juhe_base.empty() && out.juhe_base.back() == '/') out.juhe_base.pop_back();
    return out;
}

// Builds the source from the provider choice alone, so the lookup, the lease and the verdict of
// one query all concern the same stored key.
cr::CredentialSource courier_credential_source(const CourierServiceSettings& settings,
                                               const CourierProviderServices& services) {
    auto source = cr::credential_source_for(cr::CredentialOwnerScope::global(),
                                            std::string(settings.use_juhe ? kJuheId : kKuaidiId),
                                            cr::CredentialKind::api_key, cr::LeaseConsumer::connector);
    // A broker cell given in the services replaces the source's own; otherwise the source stays as
    // built.
    if (services.broker_cell) source.broker_cell = services.broker_cell;
    return source;
}

Result query_courier_provider(const CourierServiceSettings& settings, std::string_view carrier,
                              std::string_view tracking_number, std::string_view phone,
                              const CourierProviderServices& services) {
    const cr::CredentialSource source = courier_credential_source(settings, services);
    auto looked = cr::lookup_source_credential(source);
    if (!looked) return std::unexpected(looked.error());
    // A missing credential is not unverified, so it goes the ordinary way, as do the other states.
    const bool unverified = *looked && (*looked)->state == cr::CredentialState::unverified;
    if (settings.use_juhe) {
        if (unverified) return finish_credential_verification(verify_juhe(source, carrier, tracking_number, phone, services));
        return ordinary_juhe(source, carrier, tracking_number, phone, services);
    }
    if (unverified)
        return finish_credential_verification(
            verify_kuaidi100(settings, source, carrier, tracking_number, phone, services));
    return ordinary_kuaidi100(settings, source, carrier, tracking_number, phone, services);
}

// Number and phone are trimmed, the carrier is taken as given, and a blank phone is left out
// altogether. Carrier "x" with number " 123 " and no phone gives
// {"com":"x","num":"123","resultv2":"4"}.
std::string build_kuaidi100_param(std::string_view carrier, std::string_view tracking_number, std::string_view phone) {
    core::Json p = core::Json::object();
    p["com"] = std::string(carrier);
    p["num"] = core::trim_copy(tracking_number);
    if (const std::string ph = core::trim_copy(phone); !ph.empty()) p["phone"] = ph;
    p["resultv2"] = "4";
    return p.dump();  // the members were added in ascending order of their names
}

// MD5 over param, key and customer joined without separators, written as 32 uppercase hex digits.
// The order of the three parts is part of the signature.
std::string kuaidi100_sign(std::string_view param, std::string_view key, std::string_view customer) {
    std::string input = std::string(param) + std::string(key) + std::string(customer);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr);
    // The joined text contains the key, so it is wiped as soon as the digest is taken.
    wipe(input);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first, so a byte 0x0F is written "0F" and keeps its leading zero.
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// The returned list contains the key in plain form. Both callers here pass it straight into
// form_encode.
std::vector<std::pair<std::string, std::string>> build_juhe_params(std::string_view key, std::string_view carrier,
                                                                   std::string_view tracking_number,
                                                                   std::string_view phone) {
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back("key", std::string(key));
    // ordinary_juhe and verify_juhe refuse a carrier without a Juhe code beforehand, so the
    // trimmed fallback matters only to other callers.
    out.emplace_back("com", juhe_carrier_code(carrier).value_or(core::trim_copy(carrier)));
    out.emplace_back("no", core::trim_copy(tracking_number));
    if (const std::string ph = core::trim_copy(phone); !ph.empty()) out.emplace_back("receiverPhone", ph);
    return out;
}

// Success needs a 2xx status and a boolean true in `result`, which is stricter than the ordinary
// path, where a missing `result` passes. This answer confirms a key, so it must be explicit.
ProviderOutcome classify_kuaidi100_verification(int status, const core::Json& json) {
    using K = ProviderOutcome::Kind;
    if (status >= 200 && status <= 299 && json.is_object())
        if (auto r = json.find("result"); r != json.end() && r->is_boolean() && r->get<bool>()) return {K::Success, {}};
    // Only a complaint about the signature rejects the key, whatever the status. The English form
    // is compared in lower case, so "Signature Error" matches too.
    const std::string message = core::json_text_member_or(json, "message");
    if (message.find("签名错误") != std::string::npos || core::ascii_lower(message).find("signature error") != std::string::npos)
        return {K::Rejected, "kuaidi_signature_rejected"};
    return {K::Other, by_status("kuaidi", status)};
}

// Judges a reply by error_code first, and by resultcode only when no error_code could be read.
// Both the ordinary and the verifying path use it, so a change of kind here also changes when a
// key is rejected.
ProviderOutcome classify_juhe_response(int status, const core::Json& json) {
    using K = ProviderOutcome::Kind;
    const ProviderOutcome fallback{K::Other, by_status("juhe", status)};
    if (!json.is_object()) return fallback;
    auto result = json.find("result");
    // Success needs an object in `result`, since juhe_query_result takes the track from there.
    const bool has_result = result != json.end() && result->is_object();
    const bool good = status >= 200 && status <= 299;
    std::optional<std::int64_t> code;
    if (auto e = json.find("error_code"); e != json.end()) code = read_error_code(*e);
    if (code) {
        switch (*code) {
            // A zero code alone is not enough: with status 200 but `result` null the outcome is
            // juhe_business_response_unknown.
            case 0: return has_result && good ? ProviderOutcome{K::Success, {}} : fallback;
            // The only codes that give Rejected, and so the only ones by which verify_juhe marks a
            // key as rejected.
            case 10001: case 10003: case 10009: return {K::Rejected, "juhe_key_rejected"};
            // From here on the kind is Other: the query fails with its own code, but the key's
            // stored state is left alone.
            case 10002: case 10005: return {K::Other, "courier_key_not_entitled"};
            case 10011: case 204303: return {K::Other, "courier_provider_retry_later"};
            case 10012: case 10013: return {K::Other, "courier_quota_exhausted"};
            case 10020: case 10021: return {K::Other, "courier_provider_suspended"};
            case 204301: case 204302: return {K::Other, "courier_input_rejected"};
            case 204304: return {K::Other, "courier_not_found"};
            case 204305: return {K::Other, "courier_phone_mismatch"};
            default: return fallback;
        }
    }
    auto rc = json.find("resultcode");
    // The value must be the text "200"; a JSON number 200 falls through to the fallback.
    if (has_result && good && rc != json.end() && rc->is_string() && rc->get<std::string>() == "200") return {K::Success, {}};
    return fallback;
}

// An element that is not an object still adds an empty node, so the result has as many nodes as
// the array has elements, in the provider's order.
std::vector<TrackNode> extract_kuaidi100_nodes(const core::Json& items) {
    std::vector<TrackNode> out;
    if (!items.is_array()) return out;
    for (const auto& e : items) {
        TrackNode n;
        if (e.is_object()) {
            // `ftime` wins whenever it is present, even if its text is empty; `time` is read only
            // when it is absent.
            n.time = e.contains("ftime") ? core::json_text_member_or(e, "ftime") : core::json_text_member_or(e, "time");
            n.context = core::json_text_member_or(e, "context");
        }
        out.push_back(std::move(n));
    }
    return out;
}

std::vector<TrackNode> extract_juhe_nodes(const core::Json& items) {
    std::vector<TrackNode> out;
    if (!items.is_array()) return out;
    for (const auto& e : items)
        out.push_back({core::json_text_member_or(e, "datetime"), core::json_text_member_or(e, "remark")});
    // Sorted here so the nodes come out newest first whatever order Juhe lists them in.
    // extract_kuaidi100_nodes keeps the order it receives.
    sort_track_nodes_newest_first(out);
    return out;
}

CourierQueryResult kuaidi100_verification_result(const core::Json& json, std::string_view carrier,
                                                 std::string_view tracking_number) {
    return kuaidi_result_of(json, carrier, tracking_number);
}

// Reads the track from the `result` object of a reply already classified as a success. The state
// comes from status_detail, and its text is chosen separately below.
CourierQueryResult juhe_query_result(const core::Json& json, std::string_view carrier, std::string_view tracking_number) {
    CourierQueryResult r;
    r.carrier = std::string(carrier);
    r.tracking_number = core::trim_copy(tracking_number);
    core::Json result;
    if (json.is_object())
        if (auto it = json.find("result"); it != json.end() && it->is_object()) result = *it;
    const std::string detail = core::json_text_member_or(result, "status_detail");
    r.state = juhe_status_to_state(detail);
    if (result.is_object())
        if (auto l = result.find("list"); l != result.end() && l->is_array()) r.nodes = extract_juhe_nodes(*l);
    // Wording for exact status texts, compared with case after trimming. It overrides the general
    // label: "FAILED" reads 派送失败 and " TIMEOUT " reads 超时, whatever state they were mapped to.
    static const std::pair<std::string_view, std::string_view> kTexts[] = {
        {"ERROR", "查询异常"}, {"FAILED", "派送失败"}, {"在途", "在途"},       {"PENDING", "待查询"},
        {"INVALID", "无效"},   {"TIMEOUT", "超时"},    {"NO_RECORD", "无记录"}, {"运输中", "在途"},
        {"IN_TRANSIT", "在途"},
    };
    // A view into `detail`, which has to outlive the comparisons below.
    const std::string_view t = core::trim_unicode_whitespace(detail);
    if (t.empty()) r.state_text = "未知";
    else {
        // State "0" reads as unknown here instead of taking its usual label, unless the table has
        // a text for the status.
        r.state_text = r.state == "0" ? "未知" : courier_state_label(r.state);
        for (const auto& [k, v] : kTexts)
            if (t == k) r.state_text = std::string(v);
    }
    // Comes after the text is chosen, because reconciling works on state and text together and an
    // assignment after it would undo its work.
    reconcile_query_result_state(r);
    return r;
}

// The delivered flag is derived from the state just for this call; the result has no place for it
// and keeps only state, text and nodes.
void reconcile_query_result_state(CourierQueryResult& result) {
    bool delivered = is_signed_state(result.state);
    reconcile_track_state(result.state, result.state_text, delivered, result.nodes);
}

// The codes that leave this code without a prefix. A new code given by classify_juhe_response
// needs an entry here and a row in courier_tool_error; otherwise the ordinary path wraps it and
// the user sees the general failure.
bool is_courier_error_code(std::string_view t) {
    for (std::string_view c : {"courier_not_found", "courier_phone_mismatch", "courier_input_rejected",
                               "courier_key_not_entitled", "courier_quota_exhausted", "courier_provider_retry_later",
                               "courier_provider_suspended", "courier_carrier_unsupported"})
        if (t == c) return true;
    return false;
}

// Exact codes are tried first, then the credential prefixes, then a general answer, so the
// function has a reply for whatever text comes in.
CourierToolError courier_tool_error(std::string_view t) {
    // Most rows keep the code as the reason. Two do not: courier_track_corrupt is reported as
    // courier_track_read_failed, and courier_digest_key_unavailable as
    // courier_security_unavailable.
    static const std::pair<std::string_view, std::pair<std::string_view, std::string_view>> kExact[] = {
        {"courier_not_found", {"courier_not_found", "未查到该单号的物流信息，请核对单号和快递公司"}},
        {"courier_query_failed", {"courier_query_failed", "快递查询失败，请检查单号或稍后重试"}},
        {"courier_input_invalid", {"courier_input_invalid", "请核对快递公司、运单号和手机号后四位"}},
        {"courier_phone_mismatch", {"courier_phone_mismatch", "收寄件人手机号后 4 位不匹配，请核对后重试"}},
        {"courier_input_rejected", {"courier_input_rejected", "服务商不接受该单号或快递公司，请核对后重试"}},
        {"courier_scope_not_found", {"courier_scope_not_found", "当前案件作用域已失效，未执行快递操作"}},
        {"courier_quota_exhausted", {"courier_quota_exhausted", "聚合数据查询额度已用完，请到聚合数据控制台查看"}},
        {"courier_key_not_entitled",
         {"courier_key_not_entitled", "该 Key 未开通快递查询接口或应用未审核，请到聚合数据控制台确认"}},
        {"courier_track_read_failed", {"courier_track_read_failed", "读取当前案件快递跟踪失败"}},
        {"courier_track_corrupt", {"courier_track_read_failed", "读取当前案件快递跟踪失败"}},
        {"courier_track_write_failed", {"courier_track_write_failed", "保存当前案件快递跟踪失败"}},
        {"courier_provider_suspended", {"courier_provider_suspended", "聚合数据快递接口维护或停用中，可暂时切换到快递100"}},
        {"courier_carrier_unsupported", {"courier_carrier_unsupported", "当前服务商不支持该快递公司，可切换到快递100"}},
        {"courier_provider_retry_later", {"courier_provider_retry_later", "聚合数据这次没查成，请稍后重试"}},
        {"courier_digest_key_unavailable", {"courier_security_unavailable", "快递跟踪安全状态不可用，请稍后重试"}},
    };
    for (const auto& [text, row] : kExact)
        if (t == text) return {std::string(row.first), std::string(row.second)};
    // The provider is read from the id behind the colon: "credential_missing:
    // connector.juhe_express" gets the Juhe sentence, and other ids get the Kuaidi100 one.
    if (t.starts_with("credential_missing:"))
        return {"credential_missing", t.find("juhe") != std::string_view::npos
                                          ? "聚合数据 Key 尚未配置，请到设置 → 外部服务配置"
                                          : "快递100 key 尚未配置，请到设置 → 外部服务配置"};
    // A key refused in an ordinary query and one refused during verification give the same reason,
    // since the user has to enter a new key in both cases.
    if (t.starts_with("credential_not_ready:") || t.starts_with("credential_activation_rejected:"))
        return {"credential_rejected", "快递服务凭据验证未通过，请到设置 → 外部服务重新配置"};
    // Covers an unclear answer as well as a verdict that could not be saved; in both cases the
    // advice is to retry, not to replace the key.
    if (t.starts_with("credential_activation_inconclusive:") || t == "credential_activation_writeback_failed")
        return {"credential_inconclusive", "快递服务凭据暂时无法验证，请稍后重试"};
    // Free texts such as the prefixed provider messages or the one for an empty tracking number
    // end here, so their wording does not reach the user through this function.
    return {"courier_service_unavailable", "快递服务暂时不可用，请稍后重试"};
}

}  // namespace qm::express
