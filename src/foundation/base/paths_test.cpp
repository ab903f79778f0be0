/*
 * Checks data root resolution, the layout arithmetic, folder creation, the credential layout check
 * and the choice of lock path against real folders on disk. The fixture gives each test a scratch
 * folder of its own name and a Stable layout in paths_ that is only computed, so the test decides
 * whether ensure_v5_directories meets an empty disk, an earlier layout or one it has tampered
 * with. QM_TEST_HOME must be set before the tests run, and the variant test also reads
 * XDG_DATA_HOME. Many cases compare the full error text, so rewording a message breaks them. The
 * cases that need a second user run only as root and are skipped otherwise.
 */
#include "foundation/base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "fs_test_support.h"

namespace qm::base {
namespace {

namespace fs = std::filesystem;
using qm::testing::mode_of;
using qm::testing::ScopedEnv;
using qm::testing::kNobody;
using qm::testing::run_as_nobody;
using qm::testing::running_as_root;

// symlink_status looks at the entry itself, so a link counts even when its target is gone. With
// the error code a missing path yields false instead of an exception.
bool is_link(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}

// There is no TearDown; SetUp clears whatever an earlier run of the same test left, so a failed
// test's files can still be looked at.
class V5PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::path(std::getenv("QM_TEST_HOME")) /
                ("paths-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // remove_all deletes a symbolic link without following it, so links planted by an earlier
        // run cannot lead the cleanup outside the scratch folder.
        fs::remove_all(base_);
        fs::create_directories(base_);
        // The folder name is not free: the layout check refuses a Stable layout whose root is not
        // "QuillMark 5" or "data" inside it.
        paths_ = build_v5_paths(base_ / "QuillMark 5" / "data", AppVariant::Stable);
    }
    fs::path base_;
    V5Paths paths_;
};

TEST_F(V5PathsTest, DataRootFollowsTheVariant) {
    const fs::path home = std::getenv("XDG_DATA_HOME");
    auto stable = resolve_app_data_root(AppVariant::Stable);
    ASSERT_TRUE(stable);
    EXPECT_EQ(*stable, home / "QuillMark 5" / "data");
    auto dev = resolve_app_data_root(AppVariant::Dev);
    ASSERT_TRUE(dev);
    EXPECT_EQ(*dev, home / "QuillMark Dev" / "data");

    // resolve_v5_paths takes no variant and uses the build's own, so the expectations below hold
    // only for a Stable build.
    auto resolved = resolve_v5_paths();
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(resolved) << resolved.error().text();
    EXPECT_EQ(resolved->app_root, *stable);
    EXPECT_EQ(resolved->variant, AppVariant::Stable);
}

TEST_F(V5PathsTest, LayoutIsBuiltFromTheRoot) {
    const fs::path r = paths_.app_root;
    EXPECT_EQ(paths_.v5_dir, r / "v5");
    EXPECT_EQ(paths_.database_path, r / "v5" / "quillmark.db");
    EXPECT_EQ(paths_.settings_path, r / "v5" / "settings.json");
    EXPECT_EQ(paths_.credential_store_path, r / "v5" / "credentials" / "credential-store.sqlite");
    EXPECT_EQ(paths_.master_key_path, r / "v5" / "credentials" / "master-key.v1");
    EXPECT_EQ(paths_.web_recheck_dir, r / "v5" / "web-recheck");
    EXPECT_EQ(paths_.logs_dir(), r / "logs");
}

TEST_F(V5PathsTest, UnresolvableHomeIsAppDataRootUnavailable) {
    // Without XDG_DATA_HOME the data home has to come from HOME, which the next line points at a
    // folder that was never created.
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", (base_ / "no-such-home").string());
    auto root = resolve_app_data_root(AppVariant::Stable);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().text(), "无法解析 QuillMark AppData 根");
}

TEST_F(V5PathsTest, LinkedDataHomeIsResolvedAndAccepted) {
    const fs::path real = base_ / "real-share";
    fs::create_directories(real);
    const fs::path link = base_ / "linked-share";
    fs::create_directory_symlink(real, link);
    ScopedEnv xdg("XDG_DATA_HOME", link.string());
    auto root = resolve_app_data_root(AppVariant::Stable);
    ASSERT_TRUE(root);
    // The returned root lies under the link's target, not under the link. That is what lets the
    // next step pass: the walk from the credential files up to "/" then meets no link, whereas a
    // root spelled through "linked-share" would be refused.
    EXPECT_EQ(*root, real / "QuillMark 5" / "data");
    auto ensured = ensure_v5_directories(build_v5_paths(*root, AppVariant::Stable));
    EXPECT_TRUE(ensured) << ensured.error().text();
}

TEST_F(V5PathsTest, FirstStartCreatesTheLayoutWithPrivateFolders) {
    // Guards the premise of a first start: SetUp creates base_ but nothing of the layout inside
    // it.
    ASSERT_FALSE(fs::exists(base_ / "QuillMark 5"));
    auto ensured = ensure_v5_directories(paths_);
    ASSERT_TRUE(ensured) << ensured.error().text();
    for (const fs::path& d :
         {paths_.app_root, paths_.v5_dir, paths_.source_views_dir, paths_.artifacts_dir, paths_.indexes_dir,
          paths_.skill_revisions_dir, paths_.skill_quarantine_dir, paths_.runtime_dir, paths_.channels_dir,
          paths_.diagnostics_dir, paths_.notes_dir, paths_.hotwords_dir, paths_.updates_dir,
          paths_.web_recheck_dir, paths_.credentials_dir, paths_.logs_dir()}) {
        EXPECT_TRUE(fs::is_directory(d)) << d;
    }
    // Every folder of ours is the user's alone, whatever the umask.
    for (const fs::path& d :
         {paths_.app_root, paths_.v5_dir, paths_.source_views_dir, paths_.artifacts_dir, paths_.indexes_dir,
          paths_.skill_revisions_dir, paths_.skill_quarantine_dir, paths_.runtime_dir, paths_.channels_dir,
          paths_.diagnostics_dir, paths_.notes_dir, paths_.hotwords_dir, paths_.updates_dir,
          paths_.web_recheck_dir, paths_.credentials_dir, paths_.logs_dir()}) {
        EXPECT_EQ(mode_of(d), 0700u) << d;
    }
    // Preparing the layout makes the credentials folder but must not create the store file in it.
    EXPECT_FALSE(fs::exists(paths_.credential_store_path));
    EXPECT_TRUE(ensure_v5_directories(paths_)) << "a second start changes nothing";
}

// Loosens folders that already exist, which shows that the restriction is applied on each call and
// not just to folders the call itself creates.
TEST_F(V5PathsTest, ExistingOpenFoldersAreRestrictedAgain) {
    ASSERT_TRUE(ensure_v5_directories(paths_));
    ::chmod(paths_.v5_dir.c_str(), 0755);
    ::chmod(paths_.channels_dir.c_str(), 0777);
    ::chmod(paths_.artifacts_dir.c_str(), 0755);
    ::chmod(paths_.runtime_dir.c_str(), 0755);
    ASSERT_TRUE(ensure_v5_directories(paths_));
    EXPECT_EQ(mode_of(paths_.v5_dir), 0700u);
    EXPECT_EQ(mode_of(paths_.channels_dir), 0700u);
    EXPECT_EQ(mode_of(paths_.artifacts_dir), 0700u);
    EXPECT_EQ(mode_of(paths_.runtime_dir), 0700u);
}

// Both variants share base_ as parent here, so a stray write to the Stable folder would show up as
// "QuillMark 5".
TEST_F(V5PathsTest, DevLayoutNeverTouchesTheStableFolder) {
    const V5Paths dev = build_v5_paths(base_ / "QuillMark Dev" / "data", AppVariant::Dev);
    auto ensured = ensure_v5_directories(dev);
    ASSERT_TRUE(ensured) << ensured.error().text();
    EXPECT_TRUE(fs::is_directory(base_ / "QuillMark Dev" / "data" / "v5" / "credentials"));
    EXPECT_FALSE(fs::exists(base_ / "QuillMark 5"));
}

TEST_F(V5PathsTest, LinkInPlaceOfAFolderIsRefusedAndLeftInPlace) {
    ASSERT_TRUE(ensure_v5_directories(paths_));
    const fs::path elsewhere = base_ / "elsewhere";
    fs::create_directory(elsewhere);
    // fs::remove deletes only an empty folder, which artifacts_dir still is right after the first
    // call.
    fs::remove(paths_.artifacts_dir);
    // The link leads to a real folder, so a check that followed links would wrongly accept it;
    // only a look at the entry itself can refuse it.
    fs::create_directory_symlink(elsewhere, paths_.artifacts_dir);

    auto ensured = ensure_v5_directories(paths_);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().kind, V5PathError::Kind::SymlinkNotAllowed);
    EXPECT_EQ(ensured.error().text(), "v5 目录不允许使用符号链接：" + paths_.artifacts_dir.string());
    EXPECT_TRUE(is_link(paths_.artifacts_dir));
}

TEST_F(V5PathsTest, PlainFileInPlaceOfAFolderIsRefused) {
    ASSERT_TRUE(ensure_v5_directories(paths_));
    fs::remove(paths_.runtime_dir);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the next call.
    std::ofstream(paths_.runtime_dir) << "not a folder";
    auto ensured = ensure_v5_directories(paths_);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().text(), "v5 路径不是目录：" + paths_.runtime_dir.string());
    EXPECT_TRUE(fs::is_regular_file(paths_.runtime_dir));
}

// With a file at v5 itself, the folders below it cannot even be looked up. The error must still
// name v5_dir and not one of those children.
TEST_F(V5PathsTest, PlainFileInPlaceOfV5IsNamedAsNotAFolder) {
    fs::create_directories(paths_.app_root);
    std::ofstream(paths_.v5_dir) << "x";
    auto ensured = ensure_v5_directories(paths_);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().text(), "v5 路径不是目录：" + paths_.v5_dir.string());
}

// The walk starts at the credential files and goes up, so the link nearest to them is reported.
// With both the root and v5 linked, the expected path is v5, although the root comes first when
// reading the path from "/".
TEST_F(V5PathsTest, LinkAboveTheCredentialsNamesTheFirstLinkWalkingUp) {
    // Each case links one folder (and the ones marked, deeper ones win).
    struct Case {
        const char* name;
        std::vector<fs::path> links;  // outermost first
        fs::path expected;
    };
    const fs::path data_folder = paths_.app_root.parent_path();
    const Case cases[] = {
        {"v5", {paths_.v5_dir}, paths_.v5_dir},
        {"credentials", {paths_.credentials_dir}, paths_.credentials_dir},
        {"data folder", {data_folder}, data_folder},
        {"root and v5", {paths_.app_root, paths_.v5_dir}, paths_.v5_dir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses the same link and target names, so both trees must go first. Removing
        // a link leaves its target behind, hence the separate removal of "targets"; a leftover
        // link would make create_directory_symlink throw.
        fs::remove_all(base_ / "QuillMark 5");
        fs::remove_all(base_ / "targets");
        int n = 0;
        for (const fs::path& l : c.links) {
            const fs::path target = base_ / "targets" / std::to_string(n++);
            fs::create_directories(target);
            fs::create_directories(l.parent_path());
            // Outermost first matters here. For "root and v5" the root becomes a link to
            // targets/0, and the v5 link is then created through it, ending up in targets/0 and
            // pointing to targets/1. In the reverse order a real root folder would already occupy
            // the place of the first link.
            fs::create_directory_symlink(target, l);
        }
        auto ensured = ensure_v5_directories(paths_);
        ASSERT_FALSE(ensured);
        EXPECT_EQ(ensured.error().text(), "v5 目录不允许使用符号链接：" + c.expected.string());
        // A refusal must leave the links as they were, neither removed nor replaced by folders.
        for (const fs::path& l : c.links) EXPECT_TRUE(is_link(l)) << l;
    }
}

// None of these paths exist on disk, so the rows test names alone, and the passing rows also show
// that missing folders do not count as links.
TEST_F(V5PathsTest, LayoutCheckTable) {
    const fs::path r = base_ / "QuillMark 5" / "data";
    struct Case {
        const char* name;
        V5Paths paths;
        AppVariant requested;
        std::string detail;  // empty: passes
    };
    // Starts from a consistent layout and applies one edit to it, so a refused row fails because
    // of that edit, its root or its variant and nothing else.
    auto with = [&](fs::path root, AppVariant v, auto edit) {
        V5Paths p = build_v5_paths(root, v);
        edit(p);
        return p;
    };
    auto same = [](V5Paths&) {};
    const Case cases[] = {
        {"root is data in the folder", with(r, AppVariant::Stable, same), AppVariant::Stable, ""},
        {"root is the folder", with(base_ / "QuillMark 5", AppVariant::Stable, same), AppVariant::Stable, ""},
        {"other folder", with(base_ / "Other" / "data", AppVariant::Stable, same), AppVariant::Stable,
         "app_root does not match QuillMark 5"},
        {"dev folder for stable", with(base_ / "QuillMark Dev" / "data", AppVariant::Stable, same),
         AppVariant::Stable, "app_root does not match QuillMark 5"},
        {"variants differ", with(base_ / "QuillMark Dev" / "data", AppVariant::Dev, same), AppVariant::Stable,
         "paths are Dev, initializer requested Stable"},
        {"trailing and doubled separators", with(r, AppVariant::Stable, [&](V5Paths& p) {
             // Doubled separators, "." and a trailing separator spell the same path, so the
             // comparison has to normalise before it demands an exact match.
             p.credential_store_path = fs::path(r.string() + "//v5/./credentials/credential-store.sqlite/");
             p.v5_dir = fs::path(r.string() + "/v5/");
         }),
         AppVariant::Stable, ""},
        {"letter case", with(r, AppVariant::Stable, [&](V5Paths& p) {
             // Names are compared with their case, since on Linux this would be a different file.
             p.credential_store_path = r / "v5" / "credentials" / "Credential-Store.sqlite";
         }),
         AppVariant::Stable, "credential paths are not the exact v5 credential layout"},
        {"key elsewhere", with(r, AppVariant::Stable, [&](V5Paths& p) {
             p.master_key_path = r / "v5" / "master-key.v1";
         }),
         AppVariant::Stable, "credential paths are not the exact v5 credential layout"},
        {"backslash is a name character", with(r, AppVariant::Stable, [&](V5Paths& p) {
             // On Linux this is one folder named "v5\credentials" directly under the root, not a
             // folder inside v5.
             p.credentials_dir = fs::path(r.string() + "/v5\\credentials");
         }),
         AppVariant::Stable, "credential paths are not the exact v5 credential layout"},
    };
    for (const auto& c : cases) {
        auto checked = verify_credential_paths_layout(c.paths, c.requested);
        if (c.detail.empty()) {
            EXPECT_TRUE(checked) << c.name << ": " << checked.error().text();
        } else {
            // ASSERT leaves the whole test, so rows after an unexpectedly accepted one are not
            // run; error() below needs a refused result.
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().text(), "v5 variant/path provenance 校验失败：" + c.detail) << c.name;
        }
    }
}

TEST_F(V5PathsTest, FailedRestrictionIsOnlyLogged) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to hand a folder to another user";
    ASSERT_TRUE(ensure_v5_directories(paths_));
    ::chmod(paths_.skill_quarantine_dir.c_str(), 0755);
    // Root could still change the mode of this folder, so it is the owner check, named in the log
    // text below, that makes the restriction fail.
    ASSERT_EQ(::chown(paths_.skill_quarantine_dir.c_str(), kNobody, kNobody), 0);
    auto ensured = ensure_v5_directories(paths_);
    EXPECT_TRUE(ensured) << ensured.error().text();
    // The unchanged mode proves that the folder was skipped and not tightened despite the foreign
    // owner.
    EXPECT_EQ(mode_of(paths_.skill_quarantine_dir), 0755u);
    EXPECT_EQ(mode_of(paths_.channels_dir), 0700u) << "the folders after it are still handled";
    const auto lines = recent_log_lines();
    // Both fragments must be in the same line: the general notice and, after the dash, the reason.
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("[startup] 目录权限加固失败,已跳过继续启动(不影响使用,但该目录未收紧到仅当前用户): ") !=
                   std::string::npos &&
               l.find(" — 无法加固 v5 目录权限：凭据桥 owner 不匹配: ") != std::string::npos;
    });
    EXPECT_TRUE(logged);
}

TEST_F(V5PathsTest, PermissionDeniedTexts) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to switch users";
    // The unprivileged user must be able to reach the parent, or the first call would be denied on
    // the way there and prove nothing about creating folders.
    testing::SharedTempDir shared;
    // A root-owned 0755 folder: the unprivileged user may look but not create.
    const V5Paths open_parent = build_v5_paths(shared.path() / "QuillMark 5" / "data", AppVariant::Stable);
    fs::create_directory(shared.path() / "QuillMark 5");
    ::chmod((shared.path() / "QuillMark 5").c_str(), 0755);
    // A root-only folder: the link walk cannot even look inside.
    const fs::path closed = shared.path() / "closed";
    fs::create_directories(closed / "QuillMark 5");
    ::chmod(closed.c_str(), 0700);
    const V5Paths closed_paths = build_v5_paths(closed / "QuillMark 5" / "data", AppVariant::Stable);

    // Everything above is set up as root; only the two calls run as the other user. Their outcomes
    // come back as one string, one line each, with "ok" standing for an unexpected success.
    const std::string out = run_as_nobody([&] {
        auto a = ensure_v5_directories(open_parent);
        auto b = verify_credential_paths_layout(closed_paths, AppVariant::Stable);
        return (a ? std::string("ok") : a.error().text()) + "\n" + (b ? std::string("ok") : b.error().text());
    });
    EXPECT_EQ(out, "无法准备 v5 目录：Permission denied (os error 13)\n"
                   "无法准备 v5 目录：Permission denied (os error 13)");
}

TEST_F(V5PathsTest, TheInstanceLockLivesInTheRuntimeFolderUnderTheDataRootsIdentity) {
    const fs::path root = paths_.app_root;
    fs::create_directories(root);
    fs::create_directories(base_ / "run");
    // create_directories is subject to the umask, so the exact 0700 that makes a runtime folder
    // eligible is set explicitly.
    fs::permissions(base_ / "run", fs::perms::owner_all);
    fs::create_directories(base_ / "shared-run");
    // Mode 0750: the group may look inside, which is enough to rule the folder out.
    fs::permissions(base_ / "shared-run", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::create_directory_symlink(root, base_ / "root-link");

    const fs::path in_run = instance_lock_path(root, base_ / "run");
    EXPECT_EQ(in_run.parent_path(), base_ / "run");
    EXPECT_TRUE(in_run.filename().string().starts_with("quillmark-linux-")) << in_run;
    EXPECT_TRUE(in_run.filename().string().ends_with(".instance.lock")) << in_run;
    // The link and the folder it leads to have the same file identity, so two instances started
    // through different spellings meet at one lock.
    EXPECT_EQ(instance_lock_path(base_ / "root-link", base_ / "run"), in_run) << "one lock for every spelling";
    EXPECT_NE(instance_lock_path(base_ / "run", base_ / "run"), in_run) << "another folder, another lock";

    // No usable runtime folder (none, not absolute, or open to others): the
    // lock stays in the data root.
    for (const fs::path& runtime : {fs::path(), base_ / "missing", fs::path("relative/run"), base_ / "shared-run"}) {
        EXPECT_EQ(instance_lock_path(root, runtime), root / "quillmark.instance.lock") << runtime;
    }
}

}  // namespace
}  // namespace qm::base
