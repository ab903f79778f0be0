// The publish preview of a local project against its own Base on the fake
// Feishu tool: what a first publish would create, rows already published
// left alone, an edit in Feishu caught, a lost update's answer read back,
// and the chosen files placed.
#include "bankruptcy/transfer_preview.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "bankruptcy/collaboration_settings.h"
#include "bankruptcy/local.h"
#include "bankruptcy/read_folder.h"
#include "bankruptcy/sync_records.h"
#include "bankruptcy/team_base.h"
#include "bankruptcy/team_push.h"
#include "bankruptcy/transfer_journal.h"
#include "db/business_db_test_support.h"
#include "db/db_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::bankruptcy {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::FakeLarkCli;

// A database of the test's own: a case with its material folder, a local
// project linked to it with one task, one management item and one progress
// record listing an output file, and the project's Base on the fake tool.
struct TransferPreview : ::testing::Test {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    CliLocator locate = [this]() -> std::expected<FeishuCliContext, std::string> { return ctx; };
    core::ManualClock clock;
    db::testing::TempDir dir;
    std::optional<db::V5Database> database;
    const std::string inst = "inst-preview";
    fs::path folder;
    std::string project_id, task_id, item_id;
    BaseTarget target;

    void SetUp() override {
        clear_transfer_previews();
        set_feishu_cache_clock(&clock);
        fake.sign_in();
        folder = fs::canonical(dir.path()) / "甲案材料";
        fs::create_directories(folder / "产出");
        auto db = db::testing::copy_business_database(db::testing::fresh_layout(dir));
        ASSERT_TRUE(db);
        database.emplace(std::move(*db));
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('space', 'personal', " + t +
             "); INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES "
             "('p', 'space', 'local_user', 'i', " + t + "); INSERT INTO case_files (id, data_space_id, title, "
             "matter_kind, scenario, primary_classification, created_by_principal_id, created_at, updated_at) VALUES "
             "('case', 'space', '甲案', 'litigation', 'litigation', 'civil_commercial', 'p', " + t + ", " + t +
             "); INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
             "file_identity, confirmed_at, updated_at) VALUES ('root', 'space', 'case', 'case', '" + folder.string() +
             "', '" + folder.string() + "', 'linux:1:2', " + t + ", " + t + ")");

        LocalProjectFields project;
        project.name = "丙公司破产清算";
        project.project_type = "破产清算";
        project.note = "重点关注职工债权";
        auto snap = create_local_project(*database, inst, project);
        ASSERT_TRUE(snap) << snap.error();
        project_id = (*snap)["projects"][0]["id"].get<std::string>();
        exec("UPDATE bankruptcy_local_projects SET case_id='case' WHERE id='" + project_id + "'");
        LocalTaskFields task;
        task.name = "债权申报审核";
        task.category = "债权申报审核";
        task.owners = {"李四"};
        snap = create_local_task(*database, inst, CreateLocalTaskInput{project_id, task});
        ASSERT_TRUE(snap) << snap.error();
        task_id = (*snap)["tasks"][0]["id"].get<std::string>();
        LocalItemFields item;
        item.title = "职工安置协调会";
        item.item_type = "协调";
        item.task_id = task_id;
        snap = create_local_item(*database, inst, CreateLocalItemInput{project_id, item});
        ASSERT_TRUE(snap) << snap.error();
        item_id = (*snap)["managementItems"][0]["id"].get<std::string>();
        exec("INSERT INTO bankruptcy_task_progress(id,installation_id,source,account_fingerprint,base_url,project_id,"
             "task_id,case_id,note,files_json,created_at) VALUES ('g1','" + inst + "','local','','','" + project_id +
             "','" + task_id + "','case','初审完成','[\"产出/初审意见.pdf\"]','2026-01-02T00:00:00+00:00')");

        auto made = create_or_resume_scoped(ctx, database->pool(), inst, project_id);
        ASSERT_TRUE(made) << made.error();
        target = made->target;
    }
    void TearDown() override {
        set_feishu_cache_clock(nullptr);
        clear_transfer_previews();
    }
    void exec(const std::string& sql) { db::testing::exec_unguarded(*database, "", sql); }
    std::optional<std::string> text(const std::string& sql) { return db::testing::scalar_text_on(*database, sql); }
    void write_file(const std::string& relative, const std::string& bytes) {
        fs::create_directories((folder / relative).parent_path());
        std::ofstream(folder / relative, std::ios::binary | std::ios::trunc) << bytes;
    }
    Json base() const {
        std::ifstream in(fake.state() / "bases" / (target.base_token + ".json"));
        return Json::parse(in);
    }
    void save(const Json& b) { fake.base(target.base_token, b); }
    Json& record_of(Json& b, const std::string& key, const std::string& vu) {
        for (Json& r : b["records"][target.table_ids.at(key)])
            if (r.value("vu ID", Json()) == Json(vu)) return r;
        ADD_FAILURE() << "no record " << vu;
        static Json none;
        return none;
    }
    std::expected<Json, std::string> preview(std::vector<TransferFileInput> files = {}) {
        return project_transfer_preview(*database, locate, inst, TransferPreviewInput{project_id, std::move(files)},
                                        clock);
    }
    // Every row of the project into its Base, as the team push writes it.
    void publish() {
        auto cli = scoped_cli_for_target(database->pool(), inst, target, locate);
        ASSERT_TRUE(cli) << cli.error();
        auto items = load_push_snapshot(database->pool(), inst, project_id);
        ASSERT_TRUE(items) << items.error();
        for (const PushItem& item : *items) {
            auto folder_read = create_protected_read_dir();
            ASSERT_TRUE(folder_read);
            auto fields = read_table_field_map(*cli, target, target.table_ids.at(std::string(item.table_key)),
                                               folder_read->path());
            ASSERT_TRUE(fields) << fields.error();
            auto pushed = push_team_item(database->pool(), inst, *cli, target, item, *fields);
            ASSERT_TRUE(pushed) << pushed.error();
        }
    }
    static const Json& view(const Json& answer, const std::string& key) {
        for (const Json& r : answer["records"])
            if (r["key"] == key) return r;
        static const Json none;
        ADD_FAILURE() << "no row " << key;
        return none;
    }
};

TEST_F(TransferPreview, AFirstPublishCreatesEveryRowAndAPublishedProjectIsUnchanged) {
    auto first = preview();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["projectName"], "丙公司破产清算");
    EXPECT_EQ((*first)["baseUrl"], target.base_url);
    EXPECT_EQ((*first)["expiresInSeconds"], 300);
    EXPECT_EQ((*first)["canConfirm"], true);
    const std::string id = (*first)["confirmationId"].get<std::string>();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    const std::pair<std::string, Json> names[] = {
        {"project:" + project_id, "丙公司破产清算"},
        {"task:" + task_id, "债权申报审核"},
        {"item:" + item_id, "职工安置协调会"},
        {"progress:g1", "办理记录 · 债权申报审核"},
    };
    for (const auto& [key, name] : names) {
        SCOPED_TRACE(key);
        const Json& row = view(*first, key);
        EXPECT_EQ(row["name"], name);
        EXPECT_EQ(row["action"], "create");
        EXPECT_EQ(row["issue"], Json());
    }
    // The task's owner has no confirmed person, so its column is left alone.
    EXPECT_EQ(view(*first, "task:" + task_id)["warning"], "经办人未绑定飞书人员，本次不更新该列");
    EXPECT_EQ(view(*first, "project:" + project_id)["warning"], "项目负责人未绑定，发布后无法在vu内审查");
    auto kept = take_transfer_preview(id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->plan.rows.size(), 4u);
    EXPECT_FALSE(take_transfer_preview(id)) << "an id is taken once";

    publish();
    auto again = preview();
    ASSERT_TRUE(again) << again.error();
    for (const Json& row : (*again)["records"]) {
        EXPECT_EQ(row["action"], "unchanged") << row.dump();
        EXPECT_EQ(row["issue"], Json()) << row.dump();
        // The team push adds the output file names to a progress record's
        // note; the row is never rewritten, so the difference stays shown.
        if (row["key"] != "progress:g1") EXPECT_EQ(row["changes"], Json::array()) << row.dump();
    }
    EXPECT_EQ((*again)["canConfirm"], false);
    // A chosen file on a row without issue is still something to confirm.
    write_file("清单.pdf", "pdf");
    auto with_file = preview({TransferFileInput{"清单.pdf", std::nullopt}});
    ASSERT_TRUE(with_file) << with_file.error();
    EXPECT_EQ((*with_file)["canConfirm"], true);
}

TEST_F(TransferPreview, AnEditInFeishuIsCaughtAndBlocksNoChildOfAnExistingRecord) {
    publish();
    Json b = base();
    record_of(b, "tasks", task_id)["任务名称"] = "债权申报复核";
    record_of(b, "submissions", "g1")["办理说明"] = "飞书里改过";
    save(b);
    auto answer = preview();
    ASSERT_TRUE(answer) << answer.error();
    const Json& task = view(*answer, "task:" + task_id);
    EXPECT_EQ(task["action"], "update");
    EXPECT_EQ(task["issueKind"], "remoteChanged");
    EXPECT_EQ(task["issue"], "飞书里有人改过");
    EXPECT_EQ(task["changes"],
              Json::array({{{"field", "任务名称"}, {"before", "债权申报复核"}, {"after", "债权申报审核"}}}));
    EXPECT_EQ(view(*answer, "item:" + item_id)["issue"], Json());
    // A progress record in the team table is never rewritten.
    EXPECT_EQ(view(*answer, "progress:g1")["action"], "unchanged");
    EXPECT_EQ(view(*answer, "progress:g1")["issue"], Json());
    EXPECT_EQ((*answer)["canConfirm"], false) << "the only change is one Feishu made";

    // A record gone from the table skips the rows below it.
    b = base();
    auto& tasks = b["records"][target.table_ids.at("tasks")];
    tasks.erase(tasks.begin());
    save(b);
    answer = preview();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(view(*answer, "task:" + task_id)["issueKind"], "missingRemote");
    EXPECT_EQ(view(*answer, "item:" + item_id)["issueKind"], "parentUnavailable");
    EXPECT_EQ(view(*answer, "progress:g1")["issueKind"], "parentUnavailable");
}

// An update whose answer was lost stays open until a read-back finds what it
// sent; the preview closes it then and moves the baseline, else flags it.
TEST_F(TransferPreview, AnOpenUpdateIsClosedWhenTheRecordHoldsWhatWasSent) {
    publish();
    auto cli = scoped_cli_for_target(database->pool(), inst, target, locate);
    ASSERT_TRUE(cli);
    auto read_folder = create_protected_read_dir();
    ASSERT_TRUE(read_folder);
    auto cols = read_table_field_map(*cli, target, target.table_ids.at("tasks"), read_folder->path());
    ASSERT_TRUE(cols);
    struct Case {
        const char* name;
        std::string sent, remote;
        std::string status;
        Json issue;
    };
    const std::vector<Case> cases = {
        {"landed", "债权申报复核", "债权申报复核", "success", Json()},
        {"not landed", "债权申报再审", "债权申报复核", "pending", "pending"},
    };
    const std::string key = "task:" + task_id;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json sent_record = {{"任务名称", c.sent}};
        auto digest = remote_keys_digest({"任务名称"}, sent_record, *cols);
        ASSERT_TRUE(digest);
        exec("DELETE FROM bankruptcy_transfer_operations");
        ASSERT_TRUE(record_transfer_intent(database->pool(), target, key,
                                           Json{{"keys", {"任务名称"}}, {"digest", *digest}}.dump()));
        Json b = base();
        record_of(b, "tasks", task_id)["任务名称"] = c.remote;
        save(b);
        auto answer = preview();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(view(*answer, key)["issueKind"], c.issue);
        EXPECT_EQ(text("SELECT status FROM bankruptcy_transfer_operations WHERE item_key='" + key + "'"), c.status);
        if (c.status == "success") {
            auto hash = remote_record_hash(record_of(b, "tasks", task_id));
            EXPECT_EQ(text("SELECT last_remote_hash FROM bankruptcy_project_sync_links WHERE entity='task'"), *hash);
            EXPECT_EQ(view(*answer, key)["action"], "update") << "the local name differs from the landed one";
        }
    }
}

TEST_F(TransferPreview, ChosenFilesGoToTheProjectOrTheProgressRecordThatListsThem) {
    publish();
    write_file("清单.pdf", "pdf");
    write_file("产出/初审意见.pdf", "opinion");
    write_file("产出/未登记.pdf", "x");
    write_file("子目录/清单.pdf", "other");
    auto placed = preview({TransferFileInput{"清单.pdf", std::nullopt}, TransferFileInput{"产出/初审意见.pdf", "g1"}});
    ASSERT_TRUE(placed) << placed.error();
    ASSERT_EQ((*placed)["files"].size(), 2u);
    EXPECT_EQ((*placed)["files"][0]["destination"], "项目材料");
    EXPECT_EQ((*placed)["files"][0]["fieldCreation"], true);
    EXPECT_EQ((*placed)["files"][0]["size"], 3);
    EXPECT_EQ((*placed)["files"][1]["destination"], "办理记录 g1");
    EXPECT_EQ((*placed)["files"][1]["fieldCreation"], false);

    std::vector<TransferFileInput> thirty_one(31, TransferFileInput{"清单.pdf", std::nullopt});
    struct Case {
        const char* name;
        std::vector<TransferFileInput> files;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"31 files", thirty_one, "一次最多选择30个文件。"},
        {"one name twice for the project",
         {TransferFileInput{"清单.pdf", std::nullopt}, TransferFileInput{"子目录/清单.pdf", std::nullopt}},
         "同一目标中有重复文件名，请分别选择。"},
        {"an output file as a project file", {TransferFileInput{"产出/初审意见.pdf", std::nullopt}},
         "产出文件请选择对应的办理记录后上传。"},
        {"a progress record of another project", {TransferFileInput{"产出/初审意见.pdf", "g9"}},
         "所选办理记录不属于当前项目。"},
        {"a file the record does not list", {TransferFileInput{"产出/未登记.pdf", "g1"}},
         "只能给办理记录上传已在该次记录登记的成果文件。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = preview(c.files);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.refusal);
    }
    // The same name for the project and for a progress record is fine.
    write_file("初审意见.pdf", "copy");
    auto both = preview({TransferFileInput{"初审意见.pdf", std::nullopt}, TransferFileInput{"产出/初审意见.pdf", "g1"}});
    EXPECT_TRUE(both) << both.error();
}

TEST_F(TransferPreview, ThePreviewIsRefusedWhenPublishingMayNotStart) {
    LocalProjectFields other;
    other.name = "丁公司破产清算";
    other.project_type = "破产清算";
    ASSERT_TRUE(create_local_project(*database, inst, other));
    const std::string other_id =
        *text("SELECT id FROM bankruptcy_local_projects WHERE name='丁公司破产清算'");
    struct Case {
        const char* name;
        std::function<void()> arrange, undo;
        std::string project;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"publishing switched off",
         [&] { ASSERT_TRUE(save_bankruptcy_collaboration_settings(database->pool(), inst, {true, true, false, false})); },
         [&] { ASSERT_TRUE(save_bankruptcy_collaboration_settings(database->pool(), inst, {})); }, project_id,
         "请先在工作台设置中启用项目发布与材料上传。"},
        {"a Base connected to view another Feishu project",
         [&] { exec("UPDATE bankruptcy_project_bases SET remote_project_id='recOther'"); },
         [&] { exec("UPDATE bankruptcy_project_bases SET remote_project_id=NULL"); }, project_id,
         "此连接用于查看已有飞书项目；为避免重复创建或覆盖团队记录，暂不从本机发布。请在原表办理，或给新项目单独建表。"},
        {"no Base for the project", [] {}, [] {}, other_id, "请先关联或新建项目飞书表。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto refused = project_transfer_preview(*database, locate, inst, TransferPreviewInput{c.project, {}}, clock);
        c.undo();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.refusal);
    }
    EXPECT_TRUE(preview()) << "each case undone";
    // The Base of a project published from here passes the same check.
    publish();
    exec("UPDATE bankruptcy_project_bases SET remote_project_id=(SELECT record_id FROM bankruptcy_project_sync_links "
         "WHERE entity='project')");
    EXPECT_TRUE(preview());
}

TEST_F(TransferPreview, TwentyOpenPreviewsAreTheMostUntilTheOldestExpires) {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(preview()) << i;
    auto refused = preview();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "待确认预览过多，请关闭旧预览后重试。");
    clock.advance(std::chrono::seconds(299));
    EXPECT_FALSE(preview()) << "a preview 299 seconds old still counts";
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(preview());
}

}  // namespace
}  // namespace qm::bankruptcy
