// The path rules of a task session: the output folder's form, the plain
// local path, and the gate that rewrites a document tool's paths.
#include <gtest/gtest.h>

#include <fstream>

#include "fs_test_support.h"
#include "casework/independent_pi/task_paths.h"

namespace qm::independent_pi {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Most rows break one rule at a time. "/产出/破产-0a1b2c3" has the right length, 1 + 14 + 7 = 22
// bytes, so only the prefix comparison can refuse it; the upper-case row has the right length and
// prefix and fails on its digits.
TEST(TaskOutputFolder, OnlyTheExactFormIsKept) {
    struct Case {
        std::string folder;
        bool valid;
    };
    const Case cases[] = {
        {"产出/破产-0a1b2c3d", true},   {"产出/破产-0A1B2C3D", false}, {"产出/破产-0a1b2c3", false},
        {"产出/破产-0a1b2c3de", false}, {"产出/破产-0a1b2c3g", false}, {"产出/破产-../..x", false},
        {"/产出/破产-0a1b2c3", false},  {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(task_output_folder_is_valid(c.folder), c.valid) << c.folder;
        EXPECT_EQ(filter_task_output_folder(c.folder).has_value(), c.valid) << c.folder;
    }
    EXPECT_FALSE(filter_task_output_folder(std::nullopt));
}

TEST(PlainLocalPath, RefusesWhatIsNotAnOrdinaryPath) {
    struct Case {
        std::string text;
        std::optional<std::string> refusal;  // none: accepted as it stands
    };
    const std::string plain(kNotPlainLocalPath), dots(kPathHasParentStep);
    // The first three rows mark the limits of the refusals: an ordinary space, an absolute path
    // and dots inside a name are all accepted. The NUL row gives its length, 8, because a string
    // built from the bare literal would end after "a".
    const Case cases[] = {
        {"报告 初稿.docx", std::nullopt},
        {"/srv/案件/报告.docx", std::nullopt},
        {"a..b.docx", std::nullopt},
        {"", plain},
        {"报告.docx\t", plain},
        {"报告\n.docx", plain},
        {"报告\u3000.docx", plain},
        {"报告\u00a0.docx", plain},
        {std::string("a\0b.docx", 8), plain},
        {"~/报告.docx", plain},
        {"@报告.docx", plain},
        {"file:///tmp/a.docx", plain},
        {"../报告.docx", dots},
        {"产出/../../报告.docx", dots},
    };
    for (const auto& c : cases) {
        auto checked = check_plain_local_path(c.text);
        if (c.refusal) {
            // ASSERT leaves the test here when the path was accepted, since error() may be read
            // only on a refusal.
            ASSERT_FALSE(checked) << c.text;
            EXPECT_EQ(checked.error(), *c.refusal) << c.text;
        } else {
            // With value_or a wrong refusal shows up as a mismatch with "refused" instead of
            // reading a value that is not there.
            EXPECT_EQ(checked.value_or("refused"), c.text);
        }
    }
}

// Gives each test a case folder and a pack folder side by side, plus a separate temporary folder
// that belongs to no input root. The output folder is only named here, not created.
class TaskGate : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(cwd);
        fs::create_directories(pack);
        std::ofstream(cwd / "原件.docx") << "x";
        std::ofstream(pack / "经验.md") << "x";
        std::ofstream(elsewhere / "外部.docx") << "x";
        // Must follow the creation, as canonical needs an existing path. The gate answers with
        // paths below the canonical folder, so the expected paths would differ if the temporary
        // directory were itself reached through a link.
        cwd = fs::canonical(cwd);
        out = cwd / "产出" / "破产-0a1b2c3d";
    }
    std::expected<Json, std::string> gate(std::string_view tool, const Json& args,
                                          std::string_view folder = "产出/破产-0a1b2c3d") {
        // Both roots are passed explicitly; the gate reads nothing from the working folder unless
        // it is listed.
        return gate_task_session_arguments(tool, args, cwd, folder, {cwd, pack});
    }

    // Declared before cwd and pack because members are initialised in this order and both are
    // built from it.
    qm::testing::TempDir home;
    fs::path cwd = home / "案件";
    fs::path pack = home / "skills" / "bankruptcy";
    qm::testing::TempDir elsewhere;
    fs::path out;
};

TEST_F(TaskGate, WrittenPathsLandOnlyAsNewFilesInTheOutputFolder) {
    struct Case {
        std::string tool;
        Json args;
        std::string field;
        std::string wanted;  // a name in the output folder, or the refusal
        bool refused = false;
    };
    const std::string only_new = "本任务成果只能新建到 产出/破产-0a1b2c3d/，原件与旧成果保持只读。";
    // The docx_revise rows name a file that exists, since the input is checked before the output
    // name is chosen. "a:b.docx" is a single component, so it is placed in the output folder,
    // passes the boundary test and is stopped only by the colon test.
    const std::vector<Case> cases = {
        {"docx_write", {{"path", "x.docx"}}, "path", "x.docx"},
        {"docx_write", {{"path", "产出/破产-0a1b2c3d/分卷/x.docx"}}, "path", "分卷/x.docx"},
        {"docx_write", {{"path", (cwd / "产出/破产-0a1b2c3d/y.docx").string()}}, "path", "y.docx"},
        {"docx_write", Json::object(), "path", "任务成果.docx"},
        {"docx_write", {{"path", ""}, {"title", "债权表"}}, "path", "债权表.docx"},
        {"docx_write", {{"path", nullptr}, {"title", "a/b"}}, "path", "a_b.docx"},
        {"xlsx_write", {{"path", "债权表.xlsx"}}, "path", "债权表.xlsx"},
        {"export_document", Json::object(), "path", "任务成果.html"},
        {"export_document", {{"format", "pdf"}}, "path", "任务成果.pdf"},
        {"docx_revise", {{"path", "原件.docx"}}, "output_path", "修订稿.docx"},
        {"docx_revise", {{"path", "原件.docx"}, {"title", "答辩状"}}, "output_path", "答辩状.docx"},
        {"docx_write", {{"path", "产出/破产-0a1b2c3d"}}, "path", only_new, true},
        {"docx_write", {{"path", "分卷/x.docx"}}, "path", only_new, true},
        {"docx_write", {{"path", (elsewhere.path() / "x.docx").string()}}, "path", only_new, true},
        {"docx_write", {{"path", "../x.docx"}}, "path", "专项文件路径不能包含 ..。", true},
        {"docx_write", {{"path", "x.docx\t"}}, "path", "专项文件路径必须是普通本机路径。", true},
        {"docx_write", {{"path", 3}}, "path", "path 必须是字符串。", true},
        {"docx_write", {{"path", "x"}}, "path", "成果路径缺少扩展名。", true},
        {"docx_write", {{"path", "a:b.docx"}}, "path", "专项成果路径不能使用设备或备用数据流路径。", true},
    };
    // "产出" does not exist during these calls, so the accepted rows also show that missing folders
    // do not cause a refusal.
    for (const auto& c : cases) {
        auto gated = gate(c.tool, c.args);
        if (c.refused) {
            ASSERT_FALSE(gated) << c.tool << " " << c.args.dump();
            EXPECT_EQ(gated.error(), c.wanted) << c.args.dump();
            continue;
        }
        ASSERT_TRUE(gated) << c.tool << " " << c.args.dump() << ": " << gated.error();
        EXPECT_EQ(gated->at(c.field).get<std::string>(), (out / c.wanted).string()) << c.args.dump();
    }
    EXPECT_FALSE(fs::exists(out));  // the gate writes nothing
}

TEST_F(TaskGate, AnOutputFolderOfTheWrongFormOrReachedThroughALinkIsRefused) {
    auto bad = gate("docx_write", {{"path", "x.docx"}}, "产出/破产-0A1B2C3D");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "无法核对本任务产出目录，请重新打开任务。");
    // The real target folder exists behind the link, so the refusal cannot come from something
    // missing. By its text the target still lies inside the output folder; only the walk with
    // lstat notices the link.
    fs::create_directories(elsewhere / "破产-0a1b2c3d");
    // Works only while "产出" is absent from the case folder, so nothing earlier in the test may
    // create it.
    fs::create_directory_symlink(elsewhere.path(), cwd / "产出");
    auto linked = gate("docx_write", {{"path", "x.docx"}});
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "专项成果路径不能经过符号链接。");
    EXPECT_FALSE(fs::exists(elsewhere / "破产-0a1b2c3d" / "x.docx"));
}

TEST_F(TaskGate, ReadPathsMustBeTheCaseOrTheDisclosedPacks) {
    struct Case {
        std::string tool;
        Json args;
        std::string wanted;  // the canonical path, or the refusal
        bool refused = false;
    };
    // The pack's expected path is made canonical here because SetUp does that only for cwd.
    // "没有.docx" fails while being resolved, before any root is compared, hence its different
    // message. The export row shows that an optional source is still checked once it is given.
    const std::vector<Case> cases = {
        {"docx_read", {{"path", "原件.docx"}}, (cwd / "原件.docx").string()},
        {"read_document", {{"path", (pack / "经验.md").string()}}, fs::canonical(pack / "经验.md").string()},
        {"docx_read", {{"path", (elsewhere / "外部.docx").string()}},
         "专项任务只能读取已绑定案件与已披露的经验包文件。", true},
        {"docx_read", {{"path", "没有.docx"}}, "专项输入文件不存在或不可读。", true},
        {"docx_read", Json::object(), "path 必填", true},
        {"read_document", {{"path", "~/原件.docx"}}, "专项文件路径必须是普通本机路径。", true},
        {"docx_revise", {{"path", "原件.docx\t"}}, "专项文件路径必须是普通本机路径。", true},
        {"export_document", {{"source_path", (elsewhere / "外部.docx").string()}},
         "专项任务只能读取已绑定案件与已披露的经验包文件。", true},
    };
    for (const auto& c : cases) {
        auto gated = gate(c.tool, c.args);
        if (c.refused) {
            ASSERT_FALSE(gated) << c.args.dump();
            EXPECT_EQ(gated.error(), c.wanted) << c.args.dump();
            continue;
        }
        ASSERT_TRUE(gated) << c.args.dump() << ": " << gated.error();
        // Reading "path" directly works because both accepted rows use that field; an accepted
        // export row would need "source_path".
        EXPECT_EQ(gated->at("path").get<std::string>(), c.wanted);
    }
    // An empty source of an export is no input at all.
    auto exported = gate("export_document", {{"source_path", ""}, {"path", "x.html"}});
    ASSERT_TRUE(exported) << exported.error();
    // The empty field is kept in the result, neither removed nor resolved to the working folder.
    EXPECT_EQ(exported->at("source_path"), "");
}

TEST_F(TaskGate, OtherToolsPassUnchanged) {
    // A gated tool would refuse this path for its tab and its ".." step, so equality shows that no
    // check ran.
    const Json args = {{"path", "../x\t"}, {"query", "债权"}};
    EXPECT_EQ(gate("web_search", args).value(), args);
    EXPECT_EQ(gate("read_case_doc", args).value(), args);
}

}  // namespace
}  // namespace qm::independent_pi
