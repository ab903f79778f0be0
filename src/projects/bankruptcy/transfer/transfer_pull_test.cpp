// Taking the team's version of a published row into the local record: the
// accepted edits land in the local row, its people and its baseline so that
// the next preview finds the row unchanged; refused ones leave all of these
// as they were.
#include "projects/bankruptcy/transfer/transfer_pull.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "projects/bankruptcy/transfer/transfer_rows.h"
#include "projects/bankruptcy/transfer/transfer_test_base.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json.h"

namespace qm::bankruptcy {
namespace {

using core::Json;

using TransferPull = TransferProject;

// One row of the table-driven test: an edit made to the published Feishu record and what
// confirming that edit must produce. A refused case fills message and leaves local empty; an
// accepted case leaves message empty and lists the local values to check.
struct PullCase {
    const char* name;
    std::string entity;  // "project", "task" or "item"
    // Changes the record in place inside a copy of the base, so a case states just the cells the
    // team touched and the rest stays as published.
    std::function<void(Json& record)> edit;
    std::string message;  // the confirmation's failure; empty: accepted
    // The first element goes into a SELECT as an SQL expression, so a case may wrap a nullable
    // column, as IFNULL(task_id,'none') does, to compare a null as plain text.
    std::vector<std::pair<std::string, std::string>> local;  // SQL → text after acceptance
    // What the next preview still offers to publish: notes lose the lines
    // the publish adds, and an item's 业务更新时间 is the acceptance's.
    std::vector<std::string> republished = {};
};

// The cases share one database and run in order. An accepted edit stays in both the base and the
// local row, so later cases for the same entity start from it, while a refused edit is undone in
// the base. Reordering the cases therefore changes the starting state, and the check after the
// loop depends on the last accepted task case.
TEST_F(TransferPull, TeamEditsAreTakenIntoTheLocalRecordOrRefusedWithoutAWrite) {
    publish();
    // 李四 gets a project contact and 王五, used in a later case, does not. That difference is what
    // the people check after the loop measures.
    exec("INSERT INTO bankruptcy_project_contacts(installation_id,account_fingerprint,base_token,open_id,name) "
         "VALUES('" + inst + "','" + target.account_fingerprint + "','" + target.base_token + "','ou_li4','李四')");
    const std::map<std::string, std::string> ids{{"project", project_id}, {"task", task_id}, {"item", item_id}};
    const std::map<std::string, std::string> tables{
        {"project", "bankruptcy_local_projects"}, {"task", "bankruptcy_local_tasks"},
        {"item", "bankruptcy_local_management_items"}};
    // The keys under which record_of finds an entity's table in the base. They differ from the
    // entity names, for example management for item.
    const std::map<std::string, std::string> table_keys{
        {"project", "projects"}, {"task", "tasks"}, {"item", "management"}};
    // Entity names are looked up with at(), so a misspelt entity in a case throws instead of
    // querying a wrong table.
    auto row_sql = [&](const std::string& entity, const std::string& column) {
        return "SELECT " + column + " FROM " + tables.at(entity) + " WHERE id='" + ids.at(entity) + "'";
    };
    const std::vector<PullCase> cases = {
        {"task category only", "task", [](Json& r) { r["任务类别"] = "职工债权"; }, "", {{"category", "职工债权"}}},
        {"task fields, a note with a generated line, a contact and a name only", "task",
         [](Json& r) {
             r["任务名称"] = "债权申报复核";
             // Text can arrive as segments, which are joined without a separator: 核对 and 全部 become
             // 核对全部.
             r["任务要求"] = Json::array({{{"text", "核对"}}, {{"text", "全部"}}});
             r["是否已完成"] = Json::array({"已完成"});
             // Of the three lines only the owners line goes. The 关键日期 line stays because this is a
             // task, and key-date lines are generated for projects alone.
             r["完成情况说明"] = "已核对\n本机负责人 / 经办人：李四\n关键日期 · 保留";
             // Both names must reach owners_json in this order, although just ou_li4 matches a
             // project contact.
             r["经办人"] = Json::array({{{"id", "ou_li4"}, {"name", "李四"}}, {{"id", "ou_w5"}, {"name", "王五"}}});
         },
         "",
         {{"name", "债权申报复核"},
          {"requirements", "核对全部"},
          {"status", "已完成"},
          {"progress_notes", "已核对\n关键日期 · 保留"},
          {"owners_json", R"(["李四","王五"])"}},
         {"完成情况说明"}},
        {"empty required name", "task", [](Json& r) { r["任务名称"] = "  "; }, "任务名称不能为空。", {}},
        {"two options", "task", [](Json& r) { r["是否已完成"] = Json::array({"已完成", "办理中"}); },
         "是否已完成须有一个选项。", {}},
        {"no option", "task", [](Json& r) { r["是否已完成"] = Json::array(); }, "是否已完成须有一个选项。", {}},
        {"unknown status", "task", [](Json& r) { r["是否已完成"] = Json::array({"暂停"}); },
         "是否已完成选项无法识别。", {}},
        {"note of another form", "task", [](Json& r) { r["完成情况说明"] = 12; }, "完成情况说明格式无法识别。", {}},
        {"same open id twice", "task",
         [](Json& r) {
             // The names differ here, so the refusal must come from the repeated open id.
             r["经办人"] = Json::array({{{"id", "ou_a1"}, {"name", "甲"}}, {{"id", "ou_a1"}, {"name", "乙"}}});
         },
         "经办人有重复人员，无法安全写回。", {}},
        {"same name twice", "task",
         [](Json& r) {
             // The reverse of the case above: two ids with one name. The local owner list holds
             // names, so these two people could not be told apart in it.
             r["经办人"] = Json::array({{{"id", "ou_a1"}, {"name", "甲"}}, {{"id", "ou_a2"}, {"name", "甲"}}});
         },
         "经办人有重复人员，无法安全写回。", {}},
        {"id without its prefix", "task",
         [](Json& r) { r["经办人"] = Json::array({{{"id", "li4"}, {"name", "李四"}}}); }, "经办人人员身份无法识别。", {}},
        {"blank name", "task", [](Json& r) { r["经办人"] = Json::array({{{"id", "ou_a1"}, {"name", " "}}}); },
         "经办人缺少姓名。", {}},
        {"moved to no project", "task", [](Json& r) { r["所属项目"] = Json::array(); },
         "飞书记录所属项目已变化，无法写回。", {}},
        {"item: blocked, follow-up in milliseconds, task link cleared, no owners", "item",
         [](Json& r) {
             r["受阻"] = true;
             r["受阻原因"] = "等待法院";
             // 1,700,000,000,000 ms is 1,700,000,000 s after the epoch, which is
             // 2023-11-14T22:13:20 UTC, the text expected below.
             r["跟进时间"] = 1'700'000'000'000;
             // An empty link list is a valid edit that clears task_id to null, unlike two links or
             // an unmatched record, which the later cases see refused.
             r["关联任务"] = Json::array();
             // A null people cell counts as nobody and is stored as an empty list, not as an
             // error.
             r["责任人"] = nullptr;
         },
         "",
         {{"blocked", "1"},
          {"blocked_reason", "等待法院"},
          {"followup_at", "2023-11-14T22:13:20+00:00"},
          {"IFNULL(task_id,'none')", "none"},
          {"owners_json", "[]"}},
         {"业务更新时间"}},
        {"item: fractional follow-up", "item", [](Json& r) { r["跟进时间"] = 1.5; }, "跟进时间时间无法识别。", {}},
        {"item: two task links", "item",
         [](Json& r) { r["关联任务"] = Json::array({{{"id", "recA1"}}, {{"id", "recB2"}}}); },
         "关联任务不止一条，无法安全写回。", {}},
        {"item: a record without a task", "item", [](Json& r) { r["关联任务"] = Json::array({{{"id", "recZZZ9"}}}); },
         "关联任务不属于本项目或尚未对应本机任务。", {}},
        {"item: blocked of another form", "item", [](Json& r) { r["受阻"] = "是"; }, "受阻格式无法识别。", {}},
        {"project: phase only", "project", [](Json& r) { r["当前阶段"] = "债权申报"; }, "", {{"phase", "债权申报"}}},
        {"project: note lines the publish adds are dropped", "project",
         [](Json& r) {
             r["项目名称"] = "丙公司破产重整";
             // For a project both kinds of generated line are removed, so three lines shrink to
             // 改由重整. The published note would carry generated lines again, hence 项目说明 is expected
             // among the republished fields.
             r["项目说明"] = "改由重整\n关键日期 · 债权人会议：2026-02-01\n本机负责人 / 经办人：张三";
         },
         "",
         {{"name", "丙公司破产重整"}, {"note", "改由重整"}},
         {"项目说明"}},
        {"project: a note of generated lines only is stored as none", "project",
         [](Json& r) { r["项目说明"] = "本机负责人 / 经办人：张三"; }, "", {{"IFNULL(note,'none')", "none"}},
         {"项目说明"}},
    };
    for (const PullCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = c.entity + ":" + ids.at(c.entity);
        const std::string revision_before = *text(row_sql(c.entity, "revision"));
        // Joins the remote hash and the pushed revision into one text, so a single comparison
        // covers both. IFNULL is needed because in SQL a null hash would turn the whole
        // concatenation into null.
        const std::string link_sql = "SELECT IFNULL(last_remote_hash,'')||'/'||pushed_local_revision FROM "
                                     "bankruptcy_project_sync_links WHERE entity='" + c.entity + "' AND local_id='" +
                                     ids.at(c.entity) + "'";
        const std::string link_before = *text(link_sql);
        // Kept so that a refused case can put the base back exactly as it was before its edit.
        const Json saved = base();
        Json edited = saved;
        c.edit(record_of(edited, table_keys.at(c.entity), ids.at(c.entity)));
        save(edited);
        auto shown = preview();
        ASSERT_TRUE(shown) << shown.error();
        // Refused cases must pass this check too: the preview still shows them as remote changes,
        // and the refusal comes from the confirmation that follows.
        ASSERT_EQ(view(*shown, key)["issueKind"], "remoteChanged");
        auto done = confirm(*shown, key);
        if (!c.message.empty()) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.message);
            // An unchanged revision and link text show that the refusal left neither a new local
            // version nor a moved baseline.
            EXPECT_EQ(*text(row_sql(c.entity, "revision")), revision_before);
            EXPECT_EQ(*text(link_sql), link_before);
            // Without this the refused edit would remain in the base, and the next case for this
            // entity would be judged with two edits at once.
            save(saved);
            continue;
        }
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ((*done)["items"][0]["key"], key);
        EXPECT_EQ((*done)["items"][0]["message"], "已按飞书内容更新本机记录。");
        for (const auto& [column, expected] : c.local) EXPECT_EQ(text(row_sql(c.entity, column)), expected) << column;
        // Taking the row must raise the revision by exactly one, however many fields changed.
        const std::string revision_after = std::to_string(std::stoll(revision_before) + 1);
        EXPECT_EQ(*text(row_sql(c.entity, "revision")), revision_after);
        // The link has to name the new local revision as the pushed one; otherwise the text just
        // taken would count as a local edit.
        EXPECT_EQ(*text("SELECT pushed_local_revision FROM bankruptcy_project_sync_links WHERE entity='" + c.entity +
                        "' AND local_id='" + ids.at(c.entity) + "'"),
                  revision_after);
        EXPECT_NE(*text(link_sql), link_before);
        // A second preview checks the result from the outside: the conflict is gone, and what is
        // left to publish is exactly the list in republished.
        auto again = preview();
        ASSERT_TRUE(again) << again.error();
        const Json& next = view(*again, key);
        EXPECT_TRUE(next["issueKind"].is_null()) << next.dump();
        std::vector<std::string> changed;
        for (const Json& change : next["changes"]) changed.push_back(change["field"].get<std::string>());
        // Compared as an ordered list, so an extra field, a missing one or a different order fails
        // the case.
        EXPECT_EQ(changed, c.republished) << next.dump();
        EXPECT_EQ(next["action"], c.republished.empty() ? "unchanged" : "update") << next.dump();
    }
    // Only the people with a project contact are bound, at the new revision.
    EXPECT_EQ(text("SELECT refs_json||'@'||record_revision FROM bankruptcy_record_people WHERE record_kind='task' "
                   "AND record_id='" + task_id + "'"),
              R"([{"openId":"ou_li4","name":"李四"}]@)" + *text(row_sql("task", "revision")));
}

// A row the team did not edit, and a progress record, are never taken.
TEST_F(TransferPull, OnlyARowEditedInFeishuCanBeTaken) {
    publish();
    // Two rows refused for different reasons, an unedited task and a progress record, with the
    // same message.
    for (const std::string key : {"task:" + task_id, std::string("progress:g1")}) {
        SCOPED_TRACE(key);
        // Each key is confirmed against its own new preview, so the second attempt does not rely
        // on one already used.
        auto again = preview();
        ASSERT_TRUE(again) << again.error();
        auto done = confirm(*again, key);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "这条记录不能以飞书为准，请重新准备。");
    }
}

// The acceptance writes its JSON strictly and reads the project's stored key
// dates strictly: a name it cannot write, or stored dates cut off inside the
// list, refuse the row with their own message instead of an exception, and
// the cut-off text is logged with the reader's category and position.
TEST_F(TransferPull, JsonThatCannotBeWrittenOrReadRefusesTheRow) {
    publish();
    const std::string key = "project:" + project_id;
    Json edited = base();
    record_of(edited, "projects", project_id)["当前阶段"] = "债权申报";
    save(edited);
    // Gets the planned row behind the preview shown to the user by taking the stored entry through
    // its confirmationId. This lets the test alter the row and call import_remote_row directly,
    // without the confirmation in between.
    auto planned = [&]() -> std::optional<PlannedRow> {
        auto shown = preview();
        if (!shown) return std::nullopt;
        auto entry = take_transfer_preview((*shown)["confirmationId"].get<std::string>());
        if (!entry) return std::nullopt;
        for (const PlannedRow& r : entry->plan.rows)
            if (transfer_item_key(r.row) == key) return r;
        return std::nullopt;
    };
    const std::string revision_sql = "SELECT revision FROM bankruptcy_local_projects WHERE id='" + project_id + "'";
    const std::string revision_before = *text(revision_sql);

    auto row = planned();
    // import_remote_row works from before, so the test stops here unless the plan holds the Feishu
    // record and marks it as remotely changed.
    ASSERT_TRUE(row && row->before && row->issue == std::optional<std::string>("remoteChanged"));
    // A copy, because the unaltered row is needed again for the stored-dates half of the test.
    PlannedRow odd_name = *row;
    (*odd_name.before)["项目负责人"] = Json::array({{{"id", "ou_a1"}, {"name", "甲\xff"}}});
    // The name ends in the byte 0xFF, which never occurs in valid UTF-8, so a strict JSON writer
    // cannot encode it.
    auto taken = import_remote_row(database->pool(), inst, target, odd_name);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "无法保存人员姓名。");

    // The text stops right after the colon of the first object, so the reader meets the end of
    // input where a value should be.
    const std::string cut = R"([{"label":)";
    // The dates are damaged after the row was planned, so the import itself is what has to notice
    // them.
    exec("UPDATE bankruptcy_local_projects SET key_dates_json='" + cut + "' WHERE id='" + project_id + "'");
    taken = import_remote_row(database->pool(), inst, target, *row);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "本机项目日期无法识别。");
    // The expected category and position are taken from the same reader instead of being fixed
    // numbers, so the log check follows the reader's own way of counting.
    const auto error = core::parse_json(cut).error();
    ASSERT_EQ(error.category, core::JsonErrorCategory::Eof);
    ASSERT_NE(error.line, 0u);
    const std::string line = "[bankruptcy] operation_failed op=project_transfer_pull.import error_class=json "
                             "category=Eof line=" + std::to_string(error.line) +
                             " column=" + std::to_string(error.column);
    const auto lines = base::recent_log_lines();
    // Matches the end of the line, which leaves room for whatever the logger puts in front of it.
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.ends_with(line); })) << line;
    // Checked once after both refusals: neither the unwritable name nor the cut-off dates may have
    // raised the revision.
    EXPECT_EQ(*text(revision_sql), revision_before);
}

// Covers the line filter alone: CRLF input comes back with LF, outer blanks are trimmed, a
// key-date line goes only when project is true, and a note with nothing left gives no value
// instead of an empty text.
TEST(TransferNotes, GeneratedLinesAreDropped) {
    const struct {
        const char* text;
        bool project;
        std::optional<std::string> expected;
    } cases[] = {
        {"正文\r\n本机负责人 / 经办人：张三\r\n尾", false, "正文\n尾"},
        {"  正文\n关键日期 · 一债会：2026-03-01\n", true, "正文"},
        {"正文\n关键日期 · 一债会：2026-03-01", false, "正文\n关键日期 · 一债会：2026-03-01"},
        {"本机负责人 / 经办人：张三\n", false, std::nullopt},
        {"", true, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_generated_note_lines(c.text, c.project), c.expected) << c.text;
}

}  // namespace
}  // namespace qm::bankruptcy
