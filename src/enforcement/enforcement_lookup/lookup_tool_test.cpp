// The tool over its own database, case folder and the fake site.
#include "enforcement/enforcement_lookup/lookup_tool.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/base/log_test_support.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "enforcement/enforcement_lookup/engine_test_support.h"
#include "fakes/fake_enforcement_site.h"
#include "case/home_board/home_board_test_support.h"
#include "documents/pdf/pdf.h"
#include "workspace/workbench/records.h"
#include "workspace/workbench/workspaces.h"

namespace qm::enforcement_lookup {
namespace {

namespace fs = std::filesystem;

// A number whose check character is valid. Receipts may show it just as its first six characters,
// eight asterisks and its last four, so tests search the raw answer for this full value.
constexpr std::string_view kId = "11010519491231002X";
// Shares its first seventeen characters with kId and differs in the last, 1 instead of X, so a
// refusal comes from the check digit and not from length or shape.
constexpr std::string_view kIdBadCheck = "110105194912310021";
constexpr std::string_view kCode = "91440300708461136T";

// Gives each test its own database, fake site, event hub and registry. binding() and context()
// describe the same case and must agree, because the tool refuses a run whose context names
// another case. call() returns the raw result for tests that expect an error, answer() the parsed
// receipt for those that expect success.
class LookupToolTest : public home_board::testing::HomeBoardFixture {
protected:
    void SetUp() override {
        HomeBoardFixture::SetUp();
        // A fatal failure in the base SetUp merely returns from that function, so without this
        // check the lines below would use a database that may not be there.
        if (HasFatalFailure()) return;
        case_id = add_case(core::new_uuid_v4(), "张三借款执行案");
        workspace_id = workspace(workbench::WorkspaceScope::for_case(case_id));
        // Some tests run the tool on a thread of their own, so the list is filled under the lock.
        // An event is kept as its kind, a space and its scope, with "?" for a field that is
        // absent.
        hub.subscribe([this](const std::string&, const Json& payload) {
            std::lock_guard g(mu);
            events.push_back(payload.value("kind", "?") + " " + payload.value("scope", "?"));
        });
    }
    // Creates the workspace in a transaction of its own and commits before returning, so the tool
    // finds the row. A failure is recorded in the test and gives an empty id.
    std::string workspace(const workbench::WorkspaceScope& scope) {
        auto txn = db::begin_immediate_transaction(*db_);
        EXPECT_TRUE(txn);
        auto w = workbench::create_workbench_workspace(txn->conn(), "工作台", space_, principal_, scope);
        EXPECT_TRUE(w) << w.error().text();
        EXPECT_TRUE(txn->commit());
        return w ? w->id : std::string();
    }
    // Without an owner the folder belongs to the fixture's case. The owner's id is part of the
    // folder name, so two cases in one test get separate folders. A test that leaves this call out
    // gets the answer for a missing material root.
    fs::path add_material_root(std::optional<std::string> owner = std::nullopt) {
        const std::string owner_case = owner.value_or(case_id);
        const fs::path root = dir_.path() / ("案件材料-" + owner_case);
        fs::create_directories(root);
        exec("INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
             "file_identity, confirmed_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space_ + "', 'case', '" +
             owner_case + "', '" + root.string() + "', '" + root.string() +
             "', 'linux:1:2', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
        return root;
    }
    // Everything a lookup needs except find_browser, which stays empty so that the tool searches
    // for the local browser itself. With in_case false the test must have filled standalone_ws
    // first, otherwise the workspace id is empty.
    LookupToolBinding binding(bool in_case = true) {
        LookupToolBinding b;
        b.data_space_id = space_;
        b.principal_id = principal_;
        b.workspace_id = in_case ? workspace_id : standalone_ws;
        // Leaving case_id unset is what turns the binding into one for a writing-materials
        // workspace.
        if (in_case) b.case_id = case_id;
        b.paths = paths_;
        b.app = &hub;
        b.locate_runtime = [] { return std::optional<fs::path>(QM_RUNTIME_EXE); };
        b.runtime_missing_message = "未安装";
        b.site_base_url = site.base_url();
        b.registry = &registry;
        // Counts the calls instead of scanning, so a test can check how often a run asks for a
        // rescan.
        b.rescan_materials = [this](std::string_view, std::string_view) -> std::expected<void, std::string> {
            ++rescans;
            return {};
        };
        return b;
    }
    host_tools::ToolCallContext context(bool in_case = true) {
        host_tools::ToolCallContext ctx;
        ctx.database = db_;
        if (in_case) ctx.case_id = case_id;
        return ctx;
    }
    // Builds a new tool for each call, so what lasts between calls lives in the registry and the
    // database. A missing binding is replaced by the default one; the refusal of an unbound tool
    // therefore can't be tested through here.
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& args, std::optional<LookupToolBinding> b = std::nullopt,
                                                        std::optional<host_tools::ToolCallContext> ctx = std::nullopt) {
        auto tool = enforcement_person_lookup_tool(b ? std::move(b) : binding());
        return tool->call(args, ctx ? *ctx : context());
    }
    // For calls that should succeed. An error is recorded as a test failure with its text, and the
    // caller gets a null Json.
    Json answer(const Json& args, std::optional<LookupToolBinding> b = std::nullopt,
                std::optional<host_tools::ToolCallContext> ctx = std::nullopt) {
        auto r = call(args, std::move(b), std::move(ctx));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
        if (!r) return Json();
        auto j = core::parse_json(r->content);
        EXPECT_TRUE(j.has_value());
        return j ? *j : Json();
    }

    qm::testing::FakeEnforcementSite site;
    commands::EventHub hub;
    std::mutex mu;
    std::vector<std::string> events;
    // Passed in through binding() instead of the process's registry, so progress and the engine
    // slot of one test don't reach the next.
    EnforcementLookupRegistry registry;
    std::string case_id, workspace_id, standalone_ws;
    int rescans = 0;
};

Json zhang(std::string_view id = kId) { return Json{{"name", "张三"}, {"idCard", id}}; }

TEST_F(LookupToolTest, ArgumentErrors) {
    // Well-formed arguments with values the tool refuses, each with its own message. The limits
    // are tested from both sides, with no person and with four. " x " is reported as x, so the
    // value is trimmed first, and a name of two blanks counts as empty.
    struct Case {
        Json args;
        std::string message;
    } cases[] = {
        {Json::object(), "people 需要 1..=3 个主体（自然人或企业）"},
        {Json{{"people", {zhang(), zhang(), zhang(), zhang()}}}, "people 需要 1..=3 个主体（自然人或企业）"},
        {Json{{"people", {zhang()}}, {"categories", {"XGL"}}}, "未知查询类别: XGL"},
        {Json{{"people", {{{"name", "张三"}, {"subjectKind", " x "}}}}},
         "people[].subjectKind 只支持 natural_person / enterprise，收到：x"},
        {Json{{"people", {{{"name", "  "}, {"idCard", kId}}}}}, "people[].name 不能为空"},
    };
    for (const Case& c : cases) {
        auto r = call(c.args);
        ASSERT_FALSE(r.has_value()) << c.args.dump();
        EXPECT_EQ(r.error().kind, host_tools::HostToolError::Kind::InvalidArguments);
        EXPECT_EQ(r.error().message, c.message) << c.args.dump();
    }
    // Arguments of the wrong shape: an unknown key at the top, an unknown key in a person, and a
    // person without a name. They share one general message and the detail goes into the hint,
    // unlike the blank name above, which has a message of its own.
    for (const Json& extra : {Json{{"people", {zhang()}}, {"extra", 1}},
                              Json{{"people", {{{"name", "张三"}, {"idCard", kId}, {"phone", "1"}}}}},
                              Json{{"people", {{{"idCard", kId}}}}}}) {
        auto r = call(extra);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "执行信息核查参数无效");
        // The hint starts with the colon because the text for the model is message and hint
        // joined, as the next check shows.
        EXPECT_TRUE(r.error().hint.starts_with("：")) << r.error().hint;
        EXPECT_TRUE(host_tools::model_error_text(r.error()).starts_with("参数错误:执行信息核查参数无效：")) << model_error_text(r.error());
        // The parse detail must not repeat the credential that stood in the arguments.
        EXPECT_EQ(r.error().hint.find(kId), std::string::npos);
    }
    auto other = context();
    other.case_id = "another-case";
    auto r = call(Json{{"people", {zhang()}}}, std::nullopt, other);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "执行信息核查案件与当前 Host run 不一致");
    // The arguments are empty too, yet the answer is about the binding, so the binding is checked
    // before the arguments.
    auto unbound = enforcement_person_lookup_tool(std::nullopt)->call(Json::object(), context());
    EXPECT_EQ(unbound.error().message, "执行信息核查尚未绑定当前 Host run，拒绝执行");
    // list_candidates examines neither people nor categories.
    EXPECT_EQ(answer(Json{{"action", "list_candidates"}, {"categories", {"nope"}}})["status"], "candidates");
}

// Goes through what a lookup needs in the order the tool checks it: credential, browser, runtime,
// material root. Each step supplies what the earlier ones lacked, so the next missing thing
// decides the answer. Changing the order of the checks in the tool changes these results.
TEST_F(LookupToolTest, NotStartedAnswers) {
    // A wrong check digit: nothing starts, the site sees nothing.
    Json r = answer(Json{{"people", {zhang(kIdBadCheck)}}});
    EXPECT_EQ(r["status"], "not_started");
    EXPECT_EQ(r["reason_code"], "enforcement_lookup_id_required");
    EXPECT_EQ(r["people"][0]["status"], "id_required");
    EXPECT_TRUE(site.page_loads().empty());
    // An identity number given as an organisation code.
    r = answer(Json{{"people", {{{"name", "某公司"}, {"orgCode", kId}}}}});
    // An identity number has eighteen characters like an organisation code, so length alone
    // doesn't let it through. The subject kind was not given and follows from the use of orgCode.
    EXPECT_EQ(r["people"][0]["status"], "id_required");
    EXPECT_EQ(r["people"][0]["subjectKind"], "enterprise");
    // No browser.
    LookupToolBinding b = binding();
    // A finder that finds nothing, not an empty function: an empty one would start the default
    // search and might find a browser on this machine.
    b.find_browser = [] { return std::optional<fs::path>(); };
    r = answer(Json{{"people", {zhang()}}}, b);
    EXPECT_EQ(r["reason_code"], "browser_missing");
    // At this point "queried" says that the credential was accepted, not that a page was read; the
    // reason code above tells why nothing ran.
    EXPECT_EQ(r["people"][0]["status"], "queried");
    EXPECT_EQ(r["people"][0]["idCardMasked"], "110105********002X");
    // No runtime.
    b = binding();
    // Any existing program will do as the browser here, since the run ends at a later check before
    // a browser is started.
    b.find_browser = [] { return std::optional<fs::path>("/bin/sh"); };
    b.locate_runtime = [] { return std::optional<fs::path>(); };
    // A missing runtime is a tool error and not a "not_started" receipt, hence call() instead of
    // answer().
    auto missing = call(Json{{"people", {zhang()}}}, b);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "内部错误:执行信息核查需要随包运行时：未安装");
    // No material root: no work folder either.
    b = binding();
    b.find_browser = [] { return std::optional<fs::path>("/bin/sh"); };
    r = answer(Json{{"people", {zhang()}}}, b);
    EXPECT_EQ(r["reason_code"], "case_material_root_missing");
    // The material root is checked before the work folder is made, so a refused run leaves nothing
    // behind on disk.
    EXPECT_FALSE(fs::exists(paths_.runtime_dir / "enforcement-lookup"));
    // The site counts over the whole test, so this covers the four later attempts as well as the
    // first.
    EXPECT_TRUE(site.page_loads().empty());
}

TEST_F(LookupToolTest, CandidatesWithoutOverview) {
    const Json r = answer(Json{{"action", "list_candidates"}});
    EXPECT_EQ(r["naturalPersonCount"], 0);
    EXPECT_EQ(r["enterpriseCount"], 0);
    EXPECT_TRUE(r["note"].get<std::string>().starts_with("本案总览还没生成"));
    // A diligence case is told the same, without the diligence addition.
    auto b = binding();
    b.case_is_diligence = [](std::string_view, std::string_view) { return true; };
    // The same note as without the diligence flag: while there is no overview, the flag must not
    // change the text.
    EXPECT_EQ(answer(Json{{"action", "list_candidates"}}, b)["note"], r["note"]);
}

TEST_F(LookupToolTest, CandidatesFromTheTrustedProjection) {
    home_board::testing::add_trusted_timeline_rows(
        *db_, space_, case_id,
        {{"a", R"({"name":"张三","role":"被执行人","id_no":"11010519491231002X"})"},
         {"b", R"({"name":"李四","role":"申请执行人"})"},
         {"c", R"({"name":"深圳某某科技有限责任公司","role":"被执行人","id_no":"91440300708461136T"})"}});
    // The helper stores its rows under another table name; they are moved to party_contacts, where
    // the candidate list looks for parties.
    seed("UPDATE case_overview_host_projection_rows SET table_name = 'party_contacts' WHERE projection_id = 'proj-" +
         case_id + "'");
    const Json r = answer(Json{{"action", "list_candidates"}});
    // Three parties go in and two come out: the applicant for enforcement is left out, the two
    // persons subject to enforcement stay.
    ASSERT_EQ(r["candidates"].size(), 2u) << r.dump();
    EXPECT_EQ(r["candidates"][0]["idCardMasked"], "110105********002X");
    EXPECT_EQ(r["candidates"][1]["orgCodeMasked"], "914403********136T");
    EXPECT_EQ(r.dump().find(kCode), std::string::npos);
    // A bare name takes its credential from the list.
    LookupToolBinding b = binding();
    // Without a browser the run stops after the credentials are settled, so name matching can be
    // tested on a machine without Chromium.
    b.find_browser = [] { return std::optional<fs::path>(); };
    // The name is typed with a blank and with the shorter company ending, and still matches the
    // listed party. The receipt carries the listed name, and the credential and subject kind come
    // from the list as well.
    const Json receipt = answer(Json{{"people", {{{"name", "深圳某某科技 有限公司"}}}}}, b);
    EXPECT_EQ(receipt["people"][0]["name"], "深圳某某科技有限责任公司");
    EXPECT_EQ(receipt["people"][0]["status"], "queried");
    EXPECT_EQ(receipt["people"][0]["subjectKind"], "enterprise");
}

// The lawyer's corrections of the overview's party rows count over what the
// report said: a corrected credential, a corrected role, our own side.
TEST_F(LookupToolTest, CandidatesTakeTheLawyersCorrections) {
    // The starting rows are each wrong in one way for the corrections below: the first has a bad
    // check digit, the second stands on the applicant's side, the third counts as an opponent.
    home_board::testing::add_trusted_timeline_rows(
        *db_, space_, case_id,
        {{"a", R"({"name":"张三","role":"被执行人","id_no":"110105194912310021"})"},
         {"b", R"({"name":"李四","role":"申请执行人"})"},
         {"c", R"({"name":"深圳某某科技有限责任公司","role":"被执行人","id_no":"91440300708461136T"})"}});
    seed("UPDATE case_overview_host_projection_rows SET table_name = 'party_contacts' WHERE projection_id = 'proj-" +
         case_id + "'");
    // Stores one manual correction for a row, addressed by its logical key. The value is JSON
    // text, so a string needs its own quotation marks inside while true does not.
    const auto correct = [&](const std::string& key, const std::string& field, const std::string& value) {
        seed("INSERT INTO case_overview_projection_value_overrides (id, data_space_id, case_file_id, table_name, "
             "logical_key, field_name, value_json, report_value_json, value_source, source_report_version, revision, "
             "created_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space_ + "', '" + case_id +
             "', 'party_contacts', '" + key + "', '" + field + "', '" + value + "', 'null', 'manual', 1, 1, 'x', 'x')");
    };
    correct("a", "id_no", "\"11010519491231002X\"");
    correct("b", "role", "\"被执行人\"");
    correct("c", "is_our_side", "true");
    const Json r = answer(Json{{"action", "list_candidates"}});
    // Still two candidates, but not the same two: the corrected role brings the second party in,
    // and the mark as our own side takes the company out, which is why the enterprise count below
    // is 0.
    ASSERT_EQ(r["candidates"].size(), 2u) << r.dump();
    EXPECT_EQ(r["candidates"][0]["name"], "张三");
    EXPECT_EQ(r["candidates"][0]["hasValidCredential"], true);
    EXPECT_EQ(r["candidates"][0]["idCardMasked"], "110105********002X");
    EXPECT_EQ(r["candidates"][1]["name"], "李四");
    EXPECT_EQ(r["candidates"][1]["role"], "被执行人");
    EXPECT_EQ(r["enterpriseCount"], 0);
}

TEST_F(LookupToolTest, ALookupArchivesReportsDocumentsAndSnapshots) {
    if (!find_local_browser_executable()) GTEST_SKIP() << "no Chromium";
    const fs::path root = add_material_root();
    // Records exist in one category only, so the same run also shows what a page without records
    // looks like.
    site.script(std::string(kId), "shixin", {.rows = 25});
    const std::string text = [&] {
        auto r = call(Json{{"people", {zhang()}}});
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
        return r ? r->content : std::string();
    }();
    auto parsed = core::parse_json(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    const Json& r = *parsed;
    // Keys ascending, masked credential, never the full one.
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(text.find(kId), std::string::npos);
    EXPECT_EQ(r["status"], "completed") << text;
    const Json& person = r["people"][0];
    EXPECT_EQ(person["idCardMasked"], "110105********002X");
    // No categories were given, and the default is three pages.
    ASSERT_EQ(person["pages"].size(), 3u);
    EXPECT_EQ(person["pages"][0]["status"], "ok");
    EXPECT_EQ(person["pages"][0]["total"], 25);
    EXPECT_EQ(person["pages"][1]["status"], "ok");
    // A page without records is a successful result with total 0, not a failure.
    EXPECT_EQ(person["pages"][1]["total"], 0);
    // artifactDir is relative to the material root, so the receipt shows no absolute path. Cutting
    // off the fixed first part leaves the run's own folder name.
    const std::string folder_name = r["artifactDir"].get<std::string>().substr(std::string("执行信息核查/").size());
    EXPECT_TRUE(folder_name.ends_with("_张三_002X")) << folder_name;
    const fs::path folder = root / "执行信息核查" / folder_name;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"张三_失信.pdf", "张三_失信_（2024）粤0304执1000号.pdf",
                                               "张三_执行信息核查报告.md", "张三_执行案件.pdf", "张三_限高.pdf"}));
    std::ifstream report(folder / "张三_执行信息核查报告.md");
    const std::string md((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
    // The whole report against the one committed, its time line aside.
    {
        const std::string marker = "- 查询时间：";
        const size_t at = md.find(marker);
        ASSERT_NE(at, std::string::npos) << md;
        const size_t end = md.find('\n', at);
        // Replaces the rest of the time line with "{time}", since it is the part of the report
        // that differs from run to run.
        const std::string comparable = md.substr(0, at + marker.size()) + "{time}" + md.substr(end);
        const std::string golden_path = std::string(QM_ENFORCEMENT_LOOKUP_TESTDATA) + "/report_zhang_san.md";
        // With QM_WRITE_GOLDEN set, the committed report is overwritten and then read back, so the
        // comparison passes whatever the report says. Set it only to accept an intended change,
        // and read the difference before committing it.
        if (std::getenv("QM_WRITE_GOLDEN")) std::ofstream(golden_path, std::ios::binary) << comparable;
        std::ifstream in(golden_path, std::ios::binary);
        const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(comparable, golden);
    }
    // The evidence is whole: every PDF opens.
    for (const auto& n : names)
        if (n.ends_with(".pdf")) EXPECT_TRUE(pdf::check_pdf_opens(folder / n).has_value()) << n;
    // Names the report alone; the PDF evidence lies in the folder but is not listed here.
    EXPECT_EQ(r["reportFiles"], Json::array({"张三_执行信息核查报告.md"}));
    ASSERT_EQ(r["documentIds"].size(), 1u);
    EXPECT_EQ(db::testing::scalar_text_on(*db_, "SELECT title FROM workbench_documents WHERE id = '" +
                                                    r["documentIds"][0].get<std::string>() + "'")
                  .value_or(""),
              "执行信息核查·张三（" + folder_name.substr(0, 10) + "）");
    EXPECT_EQ(db::testing::scalar_int_on(*db_, "SELECT count(*) FROM enforcement_lookup_person_snapshots WHERE case_file_id = '" +
                                                   case_id + "' AND person_key = '张三' AND id_card_masked = '110105********002X'"),
              1);
    // One rescan for the whole run, though it archived five files.
    EXPECT_EQ(rescans, 1);
    {
        std::lock_guard g(mu);
        EXPECT_NE(std::find(events.begin(), events.end(), "case-data-changed materials"), events.end());
    }
    // The run's work folder is gone; the progress stays readable, finished.
    EXPECT_TRUE(fs::is_empty(paths_.runtime_dir / "enforcement-lookup"));
    // The registry keeps the progress after the run has ended, so the workbench can still show how
    // it went.
    const auto progress = select_enforcement_lookup_progress(registry, case_id);
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(progress->phase, "finished");
    EXPECT_EQ(progress->people[0].pages[0].state, "ok");
}

// A person whose snapshot row is refused (a name longer than the table
// takes) ends the snapshots with one log line: the persons after it are not
// stored either, while both still get their reports. The long Chinese name
// still fits the file system's name limit in the archive.
TEST_F(LookupToolTest, ARefusedSnapshotRowEndsTheSnapshotsOfTheRun) {
    if (!find_local_browser_executable()) GTEST_SKIP() << "no Chromium";
    add_material_root();
    std::string long_name;
    // 81 characters of three bytes each make 243 bytes. The report's ending "_执行信息核查报告.md" adds
    // 28, which gives 271 and passes the usual limit of 255 bytes for a name, so the archive has
    // to shorten it.
    for (int i = 0; i < 81; ++i) long_name += "甲";
    // Taken before the call, so that the count at the end sees the lines of this run alone.
    const base::testing::LogMark mark;
    // The refused name must come first: with the enterprise in front, its snapshot would be stored
    // before the refusal and the count below would be 1.
    auto r = answer(Json{{"people",
                          {{{"name", long_name}, {"idCard", kId}},
                           {{"name", "某某贸易有限责任公司"}, {"subjectKind", "enterprise"}, {"orgCode", kCode}}}},
                         {"categories", {"xgl"}}});
    // A snapshot that can't be stored does not change the status of the lookup.
    ASSERT_EQ(r["status"], "completed") << r.dump();
    ASSERT_EQ(r["people"].size(), 2u);
    EXPECT_EQ(r["people"][0]["pages"][0]["status"], "ok");
    EXPECT_EQ(r["people"][1]["pages"][0]["status"], "ok");
    EXPECT_EQ(r["reportFiles"].size(), 2u) << r.dump();
    EXPECT_EQ(db::testing::scalar_int_on(*db_, "SELECT count(*) FROM enforcement_lookup_person_snapshots WHERE case_file_id = '" +
                                                   case_id + "'"),
              0);
    EXPECT_EQ(mark.lines_with("[enforcement-lookup] snapshot persist failed: 核查快照落库失败：").size(), 1u);
}

// The program killed with -9 while a lookup waits for the lawyer: the
// test below runs this very program again as the process that is killed.
constexpr const char* kKilledChild = "QM_ENFORCEMENT_LOOKUP_KILLED_CHILD";

TEST_F(LookupToolTest, KilledChildWaitsForTheLawyer) {
    // The variable is both the switch and the path of the file through which the child reports. In
    // an ordinary run it is not set and the test is skipped.
    const char* marker = std::getenv(kKilledChild);
    if (!marker) GTEST_SKIP() << "run by the killed-program test";
    const fs::path root = add_material_root();
    site.script(std::string(kId), "xgl", {.rows = 1, .captcha = true});
    // call() blocks this thread until the lookup ends, so a second one watches the progress and
    // reports once the lookup waits at the captcha.
    std::thread watch([&] {
        for (;;) {
            const auto p = select_enforcement_lookup_progress(registry, case_id);
            if (p && p->needs_human) {
                pid_t group = 0;
                {
                    // The engine's process id belongs to the registry entry and is read under the
                    // registry's lock, as the lookup is running on the other thread.
                    std::lock_guard g(registry.mu);
                    group = registry.entries.at(p->run_id).engine_pid;
                }
                const Json told = {{"group", group}, {"root", root.string()}, {"home", dir_.path().string()}};
                // Written under another name and then renamed, which happens in one step within a
                // folder. The parent waits for the marker to exist and would otherwise be able to
                // read half of the JSON.
                const std::string part = std::string(marker) + ".part";
                std::ofstream(part) << told.dump();
                fs::rename(part, marker);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    (void)call(Json{{"people", {zhang()}}});
    // In the intended course this is not reached, because the parent kills the process while
    // call() is still waiting.
    watch.join();
}

TEST(EnforcementLookupKilled, NothingOfTheLookupOutlivesTheProgram) {
    if (!find_local_browser_executable()) GTEST_SKIP() << "no Chromium";
    testing::VirtualDisplay display;
    if (!display.ready()) GTEST_SKIP() << "no Xvfb";
    qm::testing::TempDir dir;
    const std::string marker = (dir.path() / "engine.json").string();
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv(kKilledChild, marker.c_str(), 1);
        ::execl("/proc/self/exe", "qm_enforcement_lookup_test", "--gtest_filter=LookupToolTest.KilledChildWaitsForTheLawyer",
                static_cast<char*>(nullptr));
        // Reached only when the exec failed. It leaves without running destructors, which in this
        // copy of the parent would delete the parent's temporary folder.
        std::_Exit(6);
    }
    ASSERT_GT(child, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    int status = 0;
    while (!fs::exists(marker)) {
        // With WNOHANG, 0 means the child is still running. A child that was skipped or could not
        // start is thus reported at once and not after the 180 seconds.
        ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the lookup ended before it waited, status " << status;
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the lookup never waited for the lawyer";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(marker);
    const Json told = Json::parse(in);
    const pid_t group = told["group"].get<pid_t>();
    // Group 0 would stand for the caller's own group in the kill call, so it must not get as far
    // as the checks below.
    ASSERT_GT(group, 0);
    // Every process that works in the program's data home: node, the
    // browser and its helpers (some of which leave the engine's group).
    const std::string home = told["home"].get<std::string>();
    // Finds processes by the data home in their command line instead of by group or parent, both
    // of which can change for a helper.
    const auto working_there = [&] {
        std::vector<pid_t> out;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(e.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // The program name stands in brackets and may itself hold blanks or brackets, so the
            // last bracket is sought. In "42 (a b) S" it is at index 7 and the state at 9. A
            // process in state Z has ended and waits to be collected, so it does not count.
            const auto close = line.rfind(')');
            if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') continue;
            std::ifstream cmd(e.path() / "cmdline", std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
            if (text.find(home) != std::string::npos) out.push_back(std::stoi(name));
        }
        return out;
    };
    // Shows that the search finds the running processes; without this, an empty list after the
    // kill would prove nothing.
    ASSERT_FALSE(working_there().empty());
    // SIGKILL can't be caught, so no cleanup code of the program runs. Whatever ends its helpers
    // must work without it.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The runtime, node and the browser go with the program.
    EXPECT_TRUE(testing::process_group_gone_within(group, std::chrono::seconds(2)));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!working_there().empty() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Compared with an empty list instead of a plain yes or no, so a failure prints the process
    // ids that are left.
    EXPECT_EQ(working_there(), std::vector<pid_t>{});
    // Nothing half-written is left in the case folder: no temporary, every
    // PDF whole.
    const fs::path root = told["root"].get<std::string>();
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        // Files are written under a hidden temporary name first, so a leading dot marks a write
        // that was not finished.
        EXPECT_FALSE(name.starts_with(".")) << e.path();
        if (name.ends_with(".pdf")) EXPECT_TRUE(pdf::check_pdf_opens(e.path()).has_value()) << e.path();
    }
    std::error_code ignored;
    // The killed child could not delete its own data home, so the parent does it.
    fs::remove_all(told["home"].get<std::string>(), ignored);
}

TEST_F(LookupToolTest, CancelMidRunKeepsWhatWasDoneAndSaysSo) {
    if (!find_local_browser_executable()) GTEST_SKIP() << "no Chromium";
    testing::VirtualDisplay display;
    if (!display.ready()) GTEST_SKIP() << "no Xvfb";
    add_material_root();
    site.script(std::string(kId), "xgl", {.rows = 1, .captcha = true});  // waits for the lawyer
    std::optional<host_tools::ToolResult<host_tools::ToolOutput>> result;
    // The captcha category stands in the middle, so the cancel meets one page that is done, one
    // that is waiting and one that has not begun.
    std::thread run([&] { result = call(Json{{"people", {zhang()}}, {"categories", {"shixin", "xgl", "zhcx"}}}); });
    // The lookup waits for the lawyer on its second page.
    std::string run_id;
    for (;;) {
        const auto p = select_enforcement_lookup_progress(registry, case_id);
        // Waits for both signs, the call for a person and the right page, so the first page is
        // settled before its state is checked.
        if (p && p->needs_human && p->current && p->current->name == "xgl") {
            EXPECT_TRUE(p->human_deadline_ms.has_value());
            EXPECT_EQ(p->people[0].pages[0].state, "ok");
            run_id = p->run_id;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_t engine = 0;
    {
        std::lock_guard g(registry.mu);
        // Read before the cancel, while the engine is certain to be running; its group is checked
        // after the run has ended.
        engine = registry.entries.at(run_id).engine_pid;
    }
    EXPECT_TRUE(request_enforcement_lookup_cancel(registry, run_id));
    run.join();
    // A cancelled run is still a successful tool call: the receipt carries what was found and
    // marks the rest.
    ASSERT_TRUE(result && result->has_value());
    EXPECT_TRUE(testing::process_group_gone_within(engine, std::chrono::seconds(2)));
    auto j = core::parse_json((*result)->content);
    const Json& pages = (*j)["people"][0]["pages"];
    EXPECT_EQ(pages[0]["status"], "ok");
    EXPECT_EQ(pages[1]["status"], "cancelled");
    EXPECT_EQ(pages[2]["status"], "cancelled");
    // The page that was never opened gives its own reason, so the reader can tell it from a page
    // that was interrupted.
    EXPECT_EQ(pages[2]["reason"], "用户已取消，未查询");
    EXPECT_TRUE((*j)["note"].get<std::string>().starts_with("本次查询被用户取消")) << (*result)->content;
    const auto p = select_enforcement_lookup_progress(registry, case_id);
    EXPECT_EQ(p->phase, "cancelled");
    EXPECT_EQ(p->people[0].pages[2].status, std::string("cancelled"));
    // A run that has ended can't be cancelled again, and the request says so with false.
    EXPECT_FALSE(request_enforcement_lookup_cancel(registry, run_id));
}

TEST_F(LookupToolTest, TwoLookupsTakeTurnsOnTheEngine) {
    if (!find_local_browser_executable()) GTEST_SKIP() << "no Chromium";
    add_material_root();
    site.script(std::string(kId), {.rows = 1, .details = 0});
    // Progress is looked up by case, so a second case with its own folder and workspace keeps the
    // two runs apart.
    const std::string other_case = add_case(core::new_uuid_v4(), "另一案");
    add_material_root(other_case);
    std::optional<host_tools::ToolResult<host_tools::ToolOutput>> first, second;
    std::thread a([&] { first = call(Json{{"people", {zhang()}}, {"categories", {"shixin"}}}); });
    // The second waits its turn: its progress shows it queued.
    for (;;) {
        const auto p = select_enforcement_lookup_progress(registry, case_id);
        // The first lookup must hold the engine before the second starts, otherwise either of them
        // could be the one that waits.
        if (p && !p->queued) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    LookupToolBinding b = binding();
    b.case_id = other_case;
    b.workspace_id = workspace(workbench::WorkspaceScope::for_case(other_case));
    auto ctx = context();
    ctx.case_id = other_case;
    std::thread c([&] { second = call(Json{{"people", {zhang()}}, {"categories", {"shixin"}}}, b, ctx); });
    bool saw_queued = false;
    for (;;) {
        const auto p = select_enforcement_lookup_progress(registry, other_case);
        // Being queued counts only while the first run is not finished, which ties the wait to
        // that run and not to a brief moment at the start.
        if (p && p->queued) saw_queued = saw_queued || select_enforcement_lookup_progress(registry, case_id)->phase != "finished";
        if (p && p->phase == "finished") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    a.join();
    c.join();
    EXPECT_TRUE(saw_queued);
    ASSERT_TRUE(first && first->has_value());
    ASSERT_TRUE(second && second->has_value());
}

TEST_F(LookupToolTest, WritingWorkspaceMakesResultDocuments) {
    if (!find_local_browser_executable()) GTEST_SKIP() << "no Chromium";
    // Has to come before the first binding(false), which copies this id. A default scope belongs
    // to no case.
    standalone_ws = workspace(workbench::WorkspaceScope{});
    site.script(std::string(kId), {.rows = 1, .details = 0});
    const Json list = answer(Json{{"action", "list_candidates"}}, binding(false), context(false));
    EXPECT_EQ(list["naturalPersonCount"], 0);
    EXPECT_TRUE(list["note"].get<std::string>().starts_with("这是写材料工作区"));
    // The reverse mismatch: the context names a case while the binding has none. This is refused
    // with a message of its own.
    auto bound = context(false);
    bound.case_id = case_id;
    EXPECT_EQ(call(Json{{"people", {zhang()}}}, binding(false), bound).error().message, "写材料里的执行信息核查不能绑到案件上");
    auto r = call(Json{{"people", {zhang()}}, {"categories", {"shixin"}}}, binding(false), context(false));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->content.find(kId), std::string::npos);
    auto j = core::parse_json(r->content);
    EXPECT_EQ((*j)["status"], "completed") << r->content;
    // The saved report is named by its title in the workspace's result
    // documents; no document id and no case folder.
    EXPECT_TRUE((*j)["documentIds"].empty()) << r->content;
    EXPECT_EQ((*j)["reportFiles"], Json::array({"张三 执行信息核查"}));
    EXPECT_EQ((*j)["artifactDir"], "执行信息核查/当前写材料工作区的成果文稿");
    EXPECT_EQ((*j)["note"], "写材料工作区没有案件文件夹。报告在成果文稿里；截图由 Host 归档，回执不含绝对路径。没有校验通过的证件号不会查。");
    // Saves that fail: the receipt says which reports were not saved.
    LookupToolBinding gone = binding(false);
    // A new id that belongs to no workspace: the lookup itself runs normally and only the saving
    // of the report fails.
    gone.workspace_id = core::new_uuid_v4();
    auto unsaved = call(Json{{"people", {zhang()}}, {"categories", {"shixin"}}}, gone, context(false));
    ASSERT_TRUE(unsaved.has_value()) << unsaved.error().text();
    auto u = core::parse_json(unsaved->content);
    EXPECT_EQ((*u)["status"], "report_not_saved");
    EXPECT_EQ((*u)["reason_code"], "report_persist_failed");
    EXPECT_EQ((*u)["unsavedReports"][0]["name"], "张三");
    EXPECT_TRUE((*u)["documentIds"].empty());
    EXPECT_TRUE((*u)["reportFiles"].empty());
    EXPECT_TRUE((*u)["artifactDir"].is_null());
    // The pages keep their results although the report was not saved, so the findings are not lost
    // with it.
    EXPECT_EQ((*u)["people"][0]["pages"][0]["status"], "ok");
    // Moves a window of 15 characters over the receipt and refuses one made of digits alone. This
    // also catches a number cut short, which the search for the full value misses. The masked form
    // has runs of six and three digits and passes.
    for (size_t i = 0; i + 15 <= r->content.size(); ++i)
        ASSERT_FALSE(std::all_of(r->content.begin() + i, r->content.begin() + i + 15, [](char c) { return c >= '0' && c <= '9'; }))
            << r->content;
}

// A report's name never takes the place of what is already there.
TEST(EnforcementLookupFiles, AReportNameTakenByAFileOrALinkGetsItsOwnSuffix) {
    const fs::path folder = fs::temp_directory_path() / ("names-" + core::new_uuid_v4());
    fs::create_directories(folder);
    // The colon becomes an underscore, and as the name is still free no suffix is added.
    EXPECT_EQ(name_unique_output_file(folder, "张三:报告", "md"), folder / "张三_报告.md");
    std::ofstream(folder / "张三_报告.md") << "旧";
    // A link to nothing: a check that follows links would call the name free, so the link itself
    // has to be looked at.
    fs::create_symlink(folder / "没有", folder / "李四.pdf");
    for (const auto& [title, extension] : {std::pair{"张三:报告", "md"}, std::pair{"李四", "pdf"}}) {
        const std::string name = name_unique_output_file(folder, title, extension).filename().string();
        const std::string stem = std::string(title) == "李四" ? "李四_" : "张三_报告_";
        ASSERT_TRUE(name.starts_with(stem)) << name;
        const std::string suffix = name.substr(stem.size());
        // Eight characters, the dot and the extension, which makes 11 for "md".
        EXPECT_EQ(suffix.size(), 8u + 1 + std::string(extension).size()) << name;
        // The first character outside lower-case hexadecimal must be the dot at index 8, so the
        // eight before it are all hexadecimal.
        EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), 8u) << name;
        EXPECT_TRUE(name.ends_with(std::string(".") + extension)) << name;
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace qm::enforcement_lookup
