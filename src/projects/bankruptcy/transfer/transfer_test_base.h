// A local bankruptcy project published through the fake Feishu tool, which
// the publishing tests share (test code only).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "projects/bankruptcy/core/local.h"
#include "projects/bankruptcy/core/local_project_test_support.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "projects/bankruptcy/transfer/sync_records.h"
#include "projects/bankruptcy/team_bases/team_base.h"
#include "projects/bankruptcy/transfer/team_push.h"
#include "projects/bankruptcy/transfer/transfer_confirm.h"
#include "projects/bankruptcy/transfer/transfer_preview.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::bankruptcy {

namespace fs = std::filesystem;
using core::Json;
using testing::FakeLarkCli;

// A database of the test's own: a case with its material folder, a local
// project linked to it with one task, one management item and one progress
// record listing an output file, and the project's Base on the fake tool.
struct TransferProject : ::testing::Test {
    // Declared before ctx and locate because ctx takes its tool path from it during construction.
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    // Hands out a copy of ctx at the time of the call, so a change a test makes to ctx reaches
    // later calls. It captures the fixture and must not outlive it.
    CliLocator locate = [this]() -> std::expected<FeishuCliContext, std::string> { return ctx; };
    core::ManualClock clock;
    // Stands before paths, which is laid out inside it, and before database, so that destruction
    // in reverse order closes the database while its directory still exists.
    db::testing::TempDir dir;
    const base::V5Paths paths = db::testing::fresh_layout(dir);
    std::optional<db::V5Database> database;
    const std::string inst = "inst-preview";
    fs::path folder;
    std::string project_id, task_id, item_id;
    BaseTarget target;

    // Builds from the top down, since the task needs the project's id and the item needs the
    // task's. The Base comes last and fills target. A failed ASSERT here ends SetUp, and
    // GoogleTest then skips the test body but still runs TearDown.
    void SetUp() override {
        // Previews are kept outside the fixture, so they are dropped at both ends to keep tests
        // from seeing one another's.
        clear_transfer_previews();
        set_feishu_cache_clock(&clock);
        fake.sign_in();
        // Resolves the temporary directory first, because canonical throws on a path that does not
        // exist; the material folder's name is appended afterwards.
        folder = fs::canonical(dir.path()) / "甲案材料";
        auto db = db::testing::copy_business_database(paths);
        ASSERT_TRUE(db);
        database.emplace(std::move(*db));
        test_support::add_case_with_material_folder(*database, folder);

        LocalProjectFields project;
        project.name = "丙公司破产清算";
        project.project_type = "破产清算";
        project.note = "重点关注职工债权";
        auto snap = create_local_project(*database, inst, project);
        ASSERT_TRUE(snap) << snap.error();
        project_id = (*snap)["projects"][0]["id"].get<std::string>();
        // Uses the same case id as the progress row below. check_upload_sources compares both with
        // the planned file's case and would otherwise refuse the upload.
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
        // files_json must hold the path exactly as a planned file names it relative to the
        // material folder, because the source check compares the strings. The file itself is not
        // written here; a test does that with write_file.
        exec("INSERT INTO bankruptcy_task_progress(id,installation_id,source,account_fingerprint,base_url,project_id,"
             "task_id,case_id,note,files_json,created_at) VALUES ('g1','" + inst + "','local','','','" + project_id +
             "','" + task_id + "','case','初审完成','[\"产出/初审意见.pdf\"]','2026-01-02T00:00:00+00:00')");

        auto made = create_or_resume_scoped(ctx, database->pool(), inst, project_id);
        ASSERT_TRUE(made) << made.error();
        target = made->target;
    }
    void TearDown() override {
        // The cache holds a pointer to this fixture's clock, so it must be reset before the member
        // is destroyed.
        set_feishu_cache_clock(nullptr);
        clear_transfer_previews();
    }
    void exec(const std::string& sql) { db::testing::exec_unguarded(*database, "", sql); }
    std::optional<std::string> text(const std::string& sql) { return db::testing::scalar_text_on(*database, sql); }
    // Makes the parent folders as needed and replaces an existing file, so calling it twice for
    // one path simulates a changed material.
    void write_file(const std::string& relative, const std::string& bytes) {
        fs::create_directories((folder / relative).parent_path());
        std::ofstream(folder / relative, std::ios::binary | std::ios::trunc) << bytes;
    }
    // Parses the fake tool's stored state into a separate value. Edits to it take effect once
    // save() hands it back.
    Json base() const {
        std::ifstream in(fake.state() / "bases" / (target.base_token + ".json"));
        return Json::parse(in);
    }
    void save(const Json& b) { fake.base(target.base_token, b); }
    // Finds the record by its local id and returns a reference into `b`, so a test can edit the
    // record in place and then save the whole Base. A miss is reported as a test failure and
    // yields a null placeholder.
    Json& record_of(Json& b, const std::string& key, const std::string& vu) {
        for (Json& r : b["records"][target.table_ids.at(key)])
            if (r.value("卷宗台 ID", Json()) == Json(vu)) return r;
        ADD_FAILURE() << "no record " << vu;
        static Json none;
        return none;
    }
    std::expected<Json, std::string> preview(std::vector<TransferFileInput> files = {}) {
        return project_transfer_preview(*database, locate, inst, TransferPreviewInput{project_id, std::move(files)},
                                        clock);
    }
    // Takes the id from an answer that preview() gave. accept_remote_key names a row, in the
    // entity:id form, whose remote change is to be accepted.
    std::expected<Json, std::string> confirm(const Json& shown,
                                             std::optional<std::string> accept_remote_key = std::nullopt) {
        return confirm_project_transfer(
            *database, locate, inst,
            TransferConfirmInput{shown["confirmationId"].get<std::string>(), std::move(accept_remote_key)}, clock);
    }
    // Every row of the project into its Base, as the team push writes it.
    void publish() {
        // The ASSERTs below return from publish() alone, so the calling test goes on unless it
        // checks for a fatal failure. Rows pushed before the failure stay in the Base.
        auto cli = scoped_cli_for_target(database->pool(), inst, target, locate);
        ASSERT_TRUE(cli) << cli.error();
        auto items = load_push_snapshot(database->pool(), inst, project_id);
        ASSERT_TRUE(items) << items.error();
        for (const PushItem& item : *items) {
            // Each row gets a new read folder and a fresh field map, as rows belong to different
            // tables.
            auto folder_read = create_protected_read_dir();
            ASSERT_TRUE(folder_read);
            auto fields = read_table_field_map(*cli, target, target.table_ids.at(std::string(item.table_key)),
                                               folder_read->path());
            ASSERT_TRUE(fields) << fields.error();
            auto pushed = push_team_item(database->pool(), inst, *cli, target, item, *fields);
            ASSERT_TRUE(pushed) << pushed.error();
        }
    }
    // The key joins entity and local id, as in task:t1. The result refers into `answer`, so the
    // caller must keep that value alive and not pass a temporary.
    static const Json& view(const Json& answer, const std::string& key) {
        for (const Json& r : answer["records"])
            if (r["key"] == key) return r;
        static const Json none;
        ADD_FAILURE() << "no row " << key;
        return none;
    }
};

}  // namespace qm::bankruptcy
