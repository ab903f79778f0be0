// A turn with the program's vision tools installed: a case turn freezes the
// material it points at and gets `inspect_visual_material` over its pages;
// without any way to read images the tool answers with the reason.
#include <gtest/gtest.h>


#include "agent/agent_tools/dispatcher.h"
#include "case/material_access/material_access_test_support.h"
#include "assembly/run_contract/run_contract_test_support.h"
#include "assembly/run_contract/vision.h"
#include "desks/visual_tools/port.h"
#include "png_test_support.h"

namespace qm::run_contract {
namespace {

using live_session::TextOnly;

// Has the form of a UUID because a case turn binds the tool to its run, and preparing such a turn
// refuses a run id of any other shape.
const std::string kRunId = "0c7b8f4e-2a91-4d3c-9e5f-6a1b2c3d4e5f";

std::string png_bytes() { return qm::testing::test_png(24, 16); }

class VisionPort : public material_access::MaterialAccessTest {
protected:
    testing::FakeCredentials credentials;
    core::ManualClock clock{testing::FakeCredentials::now()};

    // Builds the target by hand instead of resolving it from the turn, so these tests start at the
    // step that freezes pages and builds the tool. The port here is the real one over the test
    // database and paths, not a recording fake.
    std::expected<VisionOutcome, std::string> prepare(const std::string& link, TextOnly text_only) {
        VisionTurn turn;
        turn.scope_kind = "case";
        turn.data_space_id = space;
        turn.workspace_id = core::new_uuid_v4();
        turn.case_id = case_id;
        VisionTarget target;
        target.kind = VisionTarget::Kind::case_materials;
        target.ids = {link};
        VisionEnv env;
        env.database = std::make_shared<const db::V5Database>(database());
        env.read_credential = credentials.reader();
        env.port = std::make_shared<visual_tools::VisualToolPort>(database(), paths);
        env.clock = &clock;
        return prepare_run_vision(turn, target, VisionRun{true, text_only, kRunId}, env);
    }
    // Lends the tool to a one-element set for a single dispatch and then moves it back into the
    // caller's pointer. The same instance therefore answers the next call, which matters because
    // it remembers the pages it has read. The pointer must not be null on entry.
    agent_tools::HostToolCallOutcome call(std::unique_ptr<host_tools::HostTool>& tool, const core::Json& args) {
        host_tools::ToolSet set;
        set.push_back(std::move(tool));
        host_tools::ToolCallContext context;
        context.database = std::make_shared<const db::V5Database>(database());
        auto out = agent_tools::dispatch_host_tool_call("call-1", "inspect_visual_material", args, set, context);
        tool = std::move(set.front());
        return out;
    }
};

TEST_F(VisionPort, ACaseTurnFreezesItsMaterialAndOffersTheTool) {
    const auto photo = place("收条.png", png_bytes());
    seal(1);
    auto out = prepare(photo.link_id, TextOnly::No);
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->tool);
    EXPECT_TRUE(out->route_available);
    EXPECT_EQ(out->tool->name(), "inspect_visual_material");
    EXPECT_TRUE(out->tool->description().starts_with("识别本案材料某一页的图像")) << out->tool->description();
    ASSERT_TRUE(out->candidate_note);
    EXPECT_NE(out->candidate_note->find("本轮可识图的材料（共 1 份 / 1 页）"), std::string::npos) << *out->candidate_note;

    // With a case, a page can be named by the material's link id and a plain page number, here
    // page 1, instead of a frozen page reference.
    const core::Json args{{"source_ref", photo.link_id}, {"page_ref", "1"}, {"question", "收条上有没有签名？"}};
    auto shown = call(out->tool, args);
    EXPECT_FALSE(shown.error_code) << shown.error_message.value_or("");
    // Same page and same question on the native route: the first read used up the page, so the
    // repeat comes back as a parameter error and not as a second image.
    auto again = call(out->tool, args);
    EXPECT_EQ(again.error_message.value_or(""), "参数错误:page_ref 在本轮已经读取或正在读取，拒绝重复增加视觉消耗");
}

// No credential is put in the fake store and the model is text-only, so neither route is open.
// Preparation still succeeds and still hands over a tool.
TEST_F(VisionPort, WithoutAnImageModelOrADeepSeekKeyTheToolGivesTheReason) {
    const auto photo = place("收条.png", png_bytes());
    seal(1);
    auto out = prepare(photo.link_id, TextOnly::Yes);
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->tool);
    EXPECT_FALSE(out->route_available);
    // An empty argument object is enough, since the reason is given whatever the arguments are.
    auto answered = call(out->tool, core::Json::object());
    EXPECT_EQ(answered.error_code.value_or(""), "visual_connector_not_configured");
    EXPECT_EQ(answered.error_message.value_or(""), "当前主模型不支持图片输入；配置 DeepSeek API Key 后即可自动识图");
}

}  // namespace
}  // namespace qm::run_contract
