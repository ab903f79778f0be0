#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/base/paths.h"
#include "foundation/core/fs.h"
#include "fs_test_support.h"
#include "case/material_access/material_access.h"

namespace qm::material_access {
namespace {

namespace fs = std::filesystem;

// A large text's finished form is handed out again only for the very bytes
// it came from: a file replaced, or changed in place without changing its
// size, is finished afresh.
TEST(SourceViewText, ALargeTextIsFinishedAgainWhenItsBytesChange) {
    qm::testing::TempDir dir;
    base::V5Paths paths;
    paths.source_views_dir = dir.path() / "source-views";
    fs::create_directories(paths.source_views_dir);
    const fs::path file = paths.source_views_dir / "view.md";
    std::string body;
    for (int i = 0; body.size() < (2u << 20); ++i) body += "第" + std::to_string(i) + "行：被告借款十万元。\n";
    auto read = [&] { return read_source_view_text(paths, "view.md").value_or("<failed>"); };

    ASSERT_TRUE(core::atomic_replace_file(file, "第一版\n" + body));
    const std::string first = read();
    EXPECT_TRUE(first.starts_with("第一版\n第0行"));
    EXPECT_EQ(read(), first);

    ASSERT_TRUE(core::atomic_replace_file(file, "第二版\n" + body));
    EXPECT_TRUE(read().starts_with("第二版\n"));

    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string third = "第三版";
    ASSERT_EQ(::pwrite(fd, third.data(), third.size(), 0), static_cast<ssize_t>(third.size()));
    ::close(fd);
    EXPECT_TRUE(read().starts_with("第三版\n"));

    // Bytes that are no UTF-8 are refused, whatever was read before.
    ASSERT_TRUE(core::atomic_replace_file(file, "\xff\xfe" + body));
    EXPECT_EQ(read(), "<failed>");
}

}  // namespace
}  // namespace qm::material_access
