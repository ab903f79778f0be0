// The export folder of a case's texts on the test's own working directory.
#include "casework/independent_pi/case_text_export.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "case/material_access/material_access_test_support.h"
#include "foundation/base/diagnostic_log.h"
#include "support/fs_test_support.h"

namespace qm::independent_pi {
namespace {

namespace fs = std::filesystem;

// Raw bytes, so line ends and UTF-8 compare exactly as they were written. A file that can't be
// opened reads as an empty string, so the caller's comparison fails instead of throwing.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Directory iteration has no defined order, hence the sort. Dotted names are listed too, and a
// missing folder throws, so call this after a write has succeeded.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A private working directory per test, with helpers for a plan and for the folder it should write
// to. A test calls plan() again to act as a later export call: the new plan shares no memory with
// the old one, so what it knows of earlier files must come from the disk.
class CaseTextExportTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(cwd); }
    // A refused plan is recorded as a test failure and an empty plan is returned, since EXPECT
    // does not stop the test.
    ExportPlan plan(std::string_view folder = "张三案") {
        auto p = new_export_plan(cwd, folder);
        EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
        return p ? std::move(*p) : ExportPlan{};
    }
    fs::path folder(std::string_view name = "张三案") const {
        return cwd / "产出" / "卷宗台" / "_材料原文" / std::string(name);
    }
    // Must stay above cwd: members are initialised in declaration order, and cwd's initialiser
    // calls dir.path().
    testing::TempDir dir;
    fs::path cwd = dir.path() / "work";
};

TEST_F(CaseTextExportTest, ArgumentsAndNames) {
    // An empty `error` marks a row that must succeed. Absent, null and blank names all give no
    // name, while a name with a separator or of dots alone is an error and is not quietly cleaned
    // up.
    struct NameCase {
        core::Json args;
        std::optional<std::string> name;
        std::string error;
    } names[] = {
        {core::Json::object(), std::nullopt, ""},
        {{{"case_name", nullptr}}, std::nullopt, ""},
        {{{"case_name", "   "}}, std::nullopt, ""},
        {{{"case_name", " 李四案 "}}, "李四案", ""},
        {{{"case_name", 3}}, std::nullopt, "case_name 必须是字符串"},
        {{{"case_name", "a/b"}}, std::nullopt, "case_name 只能是一个文件夹名，不能带路径分隔符，也不能是 . 或 ..；省略则用案件标题"},
        {{{"case_name", "..\\x"}}, std::nullopt, "case_name 只能是一个文件夹名，不能带路径分隔符，也不能是 . 或 ..；省略则用案件标题"},
        {{{"case_name", "/etc"}}, std::nullopt, "case_name 只能是一个文件夹名，不能带路径分隔符，也不能是 . 或 ..；省略则用案件标题"},
        {{{"case_name", ".."}}, std::nullopt, "case_name 只能是一个文件夹名，不能带路径分隔符，也不能是 . 或 ..；省略则用案件标题"},
    };
    for (const auto& c : names) {
        const auto got = parse_case_name_argument(c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << c.args.dump();
            EXPECT_EQ(*got, c.name) << c.args.dump();
        } else {
            ASSERT_FALSE(got.has_value()) << c.args.dump();
            EXPECT_EQ(got.error(), c.error);
        }
    }
    // Each of these characters takes three bytes in UTF-8, so the title is 210 bytes long. The cut
    // counts characters: 60 of them are the first 180 bytes, and a cut by bytes would keep just
    // 20.
    std::string long_title;
    for (int i = 0; i < 70; ++i) long_title += "案";
    EXPECT_EQ(export_case_folder_name(long_title), long_title.substr(0, 60 * 3));
    // Stripping the leading dots leaves nothing here, so the fallback name is used; in the next
    // case the blanks go first and then the dot they were hiding.
    EXPECT_EQ(export_case_folder_name("...."), "案件");
    EXPECT_EQ(export_case_folder_name(" .隐藏案 "), "隐藏案");
    // The plan checks its own arguments again, so a folder name that did not come through
    // parse_case_name_argument still cannot climb out of the export area.
    EXPECT_FALSE(new_export_plan("relative", "案").has_value());
    EXPECT_EQ(new_export_plan(cwd / "missing", "案").error(), "工作目录不存在或无法读取");
    EXPECT_EQ(new_export_plan(cwd, "..").error(), "案名只能是一个文件夹名，不能带路径分隔符，也不能是 . 或 ..");
}

// A marker may be indented and may be the last line without a line end; its own line end, CRLF or
// LF, is kept. Page 0 is no page and a line without the dashes is ordinary text, so both pass
// unchanged.
TEST_F(CaseTextExportTest, PageMarkers) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  --- 第 3 页 ---\r\n正文\r\n", "#第3页\r\n正文\r\n"},
        {"--- 第 1 页 ---\n甲\n--- 第 12 页 ---", "#第1页\n甲\n#第12页"},
        {"--- 第 0 页 ---\n", "--- 第 0 页 ---\n"},
        {"第 3 页\n", "第 3 页\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(mark_page_boundaries(c.in), c.out) << c.in;
    // A leading "./" or separator and backslashes make no difference to the area check. Sharing
    // just the first level, "产出", is not enough.
    EXPECT_TRUE(is_in_export_area("./产出/卷宗台/x.txt"));
    EXPECT_TRUE(is_in_export_area("\\产出\\卷宗台\\y.txt"));
    EXPECT_FALSE(is_in_export_area("产出/别的/y.txt"));
}

// A re-export replaces its own files, even after the lawyer edited one;
// a foreign file of the same name stays and the text goes to "（2）".
TEST_F(CaseTextExportTest, ReExportReplacesOwnFilesAndLeavesForeignOnes) {
    {
        // The first export runs in its own scope; all that passes from it to the second one is the
        // folder with its manifest.
        ExportPlan p = plan();
        ASSERT_TRUE(write_export_text_file(p, "证据/合同.pdf", "一").has_value());
        ASSERT_TRUE(write_export_text_file(p, "收据.pdf", "二").has_value());
        const auto outcome = finish_export_folder(p);
        EXPECT_FALSE(outcome.manifest_warning);
    }
    // The manifest lists bare export names: the material's folder "证据/" is dropped and ".txt" is
    // added after the original extension.
    const auto manifest = core::parse_json(read_all(folder() / std::string(kExportManifestName))).value();
    EXPECT_EQ(manifest["files"], core::Json::array({"合同.pdf.txt", "收据.pdf.txt"}));
    EXPECT_EQ(manifest["tool"], "export_case_doc_texts");
    // Ownership goes by the name in the manifest and not by the content, so this edited file will
    // still be replaced. The next file is not in the manifest and so belongs to someone else.
    std::ofstream(folder() / "合同.pdf.txt", std::ios::trunc) << "律师改过";
    std::ofstream(folder() / "笔录.pdf.txt") << "别人的";

    ExportPlan p = plan();
    const auto again = write_export_text_file(p, "证据/合同.pdf", "新一");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->name, "合同.pdf.txt");
    EXPECT_FALSE(again->name_taken);
    // The plain name is taken by a file the manifest does not list, so the first free number, 2,
    // is used and name_taken tells the report to say so.
    const auto beside = write_export_text_file(p, "笔录.pdf", "三");
    ASSERT_TRUE(beside.has_value());
    EXPECT_EQ(beside->name, "笔录.pdf（2）.txt");
    EXPECT_TRUE(beside->name_taken);
    const auto outcome = finish_export_folder(p);
    EXPECT_EQ(read_all(folder() / "合同.pdf.txt"), "新一");
    EXPECT_EQ(read_all(folder() / "笔录.pdf.txt"), "别人的");
    // A file of an earlier export that this call did not write again is kept apart from a foreign
    // one. "笔录.pdf（2）.txt" is in neither list because this call wrote it.
    EXPECT_EQ(outcome.not_rewritten, std::vector<std::string>{"收据.pdf.txt"});
    EXPECT_EQ(outcome.foreign, std::vector<std::string>{"笔录.pdf.txt"});

    // The tally is built by hand, so this checks the wording alone. No page count prints as
    // "无页码标记", and the second item's name_taken flag brings out the line about the changed name.
    ExportTally tally;
    tally.exported = {{"合同.pdf.txt", "证据/合同.pdf", 2, false, false}, {"笔录.pdf（2）.txt", "笔录.pdf", std::nullopt, false, true}};
    const std::string report = export_summary_text(tally, export_folder_display_path("张三案"), "张三案", std::nullopt, outcome);
    EXPECT_TRUE(report.starts_with("已导出 2 份材料识别稿到「产出/卷宗台/_材料原文/张三案」（案名：张三案）。\n")) << report;
    EXPECT_NE(report.find("1. 合同.pdf.txt · 2 页 · 证据/合同.pdf\n2. 笔录.pdf（2）.txt · 无页码标记 · 笔录.pdf\n"), std::string::npos);
    EXPECT_NE(report.find("改存为：笔录.pdf（2）.txt。"), std::string::npos) << report;
    EXPECT_NE(report.find("不是本工具写的文件（没有动，ingest.py 会一并读入）（1 份）：\n- 笔录.pdf.txt\n"), std::string::npos);
}

// A manifest that is not ours owns nothing and is replaced; a folder in
// its place overwrites nothing and is reported.
TEST_F(CaseTextExportTest, ManifestsThatAreNotOurs) {
    // The manifest claims a.txt but names another tool, so the claim must not count and a.txt must
    // survive.
    fs::create_directories(folder());
    std::ofstream(folder() / std::string(kExportManifestName)) << R"({"tool":"other","files":["a.txt"]})";
    std::ofstream(folder() / "a.txt") << "留着";
    {
        ExportPlan p = plan();
        EXPECT_EQ(write_export_text_file(p, "a", "新").value().name, "a（2）.txt");
        EXPECT_FALSE(finish_export_folder(p).manifest_warning);
        // The replaced manifest holds this call's file alone; the other tool's a.txt is not
        // carried over into it.
        EXPECT_EQ(core::parse_json(read_all(folder() / std::string(kExportManifestName))).value()["files"],
                  core::Json::array({"a（2）.txt"}));
    }
    // With a folder in the manifest's place nothing can be shown to be owned. Even "a（2）.txt" from
    // the export just above then counts as foreign, so the text moves on to number 3.
    fs::remove(folder() / std::string(kExportManifestName));
    fs::create_directory(folder() / std::string(kExportManifestName));
    ExportPlan p = plan();
    EXPECT_EQ(write_export_text_file(p, "a", "再").value().name, "a（3）.txt");
    // A manifest that can't be written is a warning and not an error, because the texts are
    // already in place by then.
    const auto outcome = finish_export_folder(p);
    EXPECT_EQ(outcome.manifest_warning, "清单位置被占用");
    EXPECT_EQ(read_all(folder() / "a（2）.txt"), "新");
    const std::string report = export_summary_text({}, "x", "张三案", std::nullopt, outcome);
    EXPECT_TRUE(report.ends_with("\n导出清单没能写入（清单位置被占用）：文件已经写好，只是下次导出同名文件时会另存 （2）而不是覆盖。\n"))
        << report;
}

// "产出" leading elsewhere through a link, or a file in a level's place.
TEST_F(CaseTextExportTest, LevelsThatAreNotPlainFolders) {
    // The plan itself is still granted with the link in place; it is the write that checks the
    // levels and refuses. The empty target folder shows that nothing went through the link.
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, cwd / "产出");
    ExportPlan p = plan();
    const auto linked = write_export_text_file(p, "a.pdf", "x");
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error(), "「产出」不是普通文件夹（是文件或软链接），不能往里写；请先让用户处理");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // This removes the link and not the folder it points to, so a plain "产出" can take its place
    // and the check moves on to the second level.
    fs::remove(cwd / "产出");
    fs::create_directories(cwd / "产出");
    std::ofstream(cwd / "产出" / "卷宗台") << "a file";
    ExportPlan q = plan();
    EXPECT_EQ(write_export_text_file(q, "a.pdf", "x").error(),
              "「卷宗台」不是普通文件夹（是文件或软链接），不能往里写；请先让用户处理");
    // No write succeeded, so the plan has no folder and there is nothing to list; finishing must
    // cope with that.
    EXPECT_TRUE(finish_export_folder(q).foreign.empty());
}

TEST_F(CaseTextExportTest, TheListStopsAtTwoHundredLines) {
    for (const std::size_t n : {200u, 201u}) {
        ExportTally tally;
        for (std::size_t i = 0; i < n; ++i) tally.exported.push_back({std::to_string(i) + ".txt", std::to_string(i), 1});
        const std::string report = export_summary_text(tally, "d", "c", std::nullopt, {});
        EXPECT_EQ(report.find("\n201. "), std::string::npos);
        EXPECT_NE(report.find("\n200. 199.txt"), std::string::npos);
        EXPECT_EQ(report.find("（另有 1 份未逐条列出，文件都在文件夹里。）") != std::string::npos, n == 201) << n;
    }
}

// A writer killed in the middle of its file leaves no partial text under a
// final name, and the next export does not overwrite anything of it.
TEST_F(CaseTextExportTest, AKilledWriteLeavesNoPartialText) {
    // 64 MiB, big enough that a write takes a while and the kill has a good chance of landing
    // inside one.
    const std::string big(64 << 20, 'x');
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    // The child leaves through _exit, so it runs neither the test framework's exit code nor the
    // destructors of its copy of the fixture while the parent still uses the folder.
    if (child == 0) {
        ExportPlan p = *new_export_plan(cwd, "张三案");
        for (int i = 0; i < 6; ++i) (void)write_export_text_file(p, "材料" + std::to_string(i), big);
        ::_exit(0);
    }
    // Killed once the first file is whole and the next write is under way.
    for (int i = 0; i < 60000 && !fs::exists(folder() / "材料0.txt"); ++i) ::usleep(1000);
    ::usleep(100000);
    ::kill(child, SIGKILL);
    // Once the child has been waited for, nothing writes to the folder while it is checked. Its
    // status is not looked at, so a child that finished before the signal is accepted too.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(fs::exists(folder() / "材料0.txt"));
    for (const auto& name : names_in(folder())) {
        // Dotted names, the manifest's among them, are not names a material's text ends up under.
        // Any other name must hold the full 64 MiB.
        if (name.starts_with(".")) continue;
        EXPECT_EQ(fs::file_size(folder() / name), big.size()) << name;
    }
    // Whatever the killed run left behind must not block a later export into the same folder.
    ExportPlan p = plan();
    const auto written = write_export_text_file(p, "新材料", "短");
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(read_all(folder() / written->name), "短");
    // The killed run wrote no list of its files: a whole file it left under
    // the name asked for again is kept, and the text goes beside it.
    const auto again = write_export_text_file(p, "材料0", "短");
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->name, "材料0（2）.txt");
    EXPECT_TRUE(again->name_taken);
    EXPECT_EQ(read_all(folder() / "材料0（2）.txt"), "短");
    EXPECT_EQ(fs::file_size(folder() / "材料0.txt"), big.size());
}

// The whole tool over a case whose materials are real files: a material
// that was never recognised is named under the ocr_extract section with the
// case's folder, or as excluded inside a folder the lawyer excluded; a case
// with nothing to export makes no folder.
class CaseTextExportOverACase : public material_access::MaterialAccessTest {
protected:
    IndependentToolOutcome run(const core::Json& args = core::Json::object()) {
        IndependentToolContext ctx;
        // The fixture owns the database, so the shared pointer gets a deleter that does nothing; a
        // normal one would destroy it when the context goes.
        ctx.database = std::shared_ptr<db::V5Database>(&database(), [](db::V5Database*) {});
        ctx.data_space_id = space;
        ctx.cwd = cwd;
        ctx.linked_case_id = case_id;
        return run_case_text_export(paths, args, ctx);
    }
    void SetUp() override {
        MaterialAccessTest::SetUp();
        // The temporary path may itself lead through a link, and the plan keeps a canonical
        // directory. canonical() needs an existing path, so it is applied to the parent before
        // "会话" is created.
        cwd = std::filesystem::canonical(dir.path()) / "会话";
        std::filesystem::create_directories(cwd);
    }
    // A material on disk and in the scan that was never recognised.
    void place_unrecognised(const std::string& rel, const std::string& bytes) {
        fs::create_directories((root / rel).parent_path());
        qm::testing::write_file(root / rel, bytes);
        // place() is handed a recognised text as its third argument; nothing supplies one here, so
        // the material is known to the case but has no text to export.
        const Material m = add_material(rel, bytes);
        placed.push_back({m.link_id, rel, bytes, "material_observation:" + m.observation_id, m.source_sha256, {}});
    }
    std::filesystem::path cwd;
};

TEST_F(CaseTextExportOverACase, MaterialsWithoutATextAreListedForRecognition) {
    // Counts this tool's read failures among the recent log lines. Earlier tests may have logged
    // some, so the count is compared with one taken before the run, and by "not more", as old
    // lines may have dropped out.
    const auto read_failures = [] {
        int n = 0;
        for (const auto& line : base::recent_log_lines()) n += line.find("export_case_doc_texts read_failed") != std::string::npos;
        return n;
    };
    const int failures_before = read_failures();
    // One material for each outcome: exported, waiting for recognition, and excluded.
    place("借条.txt", "借条原件", "借款人李四今借到张三人民币五万元。");
    place_unrecognised("证据/扫描件.pdf", "扫描件");
    place_unrecognised("不看/传真.pdf", "传真");
    seal(1);
    // The exclusion names the folder "不看" and is recursive, so it covers the fax inside it without
    // naming the file.
    exec("INSERT INTO material_exclusions (id, data_space_id, material_root_id, target_kind, relative_path, recursive, "
         "source, state, reason_code, created_by_principal_id, created_at, updated_at) VALUES ('" + core::new_uuid_v4() +
         "', '" + space + "', '" + root_id + "', 'folder', '不看', 1, 'user', 'active', 'lawyer_excluded', '" + principal +
         "', '" + kT + "', '" + kT + "')");
    const auto out = run();
    ASSERT_FALSE(out.is_error) << out.text;
    EXPECT_TRUE(out.text.starts_with("已导出 1 份材料识别稿到「产出/卷宗台/_材料原文/测试案件」（案名：测试案件）。\n"))
        << out.text;
    // Two materials lack a text but one is listed: the excluded fax must not be sent for
    // recognition. The root folder is printed because the listed paths are relative to it.
    EXPECT_NE(out.text.find("\n没有识别稿，只有这几份需要 ocr_extract；路径相对案件原件文件夹「" + root.string() +
                            "」（1 份）：\n- 证据/扫描件.pdf\n"),
              std::string::npos)
        << out.text;
    EXPECT_NE(out.text.find("\n已被标为「本案分析不必看」，没有导出（1 份）：\n- 不看/传真.pdf\n"), std::string::npos)
        << out.text;
    EXPECT_EQ(out.text.find("读取失败"), std::string::npos) << out.text;
    EXPECT_LE(read_failures(), failures_before);
    // ".txt" is added to the whole file name, so "借条.txt" becomes "借条.txt.txt".
    EXPECT_TRUE(fs::is_regular_file(cwd / "产出" / "卷宗台" / "_材料原文" / "测试案件" / "借条.txt.txt"));
}

// An export of nothing is still a success that reports 0 files and what needs recognition. Not
// even the top level "产出" may appear, since the folder is made with the first file written.
TEST_F(CaseTextExportOverACase, NothingToExportMakesNoFolder) {
    place_unrecognised("扫描件.pdf", "扫描件");
    seal(1);
    const auto out = run();
    ASSERT_FALSE(out.is_error) << out.text;
    EXPECT_TRUE(out.text.starts_with("已导出 0 份材料识别稿到「产出/卷宗台/_材料原文/测试案件」（案名：测试案件）。\n"))
        << out.text;
    EXPECT_NE(out.text.find("需要 ocr_extract；路径相对案件原件文件夹「" + root.string() + "」（1 份）：\n- 扫描件.pdf\n"),
              std::string::npos)
        << out.text;
    EXPECT_FALSE(fs::exists(cwd / "产出"));
}

}  // namespace
}  // namespace qm::independent_pi
