// What the law source remembers of each NAS service between requests, all
// in memory and keyed by the service's normalised address: the failures to
// reach it (from the third since the last success it is refused for 120
// seconds), the last good handshake (reused for 60 seconds) and the library
// facts that handshake reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "law/law_db/connection.h"
#include "law/law_db/errors.h"
#include "law/law_source/nas_client.h"

namespace qm::law_source {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kNasCooldown{120};
inline constexpr std::chrono::seconds kNasHandshakeLifetime{60};

// ---------------------------------------------------------------- failures

struct NasFailureState {
    std::optional<Instant> cooldown_end;
    std::uint32_t failures = 0;
};

void record_nas_unreachable(std::string_view address, Instant now = std::chrono::steady_clock::now());
void clear_nas_failures(std::string_view address);
// The whole seconds left plus one; none when not cooling (an end that has
// passed is cleared, the count kept).
std::optional<std::uint64_t> nas_cooldown_remaining(std::string_view address,
                                                    Instant now = std::chrono::steady_clock::now());
// Coded unreachable "NAS 法条服务暂不可用（约 {seconds} 秒后重试）".
LawDbError nas_cooldown_error(std::uint64_t seconds);
void forget_nas_failures(std::string_view address);
void clear_all_nas_failures();
std::optional<NasFailureState> nas_failure_state(std::string_view address);

// ---------------------------------------------------------------- handshakes

void cache_nas_handshake(std::string_view address, const NasLawClient& handshake, Instant now);
std::optional<NasLawClient> cached_nas_handshake(std::string_view address, Instant now);
void drop_cached_nas_handshake(std::string_view address);
void clear_nas_handshake_cache();

// ---------------------------------------------------------------- library facts

void store_nas_info(std::string_view address, const law_db::LawDbInfo& info);
std::optional<law_db::LawDbInfo> load_nas_info(std::string_view address);

// ---------------------------------------------------------------- outcome notes

bool is_unreachable_error(const LawDbError& error);
bool drops_cached_handshake(const LawDbError& error);

// One NAS request's outcome: none (success) or its error.
void note_law_source_failure(std::string_view address, const std::optional<LawDbError>& failure);

template <class T>
void note_law_source_outcome(std::string_view address, const std::expected<T, LawDbError>& result) {
    note_law_source_failure(address, result ? std::nullopt : std::optional<LawDbError>(result.error()));
}
inline void note_law_source_outcome(std::string_view address, const LawDbError& error) {
    note_law_source_failure(address, error);
}

// The outcomes of one call's several requests: any success clears; else
// one count and one log line for the unreachable ones, one drop.
void note_law_source_batch_failures(std::string_view address, const std::vector<std::optional<LawDbError>>& outcomes);

template <class T>
void note_law_source_batch_outcome(std::string_view address, const std::vector<std::expected<T, LawDbError>>& results) {
    std::vector<std::optional<LawDbError>> outcomes;
    outcomes.reserve(results.size());
    for (const auto& r : results) outcomes.push_back(r ? std::nullopt : std::optional<LawDbError>(r.error()));
    note_law_source_batch_failures(address, outcomes);
}

}  // namespace qm::law_source
