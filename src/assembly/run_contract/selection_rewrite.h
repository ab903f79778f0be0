// The rewrite of a passage the lawyer selected in the workbench editor: the
// passage, the instruction and the surrounding text go to the configured
// model in one task model call, and the rewritten passage comes back for
// the page to put in place of the selection. Nothing is stored: no document
// or workbench record changes. What is sent is bounded, the prompt forbids
// touching names, case numbers, amounts, dates and article numbers, and
// what comes back is checked (thoughts without an answer, a cut answer, an
// empty or runaway one, a code fence around it). Log lines carry counts,
// never the text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/coded_error.h"
#include "foundation/commands/command_table.h"
#include "assembly/run_contract/task_model_call.h"

namespace qm::run_contract {

// The command's arguments, in their order.
struct SelectionRewriteInput {
    std::string selection_markdown;          // "selectionMarkdown"
    std::string context_before;              // "contextBefore", read-only context
    std::string context_after;               // "contextAfter", read-only context
    std::string instruction;                 // "instruction"
    std::optional<std::string> focus_text;  // "focusText": the part the user highlighted
};

struct SelectionRewriteResult {
    std::string replacement_markdown;  // trimmed
};

// Limits in characters (Unicode scalar values).
inline constexpr std::size_t kRewriteSelectionMaxChars = 4000;
inline constexpr std::size_t kRewriteInstructionMaxChars = 500;
inline constexpr std::size_t kRewriteContextMaxChars = 1500;
inline constexpr std::size_t kRewriteFocusMaxChars = 4000;

extern const std::string_view kSelectionRewriteSystemPrompt;

// The input unchanged, or the sentence of the first check that fails.
std::expected<SelectionRewriteInput, std::string> validate_rewrite_input(SelectionRewriteInput input);
std::string build_rewrite_user_message(const SelectionRewriteInput& input);
// The answer trimmed and unfenced, or why it is refused: code
// "empty_output", or "output_too_long" when it is longer than three times
// the selection plus 2000 characters.
std::expected<std::string, base::CodedError> clean_rewrite_output(std::string_view answer,
                                                                  std::size_t selection_chars);
// "length" or "max_tokens", whatever the case and surrounding blanks.
bool is_truncated_finish_reason(const std::optional<std::string>& finish_reason);
// Neither road is open: what the user has still to set up.
std::string rewrite_unavailable_message(const settings::Settings& settings);
std::string rewrite_error_message(const RuntimeChatFailure& failure);

// The whole rewrite: checks, one model call, the judgement of its answer;
// exactly one "[selection-rewrite]" log line per call.
std::expected<SelectionRewriteResult, std::string> rewrite_workbench_selection(const SelectionRewriteInput& input,
                                                                               const TaskModelContext& context,
                                                                               const base::V5Paths& paths,
                                                                               base::AppVariant variant);

// `rewrite_workbench_selection_v5`.
void register_selection_rewrite_command(commands::CommandTable& table);

}  // namespace qm::run_contract
