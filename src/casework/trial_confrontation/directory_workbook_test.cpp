/*
 * Exercises the directory workbook: the sort order, the sheets and columns written, the text
 * conversions and the refusal to export nothing. The written bytes are opened again as a zip
 * archive in memory, and the XML inside is turned back into sheet names and rows of cell texts,
 * which the expectations then compare.
 */
#include "casework/trial_confrontation/directory_workbook.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <zip.h>

#include <map>

#include "foundation/core/utf8.h"

namespace qm::trial_confrontation {
namespace {

using Entry = DirectoryExportEntry;

// Every field not set here stays empty, so a test names only the values it depends on.
Entry entry(std::string section, std::string institution, std::string id) {
    Entry e;
    e.section = std::move(section);
    e.institution_name = std::move(institution);
    e.institution_type = "法院";
    e.id = std::move(id);
    return e;
}

// Each sheet's name and the texts of its first row and second row.
struct Sheets {
    std::vector<std::string> names;
    // Keyed by the sheet's displayed name. Row 0 is the header row, and each cell is kept as its
    // reference and text, such as "A1=省份".
    std::map<std::string, std::vector<std::vector<std::string>>> rows;  // by sheet file
};

// The size from zip_stat sets the buffer before reading. An entry that does not exist gives an
// empty string.
std::string read_entry(zip_t* zip, const char* name) {
    zip_stat_t st;
    if (zip_stat(zip, name, 0, &st) != 0) return {};
    std::string out(st.size, '\0');
    zip_file_t* f = zip_fopen(zip, name, 0);
    zip_fread(f, out.data(), st.size);
    zip_fclose(f);
    return out;
}

Sheets read_sheets(const std::string& bytes) {
    Sheets out;
    zip_error_t error;
    // The 0 leaves ownership of the buffer with the caller, so bytes must stay alive until
    // zip_close.
    zip_t* zip = zip_open_from_source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error), ZIP_RDONLY, &error);
    if (!zip) return out;
    pugi::xml_document workbook, strings;
    const std::string wb = read_entry(zip, "xl/workbook.xml"), ss = read_entry(zip, "xl/sharedStrings.xml");
    workbook.load_buffer(wb.data(), wb.size());
    strings.load_buffer(ss.data(), ss.size());
    std::vector<std::string> shared;
    // A cell stores an index into this list, so the order of the si elements must be kept.
    for (pugi::xml_node si : strings.document_element().children("si")) shared.push_back(si.child("t").text().get());
    int n = 0;
    for (pugi::xml_node s : workbook.document_element().child("sheets").children("sheet")) {
        out.names.push_back(s.attribute("name").value());
        // Relies on the sheet files being numbered from 1 in the order the workbook lists them.
        const std::string file = "xl/worksheets/sheet" + std::to_string(++n) + ".xml";
        const std::string xml = read_entry(zip, file.c_str());
        pugi::xml_document sheet;
        sheet.load_buffer(xml.data(), xml.size());
        for (pugi::xml_node row : sheet.document_element().child("sheetData").children("row")) {
            std::vector<std::string> cells;
            for (pugi::xml_node c : row.children("c")) {
                // The cell value is taken as a shared string index. at() throws on an index out of
                // range, so this reader suits only sheets whose cells are all shared text.
                cells.push_back(std::string(c.attribute("r").value()) + "=" + shared.at(c.child("v").text().as_int()));
            }
            out.rows[s.attribute("name").value()].push_back(cells);
        }
    }
    zip_close(zip);
    return out;
}

TEST(DirectoryWorkbook, EntriesAreOrderedByPlaceInstitutionAndSection) {
    std::vector<Entry> entries = {entry("guide", "乙院", "3"), entry("contact", "乙院", "2"), entry("schedule", "甲院", "1"),
                                  entry("other", "乙院", "0"), entry("contact", "甲院", "5")};
    entries[0].province = "浙江";
    entries[1].province = "浙江";
    entries[3].province = "浙江";
    sort_directory_entries(entries);
    std::vector<std::string> ids;
    for (const Entry& e : entries) ids.push_back(e.id);
    // The two entries without a province (5, 1) come before 浙江. Within one institution the
    // sections run contact, schedule, guide, and then the unknown key, which puts 0 last.
    EXPECT_EQ(ids, (std::vector<std::string>{"5", "1", "2", "3", "0"}));
}

TEST(DirectoryWorkbook, EachSectionGetsItsSheetAndColumns) {
    Entry guide = entry("guide", "杭州中院", "g1");
    // Longer than the 32767 characters an Excel cell can hold, to force the cut checked at the end
    // of this test.
    guide.body = std::string(40000, 'x');
    guide.updated_at = "2024-05-01T02:30:00Z";
    // There is no month 13, so this text must reach the sheet unchanged.
    guide.uploaded_at = "2024-13-45";
    Entry contact = entry("contact", "杭州中院", "c1");
    contact.phone_kind = "tollfree";
    contact.phone = "0571";
    Entry other_kind = contact;
    other_kind.phone_kind = "卫星";
    other_kind.id = "c2";
    const auto bytes = write_directory_workbook({contact, other_kind, guide, entry("other", "x", "o")});
    ASSERT_TRUE(bytes) << bytes.error();
    const Sheets sheets = read_sheets(*bytes);
    // No schedule entry was given, so that sheet is absent, and the entry with the unknown section
    // adds none.
    EXPECT_EQ(sheets.names, (std::vector<std::string>{"联系方式", "办事须知"}));
    auto titles = [&](const std::string& sheet) {
        std::vector<std::string> out;
        for (const std::string& cell : sheets.rows.at(sheet).at(0)) out.push_back(cell.substr(cell.find('=') + 1));
        return out;
    };
    EXPECT_EQ(titles("办事须知"), (std::vector<std::string>{"省份", "城市", "区县", "上级机构", "机构", "机构类型", "机构地址", "标题",
                                                            "分类", "正文", "依据", "发布日期", "来源", "来源名称", "来源链接",
                                                            "提供人", "确认有效人数", "最近确认", "打不通人数", "上传时间",
                                                            "更新时间"}));
    const auto contact_titles = titles("联系方式");
    for (const char* t : {"部门", "用途", "电话", "分机", "号码类型", "联系人", "职务", "房间", "备注"}) {
        EXPECT_NE(std::find(contact_titles.begin(), contact_titles.end(), t), contact_titles.end()) << t;
    }
    EXPECT_EQ(std::find(contact_titles.begin(), contact_titles.end(), "接待时间"), contact_titles.end());
    const auto& contact_rows = sheets.rows.at("联系方式");
    auto has = [](const std::vector<std::string>& row, const std::string& text) {
        // The leading "=" anchors the match at the start of the cell's text, so "H2=卫星" matches
        // but a longer text that merely ends in 卫星 does not.
        return std::any_of(row.begin(), row.end(), [&](const std::string& c) { return c.ends_with("=" + text); });
    };
    EXPECT_TRUE(has(contact_rows.at(1), "400/800"));
    EXPECT_TRUE(has(contact_rows.at(2), "卫星"));
    const auto& guide_row = sheets.rows.at("办事须知").at(1);
    // 02:30 UTC is 10:30 in Asia/Shanghai, eight hours ahead.
    EXPECT_TRUE(has(guide_row, "2024-05-01 10:30"));
    EXPECT_TRUE(has(guide_row, "2024-13-45"));
    // The 8 characters of the cut mark count towards the limit: 32759 + 8 = 32767.
    EXPECT_TRUE(has(guide_row, std::string(32759, 'x') + "…（超长已截断）"));
}

TEST(DirectoryWorkbook, NothingToExport) {
    EXPECT_EQ(write_directory_workbook({}).error(), "没有可导出的条目");
    // A list holding only entries of an unknown section is refused like an empty one.
    EXPECT_EQ(write_directory_workbook({entry("other", "x", "1")}).error(), "没有可导出的条目");
    EXPECT_EQ(directory_source_label("xhs"), "小红书");
    EXPECT_EQ(directory_source_label(""), "");
    EXPECT_EQ(directory_section_label("misc"), "其他");
}

}  // namespace
}  // namespace qm::trial_confrontation
