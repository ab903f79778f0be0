/*
 * Checks the rules that decide where a session may write. The fixture builds a working folder
 * holding a subfolder, a plain file and a link that leads out of it, plus a folder inside the
 * app's data root. Tables of paths then go through resolve_session_write_target and
 * resolve_session_output_path, and the answer is compared as text, whether it is a resolved path
 * or a refusal. The log test relies on order: it reads just the newest diagnostic line, so a
 * marker is written between its steps.
 */
#include "models/host_tools/session_output.h"

#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "fs_test_support.h"
#include "casework/independent_pi/test_fixture.h"

namespace qm::independent_pi {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDataRootLine = "[independent-pi] 写入被拒：目标落在卷宗台数据目录内 category=app_data_root";

// Looks at the newest line alone and compares its end, so text in front of the message does not
// matter. An empty log counts as no refusal.
bool last_log_line_is_the_data_root_refusal() {
    const auto lines = base::recent_log_lines();
    return !lines.empty() && lines.back().ends_with(kDataRootLine);
}

class SessionWriteTarget : public testing::IndependentPiFixture {
protected:
    void SetUp() override {
        IndependentPiFixture::SetUp();
        // Canonical, because the expected paths are compared as strings with resolved ones; a link
        // in the temporary folder's own path would otherwise make equal places differ.
        work = fs::canonical(base / "work");
        fs::create_directories(work / "a");
        qm::testing::write_file(work / "report.txt", "x");
        fs::create_directory_symlink(outside.path(), work / "外链");
        fs::create_directories(data_root / "工作");
    }
    fs::path work;
    qm::testing::TempDir outside;
};

TEST_F(SessionWriteTarget, AWritersTargetIsAnAbsolutePathBelowTheWorkingFolder) {
    const std::string inside_only = "只能写入本会话工作目录内的文件";
    struct Case {
        std::string path;
        std::vector<std::string> extensions;
        std::string wanted;  // the resolved path, or the refusal
        bool refused;
        std::optional<fs::path> cwd = std::nullopt;  // none: the working folder
    };
    // The ".." row is refused although work/../work/x.docx would land back inside, so an absolute
    // target is not simply normalised and accepted. The row with a missing cwd fails even though
    // its target lies in an existing folder. The length 8 keeps the NUL in "a\0b.docx", which a
    // plain literal would cut to "a".
    const std::vector<Case> cases = {
        {(work / "out.docx").string(), {"docx"}, (work / "out.docx").string(), false},
        {(work / "OUT.DOCX").string(), {"docx"}, (work / "OUT.DOCX").string(), false},
        {(work / "a" / "b" / "c" / "out.docx").string(), {"docx"}, (work / "a" / "b" / "c" / "out.docx").string(), false},
        {(work / "新" / "out.docx").string(), {"docx"}, (work / "新" / "out.docx").string(), false},
        // A relative path is joined to the working folder, as every tool reads one.
        {"out.docx", {"docx"}, (work / "out.docx").string(), false},
        {"产出/out.docx", {"docx"}, (work / "产出" / "out.docx").string(), false},
        {"../x.docx", {"docx"}, inside_only, true},
        {"外链/x.docx", {"docx"}, inside_only, true},
        {(work / "x.doc").string(), {"docx"}, "只支持 .docx 文件", true},
        {(work / "x").string(), {"docx"}, "只支持 .docx 文件", true},
        {(work / "x.pdf").string(), {"md", "txt"}, "只支持 .md / .txt 文件", true},
        {(work / ".." / "work" / "x.docx").string(), {"docx"}, inside_only, true},
        {(work / "外链" / "x.docx").string(), {"docx"}, inside_only, true},
        {(outside.path() / "x.docx").string(), {"docx"}, inside_only, true},
        {(work / "report.txt" / "x.docx").string(), {"docx"}, "目标位置的上级不是文件夹", true},
        {(work / "out.docx").string(), {"docx"}, "工作目录无法解析", true, work / "没有的夹"},
        {(work / std::string("a\0b.docx", 8)).string(), {"docx"}, "路径无法解析", true},
        {(data_root / "工作" / "x.docx").string(), {"docx"}, "不能写进卷宗台的数据目录", true, data_root / "工作"},
    };
    for (const auto& c : cases) {
        const auto got = resolve_session_write_target(c.path, c.cwd.value_or(work), c.extensions);
        // Stops the test when acceptance and refusal are mixed up, and prints whichever side the
        // result holds; the text is compared only after that.
        ASSERT_EQ(!got.has_value(), c.refused) << c.path << ": " << (got ? got->string() : got.error());
        EXPECT_EQ(got ? got->string() : got.error(), c.wanted) << c.path;
    }
    // The guard only reads: the missing folders are the writer's to make.
    EXPECT_FALSE(fs::exists(work / "a" / "b"));
    EXPECT_FALSE(fs::exists(work / "新"));
}

TEST_F(SessionWriteTarget, ADataFolderRefusalIsLogged) {
    ASSERT_FALSE(resolve_session_write_target((data_root / "工作" / "x.docx").string(), data_root / "工作", {"docx"}));
    EXPECT_TRUE(last_log_line_is_the_data_root_refusal());
    // Pushes the first refusal off the last place, so the next check can pass only if
    // ensure_outside_app_data_roots logs one itself.
    base::append_diagnostic_log_line("[test] marker");
    ASSERT_FALSE(ensure_outside_app_data_roots(data_root / "x.txt"));
    EXPECT_TRUE(last_log_line_is_the_data_root_refusal());
    base::append_diagnostic_log_line("[test] marker");
    EXPECT_TRUE(ensure_outside_app_data_roots(work / "x.txt"));
    EXPECT_FALSE(last_log_line_is_the_data_root_refusal());
}

// The revision, the OCR text and the task gate read a relative path by the
// same rule: it is taken inside the working folder.
TEST_F(SessionWriteTarget, TheOlderRuleStillJoinsARelativePath) {
    struct Case {
        std::string path;
        std::string wanted;
    };
    const std::vector<Case> cases = {
        {"out.docx", (work / "out.docx").string()},
        {"a/b/out.docx", (work / "a" / "b" / "out.docx").string()},
        {"../out.docx", "只能写入本会话工作目录内的文件"},
        {"外链/out.docx", "只能写入本会话工作目录内的文件"},
    };
    for (const auto& c : cases) {
        // No extension or data-root rows here: this table covers just the joining of relative
        // paths and the two ways out, ".." and the link.
        const auto got = resolve_session_output_path(c.path, work, {"docx"});
        EXPECT_EQ(got ? got->string() : got.error(), c.wanted) << c.path;
    }
}

}  // namespace
}  // namespace qm::independent_pi
