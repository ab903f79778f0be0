// A business database of one test's own, copied from the migrated template
// of this build, with one personal data space and its principal. For reads
// that look at every row of a table (the one personal data space), which the
// database shared by a module's tests cannot serve.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"

namespace qm::case_reads::testing {

class OwnBusinessDatabase {
public:
    OwnBusinessDatabase() {
        auto opened = db::testing::copy_business_database(db::testing::fresh_layout(dir_));
        EXPECT_TRUE(opened) << opened.error().text();
        if (opened) database_ = std::make_shared<db::V5Database>(std::move(*opened));
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', '" + kT + "');" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', '" + kT + "')");
    }

    db::V5Database& database() const { return *database_; }
    std::shared_ptr<const db::V5Database> handle() const { return database_; }
    void exec(const std::string& sql) const { db::testing::exec_on(*database_, sql); }

    // A litigation case of the data space; its id.
    std::string add_case(const std::string& title = "测试案件") const {
        const std::string id = "case-" + core::new_uuid_v4();
        exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES ('" + id + "', '" + space + "', '" + title +
             "', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', '" + kT + "', '" + kT + "')");
        return id;
    }
    void archive(const std::string& case_id) const {
        exec("UPDATE case_files SET archived_at = '" + std::string(kT) + "' WHERE id = '" + case_id + "'");
    }

    static constexpr const char* kT = "2026-01-01T00:00:00+00:00";
    const std::string space = core::new_uuid_v4();
    const std::string principal = core::new_uuid_v4();

private:
    db::testing::TempDir dir_;
    std::shared_ptr<db::V5Database> database_;
};

}  // namespace qm::case_reads::testing
