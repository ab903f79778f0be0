/*
 * Pins down the rendered card text, the refusal code for each kind of broken model, and the two
 * mappings of stored task codes. Models are built through task_card_json where the struct can
 * express them and as raw JSON where it cannot, such as a numeric state or a "fixedOptions" key.
 */
#include "channels/feishu_bot/task_card.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace qm::feishu_bot {
namespace {

TEST(TaskCard, RendersTheModelAndRefusesBrokenOnes) {
    // The braces fill the model in declaration order: state, stage, seconds, content, error code,
    // remediation.
    auto card = render_task_card(task_card_json({"completed", "读取完成", 3, "正文", std::nullopt, "请重试"}));
    ASSERT_TRUE(card);
    EXPECT_EQ((*card)["header"]["template"], "green");
    EXPECT_EQ((*card)["header"]["title"]["content"], "卷宗台 · 手机任务");
    EXPECT_EQ((*card)["elements"][0]["content"], "**读取完成**\n\n正文\n\n**处理建议：** 请重试");
    EXPECT_EQ((*card)["elements"][1]["elements"][0]["content"], "状态：completed · 已用时 3 秒");
    EXPECT_EQ((*card)["elements"].size(), 2u);
    // "x" is no known state and shows that the colour falls back to red. The first entry names
    // std::pair so that the bare braces after it can take its type.
    for (auto [state, colour] : {std::pair{"running", "blue"}, {"cancelled", "grey"}, {"failed", "red"}, {"x", "red"}})
        EXPECT_EQ((*render_task_card(task_card_json({state, "s", 0, "c", {}, {}})))["header"]["template"], colour);

    auto model = task_card_json({"running", "s", 0, "c", {}, {}});
    // Each text is one character over its limit, 81 against 80 and 4001 against 4000, and the
    // other fields stay valid so that only the rule under test can fail. The null "fixedOptions"
    // shows that presence alone is enough to refuse.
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
    // Text exactly at both limits passes, and a negative time does not refuse the card.
    EXPECT_TRUE(render_task_card(core::Json{{"state", "running"}, {"stage", std::string(80, 'a')},
                                            {"content", std::string(4000, 'a')}, {"elapsed_seconds", -1}}));
}

TEST(TaskCard, StoredTaskCodesMapToTheirPublicCodes) {
    using Code = std::optional<std::string>;
    // stored code, code on the card, code stored for a task without a run
    const std::vector<std::tuple<Code, Code, std::string>> table = {
        {std::nullopt, std::nullopt, "remote_worker_failed"},
        {"remote_input_invalid", "remote_input_invalid", "remote_input_invalid"},
        {"remote_reference_invalid", "remote_reference_invalid", "remote_reference_invalid"},
        {"remote_revision_conflict", "remote_revision_conflict", "remote_revision_conflict"},
        {"remote_approval_rejected", "remote_approval_rejected", "remote_approval_rejected"},
        {"remote_engine_unavailable", "remote_engine_unavailable", "remote_engine_unavailable"},
        {"remote_initial_card_unavailable", "remote_initial_card_unavailable", "remote_initial_card_unavailable"},
        {"remote_scope_rejected", "remote_authority_unavailable", "remote_authority_revoked"},
        {"remote_binding_inactive", "remote_authority_unavailable", "remote_authority_revoked"},
        {"remote_authority_revoked", "remote_authority_unavailable", "remote_authority_revoked"},
        {"remote_run_failed", "remote_task_failed", "remote_worker_failed"},
        {"worker_restart_interrupted", "remote_task_failed", "remote_worker_failed"},
        {"remote_task_failed", "remote_task_failed", "remote_worker_failed"},
    };
    // One row drives both functions, because the second is derived from the first and a change to
    // the card mapping can shift both columns.
    for (const auto& [stored, card, unbound] : table) {
        EXPECT_EQ(remote_card_error_code(stored), card) << stored.value_or("<none>");
        EXPECT_EQ(remote_unbound_failure_code(stored), unbound) << stored.value_or("<none>");
    }
    for (std::string_view s : {"completed", "cancelled", "failed"}) EXPECT_TRUE(is_terminal_task_state(s));
    // "uncertain" has not ended, and the comparison is case-sensitive, so "Completed" does not
    // count.
    for (std::string_view s : {"queued", "running", "uncertain", "Completed"}) EXPECT_FALSE(is_terminal_task_state(s));
    EXPECT_TRUE(is_bounded_control_kind("approve_restricted_action"));
    EXPECT_FALSE(is_bounded_control_kind("send_message"));
}

}  // namespace
}  // namespace qm::feishu_bot
