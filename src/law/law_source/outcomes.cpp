/*
 * Keeps three process-wide tables keyed by service address, for failures, handshakes and library
 * facts, each behind its own mutex. Request outcomes enter through the two note functions, which
 * decide from the error whether to clear the failures, count one more or drop the handshake. The
 * other functions each take one table's lock for a single step and hand out copies, so no caller
 * holds a reference into a table. Time is passed in where it matters, and expired entries are
 * dealt with when they are next read, with no timer.
 */
#include "law/law_source/outcomes.h"

#include <limits>
#include <map>
#include <mutex>

#include "foundation/base/diagnostic_log.h"

namespace qm::law_source {

namespace {

// The transparent comparator lets a lookup take a string_view without building a string; only an
// insertion makes one.
template <class V>
struct Table {
    std::mutex mutex;
    std::map<std::string, V, std::less<>> entries;
};

struct CachedHandshake {
    NasLawClient client;
    Instant stored_at;
};

// Allocated once and never deleted, as are the two tables below, so a thread still running at
// process exit does not meet a destroyed table.
Table<NasFailureState>& failures() {
    static auto* t = new Table<NasFailureState>;
    return *t;
}
Table<CachedHandshake>& handshakes() {
    static auto* t = new Table<CachedHandshake>;
    return *t;
}
Table<law_db::LawDbInfo>& infos() {
    static auto* t = new Table<law_db::LawDbInfo>;
    return *t;
}

}  // namespace

void record_nas_unreachable(std::string_view address, Instant now) {
    auto& t = failures();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(address);
    if (it == t.entries.end()) it = t.entries.emplace(std::string(address), NasFailureState{}).first;
    auto& state = it->second;
    // Stops at the maximum, since wrapping round to 0 would bring the count back under the
    // threshold of 3.
    if (state.failures < std::numeric_limits<std::uint32_t>::max()) ++state.failures;
    // Each failure from the third on sets the end anew, so a failure at 130 s after an earlier one
    // moves it to 250 s.
    if (state.failures >= 3) state.cooldown_end = now + kNasCooldown;
}

void clear_nas_failures(std::string_view address) {
    auto& t = failures();
    std::lock_guard lock(t.mutex);
    // Resets the entry in place, so the address still reports a state with 0 failures;
    // `forget_nas_failures` removes it instead.
    if (auto it = t.entries.find(address); it != t.entries.end()) it->second = NasFailureState{};
}

std::optional<std::uint64_t> nas_cooldown_remaining(std::string_view address, Instant now) {
    auto& t = failures();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(address);
    if (it == t.entries.end() || !it->second.cooldown_end) return std::nullopt;
    const Instant end = *it->second.cooldown_end;
    if (now < end) {
        // The cast drops the fraction and the 1 makes up for it: 119.3 s left gives 120, and 0.2 s
        // left gives 1, so a service still cooling is never shown as 0 seconds.
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(end - now).count()) + 1;
    }
    // Only the end is removed. The count stays at 3 or more, so a single further failure starts
    // the next cool-down.
    it->second.cooldown_end.reset();
    return std::nullopt;
}

LawDbError nas_cooldown_error(std::uint64_t seconds) {
    return LawDbError::coded("unreachable", "NAS 法条服务暂不可用（约 " + std::to_string(seconds) + " 秒后重试）");
}

void forget_nas_failures(std::string_view address) {
    auto& t = failures();
    std::lock_guard lock(t.mutex);
    if (auto it = t.entries.find(address); it != t.entries.end()) t.entries.erase(it);
}

void clear_all_nas_failures() {
    auto& t = failures();
    std::lock_guard lock(t.mutex);
    t.entries.clear();
}

std::optional<NasFailureState> nas_failure_state(std::string_view address) {
    auto& t = failures();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(address);
    if (it == t.entries.end()) return std::nullopt;
    return it->second;
}

void cache_nas_handshake(std::string_view address, const NasLawClient& handshake, Instant now) {
    auto& t = handshakes();
    std::lock_guard lock(t.mutex);
    // Replaces any earlier handshake and restarts its lifetime.
    t.entries.insert_or_assign(std::string(address), CachedHandshake{handshake, now});
}

std::optional<NasLawClient> cached_nas_handshake(std::string_view address, Instant now) {
    auto& t = handshakes();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(address);
    if (it == t.entries.end()) return std::nullopt;
    // A `now` earlier than the stored time counts as age zero, not as a negative age.
    const auto age = now > it->second.stored_at ? now - it->second.stored_at : Instant::duration::zero();
    if (age < kNasHandshakeLifetime) return it->second.client;
    t.entries.erase(it);
    return std::nullopt;
}

void drop_cached_nas_handshake(std::string_view address) {
    auto& t = handshakes();
    std::lock_guard lock(t.mutex);
    if (auto it = t.entries.find(address); it != t.entries.end()) t.entries.erase(it);
}

void clear_nas_handshake_cache() {
    auto& t = handshakes();
    std::lock_guard lock(t.mutex);
    t.entries.clear();
}

void store_nas_info(std::string_view address, const law_db::LawDbInfo& info) {
    auto& t = infos();
    std::lock_guard lock(t.mutex);
    t.entries.insert_or_assign(std::string(address), info);
}

std::optional<law_db::LawDbInfo> load_nas_info(std::string_view address) {
    auto& t = infos();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(address);
    if (it == t.entries.end()) return std::nullopt;
    return it->second;
}

bool is_unreachable_error(const LawDbError& error) { return law_db::is_nas_unreachable(error); }

bool drops_cached_handshake(const LawDbError& error) { return law_db::is_nas_failure(error); }

void note_law_source_failure(std::string_view address, const std::optional<LawDbError>& failure) {
    if (!failure) {
        clear_nas_failures(address);
        return;
    }
    // The two checks are independent: an unreachable service is both counted and loses its
    // handshake, while other failures may drop the handshake without being counted. Each step
    // locks for itself, so the whole is not one atomic change.
    if (is_unreachable_error(*failure)) {
        base::append_diagnostic_log_line("[law-source] nas request failed: unreachable");
        record_nas_unreachable(address);
    }
    if (drops_cached_handshake(*failure)) drop_cached_nas_handshake(address);
}

void note_law_source_batch_failures(std::string_view address, const std::vector<std::optional<LawDbError>>& outcomes) {
    // One success shows the service was reached, so the batch's failures are neither counted nor
    // allowed to drop the handshake. Past this loop every outcome holds an error, which is what
    // lets the loops below dereference them unchecked.
    for (const auto& o : outcomes) {
        if (!o) {
            clear_nas_failures(address);
            return;
        }
    }
    for (const auto& o : outcomes) {
        if (is_unreachable_error(*o)) {
            base::append_diagnostic_log_line("[law-source] nas request batch failed: unreachable");
            record_nas_unreachable(address);
            // Stops at the first match: requests of one call failing together count as one
            // failure, or a batch of three would start a cool-down alone.
            break;
        }
    }
    for (const auto& o : outcomes) {
        if (drops_cached_handshake(*o)) {
            drop_cached_nas_handshake(address);
            break;
        }
    }
}

}  // namespace qm::law_source
