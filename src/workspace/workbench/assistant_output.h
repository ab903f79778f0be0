// Keeping the agent's final answer of a run as a new document of the same
// workspace. One "BEGIN IMMEDIATE" transaction re-checks that the
// workspace, its scope, the conversation's session and the finished run
// belong together and to the one execution principal, takes the run's one
// answer with its citation links reduced to text, creates the document
// under the request id and stores the answer as its version 1. The request
// id is the document's id, so a repeat finds its own document and answers
// with it instead of creating a second one.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/pool.h"

namespace qm::commands {
class EventHub;
}

namespace qm::workbench {

struct SaveWorkbenchAssistantOutputRequest {
    std::string_view workspace_id, session_id, run_id, message_id, request_id;
    int64_t expected_workspace_revision = 0;
};

struct SaveWorkbenchAssistantOutputResult {
    std::string document_id, title;
    int64_t version = 0, revision = 0;
    // {"documentId", "title", "version", "revision"}
    core::Json to_json() const;
};

// The title of a saved answer: its first line that is not blank, "#" marks
// and blanks removed from its start, control characters dropped, cut to 80
// characters; "AI 文稿" when nothing is left.
std::string derive_assistant_output_title(std::string_view body);

// Refusals are machine codes ("workbench_assistant_output_scope_rejected",
// "…_workspace_stale_or_rejected", "…_run_not_terminal_or_rejected",
// "…_message_ambiguous_or_missing", "…_empty_rejected",
// "…_too_large_rejected", "…_idempotency_conflict"); malformed ids and
// database failures are Chinese messages. After a first save the
// workspace's documents are announced and the writing-style learner is
// told that an AI output was accepted (its failure is only logged).
std::expected<SaveWorkbenchAssistantOutputResult, std::string> save_workbench_assistant_output(
    db::Pool& pool, commands::EventHub* app, std::string_view data_space_id,
    const SaveWorkbenchAssistantOutputRequest& request);

}  // namespace qm::workbench
