#include "enforcement/court_sms/listing.h"

#include <limits>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/http.h"
#include "foundation/core/utf8.h"
#include "foundation/settings/v5_settings.h"

namespace qm::court_sms {
namespace {

constexpr std::string_view kListPath = "/yzw/yzw-zxfw-sdfw/api/v1/sdfw/getWsListBySdbhNew";

std::string_view yes(bool b) { return b ? "true" : "false"; }

std::vector<std::pair<std::string, std::string>> parse_pairs(const std::optional<std::string>& text) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view item = core::trim_unicode_whitespace(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        out.emplace_back(std::string(core::trim_unicode_whitespace(item.substr(0, eq))),
                         std::string(core::trim_unicode_whitespace(item.substr(eq + 1))));
    }
    return out;
}

// A base URL ("https://host/…") or a bare host: the host, lower-cased.
std::string host_of_setting(std::string_view text) {
    text = core::trim_unicode_whitespace(text);
    if (text.empty()) return {};
    if (auto shape = core::parse_url_shape(text); shape && !shape->host.empty() && text.find("://") != std::string_view::npos)
        return core::ascii_lower(shape->host);
    return core::ascii_lower(text);
}

struct ListSink final : CourtBodySink {
    std::string body;
    bool too_large = false;
    bool head(const CourtResponseHead& h) override {
        status = h.status;
        // Only a 2xx body is read; anything else is judged by its status.
        return h.status >= 200 && h.status <= 299;
    }
    bool chunk(std::string_view bytes) override {
        if (body.size() + bytes.size() > kMaxListBodyBytes) {
            too_large = true;
            return false;
        }
        body.append(bytes);
        return true;
    }
    int status = 0;
};

bool is_text_or_absent(const core::Json& v) { return v.is_string(); }

// Decodes one entry; a repeated member, a present text member that is not
// a string (c_fymc may also be null) or a non-object fails.
std::optional<ZxfwDoc> decode_doc(const core::Json& v) {
    if (!v.is_object()) return std::nullopt;
    ZxfwDoc d;
    bool seen[5] = {};
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        const core::Json& m = it.value();
        int idx = -1;
        std::string* field = nullptr;
        if (k == "c_wsmc") idx = 0, field = &d.c_wsmc;
        else if (k == "c_wjgs") idx = 1, field = &d.c_wjgs;
        else if (k == "wjlj") idx = 2, field = &d.wjlj;
        else if (k == "c_fymc") idx = 3;
        else if (k == "c_wsbh") idx = 4, field = &d.c_wsbh;
        if (idx < 0) continue;
        if (seen[idx]) return std::nullopt;
        seen[idx] = true;
        if (idx == 3) {
            if (m.is_null()) continue;
            if (!m.is_string()) return std::nullopt;
            d.c_fymc = m.get<std::string>();
            continue;
        }
        if (!is_text_or_absent(m)) return std::nullopt;
        *field = m.get<std::string>();
    }
    return d;
}

bool flag_member_true(const core::Json& m) {
    if (m.is_boolean()) return m.get<bool>();
    if (m.is_number_integer() || m.is_number_unsigned()) return m == 1;
    if (m.is_string()) {
        const std::string s = m.get<std::string>();
        std::string t(core::trim_unicode_whitespace(s));
        for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (t == "TRUE") return true;
        return t == "1" || t == "Y";
    }
    return false;
}

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159) || c == 0x2028 || c == 0x2029; }

std::string document_identity(const ZxfwDoc& d) {
    std::string id(core::trim_unicode_whitespace(d.c_wsbh));
    if (!id.empty()) return id;
    id = std::string(core::trim_unicode_whitespace(d.c_wsmc));
    id.push_back('\0');
    id += core::ascii_lower(core::trim_unicode_whitespace(d.c_wjgs));
    id.push_back('\0');
    // Only an absolute URL gives a path; anything else leaves it empty.
    if (auto shape = core::parse_url_shape(d.wjlj); shape && d.wjlj.find("://") != std::string::npos) id += shape->path;
    return id;
}

}  // namespace

CourtNetworkSettings court_network_settings(const settings::V5Settings* s) {
    CourtNetworkSettings out;
    const settings::V5ServiceEndpoints* e = s && s->service_endpoints ? &*s->service_endpoints : nullptr;
    if (!e) return out;
    if (e->court_delivery_base_url) {
        if (auto h = host_of_setting(*e->court_delivery_base_url); !h.empty()) out.platform_host = h;
    }
    if (e->court_delivery_storage_host) out.storage_host = host_of_setting(*e->court_delivery_storage_host);
    out.overrides.resolve_map = parse_pairs(e->court_delivery_resolve_map);
    out.overrides.connect_map = parse_pairs(e->court_delivery_connect_map);
    if (e->court_delivery_ca_file) out.overrides.ca_file = std::string(core::trim_unicode_whitespace(*e->court_delivery_ca_file));
    return out;
}

std::shared_ptr<CourtTransport> transport_of(const CourtSmsServices& services) {
    return services.transport ? services.transport : make_default_court_transport(services.network.overrides);
}

void court_log(const CourtSmsServices& services, std::string line) {
    if (services.log) services.log(std::move(line));
    else base::append_diagnostic_log_line(std::move(line));
}

bool body_needs_verification(std::string_view text) {
    // Every marker is Chinese or ASCII, so ASCII lower-casing finds what a
    // full Unicode lower-casing would.
    const std::string lower = core::ascii_lower(text);
    for (std::string_view marker : {"验证", "口令", "captcha", "verify"})
        if (lower.find(marker) != std::string::npos) return true;
    return false;
}

bool payload_needs_verification(const core::Json& value) {
    if (!value.is_object()) return false;
    for (const char* key : {"isNeedCaptcha", "needCaptcha", "isNeedYzm", "needYzm", "needVerify", "isNeedVerify"}) {
        auto it = value.find(key);
        if (it != value.end() && flag_member_true(*it)) return true;
    }
    for (const char* key : {"msg", "message", "msgText", "messageText", "errorMsg", "errorMessage", "resultMsg", "desc",
                            "info"}) {
        auto it = value.find(key);
        if (it != value.end() && it->is_string() && body_needs_verification(it->get<std::string>())) return true;
    }
    return false;
}

std::string court_display_name(std::string_view c_wsmc) {
    std::string kept;
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < c_wsmc.size() && count < 100;) {
        const core::Utf8Step step = core::decode_utf8_at(c_wsmc, pos);
        pos += step.length;
        if (is_control(step.scalar)) continue;
        core::append_utf8(kept, step.scalar);
        ++count;
    }
    std::string out(core::trim_unicode_whitespace(kept));
    return out.empty() ? std::string("法院文书") : out;
}

std::expected<CourtSmsListing, CourtDeliveryReason> list_court_sms_documents(std::string_view sms,
                                                                             const CourtSmsServices& services) {
    const std::string& host = services.network.platform_host;
    const ParsedCourtSms parsed = parse_court_sms(sms, host);
    CourtSmsListing out;
    out.court = parsed.court;
    out.case_no = parsed.case_no;
    if (!parsed.link) {
        court_log(services, "[court-sms] stage=parse outcome=no_link chars=" + std::to_string(core::count_scalars(sms)) +
                                " has_case_no=" + std::string(yes(parsed.case_no.has_value())));
        out.note = std::string(kNoLinkNote);
        return out;
    }
    const ZxfwLink& link = *parsed.link;
    out.link = link;
    out.delivery_ref = delivery_ref_for(link);

    auto fail = [&](CourtDeliveryReason r) -> std::expected<CourtSmsListing, CourtDeliveryReason> {
        court_log(services, "[court-sms] stage=list outcome=failed reason=" + std::string(reason_code(r)) +
                                " retryable=" + std::string(yes(reason_retryable(r))));
        return std::unexpected(r);
    };

    const std::string endpoint = "https://" + host + std::string(kListPath);
    auto shape = core::parse_url_shape(endpoint);
    if (!shape || "https://" + shape->host + shape->path != endpoint || shape->has_query || shape->has_fragment)
        return fail(CourtDeliveryReason::fixed_endpoint_violation);
    court_log(services, "[court-sms] stage=list_request host=" + shape->host +
                            " has_qdbh=" + std::string(yes(!core::is_blank(link.qdbh))) +
                            " has_sdbh=" + std::string(yes(!core::is_blank(link.sdbh))) +
                            " has_sdsin=" + std::string(yes(!core::is_blank(link.sdsin))));
    if (shape->scheme != "https" || shape->has_userinfo || shape->port.value_or(0) != 443 || shape->host.empty() ||
        core::ascii_lower(shape->host) != core::ascii_lower(host))
        return fail(CourtDeliveryReason::unsafe_network_target);

    auto transport = transport_of(services);
    auto addresses = transport->resolve(shape->host, 443);
    if (!addresses) return fail(addresses.error());
    std::string chosen;
    for (const auto& a : *addresses)
        if (is_public_address(a)) {
            chosen = a;
            break;
        }
    if (chosen.empty())
        for (const auto& a : *addresses)
            if (is_benchmarking_range_address(a)) {
                chosen = a;
                break;
            }
    if (chosen.empty()) return fail(CourtDeliveryReason::unsafe_network_target);

    core::Json body = core::Json::object();
    body["qdbh"] = link.qdbh;
    body["sdbh"] = link.sdbh;
    body["sdsin"] = link.sdsin;
    CourtRequest req;
    req.url = endpoint;
    req.method = "POST";
    req.headers = {{"content-type", "application/json"},
                   {"origin", "https://" + host},
                   {"referer", "https://" + host + "/zxfw/"}};
    req.body = body.dump();
    req.address = chosen;
    req.port = 443;
    ListSink sink;
    auto sent = transport->send(req, sink);
    if (!sent) return fail(sent.error());
    const int status = sent->head.status;
    if (status >= 300 && status <= 399) {
        court_log(services, "[court-sms] stage=list_response outcome=redirect_rejected http_status=" + std::to_string(status));
        return fail(CourtDeliveryReason::fixed_endpoint_violation);
    }
    if (status < 200 || status > 299) {
        court_log(services, "[court-sms] stage=list_response outcome=http_status http_status=" + std::to_string(status));
        return fail(CourtDeliveryReason::http_status);
    }
    if (sink.too_large) return fail(CourtDeliveryReason::invalid_list_response);
    if (sent->stopped) return fail(CourtDeliveryReason::transport_unavailable);

    core::JsonReadOptions ro;
    ro.duplicate_keys = core::DuplicateKeys::KeepAll;
    auto json = core::parse_json(sink.body, ro);
    if (!json) {
        const bool needs = body_needs_verification(core::to_valid_utf8_lossy(sink.body));
        court_log(services, "[court-sms] stage=list_payload outcome=not_json needs_verification=" + std::string(yes(needs)));
        return fail(needs ? CourtDeliveryReason::verification_required : CourtDeliveryReason::invalid_list_response);
    }
    const bool needs = payload_needs_verification(*json);
    const core::Json* code = nullptr;
    if (json->is_object())
        if (auto it = json->find("code"); it != json->end()) code = &*it;
    const bool code_ok = code && (code->is_number_integer() || code->is_number_unsigned()) && *code == 200;
    if (!code_ok) {
        std::string shown = "None";
        if (code && code->is_number_integer()) shown = "Some(" + std::to_string(code->get<std::int64_t>()) + ")";
        else if (code && code->is_number_unsigned() &&
                 code->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            shown = "Some(" + std::to_string(code->get<std::uint64_t>()) + ")";
        court_log(services, "[court-sms] stage=list_payload outcome=bad_code code=" + shown +
                                " needs_verification=" + std::string(yes(needs)));
        return fail(needs ? CourtDeliveryReason::verification_required : CourtDeliveryReason::invalid_list_response);
    }
    auto data_it = json->find("data");
    const bool data_missing = data_it == json->end() || data_it->is_null();
    if (needs && data_missing) {
        court_log(services, "[court-sms] stage=list_payload outcome=empty_data_needs_verification");
        return fail(CourtDeliveryReason::verification_required);
    }
    if (data_missing || !data_it->is_array()) return fail(CourtDeliveryReason::invalid_list_response);
    std::vector<ZxfwDoc> docs;
    for (const auto& entry : *data_it) {
        auto d = decode_doc(entry);
        if (!d) return fail(CourtDeliveryReason::invalid_list_response);
        docs.push_back(std::move(*d));
    }
    if (docs.size() > kMaxCourtDocuments) return fail(CourtDeliveryReason::too_many_documents);
    court_log(services, "[court-sms] stage=list outcome=ok docs=" + std::to_string(docs.size()) +
                            " has_case_no=" + std::string(yes(parsed.case_no.has_value())));

    for (auto& d : docs) {
        std::string identity = "court-document";
        identity.push_back('\0');
        identity += out.delivery_ref;
        identity.push_back('\0');
        identity += document_identity(d);
        CourtDocument doc{core::sha256_hex(identity), std::move(d)};
        out.summaries.push_back({doc.document_ref, court_display_name(doc.doc.c_wsmc), "application/pdf"});
        out.documents.push_back(std::move(doc));
    }
    if (!out.court)
        for (const auto& d : out.documents)
            if (d.doc.c_fymc) {
                out.court = d.doc.c_fymc;
                break;
            }
    out.has_link = true;
    out.requires_user_confirmation = !out.documents.empty();
    return out;
}

}  // namespace qm::court_sms
