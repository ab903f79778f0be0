/*
 * Checks reminder drafts from the raw JSON up to the stored list. The first tests call the pure
 * functions with tables of cases: instants, delivery keys and strict reading. The Reminders
 * fixture then runs the database path, where a preview yields a fingerprint, saving takes that
 * fingerprint back with the raw input, and listing reads the stored rows. Fixture tests share one
 * fixed clock and the inherited base document, and an edit to that document is followed by
 * save_base() before the next call. Refusals are compared by their exact text, so rewording a
 * message in the implementation breaks these tests.
 */
#include "projects/bankruptcy/collab_tables/reminders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "foundation/base/diagnostic_log.h"
#include "projects/bankruptcy/collab_tables/collab_test_base.h"
#include "foundation/core/ids.h"

namespace qm::bankruptcy {
namespace {

// The parse result is dereferenced unchecked, so pass only literals that are valid RFC 3339.
core::SystemTime at(const char* text) { return *core::parse_rfc3339(text); }

// Hour and minute are wall-clock values in Asia/Shanghai. Out-of-range numbers pass through
// unchanged, which lets the cases below reach the bounds check.
ReminderTiming relative(std::int32_t days, std::uint32_t hour, std::uint32_t minute) {
    return ReminderTiming{.kind = "relative", .offset_days = days, .hour = hour, .minute = minute};
}
// The text is kept raw, so malformed instants reach compute_reminder_instant; the relative fields
// stay at their zero defaults.
ReminderTiming fixed(const char* when) { return ReminderTiming{.kind = "fixed", .at = when}; }

TEST(ReminderTiming, TheScheduledInstantFollowsItsRules) {
    // This is 08:00 on 1 January in Shanghai. The last case names exactly that instant and is
    // refused, so a reminder due right now already counts as past.
    const core::SystemTime now = at("2025-01-01T00:00:00Z");
    struct Case {
        ReminderTiming timing;
        std::optional<std::string> date;
        std::string instant_or_refusal;
    };
    const std::string bounds = "相对提醒支持前后七天及有效时刻。";
    // Local times are eight hours ahead of UTC. Seven days before 1 March 2025 is 22 February, and
    // its midnight in Shanghai is 16:00 UTC on the 21st. In leap year 2028 the day before 1 March
    // is the 29th, giving 00:00 UTC for 08:00. The case with hour 24 and no date expects the
    // bounds message, so the bounds are checked before the date. A fixed instant needs both
    // seconds and an offset; without either one it gets the time zone message.
    const std::vector<Case> cases = {
        {relative(0, 9, 0), "2025-03-01", "2025-03-01T01:00:00+00:00"},
        {relative(7, 23, 59), "2025-03-01", "2025-03-08T15:59:00+00:00"},
        {relative(-7, 0, 0), "2025-03-01", "2025-02-21T16:00:00+00:00"},
        {relative(-1, 8, 0), "2024-03-01", "提醒时刻已经过去，请重新安排。"},
        {relative(-1, 8, 0), "2028-03-01", "2028-02-29T00:00:00+00:00"},
        {relative(8, 9, 0), "2025-03-01", bounds},
        {relative(-8, 9, 0), "2025-03-01", bounds},
        {relative(0, 24, 0), std::nullopt, bounds},
        {relative(0, 9, 60), "2025-03-01", bounds},
        {relative(0, 9, 0), std::nullopt, "来源没有有效日期，不能设置相对提醒。"},
        {relative(0, 9, 0), "2025-02-30", "来源日期格式无效。"},
        {relative(0, 9, 0), "2025-03-01 09:00", "来源日期格式无效。"},
        {fixed("2025-03-01 09:00:00+08:00"), std::nullopt, "2025-03-01T01:00:00+00:00"},
        {fixed("2025-03-01T09:00:00"), std::nullopt, "指定时刻必须包含时区。"},
        {fixed("2025-03-01T09:00+08:00"), std::nullopt, "指定时刻必须包含时区。"},
        {fixed("2025-01-01T08:00:00+08:00"), std::nullopt, "提醒时刻已经过去，请重新安排。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timing.kind + " " + c.timing.at + " " + std::to_string(c.timing.offset_days) + " " +
                     c.date.value_or("-"));
        auto instant = compute_reminder_instant(c.timing, c.date, now);
        // Success and refusal are folded into one string, so a case also fails when it succeeds
        // where a refusal was expected.
        EXPECT_EQ(instant ? core::format_rfc3339(*instant) : instant.error(), c.instant_or_refusal);
    }
}

// A delivery key is the fingerprint of an object holding recipient, rule and time, and the keys
// come back in the order of the recipients.
TEST(ReminderTiming, KeysNameOneRuleInstantAndRecipient) {
    const core::SystemTime t = at("2025-03-01T01:00:00Z");
    auto keys = reminder_delivery_keys("f", t, {Person{"ou_a", "甲"}, Person{std::nullopt, "乙"}});
    ASSERT_TRUE(keys);
    // The two expected texts list their members in different orders on purpose: the fingerprint
    // must not depend on member order. The time does have to be spelled with +00:00, since the
    // text itself is hashed.
    EXPECT_EQ(keys->at(0), *reminder_fingerprint(Json::parse(
                               R"({"time":"2025-03-01T01:00:00+00:00","rule":"f","recipient":"ou_a"})")));
    // A person without an id still gets a key, with recipient written as null rather than left
    // out.
    EXPECT_EQ(keys->at(1), *reminder_fingerprint(Json::parse(
                               R"({"recipient":null,"rule":"f","time":"2025-03-01T01:00:00+00:00"})")));
    // An empty recipient list is no error at this level; the preview is what refuses it.
    EXPECT_TRUE(reminder_delivery_keys("f", t, {})->empty());
}

TEST(ReminderInput, ReadsStrictly) {
    // The kind comes second here, so reading must not rely on it being the first member.
    const std::string source = R"("source":{"recordId":"rec1","kind":"management"})";
    const std::string timing = R"("timing":{"kind":"relative","offsetDays":0,"hour":9,"minute":0})";
    struct Case {
        std::string text;
        bool read;
    };
    // Strictness reaches into the nested objects: "at" belongs to a fixed timing and is refused
    // inside a relative one. An hour of -1 is refused rather than wrapped into the unsigned field.
    // The array form gives the six members in the order of the struct, with null for an absent
    // rule id and revision. Its "at" of "x" still reads, because the instant is only parsed when
    // it is computed.
    const std::vector<Case> cases = {
        {"{" + source + "," + timing + R"(,"recipientIds":["ou_a"]})", true},
        {"{" + source + "," + timing + R"(,"recipientIds":["ou_a"],"extra":1})", false},
        {"{" + source + R"(,"timing":{"kind":"relative","offsetDays":0,"hour":9,"minute":0,"at":"x"},"recipientIds":[]})",
         false},
        {"{" + source + R"(,"timing":{"kind":"relative","offsetDays":0,"hour":-1,"minute":0},"recipientIds":[]})", false},
        {R"({"source":{"kind":"file","recordId":"r"},)" + timing + R"(,"recipientIds":[]})", false},
        {R"(["bX",null,null,{"kind":"management","recordId":"r"},{"kind":"fixed","at":"x"},["ou_a"]])", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto input = reminder_input_from_json(Json::parse(c.text));
        EXPECT_EQ(input.has_value(), c.read);
    }
    // The same text as the first case: leaving out the Base token, rule id and revision is
    // accepted when reading.
    auto bare = reminder_input_from_json(Json::parse("{" + source + "," + timing + R"(,"recipientIds":["ou_a"]})"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->base_token, "");
    EXPECT_FALSE(bare->rule_id);
}

// The relative timing: its three fields by name, or an array of the kind
// and the three numbers; each refusal names what is wrong.
TEST(ReminderInput, TheRelativeTimingIsReadByItsThreeFields) {
    struct Case {
        const char* timing;
        std::string error;  // empty: read as -3 days, 9:30
    };
    const std::string unknown = "，应为 offsetDays、hour、minute 之一。";
    // The count that follows leaves out the kind itself, so ["relative",-3,9] is reported as
    // having 2.
    const std::string length = "提醒时间的数组长度无效：relative 之后须恰好有三个数（offsetDays、hour、minute），现有 ";
    // Precedence matters where two things are wrong. With only an hour given, the first missing
    // field in declared order, offsetDays, is named. With "OffsetDays" the undeclared member is
    // reported before the missing one, and names are case-sensitive. The range cases sit one step
    // beyond the signed and unsigned 32-bit limits, so a narrowing conversion without a check
    // would show up here.
    const Case cases[] = {
        {R"({"kind":"relative","offsetDays":-3,"hour":9,"minute":30})", ""},
        {R"({"kind":"relative","offsetDays":0,"hour":9})", "提醒时间缺少成员 minute。"},
        {R"({"kind":"relative","hour":9})", "提醒时间缺少成员 offsetDays。"},
        {R"({"kind":"relative","offsetDays":1,"hour":9,"minute":0,"note":"x"})", "提醒时间含有未声明的成员 note" + unknown},
        {R"({"kind":"relative","OffsetDays":1,"hour":9,"minute":0})", "提醒时间含有未声明的成员 OffsetDays" + unknown},
        {R"({"kind":"relative","offsetDays":2147483648,"hour":9,"minute":0})", "成员 offsetDays 超出范围。"},
        {R"({"kind":"relative","offsetDays":-2147483649,"hour":9,"minute":0})", "成员 offsetDays 超出范围。"},
        {R"({"kind":"relative","offsetDays":0,"hour":4294967296,"minute":0})", "成员 hour 超出范围。"},
        {R"({"kind":"relative","offsetDays":0,"hour":9,"minute":1.5})", "成员 minute 须是整数。"},
        {R"(["relative",-3,9,30])", ""},
        {R"(["relative",-3,9])", length + "2 个。"},
        {R"(["relative"])", length + "0 个。"},
        {R"(["relative",-3,9,30,0])", length + "4 个。"},
        {R"(["relative","-3",9,30])", "成员 offsetDays 须是整数。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timing);
        // The rest of the input is valid, so a refusal can only come from the timing under test.
        auto input = reminder_input_from_json(Json::parse(
            std::string(R"({"source":{"kind":"management","recordId":"r"},"timing":)") + c.timing +
            R"(,"recipientIds":["ou_a"]})"));
        if (!c.error.empty()) {
            ASSERT_FALSE(input);
            EXPECT_EQ(input.error(), c.error);
            continue;
        }
        ASSERT_TRUE(input) << input.error();
        // The object and the array form must both arrive at these same values.
        EXPECT_EQ(input->timing.kind, "relative");
        EXPECT_EQ(input->timing.offset_days, -3);
        EXPECT_EQ(input->timing.hour, 9u);
        EXPECT_EQ(input->timing.minute, 30u);
    }
    // 4294967295 is still an hour as far as reading goes.
    auto wide = reminder_input_from_json(Json::parse(
        R"({"source":{"kind":"management","recordId":"r"},"timing":{"kind":"relative","offsetDays":-2147483648,)"
        R"("hour":4294967295,"minute":0},"recipientIds":["ou_a"]})"));
    ASSERT_TRUE(wide) << wide.error();
    EXPECT_EQ(wide->timing.offset_days, std::numeric_limits<std::int32_t>::min());
    // Reading checks only that the number fits its field. The limit of 23 belongs to
    // compute_reminder_instant, which refuses hour 24 above.
    EXPECT_EQ(wide->timing.hour, 4294967295u);
}

struct Reminders : CollabBase {
    void SetUp() override {
        CollabBase::SetUp();
        with_collaboration_tables();
    }
    // Builds the raw JSON of a new draft: with no ruleId, saving creates a rule. Offset 0 at 9:00
    // places the reminder on the due date of the task.
    Json input(const std::string& task, std::vector<std::string> recipients = {"ou_alice"}) {
        Json ids = Json::array();
        for (auto& r : recipients) ids.push_back(r);
        return Json{{"baseToken", token},
                    {"source", {{"kind", "task"}, {"projectId", "recP1"}, {"taskId", task}}},
                    {"timing", {{"kind", "relative"}, {"offsetDays", 0}, {"hour", 9}, {"minute", 0}}},
                    {"recipientIds", ids}};
    }
    // The reading result is dereferenced unchecked, so raw must be readable input; refusals seen
    // by the tests then come from the preview step.
    std::expected<PreparedReminder, std::string> prepare(const Json& raw) {
        return prepare_reminder_preview(database.pool(), locate, inst, *reminder_input_from_json(raw), now);
    }
    // Fixed well before the 2030 due date of the task. With the real clock these previews would
    // start being refused once that date had passed.
    const core::SystemTime now = at("2026-01-01T00:00:00Z");
};

TEST_F(Reminders, TheProbeNeverVerifiesDelivery) {
    for (const bool forbidden : {true, false}) {
        SCOPED_TRACE(forbidden);
        base["workflows_forbidden"] = forbidden;
        save_base();
        auto capability = get_reminder_capability(database.pool(), locate, inst, token);
        // Forbidden workflows are a normal answer, not an error: the call still succeeds and only
        // workflowReadable and the message change.
        ASSERT_TRUE(capability) << capability.error();
        EXPECT_EQ((*capability)["workflowReadable"], !forbidden);
        EXPECT_EQ((*capability)["status"], "unverified");
        EXPECT_EQ((*capability)["message"],
                  forbidden ? "当前身份无法核验飞书自动化定义，请由库维护者核对权限；持续执行与提醒投递尚未验证。"
                            : "可以读取云端工作流；提醒投递、回查和取消尚待验收。");
        EXPECT_EQ((*capability)["evidenceRequired"],
                  Json::array({"关闭桌面后仍可触发", "真实投递记录及未知结果回查", "规则版本、改期与完成后取消",
                               "重复执行与接收人变更", "权限撤回后的停发"}));
    }
}

TEST_F(Reminders, APreviewNeedsAnOpenSourceAndItsOwnPeople) {
    struct Case {
        const char* what;
        Json raw;
        std::string refusal;
    };
    // An empty recipient list passes the reader and is refused only here, so the preview must keep
    // its own check on the number of recipients.
    const std::vector<Case> cases = {
        {"a finished task", input("recT2"), "任务已完成或事项已解决，不能准备新提醒。"},
        {"a recipient who is no owner", input("recT1", {"ou_carol"}), "接收人不在当前事项责任人中，请先在飞书确认分工。"},
        {"no recipient", input("recT1", {}), "请选择一至二十位已确认的接收人。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto prepared = prepare(c.raw);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error(), c.refusal);
    }
    // Naming a recipient twice is accepted and collapses to one person, hence one delivery key
    // below.
    auto ok = prepare(input("recT1", {"ou_alice", "ou_alice"}));
    ASSERT_TRUE(ok) << ok.error();
    const Json& p = ok->preview;
    // The preview writes the instant in Shanghai time, unlike the +00:00 form that the instant
    // tests compare.
    EXPECT_EQ(p["scheduledAt"], "2030-03-01T09:00:00+08:00");
    EXPECT_EQ(p["sourceDate"], "2030-03-01");
    // The input carries ids only, so the name is filled in from the source.
    EXPECT_EQ(p["recipients"], Json::parse(R"([{"id":"ou_alice","name":"张三"}])"));
    EXPECT_EQ(p["deliveryKeys"].size(), 1u);
    EXPECT_EQ(p["state"], "draft");
    EXPECT_EQ(p["blockedReasons"], Json::array({"尚未核验云端执行权限、投递回查、重复执行控制及改期取消；本草稿不会发送提醒。"}));
    EXPECT_EQ(p["messagePreview"], "请跟进：债权审查。办理状态与材料请以飞书原记录为准。");
    // Equal input and source must give an equal fingerprint. Saving depends on this, because it
    // gets only the raw input and the fingerprint and has to work out the preview again to
    // compare.
    auto same = prepare(input("recT1", {"ou_alice", "ou_alice"}));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->preview["fingerprint"], p["fingerprint"]);
}

TEST_F(Reminders, ADraftIsSavedOnlyForThePreviewTheUserSaw) {
    auto prepared = prepare(input("recT1"));
    ASSERT_TRUE(prepared) << prepared.error();
    const std::string fingerprint = prepared->preview["fingerprint"];
    auto saved = save_reminder_draft(database.pool(), locate, inst, input("recT1"), fingerprint, now);
    ASSERT_TRUE(saved) << saved.error();
    const std::string rule = (*saved)["ruleId"];
    EXPECT_TRUE(core::is_uuid_v4(rule));

    // Adding ruleId turns the save into an edit, which must also name the revision it replaces;
    // without one it is refused even though the fingerprint still matches.
    Json edit = input("recT1");
    edit["ruleId"] = rule;
    auto no_revision = save_reminder_draft(database.pool(), locate, inst, edit, fingerprint, now);
    ASSERT_FALSE(no_revision);
    EXPECT_EQ(no_revision.error(), "草稿已变化或不属于当前账号，请重新核对。");
    // The fingerprint serves as the revision of the saved draft. It was taken from input without
    // ruleId or expectedRevision and is still accepted here, so neither of these may enter the
    // fingerprint.
    edit["expectedRevision"] = fingerprint;
    auto replaced = save_reminder_draft(database.pool(), locate, inst, edit, fingerprint, now);
    ASSERT_TRUE(replaced) << replaced.error();
    // A malformed id gets its own message, distinct from the one for a draft that has changed or
    // belongs to another account.
    edit["ruleId"] = "a/b";
    auto bad_id = save_reminder_draft(database.pool(), locate, inst, edit, fingerprint, now);
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error(), "提醒草稿标识无效。");

    // With offset 0, moving the due date by a day moves the scheduled instant too, so the
    // fingerprint the user saw no longer fits although the input is unchanged.
    base["records"]["tblT"][0]["计划完成日期"] = "2030-03-02";
    save_base();
    auto stale = save_reminder_draft(database.pool(), locate, inst, input("recT1"), fingerprint, now);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "来源或规则已经变化，请重新预览。");

    auto listed = list_reminder_drafts(database.pool(), inst, token, alice);
    ASSERT_TRUE(listed) << listed.error();
    // One row proves two things: the edit replaced the first draft instead of adding one, and the
    // stale save wrote nothing.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["ruleId"], rule);
    EXPECT_EQ((*listed)[0]["input"]["expectedRevision"], fingerprint);
    EXPECT_EQ((*listed)[0]["input"]["baseToken"], token);
}

TEST_F(Reminders, TheListShowsTheNewest500OfThisBaseAndAccount) {
    // The stored preview lacks sourceDate and has an undeclared "extra" member, to show how the
    // list treats each.
    const Json stored = Json{{"input", Json::parse(R"({"source":{"kind":"management","recordId":"r"},
                                   "timing":{"kind":"fixed","at":"2030-01-01T00:00:00Z"},"recipientIds":["ou_a"]})")},
                             {"preview", Json::parse(R"({"fingerprint":"f","sourceTitle":"t","scheduledAt":"s",
                                   "timezone":"Asia/Shanghai","recipients":[],"blockedReasons":[],"state":"draft",
                                   "deliveryKeys":[],"messagePreview":"m","extra":1})")}};
    std::string values;
    // One row more than the limit, each a second newer than the last: i = 500 gives 00:08:20. The
    // oldest, r0, is the one that must drop out.
    for (int i = 0; i < 501; ++i) {
        char stamp[40];
        std::snprintf(stamp, sizeof stamp, "2026-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
        values += std::string(values.empty() ? "" : ",") + "('r" + std::to_string(i) + "-" + suffix + "','" + inst +
                  "','" + alice + "','" + link() + "','k','" + stored.dump() + "','v" + std::to_string(i) + "','" +
                  stamp + "')";
    }
    // This row belongs to another account and is the newest of all. If the account were not
    // filtered before the limit, it would take a place among the 500 and push r1 out.
    values += ",('other-" + suffix + "','" + inst + "','" + std::string(64, 'b') + "','" + link() + "','k','" +
              stored.dump() + "','v','2027-01-01T00:00:00+00:00')";
    // The values are joined into the statement as plain text, so test data added here must not
    // contain a single quote.
    exec("INSERT INTO bankruptcy_reminder_drafts(rule_id,installation_id,account_fingerprint,base_url,source_key,"
         "rule_json,revision,updated_at) VALUES " + values);
    auto listed = list_reminder_drafts(database.pool(), inst, token, alice);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 500u);
    EXPECT_EQ(listed->front()["ruleId"], "r500-" + suffix);
    EXPECT_EQ(listed->back()["ruleId"], "r1-" + suffix);
    // The listed preview is limited to declared members: an absent sourceDate comes back as null,
    // and "extra" is dropped.
    EXPECT_EQ(listed->front()["preview"]["sourceDate"], nullptr);
    EXPECT_FALSE(listed->front()["preview"].contains("extra"));

    // A valid token without drafts gives an empty list, while a token containing a space is
    // refused, so callers can tell the two apart.
    auto elsewhere = list_reminder_drafts(database.pool(), inst, "bOther", alice);
    ASSERT_TRUE(elsewhere);
    EXPECT_TRUE(elsewhere->empty());
    auto bad = list_reminder_drafts(database.pool(), inst, "a b", alice);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "缺少有效飞书项目表范围。");
}

// The links that carry the Base token are handed to the second query as a
// JSON list; a stored link that is not valid UTF-8 cannot be written so and
// is answered with the scope message instead of an exception.
TEST_F(Reminders, ALinkThatCannotBeWrittenAsJsonStopsTheList) {
    // The byte 0xff never occurs in valid UTF-8. It sits in the query part so that the token can
    // still be read from the link; the next check confirms this, otherwise the row could be passed
    // over as belonging to another Base.
    const std::string odd = link() + "?from=\xff";
    ASSERT_EQ(base_token_from_url(odd), std::optional<std::string>(token));
    exec("INSERT INTO bankruptcy_reminder_drafts(rule_id,installation_id,account_fingerprint,base_url,source_key,"
         "rule_json,revision,updated_at) VALUES ('odd-" + suffix + "','" + inst + "','" + alice + "','" + odd +
         "','k','{}','v1','2026-01-01T00:00:00+00:00')");
    auto listed = list_reminder_drafts(database.pool(), inst, token, alice);
    // One such link fails the whole list, unlike an unreadable draft, which is skipped on its own.
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "无法核对提醒草稿范围。");
}

// A stored draft is read strictly: one whose text gives a key twice (here
// the relative timing's offset) is skipped, not read as its last value.
TEST_F(Reminders, AStoredDraftThatRepeatsAKeyIsSkipped) {
    const std::string preview = R"({"fingerprint":"f","sourceTitle":"t","scheduledAt":"s","timezone":"Asia/Shanghai",)"
                                R"("recipients":[],"blockedReasons":[],"state":"draft","deliveryKeys":[],"messagePreview":"m"})";
    // The timing is spliced in as text because a Json object cannot hold the same key twice.
    auto stored = [&](const std::string& timing) {
        return R"({"input":{"source":{"kind":"management","recordId":"r"},"timing":)" + timing +
               R"(,"recipientIds":["ou_a"]},"preview":)" + preview + "}";
    };
    const std::string once = stored(R"({"kind":"relative","offsetDays":-3,"hour":9,"minute":30})");
    // A reader that kept the last value would list this draft with an offset of 5. The two rows
    // differ only in the repeated key, their ids, revisions and dates.
    const std::string twice = stored(R"({"kind":"relative","offsetDays":-3,"offsetDays":5,"hour":9,"minute":30})");
    exec("INSERT INTO bankruptcy_reminder_drafts(rule_id,installation_id,account_fingerprint,base_url,source_key,"
         "rule_json,revision,updated_at) VALUES ('once-" + suffix + "','" + inst + "','" + alice + "','" + link() +
         "','k','" + once + "','v1','2026-01-01T00:00:00+00:00'),('twice-" + suffix + "','" + inst + "','" + alice +
         "','" + link() + "','k','" + twice + "','v2','2026-01-02T00:00:00+00:00')");
    auto listed = list_reminder_drafts(database.pool(), inst, token, alice);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["ruleId"], "once-" + suffix);
    EXPECT_EQ((*listed)[0]["input"]["timing"]["offsetDays"], -3);
    // Skipping must leave a trace: the log line names the rule that was left out. Only the end of
    // the line is compared, so whatever precedes the tag does not matter.
    const auto lines = base::recent_log_lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
        return l.ends_with("[bankruptcy] reminder_draft_skipped rule_id=twice-" + suffix + " error_class=invalid_draft");
    }));
}

}  // namespace
}  // namespace qm::bankruptcy
