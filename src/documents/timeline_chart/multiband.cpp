/*
 * Draws events as numbered nodes on a horizontal axis, with a card for each above or below it, and
 * returns the SVG text together with the layout figures. Events are ordered and given a side, then
 * a search looks for the smallest number of tiers per side in which cards of a base width keep
 * clear of each other. After that, cards are widened where there is room, heights are stacked
 * outwards from the axis, and the markup is written. The same helpers break the text into lines
 * for measuring and for drawing, so they must stay in step. Inputs that cannot be laid out come
 * back as an error message with advice.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "documents/charts/charts.h"
#include "foundation/core/utf8.h"
#include "documents/timeline_chart/renderers.h"
#include "documents/timeline_chart/svg_parts.h"
#include "documents/timeline_chart/text_geometry.h"

namespace qm::timeline_chart {

namespace {

using charts::format_one_decimal;
using charts::format_rounded_integer;

// One event more than this makes rendering fail before any layout is tried.
constexpr int kMaxEvents = 24;
constexpr int kMaxTiers = 3;

// The text nested under time wins over the one on the event itself, which is used only when the
// nested one is missing or not a string.
std::string card_date_text(const Json& e) {
    const Json& time = object_field(e, "time");
    if (time.contains("date_text") && time["date_text"].is_string()) return time["date_text"].get<std::string>();
    return str_field(e, "date_text");
}

// A missing certainty counts as certain; only a string other than "exact" makes the event
// uncertain.
bool uncertain(const Json& e) {
    const Json& time = object_field(e, "time");
    return time.contains("certainty") && time["certainty"].is_string() && time["certainty"].get<std::string>() != "exact";
}

// A date too wide for the card is cut once, at the first separator in the listed order that occurs
// in it. "2021.3.5" becomes "2021" and "3.5", while "2021年3月5日" keeps its 年 on the first line.
// Without a separator it stays whole, and an empty date gives no line at all.
std::vector<std::string> multiband_date_lines(const Json& e, double width, const CardMetrics& m) {
    const std::string d = card_date_text(e);
    if (d.empty()) return {};
    if (text_width(d, m.date_size) <= width - 2 * m.pad_x) return {d};
    for (const std::string sep : {".", "-", "/", "年"}) {
        const std::size_t at = d.find(sep);
        if (at == std::string::npos) continue;
        return {d.substr(0, at) + (sep == "年" ? "年" : ""), d.substr(at + sep.size())};
    }
    return {d};
}

std::vector<std::string> multiband_body_lines(const Json& e, double width, const CardMetrics& m) {
    std::string text;
    // The first key holding a string wins, even when that string is empty. The speaker is added in
    // brackets before wrapping, so it takes up line space like the rest of the body.
    for (const char* key : {"head_short", "head", "text"}) {
        if (e.is_object() && e.contains(key) && e[key].is_string()) {
            text = e[key].get<std::string>();
            break;
        }
    }
    const std::string attrib(core::trim_unicode_whitespace(str_field(e, "attrib")));
    if (!attrib.empty()) text = "（" + attrib + "）" + text;
    return wrap_text_tokens(text, m.size, width - 2 * m.pad_x);
}

double multiband_card_height(const Json& e, double width, const CardMetrics& m) {
    const double k = static_cast<double>(multiband_date_lines(e, width, m).size());
    double h = 2 * m.pad_y + static_cast<double>(multiband_body_lines(e, width, m).size()) * m.line_h;
    if (k > 0) h += m.date_gap + k * m.date_size + 3 * (k - 1);
    return h;
}

std::string fixed0(double v) { return format_rounded_integer(v); }

// Sides of four lanes or more: even positions above the axis, odd ones below.
std::vector<std::string> default_lane_sides(int count) {
    std::vector<std::string> sides;
    for (int i = 0; i < count; ++i) sides.push_back(i % 2 == 0 ? "up" : "dn");
    return sides;
}

// Holds why a tier count failed and what the user can change; both go into the final error if no
// count works.
struct Problem {
    std::string text, advice;
};

}  // namespace

std::expected<MultibandOutput, std::string> render_multiband(const Json& map, const MultibandOptions& options) {
    CardMetrics m = card_metrics();
    if (options.body_size) m = card_metrics_for_size(m, *options.body_size);
    // Set after the body size has rescaled the metrics, so an explicit date size is not
    // overwritten.
    if (options.date_size) m.date_size = *options.date_size;
    const double usable = options.usable_width.value_or(kPageWidth - 2 * kPageMarginX);
    // From here on, the index in this ordered list decides the horizontal position, the default
    // side and the number printed on the node.
    const Json events = order_chart_events(array_field(map, "events"));
    const Json& lanes = array_field(map, "lanes");
    const int n_events = static_cast<int>(events.size());
    const int n_lanes = static_cast<int>(lanes.size());

    // Member ids are kept as text so that numeric ones can be compared with the event id. An
    // unsigned value above INT64_MAX is skipped because it would not fit the conversion to a
    // signed integer.
    std::set<std::string> conflict_ids;
    for (const Json& c : array_field(map, "conflicts")) {
        for (const Json& id : array_field(c, "members")) {
            if (id.is_string()) conflict_ids.insert(id.get<std::string>());
            else if (id.is_number_integer() && (!id.is_number_unsigned() || id.get<std::uint64_t>() <= INT64_MAX))
                conflict_ids.insert(std::to_string(id.get<std::int64_t>()));
        }
    }
    std::map<std::string, std::size_t> index_of;
    // Positions, tiers and widths are all keyed by event id, so the layout relies on distinct ids;
    // for a repeated id the last index is kept here.
    for (std::size_t i = 0; i < events.size(); ++i) index_of[str_field(events[i], "id")] = i;

    std::map<std::string, std::string> lane_side;
    std::map<std::string, int> lane_index;
    // With more than two lanes, each lane gets a fixed side and its own tier on that side, counted
    // outwards in declaration order. Four lanes without a declared side become up 0, down 0, up 1,
    // down 1. A valid declared side replaces the default.
    if (n_lanes > 2) {
        const std::vector<std::string> defaults =
            n_lanes == 3 ? std::vector<std::string>{"up", "up", "dn"} : default_lane_sides(n_lanes);
        std::map<std::string, int> per_side;
        for (int i = 0; i < n_lanes; ++i) {
            const std::string declared = str_field(lanes[i], "side");
            const std::string side = declared == "up" || declared == "dn" ? declared : defaults[i];
            const std::string id = str_field(lanes[i], "id");
            lane_side[id] = side;
            lane_index[id] = per_side[side];
            ++per_side[side];
        }
        for (const char* side : {"up", "dn"}) {
            if (per_side[side] > 3) {
                return std::unexpected(std::string(side) + " 侧声明了 " + std::to_string(per_side[side]) +
                                       " 条泳道，超过每侧 3 条的上限（两侧共 6 条是极限）。请合并泳道或改用纵向。");
            }
        }
    }
    const std::string first_lane = n_lanes > 0 ? str_field(lanes[0], "id") : std::string();
    // The side comes from the first rule that applies. With three or more lanes it is the side of
    // the lane, and an unknown lane goes up. With one or two, the first lane is up and everything
    // else is down. Without lanes a band string decides, and failing that, even positions go up
    // and odd ones down.
    auto multiband_side = [&](const Json& e) -> std::string {
        if (!lane_side.empty()) {
            const auto it = lane_side.find(str_field(e, "lane"));
            return it == lane_side.end() ? "up" : it->second;
        }
        if (n_lanes >= 1) return str_field(e, "lane") == first_lane ? "up" : "dn";
        if (e.is_object() && e.contains("band") && e["band"].is_string()) return e["band"] == "up" ? "up" : "dn";
        const auto it = index_of.find(str_field(e, "id"));
        if (it == index_of.end()) return "up";
        return it->second % 2 == 0 ? "up" : "dn";
    };

    if (n_events > kMaxEvents) {
        return std::unexpected(std::to_string(n_events) + " 个事件超过横向形态的上限 " + std::to_string(kMaxEvents) + " 个");
    }
    // The pitch p is the distance between nodes, at least 26, and 121 when there are fewer than
    // two events or no usable width. A usable width of 1084 with 9 events gives p = 100.
    const double p = n_events >= 2 && usable > 0 ? std::max((usable - 84) / (n_events + 1), 26.0) : 121;
    // Cards that alternate sides have their next neighbour on the same side two pitches away, so
    // 2p - 30 leaves a gap of 30 between them. With p = 100 the base width is 170.
    const double b = std::min(2 * p - 30, 214.0);
    double date_need = 0;
    for (const Json& e : events) {
        // Width 0 leaves no room, so each date is measured in its split form; this gives the
        // narrowest card that can still hold the dates.
        for (const std::string& line : multiband_date_lines(e, 0, m)) date_need = std::max(date_need, text_width(line, m.date_size));
    }
    const double min_width = std::max(2 * m.pad_x + date_need, options.min_card_width);

    std::vector<std::string> sides;
    for (const Json& e : events) sides.push_back(multiband_side(e));
    std::vector<double> xs;
    // The first card starts at the margin of 56, so its node lies half a card further in. With p =
    // 100 and b = 170 the nodes are at 141.5, 241.5 and so on.
    for (int i = 0; i < n_events; ++i) xs.push_back(std::trunc(i * p + b / 2 + 56) + 0.5);

    std::optional<Problem> problem;
    int tiers = 0;
    std::map<int, double> tier_width;
    std::map<std::string, int> tier_of;
    // Tier counts are tried from one upwards and the first that passes all checks below ends the
    // loop, since tiers stays 0 until then. Each failure overwrites the previous problem.
    for (int n = 1; n <= kMaxTiers && tiers == 0; ++n) {
        std::map<int, double> widths;
        for (int t = 0; t < n - 1; ++t) widths[t] = b;
        // The outermost tier may hold wider cards, as its neighbours can be n pitches apart. With
        // n = 3 and p = 60 the inner tiers use 90 and the outer one 150; with n = 2 both widths
        // are equal.
        widths[n - 1] = n >= 2 ? std::min(n * p - 30, 214.0) : b;
        if (b < min_width) {
            problem = Problem{"卡片被挤到 " + fixed0(b) + "px 宽，而日期那一行至少要 " + fixed0(min_width) + "px",
                              "事项少一点，或把日期写成材料里更短的那种表述"};
            continue;
        }
        // Splits the page height left over among n cards above and n below the axis, then takes
        // off padding and one date row to get the body lines per card. The 48 and 16 are the
        // spacings tier_offset uses, so a change there has to be repeated here.
        double raw_limit = ((kPageHeight - 2 * kPageMarginY - 116 - 58 - 20 - 2 * (16.0 * (n - 1) + 48)) / (2.0 * n) -
                            2 * m.pad_y - m.date_size - m.date_gap) /
                           m.line_h;
        // NaN is caught first and the value is clamped before the cast, because converting an
        // out-of-range double to an integer is undefined. One line is the least that is allowed.
        long long limit = std::isnan(raw_limit) ? 0
                          : static_cast<long long>(std::clamp(std::trunc(raw_limit), -2147483648.0, 2147483647.0));
        if (limit < 2) limit = 1;
        std::vector<std::size_t> too_long;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (static_cast<long long>(multiband_body_lines(events[i], b, m).size()) > limit) too_long.push_back(i);
        }
        if (!too_long.empty()) {
            std::string ids;
            // Names at most three events, using the one-based numbers the reader sees on the
            // nodes.
            for (std::size_t k = 0; k < too_long.size() && k < 3; ++k) ids += (k ? "、" : "") + std::to_string(too_long[k] + 1);
            problem = Problem{"第 " + ids + " 项的正文要 " + std::to_string(multiband_body_lines(events[too_long[0]], b, m).size()) +
                                  " 行，这一档每张卡最多 " + std::to_string(limit) + " 行（再多就超出纸高）",
                              "把这几项的正文改短（capacity 会报每张卡的容量）"};
            continue;
        }
        std::map<std::pair<std::string, int>, std::vector<std::pair<double, double>>> intervals;
        std::map<std::string, int> tiers_now;
        bool placed = true;
        // Events are placed from left to right, each in the innermost tier of its side where its
        // span is still free. With cards of 170 on one side, nodes at 141.5 and 341.5 can share a
        // tier, but one at 241.5 has to move outwards. One event without a place rejects this tier
        // count.
        for (int i = 0; i < n_events && placed; ++i) {
            int chosen = -1;
            for (int t = 0; t < n; ++t) {
                const double h = widths[t] / 2 + 7;
                const auto& list = intervals[{sides[i], t}];
                const bool fits = std::all_of(list.begin(), list.end(), [&](const auto& iv) {
                    return xs[i] + h <= iv.first + 0.51 || xs[i] - h >= iv.second - 0.51;
                });
                if (fits) {
                    chosen = t;
                    intervals[{sides[i], t}].push_back({xs[i] - h, xs[i] + h});
                    break;
                }
            }
            if (chosen < 0) placed = false;
            else tiers_now[str_field(events[i], "id")] = chosen;
        }
        if (!placed) {
            problem = Problem{"同一侧的卡片在 " + std::to_string(n) + " 条泳道里分不开", "把相邻两项分到轴的两侧，或减少同侧事项"};
            continue;
        }
        auto tier_at = [&](int i) { return tiers_now[str_field(events[i], "id")]; };
        bool clash = false;
        for (const char* side : {"up", "dn"}) {
            std::map<int, std::vector<std::pair<double, double>>> spaced;
            for (int i = 0; i < n_events; ++i) {
                if (sides[i] != side) continue;
                const double w = widths[tier_at(i)];
                auto& list = spaced[tier_at(i)];
                // Both spans are extended by 14, so cards in the same tier need a gap of 28. This
                // is stricter than the placement above, which accepts about half of that. Only the
                // first clash is kept for the message.
                const bool hit = std::any_of(list.begin(), list.end(), [&](const auto& iv) {
                    return !(xs[i] + w / 2 + 14 <= iv.first) && !(xs[i] - w / 2 - 14 >= iv.second);
                });
                if (hit && !clash) {
                    clash = true;
                    problem = Problem{"第 " + std::to_string(i + 1) + " 项的卡片与同一泳道上的邻卡重叠（卡宽 " + fixed0(w) + "px，间距不够）",
                                      "这两项的日期挨得太近：合并成一项，或把其中一项移到轴另一侧"};
                }
                list.push_back({xs[i] - w / 2 - 14, xs[i] + w / 2 + 14});
            }
        }
        if (clash) continue;
        bool covered = false;
        for (const char* side : {"up", "dn"}) {
            for (int a = 0; a < n_events && !covered; ++a) {
                if (sides[a] != side) continue;
                for (int bi = 0; bi < n_events && !covered; ++bi) {
                    if (sides[bi] != side || tier_at(a) >= tier_at(bi)) continue;
                    // The leader line of an outer card runs through the inner tiers, so an inner
                    // card must end at least 14 before it. At the base width 2p - 30, half a card
                    // plus 14 is p - 1, which just clears the line of the next node.
                    if (std::fabs(xs[bi] - xs[a]) < widths[tier_at(a)] / 2 + 14) {
                        covered = true;
                        problem = Problem{"第 " + std::to_string(a + 1) + " 项的卡片会压住第 " + std::to_string(bi + 1) + " 项的引线",
                                          "把其中一项移到轴的另一侧，或把正文改短让卡片变窄"};
                    }
                }
            }
            if (covered) break;
        }
        if (covered) continue;
        tiers = n;
        tier_width = widths;
        tier_of = tiers_now;
    }
    if (tiers == 0) {
        // Reports the problem of the last tier count tried, as the earlier ones were overwritten.
        const std::string stuck = problem ? "卡在这一条：" + problem->text + "。可行的改法：" + problem->advice + "。" : std::string();
        return std::unexpected(std::to_string(n_events) + " 个事件在轴上下各 3 条泳道内仍排不开。" + stuck +
                               "（也可以什么都不改：事项再多一些会自动改用纵向时间轴。）");
    }
    // Lanes may replace the tiers found by the search, but the stride reported later still uses
    // the searched count, so it is saved first.
    const int searched_tiers = tiers;
    if (!lane_side.empty()) {
        int top = -1;
        for (const Json& e : events) {
            const auto it = lane_index.find(str_field(e, "lane"));
            const int t = it == lane_index.end() ? 0 : it->second;
            // With more than two lanes, an event sits in the tier of its lane, whatever the search
            // chose; an event with an unknown lane goes to the innermost tier.
            tier_of[str_field(e, "id")] = t;
            top = std::max(top, t);
        }
        tiers = events.empty() ? 1 : top + 1;
    }
    auto tier_at = [&](int i) { return tier_of[str_field(events[i], "id")]; };
    // The node span plus half a base card at each end and a margin of 56 on both sides.
    const double canvas_w = (n_events - 1) * p + 112 + b;
    std::map<std::string, double> final_width;
    // The smallest widening worth keeping. Up to 12 events, any gain counts; beyond that a card
    // must reach about 1.15 times the base width, rounded down to a multiple of 4, or it stays at
    // the base. A base of 100 gives a cut of 112.
    const double cut = n_events <= 12 ? std::trunc(b) : std::max(b, std::min(4 * std::floor(1.15 * b / 4), 214.0));
    for (int k = 0; k < n_events; ++k) {
        double limit = 214;
        for (int j = 0; j < n_events; ++j) {
            if (j == k || sides[j] != sides[k]) continue;
            const double d = std::fabs(xs[j] - xs[k]);
            // Assumes the neighbour keeps the base width and leaves 14 between the cards: nodes
            // 200 apart with b = 170 allow 2 * 200 - 170 - 28 = 202. The next branch keeps an
            // inner card 14 away from an outer leader line; an outer card is not limited by inner
            // ones.
            if (tier_at(j) == tier_at(k)) limit = std::min(limit, 2 * d - b - 28);
            else if (tier_at(k) < tier_at(j)) limit = std::min(limit, 2 * (d - 14));
        }
        const double widened = std::max(b, std::min(limit, canvas_w - 112));
        final_width[str_field(events[k], "id")] = widened >= cut ? widened : b;
    }
    auto width_at = [&](int i) { return final_width[str_field(events[i], "id")]; };
    // Where a card is drawn: over its node, pulled inside the canvas at the
    // two ends. A widened card pulled in at an end, or two widened
    // neighbours, can come closer than the spacing the widening assumed, up
    // to overlapping a neighbour or covering an outer card's leader line:
    // such a card gives up width until the spacing holds again, and goes
    // back to the base width, at which the tiers were placed, when less than
    // the cut is left.
    auto card_x = [&](int i) { return std::min(std::max(xs[i], width_at(i) / 2 + 56), canvas_w - 56 - width_at(i) / 2); };
    auto narrow = [&](int i, double by) {
        double& w = final_width[str_field(events[i], "id")];
        const double less = w - by;
        w = less >= cut && less > b ? less : b;
    };
    // Narrowing a card can also move it, because its drawn centre depends on its width, so the
    // pairs are checked again until nothing changes, with 64 passes as the upper bound.
    for (int pass = 0, changed = 1; changed && pass < 64; ++pass) {
        changed = 0;
        for (int a = 0; a < n_events; ++a) {
            for (int c = a + 1; c < n_events; ++c) {
                if (sides[a] != sides[c]) continue;
                const bool wide_a = width_at(a) > b, wide_c = width_at(c) > b;
                if (tier_at(a) == tier_at(c)) {
                    // The wanted gap of 14 is included, so a value up to 14 means the cards do not
                    // overlap and are left alone. Two cards of 200 with centres 190 apart give 24;
                    // each drops to 176, which restores the gap. When only one is widened, it
                    // gives up twice the amount.
                    const double short_by = (width_at(a) + width_at(c)) / 2 + 14 - std::fabs(card_x(a) - card_x(c));
                    if (short_by <= 14 || (!wide_a && !wide_c)) continue;
                    if (wide_a && wide_c) {
                        narrow(a, short_by);
                        narrow(c, short_by);
                    } else {
                        narrow(wide_a ? a : c, 2 * short_by);
                    }
                    ++changed;
                } else {
                    // An inner card keeps clear of the leader line of an outer one.
                    const int inner = tier_at(a) < tier_at(c) ? a : c, outer = inner == a ? c : a;
                    if (width_at(inner) <= b) continue;
                    const double short_by = width_at(inner) / 2 + 14 - std::fabs(card_x(inner) - xs[outer]);
                    if (short_by <= 14) continue;
                    narrow(inner, 2 * short_by);
                    ++changed;
                }
            }
        }
    }
    double drawn_min = n_events ? width_at(0) : 0, drawn_max = drawn_min;
    for (int i = 1; i < n_events; ++i) {
        drawn_min = std::min(drawn_min, width_at(i));
        drawn_max = std::max(drawn_max, width_at(i));
    }

    // Vertical geometry.
    const double r = std::clamp(p * 0.45 * 0.5, 8.0, 13.0);
    const double q = std::nearbyint(1.05 * r);
    const double e_off = 0.36 * q;
    const TitleBlock title = title_block(str_field(map, "title_text"), canvas_w - 112);
    const double T = title.height;
    // Measures cards at the widths of the search rather than the final ones, so the stacking does
    // not depend on the widening. A tier the search never used, which lanes can produce, falls
    // back to the base width.
    auto tier_max_height = [&](const std::string& side, int tier) {
        double h = 0;
        const double w = tier_width.contains(tier) ? tier_width[tier] : b;
        for (int i = 0; i < n_events; ++i) {
            if (sides[i] == side && tier_at(i) == tier) h = std::max(h, multiband_card_height(events[i], w, m));
        }
        return h;
    };
    // Distance from the edge of the node to the near edge of a tier. If the tallest card in tier 0
    // is 60 high, tier 1 starts at 48 + 60 + 16 = 124. Tiers without cards take no space.
    auto tier_offset = [&](const std::string& side, int tier) {
        double off = 48;
        for (int i = 0; i < tier; ++i) {
            const double h = tier_max_height(side, i);
            if (h > 0) off += h + 16;
        }
        return off;
    };
    auto side_extent = [&](const std::string& side) {
        double ext = 48;
        for (int i = 0; i < n_events; ++i) {
            if (sides[i] == side) ext = std::max(ext, tier_offset(side, tier_at(i)) + multiband_card_height(events[i], b, m));
        }
        return ext;
    };
    const double U = side_extent("up"), D = side_extent("dn");
    const double Y = std::trunc(r + T + U) + 0.5;
    const double canvas_h = U + 2 * r + T + D + 58;
    auto max_tier = [&](const std::string& side) {
        int top = -1;
        for (int i = 0; i < n_events; ++i) if (sides[i] == side) top = std::max(top, tier_at(i));
        return top + 1;
    };

    MultibandOutput out;
    out.width = canvas_w;
    out.height = canvas_h;
    out.pitch = p;
    out.card_w_base = b;
    out.card_width = cut;
    out.drawn_width_min = drawn_min;
    out.drawn_width_max = drawn_max;
    out.bands_up = max_tier("up");
    out.bands_dn = max_tier("dn");
    // Without lanes the events are expected to alternate sides, so cards sharing a tier are twice
    // as many pitches apart as with lanes. For p = 100, b = 170 and one tier, 200 covers the
    // needed 198; with lanes, 100 does not.
    const int stride = n_lanes == 0 ? 2 * searched_tiers : searched_tiers;
    out.cards_fit = options.layout_only || stride * p >= b + 28;
    Json by_id = Json::object(), by_band = Json::object();
    double narrowest = cut;
    for (const auto& [id, w] : final_width) {
        narrowest = std::min(narrowest, w);
        // A width equal to the cut is written as a whole number, any other as it is.
        by_id[id] = std::fabs(w - cut) <= 1e-12 ? Json(static_cast<std::int64_t>(cut)) : Json(w);
    }
    for (const auto& [t, w] : tier_width) by_band[std::to_string(t)] = w;
    // Up to 12 events this is the truncated base width, even if cards were widened; beyond that it
    // is the narrowest final width, with the cut as its ceiling.
    Json card_w = n_events <= 12 ? Json(static_cast<std::int64_t>(b)) : Json(std::fabs(narrowest - cut) <= 1e-9 ? cut : narrowest);
    out.layout = Json{{"kind", "编号型"}, {"form", "横向"}, {"n", n_events}, {"width", canvas_w}, {"height", canvas_h},
                      {"pitch", p}, {"stride", stride}, {"card_w", card_w}, {"card_w_base", b}, {"card_w_by_id", by_id},
                      {"card_w_by_band", by_band}, {"bands_up", out.bands_up}, {"bands_dn", out.bands_dn},
                      {"max_bands", tiers}, {"axis_y", Y}, {"lanes", n_lanes},
                      {"fits_page", canvas_h <= kPageHeight - 2 * kPageMarginY}};
    // The figures are complete at this point, so a caller that only wants the layout gets an empty
    // svg.
    if (options.layout_only) return out;

    std::vector<std::string> parts;
    const std::string wc = format_rounded_integer(canvas_w), hc = format_rounded_integer(canvas_h);
    parts.push_back("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + wc + "\" height=\"" + hc + "\" viewBox=\"0 0 " +
                    wc + " " + hc + "\" font-family=\"" + xml_escape(charts::style_font_stack()) + "\">");
    parts.push_back("<rect data-role=\"canvas-bg\" width=\"" + wc + "\" height=\"" + hc + "\" fill=\"" + charts::style_color("bg") + "\"/>");
    const std::string ink = charts::style_color("ink");
    for (std::size_t i = 0; i < title.lines.size(); ++i) {
        if (title.lines[i].empty() && title.lines.size() == 1 && str_field(map, "title_text").empty()) break;
        parts.push_back("<text data-role=\"title\" x=\"" + format_one_decimal(canvas_w / 2) + "\" y=\"" +
                        format_one_decimal(22 + title.size + i * title.size * 1.27) + "\" font-size=\"" +
                        std::to_string(title.size) + "\" font-weight=\"700\" font-family=\"" +
                        xml_escape(charts::style_title_font()) + "\" fill=\"" + ink + "\" stroke=\"" + ink +
                        "\" stroke-width=\"0.3\" text-anchor=\"middle\">" + xml_escape(title.lines[i]) + "</text>");
    }
    parts.push_back(svg_line(56, Y, canvas_w - 56, Y, "axis", false, "axis"));
    if (n_lanes > 0) {
        // The label has to fit between the left margin and the first node, which is half a base
        // card away, with 6 to spare. Only the first two lanes are labelled.
        const double avail = std::max(b / 2 - 6, 1.0);
        for (int li = 0; li < std::min(n_lanes, 2); ++li) {
            const std::string label = str_field(lanes[li], "label_text");
            std::vector<std::string> lines{label};
            if (text_width(label, m.date_size) > avail && core::count_scalars(label) >= 2) {
                const std::size_t chars = core::count_scalars(label);
                double best = std::numeric_limits<double>::infinity();
                // Tries each break between whole characters, never inside a UTF-8 sequence, and
                // keeps the most even one whose halves both fit. Five characters of equal width
                // break into two and three, as a later tie does not replace the first. If no break
                // fits, the label stays on one line.
                for (std::size_t k = 1; k < chars; ++k) {
                    const std::size_t cut_at = core::byte_offset_of_scalar(label, k);
                    const std::string a = label.substr(0, cut_at), c = label.substr(cut_at);
                    const double wa = text_width(a, m.date_size), wb = text_width(c, m.date_size);
                    if (wa <= avail && wb <= avail && std::fabs(wa - wb) < best) {
                        best = std::fabs(wa - wb);
                        lines = {a, c};
                    }
                }
            }
            const bool above = li == 0;
            const double base = above ? Y - r - 24 : Y + r + 24;
            const double mcount = static_cast<double>(lines.size());
            for (std::size_t j = 0; j < lines.size(); ++j) {
                // Above the axis the last line sits at the base and earlier ones stack upwards;
                // below it the first line sits at the base and the rest go down.
                const double y = above ? base + 0.36 * m.date_size + 1.15 * m.date_size * (-(mcount - j - 1))
                                       : base + 0.36 * m.date_size + 1.15 * m.date_size * j;
                parts.push_back("<text x=\"56.0\" y=\"" + format_one_decimal(y) + "\" font-size=\"" +
                                std::to_string(m.date_size) + "\" font-weight=\"600\" fill=\"" + charts::style_color("note") +
                                "\" text-anchor=\"start\">" + xml_escape(lines[j]) + "</text>");
            }
        }
    }
    auto dashed = [&](const Json& e) { return uncertain(e) || conflict_ids.contains(str_field(e, "id")); };
    // SVG paints in document order, so leader lines are written first, cards cover them, and nodes
    // come last. A line ends at the edge of the node, not at its centre.
    for (int i = 0; i < n_events; ++i) {
        const double off = tier_offset(sides[i], tier_at(i));
        if (sides[i] == "up") parts.push_back(svg_line(xs[i], Y - r - off, xs[i], Y - r, "connector", dashed(events[i])));
        else parts.push_back(svg_line(xs[i], Y + r, xs[i], Y + r + off, "connector", dashed(events[i])));
    }
    const std::string rx = format_rounded_integer(charts::style_radius("card"));
    for (int i = 0; i < n_events; ++i) {
        const Json& e = events[i];
        const double w = width_at(i);
        // The height is taken again at the final width. The card is anchored by its edge nearest
        // the axis, so a different height moves only the far edge and the leader line still meets
        // it.
        const double h = multiband_card_height(e, w, m);
        const double cx = card_x(i);
        const double off = tier_offset(sides[i], tier_at(i));
        const double top = sides[i] == "up" ? (Y - r) - off - h : (Y + r) + off;
        const bool emph = bool_field(e, "emphasis");
        std::string card = "<rect x=\"" + format_one_decimal(cx - w / 2) + "\" y=\"" + format_one_decimal(top) + "\" width=\"" +
                           format_one_decimal(w) + "\" height=\"" + format_rounded_integer(h) + "\" rx=\"" + rx + "\" fill=\"";
        // Emphasis wins over the dashed outline on the card, while its leader line stays dashed
        // for an uncertain or conflicting event.
        if (emph) card += charts::style_color("red") + "\"/>";
        else if (dashed(e))
            card += charts::style_color("bg") + "\" stroke=\"" + charts::style_color("card_stroke") +
                    "\" stroke-width=\"1\" stroke-dasharray=\"6 4\"/>";
        else card += charts::style_color("card_fill") + "\" stroke=\"" + charts::style_color("card_stroke") + "\" stroke-width=\"1\"/>";
        parts.push_back(card);
        double running = top + m.pad_y + m.date_size;
        const auto dates = multiband_date_lines(e, w, m);
        for (std::size_t j = 0; j < dates.size(); ++j) {
            parts.push_back("<text x=\"" + format_one_decimal(cx) + "\" y=\"" + format_one_decimal(running) + "\" font-size=\"" +
                            std::to_string(m.date_size) + "\" font-weight=\"600\" fill=\"" +
                            (emph ? charts::style_color("white") : charts::style_color("ink2")) + "\" text-anchor=\"middle\">" +
                            xml_escape(dates[j]) + "</text>");
            // Moves to the next date line, or past the date gap after the last one. The body call
            // swaps the date size for the body size, so a card without a date starts its text
            // right under the top padding.
            running += j + 1 < dates.size() ? 3 + m.date_size : m.date_gap + m.date_size;
        }
        const std::string body = render_text_lines(multiband_body_lines(e, w, m), cx, w, m.pad_x, m.size, m.line_h,
                                                   running + m.size - m.date_size,
                                                   emph ? charts::style_color("white") : charts::style_color("ink"));
        if (!body.empty()) parts.push_back(body);
    }
    for (int i = 0; i < n_events; ++i) {
        const Json& e = events[i];
        parts.push_back("<circle data-role=\"node\" data-id=\"" + xml_escape(str_field(e, "id")) + "\" cx=\"" +
                        format_one_decimal(xs[i]) + "\" cy=\"" + format_one_decimal(Y) + "\" r=\"" + format_one_decimal(r) +
                        "\" fill=\"" + (bool_field(e, "emphasis") ? charts::style_color("red") : charts::style_color("circle")) + "\"/>");
        parts.push_back("<text x=\"" + format_one_decimal(xs[i]) + "\" y=\"" + format_one_decimal(Y + e_off) + "\" font-size=\"" +
                        format_rounded_integer(q) + "\" font-weight=\"700\" fill=\"" + charts::style_color("white") +
                        "\" text-anchor=\"middle\">" + std::to_string(i + 1) + "</text>");
    }
    parts.push_back("</svg>");
    for (std::size_t i = 0; i < parts.size(); ++i) out.svg += (i ? "\n" : "") + parts[i];
    return out;
}

}  // namespace qm::timeline_chart
