/*
 * Turns named tool calls with JSON arguments into HTTP requests to the legal-data service, sends
 * them, and maps the answers and failures to typed results. Arguments are first gathered into a
 * record with descriptive names; for the two statute searches and the statute vector search that
 * record feeds both the request body and the cache key, while other tools pass arguments through
 * or pick from them. Sending checks the key, makes one attempt, repeats it once for vector
 * searches that failed in a retryable way, and adds up the credits reported across attempts.
 * Prices, error codes and a balance comparison against an earlier snapshot rest on the same tables
 * and error kinds.
 */
#include "law/yuandian/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_member.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "law/yuandian/catalogs.h"

namespace qm::yuandian {

namespace {

// ---------------------------------------------------------------- argument readers

std::optional<std::uint32_t> u32_arg(const Json& args, std::string_view key) {
    // Yields a value only for a JSON integer from 0 to 4294967295. Text such as "10", fractions,
    // negatives and larger numbers count as absent, so callers fall back to their default instead
    // of receiving a wrapped number.
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(std::string(key));
    if (it == args.end()) return std::nullopt;
    // The unsigned case comes first because the JSON library also reports unsigned numbers as
    // integers; reading a huge unsigned value as int64 could turn it negative.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v < 4294967296ull) return static_cast<std::uint32_t>(v);
        return std::nullopt;
    }
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v >= 0 && v < 4294967296ll) return static_cast<std::uint32_t>(v);
    }
    return std::nullopt;
}

// Non-string elements are dropped without failing the whole list, so ["a", 1, "b"] gives a and b.
// A present but empty array gives an empty vector, not nullopt; vector_body later leaves such a
// list out of the filter.
std::optional<std::vector<std::string>> string_array_arg(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(std::string(key));
    if (it == obj.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// Copies the named arguments with their JSON type unchanged and ignores the rest, so unknown
// arguments reach neither the request nor a cache key made from its body. Arguments that are not
// an object give an empty object.
Json pick_args(const Json& args, std::initializer_list<std::string_view> keys) {
    Json out = Json::object();
    if (!args.is_object()) return out;
    for (auto k : keys) {
        auto it = args.find(std::string(k));
        if (it != args.end()) out[std::string(k)] = *it;
    }
    // Sorted keys make equal arguments serialize alike whatever order the caller used, which the
    // cache key depends on.
    return core::with_sorted_keys(out);
}

// A missing argument adds no pair at all, rather than a parameter with an empty value. The name is
// what goes into the URL, the key is where the value is looked up in the arguments.
void query_pair_from_arg(std::vector<std::pair<std::string, std::string>>& q, const Json& args,
                         std::string_view name, std::string_view key) {
    if (auto v = core::json_text_member(args, key)) q.emplace_back(std::string(name), *v);
}

// ---------------------------------------------------------------- search records

// The law and regulation search record, with the record's names.
Json search_record(const Json& args, bool keyword_always) {
    // Each table row pairs the record's field name with the argument key it is read from. Absent
    // arguments leave no field behind. yuandian_cache_key uses this record as it stands, while
    // build_yuandian_request passes it through to_service_search_fields first, so renaming a field
    // here changes cache keys and must be matched in that function's table.
    Json r = Json::object();
    auto kw = core::json_text_member(args, "keyword");
    // With keyword_always, as for search_laws, a missing keyword becomes an empty string;
    // search_regulations omits the field instead.
    if (kw || keyword_always) r["keyword"] = kw.value_or("");
    static const std::vector<std::pair<std::string_view, std::string_view>> texts{
        {"search_mode", "search_mode"}, {"fgmc", "fgmc"},         {"effect_level", "xljb_1"},
        {"region", "dy"},               {"validity", "sxx"},      {"publisher", "fbbm"}};
    for (const auto& [name, key] : texts)
        if (auto v = core::json_text_member(args, key)) r[std::string(name)] = *v;
    if (auto k = u32_arg(args, "top_k")) r["top_k"] = *k;
    static const std::vector<std::pair<std::string_view, std::string_view>> dates{
        {"publish_date_start", "fbrq_start"},
        {"publish_date_end", "fbrq_end"},
        {"implement_date_start", "ssrq_start"},
        {"implement_date_end", "ssrq_end"}};
    for (const auto& [name, key] : dates)
        if (auto v = core::json_text_member(args, key)) r[std::string(name)] = *v;
    return r;
}

// Strips trailing province and city suffixes repeatedly, so "广东省" becomes "广东" and "北京市" becomes
// "北京". The suffix length is taken in bytes because each character spans several bytes in UTF-8.
// Text made up of suffixes alone ends up empty.
std::string trim_region(std::string_view text) {
    std::string_view t = core::trim_unicode_whitespace(text);
    for (;;) {
        if (t.ends_with("省")) t.remove_suffix(std::string_view("省").size());
        else if (t.ends_with("市")) t.remove_suffix(std::string_view("市").size());
        else break;
    }
    return std::string(t);
}

// Maps record names back to the service's own field names, the reverse of the tables in
// search_record. Fields without a row, such as keyword, fgmc and top_k, keep their names. Takes
// the record by value because it is edited in place.
Json to_service_search_fields(Json r) {
    static const std::vector<std::pair<std::string_view, std::string_view>> renames{
        {"effect_level", "xljb_1"},       {"region", "dy"},               {"validity", "sxx"},
        {"publisher", "fbbm"},            {"publish_date_start", "fbrq_start"},
        {"publish_date_end", "fbrq_end"}, {"implement_date_start", "ssrq_start"},
        {"implement_date_end", "ssrq_end"}};
    for (const auto& [from, to] : renames) {
        auto it = r.find(std::string(from));
        if (it == r.end()) continue;
        // The value has to be copied out before the erase, which destroys the element the iterator
        // points to.
        Json v = *it;
        r.erase(std::string(from));
        if (to == "dy" && v.is_string()) v = trim_region(v.get<std::string>());
        r[std::string(to)] = std::move(v);
    }
    // The mode goes out in upper case, so "and" is sent as "AND". Just ASCII letters change; bytes
    // of multi-byte characters lie outside a to z and pass untouched.
    if (auto it = r.find("search_mode"); it != r.end() && it->is_string()) {
        std::string m = it->get<std::string>();
        for (char& c : m)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        *it = m;
    }
    return core::with_sorted_keys(r);
}

// Flattens the nested fatiao_filter argument into a record with descriptive names. The query field
// is set even when the argument is missing, which vector_body relies on when it reads it with
// at().
Json vector_record(const Json& args) {
    Json r = Json::object();
    r["query"] = core::json_text_member(args, "query").value_or("");
    if (args.is_object())
        if (auto it = args.find("rewrite_flag"); it != args.end() && it->is_boolean()) r["rewrite_flag"] = *it;
    // Points into args rather than copying, so it is valid just as long as args is. It stays null
    // when fatiao_filter is missing or not an object, and both filter steps below are then
    // skipped.
    const Json* filter = nullptr;
    if (args.is_object())
        if (auto it = args.find("fatiao_filter"); it != args.end() && it->is_object()) filter = &*it;
    if (filter) {
        if (auto v = string_array_arg(*filter, "sxx")) r["validities"] = *v;
        if (auto v = string_array_arg(*filter, "effect1")) r["effect_levels"] = *v;
    }
    if (auto n = u32_arg(args, "return_num")) r["return_num"] = *n;
    if (filter) {
        if (auto v = core::json_text_member(*filter, "law_start")) r["implement_date_start"] = *v;
        if (auto v = core::json_text_member(*filter, "law_end")) r["implement_date_end"] = *v;
    }
    return r;
}

// Rebuilds the service's nested filter from the flat record and fills in defaults: rewrite_flag
// true and return_num 45. The defaults are added here and not in vector_record, so a cache key for
// a call without return_num does not contain 45; changing a default leaves existing keys as they
// are.
Json vector_body(const Json& rec) {
    Json filter = Json::object();
    if (auto it = rec.find("effect_levels"); it != rec.end() && !it->empty()) filter["effect1"] = *it;
    if (auto it = rec.find("validities"); it != rec.end() && !it->empty()) filter["sxx"] = *it;
    if (auto it = rec.find("implement_date_start"); it != rec.end()) filter["law_start"] = *it;
    if (auto it = rec.find("implement_date_end"); it != rec.end()) filter["law_end"] = *it;
    Json body = Json::object();
    body["query"] = rec.at("query");
    body["rewrite_flag"] = rec.contains("rewrite_flag") ? rec.at("rewrite_flag") : Json(true);
    body["return_num"] = rec.contains("return_num") ? rec.at("return_num") : Json(45);
    // The filter object is sent only when at least one condition was set; a call with empty lists
    // and no dates carries no fatiao_filter.
    if (!filter.empty()) body["fatiao_filter"] = filter;
    return core::with_sorted_keys(body);
}

YuandianRequest post(std::string path, Json body, std::uint32_t credits) {
    YuandianRequest r;
    r.method = "POST";
    r.path = std::move(path);
    r.body = std::move(body);
    r.estimated_credits = credits;
    return r;
}
// The body is set to null on purpose: yuandian_cache_key tells a query-string request from a body
// request by that null.
YuandianRequest get(std::string path, std::vector<std::pair<std::string, std::string>> query,
                    std::uint32_t credits) {
    YuandianRequest r;
    r.method = "GET";
    r.path = std::move(path);
    r.query = std::move(query);
    r.body = nullptr;
    r.estimated_credits = credits;
    return r;
}

// The path must start with a slash, since the first character is cut off before the lookup:
// "/rh_ft_search" is priced as "rh_ft_search".
std::uint32_t price(std::string_view path) { return legal_data_tool_unit_price(path.substr(1)); }

// Accepts an optional sign followed by digits and nothing else, so "-12" and "+200" parse while
// "", "-", " 5" and "1.5" give nullopt. Values outside the int64 range also give nullopt.
std::optional<std::int64_t> parse_signed_decimal(std::string_view t) {
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        neg = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    // The magnitude is parsed as unsigned so that the lowest int64 fits: its magnitude is one more
    // than INT64_MAX. Negating in unsigned arithmetic avoids the signed overflow that negating
    // after the cast would cause for that value.
    if (neg) {
        if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - v);
    }
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

// The service code may arrive as a number or as decimal text, so 200 and "200" are read alike. A
// missing, fractional or out-of-range code gives nullopt, which yuandian_business_error treats as
// no error reported.
std::optional<std::int64_t> envelope_code(const Json& body) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find("code");
    if (it == body.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v < (1ull << 63)) return static_cast<std::int64_t>(v);
        return std::nullopt;
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_string()) return parse_signed_decimal(it->get_ref<const std::string&>());
    return std::nullopt;
}

// Only the haystack is lowered, so the needle has to be passed in lower case already, as in "vip";
// "VIP" would never match.
bool contains_ci(std::string_view hay, std::string_view needle) {
    std::string h(hay);
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
    return h.find(needle) != std::string::npos;
}

// Accepts 1 to 160 characters drawn from letters, digits, hyphen, dot, underscore and colon. An
// empty receipt is refused.
bool valid_receipt(std::string_view r) {
    if (r.empty() || r.size() > 160) return false;
    for (unsigned char c : r)
        if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':')) return false;
    return true;
}

// Decides whether a vector search may be sent again. A network failure qualifies only if no
// connection was made, because a request that reached the service may already have been processed.
// HTTP statuses and business codes from 500 to 599 qualify as well; a parse failure or a 429 does
// not.
bool is_retryable_semantic_failure(const YuandianError& e) {
    switch (e.kind) {
        case YuandianError::Kind::Network: return !e.connected;
        case YuandianError::Kind::BadStatus: return e.status >= 500 && e.status <= 599;
        case YuandianError::Kind::Business: return e.code >= 500 && e.code <= 599;
        default: return false;
    }
}

}  // namespace

// ---------------------------------------------------------------- errors

YuandianError YuandianError::network(std::string text, bool connected) {
    YuandianError e;
    e.kind = Kind::Network;
    e.text = std::move(text);
    e.connected = connected;
    return e;
}
YuandianError YuandianError::bad_status(std::uint16_t status, std::string body) {
    YuandianError e;
    e.kind = Kind::BadStatus;
    e.status = status;
    e.text = std::move(body);
    return e;
}
YuandianError YuandianError::parse(std::string text) {
    YuandianError e;
    e.kind = Kind::Parse;
    e.text = std::move(text);
    return e;
}
YuandianError YuandianError::business(std::int64_t code, std::string message) {
    YuandianError e;
    e.kind = Kind::Business;
    e.code = code;
    e.text = std::move(message);
    return e;
}
YuandianError YuandianError::plain(std::string text) {
    YuandianError e;
    e.kind = Kind::Plain;
    e.text = std::move(text);
    return e;
}
// The inner error sits behind a shared pointer to const, since a type cannot hold itself by value.
// Copies of the wrapper therefore share one inner error. The retry count matters for the message
// of SemanticUnavailable.
YuandianError YuandianError::wrap(Kind kind, YuandianError inner, std::uint32_t retries) {
    YuandianError e;
    e.kind = kind;
    e.inner = std::make_shared<const YuandianError>(std::move(inner));
    e.retries = retries;
    return e;
}

std::string YuandianError::display() const {
    switch (kind) {
        case Kind::MissingKey: return "元典 API key 未配置(请到设置里填入)";
        case Kind::Network: return fmt::format("元典网络错误:{}", text);
        case Kind::BadStatus: return fmt::format("元典 HTTP {}:{}", status, text);
        case Kind::Parse: return fmt::format("元典响应解析失败:{}", text);
        case Kind::Business: return fmt::format("元典业务错误 code={}:{}", code, text);
        // Joins the inner failure's text with an instruction to go on with the keyword case
        // searches and to state in the result that semantic search took no part. The tool names in
        // the text must match those build_yuandian_request accepts.
        case Kind::SemanticUnavailable:
            return fmt::format(
                "{}；元典语义检索通道当前不可用（已重试 {} 次），本轮改用 `search_cases_normal` / "
                "`search_cases_authority` 关键词检索继续，并在最终交付里如实说明语义通道未参与",
                inner ? inner->display() : std::string(), retries);
        // These wrappers add no words of their own: the reader sees the inner error's text, while
        // callers can still tell the kinds apart.
        case Kind::Wrapped:
        case Kind::OutcomeUncertain: return inner ? inner->display() : std::string();
        case Kind::Plain: return text;
    }
    return text;
}

std::optional<YuandianErrorCode> yuandian_error_code(const YuandianError& e) {
    using K = YuandianError::Kind;
    // The flag marks rate limiting and is set for HTTP 429 alone.
    auto c = [](std::string code, bool rate = false) { return YuandianErrorCode{std::move(code), rate}; };
    switch (e.kind) {
        case K::BadStatus:
            if (e.status == 401) return c("yuandian_unauthorized");
            if (e.status == 403) return c(contains_ci(e.text, "vip") ? "yuandian_vip_required" : "yuandian_unauthorized");
            if (e.status == 429) return c("yuandian_rate_limited", true);
            return c("yuandian_provider_failed");
        case K::Business:
            // Business code 401 covers several causes, so the message decides. Words for invalid
            // or disabled mean a bad key; words for points or balance mean credits have run out.
            // The key check runs first, so a message containing both kinds is reported as
            // unauthorized.
            if (e.code == 401) {
                if (e.text.find("无效") != std::string::npos || e.text.find("禁用") != std::string::npos)
                    return c("yuandian_unauthorized");
                if (e.text.find("积分") != std::string::npos || e.text.find("余额") != std::string::npos)
                    return c("yuandian_credits_exhausted");
                return c("yuandian_provider_failed");
            }
            // Unlike HTTP 403, a business 403 that does not mention vip counts as a provider
            // failure and not as unauthorized.
            if (e.code == 403 && contains_ci(e.text, "vip")) return c("yuandian_vip_required");
            return c("yuandian_provider_failed");
        case K::Parse: return c("yuandian_provider_failed");
        case K::SemanticUnavailable:
            // Matches a business 500 whose message was present but empty. When the message is
            // missing altogether, yuandian_business_error puts in a default text, so that case
            // takes the general code below.
            if (e.inner && e.inner->kind == K::Business && e.inner->code == 500 && e.inner->text.empty())
                return c("yuandian_semantic_business_500_after_retry");
            return c("yuandian_semantic_search_unavailable_after_retry");
        case K::MissingKey:
        case K::Plain: return c("yuandian_credential_failed");
        // Network failures and the two transparent wrappers carry no code; the caller gets nullopt
        // and has to work from the error itself, for example through is_outcome_uncertain.
        case K::Network:
        case K::Wrapped:
        case K::OutcomeUncertain: return std::nullopt;
    }
    return std::nullopt;
}

bool is_outcome_uncertain(const YuandianError& e) {
    if (e.kind == YuandianError::Kind::OutcomeUncertain) return true;
    // A request that reached the service and then lost its answer.
    if (e.kind == YuandianError::Kind::Network) return e.connected;
    // Looks through Wrapped to the error inside. SemanticUnavailable is not followed:
    // send_yuandian_request creates it only after two retryable failures, and a connected network
    // failure is not retryable.
    if (e.kind == YuandianError::Kind::Wrapped && e.inner) return is_outcome_uncertain(*e.inner);
    return false;
}

// ---------------------------------------------------------------- requests

std::uint32_t legal_data_tool_unit_price(std::string_view endpoint) {
    // The securities catalog is searched before the fixed table, so its price wins if an endpoint
    // appears in both. Names are compared without the leading slash. An endpoint found in neither
    // gives 0, so a new endpoint needs a row here or in the catalog to be counted.
    for (const auto& m : securities_catalog())
        if (m.path.substr(1) == endpoint) return m.credits;
    struct Row {
        std::string_view name;
        std::uint32_t credits;
    };
    static constexpr Row table[] = {
        {"rh_ft_detail", 1},
        {"rh_enterpriseSearch", 1},
        {"rh_fg_search", 5},
        {"rh_ft_search", 5},
        {"rh_fg_detail", 5},
        {"rh_ptal_search", 5},
        {"rh_qwal_search", 5},
        {"rh_enterpriseIcp", 5},
        {"rh_enterpriseBrand", 5},
        {"rh_enterprisePatent", 5},
        {"rh_enterpriseSoftRight", 5},
        {"rh_enterpriseWorksRight", 5},
        {"rh_case_details", 10},
        {"rh_company_info", 10},
        {"rh_company_detail", 10},
        {"rh_enterprisePledge", 10},
        {"rh_enterpriseWritAgg", 10},
        {"rh_enterpriseBaseInfo", 10},
        {"rh_enterpriseWritList", 10},
        {"rh_enterpriseGuaranty", 10},
        {"rh_enterprisePunishment", 10},
        {"rh_enterpriseExecutions", 10},
        {"rh_enterpriseCourtNotice", 10},
        {"rh_enterpriseAnnualReport", 10},
        {"rh_enterpriseCorporateTax", 10},
        {"rh_enterpriseFrozenEquity", 10},
        {"rh_enterpriseSeriousIllegal", 10},
        {"rh_enterpriseExecutedPerson", 10},
        {"rh_enterpriseAbnormalOperation", 10},
        {"rh_enterpriseCourtSessionNotice", 10},
        {"law_vector_search", 15},
        {"case_vector_search", 15},
        {"rh_enterpriseOutInvest", 20},
        {"rh_enterpriseChangeInfo", 20},
        {"rh_enterpriseAggregationSummary", 20},
        {"hall_detect", 50},
    };
    for (const auto& r : table)
        if (r.name == endpoint) return r.credits;
    return 0;
}

// This check limits the automatic retry in send_yuandian_request to the two semantic searches. The
// comparison is exact and includes the leading slash, as in YuandianRequest::path.
bool is_vector_search_path(std::string_view path) {
    return path == "/law_vector_search" || path == "/case_vector_search";
}

std::expected<YuandianRequest, YuandianError> build_yuandian_request(std::string_view tool, const Json& args) {
    // The chain matches tool names exactly and builds the request without sending anything. Bad
    // input that is detected here comes back as a Parse error, with the offending name or the
    // validator's text inside.
    if (tool == "search_laws") {
        return post("/rh_ft_search", to_service_search_fields(search_record(args, true)), price("/rh_ft_search"));
    }
    if (tool == "search_regulations") {
        return post("/rh_fg_search", to_service_search_fields(search_record(args, false)), price("/rh_fg_search"));
    }
    if (tool == "get_law_article") {
        // An fgid takes precedence over the other arguments: the call then fetches the whole
        // regulation from the detail endpoint at 5 credits, instead of a single article at 1.
        if (auto fgid = core::json_text_member(args, "fgid")) {
            Json body = Json::object();
            body["id"] = *fgid;
            return post("/rh_fg_detail", body, price("/rh_fg_detail"));
        }
        return post("/rh_ft_detail", pick_args(args, {"id", "fgmc", "ftnum", "refer_date"}), price("/rh_ft_detail"));
    }
    if (tool == "get_regulation_detail")
        return post("/rh_fg_detail", pick_args(args, {"id", "fgmc", "refer_date"}), price("/rh_fg_detail"));
    if (tool == "get_case_detail") {
        std::vector<std::pair<std::string, std::string>> q;
        for (auto k : {"type", "id", "ah"}) query_pair_from_arg(q, args, k, k);
        return get("/rh_case_details", std::move(q), price("/rh_case_details"));
    }
    if (tool == "law_vector_search")
        return post("/law_vector_search", vector_body(vector_record(args)), price("/law_vector_search"));
    if (tool == "case_vector_search")
        return post("/case_vector_search", pick_args(args, {"query", "rewrite_flag", "wenshu_filter", "return_num"}),
                    price("/case_vector_search"));
    // The case and announcement searches forward the caller's arguments whole, with sorted keys,
    // so an unknown argument does reach the service here.
    if (tool == "search_cases_normal")
        return post("/rh_ptal_search", core::with_sorted_keys(args), price("/rh_ptal_search"));
    if (tool == "search_cases_authority")
        return post("/rh_qwal_search", core::with_sorted_keys(args), price("/rh_qwal_search"));
    if (tool == "search_listed_announcements")
        return post("/rh_ssgsgg_search", core::with_sorted_keys(args), price("/rh_ssgsgg_search"));
    if (tool == "verify_legal_citations") return post("/hall_detect", pick_args(args, {"text"}), 50);
    if (tool == "enterprise_search") {
        const std::string name = core::json_text_member(args, "name").value_or("");
        // A missing or unusable top_k becomes 10. The same number is sent as "num" in profile mode
        // and as "top_k" otherwise, because the two endpoints name it differently; the price is 10
        // against 1.
        const std::string n = std::to_string(u32_arg(args, "top_k").value_or(10));
        if (core::json_text_member(args, "mode") == "profile")
            return get("/rh_company_info", {{"name", name}, {"num", n}}, 10);
        return get("/rh_enterpriseSearch", {{"name", name}, {"top_k", n}}, 1);
    }
    if (tool == "enterprise_dataset") {
        const std::string name = core::json_text_member(args, "dataset").value_or("");
        const EnterpriseDataset* d = find_enterprise_dataset(name);
        if (!d) return std::unexpected(YuandianError::parse("unsupported_enterprise_dataset:" + name));
        std::vector<std::pair<std::string, std::string>> q;
        query_pair_from_arg(q, args, "id", "id");
        query_pair_from_arg(q, args, "tyshxydm", "tyshxydm");
        // The catalog's paging value picks the extra parameter. For page numbers, a missing page
        // and page 0 both become 1. A year has no default, so a call without a usable one fails
        // here before any credits are spent.
        if (d->paging == 1) {
            std::uint32_t p = u32_arg(args, "page").value_or(1);
            q.emplace_back("pageNo", std::to_string(p == 0 ? 1 : p));
        } else if (d->paging == 2) {
            auto y = u32_arg(args, "year");
            if (!y) return std::unexpected(YuandianError::parse(std::string(d->dataset) + " 需要 year 参数"));
            q.emplace_back("year", std::to_string(*y));
        }
        return get(std::string(d->path), std::move(q), d->credits);
    }
    if (tool == "search_securities_laws" || tool == "search_securities_disclosures") {
        auto v = validate_securities_args(tool, args);
        if (!v) return std::unexpected(YuandianError::parse(v.error()));
        return post(std::string(v->mode->path), core::with_sorted_keys(v->args), v->mode->credits);
    }
    return std::unexpected(YuandianError::parse("unsupported_connector_tool:" + std::string(tool)));
}

// Returns the endpoint without its slash and a JSON payload that together identify a call. Tools
// with a named branch get a key from their arguments; the rest build the real request and use its
// body or query, so invalid arguments fail here with the same error as when building.
std::expected<std::pair<std::string, Json>, YuandianError> yuandian_cache_key(std::string_view tool, const Json& args) {
    auto refer = [&] { return core::json_text_member(args, "refer_date").value_or(""); };
    auto keyed = [&](std::string endpoint, std::string key) {
        // The reference date is part of the key, so the same article looked up for two dates is
        // kept apart; a call without a date stores an empty string.
        Json p = Json::object();
        p["key"] = std::move(key);
        p["refer_date"] = refer();
        return std::pair<std::string, Json>{std::move(endpoint), std::move(p)};
    };
    if (tool == "search_laws") return std::pair<std::string, Json>{"rh_ft_search", core::with_sorted_keys(search_record(args, true))};
    if (tool == "search_regulations")
        return std::pair<std::string, Json>{"rh_fg_search", core::with_sorted_keys(search_record(args, false))};
    if (tool == "law_vector_search")
        return std::pair<std::string, Json>{"law_vector_search", core::with_sorted_keys(vector_record(args))};
    if (tool == "get_law_article") {
        // Mirrors the precedence in build_yuandian_request. Lookups by fgid share their endpoint
        // name and key form with get_regulation_detail, so both tools arrive at one entry for the
        // same id and date. Without an id the key is name and article number joined by a hyphen,
        // for example "民法典-10".
        if (auto fgid = core::json_text_member(args, "fgid")) return keyed("rh_fg_detail", *fgid);
        if (auto id = core::json_text_member(args, "id")) return keyed("rh_ft_detail", *id);
        return keyed("rh_ft_detail", core::json_text_member(args, "fgmc").value_or("") + "-" +
                                         core::json_text_member(args, "ftnum").value_or(""));
    }
    if (tool == "get_regulation_detail") {
        auto key = core::json_text_member(args, "id");
        if (!key) key = core::json_text_member(args, "fgmc");
        return keyed("rh_fg_detail", key.value_or(""));
    }
    auto request = build_yuandian_request(tool, args);
    if (!request) return std::unexpected(request.error());
    std::string endpoint = request->path;
    while (!endpoint.empty() && endpoint.front() == '/') endpoint.erase(0, 1);
    if (!request->body.is_null()) return std::pair<std::string, Json>{endpoint, request->body};
    // Query pairs are kept as an array of [name, value] arrays, which preserves their order,
    // whereas an object would lose it.
    Json pairs = Json::array();
    for (const auto& [n, v] : request->query) pairs.push_back(Json::array({n, v}));
    return std::pair<std::string, Json>{endpoint, pairs};
}

std::uint32_t estimated_tool_credits(std::string_view tool, const Json& args) {
    // Estimates the cost from the tool and its arguments without building a request, so it also
    // answers for arguments that would be refused. The figure can exceed the request's own
    // estimate: get_law_article gives 5 here although the single-article endpoint costs 1.
    if (tool == "search_laws" || tool == "get_law_article" || tool == "search_regulations" ||
        tool == "get_regulation_detail" || tool == "search_cases_normal" || tool == "search_cases_authority")
        return 5;
    if (tool == "get_case_detail" || tool == "search_listed_announcements") return 10;
    if (tool == "law_vector_search" || tool == "case_vector_search") return 15;
    if (tool == "verify_legal_citations") return 50;
    if (tool == "enterprise_search") return core::json_text_member(args, "mode") == "profile" ? 10 : 1;
    if (tool == "enterprise_dataset") {
        auto name = core::json_text_member(args, "dataset");
        // A missing or unknown dataset is estimated at 20, while dimensions that belong to the
        // company-data service cost nothing here. That check precedes the catalog lookup, so it
        // decides if a name is in both.
        if (!name) return 20;
        if (is_qichacha_only_dataset(*name)) return 0;
        if (const auto* d = find_enterprise_dataset(*name)) return d->credits;
        return 20;
    }
    if (tool == "search_securities_laws" || tool == "search_securities_disclosures") {
        // With a recognized mode the exact price applies; otherwise the highest price among the
        // tool's modes is used, so the estimate does not fall below any mode's cost.
        if (auto mode = core::json_text_member(args, "mode"))
            if (const auto* m = find_securities_mode(tool, *mode)) return m->credits;
        return securities_tool_credits(tool).second;
    }
    return 0;
}

std::expected<Json, YuandianError> yuandian_business_error(Json body) {
    // A readable code other than 200 or 201 turns an HTTP success into a Business error. Without a
    // readable code the body passes through unchanged. Past this check the body must be an object,
    // since envelope_code yields nothing for other types, so the find calls below are valid.
    auto code = envelope_code(body);
    if (!code || *code == 200 || *code == 201) return body;
    std::string message = "未提供错误信息";
    // "msg" is consulted only when "message" is absent. A "message" that is present but not text
    // keeps the default wording.
    auto it = body.find("message");
    if (it == body.end()) it = body.find("msg");
    if (it != body.end() && it->is_string()) message = it->get<std::string>();
    return std::unexpected(YuandianError::business(*code, std::move(message)));
}

// ---------------------------------------------------------------- sending

bool is_visible_header_text(std::string_view v) {
    // Allows tab and printable ASCII, so a value with line breaks or non-ASCII bytes is refused.
    // An empty value passes; parse_credits_header rejects it separately.
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
    return true;
}

std::optional<std::uint64_t> parse_credits_header(std::string_view v) {
    // Accepts a whole number with an optional plus sign: "15" and "+15" give 15, while "", "1.5",
    // "-1" and numbers beyond 64 bits give nullopt. An unreadable header thus leaves the credits
    // unknown instead of counting them as 0.
    if (!is_visible_header_text(v)) return std::nullopt;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    for (char c : v)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

std::expected<YuandianTransport, std::string> make_yuandian_transport(std::optional<std::string_view> base_url,
                                                                      std::optional<std::string_view> proxy_url) {
    std::string base(base_url.value_or("https://open.chineselaw.com"));
    while (!base.empty() && base.back() == '/') base.pop_back();
    // A base URL on the local network gets a client builder chosen for that URL, and the given
    // proxy setting is not used for it. Other hosts go through the proxy-aware builder.
    auto builder = core::url_host_is_local_network(base) ? core::http_client_builder_for_url(base)
                                                         : core::http_client_builder_with_proxy(proxy_url);
    builder.timeout(std::chrono::seconds(60)).read_timeout(std::chrono::seconds(45));
    auto client = builder.build();
    if (!client) return std::unexpected(client.error().text());
    // Sets a pause of 250 ms before a semantic retry. The empty wait hook makes
    // send_yuandian_request sleep on the thread; a caller may install a hook to replace that
    // sleep.
    return YuandianTransport{base, std::move(*client), std::chrono::milliseconds(250), nullptr};
}

namespace {

// Percent-encodes each byte except the unreserved URL characters, so a space becomes %20 and "省"
// becomes %E7%9C%81. The bytes are read as unsigned so that the shift gives a table index from 0
// to 15 even for bytes above 127.
std::string encode_query_component(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
        else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Makes a single attempt and sorts its outcome in order: transport failure, HTTP status outside
// 200 to 299, unparsable body, business error, answer. The metered total is passed by reference so
// that it carries over from one attempt to the next.
std::expected<YuandianAnswer, YuandianError> send_once(const YuandianTransport& t, const YuandianRequest& r,
                                                       std::string_view key, const core::CancelToken& cancel,
                                                       std::optional<std::uint64_t>& metered) {
    std::string url = t.base_url + r.path;
    for (std::size_t i = 0; i < r.query.size(); ++i)
        url += (i == 0 ? "?" : "&") + encode_query_component(r.query[i].first) + "=" +
               encode_query_component(r.query[i].second);
    core::HttpRequest req = core::HttpRequest::make(r.method, url);
    req.header("x-api-key", std::string(key)).header("accept", "application/json;charset=UTF-8");
    if (r.method == "POST") {
        req.body = r.body.is_null() ? std::string("{}") : r.body.dump();
        req.header("content-type", "application/json");
    }
    auto response = t.client.send(req, cancel);
    if (!response) {
        const auto& e = response.error();
        // The line records the error kind and the path without the query string, which can hold
        // names and ids.
        base::append_diagnostic_log_line(
            fmt::format("[yuandian] transport_error kind={} path={}", core::http_error_kind(e), r.path));
        // The connected flag is true for any transport error that did not arise while connecting.
        // The retry rule and the uncertain-outcome handling both hang on it.
        return std::unexpected(YuandianError::network(e.text(), !e.is_connect()));
    }
    YuandianRawResponse raw;
    raw.status = static_cast<std::uint16_t>(response->status);
    raw.body = std::move(response->body);
    if (auto v = response->header("x-request-id"); v && is_visible_header_text(*v)) raw.request_id = *v;
    if (auto v = response->header("x-yuandian-credits-used")) raw.credits_used = parse_credits_header(*v);
    // Runs before the status check, so credits reported with a failed response are counted too.
    // The sum sticks at the uint64 maximum when it would wrap. Without a readable header the total
    // stays as it was, possibly unset.
    if (raw.credits_used) {
        const std::uint64_t before = metered.value_or(0);
        metered = before + *raw.credits_used < before ? std::numeric_limits<std::uint64_t>::max() : before + *raw.credits_used;
    }
    if (raw.status < 200 || raw.status > 299) return std::unexpected(YuandianError::bad_status(raw.status, raw.body));
    auto parsed = core::parse_json(raw.body);
    if (!parsed) return std::unexpected(YuandianError::parse(parsed.error().text()));
    auto data = yuandian_business_error(std::move(*parsed));
    if (!data) return std::unexpected(data.error());
    return YuandianAnswer{std::move(*data), raw.credits_used, raw.request_id};
}

}  // namespace

std::expected<YuandianAnswer, YuandianError> send_yuandian_request(const YuandianTransport& transport,
                                                                   const YuandianRequest& request,
                                                                   std::string_view api_key,
                                                                   const core::CancelToken& cancel) {
    // Both key checks come before any network traffic. Control characters are refused because the
    // key is placed in a header line, where a line break would end the header early.
    if (api_key.empty()) return std::unexpected(YuandianError::missing_key());
    for (unsigned char c : api_key)
        if (c < 0x20 || c == 0x7f) return std::unexpected(YuandianError::plain("invalid_api_key_header"));
    std::optional<std::uint64_t> metered;
    auto first = send_once(transport, request, api_key, cancel, metered);
    std::expected<YuandianAnswer, YuandianError> result = std::move(first);
    // At most one retry, and just for the vector searches. If the second attempt also fails in a
    // retryable way, the error becomes SemanticUnavailable with that second failure inside.
    // Otherwise its result replaces the first: a 503 followed by a 401 is reported as the 401.
    if (!result && is_vector_search_path(request.path) && is_retryable_semantic_failure(result.error())) {
        if (transport.wait) transport.wait(transport.semantic_retry_wait);
        else std::this_thread::sleep_for(transport.semantic_retry_wait);
        auto second = send_once(transport, request, api_key, cancel, metered);
        if (!second && is_retryable_semantic_failure(second.error()))
            return std::unexpected(YuandianError::wrap(YuandianError::Kind::SemanticUnavailable, second.error(), 1));
        result = std::move(second);
    }
    if (!result) {
        // The connection existed but no complete answer came back, so the service may have done
        // and charged the work. OutcomeUncertain tells the caller not to treat this as a plain
        // failure.
        if (result.error().kind == YuandianError::Kind::Network && result.error().connected)
            return std::unexpected(YuandianError::wrap(YuandianError::Kind::OutcomeUncertain, result.error()));
        return result;
    }
    if (result->data.is_object())
        if (auto it = result->data.find("receipt_id"); it != result->data.end()) {
            if (!it->is_string() || !valid_receipt(it->get_ref<const std::string&>()))
                return std::unexpected(YuandianError::plain("invalid_provider_result_field"));
        }
    // This is the total over both attempts, while credits_used belongs to the last response. If a
    // 503 reports 15 and the repeat succeeds and reports 15, metered is 30 and used is 15.
    result->credits_metered = metered;
    return result;
}

// ---------------------------------------------------------------- keys and balance

std::string yuandian_key_fingerprint(std::string_view api_key) { return core::sha256_hex(api_key).substr(0, 16); }

Json balance_view_to_json(const YuandianBalanceView& v) {
    Json j = Json::object();
    // Unset optionals are written as null, so the output has the same keys whatever the comparison
    // found.
    auto opt = [](const auto& o) -> Json { return o ? Json(*o) : Json(nullptr); };
    j["point_balance"] = v.point_balance;
    j["count_balance"] = v.count_balance;
    j["fetched_at"] = v.fetched_at;
    j["cached"] = v.cached;
    j["previous_point_balance"] = opt(v.previous_point_balance);
    j["previous_fetched_at"] = opt(v.previous_fetched_at);
    j["official_spent_since_previous"] = opt(v.official_spent_since_previous);
    j["local_recorded_since_previous"] = opt(v.local_recorded_since_previous);
    j["local_api_calls_since_previous"] = opt(v.local_api_calls_since_previous);
    j["difference"] = opt(v.difference);
    j["balance_increased_since_previous"] = opt(v.balance_increased_since_previous);
    j["comparison_status"] = v.comparison_status;
    j["refresh_error"] = opt(v.refresh_error);
    return j;
}

YuandianBalanceView compare_balance_snapshot(const YuandianBalance& fresh, std::string_view fingerprint,
                                             std::int64_t local_credits_total, std::int64_t local_api_calls_total,
                                             std::string fetched_at, const std::optional<YuandianBalanceSnapshot>& last,
                                             bool cached) {
    YuandianBalanceView v;
    v.point_balance = fresh.point_balance;
    v.count_balance = fresh.count_balance;
    v.fetched_at = std::move(fetched_at);
    v.cached = cached;
    // Without a snapshot, or with one taken under another key, there is nothing to compare: the
    // balances are filled in and the previous fields stay unset.
    if (!last || last->key_fingerprint != fingerprint) {
        v.comparison_status = "baseline";
        return v;
    }
    v.previous_point_balance = last->point_balance;
    v.previous_fetched_at = last->fetched_at;
    const std::int64_t spent = last->point_balance - fresh.point_balance;
    // A higher balance than before means points were added. Spending in the same period cannot be
    // separated from the top-up, so the spent and difference fields stay unset and just the net
    // increase is given: 100 before and 150 now gives 50.
    if (spent < 0) {
        v.comparison_status = "recharged";
        v.balance_increased_since_previous = -spent;
        return v;
    }
    const std::int64_t local = local_credits_total - last->local_credits_total;
    v.official_spent_since_previous = spent;
    // The local total is a running count, so a drop means it was restarted. The official spending
    // still holds and is kept, but the local figures and the difference are left unset.
    if (local < 0) {
        v.comparison_status = "local_reset";
        return v;
    }
    v.local_recorded_since_previous = local;
    // The call count is checked separately from the credits, since it may have gone down on its
    // own; it is then left unset without changing the status.
    if (const auto calls = local_api_calls_total - last->local_api_calls_total; calls >= 0)
        v.local_api_calls_since_previous = calls;
    // Positive when the service deducted more than was recorded locally. A balance going from 1000
    // to 940 while the local total goes from 500 to 545 gives spent 60, local 45 and difference
    // 15; a local total of 560 would give "matched".
    v.difference = spent - local;
    v.comparison_status = spent == local ? "matched" : "difference";
    return v;
}

}  // namespace qm::yuandian
