// Provider sign-in through the runtime, the automatic activation after it,
// and the gate in front of the browser for sign-in pages.
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "models/agent_models/agent_models.h"
#include "models/agent_protocol/agent_protocol.h"
#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/message_codec.h"
#include "models/agent_protocol/messages.h"
#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/runtime_records.h"
#include "agent/agent_runtime/agent_runtime.h"
#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_runtime/run_credentials.h"
#include "agent/agent_runtime/runtime_process.h"
#include "agent/agent_runtime/verification.h"
#include "agent/agent_runtime/internal.h"
#include "agent/agent_runtime/signin.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/core/fs.h"
#include "foundation/base/redaction.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/http.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "foundation/credentials/agent_runtime_credentials.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/db/database.h"
#include "foundation/settings/settings_store.h"

namespace qm::agent_runtime {

namespace ap = agent_protocol;
namespace cr = credentials;
namespace am = agent_models;

// ---------------------------------------------------------------- the URL gate

namespace {

// One provider with the hosts its sign-in pages may use. The views point at string literals, which
// live as long as the program; a row built from temporary strings would dangle.
struct TrustedHosts {
    std::string_view provider;
    std::vector<std::string_view> hosts;
};
// Built on the first call and kept, so the returned reference stays valid. The table has two uses:
// it limits which pages may be opened, and it decides for which providers a login method may be
// answered without asking the user.
const std::vector<TrustedHosts>& trusted_signin_hosts() {
    static const std::vector<TrustedHosts> table = {
        {"openai", {"auth.openai.com"}},
        {"openai-codex", {"auth.openai.com"}},
        {"xai", {"auth.x.ai", "accounts.x.ai"}},
        {"anthropic", {"claude.ai", "console.anthropic.com"}},
        {"github-copilot", {"github.com"}},
    };
    return table;
}

}  // namespace

// Accepts a URL only if the provider has a row, the scheme is https and the host equals a listed
// one in full. For github-copilot the host github.com passes, but login.github.com does not, as
// subdomains are not implied. A provider without a row gets false for every URL.
bool signin_url_allowed(std::string_view provider_id, std::string_view url) {
    for (const auto& row : trusted_signin_hosts()) {
        if (row.provider != provider_id) continue;
        // Surrounding whitespace is refused instead of trimmed, so that the string checked here is
        // exactly the string later handed to the opener.
        if (url != core::trim_unicode_whitespace(url)) return false;
        const auto shape = core::parse_url_shape(url);
        if (!shape || shape->scheme != "https") return false;
        for (auto host : row.hosts)
            if (shape->host == host) return true;
        // The first row of the provider decides, so a second row with the same name would have no
        // effect; add further hosts to the existing row.
        return false;
    }
    return false;
}

// False covers a refused URL, an absent opener and an opener that failed. Callers pass the value
// on as "opened" next to the URL, so the page can still be reached by hand.
bool open_allowed_signin_url(std::string_view provider_id, std::string_view url, const UrlOpener& open) {
    if (!signin_url_allowed(provider_id, url) || !open) return false;
    return open(url).has_value();
}

std::optional<std::string> preselected_auth_answer(std::string_view provider_id, std::string_view auth_type,
                                                   const std::optional<std::string>& login_method,
                                                   std::string_view prompt_type,
                                                   const std::optional<std::vector<ap::PiAuthOption>>& options) {
    // Finds whether the provider has a row at all. One without a row has its prompts shown to the
    // user, even when a login method was chosen in advance.
    bool known = false;
    for (const auto& row : trusted_signin_hosts()) known = known || row.provider == provider_id;
    if (!known || auth_type != "oauth" || prompt_type != "select" || !login_method || !options || options->empty())
        return std::nullopt;
    // The method is used only if the runtime offers it as an option id. With login_method
    // "device_code" and the options "browser" and "device_code" the answer is "device_code"; if
    // only "browser" is offered there is no answer and the prompt goes to the user.
    for (const auto& o : *options)
        if (o.id == *login_method) return *login_method;
    return std::nullopt;
}

// ---------------------------------------------------------------- the ChatGPT device identity

std::expected<std::string, std::string> chatgpt_device_id() {
    auto paths = base::resolve_v5_paths();
    if (!paths) return std::unexpected(fmt::format("无法确定应用身份：{}", paths.error().text()));
    std::error_code ec;
    // An existing directory is no error here, so this runs unconditionally before the file is
    // looked for.
    std::filesystem::create_directories(paths->runtime_dir, ec);
    if (ec) return std::unexpected(fmt::format("无法准备 ChatGPT 登录标识目录：{}", ec.message()));
    const auto file = paths->runtime_dir / "openai-chatgpt-device-id";
    // A stored id is reused only if it parses as a UUID after trimming. A file that is absent,
    // unreadable or malformed falls through to a new id, which then replaces it.
    if (auto text = core::read_file(file)) {
        if (auto id = core::parse_uuid_canonical(core::trim_unicode_whitespace(*text))) return *id;
    }
    const std::string id = core::new_uuid_v4();
    // The random part keeps two concurrent callers from writing the same temporary file. It lies
    // in the same directory as the target so that the rename stays within one file system and
    // readers never see a half-written id.
    const auto temp = paths->runtime_dir / ("openai-chatgpt-device-id." + core::new_uuid_v4() + ".tmp");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << id;
        // Flushed before the state is tested, since a full disk may show only when the buffer is
        // written out. The enclosing block then closes the file before the rename.
        out.flush();
        if (!out) return std::unexpected(fmt::format("无法写入 ChatGPT 登录标识：{}", core::IoError::last_os_error().text()));
    }
    std::filesystem::rename(temp, file, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return std::unexpected(fmt::format("无法保存 ChatGPT 登录标识：{}", ec.message()));
    }
    return id;
}

// ---------------------------------------------------------------- events

namespace {

// No list from the runtime becomes null, while an empty list becomes an empty array, so the
// receiver can tell the two apart.
Json options_json(const std::optional<std::vector<ap::PiAuthOption>>& options) {
    if (!options) return nullptr;
    Json out = Json::array();
    for (const auto& o : *options)
        out.push_back(Json{{"id", o.id}, {"label", o.label}, {"description", o.description ? Json(*o.description) : Json(nullptr)}});
    return out;
}

// Keeps the same difference between null and an empty array as options_json; a link without a
// label carries a null label.
Json links_json(const std::optional<std::vector<ap::PiAuthLink>>& links) {
    if (!links) return nullptr;
    Json out = Json::array();
    for (const auto& l : *links) out.push_back(Json{{"url", l.url}, {"label", l.label ? Json(*l.label) : Json(nullptr)}});
    return out;
}

// Turns an absent value into null, so that the key is present in the event either way.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

void emit_provider_auth_event(const SignInContext& ctx, std::string_view type, std::string_view session_id,
                              Json members) {
    Json payload{{"type", type}, {"auth_session_id", session_id}};
    // Members are copied last, so a member called "type" or "auth_session_id" would overwrite the
    // value set above.
    for (auto& [k, v] : members.items()) payload[k] = v;
    // A context with its own emit function replaces the event hub; the event goes to one of them,
    // not to both.
    if (ctx.emit) ctx.emit(payload);
    else commands::event_hub().emit("pi-provider-auth-event", std::move(payload));
}

// ---------------------------------------------------------------- the automatic activation

std::optional<std::string> remembered_pi_model(const settings::Settings& s, std::string_view provider_id) {
    // The model remembered for this provider comes first. An entry that is blank after trimming
    // counts as absent and falls through to the general selection.
    if (auto it = s.pi_provider_models.find(std::string(provider_id)); it != s.pi_provider_models.end()) {
        const auto t = core::trim_unicode_whitespace(it->second);
        if (!t.empty()) return normalize_model_id(provider_id, t);
    }
    // The generally selected model counts only while the selected provider is the same one,
    // because a model id belongs to its provider. If "xai" is selected, a query for "openai" gets
    // nothing from here.
    if (s.pi_provider_id && core::trim_unicode_whitespace(*s.pi_provider_id) == provider_id && s.pi_model_id) {
        const auto t = core::trim_unicode_whitespace(*s.pi_model_id);
        if (!t.empty()) return normalize_model_id(provider_id, t);
    }
    return std::nullopt;
}

// Verifies the remembered model with the credential just stored and records the activation. It
// reports through events only, because the sign-in has already succeeded by then: a failure yields
// "activation_failed" and leaves the stored credential in place.
void auto_activate_pi_provider(const SignInContext& ctx, std::string provider_id, std::string session_id,
                               std::string handle, std::int64_t revision) {
    // Called on the spot, so that each early return ends up as one outcome and exactly one of the
    // two events below is sent.
    auto outcome = [&]() -> std::expected<void, std::string> {
        const settings::Settings s = settings::settings_or_default(settings::load_settings());
        auto model = remembered_pi_model(s, provider_id);
        if (!model) return std::unexpected("登录已保存，但还没有选定该服务的模型");
        if (!ctx.database) return std::unexpected("v5 数据库尚未就绪");
        if (!ctx.broker) return std::unexpected("凭据库尚未就绪");
        const auto limit = launcher_options().auto_activate_limit;
        // The task captures its inputs by value because it can outlive this function: after a
        // time-out the caller returns while the verification may still be running.
        auto task = core::WorkerPool::shared().submit(
            [s, broker = *ctx.broker, provider_id, model = *model] {
                return run_pi_provider_verification(s, broker, provider_id, model);
            });
        // After a sign-in this function itself runs on the shared pool, so it occupies one worker
        // while it waits for the verification on another.
        auto done = task.wait(core::CancelToken::never(), std::chrono::steady_clock::now() + limit);
        if (!done) {
            task.cancel();
            // The text names 45 seconds literally while the limit comes from launcher_options, so
            // change them together.
            return std::unexpected("验证超时，服务商没有在 45 秒内返回。可以先换别的服务商，或稍后再点验证。");
        }
        auto& verification = *done;
        // There are separate layers of failure: no result in time, a verification that could not
        // be carried out, and one that ran but was not ok. The activation is recorded only past
        // all of them.
        if (!verification) return std::unexpected(verification.error());
        if (!verification->ok) return std::unexpected(verification->message);
        const std::string data_space = QM_TRY(cr::resolve_capability_activation_data_space(*ctx.database));
        cr::VerifiedActivationInput verified;
        verified.data_space_id = data_space;
        verified.capability = cr::CapabilityKind::pi;
        verified.provider_id = provider_id;
        verified.model_id = *model;
        auto parsed = cr::parse_credential_handle(handle);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        // Binds the activation to the handle and the exact revision that the sign-in stored, not
        // merely to the provider.
        verified.credential = cr::CredentialBinding{*parsed, revision};
        verified.receipt = cr::CapabilityVerificationReceipt::fresh(cr::CapabilityKind::pi);
        if (auto saved = cr::record_verified_activation(*ctx.database, *ctx.broker, verified); !saved)
            return std::unexpected(cr::capability_activation_error_text(saved.error()));
        return {};
    }();
    if (outcome) {
        base::append_diagnostic_log_line("[pi-oauth] auto-activate recorded");
        emit_provider_auth_event(ctx, "activated", session_id, Json{{"provider_id", provider_id}});
    } else {
        // Redacted once, before both uses, since the error may quote text from the provider and
        // goes to the log as well as to the event.
        const std::string text = base::redact_secrets_and_personal_info(outcome.error());
        base::append_diagnostic_log_line(fmt::format("[pi-oauth] auto-activate failed:{}", text));
        emit_provider_auth_event(ctx, "activation_failed", session_id,
                                 Json{{"provider_id", provider_id}, {"message", text}});
    }
}

// ---------------------------------------------------------------- the exchange

namespace {

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// One sign-in conversation with a runtime process, run on a pool worker. The context is held by
// reference, so the task that owns it must outlive this object. User input arrives through
// control, and prompt is shared with the pending slot to show which question is open.
struct Exchange {
    const SignInContext& ctx;
    std::string session_id, provider_id, auth_type;
    std::optional<std::string> login_method;
    std::filesystem::path program;
    std::shared_ptr<am::ProviderAuthPromptHolder> prompt;
    core::Receiver<am::ProviderAuthMessage> control;
    // Set only for the "openai" provider with "oauth"; other sign-ins send none.
    std::optional<std::string> device_id;

    // Nothing (ended without an error) or the error text.
    std::expected<void, std::string> run() {
        const auto options = launcher_options();
        // The session id serves as run id too, with epoch 1. The handle is freshly made and its
        // revision is 0, which later makes the save create the credential; the binding has a
        // lifetime of 300 seconds.
        auto binding = new_provider_credential_binding(session_id, session_id, core::new_uuid_v4(), 1, provider_id,
                                                       "pi." + provider_id, core::new_uuid_v4(), 0,
                                                       std::chrono::seconds(300));
        if (!binding) return refuse(binding.error());
        const auto wire = binding->wire();
        auto process = spawn_pi_runtime(PiLaunchSpec{program, {}, {}, false}, StderrMode::Pipe, true);
        if (!process) return refuse(describe_pi_runtime_start_failure("auth", program, process.error()));
        ap::req::AuthStart start;
        // The session id doubles as the request id, and replies are checked against it further
        // down.
        start.request_id = session_id;
        start.provider_id = provider_id;
        start.auth_type = auth_type;
        start.credential_binding = wire;
        start.device_id = device_id;
        std::string line;
        ap::serialize_host_request(ap::PiHostRequest{start}, line);
        if (auto w = process->write_line(line); !w) return refuse(w.error().text());

        // Fixed once for the whole exchange. Prompts and answers do not extend it, so time the
        // user spends on a page counts too.
        const auto deadline = std::chrono::steady_clock::now() + options.auth_deadline;
        // Holds the stored revision once a writeback has been handled. While it is empty, a
        // success message is refused.
        std::optional<std::int64_t> written_back;
        // Closing the input lets the process end by itself; after 2 seconds it is killed. The
        // error returns do not call this and rely on RuntimeProcess killing and reaping the
        // process when it is dropped.
        auto finish = [&] {
            process->close_stdin();
            if (!process->wait(Millis(2000))) process->kill();
        };
        // Each turn checks the deadline, then the user's messages, then reads for at most 50 ms.
        // One thread can thus serve both sides, and a cancel is noticed soon even while the
        // runtime is silent.
        for (;;) {
            if (std::chrono::steady_clock::now() >= deadline) return refuse("Pi provider 认证超时");
            if (auto message = control.try_recv()) {
                if (std::holds_alternative<am::ProviderAuthCancel>(*message)) {
                    std::string cancel;
                    ap::serialize_host_request(ap::PiHostRequest{ap::req::AuthCancel{ap::kProtocolVersion, session_id}},
                                               cancel);
                    if (auto w = process->write_line(cancel); !w) return refuse(w.error().text());
                    finish();
                    // Ends without an error and without an event; "cancelled" is sent only when
                    // the runtime itself reports it.
                    return {};
                }
                auto& answer = std::get<am::ProviderAuthAnswer>(*message);
                detail::WipedString frame{ap::build_credential_prompt_response(wire, answer.prompt_id, answer.value)};
                // The answer may be a typed key, so the plain copy is overwritten as soon as the
                // frame has been built, before the write that may return early.
                std::fill(answer.value.begin(), answer.value.end(), '\0');
                if (auto w = process->write_line(frame.value); !w) return refuse(w.error().text());
                // The open prompt is cleared only after the answer was written, and stays empty
                // until the runtime asks again.
                if (prompt)
                    if (auto cell = prompt->lock()) (**cell).reset();
                // Goes back for further queued messages before reading, so a cancel queued behind
                // an answer is not held up by a read.
                continue;
            }
            // The shorter limit wins: with 20 ms left before the deadline the read waits 20 ms,
            // not 50.
            const auto step = std::min(deadline, std::chrono::steady_clock::now() + Millis(50));
            auto got = process->read_line_until(step, core::CancelToken::never());
            if (!got) {
                // A time-out of this short read is the normal idle case and not an error; the
                // overall deadline is tested at the top of the loop.
                if (got.error().kind == core::IoErrorKind::TimedOut) continue;
                // Must be asked before another read, which would replace the fault. A failure
                // without one is an ordinary I/O error and keeps its own text.
                if (const auto fault = process->last_line_fault()) {
                    if (*fault == RuntimeProcess::LineFault::TooLong) return refuse("消息过大");
                    return refuse("非 UTF-8 输出");
                }
                return refuse(got.error().text());
            }
            // A successful read without a line means the end of output. Regular endings return
            // from inside the loop, so reaching it here means the runtime left too early.
            if (!*got) return refuse("Pi Sidecar 在认证完成前退出");
            detail::WipedString text{std::move(**got)};
            auto value = core::parse_json(text.value);
            if (!value) return refuse("Pi Sidecar 认证响应不是有效 JSON");
            // Credential frames are taken out before the general decoding below, since they carry
            // a secret and have their own parser, which is given the binding of this sign-in.
            if (value->is_object() && value->value("type", "") == "credential_writeback") {
                auto secret = ap::parse_credential_writeback_frame(text.value, wire);
                if (!secret) return refuse(secret.error());
                std::optional<cr::SecretBytes> bytes(cr::SecretBytes(std::span<const std::uint8_t>(
                    reinterpret_cast<const std::uint8_t*>(secret->data()), secret->size())));
                // The plain text is wiped right after the copy, ahead of the steps below that can
                // return early.
                std::fill(secret->begin(), secret->end(), '\0');
                auto handle = cr::CredentialHandle::parse(wire.credential_handle);
                auto key = QM_TRY(cr::runtime_provider_key(provider_id));
                // Stored by compare-and-set on the revision the sign-in was
                // bound to; revision 0 is a handle minted for this sign-in,
                // which nothing else can hold, so the save creates it.
                auto saved = ctx.broker->save_credential_cas(
                    key.owner_scope, key.storage_id, std::nullopt, handle, cr::CredentialKind::pi_credential_bundle,
                    bytes, wire.revision > 0 ? std::optional<std::int64_t>(wire.revision) : std::nullopt);
                if (!saved) return refuse(saved.error().text());
                auto valid = ctx.broker->mark_credential_valid(saved->handle, saved->revision);
                if (!valid) return refuse(valid.error().text());
                // Keeps the revision returned by marking the credential valid, not the one from
                // the save. The success message must report this same number.
                written_back = valid->revision;
                record_pi_credential_audit({PiCredentialAuditAction::auth_writeback, provider_id,
                                            wire.credential_handle, 0, valid->revision, "valid", session_id});
                base::append_diagnostic_log_line("[pi-credential-audit] action=auth_writeback recorded");
                // Storing the credential does not finish the sign-in; the loop goes on until the
                // runtime confirms it with a success message.
                continue;
            }
            auto message = ap::decode_sidecar_message_value(*value);
            if (!message) return refuse(fmt::format("Pi Sidecar 认证协议字段不兼容: {}", message.error().text()));
            if (auto checked = ap::check_sidecar_reply(*message, session_id); !checked) {
                // Reads the version from whichever message arrived, so that a version mismatch
                // gets its own text instead of the general one. Every message type in the variant
                // therefore needs a protocol_version member.
                const auto v = std::visit([](const auto& m) { return m.protocol_version; }, *message);
                if (v != ap::kProtocolVersion) return refuse("Pi Sidecar 协议版本不匹配");
                return refuse(checked.error());
            }
            if (const auto* p = std::get_if<ap::msg::AuthPrompt>(&*message)) {
                // A login method chosen at the start is answered at once. No prompt is recorded
                // and no event sent, so the user is not asked the same thing twice.
                if (auto answer = preselected_auth_answer(provider_id, auth_type, login_method, p->prompt_type, p->options)) {
                    detail::WipedString frame{ap::build_credential_prompt_response(wire, p->prompt_id, *answer)};
                    if (auto w = process->write_line(frame.value); !w) return refuse(w.error().text());
                    continue;
                }
                // The prompt id is recorded before the event goes out, so that a quick answer
                // already finds its prompt open.
                if (prompt)
                    if (auto cell = prompt->lock()) **cell = p->prompt_id;
                emit_provider_auth_event(ctx, "prompt", session_id,
                                         Json{{"prompt_id", p->prompt_id},
                                              {"prompt_type", p->prompt_type},
                                              {"message", p->message},
                                              {"placeholder", opt(p->placeholder)},
                                              {"options", options_json(p->options)}});
            } else if (const auto* i = std::get_if<ap::msg::AuthInfo>(&*message)) {
                emit_provider_auth_event(ctx, "info", session_id,
                                         Json{{"message", i->message}, {"links", links_json(i->links)}});
            } else if (const auto* u = std::get_if<ap::msg::AuthUrl>(&*message)) {
                // A page that was not opened is still reported with its URL and "opened" false, so
                // this is not a reason to end the sign-in.
                const bool opened = open_allowed_signin_url(provider_id, u->url, ctx.open_url);
                emit_provider_auth_event(ctx, "url", session_id,
                                         Json{{"url", u->url}, {"instructions", opt(u->instructions)}, {"opened", opened}});
            } else if (const auto* d = std::get_if<ap::msg::AuthDeviceCode>(&*message)) {
                // The verification page passes the same host check as an ordinary sign-in page.
                const bool opened = open_allowed_signin_url(provider_id, d->verification_uri, ctx.open_url);
                emit_provider_auth_event(ctx, "device_code", session_id,
                                         Json{{"user_code", d->user_code},
                                              {"verification_uri", d->verification_uri},
                                              {"opened", opened},
                                              {"interval_seconds", opt(d->interval_seconds)},
                                              {"expires_in_seconds", opt(d->expires_in_seconds)}});
            } else if (const auto* g = std::get_if<ap::msg::AuthProgress>(&*message)) {
                emit_provider_auth_event(ctx, "progress", session_id, Json{{"message", g->message}});
            } else if (const auto* ok = std::get_if<ap::msg::AuthSuccess>(&*message)) {
                if (ok->provider_id != provider_id) return refuse("认证结果 provider_id 不匹配");
                // Brought to canonical form first, because the binding holds a lower-case UUID and
                // the comparison is exact. The confirmation must then name this handle and the
                // revision stored above, which also rules out a success without a writeback.
                const auto handle = core::parse_uuid_canonical(ok->credential_handle);
                if (!handle || *handle != wire.credential_handle || !written_back || ok->revision != *written_back ||
                    ok->state != "unverified")
                    return refuse("认证凭据提交确认与 writeback 不匹配");
                // Sent before finish, which may wait 2 seconds, and before the activation is
                // queued, so that "success" precedes "activated" or "activation_failed".
                emit_provider_auth_event(ctx, "success", session_id,
                                         Json{{"provider_id", provider_id}, {"credential_type", auth_type}});
                finish();
                // Everything is captured by value because this object is gone soon after the
                // return. Running the activation as a task of its own lets the sign-in end and
                // free its slot without waiting for the verification.
                core::WorkerPool::shared().submit([ctx = ctx, provider = provider_id, session = session_id,
                                                   h = wire.credential_handle, r = *written_back] {
                    auto_activate_pi_provider(ctx, provider, session, h, r);
                });
                return {};
            } else if (const auto* e = std::get_if<ap::msg::AuthError>(&*message)) {
                // Only the text is returned; the task that called run turns it into the "error"
                // event.
                return refuse(e->message);
            } else if (std::holds_alternative<ap::msg::AuthCancelled>(*message)) {
                emit_provider_auth_event(ctx, "cancelled", session_id, Json::object());
                finish();
                return {};
            } else {
                return refuse("Pi Sidecar 认证期间返回了不支持的消息");
            }
        }
    }
};

// Empties the pending slot only if it still belongs to this session. If sign-in B has replaced A,
// the end of A finds B's id there and leaves it alone.
void clear_slot_if_ours(std::string_view session_id) {
    auto cell = am::pending_provider_auth().lock();
    if (!cell) return;
    if (**cell && (**cell)->session_id == session_id) (**cell).reset();
}

}  // namespace

// Checks the request, makes it the one pending sign-in and returns its session id while the
// exchange goes on in a worker. Errors found up to that point are returned directly; later ones
// arrive as "error" events with that id.
std::expected<std::string, std::string> begin_pi_provider_auth(const SignInContext& ctx,
                                                               cr::PiProviderAuthTracker& tracker,
                                                               std::string_view provider_in, std::string_view auth_type,
                                                               const std::optional<std::string>& login_method) {
    if (!ctx.broker) return refuse("凭据库尚未就绪");
    const std::string trimmed(core::trim_unicode_whitespace(provider_in));
    // The trimmed name is used for the storage key only. The catalogue lookup below compares the
    // name as given, so one with surrounding blanks is refused there.
    auto key = cr::runtime_provider_key(trimmed);
    cr::AuthSessionBaseline baseline;
    // Remembers the handles and revisions that exist before the sign-in, so that a credential it
    // stores can be told from the earlier ones. A provider without a storage key is not refused
    // here and leaves the baseline empty.
    if (key) {
        auto listed = ctx.broker->list_provider_credentials(key->owner_scope, key->storage_id);
        if (!listed) return refuse(cr::credential_error_user_message(std::move(listed.error())));
        baseline.owner_scope = key->owner_scope;
        baseline.provider_key = key->storage_id;
        for (const auto& m : *listed) baseline.seen.push_back({m.handle, m.revision});
    }
    // An API key has no login method, so even "browser" is refused with it; for "oauth" the method
    // may be left out.
    if (auth_type == "api_key") {
        if (login_method) return refuse("login_method 只允许 browser 或 device_code");
    } else if (auth_type == "oauth") {
        if (login_method && *login_method != "browser" && *login_method != "device_code")
            return refuse("login_method 只允许 browser 或 device_code");
    } else {
        return refuse("auth_type 只允许 api_key 或 oauth");
    }
    // The catalogue is fetched only after the argument checks, which need no runtime.
    auto catalog = fetch_pi_provider_catalog();
    if (!catalog) return refuse(catalog.error().text());
    const ap::PiProviderSummary* provider = nullptr;
    for (const auto& p : *catalog)
        if (!provider && p.id == provider_in) provider = &p;
    if (!provider) return refuse("provider 不在当前 Ru Zezaduv 目录");
    if (std::find(provider->auth_types.begin(), provider->auth_types.end(), auth_type) == provider->auth_types.end())
        return refuse("该 provider 不支持所选认证方式");
    // Located before anything is registered, so a missing runtime is reported to the caller and
    // disturbs no sign-in in progress.
    auto exe = locate_pi_runtime_exe();
    if (!exe) return refuse(std::string(missing_runtime_text()));

    const std::string session_id = core::new_uuid_v4();
    // The sender goes into the pending slot, from where answers and cancels come; the receiver
    // goes to the worker.
    auto [sender, receiver] = core::make_channel<am::ProviderAuthMessage>();
    auto prompt = std::make_shared<am::ProviderAuthPromptHolder>();
    {
        auto cell = am::pending_provider_auth().lock();
        if (!cell) return refuse("认证状态不可用");
        // A sign-in still in the slot is told to cancel before it is replaced, all under one lock.
        // The result is ignored because the earlier exchange may already have ended.
        if (**cell) (void)(**cell)->sender.try_send(am::ProviderAuthCancel{});
        **cell = am::PendingProviderAuthSession{session_id, sender, prompt};
    }
    // The string views are copied into strings, as the caller's text may be gone before the worker
    // starts.
    core::WorkerPool::shared().submit([ctx = ctx, session_id, provider = std::string(provider_in),
                                       auth = std::string(auth_type), login_method, exe = *exe, prompt,
                                       receiver = std::move(receiver)] {
        std::optional<std::string> device_id;
        if (provider == "openai" && auth == "oauth") {
            auto id = chatgpt_device_id();
            if (!id) {
                emit_provider_auth_event(ctx, "error", session_id, Json{{"message", id.error()}});
                // This return bypasses the common ending below, so it has to release the slot
                // itself.
                clear_slot_if_ours(session_id);
                return;
            }
            device_id = std::move(*id);
        }
        Exchange exchange{ctx, session_id, provider, auth, login_method, exe, prompt, receiver, device_id};
        auto ended = exchange.run();
        // Only failures are reported here; the other endings have sent their own event in run or
        // need none.
        if (!ended) emit_provider_auth_event(ctx, "error", session_id, Json{{"message", ended.error()}});
        clear_slot_if_ours(session_id);
    });
    // The list was read before the task was submitted, so a credential the worker has already
    // stored is not counted as seen.
    tracker.note_auth_session_baseline(session_id, std::move(baseline));
    return session_id;
}

}  // namespace qm::agent_runtime
