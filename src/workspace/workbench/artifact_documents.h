// A text produced outside the workbench screen (a diligence report or
// section, imported meeting minutes) filed into a workspace as a new
// document whose first version is already saved. The empty document is
// created in a short transaction of its own and then saved through the
// governed document save; whenever the save does not end saved, the empty
// document is taken away again, so a failure never leaves a blank document
// behind.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "foundation/db/pool.h"
#include "workspace/workbench/save_outcomes.h"

namespace qm::commands {
class EventHub;
}

namespace qm::workbench {

struct ArtifactDocumentRequest {
    std::string data_space_id, workspace_id;
    ExpectedWorkspaceScope expected_scope;
    std::string title, body;
    // Fixed per calling feature ("diligence-report-assembly", …); the first
    // save's request id is this, a hyphen and a fresh UUID.
    std::string request_id_prefix;
    // What is being saved, as the lawyer's sentences name it ("本节底稿").
    std::string subject_label;
    // The run (and its session) that produced the text, kept on the first
    // version; none outside a run.
    std::optional<std::string> source_run_id = std::nullopt, source_session_id = std::nullopt;
};

struct CreatedArtifactDocument {
    std::string document_id;
    int64_t revision = 0;
};

// The new document's id and revision, or one sentence for the lawyer.
std::expected<CreatedArtifactDocument, std::string> create_artifact_document(db::Pool& pool, commands::EventHub* app,
                                                                             const ArtifactDocumentRequest& request);

}  // namespace qm::workbench
