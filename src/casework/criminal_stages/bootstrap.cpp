/*
 * Guards the creation of a criminal procedure record behind one fixed question that the user has
 * to confirm. criminal_bootstrap_questions builds the question and its digests from the
 * parameters, check_criminal_bootstrap_receipt looks in the database for a matching question and
 * answer tied to the current run, and criminal_bootstrap_failure turns a failed check into an
 * error for the tool's caller. The question must be built from the same parameters when asking and
 * when writing, because the comparison covers its full text. criminal_stable_id stands apart and
 * derives repeatable ids.
 */
#include "casework/criminal_stages/bootstrap.h"

#include "foundation/core/hash.h"
#include "foundation/core/json_text.h"

namespace qm::criminal_stages {

using core::Json;

// The digests cover this text, so a change of wording makes answers to the earlier wording fail
// the check. The same happens when a parameter changes between question and write, for example
// when creates_person turns from 否 to 是.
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
    // The exact message content that counts as consent. An answer of 取消, or one with added words,
    // has another digest.
    out.summary = question + " → 确认";
    // Parsed and serialised again before hashing, the same steps the receipt check applies to the
    // stored questions, so both sides hash the same form.
    out.questions_digest = core::sha256_hex(core::canonical_json_text(Json::parse(out.questions_json)));
    out.answer_digest = core::sha256_hex(out.summary);
    return out;
}

// Puts the question and options into the hint word for word, because the model has to repeat them
// unchanged for the digests to match.
host_tools::HostToolError criminal_bootstrap_resend_failure(std::string code, std::string message,
                                                            std::string_view questions_json) {
    std::string question;
    std::string options = R"(["确认","取消"])";
    // Parses without exceptions. Text that is not a non-empty array starting with an object leaves
    // the question empty and the default options in place.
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

namespace {

constexpr const char* kAuthorityMismatch = "领域写入缺少有效的一次性 Host authority，或 authority 已过期、复用、错绑";

// Changes A to Z only; the bytes of other UTF-8 characters pass through untouched.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

BootstrapCheckError unusable(std::string detail) {
    return BootstrapCheckError{BootstrapCheckError::Kind::Unusable, std::move(detail)};
}

}  // namespace

// The order of the checks decides which error the caller sees: database failure, no receipt, a
// receipt that does not belong to this run or case, another question, and last another answer. The
// two mismatches lead to a request to ask again, so they are reported only once the receipt itself
// is known to fit.
std::expected<BootstrapReceipt, BootstrapCheckError> check_criminal_bootstrap_receipt(
    db::Connection& conn, const CriminalWriteBinding& binding, std::string_view principal_id,
    std::string_view data_space_id, const CanonicalBootstrapQuestions& canonical) {
    // Both ids are compared in lower case, so the stored values must be lower case too. Run,
    // session and request ids are used as given.
    const std::string principal = lower_ascii(principal_id), space = lower_ascii(data_space_id);
    // Only an answer given in the message that started this run counts.
    auto stmt = conn.prepare(
        "SELECT r.request_id, r.questions_json, r.questions_sha256, w.case_id, o.content_sha256, a.session_id, "
        "a.principal_id "
        "FROM workbench_user_input_requests r "
        "JOIN workbench_workspaces w ON w.id = r.workspace_id AND w.data_space_id = r.data_space_id "
        "AND w.scope_kind = 'case' AND w.archived_at IS NULL "
        "JOIN workbench_message_operations o ON o.request_id = r.answer_operation_request_id "
        "AND o.data_space_id = r.data_space_id AND o.workspace_id = r.workspace_id AND o.session_id = r.session_id "
        "AND o.principal_id = ?1 AND o.state IN ('prepared', 'accepted') "
        "JOIN agent_runs a ON a.id = ?3 AND a.data_space_id = r.data_space_id AND a.session_id = r.session_id "
        "AND a.principal_id = ?1 "
        "WHERE r.data_space_id = ?2 AND r.session_id = ?4 AND r.answer_operation_request_id = ?5 "
        "AND r.state IN ('claimed', 'answered') "
        "ORDER BY r.updated_at DESC, r.request_id DESC LIMIT 1");
    const auto db_failure = [](const db::DbError& e) { return unusable("领域变更数据库失败：" + e.text()); };
    if (!stmt) return std::unexpected(db_failure(stmt.error()));
    // The order follows the numbered placeholders: ?1 principal, ?2 data space, ?3 run, ?4
    // session, ?5 request id of the answering message.
    if (auto b = stmt->bind_all(principal, space, binding.run_id, binding.session_id, binding.request_id); !b)
        return std::unexpected(db_failure(b.error()));
    // Two levels of result: an error means that the query failed, false means that no row matched.
    auto found = stmt->step();
    if (!found) return std::unexpected(db_failure(found.error()));
    if (!*found) return std::unexpected(BootstrapCheckError{BootstrapCheckError::Kind::ReceiptMissing, {}});
    // The column numbers follow the SELECT list and must be changed together with it.
    const std::string request_id = stmt->column_text(0), stored = stmt->column_text(1),
                      stored_sha = stmt->column_text(2), content_sha = stmt->column_text(4);
    const auto workspace_case = stmt->column_optional_text(3);
    const std::string run_session = stmt->column_text(5), run_principal = stmt->column_text(6);

    const Json stored_questions = Json::parse(stored, nullptr, false);
    if (stored_questions.is_discarded()) return std::unexpected(unusable(kAuthorityMismatch));
    // The query requires a workspace of kind case but does not say which one, so a receipt from
    // another case is turned down here. Session and principal repeat conditions of the joins.
    if (workspace_case != binding.case_file_id || run_session != binding.session_id || run_principal != principal)
        return std::unexpected(unusable(kAuthorityMismatch));
    // Hashes the stored text as it is, without parsing, so a difference in a single byte from what
    // was recorded makes the receipt unusable.
    if (stored_sha != core::sha256_hex(stored)) return std::unexpected(unusable(kAuthorityMismatch));

    const Json canonical_questions = Json::parse(canonical.questions_json, nullptr, false);
    // The order of keys in the stored JSON does not matter, but the order of the options does,
    // since they form an array.
    if (core::with_sorted_keys(stored_questions) != core::with_sorted_keys(canonical_questions) ||
        core::sha256_hex(core::canonical_json_text(stored_questions)) != canonical.questions_digest)
        return std::unexpected(BootstrapCheckError{BootstrapCheckError::Kind::QuestionMismatch, {}});
    // The stored digest of the message must equal that of the question followed by " → 确认".
    if (content_sha != canonical.answer_digest)
        return std::unexpected(BootstrapCheckError{BootstrapCheckError::Kind::AnswerMismatch, {}});
    return BootstrapReceipt{request_id, binding.case_file_id, canonical.questions_digest};
}

// The two mismatches hand back the canonical question for resending. A missing receipt gives an
// instruction without the question text, and Unusable leaves the switch to be reported with its
// detail.
host_tools::HostToolError criminal_bootstrap_failure(const BootstrapCheckError& error,
                                                     const CanonicalBootstrapQuestions& canonical) {
    using Kind = BootstrapCheckError::Kind;
    switch (error.kind) {
        case Kind::ReceiptMissing:
            return host_tools::HostToolError::internal(
                "还没有本轮对规范问句的肯定 ask_user 回执（criminal_bootstrap_receipt_missing）。请先用 ask_user 按模板逐字询问，"
                "选项只能是「确认」和「取消」，律师肯定后再调用写入工具。");
        case Kind::QuestionMismatch:
            return criminal_bootstrap_resend_failure(
                "criminal_bootstrap_question_mismatch",
                "刚才的确认问句和本次写入对不上（criminal_bootstrap_question_mismatch）。请按下面给出的规范问句，用 ask_user "
                "逐字重发后再写入。",
                canonical.questions_json);
        case Kind::AnswerMismatch:
            return criminal_bootstrap_resend_failure(
                "criminal_bootstrap_answer_mismatch",
                "刚才的回答不是对规范问句的肯定确认（criminal_bootstrap_answer_mismatch）。请按下面给出的规范问句，用 ask_user "
                "逐字重发后再写入。",
                canonical.questions_json);
        case Kind::Unusable: break;
    }
    return host_tools::HostToolError::internal("刑事自举回执无法使用：" + error.detail);
}

// The same three inputs give the same id, so a repeated call arrives at the same record id. The
// bars keep ("a", "bc") apart from ("ab", "c") as long as the parts contain no bar. For the kind
// "x" the result is "criminal-x-" and the first 24 characters of the hash; changing the "v2"
// prefix would change the ids.
std::string criminal_stable_id(std::string_view first, std::string_view second, std::string_view kind) {
    std::string text = "v2|";
    text.append(first).append("|").append(second).append("|").append(kind);
    return "criminal-" + std::string(kind) + "-" + core::sha256_hex(text).substr(0, 24);
}

}  // namespace qm::criminal_stages
