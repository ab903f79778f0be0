// The workspace context layer of a case or standalone drafting turn: the
// civil-commercial expert pack (precedence line, generic litigation
// skeleton, domain packs), the case block, the standalone drafting layer,
// the editing-document block, the task contract and the AI Soul tail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runs/workbench_messages/quick_actions.h"

namespace qm::run_contract {

// A built-in body of domain experience, disclosed to civil-commercial turns.
struct DomainPack {
    std::string_view id;
    std::string_view name;
    std::string_view version;
    std::string_view domain_tag;
    std::string_view applies_to;  // a case classification
    std::string_view body;        // Markdown
    std::vector<std::string_view> companion_skills;
    int order = 0;
};

// Every built-in pack, in no particular order.
std::span<const DomainPack> builtin_domain_packs();
// The built-in packs for the classification, by order number.
std::vector<DomainPack> domain_packs_for(std::string_view classification);
// The routing paragraph that names the packs (empty unless civil_commercial).
std::string domain_pack_routing_text(std::string_view classification);

struct DisclosedPackBodies {
    std::string text;  // the loaded bodies, joined by a blank line
    std::vector<std::string_view> loaded_ids, left_out_ids;
};
inline constexpr std::size_t kDomainPackBudgetChars = 4000;
// The bodies that fit the budget, in order; a body that does not fit is left
// out and the walk goes on with the next.
DisclosedPackBodies disclose_domain_pack_bodies(std::span<const DomainPack> packs);

// The generic litigation skeleton, as the expert pack embeds it.
std::string_view generic_litigation_skeleton();

// The document the lawyer is editing, as the turn read it.
struct PromptEditingDocument {
    std::string id, title;
    std::int64_t revision = 0;
    std::string body;
};

inline constexpr std::size_t kEditingBodyChars = 24000;
// The body itself up to 24000 characters; otherwise its first 24000 and a
// line that says it was cut.
std::string clip_editing_document_body(std::string_view body);

// One attachment line of a standalone workspace (newest first).
struct StandaloneAttachmentLine {
    std::string name, type, extraction_state;
};

struct CaseContextLayerInputs {
    workbench_messages::WorkbenchTaskType task_type = workbench_messages::WorkbenchTaskType::FreeQa;
    // Whether the workspace is bound to a case. A bound workspace never gets
    // the standalone drafting layer, even when no case block was read for
    // its scenario.
    bool bound_to_case = false;
    // The case block as its renderer writes it (for a civil-commercial case
    // it opens with the work-paper line), and the case's trimmed primary
    // classification, which decides the expert pack.
    std::optional<std::string> case_block;
    std::string classification;
    bool overview_already_injected = false;
    // Standalone workspaces only: the attachment list (none: not read), the
    // rendered document-kind block, and whether it is a research workspace.
    std::optional<std::vector<StandaloneAttachmentLine>> attachments;
    std::optional<std::string> document_kind_block;
    bool research_workspace = false;
    std::optional<PromptEditingDocument> editing_document;
    std::optional<std::string> ai_soul;
};

inline constexpr std::size_t kAiSoulMaxChars = 8000;

// The layer of a workspace without a case: where the agent stands, the
// attachment list (when one was loaded, even an empty one), the opening
// prompt, the Word export hint (left out in a research workspace) and, for
// a free question, the workspace's document-kind block.
void append_standalone_layer(std::string& prompt, const CaseContextLayerInputs& in);

// The prompt with the workspace context layer appended.
std::string build_case_context_prompt_block(std::string prompt, const CaseContextLayerInputs& in);

}  // namespace qm::run_contract
