// Parcels tracked for one case, for one principal, in the case's own
// workspace (table case_courier_tracks). Every write and read passes the
// exact-scope rule; a parcel's identity within the case is a keyed digest
// of carrier and number under the vault's master key; the number and the
// phone suffix are also kept masked for display.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "enforcement/express/records.h"

namespace qm::db {
class Pool;
}

namespace qm::express {

// The four ids that together own a track. They are also the first columns of the upsert's conflict
// key, so the same parcel in two cases makes two rows.
struct CaseCourierScope {
    std::string data_space_id;
    std::string workspace_id;
    std::string case_id;
    std::string principal_id;
};

// One row as read from the table, before its nodes are parsed; case_track_view_from_row turns it
// into a view.
struct CaseCourierTrackRow {
    std::string id;
    std::string carrier;
    std::string tracking_masked;
    // May be null, in which case the masked number stands in for it in the view and the row is not
    // offered for refresh.
    std::optional<std::string> tracking_number;
    std::optional<std::string> phone;
    std::string state;
    std::string state_text;
    bool delivered = false;
    // A JSON array as text, "[]" when no nodes are known; the upsert compares against that very
    // text.
    std::string latest_nodes_json;
    std::string created_at;
    std::string updated_at;
    // Moves with each recorded poll, while updated_at stays put when a poll is merely noted by
    // touch_case_track_poll.
    std::string last_polled_at;
};

// What the lists and the save hand out: nodes parsed, state reconciled with them, and one number
// to show.
struct CaseCourierTrackView {
    std::string id;
    std::string carrier;
    // The full number if the row has one, otherwise the masked form beginning with "****".
    std::string tracking_number;
    std::optional<std::string> phone;
    std::string state;
    std::string state_text;
    bool delivered = false;
    std::vector<TrackNode> nodes;
    std::string created_at;
    std::string updated_at;
    std::string last_polled_at;
    core::Json to_json() const;
};

// The result columns of one poll, already trimmed and reconciled. Make it through
// case_courier_poll_fields so that flag, nodes and receipt agree.
struct CaseCourierPollFields {
    std::string state;
    std::string state_text;
    std::string latest_nodes_json;
    // Carrier, nodes, state and state text in one JSON object, built from the same values as the
    // other fields.
    std::string provider_receipt_json;
    bool delivered = false;
};

// The vault's 32-byte master key, zeroed when dropped.
class CourierDigestKey {
public:
    CourierDigestKey() = default;
    explicit CourierDigestKey(const std::array<std::uint8_t, 32>& b) : bytes_(b) {}
    // An array has nothing to steal, so moving copies the bytes and then wipes the source, leaving
    // one live copy.
    CourierDigestKey(CourierDigestKey&& o) noexcept : bytes_(o.bytes_) { o.wipe(); }
    // With assignment and copying off, a key can be handed on only by move construction, and the
    // old holder is zeroed.
    CourierDigestKey& operator=(CourierDigestKey&&) = delete;
    CourierDigestKey(const CourierDigestKey&) = delete;
    ~CourierDigestKey() { wipe(); }
    // Gives a reference into this object; it must not be used after the key is moved from or
    // destroyed.
    const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

private:
    void wipe();
    std::array<std::uint8_t, 32> bytes_{};
};

// Success carries no value; the one error is "courier_scope_not_found".
std::expected<void, std::string> ensure_case_courier_scope(db::Pool& pool, const CaseCourierScope& scope);
std::expected<CourierDigestKey, std::string> load_courier_digest_key(const std::filesystem::path& master_key_path);
// Gives 64 lowercase hex characters. Another master key gives other digests, so rows saved under
// the old one would no longer be matched by a save.
std::string case_courier_tracking_digest(const CourierDigestKey& key, std::string_view carrier,
                                         std::string_view tracking_number);
std::string mask_tracking_number(std::string_view tracking_number);
std::optional<std::string> mask_phone_suffix(std::string_view phone_suffix);
// The code is returned as the error text, so each caller names its own; the limit is in bytes, not
// characters.
std::expected<std::string, std::string> required_courier_text(std::string_view text, std::string_view code,
                                                              std::size_t limit);
std::expected<std::optional<std::string>, std::string> optional_courier_text(const std::optional<std::string>& text,
                                                                             std::string_view code, std::size_t limit);
// The carrier goes into the receipt as given, so it should be the trimmed one.
std::expected<CaseCourierPollFields, std::string> case_courier_poll_fields(std::string_view carrier,
                                                                           std::string_view state,
                                                                           std::string_view state_text,
                                                                           const std::vector<TrackNode>& nodes);
// Whether a failed write of a case track is the table's own refusal of a
// scope that is not exactly one open case workspace of the principal (the
// insert trigger's abort, known only by its text).
bool is_courier_scope_refusal(std::string_view db_error_text);
// Needs the digest key loaded beforehand. Saving the same parcel again in the same scope updates
// its row and keeps its id.
std::expected<CaseCourierTrackView, std::string> save_case_courier_track(
    db::Pool& pool, const CaseCourierScope& scope, const CourierDigestKey& key, std::string_view carrier,
    std::string_view tracking_number, const std::optional<std::string>& phone_suffix, std::string_view state,
    std::string_view state_text, const std::vector<TrackNode>& nodes);
std::expected<std::vector<CaseCourierTrackView>, std::string> list_case_courier_tracks(db::Pool& pool,
                                                                                      const CaseCourierScope& scope);
std::expected<std::vector<CaseCourierTrackView>, std::string> list_principal_case_courier_tracks(
    db::Pool& pool, std::string_view data_space_id, std::string_view principal_id);
// Fails with "courier_track_corrupt" when the stored nodes cannot be read.
std::expected<CaseCourierTrackView, std::string> case_track_view_from_row(const CaseCourierTrackRow& row);

// The refresh's reads and writes.
struct RefreshableCaseTrack {
    std::string id;
    std::string carrier;
    // Optional to match the column type, though the query leaves out rows where it is null.
    std::optional<std::string> tracking_number;
    std::optional<std::string> phone;
    std::string state;
    std::string state_text;
    bool delivered = false;
    // Still the stored text; unlike in the view, it is neither parsed nor reconciled with the
    // state.
    std::string latest_nodes_json;
    std::string created_at;
    std::string last_polled_at;
};
// An empty list means nothing is due; a failed read is an error, so the two stay distinct.
std::expected<std::vector<RefreshableCaseTrack>, std::string> read_refreshable_case_tracks(
    db::Pool& pool, std::string_view data_space_id, std::string_view principal_id);
// For a poll that brings nothing to store; the time is the caller's, so one run can stamp its rows
// alike.
std::expected<void, std::string> touch_case_track_poll(db::Pool& pool, std::string_view id,
                                                       std::string_view data_space_id, std::string_view principal_id,
                                                       std::string_view time);
// The data space and principal are matched along with the id, so an id alone does not reach
// another principal's row.
std::expected<void, std::string> update_case_track_poll(db::Pool& pool, std::string_view id,
                                                        std::string_view data_space_id, std::string_view principal_id,
                                                        const CaseCourierPollFields& fields, std::string_view time);

}  // namespace qm::express
