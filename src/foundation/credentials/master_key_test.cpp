/*
 * Runs the master key functions against real files in a temporary folder and checks the file
 * modes, sizes and bytes they leave, as well as the exact error texts. The fixture prepares an
 * owner-only folder and a key path but no key file, so a test either writes its own file there or
 * lets an ensure call create it. The ownership checks give files to another user, which needs
 * root, and are skipped otherwise.
 */
#include "foundation/credentials/master_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "foundation/core/fs.h"
#include "fs_test_support.h"

namespace qm::credentials {
namespace {

namespace fs = std::filesystem;

class MasterKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir.path() / "credentials";
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        key = folder / "master-key.v1";
    }
    qm::testing::TempDir dir;
    fs::path folder;
    fs::path key;
};

TEST_F(MasterKeyTest, FirstEnsureCreatesOwnerOnlyKeyThatLoadsBack) {
    ASSERT_TRUE(ensure_master_key(key).has_value());
    EXPECT_EQ(qm::testing::mode_of(key), 0600u);
    EXPECT_EQ(fs::file_size(key), 32u);
    auto raw = core::read_file(key);
    ASSERT_TRUE(raw.has_value());
    auto loaded = load_master_key(key);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(loaded->bytes().data()), 32), *raw);
    // A second ensure leaves the key as it is, and no temporary file stays.
    ASSERT_TRUE(ensure_master_key(key).has_value());
    EXPECT_EQ(*core::read_file(key), *raw);
    // Exactly one directory entry means the key file stands alone in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(MasterKeyTest, WrongSizeRefusedAndLeftUnchanged) {
    // 31 and 33 lie on either side of the required 32 bytes. 0 is a file that exists but is empty,
    // which must be refused and not taken for a missing key that may be created.
    for (std::size_t size : {31u, 33u, 0u}) {
        qm::testing::write_file(key, std::string(size, 'k'));
        ::chmod(key.c_str(), 0600);
        // Both calls finish before the loop body starts, ensure first, so the inspect result also
        // shows that ensure did not replace the bad file.
        for (auto r : {ensure_master_key(key), inspect_master_key(key)}) {
            ASSERT_FALSE(r.has_value()) << size;
            EXPECT_EQ(r.error().text(), "凭据存储失败：master key 长度必须为 32 字节");
        }
        EXPECT_FALSE(load_master_key(key).has_value());
        EXPECT_EQ(fs::file_size(key), size);
        auto bridge = inspect_bridge_master_key(key);
        ASSERT_FALSE(bridge.has_value());
        EXPECT_EQ(bridge.error().text(), "凭据桥 master key 无效");
    }
}

TEST_F(MasterKeyTest, LinkOrFolderRefusedNeverFollowed) {
    const fs::path target = dir.path() / "elsewhere";
    qm::testing::write_file(target, std::string(32, 'x'));
    ::chmod(target.c_str(), 0600);
    // The target is a well-formed key with the right mode, so the link itself is the only ground
    // for refusal.
    fs::create_symlink(target, key);
    auto linked = load_master_key(key);
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().text(), "凭据存储失败：凭据桥路径包含符号链接: " + key.string());
    EXPECT_FALSE(ensure_master_key(key).has_value());
    // This removes the link and not its target, which frees the path for the folder case.
    fs::remove(key);
    fs::create_directory(key);
    auto folder_key = inspect_master_key(key);
    ASSERT_FALSE(folder_key.has_value());
    EXPECT_EQ(folder_key.error().text(), "凭据存储失败：凭据桥要求普通文件: " + key.string());
}

TEST_F(MasterKeyTest, OwnModeRepairedForeignOwnerRefused) {
    qm::testing::write_file(key, std::string(32, 'a'));
    ::chmod(key.c_str(), 0644);
    // Loading succeeds despite mode 0644 and tightens the file to 0600 on the way.
    ASSERT_TRUE(load_master_key(key).has_value());
    EXPECT_EQ(qm::testing::mode_of(key), 0600u);
    if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to give the file away";
    ASSERT_EQ(::chown(key.c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
    auto r = load_master_key(key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              "凭据存储失败：凭据桥 owner 不匹配: " + key.string() + "（expected uid 0, actual uid 65534）");
    EXPECT_EQ(qm::testing::owner_of(key), qm::testing::kNobody);
}

TEST(MasterKeyAsUser, KeyOwnedBySomeoneElseRefused) {
    if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to prepare the files";
    qm::testing::SharedTempDir shared;
    const fs::path folder = shared.path() / "credentials";
    fs::create_directory(folder);
    // The folder goes to the reading user, so that only the key file inside has a foreign owner.
    ASSERT_EQ(::chown(folder.c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
    ::chmod(folder.c_str(), 0700);
    const fs::path key = folder / "master-key.v1";
    qm::testing::write_file(key, std::string(32, 'r'));
    ::chmod(key.c_str(), 0600);
    // The expected uid is that of the reading process: here 65534 reads a file of uid 0, the
    // reverse of the case above.
    const std::string seen = qm::testing::run_as_nobody([&] {
        auto r = load_master_key(key);
        return r ? std::string("loaded") : r.error().text();
    });
    EXPECT_EQ(seen, "凭据存储失败：凭据桥 owner 不匹配: " + key.string() + "（expected uid 65534, actual uid 0）");
    EXPECT_EQ(qm::testing::owner_of(key), 0u);
}

TEST_F(MasterKeyTest, MissingKeyIsNotCreatedByReading) {
    EXPECT_FALSE(load_master_key(key).has_value());
    EXPECT_FALSE(read_bridge_master_key(key).has_value());
    EXPECT_FALSE(fs::exists(key));
}

TEST_F(MasterKeyTest, MissingParentFolderIsCreatedOwnerOnly) {
    const fs::path nested = dir.path() / "fresh" / "master-key.v1";
    ASSERT_TRUE(ensure_master_key(nested).has_value());
    EXPECT_EQ(qm::testing::mode_of(nested.parent_path()), 0700u);
}

TEST_F(MasterKeyTest, ConcurrentFirstOpensShareOneKey) {
    // Each thread writes only its own slot and the vector is not resized meanwhile, so no lock is
    // needed. A thread that fails leaves its slot empty.
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] {
            // The key file appears whole, so no racer sees a short file.
            if (!ensure_master_key(key)) return;
            if (auto k = load_master_key(key)) seen[i] = std::string(reinterpret_cast<const char*>(k->bytes().data()), 32);
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
    // If every thread had failed, all slots would be equal and empty, so the length has to be
    // checked too.
    EXPECT_EQ(seen[0].size(), 32u);
}

TEST_F(MasterKeyTest, BridgeKeyCreatedAndRead) {
    ASSERT_TRUE(ensure_bridge_master_key(key).has_value());
    auto k = read_bridge_master_key(key);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(k->bytes().data()), 32), *core::read_file(key));
}

}  // namespace
}  // namespace qm::credentials
