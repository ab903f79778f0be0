/*
 * Checks the write side of the MCP server: importing a folder as a case, attaching a file to it,
 * and starting or retrying its analysis. The first tests call the argument checks directly, with
 * tables of input and expected refusal code, and then the file copy and its clean-up. The later
 * ones send JSON arguments through the full operations, using a fixture that gives each test its
 * own database copy and folders. They read the outcome back from three places: the returned value
 * or error, the files on disk, and the audit table. Most of them import a case first, because
 * attaching and analysing need a registered case with a folder.
 */
#include "channels/mcp_server/writes.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "fs_test_support.h"

namespace qm::mcp_server {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Creates missing parent folders, so tests can name deep paths directly. Binary mode keeps the
// bytes unchanged, which the digest comparisons rely on, and the temporary stream closes at the
// end of its statement, so the file is complete when this returns.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A sparse file of `size` bytes.
void sparse_file(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    // The file has to exist before it can be resized, since resize_file does not create one.
    // Growing it this way gives a file at the size limit without writing its contents.
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
}

// A missing subdir yields the default folder 产出, while a blank one is refused rather than treated
// as missing.
TEST(AttachChecks, SubdirRules) {
    struct Case {
        std::optional<std::string> subdir;
        // Decides just one case pair here: 所内协同 is an ordinary folder name when this is false and
        // a reserved one when it is true.
        bool collab = false;
        std::vector<std::string> folders;  // empty: refused
        std::string code, message;
    };
    // Four levels pass and five are refused. A backslash separates levels like a slash, so a\b
    // gives a and b. The reserved name 卷宗装订 is refused as the first level but accepted below
    // another folder, as in 材料/卷宗装订.
    const std::vector<Case> cases = {
        {std::nullopt, false, {"产出"}, "", ""},
        {"a/b/c/d", false, {"a", "b", "c", "d"}, "", ""},
        {"a\\b", false, {"a", "b"}, "", ""},
        {"材料/卷宗装订", false, {"材料", "卷宗装订"}, "", ""},
        {"所内协同", false, {"所内协同"}, "", ""},
        {"a/b/c/d/e", false, {}, "subdir_invalid", "subdir 最多 4 层"},
        {"  ", false, {}, "subdir_invalid", "subdir 不能为空；不传则默认放进“产出”"},
        {"C:x", false, {}, "subdir_invalid", "subdir 必须是案件文件夹内的相对路径，不能是绝对路径或带盘符"},
        {"/etc", false, {}, "subdir_invalid", "subdir 必须是案件文件夹内的相对路径，不能是绝对路径或带盘符"},
        {"a//b", false, {}, "subdir_invalid", "subdir 的每一层都必须非空，且不能是 . 或 .."},
        {"a/../b", false, {}, "subdir_invalid", "subdir 的每一层都必须非空，且不能是 . 或 .."},
        {".git", false, {}, "subdir_invalid", "subdir 的目录名不能以 . 开头（隐藏目录不会被登记）"},
        {"a?b", false, {}, "subdir_invalid",
         "目录名“a?b”含不能用的字符、是系统保留名，或过长。不能含 < > : \" | ? * 和控制字符"},
        {"卷宗装订/x", false, {}, "subdir_reserved", "“卷宗装订”是卷宗台自己的归档目录，不登记材料，不能往里放文件"},
        {"所内协同", true, {}, "subdir_reserved", "“所内协同”是同事协作文件的目录，不登记材料，不能往里放文件"},
    };
    // The ASSERT lines guard the reads that follow, because a result holds either a value or an
    // error. They also end the whole test, so cases after the first wrong one are not run. The
    // streamed text is evaluated just on failure, which is why it may read error() there.
    for (const auto& c : cases) {
        auto got = check_attach_subdir(c.subdir, c.collab);
        if (c.folders.empty()) {
            ASSERT_FALSE(got) << c.subdir.value_or("-");
            EXPECT_EQ(got.error().code, c.code);
            EXPECT_EQ(got.error().error, c.message);
        } else {
            ASSERT_TRUE(got) << c.subdir.value_or("-") << " " << got.error().error;
            EXPECT_EQ(*got, c.folders);
        }
    }
}

// The result is a pair of stem and extension, kept apart so that the copy step can put a suffix
// between them when the name is taken.
TEST(AttachChecks, FileNameKeepsTheSourceExtensionInLowerCase) {
    // The original name has the extension in capitals, while the separate extension field is
    // already in lower case. The expected extension is therefore pdf whichever way the name spells
    // it.
    const AttachSource pdf{"/x/report.PDF", "report.PDF", "pdf", 3};
    struct Case {
        std::optional<std::string> name;
        std::string stem;  // empty: refused
        std::string code, message;
    };
    // Surrounding spaces are trimmed and the extension is compared without regard to case, so "
    // 起诉状.Pdf " gives the stem 起诉状. The messages tell a wrong extension from a missing one
    // although both share a code. The name .pdf is refused as hidden, not as lacking an extension.
    const std::vector<Case> cases = {
        {std::nullopt, "report", "", ""},
        {" 起诉状.Pdf ", "起诉状", "", ""},
        {"notes.docx", "", "file_name_extension_mismatch", "file_name 的扩展名必须与源文件一致（.pdf）"},
        {"notes", "", "file_name_extension_mismatch", "file_name 必须带与源文件一致的扩展名 .pdf"},
        {"a/b.pdf", "", "file_name_invalid", "file_name 只能是文件名，不能带路径；要放进子目录请用 subdir"},
        {".pdf", "", "file_name_invalid", "file_name 不能以 . 开头（隐藏文件不会被登记，用户在文件夹里也看不到）"},
        {"", "", "file_name_invalid", "file_name 不能为空；不传则沿用源文件名"},
    };
    for (const auto& c : cases) {
        auto got = check_attach_file_name(c.name, pdf);
        if (c.stem.empty()) {
            ASSERT_FALSE(got) << c.name.value_or("-");
            EXPECT_EQ(got.error().code, c.code);
            EXPECT_EQ(got.error().error, c.message);
        } else {
            ASSERT_TRUE(got) << c.name.value_or("-") << " " << got.error().error;
            EXPECT_EQ(got->first, c.stem);
            EXPECT_EQ(got->second, "pdf");
        }
    }
}

TEST(AttachChecks, SourceMustBeAPlainAllowedFileOutsideOurData) {
    qm::testing::TempDir dir;
    // Resolves links in the temporary directory's own path, so that a refusal comes from the
    // entries made below and not from where that directory happens to lie.
    const fs::path base = fs::canonical(dir.path());
    const fs::path own = base / "data-root";
    write_file(base / "a.pdf", "x");
    write_file(base / ".pdf", "x");
    write_file(base / "noext", "x");
    write_file(own / "in.pdf", "x");
    // These two files pin the boundary: a file of exactly the limit is accepted and one byte more
    // is refused.
    sparse_file(base / "exact.pdf", kAttachSizeLimit);
    sparse_file(base / "over.pdf", kAttachSizeLimit + 1);
    // The folder carries an allowed extension and the link points to an acceptable file, so
    // neither can be refused for its name or its target. What is left is the kind of entry itself.
    fs::create_directories(base / "folder.pdf");
    fs::create_symlink(base / "a.pdf", base / "link.pdf");
    const std::vector<fs::path> roots{own};

    struct Case {
        std::string path, code;  // code empty: accepted
    };
    // The path with x/.. would lead to the accepted a.pdf, yet it is refused for its form.
    // Likewise in.pdf differs from a.pdf just in lying below the data root, and gets its own code.
    const std::vector<Case> cases = {
        {(base / "a.pdf").string(), ""},
        {(base / "exact.pdf").string(), ""},
        {"a.pdf", "source_path_not_absolute"},
        {(base / "x/../a.pdf").string(), "source_path_has_parent_dir"},
        {(base / "missing.pdf").string(), "source_not_found"},
        {(base / "link.pdf").string(), "source_is_symlink"},
        {(base / "folder.pdf").string(), "source_not_regular_file"},
        {(base / "over.pdf").string(), "source_too_large"},
        {(base / ".pdf").string(), "extension_not_allowed"},
        {(base / "noext").string(), "extension_not_allowed"},
        {(own / "in.pdf").string(), "source_inside_quillmark_data"},
        {"  ", "source_path_required"},
    };
    for (const auto& c : cases) {
        auto got = check_attach_source(c.path, roots);
        if (c.code.empty()) EXPECT_TRUE(got) << c.path << " " << got.error().error;
        else {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error().code, c.code) << c.path;
        }
    }
    // One byte over 100 MiB still prints as 100.0 after rounding, so the message shows the same
    // figure for the size and the limit. Reading error() directly is fine here because the loop
    // above has already asserted that these two paths are refused.
    EXPECT_EQ(check_attach_source((base / "over.pdf").string(), roots).error().error,
              "文件有 100.0 MiB，超过 100 MiB 的上限");
    EXPECT_EQ(check_attach_source((base / "noext").string(), roots).error().error,
              "不支持的文件类型。允许的扩展名：pdf、doc、docx、xls、xlsx、ppt、pptx、md、txt、html、htm、png、jpg、jpeg、"
              "webp、heic");
}

TEST(AttachCopy, NeverTakesATakenNameAndDigestsWhatItWrote) {
    qm::testing::TempDir dir;
    const fs::path folder = fs::canonical(dir.path());
    // The length is 614407 bytes, an odd number, so reading in chunks of any power of two above
    // one byte ends with a short chunk. A digest or byte count that missed the tail would show
    // here.
    const std::string bytes(600 * 1024 + 7, 'q');
    write_file(folder / "src.pdf", bytes);
    fs::create_directories(folder / "case");
    // Both calls have the same arguments, so the second one meets the name the first has taken. It
    // has to pick another name and leave the first file alone.
    auto first = copy_into_case_folder(folder / "case", {"产出"}, "report", "pdf", folder / "src.pdf");
    auto second = copy_into_case_folder(folder / "case", {"产出"}, "report", "pdf", folder / "src.pdf");
    ASSERT_TRUE(first) << first.error().error;
    ASSERT_TRUE(second) << second.error().error;
    EXPECT_EQ(first->relative_path, "产出/report.pdf");
    EXPECT_EQ(first->sha256, core::sha256_hex(bytes));
    EXPECT_EQ(first->bytes, bytes.size());
    // The second copy: "_" and eight hex digits before the extension.
    const std::string name = fs::path(second->relative_path).filename().string();
    // The expected length is 19: six for report, one for the underscore, eight for the digits and
    // four for .pdf. The digits in the sample name matter just for their number.
    ASSERT_EQ(name.size(), std::string("report_12345678.pdf").size()) << name;
    EXPECT_TRUE(name.starts_with("report_"));
    // The search starts at index 7, right after "report_". With eight hex digits the first other
    // character is the dot at 7 + 8 = 15.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 7), 15U) << name;
    // The iterator lists hidden entries too, so a leftover part would raise the count to three.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder / "case" / "产出")) ++entries;
    EXPECT_EQ(entries, 2U) << "no part file stays behind";
}

// A copy killed half way leaves only the hidden part, never a truncated
// file under the final name; the host's sweep removes the part.
TEST(AttachCopy, AKilledCopyLeavesOnlyAPartThatTheSweepRemoves) {
    qm::testing::TempDir dir;
    const fs::path folder = fs::canonical(dir.path());
    write_file(folder / "src.pdf", std::string(3 * 256 * 1024, 'k'));
    fs::create_directories(folder / "case" / "产出");
    // The copy runs in a child process so that the signal kills the child and leaves the test
    // running.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The last argument of the copy is a hook that kills the process from inside the copy. SIGKILL
    // cannot be caught, so no destructor or clean-up code gets to run. If the hook were never
    // called, the child would reach _exit and the WIFSIGNALED check below would fail.
    if (child == 0) {
        (void)copy_into_case_folder(folder / "case", {"产出"}, "report", "pdf", folder / "src.pdf",
                                    [] { ::raise(SIGKILL); });
        ::_exit(0);
    }
    int status = 0;
    // Waiting also makes sure that the child has ended before the folder is listed.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder / "case" / "产出")) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1U);
    EXPECT_TRUE(names[0].starts_with(".qm-attach-") && names[0].ends_with(".part")) << names[0];
    // The sweep is given the case folder while the part lies one level down in 产出, so it has to
    // look into subfolders. Its result is the number of parts removed.
    EXPECT_EQ(sweep_attach_parts({folder / "case"}), 1U);
    EXPECT_TRUE(fs::is_empty(folder / "case" / "产出"));
}

TEST(ImportChecks, FolderWall) {
    qm::testing::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path home = base / "home";
    const fs::path docs = home / "Documents";
    const fs::path data = home / "data-root";
    const fs::path kb = home / "kb";
    // The case root that counts as registered. The table tries it, a folder inside it, the folder
    // above it and its neighbour B; the first three each get a different code, and B is accepted.
    const fs::path registered = home / "cases" / "A";
    for (const auto& p : {docs / "case1", data / "x", kb / "x", registered / "sub", home / ".hidden" / "x",
                          home / "cases" / "B", home / "other"})
        fs::create_directories(p);
    write_file(home / "file.txt", "x");
    // The target is an ordinary folder that no list below mentions, so the refusal of this path
    // comes from its being a link.
    fs::create_directory_symlink(home / "other", home / "link");
    // The kind of the entry decides the refusal code, so /etc and the knowledge base are told
    // apart although both come from this one list.
    const std::vector<ImportScopeEntry> scope = {{"/etc", ImportScopeEntry::Kind::system_dir},
                                                 {home / "appdata", ImportScopeEntry::Kind::user_app_data},
                                                 {kb, ImportScopeEntry::Kind::knowledge_base}};
    struct Case {
        std::string path, code;  // code empty: accepted
    };
    // The folders too broad to import are matched as themselves, not as prefixes: Documents is
    // refused, but Documents/case1 is accepted. The data root, the knowledge base and a registered
    // root also cover what lies below them. A hidden folder higher up in the path is enough for a
    // refusal, as with .hidden/x.
    const std::vector<Case> cases = {
        {(docs / "case1").string(), ""},
        {(home / "cases" / "B").string(), ""},
        {"cases/x", "source_path_not_absolute"},
        {(docs / ".." / "case1").string(), "source_path_has_parent_dir"},
        {(home / ".hidden" / "x").string(), "import_folder_hidden"},
        {(home / "link").string(), "source_is_symlink"},
        {(home / "file.txt").string(), "source_not_directory"},
        {(home / "missing").string(), "source_not_found"},
        {"/", "import_folder_too_broad"},
        {home.string(), "import_folder_too_broad"},
        {docs.string(), "import_folder_too_broad"},
        {data.string(), "source_inside_quillmark_data"},
        {(data / "x").string(), "source_inside_quillmark_data"},
        {(home / "appdata" / "..").string(), "source_path_has_parent_dir"},
        {"/etc", "import_folder_system_dir"},
        {(kb / "x").string(), "import_folder_knowledge_base"},
        {registered.string(), "root_already_registered"},
        {(registered / "sub").string(), "root_nested_in_registered"},
        {(home / "cases").string(), "root_contains_registered"},
    };
    for (const auto& c : cases) {
        // The lists are, in order, the data roots, the registered case roots, the folders too
        // broad to import, and the scope entries.
        auto got = check_import_source_folder(c.path, {data}, {registered}, {home, docs}, scope);
        if (c.code.empty()) EXPECT_TRUE(got) << c.path << " " << got.error().code;
        else {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error().code, c.code) << c.path;
        }
    }
    // A folder holding the data root, and one holding the knowledge base.
    EXPECT_EQ(check_import_source_folder(home.string(), {data}, {}, {}, {}).error().code,
              "source_contains_quillmark_data");
    EXPECT_EQ(check_import_source_folder(home.string(), {}, {}, {}, {scope[2]}).error().error,
              "source_path 包含了用户的本地知识库，范围太大，不能登记为案件。请给这个案件自己的材料文件夹");
}

// The machine's own scope list: folders under the system's directories and
// under the XDG folders where programs keep their data are refused, while a
// folder of the user's beside them passes.
TEST(ImportChecks, TheLinuxScopeListRefusesSystemAndProgramFolders) {
    qm::testing::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path config = base / "config";
    fs::create_directories(config / "some-app");
    fs::create_directories(base / "cases" / "张三案");
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // The value is copied into a string of its own, because the pointer from getenv may no longer
    // hold the old value after setenv.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The variable is needed just while the list is built. It is put back right after, before any
    // assertion can end the test, so other tests in this process do not see the changed value.
    const auto scope = import_scope_entries({});
    if (previous) ::setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");

    // Any real folder under /etc stands for "/etc/x".
    std::optional<fs::path> under_etc;
    // Links and dotted names are skipped because the import check refuses them with other codes.
    // Which folder is found first depends on the machine, and any of them serves.
    for (const auto& entry : fs::directory_iterator("/etc"))
        if (!entry.is_symlink() && entry.is_directory() && entry.path().filename().string()[0] != '.') {
            under_etc = entry.path();
            break;
        }
    ASSERT_TRUE(under_etc);
    struct Case {
        fs::path path;
        std::string code;  // empty: accepted
    };
    // The other three lists are passed empty below, so these refusals rest on the machine's scope
    // list and not on data roots or registered cases.
    const std::vector<Case> cases = {
        {*under_etc, "import_folder_system_dir"},
        {"/usr/share", "import_folder_system_dir"},
        {config / "some-app", "import_folder_app_data"},
        {base / "cases" / "张三案", ""},
    };
    for (const auto& c : cases) {
        auto got = check_import_source_folder(c.path.string(), {}, {}, {}, scope);
        if (c.code.empty()) {
            EXPECT_TRUE(got) << c.path << " " << got.error().code;
        } else {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error().code, c.code) << c.path;
        }
    }
}

TEST(ImportChecks, SizeGateClassificationAndSide) {
    // An empty result means the folder is within bounds. Both limits are inclusive: 1000 files
    // with exactly the maximum of bytes still pass.
    EXPECT_FALSE(check_import_size(1000, kImportMaxBytes));
    // Passing either limit alone is enough for a refusal. Here it is one file too many with no
    // bytes at all, and in the next check one byte too many with three files.
    EXPECT_EQ(check_import_size(1001, 0)->error,
              "这个文件夹有 1001 个可处理文件、共 0.0 GiB，超过对外导入的上限（1000 个文件 / 5 GiB）。识别会用到用户在卷宗台里"
              "配置的模型和额度，量太大请让用户在卷宗台里手动导入这个文件夹。");
    EXPECT_EQ(check_import_size(3, kImportMaxBytes + 1)->code, "import_too_large");

    // Spaces around the classification are trimmed, but its case has to match, so Criminal is
    // refused.
    EXPECT_EQ(parse_import_classification(" criminal ").value(), "criminal");
    EXPECT_EQ(parse_import_classification("Criminal").error().code, "classification_invalid");
    // The short form 原告 is turned into the stored form 原告方. A blank or missing side is valid and
    // means that none was given; a word that is not recognised is an error and not silently
    // dropped.
    EXPECT_EQ(parse_our_side(std::string("原告")).value(), std::optional<std::string>("原告方"));
    EXPECT_EQ(parse_our_side(std::string("  ")).value(), std::nullopt);
    EXPECT_EQ(parse_our_side(std::nullopt).value(), std::nullopt);
    auto agent = parse_our_side(std::string("代理人"));
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().code, "our_side_invalid");
    EXPECT_TRUE(agent.error().error.starts_with("our_side 认不出“代理人”。可用值：原告方、被告方、"));
}

TEST(AnalysisTexts, ReanalysisFailuresAndAuthorityMessages) {
    // This text wraps the cause in a readable sentence and ends with two codes in brackets. It is
    // used as input further down, where the mapping has to recognise it again from the text alone.
    const std::string authority = case_import::reanalysis_authority_error(std::string("credential_unavailable"));
    EXPECT_EQ(authority,
              "读取模型密钥失败，请到 设置 → AI 重新保存密钥（credential_unavailable）（case_reanalysis_analysis_authority_"
              "unavailable）");
    EXPECT_EQ(case_import::analysis_authority_message("something_new"),
              "无法按当前 AI 设置创建分析任务，请到 设置 → AI 重新保存一次模型设置；仍失败请用顶栏「反馈」发给作者（something_"
              "new）");
    struct Case {
        std::string text, code;
    };
    // The inventory text carries a suffix, :2, and is still recognised. A persistence failure has
    // no code of its own here and comes out as the general analysis_failed.
    const std::vector<Case> cases = {
        {authority, "analysis_authority_unavailable"},
        {"case_reanalysis_analysis_inventory_unavailable:2", "inventory_unavailable"},
        {"case_reanalysis_scope_invalid", "case_has_no_material_root"},
        {"case_reanalysis_persistence_failed", "analysis_failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(map_reanalysis_error(c.text).code, c.code) << c.text;
    // The original sentence is kept whole and the advice is added after it, so the codes in
    // brackets still reach the caller.
    EXPECT_EQ(map_reanalysis_error(authority).error, authority + "。请让用户在卷宗台设置里配好后重试");
    EXPECT_EQ(analysis_in_progress_error("j1", "awaiting_provider").error,
              "本案已有一个分析任务在进行：job_id=j1，状态 等待模型（awaiting_provider）。等它结束后再试，可用 get_import_status "
              "查进度");
    // A state without a label gives a fixed text instead of an error, so a message can still be
    // built.
    EXPECT_EQ(analysis_state_label("whatever"), "未知状态");
}

// The agent runtime as the freeze sees it: one catalog model, its key ready.
class StandInRuntime : public case_import::AnalysisRuntimeAccess {
public:
    // Public so that a test can switch the model between two calls. The choice is read anew on
    // each call, so the change takes effect with the next analysis.
    std::string model = "deepseek-chat";
    std::expected<case_import::AgentModelChoice, std::string> read_model_choice() override {
        return case_import::AgentModelChoice{"deepseek", model, std::nullopt, std::nullopt, std::nullopt};
    }
    bool runtime_installed() override { return true; }
    std::expected<std::vector<analysis_jobs::FrozenPiCatalogModel>, std::string> fetch_catalog() override {
        std::vector<analysis_jobs::FrozenPiCatalogModel> catalog;
        // Both models stay in the catalog, so switching from one to the other is a change of model
        // and not a choice of an unavailable one.
        for (const char* id : {"deepseek-chat", "deepseek-reasoner"}) {
            analysis_jobs::FrozenPiCatalogModel m;
            m.provider_id = "deepseek";
            m.model_id = id;
            m.model_name = id;
            m.model_api = "openai-completions";
            m.supports_tool_calls = true;
            m.context_window_tokens = 64'000;
            m.max_tokens = 8'000;
            m.catalog_revision = "catalog-r1";
            catalog.push_back(m);
        }
        return catalog;
    }
    std::expected<std::string, std::string> runtime_provenance() override { return std::string("0.5.43-quillmark.1"); }
    std::expected<case_import::RunCredentialAnswer, std::string> resolve_run_credential(
        std::string_view, const std::optional<std::string>&) override {
        case_import::RunCredentialRecord r;
        r.handle = handle;
        r.revision = 1;
        r.verified = true;
        r.authority = {"vault", std::nullopt};
        r.authority_ref = "vault:deepseek";
        return case_import::RunCredentialAnswer{r, false};
    }
    // Gives the same revision, authority and reference as resolve_run_credential, so both describe
    // one credential; the two have to be changed together. The lambda captures nothing and so does
    // not depend on the life of this object.
    analysis_jobs::CredentialLookup credential_broker() override {
        return [](std::string_view) -> std::expected<std::optional<analysis_jobs::CredentialStatus>, std::string> {
            analysis_jobs::CredentialStatus s;
            s.revision = 1;
            s.ready = true;
            s.available = true;
            s.authority = {"vault", std::nullopt};
            s.authority_ref = "vault:deepseek";
            return std::optional(s);
        };
    }

private:
    // Made once for each object, so repeated calls return the same handle. After a model switch
    // the credential is thus unchanged, and the model is what differs.
    std::string handle = core::new_uuid_v4();
};

// The writes on a database and folders of the test's own, without a model:
// a folder imported, files attached to it, its analysis asked for.
class McpWritesTest : public ::testing::Test {
protected:
    // Declared first because the layout below is made inside it. Members are destroyed in reverse
    // order, so the fixture lets go of its database before the directory goes away.
    qm::testing::TempDir dir;
    base::V5Paths paths = db::testing::fresh_layout(dir);
    McpWriteContext context;
    fs::path cases;

    void SetUp() override {
        auto opened = db::testing::copy_business_database(paths);
        ASSERT_TRUE(opened) << opened.error().text();
        context.database = std::make_shared<db::V5Database>(std::move(*opened));
        context.data_space_id = core::new_uuid_v4();
        // The quotes are part of the string, so it can be joined into the SQL as a finished
        // literal.
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        // The data space is inserted before the principal that names it. Every later operation
        // works in this data space through the id kept in the context.
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + context.data_space_id + "', 'personal', " + t +
             ");INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             core::new_uuid_v4() + "', '" + context.data_space_id + "', 'local_user', '" + core::new_uuid_v4() + "', " +
             t + ")");
        // The program's own folder is the data root that import and attach refuse to read from.
        // The case folders therefore have to lie outside it, or no import in these tests would
        // succeed.
        context.app_data_roots = {paths.app_root};
        context.data_home = paths.app_root;
        cases = fs::canonical(dir.path()) / "cases";
    }
    void exec(const std::string& sql) { db::testing::exec_on(*context.database, sql); }
    // For queries that return a single number. It uses EXPECT because the ASSERT macros return
    // without a value and do not compile in a function that returns one.
    std::int64_t count(const std::string& sql) {
        auto conn = context.database->acquire();
        auto st = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(st && st->step().value_or(false)) << sql;
        return st->column_int64(0);
    }
    // Gives each audit row as outcome:reason:path, oldest first, with a dash for a missing part,
    // as in "refused:subdir_reserved:-". The coalesce calls are needed because joining a NULL in
    // SQL makes the whole text NULL.
    std::vector<std::string> audit_rows(const std::string& op) {
        auto conn = context.database->acquire();
        auto st = conn.value()->prepare_uncached(
            "SELECT outcome || ':' || coalesce(reason_code, '-') || ':' || coalesce(relative_path, '-') FROM "
            "mcp_write_audit_events WHERE op = '" + op + "' ORDER BY rowid");
        std::vector<std::string> rows;
        while (st && st->step().value_or(false)) rows.push_back(st->column_text(0));
        return rows;
    }
    // Writes a small case folder and imports it. On failure it returns an empty string, since it
    // cannot end the calling test itself, so each caller has to assert that the id is not empty
    // before using it.
    std::string imported_case(const std::string& name = "张三诉李四") {
        write_file(cases / name / "起诉状.txt", "原告张三诉被告李四借款合同纠纷一案，请求判令被告归还借款十万元。");
        auto done = import_case(context, Json{{"source_path", (cases / name).string()}, {"classification", "civil_commercial"},
                                              {"our_side", "原告"}});
        EXPECT_TRUE(done) << done.error().code << " " << done.error().error;
        return done ? (*done)["case_id"].get<std::string>() : "";
    }
};

TEST_F(McpWritesTest, ImportWithoutAModelRegistersTheCaseAndSaysWhy) {
    // This refusal leaves no audit row: the list checked after the successful import below holds
    // just that import.
    auto done = import_case(context, Json{{"source_path", "relative"}, {"classification", "criminal"}});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, "source_path_not_absolute");

    const std::string case_id = imported_case();
    ASSERT_FALSE(case_id.empty());
    EXPECT_EQ(count("SELECT count(*) FROM case_files"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM case_lawyer_stance WHERE case_file_id = '" + case_id + "' AND our_side = '原告方'"), 1);
    // The import counts as succeeded although no analysis was queued. The reason code records that
    // second half, and the case stays registered.
    EXPECT_EQ(audit_rows("import_case"), std::vector<std::string>{"succeeded:analysis_not_queued:-"});

    // The same folder again is refused as registered; nothing new.
    auto again = import_case(context, Json{{"source_path", (cases / "张三诉李四").string()}, {"classification", "criminal"}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "root_already_registered");
    EXPECT_EQ(count("SELECT count(*) FROM case_files"), 1);
    // Still one row after the refusal, so a refused import is not audited. Attach and the analysis
    // operations differ: they do record refusals for a known case.
    EXPECT_EQ(audit_rows("import_case").size(), 1U);
}

TEST_F(McpWritesTest, ImportResultCarriesTheReason) {
    write_file(cases / "王五案" / "判决书.txt", "王五与赵六买卖合同纠纷一审判决书，判决被告支付货款。");
    auto done = import_case(context, Json{{"source_path", (cases / "王五案").string()}, {"classification", "civil_commercial"}});
    ASSERT_TRUE(done) << done.error().error;
    // Without a model either status is acceptable. What matters is that there is no job id and
    // that the note gives a reason; just the start of the note is compared, so the reason itself
    // may vary.
    EXPECT_TRUE((*done)["analysis_status"] == "unavailable" || (*done)["analysis_status"] == "failed") << done->dump();
    EXPECT_TRUE((*done)["analysis_job_id"].is_null());
    EXPECT_EQ((*done)["existing"], false);
    EXPECT_TRUE((*done)["note"].get<std::string>().starts_with("已登记为新案件，材料已清点；分析没能排队：")) << done->dump();
}

TEST_F(McpWritesTest, ImportOverTheFileLimitMakesNoCase) {
    // One file above the limit of 1000. The files are tiny, so it is the count and not the size
    // that is refused.
    for (int i = 0; i < 1001; ++i) write_file(cases / "大案" / ("证据" + std::to_string(i) + ".txt"), "证据材料内容，足够长的一段正文。");
    auto done = import_case(context, Json{{"source_path", (cases / "大案").string()}, {"classification", "criminal"}});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, "import_too_large");
    EXPECT_TRUE(done.error().error.starts_with("这个文件夹有 1001 个可处理文件")) << done.error().error;
    // The size gate has to act before anything is registered, or the refusal would leave an empty
    // case behind.
    EXPECT_EQ(count("SELECT count(*) FROM case_files"), 0);
}

TEST_F(McpWritesTest, AttachRegistersTheCopyAndAuditsEveryOutcome) {
    const std::string case_id = imported_case();
    ASSERT_FALSE(case_id.empty());
    const fs::path outside = fs::canonical(dir.path()) / "outside";
    write_file(outside / "补充证据.PDF", "%PDF-1.4 not really a pdf but a file");
    write_file(outside / "借条.txt", "借条：今借到张三人民币十万元整，借款人李四。");

    // No subdir is given, so the copy goes to 产出, which the attach creates because the import
    // wrote just the one text file.
    auto attached = attach_case_file(context, Json{{"case_id", case_id}, {"source_path", (outside / "借条.txt").string()}});
    ASSERT_TRUE(attached) << attached.error().error;
    EXPECT_EQ((*attached)["relative_path"], "产出/借条.txt");
    EXPECT_EQ((*attached)["registered"], true) << attached->dump();
    EXPECT_EQ((*attached)["sha256"], core::sha256_hex("借条：今借到张三人民币十万元整，借款人李四。"));
    EXPECT_TRUE(fs::exists(cases / "张三诉李四" / "产出" / "借条.txt"));

    // Covers two things at once: the capital .PDF becomes .pdf in the final name, and both missing
    // levels of the subdir are created. The content is not a real PDF, and the attach still
    // succeeds.
    auto upper = attach_case_file(context, Json{{"case_id", case_id},
                                                {"source_path", (outside / "补充证据.PDF").string()},
                                                {"subdir", "证据/补充"}});
    ASSERT_TRUE(upper) << upper.error().error;
    EXPECT_EQ((*upper)["relative_path"], "证据/补充/补充证据.pdf");

    // A name the inventory sets aside as a model's product is let through.
    write_file(outside / "案件总览.md", "# 案件总览\n\n原告张三与被告李四借款合同纠纷，借款十万元，约定三个月归还，到期未还。");
    auto lifted = attach_case_file(context, Json{{"case_id", case_id}, {"source_path", (outside / "案件总览.md").string()}});
    ASSERT_TRUE(lifted) << lifted.error().error;
    EXPECT_EQ((*lifted)["registered"], true) << lifted->dump();

    auto reserved = attach_case_file(context, Json{{"case_id", case_id},
                                                   {"source_path", (outside / "借条.txt").string()},
                                                   {"subdir", "卷宗装订"}});
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error().code, "subdir_reserved");

    auto missing = attach_case_file(context, Json{{"case_id", "no-such-case"}, {"source_path", "/x.pdf"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "case_not_found");

    // Five calls succeed or fail above, but there are four rows. The call with an unknown case id
    // is not recorded, while the refused subdir of a known case is, without a path because nothing
    // was copied.
    const auto rows = audit_rows("attach_case_file");
    EXPECT_EQ(rows, (std::vector<std::string>{"succeeded:-:产出/借条.txt", "succeeded:-:证据/补充/补充证据.pdf",
                                              "succeeded:-:产出/案件总览.md", "refused:subdir_reserved:-"}));
    // A successful row also has to describe the file that was written: its size, and its SHA-256
    // as 64 hex digits.
    EXPECT_EQ(count("SELECT count(*) FROM mcp_write_audit_events WHERE op = 'attach_case_file' AND outcome = "
                    "'succeeded' AND bytes > 0 AND length(sha256) = 64"),
              3);
}

// A copy that ends abnormally is answered with its own text and leaves no
// audit row, like the other internal failures; the next copy works.
TEST_F(McpWritesTest, ACopyThatEndsAbnormallyIsAnInternalFailure) {
    const std::string case_id = imported_case();
    ASSERT_FALSE(case_id.empty());
    const fs::path outside = fs::canonical(dir.path()) / "outside";
    write_file(outside / "借条.txt", "借条：今借到张三人民币十万元整，借款人李四。");
    const Json args{{"case_id", case_id}, {"source_path", (outside / "借条.txt").string()}};
    // A copy of the context that shares the same database, so audit_rows sees whatever this call
    // writes. The hook is set on the copy alone, and the later attach through the original context
    // runs undisturbed.
    McpWriteContext throwing = context;
    throwing.after_copy_chunk = [] { throw std::runtime_error("copy stopped"); };
    auto broken = attach_case_file(throwing, args);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, "internal");
    // The caller gets a fixed sentence. The text of the exception, "copy stopped", does not appear
    // in it.
    EXPECT_EQ(broken.error().error, "落盘线程异常结束");
    EXPECT_TRUE(audit_rows("attach_case_file").empty());
    EXPECT_FALSE(fs::exists(cases / "张三诉李四" / "产出" / "借条.txt"));
    auto attached = attach_case_file(context, args);
    ASSERT_TRUE(attached) << attached.error().error;
    // The plain name, without a suffix, shows that the failed copy did not leave the name taken.
    EXPECT_EQ((*attached)["relative_path"], "产出/借条.txt");
}

TEST_F(McpWritesTest, AttachToACaseWithoutAFolderIsRefusedAndAudited) {
    const std::string case_id = imported_case();
    ASSERT_FALSE(case_id.empty());
    db::testing::exec_unguarded(*context.database, "material_roots",
                                "DELETE FROM material_roots WHERE owner_id = '" + case_id + "'");
    // The source does not exist either, yet the answer is about the case. The case folder is
    // therefore looked up before the source is checked.
    auto refused = attach_case_file(context, Json{{"case_id", case_id}, {"source_path", "/x.pdf"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "case_has_no_material_root");
    EXPECT_EQ(audit_rows("attach_case_file"), std::vector<std::string>{"refused:case_has_no_material_root:-"});
}

TEST_F(McpWritesTest, AnalysisRefusesWhileAJobRunsAndResumesOnlyStoppedJobs) {
    const std::string case_id = imported_case();
    ASSERT_FALSE(case_id.empty());
    // The job rows below have to name the material root, so its id is fetched from the imported
    // case.
    const std::string root = [&] {
        auto conn = context.database->acquire();
        auto st = conn.value()->prepare_uncached("SELECT id FROM material_roots WHERE owner_id = '" + case_id + "'");
        return st && st->step().value_or(false) ? st->column_text(0) : std::string();
    }();
    // Inserts a job row directly in the wanted state, so no analysis has to run, and returns its
    // id.
    auto job = [&](const std::string& state, const std::string& updated_at) {
        const std::string id = core::new_uuid_v4();
        // Just these four states count as ended and get a terminal_at; a queued job has NULL
        // there.
        const bool terminal = state == "partial" || state == "succeeded" || state == "failed" || state == "cancelled";
        db::testing::exec_unguarded(
            *context.database, "analysis_jobs",
            "INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, "
            "scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, state, created_at, updated_at, "
            "terminal_at) VALUES ('" + id + "', '" + context.data_space_id + "', 'task-1', 'case_file', '" + case_id +
                "', '" + root + "', 1, 'initial_analysis', 'skills-1', '[]', '" + state + "', '" + updated_at + "', '" +
                updated_at + "', " + (terminal ? "'" + updated_at + "'" : "NULL") + ")");
        return id;
    };

    // No model: the re-analysis is refused with the settings' sentence.
    auto no_model = analyze_case(context, Json{{"case_id", case_id}});
    ASSERT_FALSE(no_model);
    EXPECT_EQ(no_model.error().code, "analysis_authority_unavailable");

    const std::string done = job("succeeded", "2026-01-02T00:00:00Z");
    auto not_resumable = retry_analysis(context, Json{{"case_id", case_id}, {"job_id", done}});
    ASSERT_FALSE(not_resumable);
    EXPECT_EQ(not_resumable.error().code, "job_not_resumable");
    EXPECT_EQ(not_resumable.error().error,
              "这个任务当前是“完成”（succeeded），不能继续。只有已暂停 / 等待模型 / 部分完成 / 失败的任务可以继续");
    // Without a job id the operation looks for a job itself. The succeeded one does not qualify,
    // so the answer is that there is none to retry, whereas naming it gave job_not_resumable.
    auto none = retry_analysis(context, Json{{"case_id", case_id}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, "no_retryable_job");

    // There is still no model, but the answer is now analysis_in_progress. The check for a running
    // job therefore comes before the one for the model settings.
    const std::string queued = job("queued", "2026-01-03T00:00:00Z");
    auto busy = analyze_case(context, Json{{"case_id", case_id}});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, "analysis_in_progress");
    EXPECT_NE(busy.error().error.find("job_id=" + queued + "，状态 排队中（queued）"), std::string::npos);

    auto archived = analyze_case(context, Json{{"case_id", "no-such-case"}});
    ASSERT_FALSE(archived);
    EXPECT_EQ(archived.error().code, "case_not_found");

    // As with attach, the unknown case id leaves no row, so three calls give two rows here.
    EXPECT_EQ(audit_rows("analyze_case"),
              (std::vector<std::string>{"refused:analysis_authority_unavailable:-", "refused:analysis_in_progress:-"}));
    EXPECT_EQ(audit_rows("retry_analysis"),
              (std::vector<std::string>{"refused:job_not_resumable:-", "refused:no_retryable_job:-"}));
}

// A part a killed copy left in a case folder is gone once the program's
// channel starts again.
TEST_F(McpWritesTest, TheChannelSweepsLeftoverPartsAtStart) {
    const std::string case_id = imported_case();
    ASSERT_FALSE(case_id.empty());
    const fs::path part = cases / "张三诉李四" / "产出" / ".qm-attach-0f0e.part";
    // Has the same prefix as a part but another ending, so the prefix alone must not be enough for
    // the sweep to remove a file.
    const fs::path kept = cases / "张三诉李四" / ".qm-attach-notes.txt";
    write_file(part, "half a file");
    write_file(kept, "not ours");
    // The host gets just the paths and the database, so it has to learn the case folders from
    // those.
    BridgeHostServices services;
    services.paths = paths;
    services.database = context.database;
    auto host = open_mcp_bridge_host(std::move(services));
    ASSERT_TRUE(host) << host.error();
    // Checked as soon as the host has opened, so the sweep has to be finished before
    // open_mcp_bridge_host returns.
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(cases / "张三诉李四" / "起诉状.txt"));
}

// With a model: the import queues the analysis, a second one is refused
// while it is queued, and a retry of the failed job after the model changed
// analyses anew instead of continuing.
TEST_F(McpWritesTest, ARetryAfterTheModelChangedAnalysesAnew) {
    auto runtime = std::make_shared<StandInRuntime>();
    auto services = std::make_shared<case_import::CaseImportServices>();
    services->database = context.database;
    services->runtime = std::make_shared<case_import::AnalysisRuntimeRegistry>();
    services->runtime->set(runtime);
    int wakeups = 0;
    services->analysis_wakeup = [&] { ++wakeups; };
    // Has to be set before the import below, because the import queues the analysis through it.
    // Without it the case would be registered with no job.
    context.analysis = make_analysis_handoff(services);

    const std::string case_id = imported_case();
    ASSERT_FALSE(case_id.empty());
    // Returns id and state as one text, "id:state", of the first job in the given order, or an
    // empty string if there is none. A UUID has no colon, so the id is the part before the first
    // one.
    auto job_of = [&](const std::string& order) {
        auto conn = context.database->acquire();
        auto st = conn.value()->prepare_uncached("SELECT id || ':' || state FROM analysis_jobs WHERE owner_id = '" +
                                                 case_id + "' ORDER BY " + order + " LIMIT 1");
        return st && st->step().value_or(false) ? st->column_text(0) : std::string();
    };
    const std::string first = job_of("created_at");
    ASSERT_TRUE(first.ends_with(":queued")) << first;
    const std::string job_id = first.substr(0, first.find(':'));
    auto busy = analyze_case(context, Json{{"case_id", case_id}});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, "analysis_in_progress");

    // Puts the queued job into the failed state by hand, together with its end time. That makes it
    // a job that can be retried and clears the way for a new one.
    db::testing::exec_unguarded(*context.database, "analysis_jobs",
                                "UPDATE analysis_jobs SET state = 'failed', terminal_at = updated_at WHERE id = '" +
                                    job_id + "'");
    runtime->model = "deepseek-reasoner";
    // No job id is given, so the operation has to find the failed job itself; original_job_id
    // below shows that it did.
    auto retried = retry_analysis(context, Json{{"case_id", case_id}});
    ASSERT_TRUE(retried) << retried.error().code << " " << retried.error().error;
    EXPECT_EQ((*retried)["mode"], "reanalyzed") << retried->dump();
    EXPECT_EQ((*retried)["reason_code"], "model_changed");
    EXPECT_EQ((*retried)["original_job_id"], job_id);
    // The analysis runs as a new job with its own id, and the failed one is still named as the
    // original. Continuing the old job would have kept its id.
    EXPECT_NE((*retried)["analysis_job_id"], job_id);
    EXPECT_GT(wakeups, 0);
    EXPECT_EQ(audit_rows("retry_analysis"), std::vector<std::string>{"succeeded:-:-"});
}

}  // namespace
}  // namespace qm::mcp_server
