/*
 * Runs the artifact list and read tools through the host-tool dispatcher, on rows inserted by SQL
 * into the fixture's database, and checks the read-only policy on hand-built rows without one. The
 * fixture sets up one case workspace and one context that the tools share with the tests, so a
 * test can change a context field or a row and see the effect in its next call. A last target left
 * by one read carries over to later steps, so the order of steps inside a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/agent_tools/dispatcher.h"
#include "tools/workspace_tools/artifact_edit_policy.h"
#include "tools/workspace_tools/workspace_documents.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/business_db_test_support.h"
#include "case/materials/source_view_test_support.h"

namespace qm::workspace_tools {
namespace {

using core::Json;

// Counts pieces, not bytes: 12000 copies of "辩" are 12000 characters but 36000 bytes of UTF-8,
// which lets the window test tell character offsets from byte offsets.
std::string repeat(std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

class WorkspaceDocuments : public materials::testing::SourceViewFixture {
protected:
    std::string workspace;
    std::shared_ptr<WorkspaceToolContext> context = std::make_shared<WorkspaceToolContext>();
    host_tools::ToolSet tools;

    void SetUp() override {
        SourceViewFixture::SetUp();
        workspace = add_workspace();
        // The fixture keeps ownership of the database. The empty deleter makes this pointer a
        // borrowed one, so dropping the last reference does not destroy the fixture's object.
        context->database = std::shared_ptr<const db::V5Database>(&database(), [](const auto*) {});
        context->data_space_id = space;
        context->workspace_id = workspace;
        context->scope = case_workspace_scope(case_id);
        tools = workspace_document_tools(context);
    }

    // Each call adds another live workspace to the same case, so a second one differs from the
    // fixture's only by its id. That is what lets the tests show that the tools are bound to a
    // workspace and not to the whole case.
    std::string add_workspace() {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, created_at, updated_at) "
             "VALUES ('" + id + "', '" + space + "', 'case', '" + case_id + "', '工作台', '" + kT + "', '" + kT + "')");
        return id;
    }
    // The values are joined into the SQL unescaped, so a title or body must not contain a single
    // quote. The revision is fixed at 2, a missing kind is stored as NULL, and a missing `in`
    // means the fixture's own workspace. Only `updated_at` varies between rows, which lets a test
    // choose the list order.
    std::string add_document(const std::string& title, const std::string& body, const std::string& updated_at,
                             std::optional<std::string> kind = std::nullopt, std::optional<std::string> in = std::nullopt) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_body, revision, kind, "
             "created_at, updated_at) VALUES ('" + id + "', '" + space + "', '" + in.value_or(workspace) + "', '" + title +
             "', '" + body + "', 2, " + (kind ? "'" + *kind + "'" : std::string("NULL")) + ", '" + kT + "', '" +
             updated_at + "')");
        return id;
    }
    agent_tools::HostToolCallOutcome call(std::string_view name, Json args) {
        return agent_tools::dispatch_host_tool_call("id", std::string(name), std::move(args), tools, {});
    }
    // For calls that should succeed. An id that misses also comes through here, because the tool
    // answers it with a normal result that carries `document_id_invalid`.
    Json read(Json args) {
        auto out = call("read_artifact", std::move(args));
        EXPECT_TRUE(out.success) << out.content;
        return Json::parse(out.content);
    }
};

TEST(WorkspaceDocumentPolicy, ReasonsLabelsAndKinds) {
    // Takes the derived and the stored kind separately, so that the table can pair values that
    // disagree.
    auto row = [](std::string title, std::string kind, std::string stored, bool overview) {
        WorkspaceDocumentRow r;
        r.title = std::move(title);
        r.document_kind = std::move(kind);
        r.stored_kind = std::move(stored);
        r.is_case_overview = overview;
        return r;
    };
    const std::string playbook =
        "团队做法文稿只能通过「记下」确认后由专用工具写入，不能用 save_artifact / edit_artifact 改写。请改用 "
        "append_diligence_playbook_rule。";
    const std::string structure =
        "仅「建底稿」任务可在原稿上增量更新；其他对话只读参考，新用途用 save_artifact 另存，已有同用途普通成果先读最新版再用 "
        "edit_artifact 增量更新";
    // Two drafts of the same kind differ only by title: the numbered copy "案件结构底稿（2）" is
    // read-only, "合同识别稿" is not. The overview row has a stored playbook kind, and its overview
    // reason wins while its label still follows the stored kind. "Team_Playbook" shows that the
    // suffix is matched with its case.
    struct Case {
        WorkspaceDocumentRow row;
        std::optional<std::string> reason;
        std::string label;
    } cases[] = {
        {row("起诉状", "assistant_draft", "", false), std::nullopt, "助手文稿"},
        {row("做法", "diligence_playbook", "diligence_playbook", false), playbook, "团队做法"},
        {row("案件结构底稿（2）", "material_recognition_draft", "", false), structure, "材料识别稿"},
        {row("合同识别稿", "material_recognition_draft", "", false), std::nullopt, "材料识别稿"},
        {row("案件总览", "assistant_draft", "x_playbook", true), "只读：只能通过「重新分析」更新", "团队做法"},
        {row("做法", "assistant_draft", "Team_Playbook", false), std::nullopt, "助手文稿"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(document_read_only_reason(c.row), c.reason) << c.row.title;
        EXPECT_EQ(label_document_kind(c.row), c.label) << c.row.title;
    }
    // The suffix alone is enough to count, but its underscore is required.
    EXPECT_TRUE(is_playbook_kind("_playbook"));
    EXPECT_FALSE(is_playbook_kind("playbook"));
}

TEST_F(WorkspaceDocuments, TheListShowsKindsNeverBodies) {
    EXPECT_EQ(Json::parse(call("list_artifacts", Json::object()).content), Json::array()) << "an empty workspace";
    const std::string old = add_document("起诉状", "正文一", "2026-01-01T00:00:00+00:00");
    const std::string newer = add_document("做法", "正文二二", "2026-01-02T00:00:00+00:00", "diligence_playbook");
    // Dated later than both expected rows, so it would come first if documents of the case's other
    // workspace leaked into the list.
    add_document("别处", "x", "2026-01-03T00:00:00+00:00", std::nullopt, add_workspace());
    // The newest date of all, so the archived row would head the list if it were not filtered out.
    const std::string archived = add_document("归档", "x", "2026-01-04T00:00:00+00:00");
    exec("UPDATE workbench_documents SET archived_at = '" + std::string(kT) + "' WHERE id = '" + archived + "'");
    // Set after the tools were built: they read the editor's document from the shared context at
    // call time.
    context->editor_document_id = old;

    auto out = call("list_artifacts", Json::object());
    ASSERT_TRUE(out.success) << out.content;
    EXPECT_NE(out.content.find("\n  "), std::string::npos) << "pretty-printed";
    const Json list = Json::parse(out.content);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["document_id"], newer);
    EXPECT_EQ(list[0]["ai_editable"], false);
    EXPECT_EQ(list[0]["document_kind"], "diligence_playbook");
    EXPECT_EQ(list[0]["document_kind_label"], "团队做法");
    EXPECT_EQ(list[0]["is_current_editing"], false);
    // Characters, not bytes: "正文二二" is 4 characters and 12 bytes.
    EXPECT_EQ(list[0]["length"], 4);
    EXPECT_EQ(list[1]["document_id"], old);
    EXPECT_EQ(list[1]["is_current_editing"], true);
    // The list keeps the key with a null value for an editable document, whereas a read leaves
    // `edit_policy` out.
    EXPECT_TRUE(list[1]["edit_policy"].is_null());
    EXPECT_EQ(list[1]["kind"], "");
    // Both live bodies start with "正文", so searching the raw output catches a body under whatever
    // key it might appear.
    EXPECT_EQ(out.content.find("正文"), std::string::npos);
    std::vector<std::string> keys;
    for (auto it = list[1].begin(); it != list[1].end(); ++it) keys.push_back(it.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST_F(WorkspaceDocuments, ReadsAreWindowsOfOneWorkspacesDocuments) {
    const std::string id = add_document("答辩状", repeat("辩", 12000), kT);
    // Without a length a page holds 8000 characters, so offset 8000 of 12000 leaves 4000 and
    // nothing more. An offset past the end gives an empty page, not an error. A length of -3 falls
    // back to the default, a length of 30000 is cut to the 10 characters left after 11990, and a
    // string offset does not fail the call.
    struct Case {
        Json args;
        size_t chars;
        bool has_more;
    } cases[] = {
        {Json{{"offset", 0}}, 8000, true},
        {Json{{"offset", 8000}}, 4000, false},
        {Json{{"offset", 20000}}, 0, false},
        {Json{{"length", -3}}, 8000, true},
        {Json{{"offset", 11990}, {"length", 30000}}, 10, false},
        {Json{{"offset", "5"}}, 8000, true},
    };
    for (const auto& c : cases) {
        Json args = c.args;
        args["document_id"] = id;
        Json page = read(args);
        EXPECT_EQ(core::count_scalars(page["content"].get<std::string>()), c.chars) << c.args;
        EXPECT_EQ(page["has_more"], c.has_more) << c.args;
        EXPECT_EQ(page["total_chars"], 12000);
        EXPECT_EQ(page["revision"], 2);
        EXPECT_FALSE(page.contains("edit_policy"));
    }
    // The reads above left their document as the last target, with the revision they saw and the
    // mark that a read set it.
    EXPECT_EQ(context->last_target, (WorkspaceLastTarget{id, 2, true}));
    EXPECT_EQ(host_tools::tool_activity_label(tools, "read_artifact", Json{{"document_id", id}}, {}), "答辩状");

    // The values just outside the accepted range fail the call, unlike the negative length above,
    // which takes the default.
    for (int length : {0, 30001}) {
        EXPECT_EQ(call("read_artifact", Json{{"document_id", id}, {"length", length}}).error_message,
                  "参数错误:length 必须在 1 到 30000 之间");
    }
    // A blank id fails the call outright and does not get the answer with the document list.
    EXPECT_EQ(call("read_artifact", Json{{"document_id", "  "}}).error_message, "参数错误:缺少有效 document_id");

    // A path, an id of another workspace or an upper-case id: the list to retry with.
    const std::string elsewhere = add_document("别处", "x", kT, std::nullopt, add_workspace());
    std::string upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // The first two ids fail on their form because they contain a slash. The other two are well
    // formed but match no document here: one belongs to another workspace, and the upper-case one
    // fails because ids are compared byte for byte.
    struct Miss {
        std::string id, message;
    } misses[] = {
        {"../secret.md", "document_id 必须是当前工作台文稿的稳定身份，拒绝路径"},
        {id + "/x", "document_id 必须是当前工作台文稿的稳定身份，拒绝路径"},
        {elsewhere, "文稿不属于当前 workspace/data_space 或已失效"},
        {upper, "文稿不属于当前 workspace/data_space 或已失效"},
    };
    for (const auto& m : misses) {
        Json answer = read(Json{{"document_id", m.id}});
        EXPECT_EQ(answer["document_id_invalid"], true) << m.id;
        EXPECT_EQ(answer["document_id"], m.id);
        EXPECT_EQ(answer["message"], m.message + "。下面是当前工作台文稿清单，请改用其中的 document_id 重试。");
        // One entry, although the case now has two documents: the other workspace's document is
        // not offered. The assertion also guards the indexing below.
        ASSERT_EQ(answer["available_documents"].size(), 1u);
        EXPECT_EQ(answer["available_documents"][0]["document_id"], id);
        EXPECT_FALSE(answer["available_documents"][0].contains("content"));
    }

    // A target set by a save is kept; a playbook read shows its policy.
    context->last_target = WorkspaceLastTarget{elsewhere, 5, false};
    const std::string rules = add_document("团队做法", "规矩", kT, "diligence_playbook");
    Json policy = read(Json{{"document_id", rules}});
    EXPECT_NE(policy["edit_policy"].get<std::string>().find("append_diligence_playbook_rule"), std::string::npos);
    // The read of the playbook left this target alone because `set_by_read` is false.
    EXPECT_EQ(context->last_target, (WorkspaceLastTarget{elsewhere, 5, false}));

    // An archived workspace hides its documents, and a lookup in it says so
    // instead of passing for a miss.
    exec("UPDATE workbench_workspaces SET archived_at = '" + std::string(kT) + "' WHERE id = '" + workspace + "'");
    auto archived = call("read_artifact", Json{{"document_id", id}});
    EXPECT_FALSE(archived.success);
    EXPECT_EQ(archived.content, R"({"error":"内部错误:工作台已归档，修改没有写入。（workspace_archived）"})");
    // The list reports no error for the archived workspace, so an empty list alone does not show
    // that the workspace is live.
    EXPECT_EQ(Json::parse(call("list_artifacts", Json::object()).content), Json::array());
}

}  // namespace
}  // namespace qm::workspace_tools
