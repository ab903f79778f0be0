// A data space with its principal, a litigation case and its material root
// for each inventory test, in the business database the tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "case/materials/inventory_scan.h"

namespace qm::materials::testing {

// Gives each test its own data space, principal, case and material root, and helpers to build,
// seal and count inventories there. The tests share one database and nothing is deleted
// afterwards, so isolation rests on the fresh ids from SetUp; queries in tests should filter by
// them or by a scan id. The usual path is item() into input() into seal(), which commits before it
// returns, so count() and new connections see the result.
class InventoryScanFixture : public ::testing::Test {
protected:
    void SetUp() override {
        space = core::new_uuid_v4();
        principal = core::new_uuid_v4();
        case_id = "case-" + core::new_uuid_v4();
        root = "root-" + core::new_uuid_v4();
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        // The order matters: the principal names the space, the case names both, and the root
        // names the space and the case.
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + ");" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ");" +
             "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES ('" + case_id + "', '" + space +
             "', '测试案件', 'litigation', 'litigation', 'civil_commercial', '" +
             principal + "', " + t + ", " + t + ");" +
             "INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
             "file_identity, confirmed_at, updated_at) VALUES ('" + root + "', '" + space + "', 'case', '" + case_id +
             "', '/m', '/m', 'linux:1:2', " + t + ", " + t + ")");
    }
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }

    ObservedInventoryItem item(std::string path, std::string content, HandlingState h = HandlingState::processable,
                               std::optional<std::string> reason = std::nullopt) {
        ObservedInventoryItem i;
        // The display name is what follows the last "/". Without one, rfind gives npos and adding
        // 1 wraps to 0, so the whole path is used.
        i.native_path = NativeRelativePath{path, path, path.substr(path.rfind('/') + 1), NativePathCodec::unix_bytes};
        i.byte_size = content.size();
        i.handling_state = h;
        i.reason_code = std::move(reason);
        if (h == HandlingState::processable) {
            i.source_sha256 = core::sha256_hex(content);
            // Derived from the content length: "complaint" and "statement" both have 9 bytes, so
            // both get linux:1:9. Set it by hand where identities must differ.
            i.file_identity = "linux:1:" + std::to_string(content.size());
            // Depends on the path alone, so other content under the same path keeps its reference.
            i.source_ref = "source:" + core::sha256_hex(path).substr(0, 32);
            i.modified_at = "1700000000000000000";
        }
        return i;
    }

    InventoryRevisionInput input(std::string id, int64_t generation = 1) {
        InventoryRevisionInput in;
        in.revision_id = std::move(id);
        in.data_space_id = space;
        in.case_file_id = case_id;
        in.material_root_id = root;
        in.scan_generation = generation;
        // Unsorted and with a duplicate on purpose, so that sealing has something to normalise.
        in.warning_codes = {"b", "a", "b"};
        // Tests address these by index: 0 and 1 are processable, 2 is excluded with a reason.
        in.items = {item("一审/起诉状.pdf", "complaint"), item("证据/流水.xlsx", "statement"),
                    item(".git/config", "x", HandlingState::rule_excluded, "configured_ignored_directory")};
        return in;
    }

    InventoryResult<InventoryRevision> seal(const InventoryRevisionInput& in) {
        auto txn = db::begin_immediate_transaction(database());
        EXPECT_TRUE(txn) << txn.error().text();
        auto r = seal_inventory_revision(txn->conn(), in);
        // Commits even when the seal was refused, which lets a test check that the refusal left no
        // rows.
        EXPECT_TRUE(txn->commit());
        return r;
    }

    int64_t count(const std::string& sql) {
        auto conn = database().acquire();
        auto st = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(st && st->step().value_or(false)) << sql;
        // Reads the first column of the first row, so it also serves for single values such as a
        // revision number or an IS NULL test.
        return st->column_int64(0);
    }

    std::string space, principal, case_id, root;
};

}  // namespace qm::materials::testing
