// Whether a knowledge base is bound and what it holds: cached legal-data
// answers by category, note count, size and the cache's last write. Walks
// the folder on every call; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/core/json.h"

namespace qm::settings {
struct Settings;
}

namespace qm::local_kb {

// {"state": "unbound" | "permission_denied" | "bound", …}.
core::Json compute_kb_status(const settings::Settings& legacy);
// detect_kb_status: the legacy settings (defaults when unreadable).
core::Json detect_kb_status();
// The knowledge-base line of the feedback diagnostics.
core::Json kb_memory_diagnostic(const settings::Settings& legacy);
// 法规, 案例, 企业 or 其他 for a cache entry's query_type.
std::string cache_category(std::string_view query_type);

}  // namespace qm::local_kb
