/*
 * Resolves everything the material inbox depends on for one project into a single JSON context
 * plus the material folder. The steps form a chain that stops at the first failure, from the
 * switch through the signed-in account and its Base to the folder and the case. The account
 * fingerprint found early on keys the later lookups of the Base and of its team project. The
 * function keeps no result between calls, so a caller can resolve again and compare the two scopes
 * to notice a change in between.
 */
#include "projects/bankruptcy/material_inbox/material_inbox_access.h"

#include "projects/bankruptcy/core/collaboration_settings.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/transfer/transfer_files.h"

namespace qm::bankruptcy {

using core::Json;

std::expected<InboxAccessScope, std::string> resolve_inbox_access_scope(db::V5Database& database,
                                                                        const CliLocator& locate,
                                                                        const std::string& installation_id,
                                                                        const std::string& project_id) {
    db::Pool& pool = database.pool();
    // The switch comes before the CLI is located, so an inbox that is off gives its own answer
    // without any account check.
    if (auto on = require_material_inbox_enabled(pool, installation_id); !on) return std::unexpected(on.error());
    auto ctx = locate();
    if (!ctx) return std::unexpected(ctx.error());
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(std::string("无法准备账号核对。"));
    auto user = resolve_current_feishu_user_text(folder->path(), *ctx);
    if (!user) return std::unexpected(user.error());
    auto target = load_for_account(pool, installation_id, project_id, user->account_fingerprint);
    if (!target) return std::unexpected(target.error());
    // The outer result tells a failed lookup, the inner one whether this account has a Base for
    // the project at all. The two get different answers.
    if (!*target) return std::unexpected(std::string("当前账号尚未加入此项目的飞书库。"));
    const BaseTarget& base = **target;
    // A Base row may exist before it is usable: stage "creating" is refused here, and only "ready"
    // goes on.
    if (base.stage != "ready" || base.project_id != project_id || !is_valid_feishu_id(base.base_token))
        return std::unexpected(std::string("项目飞书库尚未完成连接，请先核对。"));
    auto connection = connection_for_target(pool, base);
    if (!connection) return std::unexpected(connection.error());

    // Stays null when no row matches or the column is NULL, so a project without a chosen team
    // project still resolves.
    Json remote = nullptr;
    {
        // The block ends the life of this connection before the folder lookup below, which works
        // on the same database.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::string("无法核对项目关联范围。"));
        // The base token is part of the key, so the link comes only from the row of the Base
        // loaded above.
        auto q = conn->get().query(
            "SELECT remote_project_id FROM bankruptcy_project_bases WHERE installation_id=? AND project_id=? AND "
            "account_fingerprint=? AND base_token=?",
            installation_id, project_id, user->account_fingerprint, base.base_token);
        if (!q) return std::unexpected(std::string("无法核对项目关联范围。"));
        auto row = q->step();
        if (!row) return std::unexpected(std::string("无法核对项目关联范围。"));
        if (*row && !q->column_is_null(0)) remote = q->column_text(0);
    }
    // The same material folder publishing uses, with its refusals.
    auto material_root = resolve_transfer_project_root(database, installation_id, project_id);
    if (!material_root) return std::unexpected(material_root.error());
    Json case_id = nullptr;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::string("无法核对项目关联案件。"));
        auto c = conn->get().query(
            "SELECT case_id FROM bankruptcy_local_projects WHERE installation_id=? AND id=? AND deleted_at IS NULL "
            "AND case_id IS NOT NULL",
            installation_id, project_id);
        if (!c) return std::unexpected(std::string("无法核对项目关联案件。"));
        auto crow = c->step();
        if (!crow) return std::unexpected(std::string("无法核对项目关联案件。"));
        if (*crow) case_id = c->column_text(0);
    }

    Json tables = Json::object();
    for (const auto& [key, id] : base.table_ids) tables[key] = id;
    // Each value here is part of what a later comparison sees: setting only remoteProjectId from
    // null to "recP1" makes the new scope unequal to the old one.
    Json context = {{"installationId", installation_id},
                    {"projectId", project_id},
                    {"accountFingerprint", user->account_fingerprint},
                    {"baseToken", base.base_token},
                    {"baseUrl", base.base_url},
                    {"templateVersion", base.template_version},
                    {"stage", base.stage},
                    {"tableIds", std::move(tables)},
                    {"connection", connection_value(*connection)},
                    {"remoteProjectId", remote},
                    {"caseId", case_id}};
    return InboxAccessScope{std::move(context), std::move(*material_root)};
}

}  // namespace qm::bankruptcy
