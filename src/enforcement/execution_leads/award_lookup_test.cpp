/*
 * Tests the lookup at three levels: the registry alone, the whole run against web servers on this
 * machine, and the agent tool that wraps the run. The runs that really search drive a Chromium
 * browser and are skipped where it is not installed; the refusals and the answer for natural
 * persons need none. Each run gets its permit from a lock the test owns, so the tests can hold it
 * to force a refusal and check afterwards that it was given back. The hits are read back through
 * the same load function the lookup uses.
 */
#include "enforcement/execution_leads/award_lookup.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "foundation/commands/command_table.h"
#include "enforcement/execution_leads/award_hits.h"
#include "enforcement/execution_leads/award_lookup_tool.h"
#include "enforcement/execution_leads/lead_test_support.h"
#include "fakes/fake_tender_sites.h"
#include "case/home_board/home_board_test_support.h"

namespace qm::execution_leads {
namespace {

namespace fs = std::filesystem;

TEST(AwardLookupRegistry, ProgressFollowsTheRunningLookup) {
    // The registry is shared by the whole process, so a random id keeps this test apart from other
    // entries.
    const std::string id = "case-" + core::new_uuid_v4();
    EXPECT_FALSE(read_award_lookup_progress(id));
    EXPECT_FALSE(cancel_award_lookup(id));
    {
        auto guard = register_award_lookup(id);
        ASSERT_TRUE(guard);
        // Nothing has been reported yet: the total is 0, the stage is its starting value, and the
        // zero-based index 0 shows as 1.
        EXPECT_EQ(core::Json(*read_award_lookup_progress(id)).dump(),
                  R"({"caseFileId":")" + id + R"(","running":true,"debtorTotal":0,"debtorIndex":1,"stage":"searching"})");
        // The refusal creates no guard, so the entry of the first registration is left alone.
        EXPECT_EQ(register_award_lookup(id).error().message, "本案正在查中标，请等它结束");
        guard->set_stage("details");
        guard->set_progress(3, 1);
        EXPECT_FALSE(guard->cancelled());
        EXPECT_TRUE(cancel_award_lookup(id));
        EXPECT_TRUE(guard->cancelled());
        EXPECT_EQ((*read_award_lookup_progress(id))["debtorIndex"], 2) << "a cancelled lookup stays visible";
        EXPECT_EQ((*read_award_lookup_progress(id))["stage"], "details");
    }
    // The guard went with its scope and took the entry along.
    EXPECT_FALSE(read_award_lookup_progress(id));
    // The guard returned here is a temporary and ends with the statement, so no entry remains
    // after the test.
    EXPECT_TRUE(register_award_lookup(id)) << "the case may be looked up again";
}

// Holds what a lookup needs besides the case: a fake site that records the searches it gets, a
// working directory of its own for the browser, and the radar's run lock.
class AwardLookup : public testing::LeadFixture {
protected:
    bid_radar::BidRadarRunSetup setup_with_tools() {
        bid_radar::BidRadarRunSetup setup;
        // A factor of 0 turns the pause between requests into 0 ms, which keeps the tests quick.
        setup.options.pacer_scale = 0.0;
        setup.site_roots["ccgp"] = site_.root();
        // The callback captures the fixture, so the setup must not be used after the test object
        // is gone.
        setup.ccgp_tools = [this]() -> std::optional<bid_radar::CcgpBrowserTools> {
            return bid_radar::CcgpBrowserTools{QM_RUNTIME_EXE, "/usr/bin/chromium", work_, true};
        };
        return setup;
    }
    void TearDown() override {
        // With an error code the removal does not throw, and a directory that was never created is
        // no problem.
        std::error_code ec;
        fs::remove_all(work_, ec);
        testing::LeadFixture::TearDown();
    }
    qm::testing::FakeCcgpSite site_;
    fs::path work_ = fs::temp_directory_path() / ("qm-award-lookup-" + core::new_uuid_v4());
    bid_radar::BidRadarRunLock lock_;
};

// The refusals are provoked in the order in which the lookup checks them, so each setup passes the
// checks before the one it is meant to fail.
TEST_F(AwardLookup, RefusalsBeforeAnySearch) {
    auto setup = setup_with_tools();
    EXPECT_EQ(run_execution_award_lookup(*db_, &lock_, &setup, "not-a-uuid").error(), "案件标识无效");
    // A random UUID passes the format check but belongs to no enforcement case.
    EXPECT_EQ(run_execution_award_lookup(*db_, &lock_, &setup, core::new_uuid_v4()).error(), "这不是在办的执行案件");
    EXPECT_EQ(run_execution_award_lookup(*db_, nullptr, &setup, case_).error(), "招标雷达未就绪");
    {
        // While this permit is held the lookup cannot get its own. The scope gives it back before
        // the next check.
        auto running = lock_.try_acquire();
        EXPECT_EQ(run_execution_award_lookup(*db_, &lock_, &setup, case_).error(), "招标雷达正在抓取，稍后再查");
    }
    bid_radar::BidRadarRunSetup no_browser;
    // The callback exists but finds no browser. At this point the lookup already has its permit,
    // which makes the lock check below meaningful.
    no_browser.ccgp_tools = [] { return std::optional<bid_radar::CcgpBrowserTools>(); };
    EXPECT_EQ(run_execution_award_lookup(*db_, &lock_, &no_browser, case_).error(),
              "需要本机安装 Chrome 或 Edge（并带有随包运行时）才能查中标");
    EXPECT_FALSE(lock_.held()) << "every refusal gives the permit back";

    // Natural persons only: nothing is searched.
    add_debtor("张三", "natural_person");
    // Every check passes here, but the only debtor is a person. The lookup returns early with a
    // note, and the fake site sees no search.
    auto outcome = run_execution_award_lookup(*db_, &lock_, &setup, case_);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ((*outcome)["enterpriseTotal"], 0);
    EXPECT_EQ((*outcome)["skippedNonEnterprise"], 1);
    EXPECT_EQ((*outcome)["notes"],
              core::Json::array({"本案没有可查的企业被执行人（自然人按设计不外查，身份待判定的请先在线索页确认）"}));
    EXPECT_TRUE(site_.searches().empty());
}

TEST_F(AwardLookup, AnEnterpriseDebtorsAwardBecomesAHitOfTheCase) {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no Chromium on this machine";
    // The returned identity key is compared below with the key stored in the hit.
    const std::string winner = add_debtor("北京某某律师事务所", "legal_person");
    add_debtor("另一家咨询有限公司", "legal_person");
    auto setup = setup_with_tools();
    auto outcome = run_execution_award_lookup(*db_, &lock_, &setup, case_);
    ASSERT_TRUE(outcome) << outcome.error();
    // The comparison is by position, so the order of the answer's keys is part of what is tested.
    const std::vector<std::string> keys = {"caseFileId", "enterpriseTotal", "enterpriseChecked", "skippedNonEnterprise",
                                           "searchResults", "newHits", "hits", "stopReason", "notes", "coverageNote"};
    std::vector<std::string> got;
    for (const auto& [k, v] : outcome->items()) got.push_back(k);
    EXPECT_EQ(got, keys);
    EXPECT_EQ((*outcome)["enterpriseTotal"], 2);
    // An enterprise whose search finds nothing still counts as checked: two checked, one result
    // between them.
    EXPECT_EQ((*outcome)["enterpriseChecked"], 2);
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
    // Permit and registry entry are both gone once the lookup has returned.
    EXPECT_FALSE(lock_.held());
    EXPECT_FALSE(read_award_lookup_progress(case_));

    // The second run meets the hit stored by the first, so the insert changes nothing and the
    // count of new hits is 0.
    auto again = run_execution_award_lookup(*db_, &lock_, &setup, case_);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["newHits"], 0);
}

// 中国政府采购网 as two enterprises meet it: one search names an award whose
// winner carries the debtor's credit code under another name; the other
// search answers a page without a result list.
class CreditCodeSearchSite {
public:
    CreditCodeSearchSite() {
        server_.Get("/bxsearch", [](const httplib::Request& req, httplib::Response& res) {
            const std::string kw = req.get_param_value("kw");
            // The page loads normally but has no result list, so the lookup must report it as
            // unread and not as a search without results.
            if (kw == "另一家咨询有限公司") {
                res.set_content("<html><body><p>系统维护中</p></body></html>", "text/html; charset=utf-8");
            } else if (req.get_param_value("bidType") == "7") {
                // Answered for one bidType only, so the notice turns up in a single search and not
                // again in the others.
                res.set_content(qm::testing::ccgp_result_page(qm::testing::ccgp_result_item(
                                    "/cggg/zygg/zbgg/202503/t20250308_5.htm", "某市道路改造工程中标结果公告",
                                    "中标公告", "江苏")),
                                "text/html; charset=utf-8");
            } else {
                // A well-formed page with no items. Unlike the maintenance page it can be read, so
                // its enterprise still counts as checked.
                res.set_content(qm::testing::ccgp_result_page(""), "text/html; charset=utf-8");
            }
        });
        server_.Get("/cggg/zygg/zbgg/202503/t20250308_5.htm", [](const httplib::Request&, httplib::Response& res) {
            // The winner is 南通某某建设集团有限公司, while the debtor seeded below is named without 集团. The
            // names differ, so only the shared credit code can make the match.
            res.set_content("<html><body><p>项目编号：JS-2025-007</p><table><tr><th>中标供应商名称</th>"
                            "<th>统一社会信用代码</th><th>中标金额（万元）</th></tr><tr><td>南通某某建设集团有限公司</td>"
                            "<td>91320600MA1ABCDE2X</td><td>300</td></tr></table></body></html>",
                            "text/html; charset=utf-8");
        });
        // The system picks a free port. Binding before the thread starts means the port is known
        // by the time root() is asked for it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The constructor then waits until the server runs, so the first request finds it
        // listening and the destructor stops a server that has really started.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stopping makes the listening call return, which lets the join finish. A thread still
    // joinable at its destruction would end the program.
    ~CreditCodeSearchSite() {
        server_.stop();
        thread_.join();
    }
    std::string root() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// The local zone set to Beijing for one test, so a UTC time cannot pass
// for the local one.
class BeijingZone {
public:
    BeijingZone() {
        // The text is copied before the variable is changed, because the pointer from getenv may
        // not survive setenv.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", "Asia/Shanghai", 1);
        ::tzset();
    }
    // Puts back the earlier zone, or removes the variable if there was none. tzset is needed for
    // the C library to take up the change.
    ~BeijingZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, which is not the same as set to an empty text.
    std::optional<std::string> saved_;
};

TEST_F(AwardLookup, ACreditCodeMatchAndASearchPageThatCannotBeRead) {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no Chromium on this machine";
    // Set before the run, because the lookup takes its start time from the local clock.
    BeijingZone zone;
    CreditCodeSearchSite site;
    // Debtors from the case overview's contacts, the first with its credit code.
    home_board::testing::add_trusted_timeline_rows(*db_, space_, case_, {});
    // Two active contact rows, both in the role 被执行人. Only the first has an id_no, so the second
    // debtor could be matched by name alone.
    seed("INSERT INTO case_overview_host_projection_rows (projection_id, data_space_id, row_id, table_name, "
         "logical_key, ordinal, payload_json, payload_sha256, status, created_at, updated_at) VALUES (" +
         s("proj-" + case_) + ", " + s(space_) + ", 'c0', 'party_contacts', 'k0', 0, " +
         s(R"({"role":"被执行人","name":"南通某某建设有限公司","id_no":"91320600MA1ABCDE2X"})") +
         ", 'x', 'active', 'x', 'x'), (" + s("proj-" + case_) + ", " + s(space_) +
         ", 'c1', 'party_contacts', 'k1', 1, " + s(R"({"role":"被执行人","name":"另一家咨询有限公司"})") +
         ", 'x', 'active', 'x', 'x')");
    auto setup = setup_with_tools();
    // Replaces the fixture's fake site; the browser tools and the zero pause stay.
    setup.site_roots["ccgp"] = site.root();
    auto outcome = run_execution_award_lookup(*db_, &lock_, &setup, case_);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ((*outcome)["enterpriseTotal"], 2);
    EXPECT_EQ((*outcome)["enterpriseChecked"], 1) << "the unread search leaves its enterprise unchecked";
    EXPECT_EQ((*outcome)["newHits"], 1);
    EXPECT_EQ((*outcome)["notes"], core::Json::array({"候选人搜索页没能解析，这一家没查成"}));
    // A page that cannot be read becomes a note for its enterprise and does not stop the search.
    EXPECT_TRUE((*outcome)["stopReason"].is_null());
    auto hits = load_execution_award_hits(*db_, space_, case_);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].match_basis, "credit_code");
    // The first-seen time is the machine's local time with its offset.
    EXPECT_TRUE((*hits)[0].first_seen_at.ends_with("+08:00")) << (*hits)[0].first_seen_at;
    auto conn = db_->acquire();
    ASSERT_TRUE(conn);
    // Reads the notice row directly, because the listed hit does not carry the notice's own
    // first-seen time.
    auto row = conn.value()->query("SELECT first_seen_at FROM bid_awards WHERE id = ?", (*hits)[0].award_id);
    // A failed query, a failed step and an empty result all fail here, before the column is read.
    ASSERT_TRUE(row && row->step().value_or(false));
    EXPECT_EQ(row->column_text(0), (*hits)[0].first_seen_at) << "the award row and the hit share the search's start";
}

TEST_F(AwardLookup, ASpentTimeBudgetStopsTheSearch) {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no Chromium on this machine";
    add_debtor("北京某某律师事务所", "legal_person");
    struct Case {
        std::chrono::seconds per_enterprise, total;
    };
    // One budget is zero at a time: first 0 seconds per enterprise with 1200 in all, then 240 per
    // enterprise with 0 in all. Either one alone must end the search with the timeout text.
    for (const Case& c : {Case{std::chrono::seconds(0), std::chrono::seconds(1200)},
                          Case{std::chrono::seconds(240), std::chrono::seconds(0)}}) {
        auto setup = setup_with_tools();
        setup.options.award_budget_per_enterprise = c.per_enterprise;
        setup.options.award_budget_total = c.total;
        auto outcome = run_execution_award_lookup(*db_, &lock_, &setup, case_);
        // A spent budget is an ordinary answer with a stop reason, not an error.
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ((*outcome)["stopReason"], "查询超时，已提前结束（已查到的结果照常保留）");
        EXPECT_EQ((*outcome)["newHits"], 0);
    }
    // Neither run got as far as sending a search.
    EXPECT_TRUE(site_.searches().empty());
    EXPECT_FALSE(lock_.held());
}

TEST_F(AwardLookup, TheAgentToolRunsTheLookupOfItsOwnCase) {
    auto tool = lookup_execution_award_tool(space_, case_);
    EXPECT_EQ(tool->name(), "lookup_execution_award");
    const std::string description = tool->description();
    // The count of line breaks and the last sentence pin the tool's description, so an edit to the
    // text has to be made here as well.
    EXPECT_EQ(std::count(description.begin(), description.end(), '\n'), 23);
    // The first line break must come right after a carriage return, so the text uses CRLF endings.
    EXPECT_EQ(description.find("\n", 0) , description.find("\r\n") + 1);
    EXPECT_TRUE(description.ends_with("不要把查询过程里的细节说成法院已查控\r\n"));
    EXPECT_EQ(tool->input_schema().dump(), R"({"type":"object","properties":{},"additionalProperties":false})");

    // The tool gets the run lock and the setup through the managed state, both registered as
    // shared pointers. The test keeps its own pointer to the lock so that it can hold the permit
    // further down.
    commands::ManagedState state;
    auto lock = std::make_shared<bid_radar::BidRadarRunLock>();
    state.manage(lock);
    state.manage(std::make_shared<bid_radar::BidRadarRunSetup>(setup_with_tools()));
    host_tools::ToolCallContext context;
    context.database = db_;
    context.case_id = case_;
    context.managed_state = &state;

    // Even the right case id is refused as an argument; the tool takes its case from the
    // conversation.
    EXPECT_EQ(tool->call(core::Json{{"caseFileId", case_}}, context).error().text(), "参数错误:查中标不需要参数");
    host_tools::ToolCallContext other = context;
    // The tool was built for case_, so a context with another case must be refused.
    other.case_id = core::new_uuid_v4();
    EXPECT_EQ(tool->call(core::Json::object(), other).error().text(),
              "内部错误:查中标工具的案件与当前对话不一致，拒绝执行");
    host_tools::ToolCallContext bare = context;
    // Without managed state the tool can reach neither the lock nor the setup.
    bare.managed_state = nullptr;
    EXPECT_EQ(tool->call(nullptr, bare).error().text(), "内部错误:当前环境不能查中标");
    {
        auto running = lock->try_acquire();
        // The lookup's own refusal comes through unchanged behind the tool's error prefix.
        EXPECT_EQ(tool->call(core::Json::object(), context).error().text(), "内部错误:招标雷达正在抓取，稍后再查");
    }
    // Natural persons only: the answer without a search.
    add_debtor("李四", "natural_person");
    auto answer = tool->call(core::Json::object(), context);
    ASSERT_TRUE(answer) << answer.error().text();
    // The tool answers with text, which must parse as JSON and hold the same ten keys as the
    // lookup's answer.
    const auto json = core::Json::parse(answer->content);
    for (const char* key : {"caseFileId", "enterpriseTotal", "enterpriseChecked", "skippedNonEnterprise",
                            "searchResults", "newHits", "hits", "stopReason", "notes", "coverageNote"})
        EXPECT_TRUE(json.contains(key)) << key;
    EXPECT_TRUE(site_.searches().empty());
}

}  // namespace
}  // namespace qm::execution_leads
