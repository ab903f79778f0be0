/*
 * Tests how one installation's local rows become push items, how dates become milliseconds, and
 * how an item is checked against its row later on. The fixture's helpers insert rows with raw SQL,
 * snapshot() reads them back, and keys() reduces the result to names in order, so one comparison
 * covers both content and order. The database is shared, so a test keeps to rows under its own
 * installation id. Tests of a refused read call load_push_snapshot directly, because snapshot()
 * counts an error as a test failure.
 */
#include "projects/bankruptcy/transfer/push_snapshot.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"

namespace qm::bankruptcy {
namespace {

using core::Json;

int next_number() {
    static std::atomic<int> n{0};
    return ++n;
}

// A workbench of two projects (one in the recycle bin) with tasks,
// progress entries and management items.
struct PushSnapshot : ::testing::Test {
    db::V5Database& database = db::testing::shared_business_database();
    // GoogleTest builds a new fixture object for each test, so the number moves on:
    // inst-ps-4711x1, then inst-ps-4711x2. The process id separates runs that overlap.
    std::string inst = "inst-ps-" + std::to_string(::getpid()) + "x" + std::to_string(next_number());

    void exec(const std::string& sql) { db::testing::exec_unguarded(database, "", sql); }
    // The extra arguments are spliced into the SQL as they stand, so both must begin with a comma.
    // deleted is SQL too, and a text needs its own quotes inside the string.
    void project(const std::string& id, const std::string& extra_columns, const std::string& extra_values,
                 const char* deleted = "NULL") {
        // The last character of the id becomes the day of created_at: p1 gets 2024-01-01, p3 gets
        // 2024-01-03. An id must therefore end in a digit from 1 to 9.
        exec("INSERT INTO bankruptcy_local_projects(installation_id,id,name,created_at,updated_at,deleted_at" +
             extra_columns + ") VALUES ('" + inst + "','" + id + "','" + id + "名','2024-01-0" + id.back() +
             "','x'," + deleted + extra_values + ")");
    }
    void task(const std::string& id, const std::string& project, const std::string& extra_columns = "",
              const std::string& extra_values = "", const char* deleted = "NULL") {
        exec("INSERT INTO bankruptcy_local_tasks(installation_id,id,project_id,name,created_at,updated_at,deleted_at" +
             extra_columns + ") VALUES ('" + inst + "','" + id + "','" + project + "','" + id + "名','" + id +
             "','x'," + deleted + extra_values + ")");
    }
    void progress(const std::string& id, const std::string& project, const std::string& task,
                  const std::string& source, const std::string& files = "[]") {
        const bool local = source == "local";
        exec("INSERT INTO bankruptcy_task_progress(installation_id,id,source,account_fingerprint,base_url,project_id,"
             "task_id,case_id,note,files_json,marked_completed,created_at) VALUES ('" + inst + "','" + id + "','" +
             source + "','" + (local ? "" : "fp") + "','" + (local ? "" : "https://acme.feishu.cn/base/b1") + "','" +
             project + "','" + task + "','c1','办了','" + files + "'," + (local ? "1" : "0") +
             ",'2024-03-05T10:00:00+08:00')");
    }
    void item(const std::string& id, const std::string& project, const char* task) {
        exec("INSERT INTO bankruptcy_local_management_items(installation_id,id,project_id,task_id,title,item_type,"
             "followup_at,created_at,updated_at) VALUES ('" + inst + "','" + id + "','" + project + "'," + task +
             ",'" + id + "题','协调','2024-03-05','" + id + "','2024-03-06T08:00:00Z')");
    }
    std::vector<PushItem> snapshot(std::optional<std::string> project = std::nullopt) {
        // The error text is evaluated only when the expectation fails; error() must not be called
        // on a result that holds a value. A failed read then returns an empty list.
        auto items = load_push_snapshot(database.pool(), inst, project);
        EXPECT_TRUE(items) << items.error();
        return items.value_or(std::vector<PushItem>{});
    }
};

std::vector<std::string> keys(const std::vector<PushItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(push_item_key(i));
    return out;
}

TEST(PushDate, DaysAreMidnightAtPlusEightAndInstantsAreThemselves) {
    const std::int64_t day = 1709568000000;  // 2024-03-05T00:00:00+08:00
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    // The first three spell one moment: a bare day, the same with its offset, and 16:00 UTC of the
    // day before. Slashes, a 30 February, missing zeros and a word give nothing.
    const Case cases[] = {
        {"2024-03-05", day},
        {"2024-03-05T00:00:00+08:00", day},
        {"2024-03-04 16:00:00Z", day},
        {"2024/03/05", std::nullopt},
        {"2024-02-30", std::nullopt},
        {"2024-3-5", std::nullopt},
        {"明天", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(push_date_millis(c.text), c.ms) << c.text;
}

TEST_F(PushSnapshot, ReadsLiveRowsInGroupOrderAndLeavesOutWhatIsDeletedOrRemote) {
    EXPECT_TRUE(snapshot().empty());
    project("p1", "", "");
    project("p2", "", "", "'gone'");
    task("t1", "p1");
    task("t2", "p2");                          // its project is deleted
    task("t3", "p1", "", "", "'gone'");        // deleted itself
    progress("g1", "p1", "t1", "local");
    progress("g2", "p1", "t1", "feishu");      // not local
    progress("g3", "p1", "t3", "local");       // its task is deleted
    item("i1", "p1", "NULL");
    item("i2", "p1", "'t3'");                   // its task is deleted
    item("i3", "p1", "'t1'");
    // p2 takes its task t2 out with it, and t3 takes g3 and i2. i1 stays, because having no task
    // is not the same as having a deleted one.
    EXPECT_EQ(keys(snapshot()),
              (std::vector<std::string>{"project:p1", "task:t1", "progress:g1", "item:i1", "item:i3"}));
    EXPECT_EQ(keys(snapshot("p2")), std::vector<std::string>{});
}

TEST_F(PushSnapshot, MapsEachRowToItsTemplateFields) {
    project("p1", ",note,owners_json,key_dates_json,project_type",
            ",'见附件','[\"张三\",\"李四\"]','[{\"label\":\"受理日期\",\"value\":\"2024-01-02\"},"
            "{\"label\":\"重整计划\",\"value\":\"待定\"},7]','重整'");
    project("p3", ",owners_json", ",'[\"王五\"]'");
    task("t1", "p1", ",start_date,status,owners_json", ",'2024-03-05','办理中','[]'");
    progress("g1", "p1", "t1", "local", R"(["a/b/报告.pdf","c:\\d\\清单.xlsx"])");
    item("i1", "p1", "'t1'");
    const auto items = snapshot();
    ASSERT_EQ(keys(items), (std::vector<std::string>{"project:p1", "project:p3", "task:t1", "progress:g1", "item:i1"}));
    // Comparing the whole dump also proves that no other field is present. 2024-01-02 at +08:00
    // becomes 1704124800000 in a field of its own; 待定 is no date and ends up as a line of the
    // description, after the note and the owners. The bare 7 is skipped.
    EXPECT_EQ(Json(items[0].fields).dump(),
              R"({"法院受理日期":1704124800000,"类型":"重整","项目名称":"p1名","项目说明":"见附件\n本机负责人 / 经办人：张三、李四\n关键日期 · 重整计划：待定"})");
    EXPECT_EQ(items[1].fields.at("项目说明"), "本机负责人 / 经办人：王五");
    EXPECT_EQ(Json(items[2].fields).dump(),
              R"({"任务名称":"t1名","任务开始日期":1709568000000,"是否已完成":["办理中"]})");
    EXPECT_EQ(items[2].project_id, "p1");
    EXPECT_EQ(items[3].attachment_state, "pending");
    EXPECT_EQ(items[3].task_id, "t1");
    // 10:00 at +08:00 is ten hours past that day's midnight: 1709568000000 + 36000000 =
    // 1709604000000. Both kinds of slash are cut off the file paths.
    EXPECT_EQ(Json(items[3].fields).dump(),
              R"({"办理说明":"办了\n成果文件名（附件待上传）：报告.pdf、清单.xlsx","操作标识":"g1","本次申报状态":["已完成"],"来源版本":"本机首次推送","核验状态":["待核验"],"确认时间":1709604000000})");
    // item() sets neither a status nor a blocked flag, so 待处理 and false are what a bare row
    // yields. The follow-up is a day, so it becomes midnight at +08:00.
    EXPECT_EQ(Json(items[4].fields).dump(),
              R"({"业务更新时间":1709712000000,"受阻":false,"操作标识":"i1","标题":"i1题","状态":["待处理"],"类型":["协调"],"跟进时间":1709568000000})");
    EXPECT_EQ(items[4].task_id, "t1");
}

TEST_F(PushSnapshot, OneMalformedRowFailsTheWholeRead) {
    // with_project_filter_passes says whether reading the case's project by its id succeeds
    // although the unfiltered read fails. That is expected for the malformed owners and for no
    // other case.
    struct Case {
        const char* what;
        std::string project_columns, project_values, task_columns, task_values, files;
        std::string message;
        bool with_project_filter_passes = false;
    };
    const Case cases[] = {
        {"a slashed date", "", "", ",start_date", ",'2024/03/05'", "[]", "本机日期格式无效，请改成日期后重试。"},
        {"owners not a list", ",owners_json", ",'{\"a\":1}'", "", "", "[]", "本机人员名单格式无效。", true},
        {"key dates not a list", ",key_dates_json", ",'{}'", "", "", "[]", "项目日期格式无效。"},
        {"a bad key date", ",key_dates_json", ",'[{\"label\":\"一债会时间\",\"value\":\"下月\"}]'", "", "", "[]",
         "本机日期格式无效，请改成日期后重试。"},
        {"files not texts", "", "", "", "", "[1]", "本机成果文件列表无效。"},
    };
    const std::string base = inst;
    int n = 0;  // ids are unique across installations
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Under a shared id, the bad row of one case would still be there to fail the read of the
        // next.
        inst = base + "-" + std::to_string(++n);  // each case its own workbench
        const std::string p = "p" + std::to_string(n), t = "t" + std::to_string(n);
        project(p, c.project_columns, c.project_values);
        task(t, p, c.task_columns, c.task_values);
        progress("g" + std::to_string(n), p, t, "local", c.files);
        auto items = load_push_snapshot(database.pool(), inst, std::nullopt);
        ASSERT_FALSE(items);
        EXPECT_EQ(items.error(), c.message);
        EXPECT_EQ(load_push_snapshot(database.pool(), inst, p).has_value(), c.with_project_filter_passes);
    }
}

TEST_F(PushSnapshot, AWriterOfTheWorkbenchDoesNotHoldTheSnapshotUp) {
    project("p1", "", "");
    auto writer = db::begin_immediate_transaction(database.pool());
    ASSERT_TRUE(writer);
    // Runs on the writer's own connection, so p2 belongs to the open transaction and stays
    // invisible to the snapshot until the commit.
    ASSERT_TRUE(writer->conn().execute("INSERT INTO bankruptcy_local_projects(installation_id,id,name,created_at,"
                                       "updated_at) VALUES (?,'p2','p2名','2024-01-02','x')",
                                       inst));
    const auto items = snapshot();  // the committed state, while the write is open
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].local_id, "p1");
    ASSERT_TRUE(writer->commit());
    EXPECT_EQ(snapshot().size(), 2u);
}

TEST_F(PushSnapshot, ARevisionHoldsUntilTheRowChanges) {
    project("p1", "", "");
    task("t1", "p1");
    progress("g1", "p1", "t1", "local");
    item("i1", "p1", "'t1'");
    const auto items = snapshot();
    ASSERT_EQ(items.size(), 4u);
    for (const PushItem& i : items) EXPECT_TRUE(ensure_local_revision(database.pool(), inst, i)) << push_item_key(i);
    // The project gets a new revision, while the task is deleted with its revision unchanged. The
    // rows of g1 and i1 are not touched.
    exec("UPDATE bankruptcy_local_projects SET revision=revision+1 WHERE installation_id='" + inst + "'");
    exec("UPDATE bankruptcy_local_tasks SET deleted_at='gone' WHERE installation_id='" + inst + "'");
    // The items still carry the state read earlier. g1 and i1 are refused too, so an item also
    // depends on the project or task above it.
    for (const PushItem& i : items) {
        auto checked = ensure_local_revision(database.pool(), inst, i);
        ASSERT_FALSE(checked) << push_item_key(i);
        EXPECT_EQ(checked.error(), "这条本机记录已修改或放入回收站，请刷新后重试。");
    }
    // An unknown entity name is refused for its type, with a message of its own.
    PushItem odd = items.front();
    odd.entity = "other";
    EXPECT_EQ(ensure_local_revision(database.pool(), inst, odd).error(), "推送记录类型无效。");
}

}  // namespace
}  // namespace qm::bankruptcy
