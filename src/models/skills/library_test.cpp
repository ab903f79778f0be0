/*
 * Drives the skill library end to end on a seeded database and real folders: zips are quarantined,
 * confirmed by digest, then listed, enabled, disabled and uninstalled. candidate() returns the
 * JSON that confirm() reads its id and both digests from, so the first must run before the second.
 * Failures come back as strings, which the tests match by leading code or whole text. A test that
 * expects a pending change freezes a snapshot first, because the change is measured against it.
 * The label test at the end of the chain needs neither database nor folders.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/core/fs.h"
#include "models/skills/built_ins.h"
#include "models/skills/library.h"
#include "models/skills/skills_test_fixture.h"
#include "models/skills/skills_test_zip.h"
#include "models/skills/snapshots.h"

namespace qm::skills {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::make_zip;

// Uses CRLF line ends, which parse_skill_manifest takes through its second opening branch. The
// description follows from the name, so a test can predict it: weekly-report gives "Helps with
// weekly-report."
std::string skill_md(const std::string& name) {
    return "---\r\nname: " + name + "\r\ndescription: Helps with " + name + ".\r\n---\r\nBody\r\n";
}

class SkillLibrary : public testing::SkillHome {
protected:
    void SetUp() override {
        SkillHome::SetUp();
        // Registers the built-ins before each test body, which is why list sizes are counted as
        // built_in_skills().size() plus imports. A failed ASSERT here makes gtest skip the body.
        auto seeded = seed_built_in_skills(ctx());
        ASSERT_TRUE(seeded) << seeded.error().text();
    }
    // The zip is named after the skill because a candidate is listed under its archive's file name
    // until it is installed.
    Json candidate(const std::string& name, const std::vector<testing::Entry>& extra = {}) {
        std::vector<testing::Entry> entries{{"SKILL.md", skill_md(name)}};
        for (const auto& e : extra) entries.push_back(e);
        const fs::path p = dir_.path() / (name + ".zip");
        // The temporary stream closes at the end of this statement, so the whole zip is on disk
        // before the next call reads it.
        std::ofstream(p, std::ios::binary) << make_zip(entries);
        auto got = acquire_local_archive(db_->pool(), *paths_, space_, p);
        EXPECT_TRUE(got) << got.error();
        return got.value_or(Json());
    }
    // Sends back exactly the digests the candidate JSON showed. As c is not changed, a test can
    // repeat the same confirmation after altering files or rows.
    std::expected<Json, std::string> confirm(const Json& c, const ConfirmInstallHooks& hooks = {}) {
        return confirm_skill_install(db_->pool(), *paths_, space_, c["candidateId"].get<std::string>(),
                                     c["archiveSha256"].get<std::string>(), c["contentSha256"].get<std::string>(),
                                     hooks);
    }
    // An error is recorded as a test failure and gives an empty array, so loops over the result
    // simply do not run.
    Json listing() {
        auto got = list_skill_library_metadata(db_->pool(), *paths_, space_);
        EXPECT_TRUE(got) << got.error();
        return got.value_or(Json::array());
    }
    // Needs the rows seeded in SetUp. The lookup goes by name, so it still finds the row after an
    // import has taken that name over.
    std::string builtin_id(std::size_t index = 0) {
        return find_skill_id_by_name(db_->pool(), space_, built_in_skills()[index].name)->value();
    }
};

TEST_F(SkillLibrary, ConfirmedCandidatesInstallOnceAndShowTheirPendingChange) {
    // Frozen before the import, so it holds the built-ins only and the next epoch becomes 2. The
    // later install is then a difference from it and reads as an enable; with no snapshot the
    // pending change would be null.
    ASSERT_TRUE(freeze_skill_set_snapshot(db_->pool(), space_));
    const Json c = candidate("weekly-report");
    Json list = listing();
    ASSERT_EQ(list.size(), built_in_skills().size() + 1);
    // Candidates come after installed skills, so the last item is the new one. q refers into list
    // and must not be used once list is assigned again below.
    const Json& q = list.back();
    EXPECT_EQ(q["recordKind"], "quarantined");
    EXPECT_EQ(q["name"], "weekly-report");
    EXPECT_EQ(q["sourceLabel"], "本地导入");
    EXPECT_EQ(q["runtimeCompatibility"]["reason"], "候选仍在检疫区,未经确认不得启用");
    EXPECT_EQ(list.front()["libraryState"], "built_in");
    EXPECT_TRUE(list.front()["pendingChange"].is_null());

    auto done = confirm(c);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["effectiveFrom"], "next_agent_run");
    EXPECT_EQ((*done)["nextEpoch"], 2);
    EXPECT_EQ((*done)["currentRunUnchanged"], true);
    EXPECT_EQ((*done)["metadata"]["description"], "Helps with weekly-report.");
    EXPECT_EQ((*done)["metadata"]["libraryState"], "learned");
    EXPECT_EQ((*done)["metadata"]["pendingChange"]["action"], "enable");
    // The first confirmation removed the candidate row, so a repeat finds nothing to install.
    EXPECT_EQ(confirm(c).error(), "not_found: 技能库对象不存在");
    EXPECT_EQ(count("SELECT COUNT(*) FROM skills WHERE name = 'weekly-report'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_quarantine_candidates"), 0);
    EXPECT_FALSE(fs::exists(paths_->skill_quarantine_dir / q["metadataId"].get<std::string>()));

    list = listing();
    // The total is the same as before the install: one candidate left the list and one installed
    // skill joined it.
    ASSERT_EQ(list.size(), built_in_skills().size() + 1);
    bool seen = false;
    for (const auto& item : list)
        if (item["name"] == "weekly-report") {
            seen = true;
            EXPECT_EQ(item["pendingChange"]["action"], "enable");
            EXPECT_EQ(item["pendingChange"]["nextEpoch"], 2);
        }
    EXPECT_TRUE(seen);
}

// Runs several refusals on one candidate. This works only because a refused confirmation leaves
// the candidate row in place and installs nothing, as the counts confirm.
TEST_F(SkillLibrary, ConfirmationRefusesWhatWasNotShown) {
    const Json c = candidate("edited", {{"notes.md", "original"}});
    const std::string id = c["candidateId"];
    const std::string a = c["archiveSha256"], h = c["contentSha256"];
    // The same digest value in capitals: it is refused for its form, before any comparison of
    // content.
    std::string upper = a;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(confirm_skill_install(db_->pool(), *paths_, space_, id, upper, h).error().starts_with("invalid_digest"));
    // 64 times 'b' is a well-formed digest, so it gets past the format check and fails on the
    // comparison instead.
    EXPECT_TRUE(confirm_skill_install(db_->pool(), *paths_, space_, id, a, std::string(64, 'b'))
                    .error()
                    .starts_with("content_hash_mismatch"));
    // A staged file edited after quarantine, same size.
    std::string root;
    {
        // The braces end the statement and give up the connection before confirm() needs the
        // database.
        auto conn = db_->acquire();
        auto st = conn->get().prepare_uncached("SELECT staging_root FROM skill_quarantine_candidates");
        ASSERT_TRUE(*st->step());
        root = *st->get<std::string>(0);
    }
    const fs::path notes = paths_->skill_quarantine_dir / root / "notes.md";
    // A digit zero replaces the letter o. Both texts are 8 bytes long, so a size check would pass
    // and only rehashing the staged file shows the edit.
    std::ofstream(notes, std::ios::binary | std::ios::trunc) << "0riginal";
    EXPECT_TRUE(confirm(c).error().starts_with("content_hash_mismatch"));
    // A file that cannot be read is reported as io, apart from the mismatch given for changed
    // bytes.
    fs::remove(notes);
    EXPECT_TRUE(confirm(c).error().starts_with("io"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM skills WHERE name = 'edited'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_quarantine_candidates"), 1);

    // Quarantine accepts both of the next packages; they part at confirmation. The one with
    // index.js is refused outright, while the one with run.sh is installed but stays disabled and
    // cannot be enabled later.
    const Json pi = candidate("pi-thing", {{"index.js", "x"}});
    EXPECT_TRUE(confirm(pi).error().starts_with("pi_extension_rejected"));
    const Json sh = candidate("scripted", {{"run.sh", "echo"}});
    auto installed = confirm(sh);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ((*installed)["metadata"]["enabled"], false);
    EXPECT_EQ((*installed)["metadata"]["runtimeCompatibility"]["reason"], "content_kind=scripted_disabled");
    EXPECT_EQ((*installed)["metadata"]["availableActions"]["enable"], false);
    EXPECT_TRUE(set_skill_enabled(db_->pool(), *paths_, space_, (*installed)["metadata"]["skillId"].get<std::string>(),
                                  true)
                    .error() == "invalid_input: 技能库非法输入：不可加载的技能内容不得启用");
}

TEST_F(SkillLibrary, AKillBetweenFolderAndCommitLeavesTheCandidate) {
    const Json c = candidate("sturdy");
    // EXPECT_EXIT runs the block in a child process. SIGKILL ends it without destructors or
    // handlers, so nothing there can tidy up after the folder rename. exit(0) is reached only if
    // the hook never ran, and then the expected signal is missing and the test fails.
    EXPECT_EXIT(
        {
            ConfirmInstallHooks hooks;
            hooks.after_folder_rename = [] { std::raise(SIGKILL); };
            (void)confirm(c, hooks);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_quarantine_candidates"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM skills WHERE name = 'sturdy'"), 0);
    // The retry has to succeed although the killed run had already renamed its folder.
    auto again = confirm(c);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["metadata"]["name"], "sturdy");
}

TEST_F(SkillLibrary, EnableDisableAndUninstall) {
    const std::string builtin = builtin_id();
    EXPECT_EQ(logical_uninstall_skill(db_->pool(), *paths_, space_, builtin).error(),
              "builtin_not_removable: 内置技能不可删除");
    // The refusal must not have touched the row, so the built-in is still enabled.
    EXPECT_EQ(count("SELECT enabled FROM skills WHERE id = '" + builtin + "'"), 1);
    auto off = set_skill_enabled(db_->pool(), *paths_, space_, builtin, false);
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ((*off)["metadata"]["libraryState"], "disabled");
    EXPECT_EQ((*off)["metadata"]["availableActions"]["enable"], true);
    EXPECT_FALSE((*off)["metadata"]["description"].get<std::string>().empty());
    EXPECT_EQ(set_skill_enabled(db_->pool(), *paths_, space_, "no-such", true).error(), "not_found: 技能库对象不存在");

    // An import that takes a built-in's name; uninstalling it hands the row back.
    const std::string name = built_in_skills()[1].name;
    // Uses the second built-in, since the first was disabled above and would blur the check that
    // the built-in comes back enabled.
    auto taken = confirm(candidate(name));
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ((*taken)["metadata"]["sourceKind"], "local_import");
    EXPECT_EQ((*taken)["metadata"]["shadowsBuiltIn"], true);
    const std::string id = (*taken)["metadata"]["skillId"];
    // The import reuses the built-in's row instead of adding one, so the id stays the same through
    // takeover and uninstall.
    EXPECT_EQ(id, builtin_id(1));
    auto back = logical_uninstall_skill(db_->pool(), *paths_, space_, id);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ((*back)["metadata"]["sourceKind"], "built_in");
    EXPECT_EQ((*back)["metadata"]["enabled"], true);
    EXPECT_EQ((*back)["metadata"]["removable"], false);
    EXPECT_EQ((*back)["metadata"]["registryStatus"], "enabled");

    // A plain import is uninstalled, then cannot be enabled.
    auto plain = confirm(candidate("plain-skill"));
    ASSERT_TRUE(plain) << plain.error();
    const std::string plain_id = (*plain)["metadata"]["skillId"];
    auto gone = logical_uninstall_skill(db_->pool(), *paths_, space_, plain_id);
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ((*gone)["metadata"]["registryStatus"], "uninstalled");
    EXPECT_EQ((*gone)["metadata"]["availableActions"]["disable"], false);
    // A logical uninstall keeps the row, so the refusal is invalid_input and not the not_found
    // given for an unknown id. The listing leaves such rows out.
    EXPECT_EQ(set_skill_enabled(db_->pool(), *paths_, space_, plain_id, true).error(),
              "invalid_input: 技能库非法输入：已逻辑卸载的技能不能直接启用");
    for (const auto& item : listing()) EXPECT_NE(item["name"], "plain-skill");
}

// One damaged package fails the whole listing instead of being dropped from it, and the error
// names the skill so it can be found.
TEST_F(SkillLibrary, ADamagedPackageFailsTheListingByName) {
    auto installed = confirm(candidate("fragile"));
    ASSERT_TRUE(installed) << installed.error();
    std::string revision;
    {
        auto conn = db_->acquire();
        auto st = conn->get().prepare_uncached("SELECT current_revision_id FROM skills WHERE name = 'fragile'");
        ASSERT_TRUE(*st->step());
        revision = *st->get<std::string>(0);
    }
    // One appended byte is enough: the file's hash no longer equals the one recorded at install.
    std::ofstream(paths_->skill_revisions_dir / revision / "SKILL.md", std::ios::app) << "x";
    auto got = list_skill_library_metadata(db_->pool(), *paths_, space_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "技能文件与 inventory hash 不一致（技能：fragile）");
}

TEST_F(SkillLibrary, TwoConfirmationsAtOnceInstallOnce) {
    const Json c = candidate("raced");
    // Only the difference is checked at the end, so folders that exist before the race do not
    // matter.
    const std::size_t folders_before = revision_folders();
    std::expected<Json, std::string> a, b;
    // Each thread writes its own result, and both are read only after the joins, so they need no
    // lock.
    std::thread t1([&] { a = confirm(c); });
    std::thread t2([&] { b = confirm(c); });
    t1.join();
    t2.join();
    // The two flags add as 0 or 1, so a sum of 1 means exactly one winner, whichever thread it
    // was.
    EXPECT_EQ(a.has_value() + b.has_value(), 1) << (a ? "" : a.error()) << " / " << (b ? "" : b.error());
    EXPECT_EQ(count("SELECT COUNT(*) FROM skills WHERE name = 'raced'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_revisions r JOIN skills s ON s.id = r.skill_id WHERE s.name = 'raced'"), 1);
    // The loser must not leave a revision folder behind, so the count grows by one and not two.
    EXPECT_EQ(revision_folders(), folders_before + 1);
}

TEST(SkillLibraryItems, LabelsAndCandidateNames) {
    // Same source kind as the next case; the URL alone changes the label.
    EXPECT_EQ(skill_source_label(SkillSourceKind::LocalImport, "file:///quillmark-assistant-authored.zip"),
              "AI 助手拟稿（用户确认）");
    EXPECT_EQ(skill_source_label(SkillSourceKind::LocalImport, std::nullopt), "本地导入");
    EXPECT_EQ(skill_source_label(SkillSourceKind::BuiltIn, std::nullopt), "内置");
    EXPECT_EQ(skill_source_label(SkillSourceKind::Github, "https://github.com/o/r"), "GitHub");
    const SkillLibraryStatus status;
    QuarantineCandidate c;
    c.id = "candidate-1";
    // The .zip ending is removed repeatedly, so a.zip.zip gives a. Where no name remains, as with
    // .zip alone or the address ending in a slash, the candidate id is used.
    for (const auto& [url, name] : std::vector<std::pair<std::string, std::string>>{
             {"file:///weekly-report.zip", "weekly-report"},
             {"file:///a.zip.zip", "a"},
             {"file:///.zip", "candidate-1"},
             {"https://github.com/o/r/", "candidate-1"}}) {
        c.canonical_url = url;
        const Json item = build_candidate_metadata(c, status);
        EXPECT_EQ(item["name"], name) << url;
        EXPECT_EQ(item["runtimeCompatibility"]["currentRuntime"], "unknown");
        EXPECT_TRUE(item["pendingChange"].is_null());
    }
}

TEST_F(SkillLibrary, PendingChangesAgainstTheNewestSnapshot) {
    auto plain = confirm(candidate("pending-one"));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_TRUE((*plain)["metadata"]["pendingChange"].is_null());  // no snapshot yet
    // From here the snapshot holds pending-one as enabled and is not frozen again. Both later
    // changes are measured against it, so after the uninstall the action reads uninstall,
    // replacing the earlier disable, not adding to it.
    ASSERT_TRUE(freeze_skill_set_snapshot(db_->pool(), space_));
    const std::string id = (*plain)["metadata"]["skillId"];
    auto off = set_skill_enabled(db_->pool(), *paths_, space_, id, false);
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ((*off)["metadata"]["pendingChange"]["action"], "disable");
    EXPECT_EQ((*off)["nextEpoch"], 2);
    auto gone = logical_uninstall_skill(db_->pool(), *paths_, space_, id);
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ((*gone)["metadata"]["pendingChange"]["action"], "uninstall");
}

}  // namespace
}  // namespace qm::skills
