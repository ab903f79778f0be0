// Rows the bot's tests stand on: the installation's identity, an active
// binding, cases, and a write grant as the desktop confirmation leaves it.
#pragma once

#include <gtest/gtest.h>

#include "core/ids.h"
#include "db/business_db_test_support.h"
#include "db/local_identity.h"
#include "feishu_bot/bindings.h"
#include "feishu_bot/scope.h"
#include "skills/snapshots.h"

namespace qm::feishu_bot::testing {

inline db::LocalIdentity identity(db::V5Database& database) {
    auto id = db::ensure_local_identity(database.pool(), core::new_uuid_v4());
    EXPECT_TRUE(id);
    return *id;
}

inline RemoteChannelBinding active_binding(db::V5Database& database, const std::string& open_id,
                                           const std::string& tenant = "tenant-1") {
    auto space = resolve_bridge_data_space(database);
    EXPECT_TRUE(space);
    auto b = create_or_renew_binding(database, "feishu", tenant, open_id, *space);
    EXPECT_TRUE(b);
    if (b->state != "active") b = activate_binding(database, b->id, b->binding_revision);
    EXPECT_TRUE(b);
    return *b;
}

inline std::string insert_case(db::V5Database& database, const db::LocalIdentity& who, const std::string& title) {
    const std::string id = core::new_uuid_v4();
    const std::string t = "'2026-01-01T00:00:00+00:00'";
    auto conn = database.acquire();
    EXPECT_TRUE((*conn)->exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, "
                              "primary_classification, created_by_principal_id, created_at, updated_at) VALUES ('" +
                              id + "', '" + who.data_space.id + "', '" + title +
                              "', 'litigation', 'litigation', 'civil_commercial', '" + who.principal.id + "', " + t +
                              ", " + t + ")"));
    return id;
}

// A selected scope of `case_ids` with every capability, provenance and paid
// limit 0, and the enabled grant row over it.
inline ActiveWriteGrant grant(db::V5Database& database, const RemoteChannelBinding& binding,
                              std::vector<std::string> case_ids, std::int64_t ttl_hours = 24) {
    auto snapshot = create_remote_scope_snapshot(
        database, binding, SelectedScope{std::move(case_ids), {}, governed_capabilities()},
        RemoteScopeProvenance{"provider-test", "model-test", "runtime-test", 0, ttl_hours});
    EXPECT_TRUE(snapshot) << snapshot.error().text();
    auto skills = skills::insert_sealed_skill_set_snapshot(database.pool(), binding.data_space_id, {});
    EXPECT_TRUE(skills);
    auto conn = database.acquire();
    EXPECT_TRUE((*conn)->execute(
        "INSERT INTO remote_governed_write_grants (scope_snapshot_id, binding_id, binding_revision, "
        "skill_set_snapshot_id, skill_provenance_sha256, allowed_skills_json, enabled, confirmed_at, expires_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, '[]', 1, ?6, ?7, ?6)",
        snapshot->snapshot_id, binding.id, binding.binding_revision, skills->id, skills->content_digest.hex(),
        core::now_rfc3339(), snapshot->expires_at));
    return {binding.id, snapshot->snapshot_id, binding.binding_revision};
}

}  // namespace qm::feishu_bot::testing
