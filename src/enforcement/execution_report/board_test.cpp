/*
 * Pins the observable rules of the execution board: how cover text becomes cells, which
 * submissions are taken, refused or partly ignored, where the size limit falls, and how the stored
 * JSON is laid out. The table tests flatten each outcome, success or error, into one string and
 * compare it with the expected text, so exact messages are part of the contract. No database is
 * involved; storing a board is not exercised here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enforcement/execution_report/board.h"

namespace qm::execution_report {
namespace {

using core::Json;

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The rows cover heading level, list and table forms, colons inside values, blank and repeated
// labels, cutting and stage wording. A "###" heading does not open the cover, while "# 报告 一、执行要素"
// does.
TEST(ExecutionBoardCover, CellsAreReadFromTheCoverSectionOnly) {
    struct Case {
        std::string body;
        std::string want;  // "error: ..." or label=value pairs joined by ";"
    };
    // Cells are printed in board order, not in the order of the text. That is why the rows that
    // give the stage first still expect "执行案号" first.
    auto cells = [](const ExecutionBoard& b) {
        std::string out;
        for (size_t i = 0; i < b.cells.size(); ++i)
            if (b.cells[i]) out += std::string(kBoardLabels[i]) + "=" + *b.cells[i] + ";";
        return out;
    };
    const std::vector<Case> cases = {
        {"### 一、执行要素\n执行案号：甲\n", "error: 报告没有「一、执行要素」封面，Host 不从散文抠格子"},
        {"# 报告 一、执行要素\n| key | value |\n| --- | :-: |\n| 执行案号 | （2025）执1号 |\n", "执行案号=（2025）执1号;"},
        {"## 一、执行要素\n- **执行法院**：朝阳法院\n", "执行法院=朝阳法院;"},
        {"## 一、执行要素\n| 执行依据 | 判决：第一项 |\n", "执行依据=判决：第一项;"},
        {"## 一、执行要素\n| 执行案号 |  |\n| 执行案号 | 乙 |\n", "执行案号=乙;"},
        {"## 一、执行要素\n| 执行案号 | 甲 |\n| 执行案号 | 乙 |\n", "error: 执行要素里 执行案号 出现了多行，无法确定取哪一个"},
        {"## 一、执行要素\n备注：一\n备注：二\n", "error: 执行要素里 备注 出现了多行，无法确定取哪一个"},
        {"## 一、执行要素\n申请执行标的：" + repeat("元", 40) + "\n", "申请执行标的=" + repeat("元", 30) + ";"},
        {"## 一、执行要素\n已回款金额：1,200,000.00 元\n", "已回款金额=1,200,000.00 元;"},
        {"## 一、执行要素\n当前执行阶段：恢复执行阶段\n执行案号：甲\n", "执行案号=甲;当前执行阶段=恢复执行;"},
        {"## 一、执行要素\n当前执行阶段：执行程序阶段\n执行案号：甲\n", "执行案号=甲;当前执行阶段=执行;"},
        {"## 一、执行要素\n当前执行阶段：终本\n", "error: 执行要素节没有可解析的字段"},
        {"## 一、执行要素\n正文\n## 二、执行依据与义务\n执行案号：甲\n", "error: 执行要素节没有可解析的字段"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_execution_board_cover(c.body);
        // Errors get the "error: " prefix so that a message cannot be mistaken for cells; the body
        // is printed when a row fails.
        EXPECT_EQ(parsed ? cells(*parsed) : "error: " + parsed.error(), c.want) << c.body;
    }
}

TEST(ExecutionBoardSubmission, TheWholeBoardIsRefusedOrTaken) {
    // Builds n copies of a one-scalar string, so 30 sits exactly on the cell limit and 31 is the
    // first length refused.
    auto thirty = [](int n) { return repeat("法", n); };
    struct Case {
        Json arguments;
        std::string want;  // "error: ..." or cells, then skipped notes
    };
    // Entry numbers follow the byte order of the keys, not the order written here. "备注" starts
    // with byte E5 and "执行案号" with E6, so "备注" is entry 1 although it is listed second; the key
    // with a leading space likewise sorts first, so the clash is reported at entry 2.
    const std::vector<Case> cases = {
        {Json{{"board", Json{{"执行案号", "  （2025）执1号 "}}}}, "执行案号=（2025）执1号;"},
        {Json{{"board", Json{{"执行法院", thirty(31)}}}},
         "error: board 第 1 项的 执行法院 超过 30 字；执行看板只写值本身，说明写进正文"},
        {Json{{"board", Json{{"执行法院", thirty(30)}}}}, "执行法院=" + thirty(30) + ";"},
        {Json{{"board", Json{{"执行案号", "甲"}, {" 执行案号", "乙"}}}},
         "error: board 第 2 项：执行案号 出现了多次，无法确定取哪一个"},
        {Json{{"board", Json{{"执行案号", "甲"}, {"备注", "乙"}}}}, "执行案号=甲;|备注：第 1 项不是执行看板的固定字段，已忽略"},
        {Json{{"board", Json{{"当前执行阶段", "终本"}, {"执行案号", "甲"}}}},
         "执行案号=甲;|当前执行阶段：第 1 项取值不在受控阶段清单内，已忽略"},
        {Json{{"board", Json{{"当前执行阶段", "终本恢复"}}}}, "当前执行阶段=终本恢复;"},
        {Json{{"board", Json{{"执行案号", 0}}}}, "error: board 第 1 项的 执行案号 必须是字符串或 null"},
        {Json{{"board", Json{{"执行案号", nullptr}, {"执行法院", " "}}}, {"zero_reason", " 尚无立案信息 "}},
         "zero=尚无立案信息"},
        {Json{{"board", Json{{"执行案号", nullptr}}}, {"zero_reason", ""}},
         "error: zero_reason 不能是空字符串；没有说明时请传 null"},
        {Json{{"board", Json::object()}},
         "error: 执行看板 13 格全空时必须填写 zero_reason；没有可填事实时说明原因，有数据时请把 zero_reason 设为 null"},
        {Json{{"board", Json{{"执行案号", "甲"}}}, {"zero_reason", "无"}},
         "error: 执行看板已有数据时禁止携带 zero_reason，请把 zero_reason 设为 null"},
        {Json{{"board", Json{{"", "甲"}, {"执行案号", "乙"}}}}, "执行案号=乙;|board 第 1 项：key 为空"},
        {Json{{"board", "x"}}, "error: board 必须是对象"},
        {Json{{"zero_reason", "x"}}, "error: 缺少字段 board"},
        {Json::array(), "error: submit_execution_board_projection 参数必须是 JSON 对象"},
    };
    for (const auto& c : cases) {
        auto v = validate_execution_board_payload(c.arguments);
        std::string got;
        if (!v) got = "error: " + v.error();
        else {
            for (size_t i = 0; i < v->board.cells.size(); ++i)
                if (v->board.cells[i]) got += std::string(kBoardLabels[i]) + "=" + *v->board.cells[i] + ";";
            // The reason comes after the cells and each note is led by a bar, so an expected
            // string shows both what was kept and what was ignored.
            if (v->zero_reason) got += "zero=" + *v->zero_reason;
            for (const auto& s : v->skipped) got += "|" + s;
        }
        EXPECT_EQ(got, c.want) << core::to_json_text(c.arguments);
    }
}

TEST(ExecutionBoardSubmission, TheSizeLimitIsOnTheWholeArgumentText) {
    // {"board":{"执行案号":"甲"},"pad":"…"} padded to an exact byte count.
    auto sized = [](size_t bytes) {
        // The empty "pad" member is already present when the base is measured, so its name and
        // quotes are counted; each "x" then adds exactly one byte.
        Json a = Json{{"board", Json{{"执行案号", "甲"}}}, {"pad", ""}};
        const size_t base = core::to_json_text(a).size();
        a["pad"] = std::string(bytes - base, 'x');
        // Checks the helper itself, since a wrong length would make the boundary assertions below
        // meaningless.
        EXPECT_EQ(core::to_json_text(a).size(), bytes);
        return a;
    };
    // The last size accepted and the first refused. The accepted case also shows that an unknown
    // top-level member counts towards the size but is otherwise ignored.
    EXPECT_TRUE(validate_execution_board_payload(sized(65536)));
    EXPECT_EQ(validate_execution_board_payload(sized(65537)).error(),
              "submit_execution_board_projection 总载荷超过 65536 字节");
}

TEST(ExecutionBoardPayload, AllThirteenMembersInOrderThenTheZeroReason) {
    ExecutionBoard board;
    // Index 9 is "申请执行标的" among the labels and must come out as "claimAmount", which checks that
    // the label and key tables line up at that place.
    board.cells[9] = "100 元";
    EXPECT_EQ(execution_board_payload_json(board, std::nullopt),
              R"({"enforcementCaseNumber":null,"enforcementAuthority":null,"enforcementHandler":null,)"
              R"("enforcementHandlerPhone":null,"enforcementFiledAt":null,"enforcementStage":null,"applicant":null,)"
              R"("respondent":null,"enforcementTitle":null,"claimAmount":"100 元","repaidAmount":null,)"
              R"("outstandingAmount":null,"closingKind":null})");
    // Only the tail is compared: the reason must be the last member, after the thirteenth cell,
    // even when the board is empty.
    EXPECT_TRUE(execution_board_payload_json(ExecutionBoard{}, "无").ends_with(R"("closingKind":null,"zeroReason":"无"})"));
}

}  // namespace
}  // namespace qm::execution_report
