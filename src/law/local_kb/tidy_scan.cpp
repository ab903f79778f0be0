/*
 * Builds a tidy plan in two passes without changing any file. The first proposes moving loose
 * Markdown files at the root into raw/notes; the second goes through raw/notes, tallies opinion
 * notes and lists law notes with a doubtful validity or check date. Both take their entries from
 * list_folder, and check dates become day numbers so that age is a plain subtraction. A folder
 * that cannot be listed fails the whole scan, while a single unreadable note is passed over.
 */
#include "law/local_kb/tidy_scan.h"
#include "law/local_kb/capture_preview.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>

#include "foundation/core/utf8.h"
#include "law/local_kb/validity.h"
#include "foundation/core/fs.h"
#include "foundation/core/trim.h"

namespace qm::local_kb {

namespace fs = std::filesystem;

// The limit of 30 days named in this text is applied by the comparison with 31 at the end of the
// scan; the two must change together.
const std::string_view kKbTidyStandards =
    "整理标准：①只动知识库根目录内；②确认后才写盘；③公众号/网页=参考观点，不作法源；④法规按版本时间线管理，"
    "失效标 historical；⑤不每次全库外核，仅对缺时效元数据或超过 30 天未核验的法规列入增量核验队列（元典 / "
    "https://flk.npc.gov.cn/）；⑥案例与参考文章只保证可追溯存在，由律师选用。";

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Days since 1970-01-01 in the Gregorian calendar. For that date itself: year 1969, era 4, doy
// 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
    // The year is taken to start in March, which puts the leap day last; January and February
    // belong to the year before.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 to round down.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Accepts exactly YYYY-MM-DD and a day that exists. The length is tested first, which keeps the
// fixed positions below in range.
std::optional<std::int64_t> day_number(std::string_view ymd) {
    if (ymd.size() != 10 || ymd[4] != '-' || ymd[7] != '-') return std::nullopt;
    int parts[3] = {0, 0, 0};
    // Start and length of the year, month and day within the text.
    const size_t at[3][2] = {{0, 4}, {5, 2}, {8, 2}};
    for (int i = 0; i < 3; ++i) {
        for (size_t k = 0; k < at[i][1]; ++k) {
            const char c = ymd[at[i][0] + k];
            if (c < '0' || c > '9') return std::nullopt;
            parts[i] = parts[i] * 10 + (c - '0');
        }
    }
    // February is allowed 29 here and the leap rule is applied afterwards: 2024-02-29 passes,
    // 2023-02-29 does not.
    static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (parts[1] < 1 || parts[1] > 12 || parts[2] < 1 || static_cast<unsigned>(parts[2]) > kDays[parts[1] - 1]) return std::nullopt;
    const bool leap = (parts[0] % 4 == 0 && parts[0] % 100 != 0) || parts[0] % 400 == 0;
    if (parts[1] == 2 && parts[2] == 29 && !leap) return std::nullopt;
    return days_from_civil(parts[0], static_cast<unsigned>(parts[1]), static_cast<unsigned>(parts[2]));
}

std::expected<std::vector<fs::directory_entry>, LocalKbError> list_folder(const fs::path& folder) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
    // An error while opening or stepping discards what was gathered, so no plan is built from half
    // a listing.
    if (ec) return std::unexpected(LocalKbError::io(ec.value()));
    // Directory order is whatever the file system gives; a stable order keeps plans comparable.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    return out;
}

// For comparing and showing names. The result can differ from the name on disk when that is not
// valid UTF-8, so files are opened through e.path().
std::string name_text(const fs::directory_entry& e) { return core::to_valid_utf8_lossy(e.path().filename().string()); }

}  // namespace

std::expected<KbTidyPlan, LocalKbError> scan_kb_tidy_plan(const fs::path& root, const core::Clock& clock) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return std::unexpected(LocalKbError::of(LocalKbError::Kind::RootNotDirectory, root.string()));
    KbTidyPlan plan;
    auto entries = list_folder(root);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& e : *entries) {
        const std::string name = name_text(e);
        if (name == "00_ARCHIVE" || name == "_inbox" || name == ".quillmark" || name == "raw" || name == "wiki") continue;
        if (!fs::is_regular_file(e.path(), ec) || e.path().extension() != ".md") continue;
        // These stay at the root and are only tallied as skipped.
        if (name == "AGENTS.md" || name == "CLAUDE.md" || name == "gap-log.md" || name == "log.md") {
            ++plan.skipped;
            continue;
        }
        // Both paths are relative to the root. For draft.md the target is "raw/notes/[参考文章]
        // draft.md", a mark that the second pass recognises as an opinion note.
        plan.items.push_back({name, "raw/notes/[参考文章] " + name, "根目录散落文稿 → 参考观点 L1（不升 Wiki）", "move_and_stamp"});
    }
    // Set before the early return below, so a base without raw/notes still carries the standards.
    plan.standards_note = std::string(kKbTidyStandards);
    const fs::path notes = root / "raw" / "notes";
    if (!fs::is_directory(notes, ec)) return plan;
    const auto today = core::to_local(clock.now());
    const std::int64_t today_day = days_from_civil(today.year, today.month, today.day);
    auto listed = list_folder(notes);
    if (!listed) return std::unexpected(listed.error());
    for (const auto& e : *listed) {
        // A link is not read: it may point outside the knowledge base.
        if (!fs::is_regular_file(e.symlink_status(ec)) || e.path().extension() != ".md") continue;
        const std::string name = name_text(e);
        const std::string relative = "raw/notes/" + name;
        // Tested before the opinion marks, so a name bearing both is left out of opinion_notes.
        if (contains(relative, "[研究笔记]")) continue;
        if (contains(relative, "[参考文章]") || contains(relative, "参考观点")) {
            ++plan.opinion_notes;
            continue;
        }
        auto read = core::read_file(e.path());
        if (!read || !core::is_valid_utf8(*read)) continue;
        const std::string& text = *read;
        // Any one hint is enough. The two text searches cover the whole note, body included, and
        // the rest go by the file name.
        const bool law_like = note_header_value(text, "material_type") == "regulation" ||
                              contains(text, "material_type: regulation") ||
                              contains(text, "material_type: \"regulation\"") || contains(relative, "条例") ||
                              contains(relative, "司法解释") || contains(relative, "实施细则") ||
                              contains(relative, "法典") || contains(relative, "法_") || name.ends_with("法.md");
        if (!law_like) continue;
        const std::string title = note_header_value(text, "title").value_or(name);
        // Each branch that reports ends the work on that note, so a note appears in law_review at
        // most once.
        auto report = [&](std::string_view issue, std::string_view action) {
            plan.law_review.push_back({relative, title, std::string(issue), std::string(action)});
        };
        if (const auto validity = kb_entry_validity(text)) {
            // A note already marked as a historical version needs no action; one marked as
            // inactive does.
            if (validity->kind == KbEntryValidity::Kind::HistoricalVersion) continue;
            report("inactive_or_not_current", "mark_historical_research_only");
            continue;
        }
        const auto scope = note_header_value(text, "validity_scope");
        if (scope == "historical_research_only") continue;
        // Metadata is missing only if the header key, a body line with either colon, and
        // validity_scope are all absent.
        if (!note_header_value(text, "时效性") && !contains(text, "时效性：") && !contains(text, "时效性:") && !scope) {
            report("missing_validity_metadata", "queue_incremental_check");
            continue;
        }
        const auto checked = note_header_value(text, "law_checked_at");
        if (!checked) {
            report("never_checked", "queue_incremental_check");
            continue;
        }
        // Keeps the date part of a value such as "2025-01-01 10:00:00". A date that cannot be read
        // counts as stale.
        const auto day = day_number(core::prefix_scalars(*checked, 10));
        // Checked on 2025-01-01, a note is 30 days old on 01-31 and passes; on 02-01 it is 31 days
        // old and is reported.
        if (!day || today_day - *day >= 31) report("stale_check", "queue_incremental_check");
    }
    return plan;
}

}  // namespace qm::local_kb
