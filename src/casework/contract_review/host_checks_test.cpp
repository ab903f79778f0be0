/*
 * Checks run_host_checks and check_price_tables against small contracts built as WordprocessingML
 * strings. The helpers wrap text in paragraphs and tables, then pass the XML through the real
 * paragraph and table parsers, so the expected paragraph indexes depend on those parsers too. Most
 * tests loop over cases in which an empty expected text means that no finding may appear. The
 * HostChecks tests mainly cover amounts and totals in running text, and the PriceTables tests
 * cover the arithmetic inside tables.
 */
#include "casework/contract_review/host_checks.h"

#include <gtest/gtest.h>

namespace qm::contract_review {
namespace {

// The text goes into the XML unescaped, so a case must not contain "<" or "&" unless it means them
// as markup.
std::string para(std::string_view text) { return "<w:p><w:r><w:t>" + std::string(text) + "</w:t></w:r></w:p>"; }

// A table from rows of cells separated by "|".
std::string table(const std::vector<std::string>& rows, std::string_view cell_extra = "") {
    std::string out = "<w:tbl>";
    for (const auto& row : rows) {
        out += "<w:tr>";
        size_t pos = 0;
        for (;;) {
            // On the last cell bar is npos; substr then clamps the huge count to the end of the
            // row. A row ending in "|" therefore still yields a final empty cell: "A|1|2|" gives
            // four cells.
            auto bar = row.find('|', pos);
            out += "<w:tc>" + std::string(cell_extra) + para(row.substr(pos, bar - pos)) + "</w:tc>";
            if (bar == std::string::npos) break;
            pos = bar + 1;
        }
        out += "</w:tr>";
    }
    return out + "</w:tbl>";
}

ContractDocument document(const std::string& inner) {
    ContractDocument doc;
    doc.document_xml = "<w:document><w:body>" + inner + "</w:body></w:document>";
    doc.paragraphs = parse_paragraphs(doc.document_xml);
    return doc;
}

// Paragraphs and tables come from the same XML, so the indexes in the items refer to this
// document. The limit of 20 is far above what these cases produce.
PriceTableCheck tables_of(const std::string& inner) {
    auto doc = document(inner);
    return check_price_tables(doc.paragraphs, extract_tables(doc.document_xml, doc.paragraphs), 20);
}

// The last two cases differ only in the linking word: 100 and 101 are compared after 即 but not
// after 另. The first case shows that a pair which agrees leaves both the items and the summary
// empty.
TEST(HostChecks, AmountPairsAndTotalMentions) {
    struct Case {
        std::string paragraph;
        std::string kind;  // empty: no item at all
        std::string formula_or_note;
    } cases[] = {
        {"合同总价为人民币100,000.00元（大写：壹拾万元整）", "", ""},
        {"¥1,000.00元，大写壹仟零伍拾元整", "amount_pair", "小写 1,000.00 元；大写 1,050.00 元；相差 50.00 元"},
        {"价款100元，即壹佰零壹元整", "amount_pair", "小写 100.00 元；大写 101.00 元；相差 1.00 元"},
        {"价款100元，另壹佰零壹元整", "", ""},
    };
    for (const auto& c : cases) {
        HostChecks checks = run_host_checks(document(para(c.paragraph)));
        if (c.kind.empty()) {
            EXPECT_TRUE(checks.empty()) << c.paragraph << " → " << checks.summary;
            EXPECT_EQ(checks.summary, "") << c.paragraph;
            continue;
        }
        ASSERT_EQ(checks.items.size(), 1u) << c.paragraph;
        EXPECT_EQ(checks.items[0].kind, c.kind);
        EXPECT_EQ(checks.items[0].formula, c.formula_or_note);
        EXPECT_EQ(checks.items[0].note, "请核对原文");
        EXPECT_EQ(checks.items[0].location, "第1段");
        EXPECT_EQ(checks.summary, "已核算 1 对大小写金额。");
    }
}

// The brackets in the gap take three bytes each in UTF-8, so 40 of them are 120 bytes. The limit
// is thus counted in characters, and 41 characters already break the pair.
TEST(HostChecks, PairGapOfFortyCharacters) {
    auto gap = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += (i % 2 ? "）" : "（");
        return s;
    };
    EXPECT_EQ(run_host_checks(document(para("100元" + gap(40) + "壹佰零壹元"))).items.size(), 1u);
    EXPECT_TRUE(run_host_checks(document(para("100元" + gap(41) + "壹佰零壹元"))).empty());
}

// A figure can serve only one pair. If 贰佰元 could reuse the 100 already matched by 壹佰元, a false
// difference of 100 would be reported.
TEST(HostChecks, FirstCapitalTakesTheFigureFirst) {
    auto checks = run_host_checks(document(para("壹佰元整（100元）贰佰元整")));
    ASSERT_EQ(checks.items.size(), 0u) << "the first capital pairs equal; the second finds no free figure";
    EXPECT_EQ(checks.summary, "");
}

TEST(HostChecks, TotalAgainstTheTable) {
    // The table is consistent in itself (100 × 2 = 200, total 200), so a finding in these cases
    // can only come from the total stated in the text.
    const std::string priced = table({"名称|单价|数量|金额", "A|100|2|200", "合计|||200"});
    // Two differing totals (100 and 110) are reported as unchecked, while the same total stated
    // twice is no conflict. A price per unit (500元/台) and a subcontract total must not be taken
    // for the contract total.
    struct Case {
        std::string body;
        std::string kind;
        std::string text;  // formula, or note of a skipped item
    } cases[] = {
        {para("本合同总价为人民币300元。") + priced, "total_vs_table", "正文合同总价 300.00；价格表合计 200.00；相差 100.00"},
        {para("合同总价：200元") + priced, "", ""},
        {para("合同总价为人民币300元（不含税）") + priced, "skipped_total", "未核：表格含税口径不明"},
        {para("合同总价100元") + para("合同总价110元"), "skipped_total", "未核：总价出现多处"},
        {para("合同总价100元") + para("第二条 合同总价100元"), "", ""},
        {para("合同价款：500元/台"), "", ""},
        {para("分包合同总价300元") + priced, "", ""},
        {para("分包合同总价100万元") + priced, "", ""},
        {para("合同总价款为100万元"), "", ""},
    };
    for (const auto& c : cases) {
        HostChecks checks = run_host_checks(document(c.body));
        std::vector<HostCheck> totals;
        for (const auto& item : checks.items)
            if (item.kind == "total_vs_table" || item.kind == "skipped_total") totals.push_back(item);
        if (c.kind.empty()) {
            EXPECT_TRUE(totals.empty()) << c.body;
            continue;
        }
        ASSERT_EQ(totals.size(), 1u) << c.body;
        EXPECT_EQ(totals[0].kind, c.kind);
        // A mismatch carries its text in formula; a skipped item leaves formula empty and gives
        // its reason in note.
        EXPECT_EQ(c.kind == "total_vs_table" ? totals[0].formula : totals[0].note, c.text);
        EXPECT_EQ(totals[0].paragraph_index, 0u);
    }
}

// The summary counts the pairs compared, not the items listed, so it says 25 although the list
// stops at 20.
TEST(HostChecks, TwentyListedFindingsAndTheCountOfTheRest) {
    std::string inner;
    for (int i = 0; i < 25; ++i) inner += para("100元（大写：壹佰零壹元整）");
    HostChecks checks = run_host_checks(document(inner));
    EXPECT_EQ(checks.items.size(), 20u);
    EXPECT_EQ(checks.summary, "已核算 25 对大小写金额。") << "the five mismatches past the cap are not made at all";
}

// Paragraph indexes start at zero and labels at one, so index 6 reads 第7段. 第A条 holds no numeral
// and falls back to the paragraph label.
TEST(HostChecks, ClauseLabelsAndExcerpts) {
    EXPECT_EQ(clause_location_label("第三条 付款", 0), "第三条");
    EXPECT_EQ(clause_location_label("第12条 违约", 0), "第12条");
    EXPECT_EQ(clause_location_label("付款方式", 6), "第7段");
    EXPECT_EQ(clause_location_label("第A条", 1), "第2段");
    EXPECT_EQ(clean_anchor_text("  a|b  <c>\t#d ", 100), "a｜b ＜c＞ ＃d");
    // The ellipsis comes on top of the limit: 161 characters become 160 plus "…", while exactly
    // 160 stay uncut.
    std::string long_text(161, 'x');
    EXPECT_EQ(clean_anchor_text(long_text, 160), std::string(160, 'x') + "…");
    EXPECT_EQ(clean_anchor_text(std::string(160, 'x'), 160), std::string(160, 'x'));
}

// In running text the first cell would give a 100 against 101 mismatch. Paragraphs inside tables
// are left out of the pair and total checks, and these headers do not make a price table either.
TEST(HostChecks, TableParagraphsYieldNoPairs) {
    HostChecks checks = run_host_checks(document(table({"说明|备注", "100元（大写：壹佰零壹元整）|合同总价100元"})));
    EXPECT_TRUE(checks.empty());
}

// 12.50 × 3 is 37.50. A stated 37.49 is one fen off and gets the rounding note; 37.00 is 0.50 off
// and gets the plain one.
TEST(PriceTables, RowsMultiplyWithRoundingNote) {
    struct Case {
        std::string amount;
        std::string note;  // empty: passes
    } cases[] = {
        {"37.50", ""}, {"37.49", "差额在逐行四舍五入可能产生的范围内，请核对原文"}, {"37.00", "请核对原文"},
    };
    for (const auto& c : cases) {
        auto check = tables_of(table({"序号|名称|单价|数量|金额", "1|A|12.50|3|" + c.amount}));
        EXPECT_EQ(check.price_tables, 1u);
        EXPECT_EQ(check.checked_tables, 1u);
        EXPECT_EQ(check.checked_rows, 1u);
        if (c.note.empty()) {
            EXPECT_TRUE(check.items.empty()) << c.amount;
            continue;
        }
        ASSERT_EQ(check.items.size(), 1u) << c.amount;
        EXPECT_EQ(check.items[0].kind, "table_row");
        EXPECT_EQ(check.items[0].location, "价格表第2行");
        EXPECT_EQ(check.items[0].note, c.note);
        EXPECT_EQ(check.items[0].anchor_text, "1｜A｜12.50｜3｜" + c.amount);
        // The five header cells are paragraphs 0 to 4, so the data row starts at paragraph 5.
        EXPECT_EQ(check.items[0].paragraph_index, 5u);
    }
    auto off = tables_of(table({"名称|单价|数量|金额", "A|12.50|3|37.00"}));
    EXPECT_EQ(off.items[0].formula, "单价 12.5 × 数量 3 = 37.50；表中金额 37.00；相差 0.50");
}

// The passing cases mark the borders. Units in the header scale both sides (1.2万 × 3 = 3.6万), （%）
// in the header makes a bare 13 mean 13%, and a remark row below the total is not added to the
// sum.
TEST(PriceTables, SkippedTablesAndRowsSayWhy) {
    struct Case {
        std::vector<std::string> rows;
        std::string note;  // note of the first item; empty: no items
    } cases[] = {
        {{"单价（万元）|数量|金额（万元）", "1.2|3|3.6"}, ""},
        {{"单价（美元）|数量|金额", "1|2|2"}, "未核：表中含外币或外币单位"},
        {{"单价（台）|数量|金额", "1|2|2"}, "未核：表头单位认不出"},
        {{"含税单价|数量|不含税金额", "1|2|2"}, "未核：含税口径未核：单价与金额一列含税、一列不含税"},
        {{"单价|数量|金额|不含税金额", "1|2|2|2"}, "未核：同类金额列多于一个，逐行乘法未核"},
        {{"单价|数量|折扣|金额", "1|2|0|2"}, "未核：表内另有折扣 / 优惠列，逐行乘法未核"},
        {{"名称|单价|数量|金额", "优惠|1|2|2"}, "未核：该行为折扣 / 优惠 / 减免行"},
        {{"名称|单价|数量|金额", "A|1|2|-500"}, "未核：该行金额或数量为负数"},
        {{"名称|单价|数量|金额", "A|1|—|2"}, "未核：该行有空单元格"},
        {{"名称|金额|税率|税额", "A|100|13|13"}, "未核：税率口径不明"},
        {{"名称|金额|税率（%）|税额", "A|100|13|13"}, ""},
        {{"名称|单价|数量|金额", "A|1|2|2", "合计|||2", "合计（大写）|||贰元"}, "未核：表内有多处合计行，合计未核"},
        {{"名称|单价|数量|金额", "A|1|2|2", "合计|||2", "备注：另见附件|||999"}, ""},
    };
    for (const auto& c : cases) {
        auto check = tables_of(table(c.rows));
        if (c.note.empty()) {
            EXPECT_TRUE(check.items.empty()) << c.rows[0] << " → " << (check.items.empty() ? "" : check.items[0].note);
            continue;
        }
        ASSERT_FALSE(check.items.empty()) << c.rows[0];
        EXPECT_EQ(check.items[0].note, c.note) << c.rows[0];
        EXPECT_EQ(check.items[0].formula, "");
    }
    // An empty amount leaves the column sum unusable for the total.
    auto incomplete = tables_of(table({"名称|单价|数量|金额", "A|1|2|", "合计|||2"}));
    ASSERT_EQ(incomplete.items.size(), 1u);
    EXPECT_EQ(incomplete.items[0].note, "未核：明细行有未核 / 负数 / 空金额，合计未核");
    // The merge mark sits in every cell, yet the table gives one item for the whole instead of one
    // per row.
    auto merged = tables_of(table({"单价|数量|金额", "1|2|2"}, "<w:tcPr><w:vMerge/></w:tcPr>"));
    ASSERT_EQ(merged.items.size(), 1u);
    EXPECT_EQ(merged.items[0].note, "未核：表格含合并单元格或嵌套表");
}

// A plain 金额 may or may not include tax, so either reading passes: 1,000 × 0.13 = 130.00, or 1,000
// × 0.13 / 1.13 = 115.04. Under 不含税金额 only 130.00 is right, and 115.04 is 14.96 off.
TEST(PriceTables, TaxUnderNetAndPlainAmountColumns) {
    struct Case {
        std::string amount_header;
        std::string tax;
        std::string formula;  // empty: passes
    } cases[] = {
        {"不含税金额", "130.00", ""},
        {"金额", "130.00", ""},
        {"金额", "115.04", ""},
        {"不含税金额", "115.04", "不含税金额 1,000.00 × 税率 0.13 = 税额 130.00；表中税额 115.04；相差 14.96"},
    };
    for (const auto& c : cases) {
        auto check = tables_of(table({"名称|" + c.amount_header + "|税率|税额", "A|1,000.00|13%|" + c.tax}));
        if (c.formula.empty()) {
            EXPECT_TRUE(check.items.empty()) << c.amount_header << " " << c.tax;
            continue;
        }
        ASSERT_EQ(check.items.size(), 1u);
        EXPECT_EQ(check.items[0].formula, c.formula);
        EXPECT_EQ(classify_header_cell("含税金额").kind, ColumnKind::gross_amount);
    }
    auto gross = tables_of(table({"名称|金额|税额|价税合计", "A|100|13|114"}));
    ASSERT_EQ(gross.items.size(), 1u);
    EXPECT_EQ(gross.items[0].formula, "金额 100.00 + 税额 13.00 = 113.00；表中价税合计 114.00；相差 1.00");
}

// The rows sum to 5.00 against a stated 6.00. The label carries a 2 because another table comes
// first; a lone table, as in the last case, has no number.
TEST(PriceTables, TotalsAndLabels) {
    auto two = tables_of(table({"说明", "无"}) +
                         table({"名称|单价|数量|金额", "A|1|2|2", "B|1|3|3", "合计|||6"}));
    ASSERT_EQ(two.items.size(), 1u);
    EXPECT_EQ(two.items[0].kind, "table_total");
    EXPECT_EQ(two.items[0].location, "价格表2合计行");
    EXPECT_EQ(two.items[0].formula, "金额明细合计 5.00；表中合计 6.00；相差 1.00");
    ASSERT_EQ(two.table_totals.size(), 1u);
    // table_totals keeps the stated total, 6.00 as 600 fen, not the recomputed 5.00.
    EXPECT_EQ(static_cast<long long>(two.table_totals[0].total), 600);
    EXPECT_FALSE(two.table_totals[0].has_tax_columns);
    EXPECT_EQ(two.checked_rows, 2u);
    auto third = tables_of(table({"名称|单价|数量|金额", "A|1|2|2", "B|1|3|4"}));
    // Row labels count the header as row 1, so B, where 1 × 3 is not 4, is row 3.
    EXPECT_EQ(third.items[0].location, "价格表第3行");
}

}  // namespace
}  // namespace qm::contract_review
