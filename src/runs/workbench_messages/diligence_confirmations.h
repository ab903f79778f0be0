// What a lawyer's answer to a diligence confirmation question does: a rule
// confirmed with "记下" written into the project's playbook, and the choice
// on a checklist round carried out through the checklist's own operations,
// with the round's cards kept in step.
#pragma once

#include <string>
#include <string_view>

#include "foundation/db/database.h"
#include "runs/live_session/events.h"

namespace qm::workbench_messages {

// An answered confirmation request of a live diligence project: its id, the
// project's workspace, the questions as they were put and the project.
struct AnsweredRequest {
    std::string request_id, workspace_id, questions_json, case_id;
};

// Carries out what the lawyer confirmed in an answered request (profile,
// then playbook, then round) and announces it; gives back `forwarded` or
// the sentence saying which write failed. Never fails.
std::string apply_diligence_confirmation(std::string forwarded, const db::V5Database& database,
                                         std::string_view data_space_id, live_session::WorkbenchEventSink* events,
                                         const AnsweredRequest& request, std::string_view answer_text);

// For a request of a live diligence project answered by the answer
// operation `answer_operation_request_id`: carries out what the lawyer
// confirmed and announces it. Gives back the answer to forward to the
// agent: `forwarded` as it is, or the sentence saying that writing the
// confirmation failed. Never fails; failures are logged.
std::string apply_diligence_confirmation_answer(std::string forwarded, const db::V5Database& database,
                                                std::string_view data_space_id,
                                                live_session::WorkbenchEventSink* events,
                                                std::string_view request_id,
                                                std::string_view answer_operation_request_id,
                                                std::string_view answer_text);

}  // namespace qm::workbench_messages
