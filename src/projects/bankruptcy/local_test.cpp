/*
 * Drives the bankruptcy workbench commands by name with JSON payloads and checks the answers, the
 * refusal texts, the stored rows, the log lines and the usage counts. The fixture registers the
 * commands in a table and puts the database, an installation id and a session stopper into the
 * managed state they run on. The tests share one database, so a fresh installation id per test
 * keeps their records apart. Rows that the commands would refuse or have no input for are written
 * with direct SQL, then read back through the snapshot. The last test calls the follow-up and
 * column-decoding functions directly, without the fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "projects/bankruptcy/commands.h"
#include "projects/bankruptcy/core/local.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/log_test_support.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "foundation/telemetry/telemetry.h"

namespace qm::bankruptcy {
namespace {

using core::Json;

// The local workbench as the front end calls it, on the test's own database
// and an installation of its own.
struct LocalWorkbench : ::testing::Test {
    commands::CommandTable table;
    commands::ManagedState state;
    // The shared database is borrowed: rows of earlier tests may still be in it, so queries here
    // filter by installation or by record id.
    db::V5Database* database = &db::testing::shared_business_database();
    // GoogleTest builds a new fixture object for each test, so each test gets its own id. That is
    // what lets a test expect exactly one project in a snapshot.
    const std::string installation = core::new_uuid_v4();
    // Session ids in the order the commands asked for them to be stopped. A test that checks two
    // deletions has to clear it in between.
    std::vector<std::string> stopped;

    void SetUp() override {
        register_bankruptcy_commands(table);
        // The deleter does nothing because the fixture does not own the shared database. With the
        // default deleter the first test to finish would destroy it for the rest.
        state.manage(std::shared_ptr<db::V5Database>(database, [](db::V5Database*) {}));
        state.manage(std::make_shared<BankruptcySetup>(BankruptcySetup{installation}));
        // Stands in for really stopping a session: the id is just noted in this fixture's list.
        // The lambda holds the fixture pointer, so the state must not be used after the fixture is
        // gone.
        state.manage(std::make_shared<BankruptcySessionStopper>(
            BankruptcySessionStopper{[this](const std::string& id) { stopped.push_back(id); }}));
    }
    commands::CommandAnswer call(const std::string& name, Json args = Json::object()) {
        return commands::call_command(table, state,
                                      commands::CommandRequest{name, commands::CommandPayload::json(std::move(args)), {}});
    }
    // Runs a command that must succeed. An answer holds either a JSON value or a body text that
    // still has to be parsed, and both end up as the same Json. A failure is recorded without
    // ending the test, and the caller goes on with a null value.
    Json ok(const std::string& name, Json args = Json::object()) {
        auto answer = call(name, std::move(args));
        EXPECT_TRUE(answer.ok()) << name << ": " << answer.body();
        if (!answer.ok()) return Json();
        if (answer.json()) return *answer.json();
        auto parsed = core::parse_json(answer.body());
        EXPECT_TRUE(parsed.has_value()) << name << ": " << answer.body();
        return parsed ? *parsed : Json();
    }
    // Returns the error text of a command that must fail. If it succeeds instead, the empty string
    // returned also makes the caller's comparison with the expected text fail.
    std::string refused(const std::string& name, Json args) {
        auto answer = call(name, std::move(args));
        EXPECT_FALSE(answer.ok()) << name << " answered " << answer.body();
        return answer.ok() ? std::string() : answer.error()->text();
    }
    void exec(const std::string& sql, const std::string& table = "") {
        db::testing::exec_unguarded(*database, table, sql);
    }
    // First column of the first row, as text, so a count is compared as "0" or "5". SQL NULL
    // becomes "<null>" to keep it apart from an empty string. The query must yield a row.
    std::string text(const std::string& sql) {
        auto conn = database->acquire();
        EXPECT_TRUE(conn);
        auto st = conn->get().prepare_uncached(sql);
        EXPECT_TRUE(st);
        auto row = st->step();
        EXPECT_TRUE(row && *row) << sql;
        return st->column_is_null(0) ? std::string("<null>") : st->column_text(0);
    }

    // A new project with the given fields; its view in the answer.
    Json project(Json fields) {
        // The create command answers with the whole snapshot, not with the new record. Taking the
        // last entry relies on the newest project being listed last.
        Json snap = ok("bankruptcy_create_local_project", Json{{"input", std::move(fields)}});
        return snap["projects"].back();
    }
    // Finds the new task in the answered snapshot by its name, across all projects listed there,
    // and returns the first match. Names must therefore differ within a test. Without a match the
    // result is null.
    Json task(const std::string& project_id, Json fields) {
        Json snap =
            ok("bankruptcy_create_local_task", Json{{"input", Json{{"projectId", project_id}, {"fields", fields}}}});
        for (const Json& t : snap["tasks"])
            if (t["name"] == fields["name"]) return t;
        return Json();
    }
    // Planned dates are compared with the current day in Shanghai, so the tests build them
    // relative to today: -1 gives yesterday, 1 gives tomorrow. Shanghai has no daylight saving
    // time, so steps of 24 hours move by exactly one calendar day.
    static std::string shanghai_day(int offset_days) {
        return shanghai_date_text(core::system_clock_instance().now() + std::chrono::hours(24 * offset_days));
    }
};

// Several cases carry two faults at once, so the text that comes back pins the order of the checks
// and not just their presence. With 21 key dates and an empty name the key-date limit answers,
// which means it is checked before the name.
TEST_F(LocalWorkbench, FieldRulesAnswerTheFirstFailure) {
    // One more than the 20 allowed; each entry is valid by itself, so the number of entries is
    // what gets refused.
    Json many = Json::array();
    for (int i = 0; i < 21; ++i) many.push_back(Json{{"label", "节点"}, {"value", nullptr}});
    const std::string name200(200 * 3, ' ');
    // Each of these characters takes three bytes in UTF-8, so the text is 600 bytes long. It is
    // accepted further down, which shows that the limit of 200 counts characters and not bytes.
    std::string chinese200;
    for (int i = 0; i < 200; ++i) chinese200 += "破";
    struct Case {
        const char* what;
        Json fields;
        std::string refusal;
    } cases[] = {
        {"21 key dates and an empty name", Json{{"name", ""}, {"keyDates", many}}, "关键日期最多 20 条。"},
        {"a name of the ideographic space", Json{{"name", "\u3000"}}, "请填写项目名称。"},
        {"201 characters", Json{{"name", chinese200 + "产"}}, "项目名称过长（最多 200 字）。"},
        {"a slashed key date", Json{{"name", "甲"}, {"keyDates", Json::array({Json{{"label", "债权申报截止"}, {"value", "2026/03/07"}}})}},
         "关键日期须是 年-月-日 格式的日期。"},
        {"a key date with text after it",
         Json{{"name", "甲"}, {"keyDates", Json::array({Json{{"label", "x"}, {"value", "2026-03-07 前"}}})}},
         "关键日期须是 年-月-日 格式的日期。"},
        {"a blank key-date label", Json{{"name", "甲"}, {"keyDates", Json::array({Json{{"label", " "}}})}},
         "请填写关键日期名称。"},
        {"a tab inside the 22nd of 25 owners",
         [] {
             Json owners = Json::array();
             // Index 21 is the 22nd owner, beyond the limit of 20. The answer names the invalid
             // name, not the excess, so the names are examined before they are counted.
             for (int i = 0; i < 25; ++i) owners.push_back(i == 21 ? "张\t三" : "人" + std::to_string(i));
             return Json{{"name", "甲"}, {"owners", owners}};
         }(),
         "人员姓名为空或格式无效。"},
        {"21 distinct owners",
         [] {
             Json owners = Json::array();
             // The names have to differ, because repeats are dropped from a stored owner list and
             // would blur what the limit is measured on.
             for (int i = 0; i < 21; ++i) owners.push_back("人" + std::to_string(i));
             return Json{{"name", "甲"}, {"owners", owners}};
         }(),
         "人员最多 20 位。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refused("bankruptcy_create_local_project", Json{{"input", c.fields}}), c.refusal);
    }
    // None of the refused inputs may leave a row behind. The filter on the installation is needed
    // because other tests write projects to the same table.
    EXPECT_EQ(text("SELECT COUNT(*) FROM bankruptcy_local_projects WHERE installation_id = '" + installation + "'"),
              "0");
    // Exactly 200 characters is kept, trimmed, with the owners cleaned in order.
    Json p = project(Json{{"name", " " + chinese200 + " "},
                          {"owners", Json::array({" 张三 ", "", "张三", "李四"})},
                          {"keyDates", Json::array({Json{{"label", "第一次债权人会议"}, {"value", " 2026-3-7 "}},
                                                    Json{{"label", "终结"}, {"value", ""}}})}});
    EXPECT_EQ(p["name"], chinese200);
    // Revisions start at 1; the update and delete commands expect the caller to send this number
    // back.
    EXPECT_EQ(p["revision"], 1);
    // Joins both stored columns into one string to compare them in one go. Owners are trimmed, the
    // blank one and the second 张三 are dropped, and the order stays. The date " 2026-3-7 " is
    // trimmed and padded to 2026-03-07, and an empty date is stored as null.
    EXPECT_EQ(text("SELECT owners_json || key_dates_json FROM bankruptcy_local_projects WHERE id = '" +
                   p["id"].get<std::string>() + "'"),
              R"(["张三","李四"][{"label":"第一次债权人会议","value":"2026-03-07"},{"label":"终结","value":null}])");
    const std::string log_marker = "local test: task rule";
    base::append_diagnostic_log_line(log_marker);
    const std::string id = p["id"];
    // A reported time needs a time of day and an offset, so a bare date is refused even though it
    // is a valid date for the planned-date fields.
    EXPECT_EQ(refused("bankruptcy_create_local_task",
                      Json{{"input", Json{{"projectId", id}, {"fields", Json{{"name", "申报"}, {"status", "办理中"}, {"reportedAt", "2026-03-07"}}}}}}),
              "汇报时间须是明确的日期时刻。");
    const auto lines = base::recent_log_lines();
    // A refusal is also written to the log under the command name without its "bankruptcy_"
    // prefix. The elapsed milliseconds vary, so the line is matched by the part before the number
    // and by its ending.
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
        return l.find("[bankruptcy] command_failed op=create_local_task elapsed_ms=") != std::string::npos &&
               l.ends_with("error_class=host_error message=汇报时间须是明确的日期时刻。");
    }));
    // A status outside the four is refused at decoding.
    EXPECT_FALSE(call("bankruptcy_create_local_task",
                      Json{{"input", Json{{"projectId", id}, {"fields", Json{{"name", "x"}, {"status", "完成"}}}}}})
                     .ok());
    // A space between date and time is accepted and comes back as "T", while the offset +08:00 is
    // kept as given.
    Json t = task(id, Json{{"name", "申报"}, {"status", "挂起"}, {"reportedAt", "2026-03-07 09:30:00+08:00"}});
    EXPECT_EQ(t["sourceStatus"], "挂起");
    EXPECT_EQ(t["reportedAt"], "2026-03-07T09:30:00+08:00");
    // The same instant as the time above, written in UTC. It comes back with +00:00 in place of Z
    // and is not converted to Shanghai time, so equal instants can be stored as different texts.
    Json z = task(id, Json{{"name", "接管"}, {"status", "未开始"}, {"reportedAt", "2026-03-07T01:30:00Z"}});
    EXPECT_EQ(z["reportedAt"], "2026-03-07T01:30:00+00:00");
}

// An update carries the revision its caller last saw and is written when that is still the stored
// one, which then goes up by one. Fields are replaced as a whole, so whatever the caller leaves
// out is cleared.
TEST_F(LocalWorkbench, WritesAreCompareAndSet) {
    Json p = project(Json{{"name", "甲公司破产清算"}, {"note", "备注"}, {"owners", Json::array({"张三"})}});
    const std::string id = p["id"];
    // Kept in a variable to be sent twice. The first time revision 1 matches and becomes 2; the
    // second time the same payload is stale.
    Json update{{"input", Json{{"id", id}, {"expectedRevision", 1}, {"fields", Json{{"name", "甲公司重整"}}}}}};
    Json snap = ok("bankruptcy_update_local_project", update);
    ASSERT_EQ(snap["projects"].size(), 1u);
    EXPECT_EQ(snap["projects"][0]["revision"], 2);
    EXPECT_EQ(snap["projects"][0]["note"], nullptr);  // left out: cleared
    EXPECT_EQ(snap["projects"][0]["owners"], Json::array());
    // Expected revision 1 now meets stored revision 2, so the text asks for a refresh, unlike the
    // one for a missing record.
    EXPECT_EQ(refused("bankruptcy_update_local_project", update), "这条记录刚被修改过，请刷新后再改。");
    // A task the same way: its fields replaced whole, a stale revision refused.
    Json t = task(id, Json{{"name", "债权审查"}, {"status", "未开始"}, {"category", "债权"}});
    Json task_update{{"input", Json{{"id", t["id"]}, {"expectedRevision", 1},
                                    {"fields", Json{{"name", "债权复核"}, {"status", "挂起"},
                                                    {"plannedCompletionDate", "2026-04-01"}}}}}};
    snap = ok("bankruptcy_update_local_task", task_update);
    ASSERT_EQ(snap["tasks"].size(), 1u);
    EXPECT_EQ(snap["tasks"][0]["revision"], 2);
    EXPECT_EQ(snap["tasks"][0]["name"], "债权复核");
    EXPECT_EQ(snap["tasks"][0]["sourceStatus"], "挂起");
    EXPECT_EQ(snap["tasks"][0]["category"], nullptr);  // left out: cleared
    EXPECT_EQ(snap["tasks"][0]["plannedCompletionDate"], "2026-04-01");
    EXPECT_EQ(refused("bankruptcy_update_local_task", task_update), "这条记录刚被修改过，请刷新后再改。");
    // Another installation's id reads as gone.
    const std::string other = core::new_uuid_v4();
    // A row of the installation 'another' is written directly, because the commands write under
    // the fixture's own installation. It exists in the table, so a lookup by id alone would find
    // it.
    exec("INSERT INTO bankruptcy_local_projects (id, installation_id, name, created_at, updated_at) VALUES ('" + other +
         "', 'another', '乙', 'a', 'a')");
    EXPECT_EQ(refused("bankruptcy_update_local_project",
                      Json{{"input", Json{{"id", other}, {"expectedRevision", 1}, {"fields", Json{{"name", "x"}}}}}}),
              "找不到这条记录，可能已被删除。");
    // Creating below a project that is out of reach has a text of its own, naming the project
    // instead of the record.
    EXPECT_EQ(refused("bankruptcy_create_local_task",
                      Json{{"input", Json{{"projectId", other}, {"fields", Json{{"name", "x"}, {"status", "未开始"}}}}}}),
              "找不到这个本机项目，可能已被删除。");
    // The update above brought the project to revision 2, so the deletion has to send 2.
    ok("bankruptcy_delete_local_record", Json{{"input", Json{{"kind", "project"}, {"id", id}, {"expectedRevision", 2}}}});
    // Sends 3, the revision a deletion leaves behind, so that the refusal comes from the record
    // being in the trash and not from a stale number.
    EXPECT_EQ(refused("bankruptcy_update_local_project",
                      Json{{"input", Json{{"id", id}, {"expectedRevision", 3}, {"fields", Json{{"name", "x"}}}}}}),
              "找不到这条记录，可能已被删除。");
}

TEST_F(LocalWorkbench, ManagementItemRules) {
    Json p = project(Json{{"name", "甲"}});
    Json q = project(Json{{"name", "乙"}});
    // Belongs to the second project. It is used below to show that an item cannot refer to a task
    // outside its own project.
    Json t = task(q["id"], Json{{"name", "乙的任务"}, {"status", "未开始"}});
    // Wraps the fields in a create request for the first project, so the cases below differ in
    // their fields alone.
    const auto create = [&](Json fields) {
        return Json{{"input", Json{{"projectId", p["id"]}, {"fields", std::move(fields)}}}};
    };
    // The first case has a trailing space in the type and an empty title: the type is compared
    // exactly, without trimming, and is checked before the title. The third has an empty title and
    // an unreadable time: the title is checked before the time.
    struct Case {
        const char* what;
        Json fields;
        std::string refusal;
    } cases[] = {
        {"a type with a space", Json{{"title", ""}, {"itemType", "协调 "}}, "事项类型须是「重大疑难」「协调」或「个别提醒」。"},
        {"blocked with a blank reason", Json{{"title", "x"}, {"itemType", "协调"}, {"blocked", true}, {"blockedReason", "  "}},
         "标为受阻时请填写受阻原因。"},
        {"an empty title and a bad time", Json{{"title", ""}, {"itemType", "协调"}, {"followupAt", "x"}}, "请填写事项标题。"},
        {"a bare follow-up date", Json{{"title", "x"}, {"itemType", "协调"}, {"followupAt", "2026-03-07"}},
         "跟进时间须是明确的日期时刻。"},
        {"a task of another project", Json{{"title", "x"}, {"itemType", "协调"}, {"taskId", t["id"]}},
         "关联的任务不属于这个项目。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refused("bankruptcy_create_local_management_item", create(c.fields)), c.refusal);
    }
    // Every optional field here is one that gets normalised. A taskId of blanks means no task, a
    // reason is dropped when blocked is false, and a missing status becomes 待处理.
    Json snap = ok("bankruptcy_create_local_management_item",
                   create(Json{{"title", "职工安置"},
                               {"itemType", "重大疑难"},
                               {"taskId", "   "},
                               {"blocked", false},
                               {"blockedReason", "丢弃"},
                               {"followupAt", "2026-03-07 09:00:00+08:00"}}));
    ASSERT_EQ(snap["managementItems"].size(), 1u);
    // Copied out of the snapshot because snap is overwritten by the update below while the item's
    // id is still needed.
    const Json item = snap["managementItems"][0];
    EXPECT_EQ(item["status"], "待处理");
    EXPECT_EQ(item["taskIds"], Json::array());
    EXPECT_EQ(item["blockedReason"], nullptr);
    EXPECT_EQ(item["followupAt"], "2026-03-07T09:00:00+08:00");
    EXPECT_EQ(item["followUpDue"], true);  // in the past and open
    Json update{{"input", Json{{"id", item["id"]},
                               {"expectedRevision", 1},
                               {"fields", Json{{"title", "职工安置"}, {"itemType", "重大疑难"}, {"status", "已解决"},
                                               {"followupAt", "2026-03-07T09:00:00+08:00"}}}}}};
    snap = ok("bankruptcy_update_local_management_item", update);
    EXPECT_EQ(snap["managementItems"][0]["revision"], 2);
    // The follow-up time is unchanged and still in the past, so it is the status 已解决 alone that
    // ends the reminder.
    EXPECT_EQ(snap["managementItems"][0]["followUpDue"], false);
    EXPECT_EQ(refused("bankruptcy_update_local_management_item", update), "这条记录刚被修改过，请刷新后再改。");
}

// Attention flags are worked out when the snapshot is read, from the planned date, the owners, the
// notes, the status and the saved window, so changing the setting alters them without touching a
// task.
TEST_F(LocalWorkbench, SnapshotFlagsAndCases) {
    // A new installation has no window, and until one is saved no task can be marked as due soon.
    EXPECT_EQ(ok("bankruptcy_read_local_snapshot")["dueSoonDays"], nullptr);
    ok("bankruptcy_save_settings", Json{{"input", Json{{"dueSoonDays", 3}}}});
    Json p = project(Json{{"name", "甲"}});
    const std::string id = p["id"];
    // Planned for yesterday with no owner and no notes, to collect several flags at once.
    task(id, Json{{"name", "逾期"}, {"status", "办理中"}, {"plannedCompletionDate", shanghai_day(-1)}});
    // Planned for tomorrow, inside the window of three days. Owner and notes are filled in so that
    // the suspended status and the near date are the two flags left.
    task(id, Json{{"name", "临期"},
                  {"status", "挂起"},
                  {"owners", Json::array({"张三"})},
                  {"progressNotes", "已安排"},
                  {"plannedCompletionDate", shanghai_day(1)}});
    task(id, Json{{"name", "完成"}, {"status", "已完成"}});
    Json snap = ok("bankruptcy_read_local_snapshot");
    ASSERT_EQ(snap["tasks"].size(), 3u);
    // Flags come in a fixed order, which the array comparison pins as well.
    EXPECT_EQ(snap["tasks"][0]["attention"], Json::array({"missingOwner", "overdue", "arrangementUnverified"}));
    EXPECT_EQ(snap["tasks"][1]["attention"], Json::array({"suspended", "dueSoon"}));
    // The completed task has no owner either, yet gets no flag: completion silences attention.
    // What its record lacks appears as warnings instead.
    EXPECT_EQ(snap["tasks"][2]["attention"], Json::array());
    EXPECT_EQ(snap["tasks"][2]["warnings"],
              Json::array({"台账已完成，但未记录有效实际完成日期。", "未记录可核验的汇报时间。"}));
    EXPECT_EQ(snap["projects"][0]["readableTaskCount"], 3);
    EXPECT_EQ(snap["projects"][0]["completedTaskCount"], 1);
    // The task planned for yesterday is chosen over the one for tomorrow, so a date already missed
    // still counts as the next node.
    EXPECT_EQ(snap["projects"][0]["nextNode"]["name"], "逾期");
    EXPECT_EQ(snap["dueSoonDays"], 3);

    // A window stored out of range counts as none.
    exec("UPDATE bankruptcy_settings SET due_soon_days = 366 WHERE installation_id = '" + installation + "'");
    snap = ok("bankruptcy_read_local_snapshot");
    EXPECT_EQ(snap["dueSoonDays"], nullptr);
    EXPECT_EQ(snap["tasks"][1]["attention"], Json::array({"suspended"}));
    EXPECT_EQ(ok("bankruptcy_get_settings"), (Json{{"dueSoonDays", nullptr}}));

    // The linked case: archived shows its title, unavailable; a purged one no title.
    exec("INSERT OR IGNORE INTO data_spaces (id, kind, created_at) VALUES ('space-local', 'personal', 'a')");
    auto space = db::resolve_host_data_space(database->pool());
    ASSERT_TRUE(space) << space.error();
    // Any value in archived_at, here 'z', makes the case count as archived; the title stays
    // readable because the row is still there.
    exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
         "created_by_principal_id, created_at, updated_at, archived_at) VALUES ('case-archived', '" + *space +
         "', '甲公司破产清算案', 'litigation', 'litigation', 'civil_commercial', 'p', 'a', 'a', 'z')",
         "case_files");
    // Set by SQL because the link command does not accept an archived case. A project gets into
    // this state when its case is archived after linking.
    exec("UPDATE bankruptcy_local_projects SET case_id = 'case-archived' WHERE id = '" + id + "'");
    Json gone = project(Json{{"name", "乙"}});
    // No case_files row has this id, as after a purge, so there is no title left to show.
    exec("UPDATE bankruptcy_local_projects SET case_id = 'case-purged' WHERE id = '" + gone["id"].get<std::string>() + "'");
    snap = ok("bankruptcy_read_local_snapshot");
    EXPECT_EQ(snap["projects"][0]["caseTitle"], "甲公司破产清算案");
    EXPECT_EQ(snap["projects"][0]["caseAvailable"], false);
    EXPECT_EQ(snap["projects"][1]["caseTitle"], nullptr);
    EXPECT_EQ(snap["projects"][1]["caseAvailable"], false);
}

// A record carries the team-Base badge when a link of it exists in the
// installation's current team Base, whatever that Base's stage.
TEST_F(LocalWorkbench, SyncBadgesCountOnlyTheCurrentTeamBase) {
    // Fresh tokens on every run, so links left in the shared database by others cannot match them.
    const std::string base = "bascn" + core::new_uuid_v4(), old_base = "bascn" + core::new_uuid_v4();
    const std::string neighbour = core::new_uuid_v4();
    // Both installations point at the same Base and differ in stage. The one under test is still
    // 'creating', which must not hide its badges.
    exec("INSERT INTO bankruptcy_sync_targets (installation_id,account_fingerprint,base_token,base_url,template_version,"
         "stage,created_at,updated_at) VALUES ('" + installation + "','acct','" + base + "','https://x.feishu.cn/base/" +
         base + "','1','creating','a','a'), ('" + neighbour + "','acct','" + base + "','https://x.feishu.cn/base/" + base +
         "','1','ready','a','a')");
    const std::string pushed = project(Json{{"name", "已推送"}})["id"];
    const std::string left_behind = project(Json{{"name", "旧表"}})["id"];
    const std::string pushed_task = task(pushed, Json{{"name", "已推送任务"}, {"status", "未开始"}})["id"];
    const std::string neighbours_task = task(pushed, Json{{"name", "别处推送"}, {"status", "未开始"}})["id"];
    const std::string plain_task = task(left_behind, Json{{"name", "未推送"}, {"status", "未开始"}})["id"];
    int record = 0;
    // Writes one link row. The counter gives each a record id of its own, while token, owner and
    // entity are the parts the cases vary.
    const auto link = [&](const std::string& token, const std::string& owner, const char* entity, const std::string& id) {
        exec("INSERT INTO bankruptcy_sync_links (base_token,table_id,record_id,installation_id,entity,local_id,created_at,"
             "updated_at) VALUES ('" + token + "','tbl','rec" + std::to_string(++record) + "','" + owner + "','" + entity +
             "','" + id + "','a','a')");
    };
    link(base, installation, "project", pushed);
    // Right installation and entity, but a Base that is no longer the target.
    link(old_base, installation, "project", left_behind);
    link(base, installation, "task", pushed_task);
    // Right Base and entity, but recorded for the neighbouring installation, so it must not count
    // for the task of this one.
    link(base, neighbour, "task", neighbours_task);
    link(base, installation, "progress", plain_task);  // not a task link

    const Json snap = ok("bankruptcy_read_local_snapshot");
    struct Case {
        const char* list;
        std::string id;
        bool synced;
    } cases[] = {
        {"projects", pushed, true},          {"projects", left_behind, false}, {"tasks", pushed_task, true},
        {"tasks", neighbours_task, false},   {"tasks", plain_task, false},
    };
    for (const auto& c : cases) {
        const auto& list = snap[c.list];
        // Records are looked up by id, so the cases do not depend on the order of the lists. The
        // assertion after it ends the test before a missing record could be dereferenced.
        const auto found =
            std::find_if(list.begin(), list.end(), [&](const Json& v) { return v["id"] == c.id; });
        ASSERT_NE(found, list.end()) << c.id;
        EXPECT_EQ((*found)["syncedToTeamBase"], c.synced) << c.list << " " << (*found)["name"];
    }
    // A task without progress entries shows none.
    for (const Json& t : snap["tasks"])
        for (const char* key : {"latestProgressNote", "latestProgressRegisteredAt", "latestProgressReportedAt"})
            EXPECT_EQ(t[key], nullptr) << key;
}

// Whatever a stored text holds, the snapshot answers it as valid JSON that
// reads back as the same text (invalid UTF-8 as U+FFFD).
TEST_F(LocalWorkbench, SnapshotAnswersStoredTextsUnchanged) {
    const std::string id = project(Json{{"name", "甲"}})["id"];
    task(id, Json{{"name", "任务"}, {"status", "未开始"}});
    const struct {
        // Spliced into the UPDATE unquoted, so control characters can be built with char() and
        // invalid bytes with a cast from a blob.
        std::string stored;  // an SQL expression
        std::string read;
    } cases[] = {
        {"'引号\"与\\反斜杠/'", "引号\"与\\反斜杠/"},
        {"'第一行' || char(10) || '第二行' || char(9) || char(13)", "第一行\n第二行\t\r"},
        {"'控制' || char(1) || char(31) || char(127)", "控制\x01\x1f\x7f"},
        {"'表情😀　全角'", "表情😀　全角"},
        {"CAST(X'E794B2FF' AS TEXT)", "甲\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        // The same text goes into a project column and a task column, because the snapshot answers
        // both lists and each must escape it correctly.
        exec("UPDATE bankruptcy_local_projects SET note = " + c.stored + " WHERE id = '" + id + "'");
        exec("UPDATE bankruptcy_local_tasks SET requirements = " + c.stored + " WHERE project_id = '" + id + "'");
        const Json snap = ok("bankruptcy_read_local_snapshot");
        ASSERT_EQ(snap["projects"].size(), 1u) << c.stored;
        EXPECT_EQ(snap["projects"][0]["note"], c.read) << c.stored;
        EXPECT_EQ(snap["tasks"][0]["requirements"], c.read) << c.stored;
    }
}

// Deleting a project sends its live tasks and items to the trash with it, under one shared
// deletion time. Restoring it brings back that group, while a task deleted earlier stays in the
// trash until it is restored by itself.
TEST_F(LocalWorkbench, TrashTakesChildrenAndRestoresOnlyThem) {
    EXPECT_EQ(ok("bankruptcy_list_local_trash"), Json::array());
    Json p = project(Json{{"name", "甲"}});
    const std::string id = p["id"];
    Json t1 = task(id, Json{{"name", "一"}, {"status", "未开始"}});
    Json t2 = task(id, Json{{"name", "二"}, {"status", "未开始"}});
    Json early = task(id, Json{{"name", "早删"}, {"status", "未开始"}});
    ok("bankruptcy_create_local_management_item",
       Json{{"input", Json{{"projectId", id}, {"fields", Json{{"title", "事项"}, {"itemType", "协调"}}}}}});
    ok("bankruptcy_delete_local_record",
       Json{{"input", Json{{"kind", "task"}, {"id", early["id"]}, {"expectedRevision", 1}}}});
    // Moves the earlier deletion far into the past. Two deletions in quick succession could
    // otherwise carry the same time, and the task would look like part of the project's group.
    exec("UPDATE bankruptcy_local_tasks SET deleted_at = '2020-01-01T00:00:00+00:00' WHERE id = '" +
         early["id"].get<std::string>() + "'");
    // The read cache is emptied and its generation moves on.
    exec("INSERT INTO bankruptcy_read_cache_identity (installation_id, account_fingerprint, generation) VALUES ('" +
         installation + "', 'fp', 4)");
    // Running sessions of this project's tasks, of another task of theirs and a Feishu one.
    for (const auto& [session, task_id, origin] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"s-1", t1["id"], "local"},
                                                                        {"s-f", t1["id"], "feishu"}})
        exec("INSERT INTO bankruptcy_task_sessions (session_id, installation_id, account_fingerprint, base_url, "
             "project_id, task_id, task_revision, case_id, created_at, origin) VALUES ('" + session + "', '" +
             installation + "', '', '', '" + id + "', '" + task_id + "', '1', 'c', 'a', '" + origin + "')");

    // Had this refused deletion stopped a session, the list checked below would hold s-1 twice.
    EXPECT_EQ(refused("bankruptcy_delete_local_record",
                      Json{{"input", Json{{"kind", "project"}, {"id", id}, {"expectedRevision", 7}}}}),
              "这条记录刚被修改过，请刷新后再改。");
    // Revision 1 still holds although three tasks and an item were added and one task deleted:
    // changes to children do not raise the project's revision.
    Json snap = ok("bankruptcy_delete_local_record",
                   Json{{"input", Json{{"kind", "project"}, {"id", id}, {"expectedRevision", 1}}}});
    EXPECT_EQ(snap["projects"], Json::array());
    EXPECT_EQ(snap["tasks"], Json::array());
    // s-f runs on the same task but has the origin 'feishu', so deleting a local project leaves it
    // alone.
    EXPECT_EQ(stopped, std::vector<std::string>{"s-1"});
    EXPECT_EQ(text("SELECT generation FROM bankruptcy_read_cache_identity WHERE installation_id = '" + installation + "'"),
              "5");
    EXPECT_EQ(text("SELECT COUNT(DISTINCT deleted_at) FROM (SELECT deleted_at FROM bankruptcy_local_projects WHERE id "
                   "= '" + id + "' UNION ALL SELECT deleted_at FROM bankruptcy_local_tasks WHERE project_id = '" + id +
                   "' AND id <> '" + early["id"].get<std::string>() +
                   "' UNION ALL SELECT deleted_at FROM bankruptcy_local_management_items WHERE project_id = '" + id +
                   "')"),
              "1");
    Json trash = ok("bankruptcy_list_local_trash");
    // One entry stands for the whole group. The task deleted earlier is not listed either while
    // its project is in the trash.
    ASSERT_EQ(trash.size(), 1u);
    // The deletion time is not known in advance, so it is compared with itself; comparing whole
    // objects still pins the set of keys.
    EXPECT_EQ(trash[0], (Json{{"kind", "project"}, {"id", id}, {"name", "甲"}, {"projectId", nullptr},
                              {"projectName", nullptr}, {"deletedAt", trash[0]["deletedAt"]}}));
    // A task cannot come back below a deleted project; the project has to be restored first.
    EXPECT_EQ(refused("bankruptcy_restore_local_record", Json{{"input", Json{{"kind", "task"}, {"id", early["id"]}}}}),
              "所属项目已删除，请先恢复项目。");

    snap = ok("bankruptcy_restore_local_record", Json{{"input", Json{{"kind", "project"}, {"id", id}}}});
    ASSERT_EQ(snap["tasks"].size(), 2u);
    EXPECT_EQ(snap["managementItems"].size(), 1u);
    // Created at 1, then deleted and restored: both steps together add two.
    EXPECT_EQ(snap["projects"][0]["revision"], 3);
    trash = ok("bankruptcy_list_local_trash");
    ASSERT_EQ(trash.size(), 1u);
    // With the project back, the task deleted earlier shows up in the trash as an entry of its
    // own, with the project's name.
    EXPECT_EQ(trash[0]["id"], early["id"]);
    EXPECT_EQ(trash[0]["projectName"], "甲");
    EXPECT_EQ(refused("bankruptcy_restore_local_record", Json{{"input", Json{{"kind", "project"}, {"id", id}}}}),
              "这条记录不在回收站里。");
    snap = ok("bankruptcy_restore_local_record", Json{{"input", Json{{"kind", "task"}, {"id", early["id"]}}}});
    EXPECT_EQ(snap["tasks"].size(), 3u);

    // Deleting a task stops only its own local session and leaves its items.
    stopped.clear();
    exec("INSERT INTO bankruptcy_task_sessions (session_id, installation_id, account_fingerprint, base_url, project_id, "
         "task_id, task_revision, case_id, created_at, origin, projects_table_id) VALUES ('s-2', '" + installation +
         "', '', '', '" + id + "', '" + t2["id"].get<std::string>() + "', '1', 'c', 'a', 'local', 'x')");
    // The trip through the trash with the project changed the task's revision, so the current
    // number is taken from the snapshot instead of assuming 1.
    std::int64_t revision = 0;
    for (const Json& t : snap["tasks"])
        if (t["id"] == t2["id"]) revision = t["revision"];
    snap = ok("bankruptcy_delete_local_record",
              Json{{"input", Json{{"kind", "task"}, {"id", t2["id"]}, {"expectedRevision", revision}}}});
    EXPECT_EQ(stopped, std::vector<std::string>{"s-2"});
    EXPECT_EQ(snap["managementItems"].size(), 1u);
    // Still 5: neither the restores nor the deletion of a single task move the read cache's
    // generation.
    EXPECT_EQ(text("SELECT generation FROM bankruptcy_read_cache_identity WHERE installation_id = '" + installation + "'"),
              "5");
    // The revision sent is outdated as well, but the answer says the record is gone, so its
    // presence is checked before its revision.
    EXPECT_EQ(refused("bankruptcy_delete_local_record",
                      Json{{"input", Json{{"kind", "task"}, {"id", t2["id"]}, {"expectedRevision", revision}}}}),
              "找不到这条记录，可能已被删除。");
}

// A session lookup that gets no connection is written to the log and never
// decides the deletion's answer.
TEST_F(LocalWorkbench, ASessionLookupWithoutAConnectionIsLogged) {
    const std::string id = project(Json{{"name", "甲"}})["id"];
    // Closed after the project is created, so set-up still works and the deletion is the first
    // command to go without a connection.
    database->pool().close();
    base::testing::LogMark mark;
    // The returned text is ignored on purpose; the helper itself already checks that the command
    // fails.
    refused("bankruptcy_delete_local_record",
            Json{{"input", Json{{"kind", "project"}, {"id", id}, {"expectedRevision", 1}}}});
    EXPECT_EQ(mark.lines_with("[bankruptcy] local_sessions_lookup error_class=database detail=").size(), 1u);
    EXPECT_TRUE(stopped.empty());
}

TEST_F(LocalWorkbench, LinkingALocalProjectToACase) {
    exec("INSERT OR IGNORE INTO data_spaces (id, kind, created_at) VALUES ('space-local', 'personal', 'a')");
    auto space = db::resolve_host_data_space(database->pool());
    ASSERT_TRUE(space) << space.error();
    // The second value is spliced in as an SQL literal, hence NULL without quotes for live cases
    // and a quoted 'z' for the archived one.
    for (const auto& [id, archived] : std::vector<std::pair<std::string, std::string>>{{"case-1", "NULL"}, {"case-2", "NULL"}, {"case-old", "'z'"}})
        exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at, archived_at) VALUES ('" + id + "', '" + *space +
                 "', '案件" + id + "', 'litigation', 'litigation', 'civil_commercial', 'p', 'a', 'a', " + archived + ")",
             "case_files");
    Json p = project(Json{{"name", "甲"}});
    const std::string id = p["id"];
    Json t = task(id, Json{{"name", "一"}, {"status", "办理中"}});
    exec("INSERT INTO bankruptcy_task_sessions (session_id, installation_id, account_fingerprint, base_url, project_id, "
         "task_id, task_revision, case_id, created_at, origin) VALUES ('s-1', '" + installation + "', '', '', '" + id +
         "', '" + t["id"].get<std::string>() + "', '1', 'case-1', 'a', 'local')");
    // The case id is passed as Json and the revision separately, so each call can combine a good
    // case with a stale revision or the reverse.
    const auto link = [&](Json case_id, std::int64_t revision) {
        return Json{{"input", Json{{"projectId", id}, {"expectedRevision", revision}, {"caseId", std::move(case_id)}}}};
    };
    // Each written link is one use of the link feature; a refused one is none.
    const telemetry::FeatureCounts one_link{{"action:bankruptcy_project_link", 1}};
    // Taking the counts also resets them, so this call discards what earlier commands or tests
    // left. Each later call then covers just the commands since the one before.
    telemetry::take_feature_counts();
    // An archived case and an unknown one give the same text, and revision 1 is current in both
    // calls, so the case is what gets refused.
    EXPECT_EQ(refused("bankruptcy_link_local_project_case", link("case-old", 1)), "这个案件不存在或已归档，不能关联。");
    EXPECT_EQ(refused("bankruptcy_link_local_project_case", link("case-none", 1)), "这个案件不存在或已归档，不能关联。");
    EXPECT_EQ(telemetry::take_feature_counts(), telemetry::FeatureCounts{});
    // The blanks around the id are trimmed before the lookup, and the trimmed id is what the
    // snapshot shows.
    Json snap = ok("bankruptcy_link_local_project_case", link(" case-1 ", 1));
    EXPECT_EQ(telemetry::take_feature_counts(), one_link);
    EXPECT_EQ(snap["projects"][0]["caseId"], "case-1");
    EXPECT_EQ(snap["projects"][0]["caseTitle"], "案件case-1");
    EXPECT_EQ(snap["projects"][0]["caseAvailable"], true);
    EXPECT_EQ(snap["projects"][0]["revision"], 2);
    // Changing a project's case also stops the local session running on its task.
    EXPECT_EQ(stopped, std::vector<std::string>{"s-1"});
    // case-2 is live and could be linked, so the refusal comes from revision 1 being stale after
    // the first link.
    EXPECT_EQ(refused("bankruptcy_link_local_project_case", link("case-2", 1)), "这条记录刚被修改过，请刷新后再改。");
    EXPECT_EQ(telemetry::take_feature_counts(), telemetry::FeatureCounts{});
    // A blank id removes the link. It is written like any other change, so it raises the revision
    // and counts as one use of the feature.
    snap = ok("bankruptcy_link_local_project_case", link("  ", 2));
    EXPECT_EQ(telemetry::take_feature_counts(), one_link);
    EXPECT_EQ(snap["projects"][0]["caseId"], nullptr);
    EXPECT_EQ(snap["projects"][0]["revision"], 3);
}

// The window may be 0 to 365 days, both ends included. A missing value and an explicit null both
// clear it, and unknown keys are ignored.
TEST_F(LocalWorkbench, DueSoonSetting) {
    EXPECT_EQ(ok("bankruptcy_get_settings"), (Json{{"dueSoonDays", nullptr}}));
    struct Case {
        Json input;
        Json answer;
    } saved[] = {{Json{{"dueSoonDays", 0}}, 0}, {Json{{"dueSoonDays", 365}}, 365}, {Json::object(), nullptr},
                 {Json{{"dueSoonDays", nullptr}}, nullptr}, {Json{{"dueSoonDays", 7}, {"other", 1}}, 7}};
    // Each save is read back by a separate command, so the answer is shown to be stored and not
    // merely echoed. The order matters: the last case leaves 7 for the check after the refusal.
    for (const auto& c : saved) {
        SCOPED_TRACE(c.input.dump());
        EXPECT_EQ(ok("bankruptcy_save_settings", Json{{"input", c.input}}), (Json{{"dueSoonDays", c.answer}}));
        EXPECT_EQ(ok("bankruptcy_get_settings"), (Json{{"dueSoonDays", c.answer}}));
    }
    EXPECT_EQ(refused("bankruptcy_save_settings", Json{{"input", Json{{"dueSoonDays", 366}}}}),
              "临期天数须在 0–365 天之间，留空则不标临期。");
    // The refused 366 has not replaced the 7 saved last.
    EXPECT_EQ(ok("bankruptcy_get_settings"), (Json{{"dueSoonDays", 7}}));
    // Wrong kinds of value fail too: 14.0 is refused although it is whole, and "3" although it
    // reads as a number.
    for (Json bad : {Json(-1), Json(70000), Json(14.0), Json("3")})
        EXPECT_FALSE(call("bankruptcy_save_settings", Json{{"input", Json{{"dueSoonDays", bad}}}}).ok()) << bad.dump();
}

TEST(LocalRecords, FollowUpAndTolerantColumns) {
    // 01:00 UTC is 09:00 at +08:00, exactly the follow-up time used below. The first check thus
    // covers the boundary: an item is due at the very instant, not just after it.
    const auto at = *core::parse_rfc3339("2026-03-07T01:00:00Z");
    EXPECT_TRUE(is_followup_due(std::string("2026-03-07T09:00:00+08:00"), "跟进中", at));
    EXPECT_FALSE(is_followup_due(std::string("2026-03-07T09:00:00+08:00"), "已解决", at));
    // A bare date names no instant, so it is treated like a missing time and is never due.
    EXPECT_FALSE(is_followup_due(std::string("2026-03-07"), "待处理", at));
    EXPECT_FALSE(is_followup_due(std::nullopt, "待处理", at));
    // Marks the place in the shared log from which lines count, so failures logged by earlier
    // tests cannot satisfy the search below.
    const std::string marker = "local test: tolerant";
    base::append_diagnostic_log_line(marker);
    EXPECT_TRUE(decode_owners_json("not json").empty());
    // Valid JSON this time, but the entry has no label and a number as its value. A wrong shape is
    // handled like unreadable text: an empty list and a log line.
    EXPECT_TRUE(decode_key_dates_json("[{\"value\":1}]").empty());
    const auto lines = base::recent_log_lines();
    auto from = std::ranges::find_if(lines, [&](const std::string& l) { return l.ends_with(marker); });
    // Without the marker there would be no starting point for the search, so the test ends here.
    ASSERT_NE(from, lines.end());
    for (std::string_view wanted : {"[bankruptcy] local_store_failed op=owners_json error_class=format",
                                    "[bankruptcy] local_store_failed op=key_dates_json error_class=format"})
        EXPECT_TRUE(std::any_of(from, lines.end(), [&](const std::string& l) { return l.ends_with(wanted); }))
            << wanted;
}

}  // namespace
}  // namespace qm::bankruptcy
