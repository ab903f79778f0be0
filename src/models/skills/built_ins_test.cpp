/*
 * Checks the built-in catalogue's texts and labels, then what seeding does to the database and the
 * revision folders. The catalogue tests need no database. The fixture tests seed once, change rows
 * or files behind the library's back, and seed or import again to see what is kept, added or
 * repaired. The last two close the fixture's database and go through the full bootstrap, one of
 * them after a child process was killed part-way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "foundation/base/log_test_support.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "models/skills/built_ins.h"
#include "models/skills/package.h"
#include "models/skills/skills_test_fixture.h"

namespace qm::skills {
namespace {

namespace fs = std::filesystem;

// Adds seeding and a database snapshot to the shared skill home; the database, the paths and the
// ids come from the base class.
class BuiltInSeeding : public testing::SkillHome {
protected:
    // A failed seeding is reported here and comes back as an empty vector, so check the size
    // before relying on an index.
    std::vector<SkillRecord> seed() {
        auto seeded = seed_built_in_skills(ctx());
        EXPECT_TRUE(seeded) << seeded.error().text();
        return seeded.value_or(std::vector<SkillRecord>{});
    }
    // The record must have a current revision, as the optional is dereferenced unchecked. The path
    // relies on a built-in folder being named after its revision id.
    fs::path skill_file(const SkillRecord& r) {
        return paths_->skill_revisions_dir / *r.current_revision_id / "SKILL.md";
    }
    // Flattens each skill row into one string for comparing before and after. updated_at is part
    // of it, so a rewrite with the same values but a new time shows, and the two counts reveal
    // added revisions or receipts.
    std::string state() {
        std::string out;
        auto conn = db_->acquire();
        auto st = conn->get().prepare_uncached(
            "SELECT s.name, s.enabled, s.current_revision_id, s.updated_at, "
            "(SELECT count(*) FROM skill_revisions r WHERE r.skill_id = s.id), "
            "(SELECT count(*) FROM skill_receipts c WHERE c.skill_id = s.id) FROM skills s ORDER BY s.name");
        while (*st->step())
            for (int i = 0; i < 6; ++i) out += st->column_text(i) + "|";
        return out;
    }
};

TEST(BuiltInCatalogue, TextsFollowThePackageFormat) {
    const auto& catalogue = built_in_skills();
    ASSERT_EQ(catalogue.size(), 47u);
    EXPECT_EQ(catalogue.front().name, "administrative-case-analysis");
    // Fixed positions at the start, middle and end notice a reordered catalogue, which would also
    // shift the indexes used by the tests below.
    EXPECT_EQ(catalogue[18].name, "courier-tracking");
    EXPECT_EQ(catalogue.back().name, "wechat-article-research");
    // The entries whose manifest description is pure ASCII; the check below works both ways, so a
    // description that changes language must be added or removed here.
    const std::set<std::string> english = {"court-delivery-intake", "courier-tracking", "diligence-checklist",
                                           "diligence-legal-evaluation", "diligence-public-compare",
                                           "diligence-section-facts"};
    std::set<std::string> names;
    for (const auto& e : catalogue) {
        names.insert(e.name);
        auto manifest = parse_skill_manifest(e.skill_md);
        ASSERT_TRUE(manifest) << e.name << ": " << manifest.error().text();
        EXPECT_EQ(manifest->name, e.name);
        EXPECT_EQ(manifest->version, "1.0.0") << e.name;
        const bool ascii = std::all_of(manifest->description.begin(), manifest->description.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        EXPECT_EQ(ascii, english.contains(e.name)) << e.name;
        // The first LF must belong to the first CR LF. For a text starting with three dashes and
        // CR LF, both sides are 4. A text without any line break fails too, because npos + 1 wraps
        // to 0 and npos does not equal 0.
        EXPECT_EQ(e.skill_md.find("\n"), e.skill_md.find("\r\n") + 1) << e.name;
        // The check above sees only the first line break; this one walks through all of them and
        // stops at the first LF without a CR.
        for (std::size_t i = e.skill_md.find('\n'); i != std::string::npos; i = e.skill_md.find('\n', i + 1))
            ASSERT_EQ(e.skill_md[i - 1], '\r') << e.name;
        EXPECT_TRUE(is_builtin_skill_name(e.name));
        // Both sides are booleans: the text lacks this key exactly when the entry is the one named
        // here, so a second entry without it fails as well.
        EXPECT_EQ(e.skill_md.find("metadata:") == std::string::npos, e.name == "ocr-material-processing");
    }
    // A set drops repeats, so a full count proves that the names are unique.
    EXPECT_EQ(names.size(), 47u);
    // Differs from a catalogue name only in its first letter's case.
    EXPECT_FALSE(is_builtin_skill_name("Courier-tracking"));
}

TEST(BuiltInCatalogue, EachSkillHasAChineseTitleAndSummaryForTheLibrary) {
    for (const auto& e : built_in_skills()) {
        const auto label = built_in_skill_label(e.name);
        ASSERT_TRUE(label) << e.name;
        // The title is the heading of the skill's own text.
        EXPECT_NE(e.skill_md.find("\r\n# " + std::string(label->title) + "\r\n"), std::string::npos) << e.name;
        // Finds the longest run of letters to catch English words left in a summary. A
        // three-letter abbreviation passes and a four-letter word fails; any other character sets
        // the run back to 0. The cast is needed because isalpha is undefined for the negative
        // values that bytes of Chinese text can have as char.
        std::size_t letters = 0, longest = 0;
        for (char c : label->summary) {
            letters = std::isalpha(static_cast<unsigned char>(c)) ? letters + 1 : 0;
            longest = std::max(longest, letters);
        }
        EXPECT_LT(longest, 4u) << e.name << ": " << label->summary;
        EXPECT_FALSE(label->summary.empty()) << e.name;
        EXPECT_EQ(label->summary.find("："), std::string_view::npos) << e.name << ": the name is not repeated";
    }
    EXPECT_EQ(built_in_skill_label("courier-tracking")->summary, "查询并记录案件邮件的寄递轨迹。");
    EXPECT_EQ(built_in_skill_label("deep-case-analysis")->title, "深度案件分析");
    // A name outside the catalogue gets no label, not an empty one.
    EXPECT_FALSE(built_in_skill_label("weekly-report"));
}

// Checks each record against its file, its revision and its receipt, then seeds again and expects
// the same rows and the same number of folders.
TEST_F(BuiltInSeeding, FreshHomeThenASecondStartWritesNothing) {
    const auto records = seed();
    ASSERT_EQ(records.size(), 47u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        // Records come back in catalogue order, so one index serves both lists.
        EXPECT_EQ(r.name, built_in_skills()[i].name);
        EXPECT_EQ(r.source_kind, SkillSourceKind::BuiltIn);
        EXPECT_EQ(r.lifecycle_state, SkillLifecycleState::Installed);
        EXPECT_TRUE(r.enabled);
        EXPECT_FALSE(r.removable);
        auto text = core::read_file(skill_file(r));
        ASSERT_TRUE(text) << r.name;
        EXPECT_EQ(*text, built_in_skills()[i].skill_md);
        // Hashed from the file on disk, so the comparisons below tie the stored hashes to what was
        // really written.
        const std::string hash = core::sha256_hex(*text);
        auto revision = load_skill_revision(db_->pool(), space_, *r.current_revision_id);
        ASSERT_TRUE(revision) << revision.error().text();
        EXPECT_EQ(revision->content_sha256.hex(), hash);
        EXPECT_EQ(revision->immutable_revision, hash);
        EXPECT_FALSE(revision->canonical_url);
        EXPECT_TRUE(content_hash_matches_inventory(revision->file_inventory, hash));
        auto receipt = load_skill_receipt(db_->pool(), space_, revision->id);
        ASSERT_TRUE(receipt) << receipt.error().text();
        EXPECT_EQ(receipt->archive_sha256.hex(), hash);
        EXPECT_EQ(receipt->total_bytes, static_cast<std::int64_t>(text->size()));
        EXPECT_TRUE(receipt->publisher_signals.empty());
        EXPECT_TRUE(receipt->effect_ceiling.loadable_as_instruction);
        // Holds because the scan adds one reason code for each finding, repeats included.
        EXPECT_EQ(receipt->effect_ceiling.capped_reason_codes.size(), receipt->capability_findings.size());
        EXPECT_EQ(receipt->confirmed_by_principal_id, principal_);
    }
    EXPECT_EQ(revision_folders(), 47u);
    EXPECT_EQ(count("SELECT count(*) FROM skill_receipts"), 47);

    // Taken after the first seeding; an equal string after the second shows that no row was
    // touched, not even its update time.
    const std::string before = state();
    const auto again = seed();
    ASSERT_EQ(again.size(), 47u);
    EXPECT_EQ(state(), before);
    EXPECT_EQ(revision_folders(), 47u);
}

TEST_F(BuiltInSeeding, AChangedTextAddsOneRevisionAndKeepsADisabledState) {
    const auto first = seed();
    const auto& original = built_in_skills()[5];
    // Switched off directly in the table, as a user's choice that the new revision has to respect.
    exec("UPDATE skills SET enabled = 0 WHERE name = '" + original.name + "'");
    BuiltInSkillSource changed = original;
    // One more line gives a hash that no revision has yet, which sends the import down the
    // new-revision path.
    changed.skill_md += "补充一行。\r\n";
    auto updated = import_built_in_skills(ctx(), {changed});
    ASSERT_TRUE(updated) << updated.error().text();
    const SkillRecord& r = updated->front();
    EXPECT_FALSE(r.enabled);
    EXPECT_NE(r.current_revision_id, first[5].current_revision_id);
    EXPECT_EQ(*core::read_file(skill_file(r)), changed.skill_md);
    // The older revision's file stays on disk beside the new one.
    EXPECT_TRUE(fs::exists(skill_file(first[5])));
    EXPECT_EQ(count("SELECT count(*) FROM skill_revisions WHERE skill_id = '" + r.id + "'"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM skill_receipts WHERE skill_id = '" + r.id + "'"), 2);

    // Going back to the older text finds it among the revisions: nothing moves.
    auto reverted = import_built_in_skills(ctx(), {original});
    ASSERT_TRUE(reverted);
    // The row stays on the changed text although the original was imported last: a known hash does
    // not move the current revision.
    EXPECT_EQ(reverted->front().current_revision_id, r.current_revision_id);
    EXPECT_EQ(count("SELECT count(*) FROM skill_revisions WHERE skill_id = '" + r.id + "'"), 2);

    // The name is blanks only, so the entry is refused before the database is asked.
    EXPECT_EQ(import_built_in_skill(ctx(), {"  ", "x"}).error().text(),
              "invalid_input: 技能库非法输入：内置/既有技能必须有名字与正文");
}

// Follows one row through its owners: seeded as built-in, replaced by a user's import,
// uninstalled, handed back, then taken over twice more, with a new text and with an outdated
// record.
TEST_F(BuiltInSeeding, AnImportUnderABuiltInNameKeepsItUntilUninstalledThenHandsItBack) {
    const auto first = seed();
    const auto& entry = built_in_skills()[28];
    const SkillRecord builtin = first[28];
    SkillInstallInput in;
    in.data_space_id = space_;
    // Uses the built-in skill's own id, so the import becomes a revision of the same row and
    // changes its source.
    in.skill_id = builtin.id;
    in.name = entry.name;
    in.source_kind = SkillSourceKind::LocalImport;
    in.removable = true;
    in.revision_id = core::new_uuid_v4();
    in.canonical_url = "file:///mine.zip";
    in.immutable_revision = core::sha256_hex("mine");
    in.content_sha256 = core::sha256_hex("mine-content");
    in.archive_sha256 = core::sha256_hex("mine");
    in.effect_ceiling = compute_effect_ceiling(SkillContentKind::Instruction, {});
    in.confirmed_by_principal_id = principal_;
    auto mine = install_skill_revision(db_->pool(), in);
    ASSERT_TRUE(mine) << mine.error().text();
    // Seeding again leaves an installed import alone, even though its name is a built-in one.
    EXPECT_EQ(seed()[28].source_kind, SkillSourceKind::LocalImport);

    exec("UPDATE skills SET lifecycle_state = 'uninstalled', enabled = 0 WHERE id = '" + builtin.id + "'");
    // Counted just before the takeover, so the checks below measure only the folders that
    // takeovers add.
    const std::size_t folders = revision_folders();
    auto back = reseed_built_in_skill(ctx(), entry.name);
    ASSERT_TRUE(back && *back) << (back ? back->error().text() : "none");
    const SkillRecord& r = (*back)->front();
    EXPECT_EQ(r.source_kind, SkillSourceKind::BuiltIn);
    EXPECT_EQ(r.lifecycle_state, SkillLifecycleState::Installed);
    EXPECT_TRUE(r.enabled);
    EXPECT_FALSE(r.removable);
    // The earlier built-in revision holds that text: reused, no new folder.
    EXPECT_EQ(r.current_revision_id, builtin.current_revision_id);
    EXPECT_EQ(revision_folders(), folders);
    EXPECT_FALSE(reseed_built_in_skill(ctx(), "not-a-built-in"));

    // A takeover with a text no revision holds writes one revision and receipt.
    exec("UPDATE skills SET source_kind = 'local_import', removable = 1 WHERE id = '" + builtin.id + "'");
    // Together with the update above, this puts the row back into the only state a takeover
    // accepts: uninstalled and not built-in.
    exec("UPDATE skills SET lifecycle_state = 'uninstalled', enabled = 0 WHERE id = '" + builtin.id + "'");
    BuiltInSkillSource changed = entry;
    changed.skill_md += "新版。\r\n";
    // Loaded before the takeover and kept; further down the same record serves as the outdated
    // one.
    auto loaded = load_skill(db_->pool(), space_, builtin.id);
    ASSERT_TRUE(loaded);
    const SkillRecord taken = take_over_with_built_in(ctx(), *loaded, changed, core::sha256_hex(changed.skill_md));
    EXPECT_EQ(taken.source_kind, SkillSourceKind::BuiltIn);
    EXPECT_EQ(*core::read_file(skill_file(taken)), changed.skill_md);
    EXPECT_EQ(revision_folders(), folders + 1);

    // A row changed meanwhile (no longer uninstalled): nothing moves and the
    // staged folder goes.
    const SkillRecord stale = *loaded;
    // Yet another text, so its hash is unknown and a folder really is staged before the update
    // finds no matching row. With a known text there would be nothing to clean up.
    changed.skill_md += "再版。\r\n";
    const SkillRecord unchanged = take_over_with_built_in(ctx(), stale, changed, core::sha256_hex(changed.skill_md));
    // The caller gets its own outdated record back, while the last check shows that the stored row
    // still points at the earlier takeover's revision.
    EXPECT_EQ(unchanged.current_revision_id, stale.current_revision_id);
    EXPECT_EQ(revision_folders(), folders + 1);
    EXPECT_EQ(load_skill(db_->pool(), space_, builtin.id)->current_revision_id, taken.current_revision_id);
}

TEST_F(BuiltInSeeding, ADamagedBuiltInRevisionIsRestoredFromTheProgramsCopy) {
    const auto first = seed();
    enum class Damage { EditedByte, Symlink, Removed, ExtraFile };
    // Each kind of damage goes to a different catalogue entry, so a single seeding run covers all
    // four.
    const std::pair<std::size_t, Damage> cases[] = {
        {0, Damage::EditedByte}, {1, Damage::Symlink}, {2, Damage::Removed}, {3, Damage::ExtraFile}};
    const fs::path outside = dir_ / "outside.md";
    // The link's target holds exactly the right text for entry 1. Its hash would match if the link
    // were followed, so only the file type check can find this damage.
    ASSERT_TRUE(core::atomic_replace_file(outside, built_in_skills()[1].skill_md));
    for (const auto& [index, damage] : cases) {
        const fs::path file = skill_file(first[index]);
        switch (damage) {
            case Damage::EditedByte: {
                std::string text = *core::read_file(file);
                // Flips the lowest bit of the third byte from the end. The size stays the same, so
                // only the hash gives the change away.
                text[text.size() - 3] ^= 1;
                ASSERT_TRUE(core::atomic_replace_file(file, text));
                break;
            }
            case Damage::Symlink:
                fs::remove(file);
                fs::create_symlink(outside, file);
                break;
            case Damage::Removed:
                fs::remove(file);
                break;
            case Damage::ExtraFile:
                ASSERT_TRUE(core::atomic_replace_file(file.parent_path() / "extra.md", "x"));
                break;
        }
    }
    // Has a folder inside, so the sweep must remove leftovers recursively.
    fs::create_directories(paths_->skill_revisions_dir / ".pending-left-by-a-crash" / "x");

    base::testing::LogMark mark;
    const auto second = seed();
    ASSERT_EQ(second.size(), 47u);
    for (const auto& [index, damage] : cases) {
        // Built from the first seeding's records: the repair must bring the text back under the
        // same revision id, not under a new one.
        const fs::path file = skill_file(first[index]);
        EXPECT_FALSE(fs::is_symlink(file)) << index;
        EXPECT_EQ(core::read_file(file).value_or(""), built_in_skills()[index].skill_md) << index;
        // A file the inventory does not list is no damage: that folder stays.
        const bool extra = damage == Damage::ExtraFile;
        EXPECT_EQ(fs::exists(file.parent_path() / "extra.md"), extra) << index;
        // A repaired entry writes one log line naming the skill; the folder with the extra file is
        // intact and writes none.
        EXPECT_EQ(mark.lines_with("skill=" + built_in_skills()[index].name).size(), extra ? 0u : 1u) << index;
    }
    EXPECT_EQ(revision_folders(), 47u);  // the leftover staging folder is gone too
    // Repairs work on folders only and add no revision rows.
    EXPECT_EQ(count("SELECT count(*) FROM skill_revisions"), 47);
}

// Checks that an interrupted first start is completed by the next one, without repeating what was
// already committed.
TEST_F(BuiltInSeeding, TheBootstrapSeedsLastAndSurvivesAKillDuringTheFirstSeeding) {
    db_.reset();  // the bootstrap opens its own pool on the same file
    db::V5BootstrapSeeds seeds;
    seeds.built_in_skills = built_in_skills_bootstrap_step();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set in the child only. The parent has its own copy of memory after the fork, so its
        // observer stays empty and its bootstrap runs to the end.
        set_built_in_seed_observer([](std::size_t i) {
            // The observer runs after an entry is imported, so entries 0 to 20 are done: 21 of 47.
            // SIGKILL cannot be caught, so no destructor or cleanup code runs.
            if (i == 20) ::raise(SIGKILL);
        });
        (void)db::bootstrap_v5_database(*paths_, installation_id_, core::system_clock_instance(), {}, seeds);
        ::_exit(3);  // not killed: the seam did not run
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a kill from a normal exit, so the child's exit with code 3 fails here.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_EQ(WTERMSIG(status), SIGKILL);

    auto database = db::bootstrap_v5_database(*paths_, installation_id_, core::system_clock_instance(), {}, seeds);
    ASSERT_TRUE(database) << database.error().text();
    db_.emplace(std::move(*database));
    // The second run finds the 21 committed entries by hash and installs the other 26; a repeated
    // install would raise the receipt count above 47.
    EXPECT_EQ(count("SELECT count(*) FROM skills WHERE source_kind = 'built_in' AND enabled = 1"), 47);
    EXPECT_EQ(count("SELECT count(*) FROM skill_receipts"), 47);
    EXPECT_EQ(count("SELECT count(*) FROM data_spaces"), 1);
    for (const auto& e : fs::directory_iterator(paths_->skill_revisions_dir))
        EXPECT_FALSE(e.path().filename().string().starts_with(".pending-")) << e.path();
}

// The import of the third entry stops when it reads this row, and the bootstrap passes that error
// on as its own.
TEST_F(BuiltInSeeding, ASeedingFailureStopsTheStartWithTheLibrarysText) {
    // A row under the third built-in name whose stored time cannot be read.
    exec("INSERT INTO skills(id, data_space_id, name, source_kind, removable, lifecycle_state, enabled, created_at, "
         "updated_at) VALUES('" + core::new_uuid_v4() + "', '" + space_ + "', '" + built_in_skills()[2].name +
         "', 'built_in', 0, 'installed', 1, 'someday', 'someday')");
    // The fixture's handle is closed first, since the bootstrap opens the same database file
    // itself.
    db_.reset();
    db::V5BootstrapSeeds seeds;
    seeds.built_in_skills = built_in_skills_bootstrap_step();
    auto refused = db::bootstrap_v5_database(*paths_, installation_id_, core::system_clock_instance(), {}, seeds);
    ASSERT_FALSE(refused);
    // Only the beginning is compared, so the details after the timestamp message may vary.
    EXPECT_TRUE(refused.error().text().starts_with("v5 内置技能 bootstrap 失败：corrupt: 技能库数据损坏：非法时间戳："))
        << refused.error().text();
    // The entries before the failing one stay committed.
    auto reopened = db::open_v5_pool(*paths_);
    ASSERT_TRUE(reopened) << reopened.error().text();
    db_.emplace(std::move(*reopened));
    // Entries 0 and 1 each left one receipt. The row inserted by hand has none, and nothing after
    // it was reached.
    EXPECT_EQ(count("SELECT count(*) FROM skill_receipts"), 2);
}

}  // namespace
}  // namespace qm::skills
