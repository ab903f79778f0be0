/*
 * Tests the award lookup first through its registry and then as a whole run. A registered lookup
 * is visible, and blocks a second one for the same case, for as long as its guard lives. A run
 * also needs the shared run lock, a setup with browser tools and a case under enforcement. The run
 * tests use the database fixture and a fake site, and check that lock and progress are given back.
 */
#include "execution_leads/award_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "execution_leads/award_hits.h"
#include "execution_leads/lead_test_support.h"
#include "fakes/fake_tender_sites.h"

namespace qm::execution_leads {
namespace {

namespace fs = std::filesystem;

TEST(AwardLookupRegistry, ProgressFollowsTheRunningLookup) {
    // The registry is shared across the process, so the id is a fresh one.
    const std::string id = "case-" + core::new_uuid_v4();
    EXPECT_FALSE(read_award_lookup_progress(id));
    EXPECT_FALSE(cancel_award_lookup(id));
    {
        // The guard is the registration: leaving this block destroys it, and the progress goes
        // with it.
        auto guard = register_award_lookup(id);
        ASSERT_TRUE(guard);
        EXPECT_EQ(core::Json(*read_award_lookup_progress(id)).dump(),
                  R"({"caseFileId":")" + id + R"(","running":true,"debtorTotal":0,"debtorIndex":1,"stage":"searching"})");
        EXPECT_EQ(register_award_lookup(id).error().message, "本案正在查中标，请等它结束");
        guard->set_stage("details");
        guard->set_progress(3, 1);
        EXPECT_FALSE(guard->cancelled());
        // Cancelling only raises a flag for the running lookup to see; the entry stays until the
        // guard is gone.
        EXPECT_TRUE(cancel_award_lookup(id));
        EXPECT_TRUE(guard->cancelled());
        // The index counts from 1 and names the debtor being worked on: with 1 of 3 done it is 2,
        // and with none done it was 1.
        EXPECT_EQ((*read_award_lookup_progress(id))["debtorIndex"], 2) << "a cancelled lookup stays visible";
        EXPECT_EQ((*read_award_lookup_progress(id))["stage"], "details");
    }
    EXPECT_FALSE(read_award_lookup_progress(id));
    // This guard is a temporary, so the registration ends with the statement.
    EXPECT_TRUE(register_award_lookup(id)) << "the case may be looked up again";
}

class AwardLookup : public testing::LeadFixture {
protected:
    bid_radar::BidRadarRunSetup setup_with_tools() {
        bid_radar::BidRadarRunSetup setup;
        setup.options.pacer_scale = 0.0;
        setup.site_roots["ccgp"] = site_.root();
        // Captures this for the work folder, so the setup must not outlive the fixture.
        setup.ccgp_tools = [this]() -> std::optional<bid_radar::CcgpBrowserTools> {
            return bid_radar::CcgpBrowserTools{QM_RUNTIME_EXE, "/usr/bin/chromium", work_, true};
        };
        return setup;
    }
    void TearDown() override {
        std::error_code ec;
        // The error code overload does not throw if the folder cannot be removed, so the base
        // class still gets its turn.
        fs::remove_all(work_, ec);
        testing::LeadFixture::TearDown();
    }
    qm::testing::FakeCcgpSite site_;
    fs::path work_ = fs::temp_directory_path() / ("qm-award-lookup-" + core::new_uuid_v4());
    bid_radar::BidRadarRunLock lock_;
};

TEST_F(AwardLookup, RefusalsBeforeAnySearch) {
    auto setup = setup_with_tools();
    EXPECT_EQ(run_execution_award_lookup(*db_, &lock_, &setup, "not-a-uuid").error(), "案件标识无效");
    EXPECT_EQ(run_execution_award_lookup(*db_, &lock_, &setup, core::new_uuid_v4()).error(), "这不是在办的执行案件");
    EXPECT_EQ(run_execution_award_lookup(*db_, nullptr, &setup, case_).error(), "招标雷达未就绪");
    {
        // Holds the permit until the end of the block, which is why the run inside it is refused.
        auto running = lock_.try_acquire();
        EXPECT_EQ(run_execution_award_lookup(*db_, &lock_, &setup, case_).error(), "招标雷达正在抓取，稍后再查");
    }
    bid_radar::BidRadarRunSetup no_browser;
    no_browser.ccgp_tools = [] { return std::optional<bid_radar::CcgpBrowserTools>(); };
    // The case has no debtors yet, so the browser is checked before the debtors are.
    EXPECT_EQ(run_execution_award_lookup(*db_, &lock_, &no_browser, case_).error(),
              "需要本机安装 Chrome 或 Edge（并带有随包运行时）才能查中标");
    EXPECT_FALSE(lock_.held()) << "every refusal gives the permit back";

    // Natural persons only: nothing is searched.
    add_debtor("张三", "natural_person");
    auto outcome = run_execution_award_lookup(*db_, &lock_, &setup, case_);
    // Having nobody to search is a success with a note, not a refusal.
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ((*outcome)["enterpriseTotal"], 0);
    EXPECT_EQ((*outcome)["skippedNonEnterprise"], 1);
    EXPECT_EQ((*outcome)["notes"],
              core::Json::array({"本案没有可查的企业被执行人（自然人按设计不外查，身份待判定的请先在线索页确认）"}));
    EXPECT_TRUE(site_.searches().empty());
}

TEST_F(AwardLookup, AnEnterpriseDebtorsAwardBecomesAHitOfTheCase) {
    // This test drives a real browser, at the same path that the setup hands to the tools.
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no Chromium on this machine";
    // The key of this debtor is kept to show below that the hit is credited to the right one of
    // the two.
    const std::string winner = add_debtor("北京某某律师事务所", "legal_person");
    add_debtor("另一家咨询有限公司", "legal_person");
    auto setup = setup_with_tools();
    auto outcome = run_execution_award_lookup(*db_, &lock_, &setup, case_);
    ASSERT_TRUE(outcome) << outcome.error();
    const std::vector<std::string> keys = {"caseFileId", "enterpriseTotal", "enterpriseChecked", "skippedNonEnterprise",
                                           "searchResults", "newHits", "hits", "stopReason", "notes", "coverageNote"};
    std::vector<std::string> got;
    for (const auto& [k, v] : outcome->items()) got.push_back(k);
    // Comparing the lists checks the order of the keys too.
    EXPECT_EQ(got, keys);
    EXPECT_EQ((*outcome)["enterpriseTotal"], 2);
    EXPECT_EQ((*outcome)["enterpriseChecked"], 2);
    // Both debtors are checked, but the site has an award for only one of them.
    EXPECT_EQ((*outcome)["searchResults"], 1);
    EXPECT_EQ((*outcome)["newHits"], 1);
    EXPECT_TRUE((*outcome)["stopReason"].is_null());
    auto hits = load_execution_award_hits(*db_, space_, case_);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].identity_key, winner);
    EXPECT_EQ((*hits)[0].source, "lookup");
    EXPECT_EQ((*hits)[0].match_basis, "name");
    EXPECT_EQ((*outcome)["hits"].size(), 1u);
    EXPECT_FALSE(lock_.held());
    EXPECT_FALSE(read_award_lookup_progress(case_));

    auto again = run_execution_award_lookup(*db_, &lock_, &setup, case_);
    ASSERT_TRUE(again) << again.error();
    // The award is stored already, so finding it a second time adds nothing new.
    EXPECT_EQ((*again)["newHits"], 0);
}

}  // namespace
}  // namespace qm::execution_leads
