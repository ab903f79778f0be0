/*
 * Reads free Chinese text about hearings and asset preservation and derives structured values from
 * it. The hearing half cuts court, venue and courtroom out of notice text, drops parts that repeat
 * one another, and builds reminder titles from what is left. The preservation half works out start
 * dates, asset codes and expiry dates, leaning on the timeline promotion parsers and the term
 * rules of the case domain. Both halves share an asset code from 0 to 3, which is cast to and from
 * the domain enum, so its numbering must match. No state is kept between calls.
 */
#include "case/home_board/deadline_text.h"

#include <array>
#include <cstdlib>

#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "case/home_board/home_dates.h"
#include "case/timeline_promotion/timeline_promotion.h"

namespace qm::home_board {

namespace tp = timeline_promotion;

namespace {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Folds blank text into "no value", so callers need only test whether the optional is set.
std::optional<std::string> non_blank(std::optional<std::string> v) {
    if (!v || core::is_blank(*v)) return std::nullopt;
    return v;
}

// ASCII digits, full-width digits and Chinese numerals, since courtroom numbers are matched in all
// three forms.
constexpr std::u32string_view kNumerals = U"0123456789０１２３４５６７８９一二三四五六七八九十百零〇两";

bool is_place_separator(char32_t c) {
    static constexpr std::u32string_view kSeparators = U"，,；;。、（()）《》";
    return kSeparators.find(c) != std::u32string_view::npos || core::is_unicode_whitespace(c);
}

// The court named right before byte `at` of `text`, when it reads as one.
std::optional<std::string> court_before(std::string_view text, size_t at) {
    // Walks forward by whole characters, leaving `start` just past the last separator before `at`.
    // For "开庭，海淀区法院第三法庭" with `at` on "第", the candidate is "海淀区法院".
    size_t start = 0;
    for (size_t pos = 0; pos < at;) {
        const auto step = core::decode_utf8_at(text, pos);
        pos += step.length;
        if (is_place_separator(step.scalar)) start = pos;
    }
    const std::string_view candidate = text.substr(start, at - start);
    const size_t chars = core::count_scalars(candidate);
    // The limits count characters, not bytes: "海淀区法院" is 5 characters but 15 bytes.
    if (!candidate.ends_with("法院") || chars < 4 || chars > 30) return std::nullopt;
    // These words mark running text instead of a bare name, so "请到海淀区法院" is rejected because of
    // "到".
    for (std::string_view stop : {"载", "于", "在", "到", "至", "传票", "通知"})
        if (contains(candidate, stop)) return std::nullopt;
    return std::string(candidate);
}

}  // namespace

// The code is the numeric value of the parsed enum, and `term_end` casts it back; reordering
// either side would shift the names and terms.
std::optional<PreservationAssetCode> preservation_asset_code(std::string_view text) {
    if (const auto kind = case_domain::parse_asset_kind(text)) return static_cast<PreservationAssetCode>(*kind);
    return std::nullopt;
}

std::string_view preservation_asset_kind_name(PreservationAssetCode code) {
    constexpr std::array<std::string_view, 4> kNames = {"bank_account", "vehicle", "real_estate", "other_property"};
    return code >= 0 && code < 4 ? kNames[static_cast<size_t>(code)] : std::string_view("unrecognized");
}

// Returns a length in bytes, for use as an offset: "12法庭" gives 2 and "十二法庭" gives 6. Zero means
// the text does not start with a numeral; invalid UTF-8 also ends the run.
size_t numeral_prefix_len(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        const auto step = core::decode_utf8_at(text, pos);
        if (!step.valid || kNumerals.find(step.scalar) == std::u32string_view::npos) break;
        pos += step.length;
    }
    return pos;
}

std::optional<std::string> address_after_label(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const std::string_view t = *text;
    // Tries each "地址" in turn, and any that fails a check below gives way to the next one. In
    // "送达地址：甲路1号，地址：乙路2号" the first is skipped for its label and the result is "乙路2号".
    for (size_t at = t.find("地址"); at != std::string_view::npos; at = t.find("地址", at + 1)) {
        size_t after = at + std::string_view("地址").size();
        // The colon, ASCII or full-width, must follow directly; otherwise the word is taken as
        // ordinary prose.
        if (t.substr(after).starts_with(":"))
            after += 1;
        else if (t.substr(after).starts_with("："))
            after += std::string_view("：").size();
        else
            continue;
        bool labelled = false;
        // An address with one of these words right before it is passed over, as it belongs to a
        // person or a delivery, not to the hearing.
        for (std::string_view label : {"住所", "送达", "通讯", "户籍", "联系", "注册"})
            if (at >= label.size() && t.substr(at - label.size(), label.size()) == label) labelled = true;
        if (labelled) continue;
        size_t end = after;
        while (end < t.size()) {
            const auto step = core::decode_utf8_at(t, end);
            const char32_t c = step.scalar;
            if (c == U'\n' || c == U'\r' || c == U',' || c == U'，' || c == U';' || c == U'；' || c == U'.' ||
                c == U'。')
                break;
            end += step.length;
        }
        const std::string_view value = core::trim_unicode_whitespace(t.substr(after, end - after));
        const size_t chars = core::count_scalars(value);
        // An empty or overlong value does not end the search; a later label may still supply one.
        if (chars >= 1 && chars <= 60) return std::string(value);
    }
    return std::nullopt;
}

// What comes back is the venue text found by the timeline parser, with blank results removed.
// Courtroom and venue handling both build on it.
std::optional<std::string> extract_appearance_time(std::optional<std::string_view> text) {
    return non_blank(tp::extract_venue_text(text));
}

// Keeps the text only if it mentions "庭", so a plain place name is not reported as a courtroom.
std::optional<std::string> courtroom_from_text(std::optional<std::string_view> text) {
    auto v = extract_appearance_time(text);
    if (v && contains(*v, "庭")) return v;
    return std::nullopt;
}

// An explicitly labelled address wins over the general venue text.
std::optional<std::string> venue_from_text(std::optional<std::string_view> text) {
    if (auto a = address_after_label(text)) return a;
    return extract_appearance_time(text);
}

HearingPlace split_hearing_place(std::optional<std::string_view> court_text, std::optional<std::string_view> venue_text,
                                 std::optional<std::string_view> courtroom_text) {
    HearingPlace place;
    std::optional<std::string> derived_court;
    if (auto cleaned = extract_appearance_time(courtroom_text)) {
        const std::string& c = *cleaned;
        bool matched = false;
        // Looks for "第", a numeral, an optional "号" and a courtroom suffix. "海淀区法院第十二号法庭" yields
        // the courtroom "第十二号法庭" and the court "海淀区法院". A "第三人" has a numeral but no suffix, so
        // the search moves on to the next "第".
        for (size_t at = c.find("第"); at != std::string::npos; at = c.find("第", at + 1)) {
            size_t pos = at + std::string_view("第").size();
            const size_t numerals = numeral_prefix_len(std::string_view(c).substr(pos));
            if (numerals == 0) continue;
            pos += numerals;
            if (std::string_view(c).substr(pos).starts_with("号")) pos += std::string_view("号").size();
            for (std::string_view suffix : {"审判庭", "法庭", "庭"}) {
                if (!std::string_view(c).substr(pos).starts_with(suffix)) continue;
                place.courtroom = c.substr(at, pos + suffix.size() - at);
                derived_court = court_before(c, at);
                matched = true;
                break;
            }
            if (matched) break;
        }
        // Without a numbered courtroom the whole cleaned text is kept, and no court is derived
        // from it.
        if (!matched) place.courtroom = c;
    }
    // A court passed in by the caller takes precedence over one read from the courtroom text.
    const std::string_view court_arg = core::trim(court_text.value_or(std::string_view()));
    if (!court_arg.empty())
        place.court = std::string(court_arg);
    else
        place.court = derived_court;
    place.venue = venue_from_text(venue_text);

    // The tests below read this snapshot, so a part already cleared still counts when the others
    // are compared.
    const HearingPlace found = place;
    // The strict length test settles ties. If two parts are equal, the courtroom is kept before
    // the court and the court before the venue, so equal parts never erase each other completely.
    auto holds_longer = [](const std::optional<std::string>& outer, const std::string& inner) {
        return outer && outer->size() > inner.size() && contains(*outer, inner);
    };
    auto holds = [](const std::optional<std::string>& outer, const std::string& inner) {
        return outer && contains(*outer, inner);
    };
    if (found.courtroom && (holds_longer(found.court, *found.courtroom) || holds_longer(found.venue, *found.courtroom)))
        place.courtroom.reset();
    // With the court "海淀区法院" and the venue "海淀区法院东区", the court goes and the fuller venue stays.
    if (found.court && (holds(found.courtroom, *found.court) || holds_longer(found.venue, *found.court)))
        place.court.reset();
    if (found.venue && (holds(found.courtroom, *found.venue) || holds(found.court, *found.venue))) place.venue.reset();
    return place;
}

std::string hearing_reminder_title(std::string_view base_title, std::optional<std::string_view> court,
                                   std::optional<std::string_view> venue, std::optional<std::string_view> courtroom) {
    std::string title(base_title);
    const std::optional<std::string> parts[] = {
        court ? std::optional<std::string>(std::string(*court)) : std::nullopt,
        venue_from_text(venue),
        extract_appearance_time(courtroom),
    };
    for (const auto& part : parts) {
        if (!part) continue;
        const std::string_view p = core::trim_unicode_whitespace(*part);
        // Compares with the title built so far, so a part is skipped if the base title or an
        // earlier part already contains it.
        if (p.empty() || contains(title, p)) continue;
        title += " · ";
        title += p;
    }
    return title;
}

// ---- timeline items -----------------------------------------------------------

bool is_hearing_timeline_item(std::string_view event, std::optional<std::string_view> date,
                              std::optional<std::string_view> note) {
    return tp::is_hearing_row(event, date, note);
}

bool mentions_preservation(std::string_view event, std::optional<std::string_view> note) {
    const std::string joined = tp::join_title_detail(event, note);
    for (std::string_view w : {"保全", "续封", "续冻", "查封", "冻结"})
        if (contains(joined, w)) return true;
    return false;
}

namespace {
tp::TimelinePromotionRow row_of(std::optional<std::string_view> date, std::optional<std::string_view> note,
                                std::optional<std::string_view> expiry) {
    tp::TimelinePromotionRow row;
    if (date) row.date = std::string(*date);
    if (note) row.note = std::string(*note);
    if (expiry) row.expires_at = std::string(*expiry);
    return row;
}

// Code of a stated term: 1 year bank account, 2 vehicle, 3 real estate when
// the text names it, else other property.
PreservationAssetCode code_of_term(int years, std::string_view event, std::optional<std::string_view> note) {
    if (years == 1) return 0;
    if (years == 2) return 1;
    // An empty result compares unequal to real estate and therefore ends as other property.
    const auto words = tp::asset_kind_from_words(event, note);
    return words == tp::PreservationAssetKind::real_estate ? 2 : 3;
}

std::optional<std::string> term_end(PreservationAssetCode code, std::string_view start) {
    const auto rule = case_domain::preservation_term(static_cast<case_domain::PreservationAssetKind>(code), start);
    if (!rule) return std::nullopt;
    return rule->expires_on;
}
}  // namespace

// The row carries no expiry, so the start can come only from the event, date and note.
std::optional<std::string> preservation_start_date(std::string_view event, std::optional<std::string_view> date,
                                                   std::optional<std::string_view> note) {
    return tp::preservation_start_date(event, row_of(date, note, std::nullopt));
}

std::optional<PreservationAssetCode> infer_preservation_asset_kind(std::string_view event,
                                                                   std::optional<std::string_view> note,
                                                                   std::optional<std::string_view> date,
                                                                   std::optional<std::string_view> expiry) {
    const auto inferred = tp::infer_asset_kind(event, note, core::trim(date.value_or(std::string_view())), expiry,
                                               tp::measure_kind_from_words(event, note));
    // A kind the parser merely guessed is reported as unknown, so callers can tell it from one the
    // text supports.
    if (inferred.guessed) return std::nullopt;
    return static_cast<int>(inferred.kind);
}

// Works in two stages: first an expiry field holding prose instead of a date, then the item as a
// whole. Nothing is returned unless a date or a usable start and term can be found.
std::optional<std::string> derive_preservation_expiry(std::string_view event, std::optional<std::string_view> date,
                                                      std::optional<std::string_view> note,
                                                      std::optional<std::string_view> expiry) {
    const std::string joined = tp::join_title_detail(event, note);
    const std::string_view e = core::trim(expiry.value_or(std::string_view()));
    bool ending = false;
    for (std::string_view w : {"解封", "解除", "申请", "届满"}) ending = ending || contains(event, w);
    bool measure = false;
    for (std::string_view w : {"冻结", "查封", "扣押", "续封", "续冻", "保全"}) measure = measure || contains(joined, w);
    // Skips parseable dates, which the second stage passes on in the row, and events about
    // release, application or running out. The measure word may stand in the title or the note.
    if (!e.empty() && !tp::parse_date_lenient(e) && !ending && measure) {
        // A stated end between "至" and "止" beats any calculation from start and term.
        if (const auto end = tp::find_date_between(e, "至", "止")) return end->text();
        const auto start = tp::find_date_between(e, "自", "起");
        const auto years = tp::preservation_term_years(e);
        if (start && years) {
            // Here real estate is looked for in the expiry text alone, unlike `code_of_term`,
            // which reads event and note. A term of 1 year gives code 0, 2 years code 1, and any
            // other length code 2 or 3.
            const PreservationAssetCode code =
                *years == 1 ? 0 : *years == 2 ? 1 : (tp::asset_kind_from_words(e, std::nullopt) ==
                                                              tp::PreservationAssetKind::real_estate
                                                          ? 2
                                                          : 3);
            if (auto end = term_end(code, start->text())) return end;
        }
    }
    if (!tp::is_preservation_item(event, note, expiry)) return std::nullopt;
    const auto start = preservation_start_date(event, date, note);
    if (!start) return std::nullopt;
    // An end date found by the parser is preferred; the term rule is applied only when there is
    // none.
    if (auto end = tp::preservation_end_date(row_of(date, note, expiry))) return end;
    std::optional<PreservationAssetCode> code;
    // A term stated in years outranks asset words: text that names real estate but states 2 years
    // gets code 1.
    if (const auto years = tp::preservation_term_years(joined))
        code = code_of_term(*years, event, note);
    else if (const auto words = tp::asset_kind_from_words(event, note))
        code = static_cast<int>(*words);
    // With neither term nor asset known, the measure decides: sealing or seizing takes code 1, and
    // anything else, including no hint, takes code 0.
    if (!code) {
        const auto hint = tp::measure_kind_from_words(event, note);
        code = hint == tp::PreservationMeasureKind::seal || hint == tp::PreservationMeasureKind::seize ? 1 : 0;
    }
    return term_end(*code, *start);
}

// Codes 0 and 1 map to 1 and 2 years; every other code gets 3.
std::optional<uint32_t> preservation_term_of(std::optional<PreservationAssetCode> code) {
    if (!code) return std::nullopt;
    return *code == 0 ? 1u : *code == 1 ? 2u : 3u;
}

// Unlabelled measures never match, and a missing term does not separate two measures. The relation
// is not transitive: due days 16 apart match, but two such steps span 32 days, so it cannot serve
// as a grouping key.
bool same_preservation_measure(const PreservationMeasureRef& a, const PreservationMeasureRef& b) {
    if (a.label.empty() || b.label.empty() || a.label != b.label) return false;
    if (a.term_years && b.term_years && *a.term_years != *b.term_years) return false;
    if (a.due_day && b.due_day) {
        const auto d = days_between(*a.due_day, *b.due_day);
        // A gap of 16 days matches, while 17 or more is no refusal: the decision then falls to
        // equal start days.
        if (d && std::llabs(*d) < 17) return true;
    }
    return a.start_day && b.start_day && *a.start_day == *b.start_day;
}

}  // namespace qm::home_board
