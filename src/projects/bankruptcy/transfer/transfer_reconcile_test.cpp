// Settling open publish journal entries by reading the project's Base back
// on the fake Feishu tool, and a confirmation killed (SIGKILL) between its
// journal entry and the send: nothing is sent again until a read-back shows
// the update never arrived, and then the row publishes once.
#include "projects/bankruptcy/transfer/transfer_reconcile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "projects/bankruptcy/transfer/transfer_journal.h"
#include "projects/bankruptcy/transfer/transfer_test_base.h"
#include "foundation/core/hash.h"

namespace qm::bankruptcy {
namespace {

using core::Json;

// Runs reconcile_project_transfer against a project published to the fake Feishu tool, and judges
// it by three things: its answer, the journal row and the calls the fake has counted. The tests
// start with publish(), so that sync links and a baseline hash exist, then plant a state of the
// Base and one open journal entry. The journal is emptied before an entry is planted, which is why
// exactly one item is expected back. Age is simulated by moving updated_at into the past. The kill
// test uses a forked child instead, and leaves the entry to the real confirmation.
struct TransferReconcile : TransferProject {
    std::expected<Json, std::string> reconcile() {
        return reconcile_project_transfer(*database, locate, inst, project_id);
    }
    std::optional<std::string> status(const std::string& key) {
        return text("SELECT status FROM bankruptcy_transfer_operations WHERE item_key='" + key + "'");
    }
    void age(const std::string& key, int seconds) {
        exec("UPDATE bankruptcy_transfer_operations SET updated_at=datetime('now','-" + std::to_string(seconds) +
             " seconds') WHERE item_key='" + key + "'");
    }
    // Runs `call` in a child process with a database pool of its own (no
    // connection crosses the fork); answers whether the child was killed.
    // The database is opened again afterwards, as after a restart.
    bool killed_during(const std::function<void(db::V5Database&)>& call) {
        // The pool is closed before the fork because an SQLite connection must not be carried into
        // a child process.
        database.reset();
        // Output still buffered here would be copied into the child and could then be written
        // twice.
        std::fflush(nullptr);
        const pid_t child = ::fork();
        // The child leaves by _exit, so the test runner and the fixture's destructors do not run a
        // second time in it. Exit code 3 means that its own pool did not open.
        if (child == 0) {
            auto own = db::open_v5_pool(paths);
            if (own) call(*own);
            ::_exit(own ? 0 : 3);
        }
        int code = 0;
        // After a failed fork child is -1, and waitpid(-1) would wait for any child at all, so the
        // sign is tested first.
        const bool waited = child > 0 && ::waitpid(child, &code, 0) == child;
        auto reopened = db::open_v5_pool(paths);
        // EXPECT and not ASSERT, since ASSERT returns without a value and this function answers a
        // bool.
        EXPECT_TRUE(reopened) << reopened.error().text();
        if (reopened) database.emplace(std::move(*reopened));
        // An ordinary exit, whatever its code, answers false; a child that got past the kill point
        // therefore fails the caller's assertion.
        return waited && WIFSIGNALED(code) && WTERMSIG(code) == SIGKILL;
    }
    // An update of the task's name journaled as if sent, with nothing sent.
    void journal_task_rename(const std::string& name, const char* state) {
        auto cli = scoped_cli_for_target(database->pool(), inst, target, locate);
        ASSERT_TRUE(cli);
        auto folder_read = create_protected_read_dir();
        ASSERT_TRUE(folder_read);
        auto cols = read_table_field_map(*cli, target, target.table_ids.at("tasks"), folder_read->path());
        ASSERT_TRUE(cols);
        // The digest covers the one column that counts as sent, with its new value. The entry
        // keeps the column name beside the digest, so a reader knows which cells to compare.
        auto digest = remote_keys_digest({"任务名称"}, Json{{"任务名称", name}}, *cols);
        ASSERT_TRUE(digest);
        exec("DELETE FROM bankruptcy_transfer_operations");
        const std::string key = "task:" + task_id;
        ASSERT_TRUE(record_transfer_intent(database->pool(), target, key,
                                           Json{{"keys", {"任务名称"}}, {"digest", *digest}}.dump()));
        // A fresh intent stands at "pending"; this puts the entry into the state that the case
        // asks for.
        ASSERT_TRUE(set_transfer_operation_status(database->pool(), target, key, state));
    }
};

TEST_F(TransferReconcile, AnOpenUpdateClosesWhenItLandedAndIsReleasedOnlyOnceItPlainlyDidNot) {
    publish();
    const std::string key = "task:" + task_id;
    struct Case {
        const char* name;
        const char* state;
        int age_seconds;
        std::function<void(Json&)> in_feishu;
        std::string status_after, message;
        bool settled;
    };
    // The limit is kUnsentUpdateAge, 300 seconds: 240 is still held, 301 is released, one second
    // past the limit. The last case is also 301 seconds old and its rename is missing as well, but
    // another column was edited, so the record is no longer the baseline and the age alone does
    // not release it.
    const std::vector<Case> cases = {
        {"landed", "unknown", 0, [](Json& r) { r["任务名称"] = "债权复核"; }, "success", "已回读核对本条记录。", true},
        {"not landed, four minutes", "unknown", 240, [](Json&) {}, "unknown",
         "上次发送结果待核对，满5分钟后再核对。", false},
        {"not landed, five minutes", "pending", 301, [](Json&) {}, "not_sent", "上次更新未到达飞书，可重新准备发布。",
         true},
        {"someone else edited it", "unknown", 301, [](Json& r) { r["任务要求"] = "飞书补充"; }, "unknown",
         "飞书记录已有其他变更，保留待核对，请在飞书核对后重新准备。", false},
    };
    // Every case starts from a copy of this state, so an edit made for one case does not reach the
    // next.
    const Json published = base();
    const std::string link = " FROM bankruptcy_project_sync_links WHERE entity='task'";
    const std::string baseline = *text("SELECT last_remote_hash" + link);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The baseline is put back each time; had an earlier case moved it, the next unchanged
        // record would look edited.
        exec("UPDATE bankruptcy_project_sync_links SET last_remote_hash='" + baseline + "' WHERE entity='task'");
        Json b = published;
        c.in_feishu(record_of(b, "tasks", task_id));
        save(b);
        journal_task_rename("债权复核", c.state);
        // Aging comes last because it updates an entry that has to exist already.
        age(key, c.age_seconds);
        auto done = reconcile();
        ASSERT_TRUE(done) << done.error();
        ASSERT_EQ((*done)["items"].size(), 1u) << done->dump();
        EXPECT_EQ((*done)["items"][0]["key"], key);
        // The answer's status is not the journal's. The released case reports "success", as the
        // question is settled, while its journal row says "not_sent".
        EXPECT_EQ((*done)["items"][0]["status"], c.settled ? "success" : "needs_attention");
        EXPECT_EQ((*done)["items"][0]["message"], c.message);
        EXPECT_EQ(status(key), c.status_after);
    }
    EXPECT_EQ(fake.count({"base", "+record-batch-update"}), 0u) << "a reconcile never sends";
}

TEST_F(TransferReconcile, AConfirmationKilledBeforeItsSendPublishesOnceAfterTheReadBack) {
    publish();
    // The local edit raises the revision too, as the row now differs from what was published.
    exec("UPDATE bankruptcy_local_tasks SET name='债权复核', revision=revision+1 WHERE id='" + task_id + "'");
    // The fake kills at the update command, before carrying it out: the intent is journaled by
    // then and the team record is still the old one.
    fake.write("killpoints.json",
               Json::array({{{"match", {"base", "+record-batch-update"}}, {"at", "before"}}}).dump());
    ASSERT_TRUE(killed_during([&](db::V5Database& own) {
        auto shown = project_transfer_preview(own, locate, inst, TransferPreviewInput{project_id, {}}, clock);
        // A failed preview leaves with code 5 instead of a signal, so it cannot pass for the
        // intended kill.
        if (!shown) ::_exit(5);
        (void)confirm_project_transfer(
            own, locate, inst, TransferConfirmInput{(*shown)["confirmationId"].get<std::string>(), std::nullopt},
            clock);
    }));
    const std::string key = "task:" + task_id;
    EXPECT_EQ(status(key), "pending");
    // The Base still holds the old name although the journal has an open entry. That is the
    // situation a restart finds, and the entry alone does not tell whether the update arrived.
    Json killed = base();
    EXPECT_EQ(record_of(killed, "tasks", task_id)["任务名称"], "债权申报审核") << "nothing reached Feishu";

    auto shown = preview();
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(view(*shown, key)["issue"], "上次发送结果待核对");
    // Confirming a plan whose row is held is not an error of the whole run.
    auto held = confirm(*shown);
    ASSERT_TRUE(held) << held.error();
    // The final count is relative to this one, so the killed attempt does not enter it, whether or
    // not the fake logged it.
    const std::size_t sends = fake.count({"base", "+record-batch-update"});
    // The entry is only moments old, far below 300 seconds, so this read-back must leave it open.
    auto young = reconcile();
    ASSERT_TRUE(young) << young.error();
    EXPECT_EQ(status(key), "pending");

    age(key, 301);
    auto released = reconcile();
    ASSERT_TRUE(released) << released.error();
    EXPECT_EQ(status(key), "not_sent");
    auto again = preview();
    ASSERT_TRUE(again) << again.error();
    // Once released, the row carries no issue and is planned as a plain update again.
    EXPECT_EQ(view(*again, key)["issue"], Json());
    EXPECT_EQ(view(*again, key)["action"], "update");
    auto done = confirm(*again);
    ASSERT_TRUE(done) << done.error();
    // The answer may list other rows of the project; only the renamed task is judged.
    for (const Json& i : (*done)["items"])
        if (i["key"] == key) EXPECT_EQ(i["status"], "success") << i.dump();
    EXPECT_EQ(status(key), "success");
    Json b = base();
    EXPECT_EQ(record_of(b, "tasks", task_id)["任务名称"], "债权复核");
    EXPECT_EQ(fake.count({"base", "+record-batch-update"}), sends + 1) << "sent once after the release";
}

// An upload entry whose answer was lost: accepted only when the one new
// attachment, downloaded, is the file and nothing else in the record moved.
TEST_F(TransferReconcile, AnUploadIsAcceptedOnlyWhenItIsTheOneChangeOfTheRecord) {
    publish();
    const std::string table = target.table_ids.at("submissions");
    const std::string record = *text("SELECT record_id FROM bankruptcy_project_sync_links WHERE entity='progress'");
    const std::string bytes = "初审意见正文";
    // The size is in bytes, not characters: six Chinese characters of three UTF-8 bytes each make
    // 18.
    const SelectedFile file{"产出/初审意见.pdf", "初审意见.pdf", bytes.size(), core::sha256_hex(bytes)};
    fs::create_directories(fake.state() / "attachments");
    // The content is stored under the file token, so that the download can be compared with the
    // hash. The temporary stream closes at the end of the statement, which puts the bytes on disk
    // before the reconcile.
    std::ofstream(fake.state() / "attachments" / "boxNew", std::ios::binary) << bytes;
    std::ofstream(fake.state() / "attachments" / "boxOld", std::ios::binary) << "旧";
    const Json old_entry = {{"name", "旧清单.pdf"}, {"size", 3}, {"file_token", "boxOld"}};
    const Json new_entry = {{"name", "初审意见.pdf"}, {"size", bytes.size()}, {"file_token", "boxNew"}};
    Json before = base();
    record_of(before, "submissions", "g1")["本次成果文件"] = Json::array({old_entry});
    const Json as_before = record_of(before, "submissions", "g1");
    const std::string key = "file:progress:g1:" + file.relative_path;
    // Two digests describe the record before the upload: one of everything outside the attachment
    // column, one of the attachments already there. Together they let a later reading tell the new
    // file from any other change.
    const Json expected = {{"kind", "file"},
                           {"file", selected_file_json(file)},
                           {"entity", "progress"},
                           {"localId", "g1"},
                           {"table", table},
                           {"record", record},
                           {"field", "本次成果文件"},
                           {"beforeOther", *json_value_digest(record_without_field(as_before, "本次成果文件"))},
                           {"beforeAttachments", *json_value_digest(attachments_except_token(as_before, "本次成果文件",
                                                                                             std::nullopt))}};
    struct Case {
        const char* name;
        Json cell;
        std::string message;  // empty: accepted
    };
    // Token and size stay the same and only the name differs, which is enough to count as a change
    // of the older attachment.
    const Json renamed = {{"name", "改名清单.pdf"}, {"size", 3}, {"file_token", "boxOld"}};
    const Json wrong_size = {{"name", "初审意见.pdf"}, {"size", 2}, {"file_token", "boxNew"}};
    // The first two cases hold the right file but lost or changed the older one. The next three
    // have no single entry matching name and size; in the doubled case both entries are even the
    // same file. Only the last is accepted.
    const std::vector<Case> cases = {
        {"another attachment renamed meanwhile", Json::array({renamed, new_entry}),
         "附件以外的内容或原附件已变化，保留冲突，不接纳为新同步版本。"},
        {"the other attachment removed", Json::array({new_entry}),
         "附件以外的内容或原附件已变化，保留冲突，不接纳为新同步版本。"},
        {"two of that name", Json::array({old_entry, new_entry, new_entry}),
         "未找到唯一且内容一致的原附件，保留待核对，不重复上传。"},
        {"another size", Json::array({old_entry, wrong_size}), "未找到唯一且内容一致的原附件，保留待核对，不重复上传。"},
        {"not there", Json::array({old_entry}), "未找到唯一且内容一致的原附件，保留待核对，不重复上传。"},
        {"in place", Json::array({old_entry, new_entry}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json b = before;
        record_of(b, "submissions", "g1")["本次成果文件"] = c.cell;
        save(b);
        exec("DELETE FROM bankruptcy_transfer_operations");
        ASSERT_TRUE(record_transfer_intent(database->pool(), target, key, expected.dump()));
        auto done = reconcile();
        ASSERT_TRUE(done) << done.error();
        ASSERT_EQ((*done)["items"].size(), 1u);
        EXPECT_EQ((*done)["items"][0]["message"], c.message.empty() ? "附件已重新下载核验一致。" : c.message);
        // A refused entry stays "pending", so it remains open for a later read-back.
        EXPECT_EQ(status(key), c.message.empty() ? "success" : "pending");
        if (c.message.empty()) {
            // Acceptance moves the baseline to the hash of the record including the new
            // attachment; otherwise our own upload would later look like somebody else's edit.
            EXPECT_EQ(text("SELECT last_remote_hash FROM bankruptcy_project_sync_links WHERE entity='progress'"),
                      *remote_record_hash(record_of(b, "submissions", "g1")));
        }
    }
    EXPECT_EQ(fake.count({"base", "+record-upload-attachment"}), 0u) << "nothing is uploaded again";
}

TEST_F(TransferReconcile, ACreatedColumnIsAcceptedOnlyWhileEmptyAndAnUnreadableEntryStopsTheRun) {
    publish();
    // With nothing open the answer is an empty list, not an error.
    auto none = reconcile();
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ((*none)["items"], Json::array());

    const std::string table = target.table_ids.at("projects");
    const std::string record = *text("SELECT record_id FROM bankruptcy_project_sync_links WHERE entity='project'");
    Json b = base();
    // The column is added to the Base alone, as if its creation had landed and the answer was
    // lost.
    b["fields"][table].push_back({{"field_id", "fldMat"}, {"name", "项目材料"}, {"type", "attachment"}});
    const Json as_before = record_of(b, "projects", project_id);
    const std::string key = "schema:project:" + project_id + ":项目材料";
    const Json expected = {{"kind", "schema"},      {"entity", "project"}, {"localId", project_id},
                           {"record", record},      {"table", table},      {"field", "项目材料"},
                           {"beforeOther", *json_value_digest(record_without_field(as_before, "项目材料"))}};
    struct Case {
        const char* name;
        Json cell;
        std::string message;
    };
    // The empty case must stay last: the status check after the loop and the damaged entry below
    // both use the journal row it leaves.
    const std::vector<Case> cases = {
        {"already holding a file", Json::array({{{"name", "a.pdf"}, {"size", 1}, {"file_token", "boxA"}}}),
         "字段创建后记录已有其他变更，不接纳为同步基线。"},
        {"empty", Json(), "附件已重新下载核验一致。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json planted = b;
        // A null cell is not planted at all, so the record simply lacks the new column.
        if (!c.cell.is_null()) record_of(planted, "projects", project_id)["项目材料"] = c.cell;
        save(planted);
        exec("DELETE FROM bankruptcy_transfer_operations");
        ASSERT_TRUE(record_transfer_intent(database->pool(), target, key, expected.dump()));
        auto done = reconcile();
        ASSERT_TRUE(done) << done.error();
        ASSERT_EQ((*done)["items"].size(), 1u);
        EXPECT_EQ((*done)["items"][0]["message"], c.message);
    }
    EXPECT_EQ(status(key), "success");

    // The settled entry is set back to "unknown" to make it open again. Its unreadable JSON fails
    // the whole call, where a conflict would only mark one item.
    exec("UPDATE bankruptcy_transfer_operations SET status='unknown', expected_json='{不是JSON'");
    auto broken = reconcile();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "待核对操作记录损坏。");
}

}  // namespace
}  // namespace qm::bankruptcy
