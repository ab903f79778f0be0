/*
 * Decides which sentences of a run go to the model and which the host answers itself. The central
 * test, sentence_in_scope, checks one sentence index against the picked materials and then the
 * picked spans; the event list, the item filter and the candidate mask are built on it. The mask
 * also asks for a time cue, and merge_host_verdicts later reads the same mask to put host verdicts
 * beside the model's, so both must refer to the same list of sentences. Where data is absent the
 * scope test mostly lets a sentence pass; a picked material without a path is an error, which each
 * caller handles in its own way.
 */
#include "desks/master_timeline/scope.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include "foundation/core/json_member.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "documents/timeline_chart/pick.h"

namespace qm::master_timeline {

namespace {

// Tells whether a pick was made at all: absent, null, false, zero and an empty array all mean no
// filter. A bare 0 is therefore no pick, while [0] picks the entry with id 0.
bool empty_value(const Json* v) {
    if (!v || v->is_null()) return true;
    if (v->is_boolean()) return !v->get<bool>();
    if (v->is_number_integer()) return v->get<std::int64_t>() == 0;
    if (v->is_number_float()) return v->get<double>() == 0.0;
    if (v->is_string() || v->is_array() || v->is_object()) return v->empty();
    return false;
}

// A picked list may be one number as well as an array of them.
std::set<std::int64_t> picked_set(const Json& v) {
    // Being a set, it drops repeats, and add skips what is not an integer: [1, "x", 1] gives {1}.
    std::set<std::int64_t> out;
    auto add = [&](const Json& e) {
        if (e.is_number_integer()) out.insert(e.get<std::int64_t>());
    };
    if (v.is_array())
        for (const Json& e : v) add(e);
    else
        add(v);
    return out;
}

// Gives an empty string for an absent member and for one of another type, so a path that is a
// number is treated like a missing path.
std::string str_of(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

// Takes n from 1 to 6; any other value would index outside the array. The expressions are compiled
// once, on the first call. has_time_cue asks only whether one matches, so overlaps between them do
// no harm.
const core::Regex& pattern(int n) {
    static const std::array<core::Regex, 6> re = {
        core::Regex::must("((?:19|20)\\d{2})\\s*[-/.年]\\s*(\\d{1,2})\\s*[-/.月]\\s*(\\d{1,2})", "time cue 1"),
        core::Regex::must("(\\d{2})\\s*[.]\\s*(\\d{1,2})\\s*[.]\\s*(\\d{1,2})", "time cue 2"),
        core::Regex::must("((?:19|20)\\d{2})\\s*年\\s*(\\d{1,2})\\s*月", "time cue 3"),
        core::Regex::must("[\\d〇零一二三四五六七八九十]{2,4}\\s*年(?:\\s*[\\d一二三四五六七八九十]{1,2}\\s*月)?(?:\\s*[\\d一二三四五"
                          "六七八九十]{1,3}\\s*日)?|[\\d一二三四五六七八九十]{1,2}\\s*月(?:\\s*[\\d一二三四五六七八九十]{1,3}\\s*日)?",
                          "time cue 4"),
        core::Regex::must("[\\d〇零一二两三四五六七八九十百半几数多]+\\s*(?:个|整)?\\s*(?:工作日|自然日|日|天|周|星期|礼拜|月|年|小时|分钟)",
                          "time cue 5"),
        core::Regex::must("\\d{1,2}\\s*[:：]\\s*\\d{2}|\\d{1,2}\\s*时|\\d{1,2}\\s*号|[\\d一二三四五六七八九十]{1,2}\\s*点(?:半|\\s*\\d{1,2}\\s*分)?|初["
                          "一二三四五六七八九十]",
                          "time cue 6"),
    };
    return re[static_cast<std::size_t>(n - 1)];
}

// Keep the size equal to the number of words. With a larger size the spare entries would be empty
// views, and since an empty string is found in every sentence, every sentence would seem to carry
// a time cue.
constexpr std::array<std::string_view, 131> kRelativeWords = {
    "当日", "当天", "同日", "同天", "次日", "翌日", "隔日", "隔天", "前日", "前天", "昨日", "昨天", "今日", "今天",
    "明日", "明天", "后天", "第二天", "第三天", "即日", "近日", "日前", "今收到", "今借到", "今欠", "凌晨", "清晨",
    "早晨", "上午", "中午", "下午", "傍晚", "晚上", "晚间", "深夜", "夜间", "当晚", "当夜", "昨晚", "昨夜", "今晚",
    "今早", "今晨", "当月", "同月", "次月", "翌月", "上月", "下月", "本月", "月初", "月中", "月底", "月末", "上个月",
    "下个月", "这个月", "正月", "腊月", "上旬", "中旬", "下旬", "当年", "同年", "次年", "翌年", "上年", "去年", "今年",
    "明年", "前年", "本年", "年初", "年中", "年底", "年末", "年内", "年度", "年前", "年后", "同期", "上半年", "下半年",
    "季度", "随后", "随即", "旋即", "嗣后", "此后", "其后", "之后", "以后", "后来", "事后", "不久", "稍后", "此前",
    "之前", "以前", "先前", "起初", "起先", "原先", "至今", "迄今", "届满", "期满", "届期", "到期", "逾期", "春节",
    "元旦", "国庆", "中秋", "端午", "清明", "除夕", "周一", "周二", "周三", "周四", "周五", "周六", "周日", "周天",
    "周末", "上周", "本周", "下周", "星期", "礼拜",
};

}  // namespace

std::string material_display_name(std::string_view path) {
    // Bytes that are not valid UTF-8 never reach the path class and come back unchanged.
    // "证据/甲.txt" gives "甲.txt"; "证据/" has no last component, so the whole string is returned.
    if (core::is_valid_utf8(path)) {
        const std::string name = std::filesystem::path{std::string(path)}.filename().string();
        if (!name.empty()) return name;
    }
    return std::string(path);
}

std::optional<std::int64_t> entry_id(const Json& entry) {
    const Json* id = core::json_member(entry, "id");
    if (id && id->is_number_integer() && id->get<std::int64_t>() >= 0) return id->get<std::int64_t>();
    return std::nullopt;
}

std::string date_span_label(const Date& date, SpanGrain grain) {
    const int y = static_cast<int>(date.year());
    switch (grain) {
        case SpanGrain::quarter:
            // Integer division groups the months by three: May gives (5 - 1) / 3 + 1 = 2, December
            // (12 - 1) / 3 + 1 = 4.
            return std::to_string(y) + " 年第 " + std::to_string((static_cast<unsigned>(date.month()) - 1) / 3 + 1) + " 季度";
        case SpanGrain::two_year: {
            // Rounds down to the even year, so 2022 and 2023 share one label. The remainder of a
            // negative odd year is -1 in C++; adding 2 and reducing again makes it 1, which keeps
            // the rounding downward.
            const int a = y - (((y % 2) + 2) % 2);
            return std::to_string(a) + " 至 " + std::to_string(a + 1) + " 年";
        }
        case SpanGrain::year:
            break;
    }
    return std::to_string(y) + " 年";
}

// Reads the grain back from the wording that date_span_label produces, so the two must change
// together. A label with neither mark is taken as a single year.
SpanGrain span_grain(std::string_view label) {
    if (label.find("季度") != std::string_view::npos) return SpanGrain::quarter;
    if (label.find("至") != std::string_view::npos) return SpanGrain::two_year;
    return SpanGrain::year;
}

// Builds the date's own label at the label's grain and compares the text exactly, spaces included.
// A pair starting on an odd year, such as "2023 至 2024 年", can therefore match no date.
bool date_in_span(const Date& date, std::string_view label) { return date_span_label(date, span_grain(label)) == label; }

// A sentence must pass both filters, materials first and spans second; a filter without a pick is
// skipped. The result is an error only when a picked material has no path, since its sentences
// then cannot be told from others.
std::expected<bool, std::string> sentence_in_scope(const Json& selection, std::int64_t j) {
    if (!selection.is_object()) return true;
    const Json* origin = core::json_member(selection, "origin");
    const Json* sentences = core::json_member(selection, "sentences");
    // Yields null for a missing list, a negative index or one past the end. The filters below take
    // null as nothing to test against and let the sentence pass.
    const auto at = [&](const Json* list) -> const Json* {
        if (!list || !list->is_array() || j < 0 || static_cast<std::size_t>(j) >= list->size()) return nullptr;
        return &(*list)[static_cast<std::size_t>(j)];
    };
    if (const Json* picked = core::json_member(selection, "picked_files"); !empty_value(picked)) {
        const auto ids = picked_set(*picked);
        std::set<std::string> paths;
        // Collected instead of failing at the first one, so that the error names every picked
        // material that lacks a path.
        std::vector<std::string> pathless;
        if (const Json* rows = core::json_member(selection, "pick_r1"); rows && rows->is_array()) {
            for (const Json& row : *rows) {
                const Json* id = core::json_member(row, "id");
                if (!id || !id->is_number_integer() || !ids.contains(id->get<std::int64_t>())) continue;
                const std::string path = str_of(core::json_member(row, "path"));
                if (path.empty())
                    pathless.push_back(str_of(core::json_member(row, "name")));
                else {
                    // Sentences carry their material's display name, so a
                    // material in a sub-folder is matched by that name too.
                    paths.insert(path);
                    paths.insert(material_display_name(path));
                }
            }
        }
        // Checked before the origin of sentence j is looked at, so the same selection gives this
        // error for each index, even one beyond the lists.
        if (!pathless.empty()) {
            std::string names;
            for (std::size_t i = 0; i < pathless.size(); ++i) names += (i ? ", " : "") + pathless[i];
            return std::unexpected("勾中的材料 [" + names +
                                   "] 在 state 的 pick_r1 里没有 path，无法精确过筛。pick_r1 由 pipeline.stage_pick 写入、"
                                   "每行都带 path；手工拼 state 时要一并给上。");
        }
        // If no picked id has a row in pick_r1, paths is empty and the filter excludes nothing. A
        // sentence whose origin is missing or not a string passes as well.
        if (const Json* o = at(origin); !paths.empty() && o && o->is_string() && !paths.contains(o->get<std::string>()))
            return false;
    }
    if (const Json* picked = core::json_member(selection, "picked_spans"); !empty_value(picked)) {
        const auto ids = picked_set(*picked);
        std::vector<std::string> labels;
        if (const Json* rows = core::json_member(selection, "pick_r2"); rows && rows->is_array()) {
            for (const Json& row : *rows) {
                const Json* id = core::json_member(row, "id");
                if (!id || !id->is_number_integer() || !ids.contains(id->get<std::int64_t>())) continue;
                if (const Json* label = core::json_member(row, "label"); label && label->is_string())
                    labels.push_back(label->get<std::string>());
            }
        }
        const Json* text = at(sentences);
        // Picked ids without a usable label leave no spans to compare with, so the filter does not
        // apply.
        if (!labels.empty() && text && text->is_string()) {
            const auto dates = timeline_chart::extract_dates(text->get<std::string>(), true);
            // Only the first date returned decides, and matching one picked label is enough. A
            // sentence without a date falls through and stays in scope, because nothing shows it
            // to lie outside the spans.
            if (!dates.empty())
                return std::any_of(labels.begin(), labels.end(),
                                   [&](const std::string& l) { return date_in_span(dates.front(), l); });
        }
    }
    return true;
}

// Walks the sentences of the picked parts and keeps those that are events and in scope. Without
// parts, picked ids or events the result is empty, not an error.
std::expected<std::vector<std::int64_t>, std::string> in_scope_event_sentences(const RunState& run,
                                                                              const Json& selection) {
    const std::set<std::int64_t> events = run.events ? std::set<std::int64_t>(run.events->begin(), run.events->end())
                                                     : std::set<std::int64_t>{};
    const std::set<std::int64_t> picked = run.picked_part_ids ? std::set<std::int64_t>(run.picked_part_ids->begin(),
                                                                                        run.picked_part_ids->end())
                                                              : std::set<std::int64_t>{};
    // A set, so a sentence shared by two picked parts appears once and the result comes out
    // ascending.
    std::set<std::int64_t> out;
    if (run.parts) {
        for (const Json& part : *run.parts) {
            const Json* id = core::json_member(part, "id");
            if (!id || !id->is_number_integer() || !picked.contains(id->get<std::int64_t>())) continue;
            const Json* sids = core::json_member(part, "sids");
            if (!sids || !sids->is_array()) continue;
            for (const Json& s : *sids) {
                if (!s.is_number_integer() || s.get<std::int64_t>() < 0 || !events.contains(s.get<std::int64_t>())) continue;
                auto in = sentence_in_scope(selection, s.get<std::int64_t>());
                // One undecidable sentence fails the whole call, since a shorter list would look
                // complete.
                if (!in) return std::unexpected(in.error());
                if (*in) out.insert(s.get<std::int64_t>());
            }
        }
    }
    return std::vector<std::int64_t>(out.begin(), out.end());
}

// An item stays only if every integer source sentence is in scope; one outside is enough to drop
// it. Items with no src_sids array, or an empty one, have nothing against them and stay.
std::vector<Json> filter_items_to_selection(const std::vector<Json>& items, const Json& selection) {
    std::vector<Json> out;
    for (const Json& item : items) {
        bool keep = true;
        if (const Json* sids = core::json_member(item, "src_sids"); sids && sids->is_array()) {
            for (const Json& s : *sids) {
                if (!s.is_number_integer()) continue;
                auto in = sentence_in_scope(selection, s.get<std::int64_t>());
                // An undecidable sentence counts as outside here, the opposite of candidate_mask.
                if (!in || !*in) {
                    keep = false;
                    break;
                }
            }
        }
        if (keep) out.push_back(item);
    }
    return out;
}

bool has_time_cue(std::string_view sentence) {
    for (int n = 1; n <= 6; ++n)
        if (pattern(n).is_match(sentence)) return true;
    // A plain byte search is enough: in valid UTF-8 a whole word cannot match from the middle of
    // another character.
    return std::any_of(kRelativeWords.begin(), kRelativeWords.end(),
                       [&](std::string_view w) { return sentence.find(w) != std::string_view::npos; });
}

// Gives one flag per sentence at the same index; true means the model is asked.
// merge_host_verdicts relies on this alignment.
std::vector<bool> candidate_mask(const RunState& run) {
    const Json selection = selection_object(run);
    std::vector<bool> flags;
    flags.reserve(run.sentences.size());
    for (std::size_t j = 0; j < run.sentences.size(); ++j) {
        // Comes first, so a sentence without a cue stays out even when its scope cannot be
        // decided.
        if (!has_time_cue(run.sentences[j])) {
            flags.push_back(false);
            continue;
        }
        // A scope test that cannot decide leaves the sentence to the model.
        auto in = sentence_in_scope(selection, static_cast<std::int64_t>(j));
        flags.push_back(!in || *in);
    }
    return flags;
}

// One reason text covers both a missing cue and a sentence out of scope, because the mask does not
// record which of them applied.
Json host_verdict(std::int64_t i) {
    return Json{{"i", i},
                {"is_event", false},
                {"why", "Host 预筛：句中没有时间表述，或不在所选材料与时间段内，不作事件判定"}};
}

// The host's word replaces the model's wherever the flag is false. A candidate the model did not
// answer gets no verdict here, and repeated verdicts on one candidate are all kept.
std::vector<Json> merge_host_verdicts(const std::vector<bool>& flags, const std::vector<Json>& model_verdicts) {
    const auto n = static_cast<std::int64_t>(flags.size());
    auto index_of = [](const Json& v) -> std::optional<std::int64_t> {
        const Json* i = core::json_member(v, "i");
        if (i && i->is_number_integer()) return i->get<std::int64_t>();
        return std::nullopt;
    };
    std::vector<Json> out;
    for (const Json& v : model_verdicts) {
        const auto i = index_of(v);
        // Drops a model verdict only if its index is in range and belongs to the host. Verdicts
        // with a missing, negative or too large index are carried along.
        if (i && *i >= 0 && *i < n && !flags[static_cast<std::size_t>(*i)]) continue;
        out.push_back(v);
    }
    for (std::int64_t j = 0; j < n; ++j)
        if (!flags[static_cast<std::size_t>(j)]) out.push_back(host_verdict(j));
    // Puts verdicts with an index of zero or more first, ascending, and the rest at the end. Two
    // without a usable index compare as equal, so the stable sort leaves them in the order they
    // came.
    std::stable_sort(out.begin(), out.end(), [&](const Json& a, const Json& b) {
        const auto ia = index_of(a), ib = index_of(b);
        const bool ka = ia && *ia >= 0, kb = ib && *ib >= 0;
        if (ka != kb) return ka;
        return ka && *ia < *ib;
    });
    return out;
}

}  // namespace qm::master_timeline
