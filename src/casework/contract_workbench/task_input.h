// What a contract review needs before its agent run: the task checked, the
// contract read and numbered, the host's own checks, the type pack, the
// filled system prompt, the input the model reads in full, and the short
// summary the conversation ledger records instead ("正文不入账本").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "casework/contract_review/document.h"
#include "casework/contract_review/review_result.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/pool.h"

namespace qm::contract_workbench {

enum class ContractStance { party_a, party_b, neutral };
enum class ContractStrictness { lenient, normal, aggressive };

// Lenient readings of the task's free texts, after trimming.
ContractStance parse_contract_stance(std::string_view text);
ContractStrictness parse_contract_strictness(std::string_view text);
// As the review history stores them.
std::string_view stance_code(ContractStance stance);
std::string_view strictness_code(ContractStrictness strictness);

std::string render_review_system_prompt(ContractStance stance, ContractStrictness strictness, std::string_view hint,
                                        std::string_view type_pack_guidance);

// "[P{index}] {text}\n" per non-empty paragraph; empty ones keep their index.
std::string numbered_contract_text(const std::vector<contract_review::ContractParagraph>& paragraphs);
int64_t nonempty_paragraph_count(const std::vector<contract_review::ContractParagraph>& paragraphs);

// Trimmed, cut at 2,000 characters with a marker.
std::string summarize_request_text(std::string_view text);
// Cut at 31,800 characters with a marker.
std::string cap_ledger_summary(std::string_view text);

// The run's tool names without the ones a contract run never gets.
std::vector<std::string> remove_contract_excluded_tools(std::vector<std::string> tools);

// The file's stem, or "合同".
std::string contract_file_stem(const std::filesystem::path& path);

// Every id must be a live, accessible attachment of the workspace.
std::expected<void, std::string> check_contract_attachments_accessible(db::Pool& pool,
                                                                       const std::vector<std::string>& ids,
                                                                       std::string_view data_space_id,
                                                                       std::string_view workspace_id);

struct ReviewTask {
    std::string source_attachment_id, stance, strictness, contract_type_hint, reviewer_name;
};

struct ReviewContext {
    std::filesystem::path canonical_path;
    std::optional<std::string> source_sha256, file_identity;
    contract_review::HostChecks host_checks;
    std::vector<contract_review::TypePackUse> type_packs;
    std::string file_stem, reviewer_name;
    int64_t paragraph_count = 0;
    ContractStance stance = ContractStance::neutral;
    ContractStrictness strictness = ContractStrictness::normal;
};

struct DraftPlanTask {
    std::string requirement, stance, contract_type_hint;
    std::vector<std::string> attachment_ids;
};

struct DraftGenerateTask {
    std::string requirement, stance, contract_type_hint, collected_info;
    std::vector<std::string> attachment_ids;
};

struct DraftReviseTask {
    std::string current_md, feedback, stance;
    std::optional<std::string> artifact_id;
    std::optional<int64_t> expected_artifact_revision;
    // The draft's contract type, for the kept preferences of that type.
    std::optional<std::string> contract_type_hint = std::nullopt;
};

// The artifact a revision updates, at the revision the page last saw.
struct ExpectedArtifact {
    std::string artifact_id;
    int64_t revision = 0;
};

enum class ContractTaskKind { review, draft_plan, draft_generate, draft_revise };

struct PreparedContractTask {
    ContractTaskKind kind = ContractTaskKind::review;
    std::string system_prompt, runtime_input, ledger_summary, ledger_reply;
    std::vector<std::string> attachment_ids;
    // Empty for a draft: its title comes from the draft the run returns.
    std::string artifact_title;
    std::optional<ExpectedArtifact> expected_artifact;
    std::optional<ReviewContext> review;
};

inline constexpr std::string_view kReviewLedgerReply = "合同审查结构化成果已返回，正文不入账本。";
inline constexpr std::string_view kDraftPlanLedgerReply = "合同起草规划成果已返回，正文不入账本。";
inline constexpr std::string_view kDraftGenerateLedgerReply = "合同草案正文已返回，正文不入账本。";
inline constexpr std::string_view kDraftReviseLedgerReply = "合同修订稿正文已返回，正文不入账本。";

// The trimmed text when it may be used (not blank unless `allow_empty`, at
// most 200,000 characters as given), else "{label}为空或超过长度上限".
std::expected<std::string, std::string> require_contract_text(std::string_view text, std::string_view label,
                                                              bool allow_empty);

// The drafting tasks' user message: the requirement, the collected
// information when there is any, the attachments the run may read (with
// the result field where conflicts are raised), the lawyer's kept drafting
// preferences when any apply, and the JSON-only rule.
std::string build_draft_user_message(std::string_view requirement, std::string_view collected_info,
                                     const std::vector<std::string>& attachment_ids, std::string_view remarks_field,
                                     std::string_view preferences = {});

// The kept drafting preferences that apply to a task of this contract type
// (those of the same type and those kept for every type), one line each;
// empty when none applies. A list that cannot be read is logged and the
// task goes on without it.
std::string drafting_preferences_text(db::Pool& pool, std::string_view contract_type_hint);

// Makes no run and writes nothing; one Chinese text on failure.
std::expected<PreparedContractTask, std::string> prepare_review_task(db::Pool& pool, std::string_view data_space_id,
                                                                     std::string_view workspace_id,
                                                                     const ReviewTask& task);

std::expected<PreparedContractTask, std::string> prepare_draft_plan_task(db::Pool& pool, std::string_view data_space_id,
                                                                         std::string_view workspace_id,
                                                                         const DraftPlanTask& task);
std::expected<PreparedContractTask, std::string> prepare_draft_generate_task(db::Pool& pool,
                                                                             std::string_view data_space_id,
                                                                             std::string_view workspace_id,
                                                                             const DraftGenerateTask& task);
// Reads only the kept preferences: the artifact id is checked when the
// revision is saved.
std::expected<PreparedContractTask, std::string> prepare_draft_revise_task(db::Pool& pool, const DraftReviseTask& task);

// The task the page sends, told apart by its "kind".
using ContractWorkbenchTask = std::variant<ReviewTask, DraftPlanTask, DraftGenerateTask, DraftReviseTask>;

// Reads the task object; a kind outside the four is refused naming them.
std::expected<ContractWorkbenchTask, std::string> decode_contract_workbench_task(const core::Json& value);

// The preparation of the task's kind.
std::expected<PreparedContractTask, std::string> prepare_contract_task(db::Pool& pool, std::string_view data_space_id,
                                                                       std::string_view workspace_id,
                                                                       const ContractWorkbenchTask& task);

}  // namespace qm::contract_workbench

template <>
struct qm::core::JsonRecord<qm::contract_workbench::ReviewTask> {
    using T = qm::contract_workbench::ReviewTask;
    static constexpr std::string_view name = "ReviewTask";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::source_attachment_id>("source_attachment_id"),
        json_field<&T::stance>("stance"),
        json_field<&T::strictness>("strictness"),
        json_field<&T::contract_type_hint>("contract_type_hint"),
        json_field<&T::reviewer_name>("reviewer_name"),
    };
};

template <>
struct qm::core::JsonRecord<qm::contract_workbench::DraftPlanTask> {
    using T = qm::contract_workbench::DraftPlanTask;
    static constexpr std::string_view name = "DraftPlanTask";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::requirement>("requirement"),
        json_field<&T::stance>("stance"),
        json_field<&T::contract_type_hint>("contract_type_hint"),
        json_field<&T::attachment_ids>("attachment_ids"),
    };
};

template <>
struct qm::core::JsonRecord<qm::contract_workbench::DraftGenerateTask> {
    using T = qm::contract_workbench::DraftGenerateTask;
    static constexpr std::string_view name = "DraftGenerateTask";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::requirement>("requirement"),
        json_field<&T::stance>("stance"),
        json_field<&T::contract_type_hint>("contract_type_hint"),
        json_field<&T::collected_info>("collected_info"),
        json_field<&T::attachment_ids>("attachment_ids"),
    };
};

template <>
struct qm::core::JsonRecord<qm::contract_workbench::DraftReviseTask> {
    using T = qm::contract_workbench::DraftReviseTask;
    static constexpr std::string_view name = "DraftReviseTask";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::current_md>("current_md"),
        json_field<&T::feedback>("feedback"),
        json_field<&T::stance>("stance"),
        json_field<&T::artifact_id>("artifact_id"),
        json_field<&T::expected_artifact_revision>("expected_artifact_revision"),
        json_field<&T::contract_type_hint>("contract_type_hint"),
    };
};
