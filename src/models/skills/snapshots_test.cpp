/*
 * Drives the snapshot life cycle against a database pool and revision folders on disk: skills are
 * imported, frozen into a sealed set and loaded back, then rows or files are altered to see which
 * check refuses them. Freezing and loading work from registry rows, while the frozen and installed
 * verifications also read the skill folders, so a freeze can succeed over damaged files and the
 * damage shows up only at verification. The import helper writes files and registers hashes of the
 * same strings, which is the match the tampering later breaks. Error texts are compared literally,
 * so rewording a library message means changing the expectations here.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "models/skills/built_ins.h"
#include "models/skills/registry.h"
#include "models/skills/skills_test_fixture.h"
#include "models/skills/snapshots.h"
#include "models/skills/verification.h"

namespace qm::skills {
namespace {

namespace fs = std::filesystem;

// An imported two-file skill written the way an install leaves it.
class Snapshots : public testing::SkillHome {
protected:
    // Builds the folder under the new revision id, then registers it. A non-empty version goes
    // into both the front matter and the install input, because verification compares the
    // manifest's name and version with the registry.
    SkillRecord import_skill(const std::string& name, const std::string& version = "") {
        const std::string revision_id = core::new_uuid_v4();
        const fs::path folder = paths_->skill_revisions_dir / revision_id;
        const std::string md = "---\nname: " + name + "\ndescription: 导入的技能\n" +
                               (version.empty() ? "" : "version: " + version + "\n") + "---\n正文\n";
        const std::string ref = "参考资料\n";
        // The comma operator creates refs, and with it the revision folder, before the path to
        // SKILL.md is evaluated; without that order the write would have no folder to land in.
        EXPECT_TRUE(core::write_new_file((fs::create_directories(folder / "refs"), folder / "SKILL.md"), md));
        EXPECT_TRUE(core::write_new_file(folder / "refs" / "a.md", ref));
        SkillInstallInput in;
        in.data_space_id = space_;
        in.skill_id = core::new_uuid_v4();
        in.name = name;
        in.source_kind = SkillSourceKind::LocalImport;
        in.revision_id = revision_id;
        in.canonical_url = "file:///" + name + ".zip";
        // The hash of the name gives a well-formed digest that differs from skill to skill;
        // archive_sha256 below gets the same value.
        in.immutable_revision = core::sha256_hex(name);
        if (!version.empty()) in.version = version;
        // Sizes count bytes, not characters, so the Chinese text counts three per character.
        in.file_inventory = {{"SKILL.md", md.size(), core::sha256_hex(md), false},
                             {"refs/a.md", ref.size(), core::sha256_hex(ref), false}};
        // Derived from the inventory, so it must be set after the inventory is filled.
        in.content_sha256 = skill_inventory_content_hash(in.file_inventory).hex();
        in.archive_sha256 = core::sha256_hex(name);
        in.effect_ceiling = compute_effect_ceiling(SkillContentKind::Instruction, {});
        in.confirmed_by_principal_id = principal_;
        auto installed = install_skill_revision(db_->pool(), in);
        EXPECT_TRUE(installed) << installed.error().text();
        return *installed;
    }
    fs::path folder_of(const SkillRecord& r) { return paths_->skill_revisions_dir / *r.current_revision_id; }
    // An empty result means the snapshot verified, which lets callers compare success and failure
    // as plain text.
    std::string frozen_error(const std::string& snapshot_id) {
        auto v = verify_frozen_skill_revisions(db_->pool(), *paths_, space_, snapshot_id);
        return v ? "" : v.error().text();
    }
};

// Covers which skills a full freeze takes, their order, the exact bytes fed to the digest, and
// that sealed rows stay as written.
TEST_F(Snapshots, FreezeSealsTheUsableSkillsInNameOrder) {
    auto empty = freeze_skill_set_snapshot(db_->pool(), space_);
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(empty->entry_count, 0);
    EXPECT_EQ(empty->content_digest.hex(), core::sha256_hex(""));

    // Imported out of name order, so the order checked below cannot come from insertion.
    const auto b = import_skill("b");
    const auto a = import_skill("a");
    const auto upper = import_skill("Z");
    const auto chinese = import_skill("技能");
    const auto off = import_skill("off");
    const auto gone = import_skill("gone");
    const auto bad = import_skill("bad");
    exec("UPDATE skills SET enabled = 0 WHERE id = '" + off.id + "'");
    exec("UPDATE skills SET lifecycle_state = 'uninstalled', enabled = 0 WHERE id = '" + gone.id + "'");
    exec("UPDATE skills SET incompatible_reason = 'x', available_update_revision = 'y' WHERE id = '" + bad.id + "'");
    // Like bad, b has an available update, yet it stays in the snapshot at its current revision;
    // it is the incompatible reason that keeps bad out.
    exec("UPDATE skills SET available_update_revision = 'later' WHERE id = '" + b.id + "'");

    auto first = freeze_skill_set_snapshot(db_->pool(), space_);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(first->entries.size(), 4u);
    // Names sort by byte value, not by locale: Z is 0x5A, a is 0x61, b is 0x62, and the UTF-8 form
    // of the Chinese name starts with 0xE6.
    EXPECT_EQ(first->entries[0].name, "Z");
    EXPECT_EQ(first->entries[1].name, "a");
    EXPECT_EQ(first->entries[2].name, "b");
    EXPECT_EQ(first->entries[3].name, "技能");
    EXPECT_EQ(first->entries[2].revision_id, *b.current_revision_id);
    // Rebuilds the digest input by hand for the first entry, whose position is 1, not 0. The
    // separators are char values because a "\0" literal would append nothing.
    std::string fed = "1";
    fed += '\0' + upper.id + '\0' + *upper.current_revision_id + '\0' + first->entries[0].content_sha256.hex() + "\n";
    EXPECT_EQ(skill_set_content_digest({first->entries[0]}).hex(), core::sha256_hex(fed));
    EXPECT_EQ(count("SELECT count(*) FROM skill_set_snapshots WHERE sealed_at = created_at AND id = '" + first->id +
                    "'"),
              1);

    auto second = freeze_skill_set_snapshot(db_->pool(), space_);
    ASSERT_TRUE(second);
    // The digest covers position, skill id, revision id and content hash but not the snapshot id,
    // so two freezes of an unchanged library differ in id and agree in digest.
    EXPECT_NE(second->id, first->id);
    EXPECT_EQ(second->content_digest, first->content_digest);

    auto loaded = load_skill_set_snapshot(db_->pool(), space_, first->id);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->entries.size(), 4u);
    // The right snapshot id under another data space is reported as missing, so a lookup never
    // crosses spaces.
    EXPECT_EQ(load_skill_set_snapshot(db_->pool(), core::new_uuid_v4(), first->id).error().code(), "not_found");
    auto conn = db_->acquire();
    EXPECT_TRUE(verify_run_skill_set_snapshot(conn->get(), space_, first->id));
    EXPECT_TRUE(verify_run_skill_set_snapshot(conn->get(), space_, empty->id));

    // Sealed rows and entries refuse change; a pinned revision cannot go.
    for (const std::string& sql :
         {"UPDATE skill_set_snapshots SET entry_count = 9 WHERE id = '" + first->id + "'",
          "DELETE FROM skill_set_snapshot_entries WHERE snapshot_id = '" + first->id + "'",
          "DELETE FROM skill_revisions WHERE id = '" + *a.current_revision_id + "'"}) {
        EXPECT_FALSE(conn->get().exec(sql)) << sql;
    }
    (void)chinese;
}

TEST_F(Snapshots, NamedFreezeAndTamperedRowsAreRefused) {
    const auto a = import_skill("a");
    const auto off = import_skill("off");
    exec("UPDATE skills SET enabled = 0 WHERE id = '" + off.id + "'");
    const std::string long_name(128, 'n');
    import_skill(long_name);
    // An empty expected text means the freeze must succeed. Names of 128 letters pass and 129
    // fail, which fixes the limit from both sides; a disabled skill is reported as not found, not
    // as invalid input.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"a", "a"}, "invalid_input: 技能库非法输入：远程技能白名单含重复或非法名称"},
        {{std::string(129, 'n')}, "invalid_input: 技能库非法输入：远程技能白名单含重复或非法名称"},
        {{"   "}, "invalid_input: 技能库非法输入：远程技能白名单含重复或非法名称"},
        {{"off"}, "not_found: 技能库对象不存在"},
        {{long_name}, ""},
        {{}, ""},
    };
    for (const auto& [names, text] : cases) {
        auto frozen = freeze_named_skill_set_snapshot(db_->pool(), space_, names);
        EXPECT_EQ(frozen ? "" : frozen.error().text(), text);
    }

    auto snapshot = freeze_named_skill_set_snapshot(db_->pool(), space_, {"a"});
    ASSERT_TRUE(snapshot);
    // A name changed outside does not matter; a changed pin does.
    testing::SkillHome::exec("UPDATE skills SET name = 'renamed' WHERE id = '" + a.id + "'");
    // The name is outside the digest, so the rename leaves the sealed snapshot loadable.
    EXPECT_TRUE(load_skill_set_snapshot(db_->pool(), space_, snapshot->id));
    // Sealed entries refuse ordinary changes, hence the unguarded helper. The single entry moves
    // from position 1 to 2: the count still agrees, but the digest recomputed over position 2 no
    // longer equals the stored one.
    db::testing::exec_unguarded(*db_, "skill_set_snapshot_entries",
                                "UPDATE skill_set_snapshot_entries SET position = 2 WHERE snapshot_id = '" +
                                    snapshot->id + "'");
    EXPECT_EQ(load_skill_set_snapshot(db_->pool(), space_, snapshot->id).error().text(),
              "corrupt: 技能库数据损坏：技能集快照条目数或内容摘要不一致");
    auto conn = db_->acquire();
    EXPECT_EQ(verify_run_skill_set_snapshot(conn->get(), space_, snapshot->id).error().text(),
              "corrupt: 技能库数据损坏：run skill_set_snapshot content_digest 与 registry 实际内容不一致");
}

TEST_F(Snapshots, FrozenAndInstalledVerificationRefuseTamperedPackages) {
    ASSERT_TRUE(seed_built_in_skills(ctx()));
    const auto imported = import_skill("导入技能", "1.0");
    auto ok = verify_installed_revision(db_->pool(), *paths_, space_, imported.id);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->description, "导入的技能");

    auto snapshot = freeze_skill_set_snapshot(db_->pool(), space_);
    ASSERT_TRUE(snapshot);
    // One import plus 47 seeded built-ins; changing the number of built-ins changes this count and
    // the one below.
    ASSERT_EQ(snapshot->entries.size(), 48u);
    auto verified = verify_frozen_skill_revisions(db_->pool(), *paths_, space_, snapshot->id);
    ASSERT_TRUE(verified) << verified.error().text();
    ASSERT_EQ(verified->size(), 48u);
    EXPECT_EQ(verified->front().source_kind, "built_in");
    EXPECT_EQ(verified->front().version, "1.0.0");
    FrozenSkillContext fctx{db_->pool(), *paths_, space_, snapshot->id};
    // The body is the whole SKILL.md, front matter included.
    EXPECT_EQ(read_frozen_skill_body(fctx, "导入技能").value_or(""), "---\nname: 导入技能\ndescription: 导入的技能\n"
                                                                     "version: 1.0\n---\n正文\n");
    EXPECT_FALSE(read_frozen_skill_body(fctx, "none"));

    const fs::path folder = folder_of(imported);
    const fs::path md = folder / "SKILL.md";
    const std::string original = *core::read_file(md);
    struct Tamper {
        const char* what;
        std::function<void()> apply;
        // Matched as a prefix, so a row may leave the tail of the message open, as "io: " does;
        // the installed text must match in full.
        std::string frozen;
        std::string installed;
    };
    const std::vector<Tamper> table = {
        {"edited byte",
         [&] {
             std::string t = original;
             // The last byte is the newline, so this flips the lowest bit of the final character's
             // last byte, 0x87 to 0x86. The size stays the same, and the hash is what must catch
             // it.
             t[t.size() - 2] ^= 1;
             ASSERT_TRUE(core::atomic_replace_file(md, t));
         },
         "corrupt: 技能库数据损坏：冻结 Skill 文件大小或哈希与 inventory 不一致", "技能文件与 inventory hash 不一致"},
        {"symlink to identical bytes",
         [&] {
             // The link leads to the same bytes, so size and hash would still match; the refusal
             // has to come from the file type.
             ASSERT_TRUE(core::atomic_replace_file(dir_ / "copy.md", original));
             fs::remove(md);
             fs::create_symlink(dir_ / "copy.md", md);
         },
         "corrupt: 技能库数据损坏：冻结 Skill inventory 含符号链接或非普通文件", "技能 inventory 含符号链接或非普通文件"},
        {"removed file", [&] { fs::remove(folder / "refs" / "a.md"); }, "io: ", "技能文件不可读"},
        {"renamed front matter",
         [&] {
             // Intact bytes for the files, but the registry calls the skill otherwise.
             exec("UPDATE skills SET name = '改名' WHERE id = '" + imported.id + "'");
         },
         "corrupt: 技能库数据损坏：冻结 Skill manifest name/version 与 registry 不一致", "技能 manifest 与 registry 不一致"},
    };
    // Kept beside the managed folder and copied before the first row runs, so each restore starts
    // from undamaged files.
    const fs::path pristine = dir_ / "pristine";
    fs::copy(folder, pristine, fs::copy_options::recursive);
    for (const auto& t : table) {
        t.apply();
        // A freeze is given no paths and so still succeeds here. A new one is needed per row for
        // the rename to enter the snapshot.
        auto after = freeze_skill_set_snapshot(db_->pool(), space_);
        ASSERT_TRUE(after) << t.what;
        EXPECT_TRUE(frozen_error(after->id).starts_with(t.frozen)) << t.what << ": " << frozen_error(after->id);
        auto installed = verify_installed_revision(db_->pool(), *paths_, space_, imported.id);
        ASSERT_FALSE(installed) << t.what;
        EXPECT_EQ(installed.error(), t.installed) << t.what;
        // Restore for the next row.
        fs::remove_all(folder);
        // The folder was removed just above, which also drops the symlink without touching its
        // target.
        fs::copy(pristine, folder, fs::copy_options::recursive);
        exec("UPDATE skills SET name = '导入技能' WHERE id = '" + imported.id + "'");
        // Proves the restore worked, so a failure in the next row belongs to that row.
        ASSERT_TRUE(verify_installed_revision(db_->pool(), *paths_, space_, imported.id)) << t.what;
    }

    // Disabling the damaged skill lets the next freeze verify again.
    fs::remove(md);
    exec("UPDATE skills SET enabled = 0 WHERE id = '" + imported.id + "'");
    auto without = freeze_skill_set_snapshot(db_->pool(), space_);
    ASSERT_TRUE(without);
    // SKILL.md is still missing, but a disabled skill is not in the snapshot and its files are not
    // looked at.
    EXPECT_EQ(frozen_error(without->id), "");

    // An empty snapshot still needs a real managed folder.
    auto empty = freeze_named_skill_set_snapshot(db_->pool(), space_, {});
    ASSERT_TRUE(empty);
    // The same files stay reachable through the link, and the snapshot has no entries to check, so
    // what is refused is the link at the root itself.
    fs::rename(paths_->skill_revisions_dir, dir_ / "moved");
    fs::create_directory_symlink(dir_ / "moved", paths_->skill_revisions_dir);
    EXPECT_EQ(frozen_error(empty->id), "corrupt: 技能库数据损坏：Skill revision 根目录 必须是非符号链接目录");
}

}  // namespace
}  // namespace qm::skills
