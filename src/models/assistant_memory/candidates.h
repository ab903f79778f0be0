// Memory candidates: proposals captured from the lawyer's words, waiting for
// the lawyer's decision. Only a resolution turns one into a memory: reject,
// accept as a new memory, replace an existing memory, or keep both with the
// existing one narrowed. The reminder that candidates wait is given at most
// once per local calendar day.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "models/assistant_memory/memory_store.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::assistant_memory {

struct ResolveAssistantMemoryCandidateInput {
    std::string id, action;
    std::optional<std::string> content, category, applies_to, old_applies_to, new_applies_to;
};

// The pending candidates, newest first, each with its target memory.
MemoryResult<core::Json> list_assistant_memory_candidates(const db::V5Database& database);
// The new memory's JSON after an acceptance; null after a rejection.
MemoryResult<core::Json> resolve_assistant_memory_candidate(const db::V5Database& database,
                                                            const ResolveAssistantMemoryCandidateInput& input);

struct MemoryCandidateReminderClaim {
    bool show = false;
    std::int64_t pending_count = 0;
};
// `today` is the local date ("YYYY-MM-DD") the claim counts against.
MemoryResult<MemoryCandidateReminderClaim> claim_assistant_memory_candidate_reminder(const db::V5Database& database,
                                                                                     std::string_view today);
// The process's local date of `now`, as the reminder counts it.
std::string local_reminder_date(core::SystemTime now);

}  // namespace qm::assistant_memory
