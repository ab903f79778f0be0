// The lawyer's long-term memories: standing preferences and habits the
// assistant keeps, each global or bound to one case of the personal data
// space. This header holds the record, the shared projection and the rules
// every writer of a memory applies (content, category, the applies-to line,
// supersession), and the five commands that manage memories.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::assistant_memory {

template <class T>
using MemoryResult = std::expected<T, std::string>;

inline constexpr std::size_t kMaxMemoryChars = 2000;

// An owned copy trimmed of white space at both ends; none when absent or blank.
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text);
std::optional<std::string> non_empty_trimmed(std::string_view text);
// A label compared against a turn's applies-to context: trimmed, every white
// space removed, trailing "。", "：" and ":" dropped.
std::string normalize_applies_to_label(std::string_view label);

struct AssistantMemory {
    std::string id, data_space_id, scope;
    std::optional<std::string> case_id, case_title, case_archived_at;
    std::string category, content, source, status;
    std::optional<std::string> applies_to, supersedes_id, supersede_reason, last_injected_at;
    std::int64_t injected_count = 0;
    std::string created_at, updated_at;
};
// The seventeen keys in record order, absent values as null.
core::Json memory_json(const AssistantMemory& memory);

// The SELECT list and FROM clause every read of memories uses (alias
// `memory`, with the case's title and archive time); callers add WHERE.
extern const std::string_view kMemoryProjection;
db::DbResult<AssistantMemory> read_memory_row(const db::Statement& row);

// Without a case: the one personal data space. With one: that case's.
MemoryResult<std::string> resolve_memory_data_space(const db::V5Database& database,
                                                    const std::optional<std::string>& case_id);
MemoryResult<std::optional<AssistantMemory>> load_assistant_memory(const db::V5Database& database, std::string_view id,
                                                                   std::string_view data_space_id);
MemoryResult<std::string> normalize_memory_content(std::string_view content);
std::string normalize_memory_category(const std::optional<std::string>& category);
// The content with exactly one closing "适用范围：" line naming `applies_to`
// (older such lines dropped); the content alone when there is none.
MemoryResult<std::string> compose_memory_content(std::string_view content, const std::optional<std::string>& applies_to);

// What an accepted candidate gives the new memory.
struct CandidateOrigin {
    std::string data_space_id, scope;
    std::optional<std::string> case_id;
};
// Inside the caller's write transaction; the new memory's id.
MemoryResult<std::string> insert_assistant_memory(db::WriteTxn& txn, const CandidateOrigin& candidate,
                                                  std::string_view category, std::string_view content,
                                                  const std::optional<std::string>& applies_to,
                                                  const std::optional<std::string>& supersedes_id,
                                                  const std::optional<std::string>& supersede_reason,
                                                  std::string_view time);

struct CreateAssistantMemoryInput {
    std::string content;
    std::optional<std::string> category, scope, case_id;
};
struct UpdateAssistantMemoryInput {
    std::string id;
    std::optional<std::string> content, category, status;
    std::optional<bool> make_global;
};

MemoryResult<core::Json> list_assistant_memories(const db::V5Database& database, const std::optional<std::string>& scope,
                                                 const std::optional<std::string>& case_id);
MemoryResult<AssistantMemory> create_assistant_memory_entry(const db::V5Database& database,
                                                            const CreateAssistantMemoryInput& input);
MemoryResult<AssistantMemory> update_assistant_memory(const db::V5Database& database,
                                                      const UpdateAssistantMemoryInput& input);
MemoryResult<void> delete_assistant_memory(const db::V5Database& database, std::string_view id);
MemoryResult<AssistantMemory> restore_assistant_memory(const db::V5Database& database, std::string_view id);

}  // namespace qm::assistant_memory
