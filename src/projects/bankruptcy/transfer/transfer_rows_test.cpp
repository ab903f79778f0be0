/*
 * Exercises how one planned row becomes Feishu cells, how those cells are compared with a remote
 * record, and how the row is shown to the user. Small builders make columns, people and rows in
 * memory, and table-driven cases then pin both the accepted values and the exact refusal texts.
 * Cells travel under column names until build_team_write_cells turns the names into column ids.
 * Four of the tests need no storage; the last reads sync links from the shared test database, so
 * it works under an installation id of its own.
 */
#include "projects/bankruptcy/transfer/transfer_rows.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"

namespace qm::bankruptcy {
namespace {

using core::Json;

// The parameters put `multiple` before `link` because more tests set it, while the aggregate takes
// the link first. Leaving `multiple` unset is different from false: it says nothing about how many
// people the column takes.
FeishuWriteField column(const std::string& id, const std::string& name, const std::string& kind,
                        std::optional<bool> multiple = std::nullopt, std::optional<std::string> link = std::nullopt) {
    return FeishuWriteField{id, name, kind, std::move(link), multiple, {}};
}

// Keyed by column name, as the cells are. A name given twice keeps the later column.
PushFieldMap columns(std::initializer_list<FeishuWriteField> list) {
    PushFieldMap map;
    for (const FeishuWriteField& f : list) map[f.name] = f;
    return map;
}

// Ids count up from zero, so people(2) holds ou_p0 and ou_p1, and people(0) is an empty array
// rather than null. The cases below depend on that difference between an empty list and a cleared
// cell.
Json people(int n) {
    Json cell = Json::array();
    for (int i = 0; i < n; ++i) cell.push_back({{"id", "ou_p" + std::to_string(i)}});
    return cell;
}

// The default project lp1 is dropped for a project row, whose own local id already names the
// project. A task or item row keeps it as its link to the parent.
PushItem row(std::string_view entity, std::string id, std::optional<std::string> project = "lp1",
             std::optional<std::string> task = std::nullopt) {
    PushItem item;
    item.local_id = std::move(id);
    item.entity = entity;
    item.project_id = entity == "project" ? std::nullopt : std::move(project);
    item.task_id = std::move(task);
    return item;
}

// A null cell asks for the column to be cleared, which text and date columns accept and a checkbox
// refuses. People go through separate checks on column type, list length and id form, and project
// owners are held to stricter rules than the owners of a task.
TEST(TransferRows, WriteCellsClearOnlyWhereAColumnCanHoldNothingAndTakeOnlyValidPeople) {
    const PushFieldMap cols = columns({
        column("fOwners", "项目负责人", "user", true),
        column("fSingle", "经办人", "user", false),
        column("fWho", "责任人", "text"),
        column("fNote", "项目说明", "text"),
        column("fDone", "受阻", "checkbox"),
        column("fDay", "跟进时间", "datetime"),
    });
    struct Case {
        const char* name;
        TeamCells cells;
        // Keys here are column ids, whereas `cells` uses column names, so a passing case also
        // proves the renaming: 项目说明 goes in and fNote comes out.
        std::optional<TeamCells> written;  // none: refused with `refusal`
        std::string refusal;
        bool single_owner_column = false;
    };
    // The pair of 100 and 101 owners fixes the upper limit on both sides. An empty list is refused
    // for 项目负责人 but written as it stands for 经办人, and a null for 项目负责人 gets its own message
    // instead of the general one about clearing.
    const std::vector<Case> cases = {
        {"cleared text and date", {{"项目说明", Json()}, {"跟进时间", Json()}},
         TeamCells{{"fNote", Json()}, {"fDay", Json()}}, ""},
        {"a cleared checkbox", {{"受阻", Json()}}, std::nullopt, "待清空字段类型不符，请核对模板。"},
        {"a cleared column the table lacks", {{"任务要求", Json()}}, std::nullopt, "待清空字段类型不符，请核对模板。"},
        {"no project owners", {{"项目负责人", Json()}}, std::nullopt, "项目负责人未绑定，发布后无法在卷宗台内审查"},
        {"100 owners", {{"项目负责人", people(100)}}, TeamCells{{"fOwners", people(100)}}, ""},
        {"101 owners", {{"项目负责人", people(101)}}, std::nullopt, "人员身份无效。"},
        {"an empty owner list", {{"项目负责人", Json::array()}}, std::nullopt, "人员身份无效。"},
        {"an empty task owner list", {{"经办人", Json::array()}}, TeamCells{{"fSingle", Json::array()}}, ""},
        {"an id with a space", {{"经办人", Json::array({{{"id", "ou_a b"}}})}}, std::nullopt, "人员身份无效。"},
        {"an id of another kind", {{"经办人", Json::array({{{"id", "on_ab"}}})}}, std::nullopt, "人员身份无效。"},
        {"owners in a text column", {{"责任人", people(1)}}, std::nullopt, "人员列不是所需的飞书人员类型，请核对模板。"},
        {"project owners in a single-person column", {{"项目负责人", people(1)}},
         std::nullopt, "人员列不是所需的飞书人员类型，请核对模板。", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied for each case, so switching the owner column to single-person does not leak into
        // the cases that follow.
        PushFieldMap map = cols;
        if (c.single_owner_column) map["项目负责人"].multiple = false;
        auto written = build_team_write_cells(c.cells, map);
        if (c.written) {
            ASSERT_TRUE(written) << written.error();
            EXPECT_EQ(*written, *c.written);
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error(), c.refusal);
        }
    }
}

// Two people cells are equal when they hold the same ids. Names beside an id, the order of the
// list and elements without an id do not count, but a missing person does.
TEST(TransferRows, PeopleCompareByTheirIdsWhateverTheOrderAndExtraMembers) {
    const PushFieldMap cols = columns({column("f1", "经办人", "user", true), column("f2", "任务名称", "text")});
    // The ids stand here as ou_b, ou_a, the reverse of the first record below, so a plain array
    // comparison would fail that case.
    const TeamCells cells = {{"经办人", Json::array({{{"id", "ou_b"}}, {{"id", "ou_a"}}})}, {"任务名称", "审查"}};
    struct Case {
        const char* name;
        Json record;
        bool matches;
    };
    // The first record gives the task name as a list of text segments and the later ones as a
    // plain string. Both forms must compare with the plain local value 审查, and in the third case
    // 审核 differs although the people agree.
    const std::vector<Case> cases = {
        {"other order, names and a bare element",
         {{"经办人", Json::array({{{"id", "ou_a"}, {"name", "甲"}}, {{"name", "无标识"}}, {{"id", "ou_b"}}})},
          {"任务名称", Json::array({{{"type", "text"}, {"text", "审查"}}})}},
         true},
        {"one person missing", {{"经办人", Json::array({{{"id", "ou_a"}}})}, {"任务名称", "审查"}}, false},
        {"another name", {{"经办人", Json::array({{{"id", "ou_a"}}, {{"id", "ou_b"}}})}, {"任务名称", "审核"}}, false},
        {"not a record", Json::array(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(remote_matches_cells(c.record, cells, cols), c.matches);
    }
    // A cell of a column the table does not have never matches.
    EXPECT_FALSE(remote_matches_cells(Json{{"状态", "x"}}, TeamCells{{"状态", "x"}}, cols));
}

// An issue that leaves the parent unreadable, missing or pending blocks the rows below it, while
// remoteChanged stays with the row that has it.
TEST(TransferRows, AnUnavailableParentSkipsItsChildrenAndGrandchildrenButAChangedOneDoesNot) {
    struct Case {
        const char* name;
        std::optional<std::string> project_issue, task_issue;
        std::optional<std::string> task_after, item_after;
    };
    const std::vector<Case> cases = {
        {"project unreadable", "unreadable", std::nullopt, "parentUnavailable", "parentUnavailable"},
        {"project missing", "missingRemote", std::nullopt, "parentUnavailable", "parentUnavailable"},
        {"project changed in Feishu", "remoteChanged", std::nullopt, std::nullopt, std::nullopt},
        {"task awaiting its read-back", std::nullopt, "pending", "pending", "parentUnavailable"},
        {"task changed in Feishu", std::nullopt, "remoteChanged", "remoteChanged", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows form a small tree: project lp1 holds tasks t1 and t2, and item i1 hangs under
        // t1. With t1 pending, t1 keeps that issue, i1 becomes parentUnavailable, and t2 stays
        // free because its project is fine.
        std::vector<PlannedRow> rows = {
            {row("project", "lp1"), {}, std::nullopt, "update", c.project_issue},
            {row("task", "t1"), {}, std::nullopt, "update", c.task_issue},
            {row("item", "i1", "lp1", "t1"), {}, std::nullopt, "update", std::nullopt},
            {row("task", "t2"), {}, std::nullopt, "create", std::nullopt},
        };
        mark_parent_unavailable(rows);
        EXPECT_EQ(rows[1].issue, c.task_after);
        EXPECT_EQ(rows[2].issue, c.item_after);
        // t2 has no parent but the project, so its expected issue follows from project_issue
        // alone: unreadable gives parentUnavailable, and remoteChanged or no issue gives none.
        EXPECT_EQ(rows[3].issue, c.project_issue && *c.project_issue != "remoteChanged"
                                     ? std::optional<std::string>("parentUnavailable")
                                     : std::nullopt);
    }
}

TEST(TransferRows, TheViewListsChangesInColumnOrderAndWarnsAboutOwnersLeftOut) {
    // The third member is the record as read from Feishu; the local values go into row.fields
    // below.
    PlannedRow task{row("task", "t1"),
                    columns({column("f1", "任务名称", "text"), column("f2", "计划完成日期", "datetime"),
                             column("f3", "经办人", "user", true)}),
                    Json{{"record_id", "rec1"}, {"任务名称", "审查"}, {"计划完成日期", 1000}},
                    "update",
                    "remoteChanged"};
    // 任务名称 equals the remote value and is left out of the changes, 计划完成日期 goes from 1000 to 2000
    // and is listed, and 未列出 has no column and so does not appear. 经办人 has a column but no local
    // value, which produces the warning.
    task.row.fields = {{"任务名称", "审查"}, {"计划完成日期", 2000}, {"未列出", "x"}};
    const Json view = transfer_record_view(task);
    EXPECT_EQ(view.dump(),
              Json({{"key", "task:t1"},
                    {"name", "审查"},
                    {"action", "update"},
                    {"changes", Json::array({{{"field", "计划完成日期"}, {"before", 1000}, {"after", 2000}}})},
                    {"issue", "飞书里有人改过"},
                    {"issueKind", "remoteChanged"},
                    {"warning", "经办人未绑定飞书人员，本次不更新该列"}})
                  .dump());

    struct Case {
        const char* name;
        std::optional<bool> multiple;
        bool owners_in_fields;
        Json warning;
    };
    // The column kind is looked at as well as the owners: bound owners still bring a warning when
    // the column takes a single person.
    const std::vector<Case> cases = {
        {"owners bound, multi-person column", true, true, Json()},
        {"owners bound, single-person column", false, true,
         "项目负责人列不是多人 user 字段，本次不写入，发布后无法在卷宗台内审查"},
        {"owners not bound", true, false, "项目负责人未绑定，发布后无法在卷宗台内审查"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlannedRow project{row("project", "lp1"), columns({column("f1", "项目负责人", "user", c.multiple)}),
                           std::nullopt, "create", std::nullopt};
        if (c.owners_in_fields) project.row.fields["项目负责人"] = people(1);
        // The view is const, so indexing cannot add a missing key. The checks below therefore
        // expect warning and issue to be present as null when there is nothing to say.
        const Json v = transfer_record_view(project);
        EXPECT_EQ(v["warning"], c.warning);
        // The project row has no name in its fields and no remote record to take one from, so the
        // view falls back to this general label.
        EXPECT_EQ(v["name"], "办理记录");
        EXPECT_EQ(v["issue"], Json());
    }
}

// Starts at 1 and rises within the process. Joined with the process id it keeps the installation
// apart from those of other tests on the shared database, for example inst-rows-4711x1.
int next_number() {
    static std::atomic<int> n{0};
    return ++n;
}

// Parent links read the rows' sync links in the shared test database, under
// an installation of the test's own.
TEST(TransferRows, ParentLinksNeedTheRightTableAndAPublishedParentWhenRequired) {
    db::V5Database& database = db::testing::shared_business_database();
    const std::string inst = "inst-rows-" + std::to_string(::getpid()) + "x" + std::to_string(next_number());
    BaseTarget target;
    target.installation_id = inst;
    target.account_fingerprint = "acct";
    target.base_token = "bRows";
    target.project_id = "lp1";
    // A link column has to point at the id listed here for the parent's table: 所属项目 at tblP and
    // 关联任务 at tblT.
    target.table_ids = {{"projects", "tblP"}, {"tasks", "tblT"}, {"management", "tblM"}};
    // Publishes the project alone, as record recP. Task t1 gets no sync link, which is what makes
    // it unpublished in the cases below.
    db::testing::exec_unguarded(
        database, "",
        "INSERT INTO bankruptcy_project_sync_links(installation_id,account_fingerprint,base_token,project_id,entity,"
        "local_id,table_id,record_id,created_at,updated_at) VALUES ('" + inst +
            "','acct','bRows','lp1','project','lp1','tblP','recP','x','x')");
    const PushItem item = row("item", "i1", "lp1", "t1");
    struct Case {
        const char* name;
        std::string project_table;
        bool require_parents;
        std::optional<Json> task_link;  // none: refused
        std::string refusal;
        std::string id_column = "卷宗台 ID";
    };
    // The first two cases differ just in require_parents: a preview tolerates the unpublished
    // task, a confirmation refuses it. In the third the project is published, yet the column links
    // to tblX instead of tblP, so the row is refused even as a preview.
    const std::vector<Case> cases = {
        {"task not published, preview", "tblP", false, Json(), ""},
        {"task not published, confirmation", "tblP", true, std::nullopt, "上级项目或任务尚未发布成功。"},
        {"project link to another table", "tblX", false, std::nullopt, "关联字段未指向本项目正确的数据表。"},
        {"a Base of an earlier version", "tblP", false, Json(), "", "vu ID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PushFieldMap cols = columns({column("f1", "所属项目", "link", std::nullopt, c.project_table),
                                           column("f2", "关联任务", "link", std::nullopt, "tblT"),
                                           column("f3", c.id_column, "text")});
        auto cells = map_row_team_cells(database.pool(), inst, item, cols, target, c.require_parents);
        if (!c.task_link) {
            ASSERT_FALSE(cells);
            EXPECT_EQ(cells.error(), c.refusal);
            continue;
        }
        ASSERT_TRUE(cells) << cells.error();
        EXPECT_EQ(cells->at("所属项目"), Json::array({{{"id", "recP"}}}));
        EXPECT_EQ(cells->at(c.id_column), "i1");
        // The local id goes into whichever id column the table has, and the other name must not
        // appear, since the table has no such column.
        EXPECT_EQ(cells->count(c.id_column == "vu ID" ? "卷宗台 ID" : "vu ID"), 0u);
        // The unpublished task's link is left out, not set to null; a null cell would be a request
        // to clear the column.
        EXPECT_FALSE(cells->contains("关联任务"));
    }
}

}  // namespace
}  // namespace qm::bankruptcy
