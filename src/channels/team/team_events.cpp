/*
 * Keeps the team's event log: it checks event fields, signs and verifies events, stores local
 * ones, counts refused ones and lists a project's feed. A local append leases the signing key,
 * then under one process lock and one write transaction runs the caller's writes, numbers, chains
 * and signs the events, and commits; trimming follows. Without a key the event is stored unsigned
 * instead of failing. Signers are registered per database file, so registration has to come before
 * the append for events to be signed. Refused events pass through a bounded in-memory registry so
 * that repeats are not counted again.
 */
#include "channels/team/team_events.h"

#include <sodium.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <tuple>

#include "foundation/base/diagnostic_log.h"
#include "channels/lan/json_records.h"
#include "channels/team/team_crypto.h"
#include "channels/team/team_store.h"
#include "channels/team/team_wire_json.h"
#include "foundation/core/encoding.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/trim.h"
#include "foundation/core/words.h"

namespace t = qm::collaboration::team;
using qm::core::json_field;
using qm::core::JsonFieldInfo;

namespace qm::collaboration::team {

namespace {

// Fixed for every installation of a team: a peer signs and checks the
// same bytes.
constexpr std::string_view kEventLabelV1 = "quillmark.team-event.v1";
// Used for events that carry a predecessor number. The label is the first signed field, so bytes
// of one form cannot pass for the other.
constexpr std::string_view kEventLabelV2 = "quillmark.team-event.v2";
// The previous review mode has its own signature, and its own label keeps that signature from
// standing in for the event's.
constexpr std::string_view kPreviousModeLabelV1 = "quillmark.team-event.previous-review-mode.v1";

void log_line(std::string line) { base::append_diagnostic_log_line(std::move(line)); }

std::string db_text(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.text(); }

// True for an empty text, so callers test for emptiness themselves.
bool only_lower_and_underscore(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// Accepts both letter cases and also an empty text; callers check the length.
bool is_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::string now_utc() { return core::format_rfc3339(core::system_clock_instance().now()); }

using WipedKey = WipedTeamKey;

// Every local append of the process, from before its transaction until its
// trim is done.
std::mutex& team_event_append_lock() {
    static std::mutex m;
    return m;
}

// Signers by main database file. Lookups share the lock; registering and removing take it alone.
struct SignerRegistry {
    std::shared_mutex mu;
    std::map<std::string, LocalTeamSigner> entries;
};
SignerRegistry& signers() {
    static SignerRegistry r;
    return r;
}

// Returns a copy, so the registry lock is not held while the secret is fetched through the broker.
std::optional<LocalTeamSigner> find_signer(const std::string& file) {
    auto& r = signers();
    std::shared_lock lock(r.mu);
    auto it = r.entries.find(file);
    if (it == r.entries.end()) return std::nullopt;
    return it->second;
}

// The identity key for this database, or none with the reason logged.
std::optional<WipedKey> lease_signing_key(db::Pool& pool) {
    // Checked here although the lease checks it too: the lease answers none both for an empty file
    // name and for a missing signer, and the log should tell them apart.
    if (read_main_database_file(pool).empty()) {
        log_line("[team-events] local signer missing: empty database file key");
        return std::nullopt;
    }
    // The store logs a lease failure as a team error first.
    auto key = lease_local_team_identity_key(pool);
    if (!key) {
        log_line("[team-events] sign lease failed, storing unsigned: " + key.error());
        return std::nullopt;
    }
    if (!*key) {
        log_line("[team-events] local signer not registered for this database");
        return std::nullopt;
    }
    return std::move(**key);
}

std::string id12(std::string_view id) { return core::collapse_whitespace_truncate(id, 12); }

}  // namespace

// --- vocabulary ---

std::optional<std::size_t> team_event_type_code(std::string_view type) {
    // The code is the type's position in kTeamEventTypes, so the order of that table carries
    // meaning; is_task_event_type relies on it.
    for (std::size_t i = 0; i < kTeamEventTypes.size(); ++i)
        if (kTeamEventTypes[i] == type) return i;
    return std::nullopt;
}

// A type outside the table still passes if it has 1 to 48 lower-case letters or underscores, so an
// event of a type not known here is not refused for its form.
std::expected<std::string, std::string> validate_team_event_type(std::string_view type) {
    if (team_event_type_code(type)) return std::string(type);
    if (type.empty() || type.size() > 48 || !only_lower_and_underscore(type))
        return std::unexpected("团队事件类型无效");
    return std::string(type);
}

// The limit of 32 applies after trimming, and the trimmed text is what callers should store.
std::expected<std::string, std::string> validate_team_event_object_kind(std::string_view kind) {
    const std::string_view trimmed = core::trim(kind, core::is_ascii_whitespace);
    if (trimmed.empty() || trimmed.size() > 32 || !only_lower_and_underscore(trimmed))
        return std::unexpected("团队事件对象类型无效");
    return std::string(trimmed);
}

// The limit of 64 applies before trimming, so a valid time with too much padding is refused. The
// time comes back as it was written, only trimmed, not reformatted.
std::expected<std::string, std::string> validate_team_event_time(std::string_view text) {
    const std::string_view trimmed = core::trim(text, core::is_ascii_whitespace);
    if (text.size() > 64 || trimmed.empty() || !core::parse_rfc3339(trimmed)) return std::unexpected("团队事件时间无效");
    return std::string(trimmed);
}

// Codes 15 to 22, both included, are the task types. Inserting or moving an entry in
// kTeamEventTypes before or inside that range shifts what this matches.
bool is_task_event_type(std::string_view type) {
    auto code = team_event_type_code(type);
    return code && *code >= 15 && *code <= 22;
}

bool is_review_event_type(std::string_view type) {
    return type == "artifact_review_approved" || type == "artifact_review_rejected" ||
           type == "project_review_mode_set";
}

// Key "a" with owner number 3 becomes "a|os=3"; split_owner_sequenced_key undoes it.
std::string owner_sequenced_key(std::string_view key, std::int64_t owner_seq) {
    return std::string(key) + "|os=" + std::to_string(owner_seq);
}

// Anything that is not a well-formed suffix leaves the key whole with owner number 1. So "a|os=3"
// gives "a" and 3, while "a", "a|os=x" and "a|os=0" come back unchanged with 1, and so does
// "|os=3", which has no key before the marker.
std::pair<std::string, std::int64_t> split_owner_sequenced_key(std::string_view key) {
    constexpr std::string_view marker = "|os=";
    const auto whole = std::pair<std::string, std::int64_t>(std::string(key), 1);
    // The last marker counts, so a key that itself contains one survives: "a|os=1|os=2" gives
    // "a|os=1" and 2.
    const auto at = key.rfind(marker);
    if (at == std::string_view::npos || at == 0) return whole;
    std::string_view digits = key.substr(at + marker.size());
    // One leading plus sign is allowed, so "a|os=+3" reads as 3; a plus sign alone leaves no
    // digits and the key stays whole.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return whole;
    std::int64_t value = 0;
    for (char c : digits) {
        // Tested before multiplying, since signed overflow is undefined. With 922337203685477580
        // read so far, a 7 still fits and gives INT64_MAX, while an 8 makes the bound one lower
        // and the key is returned whole.
        if (value > (INT64_MAX - (c - '0')) / 10) return whole;
        value = value * 10 + (c - '0');
    }
    if (value < 1) return whole;
    return {std::string(key.substr(0, at)), value};
}

// Keeps the events written under the current owner number and pairs each with its key without the
// suffix; the row itself keeps the full key. Keys without a suffix count as 1, so they drop out
// once the number has moved on. Input order is kept.
std::vector<std::pair<ReplayedTeamEvent, std::string>> keep_current_owner_events(
    const std::vector<ReplayedTeamEvent>& rows, std::int64_t current_owner_seq) {
    std::vector<std::pair<ReplayedTeamEvent, std::string>> kept;
    for (const auto& row : rows) {
        auto [key, seq] = split_owner_sequenced_key(row.object_key);
        if (seq == current_owner_seq) kept.emplace_back(row, std::move(key));
    }
    return kept;
}

std::vector<std::pair<ReplayedTeamEvent, std::string>> order_replayed_member_events(
    const std::vector<ReplayedTeamEvent>& rows, std::int64_t current_owner_seq) {
    auto kept = keep_current_owner_events(rows, current_owner_seq);
    // Device, then its number, then member: the result does not depend on the order in which the
    // rows arrived, as long as these three differ. Times are left out, since clocks differ between
    // computers.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.device_id, a.first.device_seq, a.first.member_id) <
               std::tie(b.first.device_id, b.first.device_seq, b.first.member_id);
    });
    return kept;
}

// No text and blank text both mean that there is no fingerprint. Otherwise 64 hexadecimal digits
// are required, and their letter case is kept.
std::expected<std::optional<std::string>, std::string> validate_event_material_sha256(
    std::optional<std::string_view> text) {
    if (!text) return std::optional<std::string>();
    const std::string_view trimmed = core::trim(*text, core::is_ascii_whitespace);
    if (trimmed.empty()) return std::optional<std::string>();
    if (trimmed.size() != 64 || !is_hex(trimmed)) return std::unexpected("材料指纹无效");
    return std::optional<std::string>(std::string(trimmed));
}

// --- wire record and signatures ---

std::string write_wire_team_event(const WireTeamEvent& event) { return core::encode_json_text(event); }

std::expected<WireTeamEvent, std::string> read_wire_team_event(std::string_view json) {
    return lan::read_json_record<WireTeamEvent>(json);
}

std::expected<EventCursor, std::string> read_event_cursor(std::string_view json) {
    return lan::read_json_record<EventCursor>(json);
}

// The events are already JSON texts, so they are joined by hand instead of being parsed and
// encoded again. No events gives {"events":[],"hasMore":false}.
std::string team_events_batch_json(const std::vector<WireTeamEvent>& events, bool has_more) {
    std::string out = "{\"events\":[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i) out += ',';
        out += write_wire_team_event(events[i]);
    }
    out += "],\"hasMore\":";
    out += has_more ? "true" : "false";
    out += '}';
    return out;
}

// Signer and verifier must build the same bytes, so field order, labels and prefixes cannot change
// without breaking stored signatures. Length prefixes keep neighbours apart: "ab","c" differs from
// "a","bc". A missing fingerprint signs like an empty one. previous_review_mode is not covered
// here; it has a signature of its own.
std::expected<std::string, std::string> team_event_signing_bytes(std::string_view team_id, const WireTeamEvent& e) {
    const bool chained = e.prev_project_seq.has_value();
    std::string out;
    // Starts as success. After the first field that fails, the helper appends no more text fields,
    // and the error is returned once at the end.
    std::expected<void, std::string> ok;
    auto text = [&](std::string_view part) {
        if (ok) ok = append_length_prefixed(out, part);
    };
    text(chained ? kEventLabelV2 : kEventLabelV1);
    text(team_id);
    text(e.team_project_id);
    text(e.member_id);
    text(e.device_id);
    append_u64_field(out, static_cast<std::uint64_t>(e.device_seq));
    // A first chained event has the value 0 here, which is still a present value and so still
    // takes the second label.
    if (chained) append_u64_field(out, static_cast<std::uint64_t>(*e.prev_project_seq));
    text(e.event_type);
    text(e.object_kind);
    text(e.object_key);
    text(e.material_sha256.value_or(""));
    text(e.summary);
    text(e.occurred_at);
    if (!ok) return std::unexpected(ok.error());
    return out;
}

// Returns hexadecimal text, the form that signature_hex holds and the verifier expects.
std::expected<std::string, std::string> sign_team_event(std::string_view identity_pkcs8, std::string_view team_id,
                                                        const WireTeamEvent& event) {
    auto bytes = team_event_signing_bytes(team_id, event);
    if (!bytes) return std::unexpected(bytes.error());
    auto sig = sign_with_team_identity_key(identity_pkcs8, *bytes);
    if (!sig) return std::unexpected(sig.error());
    return core::hex_encode(*sig);
}

namespace {

// A signature in hexadecimal over the bytes `signed_bytes` makes, under
// the device's key: the texts of the event's check.
std::expected<void, std::string> verify_hex_signature(
    std::string_view device_pubkey_hex, const std::optional<std::string>& signature_hex,
    const std::function<std::expected<std::string, std::string>()>& signed_bytes) {
    // The cheap checks of form come first; the callback builds the signed bytes only when both
    // signature and key have decoded. A missing signature and a blank one give the same text.
    if (!signature_hex || core::trim(*signature_hex, core::is_ascii_whitespace).empty()) return std::unexpected("事件签名缺失");
    const std::string_view sig_hex = core::trim(*signature_hex, core::is_ascii_whitespace);
    // An Ed25519 signature has 64 bytes, hence 128 digits; the public key below has 32 bytes,
    // hence 64 digits.
    if (sig_hex.size() != 128 || !is_hex(sig_hex)) return std::unexpected("事件签名无效");
    // The empty error is only a placeholder for a badly formed key; the next check replaces it
    // with the proper text.
    auto pub = device_pubkey_hex.size() == 64 && is_hex(device_pubkey_hex) ? decode_team_hex(device_pubkey_hex, 32)
                                                                           : std::unexpected(std::string());
    if (!pub) return std::unexpected("事件设备公钥无效");
    auto sig = decode_team_hex(sig_hex, 64);
    if (!sig) return std::unexpected("事件签名无效");
    auto bytes = signed_bytes();
    if (!bytes) return std::unexpected(bytes.error());
    if (!verify_team_ed25519(*pub, *bytes, *sig)) return std::unexpected("事件签名无效");
    return {};
}

}  // namespace

std::expected<void, std::string> verify_team_event_signature(std::string_view device_pubkey_hex,
                                                             std::string_view team_id, const WireTeamEvent& event) {
    return verify_hex_signature(device_pubkey_hex, event.signature_hex,
                                [&] { return team_event_signing_bytes(team_id, event); });
}

// The whole signing bytes of the event are nested as one field, which ties the mode to this one
// event: the signature does not fit the same mode on another. A missing mode and an empty one give
// the same bytes.
std::expected<std::string, std::string> previous_review_mode_signing_bytes(std::string_view team_id,
                                                                           const WireTeamEvent& e) {
    auto event_bytes = team_event_signing_bytes(team_id, e);
    if (!event_bytes) return std::unexpected(event_bytes.error());
    std::string out;
    std::expected<void, std::string> ok = append_length_prefixed(out, kPreviousModeLabelV1);
    if (ok) ok = append_length_prefixed(out, *event_bytes);
    if (ok) ok = append_length_prefixed(out, e.previous_review_mode.value_or(""));
    if (!ok) return std::unexpected(ok.error());
    return out;
}

// Both signatures are made before either is stored, so on failure the event is left as it was;
// insert_local_team_event depends on that when it falls back to unsigned. prev_project_seq must be
// set before the call, as it is part of the signed bytes.
std::expected<void, std::string> sign_team_event_fields(std::string_view identity_pkcs8, std::string_view team_id,
                                                        WireTeamEvent& event) {
    auto sig = sign_team_event(identity_pkcs8, team_id, event);
    if (!sig) return std::unexpected(sig.error());
    std::optional<std::string> mode_sig;
    if (event.previous_review_mode) {
        auto bytes = previous_review_mode_signing_bytes(team_id, event);
        if (!bytes) return std::unexpected(bytes.error());
        auto signed_mode = sign_with_team_identity_key(identity_pkcs8, *bytes);
        if (!signed_mode) return std::unexpected(signed_mode.error());
        mode_sig = core::hex_encode(*signed_mode);
    }
    event.signature_hex = std::move(*sig);
    event.previous_review_mode_signature_hex = std::move(mode_sig);
    return {};
}

// Gives the mode only for a review mode event whose value is 1 to 32 lower-case letters or
// underscores. For a signed event the mode's own signature must hold. The event's signature is
// only looked for here, so verify_team_event_signature remains a separate step.
std::optional<std::string> verified_previous_review_mode(std::string_view device_pubkey_hex,
                                                         std::string_view team_id, const WireTeamEvent& event) {
    if (!event.previous_review_mode || event.event_type != "project_review_mode_set") return std::nullopt;
    const std::string& mode = *event.previous_review_mode;
    if (mode.empty() || mode.size() > 32 || !only_lower_and_underscore(mode)) return std::nullopt;
    // A blank signature counts as none, the same reading as in the signature check.
    const bool is_signed = event.signature_hex && !core::trim(*event.signature_hex, core::is_ascii_whitespace).empty();
    // An unsigned event is taken only from its author, as it came.
    if (!is_signed) return mode;
    if (!verify_hex_signature(device_pubkey_hex, event.previous_review_mode_signature_hex,
                              [&] { return previous_review_mode_signing_bytes(team_id, event); }))
        return std::nullopt;
    return mode;
}

// For unsigned events only: occurred_at is part of the signed bytes, so rewriting it would break a
// signature. Unlike validate_team_event_time, this returns the time reformatted.
std::expected<std::string, std::string> normalize_unsigned_event_time(std::string_view text,
                                                                      core::SystemTime received) {
    const std::string_view trimmed = core::trim(text, core::is_ascii_whitespace);
    if (text.size() > 64 || trimmed.empty()) return std::unexpected("团队事件时间无效");
    auto parsed = core::parse_rfc3339(trimmed);
    if (!parsed) return std::unexpected("团队事件时间无效");
    // A clock may run up to 300 seconds ahead. For an event received at 10:00:00, 10:05:00 is kept
    // and 10:05:01 becomes 10:00:00.
    const core::SystemTime at = *parsed > received + std::chrono::seconds(300) ? received : *parsed;
    return core::format_rfc3339(at);
}

namespace {

// What the event log keeps in memory per team, under one lock. The 4096
// limit holds for all teams together: `order` lists every key held, the
// oldest first.
struct TeamEventRegistry {
    using Key = std::tuple<std::string, std::string, std::string, std::int64_t>;
    // Guards both containers, which must hold the same keys: the sets answer whether a key is
    // known, the queue says which one leaves next.
    std::mutex mu;
    std::map<std::string, std::set<Key>, std::less<>> rejected;
    std::deque<std::pair<std::string, Key>> order;
};
TeamEventRegistry& team_event_registry() {
    static TeamEventRegistry r;
    return r;
}

}  // namespace

// True when the key was not yet held, which tells reject_team_event to count it. A key that was
// pushed out counts as new when it comes again.
bool note_rejected_team_event(std::string_view team_id, std::string_view team_project_id,
                              std::string_view member_id, std::string_view device_id, std::int64_t device_seq) {
    constexpr std::size_t kCapacity = 4096;
    auto& r = team_event_registry();
    TeamEventRegistry::Key key{std::string(team_project_id), std::string(member_id), std::string(device_id),
                               device_seq};
    std::lock_guard lock(r.mu);
    auto team = r.rejected.find(team_id);
    // Tested before making room, so a repeat pushes nothing out.
    if (team != r.rejected.end() && team->second.contains(key)) return false;
    // The oldest key of any team leaves first.
    while (r.order.size() >= kCapacity) {
        // These are references into the front element, so it may be popped only after the set has
        // been updated.
        auto& [oldest_team, oldest] = r.order.front();
        if (auto t = r.rejected.find(oldest_team); t != r.rejected.end()) {
            t->second.erase(oldest);
            // A team without keys leaves the map, so teams that have gone quiet take no room.
            if (t->second.empty()) r.rejected.erase(t);
        }
        r.order.pop_front();
    }
    r.rejected[std::string(team_id)].insert(key);
    r.order.emplace_back(std::string(team_id), std::move(key));
    return true;
}

// The queue is cleaned along with the map; leftover entries would go on using up the shared limit.
void remove_team_event_registry_entry(std::string_view team_id) {
    auto& r = team_event_registry();
    std::lock_guard lock(r.mu);
    if (auto t = r.rejected.find(team_id); t != r.rejected.end()) r.rejected.erase(t);
    std::erase_if(r.order, [&](const auto& held) { return held.first == team_id; });
}

// --- signer registry ---

void register_local_team_signer(const std::string& database_file, LocalTeamSigner signer) {
    // A second registration for the same file replaces the first, handle and revision together.
    auto& r = signers();
    std::unique_lock lock(r.mu);
    r.entries[database_file] = std::move(signer);
}

void unregister_local_team_signer(const std::string& database_file) {
    auto& r = signers();
    std::unique_lock lock(r.mu);
    r.entries.erase(database_file);
}

// sodium_memzero is used because a compiler may drop an ordinary clearing of memory that is about
// to be freed.
WipedTeamKey::~WipedTeamKey() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

// Three outcomes: an error when reading the secret fails, none when there is no file name, signer,
// broker or secret, and otherwise the key. The caller owns the key, which is wiped when destroyed.
std::expected<std::optional<WipedTeamKey>, std::string> lease_local_team_identity_key(db::Pool& pool) {
    const std::string file = read_main_database_file(pool);
    if (file.empty()) return std::optional<WipedTeamKey>();
    auto signer = find_signer(file);
    if (!signer || !signer->broker) return std::optional<WipedTeamKey>();
    auto key = load_team_secret(*signer->broker, signer->identity_handle, signer->identity_revision, kIdentityKeyKind);
    if (!key) return std::unexpected(key.error());
    if (key->empty()) return std::optional<WipedTeamKey>();
    return std::optional<WipedTeamKey>(WipedTeamKey(std::move(*key)));
}

// The file name serves as the signer's key. An in-memory SQLite database has an empty one, and
// failures give the same empty text, so such a database has no signer.
std::string read_main_database_file(db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return {};
    auto st = (*conn)->query("SELECT file FROM pragma_database_list WHERE name = 'main'");
    if (!st) return {};
    auto row = st->step();
    if (!row || !*row || st->column_is_null(0)) return {};
    return st->column_text(0);
}

// --- local append ---

namespace {

// One event row on the connection of an open write transaction: its device
// number from the allocator, its chain link and signature when a key is
// held, else unsigned.
std::expected<void, std::string> insert_local_team_event(db::Connection& c, const std::optional<WipedKey>& key,
                                                         const NewLocalTeamEvent& in) {
    // One more than the highest number stored for this device across all projects of the team. It
    // matters only when the allocator has no row yet.
    auto floor_st = c.query(
        "SELECT COALESCE(MAX(device_seq), 0) + 1 FROM premium_team_events "
        "WHERE team_id = ?1 AND member_id = ?2 AND device_id = ?3",
        in.team_id, in.member_id, in.device_id);
    if (!floor_st) return std::unexpected(db_text("读取团队事件序号失败: ", floor_st.error()));
    auto floor_row = floor_st->step();
    if (!floor_row || !*floor_row)
        return std::unexpected(db_text("读取团队事件序号失败: ", floor_row ? db::DbError::row_not_found() : floor_row.error()));
    const std::int64_t floor = floor_st->column_int64(0);
    floor_st->reset();

    // The allocator row holds the next free number. With 7 as the highest stored, the floor is 8:
    // a new row gets 9 and 8 is returned; the following call raises it to 10 and returns 9. Once
    // the row exists the floor is ignored, so numbers of deleted events are not given out again.
    auto seq_st = c.query(
        "INSERT INTO premium_team_device_seq (team_id, member_id, device_id, next_seq) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (team_id, member_id, device_id) DO UPDATE SET next_seq = next_seq + 1 "
        "RETURNING next_seq - 1",
        in.team_id, in.member_id, in.device_id, floor + 1);
    if (!seq_st) return std::unexpected(db_text("分配团队事件序号失败: ", seq_st.error()));
    auto seq_row = seq_st->step();
    if (!seq_row || !*seq_row)
        return std::unexpected(db_text("分配团队事件序号失败: ", seq_row ? db::DbError::row_not_found() : seq_row.error()));
    // Read before the statement is stepped to its end and reset, after which the column is gone.
    const std::int64_t seq = seq_st->column_int64(0);
    (void)seq_st->step();
    seq_st->reset();
    if (seq < 1) return std::unexpected("团队事件序号无效");

    // Fields are filled by position, so their order must match the struct. Signature and
    // predecessor start empty and stay so when no key is held.
    WireTeamEvent wire{in.team_project_id, in.member_id, in.device_id, seq, in.event_type, in.object_kind,
                       in.object_key, in.summary, in.occurred_at, std::nullopt, in.material_sha256, std::nullopt,
                       in.previous_review_mode};
    // Device numbers run across projects, so one project sees gaps, and the link names the
    // predecessor within the project. If a device's events 1, 2 and 5 belong to this project,
    // event 5 links to 2. Only chained rows are counted: had 2 been stored unsigned, the link
    // would name 1. The first chained event gets 0.
    if (key) {
        auto prev_st = c.query(
            "SELECT COALESCE(MAX(device_seq), 0) FROM premium_team_events WHERE team_id = ?1 AND "
            "team_project_id = ?2 AND member_id = ?3 AND device_id = ?4 AND prev_project_seq IS NOT NULL",
            in.team_id, in.team_project_id, in.member_id, in.device_id);
        if (!prev_st) return std::unexpected(db_text("读取项目内前驱序号失败: ", prev_st.error()));
        auto prev_row = prev_st->step();
        if (!prev_row || !*prev_row)
            return std::unexpected(
                db_text("读取项目内前驱序号失败: ", prev_row ? db::DbError::row_not_found() : prev_row.error()));
        wire.prev_project_seq = prev_st->column_int64(0);
        prev_st->reset();
        // On failure the link is removed again, so that an unsigned event is not taken as the
        // predecessor of a later chained one.
        if (auto signed_fields = sign_team_event_fields(key->bytes, in.team_id, wire); !signed_fields) {
            log_line("[team-events] sign failed, storing unsigned: " + signed_fields.error());
            wire.prev_project_seq.reset();
        }
    }

    // A local event is received when it occurs, so ?10 fills both times.
    auto inserted = c.execute(
        "INSERT INTO premium_team_events (team_id, team_project_id, member_id, device_id, device_seq, event_type, "
        "object_kind, object_key, summary, occurred_at, received_at, origin, aligned, signature_hex, "
        "material_sha256, prev_project_seq, previous_review_mode, previous_review_mode_signature_hex) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, 'local', 1, ?11, ?12, ?13, ?14, ?15)",
        in.team_id, in.team_project_id, in.member_id, in.device_id, seq, in.event_type, in.object_kind, in.object_key,
        in.summary, in.occurred_at, wire.signature_hex, wire.material_sha256, wire.prev_project_seq,
        wire.previous_review_mode, wire.previous_review_mode_signature_hex);
    if (!inserted) return std::unexpected(db_text("写入团队事件失败: ", inserted.error()));
    return {};
}

}  // namespace

// `writes` makes the caller's own changes on the transaction's connection and returns the events
// that tell of them, so both commit together. It must not append events through this function
// itself: the append lock is not recursive and would deadlock.
std::expected<void, std::string> append_local_team_events_with(db::Pool& pool, const TeamEventWrites& writes) {
    // The broker round trip happens before the lock and the transaction;
    // the key is wiped when this transaction's events are signed.
    std::optional<WipedKey> key = lease_signing_key(pool);

    std::vector<NewLocalTeamEvent> events;
    {
        std::lock_guard serial(team_event_append_lock());
        // An immediate transaction takes SQLite's write lock at the start, so no other writer can
        // come between reading the highest number and storing the new event.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return std::unexpected(db_text("开启团队事件事务失败: ", txn.error()));
        auto written = writes(txn->conn());
        if (!written) return std::unexpected(written.error());
        events = std::move(*written);
        // The first event that fails ends the append before the commit, so no part of the batch is
        // kept.
        for (const auto& e : events)
            if (auto done = insert_local_team_event(txn->conn(), key, e); !done) return done;
        // The signatures are done, so the key is wiped before the commit and does not wait for the
        // disk.
        key.reset();
        if (auto done = txn->commit(); !done) return std::unexpected(db_text("提交团队事件失败: ", done.error()));
    }
    // Runs after the commit and outside the append lock. The set makes a batch of several events
    // for one device and project trim once. The events are already stored, so a failed trim is
    // only logged and the append still succeeds.
    std::set<std::tuple<std::string, std::string, std::string, std::string>> trimmed;
    for (const auto& e : events)
        if (trimmed.emplace(e.team_id, e.team_project_id, e.member_id, e.device_id).second)
            trim_team_events(pool, e.team_id, e.team_project_id, e.member_id, e.device_id);
    return {};
}

// The single-event form: the callback changes nothing itself and just hands over the event.
std::expected<void, std::string> append_local_team_event(db::Pool& pool, const NewLocalTeamEvent& in) {
    return append_local_team_events_with(
        pool, [&](db::Connection&) -> std::expected<std::vector<NewLocalTeamEvent>, std::string> {
            return std::vector<NewLocalTeamEvent>{in};
        });
}

// None means that the case has no team project, which callers treat as a normal state; only a
// failed read is an error.
std::expected<std::optional<TeamProjectLink>, std::string> load_team_project_link_for_case(
    db::Connection& conn, std::string_view team_id, std::string_view local_case_id) {
    constexpr std::string_view prefix = "读取团队项目关联失败: ";
    auto st = conn.query(
        "SELECT team_project_id, display_name FROM premium_team_project_links "
        "WHERE team_id = ?1 AND local_case_id = ?2",
        team_id, local_case_id);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(db_text(prefix, row.error()));
    if (!*row) return std::optional<TeamProjectLink>();
    // The columns are copied out before the reset, which ends the row.
    TeamProjectLink link{st->column_text(0), st->column_text(1)};
    st->reset();
    return std::optional<TeamProjectLink>(std::move(link));
}

// Success does not mean that an event was written: a blank case, no membership, a membership that
// is not active or a case without a link all return quietly. Callers can therefore report each
// change without asking first whether a team is involved.
std::expected<void, std::string> append_team_event_for_case(db::Pool& pool, const CaseTeamEvent& e) {
    if (core::collapse_unicode_whitespace(e.local_case_id).empty()) return {};
    std::optional<TeamMembership> membership;
    std::optional<TeamProjectLink> link;
    {
        // The scope gives the connection back before the append, which takes its own from the same
        // pool.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(db_text("读取团队成员身份失败: ", conn.error()));
        auto m = load_team_membership(**conn);
        if (!m) return std::unexpected(m.error());
        if (!*m || (*m)->lifecycle_state != "active") return {};
        membership = std::move(**m);
        auto l = load_team_project_link_for_case(**conn, membership->team_id, e.local_case_id);
        if (!l) return std::unexpected(l.error());
        if (!*l) return {};
        link = std::move(**l);
    }
    // Collapsed and cut before the emptiness test, so a text of spaces is refused. This comes
    // after the link check: an unlinked case with an empty text still succeeds.
    const std::string object_key = core::collapse_whitespace_truncate(e.object_key, 160);
    if (object_key.empty()) return std::unexpected("团队事件对象标识为空");
    const std::string summary = core::collapse_whitespace_truncate(e.summary, 120);
    if (summary.empty()) return std::unexpected("团队事件摘要为空");
    const std::string occurred_at = now_utc();
    auto fingerprint = validate_event_material_sha256(
        e.material_sha256 ? std::optional<std::string_view>(*e.material_sha256) : std::nullopt);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    // previous_review_mode is left out here, so events added this way carry no second signature.
    return append_local_team_event(
        pool, NewLocalTeamEvent{membership->team_id, link->team_project_id, membership->local_member_id,
                                membership->local_device_id, e.event_type, e.object_kind, object_key, summary,
                                occurred_at, std::move(*fingerprint)});
}

// Keeps the log of one device in one project within kTeamEventsKeptPerDevice. Every failure is
// logged and swallowed, as the caller's event is already stored.
void trim_team_events(db::Pool& pool, std::string_view team_id, std::string_view team_project_id,
                      std::string_view member_id, std::string_view device_id) {
    auto conn = pool.acquire();
    if (!conn) {
        log_line("[team-events] trim count failed: " + conn.error().text());
        return;
    }
    // Member and owner changes are neither counted nor deleted, however old they are, so a device
    // may hold more rows than the limit. Both statements must use the same filter, or the surplus
    // would be worked out over other rows than those deleted.
    constexpr std::string_view kTrimmable =
        " AND event_type NOT IN ('project_member_added', 'project_member_removed', 'project_owner_transferred')";
    auto count_st = (*conn)->query(
        "SELECT COUNT(*) FROM premium_team_events WHERE team_id = ?1 AND team_project_id = ?2 AND member_id = ?3 "
        "AND device_id = ?4" + std::string(kTrimmable),
        team_id, team_project_id, member_id, device_id);
    if (!count_st) {
        log_line("[team-events] trim count failed: " + count_st.error().text());
        return;
    }
    auto row = count_st->step();
    if (!row || !*row) {
        log_line("[team-events] trim count failed: " + (row ? db::DbError::row_not_found() : row.error()).text());
        return;
    }
    const std::int64_t count = count_st->column_int64(0);
    count_st->reset();
    if (count <= kTeamEventsKeptPerDevice) return;
    // The surplus goes from the lowest device number up: three over the limit deletes the three
    // lowest. The rows are picked in a subquery because plain SQLite builds do not accept ORDER BY
    // and LIMIT on DELETE.
    auto deleted = (*conn)->execute(
        "DELETE FROM premium_team_events WHERE rowid IN (SELECT rowid FROM premium_team_events WHERE team_id = ?1 "
        "AND team_project_id = ?2 AND member_id = ?3 AND device_id = ?4" + std::string(kTrimmable) +
            " ORDER BY device_seq ASC LIMIT ?5)",
        team_id, team_project_id, member_id, device_id, count - kTeamEventsKeptPerDevice);
    if (!deleted) {
        log_line("[team-events] trim failed: " + deleted.error().text());
        return;
    }
    log_line("[team-events] trimmed " + std::to_string(*deleted) + " old events project=" + id12(team_project_id) +
             " member=" + id12(member_id) + " device=" + id12(device_id));
}

// --- rejections ---

std::expected<void, std::string> record_rejected(db::Pool& pool, std::string_view team_id,
                                                 std::string_view team_project_id) {
    // The id can come from a peer's event, so its form is checked before it becomes a counter row.
    // 32 to 40 hexadecimal digits or dashes admit a UUID with its dashes, 36 long, or without
    // them, 32.
    const std::string_view project = core::trim(team_project_id, core::is_ascii_whitespace);
    if (project.size() < 32 || project.size() > 40 ||
        !std::all_of(project.begin(), project.end(), [](char c) { return c == '-' || is_hex(std::string_view(&c, 1)); }))
        return std::unexpected("团队项目标识无效");
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db_text("累计被拒团队事件失败: ", conn.error()));
    // Insert and increment are one statement, so two refusals at the same moment both count.
    auto done = (*conn)->execute(
        "INSERT INTO premium_team_rejected_counts (team_id, team_project_id, rejected_count) VALUES (?1, ?2, 1) "
        "ON CONFLICT (team_id, team_project_id) DO UPDATE SET rejected_count = rejected_count + 1",
        team_id, project);
    if (!done) return std::unexpected(db_text("累计被拒团队事件失败: ", done.error()));
    return {};
}

std::expected<std::int64_t, std::string> load_rejected_count(db::Connection& conn, std::string_view team_id,
                                                             std::string_view team_project_id) {
    constexpr std::string_view prefix = "读取被拒团队事件数失败: ";
    auto st = conn.query(
        "SELECT rejected_count FROM premium_team_rejected_counts WHERE team_id = ?1 AND team_project_id = ?2", team_id,
        team_project_id);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(db_text(prefix, row.error()));
    // No row means that nothing was refused yet, which is 0 and not an error.
    return *row ? st->column_int64(0) : 0;
}

std::string reject_team_event(std::string reason, db::Pool& pool, std::string_view team_id,
                              const WireTeamEvent& event) {
    // Only a key new to the registry raises the count, so a peer that sends the same bad event
    // each round adds one. A failed count is logged, and the caller gets its reason back unchanged
    // either way.
    if (note_rejected_team_event(team_id, event.team_project_id, event.member_id, event.device_id, event.device_seq)) {
        if (auto counted = record_rejected(pool, team_id, event.team_project_id); !counted)
            log_line("[team-events] record_rejected failed: " + counted.error());
    }
    return reason;
}

std::string record_cursor_skip(std::string reason, std::optional<std::int64_t> prev_project_seq, db::Pool& pool,
                               std::string_view team_id, std::string_view team_project_id,
                               std::string_view member_id, std::string_view device_id, std::int64_t device_seq) {
    // Counted without asking the registry, so each call adds one; callers should call it once per
    // skipped number.
    if (auto counted = record_rejected(pool, team_id, team_project_id); !counted)
        log_line("[team-events] record_rejected failed: " + counted.error());
    const std::string now = now_utc();
    auto conn = pool.acquire();
    if (!conn) {
        log_line("[team-events] cursor skip insert failed: " + conn.error().text());
    } else {
        // Leaves a placeholder under the skipped number, with the predecessor if known. OR IGNORE
        // lets a row already stored there stand. The dashes fill the key and summary, and
        // list_team_events leaves the type out of the feed.
        auto done = (*conn)->execute(
            "INSERT OR IGNORE INTO premium_team_events (team_id, team_project_id, member_id, device_id, device_seq, "
            "event_type, object_kind, object_key, summary, occurred_at, received_at, origin, aligned, "
            "prev_project_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, '-', '-', ?7, ?7, 'remote', 0, ?8)",
            team_id, team_project_id, member_id, device_id, device_seq, kCursorSkip, now, prev_project_seq);
        if (!done) log_line("[team-events] cursor skip insert failed: " + done.error().text());
    }
    // The placeholder belongs to the device's log like other rows, so the limit is applied here
    // too.
    trim_team_events(pool, team_id, team_project_id, member_id, device_id);
    return reason;
}

std::expected<void, std::string> mark_team_event_unaligned(db::Connection& conn, std::string_view team_id,
                                                           std::string_view member_id, std::string_view device_id,
                                                           std::int64_t device_seq) {
    // The row stays and only its flag changes. The project is not needed to find it, as device
    // numbers run across the team's projects. Matching no row is not an error.
    auto done = conn.execute(
        "UPDATE premium_team_events SET aligned = 0 WHERE team_id = ?1 AND member_id = ?2 AND device_id = ?3 AND "
        "device_seq = ?4",
        team_id, member_id, device_id, device_seq);
    if (!done) return std::unexpected(db_text("标记未对齐项目事件失败: ", done.error()));
    return {};
}

// --- listing ---

void sort_team_events_newest_first(std::vector<TeamEventRow>& events) {
    // Small keys are sorted and each row is moved once, at the end.
    struct Keyed {
        // The place in the unsorted input, used to fetch the row after sorting.
        std::size_t index;
        // Points into the strings of `events`, so the rows must not move until the sort is done.
        std::string_view shown;
        std::optional<core::SystemTime> at;
        std::int64_t device_seq;
    };
    std::vector<Keyed> keys;
    keys.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        const TeamEventRow& r = events[i];
        // A peer's clock never places an event after this computer received it.
        auto occurred = core::parse_rfc3339(r.occurred_at);
        auto received = core::parse_rfc3339(r.received_at);
        // The receipt time takes over when the event's own time cannot be read or lies after it:
        // an event dated 20 March but received on 5 March is placed at 5 March. If the receipt
        // time cannot be read, the event's own time stands.
        if (!occurred || (received && *received < *occurred))
            keys.push_back({i, r.received_at, received, r.device_seq});
        else
            keys.push_back({i, r.occurred_at, occurred, r.device_seq});
    }
    // Parsed times compare as instants, so different UTC offsets do not matter. Where one is
    // missing, the texts are compared instead. Equal times fall back to the higher device number
    // first, and full ties keep their input order.
    std::stable_sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
        if (a.at && b.at) {
            if (*a.at != *b.at) return *a.at > *b.at;
        } else if (a.shown != b.shown) {
            return a.shown > b.shown;
        }
        return a.device_seq > b.device_seq;
    });
    std::vector<TeamEventRow> sorted;
    sorted.reserve(events.size());
    for (const Keyed& k : keys) sorted.push_back(std::move(events[k.index]));
    events = std::move(sorted);
}

std::expected<std::vector<TeamEventRow>, std::string> list_team_events(db::Pool& pool, std::string_view team_id,
                                                                       std::string_view team_project_id) {
    constexpr std::string_view prefix = "读取团队动态失败: ";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db_text(prefix, conn.error()));
    // The columns are read by position below, so this list and the row's initialiser must change
    // together. There is no ORDER BY or LIMIT: the order depends on comparing parsed times, which
    // happens after loading.
    auto st = (*conn)->query(
        "SELECT team_id, team_project_id, member_id, device_id, device_seq, event_type, object_kind, object_key, "
        "summary, occurred_at, received_at, origin, aligned, signature_hex, material_sha256 FROM premium_team_events "
        "WHERE team_id = ?1 AND team_project_id = ?2 AND event_type <> ?3",
        team_id, team_project_id, kCursorSkip);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    std::vector<TeamEventRow> rows;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(db_text(prefix, more.error()));
        if (!*more) break;
        rows.push_back(TeamEventRow{st->column_text(0),  st->column_text(1),  st->column_text(2),
                                    st->column_text(3),  st->column_int64(4), st->column_text(5),
                                    st->column_text(6),  st->column_text(7),  st->column_text(8),
                                    st->column_text(9),  st->column_text(10), st->column_text(11),
                                    st->column_optional_int64(12), st->column_optional_text(13),
                                    st->column_optional_text(14)});
    }
    // Sorted before it is cut, so that the rows dropped beyond the limit are the oldest. Callers
    // such as the diligence overview rely on this order.
    sort_team_events_newest_first(rows);
    if (rows.size() > kTeamEventListLimit) rows.resize(kTeamEventListLimit);
    return rows;
}

}  // namespace qm::collaboration::team
