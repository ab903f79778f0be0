/*
 * Words the question a lawyer must confirm before a criminal procedure is created, and builds what
 * is kept of it: the questions JSON, the summary and a digest of each. All of these start from one
 * question text, so a single changed character changes both digests. When a confirmation fails,
 * the error carries a hint quoting the stored sentence and options for asking again word for word.
 * The stable ids are hashes of their inputs, so they need no stored counter.
 */
#include "criminal_stages/bootstrap.h"

#include "core/hash.h"
#include "core/json_text.h"

namespace qm::criminal_stages {

using core::Json;

std::string criminal_bootstrap_question_text(const BootstrapQuestionParams& p) {
    // The label never carries 阶段; the procedure part is constant because
    // every confirmation creates one.
    return "将为" + p.display_name + "建立" + std::string(stage_label(p.stage)) + "程序记录；将新建人员：" +
           (p.creates_person ? "是" : "否") + "；将新建刑事程序：是；案号：" + p.case_number_raw.value_or("未提供") +
           "；机关：" + p.authority.value_or("未提供") + "。是否确认？";
}

CanonicalBootstrapQuestions criminal_bootstrap_questions(const BootstrapQuestionParams& p) {
    const std::string question = criminal_bootstrap_question_text(p);
    const Json questions = Json::array(
        {Json{{"allow_input", false}, {"multiple", false}, {"options", {"确认", "取消"}}, {"question", question}}});
    CanonicalBootstrapQuestions out;
    out.questions_json = core::canonical_json_text(questions);
    out.summary = question + " → 确认";
    // Hashes the text after parsing and rewriting it, so the digest can be recomputed from the
    // stored text alone.
    out.questions_digest = core::sha256_hex(core::canonical_json_text(Json::parse(out.questions_json)));
    out.answer_digest = core::sha256_hex(out.summary);
    return out;
}

host_tools::HostToolError criminal_bootstrap_resend_failure(std::string code, std::string message,
                                                            std::string_view questions_json) {
    std::string question;
    std::string options = R"(["确认","取消"])";
    // Parsing without exceptions: unreadable text fails the array test, leaving an empty question
    // and the default two options in the hint.
    const Json parsed = Json::parse(questions_json, nullptr, false);
    if (parsed.is_array() && !parsed.empty() && parsed[0].is_object()) {
        const Json& first = parsed[0];
        if (auto q = first.find("question"); q != first.end() && q->is_string()) question = q->get<std::string>();
        if (auto o = first.find("options"); o != first.end()) options = core::canonical_json_text(*o);
    }
    std::string instruction = "\n请用 ask_user 逐字重发这一句，不要改任何一个字，也不要加「阶段」二字。\n问句：" + question +
                              "\n选项：" + options +
                              "\nallow_input=false，multiple=false。律师对这一句给出肯定回答后，再调用本工具。";
    return host_tools::HostToolError::coded_with_hint(std::move(message), std::move(instruction), std::move(code));
}

// The same three inputs in the same order give the same id. The kind is both hashed and readable
// in front: kind "person" gives "criminal-person-" and 24 hex digits.
std::string criminal_stable_id(std::string_view first, std::string_view second, std::string_view kind) {
    std::string text = "v2|";
    text.append(first).append("|").append(second).append("|").append(kind);
    return "criminal-" + std::string(kind) + "-" + core::sha256_hex(text).substr(0, 24);
}

}  // namespace qm::criminal_stages
