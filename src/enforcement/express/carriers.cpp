/*
 * Turns courier input and provider answers into the small vocabulary used for tracks. Lookups and
 * the query check read one constexpr carrier table, while status strings, node texts and times
 * reduce to a state digit, a yes or no, or epoch milliseconds. Sorting and reconciliation both
 * parse node times through parse_track_time. Reconciliation also tests the newest nodes for
 * signing, then settles state, label and delivered flag in that order.
 */
#include "enforcement/express/carriers.h"

#include <algorithm>
#include <chrono>

#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::express {
namespace {

struct Carrier {
    std::string_view code;
    std::string_view name;
    std::string_view juhe;
    // When true the phone suffix is mandatory; a suffix given for another carrier is still checked
    // for form.
    bool needs_phone;
};

// Codes must stay unique: the name lookup takes the first matching row, while the query check
// keeps the last.
constexpr Carrier kCarriers[] = {
    {"jd", "京东", "jd", false},         {"ems", "EMS / 邮政", "ems", false}, {"yunda", "韵达", "yd", false},
    {"shunfeng", "顺丰", "sf", true},    {"yuantong", "圆通", "yt", false},  {"shentong", "申通", "sto", false},
    {"zhongtong", "中通", "zto", true},
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    for (auto p : parts)
        if (contains(text, p)) return true;
    return false;
}

// Reads `width_min`..`width_max` ASCII digits at `pos`.
bool read_number(std::string_view t, std::size_t& pos, int width_min, int width_max, int& out) {
    int n = 0, v = 0;
    while (pos < t.size() && n < width_max && t[pos] >= '0' && t[pos] <= '9') {
        v = v * 10 + (t[pos] - '0');
        ++pos;
        ++n;
    }
    // On failure pos has already moved past the digits read and out is untouched, so a caller must
    // drop the whole parse.
    if (n < width_min) return false;
    out = v;
    return true;
}

bool read_char(std::string_view t, std::size_t& pos, char c) {
    if (pos >= t.size() || t[pos] != c) return false;
    ++pos;
    return true;
}

// "%Y<sep>%m<sep>%d %H:%M[:%S]" over the whole text, read as UTC+8.
std::optional<std::int64_t> parse_china_time(std::string_view t, char sep, bool seconds) {
    std::size_t pos = 0;
    int y, mo, d, h, mi, s = 0;
    if (!read_number(t, pos, 4, 4, y) || !read_char(t, pos, sep) || !read_number(t, pos, 1, 2, mo) ||
        !read_char(t, pos, sep) || !read_number(t, pos, 1, 2, d) || !read_char(t, pos, ' ') ||
        !read_number(t, pos, 1, 2, h) || !read_char(t, pos, ':') || !read_number(t, pos, 1, 2, mi))
        return std::nullopt;
    if (seconds && (!read_char(t, pos, ':') || !read_number(t, pos, 1, 2, s))) return std::nullopt;
    if (pos != t.size() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                          std::chrono::day(static_cast<unsigned>(d))};
    if (!ymd.ok()) return std::nullopt;
    const auto days = std::chrono::sys_days(ymd).time_since_epoch();
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(days).count() +
                            (static_cast<std::int64_t>(h) * 3600 + mi * 60 + s) * 1000;
    // The fields were summed as if UTC; China is eight hours ahead, so 12:00 there becomes 04:00
    // UTC.
    return ms - 8 * 3600 * 1000;
}

}  // namespace

std::optional<std::string> courier_carrier_display_name(std::string_view carrier) {
    for (const auto& c : kCarriers)
        if (c.code == carrier) return std::string(c.name);
    return std::nullopt;
}

std::optional<std::string> juhe_carrier_code(std::string_view carrier) {
    const std::string_view t = core::trim_unicode_whitespace(carrier);
    for (const auto& c : kCarriers)
        if (c.code == t || c.juhe == t) return std::string(c.juhe);
    return std::nullopt;
}

std::expected<void, std::string> validate_courier_query_input(std::string_view carrier, std::string_view number,
                                                              std::string_view phone) {
    const std::unexpected<std::string> invalid(std::string("courier_input_invalid"));
    const Carrier* row = nullptr;
    for (const auto& c : kCarriers)
        if (c.code == carrier) row = &c;
    if (!row) return invalid;
    if (number.size() < 4 || number.size() > 128) return invalid;
    // unsigned char matters: isalnum is undefined for the negative values that UTF-8 bytes take
    // where char is signed.
    for (unsigned char c : number)
        if (!std::isalnum(c)) return invalid;
    if (!phone.empty() && (phone.size() != 4 || phone.find_first_not_of("0123456789") != std::string_view::npos))
        return invalid;
    if (row->needs_phone && phone.empty()) return invalid;
    return {};
}

std::string courier_state_label(std::string_view state) {
    static constexpr std::string_view kLabels[] = {"在途", "已揽收", "疑难", "已签收", "退签", "派送中", "退回", "转投"};
    // The size check keeps 14 from being read as 1; the digit then indexes the labels directly.
    if (state.size() == 1 && state[0] >= '0' && state[0] <= '7') return std::string(kLabels[state[0] - '0']);
    return "未知";
}

// Phrases that deny, postpone or qualify signing win over everything else, so a text naming 驿站 is
// not signed even if 已签收 follows.
bool is_signed_node_text(std::string_view text) {
    static constexpr std::string_view kNegations[] = {
        "未签收", "未被签收", "未完成签收", "尚未", "未投递", "未代收", "未能签收", "未予签收", "是否已签收",
        "如已签收", "若已签收", "如果已签收", "待签收", "等待签收", "可签收", "签收失败", "签收异常", "无人签收",
        "不予签收", "没有签收", "准备签收", "请签收", "请确认", "预计", "已签收后", "签收后", "待取",
        "代收点", "驿站", "拒收", "拒签", "退签", "退回"};
    for (auto n : kNegations)
        if (contains(text, n)) return false;
    // A request ("请…已签收") inside one clause is not a report of signing.
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.size();
        std::size_t sep_len = 0;
        // Picks the nearest separator and keeps its byte length, since the full-width ones take
        // three bytes in UTF-8.
        for (std::string_view sep : {"，", ",", "。", "；", ";"}) {
            const auto at = text.find(sep, start);
            if (at != std::string_view::npos && at < end) {
                end = at;
                sep_len = sep.size();
            }
        }
        const std::string_view clause = text.substr(start, end - start);
        if (const auto please = clause.find("请"); please != std::string_view::npos) {
            for (std::string_view p : {"已签收", "投递并签收", "已代收"}) {
                const auto at = clause.find(p);
                // Order decides: 请您及时查看已签收的快件 is a request, but 已签收 standing before 请 in the
                // clause still counts.
                if (at != std::string_view::npos && at > please) return false;
            }
        }
        if (end == text.size()) break;
        start = end + sep_len;
    }
    if (contains(text, "已签收") || contains(text, "投递并签收")) return true;
    if (!contains(text, "已代收")) return false;
    return contains_any(text, {"签收人", "签收】", "签收]"});
}

std::string juhe_status_to_state(std::string_view status) {
    const std::string_view s = core::trim_unicode_whitespace(status);
    if (s == "PENDING" || s == "NO_RECORD" || s == "IN_TRANSIT") return "0";
    if (s == "TAKING") return "1";
    if (s == "ERROR" || s == "FAILED" || s == "PROBLEM" || s == "INVALID" || s == "TIMEOUT") return "2";
    if (s == "SIGNED") return "3";
    if (s == "REJECTED") return "4";
    if (s == "DELIVERING") return "5";
    if (s == "SEND_BACK") return "6";
    // Past the fixed tokens the text is searched, outcomes before progress words: 派送完成，已签收 gives
    // 3, not 5.
    if (contains_any(s, {"拒收", "拒签", "退签"})) return "4";
    if (contains(s, "退回")) return "6";
    if (is_signed_node_text(s)) return "3";
    if (contains_any(s, {"派送", "派件"})) return "5";
    if (contains_any(s, {"揽收", "揽件"})) return "1";
    if (contains_any(s, {"疑难", "异常"})) return "2";
    // Empty, unknown and lower-case tokens such as signed all end up as in transit.
    return "0";
}

std::optional<std::int64_t> parse_track_time(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    if (auto at = core::parse_rfc3339(t))
        return std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
    if (auto v = parse_china_time(t, '-', true)) return v;
    if (auto v = parse_china_time(t, '-', false)) return v;
    return parse_china_time(t, '/', true);
}

void sort_track_nodes_newest_first(std::vector<TrackNode>& nodes) {
    std::vector<std::pair<std::optional<std::int64_t>, TrackNode>> keyed;
    keyed.reserve(nodes.size());
    // std::move is only a cast here; the node is moved inside emplace_back, after its time has
    // been parsed.
    for (auto& n : nodes) keyed.emplace_back(parse_track_time(n.time), std::move(n));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        // Undated nodes go after dated ones. Two undated nodes, or two equal times, compare as
        // equivalent, so the stable sort keeps their order.
        if (a.first && b.first) return *a.first > *b.first;
        return a.first.has_value() && !b.first.has_value();
    });
    nodes.clear();
    for (auto& [k, n] : keyed) nodes.push_back(std::move(n));
}

bool reconcile_track_state(std::string& state, std::string& state_text, bool& delivered,
                           const std::vector<TrackNode>& nodes) {
    bool changed = false;
    bool state_changed = false;
    // Only these states may be promoted to signed; others, such as 4, 6 or 14, stay whatever the
    // nodes say.
    if (state.empty() || state == "0" || state == "1" || state == "2" || state == "5" || state == "7") {
        std::vector<std::int64_t> times;
        bool all = !nodes.empty();
        for (const auto& n : nodes) {
            auto t = parse_track_time(n.time);
            // One unreadable time leaves the newest node uncertain, so no promotion happens at
            // all.
            if (!t) {
                all = false;
                break;
            }
            times.push_back(*t);
        }
        if (all) {
            const std::int64_t latest = *std::max_element(times.begin(), times.end());
            bool every_signed = true;
            for (std::size_t i = 0; i < nodes.size(); ++i)
                if (times[i] == latest && !is_signed_node_text(nodes[i].context)) every_signed = false;
            if (every_signed) {
                state = "3";
                changed = state_changed = true;
            }
        }
    }
    // A state like 301 counts as signed by its first digit, though the label table knows only
    // single digits.
    const std::string label = is_signed_state(state) ? std::string("已签收") : courier_state_label(state);
    // Existing wording survives unless the state is signed or the text is blank; a state without a
    // label never overwrites it.
    if (label != "未知" && (state_changed || is_signed_state(state) || core::is_blank(state_text)) && state_text != label) {
        state_text = label;
        changed = true;
    }
    const bool now_delivered = is_signed_state(state);
    // The flag follows the state in both directions: state 14 with delivered true is cleared to
    // false.
    if (delivered != now_delivered) {
        delivered = now_delivered;
        changed = true;
    }
    return changed;
}

}  // namespace qm::express
