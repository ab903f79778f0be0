// The smaller loads of a turn: what a standalone drafting workspace holds
// (its newest attachments, its document kind, whether it is a research
// workspace) and the layer written from it, the pointer to the case's judge
// reference work product, the materials the run may verify citations
// against, and the output token budget of the run.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/db/database.h"
#include "law/drafting_catalog/drafting_catalog.h"
#include "assembly/run_contract/domain_packs.h"
#include "runs/workbench_messages/input_records.h"

namespace qm::run_contract {

inline constexpr std::int64_t kWorkspaceAttachmentLimit = 32;

struct WorkspaceAttachmentLine {
    std::string display_name, filename, extraction_status, created_at;
};
// The workspace's newest attachments that are not removed, newest first, at
// most 32. A failed read is "读取工作区附件清单失败:" and the database's text.
std::expected<std::vector<WorkspaceAttachmentLine>, std::string> load_workspace_attachment_lines(
    const db::V5Database& database, std::string_view data_space_id, std::string_view workspace_id);

// The workspace's document kind as the drafting catalog knows it; null when
// it has none, or (logged) one the catalog does not know. A failed read is
// "读取工作区文种失败:" and the database's text.
std::expected<const drafting_catalog::DraftingEntry*, std::string> load_workspace_document_kind(
    const db::V5Database& database, std::string_view data_space_id, std::string_view workspace_id);

struct StandaloneWorkspaceContext {
    std::vector<WorkspaceAttachmentLine> attachments;
    const drafting_catalog::DraftingEntry* document_kind = nullptr;
    bool research = false;
};
// The three loads of a standalone drafting workspace; the error is the
// turn's refusal ("读取工作区附件清单失败：…", "读取工作区文种失败：…",
// "读取工作区种类失败：…"), sanitised, with the two latter logged.
std::expected<StandaloneWorkspaceContext, std::string> load_standalone_workspace_context(const db::V5Database& database,
                                                                                         std::string_view data_space_id,
                                                                                         std::string_view workspace_id);

// The standalone part of the workspace context layer's inputs: the
// attachment lines, the document-kind block and the research flag.
void fill_standalone_layer_inputs(CaseContextLayerInputs& in, const StandaloneWorkspaceContext& context);

// The layer of a workspace without a case: where the agent stands, the
// attachment list (when one was loaded, even an empty one), the opening
// prompt, the Word export hint (left out in a research workspace) and, for
// a free question, the workspace's document-kind block.
std::string render_standalone_drafting_block(const std::optional<std::vector<WorkspaceAttachmentLine>>& attachments,
                                             const drafting_catalog::DraftingEntry* document_kind, bool research,
                                             bool free_question_turn);

// The newest document of the case whose title begins with "承办法官裁判参考".
struct JudgeReferencePointer {
    std::string document_id, title;
};
// Looked up only for a case turn of the quick actions write_complaint and
// write_defense. A failed lookup is logged and gives none.
std::optional<JudgeReferencePointer> load_judge_reference_pointer(
    const db::V5Database& database, std::string_view data_space_id, const std::optional<std::string>& case_id,
    std::optional<workbench_messages::WorkbenchQuickAction> quick_action);

// One text the run's citation checks may read: a recognised case material
// (its case, document link, path in the case folder and source-view file)
// or a standalone attachment's derived text (its workspace, file name,
// display name and derived text reference). `cited_id` is what a read and
// a reply cite the text by: the material's document link, the attachment's
// own id.
struct CitationScopeEntry {
    std::string owner_id, item_id, display_name, text_ref, cited_id;
    auto operator<=>(const CitationScopeEntry&) const = default;
};
// The scope of the workspace: the readable materials of its case or of the
// live member cases of its series, or the derived attachment texts of a
// standalone workspace; sorted, without duplicates. A material that cannot
// be read is left out. Failures: "读取引用核验工作区失败:",
// "读取案件组引用核验范围失败:", "读取引用核验附件索引失败:", each with the
// database's text.
std::expected<std::vector<CitationScopeEntry>, std::string> load_citation_verification_scope(
    const db::V5Database& database, const base::V5Paths& paths, std::string_view data_space_id,
    std::string_view workspace_id);

struct OutputTokenBudget {
    std::uint32_t output_tokens = 0;
    std::uint64_t input_tokens = 0;  // the context window less the output budget, at least 0
    bool operator==(const OutputTokenBudget&) const = default;
};
// The model's own maximum (0 counts as none) or, without one, 8192 below a
// 32,772-token window and a quarter of the window above, at most 65,536;
// never more than half the window.
OutputTokenBudget output_token_budget(std::uint64_t context_window, std::optional<std::uint64_t> max_output_tokens);

}  // namespace qm::run_contract
