// Which memories go into an AI turn, and what is recorded once the turn's
// model request has succeeded. A turn carries a gate (scenario, task kind,
// suppression) and an applies-to context (short labels describing it); the
// render picks the memories that apply, case ones and targeted ones first,
// into one block of at most 6,000 characters. The write-back records the
// run's resume basis and counts each memory once per logical turn.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/assistant_memory/memory_store.h"
#include "foundation/db/database.h"

namespace qm::assistant_memory {

enum class MemoryTaskKind { drafting, analysis };
enum class MemoryScenario { case_conversation, diligence, consultation };
std::string_view memory_task_kind_text(MemoryTaskKind kind);
std::string_view memory_scenario_text(MemoryScenario scenario);
std::optional<MemoryTaskKind> parse_memory_task_kind(std::string_view text);
std::optional<MemoryScenario> parse_memory_scenario(std::string_view text);

struct MemoryInjectionGate {
    MemoryTaskKind task_kind = MemoryTaskKind::analysis;
    bool suppressed = false;
    MemoryScenario scenario = MemoryScenario::case_conversation;
};

// The scenario's and the task's labels (and for drafting "文书", "所有文书",
// "全部诉讼文书") with the caller's own, normalised, sorted and distinct.
std::vector<std::string> build_memory_applies_to_context(const MemoryInjectionGate& gate,
                                                         const std::vector<std::string>& own_labels);

inline constexpr std::size_t kMemoryBlockLimit = 6000;
inline constexpr std::string_view kMemoryBlockHeader =
    "## 用户长期记忆（用户明确要求记住的偏好与习惯，起草与回答时必须遵守）\n";
inline constexpr std::string_view kMemoryOmissionNote = "（部分记忆因篇幅未载入）";

struct MemoryPromptBlock {
    std::string text;
    std::vector<std::string> injected_memory_ids;  // rendered in full, in order
};

struct AppliesToMatch {
    bool applicable = true, targeted = false;
};
AppliesToMatch memory_applies_to_match(const std::optional<std::string>& applies_to,
                                       const std::vector<std::string>& context);

// Pure: none when no memory applies.
std::optional<MemoryPromptBlock> render_memory_prompt_block(const std::vector<AssistantMemory>& memories,
                                                            const MemoryInjectionGate& gate,
                                                            const std::vector<std::string>& context);
// Reads the active, classified memories of the data space (global ones and
// those of `case_id`) and renders them; nothing read when suppressed.
MemoryResult<std::optional<MemoryPromptBlock>> load_assistant_memory_for_run(const db::V5Database& database,
                                                                             std::string_view data_space_id,
                                                                             const std::optional<std::string>& case_id,
                                                                             const MemoryInjectionGate& gate,
                                                                             const std::vector<std::string>& context);

struct MemoryInjectionWriteback {
    db::V5Database database;
    std::string data_space_id, run_id, logical_turn_id;
    MemoryInjectionGate gate;
    std::vector<std::string> context, injected_memory_ids;
};
// The write-back itself, on the calling thread; failures go to the log.
void write_back_memory_injection(const MemoryInjectionWriteback& writeback);

// Fired once when the model request succeeded: the write-back runs as a
// detached pool task. Dropped unfired: nothing is written.
class MemoryInjectionCompletion {
public:
    explicit MemoryInjectionCompletion(MemoryInjectionWriteback writeback) : writeback_(std::move(writeback)) {}
    void fire() &&;
    // As fire, and waits for the write-back to end.
    void fire_and_wait() &&;

private:
    std::optional<MemoryInjectionWriteback> writeback_;
};
// None (and nothing started) when no memory was injected.
std::optional<MemoryInjectionCompletion> spawn_memory_injection_writeback(
    db::V5Database database, std::string data_space_id, std::string run_id, std::string logical_turn_id,
    const MemoryInjectionGate& gate, std::vector<std::string> context, std::vector<std::string> injected_memory_ids);

// The gate and context the first successful request of a run used; a
// resumed run reuses them. None when the run has no such record.
struct MemoryInjectionTurnRecord {
    std::string logical_turn_id;
    MemoryInjectionGate gate;
    std::vector<std::string> context;
};
MemoryResult<std::optional<MemoryInjectionTurnRecord>> load_memory_injection_turn(const db::V5Database& database,
                                                                                  std::string_view data_space_id,
                                                                                  std::string_view run_id);

// For capture: the pairs of neighbouring letters and digits (folded to lower
// case), relatedness of a memory to a candidate, and the JSON the model sees.
std::set<std::string> memory_content_pairs(std::string_view text);
bool is_related_memory(const AssistantMemory& memory, std::string_view scope, const std::optional<std::string>& case_id,
                       std::string_view category, const std::set<std::string>& candidate_pairs);
core::Json existing_memories_json(const std::vector<AssistantMemory>& memories);

}  // namespace qm::assistant_memory
