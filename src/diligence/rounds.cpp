// The checklist rounds as the answer to a round card reads them, and the
// decision the lawyer's answer picks on that card.
#include <array>

#include "core/utf8.h"
#include "diligence/diligence.h"

namespace qm::diligence {
namespace {

// The position in this array is the action's stored code, 0 to 3. diligence_round_action_label
// indexes it by the enum and round_decision_of_answer casts the index back, so a reordered entry
// would change both the label and the decision.
constexpr std::array<std::string_view, 4> kActionLabels = {"算收齐", "再发一轮补充清单", "转访谈", "跳过"};
// Compared with the whole answer byte for byte; an answer that differs in any character goes on to
// the line by line search.
constexpr std::string_view kDraftFromWhatThereIs =
    "信息够了,请直接根据现有信息起草,缺的关键项留 [占位] 待我补充,不用再问了。";
constexpr std::string_view kArrow = "→";

// The line without a leading number and its ".", e.g. "2. 本轮…".
std::string_view without_ordinal(std::string_view line) {
    line = core::trim_unicode_whitespace(line);
    std::size_t i = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    // Digits are dropped only when a "." follows them directly: "2. 本轮" becomes "本轮", while "2023
    // 年" comes back unchanged.
    if (i > 0 && i < line.size() && line[i] == '.') return core::trim_unicode_whitespace(line.substr(i + 1));
    return line;
}

}  // namespace

db::DbResult<DiligenceChecklistView> load_diligence_checklist_view(db::Connection& conn, std::string_view space,
                                                                   std::string_view case_id,
                                                                   std::optional<std::int64_t> round_no) {
    // With ?3 null the round filter is off and the descending order makes LIMIT 1 pick the highest
    // round_no; with a number only that round can match.
    auto st = conn.prepare(
        "SELECT id, round_no, kind, state FROM diligence_round WHERE data_space_id = ?1 AND case_id = ?2 "
        "AND (?3 IS NULL OR round_no = ?3) ORDER BY round_no DESC LIMIT 1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, space); !b) return std::unexpected(b.error());
    if (auto b = st->bind(2, case_id); !b) return std::unexpected(b.error());
    if (auto b = round_no ? st->bind(3, *round_no) : st->bind_null(3); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    DiligenceChecklistView view{std::string(case_id), std::nullopt};
    // No row is a valid answer, not an error: the view still carries the case id and its round
    // stays none.
    if (*row) view.round = DiligenceRoundView{st->column_text(0), st->column_int64(1), st->column_text(2), st->column_text(3)};
    return view;
}

std::string_view diligence_round_action_label(DiligenceRoundAction action) {
    return kActionLabels[static_cast<std::size_t>(action)];
}

bool is_round_resolution_question(const core::Json& question) {
    if (!question.is_object()) return false;
    auto it = question.find("trusted_diligence_round_resolution");
    if (it == question.end() || !it->is_object()) return false;
    auto kind = it->find("kind");
    return kind != it->end() && kind->is_string() && kind->get<std::string>() == "round_resolution";
}

DiligenceRoundAction round_decision_of_answer(const core::Json& questions, std::string_view answer) {
    if (answer == kDraftFromWhatThereIs || !questions.is_array()) return DiligenceRoundAction::skip;
    const core::Json* round = nullptr;
    for (const auto& q : questions)
        if (is_round_resolution_question(q)) {
            // The first round question wins; later ones are not looked at.
            round = &q;
            break;
        }
    if (!round) return DiligenceRoundAction::skip;
    auto text = round->find("question");
    if (text == round->end() || !text->is_string()) return DiligenceRoundAction::skip;
    // Copied into a string within this expression, because the trimmed view would point into the
    // temporary that get returns. The answer's line is trimmed as well, so padding on either side
    // cannot spoil the comparison.
    const std::string asked(core::trim_unicode_whitespace(text->get<std::string>()));

    std::size_t start = 0;
    // The "<=" gives an empty answer, or the part after a closing line break, one pass as an empty
    // line. The last pass sets start to size + 1, which ends the loop.
    while (start <= answer.size()) {
        std::size_t end = answer.find('\n', start);
        if (end == std::string_view::npos) end = answer.size();
        const std::string_view line = without_ordinal(answer.substr(start, end - start));
        // The first arrow splits the line, so a choice that itself holds an arrow stays whole on
        // the right side.
        if (auto arrow = line.find(kArrow); arrow != std::string_view::npos &&
                                            core::trim_unicode_whitespace(line.substr(0, arrow)) == asked) {
            const std::string_view chosen = core::trim_unicode_whitespace(line.substr(arrow + kArrow.size()));
            // The last label, "跳过", is left out because every unmatched choice ends in skip
            // anyway.
            for (std::size_t i = 0; i + 1 < kActionLabels.size(); ++i)
                if (chosen == kActionLabels[i]) return static_cast<DiligenceRoundAction>(i);
            // The first line that repeats the question decides: an unknown choice there means
            // skip, even if a later line names a valid one.
            return DiligenceRoundAction::skip;
        }
        start = end + 1;
    }
    return DiligenceRoundAction::skip;
}

}  // namespace qm::diligence
