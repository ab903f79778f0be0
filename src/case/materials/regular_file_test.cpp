/*
 * Opens names of several kinds in a temporary folder through both open functions and compares the
 * outcome with a table, including that the two report the same error.
 */
#include "case/materials/regular_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "fs_test_support.h"

namespace qm::materials {
namespace {

namespace fs = std::filesystem;
using qm::testing::TempDir;
using qm::testing::write_file;

// Only what was opened and found to be something else is flagged as such; a
// refused link and a missing file stay the system's own errors.
TEST(RegularFileOpen, FlagsExactlyWhatIsNotARegularFile) {
    TempDir dir;
    write_file(dir / "a.txt", "正文");
    fs::create_directory(dir / "folder");
    // Nothing ever writes to this pipe, so an open that waited for a writer would hang the test.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0) << std::strerror(errno);
    fs::create_symlink(dir / "a.txt", dir / "link");
    fs::create_symlink(dir / "folder", dir / "folder-link");
    struct Case {
        const char* name;
        bool follow_links;
        bool opens;
        bool not_regular_file;
        int os_code;
    };
    // A link that is not followed fails with ELOOP even when it leads to a regular file. A link
    // followed to a folder is refused by the kind check instead, so the flag is set and the system
    // code is 0.
    const Case cases[] = {
        {"a.txt", false, true, false, 0},
        {"folder", false, false, true, 0},
        {"pipe", false, false, true, 0},
        {"link", true, true, false, 0},
        {"link", false, false, false, ELOOP},
        {"folder-link", true, false, true, 0},
        {"missing", false, false, false, ENOENT},
    };
    for (const auto& c : cases) {
        // "link" is in the table twice, so the trace also says whether it was followed.
        SCOPED_TRACE(std::string(c.name) + (c.follow_links ? " followed" : ""));
        auto typed = open_regular_file_telling_kind(dir / c.name, c.follow_links);
        auto plain = open_regular_file(dir / c.name, c.follow_links);
        ASSERT_EQ(typed.has_value(), c.opens);
        ASSERT_EQ(plain.has_value(), c.opens);
        if (c.opens) continue;
        EXPECT_EQ(typed.error().not_regular_file, c.not_regular_file);
        EXPECT_EQ(typed.error().io.os_code, c.os_code);
        EXPECT_EQ(plain.error().os_code, c.os_code);
        EXPECT_EQ(plain.error().text(), typed.error().io.text());
        if (c.not_regular_file) {
            EXPECT_EQ(plain.error().message, kNotRegularFileText);
        }
    }
}

}  // namespace
}  // namespace qm::materials
