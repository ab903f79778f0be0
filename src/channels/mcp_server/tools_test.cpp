/*
 * Pins the tool catalog: names and order, the schema and hint rules, and the lookups by name. The
 * names, their order and the set of write tools are written out here a second time, so an intended
 * change to them has to be made in both places. The tests share no state and can run in any order.
 */
#include "channels/mcp_server/tools.h"

#include <gtest/gtest.h>

#include <set>

namespace qm::mcp_server {
namespace {

using core::Json;

TEST(McpToolCatalog, HoldsTheFourteenToolsInTheirOrder) {
    const std::vector<std::string> expected = {
        "list_cases",       "get_case_brief",           "list_case_docs",          "read_case_doc",
        "find_in_case_doc", "list_case_workspace_docs", "read_case_workspace_doc", "get_import_status",
        "export_case_copy", "attach_case_file",         "import_case",             "analyze_case",
        "retry_analysis",   "update_case_workspace_doc"};
    const auto defs = mcp_tool_definitions();
    // Stops the test on a size mismatch, since the loop below indexes expected and the name list
    // with the same i.
    ASSERT_EQ(defs.size(), expected.size());
    for (size_t i = 0; i < defs.size(); ++i) {
        EXPECT_EQ(defs[i]["name"], expected[i]);
        EXPECT_EQ(std::string(mcp_tool_names()[i]), expected[i]);
        EXPECT_EQ(defs[i]["inputSchema"]["additionalProperties"], false) << expected[i];
        EXPECT_EQ(defs[i]["inputSchema"]["type"], "object");
        EXPECT_TRUE(defs[i]["description"].is_string() && !defs[i]["description"].get<std::string>().empty());
    }
}

TEST(McpToolCatalog, RequiredKeysCaseIdAndHints) {
    for (const Json& def : mcp_tool_definitions()) {
        const std::string name = def["name"];
        const Json& schema = def["inputSchema"];
        EXPECT_EQ(schema.contains("required"), name != "list_cases") << name;
        const bool has_case_id = schema["properties"].contains("case_id");
        // import_case takes no case_id because the case does not exist until the call has
        // succeeded.
        EXPECT_EQ(has_case_id, name != "list_cases" && name != "import_case") << name;
        if (has_case_id) EXPECT_EQ(schema["properties"]["case_id"], mcp_case_id_property()) << name;

        const Json& a = def["annotations"];
        // export_case_copy is the exception: it creates files but is no write tool, so 14 - 5 - 1
        // = 8 tools must carry readOnlyHint true.
        const bool read_only = !is_mcp_write_tool(name) && name != "export_case_copy";
        EXPECT_EQ(a["readOnlyHint"], read_only) << name;
        if (read_only) {
            EXPECT_FALSE(a.contains("destructiveHint")) << name;
            EXPECT_FALSE(a.contains("idempotentHint")) << name;
        } else {
            EXPECT_EQ(a["destructiveHint"], name == "update_case_workspace_doc") << name;
            EXPECT_EQ(a["idempotentHint"], false) << name;
        }
        EXPECT_FALSE(a.contains("openWorldHint"));
    }
    const auto defs = mcp_tool_definitions();
    // Index 10 is import_case, counted from 0; a tool inserted before it shifts the index.
    EXPECT_EQ(defs[10]["inputSchema"]["properties"]["classification"]["enum"],
              Json::array({"civil_commercial", "criminal", "administrative", "enforcement"}));
}

TEST(McpToolCatalog, NamesCompareExactly) {
    EXPECT_TRUE(is_mcp_tool_name("list_cases"));
    for (std::string_view name : {"List_cases", "list_cases ", "", "list_my_cases"}) EXPECT_FALSE(is_mcp_tool_name(name));
    // Collected by walking the catalog, so the comparison shows both a missing and an extra write
    // tool among its names.
    std::set<std::string> writes;
    for (std::string_view n : mcp_tool_names())
        if (is_mcp_write_tool(n)) writes.insert(std::string(n));
    EXPECT_EQ(writes, (std::set<std::string>{"attach_case_file", "import_case", "analyze_case", "retry_analysis",
                                             "update_case_workspace_doc"}));
    EXPECT_EQ(mcp_declared_keys("read_case_doc"),
              (std::vector<std::string>{"case_id", "doc_id", "length", "offset", "page_from", "page_to"}));
    EXPECT_TRUE(mcp_declared_keys("no_such_tool").empty());
}

}  // namespace
}  // namespace qm::mcp_server
