// The last notes of a turn's system prompt and the shaping of its user turn
// text: what the model can see and how much room it has, the items the
// lawyer pointed at, the judge reference of the complaint and defence
// actions, and the wrapper that binds a quoted selection to the document
// being edited.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assembly/run_contract/domain_packs.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::run_contract {

// What the turn's model can take in and how much room it has.
struct ModelCapabilityFacts {
    // "Supported", "Unsupported" or "Unknown": the primary model's own image input.
    std::string native_image_input = "Unknown";
    bool vision_tools_discoverable = false;
    bool vision_route_available = false;
    std::uint64_t context_window = 0;
    std::uint64_t input_budget = 0;
};
// The note headed "[Host 当前模型能力]" (the caller puts a blank line before it).
std::string model_capability_note(const ModelCapabilityFacts& facts);

// The prompt with the block of the items the lawyer referenced and of the
// materials whose recognised text may be stale; unchanged when there are
// neither.
std::string append_reference_focus_block(std::string prompt,
                                         std::span<const workbench_messages::QuotedReference> references,
                                         std::span<const workbench_messages::UnreadableQuotedMaterial> stale);

// The case's judge-reference work product.
struct JudgeReferenceDocument {
    std::string document_id, title;
};
// The note that points the drafting agent at it (the caller puts a blank
// line before it).
std::string judge_reference_note(const JudgeReferenceDocument& document);

inline constexpr std::string_view kQuoteMismatchText = "引用选段与当前权威编辑文稿不一致";

struct WrappedTurn {
    std::string system_prompt, user_turn_text;
};
// Without a quote both texts unchanged; with one, the user turn text
// wrapped in the editing document and the quoted selection. A quote of
// another document, or without a document, is refused with
// "引用选段与当前权威编辑文稿不一致".
std::expected<WrappedTurn, std::string> wrap_editing_target_turn(
    std::string system_prompt, std::string user_turn_text, const std::optional<PromptEditingDocument>& document,
    const std::optional<workbench_messages::AdmittedInlineQuote>& quote);

}  // namespace qm::run_contract
