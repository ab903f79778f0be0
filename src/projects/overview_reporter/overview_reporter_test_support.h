// What tests of the reporter, the report store, the projection and the case
// pages share: a realistic Chinese overview report in the formats the
// parsers read (the cover "一、案件要素", the parties, fees and timeline
// sections, section seven's fixed tables and the material catalogue), and
// the fake model scripted as the reporter's agent that reads a material and
// hands that report in.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "fakes/chat_completions_fake.h"

namespace qm::overview_reporter::testing {

// A loan dispute between 王五 (our client) and 赵六, written the way the
// reporter writes it. `catalog_file_names` fill the material catalogue table
// (one row each; the report's own three materials by default).
inline std::string realistic_overview_report(
    const std::vector<std::string>& catalog_file_names = {"起诉状.pdf", "借条扫描.pdf", "案情摘要.txt"}) {
    std::string catalog_rows;
    for (const auto& name : catalog_file_names) {
        std::string kind = "证据", stance = "我方", line = "原告提交的证据材料。";
        if (name.find("起诉状") != std::string::npos) kind = "诉讼文书", line = "原告起诉状，载明诉讼请求与事实理由。";
        if (name.find("借条") != std::string::npos) line = "被告出具的借条原件扫描件。";
        if (name.find("摘要") != std::string::npos) kind = "工作材料", stance = "中立", line = "承办律师整理的案情摘要。";
        catalog_rows += "| " + name + " | " + name.substr(0, name.rfind('.')) + " | " + kind + " | 书证 | " + stance +
                        " | " + line + " |\n";
    }
    return std::string(
               "# 王五诉赵六民间借贷纠纷案件总览\n"
               "\n"
               "## 一、案件要素\n"
               "\n"
               "- 案由：民间借贷纠纷\n"
               "- 审判案号：（2026）京0105民初1234号\n"
               "- 执行案号：\n"
               "- 受理法院/承办机关：北京市朝阳区人民法院\n"
               "- 案件类型：民事\n"
               "- 案件领域：民商事\n"
               "- 当前程序阶段：一审\n"
               "- 案件状态：待开庭\n"
               "- 我方代理立场：原告\n"
               "- 委托人：王五\n"
               "- 对方当事人：赵六\n"
               "- 诉讼金额：100000元\n"
               "- 立案日期：2026-03-02\n"
               "- 预计结案日期：2026-09-30\n"
               "- 承办法官：李明\n"
               "- 备注：被告下落待核实，注意公告送达期限。\n"
               "\n"
               "## 二、当事人\n"
               "\n"
               "| 角色 | 姓名 | 其他身份 | 电话 | 邮箱 | 证件号 | 地址 | 我方 |\n"
               "| --- | --- | --- | --- | --- | --- | --- | --- |\n"
               "| 原告 | 王五 | 出借人 | 13800000001 |  |  | 北京市朝阳区建国路1号 | 是 |\n"
               "| 被告 | 赵六 | 借款人 | 13900000002 |  |  | 北京市海淀区中关村大街2号 | 否 |\n"
               "| 承办法官 | 李明 |  | 010-65000000 |  |  | 北京市朝阳区人民法院 |  |\n"
               "\n"
               "## 三、争议焦点与事实\n"
               "\n"
               "被告于2025年1月向原告借款十万元，出具借条一张，约定2025年12月31日前归还本金及年利率6%的利息，"
               "至今分文未还。争议焦点在于借款是否实际交付以及利息约定是否有效。\n"
               "\n"
               "## 四、收费\n"
               "\n"
               "### 收费\n"
               "\n"
               "| 项目 | 金额 | 收费时间 | 收据号 | 备注 |\n"
               "| --- | --- | --- | --- | --- |\n"
               "| 代理费 | 8000元 | 2026-03-01 | SF-2026-031 | 一审阶段 |\n"
               "\n"
               "## 五、时间轴\n"
               "\n"
               "| 事件 | 日期 | 说明 | 到期日 |\n"
               "| --- | --- | --- | --- |\n"
               "| 出具借条 | 2025-01-15 | 被告出具借条 |  |\n"
               "| 立案 | 2026-03-02 | 朝阳法院受理 |  |\n"
               "| 举证期限届满 | 2026-04-15 | 逾期举证可能不被采纳 | 2026-04-15 |\n"
               "\n"
               "## 六、办案建议\n"
               "\n"
               "建议尽快申请财产保全，并补充银行转账记录证明借款实际交付。\n"
               "\n"
               "### 材料目录\n"
               "\n"
               "| 文件名 | 显示名 | 归类 | 材料性质 | 立场 | 一句话说明 |\n"
               "| --- | --- | --- | --- | --- | --- |\n") +
           catalog_rows +
           "\n"
           "## 七、可投影记录\n"
           "\n"
           "### 联系人\n"
           "\n"
           "| role | name | aliases | phone | email | id_no | address | is_our_side |\n"
           "| --- | --- | --- | --- | --- | --- | --- | --- |\n"
           "| 原告 | 王五 | 出借人 | 13800000001 |  |  | 北京市朝阳区建国路1号 | true |\n"
           "| 被告 | 赵六 | 借款人 | 13900000002 |  |  | 北京市海淀区中关村大街2号 | false |\n"
           "\n"
           "### 收费\n"
           "\n"
           "| item | amount | charged_at | receipt_no | note |\n"
           "| --- | --- | --- | --- | --- |\n"
           "| 代理费 | 8000元 | 2026-03-01 | SF-2026-031 | 一审阶段 |\n"
           "\n"
           "### 时间轴\n"
           "\n"
           "| event | date | note | expires_at |\n"
           "| --- | --- | --- | --- |\n"
           "| 出具借条 | 2025-01-15 | 被告出具借条 |  |\n"
           "| 立案 | 2026-03-02 | 朝阳法院受理 |  |\n"
           "| 举证期限届满 | 2026-04-15 | 逾期举证可能不被采纳 | 2026-04-15 |\n"
           "\n"
           "### 案件要素\n"
           "\n"
           "| key | value |\n"
           "| --- | --- |\n"
           "| 案由 | 民间借贷纠纷 |\n"
           "| 审判案号 | （2026）京0105民初1234号 |\n"
           "| 执行案号 |  |\n"
           "| 受理法院/承办机关 | 北京市朝阳区人民法院 |\n"
           "| 案件类型 | 民事 |\n"
           "| 案件领域 | 民商事 |\n"
           "| 当前程序阶段 | 一审 |\n"
           "| 案件状态 | 待开庭 |\n"
           "| 我方代理立场 | 原告 |\n"
           "| 委托人 | 王五 |\n"
           "| 对方当事人 | 赵六 |\n"
           "| 诉讼金额 | 100000元 |\n"
           "| 立案日期 | 2026-03-02 |\n"
           "| 预计结案日期 | 2026-09-30 |\n"
           "| 承办法官 | 李明 |\n"
           "| 备注 | 被告下落待核实，注意公告送达期限。 |\n";
}

// Scripts the fake model as the reporter's agent: it lists the case's
// materials, reads `doc_id`, hands `report` to the write tool and ends with
// a short reply.
inline void script_reporter_agent(qm::testing::FakeChatCompletions& fake, const std::string& doc_id,
                                  const std::string& report = realistic_overview_report()) {
    using qm::testing::FakeAnswer;
    fake.script(FakeAnswer::call("call-list", "list_case_docs", "{}"));
    fake.script(FakeAnswer::call("call-read", "read_case_doc", nlohmann::json{{"doc_id", doc_id}}.dump()));
    fake.script(FakeAnswer::call("call-write", "write_case_overview_report", nlohmann::json{{"markdown", report}}.dump()));
    fake.script(FakeAnswer::say({"案件总览已写入。"}));
}

// The board of `realistic_overview_report` as the refill's agent submits it
// through `submit_case_overview_projection`.
inline nlohmann::json realistic_board_submission() {
    using nlohmann::json;
    return json{
        {"party_contacts",
         json::array({json{{"role", "原告"}, {"name", "王五"}, {"aliases", "出借人"}, {"phone", "13800000001"},
                           {"address", "北京市朝阳区建国路1号"}, {"is_our_side", true}},
                      json{{"role", "被告"}, {"name", "赵六"}, {"aliases", "借款人"}, {"phone", "13900000002"},
                           {"address", "北京市海淀区中关村大街2号"}, {"is_our_side", false}}})},
        {"fee_records", json::array({json{{"item", "代理费"}, {"amount", "8000元"}, {"charged_at", "2026-03-01"},
                                          {"receipt_no", "SF-2026-031"}, {"note", "一审阶段"}}})},
        {"case_timeline", json::array({json{{"event", "出具借条"}, {"date", "2025-01-15"}, {"note", "被告出具借条"}},
                                       json{{"event", "立案"}, {"date", "2026-03-02"}, {"note", "朝阳法院受理"}}})},
        {"case_elements", json{{"案由", "民间借贷纠纷"}, {"案件领域", "民商事"}, {"审判案号", "（2026）京0105民初1234号"},
                               {"当前程序阶段", "一审"}, {"案件状态", "待开庭"}, {"委托人", "王五"}}},
        {"material_catalog", json::array({json{{"file_name", "起诉状.pdf"}, {"category", "起诉状/申请书"},
                                               {"display_name", "起诉状"}}})},
        {"exclusion_suggestions", json::array()},
        {"zero_reason", nullptr}};
}

// Scripts the fake model as the refill's agent: it submits `board` and ends
// with a short reply.
inline void script_projection_refill_agent(qm::testing::FakeChatCompletions& fake,
                                           const nlohmann::json& board = realistic_board_submission()) {
    using qm::testing::FakeAnswer;
    fake.script(FakeAnswer::call("call-submit", "submit_case_overview_projection", board.dump()));
    fake.script(FakeAnswer::say({"看板已提交。"}));
}

}  // namespace qm::overview_reporter::testing
