/*
 * Tests the report chain against a migrated test database and real artifact files, first through
 * its functions and then through its commands. ReportChainTest builds a case with an overview, an
 * ordinary document and a recognition draft, and its helpers save versions and write artifacts.
 * The two command fixtures put a command table and managed state on top, and their tests drop to a
 * single data space before a command can succeed. Many tests use tables in which an expected error
 * text, or its absence, picks the branch that is checked.
 */
#include "workspace/workbench/report_chain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/commands/path_grants.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/db_test_support.h"
#include "documents/export/export.h"
#include "fs_test_support.h"
#include "workspace/workbench/artifact_content.h"
#include "workspace/workbench/artifact_versions.h"
#include "workspace/workbench/workbench_test_fixture.h"

namespace qm::workbench {
namespace {

namespace fs = std::filesystem;
using testing::kT;

// A case whose workspace holds the three kinds of report and a recognition
// draft: the overview report at document version 5 with two report
// versions (the second one on document version 5), an ordinary document
// of two versions, and report artifacts whose files lie in the artifacts
// folder.
class ReportChainTest : public testing::WorkbenchFixture {
protected:
    // The order matters: the workspace needs the case, the report head needs the workspace and the
    // overview document, and the report versions need the head's id.
    void SetUp() override {
        WorkbenchFixture::SetUp();
        paths = db::testing::fresh_layout(dir);
        fs::create_directories(paths.artifacts_dir);
        case_id = insert_case();
        workspace = committed_workspace(WorkspaceScope::for_case(case_id));

        overview = committed_document(workspace, "案件总览");
        // Five saves give document versions 1 to 5, each body naming its own number, so a test can
        // tell from the text which version was read.
        for (int v = 1; v <= 5; ++v) save(overview, "# 案件总览\n\n第 " + std::to_string(v) + " 版");
        const std::string head = core::new_uuid_v4();
        exec("INSERT INTO case_overview_report_heads (id, data_space_id, case_file_id, workspace_id, document_id, "
             "created_at, updated_at) VALUES (" + q(head) + ", " + q(space) + ", " + q(case_id) + ", " + q(workspace) +
             ", " + q(overview) + ", " + q(kT) + ", " + q(kT) + ")");
        // Report version 1 on document version 1; the lawyer saved three by
        // hand before report version 2 went onto document version 5.
        std::string rows;
        // Builds one VALUES list for both rows; the comma is put before a row only once rows holds
        // something. The first number is the report version, the second the document version it
        // points to.
        for (auto [report, document] : {std::pair{1, 1}, std::pair{2, 5}})
            rows += std::string(rows.empty() ? "" : ", ") + "(" + q(core::new_uuid_v4()) + ", " + q(space) + ", " +
                    q(case_id) + ", " + q(head) + ", " + std::to_string(report) + ", 'generated', 'cat-1', " +
                    q(std::string(64, 'b')) + ", " + q(overview) + ", " + std::to_string(document) + ", " +
                    q(std::string(64, 'b')) + ", 'job-1', 'run-1', 'ses-1', " + q(kT) + ")";
        // The job, run and session ids in these rows are plain literals for which this fixture
        // inserts no rows of their own.
        db::testing::exec_unguarded(database(), "case_overview_report_versions",
                                    "INSERT INTO case_overview_report_versions (id, data_space_id, case_file_id, "
                                    "report_head_id, report_version, origin_kind, catalog_id, catalog_manifest_sha256, "
                                    "workbench_document_id, workbench_document_version, body_sha256, analysis_job_id, "
                                    "writer_run_id, writer_session_id, created_at) VALUES " + rows);

        // Has no report head, so it is counted by its own versions: 1 is the first draft, 2 the
        // final text.
        ordinary = committed_document(workspace, "代理词");
        save(ordinary, "代理词初稿");
        save(ordinary, "代理词正文");

        // Saved like any other document and so has a readable version 1; what keeps it out of the
        // chain is the link row inserted next.
        draft = committed_document(workspace, "借条.pdf（识别稿）");
        save(draft, "借条正文");
        db::testing::exec_unguarded(database(), "material_workspace_documents",
                                    "INSERT INTO material_workspace_documents (data_space_id, analysis_job_id, "
                                    "source_view_id, document_id, source_sha256, created_at, updated_at) VALUES (" +
                                        q(space) + ", 'job-1', 'sv-1', " + q(draft) + ", " + q(std::string(64, 'c')) +
                                        ", " + q(kT) + ", " + q(kT) + ")");
    }

    // Adds one version to a document. The ASSERTs leave this helper but not the calling test,
    // which then runs on without the version.
    void save(const std::string& document, const std::string& body) {
        // The save takes the document's revision, which moves with earlier saves, so it is read
        // afresh instead of being counted here.
        const int64_t revision = count("SELECT revision FROM workbench_documents WHERE id = " + q(document));
        auto txn = db::begin_immediate_transaction(database().pool());
        ASSERT_TRUE(txn);
        auto saved = save_workbench_document_version(txn->conn(),
                                                     {space, document, revision, body, principal, std::nullopt, std::nullopt});
        ASSERT_TRUE(saved) << saved.error().text();
        ASSERT_TRUE(txn->commit());
    }

    // An artifact of `kind` in the case's workspace with one version per
    // body, each written by the managed writer.
    std::string artifact(const std::string& kind, const std::vector<std::string>& bodies, const std::string& title = "风险报告") {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO workbench_artifacts (id, data_space_id, workspace_id, kind, title, created_at, updated_at) "
             "VALUES (" + q(id) + ", " + q(space) + ", " + q(workspace) + ", " + q(kind) + ", " + q(title) + ", " + q(kT) +
             ", " + q(kT) + ")");
        for (const auto& body : bodies) {
            // The file is written first because the version row needs the locator, digest and size
            // that the writer returns.
            const ManagedArtifactContent c = write_managed_artifact_content(paths, id, body).value();
            auto txn = db::begin_immediate_transaction(database().pool());
            // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that
            // returns a value.
            EXPECT_TRUE(txn);
            auto n = append_workbench_artifact_version(txn->conn(), space, id, principal, c.content_locator,
                                                       c.content_sha256, c.byte_size, std::nullopt);
            EXPECT_TRUE(n) << n.error().text();
            EXPECT_TRUE(txn->commit());
        }
        return id;
    }
    // The stored locator is relative to the artifacts folder. Tests use this path to change or
    // remove a file behind the database's back.
    fs::path version_file(const std::string& artifact_id, int version) {
        return paths.artifacts_dir / text("SELECT content_locator FROM workbench_artifact_versions WHERE artifact_id = " +
                                          q(artifact_id) + " AND version = " + std::to_string(version));
    }

    // Loads a version for the fixture's case. An empty ds stands for the fixture's own data space;
    // passing other_space tests the boundary between the two.
    std::expected<CaseReportVersionText, std::string> read(const std::string& report, const std::string& kind,
                                                           int64_t version, std::string ds = {}) {
        return load_case_report_version(database().pool(), paths, ds.empty() ? space : ds,
                                        {case_id, report, kind, version});
    }

    qm::testing::TempDir dir;
    base::V5Paths paths;
    std::string case_id, workspace, overview, ordinary, draft;
};

TEST_F(ReportChainTest, AVersionIsReadByWhatTheChainNamesIt) {
    // Three artifacts that differ in kind: two kinds are on the loader's list, completed_document
    // is not.
    const std::string report = artifact("report", {"# 风险报告\n\n初版", "# 风险报告\n\n第二版"});
    const std::string finished = artifact("completed_document", {"# 起诉状"});
    const std::string legacy = artifact("legacy_full_report", {"# 完整报告"}, "完整报告");
    // An empty error means that the read must succeed with this title and markdown; otherwise
    // those two fields aren't looked at.
    struct Case {
        std::string name, report_id, kind;
        int64_t version;
        std::string title, markdown, error;
    };
    // The overview rows show the two ways of counting: report version 2 must give the body of
    // document version 5, and report version 3 must be missing although document version 3 exists.
    // The mismatched kinds show that an id is looked up in the table its kind names and nowhere
    // else.
    const std::vector<Case> cases = {
        {"overview by report version 1", overview, "workbench_document", 1, "案件总览", "# 案件总览\n\n第 1 版", ""},
        {"overview by report version 2", overview, "workbench_document", 2, "案件总览", "# 案件总览\n\n第 5 版", ""},
        {"overview report version 3", overview, "workbench_document", 3, "", "", "报告文稿版本不存在"},
        {"overview as its own kind", overview, "case_overview_report", 1, "", "", "报告来源类型无效"},
        {"version 0", overview, "workbench_document", 0, "", "", "报告版本无效"},
        {"ordinary document", ordinary, "workbench_document", 2, "代理词", "代理词正文", ""},
        {"ordinary document's missing version", ordinary, "workbench_document", 3, "", "", "报告文稿版本不存在"},
        {"recognition draft", draft, "workbench_document", 1, "", "", "报告文稿版本不存在"},
        {"report artifact", report, "workbench_artifact", 2, "风险报告", "# 风险报告\n\n第二版", ""},
        {"legacy report artifact", legacy, "workbench_artifact", 1, "完整报告", "# 完整报告", ""},
        {"artifact of a non-report kind", finished, "workbench_artifact", 1, "", "", "报告产物版本不存在"},
        {"document named as an artifact", ordinary, "workbench_artifact", 1, "", "", "报告产物版本不存在"},
        {"artifact named as a document", report, "workbench_document", 1, "", "", "报告文稿版本不存在"},
        {"unknown kind", report, "artifact", 1, "", "", "报告来源类型无效"},
    };
    for (const auto& c : cases) {
        auto got = read(c.report_id, c.kind, c.version);
        // ASSERT guards the dereference that follows: reading the value of a failed result, or the
        // error of a good one, isn't allowed.
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(got->title, c.title) << c.name;
            EXPECT_EQ(got->markdown, c.markdown) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        }
    }
    EXPECT_EQ(case_report_version_text_to_json({"案件总览", "正文"}), (core::Json{{"title", "案件总览"}, {"markdown", "正文"}}));
}

TEST_F(ReportChainTest, AnArtifactFileIsVerifiedBeforeItsTextIsGiven) {
    // `replaced` is the new file content, with two special values: empty leaves the file as
    // written, and "<removed>" deletes it.
    struct Case {
        std::string name, body, replaced, error;
    };
    // The first row swaps in text of the same length, 8 bytes in UTF-8 before and after, so the
    // size still fits and the digest has to catch it. The white-space body includes a full-width
    // space, which must count as blank too. The bytes that aren't UTF-8 are left as written, so
    // digest and size agree and the encoding check is what refuses them.
    const std::vector<Case> cases = {
        {"changed on disk", "# 原文", "# 改过", "受管产物版本摘要不匹配"},
        {"only white space", " \n\t　\n", "", "报告产物正文为空"},
        {"not UTF-8", std::string("\xff\xfe") + " 报告", "", "报告产物不是 UTF-8 文本"},
        {"removed", "# 原文", "<removed>", ""},
    };
    for (const auto& c : cases) {
        // A new artifact per row keeps one row's damage away from the next.
        const std::string id = artifact("report", {c.body});
        if (c.replaced == "<removed>") fs::remove(version_file(id, 1));
        else if (!c.replaced.empty()) qm::testing::write_file(version_file(id, 1), c.replaced);
        auto got = read(id, "workbench_artifact", 1);
        ASSERT_FALSE(got) << c.name;
        // For the removed file the exact text isn't fixed here, just that there is one.
        if (!c.error.empty()) EXPECT_EQ(got.error(), c.error) << c.name;
        else EXPECT_FALSE(got.error().empty()) << c.name;
    }
}

TEST_F(ReportChainTest, TheCaseIsCheckedFirstAndOnlyItsOwnWorkspaceCounts) {
    // Another data space, or another case, sees nothing of this one's chain.
    EXPECT_EQ(read(overview, "workbench_document", 0, other_space).error(), "案件报告 scope 不存在或已归档");
    // This case is live, so the scope check passes for it and the refusals below come from the
    // document lookup.
    const std::string other_case = insert_case();
    auto foreign = load_case_report_version(database().pool(), paths, space, {other_case, ordinary, "workbench_document", 2});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "报告文稿版本不存在");
    EXPECT_EQ(archive_case_report(database().pool(), space, other_case, ordinary, "workbench_document").error(),
              "报告文稿不存在或已删除");
    // A workspace that is not the case's own (a standalone one) holds no reports of the case.
    const std::string loose = committed_document(committed_workspace(), "散稿");
    save(loose, "散稿正文");
    // The document and its version 1 exist and are live; the workspace's scope is what excludes
    // them.
    EXPECT_EQ(read(loose, "workbench_document", 1).error(), "报告文稿版本不存在");
    // Shows that the case passes now, so the refusals after the update below come from the
    // archiving alone.
    EXPECT_TRUE(ensure_case_report_scope(database().pool(), space, case_id));

    // An archived case refuses every read and archive before the version or kind is looked at.
    exec("UPDATE case_files SET archived_at = " + q(kT) + " WHERE id = " + q(case_id));
    // Version 0 would be refused by itself, so getting the case's text proves that the case is
    // checked first. The next line does the same with an unknown kind.
    EXPECT_EQ(read(overview, "workbench_document", 0).error(), "案件报告 scope 不存在或已归档");
    EXPECT_EQ(read(overview, "no_such_kind", 1).error(), "案件报告 scope 不存在或已归档");
    // For a live case this kind gets the text about unsupported deletion; here the case's own
    // refusal has to win.
    EXPECT_EQ(archive_case_report(database().pool(), space, case_id, ordinary, "workbench_artifact").error(),
              "案件报告 scope 不存在或已归档");
    EXPECT_EQ(ensure_case_report_scope(database().pool(), space, case_id).error(), "案件报告 scope 不存在或已归档");
}

TEST_F(ReportChainTest, OnlyAnOrdinaryReportDocumentIsArchived) {
    const std::string report = artifact("report", {"# 风险报告"});
    // The fixed arguments are filled in here, so the checks below differ in id and kind alone.
    auto archive = [&](const std::string& id, const std::string& kind) {
        return archive_case_report(database().pool(), space, case_id, id, kind);
    };
    // Refused by its kind, before the artifact's id is looked up.
    EXPECT_EQ(archive(report, "workbench_artifact").error(), "该类报告成果暂不支持删除");
    // Passes the kind check, is found as a live document, and is then refused by the head flag
    // that comes with the row.
    EXPECT_EQ(archive(overview, "workbench_document").error(),
              "案件总览报告不能在成果库删除；需要更新时请用「重新分析」。");
    EXPECT_EQ(archive(core::new_uuid_v4(), "workbench_document").error(), "报告文稿不存在或已删除");
    // After three refusals no document of the workspace may carry an archive time.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_documents WHERE archived_at IS NOT NULL AND workspace_id = " +
                    q(workspace)),
              0);

    // A second principal in the data space: the workbench's archive fails closed.
    const std::string second = core::new_uuid_v4();
    exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" + q(second) +
         ", " + q(space) + ", 'local_user', " + q(core::new_uuid_v4()) + ", " + q(kT) + ")");
    // This text comes from the workbench's archive, after the chain's own checks have let the
    // document through.
    EXPECT_EQ(archive(ordinary, "workbench_document").error(), "当前 DataSpace principal 不唯一或缺失,宿主命令 fail-closed");
    // The query selects a condition, so 1 means that the document is still unarchived.
    EXPECT_EQ(count("SELECT archived_at IS NULL FROM workbench_documents WHERE id = " + q(ordinary)), 1);
    // Taken out again so that the same archive call can succeed next.
    exec("DELETE FROM execution_principals WHERE id = " + q(second));

    ASSERT_TRUE(archive(ordinary, "workbench_document"));
    // The newest event of this document must be the archive, which shows that it went through the
    // workbench's audited path.
    EXPECT_EQ(text("SELECT action FROM workbench_audit_events WHERE subject_id = " + q(ordinary) +
                   " ORDER BY id DESC LIMIT 1"),
              "archived");
    // The lookup sees live documents alone, so a second archive finds nothing, and the same holds
    // for the read below.
    EXPECT_EQ(archive(ordinary, "workbench_document").error(), "报告文稿不存在或已删除");
    EXPECT_EQ(read(ordinary, "workbench_document", 2).error(), "报告文稿版本不存在");
    // The versions stay, and the overview is read as before.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_document_versions WHERE document_id = " + q(ordinary)), 2);
    EXPECT_TRUE(read(overview, "workbench_document", 2));
}

// The two commands on the host's one data space.
class ReportChainCommandsTest : public testing::CommandsOn<ReportChainTest> {
protected:
    // The base SetUp comes first because it fills `paths`, which is then copied into the managed
    // state where the commands fetch it.
    void SetUp() override {
        CommandsOn::SetUp();
        // No learned-template source is given here, so the default empty one is registered.
        register_workbench_report_chain_commands(table);
        state.manage(std::make_shared<base::V5Paths>(paths));
    }
};

TEST_F(ReportChainCommandsTest, TheCommandsAnswerForTheHostsOneDataSpaceOnly) {
    const core::Json read_args{{"caseFileId", case_id}, {"reportId", overview}, {"sourceKind", "workbench_document"},
                               {"version", 2}};
    const core::Json archive_args{{"caseFileId", case_id}, {"reportId", ordinary}, {"sourceKind", "workbench_document"}};
    // Two data spaces: neither command chooses between them.
    for (const auto& [name, args] : {std::pair{"read_case_report_version_v5", read_args},
                                     std::pair{"archive_case_report_v5", archive_args}}) {
        // The fixture starts with two data spaces, and both commands must refuse before they touch
        // a report.
        auto refused = call(name, args);
        ASSERT_FALSE(refused.ok()) << name;
        // A failure's body is the text as a JSON string, hence the quotes inside the literal.
        EXPECT_EQ(refused.body(), "\"v5 data_space 不唯一,宿主命令 fail-closed\"") << name;
    }
    // The refused archive must have left the document as it was.
    EXPECT_EQ(count("SELECT archived_at IS NULL FROM workbench_documents WHERE id = " + q(ordinary)), 1);

    // From here on the host has one data space, so the calls just refused can go through with the
    // same arguments.
    leave_one_data_space();
    auto text_of = call("read_case_report_version_v5", read_args);
    ASSERT_TRUE(text_of.ok()) << text_of.body();
    // Compared as raw text, which also fixes the key order, title before markdown. Report version
    // 2 again yields the body of document version 5.
    EXPECT_EQ(text_of.body(), R"({"title":"案件总览","markdown":"# 案件总览\n\n第 5 版"})");
    auto overview_kept = call("archive_case_report_v5", core::Json{{"caseFileId", case_id}, {"reportId", overview},
                                                                   {"sourceKind", "workbench_document"}});
    ASSERT_FALSE(overview_kept.ok());
    EXPECT_EQ(overview_kept.body(), "\"案件总览报告不能在成果库删除；需要更新时请用「重新分析」。\"");
    auto archived = call("archive_case_report_v5", archive_args);
    ASSERT_TRUE(archived.ok()) << archived.body();
    // Archiving has nothing to return, so success is a JSON null.
    EXPECT_EQ(archived.body(), "null");
    // The version argument is left out, and the failure has to name it.
    auto missing = call("read_case_report_version_v5", core::Json{{"caseFileId", case_id}, {"reportId", overview},
                                                                  {"sourceKind", "workbench_document"}});
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.body().find("version"), std::string::npos) << missing.body();
}

TEST_F(ReportChainCommandsTest, AVersionIsExportedWhereTheSaveDialogAnswered) {
    leave_one_data_space();
    qm::testing::TempDir out;
    const std::string page = (out / "总览.html").string();
    // Stands in for the user's choice in the save dialog; the exporter writes to granted paths
    // only.
    commands::path_grants().grant_save(page);
    const auto args = [&](std::int64_t version, const std::string& format, const std::string& path) {
        return core::Json{{"caseFileId", case_id}, {"reportId", overview}, {"sourceKind", "workbench_document"},
                          {"version", version},  {"format", format},      {"savePath", path}};
    };
    // The version is read first: a missing one is named whatever the format.
    auto missing = call("export_case_report_version_v5", args(99, "PDF", page));
    // Both the version 99 and the format "PDF" would be refused; the answer must be about the
    // version.
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.body(), "\"报告文稿版本不存在\"");
    // With a version that exists, the format is next to be refused. It is matched by case: "PDF"
    // fails where "pdf" is accepted.
    auto bad_format = call("export_case_report_version_v5", args(2, "PDF", page));
    ASSERT_FALSE(bad_format.ok());
    EXPECT_EQ(bad_format.body(), "\"报告导出格式只支持 html、docx 或 pdf\"");

    // The one grant made above still serves here, so the two refusals before it didn't use it up.
    auto written = call("export_case_report_version_v5", args(2, "html", page));
    ASSERT_TRUE(written.ok()) << written.body();
    // The answer is the path written to, as a JSON string.
    EXPECT_EQ(written.body(), core::Json(page).dump());
    std::ifstream in(page);
    const std::string html{std::istreambuf_iterator<char>(in), {}};
    // The report's title must reach the page as its cover heading, and the body must be that of
    // document version 5.
    EXPECT_NE(html.find("<h1 class=\"cover-title\">案件总览</h1>"), std::string::npos);
    EXPECT_NE(html.find("第 5 版"), std::string::npos);
    // The grant was used up by that write.
    auto again = call("export_case_report_version_v5", args(2, "html", page));
    // The arguments are those of the successful call, so the spent grant is the one thing that can
    // refuse it.
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.body().find("不是在保存对话框里选定的位置"), std::string::npos) << again.body();
}

}  // namespace
}  // namespace qm::workbench

namespace qm::workbench {
namespace {

// The report export with a learned-template source standing in for the
// store: "custom:7" is a saved template whose Word writer marks its bytes.
class ReportExportTest : public testing::CommandsOn<ReportChainTest> {
protected:
    // Runs the base SetUp first, then registers the commands with the fake source, and drops to
    // one data space so that exports can resolve it.
    void SetUp() override {
        CommandsOn::SetUp();
        register_workbench_report_chain_commands(
            table, [](commands::CommandCall&, std::string_view id) -> std::expected<exports::LearnedDocxWriter, std::string> {
                // Any other id is refused as an unknown template, which gives the tests a failing
                // load as well.
                if (id != "custom:7") return std::unexpected(std::string("自定义导出模板不存在"));
                // The output repeats title and markdown word for word, so a test can read in the
                // file exactly what the exporter handed to the writer.
                return [](std::string_view title, std::string_view markdown,
                          const std::vector<exports::DocxImage>&) -> std::expected<std::string, std::string> {
                    return "LEARNED:" + std::string(title) + ":" + std::string(markdown);
                };
            });
        state.manage(std::make_shared<base::V5Paths>(paths));
        leave_one_data_space();
    }
    // One export through the command. It takes out a grant for the path, calls, and clears what is
    // left of the grant; granted = false shows what happens without one.
    commands::CommandAnswer export_report(const std::string& id, const std::string& kind, std::int64_t version,
                                          const std::string& format, const fs::path& path,
                                          const std::optional<std::string>& template_id, bool granted = true) {
        if (granted) commands::path_grants().grant_save(path.string());
        core::Json args{{"caseFileId", case_id}, {"reportId", id},        {"sourceKind", kind},
                        {"version", version},   {"format", format},      {"savePath", path.string()}};
        // The key is left out when there is no template, which differs from sending an empty id.
        if (template_id) args["templateId"] = *template_id;
        auto answer = call("export_case_report_version_v5", std::move(args));
        // A refused export may leave its grant unused. The grants are shared by the process, so it
        // is consumed here and can't help a later call.
        commands::path_grants().consume_write(path.string());
        return answer;
    }
    // Binary mode keeps the bytes as written, which matters for the PDF and Word files.
    static std::string read_file(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    qm::testing::TempDir out;
};

TEST_F(ReportExportTest, FormatsAndTemplateRoads) {
    const std::string report = artifact("report", {"# 风险报告\n\n第一版", "# 风险报告\n\n第二版"});
    // `starts` is the file's opening bytes: "%PDF-" for a PDF and "PK" for the zip container of a
    // docx. `holds` is text to be found inside; it is empty for the PDF and for most Word rows,
    // and a search for an empty string succeeds at 0.
    const struct {
        std::string name, id, kind;
        std::int64_t version;
        std::string format;
        std::optional<std::string> template_id;
        std::string starts, holds;
    } cases[] = {
        {"总览.pdf", overview, "workbench_document", 2, "pdf", std::nullopt, "%PDF-", ""},
        {"总览.html", overview, "workbench_document", 2, "html", std::nullopt, "<!", "第 5 版"},
        {"总览.docx", overview, "workbench_document", 2, "docx", std::nullopt, "PK", ""},
        {"代理词.html", ordinary, "workbench_document", 2, "html", std::nullopt, "<!", "代理词正文"},
        {"风险.html", report, "workbench_artifact", 1, "html", std::nullopt, "<!", "第一版"},
        {"学.docx", overview, "workbench_document", 2, "docx", "custom:7", "LEARNED:案件总览:", "第 5 版"},
        {"学.html", overview, "workbench_document", 2, "html", "custom:7", "<!doctype html>", "max-width: 50rem"},
        {"学.pdf", overview, "workbench_document", 1, "pdf", "custom:7", "%PDF-", ""},
        {"设计.docx", overview, "workbench_document", 2, "docx", "design:t2", "PK", ""},
        {"设计.html", overview, "workbench_document", 2, "html", "design:t2", "<!", "第 5 版"},
    };
    // Template custom:7 changes the route by format: the docx holds the fake writer's marked
    // bytes, while html and pdf are real pages made without that mark. A design: id isn't learned
    // and leaves `writer` empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = out / c.name;
        auto written = export_report(c.id, c.kind, c.version, c.format, path, c.template_id);
        ASSERT_TRUE(written.ok()) << written.body();
        EXPECT_EQ(written.body(), core::Json(path.string()).dump());
        const std::string bytes = read_file(path);
        EXPECT_TRUE(bytes.starts_with(c.starts)) << bytes.substr(0, 40);
        EXPECT_NE(bytes.find(c.holds), std::string::npos);
    }
    // The Word copy in the default look holds the version's text.
    auto document = exports::read_docx_part(read_file(out / "总览.docx"), "word/document.xml");
    // Relies on the loop above having written this file. The text sits compressed inside the zip,
    // so the document part is unpacked before it is searched.
    ASSERT_TRUE(document) << document.error();
    EXPECT_NE(document->find("第 5 版"), std::string::npos);
}

// The report's stored coverage line leaves in the lawyer's words, as the
// pages show it; a mention further down is the report's own text.
TEST_F(ReportExportTest, TheCoverageLineIsExportedAsTheLawyerReadsIt) {
    // SetUp made five versions, so this save becomes document version 6. The same phrase stands
    // twice: in the quoted line at the top, and in the body.
    save(overview, "# 案件总览\n\n> Host 覆盖口径：总计 3 份；深读 1 份。\n\n正文提到 Host 覆盖口径：不改。");
    const std::string report_version = std::to_string(count(
        "SELECT MAX(report_version) FROM case_overview_report_versions WHERE workbench_document_id = " + q(overview)));
    // Saving a document doesn't move the overview's report version. Report version 2, the highest,
    // is turned from document version 5 to 6 so that an export of it picks up the new body.
    db::testing::exec_unguarded(database(), "case_overview_report_versions",
                                "UPDATE case_overview_report_versions SET workbench_document_version = 6 WHERE "
                                "workbench_document_id = " + q(overview) + " AND report_version = " + report_version);
    auto learned = export_report(overview, "workbench_document", 2, "docx", out / "学.docx", "custom:7");
    ASSERT_TRUE(learned.ok()) << learned.body();
    // The whole file is compared: the quoted line has its new wording, the body mention is
    // untouched, and nothing else has changed.
    EXPECT_EQ(read_file(out / "学.docx"),
              "LEARNED:案件总览:# 案件总览\n\n> 材料阅读情况：总计 3 份；深读 1 份。\n\n正文提到 Host 覆盖口径：不改。");
    auto page = export_report(overview, "workbench_document", 2, "html", out / "总览.html", std::nullopt);
    ASSERT_TRUE(page.ok()) << page.body();
    const std::string html = read_file(out / "总览.html");
    EXPECT_NE(html.find("材料阅读情况：总计 3 份"), std::string::npos);
    // The search includes the word after the colon, which occurs in the quoted line alone; the
    // untouched mention in the body would not match it.
    EXPECT_EQ(html.find("Host 覆盖口径：总计"), std::string::npos);
}

// Each refusal is one text, and nothing is written.
TEST_F(ReportExportTest, RefusalsWriteNothing) {
    // The rows follow the order of the checks: kind and version, then template, then format. Row d
    // has both a missing version and an unknown template, and the version is named. Rows a and f
    // send the same bad format but get different texts, since f goes through the learned writer.
    const struct {
        std::string name, kind;
        std::int64_t version;
        std::string format;
        std::optional<std::string> template_id;
        std::string error;
    } cases[] = {
        {"a.pdf", "workbench_document", 2, "PDF", std::nullopt, "报告导出格式只支持 html、docx 或 pdf"},
        {"b.pdf", "document", 2, "pdf", std::nullopt, "报告来源类型无效"},
        {"c.pdf", "workbench_document", 0, "pdf", std::nullopt, "报告版本无效"},
        // The report is read before the template is looked at.
        {"d.docx", "workbench_document", 99, "docx", "custom:9", "报告文稿版本不存在"},
        {"e.docx", "workbench_document", 2, "docx", "custom:9", "自定义导出模板不存在"},
        {"f.docx", "workbench_document", 2, "PDF", "custom:7", "仅支持导出 docx、html 或 pdf"},
        // A capital C is no learned template: the built-in Word templates answer.
        {"g.docx", "workbench_document", 2, "docx", "Custom:7",
         "Word 模板不存在: Custom:7（支持 " + exports::word_template_ids() + "）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = out / c.name;
        // Each path is granted, so a missing grant can't be the reason for a refusal.
        auto refused = export_report(overview, c.kind, c.version, c.format, path, c.template_id);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.body(), core::Json(c.error).dump());
        // Each row has a file name of its own, so a file found here could only come from that
        // refused export.
        EXPECT_FALSE(fs::exists(path));
    }
    // Version, format and template are all good here; the missing grant alone must stop the write.
    const fs::path ungranted = out / "未选.docx";
    auto refused = export_report(overview, "workbench_document", 2, "docx", ungranted, "custom:7", false);
    EXPECT_EQ(refused.body(), core::Json(commands::save_not_granted_text(ungranted.string())).dump());
    EXPECT_FALSE(fs::exists(ungranted));
}

// A second export to the same place replaces the first in one step.
TEST_F(ReportExportTest, TheSamePathTwiceIsReplaced) {
    const fs::path path = out / "报告.html";
    // Runs once with the default look and once with a learned template. The second round starts on
    // the file left by the first, so it overwrites from its first export on.
    for (const std::optional<std::string>& template_id : {std::optional<std::string>(), std::optional<std::string>("custom:7")}) {
        auto first = export_report(overview, "workbench_document", 1, "html", path, template_id);
        ASSERT_TRUE(first.ok()) << first.body();
        const std::string before = read_file(path);
        // Report version 1 holds the text of document version 1 and report version 2 that of
        // version 5, so the two exports differ in a way the checks below can see. export_report
        // takes out a new grant for the second write.
        auto second = export_report(overview, "workbench_document", 2, "html", path, template_id);
        ASSERT_TRUE(second.ok()) << second.body();
        EXPECT_EQ(second.body(), first.body());
        const std::string after = read_file(path);
        EXPECT_NE(before.find("第 1 版"), std::string::npos);
        EXPECT_NE(after.find("第 5 版"), std::string::npos);
        // None of the old text may remain, which rules out appending or a partial overwrite.
        EXPECT_EQ(after.find("第 1 版"), std::string::npos);
    }
    // After four exports the folder must hold the report alone, so no temporary file or second
    // copy was left beside it.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(out.path())) ++files;
    EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace qm::workbench
