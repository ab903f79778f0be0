/*
 * Fixes the screening rules by example: texts that must be refused, near misses that must pass
 * unchanged apart from trimming, and the two length cuts. It also checks the form of remote opaque
 * references.
 */
#include "channels/feishu_bot/screening.h"
#include "channels/feishu_channel/channel_protocol.h"

#include <gtest/gtest.h>

namespace qm::feishu_bot {
namespace {

TEST(OutboundScreening, RefusesWhatMustStayOnTheDesk) {
    const char* refused[] = {
        "材料在 /home/lawyer/案卷 里", "Bearer abc", "Be\u200Barer abc", "bearer\u3000abc", "第一行\r第二行",
        "编号 3f2504e0-4f89-41d3-9a0c-0305e82c3301", "编号 3F2504E0-4F89-41D3-9A0C-0305E82C3301",
        "this is risk-free", "C:\\Users\\x", "见 D:/案卷", "\\\\server\\share", "case_id 是 7", "   ",
        "<citations>x</citations>", "PASSWORD=1",
    };
    for (const char* t : refused) EXPECT_FALSE(screen_remote_outbound_text(t)) << t;
    const std::pair<const char*, const char*> passed[] = {
        {"  开庭  ", "开庭"},
        {"第一行\n\t第二行", "第一行\n\t第二行"},
        {"abc:\\x 不是盘符", "abc:\\x 不是盘符"},
        {"0123456789abcdef3f2504e0-4f89-41d3-9a0c-0305e82c3301", "0123456789abcdef3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
    };
    for (const auto& [t, want] : passed) EXPECT_EQ(screen_remote_outbound_text(t), std::optional<std::string>(want)) << t;
    EXPECT_FALSE(screen_remote_outbound_text("案件 ws-17 的说明", {"ws-17"}));
    // A run of 5000 hex letters is not 36 long, so only the cut applies.
    EXPECT_EQ(screen_remote_outbound_text(std::string(5000, 'a'))->size(), 4000u);
    EXPECT_EQ(screen_and_clip_remote_text("张三李四", 2), "张三");
    EXPECT_TRUE(is_remote_opaque_reference("rbr_"));
    EXPECT_FALSE(is_remote_opaque_reference("rbr"));
    EXPECT_FALSE(is_remote_opaque_reference("rbr_a-b"));
    // The prefix and 253 letters make 257 characters, which is too long.
    EXPECT_FALSE(is_remote_opaque_reference("rbr_" + std::string(253, 'a')));
}

}  // namespace
}  // namespace qm::feishu_bot
