/*
 * Feeds hand-written tables and rows to the catalog and checks which attachments are listed, which
 * texts refuse a row and how the receiving folder is named. The fixture holds three linked tables,
 * and collect asks for project recP1 throughout. The tests are tables of cases, mostly variations
 * of one valid row, so a changed answer points to one rule. Identity is tested by collecting the
 * same row again, unchanged and renamed.
 */
#include "projects/bankruptcy/material_inbox/material_inbox_catalog.h"

#include <gtest/gtest.h>

#include "foundation/core/hash.h"

namespace qm::bankruptcy {
namespace {

using core::Json;

// The last member, the primary flag, is false, so a table built only with this helper has no
// primary field.
FeishuTableField field(const char* id, const char* name, const char* type, std::optional<std::string> link = {}) {
    return FeishuTableField{id, name, type, std::move(link), false};
}

// A project Base of three tables: projects, tasks and submissions.
struct InboxCatalog : ::testing::Test {
    InboxTable projects{"tblP", "项目表", {field("fP1", "项目名称", "text"), field("fPA", "附件", "attachment")}};
    InboxTable tasks{"tblT", "任务表",
                     {field("fT1", "任务名称", "text"), field("fT2", "所属项目", "link", "tblP"),
                      field("fTA", "成果", "attachment")}};
    InboxTable submissions{"tblS", "办理提交记录",
                           {field("fS1", "所属项目", "link", "tblP"), field("fS2", "所属任务", "link", "tblT"),
                            field("fS3", "实际提交人", "user"), field("fS4", "确认时间", "datetime"),
                            field("fS5", "审查结果", "text"), field("fSA", "提交附件", "attachment")}};
    // recT1 belongs to recP1, the project asked for, and recT2 to recP2. The membership cases
    // below rest on this difference.
    Json task_rows = Json::parse(R"([
        {"record_id":"recT1","任务名称":"债权审查","所属项目":[{"id":"recP1"}]},
        {"record_id":"recT2","任务名称":"财产调查","所属项目":[{"id":"recP2"}]}])");

    // The size is a Json value so that a case can pass a fraction, a negative number or one above
    // the limit.
    static Json attachment(const char* token, const char* name, Json size) {
        return {{"file_token", token}, {"name", name}, {"size", std::move(size)}};
    }
    std::expected<std::vector<InboxCatalogItem>, std::string> collect(const InboxTable& t, const Json& row) {
        return collect_inbox_items(t, row, projects, tasks, task_rows, "recP1");
    }
};

TEST_F(InboxCatalog, OnlyRowsOfTheChosenProjectAreListed) {
    const Json submission = {{"record_id", "recS1"},
                             {"所属项目", Json::array({{{"id", "recP1"}}})},
                             {"所属任务", Json::array({{{"id", "recT1"}}})},
                             {"实际提交人", Json::array({{{"id", "ou_a"}, {"name", "张三"}}, {{"id", "ou_b"}, {"name", "李四"}}})},
                             {"确认时间", 1'767'225'600'000},
                             {"审查结果", "通过"},
                             {"提交附件", Json::array({attachment("tok1", "申报书.pdf", 3), attachment("tok2", "证据.zip", 5)})}};
    struct Case {
        const char* name;
        const InboxTable* table;
        Json row;
        std::vector<std::string> listed;  // the names listed
    };
    Json foreign_task = submission;
    foreign_task["所属任务"] = Json::array({{{"id", "recT1"}}, {{"id", "recT2"}}});
    Json missing_task = submission;
    missing_task["所属任务"] = Json::array({{{"id", "recT9"}}});
    Json only_task = submission;
    only_task.erase("所属项目");
    Json two_projects = submission;
    // The task link has to go as well, because recT1 alone would still bring the row into the
    // project.
    two_projects.erase("所属任务");
    two_projects["所属项目"] = Json::array({{{"id", "recP1"}}, {{"id", "recP2"}}});
    Json own_task = task_rows[0], other_task = task_rows[1];
    // A size of 0 is valid, so an empty file is listed.
    own_task["成果"] = Json::array({attachment("tok3", "报告.docx", 0)});
    other_task["成果"] = own_task["成果"];
    const std::vector<Case> cases = {
        {"the project row", &projects,
         {{"record_id", "recP1"}, {"附件", Json::array({attachment("tok0", "裁定书.pdf", 10)})}}, {"裁定书.pdf"}},
        {"another project row", &projects,
         {{"record_id", "recP2"}, {"附件", Json::array({attachment("tok0", "裁定书.pdf", 10)})}}, {}},
        {"a task of the project", &tasks, own_task, {"报告.docx"}},
        {"a task of another project", &tasks, other_task, {}},
        {"a submission", &submissions, submission, {"申报书.pdf", "证据.zip"}},
        {"a submission through its task alone", &submissions, only_task, {"申报书.pdf", "证据.zip"}},
        {"one of its tasks is another project's", &submissions, foreign_task, {}},
        {"a task that is not in the table", &submissions, missing_task, {}},
        {"linked to two projects", &submissions, two_projects, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto items = collect(*c.table, c.row);
        // Rows of other projects must also succeed, with an empty list; errors are kept for cells
        // that cannot be read.
        ASSERT_TRUE(items) << items.error();
        std::vector<std::string> names;
        for (const auto& i : *items) names.push_back(i.name);
        EXPECT_EQ(names, c.listed);
    }

    auto items = collect(submissions, submission);
    ASSERT_TRUE(items);
    const InboxCatalogItem& first = items->front();
    // Fixes the exact text that is hashed, compact and without spaces. Another order or spacing
    // would give every attachment a new id.
    EXPECT_EQ(first.id, core::sha256_hex(R"(["tblS","recS1","fSA","tok1"])"));
    EXPECT_EQ(first.source, "办理提交记录 · 提交附件");
    EXPECT_EQ(first.locator, (InboxDownloadLocator{"tblS", "recS1", "fSA", "tok1"}));
    EXPECT_EQ(first.folder.record_id, "recS1");
    EXPECT_EQ(first.folder.task_ids, std::vector<std::string>{"recT1"});
    EXPECT_EQ(first.folder.directory_name, "张三、李四 债权审查");
    ASSERT_TRUE(first.submission);
    EXPECT_EQ(first.submission->task_ids, std::vector<std::string>{"recT1"});
    // 1767225600000 milliseconds are 20454 whole days after 1970-01-01, which is the start of 2026
    // in UTC.
    EXPECT_EQ(first.submission->confirmed_at, "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(first.submission->review_result, "通过");
    EXPECT_EQ(first.submission->label, "张三、李四 债权审查");
    EXPECT_TRUE(first.folder.confirmed_date);
    // Both files of one submission share a single folder.
    EXPECT_EQ(items->at(1).folder, first.folder);
}

TEST_F(InboxCatalog, AFaultyCellRefusesTheWholeRow) {
    // The id recP1 puts rows of the project table in scope, so those cases get past membership and
    // reach the attachment checks.
    const auto row = [](Json cells) {
        Json r = {{"record_id", "recP1"}};
        r.update(cells);
        return r;
    };
    struct Case {
        const char* name;
        InboxTable table;
        Json row;
        std::string answer;
    };
    // fields[0] is the project link of the fixture's submissions table, so this index depends on
    // the order of the fields there.
    InboxTable wrong_link = submissions;
    wrong_link.fields[0].link_table = "tblT";
    // Serves twice: as a bare object where a list is expected, and as a valid first entry ahead of
    // a bad token, which shows that the valid one is dropped along with the row.
    const Json good = attachment("tok1", "a.pdf", 1);
    const std::vector<Case> cases = {
        {"project link to another table", wrong_link, row({{"所属项目", Json::array({{{"id", "recP1"}}})}}),
         "项目或任务字段不是指向对应表的真实关联。"},
        {"link cell not a list", submissions, row({{"所属项目", "recP1"}}), "项目关联内容无法核验。"},
        {"link without an id", submissions, row({{"所属项目", Json::array({{{"text", "甲"}}})}}),
         "项目关联缺少真实记录标识。"},
        {"attachment cell not a list", projects, row({{"附件", good}}), "附件单元格格式无法识别，未采用。"},
        {"token with a slash", projects, row({{"附件", Json::array({good, attachment("a/b", "b.pdf", 1)})}}),
         "附件缺少安全文件标识，不能下载链接。"},
        {"blank name", projects, row({{"附件", Json::array({attachment("tok2", "  ", 1)})}}), "附件缺少有效名称。"},
        {"name with a control character", projects, row({{"附件", Json::array({attachment("tok2", "a\x01.pdf", 1)})}}),
         "附件缺少有效名称。"},
        {"size as a fraction", projects, row({{"附件", Json::array({attachment("tok2", "b.pdf", 1.5)})}}),
         "附件大小未知或超过128MB，未列为可下载。"},
        {"size above 128 MiB", projects,
         row({{"附件", Json::array({attachment("tok2", "b.pdf", kInboxAttachmentLimit + 1)})}}),
         "附件大小未知或超过128MB，未列为可下载。"},
        {"negative size", projects, row({{"附件", Json::array({attachment("tok2", "b.pdf", -1)})}}),
         "附件大小未知或超过128MB，未列为可下载。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto items = collect(c.table, c.row);
        ASSERT_FALSE(items);
        EXPECT_EQ(items.error(), c.answer);
    }
    // A tasks table without its project link cannot prove a submission's task.
    InboxTable unlinked = tasks;
    // Index 1 is the project link of the fixture's tasks table. The submission below has no
    // project link of its own, so its task is the only possible proof.
    unlinked.fields.erase(unlinked.fields.begin() + 1);
    auto refused = collect_inbox_items(submissions,
                                       {{"record_id", "recS1"}, {"所属任务", Json::array({{{"id", "recT1"}}})}},
                                       projects, unlinked, task_rows, "recP1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "任务缺少项目关联。");
    // The largest size is still listed.
    EXPECT_TRUE(collect(projects, row({{"附件", Json::array({attachment("tok2", "b.pdf", kInboxAttachmentLimit)})}})));
}

TEST_F(InboxCatalog, ARenamedAttachmentKeepsItsIdButIsNoLongerTheSameItem) {
    const Json before = {{"record_id", "recP1"}, {"附件", Json::array({attachment("tok1", "a.pdf", 1)})}};
    Json after = before;
    after["附件"][0]["name"] = "b.pdf";
    // The unchanged row is collected twice to show that id and fingerprint repeat from one call to
    // the next.
    auto a = collect(projects, before), b = collect(projects, after), again = collect(projects, before);
    ASSERT_TRUE(a && b && again);
    EXPECT_EQ(a->front().id, b->front().id);
    EXPECT_FALSE(same_inbox_item(a->front(), b->front()));
    EXPECT_TRUE(same_inbox_item(a->front(), again->front()));
    // A project row has neither a submitter nor a task, so both parts fall back: the fixed text
    // for the person and the row's own table for the task.
    EXPECT_EQ(a->front().folder.directory_name, "提交人不详 项目表");
}

// The task text of a receiving folder: "任务名称", else "任务名", else the
// tasks table's primary field, else the row's own table.
TEST_F(InboxCatalog, TheFolderNamesTheTaskByItsNameCellsThenThePrimaryField) {
    // The primary field stands first in the table yet must be used last, so the cases show that
    // the name cells win regardless of field order.
    const InboxTable by_primary{"tblT", "任务表",
                                {FeishuTableField{"fT0", "事项", "text", std::nullopt, true},
                                 field("fT1", "任务名称", "text"), field("fT3", "任务名", "text"),
                                 field("fT2", "所属项目", "link", "tblP")}};
    const InboxTable no_primary{"tblT", "任务表", {field("fT0", "事项", "text"), field("fT2", "所属项目", "link", "tblP")}};
    struct Case {
        const char* name;
        const InboxTable* tasks;
        Json task;
        std::string directory;
    };
    // A name cell of spaces counts as missing and the next source is tried. A blank primary cell
    // is the end of the search, so the submissions table gives the name.
    const std::vector<Case> cases = {
        {"任务名称 first", &by_primary, {{"任务名称", "债权审查"}, {"任务名", "乙"}, {"事项", "丙"}}, "提交人不详 债权审查"},
        {"then 任务名", &by_primary, {{"任务名称", "  "}, {"任务名", "财产调查"}, {"事项", "丙"}}, "提交人不详 财产调查"},
        {"then the primary field", &by_primary, {{"事项", "职工债权核对"}}, "提交人不详 职工债权核对"},
        {"no primary field", &no_primary, {{"事项", "职工债权核对"}}, "提交人不详 办理提交记录"},
        {"a blank primary cell", &by_primary, {{"事项", " "}}, "提交人不详 办理提交记录"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json task = c.task;
        // The id ties this task to the submission's link; without it the task's name would be
        // ignored.
        task["record_id"] = "recT1";
        const Json submission = {{"record_id", "recS1"}, {"所属任务", Json::array({{{"id", "recT1"}}})}};
        // The folder function is called directly, so the task needs no project link here.
        const InboxFolder folder = inbox_folder_for_record(submissions, submission, *c.tasks, Json::array({task}));
        EXPECT_EQ(folder.task_ids, std::vector<std::string>{"recT1"});
        EXPECT_EQ(folder.directory_name, c.directory);
    }
}

}  // namespace
}  // namespace qm::bankruptcy
