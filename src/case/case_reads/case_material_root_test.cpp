/*
 * Exercises the lookup of a case's material root and the choice of the one personal data space
 * against test databases. The fixture tests write rows straight into material_roots and then ask
 * through the plain loader, which reports absence as an error text, and through the requiring
 * form, which turns absence into an empty optional. The last two tests open a pool of their own
 * without the tables they query, so that the read itself fails and can be told apart from an
 * answer of none.
 */
#include "case/case_reads/case_material_root.h"

#include <gtest/gtest.h>

#include "case/case_domain/case_domain_test_support.h"
#include "foundation/db/db_test_support.h"

namespace qm::case_reads {
namespace {

class CaseMaterialRootTest : public case_domain::testing::CaseFixture {
protected:
    // The deleter does nothing because the fixture keeps ownership of the database, so a context
    // made here must not outlive the test.
    ReadContext ctx() const {
        return ReadContext{std::shared_ptr<const db::V5Database>(&database(), [](const db::V5Database*) {}), space};
    }
    // The values are joined into the SQL unescaped, so a path or id with a single quote would
    // break the statement. Display and canonical path are the same text here.
    void add_root(const std::string& owner_kind, const std::string& owner_id, const std::string& path) {
        exec("INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
             "file_identity, confirmed_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" +
             owner_kind + "', '" + owner_id + "', '" + path + "', '" + path +
             "', 'linux:1:2', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    }
};

TEST_F(CaseMaterialRootTest, RegisteredRootOfAnActiveCaseIsFound) {
    add_root("case", case_id, "/srv/案件/甲诉乙");
    auto root = load_case_material_root(database(), space, case_id);
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(root->canonical_path, "/srv/案件/甲诉乙");
    EXPECT_FALSE(root->material_root_id.empty());
    auto path = require_case_material_root(ctx(), case_id);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->value_or(""), "/srv/案件/甲诉乙");
}

TEST_F(CaseMaterialRootTest, NoRootIsNotFoundAndTheBriefGetsNothing) {
    // A series root under the same id is not the case's root.
    add_root("case_series", case_id, "/srv/系列");
    struct Case {
        std::string space, case_id;
    };
    // Three ways to miss: the right case with only a series root, an unknown case id, and the
    // right case asked for under another data space. All must give the same error.
    for (const Case& c : {Case{space, case_id}, Case{space, "no-such-case"}, Case{core::new_uuid_v4(), case_id}}) {
        auto root = load_case_material_root(database(), c.space, c.case_id);
        ASSERT_FALSE(root);
        EXPECT_EQ(root.error(), "case_material_rescan_scope_not_found");
        auto coded = load_case_material_root_coded(database(), c.space, c.case_id);
        ASSERT_FALSE(coded);
        EXPECT_EQ(coded.error(), MaterialRootFailure::ScopeNotFound);
    }
    auto path = require_case_material_root(ctx(), case_id);
    ASSERT_TRUE(path) << path.error();
    // The outer result succeeded; what is tested here is the optional inside it.
    EXPECT_FALSE(*path);
}

TEST_F(CaseMaterialRootTest, ArchivedCaseHasNoRootAlthoughItsRowStays) {
    add_root("case", case_id, "/srv/归档");
    // Only the case row changes and the material_roots row stays, so the lookup must take the
    // case's archived state into account as well.
    exec("UPDATE case_files SET archived_at = '2026-02-01T00:00:00+00:00' WHERE id = '" + case_id + "'");
    auto root = load_case_material_root(database(), space, case_id);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), "case_material_rescan_scope_not_found");
}

TEST(CaseMaterialRootRead, FailingReadIsPassedOnWithoutDetail) {
    db::testing::TempDir dir;
    auto pool = db::testing::open_test_pool(dir.path() / "empty.db");
    ASSERT_TRUE(pool) << pool.error().text();
    auto database = std::make_shared<const db::V5Database>(std::move(*pool));
    auto root = load_case_material_root(*database, "s", "c");
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), "case_material_rescan_root_read_failed");
    auto coded = load_case_material_root_coded(*database, "s", "c");
    ASSERT_FALSE(coded);
    EXPECT_EQ(coded.error(), MaterialRootFailure::ReadFailed);
    // A failed read stays an error here too; only a root that is not found becomes an empty
    // optional.
    auto path = require_case_material_root(ReadContext{database, "s"}, "c");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "case_material_rescan_root_read_failed");
}

TEST(PersonalDataSpace, ExactlyOnePersonalSpaceIsTheAnswer) {
    db::testing::TempDir dir;
    auto pool = db::testing::open_test_pool(dir.path() / "identity.db");
    ASSERT_TRUE(pool) << pool.error().text();
    db::V5Database database(std::move(*pool));

    // The tables do not exist yet, so the query itself fails. Only the start of the message is
    // compared, which leaves the text after it open.
    auto missing_table = resolve_personal_data_space(database);
    ASSERT_FALSE(missing_table);
    EXPECT_TRUE(missing_table.error().starts_with("读取当前 DataSpace 失败：")) << missing_table.error();
    EXPECT_EQ(resolve_personal_data_space_coded(database).error().code, kPersonalDataSpaceReadFailed);

    // With the tables present but empty the read works, and the code changes from read failed to
    // missing.
    db::testing::exec_on(database, db::testing::kIdentityTablesSql);
    auto none = resolve_personal_data_space(database);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "当前没有可用的个人 DataSpace");
    EXPECT_EQ(resolve_personal_data_space_coded(database).error().code, kPersonalDataSpaceMissing);

    // The team space comes first and is a day older, so getting "mine" shows that the kind
    // decides, not the order or the age.
    db::testing::exec_on(database,
                         "INSERT INTO data_spaces VALUES ('team', 'team', '2026-01-01T00:00:00+00:00');"
                         "INSERT INTO data_spaces VALUES ('mine', 'personal', '2026-01-02T00:00:00+00:00')");
    auto one = resolve_personal_data_space(database);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(*one, "mine");

    // A second personal space must lead to a refusal, not to a pick of the older or newer one.
    db::testing::exec_on(database, "INSERT INTO data_spaces VALUES ('second', 'personal', '2026-01-03T00:00:00+00:00')");
    auto two = resolve_personal_data_space(database);
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error(), "当前个人 DataSpace 不唯一，已拒绝写入独立 Pi 目录");
    auto coded = resolve_personal_data_space_coded(database);
    ASSERT_FALSE(coded);
    EXPECT_EQ(coded.error().code, kPersonalDataSpaceNotUnique);
    EXPECT_EQ(coded.error().message, "当前个人 DataSpace 不唯一，已拒绝写入独立 Pi 目录");
}

}  // namespace
}  // namespace qm::case_reads
