// What a turn carries of the lawyer beyond the case: the writing style the
// program learned from recent documents, and the long-term memories the
// lawyer asked the assistant to keep. Neither can refuse a turn: what
// cannot be read is left out. The memories live with the assistant-memory
// service, reached through `AssistantMemoryPort`; without one the memory
// layer is absent.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case/case_domain/case_reads.h"
#include "foundation/db/database.h"
#include "runs/workbench_messages/input_records.h"

namespace qm::run_contract {

// The words the turn's memories are chosen by: the scenario word ("尽调",
// "接谈" or "案件对话"), the verb ("起草" for the drafting quick actions,
// else "分析"), and the sorted, distinct query terms (both words, the
// drafting words, the quick action's label with and without "正文", the
// editing document's title).
struct MemoryTurnTerms {
    std::string scenario_word, verb;
    std::vector<std::string> query_terms;
};
MemoryTurnTerms memory_query_terms(std::optional<int> scenario,
                                   std::optional<workbench_messages::WorkbenchQuickAction> quick_action,
                                   const std::optional<std::string>& editing_document_title);

// The terms of a turn from its scenario word, its verb and its own words:
// both words, for "起草" also "文书", "所有文书" and "全部诉讼文书", then
// the own words; sorted by bytes, each once. The memory service trims and
// normalises them when it matches.
MemoryTurnTerms memory_turn_terms(std::string scenario_word, std::string verb, std::vector<std::string> own_terms);

// ---------------------------------------------------------------- learned writing style

struct StyleProfile {
    bool enabled = false;
    std::int64_t last_evidence_count = 0;
    std::string last_diff_json;
    std::optional<std::string> last_learned_at;
    std::int64_t last_document_checkpoint = 0, last_adoption_checkpoint = 0, revision = 0;
    // 'detail', 'conclusion_position', 'analysis_path', 'structure', then the others.
    std::vector<case_domain::StyleDimensionRow> dimensions;
};

// The statement of a dimension that has not settled yet.
inline constexpr std::string_view kStillObserving = "还在观察";

enum class StyleState { ready, observing };
// Observing below 12 pieces of evidence, or while no dimension has settled.
StyleState style_state(const StyleProfile& profile);

// The data space's style profile with its dimensions; none when there is no
// profile. The error says what could not be read ("读取写作风格画像失败：…",
// "读取写作风格维度失败：…", "写作风格更新记录损坏").
std::expected<std::optional<StyleProfile>, std::string> load_style_profile(const db::V5Database& database,
                                                                           std::string_view data_space_id);

// The style layer of an enabled, ready profile: the banner, one line per
// settled dimension (its label and statement) and the evidence count; none
// otherwise.
std::optional<std::string> render_learned_style_layer(const StyleProfile& profile);
// The layer for the data space, or none when the profile is missing,
// unreadable, disabled or still observing.
std::optional<std::string> learned_style_layer(const db::V5Database& database, std::string_view data_space_id);

// ---------------------------------------------------------------- assistant memory

// What the memory service needs of a turn.
struct MemoryInjectionTurn {
    std::string data_space_id;
    std::optional<std::string> case_id;
    MemoryTurnTerms terms;
    std::string source;  // memory_injection_source(request id)
};
// "workbench_message:" and the turn's request id.
std::string memory_injection_source(std::string_view request_id);

// The block the service built for a turn ("## 用户长期记忆…") and the
// memories it holds.
struct MemoryInjection {
    std::string block;
    std::vector<std::string> memory_ids;
};

// Fired once the turn's model request has succeeded; dropped unfired (the
// request failed or was abandoned), nothing of the injection is recorded.
using MemoryInjectionSignal = std::function<void()>;

// What the turn asks of the assistant-memory service.
class AssistantMemoryPort {
public:
    virtual ~AssistantMemoryPort() = default;
    // The active memories that apply to the turn (global ones and those of
    // its case) as a block; none when no memory applies.
    virtual std::expected<std::optional<MemoryInjection>, std::string> memory_injection(
        const MemoryInjectionTurn& turn) = 0;
    // Prepares the record of which memories go into run `run_id`; the
    // signal starts it in the background. Empty when there is nothing to
    // record.
    virtual MemoryInjectionSignal spawn_injection_writeback(const MemoryInjectionTurn& turn,
                                                            const MemoryInjection& injection,
                                                            std::string_view run_id) = 0;
    // The block of a resumed run, chosen as its first successful request
    // chose (that request's recorded scenario, task and labels); none when
    // the run has no such record.
    virtual std::expected<std::optional<MemoryInjection>, std::string> resumed_memory_injection(
        std::string_view data_space_id, const std::optional<std::string>& case_id, std::string_view run_id) = 0;
    // Prepares the record that the resumed run `new_run_id` carries the
    // memories of `injection` on the paused run's logical turn; the signal
    // starts it in the background. Empty when there is nothing to record.
    virtual MemoryInjectionSignal resumed_injection_writeback(std::string_view /*data_space_id*/,
                                                              std::string_view /*paused_run_id*/,
                                                              std::string_view /*new_run_id*/,
                                                              const MemoryInjection& /*injection*/) {
        return {};
    }
};

// The memory layer of the turn: none without a port, when no memory
// applies, or when the service fails (the failure is dropped).
std::optional<MemoryInjection> assistant_memory_layer(AssistantMemoryPort* port, const MemoryInjectionTurn& turn);

}  // namespace qm::run_contract
