/*
 * Checks the shared helpers one by one, each against what it needs. The message, receipt and
 * path-text tests use plain values. The containment tests build a real folder with links in a
 * temporary directory, since the result depends on the file system. The scan generation and
 * exclusion view tests insert rows into the fixture's database. Expected sentences and JSON are
 * written out in full, so a change of wording or key order fails here.
 */
#include "case/material_actions/material_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "foundation/base/diagnostic_log.h"
#include "foundation/db/db_test_support.h"
#include "case/materials/source_view_test_support.h"

namespace qm::material_actions {
namespace {

using analysis_jobs::AnalysisJobControlAction;
using analysis_jobs::AnalysisJobControlError;
using K = AnalysisJobControlError::Kind;

// Searches for part of a line, so whatever the logger puts before or after the text does not
// matter.
bool logged(const std::string& line) {
    for (const auto& l : base::recent_log_lines())
        if (l.find(line) != std::string::npos) return true;
    return false;
}

TEST(ControlFailureMessage, SentenceByKindWithTheCodeInBracketsAndTheDetailOnlyInTheLog) {
    // One row for each error kind, with invalid_state twice because its sentence also depends on
    // the action. A new kind should get a row here.
    const std::tuple<K, AnalysisJobControlAction, std::string> cases[] = {
        {K::invalid_input, AnalysisJobControlAction::retry_failures,
         "这次操作的请求与当前页面不一致，请刷新页面后再操作（invalid_input）"},
        {K::request_conflict, AnalysisJobControlAction::exclude_failures,
         "这次操作的请求与当前页面不一致，请刷新页面后再操作（request_conflict）"},
        {K::owner_unavailable, AnalysisJobControlAction::retry_failures,
         "案件已归档或不可用，无法操作这轮材料分析（owner_unavailable）"},
        {K::invalid_state, AnalysisJobControlAction::retry_failures,
         "当前分析任务的状态不支持这个操作，请刷新页面查看最新状态（invalid_state）"},
        {K::invalid_state, AnalysisJobControlAction::exclude_failures,
         "这轮分析已经结束，不能再批量排除；请在材料卡片的「…」菜单里逐份点「排除这份材料」（invalid_state）"},
        {K::corrupt_operation, AnalysisJobControlAction::retry_failures,
         "材料处理状态没有保存成功，请稍后重试；反复出现请提交反馈（corrupt_operation）"},
        {K::database_failure, AnalysisJobControlAction::retry_failures,
         "材料处理状态没有保存成功，请稍后重试；反复出现请提交反馈（database_failure）"},
        {K::not_found, AnalysisJobControlAction::retry_failures,
         "材料处理状态已经更新，请刷新页面后再操作（not_found）"},
        {K::revision_conflict, AnalysisJobControlAction::retry_failures,
         "材料处理状态已经更新，请刷新页面后再操作（revision_conflict）"},
        {K::checkpoint_mismatch, AnalysisJobControlAction::exclude_failures,
         "材料处理状态已经更新，请刷新页面后再操作（checkpoint_mismatch）"},
        {K::failure_set_mismatch, AnalysisJobControlAction::exclude_failures,
         "材料处理状态已经更新，请刷新页面后再操作（failure_set_mismatch）"},
        {K::already_claimed, AnalysisJobControlAction::retry_failures,
         "材料处理状态已经更新，请刷新页面后再操作（already_claimed）"},
    };
    // The detail "note" is passed for every kind, and the exact comparison proves that it does not
    // leak into the answer.
    for (const auto& [kind, action, sentence] : cases)
        EXPECT_EQ(format_material_control_failure("control_material_failure_batch", action, {kind, "note"}), sentence);

    // A database failure has its detail logged, so both halves are checked: the cause is absent
    // from the answer and present in the log line, after the error's own text.
    const std::string answer = format_material_control_failure("control_material_failure_batch",
                                                               AnalysisJobControlAction::exclude_failures,
                                                               {K::database_failure, "database is locked"});
    EXPECT_EQ(answer.find("database is locked"), std::string::npos);
    EXPECT_TRUE(logged("[material_actions] command=control_material_failure_batch action=exclude_failures "
                       "code=database_failure failed: AnalysisJob 控制数据库失败: database is locked"));
}

TEST(ControlOperationView, KeysInOrderAndCompletedAtNullUntilCompleted) {
    analysis_jobs::AnalysisJobControlSummary s;
    s.operation_id = "op-1";
    s.request_id = "req-1";
    s.analysis_job_id = "job-1";
    s.requested_at = "2026-05-01T08:00:00+00:00";
    s.expected_job_revision = 4;
    s.action = AnalysisJobControlAction::retry_failures;
    s.state = analysis_jobs::AnalysisJobControlState::requested;
    // Compares the serialised text instead of single keys, which pins the key order as well. The
    // operation revision was not set above and shows its default, 0.
    EXPECT_EQ(material_control_operation_view(s).dump(),
              "{\"operationId\":\"op-1\",\"requestId\":\"req-1\",\"analysisJobId\":\"job-1\","
              "\"action\":\"retry_failures\",\"state\":\"requested\",\"expectedJobRevision\":4,"
              "\"operationRevision\":0,\"requestedAt\":\"2026-05-01T08:00:00+00:00\",\"completedAt\":null}");
    s.completed_at = s.requested_at;
    s.state = analysis_jobs::AnalysisJobControlState::applied;
    EXPECT_EQ(material_control_operation_view(s)["completedAt"], "2026-05-01T08:00:00+00:00");
}

TEST(MaterialPathBounds, RefusesEscapesAndKeepsPlainNames) {
    // " 前导空格.pdf" shows that the blank check does not strip the name, and "C:notes.txt" that a
    // drive-like prefix is an ordinary name here.
    for (const char* ok : {"证据/起诉状.pdf", "a", " 前导空格.pdf", "a\\b.pdf", "C:notes.txt"})
        EXPECT_TRUE(check_material_path_bounds(ok)) << ok;
    // The slash cases fail on an empty component: the last one in "证据/", the middle one in
    // "证据//a.pdf". "a/../b" is refused although it would stay inside the root, because any ".."
    // component is enough.
    for (const char* bad : {"", "   ", "/etc/passwd", "证据/", "证据//a.pdf", "./a.pdf", "a/./b", "a/../b", ".."}) {
        auto r = check_material_path_bounds(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "材料路径越界（绝对路径、盘符或 ..），拒绝排除");
    }
}

class FileInsideRoot : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the temporary directory can be canonicalised, as "case" does not exist yet.
        // Resolving it first keeps a link in the system's temporary path out of the expected
        // locations.
        root = std::filesystem::canonical(dir.path()) / "case";
        outside = std::filesystem::canonical(dir.path()) / "other";
        qm::testing::write_file(root / "证据/a.pdf", "a");
        qm::testing::write_file(outside / "b.pdf", "b");
        // Two kinds of escape: here the last component is a link, below a folder on the way is
        // one. They are caught by different checks and so give different messages.
        std::filesystem::create_symlink(outside / "b.pdf", root / "link.pdf");
        std::filesystem::create_directory_symlink(outside, root / "linked-folder");
    }
    static materials::NativeRelativePath rel(const std::string& p) {
        // The third value is the name after the last "/". Without a slash rfind returns npos, and
        // npos + 1 wraps to 0, so "link.pdf" is taken whole.
        return {p, p, p.substr(p.rfind('/') + 1), materials::NativePathCodec::unix_bytes};
    }
    qm::testing::TempDir dir;
    std::filesystem::path root, outside;
};

TEST_F(FileInsideRoot, AcceptsAFileOfTheFolderAndRefusesLinksAndEscapes) {
    EXPECT_TRUE(check_material_file_inside_root(root.string(), rel("证据/a.pdf")));
    // A path recorded by the Windows generation separates with "\".
    EXPECT_TRUE(check_material_file_inside_root(
        root.string(), {"证据\\a.pdf", "证据/a.pdf", "a.pdf", materials::NativePathCodec::legacy_utf8}));

    auto link = check_material_file_inside_root(root.string(), rel("link.pdf"));
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), "材料是符号链接，拒绝排除（防止越出案件材料文件夹）");

    // The file itself is plain, but a folder on the way leads out.
    auto through = check_material_file_inside_root(root.string(), rel("linked-folder/b.pdf"));
    // lstat follows the linked folder and finds a regular file, so this refusal can only come from
    // comparing the resolved paths.
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error(), "材料路径越出案件材料文件夹，拒绝排除");

    // A sibling folder whose name merely starts like the root is outside.
    qm::testing::write_file(root.string() + "-2/c.pdf", "c");
    // This function does not refuse ".." in the text; that is the task of
    // check_material_path_bounds. The path resolves to ".../case-2/c.pdf", which a plain string
    // comparison with ".../case" would accept as a prefix.
    auto sibling = check_material_file_inside_root(root.string(), rel("../case-2/c.pdf"));
    ASSERT_FALSE(sibling);
    EXPECT_EQ(sibling.error(), "材料路径越出案件材料文件夹，拒绝排除");

    // Fails at the first file system call, before anything is resolved, so the message is the one
    // about reading the file's state.
    auto gone = check_material_file_inside_root(root.string(), rel("证据/没有.pdf"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "读取材料文件状态失败:No such file or directory (os error 2)");
}

class ScanGenerationAndPrelinkView : public materials::testing::SourceViewFixture {
protected:
    // Observations given the same `source_ref` count as one source seen again, which is how the
    // view finds a newer path. The other columns hold filler the tests do not look at.
    void observe_prelink(const std::string& id, const std::string& source_ref, int generation, const std::string& path,
                         const std::string& observed_at = kT) {
        exec("INSERT INTO prelink_material_observations (id, data_space_id, material_root_id, source_ref, "
             "scan_generation, relative_path, file_name, file_identity, source_sha256, byte_size, access_state, "
             "observed_at) VALUES ('" + id + "', '" + space + "', '" + root_id + "', '" + source_ref + "', " +
             std::to_string(generation) + ", '" + path + "', 'f', 'linux:1:2', '" + std::string(64, 'a') +
             "', 1, 'accessible', '" + observed_at + "')");
    }
    int64_t generation() {
        auto conn = database().acquire();
        auto g = read_current_scan_generation(conn.value().get(), space, root_id);
        EXPECT_TRUE(g) << g.error();
        // Gives -1 after a failed read, which cannot be mistaken for the 0 of a root without
        // observations.
        return g.value_or(-1);
    }
};

TEST_F(ScanGenerationAndPrelinkView, GenerationIsTheHighestOverBothObservationTables) {
    // The steps build on one another in the same database: no rows, then generation 2 in the
    // material table alone, then 3 from the pre-link table. The middle step would fail if an empty
    // table turned the whole result into NULL.
    EXPECT_EQ(generation(), 0);
    add_material("a.pdf", "bytes", "text", 2);
    EXPECT_EQ(generation(), 2);
    observe_prelink(core::new_uuid_v4(), "source:x", 3, "b.pdf");
    EXPECT_EQ(generation(), 3);
}

TEST_F(ScanGenerationAndPrelinkView, PrelinkViewNamesTheSourcesNewestPath) {
    const std::string first = core::new_uuid_v4();
    observe_prelink(first, "source:x", 1, "旧/合同.pdf");
    const std::string exclusion = core::new_uuid_v4();
    // The exclusion is tied to the first observation by its id and to the source by `source_ref`.
    // The first link supplies the fallback path, the second leads to later observations.
    exec("INSERT INTO prelink_material_exclusions (id, data_space_id, material_root_id, observation_id, source_ref, "
         "source, state, reason_code, created_by_principal_id, revision, created_at, updated_at) VALUES ('" +
         exclusion + "', '" + space + "', '" + root_id + "', '" + first + "', 'source:x', 'user', 'active', "
         "'user_excluded', '" + principal + "', 0, '" + kT + "', '" + kT + "')");
    auto view = load_prelink_exclusion_view(pool(), space, root_id, exclusion);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->dump(), "{\"id\":\"" + exclusion + "\",\"materialRootId\":\"" + root_id +
                                "\",\"targetKind\":\"prelink_source\",\"documentLinkId\":null,"
                                "\"relativePath\":\"旧/合同.pdf\",\"recursive\":null,\"source\":\"user\","
                                "\"state\":\"active\",\"reasonCode\":\"user_excluded\",\"revision\":0,"
                                "\"createdAt\":\"" + kT + "\",\"updatedAt\":\"" + kT + "\"}");

    // The exclusion row is untouched and still points at the first observation; only a later
    // generation of the same source is added, and the view must switch to its path.
    observe_prelink(core::new_uuid_v4(), "source:x", 2, "新/合同.pdf");
    EXPECT_EQ((*load_prelink_exclusion_view(pool(), space, root_id, exclusion))["relativePath"], "新/合同.pdf");

    // The exclusion exists, but under another root. It must read as not found instead of being
    // shown for the wrong root.
    auto other_root = load_prelink_exclusion_view(pool(), space, "another-root", exclusion);
    ASSERT_FALSE(other_root);
    EXPECT_EQ(other_root.error(), "读取材料排除失败:" + db::DbError::row_not_found().text());
}

}  // namespace
}  // namespace qm::material_actions
