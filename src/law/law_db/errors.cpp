/*
 * Turns driver failures into the engine's errors with their user-facing texts, and keeps the
 * deadline that cuts long reads. An interrupt becomes a timeout and other driver errors become a
 * plain query failure. The deadline is a single atomic number of nanoseconds in a state shared by
 * the guards and the code that polls it, with 0 for none. Arming returns a guard that must be
 * disarmed on success; dropping it armed marks the read as abandoned.
 */
#include "law/law_db/errors.h"

#include <charconv>
#include <limits>

#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"

namespace qm::law_db {

std::string LawDbError::message() const {
    switch (kind) {
        case Kind::PathNotAbsolute: return "路径必须是完整的绝对路径";
        case Kind::FileMissing: return "文件不存在";
        case Kind::OpenReadOnly: return "无法只读打开：" + text;
        case Kind::SchemaMismatch:
            return actual ? "数据库版本不符（需要 schema 3，实际 " + *actual + "）"
                          : std::string("数据库版本不符（需要 schema 3，未找到版本号）");
        case Kind::MissingTable: return "缺少数据表 " + text;
        case Kind::QueryFailed: return "查询失败：" + text;
        case Kind::QueryTimeout: return "查询超时";
        case Kind::FullScanBusy: return "已有一条全文扫描检索在进行，请稍后再试";
        case Kind::LibraryUpdating: return "法条库正在更新，请稍后再试";
        case Kind::InvalidInput:
        case Kind::Coded: return text;
    }
    return text;
}

LawDbError law_query_error_of(std::string_view code_text, std::string_view message, std::string_view description) {
    const std::string code = std::string(core::trim_unicode_whitespace(code_text));
    if (core::ascii_lower(code) == "sqlite_interrupt") return LawDbError::query_timeout();
    std::string_view digits = code;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        int32_t value = 0;
        std::string_view parse = code;
        // from_chars accepts a leading minus but not a plus, so the plus goes first. A number too
        // large for 32 bits fails to parse and leaves the decision to the message.
        if (parse.front() == '+') parse.remove_prefix(1);
        auto [p, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), value);
        // Only the low byte counts, so the extended code 265 (0x109) matches as well as 9.
        if (ec == std::errc() && p == parse.data() + parse.size() && (value & 0xff) == 9) {
            return LawDbError::query_timeout();
        }
    }
    if (core::ascii_lower(core::trim_unicode_whitespace(message)) == "interrupted") return LawDbError::query_timeout();
    return LawDbError::query_failed(std::string(description));
}

LawDbError law_query_error(const db::DbError& error) {
    if (error.kind == db::DbError::Kind::Sqlite) {
        return law_query_error_of(std::to_string(error.code), error.message, error.text());
    }
    return LawDbError::query_failed(error.text());
}

bool is_no_dated_version(const LawDbError& error) {
    return error.kind == LawDbError::Kind::QueryFailed && error.code == kNoDatedVersion;
}

bool is_nas_unreachable(const LawDbError& error) {
    return error.kind == LawDbError::Kind::Coded && error.code == "unreachable";
}

bool is_nas_failure(const LawDbError& error) {
    if (error.kind != LawDbError::Kind::Coded) return false;
    // Other codes, such as `busy` or `timeout`, are not counted as a failure of the service.
    for (std::string_view code : {"unreachable", "corpus_changed", "protocol_mismatch", "unauthorized", "banned"}) {
        if (error.code == code) return true;
    }
    return false;
}

// ---------------------------------------------------------------- the deadline

namespace {
std::chrono::steady_clock::time_point process_base() {
    static const auto base = std::chrono::steady_clock::now();
    return base;
}
}  // namespace

std::uint64_t deadline_nanos(std::chrono::steady_clock::time_point t) {
    const auto base = process_base();
    // A time at or before the base becomes 1, since 0 would mean no deadline and the read would
    // run without a limit.
    if (t < base) return 1;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - base).count();
    if (ns <= 0) return 1;
    return static_cast<std::uint64_t>(ns);
}

bool law_query_deadline_reached(LawQueryDeadline& state) {
    const std::uint64_t at = state.deadline.load();
    if (at == 0) return false;
    if (deadline_nanos(std::chrono::steady_clock::now()) < at) return false;
    state.fired.store(true);
    return true;
}

// A nested deadline can only shorten the one in force: with 5 s armed, a call for 25 s keeps 5 s.
// After an abandonment the old value is ignored and `previous` stays 0, so a later disarm clears
// the deadline.
LawQueryDeadlineGuard arm_law_query_deadline(const std::shared_ptr<LawQueryDeadline>& state,
                                             std::chrono::steady_clock::time_point at) {
    std::uint64_t next = deadline_nanos(at);
    state->fired.store(false);
    const bool was_abandoned = state->abandoned.exchange(false);
    std::uint64_t previous = 0;
    if (!was_abandoned) {
        previous = state->deadline.load();
        if (previous != 0 && previous <= next) next = previous;
    }
    state->deadline.store(next);
    return LawQueryDeadlineGuard(state, previous);
}

LawQueryDeadlineGuard::LawQueryDeadlineGuard(LawQueryDeadlineGuard&& other) noexcept
    : state_(std::move(other.state_)), previous_(other.previous_), armed_(other.armed_) {
    // The moved-from guard must not act in its destructor, or it would abandon a read that is
    // still running.
    other.armed_ = false;
}

void LawQueryDeadlineGuard::disarm() {
    if (!armed_ || !state_) return;
    armed_ = false;
    // If an inner guard was dropped meanwhile, its deadline stays: restoring the earlier value
    // would let the abandoned statement run on.
    if (!state_->abandoned.load()) state_->deadline.store(previous_);
    state_.reset();
}

// Still armed here means that the read was given up. The deadline becomes the present moment, so
// the next poll stops the statement.
LawQueryDeadlineGuard::~LawQueryDeadlineGuard() {
    if (!armed_ || !state_) return;
    state_->abandoned.store(true);
    state_->deadline.store(deadline_nanos(std::chrono::steady_clock::now()));
}

}  // namespace qm::law_db
