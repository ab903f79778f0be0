/*
 * Stores courier results for the parcels of one case and reads them back as views for display. A
 * save checks the scope, trims and bounds its inputs, reconciles the state with the nodes, and
 * upserts one row that it finds again through a keyed digest of carrier and number. The listing
 * calls read rows by column position, then parse the nodes and reconcile the state once more. For
 * a refresh, read_refreshable_case_tracks hands out undelivered rows, case_courier_poll_fields
 * makes the fields that update_case_track_poll writes, and touch_case_track_poll moves just the
 * poll time.
 */
#include "enforcement/express/case_tracks.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/master_key.h"
#include "foundation/db/pool.h"
#include "foundation/db/rows.h"
#include "enforcement/express/carriers.h"

namespace qm::express {
namespace {

// The program's own domain label of the tracking digest (46 bytes); fixed
// for the life of the stored rows, since the unique key matches on it.
constexpr std::string_view kDigestLabel = "quillmark/case-courier-track/tracking-digest/1";
// Stops the build when an edit changes the label's length. An edit that keeps 46 bytes still
// compiles, yet would change the digests all the same.
static_assert(kDigestLabel.size() == 46);

// row_of reads these twelve columns by index, so their order is a contract with it. The per-case
// list selects them and the upsert returns them.
constexpr std::string_view kRowColumns =
    "id, carrier, tracking_masked, tracking_number, phone, state, state_text, delivered, latest_nodes_json, "
    "created_at, updated_at, last_polled_at";

// Converts the statement's current row. A new column must take the same position here, in
// kRowColumns and in the aliased select of list_principal_case_courier_tracks, or the fields after
// it shift.
CaseCourierTrackRow row_of(db::Statement& st) {
    CaseCourierTrackRow r;
    r.id = st.column_text(0);
    r.carrier = st.column_text(1);
    r.tracking_masked = st.column_text(2);
    r.tracking_number = st.column_optional_text(3);
    r.phone = st.column_optional_text(4);
    r.state = st.column_text(5);
    r.state_text = st.column_text(6);
    r.delivered = st.column_int64(7) != 0;
    r.latest_nodes_json = st.column_text(8);
    r.created_at = st.column_text(9);
    r.updated_at = st.column_text(10);
    r.last_polled_at = st.column_text(11);
    return r;
}

// Writes n as eight bytes, highest first: 300 becomes six zero bytes, then 0x01 and 0x2C. The
// fixed width lets the digest message be split in one way only.
void append_length(std::string& out, std::uint64_t n) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (i * 8)) & 0xFF));
}

// All or nothing: the first row that fails to convert ends the loop, and its error takes the place
// of the whole list.
std::expected<std::vector<CaseCourierTrackView>, std::string> views_of(const std::vector<CaseCourierTrackRow>& rows) {
    std::vector<CaseCourierTrackView> out;
    for (const auto& r : rows) {
        auto v = case_track_view_from_row(r);
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
    }
    return out;
}

}  // namespace

// A plain memset just before destruction may be dropped by the optimizer as a dead store;
// OPENSSL_cleanse is made not to be.
void CourierDigestKey::wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

core::Json CaseCourierTrackView::to_json() const {
    core::Json j = core::Json::object();
    j["id"] = id;
    j["carrier"] = carrier;
    j["trackingNumber"] = tracking_number;
    // A missing phone goes out as an explicit null, so the key is present in either case.
    j["phone"] = phone ? core::Json(*phone) : core::Json(nullptr);
    j["state"] = state;
    j["stateText"] = state_text;
    j["delivered"] = delivered;
    j["nodes"] = nodes_to_json(nodes);
    j["createdAt"] = created_at;
    j["updatedAt"] = updated_at;
    j["lastPolledAt"] = last_polled_at;
    return j;
}

// One query checks that the workspace is an unarchived 'case' workspace of this very case, that
// the case is unarchived too, and that both share the data space with the principal. A failed
// connection or query gives the same code as a real mismatch, so callers cannot tell them apart.
std::expected<void, std::string> ensure_case_courier_scope(db::Pool& pool, const CaseCourierScope& s) {
    const std::unexpected<std::string> not_found(std::string("courier_scope_not_found"));
    // Blank ids are turned away before a connection is taken from the pool.
    for (const auto* t : {&s.data_space_id, &s.workspace_id, &s.case_id, &s.principal_id})
        if (core::is_blank(*t)) return not_found;
    auto conn = pool.acquire();
    if (!conn) return not_found;
    // The binds follow the placeholder numbers, not the order of the struct: principal, workspace,
    // data space, case.
    auto st = conn->get().query(
        "SELECT EXISTS (SELECT 1 FROM workbench_workspaces workspace "
        "JOIN case_files case_file ON case_file.id = workspace.case_id AND case_file.data_space_id = workspace.data_space_id "
        "JOIN execution_principals principal ON principal.id = ?1 AND principal.data_space_id = workspace.data_space_id "
        "WHERE workspace.id = ?2 AND workspace.data_space_id = ?3 AND workspace.scope_kind = 'case' "
        "AND workspace.case_id = ?4 AND workspace.archived_at IS NULL AND case_file.archived_at IS NULL)",
        s.principal_id, s.workspace_id, s.data_space_id, s.case_id);
    if (!st) return not_found;
    auto row = st->step();
    // EXISTS yields one row holding 0 or 1, so the 0 is the ordinary mismatch; a step error or a
    // missing row is treated like it.
    if (!row || !*row || st->column_int64(0) == 0) return not_found;
    return {};
}

// Copies the loaded key into a CourierDigestKey, which wipes itself. The reason for a failed load
// is folded into one code.
std::expected<CourierDigestKey, std::string> load_courier_digest_key(const std::filesystem::path& master_key_path) {
    auto key = credentials::load_master_key(master_key_path);
    if (!key) return std::unexpected(std::string("courier_digest_key_unavailable"));
    return CourierDigestKey(key->bytes());
}

// Computes HMAC-SHA256 over the label, a zero byte, and then carrier and number, each behind its
// length. Nothing is trimmed or case-folded here, so callers must pass the trimmed texts, as the
// save does, or the same parcel gets another digest. A 2-byte carrier and a 12-byte number make a
// message of 46 + 1 + 8 + 2 + 8 + 12 = 77 bytes.
std::string case_courier_tracking_digest(const CourierDigestKey& key, std::string_view carrier,
                                         std::string_view tracking_number) {
    std::string message(kDigestLabel);
    message.push_back('\0');
    // Without the lengths, carrier "ab" with number "c" and carrier "a" with number "bc" would run
    // together into the same message.
    append_length(message, carrier.size());
    message.append(carrier);
    append_length(message, tracking_number.size());
    message.append(tracking_number);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // SHA-256 fills 32 bytes of out and sets len to that, so the loop below yields 64 hex
    // characters.
    HMAC(EVP_sha256(), key.bytes().data(), static_cast<int>(key.bytes().size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first and in lowercase: the byte 0xAF becomes "af". The stored digests are
        // matched as text, so this form must not change.
        hex += kHex[out[i] >> 4];
        hex += kHex[out[i] & 15];
    }
    return hex;
}

// Keeps the last four characters behind four stars: "SF1234567890" has 12, the cut falls at
// character 8, and the result is "****7890". Counting scalars instead of bytes keeps the cut from
// splitting a UTF-8 sequence.
std::string mask_tracking_number(std::string_view tracking_number) {
    const std::string_view t = core::trim_unicode_whitespace(tracking_number);
    const std::size_t n = core::count_scalars(t);
    // n is unsigned, so n - 4 would wrap round to a huge offset for texts this short.
    if (n < 4) return "****" + std::string(t);
    return "****" + std::string(t.substr(core::byte_offset_of_scalar(t, n - 4)));
}

// Drops all but the ASCII digits and shows the last two, so "12-34" gives "**34". With fewer than
// two digits there is no mask, and the upsert then keeps the one already stored.
std::optional<std::string> mask_phone_suffix(std::string_view phone) {
    std::string digits;
    for (char c : phone)
        if (c >= '0' && c <= '9') digits += c;
    if (digits.size() < 2) return std::nullopt;
    return "**" + digits.substr(digits.size() - 2);
}

// Returns the trimmed text, or the caller's code both for an empty and for an overlong one.
std::expected<std::string, std::string> required_courier_text(std::string_view text, std::string_view code,
                                                              std::size_t limit) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    // The limit counts UTF-8 bytes after trimming. With a limit of 64, a name of 21 three-byte
    // characters (63 bytes) passes and one of 22 (66 bytes) is refused.
    if (t.empty() || t.size() > limit) return std::unexpected(std::string(code));
    return std::string(t);
}

// Absent and blank both succeed with an empty optional; only a text over the limit, again in bytes
// after trimming, is an error.
std::expected<std::optional<std::string>, std::string> optional_courier_text(const std::optional<std::string>& text,
                                                                             std::string_view code, std::size_t limit) {
    if (!text || core::is_blank(*text)) return std::optional<std::string>();
    const std::string_view t = core::trim_unicode_whitespace(*text);
    if (t.size() > limit) return std::unexpected(std::string(code));
    return std::optional<std::string>(std::string(t));
}

// Turns one poll answer into the column values that the save and update_case_track_poll write.
// Only the emptiness and length of the state are checked, not whether it is a known one.
std::expected<CaseCourierPollFields, std::string> case_courier_poll_fields(std::string_view carrier,
                                                                           std::string_view state,
                                                                           std::string_view state_text,
                                                                           const std::vector<TrackNode>& nodes) {
    CaseCourierPollFields f;
    auto s = required_courier_text(state, "courier_state_required", 32);
    if (!s) return std::unexpected(s.error());
    auto t = required_courier_text(state_text, "courier_state_text_required", 128);
    if (!t) return std::unexpected(t.error());
    f.state = *s;
    f.state_text = *t;
    // This is a first value from the state alone; the reconcile step below also gets the nodes and
    // works on state, text and flag together.
    f.delivered = is_signed_state(f.state);
    // Must come before the JSON is built, so that the columns and the receipt carry the same
    // reconciled state.
    reconcile_track_state(f.state, f.state_text, f.delivered, nodes);
    // The same kept nodes go into the column and the receipt, so the two cannot disagree.
    const core::Json kept = nodes_to_json(nodes, 100);
    f.latest_nodes_json = kept.dump();
    core::Json receipt = core::Json::object();
    receipt["carrier"] = std::string(carrier);
    receipt["nodes"] = kept;
    receipt["state"] = f.state;
    receipt["stateText"] = f.state_text;
    f.provider_receipt_json = receipt.dump();
    return f;
}

// Builds the display form of a stored row. Nodes that are not valid JSON, or not of the expected
// shape, fail the row as corrupt instead of showing it with an empty history.
std::expected<CaseCourierTrackView, std::string> case_track_view_from_row(const CaseCourierTrackRow& row) {
    const std::unexpected<std::string> corrupt(std::string("courier_track_corrupt"));
    auto parsed = core::parse_json(row.latest_nodes_json);
    CaseCourierTrackView v;
    if (!parsed || !nodes_from_json(*parsed, v.nodes)) return corrupt;
    v.id = row.id;
    v.carrier = row.carrier;
    v.state = row.state;
    v.state_text = row.state_text;
    v.delivered = row.delivered;
    // Reconciled again on reading, so the view follows the current rules even for a row written
    // under earlier ones; the stored row is left as it is.
    reconcile_track_state(v.state, v.state_text, v.delivered, v.nodes);
    // A row without a usable full number shows the masked one, so the view has something to
    // display.
    v.tracking_number = row.tracking_number && !core::is_blank(*row.tracking_number) ? *row.tracking_number
                                                                                     : row.tracking_masked;
    // A blank phone is left unset and so reaches the JSON as null.
    if (row.phone && !core::is_blank(*row.phone)) v.phone = row.phone;
    v.created_at = row.created_at;
    v.updated_at = row.updated_at;
    v.last_polled_at = row.last_polled_at;
    return v;
}

// The match is on part of the trigger's message, so rewording it there without changing it here
// would turn a scope refusal into a general write failure.
bool is_courier_scope_refusal(std::string_view db_error_text) {
    return db_error_text.find("case courier scope must be exact") != std::string_view::npos;
}

// Inserts the parcel or updates the row that already holds it, then returns the view of the row as
// stored. The checks run in the order scope, carrier, number, phone, state, and the first failure
// is returned before anything is written.
std::expected<CaseCourierTrackView, std::string> save_case_courier_track(
    db::Pool& pool, const CaseCourierScope& scope, const CourierDigestKey& key, std::string_view carrier_in,
    std::string_view number_in, const std::optional<std::string>& phone_in, std::string_view state,
    std::string_view state_text, const std::vector<TrackNode>& nodes) {
    // This check and the insert are separate steps; a scope that closes in between is caught by
    // the refusal test after step().
    if (auto ok = ensure_case_courier_scope(pool, scope); !ok) return std::unexpected(ok.error());
    auto carrier = required_courier_text(carrier_in, "courier_carrier_required", 64);
    if (!carrier) return std::unexpected(carrier.error());
    auto number = required_courier_text(number_in, "courier_tracking_number_required", 128);
    if (!number) return std::unexpected(number.error());
    auto phone = optional_courier_text(phone_in, "courier_input_invalid", 32);
    if (!phone) return std::unexpected(phone.error());
    auto fields = case_courier_poll_fields(*carrier, state, state_text, nodes);
    if (!fields) return std::unexpected(fields.error());
    // Digest and mask take the trimmed texts, so the same number with stray spaces finds the same
    // row.
    const std::string digest = case_courier_tracking_digest(key, *carrier, *number);
    const std::string masked = mask_tracking_number(*number);
    // The first star unwraps the result, already known to be good; the second is reached only when
    // a phone was given.
    const std::optional<std::string> phone_masked = *phone ? mask_phone_suffix(**phone) : std::nullopt;
    const std::string now = core::now_rfc3339();
    // Used only for a new row. On a conflict the stored id and created_at stay, since the update
    // list names neither.
    const std::string id = core::new_uuid_v4();
    const std::unexpected<std::string> write_failed(std::string("courier_track_write_failed"));
    auto conn = pool.acquire();
    if (!conn) return write_failed;
    // True when the new answer is 'pending' but the row already has nodes: a poll that found
    // nothing yet must not erase known history. The test compares text, so an empty node list has
    // to be stored as exactly "[]".
    static constexpr const char* kKeep =
        "(excluded.state = 'pending' AND case_courier_tracks.latest_nodes_json <> '[]')";
    const std::string keep(kKeep);
    // The five CASE columns share one condition, so state, text, flag, nodes and receipt come from
    // the same poll. The right-hand sides see the row as it was before the update, so their order
    // does not matter. COALESCE keeps an earlier phone when this save brings none. digest_version
    // is part of the conflict key, so another version would insert a second row.
    const std::string sql =
        "INSERT INTO case_courier_tracks (id, data_space_id, workspace_id, case_id, principal_id, carrier, "
        "digest_version, tracking_digest, tracking_masked, phone_suffix_masked, tracking_number, phone, "
        "phone_suffix_protected, state, state_text, delivered, latest_nodes_json, provider_receipt_json, created_at, "
        "updated_at, last_polled_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'hmac-sha256-v1', ?7, ?8, ?9, ?10, ?11, NULL, ?12, "
        "?13, ?14, ?15, ?16, ?17, ?17, ?17) "
        "ON CONFLICT (data_space_id, workspace_id, case_id, principal_id, carrier, digest_version, tracking_digest) "
        "DO UPDATE SET tracking_masked = excluded.tracking_masked, "
        "phone_suffix_masked = COALESCE(excluded.phone_suffix_masked, case_courier_tracks.phone_suffix_masked), "
        "tracking_number = excluded.tracking_number, "
        "phone = COALESCE(excluded.phone, case_courier_tracks.phone), "
        "state = CASE WHEN " + keep + " THEN case_courier_tracks.state ELSE excluded.state END, "
        "state_text = CASE WHEN " + keep + " THEN case_courier_tracks.state_text ELSE excluded.state_text END, "
        "delivered = CASE WHEN " + keep + " THEN case_courier_tracks.delivered ELSE excluded.delivered END, "
        "latest_nodes_json = CASE WHEN " + keep +
        " THEN case_courier_tracks.latest_nodes_json ELSE excluded.latest_nodes_json END, "
        "provider_receipt_json = CASE WHEN " + keep +
        " THEN case_courier_tracks.provider_receipt_json ELSE excluded.provider_receipt_json END, "
        "updated_at = excluded.updated_at, last_polled_at = excluded.last_polled_at "
        "RETURNING " + std::string(kRowColumns);
    // The bind order must match ?1 to ?17; now is the last and fills all three time columns of a
    // new row.
    auto st = conn->get().query(sql, id, scope.data_space_id, scope.workspace_id, scope.case_id, scope.principal_id,
                                *carrier, digest, masked, phone_masked, *number, *phone, fields->state,
                                fields->state_text, static_cast<std::int64_t>(fields->delivered ? 1 : 0),
                                fields->latest_nodes_json, fields->provider_receipt_json, now);
    if (!st) return write_failed;
    auto row = st->step();
    if (!row) {
        // The trigger's abort shows up when the statement runs, so it is looked for in the step
        // error and not in the query error above.
        if (is_courier_scope_refusal(row.error().text()))
            return std::unexpected(std::string("courier_scope_not_found"));
        return write_failed;
    }
    if (!*row) return write_failed;
    // Read from RETURNING, so the view shows kept nodes or an earlier phone where the upsert
    // preserved them, not merely the input.
    const CaseCourierTrackRow saved = row_of(*st);
    auto view = case_track_view_from_row(saved);
    if (!view) return write_failed;
    return view;
}

// Lists the rows that match all four scope ids, newest update first; the id settles equal times so
// that the order is stable.
std::expected<std::vector<CaseCourierTrackView>, std::string> list_case_courier_tracks(db::Pool& pool,
                                                                                      const CaseCourierScope& s) {
    std::vector<CaseCourierTrackRow> rows;
    auto read = db::each_row(
        pool,
        "SELECT " + std::string(kRowColumns) +
            " FROM case_courier_tracks WHERE data_space_id = ?1 AND workspace_id = ?2 AND case_id = ?3 AND "
            "principal_id = ?4 ORDER BY updated_at DESC, id DESC",
        [&](db::Statement& st) { rows.push_back(row_of(st)); }, s.data_space_id, s.workspace_id, s.case_id,
        s.principal_id);
    if (!read) return std::unexpected(std::string("courier_track_read_failed"));
    return views_of(rows);
}

namespace {
// Ends inside the WHERE clause with a trailing space, so further conditions are added with AND. ?1
// is the data space and ?2 the principal in both queries that use it.
constexpr std::string_view kLiveJoins =
    " FROM case_courier_tracks t "
    "JOIN workbench_workspaces w ON w.id = t.workspace_id AND w.data_space_id = t.data_space_id "
    "JOIN case_files c ON c.id = t.case_id AND c.data_space_id = t.data_space_id "
    "JOIN execution_principals p ON p.id = t.principal_id AND p.data_space_id = t.data_space_id "
    "WHERE t.data_space_id = ?1 AND t.principal_id = ?2 ";
// Hides parcels whose workspace or case is archived, or whose workspace now belongs to another
// case.
constexpr std::string_view kLiveCase =
    "AND w.scope_kind = 'case' AND w.case_id = t.case_id AND w.archived_at IS NULL AND c.archived_at IS NULL ";
}  // namespace

// Spans all live cases of one principal. The columns are those of kRowColumns in the same order,
// with the alias that the joins need because other tables also have an id.
std::expected<std::vector<CaseCourierTrackView>, std::string> list_principal_case_courier_tracks(
    db::Pool& pool, std::string_view data_space_id, std::string_view principal_id) {
    std::vector<CaseCourierTrackRow> rows;
    auto read = db::each_row(
        pool,
        "SELECT t.id, t.carrier, t.tracking_masked, t.tracking_number, t.phone, t.state, t.state_text, t.delivered, "
        "t.latest_nodes_json, t.created_at, t.updated_at, t.last_polled_at" +
            std::string(kLiveJoins) + std::string(kLiveCase) + "ORDER BY t.updated_at DESC, t.id DESC",
        [&](db::Statement& st) { rows.push_back(row_of(st)); }, std::string(data_space_id), std::string(principal_id));
    if (!read) return std::unexpected(std::string("courier_track_read_failed"));
    return views_of(rows);
}

// Picks what can still be polled: live case, full number present, not delivered. The longest
// unpolled come first, so a run that stops early has served those.
std::expected<std::vector<RefreshableCaseTrack>, std::string> read_refreshable_case_tracks(
    db::Pool& pool, std::string_view data_space_id, std::string_view principal_id) {
    std::vector<RefreshableCaseTrack> rows;
    auto read = db::each_row(
        pool,
        "SELECT t.id, t.carrier, t.tracking_number, t.phone, t.state, t.state_text, t.delivered, t.latest_nodes_json, "
        "t.created_at, t.last_polled_at" +
            std::string(kLiveJoins) + "AND t.tracking_number IS NOT NULL AND t.delivered = 0 " + std::string(kLiveCase) +
            "ORDER BY t.last_polled_at ASC, t.id ASC",
        [&](db::Statement& st) {
            // Filled by position, so the select list and the fields of RefreshableCaseTrack must
            // keep one order; swapped neighbouring strings would still compile.
            rows.push_back({st.column_text(0), st.column_text(1), st.column_optional_text(2), st.column_optional_text(3),
                            st.column_text(4), st.column_text(5), st.column_int64(6) != 0, st.column_text(7),
                            st.column_text(8), st.column_text(9)});
        },
        std::string(data_space_id), std::string(principal_id));
    if (!read) return std::unexpected(std::string("courier_track_read_failed"));
    return rows;
}

// Moves only last_polled_at, which sends the row to the back of the refresh order without making
// it look newly updated in the lists. An id that matches nothing changes no row, and the count is
// not looked at.
std::expected<void, std::string> touch_case_track_poll(db::Pool& pool, std::string_view id,
                                                       std::string_view data_space_id, std::string_view principal_id,
                                                       std::string_view time) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::string("courier_track_write_failed"));
    auto r = conn->get().execute(
        "UPDATE case_courier_tracks SET last_polled_at = ?1 WHERE id = ?2 AND data_space_id = ?3 AND principal_id = ?4",
        std::string(time), std::string(id), std::string(data_space_id), std::string(principal_id));
    if (!r) return std::unexpected(std::string("courier_track_write_failed"));
    return {};
}

// Replaces state, nodes and receipt outright, without the keep rule of the upsert, so stored nodes
// survive only if f carries them. Both times are set to the same moment.
std::expected<void, std::string> update_case_track_poll(db::Pool& pool, std::string_view id,
                                                        std::string_view data_space_id, std::string_view principal_id,
                                                        const CaseCourierPollFields& f, std::string_view time) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::string("courier_track_write_failed"));
    auto r = conn->get().execute(
        "UPDATE case_courier_tracks SET state = ?1, state_text = ?2, delivered = ?3, latest_nodes_json = ?4, "
        "provider_receipt_json = ?5, updated_at = ?6, last_polled_at = ?6 WHERE id = ?7 AND data_space_id = ?8 AND "
        "principal_id = ?9",
        f.state, f.state_text, static_cast<std::int64_t>(f.delivered ? 1 : 0), f.latest_nodes_json,
        f.provider_receipt_json, std::string(time), std::string(id), std::string(data_space_id),
        std::string(principal_id));
    if (!r) return std::unexpected(std::string("courier_track_write_failed"));
    return {};
}

}  // namespace qm::express
