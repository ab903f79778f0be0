/*
 * Checks the cell, schema and field rules of the creditors table through the functions the model
 * offers. Tables of cases feed one value at a time to the row validation and the JSON reader. The
 * schema tests take a field list built from the model's own column definitions, then change a
 * type, drop columns or repeat a name. Where logging matters, a mark is set first, so that the
 * lines compared are those written after it.
 */
#include "projects/bankruptcy/creditors/model.h"

#include <gtest/gtest.h>

#include "foundation/base/log_test_support.h"
#include "foundation/core/ids.h"

namespace qm::bankruptcy::creditors {
namespace {

using People = std::vector<Member>;
// An empty cell that is accepted. In the case tables it differs from nullopt, which stands for a
// refusal.
const CellValue kNull = std::monostate{};

// The new creditors log lines without their time stamps.
std::vector<std::string> creditors_lines(const base::testing::LogMark& mark) {
    std::vector<std::string> out;
    // Cutting at the tag drops the time stamp in front of it. On a line without the tag, find
    // gives npos and substr throws, so the test fails instead of comparing garbage.
    for (const std::string& line : mark.lines_with("creditors_error")) out.push_back(line.substr(line.find("[bankruptcy]")));
    return out;
}

struct CellCase {
    std::string column;
    CellValue value;
    std::optional<CellValue> stored;  // none: refused with `error`
    std::string_view error = {};
};

TEST(ValidateCreditorCells, OneCellOfAnEdit) {
    // Exactly kMaxCreditorTextChars characters, the longest text accepted; the case that adds one
    // more character is refused.
    const std::string four_space_note(20'000, 'x');
    // Amounts are brought to cents, so 12.345 is stored as 12.35, and "-" means no amount. 债务清册金额
    // keeps its text as typed. An empty text stays an empty text in 联系电话 but becomes null in the
    // select 审核状态, whose options must match exactly: a trailing blank is refused.
    const CellCase cases[] = {
        {"申报本金", std::string("¥1,234.5元"), CellValue(1234.5)},
        {"申报本金", 12.345, CellValue(12.35)},
        {"申报本金", std::string("-"), kNull},
        {"申报本金", kNull, kNull},
        {"申报本金", People{{"ou_1", "张三"}}, std::nullopt, "金额格类型无效。"},
        {"申报本金", std::string("12a"), std::nullopt, "金额格式无效，请核对金额格。"},
        {"申报本金", std::string("99,999,999,999,999.99"), std::nullopt, "金额无法精确保留到分，请在飞书中核对。"},
        {"申报本金", std::string("9,999,999,999,999.99"), CellValue(9'999'999'999'999.99)},
        {"债务清册金额", std::string("¥1,234.5元"), CellValue(std::string("¥1,234.5元"))},
        {"联系电话", 13800000000.0, std::nullopt, "债权格类型无效。"},
        {"联系电话", People{}, std::nullopt, "债权格类型无效。"},
        {"联系电话", std::string(""), CellValue(std::string(""))},
        {"审核状态", std::string(""), kNull},
        {"审核状态", std::string("待初审"), CellValue(std::string("待初审"))},
        {"审核状态", std::string("待初审 "), std::nullopt, "单选项无效，请重新选择。"},
        {"审核确认债权性质", std::string("暂缓确认"), CellValue(std::string("暂缓确认"))},
        {"申报债权性质", std::string("暂缓确认"), std::nullopt, "单选项无效，请重新选择。"},
        {"债权审核备注", four_space_note, CellValue(four_space_note)},
        {"债权审核备注", four_space_note + "字", std::nullopt, "债权格类型无效。"},
        {"卷宗台 ID", std::string("x"), std::nullopt, "字段不在债权编辑范围内。"},
        {"初审人", People{}, std::nullopt, "字段不在债权编辑范围内。"},
        {"复核人", kNull, std::nullopt, "字段不在债权编辑范围内。"},
        {"审核确认迟延履行金", std::string("1"), std::nullopt, "字段不在债权编辑范围内。"},
        {"债权人名称", std::string("   "), std::nullopt, "债权人名称不能为空。"},
        {"债权人名称", kNull, std::nullopt, "债权人名称不能为空。"},
        {"债权人名称", std::string(" 甲公司 "), CellValue(std::string(" 甲公司 "))},
    };
    for (const CellCase& c : cases) {
        const auto got = validate_creditor_cells({{c.column, c.value}}, false);
        // A case expecting null still has a value in `stored`, so only nullopt takes this branch.
        if (!c.stored) {
            ASSERT_FALSE(got.has_value()) << c.column;
            EXPECT_EQ(got.error(), c.error) << c.column;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.column << ": " << got.error();
        // Only the edited column is looked up, and the value found there is the normalised one,
        // not the input.
        EXPECT_EQ(got->at(c.column), *c.stored) << c.column;
    }
}

TEST(ValidateCreditorCells, WholeRows) {
    EXPECT_EQ(validate_creditor_cells({}, true).error(), "债权人名称不能为空。");
    // An edit without cells is refused too, but with its own message: only a new row must bring a
    // name.
    EXPECT_EQ(validate_creditor_cells({}, false).error(), "没有可提交的债权字段。");
    EXPECT_EQ(validate_creditor_cells({{"类别", std::string("x")}}, true).error(), "债权人名称不能为空。");
    // The first failing name in byte order decides.
    const CellMap both_wrong{{"债权人名称", std::string(" ")}, {"审核状态", std::string("坏")}};
    // 债 is encoded E5 80 BA and 审 E5 AE A1, so 债权人名称 sorts first in the CellMap and its refusal is
    // the one returned.
    EXPECT_EQ(validate_creditor_cells(both_wrong, true).error(), "债权人名称不能为空。");

    const base::testing::LogMark mark;
    (void)validate_creditor_cells({{"审核状态", std::string("坏")}}, false);
    (void)validate_creditor_cells({{"申报本金", std::string("坏")}}, false);
    // Two refusals leave one line between them, so a refusal as such does not imply a log entry.
    // The line has the category only and no cell content.
    EXPECT_EQ(creditors_lines(mark),
              std::vector<std::string>{"[bankruptcy] creditors_error category=validation"});
}

TEST(CellValueJson, ReadsTheFourShapesAndRefusesTheRest) {
    // A member may come as an object, where further keys are dropped, or as a pair of id and name.
    // A lone object, or a member without a name, is refused.
    const std::pair<std::string_view, std::optional<CellValue>> cases[] = {
        {R"("a")", CellValue(std::string("a"))},
        {"3", CellValue(3.0)},
        {"2.5", CellValue(2.5)},
        {"null", kNull},
        {R"([{"id":"ou_1","name":"甲","x":1}])", CellValue(People{{"ou_1", "甲"}})},
        {R"([["ou_2","乙"]])", CellValue(People{{"ou_2", "乙"}})},
        {"true", std::nullopt},
        {R"({"id":"ou_1"})", std::nullopt},
        {R"([{"id":"ou_1"}])", std::nullopt},
        {R"([1,2])", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        const auto got = cell_value_from_json(Json::parse(text));
        EXPECT_EQ(got.has_value(), want.has_value()) << text;
        if (got && want) EXPECT_EQ(*got, *want) << text;
    }
    // JSON has no infinity, so such a number goes out as null.
    EXPECT_EQ(cell_value_json(CellValue(std::numeric_limits<double>::infinity())), Json());
    // The cells are given as b, a and come out as a, b, because CellMap sorts its keys.
    EXPECT_EQ(cell_map_json({{"b", 1.0}, {"a", People{{"i", "n"}}}}).dump(),
              R"({"a":[{"id":"i","name":"n"}],"b":1.0})");
}

// Builds a field-list answer as the table context reads it, with ids counted up from fld1 in the
// order given. Names may repeat, which the duplicate test needs.
Json field_list(const std::vector<std::pair<std::string, std::string>>& fields) {
    Json items = Json::array();
    int n = 0;
    for (const auto& [name, type] : fields)
        items.push_back(Json{{"field_id", "fld" + std::to_string(++n)}, {"name", name}, {"type", type}});
    return Json{{"fields", items}};
}

// Takes each type from creditor_field_definition, so the schema check is tested against the table
// that the model itself would create. A definition and a check that drift apart fail here.
std::vector<std::pair<std::string, std::string>> full_schema() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string_view column : creditor_columns()) {
        const Json def = creditor_field_definition(column);
        out.emplace_back(std::string(column), def["type"].get<std::string>());
    }
    return out;
}

TEST(CreditorsSchema, CompleteTypesAndMissingColumns) {
    auto fields = full_schema();
    fields.emplace_back("备注", "text");  // extra fields do not matter
    const auto complete = build_creditors_table_context("bas", "tbl", field_list(fields));
    ASSERT_TRUE(complete.has_value()) << complete.error();
    EXPECT_TRUE(creditors_schema_complete(*complete));
    EXPECT_TRUE(creditors_missing_columns(*complete).empty());

    // Gives one column another type in an otherwise full schema and tells whether the schema still
    // counts as complete.
    const auto with_type = [&](std::string_view column, std::string type) {
        auto f = full_schema();
        for (auto& [name, t] : f)
            if (name == column) t = type;
        return creditors_schema_complete(*build_creditors_table_context("bas", "tbl", field_list(f)));
    };
    // 申报本金 is created as a number, yet a text field is accepted for it as well. The select, user
    // and serial columns below do not get that freedom.
    EXPECT_TRUE(with_type("申报本金", "text"));
    EXPECT_FALSE(with_type("审核状态", "text"));
    EXPECT_FALSE(with_type("初审人", "text"));
    EXPECT_FALSE(with_type("序号", "number"));

    auto missing = full_schema();
    std::erase_if(missing, [](const auto& f) { return f.first == "复核人" || f.first == "序号"; });
    const auto partial = build_creditors_table_context("bas", "tbl", field_list(missing));
    EXPECT_FALSE(creditors_schema_complete(*partial));
    // The missing names come back in table order, 序号 first, whatever order they were removed in.
    EXPECT_EQ(creditors_missing_columns(*partial), (std::vector<std::string>{"序号", "复核人"}));
}

TEST(CreditorsSchema, DuplicateOrUnreadableFieldLists) {
    const base::testing::LogMark mark;
    // A repeated name is a validation failure, while an entry lacking its id and type is a
    // boundary failure with reason=schema. The two log lines below keep these categories apart.
    EXPECT_EQ(build_creditors_table_context("bas", "tbl", field_list({{"序号", "text"}, {"序号", "text"}})).error(),
              "债权表存在同名列。");
    EXPECT_EQ(build_creditors_table_context("bas", "tbl", Json{{"fields", Json::array({Json{{"name", "x"}}})}}).error(),
              "债权表字段结构无法识别。");
    EXPECT_EQ(creditors_lines(mark),
              (std::vector<std::string>{"[bankruptcy] creditors_error category=validation",
                                        "[bankruptcy] creditors_error category=boundary reason=schema"}));
}

// Comparing the dumped text fixes the order of the keys as well as their values.
TEST(CreditorFieldDefinition, KindsOfColumn) {
    EXPECT_EQ(creditor_field_definition("审核状态").dump(),
              R"({"name":"审核状态","type":"select","multiple":false,"options":[{"name":"待初审"},{"name":"待复核"},{"name":"已复核"},{"name":"退回"}]})");
    EXPECT_EQ(creditor_field_definition("复核人").dump(), R"({"name":"复核人","type":"user","multiple":false})");
    EXPECT_EQ(creditor_field_definition("申报本金").dump(),
              R"({"name":"申报本金","type":"number","style":{"type":"plain","precision":2,"thousands_separator":true}})");
    EXPECT_EQ(creditor_field_definition("卷宗台 ID").dump(), R"({"name":"卷宗台 ID","type":"text"})");
}

// A board id supplied by the caller must not survive: "old" gives way to a fresh version 4 UUID,
// whose 36 characters are 32 hex digits and 4 hyphens.
TEST(InsertNewBoardId, ReplacesAnyValue) {
    const CellMap cells = insert_new_board_id({{"卷宗台 ID", std::string("old")}, {"债权人名称", std::string("甲")}});
    const auto& id = std::get<std::string>(cells.at("卷宗台 ID"));
    EXPECT_TRUE(core::is_uuid_v4(id)) << id;
    EXPECT_EQ(id.size(), 36u);
}

}  // namespace
}  // namespace qm::bankruptcy::creditors
