/*
 * Runs resolve_inbox_access_scope against a copied business database and a fake command line tool.
 * The fixture starts with the inbox switched on and two local projects, of which only lp1 has a
 * linked case; no Base is tied yet. Tests then tie a Base or change rows directly with SQL,
 * resolve again, and compare the refusal text or the scope. They cover the refusals along the
 * chain, the checks shared with publishing, and what makes two scopes equal.
 */
#include "projects/bankruptcy/material_inbox/material_inbox_access.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "projects/bankruptcy/core/collaboration_settings.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "projects/bankruptcy/core/local_project_test_support.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::bankruptcy {
namespace {

namespace fs = std::filesystem;

// A database of the test's own with one case and its material folder, a
// local project and the fake tool signed in as alice.
struct InboxAccess : ::testing::Test {
    db::testing::TempDir dir;
    testing::FakeLarkCli fake{QM_FAKE_LARK_CLI};
    core::ManualClock clock;
    CliLocator locate = [this]() -> std::expected<FeishuCliContext, std::string> {
        FeishuCliContext ctx;
        ctx.tool_path = fake.tool().string();
        return ctx;
    };
    std::optional<db::V5Database> database;
    const std::string inst = "inst-inbox";
    // Has to match the fingerprint the code derives from the fake sign-in, because the Base lookup
    // is keyed by it. With another value the tied rows would belong to a different account and not
    // be found.
    const std::string alice = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_alice");
    fs::path folder;

    void SetUp() override {
        // The cache clock is a pointer to a member of this fixture, so TearDown must set it back
        // to null before the fixture is destroyed.
        set_feishu_cache_clock(&clock);
        fake.sign_in();
        // The parent is made canonical because a test compares the resolved material folder with
        // this path exactly.
        folder = fs::canonical(dir.path()) / "甲案材料";
        fs::create_directories(folder);
        auto db = db::testing::copy_business_database(db::testing::fresh_layout(dir));
        ASSERT_TRUE(db);
        database.emplace(std::move(*db));
        test_support::add_case_with_material_folder(*database, folder);
        test_support::add_local_projects(*database, inst, {{"lp1", "甲公司破产", "case"}, {"lp2", "乙公司破产", std::nullopt}});
        // The fourth flag is the one for receiving material: a case below saves it as false,
        // leaves the other three on and gets the switch's refusal.
        ASSERT_TRUE(save_bankruptcy_collaboration_settings(database->pool(), inst, {true, true, true, true}));
    }
    void TearDown() override { set_feishu_cache_clock(nullptr); }
    void exec(const std::string& sql) { db::testing::exec_unguarded(*database, "", sql); }
    // Ties the project to the same Base token and to alice, so only the project and the stage
    // differ between calls.
    void tie(const std::string& project, const std::string& stage) {
        test_support::tie_project_base(
            *database, inst,
            {project, alice, "bTok1", stage, R"({"projects":"tblP","tasks":"tblT","submissions":"tblS"})"});
    }
    std::expected<InboxAccessScope, std::string> resolve(const std::string& project) {
        return resolve_inbox_access_scope(*database, locate, inst, project);
    }
};

TEST_F(InboxAccess, TheInboxNeedsItsSwitchAReadyBaseOfTheAccountAndALinkedCase) {
    struct Case {
        const char* name;
        std::function<void(InboxAccess&)> arrange;
        std::string project;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"no Base for the account", [](InboxAccess&) {}, "lp1", "当前账号尚未加入此项目的飞书库。"},
        {"a Base still being made", [](InboxAccess& t) { t.tie("lp1", "creating"); }, "lp1",
         "项目飞书库尚未完成连接，请先核对。"},
        {"no linked case", [](InboxAccess& t) { t.tie("lp2", "ready"); }, "lp2", "请先给项目关联本机案件和材料文件夹。"},
        {"the switch off",
         [](InboxAccess& t) {
             // A failing ASSERT leaves only this lambda; the loop would go on to resolve.
             ASSERT_TRUE(save_bankruptcy_collaboration_settings(t.database->pool(), t.inst, {true, true, true, false}));
         },
         "lp1", "请先在协作设置中开启材料接收。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        auto scope = resolve(c.project);
        ASSERT_FALSE(scope);
        EXPECT_EQ(scope.error(), c.answer);
        // Undoes the Base rows alone. The switch turned off by the last case stays off, so a case
        // added after it would meet that refusal first.
        exec("DELETE FROM bankruptcy_project_bases");
    }
}

// The linked case is taken the way publishing takes it: an archived case is
// named as such, and a folder gone from disk is logged.
TEST_F(InboxAccess, TheLinkedCaseAndItsFolderAreCheckedAsForPublishing) {
    tie("lp1", "ready");
    exec("UPDATE case_files SET archived_at='2026-02-01T00:00:00+00:00' WHERE id='case'");
    auto archived = resolve("lp1");
    ASSERT_FALSE(archived);
    EXPECT_EQ(archived.error(), "关联案件不存在或已归档，请重新关联。");

    exec("UPDATE case_files SET archived_at=NULL WHERE id='case'");
    // Resolving once with the case restored shows that the failure below comes from the removed
    // folder and not from the archiving.
    ASSERT_TRUE(resolve("lp1"));
    fs::remove_all(folder);
    const std::string marker = "inbox access test: folder gone";
    // The marker separates this step from older log lines. Searching from it onwards keeps an
    // earlier failure from satisfying the check, and ends_with allows for text in front of the
    // message.
    base::append_diagnostic_log_line(marker);
    auto gone = resolve("lp1");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "关联材料文件夹不可用。");
    const auto lines = base::recent_log_lines();
    const auto from = std::ranges::find_if(lines, [&](const std::string& l) { return l.ends_with(marker); });
    ASSERT_NE(from, lines.end());
    EXPECT_TRUE(std::any_of(from, lines.end(), [](const std::string& l) {
        return l.find("[bankruptcy] operation_failed op=transfer_files.project_root error_class=io") !=
               std::string::npos;
    }));
}

TEST_F(InboxAccess, TheScopeNamesTheAccountTheBaseAndTheCaseFolder) {
    tie("lp1", "ready");
    auto first = resolve("lp1");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->material_root, folder);
    EXPECT_EQ(first->context["accountFingerprint"], alice);
    EXPECT_EQ(first->context["baseToken"], "bTok1");
    EXPECT_EQ(first->context["caseId"], "case");
    // With nothing changed in between, a second resolution must equal the first; otherwise
    // comparing scopes would report changes that did not happen.
    auto again = resolve("lp1");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    // A team project chosen since then is a different scope.
    exec("UPDATE bankruptcy_project_bases SET remote_project_id='recP1'");
    auto chosen = resolve("lp1");
    ASSERT_TRUE(chosen);
    EXPECT_NE(*chosen, *first);
}

}  // namespace
}  // namespace qm::bankruptcy
