/*
 * Maps a reviewer role to a display label and a template id, then fills stored templates. The
 * system prompt takes in the text of the role's section whole. The brief first settles each
 * optional input to real text or a fixed sentence, so the template always gets a value for all
 * eight names. Those values are views, so the strings built here have to live until rendering
 * returns.
 */
#include "models/promptvault/adversarial_review.h"

#include <fmt/format.h>

#include "foundation/core/utf8.h"
#include "models/promptvault/promptvault.h"

namespace qm::promptvault {
namespace {

// A blank optional text counts as not given: an empty line in the brief
// would read as if the lawyer had said nothing on purpose.
std::optional<std::string_view> given(std::optional<std::string_view> text) {
    // Trimming only decides whether the text is blank; the text handed back keeps its outer
    // whitespace.
    if (!text || core::trim_unicode_whitespace(*text).empty()) return std::nullopt;
    return text;
}

}  // namespace

std::string_view reviewer_role_label(ReviewerRole role) {
    switch (role) {
        case ReviewerRole::opposing_counsel:
            return "对方律师";
        case ReviewerRole::judge:
            return "法官";
        case ReviewerRole::strict_reviewer:
            return "严格复核";
    }
    // Reached only by a value outside the enumerators. It falls back to opposing counsel, as the
    // section id does, so label and section stay in step.
    return "对方律师";
}

std::string_view reviewer_role_section_id(ReviewerRole role) {
    switch (role) {
        case ReviewerRole::opposing_counsel:
            return "independent_pi/adversarial_review_role_opposing_counsel";
        case ReviewerRole::judge:
            return "independent_pi/adversarial_review_role_judge";
        case ReviewerRole::strict_reviewer:
            return "independent_pi/adversarial_review_role_strict_reviewer";
    }
    return "independent_pi/adversarial_review_role_opposing_counsel";
}

std::string render_adversarial_review_system_prompt(ReviewerRole role) {
    // The section goes in as a value, and values are not scanned, so braces in it stay as written.
    return render_prompt("independent_pi/adversarial_review_system",
                         {{"role_section", prompt_by_id(reviewer_role_section_id(role))}});
}

std::string render_adversarial_review_brief(const AdversarialReviewRequest& request,
                                            std::optional<std::string_view> case_id, const ReviewDocument& document) {
    const auto case_ref = given(case_id);
    // Only a given case makes the brief name the case tool. Otherwise the reviewer is told to work
    // from the supplied text alone.
    const std::string case_line =
        case_ref ? fmt::format("案件编号（案件工具的 case_id）：{}。请先调用 get_case_brief 了解案件概况，再按需读材料。",
                               *case_ref)
                 : std::string("没有关联案件；请只依据下面给出的内容审查，案件材料读不到时在依据一栏标「材料未见」。");
    const auto background =
        given(request.background ? std::optional<std::string_view>(*request.background) : std::nullopt);
    // The figure is the fixed limit, not char_count. The note brings its own line break, so an
    // uncut document adds nothing at all.
    const std::string truncation_note =
        document.truncated
            ? fmt::format("（注意：文书较长，下面只给出前 {} 字，其余部分没有提供；审查范围仅限已给出的部分。）\n",
                          kReviewTextLimit)
            : std::string();
    // Only absent text is replaced by the length sentence; text that is present but empty is
    // passed on as empty.
    const std::string target =
        document.text ? std::string(*document.text)
                      : fmt::format("（待审文书正文共 {} 字，已原样发给审查方，此处不重复）", document.char_count);
    return render_prompt("independent_pi/adversarial_review_brief",
                         {
                             {"role_label", reviewer_role_label(request.role)},
                             {"goal", request.goal},
                             {"stance", request.stance},
                             {"case_line", case_line},
                             {"background", background ? *background : std::string_view("（未提供）")},
                             {"target_name", document.name},
                             {"truncation_note", truncation_note},
                             {"target", target},
                         });
}

}  // namespace qm::promptvault
