#include "case/materials/visual_inspection_tool.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qm::materials {
namespace {

using core::Json;

// The test keeps its own shared pointer to the service, so it can read the recorded calls while
// the tool holds the same object.
class RecordingService final : public VisualInspectionService {
public:
    std::future<VisualInspectionAnswer> inspect(const Json& arguments, const VisualToolCallContext& context) override {
        calls.push_back(arguments);
        call_ids.push_back(context.call_id);
        std::promise<VisualInspectionAnswer> promise;
        promise.set_value(Json{{"observations", Json::array({"一张现场照片"})}});
        return promise.get_future();
    }
    std::vector<Json> calls;
    std::vector<std::string> call_ids;
};

// Two of the three pages share src-1, so the source enum must shrink to two entries while the page
// enum keeps three.
std::vector<FrozenVisualPage> frozen_pages() {
    return {{"src-1", "src-1#p1"}, {"src-1", "src-1#p2"}, {"src-2", "src-2#p1"}};
}

Json args(std::string source, std::string page, std::string question) {
    return Json{{"source_ref", std::move(source)}, {"page_ref", std::move(page)}, {"question", std::move(question)}};
}

// Each character takes three bytes in UTF-8, so a check that counted bytes would refuse 1200 of
// them, which are 3600 bytes.
std::string chinese_chars(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "图";
    return out;
}

TEST(VisualInspectionTool, DescribesItselfAsTheVisionForm) {
    VisualInspectionTool tool(frozen_pages(), std::make_shared<RecordingService>());
    EXPECT_EQ(tool.name(), "inspect_visual_material");
    // The size is in bytes: 58 characters of three bytes each make 174.
    EXPECT_EQ(tool.description().size(), 174u);
    EXPECT_EQ(tool.description(), kVisualInspectionDescription);
    EXPECT_FALSE(tool.activity_label());
    EXPECT_FALSE(tool.mutates());

    const Json definition = tool.definition();
    EXPECT_EQ(definition.at("type"), "function");
    EXPECT_EQ(definition.at("function").at("name"), "inspect_visual_material");
    EXPECT_EQ(definition.at("function").at("description"), std::string(kVisualInspectionDescription));
    // The parameters offered to the model must equal the schema used for checking, or the model
    // could follow the one and be refused by the other.
    EXPECT_EQ(definition.at("function").at("parameters"), tool.input_schema());
}

TEST(VisualInspectionTool, SchemaListsEachFrozenReferenceOnceInOrder) {
    const Json schema = visual_inspection_input_schema(frozen_pages());
    EXPECT_EQ(schema.at("type"), "object");
    EXPECT_EQ(schema.at("additionalProperties"), false);
    EXPECT_EQ(schema.at("properties").at("source_ref").at("enum"), Json::array({"src-1", "src-2"}));
    EXPECT_EQ(schema.at("properties").at("page_ref").at("enum"), Json::array({"src-1#p1", "src-1#p2", "src-2#p1"}));
    EXPECT_EQ(schema.at("properties").at("question").at("minLength"), 1);
    EXPECT_EQ(schema.at("properties").at("question").at("maxLength"), 1200);
    EXPECT_EQ(schema.at("required"), Json::array({"source_ref", "page_ref", "question"}));

    // A turn without frozen pages still gives a well-formed schema, but its empty enums match no
    // reference, so even a complete call is refused.
    const Json empty = visual_inspection_input_schema({});
    EXPECT_EQ(empty.at("properties").at("source_ref").at("enum"), Json::array());
    EXPECT_EQ(empty.at("properties").at("page_ref").at("enum"), Json::array());
    EXPECT_TRUE(check_visual_inspection_arguments(empty, args("src-1", "src-1#p1", "看看")));
}

TEST(VisualInspectionTool, ArgumentsAreCheckedAgainstTheSchema) {
    const Json schema = visual_inspection_input_schema(frozen_pages());
    // The variants start from arguments that would pass and break one rule apiece, so a wrong
    // result points at that rule.
    Json extra = args("src-1", "src-1#p1", "这是什么");
    extra["detail"] = "high";
    Json missing = args("src-1", "src-1#p1", "这是什么");
    missing.erase("question");
    Json not_text = args("src-1", "src-1#p1", "");
    // A number in place of the text must be refused by the type test, before the length is looked
    // at.
    not_text["question"] = 3;
    const struct {
        const char* what;
        Json arguments;
        bool ok;
    } cases[] = {
        {"1200 characters", args("src-1", "src-1#p1", chinese_chars(1200)), true},
        {"1201 characters", args("src-1", "src-1#p1", chinese_chars(1201)), false},
        {"empty question", args("src-1", "src-1#p1", ""), false},
        {"unknown source", args("src-9", "src-1#p1", "这是什么"), false},
        {"unknown page", args("src-1", "src-9#p1", "这是什么"), false},
        {"extra property", extra, false},
        {"missing question", missing, false},
        {"question not text", not_text, false},
        {"not an object", Json::array(), false},
    };
    // The check returns a text on refusal and nothing on success, so `ok` is compared with the
    // absence of a value.
    for (const auto& c : cases) {
        EXPECT_EQ(!check_visual_inspection_arguments(schema, c.arguments).has_value(), c.ok) << c.what;
    }
}

TEST(VisualInspectionTool, CallGoesToTheServiceOnlyWithValidArguments) {
    auto service = std::make_shared<RecordingService>();
    VisualInspectionTool tool(frozen_pages(), service);
    VisualToolCallContext context{"turn-1", "call-7"};

    // The empty question breaks the minimum length of 1; the untouched record proves that the
    // refusal came from the tool itself.
    auto refused = tool.call(args("src-1", "src-1#p1", ""), context).get();
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    EXPECT_TRUE(service->calls.empty());

    auto answered = tool.call(args("src-2", "src-2#p1", "图中签字是谁"), context).get();
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->at("observations").at(0), "一张现场照片");
    ASSERT_EQ(service->calls.size(), 1u);
    // The service receives the arguments as the model sent them, along with the caller's call id.
    EXPECT_EQ(service->calls[0], args("src-2", "src-2#p1", "图中签字是谁"));
    EXPECT_EQ(service->call_ids[0], "call-7");
}

// A vision request that fails, as the service answers a repeated question.
class RefusingService final : public VisualInspectionService {
public:
    // The refusal travels as a value inside the future and not as an exception, so the host tool
    // meets it in its error branch after get has returned.
    std::future<VisualInspectionAnswer> inspect(const Json&, const VisualToolCallContext&) override {
        std::promise<VisualInspectionAnswer> promise;
        promise.set_value(std::unexpected(std::string("同一页的同一视觉问题在本轮已经请求，拒绝重复消耗")));
        return promise.get_future();
    }
};

// Covers the three outcomes of the host call in turn: observations as text, a broken argument, and
// a refusal by the service.
TEST(VisualInspectionHostTool, CallsThroughTheInterfaceMapAnswersAndErrors) {
    auto service = std::make_shared<RecordingService>();
    const VisualInspectionHostTool tool(VisualInspectionTool(frozen_pages(), service), "turn-1");
    const host_tools::ToolCallContext context;
    EXPECT_EQ(tool.name(), "inspect_visual_material");
    // The host wrapper does not override `mutates` or `definition`, so these two come from the
    // HostTool base and must agree with the tool's own schema.
    EXPECT_FALSE(tool.mutates());
    // The same schema, whatever order the definition writes its keys in.
    EXPECT_EQ(nlohmann::json::parse(tool.definition()["function"]["parameters"].dump()),
              nlohmann::json::parse(tool.input_schema().dump()));

    auto answered = tool.call(args("src-1", "src-1#p2", "这是哪一份合同"), context);
    ASSERT_TRUE(answered) << answered.error().text();
    // Compares the exact text, so the spacing of the JSON output is pinned as well as its content.
    EXPECT_EQ(answered->content, R"({"observations":["一张现场照片"]})");

    // An argument outside the turn's pages is the model's to correct.
    auto refused = tool.call(args("src-9", "src-1#p2", "这是哪一份合同"), context);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "invalid_arguments");
    EXPECT_EQ(refused.error().text(), "参数错误:参数 source_ref 不在本轮冻结的材料页中");
    EXPECT_EQ(host_tools::model_error_text(refused.error()), "参数错误:参数 source_ref 不在本轮冻结的材料页中");
    // Still one call, the answered one: the refused arguments never reached the service.
    EXPECT_EQ(service->calls.size(), 1u);

    const VisualInspectionHostTool repeated(VisualInspectionTool(frozen_pages(), std::make_shared<RefusingService>()),
                                            "turn-1");
    auto failed = repeated.call(args("src-1", "src-1#p2", "这是哪一份合同"), context);
    ASSERT_FALSE(failed);
    // The service's own words are kept behind the prefix for internal errors, unlike the broken
    // argument above, which carries the prefix for arguments.
    EXPECT_EQ(failed.error().text(), "内部错误:同一页的同一视觉问题在本轮已经请求，拒绝重复消耗");
}

}  // namespace
}  // namespace qm::materials
