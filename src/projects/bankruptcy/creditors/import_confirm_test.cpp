/*
 * Exercises the import from generated workbook bytes to the batches sent, with a fake road in
 * place of the command-line tool. The fake reads each payload file, answers with one record id per
 * record and notes the batch sizes, so the tests can tell both what was written and that nothing
 * was. The cases cover de-duplication with batching, a stop halfway, refusals before the first
 * write, and an outcome that can't be settled.
 */
#include "projects/bankruptcy/creditors/import_confirm.h"

#include <gtest/gtest.h>

#include "projects/bankruptcy/creditors/workbook_test_support.h"
#include "foundation/core/fs.h"

namespace qm::bankruptcy::creditors {
namespace {

using testing::C;
using testing::SheetRows;
using testing::xlsx;

// Field types come from creditor_field_definition, so the fake table follows the model's columns
// when they change. Ids run from fld1 in column order.
CreditorsTableContext table() {
    CreditorsTableContext t{"bas1", "tbl1", {}};
    int n = 0;
    for (const std::string_view column : creditor_columns())
        t.fields[std::string(column)] = {"fld" + std::to_string(++n),
                                         creditor_field_definition(column)["type"].get<std::string>()};
    return t;
}

// Row 1 is the heading, so creditor i sits on sheet row i + 1. The sequence number is text and the
// principal a numeric cell.
std::string workbook(int rows) {
    SheetRows sheet{{1, {C{"序号"}, C{"债权人名称"}, C{"申报本金"}}}};
    for (int i = 1; i <= rows; ++i) sheet[i + 1] = {C{std::to_string(i)}, C{"债权人" + std::to_string(i)}, C{"100", 'n'}};
    return xlsx({{"总表", sheet}});
}

// Batches land until `reject_from` (counted from 0); the rows they carry
// are what a later read finds.
struct Feishu {
    std::size_t reject_from = 99;
    std::vector<std::size_t> batches;
    std::vector<std::string> boards;

    // The returned road captures this object by pointer, so it must not outlive it.
    CreditorWriteRoad road() {
        return {[this](const std::filesystem::path& folder, const std::string&) -> std::expected<Json, FeishuCliError> {
                    const Json sent = Json::parse(*core::read_file(folder / "payload.json"));
                    // Only accepted batches are counted, so with reject_from at 1 the first passes
                    // and every later one is refused.
                    if (batches.size() >= reject_from) {
                        FeishuCliError e;
                        e.phase = RequestPhase::Rejected;
                        return std::unexpected(e);
                    }
                    Json ids = Json::array();
                    for (std::size_t i = 0; i < sent["create_records"].size(); ++i)
                        ids.push_back("rec" + std::to_string(batches.size()) + "x" + std::to_string(i));
                    batches.push_back(sent["create_records"].size());
                    return Json{{"record_id_list", ids}};
                },
                [] { return std::expected<std::vector<CreditorRow>, std::string>(std::vector<CreditorRow>{}); }};
    }
};

TEST(ConfirmCreditorsImport, RowsGoInBatchesAfterTheTableIsMatched) {
    CreditorsReadOutcome read;
    // This row shares number and name with the workbook's first creditor, so 450 of 451 remain:
    // 200, 200 and 50.
    read.rows.push_back({"recOld", {{"序号", 1.0}, {"债权人名称", std::string("债权人1")}}, false, false});
    Feishu feishu;
    const auto result = confirm_creditors_import(workbook(451), read, feishu.road(), table());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(feishu.batches, (std::vector<std::size_t>{200, 200, 50}));
    EXPECT_EQ(creditors_import_result_json(*result).dump(),
              R"({"written":450,"remaining":0,"uncertain":false,"message":null})");

    Feishu second_rejected;
    // The first 200 land and the second batch is refused outright, which leaves 250 and no
    // message.
    second_rejected.reject_from = 1;
    const auto partial = confirm_creditors_import(workbook(450), {}, second_rejected.road(), table());
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(partial->written, 200u);
    EXPECT_EQ(partial->remaining, 250u);
    EXPECT_FALSE(partial->message.has_value());
}

TEST(ConfirmCreditorsImport, RefusalsWriteNothing) {
    Feishu feishu;
    CreditorsReadOutcome unreadable;
    unreadable.unreadable_key_cells = 1;
    EXPECT_EQ(confirm_creditors_import(workbook(2), unreadable, feishu.road(), table()).error(),
              "现有债权表的序号或债权人名称有格未能读出，无法可靠去重，已停止导入。请在飞书核对后重试。");
    // The first creditor is valid and only the second has an overlong remark, so an empty batch
    // list proves that all rows are checked before any is sent.
    const SheetRows too_long{{1, {C{"债权人名称"}, C{"债权审核备注"}}}, {2, {C{"甲"}}}, {3, {C{"乙"}, C{std::string(20'001, 'x')}}}};
    EXPECT_EQ(confirm_creditors_import(xlsx({{"总表", too_long}}), {}, feishu.road(), table()).error(), "债权格类型无效。");
    EXPECT_TRUE(feishu.batches.empty());

    CreditorsReadOutcome full;
    // The "e" prefix keeps these numbers from matching the workbook's. 1990 + 11 passes the limit
    // of 2,000 by one, while 1990 + 10 just fits.
    for (int i = 0; i < 1990; ++i) full.rows.push_back({"r" + std::to_string(i), {{"序号", std::string("e") + std::to_string(i)}}, false, false});
    EXPECT_EQ(confirm_creditors_import(workbook(11), full, feishu.road(), table()).error(),
              "现有行数加本次新增行数超过 2,000 行上限，请分批整理后导入");
    EXPECT_TRUE(feishu.batches.empty());
    EXPECT_EQ(confirm_creditors_import(workbook(10), full, feishu.road(), table())->written, 10u);
}

TEST(ConfirmCreditorsImport, AnUncertainOutcomeAsksForACheckNotARepeat) {
    // The write ends ambiguously and the read that could settle it fails too, so none of the three
    // rows may be reported as written.
    const CreditorWriteRoad road{[](const std::filesystem::path&, const std::string&) -> std::expected<Json, FeishuCliError> {
                                     FeishuCliError e;
                                     e.phase = RequestPhase::Ambiguous;
                                     return std::unexpected(e);
                                 },
                                 [] { return std::expected<std::vector<CreditorRow>, std::string>(std::unexpected(std::string("x"))); }};
    const auto result = confirm_creditors_import(workbook(3), {}, road, table());
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->uncertain);
    EXPECT_EQ(result->written, 0u);
    EXPECT_EQ(result->remaining, 3u);
    EXPECT_EQ(result->message, std::optional<std::string>("导入结果待核实，请刷新后核对，勿直接重复导入。"));
}

}  // namespace
}  // namespace qm::bankruptcy::creditors
