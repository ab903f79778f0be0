// The vocabulary a workbench message may carry besides its text: the quick
// actions (one-click task buttons) with their labels, case skills, task
// types, availability and prompts; the detail pages the lawyer may be looking
// at with the environment text each adds to the system prompt; which of both
// a workspace's scenario allows; the execution page keys; and the two caps
// that stop a conversation from growing without bound.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runs/workbench_messages/input_records.h"

namespace qm::workbench_messages {

// The task a turn runs under; it decides the turn's task contract.
enum class WorkbenchTaskType : std::uint8_t {
    FreeQa,                    // 自由问答
    LegalBasisList,            // 法律依据清单
    SimilarCases,              // 类案检索
    CitationCheck,             // 草稿引用核校
    SimulateOpposition,        // 模拟对抗
    CaseVisualization,         // 案情可视化
    CivilDeepAnalysis,         // 民事深度分析
    CaseWorkpaper,             // 案件结构底稿
    CriminalDeepAnalysis,      // 刑事深度分析
    CrossExamination,          // 出质证意见
    DiligenceMaterialQa,       // 尽调材料问答
    DiligenceLegalEvaluation,  // 尽调法律评价
};
inline constexpr int kWorkbenchTaskTypeCount = 12;
// The task type's Chinese name, as the task contract shows it.
std::string_view task_type_name(WorkbenchTaskType type);

// Scenario codes of a workspace.
inline constexpr int kScenarioLitigation = 0;
inline constexpr int kScenarioCriminal = 1;
inline constexpr int kScenarioEnforcement = 2;
inline constexpr int kScenarioDiligence = 3;
inline constexpr int kScenarioConsultation = 4;

// The matter kind of a case.
enum class MatterKind : std::uint8_t { civil_commercial, criminal, administrative, enforcement };
std::optional<MatterKind> parse_matter_kind(std::string_view text);

inline constexpr int kQuickActionCount = 42;

// Every quick action, in table order.
std::span<const WorkbenchQuickAction> all_quick_actions();
// The serialised key ("compile_legal_basis"), and back.
std::string_view quick_action_key(WorkbenchQuickAction action);
std::optional<WorkbenchQuickAction> parse_quick_action(std::string_view key);

// The label: the user turn text of a quick-action turn and the automatic
// title of a conversation it opens.
std::string_view quick_action_label(WorkbenchQuickAction action);
// The id of the case skill the run names for the turn; none for the
// lifecycle action criminal_case_review.
std::optional<std::string_view> quick_action_skill(WorkbenchQuickAction action);
// The turn's task type; none for criminal_case_review, which never runs.
std::optional<WorkbenchTaskType> task_type_for_quick_action(WorkbenchQuickAction action);
// The action's own prompt. None for the actions that take the built-in task
// prompt of their task type (quick_action_takes_task_prompt) and for
// criminal_case_review, which has no prompt at all.
std::optional<std::string_view> quick_action_own_prompt(WorkbenchQuickAction action);
bool quick_action_takes_task_prompt(WorkbenchQuickAction action);

// Whether a message with blank content may carry the action: every action
// but the lifecycle action criminal_case_review, which no turn runs.
bool quick_action_sent_blank(WorkbenchQuickAction action);
// The five hearing actions, which only a hearing's assistant conversation
// takes, and which are the only ones it takes.
bool is_hearing_quick_action(WorkbenchQuickAction action);
bool quick_action_fits_conversation(WorkbenchQuickAction action, bool hearing_assistant_conversation);

bool quick_action_allowed_for_matter_kind(WorkbenchQuickAction action, MatterKind kind);
// Whether a message with `action` (or none) may be sent in a workspace of
// `scenario`, for a case of `kind` (none: a workspace without case).
bool quick_action_allowed_in_scenario(int scenario, std::optional<MatterKind> kind,
                                      std::optional<WorkbenchQuickAction> action);

inline constexpr int kPageContextCount = 14;
std::span<const CaseDetailPageContext> all_page_contexts();
// The serialised key ("execution-report", "diligence_overview"), and back.
std::string_view page_context_key(CaseDetailPageContext page);
std::optional<CaseDetailPageContext> parse_page_context(std::string_view key);
// The environment text the page adds to the system prompt.
std::string_view page_context_text(CaseDetailPageContext page);
// Pages 0 to 9 belong to a case (5 to 9 to its execution workspace); 10 to
// 13 to a diligence project.
bool is_case_page(CaseDetailPageContext page);
bool is_execution_page(CaseDetailPageContext page);
bool is_diligence_page(CaseDetailPageContext page);
bool page_belongs_to_scenario(int scenario, CaseDetailPageContext page);

// What of a message the scenario checks decide on.
struct PageActionRequest {
    std::optional<CaseDetailPageContext> page;
    std::optional<WorkbenchQuickAction> quick_action;
    bool has_diligence_section_task = false;
    bool has_editing_target = false;
    bool has_selected_material = false;
    bool has_inline_quote = false;
    bool ask_user_reply = false;
};
// Whether the scenario (and the case's matter kind) allows the message's
// page, quick action and targets; the caller turns a "no" into its refusal.
bool page_and_action_allowed(int scenario, std::optional<MatterKind> kind, const PageActionRequest& request);

// The system prompt with the page's environment layer appended, when the
// page belongs to the scenario; otherwise the prompt unchanged.
std::string append_page_context_block(std::string prompt, std::optional<CaseDetailPageContext> page, int scenario);

// The key of an execution page (pages 5 to 9 only), and back.
std::optional<std::string_view> execution_page_key(CaseDetailPageContext page);
std::optional<CaseDetailPageContext> parse_execution_page_key(std::string_view text);

struct ExecutionPageBinding {
    std::string page_key;
    std::optional<std::string> report_document_id;  // only for "execution-report"
};
// The execution page a message is bound to: the report kind decides it when
// one is given, else the message's own page if it is an execution page.
std::optional<ExecutionPageBinding> execution_page_binding(std::optional<CaseDetailPageContext> page,
                                                           std::optional<ExecutionReportGenerationKind> report_kind,
                                                           const std::optional<std::string>& report_document_id);

struct AnswerTurnPage {
    CaseDetailPageContext page;
    std::optional<std::string> report_document_id;  // only for execution-report
};
// The page of the turn that answers an ask-user card.
std::optional<AnswerTurnPage> answer_turn_page(bool confirms_execution_leads, std::string_view workspace_purpose,
                                               std::optional<std::string_view> stored_page_key,
                                               const std::optional<std::string>& report_document_id);

// "general", "execution" or "execution_report"; anything else is none.
std::optional<std::string_view> parse_workspace_purpose(std::string_view text);

inline constexpr std::int64_t kConversationMessageCap = 200;
inline constexpr std::int64_t kConversationContentByteCap = 524288;
// The refusal of a turn in a session already holding `message_count`
// messages of `content_bytes` bytes in all, or none.
std::optional<std::string> conversation_cap_notice(std::int64_t message_count, std::int64_t content_bytes);

}  // namespace qm::workbench_messages
