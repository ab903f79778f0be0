// Run credentials, the credential audit trail, and the texts of run
// failures.
#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/agent_runtime/agent_runtime.h"
#include "agent/agent_runtime/failure_texts.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_runtime/run_credentials.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "foundation/base/log_safe.h"
#include "foundation/base/paths.h"
#include "foundation/core/http.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/agent_runtime_credentials.h"
#include "foundation/credentials/credential_model.h"

namespace qm::agent_runtime {

namespace cr = credentials;

// ---------------------------------------------------------------- the binding

agent_protocol::PiCredentialBinding ProviderCredentialBinding::wire() const {
    // Filled by position, so the order here must match the fields of the wire type. The storage
    // owner and the steady-clock deadline are left out and stay on this side.
    return agent_protocol::PiCredentialBinding{run_id,      session_id,        invocation_id, run_epoch,
                                               provider_id, credential_handle, revision,      expires_at_unix_ms};
}

std::expected<ProviderCredentialBinding, std::string> new_provider_credential_binding(
    std::string_view run_id, std::string_view session_id, std::string_view invocation_id, std::uint64_t run_epoch,
    std::string_view provider_id, std::string_view storage_owner, std::string_view credential_handle,
    std::int64_t revision, std::chrono::nanoseconds lifetime) {
    auto bad = [](std::string_view field) {
        return std::unexpected(fmt::format("provider credential binding 无效: {}", field));
    };
    // The run id only has to parse and is kept as given, while the invocation id and the handle
    // are replaced by their canonical form.
    if (!core::parse_uuid(run_id)) return bad("run_id");
    if (core::trim_unicode_whitespace(session_id).empty()) return bad("session_id");
    if (core::trim_unicode_whitespace(provider_id).empty()) return bad("provider_id");
    if (core::trim_unicode_whitespace(storage_owner).empty()) return bad("storage_provider_or_connector_id");
    if (revision < 0) return bad("revision");
    // More than zero and at most 1800 seconds: exactly 30 minutes passes, one nanosecond longer
    // does not.
    if (lifetime <= std::chrono::nanoseconds::zero() || lifetime > std::chrono::seconds(1800)) return bad("ttl");
    auto invocation = core::parse_uuid_canonical(invocation_id);
    auto handle = core::parse_uuid_canonical(credential_handle);
    if (!invocation) return bad("invocation_id");
    if (!handle) return bad("credential_handle");
    // Rounds down: 1.5 ms counts as 1 ms in the wall-clock expiry, while the deadline keeps the
    // full lifetime.
    const auto lifetime_ms = std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count();
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ProviderCredentialBinding b;
    b.run_id = std::string(run_id);
    b.session_id = std::string(session_id);
    b.provider_id = std::string(provider_id);
    b.storage_provider_or_connector_id = std::string(storage_owner);
    b.invocation_id = *invocation;
    b.credential_handle = *handle;
    b.run_epoch = run_epoch;
    b.revision = revision;
    b.expires_at_unix_ms = now_ms + lifetime_ms;
    // The expiry exists twice: wall-clock milliseconds for the wire, which mean something to
    // another process, and a steady-clock point for use in this process, which a change of the
    // system time does not move.
    b.deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(lifetime);
    return b;
}

// ---------------------------------------------------------------- resolution

std::expected<std::optional<cr::CredentialMetadata>, std::string> resolve_pi_provider_credential(
    const cr::CredentialBroker& broker, std::string_view provider_id, std::string_view custom_profile_id) {
    return cr::resolve_provider_credential(broker, provider_id, custom_profile_id);
}

std::expected<PiRunCredential, std::string> resolve_pi_run_credential(const cr::CredentialBroker& broker,
                                                                      std::string_view provider_id,
                                                                      std::string_view custom_endpoint,
                                                                      std::string_view custom_profile_id) {
    // A custom profile is looked up under an id built from its profile id, so that profiles stay
    // apart; the other providers use their own id.
    const std::string qualified =
        provider_id == kCustomProviderId ? cr::custom_profile_provider_id(custom_profile_id) : std::string(provider_id);
    auto key = QM_TRY(cr::runtime_provider_key(qualified));
    auto credential = QM_TRY(resolve_pi_provider_credential(broker, provider_id, custom_profile_id));
    // True only for the custom provider with an http or https endpoint in the local network. It
    // does not depend on whether a credential was found, so both can be present. The lambda runs
    // only when the first two tests hold.
    const bool no_key = provider_id == kCustomProviderId && core::url_host_is_local_network(custom_endpoint) && [&] {
        const auto shape = core::parse_url_shape(core::trim_unicode_whitespace(custom_endpoint));
        return shape && (shape->scheme == "http" || shape->scheme == "https");
    }();
    return PiRunCredential{key.storage_id, std::move(credential), no_key};
}

// Compares the parsed host as a whole, ignoring ASCII case, so the name inside a path or as the
// start of a longer host does not count. Port and path are not looked at.
bool is_deepseek_official_endpoint(std::string_view url) {
    constexpr std::string_view kHost = "api.deepseek.com";
    const auto shape = core::parse_url_shape(core::trim_unicode_whitespace(url));
    if (!shape || (shape->scheme != "http" && shape->scheme != "https")) return false;
    if (shape->host.size() != kHost.size()) return false;
    for (std::size_t i = 0; i < kHost.size(); ++i) {
        char c = shape->host[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != kHost[i]) return false;
    }
    return true;
}

// ---------------------------------------------------------------- the audit trail

namespace {

std::string_view action_name(PiCredentialAuditAction a) {
    switch (a) {
        case PiCredentialAuditAction::deliver: return "deliver";
        case PiCredentialAuditAction::writeback: return "writeback";
        case PiCredentialAuditAction::mark_valid: return "mark_valid";
        case PiCredentialAuditAction::auth_writeback: return "auth_writeback";
    }
    return "deliver";
}

// Covers the size test, the rotation and the append as one step; otherwise two threads could both
// rotate, and the second would push the fresh file over the saved one. It does not reach other
// processes.
std::mutex g_audit_mu;

}  // namespace

std::expected<void, std::string> append_pi_credential_audit_line(const std::filesystem::path& folder,
                                                                 const PiCredentialAuditRecord& record,
                                                                 std::uint64_t limit) {
    std::string handle = record.credential_handle;
    if (auto canonical = core::parse_uuid_canonical(handle)) handle = *canonical;
    const Json line{{"schema_version", 1},
                    {"ts", core::now_rfc3339()},
                    {"action", action_name(record.action)},
                    {"provider_id", record.provider_id},
                    {"credential_handle", handle},
                    {"previous_revision", record.previous_revision ? Json(*record.previous_revision) : Json(nullptr)},
                    {"revision", record.revision},
                    {"state", record.state},
                    {"run_id", record.run_id}};
    // One compact line per record. Invalid UTF-8 is replaced, where the library's default setting
    // would throw.
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> g(g_audit_mu);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    const auto file = folder / "pi-credential-audit.jsonl";
    const auto size = std::filesystem::file_size(file, ec);
    // Tested before the append, so a file can pass the limit by one record: at a limit of 100 a
    // file of 99 bytes still takes a whole line and is rotated at the next call. A missing file
    // sets `ec` and skips this. A limit of 0 counts as 1, so an empty file is not rotated.
    if (!ec && size >= std::max<std::uint64_t>(limit, 1)) {
        const auto rotated = folder / "pi-credential-audit.jsonl.1";
        // One older file is kept. The result of the removal is overwritten by that of the rename,
        // so a missing old file is no failure.
        std::filesystem::remove(rotated, ec);
        std::filesystem::rename(file, rotated, ec);
        if (ec) return std::unexpected(ec.message());
    }
    std::ofstream out(file, std::ios::app | std::ios::binary);
    if (!out) return std::unexpected(core::IoError::last_os_error().text());
    ::chmod(file.c_str(), 0600);
    out << text;
    // Flushed before the last test, since a failed write may only show once the buffer is emptied.
    out.flush();
    if (!out) return std::unexpected(core::IoError::last_os_error().text());
    return {};
}

// Reports nothing to the caller: a failure to find the folders, create them or write the line ends
// in one log entry, so auditing does not stop the work it records.
void record_pi_credential_audit(const PiCredentialAuditRecord& record) {
    auto paths = base::resolve_v5_paths();
    bool ok = false;
    if (paths) {
        if (auto ensured = base::ensure_v5_directories(*paths); ensured)
            ok = append_pi_credential_audit_line(paths->diagnostics_dir, record, kCredentialAuditLimitBytes).has_value();
    }
    if (!ok) base::log_operation_failure("pi-credential-audit", "metadata_write", "credential_audit_write_failed");
}

// ---------------------------------------------------------------- failure texts

std::string describe_pi_process_exit(std::string_view text, std::optional<int> exit_code) {
    if (exit_code) return fmt::format("{}（exit code {}）", text, *exit_code);
    return fmt::format("{}（未取得退出码）", text);
}

// Returns the first number from 400 to 599 that stands as a whole run of digits: in "step 4010,
// then 503" the run 4010 is out of range and 503 is returned. Empty when there is none.
std::optional<std::uint16_t> find_http_error_status(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        std::size_t j = i;
        std::uint64_t value = 0;
        bool overflow = false;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(text[j] - '0');
            if (value > 65'535) overflow = true;
            // Held down so that a very long run of digits cannot wrap the 64-bit value round into
            // the range; the overflow flag stays set from the first value above 65,535.
            if (value > 1'000'000) value = 1'000'000;
            ++j;
        }
        if (!overflow && value >= 400 && value <= 599) return static_cast<std::uint16_t>(value);
        i = j;
    }
    return std::nullopt;
}

// The first match wins, so the order of the tests is part of the result. The code is asked first,
// then mostly code and message together: the message "404 model not found" gives model_not_found
// because that test stands before the plain 4xx one, and "dns timeout" gives dns, not timeout.
PiFailureClass classify_pi_failure(std::string_view code_in, std::string_view message) {
    auto lower = [](std::string_view t) {
        std::string out(t);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return out;
    };
    const std::string c = lower(code_in);
    const std::string a = lower(std::string(code_in) + " " + std::string(message));
    const std::string_view m = message;
    auto in = [](std::string_view hay, std::initializer_list<std::string_view> needles) {
        for (auto n : needles)
            if (hay.find(n) != std::string_view::npos) return true;
        return false;
    };
    if (c == "empty_final_response") return {"provider", "empty_response"};
    if (in(c, {"process_exit"})) return {"pi_runtime", "process_exit"};
    if (in(c, {"protocol", "parse"})) return {"protocol", "protocol"};
    if (in(c, {"tool"})) return {"host_tool", "tool"};
    if (in(c, {"provider_first_event_timeout"}) || in(m, {"Provider 首事件超时"})) return {"network", "timeout"};
    // Has to come before the next test, which would take a guard timeout as an unavailable
    // runtime.
    if (in(c, {"runtime_guard"}) && (in(m, {"超时"}) || in(a, {"timeout"}))) return {"network", "timeout"};
    if (in(c, {"spawn", "process_io", "handshake", "runtime_guard"})) return {"pi_runtime", "runtime_unavailable"};
    if (in(m, {"用户取消"}) || in(a, {"cancel"})) return {"cancelled", "cancelled"};
    if (in(a, {"401", "403", "api key", "unauthorized", "forbidden"})) return {"provider", "authentication"};
    if (in(a, {"402", "quota", "balance", "insufficient credit"})) return {"provider", "quota"};
    if (in(a, {"429", "rate limit"})) return {"provider", "rate_limit"};
    if (in(a, {"model_not_found", "model not found"})) return {"provider", "model_not_found"};
    if (in(a, {"context length", "context window", "too many tokens"})) return {"provider", "context_limit"};
    if (in(a, {"500", "502", "503", "504"})) return {"provider", "provider5xx"};
    if (in(a, {"400", "404", "405", "409", "422"})) return {"provider", "provider4xx"};
    if (in(a, {"dns", "name resolution", "failed to lookup address"})) return {"network", "dns"};
    if (in(a, {"tls", "ssl", "certificate"})) return {"network", "tls"};
    if (in(m, {"超时"}) || in(a, {"timeout", "timed out"})) return {"network", "timeout"};
    if (in(a, {"connection reset", "connection closed", "unexpected eof", "socket"}))
        return {"network", "connection_reset"};
    if (in(a, {"json", "协议", "parse"})) return {"protocol", "protocol"};
    // Common words such as tool and runtime come late, because messages about other causes may
    // contain them.
    if (in(a, {"tool", "工具"})) return {"host_tool", "tool"};
    if (in(a, {"sidecar", "runtime"})) return {"pi_runtime", "runtime_unavailable"};
    return {"unknown", "execution"};
}

std::string describe_pi_provider_failure(std::string_view code, std::string_view message) {
    // The words alone can mislead: code "authentication" with message "timeout" is classed as a
    // network timeout. The exact code then sets the category, so the advice matches what the
    // runtime reported.
    auto c = classify_pi_failure(code, message);
    // Our runtime names these two by their category.
    if (code == "authentication" || code == "model_not_found") c.category = std::string(code);
    if (c.category == "authentication")
        return fmt::format("Pi Provider 认证失败：{}。请前往「设置 → AI」重新配置凭据后重试。", message);
    if (c.category == "model_not_found")
        return fmt::format("Pi Provider 当前模型不可用：{}。请前往「设置 → AI」重新选择模型后重试。", message);
    return fmt::format("Pi Sidecar {}:{}", code, message);
}

std::string append_settings_hint(const settings::Settings& s, std::string text) {
    const bool custom = s.pi_provider_id && core::trim_unicode_whitespace(*s.pi_provider_id) == kCustomProviderId;
    const bool no_model = !s.pi_model_id || core::trim_unicode_whitespace(*s.pi_model_id).empty();
    // With the custom provider chosen but no model, the text goes back unchanged; each other
    // combination, also a custom provider with a model, gets the hint.
    if (custom && no_model) return text;
    return fmt::format("{}。请前往「设置 → AI」重新选择并完成配置。", text);
}

}  // namespace qm::agent_runtime
