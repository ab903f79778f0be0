// Which timeline rows are hearings or preservation measures, which date,
// time, measure and asset they name, the stable key of each candidate, and
// the payloads the review candidates carry.
#include <array>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "case/timeline_promotion/row_rules_text.h"
#include "case/timeline_promotion/timeline_promotion.h"

namespace qm::timeline_promotion {

using namespace detail;

namespace {

// A title passes the hearing test when it holds one of these words and none of the veto words in
// the next list.
constexpr std::array<std::string_view, 2> kHearingWords = {"开庭", "庭审"};
// These veto a title even though it holds a hearing word. 不开庭 and 开庭前 contain 开庭 themselves, so
// without the veto "不开庭审理" would pass as a hearing.
constexpr std::array<std::string_view, 7> kNotHearingWords = {"不开庭", "延期", "截止", "开庭前",
                                                              "落款", "签发", "送达"};
// A title with 传票 counts as naming a hearing by itself only if it also has one of these phrases;
// otherwise the row needs a time as evidence.
constexpr std::array<std::string_view, 7> kHearingNamingPhrases = {"开庭时间", "开庭日期", "庭审时间", "庭审日期",
                                                                   "载明开庭", "指定开庭", "定于"};
constexpr std::array<std::string_view, 4> kNoticeWords = {"落款", "签发", "送达", "通知"};
constexpr std::array<std::string_view, 4> kNotPreservationWords = {"解封", "解除", "申请", "届满"};
constexpr std::array<std::string_view, 6> kPreservationWords = {"冻结", "查封", "扣押", "续封", "续冻", "保全"};
// Order matters because the phrases are erased one after another. "期限届满前" loses 期限届满 and leaves
// "前"; if 届满前 were erased first, the remaining "期限" would read as a stated term.
constexpr std::array<std::string_view, 5> kNoTermPhrases = {"未载明期限", "期限不明", "无期限", "期限届满", "届满前"};
constexpr std::array<std::string_view, 6> kTermWords = {"一年", "二年", "三年", "1年", "2年", "3年"};
constexpr std::array<std::string_view, 4> kBankWords = {"银行", "账户", "存款", "资金"};
constexpr std::array<std::string_view, 4> kVehicleWords = {"车辆", "机动车", "汽车", "车牌"};
constexpr std::array<std::string_view, 4> kRealEstateWords = {"不动产", "房产", "房屋", "土地"};
// UTF-32 literals, so that their sizes are in the same units as the Chars indices in
// reports_renewal. Some words contain others (继续冻结, 续冻结, 续冻), which is why that scan takes the
// longest match.
constexpr std::array<std::u32string_view, 11> kRenewalWords = {
    U"继续查封期限", U"延长查封期限", U"延长冻结期限", U"继续冻结", U"继续查封", U"续行冻结",
    U"续行查封",     U"续冻结",       U"续查封",       U"续冻",     U"续封"};
constexpr std::array<std::string_view, 4> kConditionalPhrases = {"如需", "可申请", "可以申请", "届满前"};
constexpr std::array<std::string_view, 4> kGrantWords = {"已获", "获准", "准许", "准予"};
// Compared with the end of the clause before a renewal word. 驳回 and 没有 must stand directly before
// the word, while a 未 or 不 anywhere earlier in that clause also rejects it.
constexpr std::array<std::string_view, 8> kNegations = {"不予", "未予", "不准", "不得",
                                                        "不能", "驳回", "尚未", "没有"};
// Wider than kHearingWords because it serves the diagnostic line for rows without a candidate, not
// classification.
constexpr std::array<std::string_view, 5> kHearingLikeWords = {"开庭", "庭审", "传票", "出庭", "应到"};

struct TermEntry {
    std::string_view phrase;
    int years;
};
// Searched from top to bottom, so table order decides, not position in the text. Phrases with 期限
// precede the bare numbers: "查封三年，冻结期限一年" gives 1, because 期限一年 is tried before 三年.
constexpr std::array<TermEntry, 12> kTermTable = {{{"期限三年", 3},
                                                    {"期限3年", 3},
                                                    {"期限二年", 2},
                                                    {"期限两年", 2},
                                                    {"期限2年", 2},
                                                    {"期限一年", 1},
                                                    {"期限1年", 1},
                                                    {"三年", 3},
                                                    {"两年", 2},
                                                    {"二年", 2},
                                                    {"3年", 3},
                                                    {"2年", 2}}};

constexpr std::string_view kGuessedKindNote = "（资产种类未能识别，按最短期限预警，请核对）";

// The result points into the optional's own string, so that optional must outlive every use of the
// view.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

bool passes_hearing_word_test(std::string_view title) {
    return contains_any(title, kHearingWords) && !contains_any(title, kNotHearingWords);
}

// After an erase the search resumes at the same position, which catches a repeat that has moved up
// into the gap.
std::string strip_no_term_phrases(std::string_view text) {
    std::string out(text);
    for (std::string_view phrase : kNoTermPhrases)
        for (size_t at = out.find(phrase); at != std::string::npos; at = out.find(phrase, at))
            out.erase(at, phrase.size());
    return out;
}

// Decides whether the row gives any hold on when the measure ends: a readable end date, a 至…止 date
// in the detail, or wording about a term. Phrases that deny a term are removed first, so
// "冻结账户，未载明期限" yields false although it contains 期限.
bool preservation_states_term(std::string_view title, std::optional<std::string_view> detail,
                              std::optional<std::string_view> end_date_text) {
    if (parse_date_lenient(trimmed(end_date_text))) return true;
    if (detail && find_date_between(*detail, "至", "止")) return true;
    const std::string joined = strip_no_term_phrases(join_title_detail(title, detail));
    return preservation_term_years(joined) || contains(joined, "期限") || contains_any(joined, kTermWords);
}

// A three-year term fits two asset kinds, so the words choose. Bank and vehicle words are tested
// before real estate ones, so a text naming both 银行 and 房产 ends up as other_property, as does a
// text with no asset word.
PreservationAssetKind three_year_class(std::string_view title, std::optional<std::string_view> detail) {
    return asset_kind_from_words(title, detail) == PreservationAssetKind::real_estate
               ? PreservationAssetKind::real_estate
               : PreservationAssetKind::other_property;
}

// Turns a term back into an asset kind. Anything other than 1 or 2 is handled as the three-year
// case.
PreservationAssetKind class_of_term(int years, std::string_view title, std::optional<std::string_view> detail) {
    if (years == 1) return PreservationAssetKind::bank_account;
    if (years == 2) return PreservationAssetKind::vehicle;
    return three_year_class(title, detail);
}

// The date and time text of a hearing item.
std::optional<HearingTime> resolve_hearing_date(std::string_view title, std::optional<std::string_view> date_text,
                                                std::optional<std::string_view> detail) {
    // An appearance date found in the detail outranks the row's own date column, whatever the
    // title says. Without a time, the date alone becomes the original text.
    if (const auto appearance = appearance_date_time(detail)) {
        const std::string d = appearance->date.text();
        return HearingTime{d, appearance->time ? fmt::format("{} {}", d, *appearance->time) : d};
    }
    // The date column has the day but no clock time, and the detail has a labelled time, so the
    // two are joined into one text. This comes before the notice check below, which would
    // otherwise turn away a title such as "开庭通知" with a bare date.
    if (hearing_title_with_labelled_time(title, date_text, detail) && !has_clock_time(date_text)) {
        const auto d = parse_date_lenient(trimmed(date_text));
        const auto t = labelled_time(detail);
        if (d && t) return HearingTime{d->text(), fmt::format("{} {}", d->text(), *t)};
        return std::nullopt;
    }
    // For a notice, the date column is accepted as the hearing date only if the title passes the
    // hearing word test and the column has a clock time: "开庭通知" with "2024-05-10 09:30" goes on,
    // the same title with "2024-05-10" stops here.
    if (is_notice_title(title) && !hearing_title_with_clock_time(title, date_text)) return std::nullopt;
    const std::string_view date = trimmed(date_text);
    if (date.empty()) return std::nullopt;
    const auto d = parse_date_lenient(date);
    if (!d) return std::nullopt;
    // The column text is kept as written rather than normalized, so a clock time in it is still
    // there for build_timeline_candidate to read.
    return HearingTime{d->text(), std::string(date)};
}

// A date written right after the marker (截至 does not count as 至).
std::optional<CalendarDate> date_after_marker(std::string_view text, std::u32string_view marker) {
    const Chars c = to_chars(text);
    // Stepping on by one character lets a marker with no date behind it be passed over in favour
    // of a later one that has a date.
    for (size_t at = c.find(marker); at != Chars::npos; at = c.find(marker, at + 1)) {
        if (marker == U"至" && at > 0 && c[at - 1] == U'截') continue;
        if (const auto d = parse_date_at(c, at + marker.size())) return d->first;
    }
    return std::nullopt;
}

// Tries the most specific form first: a date enclosed by 至 and 止, then a date after 至, then one
// after 止. The first that parses wins.
std::optional<CalendarDate> end_date_in(std::string_view text) {
    if (auto d = find_date_between(text, "至", "止")) return d;
    if (auto d = date_after_marker(text, U"至")) return d;
    return date_after_marker(text, U"止");
}

// Commas and 、 end a clause but not a sentence, so a condition in an earlier clause can still
// govern a renewal word in a later one. The ASCII full stop is in neither set, so a date like
// 2025.3.1 is not split.
bool is_clause_delimiter(char32_t c) {
    switch (c) {
        case U'\n': case U',': case U';': case U'！': case U'，': case U'；': case U'？': case U'、': case U'。':
            return true;
        default:
            return false;
    }
}

bool is_sentence_delimiter(char32_t c) {
    switch (c) {
        case U'\n': case U'!': case U';': case U'?': case U'！': case U'；': case U'？': case U'。':
            return true;
        default:
            return false;
    }
}

// 应在 and 申请 count as a condition only together, as in "应在期满七日前申请"; either one alone is not enough.
bool has_conditional_phrase(std::string_view text) {
    return contains_any(text, kConditionalPhrases) || (contains(text, "应在") && contains(text, "申请"));
}

// A renewal word that is reported as done, not as a possibility, a request
// or a refusal.
bool reports_renewal(std::string_view text) {
    // Decoded to whole characters first, so that the delimiter scans and the substr positions
    // below cannot cut a UTF-8 sequence in half.
    const Chars c = to_chars(text);
    for (size_t pos = 0; pos < c.size();) {
        size_t word = 0;
        // Keeps the longest renewal word starting here. With 续冻 instead of 续冻结, the text after
        // "续冻结申请" would begin with 结 and the check for 申请 would miss the request.
        for (auto w : kRenewalWords)
            if (CharsView(c).substr(pos).starts_with(w)) word = std::max(word, w.size());
        if (word == 0) {
            ++pos;
            continue;
        }
        // Two left contexts are taken: back to the sentence start for conditions, and back to the
        // clause start for requests and refusals.
        size_t sentence = pos;
        while (sentence > 0 && !is_sentence_delimiter(c[sentence - 1])) --sentence;
        size_t clause = pos;
        while (clause > 0 && !is_clause_delimiter(c[clause - 1])) --clause;
        size_t after_end = pos + word;
        while (after_end < c.size() && !is_clause_delimiter(c[after_end])) ++after_end;
        const std::string sentence_part = to_utf8(CharsView(c).substr(sentence, pos - sentence));
        const std::string clause_part_raw = to_utf8(CharsView(c).substr(clause, pos - clause));
        const std::string_view clause_part = core::trim(clause_part_raw);
        const std::string after_raw = to_utf8(CharsView(c).substr(pos + word, after_end - pos - word));
        const std::string_view after = core::trim(after_raw);

        // Looks at the whole sentence before the word, so "如需延长，续封一年" is rejected although 如需
        // stands in an earlier clause.
        bool rejected = has_conditional_phrase(sentence_part);
        // A word followed by 申请 is a request unless a grant word comes next: "续封申请已获准许" counts as
        // renewed, "续封申请" does not.
        if (after.starts_with("申请")) {
            const std::string_view rest = core::trim(after.substr(std::string_view("申请").size()));
            bool granted = false;
            for (std::string_view g : kGrantWords)
                if (rest.starts_with(g)) granted = true;
            if (!granted) rejected = true;
        }
        if (ends_with(clause_part, "申请") || has_conditional_phrase(clause_part)) rejected = true;
        for (std::string_view n : kNegations)
            if (ends_with(clause_part, n)) rejected = true;
        if (contains(clause_part, "未") || contains(clause_part, "不")) rejected = true;
        // One accepted mention settles the matter. A rejected one does not, since a later sentence
        // may still report the renewal.
        if (!rejected) return true;
        // Skips the whole word so that a shorter one inside it is not tested alone. In "申请继续冻结"
        // the match 继续冻结 is rejected for the 申请 before it; moving on by one character would find
        // 续冻结 preceded by "申请继" and accept it.
        pos += word;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Hearing words

bool is_hearing_row(std::optional<std::string_view> title, std::optional<std::string_view> date_text,
                    std::optional<std::string_view> detail) {
    if (!title || !passes_hearing_word_test(*title)) return false;
    // A title that names the hearing outright needs no time to qualify, so a row can be a hearing
    // here and still yield no date in parse_hearing_time. Notices, announcements and plain
    // summonses go on to the time checks.
    const bool named = !contains(*title, "通知") && !contains(*title, "公告") &&
                       (!contains(*title, "传票") || contains_any(*title, kHearingNamingPhrases));
    if (named || has_clock_time(date_text)) return true;
    // Last chance for the remaining titles: a readable day in the date column plus a labelled time
    // in the detail.
    return parse_date_lenient(trimmed(date_text)) && labelled_time(detail);
}

bool hearing_title_with_clock_time(std::string_view title, std::optional<std::string_view> date_text) {
    return passes_hearing_word_test(title) && has_clock_time(date_text);
}

bool hearing_title_with_labelled_time(std::string_view title, std::optional<std::string_view> date_text,
                                      std::optional<std::string_view> detail) {
    if (!passes_hearing_word_test(title)) return false;
    const std::string_view date = trimmed(date_text);
    return !date.empty() && parse_date_lenient(date) && labelled_time(detail);
}

// Also decides which date can be relied on: for a notice title, the start of a preservation
// measure comes from the detail, not from the date column.
bool is_notice_title(std::string_view title) { return contains_any(title, kNoticeWords); }

// ---------------------------------------------------------------------------
// Preservation words

bool is_preservation_item(std::string_view title, std::optional<std::string_view> detail,
                          std::optional<std::string_view> end_date_text) {
    // Looks at the title alone, so 申请 or 解除 in the detail does not disqualify a row.
    if (contains_any(title, kNotPreservationWords)) return false;
    if (!contains_any(join_title_detail(title, detail), kPreservationWords)) return false;
    // A notice must give a 自…起 date in its detail, because preservation_start_date takes the start
    // of a notice row from there and has no fallback.
    if (is_notice_title(title) && !(detail && find_date_between(*detail, "自", "起"))) return false;
    return preservation_states_term(title, detail, end_date_text);
}

// One year is tried after the whole table, so a text that mentions both, such as "冻结一年，续冻二年",
// gives 2. An empty result means no term was stated, not a term of zero.
std::optional<int> preservation_term_years(std::string_view text) {
    const std::string t = strip_no_term_phrases(text);
    for (const TermEntry& e : kTermTable)
        if (contains(t, e.phrase)) return e.years;
    if (contains(t, "一年") || contains(t, "1年")) return 1;
    return std::nullopt;
}

// The order settles texts with several measures: "查封、扣押" is seize. A text that says just 保全
// becomes other.
PreservationMeasureKind measure_kind_from_words(std::string_view title, std::optional<std::string_view> detail) {
    const std::string joined = join_title_detail(title, detail);
    if (contains(joined, "扣押")) return PreservationMeasureKind::seize;
    if (contains(joined, "冻结") || contains(joined, "续冻")) return PreservationMeasureKind::freeze;
    if (contains(joined, "查封") || contains(joined, "续封")) return PreservationMeasureKind::seal;
    return PreservationMeasureKind::other;
}

// The first group that matches wins, so "车辆变卖资金" is a bank_account because of 资金, although it also
// names a vehicle.
std::optional<PreservationAssetKind> asset_kind_from_words(std::string_view title,
                                                           std::optional<std::string_view> detail) {
    const std::string joined = join_title_detail(title, detail);
    if (contains_any(joined, kBankWords)) return PreservationAssetKind::bank_account;
    if (contains_any(joined, kVehicleWords)) return PreservationAssetKind::vehicle;
    if (contains_any(joined, kRealEstateWords)) return PreservationAssetKind::real_estate;
    return std::nullopt;
}

// Goes from the strongest evidence to the weakest: the span between start and end date, a term
// stated in words, asset words, then a default from the measure kind. Only the default sets
// guessed.
InferredAssetKind infer_asset_kind(std::string_view title, std::optional<std::string_view> detail,
                                   std::string_view start_date_text, std::optional<std::string_view> end_date_text,
                                   PreservationMeasureKind measure_kind) {
    const auto start = parse_iso_date(start_date_text);
    const auto end = parse_date_lenient(trimmed(end_date_text));
    if (start && end) {
        // One asset kind per statutory term (1, 2 and 3 years).
        for (const auto kind :
             {PreservationAssetKind::bank_account, PreservationAssetKind::vehicle, PreservationAssetKind::real_estate}) {
            const auto term = case_domain::preservation_term(kind, start->text());
            const auto expiry = term ? parse_iso_date(term->expires_on) : std::nullopt;
            // Accepts an end date up to 16 days either side of the computed expiry. Start
            // 2024-01-10 with end 2026-01-05 lies within days of the two-year expiry and so gives
            // vehicle. The terms are a year apart, so at most one can match.
            if (expiry && std::labs(days_between(*expiry, *end)) < 17)
                return {class_of_term(term->duration_years, title, detail), false};
        }
    }
    // A stated term outranks the asset named: "银行账户冻结期限二年" gives vehicle, not bank_account.
    if (const auto years = preservation_term_years(join_title_detail(title, detail)))
        return {class_of_term(*years, title, detail), false};
    if (const auto words = asset_kind_from_words(title, detail)) return {*words, false};
    const bool seal_like = measure_kind == PreservationMeasureKind::seal || measure_kind == PreservationMeasureKind::seize;
    // Nothing in the row pointed to a kind. The flag lets build_preservation_payload tell the
    // reader that this one needs checking.
    return {seal_like ? PreservationAssetKind::vehicle : PreservationAssetKind::bank_account, true};
}

// ---------------------------------------------------------------------------
// The row operations

TimelineRowKind classify_timeline_row(std::string_view event, const TimelinePromotionRow& row) {
    const std::string_view title = core::trim(event);
    if (title.empty()) return TimelineRowKind::other;
    const auto date = view(row.date);
    const auto note = view(row.note);
    // Hearing is tested before preservation, so a row that satisfies both is a hearing.
    if (is_hearing_row(title, date, note)) return TimelineRowKind::hearing;
    // Catches notices that fail the hearing word test, such as "送达传票", when the note gives an
    // appearance date. resolve_hearing_date reads that same date first, so such a row also gets
    // its time.
    if (is_notice_title(title) && appearance_date_time(note)) return TimelineRowKind::hearing;
    if (is_preservation_item(title, note, view(row.expires_at))) return TimelineRowKind::preservation;
    return TimelineRowKind::other;
}

// Does not check the row kind: an unrelated title with a readable date also gets a result. Callers
// that need a real hearing must classify the row first.
std::optional<HearingTime> parse_hearing_time(std::string_view event, const TimelinePromotionRow& row) {
    return resolve_hearing_date(core::trim(event), view(row.date), view(row.note));
}

// For a notice without a 自…起 date the result is empty; the date column is deliberately not used
// instead.
std::optional<std::string> preservation_start_date(std::string_view event, const TimelinePromotionRow& row) {
    std::optional<CalendarDate> d;
    if (is_notice_title(core::trim(event))) {
        if (row.note) d = find_date_between(*row.note, "自", "起");
    } else {
        d = parse_date_lenient(trimmed(view(row.date)));
    }
    if (!d) return std::nullopt;
    return d->text();
}

// An expiry column that none of the three parsers can read does not end the search; the note is
// tried next.
std::optional<std::string> preservation_end_date(const TimelinePromotionRow& row) {
    if (row.expires_at) {
        const std::string_view e = core::trim(*row.expires_at);
        if (auto d = parse_date_lenient(e)) return d->text();
        if (auto d = parse_written_date(e)) return d->text();
        if (auto d = end_date_in(e)) return d->text();
    }
    if (row.note)
        if (auto d = end_date_in(*row.note)) return d->text();
    return std::nullopt;
}

// A time in the original text wins over one in the note. Zero padding matters because times are
// compared as strings and hashed into the key: 9:05 has to become 09:05.
HearingCandidate build_timeline_candidate(const HearingTime& time, const TimelinePromotionRow& row) {
    HearingCandidate c{time.local_date, std::nullopt};
    if (const auto dt = parse_date_time_text(time.original_time_text))
        c.local_time = fmt::format("{:02}:{:02}", dt->hour, dt->minute);
    else
        c.local_time = extract_clock_time(view(row.note));
    return c;
}

PreservationCandidate build_timeline_candidate(std::string_view event, std::string_view started_on,
                                               const TimelinePromotionRow& row) {
    const std::string_view title = core::trim(event);
    const auto note = view(row.note);
    PreservationCandidate c;
    c.started_on = std::string(started_on);
    c.measure_kind = measure_kind_from_words(title, note);
    const auto end = preservation_end_date(row);
    // The guessed flag is dropped here. build_preservation_payload infers the kind again, so it
    // has to receive the same note, start and end date to agree with this candidate.
    c.asset_kind = infer_asset_kind(title, note, started_on, view(end), c.measure_kind).kind;
    return c;
}

// Any change to the seed text, its separators or the to_string names changes the keys. A hearing
// seed is "hearing\n2024-05-10T09:30", or without the T part when no time is known, so learning
// the time later gives a different key. The end date of a measure is left out and affects the key
// just through the asset kind.
std::string timeline_candidate_key(const TimelineCandidate& candidate) {
    if (const auto* h = std::get_if<HearingCandidate>(&candidate)) {
        std::string seed = fmt::format("hearing\n{}", h->local_date);
        if (h->local_time) seed += fmt::format("T{}", *h->local_time);
        return "timeline:hearing:" + core::sha256_hex(seed);
    }
    const auto& p = std::get<PreservationCandidate>(candidate);
    const std::string seed =
        fmt::format("preservation\n{}\n{}\n{}", to_string(p.measure_kind), p.started_on, to_string(p.asset_kind));
    return "timeline:preservation:" + core::sha256_hex(seed);
}

// A missing time matches any time on the same day. The relation is therefore not transitive: a
// slot without a time matches both 09:30 and 14:00, which do not match each other, so it cannot
// serve as an equality for sets or grouping.
bool same_hearing_slot(const HearingSlot& a, const HearingSlot& b) {
    if (a.local_date != b.local_date) return false;
    return !a.local_time || !b.local_time || *a.local_time == *b.local_time;
}

bool same_hearing_slot(const TimelineCandidate& a, const TimelineCandidate& b) {
    const auto* ha = std::get_if<HearingCandidate>(&a);
    const auto* hb = std::get_if<HearingCandidate>(&b);
    return ha && hb && same_hearing_slot(*ha, *hb);
}

// Leaves the row kind unchecked, like parse_hearing_time; empty means the event is blank or no
// hearing date could be resolved.
std::optional<HearingCandidate> hearing_candidate_from_row(const TimelinePromotionRow& row) {
    const std::string_view event = trimmed(view(row.event));
    if (event.empty()) return std::nullopt;
    const auto time = parse_hearing_time(event, row);
    if (!time) return std::nullopt;
    return build_timeline_candidate(*time, row);
}

// Malformed JSON, a non-object root and a missing or non-object temporal all give an empty result
// rather than an error.
std::optional<HearingSlot> hearing_slot_from_payload(std::string_view payload_json) {
    const auto value = core::parse_json(payload_json);
    if (!value || !value->is_object()) return std::nullopt;
    const auto temporal = value->find("temporal");
    if (temporal == value->end() || !temporal->is_object()) return std::nullopt;
    auto field = [&](const char* key) -> std::optional<std::string_view> {
        const auto it = temporal->find(key);
        if (it == temporal->end() || !it->is_string()) return std::nullopt;
        // Taken by reference so that the view points into the parsed document, which lives until
        // the function returns. A copied string would be gone before the view is used.
        return std::string_view(it->get_ref<const std::string&>());
    };
    return temporal_local_date_time(field("temporalPrecision"), field("startsAtUtc"), field("localDate"),
                                    field("timezone"));
}

// Goes through the same conversion as hearing_slot_from_payload, so slots from either source can
// be compared with same_hearing_slot.
std::optional<HearingSlot> hearing_slot_from_version(std::optional<std::string_view> temporal_precision,
                                                     std::optional<std::string_view> starts_at_utc,
                                                     std::optional<std::string_view> local_date,
                                                     std::optional<std::string_view> timezone) {
    return temporal_local_date_time(temporal_precision, starts_at_utc, local_date, timezone);
}

std::string complete_original_time_text(std::string_view original_time_text, std::optional<std::string_view> note) {
    return append_clock_time(original_time_text, note);
}

std::string hearing_title(std::string_view event, std::optional<std::string_view> note) {
    return compose_event_title(core::trim(event), note);
}

std::optional<std::string> hearing_courtroom(std::optional<std::string_view> note) { return extract_courtroom(note); }

std::optional<std::string> hearing_venue(std::optional<std::string_view> note) { return extract_venue(note); }

std::optional<PreservationMeasurePayload> build_preservation_payload(std::string_view event,
                                                                     std::string_view started_on,
                                                                     std::optional<std::string_view> note,
                                                                     std::optional<std::string_view> end_date) {
    const std::string_view title = core::trim(event);
    const std::string_view detail = trimmed(note);
    PreservationMeasurePayload p;
    // The label falls back to the title when the note is blank, so it is empty only if both are.
    p.asset_label = std::string(detail.empty() ? title : detail);
    p.started_on = std::string(started_on);
    p.original_time_text = detail.empty() ? std::string(started_on) : fmt::format("{} {}", started_on, detail);
    p.measure_kind = measure_kind_from_words(title, note);
    const InferredAssetKind kind = infer_asset_kind(title, note, started_on, end_date, p.measure_kind);
    p.asset_kind = kind.kind;
    if (kind.guessed) p.original_time_text += kGuessedKindNote;
    const auto start = parse_iso_date(started_on);
    const auto end = parse_date_lenient(trimmed(end_date));
    if (start && end)
        if (const auto rule = case_domain::preservation_term(p.asset_kind, started_on))
            if (end->text() != rule->expires_on)
                p.original_time_text += fmt::format("（材料载届满日 {}，按规则计算 {}）", end->text(), rule->expires_on);
    p.renewal_status = reports_renewal(join_title_detail(title, note)) ? PreservationRenewalStatus::renewed
                                                                       : PreservationRenewalStatus::not_renewed;
    // Validation comes last because it judges the finished payload; a payload that fails is
    // dropped whole.
    if (!case_domain::validate_preservation_measure(p)) return std::nullopt;
    return p;
}

// Empty means neither event nor note has a hearing-like word, so there is nothing to report. The
// note takes part in that test but is not printed, and the event is cut to 40 characters.
std::optional<std::string> unpromoted_hearing_row_line(std::string_view case_id, std::string_view row_id,
                                                       const TimelinePromotionRow& row, std::string_view reason) {
    const std::string_view event = trimmed(view(row.event));
    const std::string note = row.note ? clean_event_text(*row.note) : std::string();
    if (!contains_any(event, kHearingLikeWords) && !contains_any(note, kHearingLikeWords)) return std::nullopt;
    const std::string_view date = trimmed(view(row.date));
    return fmt::format("[timeline_promote] case {} 疑似庭期行未生成候选: row={} date={} reason={} event={}", case_id,
                       row_id, date.empty() ? std::string_view("-") : date, reason, core::prefix_scalars(event, 40));
}

void log_unpromoted_hearing_row(std::string_view case_id, std::string_view row_id, const TimelinePromotionRow& row,
                                std::string_view reason) {
    if (auto line = unpromoted_hearing_row_line(case_id, row_id, row, reason))
        base::append_diagnostic_log_line(std::move(*line));
}

}  // namespace qm::timeline_promotion
