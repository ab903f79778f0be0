/*
 * Carries one timeline run through the rounds its user answers, from the choice of materials to
 * the choice of the red mark. start_run lists the candidate materials; advance_step hands each
 * later answer to apply_answer, which switches on the run's phase. From the materials or spans
 * round, control runs on through after_materials_picked and load_picked_materials until the run
 * stops at a round that needs an answer. The helpers change a RunState in memory only; start_run
 * and advance_step save it, the latter under the run's lock.
 */
#include "desks/master_timeline/rounds.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <map>

#include "case/materials/candidate_text.h"
#include "foundation/base/diagnostic_log.h"
#include "documents/charts/charts.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "desks/master_timeline/run_store.h"
#include "desks/master_timeline/scope.h"
#include "documents/timeline_chart/pick.h"
#include "documents/timeline_chart/source_reading.h"

namespace qm::master_timeline {

namespace {

// Pads month and day to two digits, so 5 January 2020 reads 2020-01-05.
std::string hyphen_date(const Date& d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return buf;
}

// An entry without a usable id counts as not picked.
bool candidate_is_picked(const std::vector<std::int64_t>& picked, const Json& entry) {
    const auto id = entry_id(entry);
    return id && std::find(picked.begin(), picked.end(), *id) != picked.end();
}

// Anything that is not a non-negative integer becomes 0, so a malformed count or index cannot
// lower a total or an offset.
std::int64_t non_negative_or_zero(const Json& v) {
    return v.is_number_integer() && v.get<std::int64_t>() >= 0 ? v.get<std::int64_t>() : 0;
}

// Numbered buckets from label counts in label order.
std::vector<Json> bucket_listing(const std::map<std::string, std::int64_t>& buckets) {
    // Ids are positions from 1 in the map's label order. They hold only for this listing: once the
    // buckets are rebuilt, the same id may stand for another label.
    std::vector<Json> out;
    std::int64_t k = 0;
    for (const auto& [label, n] : buckets) out.push_back(Json{{"id", ++k}, {"label", label}, {"n", n}});
    return out;
}

std::vector<std::int64_t> offered_ids(const std::vector<Json>& entries) {
    std::vector<std::int64_t> out;
    for (const Json& e : entries)
        if (const auto id = entry_id(e)) out.push_back(*id);
    return out;
}

// An empty pick passes, because all_of holds for no elements. An answer naming no id is refused
// earlier, by parse_picked_ids.
bool all_offered(const std::vector<std::int64_t>& picked, const std::vector<std::int64_t>& offered) {
    return std::all_of(picked.begin(), picked.end(),
                       [&](std::int64_t id) { return std::find(offered.begin(), offered.end(), id) != offered.end(); });
}

// String ids come out without quotes and other ids as JSON text, so both 7 and "7" match a typed
// 7.
std::string id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : core::to_json_text(id); }

struct StepRefusal {
    std::string text;
};

// Applies the answer for the run's round; a refusal leaves the record as
// the caller decides (kept in the parts round, failed elsewhere).
std::expected<void, StepRefusal> apply_answer(RunState& run, const std::vector<std::string>& selected) {
    auto refuse = [](std::string text) { return std::unexpected(StepRefusal{std::move(text)}); };
    // The style and emphasis rounds read just this first token. Trimming lets " 2 " match "2", and
    // no tokens at all reads as an empty answer, which takes the default.
    const std::string first = selected.empty() ? std::string() : core::trim_copy(selected.front());
    switch (run.phase) {
        case RunPhase::select_materials: {
            const auto offered = offered_ids(run.pick_r1);
            auto picked = parse_picked_ids(selected, offered);
            if (!picked) return refuse(picked.error());
            // parse_picked_ids checks the form of a number, not whether it was offered: "7" parses
            // with two materials on the list and is stopped here.
            if (!all_offered(*picked, offered)) return refuse("勾选了不存在的材料编号");
            // The size gate may have sent the run back here with its message in error. It is
            // cleared before the call below, because that call can set it again.
            run.error.reset();
            run.picked_files = *picked;
            after_materials_picked(run);
            return {};
        }
        case RunPhase::select_spans: {
            const auto offered = offered_ids(run.pick_r2);
            auto picked = parse_picked_ids(selected, offered);
            if (!picked) return refuse(picked.error());
            if (!all_offered(*picked, offered)) return refuse("勾选了不存在的时间段编号");
            // Stored before loading, since load_picked_materials passes the whole run to
            // candidate_mask for its size gate.
            run.picked_spans = *picked;
            load_picked_materials(run);
            return {};
        }
        case RunPhase::select_style: {
            std::string style;
            // Matching is exact after trimming, so "ai" takes the default while "AI" is refused.
            if (first.empty() || first == "1" || first == "4" || first == "d" || first == "ai" || first == "默认" ||
                first == kDefaultStyle)
                style = kDefaultStyle;
            else if (first == "2" || first == kDottedStyle)
                style = kDottedStyle;
            else if (first == "3" || first == kLineStyle)
                style = kLineStyle;
            else
                return refuse("没有第 " + first + " 项，请报 1 到 4（4 = 让我替你定）");
            run.style = style;
            // Notes round 5, the emphasis round, as passed over for the styles that take no red
            // mark.
            if (style != kDefaultStyle) run.skipped.push_back({5, style + " 不需要标红：单色或自有视觉规则"});
            run.phase = RunPhase::awaiting_model_classify;
            run.progress = "正在判定每句是否为已发生的事实，并划分部分…";
            touch_run(run);
            return {};
        }
        case RunPhase::select_parts: {
            const auto offered = run.parts ? offered_ids(*run.parts) : std::vector<std::int64_t>{};
            std::vector<std::int64_t> picked;
            // Tested before parsing, because parse_picked_ids would refuse "ai" as an unreadable
            // number. One "ai" among the tokens is enough to pick every offered part.
            if (std::find(selected.begin(), selected.end(), "ai") != selected.end()) {
                picked = offered;
            } else {
                auto parsed = parse_picked_ids(selected, offered);
                if (!parsed) return refuse(parsed.error());
                picked = *parsed;
            }
            if (!all_offered(picked, offered)) return refuse("勾选了不存在的部分编号");
            // The check needs the pick in place, so it is tried on a copy; run keeps its old pick
            // unless the answer is accepted.
            RunState probe = run;
            probe.picked_part_ids = picked;
            auto sentences = in_scope_event_sentences(probe, selection_object(probe));
            if (!sentences) return refuse(sentences.error());
            // With sentence 0 the only event, part 1 holding sentence 0 and part 2 holding
            // sentence 1, picking part 2 alone ends here.
            if (sentences->empty()) return refuse("勾选的部分里没有事实句，换一个部分。");
            run.picked_part_ids = picked;
            run.phase = RunPhase::awaiting_model_extract;
            run.progress = "正在按容量写每个事项…";
            run.error.reset();
            touch_run(run);
            return {};
        }
        case RunPhase::select_emphasis: {
            // Cleared first, so that the branches which mark nothing leave no earlier choice
            // behind.
            run.emphasis.reset();
            if (run.style && *run.style == kDefaultStyle) {
                // The default marks the first skeleton entry. With an empty skeleton nothing is
                // marked, yet the source still reads "model".
                if (first.empty() || first == "ai") {
                    if (run.skeleton && !run.skeleton->empty() && run.skeleton->front().is_object() &&
                        run.skeleton->front().contains("id"))
                        run.emphasis = id_text(run.skeleton->front()["id"]);
                    run.emphasis_source = "model";
                } else if (first == "0" || first == "无" || first == "不标") {
                    run.emphasis_source = "none";
                } else {
                    // Ids are compared as text: with entries e2 and e5, "e5" is accepted and "e9"
                    // refused.
                    const bool known = run.skeleton && std::any_of(run.skeleton->begin(), run.skeleton->end(), [&](const Json& e) {
                                           return e.is_object() && e.contains("id") && id_text(e["id"]) == first;
                                       });
                    if (!known) return refuse("没有第 " + first + " 项");
                    run.emphasis = first;
                    run.emphasis_source = "user";
                }
            } else {
                // In the other styles the answer is not looked at, so no text is refused.
                run.emphasis_source = "none";
            }
            run.phase = RunPhase::rendering;
            run.progress = "正在出图…";
            touch_run(run);
            return {};
        }
        default:
            // Leaves the run as it is. advance_step returns earlier for ended runs and for those
            // waiting on a model stage or on rendering.
            return {};
    }
}

// The "--- 第 N 页 ---" lines the program puts between a material's pages
// are no sentence of the material: the rounds never show or date them.
std::string without_page_marker_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The bound includes text.size(), so the empty piece after a final newline takes one pass and
    // ends the loop through the break below.
    for (std::size_t pos = 0; pos <= text.size();) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        const std::string_view line = text.substr(pos, end - pos);
        if (!materials::parse_page_marker_line(line)) {
            out.append(line);
            // A newline is copied only where the text had one, and a marker goes together with its
            // own newline: marker, newline, newline, X becomes newline, X.
            if (end < text.size()) out += '\n';
        }
        if (end >= text.size()) break;
        pos = end + 1;
    }
    return out;
}

}  // namespace

// Refuses an empty case before any record is made. Otherwise the returned run has been saved, and
// its phase depends on the materials: a single one may already stand at the style round.
std::expected<RunState, std::string> start_run(const std::filesystem::path& base, std::string_view case_file_id,
                                               std::vector<MaterialFile> materials) {
    if (materials.empty()) return std::unexpected(std::string("本案没有可读取的材料正文。排除态材料不会进入清单。"));
    RunState run = new_run_record(case_file_id, std::move(materials));
    std::vector<timeline_chart::SourceDocument> docs;
    // Only the listing gets the text without marker lines; run.files keeps the full text, which
    // load_picked_materials reads later.
    for (const MaterialFile& f : run.files) docs.push_back({f.path, without_page_marker_lines(f.text)});
    const Json candidates = timeline_chart::summarize_sources(docs);
    run.pick_r1.assign(candidates.begin(), candidates.end());
    if (run.pick_r1.size() == 1) {
        const Json& only = run.pick_r1.front();
        run.picked_files = std::vector<std::int64_t>{only.contains("id") && only["id"].is_number_integer()
                                                         ? only["id"].get<std::int64_t>()
                                                         : 1};
        const std::string name = only.contains("name") && only["name"].is_string() ? only["name"].get<std::string>() : "";
        // Added before the call below, because the size gate may clear the skip notes and send
        // even a single material back to round 1.
        run.skipped.push_back({1, "只有一份材料（" + name + "）"});
        after_materials_picked(run);
    } else {
        reset_to_materials_round(run);
    }
    if (auto saved = save_run(base, run); !saved) return std::unexpected(saved.error());
    return run;
}

// Sets phase and progress only. A caller coming back from a later round has to clear that round's
// picks and sentences itself, as the gate in load_picked_materials does.
void reset_to_materials_round(RunState& run) {
    run.phase = RunPhase::select_materials;
    run.progress = "第一轮 · 制作图表的材料来源（" + std::to_string(run.pick_r1.size()) + " 份）";
    touch_run(run);
}

// Asks only when there is a real choice: 2 buckets with 8 dates are asked, 2 with 7 are not, and a
// single bucket is not even with 50. No buckets at all gets the last message.
SpanDecision spans_round_needed(std::size_t count, std::int64_t total) {
    if (count > 1 && total > 7) return {true, ""};
    if (count > 1) return {false, "材料里只有 " + std::to_string(total) + " 个日期"};
    return {false, "材料只覆盖一小段时间"};
}

// Collects the dates of the picked candidates' sentences, chooses a bucket width from their spread
// and counts dates per bucket. An empty picked_ids means all candidates. Repeated dates stay in,
// so the counts are mentions rather than distinct days.
std::pair<std::vector<Json>, std::string> span_candidates(const std::vector<Json>& candidates,
                                                          const std::vector<std::int64_t>& picked_ids) {
    std::vector<Date> dates;
    for (const Json& c : candidates) {
        if (!picked_ids.empty() && !candidate_is_picked(picked_ids, c)) continue;
        if (!c.is_object() || !c.contains("sentences") || !c["sentences"].is_array()) continue;
        for (const Json& s : c["sentences"]) {
            if (!s.is_string()) continue;
            const auto found = timeline_chart::extract_dates(s.get<std::string>(), true);
            dates.insert(dates.end(), found.begin(), found.end());
        }
    }
    // The spread and the notes below take the first and last elements as earliest and latest, so
    // sorting comes first.
    std::sort(dates.begin(), dates.end());
    if (dates.empty()) return {{}, "无可识别日期，时间这一轮跳过"};
    const auto days = (std::chrono::sys_days(dates.back()) - std::chrono::sys_days(dates.front())).count();
    const double y = static_cast<double>(days) / 365.0;
    // A year counts as 365 days: 729 days fall short of 2 and give quarters, 730 and 2190 give
    // years, and 2191 is just over 6 and gives two-year buckets.
    const SpanGrain grain = y < 2 ? SpanGrain::quarter : y <= 6 ? SpanGrain::year : SpanGrain::two_year;
    std::map<std::string, std::int64_t> counts;
    for (const Date& d : dates) ++counts[date_span_label(d, grain)];
    std::string note;
    if (y < 0.05) {
        note = "全部落在 " + hyphen_date(dates.front()) + " 这一天";
    } else if (y < 1) {
        // For 45 days, 45 / 365 * 12 is about 1.48, shown as 1 month.
        note = "全部跨度 " + hyphen_date(dates.front()) + " 至 " + hyphen_date(dates.back()) + "，约 " +
               std::to_string(static_cast<long long>(std::nearbyint(y * 12))) + " 个月";
    } else {
        note = "全部跨度 " + hyphen_date(dates.front()) + " 至 " + hyphen_date(dates.back()) + "，约 " +
               charts::format_one_decimal(y) + " 年";
    }
    return {bucket_listing(counts), note};
}

// Fills the span buckets from the picked materials, then either stops at the spans round or goes
// straight on to loading. picked_files must be set by now, as an unset one counts the dates of all
// candidates.
void after_materials_picked(RunState& run) {
    auto [buckets, note] = span_candidates(run.pick_r1, run.picked_files.value_or(std::vector<std::int64_t>{}));
    run.pick_r2 = std::move(buckets);
    run.span_note = std::move(note);
    std::int64_t total = 0;
    // The bucket counts add up to the number of dates found, which spans_round_needed holds
    // against its limit.
    for (const Json& b : run.pick_r2) total += b.contains("n") ? non_negative_or_zero(b["n"]) : 0;
    const SpanDecision decision = spans_round_needed(run.pick_r2.size(), total);
    if (decision.needed) {
        run.phase = RunPhase::select_spans;
        run.progress = "第二轮 · 时间段\u3000" + run.span_note;
        touch_run(run);
        return;
    }
    // Passing the round over picks every bucket, leaving the run as if the user had ticked them
    // all.
    run.picked_spans = offered_ids(run.pick_r2);
    run.skipped.push_back({2, decision.message});
    load_picked_materials(run);
}

// Joins the picked materials into one sentence list numbered across all of them. sentences and
// origin stay parallel, so origin[i] names the material of sentences[i]. The run ends at the style
// round or, past the limit, back at round 1.
void load_picked_materials(RunState& run) {
    const std::vector<std::int64_t> picked = run.picked_files.value_or(std::vector<std::int64_t>{});
    std::vector<std::string> sentences, origin;
    Json blocks = Json::object();
    // Walks the candidates rather than the picks, so "2,1" loads in the same order as "1,2" and a
    // repeated id loads its material once.
    for (const Json& c : run.pick_r1) {
        const std::int64_t id = entry_id(c).value_or(0);
        if (std::find(picked.begin(), picked.end(), id) == picked.end()) continue;
        const std::string path = c.is_object() && c.contains("path") && c["path"].is_string() ? c["path"].get<std::string>() : "";
        auto file = std::find_if(run.files.begin(), run.files.end(), [&](const MaterialFile& f) { return f.path == path; });
        if (file == run.files.end()) continue;
        const Json reading = timeline_chart::read_source(file->text, file->path);
        const std::string name = material_display_name(file->path);
        // Taken before this material's sentences are added, so it is the index of its first one.
        const auto offset = static_cast<std::int64_t>(sentences.size());
        for (const Json& s : reading["sentences"]) {
            sentences.push_back(s.get<std::string>());
            origin.push_back(name);
        }
        for (auto it = reading["blocks_sids"].begin(); it != reading["blocks_sids"].end(); ++it) {
            if (!it->is_array() || it->size() < 2) continue;
            // Shifts positions within the material to positions in the joined list: after a first
            // material of 2 sentences, a pair 0, 0 becomes 2, 2.
            blocks[name + ":" + it.key()] =
                Json::array({offset + non_negative_or_zero((*it)[0]), offset + non_negative_or_zero((*it)[1])});
        }
    }
    run.sentences = std::move(sentences);
    run.origin = std::move(origin);
    run.blocks = std::move(blocks);
    // Runs after the new sentences are in the run, since the mask is worked out from the run
    // itself.
    const auto flags = candidate_mask(run);
    const auto count = static_cast<std::size_t>(std::count(flags.begin(), flags.end(), true));
    // Exactly 800 candidates pass; 801 send the run back.
    if (count > kScopeLimit) {
        base::append_diagnostic_log_line("[master-timeline] scope_gate run=" + run.run_id + " candidates=" +
                                         std::to_string(count) + " limit=" + std::to_string(kScopeLimit));
        // Drops everything that came from the refused picks. pick_r1 stays, as it is the list
        // round 1 offers again.
        run.picked_files.reset();
        run.picked_spans.reset();
        run.pick_r2.clear();
        run.span_note.clear();
        run.skipped.clear();
        run.sentences.clear();
        run.origin.clear();
        run.blocks = Json::object();
        reset_to_materials_round(run);
        // A message on a live run, not a failure: the phase is select_materials, and the next
        // accepted pick clears it.
        run.error = "选的材料太多：精品时间轴适合几份关键材料，请少选几份或缩短时间段；要看全案经过请用『画案情时间线』";
        return;
    }
    run.phase = RunPhase::select_style;
    run.progress = "第三轮 · 风格";
    touch_run(run);
}

// Reads ids from tokens that may each hold several, split at ASCII or full-width commas. Repeats
// and order are kept, and negative numbers parse, so callers must check the result against what
// they offered.
std::expected<std::vector<std::int64_t>, std::string> parse_picked_ids(const std::vector<std::string>& tokens,
                                                                       const std::vector<std::int64_t>& all_ids) {
    if (tokens.empty()) return std::unexpected(std::string("请至少勾选一项"));
    // Looked for before any parsing, so the other tokens do not matter: "1" with "all" gives every
    // id. It must be a whole token; "1,all" is refused as an unreadable number.
    if (std::any_of(tokens.begin(), tokens.end(), [](const std::string& t) { return t == "all" || t == "全部"; }))
        return all_ids;
    std::vector<std::int64_t> out;
    for (std::string token : tokens) {
        // The full-width comma takes three bytes in UTF-8, hence the 3. The search goes on one
        // byte further, just past the new ASCII comma.
        for (auto at = token.find("，"); at != std::string::npos; at = token.find("，", at + 1)) token.replace(at, 3, ",");
        std::size_t start = 0;
        while (start <= token.size()) {
            const std::size_t comma = token.find(',', start);
            const std::string piece = core::trim_copy(
                std::string_view(token).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            start = comma == std::string::npos ? token.size() + 1 : comma + 1;
            if (piece.empty()) continue;
            std::string_view digits = piece;
            // from_chars takes no leading plus sign, so one is removed here; the test below
            // refuses "+-1", which would otherwise read as -1.
            if (digits.front() == '+') digits.remove_prefix(1);
            std::int64_t v = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
            // Refuses a lone "+", numbers too large for 64 bits, and trailing characters as in
            // "2x", where parsing stops before the end.
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
                (piece.front() == '+' && !digits.empty() && digits.front() == '-'))
                return std::unexpected("无法识别编号 " + piece);
            out.push_back(v);
        }
    }
    // Reached by input such as " , ", whose pieces are all blank.
    if (out.empty()) return std::unexpected(std::string("请至少勾选一项"));
    return out;
}

std::expected<void, std::string> check_no_injection(const std::optional<Json>& verdicts, const std::optional<Json>& parts,
                                                    const std::optional<Json>& items, bool allow) {
    // Presence is what counts, not content: even an empty JSON array is refused unless allow is
    // set.
    if (!allow && (verdicts || parts || items)) return std::unexpected(std::string("master_timeline_injection_rejected"));
    return {};
}

std::expected<RunState, std::string> advance_step(const std::filesystem::path& base, std::string_view run_id,
                                                  const std::vector<std::string>& selected_ids) {
    // Held until return, so that load, change and save form one step against others that take the
    // same lock.
    auto lock = lock_run(run_id);
    RunState run = QM_TRY(load_run(base, run_id));
    if (is_terminal(run.phase)) return std::unexpected(run.error ? *run.error : std::string("这一轮已经结束"));
    // An answer sent while a stage is at work is no error; the caller gets the unchanged record
    // back.
    if (run.phase == RunPhase::awaiting_model_classify || run.phase == RunPhase::awaiting_model_extract ||
        run.phase == RunPhase::rendering)
        return run;
    // apply_answer may have changed run before it refuses, as when it clears the emphasis, so a
    // failure is recorded on this untouched copy.
    RunState stored = run;
    auto applied = apply_answer(run, selected_ids);
    if (!applied) {
        // The parts round may be answered again; every other refusal ends
        // the run on the record as it was stored.
        if (stored.phase == RunPhase::select_parts) return std::unexpected(applied.error().text);
        return std::unexpected(fail_run_and_save(base, stored, applied.error().text));
    }
    // If saving fails, the run is marked failed and one more save is tried. That second result is
    // dropped, because the caller gets the error either way.
    if (auto saved = save_run(base, run); !saved) {
        fail_run(run, saved.error());
        (void)save_run(base, run);
        return std::unexpected(run.error ? *run.error : std::string("无法保存状态"));
    }
    return run;
}

}  // namespace qm::master_timeline
