#include "models/agent_models/box_profile_refresh.h"

#include <fmt/format.h>

#include <utility>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/base/error_class.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "foundation/credentials/agent_runtime_credentials.h"
#include "foundation/credentials/model_catalog_refresh.h"
#include "foundation/settings/settings_store.h"
#include "models/agent_models/box_profile_refresh_commit.h"
#include "models/agent_models/custom_model_selection.h"

namespace qm::agent_models {

namespace {

namespace st = qm::settings;

std::mutex& source_mu() {
    static std::mutex* mu = new std::mutex();
    return *mu;
}
std::shared_ptr<BoxProfileSecretSource>& source_cell() {
    static auto* cell = new std::shared_ptr<BoxProfileSecretSource>();
    return *cell;
}

const core::Clock& clock_of(const BoxProfileRefreshOptions& o) {
    return o.clock ? *o.clock : core::system_clock_instance();
}
BoxProfileRefreshGate& gate_of(const BoxProfileRefreshOptions& o) { return o.gate ? *o.gate : box_profile_refresh_gate(); }

void log(std::string line) { base::append_diagnostic_log_line(std::move(line)); }

BoxProfileRefreshOutcome failed(std::string_view error) {
    log(fmt::format("[box-profile] refresh_failed error_type={}", base::classify_error_class(error)));
    return BoxProfileRefreshOutcome::Failed;
}

BoxProfileRefreshOutcome lease_unavailable(std::string_view error) {
    log(fmt::format("[box-profile] refresh_skipped reason=lease_unavailable error_type={}",
                    base::classify_error_class(error)));
    return BoxProfileRefreshOutcome::LeaseUnavailable;
}

BoxProfileRefreshOutcome models_unreachable() {
    log("[box-profile] refresh_skipped reason=models_unreachable");
    return BoxProfileRefreshOutcome::ModelsUnreachable;
}

std::expected<std::string, std::string> lease_secret(const BoxProfileRefreshOptions& o,
                                                     std::string_view active_custom_id) {
    if (o.secrets) return o.secrets->lease_box_profile_secret(active_custom_id);
    std::shared_ptr<BoxProfileSecretSource> source;
    {
        std::lock_guard g(source_mu());
        source = source_cell();
    }
    if (source) return source->lease_box_profile_secret(active_custom_id);
    // Before setup has published its handles: open our own, in the order
    // broker, variant and layout, read-only database.
    auto broker = credentials::open_credential_broker();
    if (!broker) return std::unexpected(broker.error().text());
    auto paths = base::resolve_v5_paths();
    if (!paths) return std::unexpected(paths.error().text());
    auto pool = db::open_business_database_read_only(*paths);
    if (!pool) return std::unexpected(pool.error().text());
    const db::V5Database database(std::move(*pool));
    return credentials::lease_custom_model_secret(*broker, database, active_custom_id);
}

class BrokerSecretSource final : public BoxProfileSecretSource {
public:
    BrokerSecretSource(credentials::CredentialBroker broker, db::V5Database database)
        : broker_(std::move(broker)), database_(std::move(database)) {}
    std::expected<std::string, std::string> lease_box_profile_secret(std::string_view active_custom_id) override {
        return credentials::lease_custom_model_secret(broker_, database_, active_custom_id);
    }

private:
    credentials::CredentialBroker broker_;
    db::V5Database database_;
};

// The placeholder key stands for no key: it is never sent.
std::optional<std::string_view> bearer_key(std::string_view key) {
    if (core::trim_unicode_whitespace(key) == kBoxProfileKeyPlaceholder) return std::nullopt;
    return key;
}

BoxProfileRefreshOutcome refresh_steps(const BoxProfileRefreshOptions& o) {
    BoxProfileRefreshGate& gate = gate_of(o);
    const core::Clock& clock = clock_of(o);
    {
        std::lock_guard g(gate.mu);
        gate.last_attempt = clock.now();
    }
    auto loaded = st::load_settings();
    if (!loaded) return failed(loaded.error());
    const st::Settings& s = *loaded;
    if (st::effective_cloud_llm_backend(s) != "custom") return BoxProfileRefreshOutcome::Skipped;
    if (!st::is_box_profile_probe_stale(s.custom_llm_capabilities_probed_at.value_or(""), clock.now())) {
        return BoxProfileRefreshOutcome::Skipped;
    }
    // Read exactly as the commit reads them again before it stores.
    const std::string endpoint = st::custom_llm_endpoint_for(s, "custom");
    if (core::trim_unicode_whitespace(endpoint).empty()) return BoxProfileRefreshOutcome::Skipped;
    const st::BoxProfileRefreshContext context{st::custom_llm_active_id_or_default(s),
                                               st::normalize_openai_compat_endpoint(endpoint),
                                               effective_custom_model_id(s, "custom")};

    auto key = lease_secret(o, context.active_custom_id);
    if (!key) return lease_unavailable(key.error());

    // Every failure of the request, an empty model-list URL included, is
    // the same skip here; the kinds matter only to the verification texts.
    credentials::ModelListRequestOptions request;
    request.timeout = o.request_timeout;
    auto body = credentials::fetch_model_list(context.endpoint, bearer_key(*key), request);
    if (!body) return models_unreachable();

    const BoxModelProfile derived = derive_box_model_profile(*body, context.model_id);
    std::optional<st::BoxProfile> profile;
    if (derived.profile_text) {
        if (auto probe = st::parse_custom_provider_probe(*derived.profile_text)) profile = std::move(probe->profile);
    }
    std::optional<std::uint64_t> window;
    if (derived.window_found) window = derived.context_window;
    auto stored = apply_box_profile_refresh(context, window, profile, clock);
    if (!stored) return failed(stored.error());
    return *stored ? BoxProfileRefreshOutcome::Stored : BoxProfileRefreshOutcome::Discarded;
}

}  // namespace

std::shared_ptr<BoxProfileSecretSource> make_box_profile_secret_source(credentials::CredentialBroker broker,
                                                                       db::V5Database database) {
    return std::make_shared<BrokerSecretSource>(std::move(broker), std::move(database));
}

void set_box_profile_secret_source(std::shared_ptr<BoxProfileSecretSource> source) {
    std::lock_guard g(source_mu());
    source_cell() = std::move(source);
}

BoxProfileRefreshGate& box_profile_refresh_gate() {
    static BoxProfileRefreshGate* gate = new BoxProfileRefreshGate();
    return *gate;
}

BoxProfileRefreshOutcome refresh_box_profile(const BoxProfileRefreshOptions& options) {
    // The flag is cleared on every way out, an escaping exception included.
    struct ClearRunning {
        BoxProfileRefreshGate& gate;
        ~ClearRunning() { gate.running.store(false); }
    } clear{gate_of(options)};
    return refresh_steps(options);
}

bool spawn_box_profile_refresh(const BoxProfileRefreshOptions& options, core::WorkerPool* pool) {
    BoxProfileRefreshGate& gate = gate_of(options);
    const core::SystemTime now = clock_of(options).now();
    {
        std::lock_guard g(gate.mu);
        if (gate.last_attempt) {
            const auto since = now - *gate.last_attempt;
            if (since >= std::chrono::nanoseconds(0) && since < st::kBoxProfileFreshFor) return false;
        }
    }
    bool expected = false;
    if (!gate.running.compare_exchange_strong(expected, true)) return false;
    core::WorkerPool& target = pool ? *pool : core::WorkerPool::shared();
    target.spawn([options] { refresh_box_profile(options); });
    return true;
}

}  // namespace qm::agent_models
