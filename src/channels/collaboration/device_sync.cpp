/*
 * Runs the device sync operations a user can start: creating a group, opening it for pairing,
 * joining another computer's group, syncing, removing a peer and reading received documents.
 * Secrets go to the credential broker, while group and pairing session rows keep a handle and a
 * revision, so each change has to keep vault and database in step. Operations that change a group
 * take the runtime's guards before loading the active group, so the state they check is the state
 * they alter. Creating, joining and opening pairing start the runtime only after their rows are
 * committed, then clear the recorded health.
 */
#include "channels/collaboration/device_sync.h"

#include <sodium.h>

#include <algorithm>
#include <limits>

#include "channels/collaboration/device_store.h"
#include "channels/collaboration/device_sync_internal.h"
#include "channels/collaboration/failures.h"
#include "channels/collaboration/group_keys.h"
#include "channels/lan/addresses.h"
#include "channels/collaboration/packets.h"
#include "channels/collaboration/sealing.h"
#include "foundation/core/encoding.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::collaboration {

namespace cr = credentials;

namespace {

// The string that report_device_sync_failure returns becomes the error of the answer, so one call
// both reports the failure and ends the operation.
std::unexpected<std::string> report(std::string_view op, std::string_view stage, std::string_view text) {
    return std::unexpected(report_device_sync_failure(op, stage, text));
}

// Removing the four dashes leaves 32 hex digits, which decode to 16 raw bytes. The dereference
// relies on new_uuid_v4 giving valid hex.
std::string uuid_bytes() {
    std::string hex = core::new_uuid_v4();
    std::erase(hex, '-');
    return *core::hex_decode(hex);
}

cr::SecretBytes secret_bytes(std::string_view s) {
    return cr::SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// A failed revocation is reported but not returned, because callers use this for cleanup and
// already have a result or an earlier error to give.
void revoke_quietly(const cr::CredentialBroker& broker, const cr::CredentialHandle& handle, std::int64_t revision,
                    std::string_view op) {
    if (!broker.revoke_credential(handle, revision)) report_device_sync_failure(op, "credential_cleanup", "device_sync:vault");
}

// The key is stored under the group as owner. The returned metadata carries the handle and
// revision that insert_group_rows writes to the group row, which is how the key is found again.
std::expected<cr::CredentialMetadata, std::string> save_group_key(const cr::CredentialBroker& broker,
                                                                  const std::string& group_id, std::string_view key) {
    cr::BrokerSaveRequest save;
    save.owner_scope = {cr::CredentialOwnerScope::Scope::DeviceGroup, group_id};
    save.provider_or_connector_id = std::string(kGroupKeyProvider);
    save.kind = cr::CredentialKind::sync_key;
    save.origin = cr::CredentialOrigin::user_entered;
    save.secret = secret_bytes(key);
    auto saved = broker.save_broker_credential(std::move(save));
    if (!saved) return std::unexpected(saved.error().text());
    return std::move(*saved);
}

// The group row and this computer's peer row (and the remote one when
// joining), in one transaction. A group this computer left earlier and now
// joins again gets its rows back, active, with the new key.
std::expected<void, std::string> insert_group_rows(const db::V5Database& database, const std::string& group_id,
                                                   std::string_view group_name, const std::string& local_id,
                                                   const cr::CredentialMetadata& key,
                                                   const std::vector<std::pair<std::string, std::string>>& peers,
                                                   std::int64_t key_generation = 1) {
    const std::string now = core::now_rfc3339();
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(txn.error().text());
    // The upsert overwrites an existing row only if that row is retired and belongs to the same
    // local device. For an active group, or one recorded for another device id, the WHERE clause
    // fails and no row changes. Note the binding order: ?6 is the timestamp and ?7 the key
    // generation, stored as identity_revision.
    auto g = txn->conn().execute(
        "INSERT INTO premium_device_groups (group_id, group_name, local_device_id, credential_handle, "
        "credential_revision, identity_revision, lifecycle_state, retired_at, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?7, 'active', NULL, ?6, ?6) ON CONFLICT (group_id) DO UPDATE SET "
        "group_name = excluded.group_name, credential_handle = excluded.credential_handle, "
        "credential_revision = excluded.credential_revision, identity_revision = excluded.identity_revision, "
        "lifecycle_state = 'active', retired_at = NULL, "
        "updated_at = excluded.updated_at "
        "WHERE premium_device_groups.lifecycle_state = 'retired' "
        "AND premium_device_groups.local_device_id = excluded.local_device_id",
        group_id, std::string(group_name), local_id, key.handle.text(), key.revision, now, key_generation);
    if (!g) return std::unexpected(g.error().text());
    // Zero changed rows means the conflict clause refused the update. Returning here leaves the
    // transaction uncommitted, so the existing group keeps its key.
    if (*g != 1) return std::unexpected(std::string("设备同步组已存在"));
    // A peer known from an earlier membership is made active again with its new name. The
    // fingerprint is left out of the update because it is the hash of peer_id, which is part of
    // the conflict key and so cannot differ.
    for (const auto& [peer_id, name] : peers) {
        auto p = txn->conn().execute(
            "INSERT INTO premium_device_peers (peer_id, group_id, display_name, public_identity_fingerprint, "
            "lifecycle_state, retired_at, last_seen_at, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, 'active', NULL, ?5, ?5, ?5) ON CONFLICT (group_id, peer_id) DO UPDATE SET "
            "display_name = excluded.display_name, lifecycle_state = 'active', retired_at = NULL, "
            "last_seen_at = excluded.last_seen_at, updated_at = excluded.updated_at",
            peer_id, group_id, name, core::sha256_hex(peer_id), now);
        if (!p) return std::unexpected(p.error().text());
    }
    if (auto c = txn->commit(); !c) return std::unexpected(c.error().text());
    return {};
}

// Gives the answer for operations that have just changed something: the status is loaded afresh,
// so it reflects the rows as they are now.
DeviceSyncAnswer status_or_report(const db::V5Database& database, std::string_view op) {
    auto view = load_device_sync_status(database);
    if (!view) return report(op, "status", view.error());
    return std::move(*view);
}

// Where to send a join request and whom to expect behind it. Discovery or a manual ticket fills
// it, and join_exchange holds the reply against the same ids.
struct JoinTarget {
    std::string group_id;
    std::string device_id;
    std::string address;
    std::uint16_t port = 0;
};

// What a completed exchange yields before anything is stored. run_join turns it into a vault
// credential, a group row and two peer rows.
struct JoinOutcome {
    std::string group_id;
    std::string group_name;
    std::string remote_device_id;
    std::string remote_device_name;
    std::string key;  // 32 bytes, wiped by the caller
    std::int64_t key_generation = 1;
    std::optional<std::string> pair_key;  // 32 bytes when the peer agreed one, wiped by the caller
};

// Sends one sealed join request and checks the reply in layers: envelope header, decryption with
// the pairing code, device identity, then key material. Nothing is written to the vault or
// database here, so a failure at any layer leaves no group behind.
std::expected<JoinOutcome, std::string> join_exchange(const DeviceSyncContext& ctx, Secret code,
                                                      const JoinTarget& target, const std::string& local_name) {
    // A new key pair is made for each join. Its public half travels in the request, and the pair
    // itself must live until the peer's public key arrives, when agree_pair_key needs it.
    const PairKeyPair pair;
    const JoinRequest request{ctx.installation_id, local_name, std::string(kPlatform), pair.public_text()};
    // The header names group, sender, receiver and endpoint. The request is sealed with the
    // pairing code before it goes out over plain HTTP.
    auto sealed = seal_device_sync_envelope(
        code, {target.group_id, ctx.installation_id, target.device_id, std::string(kJoinEndpoint)}, request);
    if (!sealed) return std::unexpected(sealed.error());
    const std::string url =
        "http://" + target.address + ":" + std::to_string(target.port) + std::string(kJoinEndpoint);
    auto reply = post_envelope(url, *sealed, std::chrono::seconds(5), std::chrono::seconds(20));
    if (!reply) return std::unexpected(reply.error());
    // The reply must mirror the request: the target is now the sender, this computer the receiver,
    // and the endpoint the response one. A reply for another group or device is dropped before
    // decryption is tried.
    if (reply->group_id != target.group_id || reply->sender_device_id != target.device_id ||
        reply->receiver_device_id != ctx.installation_id || reply->endpoint != kJoinResponseEndpoint)
        return std::unexpected("配对响应目标不匹配");
    auto response = open_join_response(code, *reply);
    if (!response) return std::unexpected(response.error());
    // The identity inside the sealed body is checked as well as the one in the header. The name
    // must hold more than whitespace and take at most 128 bytes, not characters, since size()
    // counts bytes.
    if (response->remote_device_id != target.device_id ||
        core::trim_unicode_whitespace(response->remote_device_name).empty() ||
        response->remote_device_name.size() > 128)
        return std::unexpected("配对响应设备身份无效");
    auto key = core::base64_decode(response->transport_material, core::Base64Padding::Required);
    // The base64 text is as secret as the key it encodes, so it is wiped right after decoding,
    // whether or not the decoding worked.
    sodium_memzero(response->transport_material.data(), response->transport_material.size());
    if (!key) return std::unexpected("配对响应无法解码");
    if (key->size() != 32) {
        sodium_memzero(key->data(), key->size());
        return std::unexpected("配对响应密钥长度无效");
    }
    // A peer that sends no generation counts as being at 1. The upper bound matters because the
    // value is cast to a signed 64-bit integer for the database, where 2^63 or more would not fit.
    // Zero is refused too.
    const std::uint64_t generation = response->key_generation.value_or(1);
    if (generation < 1 || generation > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        sodium_memzero(key->data(), key->size());
        return std::unexpected("配对响应无法解码");
    }
    JoinOutcome outcome{target.group_id, response->group_name, response->remote_device_id,
                        response->remote_device_name, std::move(*key), static_cast<std::int64_t>(generation),
                        std::nullopt};
    // An older program answers without a pair key; the join still holds.
    if (response->pair_public_key) {
        // A failed agreement is treated like a missing public key: pair_key stays empty and the
        // join goes on with the group key alone.
        auto agreed = agree_pair_key(pair, *response->pair_public_key, true, target.group_id, ctx.installation_id,
                                     target.device_id);
        if (agreed) outcome.pair_key = std::move(*agreed);
    }
    return outcome;
}

// Steps shared by both joins once the target is known or being looked up.
DeviceSyncAnswer run_join(DeviceSyncRuntime& runtime, std::string_view op, std::string_view pairing_code,
                          const std::function<std::expected<JoinTarget, std::string>()>& find_target) {
    const DeviceSyncContext& ctx = runtime.context();
    // The guards are held until the function returns, so the check for an active group below still
    // holds when the new rows are inserted.
    auto guards = runtime.acquire_device_sync_runtime();
    if (!guards) return report(op, "operation", guards.error());
    auto group = load_active_device_group(ctx.database);
    if (!group) return report(op, "active_group", group.error());
    if (*group) return report(op, "active_group", "当前电脑已加入设备同步组");
    // An empty code gets the same answer as a vault failure and never reaches the broker.
    if (pairing_code.empty()) return report(op, "credential_save", "device_sync:vault");
    cr::BrokerSaveRequest save;
    save.owner_scope = {cr::CredentialOwnerScope::Scope::Device, ctx.installation_id};
    save.provider_or_connector_id = std::string(kJoinCodeProvider);
    save.kind = cr::CredentialKind::pairing_code;
    save.origin = cr::CredentialOrigin::user_entered;
    // The typed code is stored for at most 300 seconds, which limits its life even if the
    // revocation further down fails.
    save.expires_at = core::system_clock_instance().now() + std::chrono::seconds(300);
    save.secret = secret_bytes(pairing_code);
    auto saved = ctx.broker->save_broker_credential(std::move(save));
    if (!saved) return report(op, "credential_save", "device_sync:vault");
    // Both start as placeholders. The block below replaces the outcome on every path, and
    // failed_stage changes only if the lease fails, so errors from finding the target are reported
    // as remote_exchange too.
    std::expected<JoinOutcome, std::string> outcome = std::unexpected(std::string());
    std::string_view failed_stage = "remote_exchange";
    {
        // The inner block ends the lease before the credential is revoked. Nothing returns from
        // inside it, so the revocation is reached whether the exchange worked or not.
        auto code = lease_device_sync_secret(*ctx.broker, saved->handle.text(), saved->revision, kJoinCodeProvider);
        if (!code) {
            failed_stage = "credential_lease";
            outcome = std::unexpected(std::string("device_sync:vault"));
        } else {
            const std::string local_name = local_device_name();
            auto target = find_target();
            outcome = target ? join_exchange(ctx, code->bytes(), *target, local_name)
                             : std::expected<JoinOutcome, std::string>(std::unexpected(target.error()));
        }
    }
    // The typed code has served its one use.
    revoke_quietly(*ctx.broker, saved->handle, saved->revision, op);
    if (!outcome) return report(op, failed_stage, outcome.error());
    // Clears the key on every later return. The guards are declared after outcome, so they are
    // destroyed first and the strings they refer to still exist.
    struct Wipe {
        std::string& s;
        ~Wipe() { sodium_memzero(s.data(), s.size()); }
    } wipe{outcome->key};
    std::string no_pair_key;
    // Wipe needs a string to refer to even when no pair key was agreed. The empty no_pair_key
    // fills that place and, being declared earlier, outlives the guard.
    Wipe wipe_pair{outcome->pair_key ? *outcome->pair_key : no_pair_key};
    // The vault comes first because the group row needs the handle and revision it returns.
    auto key = save_group_key(*ctx.broker, outcome->group_id, outcome->key);
    if (!key) return report(op, "credential_save", "device_sync:vault");
    auto persisted = insert_group_rows(ctx.database, outcome->group_id, outcome->group_name, ctx.installation_id, *key,
                                       {{ctx.installation_id, local_device_name()},
                                        {outcome->remote_device_id, outcome->remote_device_name}},
                                       outcome->key_generation);
    // Without its group row nothing refers to the stored key, so the credential is revoked rather
    // than left behind in the vault.
    if (!persisted) {
        revoke_quietly(*ctx.broker, key->handle, key->revision, op);
        return report(op, "persist", "数据库写入失败：" + persisted.error());
    }
    // The group is already committed, so failing to store the pair key is reported without undoing
    // the join. If none was agreed, pair keys from an earlier membership with this peer are
    // revoked so that an outdated one is not used.
    if (outcome->pair_key) {
        if (!save_pair_key(*ctx.broker, outcome->group_id, outcome->remote_device_id, *outcome->pair_key))
            report_device_sync_failure(op, "credential_save", "device_sync:vault");
    } else {
        (void)revoke_pair_keys(*ctx.broker, outcome->group_id, outcome->remote_device_id);
    }
    // The rows stay if the start fails. The computer is then a member, and a later status or sync
    // call tries again to bring the listener up.
    if (auto started = runtime.start_device_sync_runtime(); !started)
        return report(op, "runtime_start", started.error());
    clear_device_sync_health(ctx.database);
    return status_or_report(ctx.database, op);
}

}  // namespace

// Takes the first 24 of a UUID's 32 hex digits, in upper case, as six groups of four:
// 3f2a9c04-1b7e-4d5a-9c3e-0123456789ab gives 3F2A-9C04-1B7E-4D5A-9C3E-0123, 29 characters with the
// dashes.
std::string generate_pairing_code() {
    std::string hex = core::new_uuid_v4();
    std::erase(hex, '-');
    for (char& c : hex)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    std::string out;
    for (int i = 0; i < 6; ++i) {
        if (i) out += '-';
        out += hex.substr(static_cast<std::size_t>(i) * 4, 4);
    }
    return out;
}

// Can be repeated: if a group is already active, no key or row is made and the call only starts
// the runtime and returns the status. That also makes it a way to retry after a failed start.
DeviceSyncAnswer device_sync_create(DeviceSyncRuntime& runtime) {
    const DeviceSyncContext& ctx = runtime.context();
    auto guards = runtime.acquire_device_sync_runtime();
    if (!guards) return report("create", "operation", guards.error());
    auto group = load_active_device_group(ctx.database);
    if (!group) return report("create", "active_group", group.error());
    if (!*group) {
        const std::string group_id = core::new_uuid_v4();
        // Two 16-byte halves make the 32 bytes that join_exchange demands of a group key. The
        // plain copy is wiped straight after saving, before the result is looked at, so the error
        // path is covered too.
        std::string key = uuid_bytes() + uuid_bytes();
        auto saved = save_group_key(*ctx.broker, group_id, key);
        sodium_memzero(key.data(), key.size());
        if (!saved) return report("create", "credential_save", "device_sync:vault");
        // The only peer row at this point is this computer's own, and the key generation takes its
        // default of 1.
        auto persisted = insert_group_rows(ctx.database, group_id, kGroupName, ctx.installation_id, *saved,
                                           {{ctx.installation_id, local_device_name()}});
        if (!persisted) {
            revoke_quietly(*ctx.broker, saved->handle, saved->revision, "create");
            return report("create", "persist", "数据库写入失败：" + persisted.error());
        }
    }
    if (auto started = runtime.start_device_sync_runtime(); !started)
        return report("create", "runtime_start", started.error());
    clear_device_sync_health(ctx.database);
    return status_or_report(ctx.database, "create");
}

// Replaces any pending pairing code with a new one. The order is: save the new code, switch the
// session rows in one transaction, revoke the old codes, start the runtime, then commit the
// refresh and hand the code out.
DeviceSyncAnswer device_sync_open_pairing(DeviceSyncRuntime& runtime) {
    constexpr std::string_view op = "open_pairing";
    const DeviceSyncContext& ctx = runtime.context();
    // Read before waiting for the guards on purpose. If two requests start together and the first
    // one refreshes the code, the second sees a changed version once it gets in, and stops instead
    // of replacing a code already shown.
    const std::uint64_t version = runtime.pairing_refresh_version();
    auto guards = runtime.acquire_device_sync_runtime();
    if (!guards) return report(op, "operation", guards.error());
    if (runtime.pairing_refresh_version() != version)
        return report(op, "operation", "配对码已被另一次请求刷新，请重试");
    auto group = load_active_device_group(ctx.database);
    if (!group) return report(op, "active_group", group.error());
    if (!*group) return report(op, "active_group", "请先创建设备同步组");
    const ActiveDeviceGroup& g = **group;
    // Collected before the update, because that turns these sessions to revoked and this query
    // would no longer find them.
    std::vector<std::pair<std::string, std::int64_t>> earlier;
    {
        auto conn = ctx.database.acquire();
        if (!conn) return report(op, "active_group", "device_sync:data");
        auto st = (*conn)->query("SELECT credential_handle, credential_revision FROM premium_device_pairing_sessions "
                                 "WHERE group_id = ?1 AND session_state = 'pending'",
                                 g.group_id);
        if (!st) return report(op, "active_group", "device_sync:data");
        for (;;) {
            auto row = st->step();
            if (!row) return report(op, "active_group", "device_sync:data");
            if (!*row) break;
            earlier.emplace_back(st->column_text(0), st->column_int64(1));
        }
    }
    std::string code = generate_pairing_code();
    // One expiry, 600 seconds ahead, goes into the vault credential, the session row and the
    // answer, so all three agree on when the code lapses.
    const core::SystemTime expires = core::system_clock_instance().now() + std::chrono::seconds(600);
    const std::string expires_at = core::format_rfc3339(expires);
    cr::BrokerSaveRequest save;
    save.owner_scope = {cr::CredentialOwnerScope::Scope::DeviceGroup, g.group_id};
    save.provider_or_connector_id = std::string(kPairingCodeProvider);
    save.kind = cr::CredentialKind::pairing_code;
    save.origin = cr::CredentialOrigin::user_entered;
    save.expires_at = expires;
    save.secret = secret_bytes(code);
    auto saved = ctx.broker->save_broker_credential(std::move(save));
    if (!saved) return report(op, "credential_save", "device_sync:vault");
    // Revoking the old sessions and adding the new one share a transaction, so a failure on the
    // way leaves the earlier session pending and its code still in the vault.
    auto written = [&]() -> std::expected<void, std::string> {
        const std::string now = core::now_rfc3339();
        auto txn = db::begin_immediate_transaction(ctx.database);
        if (!txn) return std::unexpected(txn.error().text());
        auto revoked = txn->conn().execute("UPDATE premium_device_pairing_sessions SET session_state = 'revoked', "
                                           "updated_at = ?1 WHERE group_id = ?2 AND session_state = 'pending'",
                                           now, g.group_id);
        if (!revoked) return std::unexpected(revoked.error().text());
        // Selecting from the group table makes the insert depend on the group still being active.
        // If it is not, no row is inserted and the count check below turns that into an error
        // before the commit.
        auto inserted = txn->conn().execute(
            "INSERT INTO premium_device_pairing_sessions (session_id, group_id, credential_handle, "
            "credential_revision, session_state, expires_at, consumed_at, created_at, updated_at) "
            "SELECT ?1, g.group_id, ?2, ?3, 'pending', ?4, NULL, ?5, ?6 FROM premium_device_groups g "
            "WHERE g.group_id = ?7 AND g.lifecycle_state = 'active'",
            core::new_uuid_v4(), saved->handle.text(), saved->revision, expires_at, now, now, g.group_id);
        if (!inserted) return std::unexpected(inserted.error().text());
        if (*inserted != 1) return std::unexpected("设备同步组正在停止，请刷新后重试");
        if (auto c = txn->commit(); !c) return std::unexpected(c.error().text());
        return {};
    }();
    if (!written) {
        revoke_quietly(*ctx.broker, saved->handle, saved->revision, op);
        sodium_memzero(code.data(), code.size());
        return report(op, "persist", "数据库写入失败：" + written.error());
    }
    // Old codes are revoked only once the new session is committed. A failure here is reported and
    // skipped, since their sessions are already marked revoked in the database.
    for (const auto& [handle, revision] : earlier) {
        auto parsed = cr::CredentialHandle::parse(handle);
        if (!parsed || !ctx.broker->revoke_credential(*parsed, revision))
            report_device_sync_failure(op, "credential_cleanup", "device_sync:vault");
    }
    if (auto started = runtime.start_device_sync_runtime(); !started) {
        sodium_memzero(code.data(), code.size());
        return report(op, "runtime_start", started.error());
    }
    clear_device_sync_health(ctx.database);
    // Passes the version read at the start, so the runtime can refuse if it no longer fits. The
    // code is then wiped and not shown.
    if (auto committed = runtime.commit_pairing_refresh(version); !committed) {
        sodium_memzero(code.data(), code.size());
        return report(op, "pairing_complete", committed.error());
    }
    core::Json window = core::Json::object();
    window["oneTimeCode"] = code;
    window["expiresAt"] = expires_at;
    // The ticket is optional: with none to offer the field is null, and the code and expiry are
    // still returned.
    auto ticket = runtime.first_manual_join_ticket();
    window["manualJoinTicket"] = ticket ? core::Json(*ticket) : core::Json(nullptr);
    sodium_memzero(code.data(), code.size());
    return core::to_json_text(window);
}

// Reading the status also brings the listener up when a group is active, so this call can change
// the runtime's state.
DeviceSyncAnswer device_sync_status(DeviceSyncRuntime& runtime) {
    const DeviceSyncContext& ctx = runtime.context();
    auto guards = runtime.enter_device_sync_runtime();
    if (!guards) return report("status", "operation", guards.error());
    auto view = load_device_sync_status(ctx.database);
    if (!view) return report("status", "status", view.error());
    auto group = load_active_device_group(ctx.database);
    // A group that cannot be loaded is handled like no group: the view already read is returned
    // and the listener is left alone.
    if (!group || !*group) return std::move(*view);
    // A listener failure does not fail the call. It is recorded as health and the status is loaded
    // again, because the view read above predates that record.
    if (auto running = runtime.ensure_listener_running(); !running) {
        report_device_sync_failure("status", "runtime_start", running.error());
        record_device_sync_health(ctx.database, running.error());
        return status_or_report(ctx.database, "status");
    }
    return std::move(*view);
}

DeviceSyncAnswer device_sync_sync_now(DeviceSyncRuntime& runtime) {
    const DeviceSyncContext& ctx = runtime.context();
    auto guards = runtime.enter_device_sync_runtime();
    if (!guards) return report("sync", "operation", guards.error());
    if (auto running = runtime.ensure_listener_running(); !running) {
        record_device_sync_health(ctx.database, running.error());
        return report("sync", "runtime_start", running.error());
    }
    // The steps below must succeed in order: instance lock, work admission, round lock. Each
    // failure puts its own error in result, so all of them are recorded as health in one place.
    std::expected<std::uint64_t, std::string> result = std::unexpected(std::string());
    if (auto locked = runtime.acquire_instance_lock(); !locked) {
        result = std::unexpected(locked.error());
    } else if (auto guard = runtime.work()->try_admit_work(); !guard) {
        result = std::unexpected(std::string("设备同步运行时正在停止"));
    } else {
        // Rounds run one at a time, and device_sync_remove_peer takes the same lock while it
        // changes the key. The admission guard stays alive for the whole round because it is
        // declared in the enclosing if chain.
        std::lock_guard round(runtime.sync_round_lock());
        result = run_device_sync_round(runtime, &*guard);
    }
    if (!result) {
        record_device_sync_health(ctx.database, result.error());
        return report("sync", "remote_exchange", result.error());
    }
    clear_device_sync_health(ctx.database);
    core::Json out = core::Json::object();
    out["synced"] = *result;
    return core::to_json_text(out);
}

DeviceSyncAnswer device_sync_join(DeviceSyncRuntime& runtime, std::string_view device_id,
                                  std::string_view pairing_code) {
    const std::string wanted(device_id);
    // The search runs inside run_join, after the check for an active group and with the code
    // already leased, so no time is spent browsing when the join cannot go ahead.
    return run_join(runtime, "join", pairing_code, [&]() -> std::expected<JoinTarget, std::string> {
        auto found = runtime.browse_device_sync_peers(std::chrono::milliseconds(3000));
        if (!found) return std::unexpected(found.error());
        for (const DiscoveredDevicePeer& p : *found) {
            // A device that is nearby but not open for pairing is skipped and ends in the same
            // error as one that was not found.
            if (p.device_id != wanted || !p.pairing_open) continue;
            // Discovered ids come from the network and go on to the request header and the
            // database, so both must parse as UUIDs. A malformed id on the matching device ends
            // the search.
            if (!core::parse_uuid(p.group_id)) return std::unexpected("附近设备组身份无效");
            if (!core::parse_uuid(p.device_id)) return std::unexpected("附近设备身份无效");
            return JoinTarget{p.group_id, p.device_id, p.address, p.port};
        }
        return std::unexpected("没有找到开放配对的设备");
    });
}

DeviceSyncAnswer device_sync_join_manual(DeviceSyncRuntime& runtime, std::string_view ticket_text,
                                         std::string_view pairing_code) {
    // A malformed ticket or address is turned down before run_join, so the typed code never enters
    // the vault for it.
    auto ticket = parse_manual_join_ticket(ticket_text);
    if (!ticket) return report("join_manual", "local_validation", ticket.error());
    auto address = lan::parse_socket_address(ticket->endpoint);
    if (!address) return report("join_manual", "local_validation", "手动配对地址无效");
    // These checks run only when run_join asks for the target, so a refusal is reported under
    // remote_exchange rather than local_validation. IPv6 is refused outright, and IPv4 must be a
    // LAN address.
    return run_join(runtime, "join_manual", pairing_code, [&]() -> std::expected<JoinTarget, std::string> {
        if (address->ipv6 || !lan::is_lan_ipv4(address->ipv4))
            return std::unexpected("手动配对地址必须是局域网 IPv4 地址");
        if (!core::parse_uuid(ticket->group_id)) return std::unexpected("手动配对组身份无效");
        if (!core::parse_uuid(ticket->device_id)) return std::unexpected("手动配对设备身份无效");
        return JoinTarget{ticket->group_id, ticket->device_id, address->address, address->port};
    });
}

// Lists only the devices open for pairing, by id and name. It needs no active group, and its
// errors are turned into codes directly instead of going through report.
DeviceSyncAnswer device_sync_discover(DeviceSyncRuntime& runtime) {
    auto guards = runtime.begin_runtime_operation();
    if (!guards) return std::unexpected(device_sync_error_code(guards.error()));
    auto found = runtime.browse_device_sync_peers(std::chrono::milliseconds(2500));
    if (!found) return std::unexpected(device_sync_error_code(found.error()));
    std::vector<PairingCandidate> out;
    for (const DiscoveredDevicePeer& p : *found)
        if (p.pairing_open) out.push_back({p.device_id, p.device_name});
    return write_pairing_candidates(out);
}

// Removes a peer by changing the group key, then tries to pass the new key to the computers that
// remain. The removal stands even if no one can be reached, and the answer lists under keyChange
// who got the key, who is waiting and who must pair again.
DeviceSyncAnswer device_sync_remove_peer(DeviceSyncRuntime& runtime, std::string_view device_id) {
    constexpr std::string_view op = "remove";
    const DeviceSyncContext& ctx = runtime.context();
    auto guards = runtime.acquire_device_sync_runtime();
    if (!guards) return report(op, "operation", guards.error());
    // No round runs with the old key while it changes.
    std::lock_guard round(runtime.sync_round_lock());
    auto group = load_active_device_group(ctx.database);
    if (!group) return report(op, "active_group", group.error());
    if (!*group) return report(op, "active_group", "尚未配置个人设备同步组");
    const ActiveDeviceGroup g = **group;
    const std::string removed(device_id);
    std::vector<std::pair<std::string, std::string>> remaining;
    bool found = false;
    {
        auto conn = ctx.database.acquire();
        if (!conn) return report(op, "active_group", conn.error().text());
        // This computer's own row is left out, so asking to remove itself ends as not found. The
        // ordering carries over to the name lists in the answer.
        auto st = (*conn)->query("SELECT peer_id, display_name FROM premium_device_peers WHERE group_id = ?1 AND "
                                 "lifecycle_state = 'active' AND peer_id != ?2 ORDER BY display_name, peer_id",
                                 g.group_id, g.local_device_id);
        if (!st) return report(op, "active_group", st.error().text());
        for (;;) {
            auto row = st->step();
            if (!row) return report(op, "active_group", row.error().text());
            if (!*row) break;
            if (st->column_text(0) == removed)
                found = true;
            else
                remaining.emplace_back(st->column_text(0), st->column_text(1));
        }
    }
    // Checked before a new key is made, so an unknown id leaves the group key as it was.
    if (!found) return report(op, "local_validation", "该电脑不是本设备组中已配对的电脑");
    // The removed computer holds the old group key: a new one replaces it,
    // and the others receive it under the pair key each shares with this
    // computer, which the removed one never had.
    std::string key = new_group_key();
    struct Wipe {
        std::string& s;
        ~Wipe() { sodium_memzero(s.data(), s.size()); }
    } wipe{key};
    // The generation goes up by one with the new key, for example from 3 to 4. An error here ends
    // the call before any pair key is revoked or any peer contacted.
    if (auto installed = install_group_key(ctx.database, *ctx.broker, g, key, g.key_generation + 1, removed);
        !installed)
        return report(op, "persist", installed.error());
    // The new key is already installed, so a failure to revoke is reported and the removal carries
    // on.
    if (!revoke_pair_keys(*ctx.broker, g.group_id, removed))
        report_device_sync_failure(op, "credential_cleanup", "device_sync:vault");
    // Loaded again because g still describes the old key and generation, while the hand-over must
    // announce the new ones.
    auto changed = load_active_device_group(ctx.database);
    if (!changed || !*changed) return report(op, "active_group", changed ? "尚未配置个人设备同步组" : changed.error());
    core::Json handed = core::Json::array(), waiting = core::Json::array(), needs_pairing = core::Json::array();
    std::vector<DiscoveredDevicePeer> nearby;
    // If no work is admitted or browsing fails, nearby stays empty. Remaining peers that have a
    // pair key then count as waiting, not as errors.
    auto work = runtime.work()->try_admit_work();
    if (work && !remaining.empty()) {
        if (auto browsed = runtime.browse_device_sync_peers(std::chrono::milliseconds(1800))) nearby = std::move(*browsed);
    }
    for (const auto& [id, name] : remaining) {
        // Three cases: a successful lookup with no pair key means the peer must pair again, a key
        // means the hand-over can be tried, and a failed lookup also goes on to the search and
        // hand-over.
        auto pair = lease_pair_key(*ctx.broker, g.group_id, id);
        if (pair && !*pair) {
            needs_pairing.push_back(name);
            continue;
        }
        // Only the presence of the pair key matters here, so the leased copy is wiped at once.
        if (pair) (*pair)->wipe();
        // The group id must match too, because a computer may since have joined another group
        // under the same device id.
        auto peer = std::find_if(nearby.begin(), nearby.end(), [&](const DiscoveredDevicePeer& p) {
            return p.device_id == id && p.group_id == g.group_id;
        });
        if (peer == nearby.end()) {
            waiting.push_back(name);
            continue;
        }
        // One failed hand-over does not stop the loop. The peer is listed as waiting and the next
        // one is tried.
        if (auto given = hand_over_group_key(ctx, **changed, secret_of(key), *peer); given) {
            handed.push_back(name);
        } else {
            report_device_sync_failure(op, "remote_exchange", given.error().text);
            waiting.push_back(name);
        }
    }
    // The status is returned as JSON text, so it is parsed again to add keyChange to the same
    // object.
    auto view = load_device_sync_status(ctx.database);
    if (!view) return report(op, "status", view.error());
    auto out = core::parse_json(*view);
    if (!out) return report(op, "status", "读取设备同步状态失败");
    (*out)["keyChange"] = core::Json{{"handedTo", std::move(handed)},
                                    {"waiting", std::move(waiting)},
                                    {"needsPairing", std::move(needs_pairing)}};
    return core::to_json_text(*out);
}

// The runtime does the whole job and supplies the answer. This function takes no guards of its own
// and only turns an error into its code.
DeviceSyncAnswer device_sync_forget(DeviceSyncRuntime& runtime) {
    auto done = runtime.forget();
    if (!done) return std::unexpected(device_sync_error_code(done.error()));
    return std::move(*done);
}

// Needs only the database, not the runtime, so received documents can be listed while syncing is
// stopped.
DeviceSyncAnswer device_sync_received_list(const db::V5Database& database) {
    auto items = list_received_documents(database);
    if (!items) return report("status", "status", items.error());
    return received_documents_json(*items);
}

// Needs the paths as well as the database to read a single document. Its failures are reported
// under the status operation, as for the list.
DeviceSyncAnswer device_sync_read_received(const db::V5Database& database, const base::V5Paths& paths,
                                           std::string_view inbox_id) {
    auto doc = read_received_document(database, paths, inbox_id);
    if (!doc) return report("status", "status", doc.error());
    return received_document_json(*doc);
}

}  // namespace qm::collaboration
