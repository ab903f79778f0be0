// Confirming a publish preview against the project's Base on the fake
// Feishu tool: rows created and read back, a local edit sent as a journaled
// update, a plan that changed refused before anything is written, and an
// update whose answer is lost never sent twice.
#include "projects/bankruptcy/transfer/transfer_confirm.h"

#include <gtest/gtest.h>

#include <functional>

#include "projects/bankruptcy/core/collaboration_settings.h"
#include "projects/bankruptcy/transfer/transfer_journal.h"
#include "projects/bankruptcy/transfer/transfer_test_base.h"

namespace qm::bankruptcy {
namespace {

using core::Json;

using TransferConfirm = TransferProject;

// These warnings are not results of their own. They follow a row's message after one space, so a
// row can read as a success and still carry one.
constexpr const char* kOwnerWarning = "经办人未绑定飞书人员，本次不更新该列";
constexpr const char* kProjectWarning = "项目负责人未绑定，发布后无法在卷宗台内审查";

// Finds one row of a confirm outcome by its key, such as "task:" plus an id or "file:" plus a
// path. The reference points into outcome, so the outcome has to outlive it. A missing key fails
// the test and returns a static null, because a reference to a local would dangle.
const Json& result(const Json& outcome, const std::string& key) {
    for (const Json& i : outcome["items"])
        if (i["key"] == key) return i;
    static const Json none;
    ADD_FAILURE() << "no item " << key;
    return none;
}

TEST_F(TransferConfirm, AConfirmedFirstPublishCreatesEveryRowOnceAndReadsItBack) {
    auto shown = preview();
    ASSERT_TRUE(shown) << shown.error();
    auto done = confirm(*shown);
    ASSERT_TRUE(done) << done.error();
    // The project and the task each lack a bound person and so carry a warning. The management
    // item and the progress record get the bare read-back sentence.
    const std::pair<std::string, std::string> messages[] = {
        {"project:" + project_id, std::string("已回读核对本条记录。 ") + kProjectWarning},
        {"task:" + task_id, std::string("已回读核对本条记录。 ") + kOwnerWarning},
        {"item:" + item_id, "已回读核对本条记录。"},
        {"progress:g1", "已回读核对本条记录。"},
    };
    for (const auto& [key, message] : messages) {
        SCOPED_TRACE(key);
        EXPECT_EQ(result(*done, key)["status"], "success");
        EXPECT_EQ(result(*done, key)["message"], message);
    }
    // One record per table shows that each row was created once and that none landed in another
    // row's table.
    const Json b = base();
    for (const char* table : {"projects", "tasks", "management", "submissions"})
        EXPECT_EQ(b["records"][target.table_ids.at(table)].size(), 1u) << table;

    // A new preview compares the local rows with what the publish left in Feishu. Any field that
    // did not survive the round trip would show here as an action other than "unchanged".
    auto again = preview();
    ASSERT_TRUE(again) << again.error();
    for (const Json& row : (*again)["records"]) EXPECT_EQ(row["action"], "unchanged") << row.dump();
    // A confirmation works once. Replaying the first preview is refused as a whole, with an error
    // instead of a list of items, even though the data still matches.
    auto used = confirm(*shown);
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error(), "预览已失效或已使用，请重新准备。");
}

// The cases share one published project and run in order, so the edits of the first two stay in
// place. Each case therefore takes its own new preview, and only what happens after that preview
// can cause the refusal.
TEST_F(TransferConfirm, APlanThatChangedSinceThePreviewIsRefusedBeforeAnyWrite) {
    // The change in "between" runs after the preview and before the confirm.
    struct Case {
        const char* name;
        std::function<void()> between;
        std::string refusal;
    };
    // The refusals differ by cause: changed content asks for a new preview, while age and the
    // switch have their own sentences. The clock moves 300,500 ms, which is five minutes and half
    // a second, just past the limit.
    const std::vector<Case> cases = {
        {"a local edit",
         [&] { exec("UPDATE bankruptcy_local_tasks SET name='债权复核', revision=revision+1 WHERE id='" + task_id + "'"); },
         "文件、数据、人员或飞书内容已变化，请重新准备并确认。"},
        {"an edit in Feishu",
         [&] {
             // The record is changed in the fake's base alone. The local database knows nothing of
             // it, so the confirm can notice it only by reading Feishu again.
             Json b = base();
             record_of(b, "tasks", task_id)["任务要求"] = "飞书补充";
             save(b);
         },
         "文件、数据、人员或飞书内容已变化，请重新准备并确认。"},
        {"a preview over five minutes old", [&] { clock.advance(std::chrono::milliseconds(300'500)); },
         "预览已过期，请重新准备。"},
        {"publishing switched off",
         [&] {
             ASSERT_TRUE(save_bankruptcy_collaboration_settings(database->pool(), inst, {true, true, false, false}));
         },
         "请先在工作台设置中启用项目发布与材料上传。"},
    };
    publish();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The default settings let a preview through. Restoring them at the top keeps a case that
        // switches publishing off from blocking whichever case follows it.
        ASSERT_TRUE(save_bankruptcy_collaboration_settings(database->pool(), inst, {}));
        auto shown = preview();
        ASSERT_TRUE(shown) << shown.error();
        c.between();
        // Counted after the change and just before the confirm, so a difference could come only
        // from the confirm itself.
        const std::size_t writes = fake.count({"base", "+record-batch-update"});
        auto refused = confirm(*shown);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.refusal);
        EXPECT_EQ(fake.count({"base", "+record-batch-update"}), writes);
    }
}

TEST_F(TransferConfirm, ALocalEditIsSentAsAJournaledUpdateAndReadBack) {
    publish();
    // The edit raises the revision with the name, as the pushed revision is checked further down.
    exec("UPDATE bankruptcy_local_tasks SET name='债权复核', revision=revision+1 WHERE id='" + task_id + "'");
    auto shown = preview();
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(view(*shown, "task:" + task_id)["action"], "update");
    EXPECT_EQ((*shown)["canConfirm"], true);
    auto done = confirm(*shown);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(result(*done, "task:" + task_id)["message"], std::string("已回读核对本条记录。 ") + kOwnerWarning);
    Json b = base();
    EXPECT_EQ(record_of(b, "tasks", task_id)["任务名称"], "债权复核");
    // The count runs from the start of the test, the first publish included, so it also shows that
    // no update was spent on creating the rows.
    EXPECT_EQ(fake.count({"base", "+record-batch-update"}), 1u) << "only the changed row is sent";
    EXPECT_EQ(text("SELECT status FROM bankruptcy_transfer_operations WHERE item_key='task:" + task_id + "'"),
              "success");
    // The expected baseline is hashed from the record as it now stands in Feishu, not from the
    // local row. The link must hold that hash together with revision 2, which is the published
    // revision 1 plus the one edit.
    auto hash = remote_record_hash(record_of(b, "tasks", task_id));
    EXPECT_EQ(text("SELECT last_remote_hash||' '||pushed_local_revision FROM bankruptcy_project_sync_links WHERE "
                   "entity='task'"),
              *hash + " 2");
    auto again = preview();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(view(*again, "task:" + task_id)["action"], "unchanged");
    EXPECT_EQ(view(*again, "task:" + task_id)["issue"], Json());
}

// The tool runs the update but its answer never comes, and nothing changed
// in Feishu: the row stays open and is never sent a second time; once the
// record turns out to hold what was sent, the row is closed.
TEST_F(TransferConfirm, AnUpdateWithoutAnAnswerIsReadBackNeverResent) {
    ctx.second = std::chrono::milliseconds(40);  // a lost answer is given up in under 2 s
    publish();
    exec("UPDATE bankruptcy_local_tasks SET name='债权复核', revision=revision+1 WHERE id='" + task_id + "'");
    auto shown = preview();
    ASSERT_TRUE(shown) << shown.error();
    // The fault holds back one answer and, having no "land" entry, leaves the record as it was. It
    // applies once, so a resend would go through and raise the count.
    fake.faults(Json::array({{{"match", {"base", "+record-batch-update"}}, {"hang", true}, {"times", 1}}}));
    auto done = confirm(*shown);
    ASSERT_TRUE(done) << done.error();
    // An uncertain row does not fail the confirm. The call returns its items and the doubt is told
    // on the row.
    EXPECT_EQ(result(*done, "task:" + task_id)["status"], "needs_attention");
    EXPECT_EQ(result(*done, "task:" + task_id)["message"],
              std::string("更新结果待核对，请稍后重新预览回读；不会直接重复发送。 ") + kOwnerWarning);
    // The same query is run twice: the row is "unknown" while the answer is missing and "success"
    // once the record proves the update.
    const std::string status =
        "SELECT status FROM bankruptcy_transfer_operations WHERE item_key='task:" + task_id + "'";
    EXPECT_EQ(text(status), "unknown");
    // The item was not edited, yet it is held back because the task above it is not settled.
    EXPECT_EQ(result(*done, "item:" + item_id)["message"], "上级项目或任务未成功，本条未发送。");

    // An open row does not stop a new preview or its confirm. The row is reported as pending both
    // times, and the count stays at 1.
    auto pending = preview();
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_EQ(view(*pending, "task:" + task_id)["issueKind"], "pending");
    auto again = confirm(*pending);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(result(*again, "task:" + task_id)["message"], std::string("上次发送结果待核对 ") + kOwnerWarning);
    EXPECT_EQ(fake.count({"base", "+record-batch-update"}), 1u) << "an open row is never sent again";

    // The write turns out to have landed after all.
    Json b = base();
    record_of(b, "tasks", task_id)["任务名称"] = "债权复核";
    save(b);
    // This preview alone settles the row. No confirm runs after the record is changed, yet the
    // journal moves from "unknown" to "success".
    auto settled = preview();
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(view(*settled, "task:" + task_id)["issue"], Json());
    EXPECT_EQ(view(*settled, "task:" + task_id)["action"], "unchanged");
    EXPECT_EQ(text(status), "success");
    EXPECT_EQ(fake.count({"base", "+record-batch-update"}), 1u);
}

TEST_F(TransferConfirm, ARowBelowAFailedParentIsNotSent) {
    publish();
    exec("UPDATE bankruptcy_local_tasks SET name='债权复核', revision=revision+1 WHERE id='" + task_id + "'");
    // The item gets its own edit so that two updates are due. A count of 1 at the end then proves
    // that the item's update was held back.
    exec("UPDATE bankruptcy_local_management_items SET title='安置协调二次会', revision=revision+1 WHERE id='" +
         item_id + "'");
    auto shown = preview();
    ASSERT_TRUE(shown) << shown.error();
    // The task's update is refused by Feishu without being applied.
    fake.faults(Json::array({{{"match", {"base", "+record-batch-update"}}, {"exit", 1}, {"times", 1},
                              {"stderr", R"({"ok":false,"error":{"type":"api_error","message":"denied"}})"}}}));
    auto done = confirm(*shown);
    ASSERT_TRUE(done) << done.error();
    // A clear refusal ends in the same status as a lost answer, and the rows below are stopped in
    // the same way.
    EXPECT_EQ(result(*done, "task:" + task_id)["status"], "needs_attention");
    EXPECT_EQ(result(*done, "item:" + item_id)["message"], "上级项目或任务未成功，本条未发送。");
    EXPECT_EQ(result(*done, "progress:g1")["message"], "上级项目或任务未成功，本条未发送。");
    EXPECT_EQ(fake.count({"base", "+record-batch-update"}), 1u);
}

// Files go in after the rows: a missing material column is made first,
// each upload counts once downloaded again, and a file already there is
// verified instead of sent twice.
TEST_F(TransferConfirm, ChosenFilesAreUploadedOnceAndDownloadedAgain) {
    write_file("清单.pdf", "清单正文");
    write_file("产出/初审意见.pdf", "初审意见正文");
    // A file without a progress id goes to the project's material column; one with "g1" goes to
    // that progress record's output column.
    const std::vector<TransferFileInput> files = {{"清单.pdf", std::nullopt}, {"产出/初审意见.pdf", "g1"}};
    auto shown = preview(files);
    ASSERT_TRUE(shown) << shown.error();
    auto done = confirm(*shown);
    ASSERT_TRUE(done) << done.error();
    // Results are keyed by the path below the material folder, while the attachment in Feishu
    // bears only the file name.
    for (const char* key : {"file:清单.pdf", "file:产出/初审意见.pdf"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(result(*done, key)["status"], "success");
        EXPECT_EQ(result(*done, key)["message"], "附件已上传并下载核验一致。");
    }
    Json b = base();
    // Asserted first, because the next line takes element 0 and needs a list.
    ASSERT_TRUE(record_of(b, "projects", project_id)["项目材料"].is_array());
    EXPECT_EQ(record_of(b, "projects", project_id)["项目材料"][0]["name"], "清单.pdf");
    EXPECT_EQ(record_of(b, "submissions", "g1")["本次成果文件"][0]["name"], "初审意见.pdf");
    EXPECT_EQ(fake.count({"base", "+record-upload-attachment"}), 2u);

    // The same files again: found in place, nothing uploaded; the rows are
    // unchanged, the attachments were the only change and moved the baseline.
    auto again = preview(files);
    ASSERT_TRUE(again) << again.error();
    for (const Json& row : (*again)["records"]) EXPECT_EQ(row["issue"], Json()) << row.dump();
    auto second = confirm(*again);
    ASSERT_TRUE(second) << second.error();
    // The message is the same as after a real upload, so only the unchanged count shows that
    // nothing was sent.
    EXPECT_EQ(result(*second, "file:清单.pdf")["message"], "附件已上传并下载核验一致。");
    EXPECT_EQ(fake.count({"base", "+record-upload-attachment"}), 2u);

    // Another file of that name is kept and nothing is added.
    write_file("清单.pdf", "另一份清单");
    // The new content does not stop the preview or the confirm as a whole. The clash of names is
    // reported on the file's own item.
    auto third = preview({{"清单.pdf", std::nullopt}});
    ASSERT_TRUE(third) << third.error();
    auto refused = confirm(*third);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(result(*refused, "file:清单.pdf")["message"], "原记录有同名但内容不同的附件，已保留原附件并停止上传。");
    EXPECT_EQ(fake.count({"base", "+record-upload-attachment"}), 2u);
}

TEST_F(TransferConfirm, AFileForAProjectRecordChangedInFeishuIsNotAppended) {
    publish();
    write_file("清单.pdf", "清单正文");
    Json b = base();
    record_of(b, "projects", project_id)["类型"] = "重整";
    save(b);
    auto shown = preview({{"清单.pdf", std::nullopt}});
    ASSERT_TRUE(shown) << shown.error();
    // The changed project record is shown in the preview but does not block the confirm. The file
    // is refused there, before the material column is made, which the count of 0 column creations
    // shows.
    EXPECT_EQ(view(*shown, "project:" + project_id)["issueKind"], "remoteChanged");
    auto done = confirm(*shown);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(result(*done, "file:清单.pdf")["message"], "材料列创建前记录已变化，请重新核对。");
    EXPECT_EQ(fake.count({"base", "+field-create"}), 0u);
}

// The upload runs and lands but its answer never comes: the read-back
// download proves it, and it is not sent again.
TEST_F(TransferConfirm, AnUploadWhoseAnswerIsLostIsProvenByItsDownload) {
    ctx.second = std::chrono::milliseconds(40);
    publish();
    write_file("产出/初审意见.pdf", "初审意见正文");
    auto shown = preview({{"产出/初审意见.pdf", "g1"}});
    ASSERT_TRUE(shown) << shown.error();
    // Here "land" is set, so the attachment is stored although the answer hangs. The read-back
    // finds it and the item is a success.
    fake.faults(Json::array(
        {{{"match", {"base", "+record-upload-attachment"}}, {"hang", true}, {"land", true}, {"times", 1}}}));
    auto done = confirm(*shown);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(result(*done, "file:产出/初审意见.pdf")["message"], "附件已上传并下载核验一致。");
    Json b = base();
    EXPECT_EQ(record_of(b, "submissions", "g1")["本次成果文件"].size(), 1u);
    auto again = preview({{"产出/初审意见.pdf", "g1"}});
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(confirm(*again));
    // The call that hung is the one counted. The second confirm finds the attachment in place and
    // adds no other.
    EXPECT_EQ(fake.count({"base", "+record-upload-attachment"}), 1u);
}

}  // namespace
}  // namespace qm::bankruptcy
