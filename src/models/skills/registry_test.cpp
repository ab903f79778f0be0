/*
 * Checks the skill registry against a real database that each fixture test gets for itself.
 * Requests built by one helper go in through install_skill_revision, and the rows are read back
 * through the loaders, so a value is followed from request to table to record. Direct SQL is used
 * where the public calls cannot reach: to put a row into an older state and to run into the
 * tables' own guards. The row converters and the status derivation are also fed hand-made values,
 * which lets them see texts that an install would not write.
 */
#include <gtest/gtest.h>

#include "foundation/core/hash.h"
#include "models/skills/registry.h"
#include "models/skills/skills_test_fixture.h"

namespace qm::skills {
namespace {

// Relies on SkillHome::SetUp having filled space_ and principal_, so input() is usable only from a
// running test.
class SkillRegistry : public testing::SkillHome {
protected:
    // Returns a request that installs as it stands, with a new skill id and revision id on each
    // call. Two calls therefore mean two skills; a test that wants a second revision of one skill
    // must copy skill_id over from the first request.
    SkillInstallInput input(std::string name, std::string immutable) {
        SkillInstallInput in;
        in.data_space_id = space_;
        in.skill_id = core::new_uuid_v4();
        in.name = std::move(name);
        in.source_kind = SkillSourceKind::LocalImport;
        in.revision_id = core::new_uuid_v4();
        in.canonical_url = "file:///pkg.zip";
        in.immutable_revision = std::move(immutable);
        in.content_sha256 = core::sha256_hex("content");
        in.archive_sha256 = core::sha256_hex("archive");
        // Three entries of 10, 20 and 0 bytes: the receipt checks below expect a count of 3 and a
        // total of 30 from exactly these numbers. The empty file adds nothing to the total but
        // still counts as a file.
        in.file_inventory = {{"SKILL.md", 10, core::sha256_hex("a"), false},
                             {"a.md", 20, core::sha256_hex("b"), false},
                             {"b.md", 0, core::sha256_hex(""), false}};
        in.publisher_signals = {{SkillPublisherSignalKind::NoSignature, "local_import"}};
        // An instruction package without findings gets a ceiling that is loadable and carries no
        // reason codes.
        in.effect_ceiling = compute_effect_ceiling(SkillContentKind::Instruction, {});
        in.confirmed_by_principal_id = principal_;
        return in;
    }
};

TEST_F(SkillRegistry, InstallWritesRowRevisionAndReceiptScopedByDataSpace) {
    const auto in = input("  spaced name ", core::sha256_hex("archive"));
    auto installed = install_skill_revision(db_->pool(), in);
    ASSERT_TRUE(installed) << installed.error().text();
    // The name is stored with its outer spaces; only a name that is blank throughout is refused,
    // as the next test shows.
    EXPECT_EQ(installed->name, "  spaced name ");
    EXPECT_EQ(installed->current_revision_id, in.revision_id);
    EXPECT_EQ(skill_status(*installed), SkillStatus::Enabled);

    auto revision = load_skill_revision(db_->pool(), space_, in.revision_id);
    ASSERT_TRUE(revision) << revision.error().text();
    // The content root of an installed revision is its own revision id.
    EXPECT_EQ(revision->content_root, in.revision_id);
    EXPECT_EQ(revision->file_inventory, in.file_inventory);
    auto receipt = load_skill_receipt(db_->pool(), space_, in.revision_id);
    ASSERT_TRUE(receipt) << receipt.error().text();
    EXPECT_EQ(receipt->file_count, 3);
    EXPECT_EQ(receipt->total_bytes, 30);
    EXPECT_EQ(receipt->publisher_signals, in.publisher_signals);
    EXPECT_EQ(receipt->effect_ceiling, in.effect_ceiling);

    // The ids exist, but under another data space. The loaders answer as if the rows were absent,
    // so a caller cannot tell a foreign id from an unknown one.
    const std::string other = core::new_uuid_v4();
    EXPECT_EQ(load_skill(db_->pool(), other, in.skill_id).error().code(), "not_found");
    EXPECT_EQ(load_skill_revision(db_->pool(), other, in.revision_id).error().code(), "not_found");
    EXPECT_EQ(load_skill_receipt(db_->pool(), other, in.revision_id).error().code(), "not_found");
    // This lookup goes by skill id and source revision without a data space. Finding nothing is a
    // success that holds an empty value, not an error.
    EXPECT_EQ(find_skill_revision_id(db_->pool(), in.skill_id, in.immutable_revision).value(), in.revision_id);
    EXPECT_FALSE(find_skill_revision_id(db_->pool(), core::new_uuid_v4(), in.immutable_revision).value());

    // The same source revision twice for one skill fails and leaves the first.
    auto again = in;
    // A new revision id keeps the clash down to the skill and its immutable revision, rather than
    // a repeated id.
    again.revision_id = core::new_uuid_v4();
    auto refused = install_skill_revision(db_->pool(), again);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "database");
    // Both the current revision and the row count are checked, because a failed install must
    // neither move the pointer nor leave an extra revision.
    EXPECT_EQ(load_skill(db_->pool(), space_, in.skill_id)->current_revision_id, in.revision_id);
    EXPECT_EQ(count("SELECT count(*) FROM skill_revisions"), 1);
}

TEST_F(SkillRegistry, BlankInputsAndReinstallOfAnUninstalledRow) {
    // A name of only a space and a tab counts as empty. A blank source revision has its own code,
    // and after both refusals the skills table is still empty.
    EXPECT_EQ(install_skill_revision(db_->pool(), input(" \t", "x")).error().text(),
              "invalid_input: 技能库非法输入：技能名不得为空");
    EXPECT_EQ(install_skill_revision(db_->pool(), input("a", "  ")).error().code(), "unresolved_revision");
    EXPECT_EQ(count("SELECT count(*) FROM skills"), 0);

    auto first = input("b", "rev-1");
    auto one = install_skill_revision(db_->pool(), first);
    ASSERT_TRUE(one);
    // No WHERE clause is needed, since this is the only skill in the database. The old created_at
    // makes it possible to tell a kept value from one written by the reinstall.
    exec("UPDATE skills SET lifecycle_state = 'uninstalled', enabled = 0, name = 'b', created_at = "
         "'2020-01-01T00:00:00+00:00'");
    auto second = input("renamed", "rev-2");
    // Reusing the id turns the install into a revival of the uninstalled row: the row keeps its
    // name "b" and its creation time, while its lifecycle returns to installed.
    second.skill_id = first.skill_id;
    second.enabled = false;
    second.incompatible_reason = "scripted";
    auto two = install_skill_revision(db_->pool(), second);
    ASSERT_TRUE(two) << two.error().text();
    EXPECT_EQ(two->name, "b");
    EXPECT_EQ(two->created_at, *core::parse_rfc3339("2020-01-01T00:00:00+00:00"));
    EXPECT_EQ(two->lifecycle_state, SkillLifecycleState::Installed);
    // The request was both disabled and incompatible, and incompatibility is the one reported.
    EXPECT_EQ(skill_status(*two), SkillStatus::Incompatible);

    auto taken = input("c", "rev-3");
    taken.skill_id = core::new_uuid_v4();
    taken.name = "b";  // another skill under a name the space already holds
    EXPECT_EQ(install_skill_revision(db_->pool(), taken).error().code(), "database");

    auto listed = list_skills(db_->pool(), space_);
    ASSERT_TRUE(listed);
    // Still one skill: the reinstall reused its row and the refused name left none behind.
    ASSERT_EQ(listed->size(), 1u);
}

TEST_F(SkillRegistry, ReceiptGuardAndStoredTextsReadBack) {
    auto in = input("d", "rev-d");
    ASSERT_TRUE(install_skill_revision(db_->pool(), in));
    // A receipt that names another canonical address than its revision.
    auto conn = db_->acquire();
    ASSERT_TRUE(conn);
    // The identity columns are copied from the stored revision except for the address, so that
    // difference alone should trip the guard. The message is compared as well, since a failure
    // from some other constraint would also make the statement fail.
    auto bad = conn->get().execute(
        "INSERT INTO skill_receipts(revision_id, skill_id, data_space_id, source_kind, canonical_url, "
        "immutable_revision, archive_sha256, content_sha256, file_count, total_bytes, effect_ceiling_json, "
        "confirmed_by_principal_id, confirmed_at) SELECT id, skill_id, data_space_id, source_kind, 'file:///other', "
        "immutable_revision, content_sha256, content_sha256, 0, 0, '{}', ?, installed_at FROM skill_revisions",
        principal_);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text().find("skill receipt identity crosses revision or data space"), std::string::npos) << bad.error().text();
    // The guard refuses even a change to a descriptive column such as version.
    auto update = conn->get().exec("UPDATE skill_revisions SET version = 'x'");
    ASSERT_FALSE(update);
    EXPECT_NE(update.error().text().find("skill_revisions is immutable"), std::string::npos);

    // The two timestamps differ in form, one with a space and one with a T. Once the lifecycle
    // text is corrected the row converts, so neither form is refused.
    SkillRow row{"id", space_, "n", "built_in", 1, std::nullopt, "gone", 0, std::nullopt, std::nullopt,
                 "2026-01-01 00:00:00Z", "2026-01-01T00:00:00Z"};
    EXPECT_EQ(skill_record_from_row(row).error().text(), "corrupt: 技能库数据损坏：未知 lifecycle_state：gone");
    row.lifecycle_state = "installed";
    auto read = skill_record_from_row(row);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->removable);

    // Reading normalises the address: scheme and host become lower case and the query is dropped,
    // while the path stays.
    SkillRevisionRow rev{"r", "s", space_, "github", "HTTPS://GitHub.com/a/b/tree/x?t=1", "x", std::nullopt,
                         "instruction", std::string(64, 'a'), "[]", "r", "2026-01-01T00:00:00Z"};
    auto rr = revision_record_from_row(rev);
    ASSERT_TRUE(rr) << rr.error().text();
    EXPECT_EQ(rr->canonical_url, "https://github.com/a/b/tree/x");
    rev.file_inventory_json = "{";
    EXPECT_TRUE(revision_record_from_row(rev).error().value.starts_with("技能库反序列化失败："));
    // The inventory is still broken here, yet the digest error is returned, so the digest is
    // checked before the inventory is decoded. Upper-case hex is not accepted.
    rev.content_sha256 = std::string(64, 'A');
    EXPECT_EQ(revision_record_from_row(rev).error().code(), "invalid_digest");
}

TEST(SkillStatusDerivation, FirstMatchingRuleDecides) {
    struct Case {
        SkillLifecycleState state;
        bool enabled;
        bool incompatible;
        bool update;
        SkillStatus status;
    };
    // The rows pit neighbouring rules against each other: uninstalled beats incompatible,
    // incompatible beats disabled, disabled hides an update, and an update replaces plain enabled.
    const Case cases[] = {
        {SkillLifecycleState::Uninstalled, false, true, false, SkillStatus::Uninstalled},
        {SkillLifecycleState::Installed, false, true, false, SkillStatus::Incompatible},
        {SkillLifecycleState::Installed, false, false, true, SkillStatus::Disabled},
        {SkillLifecycleState::Installed, true, false, false, SkillStatus::Enabled},
        {SkillLifecycleState::Installed, true, false, true, SkillStatus::UpdateAvailable},
    };
    for (const auto& c : cases) {
        SkillRecord r;
        r.lifecycle_state = c.state;
        r.enabled = c.enabled;
        // Only the presence of these two values matters to the status, so their texts are
        // arbitrary.
        if (c.incompatible) r.incompatible_reason = "x";
        if (c.update) r.available_update_revision = "y";
        EXPECT_EQ(skill_status(r), c.status) << skill_status_wire_name(c.status);
    }
    EXPECT_EQ(skill_status_wire_name(SkillStatus::UpdateAvailable), "update_available");
}

}  // namespace
}  // namespace qm::skills
