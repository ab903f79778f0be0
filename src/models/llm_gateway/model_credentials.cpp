// The model credential of a direct call: whether it is stored, verified and
// activated for the data space, and its key leased for one request.
#include <atomic>

#include <fmt/format.h>

#include "models/agent_models/agent_models.h"
#include "models/agent_protocol/credential_frames.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/db/host_scope.h"
#include "models/llm_gateway/llm_gateway.h"
#include "models/llm_gateway/llm_gateway_internal.h"
#include "foundation/settings/box_profile.h"

namespace qm::llm_gateway {

namespace {

// Guards g_opener only. It is held for the swap or the copy and released before an opener runs, so
// a slow database open does not hold up a caller that installs another opener.
std::mutex g_opener_mu;
GatewayAccessOpener g_opener;  // guarded by g_opener_mu

// Each step needs the one before it: variant, data root, paths, read-only pool, then the host's
// data space. The first failure ends the chain with a prefix that names its step, except a data
// space error, which is passed on as it came.
std::expected<GatewayAccessContext, std::string> open_build_access() {
    auto variant = base::current_app_variant();
    if (!variant) return std::unexpected("v5_app_variant_unavailable: " + variant.error().text());
    auto root = base::resolve_app_data_root(*variant);
    if (!root) return std::unexpected("v5_app_root_unavailable: " + root.error().text());
    base::V5Paths paths = base::build_v5_paths(*root, *variant);
    auto pool = db::open_business_database_read_only(paths);
    if (!pool) return std::unexpected("v5_database_unavailable: " + pool.error().text());
    db::V5Database database(std::move(*pool));
    auto space = db::resolve_host_data_space(database.pool());
    if (!space) return std::unexpected(space.error());
    // The path is captured by value because the closure outlives this function's paths. The
    // writable pool is opened only when the closure is called, so a check that has nothing to
    // write stays on the read-only pool.
    auto writable = [path = paths.database_path]() -> std::expected<db::V5Database, std::string> {
        auto opened = db::open_business_pool(db::business_connect_options(path));
        if (!opened) return std::unexpected(opened.error().text());
        return std::move(*opened);
    };
    return GatewayAccessContext{std::move(database), std::move(*space), std::move(writable)};
}

std::string refuse_text(std::string_view prefix, std::string_view detail) { return std::string(prefix) + std::string(detail); }

}  // namespace

namespace detail {

// Returns a copy, so the caller can run it without the lock. With no opener installed,
// open_build_access is the one used.
GatewayAccessOpener default_gateway_access_opener() {
    std::lock_guard<std::mutex> g(g_opener_mu);
    return g_opener ? g_opener : GatewayAccessOpener(open_build_access);
}

std::string first_chars(std::string_view text, std::size_t n) { return std::string(core::prefix_scalars(text, n)); }
std::string lossy_utf8(std::string_view bytes) { return core::to_valid_utf8_lossy(bytes); }

}  // namespace detail

// An empty provider id means there is no profile to look up, and the settings are not searched.
std::optional<settings::BoxProfile> custom_box_profile(const settings::Settings& s, std::string_view provider_id,
                                                       std::string_view model) {
    if (provider_id.empty()) return std::nullopt;
    return agent_models::resolve_custom_llm_profile(s, provider_id, model);
}

// An empty opener brings open_build_access back. Bindings built by
// custom_profile_credential_source took their copy of the opener earlier and keep it; a cell
// without an opener of its own asks for the default at each attempt to open.
void set_default_gateway_access_opener(GatewayAccessOpener opener) {
    std::lock_guard<std::mutex> g(g_opener_mu);
    g_opener = std::move(opener);
}

// Opens the context on the first call and hands the same one to later callers. The lock stays held
// during the open, so concurrent callers wait for one open instead of each starting their own. A
// failure is not stored, which lets the next call try again.
std::expected<std::shared_ptr<GatewayAccessContext>, std::string> GatewayAccessCell::get() {
    std::lock_guard<std::mutex> g(permit_);
    if (context_) return context_;
    auto opened = (opener_ ? opener_ : detail::default_gateway_access_opener())();
    if (!opened) return std::unexpected(std::move(opened.error()));
    context_ = std::make_shared<GatewayAccessContext>(std::move(*opened));
    return context_;
}

// Reports without opening anything, but shares the lock with get() and so can wait for an open in
// progress.
bool GatewayAccessCell::filled() const {
    std::lock_guard<std::mutex> g(permit_);
    return context_ != nullptr;
}

// Gives back the metadata of a credential that is stored, ready and activated, never the key
// itself; lease_llm_api_key turns that metadata into a key. The error text matters to callers:
// prepare_direct_llm_client sorts failures by their prefix.
std::expected<credentials::CredentialMetadata, std::string> resolve_gateway_model_access(
    const ProviderCredentialBinding& binding) {
    using namespace credentials;
    // The credential first: a missing one costs no database access.
    auto ready = load_ready_source_credential(binding.source);
    if (!ready) return std::unexpected(std::move(ready.error()));
    // A binding without a cell gets a temporary one for this call. The returned shared pointer
    // keeps the context alive after that cell is gone, and ctx below refers into it, so context
    // must stay in scope to the end.
    auto context = binding.context ? binding.context->get()
                                   : std::make_shared<GatewayAccessCell>()->get();
    if (!context) return std::unexpected(std::move(context.error()));
    const GatewayAccessContext& ctx = **context;

    // The custom provider's bare id stands for the selected profile.
    const std::string provider_id =
        settings::resolve_custom_provider_id(binding.runtime_provider_id, ready->provider_or_connector_id);
    auto broker = open_source_credential_broker(binding.source);
    if (!broker) {
        const std::string& e = broker.error();
        // The prefix is added only when the error does not already start with it, so it is not
        // doubled.
        return std::unexpected(e.starts_with(kBrokerUnavailable) ? e : refuse_text(kBrokerUnavailable, e));
    }

    // The user's own endpoint was verified at one address: the activation
    // proves the key only for that address, so a changed endpoint needs a
    // new verification before the key goes anywhere.
    CapabilityActivationRequest request;
    request.data_space_id = ctx.data_space_id;
    request.provider_id = provider_id;
    // Only a custom provider carries its binding identity into the request. For the others the
    // field stays empty, even if the binding has an identity.
    request.endpoint_descriptor =
        settings::is_custom_provider_ref(provider_id) ? binding.binding_identity : std::nullopt;
    // The request names the revision that was just read, so the activation is looked up for this
    // handle and revision together.
    request.credential = CredentialBinding{ready->handle, ready->revision};
    request.capability = CapabilityKind::pi;
    // The context's pool is read-only; a rebinding after a refreshed sign-in
    // writes through a writable one.
    ActivationWriterOpener writer = ctx.open_for_write;
    if (!writer) writer = [] { return std::expected<db::V5Database, std::string>(std::unexpected(std::string("no writer"))); };
    auto activation = resolve_capability_activation(ctx.database, **broker, request, writer);
    if (!activation)
        return std::unexpected("activation_unavailable: " + capability_activation_error_text(activation.error()));
    // The lookup itself succeeded but found no activation, which is a different case from the
    // error above. prepare_direct_llm_client matches the text "activation_required:", so a changed
    // prefix would turn a plain "not ready" into a reported error.
    if (!*activation) return std::unexpected("activation_required: pi." + binding.runtime_provider_id);
    return std::move(*ready);
}

std::expected<credentials::CredentialMetadata, std::string> resolve_ready_llm_credential(
    const LlmProviderProfile& profile) {
    if (!profile.credential) return std::unexpected(std::string("credential_missing: 未绑定模型凭据"));
    return resolve_gateway_model_access(*profile.credential);
}

// Sorts the outcome in three: Ready, NotReady when the binding, the credential or the activation
// is absent, and an error for the rest, such as a database that cannot be opened.
std::expected<DirectClientReadiness, std::string> prepare_direct_llm_client(const LlmProviderProfile& profile) {
    if (!profile.credential) return DirectClientReadiness::NotReady;
    auto ready = resolve_ready_llm_credential(profile);
    if (ready) return DirectClientReadiness::Ready;
    const std::string& e = ready.error();
    if (credentials::names_no_ready_credential(e) || e.starts_with("activation_required:"))
        return DirectClientReadiness::NotReady;
    return std::unexpected(e);
}

// Tells which kind of credential a direct call would use. Failures on the way all read as none, so
// the caller cannot tell a missing credential from an unreadable one. A plain API key is known
// from its metadata; a bundle has to be leased and decoded, since it can hold either a key or a
// sign-in.
DirectCredentialKind direct_credential_kind(const LlmProviderProfile& profile, const core::Clock& clock) {
    if (!profile.credential) return DirectCredentialKind::none;
    auto ready = resolve_ready_llm_credential(profile);
    if (!ready) return DirectCredentialKind::none;
    if (ready->kind == credentials::CredentialKind::api_key) return DirectCredentialKind::api_key;
    if (ready->kind != credentials::CredentialKind::pi_credential_bundle) return DirectCredentialKind::none;
    auto issued = credentials::issue_source_secret_lease(profile.credential->source, *ready);
    if (!issued) return DirectCredentialKind::none;
    const std::int64_t now_ms = core::unix_millis(clock.now());
    // The secret is looked at only inside the callback, and only the resulting kind leaves it.
    auto kind = credentials::consume_secret_lease(
        issued->lease, issued->binding, [now_ms](std::span<const std::uint8_t> bytes) {
            const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            auto parsed = agent_protocol::decode_pi_credential(text);
            if (!parsed) return DirectCredentialKind::none;
            if (auto* key = std::get_if<agent_protocol::PiCredentialApiKey>(&*parsed)) {
                // Must be worked out before the wipe on the next line, which acts on the same
                // string.
                const bool has_key = key->key && !key->key->empty();
                if (key->key) credentials::wipe_secret_string(*key->key);
                return has_key ? DirectCredentialKind::api_key : DirectCredentialKind::none;
            }
            auto& oauth = std::get<agent_protocol::PiCredentialOAuth>(*parsed);
            credentials::wipe_secret_string(oauth.access);
            credentials::wipe_secret_string(oauth.refresh);
            // The clock value is clamped to zero before the cast, because a negative one would
            // become a huge unsigned number and make each sign-in look expired. An expiry equal to
            // now counts as expired: with expires at 1000, a clock of 999 gives sign_in and 1000
            // gives none.
            return oauth.expires > static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0))
                       ? DirectCredentialKind::sign_in
                       : DirectCredentialKind::none;
        });
    return kind ? *kind : DirectCredentialKind::none;
}

// Turns both ways of not being ready into a message with the settings hint. Only the unreadable
// case carries the underlying error text.
std::expected<void, std::string> resolve_material_model_credential(const LlmProviderProfile& profile) {
    auto prepared = prepare_direct_llm_client(profile);
    if (!prepared) return std::unexpected(fmt::format("材料处理模型凭据不可读：{}。{}", prepared.error(), kModelSettingsHint));
    if (*prepared == DirectClientReadiness::NotReady)
        return std::unexpected(fmt::format("材料处理模型凭据缺失或尚未完成 Pi 真实验证。{}", kModelSettingsHint));
    return {};
}

// Turns leased bytes into the text sent as the bearer token. A plain key is taken byte for byte
// once it proves to be valid UTF-8, with no trimming; a bundle is decoded first. Other kinds are
// refused.
std::expected<std::string, std::string> llm_api_key_from_secret(credentials::CredentialKind kind,
                                                               std::span<const std::uint8_t> secret) {
    const std::string_view bytes(reinterpret_cast<const char*>(secret.data()), secret.size());
    if (kind == credentials::CredentialKind::api_key) {
        if (!core::is_valid_utf8(bytes)) return std::unexpected(std::string("LLM credential 不是有效 UTF-8"));
        return std::string(bytes);
    }
    if (kind == credentials::CredentialKind::pi_credential_bundle) {
        auto parsed = agent_protocol::decode_pi_credential(bytes);
        if (!parsed) return std::unexpected(std::string("Pi credential bundle 格式无效"));
        if (auto* key = std::get_if<agent_protocol::PiCredentialApiKey>(&*parsed)) {
            if (!key->key) return std::unexpected(std::string("Pi credential bundle 没有可供直连 LLM 使用的 API Key"));
            return *key->key;
        }
        // A sign-in's access token takes the place of an API key, so add_bearer treats both alike.
        return std::get<agent_protocol::PiCredentialOAuth>(*parsed).access;
    }
    return std::unexpected(std::string("当前 Pi credential kind 不能用于 LLM"));
}

// Checks readiness and activation first, then leases with the metadata that check returned.
std::expected<std::string, std::string> lease_llm_api_key(const LlmProviderProfile& profile) {
    auto ready = resolve_ready_llm_credential(profile);
    if (!ready) return std::unexpected(std::move(ready.error()));
    return lease_llm_api_key(profile, *ready);
}

// Does not check the activation again. The metadata must come from an earlier
// resolve_ready_llm_credential for the same profile, since the lease is issued from this profile's
// source.
std::expected<std::string, std::string> lease_llm_api_key(const LlmProviderProfile& profile,
                                                          const credentials::CredentialMetadata& ready) {
    if (!profile.credential) return std::unexpected(std::string("credential_missing: 未绑定模型凭据"));
    auto issued = credentials::issue_source_secret_lease(profile.credential->source, ready);
    if (!issued) return std::unexpected(std::move(issued.error()));
    const credentials::CredentialKind kind = ready.kind;
    // Two results are nested here. The outer one fails when the lease cannot be consumed; the
    // inner one is llm_api_key_from_secret's own answer, returned as it is, error included.
    auto key = credentials::consume_secret_lease(issued->lease, issued->binding,
                                                 [kind](std::span<const std::uint8_t> bytes) {
                                                     return llm_api_key_from_secret(kind, bytes);
                                                 });
    if (!key) return std::unexpected(key.error().text());
    return std::move(*key);
}

namespace {

// Takes the key result by value so that both authorize_llm_request overloads can pass their lease
// straight in. On a failed lease the request gets no header.
std::expected<void, std::string> add_bearer(core::HttpRequest& request, std::expected<std::string, std::string> key) {
    if (!key) return std::unexpected(std::move(key.error()));
    request.header("Authorization", "Bearer " + *key);
    // The request keeps the header for its one send; this copy goes now.
    std::fill(key->begin(), key->end(), '\0');
    return {};
}

}  // namespace

// A profile without a credential is a success, not an error: the request goes out without an
// Authorization header, as it does for the local provider, whose profile has no binding.
std::expected<void, std::string> authorize_llm_request(core::HttpRequest& request, const LlmProviderProfile& profile) {
    if (!profile.credential) return {};
    return add_bearer(request, lease_llm_api_key(profile));
}

// For a caller that already holds the checked metadata; it saves a second pass through the
// database and the activation lookup.
std::expected<void, std::string> authorize_llm_request(core::HttpRequest& request, const LlmProviderProfile& profile,
                                                       const credentials::CredentialMetadata& ready) {
    if (!profile.credential) return {};
    return add_bearer(request, lease_llm_api_key(profile, ready));
}

}  // namespace qm::llm_gateway
