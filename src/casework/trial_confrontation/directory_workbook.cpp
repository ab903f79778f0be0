/*
 * Writes directory entries into an Excel workbook with a separate sheet for each section that has
 * entries, and supplies the labels, time format and sort order that go with them. The writer first
 * distributes the entries over the three known sections and checks the amounts, and only then
 * opens a workbook. A shared column table decides through bit masks which columns a sheet shows
 * and how each value is read. Rows keep the order in which the caller passes the entries, so
 * sorting is a separate step to be done beforehand.
 */
#include "casework/trial_confrontation/directory_workbook.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "casework/trial_confrontation/xlsx_book_internal.h"

namespace qm::trial_confrontation {

namespace {

using Entry = DirectoryExportEntry;

// Follows the order of the sheets; an unknown section sorts last.
int section_rank(std::string_view s) {
    if (s == "contact") return 0;
    if (s == "schedule") return 1;
    if (s == "guide") return 2;
    return 3;
}

// One possible column. `mask` is tested against the section bits in write_directory_workbook: 1
// for contact, 2 for schedule, 4 for guide. A mask of 3 shows the column on the first two sheets,
// 7 on all three.
struct DirectoryColumn {
    std::string_view title;
    double width;
    unsigned mask;
    std::function<std::string(const Entry&)> value;
};

// The table order is the left-to-right order on the sheets. It is built once and never changed, so
// pointers to its elements stay valid.
const std::vector<DirectoryColumn>& columns() {
    static const std::vector<DirectoryColumn> table = {
        {"类型", 10, 8, [](const Entry& e) { return directory_section_label(e.section); }},
        {"省份", 10, 7, [](const Entry& e) { return optional_text(e.province); }},
        {"城市", 10, 7, [](const Entry& e) { return optional_text(e.city); }},
        {"区县", 10, 7, [](const Entry& e) { return optional_text(e.district); }},
        {"上级机构", 24, 7, [](const Entry& e) { return optional_text(e.superior); }},
        {"机构", 28, 7, [](const Entry& e) { return e.institution_name; }},
        {"机构类型", 10, 7, [](const Entry& e) { return e.institution_type; }},
        {"机构地址", 30, 7, [](const Entry& e) { return optional_text(e.address); }},
        {"部门", 16, 3, [](const Entry& e) { return e.dept; }},
        {"用途", 16, 1, [](const Entry& e) { return e.purpose; }},
        {"电话", 18, 3, [](const Entry& e) { return e.phone; }},
        {"分机", 8, 3, [](const Entry& e) { return e.extension; }},
        {"号码类型", 10, 1, [](const Entry& e) { return directory_phone_kind_label(e.phone_kind); }},
        {"联系人", 10, 3, [](const Entry& e) { return e.contact_person; }},
        {"职务", 10, 3, [](const Entry& e) { return e.position; }},
        {"房间", 10, 3, [](const Entry& e) { return e.room; }},
        {"接待时间", 20, 2, [](const Entry& e) { return e.reception_hours; }},
        {"有效期起", 12, 2, [](const Entry& e) { return e.valid_from; }},
        {"有效期止", 12, 2, [](const Entry& e) { return e.valid_until; }},
        {"标题", 24, 4, [](const Entry& e) { return e.title; }},
        {"分类", 10, 4, [](const Entry& e) { return e.category; }},
        {"正文", 60, 4, [](const Entry& e) { return e.body; }},
        {"依据", 20, 4, [](const Entry& e) { return e.basis; }},
        {"发布日期", 12, 4, [](const Entry& e) { return e.published_on; }},
        {"备注", 20, 3, [](const Entry& e) { return e.remark; }},
        {"来源", 10, 7, [](const Entry& e) { return directory_source_label(e.source_kind); }},
        {"来源名称", 20, 7, [](const Entry& e) { return e.source_name; }},
        {"来源链接", 24, 7, [](const Entry& e) { return e.source_link; }},
        {"提供人", 10, 7, [](const Entry& e) { return e.provider; }},
        {"确认有效人数", 8, 7, [](const Entry& e) { return std::to_string(e.confirmations); }},
        {"最近确认", 16, 7, [](const Entry& e) { return format_directory_time(e.last_confirmed_at); }},
        {"打不通人数", 8, 7, [](const Entry& e) { return std::to_string(e.failures); }},
        {"上传时间", 16, 7, [](const Entry& e) { return format_directory_time(e.uploaded_at); }},
        {"更新时间", 16, 7, [](const Entry& e) { return format_directory_time(e.updated_at); }},
    };
    return table;
}

// Excel's limit for the text of one cell.
constexpr size_t kMaxCellChars = 32767;
constexpr std::string_view kCutMark = "…（超长已截断）";

// Cuts by Unicode scalars, not bytes, so no character is split. The mark has 8 scalars, so an
// overlong text keeps its first 32759 and the result is exactly 32767 long.
std::string cell_text(std::string value) {
    if (core::count_scalars(value) <= kMaxCellChars) return value;
    return std::string(core::prefix_scalars(value, kMaxCellChars - core::count_scalars(kCutMark))) + std::string(kCutMark);
}

}  // namespace

// Also supplies the sheet names, so the labels of the three exported sections must stay distinct
// and valid as Excel sheet names.
std::string directory_section_label(std::string_view s) {
    if (s == "guide") return "办事须知";
    if (s == "schedule") return "接待安排";
    if (s == "contact") return "联系方式";
    return "其他";
}

// An unknown kind is returned unchanged, so a new one shows up under its raw key instead of
// vanishing.
std::string directory_source_label(std::string_view k) {
    if (k == "handbook") return "律协手册";
    if (k == "official") return "官方公布";
    if (k == "user") return "用户上传";
    if (k == "xhs") return "小红书";
    return std::string(k);
}

std::string directory_phone_kind_label(std::string_view k) {
    if (k == "fax") return "传真";
    if (k == "mobile") return "手机";
    if (k == "hotline") return "热线";
    if (k == "landline") return "座机";
    if (k == "tollfree") return "400/800";
    return std::string(k);
}

// Shows an RFC 3339 time in Shanghai time to the minute: 16:30 UTC becomes 00:30 on the next day.
// Text that cannot be parsed or converted is returned as it came.
std::string format_directory_time(std::string_view text) {
    const auto t = core::parse_rfc3339(text);
    if (!t) return std::string(text);
    const auto local = core::to_zone(*t, "Asia/Shanghai");
    if (!local) return std::string(text);
    return fmt::format("{} {:02}:{:02}", local->date_text(), local->hour, local->minute);
}

// An absent value and an empty string become the same, in cells as well as in sorting.
std::string optional_text(const std::optional<std::string>& value) { return value.value_or(std::string()); }

void sort_directory_entries(std::vector<Entry>& entries) {
    // Compares by place, then institution, then section, so the entries of one institution stay
    // together with contacts first. Strings compare by bytes, and an absent province, being empty,
    // comes first. The id at the end settles ties.
    auto key = [](const Entry& e) {
        return std::make_tuple(optional_text(e.province), optional_text(e.city), optional_text(e.superior),
                               e.institution_name, section_rank(e.section), e.dept, e.title, e.label, e.id);
    };
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) { return key(a) < key(b); });
}

std::expected<std::string, std::string> write_directory_workbook(const std::vector<Entry>& entries) {
    const std::string failed = "无法生成 Excel 文件";
    struct Section {
        std::string_view key;
        unsigned bit;
    };
    // The bits must agree with the masks in the column table, and the array order is the order of
    // the sheets.
    constexpr Section sections[] = {{"contact", 1}, {"schedule", 2}, {"guide", 4}};
    // Holds pointers into the caller's vector, not copies. An entry whose section matches none of
    // the three keys is left out.
    std::vector<std::vector<const Entry*>> chosen(3);
    for (size_t i = 0; i < 3; ++i) {
        for (const Entry& e : entries) {
            if (e.section == sections[i].key) chosen[i].push_back(&e);
        }
        // A sheet has 1048576 rows and the header takes one. The check precedes any writing, so an
        // oversized section fails early with its own message.
        if (chosen[i].size() > 1048575) return std::unexpected(std::string("条目超过 Excel 一张表的行数上限，请改导出 CSV"));
    }
    // Also covers a list whose entries all belong to other sections. It ensures that the workbook
    // gets at least one sheet.
    if (std::all_of(chosen.begin(), chosen.end(), [](const auto& list) { return list.empty(); })) {
        return std::unexpected(std::string("没有可导出的条目"));
    }
    XlsxBook book;
    if (!book.get()) return std::unexpected(failed);
    lxw_format* header = workbook_add_format(book.get());
    format_set_bold(header);
    lxw_format* text = workbook_add_format(book.get());
    // The text format keeps phone numbers, extensions and dates as typed, even when a cell is
    // edited later in Excel; leading zeros survive.
    format_set_num_format(text, "@");
    for (size_t i = 0; i < 3; ++i) {
        if (chosen[i].empty()) continue;
        const std::string name = directory_section_label(sections[i].key);
        lxw_worksheet* ws = workbook_add_worksheet(book.get(), name.c_str());
        if (!ws) return std::unexpected(failed);
        worksheet_freeze_panes(ws, 1, 0);
        std::vector<const DirectoryColumn*> shown;
        for (const DirectoryColumn& c : columns()) {
            if (c.mask & sections[i].bit) shown.push_back(&c);
        }
        for (lxw_col_t col = 0; col < shown.size(); ++col) {
            if (worksheet_write_string(ws, 0, col, std::string(shown[col]->title).c_str(), header) != LXW_NO_ERROR ||
                worksheet_set_column(ws, col, col, shown[col]->width, nullptr) != LXW_NO_ERROR) {
                return std::unexpected(failed);
            }
        }
        lxw_row_t row = 1;
        for (const Entry* e : chosen[i]) {
            for (lxw_col_t col = 0; col < shown.size(); ++col) {
                // The value function returns the text ready for display; shortening comes last, so
                // it applies to each column alike.
                const std::string value = cell_text(shown[col]->value(*e));
                if (value.empty()) continue;
                if (worksheet_write_string(ws, row, col, value.c_str(), text) != LXW_NO_ERROR) return std::unexpected(failed);
            }
            ++row;
        }
        // `row` is one past the last entry: five entries leave it at 6, and the filter spans rows
        // 0 to 5. Empty sections were skipped above, so at least one entry lies below the header.
        if (worksheet_autofilter(ws, 0, 0, row - 1, static_cast<lxw_col_t>(shown.size() - 1)) != LXW_NO_ERROR) {
            return std::unexpected(failed);
        }
    }
    auto bytes = book.finish();
    // The detail of the error is replaced by the same general message as the other write failures.
    if (!bytes) return std::unexpected(failed);
    return std::move(*bytes);
}

}  // namespace qm::trial_confrontation
