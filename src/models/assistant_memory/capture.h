// Capture: after a user message of a workbench conversation, a detached task
// proposes the standing rules the lawyer spoke ("以后……", "不要……") as
// pending candidates. A keyword test decides whether to ask at all; one
// request to the fixed DeepSeek profile extracts the rules; each proposal is
// validated and stored, or dropped. Capture never reports to its starter:
// a problem ends it with at most one diagnostic log line.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/assistant_memory/memory_store.h"
#include "foundation/db/database.h"
#include "models/llm_gateway/llm_gateway.h"

namespace qm::commands {
class EventHub;
}

namespace qm::assistant_memory {

inline constexpr std::string_view kMemoryCaptureTriggerWords[] = {"以后", "一律", "总是", "不要", "别写",
                                                                  "习惯", "每次", "改成", "优先", "默认"};

struct MemoryCaptureInput {
    commands::EventHub* app = nullptr;  // none: no event
    db::V5Database database;
    std::string data_space_id;
    std::optional<std::string> case_id;
    std::string conversation_id, turn_id, message;
    // Where the DeepSeek service is (the settings' service addresses).
    llm_gateway::LlmServiceBases bases;
    llm_gateway::GatewayCallOptions call;
};

// Runs the whole capture on the calling thread (the caller starts it as a
// detached pool task).
void capture_memory_candidates(const MemoryCaptureInput& input);

// The pieces of a message between clause separators, trimmed, in byte
// order and distinct; the whole message when there is none.
std::vector<std::string> split_memory_clauses(std::string_view text);
// At most 20 active memories related to a proposal, newest first.
std::vector<AssistantMemory> select_related_memories(const std::vector<AssistantMemory>& memories,
                                                     std::string_view scope, const std::optional<std::string>& case_id,
                                                     std::string_view category, std::string_view text);
// The prompt of one extraction.
std::string memory_capture_prompt(const std::vector<AssistantMemory>& context, const std::optional<std::string>& case_id,
                                  std::string_view message);

}  // namespace qm::assistant_memory
