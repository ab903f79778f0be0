/*
 * Signs, checks, stores and publishes versions of team artifacts, each a signed header whose body
 * may be absent. Versions from peers pass field checks, roster and signature checks and a sequence
 * check before they are written. Local edits wait in a coalescing publisher, then get a number, a
 * parent and a signature inside one immediate transaction. Both paths build the same signing
 * bytes, make room under the quota before inserting, and afterwards copy the body to rows with the
 * same fingerprint before trimming old bodies. The helpers acquire their own pool connections, so
 * callers close their connection scopes first.
 */
#include "channels/team/team_artifacts.h"

#include <algorithm>
#include <deque>
#include <set>
#include <thread>
#include <tuple>

#include "foundation/base/diagnostic_log.h"
#include "channels/lan/json_records.h"
#include "channels/team/team_crypto.h"
#include "channels/team/team_events.h"
#include "channels/team/team_projects.h"
#include "channels/team/team_reviews.h"
#include "channels/team/team_store.h"
#include "foundation/core/encoding.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/trim.h"
#include "foundation/core/words.h"

namespace t = qm::collaboration::team;
using qm::core::json_field;
using qm::core::JsonFieldInfo;

// Ties the members of the status struct to the camelCase keys that encode_json_text writes.
// Readers of the JSON depend on these strings, so renaming a C++ member must leave its key alone.
template <>
struct qm::core::JsonRecord<t::TeamArtifactShareStatus> {
    static constexpr std::string_view name = "TeamArtifactShareStatus";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::TeamArtifactShareStatus::team_artifact_id>("teamArtifactId"),
        json_field<&t::TeamArtifactShareStatus::team_project_id>("teamProjectId"),
        json_field<&t::TeamArtifactShareStatus::local_document_id>("localDocumentId"),
        json_field<&t::TeamArtifactShareStatus::local_revision>("localRevision"),
        json_field<&t::TeamArtifactShareStatus::sharing_enabled>("sharingEnabled"),
        json_field<&t::TeamArtifactShareStatus::title>("title"),
        json_field<&t::TeamArtifactShareStatus::kind>("kind"),
        json_field<&t::TeamArtifactShareStatus::version_count>("versionCount"),
        json_field<&t::TeamArtifactShareStatus::latest_author_member_id>("latestAuthorMemberId"),
        json_field<&t::TeamArtifactShareStatus::latest_author_display_name>("latestAuthorDisplayName"),
        json_field<&t::TeamArtifactShareStatus::latest_authored_at>("latestAuthoredAt"),
    };
};

namespace qm::collaboration::team {

namespace {

// Fixed for every installation of a team: a peer signs and checks the
// same bytes.
constexpr std::string_view kArtifactLabelV1 = "quillmark.team-artifact.v1";

void log_line(std::string line) { base::append_diagnostic_log_line(std::move(line)); }

std::string db_text(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.text(); }

// An empty string passes, since there is no character to object to; the callers test the exact
// length beside it.
bool is_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Shortens an id for log lines; it must not be used for comparing, as different ids can share
// their first characters.
std::string id12(std::string_view id) { return core::collapse_whitespace_truncate(id, 12); }

// Fixed width and byte order make the signed bytes equal on every machine: 258 becomes 00 00 00 00
// 00 00 01 02.
std::string big_endian_8(std::int64_t value) {
    std::string out(8, '\0');
    // The unsigned copy makes the right shift bring in zero bits and gives negative input a
    // defined form: -1 becomes eight ff bytes.
    auto v = static_cast<std::uint64_t>(value);
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
        v >>= 8;
    }
    return out;
}

// One integer of a one-row aggregate.
std::expected<std::int64_t, db::DbError> scalar_int(db::Statement& st) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(db::DbError::row_not_found());
    const std::int64_t v = st.column_is_null(0) ? 0 : st.column_int64(0);
    st.reset();
    return v;
}

// Prepares, binds and reads in one call. It also serves the INSERT ... RETURNING that allocates
// sequence numbers, because SQLite makes all the changes of such a statement during the first
// step, before it hands out a row.
template <class... Args>
std::expected<std::int64_t, db::DbError> query_int(db::Connection& c, std::string_view sql, const Args&... args) {
    auto st = c.query(sql, args...);
    if (!st) return std::unexpected(st.error());
    return scalar_int(*st);
}

// One mutex for the whole process, built on first use. It puts local publishes in line, whichever
// pool they use; writers in other processes are held off by the immediate transaction instead.
std::mutex& artifact_publish_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

// --- field rules ---

std::expected<std::string, std::string> parse_team_artifact_id(std::string_view id) {
    // Artifact ids follow the same rule as project ids; only the error text differs. Callers
    // should keep the returned value, not their input, as the form to store and compare.
    auto parsed = parse_team_project_id(id);
    if (!parsed) return std::unexpected("团队成果标识无效");
    return parsed;
}

// Accepts surrounding ASCII whitespace and upper-case digits, and returns 64 lower-case hex
// digits. Later comparisons and SQL lookups are exact text matches, so a fingerprint from outside
// has to pass here first.
std::expected<std::string, std::string> normalize_version_sha256(std::string_view text) {
    std::string s(core::trim(text, core::is_ascii_whitespace));
    if (s.size() != 64 || !is_hex(s)) return std::unexpected("成果版本指纹无效");
    // Adding 32 turns an ASCII capital into its small letter: 'A' is 65 and becomes 97, 'a'.
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'A' && c <= 'F' ? char(c + 32) : c; });
    return s;
}

// Allows 1 to 64 ASCII letters, digits or underscores after trimming. Case is kept, so "Memo" and
// "memo" are different kinds. Blank input fails here; publishing replaces a blank kind with the
// default before it would call this.
std::expected<std::string, std::string> validate_artifact_kind(std::string_view kind) {
    const std::string_view k = core::trim(kind, core::is_ascii_whitespace);
    const bool ok = !k.empty() && k.size() <= 64 && std::all_of(k.begin(), k.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!ok) return std::unexpected("成果类型无效");
    return std::string(k);
}

// `now` comes from the caller, so one clock reading can serve both this check and the receive time
// stored with the row.
std::expected<std::string, std::string> normalize_authored_at(std::string_view text, core::SystemTime now) {
    auto at = normalize_unsigned_event_time(text, now);
    if (!at) return std::unexpected("成果版本时间无效");
    return at;
}

// --- signature ---

std::expected<std::string, std::string> artifact_signing_payload(std::string_view team_id,
                                                                 const ArtifactVersionHeader& h) {
    // Thirteen items go in, in an order that signer and checker must share; changing the order,
    // adding an item or dropping one makes existing signatures fail. The length prefixes keep
    // neighbours apart: without them "ab" then "c" would give the same bytes as "a" then "bc".
    // signature_hex stays out, as it does not exist yet when signing.
    std::string out;
    std::expected<void, std::string> ok;
    // Once one append fails, the later ones are skipped, so the error returned at the end is the
    // first one and `out` is not handed over half built.
    auto item = [&](std::string_view part) {
        if (ok) ok = append_length_prefixed(out, part);
    };
    item(kArtifactLabelV1);
    item(team_id);
    item(h.team_project_id);
    item(h.team_artifact_id);
    item(h.version_sha256);
    // A version without a parent still contributes an empty item, so the items after it keep their
    // place.
    item(h.parent_sha256.value_or(""));
    item(h.title);
    item(h.kind);
    item(h.author_member_id);
    item(h.author_device_id);
    item(big_endian_8(h.artifact_seq));
    item(big_endian_8(h.prev_artifact_seq));
    // The time is signed as text, not as an instant. Two spellings of the same moment give
    // different bytes, so a checker must use the spelling that was signed.
    item(h.authored_at);
    if (!ok) return std::unexpected(ok.error());
    return out;
}

// Set every signed field before calling, as a later change to one breaks the signature. Whatever
// signature_hex already holds is ignored. An Ed25519 signature has 64 bytes, so the result is 128
// hex digits.
std::expected<std::string, std::string> sign_artifact_version(std::string_view identity_pkcs8,
                                                              std::string_view team_id,
                                                              const ArtifactVersionHeader& header) {
    auto bytes = artifact_signing_payload(team_id, header);
    if (!bytes) return std::unexpected(bytes.error());
    auto sig = sign_with_team_identity_key(identity_pkcs8, *bytes);
    if (!sig) return std::unexpected(sig.error());
    return core::hex_encode(*sig);
}

// Checks the header exactly as given; a caller holding unnormalized fields must first put them
// into the form that was signed. Success means that this device key signed it for this team, and
// says nothing about whether the device belongs to the author.
std::expected<void, std::string> verify_artifact_version_signature(std::string_view device_pubkey_hex,
                                                                   std::string_view team_id,
                                                                   const ArtifactVersionHeader& header) {
    constexpr std::string_view kInvalid = "成果版本签名无效";
    const std::string_view sig_hex = header.signature_hex;
    if (sig_hex.size() != 128 || !is_hex(sig_hex)) return std::unexpected(std::string(kInvalid));
    // Length and digits are tested before decoding: 64 hex digits for the 32-byte key. A bad key
    // gets its own message, so a broken roster entry can be told from a bad signature.
    auto pub = device_pubkey_hex.size() == 64 && is_hex(device_pubkey_hex) ? decode_team_hex(device_pubkey_hex, 32)
                                                                           : std::unexpected(std::string());
    if (!pub) return std::unexpected("成果设备公钥无效");
    auto sig = decode_team_hex(sig_hex, 64);
    if (!sig) return std::unexpected(std::string(kInvalid));
    auto bytes = artifact_signing_payload(team_id, header);
    if (!bytes) return std::unexpected(bytes.error());
    if (!verify_team_ed25519(*pub, *bytes, *sig)) return std::unexpected(std::string(kInvalid));
    return {};
}

// --- refusals ---

bool remember_rejection_key(std::string_view team_id, std::string_view key_a, std::string_view key_b) {
    using Key = std::tuple<std::string, std::string, std::string>;
    // Returns true when the triple is not among those remembered, and remembers it. The memory is
    // shared by the whole process and starts empty with it. `known` answers the lookup and `order`
    // keeps the age; both must hold the same keys, which is why they change together under one
    // lock.
    static std::mutex mu;
    static std::set<Key> known;
    static std::deque<Key> order;
    constexpr std::size_t kCapacity = 4096;
    Key key{std::string(team_id), std::string(key_a), std::string(key_b)};
    std::lock_guard lock(mu);
    if (known.contains(key)) return false;
    // At 4096 entries the oldest makes room, so the 4097th distinct key drops the first one, which
    // would count as new if it came back. A repeated key returns earlier and does not become
    // younger.
    if (known.size() >= kCapacity) {
        // The set entry goes first, because front() refers to the element that pop_front destroys.
        known.erase(order.front());
        order.pop_front();
    }
    // The set takes a copy before the deque takes the original; in the other order the set would
    // receive a moved-from key.
    known.insert(key);
    order.push_back(std::move(key));
    return true;
}

void record_artifact_rejection(db::Pool& pool, std::string_view team_id, std::string_view team_project_id,
                               std::string_view key_a, std::string_view key_b) {
    // A peer that keeps sending the same refused version is recorded once as long as its key is
    // remembered, instead of adding a record per delivery. A failure to record is logged and does
    // not reach the caller.
    if (!remember_rejection_key(team_id, key_a, key_b)) return;
    if (auto done = record_rejected(pool, team_id, team_project_id); !done)
        log_line("[team-artifacts] record_rejected failed: " + done.error());
}

void reject_artifact_version(db::Pool& pool, std::string_view team_id, std::string_view team_project_id,
                             std::string_view team_artifact_id, std::string_view version_sha256,
                             std::string_view reason) {
    // The log line is written for every refusal, while the record behind it is limited to one per
    // remembered artifact and fingerprint.
    log_line("[team-artifacts] rejected " + std::string(reason));
    record_artifact_rejection(pool, team_id, team_project_id, team_artifact_id, version_sha256);
}

// --- bodies and quota ---

void trim_team_artifact_bodies(db::Pool& pool, std::string_view team_id, std::string_view team_artifact_id) {
    // Clears the text of older versions and leaves their rows, so headers, signatures and sequence
    // numbers survive. It runs in two steps: list the fingerprints of the newest rows that have a
    // body, then set the body of the others to NULL. Problems are only logged, because the version
    // that led here is already stored.
    auto conn = pool.acquire();
    if (!conn) {
        log_line("[team-artifacts] trim bodies list failed: " + conn.error().text());
        return;
    }
    std::vector<std::string> kept;
    {
        // Newest means last received here, not last authored. The fingerprint as second sort key
        // gives rows with the same receive time a repeatable order.
        auto st = (*conn)->query(
            "SELECT version_sha256 FROM premium_team_artifact_versions WHERE team_id = ?1 AND team_artifact_id = ?2 "
            "AND body IS NOT NULL ORDER BY received_at DESC, version_sha256 DESC LIMIT ?3",
            team_id, team_artifact_id, kArtifactBodiedFingerprintsKept);
        if (!st) {
            log_line("[team-artifacts] trim bodies list failed: " + st.error().text());
            return;
        }
        for (;;) {
            auto row = st->step();
            if (!row) {
                log_line("[team-artifacts] trim bodies list failed: " + row.error().text());
                return;
            }
            if (!*row) break;
            kept.push_back(st->column_text(0));
        }
    }
    // An empty list means that no row has a body, so there is nothing to clear and no statement
    // with an empty IN list is built.
    if (kept.empty()) return;
    std::string sql =
        "UPDATE premium_team_artifact_versions SET body = NULL WHERE team_id = ?1 AND team_artifact_id = ?2 "
        "AND body IS NOT NULL AND version_sha256 NOT IN (";
    // Numbers 1 and 2 are taken by team and artifact, so the fingerprints start at 3: two of them
    // give "?3, ?4". The bind loop below has to use the same offset.
    for (std::size_t i = 0; i < kept.size(); ++i) sql += (i ? ", ?" : "?") + std::to_string(i + 3);
    sql += ")";
    // The SQL text changes with the number of kept fingerprints, hence the uncached prepare.
    auto st = (*conn)->prepare_uncached(sql);
    auto fail = [](const db::DbError& e) { log_line("[team-artifacts] trim bodies failed: " + e.text()); };
    if (!st) return fail(st.error());
    (void)st->bind_text(1, team_id);
    (void)st->bind_text(2, team_artifact_id);
    for (std::size_t i = 0; i < kept.size(); ++i) (void)st->bind_text(static_cast<int>(i + 3), kept[i]);
    if (auto row = st->step(); !row) fail(row.error());
}

std::expected<void, std::string> fill_same_fingerprint_bodies(db::Pool& pool, std::string_view team_id,
                                                              std::string_view team_artifact_id,
                                                              std::string_view version_sha256, std::string_view body) {
    constexpr std::string_view prefix = "同步同指纹成果正文失败: ";
    // Equal fingerprints within an artifact mean equal text, so one body can serve rows of
    // different authors. An empty body is not spread, and rows that already have one are left as
    // they are.
    if (body.empty()) return {};
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db_text(prefix, conn.error()));
    auto done = (*conn)->execute(
        "UPDATE premium_team_artifact_versions SET body = ?1 WHERE team_id = ?2 AND team_artifact_id = ?3 "
        "AND version_sha256 = ?4 AND body IS NULL",
        body, team_id, team_artifact_id, version_sha256);
    if (!done) return std::unexpected(db_text(prefix, done.error()));
    return {};
}

std::expected<std::optional<std::string>, std::string> load_artifact_body_by_fingerprint(
    db::Pool& pool, std::string_view team_id, std::string_view team_artifact_id, std::string_view version_sha256) {
    constexpr std::string_view prefix = "读取同指纹成果正文失败: ";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db_text(prefix, conn.error()));
    // Whichever author's row comes back will do, since the fingerprint fixes the text. An empty
    // optional means that no such row holds a body, which callers must keep apart from a database
    // error.
    auto st = (*conn)->query(
        "SELECT body FROM premium_team_artifact_versions WHERE team_id = ?1 AND team_artifact_id = ?2 "
        "AND version_sha256 = ?3 AND body IS NOT NULL LIMIT 1",
        team_id, team_artifact_id, version_sha256);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(db_text(prefix, row.error()));
    if (!*row) return std::optional<std::string>();
    std::string body = st->column_text(0);
    st->reset();
    return std::optional<std::string>(std::move(body));
}

std::expected<void, std::string> enforce_artifact_version_quota(db::Pool& pool, std::string_view team_id,
                                                                std::string_view team_project_id,
                                                                std::string_view team_artifact_id,
                                                                std::string_view member_id,
                                                                std::string_view device_id) {
    // Call this before inserting: it makes room for exactly one more version of this author on
    // this device, first within the artifact, then within the project. Other devices, even of the
    // same member, have their own allowance and are not touched.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db_text("读取成果版本配额失败: ", conn.error()));
    db::Connection& c = **conn;
    auto of_artifact = query_int(c,
                                 "SELECT COUNT(*) FROM premium_team_artifact_versions WHERE team_id = ?1 AND "
                                 "team_artifact_id = ?2 AND author_member_id = ?3 AND author_device_id = ?4",
                                 team_id, team_artifact_id, member_id, device_id);
    if (!of_artifact) return std::unexpected(db_text("读取成果版本配额失败: ", of_artifact.error()));
    // The row about to be added is counted in. With a limit of 10 and 12 rows held, 12 - 9 = 3 are
    // deleted, 9 remain, and the insert brings the count back to 10.
    if (*of_artifact >= kArtifactVersionsPerDevice) {
        // Lowest sequence numbers go first, so the device's latest versions stay. The inner SELECT
        // carries the ORDER BY and LIMIT, which a plain SQLite DELETE accepts only when built with
        // a special option.
        auto done = c.execute(
            "DELETE FROM premium_team_artifact_versions WHERE rowid IN (SELECT rowid FROM "
            "premium_team_artifact_versions WHERE team_id = ?1 AND team_artifact_id = ?2 AND author_member_id = ?3 "
            "AND author_device_id = ?4 ORDER BY artifact_seq ASC LIMIT ?5)",
            team_id, team_artifact_id, member_id, device_id, *of_artifact - (kArtifactVersionsPerDevice - 1));
        if (!done) return std::unexpected(db_text("淘汰本设备旧成果版本失败: ", done.error()));
    }
    // Counted after the first deletion, so rows just removed do not cost the project further ones.
    auto of_project = query_int(c,
                                "SELECT COUNT(*) FROM premium_team_artifact_versions WHERE team_id = ?1 AND "
                                "team_project_id = ?2 AND author_member_id = ?3 AND author_device_id = ?4",
                                team_id, team_project_id, member_id, device_id);
    if (!of_project) return std::unexpected(db_text("读取作者设备项目版本配额失败: ", of_project.error()));
    if (*of_project >= kArtifactProjectVersionsPerDevice) {
        // The oldest rows are picked across the whole project, so publishing one artifact can
        // remove versions of another.
        auto done = c.execute(
            "DELETE FROM premium_team_artifact_versions WHERE rowid IN (SELECT rowid FROM "
            "premium_team_artifact_versions WHERE team_id = ?1 AND team_project_id = ?2 AND author_member_id = ?3 "
            "AND author_device_id = ?4 ORDER BY artifact_seq ASC LIMIT ?5)",
            team_id, team_project_id, member_id, device_id, *of_project - (kArtifactProjectVersionsPerDevice - 1));
        if (!done) return std::unexpected(db_text("淘汰本设备本项目旧成果版本失败: ", done.error()));
    }
    return {};
}

// --- ingest ---

std::string_view artifact_ingest_outcome_name(ArtifactIngestOutcome outcome) {
    switch (outcome) {
        case ArtifactIngestOutcome::stored: return "stored";
        case ArtifactIngestOutcome::unchanged: return "unchanged";
        case ArtifactIngestOutcome::deferred: return "deferred";
        case ArtifactIngestOutcome::rejected: return "rejected";
    }
    // Reached only with a value outside the enum; it keeps control from running off the end of the
    // function.
    return "rejected";
}

std::expected<ArtifactIngestOutcome, std::string> ingest_remote_artifact_version(
    db::Pool& pool, const TeamRoster& roster, std::string_view sender_device_id, const ArtifactVersionHeader& h,
    const std::optional<std::string>& body) {
    // Decides in a fixed order: field shape, roster, signature, then what is already held, then
    // sequence. A fault in the version itself is an outcome, `rejected`, while database trouble is
    // the error of the expected. Nothing is written to the version table before the signature has
    // been checked. The sender may be another device than the author, which matters for gaps in
    // the sequence.
    const std::string& team = roster.team_id;
    std::string project = h.team_project_id;
    std::string artifact = h.team_artifact_id;
    std::string fingerprint = h.version_sha256;
    // Captures by reference, so a refusal is recorded under the normalized ids as soon as they
    // exist and under the raw ones before that. Different spellings of one id then fall on the
    // same rejection key.
    auto refuse = [&](std::string_view reason) {
        reject_artifact_version(pool, team, project, artifact, fingerprint, reason);
        return ArtifactIngestOutcome::rejected;
    };

    auto p = parse_team_project_id(h.team_project_id);
    if (!p) return refuse("团队项目标识无效");
    project = *p;
    auto a = parse_team_artifact_id(h.team_artifact_id);
    if (!a) return refuse("团队成果标识无效");
    artifact = *a;
    auto f = normalize_version_sha256(h.version_sha256);
    if (!f) return refuse("成果版本指纹无效");
    fingerprint = *f;
    if (core::trim(h.signature_hex, core::is_ascii_whitespace).empty()) return refuse("拒绝无签名成果版本");
    // Only the shape of the parent is checked. The parent may be unknown here, for example because
    // its row was removed by the quota.
    if (h.parent_sha256 && !normalize_version_sha256(*h.parent_sha256)) return refuse("成果父版本指纹无效");
    // The same cut as in publishing. The collapsed title is what the signature check sees and what
    // is stored, so both sides must keep the same limit of 80.
    const std::string title = core::collapse_whitespace_truncate(h.title, 80);
    if (title.empty()) return refuse("成果标题为空");
    auto kind = validate_artifact_kind(h.kind);
    if (!kind) return refuse("成果类型无效");
    // A declared size past the bound is refused whether or not the body
    // came along: its row could never be stored.
    if (h.byte_size > kArtifactBodyMaxBytes || (body && std::ssize(*body) > kArtifactBodyMaxBytes))
        return refuse("成果正文超过 1MB");
    if (body) {
        // An exact text comparison, which works because the fingerprint was put into lower case
        // above.
        if (core::sha256_hex(*body) != fingerprint) return refuse("成果正文指纹不符");
        if (std::ssize(*body) != h.byte_size) return refuse("成果正文长度不符");
    }
    if (h.artifact_seq < 1) return refuse("成果版本序号无效");
    // 0 stands for no earlier version. With sequence 5, a predecessor of 3 passes, while 5 or 6 is
    // refused.
    if (h.prev_artifact_seq < 0 || h.prev_artifact_seq >= h.artifact_seq) return refuse("成果版本前驱序号无效");
    // Read once, so the time check and received_at refer to the same moment.
    const core::SystemTime now = core::system_clock_instance().now();
    auto authored_at = normalize_authored_at(h.authored_at, now);
    if (!authored_at) return refuse("成果版本时间无效");

    // Three states: unset means no such row; set around an empty value means a row without its
    // body; set around a text means the row is complete. Testing `held` therefore asks about the
    // row and `*held` about the body.
    std::optional<std::optional<std::string>> held;  // the row, with its body or none
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(db_text("读取已有成果版本失败: ", conn.error()));
        auto st = (*conn)->query(
            "SELECT body FROM premium_team_artifact_versions WHERE team_id = ?1 AND team_artifact_id = ?2 AND "
            "version_sha256 = ?3 AND author_member_id = ?4 AND author_device_id = ?5",
            team, artifact, fingerprint, h.author_member_id, h.author_device_id);
        if (!st) return std::unexpected(db_text("读取已有成果版本失败: ", st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(db_text("读取已有成果版本失败: ", row.error()));
        if (*row) {
            held.emplace(st->column_is_null(0) ? std::nullopt : std::optional<std::string>(st->column_text(0)));
            st->reset();
        }
    }

    const TeamRosterDevice* device = find_team_member_device(roster, h.author_device_id);
    const TeamRosterMember* member = find_roster_member(roster, h.author_member_id);
    if (!device || !member) {
        // Without a roster entry there is no key to check against. A version already held stays
        // and is reported as unchanged, a new one is refused, so removing a member closes the door
        // without deleting earlier work.
        if (!held) return refuse("作者已移出，拒收新版本");
        return ArtifactIngestOutcome::unchanged;
    }
    // The two lookups above are independent: a header naming member A and a device of member B
    // would find both. This ties the device to the named member.
    if (std::none_of(member->devices.begin(), member->devices.end(),
                     [&](const TeamRosterDevice& d) { return d.device_id == h.author_device_id; }))
        return refuse("成果作者设备不属于该成员");
    // The publisher signs the cleaned title and kind and normalized fingerprint, so the check uses
    // those forms. Time, parent, author ids and sequence numbers stay as received.
    ArtifactVersionHeader signed_form = h;
    signed_form.team_project_id = project;
    signed_form.team_artifact_id = artifact;
    signed_form.version_sha256 = fingerprint;
    signed_form.title = title;
    signed_form.kind = *kind;
    if (!verify_artifact_version_signature(device->device_pubkey, team, signed_form))
        return refuse("成果版本签名无效");

    if (held) {
        if (!body) return ArtifactIngestOutcome::unchanged;
        // The row is complete, so this delivery changes nothing for it. Its stored text is still
        // offered to rows of the same fingerprint that lack one.
        if (*held) {
            if (auto filled = fill_same_fingerprint_bodies(pool, team, artifact, fingerprint, **held); !filled)
                return std::unexpected(filled.error());
            return ArtifactIngestOutcome::unchanged;
        }
        {
            auto conn = pool.acquire();
            if (!conn) return std::unexpected(db_text("写入成果正文失败: ", conn.error()));
            // The IS NULL condition makes this harmless if another task has filled the body since
            // the lookup: no row matches and the existing text stays.
            auto done = (*conn)->execute(
                "UPDATE premium_team_artifact_versions SET body = ?1 WHERE team_id = ?2 AND team_artifact_id = ?3 "
                "AND version_sha256 = ?4 AND author_member_id = ?5 AND author_device_id = ?6 AND body IS NULL",
                *body, team, artifact, fingerprint, h.author_member_id, h.author_device_id);
            if (!done) return std::unexpected(db_text("写入成果正文失败: ", done.error()));
        }
        if (auto filled = fill_same_fingerprint_bodies(pool, team, artifact, fingerprint, *body); !filled)
            return std::unexpected(filled.error());
        // Trimming comes after filling, because filling can give several older rows a body and so
        // exceed what should be kept.
        trim_team_artifact_bodies(pool, team, artifact);
        // Reviews of this project are tried again now that the text is present. A failure is only
        // logged, as the body is already written.
        if (auto replayed = replay_team_review_events(pool, team, project); !replayed)
            log_line("[team-artifacts] replay reviews after body failed: " + replayed.error());
        return ArtifactIngestOutcome::stored;
    }

    // Highest number held from this author's device in this project, across its artifacts, or 0 if
    // there is none. It is the counterpart of prev_artifact_seq, which the publisher computes over
    // the same set.
    std::int64_t last = 0;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(db_text("读取成果版本序号失败: ", conn.error()));
        auto highest = query_int(**conn,
                                 "SELECT COALESCE(MAX(artifact_seq), 0) FROM premium_team_artifact_versions WHERE "
                                 "team_id = ?1 AND team_project_id = ?2 AND author_member_id = ?3 AND "
                                 "author_device_id = ?4",
                                 team, project, h.author_member_id, h.author_device_id);
        if (!highest) return std::unexpected(db_text("读取成果版本序号失败: ", highest.error()));
        last = *highest;
    }
    // Numbers are taken in rising order: with 7 as the highest held, a version numbered 6 is left
    // out as unchanged, even though its row was not found above.
    if (h.artifact_seq <= last) return ArtifactIngestOutcome::unchanged;
    // A forwarded version must follow directly on what is held. With last = 3, sequence 5 with
    // predecessor 4 is deferred when another device brings it, because version 4 has not arrived.
    // The same header from the author's own device is accepted despite the gap.
    if (h.author_device_id != sender_device_id && h.prev_artifact_seq != last) {
        log_line("[team-artifacts] deferred forwarded gap seq=" + std::to_string(h.artifact_seq) +
                 " prev=" + std::to_string(h.prev_artifact_seq) + " last=" + std::to_string(last) +
                 " author_device=" + id12(h.author_device_id) + " sender=" + id12(sender_device_id));
        return ArtifactIngestOutcome::deferred;
    }
    // Placed after the sequence checks, so old rows are not deleted for a version that ends up
    // unchanged or deferred.
    if (auto quota = enforce_artifact_version_quota(pool, team, project, artifact, h.author_member_id,
                                                    h.author_device_id);
        !quota)
        return std::unexpected(quota.error());
    std::optional<std::string> stored_body = body;
    // A header that came alone takes its text from another row with the same fingerprint. If there
    // is none, the row is stored with a NULL body, and a later delivery that brings the text fills
    // it through the `held` branch above.
    if (!stored_body) {
        auto known = load_artifact_body_by_fingerprint(pool, team, artifact, fingerprint);
        if (!known) return std::unexpected(known.error());
        stored_body = std::move(*known);
    }
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(db_text("写入远端成果版本失败: ", conn.error()));
        // OR IGNORE makes a row that breaks a uniqueness rule be skipped instead of failing the
        // call. authored_at is the author's time, received_at this computer's; the latter orders
        // versions in trimming and in the share status.
        auto done = (*conn)->execute(
            "INSERT OR IGNORE INTO premium_team_artifact_versions (team_id, team_project_id, team_artifact_id, "
            "version_sha256, parent_sha256, title, kind, body, byte_size, author_member_id, author_device_id, "
            "authored_at, received_at, signature_hex, origin, artifact_seq, prev_artifact_seq) VALUES (?1, ?2, ?3, "
            "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 'remote', ?15, ?16)",
            team, project, artifact, fingerprint, h.parent_sha256, title, *kind, stored_body, h.byte_size,
            h.author_member_id, h.author_device_id, *authored_at, core::format_rfc3339(now), h.signature_hex,
            h.artifact_seq, h.prev_artifact_seq);
        if (!done) return std::unexpected(db_text("写入远端成果版本失败: ", done.error()));
    }
    if (stored_body) {
        if (auto filled = fill_same_fingerprint_bodies(pool, team, artifact, fingerprint, *stored_body); !filled)
            return std::unexpected(filled.error());
        trim_team_artifact_bodies(pool, team, artifact);
    }
    // A review that arrived before its version takes effect now.
    if (auto replayed = replay_team_review_events(pool, team, project); !replayed)
        log_line("[team-artifacts] replay reviews after version failed: " + replayed.error());
    return ArtifactIngestOutcome::stored;
}

// --- share status ---

std::string team_artifact_share_status_json(const TeamArtifactShareStatus& status) {
    return core::encode_json_text(status);
}

std::expected<std::optional<std::int64_t>, std::string> read_document_revision(db::Pool& pool,
                                                                               std::string_view document_id) {
    // An empty optional means that no document has this id, which differs from an error: the share
    // status then simply has no local revision.
    constexpr std::string_view prefix = "读取文稿版本号失败: ";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db_text(prefix, conn.error()));
    auto st = (*conn)->query("SELECT revision FROM workbench_documents WHERE id = ?1", document_id);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(db_text(prefix, row.error()));
    if (!*row) return std::optional<std::int64_t>();
    const std::int64_t revision = st->column_int64(0);
    st->reset();
    return std::optional<std::int64_t>(revision);
}

std::expected<TeamArtifactShareStatus, std::string> load_team_artifact_share_status(db::Pool& pool,
                                                                                    std::string_view team_id,
                                                                                    std::string_view team_artifact_id) {
    // Starts from the link row, so an artifact without a link is an error even if versions of it
    // exist. A link without versions is valid and gives an empty title, the default kind, no
    // author or time and a count of 0.
    TeamArtifactShareStatus out;
    out.team_artifact_id = std::string(team_artifact_id);
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(db_text("读取成果分享状态失败: ", conn.error()));
        db::Connection& c = **conn;
        // Shared by the four subqueries so that title, kind, author and time follow one ordering,
        // the last received version first. Changing it in one place only could mix fields of
        // different versions.
        constexpr std::string_view latest =
            "FROM premium_team_artifact_versions v WHERE v.team_id = l.team_id AND v.team_artifact_id = "
            "l.team_artifact_id ORDER BY v.received_at DESC, v.version_sha256 DESC LIMIT 1";
        auto st = c.query("SELECT l.team_project_id, l.local_document_id, l.sharing_enabled, "
                          "COALESCE((SELECT v.title " + std::string(latest) + "), ''), "
                          "COALESCE((SELECT v.kind " + std::string(latest) + "), 'workbench_document'), "
                          "(SELECT v.author_member_id " + std::string(latest) + "), "
                          "(SELECT v.authored_at " + std::string(latest) + ") "
                          "FROM premium_team_artifact_links l WHERE l.team_id = ?1 AND l.team_artifact_id = ?2",
                          team_id, team_artifact_id);
        if (!st) return std::unexpected(db_text("读取成果分享状态失败: ", st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(db_text("读取成果分享状态失败: ", row.error()));
        if (!*row) return std::unexpected("找不到这份团队成果");
        out.team_project_id = st->column_text(0);
        if (!st->column_is_null(1)) out.local_document_id = st->column_text(1);
        // Any stored number other than 1 reads as sharing switched off.
        out.sharing_enabled = st->column_int64(2) == 1;
        out.title = st->column_text(3);
        out.kind = st->column_text(4);
        if (!st->column_is_null(5)) out.latest_author_member_id = st->column_text(5);
        if (!st->column_is_null(6)) out.latest_authored_at = st->column_text(6);
        st->reset();
        auto count = query_int(c,
                               "SELECT COUNT(*) FROM premium_team_artifact_versions WHERE team_id = ?1 AND "
                               "team_artifact_id = ?2",
                               team_id, team_artifact_id);
        if (!count) return std::unexpected(db_text("读取成果版本数失败: ", count.error()));
        out.version_count = *count;
    }
    // Done after the block above, so its connection has been given up before
    // read_document_revision acquires one from the same pool.
    if (out.local_document_id) {
        auto revision = read_document_revision(pool, *out.local_document_id);
        if (!revision) return std::unexpected(revision.error());
        out.local_revision = *revision;
    }
    return out;
}

// --- publish ---

std::expected<std::optional<ArtifactVersionHeader>, std::string> publish_local_artifact_version(
    db::Pool& pool, const ArtifactPublishRequest& in, const ArtifactPublishHooks& hooks) {
    // Returns the signed header on success and an empty optional when this device already holds
    // this text for the artifact. Checks that need no key come first, so a refused or repeated
    // request neither leases the identity key nor uses up a sequence number.
    if (std::ssize(in.body) > kArtifactBodyMaxBytes) return std::unexpected(std::string(kArtifactTooLargeToShare));
    TeamMembership membership;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(db_text("读取团队成员身份失败: ", conn.error()));
        auto m = load_team_membership(**conn);
        if (!m) return std::unexpected(m.error());
        if (!*m) return std::unexpected("尚未加入团队");
        membership = std::move(**m);
    }
    // The request names its team itself and may have waited in the coalescing publisher, so it is
    // compared with the membership as it is now.
    if (membership.team_id != in.team_id) return std::unexpected("团队不匹配");
    const std::string& member = membership.local_member_id;
    const std::string& device = membership.local_device_id;
    const std::string title = core::collapse_whitespace_truncate(in.title, 80);
    if (title.empty()) return std::unexpected("成果标题为空");
    // A blank kind takes the default, while a kind that is present but malformed is an error and
    // is not replaced.
    std::string kind(kDefaultArtifactKind);
    if (!core::trim(in.kind, core::is_ascii_whitespace).empty()) {
        auto k = validate_artifact_kind(in.kind);
        if (!k) return std::unexpected(k.error());
        kind = std::move(*k);
    }
    const std::string fingerprint = core::sha256_hex(in.body);
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(db_text("读取成果版本失败: ", conn.error()));
        // Looks at every version held from this device, not just the latest. After publishing text
        // A and then B, publishing A again finds its old row and adds nothing.
        auto held = query_int(**conn,
                              "SELECT COUNT(*) FROM premium_team_artifact_versions WHERE team_id = ?1 AND "
                              "team_artifact_id = ?2 AND version_sha256 = ?3 AND author_member_id = ?4 AND "
                              "author_device_id = ?5",
                              in.team_id, in.team_artifact_id, fingerprint, member, device);
        if (!held) return std::unexpected(db_text("读取成果版本失败: ", held.error()));
        if (*held > 0) return std::optional<ArtifactVersionHeader>();
    }
    auto leased = lease_local_team_identity_key(pool);
    if (!leased) return std::unexpected(leased.error());
    // Three outcomes as well: an error, no key available, or a key. Leasing before the lock means
    // that a missing key stops the call before rows are evicted or a number is taken.
    if (!*leased) return std::unexpected("本机团队身份钥不可用，成果版本未外发");
    WipedTeamKey key = std::move(**leased);

    ArtifactVersionHeader header;
    {
        // Held from the quota step through the commit, so two local publishes cannot both see the
        // same previous version and name the same parent.
        std::lock_guard serial(artifact_publish_lock());
        if (auto quota = enforce_artifact_version_quota(pool, in.team_id, in.team_project_id, in.team_artifact_id,
                                                        member, device);
            !quota)
            return std::unexpected(quota.error());

        std::optional<std::pair<std::string, std::string>> previous, adopted;  // fingerprint, time
        {
            auto conn = pool.acquire();
            if (!conn) return std::unexpected(db_text("读取上一本机成果版本失败: ", conn.error()));
            // Restricted to rows created here: this finds the version the local text grew from,
            // with its time for comparison with the last adoption.
            auto st = (*conn)->query(
                "SELECT version_sha256, received_at FROM premium_team_artifact_versions WHERE team_id = ?1 AND "
                "team_artifact_id = ?2 AND author_member_id = ?3 AND author_device_id = ?4 AND origin = 'local' "
                "ORDER BY received_at DESC, version_sha256 DESC LIMIT 1",
                in.team_id, in.team_artifact_id, member, device);
            if (!st) return std::unexpected(db_text("读取上一本机成果版本失败: ", st.error()));
            auto row = st->step();
            if (!row) return std::unexpected(db_text("读取上一本机成果版本失败: ", row.error()));
            if (*row) previous.emplace(st->column_text(0), st->column_text(1));
            st->reset();
            auto ad = (*conn)->query(
                "SELECT source_version_sha256, adopted_at FROM premium_team_artifact_adoptions WHERE team_id = ?1 "
                "AND team_artifact_id = ?2 ORDER BY adopted_at DESC LIMIT 1",
                in.team_id, in.team_artifact_id);
            if (!ad) return std::unexpected(db_text("读取最近采用成果版本失败: ", ad.error()));
            auto arow = ad->step();
            if (!arow) return std::unexpected(db_text("读取最近采用成果版本失败: ", arow.error()));
            if (*arow) adopted.emplace(ad->column_text(0), ad->column_text(1));
            ad->reset();
        }
        std::optional<std::string> parent;
        // The later of the two events is the parent: own version on 1 March, adoption on 2 March,
        // so the adopted one wins; on a tie the own version does. The times are compared as text,
        // which gives time order only while both columns use the same format and offset.
        if (previous && adopted)
            parent = adopted->second > previous->second ? adopted->first : previous->first;
        else if (previous)
            parent = previous->first;
        else if (adopted)
            parent = adopted->first;

        // An immediate transaction takes SQLite's write lock at the start, so no other connection
        // can add a version between reading the highest number and inserting the new row. An early
        // return below leaves without committing.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return std::unexpected(db_text("开启成果版本事务失败: ", txn.error()));
        db::Connection& c = txn->conn();
        // Starting value for a device whose counter row does not exist yet, taken over the whole
        // team and not just this project. Once the counter exists, this value no longer has an
        // effect.
        auto floor = query_int(c,
                               "SELECT COALESCE(MAX(artifact_seq), 0) + 1 FROM premium_team_artifact_versions "
                               "WHERE team_id = ?1 AND author_member_id = ?2 AND author_device_id = ?3",
                               in.team_id, member, device);
        if (!floor) return std::unexpected(db_text("读取成果版本序号失败: ", floor.error()));
        // next_seq holds the number for the next call, so the one to use now is next_seq - 1. With
        // 7 as the highest stored and no counter, floor is 8, 9 is inserted and 8 returned; the
        // next call raises 9 to 10 and returns 9. Because the counter is stored apart from the
        // versions, deleting rows does not make a number come round again.
        auto seq = query_int(c,
                             "INSERT INTO premium_team_artifact_seq (team_id, member_id, device_id, next_seq) "
                             "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (team_id, member_id, device_id) DO UPDATE SET "
                             "next_seq = next_seq + 1 RETURNING next_seq - 1",
                             in.team_id, member, device, *floor + 1);
        if (!seq) return std::unexpected(db_text("分配成果版本序号失败: ", seq.error()));
        if (*seq < 1) return std::unexpected("成果版本序号无效");
        // Numbers run per device across the team, predecessors per project. If project A gets 1,
        // project B gets 2 and A gets 3, the last one has predecessor 1. A receiver of project A
        // can thus tell a number used elsewhere from a version it is missing.
        auto prev = query_int(c,
                              "SELECT COALESCE(MAX(artifact_seq), 0) FROM premium_team_artifact_versions WHERE "
                              "team_id = ?1 AND team_project_id = ?2 AND author_member_id = ?3 AND "
                              "author_device_id = ?4",
                              in.team_id, in.team_project_id, member, device);
        if (!prev) return std::unexpected(db_text("读取成果版本序号失败: ", prev.error()));
        const std::string at = core::format_rfc3339(core::system_clock_instance().now());
        // The initializers go by position and must follow the member order of the struct. The
        // signature stays empty until the next step.
        header = ArtifactVersionHeader{in.team_project_id, in.team_artifact_id, fingerprint, parent, title, kind,
                                       std::ssize(in.body), member, device, at, {}, *seq, *prev};
        // Signing has to wait until here, as the sequence numbers are part of the signed bytes.
        // The key is then moved into a temporary that ends at once, before the result is examined,
        // so it is not kept through the insert and commit.
        auto sig = sign_artifact_version(key.bytes, in.team_id, header);
        { WipedTeamKey gone = std::move(key); }
        if (!sig) return std::unexpected(sig.error());
        header.signature_hex = std::move(*sig);
        // Without OR IGNORE, a uniqueness conflict is an error here, and the transaction is left
        // uncommitted. Parameter 12 appears twice, so authored_at and received_at of a local
        // version are the same text.
        auto inserted = c.execute(
            "INSERT INTO premium_team_artifact_versions (team_id, team_project_id, team_artifact_id, version_sha256, "
            "parent_sha256, title, kind, body, byte_size, author_member_id, author_device_id, authored_at, "
            "received_at, signature_hex, origin, artifact_seq, prev_artifact_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
            "?7, ?8, ?9, ?10, ?11, ?12, ?12, ?13, 'local', ?14, ?15)",
            in.team_id, in.team_project_id, in.team_artifact_id, fingerprint, parent, title, kind, in.body,
            header.byte_size, member, device, at, header.signature_hex, header.artifact_seq,
            header.prev_artifact_seq);
        if (!inserted) return std::unexpected(db_text("写入本机成果版本失败: ", inserted.error()));
        // Runs with the row inserted but not committed and the write lock still held, so a hook
        // that writes through another connection would be blocked by this transaction.
        if (hooks.after_version_insert) hooks.after_version_insert();
        if (auto done = txn->commit(); !done) return std::unexpected(db_text("提交成果版本失败: ", done.error()));
    }

    // Must follow the commit: this helper writes through a connection of its own, which the open
    // transaction would hold off. The version is permanent by now, so an error from here on does
    // not undo it.
    if (auto filled = fill_same_fingerprint_bodies(pool, in.team_id, in.team_artifact_id, fingerprint, in.body);
        !filled)
        return std::unexpected(filled.error());
    trim_team_artifact_bodies(pool, in.team_id, in.team_artifact_id);
    std::optional<std::string> local_case;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(db_text("读取团队项目关联失败: ", conn.error()));
        auto st = (*conn)->query(
            "SELECT local_case_id FROM premium_team_project_links WHERE team_id = ?1 AND team_project_id = ?2",
            in.team_id, in.team_project_id);
        if (!st) return std::unexpected(db_text("读取团队项目关联失败: ", st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(db_text("读取团队项目关联失败: ", row.error()));
        // A missing link row and a link without a case both leave this empty, and the version is
        // then published without a case event.
        if (*row && !st->column_is_null(0)) local_case = st->column_text(0);
        st->reset();
    }
    if (local_case) {
        // The event text shows up to 40 characters of the title and the first 8 digits of the
        // fingerprint. The version is already committed, so a failed event is logged and the
        // header still returned.
        auto appended = append_team_event_for_case(
            pool, CaseTeamEvent{*local_case, "artifact_version_shared", "artifact", in.team_artifact_id,
                                "更新了成果《" + core::collapse_whitespace_truncate(title, 40) + "》 " +
                                    fingerprint.substr(0, 8),
                                std::nullopt});
        if (!appended) log_line("[team-artifacts] version event failed: " + appended.error());
    }
    return std::optional<ArtifactVersionHeader>(std::move(header));
}

// --- coalesced publish ---

CoalescedArtifactPublisher::CoalescedArtifactPublisher(const core::Clock& clock, WaitUntil wait_until,
                                                       std::chrono::seconds quiet)
    : clock_(clock), wait_until_(std::move(wait_until)), quiet_(quiet) {}

void CoalescedArtifactPublisher::schedule(const db::V5Database& database, std::string_view local_document_id,
                                          ArtifactPublishRequest request) {
    // Requests are merged per team and local document, so edits to one document do not delay
    // another. Each call starts a task of its own, and the generation decides which of them
    // publishes. With a quiet time of 10 s and calls at 0, 2 and 4 s, tasks wake at 10, 12 and 14
    // s and only the third still matches.
    std::string key = request.team_id + ":" + std::string(local_document_id);
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(generations_mu_);
        std::uint64_t& g = generations_[key];
        // A new key starts at 0, so its first generation is 1. Stopping at the maximum avoids
        // wrapping round to numbers that older tasks may carry.
        if (g != UINT64_MAX) ++g;
        generation = g;
    }
    {
        std::lock_guard lock(pending_mu_);
        // The newest request replaces the one waiting, so an intermediate text is not published
        // when a later one arrives in time.
        pending_.insert_or_assign(key, Pending{database, std::move(request)});
    }
    // Computed in the calling thread, so a slow thread start does not lengthen the quiet time.
    const core::SteadyTime due = clock_.steady_now() + quiet_;
    {
        std::lock_guard lock(running_mu_);
        // Counted before the thread exists; otherwise wait_idle could see 0 between this call and
        // the start of the task.
        ++running_;
    }
    // The detached thread uses `this`, so the publisher has to outlive its tasks: either wait_idle
    // before destroying it or do not destroy it at all.
    std::thread([this, key = std::move(key), generation, due] { run(key, generation, due); }).detach();
}

void CoalescedArtifactPublisher::run(std::string key, std::uint64_t generation, core::SteadyTime due) {
    wait_until_(due);
    std::optional<Pending> request;
    bool current = false;
    {
        std::lock_guard lock(generations_mu_);
        // A later schedule for the same key has raised the number, in which case this task leaves
        // the request to the later one and just finishes.
        current = generations_[key] == generation;
    }
    if (current) {
        std::lock_guard lock(pending_mu_);
        // A schedule may slip in between the check and this point. Its newer request is then
        // published here, and its own task later finds the entry gone and does nothing.
        if (auto it = pending_.find(key); it != pending_.end()) {
            request.emplace(std::move(it->second));
            pending_.erase(it);
        }
    }
    if (request) {
        // Runs with none of the publisher's mutexes held, so new edits can be scheduled during the
        // database work. An unchanged text yields an empty success and is not logged.
        auto published = publish_local_artifact_version(request->database.pool(), request->request);
        if (!published) log_line("[team-artifacts] coalesced publish failed: " + published.error());
    }
    std::lock_guard lock(running_mu_);
    --running_;
    // Notifying under the lock keeps a waiter from returning, and its owner from destroying the
    // condition variable, before this call is done.
    running_cv_.notify_all();
}

void CoalescedArtifactPublisher::wait_idle() {
    // Waits for outdated tasks too, as they also sleep until their due time. With a clock moved by
    // hand, move it past the last due time first, or this blocks.
    std::unique_lock lock(running_mu_);
    running_cv_.wait(lock, [&] { return running_ == 0; });
}

// The static local is initialized once even if several threads arrive together, so the whole
// process shares one set of generations and waiting requests.
CoalescedArtifactPublisher& process_artifact_publisher() {
    // Never destroyed: its waiting tasks may outlive the end of main.
    static auto* publisher = new CoalescedArtifactPublisher(
        core::system_clock_instance(), [](core::SteadyTime due) { std::this_thread::sleep_until(due); });
    return *publisher;
}

void schedule_coalesced_artifact_publish(const db::V5Database& database, std::string_view local_document_id,
                                         ArtifactPublishRequest request) {
    // Returns without waiting for the publish; a failure there appears in the diagnostic log, not
    // here.
    process_artifact_publisher().schedule(database, local_document_id, std::move(request));
}

}  // namespace qm::collaboration::team
