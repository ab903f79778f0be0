// The creditors export of a full table (2,000 rows, every column filled)
// as the command builds it — four sheets with their formats, panes, widths
// and autofilters, written to a private file and read back as bytes —
// against a bare libxlsxwriter program that writes the same cells with the
// same formats to a file and reads it back. Reading the table from Feishu
// is left out of both. Rounds alternate which side goes first; the figures
// are medians.
// Goal: the export at most 1.5× the baseline.
// Usage: qm_creditors_workbook_ratio [rounds]   (default 1)
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "projects/bankruptcy/creditors/workbook_export.h"
#include "bench_support.h"
#include "foundation/core/fs.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using namespace bankruptcy::creditors;
constexpr int kRows = 2000;

std::vector<CellMap> table_rows() {
    std::vector<CellMap> rows;
    for (int i = 0; i < kRows; ++i) {
        CellMap row;
        for (const std::string_view column : creditor_columns()) {
            const std::string name(column);
            if (is_amount_column(column)) row[name] = 1000.5 + i;
            else if (name == "初审人" || name == "复核人") row[name] = std::vector<Member>{{"ou_1", "张三"}, {"ou_2", "李四"}};
            else row[name] = name + "，第" + std::to_string(i) + "行";
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

double ours(const std::vector<CellMap>& rows) {
    const auto start = std::chrono::steady_clock::now();
    auto bytes = build_creditors_workbook(rows);
    if (!bytes) bench::die(bytes.error());
    return bench::ms_since(start);
}

const std::vector<std::vector<std::string>> kSheetHeaders = {
    {"序号", "债权人名称", "类别", "是否有生效裁判文书", "债务清册金额", "联系人", "身份证号", "联系电话", "电子邮箱",
     "送达地址", "申报债权性质", "申报债权总额", "申报本金", "申报利息", "申报损害赔偿（违约金）", "申报迟延履行金",
     "申报其他费用", "审核确认债权性质", "审核确认债权总额", "审核确认本金", "审核确认利息",
     "审核确认损害赔偿（违约金）", "审核确认迟延履行金（劣后债权）", "审核确认其他费用", "不予确认之申报与确认债权差额",
     "债权审核备注", "审核状态", "初审人", "复核人"},
    {"序号", "债权人名称", "类别", "申报债权性质", "申报债权总额", "申报本金", "申报利息", "申报损害赔偿（违约金）",
     "申报迟延履行金", "申报其他费用"},
    {"序号", "债权人名称", "联系人", "身份证号", "联系电话", "电子邮箱", "送达地址"},
    {"序号", "债权人名称", "申报债权性质", "申报债权总额", "审核确认债权性质", "审核确认债权总额", "审核确认本金",
     "审核确认利息", "审核确认损害赔偿（违约金）", "审核确认迟延履行金", "审核确认其他费用", "债权审核备注"}};
const char* kSheetNames[] = {"总表", "债权申报登记册", "送达信息表", "债权审核表"};

// The bare writer: the same four sheets with the same cells (texts,
// numbers, joined names, the difference column), the formats made once,
// panes, widths and autofilters, written to a file and read back.
double bare(const fs::path& dir) {
    const auto start = std::chrono::steady_clock::now();
    const fs::path path = dir / "bare.xlsx";
    lxw_workbook* book = workbook_new(path.c_str());
    lxw_format* header = workbook_add_format(book);
    format_set_bold(header);
    format_set_text_wrap(header);
    lxw_format* text = workbook_add_format(book);
    format_set_num_format(text, "@");
    format_set_text_wrap(text);
    lxw_format* money = workbook_add_format(book);
    format_set_num_format(money, "#,##0.00");
    for (int s = 0; s < 4; ++s) {
        const auto& headers = kSheetHeaders[static_cast<std::size_t>(s)];
        lxw_worksheet* ws = workbook_add_worksheet(book, kSheetNames[s]);
        const auto cols = static_cast<lxw_col_t>(headers.size());
        worksheet_freeze_panes(ws, 1, 2);
        for (lxw_col_t c = 0; c < cols; ++c) worksheet_write_string(ws, 0, c, headers[c].c_str(), header);
        worksheet_set_column(ws, 0, 0, 10, nullptr);
        worksheet_set_column(ws, 1, cols - 1, 22, nullptr);
        for (int i = 0; i < kRows; ++i) {
            const auto r = static_cast<lxw_row_t>(i + 1);
            for (lxw_col_t c = 0; c < cols; ++c) {
                std::string column = headers[c];
                if (column == "审核确认迟延履行金") column = "审核确认迟延履行金（劣后债权）";
                if (column == kDifferenceColumn) worksheet_write_number(ws, r, c, 0, money);
                else if (is_amount_column(column)) worksheet_write_number(ws, r, c, 1000.5 + i, money);
                else if (column == "初审人" || column == "复核人") worksheet_write_string(ws, r, c, "张三、李四", text);
                else worksheet_write_string(ws, r, c, (column + "，第" + std::to_string(i) + "行").c_str(), text);
            }
        }
        worksheet_autofilter(ws, 0, 0, kRows, cols - 1);
    }
    if (workbook_close(book) != LXW_NO_ERROR) bench::die("bare workbook failed");
    if (!core::read_file(path)) bench::die("bare read-back failed");
    return bench::ms_since(start);
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    const int rounds = bench::rounds_argument(argc, argv, 1);
    const fs::path dir = bench::make_temp_dir("creditors");
    const auto rows = table_rows();
    const auto samples = bench::alternate(rounds, [&] { return ours(rows); }, [&] { return bare(dir); });
    const double ma = bench::median(samples.ours), mb = bench::median(samples.bare);
    std::printf("creditors export, %d rows: export %.1f ms, bare libxlsxwriter %.1f ms, ratio %.2f (goal <= 1.5)\n",
                kRows, ma, mb, ma / mb);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
