// The publish preview of a local project against its own Base on the fake
// Feishu tool: what a first publish would create, rows already published
// left alone, an edit in Feishu caught, a lost update's answer read back,
// and the chosen files placed.
#include "projects/bankruptcy/transfer/transfer_preview.h"

#include <functional>

#include "projects/bankruptcy/core/collaboration_settings.h"
#include "projects/bankruptcy/transfer/transfer_journal.h"
#include "projects/bankruptcy/transfer/transfer_test_base.h"

namespace qm::bankruptcy {
namespace {

using core::Json;

using TransferPreview = TransferProject;

// Follows one project through its life: four creates before publishing, four unchanged rows after
// it, and then a file as the only thing left to confirm.
TEST_F(TransferPreview, AFirstPublishCreatesEveryRowAndAPublishedProjectIsUnchanged) {
    auto first = preview();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["projectName"], "丙公司破产清算");
    EXPECT_EQ((*first)["baseUrl"], target.base_url);
    EXPECT_EQ((*first)["expiresInSeconds"], 300);
    EXPECT_EQ((*first)["canConfirm"], true);
    const std::string id = (*first)["confirmationId"].get<std::string>();
    EXPECT_EQ(id.size(), 36u);
    // In the text form of a UUID, position 14 holds the version digit, after eight characters, a
    // dash, four characters and another dash.
    EXPECT_EQ(id[14], '4');
    // Keys are the entity and the local id. The progress record is expected under its task's name,
    // which the preview adds.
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
    EXPECT_EQ(view(*first, "project:" + project_id)["warning"], "项目负责人未绑定，发布后无法在卷宗台内审查");
    auto kept = take_transfer_preview(id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->plan.rows.size(), 4u);
    // The first take erased the entry, so the same id finds nothing now.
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
    // With all rows unchanged and no files chosen, nothing qualifies.
    EXPECT_EQ((*again)["canConfirm"], false);
    // A chosen file on a row without issue is still something to confirm.
    write_file("清单.pdf", "pdf");
    auto with_file = preview({TransferFileInput{"清单.pdf", std::nullopt}});
    ASSERT_TRUE(with_file) << with_file.error();
    EXPECT_EQ((*with_file)["canConfirm"], true);
}

// Two edits made on the Feishu side are treated differently: the task is flagged, the progress
// record is ignored. Deleting the task's record then shows how an issue reaches the rows below it.
TEST_F(TransferPreview, AnEditInFeishuIsCaughtAndBlocksNoChildOfAnExistingRecord) {
    publish();
    Json b = base();
    // Only the remote copy changes. It now differs from both the baseline of the publish and the
    // local name, which gives an update together with remoteChanged.
    record_of(b, "tasks", task_id)["任务名称"] = "债权申报复核";
    record_of(b, "submissions", "g1")["办理说明"] = "飞书里改过";
    save(b);
    auto answer = preview();
    ASSERT_TRUE(answer) << answer.error();
    const Json& task = view(*answer, "task:" + task_id);
    EXPECT_EQ(task["action"], "update");
    EXPECT_EQ(task["issueKind"], "remoteChanged");
    EXPECT_EQ(task["issue"], "飞书里有人改过");
    // "before" is the value Feishu holds now and "after" is the local one that publishing would
    // write.
    EXPECT_EQ(task["changes"],
              Json::array({{{"field", "任务名称"}, {"before", "债权申报复核"}, {"after", "债权申报审核"}}}));
    // The edited task still exists in the table, so the item below it can be written and gets no
    // issue.
    EXPECT_EQ(view(*answer, "item:" + item_id)["issue"], Json());
    // A progress record in the team table is never rewritten.
    EXPECT_EQ(view(*answer, "progress:g1")["action"], "unchanged");
    EXPECT_EQ(view(*answer, "progress:g1")["issue"], Json());
    EXPECT_EQ((*answer)["canConfirm"], false) << "the only change is one Feishu made";

    // A record gone from the table skips the rows below it.
    b = base();
    // A reference into b, so erasing from it changes what save writes back. The first record is
    // that of the project's task.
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
    // The digest of a sent update depends on the column map, so the test reads the same map the
    // preview will.
    auto cols = read_table_field_map(*cli, target, target.table_ids.at("tasks"), read_folder->path());
    ASSERT_TRUE(cols);
    struct Case {
        const char* name;
        std::string sent, remote;
        std::string status;
        Json issue;
    };
    // In the first case Feishu holds the name that was sent, so the operation closes. In the
    // second it was sent 债权申报再审 but Feishu still holds 债权申报复核, so it stays open.
    const std::vector<Case> cases = {
        {"landed", "债权申报复核", "债权申报复核", "success", Json()},
        {"not landed", "债权申报再审", "债权申报复核", "pending", "pending"},
    };
    const std::string key = "task:" + task_id;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json sent_record = {{"任务名称", c.sent}};
        // Covers just the column that was sent, so the read-back is judged on that column and not
        // on the whole record.
        auto digest = remote_keys_digest({"任务名称"}, sent_record, *cols);
        ASSERT_TRUE(digest);
        // Leaves a single operation per case, so the status query below cannot pick up the row of
        // the case before.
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
            // The baseline must now be the hash of the record as Feishu holds it. Without that
            // move, the update that landed would be reported as remoteChanged.
            auto hash = remote_record_hash(record_of(b, "tasks", task_id));
            EXPECT_EQ(text("SELECT last_remote_hash FROM bankruptcy_project_sync_links WHERE entity='task'"), *hash);
            EXPECT_EQ(view(*answer, key)["action"], "update") << "the local name differs from the landed one";
        }
    }
}

// Covers both destinations in one preview, then the refusals one by one, and last the name that
// may appear twice because the destinations differ.
TEST_F(TransferPreview, ChosenFilesGoToTheProjectOrTheProgressRecordThatListsThem) {
    publish();
    write_file("清单.pdf", "pdf");
    write_file("产出/初审意见.pdf", "opinion");
    write_file("产出/未登记.pdf", "x");
    // Has the same file name as 清单.pdf in another folder, for the duplicate case below.
    write_file("子目录/清单.pdf", "other");
    auto placed = preview({TransferFileInput{"清单.pdf", std::nullopt}, TransferFileInput{"产出/初审意见.pdf", "g1"}});
    ASSERT_TRUE(placed) << placed.error();
    ASSERT_EQ((*placed)["files"].size(), 2u);
    EXPECT_EQ((*placed)["files"][0]["destination"], "项目材料");
    // The project table has no 项目材料 column yet, so the plan asks for one. The progress table
    // already has its attachment column.
    EXPECT_EQ((*placed)["files"][0]["fieldCreation"], true);
    // The file was written with the three bytes "pdf".
    EXPECT_EQ((*placed)["files"][0]["size"], 3);
    EXPECT_EQ((*placed)["files"][1]["destination"], "办理记录 g1");
    EXPECT_EQ((*placed)["files"][1]["fieldCreation"], false);

    // The same file 31 times. The limit is tested before the names, so the refusal is about the
    // count and not about duplicates.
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
    // The refusals differ only in their text, so comparing it proves which rule stopped the files.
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

// Each case arranges one obstacle, expects its own message and removes it again, so a later case
// cannot fail for an earlier reason.
TEST_F(TransferPreview, ThePreviewIsRefusedWhenPublishingMayNotStart) {
    // A second project that never gets a Base, used for the last case.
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
         [&] {
             ASSERT_TRUE(save_bankruptcy_collaboration_settings(database->pool(), inst, {true, true, false, false}));
         },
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
        // Called directly because the project varies from case to case.
        auto refused = project_transfer_preview(*database, locate, inst, TransferPreviewInput{c.project, {}}, clock);
        // Undone before the assertions, since a failing ASSERT leaves the test at once and would
        // skip it.
        c.undo();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.refusal);
    }
    // Shows that the refusals came from the arranged obstacles and not from the project itself.
    EXPECT_TRUE(preview()) << "each case undone";
    // The Base of a project published from here passes the same check.
    publish();
    // Makes the remote project id equal to the record in the project's own sync link, the one
    // situation in which a set remote id is accepted.
    exec("UPDATE bankruptcy_project_bases SET remote_project_id=(SELECT record_id FROM bankruptcy_project_sync_links "
         "WHERE entity='project')");
    EXPECT_TRUE(preview());
}

// The clock stands still while the twenty previews are made, so they all share one creation time
// and expire together.
TEST_F(TransferPreview, TwentyOpenPreviewsAreTheMostUntilTheOldestExpires) {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(preview()) << i;
    auto refused = preview();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "待确认预览过多，请关闭旧预览后重试。");
    // 299 is not greater than 299, so all twenty stay and the next preview is still refused.
    clock.advance(std::chrono::seconds(299));
    EXPECT_FALSE(preview()) << "a preview 299 seconds old still counts";
    // At 300 seconds the sweep removes them before counting, which makes room for the new one.
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(preview());
}

}  // namespace
}  // namespace qm::bankruptcy
