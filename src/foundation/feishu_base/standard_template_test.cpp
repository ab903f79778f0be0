/*
 * Checks the standard table layouts against literal field counts, names and JSON, and the readers
 * of table listings against small hand-written answers. A layout comes from template_fields with a
 * hand-made map of table ids and goes from there to template_creation_fields, the order a caller
 * needs to create a table. The tests share no state.
 */
#include "foundation/feishu_base/standard_template.h"

#include <gtest/gtest.h>

namespace qm::feishu_base {
namespace {

using core::Json;

// Keeps the order of the fields, so a test can check positions as well as presence.
std::vector<std::string> names_of(const std::vector<Json>& fields) {
    std::vector<std::string> out;
    for (const Json& f : fields) out.push_back(f["name"]);
    return out;
}

// The map holds a single id, so tables that link to projects alone resolve, while management and
// submissions are refused for want of the tasks table. An unknown key gets a text of its own, not
// the one for a link target that does not exist yet.
TEST(StandardTemplate, TablesWaitForTheTablesTheyLinkTo) {
    const std::map<std::string, std::string> only_projects = {{"projects", "tblP"}};
    struct Case {
        const char* key;
        std::optional<std::size_t> fields;  // none: refused
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"projects", 12, ""},     {"tasks", 12, ""},      {"archives", 2, ""},
        {"archiveRequests", 2, ""}, {"drafts", 2, ""},    {"dispatches", 2, ""},
        {"instructions", 4, ""},
        {"management", std::nullopt, "关联表尚未生成，已停止后续建表。"},
        {"submissions", std::nullopt, "关联表尚未生成，已停止后续建表。"},
        {"creditors", std::nullopt, "未知团队表类型。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        auto fields = template_fields(c.key, only_projects);
        if (!c.fields) {
            ASSERT_FALSE(fields);
            EXPECT_EQ(fields.error(), c.refusal);
            continue;
        }
        ASSERT_TRUE(fields) << fields.error();
        EXPECT_EQ(fields->size(), *c.fields);
        for (const Json& f : *fields)
            if (f["type"] == "link") EXPECT_EQ(f["link_table"], "tblP");
    }
    auto management = template_fields("management", {{"projects", "tblP"}, {"tasks", "tblT"}});
    ASSERT_TRUE(management);
    // Compared as text, which fixes the key order as well as the values; the index fixes the
    // field's place in the table.
    EXPECT_EQ((*management)[3].dump(), R"({"name":"关联任务","type":"link","link_table":"tblT"})");
    EXPECT_EQ((*management)[4].dump(),
              R"({"name":"类型","type":"select","multiple":false,"options":[{"name":"重大疑难"},{"name":"协调"},{"name":"个别提醒"}]})");
}

// The 15 fields become 17: 办理说明 is moved to the front, not added, and the two review fields go to
// the end. That puts 卷宗台 ID at index 14 and 审查结果 at 15, the entry whose options are read below.
TEST(StandardTemplate, OnlyTheSubmissionsTableIsCreatedWithMoreThanItsFields) {
    auto submissions = template_fields("submissions", {{"tasks", "tblT"}});
    ASSERT_TRUE(submissions);
    ASSERT_EQ(submissions->size(), 15u);
    const auto created = template_creation_fields("submissions", *submissions);
    ASSERT_EQ(created.size(), 17u);
    const auto names = names_of(created);
    EXPECT_EQ(names.front(), "办理说明");
    EXPECT_EQ(names[1], "操作标识");
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"卷宗台 ID", "审查结果", "审查意见"}));
    EXPECT_EQ(created[15]["options"][1].dump(), R"({"name":"退回","hue":"Orange"})");
    auto tasks = template_fields("tasks", {{"projects", "tblP"}});
    ASSERT_TRUE(tasks);
    EXPECT_EQ(template_creation_fields("tasks", *tasks), *tasks);
    EXPECT_EQ(template_table_name("instructions"), "说明");
    // An unknown key shares this name, so the name alone does not show that a key is valid.
    EXPECT_EQ(template_table_name("unknown"), "说明");
    EXPECT_EQ(Json::parse(project_fields_json()).size(), 12u);
}

TEST(StandardTemplate, TableListingsAndTheirIds) {
    auto list = table_list_of(Json::parse(R"({"tables":{"a":1},"items":[{"table_id":"t1"}]})"));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
    auto none = table_list_of(Json::parse(R"({"data":[]})"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "飞书返回缺少数据表清单。");
    struct Case {
        const char* table;
        std::optional<std::string> id;
    };
    // A "table_id" that is present settles the matter: an empty one gives none although "id" holds
    // a good value.
    const std::vector<Case> cases = {
        {R"({"table_id":"tblA","id":"tblB"})", "tblA"},
        {R"({"id":"tblB"})", "tblB"},
        {R"({"table_id":"","id":"tblB"})", std::nullopt},
        {R"({"table_id":"tbl A"})", std::nullopt},
        {R"({"table_id":7})", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(table_id_of(Json::parse(c.table)), c.id) << c.table;
    EXPECT_TRUE(is_template_table("submissions", Json::parse(R"({"name":"办理提交记录"})")));
    // The trailing blank matters: the name is compared without trimming.
    EXPECT_FALSE(is_template_table("submissions", Json::parse(R"({"name":"办理提交记录 "})")));
}

}  // namespace
}  // namespace qm::feishu_base
