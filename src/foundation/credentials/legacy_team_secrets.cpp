/*
 * Moves two team secrets out of the settings file into the credential vault and reads them back
 * from there. The check and the move both hold the settings write lock while they work on the
 * file. The move saves the non-empty secrets through the broker and rewrites the file after the
 * saves have succeeded; reading goes through a metadata lookup and then a lease. Saving and
 * reading must agree on team scope, service id and kind, so a change on one side needs the same
 * change on the other.
 */
#include "foundation/credentials/legacy_team_secrets.h"

#include <span>
#include <utility>

#include "foundation/base/diagnostic_log.h"
#include "foundation/settings/settings_store.h"

namespace qm::credentials {
namespace {

// These must match the kinds passed to save_secret, or the lookup would ask for something other
// than what was saved.
constexpr CredentialKind kTeamSecretKinds[] = {CredentialKind::sync_key};
constexpr CredentialKind kPairingCodeKinds[] = {CredentialKind::pairing_code};

CredentialOwnerScope team_scope(std::string_view team_id) {
    return CredentialOwnerScope{CredentialOwnerScope::Scope::Team, std::string(team_id)};
}

SecretBytes secret_of(std::string_view text) {
    return SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The broker has to accept a save for a scope, id and kind that already has a record, since a move
// that stopped before the rewrite saves the same secret again.
std::expected<void, std::string> save_secret(const CredentialBroker& broker, std::string_view team_id,
                                             std::string_view id, CredentialKind kind, std::string_view secret) {
    BrokerSaveRequest request;
    request.owner_scope = team_scope(team_id);
    request.provider_or_connector_id = std::string(id);
    request.kind = kind;
    request.secret = secret_of(secret);
    if (auto saved = broker.save_broker_credential(std::move(request)); !saved) {
        return std::unexpected("旧团队凭据迁入本机凭据库失败: " + saved.error().text());
    }
    return {};
}

// The vault's text for one record; none when it holds no usable one.
std::expected<std::optional<std::string>, std::string> read_secret(const CredentialBroker& broker,
                                                                   std::string_view team_id, std::string_view id,
                                                                   std::span<const CredentialKind> kinds,
                                                                   const core::Clock& clock) {
    auto found = broker.resolve_canonical_credential(team_scope(team_id), id, kinds);
    if (!found) return std::unexpected("读取旧团队凭据失败: " + found.error().text());
    // An outer failure is an error, while an empty inner value means that no record exists and is
    // a normal answer.
    if (!*found) return std::optional<std::string>();
    const CredentialMetadata& m = **found;
    // Tested before a lease is requested, so a revoked record reads as none and not as a failed
    // lease.
    if (!m.secret_present || m.state != CredentialState::valid) return std::optional<std::string>();
    // The same binding is used to issue and to consume the lease, tying it to this handle and
    // revision. Its deadline comes from the clock that is also passed to the consuming call, so
    // both share one time base.
    SecretLeaseBinding binding;
    binding.provider_or_connector_id = m.provider_or_connector_id;
    binding.deadline = clock.steady_now() + kDefaultLeaseLifetime;
    binding.handle = m.handle.text();
    binding.revision = m.revision;
    binding.consumer = LeaseConsumer::credential_check;
    auto lease = broker.issue_secret_lease(binding);
    if (!lease) return std::unexpected("读取旧团队凭据失败: " + lease.error().text());
    // The bytes are copied into a string inside the callback, so the result does not depend on the
    // span afterwards.
    auto text = consume_secret_lease(
        *lease, binding,
        [](std::span<const std::uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); },
        clock);
    if (!text) return std::unexpected("读取旧团队凭据失败: " + text.error().text());
    return std::optional<std::string>(std::move(*text));
}

// A pairing code that is present but empty counts as none, just like an empty team secret.
bool holds_secrets(const settings::LegacyTeamIdentity& team) {
    return !team.team_secret.empty() || (team.pairing_code && !team.pairing_code->empty());
}

void wipe_team(settings::LegacyTeamIdentity& team) {
    wipe_secret_string(team.team_secret);
    if (team.pairing_code) wipe_secret_string(*team.pairing_code);
}

}  // namespace

bool settings_file_holds_legacy_team_secrets(const std::filesystem::path& settings_path) {
    auto guard = settings::lock_settings_write();
    if (!guard) return false;
    auto record = settings::load_settings_from(settings_path);
    if (!record || !record->team) return false;
    // Worked out before the wipe, which acts on the very fields it reads.
    const bool holds = holds_secrets(*record->team);
    wipe_team(*record->team);
    return holds;
}

std::expected<bool, std::string> move_legacy_team_secrets_to_vault(const CredentialBroker& broker,
                                                                   const std::filesystem::path& settings_path) {
    // Held until the function returns. Without it, a change written between the load and the
    // rewrite would be overwritten by the older record.
    auto guard = settings::lock_settings_write();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto record = settings::load_settings_from(settings_path);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!record->team) return false;
    settings::LegacyTeamIdentity& team = *record->team;
    // Clears the loaded secrets on each return below, failed saves included. It is declared after
    // record and so destroyed first, while the team it refers to still exists.
    struct Wipe {
        settings::LegacyTeamIdentity& t;
        ~Wipe() { wipe_team(t); }
    } wipe{team};
    const bool has_secret = !team.team_secret.empty();
    const bool has_code = team.pairing_code && !team.pairing_code->empty();
    if (!holds_secrets(team)) return false;

    // The vault first: once both are committed the file may lose them.
    if (has_secret) {
        if (auto s = save_secret(broker, team.team_id, kLegacyTeamSecretId, CredentialKind::sync_key, team.team_secret);
            !s) {
            return std::unexpected(std::move(s.error()));
        }
    }
    // If this save fails, the first secret is already in the vault but the file is untouched, so
    // the next run repeats both.
    if (has_code) {
        if (auto s = save_secret(broker, team.team_id, kLegacyTeamPairingCodeId, CredentialKind::pairing_code,
                                 *team.pairing_code);
            !s) {
            return std::unexpected(std::move(s.error()));
        }
    }
    // The writer never writes the two fields, so the rewrite drops them.
    if (auto w = settings::write_settings_file(*record, settings_path); !w) return std::unexpected(std::move(w.error()));
    base::append_diagnostic_log_line("[settings] 旧团队凭据已迁入本机凭据库,settings.json 不再保存它们");
    return true;
}

// An error in either read discards the whole result, so a caller does not get a half-filled
// struct.
std::expected<LegacyTeamSecrets, std::string> load_legacy_team_secrets(const CredentialBroker& broker,
                                                                       std::string_view team_id,
                                                                       const core::Clock& clock) {
    LegacyTeamSecrets out;
    auto secret = read_secret(broker, team_id, kLegacyTeamSecretId, kTeamSecretKinds, clock);
    if (!secret) return std::unexpected(std::move(secret.error()));
    // A missing secret leaves the string empty, whereas the pairing code below keeps its optional
    // as it is.
    if (*secret) out.team_secret = std::move(**secret);
    auto code = read_secret(broker, team_id, kLegacyTeamPairingCodeId, kPairingCodeKinds, clock);
    if (!code) return std::unexpected(std::move(code.error()));
    out.pairing_code = std::move(*code);
    return out;
}

}  // namespace qm::credentials
