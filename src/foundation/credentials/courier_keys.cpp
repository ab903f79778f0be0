/*
 * Carries out the settings commands for two courier service keys, one customer id and the access
 * token of a law service. Keys and tokens go to the credential broker, while the customer id lives
 * in two settings files that are kept in step. Commands that change a stored key look up its
 * record first and pass on the revision they saw, so that a change based on stale data can be
 * refused. Secret text is wiped from the strings it arrived in once it has been moved into
 * SecretBytes, and what goes back to the caller is metadata or status, not the secret.
 */
#include "foundation/credentials/courier_keys.h"

#include <span>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_metadata_json.h"
#include "foundation/settings/courier_migration.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"

namespace qm::credentials {

namespace {

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// Any value other than Kuaidi100 gets the Juhe id, so a new service needs its own branch here and
// in the messages below.
std::string_view connector_id(CourierService service) {
    return service == CourierService::Kuaidi100 ? kKuaidi100ConnectorId : kJuheExpressConnectorId;
}

// Unicode white space, so that a token pasted with a full-width blank
// around it still passes.

SecretBytes secret_from_text(std::string& text) {
    SecretBytes out(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // Clears the caller's string, which is why the parameter is a non-const reference. The bytes
    // must be taken first.
    wipe_secret_string(text);
    return out;
}

// The one kind accepted when looking up a canonical credential, for the couriers and the law
// service alike.
constexpr CredentialKind kApiKey[] = {CredentialKind::api_key};

// An empty optional means that no key is stored; an error means that the broker could not answer.
std::expected<std::optional<CredentialMetadata>, std::string> canonical_courier_credential(
    const CredentialBroker& broker, CourierService service) {
    auto found = broker.resolve_canonical_credential(CredentialOwnerScope::global(), connector_id(service), kApiKey);
    if (!found) return refuse(credential_error_user_message(std::move(found).error()));
    return std::move(*found);
}

// The record of a handle argument that the command may act on.
std::expected<CredentialMetadata, std::string> courier_record(const CredentialBroker& broker, CourierService service,
                                                              std::string_view handle_text) {
    auto handle = QM_TRY(parse_credential_handle(handle_text));
    auto record = broker.get_credential_metadata(handle);
    if (!record) return refuse(credential_error_user_message(std::move(record).error()));
    // The lookup itself worked, but no record has this handle.
    if (!*record) return refuse("v5 凭据不存在");
    // Without this check, a handle of some other credential could be changed or revoked through a
    // courier command.
    QM_TRY(check_courier_key_record(service, **record));
    return std::move(**record);
}

constexpr std::string_view kRevisionChanged = "凭据已在其他操作中更新，请刷新后重新填写";

}  // namespace

// Scope, connector id and kind must all match. A key of one courier service is therefore refused
// when it is used for the other.
std::expected<void, std::string> check_courier_key_record(CourierService service, const CredentialMetadata& record) {
    if (record.owner_scope.scope == CredentialOwnerScope::Scope::Global &&
        record.provider_or_connector_id == connector_id(service) && record.kind == CredentialKind::api_key) {
        return {};
    }
    return refuse(service == CourierService::Kuaidi100 ? "快递100 Key 只能操作当前快递100凭据"
                                                       : "聚合数据 Key 只能操作当前聚合数据凭据");
}

// ---------------------------------------------------------------- the customer id

std::expected<std::optional<std::string>, std::string> load_courier_settings() {
    auto typed = QM_TRY(settings::load_typed_v5_courier_settings());
    return settings::typed_kuaidi100_customer(typed.settings);
}

std::expected<void, std::string> save_kuaidi100_customer(const std::optional<std::string>& customer) {
    // Held until return, so the reads, both writes and a possible restore happen under one lock.
    auto guard = QM_TRY(settings::lock_settings_write());
    auto typed = QM_TRY(settings::load_typed_v5_settings_with_variant());
    // Read before anything is written, so a failure here leaves both files as they were.
    auto flat = settings::read_settings_file();
    if (!flat) return refuse("读取 legacy 快递100 customer 失败: " + flat.error());
    // A copy taken before the change; it is what the restore below writes back.
    const settings::V5Settings previous = typed.settings;
    settings::set_kuaidi100_customer(typed.settings, customer);
    if (auto saved = settings::update_v5_settings(typed.paths, typed.variant, typed.settings); !saved) {
        return refuse("保存 typed v5 快递设置失败: " + saved.error().text());
    }
    // Takes the value back from the typed settings instead of the argument, so both files hold the
    // same form of it.
    flat->kuaidi100_customer = settings::typed_kuaidi100_customer(typed.settings);
    if (auto written = settings::save_settings_file(*flat); !written) {
        // Both files or neither: the typed document goes back to what it was.
        (void)settings::update_v5_settings(typed.paths, typed.variant, previous);
        return refuse("保存快递100 customer 失败，请稍后重试");
    }
    return {};
}

// ---------------------------------------------------------------- configurations

ServiceResult load_kuaidi100_config(const CredentialBroker& broker) {
    Kuaidi100ConfigView view;
    view.customer = QM_TRY(load_courier_settings());
    auto record = QM_TRY(canonical_courier_credential(broker, CourierService::Kuaidi100));
    // The state depends on both parts, the customer id and the key record.
    view.state = std::string(courier_credential_status(view.customer, record));
    if (record) view.credential = credential_metadata_view(*record);
    return kuaidi100_config_view_json(view);
}

ServiceResult save_kuaidi100_customer_config(const CredentialBroker& broker,
                                             const std::optional<std::string>& customer) {
    // A failed save returns at once; otherwise the answer is read afresh from storage.
    QM_TRY(save_kuaidi100_customer(customer));
    return load_kuaidi100_config(broker);
}

ServiceResult load_juhe_express_config(const CredentialBroker& broker) {
    JuheExpressConfigView view;
    auto record = QM_TRY(canonical_courier_credential(broker, CourierService::JuheExpress));
    // The Juhe key needs no customer id: its state is the key's alone.
    if (!record || !record->secret_present) {
        // A record without its secret counts as missing whatever its state says: valid with
        // secret_present false still gives "missing".
        view.state = "missing";
    } else if (record->state == CredentialState::valid) {
        view.state = "valid";
    } else if (record->state == CredentialState::unverified) {
        view.state = "saved_unverified";
    } else {
        // Every state other than valid and unverified ends up here.
        view.state = "reconnect_required";
    }
    // Attached even if the state is "missing", as long as a record exists.
    if (record) view.credential = credential_metadata_view(*record);
    return juhe_express_config_view_json(view);
}

// ---------------------------------------------------------------- key saves and revocations

ServiceResult save_courier_key(const CredentialBroker& broker, CourierService service,
                               const std::optional<std::string>& handle, std::string&& secret_input,
                               std::optional<int64_t> expected_revision) {
    // Comes before any check, so the input string is wiped on the refusal paths too.
    SecretBytes secret = secret_from_text(secret_input);
    // With a handle, an existing key is replaced, and the caller must name the revision it saw.
    // Without one, these checks are skipped and expected_revision goes to the broker as given.
    if (handle) {
        auto record = QM_TRY(courier_record(broker, service, *handle));
        if (!expected_revision) {
            return refuse(service == CourierService::Kuaidi100 ? "缺少当前快递100凭据 revision，请刷新后重试"
                                                               : "缺少当前聚合数据凭据 revision，请刷新后重试");
        }
        if (*expected_revision != record.revision) return refuse(std::string(kRevisionChanged));
    }
    CommandSaveRequest request;
    request.expected_revision = expected_revision;
    request.owner_scope = CredentialOwnerScope::global();
    request.provider_id = std::string(connector_id(service));
    request.secret = std::move(secret);
    request.handle = handle;
    request.mark_valid = false;
    request.kind = CredentialKind::api_key;
    auto saved = QM_TRY(broker.save_credential_from_command(std::move(request)));
    return credential_metadata_view_json(credential_metadata_view(saved));
}

ServiceResult revoke_courier_key(const CredentialBroker& broker, CourierService service, std::string_view handle,
                                 int64_t revision) {
    auto record = QM_TRY(courier_record(broker, service, handle));
    // Compared here for a clear message, then given to the broker again with the revocation.
    if (revision != record.revision) return refuse(std::string(kRevisionChanged));
    auto revoked = broker.revoke_credential(record.handle, revision);
    if (!revoked) return refuse(credential_error_user_message(std::move(revoked).error()));
    return credential_metadata_view_json(credential_metadata_view(*revoked));
}

// ---------------------------------------------------------------- the law-service token

std::expected<std::string, std::string> validate_nas_token(std::string_view token) {
    // Works on a trimmed copy. The refusals after the empty check wipe that copy, but the caller's
    // own text stays and is the caller's to wipe.
    std::string t = core::trim_copy(token);
    if (t.empty()) return refuse("请填写访问令牌");
    constexpr std::string_view kPrefix = "qmk_";
    if (!t.starts_with(kPrefix)) {
        wipe_secret_string(t);
        return refuse("令牌格式不对：卷宗台 NAS 服务签发的访问令牌以 qmk_ 开头");
    }
    // 68 is the 4 characters of the prefix plus 64 hex digits. With 63 digits the length is 67, so
    // ok starts false and the loop does not run. Uppercase A to F is refused.
    bool ok = t.size() == 68;
    for (std::size_t i = kPrefix.size(); ok && i < t.size(); ++i) {
        const char c = t[i];
        ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }
    if (!ok) {
        wipe_secret_string(t);
        return refuse("令牌格式不对：qmk_ 后面应是 64 位十六进制字符，请核对是否复制完整、没有多余的空格或换行");
    }
    // The returned string holds the token in clear; save_law_nas_token wipes it through
    // secret_from_text.
    return t;
}

namespace {

std::expected<std::optional<CredentialMetadata>, std::string> lookup_nas_token_credential(
    const CredentialBroker& broker) {
    auto found = broker.resolve_canonical_credential(CredentialOwnerScope::global(), kLawNasProviderId, kApiKey);
    if (!found) {
        // The broker's own error is replaced by a fixed text, and the log line carries no detail
        // of it.
        base::append_diagnostic_log_line("[law-source] nas token metadata unavailable");
        return refuse("本机凭据库暂时打不开");
    }
    return std::move(*found);
}

}  // namespace

std::expected<bool, std::string> nas_token_saved(const CredentialBroker& broker) {
    auto record = QM_TRY(lookup_nas_token_credential(broker));
    // All three must hold: a record that is not valid, or whose secret is gone, counts as not
    // saved.
    return record && record->state == CredentialState::valid && record->secret_present;
}

ServiceResult LawSourceStatusService::load_law_source_status(const CredentialBroker& broker) {
    const bool saved = QM_TRY(nas_token_saved(broker));
    ServiceJson out = ServiceJson::object();
    out["source"] = "local";
    out["nas_url"] = nullptr;
    out["nas_token_saved"] = saved;
    out["problem"] = nullptr;
    return out;
}

LawSourceStatusService& default_law_source_status_service() {
    // Created on first use and not deleted, so the reference stays usable even while other static
    // objects are destroyed at exit.
    static LawSourceStatusService* service = new LawSourceStatusService();
    return *service;
}

// Order matters: the token is validated and wiped before the broker is touched, and caches are
// reset only after a successful save.
ServiceResult save_law_nas_token(const CredentialBroker& broker, std::string&& token,
                                 LawSourceStatusService& law_source) {
    auto rejected = [](std::string text) {
        base::append_diagnostic_log_line("[law-source] save token rejected");
        return refuse(std::move(text));
    };
    auto valid = validate_nas_token(token);
    // Runs before the result is looked at, so a rejected token is wiped as well.
    wipe_secret_string(token);
    if (!valid) return rejected(std::move(valid).error());
    SecretBytes secret = secret_from_text(*valid);
    auto record = lookup_nas_token_credential(broker);
    if (!record) return rejected(std::move(record).error());

    BrokerSaveRequest request;
    request.owner_scope = CredentialOwnerScope::global();
    request.provider_or_connector_id = std::string(kLawNasProviderId);
    request.origin = CredentialOrigin::user_entered;
    request.kind = CredentialKind::api_key;
    request.secret = std::move(secret);
    CredentialResult<CredentialMetadata> saved;
    if (*record) {
        request.handle = (*record)->handle;
        // Passes the revision just read, so the save is tied to that state of the record.
        saved = broker.save_verified_credential_cas(std::move(request), (*record)->revision);
    } else {
        // The first token gets a new handle; later ones keep the handle of the record found.
        request.handle = CredentialHandle::generate();
        saved = broker.save_broker_credential(std::move(request));
    }
    if (!saved) {
        // A failed save leaves two log lines: this one and the general one written by rejected.
        base::append_diagnostic_log_line("[law-source] nas token save failed");
        return rejected("保存令牌失败：" + saved.error().text());
    }
    law_source.reset_law_source_caches();
    return law_source.load_law_source_status(broker);
}

// Clearing is repeatable: if there is no usable token, the broker is not asked to revoke, and the
// call still ends with the current status.
ServiceResult clear_law_nas_token(const CredentialBroker& broker, LawSourceStatusService& law_source) {
    auto failed = [](std::string text) {
        base::append_diagnostic_log_line("[law-source] clear token failed");
        return refuse(std::move(text));
    };
    auto record = lookup_nas_token_credential(broker);
    if (!record) return failed(std::move(record).error());
    if (*record && (*record)->state == CredentialState::valid && (*record)->secret_present) {
        auto revoked = broker.revoke_credential((*record)->handle, (*record)->revision);
        if (!revoked) {
            base::append_diagnostic_log_line("[law-source] nas token clear failed");
            return failed("清除令牌失败：" + revoked.error().text());
        }
    }
    // Reached with or without a revocation, but not after a failed one.
    law_source.reset_law_source_caches();
    return law_source.load_law_source_status(broker);
}

}  // namespace qm::credentials
