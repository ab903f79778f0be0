#include "casework/trial_confrontation/workbook_file_internal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/core/fs.h"
#include "fs_test_support.h"

namespace qm::trial_confrontation {
namespace {

namespace fs = std::filesystem;

// Each match adds 1, since the bool result converts to a number. The writers' own name check is
// used, so the count follows their naming form.
size_t temporary_files(const fs::path& dir) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) n += core::is_atomic_write_temp_name(entry.path().filename().string());
    return n;
}

TEST(WorkbookFile, ReplacesWholeWithItsModeInEitherWay) {
    enum class Before { nothing, file, link };
    struct Case {
        bool unnamed;
        Before before;
    };
    const Case cases[] = {{true, Before::nothing},  {true, Before::file},  {true, Before::link},
                          {false, Before::nothing}, {false, Before::file}, {false, Before::link}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "unnamed " << c.unnamed << " before " << static_cast<int>(c.before));
        qm::testing::TempDir dir;
        const fs::path target = dir / "庭审对抗分析表.xlsx";
        if (c.before == Before::file) qm::testing::write_file(target, "old");
        if (c.before == Before::link) {
            qm::testing::write_file(dir / "elsewhere", "kept");
            fs::create_symlink(dir / "elsewhere", target);
        }
        int calls = 0;
        // 0660 under the usual umask 022 would come out 0640 if the umask decided.
        const auto written = replace_workbook_file(target, "new bytes", 0660, [&] { ++calls; }, c.unnamed);
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_EQ(calls, 1);
        // Renaming over a symlink replaces the link itself. The target becomes a regular file, and
        // the file the link pointed to keeps its content.
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_EQ(*core::read_file(target), "new bytes");
        EXPECT_EQ(qm::testing::mode_of(target), 0660u);
        if (c.before == Before::link) {
            EXPECT_EQ(*core::read_file(dir / "elsewhere"), "kept");
        }
        EXPECT_EQ(temporary_files(dir.path()), 0u);
    }
}

TEST(WorkbookFile, AWriterKilledBeforeTheRenameLeavesNothingWhenUnnamed) {
    // The named stand-in leaves its temporary file for the next export's
    // sweep; the unnamed file dies with the process.
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed);
        qm::testing::TempDir dir;
        const fs::path target = dir / "表.xlsx";
        qm::testing::write_file(target, "old workbook");
        const pid_t pid = ::fork();
        // The child kills itself inside the hook, when the new bytes are written but the target
        // still has its old content. SIGKILL cannot be caught, so no destructor or cleanup code
        // runs in the child.
        if (pid == 0) {
            (void)replace_workbook_file(target, "new workbook", 0644, [] { ::raise(SIGKILL); }, unnamed);
            // Reached only if the call returned without the kill. The parent then sees a normal
            // exit and fails the signal check. _Exit also skips the child's destructors, so its
            // copy of `dir` does not remove the folder the parent is about to inspect.
            std::_Exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        EXPECT_EQ(*core::read_file(target), "old workbook");
        EXPECT_EQ(temporary_files(dir.path()), unnamed ? 0u : 1u);
    }
}

}  // namespace
}  // namespace qm::trial_confrontation
