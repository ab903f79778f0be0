/*
 * Reads dates out of text and builds the listings offered for a choice. extract_dates and
 * month_dates split the work: the first reads dates with a day, the second those with only a year
 * and month, represented by the first of the month. summarize_sources calls them separately for
 * each sentence, so it still knows which bounds of a document's span have a real day. One name
 * counter runs through all its documents and makes repeated display names distinct. describe_parts
 * and chart_style_choices are independent of the date code.
 */
#include "documents/timeline_chart/pick.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "documents/timeline_chart/source_reading.h"
#include "documents/timeline_chart/svg_parts.h"

namespace qm::timeline_chart {

using core::Json;
using core::Regex;

namespace {

// The separators may be mixed, and a closing "日" is neither required nor consumed. The year must
// begin with 19 or 20.
const Regex& full_date() {
    static const Regex re = Regex::must("((?:19|20)\\d{2})\\s*[-/.年]\\s*(\\d{1,2})\\s*[-/.月]\\s*(\\d{1,2})", "full date");
    return re;
}
const Regex& short_dotted_date() {
    static const Regex re = Regex::must("(\\d{2})\\s*[.]\\s*(\\d{1,2})\\s*[.]\\s*(\\d{1,2})", "short dotted date");
    return re;
}
const Regex& year_month() {
    static const Regex re = Regex::must("((?:19|20)\\d{2})\\s*年\\s*(\\d{1,2})\\s*月", "year month");
    return re;
}
const Regex& cn_full_date() {
    static const Regex re = Regex::must("(20\\d{2})\\s*年\\s*(\\d{1,2})\\s*月\\s*(\\d{1,2})\\s*日", "cn full date");
    return re;
}
const Regex& material_prefix() {
    static const Regex re = Regex::must("^材料[一二三四五六七八九十0-9]+[-_]?", "material prefix");
    return re;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The whole string must be a number: an empty string, trailing characters or a value too large for
// int give none.
std::optional<int> int_of(std::string_view s) {
    int v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Returns none for days the calendar lacks, such as 2023-02-30. Month and day should have few
// digits, as the patterns here ensure with at most two, because chrono::month and chrono::day hold
// only small values reliably.
std::optional<Date> real_day(std::string_view y, std::string_view m, std::string_view d, int year_offset = 0) {
    const auto yy = int_of(y), mm = int_of(m), dd = int_of(d);
    if (!yy || !mm || !dd || *mm < 1 || *dd < 1) return std::nullopt;
    const Date date{std::chrono::year{*yy + year_offset}, std::chrono::month{static_cast<unsigned>(*mm)},
                    std::chrono::day{static_cast<unsigned>(*dd)}};
    if (!date.ok()) return std::nullopt;
    return date;
}

// The match of `re` that begins exactly at `pos`, if any.
std::optional<core::RegexMatch> match_at(const Regex& re, std::string_view text, std::size_t pos) {
    // find searches forward from `pos`, so a match that begins later has to be rejected here.
    auto m = re.find(text, pos);
    if (!m || m->start != pos) return std::nullopt;
    return m;
}

std::string hyphen_date(const Date& d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return buf;
}

}  // namespace

std::vector<Date> month_dates(std::string_view text) {
    static const Regex day_follows = Regex::must("^\\s*\\d{1,2}\\s*日", "day after year month");
    static const Regex count_follows = Regex::must("^\\s*个", "count after year month");
    std::vector<Date> out;
    for (const core::RegexMatch& m : year_month().find_all(text)) {
        // A digit before the year means it is the tail of a longer number, as in "12023年5月".
        if (m.start > 0 && digit(text[m.start - 1])) continue;
        // Cutting the text at the end of the match lets the ^ of both patterns anchor there.
        const std::string_view after = text.substr(m.end);
        // A day after the month makes it a full date, which extract_dates reads by itself; taking
        // it here too would add a false first of the month.
        if (day_follows.is_match(after) || count_follows.is_match(after)) continue;
        const auto month = int_of(m.str(2));
        if (!month || *month > 12) continue;
        if (const auto d = real_day(m.str(1), m.str(2), "1")) out.push_back(*d);
    }
    return out;
}

std::vector<Date> extract_dates(std::string_view text, bool with_months) {
    std::vector<Date> out;
    // Tries both forms at each character, the four-digit year first. Dates come out as often as
    // they are written; duplicates are kept.
    for (std::size_t pos = 0; pos < text.size();) {
        std::optional<core::RegexMatch> m = match_at(full_date(), text, pos);
        std::optional<Date> date;
        if (m) {
            // An impossible date leaves `date` empty but `m` set, so its text is still skipped as
            // a whole and no part of it is read again.
            date = real_day(m->str(1), m->str(2), m->str(3));
        } else if (auto dotted = match_at(short_dotted_date(), text, pos);
                   dotted && (pos == 0 || !digit(text[pos - 1])) && (dotted->end >= text.size() || !digit(text[dotted->end]))) {
            m = std::move(dotted);
            date = real_day(m->str(1), m->str(2), m->str(3), 2000);
        }
        if (m) {
            if (date) out.push_back(*date);
            pos = m->end > pos ? m->end : pos + 1;
        } else {
            // Steps over a whole UTF-8 character, and by at least one byte so that the loop always
            // advances.
            pos += std::max<std::size_t>(core::decode_utf8_at(text, pos).length, 1);
        }
    }
    if (with_months) {
        const auto months = month_dates(text);
        out.insert(out.end(), months.begin(), months.end());
    }
    std::stable_sort(out.begin(), out.end());
    return out;
}

// Gives the numbers as written, without a calendar check, and only for years beginning with 20 and
// dates closed by "日".
std::vector<std::tuple<int, int, int>> date_triples(std::string_view text) {
    std::vector<std::tuple<int, int, int>> out;
    for (const core::RegexMatch& m : cn_full_date().find_all(text)) {
        const auto y = int_of(m.str(1)), mo = int_of(m.str(2)), d = int_of(m.str(3));
        if (y && mo && d) out.push_back({*y, *mo, *d});
    }
    return out;
}

// `seen` counts the names given so far and must be the same map for all documents of one listing.
// The count goes by the shortened name, so two long names with the same first ten characters are
// numbered as well.
std::string source_display_name(std::string_view path, const std::vector<std::string>& sentences,
                                std::map<std::string, int>& seen) {
    std::string stem(path);
    // A path that is not valid UTF-8 skips the filesystem conversion and is used whole in place of
    // its stem.
    if (core::is_valid_utf8(path)) {
        const std::filesystem::path p{std::string(path)};
        if (p.has_stem()) stem = p.stem().string();
    }
    if (const auto m = material_prefix().find(stem)) stem.erase(m->start, m->end - m->start);
    std::string name(core::prefix_scalars(stem, 10));
    // The stem can be empty after the prefix is cut: "材料一.txt" leaves nothing, so the first
    // sentence supplies the name.
    if (name.empty()) name = sentences.empty() ? std::string("未命名") : std::string(core::prefix_scalars(sentences[0], 10));
    const int n = ++seen[name];
    return n == 1 ? name : name + " " + std::to_string(n);
}

Json summarize_sources(const std::vector<SourceDocument>& documents) {
    Json out = Json::array();
    std::map<std::string, int> seen;
    for (std::size_t k = 0; k < documents.size(); ++k) {
        const SourceDocument& doc = documents[k];
        const Json reading = read_source(doc.text, doc.path);
        const std::vector<std::string> sentences = reading["sentences"];
        std::size_t dated = 0;
        // A bound that only a year and month name ("2023年5月") is shown as
        // that month: the material gives no day, so none is shown.
        std::optional<Date> lo, hi;
        bool lo_day = false, hi_day = false;
        // The flags say whether a bound rests on a written day. When a month and a day fall on the
        // same date, the day wins in either order: "2023年5月" with "2023年5月1日" gives a bound with a
        // day.
        auto widen = [&](const Date& d, bool day_known) {
            if (!lo || d < *lo) lo = d, lo_day = day_known;
            else if (d == *lo) lo_day = lo_day || day_known;
            if (!hi || d > *hi) hi = d, hi_day = day_known;
            else if (d == *hi) hi_day = hi_day || day_known;
        };
        for (const std::string& s : sentences) {
            // Months are left out here and read separately, because extract_dates would mix them
            // in as ordinary first days.
            const auto days = extract_dates(s, false);
            const auto months = month_dates(s);
            // Counts sentences, not dates: two dates in one sentence add 1.
            if (!days.empty() || !months.empty()) ++dated;
            for (const Date& d : days) widen(d, true);
            for (const Date& d : months) widen(d, false);
        }
        std::string span = "无可识别日期";
        if (lo) {
            const std::string from = lo_day ? hyphen_date(*lo) : hyphen_date(*lo).substr(0, 7);
            const std::string to = hi_day ? hyphen_date(*hi) : hyphen_date(*hi).substr(0, 7);
            // Compares the printed forms, so one month alone gives "2023-05", while that month
            // together with its 6th gives "2023-05 至 2023-05-06".
            span = from == to ? from : from + " 至 " + to;
        }
        out.push_back(Json{{"id", k + 1},
                           {"path", doc.path},
                           {"name", source_display_name(doc.path, sentences, seen)},
                           {"n_sent", sentences.size()},
                           {"n_dated", dated},
                           {"span", span},
                           {"first", sentences.empty() ? std::string() : std::string(core::prefix_scalars(sentences[0], 26))},
                           {"sentences", sentences}});
    }
    return out;
}

// Each part is described on its own, then guess_kind is asked once more about the sentences of all
// parts together, which may give another chart kind. That last call happens even when there are no
// parts, with an empty list.
std::string describe_parts(const Json& parts, const std::vector<std::int64_t>& fact_sids, const ChartKindGuess& guess_kind) {
    const std::set<std::int64_t> facts(fact_sids.begin(), fact_sids.end());
    std::vector<std::string> lines;
    std::vector<std::int64_t> all;
    for (const Json& part : array_or_empty(parts)) {
        std::vector<std::int64_t> sids;
        for (const Json& s : array_field(part, "sids")) {
            if (s.is_number_integer()) sids.push_back(s.get<std::int64_t>());
        }
        all.insert(all.end(), sids.begin(), sids.end());
        const Json id = part.is_object() && part.contains("id") ? part["id"] : Json();
        // A part whose id is missing, or neither text nor number, is listed as "None".
        const std::string id_text = id.is_string() ? id.get<std::string>() : id.is_number() ? core::to_json_text(id) : "None";
        const std::size_t n_facts = static_cast<std::size_t>(
            std::count_if(sids.begin(), sids.end(), [&](std::int64_t s) { return facts.contains(s); }));
        lines.push_back("  " + id_text + ". " + str_field(part, "name") + "\u3000（" + guess_kind(sids) + "）");
        lines.push_back("     " + std::to_string(array_field(part, "sids").size()) + " 句，其中 " + std::to_string(n_facts) + " 句是事实");
        lines.push_back("     首：" + str_field(part, "first"));
        lines.push_back("     末：" + str_field(part, "last"));
        lines.push_back("");
    }
    const std::string together = guess_kind(all);
    // The closing note appears only when the combined kind differs from "编号型".
    if (together != "编号型") {
        lines.push_back("（若全选或多选相关的几段，会合成一张" + together + "——上面标的是「单独勾这一段」时的图种）");
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// Every entry has the same five keys; a style without a recommendation has an empty tag instead of
// lacking one.
Json chart_style_choices() {
    return Json::array({
        Json{{"id", 1}, {"name", "松烟风"}, {"tag", "推荐"}, {"look", "宋体标题 · 灰阶分层 · 单一深红点睛"},
             {"use", "多数场合通用 —— 呈报法庭、交当事人、内部办案皆可"}},
        Json{{"id", 2}, {"name", "点阵风"}, {"tag", ""}, {"look", "克莱因蓝 · 浅灰点阵底 · 无衬线 · 直角发丝线"},
             {"use", "对外传播 —— 线上发布、课件、分享"}},
        Json{{"id", 3}, {"name", "白描"}, {"tag", ""}, {"look", "纯黑白线稿 · 实心块转白底框线 · 近直角"},
             {"use", "须为纯黑白时 —— 打印、影印、卷宗附件"}},
    });
}

}  // namespace qm::timeline_chart
