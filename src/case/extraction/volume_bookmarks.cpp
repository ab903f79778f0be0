/*
 * Works out the bookmark tree of a PDF volume and writes it into the file. Pages run in one
 * sequence of head sections, materials and tail sections, and each start page follows from the
 * lengths before it. Material ranges count from the first material page, so they are shifted by
 * the length of the head. The tree is built completely before the PDF is touched, so a missing
 * range leaves the file as it was.
 */
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "models/connectors/workspace_connector.h"
#include "case/extraction/extraction.h"

namespace qm::extraction {

std::string_view submit_timeline_parts_description() { return connectors::timeline_parts_tool_description(); }

// Refuses both an absent date and an impossible one such as 30 February, which ok() detects.
std::expected<std::chrono::year_month_day, std::string> require_closing_date(
    std::optional<std::chrono::year_month_day> closing_date) {
    if (!closing_date || !closing_date->ok()) return std::unexpected(std::string("结案日期还没填，或不是有效日期。"));
    return *closing_date;
}

namespace {

// Adds in 64 bits and sticks at the largest 32-bit value, so an oversized page count cannot wrap
// round to a small, plausible page number.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t s = static_cast<std::uint64_t>(a) + b;
    return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(s);
}

// An empty alternative counts as absent. The result must equal a key in the ranges map, and it is
// a reference into the entry, so it must not outlive it.
const std::string& lookup_name(const VolumeMaterialEntry& m) {
    if (m.second_alternative && !m.second_alternative->empty()) return *m.second_alternative;
    if (m.first_alternative && !m.first_alternative->empty()) return *m.first_alternative;
    return m.source_name;
}

pdf::OutlineEntry level_one(const std::string& title, std::uint32_t page) {
    return {title, page, true, 0.16, 0.23, 0.32, {}};
}

}  // namespace

// With head sections of 1 and 3 pages, their bookmarks land on pages 1 and 2 and the head is 4
// pages long. A material with range 1 to 5 then starts at page 5, and the tail starts at 4 + 5 + 1
// = 10.
std::expected<std::vector<pdf::OutlineEntry>, std::string> volume_outline(
    const std::vector<VolumeSection>& head, const std::vector<VolumeMaterialEntry>& materials,
    const std::map<std::string, std::pair<std::uint32_t, std::uint32_t>>& ranges,
    const std::map<std::string, std::string>& group_titles, const std::vector<VolumeSection>& tail) {
    std::vector<pdf::OutlineEntry> out;
    std::uint32_t page = 1;
    for (const auto& s : head) {
        out.push_back(level_one(s.title, page));
        // A head section reported with 0 pages still takes up one.
        page = saturating_add(page, std::max<std::uint32_t>(s.pages, 1));
    }
    const std::uint32_t head_pages = page - 1;
    // Indices stay valid when the vector grows, where pointers to its entries would not.
    std::map<std::string, std::size_t> groups;  // group key -> index in `out`
    std::uint32_t last_material_page = 0;
    for (const auto& m : materials) {
        auto range = ranges.find(lookup_name(m));
        if (range == ranges.end()) return std::unexpected("缺少材料页码范围：" + m.source_name);
        const std::uint32_t at = saturating_add(range->second.first, head_pages);
        // The highest end page is kept, so the materials need not come in page order.
        last_material_page = std::max(last_material_page, range->second.second);
        auto g = groups.find(m.group_key);
        // A group's bookmark is created at its first material and takes that material's page.
        // Later materials with the same key join it even when other groups lie between, and a key
        // without a title is shown as it is.
        if (g == groups.end()) {
            auto title = group_titles.find(m.group_key);
            out.push_back(level_one(title == group_titles.end() ? m.group_key : title->second, at));
            g = groups.emplace(m.group_key, out.size() - 1).first;
        }
        out[g->second].children.push_back({m.title, at, false, 0.24, 0.31, 0.40, {}});
    }
    // Without materials the last page is 0, so the tail follows the head directly.
    page = saturating_add(saturating_add(head_pages, last_material_page), 1);
    for (const auto& s : tail) {
        out.push_back(level_one(s.title, page));
        page = saturating_add(page, s.pages);
    }
    return out;
}

std::expected<void, std::string> write_volume_bookmarks(
    const std::filesystem::path& master, const std::vector<VolumeSection>& head,
    const std::vector<VolumeMaterialEntry>& materials,
    const std::map<std::string, std::pair<std::uint32_t, std::uint32_t>>& ranges,
    const std::map<std::string, std::string>& group_titles, const std::vector<VolumeSection>& tail) {
    auto outline = volume_outline(head, materials, ranges, group_titles, tail);
    if (!outline) return std::unexpected(std::move(outline).error());
    auto written = pdf::write_pdf_outline(master, *outline);
    if (written) return {};
    const auto& e = written.error();
    switch (e.step) {
        case pdf::OutlineStep::load: return std::unexpected("读取正本以写入书签失败：" + e.reason);
        case pdf::OutlineStep::page_out_of_range: return std::unexpected("书签页码超出正本范围：" + e.reason);
        case pdf::OutlineStep::catalog_missing: return std::unexpected("正本缺少 PDF Catalog：" + e.reason);
        case pdf::OutlineStep::catalog_invalid: return std::unexpected("正本 PDF Catalog 无效：" + e.reason);
        case pdf::OutlineStep::save: return std::unexpected("保存正本书签失败：" + e.reason);
    }
    // Reached only if the step matches none of the cases above.
    return std::unexpected("保存正本书签失败：" + e.reason);
}

}  // namespace qm::extraction
