// The lawyer's confirmation before a criminal write creates a person or a
// procedure: the one canonical question the agent must ask, its digests,
// the failure that tells the agent which sentence to ask again, and the
// stable ids that one confirmation gives the rows it creates.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "case/case_domain/domain_patch.h"
#include "casework/criminal_stages/criminal_tools.h"
#include "foundation/db/connection.h"

namespace qm::criminal_stages {

struct BootstrapQuestionParams {
    std::string display_name;
    bool creates_person = false;
    CriminalProcedureStage stage = CriminalProcedureStage::investigation;
    std::optional<std::string> case_number_raw, authority;
};

struct CanonicalBootstrapQuestions {
    std::string questions_json;  // compact, keys in byte order
    std::string summary;         // question + " → " + "确认"
    std::string questions_digest;  // sha256 of the questions re-serialised
    std::string answer_digest;     // sha256 of the summary
};

// "将为张三建立侦查程序记录；将新建人员：是；将新建刑事程序：是；案号：未提供；机关：未提供。是否确认？"
std::string criminal_bootstrap_question_text(const BootstrapQuestionParams& params);
CanonicalBootstrapQuestions criminal_bootstrap_questions(const BootstrapQuestionParams& params);

// The coded failure for a question or answer that does not match, with the
// instruction to re-send the canonical sentence verbatim.
host_tools::HostToolError criminal_bootstrap_resend_failure(std::string code, std::string message,
                                                            std::string_view questions_json);

// The lawyer's confirmation that passed the check: the answered ask-user
// request, the case, and the digest of the canonical questions.
struct BootstrapReceipt {
    std::string request_id, case_file_id, questions_digest;
};

// Why a confirmation did not pass.
struct BootstrapCheckError {
    enum class Kind { ReceiptMissing, QuestionMismatch, AnswerMismatch, Unusable };
    Kind kind = Kind::ReceiptMissing;
    std::string detail;  // the gateway's text, for Unusable
};

// Finds the answer the lawyer gave in the message that started the current
// run to the ask-user request of this session, and checks it against the
// canonical questions. `principal_id` and `data_space_id` are the run's
// execution principal as stored.
std::expected<BootstrapReceipt, BootstrapCheckError> check_criminal_bootstrap_receipt(
    db::Connection& conn, const CriminalWriteBinding& binding, std::string_view principal_id,
    std::string_view data_space_id, const CanonicalBootstrapQuestions& canonical);

// The tool failure of a check failure; the mismatches carry the re-send
// instruction built from the canonical questions.
host_tools::HostToolError criminal_bootstrap_failure(const BootstrapCheckError& error,
                                                     const CanonicalBootstrapQuestions& canonical);

// Whether a change list that creates with the record has the one shape a
// confirmed creation may have: (person,) procedure with the person as its
// only defendant, then the fact of a stage entry, custody start or custody
// deadline about them. Before admission no change carries an authority;
// after it every change carries one of the user-authorised AI route.
bool criminal_bootstrap_shape_holds(const case_domain::DomainPatch& patch, const BootstrapReceipt& receipt,
                                    bool admitted);

// "criminal-" + kind + "-" + the first 24 hex digits of
// sha256("v2|" + first + "|" + second + "|" + kind).
std::string criminal_stable_id(std::string_view first, std::string_view second, std::string_view kind);

}  // namespace qm::criminal_stages
