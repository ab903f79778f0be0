// The team push of what the workbench itself wrote: projects, tasks and
// management items made through the local commands reach the team Base as
// one record each, read back from the tool's stand-in, and a second push
// writes nothing new.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>

#include "projects/bankruptcy/core/local.h"
#include "projects/bankruptcy/team_bases/team_base.h"
#include "projects/bankruptcy/transfer/team_push.h"
#include "projects/bankruptcy/transfer/transfer_journal.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::bankruptcy {
namespace {

using core::Json;
using testing::FakeLarkCli;

// Gives a new number per fixture in this process; with the process id it makes `inst` unique.
int next_number() {
    static std::atomic<int> n{0};
    return ++n;
}

// The database is shared with other tests and is not reset here. The installation id is what keeps
// their rows apart, so a query added to these tests has to filter by `inst`.
struct LocalTeamPush : ::testing::Test {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    CliLocator locate = [this]() -> std::expected<FeishuCliContext, std::string> { return ctx; };
    core::ManualClock cache_clock;
    db::V5Database& database = db::testing::shared_business_database();
    const std::string inst = "inst-ltp-" + std::to_string(::getpid()) + "x" + std::to_string(next_number());
    BaseTarget team;

    void SetUp() override {
        set_feishu_cache_clock(&cache_clock);
        fake.sign_in();
        auto made = create_or_resume_scoped(ctx, database.pool(), inst, std::nullopt);
        ASSERT_TRUE(made) << made.error();
        team = made->target;
    }
    // The clock is a member of the fixture, so the cache must let go of it before the fixture is
    // destroyed.
    void TearDown() override { set_feishu_cache_clock(nullptr); }

    Json base() const {
        std::ifstream in(fake.state() / "bases" / (team.base_token + ".json"));
        return Json::parse(in);
    }
    // `key` is the program's own name of a table, such as "tasks", and the ids come from the
    // target. An unknown name throws at at().
    Json records(const Json& b, const std::string& key) const { return b["records"][team.table_ids.at(key)]; }
    std::optional<std::string> text(const std::string& sql) { return db::testing::scalar_text_on(database, sql); }
    // The progress callback is ignored. The result lists an outcome per item, so the tests check
    // the items as well as the run.
    std::expected<Json, std::string> push() {
        return run_team_base_push(database.pool(), locate, inst, std::nullopt, [](const Json&) {});
    }
};

// Dereferences the snapshot unchecked, so assert it first. Index 0 is right while the list holds
// one entry, as it does in the first test.
std::string id_of(const std::expected<Json, std::string>& snap, const char* list, std::size_t index = 0) {
    return (*snap)[list][index]["id"].get<std::string>();
}

// Milliseconds of a Shanghai midnight, as the push writes a date.
std::int64_t shanghai_day(const char* date) {
    // Uses the push's own conversion, so it must be given a date that parses. For "2026-01-05"
    // midnight in Shanghai is 16:00 UTC the day before, which is 1767542400000.
    return *push_date_millis(date);
}

TEST_F(LocalTeamPush, WorkbenchRecordsArriveOnceEachAndReadBack) {
    LocalProjectFields project;
    project.name = "丙公司破产清算";
    project.project_type = "破产清算";
    project.phase = "债权申报";
    project.owners = {"张三"};
    // The first date has a column of its own in the team table. The second has none, so it must
    // arrive as a line of the project's description, after the note and the owners.
    project.key_dates = {{"法院受理日期", "2026-01-05"}, {"债权人委员会成立", "2026-02-01"}};
    project.note = "重点关注职工债权";
    // The create commands answer with a snapshot of the lists, from which the new id is read; the
    // task and the item need the ids of the records made before them.
    auto snap = create_local_project(database, inst, project);
    ASSERT_TRUE(snap) << snap.error();
    const std::string project_id = id_of(snap, "projects");

    LocalTaskFields task;
    task.name = "债权申报审核";
    task.category = "债权申报审核";
    task.owners = {"李四"};
    // Arrives as the option 办理中 in a list of one.
    task.status = TaskStatus::InProgress;
    task.start_date = "2026-01-10";
    task.planned_completion_date = "2026-03-10";
    snap = create_local_task(database, inst, CreateLocalTaskInput{project_id, task});
    ASSERT_TRUE(snap) << snap.error();
    const std::string task_id = id_of(snap, "tasks");

    LocalItemFields item;
    item.title = "职工安置协调会";
    item.item_type = "协调";
    item.task_id = task_id;
    item.next_step = "约人社局";
    item.followup_at = "2026-03-01T09:30:00+08:00";
    snap = create_local_item(database, inst, CreateLocalItemInput{project_id, item});
    ASSERT_TRUE(snap) << snap.error();
    const std::string item_id = id_of(snap, "managementItems");

    auto run = push();
    ASSERT_TRUE(run) << run.error();
    for (const Json& i : (*run)["items"]) EXPECT_EQ(i["status"], "success") << i.dump();

    // Runs after both pushes with the same expectations. An ASSERT in it leaves just the lambda,
    // not the test.
    const auto check = [&](const Json& b) {
        const Json projects = records(b, "projects"), tasks = records(b, "tasks"), items = records(b, "management");
        ASSERT_EQ(projects.size(), 1u);
        ASSERT_EQ(tasks.size(), 1u);
        ASSERT_EQ(items.size(), 1u);
        // None of the three local records belongs in the submissions table, so a row there would
        // be a misdirected write.
        EXPECT_TRUE(records(b, "submissions").empty());
        const Json& p = projects[0];
        const Json& t = tasks[0];
        const Json& i = items[0];
        // Field by field: what the workbench stored, as the table holds it
        // (a choice is written as a list of its one option).
        const std::pair<Json, Json> fields[] = {
            {p["卷宗台 ID"], project_id},
            {p["项目名称"], "丙公司破产清算"},
            {p["类型"], "破产清算"},
            {p["当前阶段"], "债权申报"},
            {p["法院受理日期"], shanghai_day("2026-01-05")},
            {p["项目说明"], "重点关注职工债权\n本机负责人 / 经办人：张三\n关键日期 · 债权人委员会成立：2026-02-01"},
            {t["卷宗台 ID"], task_id},
            {t["任务名称"], "债权申报审核"},
            {t["任务类别"], "债权申报审核"},
            {t["是否已完成"], Json::array({"办理中"})},
            {t["任务开始日期"], shanghai_day("2026-01-10")},
            {t["计划完成日期"], shanghai_day("2026-03-10")},
            {t["完成情况说明"], "本机负责人 / 经办人：李四"},
            {t["所属项目"], Json::array({Json{{"id", p["record_id"]}}})},
            {i["操作标识"], item_id},
            {i["标题"], "职工安置协调会"},
            {i["类型"], Json::array({"协调"})},
            {i["状态"], Json::array({"待处理"})},
            {i["受阻"], false},
            {i["下一步安排"], "约人社局"},
            {i["跟进时间"], shanghai_day("2026-03-01T09:30:00+08:00")},
        };
        // EXPECT lets the loop go on, so one run shows all fields that differ.
        for (const auto& [got, want] : fields) EXPECT_EQ(got, want);
        // Each local record is tied to the record that holds it.
        EXPECT_EQ(text("SELECT group_concat(entity||'='||local_id||'>'||record_id,',') FROM (SELECT * FROM "
                       "bankruptcy_sync_links WHERE installation_id='" + inst + "' ORDER BY entity)"),
                  "item=" + item_id + ">" + i["record_id"].get<std::string>() + ",project=" + project_id + ">" +
                      p["record_id"].get<std::string>() + ",task=" + task_id + ">" +
                      t["record_id"].get<std::string>());
    };
    // Kept as it was before the second push, for the comparison at the end.
    const Json first = base();
    check(first);

    auto again = push();
    ASSERT_TRUE(again) << again.error();
    for (const Json& i : (*again)["items"]) EXPECT_EQ(i["status"], "success") << i.dump();
    const Json second = base();
    check(second);
    // The records are compared whole, record_id included, so a record deleted and created again
    // would show even with the same cells.
    for (const char* key : {"projects", "tasks", "management"})
        EXPECT_EQ(records(second, key), records(first, key)) << key;
}

// A record already in the team table is adopted; the stored baseline is the
// record digest later comparisons take, whatever order the members of its
// nested cells come in.
TEST_F(LocalTeamPush, AnAdoptedRecordKeepsTheDigestOfItsNestedCells) {
    // Three shapes of nested cell: a list of files, a list of people and an object within an
    // object. Their members are deliberately not in alphabetical order, as with "name" before
    // "full", so a digest that depended on the order could differ from the stored one.
    const std::pair<const char*, Json> cells[] = {
        {"附件", Json::parse(R"([{"name":"清单.pdf","size":12,"file_token":"boxA","type":"application/pdf"}])")},
        {"经办人员", Json::parse(R"([{"name":"张三","id":"ou_1","email":"zs@example.com"}])")},
        {"地点", Json::parse(R"({"name":"法院","full":{"zip":"200000","city":"上海"}})")},
    };
    Json b = base();
    std::vector<std::pair<std::string, Json>> planted;
    int n = 0;
    for (const auto& [column, cell] : cells) {
        LocalProjectFields project;
        project.name = std::string("嵌套单元格项目") + std::to_string(++n);
        project.project_type = "破产清算";
        auto snap = create_local_project(database, inst, project);
        ASSERT_TRUE(snap) << snap.error();
        // From the second round on the snapshot holds several projects, so the id is looked up by
        // the unique name and not by position.
        std::string id;
        for (const Json& p : (*snap)["projects"])
            if (p["name"] == project.name) id = p["id"].get<std::string>();
        ASSERT_FALSE(id.empty());
        Json record = Json::object();
        record["record_id"] = "recPlanted" + std::to_string(n);
        record[column] = cell;
        // The planted record carries the local project's id and name, as a pushed one would, so
        // the push can recognise it as that project's record.
        record["卷宗台 ID"] = id;
        record["项目名称"] = project.name;
        b["records"][team.table_ids.at("projects")].push_back(record);
        planted.emplace_back(id, record);
    }
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // push reads it.
    std::ofstream(fake.state() / "bases" / (team.base_token + ".json"), std::ios::trunc) << b.dump();

    auto run = push();
    ASSERT_TRUE(run) << run.error();
    for (const auto& [id, record] : planted) {
        auto want = remote_record_hash(record);
        ASSERT_TRUE(want) << want.error();
        // Finding the planted record_id, such as recPlanted1, in the link proves that the record
        // was adopted and no new one created. The digest must equal the one taken from the record
        // as it was planted.
        EXPECT_EQ(text("SELECT record_id||' '||last_remote_hash FROM bankruptcy_sync_links WHERE installation_id='" +
                       inst + "' AND entity='project' AND local_id='" + id + "'"),
                  record["record_id"].get<std::string>() + " " + *want)
            << record.dump();
    }
}

}  // namespace
}  // namespace qm::bankruptcy
