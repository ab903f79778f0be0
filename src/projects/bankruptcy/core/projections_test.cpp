/*
 * Checks the bankruptcy projection from single cells up to whole snapshots and their JSON. The
 * first tests call the cell readers and attention rules directly with tables of inputs and
 * results. The projection tests then fill a `Base` with in-memory tables, take a snapshot and look
 * at what links, statuses and dates became. The last ones decode hand-written JSON to pin down
 * what is accepted and refused. The clock is passed in, so results do not depend on the day of the
 * run, and only the due-soon setting needs a database.
 */
#include "projects/bankruptcy/core/projections.h"

#include <gtest/gtest.h>

#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"

namespace qm::bankruptcy {
namespace {

// The literal must be valid RFC 3339, because the parse result is dereferenced without a check.
core::SystemTime at(const char* rfc3339) { return *core::parse_rfc3339(rfc3339); }

TEST(CellReaders, Texts) {
    // In the joined case the space before 乙 survives: parts are joined as they are and only the
    // whole is trimmed. The empty string, the 7 and the object without `text` leave no stray
    // separator behind.
    const std::pair<Json, std::optional<std::string>> cases[] = {
        {Json("  甲乙\u3000"), "甲乙"},
        {Json(" \u3000 "), std::nullopt},
        {Json::parse(R"(["甲",{"text":" 乙"},"",7,{"name":"丙"}])"), "甲、 乙"},
        {Json::parse(R"([""," "])"), std::nullopt},
        {Json(7), std::nullopt},
        {Json(), std::nullopt},
        {Json::object(), std::nullopt},
    };
    // The cell is printed on failure, since the loop gives the cases no names of their own.
    for (const auto& [cell, text] : cases) EXPECT_EQ(cell_text(&cell), text) << cell.dump();
    // A null pointer is how a missing field reaches the readers, so it has to behave like an empty
    // cell.
    EXPECT_EQ(cell_text(nullptr), std::nullopt);

    const Json padded(" 张三 ");
    EXPECT_EQ(cell_text_list(&padded), (std::vector<Person>{{std::nullopt, "张三"}}));
    // One entry for each rule: a usable person, a blank name that drops its entry despite the id,
    // a bare string that is ignored, and a numeric id that is lost while the person stays.
    const Json people = Json::parse(R"([{"name":" 李四","id":"ou_1"},{"name":" ","id":"ou_2"},"王五",{"name":"赵六","id":7}])");
    EXPECT_EQ(cell_text_list(&people), (std::vector<Person>{{"ou_1", " 李四"}, {std::nullopt, "赵六"}}));
}

TEST(CellReaders, DatesInShanghai) {
    // Numbers are shifted by eight hours: -1 is 07:59:59.999 on 1 January in Shanghai and stays on
    // that day. The floating-point value and the one beyond the clock's range are refused. 23:30
    // UTC on the 5th is 07:30 on the 6th, while a time without an offset names no instant and is
    // refused.
    const std::pair<Json, std::optional<std::string>> dates[] = {
        {Json(0), "1970-01-01"},
        {Json(-1), "1970-01-01"},
        {Json(72'000'000), "1970-01-02"},  // 20:00 UTC
        {Json(86'400'000.0), std::nullopt},
        {Json(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
        {Json(" 2024-3-5 "), "2024-03-05"},
        {Json("2024-02-30"), std::nullopt},
        {Json("2024-03-05 10:00"), std::nullopt},
        {Json("2024-03-05T23:30:00Z"), "2024-03-06"},
        {Json("2024-03-05 12:00:00+08:00"), "2024-03-05"},
        {Json("12024-03-05"), std::nullopt},
        {Json("下周"), std::nullopt},
        {Json(true), std::nullopt},
    };
    for (const auto& [cell, date] : dates) EXPECT_EQ(cell_date_text(cell), date) << cell.dump();

    // The same "2024-1-5" that a date reader would pad stays as written here. A number is given in
    // UTC, with a fraction only for 123 ms and not for 0.
    const std::pair<Json, std::optional<std::string>> stamps[] = {
        {Json(" 2024-1-5 "), "2024-1-5"},
        {Json("2024-03-05T23:30:00Z"), "2024-03-05T23:30:00Z"},
        {Json(0), "1970-01-01T00:00:00+00:00"},
        {Json(123), "1970-01-01T00:00:00.123+00:00"},
        {Json("昨天"), std::nullopt},
    };
    for (const auto& [cell, stamp] : stamps) EXPECT_EQ(cell_timestamp_text(&cell), stamp) << cell.dump();
    // 16:00 UTC is exactly midnight in Shanghai, so both the day and the year roll over.
    EXPECT_EQ(shanghai_date_text(at("2024-12-31T16:00:00Z")), "2025-01-01");
}

TEST(CellReaders, StatusesAttachmentsAndLinks) {
    // The parser does not trim. The next check shows the intended route, where `cell_text` removes
    // the blank before the word is compared.
    EXPECT_EQ(parse_bankruptcy_task_status(std::string("已完成 ")), std::nullopt);
    const Json done("已完成 ");
    EXPECT_EQ(parse_bankruptcy_task_status(cell_text(&done)), TaskStatus::Completed);

    // The first entry keeps its empty name but loses the size -1 and also its type, because the
    // numeric `mime_type` hides the valid `mimeType`. The third has no name and the fourth is no
    // object, so both disappear.
    const Json row = Json::parse(
        R"({"附件":[{"name":"","size":-1,"mime_type":3,"mimeType":"application/pdf"},{"name":"a.pdf","size":12,"mimeType":"application/pdf"},{"size":1},"x"]})");
    EXPECT_EQ(cell_attachments(row, "附件"),
              (std::vector<Attachment>{{"", std::nullopt, std::nullopt}, {"a.pdf", 12, "application/pdf"}}));
    EXPECT_TRUE(cell_attachments(row, "无").empty());

    SourceTableRead tasks, projects;
    tasks.table_id = "tblT";
    projects.table_id = "tblP";
    projects.table_name = "项目表";
    // The first field names its target by table name although `projects` also has an id, which
    // covers the second way a link can be stored.
    tasks.fields = {{"f1", "所属项目", "link", std::string("项目表"), false},
                    {"f2", "父记录", "link", std::string("tblX"), false},
                    {"f3", "文本", "text", std::nullopt, false}};
    const Json task = Json::parse(R"({"所属项目":[{"id":"p1"},{"id":""},{"id":"p1"},3,{"x":1}],"父记录":[{"id":"t9"}]})");
    // Repeats and the empty id come through unchanged; only the entries without a string id, 3 and
    // {"x":1}, are dropped.
    EXPECT_EQ(linked_record_ids(task, "所属项目", tasks, projects), (std::vector<std::string>{"p1", "", "p1"}));
    // The cell does hold t9, but the field points at tblX and not at the tasks table, so its ids
    // would mean nothing there.
    EXPECT_TRUE(linked_record_ids(task, "父记录", tasks, tasks).empty());
    EXPECT_FALSE(is_link_field_to(tasks, "文本", projects));
    EXPECT_FALSE(is_link_field_to(tasks, "缺失", projects));
}

TEST(Attention, FlagsInOrder) {
    using F = AttentionFlag;
    // Fixes today as 2024-03-05, the day from which the planned dates below are counted.
    const auto now = at("2024-03-05T02:00:00Z");  // 10:00 in Shanghai
    struct Case {
        std::optional<std::string> planned;
        std::optional<TaskStatus> status;
        bool owners, notes;
        std::optional<std::uint16_t> threshold;
        std::vector<F> flags;
    };
    // A completed task gets no flags, and without a status only the missing owner is reported. The
    // window includes both ends: with 3 days, 8 March is due soon and 9 March is not, and with 0
    // only today is. No threshold turns off DueSoon but not Overdue. ArrangementUnverified needs
    // Overdue or DueSoon together with a missing owner or missing notes.
    const Case cases[] = {
        {"2024-03-01", TaskStatus::Completed, false, false, 3, {}},
        {"2024-03-01", TaskStatus::InProgress, true, true, std::nullopt, {F::Overdue}},
        {"2024-03-01", TaskStatus::InProgress, false, true, std::nullopt, {F::MissingOwner, F::Overdue, F::ArrangementUnverified}},
        {"2024-03-01", std::nullopt, false, false, 3, {F::MissingOwner}},
        {"2024-03-05", TaskStatus::NotStarted, true, true, 0, {F::DueSoon}},
        {"2024-03-08", TaskStatus::NotStarted, true, false, 3, {F::DueSoon, F::ArrangementUnverified}},
        {"2024-03-09", TaskStatus::NotStarted, true, false, 3, {}},
        {"2024-03-05", TaskStatus::NotStarted, true, true, std::nullopt, {}},
        {"2024-03-01", TaskStatus::Suspended, true, true, std::nullopt, {F::Suspended, F::Overdue}},
        {"下周", TaskStatus::InProgress, true, true, 3, {}},
        {std::nullopt, TaskStatus::Suspended, false, true, 3, {F::MissingOwner, F::Suspended}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(task_attention_flags(c.planned, c.status, c.owners, c.notes, c.threshold, now), c.flags)
            << c.planned.value_or("-");
}

// Values outside the range come back as an empty optional inside a successful result, so a bad
// setting switches the rule off instead of failing the load.
TEST(DueSoonSetting, OnlyAWindowWithinAYear) {
    auto& database = db::testing::shared_business_database();
    const std::string inst = "00000000-0000-4000-8000-0000000000b1";
    // Asked before the loop writes a row, because afterwards the case of an installation without
    // settings could no longer be seen.
    EXPECT_EQ(*load_due_soon_days(database.pool(), inst), std::nullopt);
    // 0 and 365 are the accepted ends, 366 and -1 the first values outside them.
    for (const auto& [value, expected] : std::vector<std::pair<std::string, std::optional<std::uint16_t>>>{
             {"7", 7}, {"0", 0}, {"365", 365}, {"366", std::nullopt}, {"-1", std::nullopt}, {"NULL", std::nullopt}}) {
        // `value` is put into the statement without quotes, so "NULL" becomes a real SQL null and
        // the others become numbers. Replacing the row lets each round start from its own value.
        db::testing::exec_unguarded(database, "",
            "INSERT OR REPLACE INTO bankruptcy_settings(installation_id,due_soon_days,updated_at) VALUES ('" + inst +
            "'," + value + ",'x')");
        EXPECT_EQ(*load_due_soon_days(database.pool(), inst), expected) << value;
    }
}

// ---- the projection over a small Base ----------------------------------------------------

FeishuTableField link(const char* name, const char* target) { return {"f", name, "link", std::string(target), false}; }
// Fields built by `link` and `text` share the id "f", so the projection has to find them by name
// in these tests.
FeishuTableField text(const char* name, bool primary = false) { return {"f", name, "text", std::nullopt, primary}; }

// An in-memory Feishu Base: tests add tables, may change them afterwards, and take as many
// snapshots as they need. Nothing goes over the network.
struct Base {
    const std::string url = "https://x.feishu.cn/base/tokA";
    // Uses `url`, which must stay declared above it, since members are initialised in declaration
    // order. Only the drafts table is given a name here, so a test can tell a configured name from
    // a default one.
    Connection connection{url, {{TableKind::Drafts, "起草"}}, std::nullopt};
    std::vector<SourceTableRead> tables;
    // The reference points into `tables` and may dangle after the next `add`, when the vector
    // grows. Use it before adding another table, or go through `tables` by index.
    SourceTableRead& add(TableKind kind, const char* id, const char* name, std::vector<FeishuTableField> fields,
                         const char* records) {
        SourceTableRead t;
        t.kind = kind;
        t.table_id = id;
        t.table_name = name;
        t.fields = std::move(fields);
        for (const Json& r : Json::parse(records)) t.records.push_back(r);
        // The status follows from the rows as a default; tests that need a forbidden or failed
        // read overwrite it and leave the rows in place.
        t.status = t.records.empty() ? ReadStatus::Empty : ReadStatus::Ready;
        t.record_count = t.records.size();
        tables.push_back(std::move(t));
        return tables.back();
    }
    // The default moment is 10:00 on 5 March in Shanghai, with a due-soon window of 3 days. Tables
    // are read afresh on each call, so a change made between two calls shows in the second.
    ManagementSnapshot snapshot(const char* now = "2024-03-05T02:00:00Z") {
        return project_bankruptcy_base_tables(connection, url, "fp", "idfp", tables, at(now), 3);
    }
};

TEST(Projection, NothingReadStillNamesEveryTable) {
    Base b;
    const auto s = b.snapshot();
    EXPECT_TRUE(s.projects.empty() && s.tasks.empty() && s.materials.empty());
    // Unknown, not 0: with no requests table read, nobody can say that nothing is pending.
    EXPECT_EQ(s.archive_pending_count, std::nullopt);
    ASSERT_EQ(s.sources.size(), 6u);
    for (const auto& status : s.sources) {
        EXPECT_EQ(status.status, ReadStatus::NotRead);
        EXPECT_EQ(status.message, "本次尚未读取。");
    }
    // Index 4 is the drafts table, whose name comes from the connection. Index 5 has no configured
    // name and falls back to the built-in one.
    EXPECT_EQ(s.sources[4].table_name, "起草");
    EXPECT_EQ(s.sources[5].table_name, "发文记录");
    EXPECT_EQ(s.base_token, "tokA");
    EXPECT_EQ(s.refreshed_at, "2024-03-05T02:00:00+00:00");
    EXPECT_EQ(s.scope_label, "本页数据来自飞书，只读显示你有权查看的记录。");
    EXPECT_EQ(s.warnings.size(), 3u);
}

TEST(Projection, TasksAndProjects) {
    Base b;
    // Three ways to a project name: p1 has 项目名称, p2 only its 案号, and p3 a blank 案号, which must not
    // become the name.
    b.add(TableKind::Projects, "tblP", "项目表", {text("案号", true), link("任务表", "tblT")},
          R"([{"record_id":"p1","项目名称":"甲公司破产","任务表":[{"id":"t1"},{"id":"t2"},{"id":"t3"}],"债权申报截止日":"2024-04-01","一债会时间":"2024-03-05"},
              {"record_id":"p2","案号":"（2024）破1号","负责人":"王律师","法院受理日期":"2020-01-01"},
              {"record_id":"p3","案号":" ","项目负责人":[{"name":"李四"}],"负责人":"王律师"}])");
    // t1 is open and past its date, t2 has no status and a date that is only words, and t3 is
    // completed without an actual completion date.
    b.add(TableKind::Tasks, "tblT", "任务表", {link("所属项目", "tblP"), link("父记录", "任务表")},
          R"([{"record_id":"t1","任务名称":"债权审查","是否已完成":"办理中","所属项目":[{"id":"p1"}],"计划完成日期":"2024-03-01","经办人":"张三"},
              {"record_id":"t2","所属项目":[{"id":"p1"}],"计划完成日期":"下周","实际完成日期":null},
              {"record_id":"t3","是否已完成":"已完成","所属项目":[{"id":"p1"}],"父记录":[{"id":"t1"}],"任务开始日期":""}])");
    const auto s = b.snapshot();
    ASSERT_EQ(s.tasks.size(), 3u);
    const Task& t1 = s.tasks[0];
    EXPECT_EQ(t1.name, "债权审查");
    // 1 March lies before 5 March, so the task is overdue, and with no progress notes the
    // arrangement counts as unverified. The plain text 张三 is enough to count as an owner.
    EXPECT_EQ(t1.attention, (std::vector<AttentionFlag>{AttentionFlag::Overdue, AttentionFlag::ArrangementUnverified}));
    EXPECT_EQ(t1.warnings, (std::vector<std::string>{"未记录可核验的汇报时间。"}));
    EXPECT_EQ(t1.source.url, "https://x.feishu.cn/base/tokA?table=tblT&record=t1");
    const Task& t2 = s.tasks[1];
    EXPECT_EQ(t2.name, "未命名任务");
    EXPECT_EQ(t2.attention, (std::vector<AttentionFlag>{AttentionFlag::MissingOwner}));
    // The null 实际完成日期 draws no warning. Only the filled but unreadable planned date does, and
    // because it cannot be read it sets no date flag either.
    EXPECT_EQ(t2.warnings, (std::vector<std::string>{"任务状态缺失或不属于既有四种状态，请到原记录核对。",
                                                     "未记录可核验的汇报时间。", "计划完成日期格式待核对，未用于日期计算。"}));
    const Task& t3 = s.tasks[2];
    // t3 has no owner, yet being completed silences the attention flags; what is wrong with the
    // record is told by the warnings alone.
    EXPECT_TRUE(t3.attention.empty());
    EXPECT_EQ(t3.parent_task_ids, (std::vector<std::string>{"t1"}));
    // An empty string in 任务开始日期 is a cell with content that is no date, so it is reported, unlike
    // the null in t2.
    EXPECT_EQ(t3.warnings, (std::vector<std::string>{"台账已完成，但未记录有效实际完成日期。", "未记录可核验的汇报时间。",
                                                     "任务开始日期格式待核对，未用于日期计算。"}));

    ASSERT_EQ(s.projects.size(), 3u);
    const Project& p1 = s.projects[0];
    EXPECT_EQ(p1.name, "甲公司破产");
    EXPECT_EQ(p1.task_read_status, ReadStatus::Ready);
    EXPECT_EQ(p1.readable_task_count, 3u);
    EXPECT_EQ(p1.completed_task_count, 1u);
    // The project lists t1, t2 and t3, and the same three tasks point back to it, so there is no
    // mismatch to report.
    EXPECT_TRUE(p1.warnings.empty());
    ASSERT_TRUE(p1.next_node);
    EXPECT_EQ(*p1.next_node, (NextNode{"债权审查", "2024-03-01", "t1"}));  // overdue open task before a future date
    ASSERT_EQ(p1.key_dates.size(), 6u);
    EXPECT_EQ(p1.key_dates[3], (KeyDate{"债权申报截止日", "2024-04-01", "2024-04-01"}));
    const Project& p2 = s.projects[1];
    EXPECT_EQ(p2.name, "（2024）破1号");
    EXPECT_EQ(p2.owners, (std::vector<Person>{{std::nullopt, "王律师"}}));
    // The tasks table itself is Ready; Empty says that none of its rows belongs to p2.
    EXPECT_EQ(p2.task_read_status, ReadStatus::Empty);
    EXPECT_EQ(p2.next_node, std::nullopt);  // key dates all past
    const Project& p3 = s.projects[2];
    EXPECT_EQ(p3.name, "未命名项目");
    // Both owner fields are filled in p3, and only the person from 项目负责人 is taken.
    EXPECT_EQ(p3.owners, (std::vector<Person>{{std::nullopt, "李四"}}));
}

TEST(Projection, KeyDateTodayAndLinkMismatch) {
    Base b;
    // p1 lists t9, which no row of the tasks table provides, and p2 lists t3 twice. The first is a
    // real difference, the second only a repeat.
    b.add(TableKind::Projects, "tblP", "项目表", {link("任务表", "tblT")},
          R"([{"record_id":"p1","任务表":[{"id":"t2"},{"id":"t1"},{"id":"t9"}],"债权申报截止日":"2024-04-01","一债会时间":"2024-03-05"},
              {"record_id":"p2","任务表":[{"id":"t3"},{"id":"t3"}]}])");
    b.add(TableKind::Tasks, "tblT", "任务表", {link("所属项目", "tblP")},
          R"([{"record_id":"t1","是否已完成":"已完成","所属项目":[{"id":"p1"}]},{"record_id":"t2","是否已完成":"挂起","所属项目":[{"id":"p1"}],"计划完成日期":"2024-03-02"},
              {"record_id":"t3","是否已完成":"未开始","所属项目":[{"id":"p2"}]}])");
    const auto s = b.snapshot();
    // t2 is planned for 2 March but suspended, so it is passed over. Of the two key dates the one
    // that falls today is still valid and comes before 1 April.
    EXPECT_EQ(s.projects[0].next_node, (NextNode{"一债会时间", "2024-03-05", std::nullopt}));
    EXPECT_EQ(s.projects[0].warnings,
              (std::vector<std::string>{"飞书里项目表和任务表的关联记录对不上，部分任务可能没显示，可点『打开项目原记录』核对。"}));
    // The links are compared as sets, so the repeated t3 matches the single task that points back.
    EXPECT_TRUE(s.projects[1].warnings.empty());
}

TEST(Projection, UnlinkedOrUnreadableTasks) {
    Base b;
    b.add(TableKind::Projects, "tblP", "项目表", {}, R"([{"record_id":"p1"}])");
    // 所属项目 is a text field here. Its "甲公司" may look like a project, but only a link field may
    // assign a task to one.
    auto& tasks = b.add(TableKind::Tasks, "tblT", "任务表", {text("所属项目")},
                        R"([{"record_id":"t1","是否已完成":"办理中","所属项目":"甲公司"}])");
    auto s = b.snapshot();
    EXPECT_TRUE(s.tasks[0].project_ids.empty());
    EXPECT_EQ(s.tasks[0].warnings.back(), "所属项目关联字段缺失或目标表不匹配，未推测项目归属。");
    // The table was read well, yet no task can be matched to a project, so the project reports
    // Failed and leaves its count empty instead of 0.
    EXPECT_EQ(s.projects[0].task_read_status, ReadStatus::Failed);
    EXPECT_EQ(s.projects[0].readable_task_count, std::nullopt);
    EXPECT_EQ(s.projects[0].warnings,
              (std::vector<std::string>{"任务所属项目关联缺失或不匹配，无法确认本项目是否有任务。"}));
    // The row is still in the table; the status alone must keep it out. No `add` came after the
    // reference was taken, so it is still valid.
    tasks.status = ReadStatus::Forbidden;
    s = b.snapshot();
    EXPECT_TRUE(s.tasks.empty());
    EXPECT_EQ(s.projects[0].task_read_status, ReadStatus::Forbidden);
    // The table's own status already explains the gap, so the warning about the link is not added
    // as well.
    EXPECT_TRUE(s.projects[0].warnings.empty());
}

TEST(Projection, Materials) {
    Base b;
    b.add(TableKind::Projects, "tblP", "项目表", {}, R"([{"record_id":"p1","工作底稿链接":"https://x.feishu.cn/docx/d"}])");
    // Tasks point at archives and drafts, not the other way round, so those materials can find
    // their tasks only by following these links backwards.
    b.add(TableKind::Tasks, "tblT", "任务表",
          {link("所属项目", "tblP"), link("涉及档案", "tblA"), link("涉及文件起草", "tblD")},
          R"([{"record_id":"t1","任务名称":"申报","所属项目":[{"id":"p1"}],"成果文件、材料":[{"name":"a.pdf"}],"涉及档案":[{"id":"a1"}]},
              {"record_id":"t2","所属项目":[{"id":"p2"}],"涉及文件起草":[{"id":"d1"}]}])");
    b.add(TableKind::Archives, "tblA", "档案表", {}, R"([{"record_id":"a1","归档日期":123}])");
    b.add(TableKind::ArchiveRequests, "tblR", "归档申请", {},
          R"([{"record_id":"r1","申请日期":"2024-3-5","归档情况":"待审核"}])");
    // d1 has a file and a link to dispatch s1. d2 has neither and should leave no material.
    b.add(TableKind::Drafts, "tblD", "起草", {link("发文记录", "tblS")},
          R"([{"record_id":"d1","用印文件上传":[{"name":"s.pdf"}],"发文记录":[{"id":"s1"}]},{"record_id":"d2"}])");
    b.add(TableKind::Dispatches, "tblS", "发文记录", {},
          R"([{"record_id":"s1","文件落款日期":null,"发送日期":"2024-03-01"}])");
    const auto s = b.snapshot();
    std::vector<std::string> ids;
    for (const auto& m : s.materials) ids.push_back(m.id);
    // Materials follow the order of the tables. Archive, request and dispatch rows count even
    // without a file, while t2 and d2 give nothing because they have no output or draft file.
    EXPECT_EQ(ids, (std::vector<std::string>{"Projects:p1:WorkingPaper", "Tasks:t1:TaskOutput", "Archives:a1:Archive",
                                             "ArchiveRequests:r1:ArchiveRequest", "Drafts:d1:SealedDraft",
                                             "Dispatches:s1:DispatchProof"}));
    EXPECT_EQ(s.materials[0].name, "工作底稿");
    EXPECT_EQ(s.materials[0].project_ids, (std::vector<std::string>{"p1"}));
    EXPECT_EQ(s.materials[1].name, "申报");
    EXPECT_EQ(s.materials[1].task_ids, (std::vector<std::string>{"t1"}));
    EXPECT_EQ(s.materials[1].project_ids, (std::vector<std::string>{"p1"}));
    EXPECT_EQ(s.materials[2].name, "未命名材料");
    // a1 says nothing about tasks itself; t1 names it in 涉及档案.
    EXPECT_EQ(s.materials[2].task_ids, (std::vector<std::string>{"t1"}));
    EXPECT_EQ(s.materials[2].archived_at, "1970-01-01T00:00:00.123+00:00");
    EXPECT_EQ(s.materials[3].applied_at, "2024-3-5");
    EXPECT_EQ(s.materials[4].name, "s.pdf");
    // The route is d1, then t2, then p2. The id is kept although the projects table has no row for
    // p2.
    EXPECT_EQ(s.materials[4].project_ids, (std::vector<std::string>{"p2"}));
    EXPECT_EQ(s.materials[5].task_ids, (std::vector<std::string>{"t2"}));  // through the draft's own link
    EXPECT_EQ(s.materials[5].project_ids, (std::vector<std::string>{"p2"}));
    // The 文件落款日期 cell is null and the date stays empty; 发送日期 is not put in its place.
    EXPECT_EQ(s.materials[5].business_date, std::nullopt);
    EXPECT_EQ(s.archive_pending_count, std::nullopt);  // no 归档情况 field in the list
}

// A draft names its projects itself, so a dispatch keeps them when the tasks
// table cannot be read; without a readable drafts table it has its own only.
TEST(Projection, ADispatchTakesItsDraftsProjectsWithoutTheTasksTable) {
    Base b;
    b.add(TableKind::Projects, "tblP", "项目表", {}, R"([{"record_id":"p1"},{"record_id":"p2"}])");
    // `tasks` is changed right below, before the next `add` could move the tables and leave the
    // reference dangling.
    auto& tasks = b.add(TableKind::Tasks, "tblT", "任务表", {link("所属项目", "tblP")},
                        R"([{"record_id":"t1","所属项目":[{"id":"p1"}]}])");
    tasks.status = ReadStatus::Forbidden;
    b.add(TableKind::Drafts, "tblD", "起草", {link("所属项目", "tblP"), link("发文记录", "tblS")},
          R"([{"record_id":"d1","所属项目":[{"id":"p2"}],"发文记录":[{"id":"s1"}]}])");
    b.add(TableKind::Dispatches, "tblS", "发文记录", {}, R"([{"record_id":"s1"}])");
    // Takes a new snapshot on each call, so it sees the status changed further down, and returns a
    // copy because the snapshot ends with the call. If the material is missing, the test is marked
    // as failed and an empty one is returned.
    const auto proof = [&] {
        const auto s = b.snapshot();
        for (const auto& m : s.materials)
            if (m.id == "Dispatches:s1:DispatchProof") return m;
        ADD_FAILURE() << "no dispatch proof";
        return Material{};
    };
    // p2 can only come from the draft, since the one task row points to p1 and belongs to a table
    // that may not be read.
    EXPECT_EQ(proof().project_ids, (std::vector<std::string>{"p2"}));
    EXPECT_TRUE(proof().task_ids.empty());
    b.tables[2].status = ReadStatus::Failed;  // the drafts table
    EXPECT_TRUE(proof().project_ids.empty());
}

TEST(Projection, ArchivePendingCountsExactly) {
    Base b;
    // r1 counts despite its trailing blank, which is trimmed. r2 only begins with the pending word
    // and r3 has no cell, so the total is 1.
    b.add(TableKind::ArchiveRequests, "tblR", "归档申请", {text("归档情况")},
          R"([{"record_id":"r1","归档情况":"待审核 "},{"record_id":"r2","归档情况":"待审核中"},{"record_id":"r3"}])");
    EXPECT_EQ(b.snapshot().archive_pending_count, 1u);
    b.tables[0].records.clear();
    b.tables[0].status = ReadStatus::Empty;
    // With the field defined and no rows, the answer is a known 0, unlike the empty value when the
    // field is absent.
    EXPECT_EQ(b.snapshot().archive_pending_count, 0u);
}

// ---- records -----------------------------------------------------------------------------

TEST(SnapshotRecord, RoundTripsAndReadsStrictly) {
    Base b;
    b.add(TableKind::Projects, "tblP", "项目表", {}, R"([{"record_id":"p1","工作底稿链接":"x"}])");
    b.add(TableKind::Tasks, "tblT", "任务表", {link("所属项目", "tblP")},
          R"([{"record_id":"t1","所属项目":[{"id":"p1"}],"经办人":[{"name":"张三","id":"ou"}]}])");
    // The half second checks that the fraction is written with three digits, as .500.
    auto s = b.snapshot("2024-03-05T02:00:00.5Z");
    // The largest 64-bit value would not survive a detour through a double, so an exact round trip
    // shows that the codec keeps integers whole.
    s.archive_pending_count = std::numeric_limits<std::uint64_t>::max();
    const std::string text = management_snapshot_to_json(s);
    // Works as a check for compact output because none of the values in this snapshot contains a
    // blank.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_NE(text.find(R"("refreshedAt":"2024-03-05T02:00:00.500+00:00")"), std::string::npos);
    EXPECT_NE(text.find(R"("mirroredProjects":[])"), std::string::npos);
    auto back = management_snapshot_from_json(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, s);

    // Holds just the members that must be present, plus an unknown one that has to be ignored. It
    // is the base from which the refused texts below are made.
    const std::string minimal =
        R"({"accountFingerprint":"a","identityFingerprint":"i","refreshedAt":"r","scopeLabel":"s","sources":[],"projects":[],"tasks":[],"materials":[],"warnings":[],"extra":{"x":1}})";
    auto read = management_snapshot_from_json(minimal);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->base_token, "");
    EXPECT_EQ(read->archive_pending_count, std::nullopt);
    // Replaces the first match only. `from` must occur in the text: otherwise `find` returns npos
    // and `replace` throws.
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string t = minimal;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // STATUS, ATTN and SRC are slots filled by `task_with`; the lengths 6, 4 and 3 there must
    // match these words.
    const std::string task =
        R"({"id":"t","name":"n","projectIds":[],"owners":[{"id":null,"name":"甲"}],"sourceStatus":STATUS,"parentTaskIds":[],"attention":ATTN,"source":SRC,"warnings":[]})";
    const std::string src = R"({"tableKind":"tasks","tableId":"t","recordId":"r","url":"u"})";
    const auto task_with = [&](std::string status, std::string attention, std::string source) {
        std::string t = task;
        t.replace(t.find("STATUS"), 6, status);
        t.replace(t.find("ATTN"), 4, attention);
        t.replace(t.find("SRC"), 3, source);
        return with(R"("tasks":[])", R"("tasks":[)" + t + "]");
    };
    EXPECT_TRUE(management_snapshot_from_json(task_with("null", "[]", src)));
    EXPECT_TRUE(management_snapshot_from_json(task_with(R"("挂起")", R"(["missingReportTime"])", src)));
    // Each text breaks a rule in an otherwise readable snapshot: a required member missing, one
    // given twice, a null list, unknown enum words, an additional key in a source record, counts
    // that are negative or fractional, and trailing text. 1.0 is refused as well, since a count
    // must be written as an integer.
    const std::string refused[] = {
        with(R"("scopeLabel":"s",)", ""),
        with(R"("scopeLabel":"s")", R"("scopeLabel":"s","scopeLabel":"s")"),
        with(R"("warnings":[])", R"("warnings":null)"),
        task_with(R"("完成")", "[]", src),
        task_with("null", R"(["late"])", src),
        task_with("null", "[]", R"({"tableKind":"tasks","tableId":"t","recordId":"r","url":"u","note":1})"),
        with(R"("warnings":[])", R"("warnings":[],"archivePendingCount":-1)"),
        with(R"("warnings":[])", R"("warnings":[],"archivePendingCount":1.5)"),
        with(R"("warnings":[])", R"("warnings":[],"archivePendingCount":1.0)"),
        with(R"("sources":[])", R"("sources":[{"kind":"tasks","tableName":"t","status":"notread","missingFields":[]}])"),
        with(R"("materials":[])", R"("materials":[{"id":"m","name":"n","kind":"TaskOutput"}])"),
        R"({"accountFingerprint":"a"} x)",
    };
    for (const std::string& t : refused) EXPECT_FALSE(management_snapshot_from_json(t)) << t;
}

TEST(SourceRecordReader, RefusesKeysItDoesNotDefine) {
    // The valid record comes first, so the refusals below can be blamed on their single change: an
    // additional key, a capital letter in the kind, and a missing `url`.
    EXPECT_TRUE(source_record_from_json(Json::parse(R"({"tableKind":"drafts","tableId":"t","recordId":"r","url":"u"})")));
    EXPECT_FALSE(source_record_from_json(Json::parse(R"({"tableKind":"drafts","tableId":"t","recordId":"r","url":"u","x":1})")));
    EXPECT_FALSE(source_record_from_json(Json::parse(R"({"tableKind":"Drafts","tableId":"t","recordId":"r","url":"u"})")));
    EXPECT_FALSE(source_record_from_json(Json::parse(R"({"tableKind":"drafts","tableId":"t","recordId":"r"})")));
}

TEST(SourceRecordReader, TakesExactlyFourValuesAsAnArray) {
    // Values are taken by position, so this also fixes the order kind, table id, record id, link.
    auto four = source_record_from_json(Json::parse(R"(["tasks","tblT","rec1","https://x.feishu.cn/base/b"])"));
    ASSERT_TRUE(four);
    EXPECT_EQ(*four, (SourceRecord{TableKind::Tasks, "tblT", "rec1", "https://x.feishu.cn/base/b"}));
    // Neither a shorter nor a longer array is filled up or cut down; both are errors.
    EXPECT_FALSE(source_record_from_json(Json::parse(R"(["tasks","tblT","rec1"])")));
    EXPECT_FALSE(source_record_from_json(Json::parse(R"(["tasks","tblT","rec1","u","x"])")));
}

TEST(SourceStatusReader, IgnoresMembersItDoesNotKnowAndRefusesUnknownNames) {
    auto empty = core::decode_json_text<SourceStatus>(
        R"({"kind":"drafts","tableName":"文书","status":"empty","readAt":"2027-01-01T00:00:00Z","recordCount":0,"missingFields":[],"message":null,"later":1})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, ReadStatus::Empty);
    EXPECT_EQ(empty->record_count, 0u);
    // Writing back drops the unknown `later`, while the empty list and the null message are
    // written out in full.
    EXPECT_EQ(core::encode_json_text(*empty),
              R"({"kind":"drafts","tableName":"文书","status":"empty","readAt":"2027-01-01T00:00:00Z","recordCount":0,"missingFields":[],"message":null})");
    // "minutes" is no table kind and, in the next check, "done" is no read status. Unknown members
    // are ignored, but unknown words in a known member are not.
    EXPECT_FALSE(core::decode_json_text<SourceStatus>(
        R"({"kind":"minutes","tableName":"t","status":"ready","readAt":null,"recordCount":null,"missingFields":[],"message":null})"));
    EXPECT_FALSE(core::decode_json_text<SourceStatus>(
        R"({"kind":"tasks","tableName":"t","status":"done","readAt":null,"recordCount":null,"missingFields":[],"message":null})"));
}

}  // namespace
}  // namespace qm::bankruptcy
