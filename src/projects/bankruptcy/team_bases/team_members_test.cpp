/*
 * Calls the contact directory functions directly, with a real business database behind them and a
 * scripted command-line tool in place of Feishu. The fixture signs one user in, ties a ready Base
 * to one of three projects and seeds two other people. The tests then follow a contact from
 * search, through the binding to a project, to the confirmed people of a local record. They judge
 * by exact answer texts and by how many directory queries the tool was asked to run. The database
 * is shared between tests, so each works under an installation id of its own.
 */
#include "projects/bankruptcy/team_bases/team_members.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "projects/bankruptcy/core/collaboration_settings.h"
#include "projects/bankruptcy/core/local_project_test_support.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::bankruptcy {
namespace {

using core::Json;
using testing::FakeLarkCli;

// Starts at 1 and never repeats within the process; the atomic keeps that true even if fixtures
// were built on several threads.
int next_number() {
    static std::atomic<int> n{0};
    return ++n;
}

// Alice signed in, her project Base of lp1 ready, a directory of two people.
struct TeamMembers : ::testing::Test {
    // GoogleTest builds a new fixture for each test, so faults and recorded runs are not carried
    // over from the test before.
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    core::ManualClock clock;
    // Builds a new context on each call with only the tool path filled in. It reads the path
    // through this, so it may not be used after the fixture is gone.
    CliLocator locate = [this]() -> std::expected<FeishuCliContext, std::string> {
        FeishuCliContext ctx;
        ctx.tool_path = fake.tool().string();
        return ctx;
    };
    db::V5Database& database = db::testing::shared_business_database();
    // The process id separates parallel runs and the counter separates tests: the first test of
    // process 4242 gets "4242x1", hence "inst-4242x1" and "bM4242x1". It has to stay above inst
    // and token, because members are initialised in the order they are declared.
    const std::string suffix = std::to_string(::getpid()) + "x" + std::to_string(next_number());
    const std::string inst = "inst-" + suffix;
    const std::string token = "bM" + suffix;
    // The account that tie() records as the Base's owner. It has to be computed from the identity
    // that fake.sign_in() presents, or the access step would see another user's Base.
    const std::string alice = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_alice");

    void SetUp() override {
        // The cache keeps a plain pointer to this fixture's clock, so TearDown has to take it back
        // before the members are destroyed.
        set_feishu_cache_clock(&clock);
        fake.sign_in();
        // 李四 carries an unusable enterprise address beside a usable ordinary one, to show which of
        // the two decides. 王五 is the contact from another organisation.
        fake.write("contacts.json", Json::array({
            {{"open_id", "ou_li"}, {"name", "李四"}, {"localized_name", "李四"}, {"enterprise_email", "not-mail"},
             {"email", "li@acme.cn"}, {"department", "破产部"}},
            {{"open_id", "ou_wang"}, {"name", "王五"}, {"localized_name", "王五"}, {"email", "wang@acme.cn"},
             {"is_cross_tenant", true}},
        }).dump());
        test_support::add_local_projects(database, inst,
                                         {{"lp1", "甲公司破产", std::nullopt},
                                          {"lp2", "乙公司破产", std::nullopt},
                                          {"lp3", "丙公司破产", std::nullopt}});
        // Only lp1 gets a Base here; lp2 and lp3 stay untied so that a test can choose the state
        // it needs.
        tie("lp1", "ready");
    }
    void TearDown() override { set_feishu_cache_clock(nullptr); }
    // Plain SQL for states the functions under test do not produce themselves, such as a new
    // revision or a missing table. Updates of rows must name the installation, since other tests'
    // rows are in the same tables.
    void exec(const std::string& sql) { db::testing::exec_unguarded(database, "", sql); }
    void tie(const std::string& project, const std::string& stage) {
        test_support::tie_project_base(database, inst, {project, alice, token, stage});
    }
    // A running total since the fixture was built, so tests take the value before a step and
    // compare it afterwards.
    std::size_t searches() const { return fake.count({"contact", "+search-user"}); }
};

TEST_F(TeamMembers, ASearchAsksTheDirectoryOnlyForAUsableText) {
    auto found = team_members_search(database.pool(), locate, inst, "lp1", "  李  ");
    ASSERT_TRUE(found) << found.error();
    // The email is null because the enterprise address is taken first and fails the check; the
    // usable ordinary address is not tried in its place.
    EXPECT_EQ(*found, Json::parse(R"({"contacts":[{"openId":"ou_li","name":"李四","email":null,"department":"破产部",
        "isCrossTenant":false,"isSelf":false}],"hasMore":false})"));
    // 51 characters are refused before the tool is started, which the unchanged count shows. 50 is
    // still allowed, and that search succeeds although no seeded contact has such a name.
    const std::size_t before = searches();
    auto long_text = team_members_search(database.pool(), locate, inst, "lp1", std::string(51, 'a'));
    ASSERT_FALSE(long_text);
    EXPECT_EQ(long_text.error(), "请输入1到50字的姓名或邮箱。");
    EXPECT_EQ(searches(), before);
    EXPECT_TRUE(team_members_search(database.pool(), locate, inst, "lp1", std::string(50, 'a')));

    // The fault matches the directory query alone, so the access step before it still passes and
    // the error can only come from the search.
    fake.faults(Json::array({{{"match", {"contact", "+search-user"}}, {"exit", 1},
                              {"stderr", R"({"ok":false,"error":{"type":"permission","subtype":"missing_scope","message":"need scope"}})"}}}));
    auto scope = team_members_search(database.pool(), locate, inst, "lp1", "李");
    ASSERT_FALSE(scope);
    EXPECT_EQ(scope.error(), "没有飞书通讯录权限，请到「飞书接入」点击「登录授权」补充授权后重试。");
}

// Every failed directory query, whether the tool failed, its answer was
// refused or the text never reached it, is read through one rule: the
// missing contact permission names the fix, anything else keeps its own
// text and adds that visibility may be limited.
TEST_F(TeamMembers, AFailedDirectoryQueryTellsWhatTheLawyerCanStillDo) {
    // Follows the text of every failure below except the missing scope, whose answer already says
    // what to do.
    const std::string hint = "；联系人可见范围可能受限，仍可填写邮箱或手动姓名。";
    struct Case {
        const char* name;
        std::string query;
        Json fault;  // none: the tool is not started
        std::string answer;
    };
    // The last two queries are three characters long, so it is the control character and not the
    // length that refuses them. U+0085 is the two bytes C2 85 in UTF-8, which a test for single
    // bytes below 0x20 would not notice. The "bot" case exits normally with ok set to true and is
    // refused for its identity alone.
    const std::vector<Case> cases = {
        {"missing scope", "李",
         {{"exit", 1},
          {"stderr", R"({"ok":false,"error":{"type":"permission","subtype":"missing_scope","message":"need scope"}})"}},
         "没有飞书通讯录权限，请到「飞书接入」点击「登录授权」补充授权后重试。"},
        {"another refusal", "李",
         {{"exit", 1}, {"stderr", R"({"ok":false,"error":{"type":"permission","subtype":"other","code":403}})"}},
         "飞书登录已失效或当前用户无权读取，请检查登录与资源权限。" + hint},
        {"a failed run", "李", {{"exit", 2}, {"stderr", "boom"}},
         "飞书读取失败，请检查连接、表权限与 CLI 版本后重试。" + hint},
        {"an answer as another identity", "李", {{"stdout", R"({"ok":true,"identity":"bot","data":{}})"}},
         "飞书登录已失效或当前用户无权读取，请检查登录与资源权限。" + hint},
        {"a control character", "李\x01四", nullptr, "姓名或邮箱搜索内容须为1至50个字符。" + hint},
        {"a C1 control character", "李\xC2\x85四", nullptr, "姓名或邮箱搜索内容须为1至50个字符。" + hint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, because a case without a fault sets none and would otherwise run
        // under the previous one.
        fake.faults(Json::array());
        if (!c.fault.is_null()) {
            Json fault = c.fault;
            fault["match"] = {"contact", "+search-user"};
            fake.faults(Json::array({fault}));
        }
        const std::size_t before = searches();
        auto found = team_members_search(database.pool(), locate, inst, "lp1", c.query);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), c.answer);
        // Exactly one run for a failing query also shows that it is not tried again.
        EXPECT_EQ(searches(), before + (c.fault.is_null() ? 0 : 1));
    }
}

TEST_F(TeamMembers, EveryCommandNeedsTheSwitchAndAReadyBase) {
    tie("lp2", "creating");
    struct Case {
        const char* name;
        std::string project;
        bool switch_on;
        std::string answer;
    };
    // The last case uses lp1, whose Base is ready, so the switch is the only thing that can refuse
    // it.
    const std::vector<Case> cases = {
        {"no Base", "lp3", true, "请先为这个项目连接飞书表。"},
        {"Base not ready", "lp2", true, "项目飞书表尚未就绪。"},
        {"switch off", "lp1", false, "请先在工作台设置开启项目成员。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the second of the four values varies; it is the switch for project members. Each
        // case saves it anew, so no case depends on the one before.
        ASSERT_TRUE(save_bankruptcy_collaboration_settings(database.pool(), inst, {true, c.switch_on, true, false}));
        auto search = team_members_search(database.pool(), locate, inst, c.project, "李");
        auto bind = team_members_bind(database.pool(), locate, inst, c.project, "ou_li", "李四");
        auto list = team_members_list(database.pool(), locate, inst, c.project);
        for (const auto* r : {&search, &bind, &list}) {
            ASSERT_FALSE(*r);
            EXPECT_EQ(r->error(), c.answer);
        }
    }
    // None of the refused calls got as far as the directory, not even the searches with a usable
    // text.
    EXPECT_EQ(searches(), 0u);
}

TEST_F(TeamMembers, OnlyAnIdentityVerifiedUnderItsExactNameIsBound) {
    // A confirmed name is compared as it stands: the trailing space makes it another name, whereas
    // the search above accepts spaces around its text.
    auto spaced = team_members_bind(database.pool(), locate, inst, "lp1", "ou_li", "李四 ");
    ASSERT_FALSE(spaced);
    EXPECT_EQ(spaced.error(), "联系人姓名已变化，请重新搜索并核对身份。");
    auto unknown = team_members_bind(database.pool(), locate, inst, "lp1", "ou_zhao", "赵六");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "当前账号无法核对这个联系人；不代表此人不存在，可改填邮箱或手动姓名。");
    // "on_li" does not begin with "ou_", so it is refused for its form, with another answer than
    // the well-formed but unknown "ou_zhao".
    auto bad = team_members_bind(database.pool(), locate, inst, "lp1", "on_li", "李四");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "请选择有明确飞书身份的联系人。");

    // Before any bind the user alone is listed, as herself.
    auto empty = team_members_list(database.pool(), locate, inst, "lp1");
    ASSERT_TRUE(empty) << empty.error();
    // A size of one also shows that the three refused binds stored nothing.
    ASSERT_EQ(empty->size(), 1u);
    EXPECT_EQ((*empty)[0]["openId"], "ou_alice");
    EXPECT_EQ((*empty)[0]["isSelf"], true);

    // 王五 is bound before 李四 on purpose: the list below expects 李四 first, so its order is not the
    // order of binding.
    auto wang = team_members_bind(database.pool(), locate, inst, "lp1", "ou_wang", "王五");
    ASSERT_TRUE(wang) << wang.error();
    EXPECT_EQ((*wang)["isCrossTenant"], true);
    ASSERT_TRUE(team_members_bind(database.pool(), locate, inst, "lp1", "ou_li", "李四"));
    // The user's own identity needs no directory query.
    const std::size_t before = searches();
    auto self = team_members_bind(database.pool(), locate, inst, "lp1", "ou_alice", "张三");
    ASSERT_TRUE(self) << self.error();
    EXPECT_EQ((*self)["isSelf"], true);
    EXPECT_EQ(searches(), before);

    auto list = team_members_list(database.pool(), locate, inst, "lp1");
    ASSERT_TRUE(list) << list.error();
    std::vector<std::pair<std::string, bool>> listed;
    for (const auto& c : *list) listed.emplace_back(c["name"].get<std::string>(), c["isSelf"].get<bool>());
    // The user comes first and only once, although she is listed without a binding and has by now
    // been bound as well.
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, bool>>{{"张三", true}, {"李四", false}, {"王五", false}}));
    EXPECT_EQ((*list)[1]["email"], nullptr);  // an invalid enterprise address does not fall back
}

TEST(ContactPages, OneUnusableUserRefusesTheAnswer) {
    const auto user = [](const std::string& id, const std::string& name) {
        return Json{{"open_id", id}, {"localized_name", name}};
    };
    // The ids differ from "ou_0" to "ou_99" because a repeated id is counted once; with equal ids
    // the page would never reach the limit of 100.
    Json hundred = Json::array(), hundred_one;
    for (int i = 0; i < 100; ++i) hundred.push_back(user("ou_" + std::to_string(i), "甲"));
    hundred_one = hundred;
    hundred_one.push_back(user("ou_x", "乙"));
    Json long_department = user("ou_a", "甲");
    long_department["department"] = std::string(301, 'd');
    struct Case {
        const char* name;
        Json answer;
        // Holds either the expected number of contacts or the expected error text, so one table
        // serves both outcomes.
        std::expected<std::size_t, std::string> contacts;
    };
    // In the last case the second user has a name of 201 characters, which is refused when it
    // stands alone. The page is still accepted with one contact, so a repeated id is passed over
    // before its name is checked.
    const std::vector<Case> cases = {
        {"100 users", {{"users", hundred}}, 100},
        {"101 users", {{"users", hundred_one}}, std::unexpected("飞书联系人结果超过允许范围，请缩小查询。")},
        {"no users member", Json::object(), std::unexpected("飞书联系人结果无法识别，请稍后重试；仍可手动输入姓名或邮箱。")},
        {"a user without open id", {{"users", {user("ou_a", "甲"), {{"localized_name", "乙"}}}}},
         std::unexpected("飞书联系人缺少有效身份。")},
        {"a name of 201 characters", {{"users", {user("ou_a", std::string(201, 'n'))}}},
         std::unexpected("飞书联系人缺少可核对的姓名。")},
        {"the same id twice", {{"users", {user("ou_a", "甲"), user("ou_a", std::string(201, 'n'))}}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = parse_contact_page(c.answer);
        ASSERT_EQ(page.has_value(), c.contacts.has_value());
        if (page) EXPECT_EQ(page->contacts.size(), *c.contacts);
        else EXPECT_EQ(page.error(), c.contacts.error());
    }
    // A department that is too long is cut, from 301 to 300 characters, where a name that is too
    // long refuses the whole answer.
    auto cut = parse_contact_page({{"users", {long_department}}, {"has_more", true}});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->contacts[0].department, std::string(300, 'd'));
    EXPECT_TRUE(cut->has_more);
}

TEST_F(TeamMembers, ARecordKeepsOnlyPeopleConfirmedUnderItsOwnNames) {
    // Gives the record three names and the revision that the reference below quotes. Only 李四 is
    // bound afterwards, which leaves 王五 as a verified person without a binding.
    exec("UPDATE bankruptcy_local_projects SET owners_json='[\"李四\",\"王五\",\"张三\"]', revision=3 WHERE "
         "installation_id='" + inst + "' AND id='lp1'");
    ASSERT_TRUE(team_members_bind(database.pool(), locate, inst, "lp1", "ou_li", "李四"));
    const RecordRef record{"lp1", "project", "lp1", 3};
    const PersonRef li{"ou_li", "李四"}, wang{"ou_wang", "王五"}, self{"ou_alice", "张三"};
    struct Case {
        const char* name;
        RecordRef record;
        std::vector<PersonRef> refs;
        std::string failure;
    };
    // The cases also fix the order of the checks. 51 copies of one person are refused for their
    // number, not as duplicates. "李" is only a part of a held name and does not count as one. "王五"
    // is a held name and so passes the record, but the directory gives 李四 for that id.
    const std::vector<Case> cases = {
        {"another kind", {"lp1", "case", "lp1", 3}, {li}, "人员所属记录类型无效。"},
        {"a project record that is not the project", {"lp1", "project", "lp2", 1}, {li},
         "本机记录已变化，请刷新后重新选择人员。"},
        {"an older revision", {"lp1", "project", "lp1", 2}, {li}, "本机记录已变化，请刷新后重新选择人员。"},
        {"51 people", record, std::vector<PersonRef>(51, li), "一次最多绑定50位人员。"},
        {"one identity twice", record, {li, li}, "人员文本与明确选择的身份不一致，请重新选择。"},
        {"a name the record does not hold", record, {{"ou_li", "李"}}, "人员文本与明确选择的身份不一致，请重新选择。"},
        {"a name the directory no longer gives", record, {{"ou_li", "王五"}}, "联系人姓名已变化，请重新选择。"},
        {"a verified person never bound to the project", record, {wang}, "请先核对并绑定这个项目的联系人。"},
        // The references are checked one after the other: the first that fails answers.
        {"an unbound person before a name the record does not hold", record, {wang, {"ou_li", "李"}},
         "请先核对并绑定这个项目的联系人。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = team_members_save_people(database.pool(), locate, inst, c.record, c.refs);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), c.failure);
    }
    const auto people = [&] { return team_members_record_people(database.pool(), locate, inst, record); };
    // The refused saves above left nothing behind.
    EXPECT_EQ(people(), Json::array());
    // A bound contact and the signed-in user, who needs no binding.
    auto saved = team_members_save_people(database.pool(), locate, inst, record, {self, li});
    // 王五 is still named in the record but not among the saved people: a name may stay without a
    // confirmed identity.
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(people(), Json::parse(R"([{"openId":"ou_alice","name":"张三"},{"openId":"ou_li","name":"李四"}])"));
    // An edit that keeps the names keeps the binding; removing one lapses it.
    exec("UPDATE bankruptcy_local_projects SET revision=4 WHERE installation_id='" + inst + "' AND id='lp1'");
    EXPECT_EQ(team_members_record_people(database.pool(), locate, inst, {"lp1", "project", "lp1", 4}),
              Json::parse(R"([{"openId":"ou_alice","name":"张三"},{"openId":"ou_li","name":"李四"}])"));
    // The revision stays at 4 and only the names change, so it is the comparison of names that
    // ends the binding. It ends as a whole: 张三 is still named, yet is no longer returned.
    exec("UPDATE bankruptcy_local_projects SET owners_json='[\"张三\"]' WHERE installation_id='" + inst +
         "' AND id='lp1'");
    EXPECT_EQ(team_members_record_people(database.pool(), locate, inst, {"lp1", "project", "lp1", 4}), Json::array());
    // An empty list is a binding of nobody.
    ASSERT_TRUE(team_members_save_people(database.pool(), locate, inst, {"lp1", "project", "lp1", 4}, {}));
    EXPECT_EQ(team_members_record_people(database.pool(), locate, inst, {"lp1", "project", "lp1", 4}), Json::array());
}

// A database failure while the contacts are checked is told apart from one
// in the final store, which comes after the local record was saved.
TEST_F(TeamMembers, SavingPeopleTellsWhichDatabaseStepFailed) {
    exec("UPDATE bankruptcy_local_projects SET owners_json='[\"张三\"]', revision=3 WHERE installation_id='" + inst +
         "' AND id='lp1'");
    const RecordRef record{"lp1", "project", "lp1", 3};
    const PersonRef self{"ou_alice", "张三"};
    // Only the insert of the people fails, so all checks before it pass and the error belongs to
    // the final store.
    exec("CREATE TRIGGER refuse_people BEFORE INSERT ON bankruptcy_record_people BEGIN SELECT RAISE(ABORT,'no'); END");
    auto unsaved = team_members_save_people(database.pool(), locate, inst, record, {self});
    ASSERT_FALSE(unsaved);
    EXPECT_EQ(unsaved.error(), "本机内容已保存，但人员身份绑定保存失败；请刷新后重新选择人员。");
    exec("DROP TRIGGER refuse_people");
    // Without its table the lookup of bound contacts fails, even for the user, who needs no
    // binding. The name is restored before the assertion, because a failed ASSERT leaves the test
    // at once and would leave the shared database without the table.
    exec("ALTER TABLE bankruptcy_project_contacts RENAME TO bankruptcy_project_contacts_away");
    auto unchecked = team_members_save_people(database.pool(), locate, inst, record, {self});
    exec("ALTER TABLE bankruptcy_project_contacts_away RENAME TO bankruptcy_project_contacts");
    ASSERT_FALSE(unchecked);
    EXPECT_EQ(unchecked.error(), "无法核对已绑定联系人。");
}

TEST_F(TeamMembers, ManyIdentitiesAreCheckedInOneDirectoryQuery) {
    // The lenient reading leaves out what the strict one refuses whole.
    const Json answer = {{"users", Json::array({{{"open_id", "bad"}, {"localized_name", "甲"}},
                                                 {{"open_id", "ou_li"}, {"localized_name", "李四"}},
                                                 {{"open_id", "ou_wang"}},
                                                 {{"open_id", "ou_li"}, {"localized_name", "李四二"}}})},
                         {"has_more", true}};
    EXPECT_FALSE(parse_contact_page(answer));
    auto lenient = parse_contact_page_lenient(answer);
    ASSERT_TRUE(lenient) << lenient.error();
    // Of four users one remains: "bad" has no valid id, "ou_wang" has no name, and the second
    // "ou_li" is a repeat. The first entry of an id wins, so the name is 李四 and not 李四二.
    ASSERT_EQ(lenient->contacts.size(), 1u);
    EXPECT_EQ(lenient->contacts[0].name, "李四");
    EXPECT_TRUE(lenient->has_more);

    exec("UPDATE bankruptcy_local_projects SET owners_json='[\"李四\",\"王五\",\"张三\"]', revision=3 WHERE "
         "installation_id='" + inst + "' AND id='lp1'");
    ASSERT_TRUE(team_members_bind(database.pool(), locate, inst, "lp1", "ou_li", "李四"));
    ASSERT_TRUE(team_members_bind(database.pool(), locate, inst, "lp1", "ou_wang", "王五"));
    // Taken after the two binds, which ask the directory themselves. Saving three people may then
    // add one query, not one for each person.
    const std::size_t before = searches();
    auto saved = team_members_save_people(database.pool(), locate, inst, {"lp1", "project", "lp1", 3},
                                          {{"ou_li", "李四"}, {"ou_wang", "王五"}, {"ou_alice", "张三"}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(searches(), before + 1);

    // An identity the batch does not hold is asked for on its own.
    const FeishuCliContext ctx = *locate();
    // The malformed "nobody" does not fail the batch; it is refused only when it is resolved.
    // "ou_wang" is left out of the list so that resolving it has to ask the directory again.
    auto batch = lookup_contacts_batch(ctx, {"ou_li", "ou_alice", "nobody"});
    ASSERT_TRUE(batch) << batch.error();
    EXPECT_EQ(resolve_contact_from_batch(ctx, batch, "ou_alice")->is_self, true);
    EXPECT_EQ(resolve_contact_from_batch(ctx, batch, "ou_wang")->name, "王五");
    EXPECT_EQ(resolve_contact_from_batch(ctx, batch, "nobody").error(), "请选择有明确飞书身份的联系人。");
}

}  // namespace
}  // namespace qm::bankruptcy
