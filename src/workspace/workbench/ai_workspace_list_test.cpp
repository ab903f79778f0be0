/*
 * Drives the list and archive commands through the command table and compares their answers with
 * rows set by direct SQL. Each test creates workspaces through the create command, then rewrites
 * purposes, markers and times in the database to reach states that creation alone does not give.
 * The first test folds a whole list into one string, so order, times and document types are
 * checked together; the second walks the refusals of archiving before one archive that succeeds.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/commands/feature_usage.h"
#include "workspace/workbench/ai_workspace_commands.h"
#include "workspace/workbench/ai_workspace_list.h"
#include "workspace/workbench/workbench_test_fixture.h"
#include "foundation/workbench_events/live_projection.h"

namespace qm::workbench {
namespace {

class AiWorkspaceListTest : public testing::WorkbenchCommandsFixture {
protected:
    void SetUp() override {
        WorkbenchCommandsFixture::SetUp();
        register_ai_workspace_commands(table);
        // This counter discards its keys, since these tests look at lists and revisions and not at
        // usage.
        state.manage(std::make_shared<commands::FeatureUsageCounter>(commands::FeatureUsageCounter{[](std::string_view) {}}));
        state.manage(std::make_shared<workbench_events::WorkbenchLiveProjection>());
        // Creation resolves the host's one data space and refuses when there are several, so this
        // has to run before the first create().
        leave_one_data_space();
    }
    // A failed creation is recorded as a test failure and gives an empty id, so the test goes on.
    std::string create(const std::string& title, const std::string& kind) {
        auto a = call("create_ai_workspace_v5", core::Json{{"title", title}, {"kind", kind}});
        EXPECT_TRUE(a.ok()) << (a.error() ? a.error()->text() : "");
        return a.ok() ? (*a.json())["workspaceId"].get<std::string>() : std::string();
    }
    // "title@lastModifiedAt" of each listed workspace, in list order.
    std::string listed(const core::Json& args) {
        // A refusal is folded into the string too, so one EXPECT_EQ can check either a list or an
        // error.
        auto a = call("list_ai_workspaces_v5", args);
        if (!a.ok()) return "error: " + a.error()->text();
        std::string out;
        for (const auto& item : *a.json())
            out += (out.empty() ? "" : " ") + item["title"].get<std::string>() + "@" +
                   item["lastModifiedAt"].get<std::string>() + (item.contains("docType") ? "#" + item["docType"].get<std::string>() : "");
        return out;
    }
    // The document's time has to move with the workspace's: activity is the latest of both, and a
    // document still stamped with the time of the test run would outrank the fixed dates. A
    // research workspace has no document, so the second update then touches no row.
    void set_created(const std::string& w, const std::string& at) {
        exec("UPDATE workbench_workspaces SET created_at = " + q(at) + " WHERE id = " + q(w) + ";" +
             "UPDATE workbench_documents SET updated_at = " + q(at) + " WHERE workspace_id = " + q(w));
    }
};

TEST_F(AiWorkspaceListTest, OnlyStandaloneUserWorkspacesAreListedByKindAndLatestActivity) {
    const std::string a = create("甲", "writing"), b = create("乙", "writing"), c = create("丙", "writing");
    const std::string r = create("研究", "research"), task = create("合同任务", "writing"),
                      skill = create("技能助手", "writing");
    // All three were created as writing workspaces, so kind alone would list them. The
    // contract-task row and the changed purpose are what keep two of them out, while 乙 only gains
    // a document type.
    exec("INSERT INTO contract_task_workspaces (workspace_id, data_space_id, created_at) VALUES (" + q(task) + ", " +
         q(space) + ", '2026-01-01T00:00:00+00:00');" +
         "UPDATE workbench_workspaces SET workspace_purpose = 'skill_assistant' WHERE id = " + q(skill) + ";" +
         "INSERT INTO workbench_workspace_doc_types (data_space_id, workspace_id, doc_type, created_at) VALUES (" +
         q(space) + ", " + q(b) + ", 'civil_complaint', '2026-01-01T00:00:00+00:00')");
    // This is 00:00 UTC, an hour and half a second before 乙, although its text reads as the later
    // hour.
    set_created(a, "2026-03-01T08:00:00+08:00");
    set_created(b, "2026-03-01 01:00:00.5");  // no zone: UTC, and later than 甲
    set_created(c, "不是时间");
    set_created(r, "2026-01-01T00:00:00Z");
    // A newer document of 甲 moves it to the top.
    exec("UPDATE workbench_documents SET updated_at = '2026-05-01T00:00:00Z' WHERE workspace_id = " + q(a));

    // Without a kind only writing workspaces are listed, so 研究 is absent. 乙's time comes back in
    // RFC 3339 form, and 丙, whose time does not parse, sorts last with its text unchanged.
    EXPECT_EQ(listed(core::Json::object()),
              "甲@2026-05-01T00:00:00Z 乙@2026-03-01T01:00:00.500+00:00#civil_complaint 丙@不是时间");
    EXPECT_EQ(listed(core::Json{{"kind", " writing "}}), listed(core::Json{{"kind", ""}}));
    EXPECT_EQ(listed(core::Json{{"kind", "research"}}), "研究@2026-01-01T00:00:00Z");
    // Spaces around a kind are trimmed, but its case is not folded.
    EXPECT_EQ(listed(core::Json{{"kind", "Research"}}),
              "error: ai_workspace_kind_invalid: 工作区种类只能是 writing 或 research");

    // Both texts name the same instant, so the first is kept as written and the unreadable one is
    // skipped.
    EXPECT_EQ(latest_activity_timestamp("2026-01-01T00:00:00Z", {"2026-01-01T00:00:00+00:00", "坏"}),
              "2026-01-01T00:00:00Z");
    EXPECT_EQ(latest_activity_timestamp("坏", {"坏2"}), "坏");
}

TEST_F(AiWorkspaceListTest, ArchiveChecksFirstAndAStaleRevisionChangesNothing) {
    const std::string w = create("草稿", "writing"), skill = create("技能助手", "writing");
    exec("UPDATE workbench_workspaces SET workspace_purpose = 'skill_assistant' WHERE id = " + q(skill));
    auto archive = [&](const std::string& id, int64_t revision) {
        auto a = call("archive_ai_workspace_v5", core::Json{{"workspaceId", id}, {"expectedRevision", revision}});
        return a.ok() ? std::string("ok") : a.error()->text();
    };
    // COALESCE is needed because joining a NULL archived_at with || would make the whole snapshot
    // NULL.
    const std::string before = text("SELECT revision || '|' || COALESCE(archived_at, '-') || '|' || updated_at FROM "
                                    "workbench_workspaces WHERE id = " + q(w));
    struct Case {
        std::string id;
        int64_t revision;
        std::string answer;
    };
    // The id is not trimmed, so a leading space already makes it invalid. The skill workspace is
    // given its current revision 1, so its refusal comes from its purpose and not from a stale
    // revision.
    for (const Case& c : {Case{" " + w, 1, "ai_workspace_id_invalid: 工作区标识无效"},
                          Case{w, 0, "ai_workspace_revision_invalid: 工作区版本无效"},
                          Case{"not-a-uuid", 1, "ai_workspace_id_invalid: 工作区标识无效"},
                          Case{core::new_uuid_v4(), 1, "ai_workspace_not_found: 工作区不存在或不属于当前数据空间"},
                          Case{skill, 1, "ai_workspace_scope_invalid: 仅允许删除独立材料起草工作区"},
                          Case{w, 5, "乐观并发冲突:expected_revision=5,当前 revision=1"}})
        EXPECT_EQ(archive(c.id, c.revision), c.answer) << c.id << " " << c.revision;
    EXPECT_EQ(text("SELECT revision || '|' || COALESCE(archived_at, '-') || '|' || updated_at FROM workbench_workspaces "
                   "WHERE id = " + q(w)),
              before);

    EXPECT_EQ(archive(w, 1), "ok");
    EXPECT_EQ(text("SELECT revision || '|' || (archived_at IS NOT NULL) FROM workbench_workspaces WHERE id = " + q(w)), "2|1");
    EXPECT_EQ(listed(core::Json::object()), "");
    // The archive raised the revision from 1 to 2. Passing 2 here rules out a conflict answer and
    // leaves the archived state as the reason.
    EXPECT_EQ(archive(w, 2), "ai_workspace_archived: 工作区已经在回收站");
}

}  // namespace
}  // namespace qm::workbench
