// The start-up re-check of Yuandian keys left in reconnect_required: each
// is asked for its balance once per start, for at most three starts.
#include <charconv>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "models/mcp_client/mcp_client.h"

namespace qm::mcp_client {

namespace {

constexpr std::string_view kLogPrefix = "[yuandian-key-recovery] ";

std::optional<std::int64_t> integer_balance(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= INT64_MAX) return static_cast<std::int64_t>(v.get<std::uint64_t>());
    // The balance may also come as text, which must be a whole number from end to end: "120" gives
    // 120, while "12.5", "12 " and "" give nothing.
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return n;
    }
    return std::nullopt;
}

// Follows a slash-separated path and returns a pointer into root, so root must outlive the result.
// "/content/0/text" takes the member content, its element 0, then the member text. A missing
// member, an index past the end or a step into a plain value gives nullptr. Escapes in the path
// are not handled.
const Json* at(const Json& root, std::string_view pointer) {
    const Json* cur = &root;
    // Starts behind the leading slash; an empty path skips the loop and returns root itself.
    std::size_t pos = 1;
    while (pos <= pointer.size() && pos > 0) {
        const std::size_t next = pointer.find('/', pos);
        const std::string key(pointer.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
        if (cur->is_object()) {
            auto it = cur->find(key);
            if (it == cur->end()) return nullptr;
            cur = &*it;
        } else if (cur->is_array()) {
            std::size_t i = 0;
            auto [e, ec] = std::from_chars(key.data(), key.data() + key.size(), i);
            if (ec != std::errc() || i >= cur->size()) return nullptr;
            cur = &(*cur)[i];
        } else {
            return nullptr;
        }
        if (next == std::string_view::npos) break;
        pos = next + 1;
    }
    return cur;
}

using Balance = std::pair<std::int64_t, std::optional<std::int64_t>>;

// pointBalance decides: without a readable one there is no balance. Accepts nullptr, so the result
// of at() can be passed straight in.
std::optional<Balance> balance_of(const Json* object) {
    if (!object || !object->is_object()) return std::nullopt;
    auto point = object->find("pointBalance");
    if (point == object->end()) return std::nullopt;
    auto p = integer_balance(*point);
    if (!p) return std::nullopt;
    std::optional<std::int64_t> count;
    // A count that is missing or unreadable stays empty and does not spoil the point balance.
    if (auto c = object->find("countBalance"); c != object->end()) count = integer_balance(*c);
    return Balance{*p, count};
}

// Reads the number of starts already used from the marker file. "2" and "+2" give 2; an empty,
// damaged or too large number gives 0, which starts the count afresh.
std::uint32_t marker_count(std::string_view text) {
    std::string_view t = text;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 0;
    return n;
}

}  // namespace

std::string yuandian_mcp_endpoint(const settings::V5Settings* s) {
    std::string base = s ? settings::endpoint_or(*s, &settings::V5ServiceEndpoints::yuandian_base_url, kYuandianBuiltinBase)
                         : std::string(kYuandianBuiltinBase);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/mcp/law/stream";
}

// Judges by wording, so it depends on two texts made elsewhere: the "HTTP <status>" prefix from
// send_mcp_message and the tool error from parse_yuandian_balance_result. Changing either changes
// the verdict. Timeouts, connection failures and unreadable replies say nothing about the key and
// stay inconclusive.
ProbeOutcome classify_balance_probe_error(std::string_view text) {
    if (text.find("HTTP 401") != std::string_view::npos || text.find("HTTP 403") != std::string_view::npos ||
        text.find("余额工具错误") != std::string_view::npos)
        return ProbeOutcome::still_invalid;
    return ProbeOutcome::inconclusive;
}

// Tries the structured form first and then the JSON text meant for display, as the balance may be
// in either. Each failure has its own message, but only the tool error counts against the key.
std::expected<Balance, std::string> parse_yuandian_balance_result(const Json& result) {
    if (const Json* e = at(result, "/isError"); e && e->is_boolean() && e->get<bool>())
        return std::unexpected(std::string("元典 MCP 返回余额工具错误"));
    if (const Json* sc = at(result, "/structuredContent")) {
        const Json* inner = at(*sc, "/data/data");
        // The balance may sit one level deeper; /data is used only if /data/data does not exist.
        // If neither holds a usable balance, the text form below is tried.
        if (auto b = balance_of(inner ? inner : at(*sc, "/data"))) return *b;
    }
    const Json* text = at(result, "/content/0/text");
    if (!text || !text->is_string()) return std::unexpected(std::string("元典 MCP 余额响应缺少 structuredContent"));
    // The text is itself a JSON document inside a string, so it is parsed a second time before the
    // paths below apply.
    auto parsed = core::parse_json(text->get_ref<const std::string&>());
    if (!parsed) return std::unexpected(std::string("元典 MCP 余额展示文本不是有效 JSON"));
    const Json* data = at(*parsed, "/dataPreview/data");
    if (!data) data = at(*parsed, "/data/data");
    if (!data) return std::unexpected(std::string("元典 MCP 余额响应缺少 data"));
    auto b = balance_of(data);
    if (!b) return std::unexpected(std::string("元典 MCP 余额响应缺少 pointBalance"));
    return *b;
}

// A key counts as working only if the handshake, the tool call and the reading of the balance all
// succeed. The first failure is passed on as text for classify_balance_probe_error.
std::expected<Balance, std::string> probe_yuandian_key(std::string_view key, const KeyRecoveryOptions& options) {
    McpHeaders headers{{"Authorization", "Bearer " + std::string(key)}};
    auto client = open_mcp_http_session(options.endpoint_url, std::move(headers), options.timeouts);
    if (!client) return std::unexpected(std::move(client.error()));
    auto result = call_mcp_tool(**client, "yuandian_get_user_balance", Json::object());
    if (!result) return std::unexpected(std::move(result.error()));
    return parse_yuandian_balance_result(*result);
}

// For each flagged key: reopen it, borrow the secret through a lease, ask for the balance and
// settle the state. The marker file carries the count of starts from one run to the next.
KeyRecoverySummary recover_misflagged_yuandian_keys(const std::filesystem::path& credentials_dir,
                                                    const credentials::CredentialBroker& broker,
                                                    const KeyRecoveryOptions& options) {
    using namespace credentials;
    KeyRecoverySummary summary;
    const std::filesystem::path marker = credentials_dir / std::string(kRecoveryMarkerFile);
    std::uint32_t attempts = 0;
    // A marker that is missing, unreadable or not UTF-8 leaves attempts at 0, as on a first start.
    if (auto text = core::read_file(marker); text && core::is_valid_utf8(*text)) {
        const std::string_view trimmed = core::trim_unicode_whitespace(*text);
        if (trimmed == "done") {
            summary.skipped = true;
            return summary;
        }
        attempts = marker_count(trimmed);
    }
    auto log_summary = [&] {
        base::append_diagnostic_log_line(fmt::format("{}restored={} still_invalid={} inconclusive={}", kLogPrefix,
                                                     summary.restored, summary.still_invalid, summary.inconclusive));
    };
    auto listed = broker.list_credential_metadata(CredentialOwnerScope::global());
    // Returns before the marker is written, so a start on which the list could not be read does
    // not use up an attempt.
    if (!listed) {
        base::append_diagnostic_log_line(fmt::format("{}list_failed error={}", kLogPrefix, listed.error().text()));
        log_summary();
        return summary;
    }
    for (const CredentialMetadata& c : *listed) {
        // Keys in another state, of another connector or without a stored secret are left alone
        // and do not count in the summary.
        if (c.provider_or_connector_id != kYuandianConnectorId || c.state != CredentialState::reconnect_required ||
            !c.secret_present)
            continue;
        // The starting value covers the paths on which no probe runs: no lease, a lease that
        // cannot be consumed, or key bytes that are not UTF-8.
        ProbeOutcome outcome = ProbeOutcome::inconclusive;
        // Once a credential is reopened, each path below must reach the settling step, or it would
        // stay open without a verdict. Only a failed reopen may skip it, and it counts as
        // inconclusive so that a later start can try again.
        if (auto reopened = broker.reopen_credential(c.handle, c.revision); !reopened) {
            ++summary.inconclusive;
            continue;
        }
        // The same binding is used to issue the lease and to consume it, so it is filled in
        // completely before either call.
        SecretLeaseBinding binding;
        binding.provider_or_connector_id = c.provider_or_connector_id;
        binding.deadline = core::system_clock_instance().steady_now() + kDefaultLeaseLifetime;
        binding.handle = c.handle.text();
        binding.revision = c.revision;
        binding.consumer = LeaseConsumer::credential_check;
        std::optional<std::string> key;
        if (auto lease = broker.issue_secret_lease(binding)) {
            auto taken = consume_secret_lease(*lease, binding, [](std::span<const std::uint8_t> bytes) {
                return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            });
            if (taken && core::is_valid_utf8(*taken)) key = std::move(*taken);
            else if (taken) std::fill(taken->begin(), taken->end(), '\0');
        }
        if (key) {
            auto probed = probe_yuandian_key(*key, options);
            // Overwrites this copy of the key as soon as the probe is over, whatever the result.
            std::fill(key->begin(), key->end(), '\0');
            outcome = probed ? ProbeOutcome::restored : classify_balance_probe_error(probed.error());
        }
        // Anything short of a proven balance puts the key back to reconnect_required, which undoes
        // the reopening above. An inconclusive probe therefore leaves the key flagged as it was.
        auto settled = outcome == ProbeOutcome::restored ? broker.mark_credential_valid(c.handle, c.revision)
                                                         : broker.mark_reconnect_required(c.handle, c.revision);
        if (!settled)
            base::append_diagnostic_log_line(fmt::format("{}settle_failed error={}", kLogPrefix, settled.error().text()));
        switch (outcome) {
            case ProbeOutcome::restored: ++summary.restored; break;
            case ProbeOutcome::still_invalid: ++summary.still_invalid; break;
            case ProbeOutcome::inconclusive: ++summary.inconclusive; break;
        }
    }
    const std::uint32_t next = attempts + 1;
    // Another start is worthwhile only if something stayed inconclusive and fewer than three have
    // been used. With inconclusive keys each time, the marker reads "1", then "2", then "done". If
    // each key got a clear verdict, or none was flagged, it is "done" at once.
    const std::string content = summary.inconclusive > 0 && next < 3 ? std::to_string(next) : std::string("done");
    // A failed write is only logged; the keys are already settled, and the next start goes by
    // whatever marker it finds.
    if (auto written = core::atomic_replace_file(marker, content); !written)
        base::append_diagnostic_log_line(fmt::format("{}marker_write_failed error={}", kLogPrefix, written.error().text()));
    log_summary();
    return summary;
}

}  // namespace qm::mcp_client
