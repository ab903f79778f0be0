// The release record check, the catalog exchange with its cache, and the
// catalog lookups.
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "models/agent_protocol/agent_protocol.h"
#include "models/agent_protocol/message_codec.h"
#include "models/agent_protocol/messages.h"
#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/runtime_records.h"
#include "agent/agent_runtime/agent_runtime.h"
#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/health.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_runtime/run_credentials.h"
#include "agent/agent_runtime/runtime_process.h"
#include "agent/agent_runtime/thinking_levels.h"
#include "agent/agent_runtime/internal.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "foundation/settings/settings_store.h"

namespace qm::agent_runtime {

namespace ap = agent_protocol;

// ---------------------------------------------------------------- provenance

namespace {

// Stands for the content of an executable without reading it. The defaulted comparison gives the
// ordering the set below needs and the equality the cache checks use. A replaced binary whose size
// or modification time differs becomes a new key, so entries made for the old one stop matching.
struct BinaryIdentity {
    std::string path;
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    auto operator<=>(const BinaryIdentity&) const = default;
};

// Guards verified_binaries(). It is held for the lookup and the insert but not while the file is
// read and hashed, so two threads may hash the same binary at once; both then insert the same key,
// which the set keeps once.
std::mutex g_verified_mu;
// Allocated once and never freed, so no destructor runs at exit while another thread may still use
// the set. cache() below is built the same way.
std::set<BinaryIdentity>& verified_binaries() {
    static auto* set = new std::set<BinaryIdentity>();
    return *set;
}

// Folds without the locale: 'A' is 65, and 65 + 32 is 97, 'a'. Bytes outside A to Z are compared
// as they are.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// stat follows links, so size and time belong to the target while the path stays the given name,
// normalized only as text. The time is joined into one number: 2 s and 5 ns become 2000000005.
// `error` may be null when the caller has no use for the reason.
std::optional<BinaryIdentity> identity_of(const std::filesystem::path& program, std::string* error) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) {
        if (error) *error = core::IoError::last_os_error().text();
        return std::nullopt;
    }
    return BinaryIdentity{program.lexically_normal().string(), static_cast<std::uintmax_t>(st.st_size),
                          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

// The release record beside the binary is read and parsed on each call; only the outcome of
// hashing the binary is remembered. The cheap checks come first, and the whole file is read into
// memory only when its identity has not been verified before in this process.
std::expected<ap::ExactRuntimeProvenance, std::string> read_pi_runtime_provenance(
    const std::filesystem::path& program) {
    // A bare file name has no parent path, and "/" is its own parent; neither gives a directory in
    // which to look for the record.
    if (program.empty() || !program.has_parent_path() || program.parent_path() == program)
        return std::unexpected("Ru Zezaduv binary 缺少父目录，无法绑定 provenance");
    auto bytes = core::read_file(program.parent_path() / "runtime-release.json");
    if (!bytes) return std::unexpected(fmt::format("无法读取 Ru Zezaduv provenance:{}", bytes.error().text()));
    auto record = ap::parse_exact_runtime_provenance(*bytes);
    if (!record) return std::unexpected(record.error().text());
    // On this way out the binary is neither read nor remembered, so a later call under other
    // launcher options decides afresh.
    if (ap::provenance_skips_artifact_hash(*record, launcher_options().allow_zero_digest)) return *record;

    std::string error;
    // Taken before the file is read. If the file changes during hashing, the stored key is the
    // older one, and the next call's stat no longer matches it.
    auto identity = identity_of(program, &error);
    if (!identity) return std::unexpected(fmt::format("无法读取 Ru Zezaduv 二进制信息:{}", error));
    {
        std::lock_guard<std::mutex> g(g_verified_mu);
        if (verified_binaries().contains(*identity)) return *record;
    }
    auto binary = core::read_file(program);
    if (!binary) return std::unexpected(fmt::format("无法读取 Ru Zezaduv 二进制:{}", binary.error().text()));
    const std::string actual = core::sha256_hex(*binary);
    if (!equal_ignoring_ascii_case(record->compiled_artifact_sha256, actual))
        return std::unexpected(fmt::format("Ru Zezaduv 二进制哈希与 provenance 不一致：期望 {}，实际 {}",
                                           record->compiled_artifact_sha256, actual));
    // Reached only after the digests agree, so a mismatch is never stored and the next call hashes
    // the file again.
    std::lock_guard<std::mutex> g(g_verified_mu);
    verified_binaries().insert(*identity);
    return *record;
}

std::expected<ap::ExactRuntimeProvenance, std::string> load_pi_runtime_provenance() {
    auto exe = QM_TRY(require_pi_runtime_exe());
    return read_pi_runtime_provenance(exe);
}

// ---------------------------------------------------------------- the catalog cache

std::string PiCatalogError::text() const {
    return fmt::format("{}{}", kind == Kind::Incompatible ? "Ru Zezaduv catalog 不兼容:" : "Ru Zezaduv catalog 不可用:",
                       message);
}

namespace {

// Two slots of one entry each, with a lock apiece: the version a binary reported, and the catalog
// fetched for that binary and version. A store replaces the former entry. No function here holds
// both locks at once, so there is no lock order to keep.
struct CatalogCache {
    std::shared_mutex version_mu;
    std::optional<std::pair<BinaryIdentity, std::string>> version;
    std::shared_mutex catalog_mu;
    struct Entry {
        BinaryIdentity fingerprint;
        std::string version;
        Catalog providers;
    };
    std::optional<Entry> catalog;
};

CatalogCache& cache() {
    static auto* c = new CatalogCache();
    return *c;
}

// Gives nullopt both for an empty slot and for one that belongs to another binary; the caller
// treats the two alike.
std::optional<std::string> read_cached_sidecar_version(const BinaryIdentity& fp) {
    auto& c = cache();
    std::shared_lock g(c.version_mu);
    if (c.version && c.version->first == fp) return c.version->second;
    return std::nullopt;
}

// The catalog is copied out under the shared lock, so a caller may change its copy, as
// append_custom_provider_to_catalog does, without altering the cached one.
std::optional<Catalog> read_cached_catalog(const BinaryIdentity& fp, const std::string& version) {
    auto& c = cache();
    std::shared_lock g(c.catalog_mu);
    if (c.catalog && c.catalog->fingerprint == fp && c.catalog->version == version) return c.catalog->providers;
    return std::nullopt;
}

}  // namespace

// The catalog slot stays filled. If the next handshake reports the same version for the same
// binary, the stored catalog is used again without a new request.
void clear_pi_runtime_cache() {
    auto& c = cache();
    std::unique_lock g(c.version_mu);
    c.version.reset();
}

// The set of verified binaries is not part of this cache and keeps its entries.
void reset_pi_catalog_cache_for_tests() {
    clear_pi_runtime_cache();
    auto& c = cache();
    std::unique_lock g(c.catalog_mu);
    c.catalog.reset();
}

// Starts a new process on each call and knows nothing of the cache: one request line goes out, one
// reply line comes back, and then the process must exit with code 0 in time. A well-formed catalog
// is still dropped when that exit fails.
std::expected<Catalog, PiCatalogError> run_pi_catalog_request(const std::filesystem::path& program) {
    using K = PiCatalogError::Kind;
    auto fail = [](K kind, std::string text) { return std::unexpected(PiCatalogError{kind, std::move(text)}); };
    const auto options = launcher_options();
    auto process = spawn_pi_runtime(PiLaunchSpec{program, {}, {}, false}, StderrMode::Pipe, true);
    if (!process) return fail(K::Unavailable, describe_pi_runtime_start_failure("catalog", program, process.error()));
    std::string request;
    ap::serialize_host_request(ap::PiHostRequest{ap::req::CatalogRequest{}}, request);
    if (auto w = process->write_line(request); !w) return fail(K::Unavailable, w.error().text());
    // Gives the child end of input, so that one which reads until then can finish and let the wait
    // below succeed.
    process->close_stdin();
    auto line = process->read_line(options.handshake_timeout);
    if (!line) {
        if (line.error().kind == core::IoErrorKind::TimedOut) return fail(K::Unavailable, "catalog 读取超时");
        return fail(K::Unavailable, line.error().message.empty() ? line.error().text() : line.error().message);
    }
    // The result has two layers: an error was handled above, and an empty value here means that no
    // line arrived.
    if (!*line) return fail(K::Unavailable, "没有 catalog 响应");
    auto message = ap::decode_sidecar_message(**line);
    if (!message) return fail(K::Unavailable, "catalog 响应不是有效 JSON");
    auto* catalog = std::get_if<ap::msg::Catalog>(&*message);
    if (!catalog) return fail(K::Unavailable, "响应类型不是 catalog");
    // The only case reported as Incompatible; the other failures in this function are Unavailable.
    if (catalog->protocol_version != ap::kProtocolVersion)
        return fail(K::Incompatible,
                    fmt::format("协议版本 {}，当前需要 {}", catalog->protocol_version, ap::kProtocolVersion));
    auto exit = process->wait(options.catalog_exit_wait);
    if (!exit) return fail(K::Unavailable, "catalog 进程退出超时");
    if (*exit != 0) return fail(K::Unavailable, "catalog 进程异常退出");
    return std::move(catalog->providers);
}

// Needs up to two exchanges with the runtime: a health check to learn the version, then the
// catalog request. Each is skipped when its slot matches the binary's current identity, so a
// repeated call normally costs one stat. No lock is held during an exchange, so concurrent first
// calls may each run their own, and the last store stays.
std::expected<Catalog, PiCatalogError> fetch_pi_provider_catalog() {
    auto exe = locate_pi_runtime_exe();
    if (!exe) return std::unexpected(PiCatalogError{PiCatalogError::Kind::Unavailable, std::string(missing_runtime_text())});
    // When stat fails, both slots are bypassed for reading and writing, and the call goes through
    // both exchanges.
    const auto fp = identity_of(*exe, nullptr);
    std::optional<std::string> version;
    if (fp) version = read_cached_sidecar_version(*fp);
    if (!version) {
        auto health = check_pi_runtime_health(*exe);
        if (!health) return std::unexpected(PiCatalogError{PiCatalogError::Kind::Unavailable, health.error().text()});
        version = health->sidecar_version;
        if (fp) {
            auto& c = cache();
            std::unique_lock g(c.version_mu);
            c.version.emplace(*fp, *version);
        }
    }
    if (fp) {
        if (auto hit = read_cached_catalog(*fp, *version)) return std::move(*hit);
    }
    auto providers = run_pi_catalog_request(*exe);
    // A failure is not cached, so the next call asks again; the version learned above is kept.
    if (!providers) return providers;
    if (fp) {
        auto& c = cache();
        std::unique_lock g(c.catalog_mu);
        c.catalog = CatalogCache::Entry{*fp, *version, *providers};
    }
    return providers;
}

// ---------------------------------------------------------------- lookups

std::string normalize_model_id(std::string_view provider_id, std::string_view model_id) {
    // Two ids share one catalog entry: deepseek-v4-flash becomes deepseek-flash, but only under
    // the provider deepseek. The same id under another provider is returned unchanged.
    if (provider_id == "deepseek" && (model_id == "deepseek-v4-flash" || model_id == "deepseek-v4-flash-vision-exp"))
        return "deepseek-flash";
    return std::string(model_id);
}

// The pointer returned leads into `catalog`, so it is valid only while that vector lives and is
// not modified; do not pass a temporary and keep the result. The search ends at the first provider
// with a matching id.
std::expected<const ap::PiModelSummary*, std::string> find_pi_catalog_model(const Catalog& catalog,
                                                                            std::string_view provider_id,
                                                                            std::string_view model_id) {
    const std::string id = normalize_model_id(provider_id, model_id);
    for (const auto& provider : catalog) {
        if (provider.id != provider_id) continue;
        for (const auto& model : provider.models)
            if (model.id == id) return &model;
        // The provider is known but the model is not, which gets its own message asking for a new
        // choice.
        return std::unexpected("模型不在当前 Ru Zezaduv 目录，可能已下线；请到设置或 Agent 模型菜单重新选择模型");
    }
    return std::unexpected("provider 不在当前 Ru Zezaduv 目录");
}

std::expected<ResolvedPiCatalogModel, std::string> resolve_pi_catalog_model(const Catalog& catalog,
                                                                            std::string_view provider_id,
                                                                            std::string_view model_id) {
    const ap::PiModelSummary* model = QM_TRY(find_pi_catalog_model(catalog, provider_id, model_id));
    // Zero is refused for the context window only; max_tokens is passed on as it stands.
    if (model->context_window == 0) return std::unexpected("Ru Zezaduv catalog 模型 context window 无效");
    // `model` still points into the caller's catalog. Both flags start false and are raised by the
    // loop: inputs text and image set both, an empty list sets neither, and other kinds are
    // ignored.
    ResolvedPiCatalogModel out{model->context_window, model->max_tokens, model, false, false};
    for (const auto& input : model->input) {
        out.supports_text = out.supports_text || input == "text";
        out.supports_images = out.supports_images || input == "image";
    }
    return out;
}

namespace {

Json model_json(const ap::PiModelSummary& m) {
    // Stays null when the runtime gives no cost, so that an unknown price can be told from a price
    // of zero.
    Json cost = nullptr;
    if (m.cost)
        cost = Json{{"input", m.cost->input},
                    {"output", m.cost->output},
                    {"cache_read", m.cost->cache_read},
                    {"cache_write", m.cost->cache_write}};
    return Json{{"id", m.id},
                {"name", m.name},
                {"api", m.api},
                {"reasoning", m.reasoning},
                {"thinking_levels", m.thinking_levels},
                {"context_window", m.context_window},
                {"max_tokens", m.max_tokens},
                {"input", m.input},
                {"cost", std::move(cost)}};
}

}  // namespace

Json pi_provider_catalog_json(const Catalog& catalog) {
    Json providers = Json::array();
    for (const auto& p : catalog) {
        Json models = Json::array();
        for (const auto& m : p.models) models.push_back(model_json(m));
        providers.push_back(Json{{"id", p.id}, {"name", p.name}, {"auth_types", p.auth_types}, {"models", models}});
    }
    return Json{{"providers", std::move(providers)}};
}

// Works on its own copy of the catalog. An unset model, or one that is blank after trimming,
// leaves the catalog as it came.
Catalog append_custom_provider_to_catalog(Catalog catalog, const settings::Settings& s) {
    if (!s.custom_llm_model) return catalog;
    const std::string model_id(core::trim_unicode_whitespace(*s.custom_llm_model));
    if (model_id.empty()) return catalog;
    // The custom model's own levels and entry name over its runtime description.
    ap::PiModelSummary model = custom_model_summary(model_id, s, "custom");
    for (auto& provider : catalog) {
        // When the catalog already has the custom provider, the model joins it, unless the id is
        // listed there; then the existing entry wins.
        if (provider.id != kCustomProviderId) continue;
        for (const auto& m : provider.models)
            if (m.id == model.id) return catalog;
        provider.models.push_back(std::move(model));
        return catalog;
    }
    catalog.push_back(ap::PiProviderSummary{std::string(kCustomProviderId), "自定义（OpenAI 兼容）", {"api_key"},
                                            {std::move(model)}});
    return catalog;
}

// ---------------------------------------------------------------- what the model options read

namespace {

settings::ProviderCredentialState state_of(const credentials::CredentialMetadata& m) {
    settings::ProviderCredentialState s;
    s.kind = m.kind == credentials::CredentialKind::api_key                ? settings::ProviderCredentialState::Kind::ApiKey
             : m.kind == credentials::CredentialKind::pi_credential_bundle ? settings::ProviderCredentialState::Kind::SignIn
                                                                           : settings::ProviderCredentialState::Kind::Other;
    // A valid state alone is not enough: without a verification time the credential counts as
    // unverified.
    s.verified = m.state == credentials::CredentialState::valid && m.verified_at.has_value();
    s.expires_at = m.expires_at;
    return s;
}

}  // namespace

std::expected<std::optional<settings::ProviderCredentialState>, std::string>
BrokerProviderCredentialLookup::provider_credential(std::string_view provider_id) {
    std::string profile;
    // Settings that cannot be loaded are not an error here; the lookup goes on with an empty
    // profile.
    if (auto s = settings::load_settings()) profile = settings::custom_llm_active_id_or_default(*s);
    auto found = QM_TRY(resolve_pi_provider_credential(broker_, provider_id, profile));
    // An absent credential is a successful empty result, distinct from the error QM_TRY passes on.
    if (!found) return std::optional<settings::ProviderCredentialState>();
    return std::optional(state_of(*found));
}

std::expected<std::optional<settings::ProviderCredentialState>, std::string>
BrokerProviderCredentialLookup::custom_profile_credential(const settings::CustomLlmProfile& profile) {
    // Asks for the profile given, not the active one, so a caller can check several profiles in
    // turn.
    auto found = QM_TRY(resolve_pi_provider_credential(broker_, kCustomProviderId, profile.id));
    if (!found) return std::optional<settings::ProviderCredentialState>();
    return std::optional(state_of(*found));
}

}  // namespace qm::agent_runtime
