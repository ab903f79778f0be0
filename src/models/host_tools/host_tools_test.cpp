/*
 * Pins the contract of the shared tool interface with small in-memory tools, so no database or
 * service is needed. The first tests cover lookup by name, label forwarding and the defaults a
 * tool inherits, using counters on the fake tools to prove which one was asked. The next fix the
 * exact error texts and codes, and the last group covers the argument readers and the JSON text
 * fallback. Because the expectations are literal strings, rewording a message or reordering
 * definition keys fails here.
 */
#include "models/host_tools/host_tools.h"

#include <gtest/gtest.h>

#include <functional>

namespace qm::host_tools {
namespace {

using core::Json;

// A tool with a fixed name that records how often each operation ran.
class FakeTool : public HostTool {
public:
    // The name need not be unique, so two fakes can share one and be told apart by their answer.
    FakeTool(std::string name, std::string answer) : name_(std::move(name)), answer_(std::move(answer)) {}

    std::string name() const override { return name_; }
    std::string description() const override { return "描述"; }
    Json input_schema() const override { return Json{{"type", "object"}}; }
    ToolResult<ToolOutput> call(const Json&, const ToolCallContext&) const override {
        // The interface's operations are const, which is why the counters are mutable.
        ++calls;
        // The values are positional: content, effects, credits_used, kb_hit. A field inserted
        // among the first four of ToolOutput would shift them, while credits_recorded keeps its
        // default.
        return ToolOutput{answer_, {}, 0, false};
    }
    std::optional<std::string> activity_label(const Json& arguments, const ToolCallContext&) const override {
        ++labels;
        // Joins the answer and the "doc" argument, so a label shows both which tool replied and
        // that the arguments reached it. A missing "doc" gives an empty tail.
        return answer_ + ":" + arguments.value("doc", "");
    }

    mutable int calls = 0;
    mutable int labels = 0;

private:
    std::string name_;
    std::string answer_;
};

// The order of the pairs becomes the order of the set, which the duplicate-name tests depend on.
ToolSet make_set(std::vector<std::pair<std::string, std::string>> tools) {
    ToolSet set;
    for (auto& [name, answer] : tools) set.push_back(std::make_unique<FakeTool>(name, answer));
    return set;
}

// The unchecked cast holds only because make_set fills a set with nothing but FakeTool; the index
// must be within the set.
FakeTool& fake(const ToolSet& set, size_t i) { return static_cast<FakeTool&>(*set[i]); }

TEST(FindToolByName, ExactBytesAndFirstOfDuplicates) {
    const ToolSet set = make_set({{"web_search", "a"}, {"read_case_doc", "b"}, {"read_case_doc", "c"}});
    // A trailing space, different letter case and an empty name must all miss, so there is no
    // trimming, case folding or prefix match.
    EXPECT_EQ(find_tool_by_name(set, "web_search "), nullptr);
    EXPECT_EQ(find_tool_by_name(set, "Web_Search"), nullptr);
    EXPECT_EQ(find_tool_by_name(set, ""), nullptr);
    EXPECT_EQ(find_tool_by_name(set, "web_search"), set[0].get());
    // Both lookups of a shared name land on the first.
    EXPECT_EQ(find_tool_by_name(set, "read_case_doc"), set[1].get());
    ToolCallContext ctx;
    EXPECT_EQ(find_tool_by_name(set, "read_case_doc")->call(Json::object(), ctx)->content, "b");
    EXPECT_EQ(find_tool_by_name(set, "read_case_doc")->call(Json::object(), ctx)->content, "b");
    // The second holder of the shared name was never run, although both calls above used that
    // name.
    EXPECT_EQ(fake(set, 2).calls, 0);
}

TEST(ToolActivityLabel, UnknownNameAsksNoToolAndKnownNameAsksTheFirst) {
    const ToolSet set = make_set({{"read_case_doc", "读取"}, {"read_case_doc", "其他"}});
    ToolCallContext ctx;
    EXPECT_EQ(tool_activity_label(set, "find_in_document", Json{{"doc", "x"}}, ctx), std::nullopt);
    // The sum of both counters shows that an unknown name returns none without consulting a tool.
    EXPECT_EQ(fake(set, 0).labels + fake(set, 1).labels, 0);
    EXPECT_EQ(tool_activity_label(set, "read_case_doc", Json{{"doc", "起诉状"}}, ctx), "读取:起诉状");
    EXPECT_EQ(fake(set, 1).labels, 0);
}

TEST(HostToolDefaults, NoLabelNotMutatingAndDefinitionShape) {
    // Overrides just the pure virtual members, so the label, flag and definition checked below
    // come from HostTool itself.
    struct Minimal : HostTool {
        std::string name() const override { return "list_case_docs"; }
        std::string description() const override { return "列出材料"; }
        Json input_schema() const override {
            // The keys go in as type, properties, additionalProperties, and the expected text has
            // them in byte order. The nested "title" object is sorted too, with minLength before
            // type.
            Json schema = Json::object();
            schema["type"] = "object";
            schema["properties"] = Json::object();
            schema["properties"]["title"] = Json{{"type", "string"}, {"minLength", 1}};
            schema["additionalProperties"] = false;
            return schema;
        }
        ToolResult<ToolOutput> call(const Json&, const ToolCallContext&) const override { return ToolOutput{}; }
    } tool;
    ToolCallContext ctx;
    EXPECT_EQ(tool.activity_label(Json::object(), ctx), std::nullopt);
    EXPECT_FALSE(tool.mutates());
    // Comparing the serialised text rather than the JSON value makes key order part of the check.
    EXPECT_EQ(core::to_json_text(tool.definition()),
              R"({"function":{"description":"列出材料","name":"list_case_docs","parameters":)"
              R"({"additionalProperties":false,"properties":{"title":{"minLength":1,"type":"string"}},)"
              R"("type":"object"}},"type":"function"})");
}

TEST(DescribedTool, TakesEverythingFromTheDescriptor) {
    // Supplies only `call`, the one member DescribedTool leaves pure; the inherited constructor
    // takes the descriptor.
    struct Writer : DescribedTool {
        using DescribedTool::DescribedTool;
        ToolResult<ToolOutput> call(const Json&, const ToolCallContext&) const override { return ToolOutput{}; }
    } tool(HostToolDescriptor{"write_report", "写入报告", Json{{"type", "object"}}, true});
    EXPECT_EQ(tool.name(), "write_report");
    EXPECT_EQ(tool.description(), "写入报告");
    EXPECT_EQ(tool.input_schema(), (Json{{"type", "object"}}));
    EXPECT_TRUE(tool.mutates());
    // DescribedTool does not override definition(), so this shows the inherited one picking up the
    // descriptor's name.
    EXPECT_EQ(tool.definition()["function"]["name"], "write_report");
}

TEST(HostToolError, DisplayTextsCodesAndModelTexts) {
    // On Linux errno 2 is ENOENT; its wording is pinned at the end of the test, since the table
    // only reuses io.text().
    core::IoError io = core::IoError::from_errno(2);
    db::DbError db_error = db::DbError::row_not_found();
    // `text` is for a person and `model_text` for the model. They differ only where there is a
    // hint: "甲" with hint "乙" displays as "参数错误:甲" but reaches the model as "参数错误:甲乙". No
    // separator is added, so a hint brings its own punctuation, as "；请充值" does.
    struct Case {
        HostToolError error;
        std::string text;
        std::string code;
        std::string model_text;
    };
    const std::vector<Case> cases = {
        {HostToolError::invalid_arguments("缺必填字段:title"), "参数错误:缺必填字段:title", "invalid_arguments",
         "参数错误:缺必填字段:title"},
        {HostToolError::invalid_arguments_with_hint("甲", "乙"), "参数错误:甲", "invalid_arguments", "参数错误:甲乙"},
        {HostToolError::coded_with_hint("余额不足", ";请充值", "deepseek_insufficient_balance"), "余额不足",
         "deepseek_insufficient_balance", "余额不足;请充值"},
        {HostToolError::case_scope_missing(), "当前对话没绑定案件,本工具需要 case_id", "case_scope_missing",
         "当前对话没绑定案件,本工具需要 case_id"},
        {HostToolError::credential_missing(), "元典 API key 未配置,无法外查;请到设置里填入", "credential_missing",
         "元典 API key 未配置,无法外查;请到设置里填入"},
        {HostToolError::external_provider("HTTP 502"), "元典调用失败:HTTP 502", "external_provider_failed",
         "元典调用失败:HTTP 502"},
        {HostToolError::from_database(db_error), "数据库错误:" + db_error.text(), "database_failed",
         "数据库错误:" + db_error.text()},
        {HostToolError::knowledge_base("根目录不存在"), "本地 KB 错误:根目录不存在", "knowledge_base_failed",
         "本地 KB 错误:根目录不存在"},
        {HostToolError::from_io(io), "IO 错误:" + io.text(), "io_failed", "IO 错误:" + io.text()},
        {HostToolError::coded("deepseek_rate_limited", "请求过于频繁"), "请求过于频繁", "deepseek_rate_limited",
         "请求过于频繁"},
        {HostToolError::internal("坏了"), "内部错误:坏了", "runtime_failed", "内部错误:坏了"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.code(), c.code) << c.text;
        EXPECT_EQ(model_error_text(c.error), c.model_text);
    }
    EXPECT_EQ(io.text(), "No such file or directory (os error 2)");
}

TEST(RequireTextArg, BlankFailsAndTextIsReturnedUntrimmed) {
    const auto blank = require_text_arg(Json{{"title", "   "}}, "title");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind, HostToolError::Kind::InvalidArguments);
    EXPECT_EQ(blank.error().text(), "参数错误:缺必填字段:title");
    EXPECT_EQ(require_text_arg(Json{{"title", " 标题 "}}, "title").value(), " 标题 ");
    // An array holding the key as an element, a number, a missing key, and an ideographic space
    // with a newline all count as missing text.
    for (const Json& args : {Json::array({"title"}), Json{{"title", 3}}, Json::object(), Json{{"title", "\u3000\n"}}}) {
        EXPECT_FALSE(require_text_arg(args, "title")) << args.dump();
    }
}

TEST(OptionalTextArg, BlankOrOtherKindsAreAbsent) {
    EXPECT_EQ(optional_text_arg(Json{{"q", " 甲 "}}, "q"), " 甲 ");
    // U+00A0 is blank as well, so an ASCII-only white space test would not be enough.
    for (const Json& value : {Json(""), Json("\u00a0\t"), Json(1), Json(nullptr), Json(true)}) {
        EXPECT_EQ(optional_text_arg(Json{{"q", value}}, "q"), std::nullopt) << value.dump();
    }
    // Arguments that are not an object yield nothing instead of failing, even when the string
    // equals the key.
    EXPECT_EQ(optional_text_arg(Json("q"), "q"), std::nullopt);
}

TEST(OptionalCountArg, NumbersAndDigitStrings) {
    // Each input is JSON text and goes through the parser, so 20 and 20.0 arrive as different
    // number kinds, as they would in a real call.
    struct Case {
        const char* json;
        std::optional<uint32_t> expected;
    };
    // Numbers and strings treat overflow differently. The number 4294967301 is 2^32 + 5 and keeps
    // its low 32 bits, giving 5, while the string "4294967296" is 2^32 and is refused.
    const std::vector<Case> cases = {
        {"20", 20u},
        {R"("20")", 20u},
        {R"("+20")", 20u},
        {"0", 0u},
        {R"("4294967295")", 4294967295u},
        {"4294967301", 5u},
        {"-1", std::nullopt},
        {"2.5", std::nullopt},
        {"20.0", std::nullopt},
        {R"("-20")", std::nullopt},
        {R"("+")", std::nullopt},
        {R"("-")", std::nullopt},
        {R"("")", std::nullopt},
        {R"("4294967296")", std::nullopt},
        {R"(" 20")", std::nullopt},
        {R"("2a")", std::nullopt},
        {R"("++2")", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        const Json value = core::parse_json(c.json).value();
        EXPECT_EQ(optional_count_arg(Json{{"n", value}}, "n"), c.expected) << c.json;
    }
    EXPECT_EQ(optional_count_arg(Json::array({20}), "n"), std::nullopt);
}

TEST(OptionalFlagArg, OnlyBooleans) {
    EXPECT_EQ(optional_flag_arg(Json{{"f", true}}, "f"), true);
    EXPECT_EQ(optional_flag_arg(Json{{"f", false}}, "f"), false);
    // Neither the string "true" nor the number 1 is converted to a boolean.
    EXPECT_EQ(optional_flag_arg(Json{{"f", "true"}}, "f"), std::nullopt);
    EXPECT_EQ(optional_flag_arg(Json{{"f", 1}}, "f"), std::nullopt);
}

TEST(JsonTextOrEmptyObject, FailedSerialisingGivesEmptyObject) {
    EXPECT_EQ(json_text_or_empty_object(std::expected<std::string, std::string>(R"({"a":1})")), R"({"a":1})");
    EXPECT_EQ(json_text_or_empty_object(std::expected<std::string, std::string>(std::unexpected("bad"))), "{}");
    // The byte 0xFF is not valid UTF-8. It becomes U+FFFD (EF BF BD) and the rest of the object
    // survives, instead of the whole text falling back to "{}".
    EXPECT_EQ(json_text_or_empty_object(Json{{"b", "\xff"}}), "{\"b\":\"\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace qm::host_tools
