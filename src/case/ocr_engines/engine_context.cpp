/*
 * Connects the engine clients to the settings file and the credential store through functions that
 * do their lookup when called, not when they are built. A key lookup names its source, loads the
 * metadata of a ready credential, leases the secret and turns the bytes into text. "Nothing ready"
 * is kept apart from real failures: the box and cloud lookups report it as no key, while the
 * profile lookup turns it into an error the user can act on.
 */
#include "case/ocr_engines/engine_context.h"

#include <span>

#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/credentials/credential_sources.h"
#include "foundation/credentials/secret_lease.h"
#include "case/ocr_engines/asr.h"
#include "foundation/settings/settings_store.h"

namespace qm::ocr_engines {

namespace cr = credentials;

namespace {

// Leases the ready credential of `source` and hands its bytes to `use`;
// the lease wipes them afterwards.
template <class F>
auto with_leased_secret(const cr::CredentialSource& source, const cr::CredentialMetadata& metadata, F&& use)
    -> std::expected<std::string, std::string> {
    auto issued = cr::issue_source_secret_lease(source, metadata);
    if (!issued) return std::unexpected(issued.error());
    // The bytes are valid only during the callback, so `use` has to return or store a copy; a kept
    // span would point at wiped memory.
    auto read = cr::consume_secret_lease(issued->lease, issued->binding,
                                         [&](std::span<const std::uint8_t> bytes) { return use(bytes); });
    if (!read) return std::unexpected(read.error().text());
    return std::move(*read);
}

// A model provider's key: a plain key must be UTF-8 text; a bundle is the
// JSON {"type":"api_key","key":"…"} form and must carry a key.
std::expected<std::string, std::string> decode_model_key_secret(cr::CredentialKind kind,
                                                                std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!core::is_valid_utf8(text)) return std::unexpected(std::string("模型 API Key 不是有效的 UTF-8 文本"));
    if (kind != cr::CredentialKind::pi_credential_bundle) return std::string(core::trim_unicode_whitespace(text));
    // Parsing runs with exceptions off, so malformed text gives a discarded value that the next
    // test catches.
    auto parsed = core::Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("key") || !parsed["key"].is_string()) {
        if (!parsed.is_discarded()) parsed.clear();
        return std::unexpected(std::string("模型凭据包格式无效，缺少 key"));
    }
    // Copy first, then wipe: get_ref reaches the string inside the document, so wiping it earlier
    // would destroy the key before it was taken.
    std::string key = parsed["key"].get<std::string>();
    cr::wipe_secret_string(parsed["key"].get_ref<std::string&>());
    // Trimmed only for this test. A key of blanks gets the same error as a missing one.
    if (core::trim_unicode_whitespace(key).empty()) return std::unexpected(std::string("模型凭据包格式无效，缺少 key"));
    return key;
}

}  // namespace

EngineKeys credential_store_engine_keys() {
    EngineKeys keys;
    keys.local_box_key = []() -> KeyLookup {
        auto source = cr::credential_source_for(cr::CredentialOwnerScope::global(), "ocr.local",
                                                cr::CredentialKind::api_key, cr::LeaseConsumer::recognition_engine);
        auto metadata = cr::load_ready_source_credential(source);
        if (!metadata) {
            // Only the absence of a ready credential means "no key", which lets the caller go on
            // without one. Any other failure must stay an error, or a store that cannot be read
            // would look like a box that needs no key.
            if (cr::names_no_ready_credential(metadata.error())) return std::nullopt;
            return std::unexpected("读取本地 OCR 的 API Key 失败: " + metadata.error());
        }
        // Invalid UTF-8 is replaced here instead of refused, unlike in a model provider's key.
        auto key = with_leased_secret(source, *metadata, [](std::span<const std::uint8_t> bytes) {
            return std::string(core::to_valid_utf8_lossy(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
        });
        if (!key) return std::unexpected(key.error());
        // A secret of blanks counts as none, so no empty key is passed on.
        if (core::trim_unicode_whitespace(*key).empty()) return std::nullopt;
        return std::optional<std::string>(std::move(*key));
    };
    keys.profile_key = [](std::string_view profile_id) -> std::expected<std::string, std::string> {
        // The profile id is first mapped to a provider id, which then yields the owner scope and
        // storage id the key is kept under.
        auto runtime = cr::runtime_provider_key(cr::custom_profile_provider_id(profile_id));
        if (!runtime) return std::unexpected(runtime.error());
        // Either kind is accepted. The kind found in the metadata later decides whether the bytes
        // are read as plain text or as a JSON bundle.
        auto source = cr::new_credential_source(
            runtime->owner_scope, runtime->storage_id,
            {cr::CredentialKind::api_key, cr::CredentialKind::pi_credential_bundle}, cr::LeaseConsumer::model_provider);
        auto metadata = cr::load_ready_source_credential(source);
        if (!metadata) {
            if (cr::names_no_ready_credential(metadata.error()))
                return std::unexpected(std::string(
                    "这个地址与「设置 → AI → 自定义」里某一条是同一个统一网关（hub），需要 API Key，但那一条还没有可用的 "
                    "Key：请到那一条填写并点「验证」后重试"));
            return std::unexpected("读取统一网关所用自定义模型的 API Key 失败: " + metadata.error());
        }
        // The lease callback can return only a string, so the decoded key or its error leaves
        // through this variable and the returned empty string is ignored. The initial error is a
        // placeholder: if the lease fails, its own error is returned before `decoded` is looked
        // at.
        std::expected<std::string, std::string> decoded = std::unexpected(std::string());
        auto leased = with_leased_secret(source, *metadata, [&](std::span<const std::uint8_t> bytes) {
            decoded = decode_model_key_secret(metadata->kind, bytes);
            return std::string();
        });
        if (!leased) return std::unexpected(leased.error());
        return decoded;
    };
    keys.cloud_asr_key = []() -> KeyLookup {
        auto source = cr::credential_source_for(cr::CredentialOwnerScope::global(), "asr.cloud",
                                                cr::CredentialKind::api_key, cr::LeaseConsumer::recognition_engine);
        auto metadata = cr::load_ready_source_credential(source);
        if (!metadata) {
            if (cr::names_no_ready_credential(metadata.error())) return std::nullopt;
            return std::unexpected(metadata.error());
        }
        // A 30-second lease, consumed at once.
        auto issued = cr::issue_source_secret_lease(source, *metadata);
        if (!issued) return std::unexpected(issued.error());
        auto key = consume_transcription_key_lease(issued->lease, issued->binding);
        if (!key) return std::unexpected(key.error());
        // The trimmed copy has to exist before the original is wiped on the next line.
        std::string trimmed_key(core::trim_unicode_whitespace(*key));
        cr::wipe_secret_string(*key);
        return std::optional<std::string>(std::move(trimmed_key));
    };
    return keys;
}

// The settings are loaded at each call of load_settings, so a context that is kept does not hold
// on to old values.
EngineContext default_engine_context() {
    return EngineContext{[] { return settings::load_settings(); }, credential_store_engine_keys()};
}

}  // namespace qm::ocr_engines
