// The three drafting tasks' results (a plan, a draft, a revision): the
// records the agent's final answer must hold, their reading and content
// checks, the tasks' system prompts, and the Word file of a stored draft.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/json_codec.h"

namespace qm::contract_workbench {

struct RequiredField {
    std::string field;
    std::string why;
    std::string example;
    bool required = false;
    bool operator==(const RequiredField&) const = default;
};

struct DraftKeyClause {
    std::string clause;
    std::string rationale;
    bool operator==(const DraftKeyClause&) const = default;
};

struct ContractDraftPlan {
    std::string contract_type;
    std::string transaction_essence;
    std::vector<std::string> structure_outline;
    std::vector<RequiredField> required_info;
    std::vector<std::string> clarifying_questions;
    std::string notes;
    bool operator==(const ContractDraftPlan&) const = default;
};

struct ContractDraftResult {
    std::string contract_type;
    std::string contract_name;
    std::string draft_md;
    std::vector<DraftKeyClause> key_clauses;
    std::vector<std::string> risks;
    std::vector<std::string> assumptions;
    std::vector<std::string> missing_info;
    bool operator==(const ContractDraftResult&) const = default;
};

struct ContractReviseResult {
    std::string draft_md;
    std::string change_summary;
    std::vector<DraftKeyClause> key_clauses;
    std::vector<std::string> risks;
    bool operator==(const ContractReviseResult&) const = default;
};

// The reply made ready for reading (the same cleaning as a review's).
std::string clean_contract_draft_reply(std::string_view reply);

// Each reads the cleaned reply strictly (a key given twice, a null or a
// value of the wrong type fails) and refuses a record without its content;
// the record is otherwise returned exactly as read.
std::expected<ContractDraftPlan, std::string> parse_contract_draft_plan(std::string_view reply);
std::expected<ContractDraftResult, std::string> parse_contract_draft_result(std::string_view reply);
std::expected<ContractReviseResult, std::string> parse_contract_revise_result(std::string_view reply);

// "- 我方代表立场:<label>", and a second line with the hint when it is not blank.
std::string contract_draft_stance_block(std::string_view stance, std::string_view contract_type_hint);
std::string contract_draft_plan_prompt(std::string_view stance, std::string_view contract_type_hint);
std::string contract_draft_draft_prompt(std::string_view stance, std::string_view contract_type_hint);
std::string contract_draft_revise_prompt(std::string_view stance);

// The title trimmed, or "合同".
std::string draft_export_title(std::string_view title);
// The title and the body of a stored draft's file: a leading "# " line is
// the heading (its 《》 dropped) and never part of the body; the given
// title wins over the heading, "合同" when both are blank.
std::pair<std::string, std::string> split_draft_title_and_body(std::string_view title, std::string_view markdown);
// The Word bytes in the built-in 法律文书 look, or the writer's text.
std::expected<std::string, std::string> render_contract_draft_docx(std::string_view title, std::string_view body);

}  // namespace qm::contract_workbench

template <>
struct qm::core::JsonRecord<qm::contract_workbench::RequiredField> {
    using T = qm::contract_workbench::RequiredField;
    static constexpr std::string_view name = "RequiredField";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::field>("field"),
        json_field<&T::why>("why", {.use_default = true}),
        json_field<&T::example>("example", {.use_default = true}),
        json_field<&T::required>("required", {.use_default = true}),
    };
};

template <>
struct qm::core::JsonRecord<qm::contract_workbench::DraftKeyClause> {
    using T = qm::contract_workbench::DraftKeyClause;
    static constexpr std::string_view name = "DraftKeyClause";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::clause>("clause"),
        json_field<&T::rationale>("rationale", {.use_default = true}),
    };
};

template <>
struct qm::core::JsonRecord<qm::contract_workbench::ContractDraftPlan> {
    using T = qm::contract_workbench::ContractDraftPlan;
    static constexpr std::string_view name = "ContractDraftPlan";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::contract_type>("contract_type", {.use_default = true}),
        json_field<&T::transaction_essence>("transaction_essence", {.use_default = true}),
        json_field<&T::structure_outline>("structure_outline", {.use_default = true}),
        json_field<&T::required_info>("required_info", {.use_default = true}),
        json_field<&T::clarifying_questions>("clarifying_questions", {.use_default = true}),
        json_field<&T::notes>("notes", {.use_default = true}),
    };
};

template <>
struct qm::core::JsonRecord<qm::contract_workbench::ContractDraftResult> {
    using T = qm::contract_workbench::ContractDraftResult;
    static constexpr std::string_view name = "ContractDraftResult";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::contract_type>("contract_type", {.use_default = true}),
        json_field<&T::contract_name>("contract_name", {.use_default = true}),
        json_field<&T::draft_md>("draft_md", {.use_default = true}),
        json_field<&T::key_clauses>("key_clauses", {.use_default = true}),
        json_field<&T::risks>("risks", {.use_default = true}),
        json_field<&T::assumptions>("assumptions", {.use_default = true}),
        json_field<&T::missing_info>("missing_info", {.use_default = true}),
    };
};

template <>
struct qm::core::JsonRecord<qm::contract_workbench::ContractReviseResult> {
    using T = qm::contract_workbench::ContractReviseResult;
    static constexpr std::string_view name = "ContractReviseResult";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::draft_md>("draft_md", {.use_default = true}),
        json_field<&T::change_summary>("change_summary", {.use_default = true}),
        json_field<&T::key_clauses>("key_clauses", {.use_default = true}),
        json_field<&T::risks>("risks", {.use_default = true}),
    };
};
