/*
 * Exercises creating an own task against a fake Feishu base, and the field building and read-back
 * comparison by themselves. The fixture's cases save a base, run the whole creation and then look
 * at both the answer and the stored rows, because an error can still leave a new row behind. The
 * plain tests need no base: they hand a schema or JSON straight to the functions. The sample day
 * is 2024-02-03, which is 1706918400000 in milliseconds.
 */
#include "projects/bankruptcy/submissions/own_tasks.h"

#include <gtest/gtest.h>

#include "projects/bankruptcy/collab_tables/collab_test_base.h"

namespace qm::bankruptcy {
namespace {

namespace fs = std::filesystem;

// Counts pieces, not bytes: 200 times a three-byte Chinese character gives 200 characters in 600
// bytes, so the limit cases below tell a character limit from a byte limit.
std::string repeated(const char* piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Adds a note column to the task table of the shared base and offers a valid request, which each
// case then bends in one respect.
struct OwnTasks : CollabBase {
    void SetUp() override {
        CollabBase::SetUp();
        // Appended last, at index 5. The case of a note without its column erases by that index,
        // so the two must stay in step.
        base["fields"]["tblT"].push_back({{"field_id", "fT6"}, {"name", "备注"}, {"type", "text"}});
        save_base();
    }
    // Without arguments this is the smallest request that succeeds: neither date nor note, with
    // the fingerprint of the account expected to be signed in.
    CreateOwnTaskInput input(std::optional<std::string> date = std::nullopt,
                             std::optional<std::string> note = std::nullopt) const {
        return CreateOwnTaskInput{token, "recP1", "整理债权申报材料", std::move(date), std::move(note), alice};
    }
    std::expected<CreateOwnTaskResult, std::string> create(const CreateOwnTaskInput& in) {
        return create_own_task(database.pool(), locate, inst, in);
    }
    std::size_t creations() const { return fake.count({"base", "+record-batch-create"}); }
};

TEST_F(OwnTasks, AMemberCreatesATaskForHimselfAndItIsReadBack) {
    // Both optional values are given, so their columns are written and checked along with the
    // required ones.
    auto created = create(input("2024-02-03", "先核对清单"));
    ASSERT_TRUE(created) << created.error();
    EXPECT_TRUE(created->verified);
    // Looks up the stored row by the returned id, which proves that the id names the new task and
    // not merely that some row was added.
    const Json tasks = stored_base()["records"]["tblT"];
    const auto task = std::find_if(tasks.begin(), tasks.end(),
                                   [&](const Json& t) { return t["record_id"] == created->task_id; });
    ASSERT_NE(task, tasks.end());
    EXPECT_EQ((*task)["任务名称"], "整理债权申报材料");
    EXPECT_EQ((*task)["所属项目"], Json::parse(R"([{"id":"recP1"}])"));
    EXPECT_EQ((*task)["经办人"][0]["id"], "ou_alice");
    // 2024-02-03 is day 19756 since 1970, and 19756 times 86,400,000 gives this number, midnight
    // in UTC.
    EXPECT_EQ((*task)["计划完成日期"], 1'706'918'400'000);
    EXPECT_EQ((*task)["备注"], "先核对清单");
}

// The answer and the number of stored rows are separate expectations. A result left to verify is
// an error to the caller, though the task may already exist.
TEST_F(OwnTasks, WhatIsRefusedOrLeftToVerify) {
    const auto answer = [](const Json& data) { return Json{{"ok", true}, {"identity", "user"}, {"data", data}}.dump(); };
    const Json create_args = {"base", "+record-batch-create"};
    struct Case {
        const char* what;
        // Runs after the base has been restored and may change the base, the request or the
        // faults. A change to the base counts only once it is saved.
        std::function<void(OwnTasks&, CreateOwnTaskInput&)> before;
        // Empty means that the creation must succeed.
        std::string refusal;
        std::size_t created;  // tasks created in Feishu
    };
    const std::vector<Case> cases = {
        {"a project id with a dot", [](OwnTasks&, CreateOwnTaskInput& in) { in.project_id = "rec.P1"; },
         "项目标识无效。", 0},
        {"no account shown", [](OwnTasks&, CreateOwnTaskInput& in) { in.expected_account_fingerprint.clear(); },
         "飞书账号已变化，请刷新后重新新建任务。", 0},
        {"neither owner nor handler",
         [](OwnTasks& t, CreateOwnTaskInput&) {
             // Both ties to the project are cut, the owner and every handler. The next case cuts
             // only the handlers and succeeds, so being the owner is enough.
             t.base["records"]["tblP"][0]["项目负责人"] = Json::parse(R"([{"id":"ou_carol"}])");
             for (Json& task : t.base["records"]["tblT"]) task["经办人"] = Json::parse(R"([{"id":"ou_bob"}])");
             t.save_base();
         },
         "未能核对您是此项目的成员；请由负责人先在本项目任务中将您设为经办人。", 0},
        {"an owner who handles nothing",
         [](OwnTasks& t, CreateOwnTaskInput&) {
             for (Json& task : t.base["records"]["tblT"]) task["经办人"] = Json::parse(R"([{"id":"ou_bob"}])");
             t.save_base();
         },
         "", 1},
        {"a note without its column",
         [](OwnTasks& t, CreateOwnTaskInput& in) {
             t.base["fields"]["tblT"].erase(5);
             t.save_base();
             in.note = "说明";
         },
         "备注列未配置或类型不正确，未新建任务。", 0},
        {"fields ignored by Feishu",
         [&](OwnTasks& t, CreateOwnTaskInput&) {
             // With apply set the row is stored although the answer is replaced, hence one created
             // task beside an error. The mere presence of ignored_fields, even as null, leaves the
             // result unverified.
             t.fake.faults(Json::array({{{"match", create_args},
                                         {"apply", true},
                                         {"stdout", answer({{"record_id_list", {"recNew9"}}, {"ignored_fields", nullptr}})}}}));
         },
         "自建任务结果待核实，飞书忽略了部分字段，请刷新核对。", 1},
        {"two records in the answer",
         [&](OwnTasks& t, CreateOwnTaskInput&) {
             // Without apply nothing is stored. Two ids cannot tell which record is the new one,
             // so neither is taken.
             t.fake.faults(Json::array(
                 {{{"match", create_args}, {"stdout", answer({{"record_id_list", {"recA", "recB"}}})}}}));
         },
         "自建任务结果待核实，创建回执缺少唯一记录标识。", 0},
        {"a record id with a slash",
         [&](OwnTasks& t, CreateOwnTaskInput&) {
             t.fake.faults(Json::array({{{"match", create_args}, {"stdout", answer({{"record_id_list", {"rec/1"}}})}}}));
         },
         "自建任务结果待核实，创建回执的记录标识无效。", 0},
    };
    // Copied after SetUp, so it includes the note column. Cases edit the base in place, and
    // without this copy one case's handlers or missing column would leak into the next.
    const Json original = base;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        base = original;
        save_base();
        fake.faults(Json::array());
        // Clearing the fault list is not enough: files named fault- in the fake's state folder
        // would carry over from an earlier case.
        for (const auto& f : fs::directory_iterator(fake.state()))
            if (f.path().filename().string().starts_with("fault-")) fs::remove(f.path());
        later();
        CreateOwnTaskInput in = input();
        c.before(*this, in);
        // Counted after the case's own changes, so that only rows added by the creation make a
        // difference.
        const std::size_t tasks_before = stored_base()["records"]["tblT"].size();
        auto r = create(in);
        if (c.refusal.empty()) {
            ASSERT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.refusal);
        }
        EXPECT_EQ(stored_base()["records"]["tblT"].size(), tasks_before + c.created);
    }
}

TEST(OwnTaskFields, DatesTitlesAndNotes) {
    // The project and handler columns are left out, yet the build succeeds: fitting those fields
    // to the table is left to prepare_own_task_write.
    FeishuWriteTable schema;
    schema.table_id = "tblT";
    schema.fields["任务名称"] = {"fT1", "任务名称", "text", std::nullopt, std::nullopt, {}};
    schema.fields["计划完成日期"] = {"fT4", "计划完成日期", "datetime", std::nullopt, std::nullopt, {}};
    schema.fields["备注"] = {"fT6", "备注", "text", std::nullopt, std::nullopt, {}};
    const CurrentFeishuUser me{"fp", "ou_me", "我"};
    const std::string checked = "请核对项目、任务名称、备注和当前飞书账号。";
    struct Case {
        const char* what;
        std::string title;
        std::optional<std::string> date, note;
        std::optional<std::string> refusal;
    };
    // Limits are inclusive: 200 characters pass for a title and 10,000 for a note, one more is
    // refused. An empty note is accepted, a blank title is not. Dates need two-digit months and
    // days and must exist, so 2024-2-3 fails on its form and 2024-02-30 on the calendar.
    const std::vector<Case> cases = {
        {"200 characters", repeated("题", 200), std::nullopt, std::nullopt, std::nullopt},
        {"201 characters", repeated("题", 201), std::nullopt, std::nullopt, checked},
        {"only spaces", "   ", std::nullopt, std::nullopt, checked},
        {"a tab", "任务\t一", std::nullopt, std::nullopt, checked},
        {"a C1 control", "任务\u0085", std::nullopt, std::nullopt, checked},
        {"a note of 10,000", "任务", std::nullopt, repeated("注", 10'000), std::nullopt},
        {"a note of 10,001", "任务", std::nullopt, repeated("注", 10'001), checked},
        {"an empty note", "任务", std::nullopt, "", std::nullopt},
        {"2024-02-03", "任务", "2024-02-03", std::nullopt, std::nullopt},
        {"2024-2-3", "任务", "2024-2-3", std::nullopt, "计划完成日请使用有效的年-月-日。"},
        {"2024-02-30", "任务", "2024-02-30", std::nullopt, "计划完成日请使用有效的年-月-日。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CreateOwnTaskInput in{"", "recP1", c.title, c.date, c.note, "fp"};
        auto fields = build_own_task_fields(in, schema, me);
        if (c.refusal) {
            ASSERT_FALSE(fields);
            EXPECT_EQ(fields.error(), *c.refusal);
            continue;
        }
        ASSERT_TRUE(fields) << fields.error();
        EXPECT_EQ((*fields)["经办人"], Json::parse(R"([{"id":"ou_me"}])"));
        // Only one accepted case carries a date, so the number is fixed here; another accepted
        // date would need its own expected value.
        if (c.date) {
            EXPECT_EQ((*fields)["计划完成日期"], 1'706'918'400'000);
        }
    }
    // A table with both date columns takes no date.
    schema.fields["计划完成日"] = {"fT7", "计划完成日", "datetime", std::nullopt, std::nullopt, {}};
    // With two candidate columns the date has no unique place to go. The same table still takes a
    // task without a date, as the last check shows.
    auto both = build_own_task_fields(CreateOwnTaskInput{"", "recP1", "任务", "2024-02-03", std::nullopt, "fp"}, schema, me);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(), "计划完成日列未配置或不唯一，未新建任务。");
    EXPECT_TRUE(build_own_task_fields(CreateOwnTaskInput{"", "recP1", "任务", std::nullopt, std::nullopt, "fp"}, schema, me));
}

TEST(OwnTaskFields, TheReadBackMatchesWhatWasWritten) {
    // The empty note matters: a record that lacks the column altogether must still count as a
    // match.
    const Json written = Json::parse(
        R"({"任务名称":"任务","所属项目":[{"id":"recP1"}],"经办人":[{"id":"ou_me"}],"计划完成日期":1706918400000,"备注":""})");
    struct Case {
        const char* what;
        const char* record;
        bool matches;
    };
    // In the first record 08:00 at +08:00 is 00:00 UTC, the written instant in another form, and
    // the handler's extra name is ignored. The second is off by a single millisecond and fails, so
    // dates are compared exactly. A second handler or a missing date also fails.
    const std::vector<Case> cases = {
        {"as written, the empty note absent",
         R"({"record_id":"r","任务名称":"任务","所属项目":[{"id":"recP1"}],"经办人":[{"id":"ou_me","name":"我"}],"计划完成日期":"2024-02-03T08:00:00+08:00"})",
         true},
        {"another day",
         R"({"record_id":"r","任务名称":"任务","所属项目":[{"id":"recP1"}],"经办人":[{"id":"ou_me"}],"计划完成日期":1706918400001})",
         false},
        {"two handlers",
         R"({"record_id":"r","任务名称":"任务","所属项目":[{"id":"recP1"}],"经办人":[{"id":"ou_me"},{"id":"ou_x"}],"计划完成日期":1706918400000})",
         false},
        {"another title",
         R"({"record_id":"r","任务名称":"任务二","所属项目":[{"id":"recP1"}],"经办人":[{"id":"ou_me"}],"计划完成日期":1706918400000})",
         false},
        {"no date", R"({"record_id":"r","任务名称":"任务","所属项目":[{"id":"recP1"}],"经办人":[{"id":"ou_me"}]})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(own_task_readback_matches(Json::parse(c.record), written), c.matches);
    }
}

}  // namespace
}  // namespace qm::bankruptcy
