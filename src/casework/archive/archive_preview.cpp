/*
 * Collects what still has to be filled in before a case is archived, judges manual placements and
 * loads a draft volume for preview. The finding functions return finished sentences for the user,
 * and an empty list means that their own check has no objection. The material check on volume
 * units merely extracts the catalog ids and hands them to the check on ids. No function keeps
 * state between calls, so they can be called in any order.
 */
#include "casework/archive/archive_preview.h"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <set>
#include <system_error>

#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"

namespace qm::archive {

namespace {

constexpr std::string_view kPending = "〔待确认〕";

// Digits only, 1..max long.
std::optional<int> number(std::string_view text, std::size_t max_digits) {
    // The length cap also keeps the value far inside the range of int, since callers ask for at
    // most 4 digits.
    if (text.empty() || text.size() > max_digits) return std::nullopt;
    int value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops without an error at the first character it can't use, so "1x" is refused
    // only by comparing the end pointer.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// A calendar date written year-month-day ("%Y-%m-%d"; month and day may
// drop their leading zero).
bool is_calendar_date(std::string_view text) {
    const std::size_t first = text.find('-');
    const std::size_t second = first == std::string_view::npos ? first : text.find('-', first + 1);
    if (second == std::string_view::npos) return false;
    const auto y = number(text.substr(0, first), 4);
    const auto m = number(text.substr(first + 1, second - first - 1), 2);
    const auto d = number(text.substr(second + 1), 2);
    // from_chars accepts a minus sign: "2024-1--5" gives a day of -5. It must be refused here,
    // before the casts to unsigned.
    if (!y || !m || !d || *m < 1 || *d < 1) return false;
    const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                          std::chrono::day(static_cast<unsigned>(*d))};
    // Rejects month 13 and days the month lacks, such as 2023-2-29.
    return ymd.ok();
}

// At most one finding per text: blank, whitespace included, is tested first, and a placeholder
// anywhere in the text is enough for the second.
void summary_text_finding(std::vector<std::string>& out, std::string_view label, std::string_view text) {
    if (core::trim_unicode_whitespace(text).empty()) {
        out.push_back(std::string(label) + "还是空的。没有内容可填“无”。");
    } else if (text.find(kPending) != std::string_view::npos) {
        out.push_back(std::string(label) + "里还有〔待确认〕，请改成实际内容或“无”。");
    }
}

// Material that is unsorted or excluded fills no catalog position, so it can't satisfy a required
// item.
bool counts_as_assignment(std::string_view id) { return !id.empty() && id != "unclassified" && id != "exclude"; }

}  // namespace

std::vector<std::string> archive_summary_findings(std::string_view closed_on, std::string_view dispute_evaluation,
                                                  std::string_view lessons_learned) {
    std::vector<std::string> out;
    // The date is not trimmed, unlike the two texts: "2024-1-5" followed by a space counts as
    // invalid.
    if (!is_calendar_date(closed_on)) out.emplace_back("结案日期还没填，或不是有效日期。");
    summary_text_finding(out, "争点评价", dispute_evaluation);
    summary_text_finding(out, "经验教训", lessons_learned);
    return out;
}

std::vector<std::string> archive_missing_material_findings(const std::vector<CatalogItem>& catalog,
                                                           const std::vector<std::string>& assigned_item_ids,
                                                           const std::map<std::string, std::string>& reasons) {
    std::set<std::string> assigned;
    for (const std::string& id : assigned_item_ids) {
        if (counts_as_assignment(id)) assigned.insert(id);
    }
    std::vector<std::string> out;
    for (const CatalogItem& item : catalog) {
        if (item.need != CatalogNeed::required || assigned.contains(item.code)) continue;
        const auto reason = reasons.find(item.code);
        // A reason of nothing but whitespace does not excuse a missing item.
        if (reason != reasons.end() && !core::trim_unicode_whitespace(reason->second).empty()) continue;
        out.push_back(item.name + "：材料缺失，请补充材料或填写缺失原因。");
    }
    return out;
}

std::vector<std::string> archive_missing_material_findings(const std::vector<CatalogItem>& catalog,
                                                           const std::vector<ArchiveVolumeUnit>& units,
                                                           const std::map<std::string, std::string>& reasons) {
    std::vector<std::string> ids;
    // Several units may share a catalog id; the set built in the other overload absorbs
    // duplicates.
    for (const ArchiveVolumeUnit& u : units) ids.push_back(u.catalog_item_id);
    return archive_missing_material_findings(catalog, ids, reasons);
}

bool is_unique_manual_placement(const std::vector<ArchiveVolumeUnit>& units, const ArchivePlacementRecord& record) {
    // Also guarantees that front() below has an element.
    if (record.material_ids.size() != 1 || record.material_flagged) return false;
    // One manual source is enough, but the accepted values differ: remembered placements count
    // only as the second source.
    const bool manual_first = record.first_source == "manual" || record.first_source == "manual:both";
    const bool manual_second = record.second_source == "manual" || record.second_source == "memory:path" ||
                               record.second_source == "memory:unit";
    if (!manual_first && !manual_second) return false;
    const std::string& material = record.material_ids.front();
    // Counts units, not mentions, so a unit listing the material twice counts once. No holder or
    // two holders both give false.
    const auto holders = std::count_if(units.begin(), units.end(), [&](const ArchiveVolumeUnit& u) {
        return std::find(u.member_ids.begin(), u.member_ids.end(), material) != u.member_ids.end();
    });
    return holders == 1;
}

std::expected<std::string, std::string> read_draft_volume_file(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload turns a vanished file into a message instead of an exception.
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(std::string("整卷预览已失效"));
    if (size == 0 || size > kMaxDraftVolumeBytes) return std::unexpected(std::string("草稿整卷超出可预览范围，请重新预览"));
    // Read no more than the window allows, even if the file grows meanwhile.
    auto bytes = core::read_file_prefix(path, kMaxDraftVolumeBytes + 1);
    // The one extra byte requested reveals growth: a file exactly at the limit passes, while one
    // that grew past it after the size check returns limit + 1 bytes and is refused.
    if (!bytes || bytes->size() > kMaxDraftVolumeBytes) return std::unexpected(std::string("读取整卷预览失败"));
    return std::move(*bytes);
}

}  // namespace qm::archive
