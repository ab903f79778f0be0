// Links from project records of a joined Feishu Base to local cases: the
// stored link of one project (a stored row, else the case of the local
// project the record mirrors), its case label, the reads that prove the
// signed-in account may see the project, and the two commands that read and
// change such a link under the process-wide project link lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "foundation/base/coded_error.h"
#include "projects/bankruptcy/core/setup.h"
#include "foundation/commands/command_table.h"
#include "projects/bankruptcy/sources/sources.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"
#include "case/global_search/bankruptcy_links.h"

namespace qm::bankruptcy {

using global_search::ProjectCaseLink;

// Every key, in the front end's order; absent values as null.
core::Json project_case_link_json(const ProjectCaseLink& link);

// The first link of the project in its projects table, if any.
std::expected<std::optional<ProjectCaseLink>, std::string> load_project_case_link(
    const db::V5Database& database, const std::string& installation_id, const std::string& account_fingerprint,
    const std::string& base_url, const std::string& projects_table_id, const std::string& project_id);

// Fills the case's title and whether it exists in the personal data space
// and is not archived.
std::expected<void, std::string> attach_case_label(const db::V5Database& database, ProjectCaseLink& link);

// Its refusal for a project with no linked case.
inline constexpr std::string_view kNoProjectCase = "请先给项目关联一个本机案件，再办理任务。";

// The codes of require_project_case_coded: no linked case (kNoProjectCase),
// a linked case gone or archived, or the link or its case unreadable.
inline constexpr std::string_view kProjectCaseMissing = "project_case_missing";
inline constexpr std::string_view kProjectCaseUnavailable = "project_case_unavailable";
inline constexpr std::string_view kProjectCaseReadFailed = "project_case_read_failed";

// A labelled link whose case exists and is not archived; a failure is
// logged and carries one of the codes above.
std::expected<ProjectCaseLink, base::CodedError> require_project_case_coded(const db::V5Database& database,
                                                                            const std::string& installation_id,
                                                                            const std::string& account_fingerprint,
                                                                            const std::string& base_url,
                                                                            const std::string& projects_table_id,
                                                                            const std::string& project_id);
// The same with the failure's sentence.
std::expected<ProjectCaseLink, std::string> require_project_case(const db::V5Database& database,
                                                                 const std::string& installation_id,
                                                                 const std::string& account_fingerprint,
                                                                 const std::string& base_url,
                                                                 const std::string& projects_table_id,
                                                                 const std::string& project_id);

// Who read the projects table, and where: the account that can see the
// project record.
struct ProjectAccessContext {
    std::string account_fingerprint;
    std::string base_url;
    std::string projects_table_id;
};
// `live_for_user`: read straight from Feishu for the verified current user;
// otherwise the ordinary Base read.
std::expected<ProjectAccessContext, std::string> read_project_access_context(const CliLocator& locate,
                                                                             const Connection& connection,
                                                                             const std::string& project_id,
                                                                             bool live_for_user);

// The Base is still joined by the account with the connection read earlier.
std::expected<void, std::string> require_joined_connection_unchanged(db::Pool& pool,
                                                                     const std::string& installation_id,
                                                                     const std::string& account_fingerprint,
                                                                     const std::string& base_token,
                                                                     const Connection& earlier);

struct SetProjectCaseLinkInput {
    std::string base_token;
    std::string project_id;
    std::string expected_account_fingerprint;
    std::optional<std::string> case_id;             // none: clear the link
    std::optional<std::int64_t> expected_revision;  // none: the first link
};

// The project's link with its label, or null.
std::expected<core::Json, std::string> get_project_case_link(const db::V5Database& database,
                                                             const CliLocator& locate,
                                                             const std::string& installation_id,
                                                             const std::string& base_token,
                                                             const std::string& project_id,
                                                             const std::string& expected_account_fingerprint);

// Writes the link (first link, or a change at the expected revision), stops
// the running sessions of the project's tasks and answers the stored link.
std::expected<core::Json, std::string> set_project_case_link(const db::V5Database& database,
                                                             const CliLocator& locate,
                                                             const std::string& installation_id,
                                                             const SetProjectCaseLinkInput& input,
                                                             const BankruptcySessionStopper* stopper);

// The two commands, on the program's tool locator.
void register_project_link_commands(commands::CommandTable& table);

}  // namespace qm::bankruptcy

namespace qm::core {

template <>
struct JsonRecord<bankruptcy::SetProjectCaseLinkInput> {
    static constexpr std::string_view name = "SetProjectCaseLinkInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&bankruptcy::SetProjectCaseLinkInput::base_token>("baseToken", {.use_default = true}),
        json_field<&bankruptcy::SetProjectCaseLinkInput::project_id>("projectId"),
        json_field<&bankruptcy::SetProjectCaseLinkInput::expected_account_fingerprint>("expectedAccountFingerprint"),
        json_field<&bankruptcy::SetProjectCaseLinkInput::case_id>("caseId"),
        json_field<&bankruptcy::SetProjectCaseLinkInput::expected_revision>("expectedRevision"),
    };
};

}  // namespace qm::core
