/*
 * Exercises the owner-only functions on real files, folders, links and ACLs, comparing both the
 * error texts and the state left on disk. The fixture gives a test its own folder under
 * QM_TEST_HOME, where it sets up an entry in a wrong state, calls the function and reads the mode,
 * owner or xattrs back. ACLs are written as raw xattrs, and those tests skip where the filesystem
 * does not support them. Tests that need a second user skip unless run as root.
 */
#include "foundation/base/owner_only.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "fs_test_support.h"

namespace qm::base {
namespace {

namespace fs = std::filesystem;
using qm::testing::mode_of;
using qm::testing::owner_of;
using qm::testing::kNobody;
using qm::testing::run_as_nobody;
using qm::testing::running_as_root;

// A zero size asks just for the length, so no buffer is needed; a missing attribute gives a
// negative result.
bool has_xattr(const fs::path& p, const char* name) {
    return ::getxattr(p.c_str(), name, nullptr, 0) >= 0;
}

// A POSIX ACL in the kernel's xattr form granting a second user r-x.
std::string acl_with_named_user(uint32_t uid) {
    // The numbers are written low byte first whatever the host's order, so 5 as a 16-bit field
    // becomes 05 00. An entry takes 2 + 2 + 4 = 8 bytes, and with the 4 leading bytes the five
    // entries make 44.
    std::string blob;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
        blob.push_back(static_cast<char>(tag & 0xff));
        blob.push_back(static_cast<char>(tag >> 8));
        blob.push_back(static_cast<char>(perm & 0xff));
        blob.push_back(static_cast<char>(perm >> 8));
        u32(id);
    };
    u32(2);
    // The order matters: the kernel refuses entries out of this sequence, and a named user without
    // a mask. The id 0xffffffff fills the entries that name nobody.
    entry(0x01, 7, 0xffffffffu);  // owner
    entry(0x02, 5, uid);          // named user
    entry(0x04, 0, 0xffffffffu);  // owning group
    entry(0x10, 5, 0xffffffffu);  // mask
    entry(0x20, 0, 0xffffffffu);  // others
    return blob;
}

// False when the filesystem has no ACL support.
bool set_acl(const fs::path& p, const char* name) {
    const std::string blob = acl_with_named_user(kNobody);
    if (::setxattr(p.c_str(), name, blob.data(), blob.size(), 0) == 0) return true;
    // Another errno is recorded as a test failure here, so a caller that then skips does not hide
    // it.
    EXPECT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << std::strerror(errno);
    return false;
}

// Holds a working folder named after the running test. QM_TEST_HOME must be set, because the path
// is built straight from getenv's result. Leftovers of an earlier run are cleared in SetUp, and
// nothing is removed afterwards, so the folder can be looked at.
class OwnerOnlyTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(std::getenv("QM_TEST_HOME")) /
               ("owner-only-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    fs::path file(const char* name, mode_t mode) {
        const fs::path p = dir_ / name;
        // The temporary stream closes at the end of this statement. The mode is set after that
        // with chmod, because the mode at creation depends on the umask.
        std::ofstream(p) << "secret";
        ::chmod(p.c_str(), mode);
        return p;
    }
    fs::path dir_;
};

TEST_F(OwnerOnlyTest, WrongModeOnOwnFileIsReportedByVerifyAndRepairedByEnsure) {
    const fs::path p = file("key", 0644);
    auto checked = verify_owner_only_acl(p);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), fmt::format("凭据桥权限不安全: {}（expected 600, actual 644）", p.string()));
    EXPECT_EQ(mode_of(p), 0644u) << "verify must not repair";

    // The second call, in the message, runs only when the first one failed, which is what makes
    // reading its error valid.
    ASSERT_TRUE(ensure_owner_only_acl(p)) << ensure_owner_only_acl(p).error().text();
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_TRUE(verify_owner_only_acl(p));
}

// 0755 holds the right owner bits, so this shows that the group and other bits are taken away.
TEST_F(OwnerOnlyTest, WrongModeOnOwnFolderIsRepairedTo0700) {
    const fs::path d = dir_ / "store";
    fs::create_directory(d);
    ::chmod(d.c_str(), 0755);
    ASSERT_TRUE(restrict_dir_to_current_user(d));
    EXPECT_EQ(mode_of(d), 0700u);
}

TEST_F(OwnerOnlyTest, AclEntriesOnOwnFolderAreRemoved) {
    const fs::path d = dir_ / "acl";
    fs::create_directory(d);
    ::chmod(d.c_str(), 0700);
    if (!set_acl(d, "system.posix_acl_access") || !set_acl(d, "system.posix_acl_default")) {
        GTEST_SKIP() << "no POSIX ACL support here";
    }
    // Setting the access ACL has moved the mode from 0700 to 0750, because the group bits now show
    // the mask of 5. The mode is therefore already wrong before the entries are counted.
    auto checked = verify_owner_only_acl(d);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, OwnerOnlyError::Kind::UnsafeMode);

    // Both lists have to go: the access one admits the named user now, the default one would be
    // handed on to entries created inside.
    ASSERT_TRUE(ensure_owner_only_acl(d)) << ensure_owner_only_acl(d).error().text();
    EXPECT_FALSE(has_xattr(d, "system.posix_acl_access"));
    EXPECT_FALSE(has_xattr(d, "system.posix_acl_default"));
    EXPECT_EQ(mode_of(d), 0700u);
    EXPECT_TRUE(verify_owner_only_acl(d));
}

TEST_F(OwnerOnlyTest, AnAclThatMatchesTheModeStillFailsTheCheck) {
    // The mode bits can read 0600 while a named entry is present.
    const fs::path p = file("acl-file", 0600);
    if (!set_acl(p, "system.posix_acl_access")) GTEST_SKIP() << "no POSIX ACL support here";
    ::chmod(p.c_str(), 0600);  // clears the mask, keeps the entry
    ASSERT_TRUE(has_xattr(p, "system.posix_acl_access"));
    // set_acl had turned 0600 into 0750 and the chmod brought it back, so the mode matches and the
    // remaining entry is the sole reason for the refusal.
    EXPECT_FALSE(verify_owner_only_acl(p));
    ASSERT_TRUE(ensure_owner_only_acl(p));
    EXPECT_FALSE(has_xattr(p, "system.posix_acl_access"));
}

TEST_F(OwnerOnlyTest, ForeignOwnerIsRefusedAndLeftAsItIs) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to hand a file to another user";
    const fs::path p = file("foreign", 0644);
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    // These functions share one signature, which lets the braced list have a single type;
    // create_owner_only_file returns a descriptor and could not stand here.
    for (auto op : {ensure_owner_only_acl, harden_owner_only_acl, verify_owner_only_acl,
                    inspect_owner_only_file}) {
        auto r = op(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(),
                  fmt::format("凭据桥 owner 不匹配: {}（expected uid 0, actual uid 65534）", p.string()));
    }
    // Root would have been allowed to change the mode, so an unchanged 0644 shows that the code's
    // own owner test stopped it.
    EXPECT_EQ(mode_of(p), 0644u);
    EXPECT_EQ(owner_of(p), kNobody);
}

TEST_F(OwnerOnlyTest, LinksAreRefusedAndTheirTargetsUntouched) {
    const fs::path target = file("target", 0644);
    const fs::path link = dir_ / "link";
    fs::create_symlink(target, link);
    const std::string expected = "凭据桥路径包含符号链接: " + link.string();
    // The first two notice the link through the handle's kind and the others through lstat, yet
    // the text must be the same and must name the link, not its target.
    for (auto op : {ensure_owner_only_acl, verify_owner_only_acl, inspect_owner_only_file,
                    inspect_acl_recovery_target, ensure_owner_only_directory,
                    restrict_dir_to_current_user}) {
        auto r = op(link);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), expected);
    }
    EXPECT_EQ(mode_of(target), 0644u);
}

TEST_F(OwnerOnlyTest, CreateOwnerOnlyFile) {
    const fs::path p = dir_ / "master-key.v1";
    auto fd = create_owner_only_file(p);
    ASSERT_TRUE(fd) << fd.error().text();
    EXPECT_EQ(::write(fd->get(), "k", 1), 1);
    EXPECT_EQ(mode_of(p), 0600u);

    // An existing file is never replaced.
    auto again = create_owner_only_file(p);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(),
              fmt::format("凭据桥 I/O 失败（create owner-only file, {}）: File exists (os error 17)", p.string()));
    // Read while the first descriptor is still open: the refused second call must neither have
    // emptied the file nor have removed it through its cleanup.
    std::ifstream in(p);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "k");
}

TEST_F(OwnerOnlyTest, CreatedFileDropsEntriesInheritedFromTheFolder) {
    const fs::path d = dir_ / "inherits";
    fs::create_directory(d);
    if (!set_acl(d, "system.posix_acl_default")) GTEST_SKIP() << "no POSIX ACL support here";
    const fs::path p = d / "credential-store.sqlite";
    // The folder's default ACL is copied to the new file by the kernel as an access ACL, so 0600
    // passed to open is not enough and the hardening has to drop the entries.
    auto fd = create_owner_only_file(p);
    ASSERT_TRUE(fd) << fd.error().text();
    EXPECT_FALSE(has_xattr(p, "system.posix_acl_access"));
    EXPECT_EQ(mode_of(p), 0600u);
}

TEST_F(OwnerOnlyTest, InspectionsOfMissingOrWrongKindOfEntries) {
    const fs::path missing = dir_ / "missing";
    const fs::path folder = dir_ / "folder";
    fs::create_directory(folder);
    const fs::path plain = file("plain", 0600);
    // One row is a call, its path and the full text expected. The text is also the assertion
    // message, so a call that wrongly succeeds can be told apart.
    struct Case {
        OwnerOnlyResult<> (*op)(const fs::path&);
        fs::path path;
        std::string text;
    };
    const Case cases[] = {
        {inspect_owner_only_file, missing,
         fmt::format("凭据桥 I/O 失败（inspect owner-only file, {}）: No such file or directory (os error 2)",
                     missing.string())},
        {inspect_acl_recovery_target, missing,
         fmt::format("凭据桥 I/O 失败（inspect ACL recovery target, {}）: No such file or directory (os error 2)",
                     missing.string())},
        {inspect_owner_only_file, folder, "凭据桥要求普通文件: " + folder.string()},
        {ensure_owner_only_directory, plain, "凭据桥要求目录: " + plain.string()},
        {restrict_dir_to_current_user, plain, "凭据桥要求目录: " + plain.string()},
        {ensure_owner_only_directory, dir_ / "no-parent" / "child",
         fmt::format("凭据桥 I/O 失败（create owner-only directory, {}）: No such file or directory (os error 2)",
                     (dir_ / "no-parent" / "child").string())},
    };
    // In the last row lstat reports ENOENT for the child although the parent is what is missing.
    // Creation is then tried, so the label is the one from mkdir.
    for (const auto& c : cases) {
        auto r = c.op(c.path);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST_F(OwnerOnlyTest, EnsureOwnerOnlyDirectoryCreatesAMissingFolder) {
    const fs::path d = dir_ / "credentials";
    ASSERT_TRUE(ensure_owner_only_directory(d));
    EXPECT_EQ(mode_of(d), 0700u);
    // The second call takes the branch for an existing folder, which must accept what the first
    // one made.
    ASSERT_TRUE(ensure_owner_only_directory(d)) << "an owner-only folder is accepted";
}

TEST_F(OwnerOnlyTest, UnprivilegedUserSeesOwnerAndPermissionRefusals) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to switch users";
    testing::SharedTempDir shared;
    const fs::path root_file = shared.path() / "root-file";
    std::ofstream(root_file) << "x";
    ::chmod(root_file.c_str(), 0600);
    const fs::path mine = shared.path() / "mine";
    fs::create_directory(mine);
    // The handed-over folder lets the other user create a file of its own, while the shared folder
    // above it stays closed to new entries.
    ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);

    // The outcomes are gathered as text and compared by the caller afterwards, so no assertion
    // runs under the switched user.
    const std::string out = run_as_nobody([&] {
        std::string lines;
        auto r1 = ensure_owner_only_acl(root_file);
        lines += (r1 ? "ok" : r1.error().text()) + "\n";
        auto r2 = create_owner_only_directory(shared.path() / "new");
        lines += (r2 ? "ok" : r2.error().text()) + "\n";
        // Our own file that we may not even read is still repaired.
        const fs::path unreadable = mine / "unreadable";
        std::ofstream(unreadable) << "x";
        ::chmod(unreadable.c_str(), 0200);
        // An owner may change the mode without having read permission, so 0200 must end as 0600.
        auto r3 = ensure_owner_only_acl(unreadable);
        lines += (r3 ? "ok" : r3.error().text()) + "\n";
        lines += fmt::format("{:o}\n", mode_of(unreadable));
        return lines;
    });
    EXPECT_EQ(out, fmt::format("凭据桥 owner 不匹配: {}（expected uid 65534, actual uid 0）\n"
                               "凭据桥 I/O 失败（create owner-only directory, {}）: Permission denied (os error 13)\n"
                               "ok\n600\n",
                               root_file.string(), (shared.path() / "new").string()));
}

}  // namespace
}  // namespace qm::base
