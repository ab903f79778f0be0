/*
 * Pins the helpers and the verdicts to exact strings, reason wording included, so changing one
 * character of a message fails here. The first test feeds short fragments to the helpers that turn
 * tables into label lines and pick values out of them. The second runs whole texts through
 * assess_fee_voucher for one archive kind from a table of cases, then repeats one receipt for
 * another kind.
 */
#include "casework/archive/archive_fee_evidence.h"

#include <gtest/gtest.h>

namespace qm::archive {
namespace {

const std::vector<std::string> kFirm = {"某某律师事务所"};

TEST(ArchiveFeeEvidence, TextPreparation) {
    // The header row is paired with the data row cell by cell, and the dashed row is dropped.
    EXPECT_EQ(prepare_fee_text("| 交易时间 | 交易金额 |\n|---|---|\n| 2024-01-05 | 5000.00 |"),
              "交易时间：2024-01-05\n交易金额：5000.00");
    EXPECT_EQ(prepare_fee_text("| 收款方名称 | 某某律师事务所 |"), "收款方名称：某某律师事务所");
    // Two headings side by side are not read as label and value; each gets its own line.
    EXPECT_EQ(prepare_fee_text("| 摘要 | 备注 |"), "摘要\n备注");
    // A bare label takes the next line that is not blank as its value, and the space inside the
    // name goes. In the next check the label already has its colon, so nothing is joined.
    EXPECT_EQ(prepare_fee_text("收款人\n\n某某 律所"), "收款人：某某律所");
    EXPECT_EQ(prepare_fee_text("收款人：\n某某律所"), "收款人：\n某某律所");
    EXPECT_EQ(prepare_fee_text("｜:---:｜\n正文"), "正文");
    const std::vector<std::string_view> payee = {"收款方名称", "收款人名称", "收款单位名称", "收款方", "收款单位",
                                                 "销售方名称", "销方名称", "销售方", "销方"};
    EXPECT_EQ(labeled_field_value(payee, "付款方：甲公司；收款方：乙律所，账号：123"), "乙律所");
    EXPECT_EQ(labeled_field_value(payee, "收款方名称：乙律所"), "乙律所");
    // Only the leftmost occurrence counts. Here it sits inside 备注收款方 with no separator before it,
    // so there is no value, although 丙 follows a well-placed label.
    EXPECT_FALSE(labeled_field_value({"收款方"}, "备注收款方：乙；收款方：丙"));
    // 为 also links label and value, and the closing 。 is not part of the value.
    EXPECT_EQ(labeled_field_value({"用途"}, "用途为律师费。"), "律师费");
    EXPECT_EQ(firm_name_key("某某律师事务所（盖章）"), "某某律师事务所");
    EXPECT_EQ(firm_name_key("某某律师事务所(账号:123)"), "某某律师事务所");
    // A bracket that belongs to the name stays; only seal and account remarks are cut.
    EXPECT_EQ(firm_name_key("某某律师事务所（北京）"), "某某律师事务所（北京）");
    EXPECT_EQ(firm_name_key("（盖章）"), "");
}

TEST(ArchiveFeeEvidence, VerdictsFollowTheTextNotTheName) {
    // A completed payment record; the cases append payee and purpose lines, so it must end in a
    // newline.
    const std::string paid = "电子回单\n交易时间：2024-01-05\n交易金额：5000\n对方户名：甲公司\n交易状态：交易成功\n";
    struct Case {
        const char* name;
        const char* file;
        std::string text;
        std::vector<std::string> firms;
        std::optional<bool> confirmed;  // none: no verdict
        std::string reason;
    };
    // Refund words outweigh 交易成功, and a bare 成功 as status does not count as completion. 某某咨询公司 is
    // in the firms list, yet the expected reason says there is no confirmed law firm to compare
    // with.
    const std::vector<Case> cases = {
        {"not about fees", "起诉状.pdf", "民事起诉状", kFirm, std::nullopt, ""},
        {"an empty text named like an invoice", "律师费发票.pdf", "", kFirm, false, "待核验收费：文件名含发票，正文未核验"},
        {"an empty text of a complaint", "起诉状.pdf", "", kFirm, std::nullopt, ""},
        {"a refund of a fee", "a.pdf", "电子回单\n交易成功\n原路退回\n用途：律师费", kFirm, false,
         "待核验收费：交易失败、已退款或已撤单，不是已收费凭证"},
        {"a refund", "a.pdf", "电子回单\n交易成功\n原路退回", kFirm, false,
         "待核验收费：交易失败、已退款或已撤单，不是已付款凭证"},
        {"a record without status", "a.pdf", "交易金额：5000\n对方户名：甲\n交易时间：2024-01-05\n用途：律师费", kFirm, false,
         "待核验收费：交易记录形态完整，但没有交易状态字段，不能仅凭字段齐备认定已付款，需人工核对实际到账"},
        {"a status that is no completion", "a.pdf", "交易金额：5000\n对方户名：甲\n交易时间：2024-01-05\n交易状态：成功\n用途：律师费",
         kFirm, false,
         "待核验收费：交易记录形态完整且有状态字段，但状态措辞不是可确认的完成表述，需人工核对实际到账"},
        {"a pending record", "a.pdf", "交易金额：5000\n对方户名：甲\n交易时间：2024-01-05\n交易状态：处理中\n用途：律师费", kFirm,
         false, "待核验收费：交易记录形态完整，但付款状态写的是处理中/待确认一类，尚未完成，需人工核对实际到账"},
        {"the firm is paid the fee", "a.pdf", paid + "收款方名称：某某律师事务所（盖章）\n用途：律师费", kFirm, true,
         "交易明细用途：律师费；收款方与本案律所一致"},
        {"court costs", "a.pdf", paid + "收款方名称：某某律师事务所\n用途：诉讼费", kFirm, false,
         "待核验收费：用途为诉讼费，不是律师收费"},
        {"two purposes", "a.pdf", paid + "收款方名称：某某律师事务所\n用途：律师费及诉讼费", kFirm, false,
         "待核验收费：用途冲突，需人工核验"},
        {"another firm paid", "a.pdf", paid + "收款方名称：另一律所\n用途：律师费", kFirm, false,
         "待核验收费：交易明细的收款方与本案已确认律所不一致"},
        {"no confirmed firm to compare", "a.pdf", paid + "收款方名称：另一律所\n用途：律师费", {"某某咨询公司"}, false,
         "待核验收费：交易明细已显示已付款，但本案收款方关系尚未确认（还没有已确认律所可对照）"},
        {"a fee still to pay", "a.pdf", "收据\n律师费另行支付", kFirm, false, "待核验收费：律师费未显示为本次已收或已付款项"},
        {"a receipt naming no payee", "a.pdf", "收据\n用途：律师费", kFirm, true, "用途栏：律师费"},
        {"an invitation to invoice", "a.pdf", "请开具发票\n律师费", kFirm, false, "待核验收费：正文提到律师费，但不是付款或开票凭证"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = assess_fee_voucher(ArchiveKind::litigation, c.file, c.text, c.firms);
        // A mismatch ends the whole test here, so the lines below never dereference an empty
        // expectation.
        ASSERT_EQ(v.has_value(), c.confirmed.has_value());
        if (!v) continue;
        EXPECT_EQ(v->confirmed, *c.confirmed);
        EXPECT_EQ(v->reason, c.reason);
        EXPECT_EQ(v->item_key, v->confirmed ? "lt_5" : "");
    }
    const auto criminal = assess_fee_voucher(ArchiveKind::criminal, "a.pdf", "收据\n用途：律师费", kFirm);
    ASSERT_TRUE(criminal);
    EXPECT_EQ(criminal->item_key, "cr_5");
}

}  // namespace
}  // namespace qm::archive
