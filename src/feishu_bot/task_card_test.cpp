#include "feishu_bot/task_card.h"

#include <gtest/gtest.h>

namespace qm::feishu_bot {
namespace {

TEST(TaskCard, RendersTheModelAndRefusesBrokenOnes) {
    auto card = render_task_card(task_card_json({"completed", "读取完成", 3, "正文", std::nullopt, "请重试"}));
    ASSERT_TRUE(card);
    EXPECT_EQ((*card)["header"]["template"], "green");
    EXPECT_EQ((*card)["header"]["title"]["content"], "卷宗台 · 手机任务");
    EXPECT_EQ((*card)["elements"][0]["content"], "**读取完成**\n\n正文\n\n**处理建议：** 请重试");
    EXPECT_EQ((*card)["elements"][1]["elements"][0]["content"], "状态：completed · 已用时 3 秒");
    EXPECT_EQ((*card)["elements"].size(), 2u);
    for (auto [state, colour] : {std::pair{"running", "blue"}, {"cancelled", "grey"}, {"failed", "red"}, {"x", "red"}})
        EXPECT_EQ((*render_task_card(task_card_json({state, "s", 0, "c", {}, {}})))["header"]["template"], colour);

    auto model = task_card_json({"running", "s", 0, "c", {}, {}});
    const std::pair<core::Json, std::string> broken[] = {
        {core::Json::array(), "card_state_invalid"},
        {core::Json{{"state", 1}, {"stage", "s"}, {"content", "c"}}, "card_state_invalid"},
        {core::Json{{"state", "running"}, {"stage", " "}, {"content", "c"}}, "card_stage_invalid"},
        {core::Json{{"state", "running"}, {"stage", std::string(81, 'a')}, {"content", "c"}}, "card_stage_invalid"},
        {core::Json{{"state", "running"}, {"stage", "s"}, {"content", std::string(4001, 'a')}}, "card_content_invalid"},
        {core::Json{{"state", "running"}, {"stage", "s"}, {"content", "c"}, {"fixedOptions", nullptr}},
         "terminal_card_must_not_have_actions"},
        {core::Json{{"state", "waiting_user_input"}, {"stage", "s"}, {"content", "c"}, {"fixedOptions", core::Json::array()}},
         "card_options_invalid"},
    };
    for (const auto& [m, code] : broken) EXPECT_EQ(render_task_card(m).error(), code) << m.dump();
    EXPECT_TRUE(render_task_card(core::Json{{"state", "running"}, {"stage", std::string(80, 'a')},
                                            {"content", std::string(4000, 'a')}, {"elapsed_seconds", -1}}));
}

}  // namespace
}  // namespace qm::feishu_bot
