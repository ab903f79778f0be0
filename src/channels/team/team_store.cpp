/*
 * Keeps a team's local state in two places: SQL tables hold handles, counters and states, and the
 * credential broker holds the secrets those handles point to. A new secret goes to the vault
 * first, and the handle and revision it returns are then written to a row. Functions that take a
 * V5Database get their own connection or transaction, while the Connection overloads work inside
 * whatever transaction the caller has open. Sequence numbers and join tickets are settled by
 * single conditional statements, so parallel callers cannot both win. Failures come back as text
 * or as a TeamRefusal.
 */
#include "channels/team/team_store.h"

#include <sodium.h>

#include <set>

#include "foundation/base/diagnostic_log.h"
#include "channels/team/team_node.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::collaboration::team {

namespace cr = qm::credentials;

namespace {

std::string with(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.text(); }

// Goes by length and not by a terminator, so key material with zero bytes in it is passed on
// whole.
cr::SecretBytes bytes_of(std::string_view s) {
    return cr::SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Runs fn on a connection that stays acquired until fn returns. The prefix is added here only when
// acquiring fails; fn has to prefix its own SQL errors. The result type is that of fn, so fn must
// return a std::expected with a string error, and a lambda with several kinds of return has to
// spell that type out.
template <class Fn>
auto with_connection(const db::V5Database& database, std::string_view prefix, Fn&& fn)
    -> decltype(fn(std::declval<db::Connection&>())) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(with(prefix, conn.error()));
    return fn(**conn);
}

// The tables a team leaves behind, in the order they are cleared; the
// membership row goes last so that an interrupted purge still reads as a
// membership to finish leaving.
constexpr std::string_view kPurgeTables[] = {
    "premium_team_join_tickets",          "premium_team_pairwise",
    "premium_team_seen_seq",              "premium_team_outbound_seq",
    "premium_team_pending_rotation",      "premium_team_presence",
    "premium_team_peer_endpoints",        "premium_team_runtime_state",
    "premium_team_ed25519_roster_versions", "premium_team_events",
    "premium_team_device_seq",            "premium_team_artifact_adoptions",
    "premium_team_artifact_versions",     "premium_team_artifact_seq",
    "premium_team_artifact_links",        "premium_team_artifact_reviews",
    "premium_team_project_review_modes",  "premium_team_review_mode_versions",
    "premium_team_tasks",
    "premium_team_project_owner_versions", "premium_team_project_members",
    "premium_team_project_links",         "premium_team_rejected_counts",
    "premium_team_membership",
};

}  // namespace

// --- credential vault ---

std::expected<TeamSecretRef, std::string> store_team_secret(const cr::CredentialBroker& broker,
                                                            std::string_view team_id, std::string_view handle_kind,
                                                            std::string_view secret, cr::CredentialKind kind,
                                                            std::optional<core::SystemTime> expires_at) {
    // An empty secret is refused before the broker is called, so no handle is ever issued for one
    // here.
    if (secret.empty()) return std::unexpected(log_team_error(cr::CredentialError::invalid_input("secret must not be empty").text()));
    cr::BrokerSaveRequest save;
    save.owner_scope = {cr::CredentialOwnerScope::Scope::Team, std::string(team_id)};
    // The kind of key travels in the provider field. load_team_secret must be given the same text
    // for its lease, and revoke_unreferenced_team_keys picks its candidates by this field, so a
    // key saved under another kind is outside the sweep.
    save.provider_or_connector_id = std::string(handle_kind);
    save.kind = kind;
    save.origin = cr::CredentialOrigin::user_entered;
    save.expires_at = expires_at;
    save.secret = bytes_of(secret);
    auto saved = broker.save_broker_credential(std::move(save));
    if (!saved) return std::unexpected(log_team_error(saved.error().text()));
    // The caller has to keep both parts, since loading and deleting ask for the handle and the
    // revision together. A group or pairwise key whose handle reaches no row counts as
    // unreferenced in the next sweep.
    return TeamSecretRef{saved->handle.text(), saved->revision};
}

// Reads a secret by taking out a short lease and consuming it at once. The handle, revision and
// kind must be those of the stored credential; a failure at parsing, issuing or consuming is
// logged and returned as an error, never as an empty string.
std::expected<std::string, std::string> load_team_secret(const cr::CredentialBroker& broker, std::string_view handle,
                                                         std::int64_t revision, std::string_view handle_kind) {
    auto parsed = cr::CredentialHandle::parse(handle);
    if (!parsed) return std::unexpected(log_team_error("团队凭据定位器无效"));
    cr::SecretLeaseBinding binding;
    binding.provider_or_connector_id = std::string(handle_kind);
    // The deadline is counted on the steady clock, so a change of the wall clock neither stretches
    // nor cuts the lease.
    binding.deadline = core::system_clock_instance().steady_now() + cr::kDefaultLeaseLifetime;
    binding.handle = parsed->text();
    binding.revision = revision;
    // A fresh id for each call ties the lease to this one read. The same binding object is used to
    // issue and to consume, so the two cannot disagree.
    binding.invocation_id = core::new_uuid_v4();
    binding.consumer = cr::LeaseConsumer::team_channel;
    auto lease = broker.issue_secret_lease(binding);
    if (!lease) return std::unexpected(log_team_error(lease.error().text()));
    // The callback gets just a view of the bytes, so they are copied into a string that can
    // outlive the lease.
    auto secret = cr::consume_secret_lease(*lease, binding, [](std::span<const std::uint8_t> bytes) {
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
    if (!secret) return std::unexpected(log_team_error(secret.error().text()));
    return std::move(*secret);
}

// Best effort: a handle that does not parse is ignored and the broker's answer is dropped, so
// callers cannot learn whether the secret is gone. It suits clean-up after the database already
// points elsewhere, where a failure should not undo the finished write.
void delete_team_secret(const cr::CredentialBroker& broker, std::string_view handle, std::int64_t revision) {
    auto parsed = cr::CredentialHandle::parse(handle);
    if (!parsed) return;
    (void)broker.delete_broker_credential(*parsed, revision);
}

// Tells three cases apart: an error when the database fails, an empty optional when no key is
// recorded for this peer, and otherwise the handle with its revision. The key itself stays in the
// vault and has to be fetched with load_team_secret.
std::expected<std::optional<TeamSecretRef>, std::string> load_team_pairwise_key_ref(const db::V5Database& database,
                                                                                    std::string_view team_id,
                                                                                    std::string_view peer_device_id) {
    constexpr std::string_view prefix = "读取成对密钥引用失败: ";
    return with_connection(database, prefix,
                           [&](db::Connection& c) -> std::expected<std::optional<TeamSecretRef>, std::string> {
                               auto st = c.query(
                                   "SELECT pairwise_handle, pairwise_revision FROM premium_team_pairwise "
                                   "WHERE team_id = ?1 AND peer_device_id = ?2",
                                   team_id, peer_device_id);
                               if (!st) return std::unexpected(with(prefix, st.error()));
                               auto row = st->step();
                               if (!row) return std::unexpected(with(prefix, row.error()));
                               if (!*row) return std::optional<TeamSecretRef>();
                               return std::optional<TeamSecretRef>(
                                   TeamSecretRef{st->column_text(0), st->column_int64(1)});
                           });
}

std::expected<std::vector<PairwiseKeyRef>, std::string> list_team_pairwise_key_refs(const db::V5Database& database,
                                                                                   std::string_view team_id) {
    constexpr std::string_view prefix = "读取成对密钥列表失败: ";
    return with_connection(database, prefix, [&](db::Connection& c) -> std::expected<std::vector<PairwiseKeyRef>, std::string> {
        auto st = c.query(
            "SELECT peer_device_id, pairwise_handle, pairwise_revision FROM premium_team_pairwise WHERE team_id = ?1",
            team_id);
        if (!st) return std::unexpected(with(prefix, st.error()));
        std::vector<PairwiseKeyRef> out;
        for (;;) {
            auto row = st->step();
            // A failing step drops the rows gathered so far. A partial list would be harmful,
            // because revoke_unreferenced_team_keys would take the keys missing from it for unused
            // ones.
            if (!row) return std::unexpected(with(prefix, row.error()));
            if (!*row) break;
            out.push_back({st->column_text(0), st->column_text(1), st->column_int64(2)});
        }
        return out;
    });
}

// One lock for the whole process, created at first use. The sweep takes it exclusively, so code
// that holds the shared side from storing a key until its row is written cannot have that key
// revoked in between. std::shared_mutex is not recursive: a thread that already holds it must not
// start the sweep.
std::shared_mutex& team_key_refs_lock() {
    static std::shared_mutex lock;
    return lock;
}

// Revokes the group and pairwise keys in the vault that no row points to. It collects the handles
// in use, lists the team's credentials and revokes the difference: with h1 as group key, h2 as a
// pairwise key and h1, h2, h3 in the vault, h3 is revoked and the result is 1. An error while
// reading either side ends the sweep before anything is revoked.
std::expected<std::uint32_t, std::string> revoke_unreferenced_team_keys(const db::V5Database& database,
                                                                        const cr::CredentialBroker& broker,
                                                                        std::string_view team_id) {
    // Must be held before the references are read and until the last revocation. Otherwise a key
    // stored and referenced after the reads would be listed by the broker but absent from the set.
    std::unique_lock sweep(team_key_refs_lock());
    auto membership = load_team_membership(database);
    if (!membership) return std::unexpected(membership.error());
    // Without this team's membership nothing says which keys are in use.
    if (!*membership || (*membership)->team_id != team_id) return 0u;
    auto pairwise = list_team_pairwise_key_refs(database, team_id);
    if (!pairwise) return std::unexpected(pairwise.error());
    std::set<std::string> referenced{(*membership)->group_key_handle, (*membership)->identity_handle};
    for (const auto& ref : *pairwise) referenced.insert(ref.handle);
    auto listed = broker.list_credential_metadata({cr::CredentialOwnerScope::Scope::Team, std::string(team_id)});
    if (!listed) return std::unexpected(log_team_error("读取团队密钥列表失败: " + listed.error().text()));
    std::uint32_t revoked = 0;
    for (const auto& entry : *listed) {
        // Other kinds under the team's scope are left alone, because the set of references says
        // nothing about them.
        if (entry.provider_or_connector_id != kGroupKeyKind && entry.provider_or_connector_id != kPairwiseKeyKind)
            continue;
        // Handles are compared without their revision, so a handle in use protects its entry
        // whatever revision the broker lists. Entries already revoked are skipped, which keeps the
        // count to keys revoked by this run.
        if (entry.state == cr::CredentialState::revoked || referenced.contains(entry.handle.text())) continue;
        // A failed revocation is not counted and does not stop the loop; the entry is still
        // unreferenced and comes up again in the next sweep.
        if (broker.revoke_credential(entry.handle, entry.revision)) ++revoked;
    }
    if (revoked != 0)
        base::append_diagnostic_log_line("[team] revoked " + std::to_string(revoked) + " unreferenced team keys");
    return revoked;
}

// Replaces the key recorded for a peer. The old reference is read first because the upsert
// overwrites it, and the old secret is deleted last, so a failed write leaves the old row pointing
// to a secret that still exists. On a conflict created_at is not updated and keeps the time of the
// first key for this peer.
std::expected<void, std::string> save_team_pairwise_key_ref(const db::V5Database& database,
                                                            const cr::CredentialBroker& broker,
                                                            std::string_view team_id, std::string_view peer_device_id,
                                                            const TeamSecretRef& ref) {
    auto old = load_team_pairwise_key_ref(database, team_id, peer_device_id);
    if (!old) return std::unexpected(old.error());
    constexpr std::string_view prefix = "写入成对密钥引用失败: ";
    auto written = with_connection(database, prefix, [&](db::Connection& c) -> std::expected<void, std::string> {
        auto done = c.execute(
            "INSERT INTO premium_team_pairwise(team_id, peer_device_id, pairwise_handle, pairwise_revision, "
            "created_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (team_id, peer_device_id) DO UPDATE SET "
            "pairwise_handle = excluded.pairwise_handle, pairwise_revision = excluded.pairwise_revision",
            team_id, peer_device_id, ref.handle, ref.revision, core::now_rfc3339());
        if (!done) return std::unexpected(with(prefix, done.error()));
        return {};
    });
    if (!written) return written;
    // The same handle may be saved again, for instance with a new revision. Deleting it then would
    // hit the credential the row has just been pointed to.
    if (*old && (*old)->handle != ref.handle) delete_team_secret(broker, (*old)->handle, (*old)->revision);
    return {};
}

// --- sequence numbers ---

std::string pairwise_key_domain(std::string_view peer_device_id) { return "p:" + std::string(peer_device_id); }
// The letter in front keeps the two kinds of domain apart in the shared sequence tables: a device
// named 7 gives "p:7" and epoch 7 gives "g:7". Each group epoch is a domain of its own, so its
// numbering starts afresh without clearing the older one.
std::string group_key_domain(std::int64_t group_epoch) { return "g:" + std::to_string(group_epoch); }

// Accepts a message number once for each team, sender and key domain by moving a high-water mark.
// With 5 as the last number, 5 is refused as a replay and 8 is accepted, after which 6 and 7 are
// refused too, so late messages are lost. Acceptance is written at once: a message whose handling
// fails later cannot come again under the same number.
std::expected<void, TeamRefusal> accept_team_inbound_seq(const db::V5Database& database, std::string_view team_id,
                                                         std::string_view sender_device_id,
                                                         std::string_view key_domain, std::int64_t seq) {
    // Database errors take this path as well, so a message is refused when its number cannot be
    // checked.
    auto refuse = [](std::string text) { return std::unexpected(TeamRefusal{403, std::move(text)}); };
    if (seq < 1) return refuse("团队通道序号无效");
    auto conn = database.acquire();
    if (!conn) return refuse(with("读取已见序号失败: ", conn.error()));
    // Zero stands for a sender not seen yet. Numbers start at 1, so the first message passes the
    // replay check, and the window still limits how high a first number may be.
    std::int64_t last = 0;
    {
        auto st = (*conn)->query(
            "SELECT last_seq FROM premium_team_seen_seq WHERE team_id = ?1 AND sender_device_id = ?2 "
            "AND key_domain = ?3",
            team_id, sender_device_id, key_domain);
        if (!st) return refuse(with("读取已见序号失败: ", st.error()));
        auto row = st->step();
        if (!row) return refuse(with("读取已见序号失败: ", row.error()));
        // The statement ends with this block, so its read is no longer open on the connection when
        // the upsert runs.
        if (*row) last = st->column_int64(0);
    }
    if (seq <= last) return refuse(std::string(kReplayRefused));
    // At this point seq is greater than last and neither is negative, so the subtraction cannot
    // overflow. This check also covers the very first message: the conditions in the upsert apply
    // to an existing row and not to a plain insert.
    if (seq - last > kTeamSeqWindow) return refuse("团队通道序号跳跃过大");
    // The decision itself: of two concurrent acceptances of one number only
    // one changes the row, and a lower number never overwrites a higher one.
    auto changed = (*conn)->execute(
        "INSERT INTO premium_team_seen_seq(team_id, sender_device_id, key_domain, last_seq) "
        "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (team_id, sender_device_id, key_domain) DO UPDATE SET "
        "last_seq = excluded.last_seq WHERE excluded.last_seq > premium_team_seen_seq.last_seq "
        "AND excluded.last_seq <= premium_team_seen_seq.last_seq + ?5",
        team_id, sender_device_id, key_domain, seq, kTeamSeqWindow);
    if (!changed) return refuse(with("写入已见序号失败: ", changed.error()));
    // No row changed means that another acceptance moved the mark after it was read above. If two
    // callers bring number 6 while the mark is 5, both pass the checks, but the second finds 6
    // stored and 6 > 6 fails.
    if (*changed != 1) return refuse(std::string(kReplayRefused));
    return {};
}

// Reserves the next number to send in a key domain. The table holds the number after the one
// handed out: the first call inserts 2 and returns 1, the second stores 3 and returns 2. Adding
// and reading in one statement gives parallel callers different numbers. A number is spent even if
// the sending fails, which the receiver tolerates as long as the gap stays within kTeamSeqWindow.
std::expected<std::uint64_t, std::string> next_team_outbound_seq(const db::V5Database& database,
                                                                 std::string_view team_id,
                                                                 std::string_view key_domain) {
    constexpr std::string_view prefix = "写入发送序号失败: ";
    return with_connection(database, prefix, [&](db::Connection& c) -> std::expected<std::uint64_t, std::string> {
        auto st = c.query(
            "INSERT INTO premium_team_outbound_seq(team_id, key_domain, next_seq) VALUES (?1, ?2, 2) "
            "ON CONFLICT (team_id, key_domain) DO UPDATE SET next_seq = premium_team_outbound_seq.next_seq + 1 "
            "RETURNING next_seq - 1",
            team_id, key_domain);
        if (!st) return std::unexpected(with(prefix, st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(with(prefix, row.error()));
        if (!*row) return std::unexpected("团队通道发送序号无效");
        const std::int64_t seq = st->column_int64(0);
        // Checked before the cast, because a negative value would turn into a huge unsigned
        // number.
        if (seq < 1) return std::unexpected("团队通道发送序号无效");
        return static_cast<std::uint64_t>(seq);
    });
}

// Forgets both directions of a domain, for all its senders. Afterwards number 1 is accepted and
// sent again, so this belongs with the retirement of the domain's key; under a key still in use,
// old messages would pass the replay check once more. It starts no transaction, so a caller that
// needs both deletes to stand or fall together must have one open.
std::expected<void, std::string> clear_team_key_domain_seqs(db::Connection& c, std::string_view team_id,
                                                            std::string_view key_domain) {
    if (auto done = c.execute("DELETE FROM premium_team_seen_seq WHERE team_id = ?1 AND key_domain = ?2", team_id,
                              key_domain);
        !done)
        return std::unexpected(with("清理已见序号失败: ", done.error()));
    if (auto done = c.execute("DELETE FROM premium_team_outbound_seq WHERE team_id = ?1 AND key_domain = ?2", team_id,
                              key_domain);
        !done)
        return std::unexpected(with("清理发送序号失败: ", done.error()));
    return {};
}

std::expected<void, std::string> clear_team_key_domain_seqs(const db::V5Database& database, std::string_view team_id,
                                                            std::string_view key_domain) {
    return with_connection(database, "清理已见序号失败: ",
                           [&](db::Connection& c) { return clear_team_key_domain_seqs(c, team_id, key_domain); });
}

// Drops the pairwise key rows of a team and the counters that belong to them. The vault is not
// touched here; without their rows the keys are unreferenced, and revoke_unreferenced_team_keys
// can revoke them while the membership exists.
std::expected<void, std::string> invalidate_team_pairwise_keys(const db::V5Database& database,
                                                               std::string_view team_id) {
    // The list has to be read before the delete, since the peer ids in it are needed to name the
    // domains to clear.
    auto refs = list_team_pairwise_key_refs(database, team_id);
    if (!refs) return std::unexpected(refs.error());
    return with_connection(database, "作废成对密钥失败: ", [&](db::Connection& c) -> std::expected<void, std::string> {
        if (auto done = c.execute("DELETE FROM premium_team_pairwise WHERE team_id = ?1", team_id); !done)
            return std::unexpected(with("作废成对密钥失败: ", done.error()));
        for (const auto& ref : *refs)
            if (auto r = clear_team_key_domain_seqs(c, team_id, pairwise_key_domain(ref.peer_device_id)); !r) return r;
        return {};
    });
}

// --- membership ---

std::expected<TeamRole, std::string> parse_team_role(std::string_view text) {
    if (text == "leader") return TeamRole::leader;
    if (text == "member") return TeamRole::member;
    return std::unexpected("团队角色无效");
}

// Must stay the inverse of parse_team_role: this text is stored in the membership row, and a word
// the parser does not know makes loading the membership fail.
std::string_view team_role_name(TeamRole role) { return role == TeamRole::leader ? "leader" : "member"; }

// Finds the membership without being told a team: of the rows in state active or leave_pending,
// the one updated last wins. A pending leave still counts, so that it can be found and completed
// later; a row in another state reads as no membership. An empty optional means there is none,
// which callers must keep apart from an error.
std::expected<std::optional<TeamMembership>, std::string> load_team_membership(db::Connection& c) {
    constexpr std::string_view prefix = "读取团队成员身份失败: ";
    auto st = c.query(
        "SELECT team_id, team_name, local_member_id, local_device_id, role, display_name, color, "
        "leader_pubkey_hex, identity_handle, identity_revision, identity_pubkey_hex, group_key_handle, "
        "group_key_revision, group_epoch, lifecycle_state FROM premium_team_membership "
        "WHERE lifecycle_state IN ('active', 'leave_pending') ORDER BY updated_at DESC LIMIT 1");
    if (!st) return std::unexpected(with(prefix, st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(with(prefix, row.error()));
    if (!*row) return std::optional<TeamMembership>();
    auto role = parse_team_role(st->column_text(4));
    // An unknown role is an error and not an absent membership, so a damaged row is not mistaken
    // for an installation without a team.
    if (!role) return std::unexpected(role.error());
    TeamMembership m;
    // The numbers here and below are positions in the SELECT list above, from 0 to 14. Adding a
    // column anywhere but at its end shifts the later ones.
    m.team_id = st->column_text(0);
    m.team_name = st->column_text(1);
    m.local_member_id = st->column_text(2);
    m.local_device_id = st->column_text(3);
    m.role = *role;
    m.display_name = st->column_text(5);
    m.color = st->column_text(6);
    m.leader_pubkey_hex = st->column_text(7);
    m.identity_handle = st->column_text(8);
    m.identity_revision = st->column_int64(9);
    m.identity_pubkey_hex = st->column_text(10);
    m.group_key_handle = st->column_text(11);
    m.group_key_revision = st->column_int64(12);
    m.group_epoch = st->column_int64(13);
    m.lifecycle_state = st->column_text(14);
    return std::optional<TeamMembership>(std::move(m));
}

std::expected<std::optional<TeamMembership>, std::string> load_team_membership(const db::V5Database& database) {
    return with_connection(database, "读取团队成员身份失败: ",
                           [&](db::Connection& c) { return load_team_membership(c); });
}

// Writes the whole membership, keyed by team_id, so the caller has to pass a complete record: a
// field left empty overwrites the stored one. The one timestamp fills created_at and updated_at on
// insert; on a conflict just updated_at moves, and that also makes this row the one
// load_team_membership prefers.
std::expected<void, std::string> save_team_membership(db::Connection& c, const TeamMembership& m) {
    const std::string now = core::now_rfc3339();
    auto done = c.execute(
        "INSERT INTO premium_team_membership(team_id, team_name, local_member_id, local_device_id, role, "
        "display_name, color, leader_pubkey_hex, identity_handle, identity_revision, identity_pubkey_hex, "
        "group_key_handle, group_key_revision, group_epoch, lifecycle_state, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?16) "
        "ON CONFLICT (team_id) DO UPDATE SET team_name = excluded.team_name, "
        "local_member_id = excluded.local_member_id, local_device_id = excluded.local_device_id, "
        "role = excluded.role, display_name = excluded.display_name, color = excluded.color, "
        "leader_pubkey_hex = excluded.leader_pubkey_hex, identity_handle = excluded.identity_handle, "
        "identity_revision = excluded.identity_revision, identity_pubkey_hex = excluded.identity_pubkey_hex, "
        "group_key_handle = excluded.group_key_handle, group_key_revision = excluded.group_key_revision, "
        "group_epoch = excluded.group_epoch, lifecycle_state = excluded.lifecycle_state, "
        "updated_at = excluded.updated_at",
        m.team_id, m.team_name, m.local_member_id, m.local_device_id, team_role_name(m.role), m.display_name,
        m.color, m.leader_pubkey_hex, m.identity_handle, m.identity_revision, m.identity_pubkey_hex,
        m.group_key_handle, m.group_key_revision, m.group_epoch, m.lifecycle_state, now);
    if (!done) return std::unexpected(with("写入团队成员身份失败: ", done.error()));
    return {};
}

std::expected<void, std::string> save_team_membership(const db::V5Database& database, const TeamMembership& m) {
    return with_connection(database, "写入团队成员身份失败: ",
                           [&](db::Connection& c) { return save_team_membership(c, m); });
}

// Records the identity key of a device, one row for each device_id and without a team. The table
// is not among those in kPurgeTables, so the row outlives purge_team_local_state. Overwriting a
// row leaves the secret behind the former handle in the vault.
std::expected<void, std::string> save_team_device_identity(const db::V5Database& database,
                                                           std::string_view device_id,
                                                           std::string_view identity_pubkey_hex,
                                                           const TeamSecretRef& identity) {
    constexpr std::string_view prefix = "写入本机团队身份失败: ";
    return with_connection(database, prefix, [&](db::Connection& c) -> std::expected<void, std::string> {
        auto done = c.execute(
            "INSERT INTO premium_team_device_identity(device_id, identity_pubkey_hex, identity_handle, "
            "identity_revision, created_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (device_id) DO UPDATE SET "
            "identity_pubkey_hex = excluded.identity_pubkey_hex, identity_handle = excluded.identity_handle, "
            "identity_revision = excluded.identity_revision",
            device_id, identity_pubkey_hex, identity.handle, identity.revision, core::now_rfc3339());
        if (!done) return std::unexpected(with(prefix, done.error()));
        return {};
    });
}

// --- join tickets ---

std::expected<void, std::string> insert_join_ticket(const db::V5Database& database, const JoinTicketRow& row) {
    constexpr std::string_view prefix = "写入入队票失败: ";
    // Each ticket starts as pending with no failed attempts. There is no conflict clause, so a row
    // that breaks a constraint of the table comes back as an error instead of resetting a ticket
    // already used. The row carries the vault handle and a fingerprint, by which find_join_ticket
    // looks it up.
    return with_connection(database, prefix, [&](db::Connection& c) -> std::expected<void, std::string> {
        const std::string now = core::now_rfc3339();
        auto done = c.execute(
            "INSERT INTO premium_team_join_tickets(ticket_id, team_id, secret_handle, secret_revision, "
            "secret_fingerprint, expires_at, consumed_at, failed_attempts, ticket_state, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, 0, 'pending', ?7, ?7)",
            row.ticket_id, row.team_id, row.secret.handle, row.secret.revision, row.secret_fingerprint,
            row.expires_at, now);
        if (!done) return std::unexpected(with(prefix, done.error()));
        return {};
    });
}

// Counts a failed attempt and revokes the ticket when the limit is reached, in one statement, so
// parallel failures are each counted. With a limit of 3 the third failure returns 3 and revoked; a
// fourth finds no pending row and gets the error below. An unknown ticket id ends in that same
// error.
std::expected<TicketFailureCount, std::string> record_join_ticket_failure(const db::V5Database& database,
                                                                          std::string_view ticket_id,
                                                                          std::int64_t limit) {
    constexpr std::string_view prefix = "更新入队票失败次数失败: ";
    return with_connection(database, prefix, [&](db::Connection& c) -> std::expected<TicketFailureCount, std::string> {
        // The expressions in SET see the values from before the update, so the CASE has to add 1
        // itself to judge the new count. RETURNING gives the values after it.
        auto st = c.query(
            "UPDATE premium_team_join_tickets SET failed_attempts = failed_attempts + 1, "
            "ticket_state = CASE WHEN failed_attempts + 1 >= ?2 THEN 'revoked' ELSE ticket_state END, "
            "updated_at = ?3 WHERE ticket_id = ?1 AND ticket_state = 'pending' "
            "RETURNING failed_attempts, ticket_state",
            ticket_id, limit, core::now_rfc3339());
        if (!st) return std::unexpected(with(prefix, st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(with(prefix, row.error()));
        if (!*row) return std::unexpected("入队票已使用或已作废");
        TicketFailureCount out{st->column_int64(0), st->column_text(1)};
        return out;
    });
}

// Uses up a ticket, at most once. It takes a connection so that the caller can put it in the same
// transaction as the writes the ticket permits, and a rollback then makes the ticket usable again.
// The expiry time is not looked at here; the caller has to have checked it.
std::expected<void, std::string> consume_join_ticket(db::Connection& c, std::string_view ticket_id) {
    const std::string now = core::now_rfc3339();
    auto done = c.execute(
        "UPDATE premium_team_join_tickets SET ticket_state = 'consumed', consumed_at = ?2, updated_at = ?2 "
        "WHERE ticket_id = ?1 AND ticket_state = 'pending'",
        ticket_id, now);
    if (!done) return std::unexpected(with("消费入队票失败: ", done.error()));
    // Of two callers with the same ticket, the second finds it no longer pending and changes no
    // row. Without this check it would be reported as a success.
    if (*done != 1) return std::unexpected("入队票已使用或已作废");
    return {};
}

// Looks a ticket up by the fingerprint of its secret and returns it in whatever state it is,
// consumed and revoked included. The caller must judge ticket_state and expires_at itself. If a
// fingerprint occurs more than once the newest row is taken, with rowid deciding between equal
// creation times.
std::expected<std::optional<StoredJoinTicket>, std::string> find_join_ticket(const db::V5Database& database,
                                                                            std::string_view team_id,
                                                                            std::string_view secret_fingerprint) {
    return with_connection(database, "", [&](db::Connection& c)
                                             -> std::expected<std::optional<StoredJoinTicket>, std::string> {
        auto st = c.query(
            "SELECT ticket_id, secret_handle, secret_revision, expires_at, failed_attempts, ticket_state "
            "FROM premium_team_join_tickets WHERE team_id = ?1 AND secret_fingerprint = ?2 "
            "ORDER BY created_at DESC, rowid DESC LIMIT 1",
            team_id, secret_fingerprint);
        if (!st) return std::unexpected(with("", st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(with("", row.error()));
        if (!*row) return std::optional<StoredJoinTicket>{};
        StoredJoinTicket t;
        t.ticket_id = st->column_text(0);
        t.secret = {st->column_text(1), st->column_int64(2)};
        t.expires_at = st->column_text(3);
        t.failed_attempts = st->column_int64(4);
        t.ticket_state = st->column_text(5);
        return std::optional<StoredJoinTicket>{std::move(t)};
    });
}

// --- presence, addresses, runtime state ---

std::expected<void, std::string> touch_team_presence(const db::V5Database& database, std::string_view team_id,
                                                     std::string_view member_id, std::string_view device_id,
                                                     std::string_view last_seen_at) {
    constexpr std::string_view prefix = "写入在线时间失败: ";
    // Keeps one row for each device, not for each member, so a member with two devices has two
    // times. The given time replaces the stored one without a comparison; the last write wins,
    // even with an earlier time.
    return with_connection(database, prefix, [&](db::Connection& c) -> std::expected<void, std::string> {
        auto done = c.execute(
            "INSERT INTO premium_team_presence(team_id, member_id, device_id, last_seen_at) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT (team_id, device_id) DO UPDATE SET member_id = excluded.member_id, "
            "last_seen_at = excluded.last_seen_at",
            team_id, member_id, device_id, last_seen_at);
        if (!done) return std::unexpected(with(prefix, done.error()));
        return {};
    });
}

std::expected<std::vector<TeamPeerEndpoint>, std::string> list_team_peer_endpoints(const db::V5Database& database,
                                                                                  std::string_view team_id) {
    constexpr std::string_view prefix = "读取队友地址失败: ";
    return with_connection(database, prefix, [&](db::Connection& c) -> std::expected<std::vector<TeamPeerEndpoint>, std::string> {
        auto st = c.query("SELECT device_id, ip, port FROM premium_team_peer_endpoints WHERE team_id = ?1", team_id);
        if (!st) return std::unexpected(with(prefix, st.error()));
        std::vector<TeamPeerEndpoint> out;
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(with(prefix, row.error()));
            if (!*row) break;
            // The column is written from a 16-bit port in save_team_peer_endpoint, so narrowing it
            // back loses nothing.
            out.push_back({st->column_text(0), st->column_text(1), static_cast<std::uint16_t>(st->column_int64(2))});
        }
        return out;
    });
}

// Remembers one address for each device; a new one replaces the old one, and no history is kept.
std::expected<void, std::string> save_team_peer_endpoint(const db::V5Database& database, std::string_view team_id,
                                                         std::string_view device_id, std::string_view ip,
                                                         std::uint16_t port) {
    constexpr std::string_view prefix = "写入队友地址失败: ";
    return with_connection(database, prefix, [&](db::Connection& c) -> std::expected<void, std::string> {
        auto done = c.execute(
            "INSERT INTO premium_team_peer_endpoints(team_id, device_id, ip, port, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (team_id, device_id) DO UPDATE SET ip = excluded.ip, "
            "port = excluded.port, updated_at = excluded.updated_at",
            team_id, device_id, ip, static_cast<std::int64_t>(port), core::now_rfc3339());
        if (!done) return std::unexpected(with(prefix, done.error()));
        return {};
    });
}

// Stores the latest runtime error of a team. The row is shared with record_team_listen_port, so
// the update leaves listen_port out and a port recorded earlier survives. Without a message the
// stored one is set to NULL, so the text of an earlier error does not stay beside a new kind.
std::expected<void, std::string> record_team_runtime_error(const db::V5Database& database, std::string_view team_id,
                                                           std::string_view kind,
                                                           const std::optional<std::string>& message) {
    constexpr std::string_view prefix = "写入团队运行状态失败: ";
    std::optional<std::string> cut;
    // Bounds what a long error text can take up in the row; the kind is stored uncut.
    if (message) cut = std::string(core::prefix_scalars(*message, 4096));
    return with_connection(database, prefix, [&](db::Connection& c) -> std::expected<void, std::string> {
        auto done = c.execute(
            "INSERT INTO premium_team_runtime_state(team_id, listen_port, last_error_kind, last_error_message, "
            "updated_at) VALUES (?1, NULL, ?2, ?3, ?4) ON CONFLICT (team_id) DO UPDATE SET "
            "last_error_kind = excluded.last_error_kind, last_error_message = excluded.last_error_message, "
            "updated_at = excluded.updated_at",
            team_id, kind, cut, core::now_rfc3339());
        if (!done) return std::unexpected(with(prefix, done.error()));
        return {};
    });
}

// The counterpart of record_team_runtime_error on the same row: on a conflict it changes the port
// and leaves the error columns as they are. A successful listen therefore does not clear an old
// error; that takes clear_team_runtime_error.
std::expected<void, std::string> record_team_listen_port(const db::V5Database& database, std::string_view team_id,
                                                         std::uint16_t port) {
    constexpr std::string_view prefix = "写入团队运行状态失败: ";
    return with_connection(database, prefix, [&](db::Connection& c) -> std::expected<void, std::string> {
        auto done = c.execute(
            "INSERT INTO premium_team_runtime_state(team_id, listen_port, last_error_kind, last_error_message, "
            "updated_at) VALUES (?1, ?2, NULL, NULL, ?3) ON CONFLICT (team_id) DO UPDATE SET "
            "listen_port = excluded.listen_port, updated_at = excluded.updated_at",
            team_id, static_cast<std::int64_t>(port), core::now_rfc3339());
        if (!done) return std::unexpected(with(prefix, done.error()));
        return {};
    });
}

std::expected<void, std::string> clear_team_runtime_error(const db::V5Database& database, std::string_view team_id) {
    constexpr std::string_view prefix = "写入团队运行状态失败: ";
    return with_connection(database, prefix, [&](db::Connection& c) -> std::expected<void, std::string> {
        // An update and not an upsert: with no row there is no error to clear, and that counts as
        // success. The condition on the two columns keeps updated_at unchanged when the error is
        // already empty, so repeated calls write nothing.
        auto done = c.execute(
            "UPDATE premium_team_runtime_state SET last_error_kind = NULL, last_error_message = NULL, "
            "updated_at = ?2 WHERE team_id = ?1 AND (last_error_kind IS NOT NULL OR last_error_message IS NOT NULL)",
            team_id, core::now_rfc3339());
        if (!done) return std::unexpected(with(prefix, done.error()));
        return {};
    });
}

std::expected<std::optional<std::uint16_t>, std::string> load_team_listen_port(const db::V5Database& database,
                                                                               std::string_view team_id) {
    constexpr std::string_view prefix = "读取团队运行状态失败: ";
    return with_connection(database, prefix, [&](db::Connection& c) -> std::expected<std::optional<std::uint16_t>, std::string> {
        auto st = c.query("SELECT listen_port FROM premium_team_runtime_state WHERE team_id = ?1", team_id);
        if (!st) return std::unexpected(with(prefix, st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(with(prefix, row.error()));
        // A row can exist without a port, when an error was recorded before any listen succeeded.
        // Both cases give an empty optional, so a caller never sees port 0 in place of a missing
        // one.
        if (!*row || st->column_is_null(0)) return std::optional<std::uint16_t>();
        return std::optional<std::uint16_t>(static_cast<std::uint16_t>(st->column_int64(0)));
    });
}

// Clears the listed tables in order and stops at the first failure, leaving it to the caller to
// roll back the deletes already done. Secrets in the vault are not touched, and once the
// membership row is gone revoke_unreferenced_team_keys returns 0 for this team, so any sweep has
// to come before.
std::expected<void, std::string> purge_team_local_state(db::Connection& c, std::string_view team_id) {
    for (std::string_view table : kPurgeTables) {
        // A table name cannot be bound as a parameter, so it is put into the text; it comes from
        // the constant list above, while the team id is bound.
        const std::string sql = "DELETE FROM " + std::string(table) + " WHERE team_id = ?1";
        if (auto done = c.execute(sql, team_id); !done)
            return std::unexpected(with("清理团队本机状态失败: ", done.error()));
    }
    return {};
}

std::expected<void, std::string> purge_team_local_state(const db::V5Database& database, std::string_view team_id) {
    constexpr std::string_view prefix = "清理团队本机状态失败: ";
    // One transaction spans all the tables, so readers see the team either whole or gone. Starting
    // it as immediate asks for the write lock now, so a competing writer shows up here and not
    // halfway through the deletes.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(with(prefix, txn.error()));
    if (auto r = purge_team_local_state(txn->conn(), team_id); !r) return r;
    if (auto done = txn->commit(); !done) return std::unexpected(with(prefix, done.error()));
    return {};
}

}  // namespace qm::collaboration::team
