// The DeepSeek balance and the Zhipu quota: the day snapshots they keep and
// the replies of the two providers.
#include <charconv>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/trim.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/glm_quota/glm_quota.h"
#include "models/llm_gateway/llm_gateway.h"
#include "models/llm_gateway/llm_gateway_internal.h"

namespace qm::llm_gateway {

namespace {

// Uses the clock of the context when one is set, otherwise the system clock. The result is a
// reference, so a context's own clock has to outlive the query that uses it.
const core::Clock& clock_of(const BalanceQueryContext& ctx) {
    return ctx.clock ? *ctx.clock : core::system_clock_instance();
}

std::string fetched_at_now(const core::Clock& clock) { return core::format_rfc3339(clock.now()); }

// A decimal or exponent number with nothing around it.
std::optional<double> parse_float_text(std::string_view s, std::string* error = nullptr) {
    std::string_view t = s;
    // std::from_chars takes a minus sign but no plus sign, so one leading "+" is dropped first:
    // "+5" is read as "5".
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // After a dropped "+", a second sign would still get through for "+-5", because from_chars
    // accepts the remaining "-5". This test refuses it.
    const bool double_sign = s.size() > t.size() && !t.empty() && (t.front() == '-' || t.front() == '+');
    // from_chars stops at the first character it can't use, so the end has to be compared too: "12
    // CNY" parses 12 but leaves text over and is refused. A value out of range, such as "1e999",
    // fails through `ec`.
    if (t.empty() || double_sign || ec != std::errc() || end != t.data() + t.size()) {
        // The choice looks at the original text, so a lone "+" is reported as an invalid literal
        // and not as an empty string.
        if (error) *error = s.empty() ? "cannot parse float from empty string" : "invalid float literal";
        return std::nullopt;
    }
    return v;
}

// The members of a record, in the object or the array form; a repeated key
// makes it unreadable.
std::expected<std::map<std::string, const Json*>, std::string> record_members(const Json& v, std::string_view name,
                                                                                std::initializer_list<std::string_view> order) {
    // The map holds pointers to the values and no copies, so `v` has to stay alive and unchanged
    // for as long as the map is used.
    std::map<std::string, const Json*> out;
    if (v.is_array()) {
        // In the array form the position decides the key, following `order`. A shorter array
        // leaves the later keys out of the map, so ["CNY", "10"] read as a balance entry has a
        // currency and a total but no granted amount. A longer array is an error.
        std::size_t i = 0;
        for (std::string_view key : order) {
            if (i >= v.size()) break;
            out[std::string(key)] = &v[i++];
        }
        if (i < v.size()) return std::unexpected(fmt::format("invalid length {}, expected struct {}", v.size(), name));
        return out;
    }
    if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct {}", core::describe_json_value(v), name));
    // Keys outside `order` are kept and not refused, so new members in a reply do no harm; the
    // callers look up just the names they know.
    for (const auto& [key, value] : core::json_object_members(v)) {
        if (out.contains(key)) return std::unexpected(fmt::format("duplicate field `{}`", key));
        out[key] = &value;
    }
    return out;
}

// Fails both when the key is absent and when its value is anything but a string, an explicit null
// included.
std::expected<std::string, std::string> required_text(const std::map<std::string, const Json*>& m, std::string_view key) {
    auto it = m.find(std::string(key));
    if (it == m.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->second->is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", core::describe_json_value(*it->second)));
    return it->second->get<std::string>();
}

// Only an absent key gives the empty string. A key that is present with null or a number is still
// an error, so the whole reply is refused.
std::expected<std::string, std::string> optional_text(const std::map<std::string, const Json*>& m, std::string_view key) {
    auto it = m.find(std::string(key));
    if (it == m.end()) return std::string();
    if (!it->second->is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", core::describe_json_value(*it->second)));
    return it->second->get<std::string>();
}

// The amounts stay in text form here; `get_deepseek_balance` turns them into numbers, and just for
// the entry it picks.
struct BalanceInfo {
    std::string currency, total, granted, topped_up;
};

// Every entry is decoded before one is chosen, so a malformed entry in any currency makes the
// whole reply unreadable.
std::expected<std::vector<BalanceInfo>, std::string> decode_balance_response(std::string_view body) {
    auto parsed = core::parse_json_for_decoding(body);
    if (!parsed) return std::unexpected(parsed.error().text());
    auto top = record_members(parsed->value, "BalanceResponse", {"balance_infos"});
    if (!top) return std::unexpected(top.error());
    auto list = top->find("balance_infos");
    if (list == top->end()) return std::unexpected(std::string("missing field `balance_infos`"));
    if (!list->second->is_array())
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence", core::describe_json_value(*list->second)));
    std::vector<BalanceInfo> out;
    for (const Json& item : *list->second) {
        auto m = record_members(item, "BalanceInfo", {"currency", "total_balance", "granted_balance", "topped_up_balance"});
        if (!m) return std::unexpected(m.error());
        BalanceInfo b;
        auto currency = required_text(*m, "currency");
        if (!currency) return std::unexpected(currency.error());
        auto total = required_text(*m, "total_balance");
        if (!total) return std::unexpected(total.error());
        auto granted = optional_text(*m, "granted_balance");
        if (!granted) return std::unexpected(granted.error());
        auto topped = optional_text(*m, "topped_up_balance");
        if (!topped) return std::unexpected(topped.error());
        out.push_back({*currency, *total, *granted, *topped});
    }
    return out;
}

// Reads the row with the greatest date for this data space, which may belong to an earlier day.
// Column numbers below follow the order of the SELECT list, so the two have to change together.
std::expected<std::optional<DeepSeekBalanceSnapshot>, std::string> read_latest_deepseek(const db::V5Database& database,
                                                                                        std::string_view space,
                                                                                        const core::Clock& clock) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto st = (*conn)->prepare(
        "SELECT date, total_balance, granted_balance, topped_up_balance, fetched_at, day_start_balance\n"
        "         FROM deepseek_balance_snapshots\n         WHERE data_space_id = ?\n         ORDER BY date DESC LIMIT 1");
    if (!st) return std::unexpected(st.error().text());
    if (auto b = st->bind_text(1, space); !b) return std::unexpected(b.error().text());
    auto row = st->step();
    if (!row) return std::unexpected(row.error().text());
    // No row yet is a normal answer, an empty optional, and not an error.
    if (!*row) return std::optional<DeepSeekBalanceSnapshot>();
    DeepSeekBalanceSnapshot s;
    const std::string date = st->column_text(0);
    s.total_balance = st->column_double(1);
    s.granted_balance = st->column_double(2);
    s.topped_up_balance = st->column_double(3);
    s.fetched_at = st->column_text(4);
    // The day's opening balance means something for today only when the row is today's; for an
    // older row the consumption stays unset. With an opening of 50 and a total of 42.5 it is 7.5;
    // after a top-up to 80 the difference would be -30 and is raised to 0.
    if (date == core::format_local_date(clock.now())) s.today_consumed = std::max(st->column_double(5) - s.total_balance, 0.0);
    return std::optional<DeepSeekBalanceSnapshot>(std::move(s));
}

// Trims white space and drops all trailing slashes, so that a path starting with "/" can be
// appended without doubling it. A path inside the base is kept: "host/api//" becomes "host/api".
std::string origin_of(std::string_view base) {
    std::string b = core::trim_copy(base, core::is_ascii_whitespace);
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
}

}  // namespace

Json deepseek_balance_json(const DeepSeekBalanceSnapshot& s) {
    Json j = Json::object();
    j["total_balance"] = s.total_balance;
    j["granted_balance"] = s.granted_balance;
    j["topped_up_balance"] = s.topped_up_balance;
    // An unknown consumption is written as null, so the key is present either way and differs from
    // a real 0.
    j["today_consumed"] = s.today_consumed ? Json(*s.today_consumed) : Json(nullptr);
    j["fetched_at"] = s.fetched_at;
    return j;
}

// Without `refresh` the answer comes from the stored snapshot alone. With it, the provider is
// asked, today's row is written and the consumption is worked out from that row.
std::expected<std::optional<DeepSeekBalanceSnapshot>, std::string> get_deepseek_balance(const BalanceQueryContext& ctx,
                                                                                       bool refresh) {
    const auto& clock = clock_of(ctx);
    auto space = credentials::resolve_capability_activation_data_space(*ctx.database);
    if (!space) return std::unexpected(space.error());
    if (!refresh) return read_latest_deepseek(*ctx.database, *space, clock);

    const LlmProviderProfile profile = resolve_llm_provider_profile(ctx.settings, ctx.bases);
    // Both the handle and the provider id have to match. Otherwise the profile's credential
    // belongs to another provider or use, and it must not be sent to the DeepSeek address.
    if (!profile.credential || profile.credential->credential_handle != "pi.deepseek" ||
        profile.credential->runtime_provider_id != "deepseek")
        return std::unexpected(std::string("DeepSeek API key 未配置"));
    auto client = core::http_client_builder_for_url(ctx.bases.deepseek)
                      .timeout(std::chrono::seconds(15))
                      .redirect(core::RedirectPolicy::limited(10))
                      .build();
    if (!client) return std::unexpected("网络请求失败:" + client.error().text());
    auto req = core::HttpRequest::get(origin_of(ctx.bases.deepseek) + "/user/balance");
    req.header("Accept", "application/json").header("Cache-Control", "no-cache");
    // The credential is added to the request here, so this has to come before the send; a failure
    // ends the refresh with no network call.
    if (auto authorized = authorize_llm_request(req, profile); !authorized)
        return std::unexpected("DeepSeek 凭据不可用:" + authorized.error());
    auto response = client->send(req, ctx.cancel);
    if (!response) return std::unexpected("网络请求失败:" + response.error().text());
    if (response->status < 200 || response->status > 299)
        return std::unexpected(fmt::format("DeepSeek 返回非 200 状态:{} - {}", response->status,
                                           detail::lossy_utf8(response->body)));
    auto infos = decode_balance_response(response->body);
    if (!infos) return std::unexpected("响应格式异常:" + infos.error());
    // The first CNY entry wins. The pointer refers into `infos`, which therefore must not be
    // changed or moved while `cny` is in use.
    const BalanceInfo* cny = nullptr;
    for (const auto& i : *infos)
        if (i.currency == "CNY") {
            cny = &i;
            break;
        }
    if (!cny) return std::unexpected(std::string("响应格式异常:balance_infos 里没有 CNY 条目"));
    std::string why;
    // The total has to be a readable number, since the stored row and the day's consumption rest
    // on it; `why` carries the reason into the message.
    auto total = parse_float_text(cny->total, &why);
    if (!total) return std::unexpected("响应格式异常:" + why);
    // The two partial amounts are less strict: an absent or unreadable text counts as 0.
    const double granted = parse_float_text(cny->granted).value_or(0);
    const double topped = parse_float_text(cny->topped_up).value_or(0);

    const std::string date = core::format_local_date(clock.now());
    DeepSeekBalanceSnapshot s{*total, granted, topped, std::nullopt, fetched_at_now(clock)};
    auto conn = ctx.database->acquire();
    if (!conn) return std::unexpected("数据库错误:" + conn.error().text());
    // There is one row per data space and date. The first refresh of a day stores its total as
    // `day_start_balance` too; later ones hit the conflict, whose update leaves that column out on
    // purpose. After refreshes with 50 and then 42.5 the row holds a total of 42.5 and an opening
    // balance of 50. Adding the column to the update would make the consumption 0 after each
    // refresh.
    auto written = (*conn)->execute(
        "INSERT INTO deepseek_balance_snapshots (data_space_id, date, total_balance, granted_balance, "
        "topped_up_balance, fetched_at, day_start_balance) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(data_space_id, "
        "date) DO UPDATE SET total_balance = excluded.total_balance, granted_balance = excluded.granted_balance, "
        "topped_up_balance = excluded.topped_up_balance, fetched_at = excluded.fetched_at",
        *space, date, s.total_balance, s.granted_balance, s.topped_up_balance, s.fetched_at, s.total_balance);
    if (!written) return std::unexpected("数据库错误:" + written.error().text());
    // The opening balance is read back because the statement above may have met an existing row,
    // whose opening value this call doesn't know.
    auto st = (*conn)->prepare("SELECT day_start_balance FROM deepseek_balance_snapshots\n         WHERE data_space_id = ? AND date = ?");
    if (!st) return std::unexpected("数据库错误:" + st.error().text());
    if (auto b = st->bind_text(1, *space); !b) return std::unexpected("数据库错误:" + b.error().text());
    if (auto b = st->bind_text(2, date); !b) return std::unexpected("数据库错误:" + b.error().text());
    auto row = st->step();
    if (!row) return std::unexpected("数据库错误:" + row.error().text());
    // On the first refresh of a day both values are equal and the result is 0. A total above the
    // opening balance also gives 0.
    if (*row) s.today_consumed = std::max(st->column_double(0) - s.total_balance, 0.0);
    return std::optional<DeepSeekBalanceSnapshot>(std::move(s));
}

// ---------------------------------------------------------------- Zhipu

namespace {

// Takes a JSON number or a text holding one, so 12.5 and "12.5" are equal. Null, booleans and
// unreadable texts give none, just as an absent member does, which lets callers fall back to
// another member.
std::optional<double> lenient_number(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) return parse_float_text(v->get_ref<const std::string&>());
    return std::nullopt;
}

// Absent and null both mean no value, but anything else that isn't an integer is an error: "3" and
// 3.0 are refused, unlike in `lenient_number`.
std::expected<std::optional<std::int64_t>, std::string> strict_integer(const Json* v) {
    if (!v || v->is_null()) return std::optional<std::int64_t>();
    if (v->is_number_integer() && !v->is_number_unsigned()) return std::optional<std::int64_t>(v->get<std::int64_t>());
    // The JSON library keeps non-negative integers as unsigned, so they need their own branch. The
    // bound is tested before the cast, since a greater value has no int64 form.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return std::optional<std::int64_t>(static_cast<std::int64_t>(v->get<std::uint64_t>()));
    return std::unexpected(fmt::format("invalid type: {}, expected i64", core::describe_json_value(*v)));
}

// Gives a null pointer for an absent key, which `lenient_number` and `strict_integer` accept as no
// value.
const Json* member(const std::map<std::string, const Json*>& m, std::string_view key) {
    auto it = m.find(std::string(key));
    return it == m.end() ? nullptr : it->second;
}

// The envelope's `data`, or the description of an unreadable reply.
std::expected<Json, std::string> envelope_data(std::string_view body) {
    auto parsed = core::parse_json_for_decoding(body);
    if (!parsed) return std::unexpected(parsed.error().text());
    auto m = record_members(parsed->value, "Envelope", {"success", "code", "msg", "data"});
    if (!m) return std::unexpected(m.error());
    const Json* success = member(*m, "success");
    // An absent or null `success` passes; a value of another type makes the reply unreadable.
    if (success && !success->is_null() && !success->is_boolean())
        return std::unexpected(fmt::format("invalid type: {}, expected a boolean", core::describe_json_value(*success)));
    auto code = strict_integer(member(*m, "code"));
    if (!code) return std::unexpected(code.error());
    const Json* msg = member(*m, "msg");
    if (msg && !msg->is_null() && !msg->is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", core::describe_json_value(*msg)));
    const std::optional<std::string> msg_text =
        msg && msg->is_string() ? std::optional<std::string>(msg->get<std::string>()) : std::nullopt;
    // An explicit false is reported before the code is looked at, with the provider's message when
    // there is one.
    if (success && success->is_boolean() && !success->get<bool>()) return std::unexpected(msg_text.value_or("success=false"));
    // A reply without a code is accepted; a code that is present has to be 200. Code 500 with the
    // message "busy" gives "code=500 busy".
    if (*code && **code != 200) return std::unexpected(fmt::format("code={} {}", **code, msg_text.value_or("")));
    const Json* data = member(*m, "data");
    if (!data || data->is_null()) return std::unexpected(std::string("缺少 data"));
    // Returned as a copy, because `parsed`, which owns the value, ends with this function.
    return *data;
}

// Gives the used part of a limit in percent, from 0 to 100, or none when its members don't allow
// one to be worked out.
std::optional<double> used_share(const std::map<std::string, const Json*>& limit) {
    std::optional<double> share;
    const auto usage = lenient_number(member(limit, "usage"));
    // A readable `percentage` is taken as it is. Otherwise `usage` serves as the whole, and it
    // must be above 0 because it is the divisor.
    if (auto p = lenient_number(member(limit, "percentage"))) share = *p;
    else if (usage && *usage > 0) {
        // With a usage of 800, a `currentValue` of 200 gives 200 / 800 = 25 percent. Without that
        // member, a `remaining` of 600 gives (800 - 600) / 800, again 25.
        if (auto cur = lenient_number(member(limit, "currentValue"))) share = *cur / *usage * 100.0;
        else if (auto rem = lenient_number(member(limit, "remaining"))) share = (*usage - *rem) / *usage * 100.0;
    }
    if (!share) return std::nullopt;
    // A text such as "nan" or "inf" also parses as a number. It is answered with 0 here, since the
    // clamp below wouldn't turn a NaN into a value in range.
    if (!std::isfinite(*share)) return 0.0;
    return std::clamp(*share, 0.0, 100.0);
}

}  // namespace

// Both kinds of snapshot share this one form. Values that a kind doesn't fill are written as null,
// so readers find the same keys in either case.
Json glm_quota_json(const GlmQuotaSnapshot& s) {
    auto num = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
    auto txt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json j = Json::object();
    j["kind"] = s.kind;
    j["total_balance"] = num(s.total_balance);
    j["granted_balance"] = num(s.granted_balance);
    j["topped_up_balance"] = num(s.topped_up_balance);
    j["today_consumed"] = num(s.today_consumed);
    j["used_percent"] = num(s.used_percent);
    j["remaining_percent"] = num(s.remaining_percent);
    j["plan_level"] = txt(s.plan_level);
    j["next_reset_at"] = txt(s.next_reset_at);
    j["weekly_used_percent"] = num(s.weekly_used_percent);
    j["fetched_at"] = s.fetched_at;
    return j;
}

// Builds the "payg" snapshot from the account report. `today_consumed` stays unset, as the reply
// has no opening balance; `get_glm_quota` gets it from the stored row.
std::expected<GlmQuotaSnapshot, std::string> read_glm_account_report(std::string_view body, std::string_view fetched_at) {
    auto data = envelope_data(body);
    if (!data) return std::unexpected("响应格式异常:" + data.error());
    auto m = record_members(*data, "PaygData", {"balance", "availableBalance", "rechargeAmount", "giveAmount"});
    if (!m) return std::unexpected("响应格式异常:" + m.error());
    const auto available = lenient_number(member(*m, "availableBalance"));
    const auto balance = lenient_number(member(*m, "balance"));
    // One of the two balances is enough. Without either the reply is refused, so a returned
    // snapshot has its `total_balance` set, and `get_glm_quota` dereferences it on that ground.
    if (!available && !balance) return std::unexpected(std::string("响应格式异常:没有 availableBalance / balance"));
    GlmQuotaSnapshot s;
    s.kind = "payg";
    // The available balance goes first; `balance` is used just when the other is absent or
    // unreadable.
    s.total_balance = available ? *available : *balance;
    s.granted_balance = lenient_number(member(*m, "giveAmount")).value_or(0);
    s.topped_up_balance = lenient_number(member(*m, "rechargeAmount")).value_or(0);
    s.fetched_at = std::string(fetched_at);
    return s;
}

// Builds the "coding_plan" snapshot: it decodes all limits, picks one as the main limit and takes
// the percentages and the reset time from it.
std::expected<GlmQuotaSnapshot, std::string> read_glm_quota_reply(std::string_view body, std::string_view fetched_at) {
    auto data = envelope_data(body);
    if (!data) return std::unexpected("响应格式异常:" + data.error());
    auto m = record_members(*data, "QuotaData", {"level", "limits"});
    if (!m) return std::unexpected("响应格式异常:" + m.error());
    const Json* level = member(*m, "level");
    if (level && !level->is_null() && !level->is_string())
        return std::unexpected("响应格式异常:invalid type: " + core::describe_json_value(*level) + ", expected a string");
    // `members` points into `data`, which lives until the function returns, so the entries can be
    // used below but must not leave it.
    struct Limit {
        std::string type;
        std::optional<std::int64_t> unit, next_reset;
        std::map<std::string, const Json*> members;
    };
    std::vector<Limit> limits;
    // An absent `limits` leaves the list empty and ends in the missing-limit error further down; a
    // null one is refused here as not being an array.
    if (const Json* list = member(*m, "limits")) {
        if (!list->is_array())
            return std::unexpected("响应格式异常:invalid type: " + core::describe_json_value(*list) + ", expected a sequence");
        // Limits of other types are checked as well, so a wrong `unit` in an entry that isn't used
        // still fails the reply.
        for (const Json& item : *list) {
            auto lm = record_members(item, "QuotaLimit",
                                     {"type", "unit", "percentage", "remaining", "currentValue", "usage", "nextResetTime"});
            if (!lm) return std::unexpected("响应格式异常:" + lm.error());
            auto type = required_text(*lm, "type");
            if (!type) return std::unexpected("响应格式异常:" + type.error());
            auto unit = strict_integer(member(*lm, "unit"));
            if (!unit) return std::unexpected("响应格式异常:" + unit.error());
            auto reset = strict_integer(member(*lm, "nextResetTime"));
            if (!reset) return std::unexpected("响应格式异常:" + reset.error());
            limits.push_back({*type, *unit, *reset, *lm});
        }
    }
    // The main limit is the first TOKENS_LIMIT with unit 3, wherever it stands: with units 6 and 3
    // in that order the second is taken. An entry without a unit doesn't match.
    const Limit* primary = nullptr;
    for (const auto& l : limits)
        if (l.type == "TOKENS_LIMIT" && l.unit == 3) {
            primary = &l;
            break;
        }
    // Without a unit 3 entry the first TOKENS_LIMIT of any unit is used, which may be the same one
    // that supplies the weekly share below.
    if (!primary)
        for (const auto& l : limits)
            if (l.type == "TOKENS_LIMIT") {
                primary = &l;
                break;
            }
    if (!primary) return std::unexpected(std::string("响应格式异常:limits 里没有 TOKENS_LIMIT"));
    // The main limit has to yield a share, or there is no snapshot.
    auto used = used_share(primary->members);
    if (!used) return std::unexpected(std::string("响应格式异常:TOKENS_LIMIT 没有 percentage / usage"));
    GlmQuotaSnapshot s;
    s.kind = "coding_plan";
    s.used_percent = *used;
    // A used share of 37.5 leaves 62.5.
    s.remaining_percent = std::clamp(100.0 - *used, 0.0, 100.0);
    // The weekly share comes from the first TOKENS_LIMIT with unit 6. It is optional: without such
    // an entry, or without figures in it, the field stays unset and the snapshot is still valid.
    for (const auto& l : limits)
        if (l.type == "TOKENS_LIMIT" && l.unit == 6) {
            s.weekly_used_percent = used_share(l.members);
            break;
        }
    // A blank level counts as no level. This matters beyond display, because `get_glm_quota`
    // prefers the plan over an empty account only when a level is set.
    if (level && level->is_string()) {
        std::string t = core::trim_copy(level->get<std::string>(), core::is_ascii_whitespace);
        if (!t.empty()) s.plan_level = std::move(t);
    }
    if (primary->next_reset) {
        // The reset time is in milliseconds since the Unix epoch.
        const std::int64_t ms = *primary->next_reset;
        // Years 0001 to 9999 are what RFC 3339 can write.
        constexpr std::int64_t kMin = -62135596800000LL, kMax = 253402300799999LL;
        // A time outside the range is dropped and not reported as an error, so the rest of the
        // snapshot is kept.
        if (ms >= kMin && ms <= kMax)
            s.next_reset_at = core::format_rfc3339(core::SystemTime(std::chrono::milliseconds(ms)));
    }
    s.fetched_at = std::string(fetched_at);
    return s;
}

std::expected<std::optional<GlmQuotaSnapshot>, std::string> get_glm_quota(const BalanceQueryContext& ctx, bool refresh) {
    const auto& clock = clock_of(ctx);
    auto space = credentials::resolve_capability_activation_data_space(*ctx.database);
    if (!space) return std::unexpected(space.error());
    // Answers from the stored row. It serves both the call without `refresh` and the end of a
    // refresh, where it adds the day's consumption. The kind is fixed, as just pay-as-you-go
    // balances are stored.
    auto answer_latest = [&]() -> std::expected<std::optional<GlmQuotaSnapshot>, std::string> {
        auto conn = ctx.database->acquire();
        if (!conn) return std::unexpected(conn.error().text());
        auto row = glm_quota::read_glm_balance_snapshot(**conn, *space, clock);
        if (!row) return std::unexpected(row.error().text());
        // Nothing stored is an empty answer here; the refresh path below treats the same result as
        // an error because it has just written a row.
        if (!*row) return std::optional<GlmQuotaSnapshot>();
        GlmQuotaSnapshot s;
        s.kind = "payg";
        s.total_balance = (*row)->total_balance;
        s.granted_balance = (*row)->granted_balance;
        s.topped_up_balance = (*row)->topped_up_balance;
        s.today_consumed = (*row)->today_used;
        s.fetched_at = (*row)->fetched_at;
        return std::optional<GlmQuotaSnapshot>(std::move(s));
    };
    if (!refresh) return answer_latest();

    const std::string provider = core::trim_copy(ctx.settings.pi_provider_id.value_or(""), core::is_ascii_whitespace);
    // Any other provider stops here, before a credential is leased.
    if (provider != "zai" && provider != "zai-coding-cn") return std::unexpected(std::string("当前模型不是智谱"));
    const std::string model = core::trim_copy(ctx.settings.pi_model_id.value_or(""), core::is_ascii_whitespace);
    if (model.empty()) return std::unexpected(std::string("智谱 API key 未配置或尚未验证"));
    // Only the credential source of the profile is filled in, from the trimmed provider and model
    // ids.
    LlmProviderProfile profile;
    profile.credential = custom_profile_credential_source(provider, model, std::nullopt, "default");
    auto key = lease_llm_api_key(profile);
    if (!key) return std::unexpected("智谱凭据不可用:" + key.error());
    std::string token = core::trim_copy(*key, core::is_ascii_whitespace);
    std::fill(key->begin(), key->end(), '\0');
    // A key may have been entered with its scheme. It is cut off, so "Bearer abc" becomes "abc",
    // because the two requests below differ: one sends the bare token, the other puts "Bearer " in
    // front itself. The trim above already turns "Bearer " into "Bearer", hence the second branch.
    if (token.starts_with("Bearer ") || token.starts_with("bearer "))
        token = core::trim_copy(std::string_view(token).substr(7), core::is_ascii_whitespace);
    else if (token == "Bearer" || token == "bearer") token.clear();  // "Bearer " and nothing after it
    if (token.empty()) return std::unexpected(std::string("智谱 API key 未配置或尚未验证"));
    // The quota host follows the provider, while the account report below uses one base for both.
    const std::string quota_url =
        origin_of(provider == "zai" ? ctx.bases.zai : ctx.bases.bigmodel) + "/api/monitor/usage/quota/limit";
    const std::string account_url = origin_of(ctx.bases.bigmodel_account) + "/api/biz/account/query-customer-account-report";
    // One client serves both requests. It follows no redirects, so a 3xx reply comes back as it is
    // and `fetch` reports it as a failed status.
    auto client = core::http_client_builder_for_url(quota_url)
                      .timeout(std::chrono::seconds(15))
                      .redirect(core::RedirectPolicy::none())
                      .build();
    if (!client) return std::unexpected("网络请求失败:" + client.error().text());
    // Taken once before the requests, so that both snapshots carry the same time.
    const std::string fetched_at = fetched_at_now(clock);

    // Sends one GET and gives the body as text, or a message for a transport failure or a status
    // outside 200 to 299. It is called from two threads at once, so it must not write to anything
    // shared.
    auto fetch = [&](const std::string& url, std::string authorization) -> std::expected<std::string, std::string> {
        auto req = core::HttpRequest::get(url);
        req.header("Authorization", std::move(authorization))
            .header("Accept", "application/json")
            .header("Cache-Control", "no-cache");
        auto response = client->send(req, ctx.cancel);
        if (!response) return std::unexpected("网络请求失败:" + response.error().text());
        std::string body = detail::lossy_utf8(response->body);
        if (response->status < 200 || response->status > 299)
            return std::unexpected(fmt::format("智谱返回非 200 状态:{} - {}", response->status, body));
        return body;
    };
    // Both run to their end; the answer waits for both.
    std::expected<std::string, std::string> quota_body = std::unexpected(std::string());
    // The quota request runs beside the account request, so the wait is about the longer of the
    // two and not their sum. Only this thread writes `quota_body` until the join.
    std::thread quota_thread([&] {
        // An exception leaving a thread's function would end the process, so it becomes an
        // ordinary error here.
        try {
            quota_body = fetch(quota_url, token);
        } catch (const std::exception& e) {
            quota_body = std::unexpected(std::string("网络请求失败:") + e.what());
        }
    });
    auto account_body = fetch(account_url, "Bearer " + token);
    // The join comes before `quota_body` is read and before `token` is overwritten, since the
    // other thread uses both.
    quota_thread.join();
    std::fill(token.begin(), token.end(), '\0');

    // A failed request and an unreadable reply end up in the same error slot, so the choice below
    // just asks which snapshots exist.
    std::expected<GlmQuotaSnapshot, std::string> payg =
        account_body ? read_glm_account_report(*account_body, fetched_at) : std::unexpected(account_body.error());
    std::expected<GlmQuotaSnapshot, std::string> plan =
        quota_body ? read_glm_quota_reply(*quota_body, fetched_at) : std::unexpected(quota_body.error());
    // When both fail, the account's error is the one shown.
    if (!payg && !plan) return std::unexpected(payg.error());
    // A plan snapshot is returned without being stored, so a later call without `refresh` doesn't
    // find it.
    if (!payg) return std::optional<GlmQuotaSnapshot>(std::move(*plan));
    // With both at hand the account wins, unless its balance is exactly 0 and the plan names a
    // level. A balance of 0 with level "pro" gives the plan; a balance of 12.5 gives the account,
    // whatever the level.
    if (plan && *payg->total_balance == 0.0 && plan->plan_level) return std::optional<GlmQuotaSnapshot>(std::move(*plan));

    {
        // The inner block ends this connection's use before `answer_latest` acquires one of its
        // own.
        auto conn = ctx.database->acquire();
        if (!conn) return std::unexpected("数据库错误:" + conn.error().text());
        if (auto w = glm_quota::write_glm_balance_snapshot(**conn, *space, core::format_local_date(clock.now()),
                                                           *payg->total_balance, *payg->granted_balance,
                                                           *payg->topped_up_balance, payg->fetched_at);
            !w)
            return std::unexpected("数据库错误:" + w.error().text());
    }
    // Read back instead of returning `payg`, because the stored row supplies the day's
    // consumption, which the reply lacks.
    auto latest = answer_latest();
    if (!latest) return std::unexpected("数据库错误:" + latest.error());
    if (!*latest) return std::unexpected(std::string("响应格式异常:快照写入后读不到"));
    return latest;
}

}  // namespace qm::llm_gateway
