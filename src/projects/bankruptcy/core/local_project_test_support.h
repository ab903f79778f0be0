// The set-up the bankruptcy tests share: local projects, a case of the
// personal data space with its confirmed material folder, and a project's
// tie to a Base of one Feishu account (test code only).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/db/database.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::bankruptcy::test_support {

struct LocalProjectRow {
    std::string id, name;
    std::optional<std::string> case_id;
};

// The projects of the installation, as rows of their own.
inline void add_local_projects(db::V5Database& database, const std::string& installation_id,
                               const std::vector<LocalProjectRow>& projects) {
    std::string values;
    for (const LocalProjectRow& p : projects)
        values += std::string(values.empty() ? "" : ",") + "('" + installation_id + "','" + p.id + "','" + p.name +
                  "','x','x'," + (p.case_id ? "'" + *p.case_id + "'" : std::string("NULL")) + ")";
    db::testing::exec_unguarded(database, "",
                                "INSERT INTO bankruptcy_local_projects(installation_id,id,name,created_at,updated_at,"
                                "case_id) VALUES " + values);
}

// The case "case" of the personal data space "space" with `folder` (made
// here) as its confirmed material folder.
inline void add_case_with_material_folder(db::V5Database& database, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const std::string t = "'2026-01-01T00:00:00+00:00'";
    db::testing::exec_unguarded(
        database, "",
        "INSERT INTO data_spaces (id, kind, created_at) VALUES ('space', 'personal', " + t +
            "); INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES "
            "('p', 'space', 'local_user', 'i', " + t + "); INSERT INTO case_files (id, data_space_id, title, "
            "matter_kind, scenario, primary_classification, created_by_principal_id, created_at, updated_at) VALUES "
            "('case', 'space', '甲案', 'litigation', 'litigation', 'civil_commercial', 'p', " + t + ", " + t +
            "); INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
            "file_identity, confirmed_at, updated_at) VALUES ('root', 'space', 'case', 'case', '" + folder.string() +
            "', '" + folder.string() + "', 'linux:1:2', " + t + ", " + t + ")");
}

struct ProjectBaseTie {
    std::string project_id, account_fingerprint, base_token;
    std::string stage = "ready";
    std::string table_ids_json = "{}";
};

// The project's Base under the account at https://acme.feishu.cn/base/<token>.
inline void tie_project_base(db::V5Database& database, const std::string& installation_id,
                             const ProjectBaseTie& tie) {
    db::testing::exec_unguarded(
        database, "",
        "INSERT INTO bankruptcy_project_bases(installation_id,project_id,account_fingerprint,base_token,base_url,"
        "stage,table_ids_json,created_at,updated_at) VALUES ('" + installation_id + "','" + tie.project_id + "','" +
            tie.account_fingerprint + "','" + tie.base_token + "','https://acme.feishu.cn/base/" + tie.base_token +
            "','" + tie.stage + "','" + tie.table_ids_json + "','x','x')");
}

}  // namespace qm::bankruptcy::test_support
