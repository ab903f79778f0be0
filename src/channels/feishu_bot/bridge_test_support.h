// Rows the bot's tests stand on: the installation's identity, an active
// binding, cases, and a write grant as the desktop confirmation leaves it.
#pragma once

#include <gtest/gtest.h>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/local_identity.h"
#include "channels/feishu_bot/bindings.h"
#include "channels/feishu_bot/governed_admission.h"
#include "channels/feishu_bot/scope.h"
#include "models/skills/snapshots.h"

namespace qm::feishu_bot::testing {

// A fresh UUID goes in with every call, and the returned identity carries the principal and data
// space that insert_case writes into its rows.
inline db::LocalIdentity identity(db::V5Database& database) {
    auto id = db::ensure_local_identity(database.pool(), core::new_uuid_v4());
    EXPECT_TRUE(id);
    return *id;
}

// The installation the one local principal belongs to now.
inline std::string installation_of(const db::V5Database& database) {
    // The oldest principal decides, with the id breaking ties between equal creation times. With
    // no principal row, or a failed step, the result is an empty string instead of a test failure
    // here.
    auto conn = database.acquire();
    EXPECT_TRUE(conn);
    auto rows = (*conn)->query("SELECT installation_id FROM execution_principals ORDER BY created_at, id LIMIT 1");
    EXPECT_TRUE(rows);
    auto step = rows->step();
    return step && *step ? rows->column_text(0) : std::string();
}

// The binding's data space comes from the installation of the oldest principal, so the identity
// row has to exist before this is called.
inline RemoteChannelBinding active_binding(db::V5Database& database, const std::string& open_id,
                                           const std::string& tenant = "tenant-1") {
    auto space = resolve_bridge_data_space(database, installation_of(database));
    EXPECT_TRUE(space);
    auto b = create_or_renew_binding(database, "feishu", tenant, open_id, *space);
    EXPECT_TRUE(b);
    // A binding that comes back already active is used as it is. Otherwise it is activated with
    // the revision just returned, not one the test remembers.
    if (b->state != "active") b = activate_binding(database, b->id, b->binding_revision);
    EXPECT_TRUE(b);
    return *b;
}

// Both timestamps are the same fixed literal, so cases inserted here tie on created_at and a test
// cannot rely on that column for their order.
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

// Each digest is 64 characters long, the length of a SHA-256 in hex, and each part repeats a
// different letter, so swapped parts do not compare equal.
inline const RemoteProvenance& test_provenance() {
    static const RemoteProvenance p{"pi-provider@sha256:" + std::string(64, 'a'), "pi-model@sha256:" + std::string(64, 'b'),
                                    "runtime@sha256:" + std::string(64, 'c')};
    return p;
}

// The provider, model and runtime of test_provenance() still in use.
inline RemoteProvenanceSource unchanged_provenance() {
    // The argument is ignored and the error branch is not used, so every lookup succeeds with the
    // same values that grant() confirms.
    return [](const std::string&) -> std::expected<RemoteProvenance, base::CodedError> { return test_provenance(); };
}

// The desktop confirmation of `case_ids` for 24 hours, no skills.
inline ActiveWriteGrant grant(db::V5Database& database, const RemoteChannelBinding& binding,
                              std::vector<std::string> case_ids) {
    // The confirmation runs first and the grant is then loaded by binding id, so the test gets
    // what production code would load and not the confirmation's status.
    auto status = confirm_write_grant(database, binding, FeishuWriteGrantSelection{std::move(case_ids), {}, {}, 0, "24h"},
                                      test_provenance());
    EXPECT_TRUE(status) << status.error().text();
    auto active = load_active_write_grant(database, binding.id);
    EXPECT_TRUE(active) << active.error().text();
    return *active;
}

}  // namespace qm::feishu_bot::testing
