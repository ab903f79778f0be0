// The two gates a rule passes before it enters a project's playbook (团队做法):
// the mechanical screening (length, text that tries to override the host's
// instructions or contradicts the scenario's fixed rules) and the lawyer's
// "记下 / 不记" confirmation. Pure; nothing here touches the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"

namespace qm::diligence {

inline constexpr std::size_t kMaxPlaybookRuleChars = 500, kMaxPlaybookReasonChars = 200,
                             kMaxPlaybookBodyChars = 4000;

struct PlaybookRuleRejection {
    enum class Kind { empty_rule, rule_too_long, reason_too_long, injection, iron_rule, body_too_long };
    Kind kind = Kind::empty_rule;
    std::size_t count = 0;  // the lengths
    std::string pattern;    // the pattern found
    // The message shown to the agent.
    std::string text() const;
};

// The first of the plain injection patterns the text holds (ASCII letters
// compared without case), or none.
std::optional<std::string> find_injection_pattern(std::string_view text);
// None when the trimmed rule (and the reason, screened together with it)
// passes; else why it is refused.
std::optional<PlaybookRuleRejection> check_playbook_rule(std::string_view rule,
                                                         const std::optional<std::string>& reason);
// "要把以下规矩记入本项目团队做法吗？", a line feed, the trimmed rule.
std::string playbook_confirmation_question(std::string_view rule);
// "## {day}", the trimmed rule, and "理由：…" when a reason is not blank.
std::string format_playbook_entry(std::string_view rule, const std::optional<std::string>& reason,
                                  std::string_view day);
// The "记下 / 不记" question object for the trimmed rule, with its marker.
core::Json playbook_confirmation_question_json(std::string_view rule);

enum class PlaybookConfirmation { no_match, confirmed, declined };
// What one answered request says about the rule: its single question must
// be the rule's "记下 / 不记" question, and the digest of the accepted
// answer decides.
PlaybookConfirmation match_playbook_confirmation(const core::Json& questions,
                                                 const std::optional<std::string>& answer_digest,
                                                 std::string_view rule);
// The question carries the playbook marker of kind "playbook_rule".
bool is_playbook_confirmation_question(const core::Json& question);
// The trimmed rule of the first question whose marker names a non-blank rule.
std::optional<std::string> playbook_rule_from_questions(const core::Json& questions);

}  // namespace qm::diligence
