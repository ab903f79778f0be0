/*
 * Drives the extraction of dated items from a run's sentences by a model and moves the run on to
 * its next phase. run_extraction measures text capacities once, finds the event sentences in
 * scope, and then chooses one conversation, several batches, or a return to part selection.
 * Batches are planned by token budget, checked one by one, checkpointed, merged and renumbered.
 * Both roads end in apply_items_answer, which holds the run's lock while it checks and stores the
 * items. Since sessions run outside that lock, the code reloads the run and tests for
 * awaiting_model_extract before it writes, so that a stopped run is not overwritten.
 */
#include "desks/master_timeline/extract.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "foundation/core/error.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "desks/master_timeline/item_capacity.h"
#include "desks/master_timeline/run_store.h"
#include "desks/master_timeline/scope.h"
#include "documents/timeline_chart/model_output.h"

namespace qm::master_timeline {

namespace {

constexpr std::string_view kStopText = "任务已停止或状态已改变";
constexpr std::string_view kProgress = "正在抽取（已完成 {}/{} 批）…";

// An absent list becomes an empty set: no picked parts means nothing is picked, and no events
// means no item can cite one.
std::set<std::int64_t> id_set(const std::optional<std::vector<std::int64_t>>& ids) {
    return ids ? std::set<std::int64_t>(ids->begin(), ids->end()) : std::set<std::int64_t>{};
}
// Invalid UTF-8 is replaced rather than thrown on, so a damaged sentence cannot abort a prompt, a
// message or the checkpoint fingerprint.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
    return out;
}
// Stays at the maximum instead of wrapping to zero, which would hand a run a fresh set of retries.
std::uint32_t sat_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }
// The origin list may be shorter than the sentences; an index outside it gives nothing, and
// callers treat that as an unknown source.
std::optional<std::string> origin_of(const RunState& run, std::int64_t i) {
    if (i < 0 || static_cast<std::size_t>(i) >= run.origin.size()) return std::nullopt;
    return run.origin[static_cast<std::size_t>(i)];
}
std::optional<std::int64_t> nonneg_int(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::int64_t>();
    return std::nullopt;
}
// Gives a string id without quotes and other values as JSON text. An item without an id, or one
// that is not an object, reads "null", so messages can still be built.
std::string id_text(const Json& item) {
    const auto it = item.is_object() ? item.find("id") : item.end();
    if (it == item.end()) return "null";
    return it->is_string() ? it->get<std::string>() : dump(*it);
}
// Here k counts from one, unlike the zero-based batch index used elsewhere: k = 1, n = 3 gives "第
// 1/3 批".
std::string batch_failure(std::size_t k, std::size_t n, std::string_view reason) {
    return "抽取 · 第 " + std::to_string(k) + "/" + std::to_string(n) + " 批：" + std::string(reason);
}
// Falls back to 40 while no positive capacity is stored. Prompts and checks both read this
// function, so the model is told the same limit it is held to.
std::size_t head_capacity(const RunState& run) { return run.cap && *run.cap > 0 ? static_cast<std::size_t>(*run.cap) : 40; }
std::size_t title_capacity(const RunState& run) {
    return run.cap_title && *run.cap_title >= 0 ? static_cast<std::size_t>(*run.cap_title) : 18;
}
// Unlike title_capacity, passes on the absence of a measured value instead of 18, so the capacity
// check is not given the fallback as if it were a measurement.
std::optional<std::size_t> measured_title_capacity(const RunState& run) {
    if (run.cap_title && *run.cap_title >= 0) return static_cast<std::size_t>(*run.cap_title);
    return std::nullopt;
}
// A zero max_output means the road states no limit; it is then derived from the context window.
std::uint64_t max_output_of(const TimelineModelRoad& road) {
    return road.max_output ? road.max_output : max_output_for_window(road.context_window);
}
// Replaces the "{}" marks from left to right, one for each value. Digits hold no such mark, so
// searching from the start finds the next open one; surplus values are dropped.
std::string fill(std::string text, std::initializer_list<std::size_t> values) {
    for (auto v : values) {
        const auto at = text.find("{}");
        if (at == std::string::npos) break;
        text.replace(at, 2, std::to_string(v));
    }
    return text;
}

// A copy with `i` set to the first source sentence, for the time checks.
std::optional<Json> tag_first_source(const Json& item) {
    if (!item.is_object()) return std::nullopt;
    const auto s = item.find("src_sids");
    if (s == item.end() || !s->is_array() || s->empty() || !(*s)[0].is_number_integer()) return std::nullopt;
    Json out = item;
    out["i"] = (*s)[0];
    return out;
}
// Items without a usable first source are left out here. They do not slip through, because
// cites_only refuses the same items and the callers run both checks.
Json tagged_items(const Json& items) {
    Json out = Json::array();
    if (items.is_array())
        for (const Json& item : items)
            if (auto t = tag_first_source(item)) out.push_back(std::move(*t));
    return out;
}
// `src_sids` a non-empty list of sentence numbers all in `allowed`.
bool cites_only(const Json& item, const std::set<std::int64_t>& allowed) {
    const auto s = item.is_object() ? item.find("src_sids") : item.end();
    if (s == item.end() || !s->is_array() || s->empty()) return false;
    for (const Json& v : *s)
        if (!v.is_number_integer() || !allowed.contains(v.get<std::int64_t>())) return false;
    return true;
}

// The two "{}" marks are filled by position, head capacity first and title capacity second;
// rewording must keep their order and number.
constexpr std::string_view kSessionPrompt =
    "你是时间轴大师产线的抽取助手。必须调用 submit_timeline_items 交卷。head "
    "是来源句拼接后的子序列：只许删不许改写、不许调序、不许补字、不许出现省略号。付款、期限、质量异议、责任这类限定条件尽"
    "量留在 head 里。raw 是第一来源句里的时间原文。事件自己的句子里没有可核的时间时不要提交（它会列入「未能确定时间的事项"
    "」），不许借用相邻句的日期，也不许把记录日期当作事件日期。src_sids 只能取自 in_scope_sids。certainty "
    "按材料精度填 exact / range / relative / order，exact 必须有到日的表述。kind 只能是 occur、sign、effect、send、arrive、"
    "receipt、record、due 之一。lane 只用于对立两方各自的主张，一张图最多两条。date、from、to 只写 "
    "YYYY/MM/DD，说不准到哪天的材料不要提交。容量 {} 字既是上限也是目标；图名不超过 {} 字。若 Host 给出 "
    "previous_error，只重写不合规的事项。";
// Carries the same two marks in the same order as the session prompt. It is stricter on sources:
// sentences sent as context may be read but not cited, which check_batch_items enforces.
constexpr std::string_view kBatchPrompt =
    "你是时间轴大师抽取助手。必须调用 submit_timeline_items 交卷，只抽取标记为事件的句子；"
    "相邻上下文仅供理解，不得引用。每条 src_sids 至少包含一个本批事件句，且所有来源句均须为本批事件句，并按原文顺序排列。"
    "事件句没有可核的时间原文时不要提交该事件；本批可提交空数组。不得把记录日期推定为事件发生日期；"
    "无法确定关联时不要编造。head 必须是来源句拼接后的子序列，只许删不许改、不许调序或补字。"
    "每条 head 容量 {} 字，图名不超过 {} 字，图名应概括全部所选部分而非仅本批。"
    "raw 必须是第一来源句中的时间原文；certainty 按材料精度填 exact / range / relative / order，relative 必须提供 anchor；"
    "kind 为 occur / sign / effect / send / arrive / receipt / record / due。"
    "lane 只用于对立两方各自的主张（如原告 / 被告、甲方 / 乙方），全图最多两条，填当事方称谓；"
    "不按事件类型分泳道，不分方时不要填 lane。date / from / to 只写到日的 YYYY/MM/DD；"
    "材料只说到「某月中旬」「月底前后」这类说不准哪天的，不要提交该事件，它会自动列入「未能确定时间的事项」。"
    "仅重做本批并提交本批完整结果。";

// Only the first batch names the chart; the later ones are told so.
std::string batch_system_prompt(const RunState& run, std::size_t batch_index) {
    std::string prompt = fill(std::string(kBatchPrompt), {head_capacity(run), title_capacity(run)});
    if (batch_index > 0) prompt += " 本批无需生成图名。";
    return prompt;
}

// The token limit is clamped before the cast, since a 64-bit value above 0xffffffff would
// otherwise be cut to its low bits and could become tiny.
TimelineSessionCall extract_call(const RunState& run, std::string system, std::string user, std::uint64_t max_out) {
    TimelineSessionCall call;
    call.stage = TimelineStage::Extract;
    call.run_id = run.run_id;
    call.case_file_id = run.case_file_id;
    call.system_prompt = std::move(system);
    call.user_message = std::move(user);
    call.max_output_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(max_out, 0xffffffffu));
    call.granted = stage_tool_names(TimelineStage::Extract);
    return call;
}

// Note the sense of the result: a text means stop, nothing means go on. A run that cannot be
// loaded counts as stopped too.
std::optional<std::string> extract_still_current(const std::filesystem::path& base, std::string_view run_id) {
    auto run = load_run(base, run_id);
    if (!run || run->phase != RunPhase::awaiting_model_extract) return std::string(kStopText);
    return std::nullopt;
}

// Names come out in the order of the run's parts, not in the order they were picked; malformed
// parts are skipped.
std::vector<std::string> selected_part_names(const RunState& run) {
    std::vector<std::string> out;
    const std::set<std::int64_t> picked = id_set(run.picked_part_ids);
    if (run.parts)
        for (const Json& p : *run.parts)
            if (p.is_object() && p.contains("id") && p["id"].is_number_integer() &&
                picked.contains(p["id"].get<std::int64_t>()) && p.contains("name") && p["name"].is_string())
                out.push_back(p["name"].get<std::string>());
    return out;
}

}  // namespace

// Builds the system prompt and the JSON user message for the single conversation. The full
// sentence list is sent, with in_scope_sids marking what may be cited. The run's stored error goes
// out as previous_error, which is how a rejection written by apply_items_answer reaches the next
// round. run_extraction also uses the pair to estimate whether one conversation fits.
std::pair<std::string, std::string> extract_session_prompt(const RunState& run) {
    const Json selection = selection_object(run);
    Json in_scope = Json::array();
    // Events whose scope cannot be decided are left out, as are those outside the selection.
    if (run.events)
        for (auto e : *run.events)
            if (auto in = sentence_in_scope(selection, e); in && *in) in_scope.push_back(e);
    Json user{{"task", "submit_timeline_items"},
              {"sentences", run.sentences},
              {"origin", run.origin},
              {"events", run.events ? Json(*run.events) : Json(nullptr)},
              {"in_scope_sids", std::move(in_scope)},
              {"cap", head_capacity(run)},
              {"cap_title", title_capacity(run)},
              {"style", run.style ? Json(*run.style) : Json(nullptr)},
              {"redo_extract", run.redo_extract},
              {"previous_error", run.error ? Json(*run.error) : Json(nullptr)}};
    return {fill(std::string(kSessionPrompt), {head_capacity(run), title_capacity(run)}), dump(user)};
}

// Gives for each sentence the numbers to send along with it: itself and whichever direct
// neighbours belong with it, in ascending order. If sentences 0, 1 and 2 all belong together, the
// result is {0,1}, {0,1,2} and {1,2}.
std::vector<std::vector<std::int64_t>> sentence_contexts(const RunState& run) {
    const std::size_t n = run.sentences.size();
    // Named blocks count only when every member is a valid range apart
    // from the others; otherwise blocks follow the runs of one source.
    std::vector<std::int64_t> block(n, -1);
    bool named_ok = run.blocks.is_object();
    std::int64_t next_block = 0;
    if (named_ok) {
        // Sorting by name makes the block numbers independent of the order in which the JSON
        // object yields its keys.
        std::map<std::string, const Json*> sorted;
        for (auto it = run.blocks.begin(); it != run.blocks.end(); ++it) sorted[it.key()] = &it.value();
        for (const auto& [name, v] : sorted) {
            std::optional<std::int64_t> s, e;
            if (v->is_array() && v->size() >= 2) s = nonneg_int((*v)[0]), e = nonneg_int((*v)[1]);
            // Ranges are half open: [0, 3] covers sentences 0, 1 and 2, and an end equal to n is
            // allowed. One empty, reversed or overlong range discards the named blocks altogether.
            if (!s || !e || *s >= *e || static_cast<std::size_t>(*e) > n) {
                named_ok = false;
                break;
            }
            bool clash = false;
            // The whole range is tested before any of it is written, so the mark of an earlier
            // block is still there to be found.
            for (auto i = *s; i < *e; ++i) clash = clash || block[static_cast<std::size_t>(i)] >= 0;
            if (clash) {
                named_ok = false;
                break;
            }
            for (auto i = *s; i < *e; ++i) block[static_cast<std::size_t>(i)] = next_block;
            ++next_block;
        }
        // next_block is not set back here; block numbers are only compared for equality, so gaps
        // do no harm.
        if (!named_ok) std::fill(block.begin(), block.end(), -1);
    }
    // Remembered before the loop below fills in the rest, because afterwards a named block could
    // not be told from a derived one.
    std::vector<bool> named(n);
    for (std::size_t i = 0; i < n; ++i) named[i] = block[i] >= 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (named[i]) continue;
        const auto o = origin_of(run, static_cast<std::int64_t>(i));
        // An unnamed sentence joins its predecessor only if that one is unnamed too and has the
        // same known origin. With five sentences of one origin and a single named block [0, 2],
        // sentences 0 and 1 get block 0, sentence 2 opens block 1, and 3 and 4 follow it.
        if (i > 0 && !named[i - 1] && o && o == origin_of(run, static_cast<std::int64_t>(i - 1))) block[i] = block[i - 1];
        else block[i] = next_block++;
    }
    const std::set<std::int64_t> picked = id_set(run.picked_part_ids);
    // For each sentence, the picked parts that list it, held as positions in run.parts. Sentence
    // numbers outside the run are ignored, which keeps the index in bounds.
    std::vector<std::set<std::size_t>> parts_of(n);
    if (run.parts)
        for (std::size_t p = 0; p < run.parts->size(); ++p) {
            const Json& part = (*run.parts)[p];
            if (!part.is_object() || !part.contains("id") || !part["id"].is_number_integer() ||
                !picked.contains(part["id"].get<std::int64_t>()) || !part.contains("sids") || !part["sids"].is_array())
                continue;
            for (const Json& s : part["sids"])
                if (auto k = nonneg_int(s); k && static_cast<std::size_t>(*k) < n) parts_of[static_cast<std::size_t>(*k)].insert(p);
        }
    // Neighbours belong together only with the same block, the same known origin and at least one
    // picked part in common. A sentence in no picked part therefore travels alone, and context
    // does not leak in from material the user left out.
    const auto joined = [&](std::size_t a, std::size_t b) {
        const auto oa = origin_of(run, static_cast<std::int64_t>(a)), ob = origin_of(run, static_cast<std::int64_t>(b));
        if (block[a] != block[b] || !oa || !ob || *oa != *ob) return false;
        return std::any_of(parts_of[a].begin(), parts_of[a].end(), [&](std::size_t p) { return parts_of[b].contains(p); });
    };
    std::vector<std::vector<std::int64_t>> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && joined(i, i - 1)) out[i].push_back(static_cast<std::int64_t>(i - 1));
        out[i].push_back(static_cast<std::int64_t>(i));
        if (i + 1 < n && joined(i, i + 1)) out[i].push_back(static_cast<std::int64_t>(i + 1));
    }
    return out;
}

// Returns 0 when one conversation can hold the work, 1 when it must be split into batches, and 2
// when there are too many events even for that. Output is reckoned at 240 tokens an event, so 20
// events need an output budget of 4800; input and output must both fit for 0.
int extract_fit(std::uint64_t needed, std::size_t events, std::uint64_t c, std::uint64_t m) {
    if (input_budget(c, m) >= needed && output_budget(m) >= 240 * static_cast<std::uint64_t>(events)) return 0;
    return events <= kMaxChartItems ? 1 : 2;
}

// Packs the events greedily, in the order given, into batches that fit the input and output
// budgets. A sentence shared by the contexts of several events is paid for once per batch. A
// sentence number outside the run, or an event too large for a batch of its own, fails the whole
// plan.
std::expected<std::vector<std::vector<std::int64_t>>, std::string> plan_extract_batches(
    const std::vector<std::int64_t>& events, const std::vector<std::vector<std::int64_t>>& contexts,
    const RunState& run, std::uint64_t c, std::uint64_t m) {
    const std::uint64_t in = input_budget(c, m), out = output_budget(m);
    // Limits a batch to 36 events however large the output budget is, as 36 * 240 = 8640. With an
    // output budget of 1000 the limit is 4 events, since a fifth would need 1200.
    const std::uint64_t cap = std::min<std::uint64_t>(out, 8640);
    if (in == 0 || out < 240) return std::unexpected(std::string("模型上下文或输出预算过小，无法容纳一次抽取"));
    const auto sentence_cost = [&](std::int64_t i) {
        std::uint64_t cost = estimate_json_string(run.sentences[static_cast<std::size_t>(i)]) + 48;
        if (auto o = origin_of(run, i)) cost += estimate_json_string(*o) + 48;
        return cost;
    };
    std::vector<std::vector<std::int64_t>> plan;
    std::vector<std::int64_t> current;
    // The sentences already paid for in the current batch, context included; it must be emptied
    // together with current and cost.
    std::set<std::int64_t> held;
    std::uint64_t cost = 0;
    for (auto e : events) {
        if (e < 0 || static_cast<std::size_t>(e) >= contexts.size() || contexts[static_cast<std::size_t>(e)].empty() ||
            static_cast<std::size_t>(e) >= run.sentences.size())
            return std::unexpected("事件句号 " + std::to_string(e) + " 不存在");
        const auto& ctx = contexts[static_cast<std::size_t>(e)];
        // Counts just the sentences this event would add. With contexts {3,4,5} for event 4 and
        // {4,5,6} for event 5, event 5 adds only sentence 6 while both share a batch.
        const auto added = [&] {
            std::uint64_t sum = 0;
            for (auto s : ctx)
                if (!held.contains(s) && static_cast<std::size_t>(s) < run.sentences.size()) sum += sentence_cost(s);
            return sum;
        };
        std::uint64_t extra = added();
        if (!current.empty() && (cost + extra > in || 240 * (current.size() + 1) > cap || current.size() >= 80)) {
            plan.push_back(std::move(current));
            current.clear();
            held.clear();
            cost = 0;
            // The new batch holds nothing yet, so the context shared with the closed batch has to
            // be paid for again; in the example above, event 5 now costs sentences 4, 5 and 6.
            extra = added();
        }
        // Reached with room left or with a fresh batch, so an excess here means this event's own
        // context is larger than the input budget and splitting cannot help.
        if (extra > in) return std::unexpected("事件句 " + std::to_string(e) + " 及其上下文超出单批输入预算");
        current.push_back(e);
        held.insert(ctx.begin(), ctx.end());
        cost += extra;
    }
    if (!current.empty()) plan.push_back(std::move(current));
    return plan;
}

// Tests the written shape of date, from and to, and returns one message for each bad value.
// Absent, empty and non-string values are passed over here. Dashes count as slashes: "2024-3-5"
// splits into three groups of digits and passes, while "2024/03" gives two and is refused.
std::vector<std::string> check_item_dates(const Json& items) {
    std::vector<std::string> out;
    if (!items.is_array()) return out;
    for (const Json& item : items) {
        if (!item.is_object()) continue;
        for (const char* key : {"date", "from", "to"}) {
            const auto v = item.find(key);
            if (v == item.end() || !v->is_string() || v->get<std::string>().empty()) continue;
            const std::string norm = core::replace_every(core::trim_unicode_whitespace(v->get<std::string>()), "-", "/");
            std::vector<std::string> pieces;
            std::size_t from = 0;
            while (true) {
                const auto at = norm.find('/', from);
                // The last piece is added before the loop ends, so a trailing slash yields an
                // empty fourth piece and the value is refused.
                pieces.push_back(norm.substr(from, at == std::string::npos ? std::string::npos : at - from));
                if (at == std::string::npos) break;
                from = at + 1;
            }
            const bool ok = pieces.size() == 3 && std::all_of(pieces.begin(), pieces.end(), [](const std::string& p) {
                                return !p.empty() && std::all_of(p.begin(), p.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
                            });
            if (!ok)
                out.push_back("事项 " + id_text(item) + " 的 " + key + " " + dump(*v) +
                              " 不是年/月/日：只能写 YYYY/MM/DD；材料里只有「某月中旬」这类说不准到哪天的，不要写成事项、也不要引用"
                              "该句，它会自动列入「未能确定时间的事项」");
        }
    }
    return out;
}

// Collects the messages of the source, capacity, time and date checks instead of stopping at the
// first, so that a retry can mend them together. It serves fresh answers, restored checkpoint
// slots and the merged list; for the last one batch_events is the full event list. An empty result
// means accepted.
std::vector<std::string> check_batch_items(const RunState& run, const Json& items, const std::optional<std::string>& title,
                                           const std::vector<std::int64_t>& batch_events) {
    std::vector<std::string> out;
    const std::set<std::int64_t> allowed(batch_events.begin(), batch_events.end());
    if (items.is_array())
        for (const Json& item : items)
            if (!cites_only(item, allowed)) out.push_back("事项来源句号必须全部属于本批事件句");
    for (auto& e : timeline_chart::check_item_sources(items, run.sentences).errors) out.push_back(std::move(e));
    for (auto& e : timeline_chart::check_item_capacity(items, head_capacity(run), measured_title_capacity(run), title).errors)
        out.push_back(std::move(e));
    for (auto& e : timeline_chart::check_time_entries(run.sentences, tagged_items(items)).errors) out.push_back(std::move(e));
    for (auto& e : check_item_dates(items)) out.push_back(std::move(e));
    return out;
}

// Joins the slots in batch order, not in the order the answers arrived, and numbers the items
// afresh. Each batch chose its ids alone, so they may collide: after a first batch of three items,
// the first item of the second becomes "4". Empty lists are fine for single batches but not for
// the whole.
std::expected<std::vector<Json>, std::string> merge_batch_items(const std::vector<std::optional<Json>>& slots) {
    std::vector<Json> merged;
    for (const auto& slot : slots)
        if (slot && slot->is_array())
            for (const Json& item : *slot) merged.push_back(item);
    if (merged.empty()) return std::unexpected(std::string("所选范围没有可确定时间的事项"));
    if (merged.size() > kMaxChartItems) return std::unexpected(std::string("合并事项超过 64 条上限，请缩小所选范围"));
    for (std::size_t k = 0; k < merged.size(); ++k)
        if (merged[k].is_object()) merged[k]["id"] = std::to_string(k + 1);
    return merged;
}

// Checks the submitted items under the run's lock and saves the outcome. The result is stopped if
// the run has left extraction, failed if nothing drawable is left or the retries are used up,
// rejected if another try is allowed, and the default outcome once the items are stored. r is the
// number of rejections allowed: starting from zero with r = 2, the third rejection fails the run.
std::expected<AnswerOutcome, std::string> apply_items_answer(const std::filesystem::path& base,
                                                            std::string_view run_id, const std::vector<Json>& submitted,
                                                            const std::optional<std::string>& title, std::uint32_t r) {
    auto lock = lock_run(run_id);
    RunState run = QM_TRY(load_run(base, run_id));
    if (run.phase != RunPhase::awaiting_model_extract) return AnswerOutcome{AnswerOutcome::Kind::stopped, {}};
    // Items outside the selection are dropped silently before the checks, so they cannot cause a
    // rejection.
    const auto kept = filter_items_to_selection(submitted, selection_object(run));
    if (kept.empty()) {
        const std::string reason = submitted.empty()
                                       ? "所选范围里没有一个事项有可核的时间原文，画不出图。请放宽范围或换一批材料。"
                                       : "勾选的范围里没有可画的内容，请放宽范围。";
        return AnswerOutcome{AnswerOutcome::Kind::failed, fail_run_and_save(base, run, reason)};
    }
    const Json items(kept);
    std::vector<std::string> messages;
    std::vector<std::string> ids;
    // Several checks may name the same item; each id is listed once, in the order first found.
    const auto add_id = [&](const std::string& id) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    const auto id_of_value = [](const Json& v) { return v.is_string() ? v.get<std::string>() : dump(v); };
    const auto sources = timeline_chart::check_item_sources(items, run.sentences);
    messages.insert(messages.end(), sources.errors.begin(), sources.errors.end());
    if (kept.size() > kMaxChartItems) messages.push_back("一张图最多 64 个事项，请少选几个部分");
    const std::set<std::int64_t> events = id_set(run.events);
    std::vector<std::string> non_events;
    for (const Json& item : kept)
        if (!cites_only(item, events)) {
            messages.push_back("事项来源句号必须全部是事件句");
            non_events.push_back(id_text(item));
        }
    // Distinct lane names across the whole chart, compared after trimming. Batches are not checked
    // for this on their own: two lanes in one batch and a third in another show up as three only
    // here.
    std::vector<std::string> lanes;
    for (const Json& item : kept)
        if (item.is_object() && item.contains("lane") && item["lane"].is_string()) {
            const std::string lane(core::trim_unicode_whitespace(item["lane"].get<std::string>()));
            if (!lane.empty() && std::find(lanes.begin(), lanes.end(), lane) == lanes.end()) lanes.push_back(lane);
        }
    if (lanes.size() >= 3)
        messages.push_back("泳道超过两条（" + join(lanes, "、") + "）：lane 只用于对立两方，按事件类型分的请去掉 lane");
    const auto capacity = timeline_chart::check_item_capacity(items, head_capacity(run), measured_title_capacity(run), title);
    messages.insert(messages.end(), capacity.errors.begin(), capacity.errors.end());
    const auto times = timeline_chart::check_time_entries(run.sentences, tagged_items(items));
    messages.insert(messages.end(), times.errors.begin(), times.errors.end());
    if (!messages.empty()) {
        for (const Json& id : sources.bad)
            if (!id.is_null()) add_id(id_of_value(id));
        for (const Json& id : capacity.bad)
            if (!id.is_null()) add_id(id_of_value(id));
        // The time check reports sentence numbers, not ids, so they are mapped back through each
        // item's first source. Two items sharing a bad first sentence are both named.
        const std::set<std::int64_t> bad_sentences(times.bad_sentences.begin(), times.bad_sentences.end());
        for (const Json& item : kept)
            if (auto t = tag_first_source(item); t && bad_sentences.contains((*t)["i"].get<std::int64_t>()))
                add_id(id_text(item));
        for (const auto& id : non_events) add_id(id);
        // Counted in the saved run rather than in memory, so the count outlives a restart of the
        // process.
        run.redo_extract = sat_inc(run.redo_extract);
        if (run.redo_extract > r) {
            const std::string reason = "抽取连续 " + std::to_string(run.redo_extract) + " 次未通过：" +
                                       join(messages, "；") + "\n" + redo_instruction("事项", "重写", ids);
            return AnswerOutcome{AnswerOutcome::Kind::failed, fail_run_and_save(base, run, reason)};
        }
        run.progress = "抽取没通过，请就下列事项重写（第 " + std::to_string(run.redo_extract) + "/" + std::to_string(r) + " 次）";
        // The phase stays awaiting_model_extract. The stored error is what extract_session_prompt
        // sends along next time.
        run.error = join(messages, "\n");
        touch_run(run);
        QM_TRY(save_run(base, run));
        return AnswerOutcome{AnswerOutcome::Kind::rejected, run.error->empty() ? "抽取没通过" : *run.error};
    }
    if (title) run.title = *title;
    run.skeleton = kept;
    run.items = kept;
    run.error.reset();
    // Only the default style has an emphasis round; another style, or none, goes straight to
    // rendering with the emphasis source set to "none".
    if (run.style && *run.style == kDefaultStyle) {
        run.phase = RunPhase::select_emphasis;
        run.progress = "第五轮 · 重点";
    } else {
        run.emphasis_source = "none";
        run.phase = RunPhase::rendering;
        run.progress = "正在出图…";
    }
    touch_run(run);
    QM_TRY(save_run(base, run));
    // Cleared after the run is saved: a stop in between leaves a stale checkpoint but a finished
    // extraction, whereas the reverse order could lose the batches with the run still waiting.
    QM_TRY(clear_stage_checkpoint(base, run.run_id, "extract"));
    return AnswerOutcome{};
}

// Sends the run back to the user with its picks emptied and a reason in error. This counts as
// success for the caller, and a run that has already left extraction is not touched.
std::expected<void, std::string> back_to_part_selection(const std::filesystem::path& base, std::string_view run_id) {
    auto lock = lock_run(run_id);
    RunState run = QM_TRY(load_run(base, run_id));
    if (run.phase != RunPhase::awaiting_model_extract) return {};
    run.phase = RunPhase::select_parts;
    run.picked_part_ids = std::vector<std::int64_t>{};
    run.progress = "请选择要绘制的部分";
    run.error = "选的部分太多，请少选几个";
    touch_run(run);
    return save_run(base, run);
}

namespace {

// One batch's answer. A null items means nothing was submitted, an empty array means the batch
// holds no datable event; title is filled for the first batch only.
struct ExtractBatchAnswer {
    Json items;
    std::optional<std::string> title;
};

// Asks the model for one batch, with retries run by run_batch_attempts: converse holds a session
// and validate judges its answer. It changes no run state and returns the accepted items or a
// message naming the batch. k counts from zero here and is shown as k + 1.
std::expected<ExtractBatchAnswer, std::string> run_extract_batch(const std::filesystem::path& base, const RunState& run,
                                                                 const TimelineModelRoad& road, std::uint32_t r,
                                                                 std::size_t k, std::size_t n,
                                                                 const std::vector<std::int64_t>& batch,
                                                                 const std::vector<std::vector<std::int64_t>>& contexts) {
    const std::uint64_t m = max_output_of(road);
    // Leaves 240 tokens for each event plus 512, within the road's limit and at least 1: ten
    // events ask for 2912.
    const std::uint64_t max_out = std::max<std::uint64_t>(1, std::min<std::uint64_t>(m, 240 * batch.size() + 512));
    const std::set<std::int64_t> own(batch.begin(), batch.end());
    // A set, so a neighbour shared by two events is sent once and the sentences go out in
    // ascending order.
    std::set<std::int64_t> sent;
    for (auto e : batch) sent.insert(contexts[static_cast<std::size_t>(e)].begin(), contexts[static_cast<std::size_t>(e)].end());
    Json names = Json::array();
    for (auto& name : selected_part_names(run)) names.push_back(name);
    BatchAttemptRules rules;
    rules.retry_limit = r;
    rules.still_current = [&base, id = run.run_id] { return extract_still_current(base, id); };
    rules.retry_sentence = "上次会话未完成，请重新提交本批结果";
    BatchConversation<ExtractBatchAnswer> converse =
        [&](const std::optional<std::string>& previous) -> std::expected<ExtractBatchAnswer, std::string> {
        Json sentences = Json::array();
        for (auto i : sent) {
            const auto o = origin_of(run, i);
            // True only for events of this batch. An event of another batch that is sent as
            // context is marked false, otherwise two batches could both submit it.
            const bool mine = own.contains(i);
            sentences.push_back(Json{{"event", mine},
                                     {"i", i},
                                     {"orig", o ? Json(*o) : Json(nullptr)},
                                     {"text", run.sentences[static_cast<std::size_t>(i)]},
                                     {"可引用", mine}});
        }
        Json user{{"cap", head_capacity(run)},
                  {"cap_title", title_capacity(run)},
                  {"in_scope_sids", batch},
                  {"previous_error", previous ? Json(*previous) : Json(nullptr)},
                  {"selected_part_names", names},
                  {"sentences", std::move(sentences)},
                  {"style", run.style ? Json(*run.style) : Json(nullptr)},
                  {"task", "submit_timeline_items"}};
        auto slots = run_timeline_session(
            road.run, extract_call(run, batch_system_prompt(run, k), dump(user), max_out));
        if (!slots) return std::unexpected(slots.error());
        const auto items = (*slots)->items();
        // No submission is told apart from an empty list by its own message.
        if (!items) return ExtractBatchAnswer{Json(nullptr), std::nullopt};
        return ExtractBatchAnswer{*items, k == 0 ? (*slots)->title() : std::nullopt};
    };
    std::function<std::expected<ExtractBatchAnswer, std::string>(const ExtractBatchAnswer&)> validate =
        [&](const ExtractBatchAnswer& a) -> std::expected<ExtractBatchAnswer, std::string> {
        // Turned into an error here so that a missing submission is retried, while an empty array
        // goes on to the checks.
        if (a.items.is_null()) return std::unexpected(std::string("模型未提交事项（submit_timeline_items）"));
        auto messages = check_batch_items(run, a.items, a.title, batch);
        if (!messages.empty()) return std::unexpected(join(messages, "；"));
        return a;
    };
    auto answer = run_batch_attempts<ExtractBatchAnswer, ExtractBatchAnswer>(rules, converse, validate);
    if (!answer) {
        const auto& f = answer.error();
        const std::string reason = f.kind == BatchFailure::Kind::stopped    ? f.text
                                   : f.kind == BatchFailure::Kind::rejected ? "校验未通过：" + f.text
                                                                            : "会话失败：" + f.text;
        return std::unexpected(batch_failure(k + 1, n, reason));
    }
    return std::move(*answer);
}

// Records a failure only while the run still waits for extraction. If it was stopped or moved on
// during the session, the late failure is dropped and success is returned.
std::expected<void, std::string> fail_if_extracting(const std::filesystem::path& base, std::string_view run_id,
                                                    const std::string& reason) {
    auto lock = lock_run(run_id);
    RunState run = QM_TRY(load_run(base, run_id));
    if (run.phase != RunPhase::awaiting_model_extract) return {};
    return std::unexpected(fail_run_and_save(base, run, reason));
}

// The one-conversation road: asked again while a rejection leaves the run
// waiting.
std::expected<void, std::string> single_extraction(const std::filesystem::path& base, std::string_view run_id,
                                                   const TimelineModelRoad& road, std::uint32_t r) {
    while (true) {
        // Loaded anew each round, so the prompt carries the error saved by the last rejection. The
        // loop ends because apply_items_answer counts rejections and reports failed once they
        // exceed r.
        RunState run = QM_TRY(load_run(base, run_id));
        if (run.phase != RunPhase::awaiting_model_extract) return {};
        auto [system, user] = extract_session_prompt(run);
        auto slots = run_timeline_session(road.run, extract_call(run, std::move(system), std::move(user), max_output_of(road)));
        if (!slots) return fail_if_extracting(base, run_id, slots.error());
        const auto items = (*slots)->items();
        if (!items) return fail_if_extracting(base, run_id, "模型未提交事项（submit_timeline_items）");
        const auto applied =
            QM_TRY(apply_items_answer(base, run_id, std::vector<Json>(items->begin(), items->end()), (*slots)->title(), r));
        if (applied.kind == AnswerOutcome::Kind::failed) return std::unexpected(applied.text);
        // Neither failed nor rejected leaves stored or stopped, and both end the work without an
        // error.
        if (applied.kind != AnswerOutcome::Kind::rejected) return {};
        // The lock was released after the rejection, so the run may have been stopped since; ask
        // again only if it is still waiting.
        RunState now = QM_TRY(load_run(base, run_id));
        if (now.phase == RunPhase::awaiting_model_extract) continue;
        if (is_terminal(now.phase)) return std::unexpected(now.error && !now.error->empty() ? *now.error : "抽取失败");
        return {};
    }
}

// Plans the batches, reuses what an earlier attempt finished, asks for the rest and submits the
// merged list. An error is returned for run_extraction to record through fail_if_extracting; a run
// stopped meanwhile gives success without changes.
std::expected<void, std::string> batched_extraction(const std::filesystem::path& base, const RunState& run,
                                                    const std::vector<std::int64_t>& events,
                                                    const TimelineModelRoad& road, std::uint32_t r) {
    const std::uint64_t m = max_output_of(road);
    const auto contexts = sentence_contexts(run);
    auto plan = plan_extract_batches(events, contexts, run, road.context_window, m);
    if (!plan) return std::unexpected(plan.error());
    const std::size_t n = plan->size();
    // Ties the checkpoint to the model, the texts, the events, the head capacity and the batch
    // plan. A slot is known only by its position, so answers made under another plan must not be
    // taken for these.
    const std::string fingerprint = core::sha256_hex(dump(Json{{"model", road.model_label},
                                                               {"sentences", run.sentences},
                                                               {"origin", run.origin},
                                                               {"events", events},
                                                               {"cap", head_capacity(run)},
                                                               {"plan", *plan}}));
    const auto stored = QM_TRY(read_stage_checkpoint(base, run.run_id, "extract"));
    // Restored items pass the same checks as fresh ones, against the events of their own batch. No
    // title is at hand for this, hence nullopt.
    auto restored = restore_checkpoint(stored, fingerprint, n, "items", [&](std::size_t k, const Json& items) {
        return check_batch_items(run, items, std::nullopt, (*plan)[k]).empty();
    });
    auto slots = std::move(restored.slots);
    std::optional<std::string> title =
        restored.title && restored.title->is_string() ? std::optional<std::string>(restored.title->get<std::string>())
                                                      : std::nullopt;
    // Captures by reference, so each call writes the slots and the title as they stand at that
    // moment.
    const auto checkpoint = [&] {
        return stage_checkpoint(fingerprint, slots, "items", kProgress, title ? std::optional<Json>(*title) : std::nullopt);
    };
    {
        // Held over both the phase test and the first write, so no other holder of the run's lock
        // can stop the run between the two.
        auto lock = lock_run(run.run_id);
        if (extract_still_current(base, run.run_id)) return {};
        if (auto w = write_stage_checkpoint(base, run.run_id, "extract", checkpoint()); !w)
            return std::unexpected(batch_failure(1, n, w.error()));
    }
    // Slots filled from the checkpoint are not asked for again; with three batches and the second
    // restored, batches 0 and 2 remain.
    std::vector<std::size_t> pending;
    for (std::size_t k = 0; k < n; ++k)
        if (!slots[k]) pending.push_back(k);
    std::optional<std::string> failure;
    // Shared pointers and copies let the batch function below work without references into this
    // call's frame. The mutex named titles guards the answers map, which carries the title beside
    // the items because the batch outcome has room for the items alone.
    auto answers = std::make_shared<std::map<std::size_t, std::optional<std::string>>>();
    const auto batches = std::make_shared<const std::vector<std::vector<std::int64_t>>>(*plan);
    const auto shared_contexts = std::make_shared<const std::vector<std::vector<std::int64_t>>>(contexts);
    const auto titles = std::make_shared<std::mutex>();
    run_batch_stream(
        kBatchesInFlight, pending,
        [base, run, road, r, n, batches, shared_contexts, answers, titles](std::size_t k) -> BatchOutcome {
            auto got = run_extract_batch(base, run, road, r, k, n, (*batches)[k], *shared_contexts);
            if (!got) return std::unexpected(got.error());
            {
                std::lock_guard g(*titles);
                (*answers)[k] = got->title;
            }
            return got->items;
        },
        [&](std::size_t k, BatchOutcome outcome) {
            if (!outcome) {
                failure = outcome.error();
                return false;
            }
            slots[k] = std::move(*outcome);
            // Batches can finish in any order, so the title is taken when batch 0 comes in. If
            // batch 0 was restored instead, the title from the checkpoint stays.
            if (k == 0) {
                std::lock_guard g(*titles);
                title = (*answers)[0];
            }
            // Written after each accepted batch, so an interrupted run has to repeat only the
            // batches not yet recorded.
            if (auto w = write_stage_checkpoint(base, run.run_id, "extract", checkpoint()); !w) {
                failure = batch_failure(k + 1, n, w.error());
                return false;
            }
            return true;
        });
    if (failure) return std::unexpected(*failure);
    auto merged = merge_batch_items(slots);
    if (!merged) return std::unexpected(batch_failure(n, n, merged.error()));
    // The batches passed one by one; the merged list is checked again under its new ids, with the
    // title and against the full event list.
    const auto problems = check_batch_items(run, Json(*merged), title, events);
    if (!problems.empty()) return std::unexpected(batch_failure(n, n, "合并校验未通过：" + join(problems, "；")));
    if (extract_still_current(base, run.run_id)) return {};
    const auto applied = QM_TRY(apply_items_answer(base, run.run_id, *merged, title, r));
    // There is no second round for a merged list: the batches have spent their own retries, so a
    // rejection becomes an error and the caller fails the run.
    if (applied.kind == AnswerOutcome::Kind::rejected) return std::unexpected("抽取 · 合并校验：" + applied.text);
    if (applied.kind == AnswerOutcome::Kind::failed) return std::unexpected(applied.text);
    return {};
}

}  // namespace

namespace {

// The card and title capacities, measured once per run before the first
// items are asked for; the drawing happens outside the run's lock.
std::expected<void, std::string> measure_capacity_once(const std::filesystem::path& base, std::string_view run_id) {
    const RunState run = QM_TRY(load_run(base, run_id));
    if (run.phase != RunPhase::awaiting_model_extract || run.cap) return {};
    const auto [head, title] = measure_item_capacity(run);
    auto lock = lock_run(run_id);
    RunState now = QM_TRY(load_run(base, run_id));
    if (now.phase != RunPhase::awaiting_model_extract || now.cap) return {};
    now.cap = head;
    now.cap_title = title;
    touch_run(now);
    return save_run(base, now);
}

}  // namespace

// Entry point of the stage. Without a model function it does nothing and leaves the run waiting.
// Success means only that nothing failed: the run may have moved on, been stopped or been sent
// back to part selection.
std::expected<void, std::string> run_extraction(const std::filesystem::path& base, std::string_view run_id,
                                                const TimelineModelRoad& road, std::uint32_t r) {
    if (!road.run) return {};
    QM_TRY(measure_capacity_once(base, run_id));
    // Loaded after the measuring, because the prompts and the batch plan below read the stored
    // capacities.
    RunState run = QM_TRY(load_run(base, run_id));
    if (run.phase != RunPhase::awaiting_model_extract) return {};
    auto events = in_scope_event_sentences(run, selection_object(run));
    if (!events) return fail_if_extracting(base, run_id, batch_failure(1, 1, events.error()));
    // With no event sentence in scope there is nothing to plan batches from, so the single
    // conversation runs and apply_items_answer decides the outcome.
    if (events->empty()) return single_extraction(base, run_id, road, r);
    const auto [system, user] = extract_session_prompt(run);
    // The estimate uses the very prompt the single conversation would send, so the choice rests on
    // its real size.
    const int fit = extract_fit(estimate_tokens(system) + estimate_tokens(user), events->size(), road.context_window,
                                max_output_of(road));
    if (fit == 0) return single_extraction(base, run_id, road, r);
    if (fit == 2) return back_to_part_selection(base, run_id);
    auto done = batched_extraction(base, run, *events, road, r);
    if (!done) return fail_if_extracting(base, run_id, done.error());
    return {};
}

}  // namespace qm::master_timeline
