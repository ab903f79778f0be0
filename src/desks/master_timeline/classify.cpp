/*
 * Turns a run's sentences into event verdicts and named parts, then moves the run on to part
 * selection. run_classification first lets run_classify_stage choose a road: material that fits
 * one model session is judged and partitioned there, anything larger is judged in batches whose
 * answers are checkpointed and then partitioned by block. Both roads finish through
 * apply_verdicts_answer followed by apply_parts_answer, which reads the events the former saved.
 * The saved run record is the shared state, so its phase is reread around model work, and a run
 * that left awaiting_model_classify is left alone.
 */
#include "desks/master_timeline/classify.h"

#include <algorithm>
#include <limits>
#include <map>

#include "foundation/core/error.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "desks/master_timeline/item_capacity.h"
#include "desks/master_timeline/run_store.h"
#include "desks/master_timeline/scope.h"
#include "documents/timeline_chart/model_output.h"

namespace qm::master_timeline {

namespace {

// System text for batch sessions. run_classify_stage subtracts its token estimate from the input
// budget before planning, so lengthening it shrinks the batches and can change the plan.
constexpr std::string_view kBatchPrompt =
    "你是时间轴大师产线的判定助手。句子正文由 Host 写入，不要改写原文。本批句子都已由 Host "
    "预筛为含时间表述的候选句，仍要逐句判断是不是事件。必须调用 submit_timeline_verdicts "
    "交卷。每一句都必须有一条判定，使用本批原始句号。is_event "
    "只问有没有人在某时做了某件已经发生的事，不问重不重要。合同条款、程序性叙述、说理评价、约定或承诺的将来时点都不"
    "是事件；单方主张的转述按如此陈述已经发生判，并在 why 里写明。why 不能空，简短且不超过 50 字。不要提交 parts。";
// Here sids means block numbers, whereas the single-session prompt uses the same field for
// sentences. check_partition_answer reads the answer in the block sense and converts it. The limit
// of 8 groups is also enforced there and in the check_parts calls, so the three have to change
// together.
constexpr std::string_view kPartitionPrompt =
    "把事件块按顺序分为最多 8 个相邻组并起不同名字。调用 submit_timeline_parts，parts 每项 id 为整数、name 为名称、sids "
    "为该组事件块编号（不是句号），first 和 last 填空字符串。每个事件块恰好出现一次，按顺序排列。";
constexpr std::string_view kSessionPrompt =
    "你是时间轴大师产线的判定助手。你必须调用工具交卷，不要用自然语言代替工具。没有任何时间表述的句子已由 Host "
    "预筛，不需要你判定：你只对 candidate_sids 里的句号逐句判定。candidate_sids "
    "里的每个句号都必须有一条判定，一个都不能少。is_event "
    "只问有没有人在某时做了某件已经发生的事；合同条款、程序性叙述、说理评价、约定或承诺的将来时点都不是事件；单方主张"
    "的转述按如此陈述已经发生判，并在 why 里写明。why 不能空。用 submit_timeline_verdicts 提交判定，用 "
    "submit_timeline_parts 提交部分划分：每一句（候选或非候选）都要落在某个部分里，每个部分至少有一句事件句，没有事件"
    "的部分并入相邻部分；first / last 必须照抄原文，不许概括。若 Host 给出 redo，只重答这些句号，不要整篇重跑。";
constexpr std::string_view kStopText = "任务已取消或状态已变化";
constexpr std::string_view kProgress = "正在逐句判定（已完成 {}/{} 批）…";

std::string batch_label(std::size_t k, std::size_t n) {
    return "判定 · 第 " + std::to_string(k) + "/" + std::to_string(n) + " 批";
}
std::string partition_failure(std::string_view reason) { return "划分 · 第 1/1 批：" + std::string(reason); }

// A number may be held as unsigned, as the parser stores non-negative literals, or as signed, as
// when built from an int64_t, so both forms are accepted. Negative numbers, fractions, strings and
// booleans give nullopt.
std::optional<std::int64_t> nonneg_int(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::int64_t>();
    return std::nullopt;
}
// The contains test has to come first, because operator[] on a const object may not be used with a
// missing key.
std::optional<std::int64_t> member_index(const Json& v) {
    if (!v.is_object() || !v.contains("i")) return std::nullopt;
    return nonneg_int(v["i"]);
}
// Stops at 0 instead of wrapping to a huge budget. With 500 tokens available and a 700-token
// prompt the result is 0, and the planner then reports the first candidate as over budget.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// Stays at the maximum, since wrapping to 0 would hand the run a fresh allowance of redos.
std::uint32_t sat_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
    return out;
}
// An index outside the origin list gives nullopt rather than an error. Two such sentences compare
// equal, so sentences without an origin stay in one group when ranges are split.
std::optional<std::string> origin_of(const RunState& run, std::int64_t i) {
    if (i < 0 || static_cast<std::size_t>(i) >= run.origin.size()) return std::nullopt;
    return run.origin[static_cast<std::size_t>(i)];
}
// Named blocks as valid ranges in name order; none when the value is no
// object.
std::optional<std::vector<std::pair<std::string, SentenceRange>>> named_ranges(const Json& blocks, bool strict,
                                                                             std::int64_t n) {
    if (!blocks.is_object()) return std::nullopt;
    std::map<std::string, const Json*> sorted;
    for (auto it = blocks.begin(); it != blocks.end(); ++it) sorted[it.key()] = &it.value();
    std::vector<std::pair<std::string, SentenceRange>> out;
    for (const auto& [name, value] : sorted) {
        const Json& v = *value;
        std::optional<std::int64_t> s, e;
        if (v.is_array() && v.size() >= 2) s = nonneg_int(v[0]), e = nonneg_int(v[1]);
        // In strict mode one malformed, inverted or overlong block discards the whole set.
        // Otherwise only a block lacking two non-negative integers is skipped, and n is not
        // consulted; an inverted range may then remain, but it matches no sentence.
        if (!s || !e || (strict && (*s > *e || *e > n))) {
            if (strict) return std::nullopt;
            continue;
        }
        out.emplace_back(name, SentenceRange{*s, *e});
    }
    return out;
}
// An absent value and a JSON null both print as None, so a verdict without a sentence number can
// still be quoted in the message.
std::string literal_repr(const Json* v) {
    if (!v || v->is_null()) return "None";
    if (v->is_boolean()) return v->get<bool>() ? "True" : "False";
    if (v->is_string()) return "'" + v->get<std::string>() + "'";
    return v->dump();
}
std::string cut(std::string_view text, std::size_t n) { return std::string(core::prefix_scalars(text, n)); }

}  // namespace

// Builds the prompt pair from the saved record alone. The redo count and the last error travel in
// the user message, so reloading the run after a rejection is enough to tell the model what to
// correct.
std::pair<std::string, std::string> classify_session_prompt(const RunState& run) {
    const auto flags = candidate_mask(run);
    Json candidates = Json::array();
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (flags[i]) candidates.push_back(i);
    Json user{{"task", "submit_timeline_verdicts_and_parts"},
              {"sentences", run.sentences},
              {"origin", run.origin},
              {"blocks", run.blocks},
              {"candidate_sids", std::move(candidates)},
              {"redo_classify", run.redo_classify},
              {"needs_redo", run.redo_classify != 0},
              {"previous_error", run.error ? Json(*run.error) : Json(nullptr)},
              {"style", run.style ? Json(*run.style) : Json(nullptr)}};
    // The replace handler substitutes invalid UTF-8 in the material; the strict default of dump
    // would throw on it.
    return {std::string(kSessionPrompt), user.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

// Ranges are half-open and cover start to end without gaps. Origins A, A, B over 0 to 3 give [0,2)
// and [2,3). An empty or inverted input range gives no groups.
std::vector<SentenceRange> split_by_origin(const RunState& run, std::int64_t start, std::int64_t end) {
    std::vector<SentenceRange> out;
    std::int64_t from = start;
    for (std::int64_t i = start + 1; i < end; ++i)
        if (origin_of(run, i) != origin_of(run, i - 1)) {
            out.emplace_back(from, i);
            from = i;
        }
    if (from < end) out.emplace_back(from, end);
    return out;
}

// Returns ordered, non-overlapping ranges that cover each sentence once, which the batch planner
// and the partition check rely on. Named blocks are kept whole and the gaps between them are split
// by origin. With 10 sentences and one block [3,6), the gaps 0 to 3 and 6 to 10 are filled that
// way.
std::vector<SentenceRange> event_blocks(const RunState& run) {
    const auto n = static_cast<std::int64_t>(run.sentences.size());
    auto named = named_ranges(run.blocks, true, n);
    if (!named) return split_by_origin(run, 0, n);
    std::vector<SentenceRange> ranges;
    for (const auto& [name, r] : *named)
        if (r.first != r.second) ranges.push_back(r);
    std::sort(ranges.begin(), ranges.end());
    std::vector<SentenceRange> out;
    std::int64_t cursor = 0;
    for (const auto& r : ranges) {
        // Overlapping blocks would put a sentence into two batches, so the named layout is dropped
        // entirely in favour of origin groups. Blocks that merely touch pass, because the end is
        // exclusive.
        if (r.first < cursor) return split_by_origin(run, 0, n);
        for (const auto& g : split_by_origin(run, cursor, r.first)) out.push_back(g);
        out.push_back(r);
        cursor = r.second;
    }
    for (const auto& g : split_by_origin(run, cursor, n)) out.push_back(g);
    return out;
}

// Works in two passes: the first fills batches inside one block at a time, the second joins
// neighbouring small batches while the same limits hold. Sentence order is kept throughout. A
// result without batches means there was no candidate; an error means that a single sentence
// cannot fit.
std::expected<std::vector<std::vector<std::int64_t>>, std::string> plan_classify_batches(
    const std::vector<std::string>& sentences, const std::vector<SentenceRange>& blocks,
    const std::vector<bool>& candidates, std::uint64_t in, std::uint64_t out) {
    struct Batch {
        std::vector<std::int64_t> ids;
        std::uint64_t cost = 0;
    };
    // Each verdict is budgeted at 60 output tokens, so this ceiling allows at most 144 sentences
    // in a batch, as 60 * 144 = 8640. A smaller output budget lowers that number.
    const std::uint64_t cap = std::min<std::uint64_t>(out, 8640);
    std::vector<Batch> closed;
    Batch current;
    const auto close = [&] {
        if (!current.ids.empty()) closed.push_back(std::move(current));
        // The reset also clears the cost; a moved-from batch would otherwise keep its old total
        // and make the next one close too early.
        current = {};
    };
    for (const auto& [start, end] : blocks) {
        for (std::int64_t i = start; i < end; ++i) {
            const auto k = static_cast<std::size_t>(i);
            if (k >= sentences.size() || k >= candidates.size() || !candidates[k]) continue;
            const std::uint64_t cost = estimate_json_string(sentences[k]) + 24;
            // A sentence is never split, so one that exceeds the input budget by itself ends
            // planning. The same error covers an output budget too small for even one verdict.
            if (out < 60 || cost > in) return std::unexpected("句 " + std::to_string(i) + " 单句超过模型预算");
            if (!current.ids.empty() &&
                (current.cost + cost > in || 60 * (current.ids.size() + 1) > cap || current.ids.size() >= 200))
                close();
            current.ids.push_back(i);
            current.cost += cost;
        }
        // Closing at the block end keeps a batch from starting in the middle of one block and
        // running into the next; only whole batches are joined below.
        close();
    }
    std::vector<Batch> merged;
    for (auto& b : closed) {
        if (!merged.empty()) {
            auto& last = merged.back();
            const std::size_t count = last.ids.size() + b.ids.size();
            // Only the latest merged batch is tried, which preserves order. With an input budget
            // of 1000 and costs of 300, 400 and 500, the first two join at 700 and the third
            // starts a new batch, because 1200 is too much.
            if (last.cost + b.cost <= in && 60 * count <= cap && count <= 200) {
                last.ids.insert(last.ids.end(), b.ids.begin(), b.ids.end());
                last.cost += b.cost;
                continue;
            }
        }
        merged.push_back(std::move(b));
    }
    std::vector<std::vector<std::int64_t>> plan;
    for (auto& b : merged) plan.push_back(std::move(b.ids));
    return plan;
}

// Returns the first fault found, or nullopt when the batch is complete. It serves fresh answers
// and restored checkpoint slots alike, so a tighter rule here also invalidates stored answers.
std::optional<std::string> check_batch_verdicts(const Json& verdicts, const std::vector<std::int64_t>& batch) {
    if (!verdicts.is_array()) return "本批有句子未判定";
    const std::set<std::int64_t> members(batch.begin(), batch.end());
    std::set<std::int64_t> seen;
    for (const Json& v : verdicts) {
        const auto i = member_index(v);
        if (!i) return "句号无效";
        if (!members.contains(*i)) return "句号 " + std::to_string(*i) + " 不属于本批";
        if (!seen.insert(*i).second) return "句 " + std::to_string(*i) + " 重复判定";
        const auto e = v.find("is_event");
        const auto w = v.find("why");
        if (e == v.end() || !e->is_boolean() || w == v.end() || !w->is_string() ||
            core::is_blank(w->get<std::string>()))
            return "句 " + std::to_string(*i) + " 判定或理由无效";
    }
    // Everything in seen was tested for membership and for repeats, so equal sizes prove that no
    // sentence is missing. An empty submission ends up here as well.
    if (seen.size() != members.size()) return "本批有句子未判定";
    return std::nullopt;
}

// Collects all faults instead of stopping at the first, so one message can name everything to be
// redone. It expects a verdict for each sentence from 0 to n - 1, host-supplied ones included.
// redo comes out ascending and without repeats.
VerdictCheck check_all_verdicts(const std::vector<Json>& verdicts, std::size_t n) {
    VerdictCheck out;
    std::set<std::int64_t> seen, redo;
    for (const Json& v : verdicts) {
        const Json* i = v.is_object() && v.contains("i") ? &v["i"] : nullptr;
        const auto index = i ? nonneg_int(*i) : std::nullopt;
        if (!index || static_cast<std::size_t>(*index) >= n) {
            out.messages.push_back("判定引用了不存在的句号 " + literal_repr(i));
            continue;
        }
        const std::string s = std::to_string(*index);
        // A repeated number adds a message, which is enough to reject the answer, but does not by
        // itself put the sentence into redo.
        if (!seen.insert(*index).second) out.messages.push_back("句 " + s + " 被判定了两次");
        const auto e = v.find("is_event");
        if (e == v.end() || !e->is_boolean()) {
            out.messages.push_back("句 " + s + ": is_event 必须是真或假");
            redo.insert(*index);
        }
        const auto w = v.find("why");
        if (w == v.end() || !w->is_string() || core::is_blank(w->get<std::string>())) {
            out.messages.push_back("句 " + s + ": 未给出判定理由");
            redo.insert(*index);
        }
    }
    std::vector<std::int64_t> missing;
    for (std::size_t j = 0; j < n; ++j)
        if (!seen.contains(static_cast<std::int64_t>(j))) missing.push_back(static_cast<std::int64_t>(j));
    if (!missing.empty()) {
        std::string list = "[";
        // Only the text is cut to ten numbers. With 12 missing sentences the message gives the
        // count 12, ten numbers and an ellipsis, while redo still receives all 12.
        for (std::size_t k = 0; k < missing.size() && k < 10; ++k) list += (k ? ", " : "") + std::to_string(missing[k]);
        list += "]";
        out.messages.push_back(std::to_string(missing.size()) + " 句未判定：" + list + (missing.size() > 10 ? "…" : ""));
        redo.insert(missing.begin(), missing.end());
    }
    out.redo.assign(redo.begin(), redo.end());
    return out;
}

// Malformed entries are passed over silently, so the caller has to validate the list first. The
// set yields ascending ids, the order in which they are later handed to check_parts.
std::set<std::int64_t> collect_event_ids(const std::vector<Json>& verdicts) {
    std::set<std::int64_t> out;
    for (const Json& v : verdicts) {
        const auto i = member_index(v);
        const auto e = v.is_object() ? v.find("is_event") : v.end();
        if (i && e != v.end() && e->is_boolean() && e->get<bool>()) out.insert(*i);
    }
    return out;
}

// Budgets 40 output tokens per candidate for its verdict and 3 per sentence for listing it in a
// part. 100 candidates among 500 sentences need 4000 + 1500 = 5500 output tokens.
bool fits_single_session(std::string_view system_text, std::string_view user_text, std::size_t candidates,
                         std::size_t sentences, std::uint64_t in, std::uint64_t out) {
    return candidates <= 4096 && in >= estimate_tokens(system_text) + estimate_tokens(user_text) &&
           out >= 40 * static_cast<std::uint64_t>(candidates) + 3 * static_cast<std::uint64_t>(sentences);
}

// Assigns each sentence to the first named range, in name order, that holds it, and the rest to a
// shared fallback name. The answer is true only when each name in use has a candidate. Blocks that
// contain no sentence do not count, and a run without usable blocks passes.
bool every_block_has_candidate(const RunState& run, const std::vector<bool>& candidates) {
    auto named = named_ranges(run.blocks, false, 0);
    if (!named || named->empty()) return true;
    std::set<std::string> assigned, covered;
    for (std::size_t j = 0; j < run.sentences.size(); ++j) {
        std::string name = "其他";
        for (const auto& [n, r] : *named)
            if (static_cast<std::int64_t>(j) >= r.first && static_cast<std::int64_t>(j) < r.second) {
                name = n;
                break;
            }
        assigned.insert(name);
        if (j < candidates.size() && candidates[j]) covered.insert(name);
    }
    return assigned == covered;
}

// Picks the finest division whose summaries should fit the budgets: the given blocks, then origin
// groups, then origin groups with compact summaries, merged in pairs until they fit. The compact
// flag must reach block_summary, because the smaller estimate holds only for that form.
std::expected<PartitionUnits, std::string> fit_partition_blocks(const RunState& run,
                                                                const std::vector<SentenceRange>& blocks,
                                                                std::uint64_t a, std::uint64_t b) {
    // A full summary is reckoned at 640 input tokens plus 2000 for the whole request. Ten blocks
    // therefore need 8400 input tokens and 8 * 10 + 512 = 592 output tokens.
    const auto full = [&](std::size_t c) { return a >= 640 * c + 2000 && c <= 4096 && b >= 8 * c + 512; };
    if (full(blocks.size())) return PartitionUnits{blocks, false};
    auto groups = split_by_origin(run, 0, static_cast<std::int64_t>(run.sentences.size()));
    if (full(groups.size())) return PartitionUnits{groups, false};
    while (true) {
        const std::size_t c = groups.size();
        const bool fits_input = a >= 240 * c + 2000;
        if (fits_input && c <= 4096 && b >= 8 * c + 512) return PartitionUnits{groups, true};
        // A single group cannot be merged further, so this ends the loop when even one compact
        // entry is too large.
        if (c < 2) return std::unexpected(std::string("文件级清单超过模型输入预算"));
        std::vector<SentenceRange> merged;
        // Neighbours are joined in pairs and an odd last group is carried over alone, so five
        // groups become three, then two, then one. Coverage and order are unchanged.
        for (std::size_t k = 0; k < c; k += 2)
            merged.emplace_back(groups[k].first, k + 1 < c ? groups[k + 1].second : groups[k].second);
        groups = std::move(merged);
    }
}

// number is the zero-based position in the unit list and becomes the id the model must quote back.
// The full form shows up to two event sentences from each end, which coincide when there are only
// one or two events; the compact form shows just the origins of the first and last sentence.
Json block_summary(const SentenceRange& unit, std::size_t number, const std::set<std::int64_t>& events,
                   const RunState& run, bool compact) {
    std::vector<std::int64_t> inside;
    for (std::int64_t i = unit.first; i < unit.second; ++i)
        if (events.contains(i)) inside.push_back(i);
    Json out{{"block", number}, {"range", Json::array({unit.first, unit.second})}, {"events", inside.size()}};
    const auto text = [&](std::int64_t i) {
        return static_cast<std::size_t>(i) < run.sentences.size() ? cut(run.sentences[static_cast<std::size_t>(i)], 60)
                                                                   : std::string();
    };
    if (!compact) {
        Json first = Json::array(), last = Json::array();
        for (std::size_t k = 0; k < inside.size() && k < 2; ++k) first.push_back(text(inside[k]));
        for (std::size_t k = inside.size() >= 2 ? inside.size() - 2 : 0; k < inside.size(); ++k)
            last.push_back(text(inside[k]));
        out["first"] = std::move(first);
        out["last"] = std::move(last);
    } else {
        const auto file = [&](std::int64_t i) {
            auto o = origin_of(run, i);
            return o ? Json(cut(*o, 40)) : Json(nullptr);
        };
        out["first_file"] = unit.first < unit.second ? file(unit.first) : Json(nullptr);
        out["last_file"] = unit.first < unit.second ? file(unit.second - 1) : Json(nullptr);
    }
    return out;
}

// Converts an answer given in block numbers into parts given in sentence numbers. Only blocks with
// events may be listed; the others are assigned here, so the resulting parts cover all units
// without gaps.
std::expected<std::vector<Json>, std::string> check_partition_answer(const RunState& run,
                                                                    const std::vector<SentenceRange>& units,
                                                                    const std::vector<std::size_t>& event_units,
                                                                    const Json& parts) {
    if (!parts.is_array() || parts.empty() || parts.size() > 8) return std::unexpected(std::string("部分数量必须为 1 至 8"));
    std::set<std::string> names;
    std::vector<std::size_t> listed;
    std::vector<std::size_t> last_of_part;
    for (const Json& p : parts) {
        const auto name = p.is_object() ? p.find("name") : p.end();
        if (!p.is_object() || name == p.end() || !name->is_string())
            return std::unexpected(std::string("部分名称为空或重复"));
        // Trimming serves only the tests for empty and repeated names; the part keeps the name as
        // submitted.
        const std::string trimmed(core::trim_unicode_whitespace(name->get<std::string>()));
        if (trimmed.empty() || !names.insert(trimmed).second) return std::unexpected(std::string("部分名称为空或重复"));
        const auto sids = p.find("sids");
        if (sids == p.end() || !sids->is_array()) return std::unexpected(std::string("缺少块编号"));
        if (sids->empty()) return std::unexpected(std::string("部分没有事件块"));
        for (const Json& s : *sids) {
            const auto k = nonneg_int(s);
            if (!k) return std::unexpected(std::string("块编号无效"));
            listed.push_back(static_cast<std::size_t>(*k));
        }
        last_of_part.push_back(listed.back());
    }
    // Comparing the concatenated list with event_units catches omissions, repeats, wrong order and
    // blocks without events at once. For event units 1, 3, 4 the grouping [1,3],[4] passes and
    // [1,4],[3] does not.
    if (listed != event_units) return std::unexpected(std::string("事件块必须按原顺序恰好分组一次"));
    std::vector<Json> out;
    std::size_t from = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // A part runs up to its last event unit and the final part to the end, so units without
        // events join the part that follows them, or the last one. With units 0 to 5 and parts [1]
        // and [3,4], the first part takes units 0 to 1 and the second 2 to 5.
        const std::size_t to = k + 1 == parts.size() ? units.size() : last_of_part[k] + 1;
        if (from >= to || to > units.size()) return std::unexpected(std::string("块分组不连续"));
        const std::int64_t first = units[from].first, end = units[to - 1].second;
        Json sids = Json::array();
        for (std::int64_t i = first; i < end; ++i) sids.push_back(i);
        const auto text = [&](std::int64_t i) {
            return static_cast<std::size_t>(i) < run.sentences.size() ? run.sentences[static_cast<std::size_t>(i)]
                                                                       : std::string();
        };
        out.push_back(Json{{"id", k + 1},
                           {"name", parts[k]["name"]},
                           {"sids", std::move(sids)},
                           {"first", first < end ? text(first) : std::string()},
                           {"last", first < end ? text(end - 1) : std::string()}});
        from = to;
    }
    return out;
}

// Checks and stores the verdicts under the run lock. A fault is saved as progress and error for
// the next prompt; success saves the events but leaves the phase unchanged, since the parts are
// still due. A run no longer waiting is reported as stopped and not written.
std::expected<AnswerOutcome, std::string> apply_verdicts_answer(const std::filesystem::path& base,
                                                               std::string_view run_id,
                                                               const std::vector<Json>& verdicts, std::uint32_t r) {
    auto lock = lock_run(run_id);
    RunState run = QM_TRY(load_run(base, run_id));
    if (run.phase != RunPhase::awaiting_model_classify) return AnswerOutcome{AnswerOutcome::Kind::stopped, {}};
    const auto check = check_all_verdicts(verdicts, run.sentences.size());
    if (!check.messages.empty()) {
        run.redo_classify = sat_inc(run.redo_classify);
        std::vector<std::string> ids;
        for (auto i : check.redo) ids.push_back(std::to_string(i));
        const std::string redo = redo_instruction("句号", "重答", ids);
        // r counts the rejections allowed, so with r = 2 the third one fails the run. The counter
        // lives in the record and is shared with rejected parts.
        if (run.redo_classify > r) {
            const std::string reason = "逐句判定连续 " + std::to_string(run.redo_classify) +
                                       " 次未通过：" + join(check.messages, "；") + "\n" + redo;
            return AnswerOutcome{AnswerOutcome::Kind::failed, fail_run_and_save(base, run, reason)};
        }
        run.progress = "逐句判定没通过（第 " + std::to_string(run.redo_classify) + "/" + std::to_string(r) + " 次），" + redo;
        run.error = join(check.messages, "\n");
        touch_run(run);
        QM_TRY(save_run(base, run));
        return AnswerOutcome{AnswerOutcome::Kind::rejected, run.error->empty() ? "逐句判定没通过" : *run.error};
    }
    run.verdicts = verdicts;
    run.events = event_ids_from_verdicts(verdicts);
    run.error.reset();
    run.progress = "逐句判定已通过，等待部分划分…";
    touch_run(run);
    QM_TRY(save_run(base, run));
    return AnswerOutcome{};
}

// Must follow an accepted apply_verdicts_answer, because the events are read from the record;
// without them the check runs against an empty list. This is the step that ends the stage by
// changing the phase.
std::expected<AnswerOutcome, std::string> apply_parts_answer(const std::filesystem::path& base,
                                                            std::string_view run_id, const Json& parts,
                                                            std::uint32_t r) {
    auto lock = lock_run(run_id);
    RunState run = QM_TRY(load_run(base, run_id));
    if (run.phase != RunPhase::awaiting_model_classify) return AnswerOutcome{AnswerOutcome::Kind::stopped, {}};
    const std::vector<std::int64_t> events = run.events.value_or(std::vector<std::int64_t>{});
    const Json blocks = run.blocks;
    const auto check = timeline_chart::check_parts(run.sentences, parts, 8, &blocks, &events);
    if (!check.errors.empty()) {
        run.redo_classify = sat_inc(run.redo_classify);
        std::vector<std::string> ids;
        for (const Json& id : check.bad)
            if (!id.is_null()) ids.push_back(id.is_string() ? id.get<std::string>() : id.dump());
        if (run.redo_classify > r) {
            const std::string reason = "部分划分连续 " + std::to_string(run.redo_classify) + " 次未通过：" +
                                       join(check.errors, "；") + "\n" + redo_instruction("部分", "重划", ids);
            return AnswerOutcome{AnswerOutcome::Kind::failed, fail_run_and_save(base, run, reason)};
        }
        run.progress =
            "部分划分没通过，请就下列部分重划（第 " + std::to_string(run.redo_classify) + "/" + std::to_string(r) + " 次）";
        run.error = join(check.errors, "\n");
        touch_run(run);
        QM_TRY(save_run(base, run));
        return AnswerOutcome{AnswerOutcome::Kind::rejected, run.error->empty() ? "部分划分没通过" : *run.error};
    }
    run.parts = std::vector<Json>(parts.begin(), parts.end());
    run.classify_checkpoint.reset();
    run.error.reset();
    run.phase = RunPhase::select_parts;
    run.progress = "读完共 " + std::to_string(run.sentences.size()) + " 句，其中 " +
                   std::to_string(run.events ? run.events->size() : 0) + " 句是已发生的事实。";
    touch_run(run);
    QM_TRY(save_run(base, run));
    // Cleared only after the finished run is saved. In the other order, an interruption in between
    // would leave the run still waiting with its completed batches gone.
    QM_TRY(clear_stage_checkpoint(base, run.run_id, "classify"));
    return AnswerOutcome{};
}

namespace {

// nullopt means the run is still waiting; text means stop. A record that cannot be loaded is
// treated as a stop too.
std::optional<std::string> classify_still_current(const std::filesystem::path& base, std::string_view run_id) {
    auto run = load_run(base, run_id);
    if (!run || run->phase != RunPhase::awaiting_model_classify) return std::string(kStopText);
    return std::nullopt;
}

// A configured limit of 0 means none is set, and the limit is then derived from the context
// window.
std::uint64_t max_output_of(const TimelineModelRoad& road) {
    return road.max_output ? road.max_output : max_output_for_window(road.context_window);
}

TimelineSessionCall classify_call(const RunState& run, std::string system, std::string user, std::uint64_t max_out) {
    TimelineSessionCall call;
    call.stage = TimelineStage::Classify;
    call.run_id = run.run_id;
    call.case_file_id = run.case_file_id;
    call.system_prompt = std::move(system);
    call.user_message = std::move(user);
    // Clamped before the cast so that a larger limit does not wrap to a small one.
    call.max_output_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(max_out, 0xffffffffu));
    call.granted = stage_tool_names(TimelineStage::Classify);
    return call;
}

// Judges one batch, with retries, and returns the validated verdict list. k is zero-based and n
// the number of batches; both only label the error text. Nothing is saved here, as the caller
// stores the result.
BatchOutcome run_classify_batch(const std::filesystem::path& base, const RunState& run, const TimelineModelRoad& road,
                                std::uint32_t r, std::size_t k, std::size_t n, const std::vector<std::int64_t>& batch) {
    const std::uint64_t m = max_output_of(road);
    // The allowance follows the batch size: 20 sentences get 60 * 20 + 512 = 1712 tokens, cut to
    // the model limit and never below 1.
    const std::uint64_t max_out = std::max<std::uint64_t>(1, std::min<std::uint64_t>(m, 60 * batch.size() + 512));
    BatchAttemptRules rules;
    rules.retry_limit = r;
    rules.still_current = [&base, id = run.run_id] { return classify_still_current(base, id); };
    rules.retry_sentence = "上次会话未完成，请重新提交本批完整结果";
    BatchConversation<Json> converse = [&](const std::optional<std::string>& previous) -> std::expected<Json, std::string> {
        Json sentences = Json::array();
        for (auto i : batch) {
            const auto o = origin_of(run, i);
            // i is the sentence number within the whole run, not the position in the batch,
            // because the check compares answers with those numbers. Indexing the sentence
            // directly relies on the planner having skipped numbers out of range.
            sentences.push_back(Json{{"i", i},
                                     {"orig", o ? Json(*o) : Json(nullptr)},
                                     {"text", run.sentences[static_cast<std::size_t>(i)]}});
        }
        Json user{{"previous_error", previous.value_or("")},
                  {"sentences", std::move(sentences)},
                  {"style", run.style ? Json(*run.style) : Json(nullptr)}};
        auto slots = run_timeline_session(
            road.run, classify_call(run, std::string(kBatchPrompt),
                                    user.dump(-1, ' ', false, Json::error_handler_t::replace), max_out));
        if (!slots) return std::unexpected(slots.error());
        // A conversation without a submission counts as an empty list.
        return (*slots)->verdicts().value_or(Json::array());
    };
    std::function<std::expected<Json, std::string>(const Json&)> validate =
        [&batch](const Json& verdicts) -> std::expected<Json, std::string> {
        if (auto fault = check_batch_verdicts(verdicts, batch)) return std::unexpected(*fault);
        return verdicts;
    };
    auto answer = run_batch_attempts<Json, Json>(rules, converse, validate);
    if (!answer) return std::unexpected(batch_label(k + 1, n) + "：" + answer.error().text);
    return std::move(*answer);
}

}  // namespace

// Returns false when the single-session road should be taken, with nothing written yet. true means
// there is nothing left for the caller to do, either because both answers were applied or because
// the run left the stage. An error carries text naming the batch or the partition step.
std::expected<bool, std::string> run_classify_stage(const std::filesystem::path& base, std::string_view run_id,
                                                   const TimelineModelRoad& road, std::uint32_t r) {
    RunState run = QM_TRY(load_run(base, run_id));
    if (run.phase != RunPhase::awaiting_model_classify) return true;
    const auto flags = candidate_mask(run);
    const std::size_t candidates = static_cast<std::size_t>(std::count(flags.begin(), flags.end(), true));
    const std::uint64_t m = max_output_of(road);
    const std::uint64_t a = input_budget(road.context_window, m), b = output_budget(m);
    const auto [system, user] = classify_session_prompt(run);
    if (fits_single_session(system, user, candidates, run.sentences.size(), a, b) &&
        every_block_has_candidate(run, flags))
        return false;

    const auto blocks = event_blocks(run);
    auto plan = plan_classify_batches(run.sentences, blocks, flags, sat_sub(a, estimate_tokens(kBatchPrompt)), b);
    if (!plan) return std::unexpected(batch_label(1, 1) + "：" + plan.error());
    if (plan->empty()) return std::unexpected(batch_label(1, 1) + "：材料里没有含时间表述的句子");
    // The division is settled before any batch is sent, so material too large to partition fails
    // without spending model calls.
    auto units = fit_partition_blocks(run, blocks, a, b);
    if (!units) return std::unexpected(partition_failure(units.error()));
    const std::size_t n = plan->size();

    // Identifies the work that stored answers belong to. The plan is included because slots are
    // matched by batch position: a changed budget can regroup the sentences and give the same slot
    // other contents.
    const std::string fingerprint = core::sha256_hex(
        Json{{"model", road.model_label}, {"sentences", run.sentences}, {"origin", run.origin}, {"blocks", run.blocks},
             {"plan", *plan}}
            .dump(-1, ' ', false, Json::error_handler_t::replace));
    // The stage file has priority; the copy inside the run record is used only when there is no
    // file.
    std::optional<Json> stored = QM_TRY(read_stage_checkpoint(base, run.run_id, "classify"));
    if (!stored) stored = run.classify_checkpoint;
    // Each restored slot goes through the same check as a fresh answer, against the batch now
    // planned at that position.
    auto restored = restore_checkpoint(stored, fingerprint, n, "verdicts", [&](std::size_t k, const Json& v) {
        return !check_batch_verdicts(v, (*plan)[k]);
    });
    auto slots = std::move(restored.slots);
    {
        auto lock = lock_run(run_id);
        // The run was first read without the lock, so it is loaded again here; saving the earlier
        // copy could overwrite a change made in between.
        RunState now = QM_TRY(load_run(base, run_id));
        if (now.phase != RunPhase::awaiting_model_classify) return true;
        if (now.classify_checkpoint) {
            // The older copy in the record is taken over by the stage file.
            now.classify_checkpoint.reset();
            QM_TRY(save_run(base, now));
        }
        if (auto w = write_stage_checkpoint(base, run.run_id, "classify", stage_checkpoint(fingerprint, slots, "verdicts", kProgress));
            !w)
            return std::unexpected(batch_label(1, n) + "：" + w.error());
    }

    std::vector<std::size_t> pending;
    for (std::size_t k = 0; k < n; ++k)
        if (!slots[k]) pending.push_back(k);
    std::optional<std::string> failure;
    // Each job holds its own copies and shares ownership of the plan, so it does not depend on
    // this function's locals. The completion callback does refer to them.
    const auto batches = std::make_shared<const std::vector<std::vector<std::int64_t>>>(*plan);
    run_batch_stream(
        kBatchesInFlight, pending,
        [base, run, road, r, n, batches](std::size_t k) {
            return run_classify_batch(base, run, road, r, k, n, (*batches)[k]);
        },
        [&](std::size_t k, BatchOutcome outcome) {
            if (!outcome) {
                failure = outcome.error();
                return false;
            }
            // Checked before the answer is stored, so a late result is not written into the
            // checkpoint of a run that has moved on.
            if (classify_still_current(base, run_id)) {
                failure = batch_label(k + 1, n) + "：" + std::string(kStopText);
                return false;
            }
            slots[k] = std::move(*outcome);
            // The checkpoint is rewritten after each finished batch, so a restart with the same
            // fingerprint asks only for the slots still empty.
            auto w = write_stage_checkpoint(base, run.run_id, "classify",
                                            stage_checkpoint(fingerprint, slots, "verdicts", kProgress));
            if (!w) {
                failure = batch_label(k + 1, n) + "：" + w.error();
                return false;
            }
            return true;
        });
    if (failure) return std::unexpected(*failure);
    if (classify_still_current(base, run_id)) return true;

    std::vector<Json> model;
    // Each slot is dereferenced, which relies on the stream having delivered all pending batches
    // whenever no failure was recorded.
    for (const auto& s : slots)
        for (const Json& v : *s) model.push_back(v);
    const auto merged = merge_host_verdicts(flags, model);
    // The check takes the full sentence count, so the merged list must also hold verdicts for
    // sentences that were never sent to the model.
    const auto check = check_all_verdicts(merged, run.sentences.size());
    if (!check.messages.empty()) return std::unexpected(batch_label(n, n) + "：" + join(check.messages, "；"));

    const auto events = collect_event_ids(merged);
    std::vector<std::size_t> event_units;
    Json summaries = Json::array();
    for (std::size_t u = 0; u < units->units.size(); ++u) {
        Json s = block_summary(units->units[u], u, events, run, units->compact);
        // The same index goes into the summary and into event_units, so the numbers the model
        // returns can be compared directly.
        if (s["events"].get<std::size_t>() > 0) event_units.push_back(u);
        summaries.push_back(std::move(s));
    }
    if (event_units.empty()) return std::unexpected(partition_failure("材料中没有可划分的事项句"));
    // fit_partition_blocks worked with a fixed estimate per unit; now that the actual texts are
    // known, the real size is measured, with 2000 tokens kept for the rest of the request.
    if (estimate_tokens(summaries.dump(-1, ' ', false, Json::error_handler_t::replace)) + 2000 > a)
        return std::unexpected(partition_failure("块清单超过模型输入预算"));

    const std::vector<std::int64_t> event_list(events.begin(), events.end());
    const std::uint64_t part_out =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(m, 60 * units->units.size() + 512));
    BatchAttemptRules rules;
    rules.retry_limit = r;
    rules.still_current = [&] { return classify_still_current(base, run_id); };
    rules.retry_sentence = "上次会话未完成，请重新提交划分";
    BatchConversation<Json> converse = [&](const std::optional<std::string>& previous) -> std::expected<Json, std::string> {
        Json message{{"blocks", summaries}, {"previous_error", previous.value_or("")}};
        auto got = run_timeline_session(
            road.run, classify_call(run, std::string(kPartitionPrompt),
                                    message.dump(-1, ' ', false, Json::error_handler_t::replace), part_out));
        if (!got) return std::unexpected(got.error());
        return (*got)->parts().value_or(Json::array());
    };
    std::function<std::expected<Json, std::string>(const Json&)> validate =
        [&](const Json& answer) -> std::expected<Json, std::string> {
        // The answer is first converted to sentence numbers and then put through the check that
        // apply_parts_answer runs, so a fault shows up while the model can still be asked again.
        // The converted list, not the raw answer, is what gets returned.
        auto parts = check_partition_answer(run, units->units, event_units, answer);
        if (!parts) return std::unexpected(parts.error());
        const Json list(*parts);
        const auto model_check = timeline_chart::check_parts(run.sentences, list, 8, &run.blocks, &event_list);
        if (!model_check.errors.empty()) return std::unexpected(join(model_check.errors, "；"));
        return list;
    };
    auto parts = run_batch_attempts<Json, Json>(rules, converse, validate);
    if (!parts) {
        // A stop is not a failure: the run has already left the stage, so no error is reported.
        if (parts.error().kind == BatchFailure::Kind::stopped) return true;
        return std::unexpected(partition_failure(parts.error().text));
    }
    // Neither answer is applied until the partition has passed its checks. Verdicts go first
    // because the parts are checked against the saved events. Both calls take the run lock
    // themselves, so it is not held here.
    const auto verdicts = QM_TRY(apply_verdicts_answer(base, run_id, merged, r));
    if (verdicts.kind == AnswerOutcome::Kind::stopped) return true;
    if (verdicts.kind != AnswerOutcome::Kind::accepted) return std::unexpected(batch_label(n, n) + "：" + verdicts.text);
    const auto applied = QM_TRY(apply_parts_answer(base, run_id, *parts, r));
    if (applied.kind == AnswerOutcome::Kind::rejected || applied.kind == AnswerOutcome::Kind::failed)
        return std::unexpected(partition_failure(applied.text));
    return true;
}

namespace {

constexpr std::string_view kNoTimeCue =
    "所选材料与时间段里没有一句含时间表述（日期、年月、次日、同年之类），画不出时间轴。请换一批有时间记载的材料，或放宽时间段。";

// Fails the run with `reason` unless it left the stage meanwhile.
std::expected<void, std::string> fail_if_waiting(const std::filesystem::path& base, std::string_view run_id,
                                                 const std::string& reason) {
    auto lock = lock_run(run_id);
    RunState run = QM_TRY(load_run(base, run_id));
    // This covers a stop noticed in the middle of a batch: it arrives as an error text, but the
    // phase shows that the run has moved on, so the new state is not overwritten.
    if (run.phase != RunPhase::awaiting_model_classify) return {};
    return std::unexpected(fail_run_and_save(base, run, reason));
}

std::string ended_text(const RunState& run, std::string_view fallback) {
    return run.error && !run.error->empty() ? *run.error : std::string(fallback);
}

}  // namespace

// Entry point of the stage. Success means the stage finished, was stopped, or has no model to run
// on; the phase in the record tells these apart. An error normally carries the reason the run was
// failed with.
std::expected<void, std::string> run_classification(const std::filesystem::path& base, std::string_view run_id,
                                                    const TimelineModelRoad& road, std::uint32_t r) {
    {
        // The lock covers only this scope. The steps that follow take it themselves, and holding
        // it longer would block the run for the length of a model session.
        auto lock = lock_run(run_id);
        RunState run = QM_TRY(load_run(base, run_id));
        // Cancelled or moved on since the task was started.
        if (run.phase != RunPhase::awaiting_model_classify) return {};
        const auto flags = candidate_mask(run);
        // An empty mask satisfies none_of as well, so a run without sentences also ends here.
        if (std::none_of(flags.begin(), flags.end(), [](bool f) { return f; }))
            return std::unexpected(fail_run_and_save(base, run, kNoTimeCue));
    }
    // Without a model road the run waits in its stage for a later start.
    if (!road.run) return {};
    auto batched = run_classify_stage(base, run_id, road, r);
    if (!batched) return fail_if_waiting(base, run_id, batched.error());
    if (*batched) return {};

    // Each pass opens a new session that must submit verdicts and parts again, even if only the
    // parts were rejected. Reloading the run brings the saved error and redo count into the
    // prompt, and each rejection raises that count, so the limit r ends the loop.
    while (true) {
        RunState run = QM_TRY(load_run(base, run_id));
        if (run.phase != RunPhase::awaiting_model_classify) return {};
        auto [system, user] = classify_session_prompt(run);
        const std::uint64_t m = max_output_of(road);
        auto slots = run_timeline_session(road.run, classify_call(run, std::move(system), std::move(user), m));
        if (!slots) return fail_if_waiting(base, run_id, slots.error());
        const auto verdicts = (*slots)->verdicts();
        // Submitting nothing is handled differently from a faulty answer: it fails the run at once
        // instead of using up a redo.
        if (!verdicts) return fail_if_waiting(base, run_id, "模型未提交逐句判定（submit_timeline_verdicts）");
        const auto flags = candidate_mask(run);
        const auto merged = merge_host_verdicts(flags, std::vector<Json>(verdicts->begin(), verdicts->end()));
        const auto applied = QM_TRY(apply_verdicts_answer(base, run_id, merged, r));
        if (applied.kind == AnswerOutcome::Kind::stopped) return {};
        if (applied.kind != AnswerOutcome::Kind::accepted) {
            RunState now = QM_TRY(load_run(base, run_id));
            // A rejected answer leaves the run waiting, so the loop asks again; past the limit the
            // run has been failed and its stored error is returned.
            if (!is_terminal(now.phase)) continue;
            return std::unexpected(ended_text(now, "逐句判定失败"));
        }
        const auto parts = (*slots)->parts();
        // The verdicts are already saved at this point, so only the parts are missing; the run is
        // still in its waiting phase and can be failed.
        if (!parts) return fail_if_waiting(base, run_id, "模型未提交部分划分（submit_timeline_parts）");
        const auto placed = QM_TRY(apply_parts_answer(base, run_id, *parts, r));
        if (placed.kind == AnswerOutcome::Kind::accepted || placed.kind == AnswerOutcome::Kind::stopped) return {};
        RunState now = QM_TRY(load_run(base, run_id));
        // Rejected parts lead back to the top with the same rule as above: retry unless the record
        // shows a terminal phase.
        if (!is_terminal(now.phase)) continue;
        return std::unexpected(ended_text(now, "部分划分失败"));
    }
}

}  // namespace qm::master_timeline
