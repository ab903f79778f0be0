// The keys of the cloud engines: a provider is ready when its credential is
// usable and verified and the OCR capability activation of the data space is
// bound to exactly that credential; a call then takes the key through a
// one-shot lease. The business database and data space are opened once per
// cell and shared by the calls through it.
#include <span>

#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/credentials/credential_sources.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/credentials/secret_lease.h"
#include "foundation/db/host_scope.h"
#include "case/ocr/engine_keys.h"

namespace qm::ocr {

namespace cr = credentials;

namespace {

// Lock order: OcrBrokerCell::get takes this mutex through current_opener while it holds its own
// permit_. Code that holds this one must therefore not call get or filled on a cell, or two
// threads can block each other.
std::mutex g_opener_mu;
OcrBrokerOpener g_opener;                 // guarded by g_opener_mu
std::shared_ptr<OcrBrokerCell> g_cell;    // guarded by g_opener_mu

// Each step needs the one before: the variant picks the data root, both give the paths, and the
// database opened there names the data space. The first failure ends the chain, and no partial
// context gets out.
std::expected<OcrBrokerContext, std::string> open_build_context() {
    auto variant = base::current_app_variant();
    if (!variant) return std::unexpected("解析 OCR AppVariant 失败: " + variant.error().text());
    auto root = base::resolve_app_data_root(*variant);
    if (!root) return std::unexpected("解析 OCR v5 数据目录失败: " + root.error().text());
    const base::V5Paths paths = base::build_v5_paths(*root, *variant);
    auto pool = db::open_business_database_read_only(paths);
    if (!pool) return std::unexpected("打开 OCR v5 数据库失败: " + pool.error().text());
    db::V5Database database(std::move(*pool));
    auto space = db::resolve_host_data_space(database.pool());
    if (!space) return std::unexpected(space.error());
    // The database is moved only now, because the data space lookup above still used its pool.
    return OcrBrokerContext{std::move(database), std::move(*space)};
}

OcrBrokerOpener current_opener() {
    std::lock_guard<std::mutex> g(g_opener_mu);
    // Returns a copy, so the opener runs after g_opener_mu is released.
    return g_opener ? g_opener : OcrBrokerOpener(open_build_context);
}

// Both the secret and the readiness stamp build their source here, so they ask for the same scope,
// kind and consumer and cannot drift apart.
cr::CredentialSource engine_source(std::string_view provider_key) {
    return cr::credential_source_for(cr::CredentialOwnerScope::global(), std::string(provider_key),
                                     cr::CredentialKind::api_key, cr::LeaseConsumer::recognition_engine);
}

std::shared_ptr<OcrBrokerCell> cell_of(const OcrCredentialSource& source) {
    return source.cache ? source.cache : process_ocr_broker_cell();
}

// Ready, with a verification time: a key that was never proven against its
// service does not count.
bool usable(const cr::CredentialMetadata& m) { return m.verified_at.has_value(); }

}  // namespace

std::expected<std::shared_ptr<OcrBrokerContext>, std::string> OcrBrokerCell::get() {
    // Held during the whole opening, which is what makes later callers wait for the first. An
    // opener must not call get on its own cell: the mutex is not recursive.
    std::lock_guard<std::mutex> g(permit_);
    if (context_) return context_;
    // The default is looked up at opening time, not at construction, so a cell that is still empty
    // follows a later set_default_ocr_broker_opener.
    auto opened = (opener_ ? opener_ : current_opener())();
    if (!opened) return std::unexpected(std::move(opened.error()));
    context_ = std::make_shared<OcrBrokerContext>(std::move(*opened));
    return context_;
}

bool OcrBrokerCell::filled() const {
    // Shares the mutex with get, so this call waits while a context is being opened.
    std::lock_guard<std::mutex> g(permit_);
    return context_ != nullptr;
}

void set_default_ocr_broker_opener(OcrBrokerOpener opener) {
    std::lock_guard<std::mutex> g(g_opener_mu);
    g_opener = std::move(opener);
    // Callers that already hold the old cell keep it and its context; only later calls of
    // process_ocr_broker_cell get a new one.
    g_cell.reset();
}

std::shared_ptr<OcrBrokerCell> process_ocr_broker_cell() {
    std::lock_guard<std::mutex> g(g_opener_mu);
    if (!g_cell) g_cell = std::make_shared<OcrBrokerCell>();
    return g_cell;
}

std::expected<std::optional<cr::CapabilityActivation>, cr::CapabilityActivationError> ensure_ocr_capability_activation(
    const db::V5Database& database, const cr::CredentialBroker& broker, std::string_view data_space_id,
    std::string_view provider_key, const cr::CredentialMetadata& credential) {
    cr::CapabilityActivationRequest request;
    request.data_space_id = std::string(data_space_id);
    request.provider_id = std::string(provider_key);
    // Handle and revision go in together, so an activation made for another revision of the same
    // credential does not match.
    request.credential = cr::CredentialBinding{credential.handle, credential.revision};
    request.capability = cr::CapabilityKind::ocr;
    return cr::resolve_capability_activation(database, broker, request);
}

// Goes from context to credential, broker, activation and lease, and stops at the first failure.
// The context comes first, so a database that cannot be opened is reported even when no key is
// stored.
OcrSecretResult resolve_ocr_engine_secret(const OcrCredentialSource& source) {
    // Gives each failure but the UTF-8 one the same code and leaves the message as it came, since
    // callers tell the causes apart by how it begins.
    auto unavailable = [](std::string message) {
        return std::unexpected(base::new_coded_error_owned("secret_unavailable", std::move(message)));
    };
    auto context = cell_of(source)->get();
    if (!context) return unavailable(std::move(context.error()));
    const cr::CredentialSource src = engine_source(source.provider_key);
    auto ready = cr::load_ready_source_credential(src);
    if (!ready) return unavailable(std::move(ready.error()));
    auto broker = cr::open_source_credential_broker(src);
    if (!broker) return unavailable(std::move(broker.error()));
    auto activation = ensure_ocr_capability_activation((*context)->database, **broker, (*context)->data_space_id,
                                                       source.provider_key, *ready);
    if (!activation) return unavailable(cr::capability_activation_error_text(activation.error()));
    // An empty optional means the lookup worked but found no activation to use, which is a failure
    // for a caller that needs the key.
    if (!*activation) return unavailable("activation_required: " + source.provider_key);
    std::optional<std::string_view> run;
    // Anything that does not parse as a UUID, the empty default included, leaves the lease without
    // a run.
    if (core::parse_uuid(source.run_id)) run = source.run_id;
    auto issued = cr::issue_source_secret_lease(src, *ready, run);
    if (!issued) return unavailable(std::move(issued.error()));
    // A placeholder until the callback sets it; if consuming the lease fails, it is never
    // returned.
    OcrSecretResult out = std::unexpected(base::CodedError{});
    auto read = cr::consume_secret_lease(issued->lease, issued->binding, [&](std::span<const std::uint8_t> bytes) {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!core::is_valid_utf8(text))
            out = std::unexpected(base::new_coded_error(kSecretNotUtf8, "credential material 不是有效 UTF-8"));
        else
            out = std::string(core::trim_unicode_whitespace(text));
        return 0;
    });
    if (!read) return unavailable(read.error().text());
    return out;
}

// Follows the same path as resolve_ocr_engine_secret but issues no lease and never reads the key.
// A missing, unready or unverified credential and a missing activation are ordinary "none"
// answers; errors are kept for a store or database that failed.
std::expected<std::optional<OcrKeyStamp>, std::string> ready_ocr_key_stamp(std::string_view provider_key) {
    const cr::CredentialSource src = engine_source(provider_key);
    auto found = cr::lookup_source_credential(src);
    if (!found) return std::unexpected(std::move(found.error()));
    // The order matters: the empty case is tested before the credential is dereferenced. Returning
    // here also means that no database is opened for a provider without a usable key.
    if (!*found || !cr::credential_is_ready(**found, core::system_clock_instance().now()) || !usable(**found))
        return std::optional<OcrKeyStamp>();
    auto context = process_ocr_broker_cell()->get();
    if (!context) return std::unexpected(std::move(context.error()));
    auto broker = cr::open_source_credential_broker(src);
    if (!broker) return std::unexpected(std::move(broker.error()));
    auto activation = ensure_ocr_capability_activation((*context)->database, **broker, (*context)->data_space_id,
                                                       provider_key, **found);
    if (!activation) return std::unexpected(cr::capability_activation_error_text(activation.error()));
    if (!*activation) return std::optional<OcrKeyStamp>();
    OcrKeyStamp s;
    s.handle = (*activation)->credential->handle.text();
    s.revision = static_cast<std::uint64_t>((*activation)->credential->revision);
    // The activation's time of verification, not the credential's own.
    s.verified_at = core::format_rfc3339((*activation)->verified_at);
    return std::optional<OcrKeyStamp>(std::move(s));
}

}  // namespace qm::ocr
