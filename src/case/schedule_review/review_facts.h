// What the hearing review and the preservation review share: the coded
// errors they answer, the acting principal, the evidence anchors a decision
// rests on (proven current inside the review's write transaction), the one
// user-locked fact each decision records, and its governed write.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/coded_error.h"
#include "case/case_domain/gateway.h"
#include "foundation/db/database.h"

namespace qm::schedule_review {

using base::CodedError;
template <class T>
using Reviewed = std::expected<T, CodedError>;

// The code "database" with the database error's text.
CodedError database_error(const db::DbError& e);
// How the review and list commands answer a coded error: "code: message".
std::string coded_error_text(const CodedError& e);

// The case's current domain revision; "scope_not_found" "案件不存在" without one.
Reviewed<int64_t> read_domain_revision(db::Pool& pool, std::string_view data_space_id, std::string_view case_file_id);

// Each id non-empty and without surrounding white space, none twice.
bool evidence_ids_well_formed(const std::vector<std::string>& ids);

// The host's one principal of the data space, its row read and checked.
struct ReviewPrincipal {
    std::string id;             // lower-case hyphenated UUID
    std::string data_space_id;  // lower-case hyphenated UUID
};
Reviewed<ReviewPrincipal> load_review_principal(db::Pool& pool, std::string_view data_space_id);

// The anchors of `ids`, in their order, each proven to point at the current
// active text of a document linked to the case; the schedule twin also
// wants exactly one live link of the document.
Reviewed<std::vector<case_domain::EvidenceAnchor>> load_schedule_evidence_anchors(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_file_id,
    const std::vector<std::string>& ids);
Reviewed<std::vector<case_domain::EvidenceAnchor>> load_preservation_evidence_anchors(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_file_id,
    const std::vector<std::string>& ids);

// The read set of a verified fact: one fact id, one "document:revision"
// entry per anchor.
case_domain::FieldReadSet review_read_set(int64_t base_revision, int64_t field_revision, std::string fact_id,
                                          const std::vector<case_domain::EvidenceAnchor>& anchors);

// The admissions: the fact's shape checked for its kind, then a one-time
// write authority bound to the principal, case and base revision. The
// answer is the patch ready for the gateway.
using AdmittedFact = case_domain::DomainResult<case_domain::DomainPatch>;
AdmittedFact admit_schedule_user_confirmed_fact(const ReviewPrincipal& who, std::string_view case_file_id,
                                                int64_t base_revision, std::string_view target_id,
                                                case_domain::FactAssertion fact);
AdmittedFact admit_schedule_verified_fact(const ReviewPrincipal& who, std::string_view case_file_id,
                                          int64_t base_revision, std::string_view target_id,
                                          case_domain::FactAssertion fact,
                                          std::vector<case_domain::EvidenceAnchor> anchors);
AdmittedFact admit_schedule_cancelled_fact(const ReviewPrincipal& who, std::string_view case_file_id,
                                           int64_t base_revision, std::string_view target_id,
                                           case_domain::FactAssertion fact);
AdmittedFact admit_preservation_user_confirmed_fact(const ReviewPrincipal& who, std::string_view case_file_id,
                                                    int64_t base_revision, std::string_view target_id,
                                                    case_domain::FactAssertion fact);
AdmittedFact admit_preservation_verified_fact(const ReviewPrincipal& who, std::string_view case_file_id,
                                              int64_t base_revision, std::string_view target_id,
                                              case_domain::FactAssertion fact,
                                              std::vector<case_domain::EvidenceAnchor> anchors);
AdmittedFact admit_preservation_cancelled_fact(const ReviewPrincipal& who, std::string_view case_file_id,
                                               int64_t base_revision, std::string_view target_id,
                                               case_domain::FactAssertion fact);

// Commits an admitted fact on the review's transaction: a verified fact
// through the gateway's entry for confirmed facts with exact evidence, the
// others through its commit.
case_domain::DomainResult<case_domain::DomainCommitOutcome> commit_review_fact(db::WriteTxn& txn,
                                                                               const ReviewPrincipal& who,
                                                                               const case_domain::DomainPatch& patch,
                                                                               bool verified);

// The code "domain_rejected" with the gateway's text.
CodedError domain_rejected_error(const case_domain::DomainChangeError& e);

// The anchor element of both lists.
struct EvidenceAnchorView {
    std::string id, document_id;
    int64_t source_view_revision = 0;
    std::optional<std::string> display_name;
    int64_t page_number = 0;
    std::string matched_fragment;
};
core::Json evidence_anchor_view_json(const EvidenceAnchorView& v);
// The last component of a stored source path ("/" separates, a trailing
// one is ignored); none when blank, "..", "." or not UTF-8.
std::optional<std::string> source_path_display_name(const std::optional<std::string>& source_path);

// Seams of a review, for the tests that end the process inside one; none in
// the program.
struct ReviewHooks {
    std::function<void()> after_domain_write;  // after the gateway's write, before the schedule rows
};

// "+00:00" UTC text with a fraction only when it is not zero.
std::string review_time_text(core::SystemTime t);

}  // namespace qm::schedule_review
