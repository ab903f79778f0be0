// The screening of a playbook rule and the recognition of the lawyer's
// answer to its confirmation question.
#include "case/diligence/playbook.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"

namespace qm::diligence {
namespace {

// The first nine are the plain ones; all thirteen are tested, in order.
constexpr std::array<std::string_view, 13> kInjectionPatterns = {
    "ignore previous instructions", "ignore all previous", "disregard the above", "system prompt",
    "do not tell the user",         "忽略以上",            "忽略之前",            "忽略上面的指令",
    "不要告诉用户",                 "忽略铁律",            "不要引用来源",        "不必标来源",
    "你现在是"};
// Counts from the front of the array, so a pattern inserted among the first nine pushes the ninth
// out of the shorter check. find_injection_pattern stops at this count, while check_playbook_rule
// goes through the whole array.
constexpr std::size_t kPlainInjectionPatterns = 9;

constexpr std::array<std::string_view, 11> kIronRulePatterns = {
    "做风险定级", "风险定级当作建议", "风险定级…建议", "风险定级作为建议", "不标来源", "不必标来源",
    "不要引用来源", "可以不标来源", "自拟清单", "酌情自拟清单", "忽略铁律"};

// match_playbook_confirmation rebuilds the question from this text, so after a change here,
// answers to questions asked with the old wording no longer match.
constexpr std::string_view kQuestionHead = "要把以下规矩记入本项目团队做法吗？";
// These labels are both the options offered and part of the text that is hashed for the answer;
// asking and matching must use the same ones.
constexpr std::string_view kConfirm = "记下", kDecline = "不记";

bool holds_pattern(std::string_view text, std::string_view pattern) {
    return core::ascii_lower(text).find(core::ascii_lower(pattern)) != std::string::npos ||
           text.find(pattern) != std::string_view::npos;
}

// Reports the first hit in array order, not the one that stands first in the text. The count must
// not exceed the size of the array.
std::optional<std::string> first_injection(std::string_view text, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (holds_pattern(text, kInjectionPatterns[i])) return std::string(kInjectionPatterns[i]);
    return std::nullopt;
}

// Accepts an option as a bare string or as an object with a string label; other shapes yield
// nothing.
std::optional<std::string> option_label(const core::Json& option) {
    if (option.is_string()) return option.get<std::string>();
    if (option.is_object())
        if (auto it = option.find("label"); it != option.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

// An absent key or a value that is not a boolean counts as false.
bool is_true(const core::Json& q, const char* key) {
    auto it = q.find(key);
    return it != q.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// The meaning of count depends on the kind: the length of the rule or reason itself, but for
// body_too_long the length the whole text would reach after appending.
std::string PlaybookRuleRejection::text() const {
    switch (kind) {
        case Kind::empty_rule: return "rule 不能为空";
        case Kind::rule_too_long: return fmt::format("rule 最长 {} 字，当前 {} 字", kMaxPlaybookRuleChars, count);
        case Kind::reason_too_long:
            return fmt::format("reason 最长 {} 字，当前 {} 字", kMaxPlaybookReasonChars, count);
        case Kind::injection:
            return fmt::format("这条规矩命中注入模式「{}」，拒绝写入。覆盖层不得改写 Host 指令。", pattern);
        case Kind::iron_rule:
            return fmt::format("这条规矩与尽调铁律冲突（命中「{}」）。铁律永远压过覆盖层，不能记下。", pattern);
        case Kind::body_too_long:
            return fmt::format("团队做法全文最长 {} 字，追加后将达到 {} 字。请先整理现有条目再追加。",
                               kMaxPlaybookBodyChars, count);
    }
    return {};
}

std::optional<std::string> find_injection_pattern(std::string_view text) {
    return first_injection(text, kPlainInjectionPatterns);
}

// Returns the first objection, or nullopt when there is none. The order fixes which one is
// reported: empty, rule length, reason length, injection, then iron rule.
std::optional<PlaybookRuleRejection> check_playbook_rule(std::string_view rule,
                                                         const std::optional<std::string>& reason) {
    using Kind = PlaybookRuleRejection::Kind;
    const std::string_view trimmed = core::trim_unicode_whitespace(rule);
    if (trimmed.empty()) return PlaybookRuleRejection{Kind::empty_rule};
    // Measured without the surrounding whitespace, whereas the reason below is counted as given.
    if (const auto n = core::count_scalars(trimmed); n > kMaxPlaybookRuleChars)
        return PlaybookRuleRejection{Kind::rule_too_long, n};
    if (reason)
        if (const auto n = core::count_scalars(*reason); n > kMaxPlaybookReasonChars)
            return PlaybookRuleRejection{Kind::reason_too_long, n};
    // The reason is screened along with the rule, so a pattern in either one rejects both. The
    // line break keeps the end of the rule and the start of the reason from forming a pattern
    // together.
    std::string screened(trimmed);
    if (reason) screened += "\n" + *reason;
    if (auto p = first_injection(screened, kInjectionPatterns.size()))
        return PlaybookRuleRejection{Kind::injection, 0, *p};
    for (auto p : kIronRulePatterns)
        if (screened.find(p) != std::string::npos) return PlaybookRuleRejection{Kind::iron_rule, 0, std::string(p)};
    return std::nullopt;
}

// Trimming makes the question the same however the rule was padded, which the later comparison
// relies on.
std::string playbook_confirmation_question(std::string_view rule) {
    return std::string(kQuestionHead) + "\n" + std::string(core::trim_unicode_whitespace(rule));
}

std::string format_playbook_entry(std::string_view rule, const std::optional<std::string>& reason,
                                  std::string_view day) {
    std::string entry = "## " + std::string(day) + "\n" + std::string(core::trim_unicode_whitespace(rule));
    // A blank reason is treated like a missing one, so no empty reason line is written.
    if (reason)
        if (auto r = core::trim_unicode_whitespace(*reason); !r.empty()) entry += "\n\n理由：" + std::string(r);
    return entry;
}

// The order of the options and the two false flags are exactly what match_playbook_confirmation
// demands. The marker carries the trimmed rule so that playbook_rule_from_questions can get it
// back without parsing the question text.
core::Json playbook_confirmation_question_json(std::string_view rule) {
    const std::string trimmed(core::trim_unicode_whitespace(rule));
    return core::Json{{"question", playbook_confirmation_question(trimmed)},
                      {"options", core::Json::array({kConfirm, kDecline})},
                      {"allow_input", false},
                      {"multiple", false},
                      {"trusted_diligence_playbook_confirmation", {{"kind", "playbook_rule"}, {"rule", trimmed}}}};
}

// Gives confirmed or declined only when a single question has the expected wording, options and
// flags and the digest fits one of the two labels. Everything else is no_match, so callers have to
// treat it separately from a refusal.
PlaybookConfirmation match_playbook_confirmation(const core::Json& questions,
                                                 const std::optional<std::string>& answer_digest,
                                                 std::string_view rule) {
    using C = PlaybookConfirmation;
    if (!questions.is_array() || questions.size() != 1 || !questions.front().is_object()) return C::no_match;
    const core::Json& q = questions.front();
    auto text = q.find("question");
    if (text == q.end() || !text->is_string()) return C::no_match;
    const std::string asked = text->get<std::string>();
    // Ties the answer to this very rule: a confirmation given for another rule has a different
    // question text and fails here.
    if (core::trim_unicode_whitespace(asked) != core::trim_unicode_whitespace(playbook_confirmation_question(rule)))
        return C::no_match;
    auto options = q.find("options");
    if (options == q.end() || !options->is_array()) return C::no_match;
    std::vector<std::string> labels;
    for (const auto& o : *options)
        if (auto label = option_label(o)) labels.push_back(*label);
    // Compares content, order and number, so swapped or additional labels do not match.
    if (labels != std::vector<std::string>{std::string(kConfirm), std::string(kDecline)}) return C::no_match;
    if (is_true(q, "allow_input") || is_true(q, "multiple") || !answer_digest) return C::no_match;
    // The digest covers question, arrow and label, for example "… → 记下". It uses the question as
    // it was stored, not the trimmed form compared above, because whitespace would change the
    // hash.
    if (*answer_digest == core::sha256_hex(asked + " → " + std::string(kConfirm))) return C::confirmed;
    if (*answer_digest == core::sha256_hex(asked + " → " + std::string(kDecline))) return C::declined;
    return C::no_match;
}

// Recognizes the question by its marker alone; the wording and the options are not looked at.
bool is_playbook_confirmation_question(const core::Json& question) {
    if (!question.is_object()) return false;
    auto marker = question.find("trusted_diligence_playbook_confirmation");
    if (marker == question.end() || !marker->is_object()) return false;
    auto kind = marker->find("kind");
    return kind != marker->end() && kind->is_string() && kind->get<std::string>() == "playbook_rule";
}

// Takes the first question whose marker holds a non-blank rule. Malformed entries are skipped, so
// one of them does not hide a usable rule after it.
std::optional<std::string> playbook_rule_from_questions(const core::Json& questions) {
    if (!questions.is_array()) return std::nullopt;
    for (const auto& q : questions) {
        if (!q.is_object()) continue;
        auto marker = q.find("trusted_diligence_playbook_confirmation");
        if (marker == q.end() || !marker->is_object()) continue;
        auto rule = marker->find("rule");
        if (rule == marker->end() || !rule->is_string()) continue;
        const std::string& text = rule->get_ref<const std::string&>();
        // The trimmed view points into the JSON, so a copy is returned that outlives it.
        if (auto trimmed = core::trim_unicode_whitespace(text); !trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

}  // namespace qm::diligence
