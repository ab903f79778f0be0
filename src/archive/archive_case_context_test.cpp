#include "archive/archive_case_context.h"

#include <gtest/gtest.h>

#include "core/ids.h"
#include "db/business_db_test_support.h"

namespace qm::archive {
namespace {

constexpr const char* kNoCase = "案件不存在，或尚未确认材料根目录";
constexpr const char* kT = "2026-01-01T00:00:00+00:00";

class ArchiveCaseContextTest : public ::testing::Test {
protected:
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    static db::Pool& pool() { return database().pool(); }
    static void exec(const std::string& sql) {
        auto conn = pool().acquire();
        ASSERT_TRUE(conn);
        auto done = conn->get().exec(sql);
        ASSERT_TRUE(done) << done.error().text();
    }
    static std::string q(const std::string& s) { return "'" + s + "'"; }

    void SetUp() override {
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(space) + ", 'personal', " + q(kT) + ");"
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
             q(principal) + ", " + q(space) + ", 'local_user', " + q(core::new_uuid_v4()) + ", " + q(kT) + ")");
    }
    std::string add_case(bool archived = false) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, archived_at, created_at, updated_at) VALUES (" + q(id) + ", " + q(space) +
             ", '张三诉李四买卖合同纠纷', 'litigation', 'litigation', 'civil_commercial', " + q(principal) + ", " +
             (archived ? q(kT) : std::string("NULL")) + ", " + q(kT) + ", " + q(kT) + ")");
        return id;
    }
    void add_root(const std::string& case_id, const std::string& path) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
             "file_identity, confirmed_at, updated_at) VALUES (" + q(id) + ", " + q(space) + ", 'case', " +
             q(case_id) + ", " + q(path) + ", " + q(path) + ", " + q("linux:root:" + id) + ", " + q(kT) + ", " +
             q(kT) + ")");
    }

    const std::string space = core::new_uuid_v4(), principal = core::new_uuid_v4();
};

TEST_F(ArchiveCaseContextTest, OnlyAnOpenCaseWithAMaterialRootHasAContext) {
    const std::string open = add_case();
    add_root(open, "/cases/open");
    const std::string archived = add_case(true);
    add_root(archived, "/cases/archived");
    const std::string rootless = add_case();
    for (const std::string& id : {archived, rootless, std::string("no-such-case")}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(load_archive_case_context(pool(), id).error(), kNoCase);
        EXPECT_EQ(ensure_archive_case_ready(pool(), id).error(), kNoCase);
        EXPECT_EQ(load_archive_case_root(pool(), id).error(), kNoCase);
    }
    EXPECT_TRUE(ensure_archive_case_ready(pool(), open));
    auto ctx = load_archive_case_context(pool(), open);
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->case_file_id, open);
    EXPECT_EQ(ctx->material_root, "/cases/open");
    EXPECT_EQ(ctx->title, "张三诉李四买卖合同纠纷");
    EXPECT_EQ(ctx->classification, "civil_commercial");
    auto row = load_archive_case_row(pool(), space, archived);
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row);
}

TEST_F(ArchiveCaseContextTest, ASecondDataSpaceStopsEveryArchiveRead) {
    const std::string id = add_case();
    add_root(id, "/cases/a");
    exec("INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(core::new_uuid_v4()) + ", 'personal', " + q(kT) +
         ")");
    auto ready = ensure_archive_case_ready(pool(), id);
    ASSERT_FALSE(ready);
    EXPECT_NE(ready.error(), kNoCase);
    EXPECT_EQ(load_archive_case_context(pool(), id).error(), ready.error());
}

}  // namespace
}  // namespace qm::archive
