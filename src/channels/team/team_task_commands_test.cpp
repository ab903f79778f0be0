/*
 * Tests the task commands from the inside out: first the pure rules on arguments, dates and event
 * keys, then whole commands run against a database. The database tests share one fixture, which
 * builds a roster, shares case-1 as a team project and pins the time with a manual clock. A
 * command's effect is checked in the view it returns and often also in the event log, since the
 * log's row count tells a refusal that wrote nothing from one that came after a write. Several
 * tests move the clock or insert rows by hand partway through, so the order of their steps
 * matters.
 */
#include "channels/team/team_task_commands.h"

#include <gtest/gtest.h>

#include "channels/team/team_artifact_test_support.h"
#include "channels/team/team_events.h"
#include "channels/team/team_projects.h"

namespace qm::collaboration::team {
namespace {

using namespace testing::artifacts;

// Gives an empty string on success, so comparing with "" asserts that a command succeeded and
// comparing with a message asserts that exact refusal.
template <class T>
std::string err(const std::expected<T, std::string>& r) {
    return r ? std::string() : r.error();
}

// Builds a UTC instant, so hour 16 already falls on the next day at UTC+08:00.
core::SystemTime at(int y, unsigned m, unsigned d, int hour) {
    return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}} +
           std::chrono::hours{hour};
}

TEST(TeamTaskFields, RulesOfTheCommandArguments) {
    struct Case {
        std::string field;
        // May be absent only for due, kind and node; the state, title and id branches dereference
        // it unconditionally.
        std::optional<std::string> input;
        std::string result;  // the value, "<none>", or the refusal
    };
    // Pairs of near misses pin each rule: 2024-2-3 lacks zero padding, while 2026-02-30 is well
    // formed but no real day. A node key of 33 bytes is one over the limit and is refused, whereas
    // a title of 200 characters is cut to 120 and accepted. Inner runs of spaces in a title shrink
    // to one.
    const Case cases[] = {
        {"due", " 2026-05-01 ", "2026-05-01"}, {"due", "   ", "<none>"},
        {"due", "2024-2-3", "任务期限必须是 YYYY-MM-DD"}, {"due", "2026-02-30", "任务期限必须是 YYYY-MM-DD"},
        {"kind", "due_memo", "due_memo"},     {"kind", "Memo", "产出物类型无效"},
        {"kind", "memo2", "产出物类型无效"},   {"kind", std::nullopt, "<none>"},
        {"node", " n1 ", "n1"},               {"node", "a|s=done", "计划节点标识无效"},
        {"node", std::string(33, 'n'), "计划节点标识无效"},
        {"state", " done ", "done"},          {"state", "closed", "任务状态无效"},
        {"title", "  调取   工商档案 ", "调取 工商档案"}, {"title", "   ", "任务标题不能为空"},
        {"title", std::string(200, 'x'), std::string(120, 'x')},
        {"id", "5F0C2B7E-9D3A-4C1E-8B2F-6A7D9E0C1B2A", "5F0C2B7E-9D3A-4C1E-8B2F-6A7D9E0C1B2A"},
        {"id", "task-1", "任务标识无效"},
    };
    // Flattens both result shapes to text. The compile-time branch is needed because a plain
    // string has no value_or, so the optional path must not be instantiated for it.
    auto shown = [](const auto& r) -> std::string {
        if (!r) return r.error();
        if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::string>) {
            return *r;
        } else {
            return r->value_or("<none>");
        }
    };
    for (const Case& c : cases) {
        std::string got;
        // A misspelt field name matches no branch and leaves got empty, which then fails the
        // comparison instead of passing unnoticed.
        if (c.field == "due") got = shown(parse_task_due_on(c.input));
        if (c.field == "kind") got = shown(parse_task_output_kind(c.input));
        if (c.field == "node") got = shown(parse_task_node_key(c.input));
        if (c.field == "state") got = shown(parse_task_state(*c.input));
        if (c.field == "title") got = shown(normalize_task_title(*c.input));
        if (c.field == "id") got = shown(parse_task_id(*c.input));
        EXPECT_EQ(got, c.result) << c.field << " " << c.input.value_or("<absent>");
    }
}

TEST(TeamTaskOverdue, DueBeforeTodayAtUtcPlusEightAndNotDone) {
    core::ManualClock clock(at(2026, 5, 1, 16));  // 00:00 on 2 May in Beijing
    EXPECT_EQ(team_task_today(clock), "2026-05-02");
    // One hour earlier is 23:00 on 1 May at UTC+08:00, so the two readings straddle midnight there
    // while sharing one UTC date.
    clock.set_now(at(2026, 5, 1, 15));
    EXPECT_EQ(team_task_today(clock), "2026-05-01");
    struct Case {
        std::optional<std::string> due;
        std::string state, today;
        bool overdue;
    };
    // The due day itself is not yet overdue, and submitted work still counts as open; only done
    // stops a past date from being overdue.
    const Case cases[] = {
        {"2026-05-01", "todo", "2026-05-02", true},      {"2026-05-01", "submitted", "2026-05-02", true},
        {"2026-05-01", "done", "2026-05-02", false},     {"2026-05-01", "todo", "2026-05-01", false},
        {std::nullopt, "todo", "2026-05-02", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_task_overdue(c.due, c.state, c.today), c.overdue) << c.due.value_or("-") << " " << c.state;
}

TEST(TeamTaskChanges, StateDueAndDeletionChangesCarryTheirEventKeyValuesAndSummary) {
    struct Case {
        std::string state, event_type, summary;  // event type "" for a refusal
    };
    // " done" with a leading space is refused here although parse_task_state trims it, so callers
    // must parse a state before building its change.
    const Case cases[] = {
        {"done", "task_completed", "完成了任务"},   {"submitted", "task_submitted", "提交了任务"},
        {"doing", "task_reopened", "开始处理任务"}, {"todo", "task_reopened", "重新打开了任务"},
        {"closed", "", "任务状态无效"},             {" done", "", "任务状态无效"},
    };
    for (const Case& c : cases) {
        auto change = task_state_change(c.state, 3);
        // For a refusal the summary column holds the error text, and the loop must move on because
        // there is no change to dereference.
        if (c.event_type.empty()) {
            EXPECT_EQ(err(change), c.summary) << c.state;
            continue;
        }
        ASSERT_TRUE(change) << c.state;
        EXPECT_EQ(change->event_type, c.event_type);
        EXPECT_EQ(change->summary, c.summary);
        EXPECT_EQ(change->key.state, c.state);
        EXPECT_EQ(change->key.owner_seq, 3);
        // The builders leave the task id unset, so it has to be filled in before the key is built.
        // State done with owner sequence 3 then gives t|s=done|os=3.
        change->key.task_id = "t";
        EXPECT_EQ(build_task_event_key(change->key).value_or(""), "t|s=" + c.state + "|os=3");
    }
    // No date keeps an empty due value in the key, which clears the deadline.
    TeamTaskChange cleared = task_due_change(std::nullopt, 2);
    cleared.key.task_id = "t";
    EXPECT_EQ(cleared.event_type, "task_due_set");
    EXPECT_EQ(build_task_event_key(cleared.key).value_or(""), "t|d=|os=2");
    TeamTaskChange deleted = task_delete_change(4);
    deleted.key.task_id = "t";
    EXPECT_EQ(deleted.event_type, "task_deleted");
    EXPECT_EQ(deleted.summary, "删除了任务");
    // A deletion's key has no d= part at all, unlike the cleared deadline above, whose empty d= is
    // itself the instruction to clear.
    EXPECT_EQ(build_task_event_key(deleted.key).value_or(""), "t|os=4");
    EXPECT_EQ(display_name_or_colleague(std::nullopt), "同事");
    EXPECT_EQ(display_name_or_colleague("李律师"), "李律师");
}

// L's shared project; M1 and M2 on its member list, M3 on the roster only.
struct TaskBoard {
    Publisher p;
    Author m1{"member-M1", "device-M1"}, m2{"member-M2", "device-M2"}, m3{"member-M3", "device-M3"};
    std::string project;
    std::string team = std::string(kTeam);
    // Starts at 02:00 UTC on 30 April, 10:00 at UTC+08:00. The claim times in the later tests are
    // chosen to fall before or after this instant.
    core::ManualClock clock{at(2026, 4, 30, 2)};
    TaskBoard() {
        p.store_roster({&p.me, &m1, &m2, &m3});
        auto shared = share_team_project(p.pool(), "case-1", "甲公司尽调");
        EXPECT_TRUE(shared) << shared.error();
        // Falls back to an empty row so that a failed share is reported by the expectation above
        // rather than by reading a missing value; fatal assertions cannot be used in a
        // constructor.
        project = shared.value_or(TeamProjectLinkRow{}).team_project_id;
        // M3 gets no row, which lets a test show that being on the roster is not enough to be
        // assigned a task.
        for (const char* m : {"member-M1", "member-M2"})
            p.in.exec("INSERT INTO premium_team_project_members (team_id, team_project_id, member_id, role, "
                      "added_by_member_id, added_at) VALUES ('" + team + "', '" + project + "', '" + m +
                      "', 'member', 'member-L', 't')");
    }
    // Always targets case-1 with the same title, so tests vary just the assignee and the deadline.
    std::expected<TeamTaskView, std::string> create(std::optional<std::string> assignee = std::nullopt,
                                                    std::optional<std::string> due = std::nullopt) {
        return create_team_task(p.in.db(), {"case-1", "调取工商档案", assignee, due, std::nullopt, std::nullopt},
                                clock);
    }
    std::string last_key() {
        // Takes the highest device_seq without filtering by device, so it means the latest event
        // only while this device alone has written task events, as in the test that uses it.
        return p.q("SELECT object_key FROM premium_team_events WHERE object_kind = 'task' ORDER BY device_seq DESC "
                   "LIMIT 1");
    }
    // A teammate's claim, received but not yet applied.
    void log_claim(const std::string& member, const std::string& device, const std::string& task_id,
                   const std::string& when) {
        // Adds to the log alone; the task's row stays unchanged until a rebuild reads this event.
        // The os=1 part matches the owner sequence that the fixture's own tasks carry, and
        // device_seq is fixed at 1, so use it for one claim per device.
        p.in.exec("INSERT INTO premium_team_events (team_id, team_project_id, member_id, device_id, device_seq, "
                  "event_type, object_kind, object_key, summary, occurred_at, received_at, origin, aligned) VALUES ('" +
                  team + "', '" + project + "', '" + member + "', '" + device + "', 1, 'task_claimed', 'task', '" +
                  task_id + "|a=" + member + "|os=1', '认领了任务', '" + when + "', 't', 'remote', 1)");
    }
};

TEST(TeamTaskCommands, TheOwnerCreatesChangesAndDeletes) {
    TaskBoard b;
    // The padded member id must come back trimmed, both in the view and in the event key.
    auto made = b.create(" member-M1 ", "2026-05-01");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->title, "调取工商档案");
    EXPECT_EQ(made->assignee_member_id, "member-M1");
    EXPECT_EQ(made->assignee_display_name, "member-M1");
    EXPECT_EQ(made->project_display_name, "甲公司尽调");
    EXPECT_EQ(made->state, "todo");
    EXPECT_FALSE(made->overdue);
    EXPECT_TRUE(made->can_assign && made->can_edit);
    EXPECT_FALSE(made->can_claim);
    EXPECT_EQ(b.last_key(), made->task_id + "|a=member-M1|d=2026-05-01|os=1");

    // Moves to midnight starting 2 May at UTC+08:00, so the 1 May deadline has just passed.
    b.clock.set_now(at(2026, 5, 1, 16));
    auto submitted = set_team_task_state(b.p.in.db(), b.project, made->task_id, "submitted", b.clock);
    ASSERT_TRUE(submitted) << submitted.error();
    EXPECT_EQ(submitted->state, "submitted");
    EXPECT_TRUE(submitted->overdue);
    // Names the project by its local case where the previous call used the team project id; both
    // must reach the same task. Finishing it also ends the overdue mark, though the deadline is
    // unchanged.
    auto done = set_team_task_state(b.p.in.db(), "case-1", made->task_id, " done ", b.clock);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->state, "done");
    EXPECT_FALSE(done->overdue);

    // A blank string counts as no date, so the command clears the deadline instead of refusing the
    // input.
    auto cleared = set_team_task_due(b.p.in.db(), "case-1", made->task_id, "  ", b.clock);
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_EQ(cleared->due_on, std::nullopt);
    EXPECT_EQ(b.last_key(), made->task_id + "|d=|os=1");

    // The task is still done at this point, and the owner may reassign it all the same.
    auto reassigned = assign_team_task(b.p.in.db(), "case-1", made->task_id, "member-M2", b.clock);
    ASSERT_TRUE(reassigned) << reassigned.error();
    EXPECT_EQ(reassigned->assignee_member_id, "member-M2");
    EXPECT_EQ(b.p.q("SELECT summary FROM premium_team_events WHERE event_type = 'task_assigned'"), "派给member-M2");

    auto deleted = delete_team_task(b.p.in.db(), "case-1", made->task_id, b.clock);
    ASSERT_TRUE(deleted) << deleted.error();
    // Deletion stamps the row and keeps it, which is how a second attempt can answer that the task
    // is already deleted rather than unknown.
    EXPECT_EQ(b.p.q("SELECT deleted_at IS NOT NULL FROM premium_team_tasks"), "1");
    EXPECT_EQ(err(delete_team_task(b.p.in.db(), "case-1", made->task_id, b.clock)), "这个任务已删除");
}

TEST(TeamTaskCommands, Refusals) {
    TaskBoard b;
    auto made = b.create();
    ASSERT_TRUE(made) << made.error();
    // COALESCE makes a NULL source visible as text, so it cannot be mistaken for an empty string.
    EXPECT_EQ(b.p.q("SELECT COALESCE(assignee_source, 'NULL') FROM premium_team_tasks"), "NULL");
    EXPECT_TRUE(made->can_claim);
    const std::string events_before = b.p.q("SELECT count(*) FROM premium_team_events");
    struct Case {
        std::string name;
        std::expected<TeamTaskView, std::string> result;
        std::string error;
    };
    // Every command runs while this array is being initialised, before any result is checked. The
    // 32-character ids are well formed, so they get past parsing and fail at the lookup, with a
    // different message from an unlinked case.
    const Case cases[] = {
        {"assignee off the list", b.create("member-M3"), "经办人必须在项目名单内"},
        {"bad due date", b.create(std::nullopt, "2024-2-3"), "任务期限必须是 YYYY-MM-DD"},
        {"unknown case", create_team_task(b.p.in.db(), {"case-9", "x", {}, {}, {}, {}}, b.clock),
         "这个项目还没有分享到团队"},
        {"unknown team project",
         create_team_task(b.p.in.db(), {std::string(32, 'e'), "x", {}, {}, {}, {}}, b.clock), "没有这个团队项目"},
        {"bad state", set_team_task_state(b.p.in.db(), "case-1", made->task_id, "closed", b.clock), "任务状态无效"},
        {"unknown task",
         set_team_task_state(b.p.in.db(), "case-1", std::string(32, 'a'), "done", b.clock), "没有这个任务"},
        {"empty assignee", assign_team_task(b.p.in.db(), "case-1", made->task_id, "  ", b.clock), "请选择经办人"},
        {"an assignee not in the roster",
         assign_team_task(b.p.in.db(), "case-1", made->task_id, std::string(130, 'm'), b.clock),
         "经办人必须在项目名单内"},
    };
    for (const Case& c : cases) EXPECT_EQ(err(c.result), c.error) << c.name;
    // The count is the same after all eight refusals, so none of them left an event behind.
    EXPECT_EQ(b.p.q("SELECT count(*) FROM premium_team_events"), events_before);

    // After handing the project to M1, L may neither create nor change.
    b.p.in.exec("INSERT INTO premium_team_project_owner_versions (team_id, team_project_id, owner_seq, "
                "owner_member_id, from_member_id, source_device_id, source_device_seq, recorded_at) VALUES ('" +
                b.team + "', '" + b.project + "', 2, 'member-M1', 'member-L', 'device-L', 90, 't')");
    // The inserted version 2 outranks the sequence 1 under which L owned the project. The task has
    // no assignee either, so L lacks both grounds for changing its state.
    EXPECT_EQ(err(b.create()), "只有项目负责人可以建任务");
    EXPECT_EQ(err(assign_team_task(b.p.in.db(), "case-1", made->task_id, "member-M2", b.clock)),
              "只有项目负责人可以派单");
    EXPECT_EQ(err(set_team_task_state(b.p.in.db(), "case-1", made->task_id, "done", b.clock)),
              "只有项目负责人或该任务经办人可以改这条任务");
}

TEST(TeamTaskCommands, Claims) {
    struct Case {
        std::string name;
        std::optional<std::string> assignee;           // named at creation
        std::optional<std::string> teammate_claim_at;  // M1's claim, received before
        // Decides which way a lost claim is refused: from the row when the teammate's claim is
        // already applied, or by the rebuild after this member's own claim has been written.
        bool applied_before;                           // and rebuilt before this claim
        std::string error;                             // empty: the claim is this member's
    };
    // This member claims at 02:00 UTC. A teammate's claim stamped 01:00 therefore wins even when
    // it is not yet applied, while one stamped 05:00 loses although it was received first.
    const Case cases[] = {
        {"an open task", std::nullopt, std::nullopt, false, ""},
        {"a task named for this member", "member-L", std::nullopt, false, ""},
        {"a task named for another", "member-M1", std::nullopt, false, "该任务已派给member-M1"},
        {"a task another has claimed", std::nullopt, "2026-04-30T01:00:00+00:00", true, "已被member-M1认领"},
        {"an earlier claim arriving first wins", std::nullopt, "2026-04-30T01:00:00+00:00", false,
         "已被member-M1认领"},
        {"a later claim loses to this one", std::nullopt, "2026-04-30T05:00:00+00:00", false, ""},
    };
    // A fresh board for each case keeps events and claims from one case out of the next one's
    // counts.
    for (const Case& c : cases) {
        TaskBoard b;
        auto made = b.create(c.assignee);
        ASSERT_TRUE(made) << made.error();
        if (c.teammate_claim_at) {
            b.log_claim("member-M1", "device-M1", made->task_id, *c.teammate_claim_at);
            if (c.applied_before) {
                auto conn = b.p.pool().acquire();
                ASSERT_TRUE(conn);
                // Brings the row up to date with the logged claim, so the command under test
                // already sees the task as taken.
                ASSERT_TRUE(rebuild_task_of_event(**conn, b.team, b.project, made->task_id));
            }
        }
        const std::string before = b.p.q("SELECT count(*) FROM premium_team_events");
        auto claimed = claim_team_task(b.p.in.db(), "case-1", made->task_id, b.clock);
        EXPECT_EQ(err(claimed), c.error) << c.name;
        if (claimed) {
            EXPECT_EQ(claimed->assignee_member_id, "member-L") << c.name;
            EXPECT_EQ(claimed->state, c.assignee ? "todo" : "doing") << c.name;
        }
        // Already this member's, or refused before: nothing appended.
        const bool appends = !c.assignee && !c.applied_before;
        EXPECT_EQ(b.p.q("SELECT count(*) FROM premium_team_events"),
                  appends ? std::to_string(std::stoi(before) + 1) : before)
            << c.name;
    }
}

TEST(TeamTaskLists, TheBoardAndMyOpenTasks) {
    TaskBoard b;
    EXPECT_EQ(team_task_views_json(list_team_project_tasks(b.p.in.db(), "case-1", b.clock).value()), "[]");
    auto make = [&](const std::string& project, const std::string& title, std::optional<std::string> who,
                    std::optional<std::string> due) {
        // Steps the clock so that no two tasks share a creation time, the sort key that follows
        // the deadline.
        b.clock.set_now(b.clock.now() + std::chrono::seconds(1));
        auto v = create_team_task(b.p.in.db(), {project, title, who, due, std::nullopt, std::nullopt}, b.clock);
        EXPECT_TRUE(v) << v.error();
        return v ? v->task_id : std::string();
    };
    make("case-1", "甲", "member-L", "2026-05-03");
    make("case-1", "乙", "member-L", std::nullopt);
    make("case-1", "丙", "member-M1", "2026-05-01");
    // Gets the earliest deadline and is then finished, so it must lead the board without an
    // overdue mark and be missing from the open list.
    const std::string done = make("case-1", "丁", "member-L", "2026-04-01");
    const std::string gone = make("case-1", "戊", "member-L", "2026-04-02");
    ASSERT_TRUE(set_team_task_state(b.p.in.db(), "case-1", done, "done", b.clock));
    ASSERT_TRUE(delete_team_task(b.p.in.db(), "case-1", gone, b.clock));
    // A second project is needed to show that the personal list spans projects while the board
    // does not.
    auto second = share_team_project(b.p.pool(), "case-2", "乙公司尽调");
    ASSERT_TRUE(second) << second.error();
    make("case-2", "己", "member-L", "2026-05-02");

    // Reduces a list to its titles in order, with "!" after an overdue one, or to the refusal
    // text, so one string comparison covers order, filtering and overdue marks.
    auto titles = [](const std::expected<std::vector<TeamTaskView>, std::string>& views) {
        if (!views) return views.error();
        std::string out;
        for (const auto& v : *views) out += v.title + (v.overdue ? "!" : "") + " ";
        return out;
    };
    b.clock.set_now(at(2026, 5, 1, 16));  // 2 May at UTC+8
    // Sorted by deadline: 1 April, 1 May, 3 May, then the undated task. Only the 1 May task is
    // marked, and the spaces around the project id must be ignored.
    EXPECT_EQ(titles(list_team_project_tasks(b.p.in.db(), " " + b.project + " ", b.clock)), "丁 丙! 甲 乙 ");
    // The task due 2 May comes first and is unmarked because that is today. The finished task and
    // M1's task are left out, and the undated one sorts last.
    EXPECT_EQ(titles(list_my_open_team_tasks(b.p.in.db(), b.clock)), "己 甲 乙 ");
    // An unshared case is refused with an error, not answered with an empty list.
    EXPECT_EQ(titles(list_team_project_tasks(b.p.in.db(), "case-9", b.clock)), "这个项目还没有分享到团队");
}

}  // namespace
}  // namespace qm::collaboration::team
