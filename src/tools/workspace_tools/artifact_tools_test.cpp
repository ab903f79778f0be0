/*
 * Exercises the workspace's save, edit, read and list tools against a fixture database, together
 * with the matching, diagram, edit-policy and bridge-update helpers. The database tests seed
 * documents through the governed save, call a tool with JSON arguments, then compare the answer
 * with the stored body and revision. The tools share one context whose last-target cell decides
 * where an edit without a document_id lands, so the order of calls inside a test matters. One test
 * starts this same binary again with an environment variable set, and a static initializer then
 * performs an edit that kills its own process before main is reached.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tools/workspace_tools/artifact_edit_policy.h"
#include "tools/workspace_tools/artifact_target.h"
#include "tools/workspace_tools/artifact_tools.h"
#include "tools/workspace_tools/edit_locator.h"
#include "tools/workspace_tools/visual_blocks.h"
#include "tools/workspace_tools/workspace_doc_update.h"
#include "tools/workspace_tools/workspace_documents.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/db_test_support.h"
#include "workspace/workbench/saves.h"
#include "workspace/workbench/snapshot.h"
#include "workspace/workbench/workbench_test_fixture.h"

namespace qm::workspace_tools {
namespace {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

// Merely being set turns a process of this binary into the kill child. The five fields are joined
// with bars and nothing escapes them, so a field that itself held a bar would split into too many
// parts and end the child with exit code 3.
constexpr const char* kKillEnv = "QM_ARTIFACT_EDIT_KILL";  // db path|space|workspace|case|document

// Gives failing assertions readable text for either outcome: the tool's content on success,
// otherwise the error as the model would be shown it.
std::string shown(const ToolResult<ToolOutput>& r) {
    return r ? r->content : host_tools::model_error_text(r.error());
}

// A legal-relation diagram with `modules` nodes and `relations` distinct
// labelled edges: from the first node to each other in turn, then from the
// second, and so on.
std::string diagram(size_t modules, size_t relations, std::string title = "") {
    // The order of the edges decides which nodes stay isolated. diagram(3, 2) links n0 to n1 and
    // n2, so all three are connected, while diagram(3, 1) links only n0 and n1 and leaves 主体2
    // without a line. diagram(9, 12) takes eight edges from n0 and four from n1.
    Json nodes = Json::array(), edges = Json::array();
    for (size_t i = 0; i < modules; ++i) nodes.push_back(Json{{"id", "n" + std::to_string(i)}, {"label", "主体" + std::to_string(i)}});
    // The edge count is declared in the outer loop so that it runs on across starting nodes, and
    // both conditions test it to stop at the requested number. A request for more edges than there
    // are node pairs just yields all the pairs.
    for (size_t i = 0, made = 0; i < modules && made < relations; ++i)
        for (size_t j = i + 1; j < modules && made < relations; ++j, ++made)
            edges.push_back(Json{{"from", "n" + std::to_string(i)}, {"to", "n" + std::to_string(j)}, {"label", "关系"}});
    Json chart{{"layout", "legal_relation"}, {"nodes", nodes}, {"edges", edges}};
    // An untitled chart has no title key at all, and refusals then name it by its position only.
    if (!title.empty()) chart["title"] = title;
    return "```quillmark-visual\n" + core::to_json_text(chart) + "\n```";
}

// In the child: an edit whose save dies inside its transaction, after the
// new version row is written and before anything is committed.
[[maybe_unused]] const bool kill_child_ran = [] {
    // This runs during static initialization, ahead of main and of any test, so the child needs no
    // test of its own. In a normal run the variable is absent and the lambda returns at once.
    const char* env = std::getenv(kKillEnv);
    if (!env) return false;
    std::vector<std::string> parts;
    std::string all = env;
    // Splits on bars, keeping empty fields and the piece after the last bar. At least one part is
    // always pushed, which is why parts[0] can be used below before the count is checked.
    for (size_t at = 0;;) {
        const size_t bar = all.find('|', at);
        parts.push_back(all.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (bar == std::string::npos) break;
        at = bar + 1;
    }
    // Exit codes tell the parent what went wrong if the kill never happened: 3 for bad arguments
    // or a database that did not open, 4 for an edit that returned a result, 5 for one that
    // returned an error, and 6, in the parent's test, for a failed exec.
    auto pool = db::testing::open_test_pool(parts[0]);
    if (!pool || parts.size() != 5) std::_Exit(3);
    auto database = std::make_shared<const db::V5Database>(std::move(*pool));
    // No editor document is given because the call below names its target by document_id.
    auto context = new_workspace_tool_context(database, parts[1], parts[2], case_workspace_scope(parts[3]), std::nullopt);
    ArtifactSaveSeams seams;
    // SIGKILL cannot be caught, so no destructor and no explicit rollback runs. What remains is
    // just what SQLite had put on disk at that moment, as after a real crash.
    seams.save_hooks.after_version_insert = [] { ::raise(SIGKILL); };
    auto tool = edit_artifact_tool(context, true, seams);
    auto out = tool->call(Json{{"document_id", parts[4]}, {"find", "旧"}, {"replace", "新"}}, {});
    std::_Exit(out ? 4 : 5);
}();

// Gives a test one case with one workspace and the four tools over it. Tests seed with
// saved_document and resave, which bypass the tools and so leave the last-target cell untouched,
// and then act through save, edit or read_tool.
class ArtifactToolsTest : public workbench::testing::WorkbenchFixture {
protected:
    // The order matters: the base class sets up the database first, the workspace is scoped to the
    // case and so needs its id, and use_editor reads the case, the workspace and the shared
    // handle.
    void SetUp() override {
        WorkbenchFixture::SetUp();
        case_id = insert_case();
        workspace = committed_workspace(workbench::WorkspaceScope::for_case(case_id));
        // The fixture keeps ownership of the database, hence the deleter that does nothing. The
        // tools and the context are members of this derived class and are destroyed before the
        // base, so the borrowed pointer does not outlive what it points to.
        shared = std::shared_ptr<const db::V5Database>(&database(), [](const auto*) {});
        use_editor(std::nullopt);
    }
    // The run's tools over a fresh context with that editor document.
    void use_editor(std::optional<std::string> editor) {
        // All four tools are rebuilt along with the context, since a tool left over from before
        // would go on using the old context and its cell. Calling this in the middle of a test
        // therefore also forgets the last target.
        context = new_workspace_tool_context(shared, space, workspace, case_workspace_scope(case_id), std::move(editor));
        save_tool = save_artifact_tool(context);
        edit_tool = edit_artifact_tool(context, default_execution_report_guard(*context));
        read_tool = read_artifact_tool(context);
        list_tool = list_artifacts_tool(context);
    }
    int64_t workspace_revision(const std::string& ws = {}) {
        return count("SELECT revision FROM workbench_workspaces WHERE id = " + q(ws.empty() ? workspace : ws));
    }
    // A document whose first version holds `body` (revision 2).
    std::string saved_document(const std::string& title, const std::string& body, const std::string& ws = {}) {
        // A created document stands at revision 1 with an empty body and no version. The save then
        // makes version 1 and moves the document to revision 2, which is why the tests expect 2
        // for freshly seeded documents.
        const std::string in = ws.empty() ? workspace : ws;
        const std::string doc = committed_document(in, title);
        resave(doc, body, 1, in);
        return doc;
    }
    // The revision argument is the one the document has now, not the one it will get. A wrong
    // value here fails the assertion, but a fatal assertion in a helper only leaves the helper,
    // and the calling test carries on.
    void resave(const std::string& doc, const std::string& body, int64_t revision, const std::string& ws = {}) {
        const std::string in = ws.empty() ? workspace : ws;
        const std::string request = "seed-" + core::new_uuid_v4();
        workbench::DocumentSaveRequest r{space, in, doc, request, body, workspace_revision(in), revision};
        // The workspace revision was read just before, so the document revision is the only one a
        // caller can get wrong. The random request id keeps one seeding save from being taken for
        // another.
        auto o = workbench::save_artifact_document_version(database().pool(), nullptr, r);
        ASSERT_TRUE(o && o->kind == workbench::SaveWorkbenchDocumentVersionOutcome::Kind::Saved) << (o ? "" : o.error());
    }
    // Joins body and revision so that a single comparison covers both, for example "正文@2". A
    // document that was never saved reads as "@1".
    std::string body_of(const std::string& doc) {
        return text("SELECT current_body || '@' || revision FROM workbench_documents WHERE id = " + q(doc));
    }
    // Archived documents are left out, so one that was created and then archived again counts as
    // absent.
    int64_t live_documents() {
        return count("SELECT count(*) FROM workbench_documents WHERE workspace_id = " + q(workspace) +
                     " AND archived_at IS NULL");
    }
    ToolResult<ToolOutput> save(const std::string& title, const std::string& content) {
        return save_tool->call(Json{{"title", title}, {"content_md", content}}, {});
    }
    ToolResult<ToolOutput> edit(Json args) { return edit_tool->call(args, {}); }
    // Takes the id from the written-document effect rather than from the JSON content, so callers
    // also check that the effect was reported. After a failure, or without such an effect, it
    // returns an empty string and the test continues.
    std::string saved_id(const ToolResult<ToolOutput>& out) {
        EXPECT_TRUE(out) << shown(out);
        if (!out) return {};
        for (const auto& e : out->effects)
            if (const auto* id = std::get_if<host_tools::WrittenDocumentId>(&e)) return id->id;
        return {};
    }
    // A document becomes the case overview through this head row, not through its title, so tests
    // have to insert one for the overview rules to apply.
    void make_overview(const std::string& doc) {
        db::testing::exec_unguarded(
            database(), "case_overview_report_heads",
            "INSERT INTO case_overview_report_heads (id, data_space_id, case_file_id, workspace_id, document_id, "
            "created_at, updated_at) VALUES (" + q(core::new_uuid_v4()) + ", " + q(space) + ", " + q(case_id) + ", " +
                q(workspace) + ", " + q(doc) + ", " + q(workbench::testing::kT) + ", " + q(workbench::testing::kT) + ")",
            true);
    }

    std::string case_id, workspace;
    std::shared_ptr<const db::V5Database> shared;
    std::shared_ptr<WorkspaceToolContext> context;
    std::unique_ptr<host_tools::HostTool> save_tool, edit_tool, read_tool, list_tool;
};

// ---------------------------------------------------------------------------
// The two write tools

TEST_F(ArtifactToolsTest, SaveThenAnEditWithOnlyFindAndReplaceLandsOnTheSavedDocument) {
    // The trailing citations block is part of the input on purpose: the stored body asserted below
    // ends before it, and the blank lines in front of it are gone too.
    auto saved = save("答辩意见", "# 答辩意见\n\n原告主张的利息过高。利息应调整。\n\n<CITATIONS>\n</CITATIONS>");
    const std::string doc = saved_id(saved);
    ASSERT_FALSE(doc.empty());
    EXPECT_EQ(Json::parse(saved->content)["status"], "saved");
    EXPECT_EQ(body_of(doc), "# 答辩意见\n\n原告主张的利息过高。利息应调整。@2");  // the citations block stays out
    // The last field tells how the cell was filled: false after a write, as here, and true after a
    // mere read.
    EXPECT_EQ(context->last_target, (WorkspaceLastTarget{doc, 2, false}));

    // Neither an id nor a revision is given, so the target has to come from the cell that the save
    // filled.
    auto unique = edit(Json{{"find", "利息过高"}, {"replace", "利息约定过高"}});
    ASSERT_TRUE(unique) << shown(unique);
    const Json first = Json::parse(unique->content);
    EXPECT_EQ(first["status"], "saved");
    // The count belongs to replace_all edits; a single replacement leaves the key out altogether.
    EXPECT_FALSE(first.contains("replaced_count"));
    EXPECT_EQ(first["title"], "答辩意见");
    EXPECT_EQ(body_of(doc), "# 答辩意见\n\n原告主张的利息约定过高。利息应调整。@3");

    // Two places and no replace_all: refused with both hits; with it, counted.
    auto twice = edit(Json{{"find", "利息"}, {"replace", "息"}});
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().message.find("基线版本中有 2 处匹配"), std::string::npos);
    EXPECT_NE(twice.error().message.find("当前按《答辩意见》续接"), std::string::npos);
    EXPECT_NE(twice.error().hint.find("\n命中位置（含前后文）：\n1. 「"), std::string::npos);
    // The flag is passed as the string "true" and is accepted like the boolean. The refused call
    // before it used up no revision, so this save makes revision 4.
    auto all = edit(Json{{"find", "利息"}, {"replace", "息"}, {"replace_all", "true"}});
    ASSERT_TRUE(all) << shown(all);
    const Json counted = Json::parse(all->content);
    EXPECT_EQ(counted["replaced_count"], 2);
    // The number of replacements is put in front of the ordinary saved notice, which follows
    // unchanged.
    EXPECT_EQ(counted["user_notice"], "共替换 2 处。文稿已保存。你可以继续修改、打开或导出。");
    EXPECT_EQ(body_of(doc), "# 答辩意见\n\n原告主张的息约定过高。息应调整。@4");
    // An empty replace deletes the passage.
    ASSERT_TRUE(edit(Json{{"find", "约定"}, {"replace", ""}}));
    EXPECT_EQ(body_of(doc), "# 答辩意见\n\n原告主张的息过高。息应调整。@5");
}

TEST_F(ArtifactToolsTest, TheEditorsDocumentAndADifferentWrittenOneAreRefusedNamingBoth) {
    // The editor document has to be set before the save, because use_editor starts a fresh context
    // and would drop the target that the save records.
    const std::string editor = saved_document("起诉状", "诉讼请求：返还借款。");
    use_editor(editor);
    const std::string written = saved_id(save("证据目录", "证据一：借条。"));
    EXPECT_EQ(context->last_target, (WorkspaceLastTarget{written, 2, false}));
    // The quoted text occurs only in the written document, yet the edit is still refused: the
    // target is settled before matching, and the text is not used to choose between two
    // candidates.
    auto refused = edit(Json{{"find", "借条"}, {"replace", "借据"}});
    ASSERT_FALSE(refused);
    const std::string& m = refused.error().message;
    EXPECT_NE(m.find("当前有两份可续接的文稿"), std::string::npos) << m;
    EXPECT_NE(m.find("- 用户编辑器里打开的：title=起诉状 document_id=" + editor + " expected_revision=2"),
              std::string::npos) << m;
    EXPECT_NE(m.find("- 本轮刚写入的：title=证据目录 document_id=" + written + " expected_revision=2"),
              std::string::npos) << m;
    EXPECT_NE(m.find("expected_revision=2 current_editing=true"), std::string::npos) << m;
    EXPECT_EQ(body_of(written), "证据一：借条。@2");

    // Naming the document settles it; saving the editor's own document
    // leaves the cell alone.
    ASSERT_TRUE(edit(Json{{"document_id", written}, {"find", "借条"}, {"replace", "借据"}}));
    EXPECT_EQ(body_of(written), "证据一：借据。@3");
    ASSERT_TRUE(edit(Json{{"document_id", editor}, {"find", "借款"}, {"replace", "借款本息"}}));
    // Revision 3 comes from the edit of the written document two calls earlier, which moved the
    // cell along. The edit of the editor's document changed neither the id nor the revision held
    // there.
    EXPECT_EQ(context->last_target, (WorkspaceLastTarget{written, 3, false}));
}

TEST_F(ArtifactToolsTest, AnEmptyEditorDocumentIsPassedOverAndAReadOneOnlyServesWhenNothingElseDoes) {
    const std::string blank = committed_document(workspace, "空白稿");
    const std::string read_doc = saved_document("代理词", "一、事实部分。");
    use_editor(blank);
    // The cut at 36 bytes takes twelve characters of three bytes each, so it falls on a character
    // boundary. The blank editor document does not count as a target, and the cell is still empty
    // here because seeding does not fill it.
    EXPECT_EQ(edit(Json{{"find", "事实"}, {"replace", "案件事实"}}).error().message.substr(0, 36),
              std::string("当前没有可续接的文稿。请先打开要修改的文稿").substr(0, 36));
    // Reading fills the cell with the read flag set, and the same kind of edit that was refused
    // above now has a document to land on.
    ASSERT_TRUE(read_tool->call(Json{{"document_id", read_doc}}, {}));
    EXPECT_EQ(context->last_target, (WorkspaceLastTarget{read_doc, 2, true}));
    ASSERT_TRUE(edit(Json{{"find", "事实"}, {"replace", "案件事实"}}));
    EXPECT_EQ(body_of(read_doc), "一、案件事实部分。@3");
    EXPECT_EQ(body_of(blank), "@1");
}

TEST_F(ArtifactToolsTest, AStaleExpectedRevisionBecomesAConflictCandidateShownInTheNextSnapshot) {
    const std::string doc = saved_document("催告函", "请于七日内付款。");
    // Moves the document to revision 3 behind the back of an edit that still quotes revision 2.
    resave(doc, "请于十日内付款。", 2);
    // 七日 stands only in the revision 2 text, so the passage has to be matched against the version
    // the caller named. Matching against the current body, which says 十日, would report no match
    // instead of a conflict. The padded string also shows that surrounding spaces are dropped.
    auto stale = edit(Json{{"document_id", doc}, {"expected_revision", "  2 "}, {"find", "七日"}, {"replace", "五日"}});
    ASSERT_TRUE(stale) << shown(stale);
    const Json result = Json::parse(stale->content);
    EXPECT_EQ(result["status"], "stale_conflict");
    EXPECT_EQ(result["user_notice"],
              "这次修改没有写入：文稿刚刚已有新版本，现有内容没有被覆盖。请让助手在最新版本上重新修改。");
    // A conflict is a successful call as far as the result type goes, so callers have to look at
    // the status. No written document is reported, since the document itself did not change.
    EXPECT_TRUE(stale->effects.empty());
    EXPECT_EQ(body_of(doc), "请于十日内付款。@3");
    // The candidate is looked for through the snapshot, which shows that the rejected wording is
    // kept whole and reaches the workbench rather than just being mentioned in the notice.
    auto snapshot = workbench::load_workbench_shell_snapshot(database().pool(), space, workspace, std::nullopt, doc);
    ASSERT_TRUE(snapshot) << snapshot.error();
    ASSERT_TRUE(snapshot->artifact);
    ASSERT_EQ(snapshot->artifact->conflict_candidates.size(), 1u);
    EXPECT_EQ(snapshot->artifact->conflict_candidates[0].proposed_body, "请于五日内付款。");
    // Ahead of the document: no such version.
    auto ahead = edit(Json{{"document_id", doc}, {"expected_revision", 9}, {"find", "十日"}, {"replace", "五日"}});
    ASSERT_FALSE(ahead);
    EXPECT_TRUE(ahead.error().message.starts_with("expected_revision=9 不是《催告函》的有效版本（该文稿当前 revision 为 3）"));
}

TEST_F(ArtifactToolsTest, TheCaseOverviewAndTeamPracticeAreRefused) {
    const std::string overview = saved_document("案件总览", "案情概要。");
    make_overview(overview);
    // Title marks and surrounding spaces are ignored when comparing with the reserved name, but
    // the rest has to be equal: 案件总览补充意见 merely begins with it and is saved below.
    for (const std::string title : {"《案件总览》", " 案件总览 "}) {
        auto out = save(title, "新的总览");
        ASSERT_FALSE(out) << title;
        EXPECT_NE(out.error().message.find("不要命名为《案件总览》"), std::string::npos);
    }
    EXPECT_FALSE(save("团队做法", "规则"));
    EXPECT_TRUE(save("案件总览补充意见", "补充"));
    auto edit_overview = edit(Json{{"document_id", overview}, {"find", "案情"}, {"replace", "事实"}});
    ASSERT_FALSE(edit_overview);
    EXPECT_TRUE(edit_overview.error().message.starts_with("《案件总览》只能通过「重新分析」更新"));
    // The refusal lists what can be edited instead. The supplementary opinion saved above is on
    // that list, and the next check makes sure that the overview's own id is not.
    EXPECT_NE(edit_overview.error().message.find("当前可修改的文稿（《案件总览》只读，不在其列）：\n- title=案件总览补充意见"),
              std::string::npos);
    EXPECT_EQ(edit_overview.error().message.find("document_id=" + overview), std::string::npos);
    EXPECT_EQ(body_of(overview), "案情概要。@2");

    const std::string playbook = saved_document("团队做法·尽调", "规则一。");
    // The kind is written straight into the row because the seeding helper has no way to set one.
    db::testing::exec_unguarded(database(), "workbench_documents",
                                "UPDATE workbench_documents SET kind = 'diligence_playbook' WHERE id = " + q(playbook));
    auto edit_playbook = edit(Json{{"document_id", playbook}, {"find", "规则"}, {"replace", "做法"}});
    ASSERT_FALSE(edit_playbook);
    EXPECT_TRUE(edit_playbook.error().message.starts_with("团队做法文稿只能通过「记下」确认后由专用工具写入"));
}

TEST_F(ArtifactToolsTest, AnUndrawableDiagramIsRefusedWithNothingSaved) {
    // Nine edges from the first node reach all the other nine, so no module is isolated and the
    // count of ten is the only reason for the refusal.
    auto refused = save("法律关系图", "# 关系\n\n" + diagram(10, 9));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "有一张关系图画不出来，本次没有保存。");
    EXPECT_EQ(refused.error().hint,
              "第 1 张关系图画不出来：模块 10 个，超过 9 个。请先精简到 9 个以内（保留当事人与争议指向的合同/款项）。按原因改图后重新"
              "保存。");
    // The diagram check has to come before the empty document is created, or a refused save would
    // leave a blank one behind.
    EXPECT_EQ(live_documents(), 0);

    // The word NODES is a placeholder for the next edit to replace. The diagram with three modules
    // and two relations is drawable, so this save succeeds.
    const std::string drawn = saved_id(save("法律关系图", "# 关系\n\nNODES\n\n" + diagram(3, 2)));
    ASSERT_FALSE(drawn.empty());
    const std::string before = body_of(drawn);
    // The check runs on the text as it stands after the replacement. Neither the quoted word nor
    // the old body has a fault; the fault arrives with the replace argument.
    auto widened = edit(Json{{"find", "NODES"}, {"replace", diagram(10, 2)}});
    ASSERT_FALSE(widened);
    EXPECT_EQ(widened.error().message, "有一张关系图画不出来，本次没有保存。");
    EXPECT_EQ(body_of(drawn), before);
    EXPECT_EQ(live_documents(), 1);
}

TEST_F(ArtifactToolsTest, NoMatchOffersTheNearestPassages) {
    saved_id(save("借款合同审查意见", "第一条 借款金额为十万元。\n第二条 借款期限为一年。\n第三条 利率为年百分之六。\n第四条 借款用途为经营。"));
    auto missed = edit(Json{{"find", "借款金额为二十万元"}, {"replace", "借款金额为十万元整"}});
    ASSERT_FALSE(missed);
    EXPECT_TRUE(missed.error().message.starts_with(
        "在基线版本中未找到唯一原文；请核对 find 或补充上下文。已附 3 段最接近的原文候选（find 须与原文逐字一致，可从中复制）\n"
        "当前按《借款合同审查意见》续接"))
        << missed.error().message;
    EXPECT_EQ(missed.error().hint,
              "\n最接近的原文候选（find 须与原文逐字一致，可从中复制）：\n1. 「第一条 借款金额为十万元。」\n2. 「第二条 借款期限为一年。」\n"
              "3. 「第四条 借款用途为经营。」");
}

TEST_F(ArtifactToolsTest, AFailedFirstSaveLeavesNoBlankDocument) {
    // The trigger aborts the insert of a version whose body contains the marker, so creating the
    // document succeeds and only its first save fails. A temporary trigger exists only on the
    // connection that made it, so the save has to use that connection for the failure to occur.
    exec("CREATE TEMP TRIGGER fail_first_version BEFORE INSERT ON workbench_document_versions "
         "WHEN NEW.body LIKE '%保存失败%' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto failed = save("起诉状", "本稿保存失败");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, HostToolError::Kind::Internal);
    // The database's own text, disk full, does not appear in what the model is told; the message
    // stays general and ends in a fixed code.
    EXPECT_EQ(failed.error().message, "文稿没有保存成功。请稍后再试；如问题持续，请查看运行轨迹。（save_failed）");
    EXPECT_EQ(live_documents(), 0);
    // An id left in the cell would send a following edit without document_id to a document that is
    // no longer there.
    EXPECT_FALSE(context->last_target);
}

TEST_F(ArtifactToolsTest, TheGuardRefusesExecutionReportsOnceTheHookRan) {
    const std::string report = saved_document("执行报告", "财产线索：无。");
    // What makes this an execution report is the receipt event in the audit table. Without that
    // row the guard would have nothing to recognise it by, whatever the title says.
    db::testing::exec_unguarded(
        database(), "workbench_audit_events",
        "INSERT INTO workbench_audit_events (data_space_id, workspace_id, subject_kind, subject_id, action, detail_json, "
        "principal_id, occurred_at) VALUES (" + q(space) + ", " + q(workspace) + ", 'document', " + q(report) +
            ", 'execution_report_receipt', '{\"kind\":\"execution_report\"}', " + q(principal) + ", " +
            q(workbench::testing::kT) + ")");
    // The guard is passed as off explicitly, although this is a case workspace, so that the effect
    // of the hook can be told apart from the default.
    auto unguarded = edit_artifact_tool(context, false);
    const Json args{{"document_id", report}, {"find", "无"}, {"replace", "有"}};
    ASSERT_TRUE(unguarded->call(args, {}));
    // Two calls show that the hook sets the guard rather than toggling it; a toggle would be off
    // again after the second. The edit that follows quotes 有, which the first edit put in, so a
    // missing passage cannot be the cause of the refusal.
    unguarded->notify();
    unguarded->notify();
    auto refused = unguarded->call(Json{{"document_id", report}, {"find", "有"}, {"replace", "无"}}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "执行报告必须在执行报告页完整读取，并由报告专用纠错工具修改以同步更新投影；本次未保存。");
    EXPECT_FALSE(edit(args));  // built for a case workspace: on from the start
}

// A kill inside edit_artifact's save leaves the old version only, and no
// ledger row of the request.
TEST_F(ArtifactToolsTest, AKillDuringTheEditsSaveLeavesTheOldVersionOnly) {
    const std::string doc = saved_document("答辩状", "旧的答辩意见");
    // Asks SQLite for the file behind the main database, because the child has to open the same
    // file from a separate process.
    const std::string path = text("SELECT file FROM pragma_database_list WHERE name = 'main'");
    const std::string versions = "SELECT count(*) FROM workbench_document_versions WHERE document_id = " + q(doc);
    const pid_t pid = ::fork();
    // Replacing the process image means that the child does not go on using SQLite connections
    // inherited through fork. The variable is set on the child's side only, so the parent's
    // environment stays as it was. Should the initializer not fire, the listing flag makes the
    // child print test names instead of running the whole suite again.
    if (pid == 0) {
        ::setenv(kKillEnv, (path + "|" + space + "|" + workspace + "|" + case_id + "|" + doc).c_str(), 1);
        ::execl("/proc/self/exe", "artifact-edit-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
        // Reached only if exec failed. _Exit skips exit handlers and static destructors, which
        // would otherwise run on the child's copy of the parent's state.
        std::_Exit(6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Only death by this signal proves that the save got as far as the hook; an ordinary exit,
    // whatever its code, fails here and prints the status.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // A newly opened pool plays the restarted program: SQLite recovers the file when it is opened,
    // and nothing cached by the fixture's connection can hide what is on disk.
    auto restarted = db::testing::open_test_pool(path);
    ASSERT_TRUE(restarted);
    auto conn = restarted->acquire();
    ASSERT_TRUE(conn);
    auto read = [&](const std::string& sql) {
        auto st = conn.value()->prepare_uncached(sql);
        // A non-fatal check is needed because fatal assertions do not compile in a lambda that
        // returns a value.
        EXPECT_TRUE(st && st->step().value_or(false)) << sql;
        return st ? st->column_text(0) : std::string();
    };
    // The three values are body, revision and current version. Revision 2 with version 1 is the
    // state after seeding, so neither counter moved.
    EXPECT_EQ(read("SELECT current_body || '@' || revision || '@' || current_version FROM workbench_documents WHERE id = " +
                   q(doc)),
              "旧的答辩意见@2@1");
    EXPECT_EQ(read(versions), "1");
    // Seeding used request ids that begin with seed-, so this pattern does not count the ledger
    // rows that the fixture's own saves may have left.
    EXPECT_EQ(read("SELECT count(*) FROM workbench_document_save_operations WHERE request_id LIKE 'assistant-edit-%'"),
              "0");
    EXPECT_EQ(read("SELECT count(*) FROM workbench_document_conflict_candidates WHERE document_id = " + q(doc)), "0");
}

// ---------------------------------------------------------------------------
// The edit target

TEST_F(ArtifactToolsTest, ExpectedRevisionAndDocumentIdArgumentsAreReadStrictly) {
    // One editable document is needed up front, since the refusals checked in the loop must end
    // with a list that names it.
    const std::string doc = saved_document("意见书", "正文");
    struct Case {
        Json value;
        std::optional<int64_t> taken;
        std::string refusal;  // the start of the refusal
    };
    const std::string type = "expected_revision 必须是整数";
    // Integer strings may carry spaces or a sign, while null and the empty string count as not
    // given. 7.0 is refused both as text and as a number. "-3" is a proper integer and so fails
    // the range rule instead of the type rule, and 2 to the power 63 is one more than a signed
    // 64-bit value can hold.
    const std::vector<Case> cases = {
        {"  7 ", 7, ""},      {Json(nullptr), std::nullopt, ""}, {"", std::nullopt, ""}, {"+3", 3, ""},
        {"7.0", {}, type},    {true, {}, type},                   {7.0, {}, type},        {Json::array(), {}, type},
        {1, {}, "expected_revision=1 无效：必须是 ≥ 2 的整数"},      {"-3", {}, "expected_revision=-3 无效"},
        {Json(uint64_t{1} << 63), {}, type},
    };
    for (const Case& c : cases) {
        auto got = read_expected_revision_arg(*context, Json{{"expected_revision", c.value}});
        if (c.refusal.empty()) {
            ASSERT_TRUE(got) << c.value.dump();
            EXPECT_EQ(*got, c.taken) << c.value.dump();
        } else {
            ASSERT_FALSE(got) << c.value.dump();
            EXPECT_TRUE(got.error().message.starts_with(c.refusal)) << got.error().message;
            EXPECT_NE(got.error().message.find("\n当前可修改的文稿（《案件总览》只读，不在其列）：\n- title=意见书"),
                      std::string::npos);
        }
    }
    const std::string other_ws = committed_workspace(workbench::WorkspaceScope::standalone());
    // A real, well-formed id from another workspace, which separates the ownership refusal from
    // the refusals about the form of an id.
    const std::string foreign = saved_document("他处文稿", "正文", other_ws);
    // The ids fail at different stages and get different texts: a path and an overlong string by
    // their form, then one from another workspace, then one that is not a document identity. The
    // last entry has no id at all and relies on the cell still being empty, so this table has to
    // run before the read below.
    const std::vector<std::pair<Json, std::string>> ids = {
        {Json{{"document_id", "a/b"}}, "document_id 无效：document_id 必须是当前工作台文稿的稳定身份，拒绝路径\n"},
        {Json{{"document_id", std::string(65, 'a')}}, "document_id 无效：document_id 必须是当前工作台文稿的稳定身份"},
        {Json{{"document_id", foreign}}, "document_id 无效：文稿不属于当前 workspace/data_space 或已失效\n"},
        {Json{{"document_id", "not-a-uuid"}, {"expected_revision", 2}}, "document_id 不是有效工作台文稿身份"},
        {Json{{"expected_revision", 5}}, "当前没有可续接的文稿"},
    };
    for (const auto& [args, refusal] : ids) {
        Json full = args;
        full["find"] = "正文";
        full["replace"] = "正文二";
        auto out = edit(full);
        ASSERT_FALSE(out) << args.dump();
        EXPECT_TRUE(out.error().message.starts_with(refusal)) << out.error().message;
    }
    ASSERT_TRUE(read_tool->call(Json{{"document_id", doc}}, {}));
    // The read put revision 2 into the cell. A lone expected_revision of 5 contradicts it, and the
    // edit is refused rather than applied to a document the caller may not have meant.
    auto mismatch = edit(Json{{"expected_revision", 5}, {"find", "正文"}, {"replace", "x"}});
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(mismatch.error().message.starts_with(
        "只提供了 expected_revision=5，缺少 document_id；当前续接文稿的 revision 是 2，两者对不上。"));
    EXPECT_EQ(body_of(doc), "正文@2");
    EXPECT_EQ(body_of(foreign), "正文@2");
}

TEST_F(ArtifactToolsTest, TheEditableListShowsTwelveDocumentsAndCountsTheRest) {
    std::vector<std::string> docs;
    // Thirteen plain documents and the structure draft make fourteen editable ones; the blank
    // document does not count. Twelve get a line of their own, and the thirteenth line reports the
    // remaining two.
    for (int i = 0; i < 13; ++i) docs.push_back(saved_document("稿" + std::to_string(i), "正文"));
    const std::string structure = saved_document("案件结构底稿（2）", "底稿");
    committed_document(workspace, "空白");
    use_editor(structure);
    auto rows = list_workspace_documents(*context);
    ASSERT_TRUE(rows);
    const std::string list = format_editable_document_list(*context, *rows);
    std::vector<std::string> lines;
    for (size_t at = 0;;) {
        const size_t nl = list.find('\n', at);
        lines.push_back(list.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    ASSERT_EQ(lines.size(), 13u) << list;
    EXPECT_EQ(lines.back(), "- ……另有 2 份未列出，可用 list_artifacts 查看全部");
    // The structure draft was created after the thirteen others and still comes first, because it
    // is the document open in the editor. Its line also carries the restriction that applies to
    // its class.
    const std::string first = "- title=案件结构底稿（2） document_id=" + structure +
                              " expected_revision=2 current_editing=true（仅「建底稿」任务可在原稿上增量更新；";
    EXPECT_TRUE(lines.front().starts_with(first)) << lines.front();
    EXPECT_EQ(list.find("空白"), std::string::npos);
    EXPECT_EQ(format_editable_document_list(*context, {}), "- （当前工作台没有 AI 可修改的文稿）");
}

TEST_F(ArtifactToolsTest, CaseWideReadsGoThroughTheCasesUserWorkspaces) {
    const std::string doc = saved_document("起诉状", "诉讼请求如下");
    // Offset and length count characters, not bytes: skipping two of 诉讼请求如下 and taking two gives
    // 请求. Two of the six characters remain after that, so has_more is true.
    auto read = load_case_workspace_doc(shared, space, case_id, doc, 2, 2, mcp_workspace_doc_read_json);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(core::to_json_text(*read),
              R"({"content":"请求","document_id":")" + doc +
                  R"(","edit_policy":"可修改：写入开关开着、卷宗台开着时，用 update_case_workspace_doc（带上这里的 revision 作为 expected_revision）","editable":true,"has_more":true,"revision":2,"title":"起诉状","total_chars":6})");
    struct Case {
        std::string id;
        std::optional<uint64_t> length;
        std::string error;
    };
    const std::string unknown = core::new_uuid_v4();
    // An id that looks like a path gets a different answer from a proper id that belongs to no
    // workspace of the case. For the length, both ends just outside 1 to 30000 are tried on a
    // valid document, so only the length can be at fault.
    const std::vector<Case> refusals = {
        {"证据/起诉状.pdf", std::nullopt, "document_id 必须是 list_case_workspace_docs 返回的文稿 id"},
        {doc, 30001, "length 必须在 1 到 30000 之间"},
        {doc, 0, "length 必须在 1 到 30000 之间"},
        {unknown, std::nullopt,
         "document_id「" + unknown + "」不属于本案的任何活动工作区；请先调用 list_case_workspace_docs 获取有效 id"},
    };
    for (const Case& c : refusals) {
        auto out = load_case_workspace_doc(shared, space, case_id, c.id, 0, c.length, workspace_doc_read_json);
        ASSERT_FALSE(out) << c.id;
        EXPECT_EQ(out.error(), c.error);
    }
    // The caller passes in the function that builds the JSON, and that choice decides the policy
    // text. The same draft was described as editable by the bridge's formatter above and is
    // described as read-only by this one.
    auto list = load_case_workspace_doc_list(shared, space, case_id, workspace_doc_list_item_json);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(core::to_json_text(list->front()),
              R"({"document_id":")" + doc +
                  R"(","document_kind":"assistant_draft","document_kind_label":"助手文稿","edit_policy":"独立 Agent 本期只能用 read_case_workspace_doc 读取，不能修改","kind":"","length":6,"revision":2,"title":"起诉状"})");
    // An archived case gives an empty list, not an error.
    exec("UPDATE case_files SET archived_at = " + q(workbench::testing::kT) + " WHERE id = " + q(case_id));
    EXPECT_TRUE(load_case_workspace_doc_list(shared, space, case_id, workspace_doc_list_item_json)->empty());
}

// ---------------------------------------------------------------------------
// Matching

TEST(DocumentSavedNotice, ARecognitionDraftSaysTheOriginalsAreUntouched) {
    const struct {
        const char* kind;
        bool findings;
        const char* notice;
    } cases[] = {
        {"material_recognition_draft", false, "文稿已保存。你可以继续修改、打开或导出。 原始材料未被改动；案件事实需要另行确认。"},
        {"material_recognition_draft", true,
         "文稿已保存；有需要核对事项。请在定稿前核对待填信息或结论依据。 原始材料未被改动；案件事实需要另行确认。"},
        {"assistant_draft", false, "文稿已保存。你可以继续修改、打开或导出。"},
        {"assistant_draft", true, "文稿已保存；有需要核对事项。请在定稿前核对待填信息或结论依据。"},
    };
    // The two inputs act independently: the findings flag picks the first sentence, and the
    // recognition kind adds the closing remark about the original materials.
    for (const auto& c : cases) EXPECT_EQ(document_saved_notice(c.kind, c.findings), c.notice) << c.kind << c.findings;
}

TEST(EditMatching, UniqueAllAndTheirRefusals) {
    // The three snippets are identical because the text is so short that the context around each
    // hit covers all of it.
    auto three = replace_unique_match("甲方付款。甲方交货。甲方验收。", "甲方", "乙方", {}, {});
    ASSERT_FALSE(three);
    EXPECT_TRUE(three.error().message.starts_with("基线版本中有 3 处匹配；"));
    EXPECT_EQ(three.error().hint,
              "\n命中位置（含前后文）：\n1. 「甲方付款。甲方交货。甲方验收。」\n2. 「甲方付款。甲方交货。甲方验收。」\n"
              "3. 「甲方付款。甲方交货。甲方验收。」");
    // The plain quote matches inside the emphasis marks, and the marks around it survive the
    // replacement.
    auto loose = replace_unique_match("本合同**甲方**应付款", "甲方", "乙方", {}, {});
    ASSERT_TRUE(loose);
    EXPECT_EQ(*loose, "本合同**乙方**应付款");
    // The other way round, marks that are present only in the quote are ignored for matching. The
    // replacement goes in as given, so no marks appear in the result.
    auto marked = replace_unique_match("本合同甲方应付款", "**甲方**", "乙方", {}, {});
    ASSERT_TRUE(marked);
    EXPECT_EQ(*marked, "本合同乙方应付款");
    EXPECT_TRUE(replace_unique_match("第一行\r\n第二行", "第一行\n第二行", "合并", {}, {}));
    EXPECT_FALSE(replace_unique_match("Abc", "abc", "x", {}, {}));
    // The fourth argument is context that has to stand directly before the passage, and its own
    // trailing space is not held against it. With the space in the body, 前文 no longer touches 甲方
    // and the match fails; without it, the next call succeeds.
    EXPECT_FALSE(replace_unique_match("前文 甲方", "甲方", "x", std::string("前文 "), {}));
    EXPECT_TRUE(replace_unique_match("前文甲方", "甲方", "x", std::string("前文 "), {}));

    // Hits do not overlap: after the one at 0 the search goes on at 2, so four letters give two
    // replacements and not three.
    auto pairs = replace_all_matches("aaaa", "aa", "b", {}, {});
    ASSERT_TRUE(pairs);
    EXPECT_EQ(pairs->text, "bb");
    EXPECT_EQ(pairs->count, 2u);
    // Three copies and two spaces make 20,970,002 bytes, which is accepted although it exceeds 20
    // million. Four copies of 6,000,000 make more than 24 million and are refused. Changing the
    // limit or the way the size is estimated means working out these two sizes again.
    auto bound = replace_all_matches("ab ab ab", "ab", std::string(6'990'000, 'y'), {}, {});
    EXPECT_TRUE(bound);
    auto over = replace_all_matches("ab ab ab ab", "ab", std::string(6'000'000, 'y'), {}, {});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "全部替换共 4 处，替换后正文可能超过 20MB 上限，已拒绝；请缩短 replace 或分批替换");
    auto none = replace_all_matches("正文", "无关", "x", {}, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "在基线版本中未找到原文；请核对 find");
    EXPECT_TRUE(none.error().hint.empty());
}

TEST(EditMatching, NearestCandidatesScoreWindowsOfLongLines) {
    // 450 characters: windows 0–200, 100–300, 200–400 and 300–450; the
    // quoted pair sits only in the last.
    std::string line(420, 'x');
    line += "甲乙";
    line += std::string(28, 'z');
    const auto found = nearest_find_candidates("  \n" + line + "\r\n丙丁\n", "甲乙");
    // The quote is a single pair of neighbouring characters, and a window without it scores
    // nothing. That rules out 丙丁 and the first three windows, leaving one candidate instead of a
    // list padded to three.
    ASSERT_EQ(found.size(), 1u);
    // The last window holds the remaining 150 characters: 120 of x from position 300 to 420, then
    // the pair, then 28 of z.
    EXPECT_EQ(core::count_scalars(found[0]), 150u);
    EXPECT_TRUE(found[0].starts_with(std::string(120, 'x') + "甲乙"));
    EXPECT_TRUE(nearest_find_candidates("正文", "** _ #").empty());
    // Spaces, line breaks and emphasis marks are skipped before pairs are formed, so the letters
    // a, b and c give ab and bc. For the same reason the quote of nothing but marks in the line
    // above yields no candidates.
    EXPECT_EQ(significant_bigrams("a *b\nc").size(), 2u);
    EXPECT_EQ(truncate_with_ellipsis("一二三", 2), "一二…");
    EXPECT_EQ(truncate_with_ellipsis("一二", 2), "一二");
    const std::string body = std::string(70, 'a') + "X\n" + std::string(70, 'b');
    // The context is 60 characters on either side of the hit. The line break after X is shown as a
    // space and counts as one of them, which leaves room for 59 of b.
    EXPECT_EQ(next_hit_snippet(body, {70, 71}), std::string(60, 'a') + "X " + std::string(59, 'b'));
}

// ---------------------------------------------------------------------------
// Diagrams

TEST(VisualBlocks, OnlyNewOrChangedLegalRelationDiagramsAreChecked) {
    // A single module cannot form a relation map, so this block is refused whenever it is actually
    // checked. That makes it a probe for whether the check was skipped.
    const std::string one = diagram(1, 0);
    EXPECT_FALSE(check_visual_blocks(one, std::nullopt));
    // The same block already stood in the old text, so it passes despite its fault. Otherwise an
    // old undrawable diagram would block edits elsewhere in the document.
    EXPECT_TRUE(check_visual_blocks("前言\n" + one, std::string_view("旧稿\n" + one)));
    const std::string changed = diagram(1, 0, "x");
    // Adding a title is enough for the block to count as changed, and the fault it had before is
    // now reported.
    EXPECT_FALSE(check_visual_blocks(changed, std::string_view(one)));
    // Nine modules and twelve relations are the largest counts that pass; the next call goes over
    // by one relation.
    EXPECT_TRUE(check_visual_blocks(diagram(9, 12), std::nullopt));
    auto thirteen = check_visual_blocks(diagram(9, 13), std::nullopt);
    ASSERT_FALSE(thirteen);
    EXPECT_NE(thirteen.error().hint.find("关系 13 条，超过 12 条。请先精简到 12 条以内。按原因"), std::string::npos);

    // Positions count the drawable diagram in the middle as well, so the faults are reported for
    // the first and third. The spaces around the third one's title are trimmed before it is
    // quoted.
    auto two = check_visual_blocks(diagram(0, 0) + "\n" + diagram(3, 2) + "\n" + diagram(10, 9, "  合同关系  "), std::nullopt);
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message, "有 2 张关系图画不出来，本次没有保存。");
    EXPECT_EQ(two.error().hint,
              "第 1 张关系图画不出来：模块 0 个，少于 2 个，画不成法律关系图。按原因改图后重新保存。\n第 3 张关系图（合同关系）画不出来："
              "模块 10 个，超过 9 个。请先精简到 9 个以内（保留当事人与争议指向的合同/款项）。按原因改图后重新保存。");
    // The map's own parse texts: a module without relations, a self-loop.
    auto lonely = check_visual_blocks(diagram(3, 1), std::nullopt);
    ASSERT_FALSE(lonely);
    EXPECT_EQ(lonely.error().hint, "第 1 张关系图画不出来：关系图有问题：这些模块没有任何连线：主体2。按原因改图后重新保存。");
    // Uses the other accepted spelling: edges as arrays of from, to and label, and nodes that
    // carry name instead of label. The link from a to b connects both modules, so the self-loop is
    // the fault that gets named.
    const std::string loop =
        "```quillmark-visual\n{\"layout\":\"legal_relation\",\"nodes\":[{\"id\":\"a\",\"name\":\"甲\"},{\"id\":\"b\",\"name\":\"乙\"}],"
        "\"edges\":[[\"a\",\"b\",\"租赁\"],[\"b\",\"b\",\"自付\"]]}\n```";
    auto self = check_visual_blocks(loop, std::nullopt);
    ASSERT_FALSE(self);
    EXPECT_NE(self.error().hint.find("「自付」起止是同一个模块，关系图画不出指向自己的线"), std::string::npos);

    // Relations under `relations`, nodes named by labels, ids trimmed.
    const std::string relations =
        "```quillmark-visual  \n{\"layout\":\"legal_relation\",\"nodes\":[{\"id\":\" a \",\"label\":\"甲\"},{\"id\":\"b\",\"label\":\"乙\"}],"
        "\"relations\":[{\"from\":\"a\",\"to\":\" b\",\"label\":\" 租赁 \",\"style\":\"dashed\"}]}\n```";
    EXPECT_TRUE(check_visual_blocks(relations, std::nullopt));
    const std::string dangling =
        "```quillmark-visual\n{\"layout\":\"legal_relation\",\"nodes\":[{\"id\":\"a\"},{\"id\":\"b\"}],"
        "\"edges\":[{\"from\":\"a\",\"to\":\"c\"}]}\n```";
    EXPECT_FALSE(check_visual_blocks(dangling, std::nullopt));
    // Not this fence, bad JSON, another layout: passed.
    EXPECT_TRUE(check_visual_blocks("```quillmark-visualx\n" + one.substr(20), std::nullopt));
    // Content that does not parse is let through, as is a different layout: the check judges
    // legal-relation maps it can read and does not validate JSON in general.
    EXPECT_TRUE(check_visual_blocks("```quillmark-visual\n{不是 JSON\n```", std::nullopt));
    EXPECT_TRUE(check_visual_blocks("```quillmark-visual\n{\"layout\":\"timeline\",\"nodes\":[]}\n```", std::nullopt));
}

TEST_F(ArtifactToolsTest, ASaveWithAnUndrawableRelationMapIsRefusedAndNothingIsSaved) {
    const int64_t before = live_documents();
    // The workspace revision is compared as well as the number of documents, since the count alone
    // would miss a write that adds no document.
    const int64_t revision = workspace_revision();
    auto refused = save("法律关系", "# 法律关系\n\n" + diagram(3, 2) + "\n\n" + diagram(3, 1, "借款"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "有一张关系图画不出来，本次没有保存。");
    EXPECT_EQ(refused.error().hint,
              "第 2 张关系图（借款）画不出来：关系图有问题：这些模块没有任何连线：主体2。按原因改图后重新保存。");
    EXPECT_EQ(live_documents(), before);
    EXPECT_EQ(workspace_revision(), revision);
    EXPECT_FALSE(saved_id(save("法律关系", "# 法律关系\n\n" + diagram(3, 2))).empty());
}

// ---------------------------------------------------------------------------
// Edit policy

TEST(DocumentEditPolicyTest, ClassesLabelsAndTexts) {
    auto row = [](std::string title, std::string kind, std::string stored, bool overview) {
        WorkspaceDocumentRow r;
        r.title = std::move(title);
        r.document_kind = std::move(kind);
        r.stored_kind = std::move(stored);
        r.is_case_overview = overview;
        return r;
    };
    struct Case {
        WorkspaceDocumentRow row;
        DocumentEditPolicy policy;
        std::string label;
        bool ai_editable;
        bool has_reason;
    };
    using P = DocumentEditPolicy;
    // Precedence shows in the overview row: its kind ends in _playbook, yet the overview policy
    // wins, while the label still follows the kind. Team_Playbook stays editable because the
    // suffix is compared with case. The structure draft is told from an ordinary recognition draft
    // by its title; it is editable by the AI and still carries a reason, so a reason does not
    // imply a refusal.
    const std::vector<Case> cases = {
        {row("尽调做法", "diligence_playbook", "diligence_playbook", false), P::team_playbook, "团队做法", false, true},
        {row("案件结构底稿（1）", "material_recognition_draft", "", false), P::case_structure_draft, "材料识别稿", true, true},
        {row("借条识别稿", "material_recognition_draft", "", false), P::material_recognition_draft, "材料识别稿", true, false},
        {row("案件总览", "x_playbook", "x_playbook", true), P::case_overview, "团队做法", false, true},
        {row("做法", "assistant_draft", "Team_Playbook", false), P::editable, "助手文稿", true, false},
        {row("起诉状", "assistant_draft", "", false), P::editable, "助手文稿", true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify_document_edit_policy(c.row), c.policy) << c.row.title;
        EXPECT_EQ(label_document_kind(c.row), c.label) << c.row.title;
        EXPECT_EQ(ai_editable(c.row), c.ai_editable) << c.row.title;
        EXPECT_EQ(document_read_only_reason(c.row).has_value(), c.has_reason) << c.row.title;
    }
    // The underscore is part of the suffix, so the bare word without it is not a playbook kind.
    EXPECT_TRUE(is_playbook_kind("_playbook"));
    EXPECT_FALSE(is_playbook_kind("playbook"));
    // Refers to the overview row by its position in the table, so reordering the rows means
    // changing this index.
    EXPECT_EQ(*document_read_only_reason(cases[3].row), "只读：只能通过「重新分析」更新");
    EXPECT_EQ(mcp_edit_policy_text(P::material_recognition_draft),
              "只读：材料识别稿由识别产线生成，不通过文稿接口修改；新材料请 attach_case_file 后 analyze_case");
}

// ---------------------------------------------------------------------------
// The MCP-bridge update

class CaseWorkspaceDocUpdateTest : public ArtifactToolsTest {
protected:
    McpWriteBridgeState bridge() { return {shared, space}; }
    std::expected<Json, McpWriteError> update(std::string case_ref, std::string doc, int64_t revision, std::string body,
                                              const CaseWorkspaceDocUpdateSeams& seams = {}) {
        return update_case_workspace_doc({std::move(case_ref), std::move(doc), revision, std::move(body)}, bridge(),
                                         seams);
    }
    // Lists the case's audit rows in insertion order as outcome, reason, byte count and hash, with
    // a dash for nulls. The outer COALESCE turns the null that aggregating no rows gives into an
    // empty string, so a test can assert that nothing was audited.
    std::string audit_rows() {
        return text("SELECT COALESCE(group_concat(row, ' | '), '') FROM (SELECT outcome || ':' || COALESCE(reason_code, "
                    "'-') || ':' || COALESCE(bytes, '-') || ':' || COALESCE(sha256, '-') AS row FROM "
                    "mcp_write_audit_events WHERE case_file_id = " + q(case_id) + " ORDER BY rowid)");
    }
};

TEST_F(CaseWorkspaceDocUpdateTest, InputFaultsAnswerBeforeAnythingIsAudited) {
    const std::string doc = saved_document("代理意见", "正文");
    struct Case {
        std::string case_ref, doc;
        int64_t revision;
        std::string body, code;
    };
    // Each row has a single fault, so the code it expects belongs to that fault. A blank body
    // shares its code with one that is too large, and only the message, checked after the loop,
    // tells them apart.
    const std::vector<Case> cases = {
        {"  ", doc, 2, "新", "case_id_required"},
        {case_id, " ", 2, "新", "document_id_required"},
        {case_id, doc, 0, "新", "bad_request"},
        {case_id, doc, -4, "新", "bad_request"},
        {case_id, doc, 2, " \n ", "body_too_large"},
        {core::new_uuid_v4(), doc, 2, "新", "case_not_found"},
    };
    for (const Case& c : cases) {
        auto out = update(c.case_ref, c.doc, c.revision, c.body);
        ASSERT_FALSE(out) << c.code;
        EXPECT_EQ(out.error().code, c.code);
    }
    EXPECT_EQ(update(case_id, doc, 2, " \n").error().message, "body 不能为空（要清空文稿请让用户在卷宗台里操作）");
    EXPECT_EQ(audit_rows(), "");
    EXPECT_EQ(body_of(doc), "正文@2");

    // The body's JSON form decides the limit: quotes count twice.
    EXPECT_FALSE(check_mcp_doc_body(std::string(1'032'190, 'a')));
    EXPECT_TRUE(check_mcp_doc_body(std::string(1'032'191, 'a')));
    EXPECT_TRUE(check_mcp_doc_body(std::string(600'000, '"')));
}

TEST_F(CaseWorkspaceDocUpdateTest, ReadOnlyClassesAndUnknownDocumentsAreRefusedAndAudited) {
    const std::string overview = saved_document("案件总览", "概要");
    make_overview(overview);
    const std::string playbook = saved_document("尽调做法", "规则");
    db::testing::exec_unguarded(database(), "workbench_documents",
                                "UPDATE workbench_documents SET kind = 'diligence_playbook' WHERE id = " + q(playbook));
    // The title alone puts this document in the structure class; no material row is added for it,
    // unlike for the recognition draft below.
    const std::string structure = saved_document("案件结构底稿", "底稿");
    const std::string recognition = saved_document("借条识别稿", "识别");
    db::testing::exec_unguarded(
        database(), "material_workspace_documents",
        "INSERT INTO material_workspace_documents (data_space_id, analysis_job_id, source_view_id, document_id, "
        "source_sha256, created_at, updated_at) VALUES (" + q(space) + ", 'job', 'view', " + q(recognition) + ", '" +
            std::string(64, 'a') + "', " + q(workbench::testing::kT) + ", " + q(workbench::testing::kT) + ")",
        true);
    const std::string other_case = insert_case();
    const std::string elsewhere =
        saved_document("他案文稿", "正文", committed_workspace(workbench::WorkspaceScope::for_case(other_case)));
    // Both kinds of draft are refused here although the agent's own policy lets the AI edit them,
    // so the bridge is the stricter of the two. A document of another case gets the same code as
    // an unusable id. An empty message in the table means that only the code is compared.
    const std::vector<std::pair<std::string, McpWriteError>> cases = {
        {overview, mcp_not_editable_error(DocumentEditPolicy::case_overview)},
        {playbook, mcp_not_editable_error(DocumentEditPolicy::team_playbook)},
        {structure, mcp_not_editable_error(DocumentEditPolicy::case_structure_draft)},
        {recognition, mcp_not_editable_error(DocumentEditPolicy::material_recognition_draft)},
        {"证据/借条.pdf", {"document_not_found", ""}},
        {elsewhere, {"document_not_found", ""}},
    };
    for (const auto& [doc, error] : cases) {
        auto out = update(case_id, doc, 2, "新正文");
        ASSERT_FALSE(out) << doc;
        EXPECT_EQ(out.error().code, error.code) << doc;
        if (!error.message.empty()) {
            EXPECT_EQ(out.error().message, error.message);
        }
    }
    EXPECT_EQ(mcp_not_editable_error(DocumentEditPolicy::case_overview).message,
              "这份文稿不能通过 MCP 修改。只读：《案件总览》只能通过卷宗台「重新分析」更新（analyze_case）");
    // The rows follow the order of the table above. Size and hash are missing because these
    // refusals are settled before the body comes into play.
    EXPECT_EQ(audit_rows(),
              "refused:document_not_editable:-:- | refused:document_not_editable:-:- | refused:document_not_editable:-:- | "
              "refused:document_not_editable:-:- | refused:document_not_found:-:- | refused:document_not_found:-:-");
    EXPECT_EQ(body_of(overview), "概要@2");
}

TEST_F(CaseWorkspaceDocUpdateTest, SavesConflictsAndABusyWorkspace) {
    const std::string doc = saved_document("代理意见", "第一稿");
    const std::string body = "第二稿：利息按年百分之六计算。";
    // The padded ids are trimmed first, and the answer gives the ids back without the spaces.
    auto saved = update(" " + case_id + " ", " " + doc, 2, body);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(core::to_json_text(*saved),
              R"({"bytes":)" + std::to_string(body.size()) + R"(,"case_id":")" + case_id + R"(","document_id":")" + doc +
                  R"(","note":"已保存为新版本；revision 是保存后的新版本号，再改请用它做 expected_revision。","revision":3,"saved":true})");
    EXPECT_EQ(body_of(doc), body + "@3");

    auto stale = update(case_id, doc, 2, "基于旧稿的改写");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, "revision_conflict");
    EXPECT_TRUE(stale.error().message.starts_with("文稿已被改过（当前版本 3）"));
    EXPECT_EQ(body_of(doc), body + "@3");
    // The write is refused, yet the proposed text is kept as a candidate, as with a stale edit by
    // the agent's own tool.
    EXPECT_EQ(count("SELECT count(*) FROM workbench_document_conflict_candidates WHERE document_id = " + q(doc) +
                    " AND proposed_body = '基于旧稿的改写'"),
              1);

    std::vector<int> attempts;
    CaseWorkspaceDocUpdateSeams seams;
    // Raising the workspace revision right before each attempt makes the value the save was
    // prepared with out of date. The document's own revision stays at 3, so this is a busy
    // workspace and not a revision conflict. The recorded attempts show one retry and no more.
    seams.before_save = [&](int attempt) {
        attempts.push_back(attempt);
        exec("UPDATE workbench_workspaces SET revision = revision + 1 WHERE id = " + q(workspace));
    };
    auto busy = update(case_id, doc, 3, "又一稿", seams);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), (McpWriteError{"workspace_busy", "工作区刚被其他操作改动，重试一次仍冲突。请稍后再试"}));
    EXPECT_EQ(attempts, (std::vector<int>{1, 2}));
    EXPECT_EQ(body_of(doc), body + "@3");
    // Once the save has been attempted, refused updates are audited with the size and hash of the
    // proposed body too. The size is counted in UTF-8 bytes, so it is taken from std::string and
    // not from the number of characters.
    EXPECT_EQ(audit_rows(), "succeeded:-:" + std::to_string(body.size()) + ":" + core::sha256_hex(body) +
                                " | refused:revision_conflict:" + std::to_string(std::string("基于旧稿的改写").size()) +
                                ":" + core::sha256_hex("基于旧稿的改写") + " | refused:workspace_busy:" +
                                std::to_string(std::string("又一稿").size()) + ":" + core::sha256_hex("又一稿"));

    // Revision 3 is still current, so archiving the workspace is what makes the document
    // unreachable here.
    exec("UPDATE workbench_workspaces SET archived_at = " + q(workbench::testing::kT) + " WHERE id = " + q(workspace));
    EXPECT_EQ(update(case_id, doc, 3, "归档后").error().code, "document_not_found");
}

}  // namespace
}  // namespace qm::workspace_tools
