// What the host reads for a turn of a due-diligence workspace before its
// prompt is built: the project's profile, the figures of its material index
// and the team-practice playbook the conversation follows. The first turn
// that finds a playbook pins its current version to the conversation; later
// turns keep reading that version, however the playbook changes. The pin is
// the only write here: one conditional update that only touches a
// conversation not yet pinned, so turns that race pin once.
//
// Also here: the legal-evaluation angle gate of a diligence turn, decided
// from the project's review focus and the lawyer's answers to the gate's own
// questions.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/output_gates/diligence_gate.h"
#include "foundation/db/database.h"
#include "runs/workbench_messages/input_records.h"
#include "runs/workbench_messages/quick_actions.h"

namespace qm::diligence_desk {

// The project's profile, as stored (absent texts stay absent).
struct DiligenceProfile {
    std::string target_name;
    std::optional<std::string> deal_type, base_date, review_focus;
};

// Counts over the material index, one card per document link.
struct DiligenceIndexOverview {
    std::int64_t total = 0;
    std::int64_t indexed = 0;          // status "ok"
    std::int64_t failed = 0;           // status "failed"
    std::int64_t awaiting_review = 0;  // "ok" and not yet reviewed
    std::int64_t unfinished = 0;       // status "pending"
    bool operator==(const DiligenceIndexOverview&) const = default;
};

// Indexed ("ok") cards of one material type.
struct DiligenceTypeCount {
    std::string material_type;
    std::int64_t count = 0;
    bool operator==(const DiligenceTypeCount&) const = default;
};

struct DiligenceContext {
    DiligenceProfile profile;
    DiligenceIndexOverview index;
    std::vector<DiligenceTypeCount> type_counts;  // most frequent first, then by type
};

// The playbook version a turn answers from.
struct DiligencePlaybook {
    std::string document_id;
    std::int64_t version = 0;
    std::string body;
};

struct DiligenceTurnContext {
    DiligenceContext context;
    std::optional<DiligencePlaybook> playbook;  // none: the turn runs without one
};

struct DiligenceContextRequest {
    std::string data_space_id, workspace_id, conversation_id;
    std::optional<std::string> case_id;  // the project
};

// Points of the pin where a test stops a turn (a kill of the process, two
// turns held side by side); empty in the program.
enum class DiligencePinStep {
    before_write,  // the conversation was read unpinned; nothing written yet
    written,       // the pin is written, its transaction not yet committed
    committed,
};
struct DiligencePinHooks {
    std::function<void(DiligencePinStep)> at;
};

// The diligence context of the turn and its playbook, pinning the playbook's
// current version when the conversation has no pin yet. A refusal is the
// text the lawyer sees: "尽调工作台缺少项目身份" without a project, "尽调
// profile 不存在或跨 DataSpace" without its profile, or a step's prefix and
// the database's detail (the failed reads of the profile, the index figures
// and the pin are also written to the diagnostic log). Blocking.
std::expected<DiligenceTurnContext, std::string> load_diligence_context(const db::V5Database& database,
                                                                        const DiligenceContextRequest& request,
                                                                        const DiligencePinHooks& hooks = {});

struct DiligenceEvalGateRequest {
    std::string data_space_id, session_id;
    std::string content;  // what the lawyer sent in this turn
    bool ask_user_reply = false;
    workbench_messages::WorkbenchTaskType task_type = workbench_messages::WorkbenchTaskType::DiligenceMaterialQa;
    std::optional<workbench_messages::WorkbenchQuickAction> quick_action;
    std::optional<std::string> review_focus;  // of the project's profile
};

// The angle gate of a diligence turn; none when the turn does not touch
// legal evaluation. A reply to the gate's own open question is its answer;
// any other reply falls back on the lawyer's answer to the newest answered
// angle question of the session. Unreadable questions count as none.
std::optional<output_gates::DiligenceEvalGateDecision> load_diligence_eval_gate(const db::V5Database& database,
                                                                              const DiligenceEvalGateRequest& request);

}  // namespace qm::diligence_desk
