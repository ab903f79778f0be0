/*
 * Compares a language model's JSON answer with the numbered source sentences and turns each
 * mismatch into a message for the model, together with the id or sentence number to redo. Sentence
 * numbers are indexes into `sentences` starting at 0, and sentence_number filters them before they
 * first count as valid. Texts are compared with all whitespace removed on both sides, so spacing
 * never decides a result. The checks are independent of each other and keep no state between
 * calls; within one check, later steps often rely on earlier ones having passed, which is why
 * several leave early.
 */
#include "documents/timeline_chart/model_output.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "documents/charts/charts.h"
#include "foundation/core/json_member.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "documents/timeline_chart/map_check.h"
#include "documents/timeline_chart/svg_parts.h"

namespace qm::timeline_chart {

using core::Json;

namespace {

// Static so that value_of can return a reference to it that outlives the call.
const Json& null_json() {
    static const Json n = nullptr;
    return n;
}
// A missing key reads as null, so messages show it as None and failed ids can hold it. Otherwise
// the reference points into `holder` and is valid only as long as that is.
const Json& value_of(const Json& holder, const char* key) {
    const Json* v = core::json_member(holder, key);
    return v ? *v : null_json();
}

// With three sentences 0 to 2 pass, while -1, 3, a text or a missing field give nothing. Callers
// may index `sentences` with the result without a further test.
std::optional<std::int64_t> sentence_number(const Json* v, std::size_t count) {
    const auto n = whole_number(v);
    if (!n || *n < 0 || *n >= static_cast<std::int64_t>(count)) return std::nullopt;
    return n;
}

using charts::remove_unicode_whitespace;

// Takes each character at its earliest place after the previous match, which leaves the most text
// for the rest, so no other choice needs trying. For 签合同 in 签订合同, 签 matches at byte 0, 合 at byte 6
// and 同 at byte 9; 合同签订 fails because no 签 follows 同. Whole characters are searched, never single
// bytes, which could match across two characters. An empty short text passes.
bool is_subsequence(std::string_view short_text, std::string_view text) {
    std::size_t at = 0;
    for (std::size_t pos = 0; pos < short_text.size();) {
        const core::Utf8Step step = core::decode_utf8_at(short_text, pos);
        const std::string_view ch = short_text.substr(pos, step.length);
        pos += step.length;
        const std::size_t found = text.find(ch, at);
        if (found == std::string_view::npos) return false;
        at = found + ch.size();
    }
    return true;
}

// The whole part must be a number: "03" gives 3, while an empty part, "5日" or a number too large
// for 32 bits gives 0. from_chars does not accept a leading plus, so it is taken off first.
std::int32_t int_part(std::string_view part) {
    std::string_view p = part;
    if (!p.empty() && (p.front() == '+')) p.remove_prefix(1);
    std::int32_t v = 0;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    return ec == std::errc() && end == p.data() + p.size() && !p.empty() ? v : 0;
}

// Tells whether the sentence states a day that supports `date`, written as year/month/day. Either
// the day number followed by 日 or the full numeric date is enough.
bool says_the_day(const std::string& sentence, const std::string& date) {
    std::vector<std::string_view> parts;
    std::string_view d = date;
    for (std::size_t pos = 0;;) {
        const std::size_t cut = d.find('/', pos);
        parts.push_back(d.substr(pos, cut == std::string_view::npos ? std::string_view::npos : cut - pos));
        if (cut == std::string_view::npos) break;
        pos = cut + 1;
    }
    while (parts.size() < 3) parts.push_back({});
    // The padding above guarantees three parts, so 2021/3 reads as 2021, 3 and 0. Parts after the
    // third are ignored.
    const std::int32_t y = int_part(parts[0]), m = int_part(parts[1]), day = int_part(parts[2]);
    const auto day_re = core::Regex::compile(std::to_string(day) + "\\s*日");
    if (day_re && day_re->is_match(sentence)) return true;
    // Allows dot, slash or dash, spaces around them and one leading zero, so 2021/3/5 also finds
    // 2021-03-05 and 2021. 3. 5. The inserted values are printed integers and need no escaping.
    const auto numeric = core::Regex::compile(std::to_string(y) + "\\s*[./-]\\s*0?" + std::to_string(m) + "\\s*[./-]\\s*0?" +
                                              std::to_string(day));
    if (!numeric) return false;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // A match counts only if no digit touches it: 2021/3/5 must not be found inside 2021/3/51 or
    // 12021/3/5. A rejected match does not end the search, since a proper one may still follow.
    for (std::size_t start = 0; start <= sentence.size();) {
        const auto match = numeric->find(sentence, start);
        if (!match) break;
        const bool before_ok = match->start == 0 || !digit(sentence[match->start - 1]);
        const bool after_ok = match->end >= sentence.size() || !digit(sentence[match->end]);
        if (before_ok && after_ok) return true;
        // The next match may begin inside this one.
        start = match->start + 1;
        while (start < sentence.size() && !core::is_char_boundary(sentence, start)) ++start;
    }
    return false;
}

// Keeps the order of first appearance. The search is linear because ids can be any JSON value; the
// number 1 and the text "1" stay separate, and null counts as a value too.
Json unique_values(const std::vector<Json>& values) {
    Json out = Json::array();
    for (const Json& v : values) {
        if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
    return out;
}

std::string number_list(const std::vector<std::int64_t>& numbers) {
    Json list = Json::array();
    for (std::int64_t n : numbers) list.push_back(n);
    return literal_form(list);
}

}  // namespace

// An entry goes through all the rules even after one has failed, so the model sees all its faults
// at once. The set `marked` then reduces several faults in one sentence to a single number.
TimeEntryCheck check_time_entries(const std::vector<std::string>& sentences, const Json& entries) {
    TimeEntryCheck out;
    std::set<std::int64_t> marked;
    static const std::set<std::string> kKinds = {"occur", "sign", "effect", "send", "arrive", "receipt", "record", "due"};
    for (const Json& e : array_or_empty(entries)) {
        const auto i = sentence_number(core::json_member(e, "i"), sentences.size());
        // Without a valid number there is no sentence to compare with or to mark, so this fault
        // appears in `errors` only and not in `bad_sentences`.
        if (!i) {
            out.errors.push_back("时间项引用了不存在的句号 " + literal_form(value_of(e, "i")));
            continue;
        }
        const std::string at = "句 " + std::to_string(*i) + ": ";
        auto fail = [&](std::string message) {
            out.errors.push_back(at + message);
            marked.insert(*i);
        };
        // A certainty that is not a text becomes the empty string and fails the test below, while
        // the message still shows the value the model gave.
        const Json& certainty_value = value_of(e, "certainty");
        const std::string certainty = certainty_value.is_string() ? certainty_value.get<std::string>() : "";
        if (certainty != "exact" && certainty != "range" && certainty != "relative" && certainty != "order") {
            fail("certainty " + literal_form(certainty_value) + " 不在四档之内");
        }
        const std::string sentence = sentences[static_cast<std::size_t>(*i)];
        const std::string raw = str_field(e, "raw");
        if (!raw.empty()) {
            // Whitespace goes from both sides, so a raw of "2021年 3月" is found in 2021年3月. Apart
            // from that it must occur in one piece, unlike a head, which may leave characters out.
            if (remove_unicode_whitespace(sentence).find(remove_unicode_whitespace(raw)) == std::string::npos) {
                fail("raw " + literal_form(Json(raw)) + " 在该句中查不到，不得改写时间表述");
            }
        } else {
            fail("缺 raw，必须是该句中的时间表述原文");
        }
        // Kind is optional: only a value that is given must be in the list.
        const std::string kind = str_field(e, "kind");
        if (!kind.empty() && !kKinds.contains(kind)) fail("kind " + literal_form(Json(kind)) + " 不在允许之列");
        if (certainty == "relative" && str_field(e, "anchor").empty()) fail("relative 必须给出 anchor");
        const std::string date = str_field(e, "date");
        if (certainty == "exact" && date.empty()) fail("exact 必须给出 date");
        if (certainty == "range" && (str_field(e, "from").empty() || str_field(e, "to").empty())) {
            fail("range 必须给出 from 与 to");
        }
        // An empty date was reported above and would only add a second message here. For the
        // sentence 2021年3月签订合同 the date 2021/3/5 is refused, because the model supplied a day that
        // the text does not state.
        if (certainty == "exact" && !date.empty() && !says_the_day(sentence, date)) {
            fail("判为 exact 并给出 " + date + "，但该句没有到日的表述");
        }
    }
    // The set is already sorted and free of duplicates, which gives the order the header promises.
    out.bad_sentences.assign(marked.begin(), marked.end());
    return out;
}

// Each item yields at most one error, because every fault ends its checks. Duplicates in `failed`
// therefore come only from items that share an id or have none.
ValueCheck check_item_sources(const Json& items, const std::vector<std::string>& sentences) {
    ValueCheck out;
    std::vector<Json> failed;
    for (const Json& item : array_or_empty(items)) {
        const std::string id = text_form(value_of(item, "id"));
        const std::string prefix = "事项 " + id + ": ";
        Json sources = Json::array();
        // The single src_sid is read only when src_sids is absent or null. A src_sids that is not
        // an array does not fall back to it; it leaves `sources` empty and is reported as
        // undeclared.
        if (const Json* list = core::json_member(item, "src_sids"); list && !list->is_null()) {
            if (list->is_array()) sources = *list;
        } else if (const Json* one = core::json_member(item, "src_sid"); one && !one->is_null()) {
            sources.push_back(*one);
        }
        auto fail = [&](std::string message) {
            out.errors.push_back(prefix + message);
            failed.push_back(value_of(item, "id"));
        };
        if (sources.empty()) {
            fail("没有声明 src_sids，无法核验文字是否出自原文");
            continue;
        }
        Json stray = Json::array();
        std::vector<std::int64_t> numbers;
        for (const Json& s : sources) {
            const auto n = sentence_number(&s, sentences.size());
            if (!n) stray.push_back(s);
            else numbers.push_back(*n);
        }
        // Has to stop here: `numbers` lacks the stray entries, so the text joined below would not
        // be the one the item claims.
        if (!stray.empty()) {
            fail("src_sids 里 " + literal_form(stray) + " 不指向任何句子");
            continue;
        }
        // The sentences are joined in the listed order. With [3, 1] a head could put words of
        // sentence 3 before those of sentence 1 and still pass as a subsequence, so the order is
        // checked first.
        if (!std::is_sorted(numbers.begin(), numbers.end())) {
            fail("src_sids " + literal_form(sources) + " 不是升序 —— 调换句子顺序不是删减，是重新组织材料");
            continue;
        }
        std::string source;
        // Joining them into one text lets a head draw on several sentences: 签订合同付款 passes for
        // 甲方签订合同 followed by 乙方付款.
        for (std::int64_t n : numbers) source += remove_unicode_whitespace(sentences[static_cast<std::size_t>(n)]);
        if (!is_subsequence(remove_unicode_whitespace(str_field(item, "head")), source)) {
            fail("文字不是句 " + literal_form(sources) + " 的子序列（出现了原句里没有的字或改了顺序），只许删减不许改写");
        }
    }
    out.bad = unique_values(failed);
    return out;
}

ValueCheck check_item_capacity(const Json& items, std::size_t head_capacity,
                               std::optional<std::size_t> title_capacity, const std::optional<std::string>& title) {
    // The speaker is a label, not content: a few characters name a party.
    constexpr std::size_t kAttribLimit = 5;
    ValueCheck out;
    std::vector<Json> marked;
    for (const Json& item : array_or_empty(items)) {
        const std::string id = text_form(value_of(item, "id"));
        const std::string attrib(core::trim_unicode_whitespace(str_field(item, "attrib")));
        // The head is measured as it will be shown, with the speaker in front. A speaker 原告 and a
        // head of 10 characters make 14, as the two brackets count as well.
        std::string measured = str_field(item, "head");
        bool faulty = false;
        if (!attrib.empty()) {
            const std::size_t length = core::count_scalars(attrib);
            if (length > kAttribLimit) {
                out.errors.push_back(fmt::format("事项 {}: attrib「{}」{} 字，不许超过 5 字 —— 它只说明是谁陈述，不是内容", id,
                                                 attrib, length));
                faulty = true;
            }
            measured = "（" + attrib + "）" + measured;
        }
        // Tested even when the speaker is already too long, so one item can produce two errors;
        // the flag still marks it only once.
        if (const std::size_t length = core::count_scalars(measured); length > head_capacity) {
            out.errors.push_back(fmt::format("事项 {}: {} 字超过容量 {} 字，请在容量内删减（只许删不许改写），不要指望截断", id,
                                             length, head_capacity));
            faulty = true;
        }
        if (faulty) marked.push_back(value_of(item, "id"));
    }
    // A title that is too long adds an error but no id, so `bad` can be empty although the check
    // failed. Callers must look at `errors` to decide.
    if (title_capacity && title) {
        if (const std::size_t length = core::count_scalars(*title); length > *title_capacity) {
            out.errors.push_back(fmt::format("图名 {} 字超过容量 {} 字，请改短", length, *title_capacity));
        }
    }
    out.bad = unique_values(marked);
    return out;
}

// The end is exclusive: with [0, 5] and [5, 9], sentence 5 belongs to the second block. If blocks
// overlap, the first in iteration order wins. An entry with fewer than two bounds is skipped, and
// a bound that is not a whole number is read as 0.
std::string block_of_sentence(const Json& blocks, std::int64_t n) {
    if (!blocks.is_object()) return "其他";
    for (const auto& [name, range] : blocks.items()) {
        if (!range.is_array() || range.size() < 2) continue;
        const std::int64_t start = whole_number(&range[0]).value_or(0);
        const std::int64_t end = whole_number(&range[1]).value_or(0);
        if (start <= n && n < end) return name;
    }
    return "其他";
}

// Works in three passes. The first checks names and gives each sentence an owner, the second
// compares parts with blocks and facts, and the third compares the quoted first and last texts.
// Gaps in the coverage stop it after the first pass; other faults found there do not, so the later
// passes can still meet bad numbers.
ValueCheck check_parts(const std::vector<std::string>& sentences, const Json& parts, std::size_t max_parts,
                       const Json* blocks, const std::vector<std::int64_t>* fact_sentences) {
    ValueCheck out;
    std::vector<Json> failed;
    // Anything but an array counts as no parts at all, so every sentence is then reported as
    // uncovered.
    const Json& list = parts.is_array() ? parts : null_json();
    const std::size_t count = list.is_array() ? list.size() : 0;
    const std::size_t m = sentences.size();
    // Too many parts is a fault of the division as a whole: no id is marked and all the parts are
    // still checked.
    if (count > max_parts) {
        out.errors.push_back("划分出 " + std::to_string(count) + " 个部分，超过 " + std::to_string(max_parts) +
                             " 个的上限；让人从十几个里挑，比不划分还累");
    }
    // Both maps keep the first owner, so a message can name the earlier part and the later one is
    // marked. Names are compared without whitespace, which makes 事实 一 and 事实一 the same.
    std::unordered_map<std::string, std::string> name_owner;
    std::unordered_map<std::int64_t, std::string> sentence_owner;
    for (std::size_t k = 0; k < count; ++k) {
        const Json& part = list[k];
        const std::string pid = text_form(value_of(part, "id"));
        auto fail = [&](std::string message) {
            out.errors.push_back(std::move(message));
            failed.push_back(value_of(part, "id"));
        };
        const Json& sids = array_field(part, "sids");
        if (sids.empty()) fail("部分 " + pid + ": 没有任何句子");
        const std::string raw_name = str_field(part, "name");
        const std::string name = remove_unicode_whitespace(raw_name);
        if (name.empty()) {
            fail("部分 " + pid + ": 没有名字");
        } else if (const auto it = name_owner.find(name); it != name_owner.end()) {
            fail("部分 " + pid + " 与部分 " + it->second + " 同名 " + literal_form(Json(raw_name)) + "；同名的部分无法勾选");
        } else {
            name_owner[name] = pid;
        }
        // Sentences may belong to one part only. A number repeated within the same part is
        // reported too, as its owner is already recorded.
        for (const Json& s : sids) {
            const auto n = sentence_number(&s, m);
            if (!n) {
                fail("部分 " + pid + ": 引用了不存在的句号 " + literal_form(s));
            } else if (const auto it = sentence_owner.find(*n); it != sentence_owner.end()) {
                fail("句 " + std::to_string(*n) + " 同时属于部分 " + it->second + " 与 " + pid + "；勾选两个部分会把同一件事画两遍");
            } else {
                sentence_owner[*n] = pid;
            }
        }
    }
    std::vector<std::int64_t> missing;
    for (std::size_t n = 0; n < m; ++n) {
        if (!sentence_owner.contains(static_cast<std::int64_t>(n))) missing.push_back(static_cast<std::int64_t>(n));
    }
    if (!missing.empty()) {
        // Lists at most ten numbers: with 12 missing, the message gives the total of 12, the first
        // ten and an ellipsis.
        std::vector<std::int64_t> first(missing.begin(), missing.begin() + std::min<std::size_t>(missing.size(), 10));
        out.errors.push_back(std::to_string(missing.size()) + " 句没有落在任何部分里：" + number_list(first) +
                             (missing.size() > 10 ? " …" : "") + "；漏掉的句子就是被悄悄丢掉的事实");
        // No single part is to blame for a gap, so null stands for it among the ids.
        failed.push_back(nullptr);
    }
    // The later passes judge a complete division, so they are skipped while it has gaps. With no
    // sentences and no parts nothing is missing, and the result holds no errors.
    if (!missing.empty() || count == 0) {
        out.bad = unique_values(failed);
        return out;
    }
    std::unordered_set<std::int64_t> facts;
    if (fact_sentences) facts.insert(fact_sentences->begin(), fact_sentences->end());
    for (std::size_t k = 0; k < count; ++k) {
        const Json& part = list[k];
        const std::string pid = text_form(value_of(part, "id"));
        std::vector<std::int64_t> numbers;
        for (const Json& s : array_field(part, "sids")) {
            if (const auto n = whole_number(&s)) numbers.push_back(*n);
        }
        if (blocks && !numbers.empty()) {
            std::set<std::string> names;
            // A sentence outside all blocks counts as 其他, so a part that mixes it with a sentence
            // from a named block is reported as crossing. The set also sorts the names for the
            // message.
            for (std::int64_t n : numbers) names.insert(block_of_sentence(*blocks, n));
            if (names.size() > 1) {
                Json listed = Json::array();
                for (const std::string& n : names) listed.push_back(n);
                out.errors.push_back("部分 " + pid + " 跨了 " + literal_form(listed) +
                                     " 多个叙述块 —— 诉称、辩称、查明、理由各有天然的界，跨块切出来的部分名不副实");
                failed.push_back(value_of(part, "id"));
            }
        }
        // One fact sentence is enough for a part. The rule is skipped when the caller passes no
        // list, whereas an empty list makes every part that has numbers fail.
        if (fact_sentences && !numbers.empty()) {
            const bool any_fact = std::any_of(numbers.begin(), numbers.end(), [&](std::int64_t n) { return facts.contains(n); });
            if (!any_fact) {
                out.errors.push_back("部分 " + pid +
                                     " 里没有任何事项句（全是程序性文字或法律评价）—— 这样的部分摆进候选清单，律师勾了也画不出东西。改法：并进相邻的有事实的部分，或者整段不进清单");
                failed.push_back(value_of(part, "id"));
            }
        }
    }
    for (std::size_t k = 0; k < count; ++k) {
        const Json& part = list[k];
        const std::string pid = text_form(value_of(part, "id"));
        std::vector<std::int64_t> numbers;
        for (const Json& s : array_field(part, "sids")) {
            if (const auto n = whole_number(&s)) numbers.push_back(*n);
        }
        // minmax_element on an empty list would return its end, which must not be read.
        if (numbers.empty()) continue;
        // These numbers came from whole_number, which sets no range. One that points to no
        // sentence was reported in the first pass but did not stop the function, so it must be
        // caught before it is used as an index.
        const bool in_range = std::all_of(numbers.begin(), numbers.end(),
                                          [&](std::int64_t n) { return n >= 0 && n < static_cast<std::int64_t>(m); });
        if (!in_range) continue;
        // First and last go by sentence number, not by position in the list: for [4, 2, 3] they
        // are compared with sentences 2 and 4.
        const auto [lo, hi] = std::minmax_element(numbers.begin(), numbers.end());
        for (const auto& [key, n] : {std::pair{"first", *lo}, std::pair{"last", *hi}}) {
            const std::string text = remove_unicode_whitespace(str_field(part, key));
            // Both texts are optional. One that is given must appear unbroken in its sentence; a
            // shortened version that would pass as a subsequence is refused here.
            if (!text.empty() &&
                remove_unicode_whitespace(sentences[static_cast<std::size_t>(n)]).find(text) == std::string::npos) {
                out.errors.push_back("部分 " + pid + ": " + key + " 不是句 " + std::to_string(n) +
                                     " 的原文，事实卡必须照抄原文，不许概括");
                failed.push_back(value_of(part, "id"));
            }
        }
    }
    out.bad = unique_values(failed);
    return out;
}

}  // namespace qm::timeline_chart
