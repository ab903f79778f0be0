/*
 * Decides whether the service on a port can be used and how far its knowledge base index has come.
 * A health request is fetched and decoded, reduced by check_semantic_ready() to a ready answer or
 * nothing, and remembered per port by ready_semantic_health(). The cache is one process-wide map
 * behind a mutex. The index functions at the end work only on an answer already fetched and do no
 * requests.
 */
#include "law/law_semantic/health.h"

#include <map>
#include <mutex>

#include "foundation/core/hash.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::law_semantic {

std::expected<SemanticHealth, LawSemanticError> fetch_semantic_health(std::uint16_t port,
                                                                      std::chrono::milliseconds timeout) {
    // A transport error returns from here at once; decoding errors leave through the same type
    // below.
    const std::string body = QM_TRY(get_semantic_body(local_semantic_base_url(port) + "/health", timeout));
    return parse_semantic_health(body);
}

std::optional<SemanticHealth> check_semantic_ready(std::uint16_t port) {
    auto health = fetch_semantic_health(port, kSemanticHealthTimeout);
    if (!health) {
        log_law_semantic_failure("健康检查", health.error());
        return std::nullopt;
    }
    if (!health->ready) {
        log_law_semantic_failure("健康检查", LawSemanticError::of(LawSemanticErrorKind::index_not_ready));
        return std::nullopt;
    }
    return std::move(*health);
}

namespace {

// An empty outcome records a failed or unready check, which is different from having no entry at
// all.
struct HealthEntry {
    core::SteadyTime stored;
    std::optional<SemanticHealth> outcome;
};

struct HealthCache {
    std::mutex mu;
    std::map<std::uint16_t, HealthEntry> entries;
};

HealthCache& semantic_health_cache() {
    static auto* cache = new HealthCache();  // never destroyed: tasks may outlive main
    return *cache;
}

}  // namespace

std::optional<SemanticHealth> ready_semantic_health(std::uint16_t port) {
    return ready_semantic_health(port, core::system_clock_instance());
}

std::optional<SemanticHealth> ready_semantic_health(std::uint16_t port, const core::Clock& clock) {
    HealthCache& cache = semantic_health_cache();
    {
        // The lock covers the lookup only and is released before the request, so a slow service
        // does not hold up callers for other ports.
        const auto now = clock.steady_now();
        std::lock_guard lock(cache.mu);
        if (auto it = cache.entries.find(port); it != cache.entries.end()) {
            const auto& e = it->second;
            // The time was read before the lock was taken, so another thread may have stored a
            // later one; such an entry counts as fresh. An answer stored at 0 s serves up to but
            // not including 60 s.
            if (e.stored > now || now - e.stored < kSemanticHealthCacheAge) return e.outcome;
        }
    }
    auto outcome = check_semantic_ready(port);
    // Read again after the request, so the age counts from the answer and not from the question.
    const auto stored = clock.steady_now();
    std::lock_guard lock(cache.mu);
    cache.entries[port] = HealthEntry{stored, outcome};
    return outcome;
}

void clear_semantic_health_cache() {
    HealthCache& cache = semantic_health_cache();
    std::lock_guard lock(cache.mu);
    cache.entries.clear();
}

bool semantic_version_indexes_kb(const SemanticHealth& health) {
    // No version passes, but one that cannot be read does not. 0.1.9 fails, while 0.2.0 and 1.0.0
    // pass.
    if (!health.version) return true;
    const auto v = parse_service_version(*health.version);
    return v && !(v->major == 0 && v->minor < 2);
}

KbIndexState kb_index_state(const SemanticHealth& health, const std::optional<std::string>& expected_root_hash) {
    if (!semantic_version_indexes_kb(health)) return KbIndexState{"unsupported", {}, {}};
    if (!health.kb) return KbIndexState{"not_passed", {}, {}};
    const SemanticKbHealth& kb = *health.kb;
    KbIndexState s{"", kb.files, kb.segments};
    // Indexing is tested before the root, so a root that differs is reported only for a finished
    // index. With no expected root the result is root_mismatch.
    if (!kb.ready || kb.indexing) s.state = "indexing";
    else if (expected_root_hash && *expected_root_hash == kb.root_hash) s.state = "ready";
    else s.state = "root_mismatch";
    return s;
}

core::Json kb_index_state_json(const KbIndexState& state) {
    core::Json out = core::Json::object();
    out["state"] = state.state;
    if (state.files) out["files"] = *state.files;
    if (state.segments) out["segments"] = *state.segments;
    return out;
}


}  // namespace qm::law_semantic
