/*
 * Runs cloud browser tool calls on Cloudflare's rendering service and turns the results and errors
 * into what the model sees. For each call RoadCloudBrowserAdapter builds a CloudBrowserAdapter
 * from the current settings; it checks the write permission and the secret lease, runs a quick
 * action or a session, writes an artifact and puts the result in a store shared with the family.
 * Only a short reference travels back through the pipeline. shape_outcome then takes the result
 * from that store by invocation id, or maps the failure code to a message.
 */
#include "tools/cloud_browser/adapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "foundation/base/managed_paths.h"
#include "tools/connector_road/legal_data_memory.h"
#include "models/connectors/cloud_browser_connector.h"
#include "models/connectors/registry.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"

namespace qm::cloud_browser {

namespace {

using connectors::adapter_execution_error;
using connectors::adapter_failed;
using connectors::AdapterOutcome;
using Kind = CloudBrowserSessionError::Kind;
namespace road = connector_road;

// 256 × 1024 bytes, not characters. kCutNote is added after the cut, so a shortened text ends up a
// little longer than this.
constexpr std::size_t kContentLimit = 262'144;
constexpr std::string_view kCutNote = "\n\n[内容过长，完整结果已保存到本地产物]";

// Reads "a=b, c = d, x" as (a, b) and (c, d); "x" is dropped for want of "=". Only the first "="
// splits, so later ones stay in the value. Order and duplicates are kept.
std::vector<std::pair<std::string, std::string>> parse_pairs(const settings::OptText& text) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view item = core::trim_unicode_whitespace(rest.substr(0, comma));
        // The last item needs its own case: npos + 1 wraps to 0, which would start the same text
        // again and never end.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        out.emplace_back(std::string(core::trim_unicode_whitespace(item.substr(0, eq))),
                         std::string(core::trim_unicode_whitespace(item.substr(eq + 1))));
    }
    return out;
}

// Names match exactly, including case. quick reports an unknown name as invalid arguments before
// it creates a client.
std::optional<QuickActionKind> parse_quick_action(std::string_view name) {
    if (name == "content") return QuickActionKind::Content;
    if (name == "screenshot") return QuickActionKind::Screenshot;
    if (name == "pdf") return QuickActionKind::Pdf;
    if (name == "markdown") return QuickActionKind::Markdown;
    if (name == "snapshot") return QuickActionKind::Snapshot;
    if (name == "accessibility_tree") return QuickActionKind::AccessibilityTree;
    if (name == "links") return QuickActionKind::Links;
    return std::nullopt;
}

// Parameters are ignored, so "text/html; charset=utf-8" gives "html". An unlisted type becomes
// "txt".
std::string_view extension_for(std::string_view content_type) {
    std::string_view essence = content_type.substr(0, content_type.find(';'));
    essence = core::trim_unicode_whitespace(essence);
    if (essence == "image/png") return "png";
    if (essence == "text/html") return "html";
    if (essence == "image/jpeg") return "jpg";
    if (essence == "text/markdown") return "md";
    if (essence == "application/pdf") return "pdf";
    if (essence == "application/json") return "json";
    return "txt";
}

// Turns "3F2A-9b" into "3f2a9b". The artifact folder and the data reference both use this form, so
// they name the same call.
std::string artifact_id(std::string_view invocation_id) {
    std::string out;
    for (char c : invocation_id)
        if (c != '-') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

// Cut at the last character boundary at or below the limit.
std::string cut_text(const std::string& text) {
    if (text.size() <= kContentLimit) return text;
    // text[end] exists because the text is longer than the limit. If a three-byte character starts
    // at byte 262,143, end steps back from 262,144 to 262,143 and the whole character is left out,
    // so the result stays valid UTF-8.
    std::size_t end = kContentLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + std::string(kCutNote);
}

bool valid_data_ref(std::string_view ref) {
    // The "cloud-browser." prefix takes 14 of the 160 characters, which leaves 146 for the
    // shortened invocation id.
    if (ref.empty() || ref.size() > 160) return false;
    for (char c : ref) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// ServiceUnavailable is the only failure that passes true as the flag, and rate limiting has an
// outcome of its own. Errors without a case are reported as invalid arguments.
AdapterOutcome map_cloud_browser_client_error(BrowserRenderingError e) {
    using E = BrowserRenderingError;
    switch (e) {
        case E::AuthenticationFailed: return adapter_failed("cloud_browser_authentication_failed", false);
        case E::RateLimited: return connectors::adapter_rate_limited("cloud_browser_rate_limited");
        case E::QuotaExhausted: return adapter_failed("cloud_browser_quota_exhausted", false);
        case E::GeoBlocked: return adapter_failed("cloud_browser_geo_blocked", false);
        case E::ChallengeRequired: return adapter_failed("cloud_browser_challenge_required", false);
        case E::ProviderRejected: return adapter_failed("cloud_browser_provider_rejected", false);
        case E::ResponseTooLarge: return adapter_failed("cloud_browser_response_too_large", false);
        case E::ServiceUnavailable: return adapter_failed("cloud_browser_service_unavailable", true);
        default: return adapter_failed("cloud_browser_invalid_arguments", false);
    }
}

AdapterOutcome map_cloud_browser_session_error(const CloudBrowserSessionError& e) {
    switch (e.kind) {
        case Kind::rendering_service: return map_cloud_browser_client_error(e.rendering);
        // Both kinds give one code, so the caller is not told that the handle belongs to another
        // owner.
        case Kind::session_not_found:
        case Kind::session_not_owned: return adapter_failed("cloud_browser_session_not_found", false);
        case Kind::session_expired: return adapter_failed("cloud_browser_session_expired", false);
        case Kind::stale_ref: return adapter_failed("cloud_browser_stale_ref", false);
        case Kind::action_limit: return adapter_failed("cloud_browser_action_limit", false);
        case Kind::action_refused:
        case Kind::page_off_host: return adapter_failed("cloud_browser_external_action_unsupported", false);
        case Kind::invalid_arguments: return adapter_failed("cloud_browser_invalid_arguments", false);
        case Kind::browser_unavailable: return adapter_failed("cloud_browser_service_unavailable", true);
    }
    // Reached only if kind holds a value that none of the cases names.
    return adapter_failed("cloud_browser_invalid_arguments", false);
}

// Turns an internal code into the code and message shown for the tool. Several codes may share one
// message, and a code without a branch, such as cloud_browser_artifact_write_failed, ends in the
// general "unavailable" text at the bottom.
host_tools::HostToolError map_remote_browser_failure(std::string_view c) {
    using host_tools::HostToolError;
    auto coded = [](std::string code, std::string text) { return HostToolError::coded(std::move(code), std::move(text)); };
    // Two spellings are accepted: the mapping above emits "geo_blocked", while the code handed on
    // is "geoblocked". The quota codes are paired the same way.
    if (c == "cloud_browser_geoblocked" || c == "cloud_browser_geo_blocked")
        return coded("cloud_browser_geoblocked", "目标网站或 Cloudflare 云浏览器当前受地区限制，请改用其他核查方式。");
    if (c == "cloud_browser_rate_limited")
        return coded("cloud_browser_rate_limited", "Cloudflare 云浏览器请求过于频繁，请稍后重试。");
    if (c == "cloud_browser_quota_exceeded" || c == "cloud_browser_quota_exhausted")
        return coded("cloud_browser_quota_exceeded", "Cloudflare 云浏览器免费额度或账户额度已用尽。");
    if (c == "cloud_browser_action_limit")
        return coded("cloud_browser_action_limit", "本次云浏览器会话已达到操作上限；请保存当前结果并新建会话。");
    // A session that cannot be found is presented as expired, since the remedy is the same: start
    // a new one.
    if (c == "cloud_browser_session_expired" || c == "cloud_browser_session_not_found")
        return coded("cloud_browser_session_expired", "云浏览器短时会话已结束；请新建会话继续核查。");
    if (c == "cloud_browser_stale_ref")
        return coded("cloud_browser_stale_ref", "页面已经变化，旧的元素引用已失效；请先重新观察页面再操作。");
    if (c == "cloud_browser_challenge_required")
        return coded("cloud_browser_challenge_required", "目标网页要求验证码或人工挑战，云浏览器已停止自动操作。");
    if (c == "cloud_browser_external_action_unsupported")
        return coded("cloud_browser_external_action_unsupported",
                     "该操作涉及登录、验证码、支付、发送、删除或其他受限制动作，云浏览器已拒绝执行。");
    if (c == "cloud_browser_authentication_failed")
        return coded("cloud_browser_authentication_failed",
                     "Cloudflare 云浏览器凭据不可用，请到内测功能 → 云端网核浏览器重新验证。");
    if (c == "cloud_browser_invalid_account_id")
        return coded("cloud_browser_invalid_account_id",
                     "Cloudflare Account ID 无效，请到内测功能 → 云端网核浏览器重新配置。");
    if (c == "cloud_browser_settings_unavailable")
        return coded("cloud_browser_settings_unavailable", "无法读取云浏览器当前设置，本轮已拒绝执行。");
    if (c == "cloud_browser_beta_disabled") return coded("cloud_browser_beta_disabled", "云浏览器内测功能当前未启用。");
    // These become the host's invalid-arguments error instead of a coded one, so the particular
    // code is not passed on.
    if (c == "cloud_browser_invalid_action" || c == "cloud_browser_target_rejected" ||
        c == "cloud_browser_invalid_arguments")
        return HostToolError::invalid_arguments("云浏览器目标地址或操作不符合安全约束。");
    return coded("cloud_browser_unavailable", "Cloudflare 云浏览器本轮执行失败，已停止重复调用。");
}

// Finds the code that best explains a call without a usable result. A refusal carries its own; an
// executed call has it in the stored result.
host_tools::HostToolError shape_remote_browser_failure(const connector_road::PipelineOutcome& o) {
    using K = connector_road::PipelineOutcome::Kind;
    switch (o.kind) {
        case K::refused: return map_remote_browser_failure(o.refusal);
        // This code has no branch in map_remote_browser_failure, so a duplicate gets the general
        // unavailable message.
        case K::duplicate: return map_remote_browser_failure("cloud_browser_duplicate_invocation");
        // The consent question is the caller's; it is no failure.
        case K::state_unknown:
        case K::authorization_required: return map_remote_browser_failure("cloud_browser_unavailable");
        case K::executed: break;
    }
    // An executed call may lack a record, a result or an error code; each level is tested before
    // the next is read.
    if (!o.record || !o.record->result || !o.record->result->error_code)
        return map_remote_browser_failure("cloud_browser_unavailable");
    return map_remote_browser_failure(*o.record->result->error_code);
}

// Starts from the defaults of SessionServices and replaces only what the settings supply. A null
// pointer or absent endpoints leave the defaults in place.
SessionServices cloud_browser_services(const settings::V5Settings* s) {
    SessionServices out;
    const settings::V5ServiceEndpoints* e = s && s->service_endpoints ? &*s->service_endpoints : nullptr;
    // The pointer to member lets one lambda read each text field. Unset and blank values both come
    // back empty, which the callers below treat as "keep the default".
    auto text = [&](settings::OptText settings::V5ServiceEndpoints::* field) -> std::string {
        if (!e || !(e->*field) || core::is_blank(*(e->*field))) return {};
        return std::string(core::trim_unicode_whitespace(*(e->*field)));
    };
    if (auto base = text(&settings::V5ServiceEndpoints::cloudflare_base_url); !base.empty()) out.endpoints.api_host = base;
    // The domain is needed in two places, the endpoints and the CDP options, and both must change
    // together.
    if (auto d = text(&settings::V5ServiceEndpoints::cloudflare_devtools_domain); !d.empty()) {
        out.endpoints.devtools_domain = d;
        out.cdp.devtools_domain = d;
    }
    // Guards the direct reads through e; text makes that check itself. The connect map is shared
    // by both halves, while the resolve map goes to the endpoints alone.
    if (e) {
        out.cdp.connect_map = parse_pairs(e->cloudflare_connect_map);
        out.endpoints.connect_map = out.cdp.connect_map;
        out.endpoints.resolve_map = parse_pairs(e->cloudflare_resolve_map);
    }
    // Assigned even when empty, unlike the host and the domain above, and the CDP side receives
    // the same value.
    out.endpoints.ca_file = text(&settings::V5ServiceEndpoints::cloudflare_ca_file);
    out.cdp.extra_ca_file = out.endpoints.ca_file;
    return out;
}

// Writes the bytes under a temporary name, syncs them and then links the final name to them. The
// reference returned is relative and omits "artifacts", for example
// "cloud-browser/3f2a9b/final.png". A second write for the same invocation and extension fails,
// because the link finds the name taken.
std::expected<std::string, std::string> write_cloud_browser_artifact(const std::filesystem::path& data_root,
                                                                     std::string_view invocation_id,
                                                                     std::string_view extension, std::string_view bytes) {
    const std::string id = artifact_id(invocation_id);
    auto folder = base::resolve_managed_appdata_path(data_root, std::filesystem::path("artifacts") / "cloud-browser" / id,
                                                     true);
    if (!folder) return std::unexpected(folder.error());
    const std::string name = "final." + std::string(extension);
    const std::filesystem::path final_path = *folder / name;
    // Kept in the same folder because a hard link cannot cross file systems. The random part keeps
    // two writers from sharing a partial file.
    const std::filesystem::path temp_path = *folder / ("." + name + "." + core::new_uuid_v4() + ".partial");
    // O_EXCL refuses a name that already exists, and mode 0600 gives access to the owner only.
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // Removes the partial file and hands the reason on. The reason arrives as text, so an errno
    // changed by unlink cannot alter it.
    auto drop = [&](std::string why) -> std::expected<std::string, std::string> {
        ::unlink(temp_path.c_str());
        return std::unexpected(std::move(why));
    };
    std::size_t written = 0;
    // write may accept fewer bytes than asked, so the loop continues from the count reached. An
    // interrupted call is simply repeated.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return drop(std::strerror(err));
        }
        written += static_cast<std::size_t>(n);
    }
    // Must come before the link, or a crash could leave the final name on a file whose contents
    // never reached the disk.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return drop(std::strerror(err));
    }
    ::close(fd);
    // The name appears only once the whole file is on disk, and an existing
    // artifact is never replaced.
    if (::link(temp_path.c_str(), final_path.c_str()) != 0) return drop(std::strerror(errno));
    ::unlink(temp_path.c_str());
    // Syncing the folder makes the new name itself durable. Failure here is ignored, since the
    // file is already complete and in place.
    const int dir = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return "cloud-browser/" + id + "/" + name;
}

AdapterOutcome CloudBrowserAdapter::store(const CloudBrowserCall& call, CloudBrowserResult result,
                                          std::optional<std::uint64_t> usage) {
    (void)usage;
    // Stored under the unchanged invocation id, the key that usage_of and shape_outcome use. The
    // reference below carries the shortened id and is not a lookup key here.
    o_.store->put(call.invocation_id, std::move(result));
    const std::string ref = "cloud-browser." + artifact_id(call.invocation_id);
    if (!valid_data_ref(ref)) return adapter_execution_error("cloud_browser_data_ref_invalid");
    return connectors::AdapterSuccess{ref};
}

// Requires a managed local write, a valid lease and a known tool id, in that order. The token
// exists only between the lease check and the wipe at the end.
AdapterOutcome CloudBrowserAdapter::execute(CloudBrowserCall& call) {
    // The permission must be present and true, so an unset value is refused just like false. A
    // separate write target is refused as well, because the artifact goes under data_root.
    if (call.write_target_handle || call.managed_local_write != std::optional<bool>(true))
        return adapter_execution_error("cloud_browser_write_capability_invalid");
    if (!call.lease || !call.binding) return adapter_execution_error("cloud_browser_secret_lease_required");
    // Two layers of result: the outer one says whether the lease is valid, the inner one whether
    // the secret is UTF-8 text.
    auto secret = credentials::validate_secret_lease(*call.lease, *call.binding, *o_.clock);
    if (!secret) return adapter_execution_error("cloud_browser_secret_lease_invalid");
    if (!*secret) {
        // The inner error still carries the raw secret bytes, so they are wiped before it is
        // dropped.
        secret->error().bytes.wipe();
        return adapter_execution_error("cloud_browser_secret_utf8_invalid");
    }
    std::string token = std::move(**secret);
    // The branches assign to out instead of returning, so each normal result of session or quick
    // passes the wipe below.
    AdapterOutcome out;
    if (call.tool_id == connectors::kCloudBrowserSessionTool) out = session(call, token);
    else if (call.tool_id == connectors::kCloudBrowserQuickTool) out = quick(call, token);
    else out = adapter_failed("cloud_browser_invalid_arguments", false);
    credentials::wipe_secret_string(token);
    return out;
}

// Checks all arguments before it contacts the service, writes the full body as an artifact, and
// then stores what the model will see.
AdapterOutcome CloudBrowserAdapter::quick(const CloudBrowserCall& call, const std::string& token) {
    const Json& a = call.arguments;
    // A key outside this set fails the call, so a misspelled option is reported instead of
    // silently replaced by its default.
    static const std::set<std::string> kKeys = {"url", "action", "wait_until", "timeout_ms", "full_page"};
    if (!a.is_object()) return adapter_failed("cloud_browser_invalid_arguments", false);
    for (auto it = a.begin(); it != a.end(); ++it)
        if (!kKeys.contains(it.key())) return adapter_failed("cloud_browser_invalid_arguments", false);
    auto url = a.find("url");
    auto action = a.find("action");
    if (url == a.end() || !url->is_string() || action == a.end() || !action->is_string())
        return adapter_failed("cloud_browser_invalid_arguments", false);
    // Defaults that hold until the caller supplies a value of the right JSON type: wait for DOM
    // content, 30 seconds, no full page.
    Json options = Json::object();
    options["wait_until"] = "dom_content_loaded";
    options["timeout_ms"] = 30000;
    options["full_page"] = false;
    if (auto w = a.find("wait_until"); w != a.end()) {
        if (!w->is_string()) return adapter_failed("cloud_browser_invalid_arguments", false);
        options["wait_until"] = *w;
    }
    if (auto t = a.find("timeout_ms"); t != a.end()) {
        // Refuses negative and fractional numbers, such as -1 and 2.5, as well as text.
        if (!t->is_number_unsigned()) return adapter_failed("cloud_browser_invalid_arguments", false);
        options["timeout_ms"] = *t;
    }
    if (auto f = a.find("full_page"); f != a.end()) {
        if (!f->is_boolean()) return adapter_failed("cloud_browser_invalid_arguments", false);
        options["full_page"] = *f;
    }
    auto kind = parse_quick_action(action->get_ref<const std::string&>());
    if (!kind) return adapter_failed("cloud_browser_invalid_arguments", false);
    auto client = new_cloud_browser_client(o_.services.endpoints);
    // A client that cannot be created is treated like a service outage, the one case that passes
    // true as the flag.
    if (!client) return map_cloud_browser_client_error(BrowserRenderingError::ServiceUnavailable);
    const core::CancelToken& cancel = call.cancel ? *call.cancel : core::CancelToken::never();
    auto output = run_quick_action(*client, o_.account_id, token, url->get_ref<const std::string&>(), *kind, options,
                                   cancel);
    if (!output) return map_cloud_browser_client_error(output.error());
    // Written before the body is moved or cut, so the artifact holds the complete answer even when
    // the model gets a shortened text.
    auto ref = write_cloud_browser_artifact(o_.data_root, call.invocation_id, extension_for(output->content_type),
                                            output->body);
    if (!ref) return adapter_failed("cloud_browser_artifact_write_failed", false);
    // Screenshots and PDFs are binary, so they skip the UTF-8 check and the cut and are kept as
    // bytes.
    if (*kind == QuickActionKind::Screenshot || *kind == QuickActionKind::Pdf)
        return store(call, BytesResult{output->browser_ms_used, std::move(output->body), output->content_type, *ref},
                     output->browser_ms_used);
    // The text later goes into a JSON object, and dumping invalid UTF-8 there would throw.
    if (!core::is_valid_utf8(output->body)) return adapter_failed("cloud_browser_artifact_write_failed", false);
    return store(call, TextResult{output->browser_ms_used, cut_text(output->body), output->content_type, *ref},
                 output->browser_ms_used);
}

// Validates the whole request, runs its operations as one sequence, and records the outcome with
// an artifact. Much of the rest decides when the remote session has to be closed.
AdapterOutcome CloudBrowserAdapter::session(const CloudBrowserCall& call, const std::string& token) {
    const Json& a = call.arguments;
    if (!a.is_object()) return adapter_failed("cloud_browser_invalid_arguments", false);
    for (auto it = a.begin(); it != a.end(); ++it)
        if (it.key() != "session_handle" && it.key() != "operations")
            return adapter_failed("cloud_browser_invalid_arguments", false);
    std::optional<std::string> handle;
    // An explicit null counts as no handle, so both forms leave handle empty.
    if (auto h = a.find("session_handle"); h != a.end() && !h->is_null()) {
        if (!h->is_string()) return adapter_failed("cloud_browser_invalid_arguments", false);
        handle = h->get<std::string>();
    }
    auto ops_json = a.find("operations");
    if (ops_json == a.end() || !ops_json->is_array()) return adapter_failed("cloud_browser_invalid_arguments", false);
    std::vector<SessionOperation> operations;
    // The whole list is decoded before anything runs, so a malformed third operation cannot leave
    // the first two already carried out.
    for (const auto& item : *ops_json) {
        auto op = decode_session_operation(item);
        if (!op) return adapter_failed("cloud_browser_invalid_arguments", false);
        operations.push_back(std::move(*op));
    }
    // Accepts one to six operations per call.
    if (operations.empty() || operations.size() > 6) return adapter_failed("cloud_browser_invalid_arguments", false);
    for (const auto& op : operations) {
        // Both ends are allowed: waits from 100 to 5000 ms, and scroll amounts from 1 to 3 in the
        // next check.
        if (auto* w = std::get_if<OpWait>(&op); w && (w->wait_ms < 100 || w->wait_ms > 5000))
            return adapter_failed("cloud_browser_invalid_arguments", false);
        if (auto* s = std::get_if<OpScroll>(&op); s && (s->amount < 1 || s->amount > 3))
            return adapter_failed("cloud_browser_invalid_arguments", false);
    }
    // A session is tied to the run, the principal and the credential revision together, and
    // closing one takes the same owner.
    const SessionOwner owner{call.run_id, call.principal_id, static_cast<std::uint64_t>(call.credential_revision)};
    const core::CancelToken& cancel = call.cancel ? *call.cancel : core::CancelToken::never();
    // The handle exactly as the caller gave it. The error path below closes only this session,
    // whatever happens to handle during the run.
    const std::optional<std::string> input_handle = handle;
    // Starts as the caller's handle and is passed along with the run; after a cancel it names the
    // session to retire.
    std::optional<std::string> mirror = handle;
    bool closed = false;
    auto run = run_session_operations(std::move(operations), owner, o_.account_id, token, handle, closed, mirror,
                                      *o_.registry, o_.services, cancel);
    if (cancel.is_cancelled()) {
        // The call was abandoned: whatever session it holds closes in the background.
        if (mirror)
            if (auto s = o_.registry->lookup(*mirror)) o_.registry->retire_in_background(*mirror, *s);
        // A run that finished despite the cancel goes on, and its result is still stored.
        if (!run) return map_cloud_browser_session_error(run.error());
    }
    if (!run) {
        const auto& e = run.error();
        // After these errors the session is closed. A stale reference, a refused action or invalid
        // arguments do not close it here, so the caller can observe the page again and retry.
        const bool closes = e.kind == Kind::rendering_service || e.kind == Kind::session_expired ||
                            e.kind == Kind::action_limit || e.kind == Kind::page_off_host ||
                            e.kind == Kind::browser_unavailable;
        if (closes && input_handle) (void)o_.registry->close(owner, *input_handle);
        return map_cloud_browser_session_error(e);
    }
    SessionResult result;
    result.session_handle = run->session_handle;
    result.done = run->closed;
    if (run->observation) {
        result.content = observation_json(*run->observation).dump();
        // Joins handle and epoch, so a session "h1" at epoch 4 gives "h1:4".
        result.observation_id = run->observation->session_handle + ":" + std::to_string(run->observation->epoch);
    } else {
        result.content = Json{{"done", run->closed}}.dump();
    }
    // Starts as an error only because the type needs a value; one of the two branches below always
    // replaces it.
    std::expected<std::string, std::string> ref = std::unexpected(std::string());
    // With a screenshot, the image is the artifact and the observation travels only in content;
    // otherwise the JSON content itself is written.
    if (run->screenshot) ref = write_cloud_browser_artifact(o_.data_root, call.invocation_id, "png", run->screenshot->bytes);
    else ref = write_cloud_browser_artifact(o_.data_root, call.invocation_id, "json", result.content);
    if (!ref) {
        // The failed call returns no handle, so a session opened by this call could not be reached
        // again and is closed now.
        if (run->session_handle) (void)o_.registry->close(owner, *run->session_handle);
        return adapter_failed("cloud_browser_artifact_write_failed", false);
    }
    result.artifact_ref = *ref;
    result.screenshot = std::move(run->screenshot);
    return store(call, std::move(result), std::nullopt);
}

// ---------------------------------------------------------------- the family

namespace {

// Compares the whole string, so "text/html; charset=utf-8" passes but "text/html;charset=utf-8"
// does not. tool_output_of then leaves mime_type out instead of passing on an unlisted value.
bool is_output_mime(std::string_view mime) {
    static constexpr std::string_view kTypes[] = {"text/plain", "text/html", "text/html; charset=utf-8", "text/markdown",
                                                  "text/markdown; charset=utf-8", "application/pdf", "image/png",
                                                  "image/jpeg", "application/json"};
    return std::find(std::begin(kTypes), std::end(kTypes), mime) != std::end(kTypes);
}

host_tools::ImageBlock image_of(std::string bytes, std::string mime) {
    host_tools::ImageBlock b;
    // Must come before the move on the next line, or the hash would not be that of the image.
    b.sha256 = core::sha256_hex(bytes);
    b.bytes = std::move(bytes);
    b.mime_type = std::move(mime);
    return b;
}

// The model's view of a stored result.
host_tools::ToolOutput tool_output_of(CloudBrowserResult result, std::optional<std::uint64_t> usage) {
    host_tools::ToolOutput out;
    Json j = Json::object();
    if (auto* s = std::get_if<SessionResult>(&result)) {
        j["content"] = s->content;
        j["artifact_ref"] = s->artifact_ref;
        j["mime_type"] = s->screenshot ? "image/png" : "application/json";
        if (s->session_handle) j["session_handle"] = *s->session_handle;
        if (s->observation_id) j["observation_id"] = *s->observation_id;
        j["done"] = s->done;
        // The image travels as an effect beside the JSON, so its bytes never enter the text
        // content.
        if (s->screenshot) out.effects.push_back(image_of(std::move(s->screenshot->bytes), "image/png"));
    } else if (auto* t = std::get_if<TextResult>(&result)) {
        j["content"] = t->content;
        j["artifact_ref"] = t->artifact_ref;
        if (is_output_mime(t->mime_type)) j["mime_type"] = t->mime_type;
        if (usage) j["usage_ms"] = *usage;
    } else {
        auto& b = std::get<BytesResult>(result);
        // Binary data cannot go into the JSON text, so content is empty and artifact_ref leads to
        // the file.
        j["content"] = "";
        j["artifact_ref"] = b.artifact_ref;
        if (is_output_mime(b.mime_type)) j["mime_type"] = b.mime_type;
        if (usage) j["usage_ms"] = *usage;
        // Parameters are cut off so that an image type carrying them is still recognised. A PDF
        // adds no image block and is reachable through its reference alone.
        const std::string essence(core::trim_unicode_whitespace(std::string_view(b.mime_type).substr(0, b.mime_type.find(';'))));
        if (essence == "image/png" || essence == "image/jpeg") out.effects.push_back(image_of(std::move(b.bytes), essence));
    }
    out.content = j.dump();
    return out;
}

// Adapts the connector pipeline to CloudBrowserAdapter: it copies the call's binding and
// permissions over and converts the outcome back into an execution result.
class RoadCloudBrowserAdapter final : public road::ConnectorAdapter {
public:
    RoadCloudBrowserAdapter(std::shared_ptr<CloudBrowserResultStore> store, CloudBrowserFamilyOptions options,
                            std::function<std::optional<settings::V5Settings>()> settings, const core::Clock* clock)
        : store_(std::move(store)), options_(std::move(options)), settings_(std::move(settings)), clock_(clock) {}

    std::expected<connectors::ConnectorAnswer, std::string> execute(road::AdapterCall& call) override {
        // Read on every call, so a changed account or endpoint applies to the next call without
        // rebuilding the family.
        const auto s = settings_ ? settings_() : std::nullopt;
        CloudBrowserAdapter::Options o;
        if (s && s->migrated && s->migrated->tools.cloudflare_account_id)
            o.account_id = std::string(core::trim_unicode_whitespace(*s->migrated->tools.cloudflare_account_id));
        o.data_root = options_.data_root;
        o.registry = options_.registry;
        o.services = cloud_browser_services(s ? &*s : nullptr);
        o.store = store_;
        o.clock = clock_;
        CloudBrowserAdapter adapter(std::move(o));
        CloudBrowserCall c;
        c.run_id = call.binding.run_id;
        c.principal_id = call.binding.principal_id;
        c.tool_id = call.binding.tool_id;
        c.invocation_id = call.binding.invocation_id;
        c.arguments = call.arguments;
        c.managed_local_write = call.managed_local_write;
        c.write_target_handle = call.derived_write;
        c.lease = call.lease;
        c.binding = call.lease_binding;
        // The 0 is never used for a session, because execute refuses a call without a lease
        // binding.
        c.credential_revision = call.lease_binding ? call.lease_binding->revision : 0;
        c.cancel = call.cancel;
        auto outcome = adapter.execute(c);
        auto r = connector_road::execution_result_of(call.binding, outcome);
        if (!r) return std::unexpected(r.error());
        // Only a succeeded call has a usage to look up. Sessions report none, so actual_units then
        // stays as execution_result_of left it.
        if (r->status == connector_calls::ExecutionStatus::succeeded)
            if (auto stored = usage_of(c.invocation_id)) r->actual_units = *stored;
        return connectors::ConnectorAnswer(std::move(*r));
    }

private:
    // The browser time a quick action reported, read without taking the result.
    std::optional<std::uint64_t> usage_of(const std::string& invocation_id) {
        // Reading means taking the entry out and putting it back below; otherwise shape_outcome
        // would find no result for a succeeded call.
        auto taken = store_->take(invocation_id);
        // Covers both a store that returned an error and an invocation without an entry.
        if (!taken || !*taken) return std::nullopt;
        std::optional<std::uint64_t> usage;
        if (auto* t = std::get_if<TextResult>(&**taken)) usage = t->usage_ms;
        if (auto* b = std::get_if<BytesResult>(&**taken)) usage = b->usage_ms;
        // Also reached for session results, which match neither type above, so they go back into
        // the store too.
        store_->put(invocation_id, std::move(**taken));
        return usage;
    }
    std::shared_ptr<CloudBrowserResultStore> store_;
    CloudBrowserFamilyOptions options_;
    std::function<std::optional<settings::V5Settings>()> settings_;
    // Not owned, so the clock must outlive this adapter.
    const core::Clock* clock_;
};

// Joins manifest, settings check, adapter and output shaping for this connector. It shares store_
// with its adapter: the adapter fills it during the call and shape_outcome empties it afterwards.
class CloudBrowserFamily final : public road::ConnectorFamily {
public:
    CloudBrowserFamily(CloudBrowserFamilyOptions options, const road::RoadServices& services)
        : store_(std::make_shared<CloudBrowserResultStore>(std::string(connectors::kCloudBrowserResultStorePoisoned))),
          adapter_(store_, std::move(options), services.settings, services.clock) {
        (void)connectors::register_connector_manifest(registry_, connectors::build_cloud_browser_manifest(), true);
    }
    std::string_view connector_id() const override { return connectors::kCloudBrowserConnectorId; }
    const connectors::ConnectorRegistry& registry() const override { return registry_; }
    std::optional<std::string> credential_provider() const override {
        return std::string(connectors::kCloudBrowserCredentialSlot);
    }
    std::expected<std::optional<connector_calls::CreditReservationRequest>, host_tools::ToolResult<host_tools::ToolOutput>>
    credit_step(road::AttemptContext& attempt) override {
        const auto s = attempt.services.settings ? attempt.services.settings() : std::nullopt;
        // Missing settings count as disabled, so the feature runs only when the switch can be read
        // and is on.
        if (!s || !s->migrated || !s->migrated->tools.cloud_browser_beta_enabled)
            return std::unexpected(host_tools::ToolResult<host_tools::ToolOutput>(std::unexpected(
                host_tools::HostToolError::coded("cloud_browser_beta_disabled", "云浏览器内测功能当前未启用。"))));
        // An empty request: the call may proceed and no credit reservation is asked for.
        return std::optional<connector_calls::CreditReservationRequest>();
    }
    road::ConnectorAdapter& adapter(road::AttemptContext&) override { return adapter_; }
    road::AttemptResult shape_outcome(road::AttemptContext& attempt, road::PipelineOutcome& o) override {
        using K = road::PipelineOutcome::Kind;
        // The pipeline already has a specific message for bad input, so it is used instead of a
        // mapped code.
        if (o.kind == K::refused && o.input_violation)
            return host_tools::ToolResult<host_tools::ToolOutput>(
                std::unexpected(host_tools::HostToolError::invalid_arguments(o.refusal_message)));
        if (o.kind == K::executed && o.record && o.record->result &&
            o.record->result->status == connector_calls::ExecutionStatus::succeeded) {
            // Three answers are possible: the store failed, it holds nothing for this call, or it
            // yields the result. Taking removes the entry, so a result is delivered once.
            auto taken = connectors::take_cloud_browser_result(*store_, attempt.invocation_id);
            if (!taken)
                return host_tools::ToolResult<host_tools::ToolOutput>(
                    std::unexpected(map_remote_browser_failure(taken.error())));
            if (!*taken)
                return host_tools::ToolResult<host_tools::ToolOutput>(
                    std::unexpected(road::internal("云浏览器 Connector 成功但缺少结果")));
            // actual_units is the browser time that execute copied from a quick action's result.
            return host_tools::ToolResult<host_tools::ToolOutput>(
                tool_output_of(std::move(**taken), o.record->result->actual_units));
        }
        // Nothing of a failed call is kept.
        (void)store_->take(attempt.invocation_id);
        // Returned as an ordinary output that asks the user. It must be handled before the last
        // line, which would turn it into an unavailable error.
        if (o.kind == K::authorization_required)
            return host_tools::ToolResult<host_tools::ToolOutput>(
                road::json_output(core::Json{{"action", "ask_user"}, {"status", "authorization_required"}}));
        return host_tools::ToolResult<host_tools::ToolOutput>(std::unexpected(shape_remote_browser_failure(o)));
    }

private:
    connectors::ConnectorRegistry registry_;
    // Must stay declared before adapter_: members are initialised in declaration order, and
    // adapter_ receives a copy of this pointer.
    std::shared_ptr<CloudBrowserResultStore> store_;
    RoadCloudBrowserAdapter adapter_;
};

}  // namespace

// Call once per host, after its families and services are set. A repeated call would replace the
// map entry but add the connector id to the list again.
void install_cloud_browser_family(road::ConnectorRoadHost& host, CloudBrowserFamilyOptions options) {
    // Without a family map or services there is nothing to attach to, so the host is left
    // unchanged.
    if (!host.families || !host.services) return;
    (*host.families)[std::string(connectors::kCloudBrowserConnectorId)] =
        std::make_shared<CloudBrowserFamily>(std::move(options), *host.services);
    host.tool_connectors.push_back(std::string(connectors::kCloudBrowserConnectorId));
}

}  // namespace qm::cloud_browser
