/*
 * Checks the choice of a contract type, the scoring and normalising beneath it, the guidance built
 * from a document and the command that lists the packs. The tests run against the built-in table,
 * so a change to its words, weights or order can change the expected values here.
 */
#include "casework/contract_workbench/type_packs.h"

#include <gtest/gtest.h>

#include "foundation/commands/command_table.h"
#include "casework/contract_workbench/commands.h"

namespace qm::contract_workbench {
namespace {

// Folds a selection into one string, "sale/合同标题" or the name of the refusal, so that a table row
// can state either result.
std::string outcome(const TypePackSelection& s) {
    if (s.pack) return std::string(s.pack->id) + "/" + s.source;
    return std::string(type_pack_skip_name(*s.skipped));
}

TEST(ContractTypePacks, ChoiceFollowsHintTitleAndBody) {
    // Scores 11: 出卖人, 标的物 and 买受人 give 3 each, 交付 and 价款 1 each. Rows that refuse in spite of it
    // show that a strong body does not outweigh title or hint.
    const std::string sale_body = "出卖人应按约交付标的物，买受人支付价款。";
    struct Case {
        const char* hint;
        const char* title;
        std::string body;
        const char* expected;
    };
    // An excluded word in the body gives Conflict when hint or title points to the pack, but
    // NoSignal when the body is the sole evidence, because the pack then drops out of the ranking.
    const Case cases[] = {
        {"买卖合同", "设备买卖补充协议", sale_body, "PartialDocument"},
        {"买卖合同", "设备买卖合同", "", "sale/用户提示"},
        {"买卖合同", "房屋买卖合同", "", "Conflict"},
        {"采购合同", "采购合同", "", "sale/合同标题"},
        {"租赁合同", "设备采购合同", sale_body, "Conflict"},
        {"", "", "出卖人、买受人与标的物。", "sale/正文特征"},
        {"", "", "验收、交付、价款", "NoSignal"},
        {"买卖合同", "设备买卖合同", "股权转让款", "Conflict"},
        {"", "采购合同", "股权转让款", "Conflict"},
        {"", "", "出卖人 买受人 标的物 股权转让", "NoSignal"},
        {"销售合同", "", "", "sale/用户提示"},
        {"销售、代理", "", "", "sale/用户提示"},
        {"", "设备采购及安装合同", "", "sale/合同标题"},
        {"", "软件采购合同", "", "NoSignal"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(select_type_pack(contract_type_packs(), c.hint, c.title, c.body)), c.expected)
            << c.hint << " | " << c.title << " | " << c.body;
}

TEST(ContractTypePacks, ScoresCapEachFeatureAndNormalisingDropsPunctuation) {
    const ContractTypePack& sale = contract_type_packs()[0];
    // Five occurrences count as three, and 3 × 3 = 9.
    EXPECT_EQ(body_feature_score(sale, "出卖人出卖人出卖人出卖人出卖人"), 9);
    EXPECT_EQ(body_feature_score(sale, "出卖人买受人标的物"), 9);
    EXPECT_EQ(normalize_match_text(" 《设备·买卖》合同\u3000ABC!$"), "设备买卖合同abc$");
    EXPECT_EQ(hint_tokens("销售、代理  ABC"), (std::vector<std::string>{"销售", "代理", "abc"}));
    const auto ranking = rank_packs_by_body(contract_type_packs(), normalize_match_text("出卖人 买受人"));
    // Must stop the test on failure, since the next line reads the first element.
    ASSERT_EQ(ranking.size(), 1u);
    EXPECT_EQ(ranking[0].first, 6);
    EXPECT_TRUE(rank_packs_by_body(contract_type_packs(), "出卖人").empty()) << "a score of 3 is not above 5";
}

// Makes one paragraph with a single run per text and numbers them from 0; empty texts stay in as
// empty paragraphs.
contract_review::ContractDocument document_of(std::vector<std::string> texts) {
    contract_review::ContractDocument doc;
    for (size_t i = 0; i < texts.size(); ++i) {
        contract_review::ContractParagraph p;
        p.runs = {texts[i]};
        p.index = i;
        doc.paragraphs.push_back(std::move(p));
    }
    return doc;
}

TEST(ContractTypePacks, ResolvedPackGivesGuidanceAndOneUse) {
    // The body holds 出卖人 once and scores 3, below the floor of 6, so the title alone carries this
    // choice.
    const auto chosen = resolve_type_pack("", document_of({"设备买卖合同", "", "  出卖人：甲公司  "}));
    ASSERT_EQ(chosen.uses.size(), 1u);
    EXPECT_EQ(chosen.uses[0], (contract_review::TypePackUse{"sale", "买卖合同", "0.1", "合同标题"}));
    EXPECT_TRUE(chosen.guidance.starts_with("\n\n## 类型要点怎么用\n- Host 按合同标题判断本合同属于「买卖合同」"));
    EXPECT_NE(chosen.guidance.find("其余仍按细则 10。\n\n"), std::string::npos);

    // Neither a sale keyword nor a sale feature occurs here, so no pack is chosen and both fields
    // stay empty.
    const auto none = resolve_type_pack("", document_of({"委托代理协议"}));
    EXPECT_TRUE(none.uses.empty());
    EXPECT_TRUE(none.guidance.empty());
    EXPECT_EQ(contract_body_text(document_of({" 甲 ", "", "乙"}).paragraphs), "甲\n\n乙");
}

TEST(ContractTypePacks, ListedWithIdLabelAndAliases) {
    commands::CommandTable table;
    register_contract_workbench_commands(table);
    commands::ManagedState state;
    const auto answer = commands::call_command(
        table, state, commands::CommandRequest{"list_contract_type_packs_v5", commands::CommandPayload::json(core::Json::object()), {}});
    // Compared as exact text: field order and alias order count, and a new pack or alias must be
    // added here too.
    EXPECT_EQ(answer.body(), R"([{"id":"sale","label":"买卖合同","aliases":["买卖","货物买卖","购销","销售","订货"]}])");
}

}  // namespace
}  // namespace qm::contract_workbench
