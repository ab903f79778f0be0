// The one road by which a new body of a workbench document is stored: the
// lawyer's editor and every feature that writes documents save through it.
// In one "BEGIN IMMEDIATE" transaction the save replays an earlier answer
// of the same request, fences the workspace at the revision the writer saw,
// re-checks the workspace's scope and the document, and then either stores
// the body as the next version (superseding the document's open conflict
// candidates, and for a case overview report document adding the lawyer's
// report version), or, when the document moved on, keeps the body as an
// immutable conflict candidate and answers with it. A request id has one
// durable result per document, so a retry after a lost answer gets the
// first answer and never writes twice.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/pool.h"
#include "workspace/workbench/save_outcomes.h"

namespace qm::commands {
class EventHub;
}

namespace qm::workbench {

// One save. The ids are bound as given (they must parse as UUIDs); the two
// revisions are those the writer last saw.
struct DocumentSaveRequest {
    std::string_view data_space_id, workspace_id, document_id, request_id, body;
    int64_t expected_workspace_revision = 0, expected_revision = 0;
    // The run (and its session) that wrote the body, kept on the new version;
    // none for a save by the lawyer.
    std::optional<std::string> source_run_id = std::nullopt, source_session_id = std::nullopt;
};

// Points where a test stops a save inside its transaction (a kill).
struct DocumentSaveHooks {
    std::function<void()> after_candidate_insert;  // the candidate row is written, nothing committed
    std::function<void()> after_version_insert;    // the version row is written, nothing committed
};

// The governed save. Malformed ids are errors ("workspace_id 不是合法 UUID");
// malformed requests, revisions and oversized bodies are refused before
// the transaction opens. Storage and integrity failures are error texts,
// after which nothing of the save remains. A save that stored (or replays
// a stored) version tells the saved-document listener below.
std::expected<SaveWorkbenchDocumentVersionOutcome, std::string> commit_workbench_document_save(
    db::Pool& pool, const DocumentSaveRequest& request, const DocumentSaveHooks& hooks = {});

// The save every document-saving feature calls: the governed save, then,
// only when it saved, the notices: "case-overview-changed" for the report
// document of a case overview, "case-data-changed" (scope "artifacts") for
// the workspace, and the writing-style learning trigger. The notices never
// change the answer; without `app` no event is sent. `hooks` are the
// governed save's test stops.
std::expected<SaveWorkbenchDocumentVersionOutcome, std::string> save_artifact_document_version(
    db::Pool& pool, commands::EventHub* app, const DocumentSaveRequest& request, const DocumentSaveHooks& hooks = {});

// Told of each document the governed save saved (data space id, document
// id), after its commit, whichever feature saved it; the program installs
// the team's publish of shared documents here. Empty removes it.
using SavedDocumentListener = std::function<void(std::string_view data_space_id, std::string_view document_id)>;
void install_saved_document_listener(SavedDocumentListener listener);

}  // namespace qm::workbench
