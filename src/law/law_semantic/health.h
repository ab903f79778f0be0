// Whether the local semantic service can be relied on: its health answer,
// a readiness gate with a one-minute memory per port, which versions index
// the knowledge base, the state of that index against our own root, and
// the short fingerprint by which both sides recognise a root.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "law/law_semantic/law_semantic_package.h"
#include "foundation/core/json.h"
#include "law/law_semantic/client.h"
#include "law/local_kb/layout.h"

namespace qm::core {
class Clock;
}

namespace qm::law_semantic {

// How long the cached gate trusts an answer of the service.
inline constexpr std::chrono::seconds kSemanticHealthCacheAge{60};

// GET base + "/health" within `timeout`, decoded. Not cached.
std::expected<SemanticHealth, LawSemanticError> fetch_semantic_health(std::uint16_t port,
                                                                      std::chrono::milliseconds timeout);

// The uncached gate: a ready health answer, or none after one log line.
std::optional<SemanticHealth> check_semantic_ready(std::uint16_t port);
// The cached gate: asks the service at most once a minute per port (failures
// and unready answers are remembered too). `clock` is for tests.
std::optional<SemanticHealth> ready_semantic_health(std::uint16_t port);
std::optional<SemanticHealth> ready_semantic_health(std::uint16_t port, const core::Clock& clock);
// Forgets every remembered answer; called whenever the service may have changed.
void clear_semantic_health_cache();

// The version word a service reports: "0.2.1", "law-semantic 0.2.1" and
// "0.2.1-beta" give 0.2.1; "0.2" and "v0.2.1" nothing.
using diagnostics::ServiceVersion;
using diagnostics::parse_service_version;
// The health has no version, or one of 0.2.0 or later.
bool semantic_version_indexes_kb(const SemanticHealth& health);

struct KbIndexState {
    std::string state;  // unsupported, not_passed, indexing, ready, root_mismatch
    std::optional<std::uint64_t> files;
    std::optional<std::uint64_t> segments;
    bool operator==(const KbIndexState&) const = default;
};
KbIndexState kb_index_state(const SemanticHealth& health, const std::optional<std::string>& expected_root_hash);
// {"state", "files", "segments"}; absent counts are left out.
core::Json kb_index_state_json(const KbIndexState& state);

// The knowledge base's root fingerprint, the one the service reports.
using local_kb::kb_root_hash;

}  // namespace qm::law_semantic
