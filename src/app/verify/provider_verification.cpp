#include "app/verify/provider_verification.h"

#include <span>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "foundation/base/redaction.h"
#include "foundation/core/http.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/agent_runtime_credentials.h"
#include "foundation/credentials/credential_service_url.h"
#include "foundation/settings/settings_store.h"

namespace qm::verify {

using credentials::agent_model_entries_json;
using credentials::CommandSaveRequest;
using credentials::consume_secret_lease;
using credentials::CredentialBroker;
using credentials::CredentialKind;
using credentials::CredentialOwnerScope;
using credentials::CredentialState;
using credentials::custom_profile_provider_id;
using credentials::find_custom_profile;
using credentials::kCustomProviderId;
using credentials::kDefaultLeaseLifetime;
using credentials::LeaseConsumer;
using credentials::model_list_failure_class;
using credentials::model_list_failure_text;
using credentials::ModelListRequestOptions;
using credentials::parse_service_url;
using credentials::probe_model_list;
using credentials::resolve_custom_model_credential;
using credentials::resolve_provider_credential;
using credentials::same_openai_compat_endpoint;
using credentials::SecretBytes;
using credentials::SecretLeaseBinding;
using credentials::store_custom_profile;
using credentials::wipe_secret_string;

using core::Json;

namespace {

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

void clear_capabilities(settings::CustomLlmProfile& p) {
    p.supports_tools.reset();
    p.supports_strict_schema.reset();
    p.supports_stream_usage.reset();
    p.context_window.reset();
    p.capabilities_probed_at.reset();
    p.box_profile.reset();
}

// Lock, read, change, save; the view is read back under the lock.
template <class Change>
std::expected<Json, std::string> settings_transaction(Change&& change, bool* save_wanted = nullptr) {
    auto guard = QM_TRY(settings::lock_settings_write());
    auto s = QM_TRY(settings::read_settings_file());
    QM_TRY(change(s));
    if (save_wanted && !*save_wanted) return Json(nullptr);
    QM_TRY(settings::save_typed_v5_settings(s, true, true));
    auto after = QM_TRY(settings::read_settings_file());
    return settings::settings_view(settings::settings_with_effective_defaults(after));
}

}  // namespace

std::expected<void, std::string> validate_custom_endpoint(const std::optional<std::string>& endpoint) {
    if (!endpoint || core::trim_copy(*endpoint).empty()) return {};
    auto url = parse_service_url(*endpoint);
    if (!url) return refuse("自定义 AI 接口地址不是有效 URL");
    if (url->has_credentials()) return refuse("自定义 AI 接口地址不得包含用户名、密码或 Token");
    if (url->fragment) return refuse("自定义 AI 接口地址不得包含 fragment");
    if (url->query) return refuse("自定义 AI 接口地址不得包含 query；API Key 请只保存在凭据保险库");
    if (url->scheme != "https" && url->scheme != "http") return refuse("自定义 AI 接口地址必须以 http:// 或 https:// 开头");
    return {};
}

// ---------------------------------------------------------------- profile changes

std::expected<bool, std::string> set_profile_endpoint(settings::Settings& s, std::string_view profile_id,
                                                      std::string_view endpoint) {
    auto profile = find_custom_profile(s, profile_id);
    if (!profile) return refuse(std::string(settings::kProfileNotFound));
    const std::string next = core::trim_copy(endpoint);
    const bool changed = !same_openai_compat_endpoint(profile->endpoint, next);
    profile->endpoint = next.empty() ? std::nullopt : std::optional<std::string>(next);
    if (changed) {
        clear_capabilities(*profile);
        profile->models.clear();
        profile->model.reset();
        profile->verified_at.reset();
    }
    store_custom_profile(s, *profile);
    return changed;
}

bool store_probe_models(settings::Settings& s, std::string_view profile_id, std::string_view probed_endpoint,
                        const std::vector<settings::AgentModelEntry>& models, std::string_view verified_at) {
    if (models.empty()) return false;
    auto profile = find_custom_profile(s, profile_id);
    if (!profile || !same_openai_compat_endpoint(profile->endpoint, std::string(probed_endpoint))) return false;
    profile->models = models;
    profile->verified_at = std::string(verified_at);
    store_custom_profile(s, *profile);
    return true;
}

bool reset_profile_capabilities(settings::Settings& s, std::string_view profile_id) {
    auto profile = find_custom_profile(s, profile_id);
    if (!profile) return false;
    clear_capabilities(*profile);
    store_custom_profile(s, *profile);
    return true;
}

void reset_custom_capabilities(settings::Settings& s, std::string_view channel) {
    if (channel != "custom") return;
    s.custom_llm_supports_tools.reset();
    s.custom_llm_supports_strict_schema.reset();
    s.custom_llm_supports_stream_usage.reset();
    s.custom_llm_context_window.reset();
    s.custom_llm_capabilities_probed_at.reset();
    s.custom_llm_box_profile.reset();
}

std::expected<Json, std::string> set_custom_profile_endpoint(std::string_view profile_id, std::string_view endpoint) {
    return settings_transaction([&](settings::Settings& s) -> std::expected<void, std::string> {
        QM_TRY(set_profile_endpoint(s, profile_id, endpoint));
        return {};
    });
}

std::expected<std::pair<Json, bool>, std::string> record_custom_profile_verification(
    std::string_view profile_id, std::string_view endpoint, const std::vector<settings::AgentModelEntry>& models,
    std::string_view verified_at) {
    bool stored = false;
    auto view = QM_TRY(settings_transaction([&](settings::Settings& s) -> std::expected<void, std::string> {
        stored = store_probe_models(s, profile_id, endpoint, models, verified_at);
        return {};
    }));
    return std::make_pair(std::move(view), stored);
}

std::expected<void, std::string> reset_profile_capabilities_in_settings(std::string_view profile_id) {
    bool found = false;
    QM_TRY(settings_transaction(
        [&](settings::Settings& s) -> std::expected<void, std::string> {
            found = reset_profile_capabilities(s, profile_id);
            return {};
        },
        &found));
    return {};
}

// ---------------------------------------------------------------- verification

namespace {

constexpr std::string_view kNoStoredKey = "这条服务商还没有可用的已保存 Key，请填写 API Key 后再验证。";

// The stored key for the probe: a key, no key (a local endpoint without
// one), or the failure text that only reaches the log.
std::expected<std::optional<std::string>, std::string> stored_probe_key(const CredentialBroker& broker,
                                                                        std::string_view profile_id,
                                                                        std::string_view endpoint,
                                                                        const core::Clock& clock) {
    auto stored = QM_TRY(resolve_provider_credential(broker, kCustomProviderId, profile_id));
    const std::string provider = custom_profile_provider_id(profile_id);
    if (!stored) {
        if (core::url_host_is_local_network(endpoint)) return std::optional<std::string>{};
        return refuse("Pi Provider「" + provider + "」尚未导入 API Key");
    }
    const bool usable = (stored->kind == CredentialKind::api_key || stored->kind == CredentialKind::pi_credential_bundle) &&
                        stored->secret_present &&
                        (stored->state == CredentialState::unverified || stored->state == CredentialState::valid);
    if (!usable) return refuse("Pi Provider「" + provider + "」凭据不可用于验证");
    SecretLeaseBinding binding;
    binding.provider_or_connector_id = stored->provider_or_connector_id;
    binding.deadline = clock.steady_now() + kDefaultLeaseLifetime;
    binding.handle = stored->handle.text();
    binding.revision = stored->revision;
    binding.invocation_id = core::new_uuid_v4();
    binding.consumer = LeaseConsumer::provider_verification;
    auto lease = broker.issue_secret_lease(binding);
    if (!lease) return refuse(lease.error().text());
    auto secret = consume_secret_lease(
        *lease, binding,
        [](std::span<const std::uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); },
        clock);
    if (!secret) return refuse(secret.error().text());
    std::string key = core::trim_copy(*secret);
    wipe_secret_string(*secret);
    if (key.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(key));
}

}  // namespace

std::expected<Json, std::string> verify_custom_llm_profile(const CredentialBroker& broker,
                                                           CustomProfileVerification request,
                                                           const ModelListRequestOptions& options,
                                                           const core::Clock& clock) {
    std::optional<std::string> typed;
    if (request.api_key) {
        std::string t = core::trim_copy(*request.api_key);
        wipe_secret_string(*request.api_key);
        if (!t.empty()) typed = std::move(t);
    }
    struct WipeTyped {
        std::optional<std::string>& k;
        ~WipeTyped() {
            if (k) wipe_secret_string(*k);
        }
    } wipe_typed{typed};
    std::string typed_text = typed.value_or("");
    struct WipeText {
        std::string& t;
        ~WipeText() { wipe_secret_string(t); }
    } wipe_text{typed_text};
    auto fail = [&](std::string text) { return refuse(base::redact_and_sanitize_error_text(text, typed_text)); };

    const std::string profile_id = core::trim_copy(request.profile_id);
    const std::string endpoint = core::trim_copy(request.endpoint);
    if (endpoint.empty()) return fail("请先填写接口地址。");
    if (auto valid = validate_custom_endpoint(endpoint); !valid) return fail(valid.error());
    if (auto set = set_custom_profile_endpoint(profile_id, endpoint); !set) return fail(set.error());
    auto existing = resolve_custom_model_credential(broker, profile_id);
    if (!existing) return fail("读取这条服务商的凭据状态失败：" + existing.error());

    std::optional<std::string> stored_key;
    if (!typed) {
        auto stored = stored_probe_key(broker, profile_id, endpoint, clock);
        if (!stored) {
            base::append_diagnostic_log_line("[custom-llm-verify] stored_key_unavailable error_type=" +
                                             std::string(base::classify_error_class(stored.error())));
            return fail(std::string(kNoStoredKey));
        }
        stored_key = std::move(*stored);
    }
    struct WipeStored {
        std::optional<std::string>& k;
        ~WipeStored() {
            if (k) wipe_secret_string(*k);
        }
    } wipe_stored{stored_key};
    const std::optional<std::string>& key = typed ? typed : stored_key;
    auto models = probe_model_list(endpoint, key ? std::optional<std::string_view>(*key) : std::nullopt, options);
    const std::string new_key = typed ? "true" : "false";
    std::string failure_text;
    if (!models) {
        base::append_diagnostic_log_line("[custom-llm-verify] failed class=" + model_list_failure_class(models.error()) +
                                         " new_key=" + new_key);
        failure_text = model_list_failure_text(models.error());
    }

    if (typed) {
        const auto& current = *existing;
        CommandSaveRequest save;
        const std::string storage = "pi." + custom_profile_provider_id(profile_id);
        save.owner_scope = CredentialOwnerScope::provider(storage);
        save.provider_id = storage;
        save.secret = SecretBytes(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(typed->data()), typed->size()));
        save.mark_valid = models.has_value();
        save.kind = CredentialKind::api_key;
        if (current && current->kind == CredentialKind::api_key && current->state != CredentialState::revoked) {
            save.handle = current->handle.text();
            save.expected_revision = current->revision;
        }
        if (auto saved = broker.save_credential_from_command(std::move(save)); !saved) return fail(saved.error());
    }
    if (!models) return fail(failure_text);

    if (!typed && *existing && (*existing)->state == CredentialState::unverified) {
        if (auto marked = broker.verify_credential((*existing)->handle, (*existing)->revision); !marked) {
            base::append_diagnostic_log_line("[custom-llm-verify] mark_valid_failed error_type=" +
                                             std::string(base::classify_error_class(marked.error().text())));
        }
    }
    auto recorded = record_custom_profile_verification(profile_id, endpoint, *models, core::now_rfc3339(clock));
    if (!recorded) return fail(recorded.error());
    if (!recorded->second) return fail("验证期间这条服务商被删除或地址被改动，结果没有保存，请重新验证。");
    base::append_diagnostic_log_line("[custom-llm-verify] ok model_count=" + std::to_string(models->size()) +
                                     " new_key=" + new_key);
    Json out = Json::object();
    out["profile_id"] = profile_id;
    out["model_count"] = models->size();
    out["models"] = agent_model_entries_json(*models);
    return out;
}

std::expected<void, std::string> ProfileCredentialRevoker::revoke(std::string_view profile_id) {
    auto found = resolve_provider_credential(broker_, kCustomProviderId, profile_id);
    if (!found) return refuse("读取 v5 Pi 凭据状态失败：" + found.error());
    if (!*found || (*found)->state == CredentialState::revoked) return {};
    if (auto revoked = broker_.revoke_credential((*found)->handle, (*found)->revision); !revoked) {
        return refuse("撤销 v5 Pi 凭据失败：" + revoked.error().text());
    }
    return {};
}

}  // namespace qm::verify
