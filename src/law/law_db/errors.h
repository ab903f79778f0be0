// The law database engine's error value and the interrupt deadline that
// every statement of a law-source read runs under.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::db {
struct DbError;
}

namespace qm::law_db {

// The code of a dated look-up of an article that has no version on that day.
inline constexpr std::string_view kNoDatedVersion = "no_dated_version";

// The engine's error: every operation answers it, and its message is shown
// to the lawyer unchanged.
struct LawDbError {
    enum class Kind {
        PathNotAbsolute,  // "路径必须是完整的绝对路径"
        FileMissing,      // "文件不存在"
        OpenReadOnly,     // "无法只读打开：{text}"
        SchemaMismatch,   // "数据库版本不符（需要 schema 3，…）"
        MissingTable,     // "缺少数据表 {name}"
        QueryFailed,      // "查询失败：{text}"
        QueryTimeout,     // "查询超时"
        FullScanBusy,     // "已有一条全文扫描检索在进行，请稍后再试"
        LibraryUpdating,  // "法条库正在更新，请稍后再试"
        InvalidInput,     // the message unchanged
        Coded,            // a coded error of the law client: the message unchanged
    };
    Kind kind = Kind::QueryFailed;
    std::string text;                   // driver text, table name, message
    std::optional<std::string> actual;  // SchemaMismatch: the stored version
    std::string code;                   // Coded: the client's; QueryFailed: kNoDatedVersion or empty
    bool timed_out = false;             // Coded "unreachable": the request ran out of time

    std::string message() const;

    static LawDbError path_not_absolute() { return {Kind::PathNotAbsolute, {}, {}, {}}; }
    static LawDbError file_missing() { return {Kind::FileMissing, {}, {}, {}}; }
    static LawDbError open_read_only(std::string t) { return {Kind::OpenReadOnly, std::move(t), {}, {}}; }
    static LawDbError schema_mismatch(std::optional<std::string> a) { return {Kind::SchemaMismatch, {}, std::move(a), {}}; }
    static LawDbError missing_table(std::string name) { return {Kind::MissingTable, std::move(name), {}, {}}; }
    static LawDbError query_failed(std::string t) { return {Kind::QueryFailed, std::move(t), {}, {}}; }
    // "查询失败：按日期取版本没有返回结果", coded kNoDatedVersion.
    static LawDbError no_dated_version() {
        return {Kind::QueryFailed, "按日期取版本没有返回结果", {}, std::string(kNoDatedVersion)};
    }
    static LawDbError query_timeout() { return {Kind::QueryTimeout, {}, {}, {}}; }
    static LawDbError full_scan_busy() { return {Kind::FullScanBusy, {}, {}, {}}; }
    static LawDbError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m), {}, {}}; }
    static LawDbError coded(std::string c, std::string m) { return {Kind::Coded, std::move(m), {}, std::move(c)}; }
};

// A driver failure as the engine's error: an interrupt (result code 9 in its
// low byte, "SQLITE_INTERRUPT", or the message "interrupted") is the
// timeout, everything else a failed query with the driver's text.
LawDbError law_query_error(const db::DbError& error);
// The same rule over a result code text and message, as a driver reports them.
LawDbError law_query_error_of(std::string_view code_text, std::string_view message, std::string_view description);

// A failed query coded kNoDatedVersion.
bool is_no_dated_version(const LawDbError& error);

// A coded failure of the law client whose code is exactly "unreachable".
bool is_nas_unreachable(const LawDbError& error);
// Unreachable, or a coded "corpus_changed", "protocol_mismatch",
// "unauthorized" or "banned".
bool is_nas_failure(const LawDbError& error);

// The refusal of an article label that names no article number, as every
// law road answers it.
inline constexpr std::string_view kUnparsableArticleLabel = "条号无法解析（例：第八十二条）";

// ---------------------------------------------------------------- the deadline

inline constexpr std::chrono::seconds kLawQueryDeadline{25};
inline constexpr std::chrono::seconds kLawFtsCheckDeadline{10};
inline constexpr std::chrono::seconds kLawReadTimer{26};
inline constexpr std::chrono::seconds kLawConnectLimit{10};

// Shared between an open database, its progress handler and the guards of
// running reads. All fields are atomic.
struct LawQueryDeadline {
    std::atomic<std::uint64_t> deadline{0};  // nanoseconds since the process base; 0: none
    std::atomic<bool> abandoned{false};
    std::atomic<bool> fired{false};
};

// Nanoseconds from the process base instant to `t`, never 0.
std::uint64_t deadline_nanos(std::chrono::steady_clock::time_point t);
// The progress handler's test: the deadline is set and has passed.
bool law_query_deadline_reached(LawQueryDeadline& state);

// An armed deadline. Disarm restores the earlier one; dropped while armed it
// abandons the deadline, so that a statement still running is cut at its
// next progress call and any statement that starts before the next arm too.
class LawQueryDeadlineGuard {
public:
    LawQueryDeadlineGuard(std::shared_ptr<LawQueryDeadline> state, std::uint64_t previous)
        : state_(std::move(state)), previous_(previous) {}
    LawQueryDeadlineGuard(LawQueryDeadlineGuard&& other) noexcept;
    LawQueryDeadlineGuard& operator=(LawQueryDeadlineGuard&&) = delete;
    LawQueryDeadlineGuard(const LawQueryDeadlineGuard&) = delete;
    ~LawQueryDeadlineGuard();
    void disarm();

private:
    std::shared_ptr<LawQueryDeadline> state_;
    std::uint64_t previous_ = 0;
    bool armed_ = true;
};

// An armed deadline only moves earlier; a stale abandoned one is replaced.
LawQueryDeadlineGuard arm_law_query_deadline(const std::shared_ptr<LawQueryDeadline>& state,
                                             std::chrono::steady_clock::time_point at);

}  // namespace qm::law_db
