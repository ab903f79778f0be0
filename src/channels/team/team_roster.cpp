/*
 * Turns a team's roster into signed JSON text and back, answers membership questions about it, and
 * stores its versions in the database. Signing encodes the roster once and signs that exact text.
 * Verification checks the same text against a leader key supplied by the caller, and parses it
 * only afterwards. Appending verifies first and adds a row only when the sequence number exceeds
 * the highest stored for that team. The verified loaders repeat the check on what they read back.
 * A separate table holds rotations still to be delivered, with functions to record, list and clear
 * them per device.
 */
#include "channels/team/team_roster.h"

#include "channels/lan/json_records.h"
#include "channels/team/team_crypto.h"
#include "foundation/core/encoding.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace t = qm::collaboration::team;
using qm::core::json_field;

// These two strings are the role's wire form inside the signed JSON. Changing one would stop
// existing rosters from parsing even though their signatures still match.
template <>
struct qm::core::JsonEnum<t::TeamRosterRole> {
    static constexpr JsonVariant variants[] = {{t::TeamRosterRole::leader, "leader"},
                                               {t::TeamRosterRole::member, "member"}};
};

template <>
struct qm::core::JsonRecord<t::TeamRosterDevice> {
    static constexpr std::string_view name = "TeamRosterDevice";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::TeamRosterDevice::device_id>("deviceId"),
        json_field<&t::TeamRosterDevice::device_pubkey>("devicePubkey"),
        json_field<&t::TeamRosterDevice::added_at>("addedAt"),
    };
};

// The keys are part of the text that gets signed and stored, so a rename affects rosters already
// in the database. Unlike color, devices and noteTargetMemberIds, the visibleMemberIds key is not
// marked use_default.
template <>
struct qm::core::JsonRecord<t::TeamRosterMember> {
    static constexpr std::string_view name = "TeamRosterMember";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::TeamRosterMember::member_id>("memberId"),
        json_field<&t::TeamRosterMember::display_name>("displayName"),
        json_field<&t::TeamRosterMember::role>("role"),
        json_field<&t::TeamRosterMember::color>("color", {.use_default = true}),
        json_field<&t::TeamRosterMember::devices>("devices", {.use_default = true}),
        json_field<&t::TeamRosterMember::visible_member_ids>("visibleMemberIds"),
        json_field<&t::TeamRosterMember::note_target_member_ids>("noteTargetMemberIds", {.use_default = true}),
    };
};

// protocolVersion and leaderPubkey are marked use_default, while the id, name, seq, members and
// timestamp are not. Both of the marked fields are looked at again after parsing in
// verify_team_roster.
template <>
struct qm::core::JsonRecord<t::TeamRoster> {
    static constexpr std::string_view name = "TeamRoster";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::TeamRoster::protocol_version>("protocolVersion", {.use_default = true}),
        json_field<&t::TeamRoster::team_id>("teamId"),
        json_field<&t::TeamRoster::team_name>("teamName"),
        json_field<&t::TeamRoster::seq>("seq"),
        json_field<&t::TeamRoster::leader_pubkey>("leaderPubkey", {.use_default = true}),
        json_field<&t::TeamRoster::members>("members"),
        json_field<&t::TeamRoster::updated_at>("updatedAt"),
    };
};

namespace qm::collaboration::team {

namespace {

// One message serves for a malformed signature, pinned leader key or device key, so the text alone
// does not tell which of them failed to decode.
constexpr std::string_view kHexInvalid = "团队十六进制编码无效";

std::string with(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.text(); }

// Runs fn on a connection acquired for this call and returns fn's own result type, which must be
// constructible from an unexpected string. The prefix is applied only when acquiring fails; errors
// from inside fn pass through untouched, so fn has to add its own context.
template <class Fn>
auto with_connection(const db::V5Database& database, std::string_view prefix, Fn&& fn)
    -> decltype(fn(std::declval<db::Connection&>())) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(with(prefix, conn.error()));
    return fn(**conn);
}

// Length is counted in Unicode scalars after trimming, not in bytes: 64 Chinese characters take
// 192 bytes in UTF-8 and still count as 64. Text made only of whitespace trims to a count of 0 and
// is refused. The result is the trimmed copy, so callers should keep that rather than their input.
std::expected<std::string, std::string> trimmed_within(std::string_view text, std::size_t most,
                                                       std::string_view refusal) {
    const std::string_view trimmed = core::trim_unicode_whitespace(text);
    const std::size_t n = core::count_scalars(trimmed);
    if (n < 1 || n > most) return std::unexpected(std::string(refusal));
    return std::string(trimmed);
}

}  // namespace

// The output is what sign_team_roster signs, so any change in how a roster encodes changes the
// bytes under new signatures. Stored rosters are unaffected because their original text is kept.
std::string write_team_roster(const TeamRoster& roster) { return core::encode_json_text(roster); }

// Parses only. No signature is looked at here; verify_team_roster calls this once the text has
// passed its check.
std::expected<TeamRoster, std::string> read_team_roster(std::string_view json) {
    return lan::read_json_record<TeamRoster>(json);
}

// The signature covers the bytes of the encoded JSON, and that same string travels in the result
// so the receiver never has to re-encode the roster. signer_pubkey_hex is copied as given, not
// derived from the private key.
std::expected<Ed25519SignedRoster, std::string> sign_team_roster(const TeamRoster& roster,
                                                                 std::string_view identity_pkcs8,
                                                                 std::string_view signer_pubkey_hex) {
    // Protocol versions 0 and 1 are refused before anything is encoded or signed; 2 is the lowest
    // that passes.
    if (roster.protocol_version < 2)
        return std::unexpected(std::string("团队名册协议版本过低，无法用 Ed25519 签发"));
    std::string json = write_team_roster(roster);
    // Signing must come before json is moved into the result below, since a moved-from string no
    // longer holds the text.
    auto signature = sign_with_team_identity_key(identity_pkcs8, json);
    if (!signature) return std::unexpected(signature.error());
    return Ed25519SignedRoster{.protocol_version = roster.protocol_version,
                               .roster_json = std::move(json),
                               .signature_hex = core::hex_encode(*signature),
                               .signer_pubkey_hex = std::string(signer_pubkey_hex)};
}

// Checks the raw roster text against the pinned key passed by the caller, not against the signer
// key carried beside the roster. Returns the parsed roster on success, or a message saying which
// stage refused it.
std::expected<TeamRoster, std::string> verify_team_roster(const Ed25519SignedRoster& signed_roster,
                                                          std::string_view pinned_leader_pubkey_hex) {
    // An Ed25519 signature is 64 bytes, or 128 hex digits, and a public key is 32 bytes, or 64
    // digits.
    auto signature = decode_team_hex(signed_roster.signature_hex, 64);
    if (!signature) return std::unexpected(std::string(kHexInvalid));
    auto key = decode_team_hex(pinned_leader_pubkey_hex, 32);
    if (!key) return std::unexpected(std::string(kHexInvalid));
    if (!verify_team_ed25519(*key, signed_roster.roster_json, *signature))
        return std::unexpected(std::string(kRosterNotPinnedLeader));
    // Parsing waits until the signature has matched, so text not signed by the pinned leader never
    // reaches the JSON reader.
    auto roster = read_team_roster(signed_roster.roster_json);
    if (!roster) return std::unexpected("团队名册解析失败: " + roster.error());
    if (roster->leader_pubkey != signed_roster.signer_pubkey_hex && roster->protocol_version >= 2 &&
        roster->leader_pubkey.empty())
        return std::unexpected(std::string("团队名册缺少团队长公钥"));
    return std::move(*roster);
}

// The pointer refers into roster.members, so it lasts only while the roster lives and its member
// list is not changed. The first match wins, and null means no such member.
const TeamRosterMember* find_roster_member(const TeamRoster& roster, std::string_view member_id) {
    for (const auto& m : roster.members)
        if (m.member_id == member_id) return &m;
    return nullptr;
}

// Returns the member who owns the device; find_team_member_device does the same walk but returns
// the device entry itself. Both give null for an unknown id and point into the roster.
const TeamRosterMember* find_roster_member_by_device(const TeamRoster& roster, std::string_view device_id) {
    for (const auto& m : roster.members)
        for (const auto& d : m.devices)
            if (d.device_id == device_id) return &m;
    return nullptr;
}

const TeamRosterDevice* find_team_member_device(const TeamRoster& roster, std::string_view device_id) {
    for (const auto& m : roster.members)
        for (const auto& d : m.devices)
            if (d.device_id == device_id) return &d;
    return nullptr;
}

// Takes the first member with the leader role in list order, so member order matters if several
// carry it. Null when there is none.
const TeamRosterMember* team_roster_leader(const TeamRoster& roster) {
    for (const auto& m : roster.members)
        if (m.role == TeamRosterRole::leader) return &m;
    return nullptr;
}

// Looks only at the devices of the member chosen by team_roster_leader. A roster without a leader
// gives false for every device.
bool is_team_leader_device(const TeamRoster& roster, std::string_view device_id) {
    const TeamRosterMember* leader = team_roster_leader(roster);
    if (!leader) return false;
    for (const auto& d : leader->devices)
        if (d.device_id == device_id) return true;
    return false;
}

// The 64 here and the 32 for display names are the upper bounds in scalars, and must stay in step
// with the numbers written in the messages.
std::expected<std::string, std::string> validate_team_name(std::string_view text) {
    return trimmed_within(text, 64, "团队名长度须为 1–64 个字");
}

std::expected<std::string, std::string> validate_display_name(std::string_view text) {
    return trimmed_within(text, 32, "显示名长度须为 1–32 个字");
}

// Trims, then uppercases the digits so equal colors compare equal as strings: " #a1b2c3 " becomes
// "#A1B2C3". Short forms such as "#abc" fail the size check because exactly seven bytes are
// required.
std::expected<std::string, std::string> normalize_team_color(std::string_view text) {
    const std::string_view c = core::trim_unicode_whitespace(text);
    auto refused = [] { return std::unexpected(std::string("颜色必须是 #RRGGBB")); };
    if (c.size() != 7 || c[0] != '#') return refused();
    std::string out = "#";
    for (char ch : c.substr(1)) {
        if (ch >= '0' && ch <= '9')
            out.push_back(ch);
        else if (ch >= 'a' && ch <= 'f')
            out.push_back(static_cast<char>(ch - 'a' + 'A'));
        else if (ch >= 'A' && ch <= 'F')
            out.push_back(ch);
        else
            return refused();
    }
    return out;
}

// Finds the sender's public key in the roster and checks the message signature with it. The roster
// is taken as given, so it should already have been verified. Every refusal carries status 403,
// whether the device is unknown, its key does not decode or the signature fails.
std::expected<void, TeamRefusal> verify_inbound_device_signature(const TeamRoster& roster,
                                                                 const TeamEnvelope& envelope,
                                                                 std::uint64_t group_epoch, std::string_view kind,
                                                                 std::string_view signed_text,
                                                                 std::string_view signature_hex) {
    const TeamRosterDevice* device = find_team_member_device(roster, envelope.sender_device_id);
    if (!device) return std::unexpected(TeamRefusal{403, "发件设备不在名册中"});
    auto key = decode_team_hex(device->device_pubkey, 32);
    if (!key) return std::unexpected(TeamRefusal{403, std::string(kHexInvalid)});
    // The ids, seq and endpoint come from the envelope, while group_epoch, kind and signed_text
    // come from the caller. They must equal what the sending device signed, or verification fails.
    const DeviceMessageFields fields{.team_id = envelope.team_id,
                                     .sender_device_id = envelope.sender_device_id,
                                     .receiver_device_id = envelope.receiver_device_id,
                                     .group_epoch = group_epoch,
                                     .seq = envelope.seq,
                                     .endpoint = envelope.endpoint,
                                     .kind = kind,
                                     .signed_text = signed_text};
    if (auto ok = verify_device_message(*key, fields, signature_hex); !ok)
        return std::unexpected(TeamRefusal{403, ok.error()});
    return {};
}

// Copies out just the ids and device public keys, keeping member and device order. A member
// without devices still appears, with an empty list.
TeamRosterKeys team_roster_keys(const TeamRoster& roster) {
    TeamRosterKeys keys{.team_id = roster.team_id, .members = {}};
    for (const auto& m : roster.members) {
        TeamRosterMemberKeys member{.member_id = m.member_id, .devices = {}};
        for (const auto& d : m.devices)
            member.devices.push_back({.device_id = d.device_id, .public_key_hex = d.device_pubkey});
        keys.members.push_back(std::move(member));
    }
    return keys;
}

// --- stored versions ---

std::expected<bool, std::string> append_team_roster_version(db::Connection& c,
                                                            const Ed25519SignedRoster& signed_roster,
                                                            std::string_view pinned_leader_pubkey_hex) {
    // Verification comes before any database work, so a roster that fails it is never stored. The
    // result is true when a row was added, false when the roster is not newer than what is stored,
    // and an error otherwise.
    auto roster = verify_team_roster(signed_roster, pinned_leader_pubkey_hex);
    if (!roster) return std::unexpected(roster.error());
    if (roster->seq < 1) return std::unexpected(std::string("团队名册版本必须从 1 开始"));
    constexpr std::string_view read_prefix = "读取团队名册版本失败: ";
    auto st = c.query("SELECT MAX(roster_seq) FROM premium_team_ed25519_roster_versions WHERE team_id = ?1",
                      roster->team_id);
    if (!st) return std::unexpected(with(read_prefix, st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(with(read_prefix, row.error()));
    // MAX without GROUP BY yields a row even when the team has none stored, with NULL in it, hence
    // the null test. With 5 stored, a roster at 5 or 3 returns false, while 6 or 9 goes on to the
    // insert; gaps are allowed.
    if (*row && !st->column_is_null(0) &&
        static_cast<std::uint64_t>(st->column_int64(0)) >= roster->seq)
        return false;
    // The JSON is stored as received rather than re-encoded, because the signature matches only
    // those bytes. recorded_at takes the roster's own updated_at, not the time of the insert.
    auto done = c.execute(
        "INSERT INTO premium_team_ed25519_roster_versions (team_id, roster_seq, protocol_version, roster_json, "
        "signature_hex, signer_pubkey_hex, recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        roster->team_id, static_cast<std::int64_t>(roster->seq), static_cast<std::int64_t>(roster->protocol_version),
        signed_roster.roster_json, signed_roster.signature_hex, signed_roster.signer_pubkey_hex, roster->updated_at);
    if (!done) return std::unexpected(with("追加团队名册失败: ", done.error()));
    return true;
}

std::expected<bool, std::string> append_team_roster_version(const db::V5Database& database,
                                                            const Ed25519SignedRoster& signed_roster,
                                                            std::string_view pinned_leader_pubkey_hex) {
    return with_connection(database, "追加团队名册失败: ", [&](db::Connection& c) {
        return append_team_roster_version(c, signed_roster, pinned_leader_pubkey_hex);
    });
}

std::expected<std::optional<Ed25519SignedRoster>, std::string> load_latest_team_roster(db::Connection& c,
                                                                                      std::string_view team_id) {
    // Returns the row with the highest roster_seq without checking its signature;
    // load_verified_team_roster adds that step. An empty optional means the team has no stored
    // version, which is kept apart from a read error.
    constexpr std::string_view prefix = "读取团队名册失败: ";
    auto st = c.query(
        "SELECT protocol_version, roster_json, signature_hex, signer_pubkey_hex "
        "FROM premium_team_ed25519_roster_versions WHERE team_id = ?1 ORDER BY roster_seq DESC LIMIT 1",
        team_id);
    if (!st) return std::unexpected(with(prefix, st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(with(prefix, row.error()));
    if (!*row) return std::optional<Ed25519SignedRoster>();
    return std::optional<Ed25519SignedRoster>(
        Ed25519SignedRoster{.protocol_version = static_cast<std::uint16_t>(st->column_int64(0)),
                            .roster_json = st->column_text(1),
                            .signature_hex = st->column_text(2),
                            .signer_pubkey_hex = st->column_text(3)});
}

std::expected<std::optional<Ed25519SignedRoster>, std::string> load_latest_team_roster(
    const db::V5Database& database, std::string_view team_id) {
    return with_connection(database, "读取团队名册失败: ",
                           [&](db::Connection& c) { return load_latest_team_roster(c, team_id); });
}

std::expected<std::optional<TeamRoster>, std::string> load_verified_team_roster(db::Connection& c,
                                                                               std::string_view team_id,
                                                                               std::string_view leader_pubkey_hex) {
    // Stored text is verified again on each load, against the leader key passed in. Callers must
    // tell three results apart: an error, an empty optional when nothing is stored, and a verified
    // roster.
    auto latest = load_latest_team_roster(c, team_id);
    if (!latest) return std::unexpected(latest.error());
    if (!*latest) return std::optional<TeamRoster>();
    auto roster = verify_team_roster(**latest, leader_pubkey_hex);
    if (!roster) return std::unexpected(roster.error());
    return std::optional<TeamRoster>(std::move(*roster));
}

std::expected<std::optional<TeamRoster>, std::string> load_verified_team_roster(
    const db::V5Database& database, std::string_view team_id, std::string_view leader_pubkey_hex) {
    return with_connection(database, "读取团队名册失败: ", [&](db::Connection& c) {
        return load_verified_team_roster(c, team_id, leader_pubkey_hex);
    });
}

// Takes both the team id and the pinned leader key from the same membership, so the two cannot be
// mismatched by the caller.
std::expected<std::optional<TeamRoster>, std::string> load_verified_team_roster(const db::V5Database& database,
                                                                               const TeamMembership& membership) {
    return load_verified_team_roster(database, membership.team_id, membership.leader_pubkey_hex);
}

// --- rotations still to deliver ---

std::expected<void, std::string> record_team_pending_rotation(db::Connection& c, std::string_view team_id,
                                                              std::string_view target_device_id,
                                                              std::uint64_t roster_seq) {
    // rotation_id is fresh on each call and so does not collide with earlier rows; a repeat is
    // skipped only where a unique constraint covers other columns. A skipped insert still reports
    // success.
    auto done = c.execute(
        "INSERT OR IGNORE INTO premium_team_pending_rotation (rotation_id, team_id, target_device_id, roster_seq, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
        core::new_uuid_v4(), team_id, target_device_id, static_cast<std::int64_t>(roster_seq), core::now_rfc3339());
    if (!done) return std::unexpected(with("记录待下发轮换失败: ", done.error()));
    return {};
}

std::expected<std::vector<PendingRotation>, std::string> load_team_pending_rotation(const db::V5Database& database,
                                                                                    std::string_view team_id) {
    constexpr std::string_view prefix = "读取待下发轮换失败: ";
    // Opens its own connection and lists the team's waiting devices with their roster_seq. The
    // query sets no order, so callers must not rely on one, and no rows gives an empty vector
    // rather than an error.
    return with_connection(database, prefix,
                           [&](db::Connection& c) -> std::expected<std::vector<PendingRotation>, std::string> {
                               auto st = c.query(
                                   "SELECT target_device_id, roster_seq FROM premium_team_pending_rotation "
                                   "WHERE team_id = ?1",
                                   team_id);
                               if (!st) return std::unexpected(with(prefix, st.error()));
                               std::vector<PendingRotation> out;
                               for (;;) {
                                   // A step has three outcomes: an error, a row, or the end of the
                                   // results. An error midway discards the rows already gathered
                                   // instead of returning a partial list.
                                   auto row = st->step();
                                   if (!row) return std::unexpected(with(prefix, row.error()));
                                   if (!*row) break;
                                   out.push_back({st->column_text(0),
                                                  static_cast<std::uint64_t>(st->column_int64(1))});
                               }
                               return out;
                           });
}

std::expected<void, std::string> clear_team_pending_rotation(const db::V5Database& database,
                                                             std::string_view team_id,
                                                             std::string_view target_device_id) {
    constexpr std::string_view prefix = "清除待下发轮换失败: ";
    // Removes every pending row for this team and device, whatever its roster_seq. Having nothing
    // to delete counts as success, so the call can be repeated.
    return with_connection(database, prefix, [&](db::Connection& c) -> std::expected<void, std::string> {
        auto done = c.execute(
            "DELETE FROM premium_team_pending_rotation WHERE team_id = ?1 AND target_device_id = ?2", team_id,
            target_device_id);
        if (!done) return std::unexpected(with(prefix, done.error()));
        return {};
    });
}

}  // namespace qm::collaboration::team
