// The artifacts of a case's team project as the lawyer sees them: the
// share list (local documents, then artifacts only peers hold), one stored
// version with its body, and adopting a received version into the bound
// local document as its next version, through the program's document save.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/team/team_artifacts.h"
#include "foundation/db/database.h"

namespace qm::collaboration::team {

// --- the document save, installed where the program is composed ---

struct ArtifactDocumentSave {
    std::string data_space_id, workspace_id, document_id, request_id, body;
    std::int64_t expected_workspace_revision = 0, expected_revision = 0;
};
struct ArtifactDocumentSaveOutcome {
    enum class Kind {
        saved,
        stale_conflict,
        workspace_archived,
        document_archived,
        body_too_large,
        candidate_limit,
        request_used,
        out_of_scope,
        refused,
    };
    Kind kind = Kind::refused;
    std::int64_t version = 0, revision = 0;
    std::int64_t expected_revision = 0, actual_revision = 0;
};
using ArtifactDocumentSaver =
    std::function<std::expected<ArtifactDocumentSaveOutcome, std::string>(db::Pool&, const ArtifactDocumentSave&)>;
void install_artifact_document_saver(ArtifactDocumentSaver saver);
// Creates the empty document of a join on the caller's transaction.
struct NewArtifactDocument {
    std::string data_space_id, workspace_id, document_id, title, principal_id;
};
using ArtifactDocumentCreator = std::function<std::expected<void, std::string>(db::Connection&, const NewArtifactDocument&)>;
void install_artifact_document_creator(ArtifactDocumentCreator creator);

// The text of a save that refused to write an adopted or joined body.
std::string_view artifact_write_failure_text(ArtifactDocumentSaveOutcome::Kind kind);

// --- share list ---

std::expected<std::vector<TeamArtifactShareStatus>, std::string> list_team_artifact_shares(
    const db::V5Database& database, std::string_view local_case_id);
std::string team_artifact_shares_json(const std::vector<TeamArtifactShareStatus>& shares);

// --- one stored version ---

struct TeamArtifactVersionView {
    std::string team_artifact_id;
    std::string version_sha256;
    std::string title;
    std::string kind;
    std::string body;
    std::string author_member_id;
    std::string author_display_name;
    bool author_removed = false;
};
// None when this computer holds no body for the version.
std::expected<std::optional<TeamArtifactVersionView>, std::string> read_team_artifact_version(
    const db::V5Database& database, std::string_view local_case_id, std::string_view team_artifact_id,
    std::string_view version_sha256, std::string_view author_member_id, std::string_view author_device_id);

// --- adoption ---

struct TeamArtifactAdoptResult {
    enum class Kind { saved, stale_conflict, busy, need_join };
    Kind kind = Kind::need_join;
    std::string document_id;
    std::int64_t version = 0, revision = 0;
    std::string note;
    std::int64_t expected_revision = 0, actual_revision = 0;
};
std::string team_artifact_adopt_result_json(const TeamArtifactAdoptResult& result);
// "本机 v" + version + " 采自 " + name + " 的 " + 8 characters.
std::string adopted_version_note(std::string_view author_display_name, std::string_view version_sha256,
                                 std::int64_t local_version);

struct AdoptArtifactRequest {
    std::string team_artifact_id;
    std::string version_sha256;
    std::string author_member_id;
    std::string author_device_id;
    std::int64_t expected_revision = 0;
    std::string request_id;
};
std::expected<TeamArtifactAdoptResult, std::string> adopt_team_artifact_version(const db::V5Database& database,
                                                                                std::string_view data_space_id,
                                                                                std::string_view local_case_id,
                                                                                const AdoptArtifactRequest& request);

// --- join ---

// Takes a teammate's version into this case: into the document bound to
// its artifact (the adoption above), or else into a new document of the
// case's workspace, titled "（来自…）" + title when the title is taken.
// The new document and its binding are one transaction, so a retry after
// a failure that follows finds the binding and adopts into it.
struct JoinArtifactRequest {
    std::string team_artifact_id;
    std::string version_sha256;
    std::string author_member_id;
    std::string author_device_id;
    std::string request_id;
};
// Test stops inside the join.
struct ArtifactJoinHooks {
    std::function<void()> after_document_created;  // document written, not bound, nothing committed
    std::function<void()> after_document_bound;    // document and binding committed, body not saved
    std::function<void()> after_body_saved;        // body saved, the adoption not recorded
};
std::expected<TeamArtifactAdoptResult, std::string> join_team_artifact(const db::V5Database& database,
                                                                       std::string_view data_space_id,
                                                                       std::string_view local_case_id,
                                                                       const JoinArtifactRequest& request,
                                                                       const ArtifactJoinHooks& hooks = {});

}  // namespace qm::collaboration::team
