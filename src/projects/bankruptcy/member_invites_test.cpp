/*
 * Drives the invite flow of a project's team Base against a fake Lark CLI and the shared test
 * database. A preview checks the people and returns a confirmationId, confirm turns that id into
 * grants, and each outcome is kept as a row in bankruptcy_member_invites. A grant whose answer was
 * lost stays open in that table and blocks the person until reconcile settles it, so the fixture's
 * tests follow the order preview, confirm, list, reconcile. The tests without the fixture check
 * the member list reading, the recipient keys and the strict decoding of the commands.
 */
#include "projects/bankruptcy/team_bases/member_invites.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "projects/bankruptcy/core/collaboration_settings.h"
#include "projects/bankruptcy/commands.h"
#include "projects/bankruptcy/member_invite_commands.h"
#include "projects/bankruptcy/transfer_commands.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "foundation/core/ids.h"
#include "projects/bankruptcy/core/local_project_test_support.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::bankruptcy {
namespace {

using core::Json;
using testing::FakeLarkCli;

// Counts from 1, because the increment comes before the return. Together with the process id it
// separates the rows of one test from those of another in the shared database.
int next_number() {
    static std::atomic<int> n{0};
    return ++n;
}

// Stands for a person picked from the directory. An email given here as well is compared with the
// one the directory holds, and a mismatch is refused.
InviteRecipient by_id(const std::string& open_id, const std::string& name,
                      std::optional<std::string> email = std::nullopt) {
    return InviteRecipient{open_id, std::move(email), name};
}
// Stands for a person known by address alone. With no open id the row is keyed by the address, and
// reconcile has nothing to look up in the member list.
InviteRecipient by_mail(const std::string& email, const std::string& name) {
    return InviteRecipient{std::nullopt, email, name};
}

// Alice signed in, the project Base of lp1 ready, a directory of two people.
struct MemberInvites : ::testing::Test {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    // Stands still until a test advances it, so the expiry of previews is tested without waiting.
    core::ManualClock clock;
    // Captures this and reads the fake when called, so it may be used only while the fixture
    // lives.
    CliLocator locate = [this]() -> std::expected<FeishuCliContext, std::string> {
        FeishuCliContext ctx;
        ctx.tool_path = fake.tool().string();
        ctx.second = std::chrono::milliseconds(40);  // a lost answer is given up in under 2 s
        return ctx;
    };
    db::V5Database& database = db::testing::shared_business_database();
    // Must stay above inst and token, since members are initialised in the order of declaration.
    // In process 4321 the first fixture gets suffix "4321x1", hence "inst-4321x1" and "bI4321x1";
    // tests then need no cleanup of the shared tables to stay apart.
    const std::string suffix = std::to_string(::getpid()) + "x" + std::to_string(next_number());
    const std::string inst = "inst-" + suffix;
    const std::string token = "bI" + suffix;
    // Has to be the fingerprint of the account the fake signs in, because SetUp ties the project
    // Base to it and the invite functions work for the signed-in account.
    const std::string alice = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_alice");

    void SetUp() override {
        set_feishu_cache_clock(&clock);
        fake.sign_in();
        // The two people differ on purpose: ou_li has no address and is keyed by open id, while
        // ou_wang has one with a capital letter, which shows whose spelling is kept and that
        // comparison ignores case.
        fake.write("contacts.json", Json::array({
            {{"open_id", "ou_li"}, {"name", "李四"}, {"localized_name", "李四"}},
            {{"open_id", "ou_wang"}, {"name", "王五"}, {"localized_name", "王五"}, {"email", "Wang@acme.cn"}},
        }).dump());
        // The project has to exist before its Base is tied to it, as the tie names lp1.
        test_support::add_local_projects(database, inst, {{"lp1", "甲公司破产", std::nullopt}});
        test_support::tie_project_base(database, inst, {"lp1", alice, token});
    }
    // The cache clock was given the address of a fixture member. Without this reset it would point
    // at a destroyed clock once the fixture is gone.
    void TearDown() override { set_feishu_cache_clock(nullptr); }
    // Writes rows directly, for states the tests cannot reach through the invite functions, such
    // as a recipient_json cut off in the middle.
    void exec(const std::string& sql) { db::testing::exec_unguarded(database, "", sql); }
    std::expected<Json, std::string> preview(std::vector<InviteRecipient> people, const std::string& perm = "view") {
        return invite_preview(database.pool(), locate, inst, "lp1", std::move(people), perm, clock);
    }
    // Passes on nothing but the confirmationId, so what gets granted is the list kept by the
    // preview, not one sent a second time. The preview must have succeeded, or there is no id to
    // read.
    std::expected<Json, std::string> confirm(const Json& preview) {
        return invite_confirm(database.pool(), locate, inst, preview["confirmationId"].get<std::string>(), clock);
    }
    // Takes the operationId of one open row and what the user found in Feishu, "authorized" or
    // "not_sent".
    std::expected<Json, std::string> reconcile(const std::string& operation, const std::string& resolution) {
        return invite_reconcile(database.pool(), locate, inst, "lp1", operation, resolution);
    }
    // Counts the add calls that reached the fake, whatever came of them. A grant that hung or was
    // refused counts too, which makes this the measure of what was sent rather than of what
    // succeeded.
    std::size_t grants() const { return fake.count({"drive", "+member-add"}); }
    // Looks a row up by recipient key, as built by invite_recipient_key, and by permission, so a
    // view row is not found under edit. Answers "none" when no row matches.
    std::string row_status(const std::string& key, const std::string& perm) {
        auto conn = database.pool().acquire();
        auto q = conn->get().query(
            "SELECT status FROM bankruptcy_member_invites WHERE installation_id=? AND recipient_key=? AND permission=?",
            inst, key, perm);
        auto row = q->step();
        return *row ? q->column_text(0) : std::string("none");
    }
};

TEST_F(MemberInvites, APreviewRefusesAnUncheckedListAndSendsNothing) {
    std::vector<InviteRecipient> eleven;
    // Eleven is one above the limit; the next test shows that ten are accepted.
    for (int i = 0; i < 11; ++i) eleven.push_back(by_mail("p" + std::to_string(i) + "@acme.cn", "某人"));
    struct Case {
        const char* name;
        std::vector<InviteRecipient> people;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"nobody", {}, "每次请选择1到10位成员。"},
        {"eleven", eleven, "每次请选择1到10位成员。"},
        {"a blank name", {by_mail("a@acme.cn", " \u3000 ")}, "请核对并填写每位成员的真实姓名。"},
        {"a name of 201", {by_mail("a@acme.cn", std::string(201, 'n'))}, "请核对并填写每位成员的真实姓名。"},
        {"no address", {InviteRecipient{std::nullopt, std::nullopt, "赵六"}}, "请填写有效邮箱。"},
        {"a bad address", {by_mail("zhao@", "赵六")}, "请填写有效邮箱。"},
        {"one address twice", {by_mail("Zhao@Acme.cn", "赵六"), by_mail(" zhao@acme.cn ", "赵六")},
         "同一个邮箱只需邀请一次。"},
        {"one contact twice", {by_id("ou_li", "李四"), by_id("ou_li", "李四")}, "同一位联系人只需邀请一次。"},
        {"another name", {by_id("ou_wang", "王五五")}, "联系人姓名已变化，请重新核对。"},
        {"another address", {by_id("ou_wang", "王五", "wu@acme.cn")}, "邮箱与所选联系人不一致，请重新核对身份。"},
        {"no such identity", {by_id("on_x", "某人")}, "请选择有明确飞书身份的联系人。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = preview(c.people);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.answer);
    }
    // Saved after the table has run, because from here on even a valid person is refused with the
    // text about the switch, which would hide the reasons tested above.
    ASSERT_TRUE(save_bankruptcy_collaboration_settings(database.pool(), inst, {true, false, true, false}));
    auto off = preview({by_mail("a@acme.cn", "赵六")});
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), "请先在工作台设置开启项目成员。");
    // Covers the refusals above as a whole: not one of them may have reached the CLI with a grant.
    EXPECT_EQ(grants(), 0u);
}

TEST_F(MemberInvites, AConfirmedListIsJournaledGrantedAndConsumed) {
    std::vector<InviteRecipient> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(by_mail("p" + std::to_string(i) + "@acme.cn", "某人"));
    // Exactly ten is allowed. This preview is left unconfirmed, so its people do not appear in the
    // grant counts below.
    EXPECT_TRUE(preview(ten));

    // Names are trimmed, a contact's address replaces the typed one.
    auto shown = preview({by_id("ou_li", " 李四 "), by_id("ou_wang", "王五", "WANG@acme.cn"),
                          by_mail(" Zhao@Acme.cn ", "赵六")});
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ((*shown)["recipients"], Json::parse(R"([{"openId":"ou_li","email":null,"confirmedName":"李四"},
        {"openId":"ou_wang","email":"Wang@acme.cn","confirmedName":"王五"},
        {"openId":null,"email":"Zhao@Acme.cn","confirmedName":"赵六"}])"));
    EXPECT_EQ((*shown)["baseUrl"], "https://acme.feishu.cn/base/" + token);

    auto done = confirm(*shown);
    ASSERT_TRUE(done) << done.error();
    for (const Json& r : (*done)["results"]) EXPECT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(grants(), 3u);
    // 王五 has both an open id and an address and is stored under the lower-cased address; 李四 falls
    // back to the open id.
    EXPECT_EQ(row_status("id:ou_li", "view"), "success");
    EXPECT_EQ(row_status("email:wang@acme.cn", "view"), "success");
    EXPECT_EQ(row_status("email:zhao@acme.cn", "view"), "success");
    // A confirmation id works once. Using it again gives the same answer as an expired one, and
    // the count at the end shows that nobody was granted twice.
    auto again = confirm(*shown);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "邀请预览已失效，请重新准备。");

    // A settled person may be invited again; the row is claimed anew.
    auto edit = preview({by_id("ou_li", "李四")}, "edit");
    ASSERT_TRUE(edit) << edit.error();
    auto late = preview({by_mail("qian@acme.cn", "钱七")});
    ASSERT_TRUE(late);
    // At exactly 600 seconds the preview is already void, so the limit itself no longer counts as
    // in time.
    clock.advance(std::chrono::seconds(600));
    auto expired = confirm(*late);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), "邀请预览已失效，请重新准备。");
    // Still the three from the first confirm: the edit preview was never confirmed and the late
    // one was refused before sending.
    EXPECT_EQ(grants(), 3u);
}

TEST_F(MemberInvites, AtMost64PreviewsLiveAtOnce) {
    // The store of previews outlives a single fixture, so previews left unconfirmed by other tests
    // would take up places and the limit would be hit before the 64th.
    clear_invite_previews();
    for (int i = 0; i < 64; ++i) {
        auto shown = preview({by_mail("p" + std::to_string(i) + "@acme.cn", "某人")});
        ASSERT_TRUE(shown) << i << " " << shown.error();
    }
    auto full = preview({by_mail("late@acme.cn", "某人")});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "待确认邀请过多，请稍后重试。");
    // After 600 seconds the 64 previews have expired and stop counting against the limit, so there
    // is room again without any being confirmed.
    clock.advance(std::chrono::seconds(600));
    EXPECT_TRUE(preview({by_mail("late@acme.cn", "某人")}));
    clear_invite_previews();
}

TEST_F(MemberInvites, AGrantWhoseAnswerIsLostBlocksThePersonUntilSettled) {
    // Each fault applies to one call, in the order of the recipients. The first grant hangs but
    // lands, so the person is added while the caller gets no answer; the second comes back with a
    // clear permission error.
    fake.faults(Json::array({{{"match", {"drive", "+member-add"}}, {"hang", true}, {"land", true}, {"times", 1}},
                             {{"match", {"drive", "+member-add"}}, {"exit", 1}, {"times", 1},
                              {"stderr", R"({"ok":false,"error":{"type":"permission","message":"无权分享"}})"}}}));
    auto shown = preview({by_id("ou_li", "李四"), by_mail("zhao@acme.cn", "赵六")});
    ASSERT_TRUE(shown) << shown.error();
    auto done = confirm(*shown);
    ASSERT_TRUE(done) << done.error();
    // A missing answer leaves the outcome open, hence "unknown". An error reported by the CLI is
    // definite, hence "failed" for the second person.
    EXPECT_EQ((*done)["results"][0]["status"], "unknown");
    EXPECT_EQ((*done)["results"][0]["message"], "授权结果待核对，请先在飞书查看该成员的权限，不要重复邀请。");
    EXPECT_EQ((*done)["results"][1]["status"], "failed");
    EXPECT_EQ(row_status("email:zhao@acme.cn", "view"), "failed");

    // Blocked under the other access level too, nothing resent.
    auto blocked = preview({by_id("ou_li", "李四")}, "edit");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(),
              "这位成员的上次授权结果待核对。请先在飞书查看权限，并在待核对授权中确认结果，不要重复邀请。");
    auto open = invite_operations(database.pool(), locate, inst, "lp1");
    ASSERT_TRUE(open) << open.error();
    // Only the lost grant is listed as open; the failed one needs no settling.
    ASSERT_EQ(open->size(), 1u);
    const Json& li = (*open)[0];
    EXPECT_EQ(li["status"], "unknown");
    const std::string operation = li["operationId"];

    // The grant landed: the member list shows it.
    struct Step {
        const char* name;
        Json list;  // null: the list of what was added
        std::string resolution;
        std::optional<std::string> refusal;
    };
    // A complete entry for a user on the whole Base. Its full_access is more than the view that
    // was asked for and must still count as granted.
    const Json listed_li = {{"member_id", "ou_li"}, {"member_type", "openid"}, {"perm", "full_access"},
                            {"perm_type", "container"}, {"type", "user"}};
    // The steps share one operation and depend on their order. The first three are refused and
    // must leave the row open, or the fourth could not settle it; the fifth then finds nothing
    // left to settle. In the second step the fake lists what was really added, including the grant
    // that landed, so "not_sent" is contradicted.
    const std::vector<Step> steps = {
        {"an incomplete list", {{"items", {listed_li}}, {"has_more", true}}, "authorized",
         "飞书成员权限列表尚不完整，请在飞书核对，暂不解锁重试。"},
        {"not sent while listed", nullptr, "not_sent", "飞书已显示所需权限，请选择权限存在；未解锁重复邀请。"},
        {"authorized while absent", {{"items", Json::array()}}, "authorized",
         "飞书当前返回的权限与所选结果不一致，暂不解除待核对状态。"},
        {"full access settles a view grant", {{"items", {listed_li}}}, "authorized", std::nullopt},
        {"a settled row", nullptr, "authorized", "待核对授权已变化，请刷新后核对。"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // Written anew for each step, since the list of the step before would otherwise still be
        // served.
        fake.write("member_list.json", s.list.dump());  // null: the added members
        auto settled = reconcile(operation, s.resolution);
        if (s.refusal) {
            ASSERT_FALSE(settled);
            EXPECT_EQ(settled.error(), *s.refusal);
        } else {
            ASSERT_TRUE(settled) << settled.error();
        }
    }
    // A grant confirmed through the member list ends as "verified", distinct from the "success" of
    // one that was answered at once.
    EXPECT_EQ(row_status("id:ou_li", "view"), "verified");
    EXPECT_TRUE(preview({by_id("ou_li", "李四")}, "edit"));
    // Both grants come from the single confirm; neither the blocked preview nor the attempts to
    // settle sent another.
    EXPECT_EQ(grants(), 2u);
}

TEST_F(MemberInvites, AnAddressOnlyGrantIsSettledAsDeclared) {
    fake.faults(Json::array({{{"match", {"drive", "+member-add"}}, {"hang", true}, {"land", true}, {"times", 1}}}));
    auto shown = preview({by_mail("zhao@acme.cn", "赵六")});
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_TRUE(confirm(*shown));
    auto open = invite_operations(database.pool(), locate, inst, "lp1");
    ASSERT_TRUE(open) << open.error();
    ASSERT_EQ(open->size(), 1u);
    // Taken before reconcile, so that an unchanged count proves the member list was not asked for.
    // The address gives no open id to find there, and the user's word is accepted.
    const std::size_t lists = fake.count({"drive", "+member-list"});
    ASSERT_TRUE(reconcile((*open)[0]["operationId"], "not_sent"));
    EXPECT_EQ(fake.count({"drive", "+member-list"}), lists);
    EXPECT_EQ(row_status("email:zhao@acme.cn", "view"), "not_sent");

    // A row that cannot be read fails the whole list.
    exec("INSERT INTO bankruptcy_member_invites(operation_id,installation_id,account_fingerprint,base_token,"
         "recipient_key,recipient_json,permission,status) VALUES ('op-" + suffix + "','" + inst + "','" + alice +
         "','" + token + "','id:ou_x','{\"who\":1}','view','pending')");
    auto broken = invite_operations(database.pool(), locate, inst, "lp1");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "待核对授权记录无法识别。");

    // Text that is not JSON at all is logged with the reader's category and
    // position, not as a data error without one.
    exec("UPDATE bankruptcy_member_invites SET recipient_json='{\"openId\":' WHERE operation_id='op-" + suffix + "'");
    auto cut = invite_operations(database.pool(), locate, inst, "lp1");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "待核对授权记录无法识别。");
    // The position is taken from the parser itself, so the test does not depend on how it counts;
    // the two assertions below make sure that it is a real one.
    const auto error = core::parse_json("{\"openId\":").error();
    const std::string line = "[bankruptcy] operation_failed op=team_members.bankruptcy_team_members_invite_operations "
                             "error_class=json category=Eof line=" + std::to_string(error.line) +
                             " column=" + std::to_string(error.column);
    ASSERT_EQ(error.category, core::JsonErrorCategory::Eof);
    ASSERT_NE(error.line, 0u);
    const auto lines = base::recent_log_lines();
    // The expected text is compared with the end of each line, so whatever precedes it does not
    // matter, and other entries in the log do no harm.
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.ends_with(line); })) << line;
}

TEST(MemberPermission, OnlyACompleteListThatShowsTheFullUserGrantCounts) {
    // Builds an entry that is accepted as it stands, so a case fails only through what it changes.
    const auto entry = [](const std::string& id, const std::string& perm) {
        return Json{{"member_id", id}, {"member_type", "openid"}, {"perm", perm}, {"perm_type", "container"},
                    {"type", "user"}};
    };
    Json doc = entry("ou_a", "edit");
    doc["perm_type"] = "single_page";
    // "owner" is not a level the check knows. It belongs to someone else, yet it makes the whole
    // list unusable, even where ou_a's own entry is fine.
    Json other_unknown = entry("ou_b", "owner");
    struct Case {
        const char* name;
        Json answer;
        bool edit;
        std::expected<bool, std::string> want;
    };
    // There are three outcomes. True and false are both verdicts on a complete list, whereas an
    // error means the list cannot decide and the row stays blocked. An empty page_token does not
    // mean a further page, but a next_page_token of "p2" does. Two entries for one person are
    // refused rather than the higher one chosen.
    const std::vector<Case> cases = {
        {"not an object", Json::array(), false, std::unexpected("飞书成员权限列表无法识别，暂不解锁重试。")},
        {"no items", Json::object(), false, std::unexpected("飞书成员权限列表无法识别，暂不解锁重试。")},
        {"a next page", {{"items", {entry("ou_a", "view")}}, {"next_page_token", "p2"}}, false,
         std::unexpected("飞书成员权限列表尚不完整，请在飞书核对，暂不解锁重试。")},
        {"partial", {{"items", Json::array()}, {"partial", true}}, false,
         std::unexpected("飞书成员权限列表尚不完整，请在飞书核对，暂不解锁重试。")},
        {"empty", {{"items", Json::array()}, {"page_token", ""}}, false, false},
        {"view", {{"items", {entry("ou_a", "view")}}}, false, true},
        {"view where edit is needed", {{"items", {entry("ou_a", "view")}}}, true, false},
        {"full access where edit is needed", {{"items", {entry("ou_a", "full_access")}}}, true, true},
        {"someone else", {{"items", {entry("ou_b", "edit")}}}, false, false},
        {"listed twice", {{"items", {entry("ou_a", "view"), entry("ou_a", "edit")}}}, false,
         std::unexpected("飞书成员身份重复，暂不解锁重试。")},
        {"not the whole Base", {{"items", {doc}}}, false, std::unexpected("成员权限不是完整项目用户授权，暂不解锁重试。")},
        {"another's unknown access", {{"items", {other_unknown, entry("ou_a", "edit")}}}, false,
         std::unexpected("飞书成员权限无法识别，暂不解锁重试。")},
        {"no member id", {{"items", {{{"member_type", "openid"}, {"perm", "view"}}}}}, false,
         std::unexpected("飞书成员缺少身份，暂不解锁重试。")},
        {"no member type", {{"items", {{{"member_id", "ou_a"}, {"perm", "view"}}}}}, false,
         std::unexpected("飞书成员缺少身份类型，暂不解锁重试。")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_member_permission(c.answer, "ou_a", c.edit), c.want);
    }
}

TEST(InviteRecipientKey, TheAddressWinsAndIsComparedWithoutCase) {
    // The key decides which row a person has, so addresses that differ only in case must give one
    // key, and the address is used even if an open id is known.
    EXPECT_EQ(invite_recipient_key({"ou_a", "Li@Acme.CN", "李四"}), "email:li@acme.cn");
    EXPECT_EQ(invite_recipient_key({"ou_a", std::nullopt, "李四"}), "id:ou_a");
    EXPECT_EQ(invite_recipient_key({std::nullopt, std::nullopt, "李四"}),
              std::unexpected(std::string("邀请对象缺少可核对的身份。")));
    const InviteRecipient r{"ou_a", std::nullopt, "李四"};
    // Writing and reading back must give an equal recipient, with the absent address still absent.
    EXPECT_EQ(parse_invite_recipient(invite_recipient_json(r)), r);
    EXPECT_FALSE(parse_invite_recipient(Json{{"confirmedName", "李四"}, {"extra", 1}}));
}

// The commands as the front end calls them: inputs read strictly, the
// switch of the feature first.
TEST(InviteAndTransferCommands, ReadTheirInputStrictly) {
    commands::CommandTable table;
    commands::ManagedState state;
    db::V5Database& database = db::testing::shared_business_database();
    const std::string installation = core::new_uuid_v4();
    register_member_invite_commands(table);
    register_transfer_commands(table);
    // The deleter does nothing because the shared database is owned elsewhere; the state must not
    // destroy it when the test ends.
    state.manage(std::shared_ptr<db::V5Database>(&database, [](db::V5Database*) {}));
    state.manage(std::make_shared<BankruptcySetup>(BankruptcySetup{installation}));
    // With the features off, well-formed input is answered with the text about the switch. That
    // text proves that decoding succeeded, and no CLI is needed to get there.
    ASSERT_TRUE(save_bankruptcy_collaboration_settings(database.pool(), installation, {true, false, false, false}));
    const Json mail = {{"email", "a@acme.cn"}, {"confirmedName", "甲"}};
    struct Case {
        const char* name;
        Json input;
        std::optional<std::string> text;  // none: refused while decoding
    };
    // A null openId is as good as a missing one, but an unknown field or a missing required one is
    // refused. Confirming an invite with an unknown id reports the void preview, while the
    // transfer confirm reports its switch.
    const std::vector<Case> cases = {
        {"bankruptcy_team_members_invite_preview",
         {{"projectId", "p"}, {"recipients", {mail}}, {"permission", "view"}}, "请先在工作台设置开启项目成员。"},
        {"bankruptcy_team_members_invite_preview",
         {{"projectId", "p"}, {"recipients", {{{"openId", nullptr}, {"email", "a@acme.cn"}, {"confirmedName", "甲"}}}},
          {"permission", "edit"}},
         "请先在工作台设置开启项目成员。"},
        {"bankruptcy_team_members_invite_preview", {{"projectId", "p"}, {"recipients", {mail}}}, std::nullopt},
        {"bankruptcy_team_members_invite_preview",
         {{"projectId", "p"}, {"recipients", {{{"email", "a@acme.cn"}, {"confirmedName", "甲"}, {"dept", "x"}}}},
          {"permission", "view"}},
         std::nullopt},
        {"bankruptcy_team_members_invite_preview",
         {{"projectId", "p"}, {"recipients", {{{"email", "a@acme.cn"}}}}, {"permission", "view"}}, std::nullopt},
        {"bankruptcy_team_members_invite_confirm", {{"confirmationId", "c1"}}, "邀请预览已失效，请重新准备。"},
        {"bankruptcy_team_members_invite_confirm", {{"confirmationId", "c1"}, {"projectId", "p"}}, std::nullopt},
        {"bankruptcy_team_members_invite_operations", {{"projectId", "p"}}, "请先在工作台设置开启项目成员。"},
        {"bankruptcy_team_members_invite_operations", Json::object(), std::nullopt},
        {"bankruptcy_team_members_invite_reconcile",
         {{"projectId", "p"}, {"operationId", "o"}, {"resolution", "authorized"}}, "请先在工作台设置开启项目成员。"},
        {"bankruptcy_team_members_invite_reconcile", {{"projectId", "p"}, {"operationId", "o"}}, std::nullopt},
        {"bankruptcy_project_transfer_files", {{"projectId", "p"}}, "请先在工作台设置中启用项目发布与材料上传。"},
        {"bankruptcy_project_transfer_files", {{"projectId", "p"}, {"files", Json::array()}}, std::nullopt},
        {"bankruptcy_project_transfer_preview",
         {{"projectId", "p"}, {"files", {{{"path", "a.pdf"}, {"progressId", nullptr}}}}},
         "请先在工作台设置中启用项目发布与材料上传。"},
        {"bankruptcy_project_transfer_preview", {{"projectId", "p"}}, "请先在工作台设置中启用项目发布与材料上传。"},
        {"bankruptcy_project_transfer_preview", {{"projectId", "p"}, {"root", "/"}}, std::nullopt},
        {"bankruptcy_project_transfer_preview", {{"projectId", "p"}, {"files", {{{"path", "a.pdf"}, {"size", 1}}}}},
         std::nullopt},
        {"bankruptcy_project_transfer_confirm", {{"confirmationId", "c1"}, {"acceptRemoteKey", nullptr}},
         "请先在工作台设置中启用项目发布与材料上传。"},
        {"bankruptcy_project_transfer_confirm", {{"confirmationId", "c1"}, {"projectId", "p"}}, std::nullopt},
        {"bankruptcy_project_transfer_reconcile", {{"projectId", "p"}}, "请先在工作台设置中启用项目发布与材料上传。"},
        {"bankruptcy_project_transfer_reconcile", Json::object(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.input.dump());
        auto answer = commands::call_command(
            table, state,
            commands::CommandRequest{c.name, commands::CommandPayload::json(Json{{"input", c.input}}), {}});
        ASSERT_FALSE(answer.ok());
        // Without an expected text the case asserts the refusal alone and leaves its wording open.
        if (c.text) {
            EXPECT_EQ(answer.error()->text(), *c.text);
        }
    }
}

}  // namespace
}  // namespace qm::bankruptcy
