// A local project's own Feishu Base under the signed-in account: joining an
// existing Base by its link, opening it in the browser, hiding it from the
// list, removing the local tie, and the list with a read-only snapshot of
// each Base. Nothing here writes to Feishu.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/sources/sources.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

struct ConnectInput {
    std::string project_id;
    Connection connection;
    std::optional<std::string> remote_project_id;
};

// How far a Base of the standard template is.
struct StandardBaseStatus {
    std::string base_url, stage;
    std::int64_t template_version = 1;
    std::uint64_t completed_tables = 0, total_tables = 9;
    bool needs_creation_recovery = false;
};
StandardBaseStatus status_from_target(const BaseTarget& target);
core::Json standard_base_status_json(const StandardBaseStatus& status);

// A record id, or the record of a link into the Base `base_token`; none
// when the link names no record.
std::expected<std::optional<std::string>, std::string> project_record_hint(std::string_view value,
                                                                           const std::string& base_token);

// The project's tie for the account, when the project-library switch lets
// it be shown or opened; no tie is no tie, whatever the switch.
std::expected<std::optional<BaseTarget>, std::string> load_project_base_for_navigation(
    db::Pool& pool, const std::string& installation_id, const std::string& project_id,
    const std::string& account_fingerprint);

// Connect and disconnect run under bankruptcy_base_write_lock (their
// commands take it).
std::expected<void, std::string> connect_project_base(db::Pool& pool, const CliLocator& locate,
                                                      const std::string& installation_id, const ConnectInput& input);
std::expected<void, std::string> open_project_base(db::Pool& pool, const CliLocator& locate, const UrlOpener& open,
                                                   const std::string& installation_id, const std::string& project_id);
std::expected<void, std::string> disconnect_project_base(db::Pool& pool, const CliLocator& locate,
                                                         const std::string& installation_id,
                                                         const std::string& project_id);
std::expected<void, std::string> set_project_base_hidden(db::Pool& pool, const CliLocator& locate,
                                                         const std::string& installation_id,
                                                         const std::string& project_id, bool hidden);
// The account's project Bases, each with its snapshot or its own failure.
std::expected<core::Json, std::string> refresh_project_bases(db::Pool& pool, const CliLocator& locate,
                                                             const std::string& installation_id, bool force_refresh);

}  // namespace qm::bankruptcy

template <>
struct qm::core::JsonRecord<qm::bankruptcy::ConnectInput> {
    static constexpr std::string_view name = "ConnectInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::ConnectInput::project_id>("projectId"),
        json_field<&qm::bankruptcy::ConnectInput::connection>("connection"),
        json_field<&qm::bankruptcy::ConnectInput::remote_project_id>("remoteProjectId", {.use_default = true}),
    };
};
