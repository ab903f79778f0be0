/*
 * Turns the outcome of a Feishu command-line run into a FeishuCliError and reads the JSON shapes
 * the tool prints. Small constructors fill the record and log a line. unwrap_cli_envelope returns
 * the data of a successful answer given as the user and passes an envelope without a true "ok" to
 * classify_cli_failure, which separates refusals from general failures. is_read_timeout later
 * searches the detail text that the classifier wrote, so both depend on one text format. No state
 * is kept between calls.
 */
#include "foundation/feishu_base/feishu_errors.h"

#include <fmt/format.h>

#include <array>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/core/utf8.h"

namespace qm::feishu_base {

std::string_view phase_name(RequestPhase phase) {
    switch (phase) {
        case RequestPhase::NotLaunched: return "NotLaunched";
        case RequestPhase::Rejected: return "Rejected";
        case RequestPhase::Ambiguous: return "Ambiguous";
    }
    // Reached only by a value outside the enumerators; Ambiguous is the answer that does not claim
    // the request stayed away from Feishu.
    return "Ambiguous";
}

std::string_view read_status_name(ReadStatus status) {
    switch (status) {
        case ReadStatus::NotRead: return "NotRead";
        case ReadStatus::Ready: return "Ready";
        case ReadStatus::Empty: return "Empty";
        case ReadStatus::Forbidden: return "Forbidden";
        case ReadStatus::Failed: return "Failed";
    }
    return "Failed";
}

std::string_view read_status_json(ReadStatus status) {
    switch (status) {
        case ReadStatus::NotRead: return "notRead";
        case ReadStatus::Ready: return "ready";
        case ReadStatus::Empty: return "empty";
        case ReadStatus::Forbidden: return "forbidden";
        case ReadStatus::Failed: return "failed";
    }
    return "failed";
}

FeishuCliError request_not_launched(std::string message) {
    // The log line must be built before message is moved into the record below.
    base::append_diagnostic_log_line("[bankruptcy] request_not_launched message=" + message);
    FeishuCliError e;
    e.message = std::move(message);
    e.phase = RequestPhase::NotLaunched;
    return e;
}

FeishuCliError read_error(std::string message) {
    base::append_diagnostic_log_line("[bankruptcy] read_error message=" + message);
    FeishuCliError e;
    e.message = std::move(message);
    return e;
}

FeishuCliError access_forbidden() {
    base::append_diagnostic_log_line("[bankruptcy] access_forbidden");
    // The phase stays at its default, Ambiguous. classify_cli_failure sets Rejected itself, and
    // diagnose_forbidden_read adds a hint only to that phase.
    FeishuCliError e;
    e.message = std::string(kAccessRefusedText);
    e.error_class = ReadStatus::Forbidden;
    return e;
}

std::optional<std::string> json_text_at(const Json& value, std::string_view pointer) {
    // A malformed pointer makes the JSON library throw; callers then get nothing, just as for a
    // missing or non-text value.
    try {
        const Json::json_pointer p{std::string(pointer)};
        if (!value.contains(p)) return std::nullopt;
        const Json& v = value.at(p);
        if (!v.is_string()) return std::nullopt;
        return v.get<std::string>();
    } catch (...) {
        return std::nullopt;
    }
}

std::expected<Json, FeishuCliError> unwrap_cli_envelope(const Json& answer) {
    if (answer.is_object() && answer.contains("ok") && answer["ok"].is_boolean() && answer["ok"].get<bool>()) {
        const auto identity = answer.find("identity");
        // An "ok" answer given under another identity, such as the bot, is refused: the data has
        // to be what the user may read.
        if (identity != answer.end() && identity->is_string() && identity->get<std::string>() == "user") {
            const auto data = answer.find("data");
            // Presence is enough here, so "data":null is returned as a JSON null and not as an
            // error.
            if (data != answer.end()) return *data;
            return std::unexpected(read_error(std::string(kMissingDataText)));
        }
        return std::unexpected(access_forbidden());
    }
    std::string text;
    // dump() throws on text that is not valid UTF-8; the failure is then classified without any
    // error fields.
    try {
        text = answer.dump();
    } catch (...) {
        text.clear();
    }
    return std::unexpected(classify_cli_failure(text, 0));
}

namespace {

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
    for (auto s : set)
        if (v == s) return true;
    return false;
}

}  // namespace

FeishuCliError classify_cli_failure(std::string_view text, std::optional<int> exit_code) {
    Json value = core::parse_json(text).value_or(Json());
    const Json* err = &value;
    // Without an "error" member the top-level object itself is searched for type, subtype and
    // code.
    if (value.is_object() && value.contains("error")) err = &value["error"];
    std::string type, subtype;
    std::optional<std::int64_t> code;
    if (err->is_object()) {
        if (auto t = err->find("type"); t != err->end() && t->is_string()) type = t->get<std::string>();
        if (auto s = err->find("subtype"); s != err->end() && s->is_string()) subtype = s->get<std::string>();
        if (auto c = err->find("code"); c != err->end()) {
            if (c->is_number_integer()) code = c->get<std::int64_t>();
            // An unsigned value above the signed range is no code.
            if (c->is_number_unsigned() && c->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                code.reset();
        }
    }
    // is_read_timeout splits this text at blanks and compares whole tokens, so the names and the
    // spaces matter. A timeout may read "exit=1 type=timeout subtype= code=none".
    const std::string detail = fmt::format(
        "exit={} type={} subtype={} code={}", exit_code ? std::to_string(*exit_code) : std::string("none"),
        core::prefix_scalars(type, 40), core::prefix_scalars(subtype, 40),
        code ? std::to_string(*code) : std::string("none"));

    bool refused = false, tenant = false;
    // The tenant subtypes come first because only they set the mismatch flag: type "permission"
    // with subtype "cross_tenant" must keep it. The code is consulted only when neither text
    // matched, so {"type":"api","code":403} is refused by its number.
    if (one_of(subtype, {"tenant_mismatch", "cross_tenant", "wrong_tenant"})) {
        refused = tenant = true;
    } else if (one_of(type, {"authentication", "authorization", "permission"})) {
        refused = true;
    } else if (one_of(subtype, {"missing_scope", "unauthorized", "forbidden", "token_expired"})) {
        refused = true;
    } else if (code) {
        static constexpr std::array<std::int64_t, 8> kAccessCodes = {401,      403,      1254302,  1254304,
                                                                     99991663, 99991668, 99991671, 99991679};
        for (auto c : kAccessCodes) refused = refused || *code == c;
    }
    FeishuCliError e;
    if (refused) {
        e = access_forbidden();
        e.phase = RequestPhase::Rejected;
        e.tenant_mismatch = tenant;
    } else {
        e = read_error(std::string(kGeneralReadFailureText));
    }
    e.code = code;
    e.detail = detail;
    return e;
}

bool is_read_timeout(const FeishuCliError& error) {
    if (error.error_class != ReadStatus::Failed || error.phase != RequestPhase::Ambiguous || !error.detail)
        return false;
    const std::string& d = *error.detail;
    if (d.size() >= 13 && d.starts_with("timeout_secs=")) return true;
    std::size_t i = 0;
    while (i < d.size()) {
        while (i < d.size() && (d[i] == ' ' || d[i] == '\t' || d[i] == '\n')) ++i;
        std::size_t j = i;
        while (j < d.size() && d[j] != ' ' && d[j] != '\t' && d[j] != '\n') ++j;
        // Whole tokens are compared, so "subtype=timeout_x" does not match. Trailing blanks give
        // one empty token and end the loop.
        const std::string_view token(d.data() + i, j - i);
        if (token == "type=timeout" || token == "subtype=timeout" || token == "subtype=request_timeout") return true;
        i = j;
    }
    return false;
}

std::optional<std::string> extract_cli_error_message(std::string_view text) {
    auto value = core::parse_json(text);
    if (!value || !value->is_object()) return std::nullopt;
    auto e = value->find("error");
    // Unlike classify_cli_failure, this does not fall back to the top level: without an error
    // object there is no message.
    if (e == value->end() || !e->is_object()) return std::nullopt;
    auto m = e->find("message");
    if (m == e->end() || !m->is_string()) return std::nullopt;
    const std::string& msg = m->get_ref<const std::string&>();
    return base::redact_secrets(core::prefix_scalars(msg, 4000));
}

}  // namespace qm::feishu_base
