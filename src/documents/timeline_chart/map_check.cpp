/*
 * Checks a timeline map held as JSON against structural and editorial rules and gathers the
 * findings as text, split into errors and warnings. validate_map reads the map without changing it
 * and keeps going after a finding, so one run reports many problems together. The version test
 * comes first: a map that is not version 2 gets just the version, title and layout checks. For
 * version 2, the set of event ids is built before the other rules, because anchors, groups and
 * conflicts are looked up in it. The file-local helpers parse dates, compare text and render JSON
 * values as Python-style literals for the messages.
 */
#include "documents/timeline_chart/map_check.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <unordered_set>

#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "documents/timeline_chart/svg_parts.h"
#include "documents/timeline_chart/text_geometry.h"

namespace qm::timeline_chart {

using core::Json;

namespace {

// Single quotes are the default; double quotes are used when the text holds a single quote and no
// double quote. So it's becomes "it's" without escapes, while text holding both kinds stays in
// single quotes and has its single quotes escaped.
std::string quoted_literal(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char q = has_single && !has_double ? '"' : '\'';
    std::string out(1, q);
    // Iterating as unsigned char keeps UTF-8 bytes from 0x80 up positive. As negative values they
    // would pass the c < 0x20 test and index hex out of bounds.
    for (unsigned char c : text) {
        if (c == '\\' || c == static_cast<unsigned char>(q)) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20) {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + q;
}

// Ids are turned into text here and in the lookups, so a numeric id 3 and a reference "3" match.
// An event without an id goes by "?" in messages and in the id set.
std::string display_id(const Json& holder) {
    const Json* id = core::json_member(holder, "id");
    return id ? text_form(*id) : "?";
}

// Truthiness in the Python sense: missing, null, false, 0, and an empty string, array or object
// count as not filled. Callers rely on this to treat an empty value like an absent one.
bool is_filled(const Json* v) {
    if (!v || v->is_null()) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    if (v->is_string() || v->is_array() || v->is_object()) return !v->empty();
    return true;
}

// Taking a std::set gives the ids in byte order, so the message text is the same from run to run
// even when the ids came from an unordered set.
std::string sorted_literal_list(const std::set<std::string>& items) {
    Json list = Json::array();
    for (const std::string& s : items) list.push_back(s);
    return literal_form(list);
}

struct Mark {
    char32_t cp;
    const char* text;
    const char* name;
};
// Marks that may not appear in event text. The table order is also the order in which errors for
// one field are reported; text is what gets searched for and name is what the message prints.
constexpr Mark kMarks[] = {
    {U'\u2014', "\u2014", "破折号"},  {U'\u2013', "\u2013", "连接号"},  {U'\u2015', "\u2015", "破折号"},
    {U'"', "\"", "直双引号"},         {U'\'', "'", "直单引号"},         {U'\u2018', "\u2018", "弯单引号"},
    {U'\u2019', "\u2019", "弯单引号"}, {U'\u201C', "\u201C", "弯双引号"}, {U'\u201D', "\u201D", "弯双引号"},
    {U'\u300C', "\u300C", "直角引号"}, {U'\u300D', "\u300D", "直角引号"}, {U'\u300E', "\u300E", "直角引号"},
    {U'\u300F', "\u300F", "直角引号"},
};

// Greedy scan: each character of short_text takes its first occurrence at or after the current
// position. For "ace" in "abcde" the matches are at 0, 2 and 4; "aec" fails because no c follows
// the e. An empty short_text returns true.
bool is_subsequence(std::string_view short_text, std::string_view text) {
    std::size_t at = 0;
    for (std::size_t pos = 0; pos < short_text.size();) {
        const core::Utf8Step step = core::decode_utf8_at(short_text, pos);
        const std::string_view ch = short_text.substr(pos, step.length);
        pos += step.length;
        // Character boundaries: a UTF-8 encoding never matches inside another.
        const std::size_t found = text.find(ch, at);
        if (found == std::string_view::npos) return false;
        // Moving past the match makes a repeated character need a second occurrence, so "aa" is
        // not a subsequence of "ab".
        at = found + ch.size();
    }
    return true;
}

// The whole part must be a number that fits 32 bits: "05" gives 5, while "5a", an empty part and
// an overflowing value give nullopt. One leading "+" is removed by hand because std::from_chars
// does not accept it.
std::optional<std::int32_t> int32_part(std::string_view part) {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::int32_t v = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return v;
}

// The defaulted comparison goes through members in declaration order, so y, m, d must stay in this
// order for dates to compare chronologically.
struct Ymd {
    std::int32_t y, m, d;
    auto operator<=>(const Ymd&) const = default;
};

// Accepts "-" and "/" alike and compares numbers, so "2024-3-5" equals "2024/03/05". "2024-03" has
// too few parts and "2024-03-05T10:00" has a non-numeric third part, so both give nullopt. Month
// and day ranges are not checked. text is taken by value because it is rewritten, and parts holds
// views into that copy.
std::optional<Ymd> order_date(std::string text) {
    std::replace(text.begin(), text.end(), '-', '/');
    std::vector<std::string_view> parts;
    std::string_view t = text;
    for (std::size_t pos = 0;;) {
        const std::size_t cut = t.find('/', pos);
        parts.push_back(t.substr(pos, cut == std::string_view::npos ? std::string_view::npos : cut - pos));
        if (cut == std::string_view::npos) break;
        pos = cut + 1;
    }
    if (parts.size() < 3) return std::nullopt;
    // A leading "-" of a part went to "/" above, so signs other than "+"
    // cannot survive; the split sees them as empty parts.
    const auto y = int32_part(parts[0]), m = int32_part(parts[1]), d = int32_part(parts[2]);
    if (!y || !m || !d) return std::nullopt;
    return Ymd{*y, *m, *d};
}

// An unlisted stage returns true with known_stage set to false, so a caller can tell "permitted"
// from "no rule for this stage". For instance, intake with court returns false with known_stage
// true.
bool allowed_audience(const std::string& stage, const std::string& audience, bool& known_stage) {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {"intake", {"party", "internal"}},
        {"filed", {"court", "party", "internal"}},
        {"exchanged", {"court", "party", "internal"}},
        {"complete", {"court", "party", "internal", "peers"}},
    };
    for (const auto& [s, audiences] : table) {
        if (s == stage) {
            known_stage = true;
            return std::find(audiences.begin(), audiences.end(), audience) != audiences.end();
        }
    }
    known_stage = false;
    return true;
}

}  // namespace

// Plain text without quotes, used for ids and message values. literal_form is the counterpart that
// quotes strings, so that "1" and 1 look different in a message.
std::string text_form(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    return core::to_json_text(v);
}

std::optional<std::int64_t> whole_number(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    // is_number_integer is also true for unsigned values, so the stored kind is checked again
    // before reading.
    if (v->is_number_integer()) return v->is_number_unsigned() ? static_cast<std::int64_t>(v->get<std::uint64_t>())
                                                              : v->get<std::int64_t>();
    return std::nullopt;
}

// Recursive rendering with object keys sorted, which keeps messages stable. For example,
// {"b":[1,null],"a":true} becomes {'a': True, 'b': [1, None]}.
std::string literal_form(const Json& v) {
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number()) return core::to_json_text(v);
    if (v.is_string()) return quoted_literal(v.get_ref<const std::string&>());
    if (v.is_array()) {
        std::string out = "[";
        for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + literal_form(v[i]);
        return out + "]";
    }
    if (v.is_object()) {
        std::vector<std::string> keys;
        for (const auto& [k, _] : v.items()) keys.push_back(k);
        std::sort(keys.begin(), keys.end());
        std::string out = "{";
        for (std::size_t i = 0; i < keys.size(); ++i) {
            out += (i ? ", " : "") + quoted_literal(keys[i]) + ": " + literal_form(v.at(keys[i]));
        }
        return out + "}";
    }
    return core::to_json_text(v);
}

// Findings are appended in the order the checks run, and that order is visible to the caller.
// Later checks must cope with values that earlier ones have already reported, since an error does
// not stop the run.
MapCheckReport validate_map(const Json& map) {
    MapCheckReport report;
    auto error = [&](std::string e) { report.errors.push_back(std::move(e)); };
    auto warn = [&](std::string w) { report.warnings.push_back(std::move(w)); };

    // A null with static lifetime lets a reference stand for a missing member, so messages print
    // None without a separate branch.
    static const Json null_value = nullptr;
    const Json* version_ptr = core::json_member(map, "schema_version");
    const Json& version = version_ptr ? *version_ptr : null_value;
    const auto whole_version = whole_number(version_ptr);
    if (!whole_version || (*whole_version != 1 && *whole_version != 2)) {
        error("schema_version 应为 1 或 2，实为 " + literal_form(version));
    }
    const std::string title = str_field(map, "title_text");
    if (title.empty()) error("缺少 title_text");
    const std::string layout = str_field(map, "layout");
    // whole_version is tested before it is dereferenced, because a missing or non-integer version
    // leaves it empty.
    const bool v2 = whole_version && *whole_version == 2;
    if (layout == "vertical_single_column" && !v2) {
        error("布局 " + layout + " 是 v2 的，但 schema_version 为 " + text_form(version));
    }
    // The rules below belong to version 2; applying them to other maps would report missing fields
    // such as head and time that those maps are not held to.
    if (!v2) return report;

    const Json& events = array_field(map, "events");
    // Filled in a separate pass before the checks, so an anchor may point to an event that comes
    // later in the array.
    std::unordered_set<std::string> ids;
    for (const Json& e : events) ids.insert(display_id(e));
    auto event_prefix = [](const Json& e) { return "事件 " + display_id(e); };

    // Card shape.
    for (const Json& e : events) {
        if (str_field(e, "head").empty()) error(event_prefix(e) + ": v2 要求 head（唯一的标题行）");
        // Tested with is_filled, so an empty body next to items is not a conflict. A card with
        // neither is legal and draws just a warning.
        const bool has_body = is_filled(core::json_member(e, "body"));
        const bool has_items = !array_field(e, "items").empty();
        if (has_body && has_items) error(event_prefix(e) + ": body 与 items 不得并存");
        if (!has_body && !has_items) warn(event_prefix(e) + ": 无正文块，卡片只有标题行");
    }
    // Punctuation.
    for (const Json& e : events) {
        // Each text is paired with its field name, so that a message can point to the exact place,
        // for example items[2].
        std::vector<std::pair<std::string, std::string>> fields = {
            {"head", str_field(e, "head")},
            {"body", str_field(e, "body")},
            {"date_text", str_field(object_field(e, "time"), "date_text")},
        };
        const Json& items = array_field(e, "items");
        for (std::size_t k = 0; k < items.size(); ++k) {
            const Json& it = items[k];
            // A null item is scanned as empty text. Other non-string items are scanned as their
            // JSON text.
            fields.push_back({"items[" + std::to_string(k) + "]",
                              it.is_string() ? it.get<std::string>() : it.is_null() ? std::string() : core::to_json_text(it)});
        }
        for (const auto& [name, text] : fields) {
            for (const Mark& mark : kMarks) {
                // The search stops at the first hit, so a mark used three times in one field gives
                // one error; two different marks give two.
                if (text.find(mark.text) != std::string::npos) {
                    error(event_prefix(e) + "." + name + ": 含" + quoted_literal(mark.text) + " " + mark.name);
                }
            }
        }
    }
    // Time blocks.
    auto certainty_of = [](const Json& e) -> std::optional<std::string> {
        // A certainty that is not a string gives nullopt, the same as a missing one. The time
        // check then prints the raw value, so the two can be told apart in the message.
        const Json* time = core::json_member(e, "time");
        const Json* c = time ? core::json_member(*time, "certainty") : nullptr;
        if (c && c->is_string()) return c->get<std::string>();
        return std::nullopt;
    };
    for (const Json& e : events) {
        const Json* time_ptr = core::json_member(e, "time");
        // A null time block counts as missing. The continue leaves a single error from this loop
        // for the event, not a run of errors about fields inside the absent block.
        if (!time_ptr || time_ptr->is_null()) {
            error(event_prefix(e) + ": v2 要求 time 块");
            continue;
        }
        const Json& time = *time_ptr;
        const Json* c = core::json_member(time, "certainty");
        const std::optional<std::string> certainty = certainty_of(e);
        if (!certainty || (*certainty != "exact" && *certainty != "range" && *certainty != "order" &&
                           *certainty != "relative")) {
            error(event_prefix(e) + ": certainty 非法 " + literal_form(c ? *c : null_value));
        }
        // With an invalid or missing certainty, cert matches none of the cases below, so the rules
        // tied to a certainty stay silent while raw and origin are still checked.
        const std::string cert = certainty.value_or("");
        if (str_field(time, "raw").empty()) error(event_prefix(e) + ": time.raw 必填，须为材料中的时间表述原文");
        if (str_field(time, "origin") == "computed") {
            error(event_prefix(e) + ": v2 不存在 computed，法律期间计算属于另一个 skill");
        }
        if (cert == "exact" && str_field(time, "date").empty()) error(event_prefix(e) + ": certainty=exact 必须给出 date");
        if (cert == "range" && (str_field(time, "from").empty() || str_field(time, "to").empty())) {
            error(event_prefix(e) + ": certainty=range 必须给出 from 与 to");
        }
        const std::string anchor = str_field(time, "anchor");
        // For order an anchor is optional but must exist if given; for relative it is also
        // required. An empty anchor is excluded here so that relative reports it once, as missing.
        if ((cert == "order" || cert == "relative") && !anchor.empty() && !ids.contains(anchor)) {
            error(event_prefix(e) + ": anchor 指向不存在的事件 " + quoted_literal(anchor));
        }
        if (cert == "relative" && anchor.empty()) error(event_prefix(e) + ": certainty=relative 必须给出 anchor");
    }
    // A proportional axis needs exact dates.
    const std::string axis_mode = str_field(object_field(map, "axis"), "mode");
    // Two layouts imply a proportional axis by themselves; with other layouts an axis mode
    // beginning with "proportional" brings in the same rule.
    if (layout == "dated_point_timeline" || layout == "proportional_gantt" || axis_mode.starts_with("proportional")) {
        Json inexact = Json::array();
        for (const Json& e : events) {
            // Events without a usable certainty also count as inexact. The ids are collected first
            // so that the rule yields one error listing them all.
            if (certainty_of(e).value_or("") != "exact") inexact.push_back(display_id(e));
        }
        if (!inexact.empty()) {
            error("比例轴要求全部事件为精确日期，以下不是：" + literal_form(inexact) + "。改用等距编号型，或补齐日期");
        }
    }
    for (const Json& e : events) {
        for (const char* key : {"note", "flag", "audit"}) {
            // Presence of the member is what counts here; its value is not examined.
            if (core::json_member(e, key)) error(event_prefix(e) + ": 审计说明只能写在 index_note，不得用 " + key);
        }
    }
    for (const Json& e : events) {
        if (str_field(e, "unit_type") == "stipulated") {
            error(event_prefix(e) + ": unit_type=stipulated 不进 events，另列 stipulated");
        }
    }
    for (const Json& e : events) {
        const Json* depth = core::json_member(e, "quote_depth");
        if (!depth) continue;
        // The field is optional, but once present it must be an integer from 0 to 2. A value of
        // 1.5 gives nullopt and is reported like an out-of-range number.
        const auto d = whole_number(depth);
        if (!d || *d < 0 || *d > 2) error(event_prefix(e) + ": quote_depth 应为 0 到 2，实为 " + literal_form(*depth));
    }

    // Periods and lanes.
    const Json& spans = array_field(map, "spans");
    if (layout == "proportional_gantt") {
        if (spans.empty()) {
            error("期间型必须有 spans；只有时点请改用编号型");
        } else {
            if (spans.size() > 8) {
                error("期间 " + std::to_string(spans.size()) + " 条，超过 8 条后条与条的重叠关系已看不清，请拆图");
            }
            // A span without a unit_type counts as fact, because just the exact value "stipulated"
            // is excluded.
            const bool any_fact = std::any_of(spans.begin(), spans.end(), [](const Json& s) {
                return str_field(s, "unit_type") != "stipulated";
            });
            if (!any_fact) {
                error("全部期间都是约定期间，没有一段是已发生的事实。这张图讲的是合同条款而不是案情，请改用编号型或对比表");
            }
            if (spans.size() >= 2) {
                // Looks at pairs until one overlaps; containment counts as overlap too. With a
                // single span there is no pair, so the warning does not apply.
                bool overlap = false;
                for (std::size_t i = 0; i < spans.size() && !overlap; ++i) {
                    for (std::size_t j = i + 1; j < spans.size() && !overlap; ++j) {
                        const std::string af = str_field(spans[i], "from"), at = str_field(spans[i], "to");
                        const std::string bf = str_field(spans[j], "from"), bt = str_field(spans[j], "to");
                        // Strict comparison, so spans that merely touch do not overlap. January 1
                        // to March 1 and February 1 to April 1 do: each starts before the other
                        // ends. The dates are compared as text, which follows calendar order when
                        // they share one zero-padded form, such as 2024-02-01.
                        overlap = af < bt && bf < at;
                    }
                }
                if (!overlap) {
                    warn("没有任何两段期间重叠或包含。期间型的价值在于重叠本身，若只是罗列时长，编号型更清楚");
                }
            }
        }
    }
    const Json& lanes = array_field(map, "lanes");
    std::unordered_set<std::string> lane_ids;
    for (const Json& l : lanes) {
        // Lanes without an id add nothing to the set. It must be complete before the span and
        // event loops below look lanes up.
        if (const Json* id = core::json_member(l, "id")) lane_ids.insert(text_form(*id));
    }
    // These span checks run for every version 2 layout, not just the gantt one.
    for (const Json& s : spans) {
        const std::string sid = "期间 " + display_id(s);
        const std::string lane = str_field(s, "lane");
        if (!lane.empty() && !lane_ids.contains(lane)) error(sid + ": lane " + quoted_literal(lane) + " 不在 lanes 中");
        if (str_field(s, "unit_type") == "stipulated" && is_filled(core::json_member(s, "emphasis"))) {
            error(sid + ": 约定期间不得使用强调色。深红只标已发生的事实，约定的窗口不是事实");
        }
        const std::string from = str_field(s, "from"), to = str_field(s, "to");
        // Equal ends are accepted, so a one-day span passes. This is again a text comparison and
        // needs both dates in the same zero-padded form.
        if (!from.empty() && !to.empty() && from > to) error(sid + ": 起始晚于结束");
    }
    // Event lanes are checked when the map declares lanes; span lanes were checked above in either
    // case.
    if (!lanes.empty()) {
        if (lanes.size() > 2) error("lanes 最多两条（轴只有上下两侧），实为 " + std::to_string(lanes.size()) + " 条");
        for (const Json& e : events) {
            const std::string lane = str_field(e, "lane");
            if (!lane.empty() && !lane_ids.contains(lane)) {
                error(event_prefix(e) + ": lane " + quoted_literal(lane) + " 不在 lanes 中");
            }
        }
    }
    const Json& groups = array_field(map, "groups");
    if (!groups.empty()) {
        if (groups.size() > 7) error("候选事项上限 7 组，实为 " + std::to_string(groups.size()) + " 组");
        // seen is shared by all groups, so an id is a repeat whether it recurs in another group or
        // in the same one. With events a, b, d and groups [a, b] and [b, c], repeats is b,
        // uncovered is d and unknown is c.
        std::set<std::string> seen, repeats;
        for (const Json& g : groups) {
            for (const Json& id : array_field(g, "event_ids")) {
                const std::string t = text_form(id);
                if (!seen.insert(t).second) repeats.insert(t);
            }
        }
        if (!repeats.empty()) error("分组重复覆盖事件 " + sorted_literal_list(repeats));
        std::set<std::string> uncovered, unknown;
        // Coverage is compared in both directions: events that no group lists, then listed ids
        // that match no event.
        for (const std::string& id : ids) {
            if (!seen.contains(id)) uncovered.insert(id);
        }
        for (const std::string& id : seen) {
            if (!ids.contains(id)) unknown.insert(id);
        }
        if (!uncovered.empty()) error("分组未覆盖事件 " + sorted_literal_list(uncovered) + "，分组可以钝但不能漏");
        if (!unknown.empty()) error("分组引用了不存在的事件 " + sorted_literal_list(unknown));
    }

    // Scope, titles, dates and sources.
    const Json* scope = core::json_member(map, "scope");
    if (scope) {
        if (scope->is_object() && is_filled(core::json_member(*scope, "selected_groups")) &&
            str_field(*scope, "selection_source") != "user") {
            error("scope.selected_groups 已填，但 selection_source 不是 user。模型不得代替用户挑选取材范围");
        }
        if (str_field(*scope, "mode") == "targeted") {
            const Json* total = core::json_member(*scope, "sentences_total");
            const Json* read = core::json_member(*scope, "sentences_read");
            // is_filled treats 0 as absent, so a count of zero is reported as not recorded.
            if (!is_filled(total) || !is_filled(read)) {
                // Reading 120 of 120 sentences contradicts a targeted run and draws a warning; 80
                // of 120 does not. Values that are not integers are compared as 0.
                error("定向抽取必须记录 sentences_total 与 sentences_read，否则无法在交付时声明未读范围");
            } else if (whole_number(read).value_or(0) >= whole_number(total).value_or(0)) {
                warn("mode=targeted 但已读句数不小于总句数，是否应为 full");
            }
        }
    }
    for (const Json& e : events) {
        const std::string head_short = str_field(e, "head_short");
        if (head_short.empty()) continue;
        // Counts Unicode scalars, not bytes, so ten Chinese characters are within the limit
        // although they take 30 bytes in UTF-8.
        const std::size_t n = core::count_scalars(head_short);
        if (n > 10) error(event_prefix(e) + ": head_short 超过 10 字（" + std::to_string(n) + " 字）");
        if (!is_subsequence(head_short, str_field(e, "head"))) {
            error(event_prefix(e) + ": head_short " + quoted_literal(head_short) +
                  " 不是 head 的子序列，要么被改写，要么挂错了事件");
        }
    }
    {
        // Remembers the last event whose date could be parsed; undated and unparsable events are
        // skipped and do not break the chain.
        const Json* previous = nullptr;
        Ymd previous_date{};
        for (const Json& e : events) {
            const Json& time = object_field(e, "time");
            std::string d = str_field(time, "date");
            // A range has no single date, so its start decides its place in the order.
            if (d.empty()) d = str_field(time, "from");
            if (d.empty()) continue;
            const auto date = order_date(d);
            if (!date) {
                error(event_prefix(e) + ": 日期 " + quoted_literal(d) + " 无法解析");
                continue;
            }
            // Equal dates are in order. Each event is compared with its dated predecessor, not
            // with the latest date so far: days 3, 1, 2 give one error, for day 1.
            if (previous && *date < previous_date) {
                error(event_prefix(e) + " (" + d + ") 排在事件 " + display_id(*previous) +
                      " 之后，但日期更早。地图须按日期排列；若材料本身时序矛盾，请照日期排列并在 index_note 中说明");
            }
            previous = &e;
            previous_date = *date;
        }
    }
    {
        // The count is taken first because the scope rules below apply only when at least one
        // event came from an image.
        std::size_t from_image = 0;
        for (const Json& e : events) {
            if (str_field(object_field(e, "source"), "medium") == "image") ++from_image;
        }
        if (from_image > 0) {
            const std::string n = std::to_string(from_image);
            if (!scope) {
                error("有 " + n + " 个事件出自图像识别，但没有 scope 块可供声明");
            } else {
                const Json* recorded = core::json_member(*scope, "events_from_image");
                const auto count = whole_number(recorded);
                // A missing or non-integer record counts as a mismatch, just like a wrong number.
                if (!count || *count != static_cast<std::int64_t>(from_image)) {
                    error("scope.events_from_image 记为 " + literal_form(recorded ? *recorded : null_value) +
                          "，实际图像来源事件 " + n + " 个。交付时必须如实声明哪些事件未经逐字核验");
                }
                if (!is_filled(core::json_member(*scope, "documents_unreadable"))) {
                    error("有图像来源事件，但 scope.documents_unreadable 为空：哪几份材料没有文字层必须列出");
                }
            }
            for (const Json& e : events) {
                const Json& source = object_field(e, "source");
                if (str_field(source, "medium") == "image" && !str_field(source, "quote").empty()) {
                    warn(event_prefix(e) + ": 图像来源却带 quote，该引文无法对磁盘文本逐字核验，只能作为转述");
                }
            }
        }
    }
    if (!title.empty()) {
        // The same width goes to title_block and to the capacity table, so that the limit quoted
        // in the message belongs to the layout that was tried.
        constexpr double kTitleWidth = charts::a4_canvas_budget(false).width - 48;
        const TitleBlock block = title_block(title, kTitleWidth);
        std::size_t shown = 0;
        for (const std::string& line : block.lines) shown += core::count_scalars(line);
        const std::size_t n = core::count_scalars(title);
        // Fewer characters in the laid-out lines than in the title means that some did not fit.
        if (shown < n) {
            int cap = 0;
            for (const TitleCapacityEntry& entry : two_line_title_capacity(kTitleWidth)) {
                // Finds the two-line capacity for the size the layout ended on. It feeds the
                // message alone; cap stays 0 if no entry has that size.
                if (entry.size == block.size) cap = entry.two_lines;
            }
            error("图名 " + std::to_string(n) + " 字，降到最小字号 " + std::to_string(block.size) + "px 两行仍放不下（上限约 " +
                  std::to_string(cap) + " 字）。请改短图名，不要指望截断");
        }
    }
    for (const Json& c : array_field(map, "conflicts")) {
        const std::string cid = "冲突 " + display_id(c);
        const Json* kind = core::json_member(c, "kind");
        // A missing or non-string kind becomes empty text and fails the test below, while the
        // message still prints the original value.
        const std::string k = kind && kind->is_string() ? kind->get<std::string>() : std::string();
        if (k != "date" && k != "characterization") {
            error(cid + ": kind 应为 date 或 characterization，实为 " + literal_form(kind ? *kind : null_value));
        }
        const Json& members = array_field(c, "members");
        if (members.size() < 2) error(cid + ": 至少两个成员，只有一个就不是冲突");
        Json missing = Json::array();
        for (const Json& m : members) {
            // Members go through text_form, the same conversion used for the event ids, so numeric
            // and string references both match.
            if (!ids.contains(text_form(m))) missing.push_back(text_form(m));
        }
        if (!missing.empty()) {
            error(cid + ": 成员 " + literal_form(missing) + " 不在 events 中。冲突的任一方被删掉，等于替用户和解了争点");
        }
    }
    // The frame is optional, so its rules are skipped when the member is absent.
    if (map.is_object() && map.contains("frame")) {
        const Json& frame = object_field(map, "frame");
        const std::string stage = str_field(frame, "stage");
        const std::string audience = str_field(frame, "audience");
        if (stage == "auto" && str_field(frame, "stage_inferred_from").empty()) {
            error("frame.stage=auto 必须记录 stage_inferred_from（推定依据）");
        }
        bool known = false;
        // The order matters: allowed_audience sets known before it is read. A stage outside its
        // table, such as auto, returns true and is not reported here.
        if (!audience.empty() && !allowed_audience(stage, audience, known) && known) {
            error("阶段 " + stage + " 与受众 " + audience + " 是空组合：该阶段不可能面向该受众");
        }
    }
    const Json& checkpoint = object_field(map, "checkpoint");
    // Both confirmations must be filled. A missing checkpoint is a warning, not an error, since
    // the map may still be used for a draft.
    if (!is_filled(core::json_member(checkpoint, "confirmed")) ||
        !is_filled(core::json_member(checkpoint, "extraction_confirmed"))) {
        warn("checkpoint 未全部确认，产物应命名为 *-draft.*");
    }
    return report;
}

}  // namespace qm::timeline_chart
