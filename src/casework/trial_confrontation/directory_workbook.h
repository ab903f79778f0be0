// The shared directory's export as a workbook: entries in a stable order,
// one sheet per section (联系方式, 接待安排, 办事须知) with the columns of
// that section, every value written as text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::trial_confrontation {

struct DirectoryExportEntry {
    std::string section;  // contact, schedule, guide or another key
    std::string dept, title, label, id;
    std::string purpose, phone, extension, phone_kind, contact_person, position, room, reception_hours;
    std::string valid_from, valid_until, category, body, basis, published_on, remark;
    std::string source_kind, source_name, source_link, provider;
    long long confirmations = 0, failures = 0;
    std::string last_confirmed_at, uploaded_at, updated_at;
    // The institution and its superior.
    std::string institution_name, institution_type;
    std::optional<std::string> address, province, city, district, superior;
};

std::string directory_section_label(std::string_view section);
std::string directory_source_label(std::string_view kind);
std::string directory_phone_kind_label(std::string_view kind);
// RFC 3339 shown in Asia/Shanghai as "%Y-%m-%d %H:%M"; other text unchanged.
std::string format_directory_time(std::string_view text);
std::string optional_text(const std::optional<std::string>& value);

// Province, city, superior, institution, section, then dept, title, label, id.
void sort_directory_entries(std::vector<DirectoryExportEntry>& entries);
// The workbook's bytes, or "没有可导出的条目", the row-limit text or
// "无法生成 Excel 文件".
std::expected<std::string, std::string> write_directory_workbook(const std::vector<DirectoryExportEntry>& entries);

}  // namespace qm::trial_confrontation
