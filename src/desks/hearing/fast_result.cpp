/*
 * Turns the model's JSON answer into a bounded result that the rest of the desk can use. The text
 * is first decoded into loose input records; then codes are matched against fixed lists, texts are
 * trimmed and cut, and lists are capped. Only an answer that does not decode is refused, while an
 * unknown code or an overlong text is repaired. Stored answers pass through the same normalising
 * when they are read back, so new and replayed hints follow the same rules.
 */
#include "desks/hearing/fast_result.h"

#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"

namespace qm::hearing {

namespace {

struct NeedSlowLineIn {
    std::optional<std::string> kind;
    std::optional<std::string> query;
};
struct OpposingPointIn {
    std::string text;
    std::optional<std::string> issue;
};
// Raw shape of the answer before any check of its values. Only kind is mandatory here; the other
// fields may be missing and are given defaults or left empty later.
struct FastLineModelOutput {
    std::string kind;
    std::optional<std::string> difficulty;
    std::optional<std::string> stage_guess;
    std::optional<NeedSlowLineIn> need_slow_line;
    std::optional<std::string> procedural_move;
    std::optional<std::vector<OpposingPointIn>> new_opposing_points;
    std::optional<std::vector<std::string>> issues;
    std::optional<std::vector<std::string>> keywords;
    std::optional<std::string> hint;
    std::optional<std::string> risk;
    std::optional<std::vector<std::string>> sources;
};

constexpr std::string_view kKinds[] = {"judge_question",        "opposing_argument", "opposing_admission",
                                       "opposing_cross_exam",   "opposing_new_evidence", "procedural",
                                       "ours",                  "other"};
constexpr std::string_view kDifficulties[] = {"direct", "need_materials", "answer_later"};
constexpr std::string_view kMoves[] = {"none",           "record_admission",      "supplement_issue", "demand_original",
                                       "request_prep_time", "request_clarification", "amend_claim"};
// Must be spelled as hearing_stage_code returns them, since a guess from this list is compared
// with that code.
constexpr std::string_view kStages[] = {"pleading", "issues", "evidence", "inquiry", "debate", "closing"};
constexpr std::string_view kSlowKinds[] = {"none", "evidence_qa", "rebuttal"};

// The cap counts kept items, not those read: with a cap of 3, one blank followed by four words
// yields the first three words.
std::vector<std::string> clipped_list(const std::optional<std::vector<std::string>>& items, std::size_t max_chars,
                                      std::size_t max_items) {
    std::vector<std::string> out;
    if (!items) return out;
    for (const auto& item : *items) {
        if (out.size() >= max_items) break;
        if (auto c = clip_trimmed(item, max_chars)) out.push_back(std::move(*c));
    }
    return out;
}

// Absent and blank texts both come out as nullopt, so later code has one case for "nothing said".
std::optional<std::string> clip_optional(const std::optional<std::string>& text, std::size_t max_chars) {
    if (!text) return std::nullopt;
    return clip_trimmed(*text, max_chars);
}

}  // namespace

}  // namespace qm::hearing

// These specialisations sit outside qm::hearing because they belong to a qm::core template, and
// they must come before normalize_fast_line_answer, whose decode call uses them.
template <>
struct qm::core::JsonRecord<qm::hearing::NeedSlowLineIn> {
    static constexpr std::string_view name = "FastLineNeedSlowLine";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::hearing::NeedSlowLineIn::kind>("kind"),
        json_field<&qm::hearing::NeedSlowLineIn::query>("query"),
    };
};
template <>
struct qm::core::JsonRecord<qm::hearing::OpposingPointIn> {
    static constexpr std::string_view name = "FastLineOpposingPoint";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::hearing::OpposingPointIn::text>("text"),
        json_field<&qm::hearing::OpposingPointIn::issue>("issue"),
    };
};
template <>
struct qm::core::JsonRecord<qm::hearing::FastLineModelOutput> {
    using T = qm::hearing::FastLineModelOutput;
    static constexpr std::string_view name = "FastLineModelOutput";
    // An answer given as a bare array, such as ["ours"], is refused instead of being read field by
    // field.
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::kind>("kind"),
        json_field<&T::difficulty>("difficulty"),
        json_field<&T::stage_guess>("stageGuess"),
        json_field<&T::need_slow_line>("needSlowLine"),
        json_field<&T::procedural_move>("proceduralMove"),
        json_field<&T::new_opposing_points>("newOpposingPoints"),
        json_field<&T::issues>("issues"),
        json_field<&T::keywords>("keywords"),
        json_field<&T::hint>("hint"),
        json_field<&T::risk>("risk"),
        json_field<&T::sources>("sources"),
    };
};

namespace qm::hearing {

// Trims before cutting, so leading blanks do not use up the limit. The limit counts Unicode
// scalars, which keeps a multi-byte character from being split: 30 common Chinese characters take
// 90 bytes in UTF-8.
std::optional<std::string> clip_trimmed(std::string_view text, std::size_t max_chars) {
    const auto trimmed = core::trim_unicode_whitespace(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(core::prefix_scalars(trimmed, max_chars));
}

// The match is exact, including case. The fallback need not be one of the codes, which the stage
// guess below relies on.
std::string normalize_choice(const std::optional<std::string>& value, std::span<const std::string_view> codes,
                             std::string_view fallback) {
    if (value) {
        for (std::string_view code : codes)
            if (code == *value) return *value;
    }
    return std::string(fallback);
}

std::optional<FastLineResult> normalize_fast_line_answer(std::string_view answer,
                                                         std::optional<HearingStage> current_stage) {
    auto decoded = core::decode_json_text<FastLineModelOutput>(answer);
    if (!decoded) return std::nullopt;
    const FastLineModelOutput& in = *decoded;
    FastLineResult out;
    out.hint.kind = normalize_choice(in.kind, kKinds, "other");
    out.hint.difficulty = normalize_choice(in.difficulty, kDifficulties, "direct");
    out.hint.procedural_move = normalize_choice(in.procedural_move, kMoves, "none");
    // The empty fallback marks a missing or unknown guess. A suggestion needs a known current
    // stage that differs from the guess: "debate" is suggested during evidence, but not during
    // debate itself.
    const std::string guess = normalize_choice(in.stage_guess, kStages, "");
    if (current_stage && !guess.empty() && guess != hearing_stage_code(*current_stage))
        out.hint.stage_suggestion = guess;
    out.hint.keywords = clipped_list(in.keywords, 30, 3);
    out.hint.sources = clipped_list(in.sources, 120, 5);
    out.issues = clipped_list(in.issues, 80, 20);
    if (in.new_opposing_points) {
        for (const auto& p : *in.new_opposing_points) {
            // Counts the points kept so far, so blank ones neither use up the ten places nor leave
            // gaps in the positions.
            if (out.new_opposing_points.size() >= 10) break;
            auto text = clip_trimmed(p.text, 200);
            if (!text) continue;
            out.new_opposing_points.push_back({std::move(*text), clip_optional(p.issue, 60)});
        }
    }
    if (in.need_slow_line) {
        out.need_slow_line_kind = normalize_choice(in.need_slow_line->kind, kSlowKinds, "none");
        out.need_slow_line_query = clip_optional(in.need_slow_line->query, 200);
    }
    out.hint.risk = clip_optional(in.risk, 60);
    out.hint.hint = clip_optional(in.hint, 30);
    return out;
}

// Rebuilds only the hint of a stored answer; its points, issues and slow-line wishes are dropped.
// The suggestion is judged against the stage passed in now, so a stored guess of "debate"
// disappears once the hearing has reached debate.
std::optional<HearingFastHint> read_fast_hint(std::string_view stored, std::optional<HearingStage> current_stage) {
    // Has to come before decoding: the placeholder is itself a valid answer of kind "other" and
    // would otherwise show up as a real hint.
    if (stored == kFastResultPlaceholder) return std::nullopt;
    auto result = normalize_fast_line_answer(stored, current_stage);
    if (!result) return std::nullopt;
    return std::move(result->hint);
}

}  // namespace qm::hearing
