/*
 * Finds a spot for each connector's label beside one of that connector's own segments. Text width
 * is estimated per character and turned into a padded rectangle, which is tested against nodes,
 * lines and labels placed so far. Emphasised and long connectors choose first, and a placed label
 * never moves, so the order decides who gets the good spots. When no free spot turns up, a wider
 * search takes the one with the fewest conflicts.
 */
#include <algorithm>
#include <cmath>
#include <numeric>

#include "foundation/core/utf8.h"
#include "documents/legal_relation/svg_writer.h"
#include "documents/legal_relation/text.h"

namespace qm::legal_relation {

namespace {

bool wide_label_char(std::string_view c, char32_t scalar) {
    static const std::vector<std::string> wide = utf8_chars("　、。，；：（）《》「」【】·…—％%");
    // The range covers CJK characters; the list is needed for marks below it, such as the middle
    // dot, dash, ellipsis and percent sign.
    if (scalar >= 0x2E81) return true;
    return std::find(wide.begin(), wide.end(), std::string(c)) != wide.end();
}

struct Seg {
    double x0, y0, x1, y1;
    bool vertical() const { return std::fabs(x0 - x1) < 0.5; }
    double length() const { return std::hypot(x1 - x0, y1 - y0); }
};

// Rectangles that only share an edge don't overlap.
bool overlap(const LabelRect& a, const LabelRect& b) {
    return !(a.x1 <= b.x0 || b.x1 <= a.x0 || a.y1 <= b.y0 || b.y1 <= a.y0);
}

bool ranges_reach(double a0, double a1, double lo, double hi) {
    return std::max(a0, a1) > lo && std::min(a0, a1) < hi;
}

// Whether a line comes within 7 of the box. A segment that isn't vertical is taken as horizontal
// at its first y.
bool near(const LabelRect& box, const Seg& s) {
    constexpr double c = 7;
    if (s.vertical()) {
        return box.x0 - c < s.x0 && s.x0 < box.x1 + c && ranges_reach(s.y0, s.y1, box.y0 - c, box.y1 + c);
    }
    return box.y0 - c < s.y0 && s.y0 < box.y1 + c && ranges_reach(s.x0, s.x1, box.x0 - c, box.x1 + c);
}

}  // namespace

double label_width(std::string_view text) {
    double w = 0;
    for (size_t at = 0; at < text.size();) {
        const core::Utf8Step step = core::decode_utf8_at(text, at);
        // An undecodable byte advances by one, so the loop ends on malformed text too.
        const size_t len = step.length ? step.length : 1;
        // Two CJK characters followed by 50% come to 2 * 9.5 + 2 * 4.94 + 9.5 = 38.38.
        w += wide_label_char(text.substr(at, len), step.scalar) ? 9.5 : 4.94;
        at += len;
    }
    return w;
}

// y is the text baseline, and 4 of padding goes on each side. A width of 38 centred at (100, 50)
// gives x from 77 to 123 and y from 37.925 to 58.275.
LabelRect label_box(double w, double x, double y, std::string_view anchor) {
    const double left = anchor == "start" ? x : anchor == "end" ? x - w : x - w / 2;
    return {left - 4, y - 8.075 - 4, left + w + 4, y + 4.275 + 4};
}

// The result is indexed by route, whatever the order of placement. An entry stays empty when the
// route has no label text or no segments.
std::vector<std::optional<LabelPlacement>> place_relation_labels(const std::vector<Polyline>& routes,
                                                                 const std::vector<std::string>& labels,
                                                                 const std::vector<LabelRect>& nodes,
                                                                 const std::vector<size_t>& emphasised,
                                                                 double top_limit) {
    const size_t m = routes.size();
    std::vector<std::vector<Seg>> segs(m);
    std::vector<Seg> all;
    for (size_t e = 0; e < m; ++e) {
        for (size_t i = 1; i < routes[e].size(); ++i) {
            const Seg s{routes[e][i - 1].x, routes[e][i - 1].y, routes[e][i].x, routes[e][i].y};
            segs[e].push_back(s);
            all.push_back(s);
        }
    }
    auto longest = [&](size_t e) {
        double best = 0;
        for (const Seg& s : segs[e]) best = std::max(best, s.length());
        return best;
    };
    std::vector<size_t> order(m);
    std::iota(order.begin(), order.end(), 0);
    auto is_emph = [&](size_t e) { return std::find(emphasised.begin(), emphasised.end(), e) != emphasised.end(); };
    // Emphasised routes come first, then those with the longest single segment, then the lower
    // index.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (is_emph(a) != is_emph(b)) return is_emph(a);
        const double la = longest(a), lb = longest(b);
        if (la != lb) return la > lb;
        return a < b;
    });

    std::vector<std::optional<LabelPlacement>> out(m);
    std::vector<LabelRect> placed;
    auto bad_count = [&](const LabelRect& box) {
        int cost = 0;
        for (const LabelRect& p : placed) cost += overlap(box, p);
        for (const LabelRect& n : nodes) cost += overlap(box, n);
        for (const Seg& s : all) cost += near(box, s);
        // Outweighs ordinary conflicts, so a spot above the limit is chosen only when the
        // alternatives are worse still.
        if (box.y0 < top_limit) cost += 1000;
        return cost;
    };
    // Applies the same tests as bad_count but stops at the first conflict; a box is free exactly
    // when its cost would be 0.
    auto free = [&](const LabelRect& box) {
        if (box.y0 < top_limit) return false;
        for (const LabelRect& p : placed)
            if (overlap(box, p)) return false;
        for (const LabelRect& n : nodes)
            if (overlap(box, n)) return false;
        for (const Seg& s : all)
            if (near(box, s)) return false;
        return true;
    };

    for (size_t e : order) {
        if (e >= labels.size() || labels[e].empty()) continue;
        const double w = label_width(labels[e]);
        std::vector<size_t> by_length(segs[e].size());
        std::iota(by_length.begin(), by_length.end(), 0);
        std::stable_sort(by_length.begin(), by_length.end(),
                         [&](size_t a, size_t b) { return segs[e][a].length() > segs[e][b].length(); });
        std::optional<LabelPlacement> chosen;
        for (size_t si : by_length) {
            const Seg& s = segs[e][si];
            const double len = s.length();
            // Below 19 even the midpoint would fail the end margin of 9.5 tested further down.
            if (len < 19) continue;
            const double mx = (s.x0 + s.x1) / 2, my = (s.y0 + s.y1) / 2;
            const double factors[] = {0, 0.22, -0.22, 0.36, -0.36, 0.14, -0.14, 0.44, -0.44};
            for (int i = 0; i <= 17 && !chosen; ++i) {
                // Moves outwards in steps of 11, trying all positions along the segment before
                // going further off. The label's own line is tested too: beside a vertical, d = 18
                // leaves the padded box 14 away, clear of the 7 required.
                const double d = 11.0 * i + 7;
                for (double f : factors) {
                    const double o = f * len;
                    // Keeps the anchor 9.5 from either end. On a segment of 100 the limit is 40.5,
                    // so the factor 0.36 is allowed and 0.44 is skipped.
                    if (std::fabs(o) > len / 2 - 9.5) continue;
                    LabelPlacement tries[2];
                    if (s.vertical()) {
                        tries[0] = {mx + d, my + o + 3.325, "start"};
                        tries[1] = {mx - d, my + o + 3.325, "end"};
                    } else {
                        tries[0] = {mx + o, my - d, "middle"};
                        tries[1] = {mx + o, my + d + 9.5, "middle"};
                    }
                    for (const LabelPlacement& t : tries) {
                        if (free(label_box(w, t.x, t.y, t.anchor))) {
                            chosen = t;
                            break;
                        }
                    }
                    if (chosen) break;
                }
            }
            if (chosen) break;
        }
        if (!chosen) {
            // The fallback also considers short segments and goes out to 392 instead of 194, but
            // only level with the midpoint.
            int best_cost = 0;
            for (size_t si : by_length) {
                const Seg& s = segs[e][si];
                const double mx = (s.x0 + s.x1) / 2, my = (s.y0 + s.y1) / 2;
                for (int q = 0; q <= 35; ++q) {
                    const double r = 11.0 * q + 7;
                    LabelPlacement tries[2];
                    if (s.vertical()) {
                        tries[0] = {mx + r, my + 3.325, "start"};
                        tries[1] = {mx - r, my + 3.325, "end"};
                    } else {
                        tries[0] = {mx, my - r, "middle"};
                        tries[1] = {mx, my + r + 9.5, "middle"};
                    }
                    for (const LabelPlacement& t : tries) {
                        const int cost = bad_count(label_box(w, t.x, t.y, t.anchor));
                        // Strictly less, so among equal costs the longer segment and the nearer
                        // spot win.
                        if (!chosen || cost < best_cost) {
                            chosen = t;
                            best_cost = cost;
                        }
                    }
                }
                // Nothing beats a cost of 0, so the remaining segments are skipped.
                if (chosen && best_cost == 0) break;
            }
        }
        if (chosen) {
            // Recorded even when it has conflicts, so later labels keep clear of it.
            placed.push_back(label_box(w, chosen->x, chosen->y, chosen->anchor));
            out[e] = chosen;
        }
    }
    return out;
}

}  // namespace qm::legal_relation
