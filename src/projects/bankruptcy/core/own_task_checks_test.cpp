/*
 * Runs the two checks on small sources built in memory from JSON text, with no database or
 * network. One test goes through a table of owner and handler situations and compares the exact
 * refusal text. The other changes a valid source step by step, so its expectations depend on their
 * order.
 */
#include "projects/bankruptcy/core/own_task_checks.h"

#include <gtest/gtest.h>

namespace qm::bankruptcy {
namespace {

// `records` must be the text of a JSON array. The status stays Ready even for "[]", so an empty
// list alone does not make a table unreadable.
SourceTableRead table(TableKind kind, std::string id, std::vector<FeishuTableField> fields, const char* records,
                      ReadStatus status = ReadStatus::Ready) {
    SourceTableRead t;
    t.kind = kind;
    t.table_id = std::move(id);
    t.status = status;
    t.fields = std::move(fields);
    for (const Json& r : Json::parse(records)) t.records.push_back(r);
    return t;
}

// The link column of the tasks table names "tblP", the id of the projects table. Both must change
// together, or the handler case is refused.
BaseSourceRead source(const char* project_records, const char* task_records) {
    BaseSourceRead s;
    s.tables.push_back(table(TableKind::Projects, "tblP", {{"fP2", "项目负责人", "user", std::nullopt, false}},
                             project_records));
    s.tables.push_back(table(TableKind::Tasks, "tblT",
                             {{"fT2", "所属项目", "link", "tblP", false}, {"fT3", "经办人", "user", std::nullopt, false}},
                             task_records));
    return s;
}

TEST(OwnTaskChecks, TheCreatorOwnsTheProjectOrHandlesOneOfItsOwnTasks) {
    struct Case {
        const char* what;
        const char* projects;
        const char* tasks;
        std::optional<std::string> refusal;
    };
    // Every case asks about recP1 and ou_me; a case without a refusal text expects success.
    const std::vector<Case> cases = {
        {"the owner", R"([{"record_id":"recP1","项目负责人":[{"id":"ou_me"}]}])", "[]", std::nullopt},
        {"a handler", R"([{"record_id":"recP1"}])",
         R"([{"record_id":"t1","所属项目":[{"id":"recP1"}],"经办人":[{"id":"ou_x"},{"id":"ou_me"}]}])", std::nullopt},
        {"a handler of a task of two projects", R"([{"record_id":"recP1"}])",
         R"([{"record_id":"t1","所属项目":[{"id":"recP1"},{"id":"recP2"}],"经办人":[{"id":"ou_me"}]}])",
         "未能核对您是此项目的成员；请由负责人先在本项目任务中将您设为经办人。"},
        {"another project's owner", R"([{"record_id":"recP1","项目负责人":[{"id":"ou_x"}]},{"record_id":"recP2","项目负责人":[{"id":"ou_me"}]}])",
         "[]", "未能核对您是此项目的成员；请由负责人先在本项目任务中将您设为经办人。"},
        {"no such project", R"([{"record_id":"recP2"}])", "[]", "所选项目已不存在或当前账号不可读。"},
        {"the project twice", R"([{"record_id":"recP1"},{"record_id":"recP1"}])", "[]", "项目记录不唯一，已停止新建。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto checked = check_own_task_creator_membership(source(c.projects, c.tasks), "recP1", "ou_me");
        if (c.refusal) {
            // Must stop here on an unexpected success, because reading error() from a result that
            // holds a value is undefined.
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), *c.refusal);
        } else {
            EXPECT_TRUE(checked) << checked.error();
        }
    }
    // The source has no project record either, so this text also proves that the user id is
    // checked before the project is looked up.
    EXPECT_EQ(check_own_task_creator_membership(source("[]", "[]"), "recP1", "").error(),
              "无法核对当前飞书用户，已停止新建。");
}

TEST(OwnTaskChecks, OnlyOneReadableTableOfAKindCounts) {
    BaseSourceRead s = source("[]", "[]");
    EXPECT_TRUE(find_unique_base_table(s, TableKind::Tasks));
    // The new table has its own id and no columns; sharing the kind is enough to make the lookup
    // ambiguous.
    s.tables.push_back(table(TableKind::Tasks, "tblT2", {}, "[]"));
    EXPECT_EQ(find_unique_base_table(s, TableKind::Tasks).error(), "项目或任务表不唯一，已停止新建。");
    // The front table is the projects table, which is still the only one of its kind, so only its
    // status can cause the refusal.
    s.tables.front().status = ReadStatus::Forbidden;
    EXPECT_EQ(find_unique_base_table(s, TableKind::Projects).error(), "无法核对项目或任务表，请刷新后重试。");
    // The source has no archives table, and a missing table gives the same text as an unreadable
    // one.
    EXPECT_EQ(find_unique_base_table(s, TableKind::Archives).error(), "无法核对项目或任务表，请刷新后重试。");
}

}  // namespace
}  // namespace qm::bankruptcy
