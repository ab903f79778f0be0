// The lawyer's evaluation angles per report section.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "desks/diligence_agent/access.h"
#include "desks/diligence_agent/angles.h"
#include "desks/diligence_agent/project_test_fixture.h"
#include "workspace/workbench/snapshot.h"

namespace qm::diligence_agent {
namespace {

using core::Json;

// Drives the angle commands by name through the command table against the fixture's database, and
// records the change events they send. Tests that need another project state edit the rows
// directly with exec.
class SectionAnglesTest : public testing::DiligenceProjectFixture {
protected:
    void SetUp() override {
        DiligenceProjectFixture::SetUp();
        // The review focus starts as NULL, so taking it over is refused until a test fills the
        // column.
        exec("INSERT INTO diligence_profile (case_id, data_space_id, target_name, review_focus, created_at, updated_at) "
             "VALUES (" + q(case_id) + ", " + q(space) + ", '星河科技有限公司', NULL, " + q(kT) + ", " + q(kT) + ")");
        // Registering through the whole desk also shows that the angle commands are reachable from
        // there.
        register_diligence_agent_commands(table);
        // The shared_ptr is built on an empty owner, so it points at the fixture's database
        // without ever deleting it. The database must therefore outlive every call made with this
        // state.
        state.manage(std::shared_ptr<db::V5Database>(std::shared_ptr<void>(), &database()));
        // The callback keeps a pointer to this test object, so it has to be unsubscribed before
        // the object is destroyed.
        listener = commands::event_hub().subscribe([this](const std::string& name, const Json& payload) {
            if (name != "diligence-project-changed") return;
            std::lock_guard lock(mu);
            events.push_back(payload);
        });
    }
    // The listener must go before mu and events do, or a later event would reach a destroyed test.
    void TearDown() override { commands::event_hub().unsubscribe(listener); }
    commands::CommandAnswer call(const std::string& name, Json args) {
        commands::CommandRequest request{name, commands::CommandPayload::json(std::move(args)), {}};
        return commands::call_command(table, state, std::move(request));
    }
    // Expects a failure and unpacks its body, which is a JSON string. After an unexpected success
    // it gives back an empty string, so the comparison in the test fails too and nothing is
    // parsed.
    std::string error(const std::string& name, Json args) {
        auto answer = call(name, std::move(args));
        EXPECT_FALSE(answer.ok()) << answer.body();
        return answer.ok() ? std::string() : Json::parse(answer.body()).get<std::string>();
    }
    // The counterpart for success; an unexpected failure is recorded and yields a null Json.
    Json ok(const std::string& name, Json args) {
        auto answer = call(name, std::move(args));
        EXPECT_TRUE(answer.ok()) << answer.body();
        return answer.ok() ? Json::parse(answer.body()) : Json();
    }
    size_t event_count() {
        std::lock_guard lock(mu);
        return events.size();
    }

    commands::CommandTable table;
    commands::ManagedState state;
    std::uint64_t listener = 0;
    // Guards events, which the hub's callback fills while the test body reads it.
    std::mutex mu;
    std::vector<Json> events;
};

TEST_F(SectionAnglesTest, SettingTwiceKeepsOneRowAndTellsThePage) {
    // The spaces around the text are there to show that the stored angle is the trimmed one.
    const Json first = ok("set_diligence_section_angle_v5",
                          {{"caseId", case_id}, {"nodeKey", "incorporation.s04"}, {"angleText", "  重点判断历次出资是否到位  "}});
    EXPECT_EQ(first["angleText"], "重点判断历次出资是否到位");
    EXPECT_EQ(first["source"], "lawyer");
    ok("set_diligence_section_angle_v5",
       {{"caseId", case_id}, {"nodeKey", "incorporation.s04"}, {"angleText", "重点判断股权代持的法律风险"}});
    // The second save must replace the first row and not add another.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM diligence_section_angles"), 1);
    const Json list = ok("list_diligence_section_angles_v5", {{"caseId", case_id}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["angleText"], "重点判断股权代持的法律风险");
    {
        // The lock lives in its own block because the next commands run the listener, which takes
        // the same mutex; holding it across them would block the test against itself.
        std::lock_guard lock(mu);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0], (Json{{"caseId", case_id}, {"kind", "section_angle"}, {"nodeKey", "incorporation.s04"}}));
    }
    EXPECT_TRUE(ok("clear_diligence_section_angle_v5", {{"caseId", case_id}, {"nodeKey", "incorporation.s04"}}).is_null());
    // The repeated clear finds no row and must still succeed.
    EXPECT_TRUE(ok("clear_diligence_section_angle_v5", {{"caseId", case_id}, {"nodeKey", "incorporation.s04"}}).is_null());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM diligence_section_angles"), 0);
    // Two saves and two clears make four events, the clear without effect included.
    EXPECT_EQ(event_count(), 4u);
}

// A page that cannot take the event does not undo the change: each writing
// command still succeeds, and the failed notification is logged.
TEST_F(SectionAnglesTest, AWriteStandsWhenThePageCannotBeTold) {
    // Subscribes for the life of the object, so the throwing listener is removed even when an
    // ASSERT leaves the test early.
    struct Faulty {
        std::uint64_t id = commands::event_hub().subscribe([](const std::string& name, const Json&) {
            if (name == "diligence-project-changed") throw std::runtime_error("页面通道已断开");
        });
        ~Faulty() { commands::event_hub().unsubscribe(id); }
    } faulty;
    // Without a filled review focus the second write below would be refused before reaching the
    // notification.
    exec("UPDATE diligence_profile SET review_focus = '对外担保与债务加入的合规性' WHERE case_id = " + q(case_id));
    const Json node_args = {{"caseId", case_id}, {"nodeKey", "debts.s06"}};
    // The order matters for the final count: set and takeover write the same section, and clear
    // then empties it.
    const std::vector<std::pair<std::string, Json>> writes = {
        {"set_diligence_section_angle_v5",
         {{"caseId", case_id}, {"nodeKey", "debts.s06"}, {"angleText", "重点判断历次出资是否到位"}}},
        {"use_review_focus_as_section_angle_v5", node_args},
        {"clear_diligence_section_angle_v5", node_args},
    };
    for (const auto& [name, args] : writes) {
        EXPECT_TRUE(call(name, args).ok()) << name;
        const auto lines = base::recent_log_lines();
        ASSERT_FALSE(lines.empty()) << name;
        // Looking at the last line requires the notification failure to be the final thing each
        // command logs.
        EXPECT_TRUE(lines.back().ends_with("[diligence-angles] project change notification failed")) << lines.back();
    }
    // Zero rows show that the clear was kept although its event could not be delivered.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM diligence_section_angles"), 0);
    // The fixture's own listener still received all three events, so one throwing subscriber does
    // not starve the other.
    EXPECT_EQ(event_count(), 3u);
}

TEST_F(SectionAnglesTest, AnAngleNeedsSubstanceAndAWritableSection) {
    // The first two rows vary the text, with four and then seven characters, both too short. The
    // other three use a twelve-character text that is long enough, so only the section key can
    // cause the refusal: a chapter, an entry below a section, and an unknown key.
    struct Row {
        std::string node, text, message;
    } rows[] = {
        {"incorporation.s04", "法律评价", "评价角度太短，请写清本节要重点判断什么"},
        {"incorporation.s04", "七个字的评价角", "评价角度太短，请写清本节要重点判断什么"},
        {"incorporation", "重点判断历次出资是否到位", "请选择报告里可写稿的章节。"},
        {"assets.s02.i01", "重点判断历次出资是否到位", "请选择报告里可写稿的章节。"},
        {"nowhere", "重点判断历次出资是否到位", "请选择报告里可写稿的章节。"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(error("set_diligence_section_angle_v5", {{"caseId", case_id}, {"nodeKey", row.node}, {"angleText", row.text}}),
                  row.message)
            << row.node << " " << row.text;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM diligence_section_angles"), 0);
    // A refused write must stay silent as well as leave no row.
    EXPECT_EQ(event_count(), 0u);
}

// Walks the review focus through NULL, blank and filled. The first two get the same refusal, and
// only the third is stored, marked with its source.
TEST_F(SectionAnglesTest, TheReviewFocusIsTakenOverWhenThereIsOne) {
    EXPECT_EQ(error("use_review_focus_as_section_angle_v5", {{"caseId", case_id}, {"nodeKey", "debts.s06"}}),
              "本项目还没有填写关注重点，请先填写或直接输入本节评价角度。");
    exec("UPDATE diligence_profile SET review_focus = '   ' WHERE case_id = " + q(case_id));
    EXPECT_EQ(error("use_review_focus_as_section_angle_v5", {{"caseId", case_id}, {"nodeKey", "debts.s06"}}),
              "本项目还没有填写关注重点，请先填写或直接输入本节评价角度。");
    exec("UPDATE diligence_profile SET review_focus = '对外担保与债务加入的合规性' WHERE case_id = " + q(case_id));
    const Json adopted = ok("use_review_focus_as_section_angle_v5", {{"caseId", case_id}, {"nodeKey", "debts.s06"}});
    EXPECT_EQ(adopted["angleText"], "对外担保与债务加入的合规性");
    EXPECT_EQ(adopted["source"], "review_focus");
}

TEST_F(SectionAnglesTest, EveryCommandRefusesAProjectItCannotServe) {
    const Json set_args = {{"caseId", case_id}, {"nodeKey", "debts.s06"}, {"angleText", "重点判断历次出资是否到位"}};
    const Json node_args = {{"caseId", case_id}, {"nodeKey", "debts.s06"}};
    // With valid arguments throughout, the archive mark is the only reason left for a refusal, and
    // all five commands must give the same sentence.
    exec("UPDATE case_files SET archived_at = " + q(kT) + " WHERE id = " + q(case_id));
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"set_diligence_section_angle_v5", set_args},
             {"use_review_focus_as_section_angle_v5", node_args},
             {"clear_diligence_section_angle_v5", node_args},
             {"list_diligence_section_angles_v5", Json{{"caseId", case_id}}},
             {"list_diligence_project_items_v5", Json{{"caseId", case_id}}}})
        EXPECT_EQ(error(name, args), "这个尽调项目已归档，不能继续操作。") << name;
    // A fresh id is well formed but belongs to no project, so the refusal comes from the lookup.
    EXPECT_EQ(error("list_diligence_section_angles_v5", {{"caseId", core::new_uuid_v4()}}),
              "这个尽调项目不存在或不属于当前个人数据空间。");
    // The archive mark is removed again so that the matter kind alone explains the next refusal.
    exec("UPDATE case_files SET archived_at = NULL, matter_kind = 'litigation', scenario = 'litigation', "
         "primary_classification = 'civil_commercial' WHERE id = " + q(case_id));
    EXPECT_EQ(error("list_diligence_section_angles_v5", {{"caseId", case_id}}), "这个项目不是尽调项目。");
}

TEST_F(SectionAnglesTest, TheProjectItemsAreTheWorkbenchItemsIdKindAndTitle) {
    // A project without items answers an empty array, not null.
    EXPECT_EQ(ok("list_diligence_project_items_v5", {{"caseId", case_id}}), Json::array());
    std::vector<std::string> documents;
    for (const std::string title : {"乙稿", "甲稿"}) {
        auto txn = db::begin_immediate_transaction(pool());
        ASSERT_TRUE(txn);
        auto d = workbench::create_workbench_document(txn->conn(), {space, workspace, title, principal});
        ASSERT_TRUE(d) << d.error().text();
        ASSERT_TRUE(txn->commit());
        documents.push_back(d->id);
    }
    // The expected list comes from the workbench's own snapshot, so the command has to match it in
    // content and order.
    auto snapshot = workbench::load_default_shell_snapshot(pool(), space, workspace);
    ASSERT_TRUE(snapshot) << snapshot.error();
    Json expected = Json::array();
    for (const auto& item : snapshot->items)
        expected.push_back(Json{{"id", item.id}, {"kind", item.kind}, {"title", item.title}});
    const Json items = ok("list_diligence_project_items_v5", {{"caseId", case_id}});
    EXPECT_EQ(items, expected);
    // The comparison above would also hold if both sides lacked the new documents, so their
    // presence is checked separately.
    for (const auto& id : documents)
        EXPECT_TRUE(std::any_of(items.begin(), items.end(), [&](const Json& i) { return i["id"] == id; })) << id;

    // A second live case workspace leaves the project's workbench unknown.
    auto txn = db::begin_immediate_transaction(pool());
    ASSERT_TRUE(txn);
    auto second = workbench::create_workbench_workspace(txn->conn(), "又一个", space, principal,
                                                        workbench::WorkspaceScope::for_case(case_id));
    ASSERT_TRUE(second) << second.error().text();
    ASSERT_TRUE(txn->commit());
    // The project itself is still valid, so this is the general failure sentence and not one of
    // the refusals.
    EXPECT_EQ(error("list_diligence_project_items_v5", {{"caseId", case_id}}), "暂时无法读取或保存尽调项目，请稍后重试。");
}

}  // namespace
}  // namespace qm::diligence_agent
