/*
 * Drives the contract review commands through a command table, with JSON arguments in and a JSON
 * answer or error out, against a copy of the business database in a temporary directory. The
 * fixture registers the commands and puts the database into the managed state where the handlers
 * look for it. Records are inserted directly through the history functions, since none of the
 * registered commands creates one. Refusals are mostly compared word for word, so changing a
 * message means changing it here too.
 */
#include "casework/contract_review/commands.h"

#include <fstream>

#include <gtest/gtest.h>

#include "foundation/commands/command_catalogue.h"
#include "foundation/commands/path_grants.h"
#include "casework/contract_review/history.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/host_scope.h"

namespace qm::contract_review {
namespace {

using core::Json;

class ContractReviewCommands : public ::testing::Test {
protected:
    // queue() is static, so it can be called while the members are still being constructed.
    ContractReviewCommands() : table_(&queue()) {}
    void SetUp() override {
        paths_ = db::testing::fresh_layout(dir_);
        auto opened = db::testing::copy_business_database(paths_);
        // A fatal failure in SetUp keeps the test body from running without a database.
        ASSERT_TRUE(opened) << opened.error().text();
        db_ = std::make_shared<db::V5Database>(std::move(*opened));
        // The handlers and insert() both resolve a host data space, so one is added when the
        // copied database has none.
        if (db::testing::scalar_int_on(*db_, "SELECT count(*) FROM data_spaces") == 0)
            db::testing::exec_on(*db_, "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + core::new_uuid_v4() +
                                           "', 'personal', '2026-01-01T00:00:00+00:00')");
        register_contract_review_commands(table_);
        state_.manage(db_);
    }
    // A function-local static is built once and outlives the fixtures, so the pointer each table_
    // takes stays valid.
    static commands::SyncCommandQueue& queue() {
        static commands::SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    // Sends an empty header list, so these calls do not count as coming from the window.
    commands::CommandAnswer call(std::string name, Json args) {
        return commands::call_command(table_, state_,
                                      commands::CommandRequest{std::move(name), commands::CommandPayload::json(std::move(args)), {}});
    }
    // Creates the source file before the record that refers to it; the history test later expects
    // its sourceState to be "available".
    std::string insert() {
        const auto source = dir_ / "合同.docx";
        std::ofstream(source) << "bytes";
        ReviewRecordInput in;
        // The same lookup the handlers use, so the record lands in the space they query.
        in.data_space_id = *db::resolve_host_data_space(db_->pool());
        in.contract_name = "合同";
        in.stance = "neutral";
        in.strictness = "normal";
        in.reviewer_name = "律师";
        in.source_path = source;
        in.result_json = R"({"conclusion":{"verdict":"可签"}})";
        auto id = insert_contract_review_record(db_->pool(), paths_, in);
        // ASSERT_TRUE would not compile here, because fatal assertions need a function that
        // returns void. After a failure the caller gets an empty id.
        EXPECT_TRUE(id) << id.error();
        return id.value_or("");
    }

    // Members are destroyed in reverse order, so the table, the state and the database are
    // released before the directory they work in.
    qm::testing::TempDir dir_;
    base::V5Paths paths_;
    std::shared_ptr<db::V5Database> db_;
    commands::ManagedState state_;
    commands::CommandTable table_;
};

TEST_F(ContractReviewCommands, AgreeWithTheCatalogue) {
    const auto check = commands::check_against_catalogue(table_);
    // The streamed message is evaluated only on failure, so front() is not called on an empty
    // list.
    EXPECT_TRUE(check.not_in_catalogue.empty()) << check.not_in_catalogue.front();
    EXPECT_TRUE(check.wrong_mode.empty()) << check.wrong_mode.front();
    auto listed = commands::find_catalogue_entry("list_contract_review_records");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->owner, 60u);
}

// Follows one record through list, detail, delete and restore. The steps build on each other, so
// their order matters.
TEST_F(ContractReviewCommands, HistoryThroughTheTable) {
    const std::string id = insert();
    auto listed = call("list_contract_review_records", Json{{"includeDeleted", false}});
    ASSERT_TRUE(listed.ok()) << listed.body();
    EXPECT_EQ((*listed.json())["records"].size(), 1u);
    EXPECT_EQ((*listed.json())["truncated"], false);
    EXPECT_TRUE(call("list_contract_review_records", Json::object()).ok()) << "includeDeleted may be left out";

    auto detail = call("get_contract_review_record", Json{{"id", id}});
    ASSERT_TRUE(detail.ok()) << detail.body();
    EXPECT_EQ((*detail.json())["sourceState"], "available");
    auto deleted = call("delete_contract_review_record", Json{{"id", id}});
    ASSERT_TRUE(deleted.ok());
    EXPECT_TRUE(deleted.json()->is_null());
    // The deleted record still counts when deleted ones are asked for.
    EXPECT_EQ((*call("list_contract_review_records", Json{{"includeDeleted", true}}).json())["records"].size(), 1u);
    EXPECT_TRUE(call("restore_contract_review_record", Json{{"id", id}}).ok());
    // The first restore took the record out of the recycle bin, so the second finds nothing there
    // to restore.
    auto again = call("restore_contract_review_record", Json{{"id", id}});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error()->text(), "合同审查记录不存在或不在回收站");
}

// Three refusals, each stopping at a different stage: reading the result, opening the source, and
// checking the save path.
TEST_F(ContractReviewCommands, AnUnreadableResultIsRefusedAsAnArgument) {
    auto refused = call("export_contract_redline_docx",
                        Json{{"srcDocxPath", "/nowhere.docx"}, {"result", Json{{"risks", Json::array()}}},
                             {"author", "a"}, {"savePath", (dir_ / "x.docx").string()}});
    ASSERT_FALSE(refused.ok());
    // The source path does not exist either, yet the message is about the result, which shows that
    // the result is read first.
    EXPECT_EQ(refused.error()->text(),
              "invalid args `result` for command `export_contract_redline_docx`: missing field `conclusion`");
    // With this grant in place the next call gets past the save-path check and fails on the
    // missing source instead.
    commands::path_grants().grant_save(dir_ / "x.docx");
    auto missing = call("export_contract_redline_docx",
                        Json{{"srcDocxPath", (dir_ / "none.docx").string()},
                             {"result", Json{{"conclusion", Json::object()}}},
                             {"author", "a"},
                             {"savePath", (dir_ / "x.docx").string()}});
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error()->text().starts_with("打开 .docx 失败: ")) << missing.error()->text();
    // A failed export must leave nothing behind, even at a granted path.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "x.docx"));
    // Source and grant are both missing here; the answer names the save path, so the grant is
    // checked before the source is opened.
    auto ungranted = call("export_contract_redline_docx",
                          Json{{"srcDocxPath", (dir_ / "none.docx").string()},
                               {"result", Json{{"conclusion", Json::object()}}},
                               {"author", "a"},
                               {"savePath", (dir_ / "other.docx").string()}});
    ASSERT_FALSE(ungranted.ok());
    EXPECT_EQ(ungranted.error()->text(), "「" + (dir_ / "other.docx").string() + "」不是在保存对话框里选定的位置，未写入");
}

TEST_F(ContractReviewCommands, TheWindowConvertsOnlyGrantedFiles) {
    const auto doc = dir_ / "旧合同.doc";
    std::ofstream(doc) << "old";
    // Built by hand because call() cannot send the window header.
    commands::CommandRequest request{"convert_doc_to_docx", commands::CommandPayload::json(Json{{"srcPath", doc.string()}}),
                                     {{"x-quillmark-host", "window"}}};
    auto refused = commands::call_command(table_, state_, request);
    ASSERT_FALSE(refused.ok());
    // The file exists, so only the missing grant can cause this refusal, and the text gives the
    // file name without its directory.
    EXPECT_EQ(refused.error()->text(), "「旧合同.doc」不是拖入窗口的文件，不能读取");
}

}  // namespace
}  // namespace qm::contract_review
