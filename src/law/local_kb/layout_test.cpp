// The root fingerprint by which the program and the semantic service
// recognise the same knowledge base.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/core/hash.h"
#include "fs_test_support.h"
#include "law/local_kb/layout.h"

namespace qm::local_kb {
namespace {

namespace fs = std::filesystem;

TEST(KbRootHash, OneFolderGivesOneFingerprintHoweverItIsWritten) {
    qm::testing::TempDir dir;
    const fs::path root = dir / "知识库";
    fs::create_directories(root / "合同");
    fs::create_directory_symlink(root, dir / "link");
    const std::string expected = core::sha256_hex(fs::canonical(root).string()).substr(0, 16);
    EXPECT_EQ(expected.size(), 16u);
    for (const fs::path& written : {root, fs::path(root.string() + "/"), root / "合同" / "..", dir / "link"})
        EXPECT_EQ(kb_root_hash(written), expected) << written;
    // A folder that does not exist is fingerprinted as it is written.
    const fs::path missing = dir / "没有这个目录";
    EXPECT_EQ(kb_root_hash(missing), core::sha256_hex(missing.string()).substr(0, 16));
    EXPECT_NE(kb_root_hash(missing), kb_root_hash(fs::path(missing.string() + "/")));
}

}  // namespace
}  // namespace qm::local_kb
