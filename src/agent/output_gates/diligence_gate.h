// Legal evaluation in due-diligence work: the gate that asks for an
// evaluation angle and the checks of a fact draft.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::output_gates {

struct DiligenceEvalGateInput {
    std::string message;
    std::optional<std::string> strip_first, strip_second;
    std::optional<std::string> review_focus;
    std::optional<std::string> card_answer;
    bool evaluation_task = false;
    bool angle_question_open = false;
};
enum class EvalAngleSource { lawyer_message, ask_user_answer, review_focus_confirmed };
struct DiligenceEvalGateDecision {
    enum class Kind { need_angle, confirm_review_focus, angle_given, declined };
    Kind kind = Kind::need_angle;
    std::string angle;               // confirm_review_focus, angle_given
    std::optional<EvalAngleSource> source;  // angle_given
    bool cancelled = false;          // declined: "取消" (true) or "先写事实稿"
};
// None when the turn does not touch legal evaluation.
std::optional<DiligenceEvalGateDecision> diligence_eval_gate_decision(const DiligenceEvalGateInput& input);
// The notice when a fact draft, outside quotations, fences and block quotes,
// uses evaluation wording.
std::optional<std::string> find_conclusive_phrase(std::string_view draft);
// The fewest characters a usable angle of the lawyer's own has.
inline constexpr std::size_t kMinCustomAngleChars = 8;
// The trimmed reply when it is a usable angle of the lawyer's own.
std::optional<std::string> extract_custom_angle(const std::optional<std::string>& reply);
bool message_requests_evaluation(std::string_view message);
// A choice label, or a reply that only hands the decision back.
bool is_non_angle_reply(std::string_view reply);

}  // namespace qm::output_gates
