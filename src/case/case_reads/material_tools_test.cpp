/*
 * Pins the contract of the material tool descriptors: their names, their order, and input schemas
 * that refuse unknown members. The second test feeds those same schemas to the connector argument
 * validator, so it shows that the schemas work as checks and not just as data.
 */
#include "case/case_reads/material_tools.h"

#include <gtest/gtest.h>

#include "models/connectors/repaired_arguments.h"

namespace qm::case_reads {
namespace {

TEST(MaterialTools, ThreeReadOnlyToolsInOrderWithClosedSchemas) {
    const auto tools = read_only_material_tool_descriptors();
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0].name, "list_case_docs");
    EXPECT_EQ(tools[1].name, "read_case_doc");
    EXPECT_EQ(tools[2].name, "find_in_document");
    for (const auto& t : tools) {
        EXPECT_FALSE(t.mutates) << t.name;
        EXPECT_EQ(t.input_schema["type"], "object");
        EXPECT_EQ(t.input_schema["additionalProperties"], false);
    }
    // The listing tool declares neither member, and with additionalProperties false the empty
    // object is the one object it accepts.
    EXPECT_FALSE(tools[0].input_schema.contains("properties"));
    EXPECT_FALSE(tools[0].input_schema.contains("required"));
    EXPECT_EQ(tools[1].input_schema["required"], core::Json::array({"doc_id"}));
    EXPECT_EQ(tools[2].input_schema["required"], core::Json::array({"doc_id", "query"}));
    EXPECT_EQ(tools[1].input_schema["properties"]["length"]["maximum"], 30000);
    EXPECT_FALSE(tools[1].input_schema["properties"]["length"].contains("description"));
    EXPECT_EQ(tools[2].input_schema["properties"]["doc_id"]["maxLength"], 1024);
}

TEST(MaterialTools, ArgumentsAreCheckedAgainstTheSchema) {
    const auto tools = read_only_material_tool_descriptors();
    const auto check = connectors::connector_tool_input_validator();
    // The validator's result is a complaint, so false means the arguments fit. The second call
    // lacks the required "query" and must draw one.
    EXPECT_FALSE(check(tools[0].input_schema, core::Json::object()));
    EXPECT_TRUE(check(tools[2].input_schema, core::Json{{"doc_id", "d"}}));
}

}  // namespace
}  // namespace qm::case_reads
