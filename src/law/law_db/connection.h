// The open law database: one read-only connection to `law_data.db` with its
// interrupt deadline, its corpus facts and the verdict on its full-text
// index, and the single road by which engine code runs SQL.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/db/connection.h"
#include "law/law_db/errors.h"

namespace qm::law_db {

struct CoverageEntry {
    std::string law_type;
    std::int64_t count = 0;
};

// The corpus facts read at open.
struct LawDbInfo {
    std::int64_t schema_version = 3;
    std::optional<std::string> corpus_version;
    std::optional<std::string> data_cutoff;
    std::optional<std::string> snapshot_date;
    std::optional<std::vector<CoverageEntry>> coverage;
};

// How long reads may run: the defaults are the program's; tests pass short ones.
struct LawDbOptions {
    std::chrono::milliseconds read_deadline = kLawQueryDeadline;
    // The timer around a guarded read, a little longer than its deadline: a
    // read blocked in the file system (a stalled network mount) never
    // reaches the progress handler, so only the timer ends the wait.
    std::chrono::milliseconds read_timer = kLawReadTimer;
    std::chrono::milliseconds fts_check_deadline = kLawFtsCheckDeadline;
    std::chrono::milliseconds connect_limit = kLawConnectLimit;
    std::chrono::milliseconds scan_slot_wait{50};
    // Runs once the facts are read, just before the full-text check (where
    // tests stop the file's mount).
    std::function<void()> before_fts_check;
};

// The one substring scan of an open database that may run at a time.
struct FullScanSlot {
    std::atomic<int> busy{0};
};

// Who holds the slot within one search; gives it back when dropped.
class ScanSlotHolder {
public:
    ScanSlotHolder() = default;
    ScanSlotHolder(const ScanSlotHolder&) = delete;
    ScanSlotHolder& operator=(const ScanSlotHolder&) = delete;
    ~ScanSlotHolder() { release(); }
    bool holds() const { return slot_ != nullptr; }
    void release();

private:
    friend std::expected<void, LawDbError> acquire_full_scan_slot(ScanSlotHolder&, const std::shared_ptr<FullScanSlot>&,
                                                                  LawQueryDeadline&, std::chrono::milliseconds);
    std::shared_ptr<FullScanSlot> slot_;
};

// Succeeds at once without a slot or when already held; else waits up to
// `wait` in 1 ms steps ("查询超时" when the deadline passes meanwhile,
// FullScanBusy at the end of the wait).
std::expected<void, LawDbError> acquire_full_scan_slot(ScanSlotHolder& holder, const std::shared_ptr<FullScanSlot>& slot,
                                                       LawQueryDeadline& deadline, std::chrono::milliseconds wait);

// One value bound to a "?".
using QueryParam = std::variant<std::string, std::int64_t>;
using QueryParams = std::vector<QueryParam>;

// One result row, columns found by name.
using LawValue = std::variant<std::monostate, std::int64_t, double, std::string>;
struct LawRow {
    std::shared_ptr<const std::vector<std::string>> names;
    std::vector<LawValue> values;
    const LawValue* find(std::string_view column) const;
};
using LawRows = std::vector<LawRow>;

class LawDb : public std::enable_shared_from_this<LawDb> {
public:
    LawDb(db::Connection connection, LawDbOptions options);
    LawDb(const LawDb&) = delete;
    LawDb& operator=(const LawDb&) = delete;

    // Runs one statement at a time on the connection.
    std::expected<LawRows, LawDbError> run(std::string_view sql, const QueryParams& params);

    const std::shared_ptr<LawQueryDeadline>& deadline() const { return deadline_; }
    const std::shared_ptr<FullScanSlot>& scan_slot() const { return scan_slot_; }
    const LawDbOptions& options() const { return options_; }
    LawDbInfo info;
    bool fts_usable = false;

private:
    friend std::expected<std::shared_ptr<LawDb>, LawDbError> open_law_db(std::string_view, std::optional<bool>,
                                                                         const LawDbOptions&);
    db::Connection connection_;
    std::mutex mutex_;
    std::shared_ptr<LawQueryDeadline> deadline_;
    std::shared_ptr<FullScanSlot> scan_slot_;
    LawDbOptions options_;
    LawRows table_names_;  // read with the connect, used once by the open
};
// Shared so that a read given up by its timer keeps the connection it is
// still blocked on alive until it returns.
using LawDbHandle = std::shared_ptr<LawDb>;

// Opens read only and checks the file: an absolute path ("/…"), a regular
// file (links followed), the four tables, schema version 3; then the corpus
// facts and, unless `fts_decision` is given, the full-text check.
std::expected<LawDbHandle, LawDbError> open_law_db(std::string_view path, std::optional<bool> fts_decision = std::nullopt,
                                                   const LawDbOptions& options = {});
// Closes the connection and releases the handle.
void close_law_db(LawDbHandle db);
// Opens without the full-text check, takes the facts, closes.
std::expected<LawDbInfo, LawDbError> probe_law_db(std::string_view path);
// Whether the full-text index serves: a trigram index without case
// sensitivity or diacritics removal, with `content` and `article` and a
// docsize table that covers every article. Failures count as no.
bool check_fts_index(LawDb& db);
// The column names of an fts5 definition as stored.
std::vector<std::string> fts5_column_names(std::string_view sql);

// Every engine statement goes through here.
std::expected<LawRows, LawDbError> run_law_query(LawDb& db, std::string_view sql, const QueryParams& params);
// Column `n` of the first row; 0 when missing or unreadable.
std::expected<std::int64_t, LawDbError> query_count(LawDb& db, std::string_view sql, const QueryParams& params);
// An optional text column: trimmed; NULL, blank or not text is none.
std::optional<std::string> row_text(const LawRow& row, std::string_view column);
// A text column as stored (not trimmed); none when NULL or not text.
std::optional<std::string> row_raw_text(const LawRow& row, std::string_view column);
std::optional<std::int64_t> row_int(const LawRow& row, std::string_view column);
std::optional<double> row_number(const LawRow& row, std::string_view column);

// Runs `body` on a thread of its own and waits for it at most `limit`;
// false when the time ran out, the thread then finishing on its own.
bool run_within(std::chrono::milliseconds limit, std::function<void()> body);

// A guarded read: the deadline armed at now plus the read deadline, `read`
// run under the read timer, then the deadline restored. When the timer runs
// out first the answer is "查询超时" and the deadline is abandoned, so the
// statement is cut as soon as it runs again. `read` may outlive the call:
// it must own what it reads (capture by value; the database itself is kept
// alive here).
template <class F>
auto guarded_read(LawDb& db, F read) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    auto guard = arm_law_query_deadline(db.deadline(), std::chrono::steady_clock::now() + db.options().read_deadline);
    auto slot = std::make_shared<std::optional<R>>();
    auto body = [slot, keep = db.weak_from_this().lock(), read = std::move(read)]() mutable { slot->emplace(read()); };
    if (!run_within(db.options().read_timer, std::move(body))) return std::unexpected(LawDbError::query_timeout());
    guard.disarm();
    return std::move(**slot);
}

}  // namespace qm::law_db
