/*
 * Tests the material inbox from listing to confirmation against a fake command line tool, a real
 * database copy and a material folder on disk. The fixture describes the Base as one JSON object;
 * a test edits it, calls save() to serve it and move the clock past the read cache, and then
 * lists, previews or confirms. The tables of cases start each round from an unchanged copy of that
 * object, so their order does not matter. One manual clock drives both the read cache and the
 * preview store, so advancing it ages the two together.
 */
#include "projects/bankruptcy/material_inbox/material_inbox_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "projects/bankruptcy/core/collaboration_settings.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/material_inbox/material_inbox_confirm.h"
#include "projects/bankruptcy/core/local_project_test_support.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::bankruptcy {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A database of the test's own with one case and its material folder, a
// local project tied to a team Base on the fake tool, signed in as alice.
// The Base holds the project record with a "项目材料" attachment, a task
// row with its results and a submission of that task.
struct InboxListing : ::testing::Test {
    db::testing::TempDir dir;
    testing::FakeLarkCli fake{QM_FAKE_LARK_CLI};
    // Declared before the store, which is built from it; members are initialised in order of
    // declaration, so the two must not be swapped.
    core::ManualClock clock;
    InboxPreviewStore store{clock};
    // Names only the fake tool's path; the account comes from the fake's signed-in state.
    CliLocator locate = [this]() -> std::expected<FeishuCliContext, std::string> {
        FeishuCliContext ctx;
        ctx.tool_path = fake.tool().string();
        return ctx;
    };
    // Optional because the database can be opened only in SetUp, once its files have been copied.
    std::optional<db::V5Database> database;
    const std::string inst = "inst-list";
    // Must equal the fingerprint of the account the fake signs in. The listing compares the two
    // and refuses the source when they differ.
    const std::string alice = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_alice");
    fs::path folder;
    // The Base as the tests edit it. A change here has no effect until save() hands it to the
    // fake.
    Json base;
    std::vector<std::string> rescans;

    void SetUp() override {
        // Installed before any read, so that the cache never measures an entry's age by another
        // clock.
        set_feishu_cache_clock(&clock);
        fake.sign_in();
        folder = fs::canonical(dir.path()) / "甲案材料";
        fs::create_directories(folder);
        auto db = db::testing::copy_business_database(db::testing::fresh_layout(dir));
        ASSERT_TRUE(db);
        database.emplace(std::move(*db));
        test_support::add_case_with_material_folder(*database, folder);
        test_support::add_local_projects(*database, inst, {{"lp1", "甲公司破产", "case"}});
        // The last of the four switches allows material receiving; the final test turns just that
        // one off and expects a refusal.
        ASSERT_TRUE(save_bankruptcy_collaboration_settings(database->pool(), inst, {true, true, true, true}));
        tie("{\"projects\":\"tblP\",\"tasks\":\"tblT\",\"submissions\":\"tblSub\"}");

        base = {{"tables", Json::array()}, {"fields", Json::object()}, {"records", Json::object()}};
        // The record gives a size of 5, which must match the bytes stored for "boxP1" below. The
        // attachment cell sits in the table's second column, and one case renames it by that
        // position.
        add("tblP", "项目表",
            R"([{"field_id":"fP1","name":"项目名称","type":"text","is_primary":true},
                {"field_id":"fP2","name":"项目材料","type":"attachment"}])",
            R"([{"record_id":"recP1","项目名称":"甲公司破产",
                 "项目材料":[{"file_token":"boxP1","name":"受理裁定.pdf","size":5}]}])");
        // The link to recP1 is what places this task, and through it the submission below, under
        // the project.
        add("tblT", "任务表",
            R"([{"field_id":"fT1","name":"任务名称","type":"text"},
                {"field_id":"fT2","name":"所属项目","type":"link","link_table":"tblP"},
                {"field_id":"fT3","name":"成果文件、材料","type":"attachment"}])",
            R"([{"record_id":"recT1","任务名称":"债权审查","所属项目":[{"id":"recP1"}],
                 "成果文件、材料":[{"file_token":"boxT1","name":"审查表.xlsx","size":6}]}])");
        // These tables hold no attachments. They are here because the connection expects them: a
        // listing without one of them carries a warning, and the tests that expect no warnings
        // would fail.
        for (const auto& [id, name] : {std::pair<const char*, const char*>{"tblA", "档案表"},
                                       {"tblR", "归档申请"}, {"tblD", "文件起草"}, {"tblS", "发文记录"}})
            add(id, name, R"([{"field_id":"f1","name":"文件名","type":"text"}])", "[]");
        add("tblSub", "办理提交记录",
            R"([{"field_id":"fS1","name":"所属任务","type":"link","link_table":"tblT"},
                {"field_id":"fS2","name":"实际提交人","type":"user"},
                {"field_id":"fS3","name":"审查结果","type":"text"},
                {"field_id":"fS4","name":"提交附件","type":"attachment"}])",
            R"([{"record_id":"recS1","所属任务":[{"id":"recT1"}],"实际提交人":[{"id":"ou_bob","name":"李四"}],
                 "审查结果":"通过","提交附件":[{"file_token":"boxS1","name":"申报表.pdf","size":7}]}])");
        save();
        // The contents are 5, 6 and 7 bytes long, just as the records say; a preview refuses a
        // download of another length.
        attachment("boxP1", "12345");
        attachment("boxT1", "abcdef");
        attachment("boxS1", "1234567");
    }
    // The cache holds a plain pointer to the fixture's clock, which must be taken back before the
    // clock is destroyed.
    void TearDown() override { set_feishu_cache_clock(nullptr); }
    void exec(const std::string& sql) { db::testing::exec_unguarded(*database, "", sql); }
    // Deletes the earlier tie first, so it can be called again within a test; this also undoes a
    // remote project id set by an SQL update.
    void tie(const std::string& map) {
        exec("DELETE FROM bankruptcy_project_bases");
        test_support::tie_project_base(*database, inst, {"lp1", alice, "bTok1", "ready", map});
    }
    // Tables are appended, so their position follows the order of the calls: index 2 is "档案表",
    // which a case below renames.
    void add(const char* id, const char* name, const char* fields, const char* records) {
        base["tables"].push_back({{"table_id", id}, {"name", name}});
        base["fields"][id] = Json::parse(fields);
        base["records"][id] = Json::parse(records);
    }
    // The Base as the fake serves it; the read cache is passed.
    void save() {
        fake.base("bTok1", base);
        // At 601 seconds a preview made earlier has run out as well, as it lives for 300. Save
        // before making the preview a test wants to confirm.
        clock.advance(std::chrono::seconds(601));
    }
    // The file is named after the token and is overwritten, so a second call replaces the content,
    // for example with a shorter one.
    void attachment(const std::string& token, const std::string& bytes) {
        fs::create_directories(fake.state() / "attachments");
        std::ofstream(fake.state() / "attachments" / token, std::ios::binary | std::ios::trunc) << bytes;
    }
    // Goes through the cache, so an edited Base is seen only after save().
    std::expected<InboxCatalogListing, std::string> list(std::optional<std::string> remote = std::nullopt) {
        return build_material_inbox_catalog(*database, locate, inst, "lp1", remote, false);
    }
    // Uses the gateway's real downloader against the fake tool and passes no progress function,
    // which the preview has to tolerate.
    std::expected<Json, std::string> preview(const std::vector<std::string>& ids, const std::string& remote = "recP1") {
        return preview_material_inbox(*database, locate, store, inst, "lp1", remote, ids, gateway_inbox_download, {});
    }
    // Confirms with ports made by hand: the scope is resolved for real, while the rescan is only
    // counted and reports success.
    std::expected<Json, std::string> confirm(const std::string& id) {
        InboxConfirmPorts ports;
        ports.resolve_scope = [this](const std::string& project) {
            return resolve_inbox_access_scope(*database, locate, inst, project);
        };
        ports.rescan = [this]() -> std::expected<InboxRescanOutcome, std::string> {
            rescans.push_back("case");
            return InboxRescanOutcome{"rescanned", "complete"};
        };
        // Returns at once, so a confirmation that waits between attempts does not slow the test.
        ports.wait = [](std::chrono::seconds) {};
        return confirm_inbox_preview(store, id, inst, ports);
    }
    // Keeps the catalog's order, on which the numbers of the received file names depend.
    static std::vector<std::string> ids_of(const InboxCatalogListing& c) {
        std::vector<std::string> ids;
        for (const auto& f : c.files) ids.push_back(f.id);
        return ids;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Follows three attachments through the whole path: listed as not received, downloaded into a
// preview, copied into the material folder, and listed again as received.
TEST_F(InboxListing, AttachmentsAreListedPreviewedConfirmedAndThenMarkedReceived) {
    auto catalog = list();
    ASSERT_TRUE(catalog) << catalog.error();
    // The only readable project row is chosen by itself.
    EXPECT_EQ(catalog->remote_project_id, "recP1");
    const Json answer = inbox_catalog_json(*catalog);
    EXPECT_EQ(answer["projects"], Json::parse(R"([{"id":"recP1","name":"甲公司破产"}])"));
    EXPECT_EQ(answer["warnings"], Json::array());
    // Fatal on purpose, as the lines below index the three files.
    ASSERT_EQ(answer["files"].size(), 3u);
    // The project's own record, the business tables, the submissions.
    EXPECT_EQ(answer["files"][0]["source"], "项目表 · 项目材料");
    EXPECT_EQ(answer["files"][1]["source"], "任务表 · 成果文件、材料");
    EXPECT_EQ(answer["files"][2]["source"], "办理提交记录 · 提交附件");
    EXPECT_EQ(answer["files"][2]["submission"]["recordId"], "recS1");
    EXPECT_EQ(answer["files"][2]["submission"]["taskIds"], Json::array({"recT1"}));
    EXPECT_EQ(answer["files"][2]["submission"]["reviewResult"], "通过");
    // The label joins the submitter's name from the submission with the name of the task it links
    // to.
    EXPECT_EQ(answer["files"][2]["submission"]["label"], "李四 债权审查");
    for (const Json& f : answer["files"]) {
        EXPECT_EQ(f["received"], false);
        // A plain catalog file has no handle; only a preview adds one.
        EXPECT_FALSE(f.contains("previewHandle"));
    }

    auto preview_answer = preview(ids_of(*catalog));
    ASSERT_TRUE(preview_answer) << preview_answer.error();
    EXPECT_EQ((*preview_answer)["relativeDirectory"], "飞书收件/");
    // The preview's lifetime in seconds as the caller sees it; the clock stands still until the
    // confirmation below, so it cannot run out.
    EXPECT_EQ((*preview_answer)["expiresInSeconds"], 300);
    ASSERT_EQ((*preview_answer)["files"].size(), 3u);
    const std::string handle = (*preview_answer)["files"][2]["previewHandle"].get<std::string>();
    // The handle opens the downloaded bytes before anything is confirmed, for the installation
    // that owns the preview.
    auto bytes = store.read_file(handle, inst);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, "1234567");

    auto done = confirm((*preview_answer)["confirmationId"].get<std::string>());
    ASSERT_TRUE(done) << done.error();
    // Three files cause one rescan, not one for each.
    EXPECT_EQ(rescans.size(), 1u);
    EXPECT_EQ((*done)["registered"], true) << done->dump();
    // Each receiving group has its folder under "飞书收件" holding the copies.
    std::map<std::string, std::string> received;
    // Skips the receipt that lies beside the copies. The number before each name is the file's
    // position in the selection: the second one, "审查表.xlsx", becomes "002-审查表.xlsx".
    for (const auto& group : fs::directory_iterator(folder / "飞书收件"))
        for (const auto& file : fs::directory_iterator(group.path()))
            if (file.path().filename() != "收件回执.json") received[file.path().filename().string()] = read(file.path());
    EXPECT_EQ(received, (std::map<std::string, std::string>{
                            {"001-受理裁定.pdf", "12345"}, {"002-审查表.xlsx", "abcdef"}, {"003-申报表.pdf", "1234567"}}));

    // Moves past the read cache, so the second listing reads the Base again and its marks come
    // from the receipts on disk.
    clock.advance(std::chrono::seconds(601));
    auto again = list();
    ASSERT_TRUE(again) << again.error();
    for (const auto& f : again->files) EXPECT_TRUE(f.received) << f.name;
}

// The confirmation as the program composes it: once a file was received,
// the project Base's display copies are gone; a confirmation that received
// nothing leaves them, and another Base's copies always stay.
TEST_F(InboxListing, AReceivedFileInvalidatesTheProjectBasesReadCache) {
    // One round receives the files, the other cannot; rows_left counts the project Base's cached
    // rows afterwards.
    struct Case {
        const char* name;
        bool linked_area;  // "飞书收件" is a link: nothing is received
        std::int64_t rows_left;
    };
    const Case cases[] = {{"received", false, 0}, {"nothing received", true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both rounds use the same folder, so the copies or the link of an earlier round are
        // removed first. Removing a link leaves its target alone, which is why "elsewhere" is
        // removed separately.
        fs::remove_all(folder / "飞书收件");
        fs::remove_all(dir.path() / "elsewhere");
        exec("DELETE FROM bankruptcy_read_cache");
        // The second round finds this row already there, hence the insert that ignores a
        // duplicate.
        exec("INSERT OR IGNORE INTO bankruptcy_read_cache_identity(installation_id,account_fingerprint) VALUES ('" +
             inst + "','" + alice + "')");
        // The two rows differ only in their Base token, so a deletion that went by account or
        // project alone would take the second one too and be noticed.
        for (const char* token : {"bTok1", "bOther"})
            exec("INSERT INTO bankruptcy_read_cache(installation_id,account_fingerprint,base_token,kind,scope_id,"
                 "payload_json,read_at) VALUES ('" + inst + "','" + alice + "','" + token +
                 "','project_collaboration','lp1','{}','2026-01-01T00:00:00Z')");
        auto catalog = list();
        ASSERT_TRUE(catalog) << catalog.error();
        auto preview_answer = preview(ids_of(*catalog));
        ASSERT_TRUE(preview_answer) << preview_answer.error();
        // The link is placed after the preview has succeeded, so that it is the confirmation which
        // meets it.
        if (c.linked_area) {
            fs::create_directories(dir.path() / "elsewhere");
            fs::create_directory_symlink(dir.path() / "elsewhere", folder / "飞书收件");
        }
        std::vector<std::string> rescanned;
        // The program's own ports, with just the rescan replaced: they contain the cache
        // invalidation under test, which the fixture's confirm() leaves out.
        InboxConfirmPorts ports = inbox_confirm_ports(*database, locate, inst, [&](const std::string& case_id) {
            rescanned.push_back(case_id);
            return std::expected<InboxRescanOutcome, std::string>(InboxRescanOutcome{"rescanned", "complete"});
        });
        auto done = confirm_inbox_preview(store, (*preview_answer)["confirmationId"].get<std::string>(), inst, ports);
        // Receiving nothing is still an answer and not an error; the difference shows in
        // "registered", the rescans and the cached rows.
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ((*done)["registered"], !c.linked_area) << done->dump();
        EXPECT_EQ(rescanned.size(), c.linked_area ? 0u : 1u);
        EXPECT_EQ(db::testing::scalar_int_on(*database, "SELECT COUNT(*) FROM bankruptcy_read_cache WHERE "
                                                        "base_token='bTok1'"),
                  c.rows_left);
        EXPECT_EQ(db::testing::scalar_int_on(*database, "SELECT COUNT(*) FROM bankruptcy_read_cache WHERE "
                                                        "base_token='bOther'"),
                  1);
    }
}

// The attachment reads (the project's own record, the submissions) go page
// by page into files of their own: "inbox-0.ndjson", "inbox-1.ndjson", ...,
// each with its ".manifest.json".
TEST_F(InboxListing, AFreshListingIsVoidWhenTheBaseWasMarkedForDeletionMeanwhile) {
    // The archive table's page is held while a deletion of the Base begins and
    // ends: that table's read fails, and the listing as a whole is refused.
    fake.faults(Json{{{"match", {"base", "+record-list", "--base-token", "bTok1", "--table-id", "tblA"}},
                      {"times", 1}, {"wait_for", "release"}, {"land", true}}});
    // Runs on a thread of its own, because the read is held by the fake while this thread changes
    // the deletion state.
    auto listing = std::async(std::launch::async, [&] {
        return build_material_inbox_catalog(*database, locate, inst, "lp1", std::nullopt, true);
    });
    // Waits until the fake has seen the call, so that the marks below fall inside the read and not
    // before it.
    while (fake.count({"base", "+record-list", "--base-token", "bTok1", "--table-id", "tblA"}) < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Marked and unmarked again at once: the Base looks the same before and after, so the refusal
    // proves that the change itself is noticed and not just the present state.
    mark_base_deleting("bTok1");
    unmark_base_deleting("bTok1");
    fake.write("release", "");
    auto r = listing.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "这张飞书表的删除状态已变化，请重新读取。");
    // Marked before it starts, the fresh listing reads nothing.
    mark_base_deleting("bTok1");
    // Taken before the refused listing; an unchanged count afterwards shows that the refusal came
    // before the first table listing.
    const std::size_t lists = fake.count({"base", "+table-list"});
    auto refused = build_material_inbox_catalog(*database, locate, inst, "lp1", std::nullopt, true);
    // Unmarked before the assertions, as a failing one would leave the test with the Base still
    // marked for those that follow.
    unmark_base_deleting("bTok1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "这张飞书表正在删除或已删除，请先查询删除结果。");
    EXPECT_EQ(fake.count({"base", "+table-list"}), lists);
    // Shows that the refusal does not outlast the mark.
    ASSERT_TRUE(build_material_inbox_catalog(*database, locate, inst, "lp1", std::nullopt, true));
}

// Two submissions at one record a page must give two pages, numbered from 0, while the single
// project record gives one page. The names are read from the output argument of each call the fake
// recorded.
TEST_F(InboxListing, TheAttachmentReadNamesItsPagesInboxAndTheirNumber) {
    base["records"]["tblSub"].push_back(Json::parse(
        R"({"record_id":"recS2","所属任务":[{"id":"recT1"}],"审查结果":"退回",
            "提交附件":[{"file_token":"boxS2","name":"补充说明.docx","size":3}]})"));
    // Applies to the whole Base, but only the submissions table has two records and so needs a
    // second page.
    base["page_size"] = 1;
    save();
    attachment("boxS2", "xyz");
    auto catalog = list();
    ASSERT_TRUE(catalog) << catalog.error();
    std::vector<std::string> names;
    for (const auto& f : catalog->files) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"受理裁定.pdf", "审查表.xlsx", "申报表.pdf", "补充说明.docx"}));

    // Gives the argument after a flag, or an empty string when the flag is absent or comes last,
    // so the end of the list is never read.
    auto after = [](const std::vector<std::string>& args, const std::string& flag) {
        const auto it = std::find(args.begin(), args.end(), flag);
        return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
    };
    std::vector<std::string> submission_pages, task_pages, own_record_pages;
    for (const auto& inv : fake.invocations()) {
        // Calls without a subcommand are passed over, since the checks below look at the second
        // argument.
        if (inv.args.size() < 2) continue;
        const std::string table = after(inv.args, "--table-id");
        // The project's own record is read by itself.
        if (inv.args[1] == "+record-get" && table == "tblP" && after(inv.args, "--record-id") == "recP1")
            own_record_pages.push_back(after(inv.args, "--output"));
        if (inv.args[1] != "+record-list") continue;
        if (table == "tblSub") submission_pages.push_back(after(inv.args, "--output"));
        if (table == "tblT") task_pages.push_back(after(inv.args, "--output"));
    }
    EXPECT_EQ(own_record_pages, (std::vector<std::string>{"inbox-0.ndjson"}));
    EXPECT_EQ(submission_pages, (std::vector<std::string>{"inbox-0.ndjson", "inbox-1.ndjson"}));
    // The source read of the project's tables keeps its own names.
    ASSERT_FALSE(task_pages.empty());
    // The assertion before this loop matters: over an empty list the loop would pass without
    // checking anything.
    for (const auto& name : task_pages) EXPECT_TRUE(name.starts_with("tblT-")) << name;
}

// Each readable project row is a choice named by "项目名称", "项目名" or
// "名称", else by its primary field, else "未命名项目", cut to 200
// characters.
TEST_F(InboxListing, ProjectChoicesAreNamedByTheirNameCellsThenThePrimaryField) {
    // One character more than the limit. Each takes three bytes in UTF-8, so the expected name is
    // the first 600 bytes, and a cut by bytes would fail.
    std::string long_name;
    for (int i = 0; i < 201; ++i) long_name += "破";
    // The primary field is "编号" here and none of the three name columns, so a name taken from it
    // shows that the fallback was used.
    base["fields"]["tblP"] = Json::parse(
        R"([{"field_id":"fP0","name":"编号","type":"text","is_primary":true},
            {"field_id":"fP1","name":"项目名称","type":"text"},{"field_id":"fP3","name":"项目名","type":"text"},
            {"field_id":"fP4","name":"名称","type":"text"},{"field_id":"fP2","name":"项目材料","type":"attachment"}])");
    // Each row tests one step. The first has all kinds of names and keeps the foremost, the second
    // and third lack the earlier ones, the fourth has only blanks as its name, the fifth has no
    // usable text at all, and the sixth is too long.
    base["records"]["tblP"] = Json::array({
        {{"record_id", "recP1"}, {"项目名称", "甲公司破产"}, {"项目名", "乙"}, {"编号", "X"}},
        {{"record_id", "recP2"}, {"项目名", "乙公司重整"}, {"名称", "丙"}},
        {{"record_id", "recP3"}, {"名称", "丙公司清算"}, {"编号", "X"}},
        {{"record_id", "recP4"}, {"项目名称", "  "}, {"编号", "2026-破-4"}},
        {{"record_id", "recP5"}, {"编号", ""}},
        {{"record_id", "recP6"}, {"项目名称", long_name}},
    });
    save();
    auto catalog = list();
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_EQ(inbox_catalog_json(*catalog)["projects"],
              Json::array({{{"id", "recP1"}, {"name", "甲公司破产"}},
                           {{"id", "recP2"}, {"name", "乙公司重整"}},
                           {{"id", "recP3"}, {"name", "丙公司清算"}},
                           {{"id", "recP4"}, {"name", "2026-破-4"}},
                           {{"id", "recP5"}, {"name", "未命名项目"}},
                           {{"id", "recP6"}, {"name", long_name.substr(0, 200 * 3)}}}));
}

// Each case changes one thing about the Base or the tie and states what the catalog becomes: an
// error, or its sources and warnings. Together they mark the line between faults that fail the
// whole catalog and faults that only leave a warning.
TEST_F(InboxListing, ThePlaceOfEachAttachmentShapesTheCatalog) {
    struct Case {
        const char* name;
        std::function<void(InboxListing&)> arrange;
        // The record asked for; unset, the listing has to choose by itself.
        std::optional<std::string> remote;
        std::string failure;                  // empty: the catalog is answered
        std::vector<std::string> sources;     // of the files, in order
        std::vector<std::string> warnings;
    };
    // Faults in the project's own record or in a required table mapping expect a failure, those in
    // task rows or submissions a warning. The size 134217729 is one byte above 128 MiB, which is
    // 134217728.
    const std::vector<Case> cases = {
        {"two project rows and none asked for: the choices only",
         [](InboxListing& t) {
             // With a second row the listing no longer chooses by itself, so no file is collected
             // although the attachments are still there.
             t.base["records"]["tblP"].push_back(Json::parse(R"({"record_id":"recP2","项目名称":"乙公司破产"})"));
         },
         std::nullopt, "", {}, {}},
        {"a project the account cannot read", [](InboxListing&) {}, "recP9", "所选飞书项目不存在或当前账号不可读。", {}, {}},
        {"another project than the linked one",
         [](InboxListing& t) { t.exec("UPDATE bankruptcy_project_bases SET remote_project_id='recP1'"); }, "recP2",
         "此本机项目已明确关联另一条飞书项目记录，请从对应项目入口接收。", {}, {}},
        {"a faulty task row is a warning",
         [](InboxListing& t) { t.base["records"]["tblT"][0]["成果文件、材料"] = "not a list"; }, std::nullopt, "",
         {"项目表 · 项目材料", "办理提交记录 · 提交附件"}, {"任务表：附件单元格格式无法识别，未采用。"}},
        {"a project materials column whose summary names another field fails the catalog",
         [](InboxListing& t) { t.base["column_field_ids"]["tblP"]["项目材料"] = "fP9"; }, std::nullopt,
         "附件字段映射变化，请重新读取。", {}, {}},
        {"the project's own record read as one of more pages fails the catalog",
         [](InboxListing& t) {
             // A read of one record must be complete in one page; a summary that announces more is
             // refused.
             t.base["record_get_summary_sets"]["tblP"] = Json{{"has_more", true}, {"next_offset", 1}};
         },
         std::nullopt, "无法核验完整附件读取范围。", {}, {}},
        {"a project table without the materials column gives nothing of its own",
         [](InboxListing& t) {
             t.base["fields"]["tblP"][1]["name"] = "其他附件";
             // Moves the cell along with the renamed column, so the attachment still exists and is
             // left out only because of the column's name.
             t.base["records"]["tblP"][0]["其他附件"] = t.base["records"]["tblP"][0]["项目材料"];
             t.base["records"]["tblP"][0].erase("项目材料");
         },
         std::nullopt, "", {"任务表 · 成果文件、材料", "办理提交记录 · 提交附件"}, {}},
        {"a faulty project record fails the catalog",
         [](InboxListing& t) { t.base["records"]["tblP"][0]["项目材料"][0]["size"] = 134217729; }, std::nullopt,
         "附件大小未知或超过128MB，未列为可下载。", {}, {}},
        {"the submissions table mapped onto a business table",
         [](InboxListing& t) { t.tie("{\"projects\":\"tblP\",\"tasks\":\"tblT\",\"submissions\":\"tblA\"}"); },
         std::nullopt, "办理提交记录与业务表映射冲突，请核对。", {}, {}},
        {"the submissions table mapped onto a business table that failed its read",
         [](InboxListing& t) {
             // Without its expected column this table fails its read, yet its id is known, and the
             // conflict must still be found instead of turning into a read warning.
             t.base["fields"]["tblA"][0]["name"] = "备注";
             t.tie("{\"projects\":\"tblP\",\"tasks\":\"tblT\",\"submissions\":\"tblA\"}");
         },
         std::nullopt, "办理提交记录与业务表映射冲突，请核对。", {}, {}},
        {"an unreadable submissions table leaves the other attachments",
         [](InboxListing& t) { t.tie("{\"projects\":\"tblP\",\"tasks\":\"tblT\",\"submissions\":\"tblGone\"}"); },
         std::nullopt, "", {"项目表 · 项目材料", "任务表 · 成果文件、材料"}, {"办理提交记录：*"}},
        {"a submissions column whose summary names another field",
         [](InboxListing& t) { t.base["column_field_ids"]["tblSub"]["提交附件"] = "fS9"; }, std::nullopt, "",
         {"项目表 · 项目材料", "任务表 · 成果文件、材料"}, {"办理提交记录：附件字段映射变化，请重新读取。"}},
        {"a submissions summary that names no Base",
         [](InboxListing& t) { t.base["summary_drops"]["tblSub"] = Json::array({"base_token"}); }, std::nullopt, "",
         {"项目表 · 项目材料", "任务表 · 成果文件、材料"}, {"办理提交记录：附件来源与当前项目库不一致。"}},
        {"a submissions summary without its record count",
         [](InboxListing& t) { t.base["summary_drops"]["tblSub"] = Json::array({"records_count"}); }, std::nullopt, "",
         {"项目表 · 项目材料", "任务表 · 成果文件、材料"}, {"办理提交记录：附件数量与读取摘要不一致。"}},
        {"another table of the connection missing is a warning",
         [](InboxListing& t) { t.base["tables"][2]["name"] = "档案表（旧）"; }, std::nullopt, "",
         {"项目表 · 项目材料", "任务表 · 成果文件、材料", "办理提交记录 · 提交附件"},
         {"档案表：未找到唯一可读数据表，请核对表名和权限。"}},
        {"a tasks table other than the mapped one",
         [](InboxListing& t) { t.tie("{\"projects\":\"tblP\",\"tasks\":\"tblX\"}"); }, std::nullopt,
         "飞书项目或任务表与已加入的库映射不一致，请重新核对项目连接。", {}, {}},
    };
    const Json pristine = base;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base = pristine;
        // Restores the mapping and clears a linked project, which are kept in the database and are
        // not part of the restored object.
        tie("{\"projects\":\"tblP\",\"tasks\":\"tblT\",\"submissions\":\"tblSub\"}");
        // The change must come before save(), which serves the edited object and leaves the cached
        // answer of the round before behind.
        c.arrange(*this);
        save();
        auto catalog = list(c.remote);
        if (!c.failure.empty()) {
            ASSERT_FALSE(catalog);
            EXPECT_EQ(catalog.error(), c.failure);
            continue;
        }
        ASSERT_TRUE(catalog) << catalog.error();
        std::vector<std::string> sources;
        for (const auto& f : catalog->files) sources.push_back(f.source);
        EXPECT_EQ(sources, c.sources);
        // Fatal, as the loop below indexes both lists by the same position.
        ASSERT_EQ(catalog->warnings.size(), c.warnings.size()) << inbox_catalog_json(*catalog).dump();
        for (std::size_t i = 0; i < c.warnings.size(); ++i) {
            const std::string& w = c.warnings[i];
            // A trailing star compares only the beginning, for a warning whose ending is not part
            // of the test.
            if (w.ends_with("*")) {
                EXPECT_TRUE(catalog->warnings[i].starts_with(w.substr(0, w.size() - 1))) << catalog->warnings[i];
            } else {
                EXPECT_EQ(catalog->warnings[i], w);
            }
        }
        // In these cases an empty file list means that no project was chosen, so the answer must
        // not name one.
        if (c.sources.empty()) {
            EXPECT_FALSE(inbox_catalog_json(*catalog).contains("remoteProjectId"));
        }
    }
}

// Each refusal of the paged attachment read, as the submissions table meets
// it: the catalog keeps the other attachments and names the refusal.
TEST_F(InboxListing, EachRefusalOfTheAttachmentReadIsNamed) {
    // Adds submissions up to the given count and serves one a page, so count is also the number of
    // pages. It starts at 2 because recS1 exists already; the added records carry no attachment
    // and do not change the sources.
    auto more_submissions = [](InboxListing& t, int count) {
        t.base["page_size"] = 1;
        for (int i = 2; i <= count; ++i)
            t.base["records"]["tblSub"].push_back(
                Json{{"record_id", "recS" + std::to_string(i)}, {"所属任务", Json::array({Json{{"id", "recT1"}}})}});
    };
    struct Case {
        const char* name;
        std::function<void(InboxListing&)> arrange;
        // The text after the table's label; the comparison below puts the label in front.
        std::string warning;  // empty: the submissions are read
    };
    // Several cases break two things at once or almost nothing, to fix the order of the checks and
    // their limits: the source is checked before the paging state, and 50 pages pass where 51 do
    // not.
    const std::vector<Case> cases = {
        {"a manifest file that is not JSON",
         [](InboxListing& t) { t.base["manifest_text"]["tblSub"] = "{not json"; }, "附件读取摘要无效。"},
        {"a summary that names neither the Base nor the count: the source is checked first",
         [](InboxListing& t) { t.base["summary_drops"]["tblSub"] = Json::array({"base_token", "records_count"}); },
         "附件来源与当前项目库不一致。"},
        {"a summary of another table",
         [](InboxListing& t) { t.base["summary_sets"]["tblSub"]["table_id"] = "tblOther"; },
         "附件来源与当前项目库不一致。"},
        {"a manifest of the right source without paging state or count",
         [](InboxListing& t) { t.base["manifest_text"]["tblSub"] = R"({"base_token":"bTok1","table_id":"tblSub"})"; },
         "附件读取缺少分页状态。"},
        {"the second page of another version",
         [more_submissions](InboxListing& t) {
             more_submissions(t, 2);
             // The pages must come from one version of the table, since records could otherwise be
             // lost or repeated between them.
             t.base["revs"]["tblSub"] = Json::array({"rev-1", "rev-2"});
         },
         "附件读取期间版本或范围已变化。"},
        {"more pages without a query context",
         [more_submissions](InboxListing& t) {
             more_submissions(t, 2);
             t.base["summary_drops"]["tblSub"] = Json::array({"query_context"});
         },
         "无法核验完整附件读取范围。"},
        {"a submissions column whose summary names another field",
         [](InboxListing& t) { t.base["column_field_ids"]["tblSub"]["提交附件"] = "fS9"; },
         "附件字段映射变化，请重新读取。"},
        {"more than 32 MiB of records over the pages",
         [](InboxListing& t) {
             // Three pages, two of them padded by 17,000,000. Together they exceed 32 MiB, which
             // is 33,554,432 bytes, while neither does alone, so the limit has to be a running
             // total.
             t.base["page_size"] = 1;
             for (const char* id : {"recS2", "recS3"})
                 t.base["records"]["tblSub"].push_back(Json{{"record_id", id}, {"__pad", 17'000'000}});
         },
         "附件列表超过本次安全读取大小。"},
        {"a line that is not JSON",
         [](InboxListing& t) { t.base["record_lines"]["tblSub"] = Json::array({"{not json"}); },
         "附件记录格式无效。"},
        {"a record without an id",
         [](InboxListing& t) { t.base["record_lines"]["tblSub"] = Json::array({R"({"所属任务":[]})"}); },
         "附件记录缺少有效标识。"},
        {"a record twice",
         [](InboxListing& t) { t.base["record_lines"]["tblSub"] = Json::array({R"({"record_id":"recS1"})"}); },
         "附件返回重复或不匹配记录。"},
        {"lines that are only white space are no records", [](InboxListing& t) {
             // The extra line is served beside the table's own record, so the submission is still
             // listed. In the case of a repeated record it is likewise the table's own recS1 that
             // makes the extra one a duplicate.
             t.base["record_lines"]["tblSub"] = Json::array({" \t\r\f "});
         },
         ""},
        {"a count other than the page's records",
         [](InboxListing& t) { t.base["summary_sets"]["tblSub"]["records_count"] = 2; },
         "附件数量与读取摘要不一致。"},
        {"a next page at the current offset",
         [more_submissions](InboxListing& t) {
             more_submissions(t, 2);
             // The first page starts at 0, so a next offset of 0 would read the same page for
             // ever; the position has to move forward.
             t.base["summary_sets"]["tblSub"]["next_offset"] = 0;
         },
         "附件分页位置无效。"},
        {"50 pages are read whole", [more_submissions](InboxListing& t) { more_submissions(t, 50); }, ""},
        {"a 51st page is not read",
         [more_submissions](InboxListing& t) { more_submissions(t, 51); },
         "附件列表尚未完整读取，请缩小来源范围。"},
        {"no column to read",
         [](InboxListing& t) {
             // Gives each column a plain name and type, so that none is an attachment column or
             // one that places attachments, and the read is refused before its first page.
             for (auto& f : t.base["fields"]["tblSub"]) {
                 f["name"] = "备注" + f["field_id"].get<std::string>();
                 f["type"] = "text";
             }
         },
         "附件读取范围无效。"},
    };
    const Json pristine = base;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base = pristine;
        tie("{\"projects\":\"tblP\",\"tasks\":\"tblT\",\"submissions\":\"tblSub\"}");
        c.arrange(*this);
        save();
        auto catalog = list();
        // No refusal here may fail the catalog, as the submissions are an optional part of it.
        ASSERT_TRUE(catalog) << catalog.error();
        std::vector<std::string> sources;
        for (const auto& f : catalog->files) sources.push_back(f.source);
        if (c.warning.empty()) {
            EXPECT_TRUE(catalog->warnings.empty()) << inbox_catalog_json(*catalog).dump();
            // Submissions are collected last, so the last source shows that they were read.
            EXPECT_EQ(sources.back(), "办理提交记录 · 提交附件");
            continue;
        }
        EXPECT_EQ(sources, (std::vector<std::string>{"项目表 · 项目材料", "任务表 · 成果文件、材料"}));
        // Compares the whole list, so a refusal must leave exactly one warning and name the first
        // check that failed.
        EXPECT_EQ(catalog->warnings, (std::vector<std::string>{"办理提交记录：" + c.warning}))
            << inbox_catalog_json(*catalog).dump();
    }
}

// The attachment read reads the field list again once its pages are in,
// from the tool and not from the answers kept of the first read: a change
// of the fields between the two refuses the read. The project's own record
// then fails the catalog, the submissions become its warning; the next
// listing reads the fields as they now are from the start, and they agree.
TEST_F(InboxListing, FieldsThatChangeDuringTheAttachmentReadRefuseIt) {
    // The same change is made to two tables, because the outcome depends on whose attachments are
    // being read.
    struct Case {
        const char* name;
        const char* table;
        std::string failure;  // empty: the catalog is answered, with the warning
    };
    const std::vector<Case> cases = {
        {"the project's own record", "tblP", "附件字段在读取期间已变化。"},
        {"the submissions", "tblSub", ""},
    };
    const Json pristine = base;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base = pristine;
        save();
        // Removes what the faults of the earlier round left in the fake's state folder, so the new
        // fault counts its calls from the start.
        for (const auto& e : fs::directory_iterator(fake.state()))
            if (e.path().filename().string().starts_with("fault-")) fs::remove(e.path());
        // From its second reading on, the table has one more column.
        Json fields = base["fields"][c.table];
        fields.push_back({{"field_id", "fNew"}, {"name", "备注"}, {"type", "text"}});
        // A complete successful answer of the tool, since the fault replaces the whole output and
        // not just the field list.
        const Json changed = {{"ok", true}, {"identity", "user"}, {"data", {{"fields", fields}}}};
        // The first call gets the true fields and later ones the extra column. For the projects
        // table that first call belongs to the source read, whose answer is kept for the
        // attachment read's first look; only the second look reaches the tool again.
        fake.faults(Json::array({{{"match", {"base", "+field-list", "--base-token", "bTok1", "--table-id", c.table}},
                                  {"after", 1},
                                  {"stdout", changed.dump()}}}));
        auto catalog = list();
        if (!c.failure.empty()) {
            ASSERT_FALSE(catalog);
            EXPECT_EQ(catalog.error(), c.failure);
        } else {
            ASSERT_TRUE(catalog) << catalog.error();
            std::vector<std::string> sources;
            for (const auto& f : catalog->files) sources.push_back(f.source);
            EXPECT_EQ(sources, (std::vector<std::string>{"项目表 · 项目材料", "任务表 · 成果文件、材料"}));
            EXPECT_EQ(catalog->warnings, (std::vector<std::string>{"办理提交记录：附件字段在读取期间已变化。"}));
        }

        // The clock is not moved here. The listing succeeds because the refusal dropped the kept
        // answers for this Base, so both looks now see the added column.
        auto again = list();
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(again->warnings.empty()) << inbox_catalog_json(*again).dump();
        // All three attachments are back, so the added column "备注" itself does no harm.
        EXPECT_EQ(again->files.size(), 3u) << inbox_catalog_json(*again).dump();
    }
}

// Whatever stops a preview, be it the choice of ids, a changed catalog or a download that fails
// partway, the store must hold no reserved space afterwards.
TEST_F(InboxListing, APreviewThatFailsKeepsNothing) {
    struct Case {
        const char* name;
        std::function<void(InboxListing&)> arrange;
        // Derives the ids to ask for from those in the catalog, so a case can repeat, replace or
        // ignore them.
        std::function<std::vector<std::string>(const std::vector<std::string>&)> choose;
        std::string failure;
    };
    const auto all = [](const std::vector<std::string>& ids) { return ids; };
    const std::vector<Case> cases = {
        {"no id", [](InboxListing&) {}, [](const auto&) { return std::vector<std::string>{}; },
         "请选择1至100个不同附件。"},
        {"one id twice", [](InboxListing&) {}, [](const auto& ids) { return std::vector<std::string>{ids[0], ids[0]}; },
         "请选择1至100个不同附件。"},
        {"101 ids", [](InboxListing&) {},
         [](const auto&) {
             // The running number makes all 101 ids different, so the count alone is what refuses
             // them.
             std::vector<std::string> many;
             for (int i = 0; i < 101; ++i) many.push_back(std::string(63, 'a') + std::to_string(i % 10) + std::to_string(i));
             return many;
         },
         "请选择1至100个不同附件。"},
        {"an id no longer in the Base", [](InboxListing&) {},
         [](const auto& ids) { return std::vector<std::string>{ids[0], std::string(64, 'f')}; },
         "附件已变化或不可读取，请重新选择。"},
        {"a download the tool refuses", [](InboxListing& t) { t.attachment("boxT1.fail", ""); }, all,
         "附件下载失败，请核对权限后重试。"},
        {"a download shorter than the record says", [](InboxListing& t) { t.attachment("boxS1", "123"); }, all,
         "下载大小与附件记录不一致，未存入案件。"},
    };
    // Listed once for all cases; each round restores the same attachments, so the ids stay valid.
    auto catalog = list();
    ASSERT_TRUE(catalog) << catalog.error();
    const auto ids = ids_of(*catalog);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the changes of earlier cases, which lie in the fake's files; removing a file that
        // is not there is no error.
        attachment("boxT1", "abcdef");
        attachment("boxS1", "1234567");
        fs::remove(fake.state() / "attachments" / "boxT1.fail");
        c.arrange(*this);
        auto answer = preview(c.choose(ids));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.failure);
        // In the last two cases something was already being downloaded when the failure came, so
        // this also shows that a started preview gives its space back.
        EXPECT_EQ(store.budget().reserved(), 0u);
    }
    // The switch is asked first.
    ASSERT_TRUE(save_bankruptcy_collaboration_settings(database->pool(), inst, {true, true, true, false}));
    // The ids and attachments could still be asked for, so the message has to come from the switch
    // and not from a later check.
    auto off = preview(ids);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), "请先在协作设置中开启材料接收。");
}

}  // namespace
}  // namespace qm::bankruptcy
