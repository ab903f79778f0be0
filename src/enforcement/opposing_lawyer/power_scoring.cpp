// The six power axes, the overall score, the tier and the nickname of one
// lawyer's listed judgments.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "foundation/core/utf8.h"
#include "enforcement/opposing_lawyer/lawyer_power.h"

namespace qm::opposing_lawyer {

namespace {

// Scores a lawyer's listed judgments on six axes from 0 to 100, then derives an overall score, a
// tier and a nickname. Records that are not first instance, second instance or retrial are dropped
// first, and the axes are computed from the rest, with the volume axis scaled up when the list was
// only partly fetched. The axes sit in fixed slots, and the top cause and home region are set
// along the way, so the nickname, which reads all of these, has to come last. The finished profile
// is then written out as JSON together with a few shortened notes.
constexpr double kLn501 = 6.2166061010848646;

double nearest(double x) { return std::round(x); }  // halves away from zero
// The cast drops any fraction, so callers round with nearest first. Clamping comes before the cast
// because converting a negative or too large double to an unsigned integer is undefined.
std::uint32_t clamp_score(double x) { return static_cast<std::uint32_t>(std::clamp(x, 0.0, 100.0)); }
std::uint32_t percentage(double share) { return clamp_score(nearest(100.0 * share)); }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Counts in order of first appearance; the most frequent, the first met on
// equal counts.
class Tally {
public:
    // A linear search over a vector keeps the order of first appearance, which top() needs to
    // settle ties.
    void add(const std::string& value) {
        for (auto& [v, n] : counts_)
            if (v == value) {
                ++n;
                return;
            }
        counts_.emplace_back(value, 1);
    }
    std::optional<std::pair<std::string, std::uint32_t>> top() const {
        std::optional<std::pair<std::string, std::uint32_t>> best;
        for (const auto& c : counts_)
            if (!best || c.second > best->second) best = c;
        return best;
    }

private:
    std::vector<std::pair<std::string, std::uint32_t>> counts_;
};

// These values index p.axes, and their order also breaks ties in title_of. A new axis also needs a
// larger resize and a new divisor for the overall score.
enum Axis : std::size_t { volume, focus, home, depth, tenure, grit };

// Looks for a named pair in the two best axes, in either order, and otherwise names the best axis
// alone. It needs all six slots filled; an empty cause or region simply drops out of the text.
std::string title_of(const std::vector<PowerAxis>& axes, const std::optional<std::string>& top_cause,
                     const std::string& region) {
    std::vector<std::size_t> order(axes.size());
    std::iota(order.begin(), order.end(), 0);
    // Stable sorting leaves equal scores in Axis order: if volume, home and depth all lead with
    // 80, volume and home count as the top two.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return axes[a].score > axes[b].score; });
    auto top_two = [&](std::size_t a, std::size_t b) {
        return (order[0] == a && order[1] == b) || (order[0] == b && order[1] == a);
    };
    const std::string cause = top_cause.value_or("");
    if (top_two(volume, home)) return region + cause + "主场老将";
    if (top_two(depth, grit)) return "二审死磕专业户";
    if (top_two(focus, volume)) return cause + "专科老炮";
    if (top_two(tenure, home)) return region + "本地老江湖";
    if (top_two(grit, volume)) return "案海死磕派";
    switch (order[0]) {
        case volume: return "案海老炮";
        case focus: return cause + "专科";
        case home: return region + "主场老将";
        case depth: return "二审专业户";
        case tenure: return "老江湖";
        default: return "死磕型选手";
    }
}

// Limits the day to the length of the target month: 36 months before 2024-02-29 gives 2021-02-28.
CivilDate months_back(CivilDate today, int months) {
    using namespace std::chrono;
    const year_month ym = year_month(today.year(), today.month()) - std::chrono::months(months);
    const day last = year_month_day_last(ym.year(), month_day_last(ym.month())).day();
    const CivilDate out{ym.year(), ym.month(), std::min(today.day(), last)};
    return out.ok() ? out : today;
}

}  // namespace

// Matches by substring, so longer procedure names containing one of these terms pass too. An empty
// spcx never does.
bool is_litigation_record(const LawyerCaseRecord& r) {
    return contains(r.spcx, "一审") || contains(r.spcx, "二审") || contains(r.spcx, "再审");
}

std::optional<std::string> last_cause_of_record(const LawyerCaseRecord& r) {
    for (auto it = r.ay.rbegin(); it != r.ay.rend(); ++it)
        if (!core::is_blank(*it)) return *it;
    return std::nullopt;
}

// Cuts the text at every separator, drops what stands before the last colon of a piece, and
// returns the first piece that contains 法院. "承办：甲；法院：某市中级人民法院" gives "某市中级人民法院".
std::optional<std::string> court_key_from_text(std::string_view text) {
    static const std::vector<std::string_view> separators = {"\n", ",", "/", ";", "|", "、", "，", "；"};
    // The pieces are views into text, and only the returned match is copied.
    std::vector<std::string_view> pieces{text};
    for (std::string_view sep : separators) {
        std::vector<std::string_view> next;
        for (std::string_view p : pieces) {
            std::size_t start = 0;
            // Advances by the separator's byte length, since the full-width marks take several
            // bytes in UTF-8.
            for (std::size_t at; (at = p.find(sep, start)) != std::string_view::npos; start = at + sep.size())
                next.push_back(p.substr(start, at - start));
            next.push_back(p.substr(start));
        }
        pieces = std::move(next);
    }
    for (std::string_view p : pieces) {
        std::size_t cut = 0;
        // Tries both colon forms and keeps the later cut; without a colon the cut stays 0 and the
        // whole piece is used.
        for (std::string_view colon : {std::string_view(":"), std::string_view("：")}) {
            const std::size_t at = p.rfind(colon);
            if (at != std::string_view::npos) cut = std::max(cut, at + colon.size());
        }
        const std::string_view part = core::trim_unicode_whitespace(p.substr(cut));
        if (contains(part, "法院")) return std::string(part);
    }
    return std::nullopt;
}

// Counts characters rather than bytes, so Chinese text is not cut inside a character. A shortened
// note has 121 characters with the ellipsis.
std::string truncate_note(std::string_view note) {
    if (core::count_scalars(note) <= 120) return std::string(note);
    return std::string(core::prefix_scalars(note, 120)) + "…";
}

std::optional<LawyerPowerProfile> score_lawyer_power(const std::vector<LawyerCaseRecord>& all, std::uint32_t fetched,
                                                     std::uint32_t total, const ScoutCaseContext& context,
                                                     CivilDate today) {
    // Holds pointers into all, which must stay unchanged while scoring runs.
    std::vector<const LawyerCaseRecord*> recs;
    for (const auto& r : all)
        if (is_litigation_record(r)) recs.push_back(&r);
    // From here on n is at least 1, so the divisions by n below need no check of their own.
    if (recs.empty()) return std::nullopt;
    const double n = static_cast<double>(recs.size());
    LawyerPowerProfile p;
    // The sample counts everything fetched, including records the litigation filter dropped.
    p.sample = fetched;
    p.estimated = total > fetched;
    p.axes.resize(6);

    // Volume: the litigation share of the sample scaled to the listed total.
    std::uint32_t e = static_cast<std::uint32_t>(recs.size());
    // With 30 litigation records among 50 fetched and a total of 200, the estimate is 30 / 50 *
    // 200 = 120. The arithmetic is in double and is clamped before the cast back.
    if (p.estimated && fetched > 0)
        e = static_cast<std::uint32_t>(std::clamp(nearest(n / fetched * total), 0.0,
                                                  static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
    p.litigation_estimate = e;
    // The logarithm makes early cases weigh more than later ones: 120 cases give 100 * ln(121) /
    // ln(501), about 77, and 500 cases reach 100.
    p.axes[volume] = {"volume", "实战量", clamp_score(nearest(100.0 * std::log(static_cast<double>(e) + 1.0) / kLn501)),
                      p.estimated ? fmt::format("诉讼案件约 {} 件（估计，不含执行）", e) : fmt::format("诉讼案件约 {} 件（不含执行）", e)};

    // Focus: the case's own cause, else the lawyer's most frequent one.
    std::uint32_t m = 0;
    const std::optional<std::string> cause =
        context.cause && !core::is_blank(*context.cause)
            ? std::optional<std::string>(std::string(core::trim_unicode_whitespace(*context.cause)))
            : std::nullopt;
    // With a given cause, a record counts once if any of its causes contains that text, and the
    // cause is kept even when nothing matches. Without one, only the last non-blank cause of each
    // record is tallied.
    if (cause) {
        p.top_cause = cause;
        for (const auto* r : recs)
            if (std::any_of(r->ay.begin(), r->ay.end(), [&](const std::string& a) { return contains(a, *cause); })) ++m;
    } else {
        Tally causes;
        for (const auto* r : recs)
            if (auto c = last_cause_of_record(*r)) causes.add(*c);
        if (auto top = causes.top()) {
            p.top_cause = top->first;
            m = top->second;
        }
    }
    const double focus_share = m / n;
    // The factor 250 gives the full score at a share of 40 percent, while the text shows the plain
    // percentage.
    p.axes[focus] = {"focus", "专精度", clamp_score(nearest(250.0 * focus_share)),
                     p.top_cause ? fmt::format("{}占 {}%", *p.top_cause, percentage(focus_share)) : "元典没给案由"};

    // Home: before the case's court and in its region.
    const std::optional<std::string> court_key = context.court ? court_key_from_text(*context.court) : std::nullopt;
    // With a known court the axis measures presence at that court; otherwise the lawyer's own most
    // frequent court and region stand in. The court name must equal jbdw exactly.
    if (court_key) {
        std::uint32_t w = 0;
        Tally regions;
        for (const auto* r : recs)
            if (r->jbdw == *court_key) {
                ++w;
                if (!r->xzqh_c.empty()) regions.add(r->xzqh_c);
            }
        std::optional<std::string> region;
        if (auto top = regions.top()) region = top->first;
        // When no record from that court names a region, the first region found inside the court's
        // own name is used.
        if (!region)
            for (const auto* r : recs)
                if (!r->xzqh_c.empty() && contains(*court_key, r->xzqh_c)) {
                    region = r->xzqh_c;
                    break;
                }
        // The court part is worth up to 60 points, reached when a third of the cases were there,
        // and the region part up to 40. With 30 cases, 5 at the court and 18 in the region, 0.5 *
        // 0.6 + 0.4 * 0.6 gives 54.
        const double court_part = std::min(3.0 * w / n, 1.0) * 0.6;
        if (region) {
            const auto c = std::count_if(recs.begin(), recs.end(), [&](const auto* r) { return r->xzqh_c == *region; });
            p.axes[home] = {"home", "主场优势", clamp_score(nearest(100.0 * (court_part + 0.4 * c / n))),
                            fmt::format("本院 {} 件，本市 {}%", w, percentage(c / n))};
            p.home_region = *region;
        } else {
            p.axes[home] = {"home", "主场优势", clamp_score(nearest(100.0 * court_part)),
                            fmt::format("本院 {} 件，本市不详", w)};
        }
    } else {
        Tally courts, regions;
        for (const auto* r : recs) {
            if (!r->jbdw.empty()) courts.add(r->jbdw);
            if (!r->xzqh_c.empty()) regions.add(r->xzqh_c);
        }
        const auto top_court = courts.top();
        const auto top_region = regions.top();
        // The same weights as for a known court, but the top court and top region are tallied
        // separately, so the court need not lie in that region.
        const double court_part = top_court ? std::min(3.0 * top_court->second / n, 1.0) * 0.6 : 0.0;
        const double region_part = top_region ? 0.4 * top_region->second / n : 0.0;
        std::string basis = "元典没给法院信息";
        if (top_court && top_region)
            basis = fmt::format("常出现在{}（{} 件），{}占 {}%", top_court->first, top_court->second, top_region->first,
                                percentage(top_region->second / n));
        else if (top_court)
            basis = fmt::format("常出现在{}（{} 件）", top_court->first, top_court->second);
        p.axes[home] = {"home", "主场优势", clamp_score(nearest(100.0 * (court_part + region_part))), basis};
        if (top_region) p.home_region = top_region->first;
    }

    // Depth: appeals and retrials.
    const auto d = std::count_if(recs.begin(), recs.end(),
                                 [](const auto* r) { return contains(r->spcx, "二审") || contains(r->spcx, "再审"); });
    // Full score at 40 percent, as for focus: 12 appeals or retrials among 60 cases are 20 percent
    // and score 50.
    p.axes[depth] = {"depth", "审级纵深", clamp_score(nearest(250.0 * d / n)),
                     fmt::format("二审 + 再审占 {}%", percentage(d / n))};

    // Tenure: span of years and the last 36 months.
    std::vector<CivilDate> dates;
    for (const auto* r : recs)
        if (r->cprq) dates.push_back(*r->cprq);
    // Undated records are left out of this axis. This test also protects dates.front() below.
    if (dates.empty()) {
        p.axes[tenure] = {"tenure", "执业年资", 0, "元典没给裁判日期"};
    } else {
        int first = static_cast<int>(dates.front().year()), last = first;
        for (const auto& dt : dates) {
            first = std::min(first, static_cast<int>(dt.year()));
            last = std::max(last, static_cast<int>(dt.year()));
        }
        // Both end years count, so 2018 to 2024 spans 7 years.
        const int span = last - first + 1;
        const CivilDate threshold = months_back(today, 36);
        const auto recent = std::count_if(dates.begin(), dates.end(), [&](const CivilDate& dt) { return dt >= threshold; });
        // The span gives up to 60 points, reached at 15 years, and recent judgments up to 40,
        // reached at 10. A span of 7 years with 6 recent ones scores 28 + 24 = 52; the two caps
        // keep the sum within 100.
        const auto score = static_cast<std::uint32_t>(std::min<long>(4L * span, 60) + std::min<long>(4L * recent, 40));
        p.axes[tenure] = {"tenure", "执业年资", score, fmt::format("跨 {} 年，近 3 年 {} 件", span, recent)};
        p.years = std::pair{first, last};
    }

    // Grit: cases fought to a judgment among those with a closing manner.
    std::uint32_t j = 0, counted = 0;
    for (const auto* r : recs) {
        if (r->jafs.empty()) continue;
        ++j;
        // Must come before the next test: a manner that mentions both a withdrawal and 维持 stays in
        // the denominator j but does not count as fought out.
        if (contains(r->jafs, "撤回") || contains(r->jafs, "撤诉")) continue;
        if (contains(r->jafs, "判决") || contains(r->jafs, "维持") || contains(r->jafs, "改判") || contains(r->jafs, "驳回"))
            ++counted;
    }
    // Guards the division by j, which counts only records with a closing manner and can be zero
    // even though n is not.
    if (j == 0) {
        p.axes[grit] = {"grit", "硬仗指数", 0, "元典没给结案方式"};
    } else {
        const std::uint32_t s = clamp_score(nearest(100.0 * counted / j));
        p.axes[grit] = {"grit", "硬仗指数", s, fmt::format("诉讼案件 {}% 打到判决", s)};
    }

    std::uint32_t sum = 0;
    for (const auto& a : p.axes) sum += a.score;
    // A plain mean with halves rounded up: scores of 77, 100, 54, 50, 52 and 60 add up to 393, and
    // 65.5 becomes 66.
    p.overall = static_cast<std::uint32_t>(nearest(sum / 6.0));
    // The tier uses the rounded value, so a mean of 84.5 becomes 85 and earns S.
    p.tier = p.overall >= 85 ? "S" : p.overall >= 75 ? "A" : p.overall >= 60 ? "B" : "C";
    p.title = title_of(p.axes, p.top_cause, p.home_region);
    return p;
}

Json lawyer_power_json(const LawyerIdentity& identity, const LawyerPowerProfile& profile,
                       const std::vector<std::string>& notes) {
    Json out = Json::object();
    out["name"] = identity.name;
    out["firm"] = identity.firm.value_or("");
    out["litigation_cases"] = profile.litigation_estimate;
    out["estimated"] = profile.estimated;
    out["sample"] = profile.sample;
    // Written as a [first, last] pair, or as null when no record had a readable date.
    out["years"] = profile.years ? Json::array({profile.years->first, profile.years->second}) : Json(nullptr);
    Json axes = Json::array();
    for (const auto& a : profile.axes) {
        Json axis = Json::object();
        axis["key"] = a.key;
        axis["label"] = a.label;
        axis["score"] = a.score;
        axis["basis"] = a.basis;
        axes.push_back(std::move(axis));
    }
    out["axes"] = std::move(axes);
    out["overall"] = profile.overall;
    out["tier"] = profile.tier;
    out["title"] = profile.title;
    Json kept = Json::array();
    // Only the first four notes survive, so their order decides which ones are shown.
    for (std::size_t i = 0; i < notes.size() && i < 4; ++i) kept.push_back(truncate_note(notes[i]));
    out["notes"] = std::move(kept);
    return out;
}

}  // namespace qm::opposing_lawyer
