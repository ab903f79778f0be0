/*
 * Checks the TickTick client in two layers. The record, text, date and body functions are called
 * directly, mostly with tables of inputs and exact expected results. The operations then run over
 * HTTP against a fake service that keeps projects and tasks, records the requests it receives, and
 * can be told through answer_next what to reply to a coming request. Many expected error texts are
 * spelled out in full, so a changed label or punctuation mark in the client fails here.
 */
#include <gtest/gtest.h>

#include "closed_port_test_support.h"
#include "fakes/fake_ticktick.h"
#include "desks/ticktick/client.h"

namespace qm::ticktick {
namespace {

using qm::testing::FakeTickTick;
using Json = core::Json;

// Pairs the fake's base with the token it accepts; a test for rejection builds its own endpoint
// instead.
TickTickEndpoint at(const FakeTickTick& fake) { return {fake.base(), fake.token()}; }

// An absent field and a null one are different: a task without a title reads as an empty title,
// while "title": null fails the whole record. A missing task id also fails, because later requests
// address the task by it.
TEST(TickTickRecords, RepliesAreReadByTheRecordRules) {
    auto task = read_remote_task(R"({"id": "t1", "extra": {"x": 1}})");
    ASSERT_TRUE(task) << task.error();
    EXPECT_EQ(task->status, 0);
    EXPECT_EQ(task->title, "");
    EXPECT_FALSE(read_remote_task(R"({"id": "t1", "title": null})"));
    EXPECT_FALSE(read_remote_task(R"({"title": "x"})"));
    // A project reply without a tasks array counts as an empty project, not as an error.
    auto data = read_project_data(R"({"project": {}})");
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->tasks.empty());
    auto project = read_remote_project(R"({"id": "p"})");
    ASSERT_TRUE(project);
    EXPECT_EQ(project->name, "");
}

// Stored bases may end in no slash, one or several; all must give the same URL, without a double
// slash before "open".
TEST(TickTickClientText, UrlsIgnoreTrailingSlashes) {
    for (const char* base : {"https://x.test", "https://x.test/", "https://x.test///"}) {
        EXPECT_EQ(open_api_url(base, "project"), "https://x.test/open/v1/project") << base;
    }
}

// The redacted run covers letters, digits, "-" and "_" after the prefix. It ends at a space, ";",
// "." or a non-ASCII character, so text around a token survives, and a bare prefix gets the stars
// too.
TEST(TickTickClientText, TokensAreRedacted) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"token tp_abc-DEF_123 rest", "token tp_*** rest"},
        {"tp_", "tp_***"},
        {"a tp_x;tp_y.", "a tp_***;tp_***."},
        {"no token here tq_x", "no token here tq_x"},
        {"中文tp_ab中文", "中文tp_***中文"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_ticktick_tokens(c.in), c.out) << c.in;
}

TEST(TickTickClientText, FailureTextsQuoteThreeHundredCharacters) {
    // For 401 and 403 the body is left out entirely, so the token in this reply cannot reach the
    // message even in redacted form.
    EXPECT_EQ(ticktick_http_failure_text("清单列表", 401, "tp_secret"), "清单列表 401:API 口令无效或已失效");
    EXPECT_EQ(ticktick_http_failure_text("清单列表", 403, ""), "清单列表 403:API 口令无效或已失效");
    EXPECT_EQ(ticktick_http_failure_text("清单任务", 500, ""), "清单任务 500:");
    std::string chinese;
    // The limit counts characters, not bytes: 310 of these take 930 bytes in UTF-8, and the 300
    // kept take 900. A byte limit would keep only 100 of them.
    for (int i = 0; i < 310; ++i) chinese += "字";
    std::string expected = "清单任务 500:";
    for (int i = 0; i < 300; ++i) expected += "字";
    EXPECT_EQ(ticktick_http_failure_text("清单任务", 500, chinese), expected);
    // A token cut by the limit is still redacted as far as it reaches.
    const std::string body = std::string(296, 'a') + "tp_abcdef";
    // The cut comes before the redaction. 296 letters leave room for "tp_a", which then becomes
    // "tp_***", so the quoted part ends up 302 characters long. Redacting first and cutting second
    // would end in "tp_*".
    EXPECT_EQ(ticktick_http_failure_text("x", 502, body), "x 502:" + std::string(296, 'a') + "tp_***");
}

// Both functions trim a bare date and differ only in the hour they add. Blank text counts as no
// date, and text in another shape, such as one with slashes, is passed on without being rejected.
TEST(TickTickDates, AllDayAndMirrorDueTexts) {
    const struct {
        std::optional<std::string> in;
        std::optional<std::string> all_day, mirror;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"   ", std::nullopt, std::nullopt},
        {"2030-05-01", "2030-05-01T00:00:00+0800", "2030-05-01T09:00:00+0800"},
        {" 2030-05-01\n", "2030-05-01T00:00:00+0800", "2030-05-01T09:00:00+0800"},
        {"2030/05/01", "2030/05/01", "2030/05/01"},
        {"2030-05-01T08:00:00+0000", "2030-05-01T08:00:00+0000", "2030-05-01T08:00:00+0000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ticktick_all_day_text(c.in), c.all_day) << c.in.value_or("<none>");
        EXPECT_EQ(mirror_due_text(c.in), c.mirror) << c.in.value_or("<none>");
    }
}

// 16:00 UTC on 1 May is midnight on 2 May at +08:00, so the first forms name one instant. The
// separator may be "T" or a space, and the offset may be written with or without a colon.
TEST(TickTickDates, TimesInEveryFormGiveTheSameInstant) {
    const auto z = parse_ticktick_time_ms("2030-05-01T16:00:00.123Z");
    ASSERT_TRUE(z);
    EXPECT_EQ(parse_ticktick_time_ms("2030-05-02T00:00:00.123+0800"), z);
    EXPECT_EQ(parse_ticktick_time_ms("2030-05-01 16:00:00.123+00:00"), z);
    // Without a fraction the milliseconds are zero, which puts this instant exactly 123 ms before
    // the first.
    EXPECT_EQ(parse_ticktick_time_ms("2030-05-01T16:00:00+0000"), *z - 123);
    // A time without an offset is refused rather than assumed to be in some zone. Surrounding
    // blanks, a fourth fraction digit and a day that is not in the calendar are refused as well.
    for (const char* bad : {"", "2030-05-01", "2030-05-01T16:00:00", " 2030-05-01T16:00:00Z",
                            "2030-05-01T16:00:00.1234+0000", "2030-02-30T00:00:00Z"}) {
        EXPECT_FALSE(parse_ticktick_time_ms(bad)) << bad;
    }
}

// The day depends on the zone: 16:00 UTC on 1 May is 00:00 on 2 May in Shanghai but 12:00 on 1 May
// in New York. A bare date is already a day, so its zone is not looked at, even an invalid one.
// With a date-time, a missing zone is an error, and zone names must match in case.
TEST(TickTickDates, LocalDatesInTheTasksZone) {
    using R = std::expected<OptText, std::string>;
    const struct {
        OptText text, zone;
        R expected;
    } cases[] = {
        {std::nullopt, std::nullopt, R(OptText{})},
        {"2030-05-01", std::nullopt, R(OptText("2030-05-01"))},
        {"2030-05-01", "Not/AZone", R(OptText("2030-05-01"))},
        {"2030-05-01T16:00:00+0000", "Asia/Shanghai", R(OptText("2030-05-02"))},
        {"2030-05-01T16:00:00.5+0000", "Asia/Shanghai", R(OptText("2030-05-02"))},
        {"2030-05-01T16:00:00Z", "America/New_York", R(OptText("2030-05-01"))},
        {"2030-05-01T16:00:00+0000", std::nullopt, std::unexpected(std::string("滴答日期缺少时区"))},
        {"2030-05-01T16:00:00+0000", "asia/shanghai", std::unexpected(std::string("滴答时区无效"))},
        {"tomorrow", "Asia/Shanghai", std::unexpected(std::string("滴答日期格式无效"))},
    };
    for (const auto& c : cases) EXPECT_EQ(ticktick_local_date(c.text, c.zone), c.expected) << c.text.value_or("-");
}

// Creating and updating treat dates differently, and the presence of a task id selects the form.
TEST(TickTickBodies, CaseTaskBodies) {
    CaseTaskDraft draft{"p1", "【甲案】立案", "卷宗台 · m", {"卷宗台"}, "Asia/Shanghai", "2030-05-01", 0};
    Json created = build_case_task_body(draft, std::nullopt);
    EXPECT_EQ(created["dueDate"], "2030-05-01T00:00:00+0800");
    // A new task is given only a due date; no start date is sent with it.
    EXPECT_FALSE(created.contains("startDate"));
    EXPECT_FALSE(created.contains("id"));
    EXPECT_EQ(created["isAllDay"], true);
    EXPECT_EQ(created["tags"], Json::array({"卷宗台"}));

    draft.due = "  ";
    Json updated = build_case_task_body(draft, std::string("t9"));
    EXPECT_EQ(updated["id"], "t9");
    // On an update a blank due date is sent as explicit nulls for both dates, which differs from
    // leaving the keys out: the nulls ask for the old dates to be cleared.
    EXPECT_TRUE(updated["dueDate"].is_null());
    EXPECT_TRUE(updated["startDate"].is_null());
    // A new task has no earlier dates to clear, so with the same blank due date both keys are left
    // out.
    Json fresh = build_case_task_body(draft, std::nullopt);
    EXPECT_FALSE(fresh.contains("dueDate"));
    EXPECT_FALSE(fresh.contains("startDate"));
}

// The merged body starts from the task as read, so that values the patch does not mention, such as
// priority and reminders, are sent back unchanged. Null values and the "kind" key are not carried
// over, and the ids come from the arguments, not from the task.
TEST(TickTickBodies, MergedBodiesKeepTheTasksOwnValues) {
    const Json task = {{"id", "old"},       {"projectId", "old-p"}, {"title", "T"},  {"content", nullptr},
                       {"priority", 3},     {"reminders", {"TRIGGER:P0DT9H0M0S"}}, {"kind", "TEXT"},
                       {"status", 0}};
    Json body = build_merged_task_body(task, "p1", "t1", TaskPatch{2, std::nullopt, false});
    EXPECT_EQ(body, (Json{{"id", "t1"}, {"projectId", "p1"}, {"title", "T"}, {"reminders", {"TRIGGER:P0DT9H0M0S"}},
                          {"priority", 3}, {"status", 2}}));
    // A task that is not an object contributes nothing, leaving the ids and the patch. Unlike in a
    // new case task, a due date here also sets the start date, the all-day flag and the time zone.
    Json dated = build_merged_task_body(Json::array(), "p1", "t1", TaskPatch{std::nullopt, "2030-01-02", false});
    EXPECT_EQ(dated, (Json{{"id", "t1"},
                           {"projectId", "p1"},
                           {"dueDate", "2030-01-02T00:00:00+0800"},
                           {"startDate", "2030-01-02T00:00:00+0800"},
                           {"isAllDay", true},
                           {"timeZone", "Asia/Shanghai"}}));
}

// The same 401 gives two texts: the detailed operation explains the rejected token, the brief one
// stops at the status.
TEST(TickTickClient, DetailedAndBriefReadingsOfARejectedToken) {
    FakeTickTick fake;
    const TickTickEndpoint wrong{fake.base(), "tp_wrong"};
    auto detailed = list_projects(wrong);
    ASSERT_FALSE(detailed);
    EXPECT_EQ(detailed.error(), "清单列表 401:API 口令无效或已失效");
    auto brief = list_projects_for_binding(wrong);
    ASSERT_FALSE(brief);
    EXPECT_EQ(brief.error(), "清单列表 401");
    const auto seen = fake.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].authorization, "Bearer tp_wrong");
    EXPECT_EQ(seen[0].path, "project");
}

// A 200 reply that cannot be read is still a failure. The detailed text adds the whole body with
// tokens redacted; the brief text adds neither the body nor the parser's reason.
TEST(TickTickClient, UnreadableRepliesQuoteTheWholeBodyRedacted) {
    FakeTickTick fake;
    fake.answer_next("GET", "project", 200, "");
    auto empty = list_projects(at(fake));
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().starts_with("解析清单列表响应失败:")) << empty.error();
    EXPECT_TRUE(empty.error().ends_with("(原文:)")) << empty.error();
    fake.answer_next("GET", "project", 200, R"({"token": "tp_leak"})");
    auto wrong = list_projects(at(fake));
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().ends_with(R"((原文:{"token": "tp_***"}))")) << wrong.error();
    // This is valid JSON, but a project without an id, so the record rules reject it and not the
    // parser.
    fake.answer_next("GET", "project", 200, "[{}]");
    auto brief = list_projects_for_binding(at(fake));
    ASSERT_FALSE(brief);
    EXPECT_EQ(brief.error(), "解析清单列表响应失败");
}

// With no HTTP status to report, each operation falls back to its own send-failure text. The brief
// ones are fixed strings, compared in full; the detailed ones go on with a reason that depends on
// the system, so only their start is compared.
TEST(TickTickClient, NoReplyGivesTheOperationsSendFailureText) {
    qm::testing::ClosedPort closed;
    const TickTickEndpoint nowhere{"http://127.0.0.1:" + std::to_string(closed.port()), "tp_x"};
    EXPECT_TRUE(list_projects(nowhere).error().starts_with("拉取清单列表失败:"));
    EXPECT_EQ(list_projects_for_binding(nowhere).error(), "拉取清单列表请求失败");
    EXPECT_EQ(create_project(nowhere, "x").error(), "创建清单请求失败");
    EXPECT_EQ(complete_case_task(nowhere, "p", "t").error(), "完成案件任务请求失败");
    // The text speaks of the query because a merge update reads the task before writing it, and
    // that read is what fails here.
    EXPECT_EQ(merge_update_task(nowhere, "p", "t", {}).error(), "查询任务请求失败");
    EXPECT_TRUE(delete_task(nowhere, "p", "t").error().starts_with("删除任务失败:"));
}

// The result has two levels: the outer one tells whether TickTick gave a usable answer, the inner
// one whether the task exists. Callers must check both before using the task.
TEST(TickTickClient, GetTaskTellsADeletedTaskFromAFailure) {
    FakeTickTick fake;
    const auto p = fake.add_project("案件待办");
    const auto t = fake.add_task({{"projectId", p}, {"title", "x"}});
    auto found = get_task(at(fake), p, t);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->title, "x");
    EXPECT_TRUE((*found)->etag);
    auto gone = get_task(at(fake), p, "nope");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    // Even 410 is reported as a failure; treating it as a missing task would change what callers
    // conclude from an empty result.
    for (int status : {410, 500}) {
        fake.answer_next("GET", "project/.*/task/.*", status, "{}");
        auto failed = get_task(at(fake), p, t);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "查询任务 " + std::to_string(status));
    }
}

// The fake refuses only the POST at first, so the PUT that follows reaches its normal handling and
// the task really changes.
TEST(TickTickClient, UpdatesAnswered405AreSentOnceMoreWithPut) {
    FakeTickTick fake;
    const auto p = fake.add_project("镜像");
    const auto t = fake.add_task({{"projectId", p}, {"title", "old"}});
    fake.answer_next("POST", "task/" + t, 405);
    ASSERT_TRUE(update_task(at(fake), p, t, "new", false, std::string("2030-01-02")));
    EXPECT_EQ(fake.task(t)->at("title"), "new");
    // The mirror update sends the bare date as 09:00, where the case task bodies use 00:00.
    EXPECT_EQ(fake.task(t)->at("dueDate"), "2030-01-02T09:00:00+0800");
    EXPECT_EQ(fake.count("PUT", "task/" + t), 1u);

    fake.answer_next("POST", "task/" + t, 405);
    // With both methods refused the client gives up and reports the status of the PUT.
    fake.answer_next("PUT", "task/" + t, 405, "not allowed");
    auto twice = update_case_task(at(fake), t, CaseTaskDraft{p, "x", "", {}, "Asia/Shanghai", std::nullopt, 0});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "更新案件任务 405");
    fake.answer_next("POST", "task/" + t, 405);
    fake.answer_next("PUT", "task/" + t, 405, "not allowed");
    EXPECT_EQ(update_task(at(fake), p, t, "x", true, std::nullopt).error(), "更新任务 405:not allowed");
    // One PUT for each of the three updates: 1 + 1 + 1 = 3, so a refused PUT is not repeated.
    EXPECT_EQ(fake.count("PUT", "task/" + t), 3u);
}

// Closed means the integer 2 or -1. A status of another type or value, such as the text "2" or
// 1.5, does not stop the update, and without the skip flag a closed task is written too.
TEST(TickTickClient, MergeUpdateSkipsClosedTasksOnlyWhenAsked) {
    FakeTickTick fake;
    const auto p = fake.add_project("开庭与期限");
    const struct {
        Json status;
        bool skip;
        MergeUpdateOutcome expected;
    } cases[] = {
        {2, true, MergeUpdateOutcome::SkippedClosed},  {-1, true, MergeUpdateOutcome::SkippedClosed},
        {0, true, MergeUpdateOutcome::Updated},        {"2", true, MergeUpdateOutcome::Updated},
        {1.5, true, MergeUpdateOutcome::Updated},      {2, false, MergeUpdateOutcome::Updated},
    };
    for (const auto& c : cases) {
        // A new task for each case keeps the request count below at zero or one for its id.
        const auto t = fake.add_task({{"projectId", p}, {"title", "keep"}, {"status", c.status}, {"priority", 5}});
        auto r = merge_update_task(at(fake), p, t, TaskPatch{std::nullopt, "2030-03-04", c.skip});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.expected) << c.status.dump();
        const bool written = fake.count("POST", "task/" + t) == 1;
        EXPECT_EQ(written, c.expected == MergeUpdateOutcome::Updated) << c.status.dump();
        if (written) {
            // The patch does not name the priority; it survives because the body is built from the
            // task read just before.
            EXPECT_EQ(fake.task(t)->at("priority"), 5);
            EXPECT_EQ(fake.task(t)->at("dueDate"), "2030-03-04T00:00:00+0800");
        }
    }
    auto missing = merge_update_task(at(fake), p, "gone", TaskPatch{});
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, MergeUpdateOutcome::Missing);
    const auto t = fake.add_task({{"projectId", p}});
    // The task can also vanish between the read and the write, so a 404 to the POST gives the same
    // outcome as a 404 to the GET.
    fake.answer_next("POST", "task/" + t, 404);
    EXPECT_EQ(*merge_update_task(at(fake), p, t, TaskPatch{}), MergeUpdateOutcome::Missing);
    // A readable reply that is not an object does not stop the update; the body then holds just
    // the ids and the patch. Status 0 is sent because the patch tells zero from absent.
    fake.answer_next("GET", "project/.*/task/.*", 200, "[1]");
    ASSERT_TRUE(merge_update_task(at(fake), p, t, TaskPatch{0, std::nullopt, false}));
    EXPECT_EQ(Json::parse(fake.seen().back().body), (Json{{"id", t}, {"projectId", p}, {"status", 0}}));
    fake.answer_next("POST", "task/" + t, 500);
    EXPECT_EQ(merge_update_task(at(fake), p, t, TaskPatch{}).error(), "更新任务 500");
}

TEST(TickTickClient, TheInboxProbeCreatesAndDeletesItsTask) {
    FakeTickTick fake;
    auto inbox = probe_inbox_project(at(fake));
    ASSERT_TRUE(inbox) << inbox.error();
    EXPECT_EQ(*inbox, FakeTickTick::inbox_id());
    EXPECT_TRUE(fake.tasks_in(*inbox).empty());
    const auto seen = fake.seen();
    ASSERT_EQ(seen.size(), 2u);
    // The title is sent without a project id, so the task lands in the inbox, and the project id
    // in the reply is the answer sought.
    EXPECT_EQ(Json::parse(seen[0].body), (Json{{"title", "QuillMark·收件箱探测(可删)"}}));
    EXPECT_EQ(seen[0].content_type, "application/json");
    EXPECT_EQ(seen[1].method, "DELETE");

    // The id counts even when the deletion fails.
    fake.answer_next("DELETE", ".*", 500);
    // A failed deletion leaves the probe task behind in the inbox but does not spoil the result.
    EXPECT_EQ(probe_inbox_project(at(fake)), FakeTickTick::inbox_id());
    fake.answer_next("POST", "task", 200, R"({"id": "t"})");
    EXPECT_EQ(probe_inbox_project(at(fake)).error(), "探测收件箱:响应未返回 projectId");
}

TEST(TickTickClient, CaseOperationsAgainstTheFake) {
    FakeTickTick fake;
    auto project = create_project(at(fake), "案件待办");
    ASSERT_TRUE(project) << project.error();
    EXPECT_EQ(project->name, "案件待办");
    auto created = create_case_task(at(fake), CaseTaskDraft{project->id, "【甲】立案", "卷宗台 · m1", {"卷宗台"},
                                                            "Asia/Shanghai", "2030-05-01", 0});
    ASSERT_TRUE(created) << created.error();
    auto listed = list_case_project_tasks(at(fake), project->id);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->tasks.size(), 1u);
    ASSERT_TRUE(complete_case_task(at(fake), project->id, created->id));
    // Completed tasks leave the project's open list, so they have to be looked up through the
    // completed list.
    EXPECT_TRUE(list_case_project_tasks(at(fake), project->id)->tasks.empty());
    auto done = list_completed_tasks(at(fake), project->id, "2030-01-01T00:00:00+00:00", "2031-01-01T00:00:00+00:00");
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(done->size(), 1u);
    EXPECT_EQ((*done)[0].status, 2);
    fake.answer_next("POST", ".*complete", 409);
    EXPECT_EQ(complete_case_task(at(fake), project->id, created->id).error(), "完成案件任务 409");
    // For a whole project 404 is an error, unlike for a single task.
    EXPECT_EQ(list_case_project_tasks(at(fake), "no-such").error(), "案件清单任务 404");
}

}  // namespace
}  // namespace qm::ticktick
