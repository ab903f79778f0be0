/*
 * Runs the two listing commands through a command table and the listing and generating tools
 * directly, and compares them with fixed counts, orders and messages. The first test pins both
 * command listings, the second shows how a tool bound to one case answers calls from that case,
 * from another case and with bad arguments. Counts and wording are compared exactly, so a change
 * to the tables or the texts has to be matched here.
 */
#include <gtest/gtest.h>

#include "element_documents/element_documents.h"
#include "commands/command_table.h"

namespace qm::element_documents {
namespace {

using core::Json;

TEST(ElementDocuments, TheCommandsListTheTablesInOrder) {
    commands::CommandTable table;
    register_element_documents_commands(table);
    commands::ManagedState state;
    // A refused command is recorded by EXPECT_TRUE and gives back an empty Json, so the size
    // assertions that follow fail instead of an absent value being read.
    auto call = [&](std::string name) {
        auto a = commands::call_command(table, state,
                                        commands::CommandRequest{std::move(name), commands::CommandPayload::json(Json::object()), {}});
        EXPECT_TRUE(a.ok());
        return a.ok() ? *a.json() : Json();
    };
    const Json types = call("list_element_document_types");
    ASSERT_EQ(types.size(), 85u);
    EXPECT_EQ(types.front()["id"], "complaint_private_lending");
    EXPECT_EQ(types.back()["id"], "other_administrative_reconsideration_entity");
    std::vector<std::string> keys;
    // Walking the object yields its keys in stored order, so the comparison covers the order of
    // the fields as well as their names.
    for (auto it = types[0].begin(); it != types[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "category", "quality_level", "template_version", "fields"}));
    size_t featured = 0;
    for (const auto& t : element_document_types()) featured += t.featured;
    EXPECT_EQ(featured, 12u);

    const Json ids = call("list_element_schema_ids");
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids[0], "complaint_private_lending");
    EXPECT_EQ(ids[49], "application_enforcement_supervision");
    EXPECT_EQ(find_element_document_type("complaint_ip_copyright")->category, "知识产权");
    // Lookup by id is case-sensitive: a capital C is enough to find nothing.
    EXPECT_FALSE(find_element_document_type("Complaint_divorce").has_value());
}

TEST(ElementDocuments, TheTools) {
    host_tools::ToolCallContext same;
    same.case_id = "case-1";
    host_tools::ToolCallContext other;
    other.case_id = "case-2";
    auto list = element_document_tool(ElementDocumentBinding{"case-1"}, false);
    auto listed = list->call(Json::object(), same);
    ASSERT_TRUE(listed.has_value());
    const Json items = Json::parse(listed->content);
    ASSERT_EQ(items.size(), 50u);
    // Schema order: the design patent right after the enforcement objection.
    for (size_t i = 0; i + 1 < items.size(); ++i) {
        if (items[i]["id"] == "application_enforcement_objection") {
            EXPECT_EQ(items[i + 1]["id"], "complaint_ip_design_patent");
        }
        EXPECT_NE(items[i]["id"], "application_distribution") << "types without a schema are not offered";
    }
    // The tool's items begin with "category", unlike those of the command listing, which begin
    // with "id".
    EXPECT_EQ(items[0].begin().key(), "category");
    EXPECT_EQ(list->call(Json::object(), other).error().text(), "内部错误:要素式文书案件与当前 Host run 不一致");
    EXPECT_TRUE(element_document_tool(std::nullopt, false)->call(Json::object(), other).has_value())
        << "an unbound listing checks no case";

    auto generate = element_document_tool(ElementDocumentBinding{"case-1"}, true);
    // The first carries a case_id beside the template_id, the second has no template_id. Both are
    // called from the bound case, so the refusal concerns the arguments and not the case.
    for (const Json& bad : {Json{{"template_id", "complaint_divorce"}, {"case_id", "x"}}, Json{{"focus", "f"}}}) {
        const auto refused = generate->call(bad, same);
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().text().find("要素式文书参数无效："), std::string::npos) << refused.error().text();
    }
    EXPECT_EQ(element_document_tool(std::nullopt, true)->call(Json{{"template_id", "complaint_divorce"}}, same)
                  .error()
                  .text(),
              "内部错误:要素式文书尚未绑定当前 Host run，拒绝执行");
    EXPECT_EQ(generate->name(), "generate_element_document");
    // size() counts UTF-8 bytes, not characters.
    EXPECT_EQ(generate->description().size(), 1178u);
    EXPECT_EQ(list->input_schema()["properties"], Json::object());
}

}  // namespace
}  // namespace qm::element_documents
