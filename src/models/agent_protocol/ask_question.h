// One question of an ask-user request and the trusted proposals it may
// carry: the record of the agent's tool call, of the stored request and of
// the question cards. A proposal only proposes; its owner checks it against
// the case, run or project before it acts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"

namespace qm::agent_protocol {

struct TrustedCaseOverviewConfirmationProposal {
    std::string field_name, candidate_option;
    bool operator==(const TrustedCaseOverviewConfirmationProposal&) const = default;
};
struct TrustedExecutionLeadCandidateConfirmationProposal {
    std::string candidate_id, candidate_option;
    bool operator==(const TrustedExecutionLeadCandidateConfirmationProposal&) const = default;
};
struct TrustedDiligenceProfileConfirmationProposal {
    std::string field;
    bool operator==(const TrustedDiligenceProfileConfirmationProposal&) const = default;
};
// A round resolution or an evaluation angle: the kind alone.
struct TrustedDiligenceKindProposal {
    std::string kind;
    bool operator==(const TrustedDiligenceKindProposal&) const = default;
};
// A playbook rule: the kind and the rule the lawyer is asked to keep.
struct TrustedDiligencePlaybookConfirmationProposal {
    std::string kind, rule;
    bool operator==(const TrustedDiligencePlaybookConfirmationProposal&) const = default;
};

struct AskQuestion {
    std::string question;
    std::vector<std::string> options;
    bool allow_input = false;
    bool multiple = false;
    std::optional<std::uint64_t> min_selections, max_selections;
    std::optional<TrustedCaseOverviewConfirmationProposal> trusted_confirmation;
    std::optional<TrustedExecutionLeadCandidateConfirmationProposal> trusted_execution_lead_confirmation;
    std::optional<TrustedDiligenceProfileConfirmationProposal> trusted_diligence_profile_confirmation;
    std::optional<TrustedDiligenceKindProposal> trusted_diligence_round_resolution;
    std::optional<TrustedDiligenceKindProposal> trusted_diligence_eval_angle;
    std::optional<TrustedDiligencePlaybookConfirmationProposal> trusted_diligence_playbook_confirmation;
    bool operator==(const AskQuestion&) const = default;
};

// The whole text of a stored question list: one array of questions, each an
// object (keys at most once, unknown keys skipped) or an array of its values
// in field order; nothing after it.
std::expected<std::vector<AskQuestion>, core::JsonError> decode_ask_questions(std::string_view text);
// "question", "options", "allow_input" and "multiple" always; the bounds and
// proposals only when present.
core::Json ask_question_to_json(const AskQuestion& question);

}  // namespace qm::agent_protocol

template <>
struct qm::core::JsonRecord<qm::agent_protocol::TrustedCaseOverviewConfirmationProposal> {
    using T = qm::agent_protocol::TrustedCaseOverviewConfirmationProposal;
    static constexpr std::string_view name = "TrustedCaseOverviewConfirmationProposal";
    static constexpr JsonFieldInfo fields[] = {json_field<&T::field_name>("field_name"),
                                               json_field<&T::candidate_option>("candidate_option")};
};
template <>
struct qm::core::JsonRecord<qm::agent_protocol::TrustedExecutionLeadCandidateConfirmationProposal> {
    using T = qm::agent_protocol::TrustedExecutionLeadCandidateConfirmationProposal;
    static constexpr std::string_view name = "TrustedExecutionLeadCandidateConfirmationProposal";
    static constexpr JsonFieldInfo fields[] = {json_field<&T::candidate_id>("candidate_id"),
                                               json_field<&T::candidate_option>("candidate_option")};
};
template <>
struct qm::core::JsonRecord<qm::agent_protocol::TrustedDiligenceProfileConfirmationProposal> {
    using T = qm::agent_protocol::TrustedDiligenceProfileConfirmationProposal;
    static constexpr std::string_view name = "TrustedDiligenceProfileConfirmationProposal";
    static constexpr JsonFieldInfo fields[] = {json_field<&T::field>("field")};
};
template <>
struct qm::core::JsonRecord<qm::agent_protocol::TrustedDiligenceKindProposal> {
    using T = qm::agent_protocol::TrustedDiligenceKindProposal;
    static constexpr std::string_view name = "TrustedDiligenceKindProposal";
    static constexpr JsonFieldInfo fields[] = {json_field<&T::kind>("kind")};
};
template <>
struct qm::core::JsonRecord<qm::agent_protocol::TrustedDiligencePlaybookConfirmationProposal> {
    using T = qm::agent_protocol::TrustedDiligencePlaybookConfirmationProposal;
    static constexpr std::string_view name = "TrustedDiligencePlaybookConfirmationProposal";
    static constexpr JsonFieldInfo fields[] = {json_field<&T::kind>("kind"),
                                               json_field<&T::rule>("rule", {.use_default = true})};
};
template <>
struct qm::core::JsonRecord<qm::agent_protocol::AskQuestion> {
    using T = qm::agent_protocol::AskQuestion;
    static constexpr std::string_view name = "AskQuestion";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::question>("question"),
        json_field<&T::options>("options", {.use_default = true}),
        json_field<&T::allow_input>("allow_input", {.use_default = true}),
        json_field<&T::multiple>("multiple", {.use_default = true}),
        json_field<&T::min_selections>("min_selections", {.use_default = true, .skip_if_none = true}),
        json_field<&T::max_selections>("max_selections", {.use_default = true, .skip_if_none = true}),
        json_field<&T::trusted_confirmation>("trusted_confirmation", {.use_default = true, .skip_if_none = true}),
        json_field<&T::trusted_execution_lead_confirmation>("trusted_execution_lead_confirmation",
                                                            {.use_default = true, .skip_if_none = true}),
        json_field<&T::trusted_diligence_profile_confirmation>("trusted_diligence_profile_confirmation",
                                                               {.use_default = true, .skip_if_none = true}),
        json_field<&T::trusted_diligence_round_resolution>("trusted_diligence_round_resolution",
                                                           {.use_default = true, .skip_if_none = true}),
        json_field<&T::trusted_diligence_eval_angle>("trusted_diligence_eval_angle", {.use_default = true, .skip_if_none = true}),
        json_field<&T::trusted_diligence_playbook_confirmation>("trusted_diligence_playbook_confirmation",
                                                                {.use_default = true, .skip_if_none = true}),
    };
};
