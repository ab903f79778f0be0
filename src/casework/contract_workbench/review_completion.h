// The end of a contract review run whose agent answered: the run checked in
// the run ledger, the answer read into the review result, the host's checks,
// type packs and legal-basis receipts merged in, the opinion written, the
// result saved as an artifact version naming its run and session, and the
// review history row. A failure on the way writes the unfinished record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "foundation/base/paths.h"
#include "foundation/commands/event_hub.h"
#include "casework/contract_review/history.h"
#include "casework/contract_workbench/drafting_results.h"
#include "casework/contract_workbench/task_input.h"
#include "foundation/core/json.h"
#include "foundation/db/pool.h"
#include "law/law_source/config.h"

namespace qm::contract_workbench {

struct ContractArtifactRef {
    std::string document_id;
    int64_t version = 0, revision = 0;
    std::string source_run_id, source_session_id;
};
core::Json artifact_ref_json(const ContractArtifactRef& ref);

struct ReviewCompletion {
    db::Pool* pool = nullptr;
    const base::V5Paths* paths = nullptr;
    commands::EventHub* events = nullptr;  // none: nothing is announced
    law_source::LawSourceChoice law_source;
    std::string data_space_id, workspace_id, session_id, run_id;
    std::string final_answer;
    const PreparedContractTask* task = nullptr;  // a review's, with its context
};

// The record a review writes when it does not finish, from its context.
contract_review::ReviewRecordInput review_record_base(const ReviewCompletion& run);

// The run's answer: {"kind":"review","response":…,"artifact":…} and
// "historyWarning" when the history row could not be written; or the text.
std::expected<core::Json, std::string> complete_contract_review(const ReviewCompletion& run);

// The end of a drafting run (plan, draft or revision) on the same terms:
// the run ledger checked, the answer read by its kind and stored as an
// artifact version naming its run and session (a revision of an artifact
// only while that artifact is still at the expected revision). Answers
// {"kind":…,"plan"/"draft"/"revision":…,"artifact":…} or the text; a
// drafting run writes no review history.
std::expected<core::Json, std::string> complete_contract_drafting(const ReviewCompletion& run);

// A draft's artifact title: its name, else its type, else "合同".
std::string contract_draft_artifact_title(const ContractDraftResult& draft);

}  // namespace qm::contract_workbench
