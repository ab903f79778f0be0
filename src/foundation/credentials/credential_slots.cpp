/*
 * Keeps an ordered list of keys for each multi-key connector in a database table, while the
 * secrets and their state stay with the credential broker. Readers walk the rows by ordinal, look
 * up each handle in the broker and combine its state with in-memory used-up marks. Inserts,
 * removals and reorders run in immediate transactions, so counts and ordinals cannot shift between
 * the read and the write. Saving a key writes to the broker first and to the slot table second, so
 * a new key whose row fails is revoked again. The used-up marks belong to the process and are lost
 * on restart.
 */
#include "foundation/credentials/credential_slots.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_metadata.h"
#include "foundation/credentials/credential_slots_json.h"
#include "foundation/db/database.h"

namespace qm::credentials {
namespace {

using namespace std::chrono_literals;

// An id added here also has to be handled in is_multi_key_connector, which admits it to the slot
// functions, in registry_for, which holds its marks, and in the loop that builds the status
// summaries.
constexpr std::string_view kQcc = "connector.qcc";
constexpr std::string_view kYuandian = "connector.yuandian";

CredentialSlotError input_error(std::string text) {
    CredentialSlotError e;
    e.kind = CredentialSlotError::Kind::Input;
    e.input = std::move(text);
    return e;
}

// Reported when an UPDATE or DELETE matched no row, which is how a handle without a slot is
// noticed.
CredentialSlotError key_missing() {
    CredentialSlotError e;
    e.kind = CredentialSlotError::Kind::KeyMissing;
    return e;
}

CredentialSlotError credential_error(CredentialError error) {
    CredentialSlotError e;
    e.kind = CredentialSlotError::Kind::Credential;
    e.credential = std::move(error);
    return e;
}

CredentialSlotError database_error(db::DbError error) {
    CredentialSlotError e;
    e.kind = CredentialSlotError::Kind::Database;
    e.db = std::move(error);
    return e;
}

SlotResult<> refuse_other_ids(std::string_view id) {
    if (!is_multi_key_connector(id)) return std::unexpected(input_error("这个服务不支持多把 Key"));
    return {};
}

std::string now_text() { return credential_time_text(core::system_clock_instance().now()); }

// The ascending ordinal is the order of preference: select_usable_slot and first_valid_slot take
// the first row that qualifies.
SlotResult<std::vector<CredentialSlotRow>> read_rows(db::Connection& conn, std::string_view id) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT provider_or_connector_id, handle, ordinal, label, secret_hint "
                                        "FROM connector_credential_slots WHERE provider_or_connector_id = ? "
                                        "ORDER BY ordinal ASC"),
                           database_error);
    QM_TRY_MAP(stmt.bind(1, id), database_error);
    std::vector<CredentialSlotRow> rows;
    while (QM_TRY_MAP(stmt.step(), database_error)) {
        CredentialSlotRow r;
        r.provider_or_connector_id = QM_TRY_MAP(stmt.get<std::string>(0), database_error);
        r.handle = QM_TRY_MAP(stmt.get<std::string>(1), database_error);
        r.ordinal = QM_TRY_MAP(stmt.get<int64_t>(2), database_error);
        r.label = QM_TRY_MAP(stmt.get<std::string>(3), database_error);
        r.secret_hint = QM_TRY_MAP(stmt.get<std::string>(4), database_error);
        rows.push_back(std::move(r));
    }
    return rows;
}

// Holds its connection only for the read, so callers can go on to the broker without keeping one.
SlotResult<std::vector<CredentialSlotRow>> read_rows(const db::V5Database& database, std::string_view id) {
    auto conn = QM_TRY_MAP(database.acquire(), database_error);
    return read_rows(conn.get(), id);
}

// Takes the caller's connection because remove_slot and reorder_slots must read inside their own
// open transaction.
SlotResult<std::vector<std::string>> read_handles(db::Connection& conn, std::string_view id) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT handle FROM connector_credential_slots "
                                        "WHERE provider_or_connector_id = ? ORDER BY ordinal ASC"),
                           database_error);
    QM_TRY_MAP(stmt.bind(1, id), database_error);
    std::vector<std::string> handles;
    while (QM_TRY_MAP(stmt.step(), database_error)) handles.push_back(QM_TRY_MAP(stmt.get<std::string>(0), database_error));
    return handles;
}

// The slot's credential: none for a handle that is no UUID or is unknown.
SlotResult<std::optional<CredentialMetadata>> slot_credential(const CredentialBroker& broker,
                                                              std::string_view handle_text) {
    auto handle = CredentialHandle::parse(handle_text);
    // An unreadable handle counts as a missing credential, not as an error, so one bad row shows
    // up as an invalid slot and does not fail the whole list.
    if (!handle) return std::optional<CredentialMetadata>{};
    auto found = broker.get_credential_metadata(*handle);
    if (!found) {
        // Only NotFound is softened to "none"; other broker errors go up and end the caller's walk
        // over the slots.
        if (found.error().kind == CredentialError::Kind::NotFound) return std::optional<CredentialMetadata>{};
        return std::unexpected(credential_error(std::move(found).error()));
    }
    return std::move(*found);
}

// The single test for "can be tried at all". Used-up marks are left out on purpose of this check,
// since they pass with time while a state other than valid does not clear by waiting here.
bool usable_credential(const std::optional<CredentialMetadata>& m) {
    return m && m->secret_present && m->state == CredentialState::valid;
}

// ---- used-up marks

struct ExhaustionRegistry {
    // Guards the map below; both the lookups and the changes take it.
    std::mutex mu;
    // Keyed by handle and revision, so a mark set for one revision does not hit the key after its
    // revision changes. The value is the instant from which the slot counts as available again.
    std::map<std::pair<std::string, int64_t>, core::SystemTime> until;
};

// One registry per connector, null for other ids. The function-local statics are initialised once
// even under concurrent first calls, and leaking them keeps the marks usable while other static
// objects are destroyed at exit.
ExhaustionRegistry* registry_for(std::string_view id) {
    static auto* qcc = new ExhaustionRegistry();       // never destroyed
    static auto* yuandian = new ExhaustionRegistry();  // never destroyed
    if (id == kQcc) return qcc;
    if (id == kYuandian) return yuandian;
    return nullptr;
}

// The id must be one that registry_for knows, because the pointer is used without a check; both
// callers pass one of the two constants.
core::SystemTime mark_exhausted(std::string_view id, std::string_view handle, int64_t revision,
                                core::SystemTime until, core::SystemTime now) {
    ExhaustionRegistry* reg = registry_for(id);
    std::lock_guard lock(reg->mu);
    // Expired marks are cleared only here, when a new one is set, which keeps the map from growing
    // with old revisions. Lookups compare times and do not rely on this cleanup.
    std::erase_if(reg->until, [&](const auto& entry) { return entry.second <= now; });
    reg->until[{std::string(handle), revision}] = until;
    return until;
}

// The start of the UTC+8 calendar day of `now`, as a UTC instant.
core::SystemTime beijing_day_start(core::SystemTime now) {
    // Shifts to local time, cuts to the day and shifts back. For 17:30 UTC on the 1st, local time
    // is 01:30 on the 2nd, the cut gives 00:00 on the 2nd, and minus 8 hours that is 16:00 UTC on
    // the 1st.
    const auto local = now + 8h;
    const auto day = std::chrono::floor<std::chrono::days>(local);
    return core::SystemTime(std::chrono::duration_cast<core::SystemTime::duration>(day.time_since_epoch())) - 8h;
}

}  // namespace

bool is_multi_key_connector(std::string_view id) { return id == kQcc || id == kYuandian; }

// Gives the last four characters, counted as Unicode scalars after trimming, for showing which key
// a slot holds: "abcd1234" gives "1234".
std::string slot_secret_hint(std::string_view secret) {
    const std::string_view trimmed = core::trim_unicode_whitespace(secret);
    const std::size_t count = core::count_scalars(trimmed);
    // A shorter key gets no hint, because four characters would be more than half of it.
    if (count < 8) return {};
    return std::string(trimmed.substr(core::byte_offset_of_scalar(trimmed, count - 4)));
}

// Returns the trimmed label, and that is the text to store. An empty label is valid. The limit
// counts scalars and not bytes, so 24 Chinese characters pass although they take 72 bytes in
// UTF-8.
std::expected<std::string, CredentialSlotError> validate_slot_label(std::string_view label) {
    const std::string_view trimmed = core::trim_unicode_whitespace(label);
    if (core::count_scalars(trimmed) > 24) return std::unexpected(input_error("标签最多 24 个字"));
    for (const core::Utf8Step& step : core::Utf8Scalars(trimmed)) {
        // Refuses the control ranges 0x00 to 0x1F and 0x7F to 0x9F, which covers line breaks and
        // tabs inside the label; those at the ends may already be gone through trimming.
        if (step.scalar <= 0x1F || (step.scalar >= 0x7F && step.scalar <= 0x9F))
            return std::unexpected(input_error("标签里有不能显示的字符"));
    }
    return std::string(trimmed);
}

std::string_view slot_status_text(SlotStatus status) {
    switch (status) {
        case SlotStatus::available: return "available";
        case SlotStatus::exhausted: return "exhausted";
        case SlotStatus::invalid: return "invalid";
    }
    // Reached only for a value outside the enumerators; the text then falls back to the unusable
    // status.
    return "invalid";
}

// Gives a key that was saved without a slot the first slot of its connector. Success does not mean
// that a row was added: it is also returned when slots exist already or there is nothing to adopt.
SlotResult<> adopt_legacy_slot(const db::V5Database& database, const CredentialBroker& broker, std::string_view id) {
    QM_TRY(refuse_other_ids(id));
    {
        // The inner block ends the statement and the hold on the connection before the broker is
        // called.
        auto conn = QM_TRY_MAP(database.acquire(), database_error);
        auto stmt = QM_TRY_MAP(
            conn->prepare("SELECT COUNT(*) FROM connector_credential_slots WHERE provider_or_connector_id = ?"),
            database_error);
        QM_TRY_MAP(stmt.bind(1, id), database_error);
        QM_TRY_MAP(stmt.step_row(), database_error);
        if (QM_TRY_MAP(stmt.get<int64_t>(0), database_error) >= 1) return {};
    }
    const CredentialKind api[] = {CredentialKind::api_key};
    auto canonical = broker.resolve_canonical_credential(CredentialOwnerScope::global(), id, api);
    if (!canonical) return std::unexpected(credential_error(std::move(canonical).error()));
    if (!*canonical) return {};
    const CredentialMetadata& m = **canonical;
    // Only missing and revoked keys, or those without a secret, are passed over. A key in another
    // state that is not valid is still adopted and then listed as an invalid slot.
    if (!m.secret_present || m.state == CredentialState::missing || m.state == CredentialState::revoked) return {};
    // On its own, outside any transaction: a concurrent adoption of the
    // same key or ordinal is simply ignored.
    auto conn = QM_TRY_MAP(database.acquire(), database_error);
    const std::string now = now_text();
    // Label and hint start empty because the secret is not read here; the hint is filled in when
    // the key is next saved through save_connector_key_into_slot.
    QM_TRY_MAP(conn->execute("INSERT OR IGNORE INTO connector_credential_slots (provider_or_connector_id, handle, "
                             "ordinal, label, secret_hint, created_at, updated_at) VALUES (?, ?, 1, '', '', ?, ?)",
                             id, m.handle.text(), now, now),
               database_error);
    return {};
}

namespace {

// The provider's slots, a key saved before there were slots adopted first:
// the adoption is looked at only while the provider has no slot at all.
SlotResult<std::vector<CredentialSlotRow>> read_rows_adopting(const db::V5Database& database,
                                                              const CredentialBroker& broker, std::string_view id) {
    QM_TRY(refuse_other_ids(id));
    auto rows = QM_TRY(read_rows(database, id));
    if (!rows.empty()) return rows;
    QM_TRY(adopt_legacy_slot(database, broker, id));
    // Reads again instead of building the row from the adopted key, so a row added by a concurrent
    // adoption is seen too. The result stays empty when there was nothing to adopt.
    return read_rows(database, id);
}

}  // namespace

// Being unusable wins over being used up: a revoked key with a live mark is reported as invalid,
// since waiting for the mark to end would not help it.
SlotStatus slot_status(std::string_view id, const std::optional<CredentialMetadata>& metadata,
                       const core::Clock& clock) {
    if (!usable_credential(metadata)) return SlotStatus::invalid;
    return is_slot_exhausted(id, metadata->handle.text(), metadata->revision, clock) ? SlotStatus::exhausted
                                                                                      : SlotStatus::available;
}

SlotResult<std::vector<CredentialSlotView>> list_slots(const db::V5Database& database, const CredentialBroker& broker,
                                                       std::string_view id, const core::Clock& clock) {
    auto rows = QM_TRY(read_rows_adopting(database, broker, id));
    std::vector<CredentialSlotView> views;
    views.reserve(rows.size());
    for (auto& row : rows) {
        // Must come before the moves below, which empty row.handle.
        auto m = QM_TRY(slot_credential(broker, row.handle));
        CredentialSlotView v;
        v.handle = std::move(row.handle);
        v.ordinal = row.ordinal;
        v.label = std::move(row.label);
        v.secret_hint = std::move(row.secret_hint);
        // Without a credential the view keeps its default revision, state and secret flag, and
        // slot_status reports it as invalid.
        if (m) {
            v.revision = m->revision;
            v.state = m->state;
            v.secret_present = m->secret_present;
        }
        v.status = slot_status(id, m, clock);
        views.push_back(std::move(v));
    }
    return views;
}

// Appends a slot at the end of the connector's list. It writes only the row, so the credential
// behind the handle has to be saved by the caller beforehand.
SlotResult<CredentialSlotRow> insert_slot(const db::V5Database& database, std::string_view id,
                                          const CredentialHandle& handle, std::string_view label,
                                          std::string_view hint) {
    QM_TRY(refuse_other_ids(id));
    std::string valid_label = QM_TRY(validate_slot_label(label));
    // The write lock is taken before counting. With a plain read first, two concurrent calls could
    // both see nine rows and both insert, ending with eleven.
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(database), database_error);
    int64_t count = 0;
    int64_t max_ordinal = 0;
    {
        // MAX over no rows is NULL, so COALESCE turns it into 0 and the first slot gets ordinal 1.
        auto stmt = QM_TRY_MAP(txn->prepare("SELECT COUNT(*), COALESCE(MAX(ordinal), 0) FROM "
                                            "connector_credential_slots WHERE provider_or_connector_id = ?"),
                               database_error);
        QM_TRY_MAP(stmt.bind(1, id), database_error);
        QM_TRY_MAP(stmt.step_row(), database_error);
        count = QM_TRY_MAP(stmt.get<int64_t>(0), database_error);
        max_ordinal = QM_TRY_MAP(stmt.get<int64_t>(1), database_error);
    }
    if (count >= static_cast<int64_t>(kMaxCredentialSlots))
        return std::unexpected(input_error("最多保存 10 把 Key，请先删掉不用的"));
    // Uses the highest ordinal plus one and not the count plus one, so the new value is free even
    // if there are gaps: ordinals 1 and 3 give 4, where the count would give 3 again.
    CredentialSlotRow row{std::string(id), handle.text(), max_ordinal + 1, std::move(valid_label), std::string(hint)};
    const std::string now = now_text();
    QM_TRY_MAP(txn->execute("INSERT INTO connector_credential_slots (provider_or_connector_id, handle, ordinal, "
                            "label, secret_hint, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                            row.provider_or_connector_id, row.handle, row.ordinal, row.label, row.secret_hint, now,
                            now),
               database_error);
    QM_TRY_MAP(txn.commit(), database_error);
    return row;
}

// Renumbers the slots to 1, 2, 3 and so on in the given order. It needs an open transaction,
// because the ordinals are far out of range between its steps, and the list must name each slot of
// the connector once: a row left out would keep its shifted ordinal.
SlotResult<> write_slot_order(db::Connection& conn, std::string_view id, const std::vector<std::string>& handles) {
    // Moves the rows out of the way first, so that no new ordinal meets one still in use. To swap
    // A=1 and B=2, they become 1000001 and 1000002, then B gets 1 and A gets 2; setting B to 1
    // directly would clash with A.
    QM_TRY_MAP(conn.execute("UPDATE connector_credential_slots SET ordinal = ordinal + ? "
                            "WHERE provider_or_connector_id = ?",
                            int64_t{1'000'000}, id),
               database_error);
    const std::string now = now_text();
    int64_t position = 0;
    for (const auto& handle : handles) {
        QM_TRY_MAP(conn.execute("UPDATE connector_credential_slots SET ordinal = ?, updated_at = ? "
                                "WHERE provider_or_connector_id = ? AND handle = ?",
                                ++position, now, id, handle),
                   database_error);
    }
    return {};
}

// Deletes the row and closes the gap it leaves: with ordinals 1, 2 and 3, removing the second
// turns 3 into 2. The credential in the broker is not touched here.
SlotResult<> remove_slot(const db::V5Database& database, std::string_view id, std::string_view handle) {
    {
        auto txn = QM_TRY_MAP(db::begin_immediate_transaction(database), database_error);
        const int64_t removed = QM_TRY_MAP(
            txn->execute("DELETE FROM connector_credential_slots WHERE provider_or_connector_id = ? AND handle = ?",
                         id, handle),
            database_error);
        // Returns before the commit, so an unknown handle changes nothing.
        if (removed == 0) return std::unexpected(key_missing());
        auto remaining = QM_TRY(read_handles(txn.conn(), id));
        QM_TRY(write_slot_order(txn.conn(), id, remaining));
        QM_TRY_MAP(txn.commit(), database_error);
    }
    // Runs only after the commit, so a removal that failed keeps the used-up mark of the slot that
    // is still there.
    forget_slot_exhaustion(id, handle);
    return {};
}

SlotResult<> reorder_slots(const db::V5Database& database, std::string_view id,
                           const std::vector<std::string>& handles) {
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(database), database_error);
    auto stored = QM_TRY(read_handles(txn.conn(), id));
    auto given = handles;
    std::sort(stored.begin(), stored.end());
    std::sort(given.begin(), given.end());
    // Both sides are compared sorted, so the same handles in a different order pass. For stored A
    // and B, the list B, A is accepted, while A alone, A, A or A, B, C is refused, which catches
    // callers working from an outdated list.
    if (stored != given) return std::unexpected(input_error("Key 列表已变化，请刷新后再调整顺序"));
    // Passes the caller's unsorted list, as the sorted copies have lost the wanted order.
    QM_TRY(write_slot_order(txn.conn(), id, handles));
    QM_TRY_MAP(txn.commit(), database_error);
    return {};
}

// A single UPDATE needs no explicit transaction. An empty label is allowed and clears the old one.
SlotResult<> relabel_slot(const db::V5Database& database, std::string_view id, std::string_view handle,
                          std::string_view label) {
    const std::string valid_label = QM_TRY(validate_slot_label(label));
    auto conn = QM_TRY_MAP(database.acquire(), database_error);
    const int64_t changed = QM_TRY_MAP(
        conn->execute("UPDATE connector_credential_slots SET label = ?, updated_at = ? "
                      "WHERE provider_or_connector_id = ? AND handle = ?",
                      valid_label, now_text(), id, handle),
        database_error);
    if (changed == 0) return std::unexpected(key_missing());
    return {};
}

// Picks the first slot by ordinal that is usable, not yet in `tried` and not marked as used up. In
// `tried`, true means the key was rejected and false that it was used up. If a revoked slot, one
// tried with false and one tried with true are all there is, the counts are one invalid, one
// exhausted and one rejected, out of a total of three.
SlotResult<SlotChoice> select_usable_slot(const db::V5Database& database, const CredentialBroker& broker,
                                          std::string_view id, const std::map<std::string, bool>& tried,
                                          const core::Clock& clock) {
    QM_TRY(refuse_other_ids(id));
    auto rows = QM_TRY(read_rows_adopting(database, broker, id));
    SlotChoice choice;
    NoUsableSlot& n = choice.none;
    bool recorded = false;
    for (const auto& row : rows) {
        auto m = QM_TRY(slot_credential(broker, row.handle));
        if (!usable_credential(m)) {
            ++n.invalid;
            // Keeps the state of the first unusable slot in order; later ones only raise the
            // count.
            if (!recorded) {
                n.first_unusable_state = m ? m->state : CredentialState::missing;
                n.first_unusable_secret_present = m && m->secret_present;
                recorded = true;
            }
            continue;
        }
        // Checked before the marks, so a slot the caller has already tried is skipped even if no
        // mark was set for it or the mark has ended.
        if (auto t = tried.find(row.handle); t != tried.end()) {
            ++(t->second ? n.rejected : n.exhausted);
            continue;
        }
        if (is_slot_exhausted(id, m->handle.text(), m->revision, clock)) {
            ++n.exhausted;
            continue;
        }
        choice.chosen = ChosenSlot{std::move(*m), row.ordinal};
        return choice;
    }
    // Set only when nothing was chosen. With a chosen slot, the counts cover just the slots passed
    // over before it.
    n.total = rows.size();
    return choice;
}

// Ignores used-up marks, unlike select_usable_slot: a key that is exhausted for now still counts
// as valid here.
SlotResult<std::optional<CredentialMetadata>> first_valid_slot(const db::V5Database& database,
                                                               const CredentialBroker& broker, std::string_view id) {
    auto rows = QM_TRY(read_rows_adopting(database, broker, id));
    for (const auto& row : rows) {
        auto m = QM_TRY(slot_credential(broker, row.handle));
        if (usable_credential(m)) return m;
    }
    return std::optional<CredentialMetadata>{};
}

bool is_slot_exhausted(std::string_view id, std::string_view handle, int64_t revision, const core::Clock& clock) {
    ExhaustionRegistry* reg = registry_for(id);
    if (!reg) return false;
    const core::SystemTime now = clock.now();
    std::lock_guard lock(reg->mu);
    auto it = reg->until.find({std::string(handle), revision});
    // The end is exclusive, so the slot is available again at exactly the stored instant.
    return it != reg->until.end() && now < it->second;
}

void forget_slot_exhaustion(std::string_view id, std::string_view handle) {
    ExhaustionRegistry* reg = registry_for(id);
    if (!reg) return;
    std::lock_guard lock(reg->mu);
    // Matches the handle alone and so drops the marks of all its revisions; a caller need not know
    // which revision was marked.
    std::erase_if(reg->until, [&](const auto& entry) { return entry.first.first == handle; });
}

// The mark ends at the next midnight in UTC+8. Set at 01:30 local time, it lasts 22.5 hours.
core::SystemTime mark_yuandian_slot_exhausted(std::string_view handle, int64_t revision, const core::Clock& clock) {
    const core::SystemTime now = clock.now();
    return mark_exhausted(kYuandian, handle, revision, beijing_day_start(now) + 24h, now);
}

core::SystemTime mark_qcc_slot_exhausted(std::string_view handle, int64_t revision, const core::Clock& clock) {
    const core::SystemTime now = clock.now();
    const core::SystemTime today_two = beijing_day_start(now) + 2h;
    // The mark ends at the next 02:00 in UTC+8: set at 01:30 it ends half an hour later, set at
    // 03:00 it ends the next day. At exactly 02:00 the comparison fails, so it runs a full 24
    // hours.
    const core::SystemTime until = now < today_two ? today_two : today_two + 24h;
    return mark_exhausted(kQcc, handle, revision, until, now);
}

// With a handle it replaces the secret of that credential, otherwise it saves a new credential and
// appends a slot. Errors come back as text for the user, so the slot and broker errors are
// converted on the way out.
std::expected<CredentialMetadata, std::string> save_connector_key_into_slot(const CredentialBroker& broker,
                                                                            const db::V5Database& database,
                                                                            ConnectorKeySave request) {
    SecretBytes secret = std::move(request.secret);
    const std::string_view secret_text(reinterpret_cast<const char*>(secret.bytes().data()), secret.size());
    // Has to be taken now: secret_text only points into the secret's bytes, which are moved into
    // the save request further down.
    const std::string hint = slot_secret_hint(secret_text);
    const std::string& id = request.provider_or_connector_id;

    if (request.handle) {
        CommandSaveRequest save;
        // Hands the caller's expected revision to the broker along with the handle being replaced.
        save.expected_revision = request.expected_revision;
        save.owner_scope = CredentialOwnerScope::global();
        save.provider_id = id;
        save.secret = std::move(secret);
        save.handle = request.handle;
        save.mark_valid = request.mark_valid;
        save.kind = request.kind;
        // The broker goes first, so the slot row is changed only after the new secret was
        // accepted.
        auto saved = broker.save_credential_from_command(std::move(save));
        if (!saved) return std::unexpected(std::move(saved).error());
        const std::string handle = saved->handle.text();
        auto slot_failure = [&](CredentialSlotError e) { return std::unexpected(credential_slot_error_message(e)); };
        auto conn = database.acquire();
        if (!conn) return slot_failure(database_error(std::move(conn).error()));
        bool has_row = false;
        {
            auto stmt = conn.value()->prepare(
                "SELECT ordinal FROM connector_credential_slots WHERE provider_or_connector_id = ? AND handle = ?");
            if (!stmt) return slot_failure(database_error(std::move(stmt).error()));
            if (auto b = stmt->bind(1, id); !b) return slot_failure(database_error(std::move(b).error()));
            if (auto b = stmt->bind(2, handle); !b) return slot_failure(database_error(std::move(b).error()));
            auto row = stmt->step();
            if (!row) return slot_failure(database_error(std::move(row).error()));
            has_row = *row;
        }
        if (has_row) {
            auto updated = conn.value()->execute(
                "UPDATE connector_credential_slots SET secret_hint = ?, updated_at = ? "
                "WHERE provider_or_connector_id = ? AND handle = ?",
                hint, now_text(), id, handle);
            if (!updated) return slot_failure(database_error(std::move(updated).error()));
        } else {
            // Gives the connection back before insert_slot takes its own for the transaction, so
            // this call does not hold two at once. The handle had no slot yet, so it gets one
            // without a label, and the slot limit applies.
            conn->release();
            if (auto inserted = insert_slot(database, id, saved->handle, "", hint); !inserted)
                return slot_failure(std::move(inserted).error());
        }
        // The mark belonged to the secret that was just replaced, so the slot starts fresh.
        forget_slot_exhaustion(id, handle);
        return std::move(*saved);
    }

    // An older key without a slot must be adopted before the new row exists. Adoption stops as
    // soon as the connector has one slot, so the other order would leave the old key out of the
    // list. Done first, it gets ordinal 1 and the new key follows as 2.
    if (auto adopted = adopt_legacy_slot(database, broker, id); !adopted) {
        secret.wipe();
        return std::unexpected(credential_slot_error_message(adopted.error()));
    }
    if (secret.size() == 0)
        return std::unexpected(credential_error_user_message(CredentialError::invalid_input("secret must not be empty")));
    BrokerSaveRequest save;
    save.owner_scope = CredentialOwnerScope::global();
    save.provider_or_connector_id = id;
    // A new handle makes this a separate credential next to the existing ones.
    save.handle = CredentialHandle::generate();
    save.origin = CredentialOrigin::user_entered;
    save.kind = request.kind;
    save.secret = std::move(secret);
    auto saved = broker.save_new_verified_credential(std::move(save));
    if (!saved) return std::unexpected(credential_error_user_message(std::move(saved).error()));
    // The label and the slot limit are checked in here, after the credential was saved, so a label
    // that is too long or an eleventh key also ends in the revocation below.
    auto inserted = insert_slot(database, id, saved->handle, request.label.value_or(""), hint);
    if (!inserted) {
        // The two writes live in two files: revoking the orphan is the
        // compensation for the slot that could not be added.
        if (auto revoked = broker.revoke_credential(saved->handle, saved->revision); !revoked) {
            base::append_diagnostic_log_line("[credential-slots] orphan_revoke_failed error=" +
                                             revoked.error().text());
        }
        return std::unexpected(credential_slot_error_message(inserted.error()));
    }
    return std::move(*saved);
}

// Builds one status entry per provider or connector id. It reports no errors: without a broker the
// map is empty, and a list that cannot be read is skipped.
std::map<std::string, CredentialStatusSnapshot> collect_credential_status_snapshots(
    const db::V5Database& database, const CredentialStatusInputs& inputs, const BrokerOpener& open_broker,
    const core::Clock& clock) {
    std::map<std::string, CredentialStatusSnapshot> out;
    auto opened = open_broker ? open_broker() : open_credential_broker();
    if (!opened) return out;
    const CredentialBroker& broker = *opened;

    std::vector<CredentialMetadata> records = broker.list_credential_metadata(CredentialOwnerScope::global())
                                                  .value_or(std::vector<CredentialMetadata>{});
    const std::string provider = inputs.pi_provider_id
                                     ? std::string(core::trim_unicode_whitespace(*inputs.pi_provider_id))
                                     : std::string();
    if (!provider.empty()) {
        std::vector<std::string> scopes{"pi." + provider};
        // The custom provider has a further scope for each profile. The search keeps a scope from
        // being listed twice.
        if (provider == kCustomProviderId) {
            for (const auto& profile : inputs.custom_profile_ids) {
                std::string scope = "pi." + custom_profile_provider_id(profile);
                if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) scopes.push_back(std::move(scope));
            }
        }
        for (const auto& scope : scopes) {
            auto listed = broker.list_credential_metadata(CredentialOwnerScope::provider(scope));
            if (!listed) continue;
            for (auto& m : *listed) records.push_back(std::move(m));
        }
    }
    for (const auto& m : records) {
        // A later record with the same id replaces an earlier one, so provider scopes, which are
        // appended after the global records, take precedence.
        out[m.provider_or_connector_id] = CredentialStatusSnapshot{m.handle.text(), m.revision, m.state,
                                                                   m.secret_present, std::nullopt};
    }
    // Runs after the loop above so that the summary replaces the single-key entry of the same
    // connector. If the slots cannot be listed, that earlier entry stays.
    for (std::string_view id : {kYuandian, kQcc}) {
        auto slots = list_slots(database, broker, id, clock);
        if (!slots) {
            base::append_diagnostic_log_line("[feedback] slot_summary_failed provider=" + std::string(id) +
                                             " error=" + slots.error().text());
            continue;
        }
        CredentialSlotSummary summary;
        summary.total = static_cast<int64_t>(slots->size());
        summary.invalid = std::count_if(slots->begin(), slots->end(),
                                        [](const CredentialSlotView& v) { return v.status == SlotStatus::invalid; });
        // Exhausted slots count as usable, since they recover with time: one available, one
        // exhausted and one invalid slot give a total of 3, with 1 invalid and 2 usable.
        summary.usable = summary.total - summary.invalid;
        // The entry stands for several keys, so it has no handle and revision 0. The secret flag
        // says only that at least one slot exists, even if all are invalid; with no slots it is
        // false and the state is reconnect_required.
        out[std::string(id)] = CredentialStatusSnapshot{
            "", 0, summary.usable > 0 ? CredentialState::valid : CredentialState::reconnect_required,
            summary.total > 0, summary};
    }
    return out;
}

// Carries the hint and the secret flag but not the secret, which the view does not receive in
// list_slots.
core::Json credential_slot_view_json(const CredentialSlotView& v) {
    core::Json out = core::Json::object();
    out["handle"] = v.handle;
    out["revision"] = v.revision;
    out["ordinal"] = v.ordinal;
    out["label"] = v.label;
    out["secret_hint"] = v.secret_hint;
    out["state"] = std::string(credential_state_text(v.state));
    out["secret_present"] = v.secret_present;
    out["status"] = std::string(slot_status_text(v.status));
    return out;
}

core::Json credential_slot_views_json(const std::vector<CredentialSlotView>& views) {
    core::Json out = core::Json::array();
    for (const auto& v : views) out.push_back(credential_slot_view_json(v));
    return out;
}

core::Json credential_status_snapshot_json(const CredentialStatusSnapshot& s) {
    core::Json out = core::Json::object();
    out["handle"] = s.handle;
    out["revision"] = s.revision;
    out["state"] = std::string(credential_state_text(s.state));
    out["secret_present"] = s.secret_present;
    // The key is left out, not set to null, for entries that describe a single credential.
    if (s.slot_summary) {
        core::Json summary = core::Json::object();
        summary["total"] = s.slot_summary->total;
        summary["usable"] = s.slot_summary->usable;
        summary["invalid"] = s.slot_summary->invalid;
        out["slot_summary"] = std::move(summary);
    }
    return out;
}

}  // namespace qm::credentials
