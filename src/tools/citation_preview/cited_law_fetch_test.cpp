/*
 * Exercises the article fetch from the command table down to a fake legal-data service, and its
 * helpers directly. The fixture copies a sample knowledge base into a temporary folder, takes out
 * the note that would answer locally, and registers the database, paths and service families the
 * commands look up. Tests then send commands and check the JSON answer, the requests the fake
 * received, the notes on disk and the ledger rows. Two tests work without the fixture: one kills a
 * child process while it writes notes, the other checks the pure functions and the in-flight set.
 */
#include "tools/citation_preview/cited_law_fetch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "tools/citation_preview/commands.h"
#include "tools/citation_preview/legal_data_run.h"
#include "tools/citation_preview/legal_data_usage.h"
#include "tools/connector_road/assembly.h"
#include "tools/connector_road/road_test_support.h"
#include "foundation/db/host_scope.h"
#include "law/local_kb/local_kb_test_support.h"
#include "law/local_kb/regulation_writeback.h"
#include "foundation/settings/settings_store.h"

namespace qm::citation_preview {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Serves as the article answer and as part of the whole regulation, so the body shown must equal
// it whichever of the two it came from. It opens with its own heading, which sends it through the
// branch that cuts out an article.
const std::string k2018 =
    "第三条 公司是企业法人，有独立的法人财产，享有法人财产权。公司以其全部财产对公司的债务承担责任。\n"
    "有限责任公司的股东以其认缴的出资额为限对公司承担责任；股份有限公司的股东以其认购的股份为限对公司承担责任。";

// The fetch over the real road: the ledger, the legal-data family and the
// fake service on 127.0.0.1, with the sample knowledge base less its 2018
// company law note.
class CitedLawFetch : public connector_road::testing::RoadTest {
protected:
    void SetUp() override {
        RoadTest::SetUp();
        fs::copy(QM_CITATION_KB_DIR, kb, fs::copy_options::recursive);
        // With this note gone the local answer fails for the 2018 text, so the fetch has to go to
        // the service.
        fs::remove(kb / "法律/中华人民共和国公司法（2018年修正）.md");
        write_settings(std::nullopt);
        add_key("key-1");
        register_citation_preview_commands(table);
        managed.manage(std::make_shared<db::V5Database>(database()));
        managed.manage(std::make_shared<base::V5Paths>(paths));
        auto host = std::make_shared<connector_road::ConnectorRoadHost>();
        host->families = families;
        host->services = services;
        managed.manage(host);
        auto host_space = db::resolve_host_data_space(database().pool());
        ASSERT_TRUE(host_space) << host_space.error();
        // The commands below send this fixture's space by default. If the host resolved another
        // one, they would be refused as crossing data spaces and the tests would fail for the
        // wrong reason.
        ASSERT_EQ(*host_space, space);
        fake.set_data("/rh_ft_detail", Json{{"id", "F2018_3"},
                                            {"fgid", "F2018"},
                                            {"fgmc", "中华人民共和国公司法（2018年修正）"},
                                            {"ftnum", "第三条"},
                                            {"ssrq", "2018-10-26"},
                                            {"fbrq", "2018-10-26"},
                                            {"sxx", "现行有效"},
                                            {"content", k2018}});
        // The chapter line in front makes the article sit inside a longer text, so reading it back
        // from the stored note must find it by its heading.
        fake.set_data("/rh_fg_detail", Json{{"id", "F2018"},
                                            {"fgmc", "中华人民共和国公司法（2018年修正）"},
                                            {"ssrq", "2018-10-26"},
                                            {"fbrq", "2018-10-26"},
                                            {"sxx", "现行有效"},
                                            {"content", "第一章 总则\n" + k2018}});
    }
    void TearDown() override {
        // Lets go of any request the fake still holds before the base fixture is torn down.
        fake.release();
        std::error_code ec;
        fs::remove_all(kb, ec);
        RoadTest::TearDown();
    }
    // The knowledge base and the month's cap, as the settings file holds them.
    void write_settings(std::optional<std::uint32_t> limit) {
        local_kb::testing::configure_kb_root(kb.string());
        auto doc = settings::load_or_create_v5_settings(paths, base::AppVariant::Stable);
        ASSERT_TRUE(doc);
        settings::ensure_migrated(*doc).knowledge.yuandian_monthly_credit_limit = limit;
        ASSERT_TRUE(settings::update_v5_settings(paths, base::AppVariant::Stable, *doc));
        // The fixture's own settings object gets the cap as well as the file, so the two agree
        // whichever one a component reads.
        settings.migrated->knowledge.yuandian_monthly_credit_limit = limit;
    }
    commands::CommandAnswer command(const std::string& name, Json args) {
        // Fills in the fixture's space only when the test gave none, which lets a case name a
        // foreign space and see it refused.
        args["dataSpaceId"] = args.value("dataSpaceId", space);
        return commands::call_command(table, managed, {name, commands::CommandPayload::json(args), {}});
    }
    // Starts from a request that should succeed and overwrites single members. A null counts as a
    // value, so {"referDate", nullptr} really removes the date.
    commands::CommandAnswer fetch(Json args) {
        Json base{{"lawName", "中华人民共和国公司法"}, {"articleNumber", 3}, {"referDate", "2020-05-01"}, {"versionYear", 2018}};
        for (auto it = args.begin(); it != args.end(); ++it) base[it.key()] = it.value();
        return command("fetch_cited_law_article_v5", base);
    }
    // Gives failed assertions something to print: the error text, else the JSON, else an empty
    // string.
    static std::string text(const commands::CommandAnswer& a) {
        return a.error() ? a.error()->text() : (a.json() ? a.json()->dump() : std::string());
    }
    // The error code keeps a missing folder from throwing; the loop then has no entries and the
    // list is empty, which the refusal test relies on.
    std::vector<fs::path> notes() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(kb / "raw/notes", ec)) out.push_back(e.path());
        return out;
    }

    // A fresh id for each fixture keeps tests that run at the same time out of each other's files.
    fs::path kb = fs::temp_directory_path() / ("citation-kb-" + core::new_uuid_v4());
    commands::CommandTable table;
    commands::ManagedState managed;
};

TEST_F(CitedLawFetch, AGoodFetchIsApplicableAndLeavesTheRegulationInTheKnowledgeBase) {
    auto quote = command("quote_cited_law_fetch_v5", Json::object());
    ASSERT_TRUE(quote.ok()) << text(quote);
    // Comparing the dumped text also fixes the order of the members and the null for a month
    // without a cap. The 6 covers both reads; the refusal cases below show the article read alone
    // costing 1.
    EXPECT_EQ(quote.json()->dump(), R"({"estimatedCredits":6,"used":0,"limit":null})");

    auto a = fetch(Json::object());
    ASSERT_TRUE(a.ok()) << text(a);
    const Json& r = *a.json();
    EXPECT_EQ(r["status"], "applicable") << r.dump();
    EXPECT_EQ(r["title"], "公司法 第三条");
    EXPECT_EQ(r["body"], k2018);
    EXPECT_EQ(r["creditsUsed"], 6);
    EXPECT_EQ(r["implementDate"], "2018-10-26");
    // No message means that the second step brought the whole regulation back without trouble.
    EXPECT_TRUE(r["message"].is_null());
    // Asserted, not just expected, because the next lines take the first recorded request and need
    // one to exist.
    ASSERT_EQ(fake.count("/rh_ft_detail"), 1u);
    EXPECT_EQ(fake.seen().front().json["ftnum"], "第三条");
    EXPECT_EQ(fake.seen().front().json["refer_date"], "2020-05-01");
    const auto written = notes();
    // One note for the whole regulation, although a single article was asked for.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written.front().filename().string().starts_with("[元典法规] 中华人民共和国公司法"));

    // The month (the road's clock) now counts the fetch; the run that made it is closed.
    auto usage = legal_data_month_usage(database(), std::nullopt, *clock);
    ASSERT_TRUE(usage) << usage.error();
    EXPECT_EQ(usage->used, 6u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_runs WHERE state = 'running' AND json_extract(envelope_json, "
                    "'$.invocation.purpose') = 'cited_law_fetch'"),
              0);
    // Fetched once, the next question is answered locally, at no cost.
    auto again = fetch(Json::object());
    ASSERT_TRUE(again.ok()) << text(again);
    EXPECT_EQ((*again.json())["status"], "applicable");
    EXPECT_EQ((*again.json())["creditsUsed"], 0);
    EXPECT_EQ(fake.count("/rh_ft_detail"), 1u);
}

// Runs the cases in one fixture, so data set on the fake stays until a later case replaces it. The
// refusals come first and need no service data.
TEST_F(CitedLawFetch, RefusalsAndOutcomesWithoutAGoodArticle) {
    // A filled error means that the command itself must fail with that text. An empty one means
    // that it succeeds and reports the status and message given here.
    struct Case {
        const char* what;
        Json args;
        std::optional<Json> data;  // of the article read
        std::string error, status, message;
    };
    // Today is the closest date that must still be refused, because the judgment has to lie
    // strictly in the past.
    const std::string today = format_civil_date(today_in_china());
    const std::vector<Case> cases = {
        {"today's date", {{"referDate", today}}, std::nullopt, std::string(kNeedJudgmentDate), "", ""},
        {"no date", {{"referDate", nullptr}}, std::nullopt, std::string(kNeedJudgmentDate), "", ""},
        {"another data space", {{"dataSpaceId", "elsewhere"}}, std::nullopt, "拒绝跨数据空间取回法条", "", ""},
        {"an article out of range", {{"articleNumber", 10000}}, std::nullopt, "法条身份无法识别", "", ""},
        {"another version",
         {{"referDate", "2020-05-03"}},
         Json{{"fgid", "F2023"}, {"fgmc", "中华人民共和国公司法（2023年修订）"}, {"fbrq", "2023-12-29"},
              {"content", "第三条 公司是企业法人。"}},
         "", "version_mismatch", "元典按判决日期取到的是2023修订版本，不是判决写的2018年版本。"},
        {"a cut text",
         {{"referDate", "2020-05-04"}},
         Json{{"fgid", "F2018"}, {"fgmc", "中华人民共和国公司法（2018年修正）"}, {"content", "公司是企业法人…"}},
         "", "not_found", "元典返回的内容无法确认是这一条，没有采用。"},
        {"no text", {{"referDate", "2020-05-05"}}, Json{{"fgmc", "中华人民共和国公司法"}}, "", "not_found", "元典没有取到这一条的原文。"},
    };
    for (const auto& c : cases) {
        // Cases without data leave the fake's article as it is; their refusal has to come from the
        // request alone.
        if (c.data) fake.set_data("/rh_ft_detail", *c.data);
        auto a = fetch(c.args);
        if (!c.error.empty()) {
            ASSERT_FALSE(a.ok()) << c.what;
            EXPECT_EQ(a.error()->text(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(a.ok()) << c.what << ": " << text(a);
        EXPECT_EQ((*a.json())["status"], c.status) << c.what;
        EXPECT_EQ((*a.json())["message"], c.message) << c.what;
        // The article read is charged even when its text is not accepted. It stays at 1 because
        // the whole regulation is not requested after that.
        EXPECT_EQ((*a.json())["creditsUsed"], 1) << c.what;
    }
    EXPECT_EQ(fake.count("/rh_fg_detail"), 0u);  // no whole regulation after a refused article
    EXPECT_TRUE(notes().empty());
}

TEST_F(CitedLawFetch, AReachedCapSendsNothing) {
    // With nothing used yet, a cap of 0 is already reached, so no earlier spending has to be set
    // up.
    write_settings(0);
    auto quote = command("quote_cited_law_fetch_v5", Json::object());
    EXPECT_EQ(quote.json()->dump(), R"({"estimatedCredits":6,"used":0,"limit":0})");
    auto a = fetch(Json::object());
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error()->text(), "本月元典积分已到上限，这一条没有取回。");
    // The refusal must happen on this side: the fake sees no request at all.
    EXPECT_EQ(fake.count("/rh_ft_detail"), 0u);
    // The refused fetch left no mark behind.
    write_settings(std::nullopt);
    // Asks for the same article under the same conditions. Had the refused fetch kept its key,
    // this would answer that a fetch is in progress.
    auto b = fetch(Json::object());
    ASSERT_TRUE(b.ok()) << text(b);
}

// Shows that the second request is turned away at once and does not wait behind the first for the
// lock on metered calls.
TEST_F(CitedLawFetch, ASecondFetchOfTheSameArticleIsRefusedWhileTheFirstRuns) {
    qm::testing::FakeYuandian::Scripted held;
    // Keeps the fake's answer back, so the first fetch stays in progress for as long as the test
    // needs.
    held.hold = true;
    fake.script("/rh_ft_detail", held);
    auto first = std::async(std::launch::async, [&] { return fetch(Json::object()); });
    // Once the service has seen the request, the first fetch must already hold its key. Without
    // this wait the second could start earlier and be the one let through.
    ASSERT_TRUE(fake.wait_for_requests("/rh_ft_detail", 1));
    auto second = fetch(Json::object());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error()->text(), kFetchInFlight);
    // Has to come before first.get(), which would otherwise wait for an answer that is being held
    // back.
    fake.release();
    EXPECT_TRUE(first.get().ok());
    // Once it ended, the same article may be fetched again.
    auto after = fetch(Json::object());
    EXPECT_TRUE(after.ok()) << text(after);
}

// A note is written whole or not at all: a process killed while it writes
// leaves the old text or the new one, never a part.
TEST(CitedLawFetchNotes, AKilledWriterLeavesNoTornNote) {
    const fs::path root = fs::temp_directory_path() / ("citation-kb-" + core::new_uuid_v4());
    fs::create_directories(root);
    std::string body;
    // 4000 articles of more than 400 bytes each make over 1.6 MB, so that writing takes long
    // enough for a kill to have a chance of landing in the middle.
    for (int i = 1; i <= 4000; ++i) body += "第" + std::to_string(i) + "条 " + std::string(400, 'x') + "\n";
    const Json detail{{"data", {{"id", "BIG"}, {"fgmc", "测试法"}, {"content", body}}}};
    for (int round = 0; round < 5; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child writes the same note again and again and leaves this loop only by being
            // killed, so it never runs on into the rest of the test program.
            for (;;) (void)local_kb::ingest_regulation_detail(root, detail);
        }
        // Waits 20, 35, 50, 65 and 80 milliseconds over the five rounds, so the kill falls at
        // different points of the writing.
        usleep(20'000 + round * 15'000);
        kill(child, SIGKILL);
        int status = 0;
        // Collects the child, so it has ended for certain before the folder is read.
        waitpid(child, &status, 0);
        // A writer killed before its first note has made no folder yet.
        std::error_code listing;
        for (const auto& e : fs::directory_iterator(root / "raw/notes", listing)) {
            // A killed writer may leave its temporary file behind. That is no note, so other
            // extensions are passed over.
            if (e.path().extension() != ".md") continue;
            const std::string text = local_kb::testing::read_all(e.path());
            // The note may carry its own header before the text, so the end is compared: a file
            // cut short would lack the last articles. Every round writes the same text, so old and
            // new content pass alike.
            EXPECT_TRUE(text.ends_with(body)) << "round " << round << ": " << text.size() << " bytes";
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

// Covers the edges of the helpers without a database or a service.
TEST(CitedLawFetchPieces, QueryNamesYearsAndExcerpts) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"民法典", "中华人民共和国民法典"},
        {"民事诉讼法解释", "最高人民法院关于适用《中华人民共和国民事诉讼法》的解释"},
        {"中华人民共和国公司法", "中华人民共和国公司法"},
        {"个人信息出境标准合同办法", "个人信息出境标准合同办法"},
        {"刑法", "中华人民共和国刑法"},
    };
    // Article 1 serves for all names, since only the name to be sent is under test. 个人信息出境标准合同办法
    // checks that a name ending in 办法 gets no state prefix.
    for (const auto& [given, sent] : names) EXPECT_EQ(cited_law_lookup(given, 1)->query_name, sent) << given;
    // No fgid is given, so the number must come from the part of the id before its underscore;
    // with "_2" that part is empty and nothing may be returned.
    EXPECT_EQ(read_regulation_detail(Json{{"data", {{"id", "12345_2"}}}}).fgid, "12345");
    EXPECT_FALSE(read_regulation_detail(Json{{"data", {{"id", "_2"}}}}).fgid.has_value());
    EXPECT_EQ(leading_year("2021-01-01"), 2021);
    EXPECT_EQ(first_four_digit_year("2018年修正"), 2018);
    EXPECT_EQ(fetched_article_excerpt("  甲乙丙  ", 3), "甲乙丙");
    // The text has headings, but none for article 3, so it must not be handed back whole as the
    // unheaded text above is.
    EXPECT_FALSE(fetched_article_excerpt("第二条 甲\n第四条 乙", 3));
    EXPECT_FALSE(fetched_article_excerpt("甲乙...", 3));
    const CivilDate today{2026, 3, 10};
    // The two dates lie on either side of the limit: the day itself is refused, the day before is
    // accepted.
    EXPECT_FALSE(require_past_judgment_date("2026-03-10", today));
    EXPECT_TRUE(require_past_judgment_date("2026-03-09", today));
    ASSERT_TRUE(begin_cited_law_fetch("k"));
    EXPECT_EQ(begin_cited_law_fetch("k").error(), kFetchInFlight);
    end_cited_law_fetch("k");
    EXPECT_TRUE(begin_cited_law_fetch("k"));
    // The set belongs to the whole process, so the key is given back here and does not linger for
    // other tests.
    end_cited_law_fetch("k");
}

// An agent turn's legal-data call runs over the same road under the turn's
// own run: the article comes back with its receipt, the call is in the
// ledger under that run, and the run is settled once.
TEST_F(CitedLawFetch, AnAgentTurnsArticleCallIsRecordedUnderItsOwnRun) {
    // Both ids are new, so the ledger queries below can count only what this test wrote.
    const std::string session = core::new_uuid_v4(), turn_run = core::new_uuid_v4();
    YuandianRunModel model;
    model.provider_id = "deepseek";
    model.model_id = "deepseek-chat";
    auto identity = establish_yuandian_run_identity(database(), YuandianRunKind::independent, space, session, turn_run,
                                                    std::nullopt, model);
    ASSERT_TRUE(identity) << identity.error();
    // The workspace id is derived from the session, not from the turn's run.
    EXPECT_EQ(identity->workspace_id, "independent-pi:" + session);
    const Json args{{"fgmc", "中华人民共和国公司法"}, {"ftnum", "第三条"}, {"refer_date", "2019-05-06"}};
    auto result = run_yuandian_tool_call({families, services}, *identity, "yuandian_get_law_article", "call-1", args,
                                         std::string(core::new_uuid_v4()));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_NE(result->content.find("公司是企业法人"), std::string::npos) << result->content;
    EXPECT_NE(result->content.find("_quillmark_cite_receipt"), std::string::npos);
    // Exactly one ledger row under the turn's run id: the call is neither missing nor recorded
    // twice.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM connector_invocations WHERE run_id = '" + turn_run + "'"), "1");
    settle_yuandian_run(database(), *identity, "completed");
    // Settling again with another state must change nothing; the run keeps the first result,
    // "completed".
    settle_yuandian_run(database(), *identity, "failed");
    EXPECT_EQ(scalar("SELECT state FROM agent_runs WHERE id = '" + turn_run + "'"), "completed");
}

}  // namespace
}  // namespace qm::citation_preview
