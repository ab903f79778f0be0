// Rows of the device-sync tables for tests, written as the commands would.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/hash.h"
#include "db/business_db_test_support.h"

namespace qm::collaboration::testing {

inline void exec_ok(db::V5Database& database, const std::string& sql) {
    auto conn = database.acquire();
    ASSERT_TRUE(conn) << conn.error().text();
    auto r = (*conn)->exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
}

inline void insert_group(db::V5Database& database, const std::string& group_id, const std::string& local_id,
                         const std::string& created_at = "2026-01-01T00:00:00+00:00", bool active = true,
                         const std::string& handle = "11111111-2222-4333-8444-555555555555") {
    exec_ok(database, "INSERT INTO premium_device_groups VALUES ('" + group_id + "', '我的设备组', '" + local_id +
                          "', '" + handle + "', 1, 1, '" + (active ? "active', NULL" : "retired', '" + created_at + "'") +
                          ", '" + created_at + "', '" + created_at + "')");
}

inline void insert_peer(db::V5Database& database, const std::string& group_id, const std::string& peer_id,
                        const std::string& name, bool active = true) {
    exec_ok(database, "INSERT INTO premium_device_peers (peer_id, group_id, display_name, public_identity_fingerprint, "
                      "lifecycle_state, retired_at, last_seen_at, created_at, updated_at) VALUES ('" +
                          peer_id + "', '" + group_id + "', '" + name + "', '" + core::sha256_hex(peer_id) + "', '" +
                          (active ? "active', NULL" : "retired', '2026-01-01T00:00:00+00:00'") +
                          ", NULL, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
}

inline void insert_session(db::V5Database& database, const std::string& group_id, const std::string& session_id,
                           const std::string& expires_at, const std::string& state = "pending") {
    exec_ok(database, "INSERT INTO premium_device_pairing_sessions VALUES ('" + session_id + "', '" + group_id +
                          "', '11111111-2222-4333-8444-555555555555', 1, '" + state + "', '" + expires_at +
                          "', NULL, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
}

}  // namespace qm::collaboration::testing
