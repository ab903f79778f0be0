// The joined Bases as the bankruptcy page lists them: the summary of each
// source, reading a Base into its snapshot, joining a Base (preview and
// confirmation), refreshing one and opening one of its records in Feishu.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_runner.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "projects/bankruptcy/core/projections.h"
#include "projects/bankruptcy/core/repository.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "case/global_search/bankruptcy_links.h"

namespace qm::bankruptcy {

struct SourceSummary {
    std::string base_token;
    std::string base_url;
    std::string account_fingerprint;
    std::vector<std::string> project_names;
    std::vector<std::string> roles;
    std::optional<std::string> owner_name;
    std::optional<std::string> read_at;
    bool paused = false;
    std::vector<std::string> source_types;
    std::vector<std::string> project_ids;
    std::optional<ManagementSnapshot> snapshot;
    std::optional<std::string> error;
};
core::Json source_summary_json(const SourceSummary& summary);

SourceSummary new_source_summary(std::string base_token, std::string base_url, const std::string& account_fingerprint,
                                 std::string_view source_type);
void fill_summary_from_snapshot(SourceSummary& summary, const ManagementSnapshot& snapshot, const std::string& open_id);

// Moves the projects the user's own local work mirrors on this Base into
// `mirrored_projects` and drops the mirrored tasks, so that nothing shows
// twice beside the local workbench.
void set_aside_mirrored(ManagementSnapshot& snapshot, const global_search::TeamMirrors& mirrors);
// Loads the mirrors of the Base at `base_url` for the account and sets them
// aside in the snapshot.
std::expected<void, std::string> attach_team_mirrors(db::Pool& pool, const std::string& installation_id,
                                                     const std::string& base_url,
                                                     const std::string& account_fingerprint,
                                                     ManagementSnapshot& snapshot);

struct BaseWorkspaceRead {
    ManagementSnapshot snapshot;
    std::vector<SourceTableRead> tables;
};
std::expected<BaseWorkspaceRead, std::string> read_base_workspace(db::Pool& pool, const FeishuCliContext& context,
                                                                  const std::string& installation_id,
                                                                  const std::string& account_fingerprint,
                                                                  const Connection& connection);

struct JoinPreview {
    std::string base_token;
    std::string account_fingerprint;
    Connection connection;
    std::vector<std::string> project_names;
    std::vector<std::string> roles;
    std::optional<std::string> owner_name;
    std::vector<SourceStatus> sources;
    std::string fingerprint;
};

// The tool a command runs, located once per command.
using CliLocator = std::function<std::expected<FeishuCliContext, std::string>()>;
CliLocator default_cli_locator();

std::expected<JoinPreview, std::string> preview_join(db::Pool& pool, const CliLocator& locate,
                                                     const std::string& installation_id, std::string_view link);
// Joins the Base the preview showed, only when a fresh preview still agrees
// on the account, the Base and what could be read; the summary of the source.
std::expected<SourceSummary, std::string> confirm_join(db::Pool& pool, const CliLocator& locate,
                                                       const std::string& installation_id,
                                                       const JoinPreview& submitted);

std::expected<ManagementSnapshot, std::string> refresh_source(db::Pool& pool, const CliLocator& locate,
                                                              const std::string& installation_id,
                                                              const std::string& base_token);

using UrlOpener = std::function<std::expected<void, std::string>(std::string_view)>;
std::expected<void, std::string> open_source_record(db::Pool& pool, const CliLocator& locate,
                                                    const UrlOpener& open, const std::string& installation_id,
                                                    const std::string& base_token, const SourceRecord& source,
                                                    const std::string& account_fingerprint);

}  // namespace qm::bankruptcy

template <>
struct qm::core::JsonRecord<qm::bankruptcy::JoinPreview> {
    static constexpr std::string_view name = "JoinPreview";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::JoinPreview::base_token>("baseToken"),
        json_field<&qm::bankruptcy::JoinPreview::account_fingerprint>("accountFingerprint"),
        json_field<&qm::bankruptcy::JoinPreview::connection>("connection"),
        json_field<&qm::bankruptcy::JoinPreview::project_names>("projectNames"),
        json_field<&qm::bankruptcy::JoinPreview::roles>("roles"),
        json_field<&qm::bankruptcy::JoinPreview::owner_name>("ownerName"),
        json_field<&qm::bankruptcy::JoinPreview::sources>("sources"),
        json_field<&qm::bankruptcy::JoinPreview::fingerprint>("fingerprint"),
    };
};

namespace qm::bankruptcy {

// The signed-in account the Base commands act for.
std::expected<CurrentFeishuUser, std::string> require_project_bases_account(const CliLocator& locate);

std::expected<void, std::string> set_source_paused(db::Pool& pool, const CliLocator& locate,
                                                   const std::string& installation_id, const std::string& base_token,
                                                   bool paused);
std::expected<void, std::string> leave_source(db::Pool& pool, const CliLocator& locate,
                                              const std::string& installation_id, const std::string& base_token);
// Removes the legacy connection only while its link is the one the user saw.
std::expected<void, std::string> remove_legacy_source(db::Pool& pool, const std::string& installation_id,
                                                      const std::string& expected_base_url);

}  // namespace qm::bankruptcy

namespace qm::bankruptcy {

// Lays the cached workspace copy of the summary's Base over the summary.
std::optional<ManagementSnapshot> apply_cached_workspace(db::Pool& pool, const std::string& installation_id,
                                                         SourceSummary& summary, const std::string& open_id);

// Moves the legacy connection into the account's joined Bases (one
// transaction, the old row deleted only as it was read).
std::expected<void, std::string> adopt_legacy(db::Pool& pool, const std::string& installation_id,
                                              const ManagementSnapshot& snapshot, const std::string& canonical_link,
                                              const std::string& legacy_text);

// The live read of one joined or legacy source of the list.
std::expected<std::optional<ManagementSnapshot>, std::string> read_entry(
    db::Pool& pool, const FeishuCliContext& context, const std::string& installation_id, SourceSummary& summary,
    const std::expected<Connection, std::string>& connection, const std::optional<std::string>& legacy_text,
    const CurrentFeishuUser& user, bool& filled);

std::expected<std::vector<SourceSummary>, std::string> list_sources(db::Pool& pool, const CliLocator& locate,
                                                                    const std::string& installation_id,
                                                                    bool cached_only);

}  // namespace qm::bankruptcy
