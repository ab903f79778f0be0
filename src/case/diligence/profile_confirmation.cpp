// The case-opening questionnaire: what the agent read in the materials,
// turned into four questions for the lawyer, and the lawyer's answer read
// back into the four profile values.
#include <fmt/format.h>

#include <array>

#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "case/diligence/diligence.h"

namespace qm::diligence {
namespace {

using core::Json;

// Serves twice: option_list puts it last in the options, and the answer parser reads it as no
// value given.
constexpr std::string_view kSkip = "跳过";
// Key of the object that ties a question to a profile field. The parser ignores questions without
// it, so the builder and the readers must use the same key.
constexpr std::string_view kMarker = "trusted_diligence_profile_confirmation";

// The question text is also what the parser later looks for in the answer, through the copy stored
// in the question object.
struct ProfileField {
    std::string_view field, question;
    std::size_t most;  // what the profile column holds
};
// The order matters: build_profile_proposal picks the questions by index 0 to 3. A new field also
// needs its own branch in parse_profile_confirmation_answer, where a name that is none of the
// first three falls through to review_focus.
constexpr std::array<ProfileField, 4> kFields = {{
    {"target_name", "目标公司是哪一家？（可改或自填）", 80},
    {"deal_type", "交易类型与我方代表谁？", 64},
    {"base_date", "尽调基准日是哪一天？", 32},
    {"review_focus", "本次关注重点与排除项？", 800},
}};

// Has three outcomes: an error for a wrong type or an overlong text, nullopt for a missing or
// blank one, and otherwise the trimmed copy. The length is measured after trimming, so blanks at
// the ends don't count against the limit.
std::expected<std::optional<std::string>, std::string> bounded_text(const Json& args, std::string_view key,
                                                                    std::size_t most) {
    const Json* member = core::json_member(args, key, core::JsonNull::absent);
    if (member == nullptr) return std::nullopt;
    if (!member->is_string()) return std::unexpected(std::string(key) + " 必须是字符串");
    const std::string_view t = core::trim_unicode_whitespace(member->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    if (core::count_scalars(t) > most) return std::unexpected(fmt::format("{} 最长 {} 字", key, most));
    return std::string(t);
}

std::expected<std::vector<std::string>, std::string> target_candidates(const Json& args) {
    std::vector<std::string> kept;
    auto it = args.find("target_candidates");
    if (it == args.end() || it->is_null()) return kept;
    if (!it->is_array()) return std::unexpected(std::string("target_candidates 必须是字符串数组"));
    // The limit applies to the raw entries, before blanks and duplicates are dropped: six entries
    // are refused even if two of them are blank.
    if (it->size() > 5) return std::unexpected(std::string("target_candidates 最多 5 个"));
    for (const auto& e : *it) {
        if (!e.is_string()) return std::unexpected(std::string("target_candidates 的每一项必须是字符串"));
        const std::string_view t = core::trim_unicode_whitespace(e.get_ref<const std::string&>());
        if (t.empty()) continue;
        if (core::count_scalars(t) > 80) return std::unexpected(std::string("target_candidates 每一项最长 80 字"));
        // Compared after trimming, so "甲公司" and " 甲公司 " are one candidate, kept at its first
        // position.
        if (std::find(kept.begin(), kept.end(), t) == kept.end()) kept.emplace_back(t);
    }
    return kept;
}

// The options of one question: each candidate once, trimmed, never blank or
// "跳过", then "跳过" last.
Json option_list(const std::vector<std::optional<std::string>>& candidates) {
    std::vector<std::string> kept;
    for (const auto& c : candidates) {
        if (!c) continue;
        const std::string_view t = core::trim_unicode_whitespace(*c);
        // A candidate equal to "跳过" is dropped here because the same label is appended after the
        // loop; otherwise it would appear twice.
        if (t.empty() || t == kSkip || std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
        kept.emplace_back(t);
    }
    kept.emplace_back(kSkip);
    return Json(kept);
}

// allow_input lets the lawyer type a value that is not among the options, which is why the parser
// cuts long answers to the field's size.
Json question(const ProfileField& f, Json options) {
    return Json{{"allow_input", true},
                {"multiple", false},
                {"options", std::move(options)},
                {"question", f.question},
                {std::string(kMarker), {{"field", f.field}}}};
}

}  // namespace

// Checks the agent's arguments and stops at the first error. On success it returns the four
// questions in a pending proposal and stores nothing itself.
std::expected<core::Json, std::string> build_profile_proposal(const core::Json& given) {
    // Anything that is not an object counts as no arguments: all four questions are still asked,
    // with just their fixed options and "跳过".
    const Json args = given.is_object() ? given : Json::object();
    auto targets = target_candidates(args);
    if (!targets) return std::unexpected(targets.error());
    std::optional<std::string> deal, side, base_date, focus, exclusions;
    // Each tuple names the argument, its limit and the variable to fill. The limits are plain ints
    // so that the tuples share one type, hence the cast in the call.
    for (auto [key, most, slot] : {std::tuple{"deal_type", 40, &deal}, std::tuple{"represent_side", 20, &side},
                                   std::tuple{"base_date", 32, &base_date}, std::tuple{"review_focus", 400, &focus},
                                   std::tuple{"exclusions", 400, &exclusions}}) {
        auto v = bounded_text(args, key, static_cast<std::size_t>(most));
        if (!v) return std::unexpected(v.error());
        *slot = std::move(*v);
    }
    // With both parts, "并购" and "投资人" give "并购（投资人）". The longest result is 40 + 20 characters and
    // two brackets, 62 in all, which fits the 64 of deal_type. With one part, that part stands
    // alone.
    std::optional<std::string> combined_deal =
        deal && side ? std::optional(*deal + "（" + *side + "）") : deal ? deal : side;
    std::optional<std::string> combined_focus = focus && exclusions ? std::optional(*focus + "；排除：" + *exclusions)
                                                : exclusions        ? std::optional("排除：" + *exclusions)
                                                                    : focus;
    std::vector<std::optional<std::string>> target_options(targets->begin(), targets->end());
    // option_list removes the overlaps between the agent's values and the fixed choices. For "并购"
    // and "投资人" the second question offers 并购（投资人）, 并购, 投资人, 股权投资, 其他, 目标公司方, 跳过.
    Json questions = Json::array(
        {question(kFields[0], option_list(target_options)),
         question(kFields[1], option_list({combined_deal, deal, side, "股权投资", "并购", "其他", "投资人", "目标公司方"})),
         question(kFields[2], option_list({base_date})), question(kFields[3], option_list({combined_focus}))});
    return Json{{"kind", "diligence_profile_proposal"},
                {"status", "pending_confirmation"},
                {"writes_nothing", true},
                {"message", "已向律师发出开案确认，等待确认后再继续。请勿继续凭空假设。"},
                {"questions", std::move(questions)}};
}

// One question whose marker names a known field is enough; malformed entries are passed over
// rather than failing the check.
bool has_trusted_profile_confirmation(const core::Json& questions) {
    if (!questions.is_array()) return false;
    for (const auto& q : questions) {
        if (!q.is_object()) continue;
        auto marker = q.find(std::string(kMarker));
        if (marker == q.end() || !marker->is_object()) continue;
        auto field = marker->find("field");
        if (field == marker->end() || !field->is_string()) continue;
        for (const auto& f : kFields)
            if (field->get_ref<const std::string&>() == f.field) return true;
    }
    return false;
}

// Fields that were skipped, left empty or not found in the answer keep their initial value. The
// fixed "draft from what there is" answer yields no values at all.
ProfileConfirmationValues parse_profile_confirmation_answer(const core::Json& questions, std::string_view answer) {
    ProfileConfirmationValues values;
    if (is_draft_from_what_there_is(answer) || !questions.is_array()) return values;
    for (const auto& q : questions) {
        if (!q.is_object()) continue;
        auto marker = q.find(std::string(kMarker));
        auto asked = q.find("question");
        if (marker == q.end() || !marker->is_object() || asked == q.end() || !asked->is_string()) continue;
        auto field = marker->find("field");
        if (field == marker->end() || !field->is_string()) continue;
        // The answer is matched by the question text stored in the question object, not by
        // kFields, so a stored question is still read if the wording in the table changes later.
        const auto chosen = answer_after_question(answer, asked->get_ref<const std::string&>());
        if (!chosen || chosen->empty() || *chosen == kSkip) continue;
        for (const auto& f : kFields) {
            if (field->get_ref<const std::string&>() != f.field) continue;
            // An overlong answer is cut to the field's size instead of being refused. If two
            // questions carry the same field, the later answered one wins.
            std::string value(core::prefix_scalars(*chosen, f.most));
            if (f.field == "target_name") values.target_name = std::move(value);
            else if (f.field == "deal_type") values.deal_type = std::move(value);
            else if (f.field == "base_date") values.base_date = std::move(value);
            else values.review_focus = std::move(value);
        }
    }
    return values;
}

}  // namespace qm::diligence
