// Deleting a Feishu Base from the program: the evidence that the signed-in
// user owns the Base and that it lies in the user's own Drive, the preview
// with the titles the lawyer may type, the typed confirmation that journals
// the deletion before the tool is asked to delete, the status the pages show
// and the later query that settles an outcome the tool left open. A lost
// answer never leads to a second deletion.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "projects/bankruptcy/core/base_deletion.h"
#include "foundation/feishu_base/feishu_errors.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_runner.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "projects/bankruptcy/sources/sources.h"
#include "projects/bankruptcy/core/source_types.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

// ---- Judging the tool's answers ----

struct BaseOwnerMetadata {
    std::string owner_id, title, url;
};
// The elements of "failed_list"; none when it is present but neither an
// array nor null.
std::optional<std::vector<Json>> failed_list_items(const Json& data);
bool is_bitable_type(const std::optional<std::string>& text);
// The owner, title and link of exactly this Base, or the refusal text.
std::expected<BaseOwnerMetadata, std::string> parse_base_owner_metadata(const Json& data, const std::string& base_token);
// A link whose path starts "/wiki/".
bool is_wiki_link(std::string_view text);
bool wiki_node_matches_base(const Json& data, const std::string& base_token);
// 1 to 1024 bytes without control characters.
bool is_valid_delete_task_id(std::string_view text);
std::optional<std::string> delete_task_id(const Json& data);
// "succeeded", "failed" or "unknown". The strict form (the task check)
// accepts success only for the expected task, fully reported.
std::string classify_delete_answer(const Json& data, bool strict, const std::optional<std::string>& expected_task);
std::optional<std::string> delete_result_message(const Json& data, const std::string& state, bool for_query);
// Only the known members of the answer, of their known types.
std::string delete_receipt_json(const Json& data);
struct LiveCheckOutcome {
    std::string state;
    std::optional<std::string> message;
};
// What the Base's metadata says after a delete without a task id.
LiveCheckOutcome classify_live_check(const Json& data, const std::string& base_token);
// The title, and the single project's name when it differs and is not blank.
std::vector<std::string> deletion_allowed_titles(const std::string& title, const std::vector<std::string>& project_names);

// ---- Asking the tool ----

// Walks the user's Drive breadth-first from the root until the Base itself
// (not a shortcut) is listed: at most 40 listings of 15 s, the run ending
// by `deadline` (steady time).
std::expected<void, FeishuCliError> prove_base_in_drive(const FeishuCliContext& context,
                                                        const std::filesystem::path& read_folder,
                                                        const std::string& base_token,
                                                        std::chrono::steady_clock::time_point deadline);

struct DeletionEvidence {
    CurrentFeishuUser user;
    Connection connection;
    std::string owner_id, title, location;
    bool in_wiki = false;
};
// Who asks, the Base's local connection for that account, its owner, title
// and link in Feishu, and (with `check_location`, for an owner) where it
// lies. Writes nothing.
std::expected<DeletionEvidence, std::string> collect_deletion_evidence(db::Pool& pool,
                                                                       const std::string& installation_id,
                                                                       const FeishuCliContext& context,
                                                                       const std::string& base_token,
                                                                       bool check_location);

// ---- The four commands ----

// {canDelete, isWiki, reason, operation}.
std::expected<Json, std::string> delete_source_status(db::Pool& pool, const CliLocator& locate,
                                                      const std::string& installation_id,
                                                      const std::string& base_token);
// The stored DeletePreview, valid for 600 s.
std::expected<Json, std::string> preview_delete_source(db::Pool& pool, const CliLocator& locate,
                                                       const std::string& installation_id,
                                                       const std::string& base_token,
                                                       const core::Clock& clock = core::system_clock_instance());
// Journals the deletion, runs it once (90 s) and answers the journal row.
std::expected<Json, std::string> confirm_delete_source(db::Pool& pool, const CliLocator& locate,
                                                       const std::string& installation_id,
                                                       const std::string& operation_id,
                                                       const std::string& confirmation_text,
                                                       const core::Clock& clock = core::system_clock_instance());
// Settles an open outcome through the task check or the Base's metadata;
// never deletes.
std::expected<Json, std::string> query_delete_source(db::Pool& pool, const CliLocator& locate,
                                                     const std::string& installation_id,
                                                     const std::string& operation_id);

}  // namespace qm::bankruptcy
